"""The web UI's site connections over wss:// against the real hvn (python3-websockets): pages
of getCvn, the site object with its password kept by the bullets, changes refused by the
object or by the store, the per-site digest routes following every change, and updCvn
reaching each enabled fake site once."""
import os
import unittest

from fakesite import hvnconfig
from hvnproc import listen_port
from hvnsites import SiteNet
from test_web import REBUILT, curl, install_web_cert
from test_web_sessions import ADMIN_PW, BULLETS, Client, WebSessionCase, tls

CVN_MEMBERS = ["idx", "oNm", "oDs", "oD1", "oD2", "oUs", "oPw", "oEn", "oCo", "oCI", "oPv",
               "oCv", "oCe", "oCh", "oCa", "oCi", "oHs", "oPb"]
CLOUD = "001B00000003"
NEW_CLOUD = "001B12345678"


def cvn(idx, **changes):
    o = {"idx": idx, "oNm": "s" + idx, "oDs": "", "oD1": "127.0.1.%d" % int(idx), "oD2": "", "oUs": "admin",
         "oPw": "pw-" + idx, "oEn": False, "oCo": False, "oCI": "", "oPv": False, "oCv": True,
         "oCe": False, "oCh": False, "oCa": False, "oCi": False, "oHs": "hSi"}
    o.update(changes)
    return o


class SitePages(WebSessionCase):
    def route(self, cloud, user_pw):
        """The status of a file that is not there below a site's file exchange."""
        return curl("--digest", "-u", user_pw,
                    "https://127.0.0.1:%d/cvn_files/Cloud-ID-%s/none" % (self.https, cloud))[0]

    def test_pages_changes_and_routes(self):
        sites = [hvnconfig.Site(i, "127.0.0.%d" % i, enabled=False, user="admin",
                                password="pw-three" if i == 3 else "pw-%d" % i,
                                cloud_id=CLOUD if i == 3 else "") for i in range(1, 26)]
        h = self.start(sites=sites)
        h.wait_for(REBUILT, 30)

        async def scenario():
            async with self.connect() as ws:
                c = Client(ws)
                self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
                first = await c.ask("getCvn", idx="1", cnt=20)
                self.assertEqual(first["total"], 25)
                self.assertEqual([o["idx"] for o in first["cvns"]],
                                 ["%04d" % i for i in range(1, 21)])
                three = first["cvns"][2]
                self.assertEqual(list(three), CVN_MEMBERS)
                self.assertEqual((three["oPw"], three["oCI"], three["oD1"], three["oCo"]),
                                 (BULLETS, CLOUD, "127.0.0.3", False))
                rest = await c.ask("getCvn", idx="21", cnt=20)
                self.assertEqual(([o["idx"] for o in rest["cvns"]], rest["total"]),
                                 (["%04d" % i for i in range(21, 26)], 25))
                for cnt in (0, 21):
                    r = await c.ask("getCvn", idx="1", cnt=cnt)
                    self.assertEqual((r["errStr"], r["errId"]), ("Function parameter problem!", 4))

                self.assertEqual(self.route(CLOUD, "admin:pw-three"), 404)
                self.assertEqual(self.route(CLOUD, "admin:wrong"), 401)
                # The bullets keep the password; the routes are rebuilt after the change.
                mark = len(h.lines)
                kept = await c.ask("chgCvn", cvn=dict(three, oDs="kept"))
                self.assertNotIn("errId", kept)
                self.assertEqual((kept["cvns"][0]["oDs"], kept["cvns"][0]["oPw"]),
                                 ("kept", BULLETS))
                h.wait_for(REBUILT, 30, mark)
                self.assertEqual(self.route(CLOUD, "admin:pw-three"), 404)
                three = kept["cvns"][0]
                # Any other text, an empty one too, is the new password.
                mark = len(h.lines)
                self.assertNotIn("errId", await c.ask("chgCvn", cvn=dict(three, oPw="")))
                h.wait_for(REBUILT, 30, mark)
                self.assertEqual(self.route(CLOUD, "admin:pw-three"), 401)

                # Objects refused before the store: no "oHs", a free id, an id that does not
                # fit the request.
                no_health = dict(three)
                del no_health["oHs"]
                for do, o in (("chgCvn", no_health), ("chgCvn", cvn("0030")),
                              ("delCvn", cvn("0030")), ("addCvn", cvn("0005")),
                              ("chgCvn", cvn("0000")), ("chgCvn", dict(three, oEn=1))):
                    with self.subTest(do=do, o=o):
                        r = await c.ask(do, cvn=o)
                        self.assertEqual((r["errStr"], r["errId"]), ("Data not found!", 4))
                        self.assertNotIn("cvns", r)
                after = await c.ask("getCvn", idx="1", cnt=20)
                self.assertEqual(after["total"], 25)
                self.assertEqual(after["cvns"][2]["oDs"], "kept")

                # A store refusal still answers the object.
                mark = len(h.lines)
                bad = await c.ask("chgCvn", cvn=dict(three, oD1="", oEn=True))
                self.assertEqual((bad["errBad"], bad["errStr"], bad["errId"]),
                                 ("oD1", "Domain 1 is empty!", 64))
                self.assertEqual(bad["cvns"][0]["idx"], "0003")
                h.wait_for(REBUILT, 30, mark)

                mark = len(h.lines)
                made = await c.ask("addCvn", cvn=cvn("0000", oCI=NEW_CLOUD, oPw="pw-new",
                                                     oPv=True))
                self.assertNotIn("errId", made)
                self.assertEqual(made["cvns"][0]["idx"], "0026")
                h.wait_for(REBUILT, 30, mark)
                self.assertEqual(self.route(NEW_CLOUD, "admin:pw-new"), 404)
                self.assertEqual(self.route(NEW_CLOUD, "admin:pw-26"), 401)
                mark = len(h.lines)
                gone = await c.ask("delCvn", cvn=dict(made["cvns"][0]))
                self.assertNotIn("errId", gone)
                h.wait_for(REBUILT, 30, mark)
                self.assertEqual((await c.ask("getCvn", idx="1", cnt=1))["total"], 25)

        self.go(scenario())


class SiteUpdates(unittest.TestCase):
    def test_update_reaches_each_enabled_site_once(self):
        net = SiteNet({1: {}, 2: {}, 3: {}}, hvn_sites={3: {"enabled": False}},
                      levels={"MAIN": 0, "APPWEB": 0, "QC": 2},
                      central=hvnconfig.account_line(0, "hvn", ADMIN_PW) + b"\r\n")
        self.addCleanup(net.stop)
        install_web_cert(net.root)
        self.https = listen_port()
        h = net.start(args=["-https", str(self.https)])
        for i in (1, 2):
            net.site(i).wait_received("Subscribe", timeout=60)
        connect = WebSessionCase.connect

        async def scenario():
            async with connect(self) as ws:
                c = Client(ws)
                self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
                r = await c.ask("updCvn")
                self.assertNotIn("errId", r)
                for i in (1, 2):
                    net.site(i).wait_received("TriggerSystemUpdateAction", timeout=60)
                # The disabled site's id sends nothing; site 1's answer after it shows that
                # both requests were handled.
                self.assertNotIn("errId", await c.ask("updCvn", idx="0003"))
                self.assertNotIn("errId", await c.ask("updCvn", idx="0001"))
                net.site(1).wait_received("TriggerSystemUpdateAction", count=2, timeout=60)

        WebSessionCase.go(self, scenario())
        ids = [int(l.split("CVN[")[1].split("]")[0]) for l in h.matching(r"Synchronize CVN\[")]
        self.assertEqual(sorted(ids), [1, 1, 2])
        for i, n in ((1, 2), (2, 1), (3, 0)):
            with self.subTest(site=i):
                self.assertEqual(len(net.site(i).received("TriggerSystemUpdateAction")), n)
        action = net.site(2).received("TriggerSystemUpdateAction")[0]
        self.assertIn('action="startUpdate"', action.data.decode())


if __name__ == "__main__":
    unittest.main()
