"""Synchronisation survives a crash of HVN, in the real process against ten fake TLS sites
with the real DS tick and the store's own writer period: sites full of users and subscribed
devices that HVN does not know yet; HVN is killed (SIGKILL) part-way through its first pass,
after sites have heard central ids that the configuration file does not hold yet, and
started again on the same folder, one site coming back later than the others. Afterwards
every seeded user and device exists centrally once, every site user is paired with the
central user of its own number, no site record was overwritten or deleted, and the sites
converge."""
import os
import re
import time
import unittest

from fakesite.handsets import DEV, USER
from hvnsites import CONF, SiteNet
from test_ds_central import ipei

SITES = 10
PER_SITE = 200
LATE = 10  # the site that comes back 20 s after the others
# The real tick and the store's default writer period: a crash finds the file behind what
# the sites were told.
DURATIONS = {"ds_tick": 500, "qcnf_writer": 30000}
CENTRAL_IDS = re.compile(r"HVN was not stopped cleanly: (\d+) user and (\d+) device ids")


def number(cvn_id, i):
    return "5%02d%03d" % (cvn_id, i)


def site_ipei(cvn_id, i):
    return ipei(cvn_id * 1000 + i)


def seeded(cvn_id):
    """Users bound to handsets subscribed and located at the site, none known centrally."""
    users, devices = [], []
    for i in range(1, PER_SITE + 1):
        users.append({"uid": i, "num": number(cvn_id, i), "name": "U%d-%d" % (cvn_id, i),
                      "relType": "Dynamic", "ppn": i})
        devices.append({"ppn": i, "ipei": site_ipei(cvn_id, i), "uid": i, "relType": "Dynamic",
                        "s": "Yes", "cvnId": "%08X" % cvn_id})
    return {"users": users, "devices": devices}


def central_records(path):
    """({number: [uid, ...]}, {ipei: [ppn, ...]}, {uid: ppn}) of the PPU and PPD lines."""
    users, devices, pairs = {}, {}, {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\r\n"):
            cols = line.decode("utf-8", "replace").split("|")
            if cols[0].strip() == "PPU":
                users.setdefault(cols[6].strip(), []).append(int(cols[1]))
                pairs[int(cols[1])] = int(cols[7])
            elif cols[0].strip() == "PPD":
                devices.setdefault(cols[4].strip(), []).append(int(cols[1]))
    return users, devices, pairs


class DurableIds(unittest.TestCase):
    def setUp(self):
        self.net = SiteNet(sites={c: seeded(c) for c in range(1, SITES + 1)},
                           levels={"MAIN": 0, "QCNF": 3})
        self.addCleanup(self.net.stop)

    def told(self):
        """How many site users have been told a central id."""
        n = 0
        for c in range(1, SITES + 1):
            n += sum(1 for u in self.net.site(c).db.all(USER) if int(u.get("uidSec", "0")))
        return n

    def kill_at(self, share, timeout=240):
        h = self.net.start(durations=DURATIONS)
        goal = share * SITES * PER_SITE
        deadline = time.monotonic() + timeout
        while self.told() < goal:
            self.assertLess(time.monotonic(), deadline, "first pass stalled at %d" % self.told())
            time.sleep(0.05)
        h.kill()
        for pipe in (h.proc.stdin, h.proc.stdout):
            pipe.close()

    def restart_with_late_site(self):
        late = self.net.site(LATE)
        late.go_down()
        h = self.net.start(durations=DURATIONS)
        m = CENTRAL_IDS.search(h.lines[h.wait_for(CENTRAL_IDS, timeout=60)])
        self.assertGreater(int(m.group(1)) + int(m.group(2)), 0)
        time.sleep(20)  # the scenario: one site comes back 20 s after the others
        late.come_up()
        return h

    def converged(self):
        """Every site user and device carries a central id, one per number and per IPEI."""
        by_number, by_ipei = {}, {}
        for c in range(1, SITES + 1):
            db = self.net.site(c).db
            for u in db.all(USER):
                by_number.setdefault(u["num"], set()).add(int(u.get("uidSec", "0")))
            for d in db.all(DEV):
                by_ipei.setdefault(d["ipei"], set()).add(int(d.get("ppnSec", "0")))
        ids = [next(iter(s)) for s in by_number.values() if len(s) == 1]
        devs = [next(iter(s)) for s in by_ipei.values() if len(s) == 1]
        return (len(ids) == len(by_number) and 0 not in ids and len(set(ids)) == len(ids) and
                len(devs) == len(by_ipei) and 0 not in devs and len(set(devs)) == len(devs))

    def check_outcome(self, h):
        deadline = time.monotonic() + 420
        while not self.converged():
            self.assertLess(time.monotonic(), deadline, "the sites did not converge")
            time.sleep(0.5)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(timeout=120), 0)
        users, devices, pairs = central_records(os.path.join(self.net.root, CONF))
        for c in range(1, SITES + 1):
            site = self.net.site(c)
            self.assertEqual(site.received("DeletePPUser") + site.received("DeletePPDev"), [], c)
            for doc in site.received("SetPP"):
                self.assertNotIn(doc.elem.get("deletedUser"), ("1", "true"), c)
                self.assertNotIn(doc.elem.get("deletedDev"), ("1", "true"), c)
            for i in range(1, PER_SITE + 1):
                num, dev_ipei = number(c, i), site_ipei(c, i)
                self.assertEqual(len(users.get(num, [])), 1, num)
                self.assertEqual(len(devices.get(dev_ipei, [])), 1, dev_ipei)
                uid, ppn = users[num][0], devices[dev_ipei][0]
                user, dev = site.db.get(USER, i), site.db.get(DEV, i)
                # The site's own record, not overwritten, paired with its own number's user.
                self.assertIsNotNone(user, num)
                self.assertEqual((user["num"], user["name"]), (num, "U%d-%d" % (c, i)))
                self.assertEqual(int(user["uidSec"]), uid, num)
                self.assertIsNotNone(dev, dev_ipei)
                self.assertEqual(dev["ipei"], dev_ipei)
                self.assertEqual(int(dev["ppnSec"]), ppn, dev_ipei)
                self.assertEqual(pairs[uid], ppn, num)
        self.assertEqual(sum(len(v) for v in users.values()), SITES * PER_SITE)

    def test_kill_at_40_percent_of_the_first_pass(self):
        self.kill_at(0.4)
        self.check_outcome(self.restart_with_late_site())

    def test_kill_at_70_percent_of_the_first_pass(self):
        self.kill_at(0.7)
        self.check_outcome(self.restart_with_late_site())


if __name__ == "__main__":
    unittest.main()
