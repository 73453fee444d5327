"""Text messages of QAXI clients through the real hvn to fake sites over TLS: a message by
number or PPN reaches the handset's site under its site-local PPN and the client's answer
follows the site's; the site's progress and confirmation events reach the subscribers of
the handset under its global PPN; a lost or silent site fails the waiting clients; the
console lists and cleans the waiting messages."""
import os
import re
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

import testcerts
from fakesite import hvnconfig
from fakesite.messaging import request_to_hvn
from hvnproc import listen_port, wait_until
from hvnsites import SiteNet
import test_qaxi_records as records

ADMIN_PASSWORD = records.ADMIN_PASSWORD
# Handsets: global PPN -> (site, site-local PPN, number of the bound user or None).
HANDSETS = {12: (2, 3, "4100"), 13: (4, 5, "4101"), 14: (2, 0, "4103")}
UNBOUND_NUMBER = "4102"


def central_records():
    users, devices = [], []
    for uid, (ppn, (site, local, number)) in enumerate(sorted(HANDSETS.items()), start=1):
        users.append(hvnconfig.User(uid, number, ppn=ppn, rel=20))
        devices.append(hvnconfig.Device(ppn, uid=uid, rel=20, ppn_sec=local, pari="%08X" % site))
    users.append(hvnconfig.User(len(users) + 1, UNBOUND_NUMBER))
    return (hvnconfig.blocks(None, [], accounts=[(0, "hvn", ADMIN_PASSWORD)])
            + hvnconfig.pp_lines(users, devices))


def msg(**attrs):
    base = {"sendTime": "1700000000", "id": "7", "fromAddr": "tel:100", "toAddr": "tel:4100",
            "content": "hello"}
    base.update(attrs)
    return {k: v for k, v in base.items() if v is not None}


def send_message(attrs, children="", root_attrs=""):
    """The request; "{ctl}" in a value stands for the reference "&#1;"."""
    a = "".join(" %s=%s" % (k, quoteattr(str(v))) for k, v in attrs.items())
    text = '<SendMessage seq="5"%s><msg%s>%s</msg></SendMessage>' % (root_attrs, a, children)
    return text.replace("{ctl}", "&#1;")


class Messaging(unittest.TestCase):
    def start(self, durations=None):
        self.net = SiteNet(sites={2: {}, 4: {}}, central=central_records(),
                           levels={"MAIN": 0, "MSGH": 2, "QAXI": 2})
        self.addCleanup(self.net.stop)
        testcerts.install_qaxi_server(self.net.root)
        self.port = listen_port()
        d = {"qc_check": 300}
        d.update(durations or {})
        self.h = self.net.start(durations=d, args=("-qaxis", str(self.port)))
        self.h.wait_for(r"QAXI: Created listening socket", timeout=60)
        for site in (2, 4):
            self.net.site(site).wait_received("Subscribe", timeout=60)
        # DS's map of the handsets' site-local PPNs, as the synchronisation keeps it.
        for ppn, (site, local, _) in HANDSETS.items():
            if local:
                self.h.send("ds setmapdev %d %d %d" % (site, ppn, local))
        # Both sites connected, with the cloud ids they reported, as the store sees them.
        wait_until(lambda: all(r["connected1"] and r["subscribed"] and r["cloud_id"]
                               for r in self.net.records().values()), timeout=60)
        return self.h

    # A login as "hvn" (the same password), and an answer that must come.
    login = records.QaxiRecordRequests.login
    ask = records.QaxiRecordRequests.ask

    def sent_to_site(self, site, count):
        """The "msg" elements of the site's SendMessage requests, once there are count."""
        self.net.site(site).wait_received("SendMessage", count=count, timeout=30)
        return [r.elem.child("msg") for r in self.net.site(site).received("SendMessage")]

    def test_a_message_by_number_reaches_the_site_and_its_answer_the_client(self):
        self.start()
        c = self.login()
        answer = self.ask(c, send_message(msg(fromAddr="ppn:13")))
        self.assertEqual(answer.tag, "SendMessageResp")
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        self.assertEqual(answer.get("seq"), "5")
        m = self.sent_to_site(2, 1)[0]
        self.assertEqual(m.get("toAddr"), "ppn:3")  # site-local PPN of global 12
        self.assertEqual(m.get("fromAddr"), "ppn:5")  # global 13 is local 5 at its site
        self.assertEqual(m.get("id"), "7")
        self.assertEqual(m.get("content"), "hello")
        self.assertEqual(m.get("priority"), "Normal")
        self.assertEqual(m.get("folder"), "Inbox")
        self.assertEqual(self.net.site(4).received("SendMessage"), [])

        # The site's answers, one table: what the client gets for each.
        cases = [("none", [], None),
                 ("ENoMem", [{"action": "error", "params": {"code": "ENoMem"}}], "ENoMem"),
                 ("EPerm", [{"action": "error", "params": {"code": "EPerm"}}], "EPerm"),
                 ("ENoEnt", [{"action": "error", "params": {"code": "ENoEnt"}}], "ENoEnt"),
                 ("EInval", [{"action": "error", "params": {"code": "EInval"}}], "EFailed"),
                 ("ignored", [{"action": "attrs", "params": {"ignored": "1"}}], "EFailed")]
        for name, rules, err in cases:
            with self.subTest(name):
                self.net.site(2).set_rules([dict(r, match={"element": "SendMessage"})
                                            for r in rules])
                answer = self.ask(c, send_message(msg(toAddr="ppn:12")))
                self.assertEqual(answer.get("errCode"), err, ET.tostring(answer))
                self.assertEqual(answer.get("seq"), "5")
        self.net.site(2).set_rules([])
        self.assertEqual(len(self.sent_to_site(2, 1 + len(cases))), 1 + len(cases))

        # Fields as the site recorded them: Info clears folder, autoDelete, popUp and the
        # confirmations; confirm names otherwise reach the site in its own numbering.
        info = send_message(msg(priority="Info", folder="AddToInbox", autoDelete="true",
                                popUp="1"),
                            "<confirm>ReadYes</confirm><confirm>CompleteDone</confirm>")
        self.assertIsNone(self.ask(c, info).get("errCode"))
        full = send_message(msg(priority="High", folder="Idle", melody="MsgMelody3",
                                textColourR="255", signallingVolume="100", vibraCall="true"),
                            "<confirm>ReadYes</confirm><confirm>CompleteDone</confirm>")
        self.assertIsNone(self.ask(c, full).get("errCode"))
        sent = self.sent_to_site(2, 3 + len(cases))
        m_info, m_full = sent[-2], sent[-1]
        self.assertEqual(m_info.get("folder"), "None")
        self.assertEqual(m_info.get("autoDelete"), "0")
        self.assertEqual(m_info.get("popUp"), "0")
        self.assertEqual([ch.name for ch in m_info.children if ch.name == "confirm"], [])
        self.assertEqual([ch.text for ch in m_full.children if ch.name == "confirm"],
                         ["ReadYes", "CompleteDone"])
        for k, v in {"priority": "High", "folder": "Idle", "melody": "MsgMelody3",
                     "textColourR": "255", "signallingVolume": "100", "vibraCall": "1"}.items():
            self.assertEqual(m_full.get(k), v, k)
        self.assertIsNone(m_full.get("textColourG"))

    def test_address_forms_content_types_and_indirect_messages(self):
        self.start()
        c = self.login()
        cases = [
            # (name, request, errCode, what the site's request carries: {attr: value})
            ("TEL in capitals is resolved but passed on as written",
             send_message(msg(toAddr="TEL:4100")), None, {"toAddr": "TEL:4100"}),
            ("a global ppn becomes the device's site-local one",
             send_message(msg(toAddr="ppn:12", ppn="13")), None, {"toAddr": "ppn:3", "ppn": "5"}),
            ("text/script is not passed on",
             send_message(msg(toAddr="ppn:12", contentType="text/script")), None,
             {"contentType": None}),
            ("text/x-vcard is",
             send_message(msg(toAddr="ppn:12", contentType="text/x-vcard")), None,
             {"contentType": "text/x-vcard"}),
            ("alwaysIndirect reaches the site",
             send_message(msg(), root_attrs=' alwaysIndirect="true"'), None,
             {"toAddr": "ppn:3", "alwaysIndirect": "1"}),
            ("alwaysIndirect without a receiver fails",
             send_message(msg(toAddr="tel:999"), root_attrs=' alwaysIndirect="true"'),
             "EFailed", None),
            ("another scheme fails", send_message(msg(toAddr="sip:4100")), "EFailed", None),
        ]
        sent = 0
        for name, text, err, carried in cases:
            with self.subTest(name):
                answer = self.ask(c, text)
                self.assertEqual(answer.get("errCode"), err, ET.tostring(answer))
                if carried is None:
                    continue
                sent += 1
                self.net.site(2).wait_received("SendMessage", count=sent, timeout=30)
                req = self.net.site(2).received("SendMessage")[-1].elem
                m = req.child("msg")
                for k, v in carried.items():
                    self.assertEqual((req if k == "alwaysIndirect" else m).get(k), v, k)
        self.assertEqual(len(self.net.site(2).received("SendMessage")), sent)

    def test_refusals_are_answered_at_once_and_nothing_reaches_a_site(self):
        self.start()
        c = self.login()
        # The six address and name texts at 32 bytes each: 192 together.
        budget = dict(fromAddr="tel:" + "1" * 28, toAddr="sip:" + "x" * 28, fromName="n" * 32,
                      toName="m" * 32, callbackAddr="c" * 32, callbackName="k" * 32)
        cases = [
            ("no msg", '<SendMessage seq="5"/>', "EMissing", "msg"),
            ("id 1048576", send_message(msg(id="1048576")), "EInval", "id"),
            ("control character in content", send_message(msg(content="a{ctl}b")), "EInval",
             "content"),
            ("control character in toName", send_message(msg(toName="{ctl}")), "EInval",
             "toName"),
            ("no scheme", send_message(msg(toAddr="4100")), "EFailed", "toAddr"),
            ("scheme first", send_message(msg(toAddr=":4100")), "EFailed", "toAddr"),
            ("ppn 0", send_message(msg(toAddr="ppn:0")), "EInval", "toAddr"),
            ("unbound number", send_message(msg(toAddr="tel:" + UNBOUND_NUMBER)), "ENoEnt",
             None),
            ("unknown number", send_message(msg(toAddr="tel:999")), "ENoEnt", None),
            ("ppn without device", send_message(msg(toAddr="ppn:40")), "ENoEnt", None),
            ("device without site-local PPN", send_message(msg(toAddr="ppn:14")), "ENoEnt",
             None),
            ("193 bytes of addresses", send_message(msg(**dict(budget, toName="m" * 33))),
             "ETooLong", "toName"),
            ("all six at 33", send_message(msg(**{k: "a:" + "z" * 31 for k in budget})),
             "ETooLong", "fromAddr"),
            ("empty confirm", send_message(msg(), "<confirm/>"), "EInval", "confirm"),
            ("colour 256", send_message(msg(textColourR="256")), "EInval", "textColourR"),
            ("volume 101", send_message(msg(signallingVolume="101")), "EInval",
             "signallingVolume"),
            ("delete by capital TEL", '<DeleteMessage sendTime="1" id="7" toAddr="TEL:4100"/>',
             "EInval", "toAddr"),
            ("cancel id 1048576", '<CancelMessage sendTime="1" id="1048576" toAddr="ppn:12"/>',
             "EInval", "id"),
        ]
        for name, text, err, bad in cases:
            with self.subTest(name):
                answer = self.ask(c, text)
                self.assertEqual(answer.get("errCode"), err, ET.tostring(answer))
                self.assertEqual(answer.get("bad"), bad, ET.tostring(answer))
        # 192 bytes together pass (a resolvable toAddr is shorter, fromAddr makes up).
        exact = dict(budget, toAddr="ppn:12", fromAddr="tel:" + "1" * 54)
        answer = self.ask(c, send_message(msg(**exact)))
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        self.assertEqual(len(self.sent_to_site(2, 1)), 1)
        answer = self.ask(c, send_message(msg(id="1048575", toAddr="ppn:12")))
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        self.assertEqual(self.sent_to_site(2, 2)[-1].get("id"), "1048575")

    def test_delete_and_cancel_reach_the_site_under_its_local_ppn(self):
        self.start()
        c = self.login()
        self.assertIsNone(self.ask(c, send_message(msg(toAddr="ppn:13", id="9"))).get("errCode"))
        answer = self.ask(c, '<DeleteMessage seq="8" sendTime="1700000000" id="9" '
                             'toAddr="tel:4101"/>')
        self.assertEqual(answer.tag, "DeleteMessageResp")
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        self.assertEqual(answer.get("seq"), "8")
        deleted = self.net.site(4).received("DeleteMessage")
        self.assertEqual(deleted[0].elem.get("toAddr"), "ppn:5")
        # Nothing left to cancel: the site's ENoEnt reaches the client.
        answer = self.ask(c, '<CancelMessage sendTime="1700000000" id="9" toAddr="ppn:13"/>')
        self.assertEqual(answer.get("errCode"), "ENoEnt", ET.tostring(answer))

    def test_subscribers_of_a_handset_get_its_events_under_the_global_ppn(self):
        self.start()
        sender, watcher, other = self.login(), self.login(), self.login()
        for c, ppn in ((watcher, 12), (other, 13)):
            self.assertEqual(c.ask_raw(
                '<Subscribe><e cmd="On" eventType="MessageProgress" ppn="%d"/>'
                '<e cmd="On" eventType="MessageConfirmation" ppn="%d"/>'
                '<e cmd="On" eventType="MessageQueueEmpty" ppn="%d"/></Subscribe>'
                % (ppn, ppn, ppn)), b"<SubscribeResp/>")
        # The site follows its answer with EventMessageProgress "Delivered" for ppn:3.
        self.assertIsNone(self.ask(sender, send_message(msg(id="21"))).get("errCode"))
        event = ET.fromstring(watcher.next())
        self.assertEqual(event.tag, "EventMessageProgress")
        self.assertEqual((event.get("id"), event.get("toAddr"), event.get("event")),
                         ("21", "ppn:12", "Delivered"))
        # The handset confirms: fromAddr names its user's number.
        self.net.site(2).push({"element": "EventMessageConfirmation", "attrs": {
            "sendTime": "1700000000", "id": "21", "fromAddr": "tel:4100", "toAddr": "tel:100",
            "confTime": "1700000050", "confirmation": "CompleteDone"}})
        event = ET.fromstring(watcher.next())
        self.assertEqual(event.tag, "EventMessageConfirmation")
        self.assertEqual((event.get("id"), event.get("fromAddr"), event.get("toAddr"),
                          event.get("confirmation")),
                         ("21", "tel:4100", "ppn:12", "CompleteDone"))
        self.net.site(2).push({"element": "EventMessageQueueEmpty", "attrs": {"ppn": "3"}})
        event = ET.fromstring(watcher.next())
        self.assertEqual((event.tag, event.get("ppn")), ("EventMessageQueueEmpty", "12"))
        # The client subscribed for another handset got none of them: its first event is
        # the one for its own handset.
        self.net.site(4).push({"element": "EventMessageQueueEmpty", "attrs": {"ppn": "5"}})
        event = ET.fromstring(other.next())
        self.assertEqual((event.tag, event.get("ppn")), ("EventMessageQueueEmpty", "13"))

    def test_a_lost_site_fails_its_waiting_clients_at_once(self):
        self.start()
        c, closing = self.login(), self.login()
        self.net.site(2).set_rules([{"match": {"element": "SendMessage"}, "action": "drop"}])
        # A client that closes while it waits: its answer has nobody to go to.
        closing.sock.sendall(send_message(msg(id="30")).encode() + b"\0")
        self.net.site(2).wait_received("SendMessage", count=1, timeout=30)
        closing.close()
        c.sock.sendall(send_message(msg(id="31")).encode() + b"\0")
        self.net.site(2).wait_received("SendMessage", count=2, timeout=30)
        self.net.site(2).close_sessions()
        answer = ET.fromstring(c.next())
        self.assertEqual((answer.tag, answer.get("errCode")), ("SendMessageResp", "EFailed"))
        self.h.wait_for(r"SendMessage answer dropped: its connection has closed", timeout=30)
        # The connection still serves: nothing else was queued for it.
        self.assertEqual(c.ask_raw('<Ping seq="1"/>'), b'<PingResp seq="1"/>')

    def test_a_silent_site_fails_after_the_time_out(self):
        self.start(durations={"msgh_pending_timeout": 1500})
        c = self.login()
        self.net.site(2).set_rules([{"match": {"element": "SendMessage"}, "action": "drop"}])
        answer = self.ask(c, send_message(msg(id="40")))
        self.assertEqual(answer.get("errCode"), "EFailed", ET.tostring(answer))
        self.h.wait_for(r"Message handling timed out without site answer", timeout=30)

    def test_console_lists_cleans_counts_and_stops(self):
        self.start()
        c = self.login()
        self.net.site(2).set_rules([{"match": {"element": "SendMessage"}, "action": "drop"}])
        c.sock.sendall(send_message(msg(id="31")).encode() + b"\0")
        self.net.site(2).wait_received("SendMessage", count=1, timeout=30)
        mark = len(self.h.lines)
        self.h.send("msgh")
        row = self.h.wait_for(r"MSGH:\s+\|\s+0\s+\|\s+2\s+\| 0x0000001f \| 0x[0-9a-f]{8} \|  1\|"
                              r"00012/00003\|", start=mark, timeout=30)
        self.assertGreater(row, mark)
        self.h.send("msgh cleanRsp")
        answer = ET.fromstring(c.next())
        self.assertEqual(answer.get("errCode"), "EFailed", ET.tostring(answer))
        mark = len(self.h.lines)
        self.h.send("stat list 9")
        self.h.wait_for(r"STAT: 009 - Number of 'SendMessage' requests f \|\s*\d+\|\s*1\|",
                        start=mark, timeout=30)
        self.h.send("msgh stop")
        self.h.wait_for(r"MSGH: Send 'DE_REGISTER' to NH / HVNMSGROUTING", timeout=30)
        self.assertEqual(self.h.matching(r"MSGH: Send 'TERM_ACK' to MAIN"), [])
        self.h.send("hvn stop")
        self.assertEqual(self.h.wait_exit(timeout=60), 0)
        self.assertNotEqual(self.h.matching(r"MSGH: Send 'TERM_ACK' to MAIN"), [])


    # ---- site-to-site forwarding

    def routed(self, site, element, count):
        """The inner documents of the site's RouteResponseFromHVN or RouteEventFromHVN."""
        outer = "RouteResponseFromHVN" if element.endswith("Resp") else "RouteEventFromHVN"
        self.net.site(site).wait_received(outer, count=count, timeout=30)
        child = "response" if outer == "RouteResponseFromHVN" else "event"
        return [r.elem.child(child).child(element)
                for r in self.net.site(site).received(outer)]

    def test_a_sites_request_is_forwarded_to_the_users_last_site_and_answered_back(self):
        self.start()
        site2, site4 = self.net.site(2), self.net.site(4)
        site2.push(request_to_hvn("SendMessage", 77, msg={
            "sendTime": "1700000000", "id": "9", "fromAddr": "tel:200", "toAddr": "tel:4101",
            "content": "routed"}))
        site4.wait_received("SendMessage", timeout=30)
        m = site4.received("SendMessage")[0].elem.child("msg")
        self.assertEqual(m.get("id"), str((2 << 20) | 9))
        self.assertEqual((m.get("toAddr"), m.get("content")), ("tel:4101", "routed"))
        answer = self.routed(2, "SendMessageResp", 1)[0]
        self.assertEqual(answer.get("seq"), "77")
        self.assertIsNone(answer.get("errCode"))
        # Site 4 follows its answer with "Delivered" for the mapped id: back to site 2.
        event = self.routed(2, "EventMessageProgress", 1)[0]
        self.assertEqual((event.get("id"), event.get("event")), ("9", "Delivered"))
        # A withdrawal of the same message goes the same way.
        site2.push(request_to_hvn("DeleteMessage", 78, {"sendTime": "1700000000", "id": "9",
                                                        "toAddr": "tel:4101"}))
        site4.wait_received("DeleteMessage", timeout=30)
        self.assertEqual(site4.received("DeleteMessage")[0].elem.get("id"), str((2 << 20) | 9))
        answer = self.routed(2, "DeleteMessageResp", 2)[-1]
        self.assertEqual(answer.get("seq"), "78")

        # An event of site 4 for an id HVN never forwarded to it goes nowhere.
        site4.push({"element": "EventMessageProgress", "attrs": {
            "sendTime": "1", "id": str((2 << 20) | 10), "toAddr": "ppn:5", "event": "Delivered"}})
        self.h.wait_for(r"not forwarded by HVN - dropped", timeout=30)
        self.assertEqual(len(site2.received("RouteEventFromHVN")), 1)

    def test_requests_that_cannot_be_forwarded_are_refused_to_their_site(self):
        self.start()
        site2, site4 = self.net.site(2), self.net.site(4)
        site4.set_rules([{"match": {"element": "SendMessage"}, "action": "drop"}])
        good = {"sendTime": "1", "id": "9", "toAddr": "tel:4101", "content": "x"}
        cases = [
            ("ppn address", request_to_hvn("SendMessage", 11, msg=dict(good, toAddr="ppn:13")),
             "SendMessageResp", "ENoEnt", "toAddr"),
            ("unbound user", request_to_hvn("SendMessage", 12,
                                            msg=dict(good, toAddr="tel:" + UNBOUND_NUMBER)),
             "SendMessageResp", "ENoEnt", "toAddr"),
            ("id 0x100000", request_to_hvn("SendMessage", 13, msg=dict(good, id="1048576")),
             "SendMessageResp", "EForbidden", "toAddr"),
            ("alwaysIndirect", request_to_hvn("SendMessage", 14, {"alwaysIndirect": "true"},
                                              msg=good),
             "SendMessageResp", "EInval", "alwaysIndirect"),
            ("no msg", request_to_hvn("SendMessage", 15), "SendMessageResp", "EMissing", "msg"),
            ("delete without sendTime", request_to_hvn("DeleteMessage", 16, {
                "id": "9", "toAddr": "tel:4101"}), "DeleteMessageResp", "ENoEnt", "toAddr"),
            ("cancel without id", request_to_hvn("CancelMessage", 17, {
                "sendTime": "1", "toAddr": "tel:4101"}), "CancelMessageResp", "EMissing", "id"),
            ("first of a seq", request_to_hvn("SendMessage", 18, msg=good), None, None, None),
            ("same seq again", request_to_hvn("SendMessage", 18, msg=good),
             "SendMessageResp", "ENoMem", "id"),
        ]
        refused = 0
        for name, event, element, err, bad in cases:
            with self.subTest(name):
                site2.push(event)
                if element is None:
                    site4.wait_received("SendMessage", timeout=30)
                    continue
                refused += 1
                answer = self.routed(2, element, refused)[-1]
                self.assertEqual((answer.get("errCode"), answer.get("bad")), (err, bad))
                self.assertEqual(answer.get("seq"), str(event["children"][0]["children"][0]
                                                        ["attrs"]["seq"]))
        self.assertEqual(len(site4.received("SendMessage")), 1)
        # Statistic 10 counts the forwardings that passed the checks, the refused twin too.
        mark = len(self.h.lines)
        self.h.send("stat list a")
        self.h.wait_for(r"STAT: 00A - Number of 'SendMessage' requests f \|\s*\d+\|\s*2\|",
                        start=mark, timeout=30)
        # Site 4 lost while the forwarded request waits for it: site 2 hears EForbidden.
        site4.close_sessions()
        answer = self.routed(2, "SendMessageResp", refused + 1)[-1]
        self.assertEqual((answer.get("errCode"), answer.get("seq")), ("EForbidden", "18"))


if __name__ == "__main__":
    unittest.main()
