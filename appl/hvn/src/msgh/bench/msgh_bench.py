"""Benchmark of text messages through the real process (run it against the optimised build;
it is no test and ctest does not run it):

    python3 appl/hvn/src/msgh/bench/msgh_bench.py [--repetitions 5] [--messages 200]
        [--clients 4] [--hvn build-bench/appl/hvn/src/hvn/hvn]

Every repetition sends the given number of "SendMessage" on each client, one after the
other, to a handset of a fake site that answers at once, and measures per message the
client's round trip against the fake site's own time from receiving the site request to
sending its answer (the same message, in the same run); the figures are the medians and the
95th percentiles over all messages, their difference (what HVN adds), and the slowest
client's median (goal: at most 55 ms, the 50 ms pause after a changing request plus 10 %).
With --pause 1 the client's pause after each message no longer hides HVN's own time.
Prints every repetition and min/median/max."""
import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "../../../test"))
TOP = os.path.normpath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, TEST_DIR)
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "../../vni/bench")))

import hvnproc  # noqa: E402
import testcerts  # noqa: E402
from fakesite import hvnconfig  # noqa: E402
from hvnsites import SiteNet  # noqa: E402
from qaxi_bench import repeat  # noqa: E402
from qaxi_client import QaxiClient  # noqa: E402

ADMIN_PASSWORD = "Qx7-admin-Pw.93"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def one_run(args):
    central = (hvnconfig.blocks(None, [], accounts=[(0, "hvn", ADMIN_PASSWORD)])
               + hvnconfig.pp_lines([hvnconfig.User(1, "4100", ppn=12, rel=20)],
                                    [hvnconfig.Device(12, uid=1, rel=20, ppn_sec=3,
                                                      pari="00000002")]))
    net = SiteNet(sites={2: {"message_progress": None}}, central=central,
                  levels={"MAIN": 0, "QAXI": 2})
    try:
        testcerts.install_qaxi_server(net.root)
        port = hvnproc.listen_port()
        h = net.start(durations={"qaxi_change_pause": args.pause}, args=("-qaxis", str(port)))
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        net.site(2).wait_received("Subscribe", timeout=60)
        hvnproc.wait_until(lambda: all(r["subscribed"] and r["cloud_id"]
                                       for r in net.records().values()), timeout=60)
        clients = [QaxiClient(port) for _ in range(args.clients)]
        for c in clients:
            c.open("hvn", ADMIN_PASSWORD)
        trips = [[] for _ in clients]  # (sent, answered, id) per client

        def run(i, c):
            for n in range(args.messages):
                ident = i * 100000 + n + 1
                t0 = time.monotonic()
                c.ask_raw('<SendMessage><msg sendTime="1" id="%d" fromAddr="tel:1" '
                          'toAddr="tel:4100" content="bench"/></SendMessage>' % ident)
                trips[i].append((t0, time.monotonic(), ident))

        threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        site = net.site(2)
        received = {r.elem.child("msg").get("id"): r.t for r in site.received("SendMessage")}
        answered = [s.t for s in site.sent_documents("SendMessageResp")]
        # The site answers in arrival order: its n-th answer belongs to its n-th request.
        order = [r.elem.child("msg").get("id") for r in site.received("SendMessage")]
        site_ms = {ident: (answered[k] - received[ident]) * 1000 for k, ident in enumerate(order)}
        rtt = [(b - a) * 1000 for per in trips for a, b, _ in per]
        own = [site_ms[str(ident)] for per in trips for _, _, ident in per]
        added = [r - o for r, o in zip(rtt, own)]
        per_client = [statistics.median([(b - a) * 1000 for a, b, _ in per]) for per in trips]
        for c in clients:
            c.close()
        return {"round trip ms p50": statistics.median(rtt),
                "round trip ms p95": percentile(rtt, 0.95),
                "site receive-to-answer ms p50": statistics.median(own),
                "added by HVN ms p50": statistics.median(added),
                "slowest client's median ms": max(per_client)}
    finally:
        net.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--pause", type=int, default=50,
                    help="qaxi_change_pause in ms (1: what HVN itself takes shows)")
    ap.add_argument("--hvn", default=os.path.join(TOP, "build-bench/appl/hvn/src/hvn/hvn"))
    args = ap.parse_args()
    hvnproc.HVN_BIN = os.path.abspath(args.hvn)
    repeat(args.repetitions, lambda: one_run(args))


if __name__ == "__main__":
    main()
