"""The scripted fake site itself, driven by a small client over TLS and plain TCP: framing,
the exact bytes of every session answer, each scripted action, the handset database, the
recording, farms of sites and the control channel. Later tests rely on this peer."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import testcerts
from fakesite import (DEV, ROOM, SITE_PORT_TCP, SITE_PORT_TLS, USER, AttrCipher, Elem,
                      FakeSite, SiteFarm, parse, to_wire)
from fakesite.control import ControlClient
from fakesite.handsets import SiteError, link_event, login_event

TIMEOUT = 20.0
CERTS = {}
FOLDER = None

OPEN = b'<Open cvnId="1" username="admin" password="secret" protocolVersion="53" seq="1" />\n'

OPEN_RESP = (
    b'<OpenResp cvnId="1" protocolVersion="53" cvnVersion="fakesite 1.0" cloudId="001B00000001"'
    b' sari="1234567890" cvnPlatform="ip-rfp" seq="1">\n'
    b"\t<permission>AllCnfWrite</permission>\n"
    b"\t<permission>AllCnfRead</permission>\n"
    b"\t<permission>InfoMessaging</permission>\n"
    b"\t<permission>Messaging</permission>\n"
    b"</OpenResp>\n")


def setUpModule():
    global FOLDER
    FOLDER = tempfile.mkdtemp(prefix="fakesite-certs-")
    CERTS.update(testcerts.standard_set(FOLDER))


def tearDownModule():
    shutil.rmtree(FOLDER, ignore_errors=True)


class Client:
    """A site's peer as HVN is one: connects by address, trusts the test CA only, writes
    documents and reads NUL-ended answers (with its own framing, not the site's)."""

    def __init__(self, site, tls=None, cafile=None, max_version=None):
        tls = site.tls if tls is None else tls
        raw = socket.create_connection((site.address, site.port), timeout=TIMEOUT)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False  # HVN connects by address and checks the subject
            ctx.load_verify_locations(cafile or CERTS["ca"].cert_path)
            if max_version:
                ctx.maximum_version = max_version
            try:
                raw = ctx.wrap_socket(raw)
            except OSError:
                raw.close()
                raise
        self.sock = raw
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def doc(self):
        """The next document with its NUL, or b"" once the site has closed."""
        while b"\0" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest
            self.buf += chunk
        doc, _, self.buf = self.buf.partition(b"\0")
        return doc + b"\0"

    def ask(self, text):
        self.send(text + b"\0")
        return self.doc()

    def closed(self):
        """True when the site ends the connection before sending anything more."""
        return self.doc() == b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SiteCase(unittest.TestCase):
    """Starts sites that stop at the end of the test and must not have failed inside."""

    def site(self, tls=False, **kw):
        if tls:
            kw.setdefault("cert", CERTS["site"])
        site = FakeSite(tls=tls, port=kw.pop("port", 0), **kw).start()
        self.addCleanup(self._stop, site)
        return site

    def _stop(self, site):
        site.stop()
        self.assertEqual(site.loop.errors, [])

    def client(self, site, **kw):
        c = Client(site, **kw)
        self.addCleanup(c.close)
        return c

    def ask_each(self, client, cases):
        """Sends each (case, request, expected answer without its NUL) in turn."""
        for case, request, expected in cases:
            with self.subTest(case):
                self.assertEqual(client.ask(request), expected + b"\0")


TRANSPORTS = (("plain", False), ("tls", True))


class Framing(SiteCase):
    def test_stream_is_cut_at_nul(self):
        for name, tls in TRANSPORTS:
            with self.subTest(name):
                site = self.site(tls=tls)
                c = self.client(site)
                ping = b'<Ping cvnId="1" seq="2" />\n'
                # One document in single bytes, then two in one write framed by empty ones.
                for i in range(len(OPEN)):
                    c.send(OPEN[i:i + 1])
                c.send(b"\0")
                self.assertEqual(c.doc(), OPEN_RESP + b"\0")
                c.send(b"\0\0" + ping + b"\0\0\0" + ping.replace(b'"2"', b'"3"') + b"\0")
                self.assertEqual(c.doc(), b'<PingResp cvnId="1" seq="2" />\n\0')
                self.assertEqual(c.doc(), b'<PingResp cvnId="1" seq="3" />\n\0')
                got = site.wait_received(count=3)
                self.assertEqual([r.data for r in got],
                                 [OPEN, ping, ping.replace(b'"2"', b'"3"')])
                self.assertEqual(bytes(site.sessions[0].stream).count(b"\0"), 7)

    def test_unfinished_document_waits_for_its_nul(self):
        site = self.site()
        c = self.client(site)
        c.send(b'<Ping cvnId="1" ')
        c.send(b'seq="4" />')
        c.send(b'\n\0<Ping cvnId="1" seq="5" />')  # second one without its NUL yet
        self.assertEqual(c.doc(), b'<PingResp cvnId="1" seq="4" />\n\0')
        c.send(b"\0")
        self.assertEqual(c.doc(), b'<PingResp cvnId="1" seq="5" />\n\0')
        self.assertEqual([r.seq for r in site.received()], ["4", "5"])


class Answers(SiteCase):
    """Each session answer byte for byte: head, own attributes, children, "seq" last."""

    def test_session_answers(self):
        cases = [
            ("open", OPEN, OPEN_RESP),
            ("control state",
             b'<SetHVNControlState cvnId="1" hvnControlState="Connected" seq="2" />\n',
             b'<SetHVNControlStateResp cvnId="1" hvnControlState="Connected" seq="2" />\n'),
            ("subscribe",
             b'<Subscribe cvnId="1" seq="3">\n\t<e cmd="On" eventType="SystemState" />\n'
             b'\t<e cmd="On" eventType="PPDevCnf" ppn="-1" />\n</Subscribe>\n',
             b'<SubscribeResp cvnId="1" seq="3" />\n'),
            ("ping", b'<Ping cvnId="1" seq="4" />\n', b'<PingResp cvnId="1" seq="4" />\n'),
            ("ping with time", b'<Ping cvnId="1" timeStamp="-5" seq="5" />\n',
             b'<PingResp cvnId="1" timeStamp="-5" seq="5" />\n'),
            ("limits", b'<Limits cvnId="1" seq="6" />\n',
             b'<LimitsResp cvnId="1" axiClients="10" cvn="500" codec="4" ldapServer="2"'
             b' licLatency="0" ppnNum="10000" records="20" rfpNum="256" site="64" ssidWlan="4"'
             b' ssidWlanKey="64" ppProfileNum="32" certificateNum="8" trigger="32" urlLen="254"'
             b' userId="10000" dnsServer="2" ntpServer="2" wlanProfiles="16" wlanClients="64"'
             b' wlanMacFilter="64" xmlBuiltInAppl="16" conferenceRooms="100" xmlDynAppl="16"'
             b' xmlCorpDirAppl="4" limitRTT1="100" limitRTT2="200" limitRTT3="400"'
             b' limitRTT4="800" seq="6" />\n'),
            ("client info", b'<ClientInfo cvnId="1" info="HVN &amp; co" seq="7" />\n',
             b'<ClientInfoResp cvnId="1" seq="7" />\n'),
            ("sari", b'<GetSARI cvnId="1" seq="8" />\n',
             b'<GetSARIResp cvnId="1" sari="1234567890" seq="8" />\n'),
            ("no row", b'<GetJMA cvnId="1" seq="9" />\n', b'<GetJMAResp cvnId="1" seq="9" />\n'),
            ("no seq", b'<Ping cvnId="1" />\n', b'<PingResp cvnId="1" />\n'),
            ("cloud id head", b'<Ping cvnId="7" cloudId="AB12" seq="10" />\n',
             b'<PingResp cvnId="7" seq="10" />\n'),
        ]
        for name, tls in TRANSPORTS:
            site = self.site(tls=tls)
            c = self.client(site)
            for case, request, expected in cases:
                with self.subTest(transport=name, case=case):
                    self.assertEqual(c.ask(request), expected + b"\0")
            session = site.sessions[0]
            self.assertTrue(session.opened)
            self.assertEqual(session.control_state, "Connected")
            self.assertEqual(session.subscriptions,
                             [{"cmd": "On", "eventType": "SystemState"},
                              {"cmd": "On", "eventType": "PPDevCnf", "ppn": "-1"}])
            self.assertEqual(session.client_info, "HVN & co")

    def test_limits_and_settings_preset_by_the_scenario(self):
        """A scenario changes single limits over the defaults, leaves one out with None, and
        presets settings groups; the PARK ends in the cloud id's PARI."""
        site = self.site(cvn_id=9, cloud_id="001C0A0B0C0D",
                         limits={"ppnNum": 40, "conferenceRooms": None},
                         settings={"SystemName": {"name": "Hall 9"}})
        c = self.client(site)
        limits = c.ask(b'<Limits cvnId="9" seq="1" />\n')
        self.assertIn(b' ppnNum="40" ', limits)
        self.assertIn(b' records="20" ', limits)
        self.assertNotIn(b"conferenceRooms", limits)
        self.assertEqual(c.ask(b'<GetSystemName cvnId="9" seq="2" />\n'),
                         b'<GetSystemNameResp cvnId="9" name="Hall 9" seq="2" />\n\0')
        self.assertEqual(c.ask(b'<GetPARK cvnId="9" seq="3" />\n'),
                         b'<GetPARKResp cvnId="9" park="1F0A0B0C0D" cloudId="001C0A0B0C0D"'
                         b' seq="3" />\n\0')
        for bad in ({"limits": {"ppnNumber": 1}}, {"settings": {"Name": {}}}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                FakeSite(port=0, tls=False, **bad)

    def test_close_answers_and_ends_the_session(self):
        site = self.site()
        c = self.client(site)
        self.assertEqual(c.ask(b'<Close cvnId="1" seq="2" />\n'),
                         b'<CloseResp cvnId="1" seq="2" />\n\0')
        self.assertTrue(c.closed())
        self.assertEqual(site.wait_session(1, up=False).close_reason, "closed by the site")

    def test_open_answer_follows_the_site_settings(self):
        cases = [
            ("account refused", dict(username="admin", password="other"),
             b'<OpenResp cvnId="1" errCode="EAuth" seq="1" />\n'),
            ("other version, standby, few permissions",
             dict(protocol_version=52, stb_addr="cvn-b.example", permissions=("AllCnfWrite",),
                  sari="00AB000000"),
             b'<OpenResp cvnId="1" protocolVersion="52" cvnVersion="fakesite 1.0"'
             b' cloudId="001B00000001" sari="00AB000000" cvnStbAddr="cvn-b.example"'
             b' cvnPlatform="ip-rfp" seq="1">\n\t<permission>AllCnfWrite</permission>\n'
             b'</OpenResp>\n'),
            ("nothing optional",
             dict(permissions=(), cvn_version=None, cvn_platform=None,
                  open_extra={"cloudId": None, "sari": None, "protocolVersion": None}),
             b'<OpenResp cvnId="1" seq="1" />\n'),
            ("extra attributes in wire order, accounts first",
             dict(open_extra={"haveZMO": 1, "uptime": 77, "EULAConfirm": 0}, permissions=(),
                  account_states=({"id": 3, "username": "admin", "state": "changed"},)),
             b'<OpenResp cvnId="1" protocolVersion="53" cvnVersion="fakesite 1.0"'
             b' cloudId="001B00000001" sari="1234567890" cvnPlatform="ip-rfp" uptime="77"'
             b' EULAConfirm="0" haveZMO="1" seq="1">\n'
             b'\t<accountState id="3" username="admin" state="changed" />\n</OpenResp>\n'),
        ]
        for case, settings, expected in cases:
            with self.subTest(case):
                site = self.site(**settings)
                self.assertEqual(self.client(site).ask(OPEN), expected + b"\0")
                self.assertEqual(site.sessions[0].opened, b"errCode" not in expected)

    def test_escaping_and_cvn_id_of_the_site(self):
        site = self.site(cvn_id=42, cvn_version='a<b & "c"\t>', open_extra={"sari": None})
        got = self.client(site).ask(b'<Open username="u" password="p" seq="1" />\n')
        self.assertTrue(got.startswith(b'<OpenResp cvnId="42" protocolVersion="53"'
                                       b' cvnVersion="a&lt;b &amp; &quot;c&quot;&#09;>"'
                                       b' cloudId="001B0000002A" cvnPlatform'), got)
        self.assertEqual(ET.fromstring(got[:-1]).get("cvnVersion"), 'a<b & "c"\t>')

    def test_unparsable_input_is_recorded_and_not_answered(self):
        site = self.site()
        c = self.client(site)
        c.send(b'<Ping cvnId="1" seq="2"\0<Ping cvnId="1" seq="3" />\0')
        self.assertEqual(c.doc(), b'<PingResp cvnId="1" seq="3" />\n\0')
        first, second = site.wait_received(count=2)
        self.assertEqual((first.data, first.elem, first.element), (b'<Ping cvnId="1" seq="2"',
                                                                  None, None))
        self.assertEqual(second.element, "Ping")

    def test_events_and_responses_from_the_peer_get_no_answer(self):
        site = self.site()
        c = self.client(site)
        c.send(b'<EventClose cvnId="1" />\0<PingResp cvnId="1" seq="2" />\0')
        self.assertEqual(c.ask(b'<Ping cvnId="1" seq="3" />'),
                         b'<PingResp cvnId="1" seq="3" />\n\0')

    def test_unknown_requests_can_stay_unanswered(self):
        site = self.site(answer_unknown=False)
        c = self.client(site)
        c.send(b'<GetJMA cvnId="1" seq="2" />\0')
        self.assertEqual(c.ask(b'<Ping cvnId="1" seq="3" />'),
                         b'<PingResp cvnId="1" seq="3" />\n\0')


PING = b'<Ping cvnId="1" seq="2" />\n'
PING_RESP = b'<PingResp cvnId="1" seq="2" />\n\0'
LIMITS = b'<Limits cvnId="1" seq="3" />\n'


class Scripting(SiteCase):
    def test_answer_actions(self):
        """Each action on the answer to one Ping; a Limits request behind it shows that
        nothing else was sent."""
        cases = [
            ("drop", "drop", {}, None),
            ("error", "error", {"code": "EAuth"},
             b'<PingResp cvnId="1" errCode="EAuth" seq="2" />\n'),
            ("error texts", "error", {"code": "EInval", "text": "bad", "info": "x&y"},
             b'<PingResp cvnId="1" errCode="EInval" errText="bad" info="x&amp;y" seq="2" />\n'),
            ("wrong seq", "wrong_seq", {}, b'<PingResp cvnId="1" seq="1002" />\n'),
            ("seq not a number", "wrong_seq", {"seq": "two"},
             b'<PingResp cvnId="1" seq="two" />\n'),
            ("no seq", "no_seq", {}, b'<PingResp cvnId="1" />\n'),
            ("wrong element", "element", {"name": "SubscribeResp"},
             b'<SubscribeResp cvnId="1" seq="2" />\n'),
            ("attributes", "attrs", {"timeStamp": 9, "cvnId": None},
             b'<PingResp timeStamp="9" seq="2" />\n'),
            ("other answer", "answer", {"element": "EventClose", "attrs": {"cvnId": "1"}},
             b'<EventClose cvnId="1" seq="2" />\n'),
            ("other answer without seq", "answer",
             {"element": "LimitsResp", "attrs": {"cvn": 5}, "seq": False},
             b'<LimitsResp cvn="5" />\n'),
            ("malformed", "malformed", {}, b'<PingResp cvnId="1" seq="2" '),
            ("malformed text", "malformed", {"text": "<a><b></a>"}, b"<a><b></a>"),
            ("raw", "raw", {"text": "hello"}, b"hello"),
        ]
        for case, action, params, expected in cases:
            with self.subTest(case):
                site = self.site(rules=[{"match": {"element": "Ping"}, "action": action,
                                         "params": params}])
                c = self.client(site)
                c.send(PING + b"\0" + LIMITS + b"\0")
                if expected is not None:
                    self.assertEqual(c.doc(), expected + b"\0")
                self.assertTrue(c.doc().startswith(b"<LimitsResp "))
        for text in (b'<PingResp cvnId="1" seq="2" ', b"<a><b></a>"):
            self.assertRaises(ET.ParseError, ET.fromstring, text)

    def test_raw_without_nul_joins_the_next_document(self):
        site = self.site(rules=[{"match": {"element": "Ping"}, "action": "raw",
                                 "params": {"text": "<Pi", "nul": False}}])
        c = self.client(site)
        c.send(PING + b"\0" + LIMITS + b"\0")
        self.assertTrue(c.doc().startswith(b"<Pi<LimitsResp "))

    def test_matching_by_occurrence_attributes_and_times(self):
        cases = [
            ("second only", {"element": "Ping", "nth": 2}, [True, False, True, True]),
            ("second and fourth", {"element": "Ping", "nth": [2, 4]}, [True, False, True, False]),
            ("first two", {"element": "Ping", "times": 2}, [False, False, True, True]),
            ("attribute value", {"element": "Ping", "attrs": {"timeStamp": 7}},
             [True, False, True, False]),
            ("any element", {}, [False, False, False, False]),
            ("other element", {"element": "Limits"}, [True, True, True, True]),
        ]
        for case, match, answered in cases:
            with self.subTest(case):
                site = self.site(rules=[{"match": match, "action": "drop"}])
                c = self.client(site)
                for i in range(len(answered)):
                    stamp = b' timeStamp="7"' if i % 2 else b""
                    c.send(b'<Ping cvnId="1"%s seq="%d" />\0' % (stamp, i + 10))
                # Answers leave in order, so a marker pushed after the last request ends them.
                site.wait_received("Ping", count=len(answered))
                site.push_raw("<marker />")
                got = []
                for doc in iter(c.doc, b"<marker />\0"):
                    got.append(int(ET.fromstring(doc[:-1]).get("seq")) - 10)
                self.assertEqual(got, [i for i, a in enumerate(answered) if a])

    def test_rules_compose_in_order(self):
        site = self.site(rules=[
            {"match": {"element": "Ping"}, "action": "element", "params": {"name": "X"}},
            {"match": {"element": "Ping"}, "action": "error", "params": {"code": "EPerm"}},
            {"match": {"element": "Ping"}, "action": "no_seq"}])
        self.assertEqual(self.client(site).ask(PING), b'<X cvnId="1" errCode="EPerm" />\n\0')

    def test_delay_lets_later_answers_overtake(self):
        site = self.site(rules=[{"match": {"element": "Ping"}, "action": "delay",
                                 "params": {"seconds": 1.0}}])
        c = self.client(site)
        c.send(PING + b"\0" + LIMITS + b"\0")
        self.assertTrue(c.doc().startswith(b"<LimitsResp "))
        self.assertEqual(c.doc(), PING_RESP)
        ping = site.received("Ping")[0]
        sent = [s for s in site.sent if s.data == PING_RESP][0]
        self.assertGreaterEqual(sent.t - ping.t, 1.0)

    def test_hold_keeps_an_answer_until_a_later_request_is_answered(self):
        site = self.site(rules=[{"match": {"element": "Ping", "nth": 1}, "action": "hold",
                                 "params": {"until": "Limits"}}])
        c = self.client(site)
        second = PING.replace(b'seq="2"', b'seq="4"')
        c.send(PING + b"\0" + second + b"\0" + LIMITS + b"\0")
        # The second Ping is not held; the first leaves right after the Limits answer.
        self.assertEqual(c.doc(), PING_RESP.replace(b'seq="2"', b'seq="4"'))
        self.assertTrue(c.doc().startswith(b"<LimitsResp "))
        self.assertEqual(c.doc(), PING_RESP)

    def test_events_after_before_and_at_a_time(self):
        event = b'<EventPPDevCnf cvnId="1" ppn="5" />\n\0'
        cases = [
            ("after the answer", {}, [PING_RESP, event]),
            ("before the answer", {"before": True}, [event, PING_RESP]),
            ("instead of the answer", None, [event]),
        ]
        for case, extra, expected in cases:
            with self.subTest(case):
                rules = [{"match": {"element": "Ping"}, "action": "event",
                          "params": dict(extra or {}, element="EventPPDevCnf",
                                         attrs={"ppn": 5})}]
                if extra is None:
                    rules.insert(0, {"match": {"element": "Ping"}, "action": "drop"})
                c = self.client(self.site(rules=rules))
                c.send(PING + b"\0")
                self.assertEqual([c.doc() for _ in expected], expected)
        # An event at a time after the connection is up, before any request.
        site = self.site(tls=True, rules=[{"match": {"on": "connect"}, "action": "event",
                                           "params": {"element": "EventClose", "delay": 0.5}}])
        c = self.client(site)
        self.assertEqual(c.doc(), b'<EventClose cvnId="1" />\n\0')
        self.assertGreaterEqual(site.sent[0].t - site.sessions[0].up_at, 0.5)

    def test_a_site_reports_the_roaming_a_move_asks_of_it(self):
        # A SetPP with a roaming state is matched by its device part and answered with the
        # site's own report on that device; a create is reported under the ppn it made.
        rules = [{"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingInit"}}},
                  "action": "pp_event", "params": {"pp": {"roaming": "RoamingAck"}}},
                 {"match": {"element": "CreatePPDev"}, "action": "pp_event",
                  "params": {"pp": {"roaming": "RoamingInit", "cvnId": "00000002"}}}]
        site = self.site(rules=rules, devices=[{"ppn": 4, "ppnSec": 30}])
        c = self.client(site)
        self.assertIn(b"<SetPPResp", c.ask(b'<SetPP cvnId="1" seq="2"><pp ppn="4" ppnSec="30" '
                                           b'roaming="RoamingInit" /></SetPP>'))
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="4" ppnSec="30" '
                                  b'roaming="RoamingAck" />\n</EventPPCnf>\n\0')
        # Another roaming state, or none, is not matched.
        for pp in (b'roaming="RoamingAck" ', b""):
            self.assertIn(b"<SetPPResp", c.ask(b'<SetPP cvnId="1" seq="3"><pp ppn="4" ' + pp
                                               + b"/></SetPP>"))
        self.assertIn(b"<CreatePPDevResp", c.ask(b'<CreatePPDev cvnId="1" seq="4"><pp ppn="0" '
                                                 b'ppnSec="31" ipei="00077 0000009 2" /></CreatePPDev>'))
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="1" ppnSec="31" '
                                  b'roaming="RoamingInit" cvnId="00000002" />\n</EventPPCnf>\n\0')
        self.assertEqual(c.ask(PING), PING_RESP)

    def test_pp_event_copies_attributes_of_the_request(self):
        # One rule answers any handset: the site the request names becomes the one the
        # report acknowledges; an attribute the request lacks is left out, not invented.
        rules = [{"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingComplete"}}},
                  "action": "pp_event",
                  "params": {"pp": {"roaming": "RoamingInit", "cvnId": "00000002"},
                             "copy": {"cvnIdAck": "cvnId", "ipei": "ipei"}}}]
        site = self.site(rules=rules, devices=[{"ppn": 4, "ppnSec": 30}, {"ppn": 5}])
        c = self.client(site)
        self.assertIn(b"<SetPPResp", c.ask(b'<SetPP cvnId="1" seq="2"><pp ppn="4" ppnSec="30" '
                                           b'roaming="RoamingComplete" cvnId="00000003" />'
                                           b'</SetPP>'))
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="4" ppnSec="30" '
                                  b'roaming="RoamingInit" cvnId="00000002" cvnIdAck="00000003" />'
                                  b'\n</EventPPCnf>\n\0')
        self.assertIn(b"<SetPPResp", c.ask(b'<SetPP cvnId="1" seq="3"><pp ppn="5" '
                                           b'roaming="RoamingComplete" cvnId="00000001" />'
                                           b'</SetPP>'))
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="5" roaming="RoamingInit" '
                                  b'cvnId="00000002" cvnIdAck="00000001" />\n</EventPPCnf>\n\0')

    def test_scripted_steps_run_in_order(self):
        # An event at a time, then requests awaited one after the other: a document that is
        # not the awaited one gets its plain answer and does not move the run on.
        site = self.site(devices=[{"ppn": 4}], steps=[
            {"emit": {"element": "EventDECTLocate", "attrs": {"ipei": "00077 0000009 2"}},
             "after": 0.2},
            {"expect": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingInit"}}},
             "within": 10, "then": [{"action": "pp_event",
                                     "params": {"pp": {"roaming": "RoamingAck"}}}]},
            {"expect": {"element": "Ping"}, "then": [{"action": "delay",
                                                       "params": {"seconds": 0.3}}]},
            {"expect": {"element": "Ping"}, "then": [{"action": "close"}]}])
        c = self.client(site)
        self.assertEqual(c.doc(), b'<EventDECTLocate cvnId="1" ipei="00077 0000009 2" />\n\0')
        self.assertEqual(c.ask(PING), PING_RESP)
        self.assertEqual(c.ask(b'<SetPP cvnId="1" seq="3"><pp ppn="4" /></SetPP>'),
                         b'<SetPPResp cvnId="1" seq="3">\n\t<pp ppn="4" />\n</SetPPResp>\n\0')
        self.assertIn(b"<SetPPResp", c.ask(b'<SetPP cvnId="1" seq="4"><pp ppn="4" '
                                           b'roaming="RoamingInit" /></SetPP>'))
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="4" roaming="RoamingAck" />'
                                  b'\n</EventPPCnf>\n\0')
        self.assertEqual(c.ask(PING), PING_RESP)
        self.assertGreaterEqual(site.sent[-1].t - site.received("Ping")[-1].t, 0.3)
        c.send(PING + b"\0")
        self.assertEqual(c.doc(), b"")
        self.assertTrue(c.closed())
        self.assertEqual([index for index, _ in site.wait_steps()], [0, 1, 2, 3])

    def test_a_subscription_runs_as_scripted_steps(self):
        # A handset subscribes (plain, site-local and unsubscribe forms of the event); the
        # device HVN creates is answered with the site's own ppn, the move is started on it,
        # and the acknowledged subscription is reported with its state, UAK and id.
        from fakesite.handsets import subscribe_event, subscription_data
        ipei = "00077 0000009 2"
        uak = "00112233445566778899AABBCCDDEEFF"
        site = self.site(steps=[
            {"emit": subscribe_event(ipei), "after": 0.1},
            {"emit": subscribe_event(ipei, add_id="CvnLocal", ppn=7, ppn_sec=30)},
            {"emit": subscribe_event(ipei, add_id="unsubscribe")},
            {"expect": {"element": "CreatePPDev"},
             "then": [{"action": "pp_event", "params": {"pp": {"roaming": "RoamingInit"}}}]},
            {"expect": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingAck"}}},
             "then": [{"action": "pp_event", "params": {
                 "pp": {"roaming": "RoamingComplete",
                        **subscription_data(uak, "0102030405060708")}}}]}])
        c = self.client(site)
        self.assertEqual(c.doc(), ('<EventDECTSubscribe cvnId="1" ipei="%s" />\n\0'
                                   % ipei).encode())
        self.assertEqual(c.doc(), ('<EventDECTSubscribe cvnId="1" ipei="%s" addId="CvnLocal" '
                                   'ppn="7" ppnSec="30" />\n\0' % ipei).encode())
        self.assertEqual(c.doc(), ('<EventDECTSubscribe cvnId="1" ipei="%s" addId="unsubscribe" '
                                   '/>\n\0' % ipei).encode())
        created = c.ask(('<CreatePPDev cvnId="1" seq="2"><pp ppn="0" ppnSec="30" ipei="%s" />'
                         '</CreatePPDev>' % ipei).encode())
        self.assertIn(b'<pp ppn="1" ppnSec="30" ', created)
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="1" ppnSec="30" '
                                  b'roaming="RoamingInit" />\n</EventPPCnf>\n\0')
        self.assertIn(b"<SetPPResp", c.ask(b'<SetPP cvnId="1" seq="3"><pp ppn="1" ppnSec="30" '
                                           b'roaming="RoamingAck" /></SetPP>'))
        self.assertEqual(c.doc(), ('<EventPPCnf cvnId="1">\n\t<pp ppn="1" ppnSec="30" '
                                   'roaming="RoamingComplete" s="Yes" uak="%s" '
                                   'subscriptionId="0102030405060708" />\n</EventPPCnf>\n\0'
                                   % uak).encode())
        self.assertEqual(len(site.wait_steps()), 5)
        self.assertEqual(site.db.get(DEV, 1)["ipei"], ipei)

    def test_scripted_step_not_met_in_time_ends_the_run(self):
        site = self.site(steps=[{"expect": {"element": "SetPP"}, "within": 0.2},
                                {"emit": {"element": "EventClose"}}])
        c = self.client(site)
        with self.assertRaisesRegex(AssertionError, "step 1: no SetPP within 0.2s"):
            site.wait_steps()
        # Too late: answered, but the run stays over and the event never leaves.
        self.assertEqual(c.ask(b'<SetPP cvnId="1" seq="2"><pp ppn="0" /></SetPP>')[:10],
                         b"<SetPPResp")
        self.assertEqual(c.ask(PING), PING_RESP)
        self.assertEqual(site.sent_documents("EventClose"), [])
        # Steps set at run time start on the live session.
        site.set_steps([{"emit": {"element": "EventClose"}}])
        self.assertEqual(c.doc(), b'<EventClose cvnId="1" />\n\0')
        with self.assertRaisesRegex(ValueError, "step 1: one of"):
            FakeSite(tls=False, steps=[{"after": 1}])

    def test_close_with_and_without_answer(self):
        for case, params, first in (("silent", {}, b""), ("answered", {"answer": True},
                                                           PING_RESP)):
            with self.subTest(case):
                site = self.site(rules=[{"match": {"element": "Ping"}, "action": "close",
                                         "params": params}])
                c = self.client(site)
                c.send(PING + b"\0")
                self.assertEqual(c.doc(), first)
                self.assertTrue(first == b"" or c.closed())
                self.assertFalse(site.wait_session(1, up=False).live)

    def test_close_on_connect_ends_every_session(self):
        site = self.site(rules=[{"match": {"on": "connect"}, "action": "close"}])
        for n in (1, 2):
            self.assertTrue(self.client(site).closed())
            self.assertEqual(site.wait_session(n, up=False).close_reason, "closed by the site")

    def test_refused_request_is_not_carried_out(self):
        site = self.site(rules=[{"match": {"element": "CreatePPDev", "nth": 1},
                                 "action": "error", "params": {"code": "ENoMem"}}])
        c = self.client(site)
        create = (b'<CreatePPDev cvnId="1" seq="2">\n\t<pp ppn="4" ipei="00077 0000001 5" />\n'
                  b'</CreatePPDev>\n')
        self.assertEqual(c.ask(create),
                         b'<CreatePPDevResp cvnId="1" errCode="ENoMem" seq="2" />\n\0')
        self.assertEqual(site.db.all(DEV), [])
        self.assertIn(b'<pp ppn="4" ipei="00077 0000001 5" />', c.ask(create))

    def test_rules_change_while_the_session_runs(self):
        site = self.site()
        c = self.client(site)
        self.assertEqual(c.ask(PING), PING_RESP)
        site.set_rules([{"match": {"element": "Ping"}, "action": "error",
                         "params": {"code": "EFailed"}}])
        self.assertEqual(c.ask(PING), b'<PingResp cvnId="1" errCode="EFailed" seq="2" />\n\0')
        site.set_rules([])
        self.assertEqual(c.ask(PING), PING_RESP)

    def test_bad_rules_are_refused(self):
        site = self.site()
        for bad in ({"action": "explode"}, {"match": {"elem": "Ping"}, "action": "drop"},
                    {"match": {"on": "close"}, "action": "drop"}):
            with self.subTest(bad):
                self.assertRaises(ValueError, site.set_rules, [bad])
        self.assertRaises(ValueError, FakeSite, tls=False, port=0, colour="blue")
        self.assertRaises(ValueError, FakeSite, tls=True, port=0)

    def test_push_from_the_test(self):
        site = self.site()
        c1, c2 = self.client(site), self.client(site)
        self.assertEqual(c1.ask(PING), PING_RESP)
        self.assertEqual(c2.ask(PING), PING_RESP)
        self.assertEqual(site.push({"element": "EventHVNControlState",
                                    "attrs": {"hvnControlState": "Connected"}}), 2)
        expected = b'<EventHVNControlState cvnId="1" hvnControlState="Connected" />\n\0'
        self.assertEqual((c1.doc(), c2.doc()), (expected, expected))
        self.assertEqual(site.push_raw("<x", nul=False, session=2), 1)
        self.assertEqual(site.push_raw("/>", session=2), 1)
        self.assertEqual(c2.doc(), b"<x/>\0")
        site.close_sessions()
        self.assertTrue(c1.closed() and c2.closed())
        self.assertEqual(site.push({"element": "EventClose"}), 0)


class Handsets(SiteCase):
    def test_devices_and_users(self):
        site = self.site(users=[{"uid": 7, "name": "Ann", "num": "107", "ppn": 3}],
                         devices=[{"ppn": 3, "ipei": "00077 0000003 1", "uid": 7}])
        c = self.client(site)
        cases = [
            ("create with a free number",
             b'<CreatePPDev cvnId="1" seq="2"><pp ipei="00077 0000009 2" s="Yes" /></CreatePPDev>',
             b'<CreatePPDevResp cvnId="1" seq="2">\n\t<pp ppn="1" ipei="00077 0000009 2" s="Yes" />'
             b'\n</CreatePPDevResp>\n'),
            ("create an existing one",
             b'<CreatePPDev cvnId="1" seq="3"><pp ppn="3" /></CreatePPDev>',
             b'<CreatePPDevResp cvnId="1" errCode="EExist" errText="ppn 3 exists" seq="3" />\n'),
            ("list from a number", b'<GetPPDev cvnId="1" ppn="2" maxRecords="5" seq="4" />',
             b'<GetPPDevResp cvnId="1" seq="4">\n'
             b'\t<pp ppn="3" uid="7" ipei="00077 0000003 1" />\n</GetPPDevResp>\n'),
            ("list at most n", b'<GetPPDev cvnId="1" ppn="0" maxRecords="1" seq="5" />',
             b'<GetPPDevResp cvnId="1" seq="5">\n'
             b'\t<pp ppn="1" ipei="00077 0000009 2" s="Yes" />\n</GetPPDevResp>\n'),
            ("without maxRecords: one record",
             b'<GetPPDev cvnId="1" ppn="0" seq="51" />',
             b'<GetPPDevResp cvnId="1" seq="51">\n'
             b'\t<pp ppn="1" ipei="00077 0000009 2" s="Yes" />\n</GetPPDevResp>\n'),
            ("by IPEI", b'<GetPPDevByIPEI cvnId="1" ipei="00077 0000003 1" seq="6" />',
             b'<GetPPDevByIPEIResp cvnId="1" seq="6">\n'
             b'\t<pp ppn="3" uid="7" ipei="00077 0000003 1" />\n</GetPPDevByIPEIResp>\n'),
            ("change keeps wire order",
             b'<SetPPUser cvnId="1" seq="7"><user uid="7" lang="German" name="Anne" /></SetPPUser>',
             b'<SetPPUserResp cvnId="1" seq="7">\n'
             b'\t<user uid="7" ppn="3" name="Anne" num="107" lang="German" />\n</SetPPUserResp>\n'),
            ("change a missing one",
             b'<SetPPUser cvnId="1" seq="8"><user uid="8" /></SetPPUser>',
             b'<SetPPUserResp cvnId="1" errCode="ENoEnt" errText="uid 8 does not exist"'
             b' seq="8" />\n'),
            ("user with device", b'<GetPP cvnId="1" uid="7" seq="9" />',
             b'<GetPPResp cvnId="1" seq="9">\n\t<ppUserDev>\n'
             b'\t\t<user uid="7" ppn="3" name="Anne" num="107" lang="German" />\n'
             b'\t\t<pp ppn="3" uid="7" ipei="00077 0000003 1" />\n\t</ppUserDev>\n</GetPPResp>\n'),
            ("relation", b'<SetPPUserDevRelation cvnId="1" uid="7" relType="Fixed" seq="10" />',
             b'<SetPPUserDevRelationResp cvnId="1" seq="10">\n'
             b'\t<user uid="7" relType="Fixed" ppn="3" name="Anne" num="107" lang="German" />\n'
             b'</SetPPUserDevRelationResp>\n'),
            ("delete by number", b'<DeletePPUser cvnId="1" num="107" seq="11" />',
             b'<DeletePPUserResp cvnId="1" seq="11" />\n'),
            ("find the deleted one", b'<GetPPUserByNumber cvnId="1" num="107" seq="12" />',
             b'<GetPPUserByNumberResp cvnId="1" errCode="ENoEnt" errText="no user with num 107"'
             b' seq="12" />\n'),
            ("store and remove in one", b'<SetPP cvnId="1" deletedDev="1" seq="13">'
             b'<user uid="9" num="109" /><pp ppn="3" /></SetPP>',
             b'<SetPPResp cvnId="1" seq="13">\n\t<user uid="9" num="109" />\n</SetPPResp>\n'),
            ("not a number", b'<DeletePPDev cvnId="1" ppn="x" seq="14" />',
             b'<DeletePPDevResp cvnId="1" errCode="EInval" errText="ppn is not a number"'
             b' seq="14" />\n'),
            ("past the last one: the end of the list",
             b'<GetPPUser cvnId="1" uid="10" maxRecords="5" seq="15" />',
             b'<GetPPUserResp cvnId="1" errCode="ENoEnt" errText="no user from uid 10"'
             b' seq="15" />\n'),
        ]
        self.ask_each(c, cases)
        self.assertEqual(site.db.all(DEV), [{"ppn": "1", "ipei": "00077 0000009 2", "s": "Yes"}])
        self.assertEqual(site.db.all(USER), [{"uid": "9", "num": "109"}])

    def test_set_pp_creates_deletes_and_reports_each_change(self):
        site = self.site(pp_events=True,
                         users=[{"uid": 1, "num": "101", "relType": "Fixed", "ppn": 4},
                                {"uid": 2, "num": "102", "relType": "Dynamic", "ppn": 5}],
                         devices=[{"ppn": 4, "uid": 1, "relType": "Fixed"},
                                  {"ppn": 5, "uid": 2, "relType": "Dynamic"}])
        c = self.client(site)
        # Without ids: the site's next free ones, the two bound to each other.
        self.assertEqual(
            c.ask(b'<SetPP cvnId="1" seq="2"><user uid="0" num="103" relType="Dynamic" ppn="0" />'
                  b'<pp ipei="00077 0000009 2" relType="Dynamic" /></SetPP>'),
            b'<SetPPResp cvnId="1" seq="2">\n'
            b'\t<user uid="3" relType="Dynamic" ppn="1" num="103" />\n'
            b'\t<pp ppn="1" relType="Dynamic" uid="3" ipei="00077 0000009 2" />\n'
            b'</SetPPResp>\n\0')
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<user uid="3" />\n</EventPPCnf>\n\0')
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="1" />\n</EventPPCnf>\n\0')
        # A deleted user takes its fixed device along ...
        self.assertEqual(c.ask(b'<SetPP cvnId="1" deletedUser="1" seq="3"><user uid="1" /></SetPP>'),
                         b'<SetPPResp cvnId="1" seq="3" />\n\0')
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1" deletedUser="true">\n'
                                  b'\t<user uid="1" />\n</EventPPCnf>\n\0')
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1" deletedDev="true">\n'
                                  b'\t<pp ppn="4" />\n</EventPPCnf>\n\0')
        # ... and leaves a dynamically bound one unbound.
        self.assertEqual(c.ask(b'<DeletePPUser cvnId="1" uid="2" seq="4" />'),
                         b'<DeletePPUserResp cvnId="1" seq="4" />\n\0')
        self.assertIn(b'deletedUser="true"', c.doc())
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<pp ppn="5" />\n</EventPPCnf>\n\0')
        self.assertEqual(site.db.get(DEV, 5), {"ppn": "5", "relType": "Unbound", "uid": "0"})
        self.assertEqual(c.ask(b'<SetPP cvnId="1" deletedDev="1" seq="5"><pp ppn="1" /></SetPP>'),
                         b'<SetPPResp cvnId="1" seq="5" />\n\0')
        self.assertIn(b'deletedDev="true"', c.doc())
        self.assertIn(b'<user uid="3" />', c.doc())  # its user is unbound now
        self.assertEqual(site.db.get(USER, 3)["relType"], "Unbound")
        self.assertEqual(sorted(u["uid"] for u in site.db.all(USER)), ["3"])
        self.assertEqual([d["ppn"] for d in site.db.all(DEV)], ["5"])
        # A refused request and a read change nothing and report nothing.
        self.assertIn(b'errCode="ENoEnt"', c.ask(b'<DeletePPDev cvnId="1" ppn="9" seq="6" />'))
        self.assertIn(b"<GetPPResp", c.ask(b'<GetPP cvnId="1" uid="3" seq="7" />'))
        self.assertEqual(c.ask(PING), PING_RESP)

    def test_numbers_and_ipeis_are_unique_at_a_site(self):
        site = self.site(users=[{"uid": 1, "num": "101"}, {"uid": 2, "num": "102"}],
                         devices=[{"ppn": 1, "ipei": "00077 0000001 9"}])
        c = self.client(site)
        cases = [
            ("change to a number another user holds",
             b'<SetPPUser cvnId="1" seq="2"><user uid="2" num="101" /></SetPPUser>',
             b'<SetPPUserResp cvnId="1" errCode="EExist" errText="num 101 is held by uid 1"'
             b' bad="num" seq="2" />\n'),
            ("create with an IPEI another device holds",
             b'<CreatePPDev cvnId="1" seq="3"><pp ipei="00077 0000001 9" /></CreatePPDev>',
             b'<CreatePPDevResp cvnId="1" errCode="EExist"'
             b' errText="ipei 00077 0000001 9 is held by ppn 1" bad="ipei" seq="3" />\n'),
            ("SetPP stores nothing when one part is refused",
             b'<SetPP cvnId="1" seq="4"><user uid="0" num="103" />'
             b'<pp ppn="0" ipei="00077 0000001 9" /></SetPP>',
             b'<SetPPResp cvnId="1" errCode="EExist"'
             b' errText="ipei 00077 0000001 9 is held by ppn 1" bad="ipei" seq="4" />\n'),
            ("its own number again", b'<SetPPUser cvnId="1" seq="5"><user uid="1" num="101" />'
             b'</SetPPUser>',
             b'<SetPPUserResp cvnId="1" seq="5">\n\t<user uid="1" num="101" />\n</SetPPUserResp>\n'),
        ]
        self.ask_each(c, cases)
        self.assertEqual([u["num"] for u in site.db.all(USER)], ["101", "102"])
        self.assertEqual(len(site.db.all(DEV)), 1)

    def test_local_edits_are_stamped_by_the_site_clock(self):
        site = self.site(pp_events=True,
                         users=[{"uid": 1, "num": "101", "timeStamp": 5, "timeStampAdmin": 5}])
        c = self.client(site)
        site.db.clock = 1700000123
        rec = site.db.local_edit(USER, 1, {"name": "Bea"})
        self.assertEqual((rec["name"], rec["timeStamp"], rec["timeStampAdmin"]),
                         ("Bea", "1700000123", "1700000123"))
        self.assertNotIn("timeStampRelation", rec)
        site.report_changes()
        self.assertEqual(c.doc(), b'<EventPPCnf cvnId="1">\n\t<user uid="1" />\n</EventPPCnf>\n\0')
        with self.assertRaises(SiteError):
            site.db.local_edit(USER, 9, {"name": "x"})
        site.db.local_delete(USER, 1)
        site.report_changes()
        self.assertIn(b'deletedUser="true"', c.doc())
        self.assertEqual(site.db.all(USER), [])

    def test_events_with_records_and_split_events(self):
        users = [{"uid": 1, "uidSec": 12, "num": "101", "relType": "Fixed", "ppn": 4,
                  "name": "Ann"}]
        devices = [{"ppn": 4, "ppnSec": 40, "ipei": "00077 0000001 9", "uid": 1,
                    "relType": "Fixed", "s": "Yes"}]
        cases = [
            ("records in EventPPCnf", {"pp_event_records": True},
             [b'<EventPPCnf cvnId="1">\n\t<user uid="1" uidSec="12" num="102" relType="Fixed"'
              b' ppn="4" />\n</EventPPCnf>\n\0',
              b'<EventPPCnf cvnId="1" deletedUser="true">\n\t<user uid="1" uidSec="12"'
              b' num="102" relType="Fixed" ppn="4" />\n</EventPPCnf>\n\0',
              b'<EventPPCnf cvnId="1" deletedDev="true">\n\t<pp ppn="4" ppnSec="40"'
              b' ipei="00077 0000001 9" uid="1" relType="Fixed" s="Yes" />\n</EventPPCnf>\n\0']),
            ("split events with ids", {"pp_split_events": True},
             [b'<EventPPUserCnf cvnId="1">\n\t<user uid="1" />\n</EventPPUserCnf>\n\0',
              b'<EventPPUserCnf cvnId="1" deleted="true">\n\t<user uid="1" />\n'
              b'</EventPPUserCnf>\n\0',
              b'<EventPPDevCnf cvnId="1" deleted="true">\n\t<pp ppn="4" />\n'
              b'</EventPPDevCnf>\n\0']),
        ]
        for case, settings, events in cases:
            with self.subTest(case):
                site = self.site(pp_events=True, users=users, devices=devices, **settings)
                c = self.client(site)
                site.db.local_edit(USER, 1, {"num": "102"})
                site.report_changes()
                site.db.local_delete(USER, 1)  # its fixed device goes with it
                site.report_changes()
                self.assertEqual([c.doc() for _ in events], events)
                self.assertEqual(c.ask(PING), PING_RESP)  # nothing more came

    def test_pp_changes_are_not_reported_without_the_setting(self):
        site = self.site(users=[{"uid": 1, "num": "101"}])
        c = self.client(site)
        self.assertEqual(c.ask(b'<SetPP cvnId="1" seq="2"><user uid="0" num="102" /></SetPP>'),
                         b'<SetPPResp cvnId="1" seq="2">\n\t<user uid="2" num="102" />\n'
                         b'</SetPPResp>\n\0')
        self.assertEqual(c.ask(PING), PING_RESP)

    def test_a_sip_deregistration_is_followed_by_its_event(self):
        # The event names the user and the device as the request named them.
        site = self.site()
        c = self.client(site)
        self.assertEqual(c.ask(b'<PPSIPDeregister cvnId="1" seq="2" uid="5" uidSec="31" ppn="8" '
                               b'ppnSec="30" />'),
                         b'<PPSIPDeregisterResp cvnId="1" seq="2" />\n\0')
        self.assertEqual(c.doc(), b'<EventPPSIPDeregistered cvnId="1" uid="5" uidSec="31" '
                                  b'ppn="8" ppnSec="30" />\n\0')
        # A registration is answered alone.
        self.assertEqual(c.ask(b'<PPSIPRegister cvnId="1" seq="3" uid="5" ppn="8" />'),
                         b'<PPSIPRegisterResp cvnId="1" seq="3" />\n\0')
        self.assertEqual(c.ask(PING), PING_RESP)

    def test_login_and_link_events(self):
        self.assertEqual(login_event("3100", 9, ppn_sec=40, by_add_id=False),
                         {"element": "EventPPLogin",
                          "attrs": {"loginUser": "3100", "ppn": 9, "ppnSec": 40,
                                    "loginByAddId": "false"}})
        self.assertEqual(link_event(1, 9, "Unbound", uid_sec=31),
                         {"element": "EventPPLink",
                          "attrs": {"uid": 1, "uidSec": 31, "ppn": 9, "relType": "Unbound"}})
        site = self.site()
        c = self.client(site)
        site.push(login_event("hot.desk", 9, by_add_id=True))
        self.assertEqual(c.doc(), b'<EventPPLogin cvnId="1" loginUser="hot.desk" ppn="9" '
                                  b'loginByAddId="true" />\n\0')

    def test_cipher_blocks(self):
        cipher = AttrCipher.generate()
        abc = cipher.encrypt("abc")
        self.assertEqual((len(abc), abc[-2:]), (88, "=="))
        self.assertEqual(len(cipher.encrypt("x" * 53)), 172)  # 54 bytes with the NUL: 2 blocks
        self.assertEqual(cipher.decrypt(cipher.encrypt("Grüße " * 20)), "Grüße " * 20)
        for bad in ("AAAA", "A" * 136, "not base64!"):
            with self.subTest(bad), self.assertRaises(ValueError):
                cipher.decrypt(bad)

    def test_passwords_are_held_plain_and_enciphered_anew(self):
        cipher = AttrCipher.generate()
        key_path = os.path.join(tempfile.mkdtemp(dir=FOLDER), "attr_key.pem")
        with open(key_path, "wb") as f:
            f.write(cipher.pem())
        site = self.site(attr_key=key_path, users=[{"uid": 5, "num": "105", "pin": "0000"}])
        c = self.client(site)
        plain = {"pin": "1234", "sipPw": "sip & <secret>", "serviceAuthPassword": "s" * 254,
                 "credentialPw": "Grüße", "keyLockPin": "0815"}
        sent = {name: cipher.encrypt(value) for name, value in plain.items()}
        create = Elem("CreatePPUser", {"cvnId": "1", "seq": "2"},
                      [Elem("user", dict({"uid": "7", "num": "107"}, **sent))])
        answer = parse(c.ask(to_wire(create))[:-1])
        got = answer.child("user").attrs
        for name, value in plain.items():
            with self.subTest(name):
                self.assertNotEqual(got[name], sent[name])  # enciphered anew, not echoed
                self.assertEqual(cipher.decrypt(got[name]), value)
        stored = site.db.get(USER, 7)
        self.assertEqual({name: stored[name] for name in plain}, plain)

        # A user the site was given travels enciphered too.
        answer = parse(c.ask(b'<GetPP cvnId="1" uid="5" seq="3" />')[:-1])
        self.assertEqual(cipher.decrypt(answer.child("ppUserDev").child("user").get("pin")),
                         "0000")

        # A password that does not decipher is refused and changes nothing.
        bad = Elem("SetPPUser", {"cvnId": "1", "seq": "4"},
                   [Elem("user", {"uid": "7", "sipPw": cipher.encrypt("new"), "pin": "AAAA"})])
        self.assertEqual(c.ask(to_wire(bad)),
                         b'<SetPPUserResp cvnId="1" errCode="EInval" errText="pin does not'
                         b' decipher" seq="4" />\n\0')
        self.assertEqual(site.db.get(USER, 7), stored)


class Rooms(SiteCase):
    def test_conference_rooms(self):
        site = self.site(rooms=[{"id": 0, "name": "Lobby", "conferenceId": "800"}])
        c = self.client(site)
        cases = [
            ("create takes the lowest free id",
             b'<CreateConferenceRoom cvnId="1" seq="2"><room idSec="17" name="A &amp; B"'
             b' sipPw="Q0lQSEVS" /></CreateConferenceRoom>',
             b'<CreateConferenceRoomResp cvnId="1" seq="2">\n'
             b'\t<room id="1" idSec="17" name="A &amp; B" sipPw="Q0lQSEVS" />\n'
             b'</CreateConferenceRoomResp>\n'),
            ("list from an id", b'<GetConferenceRoom cvnId="1" id="1" seq="3" />',
             b'<GetConferenceRoomResp cvnId="1" seq="3">\n'
             b'\t<room id="1" idSec="17" name="A &amp; B" sipPw="Q0lQSEVS" />\n'
             b'</GetConferenceRoomResp>\n'),
            ("change", b'<SetConferenceRoom cvnId="1" seq="4"><room id="0" fixedSipPort="5070"'
             b' /></SetConferenceRoom>',
             b'<SetConferenceRoomResp cvnId="1" seq="4">\n'
             b'\t<room id="0" name="Lobby" conferenceId="800" fixedSipPort="5070" />\n'
             b'</SetConferenceRoomResp>\n'),
            ("delete", b'<DeleteConferenceRoom cvnId="1" id="0" seq="5" />',
             b'<DeleteConferenceRoomResp cvnId="1" seq="5" />\n'),
            ("delete a missing one", b'<DeleteConferenceRoom cvnId="1" id="0" seq="6" />',
             b'<DeleteConferenceRoomResp cvnId="1" errCode="ENoEnt" errText="id 0 does not'
             b' exist" seq="6" />\n'),
            ("the freed id is taken again",
             b'<CreateConferenceRoom cvnId="1" seq="7"><room name="C" /></CreateConferenceRoom>',
             b'<CreateConferenceRoomResp cvnId="1" seq="7">\n\t<room id="0" name="C" />\n'
             b'</CreateConferenceRoomResp>\n'),
        ]
        self.ask_each(c, cases)
        self.assertEqual([r["id"] for r in site.db.all(ROOM)], ["0", "1"])

    def test_room_numbers_are_unique_and_the_limit_holds(self):
        site = self.site(limits={"conferenceRooms": 2},
                         rooms=[{"id": 0, "conferenceId": "800"}, {"id": 3, "conferenceId": "803"}])
        c = self.client(site)
        cases = [
            ("create when the rooms of the limit are in use",
             b'<CreateConferenceRoom cvnId="1" seq="2"><room conferenceId="801" />'
             b'</CreateConferenceRoom>',
             b'<CreateConferenceRoomResp cvnId="1" errCode="ENoMem"'
             b' errText="all 2 conference rooms in use" seq="2" />\n'),
            ("change to a number another room holds",
             b'<SetConferenceRoom cvnId="1" seq="3"><room id="3" conferenceId="800" />'
             b'</SetConferenceRoom>',
             b'<SetConferenceRoomResp cvnId="1" errCode="EExist"'
             b' errText="conferenceId 800 is held by id 0" bad="conferenceId" seq="3" />\n'),
            ("a deletion frees a place", b'<DeleteConferenceRoom cvnId="1" id="3" seq="4" />',
             b'<DeleteConferenceRoomResp cvnId="1" seq="4" />\n'),
            ("create with a number another room holds",
             b'<CreateConferenceRoom cvnId="1" seq="5"><room conferenceId="800" />'
             b'</CreateConferenceRoom>',
             b'<CreateConferenceRoomResp cvnId="1" errCode="EExist"'
             b' errText="conferenceId 800 is held by id 0" bad="conferenceId" seq="5" />\n'),
            ("create within the limit",
             b'<CreateConferenceRoom cvnId="1" seq="6"><room conferenceId="801" />'
             b'</CreateConferenceRoom>',
             b'<CreateConferenceRoomResp cvnId="1" seq="6">\n\t<room id="1" conferenceId="801" />'
             b'\n</CreateConferenceRoomResp>\n'),
        ]
        self.ask_each(c, cases)
        self.assertEqual([(r["id"], r["conferenceId"]) for r in site.db.all(ROOM)],
                         [("0", "800"), ("1", "801")])

    def test_local_room_changes_are_reported(self):
        site = self.site(rooms=[{"id": 4, "idSec": 9, "conferenceId": "804", "timeStamp": 5}])
        c = self.client(site)
        # HVN's own room requests are answered without an event.
        self.assertIn(b"SetConferenceRoomResp",
                      c.ask(b'<SetConferenceRoom cvnId="1" seq="2"><room id="4" name="A" />'
                            b'</SetConferenceRoom>'))
        site.db.clock = 1700000123
        site.db.local_edit(ROOM, 4, {"name": "B"})
        site.report_changes()
        self.assertEqual(c.doc(), b'<EventConferenceRoomCnf cvnId="1">\n\t<room id="4" idSec="9"'
                         b' name="B" conferenceId="804" timeStamp="1700000123" />\n'
                         b'</EventConferenceRoomCnf>\n\0')
        site.db.local_delete(ROOM, 4)
        site.report_changes()
        self.assertEqual(c.doc(), b'<EventConferenceRoomCnf cvnId="1" deleted="true">\n\t'
                         b'<room id="4" idSec="9" name="B" conferenceId="804"'
                         b' timeStamp="1700000123" />\n</EventConferenceRoomCnf>\n\0')
        self.assertEqual(site.db.all(ROOM), [])


MSG = (b'<msg sendTime="1700000000" id="5" toAddr="200" content="a&amp;b&#10;c&#01;d" />')


class Messaging(SiteCase):
    def test_messages_are_kept_reported_and_withdrawn(self):
        site = self.site(echo=True)
        c = self.client(site)
        self.assertEqual(c.ask(b'<SendMessage cvnId="1" alwaysIndirect="1" seq="2">' + MSG +
                               b'</SendMessage>'),
                         b'<SendMessageResp cvnId="1" seq="2" />\n\0')
        self.assertEqual(c.doc(), b'<EventMessageProgress cvnId="1" sendTime="1700000000" id="5"'
                                  b' toAddr="200" event="Delivered" />\n\0')
        # The message comes back as it was sent, control character included.
        self.assertEqual(c.doc(), b'<EventMessageSend cvnId="1" alwaysIndirect="1">\n\t' + MSG +
                         b'\n</EventMessageSend>\n\0')
        self.assertEqual(site.mailbox.snapshot()["messages"][0]["attrs"]["content"],
                         "a&b\nc\x01d")
        cases = [
            ("another receiver", b'<DeleteMessage cvnId="1" sendTime="1700000000" id="5"'
             b' toAddr="201" seq="3" />',
             b'<DeleteMessageResp cvnId="1" errCode="ENoEnt" errText="no message 1700000000/5/201"'
             b' seq="3" />\n'),
            ("cancel", b'<CancelMessage cvnId="1" sendTime="1700000000" id="5" toAddr="200"'
             b' seq="4" />', b'<CancelMessageResp cvnId="1" seq="4" />\n'),
            ("gone", b'<DeleteMessage cvnId="1" sendTime="1700000000" id="5" toAddr="200"'
             b' seq="5" />',
             b'<DeleteMessageResp cvnId="1" errCode="ENoEnt" errText="no message 1700000000/5/200"'
             b' seq="5" />\n'),
            ("no msg", b'<SendMessage cvnId="1" seq="6" />',
             b'<SendMessageResp cvnId="1" errCode="EMissing" errText="no msg element" seq="6" />'
             b'\n'),
        ]
        self.ask_each(c, cases)
        self.assertEqual(site.mailbox.snapshot()["messages"], [])

    def test_progress_setting_and_refusal_send_no_events(self):
        site = self.site(message_progress="Busy",
                         rules=[{"match": {"element": "SendMessage", "nth": 1},
                                 "action": "error", "params": {"code": "EForbidden"}}])
        c = self.client(site)
        send = b'<SendMessage cvnId="1" seq="%d">' + MSG + b'</SendMessage>'
        self.assertEqual(c.ask(send % 2), b'<SendMessageResp cvnId="1" errCode="EForbidden"'
                                          b' seq="2" />\n\0')
        self.assertEqual(c.ask(send % 3), b'<SendMessageResp cvnId="1" seq="3" />\n\0')
        self.assertIn(b'event="Busy"', c.doc())
        self.assertEqual(c.ask(PING), PING_RESP)  # no echo without the setting
        self.assertEqual(len(site.mailbox.snapshot()["messages"]), 1)

    def test_routed_answers_and_events(self):
        site = self.site()
        c = self.client(site)
        cases = [
            ("answer with its seq", b'<RouteResponseFromHVN cvnId="1" seq="2"><response>'
             b'<DeleteMessageResp cvnId="3" errCode="ENoEnt" seq="17" /></response>'
             b'</RouteResponseFromHVN>', b'<RouteResponseFromHVNResp cvnId="1" seq="2" />\n'),
            ("answer without its seq", b'<RouteResponseFromHVN cvnId="1" seq="3"><response>'
             b'<SendMessageResp cvnId="3" /></response></RouteResponseFromHVN>',
             b'<RouteResponseFromHVNResp cvnId="1" errCode="EMissing"'
             b' errText="no routed answer with its seq" seq="3" />\n'),
            ("empty answer", b'<RouteResponseFromHVN cvnId="1" seq="4" />',
             b'<RouteResponseFromHVNResp cvnId="1" errCode="EMissing"'
             b' errText="no routed answer with its seq" seq="4" />\n'),
            ("event", b'<RouteEventFromHVN cvnId="1" seq="5"><event><EventMessageQueueEmpty'
             b' cvnId="3" ppn="4" /></event></RouteEventFromHVN>',
             b'<RouteEventFromHVNResp cvnId="1" seq="5" />\n'),
            ("empty event", b'<RouteEventFromHVN cvnId="1" seq="6"><event /></RouteEventFromHVN>',
             b'<RouteEventFromHVNResp cvnId="1" errCode="EMissing" errText="no routed event"'
             b' seq="6" />\n'),
        ]
        self.ask_each(c, cases)

    def test_data_channels(self):
        site = self.site(echo=True)
        c = self.client(site)
        self.assertEqual(
            c.ask(b'<CreateApplicationDataChannel cvnId="1" applName="echo" seq="2" />'),
            b'<CreateApplicationDataChannelResp cvnId="1" channelId="1" connected="1"'
            b' subscribed="0" seq="2" />\n\0')
        self.assertEqual(c.ask(b'<SubscribeApplicationDataChannel cvnId="1" channelId="1"'
                               b' seq="3" />'),
                         b'<SubscribeApplicationDataChannelResp cvnId="1" seq="3" />\n\0')
        self.assertEqual(c.doc(), b'<EventApplicationDataChannelCnf cvnId="1" channelId="1"'
                                  b' connected="1" subscribed="1" />\n\0')
        data = b'&lt;x a=&quot;1&quot;&gt;&#09;&#31;'
        self.assertEqual(c.ask(b'<ApplicationDataChannel cvnId="1" channelId="1" applData="' +
                               data + b'" seq="4" />'),
                         b'<ApplicationDataChannelResp cvnId="1" seq="4" />\n\0')
        self.assertEqual(c.doc(), b'<EventApplicationDataChannel cvnId="1" channelId="1"'
                                  b' applData="&lt;x a=&quot;1&quot;>&#09;&#31;" />\n\0')
        self.assertEqual(site.mailbox.snapshot()["channels"],
                         [{"channelId": 1, "applName": "echo", "subscribed": True}])
        self.assertEqual(c.ask(b'<DeleteApplicationDataChannel cvnId="1" channelId="1"'
                               b' seq="5" />'),
                         b'<DeleteApplicationDataChannelResp cvnId="1" seq="5" />\n\0')
        self.assertEqual(c.doc(), b'<EventApplicationDataChannelCnf cvnId="1" channelId="1"'
                                  b' deleted="1" />\n\0')
        self.assertEqual(c.ask(b'<ApplicationDataChannel cvnId="1" channelId="1" applData="x"'
                               b' seq="6" />'),
                         b'<ApplicationDataChannelResp cvnId="1" errCode="ENoEnt"'
                         b' errText="channel 1 does not exist" seq="6" />\n\0')


class Recording(SiteCase):
    def test_documents_byte_for_byte_with_time_and_session(self):
        site = self.site(tls=True)
        odd = "<ClientInfo cvnId=\"1\" info=\"Grüße\r\n\tß\" seq=\"2\" />\n".encode()
        start = time.monotonic()
        c1 = self.client(site)
        c1.send(OPEN + b"\0" + odd + b"\0")
        site.wait_received(count=2)
        c2 = self.client(site)
        c2.send(b"\xff\xfe not xml\0")
        docs = site.wait_received(count=3)
        self.assertEqual([(d.session, d.data) for d in docs],
                         [(1, OPEN), (1, odd), (2, b"\xff\xfe not xml")])
        times = [d.t for d in docs]
        self.assertEqual(times, sorted(times))
        self.assertGreaterEqual(times[0], start)
        # White space inside an attribute value reads as blanks; the bytes stay as sent.
        self.assertEqual(docs[1].elem.get("info"), "Grüße  ß")
        self.assertEqual([d.element for d in site.received(session=1)], ["Open", "ClientInfo"])
        self.assertEqual(len(site.received("ClientInfo")), 1)
        self.assertEqual(site.sessions[0].tls_version in ("TLSv1.2", "TLSv1.3"), True)

    def test_waiting_fails_with_what_arrived(self):
        site = self.site()
        self.client(site).send(PING + b"\0")
        site.wait_received("Ping")
        with self.assertRaises(AssertionError) as e:
            site.wait_received("Limits", timeout=0.2)
        self.assertIn("received ['Ping']", str(e.exception))


class Tls(SiteCase):
    def test_site_certificate_is_checked_by_its_peer(self):
        cases = [
            ("site", None),
            ("expired", "certificate has expired"),
            ("not-yet-valid", "certificate is not yet valid"),
            ("self-signed", "self-signed certificate"),
            ("other-ca", "unable to get local issuer certificate"),
            ("wrong-subject", None),
        ]
        for name, failure in cases:
            with self.subTest(name):
                site = self.site(tls=True, cert=CERTS[name])
                if failure is None:
                    c = self.client(site)
                    self.assertEqual(c.ask(PING), PING_RESP)
                    subject = dict(x[0] for x in c.sock.getpeercert()["subject"])
                    expected = dict(testcerts.DEFAULT_SITE_SUBJECT)
                    if name == "wrong-subject":
                        expected["organizationName"] = "Somebody Else"
                    self.assertEqual(subject, expected)
                    continue
                with self.assertRaises(ssl.SSLCertVerificationError) as e:
                    Client(site)
                self.assertIn(failure, str(e.exception))
                session = site.wait_session(1, up=False)
                self.assertIsNone(session.up_at)
                self.assertIn("handshake failed", session.close_reason)

    def test_versions_and_plain_peer(self):
        site = self.site(tls=True, tls_options={"max_version": "TLSv1_2"})
        c = self.client(site)
        self.assertEqual(c.ask(PING), PING_RESP)
        self.assertEqual(c.sock.version(), "TLSv1.2")
        # A peer that speaks plain TCP to a TLS site gets no answer, only the end.
        plain = self.client(site, tls=False)
        plain.send(PING + b"\0")
        self.assertTrue(plain.closed())
        self.assertIsNotNone(site.wait_session(2, up=False).handshake_error)

    def test_trust_bundle_for_hvn(self):
        root = tempfile.mkdtemp(prefix="fakesite-root-")
        self.addCleanup(shutil.rmtree, root, True)
        bundle = testcerts.trust(root, CERTS["ca"])
        self.assertEqual(bundle, os.path.join(root, "certs", "trusted", "ca-bundle.crt"))
        site = self.site(tls=True)
        self.assertEqual(self.client(site, cafile=bundle).ask(PING), PING_RESP)

    def test_certificate_fields(self):
        ca = CERTS["ca"]
        cert = testcerts.make_cert(FOLDER, "custom", ca, subject={"commonName": "x"},
                                   san=("127.3.4.5", "cvn.example"), days=2, key="ec")
        from cryptography import x509
        san = cert.cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual([str(v) for v in san.get_values_for_type(x509.IPAddress)],
                         ["127.3.4.5"])
        self.assertEqual(san.get_values_for_type(x509.DNSName), ["cvn.example"])
        self.assertEqual(cert.cert.issuer, ca.cert.subject)
        life = cert.cert.not_valid_after - cert.cert.not_valid_before
        self.assertGreater(life.total_seconds(), 2 * 86400 - 60)
        self.assertLess(life.total_seconds(), 2 * 86400 + 3700)
        self.assertRaises(ValueError, testcerts.make_cert, FOLDER, "bad", ca,
                          subject={"colour": "blue"})


class Farm(unittest.TestCase):
    def test_many_sites_on_their_own_addresses(self):
        with SiteFarm(count=6, first_cvn=255, cert=CERTS["site"]) as farm:
            self.addCleanup(lambda: self.assertEqual(farm.loop.errors, []))
            block = farm.block
            for site in farm:
                self.assertEqual((site.address, site.port),
                                 ("127.%d.%d.%d" % (block, site.cvn_id >> 8, site.cvn_id & 255),
                                  SITE_PORT_TLS))
            clients = {site.cvn_id: Client(site) for site in farm}
            for cvn_id, c in clients.items():
                c.send(b'<Open username="u" password="p" seq="1" />\0')
            for cvn_id, c in clients.items():
                resp = ET.fromstring(c.doc()[:-1])
                self.assertEqual((resp.get("cvnId"), resp.get("cloudId")),
                                 (str(cvn_id), "001B%08X" % cvn_id))
                c.close()

    def test_scenario_data(self):
        scenario = json.loads("""{"tls": false, "sites": [
            {"cvn_id": 4, "port": 0, "config": {"sari": "000000000A"},
             "rules": [{"match": {"element": "Ping"}, "action": "drop"}]},
            {"cvn_id": 9, "users": [{"uid": 1, "num": "100"}]}]}""")
        with SiteFarm.from_scenario(scenario) as farm:
            self.assertEqual(farm[9].port, SITE_PORT_TCP)
            c4, c9 = Client(farm[4]), Client(farm[9])
            self.addCleanup(c4.close)
            self.addCleanup(c9.close)
            c4.send(PING + b"\0")
            self.assertEqual(c4.ask(b'<GetSARI seq="3" />'),
                             b'<GetSARIResp cvnId="4" sari="000000000A" seq="3" />\n\0')
            self.assertEqual(c9.ask(PING), PING_RESP)
            self.assertIn(b'<user uid="1" num="100" />',
                          c9.ask(b'<GetPPUser cvnId="9" uid="1" seq="2" />'))


class ControlChannel(unittest.TestCase):
    def test_process_driven_through_its_control_socket(self):
        folder = tempfile.mkdtemp(prefix="fakesite-ctl-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "ctl")
        proc = subprocess.Popen([sys.executable, "-m", "fakesite", "--plain", "--count", "2",
                                 "--first-cvn", "5", "--control", path],
                                stdout=subprocess.PIPE, text=True,
                                cwd=os.path.dirname(os.path.abspath(__file__)))
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        ready = json.loads(proc.stdout.readline())
        self.assertEqual([s["cvn_id"] for s in ready["sites"]], [5, 6])
        ctl = ControlClient(path)
        self.addCleanup(ctl.close)
        site6 = [s for s in ctl.request("sites") if s["cvn_id"] == 6][0]
        self.assertEqual(site6["port"], SITE_PORT_TCP)

        ctl.request("rules", site=6, rules=[{"match": {"element": "Ping"}, "action": "drop"}])
        c = Client(type("Addr", (), dict(address=site6["address"], port=site6["port"],
                                          tls=False)))
        self.addCleanup(c.close)
        c.send(PING + b"\0\0\0")  # empty documents are no documents
        self.assertEqual(c.ask(b'<ClientInfo info="\xc3\xa4" seq="3" />'),
                         b'<ClientInfoResp cvnId="6" seq="3" />\n\0')
        # What the site wrote, with its times: the Ping was dropped, so one answer.
        sent = ctl.request("sent", site=6)
        self.assertEqual([(g["element"], g["data"].encode("latin-1")) for g in sent],
                         [("ClientInfoResp", b'<ClientInfoResp cvnId="6" seq="3" />\n\0')])
        self.assertEqual(ctl.request("sent", site=6, element="PingResp"), [])
        got = ctl.request("received", site=6)
        self.assertEqual([g["data"].encode("latin-1") for g in got],
                         [PING, b'<ClientInfo info="\xc3\xa4" seq="3" />'])
        later = ctl.request("received", site=6, element="ClientInfo", since=1)
        self.assertEqual([g["index"] for g in later], [1])
        # Waiting on the site's side; the stream keeps every byte, NULs included.
        self.assertEqual([g["index"] for g in ctl.request("wait", site=6, element="ClientInfo")],
                         [1])
        with self.assertRaises(RuntimeError) as e:
            ctl.request("wait", site=6, element="Ping", count=2, timeout=0.2)
        self.assertIn("no 2 x Ping", str(e.exception))
        self.assertEqual(ctl.request("stream", site=6, session=1).encode("latin-1"),
                         PING + b'\0\0\0<ClientInfo info="\xc3\xa4" seq="3" />\0')
        self.assertEqual(ctl.request("wait_session", site=6, session=1)["up"], True)
        self.assertLessEqual(got[1]["t"], sent[0]["t"])  # answered after it arrived
        self.assertEqual(ctl.request("push", site=6, event={"element": "EventClose"}), 1)
        self.assertEqual(c.doc(), b'<EventClose cvnId="6" />\n\0')
        self.assertEqual(ctl.request("sessions", site=6)[0]["closed"], False)
        self.assertEqual(ctl.request("handsets", site=6),
                         {"devices": [], "users": [], "rooms": []})
        self.assertEqual(c.ask(b'<CreateApplicationDataChannel applName="a" seq="4" />'),
                         b'<CreateApplicationDataChannelResp cvnId="6" channelId="1"'
                         b' connected="1" subscribed="0" seq="4" />\n\0')
        self.assertEqual(ctl.request("mailbox", site=6),
                         {"messages": [], "channels": [{"channelId": 1, "applName": "a",
                                                        "subscribed": False}]})
        # Local edits and deletions, stamped by the site clock the test sets.
        self.assertEqual(ctl.request("clock", site=6, now=1700000000), 1700000000)
        self.assertIn(b'<user uid="1" num="601" />',
                      c.ask(b'<CreatePPUser cvnId="6" seq="5"><user num="601" /></CreatePPUser>'))
        rec = ctl.request("edit", site=6, kind="user", key=1, attrs={"name": "x"})
        self.assertEqual((rec["name"], rec["timeStampAdmin"]), ("x", "1700000000"))
        self.assertIsNone(ctl.request("delete", site=6, kind="user", key=1))
        self.assertEqual(ctl.request("handsets", site=6)["users"], [])
        for cmd, args, error in (("edit", {"site": 6, "kind": "user", "key": 1, "attrs": {}},
                                  "ENoEnt"),
                                 ("edit", {"site": 6, "kind": "car", "key": 1}, "no kind"),
                                 ("delete", {"site": 6, "kind": "pp", "key": 3},
                                  "ENoEnt")):
            with self.assertRaises(RuntimeError) as e:
                ctl.request(cmd, **args)
            self.assertIn(error, str(e.exception))
        for cmd, args, error in (("rules", {"site": 6, "rules": [{"action": "x"}]}, "ValueError"),
                                 ("received", {"site": 77}, "no site 77"),
                                 ("fly", {}, "unknown command")):
            with self.assertRaises(RuntimeError) as e:
                ctl.request(cmd, **args)
            self.assertIn(error, str(e.exception))
        ctl.request("close", site=6)
        self.assertTrue(c.closed())
        self.assertIsNone(ctl.request("down", site=6))
        self.assertRaises(ConnectionRefusedError, socket.create_connection,
                          (site6["address"], site6["port"]), TIMEOUT)
        self.assertIsNone(ctl.request("up", site=6))
        with Client(type("Addr", (), dict(address=site6["address"], port=site6["port"],
                                           tls=False))) as again:
            self.assertIn(b"ClientInfoResp", again.ask(b'<ClientInfo info="x" seq="9" />'))
        self.assertEqual(ctl.request("wait_session", site=6, session=1, up=False)["closed"], True)
        ctl.request("quit")
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0)


class Ports(unittest.TestCase):
    def test_default_site_ports(self):
        for tls, port in ((True, SITE_PORT_TLS), (False, SITE_PORT_TCP)):
            site = FakeSite(tls=tls, cert=CERTS["site"]).start()
            try:
                self.assertEqual(site.port, port)
                self.assertTrue(site.address.startswith("127."))
                with Client(site) as c:
                    self.assertEqual(c.ask(PING), PING_RESP)
                site.stop_listening()
                self.assertRaises(ConnectionRefusedError, socket.create_connection,
                                  (site.address, site.port), TIMEOUT)
                site.start_listening()
                with Client(site) as c:
                    self.assertEqual(c.ask(PING), PING_RESP)
                    # Down: the session ends and no new one is taken until it is up again.
                    site.go_down()
                    self.assertTrue(c.closed())
                self.assertRaises(ConnectionRefusedError, socket.create_connection,
                                  (site.address, site.port), TIMEOUT)
                site.come_up()
                with Client(site) as c:
                    self.assertEqual(c.ask(PING), PING_RESP)
            finally:
                site.stop()


if __name__ == "__main__":
    unittest.main()
