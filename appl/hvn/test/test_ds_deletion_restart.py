"""A user deleted centrally while one of its sites is away stays deleted across a restart of
HVN, a clean one ("hvn stop") or a kill: the record of the deletion is kept by the store, and
when the site comes back the user is deleted there, not created centrally again."""
import time
import unittest

from test_ds_prefilled import central_users
from test_ds_site_events import GLOBAL_UID, SiteEventsBase


class DeletionOutlivesRestart(SiteEventsBase):
    def deleted_durably_while_away(self):
        away = self.delete_while_away()
        # The record of the deletion is durable with the next tick.
        journal = self.conf + ".journal"
        deadline = time.monotonic() + 60
        while True:
            with open(journal, "rb") as f:
                if b"PPT|U|%d|" % GLOBAL_UID in f.read():
                    break
            self.assertLess(time.monotonic(), deadline, "deletion record not in the journal")
            time.sleep(0.1)
        return away

    def restart_and_return(self, away):
        h = self.net.start(durations={"ds_tick": 100})
        h.wait_for(r"records of central deletions taken from the store", timeout=60)
        self.return_and_expect_deleted(away)
        # The site's next pass (its user pages) finds nothing to bring back either.
        passes = len(away.received("GetPPUser"))
        away.wait(lambda: len(away.received("GetPPUser")) > passes, timeout=120,
                  what="next pass")
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(timeout=60), 0)
        self.assertNotIn("1000", central_users(self.conf))

    def test_deleted_user_stays_deleted_after_hvn_stop(self):
        away = self.deleted_durably_while_away()
        self.h.send("hvn stop")
        self.assertEqual(self.h.wait_exit(timeout=60), 0)
        self.restart_and_return(away)

    def test_deleted_user_stays_deleted_after_a_kill(self):
        away = self.deleted_durably_while_away()
        self.h.kill()
        for pipe in (self.h.proc.stdin, self.h.proc.stdout):
            pipe.close()
        self.restart_and_return(away)


if __name__ == "__main__":
    unittest.main()
