"""Benchmark of one flooding site against the real process (run it against the optimised
build; it is no test and ctest does not run it):

    python3 appl/hvn/src/qcm/bench/flood_bench.py [--repetitions 5] [--seconds 10]
        [--flood malformed|"unknown seq"] [--hvn build-bench/appl/hvn/src/hvn/hvn]

Three TLS sites, as in the whole-process flood test: site 1 floods right after its
Subscribe, sites 2 and 3 behave; Ping every second. Every repetition runs the same window
twice, once without and once with the flood, and measures
  - the worst Ping round trip of sites 2 and 3 (from QC's request to its answer, by the
    trace's time stamps) without and with the flood, and their ratio (goal: at most 2),
  - HVN's peak resident memory and the trace's growth during the flood.
Prints every repetition and min/median/max."""
import argparse
import datetime
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "../../../test"))
TOP = os.path.normpath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, TEST_DIR)

import hvnproc  # noqa: E402
from hvnsites import SiteNet  # noqa: E402
from test_site_flood import FLOODS, PING_MS, Sampler, trace_bytes  # noqa: E402

STAMP = re.compile(r"^\[\d+\] (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}) .*APP\[(\d+)\] "
                   r"(=>|<=) CVN\[(\d{3})\]   (sending QACL_PING_REQ|received QACL_PING_RES)")


def ping_round_trips(lines, sites, since):
    """Seconds from each Ping request to its answer, for the sites, from line `since` on."""
    sent, trips = {}, []
    for line in lines[since:]:
        m = STAMP.match(line)
        if not m or int(m.group(4)) not in sites:
            continue
        t = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp()
        key = (m.group(4), m.group(2))
        if m.group(3) == "=>":
            sent[key] = t
        elif key in sent:
            trips.append(t - sent.pop(key))
    return trips


def window(net, h, seconds):
    """Runs one window; (worst round trip, peak RSS KB, trace growth) of it."""
    mark = len(h.lines)
    trace0 = trace_bytes(net.root)
    sampler = Sampler(h.proc.pid)
    sampler.start()
    time.sleep(seconds)
    sampler.halt.set()
    sampler.join()
    trips = ping_round_trips(h.lines, (2, 3), mark)
    return (max(trips) if trips else float("nan"), sampler.most,
            trace_bytes(net.root) - trace0, len(trips))


def one_run(flood, seconds, hvn_bin):
    hvnproc.HVN_BIN = hvn_bin
    results = {}
    for flooding in (False, True):
        # The flood starts at site 1's Subscribe, a moment before the window: it lasts
        # beyond the window's end.
        params = dict(FLOODS[flood], seconds=seconds + 5)
        rules = [{"match": {"element": "Subscribe"}, "action": "flood", "params": params}]
        net = SiteNet({1: {"rules": rules if flooding else [], "process": True}, 2: {}, 3: {}},
                      levels={"MAIN": 0, "QC": 2, "ESM": 2})
        try:
            h = net.start(durations={"qc_ping": PING_MS})
            net.site(1).wait_received("Subscribe", timeout=60)
            for i in (2, 3):
                net.site(i).wait_received("Ping", timeout=60)
            results[flooding] = window(net, h, seconds)
        finally:
            net.stop()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--flood", default="malformed", choices=sorted(FLOODS))
    ap.add_argument("--hvn", default=os.path.join(TOP, "build-bench/appl/hvn/src/hvn/hvn"))
    args = ap.parse_args()
    rows = []
    for r in range(args.repetitions):
        res = one_run(args.flood, args.seconds, args.hvn)
        quiet, flood = res[False], res[True]
        row = {"quiet_ms": quiet[0] * 1000, "flood_ms": flood[0] * 1000,
               "ratio": flood[0] / quiet[0] if quiet[0] else float("nan"),
               "rss_mb": flood[1] / 1024, "trace_mb": flood[2] / 1e6}
        rows.append(row)
        print("run %d: worst ping %.1f ms quiet, %.1f ms flooded (%.2fx, %d pings); "
              "peak RSS %.1f MB; trace +%.2f MB" % (
                  r + 1, row["quiet_ms"], row["flood_ms"], row["ratio"], flood[3],
                  row["rss_mb"], row["trace_mb"]), flush=True)
    for key in ("quiet_ms", "flood_ms", "ratio", "rss_mb", "trace_mb"):
        vals = [row[key] for row in rows]
        print("%-9s min %.2f median %.2f max %.2f" % (key, min(vals), statistics.median(vals),
                                                      max(vals)))


if __name__ == "__main__":
    main()
