"""The web UI's server in the real hvn: its four endpoints, the redirect of plain HTTP, the
console command "appweb", the per-site routes with their digest logins as the site records
change, the TLS context that follows the security level, and a key that cannot be opened."""
import hashlib
import os
import re
import socket
import ssl
import subprocess
import time
import unittest

from cryptography.hazmat.primitives import serialization

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, config_file, listen_port, make_root

REBUILT = r"per-site web routes rebuilt: (\d+) routes of (\d+) sites"
FILES = "/cvn_files/Cloud-ID-001B00000001/"


def install_web_cert(root, passphrase=None):
    """An RSA server certificate in certs/server/server.pem, its key under the pass phrase
    when one is given."""
    pki = os.path.join(root, "pki")
    cert = testcerts.make_cert(pki, "web", None, subject=(("commonName", "hvn"),),
                               san=("127.0.0.1", "::1", "localhost"), key="rsa")
    enc = (serialization.BestAvailableEncryption(passphrase.encode()) if passphrase
           else serialization.NoEncryption())
    key = cert.key.private_bytes(serialization.Encoding.PEM,
                                 serialization.PrivateFormat.PKCS8, enc)
    folder = os.path.join(root, "certs", "server")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(cert.cert.public_bytes(serialization.Encoding.PEM) + key)


def curl(*args):
    """(status, body) of one curl run; status 0 when nothing was answered."""
    p = subprocess.run(["curl", "-s", "-k", "-g", "--max-time", "20", "-w", "\n%{http_code}",
                        *args], capture_output=True, text=True, timeout=30)
    body, _, code = p.stdout.rpartition("\n")
    return int(code or 0), body


def s_client(port, *args):
    """True when an openssl s_client handshake with these options succeeds."""
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args],
                       input="", capture_output=True, text=True, timeout=30)
    return p.returncode == 0 and "Cipher is (NONE)" not in p.stdout


def tls_socket(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


class WebCase(unittest.TestCase):
    def start(self, env=None, passphrase=None, levels=None, sites=None):
        root = make_root(levels or {"MAIN": 0, "APPWEB": 0})
        install_web_cert(root, passphrase)
        if sites:
            with open(os.path.join(root, "var/opt/hvn/hvn_conf.txt"), "wb") as f:
                f.write(config_file(hvnconfig.blocks(None, sites)))
        self.http, self.https = listen_port(), listen_port()
        e = {"HVN_DURATIONS": "web_route_debounce=1000,qcnf_writer=200"}
        e.update(env or {})
        h = Hvn(["-http", str(self.http), "-https", str(self.https)], env=e, root=root)
        self.addCleanup(h.kill)
        h.wait_started(60)
        self.root = root
        return h

    def console(self, h, line, until, timeout=15.0):
        """Sends a console line; the index of the first line after it matching `until`."""
        start = len(h.lines)
        h.send(line)
        return h.wait_for(until, timeout, start)

    def stop(self, h):
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(30), 0)


class Endpoints(WebCase):
    def test_ports_redirect_and_console(self):
        h = self.start()
        listening = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
        for port in (self.http, self.https):
            for host in ("0.0.0.0", "[::]"):
                self.assertRegex(listening, r"%s:%d\s" % (re.escape(host), port))
        # Plain HTTP is redirected to the same path on the HTTPS port.
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                            "http://127.0.0.1:%d/generic/x" % self.http],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.stdout, "301 https://127.0.0.1:%d/generic/x" % self.https)

        # One web socket open: "conn" lists it, whatever the case of the word.
        ws = tls_socket(self.https)
        ws.sendall(("GET /websock/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    "Origin: https://127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n" % (self.https, self.https)).encode())
        self.assertIn(" 101 ", read_head(ws).split("\r\n")[0] + " ")
        port = ws.getsockname()[1]
        # The socket joins the list once its opening has run, which may follow the 101.
        deadline = time.monotonic() + 15
        while "Count: 1" not in h.lines[self.console(h, "appweb conn", r"Count: \d+")]:
            self.assertLess(time.monotonic(), deadline, "the web socket is not listed")
        for word in ("conn", "CONN"):
            with self.subTest(word=word):
                i = self.console(h, "appweb " + word, r"Count: \d+")
                self.assertIn("Count: 1", h.lines[i])
                h.wait_for(r"Address: 127\.0\.0\.1:%d$" % port, 15, i)
        ws.close()
        i = self.console(h, "appweb conn x", r'unknown command "conn"')
        h.wait_for(r"appweb-cmd Version 1.0 \(12. 10. 15\) usage:", 15, i)
        h.wait_for(r"  appweb conn            displays WebSocket connections", 15, i)
        i = self.console(h, "appweb stat", r"connections \d+")
        self.stop(h)

    def start_with_phrase(self, given, variable="HVN_WEB_KEY_PASSFILE"):
        """HVN whose key is under "right phrase", given `given` in the file of `variable`."""
        passfile = os.path.join(make_root(), "pass")
        with open(passfile, "w") as f:
            f.write(given + "\n")
        return self.start(env={variable: passfile}, passphrase="right phrase")

    def test_wrong_pass_phrase_keeps_https_closed(self):
        h = self.start_with_phrase("not the phrase")
        h.wait_for(r"APPWEB: .*Unable to set private key file")
        h.wait_for(r"APPWEB: .*No TLS context for the web server: HTTPS closed")
        self.assertFalse(s_client(self.https))
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            "http://127.0.0.1:%d/generic/x" % self.http],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.stdout, "301")
        self.assertFalse([l for l in h.lines if "right phrase" in l or "not the phrase" in l])
        self.stop(h)

    def test_right_pass_phrase_opens_https(self):
        # The web server's own file, or by default the one of the QAXI server's key.
        for variable in ("HVN_WEB_KEY_PASSFILE", "HVN_QAXI_KEY_PASSFILE"):
            with self.subTest(variable=variable):
                h = self.start_with_phrase("right phrase", variable)
                self.assertTrue(s_client(self.https))
                self.stop(h)


def ipei(n):
    """A valid IPEI text for n, quoted as one console word."""
    digits = "%05d%07d" % (77, n)
    check = sum(int(c) * (i + 1) for i, c in enumerate(digits)) % 11
    return '"%s %s %s"' % (digits[:5], digits[5:], "*" if check == 10 else str(check))


class Counters(WebCase):
    def received_kib(self, h):
        i = self.console(h, "stat list D", r"00D - Appweb")
        return int(h.lines[i].split("|")[2])

    def test_whole_kib_of_received_bytes(self):
        h = self.start()
        self.assertEqual(self.received_kib(h), 0)
        head = "GET /generic/x HTTP/1.1\r\nHost: a\r\nX-Pad: "
        request = head + "p" * (1023 - len(head) - 4) + "\r\n\r\n"
        self.assertEqual(len(request), 1023)
        with socket.create_connection(("127.0.0.1", self.http), timeout=20) as c:
            c.sendall(request.encode())
            self.assertIn(" 301 ", read_head(c).split("\r\n")[0] + " ")  # all of it was read
            self.assertEqual(self.received_kib(h), 0)
            c.sendall(b"G")
            # The 1024th byte counts once the server has read it.
            deadline = time.monotonic() + 15
            while (n := self.received_kib(h)) == 0:
                self.assertLess(time.monotonic(), deadline, "the 1024th byte was not counted")
            self.assertEqual(n, 1)
        self.stop(h)


class LinkUnlink(WebCase):
    def linked(self, h):
        i = self.console(h, "qcnf pp", r"linked user/devices\s+:\s+\d+")
        return int(h.lines[i].rsplit(":", 1)[1])

    def test_link_only_free_pairs_and_unlink_dynamic_ones(self):
        h = self.start()
        for line in ("qcnf test pp add usr 5 105", "qcnf test pp add usr 6 106",
                     "qcnf test pp add dev 8 %s 5" % ipei(8), "qcnf test pp add dev 7 %s" % ipei(7)):
            self.console(h, line, r"qcnf test: result 0")
        self.assertEqual(self.linked(h), 1)
        # User 5 has a device: nothing changes, nothing is printed.
        start = len(h.lines)
        h.send("appweb link 5 7")
        self.assertEqual(self.linked(h), 1)
        # Console output has no log-line head; the prompt alone is no output.
        printed = [l.replace("hvn# ", "") for l in h.lines[start:]]
        self.assertEqual([l for l in printed if l.strip() and not l.startswith("[")], [])
        h.send("appweb LINK 6 7")
        self.assertEqual(self.linked(h), 2)
        h.send("appweb unlink 6")
        self.assertEqual(self.linked(h), 1)
        h.send("appweb unlink 6")  # no pair left: nothing
        self.assertEqual(self.linked(h), 1)
        self.stop(h)


class Security(WebCase):
    def test_level_change_holds_from_the_next_handshake(self):
        h = self.start()
        self.console(h, "qcnf test level 0", r"Valid ciphers")
        legacy = ("-tls1_2", "-cipher", "AES128-SHA")
        self.assertTrue(s_client(self.https, *legacy))
        # A connection open before the change goes on being served.
        kept = tls_socket(self.https)
        kept.sendall(b"GET /generic/none HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(" 404 ", read_head(kept).split("\r\n")[0] + " ")
        self.console(h, "qcnf test level 2", r"Valid ciphers")
        self.assertFalse(s_client(self.https, *legacy))
        kept.sendall(b"GET /generic/none HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(" 404 ", read_head(kept).split("\r\n")[0] + " ")
        kept.close()
        # The list of level 1 while level 2 is active: no new context.
        i = self.console(h, "qcnf test suites 1 ECDHE-RSA-AES128-SHA",
                         r"Modified: Cipher suites")
        j = self.console(h, "appweb stat", r"connections \d+")
        self.assertFalse([l for l in h.lines[i:j] if "appweb_adjust_ciphers()" in l])
        self.assertFalse(s_client(self.https, *legacy))
        self.stop(h)


class SiteRoutes(WebCase):
    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.https, path)

    def test_routes_follow_the_site_records(self):
        # The store checks cloud ids it is given, but not those of its file.
        h = self.start(sites=[hvnconfig.Site(3, "127.0.0.253", cloud_id="001B../x",
                                             enabled=False, password="pw-three")])
        h.wait_for(r"CVN\[003\] cloud id names no folder")
        h.wait_for(REBUILT)
        before = len(h.matching(REBUILT))
        start = len(h.lines)
        # Three records close together: one rebuild, a debounce period after the last.
        h.send_bytes(b"qcnf test cvn add 001B00000001 admin pw-one 3\n"
                     b"qcnf test cvn add 001B00000002 admin pw-two 1\n"
                     b"qcnf test cvn add 001B00000004 admin pw-four 0\n")
        i = h.wait_for(REBUILT, 15, start)
        self.assertEqual(re.search(REBUILT, h.lines[i]).groups(), ("4", "4"))
        self.assertEqual(curl(self.url("/cvn_files/Cloud-ID-001B../x/a"))[0], 404)

        folder = os.path.join(self.root, "web", FILES.strip("/"))
        with open(os.path.join(folder, "a.txt"), "w") as f:
            f.write("site one\n")
        self.assertEqual(curl("--digest", "-u", "admin:pw-one", self.url(FILES + "a.txt")),
                         (200, "site one\n"))
        self.assertEqual(curl(self.url(FILES + "a.txt"))[0], 401)
        # Provisioning on: the login is asked; off: no route at all.
        self.assertEqual(curl(self.url("/cfg/Cloud-ID-001B00000001/kestrel.cfg"))[0], 401)
        self.assertEqual(curl(self.url("/cfg/Cloud-ID-001B00000002/kestrel.cfg"))[0], 404)
        self.assertEqual(curl("--digest", "-u", "admin:pw-two",
                              self.url("/cvn_files/Cloud-ID-001B00000002/none"))[0], 404)
        self.assertEqual(len(h.matching(REBUILT)), before + 1)

        # A new password: the old one fails after the rebuild.
        start = len(h.lines)
        h.send("qcnf test cvn pw 1 pw-new")
        h.wait_for(REBUILT, 15, start)
        self.assertEqual(curl("--digest", "-u", "admin:pw-one", self.url(FILES + "a.txt"))[0],
                         401)
        self.assertEqual(curl("--digest", "-u", "admin:pw-new", self.url(FILES + "a.txt")),
                         (200, "site one\n"))
        # A deleted site's routes are gone.
        start = len(h.lines)
        h.send("qcnf test cvn del 1")
        h.wait_for(REBUILT, 15, start)
        self.assertEqual(curl("--digest", "-u", "admin:pw-new", self.url(FILES + "a.txt"))[0],
                         404)
        self.stop(h)
        # Nothing of the accounts in the log, at level 0.
        secrets = ["pw-one", "pw-two", "pw-three", "pw-four", "pw-new", "Digest username", "response="]
        secrets += [hashlib.md5(("admin:HVN:" + p).encode()).hexdigest()
                    for p in ("pw-one", "pw-two", "pw-new")]
        leaks = [l for l in h.lines for s in secrets if s in l and "qcnf test" not in l]
        self.assertEqual(leaks, [])


if __name__ == "__main__":
    unittest.main()
