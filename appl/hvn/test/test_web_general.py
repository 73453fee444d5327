"""The web UI's general requests over wss:// against the real hvn (python3-websockets): the
version before a login and on both system variants, the agreement, and the stored site files
in the browser's editor (the provisioning template, a site's placeholder values, and the
provisioning file read only), with every named character reference of HTML decoded on the way
in."""
import html.entities
import unittest

from fakesite import hvnconfig
from test_web_files import TEMPLATE, FilesCase
from test_web_sessions import ADMIN_PW, READER_PW, Client

SITE_PW = "pw-site-one"
# The provisioning file of site 1 in the editor: the password masked, the template line's
# CR LF left as a blank.
PREVIEW = "pw=******&nbsp; k=\u20ac\U0001F600 </p><p>"


def editor(text):
    """The text as getFile shows it for a file without double blanks or "%" pairs."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\r\n", "</p><p>"))


class General(FilesCase):
    def test_general_requests(self):
        template = b"a  b\r\nc<d>"
        sites = [hvnconfig.Site(1, "127.0.1.1", enabled=False, user="prov", password=SITE_PW,
                                cloud_id="001B00000001")]
        self.start(sites=sites, files=[(TEMPLATE, "kestrel_template.txt", template)])

        async def scenario():
            async with self.connect() as ws, self.connect() as wr:
                c, r = Client(ws), Client(wr)
                ver = await c.ask("getVer")  # before any login
                self.assertEqual(ver["ver"], {"vSt": "Tellura 8.3ZO4-VE09", "vSh": "Tellura 8.3",
                                              "vMa": "8", "vMi": "3"})
                self.assertNotIn("errId", ver)
                self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
                self.assertNotIn("errId", await r.login("reader", READER_PW))

                # (request, members, what the answer holds beside "do" and "id")
                table = [
                    ("getEuC", {}, {"eUl": {"eCf": False}}),
                    ("cfmEul", {"eUl": {"eCf": False}}, {"eUl": {"eCf": False}}),
                    ("cfmEul", {}, {"eUl": {"eCf": False}}),
                    ("cfmEul", {"eUl": {"eCf": True}}, {"eUl": {"eCf": True}}),
                    ("cfmEul", {"eUl": {"eCf": True}}, {"eUl": {"eCf": True}}),
                    ("getEuC", {}, {"eUl": {"eCf": True}}),
                    ("getFile", {"fTy": "tmp", "fId": "0"},
                     {"fId": 0, "fTy": "tmp", "fSz": 26, "fCt": "a&nbsp; b</p><p>c&lt;d&gt;"}),
                    ("getFile", {"fTy": "asg", "fId": "0001"}, {"fId": 1, "fTy": "asg"}),
                    ("getFile", {"fTy": "cfg", "fId": "0002"},
                     {"fId": 2, "fTy": "cfg", "errStr": "Data not found!", "errId": 4}),
                    ("getFile", {"fTy": "xyz", "fId": "1"},
                     {"fId": 1, "fTy": "xyz", "errStr": "Data not found!", "errId": 4}),
                    ("getFile", {"fTy": "tmp", "fId": "-1"}, {"errStr": "Data not found!",
                                                              "errId": 4}),
                    ("getFile", {"fTy": "tmp", "fId": 1}, {"errStr": "Data not found!",
                                                           "errId": 4}),
                    ("setFile", {"fTy": "cfg", "fId": "1", "fCt": "x"},
                     {"fId": "0001", "fTy": "cfg", "errStr": "Given file type is read only!",
                      "errId": 4}),
                    ("setFile", {"fTy": "asg", "fId": "7", "fCt": "x"},
                     {"fId": "0007", "fTy": "asg", "errStr": "Data not found!", "errId": 4}),
                    ("setFile", {"fTy": "asg", "fId": "1"},
                     {"errStr": "Data not found!", "errId": 4}),
                    ("setFile", {"fTy": "tmp", "fId": "0",
                                 "fCt": "<p>pw=%MDB_CVN_password%&nbsp;&nbsp;k=%K%</p><p></p>"},
                     {"fId": "0000", "fTy": "tmp"}),
                    ("setFile", {"fTy": "asg", "fId": "1", "fCt": "K = &euro;&#x1F600;"},
                     {"fId": "0001", "fTy": "asg"}),
                    ("getFile", {"fTy": "cfg", "fId": "1"},
                     {"fId": 1, "fTy": "cfg", "fSz": len(PREVIEW.encode()), "fCt": PREVIEW}),
                ]
                for do, members, want in table:
                    with self.subTest(do=do, members=members):
                        got = await c.ask(do, **members)
                        got = {k: v for k, v in got.items() if k not in ("do", "id")}
                        self.assertEqual(got, want)
                for do, members in (("cfmEul", {"eUl": {"eCf": True}}),
                                    ("setFile", {"fTy": "tmp", "fId": "0", "fCt": "x"})):
                    refused = await r.ask(do, **members)
                    self.assertEqual(refused.get("errStr"), "Invalid permissions!")

                # Every named reference of HTML 4.01 and "apos", one line each.
                names = dict(html.entities.name2codepoint, apos=39)
                self.assertEqual(len(names), 253)
                lines = ["%s=&%s;" % (n, n) for n in sorted(names)]
                done = await c.ask("setFile", fTy="asg", fId="1", fCt="</p><p>".join(lines))
                self.assertNotIn("errId", done)
                back = await c.ask("getFile", fTy="asg", fId="1")
                # "&nbsp;" is the editor's blank: it comes back as a plain one.
                chars = dict({n: chr(cp) for n, cp in names.items()}, nbsp=" ")
                want = editor("\r\n".join("%s=%s" % (n, chars[n]) for n in sorted(names)))
                self.assertEqual(back["fCt"], want)
                self.assertEqual(back["fSz"], len(want.encode()))

        self.go(scenario())

    def test_version_on_the_other_system_variant(self):
        # The marker file of the variant with the Cloud-ID, whose own product text differs.
        self.start(marker="var/opt/stream_scsip")
        _, opened = self.qaxi_login("hvn", ADMIN_PW)
        self.assertEqual(opened.get("cvnStream"), "merlo")  # the variant is in force

        async def scenario():
            async with self.connect() as ws:
                ver = await Client(ws).ask("getVer")
                self.assertEqual(ver["ver"], {"vSt": "Tellura 8.3ZO4-VE09", "vSh": "Tellura 8.3",
                                              "vMa": "8", "vMi": "3"})

        self.go(scenario())


if __name__ == "__main__":
    unittest.main()
