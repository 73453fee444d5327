"""The web UI's web-socket API against the real hvn over wss:// (python3-websockets): the
message envelope, logins with their throttle shared with QAXI, the account requests, sessions
that follow their account, the limits on sockets not logged in, and the idle and inactivity
logouts."""
import asyncio
import json
import os
import re
import socket
import ssl
import time
import unittest

import websockets
from websockets.exceptions import ConnectionClosed

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, config_file, listen_port, make_root, rss_kib
from qaxi_client import QaxiClient
from test_web import install_web_cert

ADMIN_PW = "Qx7-admin-Pw.93"
READER_PW = "Rd-4410-zz!"
WRITER_PW = "Wq-8812-kk?"
BULLETS = "\u2022" * 8
WAIT = 20  # seconds a test waits for an answer that must come


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def account(idx, name, pw, read=True, write=True, enabled=True, initial=False, old=""):
    return {"idx": idx, "aNm": name, "aPw": pw, "aPo": old, "aPR": read, "aPW": write,
            "aEn": enabled, "aUc": initial}


# Pushes of the event log and the health state: they reach every session that may read.
BACKGROUND = ("chgEvLEvt", "chgHStEvt")


class Client:
    """One web socket; ask() sends a request with the next id and returns its answer."""

    def __init__(self, ws):
        self.ws = ws
        self.n = 0
        self.events = []
        self.background = []  # event-log and health pushes, in the order they came
        self.pending = []  # other messages read while waiting for one of those

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def read(self):
        return json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))

    async def recv(self):
        """The next message but the event-log and health pushes, which any login or site
        may cause at any time: those are kept in self.background."""
        while True:
            m = self.pending.pop(0) if self.pending else await self.read()
            if not (isinstance(m, dict) and m.get("do") in BACKGROUND):
                return m
            self.background.append(m)

    async def background_event(self, do, match=lambda m: True):
        """The first event-log or health push of that name that matches, taken from those
        kept or waited for; other messages read meanwhile stay for recv()."""
        while True:
            for i, m in enumerate(self.background):
                if m["do"] == do and match(m):
                    return self.background.pop(i)
            try:
                m = await self.read()
            except asyncio.TimeoutError:
                raise AssertionError("no %s matched; kept %r" % (do, self.background))
            if isinstance(m, dict) and m.get("do") in BACKGROUND:
                self.background.append(m)
            else:
                self.pending.append(m)

    async def ask(self, do, **members):
        self.n += 1
        await self.send(dict({"do": do, "id": str(self.n)}, **members))
        answer = await self.recv()
        assert answer.get("id") == str(self.n), answer
        return answer

    async def ask_past_events(self, do, **members):
        """ask(), the events that come before the answer (pushes of other sessions' changes)
        kept in self.events."""
        self.n += 1
        await self.send(dict({"do": do, "id": str(self.n)}, **members))
        while True:
            answer = await self.recv()
            if "id" in answer:
                break
            self.events.append(answer)
        assert answer["id"] == str(self.n), answer
        return answer

    async def login(self, name, pw, **flags):
        return await self.ask("chkAct", act=account("0", name, pw, **flags))

    async def closed(self):
        """True once the server closes the socket (answers before the close are skipped)."""
        try:
            while True:
                await asyncio.wait_for(self.ws.recv(), 60)
        except ConnectionClosed:
            return True
        except asyncio.TimeoutError:
            return False


class WebSessionCase(unittest.TestCase):
    def start(self, durations="", env=None, sites=(), files=(), lines=b"", levels=None,
              program=None, marker=None):
        """lines: more store lines after the blocks (b"WEB|0000\r\n\r\n": every push);
        levels: the log keys' levels (name: level) instead of the usual ones; program: the
        hvn to run instead of the test build's; marker: a file below the root made before
        the start."""
        root = make_root(levels or {"MAIN": 0, "APPWEB": 0, "QAXI": 2})
        if marker:
            open(os.path.join(root, marker), "w").close()
        testcerts.install_qaxi_server(root)
        install_web_cert(root)
        accounts = [(0, "hvn", ADMIN_PW), (1, "reader", READER_PW, 0x2),
                    (2, "writer", WRITER_PW, 0x6)]
        with open(os.path.join(root, "var/opt/hvn/hvn_conf.txt"), "wb") as f:
            f.write(config_file(hvnconfig.blocks(None, list(sites), accounts=accounts) +
                                (hvnconfig.file_block(files) if files else b"") + lines))
        self.http, self.https, self.qaxi = listen_port(), listen_port(), listen_port()
        e = {"HVN_DURATIONS": "qcnf_writer=200" + ("," + durations if durations else "")}
        e.update(env or {})
        h = Hvn(["-http", str(self.http), "-https", str(self.https), "-qaxis", str(self.qaxi)],
                env=e, root=root, **({"program": program} if program else {}))
        self.root = root
        self.addCleanup(h.kill)
        h.wait_started(60)
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        self.h = h
        return h

    def connect(self, host="127.0.0.1", source=None, path="/websock/"):
        hostport = "[%s]:%d" % (host, self.https) if ":" in host else "%s:%d" % (host, self.https)
        kw = {"local_addr": (source, 0)} if source else {}
        return websockets.connect("wss://%s%s" % (hostport, path), ssl=tls(),
                                  origin="https://" + hostport, max_size=None, **kw)

    def go(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 180))

    def qaxi_login(self, user, pw, source=None):
        c = QaxiClient(self.qaxi, source=source)
        self.addCleanup(c.close)
        return c, c.open(user, pw)


class Dispatch(WebSessionCase):
    def test_envelope_login_and_accounts(self):
        self.start()
        tokens = []

        async def scenario():
            for host in ("127.0.0.1", "::1"):
                async with self.connect(host) as ws:
                    c = Client(ws)
                    ver = await c.ask("getVer")
                    self.assertEqual(ver["ver"]["vSh"], "Tellura 8.3")
                    self.assertNotIn("errId", ver)
            async with self.connect() as ws:
                c = Client(ws)
                # The envelope's refusals, one table: message, answer.
                for message, answer in (
                        ({"do": "getVer"}, {"do": "getVerResp",
                                            "errStr": "JSON protocol problem with id!",
                                            "errId": 4}),
                        ({"do": "getSys", "id": "7"}, {"do": "getSysResp", "id": "7",
                                                       "errStr": "Invalid permissions!",
                                                       "errId": 4}),
                        ({"do": "chgAct", "id": "8", "act": account("0001", "x", "y")},
                         {"do": "chgActResp", "id": "8", "errStr": "Invalid permissions!",
                          "errId": 4})):
                    with self.subTest(message=message):
                        await c.send(message)
                        self.assertEqual(await c.recv(), answer)
                # A message in three frames is one request.
                await ws.send(iter(['{"do":"get', 'Ver","i', 'd":"f3"}']))
                self.assertEqual((await c.recv())["id"], "f3")
                # Messages that get no answer; the next request's answer comes next.
                for quiet in ('{"do":"getVer",', b"\x00\x01", {"do": "noSuch", "id": "1"},
                              {"do": "getVerResp", "id": "1"}, {"do": "chgSysEvt", "id": "1"},
                              {"id": "1"}):
                    await c.send(quiet)
                self.assertIn("ver", await c.ask("getVer"))

                # Logins: a wrong one, a right one, a wrong one leaving the right one in force.
                bad = await c.login("hvn", "not-it")
                self.assertEqual((bad["errStr"], bad["errId"]), ("Permission denied!", 4))
                ok = await c.login("hvn", ADMIN_PW)
                self.assertNotIn("errId", ok)
                self.assertEqual(list(ok)[-2:], ["acts", "tok"])
                self.assertRegex(ok["tok"], r"^[0-9a-f]{32}$")
                tokens.append(ok["tok"])
                self.assertEqual(ok["acts"][0], {"idx": "0000", "aNm": "hvn", "aPw": BULLETS,
                                                 "aPo": "", "aEn": True, "aUc": False,
                                                 "aPR": True, "aPW": True})
                again = await c.login("hvn", "wrong-again")
                self.assertEqual(again["errStr"], "Permission denied!")
                # Without "aUc" the object is refused, in a login too.
                act = account("0", "hvn", ADMIN_PW)
                del act["aUc"]
                self.assertEqual((await c.ask("chkAct", act=act))["errStr"], "Data not found!")
                listed = await c.ask("getAct", idx=0, cnt=20)
                self.assertEqual(listed["total"], 3)
                self.assertEqual([a["aNm"] for a in listed["acts"]], ["hvn", "reader", "writer"])
                for a in listed["acts"]:
                    self.assertEqual((a["aPw"], a["aPo"]), (BULLETS, ""))
                self.assertEqual([a["aNm"] for a in
                                  (await c.ask("getAct", idx="1", cnt=1))["acts"]], ["reader"])
                self.assertEqual((await c.ask("getAct", idx=0, cnt=21))["errStr"],
                                 "Function parameter problem!")

                # Changes: bullets keep the password, a free slot changes nothing; a change
                # that changes nothing says so.
                r = await c.ask("chgAct", act=account("0001", "reader", BULLETS, write=False))
                self.assertEqual((r["errStr"], r["errId"]), ("Data not changed!", 3))
                self.assertEqual(r["acts"][0]["aNm"], "reader")
                for act, err in ((account("0042", "ghost", "Gh-0042-pw!"), "Data not found!"),
                                 (account("-1", "ghost", "Gh-0042-pw!"), "Data not found!")):
                    with self.subTest(act=act):
                        self.assertEqual((await c.ask("chgAct", act=act))["errStr"], err)
                self.assertEqual((await c.ask("addAct", act=account("0003", "x", "Xy-3003-pw!")))
                                 ["errStr"], "Data not found!")
                made = await c.ask("addAct", act=account("-1", "third", "Th-3917-pw!"))
                self.assertNotIn("errId", made)
                self.assertEqual(made["acts"][0]["idx"], "0003")
                after = await c.ask("getAct", idx=0, cnt=20)
                self.assertEqual([a["aNm"] for a in after["acts"]],
                                 ["hvn", "reader", "writer", "third"])
                no = account("0001", "reader", BULLETS)
                del no["aUc"]
                self.assertEqual((await c.ask("chgAct", act=no))["errStr"], "Data not found!")
                gone = await c.ask("delAct", act=account("0000", "hvn", BULLETS))
                self.assertEqual((gone["errStr"], gone["errBad"], gone["errId"]),
                                 ("Invalid ID!", "idx", 40))
                # The administrator's new password needs the old one: bit 30 went with it.
                wrong_old = await c.ask("chgAct", act=account("0000", "hvn", "Kp9%Vo2;Ue7w",
                                                              old="not-the-old"))
                self.assertEqual((wrong_old["errBad"], wrong_old["errId"]), ("aPo", 59))
                right = await c.ask("chgAct", act=account("0000", "hvn", "Kp9%Vo2;Ue7w",
                                                          old=ADMIN_PW))
                self.assertNotIn("errId", right)
                self.assertEqual(right["acts"][0]["aPw"], BULLETS)
                # The requester keeps its session; the new password logs in, the old does not.
                self.assertNotIn("errId", await c.ask("getAct", idx=0, cnt=1))
            async with self.connect("::1") as ws:
                d = Client(ws)
                self.assertEqual((await d.login("hvn", ADMIN_PW))["errStr"], "Permission denied!")
                ok = await d.login("hvn", "Kp9%Vo2;Ue7w")
                tokens.append(ok["tok"])
                # The reader kept its password through the bullets, and is read-only now.
                r = Client(await self.connect())
                ok = await r.login("reader", READER_PW)
                self.assertEqual((ok["acts"][0]["aPR"], ok["acts"][0]["aPW"]), (True, False))
                tokens.append(ok["tok"])
                self.assertEqual((await r.ask("delAct", act=account("0003", "third", BULLETS)))
                                 ["errStr"], "Invalid permissions!")
                await r.ws.close()
        self.go(scenario())
        h = self.h
        h.wait_for(r"APPWEB: .*User 'hvn' login failed!")
        h.wait_for(r"APPWEB: .*User 'hvn' logged in!")
        h.wait_for(r"APPWEB: .*rcvd JSON: .*\"aPw\":\"\*\*\*\*\*\*\*\*\"")
        events = [l for l in h.matching(r"User 'hvn' (logged in|login failed)")]
        self.assertTrue(events)
        # No password, token or other secret in the level-0 log.
        for secret in [ADMIN_PW, READER_PW, "Kp9%Vo2;Ue7w", "Th-3917-pw!", "not-the-old",
                       "not-it"] + tokens:
            self.assertEqual(h.matching(re.escape(secret)), [], secret)

    def test_account_that_must_change_its_password(self):
        """An account flagged to choose a new password at its next login gives itself one,
        whatever its rights, and nothing else; the flag then goes, as it does when unticked."""
        self.start()
        viewer_pw, operator_pw = "Vw4-first-Pass", "Op7-first-Pass"

        async def scenario():
            admin = Client(await self.connect())
            self.assertNotIn("errId", await admin.login("hvn", ADMIN_PW))
            for name, pw, write in (("viewer", viewer_pw, False), ("operator", operator_pw, True),
                                    ("unticked", "Ut5-first-Pass", False)):
                made = await admin.ask("addAct", act=account("-1", name, pw, write=write,
                                                             initial=True))
                self.assertNotIn("errId", made)
            v = Client(await self.connect())
            ok = await v.login("viewer", viewer_pw)
            self.assertIs(ok["acts"][0]["aUc"], True)
            idx = ok["acts"][0]["idx"]
            # Table: what a read-only session of a flagged account may send, and the answer.
            cases = [
                ("another account", account("0001", "reader", "Rn-7710-xx!", write=False,
                                            initial=True), "Invalid permissions!"),
                ("no new password", account(idx, "viewer", BULLETS, write=False, initial=True),
                 "Invalid permissions!"),
                ("its own delete", None, "Invalid permissions!"),
                ("new password, more rights and another name",
                 account(idx, "boss", "Vw4-second-Pass", write=True, initial=True), None),
            ]
            for what, act, err in cases:
                with self.subTest(what):
                    r = (await v.ask("delAct", act=account(idx, "viewer", BULLETS, write=False))
                         if act is None else await v.ask("chgAct", act=act))
                    self.assertEqual(r.get("errStr"), err, r)
            got = {a["aNm"]: a for a in (await admin.ask("getAct", idx=0, cnt=20))["acts"]}
            self.assertEqual((got["viewer"]["aUc"], got["viewer"]["aPW"]), (False, False))
            self.assertNotIn("boss", got)
            self.assertEqual(got["reader"]["aUc"], False)
            # Not asked again; the new password logs in, the old does not.
            w = Client(await self.connect())
            self.assertEqual((await w.login("viewer", viewer_pw))["errStr"], "Permission denied!")
            again = await w.login("viewer", "Vw4-second-Pass")
            self.assertEqual((again["acts"][0]["aUc"], again["acts"][0]["aPW"]), (False, False))
            # The operator chooses its password through the same request: flag gone too.
            o = Client(await self.connect())
            oidx = (await o.login("operator", operator_pw))["acts"][0]["idx"]
            self.assertNotIn("errId", await o.ask("chgAct", act=account(
                oidx, "operator", "Op7-second-Pass", write=True, initial=True)))
            o2 = Client(await self.connect())
            self.assertIs((await o2.login("operator", "Op7-second-Pass"))["acts"][0]["aUc"], False)
            # Unticked by the administrator: cleared at once.
            uidx = got["unticked"]["idx"]
            r = await admin.ask("chgAct", act=account(uidx, "unticked", BULLETS, write=False))
            self.assertNotIn("errId", r)
            self.assertIs(r["acts"][0]["aUc"], False)
            for c in (admin, v, w, o, o2):
                await c.ws.close()
        self.go(scenario())

    def test_password_longer_than_its_field(self):
        """A password of more than 64 bytes is refused with the store's "too long", never
        stored as something else; one of 64 is taken."""
        self.start()
        longest = ("Q3-WR5+ES7_TK9=Y" * 5)[:64]

        async def scenario():
            admin = Client(await self.connect())
            self.assertNotIn("errId", await admin.login("hvn", ADMIN_PW))
            for pw, err in ((longest + "Z", ("Password is too long!", 48, "aPw")),
                            (longest, None)):
                with self.subTest(len=len(pw)):
                    r = await admin.ask("addAct", act=account("-1", "long%d" % len(pw), pw))
                    self.assertEqual((r.get("errStr"), r.get("errId"), r.get("errBad")),
                                     err or (None, None, None))
            names = [a["aNm"] for a in (await admin.ask("getAct", idx=0, cnt=20))["acts"]]
            self.assertEqual([n for n in names if n.startswith("long")], ["long64"])
            c = Client(await self.connect())
            self.assertNotIn("errId", await c.login("long64", longest))
            self.assertEqual((await c.login("long64", longest + "Z"))["errStr"],
                             "Permission denied!")
            for x in (admin, c):
                await x.ws.close()
        self.go(scenario())

    def test_sessions_follow_their_account(self):
        self.start()

        async def scenario():
            admin = Client(await self.connect())
            self.assertNotIn("errId", await admin.login("hvn", ADMIN_PW))
            writer = Client(await self.connect("::1"))
            self.assertNotIn("errId", await writer.login("writer", WRITER_PW))
            # A downgrade by another session holds at once.
            down = await admin.ask("chgAct", act=account("0002", "writer", BULLETS, write=False))
            self.assertNotIn("errId", down)
            r = await writer.ask("chgAct", act=account("0002", "writer", BULLETS))
            self.assertEqual(r["errStr"], "Invalid permissions!")
            self.assertIn("acts", await writer.ask("getAct", idx=0, cnt=1))
            # The reader disabled over QAXI: its web session closes.
            reader = Client(await self.connect())
            self.assertNotIn("errId", await reader.login("reader", READER_PW))
            q, answer = self.qaxi_login("hvn", ADMIN_PW)
            self.assertIsNone(answer.get("errCode"))
            set_answer = q.ask_raw('<SetAccount><account id="1" active="false"/></SetAccount>')
            self.assertNotIn(b"errCode", set_answer)
            self.assertTrue(await reader.closed())
            # The writer's password changed by the administrator: the writer's session closes.
            pw = await admin.ask("chgAct", act=account("0002", "writer", "Wn-5162-nq?",
                                                       write=False))
            self.assertNotIn("errId", pw)
            self.assertTrue(await writer.closed())
            self.assertIn("acts", await admin.ask("getAct", idx=0, cnt=1))
            await admin.ws.close()
        self.go(scenario())
        self.h.wait_for(r"web session of 'reader' closed because its account was deactivated")
        self.h.wait_for(r"web session of 'writer' closed because its account was given a new")


class Throttle(WebSessionCase):
    def test_failures_of_qaxi_and_web_count_together(self):
        self.start(durations="qaxi_login_backoff_min=3000,qaxi_login_backoff_max=3000")

        # An event-log subscriber over QAXI from an address of its own.
        watcher, answer = self.qaxi_login("hvn", ADMIN_PW, source="127.0.0.9")
        self.assertIsNone(answer.get("errCode"))
        self.assertEqual(watcher.ask_raw('<Subscribe><e cmd="On" eventType="EventLog"/>'
                                         '</Subscribe>'), b"<SubscribeResp/>")

        async def scenario():
            web = Client(await self.connect(source="127.0.0.2"))
            for i in range(5):
                if i % 2:
                    _, answer = self.qaxi_login("hvn", "wrong-%d" % i, source="127.0.0.2")
                    self.assertEqual(answer.get("errCode"), "EAuth")
                else:
                    bad = await web.login("hvn", "wrong-%d" % i)
                    self.assertEqual(bad["errStr"], "Permission denied!")
            # Held off: the right password is refused there, another address logs in.
            held = await web.login("hvn", ADMIN_PW)
            self.assertEqual(held["errStr"], "Permission denied!")
            other = Client(await self.connect(source="127.0.0.3"))
            self.assertNotIn("errId", await other.login("hvn", ADMIN_PW))
            # Once the back-off is over the right password is taken again.
            for _ in range(200):
                answer = await web.login("hvn", ADMIN_PW)
                if "errId" not in answer:
                    break
                await asyncio.sleep(0.1)
            self.assertNotIn("errId", answer)
        self.go(scenario())
        self.h.wait_for(r"logins from 127\.0\.0\.2 refused for \d+ ms after repeated failed logins")
        # The web's login lines reached the event log.
        wanted = {"User 'hvn' login failed!", "User 'hvn' logged in!",
                  "refused for 3000 ms after repeated failed logins"}
        while wanted:
            event = watcher.next()
            self.assertIsNotNone(event, "closed before the event-log entries %r" % wanted)
            wanted = {w for w in wanted
                      if not (b"EventEventLogEntry" in event and w.encode() in event)}


class Limits(WebSessionCase):
    def test_sockets_not_logged_in(self):
        self.start()

        async def scenario():
            async def answered(c):
                try:
                    return "ver" in await c.ask("getVer")
                except (ConnectionClosed, asyncio.TimeoutError):
                    return False
            # Of five from one address the oldest gives way to the fifth (asked first: its
            # answer comes after its opening, which made the oldest give way).
            same = [Client(await self.connect(source="127.0.0.4")) for _ in range(5)]
            newest_first = [await answered(c) for c in reversed(same)]
            self.assertEqual(newest_first[::-1], [False] + [True] * 4)
            # Four each from seven more addresses fill the 32; the 33rd is served and the
            # oldest of all gives way.
            more = [Client(await self.connect(source="127.0.1.%d" % (i // 4 + 1)))
                    for i in range(28)]
            self.assertEqual([await answered(c) for c in more], [True] * 28)
            extra = Client(await self.connect(source="127.0.2.1"))
            self.assertTrue(await answered(extra))
            self.assertFalse(await answered(same[1]))
            # One that logs in no longer counts: the next one makes no other give way.
            self.assertNotIn("errId", await more[0].login("hvn", ADMIN_PW))
            next_one = Client(await self.connect(source="127.0.2.1"))
            self.assertTrue(await answered(next_one))
            self.assertTrue(await answered(same[2]))
            # A path below the socket's is refused.
            wrong = Client(await self.connect(path="/websock/x"))
            self.assertFalse(await answered(wrong))
        self.go(scenario())
        self.h.wait_for(r"called with wrong URI: /websock/x")

    def test_idle_and_inactivity_logouts(self):
        self.start(durations="web_login_idle=8000,web_inactivity=2000")

        async def scenario():
            idle = Client(await self.connect())
            silent = Client(await self.connect())
            self.assertNotIn("errId", await silent.login("hvn", ADMIN_PW))
            # Neither sends anything more nor is sent anything: both are closed.
            self.assertTrue(await idle.closed())
            self.assertTrue(await silent.closed())
        self.go(scenario())
        self.h.wait_for(r"web socket closed: not logged in after 8000 ms")
        self.h.wait_for(r"Automatic logout because of client inactivity!")


    def test_the_sweep_sleeps_without_connections_and_a_socket_wakes_it(self):
        """With no connection open the sweep of web sockets stops and the task sleeps (it
        ran every 750 ms here); the next socket starts it again and is closed when its
        login time is up."""
        self.start(durations="web_login_idle=3000")
        deadline, last, still = time.monotonic() + 30, -1, 0.0
        while still < 3.0:
            self.assertLess(time.monotonic(), deadline, "the web task never sleeps on")
            now = thread_switches(self.h.proc.pid, "APPWEB")
            still = still + 0.5 if now == last else 0.0
            last = now
            time.sleep(0.5)

        async def scenario():
            idle = Client(await self.connect())
            self.assertTrue(await idle.closed())
        self.go(scenario())
        self.h.wait_for(r"web socket closed: not logged in after 3000 ms")


def thread_switches(pid, name):
    """Voluntary context switches of the process's thread of that name."""
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        if fields["Name"].strip() == name:
            return int(fields["voluntary_ctxt_switches"])
    return -1

async def wait_line(h, pattern, timeout):
    deadline = time.monotonic() + timeout
    while not h.matching(pattern):
        if time.monotonic() > deadline:
            h.wait_for(pattern, timeout=0)  # fails with the last lines of the log
        await asyncio.sleep(0.2)


class Backlog(WebSessionCase):
    """A logged-in socket reads nothing (TCP holds little for it) while HVN answers it or
    pushes other sessions' changes to it: HVN closes it with 1008 and one line once its
    budget waits; memory stays bounded and another session is served."""

    def closes_at_its_budget(self, budget, load, every):
        """load(stuck, other, n): one step that makes HVN send to the stuck socket; every:
        steps between two looks at the log and the memory."""
        # Resident memory measures what HVN holds only without the sanitizers, whose allocator
        # keeps freed memory in quarantine and adds its shadow: the memory bound is checked
        # on the plain build (HVN_PLAIN_BIN, built beside the test build) and the rest on
        # either.
        plain = os.environ.get("HVN_PLAIN_BIN")
        plain = plain if plain and os.access(plain, os.X_OK) else None
        h = self.start(env={"HVN_WEB_WS_QUEUE_MAX": str(budget)},
                       program=(plain,) if plain else None)

        async def scenario():
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.connect(("127.0.0.1", self.https))
            raw.setblocking(False)
            hostport = "127.0.0.1:%d" % self.https
            ws = await websockets.connect("wss://%s/websock/" % hostport, sock=raw, ssl=tls(),
                                          server_hostname="127.0.0.1",
                                          origin="https://" + hostport, max_size=None,
                                          max_queue=1, read_limit=4096)
            stuck = Client(ws)
            self.assertNotIn("errId", await stuck.login("hvn", ADMIN_PW))
            other = Client(await self.connect())
            self.assertNotIn("errId", await other.login("hvn", ADMIN_PW))
            base = most = rss_kib(h.proc.pid)
            steps = 0
            try:
                for steps in range(1, 400001):
                    await asyncio.wait_for(load(ws, other, steps), 30)
                    if steps % every == 0:
                        most = max(most, rss_kib(h.proc.pid))
                        if h.matching(r"over its budget"):
                            break
            except (ConnectionClosed, asyncio.TimeoutError, OSError):
                pass
            # Waited without blocking the loop: the other socket answers HVN's pings meanwhile
            # (a blocked loop left them unanswered and HVN closed it as dead).
            await wait_line(h, r"web socket \d+ closed: \d+ B to send, over its budget of %d B"
                            % budget, 120)
            most = max(most, rss_kib(h.proc.pid))
            self.assertIn("ver", await other.ask("getVer"))
            ws.transport.abort()
            return base, most, steps

        base, most, steps = self.go(scenario())
        self.assertEqual(len(h.matching(r"over its budget")), 1)
        print("\n%s: %d steps, RSS %d -> %d KB%s" % (self.id(), steps, base, most,
                                                    "" if plain else " (sanitizer build)"))
        if plain:
            self.assertLess(most - base, 64 * 1024,
                            "resident memory grew from %d to %d KB" % (base, most))

    def test_a_socket_that_asks_and_never_reads_is_closed_at_its_budget(self):
        request = json.dumps({"do": "getVer", "id": "x"})
        self.closes_at_its_budget(4194304, lambda stuck, other, n: stuck.send(request), 2000)

    def test_a_socket_that_never_reads_the_pushes_is_closed_at_its_budget(self):
        async def change(stuck, other, n):
            # Each change of the system page is pushed to every other session.
            sys = (await other.ask("getSys"))["sys"]
            sys["sGt"] = "Notice %d" % n
            self.assertNotIn("errId", await other.ask("setSys", sys=sys))

        self.closes_at_its_budget(65536, change, 20)


if __name__ == "__main__":
    unittest.main()
