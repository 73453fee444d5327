"""The browser UI's users and devices grid, conference rooms, configuration files and
statistics against the real hvn (web/ui_admin.mjs, driven as web/ui_test.mjs drives its
scenarios): the grid over a generated store of 50 000 users and 50 000 devices."""
import os
import time
import unittest

from fakesite import hvnconfig
from hvnproc import config_file
from test_qaxi_devices import ipei
from test_web_files import gzip_ok
from test_web_logstat import RECEIVED, all_counters
from test_web_udv import full_store
from test_web_ui import BrowserCase

# Every change reaches the browsers (a store without this line tells them of none).
EVERY_ROW = {"logic": "and", "filters": []}


def search_filter(text):
    """The filter of the users page's search for `text` in the view of all rows."""
    return {"logic": "and", "filters": [{"logic": "or", "filters": [
        {"field": f, "operator": "contains", "value": text} for f in ("puNm", "puNu", "pdIp")]}]}


class Users(BrowserCase):
    def test_grid_over_fifty_thousand_users_and_devices(self):
        users, devices = full_store()
        # User 1 and device 1 are a dynamic pair: one row.
        users[0].ppn, users[0].rel = 1, 20
        devices[0].uid, devices[0].rel = 1, 20
        # Loading a full-scale store takes a while in the sanitizer build on a loaded machine.
        self.start(store=hvnconfig.pp_lines(users, devices), timeout=240)
        self.h.wait_for(r"user/device rows: \d+", timeout=240)
        steps = {"udvTotal": lambda _: self.ask("getUDv", take=1, skip=0,
                                                filter=EVERY_ROW)["total"],
                 "userByNumber": self.user_by_number,
                 "ipei": ipei}
        for scenario in ("usersGrid", "usersLive", "usersKeyboard"):
            with self.subTest(scenario):
                self.browse(scenario, steps)

    def user_by_number(self, ask):
        """The grid's rows whose number is ask["number"], "name/device PPN" each, once they are
        ask["want"] (HVN's rows follow a change when its notification is handled), or as they
        are after 20 s."""
        only = {"logic": "and",
                "filters": [{"field": "puNu", "operator": "eq", "value": ask["number"]}]}
        deadline = time.monotonic() + 20
        while True:
            got = self.ask("getUDv", take=5, skip=0, filter=only).get("udvs", [])
            rows = " ".join("%s/%s" % (o["puNm"], o["dPpn"]) for o in got)
            if rows == ask["want"] or time.monotonic() > deadline:
                return rows
            time.sleep(0.1)


def room(n, number):
    return {"idx": "-1", "cNm": "room%d" % n, "cNu": number, "cSu": "", "cSp": "", "cPf": 0}


class Rooms(BrowserCase):
    def test_rooms(self):
        self.start()
        for n in range(1, 22):
            self.assertNotIn("errId", self.ask("addCRo", who="hvn", cro=room(n, "80%02d" % n)))
        steps = {"roomByNumber": self.room_by_number,
                 "addRoomElsewhere": lambda number: self.ask("addCRo", who="hvn",
                                                             cro=room(99, number))["cros"][0]["idx"]}
        self.browse("rooms", steps)

    def room_by_number(self, number):
        """The name of the stored room with that number ("" when there is none)."""
        rooms = []
        for first in (0, 20):
            rooms += self.ask("getCRo", idx=first, cnt=20).get("cros", [])
        return "".join(o["cNm"] for o in rooms if o["cNu"] == number)


class Configuration(BrowserCase):
    def test_downloads_stored_files_upload_and_activation(self):
        self.start()
        valid = os.path.join(self.root, "valid.txt")
        with open(valid, "wb") as f:
            f.write(config_file(hvnconfig.blocks(None, [hvnconfig.Site(7, "127.0.0.7",
                                                                       name="uploaded")])))
        steps = {"gzipTest": lambda path: "ok" if gzip_ok(path) else "corrupt",
                 "storedFile": lambda f: self.ask("getFile", who="hvn", **f).get("fCt", ""),
                 "validConfig": lambda _: valid,
                 "waitStopped": self.wait_stopped}
        self.browse("configuration", steps)
        with open(os.path.join(self.root, "var/opt/hvn/hvn_conf.txt"), "rb") as f:
            self.assertIn(b"uploaded", f.read())

    def wait_stopped(self, _):
        self.h.wait_for(r"qcnf requests hvn exit to activate new configuration file", 60)
        return "exit %d" % self.h.wait_exit(60)


class Statistics(BrowserCase):
    def test_counter_charts(self):
        # An hour row of 60 ms: the history fills within seconds.
        self.start(durations="stat_tick=1")
        self.browse("statistics", {"filledCounter": self.filled_counter})

    def filled_counter(self, _):
        """The name of the received-data counter once ten of its slots are filled."""
        deadline = time.monotonic() + 120
        while True:
            o = next(o for o in self.in_session(all_counters) if o["tNm"] == RECEIVED)
            if o["tRc"] >= 10:
                return o["tNm"]
            self.assertLess(time.monotonic(), deadline, o)
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
