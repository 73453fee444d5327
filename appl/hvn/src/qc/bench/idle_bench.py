"""Benchmark of an idle installation in the real process (run it against the optimised
build; it is no test and ctest does not run it):

    python3 appl/hvn/src/qc/bench/idle_bench.py [--sites 250] [--users 50000]
                                                [--repetitions 5] [--window 60]
                                                [--hvn build-bench/.../hvn]

Every repetition starts one fake-site process serving N TLS sites and a fresh HVN holding
U PP users, waits until every site is connected and subscribed and DS has ended its first
pass over every site, and then measures HVN's CPU time (time on a processor, whole process and
its busiest threads, in nanoseconds) and its threads' wake-ups (voluntary context switches) over a window
with no change at all, at the real periods, scaled to one minute. The reference is the
goal: at most 0.2 s of CPU a minute. Prints every repetition and min/median/max."""
import argparse
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sites_bench  # noqa: E402  (puts the whole-process test folder on the path)
import hvnproc  # noqa: E402
from fakesite import hvnconfig  # noqa: E402
from hvnproc import Hvn, make_root  # noqa: E402

GOAL_S_PER_MIN = 0.2


def cpu_ns(pid):
    """{thread name: seconds on a processor} of a process's threads and "all" for their sum,
    from the scheduler's nanosecond counts (/proc/.../schedstat), where the clock-tick counts
    of /proc/.../stat are 10 ms steps, too coarse for a thread's idle minute."""
    out = {"all": 0.0}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                seconds = int(f.read().split()[0]) / 1e9
        except OSError:
            continue
        out[name] = out.get(name, 0.0) + seconds
        out["all"] += seconds
    return out


def wakeups(pid):
    """{thread name: voluntary context switches} of a process's threads."""
    out = {}
    for text in sites_bench.thread_texts(pid, "status"):
        fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
        name = fields["Name"].strip()
        out[name] = out.get(name, 0) + int(fields["voluntary_ctxt_switches"])
    return out


def wait_every_site(h, root, count, deadline):
    """Until every site is subscribed and DS began its slow sync there. The lines are looked
    for on standard output and in the trace files: under DS's most detailed level the
    console output may leave lines out, the trace files keep them."""
    for pattern in (r"ESM : esmHandleSubscribeResp / CVN_CON_ID\((\d+)\)$",
                    r"restartWithSlowSync\(CVNID\[(\d+)\]\)"):
        rx = re.compile(pattern, re.M)
        while True:
            seen = {m.group(1) for line in h.matching(pattern) for m in [rx.search(line)]}
            if len(seen) < count:
                seen |= set(rx.findall(hvnproc.trace_text(root).replace("\r", "")))
            if len(seen) >= count:
                break
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d sites seen for %r" % (len(seen), count, pattern))
            time.sleep(1)


def users_block(count):
    users = [hvnconfig.User(uid, "%d" % (100000 + uid), "user %d" % uid)
             for uid in range(1, count + 1)]
    return hvnconfig.sys_line() + hvnconfig.pp_lines(users, [])


def repetition(hvn_bin, count, pp_block, window):
    # DS at level 0 until its first pass is over everywhere (its end-of-pass line), then 3.
    root = make_root({"MAIN": 0, "ESM": 2, "DS": 0})
    sites, block = sites_bench.start_sites(root, count)
    try:
        sites_bench.write_config(root, block, count, pp_block)
        h = Hvn(root=root, args=(), program=(hvn_bin,))
        try:
            wait_every_site(h, root, count, time.monotonic() + 600)
            h.send("spy DS 3")
            time.sleep(2)  # the last lines of the first pass are out
            before, woken = cpu_ns(h.proc.pid), wakeups(h.proc.pid)
            time.sleep(window)  # nothing changes: the real periods run
            after, woken_after = cpu_ns(h.proc.pid), wakeups(h.proc.pid)
            h.send("hvn stop")
            h.wait_exit(timeout=120)
        finally:
            h.kill()
        scale = 60.0 / window
        cpu = {k: (after.get(k, 0.0) - before.get(k, 0.0)) * scale for k in after}
        wake = {k: (woken_after.get(k, 0) - woken.get(k, 0)) * scale for k in woken_after}
        return {"cpu": cpu, "wake": wake}
    finally:
        sites_bench.stop_sites(sites, root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sites", type=int, default=250)
    ap.add_argument("--users", type=int, default=50000)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--window", type=float, default=60.0)
    ap.add_argument("--hvn", default=os.path.join(sites_bench.TOP,
                                                  "build-bench/appl/hvn/src/hvn/hvn"))
    args = ap.parse_args()
    pp_block = users_block(args.users)
    runs = []
    for r in range(args.repetitions):
        res = repetition(os.path.abspath(args.hvn), args.sites, pp_block, args.window)
        runs.append(res)
        busiest = sorted(res["cpu"].items(), key=lambda kv: -kv[1])[:6]
        woken = sorted(res["wake"].items(), key=lambda kv: -kv[1])[:6]
        print("run %d: CPU s/min %s; wake-ups/min %s" % (
            r + 1, ", ".join("%s %.3f" % kv for kv in busiest),
            ", ".join("%s %d" % kv for kv in woken)), flush=True)
    cpu = [r["cpu"]["all"] for r in runs]
    print("%d sites, %d users, %d repetitions, idle window %.0f s scaled to one minute"
          % (args.sites, args.users, args.repetitions, args.window))
    print("idle CPU, process: min %.3f  median %.3f  max %.3f s/min  (goal at most %.1f: "
          "median/goal %.2f)" % (min(cpu), statistics.median(cpu), max(cpu), GOAL_S_PER_MIN,
                                 statistics.median(cpu) / GOAL_S_PER_MIN))
    names = sorted({k for r in runs for k in r["cpu"] if k != "all"},
                   key=lambda k: -statistics.median(r["cpu"].get(k, 0.0) for r in runs))[:8]
    for k in names:
        v = [r["cpu"].get(k, 0.0) for r in runs]
        w = [r["wake"].get(k, 0) for r in runs]
        print("  thread %-8s CPU min %.3f median %.3f max %.3f s/min; wake-ups median %d/min"
              % (k, min(v), statistics.median(v), max(v), statistics.median(w)))


if __name__ == "__main__":
    main()
