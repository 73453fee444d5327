"""Starts the real hvn binary in a private HVN_ROOT and reads what it writes."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

HVN_BIN = os.environ.get("HVN_BIN", "hvn")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_root(levels=None):
    """A temporary HVN_ROOT; levels maps log keys to their persisted level."""
    root = tempfile.mkdtemp(prefix="hvn-test-")
    spy = os.path.join(root, "var/opt/hvn/spy")
    os.makedirs(spy)
    for key, level in (levels or {}).items():
        with open(os.path.join(spy, key), "w") as f:
            f.write("%d\n" % level)
    return root


class Hvn:
    """One hvn process in the foreground, console on a pipe to its standard input."""

    def __init__(self, args=(), env=None, levels=None, stdin=subprocess.PIPE, root=None):
        self.root = root or make_root({"MAIN": 0} if levels is None else levels)
        e = dict(os.environ)
        e.update({"HVN_ROOT": self.root, "HVN_RT": "0",
                  "HVN_CONSOLE_PORT": str(free_port())})
        for name, value in (env or {}).items():  # None takes a variable away
            if value is None:
                e.pop(name, None)
            else:
                e[name] = value
        self.env = e
        self.lines = []
        self.cv = threading.Condition()
        self.proc = subprocess.Popen([HVN_BIN, *args], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=e, cwd=self.root)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def send(self, cmd):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, pattern, timeout=15.0, start=0):
        """Index of the first line from `start` on that matches; fails after timeout."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r within %.1fs; last lines:\n%s"
                                         % (pattern, timeout, "\n".join(self.lines[-30:])))
                self.cv.wait(left)

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self.cv:
            return [l for l in self.lines if rx.search(l)]

    def wait_exit(self, timeout=20.0):
        rc = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return rc

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def wait_started(self, timeout=20.0):
        return self.wait_for(r"HVN's status STARTING => STARTED", timeout)


def run_to_exit(args, timeout=20.0, env=None):
    """Runs hvn with stdin closed; returns (status, output lines)."""
    h = Hvn(args, env=env, stdin=subprocess.DEVNULL)
    try:
        rc = h.wait_exit(timeout)
    finally:
        h.kill()
    return rc, h.lines
