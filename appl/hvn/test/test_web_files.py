"""Files through the web UI against the real hvn: the entry page and the compliance text, the
configuration backup and the system dump offered once to the asking session, the upload of a
configuration file checked on its head and then activated, the launch file of the site
management tool, and each site's provisioning file behind its digest login."""
import asyncio
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import testcerts
from fakesite import hvnconfig
from hvnproc import config_file, listen_port, wait_until
from hvnsites import SiteNet
from test_web import curl, install_web_cert
from test_web_sessions import (ADMIN_PW, BULLETS, READER_PW, WRITER_PW, Client,
                               WebSessionCase, account)

TEMPLATE = 0x20005
VALUES = 0x20006
TOKEN = "X-HVN-Token: %s"
VALID_SITE = "uploadsite"


def listing(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def gzip_ok(path):
    return subprocess.run(["gzip", "-t", path], capture_output=True).returncode == 0


class FilesCase(WebSessionCase):
    def url(self, path, secure=True):
        return ("https://127.0.0.1:%d" % self.https if secure
                else "http://127.0.0.1:%d" % self.http) + path

    def folder(self, name):
        return os.path.join(self.root, "web", name)

    async def logged_in(self, ws, name, pw):
        c = Client(ws)
        answer = await c.login(name, pw)
        self.assertNotIn("errId", answer)
        c.tok = answer["tok"]
        c.upload = "/%s/cvn_conf.res" % (await c.ask("getSys"))["sys"]["sUu"]
        return c

    def fetch(self, path, token=None, out=None):
        args = ["-H", TOKEN % token] if token else []
        if out:
            args += ["-o", out]
        return curl(*args, self.url(path))

    def post(self, c_path, token, data_file):
        args = ["-H", TOKEN % token] if token else []
        return curl(*args, "-F", "db=@%s" % data_file, self.url(c_path))


class EntryAndCompliance(FilesCase):
    def test_entry_page_and_compliance_text(self):
        self.start()
        for path in ("/", "/index.html"):
            status, out = curl("-i", self.url(path, secure=False))
            self.assertEqual(status, 200, path)
            self.assertIn("Cache-Control: max-age=86400", out)
            self.assertIn("'https://' + location.hostname + ':%d/hvn.html'" % self.https, out)
            self.assertNotIn(":%d/" % self.http, out)
        for path, plain, tls in (("/gdpr.txt", 403, 404), ("/index.html?x", 403, 404),
                                 ("/jws/CVP.jnlp", 403, 404), ("/upload/x", 403, 404)):
            with self.subTest(path=path):
                status, body = curl(self.url(path, secure=False))
                self.assertEqual(status, plain)
                self.assertIn("Expected secure connection", body)
                status, body = curl(self.url(path))
                self.assertEqual(status, tls)
                self.assertIn("Cannot find document", body)
        text = "I agree 100%d and <b>\u00e4</b>"

        async def scenario():
            async with self.connect() as ws:
                c = await self.logged_in(ws, "hvn", ADMIN_PW)
                sys = (await c.ask("getSys"))["sys"]
                self.assertNotIn("errId", await c.ask("setSys", sys=dict(sys, sGa=True, sGt=text)))

        self.go(scenario())
        status, body = curl(self.url("/gdpr.txt"))
        self.assertEqual((status, body), (200, text))


class Downloads(FilesCase):
    def test_backup_and_dump_once_to_their_session(self):
        self.start()
        generic = self.folder("generic")

        async def scenario():
            async with self.connect() as wa, self.connect() as wr:
                a = await self.logged_in(wa, "hvn", ADMIN_PW)
                r = await self.logged_in(wr, "reader", READER_PW)
                for do in ("getDB", "getDmp"):
                    refused = await r.ask(do)
                    self.assertEqual((refused["errStr"], refused["errId"]),
                                     ("Invalid permissions!", 4))
                got = await a.ask("getDB")
                self.assertNotIn("errId", got)
                path = got["db"]["path"]
                self.assertRegex(path, r"^/generic/\d{6}(_[^/]*)?_hvn_conf\.gz$")
                name = path.rsplit("/", 1)[1]
                self.assertEqual(listing(generic), [name])
                # Neither without a token nor with another session's.
                self.assertEqual(self.fetch(path)[0], 403)
                self.assertEqual(self.fetch(path, r.tok)[0], 403)
                out = os.path.join(self.root, "backup.gz")
                self.assertEqual(self.fetch(path, a.tok, out)[0], 200)
                self.assertTrue(gzip_ok(out))
                self.assertEqual(listing(generic), [])
                self.assertEqual(self.fetch(path, a.tok)[0], 404)

                first = (await a.ask("getDmp"))["dmp"]["path"]
                second = (await a.ask("getDmp"))["dmp"]["path"]
                for p in (first, second):
                    self.assertRegex(p, r"^/generic/hvn_sys_dump_[0-9A-F]{8}\.txt\.gz$")
                self.assertNotEqual(first, second)
                self.assertEqual(listing(generic), [second.rsplit("/", 1)[1]])
                self.assertEqual(self.fetch(first, a.tok)[0], 404)
                dump = os.path.join(self.root, "dump.gz")
                self.assertEqual(self.fetch(second, a.tok, dump)[0], 200)
                self.assertTrue(gzip_ok(dump))

        self.go(scenario())

    def test_offer_ends_after_its_lifetime(self):
        self.start(durations="web_download_ttl=1000")
        generic = self.folder("generic")

        async def scenario():
            async with self.connect() as ws:
                a = await self.logged_in(ws, "hvn", ADMIN_PW)
                path = (await a.ask("getDB"))["db"]["path"]
                self.assertEqual(len(listing(generic)), 1)
                wait_until(lambda: not listing(generic), 30)
                self.assertEqual(self.fetch(path, a.tok)[0], 404)

        self.go(scenario())


class Uploads(FilesCase):
    def test_upload_checked_on_its_head_then_activated(self):
        h = self.start()
        upload = self.folder("upload")
        valid = os.path.join(self.root, "valid.txt")
        with open(valid, "wb") as f:
            f.write(config_file(hvnconfig.blocks(None, [hvnconfig.Site(7, "127.0.0.7",
                                                                       name=VALID_SITE)])))
        corrupt = os.path.join(self.root, "corrupt.txt")
        with open(corrupt, "wb") as f:
            f.write(b"not a configuration file\r\n" * 100)

        async def scenario():
            async with self.connect() as wa, self.connect() as wb, self.connect() as wr:
                a = await self.logged_in(wa, "hvn", ADMIN_PW)
                b = await self.logged_in(wb, "writer", WRITER_PW)
                r = await self.logged_in(wr, "reader", READER_PW)
                self.assertEqual(self.post(b.upload, b.tok, valid)[0], 200)
                kept = listing(upload)
                self.assertEqual(len(kept), 1)
                # Refused on the head: nothing is written.
                for who, path, token, status in (
                        ("no token", a.upload, None, 403), ("another's", a.upload, b.tok, 403),
                        ("read-only", r.upload, r.tok, 403),
                        ("unknown id", "/upload/00000000/cvn_conf.res", a.tok, 404),
                        ("other name", a.upload.replace("cvn_conf.res", "x.res"), a.tok, 404)):
                    with self.subTest(who):
                        self.assertEqual(self.post(path, token, valid)[0], status)
                        self.assertEqual(listing(upload), kept)
                status, body = self.post(a.upload, a.tok, corrupt)
                self.assertEqual(status, 406)
                self.assertIn("Invalid DB file", body)
                self.assertEqual(listing(upload), kept)  # b's accepted upload survives

                nothing = await a.ask("useDB")
                self.assertEqual(nothing["errId"], 4)
                mark = len(self.h.lines)
                self.assertNotIn("errId", await b.ask("useDB"))
                self.h.wait_for(r"qcnf requests hvn exit to activate new configuration file",
                                60, mark)

        self.go(scenario())
        self.assertEqual(self.h.wait_exit(60), 0)
        with open(os.path.join(self.root, "var/opt/hvn/hvn_conf.txt"), "rb") as f:
            self.assertIn(VALID_SITE.encode(), f.read())
        self.assertEqual(listing(upload), [])


class Provisioning(FilesCase):
    def test_site_fetches_its_expanded_template(self):
        template = (b"user=%MDB_CVN_username% pw=%MDB_CVN_password% key=%MY_KEY%\r\n"
                    b"   # dropped\r\nrate=100%% x=%UNKNOWN% port=%HVN_WEB_HTTPS_PORT%\n")
        values = b"MY_KEY = v1 # comment\r\nMDB_CVN_username = not-this\r\n"
        # Site 2 has provisioning off, site 3 is disabled: neither has the route.
        sites = [hvnconfig.Site(i, "127.0.1.%d" % i, user="prov", password="pw-%d" % i,
                                cloud_id="001B0000000%d" % i, provisioning=i != 2, enabled=i != 3)
                 for i in (1, 2, 3)]
        self.start(sites=sites, files=[(TEMPLATE, "kestrel_template.txt", template),
                                       (VALUES + 1, "asg", values)])
        self.h.wait_for(r"per-site web routes rebuilt", 30)
        url = "/cfg/Cloud-ID-001B00000001/kestrel.cfg"
        status, body = curl("--digest", "-u", "prov:pw-1", self.url(url))
        self.assertEqual(status, 200)
        self.assertEqual(body, "user=prov pw=pw-1 key=v1 \nrate=100&#37; x=%%UNKNOWN%% port=%d\n"
                         % self.https)
        self.assertEqual(curl("--digest", "-u", "prov:pw-x", self.url(url))[0], 401)
        self.assertEqual(curl("--digest", "-u", "prov:pw-1", self.url(url + "?x"))[0], 404)
        for i in (2, 3):
            other = self.url("/cfg/Cloud-ID-001B0000000%d/kestrel.cfg" % i)
            self.assertEqual(curl("--digest", "-u", "prov:pw-%d" % i, other)[0], 404)
            self.assertEqual(curl(other)[0], 404)
        self.assertTrue(self.h.matching(r"Not all placeholder values are configured: UNKNOWN!"))


class Launch(unittest.TestCase):
    def test_launch_file_served_once_with_the_session_rights(self):
        central = hvnconfig.account_line(0, "hvn", ADMIN_PW) + hvnconfig.account_line(
            1, "reader", READER_PW, 0x2) + b"\r\n"
        net = SiteNet({1: {}}, levels={"MAIN": 0, "APPWEB": 0}, central=central)
        self.addCleanup(net.stop)
        install_web_cert(net.root)
        self.https = listen_port()
        # The attribute key: the one-time password can be sent to the site.
        net.start(args=["-https", str(self.https)],
                  env={"HVN_ATTR_KEY": testcerts.attr_key(os.path.join(net.root, "attr.pem"))})
        site = net.site(1)
        site.wait_received("Subscribe", timeout=60)
        base = "https://127.0.0.1:%d" % self.https

        def launch(path):
            return curl(base + path)

        async def scenario():
            async with WebSessionCase.connect(self) as wa, WebSessionCase.connect(self) as wr:
                a, r = Client(wa), Client(wr)
                self.assertNotIn("errId", await a.login("hvn", ADMIN_PW))
                self.assertNotIn("errId", await r.login("reader", READER_PW))
                zero = await a.ask("getCVP", idx="0")
                self.assertEqual((zero["errStr"], zero["errId"]), ("Function parameter problem!", 4))
                path = (await a.ask("getCVP", idx="0001"))["cvp"]["path"]
                m = re.fullmatch(r"/jws/CVP\.jnlp\?([0-9A-F]{8})&00000006", path)
                self.assertTrue(m, path)
                query = path.split("?", 1)[1]
                # Bad names and a wrong ticket leave the launch pending.
                for bad in ("/jws/.jnlp?" + query, "/jws/a/b.jnlp?" + query,
                            "/jws/CVP.jnlp?%08X&00000006" % (int(m.group(1), 16) ^ 1)):
                    self.assertEqual(launch(bad)[0], 404, bad)
                status, body = launch(path)
                self.assertEqual(status, 200)
                self.assertEqual(launch(path)[0], 404)  # once
                lint = subprocess.run(["xmllint", "--noout", "-"], input=body.encode(),
                                      capture_output=True)
                self.assertEqual(lint.returncode, 0, lint.stderr)
                self.assertRegex(body, r'codebase="https://[0-9.]+:%d/resources"' % self.https)
                self.assertIn("<vendor>Vane</vendor>", body)
                self.assertIn('<homepage href="https://www.vane.example/" />', body)
                args = re.findall(r"<argument>([^<]*)</argument>", body)
                self.assertEqual(args[:3], ["--login", "127.%d.0.1" % net.block, "hvn"])
                self.assertRegex(args[3], r"^[0-9A-F]{8}[0-9a-f]{8}[0-9A-F]{8}$")
                site.wait_received("CreateOneTimeCVPAccess", timeout=30)

                # A read-only session's launch is read-only whatever its path says.
                path = (await r.ask("getCVP", idx="0001"))["cvp"]["path"]
                self.assertTrue(path.endswith("&00000002"), path)
                self.assertEqual(launch(path[:-8] + "00000006")[0], 200)
                site.wait_received("CreateOneTimeCVPAccess", count=2, timeout=30)

                # A newer launch ends the older; three wrong tickets end the pending one.
                old = (await a.ask("getCVP", idx="0001"))["cvp"]["path"]
                new = (await a.ask("getCVP", idx="0001"))["cvp"]["path"]
                self.assertEqual(launch(old)[0], 404)
                for _ in range(2):
                    self.assertEqual(launch("/jws/CVP.jnlp?00000000&00000006")[0], 404)
                self.assertEqual(launch(new)[0], 404)

                # A launch lasts only while the account that asked for it holds its right.
                path = (await r.ask("getCVP", idx="0001"))["cvp"]["path"]
                off = await a.ask("chgAct", act=account("0001", "reader", BULLETS, write=False,
                                                        enabled=False))
                self.assertNotIn("errId", off)
                self.assertEqual(launch(path)[0], 404)

        WebSessionCase.go(self, scenario())
        sent = [x.data.decode() for x in site.received("CreateOneTimeCVPAccess")]
        self.assertEqual(len(sent), 2)
        self.assertIn('readOnly="0"', sent[0])
        self.assertIn('readOnly="1"', sent[1])
        self.assertIn('username="hvn"', sent[0])

class LateLaunch(FilesCase):
    def test_late_ticket_is_refused(self):
        folder = tempfile.mkdtemp(prefix="hvn-key-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.start(durations="web_launch_ticket=300",
                   sites=[hvnconfig.Site(1, "127.0.0.9", enabled=False)],
                   env={"HVN_ATTR_KEY": testcerts.attr_key(os.path.join(folder, "attr.pem"))})

        async def scenario():
            async with self.connect() as ws:
                c = Client(ws)
                self.assertNotIn("errId", await c.login("hvn", ADMIN_PW))
                path = (await c.ask("getCVP", idx="0001"))["cvp"]["path"]
                time.sleep(1.0)  # well past the ticket's 300 ms
                self.assertEqual(curl(self.url(path))[0], 404)
                self.assertTrue(self.h.matching(r"File not found: /jws/CVP\.jnlp$"))

        self.go(scenario())


if __name__ == "__main__":
    unittest.main()
