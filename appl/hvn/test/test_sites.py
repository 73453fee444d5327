"""The system records in the real process: a start without any configuration installs
the factory records and writes them; a start and a stop of a configured process log
nothing at warning level; the store's daily job moves the trace to the new day's file
at local midnight (the wall clock faked with libfaketime, the monotonic clock real)."""
import glob
import os
import re
import shutil
import unittest

import testcerts
from hvnproc import StartsHvn, make_root, wait_until

CONF = "var/opt/hvn/hvn_conf.txt"
# A level mark of 3 ("***"), 4 or 5 behind the time stamp: a warning or worse.
# A line of level 3 to 5; the console's prompt may stand in front of it.
WARNING = re.compile(r"^(hvn# )*\[\d{4}\] \S+ \S+ \*{3,5} ")
FAKETIME_LIBS = ("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                 "/usr/lib/faketime/libfaketimeMT.so.1")


def file_text(path):
    """The file's text, "" while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def faketime_lib():
    for p in FAKETIME_LIBS:
        if os.path.exists(p):
            return p
    return None


class SystemRecords(StartsHvn, unittest.TestCase):
    def new_root(self, levels=None):
        root = make_root(levels or {"MAIN": 0, "QCNF": 2})
        self.addCleanup(shutil.rmtree, root, True)
        return root

    def test_start_without_files_installs_and_writes_the_factory_records(self):
        root = self.new_root()
        h = self.start(root)
        h.wait_for(r"HVN config file changed")
        with open(os.path.join(root, CONF), "rb") as f:
            lines = f.read().decode().split("\r\n")
        expected = [
            ["  |version", "---", "EU|", ""],
            ["   |a|sys name  |ua|sl", "-" * 22, "SYS| |          |  |2 ", ""],
            ["    |sari", "-" * 15, "SARI|0000000000", ""],
            ["   |webn", "-" * 8, "WEB|1000", ""],
            ["  |trun", "-" * 7, "AS|0000", ""],
            ["    |e", "-" * 6, "COCO| ", ""],
        ]
        at = 0
        for block in expected:
            with self.subTest(block=block[2]):
                self.assertIn(block[0], lines[at:])
                i = lines.index(block[0], at)
                self.assertEqual(lines[i:i + 4], block)
                at = i + 4  # the blocks follow in file order
        for tag in ("VC|", "CSLE|", "CSME|", "CSHI|", "FAN|"):
            self.assertFalse([l for l in lines if l.startswith(tag)], tag)
        h.send("qcnf sys")
        h.wait_for(r"QCNF: security level          : high")
        h.send("qcnf st")
        h.wait_for(r"QCNF: OK$")
        self.stop(h)

    def test_a_configured_start_and_stop_log_no_warning(self):
        root = self.new_root({"MAIN": 0})
        # A configured installation trusts the certificate authority of its sites, holds
        # the key pair of their password attributes and has the certificate of its client
        # interface.
        testcerts.trust(root, testcerts.make_ca(os.path.join(root, "ca")))
        testcerts.attr_key(os.path.join(root, "var/opt/hvn/attr_key.pem"))
        testcerts.install_qaxi_server(root)
        h = self.start(root)
        # Configuring it gives the system its SARI, without which no site is connected.
        h.send("qcnf sys setsari 1F10A2B3C4")
        h.wait_for(r"setting sari from command line successfully")
        self.stop(h)
        self.assertTrue(os.path.exists(os.path.join(root, CONF)))
        # Only the missing files and the missing SARI are worth a warning on the very first
        # start (and the built-in provisioning template, stored while notifications are not
        # yet sent).
        first = [l for l in h.lines if WARNING.search(l)]
        expected = (r"configuration (backup )?file .* not found|look for configuration backup"
                    r" file|notification not allowed while in qcnf startup phase"
                    r"|The SARI of the system is not set")
        self.assertEqual([l for l in first if not re.search(expected, l)], [])

        h = self.start(root)
        h.send("tasks")
        h.wait_for(r"KXPT:\s+QCNF\s+\|")
        self.stop(h)
        self.assertEqual([l for l in h.lines if WARNING.search(l)], [])
        self.assertEqual([l for l in h.lines if "truncated" in l], [])

    @unittest.skipUnless(faketime_lib(), "libfaketime is not installed")
    def test_daily_job_moves_the_trace_to_the_new_day_at_midnight(self):
        root = self.new_root({"MAIN": 0, "QCNF": 0, "CRON": 2})
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {
            "LD_PRELOAD": faketime_lib(),
            "FAKETIME": "@2025-03-04 23:59:55",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            "FAKETIME_DONT_RESET": "1",
            # the sanitizer runtime need not come first in the list of libraries
            "ASAN_OPTIONS": ":".join(o for o in (asan, "verify_asan_link_order=0") if o),
        }
        h = self.start(root, env)
        h.wait_for(r"QCNF: send_cron_add_req")
        h.wait_for(r"QCNF: rcv QCNF_DAILY_JOBS", timeout=40)
        new_day = os.path.join(root, "hvn_trace_2025_03_05_p000.log")
        old_day = os.path.join(root, "hvn_trace_2025_03_04_p000.log")
        # The job logs its line before it moves the trace: the move is over once the new
        # day's file holds its banner, which is written after the switch.
        self.assertTrue(wait_until(lambda: "Trace started: " in file_text(new_day)),
                        "the trace never moved to the new day's file")
        mark = len(h.lines)
        h.send("spy")
        h.wait_for(r"Idx \| Key", start=mark)
        self.stop(h)
        with open(old_day) as f_old, open(new_day) as f_new:
            old, new = f_old.read(), f_new.read()
        self.assertIn("rcv QCNF_DAILY_JOBS", old)
        self.assertIn("Trace started: ", new)
        self.assertIn("Idx | Key", new)
        self.assertNotIn("Idx | Key", old)
        self.assertEqual(sorted(os.path.basename(p) for p in glob.glob(root + "/hvn_trace_*")),
                         ["hvn_trace_2025_03_04_p000.log", "hvn_trace_2025_03_05_p000.log"])


if __name__ == "__main__":
    unittest.main()
