// The DS trace filter: the rule that decides a line, and the console syntax of "ds filter".
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "ds_spy.h"
#include "ds_test_env.h"

using namespace dstest;

namespace {

// Runs "ds filter" words (as the console splits them) on the published filters.
void filter(const char* line) {
  // A writable copy including the terminating zero, because the tokenizer takes a char buffer and
  // the lines here are literals.
  std::vector<char> buf(line, line + strlen(line) + 1);
  char* argv[CONSOLE_MAX_ARGS];
  const int argc = console_tokenize(buf.data(), argv, CONSOLE_MAX_ARGS);
  DsFilterOut out;
  // A failing ASSERT leaves only this helper; the calling test goes on with its next line. The
  // lines start with the filter's name, without the words "ds filter".
  ASSERT_TRUE(dsSpyFilter_command(argc, argv, out)) << line;
}

// The published filters outlive a single test, so they are set back to a default set on both sides
// of each one. These tests call the filter functions directly and do not start DS.
class DsFilterRule : public testing::Test {
 protected:
  void SetUp() override { dsSpyFilter_publish(DsFilterSet{}); }
  void TearDown() override { dsSpyFilter_publish(DsFilterSet{}); }
};

// The order the cases pin down: an inclusion by an item wins, then an exclusion, then the cvn
// filter, then the default. With "cvn x *" and "gppn i 1000", site 3 with gppn 1000 is written
// through the inclusion; with gppn 1001 no item decides, so the cvn filter drops the line.
TEST_F(DsFilterRule, DecidesEveryLineByItsItems) {
  struct Case {
    const char* name;
    // Commands applied in order to a fresh set, whose default is true; an empty list tests that
    // set as it is.
    std::vector<const char*> setup;
    // A case names only the items its line carries. An item left out takes no part in the
    // decision, unlike an empty text or a value above its range, which both count against the
    // line.
    DsSpyItems items;
    bool written;
  };
  const Case cases[] = {
      {"no filter: the default (true)", {}, {.signo = 0x500, .cvn = 3}, true},
      {"no filter: the default (false)", {"default false"}, {.signo = 0x500}, false},
      {"no item at all: the default", {"default false"}, {}, false},
      {"an included value", {"default false", "gppn i 1000"}, {.gppn = 1000}, true},
      {"an excluded value", {"gppn x 1000"}, {.gppn = 1000}, false},
      {"a value neither included nor excluded", {"gppn x 1000"}, {.gppn = 1001}, true},
      {"an inclusion wins over an exclusion of another item",
       {"gppn x 1000", "guid i 20"},
       {.gppn = 1000, .guid = 20},
       true},
      {"an exclusion wins over the cvn filter",
       {"cvn i 3", "guid x 20"},
       {.cvn = 3, .guid = 20},
       false},
      {"site excluded, device included",
       {"cvn x *", "gppn i 1000"},
       {.cvn = 3, .gppn = 1000},
       true},
      {"site excluded, another device",
       {"cvn x *", "gppn i 1000"},
       {.cvn = 3, .gppn = 1001},
       false},
      {"the cvn filter decides what the items leave open",
       {"default false", "cvn i 3"},
       {.cvn = 3, .gppn = 5},
       true},
      {"an excluded site without other items", {"cvn x 3"}, {.signo = 0x500, .cvn = 3}, false},
      {"include all others", {"default false", "gppn i *"}, {.gppn = 7}, true},
      {"exclude all others", {"gppn x *"}, {.gppn = 7}, false},
      {"an explicit exclusion beats include all", {"gppn i *", "gppn x 7"}, {.gppn = 7}, false},
      {"an empty text gives 0", {}, {.ipei = ""}, false},
      {"an empty text yields to an inclusion", {"num i 123"}, {.ipei = "", .num = "123"}, true},
      {"no text takes no part", {"default true"}, {.ipei = nullptr}, true},
      {"a value out of range is an exclusion", {}, {.gcr = 700}, false},
      {"an out-of-range value yields to an inclusion", {"gppn i 5"}, {.gppn = 5, .gcr = 700}, true},
      {"a site out of range", {}, {.cvn = 501}, false},
      {"room 600 is in range", {"default false", "gcr i 600"}, {.gcr = 600}, true},
      {"room -1 is no value", {}, {.gcr = -1}, true},
      {"a pair with its site",
       {"default false", "lppn i 25,1000"},
       {.cvn = 25, .lppn = 1000},
       true},
      {"a pair without a site takes no part", {"lppn x *"}, {.lppn = 1000}, true},
      {"a pair of another site", {"lppn i 25,1000", "lppn x *"}, {.cvn = 24, .lppn = 1000}, false},
      {"a local room 0 is a value", {"default false", "lcr i 1,0"}, {.cvn = 1, .lcr = 0}, true},
      {"a negative signal number is no value", {}, {.signo = -5}, true},
      {"a signal included by name",
       {"default false", "signo i DS_TIMER_NEXT_SYNC"},
       {.signo = 0x500},
       true},
      {"a text included", {"default false", "ipei i 12345"}, {.ipei = "12345"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the filters of one case would still be in force in the next, as the
    // commands add to the published set.
    dsSpyFilter_publish(DsFilterSet{});
    for (const char* line : c.setup) filter(line);
    EXPECT_EQ(dsSpyFilter_check(c.items), c.written);
  }
}

// Lines whose filters are all empty are answered from the published summary alone; that
// answer is the one the full rule gives, for values in and out of every range.
TEST_F(DsFilterRule, TheShortAnswerAgreesWithTheFullRule) {
  // Mostly the upper ends of the ranges, each with the first value beyond: 600 and 601 for rooms,
  // 4864 and 4865 for signals, 10000 and 10001 for local ids, 50000 and 50001 for central ids. For
  // sites, up to 500, and local rooms, up to 100, the list has 100 inside and 600 outside.
  const int64_t numbers[] = {-1, 0, 1, 100, 600, 601, 4864, 4865, 10000, 10001, 50000, 50001};
  // The three kinds of text the rule tells apart: none, empty and filled.
  const char* const texts[] = {nullptr, "", "12345"};
  // A fixed seed, so a failing combination comes up again on the next run.
  std::mt19937 rng(28);
  // The parameter is a reference to the array itself, which keeps its size for sizeof; passed as a
  // pointer, the element count would be wrong.
  auto pick = [&](const auto& from) { return from[rng() % (sizeof from / sizeof from[0])]; };
  // With all filters empty, the default is the only setting left that can change the answer, so
  // both of its values are tried.
  for (bool default_value : {true, false}) {
    DsFilterSet f;
    f.defaultValue = default_value;
    dsSpyFilter_publish(f);
    // Twelve numbers in eight places and three texts in two give about 3.9 billion combinations,
    // too many to go through, hence random samples for each default.
    for (int i = 0; i < 20000; ++i) {
      // Filled by position: signo, cvn, gppn, guid, gcr, lppn, luid, lcr, then ipei and num.
      // Braces also fix the evaluation from left to right, so the same seed gives the same items;
      // a new field in DsSpyItems has to be added here in its place.
      const DsSpyItems it{pick(numbers), pick(numbers), pick(numbers), pick(numbers), pick(numbers),
                          pick(numbers), pick(numbers), pick(numbers), pick(texts),   pick(texts)};
      // ASSERT stops at the first disagreement instead of reporting up to 20000 of them. The
      // message prints the items in their field order and replaces a null text, which must not be
      // streamed.
      ASSERT_EQ(dsSpyFilter_check(it), ds_spy::check_sets(it))
          << it.signo << " " << it.cvn << " " << it.gppn << " " << it.guid << " " << it.gcr << " "
          << it.lppn << " " << it.luid << " " << it.lcr << " " << (it.ipei ? it.ipei : "(none)")
          << " " << (it.num ? it.num : "(none)");
    }
  }
}

// ---- the console: "ds filter ..." with DS started

class DsFilterConsole : public testing::Test {
 protected:
  // The log is cleared after the start, so that messages of the start are not counted as replies
  // to a command.
  void SetUp() override {
    start_ds();
    dsSpyFilter_publish(DsFilterSet{});
    hvn_test_log::clear();
  }
  void TearDown() override {
    // The filters are set back before DS stops, so neither the stop nor a later test runs under
    // them.
    dsSpyFilter_publish(DsFilterSet{});
    stop_ds();
  }
};

// Drops one carriage return at each line's end and keeps empty lines: "a\r\n\r\nb" gives "a", ""
// and "b". An empty text gives no line at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

// The console's show text of one filter (the line that starts with its class and name).
std::string shown(const std::string& prefix) {
  // rfind from position 0 can match only at the start of the line, so this is a prefix test. The
  // three pair filters all begin with "NumberPairFilter cvn [1,500]", so a prefix for one of them
  // has to include its second name.
  for (const std::string& l : lines_of(console("ds filter show")))
    if (l.rfind(prefix, 0) == 0) return l;
  return "(none)";
}

// Fixes the order of the lines as well as their text, including the blank at the end of the pair
// filters. The test of the default and clear picks lines by their index in this list.
TEST_F(DsFilterConsole, ShowsEveryFilterAndTheDefault) {
  EXPECT_EQ(lines_of(console("ds filter show")), (std::vector<std::string>{
                                                     "NumberFilter cvn [1,500]",
                                                     "NumberFilter gppn [1,50000]",
                                                     "NumberFilter guid [1,50000]",
                                                     "NumberFilter gcr [0,600]",
                                                     "NumberPairFilter cvn [1,500] lppn [1,10000] ",
                                                     "NumberPairFilter cvn [1,500] luid [1,10000] ",
                                                     "NumberPairFilter cvn [1,500] lcr [0,100] ",
                                                     "StringFilter ipei",
                                                     "StringFilter num",
                                                     "SignalFilter signo [1,4864]",
                                                     "ds_spy_filter_default = true",
                                                 }));
}

// The rows run one after another on the same filters, with no reset between them. The refused room
// 601 still shows the 600 of the row before, and deleting 2 and 3 empties gppn only because an
// earlier row put them there. Moving or inserting a row can change the expected text of later
// ones.
TEST_F(DsFilterConsole, AppliesTheSyntaxOfEachFilter) {
  struct Case {
    const char* name;
    const char* line;    // the command
    const char* filter;  // the show text's start of the filter it changes
    const char* show;    // that filter's show text afterwards
    // With NULL the row also requires that no value was refused, so a command that complains but
    // leaves the right filter still fails.
    const char* log;     // a log line it writes, or NULL
  };
  // In the signal filter a one-character word is a digit or else stands for its character code:
  // "7" is signal 7, while "q" is refused as 113 although 113 lies in the range. A range works in
  // either direction, so 5-3 gives 3, 4 and 5, and a number with a known name is shown by it, 1281
  // as DS_TIMER_LAST.
  const Case cases[] = {
      {"a number", "ds filter gppn i 1000 x 1111", "NumberFilter gppn",
       "NumberFilter gppn [1,50000] Inclusive: [ 1000, ] Exclusive: [ 1111, ]", nullptr},
      {"clear first, then two actions", "ds filter gppn c i 2 x 3", "NumberFilter gppn",
       "NumberFilter gppn [1,50000] Inclusive: [ 2, ] Exclusive: [ 3, ]", nullptr},
      {"a value before any action does nothing", "ds filter guid 5", "NumberFilter guid",
       "NumberFilter guid [1,50000]", nullptr},
      {"room 600 is accepted", "ds filter gcr i 600", "NumberFilter gcr",
       "NumberFilter gcr [0,600] Inclusive: [ 600, ]", nullptr},
      {"room 601 is refused", "ds filter gcr i 601", "NumberFilter gcr",
       "NumberFilter gcr [0,600] Inclusive: [ 600, ]", "DS  : 601 is NOT valid!"},
      {"a word that is no number", "ds filter gcr i 12abc", "NumberFilter gcr",
       "NumberFilter gcr [0,600] Inclusive: [ 600, ]", "DS  : 12abc is NOT valid!"},
      {"delete takes a value out of both sets", "ds filter gppn d 2 3", "NumberFilter gppn",
       "NumberFilter gppn [1,50000]", nullptr},
      {"the wildcard", "ds filter cvn x * i 3", "NumberFilter cvn",
       "NumberFilter cvn [1,500] Inclusive: [ 3, ] Exclusive: [ * ]", nullptr},
      {"pairs: one taken, one without a comma, one out of range",
       "ds filter lppn i 25,1000 1000 501,1", "NumberPairFilter cvn [1,500] lppn",
       "NumberPairFilter cvn [1,500] lppn [1,10000]  Inclusive: [ (25,1000), ]",
       "DS  : (501, 1) is NOT valid!"},
      {"a pair with a local room 0", "ds filter lcr x 2,0", "NumberPairFilter cvn [1,500] lcr",
       "NumberPairFilter cvn [1,500] lcr [0,100]  Exclusive: [ (2,0), ]", nullptr},
      {"texts in quotes", "ds filter ipei i '12345 678901 1' '12345 678901 2'", "StringFilter ipei",
       "StringFilter ipei Inclusive: [ '12345 678901 1', '12345 678901 2',  ]", nullptr},
      {"a text excluded, and all other texts", "ds filter num x 0815 *", "StringFilter num",
       "StringFilter num Exclusive: [ '0815', * ]", nullptr},
      {"a signal by its DS name", "ds filter signo i DS_TIMER_NEXT_SYNC", "SignalFilter",
       "SignalFilter signo [1,4864] Inclusive: [ DS_TIMER_NEXT_SYNC, ]", nullptr},
      {"a range by QACL names includes its upper end",
       "ds filter signo c i QACL_OPEN_REQ-QACL_PING_REQ", "SignalFilter",
       "SignalFilter signo [1,4864] Inclusive: [ QACL_OPEN_REQ, QACL_CLOSE_REQ, "
       "QACL_GETVERSIONS_REQ, QACL_LIMITS_REQ, QACL_SUBSCRIBE_REQ, QACL_PING_REQ, ]",
       nullptr},
      {"a range the wrong way round, numbers and a name in one list",
       "ds filter signo c x 5-3,1281,QACL_PING_REQ", "SignalFilter",
       "SignalFilter signo [1,4864] Exclusive: [ 3, 4, 5, DS_TIMER_LAST, QACL_PING_REQ, ]",
       nullptr},
      {"an unknown name", "ds filter signo i DS_NO_SUCH_SIGNAL", "SignalFilter",
       "SignalFilter signo [1,4864] Exclusive: [ 3, 4, 5, DS_TIMER_LAST, QACL_PING_REQ, ]",
       "DS  : DS_NO_SUCH_SIGNAL is NOT valid!"},
      {"a DS name compared exactly", "ds filter signo i ds_timer_next_sync", "SignalFilter",
       "SignalFilter signo [1,4864] Exclusive: [ 3, 4, 5, DS_TIMER_LAST, QACL_PING_REQ, ]",
       "DS  : ds_timer_next_sync is NOT valid!"},
      {"beyond the signal range", "ds filter signo i 4865", "SignalFilter",
       "SignalFilter signo [1,4864] Exclusive: [ 3, 4, 5, DS_TIMER_LAST, QACL_PING_REQ, ]",
       "DS  : 4865 is NOT valid!"},
      {"a single digit is a signal", "ds filter signo c i 7", "SignalFilter",
       "SignalFilter signo [1,4864] Inclusive: [ 7, ]", nullptr},
      {"signal 0 is refused", "ds filter signo i 0", "SignalFilter",
       "SignalFilter signo [1,4864] Inclusive: [ 7, ]", "DS  : 0 is NOT valid!"},
      {"another one-character word is refused by its code", "ds filter signo i q", "SignalFilter",
       "SignalFilter signo [1,4864] Inclusive: [ 7, ]", "DS  : 113 is NOT valid!"},
      {"item words without regard to case", "ds filter GPPN i 9", "NumberFilter gppn",
       "NumberFilter gppn [1,50000] Inclusive: [ 9, ]", nullptr},
      {"f for filter", "ds f guid x 4", "NumberFilter guid",
       "NumberFilter guid [1,50000] Exclusive: [ 4, ]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows refuse values, so without clearing, their lines would add to the counts of the
    // rows that follow.
    hvn_test_log::clear();
    (void)console(c.line);
    EXPECT_EQ(shown(c.filter), c.show);
    if (c.log) {
      EXPECT_EQ(count_log(c.log), 1) << c.log;
    } else {
      EXPECT_EQ(count_log("is NOT valid"), 0);
    }
  }
}

// Each pair of one command gets its own line, which starts with the action letter in force. The
// level is raised to SPY_INFO for this test, as the trace is the thing checked.
TEST_F(DsFilterConsole, AnAcceptedPairIsTracedWithItsAction) {
  ScopedLevel level(SPY_INFO);
  (void)console("ds filter luid x 77,100 89,200");
  EXPECT_EQ(count_log("DS  : x (77, 100)"), 1);
  EXPECT_EQ(count_log("DS  : x (89, 200)"), 1);
}

// In the second row the words i and x only choose the action and print nothing. The 5 and the 6
// each print the filter after the change and s prints it once more, so the last two of the three
// lines are equal.
TEST_F(DsFilterConsole, ShowActionsWriteTheFilterAsConsoleOutput) {
  struct Case {
    const char* line;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      // The s action writes the filter at that point of the words.
      {"ds filter gppn i 1 s i 2 s",
       {"NumberFilter gppn [1,50000] Inclusive: [ 1, ]",
        "NumberFilter gppn [1,50000] Inclusive: [ 1, 2, ]"}},
      // The signal filter shows itself after every word that changed or showed it.
      {"ds filter signo i 5 x 6 s",
       {"SignalFilter signo [1,4864] Inclusive: [ 5, ]",
        "SignalFilter signo [1,4864] Inclusive: [ 5, ] Exclusive: [ 6, ]",
        "SignalFilter signo [1,4864] Inclusive: [ 5, ] Exclusive: [ 6, ]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hvn_test_key_lines(console(c.line), "DS"), c.out);
  }
}

// The rows build on each other: a bare "default" toggles, so its expected value depends on the row
// before. It starts at true, the first row makes it false and the second, with the short form,
// true again.
TEST_F(DsFilterConsole, DefaultClearAndTheWordsForThem) {
  struct Case {
    const char* line;
    // Empty when the command answers nothing, as an accepted change of a filter does.
    std::string first_line;  // of the console's reply
  };
  const Case cases[] = {
      {"ds filter default", "ds_spy_filter_default = false"},  // toggles
      {"ds filter d", "ds_spy_filter_default = true"},
      {"ds filter default f", "ds_spy_filter_default = false"},
      {"ds filter default TRUE", "ds_spy_filter_default = true"},
      {"ds filter default 0", "ds_spy_filter_default = false"},
      {"ds filter default maybe", "usage: ds [cmd]"},
      {"ds filter gppn i 5", ""},
      {"ds filter clear", "NumberFilter cvn [1,500]"},
      {"ds FILTER S", "NumberFilter cvn [1,500]"},
      {"ds filter", "usage: ds [cmd]"},
      {"ds filter help", "usage: ds [cmd]"},
      {"ds filter h", "usage: ds [cmd]"},
      {"ds filter bogus i 5", "usage: ds [cmd]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<std::string> out = lines_of(console(c.line));
    // The test for empty comes first because front() on an empty vector is undefined.
    EXPECT_EQ(out.empty() ? std::string() : out.front(), c.first_line);
  }
  // clear brought the default back to true and emptied gppn.
  const std::vector<std::string> all = lines_of(console("ds filter s"));
  // Ten filters and the default make eleven lines. The size is asserted before the indexing, since
  // a shorter reply would be read past its end.
  ASSERT_EQ(all.size(), 11u);
  // An earlier row had put 5 into gppn and "default 0" had left the default false, so both checks
  // would fail if clear had done nothing.
  EXPECT_EQ(all[1], "NumberFilter gppn [1,50000]");
  EXPECT_EQ(all[10], "ds_spy_filter_default = true");
  // The words in capitals must give the same full text, not just the same first line.
  EXPECT_EQ(lines_of(console("ds FILTER S")), all);
}

}  // namespace
