"""Benchmark of the QAXI file transfers against the real process (run it against the
optimised build; it is no test and ctest does not run it):

    python3 appl/hvn/src/vni/bench/file_bench.py [--repetitions 5]
        [--hvn build-bench/appl/hvn/src/hvn/hvn]

Every repetition measures, on one logged-in client of a fresh HVN,
  - the download of a 16 MiB file of the download folder (18 642 "GetFile" of 900 bytes)
    against as many "Ping" round trips on the same client in the same run (interleaved in
    rounds of 1000 requests each), and their ratio (goal: at most 1.2);
  - the upload of 16 MiB as a provisioning file in chunks of 65 538 bytes (256 "PutFile",
    each followed by the client's pause after a change, qaxi_change_pause, 50 ms), from the
    first request to the last answer (goal: at most 256 x 50 ms plus 10 %, 14.1 s).
Prints every repetition and min/median/max."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "../../../test"))
TOP = os.path.normpath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, TEST_DIR)

import hvnproc  # noqa: E402
from hvnsites import qaxi_hvn  # noqa: E402
from qaxi_bench import bench_args, repeat  # noqa: E402
from qaxi_client import QaxiClient  # noqa: E402

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
SIZE = 16 * 1024 * 1024
CHUNK = 900
UPLOAD_CHUNK = 65538
ROUND = 1000


def one_run():
    port = hvnproc.listen_port()
    folder = hvnproc.make_root()
    data = os.urandom(SIZE)
    with open(os.path.join(folder, "big.bin"), "wb") as f:
        f.write(data)
    h = qaxi_hvn([(0, "hvn", ADMIN_PASSWORD)], port, env={"HVN_QAXI_DOWNLOAD_DIR": folder})
    try:
        c = QaxiClient(port, timeout=60)
        if c.open("hvn", ADMIN_PASSWORD).get("errCode"):
            raise RuntimeError("login refused")
        requests = (SIZE + CHUNK - 1) // CHUNK + (1 if SIZE % CHUNK == 0 else 0)
        get = b'<GetFile name="big.bin"/>\0'
        ping = b"<Ping/>\0"
        got, get_s, ping_s, done = [], 0.0, 0.0, 0
        while done < requests:
            n = min(ROUND, requests - done)
            t0 = time.perf_counter()
            for _ in range(n):
                c.sock.sendall(get)
                got.append(c.next())
            get_s += time.perf_counter() - t0
            t0 = time.perf_counter()
            for _ in range(n):
                c.sock.sendall(ping)
                c.next()
            ping_s += time.perf_counter() - t0
            done += n
        if b'eof="true"' not in got[-1] or len(got) != requests:
            raise RuntimeError("the download did not end as expected: %r" % got[-1][:200])
        t0 = time.perf_counter()
        answer = c.put_file(":hvnProvisioning", data, chunk=UPLOAD_CHUNK, cvnId=1)
        put_s = time.perf_counter() - t0
        if answer is None or answer.get("errCode"):
            raise RuntimeError("upload refused")
        c.close()
        h.send("hvn stop")
        h.wait_exit(60)
    finally:
        h.kill()
    return {"%d GetFile ms" % requests: get_s * 1000, "%d Ping ms" % requests: ping_s * 1000,
            "GetFile/Ping (goal <= 1.2)": get_s / ping_s,
            "upload 16 MiB in 256 PutFile s (goal <= 14.1)": put_s}


def main():
    args = bench_args(__doc__)
    repeat(args.repetitions, one_run)


if __name__ == "__main__":
    main()
