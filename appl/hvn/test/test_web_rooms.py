"""The web UI's conference rooms over wss:// against the real hvn (python3-websockets): rooms
added through the web, pages of getCRo, the room object sent back with the mask, and the
refusals that name the member at fault."""
import unittest

from test_web_sessions import ADMIN_PW, BULLETS, Client, WebSessionCase

CRO_MEMBERS = ["idx", "cNm", "cNu", "cOi", "cSu", "cSp", "cPf", "cTm"]


def room(idx, n, **changes):
    o = {"idx": idx, "cNm": "room%d" % n, "cNu": "80%02d" % n, "cSu": "sip%d" % n,
         "cSp": "sp-%d" % n, "cPf": 0}
    o.update(changes)
    return o


class Rooms(WebSessionCase):
    def test_pages_changes_and_refusals(self):
        self.start()

        async def scenario():
            async with self.connect() as ws:
                c = Client(ws)
                self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
                for n in range(25):
                    made = await c.ask("addCRo", cro=room("-1", n, cPf=str(5000 + n)))
                    self.assertNotIn("errId", made)
                    self.assertEqual(made["cros"][0]["idx"], "%04d" % n)
                first = await c.ask("getCRo", idx=0, cnt=20)
                self.assertEqual(([o["idx"] for o in first["cros"]], first["total"]),
                                 (["%04d" % n for n in range(20)], 25))
                rest = await c.ask("getCRo", idx="20", cnt=20)
                self.assertEqual(([o["idx"] for o in rest["cros"]], rest["total"]),
                                 (["%04d" % n for n in range(20, 25)], 25))
                beyond = await c.ask("getCRo", idx=600, cnt=20)
                self.assertEqual((beyond["cros"], beyond["total"]), ([], 25))
                for cnt in (0, 21):
                    r = await c.ask("getCRo", idx=0, cnt=cnt)
                    self.assertEqual((r["errStr"], r["errId"]), ("Function parameter problem!", 4))

                seven = first["cros"][7]
                self.assertEqual(list(seven), CRO_MEMBERS)
                self.assertEqual((seven["idx"], seven["cOi"], seven["cSp"], seven["cPf"]),
                                 ("0007", 0, BULLETS, 5007))
                self.assertIsInstance(seven["cTm"], int)
                same = await c.ask("chgCRo", cro=seven)
                self.assertNotIn("errId", same)
                self.assertEqual(same["cros"][0]["cSp"], BULLETS)
                renamed = await c.ask("chgCRo", cro=dict(seven, cNm="seven", cPf=70000))
                self.assertNotIn("errId", renamed)
                self.assertEqual((renamed["cros"][0]["cNm"], renamed["cros"][0]["cPf"]),
                                 ("seven", 70000 & 0xFFFF))

                # Refused by the object, with no store call, and by the store.
                for do, o, answer in (
                        ("addCRo", room("5", 30), ("Data not found!", None, 4)),
                        ("chgCRo", room("-1", 30), ("Data not found!", None, 4)),
                        ("chgCRo", room("0030", 30), ("Data not found!", None, 4)),
                        ("delCRo", room("0030", 30), ("Data not found!", None, 4)),
                        ("addCRo", {k: v for k, v in room("-1", 30).items() if k != "cPf"},
                         ("Data not found!", None, 4)),
                        ("addCRo", room("-1", 30, cNu="8003"),
                         ("Number is already in use!", "cNu", 134)),
                        # Over its field: refused before the store, the field's limit named.
                        ("addCRo", room("-1", 30, cNm="n" * 60),
                         ("Name too long! (at most 40 bytes)", "cNm", 131))):
                    with self.subTest(do=do, o=o):
                        r = await c.ask(do, cro=o)
                        self.assertEqual((r["errStr"], r.get("errBad"), r["errId"]), answer)
                        self.assertEqual("cros" in r, answer[2] != 4)
                gone = await c.ask("delCRo", cro=first["cros"][3])
                self.assertNotIn("errId", gone)
                again = await c.ask("delCRo", cro=first["cros"][3])
                self.assertEqual(again["errId"], 4)
                after = await c.ask("getCRo", idx=0, cnt=20)
                self.assertEqual(after["total"], 24)
                self.assertEqual(after["cros"][3]["idx"], "0004")

        self.go(scenario())


if __name__ == "__main__":
    unittest.main()
