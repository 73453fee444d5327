"""Conference rooms in the real process against two fake sites: a central room is created at
its site with its global id as idSec and follows "qcnf test cr move" to the other site and
to no site (its number kept centrally); the rooms a site holds that HVN does not know are
adopted (their texts adapted centrally, the room left at its site), a room whose number is a
central user's is deleted at its site with its reason; a site's own edit and deletion of a
room reach the central record."""
import os
import re
import unittest

from fakesite import hvnconfig
from fakesite.handsets import ROOM
from hvnsites import CONF, SiteNet

MOVED = "HVN: conference room deleted because moved to another cvn"
NUMBER_IN_USE = "HVN: conference room deleted:  confrence room number in use"


def conf_room_line(id, cvn, number, name="", idsec=0, ts=1700000000):
    """A CONF line as HVN writes it (no SIP user or password, no fixed port)."""
    return ("CONF|%3d|%3u|%3u|%10d|%-20s|%-31s|%-63s|%s|%5u|%5u\r\n"
            % (id, idsec, cvn, ts, name, number, "", " " * 128, 0, 0)).encode()


def central_rooms(path):
    """{number: (id, idsec, cvn, name)} of the CONF lines."""
    out = {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\r\n"):
            cols = line.decode("utf-8", "replace").split("|")
            if cols[0] == "CONF":
                out[cols[6].strip()] = (int(cols[1]), int(cols[2]), int(cols[3]), cols[5].strip())
    return out


SITE2_ROOMS = [
    {"id": 3, "name": "Room 1 ", "conferenceId": "900", "timeStamp": 1600000000},
    {"id": 4, "name": "a\tb", "conferenceId": "901", "timeStamp": 1600000000},
    {"id": 5, "name": "Taken", "conferenceId": "950", "timeStamp": 1600000000},
]


class Rooms(unittest.TestCase):
    def setUp(self):
        central = (hvnconfig.pp_lines([hvnconfig.User(1, "950")], [])
                   + conf_room_line(0, 1, "800", name="Hall") + b"\r\n")
        self.net = SiteNet(sites={1: {}, 2: {"rooms": SITE2_ROOMS}},
                           levels={"MAIN": 0, "DS": 2}, central=central)
        self.addCleanup(self.net.stop)
        self.h = self.net.start(durations={"ds_tick": 100})
        self.site1, self.site2 = self.net.site(1), self.net.site(2)
        self.conf = os.path.join(self.net.root, CONF)

    def wait_conf(self, predicate, what):
        self.site1.wait(lambda: predicate(central_rooms(self.conf)), timeout=60, what=what)

    def room_of(self, site, number):
        return next((r for r in site.db.all(ROOM) if r.get("conferenceId") == number), None)

    def test_a_central_room_is_created_at_its_site_and_moves_with_its_record(self):
        s1, s2, h = self.site1, self.site2, self.h
        s1.wait(lambda: self.room_of(s1, "800"), timeout=120, what="room 800 at site 1")
        created = [r for r in s1.received("CreateConferenceRoom")]
        self.assertEqual(len(created), 1)
        self.assertEqual(created[0].elem.child("room").get("idSec"), "0")
        self.assertNotIn("id", created[0].elem.child("room").attrs)
        local = self.room_of(s1, "800")["id"]
        self.wait_conf(lambda rooms: rooms.get("800", (0, -1))[1] == int(local),
                       "the local id in the central room")

        mark = len(h.lines)
        h.send("qcnf test cr move 0 2")
        h.wait_for(r"qcnf test: result 0$", start=mark)
        s1.wait(lambda: self.room_of(s1, "800") is None, timeout=60, what="room 800 gone")
        # A room pass of site 1 that still saw it may ask once more.
        deletes = s1.received("DeleteConferenceRoom")
        self.assertEqual({d.elem.get("id") for d in deletes}, {local})
        s1.wait(lambda: MOVED in [d.elem.get("info") for d in s1.received("ClientInfo")],
                timeout=60, what="the reason after the deletion")
        s2.wait(lambda: self.room_of(s2, "800"), timeout=60, what="room 800 at site 2")
        self.assertEqual(self.room_of(s2, "800")["idSec"], "0")

        mark = len(h.lines)
        h.send("qcnf test cr move 0 0")
        h.wait_for(r"qcnf test: result 0$", start=mark)
        s2.wait(lambda: self.room_of(s2, "800") is None, timeout=60, what="room 800 gone at 2")
        self.wait_conf(lambda rooms: rooms.get("800", (0, 0, -1))[2] == 0, "room 800 without site")
        self.assertEqual(central_rooms(self.conf)["800"][3], "Hall")
        self.assertIsNone(self.room_of(s1, "800"))

    def test_unknown_site_rooms_are_adopted_or_refused(self):
        s2 = self.site2
        self.wait_conf(lambda rooms: "900" in rooms and "901" in rooms, "rooms 900 and 901")
        rooms = central_rooms(self.conf)
        self.assertEqual(rooms["900"][1:], (3, 2, "Room 1"))
        self.assertEqual(rooms["901"][1:], (4, 2, "a b"))
        self.assertNotIn("950", rooms)
        # The site is told each global id; the central texts reach it by the next merge.
        for number, local in (("900", "3"), ("901", "4")):
            s2.wait(lambda: self.room_of(s2, number).get("idSec") == str(rooms[number][0]),
                    timeout=60, what="idSec of room %s" % number)
            self.assertEqual(self.room_of(s2, number)["id"], local)
        s2.wait(lambda: self.room_of(s2, "900")["name"] == "Room 1", timeout=120,
                what="the adapted name at the site")
        # The room whose number is a central user's is taken away with its reason.
        s2.wait(lambda: self.room_of(s2, "950") is None, timeout=60, what="room 950 deleted")
        s2.wait(lambda: NUMBER_IN_USE in [d.elem.get("info") for d in s2.received("ClientInfo")],
                timeout=60, what="the reason after the deletion")
        self.assertEqual([d.elem.get("id") for d in s2.received("DeleteConferenceRoom")], ["5"])

    def test_a_site_edit_and_deletion_reach_the_central_room(self):
        s2, h = self.site2, self.h
        self.wait_conf(lambda rooms: "900" in rooms, "room 900 adopted")
        s2.wait(lambda: self.room_of(s2, "900")["name"] == "Room 1", timeout=120,
                what="the first merge done")
        s2.db.clock = 2000000000
        s2.db.local_edit(ROOM, 3, {"name": "Edited"})
        s2.report_changes()
        self.wait_conf(lambda rooms: rooms.get("900", (0, 0, 0, ""))[3] == "Edited",
                       "the site's name centrally")
        s2.db.local_delete(ROOM, 3)
        s2.report_changes()
        self.wait_conf(lambda rooms: "900" not in rooms, "room 900 gone centrally")
        self.assertIsNone(self.room_of(s2, "900"))
        self.assertFalse(h.lines and any(re.search("not handled yet", l) for l in h.lines))


if __name__ == "__main__":
    unittest.main()
