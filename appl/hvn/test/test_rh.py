"""The roaming handler's task in the real process: it comes up under the supervisor with its
trace level at 0, answers its console command, and is stopped in turn."""
import os
import re
import unittest

from fakesite import hvnconfig
from hvnproc import StartsHvn, make_root
from hvnsites import CONF, SiteNet
from test_ds_central import ipei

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
        # Only the exact word is a command.
        mark = last + 1
        h.send("rh Print")
        h.wait_for(r"RH  :      : rh dev2 <dev>", start=mark)
        self.assertEqual(self.rh_lines(h, mark)[:5], ['unknown command "Print"'] + USAGE)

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


class RoamingHandlerConsole(unittest.TestCase):
    """The "rh" words against the store of the real process: an unbound device 3 and a user
    7 without device."""

    def setUp(self):
        central = hvnconfig.pp_lines([hvnconfig.User(7, "7007")], [hvnconfig.Device(3, ipei(5))])
        self.net = SiteNet(sites={1: {"users": [], "devices": []}}, levels={"MAIN": 0, "RH": 0},
                           central=central)
        self.addCleanup(self.net.stop)
        self.h = self.net.start()
        # RH hears of the site's connection on its own time: its line is not to fall among
        # the lines of a word.
        self.h.wait_for(r"RH  : .*RH_SIGNO_CVN_CONNECT_STATE: connected", timeout=60)

    def run_words(self, line, last):
        """The RH lines that `line` wrote, up to the one matching `last`."""
        mark = len(self.h.lines)
        self.h.send(line)
        end = self.h.wait_for(r"RH  : " + last, start=mark)
        return [l.split("RH  : ", 1)[1] for l in self.h.lines[mark:end + 1] if "RH  : " in l]

    def conf(self):
        with open(os.path.join(self.net.root, CONF), "rb") as f:
            return f.read().decode("latin-1")

    def test_words(self):
        cases = [
            ("rh print", r".*login id 0 _+:$",
             [" rhClssTransContainer::printTransactions(): dev 0 / uid 0 / ipei 0 / number 0 "
              "/ login id 0 ________________:"]),
            ("rh dev1 7", r"rh trace settings: trace dev1 = 7$",
             ["rh trace settings: trace dev1 = 7"]),
            ("rh dev2 9", r"  +: trace dev1 = 7 $",
             ["rh trace settings: trace dev2 = 9 ", "                  : trace dev1 = 7 "]),
            ("rh dev1 abc", r"missing.*", ['missing or invalid argument for "dev1"']),
            ("rh usrdel 0", r"missing.*", ['missing or invalid argument for "0"']),
            ("rh dev all", r"rh settings.*", ["rh settings: trace all dev"]),
            ("rh wildcard", r"wildcard.*", ["wildcard subscription permission = 2"]),
            ("rh wildcard", r"wildcard.*", ["wildcard subscription permission = 0"]),
            ("rh devpresence 3", r"devpresence.*", ["devpresence[3] = 0"]),
            ("rh usrpresence 7", r"usrpresence.*", ["usrpresence[7] = 0"]),
            ("rh usrdel 4242", r"usrdel attempt.*",
             ["usrdel data not received: del attempt anyway: usr id=4242",
              "usrdel attempt failed: id=4242"]),
        ]
        for line, last, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.run_words(line, last), want)

    def test_devdel_of_an_unbound_device_reaches_the_store(self):
        self.assertIn("PPD|    3|", self.conf())
        self.assertEqual(self.run_words("rh devdel 3", r"devdel.*"), ["devdel submitted: id=3"])
        # The store no longer has it: a second deletion is only an attempt, refused.
        self.assertEqual(self.run_words("rh devdel 3", r"devdel attempt.*"),
                         ["devdel data not received: del attempt anyway: dev id=3",
                          "devdel attempt failed: id=3"])
        self.assertEqual(self.run_words("rh usrpresence 7", r"usrpresence.*"),
                         ["usrpresence[7] = 0"])

if __name__ == "__main__":
    unittest.main()
