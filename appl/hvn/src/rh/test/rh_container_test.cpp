// The transaction container: its five indexes, the refusal of a key another transaction
// holds, the release that leaves other transactions' keys, IPEI locks and their expiry,
// DS's holding queries, and HVN_TERM with a login that deletes its lock.
#include "rh_container.h"

#include <cstring>
#include <random>
#include <set>

#include "ds.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "rh_if_ds.h"
#include "rh_test_env.h"

using namespace rhtest;

namespace {

int g_exitCalls = 0;  // exitTimerReceived calls that reached a transaction

struct Keys {
  uint32_t ppn = 0;
  uint32_t uid = 0;
  const char* ipei = "";
  const char* number = "";
  const char* loginId = "";
};

rhTransKeyData key_of(const Keys& k) {
  rhTransKeyData key{};
  key.globPPN = k.ppn;
  key.globUID = k.uid;
  snprintf(key.ipei, sizeof key.ipei, "%s", k.ipei);
  snprintf(key.number, sizeof key.number, "%s", k.number);
  snprintf(key.loginId, sizeof key.loginId, "%s", k.loginId);
  key.loginByAddId = k.loginId[0] != '\0';
  return key;
}

// A transaction of any type, created in a given state.
class KeyTrans : public rhClssTrans {
 public:
  KeyTrans(const Keys& k, rhTransType type = rhTransType::ATTACH)
      : rhClssTrans(type, key_of(k), rhRoamingData{}, kPari) {}
  bool exitTimerReceived(const void* signal) override {
    ++g_exitCalls;
    return rhClssTrans::exitTimerReceived(signal);
  }

 private:
  static constexpr uint8_t kPari[4] = {0x12, 0x34, 0x56, 0x78};  // no site has it
  static constexpr StateRow kTable[] = {
      {rhTransState::IDLE, 0, nullptr, rhTimer::keep},
      {rhTransState::WAIT, 0, nullptr, rhTimer::keep},
      {rhTransState::WAIT_FOR_ACK, 0, nullptr, rhTimer::exit},
  };
  std::span<const StateRow> stateTable() const override { return kTable; }
};

// The placeholder a login holds on its device.
class TestLock : public rhClssTrans {
 public:
  TestLock(uint32_t ppn, uint32_t uid, const char* ipei)
      : rhClssTrans(ppn, uid, ipei, "", 9, 3, false) {}

 private:
  std::span<const StateRow> stateTable() const override { return {}; }
};

// A login that holds a lock on another device and deletes it when it ends, as the login
// transaction does.
class LoginWithLock : public KeyTrans {
 public:
  LoginWithLock(const Keys& k, uint32_t lockPPN)
      : KeyTrans(k, rhTransType::LOGIN_UNKNOWN), lockPPN_(lockPPN) {}
  ~LoginWithLock() override { rhTransContainer.deleteLock(lockPPN_, false); }

 private:
  uint32_t lockPPN_;
};

class RhContainer : public testing::Test {
 protected:
  void SetUp() override {
    start_rh();
    hvn_test_log::clear();
    g_exitCalls = 0;
  }
  void TearDown() override {
    on_rh([] {
      rhTransContainer.releaseAll();
      EXPECT_TRUE(rhTransContainer.consistent());
    });
    real_clock();
  }
  static rhClssTrans* add(const Keys& k, rhTransType type = rhTransType::ATTACH) {
    rhClssTrans* t = nullptr;
    on_rh([&] { t = rhTransContainer.addTrans(std::make_unique<KeyTrans>(k, type)); });
    return t;
  }
};

const Keys kA{.ppn = 10, .uid = 20, .ipei = "00077 0000001 1", .number = "4711"};

TEST_F(RhContainer, EachIndexFindsItsTransactionAndOnlyThat) {
  rhClssTrans* a = add(kA);
  rhClssTrans* login = add({.ppn = 11, .loginId = "alice"}, rhTransType::LOGIN_UNKNOWN);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(login, nullptr);
  on_rh([&] {
    rhTransContainer.setCvnLoginByAddId(5, 1);
    auto& c = rhTransContainer;
    rhClssTrans* out = nullptr;
    rhTransState state{};
    struct Case {
      const char* what;
      rhTransType got;
      rhTransType want;
    };
    const Case cases[] = {
        {"PPN", c.findTrans(10, 0, &out), rhTransType::ATTACH},
        {"PPN wins over another's UID", c.findTrans(11, 20), rhTransType::LOGIN_UNKNOWN},
        {"unknown PPN falls back to the UID", c.findTrans(99, 20), rhTransType::ATTACH},
        {"UID alone", c.getTransType(0, 20), rhTransType::ATTACH},
        {"both 0", c.findTrans(0, 0), rhTransType::NONE},
        {"IPEI", c.findTransByIpei("00077 0000001 1", &state), rhTransType::ATTACH},
        {"IPEI unknown", c.findTransByIpei("00077 0000001 2", &state), rhTransType::NONE},
        {"IPEI empty", c.findTransByIpei("", &state), rhTransType::NONE},
        {"number", c.findTransByNumber("4711", &state, &out), rhTransType::ATTACH},
        {"number unknown", c.getTransTypeByNumber("4712"), rhTransType::NONE},
        {"login id", c.findTransByLoginId(5, true, "alice", &state), rhTransType::LOGIN_UNKNOWN},
        {"login id not enabled", c.findTransByLoginId(5, false, "alice", &state),
         rhTransType::NONE},
        {"login id at a site by number", c.findTransByLoginId(6, true, "alice", &state),
         rhTransType::NONE},
        {"login id, CVN 501", c.findTransByLoginId(501, true, "alice", &state), rhTransType::NONE},
        {"login id, CVN -1", c.findTransByLoginId(-1, true, "alice", &state), rhTransType::NONE},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(k.got, k.want);
    }
    EXPECT_EQ(out, a);
    EXPECT_EQ(rhClssTransContainer::getTransUid(a), 20u);
    rhTransContainer.setCvnLoginByAddId(5, 0);
  });
}

// A second transaction for a key that a live one holds is refused with one level-3 line
// and leaves the first one's entries alone.
TEST_F(RhContainer, AKeyHeldByAnotherTransactionRefusesTheNewOne) {
  ASSERT_NE(add(kA), nullptr);
  const struct {
    Keys keys;
    const char* key;
  } cases[] = {
      {{.ppn = 10}, "dev"},
      {{.ppn = 12, .uid = 20}, "uid"},
      {{.ppn = 13, .ipei = "00077 0000001 1"}, "ipei"},
      {{.ppn = 14, .number = "4711"}, "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    hvn_test_log::clear();
    EXPECT_EQ(add(c.keys), nullptr);
    EXPECT_EQ(count_log(std::string("rhClssTransContainer: ") + c.key +
                        " of the new ATTACH transaction is held by another: not created"),
              1);
  }
  ASSERT_NE(add({.ppn = 20, .loginId = "bob"}, rhTransType::LOGIN_UNKNOWN), nullptr);
  EXPECT_EQ(add({.ppn = 21, .loginId = "bob"}, rhTransType::LOGIN_UNKNOWN), nullptr);
  on_rh([] {
    rhClssTrans* t = nullptr;
    EXPECT_EQ(rhTransContainer.count(), 2u);
    EXPECT_EQ(rhTransContainer.findTrans(0, 20, &t), rhTransType::ATTACH);
    EXPECT_EQ(t->globPPN(), 10u);
    rhTransState state{};
    EXPECT_EQ(rhTransContainer.findTransByNumber("4711", &state, &t), rhTransType::ATTACH);
    EXPECT_EQ(t->globPPN(), 10u);
    EXPECT_TRUE(rhTransContainer.consistent());
  });
}

// A lock needs the device's central record; a lock on a device a transaction holds is
// refused too.
TEST_F(RhContainer, ALockNeedsTheCentralRecord) {
  on_rh([] { EXPECT_EQ(rhTransContainer.createLock(77, 0, 3, 4, false), nullptr); });
  on_rh([] { EXPECT_EQ(rhTransContainer.count(), 0u); });
}

// Releasing one transaction erases only the entries that point to it.
TEST_F(RhContainer, ReleasingOneTransactionLeavesTheKeysOfAnother) {
  ASSERT_NE(add(kA), nullptr);
  ASSERT_NE(add({.ppn = 11, .uid = 21, .ipei = "00077 0000001 2", .number = "4712"}), nullptr);
  on_rh([] { rhTransContainer.releaseTrans(10); });
  on_rh([] {
    rhTransState state{};
    EXPECT_EQ(rhTransContainer.findTrans(10, 20), rhTransType::NONE);
    EXPECT_EQ(rhTransContainer.findTransByIpei("00077 0000001 1", &state), rhTransType::NONE);
    EXPECT_EQ(rhTransContainer.findTransByNumber("4711", &state), rhTransType::NONE);
    EXPECT_EQ(rhTransContainer.findTrans(0, 21), rhTransType::ATTACH);
    EXPECT_EQ(rhTransContainer.findTransByIpei("00077 0000001 2", &state), rhTransType::ATTACH);
    EXPECT_EQ(rhTransContainer.findTransByNumber("4712", &state), rhTransType::ATTACH);
    EXPECT_TRUE(rhTransContainer.consistent());
  });
  // The released keys are free for a new transaction.
  EXPECT_NE(add(kA), nullptr);
}

TEST_F(RhContainer, ReleaseThroughAnIndexSparesLocksAndNonLogins) {
  ASSERT_NE(add(kA, rhTransType::SUBSCR), nullptr);
  ASSERT_NE(add({.ppn = 11, .uid = 21}, rhTransType::LOGIN_KNOWN), nullptr);
  on_rh([] {
    rhTransContainer.addTrans(std::make_unique<TestLock>(12, 0, "00077 0000001 3"));
    EXPECT_EQ(rhTransContainer.releaseTransByGppn(12), rhTransType::NONE);
    EXPECT_EQ(rhTransContainer.releaseTransByUid(20), rhTransType::NONE);
    EXPECT_EQ(rhTransContainer.count(), 3u);
    EXPECT_EQ(rhTransContainer.releaseTransByUid(21), rhTransType::LOGIN_KNOWN);
    EXPECT_EQ(rhTransContainer.releaseTransByGppn(10), rhTransType::SUBSCR);
    EXPECT_EQ(rhTransContainer.count(), 1u);
    rhTransContainer.deleteLock(12, false);
    EXPECT_EQ(rhTransContainer.count(), 0u);
  });
}

// A transaction that ends asks for its release by signal and stays until RH handles it.
TEST_F(RhContainer, ATransactionIsReleasedOnlyByItsSignal) {
  rhClssTrans* a = add(kA);
  on_rh([&] {
    a->setState(rhTransState::FINISHED);
    EXPECT_EQ(rhTransContainer.findTrans(10, 0), rhTransType::ATTACH);
  });
  settle();
  on_rh([] { EXPECT_EQ(rhTransContainer.findTrans(10, 20), rhTransType::NONE); });
  EXPECT_EQ(count_log("[0010][00|00] >> RH_SIGNO_RELEASE_TRANSACTION:"), 1);
}

// The exit timer reaches the transaction only for the types that handle it; TIMER is
// recorded for every type.
TEST_F(RhContainer, TheExitTimerReachesOnlyTypesThatHandleIt) {
  const struct {
    rhTransType type;
    int calls;
  } cases[] = {{rhTransType::ATTACH, 1},        {rhTransType::LOGIN_KNOWN, 1},
               {rhTransType::DEVICE_TOGGLE, 0}, {rhTransType::ALREADY_MOVED, 0},
               {rhTransType::LOCKED_DEVICE, 0}, {rhTransType::NONE, 0}};
  ASSERT_NE(add(kA), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(rhTransTypeName(c.type));
    g_exitCalls = 0;
    auto* s = make<RhExitTimer_t>(RH_SIGNO_EXIT_TIMER);
    s->globPPN = 10;
    s->type = static_cast<int32_t>(c.type);
    on_rh([&] {
      rhTransContainer.exitTimerExpired(*s);
      rhClssTrans* t = nullptr;
      (void)rhTransContainer.findTrans(10, 0, &t);
      EXPECT_EQ(t->lastEvent(), rhTransEvent::TIMER);
    });
    dossFreeSignal(s);
    EXPECT_EQ(g_exitCalls, c.calls);
  }
}

// An IPEI stays locked for rh_lock: a second lock is refused until the timer fires.
TEST_F(RhContainer, AnIpeiLockExpiresAfterRhLock) {
  use_test_clock();
  const int lockMs = static_cast<int>(kRhLock.ms());
  const char* ipei = "00077 0000001 4";
  on_rh([&] { EXPECT_NE(rhTransContainer.lockIpei(ipei, 7), nullptr); });
  // The timer service counts in steps of 10 ms.
  arm_probe(lockMs - 10);
  advance(static_cast<uint64_t>(lockMs - 10));
  ASSERT_TRUE(probe_fired());
  settle();
  on_rh([&] {
    EXPECT_NE(rhTransContainer.findLockedIpei(ipei), nullptr);
    EXPECT_EQ(rhTransContainer.lockIpei(ipei, 8), nullptr);
    EXPECT_EQ(rhTransContainer.getTransTypeByIpei(ipei), rhTransType::LOCKED_DEVICE);
  });
  arm_probe(10);
  advance(10);
  ASSERT_TRUE(probe_fired());
  settle();
  on_rh([&] {
    EXPECT_EQ(rhTransContainer.findLockedIpei(ipei), nullptr);
    EXPECT_NE(rhTransContainer.lockIpei(ipei, 8), nullptr);
    EXPECT_EQ(rhTransContainer.unlockIpei(ipei), 0);
    EXPECT_EQ(rhTransContainer.lockCount(), 0u);
  });
}

// A stale timer signal of an IPEI that was unlocked and locked again leaves the new lock.
TEST_F(RhContainer, AStaleLockTimerLeavesTheNewLock) {
  const char* ipei = "00077 0000001 5";
  auto* stale = make<RhLockedIpeiTimer_t>(RH_SIGNO_LOCKED_IPEI_TIMER);
  snprintf(stale->ipei, sizeof stale->ipei, "%s", ipei);
  on_rh([&] {
    ASSERT_NE(rhTransContainer.lockIpei(ipei, 7), nullptr);
    rhTransContainer.lockedIpeiTimerReceived(*stale);
    EXPECT_NE(rhTransContainer.findLockedIpei(ipei), nullptr);
    (void)rhTransContainer.unlockIpei(ipei);
  });
  dossFreeSignal(stale);
}

// DS's queries: a transaction holds its keys unless it is in state WAIT; a locked IPEI is
// held too.
TEST_F(RhContainer, DsQueriesSeeTransactionsNotWaiting) {
  rhClssTrans* a = add(kA);
  on_rh([&] {
    rhTransContainer.lockIpei("00077 0000001 9", 1);
    const uint32_t attach = static_cast<uint32_t>(rhTransType::ATTACH);
    EXPECT_EQ(rh_if_ds_transByGlobPPN(10), attach);
    EXPECT_EQ(rh_if_ds_transByGlobUID(20), attach);
    EXPECT_EQ(rh_if_ds_transByIpei("00077 0000001 1"), attach);
    EXPECT_EQ(rh_if_ds_transByNumber("4711"), attach);
    EXPECT_EQ(rh_if_ds_transByIpei("00077 0000001 9"),
              static_cast<uint32_t>(rhTransType::LOCKED_DEVICE));
    a->setState(rhTransState::WAIT);
    EXPECT_EQ(rh_if_ds_transByGlobPPN(10), 0u);
    EXPECT_EQ(rh_if_ds_transByGlobUID(20), 0u);
    EXPECT_EQ(rh_if_ds_transByIpei("00077 0000001 1"), 0u);
    EXPECT_EQ(rh_if_ds_transByNumber("4711"), 0u);
    EXPECT_EQ(rh_if_ds_transByGlobPPN(11), 0u);
    (void)rhTransContainer.unlockIpei("00077 0000001 9");
  });
}

TEST_F(RhContainer, SiteFlagsKeepTheirRange) {
  on_rh([] {
    auto& c = rhTransContainer;
    for (int cvn : {-1, 502, 100000}) {
      c.setCvnConnected(cvn, 1);
      c.setCvnLoginByAddId(cvn, 1);
      EXPECT_EQ(c.cvnConnected(cvn), 0) << cvn;
    }
    c.setCvnLoginByAddId(501, 1);
    EXPECT_EQ(c.cvnLoginByAddId(501), 0);
    c.setCvnConnected(500, 1);
    EXPECT_EQ(c.cvnConnected(500), 1);
    c.setCvnConnected(500, 0);
  });
  auto* up = make<RhCvnConnectState_t>(RH_SIGNO_CVN_CONNECT_STATE);
  up->cvnId = 12;
  up->connected = 1;
  post(up);
  settle();
  on_rh([] {
    EXPECT_EQ(rhTransContainer.cvnConnected(12), 1);
    rhTransContainer.setCvnConnected(12, 0);
  });
}

// Random creates, finds, locks, timers and releases: every index entry always points to a
// live transaction that holds that key, and ASan sees no leak or double delete.
TEST_F(RhContainer, RandomSequencesKeepTheIndexesConsistent) {
  std::mt19937 rng(35);
  const char* ipeis[] = {"", "00077 0000001 1", "00077 0000001 2", "00077 0000001 3"};
  const char* numbers[] = {"", "100", "101", "102"};
  const char* logins[] = {"", "a", "b"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  on_rh([&] {
    auto& c = rhTransContainer;
    for (int step = 0; step < 4000; ++step) {
      const uint32_t ppn = 1 + static_cast<uint32_t>(pick(8));
      const uint32_t uid = static_cast<uint32_t>(pick(6));
      switch (pick(7)) {
        case 0:
        case 1: {
          const Keys k{.ppn = ppn,
                       .uid = uid,
                       .ipei = ipeis[pick(4)],
                       .number = numbers[pick(4)],
                       .loginId = logins[pick(3)]};
          (void)c.addTrans(std::make_unique<KeyTrans>(
              k, static_cast<rhTransType>(1 + pick(static_cast<int>(rhTransType::count_) - 1))));
          break;
        }
        case 2:
          c.releaseTrans(ppn);
          break;
        case 3:
          (void)(pick(2) ? c.releaseTransByGppn(ppn) : c.releaseTransByUid(uid));
          break;
        case 4: {
          rhClssTrans* t = nullptr;
          if (c.findTrans(ppn, uid, &t) != rhTransType::NONE) {
            EXPECT_TRUE(t->globPPN() == ppn || t->globUID() == uid);
            t->setState(pick(2) ? rhTransState::WAIT_FOR_ACK : rhTransState::IDLE);
          }
          break;
        }
        case 5:
          if (pick(2))
            (void)c.lockIpei(ipeis[pick(4)], 1);
          else
            (void)c.unlockIpei(ipeis[pick(4)]);
          break;
        default: {
          auto* s = make<RhExitTimer_t>(RH_SIGNO_EXIT_TIMER);
          s->globPPN = static_cast<int32_t>(ppn);
          s->type = pick(static_cast<int>(rhTransType::count_));
          c.exitTimerExpired(*s);
          dossFreeSignal(s);
          break;
        }
      }
      ASSERT_TRUE(c.consistent()) << "step " << step;
    }
    for (const char* ipei : ipeis) (void)c.unlockIpei(ipei);
  });
}

// HVN_TERM deletes every transaction once, a login's destructor deleting its lock on the
// way (ASan and valgrind see no double delete), and leaves IPEI locks.
TEST_F(RhContainer, TermDeletesLoginsAndTheirLocksOnce) {
  on_rh([] {
    // One lock sorts after its login (the login's destructor deletes it first), the other
    // before (it is gone when the login ends).
    rhTransContainer.addTrans(std::make_unique<TestLock>(30, 0, "00077 0000001 6"));
    rhTransContainer.addTrans(std::make_unique<LoginWithLock>(Keys{.ppn = 5, .uid = 6}, 30));
    rhTransContainer.addTrans(std::make_unique<TestLock>(3, 0, "00077 0000001 7"));
    rhTransContainer.addTrans(std::make_unique<LoginWithLock>(Keys{.ppn = 40, .uid = 7}, 3));
    (void)rhTransContainer.lockIpei("00077 0000001 8", 2);
    EXPECT_EQ(rhTransContainer.count(), 4u);
  });
  supervise(HVN_TERM);
  ASSERT_TRUE(acknowledged(HVN_TERM_ACK));
  on_rh([] {
    EXPECT_EQ(rhTransContainer.count(), 0u);
    EXPECT_EQ(rhTransContainer.lockCount(), 1u);
    (void)rhTransContainer.unlockIpei("00077 0000001 8");
  });
  EXPECT_EQ(count_log("UN-LOCKED: dev=30"), 1);
  EXPECT_EQ(count_log("UN-LOCKED: dev=3 "), 1);
  settle();
}

}  // namespace
