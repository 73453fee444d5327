"""The record database of one fake site: PP devices by PP number, PP users by user id and
conference rooms by room id, each record held as its wire attributes, and the answers to the
PP and conference room requests as table rows.

Records keep their attribute texts exactly as received (a room's enciphered "sipPw" too);
they are printed in the order in which the site protocol writes a "pp", "user" or "room"
element. A site given the attribute cipher's key holds the user's five passwords in plain
text: it deciphers them as they arrive and enciphers them anew in every answer."""
import itertools
import threading
from dataclasses import dataclass
from functools import partial

from .xmldoc import Elem

# Attribute order of the "pp" element (PP device record).
DEV_ATTRS = (
    "ppn", "ppnSec", "timeStamp", "relType", "uid", "ipei", "ac", "s", "uak", "encrypt",
    "capMessaging", "capMessagingForInternalUse", "capEnhLocating", "hwType",
    "ppProfileCapability", "ppDefaultProfileLoaded", "subscribeToPARIOnly", "autoCreate",
    "cvnId", "cvnIdAck", "modicType", "locationData", "roaming", "dectIeFixedId",
    "subscriptionId", "timeStampAdmin", "timeStampRelation", "timeStampRoaming",
    "timeStampSubscription")

# Attribute order of the "user" element (PP user record).
USER_ATTRS = (
    "uid", "uidSec", "timeStamp", "relType", "ppn", "name", "num", "hierarchy1", "hierarchy2",
    "addId", "pin", "sipAuthId", "sipPw", "sosNum", "voiceboxNum", "manDownNum", "forwardState",
    "forwardTime", "forwardDest", "lang", "holdRingBackTime", "autoAnswer", "microphoneMute",
    "warningTone", "allowBargeIn", "autoLogoutOnCharge", "hotDeskingSupport",
    "authenticateLogout", "permanent", "useSIPUserName", "useSIPUserAuthentication",
    "serviceUserName", "serviceAuthName", "serviceAuthPassword", "callWaitingDisabled",
    "external", "trackingActive", "locatable", "locRight", "msgRight", "sendVcardRight",
    "recvVcardRight", "keepLocalPB", "vip", "sipRegisterCheck", "conferenceServerType",
    "conferenceServerURI", "monitoringMode", "CUS", "HAS", "HSS", "HRS", "HCS", "SRS", "SCS",
    "CDS", "HBS", "SWS", "credentialPw", "configurationDataLoaded", "ppData", "ppProfileId",
    "fixedSipPort", "ppnOld", "timeStampAdmin", "timeStampRelation", "keyLockEnable",
    "keyLockPin", "keyLockTime")

# Attribute order of the "room" element (conference room record).
ROOM_ATTRS = (
    "id", "idSec", "name", "conferenceId", "sipAuthId", "sipPw", "fixedSipPort", "timeStamp")

# The user's password attributes, enciphered on the wire.
PASSWORD_ATTRS = ("pin", "sipPw", "serviceAuthPassword", "credentialPw", "keyLockPin")

# A list answer holds at most this many records.
MAX_LIST = 20


@dataclass(frozen=True)
class Kind:
    element: str  # child element name
    key: str  # the attribute that identifies a record
    order: tuple  # attribute order on the wire
    first: int = 1  # the lowest key; a create without a key at or above it gets the lowest free


DEV = Kind("pp", "ppn", DEV_ATTRS)
USER = Kind("user", "uid", USER_ATTRS)
ROOM = Kind("room", "id", ROOM_ATTRS, first=0)


class SiteError(Exception):
    """A request the site refuses: carries the error code name of the answer."""

    def __init__(self, code, text=None):
        super().__init__(code)
        self.code = code
        self.text = text


def _number(text, what):
    try:
        return int(text)
    except (TypeError, ValueError):
        raise SiteError("EInval", "%s is not a number" % what) from None


def ordered(kind, attrs):
    """The attributes in wire order; names the record does not know go last."""
    rank = {name: i for i, name in enumerate(kind.order)}
    return dict(sorted(attrs.items(), key=lambda kv: rank.get(kv[0], len(rank))))


class HandsetDb:
    """PP devices, PP users and conference rooms of one site; safe to use from the test
    thread. With a cipher (fakesite.cipher.AttrCipher) the users' passwords are held in plain
    text, as given to the constructor and to put()."""

    def __init__(self, devices=(), users=(), rooms=(), cipher=None):
        self.lock = threading.RLock()
        self.records = {DEV: {}, USER: {}, ROOM: {}}
        self.cipher = cipher
        for kind, items in ((DEV, devices), (USER, users), (ROOM, rooms)):
            for attrs in items:
                self.put(kind, attrs)

    def put(self, kind, attrs):
        """Stores a record as given (its key attribute must be set); returns its key."""
        attrs = {k: str(v) for k, v in attrs.items()}
        key = _number(attrs.get(kind.key), kind.key)
        with self.lock:
            self.records[kind][key] = ordered(kind, attrs)
        return key

    def get(self, kind, key):
        with self.lock:
            rec = self.records[kind].get(key)
            return dict(rec) if rec is not None else None

    def all(self, kind):
        with self.lock:
            return [dict(self.records[kind][k]) for k in sorted(self.records[kind])]

    def find(self, kind, attr, value):
        with self.lock:
            for key in sorted(self.records[kind]):
                if self.records[kind][key].get(attr) == value:
                    return key
        return None

    def _existing(self, kind, key):
        if key not in self.records[kind]:
            raise SiteError("ENoEnt", "%s %d does not exist" % (kind.key, key))
        return self.records[kind][key]

    def elem(self, kind, key):
        """The record as it goes on the wire: with a cipher, its passwords enciphered anew."""
        attrs = dict(self.records[kind][key])
        if self.cipher is not None and kind is USER:
            for name in PASSWORD_ATTRS:
                if name in attrs:
                    attrs[name] = self.cipher.encrypt(attrs[name])
        return Elem(kind.element, attrs)

    def _received(self, kind, rec):
        """The attributes of a received record; with a cipher, its passwords deciphered."""
        attrs = dict(rec.attrs)
        if self.cipher is not None and kind is USER:
            for name in PASSWORD_ATTRS:
                if name in attrs:
                    try:
                        attrs[name] = self.cipher.decrypt(attrs[name])
                    except ValueError:
                        raise SiteError("EInval", "%s does not decipher" % name) from None
        return attrs

    # Operations behind the PP requests; each returns the answer's children.

    def list_from(self, req, kind):
        """The records from the key asked for on; none left is the end of the list, which a
        site reports as ENoEnt."""
        start = _number(req.get(kind.key, "0"), kind.key)
        wanted = min(_number(req.get("maxRecords", MAX_LIST), "maxRecords"), MAX_LIST)
        with self.lock:
            keys = [k for k in sorted(self.records[kind]) if k >= start][:max(wanted, 0)]
            if not keys:
                raise SiteError("ENoEnt", "no %s from %s %d" % (kind.element, kind.key, start))
            return [self.elem(kind, k) for k in keys]

    def find_one(self, req, kind, attr):
        with self.lock:
            key = self.find(kind, attr, req.get(attr))
            if key is None:
                raise SiteError("ENoEnt", "no %s with %s %s" % (kind.element, attr, req.get(attr)))
            return [self.elem(kind, key)]

    def _record_of(self, kind, req):
        rec = req.child(kind.element)
        if rec is None:
            raise SiteError("EMissing", "no %s element" % kind.element)
        return rec

    def create(self, req, kind):
        rec = self._record_of(kind, req)
        with self.lock:
            text = rec.get(kind.key)
            key = kind.first - 1 if text is None else _number(text, kind.key)
            if key < kind.first:
                key = next(k for k in itertools.count(kind.first) if k not in self.records[kind])
            if key in self.records[kind]:
                raise SiteError("EExist", "%s %d exists" % (kind.key, key))
            attrs = self._received(kind, rec)
            attrs[kind.key] = str(key)
            self.records[kind][key] = ordered(kind, attrs)
            return [self.elem(kind, key)]

    def change(self, req, kind):
        rec = self._record_of(kind, req)
        with self.lock:
            key = _number(rec.get(kind.key), kind.key)
            merged = dict(self._existing(kind, key))
            merged.update(self._received(kind, rec))
            self.records[kind][key] = ordered(kind, merged)
            return [self.elem(kind, key)]

    def delete(self, req, kind):
        with self.lock:
            if kind is USER and kind.key not in req.attrs and "num" in req.attrs:
                key = self.find(USER, "num", req.get("num"))
                if key is None:
                    raise SiteError("ENoEnt", "no user with num %s" % req.get("num"))
            else:
                key = _number(req.get(kind.key), kind.key)
            self._existing(kind, key)
            del self.records[kind][key]
            return []

    def relation(self, req):
        with self.lock:
            key = _number(req.get("uid"), "uid")
            user = dict(self._existing(USER, key))
            if "relType" in req.attrs:
                user["relType"] = req.get("relType")
            self.records[USER][key] = ordered(USER, user)
            return [self.elem(USER, key)]

    def _device_of(self, user):
        """The PP number of the device bound to a user record, or None."""
        ppn = user.get("ppn")
        if ppn is not None and ppn.lstrip("-").isdigit() and int(ppn) in self.records[DEV]:
            return int(ppn)
        return self.find(DEV, "uid", user.get("uid"))

    def get_pp(self, req):
        with self.lock:
            key = _number(req.get("uid"), "uid")
            user = self._existing(USER, key)
            pair = Elem("ppUserDev", {}, [self.elem(USER, key)])
            ppn = self._device_of(user)
            if ppn is not None:
                pair.children.append(self.elem(DEV, ppn))
            return [pair]

    def set_pp(self, req):
        """Stores (or, with deletedUser / deletedDev, removes) the user and the device."""
        out = []
        parts = [(kind, deleted, req.child(kind.element))
                 for kind, deleted in ((USER, "deletedUser"), (DEV, "deletedDev"))]
        # Everything is deciphered before anything is stored.
        parts = [(kind, deleted, rec, self._received(kind, rec))
                 for kind, deleted, rec in parts if rec is not None]
        with self.lock:
            for kind, deleted, rec, attrs in parts:
                key = _number(rec.get(kind.key), kind.key)
                if req.get(deleted) in ("1", "true"):
                    self.records[kind].pop(key, None)
                    continue
                merged = dict(self.records[kind].get(key, {}))
                merged.update(attrs)
                self.records[kind][key] = ordered(kind, merged)
                out.append(self.elem(kind, key))
        return out


def _empty(db, req):
    return []


# Request element -> the operation that gives its answer's children. A new PP request of
# the site is one row here.
PP_ROWS = {
    "GetPPDev": partial(HandsetDb.list_from, kind=DEV),
    "GetPPUser": partial(HandsetDb.list_from, kind=USER),
    "GetPPDevByIPEI": partial(HandsetDb.find_one, kind=DEV, attr="ipei"),
    "GetPPUserByNumber": partial(HandsetDb.find_one, kind=USER, attr="num"),
    "CreatePPDev": partial(HandsetDb.create, kind=DEV),
    "CreatePPUser": partial(HandsetDb.create, kind=USER),
    "SetPPDev": partial(HandsetDb.change, kind=DEV),
    "SetPPUser": partial(HandsetDb.change, kind=USER),
    "DeletePPDev": partial(HandsetDb.delete, kind=DEV),
    "DeletePPUser": partial(HandsetDb.delete, kind=USER),
    "SetPPUserDevRelation": HandsetDb.relation,
    "GetPP": HandsetDb.get_pp,
    "SetPP": HandsetDb.set_pp,
    "PPSIPRegister": _empty,
    "PPSIPDeregister": _empty,
}

# Request element -> the operation behind a conference room request.
ROOM_ROWS = {
    "CreateConferenceRoom": partial(HandsetDb.create, kind=ROOM),
    "GetConferenceRoom": partial(HandsetDb.list_from, kind=ROOM),
    "SetConferenceRoom": partial(HandsetDb.change, kind=ROOM),
    "DeleteConferenceRoom": partial(HandsetDb.delete, kind=ROOM),
}
