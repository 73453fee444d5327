"""A fake site served by a process of its own (`python3 -m fakesite`), driven through its
control socket: for a site whose work must not share a Python thread with the sites the
test measures (a flooding site)."""
import json
import os
import subprocess
import sys
import tempfile
import time

from .control import ControlClient

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class RemoteSite:
    """Starts the process for one site given as a scenario item ({"cvn_id", "address",
    "config", "rules", ...}) and offers the calls a test makes on a FakeSite, with sessions
    as the control channel's dicts."""

    def __init__(self, item, tls=True, cert=None):
        self.cvn_id = item["cvn_id"]
        self.dir = tempfile.mkdtemp(prefix="fakesite-")
        scenario = os.path.join(self.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"tls": tls, "sites": [item]}, f)
        self.control_path = os.path.join(self.dir, "control")
        argv = [sys.executable, "-m", "fakesite", "--scenario", scenario,
                "--control", self.control_path]
        if cert is not None:
            argv += ["--cert", cert.cert_path, "--key", cert.key_path]
        self.proc = subprocess.Popen(argv, cwd=PACKAGE_DIR, stdout=subprocess.PIPE)
        ready = json.loads(self.proc.stdout.readline() or b"{}")
        if not ready.get("ready"):
            self.proc.kill()
            raise OSError("fake site process for site %d did not start" % self.cvn_id)
        self.address = ready["sites"][0]["address"]
        self.port = ready["sites"][0]["port"]
        self.client = ControlClient(self.control_path, timeout=120)

    def request(self, cmd, **args):
        return self.client.request(cmd, site=self.cvn_id, **args)

    def wait_received(self, element=None, count=1, timeout=20.0):
        return self.request("wait", element=element, count=count, timeout=timeout)

    def received(self, element=None):
        return self.request("received", element=element)

    def sent(self, element=None):
        return self.request("sent", element=element)

    def sessions(self):
        return self.request("sessions")

    def wait(self, predicate, timeout=20.0, what="condition"):
        """Polls the sessions until predicate(sessions) holds; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            sessions = self.sessions()
            if predicate(sessions):
                return sessions
            if time.monotonic() > deadline:
                raise AssertionError("site %d: no %s within %.0fs; sessions %s"
                                     % (self.cvn_id, what, timeout, sessions))
            time.sleep(0.1)

    def stop(self):
        try:
            self.client.request("quit")
            self.client.close()
        except (OSError, RuntimeError):
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        subprocess.run(["rm", "-rf", self.dir], check=False)
