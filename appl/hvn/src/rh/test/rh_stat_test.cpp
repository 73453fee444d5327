// RH's statistics counters: registered when RH starts, with their full names, a week of
// hourly slots, and counted through the container.
#include <map>
#include <string>

#include "rh_container.h"
#include "rh_test_env.h"
#include "stat.h"

using namespace rhtest;

namespace {

// A snapshot of one counter. The texts are copied into strings, so it does not depend on how long
// the statistics keep theirs.
struct Element {
  std::string name;
  std::string row;
  int32_t multiplier;
  int32_t history;
  int32_t sum;
};

// The callback cannot capture, so the map is handed through the user pointer and cast back inside.
// Counters are keyed by their id, and each call gives a new snapshot.
std::map<int32_t, Element> elements() {
  std::map<int32_t, Element> out;
  statVniForAllElements(
      [](void* user, int32_t id, const char*, const char* name, const char* row, int32_t multiplier,
         int32_t history, int32_t sum, const char*, int32_t) {
        (*static_cast<std::map<int32_t, Element>*>(user))[id] = {name, row, multiplier, history,
                                                                 sum};
      },
      &out, STAT_KIND_OCCURRENCE);
  return out;
}

// Ties a counter id to the container operation that must raise it, held as a pointer to member.
struct Row {
  int32_t id;
  const char* name;
  int32_t (rhClssTransContainer::*count)();
};
const Row kRows[] = {
    {15, "RH: DECT device roaming attempts", &rhClssTransContainer::statDevRoamingAttempts},
    {16, "RH: DECT device roaming succeeded", &rhClssTransContainer::statDevRoamingSucceeded},
    {17, "RH: DECT device roaming while source CVN was disconnected",
     &rhClssTransContainer::statDevRoamingSourceDisconnected},
    {18, "RH: DECT device roaming while at least one CVN does not answer",
     &rhClssTransContainer::statDevRoamingNoAnswer},
    {19, "RH: phone user roaming attempts", &rhClssTransContainer::statUserRoamingAttempts},
    {20, "RH: phone user roaming succeeded", &rhClssTransContainer::statUserRoamingSucceeded},
    {21, "RH: phone user roaming while source CVN was disconnected",
     &rhClssTransContainer::statUserRoamingSourceDisconnected},
    {22, "RH: phone user roaming while at least one CVN does not answer",
     &rhClssTransContainer::statUserRoamingNoAnswer},
    {23, "RH: phone user login not authorized", &rhClssTransContainer::statUserLoginNotAuthorized},
    {24, "RH: DECT device locate not authorized",
     &rhClssTransContainer::statDevLocateNotAuthorized},
    {25, "RH: DECT device auto create not authorized",
     &rhClssTransContainer::statDevAutoCreateNotAuthorized},
    {26, "RH: DECT device subscription not authorized",
     &rhClssTransContainer::statDevSubscriptionNotAuthorized},
};

// Each counter has its name and a week of hourly slots, and its operation counts it and no
// other.
TEST(RhStat, TwelveHourlyCountersWithTheirNamesEachCountedByItsOperation) {
  start_rh();
  settle();  // RH registers its counters once it has acknowledged HVN_INIT
  const std::map<int32_t, Element> before = elements();
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.id);
    // The lookup is checked before it is used, so an unregistered id ends the test here instead of
    // failing in the at() calls further down.
    const auto it = before.find(r.id);
    ASSERT_NE(it, before.end());
    EXPECT_EQ(it->second.name, r.name);
    // 168 slots are 7 days of 24 hours.
    EXPECT_EQ(it->second.history, 168);
    EXPECT_EQ(it->second.multiplier, 1);
    EXPECT_EQ(it->second.row, statPeriodRows[STAT_ROW_HOUR].name);
  }
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.id);
    // The snapshot is renewed for each row, because the rows before it have already raised their
    // own counters.
    const std::map<int32_t, Element> was = elements();
    int32_t result = -1;
    on_rh([&] { result = (rhTransContainer.*r.count)(); });
    EXPECT_EQ(result, STAT_OK);
    const std::map<int32_t, Element> now = elements();
    // Every counter of the table is compared, not just the one called. For id 17, for example, 17
    // must grow by 1 while 15 and 16 keep their sums.
    for (const Row& other : kRows)
      EXPECT_EQ(now.at(other.id).sum, was.at(other.id).sum + (other.id == r.id ? 1 : 0))
          << other.id;
  }
}

}  // namespace
