"""Benchmark of the browser UI (not a test): hvn with 500 sites and node's web/bench_ui.mjs
driving headless chromium against it; prints min/median/max of 5 runs.

    HVN_BIN=build-bench/appl/hvn/src/hvn/hvn HVN_UI_NODE_MODULES=<folder with playwright-core> \
        /usr/bin/python3 appl/hvn/test/bench_web_ui.py"""
import os
import subprocess
import sys

from test_web_ui import HERE, browser_env, start_ui_hvn

SITES = 500


def main():
    h, https, _ = start_ui_hvn(sites=SITES)
    try:
        return subprocess.run(["node", os.path.join(HERE, "web", "bench_ui.mjs")],
                              env=browser_env(https, HVN_UI_SITES=str(SITES)),
                              timeout=900).returncode
    finally:
        h.kill()


if __name__ == "__main__":
    sys.exit(main())
