"""Daemon mode: the console is served on the loopback TCP port; a second HVN on the same
port fails visibly; "hvn stop" through the TCP console ends the daemon."""
import os
import socket
import subprocess
import time
import unittest

from hvnproc import HVN_BIN, free_port, make_root


class TcpConsole:
    def __init__(self, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def read_until(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.buf:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("console closed; got %r" % self.buf)
            self.buf += chunk
        return self.buf.decode("utf-8", "replace")

    def send(self, line):
        self.sock.sendall((line + "\n").encode())

    def close(self):
        self.sock.close()


def pids_in(root):
    """Processes whose working directory is root (a daemon keeps its folder)."""
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/cwd" % p) == root:
                    found.append(int(p))
            except OSError:
                pass
    return found


class Daemon(unittest.TestCase):
    def test_console_second_instance_and_stop(self):
        root = make_root({"MAIN": 3})
        port = free_port()
        env = dict(os.environ, HVN_ROOT=root, HVN_RT="0", HVN_CONSOLE_PORT=str(port))
        first = subprocess.run([HVN_BIN, "-daemon"], env=env, cwd=root, timeout=20,
                               capture_output=True)
        self.assertEqual(first.returncode, 0, first.stderr)
        daemons = pids_in(root)
        self.addCleanup(lambda: [os.kill(p, 9) for p in pids_in(root)])
        self.assertEqual(len(daemons), 1)

        con = TcpConsole(port)
        con.read_until("hvn# ")
        con.send("ver")
        out = con.read_until("Tellura 8.3ZO4-VE09")
        self.assertIn("MAIN: Tellura 8.3ZO4-VE09", out)

        second = subprocess.run([HVN_BIN, "-d"], env=env, cwd=root, timeout=20,
                                capture_output=True, text=True)
        self.assertEqual(second.returncode, 1)
        self.assertIn("console port 127.0.0.1:%d not available" % port, second.stderr)
        self.assertEqual(pids_in(root), daemons)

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
