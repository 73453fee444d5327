"""Scripted fake CVN sites for HVN's tests: they speak the site protocol over TCP or TLS
with NUL framing, answer the session and handset requests, follow rules given as data and
record every document they receive.

    from fakesite import FakeSite, SiteFarm
    with FakeSite(cvn_id=3, cert=site_cert, rules=[{"match": {"element": "Ping"},
                                                    "action": "drop"}]) as site:
        ...  # point HVN at site.address
        site.wait_received("Ping", count=2)

Modules: xmldoc (printed form, parsing, framing), answers (the unscripted answers and what
the site says of itself), handsets (the record database and the PP and conference room
answers), cipher (the attribute cipher of the users' passwords), messaging (stored messages,
data channels and their answers), settings (the site's own settings and their answers),
script (rules and actions), site (network, recording, API), control (control socket);
`python3 -m fakesite` runs sites from a scenario file."""
from .answers import FULL_PERMISSIONS, PROTOCOL_VERSION, SiteConfig
from .cipher import AttrCipher
from .handsets import DEV, PASSWORD_ATTRS, ROOM, USER, HandsetDb
from .messaging import Mailbox
from .script import ACTIONS, Rule
from .site import (SITE_PORT_TCP, SITE_PORT_TLS, FakeSite, Loop, Received, SiteFarm,
                   farm_address)
from .xmldoc import NUL, Deframer, Elem, parse, render, to_wire
