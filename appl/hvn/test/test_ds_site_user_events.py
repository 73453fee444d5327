"""A user changed or deleted at a site alone, in the real process against two fake sites that
report their changes with the events of one part each (EventPPUserCnf, EventPPDevCnf): the
user event reaches DS, which asks the site for the changed user and merges it, and takes a
deletion centrally and to the other site."""
import re
import unittest

from fakesite.handsets import USER
from test_ds_site_events import (GLOBAL_UID, IPEI, SiteEventsBase, conf_has, local_ppn, local_uid,
                                 site_settings)


class SiteUserEvents(SiteEventsBase):
    SITES = (1, 2)

    @staticmethod
    def settings(cvn):
        return {**site_settings(cvn), "pp_split_events": True}

    def test_a_user_changed_then_deleted_at_a_site_alone_reaches_ds(self):
        site, other, h = self.sites[1], self.sites[2], self.h
        ids = "CVNID[001]  locUID[%05d]  secUID[%05d]  NUM['1000']" % (local_uid(1), GLOBAL_UID)
        # Changed: the user event makes DS ask the site for the user, whose newer name is
        # then taken centrally.
        mark = len(h.lines)
        asked = len(site.received("GetPP"))
        site.db.clock = 2000000000
        site.db.local_edit(USER, local_uid(1), {"name": "Edited"})
        site.report_changes()
        h.wait_for(re.escape("dsPp_syncUsrFromCVN() " + ids), start=mark, timeout=60)
        self.wait_conf(lambda users: users.get("1000", (0, ""))[1].strip() == "Edited",
                       "the site's name centrally")
        self.assertTrue(any(r.elem.get("uid") == str(local_uid(1))
                            for r in site.received("GetPP")[asked:]))
        # Deleted: its fixed device goes with it, centrally and at the other site; the site
        # reports the user and the device each in an event of its own.
        marks = (len(other.received("DeletePPUser")), len(other.received("DeletePPDev")))
        mark = len(h.lines)
        site.db.local_delete(USER, local_uid(1))
        site.report_changes()
        h.wait_for(re.escape("dsPp_handleDeletedUsrByCVN() " + ids), start=mark, timeout=60)
        other.wait(lambda: len(other.received("DeletePPUser")) > marks[0], timeout=60,
                   what="DeletePPUser at site 2")
        self.assertEqual([r.elem.get("uid") for r in other.received("DeletePPUser")[marks[0]:]],
                         [str(local_uid(2))])
        self.assertEqual([r.elem.get("ppn") for r in other.received("DeletePPDev")[marks[1]:]],
                         [str(local_ppn(2))])
        self.wait_conf(lambda users: "1000" not in users, "the user gone centrally")
        self.assertFalse(conf_has(self.net.root, IPEI.encode()))
        self.assertEqual(len(site.received("DeletePPUser")), 0)


if __name__ == "__main__":
    unittest.main()
