"""Central changes survive a crash of HVN at a random moment, in the real process against
three fake TLS sites that sync all the while: 200 changes of permanent users over QAXI
(creations, which every site is sent with the new central id, changes of the name, and
deletions), HVN killed (SIGKILL) at a moment drawn from a seed (printed; HVN_TEST_SEED
repeats it) with one change sent and not yet answered, started again on the same folder, the
rest of the changes made. Afterwards no change the client was answered is lost, no deleted
user comes back centrally or at a site, the sites hold exactly the central permanent users,
and the sites' own users are neither changed nor deleted."""
import os
import random
import re
import sys
import time
import unittest
import xml.etree.ElementTree as ET

import testcerts
from fakesite.handsets import DEV, USER
from hvnproc import listen_port
from hvnsites import CONF, SiteNet
from qaxi_client import QaxiClient
from test_ds_durable import central_records, number, seeded, site_ipei
from test_qaxi_users import user_request

SITES = (1, 2, 3)
CHANGES = 200
PASSWORD = "Rk-admin.4711"
# The store's default writer period: at the kill the file lags behind what was answered.
DURATIONS = {"ds_tick": 100, "qcnf_writer": 30000}
PER_SITE = 20


def perm_number(k):
    return "7%03d" % k


class RandomKill(unittest.TestCase):
    def setUp(self):
        seed = int(os.environ.get("HVN_TEST_SEED") or random.SystemRandom().randrange(1 << 31))
        print("random kill: seed %d (HVN_TEST_SEED repeats it)" % seed, file=sys.stderr)
        self.rng = random.Random(seed)
        sites = {}
        for c in SITES:
            s = seeded(c)
            s["users"], s["devices"] = s["users"][:PER_SITE], s["devices"][:PER_SITE]
            s["pp_events"] = True  # as a real site reports its changes
            sites[c] = s
        self.net = SiteNet(sites=sites, levels={"MAIN": 0, "QCNF": 3, "QAXI": 2},
                           accounts=[(0, "hvn", PASSWORD)])
        self.addCleanup(self.net.stop)
        testcerts.install_qaxi_server(self.net.root)
        # num -> (uid, name) of the permanent users as the client was last answered
        self.live = {}
        self.deleted = set()

    def start(self):
        port = listen_port()
        h = self.net.start(durations=DURATIONS, args=("-qaxis", str(port)))
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        c = QaxiClient(port, timeout=60)
        self.addCleanup(c.close)
        answer = c.open("hvn", PASSWORD)
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        return h, c

    def next_change(self, k):
        """The text of change k and what it does: ("create", num, name), ("change", num,
        name) or ("delete", num, None), drawn from the seed."""
        roll = self.rng.random()
        if not self.live or roll < 0.45 or len(self.live) < 3:
            num, name = perm_number(k), "C%d" % k
            return (user_request("CreatePPUser", {"num": num, "name": name, "permanent": "true"},
                                 seq=k), ("create", num, name))
        num = self.rng.choice(sorted(self.live))
        uid = self.live[num][0]
        if roll < 0.8:
            name = "N%d" % k
            return (user_request("SetPPUser", {"uid": uid, "name": name}, seq=k),
                    ("change", num, name))
        return '<DeletePPUser seq="%d" uid="%d"/>' % (k, uid), ("delete", num, None)

    def answered(self, what, answer):
        kind, num, name = what
        a = ET.fromstring(answer)
        self.assertIsNone(a.get("errCode"), answer)
        if kind == "create":
            self.live[num] = (int(a.find("user").get("uid")), name)
        elif kind == "change":
            self.live[num] = (self.live[num][0], name)
        else:
            del self.live[num]
            self.deleted.add(num)

    def settle_in_doubt(self, c, what):
        """The change sent before the kill and never answered: either outcome may stand."""
        kind, num, name = what
        a = ET.fromstring(c.ask_raw('<GetPPUserByNumber num="%s"/>' % num))
        user = a.find("user")
        if kind == "create" and user is not None:
            self.live[num] = (int(user.get("uid")), user.get("name"))
        elif kind == "change":
            self.assertIsNotNone(user, "a changed user is gone: %s" % num)
            self.assertIn(user.get("name"), (name, self.live[num][1]))
            self.live[num] = (self.live[num][0], user.get("name"))
        elif kind == "delete" and user is None:
            del self.live[num]
            self.deleted.add(num)

    def check_central(self, c):
        for num, (uid, name) in self.live.items():
            user = ET.fromstring(c.ask_raw('<GetPPUserByNumber num="%s"/>' % num)).find("user")
            self.assertIsNotNone(user, "answered user lost: %s" % num)
            self.assertEqual((int(user.get("uid")), user.get("name")), (uid, name), num)
        for num in self.deleted - set(self.live):
            a = ET.fromstring(c.ask_raw('<GetPPUserByNumber num="%s"/>' % num))
            self.assertEqual(a.get("errCode"), "ENoEnt", "deleted user back: %s" % num)

    def site_state(self, cvn):
        """({num: (uidSec, name)} of the permanent users, {local uid: user} of the others)."""
        perm, own = {}, {}
        for u in self.net.site(cvn).db.all(USER):
            if u["num"].startswith("7"):
                perm[u["num"]] = (int(u.get("uidSec", "0")), u.get("name"))
            else:
                own[int(u["uid"])] = u
        return perm, own

    def converged(self):
        want = {num: (uid, name) for num, (uid, name) in self.live.items()}
        for cvn in SITES:
            perm, own = self.site_state(cvn)
            if perm != want or len(own) != PER_SITE:
                return False
            if any(not int(u.get("uidSec", "0")) for u in own.values()):
                return False
        return True

    def test_changes_survive_a_kill_at_a_random_moment(self):
        kill_after = self.rng.randint(20, CHANGES - 30)
        delay = self.rng.uniform(0, 0.3)
        h, c = self.start()
        k = 1
        while k <= kill_after:
            text, what = self.next_change(k)
            self.answered(what, c.ask_raw(text))
            k += 1
        # The next change is on its way when HVN dies.
        text, in_doubt = self.next_change(k)
        c.sock.sendall(text.encode("utf-8") + b"\0")
        time.sleep(delay)
        h.kill()
        for pipe in (h.proc.stdin, h.proc.stdout):
            pipe.close()
        c.close()
        print("random kill: killed %.3f s after change %d was answered" % (delay, kill_after),
              file=sys.stderr)

        h, c = self.start()
        self.settle_in_doubt(c, in_doubt)
        self.check_central(c)
        for k in range(k + 1, CHANGES + 1):
            text, what = self.next_change(k)
            self.answered(what, c.ask_raw(text))
        self.check_central(c)

        deadline = time.monotonic() + 180
        while not self.converged():
            self.assertLess(time.monotonic(), deadline, "the sites did not converge: %s" %
                            {cvn: self.site_state(cvn)[0] for cvn in SITES})
            time.sleep(0.5)
        self.check_central(c)
        c.close()
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(timeout=120), 0)

        users, devices, _ = central_records(os.path.join(self.net.root, CONF))
        for num in self.deleted - set(self.live):
            self.assertNotIn(num, users)
        for num, (uid, _) in self.live.items():
            self.assertEqual(users.get(num), [uid], num)
        for cvn in SITES:
            site = self.net.site(cvn)
            _, own = self.site_state(cvn)
            # The site's own users: none changed or deleted, each paired with the central
            # user of its number.
            for i in range(1, PER_SITE + 1):
                num = number(cvn, i)
                self.assertEqual((own[i]["num"], own[i]["name"]), (num, "U%d-%d" % (cvn, i)))
                self.assertEqual(users.get(num), [int(own[i]["uidSec"])], num)
                dev = site.db.get(DEV, i)
                self.assertIsNotNone(dev, (cvn, i))
                self.assertEqual(dev["ipei"], site_ipei(cvn, i))
                self.assertEqual(int(dev["ppnSec"]), devices[site_ipei(cvn, i)][0])
            for doc in site.received("DeletePPDev"):
                self.assertGreater(int(doc.elem.get("ppn")), PER_SITE, cvn)
            for doc in site.received("DeletePPUser"):
                self.assertGreater(int(doc.elem.get("uid")), PER_SITE, cvn)
            for doc in site.received("SetPP"):
                user = doc.elem.child("user")
                if doc.elem.get("deletedUser") in ("1", "true") and user is not None:
                    self.assertFalse(user.get("num", "7").startswith("5"), (cvn, user.get("num")))
                    self.assertGreater(int(user.get("uid", "0")), PER_SITE, cvn)


if __name__ == "__main__":
    unittest.main()
