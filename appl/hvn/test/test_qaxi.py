"""The QAXI client interface of the real process: one dual-stack TLS listener and no plain
one, answers over IPv4 and IPv6 ended by LF NUL, console stops of QAXI and QACL that the
process's own stop still reaches, many connections opened and dropped (some in the middle
of the TLS handshake) that leave no descriptor and, under the sanitizers, no leak; a
management client's login and first requests, the account-data file of the local
companion process, and an attribute key that others may read."""
import os
import re
import ssl
import stat
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives import serialization

import testcerts
from hvnproc import Hvn, listen_port, make_root
from hvnsites import SiteNet
from qaxi_client import QaxiClient, client_context, connect

LEVELS = {"MAIN": 0, "QAXI": 1, "QACL": 2}
ADMIN_PASSWORD = "Qx7-admin-Pw.93"
LIMITS = [("axiClients", "8"), ("cvn", "500"), ("codec", "0"), ("rfpNum", "0"), ("site", "0"),
          ("dnsServer", "0"), ("ntpServer", "0"), ("ppProfileNum", "0"), ("limitRTT1", "0"),
          ("limitRTT2", "0"), ("limitRTT3", "0"), ("limitRTT4", "0"), ("wlanClients", "0"),
          ("wlanProfiles", "0"), ("conferenceRooms", "600"), ("ldapServer", "0"),
          ("ppnNum", "50000"), ("records", "20"), ("ssidWlan", "0"), ("ssidWlanKey", "0"),
          ("trigger", "0"), ("urlLen", "513"), ("userId", "100"), ("wlanMacFilter", "0")]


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
    def start(self, key_mode=0o600):
        root = make_root(LEVELS)
        testcerts.install_qaxi_server(root)
        self.key = testcerts.attr_key(os.path.join(root, "attr_key.pem"))
        os.chmod(self.key, key_mode)
        self.plain, self.tls = listen_port(), listen_port()
        env = {"HVN_ADMIN_PASSWORD": ADMIN_PASSWORD, "HVN_ATTR_KEY": self.key}
        h = Hvn(args=["-qaxi", str(self.plain), "-qaxis", str(self.tls)], root=root, env=env)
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
                    self.assertNotIn(b"errCode", ask(s, b'<Open username="hvn" password="%s"/>'
                                                     % ADMIN_PASSWORD.encode()))
                    self.assertEqual(ask(s, b'<Ping seq="7"/>'), b'<PingResp seq="7"/>\n\0')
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
        # Open without a name is answered and counts no failed login.
        with client_context().wrap_socket(connect(self.tls)) as s:
            ask(s, b"<Open/>")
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
                    ask(s, b'<Open seq="%d"/>' % i)
        # Connections are accepted in order: once a last one is answered, every one before it
        # has been accepted, and from then on the descriptors can only go back down.
        with client_context().wrap_socket(connect(self.tls)) as s:
            self.assertTrue(ask(s, b"<Open/>").startswith(b"<OpenResp"))
        deadline = time.monotonic() + 60
        while descriptors(h.proc.pid) > before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(descriptors(h.proc.pid), before)
        self.stop(h)

    def test_a_management_client_logs_in_and_asks(self):
        h = self.start()
        with QaxiClient(self.tls) as c:
            a = c.open("hvn", ADMIN_PASSWORD, seq="1")
            self.assertIsNone(a.get("errCode"), ET.tostring(a))
            self.assertEqual(a.get("protocolVersion"), "53")
            self.assertRegex(a.get("cvnVersion"), r"^Multi Cellvane Manager \S")
            self.assertEqual([p.text for p in a.findall("permission")][:5],
                             ["AllCnfRead", "AllCnfWrite", "Messaging", "InfoMessaging",
                              "Alerting"])
            self.assertRegex(c.public_key[0], r"^[0-9A-F]{128}$")
            self.assertEqual(c.public_key[1], "00010001")
            self.assertEqual((a.get("GDPREnabled"), a.get("GDPRComplianceText")), ("false", ""))
            self.assertEqual(a.find("accountState").attrib,
                             {"id": "0", "username": "hvn", "state": "dontCare"})
            # The key answered is the installation's: its own modulus.
            with open(self.key, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), password=None)
            self.assertEqual(int(c.public_key[0], 16), key.public_key().public_numbers().n)

            limits = c.ask("Limits", seq="2")
            self.assertEqual(list(limits.attrib.items()), LIMITS + [("seq", "2")])
            # The daemon reads the coarse wall clock, which may lag this
            # process's by a tick: allow one second either side.
            before = int(time.time())
            ping = c.ask("Ping", timeStamp="0", seq="3")
            self.assertEqual(list(ping.attrib), ["timeStamp", "seq"])
            self.assertTrue(before - 1 <= int(ping.get("timeStamp")) <= int(time.time()) + 1,
                            (before, ping.get("timeStamp")))
            self.assertEqual(c.ask("Ping", seq="4").attrib, {"seq": "4"})
            self.assertEqual(c.ask("Ping", timeStamp="-1").attrib, {})
            denied = c.ask("Ping", timeStamp="soon")
            self.assertEqual(denied.get("errCode"), "EInval")
            self.assertEqual(denied.get("bad"), "timeStamp")
        self.stop(h)

    def test_account_data_file_is_private_and_removed_at_stop(self):
        h = self.start()
        path = os.path.join(h.root, "var/run/hvn/ZCS-AccountData")
        st = os.lstat(path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(path) as f:
            m = re.fullmatch(r"user='(ZCS\d{9})'\npw='([0-9a-fA-F]{2,16})'\n", f.read())
        self.assertIsNotNone(m)
        with QaxiClient(self.tls) as c:
            self.assertIsNone(c.open(m.group(1), m.group(2)).get("errCode"))
        self.stop(h)
        self.assertFalse(os.path.exists(path))

    def test_an_attribute_key_others_may_read_is_refused(self):
        h = self.start(key_mode=0o644)
        with QaxiClient(self.tls) as c:
            a = c.open("hvn", ADMIN_PASSWORD)
            self.assertIsNone(a.get("errCode"))
            self.assertIsNone(a.find("publicKey"), "no key, nothing to encipher with")
            key = c.ask("GetPublicKey")
            self.assertEqual((key.get("errCode"), key.get("bad")), ("EMissing", "privateKey"))
        h.wait_for(r"mode 0644: open to group or others")
        self.stop(h)

    def test_console_lists_each_connection_with_its_subscriptions(self):
        h = self.start()
        with QaxiClient(self.tls) as busy, QaxiClient(self.tls) as idle:
            for c in (busy, idle):
                self.assertIsNone(c.open("hvn", ADMIN_PASSWORD).get("errCode"))
            items = ['<e cmd="On" eventType="%s"/>' % t
                     for t in ("HVNCVNCnf", "EventLog", "SystemCnf")]
            items += ['<e cmd="On" eventType="PPDevCnf" ppn="-1"/>',
                      '<e cmd="On" eventType="MessageSend" ppn="3" scheme="Alarm"/>']
            items += ['<e cmd="On" eventType="PPUserCnf" uid="%d"/>' % u for u in range(1, 27)]
            for part in (items[:20], items[20:]):
                self.assertEqual(busy.ask_raw("<Subscribe>%s</Subscribe>" % "".join(part)),
                                 b"<SubscribeResp/>")
            mark = len(h.lines)
            h.send("qaxi")
            h.wait_for(r"QAXI: Application XML Interface: cvnVersion=\"Multi Cellvane Manager "
                       r"\S+.*\" axiVersion=\"210517\" cvnAxiSpecVersion=\"8.3 \(210517\)\" "
                       r"protocolVersion=\"53\"", start=mark)
            end = h.wait_for(r"QAXI: -{6}\|", start=h.wait_for(r"Last client buffers", start=mark))
            listing = [l.split("QAXI: ", 1)[1] for l in h.lines[mark:end] if "QAXI: " in l]
            heads = [i for i, l in enumerate(listing) if l.startswith("Client subscriptions 'hvn'")]
            self.assertEqual(len(heads), 2, "\n".join(listing))
            # The newest connection first: the one that subscribed nothing.
            self.assertEqual(listing[heads[0] + 1:heads[0] + 4],
                             ["       --- System" + " " * 41 + ": ",
                              "       --- AlarmTriggers" + " " * 34 + ": ",
                              "       --- MessageSchemes" + " " * 33 + ": "])
            self.assertRegex(listing[heads[1]], r"^Client subscriptions 'hvn' \(\d+\) / not set "
                             r'"PPUser", "PP" and "RFP" subscriptions are not shown below:$')
            head = "       --- %6s '%30s' set for:"
            self.assertEqual(
                listing[heads[1] + 1:heads[1] + 8],
                ["       --- System" + " " * 41 + ": SystemCnf EventLog HVNCVNCnf ",
                 "       --- AlarmTriggers" + " " * 34 + ": ",
                 "       --- MessageSchemes" + " " * 33 + ": Alarm ",
                 head % ("user", "PPUserCnf") + " 0026 users - " +
                 "".join(" %d" % u for u in range(1, 26)),
                 " " * len(head % ("user", "PPUserCnf")) + " 26",
                 head % ("PP", "PPDevCnf") + "All  PPs",
                 head % ("PP", "MessageSend") + " 0001 PPs -  3"])
            # An account's name lists only its connections; a name that matches none, the usage.
            mark = len(h.lines)
            h.send("qaxi hvn")
            h.wait_for(r"Last client buffers", start=mark)
            self.assertEqual(len([l for l in h.lines[mark:] if "Client subscriptions" in l]), 2)
            mark = len(h.lines)
            h.send("qaxi nobody")
            h.wait_for(r"QAXI: QAXI Usage:", start=mark)
            self.assertEqual([l for l in h.lines[mark:] if "Client subscriptions" in l], [])
        self.stop(h)


class QaxiSiteEvents(unittest.TestCase):
    def test_a_seeded_site_that_connects_reaches_a_site_subscriber(self):
        net = SiteNet(sites={1: {}}, levels={"MAIN": 0, "QAXI": 2})
        self.addCleanup(net.stop)
        testcerts.install_qaxi_server(net.root)
        net.site(1).stop_listening()
        port = listen_port()
        h = net.start(durations={"qc_check": 300}, args=("-qaxis", str(port)))
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        # The file holds no management account: the local companion client logs in.
        with open(os.path.join(net.root, "var/run/hvn/ZCS-AccountData")) as f:
            m = re.fullmatch(r"user='(ZCS\d{9})'\npw='([0-9a-fA-F]+)'\n", f.read())
        with QaxiClient(port) as c:
            self.assertIsNone(c.open(m.group(1), m.group(2)).get("errCode"))
            self.assertEqual(c.ask_raw('<Subscribe><e cmd="On" eventType="HVNCVNCnf"/>'
                                       '</Subscribe>'), b"<SubscribeResp/>")
            net.site(1).start_listening()
            while True:
                event = c.next()
                self.assertIsNotNone(event, "closed before the site's event")
                root = ET.fromstring(event)
                cvn = root.find("cvn")
                if root.tag == "EventCVNCnf" and cvn.get("connected") == "1":
                    break
            self.assertEqual(cvn.get("id"), "1")
            subprocess.run(["xmllint", "--noout", "-"], input=event, check=True)
        h.send("hvn stop")
        h.wait_exit(timeout=60)


if __name__ == "__main__":
    unittest.main()
