"""Application data channels of QAXI clients against the real hvn with fake sites: a client
opens a channel to an application on a site, subscribes and sends data, the site's data
comes back as events to that client alone, "ApplicationDataChannel" subscribers see each
channel's state, and a channel ends when its client deletes it or goes, when the site
refuses or drops it, or when the site's connection is lost. Every captured answer and event
is checked with xmllint."""
import os
import re
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import testcerts
from fakesite import hvnconfig
from hvnproc import listen_port, rss_kib, wait_until
from hvnsites import SiteNet
from qaxi_client import QaxiClient, request

PASSWORD = "Ch4n-admin-Pw.71"
ECHO, QUIET, LOST, FLOOD = 1, 2, 3, 4  # echoing, silent with rules, one that is lost, flooding
REFUSE = {"match": {"element": "CreateApplicationDataChannel", "attrs": {"applName": "refused"}},
          "action": "error", "params": {"code": "ENoEnt", "text": "no such application"}}
# The site confirms this application late, so that a subscribe comes before.
SLOW = {"match": {"element": "CreateApplicationDataChannel", "attrs": {"applName": "slow"}},
        "action": "delay", "params": {"seconds": 2}}
SUBSCRIBE_CHANNELS = '<Subscribe><e cmd="On" eventType="ApplicationDataChannel"/></Subscribe>'


def stamp(line):
    """Seconds of the day of a log line's time stamp."""
    m = re.search(r"\d{4}/\d\d/\d\d (\d\d):(\d\d):(\d\d\.\d{3}) ", line)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def xmllint(text):
    subprocess.run(["xmllint", "--noout", "-"], input=text, check=True)


class Client:
    """A logged-in QAXI client whose answers and events are told apart: events that come
    while an answer is awaited wait in `events`; every text is kept for xmllint."""

    def __init__(self, test, port):
        self.c = QaxiClient(port)
        test.addCleanup(self.c.close)
        self.test = test
        self.events = []  # (root, text) not yet taken
        self.texts = []
        answer = self.ask(request("Open", username="hvn", password=PASSWORD))
        test.assertIsNone(answer.get("errCode"), ET.tostring(answer))

    def _next(self):
        text = self.c.next()
        self.test.assertIsNotNone(text, "the server closed the connection")
        self.texts.append(text)
        return ET.fromstring(text), text

    def ask(self, text):
        self.c.sock.sendall((text.encode("utf-8") if isinstance(text, str) else text) + b"\0")
        while True:
            root, raw = self._next()
            if root.tag.endswith("Resp"):
                return root
            self.events.append((root, raw))

    def event(self, tag, **attrs):
        """The first event of that tag with those attributes; the others before it stay."""
        def wanted(root):
            return root.tag == tag and all(root.get(k) == str(v) for k, v in attrs.items())
        for i, (root, raw) in enumerate(self.events):
            if wanted(root):
                del self.events[i]
                return root
        while True:
            root, raw = self._next()
            if wanted(root):
                return root
            self.events.append((root, raw))

    def create(self, cvn_id, name="app"):
        answer = self.ask(request("CreateApplicationDataChannel", cvnId=cvn_id, applName=name))
        self.test.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        return int(answer.get("channelId"))

    def close(self):
        self.c.close()


class ApplicationDataChannels(unittest.TestCase):
    def start(self, durations=None, more_sites=None):
        accounts = hvnconfig.blocks(None, [], accounts=[(0, "hvn", PASSWORD)])
        sites = {ECHO: {"echo": True}, QUIET: {"rules": [REFUSE, SLOW]}, LOST: {}}
        sites.update(more_sites or {})
        self.net = SiteNet(sites=sites, levels={"MAIN": 0, "QAXI": 2, "ADC": 2},
                           central=accounts)
        self.addCleanup(self.net.stop)
        testcerts.install_qaxi_server(self.net.root)
        self.port = listen_port()
        self.h = self.net.start(durations=durations, args=("-qaxis", str(self.port)))
        self.h.wait_for(r"QAXI: Created listening socket", timeout=60)
        admin = self.client()
        for cvn_id in sites:
            self.wait_connected(admin, cvn_id)
        return admin

    def client(self, subscribed=False):
        c = Client(self, self.port)
        if subscribed:
            self.assertIsNone(c.ask(SUBSCRIBE_CHANNELS).get("errCode"))
        return c

    def wait_connected(self, c, cvn_id):
        self.assertTrue(wait_until(lambda: c.ask(request("GetCVN", id=cvn_id)).find("cvn")
                                   .get("connected") == "1", timeout=60),
                        "site %d not connected" % cvn_id)

    def site_channel(self, cvn_id):
        """The channel the site gave in its last create answer."""
        sent = self.net.site(cvn_id).sent_documents("CreateApplicationDataChannelResp")
        return int(re.search(rb'channelId="(\d+)"', sent[-1].data).group(1))

    def site_data(self, cvn_id, count):
        """The applData of the first `count` data requests the site received."""
        got = self.net.site(cvn_id).wait_received("ApplicationDataChannel", count=count)
        return [r.elem.get("applData") for r in got]

    def test_data_round_trip_reaches_the_creator_alone(self):
        self.start()
        a, b = self.client(subscribed=True), self.client(subscribed=True)
        made = a.ask(request("CreateApplicationDataChannel", cvnId=ECHO, applName="echo"))
        n = made.get("channelId")
        self.assertEqual(list(made.attrib.items()),
                         [("channelId", n), ("cvnId", "1"), ("subscribed", "0"),
                          ("connected", "0")])
        for c in (a, b):
            self.assertEqual(list(c.event("EventApplicationDataChannelCnf", channelId=n).attrib
                                  .items()),
                             [("channelId", n), ("cvnId", "1"), ("subscribed", "0"),
                              ("connected", "1")])
        self.assertIsNone(a.ask(request("SubscribeApplicationDataChannel", channelId=n))
                          .get("errCode"))
        for c in (a, b):
            c.event("EventApplicationDataChannelCnf", channelId=n, subscribed=1, connected=1)

        text = ('<a href="x&y">\'q\'\t\ttab\nline</a> ' * 100)[:2047]
        self.assertEqual(len(text), 2047)
        answer = a.ask(request("ApplicationDataChannel", channelId=n, applData=text))
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        self.assertEqual(self.site_data(ECHO, 1), [text])
        self.assertEqual(a.event("EventApplicationDataChannel", channelId=n).get("applData"), text)

        refusals = [
            (request("ApplicationDataChannel", channelId=n, applData=text + "x"),
             ("ETooLong", "applData", "2047")),
            ('<ApplicationDataChannel channelId="%s" applData="a&#1;b"/>' % n,
             ("EInval", "applData", None)),
            (b'<ApplicationDataChannel channelId="' + n.encode() + b'" applData="a\xffb"/>',
             ("EInval", "applData", None)),
        ]
        for text_sent, expected in refusals:
            with self.subTest(request=text_sent):
                answer = a.ask(text_sent)
                self.assertEqual((answer.get("errCode"), answer.get("bad"), answer.get("maxLen")),
                                 expected)
        # The site's bytes that are no UTF-8 arrive replaced, in a document XML accepts.
        self.net.site(ECHO).push_raw(b'<EventApplicationDataChannel cvnId="1" channelId="%d" '
                                     b'applData="ab\xffcd"/>' % self.site_channel(ECHO))
        self.assertEqual(a.event("EventApplicationDataChannel", channelId=n).get("applData"),
                         "ab\ufffdcd")
        self.h.wait_for(r"Invalid characters found in event - corrected: 0 control character\(s\) "
                        r"to \('0x\*\*;'\), 1 invalid byte\(s\) to U\+FFFD")
        # Only the refused texts' data never reached the site: it holds the one piece.
        marker = a.create(ECHO)  # B sees its confirmation, and no data before it
        b.event("EventApplicationDataChannelCnf", channelId=marker, connected=1)
        self.assertEqual([r.tag for r, _ in b.events if r.tag == "EventApplicationDataChannel"],
                         [])
        self.assertEqual(len(self.net.site(ECHO).received("ApplicationDataChannel")), 1)
        for t in a.texts + b.texts:
            xmllint(t)

    def test_failures_each_with_its_text(self):
        admin = self.start()
        idle = admin.ask('<CreateCVN plainText="true"><cvn name="idle" domain1="127.0.0.1" '
                         'username="hvn" password="idle-pw" enable="false"/></CreateCVN>')
        idle_id = idle.find("cvn").get("id")
        a, b = self.client(subscribed=True), self.client()
        mine = a.create(ECHO)
        a.event("EventApplicationDataChannelCnf", channelId=mine, connected=1)
        not_in_use = "Given channelId (%d) is not in use" % mine
        cases = [
            # (who, request, errCode, errText, bad)
            (a, request("CreateApplicationDataChannel", cvnId=0, applName="x"), "EInval", None,
             "cvnId"),
            (a, request("CreateApplicationDataChannel", cvnId=501, applName="x"), "EInval", None,
             "cvnId"),
            (a, request("CreateApplicationDataChannel", cvnId=65537, applName="x"), "EInval",
             None, "cvnId"),
            (a, request("CreateApplicationDataChannel", cvnId=9, applName="x"), "ENoEnt",
             "No free channel available", None),
            (a, request("CreateApplicationDataChannel", cvnId=idle_id, applName="x"), "EFailed",
             "No free channel available", None),
            (b, request("ApplicationDataChannel", channelId=mine, applData="x"), "EFailed",
             not_in_use, None),
            (b, request("SubscribeApplicationDataChannel", channelId=mine), "EFailed",
             "Given channelId (%d) is not connected" % mine, None),
            (b, request("DeleteApplicationDataChannel", channelId=mine), "EFailed",
             "ChannelId (%d) is not in use" % mine, None),
            (a, request("ApplicationDataChannel", channelId=499, applData="x"), "EFailed",
             "Given channelId (499) is not in use", None),
        ]
        for who, text, code, err_text, bad in cases:
            with self.subTest(request=text):
                answer = who.ask(text)
                self.assertEqual((answer.get("errCode"), answer.get("errText"), answer.get("bad")),
                                 (code, err_text, bad))
        # Another's requests left the channel with its creator.
        self.assertIsNone(a.ask(request("ApplicationDataChannel", channelId=mine, applData="kept"))
                          .get("errCode"))
        self.assertEqual(self.site_data(ECHO, 1), ["kept"])
        self.h.wait_for(r"belongs to another connection")

        # Channels the site refuses, drops or loses with its connection: deleted="true".
        refused = a.create(QUIET, "refused")
        dropped = a.create(ECHO)
        a.event("EventApplicationDataChannelCnf", channelId=dropped, connected=1)
        self.net.site(ECHO).push({"element": "EventApplicationDataChannelCnf",
                                  "attrs": {"channelId": self.site_channel(ECHO),
                                            "deleted": "1"}})
        lost = [a.create(LOST), a.create(LOST)]
        for channel in lost:
            a.event("EventApplicationDataChannelCnf", channelId=channel, connected=1)
        self.net.site(LOST).close_sessions()
        for channel in [refused, dropped] + lost:
            with self.subTest(channel=channel):
                event = a.event("EventApplicationDataChannelCnf", channelId=channel,
                                deleted="true")
                self.assertEqual(list(event.attrib), ["channelId", "deleted"])
                answer = a.ask(request("ApplicationDataChannel", channelId=channel, applData="x"))
                self.assertEqual(answer.get("errText"), "Given channelId (%d) is not in use"
                                 % channel)
        # A subscribe before the site's confirmation waits for it.
        slow = a.create(QUIET, "slow")
        self.assertIsNone(a.ask(request("SubscribeApplicationDataChannel", channelId=slow))
                          .get("errCode"))
        a.event("EventApplicationDataChannelCnf", channelId=slow, connected=1, subscribed=1)
        got = self.net.site(QUIET).wait_received("SubscribeApplicationDataChannel")
        self.assertEqual(got[0].elem.get("channelId"), str(self.site_channel(QUIET)))
        for t in a.texts + b.texts:
            xmllint(t)

    def test_a_closing_client_ends_its_channels_but_not_an_id_now_held_by_another(self):
        self.start(durations={"qaxi_change_pause": 1})
        a, b = self.client(), self.client()
        gone = a.create(ECHO)
        site = self.net.site(ECHO)
        self.assertTrue(wait_until(lambda: site.sent_documents("CreateApplicationDataChannelResp")))
        site_gone = self.site_channel(ECHO)
        reused = a.create(ECHO)
        self.assertIsNone(a.ask(request("DeleteApplicationDataChannel", channelId=reused))
                          .get("errCode"))
        # B takes every id, the freed one too once the search wraps; then there is none.
        held = set()
        while True:
            answer = b.ask(request("CreateApplicationDataChannel", cvnId=ECHO, applName="b"))
            if answer.get("errCode"):
                break
            held.add(int(answer.get("channelId")))
        self.assertEqual((answer.get("errCode"), answer.get("errText")),
                         ("ENoMem", "No free channel available"))
        self.assertEqual(len(held), 499)
        self.assertIn(reused, held)
        a.close()
        deleted = site.wait(lambda: [r for r in site.documents
                                     if r.element == "DeleteApplicationDataChannel"
                                     and r.elem.get("channelId") == str(site_gone)],
                            timeout=60, what="the closed client's channel deleted")
        self.assertEqual(len(deleted), 1)
        # B's channel of the reused id is still B's.
        self.assertIsNone(b.ask(request("ApplicationDataChannel", channelId=reused,
                                        applData="still here")).get("errCode"))
        self.assertIn("still here", [r.elem.get("applData") for r in
                                     site.wait_received("ApplicationDataChannel")])
        self.assertEqual(b.create(ECHO), gone)  # the closed client's id is free again

    def test_a_flooding_site_stays_bounded(self):
        """A site (in a process of its own) that sends data without end: the lines about a
        channel nobody has are limited, a client that does not read is cut once too much
        waits for it, which ends its channel at the site, and another client is served."""
        data = '<EventApplicationDataChannel cvnId="4" channelId="%d" applData="{n} %s"/>'
        floods = [{"match": {"element": "CreateApplicationDataChannel",
                             "attrs": {"applName": name}},
                   "action": "flood", "params": {"seconds": seconds, "text": data % (ch, "y" * 1500)}}
                  # The site's first channel floods data nobody has; its second one the
                  # subscribed client that never reads.
                  for name, ch, seconds in (("nobody", 99, 3), ("reader", 2, 30))]
        self.start(more_sites={FLOOD: {"process": True, "rules": floods}})
        flooder = self.net.site(FLOOD)
        a, b = self.client(), self.client()
        a.create(FLOOD, "nobody")
        self.h.wait_for(r'CVN\[004\] ?log rate limit: \d+ lines "unknown channel" left out',
                        timeout=60)
        flooder.wait(lambda ss: all(not s["flooding"] for s in ss), timeout=60,
                     what="the end of the first flood")
        lines = self.h.matching(r"No connected application to deliver data \(channelId=99\)")
        seconds = [stamp(l) for l in lines]
        # At most 20 a second of the span they were written in.
        self.assertLessEqual(len(lines), 20 * (int(seconds[-1] - seconds[0]) + 2))

        # B subscribes a channel whose data it never reads once the flood begins.
        reader = self.client()
        n = reader.create(FLOOD, "reader")
        self.assertIsNone(reader.ask(request("SubscribeApplicationDataChannel", channelId=n))
                          .get("errCode"))
        self.h.wait_for(r"Disconnect client / too much data left to sent", timeout=120)
        self.assertTrue(wait_until(lambda: any('channelId="2"' in d["data"] for d in
                                               flooder.received("DeleteApplicationDataChannel")),
                                   timeout=60), "the cut client's channel deleted at the site")
        for c in (a, b):
            self.assertEqual(c.ask(request("Ping")).tag, "PingResp")

    def test_a_client_that_never_reads_is_bounded_while_another_keeps_its_events(self):
        """A site pushes data for 20 s on two channels: one of a client that never reads,
        one of a client that reads. HVN's memory stays bounded, the first client is cut
        with one line once its backlog is full, the second keeps getting its events."""
        os.environ["ASAN_OPTIONS"] = "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"
        self.addCleanup(os.environ.pop, "ASAN_OPTIONS", None)
        seconds = 20
        frame = '<EventApplicationDataChannel cvnId="4" channelId="%d" applData="{n} %s"/>'
        # Each step of the flood: one frame for each channel (the site's ids 1 and 2).
        text = "\0".join(frame % (ch, "z" * 400) for ch in (1, 2))
        flood = {"match": {"element": "CreateApplicationDataChannel",
                           "attrs": {"applName": "reader"}},
                 "action": "flood", "params": {"seconds": seconds, "text": text}}
        self.start(more_sites={FLOOD: {"process": True, "rules": [flood]}})
        flooder = self.net.site(FLOOD)
        stuck, reader = self.client(), self.client()
        stuck_channel = stuck.create(FLOOD, "stuck")
        self.assertIsNone(stuck.ask(request("SubscribeApplicationDataChannel",
                                            channelId=stuck_channel)).get("errCode"))
        base = rss_kib(self.h.proc.pid)
        most = [base]
        arrivals = []  # monotonic seconds of the reader's data events

        def take():
            # The reader counts whole events as they come, parsing nothing.
            buf = b""
            deadline = time.monotonic() + seconds + 120
            reader.c.sock.settimeout(1.0)
            while time.monotonic() < deadline:
                try:
                    chunk = reader.c.sock.recv(1 << 20)
                except (TimeoutError, OSError):
                    if any(s["flooding"] for s in flooder.sessions()):
                        continue
                    return
                if not chunk:
                    return
                buf += chunk
                n = buf.count(b"<EventApplicationDataChannel ")
                if n:
                    arrivals.extend([time.monotonic()] * n)
                    buf = buf[buf.rfind(b"\n\0") + 2:]
                most[0] = max(most[0], rss_kib(self.h.proc.pid))

        reader_channel = reader.create(FLOOD, "reader")
        self.assertIsNone(reader.ask(request("SubscribeApplicationDataChannel",
                                             channelId=reader_channel)).get("errCode"))
        started = time.monotonic()
        t = threading.Thread(target=take, daemon=True)
        t.start()
        self.h.wait_for(r"Disconnect client / too much data left to sent", timeout=120)
        cut = time.monotonic()
        flooder.wait(lambda ss: all(not s["flooding"] for s in ss), timeout=120,
                     what="the end of the flood")
        t.join(timeout=180)
        self.assertGreater(len(arrivals), seconds, "the reader got its events")
        self.assertTrue([a for a in arrivals if a > cut], "the reader's events go on after the cut")
        self.assertLess(most[0] - base, 64 * 1024,
                        "resident memory grew from %d to %d KB" % (base, most[0]))
        self.assertEqual(len(self.h.matching(r"Disconnect client / too much data left to sent")),
                         1)
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        print("\n%s: RSS %d -> %d KB, %d events to the reader from %.1f s on, longest gap "
              "%.2f s" % (self.id(), base, most[0], len(arrivals), arrivals[0] - started,
                          max(gaps or [0])))
        self.assertEqual(reader.ask(request("Ping")).tag, "PingResp")

    def test_console_lists_channels_and_a_console_stop_leaves_the_stop_to_the_supervisor(self):
        self.start()
        a = self.client(subscribed=True)
        n = a.create(QUIET)
        a.event("EventApplicationDataChannelCnf", channelId=n, connected=1)
        lines = self.net.listing("adc", "ADC")
        start = lines.index("ADC current state:")
        self.assertEqual(lines[start:start + 4],
                         ["ADC current state:", "    Created channels: 1",
                          "           Channel %03d is used" % n, "    Active ADC handles: 1"])
        self.assertRegex(lines[start + 4],
                         r"^           cvnID=002\| hvnChannelId=%05d \| cvnChannelId=%05d \| "
                         r"conn=true  \| subscr=false \| applName=app  \|client=\d+$"
                         % (n, self.site_channel(QUIET)))
        self.h.send("adc stop")
        self.h.wait_for(r"ADC : ADC stopped by the console")
        self.assertIn("    Created channels: 0", self.net.listing("adc", "ADC"))
        self.assertEqual(self.h.matching(r"ADC : Send 'TERM_ACK' to MAIN"), [])
        self.h.send("hvn stop")
        self.assertEqual(self.h.wait_exit(timeout=60), 0)
        self.assertEqual(len(self.h.matching(r"ADC : Send 'TERM_ACK' to MAIN")), 1)


if __name__ == "__main__":
    unittest.main()
