// A save of the PP records while they change: the records are copied slice by slice in
// short holds and rendered without the store's mutex, and the file still holds the
// records as of one instant (the snapshot), with every link between them resolved.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pp_set_util.h"
#include "qcnf_core_int.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_table.h"

namespace {

using Held = PpRecords;
Held held_records() { return pp_held_records(); }
void expect_equal_and_linked(const Held& want, const Held& got) {
  pp_expect_equal_and_linked(want, got);
}

Held g_at_snapshot;
void take_snapshot() { g_at_snapshot = held_records(); }

class PpSaveTest : public PpSetFixture {
 protected:
  void TearDown() override {
    qcnf_file_set_prepare_hook(nullptr);
    PpSetFixture::TearDown();
  }
  Held load_saved() {
    QcnfLock lock;
    EXPECT_TRUE(qcnf_core_load(path_.c_str()));
    EXPECT_TRUE(qcnf_pp_indexes_consistent());
    return held_records();
  }
};

// Changes made after the records were copied, in slices already copied, reach the file:
// the snapshot copies again what changed (a copy kept by mistake would show the old
// records), and the PP lines are not rendered within the snapshot's hold.
// A request that deletes the device of a pair and keeps its user.
void unbind_user(QcnfPp_t& pp) {
  pp.usr.rel_type = PP_REL_UNBOUND;
  pp.usr.ppn = 0;
}

Held g_expected;
void change_copied_records() {
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp(&pp, 3, 0), RV_OK);  // the pair of PPN 3 goes as a whole
  ASSERT_EQ(qcnf_set_pp(&pp, 1, 1, 0, pp_origin()), RV_OK);
  ASSERT_EQ(qcnf_get_pp(&pp, 600, 0), RV_OK);
  snprintf(pp.usr.name, sizeof pp.usr.name, "%s", "Renamed");
  snprintf(pp.usr.pin, sizeof pp.usr.pin, "%s", "97531");
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, pp_origin()), RV_OK);
  ASSERT_EQ(qcnf_get_pp(&pp, 900, 0), RV_OK);  // the device goes, its user stays unlinked
  unbind_user(pp);
  ASSERT_EQ(qcnf_set_pp(&pp, 1, 0, 0, pp_origin()), RV_OK);
  QcnfPp_t added = pp_new_pair(5000);
  ASSERT_EQ(qcnf_set_pp(&added, 0, 0, 0, pp_origin()), RV_OK);
  QcnfLock lock;
  g_expected = held_records();
}

TEST_F(PpSaveTest, ChangesAfterTheCopyAreSavedAsOfTheSnapshot) {
  for (uint32_t n = 1; n <= 1200; ++n) add_pair(n);  // five slices and more
  Held before;
  {
    QcnfLock lock;
    before = held_records();
  }
  qcnf_file_set_prepare_hook(change_copied_records);
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  qcnf_file_set_prepare_hook(nullptr);
  ASSERT_EQ(g_expected.devs.size(), before.devs.size() - 1);  // -2 +1
  ASSERT_EQ(g_expected.usrs.size(), before.usrs.size());      // -1 +1
  EXPECT_EQ(g_expected.usrs.at(600).name, std::string("Renamed"));
  EXPECT_EQ(g_expected.usrs.at(900).ppn, 0);
  const QcnfCoreState& st = qcnf_core_state();
  EXPECT_LT(st.snapshot_bytes * 20, st.last_size) << "PP lines rendered within the hold";
  expect_equal_and_linked(g_expected, load_saved());
}

// A change of a record that the save is about to read without the store's mutex: the
// change first copies the record as the snapshot held it, and the save writes that copy,
// not what it read (the pair is gone from the tables by then).
int g_unheld_changes = 0;
void delete_while_read(uint32_t id) {
  if (id != 600 || g_unheld_changes++ > 0) return;
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp(&pp, 600, 0), RV_OK);
  ASSERT_EQ(qcnf_set_pp(&pp, 1, 1, 0, pp_origin()), RV_OK);
}

TEST_F(PpSaveTest, AChangeWhileTheSaveReadsARecordIsNotSaved) {
  for (uint32_t n = 1; n <= 1200; ++n) add_pair(n);
  qcnf_pp_set_unheld_copy_hook(delete_while_read);
  g_unheld_changes = 0;
  qcnf_mark_changed();
  const bool saved = qcnf_file_save(take_snapshot) == RV_OK;
  qcnf_pp_set_unheld_copy_hook(nullptr);
  ASSERT_TRUE(saved);
  ASSERT_GE(g_unheld_changes, 1) << "no record was read without the mutex";
  QcnfPp_t pp{};
  EXPECT_NE(qcnf_get_pp(&pp, 600, 0), RV_OK) << "the pair was not deleted";
  ASSERT_EQ(g_at_snapshot.devs.count(600), 1u);
  ASSERT_EQ(g_at_snapshot.usrs.count(600), 1u);
  expect_equal_and_linked(g_at_snapshot, load_saved());
}

// Changes of every kind made after the snapshot, before a line is rendered (a rename, a
// new PIN, a pair deleted, a device unbound, a pair added, a slice emptied): the file
// holds the records as of the snapshot.
Held g_after_changes;
void change_after_snapshot() {
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp(&pp, 700, 0), RV_OK);
  snprintf(pp.usr.name, sizeof pp.usr.name, "%s", "After the snapshot");
  snprintf(pp.usr.pin, sizeof pp.usr.pin, "%s", "86420");
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, pp_origin()), RV_OK);
  ASSERT_EQ(qcnf_get_pp(&pp, 800, 0), RV_OK);
  ASSERT_EQ(qcnf_set_pp(&pp, 1, 1, 0, pp_origin()), RV_OK);
  ASSERT_EQ(qcnf_get_pp(&pp, 900, 0), RV_OK);
  unbind_user(pp);
  ASSERT_EQ(qcnf_set_pp(&pp, 1, 0, 0, pp_origin()), RV_OK);
  QcnfPp_t added = pp_new_pair(5000);
  ASSERT_EQ(qcnf_set_pp(&added, 0, 0, 0, pp_origin()), RV_OK);
  for (uint32_t n = 1025; n <= 1200; ++n) {  // the slice of ids 1024..1279 left empty
    ASSERT_EQ(qcnf_get_pp(&pp, n, 0), RV_OK);
    ASSERT_EQ(qcnf_set_pp(&pp, 1, 1, 0, pp_origin()), RV_OK);
  }
  QcnfLock lock;
  g_after_changes = held_records();
}

TEST_F(PpSaveTest, ChangesAfterTheSnapshotAreNotInTheFile) {
  for (uint32_t n = 1; n <= 1200; ++n) add_pair(n);
  qcnf_file_set_store_hook(change_after_snapshot);
  qcnf_mark_changed();
  const bool saved = qcnf_file_save(take_snapshot) == RV_OK;
  qcnf_file_set_store_hook(nullptr);
  ASSERT_TRUE(saved);
  ASSERT_EQ(g_at_snapshot.usrs.at(700).name, std::string("User 700"));
  ASSERT_EQ(g_after_changes.usrs.at(700).name, std::string("After the snapshot"));
  ASSERT_EQ(g_after_changes.devs.count(800), 0u);
  ASSERT_EQ(g_after_changes.devs.count(1100), 0u);
  expect_equal_and_linked(g_at_snapshot, load_saved());
}

// Reads during a save copy nothing for it, whatever they read (a whole listing); the
// first change of an id copies it once.
size_t g_copies_after_reads = 99, g_copies_after_change = 99;
void read_then_change() {
  std::vector<QcnfPpUsr_t> usrs(1300);
  std::vector<QcnfPpDev_t> devs(1300);
  ASSERT_EQ(qcnf_get_pp_usr_range(usrs.data(), 1, 1300), 1200);
  ASSERT_EQ(qcnf_get_pp_dev_range(devs.data(), 1, 1300), 1200);
  QcnfPp_t pp{};
  for (uint32_t n = 1; n <= 1200; n += 7) ASSERT_EQ(qcnf_get_pp(&pp, n, 0), RV_OK);
  g_copies_after_reads = qcnf_pp_kept_copies();
  ASSERT_EQ(qcnf_get_pp(&pp, 10, 0), RV_OK);
  for (const char* name : {"Changed once", "Changed twice"}) {
    snprintf(pp.usr.name, sizeof pp.usr.name, "%s", name);
    ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, pp_origin()), RV_OK);
  }
  g_copies_after_change = qcnf_pp_kept_copies();
}

TEST_F(PpSaveTest, ReadsDuringASaveCopyNothingAndAChangeCopiesItsIdOnce) {
  for (uint32_t n = 1; n <= 1200; ++n) add_pair(n);
  // Loaded from the file, so that the reads decipher the records' texts first.
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  load_saved();
  qcnf_file_set_store_hook(read_then_change);
  qcnf_mark_changed();
  const bool saved = qcnf_file_save(take_snapshot) == RV_OK;
  qcnf_file_set_store_hook(nullptr);
  ASSERT_TRUE(saved);
  EXPECT_EQ(g_copies_after_reads, 0u);
  EXPECT_EQ(g_copies_after_change, 1u);
  EXPECT_EQ(qcnf_pp_kept_copies(), 0u) << "copies left after the save";
  expect_equal_and_linked(g_at_snapshot, load_saved());
}

// Another thread changes records about every millisecond while a save runs (relinks,
// renames, deletes and adds): the file loads with the records the store held at the
// snapshot and every link resolved. The longest hold of the store's mutex is reported.
TEST_F(PpSaveTest, SaveWhileAnotherThreadChangesRecordsEveryMillisecond) {
  constexpr uint32_t kPairs = 3000;
  for (uint32_t n = 1; n <= kPairs; ++n) add_pair(n);
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    uint32_t round = 0;
    while (!stop) {
      ++round;
      const uint32_t ppn = 1 + (round * 7919) % kPairs;
      QcnfPp_t pp{};
      if (qcnf_get_pp(&pp, ppn, 0) == RV_OK) {
        switch (round % 3) {
          case 0:  // a new name
            snprintf(pp.usr.name, sizeof pp.usr.name, "Round %u", round);
            (void)qcnf_set_pp(&pp, 0, 0, 0, pp_origin());
            break;
          case 1:  // the pair goes and comes back under new ids
            if (qcnf_set_pp(&pp, 1, 1, 0, pp_origin()) == RV_OK) {
              QcnfPp_t again = pp_new_pair(ppn);
              (void)qcnf_set_pp(&again, 0, 0, 0, pp_origin());
            }
            break;
          default:  // the device goes, its user stays without one
            unbind_user(pp);
            (void)qcnf_set_pp(&pp, 1, 0, 0, pp_origin());
            break;
        }
        ++changes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (changes < 10) std::this_thread::yield();  // the changes are under way
  ASSERT_EQ(qcnf_file_save(take_snapshot), RV_OK);
  stop = true;
  changer.join();
  const QcnfCoreState& st = qcnf_core_state();
  RecordProperty("longest_hold_us", static_cast<int>(st.save_hold_max_ns / 1000));
  RecordProperty("changes", changes.load());
  EXPECT_LT(st.snapshot_bytes * 20, st.last_size);
  expect_equal_and_linked(g_at_snapshot, load_saved());
}

// A change into a table whose next 2 MiB are not resident yet has them made resident by
// the populating thread, so the change after it finds them so (no growth under the
// store's mutex).
TEST(PpTable, TheNextStepIsMadeResidentAheadOfTheWrites) {
  struct Rec {
    char bytes[4096];
  };
  static PpLazyTable<Rec, 2048> table;  // 8 MiB: four steps
  table.for_write(0)->bytes[0] = 1;
  pp_populate_wait_idle();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto resident = [&](size_t rec) {
    unsigned char v = 0;
    auto* at = reinterpret_cast<char*>(table.at(rec));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(page - 1));
    return mincore(start, page, &v) == 0 && (v & 1);
  };
  EXPECT_TRUE(resident(511));  // the step written into
  EXPECT_TRUE(resident(512));  // the next one, ahead
  EXPECT_TRUE(resident(1023));
  table.reset();  // all zero again, the first step made resident again ahead
  pp_populate_wait_idle();
  EXPECT_TRUE(resident(0));
  EXPECT_EQ(table.peek(0)->bytes[0], 0);
}

}  // namespace
