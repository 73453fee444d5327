"""The roaming handler's task in the real process: it comes up under the supervisor with its
trace level at 0, answers its console command, and is stopped in turn."""
import re
import unittest

from hvnproc import StartsHvn, make_root

USAGE = [
    "usage:",
    "     : rh dev all         (trace all dev)",
    "     : rh dev1 <dev>      (trace of named dev1)",
    "     : rh dev2 <dev>      (trace also named dev2)",
]

COUNTERS = {
    0x0F: "RH: DECT device roaming attempts",
    0x10: "RH: DECT device roaming succeeded",
    0x11: "RH: DECT device roaming while source CVN was disconnected",
    0x12: "RH: DECT device roaming while at least one CVN does not answer",
    0x13: "RH: phone user roaming attempts",
    0x14: "RH: phone user roaming succeeded",
    0x15: "RH: phone user roaming while source CVN was disconnected",
    0x16: "RH: phone user roaming while at least one CVN does not answer",
    0x17: "RH: phone user login not authorized",
    0x18: "RH: DECT device locate not authorized",
    0x19: "RH: DECT device auto create not authorized",
    0x1A: "RH: DECT device subscription not authorized",
}


class RoamingHandlerTask(StartsHvn, unittest.TestCase):
    def rh_lines(self, h, start):
        """The texts of the RH key's lines from `start` on."""
        return [l.split("RH  : ", 1)[1] for l in h.lines[start:] if "RH  : " in l]

    def test_starts_answers_rh_and_stops(self):
        h = self.start(make_root({"MAIN": 0, "RH": 0}))
        init = h.wait_for(r"RH  : HVN_INIT received$")
        h.wait_for(r"RH  : send HVN_INIT_ACK$", start=init + 1)
        h.wait_for(r"received HVN_INIT_ACK signal from RH ", start=init + 1)

        mark = len(h.lines)
        h.send("help")
        h.wait_for(r"^rh +\| rh commands$", start=mark)

        mark = len(h.lines)
        h.send("rh")
        last = h.wait_for(r"RH  :      : rh dev2 <dev>      \(trace also named dev2\)$", start=mark)
        self.assertEqual(self.rh_lines(h, mark)[:4], USAGE)
        # Any word gets the usage as well for now.
        mark = last + 1
        h.send("rh print")
        h.wait_for(r"RH  :      : rh dev2 <dev>", start=mark)
        self.assertEqual(self.rh_lines(h, mark)[:4], USAGE)

        mark = len(h.lines)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        term = h.wait_for(r"RH  : \[0000\]\[00\|00\] >> HVN_TERM: send HVN_TERM_ACK$", start=mark)
        # RH answered before the supervisor went on to the tasks in front of it.
        ack = h.wait_for(r"received HVN_TERM_ACK signal from RH ", start=mark)
        self.assertLess(term, ack)
        h.wait_for(r"hvn stopped, 0 task thread\(s\) left, status 0", start=ack)

    def test_statistics_lists_the_twelve_counters(self):
        h = self.start(make_root({"MAIN": 0, "RH": 0}))
        h.wait_for(r"received HVN_INIT_ACK signal from RH ")
        # Registered once RH is up; the listing keeps its 34-character name column.
        listed = {}
        for _ in range(50):
            mark = len(h.lines)
            h.send("stat list")
            end = h.wait_for(r"-+\+-+\+-+\+-+\+$", start=h.wait_for(r"-+\+-+\+", start=mark) + 1)
            listed = {}
            for line in h.lines[mark:end]:
                m = re.search(r"\b(0[01][0-9A-F]) - (.{34}) \|", line)
                if m and int(m.group(1), 16) in COUNTERS:
                    listed[int(m.group(1), 16)] = m.group(2)
            if len(listed) == len(COUNTERS):
                break
        self.assertEqual(listed, {i: n[:34].ljust(34) for i, n in COUNTERS.items()})


if __name__ == "__main__":
    unittest.main()
