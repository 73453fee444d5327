"""Daemon mode: the console is served on the loopback TCP port; a second HVN on the same
installation or the same port fails visibly; "hvn stop" through the TCP console ends the
daemon."""
import os
import socket
import subprocess
import time
import unittest

from hvnproc import HVN_BIN, TcpConsole, free_port, listen_port, make_root, pid_of, pids_in


class Daemon(unittest.TestCase):
    def test_console_second_instance_and_stop(self):
        root = make_root({"MAIN": 3})
        port = free_port()
        env = dict(os.environ, HVN_ROOT=root, HVN_RT="0", HVN_CONSOLE_PORT=str(port))
        first = subprocess.run([HVN_BIN, "-daemon", "-qaxis", str(listen_port())], env=env,
                               cwd=root, timeout=20, capture_output=True)
        self.assertEqual(first.returncode, 0, first.stderr)
        daemons = pids_in(root)
        self.addCleanup(lambda: [os.kill(p, 9) for p in pids_in(root)])
        self.assertEqual(len(daemons), 1)

        con = TcpConsole(port)
        con.read_until("hvn# ")
        con.send("ver")
        out = con.read_until("Tellura 8.3ZO4-VE09")
        self.assertIn("MAIN: Tellura 8.3ZO4-VE09", out)

        self.assertEqual(pid_of(root), daemons[0])
        second = subprocess.run([HVN_BIN, "-d"], env=env, cwd=root, timeout=20,
                                capture_output=True, text=True)
        self.assertEqual(second.returncode, 1)
        self.assertIn("another HVN (pid %d) runs on this installation" % daemons[0],
                      second.stderr)
        other_root = make_root()
        third = subprocess.run([HVN_BIN, "-d"], env=dict(env, HVN_ROOT=other_root),
                               cwd=other_root, timeout=20, capture_output=True, text=True)
        self.assertEqual(third.returncode, 1)
        self.assertIn("console port 127.0.0.1:%d not available" % port, third.stderr)
        self.assertEqual(pids_in(root), daemons)
        self.assertEqual(pids_in(other_root), [])

        con.send("hvn status")
        out = con.read_until("HVN Status End")
        self.assertIn("[14] QC", out)
        con.send("hvn stop")
        deadline = time.monotonic() + 20
        while pids_in(root) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(pids_in(root), [])
        con.close()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
