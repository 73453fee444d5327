// The transaction base under the test clock: its state table, the exit and finish timers
// that it arms, re-arms and stops, and its end through the real RH queue and container.
#include "rh_trans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ds.h"
#include "hvn_settings.h"
#include "rh_container.h"
#include "rh_test_env.h"

using namespace rhtest;

namespace {

constexpr uint32_t kPPN = 42;
constexpr int kExit = 32000;

int g_entered = 0;  // entry actions run (RH task or the test under "DSvsRH")

// A transaction class as the subclasses build theirs: one state table.
class TestTrans : public rhClssTrans {
 public:
  explicit TestTrans(uint32_t ppn = kPPN)
      : rhClssTrans(rhTransType::SUBSCR, key(ppn), roaming(), kPari) {}

 private:
  static constexpr uint8_t kPari[4] = {0x12, 0x34, 0x56, 0x78};  // no site has it
  static rhTransKeyData key(uint32_t ppn) {
    rhTransKeyData k{};
    k.globPPN = ppn;
    return k;
  }
  static rhRoamingData roaming() { return {{1, 2, 3, 4}, {5, 6, 7, 8}, RH_ROAMING_INIT}; }
  static void entered(rhClssTrans&) { ++g_entered; }
  static constexpr StateRow kTable[] = {
      {rhTransState::IDLE, 0, nullptr, rhTimer::keep},
      {rhTransState::WAIT_FOR_INIT, input(rhTransEvent::ROAMING), entered, rhTimer::exit},
      {rhTransState::WAIT_FOR_ACK, input(rhTransEvent::ROAMING) | input(rhTransEvent::MOVED),
       nullptr, rhTimer::exit},
      {rhTransState::WAIT_FOR_COMPL, input(rhTransEvent::ROAMING), nullptr, rhTimer::keep},
      {rhTransState::WAIT_FOR_UAK, input(rhTransEvent::SUBSC_CNF), nullptr, rhTimer::finish_short},
      {rhTransState::WAIT_FOR_DEL, input(rhTransEvent::DELETED_DEV), nullptr, rhTimer::finish_long},
  };
  std::span<const StateRow> stateTable() const override { return kTable; }
};

// The placeholder a login holds on its device.
class LockTrans : public rhClssTrans {
 public:
  LockTrans() : rhClssTrans(kPPN, 17, "00077 0000001 7", "4711", 9, 3, true) {}

 private:
  std::span<const StateRow> stateTable() const override { return {}; }
};

class RhTrans : public testing::Test {
 protected:
  void SetUp() override {
    start_rh();
    use_test_clock();
    hvn_test_log::clear();
    g_entered = 0;
  }
  void TearDown() override {
    on_rh([] { rhTransContainer.releaseAll(); });
    real_clock();
  }
  // A new transaction in the container, as a create operation enters it.
  static rhClssTrans* create(uint32_t ppn = kPPN) {
    rhClssTrans* t = nullptr;
    on_rh([&] { t = rhTransContainer.addTrans(std::make_unique<TestTrans>(ppn)); });
    return t;
  }
  static void set_state(rhClssTrans* t, rhTransState s) {
    on_rh([&] { t->setState(s); });
  }
  static bool alive(uint32_t ppn = kPPN) {
    bool there = false;
    on_rh([&] { there = rhTransContainer.findTrans(ppn, 0) != rhTransType::NONE; });
    return there;
  }
  // Moves the clock to `ms` after the moment of the last arm (whose probe is `probe`) and
  // lets RH handle what the timers sent until then.
  static void run_to(int probe) {
    advance(static_cast<uint64_t>(probe));
    ASSERT_TRUE(probe_fired());
    settle();
  }
};

TEST_F(RhTrans, ACreatedTransactionIsIdleWithEventCreateAndNoTimer) {
  rhClssTrans* t = create();
  on_rh([&] {
    EXPECT_EQ(t->type(), rhTransType::SUBSCR);
    EXPECT_EQ(t->state(), rhTransState::IDLE);
    EXPECT_EQ(t->lastEvent(), rhTransEvent::CREATE);
    EXPECT_EQ(t->stateAtLastEvent(), rhTransState::IDLE);
    EXPECT_EQ(t->cvnId(), 0u);  // its PARI names no configured site
    EXPECT_FALSE(t->exitTimerRuns());
    EXPECT_FALSE(t->finishTimerRuns());
    EXPECT_EQ(t->roaming().state, RH_ROAMING_INIT);
    EXPECT_EQ(t->roaming().cvnIdAck[3], 8);
  });
  EXPECT_EQ(count_log("[0042][00|00] rhClssTrans::rhClssTrans: there are no data to debug"), 1);
  EXPECT_EQ(count_log("[0042][00|00] >> << state/event [SUBSCR] CREATE : IDLE -> IDLE"), 1);
}

// The exit timer ends a waiting transaction after rh_exit, not a tick before; it is
// released through its own signal and deleted by the container.
TEST_F(RhTrans, TheExitTimerEndsAWaitingTransaction) {
  rhClssTrans* t = create();
  set_state(t, rhTransState::WAIT_FOR_INIT);
  arm_probe(kExit - 10);
  run_to(kExit - 10);
  EXPECT_TRUE(alive());
  EXPECT_EQ(count_log("RH_SIGNO_EXIT_TIMER"), 0);
  on_rh([&] { EXPECT_EQ(t->state(), rhTransState::WAIT_FOR_INIT); });
  arm_probe(10);
  run_to(10);
  settle();  // the release it posted
  EXPECT_FALSE(alive());
  EXPECT_EQ(count_log("[0042][00|00] >>  RH_SIGNO_EXIT_TIMER:"), 1);
  EXPECT_EQ(count_log("[0042][00|00] >> << state/event [SUBSCR] TIMER : IDLE -> FINISHED"), 1);
  EXPECT_EQ(count_log("[0042][00|00] >> RH_SIGNO_RELEASE_TRANSACTION:"), 1);
  EXPECT_EQ(count_log("[0042][00|00] >> << state/event [SUBSCR] DELETE : FINISHED -> FINISHED"), 1);
  EXPECT_EQ(g_entered, 1);
}

// A finish timer stops the exit timer and ends the transaction after its own time, with
// event FINISH; released without one of its own, a transaction waits rh_finish_mid.
TEST_F(RhTrans, AFinishTimerStopsTheExitTimerAndEndsAfterItsTime) {
  struct Rearm {
    const char* name;
    rhTransState state;
    int ms;
  };
  const Rearm cases[] = {
      {"completion wait", rhTransState::WAIT_FOR_UAK, 2000},
      {"released", rhTransState::RELEASED, 10000},
      {"final answer expected", rhTransState::WAIT_FOR_DEL, 15000},
  };
  for (const Rearm& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    rhClssTrans* t = create();
    set_state(t, rhTransState::WAIT_FOR_INIT);
    set_state(t, c.state);
    on_rh([&] {
      EXPECT_FALSE(t->exitTimerRuns());
      EXPECT_EQ(t->finishTimerMs(), c.ms);
    });
    arm_probe(c.ms - 10);
    run_to(c.ms - 10);
    EXPECT_TRUE(alive());
    arm_probe(10);
    run_to(10);
    settle();
    EXPECT_FALSE(alive());
    const std::string finish = "[0042][00|00] >> << state/event [SUBSCR] FINISH : IDLE -> FINISHED";
    EXPECT_EQ(count_log(finish), 1);
    EXPECT_LT(log_index("[0042][00|00] >> RH_SIGNO_RELEASE_TRANS_TIMER:"), log_index(finish));
    EXPECT_LT(log_index(finish), log_index("DELETE : FINISHED -> FINISHED"));
    // The stopped exit timer never comes, not even when its time has passed.
    arm_probe(kExit);
    run_to(kExit);
    EXPECT_EQ(count_log("RH_SIGNO_EXIT_TIMER"), 0);
  }
}

TEST_F(RhTrans, ReleasedKeepsAFinishTimerThatRuns) {
  rhClssTrans* t = create();
  set_state(t, rhTransState::WAIT_FOR_UAK);  // 2000 ms
  set_state(t, rhTransState::RELEASED);
  on_rh([&] {
    EXPECT_EQ(t->state(), rhTransState::RELEASED);
    EXPECT_EQ(t->finishTimerMs(), 2000);
  });
  arm_probe(2000);
  run_to(2000);
  settle();
  EXPECT_FALSE(alive());
  EXPECT_EQ(count_log("FINISH : IDLE -> FINISHED"), 1);
}

// Each waiting state re-arms the exit timer: the first timer never comes.
TEST_F(RhTrans, AnotherWaitingStateRearmsTheExitTimer) {
  rhClssTrans* t = create();
  set_state(t, rhTransState::WAIT_FOR_INIT);
  arm_probe(20000);
  run_to(20000);
  set_state(t, rhTransState::WAIT_FOR_ACK);
  arm_probe(kExit - 10);
  run_to(kExit - 10);  // 52 s after the first arm, 20 s past its time
  EXPECT_TRUE(alive());
  EXPECT_EQ(count_log("RH_SIGNO_EXIT_TIMER"), 0);
  // A state whose row keeps the timers leaves the running one alone.
  set_state(t, rhTransState::WAIT_FOR_COMPL);
  arm_probe(10);
  run_to(10);
  settle();
  EXPECT_FALSE(alive());
  EXPECT_EQ(count_log("[0042][00|00] >>  RH_SIGNO_EXIT_TIMER:"), 1);
}

// A timer signal of a released transaction reaches a later transaction of the same device
// and is ignored there.
TEST_F(RhTrans, AStaleTimerSignalOfAReleasedTransactionIsIgnored) {
  rhClssTrans* first = create();
  set_state(first, rhTransState::WAIT_FOR_INIT);
  arm_probe(kExit);
  rhClssTrans* second = nullptr;
  dsRh_beginThread();  // RH handles nothing meanwhile
  advance(kExit);
  EXPECT_TRUE(probe_fired());  // the first one's exit signal is sent
  rhTransContainer.releaseTrans(kPPN);
  second = rhTransContainer.addTrans(std::make_unique<TestTrans>());
  second->setState(rhTransState::WAIT_FOR_INIT);
  dsRh_endThread();
  settle();
  EXPECT_EQ(count_log("[0042][00|00] >>  RH_SIGNO_EXIT_TIMER:"), 1);
  EXPECT_TRUE(alive());
  on_rh([&] {
    rhClssTrans* now = nullptr;
    (void)rhTransContainer.findTrans(kPPN, 0, &now);
    EXPECT_EQ(now, second);
    EXPECT_EQ(second->state(), rhTransState::WAIT_FOR_INIT);
    EXPECT_TRUE(second->exitTimerRuns());
  });
  EXPECT_EQ(count_log("RH_SIGNO_RELEASE_TRANSACTION"), 0);
}

// TIMEOUT asks for the release at once, even with a finish timer running, and says what
// the transaction waited for; the release is asked once.
TEST_F(RhTrans, TimeoutReleasesAtOnceAndOnlyOnce) {
  rhClssTrans* t = create();
  set_state(t, rhTransState::WAIT_FOR_INIT);
  on_rh([&] {
    t->setFinishTransTimer(2000);
    t->setState(rhTransState::TIMEOUT);
    t->setState(rhTransState::RELEASED);  // arms nothing more: a finish timer runs
    EXPECT_EQ(t->finishTimerMs(), 2000);
    t->setState(rhTransState::FINISHED);
  });
  settle();
  EXPECT_FALSE(alive());
  EXPECT_EQ(count_log("[0042][00|00] TIMEOUT!! last state/event [SUBSCR] CREATE : IDLE -> "
                      "WAIT_FOR_INIT"),
            1);
  // Asked once: a second request could end a later transaction of the device.
  EXPECT_EQ(count_log(">> RH_SIGNO_RELEASE_TRANSACTION:"), 1);
}

TEST_F(RhTrans, AStateTakesOnlyItsInputs) {
  rhClssTrans* t = create();
  struct Input {
    rhTransState state;
    rhTransEvent input;
    bool taken;
  };
  const Input cases[] = {
      {rhTransState::IDLE, rhTransEvent::ROAMING, false},
      {rhTransState::WAIT_FOR_INIT, rhTransEvent::ROAMING, true},
      {rhTransState::WAIT_FOR_INIT, rhTransEvent::MOVED, false},
      {rhTransState::WAIT_FOR_ACK, rhTransEvent::MOVED, true},
      {rhTransState::RELEASED, rhTransEvent::ROAMING, false},  // no row: takes nothing
  };
  for (const Input& c : cases) {
    SCOPED_TRACE(std::string(rhTransStateName(c.state)) + " " + rhTransEventName(c.input));
    hvn_test_log::clear();
    on_rh([&] {
      if (t->state() != c.state) t->setState(c.state);
      EXPECT_EQ(t->takes(c.input), c.taken);
    });
    const std::string refused = std::string("[0042][00|00] [SUBSCR|") + rhTransStateName(c.state) +
                                "] input " + rhTransEventName(c.input) + " not taken";
    EXPECT_EQ(count_log(refused), c.taken ? 0 : 1);
  }
}

TEST_F(RhTrans, TheBaseSlotsKeepWhatTheSiteGave) {
  rhClssTrans* t = create();
  on_rh([&] {
    const rhRoamingData moved{{9, 9, 9, 9}, {9, 9, 9, 9}, RH_ROAMING_COMPLETE};
    EXPECT_TRUE(t->receivedRoamingState(7, moved, rhTimeStamps_none()));
    EXPECT_EQ(t->roaming().state, RH_ROAMING_COMPLETE);
    EXPECT_FALSE(t->receivedUnlinkData(rhTimeStamps_none()));
    const rhTimeStamps ts = rhTimeStamps_admin(true, 11, true, 44);
    t->receivedLocalData(5, 6, ts);
    EXPECT_EQ(t->localPPN(), 5u);
    EXPECT_EQ(t->localUID(), 6u);
    EXPECT_EQ(t->localTimeStamps().w[rhTimeStamps::usrAdmin], 11);
    EXPECT_EQ(t->localTimeStamps().w[rhTimeStamps::devAdmin], 44);
    EXPECT_EQ(t->localTimeStamps().w[rhTimeStamps::dev], 0);
    // A signal that is no timer's current one changes nothing.
    auto* fake = dossAllocSig<RhExitTimer_t>(RH_SIGNO_EXIT_TIMER);
    EXPECT_FALSE(t->exitTimerReceived(fake));
    EXPECT_FALSE(t->finishTransTimerReceived(fake));
    dossFreeSignal(fake);
    EXPECT_EQ(t->state(), rhTransState::IDLE);
  });
}

// A lock holds its device: an exit timer of its type is recorded but does not end it.
TEST_F(RhTrans, ALockOnlyRecordsItsExitTimer) {
  rhClssTrans* t = nullptr;
  on_rh([&] {
    t = rhTransContainer.addTrans(std::make_unique<LockTrans>());
    EXPECT_EQ(t->type(), rhTransType::LOCKED_DEVICE);
    EXPECT_EQ(t->cvnId(), 9u);
    EXPECT_EQ(t->localPPN(), 0u);  // DS's maps hold nothing at site 9
    EXPECT_STREQ(t->ipei(), "00077 0000001 7");
    t->setExitTimer(rh_timerMs(rhTimer::exit));
  });
  EXPECT_EQ(count_log("[0042][09|00] LOCKED: dev=42 with uid=17 on actual cvnId=3"), 1);
  arm_probe(kExit);
  run_to(kExit);
  settle();
  EXPECT_TRUE(alive());
  EXPECT_EQ(count_log("[0042][09|00] >>  RH_SIGNO_EXIT_TIMER:"), 1);
  EXPECT_EQ(count_log("[0042][09|00] >> << state/event [LOCKED_DEVICE] TIMER : IDLE -> IDLE"), 1);
  on_rh([&] { EXPECT_EQ(t->state(), rhTransState::IDLE); });
  EXPECT_EQ(count_log("RH_SIGNO_RELEASE_TRANSACTION"), 0);
  on_rh([] { rhTransContainer.releaseTrans(kPPN); });
  EXPECT_EQ(count_log("[0000][00|00] UN-LOCKED: dev=42 with uid=17 on actual cvnId=3"), 1);
}

TEST(RhTimers, DurationsAreNamedSettings) {
  struct Named {
    rhTimer timer;
    const char* name;
    int defaultMs;
  };
  const Named cases[] = {{rhTimer::exit, "rh_exit", 32000},
                         {rhTimer::finish_short, "rh_finish_short", 2000},
                         {rhTimer::finish_mid, "rh_finish_mid", 10000},
                         {rhTimer::finish_long, "rh_finish_long", 15000}};
  for (const Named& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rh_timerMs(c.timer), c.defaultMs);
    setenv("HVN_DURATIONS", (std::string(c.name) + "=1234").c_str(), 1);
    hvn::settings::reload();
    EXPECT_EQ(rh_timerMs(c.timer), 1234);
    unsetenv("HVN_DURATIONS");
    hvn::settings::reload();
  }
  EXPECT_EQ(rh_timerMs(rhTimer::keep), 0);
}

}  // namespace
