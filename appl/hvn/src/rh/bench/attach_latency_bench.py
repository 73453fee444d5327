"""BM_RhAttachLatency: how long a handset's move from site A to site B takes in the real
process over TLS, against five request round trips to the same two sites in the same run.
Run it against the optimised build (it is no test and ctest does not run it):

    python3 appl/hvn/src/rh/bench/attach_latency_bench.py [--moves 20] [--repetitions 5]
                                                         [--hvn build-bench/.../hvn]

Every repetition starts HVN with two fake sites (in this process, on their own thread) and
N handsets at A, each with its user, then moves them to B one after the other:
  - attach: from B sending the handset's locate to RH's line that B's completion was taken
    (the central device complete at B, the transaction released; its clean-up period after
    that is not counted), read from HVN's output; the sites answer the move as in the
    whole-process tests (B reports INIT, A acknowledges, B completes);
  - reference: five round trips, alternately at B and A, each from the site sending the
    locate of an IPEI HVN does not know to the site receiving DECTLocateReject (the site
    event and the site request of the same link, QACL, NH and RH).
Prints each repetition's medians and min/median/max over the repetitions, with the ratio."""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "../../../test"))
TOP = os.path.normpath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, TEST_DIR)

import hvnproc  # noqa: E402
from fakesite import hvnconfig  # noqa: E402
from fakesite.handsets import locate_event  # noqa: E402
from hvnsites import SiteNet  # noqa: E402
from test_ds_central import ipei  # noqa: E402
from test_rh_roaming import pari  # noqa: E402

SITE_A, SITE_B = 1, 2
FIRST_PPN = 100  # global ids of handset i: PPN FIRST_PPN + i, UID FIRST_UID + i
FIRST_UID = 300


def handset(i):
    return {"ppn": FIRST_PPN + i, "uid": FIRST_UID + i, "ipei": ipei(1000 + i),
            "num": str(5000 + i), "loc": 10 + i}


def sites(n):
    """A holds the handsets bound to their users; B starts each move once it holds the
    handset and completes it when acknowledged; A acknowledges."""
    hs = [handset(i) for i in range(n)]
    b_rules = [{"match": {"element": "SetPP", "child": {"pp": {"ppnSec": h["ppn"]}}, "nth": 1},
                "action": "pp_event",
                "params": {"pp": {"roaming": "RoamingInit", "cvnId": pari(SITE_B),
                                  "cvnIdAck": pari(SITE_A)}}} for h in hs]
    b_rules.append({"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingAck"}}},
                    "action": "pp_event",
                    "params": {"pp": {"roaming": "RoamingComplete", "cvnId": pari(SITE_B),
                                      "cvnIdAck": pari(SITE_B)}}})
    a_rules = [{"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingInit"}}},
                "action": "pp_event",
                "params": {"pp": {"roaming": "RoamingAck", "cvnId": pari(SITE_B),
                                  "cvnIdAck": pari(SITE_B)}}}]
    users = [{"uid": h["loc"], "uidSec": h["uid"], "num": h["num"], "name": "H%d" % i,
              "relType": "Dynamic", "ppn": h["loc"], "timeStamp": 1700000000,
              "timeStampAdmin": 1700000000} for i, h in enumerate(hs)]
    devices = [{"ppn": h["loc"], "ppnSec": h["ppn"], "ipei": h["ipei"], "uid": h["loc"],
                "relType": "Dynamic", "s": "Yes"} for h in hs]
    return {SITE_A: {"rules": a_rules, "users": users, "devices": devices},
            SITE_B: {"rules": b_rules}}


def central(n):
    hs = [handset(i) for i in range(n)]
    users = [hvnconfig.User(h["uid"], h["num"], name="H%d" % i, ppn=h["ppn"], rel=20)
             for i, h in enumerate(hs)]
    devices = [hvnconfig.Device(h["ppn"], h["ipei"], uid=h["uid"], rel=20, subscr=3,
                                ppn_sec=h["loc"], pari=pari(SITE_A)) for h in hs]
    return hvnconfig.pp_lines(users, devices)


def round_trip(h, site, n):
    """One locate of an unknown IPEI and its reject at the site: seconds."""
    unknown = ipei(90000 + n)
    count = len(site.received("DECTLocateReject"))
    t0 = time.monotonic()
    site.push(locate_event(unknown))
    got = site.wait_received("DECTLocateReject", count=count + 1, timeout=30)[-1]
    sent = [s for s in site.sent_documents("EventDECTLocate") if unknown.encode() in s.data]
    return got.t - (sent[-1].t if sent else t0)


def repetition(hvn_bin, moves):
    net = SiteNet(sites=sites(moves), levels={"MAIN": 0, "RH": 2, "DS": 2},
                  central=central(moves))
    hvnproc.HVN_BIN = hvn_bin
    try:
        h = net.start(durations={"rh_finish_short": 300, "rh_finish_mid": 300,
                                 "rh_finish_long": 300})
        a, b = net.site(SITE_A), net.site(SITE_B)
        # DS knows every pair of A and B's lists once B's rooms were asked for.
        for i in range(moves):
            h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[001\] NUM\['%s'\]"
                       % handset(i)["num"], timeout=120)
        b.wait_received("GetConferenceRoom", timeout=120)
        attach, reference, n = [], [], 0
        for i in range(moves):
            hs = handset(i)
            five = 0.0
            for k in range(5):
                n += 1
                five += round_trip(h, (b, a)[k % 2], n)
            reference.append(five)
            mark = len(h.lines)
            count = len(b.sent_documents("EventDECTLocate"))
            b.push(locate_event(hs["ipei"]))
            h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[ATTACH\] ROAMING : "
                       r"WAIT_FOR_COMPL -> RELEASED" % hs["ppn"], start=mark, timeout=60)
            end = time.monotonic()
            t0 = b.wait(lambda: b.sent_documents("EventDECTLocate")[count:],
                        what="the locate sent")[0].t
            attach.append(end - t0)
        return attach, reference
    finally:
        net.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--moves", type=int, default=20)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--hvn", default=os.path.join(TOP, "build-bench/appl/hvn/src/hvn/hvn"))
    args = ap.parse_args()
    rows = []
    for r in range(args.repetitions):
        attach, reference = repetition(os.path.abspath(args.hvn), args.moves)
        row = (statistics.median(attach) * 1e3, statistics.median(reference) * 1e3)
        rows.append(row + (row[0] / row[1],))
        print("repetition %d: attach median %.2f ms (max %.2f), five round trips median %.2f ms,"
              " ratio %.2f" % (r + 1, row[0], max(attach) * 1e3, row[1], rows[-1][2]),
              flush=True)
    print("load: %s" % os.popen("uptime").read().strip())
    for name, k, unit in (("BM_RhAttachLatency", 0, "ms"), ("five round trips", 1, "ms"),
                          ("ratio (goal <= 1.2)", 2, "")):
        v = [row[k] for row in rows]
        print("%-22s min %8.2f  median %8.2f  max %8.2f %s"
              % (name, min(v), statistics.median(v), max(v), unit))


if __name__ == "__main__":
    main()
