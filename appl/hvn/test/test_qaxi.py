"""The QAXI client interface of the real process: one dual-stack TLS listener and no plain
one, answers over IPv4 and IPv6 ended by LF NUL, console stops of QAXI and QACL that the
process's own stop still reaches, and many connections opened and dropped (some in the
middle of the TLS handshake) that leave no descriptor and, under the sanitizers, no leak."""
import os
import re
import socket
import ssl
import subprocess
import time
import unittest

import testcerts
from hvnproc import Hvn, listen_port, make_root

LEVELS = {"MAIN": 0, "QAXI": 1, "QACL": 2}


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(port, host="127.0.0.1", source=None, timeout=20.0):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    raw = socket.socket(family, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    if source:
        raw.bind((source, 0))
    raw.connect((host, port))
    return raw


def ask(sock, request):
    """Sends one request and returns its answer up to and including LF NUL."""
    sock.sendall(request + b"\0")
    data = b""
    while not data.endswith(b"\n\0"):
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed; got %r" % data)
        data += chunk
    return data


def client_hello():
    """The first bytes of a TLS handshake as a client sends them."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def listeners(port):
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True,
                         check=True).stdout
    return [line.split()[3] for line in out.splitlines() if line.strip()]


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class QaxiProcess(unittest.TestCase):
    def start(self):
        root = make_root(LEVELS)
        testcerts.install_qaxi_server(root)
        self.plain, self.tls = listen_port(), listen_port()
        h = Hvn(args=["-qaxi", str(self.plain), "-qaxis", str(self.tls)], root=root)
        self.addCleanup(h.kill)
        h.wait_started()
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        return h

    def stop(self, h):
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.matching(r"LeakSanitizer|AddressSanitizer"), [])

    def test_one_dual_stack_tls_listener_answers_ipv4_and_ipv6(self):
        h = self.start()
        self.assertEqual(listeners(self.tls), ["*:%d" % self.tls])
        self.assertEqual(listeners(self.plain), [], "no plain port is opened")
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                with client_context().wrap_socket(connect(self.tls, host)) as s:
                    self.assertIn(s.version(), ("TLSv1.2", "TLSv1.3"))
                    self.assertEqual(ask(s, b'<Ping seq="7"/>'),
                                     b'<PingResp seq="7" errCode="EInval" bad="Ping"/>\n\0')
        self.stop(h)

    def test_console_stops_leave_the_process_stop_to_the_supervisor(self):
        h = self.start()
        mark = len(h.lines)
        h.send("qacl stop")
        h.wait_for(r"QACL:.*task status STOPPING => STOPPED", start=mark)
        h.send("qaxi STOP")
        h.wait_for(r"QAXI: vniStop\(\)", start=mark)
        ack = r"(QACL|QAXI):\s+sending HVN_TERM_ACK signal to MAIN"
        self.assertEqual(h.matching(ack), [], "a console stop is not acknowledged")
        with client_context().wrap_socket(connect(self.tls)) as s:
            s.sendall(b"<Ping/>\0")
            h.wait_for(r"Signal received while task not started or stopped! sigNo=E17",
                       start=mark)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        acks = sorted(re.search(ack, a).group(1) for a in h.matching(ack))
        self.assertEqual(acks, ["QACL", "QAXI"])

    def test_connections_cut_at_every_stage_leave_nothing_behind(self):
        h = self.start()
        hello = client_hello()
        # A first round so that the process's own descriptors (trace files, pipes) exist.
        mark = len(h.lines)
        with client_context().wrap_socket(connect(self.tls)) as s:
            ask(s, b"<Ping/>")
        h.wait_for(r"QAXI: \[\d+/\] Connection closed", start=mark)
        before = descriptors(h.proc.pid)
        for i in range(1000):
            source = "127.0.0.%d" % (2 + i % 50)
            raw = connect(self.tls, source=source)
            if i % 3 == 0:
                raw.close()  # before the handshake
            elif i % 3 == 1:
                raw.sendall(hello[:len(hello) // 2])  # in the middle of the handshake
                raw.close()
            else:
                with client_context().wrap_socket(raw) as s:
                    ask(s, b'<Get seq="%d"/>' % i)
        # Connections are accepted in order: once a last one is answered, every one before it
        # has been accepted, and from then on the descriptors can only go back down.
        with client_context().wrap_socket(connect(self.tls)) as s:
            self.assertTrue(ask(s, b"<Ping/>").startswith(b"<PingResp"))
        deadline = time.monotonic() + 60
        while descriptors(h.proc.pid) > before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(descriptors(h.proc.pid), before)
        self.stop(h)


if __name__ == "__main__":
    unittest.main()
