"""One hostile site cannot hurt HVN or the other sites. Three TLS sites; site 1 floods HVN
right after its Subscribe (from a process of its own, so that the fake sites 2 and 3 are
never slowed by it), sites 2 and 3 behave. During the flood HVN's resident memory stays bounded,
sites 2 and 3 keep their sessions and have every Ping answered, the console answers at once,
the trace grows by little and says how many lines it left out, and site 1's session either
stays up or ends with a line that says why."""
import glob
import os
import re
import statistics
import time
import unittest

from hvnproc import RssSampler, image_kib
from hvnsites import SiteNet

WAIT = 60  # seconds: generous, CI runs the tests in parallel under sanitizers
FLOOD_SECONDS = 10
PING_MS = 1000

# The floods, as the fake site's rule params.
FLOODS = {
    # Frames of 400 KB that are not XML.
    "malformed": {"seconds": FLOOD_SECONDS, "size": 400 * 1024},
    # Small answers whose "seq" no request has.
    "unknown seq": {"seconds": FLOOD_SECONDS, "text": '<PingResp seq="{n}" />',
                    "from": 1000000},
}
# Resident memory beyond the program file's own mappings (which grow with the code linked
# in: about 36 MB when this was 200 MB of all memory).
RSS_LIMIT_KB = 164 * 1024
TRACE_GROWTH_LIMIT = 20 * 1024 * 1024
CONSOLE_LIMIT_S = 0.1
# What the sanitizer build may hold beyond HVN's own need: freed blocks it keeps back.
ASAN = "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"


def trace_bytes(root):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(root, "hvn_trace_*.log")))


class SiteFlood(unittest.TestCase):
    def flood(self, params):
        rule = {"match": {"element": "Subscribe"}, "action": "flood", "params": params}
        net = SiteNet({1: {"rules": [rule], "process": True}, 2: {}, 3: {}},
                      levels={"MAIN": 0, "QC": 2, "ESM": 2})
        self.addCleanup(net.stop)
        h = net.start(durations={"qc_ping": PING_MS}, args=())
        return net, h

    def ping_counts(self, h, cvn_id):
        sent = len(h.matching(r"=> CVN\[%03d\]   sending QACL_PING_REQ" % cvn_id))
        answered = len(h.matching(r"<= CVN\[%03d\]   received QACL_PING_RES" % cvn_id))
        return sent, answered

    def console_round_trip(self, h):
        """Seconds from a console line to its last answer line: "qacl status" passes
        through the queue that the flood fills."""
        mark = len(h.lines)
        t0 = time.monotonic()
        h.send("qacl status")
        h.wait_for(r"QACL Status End", start=mark, timeout=WAIT)
        return time.monotonic() - t0

    def run_flood(self, name):
        os.environ["ASAN_OPTIONS"] = ASAN
        self.addCleanup(os.environ.pop, "ASAN_OPTIONS", None)
        net, h = self.flood(FLOODS[name])
        flooder = net.site(1)
        flooder.wait_received("Subscribe", timeout=WAIT)
        for i in (2, 3):
            net.site(i).wait_received("Ping", timeout=WAIT)
        trace0 = trace_bytes(net.root)
        pings0 = {i: len(net.site(i).received("Ping")) for i in (2, 3)}
        sampler = RssSampler(h.proc.pid)
        sampler.start()
        started = time.monotonic()
        round_trips = []
        while time.monotonic() - started < FLOOD_SECONDS:
            round_trips.append(self.console_round_trip(h))
            time.sleep(0.2)
        # The flood ends by itself; then every Ping sent has had its answer.
        sessions = flooder.wait(lambda ss: all(not s["flooding"] or s["closed"] for s in ss),
                                timeout=WAIT, what="end of the flood")
        sampler.stop()
        for i in (2, 3):
            deadline = time.monotonic() + WAIT
            while True:
                sent, answered = self.ping_counts(h, i)
                if sent == answered or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            with self.subTest(site=i):
                self.assertEqual(sent, answered, "every Ping to site %d answered" % i)
                self.assertEqual(len(net.site(i).sessions), 1, "site %d kept its session" % i)
                self.assertTrue(net.site(i).sessions[0].live)
                # Pinged all through the flood: one Ping a period, a few may be late.
                self.assertGreaterEqual(len(net.site(i).received("Ping")) - pings0[i],
                                        FLOOD_SECONDS * 1000 // PING_MS // 2)
        self.assertEqual(h.matching(r"CVN\[00[23]\] +Ping response not received"), [])
        image = image_kib(h.proc.pid)
        self.assertLess(sampler.most - image, RSS_LIMIT_KB,
                        "resident memory %d KB during the flood, %d KB of it the program file's"
                        % (sampler.most, image))
        self.assertLess(statistics.median(round_trips), CONSOLE_LIMIT_S,
                        "console round trips: %s" % round_trips)
        # Site 1 flooded for real, and its session is up or ended with a line that says why.
        self.assertGreater(sessions[0]["flood_frames"], 0)
        if sessions[0]["closed"]:
            self.assertTrue(h.matching(r"CVN\[001\].*(failure|closed|lost)"),
                            sessions[0]["close_reason"])
        frames = sum(s["flood_frames"] for s in sessions)
        growth = trace_bytes(net.root) - trace0
        self.assertLessEqual(growth, TRACE_GROWTH_LIMIT)
        print("\n%s: most RSS %d KB, trace +%d bytes, console %s" % (
            self.id(), sampler.most, growth, ["%.3f" % t for t in round_trips]))
        return h, frames, growth

    def test_malformed_frames_of_400_kb(self):
        h, frames, _ = self.run_flood("malformed")
        # What QACL could not parse is quoted in part, with its length, a few times a second.
        quoted = h.matching(r"CVN\[001\]   Pugi couldn't parse XML payload: <junk x+$")
        self.assertGreater(len(quoted), 0)
        self.assertTrue(h.matching(r": x+\.\.\. \(409600 bytes\)$"))
        self.assertLessEqual(len(quoted), 25 * (FLOOD_SECONDS + 5))
        self.assertTrue(h.matching(r'CVN\[001\]log rate limit: \d+ lines "unparsable payload" '
                                   r'left out in \d+ ms'))

    def test_answers_with_an_unknown_seq(self):
        h, frames, _ = self.run_flood("unknown seq")
        self.assertGreater(frames, 10000)
        unknown = h.matching(r"<= CVN\[001\]   unknown seq=\d+$")
        self.assertGreater(len(unknown), 0)
        self.assertLessEqual(len(unknown), 25 * (FLOOD_SECONDS + 5))
        left_out = [int(m.group(1)) for m in (
            re.search(r'CVN\[001\]log rate limit: (\d+) lines "unknown seq" left out', l)
            for l in h.lines) if m]
        self.assertTrue(left_out)
        # Every frame is accounted for: written or counted as left out.
        self.assertGreater(sum(left_out) + len(unknown), 10000)


if __name__ == "__main__":
    unittest.main()
