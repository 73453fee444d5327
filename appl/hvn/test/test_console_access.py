"""The console as a way in: the TCP console serves only root and HVN's own user, decided
before a byte is read; it serves clients that follow each other at once and tells a
second one that it is busy; a long or odd line never turns into a command; what a command
prints reaches a slow reader whole."""
import os
import re
import shutil
import signal
import socket
import unittest

from hvnproc import (Daemon, Hvn, TcpConsole, config_file, make_root, room_line, trace_text,
                     wait_gone, wait_until)

NOBODY = 65534


class TcpConsoleAccess(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(shutil.rmtree, self.d.root, True)
        self.addCleanup(self.d.kill)
        self.d.wait_started()

    def stop_daemon(self):
        con = self.d.console()
        con.send("hvn stop")
        self.assertTrue(wait_gone(self.d.root))
        con.close()

    def test_client_of_another_user_that_closes_at_once_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        # HVN is held still while the client connects, sends a line and closes; it goes on
        # only once the client's socket is FIN_WAIT2, which the kernel lists as uid 0.
        os.kill(self.d.pid, signal.SIGSTOP)
        try:
            r, w = os.pipe()
            child = os.fork()
            if child == 0:
                try:
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                    s = socket.socket()
                    s.connect(("127.0.0.1", self.d.port))
                    s.sendall(b"hvn stop\n")
                    os.write(w, b"%d\n" % s.getsockname()[1])
                    s.close()
                    os._exit(0)
                except BaseException:
                    os._exit(1)
            os.close(w)
            client_port = int(os.read(r, 32))
            os.close(r)
            _, status = os.waitpid(child, 0)
            self.assertEqual(status, 0)
            self.assertTrue(wait_until(lambda: tcp_state(client_port, self.d.port) == 0x05),
                            "client socket never reached FIN_WAIT2: state %r"
                            % tcp_state(client_port, self.d.port))
        finally:
            os.kill(self.d.pid, signal.SIGCONT)
        con = self.d.console()  # served after the refused one
        con.send("hvn status")
        self.assertIn("Task status: STARTED", con.read_until("HVN Status End"))
        con.close()
        self.stop_daemon()
        self.assertIn("console: connection refused, its peer is no open socket of a known user",
                      trace_text(self.d.root))

    def test_clients_that_follow_each_other_at_once_are_all_served(self):
        served = 0
        for _ in range(100):
            con = TcpConsole(self.d.port)
            try:
                con.read_until("hvn# ")
                served += 1
            except AssertionError:
                pass
            con.close()  # without "exit": the next one connects at once
        self.assertEqual(served, 100)
        self.stop_daemon()

    def test_second_client_is_told_the_console_is_busy(self):
        first = self.d.console()
        second = TcpConsole(self.d.port)
        self.assertEqual(second.read_to_end(), "console busy: another client is connected\r\n")
        second.close()
        mark = len(first.buf)
        first.send("ver")
        first.read_until("Tellura 8.3ZO4-VE09", start=mark)
        first.close()
        self.stop_daemon()


class ConsoleLines(unittest.TestCase):
    def test_long_and_odd_lines_never_turn_into_commands(self):
        h = Hvn()
        self.addCleanup(shutil.rmtree, h.root, True)
        self.addCleanup(h.kill)
        h.wait_started()
        dumps = os.path.join(h.root, "dumps")
        os.mkdir(dumps)
        long_path = os.path.join(dumps, "d" * (170 - len(dumps)), "x.txt")
        cases = [
            ("a long line's tail", b"logger " + b"x" * 153 + b"hvn stop\n",
             r"Line longer than 160 characters refused"),
            ("a long sysdump path", b"sysdump " + long_path.encode() + b"\n",
             r"Line longer than 160 characters refused"),
            ("0xFF at the start of a line", b"\xff\n", r"Unknown command \ufffd"),
        ]
        for what, data, answer in cases:
            with self.subTest(what):
                mark = len(h.lines)
                h.send_bytes(data)
                h.wait_for(answer, start=mark)
                # Still reading, still running.
                h.send("hvn status")
                end = h.wait_for(r"HVN Status End", start=mark)
                self.assertTrue(any("Task status: STARTED" in l for l in h.lines[mark:end]))
                self.assertEqual(os.listdir(dumps), [], "no file of a cut path")
                self.assertEqual(h.matching(r"received HVN_STOP_CMD"), [])
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)


class SlowReader(unittest.TestCase):
    def test_listing_of_600_rooms_reaches_a_slow_pipe_whole(self):
        root = make_root({"MAIN": 2})
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "var/opt/hvn/hvn_conf.txt"), "wb") as f:
            f.write(config_file(b"".join(room_line(i) for i in range(600)) + b"\r\n"))
        h = Hvn(root=root)
        self.addCleanup(h.kill)
        h.wait_started()
        h.pause_output()
        mark = len(h.lines)
        h.send("qcnf cr")
        # The reader takes nothing until HVN's output pipe is full.
        self.assertTrue(wait_until(h.output_pipe_full), "pipe never filled")
        h.resume_output()
        h.send("ver")
        end = h.wait_for(r"Tellura 8.3ZO4-VE09$", start=mark)
        rows = [l for l in h.lines[mark:end]
                if re.match(r"^ +\d+ \| +0 \| +0 \| 1700000000 \| room \d+ ", l)]
        self.assertEqual(len(rows), 600)
        self.assertEqual([int(r.split("|")[0]) for r in rows], list(range(600)))
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)


def tcp_state(local_port, remote_port):
    """State of the loopback connection between these ports in the kernel's table, or None.
    Both ends count: a local port may still stand in a closed connection to another peer."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if (fields[1] == "0100007F:%04X" % local_port
                    and fields[2] == "0100007F:%04X" % remote_port):
                return int(fields[3], 16)
    return None


if __name__ == "__main__":
    unittest.main()
