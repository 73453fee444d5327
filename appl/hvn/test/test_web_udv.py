"""The web UI's users/devices grid over wss:// against the real hvn (python3-websockets) with a
generated store: pages of getUDv over 100 000 rows, filters and sorts on the server, and the
changes made through addUDv, chgUDv and delUDv."""
import asyncio
import os
import unittest

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, config_file, listen_port, make_root
from test_qaxi_devices import ipei
from test_qaxi_users import user_request
from test_web import install_web_cert
from test_web_sessions import ADMIN_PW, BULLETS, Client, WebSessionCase

ACCOUNTS = [(0, "hvn", ADMIN_PW)]
DEVICES_VIEW = {"logic": "and",
                "filters": [{"field": "dPpn", "operator": "neq", "value": "0x0000"}]}


FULL = 50000


def full_store(n=FULL):
    """n users numbered "1%05d" and named "u%05d", and n devices without users."""
    users = [hvnconfig.User(uid, "1%05d" % uid, name="u%05d" % uid) for uid in range(1, n + 1)]
    devices = [hvnconfig.Device(ppn, ipei(ppn)) for ppn in range(1, n + 1)]
    return users, devices


def key(ppn, uid):
    return "%010d" % (ppn * 65536 + uid)


class UdvCase(WebSessionCase):
    def start_with(self, users, devices, durations="", timeout=60):
        root = make_root({"MAIN": 0, "APPWEB": 0, "QAXI": 2})
        testcerts.install_qaxi_server(root)
        install_web_cert(root)
        with open(os.path.join(root, "var/opt/hvn/hvn_conf.txt"), "wb") as f:
            # The web clients hear of every change (a new store tells them of none).
            f.write(config_file(hvnconfig.blocks(None, [], accounts=ACCOUNTS)
                                + hvnconfig.pp_lines(users, devices) + b"WEB|0000\r\n\r\n"))
        self.https, self.qaxi = listen_port(), listen_port()
        env = {"HVN_DURATIONS": "qcnf_writer=200" + ("," + durations if durations else "")}
        h = Hvn(["-https", str(self.https), "-qaxis", str(self.qaxi)], env=env, root=root)
        self.addCleanup(h.kill)
        h.wait_started(timeout)
        h.wait_for(r"QAXI: Created listening socket", timeout=timeout)
        h.wait_for(r"user/device rows: \d+", timeout=timeout)
        self.h = h
        return h

    async def admin(self, ws):
        c = Client(ws)
        self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
        return c


class FullStore(UdvCase):
    def test_pages_over_fifty_thousand_users_and_devices(self):
        n = FULL
        users, devices = full_store()
        # Loading a full-scale store takes a while in the sanitizer build on a loaded machine.
        self.start_with(users, devices, timeout=240)
        q, opened = self.qaxi_login("hvn", ADMIN_PW)
        self.assertIsNone(opened.get("errCode"))

        async def scenario():
            async with self.connect() as ws:
                c = await self.admin(ws)
                # Users without a device come first, then the devices in PPN order.
                for page, keys in ((1, [key(0, u) for u in range(1, 21)]),
                                   (2500, [key(0, u) for u in range(49981, 50001)]),
                                   (2501, [key(p, 0) for p in range(1, 21)]),
                                   (5000, [key(p, 0) for p in range(49981, 50001)])):
                    with self.subTest(page=page):
                        a = await c.ask("getUDv", take=20, page=page)
                        self.assertEqual(([o["idx"] for o in a["udvs"]], a["total"]),
                                         (keys, 2 * n))
                beyond = await c.ask("getUDv", take=20, page=5001)
                self.assertEqual((beyond["errStr"], beyond["errId"]), ("Data not found!", 4))

                # The server filters and sorts the whole set; the next page reads the view.
                named = {"logic": "and", "filters": [
                    {"field": "puNm", "operator": "endswith", "value": "7"},
                    {"field": "puNm", "operator": "startswith", "value": "u4"}]}
                order = [{"field": "puNm", "dir": "desc"}]
                a = await c.ask("getUDv", take=3, skip=0, filter=named, sort=order)
                self.assertEqual(([o["puNm"] for o in a["udvs"]], a["total"]),
                                 (["u49997", "u49987", "u49977"], 1000))
                a = await c.ask("getUDv", take=3, skip=999, filter=named, sort=order)
                self.assertEqual([o["puNm"] for o in a["udvs"]], ["u40007"])
                devs = await c.ask("getUDv", take=2, skip=0, filter=DEVICES_VIEW,
                                   sort=[{"field": "pdIp", "dir": "desc"}])
                self.assertEqual(([o["pdIp"] for o in devs["udvs"]], devs["total"]),
                                 ([ipei(n), ipei(n - 1)], n))

                # A view without a filter follows users deleted and added through QAXI.
                await c.ask("getUDv", take=20, page=1)
                gone = await asyncio.to_thread(q.ask_raw, '<DeletePPUser uid="%d"/>' % n)
                self.assertNotIn(b"errCode", gone)
                self.assertEqual(await pushed(c, 1), events(("delUDvEvt", key(0, n))))
                made = await asyncio.to_thread(
                    q.ask_raw, user_request("CreatePPUser", {"num": "200000", "name": "new"}))
                self.assertNotIn(b"errCode", made)
                got = await c.recv()
                self.assertEqual((got["do"], got["udvs"][0]["puNm"]), ("addUDvEvt", "new"))
                last = await c.ask("getUDv", take=20, page=5000)
                self.assertEqual((last["udvs"][-1]["idx"], last["total"]),
                                 (got["udvs"][0]["idx"], 2 * n))

        self.go(scenario())


class Changes(UdvCase):
    def test_add_change_and_delete(self):
        users = [hvnconfig.User(1, "101", name="one", ppn=3, rel=20),
                 hvnconfig.User(2, "102", name="two")]
        devices = [hvnconfig.Device(3, ipei(3), uid=1, rel=20), hvnconfig.Device(4, ipei(4))]
        self.start_with(users, devices)

        async def scenario():
            async with self.connect() as ws:
                c = await self.admin(ws)
                a = await c.ask("getUDv", take=10, skip=0)
                rows = {o["idx"]: o for o in a["udvs"]}
                self.assertEqual(sorted(rows), sorted([key(0, 2), key(3, 1), key(4, 0)]))
                pair = rows[key(3, 1)]
                self.assertEqual((pair["dPpn"], pair["uUid"], pair["pdRl"], pair["puPi"]),
                                 ("0x0003", "0x0001", "Dynamic", BULLETS))

                new = dict(rows[key(0, 2)], idx="0", uUid="0x0000", puNu="103", puNm="three")
                made = await c.ask("addUDv", udv=new)
                self.assertNotIn("errId", made)
                self.assertEqual(made["udvs"][0]["puNm"], "three")
                self.assertNotEqual(made["udvs"][0]["idx"], key(0, 0))
                again = await c.ask("addUDv", udv=new)
                self.assertEqual((again["errStr"], again["errBad"], again["errId"]),
                                 ("Number is already in use!", "puNu", 91))

                changed = await c.ask("chgUDv", udv=dict(rows[key(0, 2)], puNm="zwei"))
                self.assertNotIn("errId", changed)
                self.assertEqual(changed["udvs"][0]["puNm"], "zwei")
                for do, o in (("chgUDv", dict(rows[key(0, 2)], idx=key(0, 9))),
                              ("addUDv", dict(new, dPpn="0x0005")),
                              ("chgUDv", dict(rows[key(0, 2)], puCm="None"))):
                    with self.subTest(do=do, o=o):
                        r = await c.ask(do, udv=o)
                        self.assertEqual((r["errStr"], r["errId"]), ("Data not found!", 4))

                # From the devices view only the device of the dynamic pair goes.
                await c.ask("getUDv", take=10, skip=0, filter=DEVICES_VIEW)
                gone = await c.ask("delUDv", udv=pair)
                self.assertNotIn("errId", gone)
                # The pair's record is gone: its key is refused.
                left = await c.ask("chgUDv", udv=pair)
                self.assertEqual(left["errId"], 4)

        self.go(scenario())


def events(*pairs):
    return [(do, idx) for do, idx in pairs]


async def pushed(c, n):
    """The next n events of a session: ("do", the one row's "idx")."""
    out = []
    for _ in range(n):
        m = await c.recv()
        assert "id" not in m, m
        data = [v for k, v in m.items() if k != "do"][0]
        out.append((m["do"], data[0].get("idx") if data else None))
    return out


async def nothing_before_answer(test, c):
    """The session's next message is the answer to a new request: no event came before it."""
    answer = await c.ask("getVer")  # asserts the id of the first message
    test.assertEqual(answer["do"], "getVerResp")


class Pushes(UdvCase):
    def test_changes_from_every_source_reach_the_other_sessions(self):
        users = [hvnconfig.User(5, "105", name="five"), hvnconfig.User(7, "107", name="seven")]
        h = self.start_with(users, [hvnconfig.Device(3, ipei(3))])
        q, opened = self.qaxi_login("hvn", ADMIN_PW)
        self.assertIsNone(opened.get("errCode"))

        async def scenario():
            async with self.connect() as wa, self.connect() as wb, self.connect() as wc, \
                    self.connect() as wd:
                a, b, c, d = [await self.admin(w) for w in (wa, wb, wc, wd)]
                for x in (a, b):
                    got = await x.ask("getUDv", take=10, skip=0)
                    self.assertEqual(got["total"], 3)
                await c.ask("getUDv", take=10, skip=0, filter=DEVICES_VIEW)

                # The console links user 7 and device 3: both single rows go, the pair comes.
                h.send("appweb link 7 3")
                linked = events(("delUDvEvt", key(0, 7)), ("delUDvEvt", key(3, 0)),
                                ("addUDvEvt", key(3, 7)))
                self.assertEqual(await pushed(a, 3), linked)
                self.assertEqual(await pushed(b, 3), linked)
                self.assertEqual(await pushed(c, 2), events(("delUDvEvt", key(3, 0)),
                                                            ("addUDvEvt", key(3, 7))))
                await nothing_before_answer(self, d)  # it never asked for the grid

                # The devices view deletes the device only: the user stays, alone.
                pair = (await c.ask("getUDv", take=10, skip=0, filter=DEVICES_VIEW))["udvs"][0]
                self.assertEqual(pair["idx"], key(3, 7))
                self.assertNotIn("errId", await c.ask("delUDv", udv=pair))
                apart = events(("delUDvEvt", key(3, 7)), ("addUDvEvt", key(0, 7)))
                self.assertEqual(await pushed(a, 2), apart)
                self.assertEqual(await pushed(b, 2), apart)
                await nothing_before_answer(self, c)  # its own change
                await nothing_before_answer(self, d)

                # A web change reaches the others, not the session that made it.
                five = (await a.ask("getUDv", take=10, skip=0))["udvs"][0]
                self.assertEqual(five["idx"], key(0, 5))
                self.assertNotIn("errId", await a.ask("chgUDv", udv=dict(five, puNm="fuenf")))
                self.assertEqual(await pushed(b, 1), events(("chgUDvEvt", key(0, 5))))
                await nothing_before_answer(self, a)
                await nothing_before_answer(self, c)  # the user is outside its filter

                # A user added through QAXI reaches every session without a filter.
                made = await asyncio.to_thread(
                    q.ask_raw, user_request("CreatePPUser", {"num": "109", "name": "nine"}))
                self.assertNotIn(b"errCode", made)
                for x in (a, b):
                    got = await x.recv()
                    self.assertEqual((got["do"], got["udvs"][0]["puNm"]), ("addUDvEvt", "nine"))
                after = await a.ask("getUDv", take=10, skip=0)
                self.assertEqual((after["total"], after["udvs"][-1]["puNm"]), (3, "nine"))

                # Room events reach every session that may read, not the one that made it.
                room = {"idx": "-1", "cNm": "r", "cNu": "8001", "cSu": "", "cSp": "", "cPf": 0}
                self.assertNotIn("errId", await d.ask("addCRo", cro=room))
                for x in (a, b, c):
                    got = await x.recv()
                    self.assertEqual((got["do"], got["cros"][0]["cNu"], list(got)),
                                     ("addCRoEvt", "8001", ["cros", "do"]))
                await nothing_before_answer(self, d)

        self.go(scenario())


if __name__ == "__main__":
    unittest.main()
