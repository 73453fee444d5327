"""The QAXI periphery of the real process: a client pages through the event log that its
own requests fill, clears it while a subscriber watches, and reads and resets the
statistic counters that its logins and failed requests counted; "StopTellura" stops HVN,
or starts the stop program of the settings without a shell; files go both ways in chunks,
a plain file only from the download folder, and an uploaded configuration restarts HVN."""
import base64
import gzip
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from hvnproc import listen_port, wait_until
from hvnsites import CONF, QaxiLogins, qaxi_hvn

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

    def test_downloads_in_chunks_and_only_from_the_download_folder(self):
        folder = tempfile.mkdtemp()
        downloads = os.path.join(folder, "downloads")
        os.mkdir(downloads)
        with open(os.path.join(downloads, "plain.bin"), "wb") as f:
            f.write(bytes(i % 256 for i in range(1800)))
        with open(os.path.join(folder, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(folder, "secret.txt"), os.path.join(downloads, "link"))
        h = self.start({"HVN_QAXI_DOWNLOAD_DIR": downloads})
        admin = self.login()
        reader = self.login("reader", READER_PASSWORD)
        pattern = bytes(i % 256 for i in range(2000))
        for name, sizes, data in ((":empty", [0], b""), (":testdata", [900, 900, 200], pattern),
                                  ("plain.bin", [900, 900, 0], pattern[:1800])):
            answers, got = reader.get_file(name)
            self.assertEqual([len(base64_of(a)) for a in answers], sizes, name)
            self.assertEqual(got, data, name)
            self.assertEqual([a.get("offset") for a in answers],
                             [str(sum(sizes[:i])) for i in range(len(sizes))], name)
            self.assertEqual(answers[0].get("size"), str(len(data)), name)
            self.assertEqual(answers[-1].get("eof"), "true", name)
        for name in ("../secret.txt", os.path.join(folder, "secret.txt"), "link",
                     os.path.join(downloads, "plain.bin")):
            answers, _ = admin.get_file(name)
            self.assertEqual(answers[-1].get("errCode"), "ENoEnt", name)
        h.wait_for(r"GetFile: 'link' not served")
        self.assertEqual(admin.get_file(":sysdump")[0][-1].get("errCode"), "EFailed")
        self.assertEqual(reader.get_file(":config")[0][-1].get("errCode"), "EPerm")

        answers, backup = admin.get_file(":config")
        self.assertIsNone(answers[-1].get("errCode"))
        self.assertIn(b"hvn", gzip.decompress(backup))
        answers, archive = admin.get_file(":configAdvanced")
        self.assertIsNone(answers[-1].get("errCode"))
        path = os.path.join(folder, "advanced.tar.gz")
        with open(path, "wb") as f:
            f.write(archive)
        members = subprocess.run(["tar", "tzf", path], check=True, capture_output=True,
                                 text=True).stdout.split()
        self.assertIn("hvn/hvn_conf.txt", members)
        self.assertTrue(all(m.startswith("hvn") for m in members), members)
        run = os.path.join(h.root, "var/run/hvn")
        self.assertEqual([f for f in os.listdir(run) if f.startswith("config-advanced")], [])
        self.stop(h)

    def test_uploads_store_a_provisioning_file_and_a_configuration_restarts_hvn(self):
        h = self.start()
        conf = os.path.join(h.root, CONF)
        with open(conf, "rb") as f:
            before = f.read()
        admin = self.login()
        reader = self.login("reader", READER_PASSWORD)
        provisioning = b"ip=10.0.0.7\n" * 10000
        self.assertIsNone(admin.put_file(":hvnProvisioning", provisioning, cvnId=7)
                          .get("errCode"))
        self.assertEqual(admin.get_file(":hvnProvisioning", cvnId=7)[1], provisioning)
        self.assertEqual(reader.put_file(":hvnProvisioning", b"x", cvnId=7).get("errCode"),
                         "EPerm")
        refused = admin.put_file(":sysconfig", b"x")
        self.assertEqual((refused.get("errCode"), refused.get("errText")),
                         ("EForbidden", "':sysconfig' is not supported"))
        self.assertEqual(admin.put_file(":config", b"\x01" * 500).get("errCode"), "EInval")
        self.assertEqual(admin.ask_raw('<PutFile name=":config" offset="5" data="eA=="/>'),
                         b'<PutFileResp errCode="EInval" info="wrong offset (offset in PutFile)" '
                         b'bad="offset"/>')

        def saved():
            with open(conf, "rb") as f:
                return b"hvn-007.prov" in f.read()
        self.assertTrue(wait_until(saved, timeout=60), "the stored file is saved")
        # The configuration from before the provisioning file, uploaded compressed, replaces
        # the running one at the restart.
        self.assertIsNone(admin.put_file(":config", gzip.compress(before), chunk=1000)
                          .get("errCode"))
        self.assertEqual(h.wait_exit(timeout=60), 0)
        self.assertEqual(h.matching(r"LeakSanitizer|AddressSanitizer"), [])
        self.assertFalse(saved())
        run = os.path.join(h.root, "var/run/hvn")
        self.assertEqual([f for f in os.listdir(run) if f.startswith("axi_upload_")], [])

def base64_of(answer):
    """The bytes of an answer's "data"."""
    return base64.b64decode(answer.get("data"))


if __name__ == "__main__":
    unittest.main()
