// Statistics counters: registration, counting, the period tick under a fake clock, the
// "stat" console command with its monitor filter, the client accessors and the STAT task.
#include "stat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <numeric>
#include <thread>
#include <vector>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "stat_test_env.h"

namespace {

constexpr int kWeek = 168;

// Registers a counter and returns its handle. EXPECT is used because ASSERT needs a function that
// returns void. The tests do not unregister counters and duplicate ids are accepted, so a test
// that looks a counter up by id needs an id of its own.
StatHandle_t make(int32_t id, const char* name, int32_t len = kWeek, int32_t row = STAT_ROW_HOUR,
                  int32_t mult = 1) {
  StatHandle_t h = nullptr;
  EXPECT_EQ(statisticRegisterCounter(id, name, len, row, mult, &h), STAT_OK);
  return h;
}

// Returns the history newest first: element 0 is the period still running. The vector is made
// large enough for the whole ring and then cut to the number of values that statisticHistory
// reports.
std::vector<int32_t> history(StatHandle_t h) {
  std::vector<int32_t> v(h->history_len);
  v.resize(statisticHistory(h, v.data(), h->history_len));
  return v;
}

void inc(StatHandle_t h, int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(statisticIncCounter(h), STAT_OK);
}

// s must not be longer than n, because the unsigned difference would wrap to a huge length.
std::string pad(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST(Stat, RegistrationRefusals) {
  struct Case {
    const char* what;
    int32_t len, row, mult;
    const char* name;
    StatResult_t expected;
  };
  const Case cases[] = {
      {"row 4", kWeek, 4, 1, "n", STAT_WRONG_TIME_DISTANCE},
      {"row -1", kWeek, -1, 1, "n", STAT_WRONG_TIME_DISTANCE},
      {"history 0", 0, 1, 1, "n", STAT_WRONG_NUMBER_OF_RECORDS},
      {"history -3", -3, 1, 1, "n", STAT_WRONG_NUMBER_OF_RECORDS},
      {"multiplier 0", kWeek, 1, 0, "n", STAT_WRONG_TIME_DISTANCE},
      {"multiplier -1", kWeek, 1, -1, "n", STAT_WRONG_TIME_DISTANCE},
      {"no name", kWeek, 1, 1, nullptr, STAT_INVALID_ID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handle starts as a non-null dummy so that the null check proves that a refusal
    // overwrites it.
    auto* h = reinterpret_cast<StatHandle_t>(0x1);
    EXPECT_EQ(statisticRegisterCounter(0x700, c.name, c.len, c.row, c.mult, &h), c.expected);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_STREQ(statResultText(STAT_WRONG_TIME_DISTANCE), "Wrong time distance");
  EXPECT_STREQ(statResultText(STAT_WRONG_NUMBER_OF_RECORDS), "Wrong number of records");
  EXPECT_STREQ(statResultText(STAT_INVALID_HANDLE), "Invalid Handle");
}

TEST(Stat, DuplicateIdsKeptOlderFirstAndRowSorted) {
  // Registered as 0x612, 0x611, 0x612: the lower id has to move to the front, and the two equal
  // ids have to keep their order, giving lo, a, b.
  StatHandle_t a = make(0x612, "dup first", kWeek, STAT_ROW_DAY);
  StatHandle_t lo = make(0x611, "lower", kWeek, STAT_ROW_DAY);
  StatHandle_t b = make(0x612, "dup second", kWeek, STAT_ROW_DAY);
  std::vector<StatCounter_t*> order;
  // The row is walked under the module's mutex, since a registration could shift its entries. Keep
  // to EXPECT in this stretch: a failed ASSERT would return with the mutex still held.
  ASSERT_EQ(XM_WAIT(statMutex(), XT_FOREVER), KXP_OK);
  const StatPeriodRow_t& r = statPeriodRows[STAT_ROW_DAY];
  for (int i = 0; i < r.count; ++i) {
    if (i) {
      EXPECT_LE(r.counters[i - 1]->id, r.counters[i]->id);
    }
    if (r.counters[i]->id == 0x611 || r.counters[i]->id == 0x612) order.push_back(r.counters[i]);
  }
  XM_POST(statMutex());
  EXPECT_EQ(order, (std::vector<StatCounter_t*>{lo, a, b}));
  EXPECT_STREQ(r.name, "day");
}

TEST(Stat, IncrementAndHourTickUnderFakeClock) {
  // The clock is set before registering, because the first slot is timed from there: from 5000 to
  // the tick at 8600 gives first_slot_secs 3600.
  g_fake_now = 5000;
  StatHandle_t h = make(0x101, "tick");
  inc(h, 3);
  g_fake_now = 5000 + 3600;
  statisticTrigger(STAT_ROW_HOUR);
  EXPECT_EQ(history(h), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(h->sum_age, 1);
  EXPECT_EQ(h->first_slot_secs, 3600);
  int32_t sum = 0;
  ASSERT_EQ(statisticGetCounter(h, &sum, sizeof sum), STAT_OK);
  EXPECT_EQ(sum, 3);
  inc(h, 2);
  g_fake_now += 3600;
  statisticTrigger(STAT_ROW_HOUR);
  EXPECT_EQ(history(h), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(h->sum_age, 2);
  EXPECT_EQ(h->first_slot_secs, 3600);  // only the first slot after a reset sets it
}

TEST(Stat, MultiplierTicksMakeOneSlot) {
  // With a multiplier of 3, the first two ticks leave the running slot open with its 4 counts, and
  // the third closes it.
  StatHandle_t h = make(0x102, "every third", 10, STAT_ROW_HOUR, 3);
  inc(h, 4);
  statisticTrigger(STAT_ROW_HOUR);
  statisticTrigger(STAT_ROW_HOUR);
  EXPECT_EQ(history(h), (std::vector<int32_t>{4}));
  statisticTrigger(STAT_ROW_HOUR);
  EXPECT_EQ(history(h), (std::vector<int32_t>{0, 4}));
}

TEST(Stat, HistoryRingWrapsAfterAWeek) {
  StatHandle_t h = make(0x103, "week ring");
  // An hour adds hour % 5 + 1, so neighbouring slots differ and a slot in the wrong place shows.
  // After 169 ticks the ring of 168 holds the running hour and hours 168 down to 2, so v[k]
  // belongs to hour 169 - k.
  for (int hour = 0; hour < 169; ++hour) {
    inc(h, hour % 5 + 1);
    statisticTrigger(STAT_ROW_HOUR);
  }
  std::vector<int32_t> v = history(h);
  ASSERT_EQ(v.size(), 168u);
  EXPECT_EQ(h->filled, 168);
  EXPECT_EQ(v[0], 0);            // the hour now running
  EXPECT_EQ(v[1], 168 % 5 + 1);  // the last completed hour
  EXPECT_EQ(v[167], 2 % 5 + 1);  // hours 0 and 1 were overwritten
  EXPECT_EQ(h->sum_age, 169);
}

TEST(Stat, ResetClearsSumAndAgeNotHistory) {
  StatHandle_t h = make(0x104, "reset");
  inc(h, 4);
  statisticTrigger(STAT_ROW_HOUR);
  // One count after the tick gives a sum of 5 and a history of 1, 4. The reset must zero the sum
  // and its age and leave both slots, including the running one.
  inc(h, 1);
  ASSERT_EQ(statisticResetSumCounter(h), STAT_OK);
  int32_t sum = -1;
  ASSERT_EQ(statisticGetCounter(h, &sum, sizeof sum), STAT_OK);
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(h->sum_age, 0);
  EXPECT_EQ(history(h), (std::vector<int32_t>{1, 4}));
}

TEST(Stat, CounterSaturatesInsteadOfWrapping) {
  StatHandle_t h = make(0x105, "saturate");
  // Sum and running slot are written directly to just below the limit. Of the three increments the
  // first reaches INT_MAX and the other two must change nothing; both places have to saturate.
  h->data.sum = INT_MAX - 1;  // reached after 2^31 - 2 occurrences
  h->data.history[h->current] = INT_MAX - 1;
  inc(h, 3);
  int32_t sum = 0;
  ASSERT_EQ(statisticGetCounter(h, &sum, sizeof sum), STAT_OK);
  EXPECT_EQ(sum, INT_MAX);
  EXPECT_EQ(history(h)[0], INT_MAX);
}

TEST(Stat, BadHandlesAndBuffers) {
  // Only magic is given a value, so a handle has to be refused on magic before another field is
  // read.
  StatCounter_t fake;
  fake.magic = 0xDEADBEEF;
  int32_t v;
  EXPECT_EQ(statisticIncCounter(&fake), STAT_INVALID_HANDLE);
  EXPECT_EQ(statisticIncCounter(nullptr), STAT_INVALID_HANDLE);
  EXPECT_EQ(statisticGetCounter(&fake, &v, sizeof v), STAT_INVALID_HANDLE);
  EXPECT_EQ(statisticResetSumCounter(nullptr), STAT_INVALID_HANDLE);
  EXPECT_EQ(statisticCheckHandle(&fake), nullptr);
  StatHandle_t h = make(0x106, "buffers");
  EXPECT_EQ(statisticCheckHandle(h), h);
  EXPECT_EQ(statisticGetCounter(h, &v, 3), STAT_BUFFER_TOO_SHORT);
  EXPECT_EQ(statVniForAllMinMaxRecords(nullptr, nullptr, h, 0, 0, 0), STAT_INVALID_COUNTER);
  EXPECT_EQ(statVniGetCounterByElement(0x106, STAT_KIND_MINMAX), nullptr);
}

// Increments from several tasks racing the period tick lose nothing: every count is in
// the sum and in exactly one history slot.
TEST(Stat, IncrementsRacingTheTickLoseNoCount) {
  constexpr int kThreads = 4, kPerThread = 50000, kTicks = 3000;
  // The history has 3010 slots for 3000 ticks plus the running one, so the ring never overwrites a
  // slot and adding them up must give the full 4 * 50000 = 200000 counts.
  StatHandle_t h = make(0x107, "race", kTicks + 10, STAT_ROW_WEEK);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([h] {
      for (int i = 0; i < kPerThread; ++i) (void)statisticIncCounter(h);
    });
  std::thread ticker([] {
    for (int i = 0; i < kTicks; ++i) statisticTrigger(STAT_ROW_WEEK);
  });
  for (auto& w : workers) w.join();
  ticker.join();
  std::vector<int32_t> v = history(h);
  EXPECT_EQ(std::accumulate(v.begin(), v.end(), int64_t{0}), int64_t{kThreads} * kPerThread);
  int32_t sum = 0;
  ASSERT_EQ(statisticGetCounter(h, &sum, sizeof sum), STAT_OK);
  EXPECT_EQ(sum, kThreads * kPerThread);
}

TEST(Stat, ListShowsColumnsHistoryAndSums) {
  g_fake_now = 100;
  StatHandle_t h = make(0x1A, "Test counter");
  inc(h, 3);
  statisticTrigger(STAT_ROW_HOUR);
  std::vector<std::string> out = run_console("stat list 1A");
  const std::string rule =
      "-----------------------------------------+----------+----------+----------+";
  ASSERT_EQ(out.size(), 4u) << testing::PrintToString(out);
  EXPECT_EQ(out[0], std::string(36, ' ') + "Name |  Sum-Age |      Sum | Duration | Counter");
  EXPECT_EQ(out[1], rule);
  EXPECT_EQ(out[2],
            pad("01A - Test counter", 40) + " |         1|         3|   1  hour|     0      3 ");
  EXPECT_EQ(out[3], rule);

  // A name longer than 34 characters is cut; lists of ids that are not hex list nothing.
  make(0x1B, "A very long counter name that goes on and on");
  out = run_console("stat list 1b");
  ASSERT_EQ(out.size(), 4u);
  // The six characters of "01B - " and 34 of the name fill the 40 wide column, followed by a blank
  // and the bar. The typed 1b also shows that hex digits may be lower case.
  EXPECT_EQ(out[2].substr(0, 42), "01B - A very long counter name that goes |");
  EXPECT_EQ(run_console("stat list xyz"), std::vector<std::string>{"stat list: invalid parameter"});
  EXPECT_EQ(run_console("stat list 1A 1B"),
            std::vector<std::string>{"stat list: invalid parameter"});
}

TEST(Stat, ListWrapsHistoryEightValuesALine) {
  StatHandle_t h = make(0x2C, "wrap");
  // Slot by slot the counts are 1 to 10, so the sum is 55. With the running slot there are eleven
  // values: eight on the first line and three on the next.
  for (int i = 0; i < 10; ++i) {
    inc(h, i + 1);
    statisticTrigger(STAT_ROW_HOUR);
  }
  std::vector<std::string> out = run_console("stat list 2C");
  ASSERT_EQ(out.size(), 5u) << testing::PrintToString(out);
  EXPECT_EQ(out[2], pad("02C - wrap", 40) + " |        10|        55|   1  hour|" +
                        "     0     10      9      8      7      6      5      4 ");
  EXPECT_EQ(out[3], std::string(74, ' ') + "+     3      2      1 ");

  // Listing every counter shows at most the 24 newest values: exactly three full lines.
  for (int i = 0; i < 30; ++i) statisticTrigger(STAT_ROW_HOUR);
  out = run_console("stat list");
  // Other counters are listed too, so the line is searched for by its beginning. Lines at + 1 and
  // at + 2 continue the history and line at + 3 must not, which makes 3 * 8 = 24 values.
  size_t at = 0;
  while (at < out.size() && out[at].rfind("02C - wrap", 0) != 0) ++at;
  ASSERT_LT(at + 3, out.size());
  EXPECT_EQ(out[at + 1].substr(0, 75), std::string(74, ' ') + "+");
  EXPECT_EQ(out[at + 2].substr(0, 75), std::string(74, ' ') + "+");
  EXPECT_NE(out[at + 3].substr(0, 75), std::string(74, ' ') + "+");
  // The single-counter listing shows every filled slot: 41 values, six lines.
  out = run_console("stat list 2C");
  EXPECT_EQ(out.size(), 2u + 6u + 1u);
}

TEST(Stat, SubCommandsAndMonitor) {
  std::vector<std::string> out = run_console("stat");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "Statistic commands:");
  EXPECT_TRUE(contains(out, "    > stat list [id(hex)]  list statistic data"));
  EXPECT_TRUE(contains(out, "    > stat id            Select ID for Monitoring"));
  // A word selects the first sub-command it begins, case-sensitive; any other word
  // writes nothing.
  EXPECT_TRUE(run_console("stat bogus").empty());
  EXPECT_TRUE(run_console("stat LIST").empty());
  EXPECT_EQ(run_console("stat l xyz"), std::vector<std::string>{"stat list: invalid parameter"});

  run_console("stat id clear");
  EXPECT_EQ(run_console("stat on"), std::vector<std::string>{"StatMon=On"});
  run_console("stat id incadd 31A");
  out = run_console("stat id show");
  EXPECT_EQ(out, std::vector<std::string>{"IncId: 0x31A    - 794   "});
  EXPECT_TRUE(ddlIsValueToMonitor(0x31A));
  EXPECT_FALSE(ddlIsValueToMonitor(0x31B));

  // The include list has to be emptied before the exclude list can be tried, because a filled
  // include list decides alone. With it empty, 0x31B passes since it is not excluded.
  run_console("stat id clear");
  run_console("stat id exadd 31A");
  EXPECT_FALSE(ddlIsValueToMonitor(0x31A));
  EXPECT_TRUE(ddlIsValueToMonitor(0x31B));
  EXPECT_EQ(run_console("stat off"), std::vector<std::string>{"StatMon=Off"});
  EXPECT_FALSE(statMonitorOn());
  run_console("stat id clear");
}

TEST(Stat, MonitorTracesOnlyFilteredIds) {
  StatHandle_t a = make(0x41A, "traced one");
  StatHandle_t b = make(0x41B, "silent one");
  run_console("stat id clear; stat id incadd 41A; stat on");
  // Run the increments while the console is captured, through a console command that
  // the test registers for the purpose.
  static StatHandle_t s_a, s_b;
  // The lambda below captures nothing, so the handles reach it through static variables, which
  // also outlive the test that registers the command.
  s_a = a;
  s_b = b;
  console_register_cmd(
      "tinc",
      [](int, char**) {
        (void)statisticIncCounter(s_a);
        (void)statisticIncCounter(s_b);
        (void)statisticIncCounter(s_a);
      },
      "test increments");
  std::vector<std::string> out = run_console("tinc");
  EXPECT_EQ(out, (std::vector<std::string>{pad("41A - traced one", 40) + " new(1) sum(1)",
                                           pad("41A - traced one", 40) + " new(1) sum(2)"}));
  run_console("stat off; stat id clear");
  EXPECT_TRUE(run_console("tinc").empty());
}

TEST(Stat, IdListSyntax) {
  run_console("stat id clear");
  struct Case {
    const char* line;
    std::vector<std::string> shown;
  };
  // The cases are one session: each works on the lists the one before left, so their order
  // matters. The range 3-1 adds nothing because its loop starts above its end, z26 is decimal and
  // becomes 0x1A, and the repeated 5 is stored once. Adding shows the list that was addressed; the
  // other actions show both.
  const Case cases[] = {
      {"stat id incadd 1-3",
       {"IncId: 0x1      - 1     ", "IncId: 0x2      - 2     ", "IncId: 0x3      - 3     "}},
      {"stat id del 2", {"IncId: 0x1      - 1     ", "IncId: 0x3      - 3     "}},
      {"stat id clear", {}},
      {"stat id i 3-1", {}},
      {"stat id incadd z26", {"IncId: 0x1A     - 26    "}},
      {"stat id e 5 5", {"ExId : 0x5      - 5     "}},
      {"stat id show", {"IncId: 0x1A     - 26    ", "ExId : 0x5      - 5     "}},
      {"stat id clear", {}},
      {"stat id i 0-FFFFFFFF", {}},  // filled below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> out = run_console(c.line);
    if (std::string(c.line) == "stat id i 0-FFFFFFFF") {
      // A huge range stops at the list's limit of 20 values.
      ASSERT_EQ(out.size(), 20u);
      EXPECT_EQ(out[19], "IncId: 0x13     - 19    ");
      continue;
    }
    EXPECT_EQ(out, c.shown);
  }
  // A full list refuses more values and keeps its own.
  std::vector<std::string> out = run_console("stat id i 100");
  EXPECT_EQ(out.size(), 20u);
  EXPECT_FALSE(contains(out, "IncId: 0x100    - 256   "));
  // Values are ordered as unsigned numbers; the wildcard stands for its bit pattern.
  run_console("stat id clear");
  // 0xFFFFFFF0 is typed first but sorts after 7. Its decimal column reads -16 because list_show
  // casts to int.
  out = run_console("stat id i FFFFFFF0 7");
  EXPECT_EQ(out,
            (std::vector<std::string>{"IncId: 0x7      - 7     ", "IncId: 0xFFFFFFF0 - -16   "}));
  // 0xFE123 & 0xE0000 is 0xE0000, so it passes; 0xA0123 & 0xE0000 is 0xA0000, so it does not.
  run_console("stat id clear; stat id i E0000");
  EXPECT_TRUE(ddlIsValueToMonitor(0xE0000));
  EXPECT_TRUE(ddlIsValueToMonitor(0xFE123));
  EXPECT_FALSE(ddlIsValueToMonitor(0xA0123));
  // Help for "stat id" alone and for an unknown action; a bad value is named.
  out = run_console("stat id");
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "Valid commands:");
  EXPECT_EQ(out[1], "    > stat id incadd [id]    Insert id (hex) in INCLUDE list");
  EXPECT_EQ(out[5], "    > stat id show           Show   BOTH lists");
  EXPECT_EQ(run_console("stat id x 1")[0], "Valid commands:");
  out = run_console("stat id i 12G");
  EXPECT_EQ(out[0], "    > stat id: invalid value '12G'");
  run_console("stat id clear");
}

TEST(Stat, ClientAccessors) {
  StatHandle_t h = make(0x51, "vni counter", 10);
  inc(h, 2);
  statisticTrigger(STAT_ROW_HOUR);
  inc(h, 5);
  EXPECT_EQ(statVniGetCounterByElement(0x51, STAT_KIND_OCCURRENCE), h);

  struct Seen {
    int count = 0;
    int32_t sum = -2;
    std::string kind, row;
  } seen;
  statVniForAllElements(
      [](void* u, int32_t id, const char* kind, const char*, const char* row, int32_t, int32_t len,
         int32_t sum, const char* unit, int32_t) {
        // Counters of the other tests can be visited as well; the test's state travels through the
        // void pointer.
        if (id != 0x51) return;
        auto* s = static_cast<Seen*>(u);
        ++s->count;
        s->sum = sum;
        s->kind = kind;
        s->row = row;
        EXPECT_EQ(len, 10);
        EXPECT_EQ(unit, nullptr);
      },
      &seen, STAT_KIND_OCCURRENCE);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.sum, 7);
  EXPECT_EQ(seen.kind, "occurrence");
  EXPECT_EQ(seen.row, "hour");

  // first skips that many values from the newest, and count limits how many follow, with 0 for no
  // limit. From the history 5, 2 that gives 2 for (1, 0) and 5 for (0, 1); a first at or past the
  // end yields nothing and is still STAT_OK.
  auto collect = [&](int32_t first, int32_t count) {
    std::vector<int32_t> v;
    EXPECT_EQ(statVniForAllOccurrenceRecords(
                  [](void* u, int32_t x) { static_cast<std::vector<int32_t>*>(u)->push_back(x); },
                  &v, h, 0, first, count),
              STAT_OK);
    return v;
  };
  EXPECT_EQ(collect(0, 0), (std::vector<int32_t>{5, 2}));
  EXPECT_EQ(collect(1, 0), (std::vector<int32_t>{2}));
  EXPECT_EQ(collect(0, 1), (std::vector<int32_t>{5}));
  EXPECT_EQ(collect(2, 0), (std::vector<int32_t>{}));
  EXPECT_EQ(collect(3, 0), (std::vector<int32_t>{}));

  statVniResetCounter(0x51);
  int32_t sum = -1;
  ASSERT_EQ(statisticGetCounter(h, &sum, sizeof sum), STAT_OK);
  EXPECT_EQ(sum, 0);
  // Makes the sum non-zero again, so that the reset with -1, which names no single counter, has
  // something to clear.
  inc(h, 1);
  statVniResetCounter(-1);
  ASSERT_EQ(statisticGetCounter(h, &sum, sizeof sum), STAT_OK);
  EXPECT_EQ(sum, 0);
}

// The STAT task: supervisor protocol and the real row timer (period shortened).
TEST(StatTask, AnswersSupervisorAndTicksOnItsTimer) {
  // The period has to be set and reloaded before the task starts, so that the row timer is armed
  // with the short one.
  setenv("HVN_DURATIONS", "stat_tick=20", 1);
  hvn::settings::reload();
  start_nh_and_stat();
  StatHandle_t h = make(0x61, "per minute", 50, STAT_ROW_MIN);
  inc(h, 2);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto sum = [](const std::vector<int32_t>& v) {
    int32_t t = 0;
    for (int32_t x : v) t += x;
    return t;
  };
  std::vector<int32_t> v = history(h);
  // Waits for three slots, meaning at least two ticks, with both counts visible. The deadline ends
  // the loop if the timer never fires, and the ASSERT then fails.
  while ((v.size() < 3 || sum(v) < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    v = history(h);
  }
  ASSERT_GE(v.size(), 3u);
  // The counts land in the one period in which they were made, whichever tick that was
  // on a loaded machine; the ticks themselves add nothing.
  int32_t total = 0, filled = 0;
  for (int32_t x : v) total += x, filled += x != 0;
  EXPECT_EQ(total, 2);
  EXPECT_EQ(filled, 1);

  // A stale timer signal (not the row's current one) is dropped.
  auto* stale = dossAllocSig<StatPeriodTimer_t>(STAT_PERIOD_TIMER);
  // The signal names the week row and was not sent by its timer. It goes to the queue ahead of
  // HVN_TERM, so STAT meets it while it is still serving signals.
  stale->row = STAT_ROW_WEEK;
  dossSendSignal(stat_queue, stale);

  auto* term = dossAllocSig<HvnSignalHeader_t>(HVN_TERM);
  dossSendSignal(stat_queue, term);
  const char* name = nullptr;
  EXPECT_EQ(wait_main_signal(&name), HVN_TERM_ACK);
  EXPECT_STREQ(name, "STAT");
  wait_stat_queue_idle();
}

}  // namespace
