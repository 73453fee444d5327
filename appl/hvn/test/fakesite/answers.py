"""What a fake site answers to each request, before any scripted rule changes it.

An answer is the request's element name followed by "Resp", with the response head
("cvnId" and, for a refusal, "errCode" and its texts), the message's own attributes and
children, and the request's "seq" as the last attribute. A successful answer carries no
"errCode", or "ENone" with the setting `enone`: HVN reads ENone as success, like none.
Requests without a row get the empty answer of their name. Some answers are followed by
events (messaging.py)."""
from dataclasses import dataclass, field

from .handsets import PP_ROWS, ROOM_ROWS, SiteError
from .messaging import MESSAGING_ROWS
from .settings import SETTINGS_ROWS, set_event
from .xmldoc import Elem

PROTOCOL_VERSION = 53

# Attribute order of OpenResp after its head.
OPEN_RESP_ATTRS = (
    "protocolVersion", "cvnVersion", "cvnAxiSpecVersion", "axiClients", "minPPSwVersion1",
    "minPPSwVersion2", "minPPSwVersion3", "cloudId", "sari", "cvnStbState", "cvnStbAddr",
    "cvnStream", "cvnPlatform", "uptime", "GDPRComplianceText", "EULAConfirm", "GDPREnabled",
    "haveDECTPpSettings", "haveEnrolmentPP", "haveLocating", "haveCvnLogForward",
    "havePagingAreas", "haveRFPCVN", "haveZMO")

# The permissions HVN needs to keep a session, and the read permission.
FULL_PERMISSIONS = ("AllCnfWrite", "AllCnfRead", "InfoMessaging", "Messaging")

# LimitsResp attributes in wire order with the fake site's values.
DEFAULT_LIMITS = {
    "axiClients": 10, "cvn": 500, "codec": 4, "ldapServer": 2, "licLatency": 0,
    "ppnNum": 10000, "records": 20, "rfpNum": 256, "site": 64, "ssidWlan": 4,
    "ssidWlanKey": 64, "ppProfileNum": 32, "certificateNum": 8, "trigger": 32, "urlLen": 254,
    "userId": 10000, "dnsServer": 2, "ntpServer": 2, "wlanProfiles": 16, "wlanClients": 64,
    "wlanMacFilter": 64, "xmlBuiltInAppl": 16, "conferenceRooms": 100, "xmlDynAppl": 16,
    "xmlCorpDirAppl": 4, "limitRTT1": 100, "limitRTT2": 200, "limitRTT3": 400,
    "limitRTT4": 800,
}


@dataclass
class SiteConfig:
    """What one fake site says about itself. None in `open_extra` removes an attribute."""
    cvn_id: int = 1
    username: str = None  # account the Open must carry; None accepts any
    password: str = None
    protocol_version: int = PROTOCOL_VERSION
    sari: str = "1234567890"
    cloud_id: str = None  # None: "001B" and the CVN identifier in 8 hex digits
    permissions: tuple = FULL_PERMISSIONS
    cvn_platform: str = "ip-rfp"
    cvn_version: str = "fakesite 1.0"
    stb_addr: str = None
    open_extra: dict = field(default_factory=dict)
    account_states: tuple = ()  # dicts of "id", "username", "state"
    # LimitsResp values over DEFAULT_LIMITS; a limit given None is left out of the answer.
    limits: dict = field(default_factory=dict)
    settings: dict = field(default_factory=dict)  # settings groups preset (settings.py)
    answer_unknown: bool = True  # answer requests without a row with their empty answer
    message_progress: str = "Delivered"  # progress reported after a SendMessage; None: none
    echo: bool = False  # messages and application data come back as events (messaging.py)
    enone: bool = False  # successful answers carry errCode="ENone"
    pp_events: bool = False  # each PP change or deletion is followed by an EventPPCnf
    settings_events: bool = False  # each Set of a settings group is followed by its Event...Cnf
    # The events carry the record's identity (ids, number or IPEI, relation), not the ids
    # alone; a deleted record as it was.
    pp_event_records: bool = False
    # EventPPUserCnf and EventPPDevCnf (a "deleted" flag each) in place of EventPPCnf.
    pp_split_events: bool = False
    # The entries of the GetHealthState answer (attribute dicts, at most 25); None: one entry,
    # the component "sync" OK.
    health: list = None

    def __post_init__(self):
        if self.cloud_id is None:
            self.cloud_id = "001B%08X" % self.cvn_id
        unknown = set(self.limits) - set(DEFAULT_LIMITS)
        if unknown:
            raise ValueError("unknown limit(s): %s" % ", ".join(sorted(unknown)))
        self.limits = {**DEFAULT_LIMITS, **self.limits}
        if self.health is not None and len(self.health) > 25:
            raise ValueError("at most 25 health entries")

    @staticmethod
    def from_data(data):
        known = set(SiteConfig.__dataclass_fields__)
        unknown = set(data) - known
        if unknown:
            raise ValueError("unknown site setting(s): %s" % ", ".join(sorted(unknown)))
        return SiteConfig(**data)


def response(config, req, attrs=None, children=(), name=None):
    """The answer element to `req`: head, own attributes (None values left out), children,
    and the request's "seq" last."""
    elem = Elem(name or req.name + "Resp", {"cvnId": req.get("cvnId", str(config.cvn_id))})
    attrs = attrs or {}
    if config.enone and attrs.get("errCode") is None:
        elem.attrs["errCode"] = "ENone"
    for key, value in attrs.items():
        if value is not None:
            elem.attrs[key] = str(value)
    elem.children = list(children)
    if "seq" in req.attrs:
        elem.attrs["seq"] = req.attrs["seq"]
    return elem


def refusal(config, req, code, text=None, info=None, name=None, bad=None):
    return response(config, req, {"errCode": code, "errText": text, "info": info, "bad": bad},
                    name=name)


def _open(site, session, req):
    cfg = site.config
    if cfg.username is not None and (req.get("username") != cfg.username
                                     or req.get("password") != cfg.password):
        return refusal(cfg, req, "EAuth")
    values = {"protocolVersion": cfg.protocol_version, "cvnVersion": cfg.cvn_version,
              "cloudId": cfg.cloud_id, "sari": cfg.sari, "cvnStbAddr": cfg.stb_addr,
              "cvnPlatform": cfg.cvn_platform}
    values.update(cfg.open_extra)
    rank = {name: i for i, name in enumerate(OPEN_RESP_ATTRS)}
    attrs = dict(sorted(values.items(), key=lambda kv: rank.get(kv[0], len(rank))))
    children = [Elem("accountState", {k: str(v) for k, v in a.items()})
                for a in cfg.account_states]
    children += [Elem("permission", text=p) for p in cfg.permissions]
    session.opened = True
    return response(cfg, req, attrs, children)


def _set_control_state(site, session, req):
    session.control_state = req.get("hvnControlState")
    return response(site.config, req, {"hvnControlState": session.control_state})


def _subscribe(site, session, req):
    session.subscriptions = [dict(e.attrs) for e in req.all("e")]
    return response(site.config, req)


def _ping(site, session, req):
    return response(site.config, req, {"timeStamp": req.get("timeStamp")})


def _limits(site, session, req):
    return response(site.config, req, site.config.limits)


def _client_info(site, session, req):
    session.client_info = req.get("info")
    return response(site.config, req)


# What an event with records tells of each record.
EVENT_IDENTITY = {"user": ("uid", "uidSec", "num", "relType", "ppn"),
                  "pp": ("ppn", "ppnSec", "ipei", "uid", "relType", "s")}


def _event_record(element, key, value, record, config):
    if not config.pp_event_records:
        return Elem(element, {key: str(value)})
    return Elem(element, {a: record[a] for a in EVENT_IDENTITY[element] if a in record})


def pp_cnf_event(config, change):
    """The configuration event of one change: EventPPCnf with the local uid or ppn and which
    was deleted, or with the setting pp_split_events EventPPUserCnf or EventPPDevCnf."""
    uid, ppn, user_deleted, dev_deleted, record = change
    attrs = {"cvnId": str(config.cvn_id)}
    user = _event_record("user", "uid", uid, record, config) if uid is not None else None
    dev = _event_record("pp", "ppn", ppn, record, config) if ppn is not None else None
    if config.pp_split_events:
        if user_deleted or dev_deleted:
            attrs["deleted"] = "true"
        if user is not None:
            return Elem("EventPPUserCnf", attrs, [user])
        return Elem("EventPPDevCnf", attrs, [dev])
    if dev_deleted:
        attrs["deletedDev"] = "true"
    if user_deleted:
        attrs["deletedUser"] = "true"
    return Elem("EventPPCnf", attrs, [e for e in (user, dev) if e is not None])


def room_cnf_event(config, change):
    """The configuration event of one local room change: EventConferenceRoomCnf with the
    room as it is now, or as it was with "deleted"."""
    key, deleted, record = change
    attrs = {"cvnId": str(config.cvn_id)}
    if deleted:
        attrs["deleted"] = "true"
    return Elem("EventConferenceRoomCnf", attrs, [Elem("room", record)])


# A handset request that the site follows by an event naming the user and the device of the
# request, as the request names them.
FOLLOWING_EVENTS = {
    "PPSIPDeregister": ("EventPPSIPDeregistered", ("uid", "uidSec", "ppn", "ppnSec")),
}


def following_event(config, req):
    """The event that follows a granted request, or None."""
    if req.name not in FOLLOWING_EVENTS:
        return None
    name, names = FOLLOWING_EVENTS[req.name]
    attrs = {"cvnId": str(config.cvn_id)}
    attrs.update({a: req.get(a) for a in names if req.get(a) is not None})
    return Elem(name, attrs)


def _handset_row(operation):
    def answer(site, session, req):
        events = []
        try:
            reply = response(site.config, req, children=operation(site.db, req))
            follow = following_event(site.config, req)
            events += [follow] if follow is not None else []
        except SiteError as e:
            reply = refusal(site.config, req, e.code, e.text, bad=e.bad)
        changes = site.db.take_changes()
        if site.config.pp_events:
            events += [pp_cnf_event(site.config, c) for c in changes]
        return (reply, events) if events else reply
    return answer


def _mailbox_row(operation):
    def answer(site, session, req):
        try:
            reply = operation(site.mailbox, site.config, req)
        except SiteError as e:
            return refusal(site.config, req, e.code, e.text)
        events = [Elem(e.name, {"cvnId": str(site.config.cvn_id), **e.attrs}, e.children)
                  for e in reply.events]
        return response(site.config, req, reply.attrs, reply.children), events
    return answer


def _settings_row(operation):
    def answer(site, session, req):
        try:
            attrs, children = operation(site.settings, req)
        except SiteError as e:
            return refusal(site.config, req, e.code, e.text, bad=e.bad)
        event = set_event(site.settings, req, attrs, children)
        reply = response(site.config, req, attrs, children)
        return (reply, [event]) if event is not None else reply
    return answer


# Request element -> answer (the answer element, or the answer and the events that follow
# it). "Close" is answered and then the session ends.
ANSWERS = {
    "Open": _open,
    "Close": lambda site, session, req: response(site.config, req),
    "SetHVNControlState": _set_control_state,
    "Subscribe": _subscribe,
    "Ping": _ping,
    "Limits": _limits,
    "ClientInfo": _client_info,
}
ANSWERS.update({name: _handset_row(op) for name, op in {**PP_ROWS, **ROOM_ROWS}.items()})
ANSWERS.update({name: _mailbox_row(op) for name, op in MESSAGING_ROWS.items()})
ANSWERS.update({name: _settings_row(op) for name, op in SETTINGS_ROWS.items()})
CLOSING = {"Close"}


def answer(site, session, req):
    """The unscripted answer to a request element (None when the site stays silent) and the
    events that follow it."""
    handler = ANSWERS.get(req.name)
    if handler is not None:
        result = handler(site, session, req)
        return result if isinstance(result, tuple) else (result, [])
    if site.config.answer_unknown and not (req.name.endswith("Resp")
                                           or req.name.startswith("Event")):
        return response(site.config, req), []
    return None, []
