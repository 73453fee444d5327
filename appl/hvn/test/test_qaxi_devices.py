"""Handset device requests of the real process over QAXI TLS: devices created, looked up,
unsubscribed and deleted with the events a subscriber sees, and a fixed pair made in one step
and deleted with its user. Every answer and event captured is checked with xmllint."""
import os
import subprocess
import unittest
import xml.etree.ElementTree as ET

import testcerts
from hvnproc import Hvn, config_file, listen_port, make_root
from qaxi_client import QaxiClient

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
CONF = "var/opt/hvn/hvn_conf.txt"


def ipei(n):
    """A canonical IPEI text of serial n with its check character."""
    digits = "%05d%07d" % (1234, n)
    check = sum(int(c) * (i + 1) for i, c in enumerate(digits)) % 11
    return "%s %s %s" % (digits[:5], digits[5:], "*" if check == 10 else check)


class Devices(unittest.TestCase):
    def start(self, conf=None):
        root = make_root({"MAIN": 0, "QAXI": 1})
        testcerts.install_qaxi_server(root)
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


if __name__ == "__main__":
    unittest.main()
