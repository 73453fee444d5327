"""The own settings of one fake site (system name, credentials, configuration URL, PARK,
SARI, subscription mode, device auto-creation, feature access code prefix, system update
and its triggers) and the answers to the system settings requests as table rows. A
scenario may preset any group's attributes (SiteConfig.settings).

Each group of settings is kept as the wire attributes and children of its last Set
request: a Get answers with them, a Set stores the request's own attributes and children
and answers with the group as it now stands. Password attributes stay the cipher text
received, which HVN deciphers with its own key when it reads them back."""
import threading
from dataclasses import dataclass, field

from .xmldoc import Elem

# Attributes of a request that belong to its head or its framing, never to a setting.
HEAD_ATTRS = ("cvnId", "cloudId", "seq")


@dataclass
class Group:
    attrs: dict = field(default_factory=dict)
    children: list = field(default_factory=list)


class SiteSettings:
    """The groups of one site, shared by its sessions."""

    def __init__(self, config):
        self.config = config
        self.lock = threading.Lock()
        self.groups = {
            "SystemName": Group({"name": "Site %d" % config.cvn_id}),
            "HealthState": Group(children=[Elem("health", {"component": "sync",
                                                           "severity": "OK"})]),
            "SystemCredentials": Group({"username": "admin"}),
            "ConfigURL": Group(children=[Elem("url", {"enable": "0"})]),
            # The PARK ends in the PARI that the cloud id ends in.
            "PARK": Group({"park": "1F" + config.cloud_id[-8:]}),
            "DECTSubscriptionMode": Group({"mode": "Off"}),
            "DevAutoCreate": Group({"enable": "0"}),
            "FACPrefix": Group({"prefix": "*"}),
            "SystemUpdate": Group(),
        }
        self.triggers = {}  # triggerType -> Group
        # Groups the scenario presets: {"SystemName": {"name": "Hall"}, ...}.
        for name, attrs in config.settings.items():
            if name not in self.groups:
                raise ValueError("unknown settings group %r" % name)
            self.groups[name] = Group({k: str(v) for k, v in attrs.items()})

    def get(self, name):
        with self.lock:
            g = self.groups[name]
            return dict(g.attrs), list(g.children)

    def put(self, name, req, drop=()):
        """Stores the request's own attributes and children as the group."""
        attrs = {k: v for k, v in req.attrs.items() if k not in HEAD_ATTRS and k not in drop}
        with self.lock:
            self.groups[name] = Group(attrs, list(req.children))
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
    attrs.setdefault("triggerType", "Manual")
    with settings.lock:
        settings.triggers[attrs["triggerType"]] = Group(attrs, list(req.children))
    return _get_trigger(settings, Elem(req.name, {"triggerType": attrs["triggerType"]}))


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
