// Event log and statistics requests against the running server over TLS: paging through the
// event log to its end, clearing it with the event to subscribers, the counter list, one
// counter's history with its paging, resets, and the min/max requests that find no counter.
#include "vni_logstat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qcnf_ma.h"
#include "spy.h"
#include "stat.h"
#include "vni_request.h"
#include "vni_session.h"
#include "vni_task.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {

// Empties the event log, then adds n entries "entry <i>" (distinct, so none is folded).
void fill_log(int n) {
  // The tests count on ids that start at 0 again after the clear: fill_log(5) leaves ids 0 to 4,
  // whatever was logged before.
  spy_eventlog_clear();
  // The index in the text equals the id the entry gets, so a test can check that an id and its
  // text belong together, as Paging does with id 1 and "entry 1".
  for (int i = 0; i < n; ++i) spy_log(vni_state.key, SPY_MINOR | SPY_FLAG_EVENTLOG, "entry %d", i);
}

// The ids of an answer's "e" elements.
std::vector<unsigned> ids(pugi::xml_node a) {
  std::vector<unsigned> out;
  // as_uint gives 0 for a missing or unreadable attribute, so an entry without an id would show up
  // here as a 0.
  for (pugi::xml_node e : a.children("e")) out.push_back(e.attribute("id").as_uint());
  return out;
}

// The upper end is left out: range(20, 23) gives 20, 21, 22.
std::vector<unsigned> range(unsigned from, unsigned to) {
  std::vector<unsigned> out;
  for (unsigned i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The next document a session receives, without its LF NUL.
std::string next_doc(Session& s) {
  const std::string d = s.client.Read();
  // The size check keeps size() - 2 from wrapping around when less than the two closing bytes
  // arrived; such a short text is returned as it is.
  return d.size() >= 2 ? d.substr(0, d.size() - 2) : d;
}

// A read-only account, logged in.
std::unique_ptr<Session> reader() {
  // The account has to be in the store before the Session below logs in with it.
  store_account("reader52", "Rd-52-pass.word", Vni::kPermRead);
  auto s = std::make_unique<Session>("reader52", "Rd-52-pass.word");
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function with a
  // result does not allow.
  EXPECT_TRUE(s->LoggedIn());
  return s;
}

// "id" in the request is the first entry wanted, "id" in the answer the one to ask for next. Five
// entries asked for with maxRecords 20 end in "eof", since the page did not fill. Asked for from 2
// with maxRecords 3 they give 2, 3, 4 and the next id 5, although no entry 5 exists; the request
// from 5 then gets an empty page with "eof".
TEST(VniEventLog, Paging) {
  auto admin = Session::Admin();
  fill_log(5);
  struct Case {
    const char* request;
    const char* failure;
    std::vector<unsigned> ids;
    const char* next;  // "id" of the answer; "" for "eof"
  } cases[] = {
      {"<GetEventLogBuffer id=\"0\"/>", "EInval/maxRecords", {}, nullptr},
      {"<GetEventLogBuffer id=\"0\" maxRecords=\"0\"/>", "EInval/maxRecords", {}, nullptr},
      {"<GetEventLogBuffer id=\"0\" maxRecords=\"21\"/>", "EInval/maxRecords", {}, nullptr},
      {"<GetEventLogBuffer id=\"0\" maxRecords=\"x\"/>", "EInval/maxRecords", {}, nullptr},
      {"<GetEventLogBuffer maxRecords=\"5\"/>", "EMissing/id", {}, nullptr},
      {"<GetEventLogBuffer id=\"0\" maxRecords=\"20\"/>", "", {0, 1, 2, 3, 4}, ""},
      {"<GetEventLogBuffer id=\"0\" maxRecords=\"2\"/>", "", {0, 1}, "2"},
      {"<GetEventLogBuffer id=\"2\" maxRecords=\"3\"/>", "", {2, 3, 4}, "5"},
      {"<GetEventLogBuffer id=\"5\" maxRecords=\"3\"/>", "", {}, ""},
      {"<GetEventLogBuffer id=\"4000000000\" maxRecords=\"1\"/>", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = admin->Ask(c.request);
    ASSERT_EQ(failure(a), c.failure);
    // A refused request has no page to compare; nullptr in "next" marks it.
    if (!c.next) continue;
    EXPECT_EQ(ids(a), c.ids);
    // pugixml gives "" for a missing attribute, so the last page passes only without a next id,
    // and a page with a next id only without a true "eof".
    EXPECT_STREQ(a.attribute("id").value(), c.next);
    EXPECT_EQ(a.attribute("eof").as_bool(), *c.next == '\0');
  }
  pugi::xml_node a = admin->Ask("<GetEventLogBuffer id=\"1\" maxRecords=\"1\"/>");
  pugi::xml_node e = a.child("e");
  EXPECT_STREQ(e.attribute("name").value(), "QAXI");
  EXPECT_STREQ(e.attribute("msg").value(), "QAXI: entry 1");
  // A count of 1 shows that the entry was not folded with its neighbours.
  EXPECT_STREQ(e.attribute("count").value(), "1");
}

// A ring that overflowed starts at its oldest entry; a client reads it whole by following
// "id" until "eof".
TEST(VniEventLog, ReadWholeOverflowedRing) {
  auto admin = Session::Admin();
  // The 20 entries too many push out ids 0 to 19. Ids go on counting and are not reused, so the
  // ring then holds 20 to SPY_EVENTLOG_SIZE + 19, and the first request, from id 0, has to start
  // at 20.
  fill_log(SPY_EVENTLOG_SIZE + 20);
  std::vector<unsigned> got;
  std::string next = "0";
  // The limit ends the test when "eof" never comes. Ten pages of 20 reach 200 entries, so a larger
  // ring needs a higher limit here.
  for (int pages = 0; pages < 10; ++pages) {
    pugi::xml_node a =
        admin->Ask("<GetEventLogBuffer id=\"" + next + "\" maxRecords=\"20\" seq=\"9\"/>");
    ASSERT_EQ(failure(a), "");
    for (unsigned id : ids(a)) got.push_back(id);
    // The test is for the attribute's presence, not its value. It comes after the ids are
    // collected because the page with "eof" can still carry entries.
    if (a.attribute("eof")) break;
    next = a.attribute("id").value();
  }
  EXPECT_EQ(got, range(20, SPY_EVENTLOG_SIZE + 20));
}

TEST(VniEventLog, DeleteNeedsWriteAndTellsSubscribers) {
  // The watcher is a connection of its own, so the events it reads do not mix with the answers
  // that admin waits for.
  auto admin = Session::Admin(), watcher = Session::Admin();
  auto ro = reader();
  ASSERT_EQ(failure(watcher->Ask("<Subscribe><e cmd=\"On\" eventType=\"EventLog\"/></Subscribe>")),
            "");
  fill_log(3);
  std::string ev;
  // The clear and the earlier entries may send events first, so documents are passed over until
  // the third entry's arrives, 50 at most.
  for (int i = 0; i < 50 && ev.find("entry 2") == std::string::npos; ++i) ev = next_doc(*watcher);
  EXPECT_NE(ev.find("<EventEventLogEntry><e id=\"2\""), std::string::npos) << ev;

  // The refused delete must leave the log as it was. The same read-only login then reads all three
  // entries, so reading needs no write permission.
  EXPECT_EQ(failure(ro->Ask("<DeleteEventLogBuffer/>")), "EPerm/");
  EXPECT_EQ(ids(ro->Ask("<GetEventLogBuffer id=\"0\" maxRecords=\"20\"/>")),
            (std::vector<unsigned>{0, 1, 2}));
  EXPECT_EQ(failure(admin->Ask("<DeleteEventLogBuffer/>")), "");
  // rfind with position 0 is a test for the start of the text. ev still holds the event of "entry
  // 2", so at least one new document is read.
  for (int i = 0; i < 50 && ev.rfind("<EventEventLogBufferDelete", 0) != 0; ++i)
    ev = next_doc(*watcher);
  EXPECT_EQ(ev, "<EventEventLogBufferDelete deleted=\"true\"/>");
  pugi::xml_node a = admin->Ask("<GetEventLogBuffer id=\"0\" maxRecords=\"20\"/>");
  EXPECT_TRUE(a.attribute("eof").as_bool());
  EXPECT_TRUE(ids(a).empty());
}

// ---------------------------------------------------------------- statistics

constexpr int32_t kTestCounter = 0x52;

// A counter of the test in the week row with a history of 4 slots: 3 in the oldest slot,
// then 2, then 1 in the current one (sum 6, two slots completed).
StatHandle_t test_counter() {
  // The counter is registered and filled on the first call only, and the tests share it. ResetSums
  // clears its sum and nothing counts it up again, so the tests that expect the sum 6 have to run
  // before that one.
  static StatHandle_t h = nullptr;
  if (h) return h;
  EXPECT_EQ(statisticRegisterCounter(kTestCounter, "test counter", 4, STAT_ROW_WEEK, 1, &h),
            STAT_OK);
  for (int n : {3, 2, 1}) {
    // The trigger closes the current slot and opens the next. It is left out before the first
    // group, so three groups take two triggers, which is the "age" of 2 that OccurrenceHistory
    // expects.
    if (n != 3) statisticTrigger(STAT_ROW_WEEK);
    for (int i = 0; i < n; ++i) (void)statisticIncCounter(h);
  }
  return h;
}

TEST(VniStatistics, ConfigListsEveryCounter) {
  test_counter();
  auto admin = Session::Admin();
  pugi::xml_node a = admin->Ask("<GetSysStatisticConfig/>");
  ASSERT_EQ(failure(a), "");
  std::vector<int> seen;
  for (pugi::xml_node e : a.children("sysStatName")) {
    const int id = e.attribute("elemId").as_int();
    seen.push_back(id);
    std::string attrs;
    // The names are joined in document order, so a missing, additional or moved attribute fails
    // the comparison.
    for (pugi::xml_attribute x : e.attributes()) attrs += std::string(x.name()) + " ";
    EXPECT_EQ(attrs, "elemId type name resolution duration numOfRecords sum ") << id;
    EXPECT_STREQ(e.attribute("type").value(), "occurrence");
    if (id == kTestCounter) {
      EXPECT_STREQ(e.attribute("name").value(), "test counter");
      EXPECT_STREQ(e.attribute("resolution").value(), "week");
      EXPECT_STREQ(e.attribute("numOfRecords").value(), "4");
      EXPECT_STREQ(e.attribute("sum").value(), "6");
    } else {
      EXPECT_STREQ(e.attribute("resolution").value(), "hour") << id;
      EXPECT_STREQ(e.attribute("duration").value(), "1") << id;
      // 168 records of one hour each cover seven days.
      EXPECT_STREQ(e.attribute("numOfRecords").value(), "168") << id;
    }
  }
  // The loop above checks only the counters that are listed; this one finds those that are
  // missing. Further counters may be listed as long as they have the hourly form.
  for (int id : {1, 2, 3, 4, 5, 6, 7, 8, kTestCounter})
    EXPECT_NE(std::find(seen.begin(), seen.end(), id), seen.end()) << id;
}

// elemId 82 is kTestCounter (0x52); 83 is not registered. The history runs from the newest slot to
// the oldest, "1,2,3", without the fourth slot, which is still unused. firstRecord skips from the
// newest end: 1 gives "2,3". A start behind the end is no failure but an empty list, even at
// 4294967295, where adding a record count would overflow 32 bits.
TEST(VniStatistics, OccurrenceHistory) {
  test_counter();
  auto admin = Session::Admin();
  struct Case {
    const char* request;
    const char* failure;
    const char* counter;
    const char* records;
  } cases[] = {
      {"<GetSysStatisticOccurrence elemId=\"82\"/>", "", "1,2,3", "3"},
      {"<GetSysStatisticOccurrence elemId=\"82\" maxRecords=\"2\"/>", "", "1,2", "2"},
      {"<GetSysStatisticOccurrence elemId=\"82\" firstRecord=\"1\"/>", "", "2,3", "2"},
      {"<GetSysStatisticOccurrence elemId=\"82\" firstRecord=\"2\" maxRecords=\"5\"/>", "", "3",
       "1"},
      {"<GetSysStatisticOccurrence elemId=\"82\" firstRecord=\"9\"/>", "", "", "0"},
      {"<GetSysStatisticOccurrence elemId=\"82\" firstRecord=\"4294967295\"/>", "", "", "0"},
      {"<GetSysStatisticOccurrence elemId=\"83\"/>", "EInval/elemId", nullptr, nullptr},
      {"<GetSysStatisticOccurrence/>", "EMissing/elemId", nullptr, nullptr},
      {"<GetSysStatisticOccurrence elemId=\"82\" maxRecords=\"-1\"/>", "EInval/maxRecords", nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = admin->Ask(c.request);
    ASSERT_EQ(failure(a), c.failure);
    if (!c.counter) continue;
    EXPECT_STREQ(a.attribute("counter").value(), c.counter);
    EXPECT_STREQ(a.attribute("numOfRecords").value(), c.records);
    std::string attrs;
    for (pugi::xml_attribute x : a.attributes()) attrs += std::string(x.name()) + " ";
    // An answer that carries "firstRecord" has it in the place of "currMeasuredTime"; maxRecords
    // alone does not change the set of attributes.
    const bool paged = a.attribute("firstRecord");
    EXPECT_EQ(attrs, std::string("elemId age sum ") +
                         (paged ? "firstRecord " : "currMeasuredTime ") +
                         "oldMeasuredTime counter numOfRecords ");
    // Sum and age describe the whole counter and not the page: with maxRecords 2 the list is
    // "1,2", yet the sum stays 6.
    EXPECT_STREQ(a.attribute("sum").value(), "6");
    EXPECT_STREQ(a.attribute("age").value(), "2");
  }
}

TEST(VniStatistics, ResetSums) {
  StatHandle_t h = test_counter();
  auto admin = Session::Admin();
  auto ro = reader();
  const auto sum_of = [&](int id) {
    return std::string(
        admin->Ask("<GetSysStatisticOccurrence elemId=\"" + std::to_string(id) + "\"/>")
            .attribute("sum")
            .value());
  };
  // One count makes the sum differ from 0, so that the reset below has something to clear.
  vniCountStatistic(1);
  ASSERT_NE(sum_of(1), "0");
  // The refusal has to come before any sum is cleared, hence the look at the test counter
  // afterwards.
  EXPECT_EQ(failure(ro->Ask("<ResetSysStatistic elemId=\"-1\"/>")), "EPerm/");
  EXPECT_EQ(sum_of(kTestCounter), "6");
  EXPECT_EQ(failure(admin->Ask("<ResetSysStatistic/>")), "EMissing/elemId");
  EXPECT_EQ(failure(admin->Ask("<ResetSysStatistic elemId=\"1\"/>")), "");
  EXPECT_EQ(sum_of(1), "0");
  EXPECT_EQ(sum_of(kTestCounter), "6");
  // An id without a counter is accepted and clears nothing.
  EXPECT_EQ(failure(admin->Ask("<ResetSysStatistic elemId=\"9999\"/>")), "");
  EXPECT_EQ(sum_of(kTestCounter), "6");
  // -1 addresses the counters together, so both sums checked below must be 0.
  EXPECT_EQ(failure(admin->Ask("<ResetSysStatistic elemId=\"-1\"/>")), "");
  // The requests that read the sums count themselves in counter 3 (requests).
  for (int id : {1, kTestCounter}) EXPECT_EQ(sum_of(id), "0") << id;
  // The history stays: only the sums are cleared.
  int32_t values[4];
  // Three slots are in use, the newest first, so values[2] is the oldest slot with its 3 counts.
  EXPECT_EQ(statisticHistory(h, values, 4), 3);
  EXPECT_EQ(values[2], 3);
}

// The counters are of type "occurrence", so none has a minimum or maximum to give. The cases also
// fix the order of the checks: a missing or overlong type is refused first, but an unknown type
// such as "nonsense" gives way to the refusal of elemId.
TEST(VniStatistics, MinMaxRequestsFindNoCounter) {
  test_counter();
  auto admin = Session::Admin();
  struct Case {
    const char* request;
    const char* failure;
  } cases[] = {
      {"<GetSysStatisticMinMax elemId=\"82\" type=\"min\"/>", "EInval/elemId"},
      {"<GetSysStatisticMinMax elemId=\"1\" type=\"nonsense\" maxRecords=\"3\"/>", "EInval/elemId"},
      {"<GetSysStatisticMinMax elemId=\"82\"/>", "EMissing/type"},
      {"<GetSysStatisticMinMax elemId=\"82\" type=\"123456789012345\"/>", "ETooLong/type"},
      {"<GetSysStatisticMinMaxRecord elemId=\"82\" firstRecord=\"1\"/>", "EInval/elemId"},
      {"<GetSysStatisticMinMaxRecord/>", "EMissing/elemId"},
      {"<GetSysStatisticMinMaxSummary elemId=\"1\"/>", "EInval/elemId"},
      {"<GetSysStatisticMinMaxSummary elemId=\"-5\"/>", "EInval/elemId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(failure(admin->Ask(c.request)), c.failure);
  }
}

}  // namespace
