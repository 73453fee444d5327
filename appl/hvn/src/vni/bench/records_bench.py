"""Benchmark of the QAXI record requests against the real process (run it against the
optimised build; it is no test and ctest does not run it):

    python3 appl/hvn/src/vni/bench/records_bench.py [--repetitions 5] [--sites 50]
        [--hvn build-bench/appl/hvn/src/hvn/hvn]

Every repetition measures
  - on 500 stored sites, 500 "GetCVN" of one record and 25 of 20 records, one after the
    other on one logged-in client, against as many "Ping" round trips on the same client in
    the same run (interleaved in 25 rounds of 21 requests each, after a warm-up), and their
    ratio (goal: at most 1.5);
  - for the given number of fake sites, the time from the first "CreateCVN" (all sent at
    once by one client) to the last site's "EventCVNCnf" with connected="1" at a
    "HVNCVNCnf" subscriber, and HVN's own time from storing the first new site to the last
    site connected (from its log); against the same sites written in the configuration
    file and opened at start: HVN's time from the first open request to the last site
    connected; and their ratio (goal: at most 1.5). The creates are measured with the
    client's pause after a change (qaxi_change_pause, 50 ms) and with it at 1 ms (the least the setting takes).
Prints every repetition and min/median/max."""
import os
import re
import sys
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
from hvnsites import CONF, SARI, SiteNet, domain1  # noqa: E402
from qaxi_bench import bench_args, repeat  # noqa: E402
from qaxi_client import QaxiClient  # noqa: E402

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
ACCOUNTS = [(0, "hvn", ADMIN_PASSWORD)]
LEVELS = {"MAIN": 0, "QAXI": 2, "QC": 2, "QCNF": 2}
STAMP = re.compile(r"^\[\d+\] \d{4}/\d\d/\d\d (\d\d):(\d\d):(\d\d\.\d{3}) ")
CONNECTED = re.compile(r"changing CVN_CON_ID\((\d+)\) \(.* cvn 1 connected=(\w+),")


def stamp(line):
    m = STAMP.match(line)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def span(h, first, count):
    """Seconds from HVN's first log line matching first to the line that shows the last of
    count sites connected (waited for)."""
    t0 = stamp(h.lines[h.wait_for(first, timeout=60)])
    last = []

    def all_connected():
        connected = set()
        for line in list(h.lines):
            m = CONNECTED.search(line)
            if m and m.group(2).lower() not in ("off", "false", "no", "0"):
                connected.add(m.group(1))
                if len(connected) == count:
                    last[:] = [line]
                    return True
        return False
    if not hvnproc.wait_until(all_connected, timeout=120):
        raise RuntimeError("not every site connected")
    return stamp(last[0]) - t0


def write_config(root, sites):
    path = os.path.join(root, CONF)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(config_file(hvnconfig.blocks(SARI, sites, accounts=ACCOUNTS)))


def start(root, env=None):
    """HVN in root, started, and its QAXI port."""
    port = hvnproc.listen_port()
    h = hvnproc.Hvn(args=["-qaxis", str(port)], root=root, env=env)
    h.wait_started(timeout=120)
    h.wait_for(r"QAXI: Created listening socket", timeout=60)
    return h, port


def stop(h):
    h.send("hvn stop")
    h.wait_exit(60)
    h.kill()


def admin(port):
    c = QaxiClient(port, timeout=60)
    answer = c.open("hvn", ADMIN_PASSWORD)
    if answer.get("errCode"):
        raise RuntimeError(ET.tostring(answer))
    return c


def timed(c, requests):
    t0 = time.perf_counter()
    for r in requests:
        if c.ask_raw(r) is None:
            raise RuntimeError("closed at %s" % r)
    return time.perf_counter() - t0


def reads():
    """(GetCVN seconds, Ping seconds) on 500 stored sites that are not enabled."""
    root = hvnproc.make_root(LEVELS)
    testcerts.install_qaxi_server(root)
    sites = [hvnconfig.Site(i, "10.%d.%d.1" % (i >> 8, i & 0xFF), enabled=False)
             for i in range(1, 501)]
    write_config(root, sites)
    h, port = start(root)
    try:
        c = admin(port)
        answer = ET.fromstring(c.ask_raw('<GetCVN id="481" maxRecords="20"/>'))
        if len(answer.findall("cvn")) != 20:
            raise RuntimeError("GetCVN answered %r" % ET.tostring(answer))
        timed(c, ['<GetCVN id="%d"/>' % i for i in range(1, 101)] + ["<Ping/>"] * 100)
        get_s = ping_s = 0.0
        for k in range(25):
            gets = ['<GetCVN id="%d"/>' % (20 * k + i) for i in range(1, 21)]
            gets.append('<GetCVN id="%d" maxRecords="20"/>' % (1 + 20 * k))
            get_s += timed(c, gets)
            ping_s += timed(c, ["<Ping/>"] * len(gets))
        c.close()
        stop(h)
    finally:
        h.kill()
    return get_s, ping_s


def opened_at_start(count):
    """HVN's time from its first open request to the last of the configured sites connected."""
    net = SiteNet(sites={i: {} for i in range(1, count + 1)}, levels=LEVELS)
    try:
        write_config(net.root, [hvnconfig.Site(i, domain1(net.block, i))
                                for i in range(1, count + 1)])
        testcerts.install_qaxi_server(net.root)
        h, _ = start(net.root)
        took = span(h, r"sending QACL_OPEN_REQ signal", count)
        stop(h)
    finally:
        net.stop()
    return took


def created(count, pause):
    """(client, HVN) seconds from the first CreateCVN to the last site connected."""
    net = SiteNet(sites={i: {} for i in range(1, count + 1)}, levels=LEVELS)
    try:
        write_config(net.root, [])
        testcerts.install_qaxi_server(net.root)
        env = None if pause else {"HVN_DURATIONS": "qaxi_change_pause=1"}
        h, port = start(net.root, env)
        a, watcher = admin(port), admin(port)
        watcher.ask_raw('<Subscribe><e cmd="On" eventType="HVNCVNCnf"/></Subscribe>')
        text = "".join('<CreateCVN plainText="true"><cvn domain1="%s" username="hvn" '
                       'password="hvn-site-pw" enable="true" validateCerts="true"/></CreateCVN>'
                       '\0' % domain1(net.block, i) for i in range(1, count + 1))
        t0 = time.perf_counter()
        a.sock.sendall(text.encode())
        connected = set()
        while len(connected) < count:
            event = watcher.next()
            if event is None:
                raise RuntimeError("subscriber closed")
            root = ET.fromstring(event)
            cvn = root.find("cvn")
            if root.tag == "EventCVNCnf" and cvn.get("connected") == "1":
                connected.add(cvn.get("id"))
        took = time.perf_counter() - t0
        for _ in range(count):
            answer = ET.fromstring(a.next())
            if answer.get("errCode"):
                raise RuntimeError(ET.tostring(answer))
        own = span(h, r"adding CVN_CON_ID", count)
        a.close()
        watcher.close()
        stop(h)
    finally:
        net.stop()
    return took, own


def main():
    args = bench_args(__doc__, sites=50)
    n = args.sites

    def one_run():
        get_s, ping_s = reads()
        at_start = opened_at_start(n)
        client, own = created(n, pause=True)
        client1, own1 = created(n, pause=False)
        return {"525 GetCVN ms": get_s * 1000, "525 Ping ms": ping_s * 1000,
                "GetCVN/Ping (goal <= 1.5)": get_s / ping_s,
                "%d opened at start ms (HVN log)" % n: at_start * 1000,
                "%d by CreateCVN ms (client)" % n: client * 1000,
                "%d by CreateCVN ms (HVN log)" % n: own * 1000,
                "CreateCVN/start (goal <= 1.5)": client / at_start,
                "%d by CreateCVN, 1 ms pause, ms (client)" % n: client1 * 1000,
                "%d by CreateCVN, 1 ms pause, ms (HVN log)" % n: own1 * 1000,
                "CreateCVN 1 ms pause/start": client1 / at_start}
    repeat(args.repetitions, one_run)

if __name__ == "__main__":
    main()
