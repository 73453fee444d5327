"""Handset device and system settings requests of the real process over QAXI TLS: devices
created, looked up, unsubscribed and deleted with the events a subscriber sees; a fixed pair
made in one step and deleted with its user; a new security level or cipher-suite list that
rules the next TLS handshake, with the events of "SystemCnf" subscribers; and a read-only
login refused on every changing request, the configuration file unchanged. Every answer and
event captured is checked with xmllint."""
import os
import subprocess
import unittest
import xml.etree.ElementTree as ET

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, config_file, listen_port, make_root, wait_until
from qaxi_client import QaxiClient

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
READER_PASSWORD = "Rd-4410-zz!"
CONF = "var/opt/hvn/hvn_conf.txt"


def ipei(n):
    """A canonical IPEI text of serial n with its check character."""
    digits = "%05d%07d" % (1234, n)
    check = sum(int(c) * (i + 1) for i, c in enumerate(digits)) % 11
    return "%s %s %s" % (digits[:5], digits[5:], "*" if check == 10 else check)


class Devices(unittest.TestCase):
    def start(self, conf=None, key="ec"):
        root = make_root({"MAIN": 0, "QAXI": 1})
        testcerts.install_qaxi_server(root, key=key)
        if conf is not None:
            path = os.path.join(root, CONF)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(config_file(conf))
        self.root = root
        self.port = listen_port()
        h = Hvn(args=["-qaxis", str(self.port)], root=root,
                env={"HVN_ADMIN_PASSWORD": ADMIN_PASSWORD})
        self.addCleanup(h.kill)
        h.wait_started(60)
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        self.captured = []
        return h

    def stop(self, h):
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(60), 0)
        self.assertEqual(h.matching(r"LeakSanitizer|AddressSanitizer|runtime error"), [])
        for text in self.captured:
            subprocess.run(["xmllint", "--noout", "-"], input=text, check=True)

    def client(self, user="hvn", password=ADMIN_PASSWORD):
        c = QaxiClient(self.port)
        self.addCleanup(c.close)
        a = c.open(user, password)
        self.assertIsNone(a.get("errCode"), ET.tostring(a))
        return c

    def ask(self, c, text):
        raw = c.ask_raw(text)
        self.assertIsNotNone(raw, "closed after %s" % text)
        self.captured.append(raw)
        return ET.fromstring(raw)

    def ok(self, c, text):
        a = self.ask(c, text)
        self.assertIsNone(a.get("errCode"), ET.tostring(a))
        return a

    def event(self, c):
        raw = c.next()
        self.assertIsNotNone(raw, "closed before an event")
        self.captured.append(raw)
        return ET.fromstring(raw)

    def subscribe(self, c, items):
        self.assertEqual(c.ask_raw("<Subscribe>%s</Subscribe>" % items), b"<SubscribeResp/>")

    def handshake(self, cipher):
        """Whether a TLS 1.2 handshake offering only this suite succeeds."""
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port,
                            "-tls1_2", "-cipher", cipher], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        return p.returncode == 0 and "Cipher is (NONE)" not in p.stdout

    def test_devices_reach_a_subscriber(self):
        h = self.start()
        a, b = self.client(), self.client()
        self.subscribe(a, '<e cmd="On" eventType="PPDevCnf" ppn="-1"/>'
                          '<e cmd="On" eventType="PPUserCnf" uid="-1"/>')

        made = self.ok(b, '<CreatePPDev seq="1"><pp ipei="%s" s="Yes" ac="77"/></CreatePPDev>'
                       % ipei(5).replace(" ", "")).find("pp")
        ppn = made.get("ppn")
        self.assertEqual((made.get("ipei"), made.get("s")), (ipei(5), "Yes"))
        self.assertEqual(len(made.get("uak")), 32, "a subscribed device shows its UAK")
        ev = self.event(a)
        self.assertEqual((ev.tag, ev.find("pp").get("ppn"), ev.find("pp").get("ipei")),
                         ("EventPPDevCnf", ppn, ipei(5)))
        got = self.ok(b, '<GetPPDevByIPEI ipei="%s"/>' % ipei(5)).find("pp")
        self.assertEqual((got.get("ppn"), got.get("ac")), (ppn, "77"))

        changed = self.ok(b, '<SetPPDev><pp ppn="%s" s="No"/></SetPPDev>' % ppn).find("pp")
        self.assertEqual(changed.get("s"), "No")
        self.assertIsNone(changed.get("uak"))
        ev = self.event(a)
        self.assertEqual((ev.tag, ev.find("pp").get("s")), ("EventPPDevCnf", "No"))

        fixed = self.ok(b, '<CreateFixedPP><pp ipei="%s"/><user num="880" name="Fix"/>'
                        '</CreateFixedPP>' % ipei(6))
        self.assertEqual([e.tag for e in fixed], ["pp", "user"])
        self.assertEqual((fixed[0].get("relType"), fixed[1].get("relType")), ("Fixed", "Fixed"))
        fixed_ppn, uid = fixed[0].get("ppn"), fixed[1].get("uid")
        while True:  # the events of the addition
            ev = self.event(a)
            if ev.tag == "EventPPUserCnf" and ev.find("user").get("num") == "880":
                break
        self.ok(b, '<DeletePPUser uid="%s"/>' % uid)
        self.assertEqual(self.ask(b, '<GetPPDev ppn="%s"/>' % fixed_ppn).get("errCode"), "ENoEnt")
        self.ok(b, '<DeletePPDev ppn="%s"/>' % ppn)
        self.assertEqual(self.ask(b, '<GetPPDevByIPEI ipei="%s"/>' % ipei(5)).get("errCode"),
                         "ENoEnt")
        deleted = []
        while len(deleted) < 2:
            ev = self.event(a)
            if ev.get("deleted") == "true" and ev.tag == "EventPPDevCnf":
                deleted.append(ev.find("pp").get("ppn"))
        self.assertEqual(sorted(deleted), sorted([fixed_ppn, ppn]))
        self.stop(h)

    def test_security_level_and_suites_rule_the_next_handshake(self):
        h = self.start(key="rsa")
        admin, watcher = self.client(), self.client()
        self.subscribe(watcher, '<e cmd="On" eventType="SystemCnf"/>')
        self.assertEqual(self.ok(admin, "<GetSystemSecurity/>").get("securityLevel"), "High")
        self.assertFalse(self.handshake("AES128-SHA"), "the factory level is High")

        # Each step: the request, its event, the attributes of both, and which of
        # AES128-SHA (legacy only) and ECDHE-RSA-AES128-SHA (up to medium) the next
        # handshake takes.
        steps = [
            ('<SetSystemSecurity securityLevel="Legacy"/>', "EventSystemSecurityCnf",
             {"securityLevel": "Legacy"}, (True, True)),
            ('<SetSystemSecurity securityLevel="High"/>', "EventSystemSecurityCnf",
             {"securityLevel": "High"}, (False, False)),
            ('<SetSystemSecurity securityLevel="Legacy"/>', "EventSystemSecurityCnf",
             {"securityLevel": "Legacy"}, (True, True)),
            ('<SetCipherSuites securityLevel="Legacy" useDefault="false" '
             'cipherString="ECDHE-RSA-AES128-SHA"/>', "EventCipherSuitesCnf",
             {"securityLevel": "Legacy", "useDefault": "false",
              "cipherString": "ECDHE-RSA-AES128-SHA"}, (False, True)),
            ('<SetCipherSuites securityLevel="Legacy" useDefault="true" cipherString="x"/>',
             "EventCipherSuitesCnf", {"securityLevel": "Legacy", "useDefault": "true"},
             (True, True)),
        ]
        for request, event, attrs, takes in steps:
            with self.subTest(request=request):
                answer = self.ok(admin, request)
                for k, v in attrs.items():
                    self.assertEqual(answer.get(k), v, k)
                ev = self.event(watcher)
                self.assertEqual(ev.tag, event)
                for k, v in attrs.items():
                    self.assertEqual(ev.get(k), v, k)
                # The event follows the rebuild of the TLS context: the next handshake has it.
                self.assertEqual((self.handshake("AES128-SHA"),
                                  self.handshake("ECDHE-RSA-AES128-SHA")), takes)
        self.stop(h)

    def test_read_only_login_changes_nothing(self):
        accounts = [(0, "hvn", ADMIN_PASSWORD), (1, "reader", READER_PASSWORD, 0x2)]
        devices = [hvnconfig.Device(ppn, ipei(ppn)) for ppn in (1, 2)]
        users = [hvnconfig.User(1, "501", ppn=2, rel=22)]
        devices[1].uid, devices[1].rel = 1, 22
        h = self.start(hvnconfig.blocks(None, [], accounts=accounts)
                       + hvnconfig.pp_lines(users, devices))
        reader, admin = self.client("reader", READER_PASSWORD), self.client()
        self.ok(admin, '<SetFACPrefix prefix="*5"/>')
        before = self.saved(b"FAN|*5")
        for request in ('<CreatePPDev><pp ipei="%s"/></CreatePPDev>' % ipei(3),
                        '<SetPPDev><pp ppn="1" ac="12"/></SetPPDev>',
                        '<DeletePPDev ppn="1"/>',
                        '<CreateFixedPP><pp ipei="%s"/><user num="9"/></CreateFixedPP>' % ipei(4),
                        '<SetSARI sari="1F12345678"/>',
                        '<SetFACPrefix prefix="*7"/>',
                        '<SetDevAutoCreate enable="true"/>',
                        '<SetSystemSecurity securityLevel="Legacy"/>',
                        '<SetCipherSuites securityLevel="Legacy" useDefault="false" '
                        'cipherString="AES128-SHA"/>',
                        '<SetAdditionalSettings truncatePpUserName="true"/>',
                        '<SetGDPRCompliance enable="true" GDPRComplianceText="x"/>',
                        '<SetEULAConfirm confirm="true"/>',
                        '<SetDECTSubscriptionMode mode="Configured"/>'):
            with self.subTest(request=request):
                self.assertEqual(self.ask(reader, request).get("errCode"), "EPerm")
        for request in ('<GetPPDev ppn="1" maxRecords="2"/>', "<GetSARI/>", "<GetVersions/>",
                        '<GetCipherSuites securityLevel="High"/>', "<GetSupportedCiphers/>"):
            with self.subTest(request=request):
                self.ok(reader, request)
        # The administrator's next change is saved alone.
        self.ok(admin, '<SetFACPrefix prefix="*6"/>')
        after = self.saved(b"FAN|*6")
        strip = lambda lines: [l for l in lines[:-2] if not l.startswith(b"FAN|")]
        self.assertEqual(strip(after), strip(before))
        self.stop(h)

    def saved(self, marker):
        """The configuration file's lines once the store saved a text holding marker."""
        path = os.path.join(self.root, CONF)
        got = []

        def done():
            with open(path, "rb") as f:
                got[:] = [f.read()]
            return marker in got[0]
        self.assertTrue(wait_until(done, timeout=60), "not saved")
        return got[0].split(b"\r\n")


if __name__ == "__main__":
    unittest.main()
