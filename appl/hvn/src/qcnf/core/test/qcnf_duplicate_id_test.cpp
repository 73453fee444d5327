// One damaged id in the configuration file costs only its own line: of two lines with
// one id the first is kept and the later one is dropped with a level-4 line and an
// event-log entry naming the block and the id, the lines that belong to a dropped user
// go with it, and the next save holds every undamaged record once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_generate.h"
#include "qcnf_ma.h"
#include "qcnf_pp_query.h"
#include "spy.h"

namespace {

// Users 4, 8 and 12 forward calls, users 6 and 12 have conference settings, users 1..12
// have COA files; rooms 0..11, sites 1..12, accounts 0..3.
constexpr QcnfScale kScale{12, 12, 12, 12, 12, 3};

class QcnfDuplicateId : public StoreFileFixture {
 protected:
  void SetUp() override {
    StoreFileFixture::SetUp();
    (void)qcnf_generate(kScale);
    qcnf_mark_changed();
    ASSERT_EQ(qcnf_flush_config_file(), 1);
    saved_ = file_text();
  }
  void TearDown() override {
    spy_set_level(qcnf_get_log_module(), SPY_MINOR);
    StoreFileFixture::TearDown();
  }
  // Loads the text (its digest made anew) as a start does.
  void load(const std::string& text) {
    qcnf_test::write_file(path_, qcnf_test::resigned(text));
    spy_eventlog_clear();
    qcnf_test::clear_logs();
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));
  }
  std::string saved_;  // the file of the generated store, as HVN wrote it
};

// The position of the line that begins with `prefix`.
size_t line_at(const std::string& text, const std::string& prefix) {
  size_t at = text.find("\r\n" + prefix);
  return at == std::string::npos ? at : at + 2;
}

// The text with the line that begins with `from` beginning with `to` instead.
std::string damaged(const std::string& text, const std::string& from, const std::string& to) {
  std::string out = text;
  size_t at = line_at(out, from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// The text without the line that begins with `prefix` (a FILE header line: without its
// whole entry, up to the separator behind the content).
std::string without(const std::string& text, const std::string& prefix) {
  size_t at = line_at(text, prefix);
  EXPECT_NE(at, std::string::npos) << prefix;
  if (at == std::string::npos) return text;
  size_t end = text.find("\r\n", at) + 2;
  if (prefix.compare(0, 5, "FILE|") == 0) {
    const std::string separator(text.find("\r\n", at) - at, '-');
    end = text.find(separator + "\r\n", end + separator.size() + 2) + separator.size() + 2;
  }
  std::string out = text;
  out.erase(at, end - at);
  return out;
}

std::string body(const std::string& text) {
  size_t end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

// A level-4 event-log entry that holds the text.
bool in_event_log(const std::string& text) {
  std::vector<spy_eventlog_entry_t> entries(SPY_EVENTLOG_SIZE);
  int n = spy_eventlog_read(0, entries.data(), SPY_EVENTLOG_SIZE, nullptr);
  for (int i = 0; i < n; ++i)
    if (entries[i].level == SPY_MAJOR && strstr(entries[i].text, text.c_str()) != nullptr)
      return true;
  return false;
}

std::string file_header(uint32_t id) {
  char h[32];
  snprintf(h, sizeof h, "FILE|%10u|", id);
  return h;
}

// A line that holds `line` (the block and " line ") and `why`, at level 4 with an
// event-log entry.
void expect_logged(const std::string& line, const std::string& why) {
  bool logged = false;
  for (const std::string& l : qcnf_test::captured_logs())
    logged |= l.find(line) != std::string::npos && l.find(why) != std::string::npos;
  EXPECT_TRUE(logged) << line << why;
  EXPECT_TRUE(in_event_log(why)) << why;
}

std::string taken(const std::string& block, const std::string& id) {
  return " dropped - id " + id + " already taken by an earlier " + block + " line";
}

// Every block whose lines carry an id: the later of two lines with one id (the record
// B's line, its id damaged into A's) is dropped, A stays as it was, and the next save
// is the file without B's line and the lines that belong to it.
TEST_F(QcnfDuplicateId, TheFirstLineOfAnIdIsKeptAndTheSaveHoldsEveryOtherRecordOnce) {
  const uint32_t coa11 = CNF_FILE_USR_COA_BASE + 11, coa12 = CNF_FILE_USR_COA_BASE + 12;
  struct Case {
    const char* block;
    std::string id;                   // the id of both lines
    std::string a;                    // the beginning of A's line
    std::string b;                    // of B's line
    std::vector<std::string> with_b;  // lines that belong to B
  } cases[] = {
      {"MA", "2", "MA|  2|", "MA|  3|", {}},
      // Another account's line with the administrator's id never replaces it.
      {"MA", "0", "MA|  0|", "MA|  1|", {}},
      {"VC", "11", "VC| 11|", "VC| 12|", {}},
      {"PPD", "11", "PPD|   11|", "PPD|   12|", {}},
      // B's call forwarding and conference lines name a user that is not there.
      {"PPU", "11", "PPU|   11|", "PPU|   12|", {"PPUA|   12|", "CF|   12|", "PPCO|   12|"}},
      {"CONF", "10", "CONF| 10|", "CONF| 11|", {}},
      {"FILE", std::to_string(coa11), file_header(coa11), file_header(coa12), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b + " damaged into " + c.a);
    load(damaged(saved_, c.b, c.a));
    // The line is named by its number in the file (the lines of stored files counted).
    const size_t line_no = std::count(saved_.begin(), saved_.begin() + line_at(saved_, c.b), '\n');
    expect_logged(std::string(c.block) + " line " + std::to_string(line_no + 1) + " ",
                  taken(c.block, c.id));
    qcnf_mark_changed();
    ASSERT_EQ(qcnf_flush_config_file(), 1);
    std::string expected = without(saved_, c.b);
    for (const std::string& line : c.with_b) expected = without(expected, line);
    EXPECT_EQ(body(file_text()), body(expected));
  }
}

// The lines that follow a user's PPU line (PPUA, CF, PPCO) are taken once per user; when
// the first of two PPU lines of a UID was the damaged one, the undamaged user's own lines
// go with its dropped PPU line instead of being read into the user kept.
TEST_F(QcnfDuplicateId, LinesOfADroppedUserGoWithIt) {
  const std::string pin_default = qcnf_pp_default_credential();
  const std::string owned = " dropped - it belongs to the dropped PPU line of id 12";
  auto user = [](uint32_t uid) {
    QcnfPpUsr_t u{};
    EXPECT_EQ(qcnf_get_pp_usr(&u, uid), RV_OK) << "UID " << uid;
    return u;
  };
  struct Case {
    const char* what;
    std::string from, to;
    std::vector<std::string> logs;
    std::function<void()> check;
  } cases[] = {
      {"user 11's PPU line damaged into 12, the first of the two",
       "PPU|   11|",
       "PPU|   12|",
       {"PPU line", taken("PPU", "12"), "PPUA line", owned, "CF line", owned, "PPCO line", owned},
       [&] {
         EXPECT_EQ(qcnf_pp_usr_count(), 11);
         QcnfPpUsr_t u = user(12);
         EXPECT_STREQ(u.number, "2000011");  // user 11's record, under the id 12
         // Not user 12's PIN, key lock, call forwarding and conference settings.
         EXPECT_EQ(u.pin, pin_default);
         EXPECT_EQ(u.key_lock_pin, pin_default);
         EXPECT_EQ(u.cf_mode, 0);
         EXPECT_EQ(u.conf_server_mode, 0);
       }},
      {"user 12's PPUA line damaged into 11",
       "PPUA|   12|",
       "PPUA|   11|",
       {"PPUA line", taken("PPUA", "11")},
       [&] {
         QcnfPpUsr_t u = user(11);
         EXPECT_STREQ(u.pin, "100011");
         EXPECT_EQ(u.language, 11);
         EXPECT_EQ(user(12).pin, pin_default);
       }},
      {"user 12's CF line damaged into 8",
       "CF|   12|",
       "CF|    8|",
       {"CF line", taken("CF", "8")},
       [&] {
         EXPECT_STREQ(user(8).cf_dest, "3000008");
         EXPECT_EQ(user(12).cf_mode, 0);
       }},
      {"user 12's PPCO line damaged into 6",
       "PPCO|   12|",
       "PPCO|    6|",
       {"PPCO line", taken("PPCO", "6")},
       [&] {
         EXPECT_STREQ(user(6).conf_server_uri, "sips:conf-6@conference.example.org");
         EXPECT_EQ(user(12).conf_server_mode, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(damaged(saved_, c.from, c.to));
    for (size_t i = 0; i + 1 < c.logs.size(); i += 2) expect_logged(c.logs[i], c.logs[i + 1]);
    c.check();
  }
}

}  // namespace
