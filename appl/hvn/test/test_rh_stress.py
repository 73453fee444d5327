"""Many handsets roaming among three fake sites in the real process, over TLS with RH's
periods shortened: every handset moves from site to site a few times, in batches that run
side by side, while the sites also send malformed and out-of-order events. HVN must not
exit, each bad event gets its line, and in the end the central records and the three sites'
databases agree: each handset is held by exactly the site the central device names, under
the local PPN the central device keeps, with its move complete.

The scale is a parameter: HVN_RH_STRESS_HANDSETS (default 60), HVN_RH_STRESS_ROUNDS (moves
per handset, default 2) and HVN_RH_STRESS_BATCH (moves at once, default 20). A move's kind
is data (MOVES): new kinds such as a subscription or a login are a row there and the sites'
rules for them."""
import os
import re
import time
import unittest

from fakesite import hvnconfig
from fakesite.handsets import DEV, locate_event
from hvnsites import SiteNet
from test_ds_central import ipei
from test_rh_roaming import pari

HANDSETS = int(os.environ.get("HVN_RH_STRESS_HANDSETS", "60"))
# Moves per handset. From the second on a handset may leave a site before DS has mapped it
# there: RH must still ask that site and remove the handset there.
ROUNDS = int(os.environ.get("HVN_RH_STRESS_ROUNDS", "2"))
BATCH = int(os.environ.get("HVN_RH_STRESS_BATCH", "20"))
SITES = (1, 2, 3)
FIRST_PPN, FIRST_UID = 100, 1000


class Handset:
    """Handset i: its global ids, IPEI and number, its home site and its local ids there."""

    def __init__(self, i):
        self.i = i
        self.ppn, self.uid = FIRST_PPN + i, FIRST_UID + i
        self.ipei, self.num = ipei(2000 + i), "6%04d" % i
        self.home = SITES[i % len(SITES)]
        self.local = i + 1  # its ppn and uid at the home site

    def site_after(self, moves):
        return SITES[(SITES.index(self.home) + moves) % len(SITES)]


def roaming_rules(cvn):
    """How a site answers its part of any handset's move, one rule for all handsets: the new
    site starts the move once it holds the handset (naming the old site the request names)
    and completes it when acknowledged; the old site acknowledges that the handset left."""
    own = pari(cvn)
    return [
        # The handset given to the site: a device part without a local ppn yet.
        {"match": {"element": "SetPP", "child": {"pp": {"ppn": "0"}}},
         "action": "pp_event",
         "params": {"pp": {"roaming": "RoamingInit", "cvnId": own}, "copy": {"cvnIdAck": "cvnId"}}},
        {"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingInit"}}},
         "action": "pp_event",
         "params": {"pp": {"roaming": "RoamingAck"},
                    "copy": {"cvnId": "cvnId", "cvnIdAck": "cvnId"}}},
        {"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingAck"}}},
         "action": "pp_event",
         "params": {"pp": {"roaming": "RoamingComplete", "cvnId": own, "cvnIdAck": own}}},
    ]


# The kinds of move, as data: what the driver sends to start one at the target site, and the
# RH line that ends it (its group: the global PPN). The sites' rules answer the rest.
MOVES = {
    "attach": {"start": lambda h, target: locate_event(h.ipei),
               "end": r"\[(\d{4})\]\[0\d\|00\] >> << state/event \[ATTACH\] DELETE"},
}
KIND = "attach"


def bad_events(hs, where, local):
    """Events a site may send that HVN must refuse or ignore with a line, never an exit,
    each with the line it gives; hs is a handset not moving now, held at site `where` under
    the local PPN `local`."""
    at = pari(where)
    return [
        # A locate without its IPEI, and one whose IPEI is too long to be one.
        ({"element": "EventDECTLocate", "attrs": {"ppn": "1"}},
         r"QACL_DECTLOCATE_EVT: no ipei received"),
        ({"element": "EventDECTLocate", "attrs": {"ipei": "not an ipei at all"}},
         r"xml parsing failed, event dropped: <EventDECTLocate"),
        # A report on a device the site does not hold, and one that is not a number.
        ({"element": "EventPPCnf", "children": [{"element": "pp", "attrs": {
            "ppn": "999", "roaming": "RoamingAck", "cvnId": at}}]},
         r"\|999\] QACL_PPCNF_EVT: no HVN ppn received"),
        ({"element": "EventPPCnf", "children": [{"element": "pp", "attrs": {
            "ppn": "x", "roaming": "Sideways"}}]},
         r"PARSE_ATTRIBUTE_AS_NUMBER ppn failed to convert 'x'"),
        # Out of order: an acknowledgement of a move that is not running.
        ({"element": "EventPPCnf", "children": [{"element": "pp", "attrs": {
            "ppn": str(local), "ppnSec": str(hs.ppn), "roaming": "RoamingAck", "cvnId": at,
            "cvnIdAck": at}}]},
         r"\[%04d\]\[%02d\|00\] >> ROAMING state >> " % (hs.ppn, where)),
    ]


def roaming_net(test, handsets, site_extra=None, durations=None):
    """HVN with the three sites, each holding its home handsets (and their users, bound
    dynamically), the central records of them all, and the sites' roaming rules after the
    rules in site_extra ({"rules": [...], other site settings}); stopped with the test.
    Returns once DS has matched every site's pairs."""
    extra = dict(site_extra or {})
    first_rules = extra.pop("rules", [])
    sites = {}
    for cvn in SITES:
        mine = [h for h in handsets if h.home == cvn]
        sites[cvn] = dict(extra, **{
            "rules": list(first_rules) + roaming_rules(cvn),
            "users": [{"uid": h.local, "uidSec": h.uid, "num": h.num, "name": "S%d" % h.i,
                       "relType": "Dynamic", "ppn": h.local, "timeStamp": 1700000000,
                       "timeStampAdmin": 1700000000} for h in mine],
            "devices": [{"ppn": h.local, "ppnSec": h.ppn, "ipei": h.ipei, "uid": h.local,
                         "relType": "Dynamic", "s": "Yes"} for h in mine]})
    users = [hvnconfig.User(h.uid, h.num, name="S%d" % h.i, ppn=h.ppn, rel=20) for h in handsets]
    devices = [hvnconfig.Device(h.ppn, h.ipei, uid=h.uid, rel=20, subscr=3, ppn_sec=h.local,
                                pari=pari(h.home), roaming=3) for h in handsets]
    net = SiteNet(sites=sites, levels={"MAIN": 0, "DS": 1, "RH": 2},
                  central=hvnconfig.pp_lines(users, devices))
    test.addCleanup(net.stop)
    h = net.start(durations=durations)
    wait_lines(h, r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[00\d\] NUM\['(6\d{4})'\]",
               {(hs.num,) for hs in handsets}, timeout=300)
    for cvn in SITES:
        net.site(cvn).wait_received("GetConferenceRoom", timeout=300)
    return net, h


def wait_lines(h, pattern, wanted, start=0, timeout=60):
    """Waits until lines of HVN h from `start` on matching pattern have given every tuple
    of `wanted` as their groups."""
    rx, left, at = re.compile(pattern), set(wanted), start
    deadline = time.monotonic() + timeout
    while left:
        i = h.wait_for(pattern, start=at, timeout=max(0.1, deadline - time.monotonic()))
        left.discard(rx.search(h.lines[i]).groups())
        at = i + 1


class Stress(unittest.TestCase):
    def setUp(self):
        self.handsets = [Handset(i) for i in range(HANDSETS)]
        self.net, self.h = roaming_net(self, self.handsets, durations={
            "ds_tick": 100, "rh_finish_short": 300, "rh_finish_mid": 300,
            "rh_finish_long": 300})

    def wait_lines(self, pattern, wanted, start=0, timeout=60):
        wait_lines(self.h, pattern, wanted, start, timeout)

    def central_rows(self):
        """{global PPN: (secondary PPN, cvn, cvn ack, roaming state)} from "qcnf pp dr"."""
        rows = {}
        for line in self.net.listing("qcnf pp dr", "QCNF"):
            cells = [c.strip() for c in line.split("|")]
            m = re.search(r"\b([0-9A-F]{5})$", cells[0]) if len(cells) > 5 else None
            if m:
                rows[int(m.group(1), 16)] = tuple(cells[1:6])
        return rows

    def test_handsets_roam_and_the_central_state_matches_the_sites(self):
        h = self.h
        moved = {hs.i: 0 for hs in self.handsets}
        bad_lines = set()
        start = len(h.lines)
        for round_ in range(ROUNDS):
            for first in range(0, HANDSETS, BATCH):
                batch = self.handsets[first:first + BATCH]
                mark = len(h.lines)
                for hs in batch:
                    target = hs.site_after(moved[hs.i] + 1)
                    self.net.site(target).push(MOVES[KIND]["start"](hs, target))
                # Malformed and out-of-order events among the moves, from the site that
                # holds a handset of the batch before.
                quiet = self.handsets[(first - 1) % HANDSETS]
                where = quiet.site_after(moved[quiet.i])
                local = self.net.site(where).db.find(DEV, "ipei", quiet.ipei)
                for event, line in bad_events(quiet, where, local):
                    self.net.site(where).push(event)
                    bad_lines.add(line)
                self.wait_lines(MOVES[KIND]["end"], {("%04d" % hs.ppn,) for hs in batch},
                                start=mark, timeout=240)
                for hs in batch:
                    moved[hs.i] += 1
                self.assertIsNone(h.proc.poll(), "HVN exited")
        # The sites converge: each handset is held only where it went (DS removes the others).
        for hs in self.handsets:
            where = hs.site_after(moved[hs.i])
            for cvn in SITES:
                site = self.net.site(cvn)
                held = lambda s=site: s.db.find(DEV, "ipei", hs.ipei)
                if cvn == where:
                    site.wait(held, timeout=120, what="handset %d at %d" % (hs.i, cvn))
                else:
                    site.wait(lambda s=site: not s.db.find(DEV, "ipei", hs.ipei), timeout=120,
                              what="handset %d gone from %d" % (hs.i, cvn))
        # Each kind of bad event was seen, and HVN is still there.
        for line in bad_lines:
            h.wait_for(line, start=start, timeout=60)
        rows = self.central_rows()
        for hs in self.handsets:
            where = hs.site_after(moved[hs.i])
            local = self.net.site(where).db.find(DEV, "ipei", hs.ipei)
            with self.subTest(handset=hs.i):
                self.assertEqual(rows.get(hs.ppn), ("%05X" % local, rows[hs.ppn][1], pari(where),
                                                    pari(where), "COMPLETE"))
        self.assertIsNone(h.proc.poll(), "HVN exited")


if __name__ == "__main__":
    unittest.main()
