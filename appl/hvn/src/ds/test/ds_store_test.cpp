// The containers and the store of DS, on the test's thread while the DS task is stopped
// (it then only answers the supervisor).
#include "ds_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ds_avl.h"
#include "ds_test_env.h"
#include "qacl_signal.h"

using namespace dstest;

namespace {

// The trees below hand back the very pointer that was inserted, so an element must stay alive and
// at its address while it is in a tree.
struct Elem {
  int32_t key;
  int tag;
};
// Gives the address of the key, so a search also passes the address of an int32_t, as in find(&k).
const void* key_of_elem(const void* e) { return &static_cast<const Elem*>(e)->key; }

// Follows next() from first() until it gives null, so an empty tree yields an empty vector.
std::vector<int32_t> forward(const dsAvlTree& t) {
  std::vector<int32_t> keys;
  for (const void* e = t.first(); e; e = t.next(e))
    keys.push_back(static_cast<const Elem*>(e)->key);
  return keys;
}
// Walks from the last element down but puts each key at the front, so the result is ascending and
// can be compared with the same expected vector as forward().
std::vector<int32_t> backward(const dsAvlTree& t) {
  std::vector<int32_t> keys;
  for (const void* e = t.last(); e; e = t.previous(e))
    keys.insert(keys.begin(), static_cast<const Elem*>(e)->key);
  return keys;
}

TEST(DsAvlTree, KeepsItsKeysInOrderThroughInsertionsAndRemovals) {
  struct Case {
    const char* name;
    std::vector<int32_t> inserted;
    // Taken out after all insertions, in this order; a key that was never inserted may stand here
    // too.
    std::vector<int32_t> removed;
    int refused;  // insertions of a key that was there
    // The keys left at the end, ascending; both walks and the count are checked against it.
    std::vector<int32_t> order;
  };
  const Case cases[] = {
      {"a duplicate is refused", {5, 3, 5, 3}, {}, 2, {3, 5}},
      {"removing the only node empties the tree", {7}, {7}, 0, {}},
      {"a root with two children goes, its neighbours keep the order",
       {50, 30, 70, 20, 40, 60, 80},
       {50},
       0,
       {20, 30, 40, 60, 70, 80}},
      {"inner nodes with two children go one after another",
       {50, 30, 70, 20, 40, 60, 80, 10, 35, 65, 90},
       {30, 70, 50},
       0,
       {10, 20, 35, 40, 60, 65, 80, 90}},
      {"negative keys sort below positive ones",
       {0, -1, INT32_MAX, INT32_MIN, 1},
       {},
       0,
       {INT32_MIN, -1, 0, 1, INT32_MAX}},
      {"removing a key that is not there changes nothing", {1, 2}, {3}, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsAvlTree t(key_of_elem, dsAvl_compareInt32);
    std::vector<Elem> elems;
    // The tree points into this vector. Without the reserved room a push_back could move the
    // elements and leave the tree with dangling pointers. A refused element takes a slot too,
    // hence the full size of inserted.
    elems.reserve(c.inserted.size());
    int refused = 0;
    for (size_t i = 0; i < c.inserted.size(); ++i) {
      elems.push_back({c.inserted[i], static_cast<int>(i)});
      // For {5, 3, 5, 3} the third and fourth insertions fail, which gives 2. The refused elements
      // stay in the vector but not in the tree.
      if (!t.insert(&elems.back())) ++refused;
    }
    for (int32_t k : c.removed) {
      void* e = t.remove(&k);
      // Presence is judged by the inserted list, not by what is left in the tree, so a case must
      // not remove the same key twice.
      const bool present = std::find(c.inserted.begin(), c.inserted.end(), k) != c.inserted.end();
      EXPECT_EQ(e != nullptr, present) << k;
      if (e) {
        EXPECT_EQ(static_cast<Elem*>(e)->key, k);
      }
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(forward(t), c.order);
    EXPECT_EQ(backward(t), c.order);
    EXPECT_EQ(t.count(), static_cast<int32_t>(c.order.size()));
    // Both ways end with none, never wrapping round.
    if (!c.order.empty()) {
      EXPECT_EQ(t.next(t.last()), nullptr);
      EXPECT_EQ(t.previous(t.first()), nullptr);
    } else {
      EXPECT_EQ(t.first(), nullptr);
      EXPECT_EQ(t.last(), nullptr);
    }
  }
}

TEST(DsAvlTree, TheFirstOfTwoEqualKeysStays) {
  dsAvlTree t(key_of_elem, dsAvl_compareInt32);
  Elem first{5, 1}, second{5, 2};
  ASSERT_TRUE(t.insert(&first));
  EXPECT_FALSE(t.insert(&second));
  const int32_t k = 5;
  // Compared by address, since the key alone could not tell which of the two elements the tree
  // holds.
  EXPECT_EQ(t.find(&k), &first);
  EXPECT_EQ(t.count(), 1);
}

// A key changes by leaving the index, changing and coming back.
TEST(DsAvlTree, ReKeyingIsRemovalThenInsertion) {
  struct Number {
    char text[64];
  };
  // The key is the text itself, so find() and remove() take a plain character pointer here, not
  // the address of one.
  dsAvlTree t([](const void* e) -> const void* { return static_cast<const Number*>(e)->text; },
              dsAvl_compareText);
  Number a{"100"}, b{"20"}, c{"300"};
  ASSERT_TRUE(t.insert(&a) && t.insert(&b) && t.insert(&c));
  EXPECT_EQ(t.first(), &a);  // compared as texts: "100" < "20" < "300"
  // The element must leave before its text changes: its place in the tree follows from the old
  // key, and a search for the new one would go down another path.
  ASSERT_EQ(t.remove(a.text), &a);
  strcpy(a.text, "400");
  ASSERT_TRUE(t.insert(&a));
  // The order is now "20" < "300" < "400", so the re-keyed element has gone from first to last.
  EXPECT_EQ(t.first(), &b);
  EXPECT_EQ(t.last(), &a);
  EXPECT_EQ(t.find("100"), nullptr);
  EXPECT_EQ(t.find("400"), &a);
}

// Applies the same insertions and removals to the tree and to a std::set, and compares the outcome
// of each step and the final order.
TEST(DsAvlTree, FollowsAModelThroughRandomChanges) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(2804);
  std::uniform_int_distribution<int32_t> key(-500, 500);
  dsAvlTree t(key_of_elem, dsAvl_compareInt32);
  // Growth of the vector moves only the unique_ptrs, so the elements keep the addresses the tree
  // holds. Removed and refused elements stay here until the end.
  std::vector<std::unique_ptr<Elem>> pool;
  std::set<int32_t> model;
  for (int i = 0; i < 5000; ++i) {
    int32_t k = key(rng);
    // Two insertions to one removal. With 1001 possible keys and 3334 insertions, duplicates are
    // certain, so the refusing path is taken as well.
    if (i % 3 == 2) {
      void* e = t.remove(&k);
      EXPECT_EQ(e != nullptr, model.erase(k) == 1) << k;
    } else {
      pool.push_back(std::make_unique<Elem>(Elem{k, i}));
      EXPECT_EQ(t.insert(pool.back().get()), model.insert(k).second) << k;
    }
  }
  EXPECT_EQ(forward(t), std::vector<int32_t>(model.begin(), model.end()));
  EXPECT_EQ(backward(t), std::vector<int32_t>(model.begin(), model.end()));
}

// ---- the store

uint64_t g_now_ms = 0;
// Time stands still unless a test changes g_now_ms, so limits can be checked to the millisecond.
uint64_t fake_clock() { return g_now_ms; }

// Gives each test a fresh store under the fake clock. The order matters: the DS task is stopped
// before the test's thread touches the store, and the clock is in place before dsDB_init runs.
class DsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    stop_ds();  // the DS task holds no store and answers only the supervisor now
    // Set anew for each test, because tests move the clock and the variable outlives them.
    g_now_ms = 1000000;
    dsDB_setClock(fake_clock);
    dsDB_init();
  }
  void TearDown() override {
    dsDB_free();
    dsDB_setClock(nullptr);
    // The global list is reached here after dsDB_free, so it is emptied by hand to keep its ids
    // out of the next test.
    dsDB_globalPermanentUsers().clear();
    // Arming with n sets the countdown to n + 1, so -1 leaves it at 0, where further steps do not
    // change it.
    dsDB_setBreak(-1);
  }
};

TEST_F(DsStoreTest, SelfDeletedEntriesLastFiveHundredSecondsFromTheirFirstNote) {
  struct Case {
    const char* name;
    uint64_t again_after_ms;  // a second note of the same record, 0 for none
    // Counted from the first note, also when there is a second one.
    uint64_t expiry_after_ms;
    bool kept;
  };
  const Case cases[] = {
      {"T + 500 s kept", 0, 500000, true},
      {"T + 501 s dropped", 0, 501000, false},
      {"T + 500 s and 1 ms dropped", 0, 500001, false},
      {"a second note keeps the first time", 100000, 501000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t t0 = g_now_ms;
    // Both lists get the same site and id at the same time, so one expiry run must treat them
    // alike.
    for (DsSelfDeleted list : {DsSelfDeleted::users, DsSelfDeleted::devices}) {
      EXPECT_TRUE(dsDB_addSelfDeleted(list, 7, 42));
      if (c.again_after_ms) {
        g_now_ms = t0 + c.again_after_ms;
        // The second note is refused and must not renew the time. At 501000 ms the record is only
        // 401000 ms past this note, so its being dropped shows that the first time counts.
        EXPECT_FALSE(dsDB_addSelfDeleted(list, 7, 42));
      }
      // Back to the start, so that the second list gets the same first time as the first one.
      g_now_ms = t0;
    }
    const uint32_t ev[4] = {1, 7, 42, 0};
    // Noted at the start time too: an expected event has the same limit, still there after 500000
    // ms and gone after 500001 ms.
    dsDB_expectEvent(ev);
    g_now_ms = t0 + c.expiry_after_ms;
    dsDB_dropExpired();
    EXPECT_EQ(dsDB_findSelfDeleted(DsSelfDeleted::users, 7, 42), c.kept);
    EXPECT_EQ(dsDB_findSelfDeleted(DsSelfDeleted::devices, 7, 42), c.kept);
    if (!c.again_after_ms) {
      EXPECT_EQ(dsDB_consumeExpectedEvent(ev), c.kept);
    }
    // The cases share one store, so the lists and any event left over are cleared and the clock is
    // set back before the next case.
    dsDB_removeSelfDeletedOfSite(7);
    while (dsDB_consumeExpectedEvent(ev)) {
    }
    g_now_ms = t0;
  }
}

TEST_F(DsStoreTest, SelfDeletedListsKeepSitesAndKindsApart) {
  EXPECT_TRUE(dsDB_addSelfDeleted(DsSelfDeleted::users, 7, 42));
  EXPECT_TRUE(dsDB_addSelfDeleted(DsSelfDeleted::users, 8, 42));
  EXPECT_TRUE(dsDB_addSelfDeleted(DsSelfDeleted::devices, 7, 42));
  EXPECT_FALSE(dsDB_addSelfDeleted(DsSelfDeleted::users, 501, 42));  // no such site
  // Clears the site's users and devices alike, while the same id under site 8 stays.
  dsDB_removeSelfDeletedOfSite(7);
  EXPECT_FALSE(dsDB_findSelfDeleted(DsSelfDeleted::users, 7, 42));
  EXPECT_FALSE(dsDB_findSelfDeleted(DsSelfDeleted::devices, 7, 42));
  EXPECT_TRUE(dsDB_findSelfDeleted(DsSelfDeleted::users, 8, 42));
  EXPECT_TRUE(dsDB_removeSelfDeleted(DsSelfDeleted::users, 8, 42));
  EXPECT_FALSE(dsDB_removeSelfDeleted(DsSelfDeleted::users, 8, 42));
}

TEST_F(DsStoreTest, ExpectedEventsAreConsumedOneForEachNote) {
  // The two differ in the last word only, so a match on the first three words is not enough.
  const uint32_t ev[4] = {1, 3, 10, 20}, other[4] = {1, 3, 10, 21};
  dsDB_expectEvent(ev);
  dsDB_expectEvent(ev);  // an equal note is kept too
  EXPECT_FALSE(dsDB_consumeExpectedEvent(other));
  EXPECT_TRUE(dsDB_consumeExpectedEvent(ev));
  EXPECT_TRUE(dsDB_consumeExpectedEvent(ev));
  EXPECT_FALSE(dsDB_consumeExpectedEvent(ev));
}

// The reference given here marks the request, and ref_of reads it back to check the order in which
// requests leave.
Sig request(int32_t cvn, int32_t ref) {
  return Sig(qacl_alloc_request<QaclGetPPDevRequest_t>(cvn, ref, ds_queue, "DS"));
}
// Takes an untyped pointer so that it also serves in the condition given to dsDB_dropOwnRequests.
int32_t ref_of(const void* s) { return static_cast<const QaclRequestHeader_t*>(s)->app_ref; }

TEST_F(DsStoreTest, AFullQueueGrowsByTenAndKeepsTheOrder) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(4);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->requests.capacity(), 10u);  // a reset site has room for 10
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(dsDB_appendRequest(4, request(4, i)), i);
  EXPECT_EQ(obj->requests.capacity(), 10u);
  // The return value is the number now queued. The eleventh request finds the queue full and takes
  // its capacity from 10 to 20.
  EXPECT_EQ(dsDB_appendRequest(4, request(4, 11)), 11);
  EXPECT_EQ(obj->requests.capacity(), 20u);
  EXPECT_EQ(obj->requests.highWater(), 11u);
  // Moves the clock away from the time of queueing, so that last_send_ms below can only match the
  // time of taking.
  g_now_ms += 5000;
  for (int i = 1; i <= 11; ++i) {
    Sig s = dsDB_takeRequest(4);
    ASSERT_TRUE(s);
    EXPECT_EQ(ref_of(s.get()), i);
  }
  EXPECT_FALSE(dsDB_takeRequest(4));
  EXPECT_EQ(obj->requests.last_send_ms, g_now_ms);
  // The high water mark is the largest number ever queued and does not fall as the queue empties.
  EXPECT_EQ(obj->requests.highWater(), 11u);
  EXPECT_EQ(dsDB_appendRequest(0, request(4, 1)), -1);  // no such site
  EXPECT_EQ(dsDB_appendRequest(4, nullptr), -1);        // no request
}

TEST_F(DsStoreTest, RequestsQueuedAheadLeaveFirstInTheirOwnOrder) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(4);
  ASSERT_NE(obj, nullptr);
  // Own requests 1..9 fill the queue up to its capacity; the ahead ones 101..103 come in
  // between, the second one when the queue is full.
  for (int i = 1; i <= 5; ++i) (void)dsDB_appendRequest(4, request(4, i));
  // Returns the whole number queued, here 5 own and 1 ahead, not the position of the new request.
  EXPECT_EQ(dsDB_insertRequestAhead(4, request(4, 101)), 6);
  for (int i = 6; i <= 9; ++i) (void)dsDB_appendRequest(4, request(4, i));
  EXPECT_EQ(obj->requests.capacity(), 10u);
  // The queue holds 5 + 1 + 4 = 10 requests, so this one makes it grow while 101 already stands at
  // the front.
  EXPECT_EQ(dsDB_insertRequestAhead(4, request(4, 102)), 11);
  EXPECT_EQ(obj->requests.capacity(), 20u);
  EXPECT_EQ(obj->requests.ahead(), 2u);
  Sig first = dsDB_takeRequest(4);
  ASSERT_TRUE(first);
  EXPECT_EQ(ref_of(first.get()), 101);
  // Taking 101 left 10 requests and 102 as the only one ahead; 103 goes in behind 102 and before
  // 1.
  EXPECT_EQ(dsDB_insertRequestAhead(4, request(4, 103)), 11);
  std::vector<int32_t> order;
  while (Sig s = dsDB_takeRequest(4)) order.push_back(ref_of(s.get()));
  EXPECT_EQ(order, (std::vector<int32_t>{102, 103, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(obj->requests.ahead(), 0u);
  EXPECT_EQ(dsDB_insertRequestAhead(0, request(4, 1)), -1);  // no such site
  EXPECT_EQ(dsDB_insertRequestAhead(4, nullptr), -1);        // no request
}

TEST_F(DsStoreTest, DroppingOwnRequestsKeepsTheAheadOnesTheOrderAndTheMark) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(4);
  ASSERT_NE(obj, nullptr);
  for (int i = 1; i <= 6; ++i) (void)dsDB_appendRequest(4, request(4, i));
  obj->requests.mark();  // after 1..6
  for (int i = 7; i <= 9; ++i) (void)dsDB_appendRequest(4, request(4, i));
  (void)dsDB_insertRequestAhead(4, request(4, 102));  // even: never dropped, it is ahead
  // The six own requests before the mark plus 102, which went in at the front and so pushed the
  // mark back by one.
  EXPECT_EQ(obj->requests.beforeMark(), 7u);
  const auto even = [](const void* s) { return ref_of(s) % 2 == 0; };
  EXPECT_EQ(dsDB_dropOwnRequests(4, even), 4u);  // 2, 4, 6, 8
  EXPECT_EQ(obj->requests.count(), 6u);
  EXPECT_EQ(obj->requests.ahead(), 1u);
  // Of the four dropped, 2, 4 and 6 stood before the mark and 8 after it, so the mark moves from 7
  // to 4.
  EXPECT_EQ(obj->requests.beforeMark(), 4u);  // 102, 1, 3, 5
  // Nothing is left to drop although 102 is even and still queued: the condition is applied to own
  // requests only.
  EXPECT_EQ(dsDB_dropOwnRequests(4, even), 0u);
  EXPECT_EQ(dsDB_dropOwnRequests(0, even), 0u);  // no such site
  std::vector<int32_t> order;
  while (Sig s = dsDB_takeRequest(4)) order.push_back(ref_of(s.get()));
  EXPECT_EQ(order, (std::vector<int32_t>{102, 1, 3, 5, 7, 9}));
}

TEST_F(DsStoreTest, WorkNotedAfterAMarkWaitsForTheRequestsQueuedAhead) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(4);
  ASSERT_NE(obj, nullptr);
  (void)dsDB_appendRequest(4, request(4, 1));
  // beforeMark() tells how many requests must still leave before the work noted at this point may
  // go.
  obj->requests.mark();
  EXPECT_EQ(obj->requests.beforeMark(), 1u);
  (void)dsDB_insertRequestAhead(4, request(4, 101));
  EXPECT_EQ(obj->requests.beforeMark(), 2u);
  (void)dsDB_takeRequest(4);
  (void)dsDB_takeRequest(4);
  // Each take lowers the number by one, and it reaches 0 once both the ahead request and the own
  // one have left.
  EXPECT_EQ(obj->requests.beforeMark(), 0u);
  // Past the mark, an ahead request still goes before the noted work.
  (void)dsDB_insertRequestAhead(4, request(4, 102));
  EXPECT_EQ(obj->requests.beforeMark(), 1u);
}

TEST_F(DsStoreTest, AResetSiteFreesItsQueueAndKeepsItsLists) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(9);
  // Twelve requests push the capacity past 10, so the check after the reset shows that the queue
  // itself went back to its first size.
  for (int i = 1; i <= 12; ++i) (void)dsDB_appendRequest(9, request(9, i));
  dsDB_setOutstanding(9, true);
  ASSERT_TRUE(dsDB_pushDelay(obj, DS_DELAY_GET_PP_BY_LOC_UID, 5));
  ASSERT_TRUE(dsDB_addKey(DS_KEY_NUMBER, 9, 1, "4711"));
  ASSERT_TRUE(dsDB_addPermanentUser(9, 77));
  obj->syncStep = 6;
  obj->lastLocCR = 40;
  // The reset clears the queue, the outstanding mark and the step values, but the delays, keys and
  // permanent users of the site must survive it.
  dsCvnSyncObj_reset(9);
  EXPECT_EQ(dsDB_queued(9), 0u);
  EXPECT_FALSE(dsDB_outstanding(9));
  EXPECT_EQ(obj->requests.capacity(), 10u);
  EXPECT_EQ(obj->syncStep, 0u);
  // The start value is -1, not 0, unlike syncStep.
  EXPECT_EQ(obj->lastLocCR, -1);
  EXPECT_EQ(obj->cvnId, 9u);
  EXPECT_EQ(obj->delays.size(), 1u);
  EXPECT_EQ(dsDB_findKey(9, "4711"), 1u);
  EXPECT_TRUE(dsDB_permanentUsers(9).contains(77));
}

TEST_F(DsStoreTest, DelayListsGiveTheirEntriesOldestFirst) {
  // A null object selects the generic list, which must behave as a site's list does. The cast
  // gives both list members one type, which the loop needs.
  for (dsCvnSyncObj* obj : {dsCvn_getSyncObj(3), static_cast<dsCvnSyncObj*>(nullptr)}) {
    SCOPED_TRACE(obj ? "site list" : "generic list");
    EXPECT_TRUE(dsDB_pushDelay(obj, DS_DELAY_GET_PP_BY_LOC_UID, 10));
    g_now_ms += 1000;
    EXPECT_TRUE(dsDB_pushDelay(obj, DS_DELAY_GET_DEV_BY_LOC_PPN, 10));  // another action
    // An entry is a duplicate when both action and id match. Id 10 with another action was
    // accepted just before, and the later time makes no difference.
    EXPECT_FALSE(dsDB_pushDelay(obj, DS_DELAY_GET_PP_BY_LOC_UID, 10));  // there already
    EXPECT_TRUE(dsDB_pushDelay(obj, DS_DELAY_GET_PP_BY_LOC_UID, 11));
    dsDelayEntry e{};
    // The return value is the number of entries left, so 0 still means that an entry was
    // delivered; only -1 means there was none.
    EXPECT_EQ(dsDB_popDelay(obj, &e), 2);
    EXPECT_EQ(e.action, DS_DELAY_GET_PP_BY_LOC_UID);
    EXPECT_EQ(e.id, 10u);
    EXPECT_EQ(dsDB_popDelay(obj, &e), 1);
    EXPECT_EQ(e.action, DS_DELAY_GET_DEV_BY_LOC_PPN);
    // The entry carries the time of its noting; the clock has not moved since then.
    EXPECT_EQ(e.time_ms, g_now_ms);
    EXPECT_EQ(dsDB_popDelay(obj, &e), 0);  // the last entry
    EXPECT_EQ(e.id, 11u);
    e.id = 99;
    EXPECT_EQ(dsDB_popDelay(obj, &e), -1);  // empty: the entry is left alone
    EXPECT_EQ(e.id, 99u);
  }
}

TEST(DsDelay, ActionNames) {
  EXPECT_STREQ(dsDelay_actionName(0), "none");
  EXPECT_STREQ(dsDelay_actionName(1), "get pp by locUID");
  EXPECT_STREQ(dsDelay_actionName(11), "delete dev by globPPN");
  // One past the last action checked here: the fallback text is returned, not null.
  EXPECT_STREQ(dsDelay_actionName(12), "unkown action");
}

TEST_F(DsStoreTest, KeyListsFindAndTakeByPosition) {
  EXPECT_FALSE(dsDB_addKey(DS_KEY_NUMBER, 2, 1, ""));  // a number needs a text
  EXPECT_FALSE(dsDB_addKey(DS_KEY_IPEI, 2, 1, nullptr));
  EXPECT_TRUE(dsDB_addKey(DS_KEY_ID, 2, 1, ""));
  EXPECT_TRUE(dsDB_addKey(DS_KEY_NUMBER, 2, 2, "100"));
  EXPECT_FALSE(dsDB_addKey(DS_KEY_NUMBER, 2, 3, "100"));  // same kind and text
  EXPECT_TRUE(dsDB_addKey(DS_KEY_IPEI, 2, 4, "100"));
  // The result is the position counted from 1, not the id. The list is now ID, number, IPEI, and
  // the number is the first with this text. 0 means not found.
  EXPECT_EQ(dsDB_findKey(2, "100"), 2u);
  EXPECT_EQ(dsDB_findKey(2, "200"), 0u);
  DsKeyEntry e{};
  EXPECT_EQ(dsDB_takeKey(2, 0, &e), 3u);  // position 0: the count
  // Position 4 lies past the three entries, so it too takes nothing and returns the count.
  EXPECT_EQ(dsDB_takeKey(2, 4, &e), 3u);
  // A valid position returns what is left after the taking: 3 - 1 = 2.
  EXPECT_EQ(dsDB_takeKey(2, 2, &e), 2u);
  EXPECT_EQ(e.id, 2u);
  EXPECT_EQ(e.kind, DS_KEY_NUMBER);
  // Still position 2, but now it is the entry with id 4.
  EXPECT_EQ(dsDB_findKey(2, "100"), 2u);  // the IPEI entry moved up
}

TEST_F(DsStoreTest, PermanentUsersLeaveEveryListTheyAreIn) {
  // The lowest and highest site and one between, so that a removal stopping short at either end
  // would show.
  for (int site : {1, 250, 500}) EXPECT_TRUE(dsDB_addPermanentUser(site, 12));
  EXPECT_FALSE(dsDB_addPermanentUser(250, 12));
  EXPECT_TRUE(dsDB_addPermanentUser(0, 12));  // the global list
  EXPECT_TRUE(dsDB_addPermanentUser(250, 13));
  // True when the user was in some list; the second call below finds it in none and returns false.
  EXPECT_TRUE(dsDB_removePermanentUserEverywhere(12));
  for (int site : {0, 1, 250, 500}) EXPECT_FALSE(dsDB_permanentUsers(site).contains(12)) << site;
  EXPECT_TRUE(dsDB_permanentUsers(250).contains(13));
  EXPECT_FALSE(dsDB_removePermanentUserEverywhere(12));
}

TEST(DsIdList, RemovesTheLastOccurrence) {
  DsIdList l;
  // append() does not look for duplicates, while add() refuses an id that is there. Removing 1
  // from {1, 2, 1, 3} takes the later one, which leaves {1, 2, 3}.
  for (uint32_t id : {1u, 2u, 1u, 3u}) l.append(id);
  EXPECT_TRUE(l.remove(1));
  EXPECT_EQ(l.ids(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(l.add(2));
  EXPECT_FALSE(l.remove(4));
}

TEST_F(DsStoreTest, TheGlobalPermanentUsersAreRebuiltFromEntriesWithAUid) {
  struct Row {
    uint32_t index, uid, flags;
  };
  // Only an entry with both a uid and the flag counts: 4 lacks the flag and 9 has no uid. Index 5
  // is filled before 3, yet the rebuilt list comes out in index order.
  const Row rows[] = {{5, 5, DS_USR_PERMANENT},
                      {3, 3, DS_USR_PERMANENT},
                      {4, 4, 0},
                      {9, 0, DS_USR_PERMANENT},
                      {50000, 50000, DS_USR_PERMANENT}};
  for (const Row& r : rows) {
    dsGlobalUsrEntry* u = dsDB_usrEntry(r.index);
    ASSERT_NE(u, nullptr);
    u->uid = r.uid;
    u->flags = r.flags;
  }
  dsDB_globalPermanentUsers().append(77);  // whatever was there goes
  dsDB_rebuildPermanentUsers();
  EXPECT_EQ(dsDB_globalPermanentUsers().ids(), (std::vector<uint32_t>{3, 5, 50000}));
  EXPECT_EQ(dsDB_store()->permanentUsersCounted, 3);
  dsCvnSyncObj* obj = dsCvn_getSyncObj(6);
  // The site gets the ids of the global list as they stand after the rebuild.
  dsDB_copyPermanentUsersToSite(obj);
  EXPECT_EQ(obj->permanentUsers.ids(), (std::vector<uint32_t>{3, 5, 50000}));
}

// The rebuild is skipped while nothing it reads or writes changed; every way of changing
// an entry or the global list still gets the list rebuilt from the entries.
TEST_F(DsStoreTest, EveryChangeGetsTheGlobalPermanentUsersRebuilt) {
  struct Case {
    const char* name;
    std::function<void()> change;
    // The list after the rebuild. Changes made to the list alone are undone, since the entries
    // decide: adding 4 without a flagged entry still gives {3, 5}.
    std::vector<uint32_t> after;
  };
  const Case cases[] = {
      {"entry flagged", [] { dsDB_usrEntry(8)->flags |= DS_USR_PERMANENT; }, {3, 5, 8}},
      {"entry freed", [] { dsDB_usrEntry(5)->uid = 0; }, {3}},
      {"added to the list", [] { (void)dsDB_addPermanentUser(0, 4); }, {3, 5}},
      {"taken from the list", [] { (void)dsDB_removePermanentUser(0, 5); }, {3, 5}},
      {"taken from every list", [] { (void)dsDB_removePermanentUserEverywhere(3); }, {3, 5}},
      {"list changed in place", [] { dsDB_globalPermanentUsers().append(9); }, {3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsDB_init();
    for (uint32_t uid : {3u, 5u, 8u}) {
      dsGlobalUsrEntry* u = dsDB_usrEntry(uid);
      u->uid = uid;
      // User 8 has a uid but no flag, so the first case needs to set nothing but the flag.
      u->flags = uid == 8 ? 0 : DS_USR_PERMANENT;
    }
    dsDB_rebuildPermanentUsers();
    // This call leaves the store in the state where a rebuild may be skipped, so the change that
    // follows must be noticed by itself.
    dsDB_rebuildPermanentUsers();  // nothing changed: the same list
    ASSERT_EQ(dsDB_permanentUsers(0).ids(), (std::vector<uint32_t>{3, 5}));
    c.change();
    dsDB_rebuildPermanentUsers();
    EXPECT_EQ(dsDB_permanentUsers(0).ids(), c.after);
    EXPECT_EQ(dsDB_store()->permanentUsersCounted, static_cast<int32_t>(c.after.size()));
  }
}

TEST_F(DsStoreTest, GlobalEntriesExistForTheirIdRangesOnly) {
  // Device ids run from 1 to 50000, room ids from 0 to 599, so 0 is valid for a room but not for a
  // device.
  EXPECT_EQ(dsDB_devEntry(0), nullptr);
  EXPECT_NE(dsDB_devEntry(50000), nullptr);
  EXPECT_EQ(dsDB_devEntry(50001), nullptr);
  EXPECT_EQ(dsDB_usrEntry(-1), nullptr);
  EXPECT_NE(dsDB_crEntry(0), nullptr);
  EXPECT_NE(dsDB_crEntry(599), nullptr);
  EXPECT_EQ(dsDB_crEntry(600), nullptr);
  EXPECT_EQ(dsCvn_getSyncObj(501), nullptr);
  EXPECT_TRUE(wait_log("ds internal: try to access CVN data with invalid CVNID[501]"));
}

// The room count of a pass, step by step: site 2 holds rooms 10, 11 and 12 in the room id
// map, site 3 room 20; the previous pass had assigned 5 and seen 4.
TEST_F(DsStoreTest, TheRoomCountOfAPass) {
  DsStore* store = dsDB_store();
  // The last value is the site that holds the room; the start of a pass counts its assigned rooms
  // from this map.
  for (uint32_t g : {10u, 11u, 12u}) store->crMap[g] = {static_cast<int32_t>(g), 1, 2};
  store->crMap[20] = {20, 1, 3};
  for (uint32_t g : {10u, 20u}) dsDB_crEntry(g)->seen = 1;
  dsCvnSyncObj* obj = dsCvn_getSyncObj(2);
  // These old values give 5 - 4 = 1 missing, which the start must work out before it overwrites
  // them with 3 assigned and 0 seen.
  obj->roomsAssigned = 5;
  obj->roomsSeen = 4;
  struct Step {
    const char* name;
    // The steps build on one another: each works on the state the one before it left, so they
    // cannot be reordered.
    std::function<void()> act;
    uint32_t assigned, seen;
    int32_t missing;
    bool running;
  };
  const Step steps[] = {
      {"start: the last pass's count refreshed first", [&] { dsDB_startRoomCount(obj); }, 3, 0, 1,
       true},
      {"a room seen", [] { dsDB_markRoomSeen(2, 10); }, 3, 1, 1, true},
      {"the same room again", [] { dsDB_markRoomSeen(2, 10); }, 3, 1, 1, true},
      {"another room", [] { dsDB_markRoomSeen(2, 11); }, 3, 2, 1, true},
      {"no such room", [] { dsDB_markRoomSeen(2, 600); }, 3, 2, 1, true},
      {"refreshed while running: left alone", [&] { dsDB_refreshMissing(obj); }, 3, 2, 1, true},
      {"one less", [] { dsDB_oneRoomLess(2); }, 3, 1, 1, true},
      {"the pass ends and the count is refreshed",
       [&] {
         // Once the pass no longer runs, the refresh takes effect: 3 assigned - 1 seen = 2
         // missing.
         obj->roomsRunning = 0;
         dsDB_refreshMissing(obj);
       },
       3, 1, 2, false},
      {"the next pass starts while the step already runs: nothing refreshed",
       [&] {
         obj->roomsRunning = 1;
         // A refresh would now give 7 - 1 = 6 missing. It must stay 2, while the assigned rooms
         // are counted afresh to 3.
         obj->roomsAssigned = 7;
         dsDB_startRoomCount(obj);
       },
       3, 0, 2, true},
      {"one less of none", [] { dsDB_oneRoomLess(2); }, 3, 0, 2, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.act();
    EXPECT_EQ(obj->roomsAssigned, st.assigned);
    EXPECT_EQ(dsDB_roomsSeen(2), st.seen);
    EXPECT_EQ(obj->roomsMissing, st.missing);
    EXPECT_EQ(obj->roomsRunning != 0, st.running);
  }
  // The other site's room keeps its flag; the site's own were cleared by the start.
  EXPECT_TRUE(dsDB_roomSeen(20));
  // Room 10 was marked during the first pass; the second start cleared it again.
  EXPECT_FALSE(dsDB_roomSeen(10));
  // The number seen is kept apart from the flags: room 20 was flagged directly in its entry, so
  // site 3 still counts 0.
  EXPECT_EQ(dsDB_roomsSeen(3), 0u);
  dsDB_startRoomCount(nullptr);  // no site: nothing
}

TEST_F(DsStoreTest, ApplicationReferencesCarryTheSiteAndACounter) {
  // A fresh store has reset every site once: generation 1 in bits 25..27.
  const uint32_t a = dsDB_countedAppRef(5);
  // Draws on the same counter as the counted form; the upper half differs in bit 31 only, which
  // marks the counted one.
  const uint32_t b = dsDB_plainAppRef(5);
  EXPECT_EQ(a & 0xFFFF0000u, 0x82050000u);
  EXPECT_EQ(b & 0xFFFF0000u, 0x02050000u);
  EXPECT_EQ((b & 0xFFFFu), (a & 0xFFFFu) + 1);  // the counter goes up first
  // The site takes 9 bits: 500 is 0x1F4, and nothing of it reaches the generation.
  EXPECT_EQ(dsDB_recordAppRef(3, 500, 0x12345), 0x33F42345u);
  // The reference above is made of 3 in the top four bits, generation 1 from bit 25, site 0x1F4
  // from bit 16 and the low 16 bits of the record, so 0x12345 is cut to 0x2345.
  EXPECT_EQ(dsDB_refSite(0x33F42345u), 500u);
  EXPECT_EQ(dsDB_refGeneration(0x33F42345u), 1u);
  // Each reset moves the generation on, past 7 back to 0.
  for (uint32_t want : {2u, 3u, 4u, 5u, 6u, 7u, 0u, 1u}) {
    dsCvnSyncObj_reset(500);
    EXPECT_EQ(dsDB_refGeneration(dsDB_recordAppRef(3, 500, 1)), want);
  }
  // Site 499 was not reset in the loop and is still at its first generation.
  EXPECT_EQ(dsDB_refGeneration(dsDB_recordAppRef(3, 499, 1)), 1u);  // its own per site
}

TEST_F(DsStoreTest, TheBreakCountdownEndsOnTheNthStep) {
  struct Case {
    int32_t n;
    // What the countdown reads after each step. When a step lowers it to 1 the countdown ends and
    // reads 0, so for 3 the values are 3, 2, 0, and 0 stays 0.
    std::vector<int32_t> after_each_step;
  };
  const Case cases[] = {
      {0, {0, 0}},        // armed with 1: lowered to 0, the hook never comes
      {1, {0, 0}},        // 2 -> 1: ends at the first step
      {3, {3, 2, 0, 0}},  // 4 -> 3 -> 2 -> 1 (ended)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    dsDB_setBreak(c.n);
    EXPECT_EQ(dsDB_breakCountdown(), c.n + 1);
    std::vector<int32_t> seen;
    for (size_t i = 0; i < c.after_each_step.size(); ++i) {
      dsDB_stepBreak();
      seen.push_back(dsDB_breakCountdown());
    }
    EXPECT_EQ(seen, c.after_each_step);
  }
}

TEST_F(DsStoreTest, TheKeyIndexesAreThereFromInit) {
  DsStore* s = dsDB_store();
  ASSERT_NE(s, nullptr);
  dsGlobalDevEntry* d = dsDB_devEntry(12);
  d->ppn = 12;
  // The key is filled in before the insertion, because the index places the entry by this text.
  strcpy(d->ipei, "00077 0000001 7");
  ASSERT_TRUE(s->devicesByIpei->insert(d));
  EXPECT_EQ(s->devicesByIpei->find("00077 0000001 7"), d);
  dsCvnSyncObj* site = dsCvn_getSyncObj(4);
  const uint8_t pari[5] = {0x1F, 0x10, 0xA2, 0xB3, 0xC4};
  memcpy(site->pari, pari, sizeof pari);
  ASSERT_TRUE(s->sitesByPari->insert(site));
  // The key of this index starts at the second byte of the pari, so a search passes a pointer to
  // that byte and 0x1F takes no part.
  EXPECT_EQ(s->sitesByPari->find(pari + 1), site);
  dsCvnSyncObj_reset(4);  // a reset site leaves the index
  EXPECT_EQ(s->sitesByPari->count(), 0);
}

}  // namespace
