"""What a site changes or deletes on its own, in the real process against three fake sites
that hold the same permanent user with its fixed device and report their changes with
configuration events: an edit with a newer administration stamp reaches the central record
through one GetPP; a deletion at one site deletes the pair centrally and at the other
sites; a user deleted centrally while a site is away is deleted there when it is back, not
created again."""
import os
import re
import unittest

from fakesite import hvnconfig
from fakesite.handsets import DEV, USER
from hvnsites import CONF, SiteNet
from test_ds_central import ipei
from test_ds_prefilled import central_users

SITES = (1, 2, 3)
GLOBAL_UID, GLOBAL_PPN = 10, 20
IPEI = ipei(20)


def local_uid(cvn):
    return 4 + cvn


def local_ppn(cvn):
    return 7 + cvn


def site_settings(cvn):
    return {"pp_events": True, "pp_event_records": True,
            "users": [{"uid": local_uid(cvn), "uidSec": GLOBAL_UID, "num": "1000", "name": "Old",
                       "permanent": "1", "relType": "Fixed", "ppn": local_ppn(cvn),
                       "timeStamp": 100, "timeStampAdmin": 100}],
            "devices": [{"ppn": local_ppn(cvn), "ppnSec": GLOBAL_PPN, "ipei": IPEI,
                         "uid": local_uid(cvn), "relType": "Fixed", "s": "Yes"}]}


def central_records():
    users = [hvnconfig.User(GLOBAL_UID, "1000", name="Old", permanent=True, ppn=GLOBAL_PPN,
                            rel=22)]
    devices = [hvnconfig.Device(GLOBAL_PPN, IPEI, uid=GLOBAL_UID, rel=22, subscr=3)]
    return hvnconfig.pp_lines(users, devices)


def conf_has(root, text):
    with open(os.path.join(root, CONF), "rb") as f:
        return text in f.read()


class SiteEventsBase(unittest.TestCase):
    """The sites SITES with their settings from settings(cvn), HVN started, each site's first
    pass through."""
    SITES = SITES

    @staticmethod
    def settings(cvn):
        return site_settings(cvn)

    def setUp(self):
        self.net = SiteNet(sites={c: self.settings(c) for c in self.SITES},
                           levels={"MAIN": 0, "DS": 1}, central=central_records())
        self.addCleanup(self.net.stop)
        self.h = self.net.start(durations={"ds_tick": 100})
        for cvn in self.SITES:
            self.h.wait_for(r"qcnfUsrDev\[0x33\] CVNID\[%03d\] NUM\['1000'\]" % cvn, timeout=120)
        self.sites = {c: self.net.site(c) for c in self.SITES}
        # The pass has reached the rooms: what DS sent for the users is answered, so that
        # no SetPP of the first pass meets a test's own edit.
        for s in self.sites.values():
            s.wait_received("GetConferenceRoom", timeout=120)
        self.conf = os.path.join(self.net.root, CONF)

    def delete_while_away(self):
        """Site 3 goes away, then the user is deleted centrally; returns the site."""
        away, h = self.sites[3], self.h
        away.go_down()
        # HVN tries to connect again and is refused: the site is away.
        h.wait_for(r"Connection to CVN\[3\] failed", timeout=60)
        mark = len(h.lines)
        h.send("qcnf test pp del usr %d" % GLOBAL_UID)
        h.wait_for(r"qcnf test: result 0$", start=mark)
        self.wait_conf(lambda users: "1000" not in users, "the user gone centrally")
        return away

    def return_and_expect_deleted(self, away):
        """The site comes back and is told to delete the user."""
        sets = len(away.received("SetPP"))
        away.come_up()
        away.wait(lambda: any(r.elem.get("deletedUser") in ("1", "true")
                              for r in away.received("SetPP")[sets:]),
                  timeout=120, what="the user deleted at the site")
        self.assertIsNone(away.db.get(USER, local_uid(3)))

    def wait_conf(self, predicate, what):
        site = self.sites[1]
        site.wait(lambda: predicate(central_users(self.conf)), timeout=60, what=what)


class SiteEvents(SiteEventsBase):
    def test_a_site_edit_with_a_newer_stamp_is_taken_through_one_get_pp(self):
        site, h = self.sites[1], self.h
        mark = len(site.received("GetPP"))
        line_mark = len(h.lines)
        site.db.clock = 2000000000
        site.db.local_edit(USER, local_uid(1), {"name": "Edited"})
        site.report_changes()
        self.wait_conf(lambda users: users.get("1000", (0, ""))[1].strip() == "Edited",
                       "the site's name centrally")
        # The event asked for the record, and its answer was merged.
        h.wait_for(re.escape("dsPp_syncUsrFromCVN() CVNID[001]  locUID[%05d]  secUID[%05d]"
                             % (local_uid(1), GLOBAL_UID)), start=line_mark)
        asked = [r for r in site.received("GetPP")[mark:]
                 if r.elem.get("uid") == str(local_uid(1))]
        self.assertGreaterEqual(len(asked), 1)

    def test_a_site_deletion_is_taken_centrally_and_reaches_the_other_sites(self):
        marks = {c: (len(s.received("DeletePPUser")), len(s.received("DeletePPDev")))
                 for c, s in self.sites.items()}
        self.sites[1].db.local_delete(USER, local_uid(1))  # its fixed device goes with it
        self.sites[1].report_changes()
        for c in (2, 3):
            s = self.sites[c]
            s.wait(lambda: len(s.received("DeletePPUser")) > marks[c][0], timeout=60,
                   what="DeletePPUser at site %d" % c)
            self.assertEqual([r.elem.get("uid") for r in s.received("DeletePPUser")[marks[c][0]:]],
                             [str(local_uid(c))])
            self.assertEqual([r.elem.get("ppn") for r in s.received("DeletePPDev")[marks[c][1]:]],
                             [str(local_ppn(c))])
            s.wait(lambda: s.db.get(USER, local_uid(c)) is None, timeout=60, what="deleted")
            self.assertIsNone(s.db.get(DEV, local_ppn(c)))
        self.wait_conf(lambda users: "1000" not in users, "the user gone centrally")
        self.assertFalse(conf_has(self.net.root, IPEI.encode()))
        # The site that deleted it got nothing back.
        self.assertEqual(len(self.sites[1].received("DeletePPUser")), marks[1][0])

    def test_a_user_deleted_while_its_site_was_away_is_deleted_there(self):
        self.return_and_expect_deleted(self.delete_while_away())
        self.assertNotIn("1000", central_users(self.conf))


if __name__ == "__main__":
    unittest.main()
