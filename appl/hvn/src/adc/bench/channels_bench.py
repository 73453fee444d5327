"""Benchmark of application data channels against the real process (run it against the
optimised build; it is no test and ctest does not run it):

    python3 appl/hvn/src/adc/bench/channels_bench.py [--repetitions 5] [--seconds 5]
        [--hvn build-bench/appl/hvn/src/hvn/hvn]

Every repetition measures
  - site to client: a site in a process of its own sends data events on one subscribed
    channel back to back for the given seconds, as fast as HVN takes them; the events a
    second the client receives (first to last event) against the site's send rate (frames
    over the flood's seconds), their ratio (goal: at least 0.9) and how many were lost
    (goal: none; every event is numbered);
  - client to site: 100 "ApplicationDataChannel" requests one after the other (each waits
    for its answer) with the client's pause after a change at its default (50 ms): the mean
    time a request and the mean interval at which the site receives them (goal: at most the
    pause plus 10 %, 55 ms);
  - 500 "CreateApplicationDataChannel" sent at once (pause 1 ms) until the last
    EventApplicationDataChannelCnf with connected="1", against 500 "Ping" sent at once
    until the last answer, on the same client in the same run, and their ratio.
Prints every repetition and min/median/max."""
import os
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "../../../test"))
TOP = os.path.normpath(os.path.join(HERE, "../../../../.."))
sys.path.insert(0, TEST_DIR)
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "../../vni/bench")))

import hvnproc  # noqa: E402
import testcerts  # noqa: E402
from fakesite import hvnconfig  # noqa: E402
from hvnsites import SiteNet  # noqa: E402
from qaxi_bench import bench_args, repeat  # noqa: E402
from qaxi_client import QaxiClient  # noqa: E402

PASSWORD = "Ch4n-bench-Pw.38"
FLOOD, PLAIN = 1, 2
PAYLOAD = "x" * 100


def start(seconds, pause_ms=None):
    flood = {"match": {"element": "SubscribeApplicationDataChannel"}, "action": "flood",
             "params": {"seconds": seconds,
                        "text": '<EventApplicationDataChannel cvnId="1" channelId="1" '
                                'applData="{n} %s"/>' % PAYLOAD}}
    accounts = hvnconfig.blocks(None, [], accounts=[(0, "hvn", PASSWORD)])
    net = SiteNet(sites={FLOOD: {"process": True, "rules": [flood]}, PLAIN: {}},
                  levels={"MAIN": 0, "QAXI": 2}, central=accounts)
    testcerts.install_qaxi_server(net.root)
    port = hvnproc.listen_port()
    durations = {"qaxi_change_pause": pause_ms} if pause_ms else None
    h = net.start(durations=durations, args=("-qaxis", str(port)))
    h.wait_for(r"QAXI: Created listening socket", timeout=60)
    c = QaxiClient(port, timeout=120)
    if c.open("hvn", PASSWORD).get("errCode"):
        raise RuntimeError("login refused")
    for cvn_id in (FLOOD, PLAIN):
        if not hvnproc.wait_until(lambda: ET.fromstring(c.ask_raw('<GetCVN id="%d"/>' % cvn_id))
                                  .find("cvn").get("connected") == "1", timeout=60):
            raise RuntimeError("site %d not connected" % cvn_id)
    return net, h, c


def stop(net, h):
    h.send("hvn stop")
    h.wait_exit(60)
    net.stop()


def answer(c, name):
    """The next answer of that name; events before it are skipped."""
    while True:
        text = c.next()
        if text is None:
            raise RuntimeError("closed")
        root = ET.fromstring(text)
        if root.tag == name:
            if root.get("errCode"):
                raise RuntimeError(text)
            return root


def site_to_client(c, net, seconds):
    channel = answer_of(c, '<CreateApplicationDataChannel cvnId="%d" applName="bench"/>' % FLOOD,
                        "CreateApplicationDataChannelResp").get("channelId")
    c.sock.sendall(b'<SubscribeApplicationDataChannel channelId="%s"/>\0' % channel.encode())
    seen = set()
    first = last = None
    flooder = net.site(FLOOD)
    frames = None
    while frames is None or len(seen) < frames:
        c.sock.settimeout(2.0)
        try:
            text = c.next()
        except OSError:  # quiet for a while: is the flood over, or the rest lost?
            if frames is not None:
                break
            sessions = flooder.sessions()
            if all(not s["flooding"] for s in sessions):
                frames = sum(s["flood_frames"] for s in sessions)
            continue
        root = ET.fromstring(text)
        if root.tag != "EventApplicationDataChannel":
            continue
        now = time.perf_counter()
        first = first or now
        last = now
        seen.add(int(root.get("applData").split()[0]))
        if frames is None and len(seen) % 1000 == 0:
            sessions = flooder.sessions()
            if all(not s["flooding"] for s in sessions):
                frames = sum(s["flood_frames"] for s in sessions)
    c.sock.settimeout(120)
    answer_of(c, '<DeleteApplicationDataChannel channelId="%s"/>' % channel,
              "DeleteApplicationDataChannelResp")
    client_rate = len(seen) / (last - first)
    site_rate = frames / seconds
    return client_rate, site_rate, frames - len(seen & set(range(1, frames + 1)))


def answer_of(c, text, name):
    c.sock.sendall(text.encode() + b"\0")
    return answer(c, name)


def client_to_site(c, net, count=100):
    channel = answer_of(c, '<CreateApplicationDataChannel cvnId="%d" applName="bench"/>' % PLAIN,
                        "CreateApplicationDataChannelResp").get("channelId")
    site = net.site(PLAIN)
    site.wait_received("CreateApplicationDataChannel")
    time.sleep(0.1)  # the pause after the create, not part of the measure
    t0 = time.perf_counter()
    for i in range(count):
        answer_of(c, '<ApplicationDataChannel channelId="%s" applData="%d %s"/>'
                  % (channel, i, PAYLOAD), "ApplicationDataChannelResp")
    took = time.perf_counter() - t0
    got = site.wait_received("ApplicationDataChannel", count=count, timeout=60)
    return took / count, (got[-1].t - got[0].t) / (count - 1)


def creates_and_pings(c, count=500):
    c.sock.sendall(b'<Subscribe><e cmd="On" eventType="ApplicationDataChannel"/></Subscribe>\0')
    answer(c, "SubscribeResp")
    t0 = time.perf_counter()
    c.sock.sendall(b"".join(b'<CreateApplicationDataChannel cvnId="%d" applName="b"/>\0' % PLAIN
                            for _ in range(count)))
    answers = confirmed = 0
    while answers < count or confirmed < count:
        root = ET.fromstring(c.next())
        if root.tag == "CreateApplicationDataChannelResp":
            if root.get("errCode"):
                raise RuntimeError(ET.tostring(root))
            answers += 1
        elif root.tag == "EventApplicationDataChannelCnf" and root.get("connected") == "1":
            confirmed += 1
    created = time.perf_counter() - t0
    t0 = time.perf_counter()
    c.sock.sendall(b"<Ping/>\0" * count)
    for _ in range(count):
        answer(c, "PingResp")
    return created, time.perf_counter() - t0


def main():
    args = bench_args(__doc__, seconds=5)

    def one_run():
        net, h, c = start(args.seconds)
        print("started", file=sys.stderr, flush=True)
        try:
            per_request, site_interval = client_to_site(c, net)
            print("client to site done", file=sys.stderr, flush=True)
        finally:
            c.close()
            stop(net, h)
        net, h, c = start(args.seconds, pause_ms=1)
        try:
            client_rate, site_rate, lost = site_to_client(c, net, args.seconds)
            print("site to client done", file=sys.stderr, flush=True)
            created, pinged = creates_and_pings(c)
        finally:
            c.close()
            stop(net, h)
        return {"data events/s at the client": client_rate,
                "data events/s sent by the site": site_rate,
                "client/site (goal >= 0.9)": client_rate / site_rate,
                "events lost (goal 0)": lost,
                "ApplicationDataChannel ms a request (goal <= 55)": per_request * 1000,
                "site receive interval ms (goal <= 55)": site_interval * 1000,
                "500 channels created and confirmed ms": created * 1000,
                "500 Ping ms": pinged * 1000,
                "create+confirm/Ping": created / pinged}
    repeat(args.repetitions, one_run)


if __name__ == "__main__":
    main()
