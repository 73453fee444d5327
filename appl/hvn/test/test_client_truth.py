"""The client interfaces against the real hvn: what QAXI and the web UI's web socket answer is
what they did (no success for what they did not do), data comes back from a round trip as it
went in, and no secret reaches a log line.

Each interface has one table of cases, one row for each way it could answer, keep or log
wrongly; the stored site files travel through the web editor and the QAXI file requests and
come back byte for byte; and a whole run at the most verbose level, with raw client traces,
feeds every secret field through both interfaces and finds none of them in its output."""
import asyncio
import base64
import glob
import hashlib
import json
import os
import re
import shutil
import ssl
import tempfile
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

import testcerts
from fakesite import hvnconfig
from qaxi_client import QaxiClient, client_context, connect
from test_qaxi_devices import ipei
from test_web import curl
from test_web_files import TEMPLATE, TOKEN, VALUES
from test_web_sessions import (ADMIN_PW, BULLETS, READER_PW, WRITER_PW, Client, WebSessionCase,
                               account)

SITE = hvnconfig.Site(1, "127.0.1.1", enabled=False, user="prov", password="pw-site-one",
                      cloud_id="001B00000001")
USERS = [hvnconfig.User(1, "101", name="one", ppn=3, rel=20)]
DEVICES = [hvnconfig.Device(3, ipei(3), uid=1, rel=20)]
PAIR = "%010d" % (3 * 65536 + 1)
# Every log key of the process, at its most verbose level.
ALL_KEYS = ("MAIN", "QAXI", "APPWEB", "QACL", "QCNF", "QCM", "QC", "NH", "EVTT", "EVLT", "CRON",
            "DS", "VCM", "ESM", "RH", "MSGH", "ADC", "STAT", "cvnStat")

# Stored texts that an editor or a client must get back unchanged: the characters of XML,
# HTML and JSON, references that are text, other letters, every kind of line end.
TEXTS = [
    b'a & b &lt; c < d > e ]]> "q" \'s\'\r\n',
    "\u00e4\u20ac\U0001F600 &amp; &#228; &nbsp;\u00a0x  y\r\n".encode(),
    b"unix\nlines\n\n",
    b"windows\r\n\r\n\r\n",
    b"cr\ronly %KEY% 100%% <p>x</p><br/>",
]


def xml_quote(text):
    return quoteattr(text)


def closed_by_server(s):
    """True when the server closes the TLS connection without sending anything."""
    try:
        return s.recv(100) == b""
    except (ssl.SSLError, OSError):
        return True


class TruthCase(WebSessionCase):
    """hvn with the accounts hvn (all rights), reader (read) and writer (read and change), a
    site record, a user/device pair and the provisioning template."""

    def start_truth(self, levels=None, key=False):
        """key: with the attribute key (else its setting names no file)."""
        folder = tempfile.mkdtemp(prefix="hvn-key-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "attr_key.pem")
        if key:
            testcerts.attr_key(path)
        # Every line is written: a line left out could hide a secret.
        env = {"HVN_ATTR_KEY": path, "HVN_LIMITS": "peer_log_lines=1000000,peer_log_bytes=%d"
               % (1 << 30)}
        return self.start(env=env, levels=levels, sites=[SITE],
                          files=[(TEMPLATE, "kestrel_template.txt", b"t=1\r\n")],
                          lines=hvnconfig.pp_lines(USERS, DEVICES) + b"WEB|0000\r\n\r\n")

    def qaxi_as(self, user="hvn", pw=ADMIN_PW):
        c, answer = self.qaxi_login(user, pw)
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        return c

    async def web(self, ws, name="hvn", pw=ADMIN_PW):
        c = Client(ws)
        answer = await c.login(name, pw)
        self.assertNotIn("errId", answer)
        c.tok = answer["tok"]
        return c

    def lines_since(self, mark, pattern):
        return [l for l in self.h.lines[mark:] if re.search(pattern, l)]

    async def udv_pair(self, c):
        rows = (await c.ask("getUDv", take=10, skip=0))["udvs"]
        return next(r for r in rows if r["idx"] == PAIR)


class WebTable(TruthCase):
    def test_each_fault_of_the_web_api(self):
        # No attribute key: the site could be sent no one-time password.
        h = self.start_truth()
        q = self.qaxi_as()

        async def scenario():
            async with self.connect() as wa, self.connect() as ww:
                a = await self.web(wa)
                w = await self.web(ww, "writer", WRITER_PW)
                sys = (await a.ask("getSys"))["sys"]
                one = await a.ask("setSys", sys=dict(sys, sGa=True, sGt="Notice one"))
                self.assertNotIn("errId", one)
                sys = one["sys"]

                async def notice_refused():
                    # 1: a notice over the limit is refused with the limit named, never stored
                    # as something else; one the field takes but the store refuses likewise.
                    for text in ("n" * 16001, "m" * 9000):
                        r = await a.ask("setSys", sys=dict(sys, sGt=text))
                        self.assertEqual((r.get("errBad"), r.get("errId")), ("sGt", 144))
                        self.assertIn("at most 8000 characters", r["errStr"])
                    self.assertEqual((await a.ask("getSys"))["sys"]["sGt"], "Notice one")

                async def suites_refused():
                    # 2: a cipher list the store refuses is answered so and left as it was.
                    before = (await a.ask("getSys"))["sys"]
                    r = await a.ask("setSys", sys=dict(before, secUseDefaults=False,
                                                       secSuites="NO-SUCH-CIPHER"))
                    self.assertEqual(r.get("errBad"), "secSuites", r)
                    self.assertIn(r["errId"], range(145, 150))
                    after = (await a.ask("getSys"))["sys"]
                    self.assertEqual((after["secSuites"], after["secUseDefaults"]),
                                     (before["secSuites"], before["secUseDefaults"]))

                async def file_escaped():
                    # 3: a stored text comes to the editor escaped for HTML and goes back
                    # unchanged.
                    stored = b'&lt; & <a> ]]> "q"\r\n'
                    self.assertIsNone(q.put_file(":hvnKestrelTemplate", stored).get("errCode"))
                    got = await a.ask("getFile", fTy="tmp", fId="0")
                    self.assertEqual(got["fCt"], '&amp;lt; &amp; &lt;a&gt; ]]&gt; "q"</p><p>')
                    self.assertNotIn("errId", await a.ask("setFile", fTy="tmp", fId="0",
                                                          fCt=got["fCt"]))
                    self.assertEqual(q.get_file(":hvnKestrelTemplate")[1], stored)

                async def access_code_masked():
                    # 4: the device's access code never reaches the web log.
                    mark = len(h.lines)
                    pair = await self.udv_pair(a)
                    self.assertNotIn("errId", await a.ask("chgUDv",
                                                          udv=dict(pair, pdAc="73910264")))
                    await self.udv_pair(a)  # the answer carries it too
                    h.wait_for(r"send JSON: .*getUDvResp", start=mark)
                    self.assertEqual(self.lines_since(mark, "73910264"), [])
                    self.assertTrue(self.lines_since(mark, r'"pdAc":"\*{8}"'))

                async def download_needs_its_right():
                    # 5: a backup offered to the writer is not handed out once its account
                    # lost the change right that asked for it.
                    path = (await w.ask_past_events("getDB"))["db"]["path"]
                    lowered = await a.ask("chgAct", act=account("0002", "writer", BULLETS,
                                                                write=False))
                    self.assertNotIn("errId", lowered)
                    status, _ = curl("-H", TOKEN % w.tok, "-o", "/dev/null",
                                     "https://127.0.0.1:%d%s" % (self.https, path))
                    self.assertEqual(status, 403)
                    self.assertEqual((await w.ask_past_events("getDB"))["errStr"],
                                     "Invalid permissions!")

                async def malformed_before_login():
                    # 6: a malformed message before the login: one line, with where it failed.
                    mark = len(h.lines)
                    async with self.connect() as wn:
                        port = wn.transport.get_extra_info("sockname")[1]
                        await wn.send('{"do":"chkAct","act":{' + '"a":1,' * 400 + '}}')
                        h.wait_for(r"JSON error", start=mark)
                    lines = self.lines_since(mark, r"\*\*\*\s+APPWEB: .*:%d " % port)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], r"JSON error 1 2\d\d\d 2\d\d\d \(\d+ bytes\)$")

                async def no_launch_without_key():
                    # 7: no attribute key, no one-time access: the key's error, no launch path.
                    r = await a.ask("getCVP", idx="0001")
                    self.assertEqual((r.get("errBad"), r.get("errStr"), r.get("errId")),
                                     ("uPk", "Private key missing!", 29))
                    self.assertNotIn("cvp", r)

                async def unknown_name_unanswered():
                    # 8: a request name the table does not know is not echoed: no answer.
                    await a.send({"do": "getVer\ufffd", "id": "x"})
                    self.assertEqual((await a.ask("getVer"))["do"], "getVerResp")

                rows = [notice_refused, suites_refused, file_escaped, access_code_masked,
                        download_needs_its_right, malformed_before_login, no_launch_without_key,
                        unknown_name_unanswered]
                for n, row in enumerate(rows, 1):
                    with self.subTest(item=n, row=row.__name__):
                        await row()

        self.go(scenario())


class QaxiTable(TruthCase):
    def test_each_fault_of_qaxi(self):
        h = self.start_truth()
        c = self.qaxi_as()
        reader = self.qaxi_as("reader", READER_PW)

        def notice_refused():
            # 1: a notice over the request's limit is refused with the limit; one the store
            # refuses likewise; the stored one stays.
            self.assertIsNone(c.ask("SetGDPRCompliance", enable="true",
                                    GDPRComplianceText="Notice one").get("errCode"))
            long = c.ask("SetGDPRCompliance", GDPRComplianceText="n" * 16001)
            self.assertEqual((long.get("errCode"), long.get("maxLen")), ("ETooLong", "16000"))
            self.assertIsNotNone(c.ask("SetGDPRCompliance",
                                       GDPRComplianceText="m" * 9000).get("errCode"))
            self.assertEqual(c.ask("GetGDPRCompliance").get("GDPRComplianceText"), "Notice one")

        def suites_refused():
            # 2: a cipher list the store refuses is answered so and left as it was.
            before = c.ask("GetCipherSuites", securityLevel="High")
            r = c.ask("SetCipherSuites", securityLevel="High", useDefault="false",
                      cipherString="NO-SUCH-CIPHER")
            self.assertIsNotNone(r.get("errCode"))
            after = c.ask("GetCipherSuites", securityLevel="High")
            self.assertEqual(after.attrib, before.attrib)

        def file_round_trip():
            # 3: a stored text comes back byte for byte.
            for text in TEXTS:
                self.assertIsNone(c.put_file(":hvnKestrelTemplate", text).get("errCode"))
                self.assertEqual(c.get_file(":hvnKestrelTemplate")[1], text)

        def secret_masked():
            # 4: a password's value is not in the close line's last request.
            mark = len(h.lines)
            with QaxiClient(self.qaxi) as other:
                other.ask("Open", username="hvn", password="Wz-4476-close")
            h.wait_for(r"Remote host closed connection|Connection closed", start=mark)
            self.assertEqual(self.lines_since(mark, "Wz-4476-close"), [])

        def delete_with_read_right():
            # 5: withdrawing a message needs the read right, as sending one does.
            r = reader.ask("DeleteMessage", sendTime="1", id="1", toAddr="ppn:7")
            self.assertNotEqual(r.get("errCode"), "EPerm")
            self.assertEqual(r.get("errCode"), "ENoEnt")

        def malformed_before_login():
            # 6: a malformed document before the login: one line, the parser's error and
            # offset, none of its text.
            mark = len(h.lines)
            with client_context().wrap_socket(connect(self.qaxi)) as s:
                s.sendall(b"<Open " + b"a='1' " * 1000 + b"password='Pz-91' x>>>" +
                          b"<b>" * 50 + b"\0")
                self.assertTrue(closed_by_server(s))
            h.wait_for(r"Failed to parse request", start=mark)
            lines = self.lines_since(mark, r"\*\*\*\s+QAXI:")
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], r"Failed to parse request: .* \(6\d\d\d\)$")
            self.assertEqual(self.lines_since(mark, "a='1'|Pz-91"), [])

        def public_key_missing():
            # 7: without the attribute key: the store's answer for a missing key.
            r = c.ask("GetPublicKey")
            self.assertEqual((r.get("errCode"), r.get("bad")), ("EMissing", "privateKey"))
            self.assertIsNone(r.get("modulus"))

        def bad_name_not_echoed():
            # 8: a request name that is no UTF-8 is not echoed; the unknown request's error.
            raw = c.sock
            raw.sendall(b'<Ab\xff\xfecd seq="5"/>\0')
            answer = c.next()
            self.assertEqual(answer, b'<Resp seq="5" errCode="EInval" '
                                     b'errText="Invalid request name"/>')
            self.assertEqual(c.ask("Nothing", seq="6").attrib,
                             {"seq": "6", "errCode": "EInval", "bad": "Nothing"})

        rows = [notice_refused, suites_refused, file_round_trip, secret_masked,
                delete_with_read_right, malformed_before_login, public_key_missing,
                bad_name_not_echoed]
        for n, row in enumerate(rows, 1):
            with self.subTest(item=n, row=row.__name__):
                row()


class SecretsAndRoundTrips(TruthCase):
    def test_files_come_back_and_no_secret_is_logged(self):
        h = self.start_truth(levels={k: 0 for k in ALL_KEYS}, key=True)
        # Raw client traces: every request and answer whole.
        mark = len(h.lines)
        h.send("qaxi lograw hvn %s on" % ADMIN_PW)
        h.wait_for(r"Do NOT forget to switch it off", start=mark)
        secrets = {}

        def secret(name):
            secrets[name] = "S%s-Pw9" % hashlib.sha1(name.encode()).hexdigest()[:10]
            return secrets[name]

        def hex32(name):
            secrets[name] = hashlib.sha1(name.encode()).hexdigest()[:32].upper()
            return secrets[name]

        def digits(name, n=8):
            secrets[name] = ("7%03d%04d" % (len(secrets), 4711))[:n]
            return secrets[name]

        # A value of four digits may stand anywhere in a log by chance: it counts only behind
        # its name.
        short = {}

        def pin4(name, field):
            value = "%04d" % (9100 + len(secrets) + len(short))
            short[name] = r"%s\W{1,3}%s\b" % (field, value)
            return value

        c = self.qaxi_as()
        # QAXI: every secret attribute in a request (plain text) and in the answers.
        u = {"uid": "1", "pin": digits("pin"), "sipPw": secret("sipPw"),
             "credentialPw": secret("credentialPw"),
             "serviceAuthPassword": secret("serviceAuthPassword"),
             "keyLockPin": pin4("keyLockPin", "keyLockPin")}
        requests = [
            "<SetPPUser plainText=\"true\"><user%s/></SetPPUser>" % "".join(
                " %s=%s" % (k, xml_quote(v)) for k, v in u.items()),
            '<SetPPDev><pp ppn="3" ac=%s/></SetPPDev>' % xml_quote(digits("ac")),
            '<CreateAccount plainText="true"><account username="third" active="true" password=%s>'
            '<permission>AllCnfRead</permission></account></CreateAccount>'
            % xml_quote(secret("account password")),
            '<CreateCVN plainText="true"><cvn domain1="x.example" username="a" password=%s/>'
            '</CreateCVN>' % xml_quote(secret("site password")),
            '<CreateConferenceRoom plainText="true"><room conferenceId="7400" sipPw=%s/>'
            '</CreateConferenceRoom>' % xml_quote(secret("room sipPw")),
            # The UAK is read; no request reads the other secret names, but a client may send
            # them, and the traces show every attribute.
            '<SetPPDev><pp ppn="3" uak=%s%s/></SetPPDev>' % (xml_quote(hex32("uak")), "".join(
                " %s=%s" % (n, xml_quote(secret(n)))
                for n in ("key", "psk", "wepKey", "radiusSecret", "privateKeyPassword"))),
            '<GetPPUser uid="1" plainText="true"/>',
            '<GetPPDev ppn="3"/>',
        ]
        for r in requests:
            answer = c.ask_raw(r)
            self.assertNotIn(b"errCode", answer, (r, answer))
            if r.startswith("<CreateAccount"):
                third_id = ET.fromstring(answer).find("account").get("id")
        with QaxiClient(self.qaxi) as third:
            self.assertIsNone(third.open("third", secrets["account password"]).get("errCode"))
        # ... and a malformed one before the login that carries a password.
        with client_context().wrap_socket(connect(self.qaxi)) as s:
            s.sendall(b"<Open username='hvn' password='%s'><x>\0"
                      % secret("malformed password").encode())
            self.assertTrue(closed_by_server(s))
        # A new password for "third", with its old one.
        answer = c.ask_raw('<SetAccount plainText="true"><account id="%s" password=%s '
                           'oldPassword=%s/></SetAccount>'
                           % (third_id, xml_quote(secret("account password new")),
                              xml_quote(secrets["account password"])))
        self.assertNotIn(b"errCode", answer, answer)
        with QaxiClient(self.qaxi) as third:
            self.assertIsNone(third.open("third", secrets["account password new"]).get("errCode"))

        # The stored files: through the web editor and back, then through QAXI, unchanged.
        async def scenario():
            async with self.connect() as ws:
                a = await self.web(ws)
                secrets["token"] = a.tok
                for text in TEXTS:
                    for name, kind, fid, extra in ((":hvnKestrelTemplate", "tmp", "0", {}),
                                                   (":hvnProvisioning", "asg", "1",
                                                    {"cvnId": "1"})):
                        with self.subTest(text=text, kind=kind):
                            self.assertIsNone(c.put_file(name, text, **extra).get("errCode"))
                            read = await a.ask("getFile", fTy=kind, fId=fid)
                            wrote = await a.ask("setFile", fTy=kind, fId=fid, fCt=read["fCt"])
                            self.assertNotIn("errId", wrote)
                            self.assertEqual((await a.ask("getFile", fTy=kind, fId=fid))["fCt"],
                                             read["fCt"])
                            self.assertEqual(c.get_file(name, **extra)[1], text)

                # The web: every secret member of every object, the token and the launch.
                pair = await self.udv_pair(a)
                changed = await a.ask("chgUDv", udv=dict(
                    pair, puPi=digits("puPi"), puSp=secret("puSp"), puSw=secret("puSw"),
                    puKp=pin4("puKp", "puKp"), pdAc=digits("pdAc")))
                self.assertNotIn("errId", changed)
                made = await a.ask("addAct", act=account("-1", "fourth", secret("aPw")))
                self.assertNotIn("errId", made)
                pw = await a.ask("chgAct", act=account(made["acts"][0]["idx"], "fourth",
                                                       secret("aPw new"),
                                                       old=secrets["aPw"]))
                self.assertNotIn("errId", pw)
                cvns = (await a.ask("getCvn", idx=1, cnt=1))["cvns"]
                site = await a.ask("chgCvn", cvn=dict(cvns[0], oPw=secret("oPw")))
                self.assertNotIn("errId", site)
                room = (await a.ask("getCRo", idx=0, cnt=1))["cros"][0]
                self.assertNotIn("errId", await a.ask("chgCRo", cro=dict(room,
                                                                          cSp=secret("cSp"))))
                path = (await a.ask("getCVP", idx="0001"))["cvp"]["path"]
                secrets["launch ticket"] = path.split("?", 1)[1].split("&")[0]
                status, body = curl("https://127.0.0.1:%d%s" % (self.https, path))
                self.assertEqual(status, 200)
                secrets["one-time password"] = re.findall(r"<argument>([^<]*)</argument>",
                                                          body)[3]
                async with self.connect() as wl:
                    await Client(wl).login("fourth", secrets["aPw new"])

        self.go(scenario())
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(60), 0)
        logged = list(h.lines)
        for path in glob.glob(os.path.join(self.root, "**", "*.log"), recursive=True):
            with open(path, "rb") as f:
                logged += f.read().decode("utf-8", "replace").splitlines()
        for name, value in secrets.items():
            with self.subTest(secret=name):
                leaks = [l for l in logged if value in l]
                self.assertEqual(leaks, [], "%s %r logged" % (name, value))
        for name, pattern in short.items():
            with self.subTest(secret=name):
                leaks = [l for l in logged if re.search(pattern, l)]
                self.assertEqual(leaks, [], "%s logged" % name)
        self.assertTrue([l for l in logged if 'pin="*****"' in l], "QAXI traces were on")
        self.assertTrue([l for l in logged if '"puPi":"********"' in l], "web traces were on")


if __name__ == "__main__":
    unittest.main()
