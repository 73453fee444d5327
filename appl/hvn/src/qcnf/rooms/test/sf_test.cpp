// Stored files: set and get with their time-stamp modes, notifications, the FILE block
// of the configuration file, the default template and the "qcnf fi" listing.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "pp_fixture.h"
#include "qcnf_sf.h"

namespace {

XqId_t origin() { return reinterpret_cast<XqId_t>(0x5F5F); }

QcnfFileContent_t file(uint32_t id, const char* name, std::string& content) {
  QcnfFileContent_t f{};
  f.id = id;
  snprintf(f.name, sizeof f.name, "%s", name);
  f.length = static_cast<int32_t>(content.size());
  f.content = reinterpret_cast<uint8_t*>(content.data());
  return f;
}

CnfRetValue set(uint32_t id, const char* name, std::string content, int mode = QCNF_TS_IF_CHANGED) {
  QcnfFileContent_t f = file(id, name, content);
  return qcnf_set_file_content(&f, mode, origin());
}

// The stored content, or "<none>".
std::string get(uint32_t id, std::string* name = nullptr, int32_t* ts = nullptr) {
  int32_t len = 0;
  if (qcnf_get_file_length(id, &len) != RV_OK) return "<none>";
  std::string content(static_cast<size_t>(len), '\0');
  QcnfFileContent_t f{};
  f.id = id;
  f.content = reinterpret_cast<uint8_t*>(content.data());
  if (qcnf_get_file_content(&f) != RV_OK) return "<get failed>";
  if (name) *name = f.name;
  if (ts) *ts = f.timestamp;
  return content;
}

class SfTest : public StoreFileFixture {
 protected:
  void SetUp() override {
    StoreFileFixture::SetUp();
    qcnf_sf_clear();  // without the default template unless a test wants it
  }
};

TEST_F(SfTest, SetFollowsTheTimeStampModesAndAnnouncesTheId) {
  struct Step {
    const char* what;
    const char* name;
    std::string content;
    int mode;
    CnfRetValue rv;
    uint32_t bits;
    int32_t stamp;
  };
  const uint32_t kAdded = QCNF_MOD_FILE_CONTENT | QCNF_MOD_FILE_NAME;
  const int32_t now = static_cast<int32_t>(g_fake_now);
  const Step steps[] = {
      {"new file, mode 1 keeps 0", "p.cfg", "a=1\n", QCNF_TS_KEEP, RV_OK, kAdded, 0},
      {"same again, mode 0", "p.cfg", "a=1\n", QCNF_TS_IF_CHANGED, RV_NO_CHANGE, 0, 0},
      {"same again, mode 2", "p.cfg", "a=1\n", QCNF_TS_ALWAYS, RV_OK, QCNF_MOD_FILE_TIMESTAMP, now},
      {"new name", "q.cfg", "a=1\n", QCNF_TS_IF_CHANGED, RV_OK,
       QCNF_MOD_FILE_NAME | QCNF_MOD_FILE_TIMESTAMP, now + 1},
      {"new content", "q.cfg", "a=2\n", QCNF_TS_IF_CHANGED, RV_OK,
       QCNF_MOD_FILE_CONTENT | QCNF_MOD_FILE_TIMESTAMP, now + 2},  // never behind now + 1
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(set(0, s.name, s.content, s.mode), s.rv);
    int32_t ts = -1;
    std::string name;
    EXPECT_EQ(get(0, &name, &ts), s.content);
    EXPECT_EQ(name, s.name);
    EXPECT_EQ(ts, s.stamp);
    auto notes = take_notes();
    if (s.bits == 0) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_FILE_PARAMS, origin(), s.bits));
    EXPECT_EQ(note_record<uint32_t>(notes[0]), 0u);
  }
}

TEST_F(SfTest, ZeroBytesDeletesAndInvalidRequests) {
  // Trailing zero bytes are cut, also in the caller's record.
  std::string padded("x=1\n\0\0\0", 7);
  QcnfFileContent_t f = file(3, "three", padded);
  ASSERT_EQ(qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, origin()), RV_OK);
  EXPECT_EQ(f.length, 4);
  EXPECT_EQ(get(3), "x=1\n");
  take_notes();
  // Only zero bytes: a delete, announced with bits 0x3.
  EXPECT_EQ(set(3, "three", std::string(5, '\0')), RV_OK);
  EXPECT_EQ(get(3), "<none>");
  auto notes = take_notes();
  ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_FILE_PARAMS, origin(),
                       QCNF_MOD_FILE_CONTENT | QCNF_MOD_FILE_NAME));
  EXPECT_EQ(set(3, "three", ""), RV_NOT_FOUND);
  int32_t len = 7;
  EXPECT_EQ(qcnf_get_file_length(3, &len), RV_NOT_FOUND);
  EXPECT_EQ(len, 0);

  for (uint32_t id : {21u, 0x10002u, 0x1C353u, 0x20004u, 0x20006u, 0x201FBu, 0x30008u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(set(id, "n", "c"), RV_FILE_ID_INVALID);
    EXPECT_EQ(qcnf_get_file_length(id, &len), RV_FILE_ID_INVALID);
  }
  for (uint32_t id : {20u, 0x10003u, 0x1C352u, 0x20005u, 0x20007u, 0x201FAu}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(set(id, "n", "c"), RV_OK);
  }
  QcnfFileContent_t no_content{};
  no_content.id = 1;
  no_content.length = 5;
  EXPECT_EQ(qcnf_set_file_content(&no_content, QCNF_TS_IF_CHANGED, origin()),
            RV_FILE_CONTENT_EMPTY);
  // A line break in the name would break the saved file.
  EXPECT_EQ(set(1, "bad\nname", "c"), RV_FILE_NAME_INVALID);
  take_notes();
  // The compliance text is stored but never announced.
  EXPECT_EQ(set(CNF_FILE_COMPLIANCE_INFO, "compliance", "text"), RV_OK);
  EXPECT_EQ(get(CNF_FILE_COMPLIANCE_INFO), "text");
  EXPECT_TRUE(take_notes().empty());
  EXPECT_EQ(qcnf_is_changed(), 1);
}

TEST_F(SfTest, FilesRoundTripThroughTheConfigurationFile) {
  const std::string with_nul("head\0mid\0\ntail", 14);
  struct Want {
    uint32_t id;
    const char* name;
    std::string content;
  };
  const std::vector<Want> files = {
      {0, "Default", "no final newline"},
      {5, "a|b^c|", "ends in newline\n"},
      {0x10005, "USR-PP-Config-3.coa", with_nul},
      {0x20010, "site 10", "CONF|  1|not a room line\r\nFILE|1|2|3|x\r\n-----\r\n"},
      {CNF_FILE_COMPLIANCE_INFO, "compliance", "GDPR text"},
      {6, "long line", std::string(20000, 'x') + "\n" + std::string(12000, 'y')},
  };
  for (const Want& w : files) ASSERT_EQ(set(w.id, w.name, w.content, QCNF_TS_ALWAYS), RV_OK);
  save_and_reload();

  std::string text = file_text();
  EXPECT_NE(text.find("|Default\r\n"), std::string::npos);
  EXPECT_NE(text.find("|a^|b^^c^|\r\n"), std::string::npos);
  EXPECT_NE(text.find("no final newline\r\n---"), std::string::npos);
  EXPECT_NE(text.find("ends in newline\n---"), std::string::npos);
  // The block ends with one empty line right before the digest line.
  size_t digest = text.rfind("\r\n", text.size() - 3);
  EXPECT_EQ(text.substr(digest - 2, 4), "\r\n\r\n");

  // New files were put first: the file lists them newest first.
  size_t at = 0;
  for (auto w = files.rbegin(); w != files.rend(); ++w) {
    size_t pos = text.find(std::string("|") + w->name + "\r\n");
    if (w->id == 5) pos = text.find("|a^|b^^c^|\r\n");
    ASSERT_NE(pos, std::string::npos) << w->name;
    EXPECT_GT(pos, at) << w->name;
    at = pos;
  }
  // Loading installed the missing default template besides them.
  EXPECT_EQ(qcnf_sf_count(), files.size() + 1);
  for (const Want& w : files) {
    SCOPED_TRACE(w.name);
    std::string name;
    EXPECT_EQ(get(w.id, &name), w.content);
    EXPECT_EQ(name, w.name);
  }
  // Loaded files keep the file's order: once the template is saved, a further round trip
  // writes the same file again.
  save_and_reload();
  std::string second = file_text();
  save_and_reload();
  EXPECT_EQ(file_text(), second);
}

// A save keeps the entries it wrote for the next one, which takes them again only when
// the files changed: every kind of change since is in the next file, and an unchanged
// store writes the same file.
TEST_F(SfTest, EveryChangeBetweenTwoSavesIsInTheSecond) {
  ASSERT_EQ(set(5, "five", "first five"), RV_OK);
  ASSERT_EQ(set(6, "six", "six to go"), RV_OK);
  ASSERT_EQ(set(8, "eight", "eight stays"), RV_OK);
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  const std::string before = file_text();
  struct Change {
    const char* what;
    uint32_t id;
    const char* name;
    std::string content;  // empty: deleted
    const char* in_file;
  };
  const std::vector<Change> changes = {
      {"content changed in place", 5, "five", "second five", "second five"},
      {"name changed in place", 8, "eight, renamed", "eight stays", "|eight, renamed\r\n"},
      {"deleted", 6, "six", std::string(3, '\0'), nullptr},
      {"added", 7, "seven", "new seven", "new seven"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(set(c.id, c.name, c.content), RV_OK);
    qcnf_mark_changed();
    ASSERT_EQ(qcnf_flush_config_file(), 1);
    const std::string text = file_text();
    if (c.in_file != nullptr) EXPECT_NE(text.find(c.in_file), std::string::npos);
  }
  const std::string text = file_text();
  for (const char* gone : {"first five", "six to go", "|eight\r\n"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  qcnf_mark_changed();
  EXPECT_EQ(qcnf_flush_config_file(), 0) << "an unchanged store wrote another file";
  EXPECT_NE(text, before);
  save_and_reload();
  EXPECT_EQ(get(5), "second five");
  EXPECT_EQ(get(6), "<none>");
  EXPECT_EQ(get(7), "new seven");
  std::string name;
  EXPECT_EQ(get(8, &name), "eight stays");
  EXPECT_EQ(name, "eight, renamed");
  // A load ends with the entries taken for the first save: a change after it is in it.
  ASSERT_EQ(set(7, "seven", "seven after the load"), RV_OK);
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  EXPECT_NE(file_text().find("seven after the load"), std::string::npos);
  EXPECT_EQ(file_text().find("new seven"), std::string::npos);
}

TEST_F(SfTest, SetRefusesWhatTheReaderWouldNotGiveBack) {
  struct Case {
    const char* what;
    std::string name;
    size_t length;
    CnfRetValue rv;
  } cases[] = {
      {"largest content", "big", static_cast<size_t>(CNF_FILE_MAX_LENGTH), RV_OK},
      {"one byte more", "big", static_cast<size_t>(CNF_FILE_MAX_LENGTH) + 1, RV_FILE_ERROR},
      {"name ending in a blank", "p.cfg ", 4, RV_FILE_NAME_INVALID},
      {"name with a line end", "p\r\nFILE|1|2|3|q", 4, RV_FILE_NAME_INVALID},
      {"name with inner and leading blanks", " p q.cfg", 4, RV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qcnf_sf_clear();
    EXPECT_EQ(set(1, c.name.c_str(), std::string(c.length, 'c')), c.rv);
    EXPECT_EQ(qcnf_sf_count(), c.rv == RV_OK ? 1u : 0u);
  }
  // What was accepted comes back unchanged after a restart.
  save_and_reload();
  std::string name;
  EXPECT_EQ(get(1, &name), "cccc");
  EXPECT_EQ(name, " p q.cfg");
}

// One FILE entry as the writer lays it out; the header columns are given as text.
std::string file_entry(const std::string& id, const std::string& ts, const std::string& length,
                       const std::string& name, const std::string& content) {
  std::string head = "FILE|" + id + "|" + ts + "|" + length + "|" + name;
  std::string sep(head.size(), '-');
  return head + "\r\n" + sep + "\r\n" + content + "\r\n" + sep + "\r\n";
}

TEST_F(SfTest, DamagedFileEntriesAreDroppedAndTheirContentSkipped) {
  // Each damaged entry announces content that holds a room line; the entry behind it
  // must load intact and no room may appear.
  const std::string planted =
      "CONF| 12|  0|  0|         5|probe|999|u|" + std::string(128, ' ') + "|    0|    0\r\n";
  const std::string big(static_cast<size_t>(CNF_FILE_MAX_LENGTH) + 1 - planted.size(), 'b');
  struct Case {
    const char* what;
    std::string entry;
  } cases[] = {
      {"damaged id", file_entry("  12x", "5", std::to_string(planted.size()), "x", planted)},
      {"id that names no file",
       file_entry("21", "5", std::to_string(planted.size()), "x", planted)},
      {"damaged time stamp", file_entry("3", "5y", std::to_string(planted.size()), "x", planted)},
      {"longer than a file may be",
       file_entry("3", "5", std::to_string(big.size() + planted.size()), "x", planted + big)},
  };
  const std::string good = file_entry("4", "7", "6", "after", "intact");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qcnf_sf_clear();
    clear_conf_rooms();
    std::string text = "\xEF\xBB\xBFMulti\r\n\r\n" + c.entry + good + "\r\n";
    FILE* f = fmemopen(text.data(), text.size(), "rb");
    ASSERT_NE(f, nullptr);
    {
      QcnfLock lock;
      qcnf_parse_config_file(f);
    }
    fclose(f);
    EXPECT_EQ(qcnf_get_num_conf_room(), 0) << "content read as a record";
    EXPECT_EQ(qcnf_sf_count(), 1u) << "only the intact entry";
    std::string name;
    int32_t ts = 0;
    EXPECT_EQ(get(4, &name, &ts), "intact");
    EXPECT_EQ(ts, 7);
    EXPECT_EQ(get(0), "<none>") << "a damaged id never becomes id 0";
  }
}

TEST_F(SfTest, TheStoreWritesOnlyUnderItsRoot) {
  const char* root = getenv("HVN_ROOT");
  ASSERT_NE(root, nullptr) << "a test process without a root of its own";
  ASSERT_EQ(root[0], '/');
  ASSERT_EQ(set(2, "p.cfg", "x=1\n"), RV_OK);
  save_and_reload();
  EXPECT_EQ(access((std::string(root) + "/var/opt/hvn/hvn_conf.md5").c_str(), F_OK), 0);
  EXPECT_EQ(hvn::settings::path("/var/opt/hvn"), std::string(root) + "/var/opt/hvn");
}

TEST_F(SfTest, DefaultTemplateIsInstalledWhenMissing) {
  qcnf_sf_clear();
  save_and_reload();  // a file without the template: loading installs it
  std::string name;
  int32_t ts = -1;
  std::string tpl = get(CNF_FILE_KESTREL_TEMPLATE, &name, &ts);
  EXPECT_EQ(name, "kestrel_template.txt");
  size_t len = 0;
  EXPECT_EQ(tpl, std::string(qcnf_sf_default_template(&len)));
  EXPECT_EQ(tpl.size(), len);
  for (const char* ph : {"%HVN_WEB_HTTPS_PORT%", "%HVN_IP_ADDR%", "%MDB_CVN_cloud_id%",
                         "%MDB_CVN_username%", "%MDB_CVN_password%"})
    EXPECT_NE(tpl.find(ph), std::string::npos) << ph;
  std::istringstream lines(tpl);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.substr(0, 1), "#") << line;
  EXPECT_EQ(qcnf_is_changed(), 1);

  // A template of the site's own is kept as it is.
  EXPECT_EQ(set(CNF_FILE_KESTREL_TEMPLATE, "kestrel_template.txt", "# mine\n"), RV_OK);
  save_and_reload();
  EXPECT_EQ(get(CNF_FILE_KESTREL_TEMPLATE), "# mine\n");
  EXPECT_EQ(qcnf_is_changed(), 0);
}

TEST_F(SfTest, UserFilesAreLeftOutWhilePpWritingIsOff) {
  ASSERT_EQ(set(0x10003, "USR-PP-Config-1.coa", "u1"), RV_OK);
  ASSERT_EQ(set(1, "profile", "p1"), RV_OK);
  qcnf_set_write_pp_settings(0);
  save_and_reload();
  qcnf_set_write_pp_settings(1);
  EXPECT_EQ(get(0x10003), "<none>");
  EXPECT_EQ(get(1), "p1");
}

TEST_F(SfTest, ManyUserFilesLoadInFileOrder) {
  for (uint32_t uid = 1; uid <= QCNF_PP_MAX_UID; ++uid) {
    ASSERT_EQ(set(CNF_FILE_USR_COA_BASE + uid, "u", "coa " + std::to_string(uid)), RV_OK);
    // The NH queue stands in for the NH task here: read it like a served queue.
    if (uid % 1000 == 0) take_notes();
  }
  take_notes();
  save_and_reload();
  EXPECT_EQ(qcnf_sf_count(), QCNF_PP_MAX_UID + 1);  // and the default template
  EXPECT_EQ(get(CNF_FILE_USR_COA_BASE + 4711), "coa 4711");
  EXPECT_EQ(get(CNF_FILE_USR_COA_BASE + QCNF_PP_MAX_UID), "coa 50000");
}

TEST_F(SfTest, ConsoleListsFilesAndRunsTestActions) {
  ASSERT_EQ(set(7, "seven", "7"), RV_OK);
  std::string out = qcnf_console({"fi", "a"});
  EXPECT_EQ(out,
            " id       | time stamp | length | name\n"
            "--------------------------------------\n"
            "        0 | " +
                std::to_string(g_fake_now) + " |     " + std::to_string(get(0).size()) +
                " | test.cfg\n"
                "        7 | " +
                std::to_string(g_fake_now) + " |      1 | seven\n");
  out = qcnf_console({"fi", "d"});
  EXPECT_EQ(out.find("test.cfg"), std::string::npos);
  out = qcnf_console({"fi", "i"});
  EXPECT_NE(out.find("| kestrel_template.txt"), std::string::npos);
  out = qcnf_console({"fi", "r"});
  EXPECT_EQ(out.find("kestrel_template.txt"), std::string::npos);
  auto notes = take_notes();
  ASSERT_GE(notes.size(), 4u);
  EXPECT_EQ(notes.back().origin, qcnf_queue);  // the console acts as the store itself
}

TEST_F(SfTest, ConsoleInitOfAnUnchangedTemplateStampsAndSavesNothing) {
  qcnf_int_update_file_settings();  // the default, as installed at the start
  QcnfFileContent_t f{};
  f.id = CNF_FILE_KESTREL_TEMPLATE;
  ASSERT_EQ(qcnf_get_file_content(&f), RV_OK);
  const int32_t stamp = f.timestamp;
  (void)qcnf_flush_config_file();
  take_notes();
  g_fake_now += 100;
  (void)qcnf_console({"fi", "i"});
  ASSERT_EQ(qcnf_get_file_content(&f), RV_OK);
  EXPECT_EQ(f.timestamp, stamp);
  EXPECT_EQ(qcnf_is_changed(), 0);
  EXPECT_TRUE(take_notes().empty());
  // A changed template is set back, announced as the store's own change.
  ASSERT_EQ(set(CNF_FILE_KESTREL_TEMPLATE, CNF_FILE_KESTREL_TEMPLATE_NAME, "# edited"), RV_OK);
  take_notes();
  (void)qcnf_console({"fi", "i"});
  size_t length = 0;
  const char* text = qcnf_sf_default_template(&length);
  EXPECT_EQ(get(CNF_FILE_KESTREL_TEMPLATE), std::string(text, length));
  auto notes = take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].origin, qcnf_queue);
}

}  // namespace
