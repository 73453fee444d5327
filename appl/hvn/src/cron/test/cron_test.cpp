// CRON under a fake wall clock (UTC): jobs of every kind fire at the right minutes,
// across midnight and day boundaries; the task path and the "cron" listing.
#include "cron.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "hvn_test_support.h"

namespace {

// Wall clock that CRON sees through fake_clock. The tests write it from their own thread while the
// CRON task, once started, may read it from another, hence the atomic.
std::atomic<time_t> g_now{0};
time_t fake_clock() { return g_now.load(); }

class CronEnv : public ::testing::Environment {
 public:
  // The zone must be UTC before any job is added: requests carry a local date and time, and
  // add_req fills those fields with gmtime_r, so the two agree only under UTC. tzset makes the C
  // library take up the changed variable.
  void SetUp() override {
    root_ = hvn_test_root("cron_test");
    setenv("TZ", "UTC", 1);
    tzset();
    libvane_init("hvn", nullptr, 1, 1, 70);
    cronInit();
    cron_set_clock(fake_clock);
  }
  // Every task is told to end and joined before the process's exit handlers run.
  void TearDown() override {
    doss_timer_stop();
    kxp_shutdown();
  }
  std::string root_;
};
// Registered during static initialisation, so SetUp runs before the first test. GoogleTest owns
// the object and deletes it; nothing here may.
CronEnv* const g_env = static_cast<CronEnv*>(::testing::AddGlobalTestEnvironment(new CronEnv));

// Converts UTC calendar fields to seconds since the epoch. struct tm counts years from 1900 and
// months from 0, so 2026 and 3 become 126 and 2; timegm ignores the local zone.
time_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

std::string text(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[32];
  strftime(b, sizeof b, "%m-%d %H:%M", &tm);
  return b;
}

// Queues live as long as the process; held here so that they stay reachable.
XqId_t g_queues[16];
// Creates the queues CT1, CT2 and so on, writing each handle straight into its slot of g_queues. A
// process can make at most 16 of them.
XqId_t make_queue() {
  static int n = 0;
  XqAttr_t qa{};
  snprintf(qa.name, sizeof qa.name, "CT%d", n + 1);
  XqId_t& q = g_queues[n++];
  EXPECT_EQ(XqCreate(&qa, &q), KXP_OK);
  return q;
}

struct Job {
  uint32_t signo;
  uint32_t payload;
};

// The payload is derived from the number, so run_ticks can tell a full copy from one that carries
// only the number: 0x4F1 (1265) goes with 8855. Once the signal is in a request it belongs to
// CRON, and a test may use the pointer only to name the job.
void* stored(uint32_t signo) {
  auto* j = dossAllocSig<Job>(signo);
  j->payload = signo * 7;
  return j;
}

CronAddReq_t* add_req(time_t when, uint32_t interval, XqId_t q, void* sig) {
  struct tm t;
  gmtime_r(&when, &t);
  auto* r = dossAllocSig<CronAddReq_t>(CRON_ADD_REQ);
  r->year = t.tm_year + 1900;
  r->month = t.tm_mon + 1;
  r->day = t.tm_mday;
  r->hour = t.tm_hour;
  r->minute = t.tm_min;
  r->second = t.tm_sec;
  r->interval = interval;
  r->queue = q;
  r->signal = sig;
  return r;
}

// Runs a tick one second after every full minute in [from, to) and lists the minutes
// at which a copy of the stored signal arrived.
std::vector<std::string> run_ticks(XqId_t q, uint32_t signo, time_t from, time_t to) {
  std::vector<std::string> fired;
  // Rounds down to a full minute, so a start of 10:00:30 would tick first at 10:00:01. The end is
  // exclusive.
  for (time_t t = from / 60 * 60; t < to; t += 60) {
    g_now = t + 1;
    cron_handle_tick(t + 1);
    // The handler has run on this thread, so its copies are already queued and no wait is needed.
    // Draining the queue makes a job that fires twice in one minute show up as a repeated entry.
    while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) {
      auto* j = static_cast<Job*>(s);
      EXPECT_EQ(j->signo, signo);
      EXPECT_EQ(j->payload, signo * 7);  // a whole copy of the stored signal
      fired.push_back(text(t));
      dossFreeSignal(s);
    }
  }
  return fired;
}

struct Case {
  const char* what;
  time_t added_at;  // clock when the request arrives
  time_t first;     // time given in the request
  uint32_t interval;
  time_t from, to;  // ticks run over this span
  std::vector<std::string> expect;
  size_t jobs_after;
};

// Expected minutes are those of the first tick at or after each trigger. Every 90 seconds from
// 10:00:01 gives 10:01:31, seen by the tick at 10:02:01, then 10:03:01, seen at once. The 5-hour
// job shows that intervals restart from the first time of day: 21:00 is followed by 01:00, not
// 02:00.
TEST(Cron, JobsFireAtTheirMinutes) {
  // clang-format off
  const Case cases[] = {
      {"daily at 00:00 added at 14:37 for today", utc(2026, 3, 10, 14, 37), utc(2026, 3, 10, 0, 0),
       CRON_DAILY, utc(2026, 3, 10, 14, 37), utc(2026, 3, 13, 14, 0),
       {"03-11 00:00", "03-12 00:00", "03-13 00:00"}, 1},
      {"every 15 minutes from minute 5", utc(2026, 3, 10, 9, 0), utc(2026, 3, 10, 10, 5), 900,
       utc(2026, 3, 10, 10, 0), utc(2026, 3, 10, 12, 0),
       {"03-10 10:05", "03-10 10:20", "03-10 10:35", "03-10 10:50", "03-10 11:05", "03-10 11:20",
        "03-10 11:35", "03-10 11:50"},
       1},
      {"every 2 hours from 01:30, across midnight", utc(2026, 3, 10, 0, 0),
       utc(2026, 3, 10, 1, 30), 7200, utc(2026, 3, 10, 0, 0), utc(2026, 3, 11, 4, 0),
       {"03-10 01:30", "03-10 03:30", "03-10 05:30", "03-10 07:30", "03-10 09:30", "03-10 11:30",
        "03-10 13:30", "03-10 15:30", "03-10 17:30", "03-10 19:30", "03-10 21:30", "03-10 23:30",
        "03-11 01:30", "03-11 03:30"},
       1},
      {"every 5 hours restarts with the day", utc(2026, 3, 10, 0, 0), utc(2026, 3, 10, 1, 0),
       5 * 3600, utc(2026, 3, 10, 0, 0), utc(2026, 3, 11, 7, 0),
       {"03-10 01:00", "03-10 06:00", "03-10 11:00", "03-10 16:00", "03-10 21:00", "03-11 01:00",
        "03-11 06:00"},
       1},
      {"every 30 minutes across midnight", utc(2026, 3, 10, 22, 0), utc(2026, 3, 10, 23, 10),
       1800, utc(2026, 3, 10, 23, 0), utc(2026, 3, 11, 1, 0),
       {"03-10 23:10", "03-10 23:40", "03-11 00:10", "03-11 00:40"}, 1},
      {"weekly on Tuesday 08:00", utc(2026, 3, 9, 12, 0), utc(2026, 3, 10, 8, 0), CRON_WEEKLY,
       utc(2026, 3, 9, 12, 0), utc(2026, 3, 25, 0, 0),
       {"03-10 08:00", "03-17 08:00", "03-24 08:00"}, 1},
      {"weekly given in the past moves to next week", utc(2026, 3, 12, 12, 0),
       utc(2026, 3, 10, 8, 0), CRON_WEEKLY, utc(2026, 3, 12, 12, 0), utc(2026, 3, 18, 0, 0),
       {"03-17 08:00"}, 1},
      {"single in the future fires once", utc(2026, 3, 10, 9, 0), utc(2026, 3, 10, 23, 59),
       CRON_ONCE, utc(2026, 3, 10, 9, 0), utc(2026, 3, 11, 2, 0), {"03-10 23:59"}, 0},
      {"single within its own minute fires at the next tick", utc(2026, 3, 10, 10, 5, 10),
       utc(2026, 3, 10, 10, 5, 30), CRON_ONCE, utc(2026, 3, 10, 10, 6), utc(2026, 3, 10, 10, 30),
       {"03-10 10:06"}, 0},
      {"single for yesterday is refused", utc(2026, 3, 10, 9, 0), utc(2026, 3, 9, 9, 0),
       CRON_ONCE, utc(2026, 3, 9, 0, 0), utc(2026, 3, 10, 12, 0), {}, 0},
      {"cyclic every 90 seconds", utc(2026, 3, 10, 9, 59, 30), utc(2026, 3, 10, 10, 0, 1), 90,
       utc(2026, 3, 10, 9, 58), utc(2026, 3, 10, 10, 11),
       {"03-10 10:00", "03-10 10:02", "03-10 10:03", "03-10 10:05", "03-10 10:06",
        "03-10 10:08", "03-10 10:09"},
       1},
  };
  // clang-format on
  XqId_t q = make_queue();
  // Each case gets its own number, so a copy left on the shared queue by an earlier case fails the
  // check in run_ticks.
  uint32_t signo = 0x4F0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++signo;
    // Set before the request, because whether a time is past depends on the clock at arrival.
    // Yesterday's single job is refused even though its ticks start before its trigger time.
    g_now = c.added_at;
    cron_handle_add(add_req(c.first, c.interval, q, stored(signo)));
    EXPECT_EQ(run_ticks(q, signo, c.from, c.to), c.expect);
    EXPECT_EQ(cron_job_count(), c.jobs_after);
    cron_clear_jobs();
  }
}

TEST(Cron, DeleteRemovesOnlyThatJob) {
  XqId_t q = make_queue();
  g_now = utc(2026, 3, 10, 10, 0);
  void* a = stored(0x4A1);
  void* b = stored(0x4A2);
  // Both jobs share time, interval and queue, so only the signal's address tells them apart.
  cron_handle_add(add_req(utc(2026, 3, 10, 10, 0), 60, q, a));
  cron_handle_add(add_req(utc(2026, 3, 10, 10, 0), 60, q, b));
  CronDelReq_t del{CRON_DEL_REQ, a};
  cron_handle_del(del);
  cron_handle_del(del);  // no longer a job: nothing changes
  EXPECT_EQ(cron_job_count(), 1u);
  // Ticks at 10:01:01 and 10:02:01 give two copies; one from the deleted job would fail the number
  // check.
  EXPECT_EQ(run_ticks(q, 0x4A2, utc(2026, 3, 10, 10, 1), utc(2026, 3, 10, 10, 3)).size(), 2u);
  cron_clear_jobs();
}

std::string console_output(const char* line) { return hvn_test_console(line); }

// The task path: requests and a tick as signals, copies on the target queue, listing.
TEST(Cron, TaskRunsJobsAndListsThem) {
  // Set before cronStart, since the task owns the job list and may read the clock from then on.
  // The tests above call the handlers directly, which relies on the task not running yet.
  g_now = utc(2026, 3, 10, 10, 4, 30);
  cronStart();
  XqId_t q = make_queue();
  EXPECT_NE(console_output("cron").find("no cron jobs pending"), std::string::npos);

  cronAddJob(q, stored(0x4B1), utc(2026, 3, 10, 10, 5), CRON_ONCE);
  cronAddJob(q, stored(0x4B2), utc(2026, 3, 11, 0, 0), CRON_DAILY);
  // A tick sent by hand is handled after the two requests (queue order).
  g_now = utc(2026, 3, 10, 10, 4, 50);
  dossSendSignal(cron_queue, dossAllocSignalInit(sizeof(DossSignal_t), CRON_TICK, 0));
  // The task handles the requests on its own thread, so the count is polled, for 200 sleeps at
  // most.
  for (int i = 0; i < 200 && cron_job_count() < 2; ++i) XtSleep(nullptr, 10);
  ASSERT_EQ(cron_job_count(), 2u);
  std::string list = console_output("cron");
  EXPECT_NE(list.find(" signal   | to       | when                 | interval"), std::string::npos);
  EXPECT_NE(list.find(std::string(62, '-')), std::string::npos);
  EXPECT_NE(list.find(" 000004B2 | CT"), std::string::npos) << list;
  // The interval is listed in hours: 86400 / 3600 is 24, and a single job shows 0.
  EXPECT_NE(list.find("| Wed Mar 11 00:00:00  | 24 hour(s)"), std::string::npos) << list;
  EXPECT_NE(list.find("| Tue Mar 10 10:05:00  | 0 hour(s)"), std::string::npos) << list;
  // Newest first.
  EXPECT_LT(list.find("000004B2"), list.find("000004B1"));
  // At 10:04:50 neither job is due, the nearer one being ten seconds away.
  EXPECT_EQ(dossReceiveSignalTimeout(XT_NOWAIT, q), nullptr);

  // The tick signal carries no time, so the clock has to move past 10:05 before it is sent.
  g_now = utc(2026, 3, 10, 10, 5, 1);
  dossSendSignal(cron_queue, dossAllocSignalInit(sizeof(DossSignal_t), CRON_TICK, 0));
  void* s = dossReceiveSignalTimeout(5000, q);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dossSignalNo(s), 0x4B1u);
  dossFreeSignal(s);
  // The copy can arrive before the task has dropped the finished single job, so its removal is
  // awaited separately.
  for (int i = 0; i < 200 && cron_job_count() != 1; ++i) XtSleep(nullptr, 10);
  EXPECT_EQ(cron_job_count(), 1u);
  EXPECT_EQ(console_output("cron").find("000004B1"), std::string::npos);
}

}  // namespace
