"""Starts the real hvn binary in a private HVN_ROOT and reads what it writes."""
import atexit
import fcntl
import glob
import hashlib
import os
import random
import re
import select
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


_port_locks = []


@atexit.register
def _release_ports():
    for lock in _port_locks:
        lock.close()


def listen_port():
    """A port for HVN to listen on on all addresses: below the range the system hands out to
    outgoing connections (which other tests make by the hundred), free right now, and reserved
    among the test processes of this machine by an flock on /tmp/hvn-test-ports/<port> (as the
    C++ tests do), held until this process ends."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    lock_dir = "/tmp/hvn-test-ports"
    os.makedirs(lock_dir, exist_ok=True)
    try:
        os.chmod(lock_dir, 0o777)
    except OSError:
        pass
    rng = random.Random()
    for _ in range(2000):
        port = rng.randrange(10000, max(low, 10001))
        try:
            lock = open(os.path.join(lock_dir, str(port)), "a")
        except OSError:
            continue
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
            except OSError:
                lock.close()
                continue
        _port_locks.append(lock)
        return port
    return free_port()


_roots = []


@atexit.register
def _remove_roots():
    for root in _roots:
        subprocess.run(["rm", "-rf", root], check=False)


def make_root(levels=None):
    """A temporary HVN_ROOT, removed when the test program ends; levels maps log keys to
    their persisted level."""
    root = tempfile.mkdtemp(prefix="hvn-test-")
    _roots.append(root)
    spy = os.path.join(root, "var/opt/hvn/spy")
    os.makedirs(spy)
    for key, level in (levels or {}).items():
        with open(os.path.join(spy, key), "w") as f:
            f.write("%d\n" % level)
    return root


class Hvn:
    """One hvn process in the foreground, console on a pipe to its standard input.
    pause_output()/resume_output() stop and restart reading its standard output."""

    def __init__(self, args=(), env=None, levels=None, stdin=subprocess.PIPE, root=None,
                 preexec_fn=None, own_qaxi_port=True, program=(HVN_BIN,), cwd=None):
        """program: the command that runs hvn (a script that ends in it, say); cwd: its
        working folder, the root by default."""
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
        self.flowing = threading.Event()
        self.flowing.set()
        # QAXI and web ports of its own (the caller's options come after them and win), so
        # that processes of tests running side by side do not take each other's default ports.
        own = ["-qaxis", str(listen_port()), "-http", str(listen_port()),
               "-https", str(listen_port())] if own_qaxi_port else []
        self.proc = subprocess.Popen([*program, *own, *args], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=e, cwd=cwd or self.root,
                                     preexec_fn=preexec_fn)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            self.flowing.wait()
            raw = self.proc.stdout.readline()
            if not raw:
                break
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def send(self, cmd):
        self.send_bytes((cmd + "\n").encode())

    def send_bytes(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def pause_output(self):
        """Stops reading standard output after the current line."""
        self.flowing.clear()

    def resume_output(self):
        self.flowing.set()

    def output_pipe_full(self):
        """True when HVN's standard output pipe takes nothing more (a write would wait)."""
        fd = os.open("/proc/%d/fd/1" % self.proc.pid, os.O_WRONLY | os.O_NONBLOCK)
        try:
            p = select.poll()
            p.register(fd, select.POLLOUT)
            return not p.poll(0)
        finally:
            os.close(fd)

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


class StartsHvn:
    """For a test case: HVN started in a given root with a short writer period (killed at
    the test's end whatever happens) and stopped from its console with exit code 0."""

    def start(self, root, env=None, timeout=20.0):
        e = {"HVN_DURATIONS": "qcnf_writer=200"}
        e.update(env or {})
        h = Hvn(root=root, env=e)
        self.addCleanup(h.kill)
        h.wait_started(timeout)
        return h

    def stop(self, h, timeout=20.0):
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(timeout), 0)


def run_to_exit(args, timeout=20.0, env=None):
    """Runs hvn with stdin closed; returns (status, output lines)."""
    h = Hvn(args, env=env, stdin=subprocess.DEVNULL)
    try:
        rc = h.wait_exit(timeout)
    finally:
        h.kill()
    return rc, h.lines


def run_in(root, args, env=None, timeout=30.0):
    """Runs hvn in an existing root with stdin closed; returns (status, output lines)."""
    h = Hvn(args, env=env, stdin=subprocess.DEVNULL, root=root)
    try:
        rc = h.wait_exit(timeout)
    finally:
        h.kill()
    return rc, h.lines


def hvn_env(root, port, extra=None):
    e = dict(os.environ, HVN_ROOT=root, HVN_RT="0", HVN_CONSOLE_PORT=str(port))
    e.update(extra or {})
    return e


def pid_of(root, timeout=20.0):
    """The pid that the running HVN of this root wrote into its lock file (a daemon's
    child writes its own pid a moment after its parent has returned)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(os.path.join(root, "var/run/hvn/hvn.pid")) as f:
                pid = int(f.read().strip())
            if os.readlink("/proc/%d/cwd" % pid) == root:
                return pid
        except (OSError, ValueError):
            pass
        if time.monotonic() > deadline:
            raise AssertionError("no running HVN in %s" % root)
        time.sleep(0.02)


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


def wait_gone(root, timeout=30.0):
    deadline = time.monotonic() + timeout
    while pids_in(root) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not pids_in(root)


def rss_kib(pid):
    """Resident memory of a process in KiB (0 when /proc does not say)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RssSampler(threading.Thread):
    """The highest resident memory of a process, sampled every 50 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.most = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(0.05):
            try:
                self.most = max(self.most, rss_kib(self.pid))
            except OSError:
                return

    def stop(self):
        """The highest figure, once sampling ended."""
        self.halt.set()
        self.join()
        return self.most


def image_kib(pid):
    """Resident memory of the mappings of a process's own program file in KiB: its code,
    constants and relocated data, which grow with the code linked in, not with what it does."""
    exe = os.readlink("/proc/%d/exe" % pid)
    total, own = 0, False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5:  # a mapping's first line
                own = len(head) >= 6 and head[5] == exe
            elif own and line.startswith("Rss:"):
                total += int(head[1])
    return total


def wait_until(cond, timeout=30.0):
    """True once cond() holds, looked at every 20 ms; False when it did not within timeout."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def trace_text(root):
    """Everything the trace files in root (the daemon's working directory) hold."""
    text = ""
    for path in sorted(glob.glob(os.path.join(root, "hvn_trace_*.log"))):
        with open(path, "rb") as f:
            text += f.read().decode("utf-8", "replace")
    return text


class TcpConsole:
    """A client of the TCP console of a daemon."""

    def __init__(self, port, timeout=20.0):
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

    def read_until(self, text, timeout=20.0, start=0):
        """The output from start on once text appeared; fails when the console closes."""
        want = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while want not in self.buf[start:]:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1fs; got %r" % (text, timeout, self.buf))
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("console closed; got %r" % self.buf)
            self.buf += chunk
        return self.buf[start:].decode("utf-8", "replace")

    def read_to_end(self, timeout=20.0):
        """Everything until the console closes the connection."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("still open after %.1fs; got %r" % (timeout, self.buf))
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                return self.buf.decode("utf-8", "replace")
            self.buf += chunk

    def send(self, line):
        self.sock.sendall((line + "\n").encode())

    def close(self):
        self.sock.close()


class Daemon:
    """hvn -daemon in a private root; its console is a TCP port."""

    def __init__(self, levels=None, env=None):
        self.root = make_root({"MAIN": 3} if levels is None else levels)
        self.port = free_port()
        self.env = hvn_env(self.root, self.port, env)
        r = subprocess.run([HVN_BIN, "-daemon", "-qaxis", str(listen_port())], env=self.env,
                           cwd=self.root, timeout=30, capture_output=True)
        if r.returncode != 0:
            raise AssertionError("daemon start failed: %r" % r.stderr)
        self.pid = pid_of(self.root)

    def console(self):
        con = TcpConsole(self.port)
        con.read_until("hvn# ")
        return con

    def wait_started(self, timeout=30.0):
        """Asks "hvn status" on the console until every task is up."""
        deadline = time.monotonic() + timeout
        while True:
            con = self.console()
            con.send("hvn status")
            started = "Task status: STARTED" in con.read_until("HVN Status End")
            con.send("exit")
            con.read_to_end()
            con.close()
            if started:
                return
            if time.monotonic() > deadline:
                raise AssertionError("daemon not started")
            time.sleep(0.05)

    def kill(self):
        for p in pids_in(self.root):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass


# ---- configuration files as HVN writes them ----

def digest_constant():
    """The 96 bytes fed to the digest after the content (the program's build constant)."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "../src/qcnf/core/qcnf_file.cpp")
    with open(src) as f:
        m = re.search(r"kDigestConstant\[\] =\s*((?:\"[^\"]*\"\s*)+);", f.read())
    value = "".join(re.findall(r"\"([^\"]*)\"", m.group(1))).encode()
    assert len(value) == 96, value
    return value


VERSION = "Tellura 8.3ZO4-VE09"  # the program's version text, as its files carry it


def agreement_block():
    """The block that records the agreement as confirmed for this version."""
    return b"EU|" + VERSION.encode() + b"\r\n\r\n"


def config_file(blocks):
    """A configuration file with the given block lines (bytes) and a matching digest."""
    body = (b"\xef\xbb\xbfMulti Cellvane Manager (HVN) " + VERSION.encode() + b"\r\n"
            b"configuration file\r\n\r\n" + blocks)
    return body + hashlib.md5(body + digest_constant()).hexdigest().encode() + b"\r\n"


def room_line(i):
    """One CONF line: room i with number 5000 + i."""
    return ("CONF|%3d|  0|  0|%10d|%-20s|%-31s|%-63s|%s|%5u|%5u\r\n"
            % (i, 1700000000, "room %d" % i, str(5000 + i), "", " " * 128, 0, 0)).encode()


# "[0005] 2026/12/17 14:40:24.407 ****  QCM : ...": the level's mark, "!" for console output.
LINE = re.compile(r"^(?:hvn# )*\[\d+\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} (.{6})")


def level(line):
    """The level of one of hvn's log lines, None for other output (prompts, run.sh)."""
    m = LINE.match(line)
    if not m:
        return None
    mark = m.group(1).strip()
    return 7 if mark == "!" else len(mark)
