// Timer service: delivery order and resolution, stop before and after expiry, stale
// signals, the timing wheel's levels and cascades, and a 10-minute timer under a fake
// clock.

#include <string>
#include <thread>

#include "doss_internal.h"
#include "doss_timer_wheel.h"
#include "kxp_test_util.h"

using namespace kxptest;

namespace {

class DossTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    LogCapture::get().clear();
  }
};

void* timer_signal(uint32_t signo) { return dossAllocSignalInit(8, signo, 0); }

TEST_F(DossTimer, RealTimersNeverFireEarly) {
  XqId_t q = make_queue("early-tq");
  const int delays[] = {50, 20, 0, 5, 30};
  uint64_t armed_at[std::size(delays)];
  for (size_t i = 0; i < std::size(delays); ++i) {
    armed_at[i] = kxp_now_ms();
    dossStartMsgTimer(q, delays[i], timer_signal(static_cast<uint32_t>(i)), nullptr);
  }
  for (size_t n = 0; n < std::size(delays); ++n) {
    void* s = dossReceiveSignalTimeout(2000, q);
    ASSERT_NE(s, nullptr);
    uint32_t i = dossSignalNo(s);
    // A delay below 10 ms counts as 10 ms.
    EXPECT_GE(kxp_now_ms() - armed_at[i], static_cast<uint64_t>(std::max(delays[i], 10)));
    dossFreeSignal(s);
  }
  EXPECT_EQ(doss_timers_armed(), 0);
}

TEST_F(DossTimer, StoppedTimerIsNeverDeliveredAndItsSignalFreed) {
  XqId_t q = make_queue("stop-tq");
  uint64_t before = heap_blocks();
  DossTimerHandle_t h = nullptr;
  void* s = timer_signal(9);
  dossStartMsgTimer(q, 100, s, &h);
  EXPECT_EQ(h, s);
  EXPECT_EQ(doss_timers_armed(), 1);
  dossStopTimer(&h);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(doss_timers_armed(), 0);
  EXPECT_TRUE(eventually([&] { return heap_blocks() == before; }));  // wake-ups freed
  EXPECT_EQ(dossReceiveSignalTimeout(200, q), nullptr);
  // A NULL handle is reported and changes nothing.
  dossStopTimer(&h);
  EXPECT_TRUE(LogCapture::get().has("dossStopTimer: *pTimerInfo = NULL"));
  dossStopTimer(nullptr);
  EXPECT_TRUE(LogCapture::get().has("dossStopTimer: pTimerInfo = NULL"));
}

TEST_F(DossTimer, StopAfterExpiryLeavesALateSignalThatIsStale) {
  XqId_t q = make_queue("late-tq");
  DossTimerHandle_t h = nullptr;
  dossStartMsgTimer(q, 10, timer_signal(1), &h);
  // Expired and sent, not yet received.
  ASSERT_TRUE(eventually([&] { return XqGetCount(q) == 1; }));
  dossStopTimer(&h);
  EXPECT_EQ(h, nullptr);
  void* s = dossReceiveSignalTimeout(1000, q);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dossIsTimerSignal(&h, s), 0);
  dossFreeSignal(s);
}

TEST_F(DossTimer, RestartMakesTheOldSignalStale) {
  XqId_t q = make_queue("restart-tq");
  DossTimerHandle_t h = nullptr;
  dossStartMsgTimer(q, 10, timer_signal(1), &h);
  ASSERT_TRUE(eventually([&] { return XqGetCount(q) == 1; }));
  dossStopTimer(&h);
  dossStartMsgTimer(q, 30, timer_signal(2), &h);
  void* old = dossReceiveSignalTimeout(1000, q);
  void* fresh = dossReceiveSignalTimeout(1000, q);
  ASSERT_NE(old, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(dossSignalNo(old), 1u);
  EXPECT_EQ(dossIsTimerSignal(&h, old), 0);
  EXPECT_EQ(dossIsTimerSignal(&h, fresh), 1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(dossIsTimerSignal(&h, fresh), 0);
  EXPECT_EQ(dossIsTimerSignal(nullptr, fresh), 0);
  dossFreeSignal(old);
  dossFreeSignal(fresh);
}

// A receiver that frees a delivered timer signal without clearing its handle, then
// stops the timer: the stop must not touch the freed signal.
TEST_F(DossTimer, StopOnADeliveredAndFreedSignalOnlyClearsTheHandle) {
  XqId_t q = make_queue("freed-tq");
  DossTimerHandle_t h = nullptr;
  dossStartMsgTimer(q, 10, timer_signal(1), &h);
  void* s = dossReceiveSignalTimeout(1000, q);
  ASSERT_NE(s, nullptr);
  dossFreeSignal(s);
  dossStopTimer(&h);
  EXPECT_EQ(h, nullptr);
}

TEST_F(DossTimer, DataTimerCopiesAndShortDataIsIgnored) {
  XqId_t q = make_queue("data-tq");
  DossTimerHandle_t h = reinterpret_cast<void*>(0x1);
  const uint32_t shorty = 5;
  dossStartDataTimer(q, 10, &shorty, 3, &h);
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
  dossStartDataTimer(q, 10, nullptr, 8, &h);
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
  const uint32_t data[3] = {0x55, 1, 2};
  dossStartDataTimer(q, 10, data, sizeof data, &h);
  void* s = dossReceiveSignalTimeout(1000, q);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dossGetSignalSize(s), sizeof data);
  EXPECT_EQ(memcmp(s, data, sizeof data), 0);
  EXPECT_EQ(dossIsTimerSignal(&h, s), 1);
  dossFreeSignal(s);
}

TEST_F(DossTimer, TimerBeforeTheServiceRunsIsFreedNotLeaked) {
  EXPECT_EXIT(
      {
        // The timer task has ended: the service no longer runs.
        doss_timer_stop();
        XqId_t q = make_queue("early-q");
        uint64_t before = heap_blocks();
        DossTimerHandle_t h = reinterpret_cast<void*>(0x1);
        dossStartMsgTimer(q, 10, dossAllocSignal(4, 1), &h);
        _exit(h == nullptr && heap_blocks() == before && doss_timers_armed() == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A stop while other tasks keep waking the service (each wake-up is a signal on its queue)
// frees the armed timer's signal and every wake-up, whichever comes last.
TEST_F(DossTimer, AStopRacingWakeUpsFreesEverySignal) {
  EXPECT_EXIT(
      {
        XqId_t q = make_queue("stop-wake-q");
        const uint64_t before = heap_blocks();
        DossTimerHandle_t h = nullptr;
        dossStartMsgTimer(q, 3600 * 1000, dossAllocSignal(4, 1), &h);
        std::atomic<bool> go{true};
        std::atomic<int> kicks{0};
        std::vector<std::thread> kickers;
        for (int i = 0; i < 2; ++i)
          kickers.emplace_back([&] {
            while (go) {
              doss_timer_kick();
              dossStartMsgTimer(q, 10 * 60 * 1000, dossAllocSignal(4, 2), nullptr);
              kicks.fetch_add(1);
            }
          });
        while (kicks.load() < 2000) std::this_thread::yield();
        doss_timer_stop();
        go = false;
        for (auto& t : kickers) t.join();
        _exit(!doss_timer_running() && doss_timers_armed() == 0 && heap_blocks() == before ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- the wheel itself

TEST(DossTimerWheel, DistanceChoosesTheLevel) {
  struct Case {
    uint32_t ticks;
    int level;
  } cases[] = {{0, 1},          {1, 1},
               {255, 1},        {256, 2},
               {16383, 2},      {16384, 3},
               {60000, 3},      {(1u << 20) - 1, 3},
               {1u << 20, 4},   {(1u << 26) - 1, 4},
               {1u << 26, 5},   {0x7F000000u, 5},
               {0xF0000000u, 1}};  // the last: already due
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    DossTimerWheel w;
    DossTimer_t t;
    t.expires = c.ticks;
    w.add(&t);
    for (int l = 1; l <= DossTimerWheel::kLevels; ++l)
      EXPECT_EQ(w.count_at_level(l), l == c.level ? 1 : 0) << "level " << l;
    DossTimerWheel::remove(&t);
    EXPECT_EQ(w.count_at_level(c.level), 0);
  }
}

// A 10-minute timer (60000 ticks) starts at level 3 and reaches its slot through two
// cascades; it falls due exactly at its tick.
TEST(DossTimerWheel, TenMinuteTimerCascadesDownToItsSlot) {
  DossTimerWheel w;
  DossTimerLink expired;
  w.advance(1234, &expired);  // start off zero
  DossTimer_t t;
  t.expires = w.tick() + 60000;
  w.add(&t);
  EXPECT_EQ(w.count_at_level(3), 1);
  int seen_level2 = 0, seen_level1 = 0;
  uint32_t due = t.expires;
  while (w.tick() < due) {
    w.advance(1, &expired);
    ASSERT_TRUE(expired.empty()) << "early at tick " << w.tick();
    seen_level2 += w.count_at_level(2) == 1;
    seen_level1 += w.count_at_level(1) == 1;
  }
  EXPECT_GT(seen_level2, 0);
  EXPECT_GT(seen_level1, 0);
  EXPECT_EQ(w.count_at_level(1), 1);
  w.advance(1, &expired);
  ASSERT_FALSE(expired.empty());
  EXPECT_EQ(expired.next, &t);
  t.unlink();
}

// The wait reaches the earliest timer whatever its level, with no wake-up for cascades on
// the way, and is "none" when nothing is armed.
TEST(DossTimerWheel, NextWaitIsTheEarliestTimerOfAnyLevel) {
  DossTimerWheel w;
  DossTimerLink expired;
  EXPECT_EQ(w.next_wait_ticks(), DossTimerWheel::kNone);
  w.advance(1, &expired);
  EXPECT_EQ(w.next_wait_ticks(), DossTimerWheel::kNone);
  struct Case {
    uint32_t start;                // the wheel's tick when the timers are armed
    std::vector<uint32_t> delays;  // ticks from then
    uint32_t wait;
  } cases[] = {
      {1, {7}, 8},
      {1, {260}, 261},                  // level 2: no stop at the cascade of tick 256
      {1, {60000}, 60001},              // level 3
      {1, {60000, 300, 900}, 301},      // the earliest of three levels
      {1, {2u << 20}, (2u << 20) + 1},  // level 4
      {300, {16350}, 16351},            // level 2's current slot: a whole turn away
      {300, {16350, 1000}, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " first " << c.delays[0]);
    DossTimerWheel wheel;
    wheel.advance(c.start, &expired);
    std::vector<DossTimer_t> timers(c.delays.size());
    for (size_t i = 0; i < timers.size(); ++i) {
      timers[i].expires = wheel.tick() + c.delays[i];
      wheel.add(&timers[i]);
    }
    EXPECT_EQ(wheel.next_wait_ticks(), c.wait);
    // Sleeping that long brings the earliest timer and none before.
    wheel.advance(c.wait - 1, &expired);
    EXPECT_TRUE(expired.empty());
    wheel.advance(1, &expired);
    EXPECT_FALSE(expired.empty());
    while (!expired.empty()) expired.next->unlink();
    for (auto& t : timers) DossTimerWheel::remove(&t);
  }
  // Just before its cascade a timer of level 2 is due before a newer one of level 1.
  DossTimerWheel wheel;
  wheel.advance(1, &expired);
  DossTimer_t upper, lower;
  upper.expires = wheel.tick() + 300;
  wheel.add(&upper);
  wheel.advance(250, &expired);
  lower.expires = wheel.tick() + 100;
  wheel.add(&lower);
  EXPECT_EQ(wheel.count_at_level(2), 1);
  EXPECT_EQ(wheel.next_wait_ticks(), 51u);
  DossTimerWheel::remove(&upper);
  DossTimerWheel::remove(&lower);
}

uint64_t g_fake_ms = 1000000;
uint64_t fake_clock() { return __atomic_load_n(&g_fake_ms, __ATOMIC_RELAXED); }
void fake_advance(uint64_t ms) {
  __atomic_add_fetch(&g_fake_ms, ms, __ATOMIC_RELAXED);
  uint32_t before = doss_timer_srv_tick();
  doss_timer_kick();
  ASSERT_TRUE(eventually([&] { return doss_timer_srv_tick() - before >= ms / 10; }));
}

// Under a fake clock the arming takes no time: timers fall due in delay order, tick by
// tick (10 ms), those of the same tick in the order in which they were armed.
TEST_F(DossTimer, FiresInDelayOrderWithTenMsResolution) {
  doss_timer_set_clock(fake_clock);
  XqId_t q = make_queue("order-tq");
  struct Arm {
    int delay;
    uint32_t signo;
    int tick;  // 10 ms steps until it is due
  } arms[] = {{50, 5, 5}, {20, 2, 2}, {40, 4, 4}, {0, 10, 1}, {30, 3, 3},
              {5, 11, 1}, {60, 6, 6}, {60, 7, 6}, {15, 12, 2}};
  for (const auto& a : arms) dossStartMsgTimer(q, a.delay, timer_signal(a.signo), nullptr);
  for (int tick = 1; tick <= 6; ++tick) {
    fake_advance(10);
    std::vector<uint32_t> want, got;
    for (const auto& a : arms)
      if (a.tick == tick) want.push_back(a.signo);
    for (size_t n = 0; n < want.size(); ++n) {
      void* s = dossReceiveSignalTimeout(2000, q);
      ASSERT_NE(s, nullptr) << "tick " << tick;
      got.push_back(dossSignalNo(s));
      dossFreeSignal(s);
    }
    EXPECT_EQ(got, want) << "tick " << tick;
    EXPECT_EQ(dossReceiveSignalTimeout(20, q), nullptr) << "tick " << tick;
  }
  doss_timer_set_clock(nullptr);
}

TEST_F(DossTimer, TenMinuteTimerUnderAFakeClock) {
  doss_timer_set_clock(fake_clock);
  XqId_t q = make_queue("fake-tq");
  DossTimerHandle_t h = nullptr;
  dossStartMsgTimer(q, 600000, timer_signal(0x600), &h);
  fake_advance(300000);
  fake_advance(299990);
  EXPECT_EQ(dossReceiveSignalTimeout(30, q), nullptr);
  fake_advance(10);
  void* s = dossReceiveSignalTimeout(2000, q);
  doss_timer_set_clock(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dossIsTimerSignal(&h, s), 1);
  dossFreeSignal(s);
}

// The task sleeps until its next timer, however far, and with none armed until woken.
TEST_F(DossTimer, SleepsUntilTheNextTimerOrUntilWoken) {
  doss_timer_set_clock(fake_clock);
  ASSERT_EQ(doss_timers_armed(), 0);
  XqId_t q = make_queue("sleep-tq");
  doss_timer_kick();
  EXPECT_TRUE(eventually([] { return doss_timer_planned_wait_ms() == -1; }));
  DossTimerHandle_t h = nullptr;
  dossStartMsgTimer(q, 600000, timer_signal(0x601), &h);
  // Woken by the arming: the wait now ends at the timer (less what is left of a tick).
  EXPECT_TRUE(eventually([] {
    const int64_t w = doss_timer_planned_wait_ms();
    return w > 600000 - 10 && w <= 600000;
  }));
  fake_advance(250000);
  doss_timer_kick();
  EXPECT_TRUE(eventually([] {
    const int64_t w = doss_timer_planned_wait_ms();
    return w > 350000 - 10 && w <= 350000;
  }));
  dossStopTimer(&h);
  doss_timer_kick();
  EXPECT_TRUE(eventually([] { return doss_timer_planned_wait_ms() == -1; }));
  EXPECT_EQ(dossReceiveSignalTimeout(20, q), nullptr);
  doss_timer_set_clock(nullptr);
}

// A timer earlier than everything armed moves the task's alarm forward instead of waking
// it: the task wakes once, when the timer is due.
TEST_F(DossTimer, AnEarlierTimerWakesTheTaskOnlyWhenDue) {
  XqId_t q = make_queue("alarm-tq");
  doss_timer_kick();
  ASSERT_TRUE(eventually([] { return doss_timer_planned_wait_ms() == -1; }));
  const long before = hvn_test_settled_switches("D-T");
  ASSERT_GE(before, 0);
  DossTimerHandle_t h = nullptr;
  dossStartMsgTimer(q, 300, timer_signal(0x602), &h);
  void* sig = dossReceiveSignalTimeout(5000, q);
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(dossSignalNo(sig), 0x602u);
  dossFreeSignal(sig);
  ASSERT_TRUE(eventually([] { return doss_timer_planned_wait_ms() == -1; }));
  const long after = hvn_test_settled_switches("D-T");
  ASSERT_GE(after, 0);
  EXPECT_EQ(after - before, 1);
}

TEST_F(DossTimer, ManyTimersArmedAndStoppedLeaveNothing) {
  XqId_t q = make_queue("many-tq");
  uint64_t before = heap_blocks();
  std::vector<DossTimerHandle_t> hs(2000, nullptr);
  for (size_t i = 0; i < hs.size(); ++i)
    dossStartMsgTimer(q, 1000 + static_cast<int>(i * 997 % 500000), timer_signal(1), &hs[i]);
  EXPECT_EQ(doss_timers_armed(), 2000);
  for (auto& h : hs) dossStopTimer(&h);
  EXPECT_EQ(doss_timers_armed(), 0);
  EXPECT_TRUE(eventually([&] { return heap_blocks() == before; }));  // wake-ups freed
}

}  // namespace
