"""Site connection and account requests of QAXI clients against the real hvn with fake sites:
a site that CreateCVN adds is opened by the site link and its state reaches the "HVNCVNCnf"
subscribers, a disabled or deleted one is closed; an account that is deleted loses its
connections, and a read-only login changes nothing."""
import os
import unittest
import xml.etree.ElementTree as ET

import testcerts
from fakesite import hvnconfig
from hvnproc import Hvn, config_file, listen_port, make_root, wait_until
from hvnsites import CONF, SARI, QaxiLogins, SiteNet, domain1, qaxi_hvn

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
READER_PASSWORD = "Rd-4410-zz!"


class QaxiRecordRequests(QaxiLogins, unittest.TestCase):
    def start(self, sites):
        """HVN with the fake sites' SARI and two accounts ("hvn" and the read-only "reader"),
        but none of the sites: each comes by CreateCVN."""
        net = SiteNet(sites=sites, levels={"MAIN": 0, "QAXI": 2})
        self.addCleanup(net.stop)
        testcerts.install_qaxi_server(net.root)
        accounts = [(0, "hvn", ADMIN_PASSWORD), (1, "reader", READER_PASSWORD, 0x2)]
        with open(os.path.join(net.root, CONF), "wb") as f:
            f.write(config_file(hvnconfig.blocks(SARI, [], accounts=accounts)))
        self.port = listen_port()
        h = net.start(durations={"qc_check": 300}, args=("-qaxis", str(self.port)))
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        return net, h

    def start_variant2(self):
        """HVN of the other system variant (the marker file), with a second account."""
        accounts = [(0, "hvn", ADMIN_PASSWORD), (1, "reader", READER_PASSWORD, 0x2)]
        self.port = listen_port()
        h = qaxi_hvn(accounts, self.port, marker="var/opt/stream_scsip")
        self.addCleanup(h.kill)
        return h

    def login(self, user="hvn", password=ADMIN_PASSWORD):
        return QaxiLogins.login(self, user, password)

    def wait_event(self, c, wanted):
        """The first EventCVNCnf whose cvn element has the wanted attributes."""
        while True:
            event = c.next()
            self.assertIsNotNone(event, "closed before the event %r" % wanted)
            root = ET.fromstring(event)
            cvn = root.find("cvn")
            if root.tag == "EventCVNCnf" and all(cvn.get(k) == v for k, v in wanted.items()):
                return cvn

    def test_a_created_site_is_opened_by_the_site_link(self):
        net, h = self.start({1: {}})
        admin, watcher = self.login(), self.login()
        self.assertEqual(watcher.ask_raw('<Subscribe><e cmd="On" eventType="HVNCVNCnf"/>'
                                         '</Subscribe>'), b"<SubscribeResp/>")
        cvn = ('<cvn name="north" domain1="%s" username="hvn" password="hvn-site-pw" '
               'enable="true" validateCerts="true"/>' % domain1(net.block, 1))
        made = self.ask(admin, '<CreateCVN plainText="true" seq="3">%s</CreateCVN>' % cvn)
        self.assertIsNone(made.get("errCode"), ET.tostring(made))
        self.assertEqual(made.find("cvn").get("id"), "1")
        self.wait_event(watcher, {"id": "1", "connected": "1"})
        net.site(1).wait_received("Open")
        net.site(1).wait_received("Subscribe")
        self.assertEqual(self.ask(admin, '<GetCVN id="1"/>').find("cvn").get("connected"), "1")

        # Disabled: the link closes the site's session; the rest of the record stays.
        changed = self.ask(admin, '<SetCVN><cvn id="1" enable="false"/></SetCVN>').find("cvn")
        self.assertEqual((changed.get("enable"), changed.get("name"), changed.get("domain1")),
                         ("false", "north", domain1(net.block, 1)))
        self.wait_event(watcher, {"id": "1", "connected": "0"})
        net.site(1).wait_session(1, up=False)
        self.assertEqual(self.ask(admin, '<SetCVN><cvn id="600"/></SetCVN>').get("errCode"),
                         "ENoEnt")
        self.assertIsNone(self.ask(admin, '<DeleteCVN id="1"/>').get("errCode"))
        self.wait_event(watcher, {"id": "1", "deleted": "true"})
        self.assertEqual(self.ask(admin, '<GetCVN id="1"/>').get("errCode"), "ENoEnt")

    def saved(self, net, pred):
        """The configuration file's lines once the store saved a text that pred accepts."""
        path = os.path.join(net.root, CONF)
        got = []

        def done():
            with open(path, "rb") as f:
                got[:] = [f.read()]
            return pred(got[0])
        self.assertTrue(wait_until(done, timeout=30), "not saved")
        return got[0].split(b"\r\n")

    def test_read_only_login_changes_nothing_and_a_deleted_account_loses_its_link(self):
        net, h = self.start({})
        reader = self.login("reader", READER_PASSWORD)
        admin = self.login()
        self.assertIsNone(self.ask(admin, '<CreateConferenceRoom><room conferenceId="7400"/>'
                                          '</CreateConferenceRoom>').get("errCode"))
        before = self.saved(net, lambda text: b"7400" in text)
        for request in ('<CreateCVN plainText="true"><cvn domain1="x.example" username="a" '
                        'password="b"/></CreateCVN>',
                        '<CreateConferenceRoom><room conferenceId="7401"/>'
                        '</CreateConferenceRoom>',
                        '<SetConferenceRoom><room id="0" name="x"/></SetConferenceRoom>',
                        '<DeleteConferenceRoom id="0"/>',
                        '<SetAccount><account id="1"><permission>AllCnfWrite</permission>'
                        '</account></SetAccount>',
                        '<CreateAccount plainText="true"><account username="x" '
                        'password="Xx-8080-pp!"><permission>AllCnfRead</permission></account>'
                        '</CreateAccount>',
                        '<DeleteAccount id="0"/>'):
            with self.subTest(request=request):
                self.assertEqual(self.ask(reader, request).get("errCode"), "EPerm")
        # The administrator's change after them is saved alone: nothing the refused requests
        # asked for is in the file.
        self.assertIsNone(self.ask(admin, '<DeleteAccount id="1"/>').get("errCode"))
        after = self.saved(net, lambda text: b"reader" not in text)
        self.assertEqual(after[:-2], [l for l in before[:-2] if b"reader" not in l])
        self.assertIsNone(reader.next(), "the deleted account's connection is closed")
        h.wait_for(r"Disconnect client .* because its account reader was deleted")

    def test_the_other_variant_refuses_the_locating_rights(self):
        h = self.start_variant2()
        admin = self.login()
        for name in ("Locating", "LocatingAlert"):
            with self.subTest(name=name):
                answer = self.ask(admin, '<SetAccount><account id="1"><permission>%s'
                                         '</permission></account></SetAccount>' % name)
                self.assertEqual((answer.get("errCode"), answer.get("bad")),
                                 ("EInval", "permission"))
        answer = self.ask(admin, '<SetAccount><account id="1"><permission>Messaging'
                                 '</permission></account></SetAccount>')
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        # Creating and deleting accounts belong to the standard variant alone.
        self.assertEqual(self.ask(admin, '<DeleteAccount id="1"/>').get("bad"), "DeleteAccount")
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
