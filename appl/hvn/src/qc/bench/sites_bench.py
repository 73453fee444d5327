"""Benchmark of the site connection supervisor in the real process (run it against the
optimised build; it is no test and ctest does not run it):

    python3 appl/hvn/src/qc/bench/sites_bench.py [--sites 500] [--repetitions 5]
                                                 [--window 30] [--hvn build-bench/.../hvn]

Every repetition starts one fake-site process serving N TLS sites on 127.B.x.y and a fresh
HVN configured for them, and measures
  - connect: from HVN's start to every site connected and subscribed (the site's Subscribe
    answered; HVN's ESM log line of its answer),
  - rss: HVN's resident memory at that moment,
  - keepalive CPU: HVN's CPU time (user + system, all threads, and the QC, QACL and QCM
    threads apart) over a window of steady keepalive at the real periods (Ping every 15 s,
    connection check every 60 s), scaled to one minute.
Prints every repetition and min/median/max."""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "../../../test"))
TOP = os.path.normpath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, TEST_DIR)

import hvnproc  # noqa: E402
import testcerts  # noqa: E402
from fakesite import hvnconfig  # noqa: E402
from hvnproc import Hvn, config_file, make_root, rss_kib  # noqa: E402
from hvnsites import CONF, domain1  # noqa: E402

from hvnsites import SARI  # noqa: E402
TICKS = os.sysconf("SC_CLK_TCK")


def thread_texts(pid, name):
    """The text of /proc/PID/task/TID/<name> of each of a process's threads still there."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                yield f.read()
        except OSError:
            continue


def cpu_seconds(pid):
    """{thread name: CPU seconds} of a process's threads, and "all" for the process."""
    out = {}
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    out["all"] = (int(fields[11]) + int(fields[12])) / TICKS
    for text in thread_texts(pid, "stat"):
        name = text[text.index("(") + 1:text.rindex(")")]
        f2 = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(f2[11]) + int(f2[12])) / TICKS
    return out


def start_sites(root, count):
    """The fake-site process on a free block; (process, block)."""
    ca = testcerts.make_ca(os.path.join(root, "ca"), key="ec")
    testcerts.trust(root, ca)
    for _ in range(20):
        block = random.randint(2, 253)
        cert = testcerts.make_cert(os.path.join(root, "ca"), "site", ca, key="ec",
                                   san=[domain1(block, i) for i in range(1, count + 1)])
        p = subprocess.Popen([sys.executable, "-m", "fakesite", "--count", str(count),
                              "--cert", cert.cert_path, "--key", cert.key_path,
                              "--block", str(block), "--sari", SARI], cwd=TEST_DIR, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        line = p.stdout.readline()
        if line and json.loads(line).get("ready"):
            return p, block
        p.wait()
    raise OSError("no free loopback block for the sites")


def write_config(root, block, count, extra=b""):
    """HVN's configuration of the count sites of the block, with further blocks."""
    vc = [hvnconfig.Site(i, domain1(block, i)) for i in range(1, count + 1)]
    path = os.path.join(root, CONF)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(config_file(hvnconfig.blocks(SARI, vc) + extra))


def stop_sites(sites, root):
    sites.terminate()
    sites.wait()
    subprocess.run(["rm", "-rf", root], check=False)


def repetition(hvn_bin, count, window):
    root = make_root({"MAIN": 0, "ESM": 2})
    sites, block = start_sites(root, count)
    try:
        write_config(root, block, count)
        hvnproc.HVN_BIN = hvn_bin
        t0 = time.monotonic()
        h = Hvn(root=root, env={"HVN_DURATIONS": "qcnf_writer=1000"}, args=())
        try:
            seen = set()
            at = 0
            deadline = t0 + 300
            while len(seen) < count:
                i = h.wait_for(r"ESM : esmHandleSubscribeResp / CVN_CON_ID\(\d+\)$", start=at,
                               timeout=max(0.1, deadline - time.monotonic()))
                seen.add(h.lines[i].rsplit("(", 1)[1])
                at = i + 1
            connect = time.monotonic() - t0
            rss = rss_kib(h.proc.pid)
            before = cpu_seconds(h.proc.pid)
            time.sleep(window)  # the real periods run: this is the measured steady state
            after = cpu_seconds(h.proc.pid)
            lost = h.matching(r"Ping response not received|QACL_CLOSE_EVT")
            h.send("hvn stop")
            h.wait_exit(timeout=120)
        finally:
            h.kill()
        scale = 60.0 / window
        cpu = {k: (after.get(k, 0.0) - before.get(k, 0.0)) * scale for k in after}
        return {"connect_s": connect, "rss_mib": rss / 1024.0, "cpu_s_per_min": cpu,
                "lost": len(lost)}
    finally:
        stop_sites(sites, root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sites", type=int, default=500)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--window", type=float, default=30.0)
    ap.add_argument("--hvn", default=os.path.join(TOP, "build-bench/appl/hvn/src/hvn/hvn"))
    args = ap.parse_args()
    runs = []
    for r in range(args.repetitions):
        res = repetition(os.path.abspath(args.hvn), args.sites, args.window)
        runs.append(res)
        busiest = sorted(res["cpu_s_per_min"].items(), key=lambda kv: -kv[1])[:6]
        print("run %d: connect %.2f s, rss %.1f MiB, keepalive CPU s/min %s, sessions lost %d"
              % (r + 1, res["connect_s"], res["rss_mib"],
                 ", ".join("%s %.3f" % kv for kv in busiest), res["lost"]), flush=True)

    def summary(name, values, unit):
        print("%-34s min %8.3f  median %8.3f  max %8.3f %s"
              % (name, min(values), statistics.median(values), max(values), unit))
    print("%d sites, %d repetitions, keepalive CPU over %.0f s at the real periods, scaled to "
          "one minute" % (args.sites, args.repetitions, args.window))
    summary("start to all subscribed", [r["connect_s"] for r in runs], "s")
    summary("resident memory then", [r["rss_mib"] for r in runs], "MiB")
    for k in ("all", "QC", "QACL", "QCM"):
        summary("keepalive CPU, %s" % ("process" if k == "all" else "thread " + k),
                [r["cpu_s_per_min"].get(k, 0.0) for r in runs], "CPU s/min")


if __name__ == "__main__":
    main()
