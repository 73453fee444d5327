"""A permanent user's handset roaming among three fake sites over TLS, with RH's periods
shortened: every site holds the user and the handset; the handset shows up at B, B reports
the move started, A acknowledges, B completes; RH then writes the new roaming state at the
other sites, A and C, and waits for their confirmations (the SetPP answers carrying the
roaming stamp) before the transaction ends."""
import unittest

from fakesite import hvnconfig
from fakesite.handsets import locate_event
from hvnsites import SiteNet
from test_ds_central import ipei
from test_rh_roaming import pari

SITE_A, SITE_B, SITE_C = 1, 2, 3
SITES = (SITE_A, SITE_B, SITE_C)
GLOBAL_PPN, GLOBAL_UID = 40, 41
IPEI = ipei(40)
NUMBER = "4100"


def local_ppn(cvn):
    return 7 + cvn


def local_uid(cvn):
    return 4 + cvn


def rules(cvn):
    """B completes the move once acknowledged; A acknowledges that the handset left."""
    if cvn == SITE_B:
        return [{"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingAck"}}},
                 "action": "pp_event",
                 "params": {"pp": {"roaming": "RoamingComplete", "cvnId": pari(SITE_B),
                                   "cvnIdAck": pari(SITE_B)}}}]
    if cvn == SITE_A:
        return [{"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingInit"}}},
                 "action": "pp_event",
                 "params": {"pp": {"roaming": "RoamingAck", "cvnId": pari(SITE_B),
                                   "cvnIdAck": pari(SITE_B)}}}]
    return []


def site_settings(cvn):
    """Each site holds the permanent user and its handset, bound dynamically."""
    return {"rules": rules(cvn),
            "users": [{"uid": local_uid(cvn), "uidSec": GLOBAL_UID, "num": NUMBER,
                       "name": "Perm", "relType": "Dynamic", "ppn": local_ppn(cvn),
                       "permanent": "1", "timeStamp": 1700000000,
                       "timeStampAdmin": 1700000000}],
            "devices": [{"ppn": local_ppn(cvn), "ppnSec": GLOBAL_PPN, "ipei": IPEI,
                         "uid": local_uid(cvn), "relType": "Dynamic", "s": "Yes"}]}


def central_records():
    users = [hvnconfig.User(GLOBAL_UID, NUMBER, name="Perm", permanent=True, ppn=GLOBAL_PPN,
                            rel=20)]
    devices = [hvnconfig.Device(GLOBAL_PPN, IPEI, uid=GLOBAL_UID, rel=20, subscr=3,
                                ppn_sec=local_ppn(SITE_A), pari=pari(SITE_A), roaming=3)]
    return hvnconfig.pp_lines(users, devices)


def roaming_at(site, state):
    return [r for r in site.received("SetPP")
            if r.elem.child("pp") is not None and r.elem.child("pp").get("roaming") == state]


class PermanentRoaming(unittest.TestCase):
    def setUp(self):
        self.net = SiteNet(sites={c: site_settings(c) for c in SITES},
                           levels={"MAIN": 0, "DS": 1, "RH": 0}, central=central_records())
        self.addCleanup(self.net.stop)
        self.h = self.net.start(durations={"ds_tick": 100, "rh_finish_short": 300,
                                           "rh_finish_mid": 300, "rh_finish_long": 20000})
        self.sites = {c: self.net.site(c) for c in SITES}
        # DS knows the pair's local ids at every site.
        for c in SITES:
            self.h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[%03d\] NUM\['%s'\]" % (c, NUMBER),
                            timeout=120)

    def test_the_roaming_reaches_the_other_sites_and_is_confirmed(self):
        h, a, b, c = self.h, self.sites[SITE_A], self.sites[SITE_B], self.sites[SITE_C]
        mark, sent_a, sent_c = len(h.lines), len(a.received("SetPP")), len(c.received("SetPP"))
        b.push(locate_event(IPEI, ppn=local_ppn(SITE_B)))
        h.wait_for(r"\[%04d\]\[02\|00\] rhClssTransAttach::continueTransaction" % GLOBAL_PPN,
                   start=mark, timeout=60)
        # A permanent handset is held at B already: B starts the move by itself.
        b.push({"element": "EventPPCnf", "children": [
            {"element": "pp", "attrs": {"ppn": local_ppn(SITE_B), "ppnSec": GLOBAL_PPN,
                                        "roaming": "RoamingInit", "cvnId": pari(SITE_B),
                                        "cvnIdAck": pari(SITE_A)}}]})
        # C is given the new roaming state and confirms it with its answer: PP_SET.
        c.wait(lambda: len(c.received("SetPP")) > sent_c, timeout=60,
               what="the roaming state written at C")
        h.wait_for(r"\[%04d\]\[03\|00\] PP_SET identified" % GLOBAL_PPN, start=mark, timeout=60)
        h.wait_for(r"\[%04d\]\[01\|00\] PP_SET identified" % GLOBAL_PPN, start=mark, timeout=60)
        # With every confirmation in, the short period (not the long one) ends the
        # transaction.
        last = max(h.wait_for(r"\[%04d\]\[0%d\|00\] PP_SET identified" % (GLOBAL_PPN, s),
                              start=mark) for s in (SITE_A, SITE_C))
        h.wait_for(r"\[%04d\]\[02\|00\] setFinishTransTimer: timeout = 300$" % GLOBAL_PPN,
                   start=last, timeout=30)
        h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] DELETE" % GLOBAL_PPN,
                   start=mark, timeout=60)
        # B was asked nothing for the handset it holds; A had the INIT, then the new state.
        states = [r.elem.child("pp").get("roaming") for r in a.received("SetPP")[sent_a:]
                  if r.elem.child("pp") is not None]
        self.assertIn("RoamingInit", states)
        self.assertIn("RoamingComplete", states[states.index("RoamingInit"):])
        self.assertEqual(b.received("CreatePPDev"), [])
        to_c = [r.elem.child("pp") for r in c.received("SetPP")[sent_c:]]
        # (DS may still write the state it read before the move.)
        self.assertIn(("RoamingComplete", pari(SITE_B), str(local_ppn(SITE_C))),
                      [(p.get("roaming"), p.get("cvnId"), p.get("ppn")) for p in to_c])

if __name__ == "__main__":
    unittest.main()
