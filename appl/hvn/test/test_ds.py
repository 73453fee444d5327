"""The data synchronisation task in the real process: its trace narrowed with "ds filter" to
the line of its data timer, which comes once a period: 500 ms, or HVN_DURATIONS' ds_tick; and
the identifier maps set and dumped on its console."""
import re
import unittest

from hvnproc import StartsHvn, make_root

TICK = r"DS  : +signal DS_TIMER_NEXT_SYNC received$"
LOCKED = r"DS  : DS: \.\.\. ds-data Mutex reserved$"
STAMP = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d\d\d) ")
DAY_MS = 86400000


def stamp_ms(line):
    """The line's time of day in milliseconds."""
    h, m, s, ms = (int(x) for x in STAMP.search(line).groups())
    return ((h * 60 + m) * 60 + s) * 1000 + ms


class DataSyncTicks(StartsHvn, unittest.TestCase):
    def tick_gaps(self, h, count):
        """Narrows the DS trace to the timer's line and returns the gaps (ms) between the
        next `count` of them."""
        mark = len(h.lines)
        h.send("spy DS 0")
        h.send("ds filter default false")
        i = h.wait_for(r"ds_spy_filter_default = false$", start=mark)
        # DS goes on handling its timer (its lock lines show it), but nothing includes the
        # tick yet, so its line stays out.
        i = h.wait_for(r"DS  : DS: wait for RH-DS Mutex\.\.\.$", start=i + 1)
        j = i
        for _ in range(3):
            j = h.wait_for(LOCKED, start=j) + 1
        self.assertEqual([l for l in h.lines[i:j] if re.search(TICK, l)], [])

        mark = len(h.lines)
        h.send("ds filter signo i DS_TIMER_NEXT_SYNC")
        i = h.wait_for(r"SignalFilter signo \[1,4864\] Inclusive: \[ DS_TIMER_NEXT_SYNC, \]$",
                       start=mark)
        stamps = []
        for _ in range(count):
            i = h.wait_for(TICK, start=i + 1)
            stamps.append(stamp_ms(h.lines[i]))
        return [(b - a) % DAY_MS for a, b in zip(stamps, stamps[1:])]

    def check_period(self, gaps, period_ms):
        # Never early: the timer is armed again only after the line was written (10 ms
        # resolution). A late tick delays the ones after it rather than bunching them up,
        # so half of the gaps stay near the period even on a busy machine.
        self.assertGreaterEqual(min(gaps), period_ms - 20, gaps)
        self.assertLess(sorted(gaps)[len(gaps) // 2], 2 * period_ms + 200, gaps)

    def test_one_tick_line_per_500_ms(self):
        h = self.start(make_root({"MAIN": 0}))
        self.check_period(self.tick_gaps(h, 6), 500)
        self.stop(h)

    def test_one_tick_line_per_ds_tick(self):
        h = self.start(make_root({"MAIN": 0}), env={"HVN_DURATIONS": "qcnf_writer=200,ds_tick=50"})
        self.check_period(self.tick_gaps(h, 11), 50)
        self.stop(h)


class DataSyncMaps(StartsHvn, unittest.TestCase):
    def dump(self, h, command, count):
        """The DS lines of a dump that prints `count` lines, its slot column masked."""
        mark = len(h.lines)
        h.send(command)
        h.send("ds dump help")  # the usage text's first line marks the dump's end
        end = h.wait_for(r"usage: ds \[cmd\]", start=mark)
        lines = [re.sub(r"^.*DS  : ", "", l) for l in h.lines[mark:end] if "DS  : " in l]
        self.assertEqual(len(lines), count, lines)
        return [re.sub(r"^  [ \d]{8}:  ", "  ########:  ", l) for l in lines]

    def test_a_pair_set_on_the_console_is_in_both_maps_of_its_site(self):
        h = self.start(make_root({"MAIN": 0}))
        mark = len(h.lines)
        h.send("ds setmapusr 3 7 12")
        h.send("ds setmapusr 501 1 1")
        h.wait_for(r"  ds setmapusr <cvnid> <globUID> <locUID>:  cvnID, globUID or locUID "
                   r"out of range$", start=mark)
        want = ["global UID map for cvn [3]:  1 entry", "  ########:  UID[00007] - (003,00012)",
                "local UID map for cvn [3]:  1 entry", "  ########:  UID[00007] - (003,00012)"]
        self.assertEqual(self.dump(h, "ds dump um 3", 4), want)
        self.assertEqual(self.dump(h, "ds DUMP UM 3", 4), want)
        self.assertEqual(self.dump(h, "ds dump um 0", 4), want)  # the one site with a pair
        h.send("ds delmapusr 3 7")
        self.assertEqual(self.dump(h, "ds dump um 0", 0), [])
        self.stop(h)


if __name__ == "__main__":
    unittest.main()
