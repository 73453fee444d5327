"""The web UI's event log, statistic counters and health state over wss:// against the real
hvn (python3-websockets): the event log paged from an index and cleared, the counters listed
with their history oldest first while the statistics periods run short, resets of one counter
and of all, and the health of the site connections following an enabled site."""
import asyncio
import unittest

from test_web_sessions import ADMIN_PW, READER_PW, Client, WebSessionCase

TCO_MEMBERS = ["idx", "tOi", "tTy", "tNm", "tRe", "tDu", "tRm", "tRc", "tUn", "tNu", "tGr",
               "tSu", "tAg", "tTc", "tTo", "tMi", "tMa", "tOc", "tUs", "tVa"]
EVL_MEMBERS = ["idx", "ect", "elv", "etm", "enm", "ems"]
RECEIVED = "Appweb: Number of data in Kbytes received"
CONNECTIONS = "QAXI: Total number of client connections"
LOGIN = "User 'hvn' logged in!"
DEADLINE = 120  # seconds for the short statistics periods to fill a history


async def all_counters(c):
    """Every counter object, paged by running number as the browser does."""
    listed = []
    while True:
        page = await c.ask("getStC", idx=len(listed) + 1, cnt=20)
        assert "errId" not in page, page
        listed += page["tcos"]
        if len(listed) >= page["total"]:
            return listed


async def counter(c, number):
    """The counter of that running number, read alone."""
    r = await c.ask("getStC", idx="%04d" % number, cnt=1)
    assert "errId" not in r and len(r["tcos"]) == 1, r
    return r["tcos"][0]


class LogStat(WebSessionCase):
    def test_event_log_statistics_and_health(self):
        # An hour row of 60 ms: 168 slots fill within seconds.
        self.start(durations="stat_tick=1")

        async def scenario():
            async with self.connect() as ws:
                c = Client(ws)
                self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
                await self.event_log(c)
                await self.statistics(c)
                await self.health(c)
            async with self.connect() as ws:
                reader = Client(ws)
                self.assertNotIn("errId", await reader.login("reader", READER_PW))
                for do in ("delEvL", "delStC"):
                    r = await reader.ask(do)
                    self.assertEqual((r["errStr"], r["errId"]), ("Invalid permissions!", 4))
                self.assertNotIn("errId", await reader.ask("getEvL", idx=0, cnt=20))

        self.go(scenario())

    async def event_log(self, c):
        first = await c.ask("getEvL", idx=0, cnt=20)
        mine = [e for e in first["evls"] if e["ems"].endswith(LOGIN)]
        self.assertTrue(mine, first)
        self.assertEqual(list(mine[-1]), EVL_MEMBERS)
        self.assertEqual(mine[-1]["enm"], "APPWEB")
        self.assertRegex(mine[-1]["ems"], r"^127\.0\.0\.1:\d+ User 'hvn' logged in!$")
        self.assertRegex(mine[-1]["etm"], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}$")

        cleared = await c.ask("delEvL")
        self.assertEqual(cleared["evls"], [])
        self.assertNotIn("errId", cleared)
        empty = await c.ask("getEvL", idx=0, cnt=20)
        self.assertEqual((empty["evls"], empty["total"]), ([], 0))

        # Seven entries: this session's login twice (one entry counted twice), then six
        # other sockets' logins.
        for _ in range(2):
            self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
        for _ in range(6):
            async with self.connect() as ws:
                self.assertNotIn("errId", await Client(ws).login("hvn", ADMIN_PW))
        whole = await c.ask("getEvL", idx=0, cnt=20)
        self.assertEqual(whole["total"], 7, whole)
        self.assertEqual([e["idx"] for e in whole["evls"]], ["%04d" % i for i in range(7)])
        self.assertEqual([e["ect"] for e in whole["evls"]], [2, 1, 1, 1, 1, 1, 1])
        self.assertTrue(all(e["ems"].endswith(LOGIN) and e["enm"] == "APPWEB"
                            for e in whole["evls"]), whole)
        tail = await c.ask("getEvL", idx="5", cnt=20)
        self.assertEqual((tail["evls"], tail["total"]), (whole["evls"][5:], 7))
        past = await c.ask("getEvL", idx=9, cnt=20)
        self.assertEqual((past["evls"], past["total"]), ([], 7))
        r = await c.ask("getEvL", idx=0, cnt=21)
        self.assertEqual((r["errStr"], r["errId"]), ("Function parameter problem!", 4))

    async def statistics(self, c):
        listed = await all_counters(c)
        total = len(listed)
        self.assertEqual([o["idx"] for o in listed], ["%04d" % n for n in range(1, total + 1)])
        names = [o["tNm"] for o in listed]
        received = names.index(RECEIVED) + 1
        connections = names.index(CONNECTIONS) + 1
        o = listed[received - 1]
        self.assertEqual(list(o), TCO_MEMBERS)
        self.assertEqual((o["tOi"], o["tTy"], o["tRe"], o["tDu"], o["tRm"], o["tUn"], o["tNu"],
                          o["tGr"], o["tMi"], o["tMa"], o["tOc"], o["tUs"]),
                         (-1, "tT1", "hour", 1, 168, "", -1, "", -1, -1, -1, []))

        # The third alone, and past the last.
        third = await c.ask("getStC", idx="0003", cnt=1)
        self.assertEqual(([t["tNm"] for t in third["tcos"]], third["tcos"][0]["idx"],
                          third["total"]), ([names[2]], "0003", total))
        past = await c.ask("getStC", idx=total + 1, cnt=20)
        self.assertEqual((past["errStr"], past["errId"], past["tcos"]), ("Data not found!", 4, []))
        self.assertNotIn("total", past)
        for cnt in (0, 21):
            r = await c.ask("getStC", idx=1, cnt=cnt)
            self.assertEqual(r["errStr"], "Function parameter problem!")

        # Messages of changing sizes fill the received counter's slots while they pass.
        async def traffic(n):
            await c.ask("getVer", pad="x" * (1024 * (1 + n % 7)))

        n = 0
        loop = asyncio.get_running_loop()
        end = loop.time() + DEADLINE
        while (await counter(c, received))["tRc"] < 168:
            self.assertLess(loop.time(), end, "the hour row did not fill its 168 slots")
            await traffic(n)
            n += 1
            await asyncio.sleep(0.05)
        end = loop.time() + DEADLINE
        # Two reads: the slots completed in between (the sum's age grew by k) moved k places
        # towards the front; completed slots keep their values.
        while True:
            a = await counter(c, received)
            await traffic(n)
            n += 1
            b = await counter(c, received)
            while b["tAg"] == a["tAg"]:
                self.assertLess(loop.time(), end, "no slot completed")
                await asyncio.sleep(0.02)
                b = await counter(c, received)
            k = b["tAg"] - a["tAg"]
            if k < 100:
                break
        for o in (a, b):
            self.assertEqual((len(o["tVa"]), o["tRc"], o["tRm"]), (168, 168, 168))
        self.assertGreater(len(set(a["tVa"][:167])), 2, a["tVa"])
        self.assertEqual(b["tVa"][:167 - k], a["tVa"][k:167])
        self.assertGreaterEqual(b["tVa"][167 - k], a["tVa"][167])

        # Resets: one counter by its id, then every counter with -1 and without "idx".
        for _ in range(2):
            self.qaxi_login("hvn", ADMIN_PW)
        before = await all_counters(c)
        self.assertGreaterEqual(before[connections - 1]["tSu"], 2)
        self.assertGreater(before[received - 1]["tSu"], 50)
        one = await c.ask("delStC", idx=1)  # the QAXI connections' counter id
        self.assertEqual(set(one), {"do", "id"})
        after = await all_counters(c)
        self.assertEqual(after[connections - 1]["tSu"], 0)
        self.assertGreaterEqual(after[received - 1]["tSu"], before[received - 1]["tSu"])
        for message in ({"idx": "-1"}, {}):
            with self.subTest(message=message):
                self.qaxi_login("hvn", ADMIN_PW)
                self.assertGreaterEqual((await counter(c, connections))["tSu"], 1)
                self.assertNotIn("errId", await c.ask("delStC", **message))
                # The web counters count only the bytes since the reset: under 1 KiB each.
                self.assertEqual((await counter(c, connections))["tSu"], 0)
                self.assertLessEqual((await counter(c, received))["tSu"], 1)

    async def health(self, c):
        def entity(r):
            self.assertEqual(r["total"], 1)
            self.assertEqual(len(r["hsts"]), 1)
            o = r["hsts"][0]
            self.assertEqual(list(o), ["idx", "hNm", "hSv", "hRs"])
            self.assertEqual((o["idx"], o["hNm"]), ("0001", "CVN connections"))
            return o["hSv"], o["hRs"]

        self.assertEqual(entity(await c.ask("getHSt", idx=0, cnt=20)), ("hSc", ""))
        # An enabled site that cannot be reached: a warning until it is deleted.
        site = {"idx": "0000", "oNm": "far", "oDs": "", "oD1": "127.0.9.9", "oD2": "",
                "oUs": "admin", "oPw": "far-pw-1", "oEn": True, "oCo": False, "oCI": "",
                "oPv": False, "oCv": False, "oCe": False, "oCh": False, "oCa": False,
                "oCi": False, "oHs": "hSc"}
        made = await c.ask("addCvn", cvn=site)
        self.assertNotIn("errId", made)
        self.assertEqual(entity(await c.ask("getHSt", idx=0, cnt=1)), ("hSw", "CVN not connected"))
        r = await c.ask("getHSt", idx=0, cnt=21)
        self.assertEqual(r["errStr"], "Function parameter problem!")
        self.assertNotIn("errId", await c.ask("delCvn", cvn=made["cvns"][0]))
        self.assertEqual(entity(await c.ask("getHSt", idx=0, cnt=20)), ("hSc", ""))


class Pushes(WebSessionCase):
    def test_event_log_and_health_reach_every_session_that_may_read(self):
        # A new store tells the web clients of no change but the system's and the health's.
        self.start(lines=b"WEB|0000\r\n\r\n")

        async def scenario():
            async with self.connect() as wa, self.connect() as wr, self.connect() as wn:
                a, reader, anon = Client(wa), Client(wr), Client(wn)
                self.assertNotIn("errId", await a.login("hvn", ADMIN_PW))
                self.assertNotIn("errId", await reader.login("reader", READER_PW))

                # A's own failed login (it stays logged in) reaches A and the reader.
                self.assertIn("errId", await a.login("hvn", "wrong-pw-1"))
                failed = "127.0.0.1:%d User 'hvn' login failed!" % wa.local_address[1]
                for x in (a, reader):
                    e = await x.background_event(
                        "chgEvLEvt", lambda m: [o["ems"] for o in m["evls"]] == [failed])
                    self.assertEqual(list(e), ["evls", "do"])
                    self.assertEqual(list(e["evls"][0]), EVL_MEMBERS)
                    self.assertEqual(e["evls"][0]["enm"], "APPWEB")

                # The cleared log is an empty list, to the session that cleared it too.
                self.assertEqual((await a.ask("delEvL"))["evls"], [])
                for x in (a, reader):
                    await x.background_event("chgEvLEvt", lambda m: m["evls"] == [])

                # An enabled site that cannot be reached: the warning and its end.
                site = {"idx": "0000", "oNm": "far", "oDs": "", "oD1": "127.0.9.9", "oD2": "",
                        "oUs": "admin", "oPw": "far-pw-1", "oEn": True, "oCo": False,
                        "oCI": "", "oPv": False, "oCv": False, "oCe": False, "oCh": False,
                        "oCa": False, "oCi": False, "oHs": "hSc"}
                made = await a.ask("addCvn", cvn=site)
                self.assertNotIn("errId", made)
                warned = {"idx": "0001", "hNm": "CVN connections", "hSv": "hSw",
                          "hRs": "CVN not connected"}
                for x in (a, reader):
                    e = await x.background_event("chgHStEvt")
                    self.assertEqual((list(e), e["hsts"]), (["hsts", "do"], [warned]))
                self.assertNotIn("errId", await a.ask("delCvn", cvn=made["cvns"][0]))
                for x in (a, reader):
                    e = await x.background_event("chgHStEvt")
                    self.assertEqual(e["hsts"], [dict(warned, hSv="hSc", hRs="")])

                # A socket not logged in got none of them: each was sent to every session
                # at once, so all would have come before this answer.
                self.assertIn("ver", await anon.ask("getVer"))
                self.assertEqual((anon.background, anon.pending), ([], []))

        self.go(scenario())


if __name__ == "__main__":
    unittest.main()
