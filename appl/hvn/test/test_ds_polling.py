"""The data synchronisation polls its sites: the real hvn against four fake sites, with a
short tick. Each site is read in turn: limits, PARK and system name, then its users,
devices and conference rooms page by page, one DS request open per site, at most three
user pages a tick over all sites; after the first pass one page per site every 100 ticks.
Three of the sites lose an answer, refuse one or send one that is not XML, and still end
their pass. Order and counts are read from HVN's own trace (the tick's line and the page
requests, both written by the DS task) and from what each site recorded."""
import re
import unittest

from fakesite.xmldoc import parse
from hvnsites import SiteNet, received_of

TICK = re.compile(r"DS  : +signal DS_TIMER_NEXT_SYNC received$")
PAGE = re.compile(r"DS  : +\[(\d+),[0-9A-F]{8}\] QACL_(GETPPUSER|GETPPDEV|GETCONFERENCEROOM)_REQ"
                  r"  (?:UID|PPN|CRID)\[(\d+)\]  \(next \d+\)$")
USER_PAGE = re.compile(r"DS  : +\[\d+,[0-9A-F]{8}\] QACL_GETPPUSER_REQ  UID\[\d+\]  \(next 5\)$")
# DS's own requests: DS traces each with its reference, and QACL writes the reference
# (in decimal) beside the "seq" that the request carries to the site. The other modules
# speak to the sites too (Open, Subscribe, Ping; VCM's alignment also asks for the PARK).
DS_SENDING = re.compile(r"DS  : +sending +\[(\d+),([0-9A-F]{8})\]   QACL_\w+_REQ")
PAGE_SIZE = {"GetPPUser": 5, "GetPPDev": 5, "GetConferenceRoom": 10}
START = {"GetPPUser": "uid", "GetPPDev": "ppn", "GetConferenceRoom": "id"}


def records(cvn_id):
    """Twelve users, seven devices and three rooms."""
    return {
        "users": [{"uid": u, "num": "%d%02d" % (cvn_id, u), "name": "U%d" % u}
                  for u in range(1, 13)],
        "devices": [{"ppn": p, "ipei": "00077 %07d 1" % (cvn_id * 100 + p)} for p in range(1, 8)],
        "rooms": [{"id": r, "name": "R%d" % r} for r in range(3)],
    }


# Per site: its rules, the first ids its pages must ask for, and the lines it must cause.
SITES = {
    1: {"rules": [],
        "pages": {"GetPPUser": [1, 6, 11, 13], "GetPPDev": [1, 6, 8], "GetConferenceRoom": [0, 3]},
        "lines": []},
    # The second user page is never answered: the request times out, and after the wait
    # rule its first user is given up.
    2: {"rules": [{"match": {"element": "GetPPUser", "nth": 2}, "action": "drop"}],
        "pages": {"GetPPUser": [1, 6, 7, 12, 13], "GetPPDev": [1, 6, 8],
                  "GetConferenceRoom": [0, 3]},
        "lines": [r"CVNID\[002\] request \[[0-9A-F]{8}\] unanswered after \d+ ms: given up",
                  r"getUserResponse missing after 61 ticks from CVNID\[002\] ; expect "
                  r"UID\[00006\] and above"]},
    # The first device page is refused: nothing changes until the wait rule gives ppn 1 up.
    3: {"rules": [{"match": {"element": "GetPPDev", "nth": 1}, "action": "error"}],
        "pages": {"GetPPUser": [1, 6, 11, 13], "GetPPDev": [1, 2, 7, 8],
                  "GetConferenceRoom": [0, 3]},
        "lines": [r"\[3,[0-9A-F]{8}\]  get pp-dev request answered with EFailed: nothing changed",
                  r"getDeviceResponse missing after 61 ticks from CVNID\[003\] ; expect "
                  r"PPN\[00001\] and above"]},
    # The first room page comes back as no XML: HVN cannot match it, the request times out.
    4: {"rules": [{"match": {"element": "GetConferenceRoom", "nth": 1}, "action": "malformed"}],
        "pages": {"GetPPUser": [1, 6, 11, 13], "GetPPDev": [1, 6, 8],
                  "GetConferenceRoom": [0, 1, 3]},
        "lines": [r"CVNID\[004\] request \[[0-9A-F]{8}\] unanswered after \d+ ms: given up",
                  r"getConfRoomResponse missing after 61 ticks from CVNID\[004\] ; expect "
                  r"CRID\[00000\] and above"]},
}


class Polling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sites = {n: {"rules": s["rules"], **records(n)} for n, s in SITES.items()}
        cls.net = SiteNet(sites=sites, levels={"MAIN": 0, "DS": 0, "QACL": 2})
        try:
            # The time-out well above an answer's delay on a loaded machine (a page given up
            # in a slow pass is asked again only after 60 periods), and below the 60 ticks of
            # the wait rule, as by default (20 ticks), so that a lost page is given up once.
            cls.h = cls.net.start(durations={"ds_tick": 50, "ds_request_timeout": 2000})
            # Every site ends its first pass, the three with a lost answer too.
            for n in SITES:
                cls.h.wait_for(r"restartWithSlowSync\(CVNID\[%03d\]\)" % n, timeout=120)
        except BaseException:
            cls.net.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()

    def ds_requests(self, n):
        """What site n received of DS, in order: the documents whose "seq" QACL gave to a
        request that DS traced."""
        lines = list(self.h.lines)
        refs = set()
        for line in lines:
            m = DS_SENDING.search(line)
            if m and int(m.group(1)) == n:
                ref = int(m.group(2), 16)
                refs.add(ref - (1 << 32) if ref >= 1 << 31 else ref)  # QACL prints it signed
        return received_of(self.net.site(n), lines, n, refs)

    def test_each_site_reads_its_data_then_pages_in_order(self):
        for n, want in SITES.items():
            with self.subTest(site=n):
                got = self.ds_requests(n)
                names = [r.element for r in got]
                self.assertEqual(names[0], "Limits")
                first_users = names.index("GetPPUser")
                self.assertIn("GetPARK", names[:first_users])
                self.assertIn("GetSystemName", names[:first_users])
                # Users, then devices, then rooms, in the first pass.
                at = {}
                for element, starts in want["pages"].items():
                    pages = [(i, r) for i, r in enumerate(got) if r.element == element]
                    pages = pages[:len(starts)]
                    self.assertEqual([int(r.elem.get(START[element])) for _, r in pages], starts)
                    self.assertEqual({r.elem.get("maxRecords") for _, r in pages},
                                     {str(PAGE_SIZE[element])})
                    at[element] = [i for i, _ in pages]
                self.assertLess(max(at["GetPPUser"]), min(at["GetPPDev"]))
                self.assertLess(max(at["GetPPDev"]), min(at["GetConferenceRoom"]))
                # Every user the first pass's pages brought is read whole.
                rooms = min(at["GetConferenceRoom"])
                self.assertEqual(sorted({int(r.elem.get("uid")) for r in got[:rooms]
                                         if r.element == "GetPP"}),
                                 list(range(1, 13)) if n != 2 else
                                 [u for u in range(1, 13) if u != 6])
                for line in want["lines"]:
                    self.assertTrue(self.h.matching(line), line)

    def test_never_two_requests_open_at_one_site(self):
        """Each DS request reached the site after the site had answered the one before,
        unless that one was lost (no answer to pair it with)."""
        for n in SITES:
            with self.subTest(site=n):
                site = self.net.site(n)
                answered = {}
                for s in site.sent_documents():
                    elem = parse(s.data.rstrip(b"\0"))
                    if elem is not None and elem.get("seq") is not None:
                        answered.setdefault((s.session, elem.get("seq")), s.t)
                got = self.ds_requests(n)
                self.assertGreater(len(got), 10)
                for before, after in zip(got, got[1:]):
                    t = answered.get((before.session, before.seq))
                    if t is not None:
                        self.assertLessEqual(t, after.t, (before.element, after.element))

    def test_at_most_three_user_pages_between_tick_lines(self):
        counts, n = [], 0
        for line in list(self.h.lines):
            if TICK.search(line):
                counts.append(n)
                n = 0
            elif USER_PAGE.search(line):
                n += 1
        self.assertGreater(sum(counts), 16)  # the pages were seen at all
        self.assertLessEqual(max(counts), 3)

    def test_after_the_first_pass_one_page_per_site_every_100_ticks(self):
        h = self.h
        start = h.wait_for(r"restartWithSlowSync\(CVNID\[001\]\)")
        found = []
        i = start
        while len(found) < 3:
            i = h.wait_for(r"DS  : +\[1,[0-9A-F]{8}\] QACL_GET(PPUSER|PPDEV|CONFERENCEROOM)_REQ",
                           start=i + 1, timeout=120)
            found.append(i)
        ticks = [sum(1 for l in h.lines[a:b] if TICK.search(l)) for a, b in zip(found, found[1:])]
        self.assertEqual(ticks, [100, 100])

    def test_the_dump_shows_where_each_site_stands(self):
        lines = self.net.listing("ds dump cvn", "DS")
        self.assertIn("  idx: id  stat 'PARI      ' maxPPN maxUID maxCR maxReq reqUID actUID "
                      "reqPPN actPPN reqCRID actCRID -PUSR -CR Tick nT S O-Sub UDC s delay flt "
                      "'name                 ' 'system name              '", lines)
        for n in SITES:
            with self.subTest(site=n):
                rows = [l for l in lines if re.match(r"  +%d: %03d act  " % (n, n), l)]
                self.assertEqual(len(rows), 1, lines)
                row = rows[0]
                # PARK, limits and the request records of the site's LimitsResp.
                self.assertTrue(row.startswith("  %3d: %03d act  '1F%08X' 10000  10000  00100"
                                               "     20 " % (n, n, n)), row)
                # Connected, step 6 (a slow pass clears the site data bits), slow, its
                # system name.
                self.assertRegex(row, r" 1 6-000 [.U][.D][.C] S ")
                self.assertTrue(row.endswith("'%-25s'" % ("Site %d" % n)), row)
        self.assertIn("CVN - PARI map:  4 entries", lines)


if __name__ == "__main__":
    unittest.main()
