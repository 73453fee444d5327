"""Site connections in the real process against fake sites on loopback addresses, with the
keepalive and connection-check periods shortened: every enabled site is opened, checked,
put under HVN's control and subscribed to its events; "qc status" and "esm" show it; an
unanswered Ping and a dropped session end in a reopen that tries the other domain first;
the checks of the open response leave the site enabled or disable it in the store."""
import re
import time
import unittest

from hvnsites import SARI, SiteNet

EVENTS = [("SystemState", {}), ("Roaming", {}), ("PPDevCnf", {"ppn": "-1"}),
          ("ApplicationDataChannel", {}), ("SystemCnf", {}), ("DECTSubscriptionMode", {}),
          ("MessageConfirmation", {"ppn": "-1"}), ("MessageProgress", {"ppn": "-1"}),
          ("MessageQueueEmpty", {"ppn": "-1"}), ("MessageSend", {"ppn": "-1"}),
          ("HVNMsgRouting", {}), ("FACCnf", {}), ("PPUserCnf", {"uid": "-1"}),
          ("ConferenceCnf", {})]
STATUS_LINE = re.compile(r"^   CVN-ID: +(\d+) status: (\S+) +app_ref#: +(\d+) conn-since: (\d+) sec\.$")
WAIT = 60  # seconds: generous, CI runs the tests in parallel under sanitizers
DS_POLLING = {"Limits", "GetPARK", "GetSystemName", "GetPPUser", "GetPP", "GetPPDev",
              "GetConferenceRoom"}
# The alignment of the site's own settings (VCM) that starts once the site is connected.
VCM_ALIGNMENT = {"GetConfigURL", "SetConfigURL", "GetSystemCredentials", "SetSystemCredentials",
                 "TriggerSystemUpdateAction", "GetDevAutoCreate", "SetDevAutoCreate",
                 "GetFACPrefix", "SetFACPrefix", "GetSARI", "SetSARI", "GetHealthState",
                 "GetDECTSubscriptionMode", "SetDECTSubscriptionMode", "GetSystemUpdate",
                 "SetSystemUpdate", "GetSystemUpdateTrigger", "SetSystemUpdateTrigger",
                 "ClientInfo"}


def attrs_of(doc):
    """The attributes of the root element of a received document, in order."""
    head = doc.data.decode().split(">", 1)[0]
    return re.findall(r'(\w+)="([^"]*)"', head)


class SiteConnections(unittest.TestCase):
    def net(self, sites, **kw):
        net = SiteNet(sites, **kw)
        self.addCleanup(net.stop)
        return net

    def test_each_site_is_opened_controlled_subscribed_and_pinged(self):
        net = self.net({1: {}, 2: {"enone": True}, 3: {"cvn_platform": "ip-pc-x"},
                        4: {"rules": [{"match": {"element": "Subscribe"}, "action": "drop"}]}},
                       standby={1: {}})
        h = net.start(durations={"qc_ping": 300, "qc_check": 1000})
        for i in (1, 2, 3):
            site = net.site(i)
            site.wait_received("Ping", timeout=WAIT)
            # The data synchronisation's polling of the site (from "Limits" on) and the
            # alignment of its settings come in between, as they happen to.
            docs = [d for d in site.received()
                    if d.element not in DS_POLLING and d.element not in VCM_ALIGNMENT]
            with self.subTest(site=i):
                self.assertEqual([d.element for d in docs[:4]],
                                 ["Open", "SetHVNControlState", "Subscribe", "Ping"])
                self.assertIn(("username", "hvn"), attrs_of(docs[0]))
                self.assertIn(("protocolVersion", "53"), attrs_of(docs[0]))
                self.assertIn(("hvnControlState", "Connected"), attrs_of(docs[1]))
                entries = [(e.attrs["eventType"], {k: v for k, v in e.attrs.items()
                                                   if k in ("ppn", "uid")})
                           for e in docs[2].elem.all("e")]
                self.assertEqual(entries, EVENTS)
                self.assertTrue(all(e.attrs["cmd"] == "On" for e in docs[2].elem.all("e")))
        net.site(4).wait_received("Subscribe", timeout=WAIT)
        recs = self.wait_records(net, lambda r: all(r[i]["subscribed"] for i in (1, 2, 3)))
        for i in (1, 2, 3, 4):
            with self.subTest(site=i):
                self.assertTrue(recs[i]["enabled"])
                self.assertTrue(recs[i]["connected1"])
                self.assertFalse(recs[i]["connected2"])
                self.assertEqual(recs[i]["subscribed"], i != 4)
                self.assertEqual(recs[i]["pc"], i == 3)
                self.assertEqual(recs[i]["cloud_id"], "001B%08X" % i)
        # A site that reports no standby address keeps its domain2.
        self.assertEqual(recs[1]["domain2"], "127.%d.3.1" % net.block)

        status = net.qc_status()
        self.assertEqual(status[0], "********************* QC Status Start *********************")
        self.assertEqual(status[1], "   Task status: STARTED. No of connections: 4")
        rows = [STATUS_LINE.match(l) for l in status[2:-1]]
        self.assertTrue(all(rows), status)
        self.assertEqual([(int(m.group(1)), m.group(2)) for m in rows],
                         [(i, "CONNECTED") for i in (1, 2, 3, 4)])
        self.assertEqual(status[-1], "********************* QC Status End ***********************")
        self.assertEqual(net.esm(), ["Event Subscription Manager (ESM):", " ",
                                     "cvn connections outstanding:", " ", "id    | count",
                                     "-" * 27, " 4    | 1 ", " "])

        # "qc stop" closes every session; "qc start" opens them again.
        mark = len(h.lines)
        h.send("qc stop")
        h.wait_for(r"QC  : sending HVN_TERM_ACK signal to MAIN", start=mark, timeout=WAIT)
        for i in (1, 2, 3, 4):
            net.site(i).wait_session(1, up=False, timeout=WAIT)
        self.assertEqual(net.qc_status()[1], "   Task status: STOPPED. No of connections: 0")
        recs = self.wait_records(net, lambda r: not any(r[i]["connected1"] for i in r))
        self.assertFalse(any(r["subscribed"] for r in recs.values()))
        h.send("qc start")
        for i in (1, 2, 3):
            net.site(i).wait_received("Subscribe", count=2, timeout=WAIT)
        self.wait_records(net, lambda r: all(r[i]["subscribed"] for i in (1, 2, 3)))

    def wait_records(self, net, ok, timeout=WAIT):
        """The store's site records once ok(records) holds; one listing a check period."""
        h = net.hvn
        mark = len(h.lines)
        for _ in range(int(timeout / 0.25)):
            recs = net.records()
            if ok(recs):
                return recs
            try:
                h.wait_for(r"QC  : .*(received|sending)", start=len(h.lines), timeout=0.25)
            except AssertionError:
                pass
        self.fail("records not as expected: %s\n%s" % (net.records(), "\n".join(h.lines[mark:][-40:])))

    def test_an_unanswered_ping_closes_the_session_at_the_next_pass(self):
        net = self.net({1: {"rules": [{"match": {"element": "Ping"}, "action": "drop"}]}},
                       standby={1: {}})
        h = net.start(durations={"qc_ping": 300, "qc_check": 1500})
        lost = h.wait_for(r"CVN\[001\] +Ping response not received; connection from HVN to CVN "
                          r"is lost\.", timeout=WAIT)
        first_ping = h.wait_for(r"=> CVN\[001\]   sending QACL_PING_REQ signal")
        passes = [l for l in h.lines[first_ping:lost] if "received QC_KEEPALIVE_TIMER signal" in l]
        self.assertEqual(len(passes), 1, "\n".join(h.lines[first_ping:lost + 1]))
        self.assertEqual(len(net.site(1).received("Ping")), 1)
        self.assertEqual(net.site(1).wait_session(1, up=False, timeout=WAIT).close_reason,
                         "peer closed")
        # The next connection check opens the site again, through its other domain first.
        standby = net.standby[1]
        standby.wait_received("Subscribe", timeout=WAIT)
        self.assertEqual(len(net.site(1).received("Open")), 1)
        recs = self.wait_records(net, lambda r: r[1]["subscribed"])
        self.assertTrue(recs[1]["connected2"])
        self.assertFalse(recs[1]["connected1"])

    def test_a_dropped_session_is_reopened_by_the_next_check_other_domain_first(self):
        net = self.net({1: {}, 2: {}}, standby={1: {}})
        h = net.start(durations={"qc_ping": 500, "qc_check": 1500})
        self.wait_records(net, lambda r: r[1]["subscribed"] and r[2]["subscribed"])
        mark = len(h.lines)
        net.site(1).close_sessions()
        closed = h.wait_for(r"CVN\[001\] +received QACL_CLOSE_EVT signal", start=mark,
                            timeout=WAIT)
        net.standby[1].wait_received("Subscribe", timeout=WAIT)
        opened = h.wait_for(r"=> CVN\[001\]   sending QACL_OPEN_REQ signal", start=mark)
        # Reopened by the next check, not at once; a change of the site's record that reaches
        # QC while it is disconnected (another module writing it) also reopens it.
        causes = [i for i in range(closed, opened)
                  if re.search(r"received QC_CHECKCONNECTIONS_TIMER signal|"
                               r"signal NH_MODIFIED received\. cvn_id:1 ", h.lines[i])]
        self.assertTrue(causes, "\n".join(h.lines[closed:opened + 1]))
        self.assertEqual(len(net.site(1).received("Open")), 1)
        recs = self.wait_records(net, lambda r: r[1]["subscribed"])
        self.assertEqual((recs[1]["connected1"], recs[1]["connected2"]), (False, True))
        self.assertEqual((recs[2]["connected1"], recs[2]["subscribed"]), (True, True))
        self.assertEqual(net.site(2).received("Open")[1:], [])

    def test_open_response_checks_decide_the_enabled_bit(self):
        # One site a row: what it answers, then whether the store keeps it enabled, whether
        # it connects, and the line that says why not.
        rows = {
            1: ({}, {}, True, True, None),
            2: ({"protocol_version": 52}, {}, False, False,
                r"protocolVersion mismatch HVN:53 != CVN\[2\]:52, this will stop"),
            3: ({"sari": "00000000AB"}, {}, False, False,
                r"sari mismatch HVN:%s != CVN\[3\]00000000AB, this will stop" % SARI),
            4: ({}, {"cloud_id": "001B0000FFFF"}, False, False,
                r"cloudid mismatch HVN:001B0000FFFF != CVN\[4\]001B00000004"),
            5: ({"open_extra": {"cloudId": None}}, {}, True, False,
                r"Cloud-ID not got from CVN\[5\], this will stop"),
            6: ({"permissions": ("AllCnfRead", "InfoMessaging", "Messaging")}, {}, True, False,
                r"CVN\[6\] has no 'write' permission, this will stop"),
            7: ({"permissions": ("AllCnfWrite", "InfoMessaging")}, {}, True, False,
                r"CVN\[7\] has no 'messaging' permission, this will stop"),
            8: ({"permissions": ("AllCnfWrite", "Messaging")}, {}, True, False,
                r"CVN\[8\] has no 'messaging info' permission, this will stop"),
            9: ({"permissions": ()}, {}, True, False,
                r"CVN\[9\] sends no permissions to check, this will stop"),
            10: ({"username": "other", "password": "x"}, {}, True, False,
                 r"Connection to CVN\[10\] failed \[EAUTH\]"),
            11: ({"enone": True}, {}, True, True, None),
            12: ({"stb_addr": "localhost"}, {}, True, True, None),
        }
        net = self.net({i: r[0] for i, r in rows.items()},
                       hvn_sites={i: r[1] for i, r in rows.items()},
                       levels={"MAIN": 0, "QC": 2, "ESM": 3})
        h = net.start(durations={"qc_ping": 1000, "qc_check": 1000})
        for i, (_, _, _, _, line) in rows.items():
            if line:
                h.wait_for(line, timeout=WAIT)
        # Two more connection checks: the failed sites that stay enabled are opened again,
        # the disabled ones are not.
        mark = len(h.lines)
        for _ in range(3):
            mark = h.wait_for(r"received QC_CHECKCONNECTIONS_TIMER signal", start=mark + 1,
                              timeout=WAIT)
        connected = [i for i, r in rows.items() if r[3]]
        recs = self.wait_records(net, lambda r: all(r[i]["subscribed"] for i in connected))
        for i, (_, _, enabled, up, line) in rows.items():
            with self.subTest(site=i, line=line):
                self.assertEqual(recs[i]["enabled"], enabled)
                self.assertEqual(recs[i]["connected1"], up)
                opens = len(net.site(i).received("Open"))
                if up:
                    self.assertEqual(opens, 1)
                elif enabled:
                    self.assertGreaterEqual(opens, 2)
                else:
                    self.assertEqual(opens, 1)
                    self.assertEqual(len(net.site(i).sessions), 1)
                    self.assertFalse(net.site(i).sessions[0].live)
        # The store's writer saves the disabled sites as such.
        want = {i: r[2] for i, r in rows.items()}
        for _ in range(int(WAIT / 0.25)):
            if net.saved_enabled() == want:
                break
            time.sleep(0.25)  # the writer saves within its shortened period
        self.assertEqual(net.saved_enabled(), want)
        # Over TLS a reported standby address becomes the site's other domain.
        self.assertEqual(recs[12]["domain2"], "localhost")
        self.assertEqual(recs[1]["domain2"], "")

    def test_plain_tcp_never_takes_the_standby_address(self):
        net = self.net({1: {"stb_addr": "localhost"}}, standby={1: {}}, tls=False)
        net.start(durations={"qc_ping": 1000, "qc_check": 1000})
        recs = self.wait_records(net, lambda r: r[1]["subscribed"])
        self.assertEqual(recs[1]["domain2"], "127.%d.3.1" % net.block)
        self.assertTrue(recs[1]["connected1"])

    def test_sites_open_once_the_sari_is_set(self):
        net = self.net({1: {"sari": None}, 2: {"sari": None}}, sari=None)
        h = net.start(durations={"qc_ping": 1000, "qc_check": 1000})
        h.wait_for(r"The SARI of the system is not set. The HVN will not connect to the CVNs "
                   r"until it is set\.", timeout=WAIT)
        self.assertEqual(net.qc_status()[1], "   Task status: STARTED. No of connections: 0")
        self.assertEqual(net.site(1).received(), [])
        h.send("qcnf sys setsari " + SARI)
        self.wait_records(net, lambda r: r[1]["subscribed"] and r[2]["subscribed"])
        h.wait_for(r"QC  : signal NH_MODIFIED received. SARI updated: %s" % SARI)


if __name__ == "__main__":
    unittest.main()
