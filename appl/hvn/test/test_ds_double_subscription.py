"""A handset subscribed at two sites, in the real process against two fake sites over TLS:
site 1 holds it as the central records say, site 2 holds the same IPEI bound to a user of
its own. The stamps decide: with no central user of site 2's number (code 112) the
subscription data and stamps decide whether site 2 is told of the double subscription,
gives way, or has its binding taken centrally; with site 2's user known centrally and bound
to another device (115, or 19 when the handset's central device is unbound) the relation
stamps decide whether site 2's binding is taken centrally, its device deleted there, or its
user and device deleted there."""
import re
import unittest
from dataclasses import dataclass, field

from fakesite import hvnconfig
from fakesite.handsets import Subscription, subscribed_at
from hvnsites import SiteNet
from test_ds_central import ipei

X, Y = ipei(20), ipei(21)  # the handset subscribed twice; the other user's own handset
OLD, NEW = 1600000000, 1800000000  # site stamps around the central ones (1700000000)
CENTRAL = hvnconfig.User(0, "").ts

# Central user 10 ("1000") bound to device 20 (X); user 11 ("2000") bound to device 21 (Y).
A = hvnconfig.User(10, "1000", name="Anna", ppn=20, rel=20)
B = hvnconfig.User(11, "2000", name="Ben", ppn=21, rel=20)
D1 = hvnconfig.Device(20, X, uid=10, rel=20, subscr=3)
D2 = hvnconfig.Device(21, Y, uid=11, rel=20, subscr=3)
D1_UNBOUND = hvnconfig.Device(20, X, subscr=3)

# Site 1 holds the handset as the central records say, with the central stamps.
AT_SITE_1 = Subscription(8, {"uid": 5, "uidSec": 10, "num": "1000", "name": "Anna",
                             "timeStamp": CENTRAL, "timeStampAdmin": CENTRAL,
                             "timeStampRelation": CENTRAL},
                         device={"ppnSec": 20})
UNBOUND_AT_SITE_1 = Subscription(8, None, device={"ppnSec": 20})
HANDSET = {"timeStamp": CENTRAL, "timeStampAdmin": CENTRAL, "timeStampRelation": CENTRAL,
           "timeStampRoaming": CENTRAL, "timeStampSubscription": CENTRAL}

DOUBLE = ("cannot sync device from CVNID[002]! PP probably subscribed to more than one CVN "
          "system. Which subscription shall survive?",
          "Delete all unneeded subscriptions from the PP and appropriate CVNs or HVN: "
          "PPN[00003], IPEI['%s'] related to usr NUM['%s']")


def at_site_2(number, uid_sec=0, user_relation=CENTRAL, **device):
    """Site 2's user 4 with `number`, bound to the handset as its device 3."""
    return Subscription(3, {"uid": 4, "uidSec": uid_sec, "num": number, "name": "Site two",
                            "timeStamp": CENTRAL, "timeStampAdmin": CENTRAL,
                            "timeStampRelation": user_relation}, device=device)


# The handset reports itself located at site 2 (its PARI, the end of its cloud id), newer
# than the central location.
AT_2 = {"cvnId": "00000002", "timeStampRoaming": NEW}


@dataclass
class Case:
    name: str
    code: int  # the combination DS finds for site 2's record
    users: list
    devices: list
    site1: Subscription
    site2: Subscription
    sets: list  # site 2's SetPPs (see summary())
    infos: bool  # the double-subscription texts reach site 2
    pairs: dict  # central number -> the IPEI of its device afterwards (None: unbound)
    gone: list = field(default_factory=list)  # numbers no longer central


CASES = [
    Case("112: subscription data differ: the site is told of the double subscription",
         112, [A], [D1], AT_SITE_1,
         at_site_2("3000", uak=hvnconfig.encipher_uak(bytes(range(16)), X),
                   timeStampSubscription=NEW),
         [], True, {"1000": X}, ["3000"]),
    Case("112: the central subscription is newer: site 2 unbinds its pair",
         112, [A], [D1], AT_SITE_1, at_site_2("3000", timeStampSubscription=OLD),
         ["U4/0~ P3/0~", "P3/0~"], False, {"1000": X}, ["3000"]),
    Case("112: the site's subscription is newer: its user is created centrally with the device",
         112, [A], [D1], AT_SITE_1, at_site_2("3000", timeStampSubscription=NEW),
         [], False, {"1000": None, "3000": X}),
    Case("115: the site's user and device relations are newer: its binding is taken, the "
         "site's pair keeps it with the central ids",
         115, [A, B], [D1, D2], AT_SITE_1,
         at_site_2("2000", 11, NEW, timeStampRelation=NEW, **AT_2),
         ["U4/11 P3/20"], False, {"1000": None, "2000": X}),
    Case("115: the site's user relation is newer, the device's central one: the device goes",
         115, [A, B], [D1, D2], AT_SITE_1,
         at_site_2("2000", 11, NEW, timeStampRelation=OLD),
         ["U4/11~ P3/0-~"], False, {"1000": X, "2000": Y}),
    Case("115: the central relation is newer: the site's user and device go",
         115, [A, B], [D1, D2], AT_SITE_1, at_site_2("2000", 11, OLD, timeStampRelation=OLD),
         ["U4/11- P3/0-"], False, {"1000": X, "2000": Y}),
    Case("19: the site's relation is newer: the unbound central device is bound to its user; "
         "located elsewhere, the pair leaves site 2",
         19, [B], [D1_UNBOUND, D2], UNBOUND_AT_SITE_1,
         at_site_2("2000", 11, NEW, timeStampRelation=NEW),
         ["U4/11- P3/20-"], False, {"2000": X}),
]


def summary(doc):
    """A SetPP as "U<uid>/<uidSec> P<ppn>/<ppnSec>" for the parts it carries, "-" after a
    deleted one, "~" after an unbound one."""
    out = []
    for tag, kind, deleted in (("U", "user", "deletedUser"), ("P", "pp", "deletedDev")):
        part = doc.elem.child(kind)
        if part is None:
            continue
        ids = ("uid", "uidSec") if kind == "user" else ("ppn", "ppnSec")
        text = tag + "/".join(part.get(i, "0") for i in ids)
        if doc.elem.get(deleted) in ("1", "true"):
            text += "-"
        if part.get("relType") == "Unbound":
            text += "~"
        out.append(text)
    return " ".join(out)


def central(net):
    """({number: (uid, ppn)}, {ppn: (ipei, uid)}) as the store holds them now."""
    ids = lambda text: int(text, 16)
    users, devices = {}, {}
    for line in net.listing("qcnf pp u", "QCNF"):
        cols = [c.strip() for c in line.split("|")]
        if len(cols) > 6 and re.fullmatch(r"[0-9A-F]{5}", cols[0]):
            users[cols[6]] = (ids(cols[0]), ids(cols[2]))
    for line in net.listing("qcnf pp d", "QCNF"):
        cols = [c.strip() for c in line.split("|")]
        if len(cols) > 5 and re.fullmatch(r"[0-9A-F]{5}", cols[0]):
            devices[ids(cols[0])] = (cols[5], ids(cols[2]))
    return users, devices


def pairs(net, numbers):
    """{number: the IPEI of the device it is bound to, None when unbound} for those numbers
    the store holds, both sides of each binding agreeing."""
    users, devices = central(net)
    out = {}
    for number in numbers:
        if number not in users:
            continue
        uid, ppn = users[number]
        dev = devices.get(ppn)
        out[number] = dev[0] if ppn and dev and dev[1] == uid else None
    return out


class DoubleSubscription(unittest.TestCase):
    def run_case(self, case):
        records = subscribed_at(X, {1: case.site1, 2: case.site2}, **HANDSET)
        net = SiteNet(sites=records, levels={"MAIN": 0, "DS": 1},
                      central=hvnconfig.pp_lines(case.users, case.devices))
        try:
            self.check_case(case, net, net.start(durations={"ds_tick": 100}))
        finally:
            net.stop()

    def check_case(self, case, net, h):
        site = net.site(2)
        number = case.site2.user["num"]
        h.wait_for(r"qcnfUsrDev\[0x%02X\] CVNID\[002\] NUM\['%s'\]" % (case.code, number),
                   timeout=120)
        infos = {DOUBLE[0], DOUBLE[1] % (X, number)}
        got = lambda: {r.elem.get("info") for r in site.received("ClientInfo")}
        if case.infos:
            site.wait(lambda: infos <= got(), timeout=60, what="the double-subscription texts")
        site.wait(lambda: len(site.received("SetPP")) >= len(case.sets), timeout=60,
                  what="site 2's SetPPs")
        numbers = list(case.pairs) + case.gone
        site.wait(lambda: pairs(net, numbers) == case.pairs, timeout=60,
                  what="the central bindings %s" % case.pairs)
        # What the site was sent for this record: its pass reached the rooms after it.
        site.wait_received("GetConferenceRoom", timeout=120)
        self.assertEqual([summary(d) for d in site.received("SetPP")], case.sets)
        self.assertEqual(infos <= got(), case.infos, got())
        self.assertEqual(pairs(net, numbers), case.pairs)

    def test_the_stamps_decide_which_subscription_survives(self):
        for case in CASES:
            with self.subTest(case.name):
                self.run_case(case)


if __name__ == "__main__":
    unittest.main()
