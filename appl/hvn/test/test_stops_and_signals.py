"""Stops and stray events: signals HVN does not use leave it running, a save that fails
makes the stop fail and names the file, nothing planted at the store's temporary names is
written through, folders HVN creates are private, and "hvn stop" followed at once by
"hvn start" never hangs HVN."""
import os
import re
import resource
import shutil
import signal
import stat
import time
import unittest

from hvnproc import Hvn, make_root

CONF = "var/opt/hvn/hvn_conf.txt"


def started(**kw):
    h = Hvn(levels={"MAIN": 2}, **kw)
    h.wait_started()
    return h


class StraySignals(unittest.TestCase):
    def test_signals_hvn_does_not_use_leave_it_running(self):
        h = started()
        self.addCleanup(shutil.rmtree, h.root, True)
        self.addCleanup(h.kill)
        cases = [(s.name, s) for s in (signal.SIGHUP, signal.SIGXFSZ, signal.SIGUSR2,
                                       signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
                                       signal.SIGIO, signal.SIGPWR)]
        cases.append(("SIGRTMIN+3", signal.SIGRTMIN + 3))
        for name, sig in cases:
            with self.subTest(sig=name):
                h.signal(sig)
                mark = len(h.lines)
                h.send("hvn status")
                end = h.wait_for(r"HVN Status End", start=mark)
                self.assertTrue(any("Task status: STARTED" in l for l in h.lines[mark:end]))
                self.assertIsNone(h.proc.poll())
        h.signal(signal.SIGTERM)
        self.assertEqual(h.wait_exit(), 0)


class FailedFinalSave(unittest.TestCase):
    # The built-in records are saved at the stop; each case makes that save fail.
    CASES = [
        ("a folder at the temporary file's name",
         lambda root: os.mkdir(os.path.join(root, CONF + ".tmp")), None,
         r"open\(.*/hvn_conf\.txt\.tmp\): File exists"),
        ("the file-size limit (SIGXFSZ is ignored, the write fails)", lambda root: None,
         lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)),
         r"HVN config file not saved: writing \(.*/hvn_conf\.txt\.tmp\) failed"),
    ]

    def test_stop_fails_and_names_the_file(self):
        for what, plant, limit, message in self.CASES:
            with self.subTest(what):
                root = make_root({"MAIN": 2})
                self.addCleanup(shutil.rmtree, root, True)
                plant(root)
                h = started(root=root, preexec_fn=limit)
                self.addCleanup(h.kill)
                h.send("hvn stop")
                self.assertEqual(h.wait_exit(), 1, "\n".join(h.lines[-30:]))
                self.assertTrue(h.matching(message), "\n".join(h.lines[-30:]))
                self.assertTrue(h.matching(r"configuration not saved at the stop"))
                self.assertFalse(os.path.exists(os.path.join(root, CONF)))


class PlantedLinks(unittest.TestCase):
    def test_links_at_the_temporary_names_are_not_written_through(self):
        root = make_root({"MAIN": 2})
        self.addCleanup(shutil.rmtree, root, True)
        victims = {CONF + ".tmp": "victim-config", "var/opt/hvn/hvn_conf.md5.tmp": "victim-md5"}
        for name, victim in victims.items():
            with open(os.path.join(root, victim), "w") as f:
                f.write("precious")
            os.symlink(os.path.join(root, victim), os.path.join(root, name))
        h = started(root=root)
        self.addCleanup(h.kill)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        for victim in victims.values():
            with open(os.path.join(root, victim)) as f:
                self.assertEqual(f.read(), "precious", victim)
        for name in (CONF, CONF + ".backup", "var/opt/hvn/hvn_conf.md5"):
            self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(root, name)).st_mode), name)


class CreatedFolders(unittest.TestCase):
    def test_folders_are_0750_whatever_the_umask(self):
        root = make_root({"MAIN": 2})
        self.addCleanup(shutil.rmtree, root, True)
        h = started(root=root, args=["-file", "conf/sub/hvn_conf.txt"],
                    preexec_fn=lambda: os.umask(0))
        self.addCleanup(h.kill)
        for d in ("conf", "conf/sub"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, d)).st_mode), 0o750, d)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        self.assertTrue(os.path.exists(os.path.join(root, "conf/sub/hvn_conf.txt")))


class StopThenStart(unittest.TestCase):
    def test_start_right_after_stop_never_hangs(self):
        # "hvn start" comes 0 to 10 ms after "hvn stop": HVN ends up stopped (the exit) or
        # running, and SIGTERM then ends it.
        for delay_ms in (0, 1.5, 3, 5, 7.5, 10):
            with self.subTest(delay_ms=delay_ms):
                h = started()
                self.addCleanup(shutil.rmtree, h.root, True)
                self.addCleanup(h.kill)
                mark = len(h.lines)
                h.send("hvn stop")
                time.sleep(delay_ms / 1000.0)
                h.send("hvn start")
                i = h.wait_for(r"HVN's status \w+ => (STOPPED|STARTED)", start=mark, timeout=30)
                if h.lines[i].endswith("STARTED"):
                    h.signal(signal.SIGTERM)
                self.assertEqual(h.wait_exit(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
