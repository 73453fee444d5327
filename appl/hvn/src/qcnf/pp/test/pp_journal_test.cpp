// The journal of PP changes beside the configuration file: what was made durable (one sync)
// comes back after a crash that left the file behind, a save folds the journal, a torn last
// batch is ignored, and a journal that does not continue the loaded file is not replayed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pp_set_util.h"
#include "qcnf_core_int.h"
#include "qcnf_cr.h"
#include "qcnf_journal.h"

namespace {

PpRecords held_records() { return pp_held_records(); }
void expect_same(const PpRecords& want, const PpRecords& got) {
  pp_expect_equal_and_linked(want, got);
}

class PpJournalTest : public PpSetFixture {
 protected:
  // A restart after a kill: the store loads from what is on disk, nothing saved before.
  PpRecords restart() {
    qcnf_test::clear_logs();
    {
      QcnfLock lock;
      EXPECT_TRUE(qcnf_core_load(path_.c_str()));
    }
    take_notes();
    EXPECT_TRUE(qcnf_pp_indexes_consistent());
    return held_records();
  }
  bool replay_logged() { return qcnf_test::log_contains("HVN was not stopped cleanly"); }
  // Renames user `uid`, moves its device to a new IPEI and adds a new pair: a batch.
  void change_some(uint32_t uid, uint32_t n) {
    QcnfPp_t pp{};
    ASSERT_EQ(qcnf_get_pp(&pp, 0, uid), RV_OK);
    snprintf(pp.usr.name, sizeof pp.usr.name, "Renamed %u", n);
    ASSERT_EQ(set(pp), RV_OK);
    QcnfPp_t added = pp_new_pair(n);
    ASSERT_EQ(set(added), RV_OK);
    take_notes();
  }
  void saved_base(uint32_t pairs) {
    for (uint32_t n = 1; n <= pairs; ++n) add_pair(n);
    qcnf_mark_changed();
    ASSERT_EQ(qcnf_flush_config_file(), 1);
  }
};

// Adds, renames, relinks and deletions made durable by one sync come back, byte for byte and
// with every index, after a restart that finds the file as the last save left it; the
// restart says in one line how many ids it replayed.
TEST_F(PpJournalTest, SyncedChangesSurviveACrashBeforeTheSave) {
  saved_base(20);
  change_some(3, 100);
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp(&pp, 5, 0), RV_OK);  // a pair goes as a whole
  ASSERT_EQ(set(pp, 1, 1), RV_OK);
  ASSERT_EQ(qcnf_get_pp(&pp, 7, 0), RV_OK);  // a device goes, its user stays unbound
  pp.usr.rel_type = PP_REL_UNBOUND;
  pp.usr.ppn = 0;
  ASSERT_EQ(set(pp, 1, 0), RV_OK);
  take_notes();
  const uint64_t last = qcnf_journal_last_seq();
  EXPECT_GT(last, qcnf_journal_durable_seq());
  EXPECT_GT(qcnf_journal_usr_seq(3), 0u);
  ASSERT_TRUE(qcnf_journal_sync());
  EXPECT_EQ(qcnf_journal_durable_seq(), last);
  const PpRecords want = held_records();
  expect_same(want, restart());
  EXPECT_TRUE(replay_logged());
  // The ids given out before the crash are taken: a new pair gets others.
  QcnfPp_t added = pp_new_pair(200);
  ASSERT_EQ(set(added), RV_OK);
  EXPECT_EQ(want.usrs.count(added.usr.uid), 0u);
  EXPECT_EQ(want.devs.count(added.dev.ppn), 0u);
}

// A save folds the journal: a restart after it replays nothing and loads the same records.
// Conference rooms made durable by one sync come back after a crash with their ids: a room
// added (whose id a site may have heard), one changed and one deleted since the last save;
// the next room added gets another id. A deletion record set with the erasure comes back too
// and holds the user's id back.
TEST_F(PpJournalTest, RoomsAndDeletionRecordsSurviveACrash) {
  saved_base(2);
  auto room = [](int id, const char* number, const char* name) {
    QcnfConfRoom_t r{};
    r.id = id;
    r.cvnid = 3;
    r.idsec = 9;
    snprintf(r.number, sizeof r.number, "%s", number);
    snprintf(r.name, sizeof r.name, "%s", name);
    snprintf(r.sippassword, sizeof r.sippassword, "%s", "pw");
    return r;
  };
  for (int id : {0, 1}) {
    QcnfConfRoom_t r = room(id, id ? "7001" : "7000", "Saved");
    ASSERT_EQ(qcnf_add_conf_room(&r, nullptr), RV_OK);
  }
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  QcnfConfRoom_t added = room(-1, "7002", "Added");
  ASSERT_EQ(qcnf_add_conf_room(&added, nullptr), RV_OK);
  EXPECT_EQ(added.id, 2);
  QcnfConfRoom_t changed = room(0, "7000", "Changed");
  ASSERT_EQ(qcnf_chg_conf_room(&changed, 0, nullptr), RV_OK);
  ASSERT_EQ(qcnf_del_conf_room(1, nullptr), RV_OK);
  EXPECT_GT(qcnf_journal_room_seq(2), qcnf_journal_durable_seq());
  QcnfPp_t gone{};
  ASSERT_EQ(qcnf_get_pp(&gone, 0, 2), RV_OK);
  ASSERT_EQ(set(gone, 1, 1), RV_OK);  // the pair goes
  ASSERT_TRUE(qcnf_journal_sync());
  (void)restart();
  EXPECT_TRUE(replay_logged());
  QcnfConfRoom_t got{};
  ASSERT_EQ(qcnf_get_conf_room(&got, 2), RV_OK);
  EXPECT_STREQ(got.number, "7002");
  EXPECT_STREQ(got.sippassword, "pw");
  ASSERT_EQ(qcnf_get_conf_room(&got, 0), RV_OK);
  EXPECT_STREQ(got.name, "Changed");
  ASSERT_EQ(qcnf_get_conf_room(&got, 1), RV_OK);
  EXPECT_EQ(got.id, -1);  // a free slot
  EXPECT_EQ(qcnf_get_num_conf_room(), 2);
  QcnfConfRoom_t next = room(-1, "7003", "Next");
  ASSERT_EQ(qcnf_add_conf_room(&next, nullptr), RV_OK);
  EXPECT_EQ(next.id, 1);  // the free slot, not the replayed room's
  // The deleted user's record came back with the batch; a new user does not take its id.
  EXPECT_EQ(qcnf_journal_tomb_of('U', 2), qcnf_journal_tomb_key(gone.usr.number));
  QcnfPp_t fresh = pp_new_pair(50);
  ASSERT_EQ(set(fresh), RV_OK);
  EXPECT_NE(fresh.usr.uid, 2);
}

TEST_F(PpJournalTest, TheNextSaveFoldsTheJournal) {
  saved_base(10);
  change_some(2, 50);
  ASSERT_TRUE(qcnf_journal_sync());
  struct stat before {};
  ASSERT_EQ(stat(qcnf_journal_path(), &before), 0);
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  struct stat after {};
  ASSERT_EQ(stat(qcnf_journal_path(), &after), 0);
  EXPECT_LT(after.st_size, before.st_size);
  const PpRecords want = held_records();
  expect_same(want, restart());
  EXPECT_FALSE(replay_logged());
}

// A change made durable while a save runs (after its snapshot) stays in the folded journal.
void change_during_save() {
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp(&pp, 0, 4), RV_OK);
  snprintf(pp.usr.name, sizeof pp.usr.name, "%s", "During save");
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, pp_origin()), RV_OK);
  ASSERT_TRUE(qcnf_journal_sync());
}

TEST_F(PpJournalTest, AChangeAfterTheSnapshotOutlivesTheFold) {
  saved_base(10);
  change_some(2, 50);
  ASSERT_TRUE(qcnf_journal_sync());
  qcnf_file_set_store_hook(change_during_save);
  qcnf_mark_changed();
  qcnf_test::clear_logs();
  (void)qcnf_flush_config_file();
  qcnf_file_set_store_hook(nullptr);
  // The journal was folded to the change the file lacks (it reads what it keeps back).
  EXPECT_FALSE(qcnf_test::log_contains("not folded"));
  take_notes();
  const PpRecords want = held_records();
  ASSERT_STREQ(want.usrs.at(4).name, "During save");
  const PpRecords got = restart();
  expect_same(want, got);
  EXPECT_TRUE(replay_logged());
  EXPECT_TRUE(qcnf_test::log_contains("not stopped cleanly: 1 user and 1 device ids"));
}

// A batch cut off by the crash is not applied; the batches before it are.
TEST_F(PpJournalTest, ATornLastBatchIsIgnored) {
  saved_base(10);
  change_some(2, 50);
  ASSERT_TRUE(qcnf_journal_sync());
  const PpRecords want = held_records();
  struct stat st {};
  ASSERT_EQ(stat(qcnf_journal_path(), &st), 0);
  change_some(3, 60);
  ASSERT_TRUE(qcnf_journal_sync());
  struct stat st2 {};
  ASSERT_EQ(stat(qcnf_journal_path(), &st2), 0);
  ASSERT_EQ(truncate(qcnf_journal_path(), st.st_size + (st2.st_size - st.st_size) / 2), 0);
  expect_same(want, restart());
  EXPECT_TRUE(replay_logged());
  // What comes next is appended behind the last whole batch and read again.
  change_some(4, 70);
  ASSERT_TRUE(qcnf_journal_sync());
  const PpRecords again = held_records();
  expect_same(again, restart());
}

// A journal beside a file it does not continue (another file put in its place) is set aside,
// not replayed over it.
TEST_F(PpJournalTest, AJournalOfAnotherFileIsNotReplayed) {
  saved_base(10);
  const std::string older = file_text();
  change_some(2, 50);
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  change_some(3, 60);
  ASSERT_TRUE(qcnf_journal_sync());
  const std::string journal = qcnf_journal_path();
  qcnf_test::write_file(path_, older);
  const PpRecords got = restart();
  EXPECT_FALSE(replay_logged());
  EXPECT_TRUE(qcnf_test::log_contains("does not continue the file loaded"));
  EXPECT_EQ(got.usrs.size(), 10u);
  EXPECT_EQ(access((journal + ".unused").c_str(), F_OK), 0);
}

}  // namespace
