"""The roaming handler's task in the real process: it comes up under the supervisor with its
trace level at 0, answers its console command, and is stopped in turn."""
import unittest

from hvnproc import StartsHvn, make_root

USAGE = [
    "usage:",
    "     : rh dev all         (trace all dev)",
    "     : rh dev1 <dev>      (trace of named dev1)",
    "     : rh dev2 <dev>      (trace also named dev2)",
]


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


if __name__ == "__main__":
    unittest.main()
