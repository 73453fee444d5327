"""The configuration store in the real process: with no configuration the built-in one is
written within one (shortened) writer period, private and with its digest; the next start
accepts it; "uptime" and "qcnf" answer on the console; the client interface's certificate
set on the console is saved enciphered and is there again after a restart; "qcnf pp"
answers."""
import os
import shutil
import stat
import unittest

from hvnproc import StartsHvn, make_root

CONF = "var/opt/hvn/hvn_conf.txt"
HEAD = b"\xef\xbb\xbfMulti Cellvane Manager (HVN) "


class ConfigurationStore(StartsHvn, unittest.TestCase):
    def test_written_within_period_and_accepted_at_next_start(self):
        root = make_root({"MAIN": 0, "QCNF": 2})
        self.addCleanup(shutil.rmtree, root, True)
        h = self.start(root)
        h.wait_for(r"HVN config file changed")
        path = os.path.join(root, CONF)
        data = open(path, "rb").read()
        self.assertTrue(data.startswith(HEAD), data[:80])
        self.assertIn(b"\r\nconfiguration file\r\n\r\n", data)
        last = data.rstrip(b"\r\n").rsplit(b"\r\n", 1)[-1]
        self.assertRegex(last.decode(), r"^[0-9a-f]{32}$")
        digest = open(os.path.join(root, "var/opt/hvn/hvn_conf.md5"), "rb").read()
        self.assertEqual(digest.hex(), last.decode())
        for p in (path, path + ".backup", os.path.join(root, "var/opt/hvn/hvn_conf.md5")):
            self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600, p)

        mark = len(h.lines)
        h.send("uptime")
        i = h.wait_for(r"^(up \d+:\d\d:\d\d|inactive HVN)$", start=mark)
        mark = i + 1
        h.send("qcnf")
        h.wait_for(r"^    cs    : cipher suites$", start=mark)
        self.stop(h)

        h = self.start(root)
        h.wait_for(r"configuration file \(.*hvn_conf.txt\) found and checked")
        self.assertEqual(h.matching(r"set_default_database"), [])
        self.stop(h)
        self.assertEqual(open(path, "rb").read(), data)

    def test_certificate_survives_a_restart_and_pp_console_answers(self):
        root = make_root({"MAIN": 0, "QCNF": 3})
        self.addCleanup(shutil.rmtree, root, True)
        h = self.start(root)
        mark = len(h.lines)
        h.send("qcnf sc b")  # a test identity: a certificate, its CA and an enciphered key
        h.wait_for(r"nb in local cert chain :  2  \|  private key set : yes$", start=mark)
        mark = len(h.lines)
        h.send("qcnf pp")
        h.wait_for(r"linked user/devices   :    0$", start=mark)
        h.wait_for(r"delall   : delete all pp user and devices", start=mark)
        self.stop(h)
        data = open(os.path.join(root, CONF), "rb").read()
        self.assertEqual(data.count(b"\r\nLOCELC|"), 2)
        self.assertEqual(data.count(b"\r\nLOCEPK|"), 1)
        self.assertEqual(data.count(b"\r\nLOPW|"), 1)
        self.assertNotIn(b"BEGIN", data)

        h = self.start(root)
        mark = len(h.lines)
        h.send("qcnf sc")
        h.wait_for(r"nb in local cert chain :  2  \|  private key set : yes$", start=mark)
        self.stop(h)


if __name__ == "__main__":
    unittest.main()
