"""VCM aligns the own settings of each connected site with the central configuration: the
real hvn against three fake sites. A provisioned site whose settings all differ gets every
Set in the order of its chain, each told to the site as "HVN request sent: ..."; a
provisioned PC site with equal settings gets only what differs for it; a site not
provisioned has a configuration URL that points here switched off. After a reconnection
only the subscription mode and the update action are sent again; a site event with a wrong
host has the URL restored; a new central FAC number reaches every site."""
import collections
import os
import re
import shutil
import tempfile
import unittest

import testcerts
from hvnproc import listen_port
from hvnsites import SiteNet, received_of

WAIT = 60  # seconds: generous, CI runs the tests in parallel under sanitizers
# What VCM asks of a site; VCM's requests carry the site's id as their reference, which QACL
# writes beside the "seq" that the request carries to the site.
VCM_ELEMENTS = {"GetPARK", "GetConfigURL", "SetConfigURL", "GetSystemCredentials",
                "SetSystemCredentials", "TriggerSystemUpdateAction", "GetDevAutoCreate",
                "SetDevAutoCreate", "GetFACPrefix", "SetFACPrefix", "GetSARI", "SetSARI",
                "GetHealthState", "GetDECTSubscriptionMode", "SetDECTSubscriptionMode",
                "GetSystemUpdate", "SetSystemUpdate", "GetSystemUpdateTrigger",
                "SetSystemUpdateTrigger", "ClientInfo"}
MAJOR = re.compile(r"^(hvn# )*\[\d{4}\] \S+ \S+ \*{4,5} ")
SARI = "1F10A2B3C4"
FAC = "*55"
PORT = listen_port()  # HVN's HTTPS port, which provisioned sites' URLs name
OPTIONAL = {"cfgUpdate": 1, "files": {"cvnCfg": "Optional"}}
TRIGGERS = ("Manual", "SipNotify", "ScheduledUpdate", "Restart")


def own_url(cvn_id, **over):
    return {"enable": 1, "protocol": "HTTPS", "host": "127.0.0.1", "port": PORT,
            "path": "/cfg/Cloud-ID-001B%08X" % cvn_id, "validateCerts": 1, **over}


SITES = {
    # Provisioned, every setting differs and the SARI is missing.
    1: {"sari": "", "settings": {"DevAutoCreate": {"enable": 1}}},
    # Provisioned PC platform: all as HVN wants it but the update times.
    2: {"cvn_platform": "ip-pc", "settings": {
        "ConfigURL": {"url": own_url(2)},
        "SystemCredentials": {"username": "hvn", "password": "hvn-site-pw"},
        "FACPrefix": {"prefix": FAC},
        "SystemUpdateTrigger": {t: OPTIONAL for t in TRIGGERS}}},
    # Not provisioned, with a URL that points here (another path), and no SARI.
    3: {"sari": "", "settings": {"ConfigURL": {"url": own_url(3, path="/x")}}},
    # Provisioned; reports each change with its event and answers the first GetConfigURL
    # only after the GetSystemUpdate behind it.
    4: {"settings_events": True,
        "rules": [{"match": {"element": "GetConfigURL", "nth": 1}, "action": "hold",
                   "params": {"until": "GetSystemUpdate"}}]},
}


def started(net, cvn_ids, **start):
    """HVN started against the net once each site's chain has ended with its SARI read; the
    net is stopped when that fails."""
    try:
        h = net.start(**start)
        for n in cvn_ids:
            h.wait_for(r"vcmSyncSARI\(sari='[0-9A-F]*', CVN=%d " % n, timeout=WAIT)
        return h
    except BaseException:
        net.stop()
        raise


def attrs_of(doc):
    return doc.elem.attrs if doc.elem is not None else {}


class Alignment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        key_dir = tempfile.mkdtemp()
        key = testcerts.attr_key(os.path.join(key_dir, "attr_key.pem"))
        sites = {n: {**s, "attr_key": key} for n, s in SITES.items()}
        fan = ("FAN|%-31s\r\n\r\n" % FAC).encode("ascii")
        cls.net = SiteNet(sites=sites, hvn_sites={n: {"provisioning": True} for n in (1, 2, 4)},
                          levels={"MAIN": 0, "QACL": 2, "VCM": 0}, central=fan)
        try:
            shutil.copy(key, os.path.join(cls.net.root, "var/opt/hvn/attr_key.pem"))
            shutil.rmtree(key_dir)
            # A closed session is seen and reopened at once; an update action at each pass.
            cls.h = cls.net.start(durations={"qc_check": 300, "vcm_trigger_gap": 1}, args=["-https", str(PORT)],
                                  env={"HVN_OWN_ADDRESS": "127.0.0.1"})
            # Each site's chain ends with its SARI read.
            for n in SITES:
                cls.h.wait_for(r"vcmSyncSARI\(sari='[0-9A-F]*', CVN=%d " % n, timeout=WAIT)
            cls.net.site(1).wait(lambda: cls.infos(1, "'SARI' -->"), timeout=WAIT,
                                 what="the SARI's ClientInfo")
        except BaseException:
            cls.net.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()

    @classmethod
    def vcm_requests(cls, n, start=0):
        """What site n received of VCM, in order, from its start-th document on."""
        return [d for d in received_of(cls.net.site(n), cls.h.lines, n, {n}, start)
                if d.element in VCM_ELEMENTS]

    @classmethod
    def infos(cls, n, prefix="", start=0):
        return [attrs_of(d).get("info") for d in cls.vcm_requests(n, start)
                if d.element == "ClientInfo"
                and attrs_of(d).get("info", "").startswith("HVN request sent: " + prefix)]

    def names(self, docs):
        """Element names, a trigger request with its type."""
        return [d.element + ("(%s)" % attrs_of(d)["triggerType"]
                             if "Trigger" in d.element and "triggerType" in attrs_of(d) else "")
                for d in docs]

    def test_1_the_policy_lines(self):
        lines = [l for l in self.h.lines if "Sync all connected CVNs " in l]
        want = ["having no SARI with the HVN configured one (if any)",
                "to be provisioned with the HVN 'ConfigUrl', system credentials and update "
                "trigger",
                "to use HTTPS port %d" % PORT,
                "- set 'DevAutoCreate' --> disable",
                "- set 'FACPrefix' with the HVN configured one",
                "- set 'DECTSubscriptionMode' with the HVN configured one"]
        self.assertEqual(len(lines), 6, lines)
        for line, text in zip(lines, want):
            self.assertTrue(line.endswith("Sync all connected CVNs " + text), line)

    def test_2_a_provisioned_site_whose_settings_all_differ(self):
        got = self.vcm_requests(1)
        gets = ["GetConfigURL", "GetDevAutoCreate", "GetFACPrefix", "GetHealthState",
                "GetDECTSubscriptionMode", "GetSystemUpdate", "GetSystemUpdateTrigger(Manual)",
                "GetSystemUpdateTrigger(SipNotify)", "GetSystemUpdateTrigger(ScheduledUpdate)"]
        self.assertEqual(self.names(got), [
            "GetPARK", "SetDECTSubscriptionMode", "ClientInfo", *gets,
            "SetConfigURL", "ClientInfo", "GetSystemCredentials",
            "SetDevAutoCreate", "ClientInfo",
            "SetFACPrefix", "ClientInfo",
            "SetSystemUpdate", "ClientInfo", "GetSystemUpdateTrigger(Restart)",
            "SetSystemUpdateTrigger(Manual)", "SetSystemUpdateTrigger(SipNotify)",
            "SetSystemUpdateTrigger(ScheduledUpdate)",
            "SetSystemCredentials", "ClientInfo",
            "SetSystemUpdateTrigger(Restart)", "GetSARI",
            "SetSARI", "ClientInfo"])
        self.assertEqual(self.infos(1), [
            "HVN request sent: 'DECTSubscriptionMode' --> OFF ",
            "HVN request sent: 'ConfigURL' --> https://127.0.0.1:%d/cfg/Cloud-ID-001B00000001"
            % PORT,
            "HVN request sent: 'enable' of 'DevAutoCreate' --> disable",
            "HVN request sent: 'FACPrefix' --> '%s'" % FAC,
            "HVN request sent: System Update:  'Update on restart' --> activated  "
            "'Timed-controlled update' --> activated",
            "HVN request sent: 'SystemCredentials' --> username='hvn' password='******'",
            "HVN request sent: 'SARI' --> '%s'" % SARI])
        url = next(d for d in got if d.element == "SetConfigURL").elem.child("url").attrs
        self.assertEqual({k: url.get(k) for k in ("enable", "protocol", "host", "port", "path",
                                                  "sslMethod", "validateCerts",
                                                  "validateExpires", "importCerts")},
                         {"enable": "1", "protocol": "HTTPS", "host": "127.0.0.1",
                          "port": str(PORT), "path": "/cfg/Cloud-ID-001B00000001",
                          "sslMethod": "Auto", "validateCerts": "1", "validateExpires": "0",
                          "importCerts": "0"})
        # The site now holds what HVN wants; its password is the entry's.
        site = self.net.site(1)
        self.assertEqual(site.settings.get("SystemCredentials")[0]["username"], "hvn")
        self.assertEqual(site.settings.groups["SystemCredentials"].attrs["password"],
                         "hvn-site-pw")
        self.assertEqual(site.config.sari, SARI)
        for kind in TRIGGERS:
            attrs, children = site.settings.triggers[kind].attrs, site.settings.triggers[kind].children
            self.assertEqual(attrs["cfgUpdate"], "1", kind)
            self.assertEqual(children[0].get("cvnCfg"), "Optional", kind)
        self.assertFalse([l for l in self.h.lines if "hvn-site-pw" in l], "a password was logged")

    def test_2_a_provisioned_pc_site_with_equal_settings(self):
        got = self.vcm_requests(2)
        self.assertEqual([d.element for d in got if d.element.startswith(("Set", "Trigger"))],
                         ["SetDECTSubscriptionMode", "SetSystemUpdate",
                          "TriggerSystemUpdateAction"])
        self.assertEqual(self.infos(2), [
            "HVN request sent: 'DECTSubscriptionMode' --> OFF ",
            "HVN request sent: System Update:  'Timed-controlled update' --> activated",
            "HVN request sent: 'TriggerSystemUpdateAction' --> to sync the provisioning data "
            "files"])
        update = next(d for d in got if d.element == "SetSystemUpdate")
        self.assertNotIn("onRestart", attrs_of(update))
        self.assertEqual(attrs_of(update).get("timedUpdate"), "1")

    def test_2_a_site_not_provisioned(self):
        got = self.vcm_requests(3)
        self.assertEqual(self.names(got), [
            "GetPARK", "SetDECTSubscriptionMode", "ClientInfo", "GetConfigURL",
            "GetDevAutoCreate", "GetFACPrefix", "GetHealthState", "GetDECTSubscriptionMode",
            "GetSARI", "SetConfigURL", "ClientInfo", "SetFACPrefix", "ClientInfo", "SetSARI",
            "ClientInfo"])
        self.assertEqual(got[9].elem.child("url").attrs, {"enable": "0"})
        self.assertEqual(self.infos(3, "'ConfigURL'"),
                         ["HVN request sent: 'ConfigURL' --> enable=FALSE"])

    def test_2_answers_out_of_order_and_events_after_each_set(self):
        # The system update is read before the URL's answer and still set. The site's events
        # of the changes start reads again, which may cross a Set still on its way (VCM keeps
        # no record of its requests): a setting is set once or twice, never more, and the
        # site ends holding what HVN wants.
        h, site = self.h, self.net.site(4)
        site.wait(lambda: len(h.matching(r"vcmSyncSARI\(sari='[0-9A-F]*', CVN=4 ")) >= 2,
                  timeout=WAIT, what="the SARI read after the restart trigger and after its event")
        names = self.names(self.vcm_requests(4))
        self.assertLess(names.index("SetSystemUpdate"), names.index("SetConfigURL"))
        counts = collections.Counter(n for n in names if n.startswith("Set"))
        self.assertEqual(set(counts), {
            "SetConfigURL", "SetDECTSubscriptionMode", "SetFACPrefix", "SetSystemCredentials",
            "SetSystemUpdate", "SetSystemUpdateTrigger(Manual)",
            "SetSystemUpdateTrigger(Restart)", "SetSystemUpdateTrigger(ScheduledUpdate)",
            "SetSystemUpdateTrigger(SipNotify)"})
        self.assertLessEqual(max(counts.values()), 2, counts)
        url = site.settings.get("ConfigURL")[1][0].attrs
        self.assertEqual((url["enable"], url["host"], url["port"]), ("1", "127.0.0.1", str(PORT)))
        self.assertEqual(site.settings.get("SystemUpdate")[0],
                         {"onRestart": "1", "timedUpdate": "1"})
        self.assertEqual({k: site.settings.triggers[k].attrs["cfgUpdate"] for k in TRIGGERS},
                         {k: "1" for k in TRIGGERS})
        self.assertTrue(h.matching(r"rcv CONFIG URL Evt sig"))

    def test_3_console_and_events(self):
        h, site = self.h, self.net.site(1)
        # A wrong host in the site's event: the URL is restored.
        start = len(site.received())
        site.push({"element": "EventConfigURLCnf", "children": [
            {"element": "url", "attrs": own_url(1, host="10.9.9.9")}]})
        site.wait(lambda: [d for d in self.vcm_requests(1, start) if d.element == "SetConfigURL"],
                  timeout=WAIT, what="SetConfigURL after the event")
        url = next(d for d in self.vcm_requests(1, start)
                   if d.element == "SetConfigURL").elem.child("url").attrs
        self.assertEqual((url["host"], url["path"]), ("127.0.0.1", "/cfg/Cloud-ID-001B00000001"))
        # A site event that does not parse reaches no task: its trigger would need a Set.
        broken = len(h.lines)
        site.push({"element": "EventSystemUpdateTriggerCnf",
                   "attrs": {"triggerType": "Sideways", "cfgUpdate": 0}})
        h.wait_for(r"CVN\[001\].*xml parsing failed, event dropped", start=broken, timeout=WAIT)
        # A new central FAC number reaches every site, also those that have it.
        starts = {n: len(self.net.site(n).received()) for n in SITES}
        h.send("qcnf fac s")
        for n in SITES:
            with self.subTest(site=n):
                s = self.net.site(n)
                s.wait(lambda: self.infos(n, "'FACPrefix'", starts[n]), timeout=WAIT,
                       what="the FAC's ClientInfo")
                sets = [d for d in self.vcm_requests(n, starts[n]) if d.element == "SetFACPrefix"]
                self.assertEqual([attrs_of(d).get("prefix") for d in sets], ["*999"])
                self.assertEqual(self.infos(n, "'FACPrefix'", starts[n]),
                                 ["HVN request sent: 'FACPrefix' --> '*999'"])
        self.assertTrue(h.matching(re.escape("Synchronize all CVNs 'FACPrefix' --> '*999'")))
        # The broken event never reached VCM, which has heard of the FAC change since.
        self.assertFalse([l for l in h.lines[broken:] if "rcv SYSTEM UPDATE TRIGGER Evt" in l])
        # The console: help for a bad argument, stop and start without a level-4 line.
        mark = len(h.lines)
        h.send("vcm restart")
        h.wait_for(r"VCM commands:", start=mark, timeout=WAIT)
        mark = len(h.lines)
        h.send("vcm stop")
        h.send("vcm start")
        h.wait_for(r"Sync all connected CVNs to use HTTPS port %d" % PORT, start=mark,
                   timeout=WAIT)
        # A FAC change after the registrations: NH has handled them when VCM hears of it,
        # and VCM hears of it once.
        h.send("qcnf fac d")
        end = h.wait_for(re.escape("Synchronize all CVNs 'FACPrefix' --> ''"), start=mark,
                         timeout=WAIT)
        self.assertEqual(len([l for l in h.lines[mark:end + 1]
                              if "CB Send 'FAC_SETTING' to VCM" in l]), 1)
        self.assertEqual([l for l in h.lines[mark:] if MAJOR.search(l)], [])
        for n in SITES:
            self.net.site(n).wait(lambda: self.infos(n, "'FACPrefix' --> ''", starts[n]),
                                  timeout=WAIT, what="the FAC's removal")

    def test_4_after_a_reconnection_only_mode_and_update_action(self):
        site, h = self.net.site(1), self.h
        start = len(site.received())
        rounds = len(h.matching(r"vcmSyncSARI\(sari='[0-9A-F]*', CVN=1 "))
        site.close_sessions()
        site.wait(lambda: len(h.matching(r"vcmSyncSARI\(sari='[0-9A-F]*', CVN=1 ")) > rounds,
                  timeout=WAIT, what="the second pass's SARI")
        got = self.vcm_requests(1, start)
        self.assertEqual([d.element for d in got if d.element.startswith(("Set", "Trigger"))],
                         ["SetDECTSubscriptionMode", "TriggerSystemUpdateAction"])
        self.assertEqual(self.infos(1, start=start), [
            "HVN request sent: 'DECTSubscriptionMode' --> OFF ",
            "HVN request sent: 'TriggerSystemUpdateAction' --> to sync the provisioning data "
            "files"])


class ModeLimit(unittest.TestCase):
    """The central subscription mode against two plain sites, with one mode's time limit
    shortened (SHORT) and the other's left at its hour or day, so that only the short one
    can end while a test looks."""
    SHORT = None
    SITE_IDS = (1, 2)

    @classmethod
    def setUpClass(cls):
        if cls.SHORT is None:
            raise unittest.SkipTest("base class")
        cls.net = SiteNet(sites={n: {} for n in cls.SITE_IDS},
                          levels={"MAIN": 0, "QACL": 2, "VCM": 0})
        cls.h = started(cls.net, cls.SITE_IDS, durations={cls.SHORT: 1500})

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()

    def modes(self, n, start):
        """The modes (with the timeout, when sent) that VCM set at site n since start."""
        return [(attrs_of(d).get("mode"), attrs_of(d).get("timeout"))
                for d in received_of(self.net.site(n), self.h.lines, n, {n}, start)
                if d.element == "SetDECTSubscriptionMode"]

    def expect_modes(self, starts, want):
        for n in self.SITE_IDS:
            with self.subTest(site=n):
                self.net.site(n).wait(lambda: len(self.modes(n, starts[n])) >= len(want),
                                      timeout=WAIT, what="%d subscription modes" % len(want))
                self.assertEqual(self.modes(n, starts[n]), want)

    def starts(self):
        return {n: len(self.net.site(n).received()) for n in self.SITE_IDS}


class WildcardEnds(ModeLimit):
    SHORT = "vcm_wildcard"

    def test_wildcard_falls_back_to_off(self):
        starts, mark = self.starts(), len(self.h.lines)
        self.h.send("qcnf test mode wildcard")
        self.expect_modes(starts, [("Wildcard", "60"), ("Off", None)])
        self.h.wait_for(re.escape("Synchronize all CVNs 'DECTSubscriptionMode' --> WILDCARD "
                                  "(timeout=60 minutes) "), start=mark, timeout=WAIT)
        self.h.wait_for(re.escape("Synchronize all CVNs 'DECTSubscriptionMode' --> OFF "),
                        start=mark, timeout=WAIT)

    def test_on_to_wildcard_swaps_the_limits(self):
        starts, mark = self.starts(), len(self.h.lines)
        self.h.send("qcnf test mode on")
        self.h.wait_for(re.escape("Start 'subscription' timer for 24 hour"), start=mark,
                        timeout=WAIT)
        self.h.send("qcnf test mode wildcard")
        self.h.wait_for(re.escape("Stop 'subscription' timer"), start=mark, timeout=WAIT)
        self.expect_modes(starts, [("Configured", None), ("Wildcard", "60"), ("Off", None)])


class OnEnds(ModeLimit):
    SHORT = "vcm_on"

    def test_on_falls_back_to_off(self):
        starts = self.starts()
        self.h.send("qcnf test mode on")
        self.expect_modes(starts, [("Configured", None), ("Off", None)])

    def test_wildcard_kept_through_a_restart_of_vcm_and_a_reconnection(self):
        h, starts, mark = self.h, self.starts(), len(self.h.lines)
        h.send("qcnf test mode wildcard")
        self.expect_modes(starts, [("Wildcard", "60")])
        armed = h.wait_for(re.escape("Start 'wildcard' timer for 1 hour"), start=mark,
                           timeout=WAIT)
        # Started again with wildcard set, VCM keeps the running limit: a console start does
        # not prolong the open subscription.
        h.send("vcm stop")
        h.send("vcm start")
        # A site that becomes active again during wildcard is sent wildcard.
        site = self.net.site(1)
        again = len(site.received())
        rounds = len(h.matching(r"vcmSyncSARI\(sari='[0-9A-F]*', CVN=1 "))
        site.close_sessions()
        site.wait(lambda: len(h.matching(r"vcmSyncSARI\(sari='[0-9A-F]*', CVN=1 ")) > rounds,
                  timeout=WAIT, what="the second pass's SARI")
        self.assertEqual(self.modes(1, again)[:1], [("Wildcard", "60")])
        # Wildcard to on stops the wildcard limit; on's own then ends in off.
        starts, mark = self.starts(), len(h.lines)
        h.send("qcnf test mode on")
        h.wait_for(re.escape("Stop 'wildcard' timer"), start=mark, timeout=WAIT)
        rearmed = [l for l in h.lines[armed + 1:mark] if "Start 'wildcard' timer" in l]
        self.assertEqual(rearmed, [])
        self.expect_modes(starts, [("Configured", None), ("Off", None)])

class SiteHealth(unittest.TestCase):
    """A site's health as it reports it: every entry of its GetHealthState answer, then each
    EventHealthState, reaches the site's health details of the central configuration."""
    # Codes 1..21 but 6 and 11, an entry with code 0 (none) and a repeat of sync.
    HEALTH = ([{"component": c, "severity": "Warning", "reason": "w %s" % c, "reasonCode": i}
               for i, c in enumerate(("sync", "standby", "dbTransfer", "download", "rfp", "jma",
                                      "zmo", "zds", "usbMem", "sip", "sipCert",
                                      "axiProvisioningCommands", "provisioningServer",
                                      "dhcpServer", "cvnCertServer", "provCertServer",
                                      "supplicantCertServer", "supplicant", "elinConfig"), 1)]
              + [{"component": "none", "severity": "Error", "reason": "x", "reasonCode": 99}]
              + [{"component": "sync", "severity": "Error", "reason": "lost", "reasonCode": 42}])

    @classmethod
    def setUpClass(cls):
        cls.net = SiteNet(sites={1: {"health": cls.HEALTH}},
                          levels={"MAIN": 0, "QACL": 2, "VCM": 1})
        cls.h = started(cls.net, (1,))

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()

    def details(self):
        """The site's health details as the console lists them: (severity, reason code)."""
        mark = len(self.h.lines)
        self.h.send("qcnf vhs 1")
        self.h.wait_for(r"cvn health state details:", start=mark, timeout=WAIT)
        end = self.h.wait_for(r"QCNF: +\|\s*$", start=mark, timeout=WAIT)
        return [(m.group(1), int(m.group(2))) for m in
                (re.search(r"\|\s+\S.*: (\w+)\s+\[(\d+)\]", l) for l in self.h.lines[mark:end])
                if m]

    def test_1_the_answer_fills_every_reported_entity(self):
        h = self.h
        h.wait_for(re.escape("Health state from cvn=1: elinConfig              - Warning /  w "
                             "elinConfig"), timeout=WAIT)
        end = h.wait_for(re.escape("Health state from cvn=1: sync                    - Error /  "
                                   "lost"), timeout=WAIT)
        self.assertEqual(len([l for l in h.lines[:end + 1] if "Health state from cvn=1:" in l]), 20)
        # The record is written after the lines.
        self.net.site(1).wait(lambda: ("error", 42) in self.details(), timeout=WAIT,
                              what="the site's health details")
        got = self.details()
        self.assertEqual(sorted(c for _, c in got), list(range(2, 20)) + [42])
        self.assertEqual({s for s, c in got if c != 42}, {"warning"})

    def test_2_an_event_changes_its_one_entity(self):
        h, site = self.h, self.net.site(1)
        mark = len(h.lines)
        site.push({"element": "EventHealthState", "children": [{"element": "health", "attrs": {
            "component": "sync", "severity": "OK", "reason": "back", "reasonCode": 0}}]})
        h.wait_for(re.escape("Health state from cvn=1: sync                    - OK back"),
                   start=mark, timeout=WAIT)
        site.wait(lambda: ("error", 42) not in self.details(), timeout=WAIT,
                  what="sync back to OK")
        got = self.details()
        self.assertEqual(sorted(c for _, c in got), list(range(2, 20)))
        # An event without its reason code has its line and changes nothing; no exit.
        mark = len(h.lines)
        site.push({"element": "EventHealthState", "children": [{"element": "health", "attrs": {
            "component": "sip", "severity": "Error", "reason": "r"}}]})
        h.wait_for(re.escape("EventHealthState: 'reasonCode' missing in event CVN[1]"),
                   start=mark, timeout=WAIT)
        self.assertEqual(self.details(), got)
        self.assertIsNone(h.proc.poll())

if __name__ == "__main__":
    unittest.main()
