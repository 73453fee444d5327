"""Handsets that subscribe and unsubscribe, in the real process against three fake sites over
TLS with RH's periods shortened. The handset subscribes at site B: B is given the central
device, starts the move on it, is acknowledged and reports the subscription complete with its
UAK and subscription id, which the central device then holds. Variants: B never reporting
the INIT (statistic 26, DS removes the device at B), the wildcard mode giving the handset a
configured device without IPEI, a device created automatically for it (gone again when B
stays silent), a handset no one knows refused, a subscription B announces with "CvnMaybe"
and reports accepted with "CvnLocal", and an unsubscription: the central device deleted, the
dynamic user removed at B (the end awaiting B's report of it), idle from another site not
taken; and a permanent user's subscription, its device then written at A and C, whose answers
are awaited."""
import os
import re
import unittest

from fakesite import hvnconfig
from fakesite.handsets import DEV, USER, subscribe_event, subscription_data
from hvnsites import CONF, SiteNet, RH_SHORT_PERIODS, counted_once
from test_ds_central import ipei
from test_rh_permanent import GLOBAL_UID as PERM_UID, NUMBER as PERM_NUMBER
from test_rh_permanent import local_ppn as perm_local_ppn, site_settings

SITE_A, SITE_B, SITE_C = 1, 2, 3
PPN = 40
IPEI = ipei(40)
FRESH = ipei(4242)  # a handset the central store does not know
UAK = "00112233445566778899AABBCCDDEEFF"
SUB_ID = "0102030405060708"


def pari(cvn):
    """The PARI of a fake site: the last 8 digits of its cloud id "001B%08X"."""
    return "%08X" % cvn


MINE_B = {"cvnId": pari(SITE_B), "cvnIdAck": pari(SITE_B)}
# B starts the move on the device it is given and completes the subscription when it is
# acknowledged, reporting its state, UAK and subscription id.
COMPLETES = {"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingAck"}}},
             "action": "pp_event",
             "params": {"pp": {"roaming": "RoamingComplete", **MINE_B,
                               **subscription_data(UAK, SUB_ID)}}}


def permanent_site(cvn):
    """A site holding the permanent user and its handset, without the roaming rules."""
    return {**site_settings(cvn), "rules": []}


def starts_on(element, ppn=None):
    match = {"element": element}
    if ppn is not None:
        match["child"] = {"pp": {"ppnSec": ppn}}
    return {"match": {**match, "nth": 1}, "action": "pp_event",
            "params": {"pp": {"roaming": "RoamingInit", **MINE_B}}}


class Subscription(unittest.TestCase):
    def launch(self, b=None, central=b"", exit_ms=None, others=None, long_ms=None):
        """HVN with sites A, B and C (B's settings given, A's and C's from others(cvn)),
        the central records and RH's periods shortened; returns once B has been read by DS.
        long_ms: the collector's long period, to tell it from the short one."""
        sites = {c: others(c) if others else {} for c in (SITE_A, SITE_B, SITE_C)}
        sites[SITE_B] = b or {}
        self.net = SiteNet(sites=sites, levels={"MAIN": 0, "DS": 1, "RH": 0}, central=central)
        self.addCleanup(self.net.stop)
        durations = dict(RH_SHORT_PERIODS)
        if exit_ms is not None:
            durations["rh_exit"] = exit_ms
        if long_ms is not None:
            durations["rh_finish_long"] = long_ms
        self.h = self.net.start(durations=durations)
        self.b = self.net.site(SITE_B)
        self.b.wait_received("GetConferenceRoom", timeout=120)

    def ended(self, ppn, kind="SUBSCR", cvn=SITE_B):
        self.h.wait_for(r"\[%04d\]\[%02d\|00\] >> << state/event \[%s\] DELETE" % (ppn, cvn, kind),
                        timeout=60)

    def row(self, listing, ppn):
        """The device's cells in "qcnf pp LISTING", None when it has no row."""
        lines = self.net.listing("qcnf pp " + listing, "QCNF")
        for line in lines:
            cells = [c.strip() for c in line.split("|")]
            if cells[0] == "%05X" % ppn:
                return cells
        return None

    def counted_once(self, stat_id):
        counted_once(self.h, stat_id)

    def subscribed_at_b(self, ppn, handset):
        """The central device holds B's local id, B's PARI with the move complete, the
        subscription id and, once saved, the UAK B reported."""
        local = self.b.wait(lambda: self.b.db.find(DEV, "ipei", handset), what="the handset at B")
        dr = self.row("dr", ppn)
        self.assertEqual(dr[1:2] + dr[3:6] + dr[7:8],
                         ["%05X" % int(local), pari(SITE_B), pari(SITE_B), "COMPLETE", SUB_ID])
        d = self.row("d", ppn)
        self.assertEqual((d[5], d[7]), (handset, "C"))
        # The key as the store saves it: enciphered with the IPEI, as B reported it.
        saved = re.compile(r"PPD\|\s*%d\|[^\r]*\|%s" % (ppn, UAK))
        self.b.wait(lambda: saved.search(self.saved()), timeout=30, what="the UAK saved")

    def saved(self):
        with open(os.path.join(self.net.root, CONF), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_normal_subscription(self):
        central = hvnconfig.pp_lines([], [hvnconfig.Device(PPN, IPEI)])
        self.launch(b={"rules": [starts_on("CreatePPDev"), COMPLETES]}, central=central)
        self.b.push(subscribe_event(IPEI))
        self.ended(PPN)
        self.assertEqual(len(self.b.received("CreatePPDev")), 1)
        self.subscribed_at_b(PPN, IPEI)

    def test_init_withheld(self):
        # B takes the device and never starts the move: the subscription counts as not
        # authorized and DS removes the device at B, which reports it deleted.
        central = hvnconfig.pp_lines([], [hvnconfig.Device(PPN, IPEI)])
        self.launch(b={"pp_events": True}, central=central, exit_ms=3000)
        self.b.push(subscribe_event(IPEI))
        self.b.wait_received("DeletePPDev", timeout=60)
        self.ended(PPN)
        self.b.wait(lambda: any(b'deletedDev="' in s.data for s in self.b.sent_documents("EventPPCnf")),
                    timeout=30, what="PP_DEL from B")
        self.assertIsNone(self.b.db.find(DEV, "ipei", IPEI))
        self.counted_once(0x1A)
        self.assertEqual(self.row("d", PPN)[7], "-")

    def test_wildcard(self):
        # Under the wildcard mode a handset B does not know takes the configured device of a
        # fixed user that has no IPEI yet.
        user = hvnconfig.User(41, "4100", name="Desk", ppn=41, rel=22)
        central = hvnconfig.pp_lines([user], [hvnconfig.Device(41, "", uid=41, rel=22)])
        self.launch(b={"rules": [starts_on("SetPP", 41), COMPLETES]}, central=central)
        mark = len(self.h.lines)
        self.h.send("qcnf test mode wildcard")
        self.h.wait_for(r"qcnf test: result 0$", start=mark, timeout=30)
        self.b.push(subscribe_event(FRESH))
        self.ended(41)
        self.subscribed_at_b(41, FRESH)
        self.assertIsNotNone(self.b.db.find(USER, "num", "4100"))

    def test_automatic_creation_times_out(self):
        # A device is made for the unknown handset; B never starts the move, so the device
        # goes at B and centrally.
        self.launch(central=hvnconfig.sys_line(auto_create=True), exit_ms=3000)
        self.b.push(subscribe_event(FRESH))
        created = self.b.wait_received("CreatePPDev", timeout=60)[0]
        ppn = int(created.elem.child("pp").get("ppnSec"))
        self.assertEqual(created.elem.child("pp").get("ipei"), FRESH)
        self.ended(ppn)
        self.h.wait_for(r"rhClssTransSubscr::exitTimerReceived \[\]: >>  delete device >>",
                        timeout=30)
        self.b.wait(lambda: self.b.db.find(DEV, "ipei", FRESH) is None, timeout=60,
                    what="the device removed at B")
        self.assertIsNone(self.row("d", ppn))
        self.counted_once(0x1A)

    def test_automatic_creation_set_at_the_console(self):
        self.launch(b={"rules": [starts_on("CreatePPDev"), COMPLETES]})
        mark = len(self.h.lines)
        self.h.send("qcnf test autocreate 1")
        self.h.wait_for(r"qcnf test: result 0$", start=mark, timeout=30)
        self.b.push(subscribe_event(FRESH))
        created = self.b.wait_received("CreatePPDev", timeout=60)[0]
        ppn = int(created.elem.child("pp").get("ppnSec"))
        self.ended(ppn)
        self.subscribed_at_b(ppn, FRESH)

    def test_unknown_handset_refused(self):
        self.launch()
        self.b.push(subscribe_event(FRESH))
        reject = self.b.wait_received("DECTSubscribeReject", timeout=30)[0]
        self.assertEqual(reject.elem.get("ipei"), FRESH)
        self.counted_once(0x1A)

    def test_cvn_maybe_then_cvn_local(self):
        # B first only announces that it may accept the handset itself (refused for now, the
        # IPEI locked for B), then reports it accepted for the configured device 42.
        central = hvnconfig.pp_lines([], [hvnconfig.Device(42, "")])
        self.launch(b={"rules": [starts_on("CreatePPDev"), COMPLETES]}, central=central)
        self.b.push(subscribe_event(FRESH, add_id="CvnMaybe"))
        self.b.wait_received("DECTSubscribeReject", timeout=30)
        self.h.wait_for(r"lock ipei \.%s\.preliminary" % re.escape(FRESH), timeout=30)
        self.b.push(subscribe_event(FRESH, add_id="CvnLocal", ppn=9, ppn_sec=42))
        self.ended(42)
        self.subscribed_at_b(42, FRESH)
        self.assertEqual(len(self.b.received("DECTSubscribeReject")), 1)

    def test_unsubscription(self):
        # B holds the handset and its dynamic user; the handset unsubscribes there. Idle from
        # A is not taken; B's idle and deletion end the subscription: the central device is
        # deleted and the user removed at B.
        local, local_uid = 8, 5
        user = hvnconfig.User(43, "4300", name="Rover", ppn=PPN, rel=20)
        device = hvnconfig.Device(PPN, IPEI, uid=43, rel=20, subscr=3, ppn_sec=local,
                                  pari=pari(SITE_B), roaming=3)
        b = {"users": [{"uid": local_uid, "uidSec": 43, "num": "4300", "name": "Rover",
                        "relType": "Dynamic", "ppn": local, "timeStamp": 1700000000,
                        "timeStampAdmin": 1700000000}],
             "devices": [{"ppn": local, "ppnSec": PPN, "ipei": IPEI, "uid": local_uid,
                          "relType": "Dynamic", "s": "Yes"}],
             "pp_events": True, "pp_event_records": True}
        self.launch(b=b, central=hvnconfig.pp_lines([user], [device]), long_ms=20000)
        h = self.h
        h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[002\] NUM\['4300'\]", timeout=120)
        self.b.push(subscribe_event(IPEI, add_id="unsubscribe"))
        h.wait_for(r"rhClssTransUnSubscr::rhClssTransUnSubscr: UNSUBSCRIBE PP", timeout=30)

        def idle(site, ppn):
            site.push({"element": "EventPPCnf", "children": [
                {"element": "pp", "attrs": {"ppn": ppn, "ppnSec": PPN, "roaming": "RoamingIdle",
                                            "cvnIdAck": pari(site.config.cvn_id)}}]})
        idle(self.net.site(SITE_A), 3)
        h.wait_for(r"receivedRoamingState: idle from CVN 1 ignored", timeout=30)
        idle(self.b, local)
        h.wait_for(r"rhClssTransUnSubscr::receivedRoamingState = idle", timeout=30)
        mark = len(h.lines)
        self.b.push({"element": "EventPPCnf", "attrs": {"deletedDev": "true"}, "children": [
            {"element": "pp", "attrs": {"ppn": local, "ppnSec": PPN}}]})
        self.b.wait_received("DeletePPUser", timeout=60)
        # The transaction waits for B's report of the user's removal, then only the short
        # period (the long one is far off).
        confirmed = h.wait_for(r"\[%04d\]\[02\|00\] USR_DEL identified for id = 43" % PPN,
                               start=mark, timeout=60)
        h.wait_for(r"\[%04d\]\[02\|00\] setFinishTransTimer: timeout = 300$" % PPN,
                   start=confirmed, timeout=30)
        self.ended(PPN, "UNSUBSCR")
        self.assertIsNone(self.row("d", PPN))
        self.assertIsNone(self.b.db.find(USER, "num", "4300"))

    def test_permanent_user_subscribes(self):
        # A permanent user and its handset are held at every site. The handset subscribes at
        # B, which confirms the subscription with its UAK, starts the move and completes it
        # once acknowledged; RH then writes the device's data at A and C and waits for
        # their answers before the short period ends the transaction.
        user = hvnconfig.User(PERM_UID, PERM_NUMBER, name="Perm", permanent=True, ppn=PPN,
                              rel=20)
        device = hvnconfig.Device(PPN, IPEI, uid=PERM_UID, rel=20)
        b = {**permanent_site(SITE_B), "rules": [COMPLETES]}
        self.launch(b=b, central=hvnconfig.pp_lines([user], [device]), others=permanent_site,
                    long_ms=20000)
        h, a, c = self.h, self.net.site(SITE_A), self.net.site(SITE_C)
        for cvn in (SITE_A, SITE_B, SITE_C):
            h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[%03d\] NUM\['%s'\]"
                       % (cvn, PERM_NUMBER), timeout=120)
        mark, sent_a, sent_c = len(h.lines), len(a.received("SetPP")), len(c.received("SetPP"))
        self.b.push(subscribe_event(IPEI))
        h.wait_for(r"\[%04d\]\[02\|00\] rhClssTransSubscr::rhClssTransSubsc: permanent device"
                   % PPN, start=mark, timeout=30)
        mine = {"ppn": perm_local_ppn(SITE_B), "ppnSec": PPN}
        self.b.push({"element": "EventPPCnf", "children": [
            {"element": "pp", "attrs": {**mine, **subscription_data(UAK, SUB_ID)}}]})
        self.b.push({"element": "EventPPCnf", "children": [
            {"element": "pp", "attrs": {**mine, "roaming": "RoamingInit", **MINE_B}}]})
        found = [h.wait_for(r"\[%04d\]\[%02d\|00\] PP_SET identified" % (PPN, cvn), start=mark,
                            timeout=60) for cvn in (SITE_A, SITE_C)]
        h.wait_for(r"\[%04d\]\[02\|00\] setFinishTransTimer: timeout = 300$" % PPN,
                   start=max(found), timeout=30)
        self.ended(PPN)
        # A and C were given the device under their own local ids; B holds the move.
        for site, sent in ((a, sent_a), (c, sent_c)):
            ppns = [r.elem.child("pp").get("ppn") for r in site.received("SetPP")[sent:]
                    if r.elem.child("pp") is not None]
            self.assertIn(str(perm_local_ppn(site.config.cvn_id)), ppns)
        dr = self.row("dr", PPN)
        self.assertEqual(dr[3:6], [pari(SITE_B), pari(SITE_B), "COMPLETE"])


if __name__ == "__main__":
    unittest.main()
