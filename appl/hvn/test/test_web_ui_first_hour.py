"""An operator's first hour in the browser UI against the real hvn (web/ui_first_hour.mjs,
driven as web/ui_test.mjs drives its scenarios): accounts made with the Add account dialog's
defaults, and a table of what the pages show against what HVN's store keeps."""
import json
import time
import unittest

from test_web_ui import BrowserCase

SARI = "1F10A2B3C4"
EVERY_ROW = {"logic": "and", "filters": []}


def only(field, value):
    return {"logic": "and", "filters": [{"field": field, "operator": "eq", "value": value}]}


class Steps(BrowserCase):
    def query(self, do, **members):
        """One request's answer over an administrator's session of its own (the pushes of
        the browser's changes that come before it are passed over)."""
        return self.in_session(lambda c: c.ask_past_events(do, **members), who="hvn")


class FirstHour(Steps):
    def account(self, name):
        acts = self.query("getAct", idx=0, cnt=20)["acts"]
        return next(a for a in acts if a["aNm"] == name)

    def must_change(self, name):
        return json.dumps(self.account(name)["aUc"])

    def test_accounts_made_with_the_dialog_defaults(self):
        self.start()
        self.browse("defaultAccounts", {"mustChange": self.must_change})


class StoreTruth(Steps):
    def test_pages_show_what_the_store_keeps(self):
        # A host that does not resolve fails within a second or two, whatever DNS there is.
        self.start(env={"RES_OPTIONS": "timeout:1 attempts:1"})
        steps = {"dropAdded": self.drop_added, "keyLockOf": self.key_lock_of,
                 "ipeiStored": self.ipei_stored, "setSari": self.set_sari}
        self.browse("storeTruth", steps)

    def drop_added(self, page):
        """Deletes what a row added on that page: sites beyond the three of the start, accounts
        but the administrator and the reader, every room, user and device."""
        async def drop(c):
            ask = c.ask_past_events
            if page == "Sites":
                for o in (await ask("getCvn", idx=1, cnt=20))["cvns"]:
                    if int(o["idx"]) > self.sites:
                        await ask("delCvn", cvn=o)
            elif page == "Accounts":
                for o in (await ask("getAct", idx=0, cnt=20))["acts"]:
                    if o["idx"] not in ("0000", "0001"):
                        await ask("delAct", act=o)
            elif page == "Rooms":
                for o in (await ask("getCRo", idx=0, cnt=20)).get("cros", []):
                    await ask("delCRo", cro=o)
            else:
                for o in (await ask("getUDv", take=100, skip=0, filter=EVERY_ROW)).get("udvs", []):
                    await ask("delUDv", udv=o)
            return "ok"
        return self.in_session(drop, who="hvn")

    def udv(self, field, value):
        return self.query("getUDv", take=1, skip=0, filter=only(field, value))["udvs"][0]

    def key_lock_of(self, number):
        return json.dumps(self.udv("puNu", number)["puKe"])

    def ipei_stored(self, ipei):
        return self.udv("pdIp", ipei)["pdIp"]

    def set_sari(self, _):
        self.h.send("qcnf sys setsari %s" % SARI)
        deadline = time.monotonic() + 20
        while self.query("getSys")["sys"]["sSa"] != SARI:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        return "ok"


if __name__ == "__main__":
    unittest.main()
