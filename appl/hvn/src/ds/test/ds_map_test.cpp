// The identifier maps of the sites, their lookups for other tasks, the index of sites by
// PARI and the hexadecimal conversion: the operations on the test's thread while the DS task
// is stopped, then the console's map commands and dumps with DS started.
#include "ds_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ds_idmap.h"
#include "ds_test_env.h"

using namespace dstest;

namespace {

using Pairs = std::vector<std::array<uint32_t, 2>>;  // {global, local} in global order

// The pairs of a site's map, after checking that both orders agree with the pairs.
Pairs pairs_of(const DsIdMap& m) {
  // Both orders list slot numbers, and at() turns a slot into its pair. Reading the pairs through
  // both lists shows whether a change updated one order and forgot the other.
  Pairs byGlobal, byLocal;
  for (uint16_t s : m.byGlobal()) byGlobal.push_back({m.at(s).global, m.at(s).local});
  for (uint16_t s : m.byLocal()) byLocal.push_back({m.at(s).global, m.at(s).local});
  EXPECT_TRUE(std::is_sorted(byLocal.begin(), byLocal.end(),
                             [](const auto& a, const auto& b) { return a[1] < b[1]; }));
  // The local order had to be checked before this sort, which destroys it. Arrays compare by their
  // first element, the global id, so afterwards both vectors can be compared as sets of pairs.
  std::sort(byLocal.begin(), byLocal.end());
  EXPECT_EQ(byGlobal, byLocal) << "the two orders hold other pairs";
  EXPECT_TRUE(std::is_sorted(byGlobal.begin(), byGlobal.end()));
  return byGlobal;
}

// ---- the flat map on its own

TEST(DsIdMap, FollowsAModelThroughRandomChangesAndKeepsEachPairsSlot) {
  DsIdMap m;
  std::map<uint32_t, uint32_t> model;  // global -> local
  std::map<uint32_t, int32_t> slot;    // global -> the slot it got when added
  // A fixed seed repeats the same sequence on each run with the same library, so a failing step
  // can be reproduced.
  std::mt19937 rng(29);
  // With 300 possible ids and 20000 steps, ids soon repeat, so additions, re-keyings and removals
  // all come up often.
  std::uniform_int_distribution<uint32_t> id(1, 300);
  for (int step = 0; step < 20000; ++step) {
    const uint32_t g = id(rng), l = id(rng);
    const int32_t sg = m.findGlobal(g), sl = m.findLocal(l);
    const auto it = model.find(g);
    ASSERT_EQ(sg != DsIdMap::kNone, it != model.end());
    // Adding needs both ids to be free, because a global id and a local id may each belong to one
    // pair of the map at most.
    if (sg == DsIdMap::kNone && sl == DsIdMap::kNone) {
      slot[g] = m.add(g, l);
      model[g] = l;
    } else if (sg != DsIdMap::kNone && sl == DsIdMap::kNone && step % 2) {
      // Re-keying needs the new local id to be free too. The slot table is left untouched on
      // purpose, so the later lookups prove that the pair did not move.
      m.rekey(sg, g, l);  // a new local id, the pair keeps its slot
      model[g] = l;
    } else {
      // Reached when the local id is taken, or on an even step when just the global id is. If both
      // ids are held by different pairs, the pair of the global id goes and the other stays.
      const int32_t gone = sg != DsIdMap::kNone ? sg : sl;
      // The key must be read before the erase. When the pair was found by its local id, its global
      // id differs from g, and the model would lose the wrong entry or none.
      const uint32_t global = m.at(gone).global;
      m.erase(gone);
      model.erase(global);
      slot.erase(global);
    }
    ASSERT_EQ(m.count(), static_cast<int32_t>(model.size()));
    // The count is compared at each step, the whole content at steps 0, 500, 1000 and so on, which
    // makes 40 full comparisons.
    if (step % 500) continue;
    Pairs want;
    for (const auto& [g2, l2] : model) {
      // The model iterates in ascending global id, so want gets the same order that pairs_of
      // returns.
      want.push_back({g2, l2});
      // The slot was noted when the pair was added. Finding it again by either id shows that
      // changes to other pairs and new local ids left it in place.
      ASSERT_EQ(m.findGlobal(g2), slot[g2]);
      ASSERT_EQ(m.findLocal(l2), slot[g2]);
      ASSERT_EQ(m.localOf(g2), l2);
      ASSERT_EQ(m.globalOf(l2), g2);
    }
    ASSERT_EQ(pairs_of(m), want);
  }
  // A map that lost its last pair holds no memory.
  while (m.count() > 0) m.erase(m.byGlobal().front());
  // The emptied map must still work: a lookup gives 0, and the next pair starts again at slot 0.
  EXPECT_EQ(m.heapBytes(), 0u);
  EXPECT_EQ(m.localOf(1), 0u);
  EXPECT_EQ(m.add(5, 6), 0);
}

TEST(DsIdMap, ReusesFreedSlotsAndKeepsTheOthers) {
  DsIdMap m;
  // Global ids 10 to 50 take slots 0 to 4 in turn, so the two erases below free slots 1 and 3.
  for (uint32_t g = 1; g <= 5; ++g) EXPECT_EQ(m.add(g * 10, g), static_cast<int32_t>(g - 1));
  m.erase(m.findGlobal(20));
  m.erase(m.findGlobal(40));
  // The freed slots come back before the array grows; the others never move.
  EXPECT_NE(m.add(7, 70), 4);
  EXPECT_EQ(m.findGlobal(50), 4);
  // One of the slots 1 and 3 went to the previous pair and the other must come now. Which is
  // handed out first is left open.
  const int32_t s = m.add(8, 80);
  EXPECT_TRUE(s == 1 || s == 3);
  // With both freed slots in use again, the sixth pair has to extend the array to slot 5.
  EXPECT_EQ(m.add(9, 90), 5);
  EXPECT_EQ(m.findGlobal(10), 0);
  EXPECT_EQ(m.findGlobal(30), 2);
}

// ---- the operations of the maps

class DsMapTest : public testing::Test {
 protected:
  void SetUp() override {
    stop_ds();  // the DS task holds no store and answers only the supervisor now
    // The tests get a store of their own, which they may change without the data lock while DS is
    // stopped. The log is cleared last, so that lines from stopping and setting up are not
    // counted.
    dsDB_init();
    hvn_test_log::clear();
  }
  void TearDown() override { dsDB_free(); }
  ScopedLevel level_{SPY_INFO};  // every trace line of the maps
};

// Reads the map itself and not through the lookups for other tasks. The pointer is used unchecked,
// so the site must be one that has a map.
Pairs at(DsIdKind k, int64_t cvnId) { return pairs_of(*dsUtl_idMap(k, cvnId)); }

// Adds up the pairs of sites 1 to 500, which exposes a pair that ended up at the wrong site or was
// left behind at another one.
int total(DsIdKind k) {
  int n = 0;
  for (int cvn = 1; cvn <= 500; ++cvn) n += dsUtl_idMap(k, cvn)->count();
  return n;
}

TEST_F(DsMapTest, SettingAndRemovingPairsFollowsTheRulesOfTheMaps) {
  // Being constexpr, usr can be read inside the set lambda below although that lambda captures
  // nothing.
  constexpr auto usr = DsIdKind::usr, dev = DsIdKind::dev;
  struct Set {
    DsIdKind kind;
    int64_t global, cvnId, local;
  };
  struct Line {
    // A fragment to look for in the log and how often it must occur. A count of 0 demands that
    // nothing of the kind was logged.
    std::string text;
    int times;
  };
  struct Case {
    const char* name;
    // The pairs in before are set one after the other through the same functions that act uses, so
    // they must not displace each other if the case is to start from all of them.
    std::vector<Set> before;
    std::function<void()> act;
    // In global order, as pairs_of returns them. An empty list means that site 3 holds no pair of
    // that kind.
    Pairs users3, devices3;  // the pairs of site 3 afterwards
    int users, devices;      // pairs at all sites
    std::vector<Line> lines;
  };
  // Users and devices have separate functions with the same parameters, so the kind just picks the
  // function and one table can cover both.
  auto set = [](DsIdKind k, int64_t g, int64_t cvn, int64_t l) {
    (k == usr ? dsUtl_setMapUID : dsUtl_setMapPPN)(__FILE__, __LINE__, g, cvn, l);
  };
  const Case cases[] = {
      {"a new pair enters both directions",
       {},
       [&] { set(usr, 7, 3, 12); },
       {{7, 12}},
       {},
       1,
       0,
       {{"DS  :   allocMap( ) = 0:      glob ID[00007] - (003,00012)", 1},
        {"DS  :   insert map cvn by glob UID:  globUID[00007] - (003,00012)", 1},
        {"DS  :   insert map cvn by loc UID:   globUID[00007] - (003,00012)", 1}}},
      {"the same pair twice: one pair, nothing logged the second time",
       {{usr, 7, 3, 12}},
       [&] { set(usr, 7, 3, 12); },
       {{7, 12}},
       {},
       1,
       0,
       {{"allocMap", 0}, {"insert map", 0}, {"mismatch", 0}}},
      {"7->10 and 9->12, then (7, 12): the mismatch once, the stray pair of 9 freed",
       {{usr, 7, 3, 10}, {usr, 9, 3, 12}},
       [&] { set(usr, 7, 3, 12); },
       {{7, 12}},
       {},
       1,
       0,
       {{"uid map mismatch: CVNID[003]  locUID[00012]  map locUID[00010]:   cleanup to "
         "(globUID[00007].CVNID[003].locUID[00012])",
         1},
        {"mismatch", 1},
        {"DS  :   freeMap(1):           glob ID[00009] - (003,00012)", 1},
        {"allocMap", 0}}},
      {"a new local id for a global id: the mismatch, the pair takes the new one",
       {{usr, 7, 3, 10}},
       [&] { set(usr, 7, 3, 12); },
       {{7, 12}},
       {},
       1,
       0,
       {{"uid map mismatch: CVNID[003]  locUID[00012]  map locUID[00010]", 1}, {"freeMap", 0}}},
      {"the local id of another global id: that pair is re-keyed without a mismatch",
       {{usr, 5, 3, 12}},
       [&] { set(usr, 7, 3, 12); },
       {{7, 12}},
       {},
       1,
       0,
       {{"mismatch", 0},
        {"freeMap", 0},
        {"allocMap", 0},
        {"insert map cvn by glob UID:  globUID[00007] - (003,00012)", 1}}},
      {"devices follow the same rules on their own maps",
       {{dev, 7, 3, 10}, {dev, 9, 3, 12}, {usr, 9, 3, 12}},
       [&] { set(dev, 7, 3, 12); },
       {{9, 12}},
       {{7, 12}},
       1,
       1,
       {{"ppn map mismatch: CVNID[003]  locPPN[00012]  map locPPN[00010]:   cleanup to "
         "(globPPN[00007].CVNID[003].locPPN[00012])",
         1},
        {"glob ID[00009] - (003,00012)", 1}}},
      {"ids outside 1..50000 are ignored without a line",
       {},
       [&] {
         set(usr, 0, 3, 1);
         set(usr, 50001, 3, 1);
         set(dev, 1, 3, 0);
         set(dev, 1, 3, 50001);
         set(usr, 50000, 3, 50000);
       },
       {{50000, 50000}},
       {},
       1,
       0,
       {{"allocMap", 1}, {"invalid", 0}}},
      {"a site outside 1..500: both directions refuse it, nothing is kept",
       {},
       [&] {
         set(usr, 7, 0, 12);
         set(dev, 8, 501, 13);
       },
       {},
       {},
       0,
       0,
       {{"dsUtl_insertMapCvnGlobUID(): invalid CVNID[000] to insert globUID[00007], "
         "locUID[00012]",
         1},
        {"dsUtl_insertMapCvnLocUID(): invalid CVNID[000] to insert globUID[00007], locUID[00012]",
         1},
        {"dsUtl_insertMapCvnGlobPPN(): invalid CVNID[501] to insert globPPN[00008], "
         "locPPN[00013]",
         1},
        {"dsUtl_insertMapCvnLocPPN(): invalid CVNID[501]", 1},
        {"allocMap", 0}}},
      {"inserting a pair that collides is refused and names the keys",
       {{usr, 7, 3, 12}},
       [&] {
         // Global 7 is taken by (7, 12), so (7, 13) is refused. The next line fails on the other
         // side, as local 12 already belongs to global 7. Unlike the set functions, insert does
         // not resolve a conflict by moving or freeing a pair.
         EXPECT_FALSE(dsUtl_insertMapCvnUID(__FILE__, __LINE__, 7, 3, 13));
         EXPECT_FALSE(dsUtl_insertMapCvnUID(__FILE__, __LINE__, 8, 3, 12));
         EXPECT_TRUE(dsUtl_insertMapCvnUID(__FILE__, __LINE__, 7, 3, 12));  // that very pair
         // Both ids are free, so this pair enters, and it shows that the refused attempts with 8
         // and with 13 left nothing behind in either direction.
         EXPECT_TRUE(dsUtl_insertMapCvnUID(__FILE__, __LINE__, 8, 3, 13));
         EXPECT_FALSE(dsUtl_insertMapCvnPPN(__FILE__, __LINE__, 8, 501, 13));
       },
       {{7, 12}, {8, 13}},
       {},
       2,
       0,
       {{"global UID already in map: '7' to insert - '7' found", 1},
        {"transaction collision? CVN local UID already exists: '12' to insert - '12' found", 1},
        {"dsUtl_insertMapCvnGlobPPN(): invalid CVNID[501]", 1}}},
      {"removal by global id and by local PPN take the pair out of both directions",
       {{usr, 7, 3, 12}, {usr, 8, 3, 13}, {dev, 7, 3, 12}, {dev, 8, 3, 13}},
       [&] {
         // The result is the number of pairs removed, so it tells a removal from a miss.
         EXPECT_EQ(dsUtl_removeMapGlobUID(3, 7), 1);
         // Three removals succeed in this case, but the quiet flag suppresses the line of this
         // one, which is why two freeMap lines are expected.
         EXPECT_EQ(dsUtl_removeMapGlobPPN(3, 8, true), 1);  // quiet: no freeMap line
         // Local 12 belongs to global 7 among the devices. Its line reads like that of user 7
         // above, hence the count of 2 for that text. The second call finds nothing, because the
         // pair left both directions at once.
         EXPECT_EQ(dsUtl_removeMapLocPPN(3, 12), 1);
         EXPECT_EQ(dsUtl_removeMapLocPPN(3, 12), 0);
         EXPECT_EQ(dsUtl_removeMapGlobUID(3, 99), 0);
         // User 8 exists, but at site 3; a removal at site 4 must not reach it.
         EXPECT_EQ(dsUtl_removeMapGlobUID(4, 8), 0);
       },
       {{8, 13}},
       {},
       1,
       0,
       {{"freeMap(", 2}, {"glob ID[00007] - (003,00012)", 2}}},
      {"removal of an id or a site out of range removes nothing",
       {{usr, 7, 3, 12}, {dev, 7, 3, 12}},
       [&] {
         // The bad ids lie just outside 1..50000 on either side. Two calls here have a bad global
         // UID, this one and the removal from all sites, so its line is expected twice; the call
         // with the bad site adds none.
         EXPECT_EQ(dsUtl_removeMapGlobUID(3, 0), 0);
         EXPECT_EQ(dsUtl_removeMapGlobPPN(3, 50001), 0);
         EXPECT_EQ(dsUtl_removeMapLocPPN(3, 50001), 0);
         EXPECT_EQ(dsUtl_removeMapGlobUID(501, 7), 0);
         EXPECT_EQ(dsUtl_removeAllMapsGlobUID(0), 0);
       },
       {{7, 12}},
       {{7, 12}},
       1,
       1,
       {{"DS  :     cannot remove map for invalid globUID", 2},
        {"DS  :     cannot remove map for invalid globPPN", 1},
        {"DS  :     cannot remove map for invalid locPPN", 1},
        {"maps removed", 0}}},
      {"a global id leaves every site, a site loses all its pairs of one kind",
       {{usr, 7, 1, 1},
        {usr, 7, 3, 12},
        {usr, 7, 500, 5},
        {usr, 8, 3, 13},
        {usr, 9, 4, 13},
        {dev, 7, 3, 12},
        {dev, 9, 4, 1}},
       [&] {
         // User 7 has pairs at sites 1, 3 and 500, so the walk must include the last site to count
         // 3. Device 7 is a different id and stays until its own call.
         EXPECT_EQ(dsUtl_removeAllMapsGlobUID(7), 3);
         // At site 4 this takes user 9 and leaves device 9 for the next call. Removals in bulk log
         // one summary with their count in place of a freeMap line for each pair.
         EXPECT_EQ(dsUtl_removeAllUsrMapsOfCvn(4), 1);
         EXPECT_EQ(dsUtl_removeAllDevMapsOfCvn(4), 1);
         EXPECT_EQ(dsUtl_removeAllMapsGlobPPN(7), 1);
       },
       {{8, 13}},
       {},
       1,
       0,
       {{"DS  :   all  3  maps removed for         globUID[00007]", 1},
        {"DS  :   all  1  maps removed for         globPPN[00007]", 1},
        {"DS  :   all  1  usr id maps removed for  CVNID[004]", 1},
        {"DS  :   all  1  dev id maps removed for  CVNID[004]", 1},
        {"freeMap", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps pairs of the previous case out of the totals.
    dsDB_free();
    dsDB_init();
    for (const Set& s : c.before) set(s.kind, s.global, s.cvnId, s.local);
    // Setting the pairs in before logs lines too. They must be gone before act runs, or the
    // expected counts would include them.
    hvn_test_log::clear();
    c.act();
    EXPECT_EQ(at(usr, 3), c.users3);
    EXPECT_EQ(at(dev, 3), c.devices3);
    // The site 3 lists cannot show a pair elsewhere. In the case of the bad site numbers, for
    // example, a pair wrongly kept at another site would raise the total above 0.
    EXPECT_EQ(total(usr), c.users);
    EXPECT_EQ(total(dev), c.devices);
    for (const Line& l : c.lines) EXPECT_EQ(count_log(l.text), l.times) << l.text;
    // Other tasks find exactly these pairs of site 3, both ways.
    for (const auto& [g, l] : c.users3) {
      EXPECT_EQ(dsMap_GetGlobalUID(3, l), g);
      EXPECT_EQ(dsMap_GetCVNlocalUID(3, g), l);
    }
    for (const auto& [g, l] : c.devices3) {
      EXPECT_EQ(dsMap_GetGlobalPPN(3, l), g);
      EXPECT_EQ(dsMap_GetCVNlocalPPN(3, g), l);
    }
    // And nothing for the ids no pair holds.
    for (uint32_t id : {5u, 9u, 10u}) {
      // Side 0 is the global id and side 1 the local id. An id still in use on a side is skipped
      // for that lookup, as global 9 is in the devices case, where the user pair (9, 12) remains.
      const auto holds = [&](size_t side) {
        return std::any_of(c.users3.begin(), c.users3.end(), [&](auto p) { return p[side] == id; });
      };
      if (!holds(1)) {
        EXPECT_EQ(dsMap_GetGlobalUID(3, id), 0u) << id;
      }
      if (!holds(0)) {
        EXPECT_EQ(dsMap_GetCVNlocalUID(3, id), 0u) << id;
      }
    }
  }
}

TEST_F(DsMapTest, FindsGiveThePairOfEitherId) {
  // One ordinary pair, and one with the highest site and the highest local id, so that an upper
  // bound that is off by one would make a find fail.
  dsUtl_setMapUID(__FILE__, __LINE__, 7, 3, 12);
  dsUtl_setMapPPN(__FILE__, __LINE__, 40000, 500, 50000);
  struct Case {
    const char* name;
    dsIdMapEntry found;
    std::array<uint32_t, 3> want;  // global, local, cvnId
  };
  // The finds run while this table is built, before the loop starts. A miss gives an entry of
  // zeros, which cannot be mistaken for a pair because site and ids start at 1.
  const Case cases[] = {
      {"user by global id", dsUtl_findMapCvnGlobUID(3, 7), {7, 12, 3}},
      {"user by local id", dsUtl_findMapCvnLocUID(3, 12), {7, 12, 3}},
      {"device by global id", dsUtl_findMapCvnGlobPPN(500, 40000), {40000, 50000, 500}},
      {"device by local id", dsUtl_findMapCvnLocPPN(500, 50000), {40000, 50000, 500}},
      {"not at another site", dsUtl_findMapCvnGlobUID(4, 7), {0, 0, 0}},
      {"not in the other kind", dsUtl_findMapCvnGlobPPN(3, 7), {0, 0, 0}},
      {"a local id is not a global one", dsUtl_findMapCvnGlobUID(3, 12), {0, 0, 0}},
      {"a site out of range", dsUtl_findMapCvnLocUID(501, 12), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((std::array<uint32_t, 3>{c.found.global, c.found.local, c.found.cvnId}), c.want);
  }
}

TEST_F(DsMapTest, LookupsOutOfRangeGiveZeroWithoutTakingTheLock) {
  // Pair (5, 5) exists at site 5 for both kinds. As one value of each row below is 5, a lookup
  // that ignored or adjusted the bad value could hit this pair and not return 0.
  dsUtl_setMapPPN(__FILE__, __LINE__, 5, 5, 5);
  dsUtl_setMapUID(__FILE__, __LINE__, 5, 5, 5);
  // "DS" is not recursive: a lookup that took it now would end the process.
  DsDataLock lock;
  // The rows put 0, the first value above the limit and a negative value in place of the site and
  // then of the id.
  const std::array<int64_t, 2> args[] = {{0, 5}, {501, 5}, {5, 0}, {5, 50001}, {-1, 5}, {5, -5}};
  for (const auto& [cvn, id] : args) {
    SCOPED_TRACE(testing::Message() << cvn << "," << id);
    EXPECT_EQ(dsMap_GetCVNlocalPPN(cvn, id), 0u);
    EXPECT_EQ(dsMap_GetCVNlocalUID(cvn, id), 0u);
    EXPECT_EQ(dsMap_GetGlobalPPN(cvn, id), 0u);
    EXPECT_EQ(dsMap_GetGlobalUID(cvn, id), 0u);
  }
}

TEST_F(DsMapTest, LookupsTraceTheLockAroundThemselves) {
  // Site and ids are at their upper limits, which must still count as valid and therefore reach
  // the lock.
  dsUtl_setMapUID(__FILE__, __LINE__, 50000, 500, 50000);
  hvn_test_log::clear();
  EXPECT_EQ(dsMap_GetGlobalUID(500, 50000), 50000u);
  EXPECT_EQ(dsMap_GetCVNlocalUID(500, 50000), 50000u);
  // Two lookups, so two of each line: waiting, reserved and released. A missing release would
  // leave the lock held for the next lookup.
  EXPECT_EQ(count_log("DS  : xx: wait for ds-data Mutex..."), 2);
  EXPECT_EQ(count_log("DS  : xx: ... ds-data Mutex reserved"), 2);
  EXPECT_EQ(count_log("DS  : xx:     ds-data Mutex released"), 2);
  // Without a store (DS stopped) a lookup finds nothing.
  dsDB_free();
  EXPECT_EQ(dsMap_GetGlobalUID(500, 50000), 0u);
  // TearDown frees the store again, so a new one takes the place of the one freed here.
  dsDB_init();
}

// ---- sites by PARI

TEST_F(DsMapTest, SitesAreFoundByTheirPariUntilRemoved) {
  // Five bytes are stored with the site, but the key is the last four, here 10 A2 B3 C4. That is
  // why the lookups below pass pari + 1.
  const uint8_t pari[5] = {0x1F, 0x10, 0xA2, 0xB3, 0xC4};
  dsCvnSyncObj* four = dsCvn_getSyncObj(4);
  dsCvnSyncObj* nine = dsCvn_getSyncObj(9);
  // The key must be in the site's record before the insert, which receives the record and no
  // separate key.
  memcpy(four->pari, pari, sizeof pari);
  memcpy(nine->pari, pari, sizeof pari);
  nine->pari[0] = 0x2F;  // the first byte is no part of the key
  // Returns the site linked under the key, or 0 if the insert is refused.
  EXPECT_EQ(dsUtl_insertCvnPari(__FILE__, __LINE__, four), 4u);
  EXPECT_EQ(count_log("DS  :   insert CVN PARI: 10A2B3C4"), 1);
  EXPECT_EQ(dsUtl_insertCvnPari(__FILE__, __LINE__, four), 4u);  // linked already: no line
  // Site 9 differs from site 4 in the first byte alone, so both have the same key and the later
  // one is refused.
  EXPECT_EQ(dsUtl_insertCvnPari(__FILE__, __LINE__, nine), 0u);
  EXPECT_EQ(count_log("CVN PARI key collision? CVN PARI already exists: '10A2B3C4' to insert - "
                      "'10A2B3C4' found"),
            1);
  // The word occurs once in all, so inserting site 4 a second time was not taken for a collision
  // with itself.
  EXPECT_EQ(count_log("collision"), 1);
  EXPECT_EQ(dsUtl_findCvnByPari(pari + 1), 4u);
  // Differs from the key in the last byte, which shows that all of the key up to its end is
  // compared.
  const uint8_t other[4] = {0x10, 0xA2, 0xB3, 0xC5};
  EXPECT_EQ(dsUtl_findCvnByPari(other), 0u);
  // A removal that misses returns 0 and must leave site 4 linked; the next removal, with the right
  // key, still finds it.
  EXPECT_EQ(dsUtl_removeCvnPari(other), 0u);
  EXPECT_EQ(dsUtl_removeCvnPari(pari + 1), 4u);
  EXPECT_EQ(dsUtl_findCvnByPari(pari + 1), 0u);
  EXPECT_EQ(dsUtl_insertCvnPari(__FILE__, __LINE__, nine), 9u);  // free for another site now
  EXPECT_EQ(dsUtl_findCvnByPari(pari + 1), 9u);
  EXPECT_EQ(dsUtl_insertCvnPari(__FILE__, __LINE__, nullptr), 0u);
}

TEST(DsHexToBytes, TakesDigitPairsUpToTheLength) {
  struct Case {
    const char* name;
    const char* text;
    // Counts bytes of the buffer, not digits: length 5 has room for ten digits.
    size_t length;
    // The number of complete bytes written. For "ABC" it is 1: AB gives 0xAB, and the lone C fills
    // the high half of the next byte as 0xC0 without being counted.
    int result;
    std::vector<uint8_t> bytes;  // the whole buffer afterwards
  };
  const Case cases[] = {
      {"a PARI of ten digits, either case", "0A1b2C3d4E", 5, 5, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E}},
      {"an odd last digit stays a high nibble, not counted", "ABC", 5, 1, {0xAB, 0xC0, 0, 0, 0}},
      {"one digit alone", "f", 2, 0, {0xF0, 0}},
      {"a G zeroes the buffer", "0A1B2CG", 5, 0, {0, 0, 0, 0, 0}},
      {"a blank counts as a bad character", "0A 1B", 3, 0, {0, 0, 0}},
      {"no more than length bytes; what follows is not read",
       "0A1B2C3D4E5G",
       5,
       5,
       {0x0A, 0x1B, 0x2C, 0x3D, 0x4E}},
      {"an empty text", "", 3, 0, {0, 0, 0}},
      {"no text", nullptr, 3, 0, {0, 0, 0}},
      {"length 0 reads nothing", "GG", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts dirty, with a guard byte behind it.
    std::vector<uint8_t> buf(c.length + 1, 0x55);
    // The dirty start shows what the function clears: in the "ABC" case the last three bytes must
    // turn from 0x55 to 0. With length 0 the buffer is just the guard byte.
    EXPECT_EQ(dsUtl_hexToBytes(buf.data(), c.text, c.length), c.result);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end() - 1), c.bytes);
    EXPECT_EQ(buf.back(), 0x55);
  }
  // Without a buffer there is nothing to write to, and the result is 0 although the text is good.
  EXPECT_EQ(dsUtl_hexToBytes(nullptr, "0A", 1), 0);
}

// ---- the console: map commands and dumps with DS started

class DsMapConsole : public testing::Test {
 protected:
  // The log is cleared after the start, so that counts in a test cover its own commands and not
  // the start of the task.
  void SetUp() override {
    start_ds();
    hvn_test_log::clear();
  }
  void TearDown() override { stop_ds(); }
};

// The DS console lines of a command, with the slot column of map entries masked.
// The dump's lines after the sync state (which the sync tests look at), slots masked.
std::vector<std::string> dump(const std::string& line) {
  // Matches the slot at the start of a line: two blanks, eight columns with the number on the
  // right, a colon and two blanks. Masking it keeps the expected texts independent of which slot
  // an entry got.
  static const std::regex slot(R"(^  [ 0-9]{7}[0-9]:  )");
  std::vector<std::string> lines = hvn_test_key_lines(console(line), "DS");
  // No site is valid here: the sync state ends with the header of the request queues.
  const auto end = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("  idx: id  state      queued act");
  });
  std::vector<std::string> out;
  // If the header is absent, as in the dump of a single map, the lines are taken from the first
  // one on. Otherwise they start behind the header.
  for (auto it = end == lines.end() ? lines.begin() : end + 1; it != lines.end(); ++it)
    out.push_back(std::regex_replace(*it, slot, "  ########:  "));
  return out;
}

// A text without a line end is returned whole, because find then gives npos and substr runs to the
// end.
std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// No test here adds a conference room id pair, so this line stays the same wherever the dump
// includes that map.
constexpr const char* kCrIdMap = "global CR-ID map:  0 entry";

TEST_F(DsMapConsole, ASetPairShowsInTheGlobalAndTheLocalMap) {
  // Success gives an empty reply, so the outcome has to be read from the dumps.
  EXPECT_EQ(console("ds setmapusr 3 7 12"), "");
  (void)console("ds setmapusr 3 5 2");
  EXPECT_EQ(dump("ds dump um 3"), (std::vector<std::string>{
                                      "global UID map for cvn [3]:  2 entries",
                                      "  ########:  UID[00005] - (003,00002)",
                                      "  ########:  UID[00007] - (003,00012)",
                                      "local UID map for cvn [3]:  2 entries",
                                      "  ########:  UID[00005] - (003,00002)",
                                      "  ########:  UID[00007] - (003,00012)",
                                  }));
  // One entry is one slot, in both listings.
  const std::vector<std::string> raw = hvn_test_key_lines(console("ds dump um 3"), "DS");
  ASSERT_EQ(raw.size(), 6u);
  EXPECT_EQ(raw[2], raw[5]);
  EXPECT_EQ(raw[1], raw[4]);
  EXPECT_NE(raw[1], raw[2]);
  // Command words are accepted in either case, and the short and long names of the command and of
  // the map lead to the same listing.
  EXPECT_EQ(dump("ds DUMP UM 3"), dump("ds dump um 3"));
  EXPECT_EQ(dump("ds d usr-map 3"), dump("ds dump um 3"));
  // A re-keyed pair: a new local id for global 7.
  (void)console("ds setmapusr 3 7 1");
  // Global 7 now has local 1, which is below the 2 of global 5. The local listing therefore
  // changes its order while the global listing keeps it.
  EXPECT_EQ(dump("ds dump um 3"), (std::vector<std::string>{
                                      "global UID map for cvn [3]:  2 entries",
                                      "  ########:  UID[00005] - (003,00002)",
                                      "  ########:  UID[00007] - (003,00001)",
                                      "local UID map for cvn [3]:  2 entries",
                                      "  ########:  UID[00007] - (003,00001)",
                                      "  ########:  UID[00005] - (003,00002)",
                                  }));
  EXPECT_EQ(count_log("uid map mismatch: CVNID[003]  locUID[00001]  map locUID[00012]"), 1);
  EXPECT_EQ(console("ds delmapusr 3 5"), "");
  EXPECT_EQ(console("ds delmapusr 3 5"), "");  // nothing to remove: no reply either
  (void)console("ds setmapdev 3 40000 50000");
  // The device pair set just before belongs to the same site but must not appear among its users.
  EXPECT_EQ(dump("ds dump um 3"), (std::vector<std::string>{
                                      "global UID map for cvn [3]:  1 entry",
                                      "  ########:  UID[00007] - (003,00001)",
                                      "local UID map for cvn [3]:  1 entry",
                                      "  ########:  UID[00007] - (003,00001)",
                                  }));
  EXPECT_EQ(dump("ds dump dm 3"), (std::vector<std::string>{
                                      "global PPN map for cvn [3]:  1 entry",
                                      "  ########:  PPN[40000] - (003,50000)",
                                      "local PPN map for cvn [3]:  1 entry",
                                      "  ########:  PPN[40000] - (003,50000)",
                                  }));
  EXPECT_EQ(console("ds delmapdev 3 40000"), "");
  EXPECT_EQ(dump("ds dump dm 3"), std::vector<std::string>{});  // an empty map prints nothing
}

TEST_F(DsMapConsole, ArgumentsOutOfRangeOrOfTheWrongNumberChangeNothing) {
  const std::string usage = "usage: ds [cmd]";
  const std::string setusr =
      "  ds setmapusr <cvnid> <globUID> <locUID>:  cvnID, globUID or locUID out of range";
  const std::string setdev =
      "  ds setmapdev <cvnid> <globPPN> <locPPN>:  cvnID, globPPN or locPPN out of range";
  struct Case {
    const char* line;
    std::string reply;  // its first line
  };
  // Three kinds of bad input: a value out of range or not entirely a number, as "7abc", gets the
  // line of its own command; a wrong number of arguments gets the usage; so does an unknown or
  // missing dump topic word such as "bogus".
  const Case cases[] = {
      {"ds setmapusr 501 1 1", setusr},
      {"ds setmapusr 0 1 1", setusr},
      {"ds setmapusr 1 50001 1", setusr},
      {"ds setmapusr 1 1 50001", setusr},
      {"ds setmapusr 1 x 1", setusr},
      {"ds setmapusr 1 7abc 1", setusr},
      {"ds SETMAPDEV 501 1 1", setdev},
      {"ds setmapdev 1 1 -1", setdev},
      {"ds setmapdev 1 2", usage},
      {"ds setmapdev 1 2 3 4", usage},
      {"ds setmapusr", usage},
      {"ds delmapdev 0 1", "  ds delmapdev <cvnid> <globUID>:  cvnID or globPPN out of range"},
      {"ds delmapusr 1 50001", "  ds delmapusr <cvnid> <globUID>:  cvnID or globUID out of range"},
      {"ds delmapusr 1 2 3", usage},
      {"ds dump help", usage},
      {"ds dump h", usage},
      {"ds dump ?", usage},
      {"ds dump bogus", usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(first_line(console(c.line)), c.reply);
  }
  // None of the refused commands may have stored a pair, at site 1 or elsewhere, so the dumps over
  // the whole range of sites are empty.
  EXPECT_EQ(dump("ds dump um"), std::vector<std::string>{});
  EXPECT_EQ(dump("ds dump dm"), std::vector<std::string>{});
  EXPECT_EQ(count_log("allocMap"), 0);
}

TEST_F(DsMapConsole, MapsOfEverySiteWhenTheSiteIsMissingOrOutOfRange) {
  {
    DsDataLock lock;  // as the DS task sets pairs
    for (uint32_t cvn = 1; cvn <= DS_CVN_MAX; ++cvn)
      dsUtl_setMapUID(__FILE__, __LINE__, cvn, cvn, 50001 - cvn);
  }
  std::vector<std::string> all;
  // Each site contributes four lines: a header and its one entry in global order, then the same in
  // local order. Site 1 has the pair (1, 50000), site 500 the pair (500, 49501).
  for (uint32_t cvn = 1; cvn <= DS_CVN_MAX; ++cvn) {
    char entry[64];
    snprintf(entry, sizeof entry, "  ########:  UID[%05u] - (%03u,%05u)", cvn, cvn, 50001 - cvn);
    for (const char* order : {"global", "local"}) {
      all.push_back(std::string(order) + " UID map for cvn [" + std::to_string(cvn) +
                    "]:  1 entry");
      all.push_back(entry);
    }
  }
  // Site 0, no site, a site above 500 and a word that is no number all select the complete listing
  // and are not refused, unlike in the set and delete commands.
  for (const char* line : {"ds dump um 0", "ds dump um", "ds dump usr-map 501", "ds d um x"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(dump(line), all);
  }
  // With four lines per site, site 7 starts at (7 - 1) * 4 = 24 and ends before 28.
  EXPECT_EQ(dump("ds dump um 7"), std::vector<std::string>(all.begin() + 24, all.begin() + 28));
  EXPECT_EQ(dump("ds dump dm 0"), std::vector<std::string>{});
  // "usr" adds the key table of users before the maps.
  std::vector<std::string> usr = all;
  // Setting pairs creates no user records, so the key table is empty, yet its header is printed.
  // An empty id map, by contrast, prints nothing.
  usr.insert(usr.begin(), "global user map:  globUID <-> Number   (0 record)");
  EXPECT_EQ(dump("ds dump u"), usr);
}

TEST_F(DsMapConsole, TheWholeDumpGoesThroughItsPartsInOrder) {
  {
    // DS is running, so the store and its clock are changed under its lock. The block ends before
    // the first dump, so the lock is free again by then.
    DsDataLock lock;
    // The clock is fixed before the self deleted user is added and moved on at the end of the
    // block. The difference of 7999 must show as age 7: thousands, with the rest dropped.
    dsDB_setClock([] { return uint64_t{1000000}; });
    DsStore* s = dsDB_store();
    dsCvnSyncObj* four = dsCvn_getSyncObj(4);
    const uint8_t pari[5] = {0x1F, 0x10, 0xA2, 0xB3, 0xC4};
    memcpy(four->pari, pari, sizeof pari);
    ASSERT_EQ(dsUtl_insertCvnPari(__FILE__, __LINE__, four), 4u);
    // Eleven users are one more than fits on a line of ten, so the list has to wrap.
    for (uint32_t uid = 1; uid <= 11; ++uid) ASSERT_TRUE(dsDB_addPermanentUser(2, uid));
    // The record is filled in before it goes into the index, since insert is handed nothing but
    // the pointer. Users and rooms below follow the same order.
    dsGlobalDevEntry* d = dsDB_devEntry(12);
    *d = {12, "00077 0000001 7"};
    ASSERT_TRUE(s->devicesByIpei->insert(d));
    dsGlobalUsrEntry* u = dsDB_usrEntry(33);
    *u = {33, "4711", DS_USR_PERMANENT};
    ASSERT_TRUE(s->usersByNumber->insert(u));
    // Room id 0 is a valid record here, unlike id 0 in the user and device maps.
    dsGlobalCrEntry* r = dsDB_crEntry(0);
    *r = {0, 1, "800"};
    ASSERT_TRUE(s->roomsByNumber->insert(r));
    dsUtl_setMapPPN(__FILE__, __LINE__, 12, 3, 2);
    dsUtl_setMapUID(__FILE__, __LINE__, 33, 3, 4);
    ASSERT_TRUE(dsDB_addSelfDeleted(DsSelfDeleted::users, 3, 44));
    dsDB_setClock([] { return uint64_t{1007999}; });
  }
  const std::vector<std::string> want = {
      "CVN - PARI map:  1 entry",
      "  ########:  004  -  1F 10 A2 B3 C4",
      "CVNID[002]  missing permanent user (11 entries):",
      "  [00001]  [00002]  [00003]  [00004]  [00005]  [00006]  [00007]  [00008]  [00009]  [00010]",
      "  [00011]",
      "global device map:  globPPN <-> IPEI   (1 record)",
      "  globPPN[00012] - '00077 0000001 7'",
      "global PPN map for cvn [3]:  1 entry",
      "  ########:  PPN[00012] - (003,00002)",
      "local PPN map for cvn [3]:  1 entry",
      "  ########:  PPN[00012] - (003,00002)",
      "list of self deleted devices (0 entries)  [ age, locPPN(cvnID,ppn) ]",
      "global user map:  globUID <-> Number   (1 record)",
      "  globUID[00033] - '4711' P",
      "global UID map for cvn [3]:  1 entry",
      "  ########:  UID[00033] - (003,00004)",
      "local UID map for cvn [3]:  1 entry",
      "  ########:  UID[00033] - (003,00004)",
      "list of self deleted users (1 entries):   [ age, locUID(cvnID,uid) ]",
      "    7  locUID(003,00044)",
      "global conference room map: globCRID <-> Number   (1 record)",
      "  globCRID[00000] - '800'  X",
  };
  // The attribute sync table follows the PARI map; the conference room id map ends it.
  const std::vector<std::string> table = dump("ds dump as");
  // Guards the comparison below: if the table came out empty, it would vanish from the expected
  // text as well, and its absence from the whole dump would go unnoticed.
  ASSERT_GT(table.size(), 100u);
  std::vector<std::string> all = want;
  // Entries 0 and 1 of want are the PARI map, so the table goes in at position 2, ahead of the
  // missing permanent users.
  all.insert(all.begin() + 2, table.begin(), table.end());
  all.push_back(kCrIdMap);
  EXPECT_EQ(dump("ds dump"), all);
  EXPECT_EQ(dump("ds d"), all);
  EXPECT_EQ(dump("ds dump cvn"), std::vector<std::string>(want.begin(), want.begin() + 2));
  // Positions 5 to 10 are the device table and the device maps. The list of self deleted devices
  // at 11 belongs to the whole dump but not to this one.
  EXPECT_EQ(dump("ds dump dev"), std::vector<std::string>(want.begin() + 5, want.begin() + 11));
  // The table topics stop after the key table: 5 and 6 for devices, 12 and 13 for users, without
  // the maps that follow.
  EXPECT_EQ(dump("ds dump dt"), std::vector<std::string>(want.begin() + 5, want.begin() + 7));
  EXPECT_EQ(dump("ds dump ut"), std::vector<std::string>(want.begin() + 12, want.begin() + 14));
  EXPECT_EQ(dump("ds dump c"), (std::vector<std::string>{want.end()[-2], want.end()[-1], kCrIdMap}));
  EXPECT_EQ(dump("ds dump CR-TAB"), std::vector<std::string>(want.end() - 2, want.end()));
  {
    DsDataLock lock;
    // The test's clock is taken out under the lock again, because DS keeps running until TearDown
    // stops it.
    dsDB_setClock(nullptr);
  }
}

}  // namespace
