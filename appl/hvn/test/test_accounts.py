"""The built-in administrator's initial password in the real process: a first start
without a configuration file and without HVN_ADMIN_PASSWORD writes a random password
once to a private file and logs only where it is; with HVN_ADMIN_PASSWORD set that
password is the administrator's. Either way the password is in no log line and in no
other file in the clear; the configuration file holds it enciphered."""
import os
import shutil
import stat
import unittest
import warnings

from hvnproc import Hvn, make_root

CONF = "var/opt/hvn/hvn_conf.txt"
PW_FILE = "var/opt/hvn/hvn_admin_password"
KEY_FILE = "var/opt/hvn/hvn_field.key"
FIELD_KEY = b"accounts-test-field-key"

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def swap_words(block):
    """The store takes a block as two little-endian words; Blowfish reads big-endian."""
    return block[3::-1] + block[7:3:-1]


def decipher_field(hex_digits):
    data = bytes.fromhex(hex_digits)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dec = Cipher(algorithms.Blowfish(FIELD_KEY), modes.ECB()).decryptor()
    plain = b"".join(swap_words(dec.update(swap_words(data[i:i + 8])))
                     for i in range(0, len(data) - len(data) % 8, 8))
    return plain.split(b"\0", 1)[0].decode("ascii")


def admin_line_password(root):
    """The administrator's password as the MA line of the configuration file holds it."""
    with open(os.path.join(root, CONF), "rb") as f:
        for line in f.read().decode("utf-8").split("\r\n"):
            if line.startswith("MA|  0|"):
                cols = line.split("|")
                return cols[2], cols[3], cols[4].rstrip(), decipher_field(cols[5])
    raise AssertionError("no administrator line in the configuration file")


class InitialAdministratorPassword(unittest.TestCase):
    def make_root(self):
        root = make_root({"MAIN": 0, "QCNF": 0})  # every QCNF line is logged
        self.addCleanup(shutil.rmtree, root, True)
        key = os.path.join(root, KEY_FILE)
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(FIELD_KEY)
        return root

    def run_until_saved(self, root, admin_password):
        h = Hvn(root=root, env={"HVN_DURATIONS": "qcnf_writer=200",
                                "HVN_ADMIN_PASSWORD": admin_password})
        self.addCleanup(h.kill)
        h.wait_started()
        h.wait_for(r"HVN config file changed")
        mark = len(h.lines)
        h.send("qcnf ma")
        h.wait_for(r"QCNF:  00 \| X \| hvn +\| X  \| X  \| \.\.\. +$", start=mark)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        return h

    def assert_nowhere_in_clear(self, root, h, password, except_file=None):
        secret = password.encode()
        for line in h.lines:
            self.assertNotIn(password, line)
        for folder, _, files in os.walk(root):
            for name in files:
                path = os.path.join(folder, name)
                if path == except_file or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    self.assertNotIn(secret, f.read(), path)

    def test_first_start_writes_a_private_password_file(self):
        root = self.make_root()
        h = self.run_until_saved(root, None)
        path = os.path.join(root, PW_FILE)
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
        self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), repr(text))
        password = text[:-1]
        self.assertGreaterEqual(len(password), 12)
        self.assertEqual(len(h.matching(
            r"initial password of the built-in administrator 'hvn' written to .*%s$" % PW_FILE)),
            1)
        self.assertEqual(admin_line_password(root),
                         ("00000003", "00000006", "hvn", password))
        self.assert_nowhere_in_clear(root, h, password, except_file=path)

        # The next start reads its configuration file: no new password, the file stays.
        before = os.stat(path)
        h = Hvn(root=root, env={"HVN_ADMIN_PASSWORD": None})
        self.addCleanup(h.kill)
        h.wait_started()
        h.wait_for(r"configuration file \(.*hvn_conf.txt\) found and checked")
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.matching(r"initial password of the built-in administrator"), [])
        after = os.stat(path)
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        self.assertEqual(admin_line_password(root)[3], password)
        self.assert_nowhere_in_clear(root, h, password, except_file=path)

    def test_setting_gives_the_password(self):
        root = self.make_root()
        password = "Install#Pw42"
        h = self.run_until_saved(root, password)
        self.assertFalse(os.path.lexists(os.path.join(root, PW_FILE)))
        self.assertEqual(len(h.matching(r"taken from HVN_ADMIN_PASSWORD")), 1)
        self.assertEqual(admin_line_password(root), ("00000003", "00000006", "hvn", password))
        self.assert_nowhere_in_clear(root, h, password)


if __name__ == "__main__":
    unittest.main()
