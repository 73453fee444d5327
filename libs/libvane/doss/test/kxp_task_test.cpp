// Tasks: creation and names, scheduling without real-time rights, cooperative delete
// and shutdown, the "tasks" console and the software watchdog.
#include <sched.h>
#include <sys/wait.h>

#include "kxp_test_util.h"

using namespace kxptest;

namespace {

// Tests share one runtime, which the first SetUp brings up with HVN_RT=0 and later ones find
// running. The log is cleared after that, so a test's checks on log lines don't match the bring-up
// or an earlier test.
class KxpTask : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    LogCapture::get().clear();
  }
};

TEST_F(KxpTask, RunsEntryUnderItsNameWithNormalScheduling) {
  std::atomic<bool> ran{false};
  std::string own;
  int policy = -1;
  {
    Task t(
        "worker-1",
        [&] {
          own = XtGetOwnName();
          struct sched_param sp {};
          pthread_getschedparam(pthread_self(), &policy, &sp);
          // Set last: own and policy are plain variables, and this atomic store publishes them to
          // the test thread that waits for it.
          ran = true;
        },
        50);  // a real-time priority, refused with HVN_RT=0
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    XtId_t id{};
    // The lookup ignores case, while the name handed back below keeps the spelling given at
    // creation.
    EXPECT_EQ(XtGetIdByName("WORKER-1", &id), KXP_OK);
    EXPECT_TRUE(pthread_equal(id, t.id()));
    EXPECT_STREQ(XtGetNameText(t.id()), "worker-1");
    char buf[17];
    EXPECT_EQ(XtGetName(t.id(), buf), KXP_OK);
    EXPECT_STREQ(buf, "worker-1");
  }
  EXPECT_EQ(own, "worker-1");
  EXPECT_EQ(policy, SCHED_OTHER);
  // No real-time task was made, so no watchdog either.
  XtId_t id{};
  EXPECT_EQ(XtGetIdByName("WD_low", &id), KXP_NOT_FOUND);
  EXPECT_EQ(XtGetIdByName("WD_high", &id), KXP_NOT_FOUND);
  // The test thread was not made by XtCreate, so it gets the placeholder instead of a name.
  EXPECT_STREQ(XtGetOwnName(), "???");
}

// The id is made up from a number, which works because pthread_t is an integer type here. The log
// shows it padded to eight hex digits, 0x1234 as 0x00001234.
TEST_F(KxpTask, DeleteOfUnknownIdIsRefused) {
  EXPECT_EQ(XtDelete(static_cast<XtId_t>(0x1234)), KXP_NO_TASK);
  EXPECT_TRUE(LogCapture::get().has("XtDelete(): threadid 0x00001234 not found"));
}

TEST_F(KxpTask, DeleteEndsTasksBlockedOnQueueOrSleep) {
  XqId_t q = make_queue("blocked-q");
  std::atomic<int> ended{0};
  // Starts as a non-null dummy, so that the null check at the end proves the receive returned null
  // and was not merely skipped.
  void* got = reinterpret_cast<void*>(1);
  Task a("blocked-rx", [&] {
    got = dossReceiveSignal(q);
    ended++;
  });
  Task b("blocked-sleep", [&] {
    XtSleep(nullptr, XT_FOREVER);
    ended++;
  });
  // The reader must be waiting before it is told to end.
  ASSERT_TRUE(eventually([&] { return XqGetCount(q) == 0 && kxp_task_count() > 0; }));
  // Gives both tasks 20 ms to enter their blocking calls, so that the deletes below have to wake
  // them.
  usleep(20000);
  EXPECT_EQ(XtDelete(a.id()), KXP_OK);
  EXPECT_EQ(XtDelete(b.id()), KXP_OK);
  // Read without waiting: XtDelete must return only after the task's function has run to its end.
  EXPECT_EQ(ended.load(), 2);
  // The function has finished, so join() doesn't wait; it marks the task as deleted, which keeps
  // the destructor from deleting it once more.
  a.join();  // already removed: refused
  b.join();
  EXPECT_EQ(got, nullptr);
}

TEST_F(KxpTask, TaskTableListsTasksSortedWithState) {
  std::atomic<bool> go{false};
  // Created before aa-short, so creation order can't pass for the sorted order checked below. It
  // also watches kxp_self_stopping(), so that the destructor can end it when a failed ASSERT
  // leaves the test before go is set.
  Task z("zz-alive", [&] {
    while (!go && !kxp_self_stopping()) usleep(1000);
  });
  Task a("aa-short", [] {});
  ASSERT_TRUE(eventually([&] { return a.finished(); }));
  // finished() turns true while the task is still inside its entry function; the pause lets it
  // return, so that the table shows it as dead.
  usleep(10000);
  run_cmd(kxp_cmd_tasks, {"tasks"});
  auto t = LogCapture::get().texts("KXPT");
  // Drops what was logged before the table. Without a "threads:" line this empties the vector, and
  // the size check stops the test before t[0] is read.
  t.erase(t.begin(), std::find(t.begin(), t.end(), "threads:"));
  ASSERT_GE(t.size(), 8u);
  EXPECT_EQ(t[0], "threads:");
  EXPECT_EQ(t[1],
            " name             | pid   | tid   | pthread ID |  prio  |  state  |     user_ticks |  "
            "    sys_ticks");
  EXPECT_EQ(t[2], std::string(99, '-'));
  int aa = -1, zz = -1;
  // Rows start at index 3, after the title, the column heads and the rule. An index left at -1
  // means the row was not found and fails the first assertion below.
  for (size_t i = 3; i < t.size(); ++i) {
    if (t[i].rfind(" aa-short         | ", 0) == 0) aa = static_cast<int>(i);
    if (t[i].rfind(" zz-alive         | ", 0) == 0) zz = static_cast<int>(i);
  }
  ASSERT_GT(aa, 0);
  ASSERT_GT(zz, aa);  // sorted by name
  EXPECT_NE(t[aa].find("|   dead  |"), std::string::npos) << t[aa];
  EXPECT_NE(t[zz].find("|  alive  |"), std::string::npos) << t[zz];
  EXPECT_NE(t[zz].find(" |  0/ 0 |"), std::string::npos) << t[zz];
  bool parents = false;
  for (const auto& l : t)
    if (l.rfind(" PARENTS          |     - |     - |          - |  -/ - |      -  |", 0) == 0)
      parents = true;
  EXPECT_TRUE(parents);
  EXPECT_EQ(t.back(), "trace is active for task:");
  go = true;
}

TEST_F(KxpTask, TraceFilterCommands) {
  Task a("trc-one", [] {
    while (!kxp_self_stopping()) usleep(1000);
  });
  // The cases share one filter and run in order: the bare "filter" at the end changes nothing and
  // shows what "clear" left. In the first case the unknown "nosuch" is left out of the list while
  // trc-one is still taken. With the filter cleared, trc-one is not traced.
  struct Case {
    std::vector<std::string> words;
    std::string shown;
    bool active, traced;
  } cases[] = {
      {{"tasks", "filter", "trc-one", "nosuch"}, "trace is active for task:  trc-one", true, true},
      {{"tasks", "filter", "all"}, "trace is active for task: all tasks", true, true},
      {{"tasks", "filter", "clear"}, "trace is active for task: ", false, false},
      {{"tasks", "filter"}, "trace is active for task: ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    LogCapture::get().clear();
    run_cmd(kxp_cmd_tasks, c.words);
    auto t = LogCapture::get().texts("KXPT");
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), c.shown);
    EXPECT_EQ(kxp_task_filter_active(), c.active);
    EXPECT_EQ(kxp_task_traced(a.id()), c.traced);
  }
  // The log was last cleared before the final case, so this shows that a bare "filter" prints a
  // single line and no task table.
  EXPECT_TRUE(LogCapture::get().texts("KXPT").size() == 1);
  run_cmd(kxp_cmd_tasks, {"tasks", "filter", "nosuch"});
  EXPECT_TRUE(LogCapture::get().has("task 'nosuch' is unknown"));
  LogCapture::get().clear();
  run_cmd(kxp_cmd_tasks, {"tasks", "bogus"});
  auto u = LogCapture::get().texts("KXPT");
  ASSERT_EQ(u.size(), 4u);
  EXPECT_EQ(u[0], "usage: tasks");
  EXPECT_EQ(u[1], "usage: tasks filter task1 [task2] ... [task20]");
  EXPECT_EQ(u[2], "usage: tasks filter clear");
  EXPECT_EQ(u[3], "usage: tasks filter");
}

TEST_F(KxpTask, ChprioSetsTheRecordedPriority) {
  Task a("prio-task", [] {
    while (!kxp_self_stopping()) usleep(1000);
  });
  run_cmd(kxp_cmd_tasks, {"tasks", "chprio", "prio-task", "0"});
  // Cleared between the two commands, so that the search below sees the table and not the output
  // of chprio.
  LogCapture::get().clear();
  run_cmd(kxp_cmd_tasks, {"tasks"});
  bool seen = false;
  // A missing row and a row with another priority both leave seen false.
  for (const auto& l : LogCapture::get().texts("KXPT"))
    if (l.rfind(" prio-task        |", 0) == 0) seen = l.find("|  0/ 0 |") != std::string::npos;
  EXPECT_TRUE(seen);
}

// Runs in a child process, because kxp_shutdown() ends the tasks of the whole process. Three tasks
// block in different ways, and exit code 0 needs all three counted and the timer service stopped.
// The counter is static since the entries are plain function pointers and can't capture it.
TEST_F(KxpTask, ShutdownEndsEveryTaskAndJoinsIt) {
  EXPECT_EXIT(
      {
        XqId_t q = make_queue("sd-q");
        XsId_t s = nullptr;
        (void)XsCreate("sd-sem", 0, &s);
        static std::atomic<int> ended{0};
        XtAttr_t a{};
        snprintf(a.name, sizeof a.name, "sd-rx");
        (void)XtCreate(
            &a,
            [](void* q) {
              // The stop request makes the endless receive return null; a real signal would not be
              // counted.
              if (!dossReceiveSignal(static_cast<XqId_t>(q))) ended++;
            },
            q, nullptr);
        snprintf(a.name, sizeof a.name, "sd-sem");
        (void)XtCreate(
            &a,
            [](void* s) {
              // A wait cut short by the stop reports KXP_FAILED, which tells it from a semaphore
              // that was really given.
              if (XsWait(static_cast<XsId_t>(s), XT_FOREVER, "t", 1) == KXP_FAILED) ended++;
            },
            s, nullptr);
        snprintf(a.name, sizeof a.name, "sd-sleep");
        (void)XtCreate(
            &a,
            [](void*) {
              XtSleep(nullptr, XT_FOREVER);
              ended++;
            },
            nullptr, nullptr);
        usleep(50000);
        kxp_shutdown();
        _exit(ended.load() == 3 && !doss_timer_running() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// The one test of the real-time path: as root with HVN_RT on, the first real-time task
// brings the watchdog up before itself and runs SCHED_FIFO (or, where the system
// refuses, normal scheduling with the refusal logged).
TEST_F(KxpTask, FirstRealTimeTaskStartsTheWatchdog) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  // SetUp has already set HVN_RT=0 in the child, so it is switched on and reloaded before the
  // first XtCreate. Both watchdog names are looked up as soon as XtCreate returns, without
  // waiting. The policy starts at -1, which is no valid policy, so the loop can tell when the task
  // has reported.
  EXPECT_EXIT(
      {
        setenv("HVN_RT", "1", 1);
        hvn::settings::reload();
        static std::atomic<int> policy{-1};
        XtAttr_t a{};
        snprintf(a.name, sizeof a.name, "rt-task");
        a.priority = 50;
        (void)XtCreate(
            &a,
            [](void*) {
              int p;
              struct sched_param sp {};
              pthread_getschedparam(pthread_self(), &p, &sp);
              policy = p;
            },
            nullptr, nullptr);
        XtId_t id;
        bool wd = XtGetIdByName("WD_low", &id) == KXP_OK && XtGetIdByName("WD_high", &id) == KXP_OK;
        while (policy.load() < 0) usleep(1000);
        bool sched = policy == SCHED_FIFO || LogCapture::get().has("XtChangePriority() failed");
        kxp_shutdown();  // the watchdog ends on request too
        _exit(wd && sched ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whether this process may schedule a thread SCHED_FIFO (tried in a child).
bool fifo_allowed() {
  // The attempt is made in a child so that the test process keeps its own scheduling.
  pid_t pid = fork();
  if (pid == 0) {
    struct sched_param sp {};
    sp.sched_priority = 1;
    _exit(pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0 ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all count as not allowed.
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Two real-time tasks, one told to end by XtDelete, the other at the process stop: 0 when
// both ended with normal scheduling.
int end_two_real_time_tasks() {
  setenv("HVN_RT", "1", 1);
  hvn::settings::reload();
  static std::atomic<int> fifo{0};
  static std::atomic<int> at_end[2] = {-1, -1};  // by XtDelete, at the stop
  // The pointer argument carries an index into at_end, 0 or 1, and is not dereferenced.
  auto entry = [](void* which) {
    int p;
    struct sched_param sp {};
    pthread_getschedparam(pthread_self(), &p, &sp);
    if (p == SCHED_FIFO) fifo++;
    XtSleep(nullptr, XT_FOREVER);  // returns when the task is told to end
    pthread_getschedparam(pthread_self(), &p, &sp);
    at_end[reinterpret_cast<intptr_t>(which)] = p;
  };
  XtAttr_t a{};
  a.priority = 50;
  XtId_t deleted{};
  snprintf(a.name, sizeof a.name, "end-by-delete");
  (void)XtCreate(&a, entry, reinterpret_cast<void*>(0), &deleted);
  snprintf(a.name, sizeof a.name, "end-at-stop");
  (void)XtCreate(&a, entry, reinterpret_cast<void*>(1), nullptr);
  // Both tasks must first have been seen at SCHED_FIFO, or normal scheduling at the end would
  // prove nothing. Result 4 means that this did not happen in about 30 seconds, 3 that a task
  // ended with another policy or recorded none.
  if (!eventually([] { return fifo.load() == 2; }, 30000)) return 4;
  (void)XtDelete(deleted);
  kxp_shutdown();
  return at_end[0] == SCHED_OTHER && at_end[1] == SCHED_OTHER ? 0 : 3;
}

// A real-time task that is told to end ends with normal scheduling: at real-time priority
// it could spin for ever on a lock that a lower task holds while ending.
TEST_F(KxpTask, ATaskToldToEndEndsWithNormalScheduling) {
  // Being root is not enough in some environments, such as restricted containers, so the right is
  // also tried out.
  if (getuid() != 0 || !fifo_allowed()) GTEST_SKIP() << "needs root and SCHED_FIFO";
  EXPECT_EXIT(_exit(end_two_real_time_tasks()), ::testing::ExitedWithCode(0), "");
}

// The 300 ms pause outlasts the timeout of 200, so getting past it shows that refreshing works.
// The hold then stops the refreshes. Both _exit(0) calls mean failure, since the predicate wants a
// non-zero code. The pattern also requires the task table, with WD_high in it, after the trigger
// message.
TEST_F(KxpTask, WatchdogEndsTheProcessWhenNotRefreshed) {
  EXPECT_EXIT(
      {
        setenv("HVN_DURATIONS", "watchdog_timeout=200", 1);
        hvn::settings::reload();
        kxp_watchdog_start();
        usleep(300000);  // refreshed: alive after more than one timeout
        if (kxp_watchdog_refreshes() == 0) _exit(0);
        kxp_watchdog_hold(true);
        XtSleep(nullptr, 5000);
        _exit(0);  // not reached: the watchdog ends the process
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "SW-WD triggered exit!(.|\n)*threads:(.|\n)*WD_high");
}

}  // namespace
