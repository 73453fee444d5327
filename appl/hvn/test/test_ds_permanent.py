"""Permanent users at the sites, in the real process against two fake sites that report
their changes: the permanent users a site lacks are pushed to it after its first pass, each
once, highest UID first; a user made permanent centrally reaches every active site at once;
a permanent user deleted at a site while it was away comes back after the reconnection."""
import unittest

from fakesite import hvnconfig
from fakesite.handsets import USER
from hvnsites import SiteNet

SITES = (1, 2)
MISSED = range(1, 13)  # central permanent users that no site holds at first


def number(uid):
    return "80%02d" % uid


def provided(site):
    """The global UIDs of the users the site was sent as new records (uid 0), in order."""
    out = []
    for r in site.received("SetPP"):
        user = r.elem.child("user")
        if user is not None and user.get("uid", "0") == "0":
            out.append(int(user.get("uidSec")))
    return out


def held(site):
    """{uidSec: user attributes} of the site's users."""
    return {int(u.get("uidSec", "0")): u for u in site.db.all(USER)}


class PermanentUsers(unittest.TestCase):
    def setUp(self):
        users = [hvnconfig.User(uid, number(uid), name="P%d" % uid, permanent=True)
                 for uid in MISSED]
        self.net = SiteNet(sites={c: {"pp_events": True} for c in SITES},
                           levels={"MAIN": 0, "DS": 1},
                           central=hvnconfig.pp_lines(users, []))
        self.addCleanup(self.net.stop)
        self.h = self.net.start(durations={"ds_tick": 100})
        self.sites = {c: self.net.site(c) for c in SITES}
        for s in self.sites.values():
            s.wait(lambda s=s: set(held(s)) >= set(MISSED), timeout=120,
                   what="the missed permanent users at the site")

    def test_missed_users_are_pushed_once_each_highest_first(self):
        for cvn, s in self.sites.items():
            self.assertEqual(provided(s), sorted(MISSED, reverse=True), cvn)
            users = held(s)
            for uid in MISSED:
                self.assertEqual(users[uid]["num"], number(uid))
                self.assertIn(users[uid].get("permanent"), ("1", "true"))

    def test_a_user_made_permanent_reaches_every_active_site(self):
        marks = {c: len(s.received("SetPP")) for c, s in self.sites.items()}
        mark = len(self.h.lines)
        self.h.send("qcnf test pp add usr 500 7500 perm")
        self.h.wait_for(r"qcnf test: result 0$", start=mark)
        for cvn, s in self.sites.items():
            s.wait(lambda s=s: 500 in held(s), timeout=60, what="user 500 at the site")
            new = [r.elem.child("user") for r in s.received("SetPP")[marks[cvn]:]]
            self.assertEqual([(u.get("uid", "0"), u.get("uidSec"), u.get("num")) for u in new
                              if u is not None and u.get("uidSec") == "500"][:1],
                             [("0", "500", "7500")], cvn)
            self.assertIn(held(s)[500].get("permanent"), ("1", "true"))

    def test_a_user_deleted_while_its_site_was_away_comes_back(self):
        away, h = self.sites[2], self.h
        away.go_down()
        h.wait_for(r"Connection to CVN\[2\] failed", timeout=60)
        gone = held(away)[5]
        away.db.local_delete(USER, int(gone["uid"]))
        away.db.take_changes()  # the site was away: nobody heard of it
        sets = len(provided(away))
        away.come_up()
        away.wait(lambda: 5 in held(away), timeout=120, what="user 5 back at the site")
        self.assertEqual(provided(away)[sets:], [5])
        self.assertEqual(held(away)[5]["num"], number(5))
        # Only the missing one came again: the site's other copies were reconciled.
        self.assertEqual(sorted(held(away)), list(MISSED))
        self.assertFalse(any(r.elem.get("deletedUser") in ("1", "true")
                             for r in away.received("SetPP")))


if __name__ == "__main__":
    unittest.main()
