"""The fake site's own settings: what it answers to the system settings requests before and
after a Set, byte for byte, over plain TCP."""
import os
import tempfile
import unittest

from fakesite.cipher import AttrCipher
from fakesite.xmldoc import parse
from test_fakesite import FOLDER, SiteCase

# The switched-off URL a site reports by default: every field.
DEFAULT_URL = (b'enable="0" protocol="HTTP" host="" port="80" path="" sslMethod="Auto" '
               b'privateKeyPassword="" validateCerts="0" validateExpires="0" validateHostName="0" '
               b'allowNonConfTrustCerts="0" importCerts="0" nTrustedCertificates="0" '
               b'nLocalCertificates="0" nPrivateKeys="0"')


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
             b'<GetConfigURLResp cvnId="3" seq="4">\n\t<url ' + DEFAULT_URL +
             b' />\n</GetConfigURLResp>\n'),
            (b'<GetSystemUpdateTrigger cvnId="3" triggerType="Restart" seq="5" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="3" triggerType="Restart" cfgUpdate="0" '
             b'swUpdate="0" seq="5">\n\t<files cvnCfg="None" />\n</GetSystemUpdateTriggerResp>\n'),
            (b'<GetSystemUpdate cvnId="3" seq="7" />\n',
             b'<GetSystemUpdateResp cvnId="3" onRestart="0" timedUpdate="0" seq="7" />\n'),
            # Without the cipher's key no password of its own.
            (b'<GetSystemCredentials cvnId="3" seq="8" />\n',
             b'<GetSystemCredentialsResp cvnId="3" username="admin" seq="8" />\n'),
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
        # The fields the Set carries change, the others stay.
        url_now = (b'\t<url ' + DEFAULT_URL.replace(b'enable="0" protocol="HTTP" host="" port="80"',
                                                   b'enable="1" protocol="HTTPS" '
                                                   b'host="prov.example.net" port="443"') +
                   b'>\n\t\t<trustedCertificates key="A" />\n\t</url>\n')
        cases = [
            ("credentials",
             b'<SetSystemCredentials cvnId="1" username="root" password="Q2lwaGVy" seq="1" />\n',
             b'<SetSystemCredentialsResp cvnId="1" username="root" password="Q2lwaGVy" seq="1" />\n',
             b'<GetSystemCredentials cvnId="1" seq="2" />\n',
             b'<GetSystemCredentialsResp cvnId="1" username="root" password="Q2lwaGVy" seq="2" />\n'),
            ("url",
             b'<SetConfigURL cvnId="1" seq="3">\n' + url + b'</SetConfigURL>\n',
             b'<SetConfigURLResp cvnId="1" seq="3">\n' + url_now + b'</SetConfigURLResp>\n',
             b'<GetConfigURL cvnId="1" seq="4" />\n',
             b'<GetConfigURLResp cvnId="1" seq="4">\n' + url_now + b'</GetConfigURLResp>\n'),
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
             b'<SetSystemUpdateResp cvnId="1" onRestart="0" timedUpdate="1" hour="3" seq="11" />\n',
             b'<GetSystemUpdate cvnId="1" seq="12" />\n',
             b'<GetSystemUpdateResp cvnId="1" onRestart="0" timedUpdate="1" hour="3" seq="12" />\n'),
            ("trigger by its type",
             b'<SetSystemUpdateTrigger cvnId="1" triggerType="SipNotify" cfgUpdate="1" seq="13">\n'
             b'\t<files rfpSW="Mandatory" />\n</SetSystemUpdateTrigger>\n',
             b'<SetSystemUpdateTriggerResp cvnId="1" triggerType="SipNotify" cfgUpdate="1"'
             b' swUpdate="0" seq="13">\n\t<files cvnCfg="None" rfpSW="Mandatory" />\n'
             b'</SetSystemUpdateTriggerResp>\n',
             b'<GetSystemUpdateTrigger cvnId="1" triggerType="SipNotify" seq="14" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="1" triggerType="SipNotify" cfgUpdate="1"'
             b' swUpdate="0" seq="14">\n\t<files cvnCfg="None" rfpSW="Mandatory" />\n'
             b'</GetSystemUpdateTriggerResp>\n'),
            ("action", b'<TriggerSystemUpdateAction cvnId="1" action="startSwAct" seq="15" />\n',
             b'<TriggerSystemUpdateActionResp cvnId="1" action="startSwAct" seq="15" />\n',
             b'<GetSystemUpdateTrigger cvnId="1" triggerType="Manual" seq="16" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="1" triggerType="Manual" cfgUpdate="0"'
             b' swUpdate="0" seq="16">\n\t<files cvnCfg="None" />\n'
             b'</GetSystemUpdateTriggerResp>\n'),
        ]
        for case, set_req, set_resp, get_req, get_resp in cases:
            with self.subTest(case=case):
                self.assertEqual(c.ask(set_req), set_resp + b"\0")
                self.assertEqual(c.ask(get_req), get_resp + b"\0")
        # Another session of the same site sees the same settings.
        c2 = self.client(site)
        self.assertEqual(c2.ask(b'<GetFACPrefix cvnId="1" seq="1" />\n'),
                         b'<GetFACPrefixResp cvnId="1" prefix="#9" seq="1" />\n\0')

    def test_presets_of_the_scenario(self):
        site = self.site(settings={
            "ConfigURL": {"url": {"enable": 1, "host": "10.0.0.9"}},
            "DevAutoCreate": {"enable": 1},
            "SystemUpdate": {"onRestart": 1},
            "SystemUpdateTrigger": {"Restart": {"cfgUpdate": 1, "files": {"cvnCfg": "Optional"}}},
        })
        c = self.client(site)
        self.ask_each(c, [
            ("url", b'<GetConfigURL cvnId="1" seq="1" />\n',
             b'<GetConfigURLResp cvnId="1" seq="1">\n\t<url ' +
             DEFAULT_URL.replace(b'enable="0"', b'enable="1"').replace(b'host=""',
                                                                     b'host="10.0.0.9"') +
             b' />\n</GetConfigURLResp>\n'),
            ("auto create", b'<GetDevAutoCreate cvnId="1" seq="2" />\n',
             b'<GetDevAutoCreateResp cvnId="1" enable="1" seq="2" />\n'),
            ("update", b'<GetSystemUpdate cvnId="1" seq="3" />\n',
             b'<GetSystemUpdateResp cvnId="1" onRestart="1" timedUpdate="0" seq="3" />\n'),
            ("restart trigger", b'<GetSystemUpdateTrigger cvnId="1" triggerType="Restart" seq="4" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="1" triggerType="Restart" cfgUpdate="1"'
             b' swUpdate="0" seq="4">\n\t<files cvnCfg="Optional" />\n'
             b'</GetSystemUpdateTriggerResp>\n'),
            ("another trigger as by default",
             b'<GetSystemUpdateTrigger cvnId="1" triggerType="SipNotify" seq="5" />\n',
             b'<GetSystemUpdateTriggerResp cvnId="1" triggerType="SipNotify" cfgUpdate="0"'
             b' swUpdate="0" seq="5">\n\t<files cvnCfg="None" />\n'
             b'</GetSystemUpdateTriggerResp>\n'),
        ])
        for bad in ({"Nothing": {"a": 1}}, {"SystemUpdateTrigger": {"Never": {}}}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                self.site(settings=bad)

    def test_events_after_each_set_when_asked(self):
        for events in (False, True):
            with self.subTest(settings_events=events):
                c = self.client(self.site(settings_events=events))
                # The event comes after its answer and shows the whole group.
                sets = [
                    (b'<SetFACPrefix cvnId="1" prefix="#9" seq="1" />\n',
                     b'<SetFACPrefixResp cvnId="1" prefix="#9" seq="1" />\n',
                     b'<EventFACPrefixCnf cvnId="1" prefix="#9" />\n'),
                    (b'<SetSystemUpdateTrigger cvnId="1" triggerType="Restart" cfgUpdate="1"'
                     b' seq="2" />\n',
                     b'<SetSystemUpdateTriggerResp cvnId="1" triggerType="Restart" cfgUpdate="1"'
                     b' swUpdate="0" seq="2">\n\t<files cvnCfg="None" />\n'
                     b'</SetSystemUpdateTriggerResp>\n',
                     b'<EventSystemUpdateTriggerCnf cvnId="1" triggerType="Restart" cfgUpdate="1"'
                     b' swUpdate="0">\n\t<files cvnCfg="None" />\n'
                     b'</EventSystemUpdateTriggerCnf>\n'),
                ]
                for request, answer, event in sets:
                    self.assertEqual(c.ask(request), answer + b"\0")
                    if events:
                        self.assertEqual(c.doc(), event + b"\0")
                # A Get is followed by no event.
                self.assertEqual(c.ask(b'<GetFACPrefix cvnId="1" seq="3" />\n'),
                                 b'<GetFACPrefixResp cvnId="1" prefix="#9" seq="3" />\n\0')

    def test_credentials_with_the_ciphers_key(self):
        cipher = AttrCipher.generate()
        key_path = os.path.join(tempfile.mkdtemp(dir=FOLDER), "attr_key.pem")
        with open(key_path, "wb") as f:
            f.write(cipher.pem())
        site = self.site(attr_key=key_path,
                         settings={"SystemCredentials": {"username": "hvn", "password": "pw 1"}})
        c = self.client(site)
        got = parse(c.ask(b'<GetSystemCredentials cvnId="1" seq="1" />\n')[:-1])
        self.assertEqual(got.get("username"), "hvn")
        self.assertEqual(cipher.decrypt(got.get("password")), "pw 1")
        sent = cipher.encrypt("new & <pw>")
        got = parse(c.ask(('<SetSystemCredentials cvnId="1" password="%s" seq="2" />\n'
                           % sent).encode())[:-1])
        self.assertNotEqual(got.get("password"), sent)  # enciphered anew, not echoed
        self.assertEqual(cipher.decrypt(got.get("password")), "new & <pw>")
        self.assertEqual(got.get("username"), "hvn")
        # One that does not decipher is refused and changes nothing.
        got = parse(c.ask(b'<SetSystemCredentials cvnId="1" password="AAAA" seq="3" />\n')[:-1])
        self.assertEqual(got.get("errCode"), "EInval")
        got = parse(c.ask(b'<GetSystemCredentials cvnId="1" seq="4" />\n')[:-1])
        self.assertEqual(cipher.decrypt(got.get("password")), "new & <pw>")
        # A site of its own key has a password from the start.
        got = parse(self.client(self.site(attr_key=key_path)).ask(
            b'<GetSystemCredentials cvnId="1" seq="1" />\n')[:-1])
        self.assertEqual(cipher.decrypt(got.get("password")), "admin")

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
