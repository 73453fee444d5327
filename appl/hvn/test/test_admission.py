"""No client can lock the operators out: the real process on loopback, with connections that
never log in or never send a request held from several source addresses of 127.0.0.0/8, still
lets a client from another address log in on the QAXI port and on the web UI; idle web
connections cost little memory, given back once they close."""
import asyncio
import json
import os
import re
import resource
import ssl
import time
import unittest

import websockets

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, config_file, image_kib, listen_port, make_root, rss_kib, wait_until
from qaxi_client import QaxiClient, client_context, connect
from test_web import install_web_cert, read_head

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
# The login must come within 5 s; on a loaded machine a longer wait still tells the fault (a
# port shut for 30 s and more) from a slow login.
WAIT = 15.0
# What the sanitizer build may hold beyond HVN's own need: freed blocks it keeps back.
ASAN = "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def addresses(count, net):
    """count source addresses 127.<net>.x.y."""
    return ["127.%d.%d.%d" % (net, 1 + i // 200, 1 + i % 200) for i in range(count)]


def idle_tcp(port, sources):
    """One TCP connection from each source that never sends a byte."""
    out = []
    for s in sources:
        out.append(connect(port, source=s, timeout=WAIT))
    return out


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


class Admission(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nofile = raise_open_files()

    def start(self, durations=None, env=None, program=None):
        root = make_root({"MAIN": 0, "QAXI": 2, "APPWEB": 2})
        testcerts.install_qaxi_server(root)
        install_web_cert(root)
        key = testcerts.attr_key(os.path.join(root, "attr_key.pem"))
        with open(os.path.join(root, "var/opt/hvn/hvn_conf.txt"), "wb") as f:
            f.write(config_file(hvnconfig.blocks(None, [], accounts=[(0, "hvn", ADMIN_PASSWORD)])))
        self.qaxi, self.http, self.https = listen_port(), listen_port(), listen_port()
        e = {"HVN_ATTR_KEY": key}
        if durations:
            e["HVN_DURATIONS"] = durations
        e.update(env or {})
        h = Hvn(["-qaxis", str(self.qaxi), "-http", str(self.http), "-https", str(self.https)],
                root=root, env=e, **({"program": program} if program else {}))
        self.addCleanup(h.kill)
        h.wait_started(60)
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        self.h = h
        return h

    # ------------------------------------------------------------------ QAXI

    def qaxi_login(self, source):
        """Logs in from source; the seconds it took."""
        t0 = time.monotonic()
        c = QaxiClient(self.qaxi, source=source, timeout=WAIT)
        try:
            answer = c.open("hvn", ADMIN_PASSWORD)
        finally:
            c.close()
        took = time.monotonic() - t0
        self.assertIsNotNone(answer, "the login's connection was closed")
        self.assertIsNone(answer.get("errCode"), answer.attrib)
        return took

    def idle_tls(self, sources):
        out = []
        for s in sources:
            out.append(client_context().wrap_socket(connect(self.qaxi, source=s, timeout=WAIT)))
        return out

    def test_qaxi_login_beside_idle_connections(self):
        # Handshakes and logins are given a minute: the pool alone must make room.
        h = self.start("qaxi_tls_handshake=60000,qaxi_login_deadline=60000,qaxi_login_idle=60000")
        cases = [
            ("32 idle TCP from 8 addresses", lambda: idle_tcp(self.qaxi, addresses(8, 11) * 4)),
            ("32 idle TLS from 8 addresses", lambda: self.idle_tls(addresses(8, 12) * 4)),
            ("200 idle TCP from 50 addresses", lambda: idle_tcp(self.qaxi, addresses(50, 13) * 4)),
            ("300 idle TCP from one address", lambda: idle_tcp(self.qaxi, ["127.0.14.1"] * 300)),
        ]
        for n, (what, make) in enumerate(cases):
            with self.subTest(what):
                held = make()
                try:
                    took = self.qaxi_login("127.0.20.%d" % (n + 1))
                    print("%s: login in %.2f s" % (what, took))
                finally:
                    close_all(held)
        # One line an episode and address, not one a connection.
        gave_way = h.matching(r"give way to newer ones")
        self.assertTrue(gave_way)
        self.assertLess(len(gave_way), 80, gave_way[:5])

    def test_qaxi_handshake_and_login_deadlines(self):
        h = self.start("qaxi_tls_handshake=1500,qaxi_login_deadline=4000,qaxi_login_idle=60000,"
                       "admission_episode=1000")
        tcp = idle_tcp(self.qaxi, ["127.0.15.1"] * 3)
        tls = self.idle_tls(["127.0.15.2"])
        self.addCleanup(close_all, tcp + tls)
        h.wait_for(r"Connection from ::ffff:127\.0\.15\.1:\d+ closed without a TLS handshake "
                   r"within 1500 ms", timeout=30)
        h.wait_for(r"Connection from ::ffff:127\.0\.15\.2:\d+ closed without a login within "
                   r"4000 ms", timeout=30)
        for s in tcp + tls:
            s.settimeout(WAIT)
            try:
                self.assertEqual(s.recv(1), b"")
            except (ConnectionResetError, ssl.SSLError):
                pass
        # The three of one address: one line, then one with the count.
        h.wait_for(r"Connections not logged in from ::ffff:127\.0\.15\.1: 3 closed without a "
                   r"TLS handshake", timeout=30)

    # ------------------------------------------------------------------ web

    def get_page(self, source):
        """GET /hvn.html over HTTPS from source: the status."""
        ctx = client_context()
        raw = connect(self.https, source=source, timeout=WAIT)
        with ctx.wrap_socket(raw) as s:
            s.sendall(b"GET /hvn.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = read_head(s)
        return int(data.split(" ", 2)[1]) if data.startswith("HTTP/1.1 ") else 0

    def ws(self, source):
        hostport = "127.0.0.1:%d" % self.https
        return websockets.connect("wss://%s/websock/" % hostport, ssl=client_context(),
                                  origin="https://" + hostport, local_addr=(source, 0),
                                  open_timeout=WAIT, max_size=None)

    async def ws_login(self, source):
        """Logs in over a web socket from source: the seconds it took."""
        t0 = time.monotonic()
        async with self.ws(source) as c:
            await c.send(json.dumps({"do": "chkAct", "id": "1", "act": {
                "idx": "0", "aNm": "hvn", "aPw": ADMIN_PASSWORD, "aPo": "", "aPR": True,
                "aPW": True, "aEn": True, "aUc": False}}))
            while True:
                m = json.loads(await asyncio.wait_for(c.recv(), WAIT))
                if m.get("id") == "1":
                    break
        self.assertEqual(m.get("do"), "chkActResp")
        self.assertNotIn("errId", m)
        return time.monotonic() - t0

    def test_web_beside_idle_connections(self):
        self.assertGreater(self.nofile, 2500, "the test needs more open files")
        h = self.start("web_first_head=120000,web_tls_handshake=120000,admission_episode=1000",
                       env={"ASAN_OPTIONS": ASAN})
        # Resident memory beyond the program file's own mappings (which grow with the code
        # linked in and the sanitizers).
        image = image_kib(h.proc.pid)
        before = rss_kib(h.proc.pid) - image
        cases = [
            ("1100 idle TCP from one address", ["127.0.30.1"] * 1100),
            ("1100 idle TCP from 11 addresses", addresses(11, 31) * 100),
        ]
        for n, (what, sources) in enumerate(cases):
            with self.subTest(what):
                held = idle_tcp(self.https, sources)
                try:
                    t0 = time.monotonic()
                    self.assertEqual(self.get_page("127.0.32.%d" % (n + 1)), 200)
                    page = time.monotonic() - t0
                    took = asyncio.run(self.ws_login("127.0.33.%d" % (n + 1)))
                    print("%s: page in %.2f s, web-socket login in %.2f s" % (what, page, took))
                finally:
                    close_all(held)
        # One line an episode and address, not one a connection.
        gave_way = h.matching(r"give way to (newer ones of that address|new connections)")
        self.assertTrue(gave_way)
        self.assertLess(len(gave_way), 100, gave_way[:5])
        self.check_idle_memory(h, image, before)

    def test_web_idle_memory_in_a_plain_build(self):
        """The return of memory after 1100 idle web connections close, in the optimised build
        without sanitizers (HVN_PLAIN_BIN; the test script builds it beside the test build)."""
        plain = os.environ.get("HVN_PLAIN_BIN")
        if not plain or not os.access(plain, os.X_OK):
            self.skipTest("no plain build named by HVN_PLAIN_BIN")
        self.assertGreater(self.nofile, 2500, "the test needs more open files")
        h = self.start("web_first_head=120000,web_tls_handshake=120000", program=(plain,))
        image = image_kib(h.proc.pid)
        self.check_idle_memory(h, image, rss_kib(h.proc.pid) - image)

    def check_idle_memory(self, h, image, before):
        """Idle connections cost little while they are held, and it is given back once they
        closed."""
        held = idle_tcp(self.https, addresses(22, 34) * 50)  # within the share of each
        try:
            self.assertTrue(wait_until(lambda: self.connections_open(h) >= 1000, timeout=60))
            held_rss = rss_kib(h.proc.pid) - image
            print("resident beyond the program file: %d KiB before, %d KiB with 1100 idle"
                  % (before, held_rss))
            self.assertLess(held_rss, 256 * 1024)
        finally:
            close_all(held)
        self.assertTrue(wait_until(lambda: self.connections_open(h) < 10, timeout=60))
        # Given back within 30 s of the close (looked at for longer on a loaded machine). The
        # sanitizers' allocator keeps freed memory to itself: only a plain build is held to it.
        with open("/proc/%d/maps" % h.proc.pid) as f:
            sanitized = "libasan" in f.read()
        if sanitized:
            print("sanitizer build: the return of memory is not checked")
            return
        back = wait_until(lambda: rss_kib(h.proc.pid) - image < before + 32 * 1024, timeout=60)
        self.assertTrue(back, "resident %d KiB, %d KiB before"
                        % (rss_kib(h.proc.pid) - image, before))

    def connections_open(self, h):
        """The web server's open connections, as its console statistics show them."""
        start = len(h.lines)
        h.send("appweb stat")
        i = h.wait_for(r"\bconnections \d+", start=start)
        return int(re.search(r"\bconnections (\d+)", h.lines[i]).group(1))

    def test_web_socket_login_beside_sockets_not_logged_in(self):
        self.start("admission_episode=1000")

        async def scenario():
            # 40 from one address, then 40 from ten more (four each): more than may be open.
            idle = []
            for source in ["127.0.40.1"] * 40 + addresses(10, 41) * 4:
                idle.append(await self.ws(source))
            try:
                took = await self.ws_login("127.0.42.1")
                print("web-socket login beside 80 not logged in: %.2f s" % took)
                # The newest not logged in was kept: it is answered.
                await idle[-1].send(json.dumps({"do": "getVer", "id": "v"}))
                m = json.loads(await asyncio.wait_for(idle[-1].recv(), WAIT))
                self.assertEqual(m.get("do"), "getVerResp")
            finally:
                for c in idle:
                    await c.close()
        asyncio.run(asyncio.wait_for(scenario(), 300))
        self.h.wait_for(r"127\.0\.40\.1:\d+ web sockets not logged in give way to newer ones")
        self.h.wait_for(r"127\.0\.40\.1: \d+ web sockets not logged in gave way within")


if __name__ == "__main__":
    unittest.main()
