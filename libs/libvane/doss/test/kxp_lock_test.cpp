// Mutexes and semaphores: time limits, relock by the holder, recursive counting,
// ownership, and the "mutex" and "sem" consoles with their filters.
#include <sys/stat.h>

#include <memory>

#include "kxp_test_util.h"

using namespace kxptest;

namespace {

// Every test starts with the runtime up and an empty log capture, so a message found later was
// logged by that test and not by an earlier one.
class KxpLock : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    LogCapture::get().clear();
  }
};

// Holds a mutex in another task until released.
class Holder {
 public:
  // The constructor returns once the task reports the mutex as held, so a test can rely on
  // contention from its next line on. If that takes too long, the expectation fails but the test
  // goes on.
  explicit Holder(XmId_t m)
      : task_("holder", [this, m] {
          (void)XM_WAIT(m, XT_FOREVER);
          held_ = true;
          while (!release_ && !kxp_self_stopping()) usleep(1000);
          (void)XM_POST(m);
        }) {
    EXPECT_TRUE(eventually([this] { return held_.load(); }));
  }
  // The release flag must be set before the join, since the task leaves its loop and posts the
  // mutex only after seeing it. When the destructor returns, the task has ended and the mutex is
  // no longer its own.
  ~Holder() {
    release_ = true;
    task_.join();
  }

 private:
  // Declared before task_ because members are initialised in declaration order and the task's body
  // uses both flags as soon as it runs.
  std::atomic<bool> held_{false}, release_{false};
  Task task_;
};

// The two flags select the kind that the console shows: fast 0 gives R (recursive), fast 1 gives
// F, and fast 1 with pi 1 gives P.
XmId_t make_mutex(const char* name, int fast, int pi = 0) {
  XmId_t m = nullptr;
  EXPECT_EQ(XmCreate(name, fast, &m, pi), KXP_OK);
  return m;
}

TEST_F(KxpLock, WaitOnMutexHeldByAnotherTask) {
  struct Case {
    const char* name;
    int fast, pi;
  } cases[] = {{"busy-f", 1, 0}, {"busy-r", 0, 0}, {"busy-p", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmId_t m = make_mutex(c.name, c.fast, c.pi);
    Holder h(m);
    // A limit of 0 answers KXP_BUSY at once, while a wait that uses up its limit answers
    // KXP_TIMEOUT. Only the lower bound of the time is checked, as scheduling may lengthen the
    // wait.
    EXPECT_EQ(XM_WAIT(m, 0), KXP_BUSY);
    uint64_t t0 = kxp_now_ms();
    EXPECT_EQ(XM_WAIT(m, 25), KXP_TIMEOUT);
    EXPECT_GE(kxp_now_ms() - t0, 25u);
    EXPECT_TRUE(LogCapture::get().has(std::string("mutex ") + c.name +
                                      " currently locked by thread holder"));
  }
}

TEST_F(KxpLock, RelockByHolderOfPlainMutexIsReportedNotDeadlocked) {
  for (int pi = 0; pi <= 1; ++pi) {
    XmId_t m = make_mutex(pi ? "relock-p" : "relock-f", 1, pi);
    ASSERT_EQ(XM_WAIT(m, XT_FOREVER), KXP_OK);
    // Even XT_FOREVER and XT_NOWAIT end in KXP_TIMEOUT when the caller itself is the holder. The
    // log is cleared for each limit so that the message of one cannot satisfy the check of the
    // next.
    for (int limit : {XT_FOREVER, XT_NOWAIT, 100}) {
      SCOPED_TRACE(limit);
      LogCapture::get().clear();
      EXPECT_EQ(XM_WAIT(m, limit), KXP_TIMEOUT);
      EXPECT_TRUE(LogCapture::get().has("already locked by thread ???"));
    }
    // The refused relocks added no level, so a single post frees the mutex.
    EXPECT_EQ(XM_POST(m), KXP_OK);
    EXPECT_EQ(XM_WAIT(m, 0), KXP_OK);  // free again after one post
    EXPECT_EQ(XM_POST(m), KXP_OK);
  }
}

TEST_F(KxpLock, RecursiveMutexCountsOutermostLocksOnly) {
  XmId_t m = make_mutex("rec-count", 0);
  ASSERT_EQ(XM_WAIT(m, XT_FOREVER), KXP_OK);
  ASSERT_EQ(XM_WAIT(m, XT_FOREVER), KXP_OK);
  usleep(5000);
  ASSERT_EQ(XM_POST(m), KXP_OK);
  ASSERT_EQ(XM_POST(m), KXP_OK);
  // Two nested locks and two posts make one hold, hence a count of 1 and, further down, a single
  // "locked time" line.
  EXPECT_EQ(XmGetLockCount(m), 1u);
  EXPECT_EQ(XM_POST(m), KXP_FAILED);  // no longer held
  LogCapture::get().clear();
  run_cmd(kxp_cmd_mutex, {"mutex", "stat"});
  auto t = LogCapture::get().texts("KXPM");
  int row = -1, holds = 0;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].rfind(" rec-count        |   free |", 0) == 0) row = static_cast<int>(i);
  // Stops here if the mutex's line was not found: with row at -1 the scan would start at the
  // table's first line and t[row] would be out of range.
  ASSERT_GE(row, 0);
  // The statistics lines below the mutex's own line.
  for (size_t i = row + 1; i < t.size() && t[i].rfind(std::string(20, ' '), 0) == 0; ++i)
    holds += t[i].rfind("                    locked time = ", 0) == 0;
  ASSERT_GE(row, 0);
  EXPECT_EQ(holds, 1);
  EXPECT_NE(t[row].find("|   R  |"), std::string::npos) << t[row];
}

// Nested levels are counted by the holder alone: every level excludes the other tasks,
// and only the outermost lock counts.
TEST_F(KxpLock, RecursiveMutexExcludesOtherTasksAtEveryLevel) {
  XmId_t m = make_mutex("rec-tasks", 0);
  constexpr int kRounds = 3000;
  // A plain long on purpose: the mutex alone protects it, so a gap in the exclusion can show up as
  // a lost update in the final sum.
  long shared = 0;
  std::atomic<int> inside{0}, overlaps{0};
  auto body = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (XM_WAIT(m, XT_FOREVER) != KXP_OK) return;
      // The post-increment yields the old value, so anything but 0 means the other task is inside
      // its outer section at the same time.
      overlaps += inside++ != 0;
      if (XM_WAIT(m, XT_FOREVER) != KXP_OK) return;
      long v = shared;
      shared = v + 1;
      (void)XM_POST(m);
      shared = shared + 1;  // still held at the outer level
      // Has to come before the outer post. Afterwards the other task could enter, still see the
      // old count and report a false overlap.
      --inside;
      (void)XM_POST(m);
    }
  };
  Task a("rec-a", body);
  Task b("rec-b", body);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Two tasks add 2 in each of 3000 rounds, giving 12000. The lock count is only 6000, because the
  // inner lock of each round is not counted.
  EXPECT_EQ(shared, 4L * kRounds);
  EXPECT_EQ(XmGetLockCount(m), 2u * kRounds);
  EXPECT_EQ(XM_POST(m), KXP_FAILED);  // free again
  EXPECT_EQ(XM_WAIT(m, 0), KXP_OK);
  EXPECT_EQ(XM_POST(m), KXP_OK);
}

TEST_F(KxpLock, PostByNonHolderIsRefused) {
  XmId_t m = make_mutex("not-mine", 0);
  Holder h(m);
  EXPECT_EQ(XM_POST(m), KXP_FAILED);
  EXPECT_TRUE(LogCapture::get().has("??? does not own mutex not-mine (owned by holder)"));
}

TEST_F(KxpLock, WaitStatisticsNameTheHolder) {
  XmId_t m = make_mutex("waited", 0);
  {
    // Held by pointer so that the mutex can be released in the middle of the block, while the
    // waiter is still blocked on it.
    auto h = std::make_unique<Holder>(m);
    std::atomic<bool> got{false}, waiting{false};
    Task w("waiter", [&] {
      waiting = true;
      if (XM_WAIT(m, 2000) == KXP_OK) {
        got = true;
        (void)XM_POST(m);
      }
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // The flag is set just before the wait, so it does not show that the waiter is blocked yet.
    // The 30 ms let it get there and give the statistics a wait to record.
    usleep(30000);
    h.reset();  // the waiter gets it now
    w.join();
    EXPECT_TRUE(got.load());
  }
  LogCapture::get().clear();
  // "stat clear" prints the statistics before dropping them: the wait line is expected in this
  // output and must be gone from the next "stat".
  run_cmd(kxp_cmd_mutex, {"mutex", "stat", "clear"});
  bool wait_line = false;
  for (const auto& l : LogCapture::get().texts("KXPM"))
    wait_line |= l.find("wait time   = ") != std::string::npos &&
                 l.find("|| requester = waiter:") != std::string::npos &&
                 l.find("|| owner = holder:") != std::string::npos;
  EXPECT_TRUE(wait_line);
  LogCapture::get().clear();
  run_cmd(kxp_cmd_mutex, {"mutex", "stat"});
  for (const auto& l : LogCapture::get().texts("KXPM"))
    EXPECT_EQ(l.find("wait time"), std::string::npos) << "cleared: " << l;
}

TEST_F(KxpLock, MutexTableAndUsage) {
  XmId_t f = make_mutex("tab-fast", 1);
  make_mutex("tab-pi", 1, 1);
  Holder h(f);
  LogCapture::get().clear();
  run_cmd(kxp_cmd_mutex, {"mutex"});
  auto t = LogCapture::get().texts("KXPM");
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], "mutual exclusions:");
  EXPECT_EQ(t[1], " name             |  state |   owner  |    count |     time | kind |");
  EXPECT_EQ(t[2], std::string(67, '-'));
  auto has = [&](const std::string& l) { return std::find(t.begin(), t.end(), l) != t.end(); };
  // The count is still 0 during the first hold, so a hold shows up there only after it has ended.
  EXPECT_TRUE(has(" tab-fast         | locked |   holder |        0 |        0 |   F  |"));
  EXPECT_TRUE(has(" tab-pi           |   free |     ---- |        0 |        0 |   P  |"));
  EXPECT_EQ(t.back().rfind("mutex white list:", 0), 0u);
  LogCapture::get().clear();
  run_cmd(kxp_cmd_mutex, {"mutex", "bogus"});
  t = LogCapture::get().texts("KXPM");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "usage: mutex [stat [clear]]");
  EXPECT_EQ(t[1], "usage: mutex filter + mutex1 [mutex2] ... [mutex5]");
}

TEST_F(KxpLock, MutexFilterMarkerBringsALaterMutexIntoTheFilter) {
  XmId_t nh = make_mutex("nh", 0);
  // The name is matched without regard to case: "NH" selects the mutex "nh", and the marker file
  // has the lower-case name.
  run_cmd(kxp_cmd_mutex, {"mutex", "filter", "+", "NH"});
  EXPECT_TRUE(LogCapture::get().has("mutex white list: nh"));
  struct stat st;
  EXPECT_EQ(stat(root_path("/var/opt/hvn/mutex/white/nh").c_str(), &st), 0);
  int key = spy_find_key("KXPM");
  spy_set_level(key, SPY_FUNC);
  LogCapture::get().clear();
  // Called directly with a function name and line number, so that the trace texts expected below
  // are fixed.
  ASSERT_EQ(XmWait(nh, XT_FOREVER, "tracedFn", 42), KXP_OK);
  ASSERT_EQ(XmPost(nh, 0, "tracedFn", 43), KXP_OK);
  spy_set_level(key, SPY_MINOR);
  EXPECT_TRUE(LogCapture::get().has("XmWait nh (tracedFn()@42)"));
  EXPECT_TRUE(LogCapture::get().has("XmWait nh (tracedFn()@42) done"));
  EXPECT_TRUE(LogCapture::get().has("XmPost nh (tracedFn()@43)"));
  // As after a restart: a new mutex of that name is filtered from its creation.
  run_cmd(kxp_cmd_mutex, {"mutex", "filter", "+"});
  LogCapture::get().clear();
  spy_set_level(key, SPY_NORMAL);
  // The lone "+" emptied the filter, so a new mutex of the same name must not join it. Once the
  // marker is set again, the next creation does.
  make_mutex("NH", 0);
  spy_set_level(key, SPY_MINOR);
  EXPECT_FALSE(LogCapture::get().has("Add to mutex filter list"));  // "+" alone cleared
  run_cmd(kxp_cmd_mutex, {"mutex", "filter", "+", "nh"});
  LogCapture::get().clear();
  spy_set_level(key, SPY_NORMAL);
  make_mutex("nh", 0);
  spy_set_level(key, SPY_MINOR);
  EXPECT_TRUE(LogCapture::get().has("Add to mutex filter list: nh"));
  run_cmd(kxp_cmd_mutex, {"mutex", "filter", "clear"});
  // Clearing removes the whole directory and not just the markers, so stat must fail.
  EXPECT_NE(stat(root_path("/var/opt/hvn/mutex").c_str(), &st), 0);
}

TEST_F(KxpLock, SemaphoreTokensAndLimits) {
  XsId_t s = nullptr;
  ASSERT_EQ(XsCreate("sem-a", 0, &s), KXP_OK);
  // Unlike a mutex, a semaphore without a token answers KXP_TIMEOUT even for a limit of 0.
  EXPECT_EQ(XS_WAIT(s, 0), KXP_TIMEOUT);
  uint64_t t0 = kxp_now_ms();
  EXPECT_EQ(XS_WAIT(s, 50), KXP_TIMEOUT);
  EXPECT_GE(kxp_now_ms() - t0, 50u);
  EXPECT_EQ(XS_POST(s), KXP_OK);
  EXPECT_EQ(XS_POST(s), KXP_OK);
  int n = -1;
  EXPECT_EQ(XsGetCount(s, &n), KXP_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(XS_WAIT(s, XT_FOREVER), KXP_OK);
  EXPECT_EQ(XS_WAIT(s, XT_FOREVER), KXP_OK);
  // A post from another task wakes a waiter without limit.
  Task p("poster", [&] {
    // The delay gives the main thread time to block first, so that the post has a waiter to wake.
    usleep(20000);
    (void)XS_POST(s);
  });
  EXPECT_EQ(XS_WAIT(s, XT_FOREVER), KXP_OK);
  EXPECT_EQ(XsDelete(s), KXP_OK);
  EXPECT_EQ(XsDelete(s), KXP_FAILED);
}

TEST_F(KxpLock, SemaphoreTableFilterAndUsage) {
  XsId_t s = nullptr;
  ASSERT_EQ(XsCreate("sem-tab", 3, &s), KXP_OK);
  std::atomic<bool> done{false};
  Task t1("sem-taker", [&] {
    (void)XS_WAIT(s, XT_FOREVER);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  LogCapture::get().clear();
  run_cmd(kxp_cmd_sem, {"sem"});
  auto t = LogCapture::get().texts("KXPS");
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], "semaphores:");
  EXPECT_EQ(t[1], " name             | token |    owner |    count |     time |");
  EXPECT_EQ(t[2], std::string(60, '-'));
  // Of 3 tokens one was taken, which leaves 2. The owner column names the task that took it, and
  // the count is 1.
  EXPECT_NE(std::find(t.begin(), t.end(),
                      " sem-tab          |     2 | sem-taker |        1 |        0 |"),
            t.end());
  run_cmd(kxp_cmd_sem, {"sem", "filter", "+", "sem-tab"});
  EXPECT_TRUE(LogCapture::get().has("sem white list: sem-tab"));
  struct stat st;
  EXPECT_EQ(stat(root_path("/var/opt/hvn/sem/white/sem-tab").c_str(), &st), 0);
  run_cmd(kxp_cmd_sem, {"sem", "filter", "clear"});
  LogCapture::get().clear();
  run_cmd(kxp_cmd_sem, {"sem", "x"});
  t = LogCapture::get().texts("KXPS");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "usage: sem [stat [clear]]");
  EXPECT_EQ(t[1], "usage: sem filter + sema1 [sema2] ... [sema5]");
}

TEST_F(KxpLock, CriticalSection) {
  // Starts at -1 so that the 0 checked below must have been written by the call.
  int status = -1;
  X_beginCriticalSection(&status);
  EXPECT_EQ(status, 0);
  std::atomic<bool> entered{false};
  Task t("crit-user", [&] {
    int st;
    X_beginCriticalSection(&st);
    entered = true;
    X_endCriticalSection();
  });
  // Gives the other task 20 ms to reach the section, which it must not enter until this thread
  // leaves it.
  usleep(20000);
  EXPECT_FALSE(entered.load());
  X_endCriticalSection();
  EXPECT_TRUE(eventually([&] { return entered.load(); }));
}

}  // namespace
