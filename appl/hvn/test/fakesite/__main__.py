"""Runs fake sites as a process of their own:

    python3 -m fakesite [--scenario FILE.json] [--count N] [--first-cvn N] [--plain]
                        [--cert CRT --key KEY] [--block B] [--control PATH] [--attr-key PEM]
                        [--sari HEX]

Sites come from the scenario file (the SiteFarm.from_scenario form) or, without one, are
N default sites. Once they listen, one JSON line {"ready": true, "sites": [...]} goes to
standard output; the process runs until a control client sends "quit" or it gets SIGTERM
or SIGINT."""
import argparse
import json
import signal
import sys
import threading

from .control import COMMANDS, ControlServer
from .site import SiteFarm


def main(argv=None):
    ap = argparse.ArgumentParser(prog="fakesite", description=__doc__.split("\n\n")[0])
    ap.add_argument("--scenario", help="JSON scenario file")
    ap.add_argument("--count", type=int, default=1, help="default sites without a scenario")
    ap.add_argument("--first-cvn", type=int, default=1)
    ap.add_argument("--plain", action="store_true", help="plain TCP instead of TLS")
    ap.add_argument("--cert", help="site certificate (PEM)")
    ap.add_argument("--key", help="its private key (PEM)")
    ap.add_argument("--block", type=int, help="second byte of the sites' 127.B.x.y addresses")
    ap.add_argument("--control", help="path of the control socket")
    ap.add_argument("--attr-key", help="the attribute cipher's key pair (PEM) for every site")
    ap.add_argument("--sari", help="the SARI the default sites report (10 hex digits)")
    args = ap.parse_args(argv)
    cert = (args.cert, args.key) if args.cert else None

    if args.scenario:
        with open(args.scenario) as f:
            data = json.load(f)
        if args.plain:
            data["tls"] = False
        if args.block is not None:
            data["block"] = args.block
        if args.attr_key:
            for site in data.get("sites", ()):
                site.setdefault("attr_key", args.attr_key)
        farm = SiteFarm.from_scenario(data, cert=cert)
    else:
        extra = {"sari": args.sari} if args.sari else {}
        farm = SiteFarm(count=args.count, first_cvn=args.first_cvn, tls=not args.plain,
                        cert=cert, block=args.block, attr_key=args.attr_key, **extra)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    farm.start()
    control = ControlServer(farm, args.control, stop).start() if args.control else None
    print(json.dumps({"ready": True, "sites": COMMANDS["sites"](farm, {}),
                      "control": args.control}), flush=True)
    try:
        stop.wait()
    finally:
        if control:
            control.stop()
        farm.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
