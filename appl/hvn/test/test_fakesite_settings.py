"""The fake site's own settings: what it answers to the system settings requests before and
after a Set, byte for byte, over plain TCP."""
import unittest

from test_fakesite import SiteCase


class Settings(SiteCase):

    def test_defaults(self):
        c = self.client(self.site(cvn_id=3, sari="00AB000000"))
        cases = [
            (b'<GetSystemName cvnId="3" seq="1" />\n',
             b'<GetSystemNameResp cvnId="3" name="Site 3" seq="1" />\n'),
            (b'<GetPARK cvnId="3" seq="2" />\n',
             b'<GetPARKResp cvnId="3" park="1F00000003" cloudId="001B00000003" seq="2" />\n'),
            (b'<GetHealthState cvnId="3" seq="3" />\n',
             b'<GetHealthStateResp cvnId="3" seq="3">\n'
             b'\t<health component="sync" severity="OK" />\n</GetHealthStateResp>\n'),
            (b'<GetConfigURL cvnId="3" seq="4" />\n',
             b'<GetConfigURLResp cvnId="3" seq="4">\n\t<url enable="0" />\n</GetConfigURLResp>\n'),
            (b'<GetSystemUpdateTrigger cvnId="3" triggerType="Restart" seq="5" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="3" triggerType="Restart" seq="5" />\n'),
            (b'<DECTLocateReject cvnId="3" ipei="0328D 7845612 3" seq="6" />\n',
             b'<DECTLocateRejectResp cvnId="3" seq="6" />\n'),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(c.ask(request), expected + b"\0")

    def test_set_then_get(self):
        site = self.site()
        c = self.client(site)
        url = (b'\t<url enable="1" protocol="HTTPS" host="prov.example.net" port="443">\n'
               b'\t\t<trustedCertificates key="A" />\n\t</url>\n')
        cases = [
            ("credentials",
             b'<SetSystemCredentials cvnId="1" username="root" password="Q2lwaGVy" seq="1" />\n',
             b'<SetSystemCredentialsResp cvnId="1" username="root" password="Q2lwaGVy" seq="1" />\n',
             b'<GetSystemCredentials cvnId="1" seq="2" />\n',
             b'<GetSystemCredentialsResp cvnId="1" username="root" password="Q2lwaGVy" seq="2" />\n'),
            ("url",
             b'<SetConfigURL cvnId="1" seq="3">\n' + url + b'</SetConfigURL>\n',
             b'<SetConfigURLResp cvnId="1" seq="3">\n' + url + b'</SetConfigURLResp>\n',
             b'<GetConfigURL cvnId="1" seq="4" />\n',
             b'<GetConfigURLResp cvnId="1" seq="4">\n' + url + b'</GetConfigURLResp>\n'),
            ("subscription mode without its timeout",
             b'<SetDECTSubscriptionMode cvnId="1" mode="Wildcard" timeout="60" seq="5" />\n',
             b'<SetDECTSubscriptionModeResp cvnId="1" mode="Wildcard" seq="5" />\n',
             b'<GetDECTSubscriptionMode cvnId="1" seq="6" />\n',
             b'<GetDECTSubscriptionModeResp cvnId="1" mode="Wildcard" seq="6" />\n'),
            ("auto create", b'<SetDevAutoCreate cvnId="1" enable="1" seq="7" />\n',
             b'<SetDevAutoCreateResp cvnId="1" enable="1" seq="7" />\n',
             b'<GetDevAutoCreate cvnId="1" seq="8" />\n',
             b'<GetDevAutoCreateResp cvnId="1" enable="1" seq="8" />\n'),
            ("prefix", b'<SetFACPrefix cvnId="1" prefix="#9" seq="9" />\n',
             b'<SetFACPrefixResp cvnId="1" prefix="#9" seq="9" />\n',
             b'<GetFACPrefix cvnId="1" seq="10" />\n',
             b'<GetFACPrefixResp cvnId="1" prefix="#9" seq="10" />\n'),
            ("system update", b'<SetSystemUpdate cvnId="1" timedUpdate="1" hour="3" seq="11" />\n',
             b'<SetSystemUpdateResp cvnId="1" timedUpdate="1" hour="3" seq="11" />\n',
             b'<GetSystemUpdate cvnId="1" seq="12" />\n',
             b'<GetSystemUpdateResp cvnId="1" timedUpdate="1" hour="3" seq="12" />\n'),
            ("trigger by its type",
             b'<SetSystemUpdateTrigger cvnId="1" triggerType="SipNotify" cfgUpdate="1" seq="13">\n'
             b'\t<files rfpSW="Mandatory" />\n</SetSystemUpdateTrigger>\n',
             b'<SetSystemUpdateTriggerResp cvnId="1" triggerType="SipNotify" cfgUpdate="1"'
             b' seq="13">\n\t<files rfpSW="Mandatory" />\n</SetSystemUpdateTriggerResp>\n',
             b'<GetSystemUpdateTrigger cvnId="1" triggerType="SipNotify" seq="14" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="1" triggerType="SipNotify" cfgUpdate="1"'
             b' seq="14">\n\t<files rfpSW="Mandatory" />\n</GetSystemUpdateTriggerResp>\n'),
            ("action", b'<TriggerSystemUpdateAction cvnId="1" action="startSwAct" seq="15" />\n',
             b'<TriggerSystemUpdateActionResp cvnId="1" action="startSwAct" seq="15" />\n',
             b'<GetSystemUpdateTrigger cvnId="1" triggerType="Manual" seq="16" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="1" triggerType="Manual" seq="16" />\n'),
        ]
        for case, set_req, set_resp, get_req, get_resp in cases:
            with self.subTest(case=case):
                self.assertEqual(c.ask(set_req), set_resp + b"\0")
                self.assertEqual(c.ask(get_req), get_resp + b"\0")
        # Another session of the same site sees the same settings.
        c2 = self.client(site)
        self.assertEqual(c2.ask(b'<GetFACPrefix cvnId="1" seq="1" />\n'),
                         b'<GetFACPrefixResp cvnId="1" prefix="#9" seq="1" />\n\0')

    def test_sari_is_the_one_the_open_reports(self):
        site = self.site()
        c = self.client(site)
        self.assertEqual(c.ask(b'<SetSARI cvnId="1" sari="0A0B0C0D0E" seq="1" />\n'),
                         b'<SetSARIResp cvnId="1" sari="0A0B0C0D0E" seq="1" />\n\0')
        self.assertEqual(c.ask(b'<GetSARI cvnId="1" seq="2" />\n'),
                         b'<GetSARIResp cvnId="1" sari="0A0B0C0D0E" seq="2" />\n\0')
        opened = c.ask(b'<Open cvnId="1" username="a" password="b" protocolVersion="53" seq="3" />\n')
        self.assertIn(b' sari="0A0B0C0D0E" ', opened)

    def test_versions_of_the_names_asked_for(self):
        c = self.client(self.site())
        self.assertEqual(
            c.ask(b'<GetVersions cvnId="1" Open="1" Ping="0" GetSARI="1" seq="1" />\n'),
            b'<GetVersionsResp cvnId="1" Open="1.0" GetSARI="1.0" seq="1" />\n\0')


if __name__ == "__main__":
    unittest.main()
