// Per-site connection counters: counting limits, the "cvnStat" console command, and
// sites switched on and off by the configuration store's records through NH.
#include "cvnstat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "nh.h"
#include "qcnf_cvn.h"
#include "stat.h"
#include "stat_test_env.h"

namespace {

const std::string kStars(72, '*');
const char* const kHead = "CVN  connect 1  failure 1  disconn 1  connect 2  failure 2   discon 2 ";
const char* const kRule = "----|----------|----------|----------|----------|----------|----------|";

// The site table outlives a test, so the tests start here: the sites go inactive, then the
// counters are cleared, with site 0 standing for all sites.
void reset_all() {
  for (int s = 1; s <= CVNSTAT_MAX_SITE; ++s) cvnStatSetActive(s, 0);
  cvnStatClearAllCounter(0);
}

// Builds a site line as the print command lays it out: five characters for the site, then eleven
// for a value. Six values give 5 + 6 * 11 = 71 characters, which fits the buffer; n is the next
// write position.
std::string site_line(int site, std::initializer_list<int> v) {
  char buf[100];
  int n = snprintf(buf, sizeof buf, " %03d|", site);
  for (int x : v) n += snprintf(buf + n, sizeof buf - n, "%10d|", x);
  return buf;
}

// The printed site lines (between the table head and the closing blank lines).
std::vector<std::string> printed_sites(const std::string& cmd) {
  std::vector<std::string> out = run_console(cmd);
  std::vector<std::string> sites;
  // A site line is recognised by its shape: 71 characters, a blank first and a bar at index 4.
  // kRule is also 71 long with a bar there, but it begins with a dash and so drops out.
  for (const std::string& l : out)
    if (l.size() == 5 + 6 * 11 && l[0] == ' ' && l[4] == '|') sites.push_back(l);
  return sites;
}

TEST(CvnStat, CountsOnlyValidSitesAndElements) {
  reset_all();
  struct Case {
    int site, element;
  };
  // The pairs lie just outside sites 1 to 500 or elements 0 to 5, or at the int limits, where
  // index arithmetic done before a range check could overflow.
  const Case ignored[] = {{0, 0}, {501, 0}, {-1, 0}, {1, 6}, {1, -1}, {500, INT_MIN}, {INT_MAX, 1}};
  for (const Case& c : ignored) cvnStatIncCounter(c.site, c.element);
  for (int s : {1, 500})
    for (int e = 0; e < CVNSTAT_ELEMENTS; ++e) EXPECT_EQ(cvnStatGetMaxCounter(s, e), 0) << s << e;
  EXPECT_EQ(cvnStatGetMaxCounter(0, 0), -1);
  EXPECT_EQ(cvnStatGetMaxCounter(1, 6), -1);

  cvnStatIncCounter(500, CVNSTAT_DISCONNECT_2);  // inactive sites count too
  EXPECT_EQ(cvnStatGetMaxCounter(500, CVNSTAT_DISCONNECT_2), 1);
  // Starting one below the limit, the first increment reaches INT_MAX and the second must leave it
  // there instead of wrapping to a negative number.
  cvnStatSetMaxCounter(7, CVNSTAT_FAILURE_1, INT_MAX - 1);
  cvnStatIncCounter(7, CVNSTAT_FAILURE_1);
  cvnStatIncCounter(7, CVNSTAT_FAILURE_1);
  EXPECT_EQ(cvnStatGetMaxCounter(7, CVNSTAT_FAILURE_1), INT_MAX);  // saturates
}

TEST(CvnStat, PrintShowsActiveSitesOnly) {
  reset_all();
  cvnStatSetActive(3, 1);
  cvnStatSetActive(500, 1);
  cvnStatIncCounter(3, CVNSTAT_CONNECT_1);
  cvnStatIncCounter(3, CVNSTAT_CONNECT_1);
  cvnStatIncCounter(3, CVNSTAT_FAILURE_2);
  cvnStatIncCounter(4, CVNSTAT_CONNECT_1);  // not active: counted, not shown

  std::vector<std::string> out = run_console("cvnStat print all");
  std::vector<std::string> expected = {
      "",
      kStars,
      "*" + std::string(25, ' ') + "CVN counter - Since last reset command",
      kStars,
      kHead,
      kRule,
      site_line(3, {2, 0, 0, 0, 1, 0}),
      site_line(500, {0, 0, 0, 0, 0, 0}),
      ""};
  ASSERT_GE(out.size(), expected.size()) << testing::PrintToString(out);
  out.resize(expected.size());
  EXPECT_EQ(out, expected);

  EXPECT_EQ(printed_sites("cvnStat print -1").size(), 2u);
  EXPECT_EQ(printed_sites("cvnStat print 500"),
            std::vector<std::string>{site_line(500, {0, 0, 0, 0, 0, 0})});
  // Sites 4 (inactive) and 0 are checked only for the absence of site lines, while 501, -2 and abc
  // must produce no output at all, not even the table head.
  EXPECT_TRUE(printed_sites("cvnStat print 4").empty());
  EXPECT_TRUE(printed_sites("cvnStat print 0").empty());
  EXPECT_TRUE(run_console("cvnStat print 501").empty());
  EXPECT_TRUE(run_console("cvnStat print -2").empty());
  EXPECT_TRUE(run_console("cvnStat print abc").empty());
  EXPECT_EQ(run_console("cvnStat print"), std::vector<std::string>{"Invalid Parameter"});
  EXPECT_EQ(run_console("cvnStat print 1 2"), std::vector<std::string>{"Invalid Parameter"});
  // The typed word only has to begin the sub-command's name.
  EXPECT_EQ(printed_sites("cvnStat pr 3").size(), 1u);
}

TEST(CvnStat, ResetForms) {
  struct Case {
    const char* cmd;
    int32_t site3_connect1, site3_fail1, site9_connect1;
  };
  // The three numbers are what is left of five counts in connect 1 and failure 1 of site 3 and
  // connect 1 of site 9. For example, "reset 3 1" clears element 1, failure 1, of site 3 and
  // leaves 5, 0, 5.
  const Case cases[] = {
      {"cvnStat reset 3 1", 5, 0, 5},  // exactly one counter
      {"cvnStat reset 3", 0, 0, 5},    // every counter of one site
      {"cvnStat reset 3 all", 0, 0, 5},
      {"cvnStat reset all 0", 0, 5, 0},  // one element of every site
      {"cvnStat reset -1 -1", 0, 0, 0},
      {"cvnStat reset 0", 0, 0, 0},    // site 0 stands for all
      {"cvnStat reset 501", 5, 5, 5},  // out of range: nothing
      {"cvnStat reset 3 6", 5, 5, 5},
      {"cvnStat reset 3 -2", 5, 5, 5},
      {"cvnStat reset x", 5, 5, 5},
      {"cvnStat res 3 0", 0, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    reset_all();
    for (int i = 0; i < 5; ++i) {
      cvnStatIncCounter(3, CVNSTAT_CONNECT_1);
      cvnStatIncCounter(3, CVNSTAT_FAILURE_1);
      cvnStatIncCounter(9, CVNSTAT_CONNECT_1);
    }
    std::vector<std::string> out = run_console(c.cmd);
    // A refused reset is as silent as one that works, so the counters are the evidence; a wrong
    // number of words is what gets a message.
    EXPECT_TRUE(out.empty()) << testing::PrintToString(out);
    EXPECT_EQ(cvnStatGetMaxCounter(3, CVNSTAT_CONNECT_1), c.site3_connect1);
    EXPECT_EQ(cvnStatGetMaxCounter(3, CVNSTAT_FAILURE_1), c.site3_fail1);
    EXPECT_EQ(cvnStatGetMaxCounter(9, CVNSTAT_CONNECT_1), c.site9_connect1);
  }
  EXPECT_EQ(run_console("cvnStat reset"), std::vector<std::string>{"Invalid Parameter"});
  EXPECT_EQ(run_console("cvnStat reset 1 2 3"), std::vector<std::string>{"Invalid Parameter"});
}

TEST(CvnStat, HelpAndCommandList) {
  std::vector<std::string> out = run_console("cvnStat help");
  ASSERT_EQ(out.size(), 9u) << testing::PrintToString(out);
  EXPECT_EQ(out[0], "CVN-Stat contains 6 elements ");
  EXPECT_EQ(out[1], "ElemId - Description");
  EXPECT_EQ(out[2], "--------------------");
  EXPECT_EQ(out[3], "00     - Connection success domain 1");
  EXPECT_EQ(out[8], "05     - Disconnect domain 2");
  out = run_console("cvnStat");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "cvnStat commands:");
  EXPECT_TRUE(contains(out, "    > cvnStat print cvnId/all       CVN-Statistic"));
  EXPECT_TRUE(run_console("cvnStat nonsense").empty());
  EXPECT_TRUE(run_console("cvnStat Help").empty()) << "sub-commands are case-sensitive";
  out = run_console("cvnStat h");  // an abbreviation
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "CVN-Stat contains 6 elements ");
}

// A site connection record of the configuration store, disabled (no hosts needed).
QcnfCvnConnect_t site_record(const char* name) {
  QcnfCvnConnect_t c{};
  snprintf(c.name, sizeof c.name, "%s", name);
  return c;
}

TEST(CvnStat, SitesFollowTheirRecordsThroughNh) {
  reset_all();
  // Records as the store holds them after loading its file: ids 1..3, then 2 deleted.
  for (const char* n : {"one", "two", "three"}) {
    QcnfCvnConnect_t c = site_record(n);
    ASSERT_EQ(qcnf_add_cvn_connect(&c, nullptr), RV_OK);
  }
  ASSERT_EQ(qcnf_del_cvn_connect(2, nullptr), RV_OK);
  EXPECT_FALSE(cvnStatIsActive(2)) << "the store switches a deleted site off";
  // Switches off the sites that the store's calls may have activated, so that the active sites
  // seen after the start come from what STAT loads.
  reset_all();
  cvnStatIncCounter(3, CVNSTAT_CONNECT_2);
  start_nh_and_stat();  // STAT registers with NH and loads the configured sites

  EXPECT_TRUE(cvnStatIsActive(1));
  EXPECT_FALSE(cvnStatIsActive(2));
  EXPECT_TRUE(cvnStatIsActive(3));
  EXPECT_EQ(cvnStatGetMaxCounter(3, CVNSTAT_CONNECT_2), 0);  // cleared when activated
  EXPECT_EQ(printed_sites("cvnStat print all").size(), 2u);

  // A notification may take effect later, in another task, so the result is polled every 2 ms for
  // about 5 seconds at most. The condition is tested once more at the end, which gives the caller
  // the final state.
  auto wait_for = [](auto cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return cond();
  };
  // The site number has to come first: the last test passes a bare int32_t as the record and it is
  // taken as the site.
  struct SiteRecord {
    int32_t id;
    char name[32];
  } rec{42, "site 42"};
  const uint32_t created[5] = {1, 0, 0, 0, 0}, deleted[5] = {2, 0, 0, 0, 0},
                 modified[5] = {4, 0, 0, 0, 0};

  cvnStatIncCounter(42, CVNSTAT_FAILURE_1);
  nhNotifyChange(NH_CREATED, nullptr, 8, created, &rec, sizeof rec);
  ASSERT_TRUE(wait_for([] { return cvnStatIsActive(42); }));
  EXPECT_EQ(cvnStatGetMaxCounter(42, CVNSTAT_FAILURE_1), 0);
  cvnStatIncCounter(42, CVNSTAT_FAILURE_1);
  EXPECT_EQ(printed_sites("cvnStat print 42"),
            std::vector<std::string>{site_line(42, {0, 1, 0, 0, 0, 0})});

  // Another group, or a modification, leaves the table alone.
  SiteRecord other{1, "other"};
  // This record names site 1, which is active, so acting on the wrong group would switch it off
  // and fail the check below.
  nhNotifyChange(NH_DELETED, nullptr, 5, deleted, &other, sizeof other);
  nhNotifyChange(NH_MODIFIED, nullptr, 8, modified, &rec, sizeof rec);
  nhNotifyChange(NH_DELETED, nullptr, 8, deleted, &rec, sizeof rec);
  // The deletion is sent last, so with notifications handled in order its effect also shows that
  // the two before it are done.
  ASSERT_TRUE(wait_for([] { return !cvnStatIsActive(42); }));
  EXPECT_TRUE(cvnStatIsActive(1));
  // The count of 1 made before these notifications is still there: neither the modification nor
  // the switching off cleared it.
  EXPECT_EQ(cvnStatGetMaxCounter(42, CVNSTAT_FAILURE_1), 1);
  EXPECT_TRUE(printed_sites("cvnStat print 42").empty());
  cvnStatIncCounter(42, CVNSTAT_FAILURE_1);  // counting goes on while inactive
  EXPECT_EQ(cvnStatGetMaxCounter(42, CVNSTAT_FAILURE_1), 2);

  // Created again: shown again, counters cleared.
  nhNotifyChange(NH_CREATED, nullptr, 8, created, &rec, sizeof rec);
  ASSERT_TRUE(wait_for([] { return cvnStatIsActive(42); }));
  EXPECT_EQ(printed_sites("cvnStat print 42"),
            std::vector<std::string>{site_line(42, {0, 0, 0, 0, 0, 0})});
  for (int id : {1, 3}) ASSERT_EQ(qcnf_del_cvn_connect(id, nullptr), RV_OK);
}

TEST(CvnStat, ShortOrForeignRecordsAreIgnored) {
  reset_all();
  int16_t tiny = 5;
  // Two bytes are too few for an int32_t site number, so the value 5 in them must not activate
  // site 5.
  cvnStatOnSiteChange(8, 1, &tiny, sizeof tiny);
  cvnStatOnSiteChange(8, 1, nullptr, 4);
  int32_t bad = 501;
  cvnStatOnSiteChange(8, 1, &bad, sizeof bad);
  int32_t site = 5;
  // The record is good but the group is 7, so site 5 stays off; the same bytes under group 8 then
  // switch it on, which shows that the group made the difference.
  cvnStatOnSiteChange(7, 1, &site, sizeof site);
  EXPECT_FALSE(cvnStatIsActive(5));
  cvnStatOnSiteChange(8, 1, &site, sizeof site);
  EXPECT_TRUE(cvnStatIsActive(5));
}

}  // namespace
