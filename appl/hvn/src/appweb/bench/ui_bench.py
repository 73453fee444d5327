"""Benchmark of the browser UI's users grid against the real process (run it against the
optimised build; it is no test and ctest does not run it):

    /usr/bin/python3 appl/hvn/src/appweb/bench/ui_bench.py [--repetitions 5]
        [--hvn build-bench/appl/hvn/src/hvn/hvn]
        [--node-modules build-test/appl/hvn/test/web-ui/node_modules]

Needs node, /usr/bin/chromium and playwright-core as the test build's `web_ui_npm_ci`
installs it. With 50 000 users and 50 000 devices, every repetition logs in afresh in headless
chromium and measures in the page, up to the frame after the status line says so:
  - choosing "Users" to the first page of 50 shown,
  - "Next page" to the second page shown,
  - a search by name to its one row shown;
and, in the same run, HVN's getUDv round trip for the same requests over a web socket of its
own (a fresh session for the first page, the same view for the next page, a new filter for
the search). Prints every repetition, min/median/max and the ratio of the medians (goal: at
most 3 times the server's time plus one frame, 16.7 ms)."""
import argparse
import asyncio
import json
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
from test_web_udv import full_store  # noqa: E402
from test_web_ui import BrowserCase  # noqa: E402
from test_web_ui_admin import EVERY_ROW, search_filter  # noqa: E402

FRAME_MS = 1000 / 60
KINDS = ("first page", "next page", "search")


async def server_times(c, name):
    """HVN's getUDv round trips in ms for the requests the page sends, on a fresh session."""
    out = []
    for members in ({"skip": 0, "filter": EVERY_ROW}, {"skip": 50, "filter": EVERY_ROW},
                    {"skip": 0, "filter": search_filter(name)}):
        t0 = time.perf_counter()
        answer = await c.ask("getUDv", take=50, **members)
        out.append((time.perf_counter() - t0) * 1000)
        assert "errId" not in answer, answer
    return out


def spread(values):
    return "%8.1f %8.1f %8.1f" % (min(values), statistics.median(values), max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--hvn", default=os.path.join(TOP, "build-bench/appl/hvn/src/hvn/hvn"))
    ap.add_argument("--node-modules",
                    default=os.path.join(TOP, "build-test/appl/hvn/test/web-ui/node_modules"))
    args = ap.parse_args()
    hvnproc.HVN_BIN = os.path.abspath(args.hvn)
    os.environ["HVN_UI_NODE_MODULES"] = os.path.abspath(args.node_modules)

    case = BrowserCase("start")  # its start and browse, outside a test run
    ui = {k: [] for k in KINDS}
    server = {k: [] for k in KINDS}

    def measured(result):
        times = case.in_session(lambda c: server_times(c, result["name"]), who="hvn")
        for k, ms_ui, ms_server in zip(KINDS, result["ms"], times):
            ui[k].append(ms_ui)
            server[k].append(ms_server)
        print("repetition %d: " % len(ui[KINDS[0]]) + ", ".join(
            "%s %.1f ms (getUDv %.1f ms)" % (k, a, b) for k, a, b in zip(KINDS, result["ms"], times)),
            flush=True)
        return "ok"

    try:
        users, devices = full_store()
        case.start(store=hvnconfig.pp_lines(users, devices), timeout=600)
        case.h.wait_for(r"user/device rows: \d+", timeout=600)
        case.browse("usersBench", {"measured": measured}, HVN_UI_REPS=str(args.repetitions))
    finally:
        case.doCleanups()
    print("\n%-12s %26s %26s %8s" % ("", "UI min/median/max ms", "getUDv min/median/max ms",
                                     "ratio"))
    for k in KINDS:
        ratio = statistics.median(ui[k]) / statistics.median(server[k])
        print("%-12s %26s %26s %8.1f  goal: UI median <= %.1f ms" % (
            k, spread(ui[k]), spread(server[k]), ratio,
            3 * statistics.median(server[k]) + FRAME_MS))
    print(json.dumps({"ui_ms": ui, "getUDv_ms": server}))


if __name__ == "__main__":
    main()
