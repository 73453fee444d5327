"""One peer's backlog is bounded and never holds up another, against the real hvn: a QAXI
client that writes thousands of requests and reads its answers only afterwards gets every
answer in order and keeps its connection while HVN stops reading it; another client's Pings
are answered meanwhile; resident memory stays bounded."""
import os
import time
import unittest
import xml.etree.ElementTree as ET

from hvnproc import RssSampler, image_kib, listen_port, rss_kib
from hvnsites import QaxiLogins, qaxi_hvn
from qaxi_client import PipeClient, request

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
WAIT = 120  # seconds: generous, CI runs the tests side by side under sanitizers
PIPELINED = 5000
HOLD_S = 5  # the pipelining client reads nothing this long
PINGS = 200
# What the sanitizer build may hold beyond HVN's own need: freed blocks it keeps back.
ASAN = "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"


class QaxiBacklog(QaxiLogins, unittest.TestCase):
    def start(self, env=None):
        os.environ["ASAN_OPTIONS"] = ASAN
        self.addCleanup(os.environ.pop, "ASAN_OPTIONS", None)
        self.port = listen_port()
        h = qaxi_hvn([(0, "hvn", ADMIN_PASSWORD)], self.port, levels={"MAIN": 0, "QAXI": 2},
                     env=env)
        self.addCleanup(h.kill)
        return h

    def pipe_login(self):
        p = PipeClient(self.port)
        self.addCleanup(p.close)
        p.queue(request("Open", username="hvn", password=ADMIN_PASSWORD))
        p.send_some()
        answer = ET.fromstring(p.answers(1, timeout=WAIT)[0])
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        return p

    def test_a_pipelining_client_gets_every_answer_in_order_and_others_are_served(self):
        h = self.start()
        pinger = self.login("hvn", ADMIN_PASSWORD)
        p = self.pipe_login()
        self.assertEqual(self.ask(pinger, "<Ping/>").tag, "PingResp")
        base = rss_kib(h.proc.pid)
        sampler = RssSampler(h.proc.pid)
        sampler.start()
        for i in range(PIPELINED):
            p.queue(request("GetVersions", seq=i))
        # Writes what HVN takes, reading nothing: HVN stops reading once its answers wait.
        until = time.monotonic() + HOLD_S
        pings = 0
        while time.monotonic() < until:
            p.send_some()
            # The other client is served meanwhile.
            if pings < PINGS:
                self.assertEqual(self.ask(pinger, "<Ping/>").tag, "PingResp")
                pings += 1
            else:
                time.sleep(0.02)
        # HVN held it back rather than buffering its requests.
        self.assertTrue(h.matching(r"request\(s\) held: \d+ bytes of output not yet taken|"
                                   r"reading paused: \d+ requests held, \d+ bytes of answers"))
        answers = p.answers(PIPELINED, timeout=WAIT)
        most = sampler.stop()
        self.assertFalse(p.closed, "connection cut after %d answers" % len(answers))
        self.assertEqual(len(answers), PIPELINED)
        seqs = []
        for text in answers:
            root = ET.fromstring(text)
            self.assertEqual(root.tag, "GetVersionsResp")
            self.assertIsNone(root.get("errCode"), text)
            seqs.append(int(root.get("seq")))
        self.assertEqual(seqs, list(range(PIPELINED)))
        # The connection goes on as before.
        p.queue("<Ping/>")
        self.assertEqual(ET.fromstring(p.answers(1, timeout=WAIT)[0]).tag, "PingResp")
        while pings < PINGS:
            self.assertEqual(self.ask(pinger, "<Ping/>").tag, "PingResp")
            pings += 1
        self.assertEqual(h.matching(r"Disconnect client|too much data|request too large"), [])
        self.assertLess(most - base, 32 * 1024,
                        "resident memory grew from %d to %d KB" % (base, most))
        print("\n%s: RSS %d -> %d KB (image %d KB)" % (self.id(), base, most,
                                                      image_kib(h.proc.pid)))

    def test_a_request_over_the_size_limit_still_closes(self):
        h = self.start(env={"HVN_LIMITS": "peer_log_lines=1000"})
        p = self.pipe_login()
        p.queue('<Ping x="%s"/>' % ("y" * 100000))
        p.send_some()
        self.assertEqual(p.answers(1, timeout=WAIT), [])
        self.assertTrue(p.closed)
        h.wait_for(r"Connection closed \(.*\), request too large", timeout=WAIT)


if __name__ == "__main__":
    unittest.main()
