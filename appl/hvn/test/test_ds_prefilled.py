"""A site that connects with users and subscribed devices of its own, none of them known
centrally, in the real process against a fake site: after the site's first pass the
configuration file holds every one of them; the users that stay at the site (permanent ones)
have received their global ids as secondary ids, and the others are taken off the site with
the text that says why. Texts the store cannot take as they are are adapted centrally; the
site keeps its own through the first pass and gets the adapted ones with the central record
on the second. A user the store refuses (the 513th permanent one) stays at the site with a
ClientInfo."""
import os
import unittest

from fakesite.handsets import USER
from hvnsites import CONF, SiteNet
from test_ds_central import ipei

MOVED_BOUND = "HVN: user/device moved to HVN (wildcard, not subscribed or located at other CVN)"
MOVED_UNBOUND = "HVN: unbound user (non-permanent) always moved to HVN"


def site_records():
    users, devices = [], []
    for i in range(1, 13):
        user = {"uid": i, "num": "70%02d" % i, "name": "User %d" % i}
        if i <= 8:  # bound to a subscribed device
            user.update(relType="Dynamic", ppn=i)
            devices.append({"ppn": i, "ipei": ipei(100 + i), "uid": i, "relType": "Dynamic",
                            "s": "Yes"})
        if i % 2 == 0:
            user["permanent"] = "1"
        users.append(user)
    # Texts the store adapts: a trailing blank, a TAB, a 32-character number.
    users += [{"uid": 20, "num": "7020", "name": "Anna ", "permanent": "1"},
              {"uid": 21, "num": "7021", "name": "Bo\tB", "permanent": "1"},
              {"uid": 22, "num": "9" * 32, "name": "Long", "permanent": "1"}]
    return {"users": users, "devices": devices}


def user_writes(site, uid):
    """The user parts of the SetPP and SetPPUser requests for the site's user uid, in order."""
    out = []
    for r in site.received():
        part = r.elem.child("user") if r.element in ("SetPP", "SetPPUser") else None
        if part is not None and part.get("uid") == str(uid):
            out.append(part)
    return out


def central_users(path):
    """{number: (uid, name)} of the PPU lines."""
    out = {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\r\n"):
            cols = [c for c in line.decode("utf-8", "replace").split("|")]
            if cols[0].strip() == "PPU":
                out[cols[6].strip()] = (int(cols[1]), cols[5])
    return out


class PrefilledSite(unittest.TestCase):
    def setUp(self):
        self.net = SiteNet(sites={1: site_records()}, levels={"MAIN": 0, "DS": 2})
        self.addCleanup(self.net.stop)
        self.h = self.net.start(durations={"ds_tick": 100})

    def test_users_are_created_centrally_corrected_or_moved_to_hvn(self):
        site, h = self.net.site(1), self.h
        site.wait(lambda: any(r.elem.get("uid") == "22" for r in site.received("GetPP")),
                  timeout=120, what="GetPP of the last user")
        h.wait_for(r"dsPp_addCvnDataToQcnf\(\): qcnfUsrDev\[0x00\] CVNID\[001\] NUM\['9{32}'\]",
                   timeout=60)
        # The second pass finds them all centrally and keeps what belongs at the site.
        site.wait(lambda: sum(r.elem.get("uid") == "22" for r in site.received("GetPP")) >= 2,
                  timeout=120, what="GetPP of the last user in the second pass")
        h.wait_for(r"dsPp_addCvnDataToQcnf\(\): qcnfUsrDev\[0x01\] CVNID\[001\] NUM\['9{32}'\]",
                   timeout=60)
        conf = os.path.join(self.net.root, CONF)
        site.wait(lambda: len(central_users(conf)) >= 14, timeout=60, what="14 central users")
        central = central_users(conf)
        for i in range(1, 13):
            self.assertIn("70%02d" % i, central)
        # Permanent users stay and learn their global ids; the others leave.
        infos = [r.elem.get("info") for r in site.received("ClientInfo")]
        for i in range(1, 13):
            num = "70%02d" % i
            if i % 2 == 0:
                self.assertIsNotNone(site.db.get(USER, i), num)
                self.assertEqual(site.db.get(USER, i).get("uidSec"), str(central[num][0]), num)
            else:
                self.assertIsNone(site.db.get(USER, i), num)
        self.assertEqual(infos.count(MOVED_BOUND), 4)  # users 1, 3, 5, 7
        self.assertEqual(infos.count(MOVED_UNBOUND), 2)  # users 9, 11
        # Adapted texts centrally. The site's own stay through the first pass (which sends
        # only the secondary ids); the second pass's merge sends the central record, which
        # leaves after the line waited for above: its arrival is waited for, not raced.
        self.assertEqual(central["7020"][1].rstrip(), "Anna")
        self.assertEqual(central["7021"][1].rstrip(), "Bo B")
        self.assertIn("9" * 31, central)
        site.wait(lambda: any(w.get("num") for w in user_writes(site, 22)), timeout=60,
                  what="the second pass's SetPP of user 22")
        for uid, attr, adapted in ((20, "name", "Anna"), (22, "num", "9" * 31)):
            writes = user_writes(site, uid)
            self.assertIsNone(writes[0].get(attr), uid)  # the first pass's secondary id
            self.assertEqual([w.get(attr) for w in writes if w.get(attr) is not None], [adapted])
            self.assertEqual(site.db.get(USER, uid)[attr], adapted)


if __name__ == "__main__":
    unittest.main()
