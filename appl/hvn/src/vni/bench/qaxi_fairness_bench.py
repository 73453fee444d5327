"""BM_QaxiPipelineFairness: a QAXI client's Ping round trips while another client pipelines
requests, against the same client's round trips alone, in the same run (run it against the
optimised build; it is no test and ctest does not run it):

    python3 appl/hvn/src/vni/bench/qaxi_fairness_bench.py [--repetitions 5] [--pings 200]
        [--hvn build-bench/appl/hvn/src/hvn/hvn]

Every repetition starts HVN, measures the p50 and p99 of --pings Ping round trips of one
client alone, then the same while a second client (a process of its own) writes GetVersions
requests back to back, thousands ahead of what it has read, and reads its answers as they
come. Goals: p50 ratio at most 1.2, p99 ratio at most 2. Prints every repetition and
min/median/max."""
import multiprocessing
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from qaxi_bench import OPEN, bench_args, quantile, repeat, round_trips  # noqa: E402

import hvnproc  # noqa: E402
import testcerts  # noqa: E402
from qaxi_client import PipeClient, connect, request  # noqa: E402
from test_qaxi import ADMIN_PASSWORD  # noqa: E402

AHEAD = 2000  # requests the pipelining client keeps written ahead of its answers


def pipeline(port, started, halt, counts):
    """Writes GetVersions without waiting for answers, keeping AHEAD of them, until halted."""
    p = PipeClient(port)
    p.queue(OPEN.decode())
    p.send_some()
    p.answers(1)
    started.set()
    written = answered = 0
    while not halt.is_set():
        while written - answered < AHEAD:
            p.queue(request("GetVersions", seq=written))
            written += 1
        p.send_some()
        answered += len(p.answers(min(500, written - answered), timeout=60))
    counts.value = answered
    p.close()


def listening(port):
    try:
        connect(port, timeout=1).close()
        return True
    except OSError:
        return False


def one_run(args):
    root = hvnproc.make_root({"MAIN": 2})
    testcerts.install_qaxi_server(root)
    port = hvnproc.listen_port()
    h = hvnproc.Hvn(args=["-qaxis", str(port)], root=root, program=(args.hvn,),
                    env={"HVN_ADMIN_PASSWORD": ADMIN_PASSWORD})
    try:
        h.wait_started(60)
        if not hvnproc.wait_until(lambda: listening(port), timeout=60):
            raise RuntimeError("QAXI does not listen")
        alone = round_trips(port, args.pings)
        started, halt = multiprocessing.Event(), multiprocessing.Event()
        counts = multiprocessing.Value("l", 0)
        pipe = multiprocessing.Process(target=pipeline, args=(port, started, halt, counts))
        pipe.start()
        started.wait(30)
        t0 = time.monotonic()
        time.sleep(0.5)  # the pipeline is full
        loaded = round_trips(port, args.pings)
        halt.set()
        elapsed = time.monotonic() - t0
        pipe.join(120)
        h.send("hvn stop")
        h.wait_exit(60)
    finally:
        h.kill()
        hvnproc.subprocess.run(["rm", "-rf", root], check=False)
    a50, a99 = quantile(alone, 0.5), quantile(alone, 0.99)
    l50, l99 = quantile(loaded, 0.5), quantile(loaded, 0.99)
    return {"alone p50 ms": a50 * 1000, "alone p99 ms": a99 * 1000,
            "pipelined p50 ms": l50 * 1000, "pipelined p99 ms": l99 * 1000,
            "p50 ratio (goal <= 1.2)": l50 / a50, "p99 ratio (goal <= 2)": l99 / a99,
            "pipelined answers/s": counts.value / max(elapsed, 1e-9)}


def main():
    args = bench_args(__doc__, pings=200)
    repeat(args.repetitions, lambda: one_run(args))


if __name__ == "__main__":
    main()
