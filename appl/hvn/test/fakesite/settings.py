"""The own settings of one fake site (system name, credentials, configuration URL, PARK,
SARI, subscription mode, device auto-creation, feature access code prefix, system update
and its triggers) and the answers to the system settings requests as table rows. A
scenario may preset any group's attributes and children (SiteConfig.settings) and each
trigger type's (SiteConfig.settings["SystemUpdateTrigger"]).

Each group of settings is kept as wire attributes and children. A Get answers with them; a
Set changes only what it carries (an attribute, or the attributes of a child of the same
name) and answers with the group as it now stands. With the setting `settings_events` on,
each Set is followed by the group's Event...Cnf. Password attributes stay the cipher text
received, unless the site holds the attribute cipher's key: then it keeps them in plain text
and enciphers them anew in every answer (which is how its default password reaches HVN).
"""
import threading
from dataclasses import dataclass, field

from .handsets import SiteError
from .xmldoc import Elem

# Attributes of a request that belong to its head or its framing, never to a setting.
HEAD_ATTRS = ("cvnId", "cloudId", "seq")
# Attributes enciphered on the wire, per group.
PASSWORDS = {"SystemCredentials": ("password",)}
TRIGGER_TYPES = ("Manual", "Restart", "SipNotify", "ScheduledUpdate")
# A configuration URL that is switched off, with every field a site reports.
DEFAULT_URL = {"enable": "0", "protocol": "HTTP", "host": "", "port": "80", "path": "",
               "sslMethod": "Auto", "privateKeyPassword": "", "validateCerts": "0",
               "validateExpires": "0", "validateHostName": "0", "allowNonConfTrustCerts": "0",
               "importCerts": "0", "nTrustedCertificates": "0", "nLocalCertificates": "0",
               "nPrivateKeys": "0"}
# The event a site sends after a Set of the group, when `settings_events` is on.
EVENTS = {"ConfigURL": "EventConfigURLCnf", "SystemCredentials": "EventSystemCredentialsCnf",
          "DevAutoCreate": "EventDevAutoCreateCnf", "FACPrefix": "EventFACPrefixCnf",
          "SystemUpdate": "EventSystemUpdateCnf", "SystemUpdateTrigger": "EventSystemUpdateTriggerCnf",
          "DECTSubscriptionMode": "EventDECTSubscriptionMode", "SARI": "EventSARICnf"}


def _texts(attrs):
    return {k: str(v) for k, v in attrs.items()}


def _merge(group, attrs, children):
    """The group with the attributes and children of a Set over it: an attribute replaces
    its own; a child replaces the attributes it names of the child of its name (and that
    child's children when it brings any); a child of a new name is added."""
    merged = Group({**group.attrs, **attrs}, list(group.children))
    for child in children:
        at = next((i for i, c in enumerate(merged.children) if c.name == child.name), None)
        if at is None:
            merged.children.append(child)
            continue
        old = merged.children[at]
        merged.children[at] = Elem(child.name, {**old.attrs, **child.attrs},
                                   list(child.children) or list(old.children), child.text)
    return merged


def _preset(group, data):
    """A scenario's preset of a group: plain values are attributes, a dict the attributes
    of the child of that name."""
    attrs = {k: v for k, v in data.items() if not isinstance(v, dict)}
    children = [Elem(k, _texts(v)) for k, v in data.items() if isinstance(v, dict)]
    return _merge(group, _texts(attrs), children)


@dataclass
class Group:
    attrs: dict = field(default_factory=dict)
    children: list = field(default_factory=list)


class SiteSettings:
    """The groups of one site, shared by its sessions."""

    def __init__(self, config, cipher=None):
        self.config = config
        self.cipher = cipher
        self.lock = threading.Lock()
        # Without the key a site cannot encipher a password of its own.
        credentials = {"username": "admin", "password": "admin"} if cipher else {
            "username": "admin"}
        self.groups = {
            "SystemName": Group({"name": "Site %d" % config.cvn_id}),
            "HealthState": Group(children=[
                Elem("health", _texts(h)) for h in (
                    [{"component": "sync", "severity": "OK"}] if config.health is None
                    else config.health)]),
            "SystemCredentials": Group(credentials),
            "ConfigURL": Group(children=[Elem("url", dict(DEFAULT_URL))]),
            # The PARK ends in the PARI that the cloud id ends in.
            "PARK": Group({"park": "1F" + config.cloud_id[-8:]}),
            "DECTSubscriptionMode": Group({"mode": "Off"}),
            "DevAutoCreate": Group({"enable": "0"}),
            "FACPrefix": Group({"prefix": "*"}),
            "SystemUpdate": Group({"onRestart": "0", "timedUpdate": "0"}),
        }
        self.triggers = {kind: Group({"triggerType": kind, "cfgUpdate": "0", "swUpdate": "0"},
                                     [Elem("files", {"cvnCfg": "None"})])
                         for kind in TRIGGER_TYPES}
        # Groups the scenario presets: {"SystemName": {"name": "Hall"}, "ConfigURL": {"url":
        # {"enable": 1, ...}}, "SystemUpdateTrigger": {"Restart": {"cfgUpdate": 1, ...}}}.
        for name, data in config.settings.items():
            if name == "SystemUpdateTrigger":
                for kind, preset in data.items():
                    if kind not in self.triggers:
                        raise ValueError("unknown trigger type %r" % kind)
                    self.triggers[kind] = _preset(self.triggers[kind], preset)
                continue
            if name not in self.groups:
                raise ValueError("unknown settings group %r" % name)
            self.groups[name] = _preset(self.groups[name], data)

    def _wire(self, name, group):
        """A group's attributes and children as they go on the wire."""
        attrs = dict(group.attrs)
        if self.cipher is not None:
            for key in PASSWORDS.get(name, ()):
                if attrs.get(key):
                    attrs[key] = self.cipher.encrypt(attrs[key])
        return attrs, list(group.children)

    def get(self, name):
        with self.lock:
            return self._wire(name, self.groups[name])

    def put(self, name, req, drop=()):
        """Changes the group by the request's own attributes and children."""
        attrs = {k: v for k, v in req.attrs.items() if k not in HEAD_ATTRS and k not in drop}
        if self.cipher is not None:
            for key in PASSWORDS.get(name, ()):
                if attrs.get(key):
                    try:
                        attrs[key] = self.cipher.decrypt(attrs[key])
                    except ValueError:
                        raise SiteError("EInval", "%s does not decipher" % key) from None
        with self.lock:
            self.groups[name] = _merge(self.groups[name], attrs, req.children)
        return self.get(name)


def _get(name):
    return lambda settings, req: settings.get(name)


def _set(name, drop=()):
    return lambda settings, req: settings.put(name, req, drop)


def _park(settings, req):
    attrs, children = settings.get("PARK")
    attrs["cloudId"] = settings.config.cloud_id
    return attrs, children


def _get_sari(settings, req):
    return {"sari": settings.config.sari}, []


def _set_sari(settings, req):
    # The SARI is the one the site also reports when a session opens.
    settings.config.sari = req.get("sari", settings.config.sari)
    return _get_sari(settings, req)


def set_event(settings, req, attrs, children):
    """The event that follows a Set of a group when the site's `settings_events` is on."""
    name = EVENTS.get(req.name[3:]) if req.name.startswith("Set") else None
    if name is None or not settings.config.settings_events:
        return None
    return Elem(name, {"cvnId": str(settings.config.cvn_id), **attrs}, children)


def _versions(settings, req):
    """Version "1.0" of every message asked for with "1"."""
    return {k: "1.0" for k, v in req.attrs.items() if k not in HEAD_ATTRS and v == "1"}, []


def _get_trigger(settings, req):
    kind = req.get("triggerType", "Manual")
    with settings.lock:
        g = settings.triggers.get(kind, Group({"triggerType": kind}))
        return dict(g.attrs), list(g.children)


def _set_trigger(settings, req):
    attrs = {k: v for k, v in req.attrs.items() if k not in HEAD_ATTRS}
    kind = attrs.setdefault("triggerType", "Manual")
    with settings.lock:
        old = settings.triggers.get(kind, Group({"triggerType": kind}))
        settings.triggers[kind] = _merge(old, attrs, req.children)
    return _get_trigger(settings, Elem(req.name, {"triggerType": kind}))


def _action(settings, req):
    return {"action": req.get("action")}, []


def _nothing(settings, req):
    return {}, []


# Request element -> operation(settings, request) giving the answer's own attributes and
# children.
SETTINGS_ROWS = {
    "GetVersions": _versions,
    "GetSystemName": _get("SystemName"),
    "GetHealthState": _get("HealthState"),
    "GetSystemCredentials": _get("SystemCredentials"),
    "SetSystemCredentials": _set("SystemCredentials"),
    "GetConfigURL": _get("ConfigURL"),
    "SetConfigURL": _set("ConfigURL"),
    "GetPARK": _park,
    "GetSARI": _get_sari,
    "SetSARI": _set_sari,
    "GetDECTSubscriptionMode": _get("DECTSubscriptionMode"),
    "SetDECTSubscriptionMode": _set("DECTSubscriptionMode", drop=("timeout",)),
    "DECTLocateReject": _nothing,
    "DECTSubscribeReject": _nothing,
    "GetDevAutoCreate": _get("DevAutoCreate"),
    "SetDevAutoCreate": _set("DevAutoCreate"),
    "GetFACPrefix": _get("FACPrefix"),
    "SetFACPrefix": _set("FACPrefix"),
    "CreateOneTimeCVPAccess": _nothing,
    "TriggerSystemUpdateAction": _action,
    "GetSystemUpdate": _get("SystemUpdate"),
    "SetSystemUpdate": _set("SystemUpdate"),
    "GetSystemUpdateTrigger": _get_trigger,
    "SetSystemUpdateTrigger": _set_trigger,
}
