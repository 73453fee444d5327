"""The configuration store in the real process: with no configuration the built-in one is
written within one (shortened) writer period, private and with its digest; the next start
accepts it; "uptime" and "qcnf" answer on the console; the client interface's certificate
set on the console is saved enciphered and is there again after a restart; "qcnf pp"
answers; the delivered program has none of the test build's console words."""
import os
import shutil
import stat
import unittest

DELIVERED_BIN = os.environ.get("HVN_DELIVERED_BIN")

from hvnproc import Hvn, StartsHvn, make_root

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

    @unittest.skipUnless(DELIVERED_BIN, "needs HVN_DELIVERED_BIN")
    def test_the_delivered_program_has_no_test_words(self):
        h = Hvn(root=make_root({"MAIN": 0, "QCNF": 3}), program=(DELIVERED_BIN,))
        self.addCleanup(shutil.rmtree, h.root, True)
        self.addCleanup(h.kill)
        h.wait_started(20.0)
        mark = len(h.lines)
        h.send("qcnf sc a")
        h.wait_for(r"test identity 'a' not available in this build$", start=mark)
        h.wait_for(r"no local certificate chain / private key set$", start=mark)
        mark = len(h.lines)
        h.send("qcnf test mode on")  # an unknown sub-command: the usage, without "test"
        h.wait_for(r"^    cs    : cipher suites$", start=mark)
        mark = len(h.lines)
        h.send("ds test hold ipei 00077 0000020 8")
        h.wait_for(r"DS-cmd Version 1.1 usage:", start=mark)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(20.0), 0)
        self.assertEqual(h.matching(r"^    test  :|qcnf test: result|ds test: hold"), [])


if __name__ == "__main__":
    unittest.main()
