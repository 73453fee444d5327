"""Central changes of a user carried out to the sites, in the real process against three
fake sites that hold the same permanent user: a change made with the test console ("qcnf
test pp chg") makes each site send its copy (GetPP for its local uid) and then receive the
central values with the central stamps (SetPP); a deletion goes to every holder at once,
after which DS knows nothing of the user."""
import re
import unittest

from fakesite import hvnconfig
from fakesite.handsets import USER
from hvnsites import SiteNet

SITES = (1, 2, 3)
GLOBAL_UID = 10


def local_uid(cvn):
    return 4 + cvn


def site_records(cvn):
    return {"users": [{"uid": local_uid(cvn), "uidSec": GLOBAL_UID, "num": "1000", "name": "Old",
                       "permanent": "1", "timeStamp": 100, "timeStampAdmin": 100}]}


def central_records():
    return hvnconfig.pp_lines([hvnconfig.User(GLOBAL_UID, "1000", name="Old", permanent=True)], [])


def set_pp_of(site, uid, since):
    out = []
    for r in site.received("SetPP")[since:]:
        user = r.elem.child("user")
        if user is not None and user.get("uid") == str(uid):
            out.append(r)
    return out


def get_pp_of(site, uid, since):
    return [r for r in site.received("GetPP")[since:] if r.elem.get("uid") == str(uid)]


class Propagation(unittest.TestCase):
    def setUp(self):
        self.net = SiteNet(sites={c: site_records(c) for c in SITES},
                           levels={"MAIN": 0, "DS": 2}, central=central_records())
        self.addCleanup(self.net.stop)
        self.h = self.net.start(durations={"ds_tick": 100})
        # Every site's first pass has reconciled the user: its maps pair it with user 10.
        for cvn in SITES:
            self.h.wait_for(r"qcnfUsrDev\[0x01\] CVNID\[%03d\] NUM\['1000'\]" % cvn, timeout=120)
        self.wait_maps(lambda maps: len(maps) == len(SITES))

    def maps(self):
        """{cvn: local uid} of the user maps of global user 10, and whether its key is known."""
        h = self.h
        mark = len(h.lines)
        h.send("ds dump usr")
        h.send("ds dump help")
        end = h.wait_for(r"usage: ds \[cmd\]", start=mark, timeout=60)
        maps, key = {}, False
        for l in h.lines[mark:end]:
            m = re.search(r"UID\[%05d\] - \((\d{3}),(\d{5})\)" % GLOBAL_UID, l)
            if m:
                maps[int(m.group(1))] = int(m.group(2))
            key = key or ("globUID[%05d] - " % GLOBAL_UID) in l
        return maps, key

    def wait_maps(self, predicate):
        for _ in range(100):
            maps, key = self.maps()
            if predicate(maps):
                return maps, key
        self.fail("the maps never did: %s" % (maps,))

    def console(self, command):
        mark = len(self.h.lines)
        self.h.send(command)
        self.h.wait_for(r"qcnf test: result 0$", start=mark)

    def test_a_change_is_asked_for_and_then_sent_and_a_deletion_reaches_every_holder(self):
        sites = {c: self.net.site(c) for c in SITES}
        maps, key = self.maps()
        self.assertEqual(maps, {c: local_uid(c) for c in SITES})
        self.assertTrue(key)
        for change, value, attr in (("name", "New", "name"), ("number", "2000", "num")):
            with self.subTest(change):
                marks = {c: (len(s.received("GetPP")), len(s.received("SetPP")))
                         for c, s in sites.items()}
                self.console("qcnf test pp chg usr %d %s %s" % (GLOBAL_UID, change, value))
                stamps = set()
                for c, s in sites.items():
                    uid = local_uid(c)
                    s.wait(lambda: get_pp_of(s, uid, marks[c][0]), timeout=60,
                           what="GetPP of uid %d" % uid)
                    s.wait(lambda: any(r.elem.child("user").get(attr) == value
                                       for r in set_pp_of(s, uid, marks[c][1])),
                           timeout=60, what="SetPP of uid %d with %s" % (uid, value))
                    sent = [r for r in set_pp_of(s, uid, marks[c][1])
                            if r.elem.child("user").get(attr) == value][0]
                    # Asked for first, then sent the central values.
                    self.assertLess(get_pp_of(s, uid, marks[c][0])[0].t, sent.t)
                    self.assertEqual(s.db.get(USER, uid)[attr], value)
                    stamps.add(sent.elem.child("user").get("timeStampAdmin"))
                # The same central stamp everywhere, newer than the sites' own.
                self.assertEqual(len(stamps), 1, stamps)
                self.assertGreater(int(stamps.pop()), 100)

        marks = {c: len(s.received("SetPP")) for c, s in sites.items()}
        self.console("qcnf test pp del usr %d" % GLOBAL_UID)
        for c, s in sites.items():
            uid = local_uid(c)
            s.wait(lambda: set_pp_of(s, uid, marks[c]), timeout=60, what="SetPP deleting it")
            deletion = set_pp_of(s, uid, marks[c])[0]
            self.assertIn(deletion.elem.get("deletedUser"), ("1", "true"))
            self.assertIsNone(s.db.get(USER, uid))
        maps, key = self.maps()
        self.assertEqual(maps, {})
        self.assertFalse(key)

    def test_a_changed_configuration_text_is_a_change_of_its_user(self):
        sites = {c: self.net.site(c) for c in SITES}
        marks = {c: len(s.received("GetPP")) for c, s in sites.items()}
        # The user's configuration text is the stored file 0x10002 + its UID.
        self.console("qcnf test file %d coa%d a=1" % (0x10002 + GLOBAL_UID, GLOBAL_UID))
        self.h.wait_for(re.escape("NTF pp zcm modified  forward to pp modified: UID[%05d]"
                                  % GLOBAL_UID), timeout=60)
        for c, s in sites.items():
            uid = local_uid(c)
            s.wait(lambda: get_pp_of(s, uid, marks[c]), timeout=60, what="GetPP of uid %d" % uid)


if __name__ == "__main__":
    unittest.main()
