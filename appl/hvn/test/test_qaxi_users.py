"""Handset user requests of the real process over QAXI TLS: a new user's rights and
credentials from the installation's setting, the events another client sees of a create, a
change and a delete, what a CVP client sees beyond a plain one, secrets that travel only
enciphered, and paging through 50 000 users of a configuration file. Every answer and event
captured is checked with xmllint."""
import base64
import os
import re
import subprocess
import unittest
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, config_file, listen_port, make_root
from qaxi_client import QaxiClient
from xml.sax.saxutils import quoteattr

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
CREDENTIAL = "4711"  # the installation's default credential, not the factory one
CONF = "var/opt/hvn/hvn_conf.txt"


def user_request(name, user, **attrs):
    """A request whose "user" element carries the given attributes (in order)."""
    a = "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in attrs.items())
    u = "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in user.items())
    return "<%s%s><user%s/></%s>" % (name, a, u, name)


class Users(unittest.TestCase):
    def start(self, root=None, timeout=20.0):
        root = root or make_root({"MAIN": 0, "QAXI": 1})
        testcerts.install_qaxi_server(root)
        key_path = testcerts.attr_key(os.path.join(root, "attr_key.pem"))
        with open(key_path, "rb") as f:
            self.key = serialization.load_pem_private_key(f.read(), password=None)
        self.port = listen_port()
        env = {"HVN_ADMIN_PASSWORD": ADMIN_PASSWORD, "HVN_ATTR_KEY": key_path,
               "HVN_PP_DEFAULT_CREDENTIAL": CREDENTIAL}
        h = Hvn(args=["-qaxis", str(self.port)], root=root, env=env)
        self.addCleanup(h.kill)
        h.wait_started(timeout)
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        self.captured = []
        return h

    def stop(self, h, timeout=20.0):
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(timeout), 0)
        self.assertEqual(h.matching(r"LeakSanitizer|AddressSanitizer|runtime error"), [])
        for text in self.captured:
            subprocess.run(["xmllint", "--noout", "-"], input=text, check=True)

    def client(self, **open_attrs):
        c = QaxiClient(self.port)
        self.addCleanup(c.close)
        a = c.open("hvn", ADMIN_PASSWORD, **open_attrs)
        self.assertIsNone(a.get("errCode"), ET.tostring(a))
        return c

    def ask(self, c, text):
        """The answer's root element; the text is kept for xmllint."""
        raw = c.ask_raw(text)
        self.assertIsNotNone(raw, "closed after %s" % text)
        self.captured.append(raw)
        return ET.fromstring(raw)

    def event(self, c):
        raw = c.next()
        self.assertIsNotNone(raw, "closed before an event")
        self.captured.append(raw)
        return ET.fromstring(raw)

    def plain(self, text):
        """The text of an enciphered attribute, with the installation's private key."""
        data = base64.b64decode(text)
        out = b"".join(self.key.decrypt(data[i:i + 64], padding.PKCS1v15())
                       for i in range(0, len(data), 64))
        return out.rstrip(b"\0").decode()

    def subscribe(self, c):
        self.assertEqual(c.ask_raw('<Subscribe><e cmd="On" eventType="PPUserCnf" uid="-1"/>'
                                   '</Subscribe>'), b"<SubscribeResp/>")

    def test_create_change_and_delete_reach_a_subscriber(self):
        h = self.start()
        a, b = self.client(), self.client()
        cvp = self.client(CVPClient="true")
        self.subscribe(a)
        self.subscribe(cvp)

        created = self.ask(b, user_request("CreatePPUser", {"num": "100"}, seq="1"))
        self.assertIsNone(created.get("errCode"), ET.tostring(created))
        user = created.find("user")
        uid = user.get("uid")
        rights = {k: user.get(k) for k in ("msgRight", "sendVcardRight", "authenticateLogout",
                                           "keyLockEnable", "locRight", "vip", "external")}
        self.assertEqual(rights, {"msgRight": "true", "sendVcardRight": "true",
                                  "authenticateLogout": "true", "keyLockEnable": "true",
                                  "locRight": "false", "vip": "false", "external": "false"})
        for secret in ("pin", "serviceAuthPassword", "keyLockPin"):
            self.assertNotEqual(user.get(secret), CREDENTIAL, "travels enciphered")
            self.assertEqual(self.plain(user.get(secret)), CREDENTIAL, secret)
        self.assertIsNone(user.get("timeStampAdmin"), "a plain client sees no portal stamps")

        ev = self.event(a)
        self.assertEqual(ev.tag, "EventPPUserCnf")
        self.assertEqual(ev.find("user").get("uid"), uid)
        self.assertEqual(ev.find("user").get("num"), "100")
        self.assertIsNone(ev.find("user").get("timeStampAdmin"))
        ev_cvp = self.event(cvp)
        self.assertIsNotNone(ev_cvp.find("user").get("timeStampAdmin"))
        got = self.ask(cvp, '<GetPPUser uid="%s"/>' % uid).find("user")
        self.assertIsNotNone(got.get("timeStampAdmin"))
        self.assertIsNotNone(got.get("timeStampRelation"))

        changed = self.ask(b, user_request("SetPPUser", {"uid": uid, "name": "Anna"}, seq="2"))
        self.assertEqual(changed.find("user").get("name"), "Anna")
        ev = self.event(a)
        self.assertEqual(ev.tag, "EventPPUserCnf")
        attrs = dict(ev.find("user").attrib)
        attrs.pop("timeStamp", None)
        self.assertEqual(attrs, {"uid": uid, "uidSec": "0", "name": "Anna"})
        self.event(cvp)

        deleted = self.ask(b, '<DeletePPUser seq="3" uid="%s"/>' % uid)
        self.assertEqual(deleted.attrib, {"seq": "3"})
        ev = self.event(a)
        self.assertEqual((ev.tag, ev.get("deleted"), ev.find("user").get("uid")),
                         ("EventPPUserCnf", "true", uid))
        self.event(cvp)
        none = self.ask(b, '<GetPPUserByNumber num="100"/>')
        self.assertEqual(none.get("errCode"), "ENoEnt")
        self.stop(h)

    def test_secrets_travel_enciphered_only(self):
        h = self.start()
        b = self.client()
        refused = self.ask(b, user_request("CreatePPUser", {"num": "200", "sipPw": "plain-pw"}))
        self.assertEqual((refused.get("errCode"), refused.get("bad"), refused.get("info")),
                         ("EInval", "sipPw", "undecryptable (sipPw in user)"))
        self.assertEqual(self.ask(b, '<GetPPUserByNumber num="200"/>').get("errCode"), "ENoEnt")

        made = self.ask(b, user_request("CreatePPUser", {"num": "200", "sipPw": "plain-pw"},
                                        plainText="true"))
        self.assertIsNone(made.get("errCode"), ET.tostring(made))
        self.assertEqual(self.plain(made.find("user").get("sipPw")), "plain-pw")

        made = self.ask(b, user_request("CreatePPUser",
                                        {"num": "201", "sipPw": b.encrypt("Sip-Secret.9")}))
        self.assertIsNone(made.get("errCode"), ET.tostring(made))
        answered = made.find("user").get("sipPw")
        self.assertNotIn("Sip-Secret", answered)
        self.assertEqual(self.plain(answered), "Sip-Secret.9")
        again = self.ask(b, '<GetPPUserByNumber num="201"/>').find("user").get("sipPw")
        self.assertEqual(self.plain(again), "Sip-Secret.9")
        self.stop(h)

    def test_paging_returns_each_of_50000_users_once_in_order(self):
        n = 50000
        users = [hvnconfig.User(uid, "1%05d" % uid) for uid in range(1, n + 1)]
        root = make_root({"MAIN": 0, "QAXI": 1})
        path = os.path.join(root, CONF)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(config_file(hvnconfig.pp_lines(users, [])))
        # Loading a full-scale store takes a while in the sanitizer build on a loaded machine.
        h = self.start(root, timeout=240.0)
        # The file holds no management account: the local companion client logs in.
        with open(os.path.join(root, "var/run/hvn/ZCS-AccountData")) as f:
            m = re.fullmatch(r"user='(ZCS\d{9})'\npw='([0-9a-fA-F]+)'\n", f.read())
        c = QaxiClient(self.port)
        self.addCleanup(c.close)
        self.assertIsNone(c.open(m.group(1), m.group(2)).get("errCode"))
        seen, start, pages = [], 1, 0
        while True:
            raw = c.ask_raw('<GetPPUser uid="%d" maxRecords="20"/>' % start)
            self.assertIsNotNone(raw)
            page = ET.fromstring(raw)
            if page.get("errCode"):
                self.assertEqual(page.get("errCode"), "ENoEnt")
                break
            got = [(int(u.get("uid")), u.get("num")) for u in page.findall("user")]
            self.assertLessEqual(len(got), 20)
            seen += got
            start = got[-1][0] + 1
            pages += 1
            if pages == 1:
                self.captured.append(raw)
        self.assertEqual(pages, n // 20)
        self.assertEqual(seen, [(uid, "1%05d" % uid) for uid in range(1, n + 1)])
        self.stop(h, timeout=240.0)


if __name__ == "__main__":
    unittest.main()
