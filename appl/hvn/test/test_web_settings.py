"""The web UI's system settings over wss:// against the real hvn (python3-websockets): the
system object of getSys, setSys applying its settings in order and the security level always,
with the new level in force for the next HTTPS handshake, and getSuites choosing the level
whose cipher suites every session's getSys shows."""
import re
import unittest

from test_web import s_client
from test_web_sessions import ADMIN_PW, Client, WebSessionCase

SYS_MEMBERS = ["sSa", "sSs", "sAc", "sFa", "sSn", "sUu", "sGa", "sGt", "sSu", "sNn", "secLevel",
               "secSuitesLevel", "secUseDefaults", "secSuites", "secSupported"]
SUPPORTED_SUITES = 76  # rows of the supported-suite table
LEGACY_ONLY = ("-tls1_2", "-cipher", "AES128-SHA")


class SystemSettings(WebSessionCase):
    def set_sys(self, c, sys, **changes):
        return c.ask("setSys", sys=dict(sys, **changes))

    def test_get_set_and_suites(self):
        h = self.start()

        async def scenario():
            async with self.connect() as wa, self.connect() as wb:
                a, b = Client(wa), Client(wb)
                for c in (a, b):
                    self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
                got = await a.ask("getSys")
                self.assertNotIn("errId", got)
                sys = got["sys"]
                self.assertEqual(list(sys), SYS_MEMBERS)
                self.assertEqual((sys["sSa"], sys["sSs"]), ("0000000000", "00000000000000"))
                self.assertRegex(sys["sUu"], r"^upload/[0-9A-F]{8}$")
                self.assertEqual((sys["secLevel"], sys["secSuitesLevel"]),
                                 ("secLevel_H", "secSuitesLevel_H"))
                lines = sys["secSupported"].split("\n")
                self.assertEqual(len(lines), SUPPORTED_SUITES)
                for line in lines:
                    self.assertRegex(line, r"^0x[0-9A-F]{4}    \t[A-Z0-9_-]+$")
                self.assertEqual(len({l.split("\t")[1] for l in lines}), SUPPORTED_SUITES)
                self.assertIn("0x002F    \tAES128-SHA", lines)
                self.assertFalse(s_client(self.https, *LEGACY_ONLY), "the factory level is High")

                # An unknown enumeration text refuses the whole object: nothing is stored.
                for key, text in (("sSu", "sSX"), ("sNn", "sNr"), ("secLevel", "secLevel_X"),
                                  ("secSuitesLevel", "secLevel_L")):
                    with self.subTest(key=key):
                        r = await self.set_sys(a, sys, sFa="55", **{key: text})
                        self.assertEqual((r["errStr"], r["errId"]), ("Data not found!", 4))
                        self.assertNotIn("sys", r)
                self.assertEqual((await b.ask("getSys"))["sys"]["sFa"], "")

                ok = await self.set_sys(a, sys, sFa="88", sSn="hq", sGa=True, sGt="Notice one",
                                        sSu="sSA", sNn="sNP")
                self.assertNotIn("errId", ok)
                self.assertEqual([ok["sys"][k] for k in ("sFa", "sSn", "sGa", "sGt", "sSu",
                                                         "sNn", "sUu")],
                                 ["88", "hq", True, "Notice one", "sSA", "sNP", ""])

                # The name fails: the FAC number before it is stored, the notice after it is
                # not, the security level and its suites are; the answer shows what is stored.
                mark = len(h.lines)
                bad = await self.set_sys(a, ok["sys"], sFa="99", sSn="ABCDEFGHIJK", sGa=False,
                                         sGt="Notice two", secLevel="secLevel_L",
                                         secSuitesLevel="secSuitesLevel_L")
                self.assertEqual(list(bad)[-4:], ["sys", "errBad", "errStr", "errId"])
                self.assertEqual((bad["errBad"], bad["errStr"], bad["errId"]),
                                 ("sSn", "System name too long", 31))
                self.assertEqual([bad["sys"][k] for k in ("sFa", "sSn", "sGa", "sGt", "secLevel",
                                                          "secSuitesLevel")],
                                 ["99", "hq", True, "Notice one", "secLevel_L",
                                  "secSuitesLevel_L"])
                h.wait_for(r"Valid ciphers", start=mark, timeout=30)
                self.assertTrue(s_client(self.https, *LEGACY_ONLY))
                self.assertEqual((await b.ask_past_events("getSys"))["sys"]["secLevel"],
                                 "secLevel_L")
                # Session b hears of a's changes of the system page (never of the level).
                while not any(e.get("sys", {}).get("sSn") == "hq" for e in b.events):
                    b.events.append(await b.recv())
                self.assertEqual({e["do"] for e in b.events}, {"chgSysEvt"})

                # Without "sFa" the FAC number is cleared.
                sys = (await a.ask("getSys"))["sys"]
                del sys["sFa"]
                cleared = await a.ask("setSys", sys=sys)
                self.assertNotIn("errId", cleared)
                self.assertEqual(cleared["sys"]["sFa"], "")

                # getSuites: the chosen level's stored suites, and every session follows it.
                suites = {}
                for level in ("L", "H"):
                    r = await a.ask("getSuites", sys=dict(sys, secSuitesLevel="secSuitesLevel_" +
                                                          level))
                    self.assertNotIn("errId", r)
                    self.assertEqual((r["sys"]["secSuitesLevel"], r["sys"]["sUu"],
                                      r["sys"]["secSupported"]),
                                     ("secSuitesLevel_" + level, "", ""))
                    suites[level] = r["sys"]["secSuites"]
                self.assertIn("AES128-SHA", suites["L"].split(":"))
                self.assertNotIn("AES128-SHA", suites["H"].split(":"))
                other = (await b.ask_past_events("getSys"))["sys"]
                self.assertEqual((other["secLevel"], other["secSuitesLevel"], other["secSuites"]),
                                 ("secLevel_L", "secSuitesLevel_H", suites["H"]))
                # A refused object answers nothing more and leaves the level as it was.
                r = await a.ask("getSuites", sys=dict(sys, secSuitesLevel="secSuitesLevel_X"))
                self.assertNotIn("sys", r)
                self.assertNotIn("errId", r)
                self.assertEqual((await b.ask_past_events("getSys"))["sys"]["secSuitesLevel"],
                                 "secSuitesLevel_H")

        self.go(scenario())


if __name__ == "__main__":
    unittest.main()
