// DS data read on several tasks at once: the trace filter by NH's callbacks (without a DS
// mutex), by the DS task at every tick, and by the console changing the filters; the
// identifier maps by other tasks' lookups while the console sets and deletes pairs. Run it in
// the ThreadSanitizer build (scripts/build.sh tsan) to see that no reader meets data being
// changed or freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ds_map.h"
#include "ds_test_env.h"
#include "nh.h"
#include "qcnf_core.h"
#include "qcnf_pp.h"

using namespace dstest;

namespace {

bool wait_count(const std::string& text, int n) {
  for (int i = 0; i < kWait / 5; ++i) {
    if (count_log(text) >= n) return true;
    usleep(5000);
  }
  return false;
}

int dump_lines(const std::string& line) {
  return static_cast<int>(hvn_test_key_lines(console(line), "DS").size());
}

TEST(DsConcurrency, FilterReadsOnNhWhileDsTicksAndTheConsoleChangesFilters) {
  stop_ds();
  ScopedEnv period("HVN_DURATIONS", "ds_tick=10");
  ScopedLevel level(SPY_INFO);  // so that every trace line asks the filter
  start_ds();
  hvn_test_log::clear();
  const int32_t ticks = dsCvn_tickCount();
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  // Whatever the console sets, the lines of this test pass: the device is 1000, and the
  // signal filter includes only the tick.
  std::thread console_task([&] {
    while (!done.load()) {
      (void)console("ds filter gppn i 1000 x 7");
      (void)console("ds filter signo i DS_TIMER_NEXT_SYNC");
      (void)console("ds filter clear");
      changes.fetch_add(1);
    }
  });
  constexpr int kNotifications = 300;
  const uint32_t flags[5] = {0x4, 0, 0, 0, 0x1};
  for (int i = 1; i <= kNotifications; ++i) {
    QcnfPp_t pp{};
    pp.usr.uid = static_cast<uint16_t>(i);
    pp.dev.ppn = 1000;
    nhNotifyChange(NH_MODIFIED, nullptr, QCNF_PP_PARAMS, flags, &pp, sizeof pp);
  }
  EXPECT_TRUE(wait_count("NH sending           uid[", kNotifications));
  EXPECT_TRUE(wait_count("receiving            uid[", kNotifications));
  for (int i = 0; i < kWait / 5 && dsCvn_tickCount() < ticks + 5; ++i) usleep(5000);
  done = true;
  console_task.join();
  EXPECT_GE(dsCvn_tickCount(), ticks + 5);
  EXPECT_GT(changes.load(), 0);
  EXPECT_EQ(count_log("NH sending           uid["), kNotifications);
  EXPECT_EQ(count_log("receiving            uid["), kNotifications);
  stop_ds();
  dsSpyFilter_publish(DsFilterSet{});
}

TEST(DsConcurrency, MapLookupsOnOtherTasksWhileTheConsoleSetsAndDeletesPairs) {
  stop_ds();
  ScopedEnv period("HVN_DURATIONS", "ds_tick=10");  // DS takes its locks every 10 ms too
  start_ds();
  constexpr uint32_t kIds = 40;
  {
    DsDataLock lock;  // site 1's user pairs stay all along
    for (uint32_t g = 1; g <= kIds; ++g) dsUtl_setMapUID(__FILE__, __LINE__, g, 1, 100 + g);
  }
  const int32_t ticks = dsCvn_tickCount();
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0}, wrong{0};
  // A lookup of site 2's devices finds the pair the console sets, or none.
  auto reader = [&](bool as_rh) {
    while (!done.load()) {
      if (as_rh) dsRh_beginThread();  // RH holds "DSvsRH" around its lookups
      for (uint32_t g = 1; g <= kIds; ++g) {
        if (dsMap_GetCVNlocalUID(1, g) != 100 + g || dsMap_GetGlobalUID(1, 100 + g) != g) ++wrong;
        const uint32_t l = dsMap_GetCVNlocalPPN(2, g), back = dsMap_GetGlobalPPN(2, 200 + g);
        if ((l != 0 && l != 200 + g) || (back != 0 && back != g)) ++wrong;
      }
      if (as_rh) dsRh_endThread();
      ++rounds;
    }
  };
  std::thread readers[] = {std::thread(reader, false), std::thread(reader, false),
                           std::thread(reader, true)};
  while (rounds.load() < 3) usleep(1000);
  for (int pass = 0; pass < 10; ++pass) {
    for (uint32_t g = 1; g <= kIds; ++g)
      (void)console("ds setmapdev 2 " + std::to_string(g) + " " + std::to_string(200 + g));
    for (uint32_t g = 1; g <= kIds; ++g) (void)console("ds delmapdev 2 " + std::to_string(g));
  }
  for (int i = 0; i < kWait / 5 && dsCvn_tickCount() < ticks + 5; ++i) usleep(5000);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(dsCvn_tickCount(), ticks + 5);
  EXPECT_EQ(dump_lines("ds dump dm 2"), 0);  // every pair the console set is gone again
  stop_ds();
}

}  // namespace
