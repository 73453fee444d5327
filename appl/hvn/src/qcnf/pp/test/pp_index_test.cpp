// PP tables and their indexes over the full capacity of 50 000 users and devices. Users
// go in as the file reader puts them (no PIN encipherment), which keeps the suite fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_pp.h"
#include "qcnf_pp_index.h"

namespace {

constexpr uint32_t kAll = QCNF_PP_MAX_UID;

std::vector<std::string> walk_keys(const PpIndex& index) {
  std::vector<std::string> keys;
  pp_avl_walk(
      index,
      [](const char* key, void*, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(key);
      },
      &keys);
  return keys;
}

// The index holds exactly `expected` (in ascending order) and every key finds its user.
void expect_numbers(const std::set<std::string>& expected) {
  std::vector<std::string> keys = walk_keys(qcnf_pp_number_index);
  ASSERT_EQ(keys.size(), expected.size());
  ASSERT_TRUE(std::equal(keys.begin(), keys.end(), expected.begin()));
  for (const std::string& k : expected) {
    QcnfPpUsr_t* u = qcnf_pp_usr_by_number(k.c_str());
    ASSERT_NE(u, nullptr) << k;
    ASSERT_STREQ(u->number, k.c_str());
    ASSERT_EQ(u, qcnf_pp_usr_if_used(u->uid));
  }
  EXPECT_EQ(qcnf_pp_usr_count(), static_cast<int>(expected.size()));
}

class PpIndexTest : public PpFixture {};

TEST_F(PpIndexTest, AscendingInsertOfAllUsersGivesSortedWalkAndLookups) {
  std::set<std::string> expected;
  for (uint32_t uid = 1; uid <= kAll; ++uid) {
    ASSERT_EQ(insert_user(uid, pp_number(uid), "", true), PpSlotResult::kOk) << uid;
    expected.insert(pp_number(uid));
  }
  expect_numbers(expected);
  void* v = nullptr;
  ASSERT_EQ(pp_avl_first(qcnf_pp_number_index, &v), 1);
  EXPECT_EQ(static_cast<QcnfPpUsr_t*>(v)->uid, 1u);
  ASSERT_EQ(pp_avl_last(qcnf_pp_number_index, &v), 1);
  EXPECT_EQ(static_cast<QcnfPpUsr_t*>(v)->uid, kAll);
  EXPECT_EQ(qcnf_pp_usr_by_number("999"), nullptr);
  // The 50 001st user has no slot.
  EXPECT_EQ(insert_user(kAll + 1, "77"), PpSlotResult::kIdInvalid);
}

TEST_F(PpIndexTest, RandomInsertsAndDeletesOfEveryShapeKeepTheIndexExact) {
  std::mt19937 rng(8);
  std::vector<uint32_t> uids(kAll);
  for (uint32_t i = 0; i < kAll; ++i) uids[i] = i + 1;
  std::shuffle(uids.begin(), uids.end(), rng);
  std::set<std::string> expected;
  for (uint32_t uid : uids) {
    ASSERT_EQ(insert_user(uid, pp_number(uid), "", true), PpSlotResult::kOk);
    expected.insert(pp_number(uid));
  }
  expect_numbers(expected);

  auto erase = [&](uint32_t uid) {
    ASSERT_EQ(qcnf_pp_usr_erase(uid), PpSlotResult::kOk) << uid;
    expected.erase(pp_number(uid));
    ASSERT_EQ(qcnf_pp_usr_by_number(pp_number(uid).c_str()), nullptr);
  };
  // Random half, then the smallest and greatest keys in turn (root and leaves of every
  // shape go), then a run from the middle.
  for (size_t i = 0; i < kAll / 2; ++i) erase(uids[i]);
  expect_numbers(expected);
  for (int i = 0; i < 2000 && !expected.empty(); ++i) {
    erase(qcnf_pp_usr_by_number(expected.begin()->c_str())->uid);
    erase(qcnf_pp_usr_by_number(expected.rbegin()->c_str())->uid);
  }
  expect_numbers(expected);
  std::vector<uint32_t> rest;
  for (const std::string& k : expected) rest.push_back(qcnf_pp_usr_by_number(k.c_str())->uid);
  for (size_t i = rest.size() / 2; i < rest.size(); ++i) erase(rest[i]);
  expect_numbers(expected);
  for (size_t i = 0; i < rest.size() / 2; ++i) erase(rest[i]);
  expect_numbers(expected);
  EXPECT_EQ(pp_avl_count(qcnf_pp_number_index), 0u);
  // Every slot is free again and can be reused.
  ASSERT_EQ(insert_user(uids[0], "123"), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_by_number("123")->uid, uids[0]);
}

TEST_F(PpIndexTest, DuplicateKeysAreRefused) {
  ASSERT_EQ(insert_user(1, "100"), PpSlotResult::kOk);
  EXPECT_EQ(insert_user(2, "100"), PpSlotResult::kNumberInUse);
  EXPECT_EQ(qcnf_pp_usr_if_used(2), nullptr);
  EXPECT_EQ(insert_user(1, "101"), PpSlotResult::kSlotInUse);

  // The bare index refuses the same key for another slot and keeps the first owner.
  QcnfPpUsr_t* first = qcnf_pp_usr_if_used(1);
  QcnfPpUsr_t* other = qcnf_pp_usr_slot(3);
  EXPECT_EQ(pp_avl_insert(qcnf_pp_number_index, "100", other), PpIndexResult::kExists);
  EXPECT_EQ(pp_avl_insert(qcnf_pp_number_index, first->number, first), PpIndexResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_by_number("100"), first);
  EXPECT_EQ(pp_avl_count(qcnf_pp_number_index), 1u);
  // A delete on behalf of a slot that does not own the key leaves it alone.
  EXPECT_EQ(pp_avl_delete(qcnf_pp_number_index, "100", other), PpIndexResult::kNotFound);
  EXPECT_EQ(qcnf_pp_usr_by_number("100"), first);
  EXPECT_EQ(pp_avl_insert(qcnf_pp_number_index, "", other), PpIndexResult::kEmptyKey);

  ASSERT_EQ(insert_user(2, "200", "badge-7"), PpSlotResult::kOk);
  EXPECT_EQ(insert_user(3, "300", "badge-7"), PpSlotResult::kAddIdInUse);
  // A refused user leaves neither its number indexed nor anything in its slot.
  EXPECT_EQ(qcnf_pp_usr_by_number("300"), nullptr);
  EXPECT_EQ(qcnf_pp_usr_slot(3)->number[0], '\0');
  EXPECT_TRUE(qcnf_pp_indexes_consistent());
  EXPECT_EQ(qcnf_pp_usr_set_add_id(1, "badge-7"), PpSlotResult::kAddIdInUse);
  EXPECT_EQ(qcnf_pp_usr_set_number(1, "200"), PpSlotResult::kNumberInUse);
  EXPECT_STREQ(qcnf_pp_usr_if_used(1)->number, "100");

  ASSERT_EQ(insert_device(1, pp_ipei(1)), PpSlotResult::kOk);
  EXPECT_EQ(insert_device(2, pp_ipei(1)), PpSlotResult::kIpeiInUse);
  EXPECT_EQ(qcnf_pp_dev_slot(2)->ppn, 0u);
  ASSERT_EQ(insert_device(2, pp_ipei(2)), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_dev_set_ipei(2, pp_ipei(1).c_str()), PpSlotResult::kIpeiInUse);
  EXPECT_EQ(qcnf_pp_dev_by_ipei(pp_ipei(2).c_str())->ppn, 2u);
}

TEST_F(PpIndexTest, AllDevicesFoundByIpeiAndIpeiChangesMoveTheKey) {
  for (uint32_t ppn = 1; ppn <= QCNF_PP_MAX_PPN; ++ppn)
    ASSERT_EQ(insert_device(ppn, pp_ipei(ppn)), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_dev_count(), static_cast<int>(QCNF_PP_MAX_PPN));
  std::vector<std::string> keys = walk_keys(qcnf_pp_ipei_index);
  ASSERT_EQ(keys.size(), QCNF_PP_MAX_PPN);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (uint32_t ppn = 1; ppn <= QCNF_PP_MAX_PPN; ppn += 997)
    EXPECT_EQ(qcnf_pp_dev_by_ipei(pp_ipei(ppn).c_str())->ppn, ppn);

  std::string fresh = pp_ipei(QCNF_PP_MAX_PPN + 5);
  ASSERT_EQ(qcnf_pp_dev_set_ipei(77, fresh.c_str()), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_dev_by_ipei(pp_ipei(77).c_str()), nullptr);
  EXPECT_EQ(qcnf_pp_dev_by_ipei(fresh.c_str()), qcnf_pp_dev_if_used(77));
  // An empty IPEI leaves the index; nothing is found for an empty key.
  ASSERT_EQ(qcnf_pp_dev_set_ipei(78, ""), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_dev_by_ipei(pp_ipei(78).c_str()), nullptr);
  EXPECT_EQ(qcnf_pp_dev_by_ipei(""), nullptr);
  EXPECT_EQ(pp_avl_count(qcnf_pp_ipei_index), QCNF_PP_MAX_PPN - 1);
  ASSERT_EQ(qcnf_pp_dev_erase(78), PpSlotResult::kOk);
  ASSERT_EQ(qcnf_pp_dev_erase(77), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_dev_by_ipei(fresh.c_str()), nullptr);
  EXPECT_EQ(qcnf_pp_dev_erase(77), PpSlotResult::kNotInUse);
  EXPECT_EQ(qcnf_pp_dev_erase(0), PpSlotResult::kIdInvalid);
  EXPECT_EQ(pp_avl_count(qcnf_pp_ipei_index), QCNF_PP_MAX_PPN - 2);
}

TEST_F(PpIndexTest, NumberAndAdditionalIdChangesKeepTheSlot) {
  for (uint32_t uid = 1; uid <= kAll; ++uid)
    ASSERT_EQ(insert_user(uid, pp_number(uid), uid % 2 ? "a" + std::to_string(uid) : "", true),
              PpSlotResult::kOk);
  EXPECT_EQ(pp_avl_count(qcnf_pp_add_id_index), kAll / 2);
  EXPECT_EQ(qcnf_pp_usr_by_add_id("a4999")->uid, 4999u);
  EXPECT_EQ(qcnf_pp_usr_by_add_id("a5000"), nullptr);

  QcnfPpUsr_t* u = qcnf_pp_usr_if_used(4999);
  ASSERT_EQ(qcnf_pp_usr_set_number(4999, "4711"), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_by_number(pp_number(4999).c_str()), nullptr);
  EXPECT_EQ(qcnf_pp_usr_by_number("4711"), u);
  // The number buffer is blank-filled behind the NUL; the text reads back unchanged.
  EXPECT_STREQ(u->number, "4711");
  for (size_t i = 5; i < sizeof u->number; ++i) ASSERT_EQ(u->number[i], ' ') << i;

  ASSERT_EQ(qcnf_pp_usr_set_add_id(4999, "b1"), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_by_add_id("a4999"), nullptr);
  EXPECT_EQ(qcnf_pp_usr_by_add_id("b1"), u);
  ASSERT_EQ(qcnf_pp_usr_set_add_id(4999, ""), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_by_add_id("b1"), nullptr);
  ASSERT_EQ(qcnf_pp_usr_set_add_id(5000, "b1"), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_by_add_id("b1")->uid, 5000u);

  ASSERT_EQ(qcnf_pp_usr_erase(5000), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_by_add_id("b1"), nullptr);
  EXPECT_EQ(qcnf_pp_usr_by_number(pp_number(5000).c_str()), nullptr);
  EXPECT_EQ(pp_avl_count(qcnf_pp_number_index), kAll - 1);
  EXPECT_EQ(qcnf_pp_usr_set_number(5000, "1"), PpSlotResult::kNotInUse);
}

TEST_F(PpIndexTest, IpeiDumpListsEveryDeviceInKeyOrder) {
  ASSERT_EQ(insert_device(0x2A, "00077 0123456 5"), PpSlotResult::kOk);
  ASSERT_EQ(insert_device(0x03, "00001 0000001 3"), PpSlotResult::kOk);
  std::string out =
      capture_console([] { pp_avl_walk(qcnf_pp_ipei_index, qcnf_pp_ipei_tree_dump_cb, nullptr); });
  EXPECT_EQ(out,
            "id [00001 0000001 3]  PPN(00003)  .00001 0000001 3.\n"
            "id [00077 0123456 5]  PPN(0002A)  .00077 0123456 5.\n");
}

// The link index against a plain ordered set of its pairs, over random adds and removes:
// ids named by many records (records read in id order and changes in any order), named
// id 0 (records without partner, thousands of them), and pairs of damaged records (named
// ids outside the ids, a second pair of a record). Every query answers as the set does.
TEST(PpLinkIndexTest, AnswersAsAnOrderedSetOfItsPairs) {
  PpLinkIndex index;
  std::set<uint64_t> pairs;
  auto pair = [](uint32_t named, uint32_t naming) { return uint64_t{named} << 32 | naming; };
  std::map<uint32_t, uint32_t> named_of;  // naming id -> named id, one pair each
  auto add = [&](uint32_t named, uint32_t naming) {
    pp_link_add(index, named, naming);
    pairs.insert(pair(named, naming));
  };
  auto remove = [&](uint32_t named, uint32_t naming) {
    pp_link_remove(index, named, naming);
    pairs.erase(pair(named, naming));
  };
  auto first_other = [&](uint32_t named, uint32_t except) -> uint32_t {
    if (named == 0) return 0;
    for (auto it = pairs.lower_bound(pair(named, 0)); it != pairs.end() && (*it >> 32) == named;
         ++it)
      if (static_cast<uint32_t>(*it) != except) return static_cast<uint32_t>(*it);
    return 0;
  };
  auto next = [&](uint32_t named, uint32_t from) -> uint32_t {
    auto it = pairs.lower_bound(pair(named, from));
    return it != pairs.end() && (*it >> 32) == named ? static_cast<uint32_t>(*it) : 0;
  };
  auto expect_same = [&](uint32_t named, uint32_t other) {
    EXPECT_EQ(pp_link_first_other(index, named, other), first_other(named, other)) << named;
    EXPECT_EQ(pp_link_next(index, named, other), next(named, other)) << named << " " << other;
  };
  // Records read in id order: a few ids named by hundreds, many by one, some by none.
  for (uint32_t naming = 1; naming <= kAll; naming += 3) {
    const uint32_t named = naming % 5 == 0    ? 0
                           : naming % 7 == 0  ? 7
                           : naming % 11 == 0 ? 11
                                              : naming;
    named_of[naming] = named;
    add(named, naming);
  }
  // Pairs naming ids outside the ids, and a second pair of a naming id (10 names 0).
  const uint32_t damaged[][2] = {{kAll + 9, 4}, {0xFFFFFFFFu, 5}, {3, kAll + 1}, {9, 10}};
  for (const auto& d : damaged) add(d[0], d[1]);
  add(7, 7);  // the same pair again changes nothing
  EXPECT_EQ(pp_link_count(index), pairs.size());

  std::mt19937 rng(5);
  for (int step = 0; step < 20000; ++step) {
    const uint32_t naming = 1 + rng() % kAll;
    auto it = named_of.find(naming);
    if (it != named_of.end()) {
      remove(it->second, naming);
      named_of.erase(it);
    } else {
      const uint32_t pick = rng() % 4;
      const uint32_t named = pick == 0 ? 0 : pick == 1 ? 7 : pick == 2 ? 1 + rng() % 50 : naming;
      named_of[naming] = named;
      add(named, naming);
    }
    if (step % 97 == 0) {
      const uint32_t from = rng() % (kAll + 2);
      for (uint32_t named : {0u, 7u, 11u, 1 + static_cast<uint32_t>(rng() % 50), naming})
        expect_same(named, from);
      for (const auto& d : damaged) expect_same(d[0], d[1] - 1);
    }
  }
  remove(3, kAll + 1);
  remove(7, 999999);  // a pair that is not there changes nothing
  EXPECT_EQ(pp_link_count(index), pairs.size());
  for (uint64_t p : pairs) ASSERT_TRUE(pp_link_has(index, p >> 32, static_cast<uint32_t>(p)));
  EXPECT_FALSE(pp_link_has(index, 1, 2));
  for (uint32_t named = 0; named <= 60; ++named) expect_same(named, named % 3);
  pp_link_clear(index);
  EXPECT_EQ(pp_link_count(index), 0u);
  EXPECT_EQ(pp_link_next(index, 0, 0), 0u);
  EXPECT_EQ(pp_link_first_other(index, 7, 0), 0u);
}

}  // namespace
