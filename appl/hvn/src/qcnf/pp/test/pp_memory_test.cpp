// Where a PP change's memory comes from: the indexes and the change notifications live in
// the store's own memory, so that changes do not grow the heap (whose new pages fault in
// under the store's mutex), and freed notification blocks are taken again.
#include <gtest/gtest.h>

#include <string>

#include "pp_set_util.h"
#include "qcnf_notify_pool.h"
#include "qcnf_pp_index.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; g++ ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Bytes the process holds on the heap (the sanitizers' heap in the test builds).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Far below what index nodes or notifications of the records would take from the heap
// (several MB here), far above what the test's own bookkeeping may.
constexpr size_t kHeapSlack = 512 * 1024;

class PpMemoryTest : public PpSetFixture {};

// Keys of 40 characters, longer than a string keeps without memory of its own.
std::string long_add_id(uint32_t n) {
  return "badge-" + std::string(28, 'x') + std::to_string(100000 + n);
}

TEST_F(PpMemoryTest, IndexesTakeNoHeapAndKnowOnlyTheCurrentKeys) {
  constexpr uint32_t kRecords = 20000;
  QcnfLock lock;
  const size_t heap_before = heap_in_use();
  for (uint32_t id = 1; id <= kRecords; ++id) {
    ASSERT_EQ(insert_user(id, pp_number(id), long_add_id(id), true), PpSlotResult::kOk) << id;
    ASSERT_EQ(insert_device(id, pp_ipei(id)), PpSlotResult::kOk) << id;
  }
  EXPECT_LT(heap_in_use(), heap_before + kHeapSlack);

  // Every user goes and another comes in its slot with other keys: the indexes know only
  // the new keys.
  for (uint32_t id = 1; id <= kRecords; ++id) ASSERT_EQ(qcnf_pp_usr_erase(id), PpSlotResult::kOk);
  for (uint32_t id = 1; id <= kRecords; ++id)
    ASSERT_EQ(insert_user(id, pp_number(kRecords + id), long_add_id(kRecords + id), true),
              PpSlotResult::kOk)
        << id;
  EXPECT_LT(heap_in_use(), heap_before + kHeapSlack);
  for (uint32_t id : {1u, kRecords / 2, kRecords}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(qcnf_pp_usr_by_number(pp_number(id).c_str()), nullptr);
    EXPECT_EQ(qcnf_pp_usr_by_add_id(long_add_id(id).c_str()), nullptr);
    EXPECT_EQ(qcnf_pp_usr_by_number(pp_number(kRecords + id).c_str()), qcnf_pp_usr_if_used(id));
    EXPECT_EQ(qcnf_pp_usr_by_add_id(long_add_id(kRecords + id).c_str()), qcnf_pp_usr_if_used(id));
    EXPECT_EQ(qcnf_pp_dev_by_ipei(pp_ipei(id).c_str()), qcnf_pp_dev_if_used(id));
  }
  EXPECT_TRUE(qcnf_pp_indexes_consistent());
}

// Notifications that wait for NH (here in its queue, unread) are the store's blocks: a
// few thousand new pairs take no heap, every notification carries its own record, and
// once they are freed the next changes take the same blocks again.
TEST_F(PpMemoryTest, WaitingNotificationsTakeNoHeapAndTheirBlocksAreTakenAgain) {
  constexpr uint32_t kPairs = 3000;  // two notifications each, fewer than NH's queue holds
  QcnfPp_t first = pp_new_pair(kPairs * 4);
  ASSERT_EQ(qcnf_set_pp(&first, 0, 0, 0, pp_origin()), RV_OK);
  take_notes();
  size_t first_round_used[kQcnfNotifySizes] = {};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t heap_before = heap_in_use();
    for (uint32_t n = 1; n <= kPairs; ++n) {
      QcnfPp_t pp = pp_new_pair(round * kPairs + n);
      ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, pp_origin()), RV_OK) << n;
    }
    EXPECT_LT(heap_in_use(), heap_before + kHeapSlack);
    const QcnfNotifyBlocks held = qcnf_notify_blocks(1);
    EXPECT_GE(held.in_use, kPairs);

    std::vector<CnfNote> notes = take_notes();
    ASSERT_EQ(notes.size(), 2 * kPairs);
    for (uint32_t n = 1; n <= kPairs; ++n) {
      const CnfNote& pair = notes[2 * (n - 1)];
      const CnfNote& moved = notes[2 * (n - 1) + 1];
      ASSERT_EQ(pair.group, QCNF_PP_PARAMS) << n;
      const QcnfPp_t rec = note_record<QcnfPp_t>(pair);
      ASSERT_STREQ(rec.usr.number, pp_number(round * kPairs + n).c_str()) << n;
      ASSERT_STREQ(rec.dev.ipei, pp_ipei(round * kPairs + n).c_str()) << n;
      ASSERT_EQ(rec.dev.uid, rec.usr.uid) << n;
      ASSERT_EQ(moved.group, QCNF_PP_MOVED_PARAMS) << n;
      ASSERT_EQ(note_record<QcnfPpMoved_t>(moved).ppn, rec.dev.ppn) << n;
    }
    for (int size = 0; size < kQcnfNotifySizes; ++size) {
      SCOPED_TRACE(size);
      const QcnfNotifyBlocks after = qcnf_notify_blocks(size);
      EXPECT_EQ(after.in_use, 0u);
      // The second round's notifications took the first round's blocks.
      if (round == 0) {
        first_round_used[size] = after.used;
      } else {
        EXPECT_EQ(after.used, first_round_used[size]);
      }
    }
  }
}

}  // namespace
