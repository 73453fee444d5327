"""A handset that attaches at another site, in the real process against two fake sites over
TLS with RH's periods shortened: site B reports the locate, RH creates the device there, B
reports the move started, A is told and acknowledges, B is told and completes; the central
device then names B's PARI with the roaming state complete, and DS takes the device off A.
A locate of an IPEI the central configuration does not know is refused at the site. The
variants run as scripted steps at the sites: A silent after the INIT, A disconnected, B never
reporting the INIT, and a handset that detaches at its site."""
import re
import unittest

from fakesite import hvnconfig
from fakesite.handsets import DEV, USER, locate_event
from hvnsites import QACL_SENDING, SiteNet, RH_SHORT_PERIODS, counted_once
from test_ds_central import ipei

SITE_A, SITE_B = 1, 2
GLOBAL_PPN, GLOBAL_UID = 30, 31
IPEI = ipei(30)
LOCAL_A, LOCAL_UID_A = 8, 5
NUMBER = "3100"


def pari(cvn):
    """The PARI of a fake site: the last 8 digits of its cloud id "001B%08X"."""
    return "%08X" % cvn


def move_rules(cvn):
    """How each site answers what a move asks of it, as a site reports its own roaming: B
    starts the move once it holds the device and completes it when acknowledged; A
    acknowledges that the handset left."""
    if cvn == SITE_B:
        mine = {"cvnId": pari(SITE_B), "cvnIdAck": pari(SITE_B)}
        return [
            # The first SetPP of the device gives B the handset and its user.
            {"match": {"element": "SetPP", "child": {"pp": {"ppnSec": GLOBAL_PPN}}, "nth": 1},
             "action": "pp_event",
             "params": {"pp": {"roaming": "RoamingInit", "cvnId": pari(SITE_B),
                               "cvnIdAck": pari(SITE_A)}}},
            {"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingAck"}}},
             "action": "pp_event", "params": {"pp": {"roaming": "RoamingComplete", **mine}}},
        ]
    return [{"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingInit"}}},
             "action": "pp_event",
             "params": {"pp": {"roaming": "RoamingAck", "cvnId": pari(SITE_B),
                               "cvnIdAck": pari(SITE_B)}}}]


def site_settings(cvn):
    """A holds the handset and its user, bound dynamically; B holds nothing."""
    if cvn != SITE_A:
        return {"rules": move_rules(cvn)}
    return {"rules": move_rules(cvn),
            "users": [{"uid": LOCAL_UID_A, "uidSec": GLOBAL_UID, "num": NUMBER, "name": "Rover",
                       "relType": "Dynamic", "ppn": LOCAL_A, "timeStamp": 1700000000,
                       "timeStampAdmin": 1700000000}],
            "devices": [{"ppn": LOCAL_A, "ppnSec": GLOBAL_PPN, "ipei": IPEI, "uid": LOCAL_UID_A,
                         "relType": "Dynamic", "s": "Yes"}]}


def central_records(roaming=0):
    users = [hvnconfig.User(GLOBAL_UID, NUMBER, name="Rover", ppn=GLOBAL_PPN, rel=20)]
    devices = [hvnconfig.Device(GLOBAL_PPN, IPEI, uid=GLOBAL_UID, rel=20, subscr=3,
                                ppn_sec=LOCAL_A, pari=pari(SITE_A), roaming=roaming)]
    return hvnconfig.pp_lines(users, devices)


def roaming_at(site, state):
    """The SetPPs a site received that ask its device part for this roaming state."""
    return [r for r in site.received("SetPP")
            if r.elem.child("pp") is not None and r.elem.child("pp").get("roaming") == state]


def start_roaming_net(test, sites, central, exit_ms=None, finish_long_ms=300,
                      finish_short_ms=300, levels=None):
    """HVN with the fake sites and central records, RH's traces on and its periods (and DS's
    tick) shortened, the exit period to exit_ms when given, the finish periods to
    finish_short_ms and finish_long_ms; stopped with the test."""
    net = SiteNet(sites=sites, levels=levels or {"MAIN": 0, "DS": 1, "RH": 0},
                  central=central)
    test.addCleanup(net.stop)
    durations = dict(RH_SHORT_PERIODS, rh_finish_short=finish_short_ms,
                     rh_finish_long=finish_long_ms)
    if exit_ms is not None:
        durations["rh_exit"] = exit_ms
    return net, net.start(durations=durations)


def names_device(elem, local_ids):
    """Whether a request names the roaming handset anywhere in it: by its IPEI, its user's
    number or its local ids at that site (the device's ppn, its user's uid)."""
    a = elem.attrs
    if a.get("ipei") == IPEI or a.get("num") == NUMBER:
        return True
    if a.get("ppn") in local_ids or a.get("uid") in local_ids:
        return True
    return any(names_device(c, local_ids) for c in elem.children)


GIVEN_TO_B = {"element": "SetPP", "child": {"pp": {"ppnSec": GLOBAL_PPN}}}
INIT_AT_A = {"element": "SetPP", "child": {"pp": {"roaming": "RoamingInit"}}}


class Roaming(unittest.TestCase):
    def launch(self, rules=None, exit_ms=None, roaming=0, levels=None):
        """HVN with sites A and B (their rules replaced by `rules`: {cvn: [...]}) and the
        transactions' exit period shortened to exit_ms; returns once DS knows A's pair."""
        sites = {c: site_settings(c) for c in (SITE_A, SITE_B)}
        for cvn, r in (rules or {}).items():
            sites[cvn]["rules"] = r
        self.net, self.h = start_roaming_net(self, sites, central_records(roaming), exit_ms,
                                             levels=levels)
        self.a, self.b = self.net.site(SITE_A), self.net.site(SITE_B)
        # DS has matched A's pair with the central one: it knows their local ids at A.
        self.h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[001\] NUM\['%s'\]" % NUMBER,
                        timeout=120)
        self.b.wait_received("GetConferenceRoom", timeout=120)

    def roaming_row(self):
        """The device's row of "qcnf pp dr": (secondary PPN, cvn, cvn ack, roaming state)."""
        mark = len(self.h.lines)
        self.h.send("qcnf pp dr")
        line = self.h.lines[self.h.wait_for(r"\b%05X \|" % GLOBAL_PPN, start=mark)]
        cells = [c.strip() for c in line.split("|")]
        return cells[1], cells[3], cells[4], cells[5]

    def counted_once(self, stat_id):
        counted_once(self.h, stat_id)

    def test_attach_from_a_to_b(self):
        self.launch()
        h, a, b = self.h, self.a, self.b
        b.push(locate_event(IPEI))
        deleted = a.wait_received("DeletePPDev", timeout=60)[0]
        a.wait_received("DeletePPUser", timeout=60)

        def roaming(site, state):
            return [r for r in site.received("SetPP")
                    if r.elem.child("pp") is not None
                    and r.elem.child("pp").get("roaming") == state]
        # The exchange in its order: B gets the handset, A the INIT, B the acknowledgement.
        given = [r for r in b.received("SetPP")
                 if r.elem.child("pp") is not None and r.elem.child("user") is not None]
        init, ack = roaming(a, "RoamingInit"), roaming(b, "RoamingAck")
        self.assertEqual((len(given), len(init), len(ack)), (1, 1, 1))
        self.assertLess(given[0].t, init[0].t)
        self.assertLess(init[0].t, ack[0].t)
        self.assertLess(ack[0].t, deleted.t)
        # Centrally the device is at B, complete, under its local PPN there.
        at_b = b.wait(lambda: b.db.find(DEV, "ipei", IPEI), what="the handset at B")
        self.assertEqual(self.roaming_row(),
                         ("%05X" % int(at_b), pari(SITE_B), pari(SITE_B), "COMPLETE"))
        # One device roaming attempt, and it succeeded.
        self.counted_once(15)
        self.counted_once(16)
        # The transaction ended.
        h.wait_for(r"RH  : \[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE"
                   % GLOBAL_PPN, timeout=30)

    def test_ds_waits_for_the_attach_and_replays_after_it(self):
        # A withholds its acknowledgement until DS has found the device held ("---> BLOCKED",
        # "push delay") and a DS tick has replayed it while still held. Meanwhile DS changes
        # nothing of the device at either site beyond what the move orders; once the move
        # ends, the replayed reads find the device free. Each wait is for an event, never a
        # period, so the order holds on a loaded machine.
        # The exit period outlasts any wait here: the move waits for A's acknowledgement.
        self.launch(rules={SITE_A: []}, exit_ms=600000,
                    levels={"MAIN": 0, "DS": 2, "RH": 0, "QACL": 2})
        h, a, b = self.h, self.a, self.b
        a.set_steps([{"expect": INIT_AT_A, "within": 120}])
        mark = len(h.lines)
        h.send("spy DS 0")  # holding traces at level 1, a free record's answer at level 0
        h.wait_for(r"SPY : +\d+ \| DS +\| General Information$", start=mark, timeout=30)
        b.push(locate_event(IPEI))
        a.wait_steps(timeout=150)
        held = r"RH: test transaction (globPPN\[%05d\]|IPEI\['%s'\]):   >> " % (
            GLOBAL_PPN, re.escape(IPEI))
        blocked = h.wait_for(held + "  ---> BLOCKED$", start=mark, timeout=60)
        delay = h.wait_for(r"  push delay '[^']+' for CVNID\[00[12]\], ID\[\d+\]$", start=blocked,
                           timeout=60)
        h.wait_for(r"replay for CVNID\[00[12]\] of time\[\d+\]: ", start=delay, timeout=60)
        a.push({"element": "EventPPCnf", "children": [
            {"element": "pp", "attrs": {"ppn": LOCAL_A, "ppnSec": GLOBAL_PPN,
                                        "roaming": "RoamingAck", "cvnId": pari(SITE_B),
                                        "cvnIdAck": pari(SITE_B)}}]})
        end = h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE"
                         % GLOBAL_PPN, start=mark, timeout=120)
        # After the release a replayed read (one in flight or the next tick's) finds the
        # device free, and nothing of it is held again.
        free = h.wait_for(held + "goon$", start=end, timeout=60)
        self.assertEqual([l for l in h.lines[end:free] if re.search(held + "  ---> BLOCKED", l)],
                         [])
        a.wait_received("DeletePPUser", timeout=60)
        a.wait_received("DeletePPDev", timeout=60)
        at_b = b.wait(lambda: b.db.find(DEV, "ipei", IPEI), what="the handset at B")
        uid_b = b.wait(lambda: b.db.find(USER, "num", NUMBER), what="the user at B")
        # Every request a site was sent until the transaction ended, by the log's order: of
        # the device, only the move's own changes; DS's replays only read.
        sent = {}
        for line in h.lines[mark:end]:
            m = QACL_SENDING.search(line)
            if m:
                sent.setdefault(int(m.group(2)), set()).add(m.group(3))
        # DS may send A's ordered deletions after the release: by then it has sent at least
        # the requests of the move itself (A's INIT; at B the handset given and the ACK).
        ordered = {SITE_A: (1, ["SetPP", "DeletePPUser", "DeletePPDev"]),
                   SITE_B: (2, ["SetPP", "SetPP"])}
        device = {SITE_A: (str(LOCAL_A), str(LOCAL_UID_A)), SITE_B: (str(at_b), str(uid_b))}
        for cvn, site in ((SITE_A, a), (SITE_B, b)):
            changes = [r for r in site.received()
                       if r.seq in sent.get(cvn, ()) and names_device(r.elem, device[cvn])
                       and not r.elem.name.startswith("Get")]
            names = [r.elem.name for r in changes]
            least, wanted = ordered[cvn]
            self.assertEqual(names, wanted[:max(least, len(names))], "site %d: %s" % (
                cvn, [(r.elem.name, r.elem.attrs, [(c.name, c.attrs) for c in r.elem.children])
                      for r in changes]))
        # The move's own requests: one INIT at A, and at B the handset given and the ACK.
        self.assertEqual(len(roaming_at(a, "RoamingInit")), 1)
        self.assertEqual(len(roaming_at(b, "RoamingAck")), 1)

    def test_a_silent_after_init(self):
        # A takes the INIT and never acknowledges: once the period passes the move goes on
        # without it (statistic 18) and completes at B.
        self.launch(rules={SITE_A: []}, exit_ms=8000)
        a, b = self.a, self.b
        a.set_steps([{"expect": INIT_AT_A, "within": 120}])
        b.push(locate_event(IPEI))
        a.wait_steps(timeout=150)
        b.wait(lambda: roaming_at(b, "RoamingAck"), timeout=60, what="RoamingAck at B")
        self.h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE"
                        % GLOBAL_PPN, timeout=60)
        at_b = b.wait(lambda: b.db.find(DEV, "ipei", IPEI), what="the handset at B")
        self.assertEqual(self.roaming_row(),
                         ("%05X" % int(at_b), pari(SITE_B), pari(SITE_B), "COMPLETE"))
        self.assertEqual(a.sent_documents("EventPPCnf"), [])
        self.counted_once(18)
        self.counted_once(16)

    def test_a_disconnected(self):
        self.launch()
        # The source site is down when B reports the move: B is acknowledged at once
        # (statistic 17) and A is asked nothing.
        a, b, h = self.a, self.b, self.h
        mark = len(h.lines)
        a.go_down()
        h.wait_for(r"\[0000\]\[01\|00\] >> RH_SIGNO_CVN_CONNECT_STATE: disconnected", start=mark,
                   timeout=60)
        b.push(locate_event(IPEI))
        b.wait(lambda: roaming_at(b, "RoamingAck"), timeout=60, what="RoamingAck at B")
        at_b = b.wait(lambda: b.db.find(DEV, "ipei", IPEI), what="the handset at B")
        h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE" % GLOBAL_PPN,
                   timeout=30)
        self.assertEqual(self.roaming_row(),
                         ("%05X" % int(at_b), pari(SITE_B), pari(SITE_B), "COMPLETE"))
        self.assertEqual(roaming_at(a, "RoamingInit"), [])
        self.counted_once(17)
        self.counted_once(16)

    def test_b_never_reports_init(self):
        # B takes the handset and its user but never starts the move: when the period
        # passes B loses them again, A is asked nothing and the central device is unchanged.
        self.launch(rules={SITE_B: []}, exit_ms=8000)
        a, b, h = self.a, self.b, self.h
        before = self.roaming_row()
        b.set_steps([{"expect": GIVEN_TO_B, "within": 60}])
        b.push(locate_event(IPEI))
        b.wait_steps(timeout=90)
        b.wait(lambda: b.db.find(DEV, "ipei", IPEI), what="the handset at B")
        h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE" % GLOBAL_PPN,
                   timeout=60)
        b.wait(lambda: not b.db.find(DEV, "ipei", IPEI), timeout=30,
               what="the handset removed from B")
        self.assertEqual(self.roaming_row(), before)
        self.assertEqual((roaming_at(a, "RoamingInit"), a.received("DeletePPDev")), ([], []))

    def test_detach(self):
        # The handset leaves A: RH waits for A's idle report, then the central device is idle.
        self.launch(roaming=3)
        a, h = self.a, self.h
        self.assertEqual(self.roaming_row()[3], "COMPLETE")
        a.push(locate_event(IPEI, ppn=LOCAL_A, detached=True))
        h.wait_for(r"rh_qacl_x_eventDECTDetachReceived$", timeout=60)
        a.push({"element": "EventPPCnf", "children": [
            {"element": "pp", "attrs": {"ppn": LOCAL_A, "ppnSec": GLOBAL_PPN,
                                        "roaming": "RoamingIdle", "cvnId": pari(SITE_A)}}]})
        h.wait_for(r"\[%04d\]\[01\|00\] >> << state/event \[DETACH\] DELETE" % GLOBAL_PPN,
                   timeout=60)
        self.assertEqual(self.roaming_row()[3], "IDLE")

    def test_locate_of_an_unknown_ipei_is_refused(self):
        self.launch()
        unknown = ipei(999)
        self.b.push(locate_event(unknown))
        rejects = self.b.wait_received("DECTLocateReject", timeout=30)[0]
        self.assertEqual(rejects.elem.get("ipei"), unknown)
        self.h.wait_for(r"locate from CVN 2 of unknown  ipei \.%s\. refused" % re.escape(unknown),
                        timeout=30)
        self.counted_once(24)  # a device locate not authorized


if __name__ == "__main__":
    unittest.main()
