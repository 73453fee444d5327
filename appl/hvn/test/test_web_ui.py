"""The browser UI against the real hvn: headless chromium driven by playwright-core
(web/ui_test.mjs, one scenario a run) on pages that hvn serves itself, with certificates
made at test time. A scenario's "STEP" lines ask this side to act (console, QAXI, openssl)
while the browser stays open."""
import asyncio
import json
import os
import shutil
import subprocess
import unittest

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, agreement_block, config_file, listen_port, make_root
from test_web import install_web_cert, s_client
from test_web_sessions import Client, tls

import websockets

ADMIN_PW = "Qx7-admin-Pw.93"
READER_PW = "Rd-4410-zz!"
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.environ.get("HVN_UI_NODE_MODULES", os.path.join(HERE, "web", "node_modules"))
CHROMIUM = "/usr/bin/chromium"


def site(i):
    return hvnconfig.Site(i, "127.0.0.1", enabled=False, name="site-%02d" % i)


@unittest.skipUnless(shutil.which("node") and os.path.exists(CHROMIUM) and
                     os.path.isdir(os.path.join(NODE_MODULES, "playwright-core")),
                     "needs node, %s and playwright-core (npm ci in web/)" % CHROMIUM)
class BrowserCase(unittest.TestCase):
    def start(self, sites=3, admin_flags=hvnconfig.FLAG_ENABLED, store=b"", timeout=60,
              durations=""):
        """store: further lines of the configuration file (users, devices); durations: further
        HVN_DURATIONS."""
        root = make_root({"MAIN": 0, "APPWEB": 0, "QAXI": 2})
        testcerts.install_qaxi_server(root)
        install_web_cert(root)
        accounts = [(0, "hvn", ADMIN_PW, 0x6, admin_flags), (1, "reader", READER_PW, 0x2)]
        self.sites = [site(i) for i in range(1, sites + 1)]
        with open(os.path.join(root, "var/opt/hvn/hvn_conf.txt"), "wb") as f:
            # The agreement confirmed: these scenarios start behind it.
            f.write(config_file(hvnconfig.blocks(None, self.sites, accounts=accounts) + store +
                                agreement_block()))
        self.https, self.qaxi = listen_port(), listen_port()
        h = Hvn(["-https", str(self.https), "-qaxis", str(self.qaxi)],
                env={"HVN_DURATIONS": ",".join(filter(None, ("qcnf_writer=200", durations)))},
                root=root)
        self.addCleanup(h.kill)
        self.root = root
        h.wait_started(timeout)
        h.wait_for(r"QAXI: Created listening socket", timeout=timeout)
        self.h = h
        return h

    def browse(self, scenario, steps=None, **env):
        """Runs one browser scenario; steps maps a STEP name to a function of its argument
        whose result goes back as one line."""
        e = dict(os.environ, HVN_UI_BASE="https://127.0.0.1:%d" % self.https,
                 HVN_UI_ADMIN_PW=ADMIN_PW, HVN_UI_NODE_MODULES=NODE_MODULES,
                 HVN_UI_READER_PW=READER_PW, HVN_UI_SITES=str(len(self.sites)))
        e.update(env)
        p = subprocess.Popen(["node", os.path.join(HERE, "web", "ui_test.mjs"), scenario],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=e)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        out = []
        for line in p.stdout:
            out.append(line)
            if line.startswith("STEP "):
                _, name, arg = line.rstrip("\n").split(" ", 2)
                p.stdin.write("%s\n" % (steps or {})[name](json.loads(arg)))
                p.stdin.flush()
        self.assertEqual(p.wait(timeout=60), 0, "".join(out))


    def legacy_handshake(self, _):
        """Whether a TLS 1.2 handshake with only a legacy suite gets through."""
        return "accepted" if s_client(self.https, "-tls1_2", "-cipher", "AES128-SHA") \
            else "refused"

    def in_session(self, fn, who="reader"):
        """fn(client) run on a web-socket session of its own, logged in as `who`."""
        async def run():
            url = "wss://127.0.0.1:%d/websock/" % self.https
            async with websockets.connect(url, ssl=tls(),
                                          origin="https://127.0.0.1:%d" % self.https) as ws:
                c = Client(ws)
                await c.login(who, {"reader": READER_PW, "hvn": ADMIN_PW}[who])
                return await fn(c)
        return asyncio.run(asyncio.wait_for(run(), 60))

    def ask(self, do, who="reader", **members):
        """One request's answer over a session of its own."""
        return self.in_session(lambda c: c.ask(do, **members), who)

    def site_name(self, idx):
        """The stored name of site idx over the web-socket API ("" when there is none)."""
        got = self.ask("getCvn", idx=idx, cnt=1).get("cvns", [])
        return got[0]["oNm"] if got and got[0]["idx"] == idx else ""


class Login(BrowserCase):
    def test_login_page(self):
        self.start()
        self.browse("loginPage")

    def test_keyboard_login(self):
        self.start()
        self.browse("loginKeyboard")

    def test_initial_password(self):
        self.start(admin_flags=hvnconfig.FLAG_ENABLED | 0x2)
        self.browse("initialPassword")


class Pages(BrowserCase):
    def test_system_refused_name_and_level(self):
        self.start()
        self.browse("systemRefused", {"legacyHandshake": self.legacy_handshake})

    def test_account_names_stay_text(self):
        self.start()
        self.browse("accountXss")

    def test_sites(self):
        self.start(sites=25)
        self.browse("sites", {"siteName": self.site_name})

    def test_accessibility(self):
        self.start()
        self.browse("accessibility")

    def test_read_only(self):
        self.start()
        self.browse("readOnly")


if __name__ == "__main__":
    unittest.main()
