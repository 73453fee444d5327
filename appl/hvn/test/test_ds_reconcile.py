"""DS reconciles what a site reports with the central records, in the real process against a
fake site: a user whose stored global id and number name two different central users is
deleted at the site with a ClientInfo and an event-log line, the configuration file left as
it was; a record whose device a roaming transaction holds (RH's stand-in, set from the
console of a test build) is asked for again on every tick until the hold is gone, and then
reconciled once."""
import os
import re
import unittest

from fakesite import hvnconfig
from fakesite.handsets import USER
from hvnsites import CONF, SiteNet
from test_ds_central import ipei

HELD_IPEI = ipei(2)
LAST_UID = 219


def site_records():
    return {
        "users": [
            # Stores central user 7 as its global id, with central user 9's number.
            {"uid": 3, "uidSec": 7, "num": "9009", "relType": "Unbound", "ppn": 0},
            # Central user 10 with its device, which the test holds.
            {"uid": 4, "uidSec": 10, "num": "1000", "relType": "Dynamic", "ppn": 5},
        # Users unknown centrally, so that the site's first pass lasts 40 ticks and more.
        ] + [{"uid": u, "num": "5%03d" % u} for u in range(20, LAST_UID + 1)],
        "devices": [{"ppn": 5, "ppnSec": 2, "ipei": HELD_IPEI, "uid": 4, "relType": "Dynamic",
                     "s": "Yes"}],
    }


def central_records():
    users = [hvnconfig.User(7, "7007"), hvnconfig.User(9, "9009"),
             hvnconfig.User(10, "1000", ppn=2, rel=20)]
    devices = [hvnconfig.Device(2, HELD_IPEI, uid=10, rel=20, subscr=3)]
    return hvnconfig.pp_lines(users, devices)


def pp_records(conf):
    """{(kind, id): the columns of a PPU or PPD line that a central write changes: time stamp,
    number or IPEI, and the partner}, and the PPUA lines as they are."""
    out = {}
    for line in conf.split(b"\r\n"):
        cols = [c.strip() for c in line.decode("latin-1").split("|")]
        if cols[0] == "PPU":
            out[("PPU", int(cols[1]))] = (cols[3], cols[6], cols[7])
        elif cols[0] == "PPD":
            out[("PPD", int(cols[1]))] = (cols[3], cols[4], cols[6])
        elif cols[0] == "PPUA":
            out[("PPUA", int(cols[1]))] = line
    return out


def get_pp(site, uid):
    return [r for r in site.received("GetPP") if r.elem.get("uid") == str(uid)]


class Reconcile(unittest.TestCase):
    def setUp(self):
        self.net = SiteNet(sites={1: site_records()}, levels={"MAIN": 0, "DS": 2},
                           central=central_records())
        self.addCleanup(self.net.stop)
        # The held IPEI is a lock that would end by itself after rh_lock.
        self.h = self.net.start(durations={"ds_tick": 200, "rh_lock": 3600000})
        # Held before the site's first pass reaches its users.
        mark = len(self.h.lines)
        self.h.send("ds test hold ipei " + HELD_IPEI)
        self.h.wait_for(re.escape("ds test: hold ipei '%s' (1 held)" % HELD_IPEI), start=mark)
        with open(os.path.join(self.net.root, CONF), "rb") as f:
            self.central = pp_records(f.read())
        self.assertEqual(len(self.central), 7)  # 3 users with their PPUA lines, 1 device

    def test_a_conflict_is_deleted_at_the_site_and_a_held_record_waits_for_its_release(self):
        site, h = self.net.site(1), self.h
        # The conflict: the site's user 3 goes, with the text that says why (the alignment of
        # the site's own settings sends ClientInfos of its own meanwhile).
        conflict = "sync conflict: delete user from CVN to clean up: NUM['9009']"
        site.wait(lambda: conflict in [r.elem.get("info") for r in site.received("ClientInfo")],
                  timeout=60, what="the conflict's ClientInfo")
        set_pp = [r for r in site.received("SetPP")
                  if r.elem.child("user") is not None and r.elem.child("user").get("uid") == "3"]
        self.assertEqual(len(set_pp), 1)
        self.assertIn(set_pp[0].elem.get("deletedUser"), ("1", "true"))
        self.assertNotIn(set_pp[0].elem.get("deletedDev"), ("1", "true"))
        infos = [r.elem.get("info") for r in site.received("ClientInfo")]
        self.assertEqual(infos.count(conflict), 1)
        self.assertIsNone(site.db.get(USER, 3))
        mark = len(h.lines)
        h.send("spy -b")
        end = h.wait_for(r"Event log: \d+ entr", start=mark)
        self.assertTrue(any("CVNID[001]: user sync conflict found; to solve conflict delete usr "
                            "l/gUID00003/00007] : NUM['9009']" in l for l in h.lines[mark:end]))

        # The held record: asked for on tick after tick, never reconciled while held.
        h.wait_for(re.escape("RH transaction delays sync for one of CVNID[001]:  NUM['1000']"),
                   timeout=60)
        site.wait(lambda: len(get_pp(site, 4)) >= 4, timeout=60, what="4 x GetPP of uid 4")
        self.assertEqual(h.matching(r"qcnfUsrDev\[0x[0-9A-F]{2}\] CVNID\[001\] NUM\['1000'\]"), [])
        mark = len(h.lines)
        h.send("ds test release ipei " + HELD_IPEI)
        h.wait_for(r"dsPp_addCvnDataToQcnf\(\): qcnfUsrDev\[0x33\] CVNID\[001\] NUM\['1000'\]",
                   start=mark, timeout=60)
        asked = len(get_pp(site, 4))
        # Its delay entry is gone: the rest of the site's first pass, a page a tick up to its
        # last user, comes without another request for it.
        site.wait(lambda: get_pp(site, LAST_UID), timeout=120, what="GetPP of the last user")
        self.assertEqual(len(get_pp(site, 4)), asked)
        self.assertEqual(len(h.matching(r"qcnfUsrDev\[0x33\] CVNID\[001\] NUM\['1000'\]")), 1)
        # Nothing of it was written centrally (the store saves a change at once); the site's
        # users unknown centrally were created there.
        with open(os.path.join(self.net.root, CONF), "rb") as f:
            after = pp_records(f.read())
        self.assertEqual({k: after.get(k) for k in self.central}, self.central)


if __name__ == "__main__":
    unittest.main()
