// Event log: the ring of the 100 newest flagged messages, counts, reads, clear and the
// "spy -b" listing.
#include <gtest/gtest.h>

#include <regex>

#include "util_test_env.h"

using namespace hvn_test;

namespace {
// Checks the event log from the side of its users: flagged messages go in through spy_log() and
// come out through spy_eventlog_read(), the change callback and the "spy -b" output. Entries carry
// ids that count up from 0, and a reader continues by passing back the next id of its last read.
// The callback is a plain function without a context argument, so it collects into this vector,
// which the callback test has to empty before use.
std::vector<spy_eventlog_entry_t> g_seen;
void remember(spy_eventlog_entry_t e) { g_seen.push_back(e); }
}  // namespace

TEST(EventLog, KeepsTheNewestHundredWithTheirIds) {
  TempRoot env;
  int k = spy_register_key("EVK", 3);
  // 150 different messages go into a ring of 100, so ids 0 to 49 are overwritten and 50 to 149
  // remain; the next free id is 150.
  for (int i = 0; i < 150; ++i) spy_log(k, SPY_MINOR | SPY_FLAG_EVENTLOG, "event %d", i);
  // Ten entries more than the ring can hold, so that the first case can ask for 110 and show that
  // only 100 come back.
  static spy_eventlog_entry_t out[SPY_EVENTLOG_SIZE + 10];
  const struct {
    uint32_t first;
    int max;
    int count;
    uint32_t first_id, next_id;
  } cases[] = {
      {0, 110, 100, 50, 150},   // older than the oldest: from the oldest on
      {50, 100, 100, 50, 150},  // the oldest itself
      {120, 100, 30, 120, 150}, {149, 100, 1, 149, 150},
      {60, 20, 20, 60, 80},   // at most max entries
      {150, 100, 0, 0, 777},  // nothing new: next id untouched
      {5000, 100, 0, 0, 777},   {0, 0, 0, 0, 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.max));
    // 777 is no id of this test. Finding it unchanged proves that a read without entries does not
    // touch the next id.
    uint32_t next = 777;
    int n = spy_eventlog_read(c.first, out, c.max, &next);
    ASSERT_EQ(n, c.count);
    EXPECT_EQ(next, c.next_id);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].id, c.first_id + i);
      // The number in the text equals the id, because the log starts empty and each text differs
      // from the one before, so none are merged.
      EXPECT_EQ(std::string(out[i].text), "EVK : event " + std::to_string(c.first_id + i));
      EXPECT_STREQ(out[i].key, "EVK");
      EXPECT_EQ(out[i].level, SPY_MINOR);
      EXPECT_EQ(out[i].count, 1u);
    }
  }
  // A reader that passes the returned next id again gets only what came since.
  uint32_t next = 0;
  // Everything is read, so next becomes 150, the id that the following message gets.
  spy_eventlog_read(0, out, SPY_EVENTLOG_SIZE, &next);
  spy_log(k, SPY_MINOR | SPY_FLAG_EVENTLOG, "event new");
  // The same variable is the start id and the result: it goes in as 150 and comes back as 151.
  ASSERT_EQ(spy_eventlog_read(next, out, SPY_EVENTLOG_SIZE, &next), 1);
  EXPECT_STREQ(out[0].text, "EVK : event new");
  EXPECT_EQ(next, 151u);
}

TEST(EventLog, IdenticalMessagesInARowShareOneEntry) {
  TempRoot env;
  int k = spy_register_key("EVD", 3);
  spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "same");
  spy_eventlog_entry_t out[8];
  ASSERT_EQ(spy_eventlog_read(0, out, 8, nullptr), 1);
  std::string first_time = out[0].time;
  // The time is kept to the millisecond, so 2 ms are enough to make the second stamp differ.
  usleep(2000);  // a later time stamp for the second occurrence
  // The level differs on purpose: the same text still joins the entry, which keeps its first
  // level.
  spy_log(k, SPY_FATAL | SPY_FLAG_EVENTLOG, "same");
  ASSERT_EQ(spy_eventlog_read(0, out, 8, nullptr), 1);
  EXPECT_EQ(out[0].count, 2u);
  EXPECT_EQ(out[0].level, SPY_MAJOR) << "id and level stay";
  EXPECT_EQ(out[0].id, 0u);
  // The stamp has fixed-width fields from year down to millisecond, so comparing the texts
  // compares the times.
  EXPECT_GT(std::string(out[0].time), first_time);
  spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "other");
  // "other" lies between, so this "same" opens a new entry. The ids are now 0, 1 and 2, and the
  // next read can start at 3.
  spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "same");
  ASSERT_EQ(spy_eventlog_read(0, out, 8, nullptr), 3);
  EXPECT_EQ(out[2].count, 1u);
  // Level 6 and unknown levels are kept as level 5.
  spy_log(k, SPY_OFF | SPY_FLAG_EVENTLOG, "six");
  ASSERT_EQ(spy_eventlog_read(3, out, 8, nullptr), 1);
  EXPECT_EQ(out[0].level, SPY_FATAL);
}

TEST(EventLog, FunctionSeesEveryChangeAndTheClear) {
  TempRoot env;
  g_seen.clear();
  spy_eventlog_set_fcn(remember);
  int k = spy_register_key("EVF", 3);
  spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "one");
  spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "one");
  spy_log(k, SPY_MAJOR, "not flagged");
  // The repeated message calls the function again, with the raised count; the message without the
  // flag does not call it.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].count, 2u);
  spy_eventlog_clear();
  ASSERT_EQ(g_seen.size(), 3u);
  // A clear is announced by an entry whose count is 0, which tells it from a message, where the
  // count is at least 1.
  EXPECT_EQ(g_seen[2].count, 0u);
  EXPECT_EQ(g_seen[2].id, 0u);
  EXPECT_STREQ(g_seen[2].text, "");
  spy_eventlog_entry_t out[4];
  EXPECT_EQ(spy_eventlog_read(0, out, 4, nullptr), 0);
  spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "after clear");
  ASSERT_EQ(spy_eventlog_read(0, out, 4, nullptr), 1);
  EXPECT_EQ(out[0].id, 0u) << "ids start at 0 again";
  // The function stays set until replaced, so without this line messages of later tests would
  // still land in g_seen.
  spy_eventlog_set_fcn(nullptr);
}

TEST(EventLog, SpyDashBListsTheEntries) {
  TempRoot env;
  int k = spy_register_key("EVB", 3);
  EXPECT_NE(console_capture("spy -b").find("Event log: 0 entries"), std::string::npos);
  spy_log(k, SPY_MAJOR | SPY_FLAG_EVENTLOG, "site %d down", 7);
  std::string one = console_capture("spy -b");
  EXPECT_NE(one.find("Event log: 1 entry\r\n"), std::string::npos) << one;
  // The columns are the id padded with blanks, the time, the level as a number (4 for SPY_MAJOR),
  // the key, the count and the text.
  std::regex row(
      R"(SPY : \[         0\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} 4 EVB 1 EVB : site 7 down)");
  EXPECT_TRUE(std::regex_search(one, row)) << one;
  spy_log(k, SPY_MINOR | SPY_FLAG_EVENTLOG, "site %d up", 7);
  EXPECT_NE(console_capture("spy -b").find("Event log: 2 entries"), std::string::npos);
}
