"""The record database of one fake site: PP devices by PP number, PP users by user id and
conference rooms by room id, each record held as its wire attributes, and the answers to the
PP and conference room requests as table rows.

Records keep their attribute texts exactly as received (a room's enciphered "sipPw" too);
they are printed in the order in which the site protocol writes a "pp", "user" or "room"
element. A site given the attribute cipher's key holds the user's five passwords in plain
text: it deciphers them as they arrive and enciphers them anew in every answer."""
import itertools
import threading
from dataclasses import dataclass, field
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
    """A request the site refuses: carries the error code name of the answer and, for a
    unique attribute that another record holds, the attribute's name ("bad")."""

    def __init__(self, code, text=None, bad=None):
        super().__init__(code)
        self.code = code
        self.text = text
        self.bad = bad


# Attributes no two records of a kind may share (empty values excepted), as a site keeps
# them: kind -> attribute names.
UNIQUE = {"pp": ("ipei",), "user": ("num",), "room": ("conferenceId",)}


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

    def __init__(self, devices=(), users=(), rooms=(), cipher=None, clock=None, room_limit=None):
        self.lock = threading.RLock()
        self.records = {DEV: {}, USER: {}, ROOM: {}}
        self.cipher = cipher
        # Rooms the site holds at most (its Limits value "conferenceRooms"); None: no limit.
        self.room_limit = room_limit
        # The site's own clock (seconds) that stamps its local edits; tests set it.
        self.clock = clock if clock is not None else 1600000000
        # PP changes since take_changes(): (uid or None, ppn or None, user deleted, device
        # deleted, the record's attributes after the change or as it was deleted), as the
        # site reports them in its configuration events.
        self.changes = []
        # Local room changes since take_room_changes(): (id, deleted, the room's attributes).
        self.room_changes = []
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

    def _check_unique(self, kind, key, attrs):
        for name in UNIQUE.get(kind.element, ()):
            value = attrs.get(name)
            if not value:
                continue
            other = self.find(kind, name, value)
            if other is not None and other != key:
                raise SiteError("EExist", "%s %s is held by %s %d" % (name, value, kind.key, other),
                                bad=name)

    def local_edit(self, kind, key, attrs):
        """A change made at the site itself: the attributes given, stamped with the site clock
        (record and admin stamps; the relation stamp too when the relation changes)."""
        attrs = {k: str(v) for k, v in attrs.items()}
        with self.lock:
            merged = dict(self._existing(kind, key))
            self._check_unique(kind, key, attrs)
            merged.update(attrs)
            stamp = str(self.clock)
            merged["timeStamp"] = stamp
            if kind is not ROOM:
                merged["timeStampAdmin"] = stamp
                if "relType" in attrs or "ppn" in attrs or "uid" in attrs and kind is DEV:
                    merged["timeStampRelation"] = stamp
            self.records[kind][key] = ordered(kind, merged)
            self._changed(kind, key)
            self._room_changed(kind, key)
            return dict(self.records[kind][key])

    def local_delete(self, kind, key):
        """A record deleted at the site itself (a user's fixed device goes with it)."""
        with self.lock:
            rec = dict(self._existing(kind, key))
            self._remove(kind, key)
            self._room_changed(kind, key, deleted=True, rec=rec)

    def take_changes(self):
        with self.lock:
            out, self.changes = self.changes, []
            return out

    def take_room_changes(self):
        with self.lock:
            out, self.room_changes = self.room_changes, []
            return out

    def _room_changed(self, kind, key, deleted=False, rec=None):
        # Only local room changes are reported: HVN's own room requests get no event.
        if kind is ROOM:
            self.room_changes.append(
                (key, deleted, dict(rec if rec is not None else self.records[ROOM][key])))

    def _changed(self, kind, key, deleted=False, rec=None):
        attrs = dict(rec if rec is not None else self.records[kind][key])
        if kind is USER:
            self.changes.append((key, None, deleted, False, attrs))
        elif kind is DEV:
            self.changes.append((None, key, False, deleted, attrs))

    def _free(self, kind):
        return next(k for k in itertools.count(kind.first) if k not in self.records[kind])

    def _remove(self, kind, key):
        """Deletes a record: a user's fixed device goes with it, a dynamically bound partner
        stays unbound."""
        rec = self.records[kind].pop(key)
        self._changed(kind, key, deleted=True, rec=rec)
        if kind is USER:
            ppn = self._device_of(rec)
            if ppn is None:
                return
            if rec.get("relType") in ("Fixed", "2"):
                self._changed(DEV, ppn, deleted=True, rec=self.records[DEV].pop(ppn))
            else:
                self.records[DEV][ppn].update({"uid": "0", "relType": "Unbound"})
                self._changed(DEV, ppn)
        elif kind is DEV:
            uid = _number(rec.get("uid", "0"), "uid")
            user = self.records[USER].get(uid)
            if user is not None and user.get("ppn") == str(key):
                user.update({"ppn": "0", "relType": "Unbound"})
                self._changed(USER, uid)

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
        site reports as ENoEnt. Without "maxRecords" (or with 0) one record is asked for."""
        start = _number(req.get(kind.key, "0"), kind.key)
        wanted = min(max(_number(req.get("maxRecords", "1"), "maxRecords"), 1), MAX_LIST)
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
                key = self._free(kind)
            if key in self.records[kind]:
                raise SiteError("EExist", "%s %d exists" % (kind.key, key))
            if (kind is ROOM and self.room_limit is not None
                    and len(self.records[ROOM]) >= self.room_limit):
                raise SiteError("ENoMem", "all %d conference rooms in use" % self.room_limit)
            attrs = self._received(kind, rec)
            self._check_unique(kind, key, attrs)
            attrs[kind.key] = str(key)
            self.records[kind][key] = ordered(kind, attrs)
            self._changed(kind, key)
            return [self.elem(kind, key)]

    def change(self, req, kind):
        rec = self._record_of(kind, req)
        with self.lock:
            key = _number(rec.get(kind.key), kind.key)
            merged = dict(self._existing(kind, key))
            attrs = self._received(kind, rec)
            self._check_unique(kind, key, attrs)
            merged.update(attrs)
            self.records[kind][key] = ordered(kind, merged)
            self._changed(kind, key)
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
            self._remove(kind, key)
            return []

    def relation(self, req):
        with self.lock:
            key = _number(req.get("uid"), "uid")
            user = dict(self._existing(USER, key))
            if "relType" in req.attrs:
                user["relType"] = req.get("relType")
            self.records[USER][key] = ordered(USER, user)
            self._changed(USER, key)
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
        """Stores (or, with deletedUser / deletedDev, removes) the user and the device. A part
        without its id (or with id 0) is created under the site's next free id, bound to a
        partner stored with it."""
        parts = [(kind, deleted, req.child(kind.element))
                 for kind, deleted in ((USER, "deletedUser"), (DEV, "deletedDev"))]
        # Everything is deciphered before anything is stored.
        parts = [(kind, deleted, rec, self._received(kind, rec))
                 for kind, deleted, rec in parts if rec is not None]
        stored, created = {}, set()
        with self.lock:
            for kind, deleted, rec, attrs in parts:
                if req.get(deleted) not in ("1", "true"):
                    self._check_unique(kind, _number(rec.get(kind.key, "0"), kind.key), attrs)
            for kind, deleted, rec, attrs in parts:
                key = _number(rec.get(kind.key, "0"), kind.key)
                if req.get(deleted) in ("1", "true"):
                    if key in self.records[kind]:
                        self._remove(kind, key)
                    continue
                if key < kind.first:
                    key = self._free(kind)
                    created.add(kind)
                merged = dict(self.records[kind].get(key, {}))
                merged.update(attrs)
                merged[kind.key] = str(key)
                self.records[kind][key] = ordered(kind, merged)
                stored[kind] = key
            if USER in stored and DEV in stored and created:
                user, dev = self.records[USER][stored[USER]], self.records[DEV][stored[DEV]]
                if user.get("relType", "Unbound") not in ("Unbound", "0"):
                    user["ppn"], dev["uid"] = str(stored[DEV]), str(stored[USER])
                    self.records[DEV][stored[DEV]] = ordered(DEV, dev)
            for kind, key in stored.items():
                self._changed(kind, key)
            return [self.elem(kind, key) for kind, key in stored.items()]


@dataclass
class Subscription:
    """A handset's subscription at one site: the site's local PPN, the user it is bound to
    there (its attributes, "uid" included; None: the device is held unbound), the relation,
    and device attributes over the handset's own (stamps, subscription data)."""
    ppn: int
    user: dict = None
    rel: str = "Dynamic"
    device: dict = field(default_factory=dict)


def subscribed_at(ipei, sites, **handset):
    """One handset (IPEI `ipei`) subscribed at several sites, each with a user of its own:
    {cvn_id: {"users": [...], "devices": [...]}}, the records each site holds, to be given
    to the sites as their settings. sites: {cvn_id: Subscription}; handset: device
    attributes every site holds alike (subscribed "Yes" unless given)."""
    out = {}
    for cvn_id, sub in sites.items():
        bound = sub.user is not None
        dev = {"ppn": sub.ppn, "ppnSec": 0, "ipei": ipei, "s": "Yes",
               "uid": sub.user["uid"] if bound else 0, "relType": sub.rel if bound else "Unbound"}
        dev.update(handset)
        dev.update(sub.device)
        users = [dict(sub.user, ppn=sub.ppn, relType=sub.rel)] if bound else []
        out[cvn_id] = {"users": users, "devices": [dev]}
    return out


def locate_event(ipei, ppn=None, ppn_sec=None, detached=False):
    """The plain form of an EventDECTLocate: a handset locating at the site (with the global
    "ppnSec": one that toggled to it; with "detached": one that left)."""
    attrs = {"ipei": ipei}
    if ppn is not None:
        attrs["ppn"] = ppn
    if ppn_sec is not None:
        attrs["ppnSec"] = ppn_sec
    if detached:
        attrs["detached"] = "true"
    return {"element": "EventDECTLocate", "attrs": attrs}


def subscribe_event(ipei, add_id=None, ppn=None, ppn_sec=None):
    """The plain form of an EventDECTSubscribe: a handset subscribing at the site. "addId"
    "CvnMaybe" announces a subscription the site may accept itself, "CvnLocal" (with the
    device's local "ppn" and global "ppnSec") reports it accepted, "unsubscribe" a handset
    that ends its subscription."""
    attrs = {"ipei": ipei}
    for name, value in (("addId", add_id), ("ppn", ppn), ("ppnSec", ppn_sec)):
        if value is not None:
            attrs[name] = value
    return {"element": "EventDECTSubscribe", "attrs": attrs}


def subscription_data(uak, subscription_id, state="Yes"):
    """The device attributes of a completed subscription, as a site reports them in an
    EventPPCnf (the "pp" of a pp_event): its state, its UAK (32 hex digits) and its
    subscription id (8 bytes, 16 hex digits)."""
    return {"s": state, "uak": uak, "subscriptionId": subscription_id}


def login_event(login_user, ppn, ppn_sec=None, by_add_id=None):
    """The plain form of an EventPPLogin: a user logged in with a number (or, by_add_id, an
    additional id) at the handset of the site's "ppn"."""
    attrs = {"loginUser": login_user, "ppn": ppn}
    if ppn_sec is not None:
        attrs["ppnSec"] = ppn_sec
    if by_add_id is not None:
        attrs["loginByAddId"] = "true" if by_add_id else "false"
    return {"element": "EventPPLogin", "attrs": attrs}


def link_event(uid, ppn, rel="Dynamic", uid_sec=None, ppn_sec=None):
    """The plain form of an EventPPLink: the site bound its user to its handset ("Dynamic",
    "Fixed") or unbound them ("Unbound")."""
    attrs = {"uid": uid}
    if uid_sec is not None:
        attrs["uidSec"] = uid_sec
    attrs["ppn"] = ppn
    if ppn_sec is not None:
        attrs["ppnSec"] = ppn_sec
    attrs["relType"] = rel
    return {"element": "EventPPLink", "attrs": attrs}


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
