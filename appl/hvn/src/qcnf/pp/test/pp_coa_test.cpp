// Per-user COA data: the getters that carry a user's COA text, the set that stores,
// replaces and deletes the user's COA file with the record, and the undo of a record
// change whose file step failed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "pp_set_util.h"
#include "qcnf_pp_coa.h"
#include "qcnf_sf.h"

namespace {

class PpCoaTest : public PpSetFixture {
 protected:
  void TearDown() override {
    qcnf_pp_coa_set_file_step(nullptr);
    PpSetFixture::TearDown();
  }
  static CnfRetValue set_coa(QcnfPpCoa_t& pp, const std::string& text, int del_dev = 0,
                             int del_usr = 0, uint32_t mode = 0) {
    snprintf(pp.coa_data, sizeof pp.coa_data, "%s", text.c_str());
    return qcnf_set_pp_coa(&pp, del_dev, del_usr, mode, pp_origin());
  }
  static QcnfPpCoa_t coa_pair(uint32_t n) {
    QcnfPpCoa_t pp{};
    static_cast<QcnfPp_t&>(pp) = pp_new_pair(n);
    return pp;
  }
};

uint32_t coa_file(uint32_t uid) { return QCNF_PP_COA_FILE_BASE + uid; }

// The stored COA file of a user: its name and content, or "<none>".
std::string stored_file(uint32_t uid, std::string* name = nullptr) {
  int32_t length = 0;
  if (qcnf_get_file_length(coa_file(uid), &length) != RV_OK) return "<none>";
  std::string content(static_cast<size_t>(length), '\0');
  QcnfFileContent_t f{};
  f.id = coa_file(uid);
  f.content = reinterpret_cast<uint8_t*>(content.data());
  EXPECT_EQ(qcnf_get_file_content(&f), RV_OK);
  if (name) *name = f.name;
  return content;
}

CnfRetValue put_file(uint32_t uid, const std::string& text) {
  std::string content = text;
  QcnfFileContent_t f{};
  f.id = coa_file(uid);
  snprintf(f.name, sizeof f.name, "other");
  f.length = static_cast<int32_t>(content.size());
  f.content = reinterpret_cast<uint8_t*>(content.data());
  return qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, nullptr);
}

CnfRetValue drop_file(uint32_t uid) {
  QcnfFileContent_t f{};
  f.id = coa_file(uid);
  return qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, nullptr);
}

TEST_F(PpCoaTest, GettersCarryTheTextOfFlaggedUsersOnly) {
  QcnfPpCoa_t pp = coa_pair(1);
  ASSERT_EQ(set_coa(pp, "language=3\nvolume=5\n"), RV_OK);
  const uint32_t uid = pp.usr.uid, ppn = pp.dev.ppn;
  std::string name;
  EXPECT_EQ(stored_file(uid, &name), "language=3\nvolume=5\n");
  EXPECT_EQ(name, "USR-PP-Config-" + std::to_string(uid) + ".coa");
  QcnfPpCoa_t got{};
  ASSERT_EQ(qcnf_get_pp_coa(&got, ppn, 0), RV_OK);
  EXPECT_NE(got.usr.flags & PP_USR_ZCM_DATA_FILE_EXISTS, 0u);
  EXPECT_STREQ(got.coa_data, "language=3\nvolume=5\n");
  QcnfPpCoa_t by_number{}, by_ipei{};
  ASSERT_EQ(qcnf_get_pp_by_number_coa(&by_number, pp.usr.number), RV_OK);
  EXPECT_STREQ(by_number.coa_data, got.coa_data);
  ASSERT_EQ(qcnf_get_pp_by_ipei_coa(&by_ipei, pp.dev.ipei), RV_OK);
  EXPECT_STREQ(by_ipei.coa_data, got.coa_data);
  QcnfPpCoaUsr_t usr{};
  ASSERT_EQ(qcnf_get_pp_usr_coa(&usr, uid), RV_OK);
  EXPECT_EQ(usr.uid, uid);
  EXPECT_STREQ(usr.coa_data, got.coa_data);

  // A user without the flag: an empty text even though a file is stored under its UID.
  QcnfPpCoa_t plain = coa_pair(2);
  ASSERT_EQ(set_coa(plain, ""), RV_OK);
  ASSERT_EQ(put_file(plain.usr.uid, "stray=1"), RV_OK);
  strcpy(got.coa_data, "left over");
  ASSERT_EQ(qcnf_get_pp_coa(&got, 0, plain.usr.uid), RV_OK);
  EXPECT_STREQ(got.coa_data, "");

  // A flagged user whose file is missing: not found and an empty text.
  ASSERT_EQ(drop_file(uid), RV_OK);
  EXPECT_EQ(qcnf_get_pp_coa(&got, ppn, 0), RV_NOT_FOUND);
  EXPECT_EQ(got.usr.uid, uid);
  EXPECT_STREQ(got.coa_data, "");

  // A file longer than 4096 bytes gives its first 4096.
  std::string big(5000, 'x');
  big.replace(4090, 10, "0123456789");
  ASSERT_EQ(put_file(uid, big), RV_OK);
  ASSERT_EQ(qcnf_get_pp_usr_coa(&usr, uid), RV_OK);
  EXPECT_EQ(std::string(usr.coa_data), big.substr(0, 4096));

  // Pages: every record with its text; a text that cannot be read is left empty.
  ASSERT_EQ(drop_file(uid), RV_OK);
  std::vector<QcnfPpCoa_t> page(3);
  EXPECT_EQ(qcnf_get_pp_range_coa(page.data(), 1, 1, 3), 2);
  EXPECT_STREQ(page[0].coa_data, "");
  EXPECT_EQ(page[2].usr.uid, 0);
  std::vector<QcnfPpCoaUsr_t> users(2);
  ASSERT_EQ(put_file(uid, "again=1"), RV_OK);
  EXPECT_EQ(qcnf_get_pp_usr_range_coa(users.data(), 1, 2), 2);
  EXPECT_STREQ(users[0].coa_data, "again=1");
  EXPECT_STREQ(users[1].coa_data, "");
}

TEST_F(PpCoaTest, SetStoresReplacesAndDeletesTheUsersFile) {
  QcnfPpCoa_t pp = coa_pair(1);
  ASSERT_EQ(set_coa(pp, "a=1"), RV_OK);
  const uint32_t uid = pp.usr.uid;
  take_notes();
  struct Step {
    const char* what;
    std::string text;
    const char* name;  // a new name changes the record
    CnfRetValue rv;
    const char* file;
  } steps[] = {
      {"same record, same text", "a=1", nullptr, RV_NO_CHANGE, "a=1"},
      {"same record, new text", "a=2", nullptr, RV_OK, "a=2"},
      {"new record, same text", "a=2", "Renamed", RV_OK, "a=2"},
      {"empty text: no data, file deleted", "", nullptr, RV_OK, "<none>"},
      {"no data twice", "", nullptr, RV_NO_CHANGE, "<none>"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    QcnfPpCoa_t req{};
    ASSERT_EQ(qcnf_get_pp_coa(&req, 0, uid), RV_OK);
    if (s.name) snprintf(req.usr.name, sizeof req.usr.name, "%s", s.name);
    EXPECT_EQ(set_coa(req, s.text), s.rv);
    EXPECT_EQ(stored_file(uid), s.file);
    QcnfPpUsr_t stored{};
    ASSERT_EQ(qcnf_get_pp_usr(&stored, uid), RV_OK);
    EXPECT_EQ((stored.flags & PP_USR_ZCM_DATA_FILE_EXISTS) != 0, !s.text.empty());
    if (s.name) {
      EXPECT_STREQ(stored.name, s.name);
    }
  }
  // The file step announces the file itself, with no originator, so the caller's module
  // hears of it too; the record's notification carries the caller's originator.
  take_notes();
  QcnfPpCoa_t req{};
  ASSERT_EQ(qcnf_get_pp_coa(&req, 0, uid), RV_OK);
  ASSERT_EQ(set_coa(req, "b=1"), RV_OK);
  std::vector<CnfNote> notes = take_notes();
  bool file_note = false, pp_note = false;
  for (const CnfNote& n : notes) {
    if (n.group == QCNF_FILE_PARAMS) file_note = n.origin == nullptr;
    if (n.group == QCNF_PP_PARAMS) pp_note = n.origin == pp_origin();
  }
  EXPECT_TRUE(file_note);
  EXPECT_TRUE(pp_note);
  // A user deleted with its device takes its file along.
  ASSERT_EQ(qcnf_get_pp_coa(&req, 0, uid), RV_OK);
  EXPECT_EQ(set_coa(req, "b=1", 1, 1), RV_OK);
  EXPECT_EQ(stored_file(uid), "<none>");
  EXPECT_EQ(qcnf_get_pp_usr(nullptr, uid), RV_NOT_FOUND);
}

// The file step that fails, and what another thread could do meanwhile.
int g_probe_locked = -1;
CnfRetValue failing_step(QcnfFileContent_t*, int, XqId_t) {
  std::thread other([] {
    g_probe_locked = XM_WAIT(qcnf_get_mutex(), XT_NOWAIT) == KXP_OK ? 1 : 0;
    if (g_probe_locked == 1) XM_POST(qcnf_get_mutex());
  });
  other.join();
  return RV_FILE_ERROR;
}

TEST_F(PpCoaTest, FailedFileStepUndoesTheChangeWithTheMutexHeldThroughout) {
  QcnfPpCoa_t existing = coa_pair(1);
  ASSERT_EQ(set_coa(existing, "x=1"), RV_OK);
  QcnfPp_t unbound = pp_new_device(2);
  ASSERT_EQ(set(unbound), RV_OK);
  take_notes();
  const uint32_t keep = QCNF_PP_TS_ALL_KEEP;  // the undo writes the old stamps back
  struct Case {
    const char* what;
    QcnfPpCoa_t req;
  };
  std::vector<Case> cases;
  {
    Case changed{"stored user changed", {}};
    ASSERT_EQ(qcnf_get_pp_coa(&changed.req, 0, existing.usr.uid), RV_OK);
    snprintf(changed.req.usr.name, sizeof changed.req.usr.name, "Changed");
    cases.push_back(changed);
  }
  cases.push_back({"new device and new user", coa_pair(3)});
  {
    Case linked{"new user linked to a stored device", {}};
    ASSERT_EQ(qcnf_get_pp_dev(&linked.req.dev, unbound.dev.ppn), RV_OK);
    linked.req.dev.rel_type = PP_REL_FIXED;
    pp_fill_user(linked.req, 4);
    linked.req.usr.rel_type = PP_REL_FIXED;
    linked.req.usr.ppn = static_cast<int32_t>(unbound.dev.ppn);
    cases.push_back(linked);
  }
  {
    Case alone{"new user alone", {}};
    pp_fill_user(alone.req, 5);
    cases.push_back(alone);
  }
  qcnf_pp_coa_set_file_step(failing_step);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = snapshot();
    const int users = qcnf_pp_usr_count(), devices = qcnf_pp_dev_count();
    g_probe_locked = -1;
    EXPECT_EQ(set_coa(c.req, "y=2", 0, 0, keep), RV_FILE_ERROR);
    EXPECT_EQ(g_probe_locked, 0) << "the mutex was free during the file step";
    EXPECT_EQ(qcnf_pp_usr_count(), users);
    EXPECT_EQ(qcnf_pp_dev_count(), devices);
    EXPECT_EQ(snapshot(), before) << "the PP change was not taken back exactly";
    take_notes();
  }
  EXPECT_EQ(stored_file(existing.usr.uid), "x=1");
}

}  // namespace
