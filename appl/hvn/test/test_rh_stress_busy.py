"""Many handsets walking back and forth among three fake sites in the real process while DS
is busy with central changes of their users: before each round every user's name changes
centrally (DS reads each holder again and sends it the new name) and the sites answer DS's
reads late. In the end the central state equals every site's database: each handset and
its user are held by exactly the site the central device names, under the local PPN it
keeps, with the move complete and the user's latest central name.

The scale: HVN_RH_BUSY_HANDSETS (default 500), HVN_RH_BUSY_ROUNDS (default 2) and
HVN_RH_BUSY_BATCH (moves at once, default 50)."""
import os
import re
import time
import unittest

from fakesite.handsets import DEV, USER, locate_event
from test_rh_roaming import pari
from test_rh_stress import SITES, Handset, roaming_net, wait_lines

HANDSETS = int(os.environ.get("HVN_RH_BUSY_HANDSETS", "500"))
ROUNDS = int(os.environ.get("HVN_RH_BUSY_ROUNDS", "2"))
BATCH = int(os.environ.get("HVN_RH_BUSY_BATCH", "50"))
END = r"\[(\d{4})\]\[0\d\|00\] >> << state/event \[ATTACH\] DELETE"


class BusyStress(unittest.TestCase):
    def setUp(self):
        self.handsets = [Handset(i) for i in range(HANDSETS)]
        late = {"match": {"element": "GetPP"}, "action": "delay", "params": {"seconds": 0.01}}
        self.net, self.h = roaming_net(
            self, self.handsets, {"pp_events": True, "pp_event_records": True, "rules": [late]},
            durations={"ds_tick": 100})

    def wait_lines(self, pattern, wanted, start=0, timeout=60):
        wait_lines(self.h, pattern, wanted, start, timeout)

    def listing_rows(self, command, width):
        """The rows of a "qcnf pp" listing: {id (hex, first cell): cells}."""
        rows = {}
        for line in self.net.listing(command, "QCNF"):
            cells = [c.strip() for c in line.split("|")]
            m = re.search(r"\b([0-9A-F]{5})$", cells[0]) if len(cells) > width else None
            if m:
                rows[int(m.group(1), 16)] = cells
        return rows

    def test_handsets_walk_while_ds_is_busy_and_everything_ends_equal(self):
        h = self.h
        moved = {hs.i: 0 for hs in self.handsets}
        for round_ in range(ROUNDS):
            # DS's own work: every user changes centrally, at the site that holds it now.
            mark = len(h.lines)
            for hs in self.handsets:
                h.send("qcnf test pp chg usr %d name R%dS%d" % (hs.uid, round_, hs.i))
            self.wait_lines(r"qcnf test: result (0)$", {("0",)}, start=mark, timeout=120)
            for first in range(0, HANDSETS, BATCH):
                batch = self.handsets[first:first + BATCH]
                mark = len(h.lines)
                for hs in batch:
                    self.net.site(hs.site_after(moved[hs.i] + 1)).push(locate_event(hs.ipei))
                self.wait_lines(END, {("%04d" % hs.ppn,) for hs in batch}, start=mark,
                                timeout=300)
                for hs in batch:
                    moved[hs.i] += 1
                self.assertIsNone(h.proc.poll(), "HVN exited")
        name = lambda hs: "R%dS%d" % (ROUNDS - 1, hs.i)
        # Every site converges on the central state: the handset and its user (with its
        # latest central name) only where the central device says.
        deadline = time.monotonic() + 300
        for hs in self.handsets:
            where = hs.site_after(moved[hs.i])
            for cvn in SITES:
                site = self.net.site(cvn)
                if cvn == where:
                    site.wait(lambda s=site: s.db.find(DEV, "ipei", hs.ipei) and any(
                        u.get("num") == hs.num and u.get("name") == name(hs)
                        for u in s.db.all(USER)),
                        timeout=max(1, deadline - time.monotonic()),
                        what="handset %d with its name at %d" % (hs.i, cvn))
                else:
                    site.wait(lambda s=site: not s.db.find(DEV, "ipei", hs.ipei)
                              and not s.db.find(USER, "num", hs.num),
                              timeout=max(1, deadline - time.monotonic()),
                              what="handset %d gone from %d" % (hs.i, cvn))
        devices = self.listing_rows("qcnf pp dr", 5)
        users = self.listing_rows("qcnf pp u", 6)
        for hs in self.handsets:
            where = hs.site_after(moved[hs.i])
            site = self.net.site(where)
            local = site.db.find(DEV, "ipei", hs.ipei)
            with self.subTest(handset=hs.i):
                self.assertEqual(devices[hs.ppn][1:6], ["%05X" % int(local), devices[hs.ppn][2],
                                                       pari(where), pari(where), "COMPLETE"])
                self.assertEqual(users[hs.uid][5], name(hs))
        for cvn in SITES:
            held = [hs for hs in self.handsets if hs.site_after(moved[hs.i]) == cvn]
            self.assertEqual(len(self.net.site(cvn).db.all(DEV)), len(held))
        self.assertIsNone(h.proc.poll(), "HVN exited")


if __name__ == "__main__":
    unittest.main()
