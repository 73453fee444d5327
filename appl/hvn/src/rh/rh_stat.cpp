// RH's hourly statistics counters (see rh_container.h): one table of ids and names, one
// handle each in the container.
#include <iterator>

#include "rh_container.h"
#include "stat.h"

namespace {

struct CounterRow {
  int32_t id;
  const char* name;
};
// In id order; the handles follow it.
constexpr CounterRow kCounters[] = {
    {15, "RH: DECT device roaming attempts"},
    {16, "RH: DECT device roaming succeeded"},
    {17, "RH: DECT device roaming while source CVN was disconnected"},
    {18, "RH: DECT device roaming while at least one CVN does not answer"},
    {19, "RH: phone user roaming attempts"},
    {20, "RH: phone user roaming succeeded"},
    {21, "RH: phone user roaming while source CVN was disconnected"},
    {22, "RH: phone user roaming while at least one CVN does not answer"},
    {23, "RH: phone user login not authorized"},
    {24, "RH: DECT device locate not authorized"},
    {25, "RH: DECT device auto create not authorized"},
    {26, "RH: DECT device subscription not authorized"},
};
static_assert(std::size(kCounters) == static_cast<size_t>(rhStat::count_));
constexpr int32_t kHistory = 168;  // a week of hourly slots

}  // namespace

void rhClssTransContainer::registerStatistics() {
  for (size_t i = 0; i < std::size(kCounters); ++i) {
    // Its result is not used: an unregistered counter stays uncounted.
    (void)statisticRegisterCounter(kCounters[i].id, kCounters[i].name, kHistory, STAT_ROW_HOUR, 1,
                                   &stats_[i]);
  }
}

int32_t rhClssTransContainer::count(rhStat which) {
  return statisticIncCounter(stats_[static_cast<size_t>(which)]);
}
