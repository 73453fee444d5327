"""Benchmark of the QAXI client interface against the real process (run it against the
optimised build; it is no test and ctest does not run it):

    python3 appl/hvn/src/vni/bench/qaxi_bench.py [--repetitions 5] [--seconds 5]
        [--connections 200] [--hvn build-bench/appl/hvn/src/hvn/hvn]

Every repetition measures
  - TLS handshakes a second with `openssl s_time -new` against HVN and against
    `openssl s_server` with the same certificate and suites, in the same run, and their
    ratio (goal: at least 0.7),
  - a client's Ping round trip p99 while another client sends requests and never reads
    its answers, against its p99 without that client, and their ratio (goal: at most 2),
  - HVN's resident memory per TLS connection that is not logged in (the design's figure
    is 400 KB),
  - the Ping round trip p50 and p99 of logged-in clients, 1 and 8 at a time, against a
    Python TLS server that answers every NUL-ended request with the same 12 bytes as HVN,
    and their ratios (goal: at most 3).
Prints every repetition and min/median/max. The attribute cipher's decryptions a second
are a Google Benchmark of the optimised build (build-bench/appl/hvn/src/vni/
vni_cipher_bench), to be set beside `openssl speed rsa512`."""
import argparse
import multiprocessing
import os
import re
import socket
import ssl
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
from qaxi_client import client_context, connect  # noqa: E402
from test_qaxi import ADMIN_PASSWORD, ask  # noqa: E402

OPEN = b'<Open username="hvn" password="%s"/>' % ADMIN_PASSWORD.encode()
PING_ANSWER = b"<PingResp/>\n\0"  # what HVN answers "<Ping/>" with

# The suites of the factory security level (High), as HVN applies them.
TLS13 = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"
TLS12 = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
         "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-DSS-AES128-GCM-SHA256:"
         "DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384")


def handshakes_per_second(port, seconds):
    """New TLS sessions a second that one s_time client makes (by the wall clock)."""
    t0 = time.monotonic()
    out = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-new",
                          "-time", str(seconds)], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL).stdout
    elapsed = time.monotonic() - t0
    m = re.search(r"(\d+) connections in [\d.]+s", out)
    if not m:
        raise RuntimeError("s_time said: %s" % out)
    return int(m.group(1)) / elapsed


def s_server(root, port):
    folder = os.path.join(root, "certs", "server")
    p = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-quiet",
                          "-naccept", "1000000", "-cert", os.path.join(folder, "server.pem"),
                          "-key", os.path.join(folder, "server.pem"), "-cipher", TLS12,
                          "-ciphersuites", TLS13],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p
        except OSError:
            time.sleep(0.05)
    p.kill()
    raise RuntimeError("s_server did not start")


def logged_in(port, source, login=True):
    s = client_context().wrap_socket(connect(port, source=source))
    if login and b"errCode" in ask(s, OPEN):
        raise RuntimeError("login refused")
    return s


def round_trips(port, count, source="127.0.0.2", login=True):
    """Ping round trips in seconds of one client (logged in first unless login is False)."""
    with logged_in(port, source, login) as s:
        trips = []
        for _ in range(count):
            t0 = time.perf_counter()
            ask(s, b"<Ping/>")
            trips.append(time.perf_counter() - t0)
    return trips


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def p99_round_trip(port, count):
    return quantile(round_trips(port, count), 0.99)


def clients_round_trips(port, clients, count, login=True):
    """p50 and p99 of the round trips of clients pinging at the same time (a process each)."""
    with multiprocessing.Pool(clients) as pool:
        lists = pool.starmap(round_trips,
                             [(port, count, "127.0.1.%d" % (2 + i), login) for i in range(clients)])
    trips = [t for one in lists for t in one]
    return quantile(trips, 0.5), quantile(trips, 0.99)


def echo_connection(conn):
    buf = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
            while b"\0" in buf:
                _, buf = buf.split(b"\0", 1)
                conn.sendall(PING_ANSWER)
    except OSError:
        return
    finally:
        conn.close()


def echo_server(root, port, ready):
    """A Python TLS server that answers each NUL-ended request with PING_ANSWER."""
    import threading
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    pem = os.path.join(root, "certs", "server", "server.pem")
    ctx.load_cert_chain(pem, pem)
    listener = socket.create_server(("127.0.0.1", port), backlog=64)
    ready.set()
    while True:
        raw, _ = listener.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=echo_connection, args=(conn,), daemon=True).start()


def never_reads(port, connected, halt):
    """A client (a process of its own, so that it takes no time from the measuring one) that
    sends requests as fast as HVN takes them and reads nothing."""
    raw = connect(port, source="127.0.0.3")
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock = client_context().wrap_socket(raw)
    ask(sock, OPEN)
    sock.setblocking(False)
    connected.set()
    data = b"<Ping/>\0" * 2000
    while not halt.is_set():
        try:
            sock.send(data)
        except (ssl.SSLWantWriteError, BlockingIOError):
            time.sleep(0.001)
        except OSError:
            return


def rss_per_connection(h, port, count):
    before = hvnproc.rss_kib(h.proc.pid)
    conns = []
    for i in range(count):
        conns.append(client_context().wrap_socket(
            connect(port, source="127.0.%d.%d" % (10 + i // 200, 2 + i % 200))))
    time.sleep(1)
    after = hvnproc.rss_kib(h.proc.pid)
    for c in conns:
        c.close()
    return (after - before) / count


def one_run(args):
    hvnproc.HVN_BIN = args.hvn
    root = hvnproc.make_root({"MAIN": 2})
    testcerts.install_qaxi_server(root)
    port, other = hvnproc.listen_port(), hvnproc.listen_port()
    h = hvnproc.Hvn(args=["-qaxis", str(port)], root=root, program=(args.hvn,),
                    env={"HVN_QAXI_MAX_UNAUTH": "10000", "HVN_QAXI_MAX_UNAUTH_PER_PEER": "10000",
                         "HVN_ADMIN_PASSWORD": ADMIN_PASSWORD})
    try:
        h.wait_started(60)
        server = s_server(root, other)
        try:
            hvn_rate = handshakes_per_second(port, args.seconds)
            ref_rate = handshakes_per_second(other, args.seconds)
        finally:
            server.kill()
            server.wait()
        idle = p99_round_trip(port, args.pings)
        connected, halt = multiprocessing.Event(), multiprocessing.Event()
        flood = multiprocessing.Process(target=never_reads, args=(port, connected, halt))
        flood.start()
        connected.wait(30)
        # Measured once its buffers are full and HVN holds its requests back.
        h.wait_for(r"bytes of output not yet taken by the client", timeout=120)
        loaded = p99_round_trip(port, args.pings)
        halt.set()
        flood.join()
        per_conn = rss_per_connection(h, port, args.connections)
        ready = multiprocessing.Event()
        echo = multiprocessing.Process(target=echo_server, args=(root, other, ready), daemon=True)
        echo.start()
        ready.wait(30)
        trips = {}
        try:
            for n in (1, 8):
                trips[n] = (clients_round_trips(port, n, args.pings),
                            clients_round_trips(other, n, args.pings, login=False))
        finally:
            echo.kill()
            echo.join()
        h.send("hvn stop")
        h.wait_exit(60)
    finally:
        h.kill()
        subprocess.run(["rm", "-rf", root], check=False)
    return {"HVN handshakes/s": hvn_rate, "s_server handshakes/s": ref_rate,
            "handshake ratio (goal >= 0.7)": hvn_rate / ref_rate,
            "idle p99 ms": idle * 1000, "p99 ms beside a client that never reads": loaded * 1000,
            "p99 ratio (goal <= 2)": loaded / idle,
            "RSS KiB per connection not logged in (design: 400 KB)": per_conn,
            **{k: v for n, ((h50, h99), (e50, e99)) in trips.items() for k, v in (
                ("Ping p50 ms %d client(s)" % n, h50 * 1000),
                ("Ping p99 ms %d client(s)" % n, h99 * 1000),
                ("echo p50 ms %d client(s)" % n, e50 * 1000),
                ("echo p99 ms %d client(s)" % n, e99 * 1000),
                ("p50 ratio %d client(s) (goal <= 3)" % n, h50 / e50),
                ("p99 ratio %d client(s) (goal <= 3)" % n, h99 / e99))}}


def repeat(repetitions, run):
    """Runs run() (a dict of figures) the given number of times, printing every run, then each
    figure's min/median/max."""
    runs = []
    for i in range(repetitions):
        r = run()
        runs.append(r)
        print("run %d: %s" % (i + 1, ", ".join("%s %.2f" % kv for kv in r.items())), flush=True)
    for key in runs[0]:
        values = [r[key] for r in runs]
        print("%-55s min %10.2f  median %10.2f  max %10.2f"
              % (key, min(values), statistics.median(values), max(values)))


def bench_args(doc, **counts):
    """The benchmark scripts' command line: --repetitions, the given whole-number options
    with their defaults, and --hvn, the binary hvnproc starts."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--repetitions", type=int, default=5)
    for name, default in counts.items():
        ap.add_argument("--" + name, type=int, default=default)
    ap.add_argument("--hvn", default=os.path.join(TOP, "build-bench/appl/hvn/src/hvn/hvn"))
    args = ap.parse_args()
    args.hvn = os.path.abspath(args.hvn)
    hvnproc.HVN_BIN = args.hvn
    return args


def main():
    args = bench_args(__doc__, seconds=5, pings=2000, connections=200)
    repeat(args.repetitions, lambda: one_run(args))


if __name__ == "__main__":
    main()
