"""The QAXI periphery of the real process: a client pages through the event log that its
own requests fill, clears it while a subscriber watches, and reads and resets the
statistic counters that its logins and failed requests counted; "StopTellura" stops HVN,
or starts the stop program of the settings without a shell."""
import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

from hvnproc import listen_port, wait_until
from hvnsites import QaxiLogins, qaxi_hvn

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
READER_PASSWORD = "Rd-4410-zz!"


class QaxiPeriphery(QaxiLogins, unittest.TestCase):
    def start(self, env=None):
        """HVN with two accounts: "hvn" and the read-only "reader"."""
        accounts = [(0, "hvn", ADMIN_PASSWORD), (1, "reader", READER_PASSWORD, 0x2)]
        self.port = listen_port()
        # The test's own requests fill the event log: none of their lines may be rate-limited.
        h = qaxi_hvn(accounts, self.port, env={"HVN_LIMITS": "peer_log_lines=1000", **(env or {})})
        self.addCleanup(h.kill)
        return h

    def login(self, user="hvn", password=ADMIN_PASSWORD):
        return QaxiLogins.login(self, user, password)

    def stop(self, h):
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(timeout=60), 0)
        self.assertEqual(h.matching(r"LeakSanitizer|AddressSanitizer"), [])

    def test_event_log_paging_clearing_and_statistics(self):
        h = self.start()
        admin, watcher = self.login(), self.login()
        self.login("reader", READER_PASSWORD)
        self.assertEqual(watcher.ask_raw('<Subscribe><e cmd="On" eventType="EventLog"/>'
                                         '</Subscribe>'), b"<SubscribeResp/>")
        # Each ClientInfo leaves one line in the event log.
        for i in range(45):
            self.assertEqual(self.ask(admin, '<ClientInfo info="tool-%d"/>' % i).get("errCode"),
                             None)
        msgs, next_id, pages = [], "0", 0
        while pages < 20:
            pages += 1
            a = self.ask(admin, '<GetEventLogBuffer id="%s" maxRecords="20"/>' % next_id)
            self.assertIsNone(a.get("errCode"), ET.tostring(a))
            msgs += [e.get("msg") for e in a.findall("e")]
            if a.get("eof") == "true":
                break
            self.assertEqual(len(a.findall("e")), 20)
            next_id = a.get("id")
        tools = [m.rsplit(": ", 1)[1] for m in msgs if "client information: tool-" in m]
        self.assertEqual(tools, ["tool-%d" % i for i in range(45)])

        self.assertEqual(self.ask(admin, "<DeleteEventLogBuffer/>").get("errCode"), None)
        while True:
            event = watcher.next()
            self.assertIsNotNone(event)
            if event.startswith(b"<EventEventLogBufferDelete"):
                break
        a = self.ask(admin, '<GetEventLogBuffer id="0" maxRecords="20"/>')
        self.assertEqual([e for e in a.findall("e") if "tool-" in e.get("msg")], [])

        config = self.ask(admin, "<GetSysStatisticConfig/>")
        ids = {int(e.get("elemId")) for e in config.findall("sysStatName")}
        self.assertLessEqual(set(range(1, 9)), ids)
        logins = self.ask(admin, '<GetSysStatisticOccurrence elemId="1"/>')
        self.assertGreaterEqual(int(logins.get("sum")), 3, "the three logins of the test")
        self.assertEqual(self.ask(admin, '<GetSysStatisticMinMaxSummary elemId="1"/>')
                         .get("errCode"), "EInval")
        self.assertEqual(self.ask(admin, '<ResetSysStatistic elemId="-1"/>').get("errCode"), None)
        for counter in (1, 4):
            a = self.ask(admin, '<GetSysStatisticOccurrence elemId="%d"/>' % counter)
            self.assertEqual(a.get("sum"), "0", counter)
        self.stop(h)

    def test_stop_tellura_stops_hvn_for_a_changing_account_only(self):
        h = self.start()
        reader = self.login("reader", READER_PASSWORD)
        self.assertEqual(self.ask(reader, "<StopTellura/>").get("errCode"), "EPerm")
        self.assertIsNone(h.proc.poll())
        admin = self.login()
        self.assertEqual(admin.ask_raw('<StopTellura seq="3"/>'), b'<StopTelluraResp seq="3"/>')
        self.assertEqual(h.wait_exit(timeout=60), 0)
        self.assertEqual(h.matching(r"LeakSanitizer|AddressSanitizer"), [])

    def test_stop_program_runs_without_a_shell_and_its_failure_is_answered(self):
        folder = tempfile.mkdtemp()
        mark = os.path.join(folder, "stopped;x")
        # Without a shell the ";" is part of the file name.
        h = self.start({"HVN_QAXI_STOP_CMD": "/usr/bin/touch %s" % mark})
        admin = self.login()
        self.assertIsNone(self.ask(admin, "<StopTellura/>").get("errCode"))
        self.assertTrue(wait_until(lambda: os.path.exists(mark), timeout=60))
        self.assertIsNone(h.proc.poll(), "HVN leaves the stop to the program")
        self.stop(h)

    def test_a_stop_program_that_cannot_start_answers_efailed(self):
        h = self.start({"HVN_QAXI_STOP_CMD": "/nonexistent/stop-hvn now"})
        admin = self.login()
        self.assertEqual(self.ask(admin, "<StopTellura/>").get("errCode"), "EFailed")
        h.wait_for(r"StopTellura: '/nonexistent/stop-hvn' not started")
        self.stop(h)


if __name__ == "__main__":
    unittest.main()
