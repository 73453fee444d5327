// The trace filter read on three tasks at once: NH's callbacks (without a DS mutex), the
// DS task at every tick, and the console changing the filters. Run it in the ThreadSanitizer
// build (scripts/build.sh tsan) to see that no reader meets a set being changed or freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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

}  // namespace
