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
import xml.etree.ElementTree as ET

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, agreement_block, config_file, listen_port, make_root
from test_web import install_web_cert, s_client
from test_web_sessions import Client, tls
from qaxi_client import QaxiClient, request

import websockets

ADMIN_PW = "Qx7-admin-Pw.93"
READER_PW = "Rd-4410-zz!"
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.environ.get("HVN_UI_NODE_MODULES", os.path.join(HERE, "web", "node_modules"))
CHROMIUM = "/usr/bin/chromium"


def site(i):
    return hvnconfig.Site(i, "127.0.0.1", enabled=False, name="site-%02d" % i)


def start_ui_hvn(sites=3, admin_flags=hvnconfig.FLAG_ENABLED, agreement=True, store=b"",
                 timeout=60, durations="", limits="", root=None, env=None):
    """hvn with the browser UI on its HTTPS port, the administrator "hvn", the read-only
    "reader" and `sites` disabled sites; store: further lines of the configuration file
    (users, devices); durations, limits: further HVN_DURATIONS, HVN_LIMITS; root: a list the
    run's root folder is appended to; env: further variables. Returns (hvn, HTTPS port, QAXI
    port)."""
    env = dict(env or {}, HVN_DURATIONS=",".join(filter(None, ("qcnf_writer=200", durations))))
    if limits:
        env["HVN_LIMITS"] = limits
    folder = make_root({"MAIN": 0, "APPWEB": 0, "QAXI": 2})
    if root is not None:
        root.append(folder)
    root = folder
    testcerts.install_qaxi_server(root)
    install_web_cert(root)
    accounts = [(0, "hvn", ADMIN_PW, 0x6, admin_flags), (1, "reader", READER_PW, 0x2)]
    with open(os.path.join(root, "var/opt/hvn/hvn_conf.txt"), "wb") as f:
        f.write(config_file(hvnconfig.blocks(None, [site(i) for i in range(1, sites + 1)],
                                             accounts=accounts) + store +
                            (agreement_block() if agreement else b"") +
                            b"WEB|0000\r\n\r\n"))  # every change pushed to the pages
    https, qaxi = listen_port(), listen_port()
    h = Hvn(["-https", str(https), "-qaxis", str(qaxi)], env=env, root=root)
    try:
        h.wait_started(timeout)
        h.wait_for(r"QAXI: Created listening socket", timeout=timeout)
    except BaseException:
        h.kill()
        raise
    return h, https, qaxi


def browser_env(https, **env):
    """The environment of a node run against hvn's HTTPS port."""
    e = dict(os.environ, HVN_UI_BASE="https://127.0.0.1:%d" % https, HVN_UI_ADMIN_PW=ADMIN_PW,
             HVN_UI_NODE_MODULES=NODE_MODULES, HVN_UI_READER_PW=READER_PW)
    e.update(env)
    return e


@unittest.skipUnless(shutil.which("node") and os.path.exists(CHROMIUM) and
                     os.path.isdir(os.path.join(NODE_MODULES, "playwright-core")),
                     "needs node, %s and playwright-core (npm ci in web/)" % CHROMIUM)
class BrowserCase(unittest.TestCase):
    def start(self, sites=3, **kw):
        """Most scenarios start behind a confirmed agreement (agreement=True)."""
        self.sites = sites
        roots = []
        h, self.https, self.qaxi = start_ui_hvn(sites, root=roots, **kw)
        self.root = roots[0]
        self.addCleanup(h.kill)
        self.h = h
        return h

    def browse(self, scenario, steps=None, **env):
        """Runs one browser scenario; steps maps a STEP name to a function of its argument
        whose result goes back as one line."""
        e = browser_env(self.https, HVN_UI_SITES=str(self.sites), **env)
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

    def ws(self, work, login=("reader", READER_PW)):
        """The result of work(client) on a web socket of its own, logged in as `login`."""
        async def run():
            url = "wss://127.0.0.1:%d/websock/" % self.https
            async with websockets.connect(url, ssl=tls(),
                                          origin="https://127.0.0.1:%d" % self.https) as ws:
                c = Client(ws)
                answer = await c.login(*login)
                if "errId" not in answer:
                    return await work(c)
                return "refused"
        return asyncio.run(asyncio.wait_for(run(), 60))

    def in_session(self, fn, who="reader"):
        """fn(client) run on a web-socket session of its own, logged in as `who`."""
        return self.ws(fn, login=(who, {"reader": READER_PW, "hvn": ADMIN_PW}[who]))

    def ask(self, do, who="reader", **members):
        """One request's answer over a session of its own. A change made just before by another
        session may still be pushed to this one ahead of the answer."""
        return self.in_session(lambda c: c.ask_past_events(do, **members), who)

    def site_name(self, idx):
        """The stored name of site idx over the web-socket API ("" when there is none)."""
        async def name(c):
            got = (await c.ask_past_events("getCvn", idx=idx, cnt=1)).get("cvns", [])
            return got[0]["oNm"] if got and got[0]["idx"] == idx else ""
        return self.ws(name)

    def agreement_confirmed(self, _):
        async def confirmed(c):
            return json.dumps((await c.ask_past_events("getEuC"))["eUl"]["eCf"])
        return self.ws(confirmed)

    def failed_login(self, name):
        """A login with a wrong password, which the event log records."""
        return self.ws(None, login=(name, "wrong-Pw-8812"))

    def logins(self, n):
        """n logins on one socket, "hvn" and "reader" in turn (each a new event-log entry),
        then the last one again (a repeat: its entry counted twice); HVN's event log after
        them as JSON [[idx, count], ...], oldest first."""
        async def work(c):
            for i in range(n + 1):
                name, pw = (("hvn", ADMIN_PW), ("reader", READER_PW))[min(i, n - 1) % 2]
                assert "errId" not in await c.login(name, pw)
            evls = (await c.ask_past_events("getEvL", idx=0, cnt=20))["evls"]
            return json.dumps([[e["idx"], e["ect"]] for e in evls])
        return self.ws(work)

    def qaxi_change_site(self, arg):
        """Changes site arg["id"] through QAXI with the cvn attributes arg["cvn"]."""
        with QaxiClient(self.qaxi) as c:
            opened = c.open("hvn", ADMIN_PW)
            if opened is None or opened.get("errCode"):
                return "login refused"
            cvn = request("cvn", id=arg["id"], **arg["cvn"])
            answer = c.ask_raw("<SetCVN>%s</SetCVN>" % cvn)
            root = ET.fromstring(answer) if answer is not None else None
            return "closed" if root is None else root.get("errCode") or "ok"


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


class Live(BrowserCase):
    def test_site_rows_follow_a_qaxi_change(self):
        self.start()
        self.browse("liveSites", {"qaxiChangeSite": self.qaxi_change_site})

    def test_event_log_grows(self):
        self.start()
        self.browse("liveEventLog", {"failedLogin": self.failed_login})

    def test_event_log_keeps_what_hvn_keeps(self):
        # Every login line gets into the log: they come faster than the default rate.
        self.start(limits="peer_log_lines=1000")
        self.browse("eventLogCap", {"logins": self.logins})


class Agreement(BrowserCase):
    def test_agreement_comes_first_for_accounts_that_may_change(self):
        self.start(agreement=False)
        self.browse("agreement", {"agreementConfirmed": self.agreement_confirmed})


class Checks(BrowserCase):
    def test_each_check_finds_a_planted_fault(self):
        self.start()
        self.browse("checksCanFail")


if __name__ == "__main__":
    unittest.main()
