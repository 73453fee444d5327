"""The README's first run, as a new user meets it: scripts/run.sh in a fresh clone of this tree,
with a private HVN_ROOT and free ports. run.sh runs the test build's hvn (HVN_RUN_BIN), which
CTest built from this very tree, instead of building a release of its own: the clone is this
tree's HEAD with the uncommitted changes of its files applied."""
import asyncio
import hashlib
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.request

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec

import websockets

from hvnproc import HVN_BIN, Hvn, free_port, level, listen_port, make_root
from qaxi_client import QaxiClient
from test_web_sessions import Client

HERE = os.path.dirname(os.path.abspath(__file__))
def git(*args, **kw):
    return subprocess.run(["git", *args], check=True, capture_output=True, **kw).stdout


def clone_tree(dest):
    """A fresh clone of this tree: HEAD, and the changes of its files not yet committed."""
    top = git("-C", HERE, "rev-parse", "--show-toplevel", text=True).strip()
    git("clone", "--quiet", top, dest)
    diff = git("-C", top, "diff", "HEAD", "--binary")
    if diff:
        git("-C", dest, "apply", "--whitespace=nowarn", input=diff)


def handshake(port, cafile, timeout=60):
    """The TLS version of a handshake that checks the certificate against cafile and the
    address, tried until the port answers (its task may still be starting)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with verifying(cafile).wrap_socket(socket.create_connection(("127.0.0.1", port), 5),
                                               server_hostname="127.0.0.1") as s:
                return s.version(), s.getpeercert(binary_form=True)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def verifying(cafile):
    """TLS that trusts only cafile and checks the name (the address) the client asked for."""
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = True
    return ctx


@unittest.skipUnless(shutil.which("git") and os.path.isabs(HVN_BIN), "needs git and HVN_BIN")
class FirstRun(unittest.TestCase):
    def setUp(self):
        try:
            git("-C", HERE, "rev-parse", "--show-toplevel")
        except subprocess.CalledProcessError:
            self.skipTest("not a git checkout")
        work = tempfile.mkdtemp(prefix="hvn-first-run-")
        self.addCleanup(shutil.rmtree, work, True)
        self.clone = os.path.join(work, "hvn")
        clone_tree(self.clone)
        self.root = make_root({})  # the default levels: no level file at all
        self.ports = {"http": listen_port(), "https": listen_port(), "qaxis": listen_port()}
        self.console = free_port()

    def run_sh(self, *args, stdin=subprocess.PIPE):
        """bash scripts/run.sh in the clone, its output read as hvn's."""
        env = {"HVN_RUN_BIN": HVN_BIN, "HVN_CONSOLE_PORT": str(self.console), "HVN_RT": "0",
               "Vane_CertificatePath": None, "HVN_ADMIN_PASSWORD": None, "HVN_DURATIONS": None}
        ports = [a for k, p in self.ports.items() for a in ("-" + k, str(p))]
        h = Hvn([*ports, *args], env=env, root=self.root, stdin=stdin, own_qaxi_port=False,
                program=("bash", "scripts/run.sh"), cwd=self.clone)
        self.addCleanup(h.kill)
        return h

    def test_readme_run_command_gives_a_working_hvn(self):
        h = self.run_sh()
        made = h.wait_for(r"^run\.sh: made a self-signed P-256 certificate for (\S+) in "
                          r"\./certs/server/server\.pem .*SHA-256 fingerprint ([0-9A-F:]{95})$")
        names, fingerprint = re.search(r"for (\S+) in .* fingerprint (\S+)$", h.lines[made]).groups()
        h.wait_for(r"^run\.sh: the site trust store certs/trusted is empty")
        # QC, the last module to start, says so at the default levels.
        h.wait_for(r"The SARI of the system is not set", 120)
        pw_line = h.wait_for(r"initial password of the built-in administrator 'hvn' written to")
        pw_file = re.search(r"written to (\S+)$", h.lines[pw_line]).group(1)
        self.assertEqual(pw_file, os.path.join(self.root, "var/opt/hvn/hvn_admin_password"))
        with open(pw_file) as f:
            password = f.read().rstrip("\n")

        # The certificate: this host's name and addresses, P-256, the key private.
        certs = os.path.join(self.clone, "certs/server")
        ca = os.path.join(certs, "cacert.pem")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(certs, "server.pem")).st_mode), 0o600)
        with open(ca, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        self.assertIsInstance(cert.public_key(), ec.EllipticCurvePublicKey)
        self.assertEqual(cert.public_key().curve.name, "secp256r1")
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertIn(socket.gethostname(), san.get_values_for_type(x509.DNSName))
        self.assertIn("DNS:%s" % socket.gethostname(), names)
        self.assertEqual(os.listdir(os.path.join(self.clone, "certs/trusted")), [])

        # HTTPS answers 200 with that certificate, which names 127.0.0.1; its fingerprint is
        # the one printed.
        https = self.ports["https"]
        _, der = handshake(https, ca)
        self.assertEqual(":".join("%02X" % b for b in hashlib.sha256(der).digest()), fingerprint)
        with urllib.request.urlopen("https://127.0.0.1:%d/hvn.html" % https,
                                    context=verifying(ca), timeout=30) as r:
            self.assertEqual(r.status, 200)

        # QAXI completes a handshake with it, and the printed password logs in there and on
        # the web, where the account must choose a new password.
        self.assertIn(handshake(self.ports["qaxis"], ca)[0], ("TLSv1.2", "TLSv1.3"))
        with QaxiClient(self.ports["qaxis"]) as c:
            opened = c.open("hvn", password)
            self.assertIsNotNone(opened)
            self.assertIsNone(opened.get("errCode"), opened.attrib)

        async def web_login():
            async with websockets.connect("wss://127.0.0.1:%d/websock/" % https,
                                          ssl=verifying(ca), server_hostname="127.0.0.1",
                                          origin="https://127.0.0.1:%d" % https) as ws:
                return await Client(ws).login("hvn", password)
        answer = asyncio.run(asyncio.wait_for(web_login(), 60))
        self.assertNotIn("errId", answer)
        self.assertIs(answer["acts"][0]["aUc"], True)

        # What the first start printed above level 2 (the default levels): only what needs
        # the operator, the password's file once among it.
        with h.cv:
            shown = [l for l in h.lines if (level(l) or 0) > 2]
        self.assertLessEqual(len(shown), 4, "\n".join(shown))
        self.assertEqual(len([l for l in shown if "initial password" in l]), 1, shown)

        h.send("hvn stop")
        self.assertEqual(h.wait_exit(60), 0)
        # The trace of the first start (complete once hvn has ended) holds the line as well.
        traces = [os.path.join(self.clone, n) for n in os.listdir(self.clone)
                  if n.startswith("hvn_trace_")]
        self.assertEqual(len(traces), 1, traces)
        with open(traces[0], errors="replace") as f:
            self.assertEqual(f.read().count("written to %s" % pw_file), 1)

        # The README's console recipe against a daemon of the same tree (its second start).
        if not shutil.which("nc"):
            self.skipTest("nc (netcat-openbsd, scripts/install-deps.sh) is not installed")
        d = self.run_sh("-d", stdin=subprocess.DEVNULL)
        self.assertEqual(d.wait_exit(120), 0, "\n".join(d.lines))
        # The daemon writes its own pid over its parent's.
        deadline = time.monotonic() + 60
        while True:
            with open(os.path.join(self.root, "var/run/hvn/hvn.pid")) as f:
                text = f.read().strip()
            if text.isdigit() and int(text) != d.proc.pid:
                pid = int(text)
                break
            self.assertLess(time.monotonic(), deadline, "no pid of the daemon")
            time.sleep(0.05)
        self.addCleanup(lambda: os.path.exists("/proc/%d" % pid) and os.kill(pid, 9))
        recipe = "printf 'ver\\nexit\\n' | nc 127.0.0.1 %d" % self.console
        out = subprocess.run(["bash", "-c", recipe], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Tellura 8.3", out.stdout)
        subprocess.run(["bash", "-c", "printf 'hvn stop\\n' | nc 127.0.0.1 %d" % self.console],
                       capture_output=True, timeout=60)
        # The daemon is no child of this test: its end is the end of its pid.
        deadline = time.monotonic() + 60
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the daemon did not stop")


if __name__ == "__main__":
    unittest.main()
