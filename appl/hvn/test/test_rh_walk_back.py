"""A handset that walks from site A to site B and straight back, in the real process against
two fake TLS sites, while DS has a long queue of its own reads at A (central changes of
many of A's users, each GetPP answered 20 ms late): the move back is served at A while
DS's reads there are still queued, because the deletions RH ordered at A go ahead of them,
and the central changes made before are all there afterwards. A target that refuses the
handset (its number still in use there) ends the attach at once, and the next locate is
served. A normal move logs nothing above level 2. A handset whose IPEI the configuration
file writes in another form is one device, found by its locate, its UAK intact. RH's
periods are the real ones here."""
import os
import re
import shutil
import tempfile
import time
import unittest

import testcerts
from fakesite import hvnconfig
from fakesite.handsets import DEV, USER, locate_event
from hvnproc import level
from hvnsites import SiteNet
from test_ds_central import ipei
from test_rh_roaming import pari
from test_rh_stress import roaming_rules

SITE_A, SITE_B = 1, 2
GLOBAL_PPN, GLOBAL_UID = 30, 31
IPEI = ipei(30)
LOCAL_A = 8
NUMBER = "3100"
# DS's own work at A: central changes of so many of A's users, each read answered late.
BUSY_USERS = 480
ANSWER_DELAY = 0.02
FIRST_BUSY_UID, FIRST_BUSY_PPN, FIRST_BUSY_LOCAL = 1000, 1000, 20

def pairs(busy):
    """The handset and `busy` other pairs, all held by A: (uid, ppn, local id, number)."""
    out = [(GLOBAL_UID, GLOBAL_PPN, LOCAL_A, NUMBER)]
    out += [(FIRST_BUSY_UID + i, FIRST_BUSY_PPN + i, FIRST_BUSY_LOCAL + i, "5%04d" % i)
            for i in range(busy)]
    return out


def busy_ipei(ppn):
    return IPEI if ppn == GLOBAL_PPN else ipei(ppn)


def site_settings(cvn, busy, rules_a=()):
    """A holds every pair; B none. Both report their PP changes with the record's ids, as a
    site does, and answer the moves' roaming requests."""
    settings = {"pp_events": True, "pp_event_records": True, "rules": roaming_rules(cvn)}
    if cvn != SITE_A:
        return settings
    settings["rules"] = list(rules_a) + settings["rules"]
    settings["users"] = [{"uid": loc, "uidSec": uid, "num": num, "name": "N%d" % uid,
                          "relType": "Dynamic", "ppn": loc, "timeStamp": 1700000000,
                          "timeStampAdmin": 1700000000} for uid, ppn, loc, num in pairs(busy)]
    settings["devices"] = [{"ppn": loc, "ppnSec": ppn, "ipei": busy_ipei(ppn), "uid": loc,
                            "relType": "Dynamic", "s": "Yes"} for uid, ppn, loc, num in pairs(busy)]
    return settings


def central_records(busy, file_ipei=IPEI, uak=bytes(16)):
    """file_ipei: the handset's IPEI as the configuration file writes it; uak: its key."""
    users = [hvnconfig.User(uid, num, name="N%d" % uid, ppn=ppn, rel=20)
             for uid, ppn, loc, num in pairs(busy)]
    devices = [hvnconfig.Device(ppn, file_ipei if ppn == GLOBAL_PPN else busy_ipei(ppn),
                                uid=uid, rel=20, subscr=3, ppn_sec=loc, pari=pari(SITE_A),
                                roaming=3, uak=uak if ppn == GLOBAL_PPN else bytes(16))
               for uid, ppn, loc, num in pairs(busy)]
    return hvnconfig.pp_lines(users, devices)


class WalkBack(unittest.TestCase):
    def launch(self, busy=0, rules_a=(), rules_b=None, durations=None, file_ipei=IPEI,
               uak=bytes(16)):
        sites = {c: site_settings(c, busy, rules_a) for c in (SITE_A, SITE_B)}
        # The installation's attribute key, which both sites hold: the users' passwords
        # travel enciphered.
        folder = tempfile.mkdtemp(prefix="hvn-key-")
        self.addCleanup(shutil.rmtree, folder, True)
        key = testcerts.attr_key(os.path.join(folder, "attr_key.pem"))
        for settings in sites.values():
            settings["attr_key"] = key
        if rules_b is not None:
            sites[SITE_B]["rules"] = list(rules_b) + sites[SITE_B]["rules"]
        self.net = SiteNet(sites=sites, levels={"MAIN": 0, "DS": 2, "RH": 2},
                           central=central_records(busy, file_ipei, uak))
        self.addCleanup(self.net.stop)
        self.h = self.net.start(durations=dict({"ds_tick": 100}, **(durations or {})),
                                env={"HVN_ATTR_KEY": key})
        self.a, self.b = self.net.site(SITE_A), self.net.site(SITE_B)
        # DS has paired every user of A with its central one, and both first passes ended.
        self.h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[001\] NUM\['%s'\]" % NUMBER,
                        timeout=300)
        for site in (self.a, self.b):
            site.wait_received("GetConferenceRoom", timeout=300)

    def row(self):
        """The handset's row of "qcnf pp dr": (cvn, cvn ack, roaming state)."""
        h = self.h
        mark = len(h.lines)
        h.send("qcnf pp dr")
        line = h.lines[h.wait_for(r"\b%05X \|" % GLOBAL_PPN, start=mark, timeout=60)]
        cells = [c.strip() for c in line.split("|")]
        return cells[3], cells[4], cells[5]

    def central_names(self):
        """The names of the busy users as the central store lists them ("qcnf pp u")."""
        lines = self.net.listing("qcnf pp u", "QCNF")
        out = set()
        for line in lines:
            cells = [c.strip() for c in line.split("|")]
            if len(cells) > 6 and re.fullmatch(r"[0-9A-F]{5}", cells[0]) and \
                    FIRST_BUSY_UID <= int(cells[0], 16) < FIRST_BUSY_UID + BUSY_USERS:
                out.add(cells[5])
        return out

    def locate_until_complete(self, site, cvn, period, timeout):
        """The handset locates at the site every `period` seconds until the central record
        names that site with the move complete (a wait of at most `timeout` seconds); the
        seconds from the first locate to that record."""
        first = time.monotonic()
        while True:
            site.push(locate_event(IPEI))
            until = time.monotonic() + period
            while time.monotonic() < until:
                if self.row() == (pari(cvn), pari(cvn), "COMPLETE"):
                    return time.monotonic() - first
                time.sleep(0.2)
            self.assertLess(time.monotonic() - first, timeout,
                            "the handset at CVN %d was not served: %s" % (cvn, self.row()))

    def test_walk_back_while_ds_is_busy_at_the_old_site(self):
        delay = {"match": {"element": "GetPP"}, "action": "delay",
                 "params": {"seconds": ANSWER_DELAY}}
        self.launch(busy=BUSY_USERS, rules_a=[delay])
        h, a, b = self.h, self.a, self.b
        # The central changes: DS asks A for each of these users again (480 GetPP queued).
        read_before = len(a.received("GetPP"))
        read = lambda: len(a.received("GetPP")) - read_before
        mark = len(h.lines)
        for i in range(BUSY_USERS):
            h.send("qcnf test pp chg usr %d name Changed%d" % (FIRST_BUSY_UID + i, i))
        done = h.wait_for(r"qcnf test: result 0$", start=mark, timeout=120)
        for _ in range(BUSY_USERS - 1):
            done = h.wait_for(r"qcnf test: result 0$", start=done + 1, timeout=120)
        a.wait(lambda: read() >= 50, timeout=120, what="DS reading at A")
        # A -> B: the move completes at B, then the handset walks straight back.
        b.push(locate_event(IPEI))
        b.wait(lambda: self.row() == (pari(SITE_B), pari(SITE_B), "COMPLETE"), timeout=120,
               what="the move to B complete")
        self.assertGreater(BUSY_USERS - read(), 100,
                           "DS's queue at A ran empty before the walk back: no test")
        # Back at A, locating every 2 s: served while DS's own reads at A are still queued
        # (a few round trips; the fault waited until the queue ran empty and longer). The
        # wait is generous for a loaded machine; the count is what tells.
        served = self.locate_until_complete(a, SITE_A, 2.0, 120.0)
        print("walk back: served at A %.1f s after its first locate there, %d of DS's %d reads "
              "at A still queued" % (served, BUSY_USERS - read(), BUSY_USERS), flush=True)
        self.assertLess(read(), BUSY_USERS,
                        "the move back waited until DS's reads at A ran out")
        b.wait(lambda: not b.db.find(DEV, "ipei", IPEI), timeout=120,
               what="the handset removed from B")
        at_a = a.wait(lambda: a.db.find(DEV, "ipei", IPEI), timeout=60, what="the handset at A")
        self.assertIsNotNone(at_a)
        # Every central change made before the moves is there: centrally and at A.
        for i in range(BUSY_USERS):
            uid = FIRST_BUSY_UID + i
            want = "Changed%d" % i
            a.wait(lambda: a.db.get(USER, FIRST_BUSY_LOCAL + i) is not None
                   and a.db.get(USER, FIRST_BUSY_LOCAL + i).get("name") == want,
                   timeout=300, what="user %d changed at A" % uid)
        self.assertEqual(self.central_names(), {"Changed%d" % i for i in range(BUSY_USERS)})
        self.assertIsNone(h.proc.poll(), "HVN exited")

    def test_a_device_the_file_writes_in_another_form_is_stored_canonical_and_served(self):
        # The file writes the handset's IPEI without its blanks, its UAK enciphered under
        # that text; A reports it in the canonical form, as sites do.
        bare = IPEI.replace(" ", "")
        uak = bytes(range(0xA0, 0xB0))
        self.launch(file_ipei=bare, uak=uak)
        h, b = self.h, self.b
        self.assertEqual(len(h.matching(r"QCNF: configuration file: 1 device IPEI\(s\) in "
                                        r"another written form")), 1)
        # DS paired A's report with the one central device: no second device was made.
        listed = self.net.listing("qcnf pp d", "QCNF")
        self.assertEqual(len([l for l in listed if "| %s |" % IPEI in l]), 1, "\n".join(listed))
        self.assertEqual([l for l in listed if bare in l], [])
        # A locate at B finds the device by its IPEI: the move completes there, and B got
        # the handset's UAK, enciphered under its IPEI as a site deciphers it.
        self.locate_until_complete(b, SITE_B, 2.0, 120.0)
        at_b = b.wait(lambda: b.db.find(DEV, "ipei", IPEI), timeout=60, what="the handset at B")
        self.assertEqual(b.db.get(DEV, at_b).get("uak"), hvnconfig.encipher_uak(uak, IPEI))
        listed = self.net.listing("qcnf pp d", "QCNF")
        self.assertEqual(len([l for l in listed if "| %s |" % IPEI in l]), 1, "\n".join(listed))
        # Saved in the store's form, the UAK enciphered under the canonical IPEI.
        conf = os.path.join(self.net.root, "var/opt/hvn/hvn_conf.txt")

        def saved():
            with open(conf, "rb") as f:
                rows = [[c.strip() for c in l.split(b"|")] for l in f.read().split(b"\r\n")]
            return [r for r in rows if r[0] == b"PPD" and r[1] == b"%d" % GLOBAL_PPN]
        b.wait(lambda: [r[4] for r in saved()] == [IPEI.encode()], timeout=60,
               what="the store saved the canonical IPEI")
        self.assertEqual(saved()[0][9], hvnconfig.encipher_uak(uak, IPEI).encode())

    def test_a_refused_handset_ends_the_attach_at_once_and_the_next_locate_is_served(self):
        # B refuses the first SetPP that gives it the handset, as a site whose number is
        # still in use does. The exit period is long: only the refusal can end the attach.
        refuse = {"match": {"element": "SetPP", "child": {"pp": {"ppnSec": GLOBAL_PPN}},
                            "nth": 1},
                  "action": "error", "params": {"code": "EExist", "info": "num in use"}}
        self.launch(rules_b=[refuse], durations={"rh_exit": 600000})
        h, b = self.h, self.b
        before = self.row()
        mark = len(h.lines)
        b.push(locate_event(IPEI))
        b.wait_received("SetPP", timeout=60)
        h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE" % GLOBAL_PPN,
                   start=mark, timeout=60)
        self.assertEqual(self.row(), before)
        self.assertIsNone(b.db.find(DEV, "ipei", IPEI))
        # The next locate is served: the move completes at B.
        self.locate_until_complete(b, SITE_B, 2.0, 120.0)

    def test_a_normal_move_logs_nothing_above_level_2(self):
        self.launch()
        h, a, b = self.h, self.a, self.b
        mark = len(h.lines)
        b.push(locate_event(IPEI))
        b.wait(lambda: self.row() == (pari(SITE_B), pari(SITE_B), "COMPLETE"), timeout=120,
               what="the move to B complete")
        a.wait(lambda: not a.db.find(DEV, "ipei", IPEI), timeout=120,
               what="the handset removed from A")
        h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE" % GLOBAL_PPN,
                   start=mark, timeout=120)
        # Back to A as well, and its end.
        mark2 = len(h.lines)
        a.push(locate_event(IPEI))
        a.wait(lambda: self.row() == (pari(SITE_A), pari(SITE_A), "COMPLETE"), timeout=120,
               what="the move to A complete")
        h.wait_for(r"\[%04d\]\[01\|00\] >> << state/event \[ATTACH\] DELETE" % GLOBAL_PPN,
                   start=mark2, timeout=120)
        with h.cv:
            shown = [l for l in h.lines[mark:] if (level(l) or 0) in (3, 4, 5)]
        self.maxDiff = None
        self.assertEqual(shown, [])


if __name__ == "__main__":
    unittest.main()
