"""DS and the central configuration in the real process: PP lines written by the test
helpers load as the store's own, and DS takes the central users, devices and rooms at
start ("ds dump ut|dt|ct")."""
import os
import re
import unittest

from fakesite import hvnconfig
from hvnproc import StartsHvn, config_file, make_root, room_line

CONF = "var/opt/hvn/hvn_conf.txt"


def ipei(n):
    """A valid IPEI text for n (its check digit computed as the store does)."""
    digits = "%05d%07d" % (77 + n // 1000000, n % 10000000)
    check = sum(int(c) * (i + 1) for i, c in enumerate(digits)) % 11
    return "%s %s %s" % (digits[:5], digits[5:], "*" if check == 10 else str(check))


def write_conf(root, blocks):
    path = os.path.join(root, CONF)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(config_file(blocks))


class CentralRecords(StartsHvn, unittest.TestCase):
    def listing(self, h, command, end_pattern):
        """The lines a console command printed, up to the end marker's line."""
        mark = len(h.lines)
        h.send(command)
        h.send("ds dump help")  # its usage marks the end
        end = h.wait_for(end_pattern, start=mark, timeout=120.0)
        return h.lines[mark:end]

    def test_written_pp_lines_load_as_the_stores_own(self):
        users = [hvnconfig.User(1, "100", name="Anna", permanent=True, ppn=2, rel=20),
                 hvnconfig.User(2, "101", name="Bert", pin="4711", hold_ring_back=30),
                 hvnconfig.User(3, "102")]
        devices = [hvnconfig.Device(2, ipei(2), uid=1, rel=20, subscr=3,
                                    uak=bytes(range(1, 17))),
                   hvnconfig.Device(5, ipei(5))]
        root = make_root({"MAIN": 0})
        write_conf(root, hvnconfig.sys_line(auto_create=True) + hvnconfig.pp_lines(users, devices))
        h = self.start(root)
        lines = self.listing(h, "qcnf pp u", r"usage: ds \[cmd\]")
        text = "\n".join(lines)
        for u in users:
            self.assertRegex(text, r"QCNF:  %05d \|.*\| %-31s \|" % (u.uid, u.number))
        self.assertIn("Anna", text)
        # The PPUA line was taken: the store takes it only when its PIN deciphers under
        # the user's number as it enciphers it.
        self.assertRegex(text, r"QCNF:  00002 \|.*\|  30 \|")
        self.assertRegex(text, r"user permanent\s+:\s+1\b")
        self.assertRegex(text, r"linked user/devices\s+:\s+1\b")
        lines = self.listing(h, "qcnf pp d", r"usage: ds \[cmd\]")
        text = "\n".join(lines)
        for d in devices:
            self.assertIn(d.ipei, text)
        # Nothing was dropped or refused on the way in: secrets deciphered as written.
        self.assertEqual([l for l in h.lines if re.search(r"drop|invalid|not hexadecimal", l)], [])
        mark = len(h.lines)
        h.send("qcnf test autocreate 0")
        h.wait_for(r"qcnf test: result 0$", start=mark)  # it was on: the SYS line was read
        self.stop(h)
        # The store wrote the file anew, its secrets deciphered and enciphered again: the
        # same texts as written, so they were enciphered as the store does.
        saved = open(os.path.join(root, CONF), "rb").read()
        self.assertIn(b"SYS| |", saved)
        for u in users:
            self.assertIn(hvnconfig.ppua_line(u), saved)
        self.assertIn(hvnconfig.ppd_line(devices[0])[:120], saved)

    def test_fifty_thousand_users_and_devices_and_600_rooms_load_into_ds(self):
        n = 50000
        users = [hvnconfig.User(uid, "1%05d" % uid, permanent=uid <= 512) for uid in range(1, n + 1)]
        devices = [hvnconfig.Device(ppn, ipei(ppn)) for ppn in range(1, n + 1)]
        rooms = b"".join(room_line(i) for i in range(600)) + b"\r\n"
        root = make_root({"MAIN": 0})
        write_conf(root, hvnconfig.pp_lines(users, devices) + rooms)
        # Loading and checking a full-scale store takes a while in the sanitizer build on a
        # loaded machine.
        h = self.start(root, env={"HVN_DURATIONS": "qcnf_writer=200,ds_tick=3600000"},
                       timeout=240.0)
        lines = self.listing(h, "ds dump ut", r"usage: ds \[cmd\]")
        got = {}
        for l in lines:
            m = re.search(r"globUID\[(\d{5})\] - '(\d+)' ([P-])$", l)
            if m:
                got[int(m.group(1))] = (m.group(2), m.group(3))
        self.assertEqual(len(got), n)
        for uid in range(1, n + 1):
            self.assertEqual(got[uid], ("1%05d" % uid, "P" if uid <= 512 else "-"), uid)
        self.assertTrue(any(re.search(r"global user map:  globUID <-> Number   \(50000 records\)", l)
                            for l in lines))
        lines = self.listing(h, "ds dump dt", r"usage: ds \[cmd\]")
        self.assertTrue(any("(50000 records)" in l for l in lines))
        self.assertTrue(any(("globPPN[50000] - '%s'" % ipei(n)) in l for l in lines))
        lines = self.listing(h, "ds dump ct", r"usage: ds \[cmd\]")
        self.assertTrue(any("(600 records)" in l for l in lines))
        self.assertTrue(any("globCRID[00599] - '5599'  -" in l for l in lines))
        self.stop(h, timeout=240.0)


if __name__ == "__main__":
    unittest.main()
