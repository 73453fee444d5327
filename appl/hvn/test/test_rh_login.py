"""Users who log in on a handset and out of it, in the real process against three fake sites
over TLS with RH's periods shortened. A known user who was on a handset at site A logs in at
a handset of site B: B is asked to create the user and links it, reports the move started,
A deregisters the user's SIP registration, B is acknowledged and completes, and DS takes
the user off A (statistics 19 and 20). When B never links the user the login ends unfinished
(statistic 23) and the user, who existed before, stays. A user the central configuration
does not know is made from the data B reports and ends up linked to B's handset. A logout
unlinks the user centrally, removes it from the site and ends soon after the site confirms
the removal. Site C takes part in nothing, except for a permanent user: one who logs in on
a handset at B has the handset made at the other sites and linked to it there."""
import unittest

from fakesite import hvnconfig
from fakesite.handsets import DEV, link_event, login_event
from test_ds_central import ipei
from test_rh_roaming import pari, roaming_at, start_roaming_net

SITE_A, SITE_B, SITE_C = 1, 2, 3
USER, NUMBER = 31, "3100"
DEV_A, DEV_B = 30, 40  # the user's handset at A, the handset at B it logs in on
LOCAL_A, LOCAL_UID_A, LOCAL_B = 8, 5, 9
NEW_UID_B = 1  # the id B gives the first user it makes
GUEST = "7777"  # a number the central configuration does not know

INIT_AT_B = {"element": "EventPPCnf", "children": [
    {"element": "pp", "attrs": {"ppn": LOCAL_B, "ppnSec": DEV_B, "roaming": "RoamingInit",
                                "cvnId": pari(SITE_B), "cvnIdAck": pari(SITE_B)}}]}


def linked_at_b(uid_sec=None, rel="Dynamic"):
    """B's report that it bound its user NEW_UID_B (global id uid_sec when it names one) to
    its handset, or unbound it."""
    user = {"uid": NEW_UID_B, "relType": rel}
    if uid_sec is not None:
        user["uidSec"] = uid_sec
    return {"element": "EventPPCnf", "children": [
        {"element": "user", "attrs": user},
        {"element": "pp", "attrs": {"ppn": LOCAL_B, "ppnSec": DEV_B, "relType": rel}}]}


def event_rule(match, event, delay):
    return {"match": match, "action": "event", "params": dict(event, delay=delay)}


# B completes a move once it is acknowledged.
COMPLETE_AT_B = {"match": {"element": "SetPP", "child": {"pp": {"roaming": "RoamingAck"}}},
                 "action": "pp_event",
                 "params": {"pp": {"roaming": "RoamingComplete", "cvnId": pari(SITE_B),
                                   "cvnIdAck": pari(SITE_B)}}}


def link_rules(match, uid_sec=None):
    """B links the user once the request `match` came, then starts the move."""
    return [event_rule(match, linked_at_b(uid_sec), 0.2), event_rule(match, INIT_AT_B, 0.6),
            COMPLETE_AT_B]


def site_settings(cvn, on_b):
    if cvn == SITE_C:
        return {}
    if cvn == SITE_B:
        b = {"devices": [{"ppn": LOCAL_B, "ppnSec": DEV_B, "ipei": ipei(DEV_B), "s": "Yes"}]}
        if on_b:
            b["users"] = [{"uid": NEW_UID_B, "uidSec": USER, "num": NUMBER, "name": "Rover",
                           "relType": "Dynamic", "ppn": LOCAL_B}]
            b["devices"][0].update(uid=NEW_UID_B, relType="Dynamic")
        return b
    a = {"devices": [{"ppn": LOCAL_A, "ppnSec": DEV_A, "ipei": ipei(DEV_A), "s": "Yes"}]}
    if not on_b:
        a["users"] = [{"uid": LOCAL_UID_A, "uidSec": USER, "num": NUMBER, "name": "Rover",
                       "relType": "Dynamic", "ppn": LOCAL_A, "timeStamp": 1700000000,
                       "timeStampAdmin": 1700000000}]
        a["devices"][0].update(uid=LOCAL_UID_A, relType="Dynamic")
    return a


def central_records(on_b):
    """The user on its handset at A (or, on_b, on the handset at B); both handsets complete
    at their sites."""
    ppn = DEV_B if on_b else DEV_A
    users = [hvnconfig.User(USER, NUMBER, name="Rover", ppn=ppn, rel=20)]
    devices = [hvnconfig.Device(d, ipei(d), uid=USER if d == ppn else 0, rel=20 if d == ppn else 0,
                                subscr=3, ppn_sec=loc, pari=pari(site), roaming=3)
               for d, loc, site in ((DEV_A, LOCAL_A, SITE_A), (DEV_B, LOCAL_B, SITE_B))]
    return hvnconfig.pp_lines(users, devices)


class Login(unittest.TestCase):
    def launch(self, rules_b=(), exit_ms=None, on_b=False, events_b=False, finish_long_ms=300):
        """events_b: B reports each change of its records (EventPPCnf with the record)."""
        sites = {c: site_settings(c, on_b) for c in (SITE_A, SITE_B, SITE_C)}
        sites[SITE_B]["rules"] = list(rules_b)
        if events_b:
            sites[SITE_B].update(pp_events=True, pp_event_records=True)
        self.net, self.h = start_roaming_net(self, sites, central_records(on_b), exit_ms,
                                             finish_long_ms)
        self.a, self.b, self.c = (self.net.site(s) for s in (SITE_A, SITE_B, SITE_C))
        # DS has matched the user's pair with the central one: it knows their local ids.
        self.h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[00%d\] NUM\['%s'\]"
                        % (SITE_B if on_b else SITE_A, NUMBER), timeout=120)
        for site in (self.a, self.b, self.c):
            site.wait_received("GetConferenceRoom", timeout=120)

    def user_row(self, pattern):
        """The cells of the "qcnf pp u" row that matches pattern: uid, uid2, ppn, ..."""
        mark = len(self.h.lines)
        self.h.send("qcnf pp u")
        line = self.h.lines[self.h.wait_for(pattern, start=mark)]
        cells = [c.strip() for c in line.split("|")]
        cells[0] = cells[0].split()[-1]  # after the log line's own head
        return cells

    def counted_once(self, stat_id):
        mark = len(self.h.lines)
        self.h.send("stat list %x" % stat_id)
        self.h.wait_for(r"STAT: %03X - .{34} \|\s*\d+\|\s*1\|" % stat_id, start=mark, timeout=30)

    def ended(self, kind, ppn=DEV_B, cvn=SITE_B):
        self.h.wait_for(r"\[%04d\]\[%02d\|00\] >> << state/event \[%s\] DELETE"
                        % (ppn, cvn, kind), timeout=60)

    def test_known_user_roams_from_a_to_b(self):
        self.launch(link_rules({"element": "CreatePPUser"}, uid_sec=USER))
        a, b, c = self.a, self.b, self.c
        b.push(login_event(NUMBER, LOCAL_B, ppn_sec=DEV_B, by_add_id=False))
        removed = a.wait_received("DeletePPUser", timeout=60)[0]
        self.ended("LOGIN_UNKNOWN")
        # A's deregistration event moved the login on, not its exit timer.
        self.h.wait_for(r"\[%04d\]\[02\|00\] >> << state/event \[LOGIN_UNKNOWN\] MOVED" % DEV_B,
                        timeout=5)
        # In its order: B makes the user, A deregisters it, B is acknowledged, A loses it.
        created = b.received("CreatePPUser")
        dereg = a.received("PPSIPDeregister")
        acks = roaming_at(b, "RoamingAck")
        self.assertEqual((len(created), len(dereg), len(acks)), (1, 1, 1))
        self.assertEqual(created[0].elem.child("user").get("num"), NUMBER)
        self.assertEqual((dereg[0].elem.get("uid"), dereg[0].elem.get("uidSec")),
                         (str(LOCAL_UID_A), str(USER)))
        self.assertLess(created[0].t, dereg[0].t)
        self.assertLess(dereg[0].t, acks[0].t)
        self.assertLess(acks[0].t, removed.t)
        self.assertEqual(removed.elem.get("uid"), str(LOCAL_UID_A))
        # Centrally the user is on the handset at B, under B's id for it.
        cells = self.user_row(r"\b%05X \| %05X \|" % (USER, NEW_UID_B))
        self.assertEqual(cells[2], "%05X" % DEV_B)
        self.counted_once(0x13)  # a user roaming attempt
        self.counted_once(0x14)  # and it succeeded
        self.assertEqual(c.received("CreatePPUser") + c.received("PPSIPDeregister"), [])

    def test_login_never_linked_keeps_the_user(self):
        # B makes the user but never links it: the login ends unfinished, B loses the user
        # again, and the central user, who existed before, stays on its handset at A.
        self.launch(exit_ms=4000)
        a, b = self.a, self.b
        b.push(login_event(NUMBER, LOCAL_B, ppn_sec=DEV_B))
        b.wait_received("CreatePPUser", timeout=60)
        self.h.wait_for(r"user login obviously not finished for number = \.%s\." % NUMBER,
                        timeout=60)
        self.ended("LOGIN_UNKNOWN")
        self.counted_once(0x17)  # a user login not authorized
        cells = self.user_row(r"\b%05X \|" % USER)
        self.assertEqual(cells[2], "%05X" % DEV_A)
        self.assertEqual(a.received("PPSIPDeregister"), [])

    def test_unknown_user_is_made_from_the_site_data(self):
        # The login text names no central user: B reports the user it made, HVN makes the
        # central user from it, gives B its global id, and the login ends linked at B.
        self.launch(link_rules({"element": "SetPP", "child": {"user": {"uid": str(NEW_UID_B)}},
                                "nth": 1}))
        b = self.b
        b.push(login_event(GUEST, LOCAL_B, ppn_sec=DEV_B))
        self.h.wait_for(r"state \[LOGIN_UNKNOWN\] IDLE -> WAIT_FOR_DATA", timeout=60)
        b.push({"element": "EventPPUserCnf", "children": [
            {"element": "user", "attrs": {"uid": NEW_UID_B, "uidSec": 0, "num": GUEST,
                                          "name": "Guest"}}]})
        self.ended("LOGIN_UNKNOWN")
        cells = self.user_row(r"\|\s*%s\s" % GUEST)
        self.assertEqual(cells[2], "%05X" % DEV_B)
        given = [r for r in b.received("SetPP") if r.elem.child("user") is not None]
        self.assertEqual(given[0].elem.child("user").get("uidSec"), str(int(cells[0], 16)))

    def test_logout_ends_once_the_site_confirms_the_removal(self):
        # B unbinds the user from its handset: the user is unlinked centrally and DS removes
        # it from B. B's report of the deletion is the answer the logout waits for: the
        # short period ends it then, not the long one.
        self.launch(on_b=True, events_b=True, finish_long_ms=60000)
        h, b = self.h, self.b
        b.push(link_event(NEW_UID_B, LOCAL_B, "Unbound", uid_sec=USER, ppn_sec=DEV_B))
        self.h.wait_for(r"\[%04d\]\[%02d\|00\] >> << state/event \[LOGOUT\] CREATE"
                        % (DEV_B, SITE_B), timeout=60)
        b.push(linked_at_b(USER, rel="Unbound"))
        removed = b.wait_received("DeletePPUser", timeout=60)[0]
        self.assertEqual(removed.elem.get("uid"), str(NEW_UID_B))
        confirmed = h.wait_for(r"\[%04d\]\[%02d\|00\] USR_DEL identified for id = %d"
                               % (DEV_B, SITE_B, USER), timeout=60)
        h.wait_for(r"\[%04d\]\[%02d\|00\] setFinishTransTimer: timeout = 300$" % (DEV_B, SITE_B),
                   start=confirmed, timeout=30)
        self.ended("LOGOUT")
        cells = self.user_row(r"\b%05X \|" % USER)
        self.assertEqual(cells[2], "00000")


def perm_site_settings(cvn):
    """Every site holds the permanent user, on no handset; B has the handset."""
    s = {"users": [{"uid": LOCAL_UID_A + cvn, "uidSec": USER, "num": NUMBER, "name": "Perm",
                    "permanent": "1", "timeStamp": 1700000000,
                    "timeStampAdmin": 1700000000}]}
    if cvn == SITE_B:
        s["devices"] = [{"ppn": LOCAL_B, "ppnSec": DEV_B, "ipei": ipei(DEV_B), "s": "Yes"}]
        s["rules"] = [COMPLETE_AT_B]
    return s


def perm_central_records():
    users = [hvnconfig.User(USER, NUMBER, name="Perm", permanent=True)]
    devices = [hvnconfig.Device(DEV_B, ipei(DEV_B), subscr=3, ppn_sec=LOCAL_B, pari=pari(SITE_B),
                                roaming=3)]
    return hvnconfig.pp_lines(users, devices)


class PermanentLogin(unittest.TestCase):
    def test_login_makes_the_handset_at_the_other_sites_and_links_it(self):
        # A permanent user on no handset logs in at B: linked centrally at once; once B
        # completes, the loop makes the handset at A and C (CreatePPDev) and links the user
        # to it there with the site's new id (SetPP).
        # The loop's transaction lives for the short period only, unless a link is answered:
        # long enough here that the sites' answers never race it.
        sites = {c: perm_site_settings(c) for c in (SITE_A, SITE_B, SITE_C)}
        net, h = start_roaming_net(self, sites, perm_central_records(), finish_short_ms=60000)
        for c in (SITE_A, SITE_B, SITE_C):
            h.wait_for(r"qcnfUsrDev\[0x[0-9A-F]+\] CVNID\[%03d\] NUM\['%s'\]" % (c, NUMBER),
                       timeout=120)
        a, b, c = (net.site(s) for s in (SITE_A, SITE_B, SITE_C))
        for site in (a, b, c):
            site.wait_received("GetConferenceRoom", timeout=120)
        b.push(login_event(NUMBER, LOCAL_B, ppn_sec=DEV_B))
        h.wait_for(r"state \[LOGIN_KNOWN\] IDLE -> WAIT_FOR_INIT", timeout=60)
        b.push(INIT_AT_B)
        h.wait_for(r"\[%04d\]\[02\|00\] PERM USER LOOP \[type=4\]created" % DEV_B, timeout=60)
        for site, cvn in ((a, SITE_A), (c, SITE_C)):
            made = site.wait_received("CreatePPDev", timeout=60)[0]
            self.assertEqual(made.elem.child("pp").get("ppnSec"), str(DEV_B))
            local = [p for p in site.db.all(DEV) if p.get("ppnSec") == str(DEV_B)]
            self.assertEqual(len(local), 1, "the handset made once at site %d" % cvn)
            ppn = local[0]["ppn"]
            site.wait(lambda: any(self.links(r, ppn) for r in site.received("SetPP")),
                      timeout=60, what="the link at site %d" % cvn)
            link = next(r for r in site.received("SetPP") if self.links(r, ppn))
            self.assertLess(made.t, link.t)
            self.assertEqual(link.elem.child("user").get("uid"), str(LOCAL_UID_A + cvn))
        self.assertEqual(b.received("CreatePPDev"), [])

    @staticmethod
    def links(req, ppn):
        """Whether a SetPP binds a user to the site's handset ppn."""
        pp, user = req.elem.child("pp"), req.elem.child("user")
        return pp is not None and user is not None and pp.get("ppn") == ppn

if __name__ == "__main__":
    unittest.main()
