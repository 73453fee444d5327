"""Benchmark of the QAXI handset device requests against the real process (run it against the
optimised build; it is no test and ctest does not run it):

    python3 appl/hvn/src/vni/bench/devices_bench.py [--repetitions 5] [--changes 1000]
        [--hvn build-bench/appl/hvn/src/hvn/hvn]

Every repetition measures, on a store loaded with 49 950 devices (room for the plain creates):
  - one client sending the given number of "SetPPDev", each after the last answer (goal:
    never slower than the client's 50 ms pause after a change plus 10 %);
  - seven clients doing that at once while an eighth sends "Ping" after "Ping": the eighth's
    p99 round trip against its p99 with no other client (goal: at most 2 times);
  - a replacing "CreatePPDev" of the configuration client (an IPEI in use: the device is
    found by its IPEI and changed) against a plain one (a new IPEI) in the same run,
    alternately, medians of 20 each (goal: at most 1.5).
Prints every repetition and min/median/max."""
import os
import statistics
import sys
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "../../../test"))
TOP = os.path.normpath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, TEST_DIR)

import hvnproc  # noqa: E402
import testcerts  # noqa: E402
from fakesite import hvnconfig  # noqa: E402
from hvnproc import config_file  # noqa: E402
from hvnsites import CONF  # noqa: E402
from qaxi_bench import bench_args, repeat  # noqa: E402
from qaxi_client import QaxiClient  # noqa: E402

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
CFG = "CFG000000000"
CFG_PASSWORD = "Cf-7741-xx!"
DEVICES = 49950  # the plain creates take the last free PPNs
LEVELS = {"MAIN": 0, "QAXI": 2, "QCNF": 2}


def ipei(n):
    digits = "%05d%07d" % (4321, n)
    check = sum(int(c) * (i + 1) for i, c in enumerate(digits)) % 11
    return "%s %s %s" % (digits[:5], digits[5:], "*" if check == 10 else check)


def start():
    root = hvnproc.make_root(LEVELS)
    testcerts.install_qaxi_server(root)
    path = os.path.join(root, CONF)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    accounts = [(0, "hvn", ADMIN_PASSWORD), (1, CFG, CFG_PASSWORD)]
    devices = [hvnconfig.Device(ppn, ipei(ppn)) for ppn in range(1, DEVICES + 1)]
    with open(path, "wb") as f:
        f.write(config_file(hvnconfig.blocks(None, [], accounts=accounts)
                            + hvnconfig.pp_lines([], devices)))
    port = hvnproc.listen_port()
    h = hvnproc.Hvn(args=["-qaxis", str(port)], root=root,
                    env={"HVN_ADMIN_PASSWORD": ADMIN_PASSWORD})
    h.wait_started(timeout=300)
    h.wait_for(r"QAXI: Created listening socket", timeout=60)
    return h, port


def login(port, user="hvn", password=ADMIN_PASSWORD):
    c = QaxiClient(port, timeout=120)
    answer = c.open(user, password)
    if answer.get("errCode"):
        raise RuntimeError(ET.tostring(answer))
    return c


def ask(c, text):
    raw = c.ask_raw(text)
    if raw is None:
        raise RuntimeError("closed at %s" % text)
    answer = ET.fromstring(raw)
    if answer.get("errCode"):
        raise RuntimeError(raw)
    return answer


def changes(c, first_ppn, count):
    """Seconds for count SetPPDev on one client, each a change of its own device's code."""
    t0 = time.perf_counter()
    for i in range(count):
        ask(c, '<SetPPDev><pp ppn="%d" ac="%d"/></SetPPDev>' % (first_ppn, 1000 + i))
    return time.perf_counter() - t0


def p99(c, count):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        ask(c, "<Ping/>")
        times.append(time.perf_counter() - t0)
    return statistics.quantiles(times, n=100)[98]


def pinged_under_load(port, count):
    """The eighth client's Ping p99 while seven change devices."""
    clients = [login(port) for _ in range(7)]
    pinger = login(port)
    failures = []

    def worker(i):
        try:
            changes(clients[i], 100 + i, count)
        except Exception as e:  # reported after the run
            failures.append(e)
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(7)]
    for t in threads:
        t.start()
    times = []
    while any(t.is_alive() for t in threads):
        t0 = time.perf_counter()
        ask(pinger, "<Ping/>")
        times.append(time.perf_counter() - t0)
    for t in threads:
        t.join()
    for c in clients + [pinger]:
        c.close()
    if failures:
        raise failures[0]
    return statistics.quantiles(times, n=100)[98]


def creates(port):
    """Median seconds of a replacing CreatePPDev and of a plain one, alternately."""
    cfg = login(port, CFG, CFG_PASSWORD)
    replacing, plain = [], []
    for i in range(20):
        t0 = time.perf_counter()
        answer = ask(cfg, '<CreatePPDev replaceData="true"><pp ipei="%s" ac="%d"/></CreatePPDev>'
                     % (ipei(DEVICES - i), i))
        replacing.append(time.perf_counter() - t0)
        if answer.find("pp").get("ppn") != str(DEVICES - i):
            raise RuntimeError("replaced another device: %r" % ET.tostring(answer))
        t0 = time.perf_counter()
        ask(cfg, '<CreatePPDev><pp ipei="%s"/></CreatePPDev>' % ipei(DEVICES + 1 + i))
        plain.append(time.perf_counter() - t0)
    cfg.close()
    return statistics.median(replacing), statistics.median(plain)


def main():
    args = bench_args(__doc__, changes=1000)

    def one_run():
        h, port = start()
        try:
            c = login(port)
            one = changes(c, 1, args.changes)
            idle = p99(c, 500)
            c.close()
            loaded = pinged_under_load(port, args.changes // 10)
            replace_s, plain_s = creates(port)
            h.send("hvn stop")
            h.wait_exit(120)
        finally:
            h.kill()
        return {"%d SetPPDev one client s (goal <= %.0f)" % (args.changes,
                                                            args.changes * 0.055): one,
                "Ping p99 idle ms": idle * 1000, "Ping p99 with 7 changing ms": loaded * 1000,
                "Ping p99 loaded/idle (goal <= 2)": loaded / idle,
                "replacing CreatePPDev ms": replace_s * 1000,
                "plain CreatePPDev ms": plain_s * 1000,
                "replacing/plain (goal <= 1.5)": replace_s / plain_s}
    repeat(args.repetitions, one_run)


if __name__ == "__main__":
    main()
