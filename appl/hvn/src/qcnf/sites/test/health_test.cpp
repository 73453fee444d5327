// Health state, EULA confirmation and compliance confirmation: setters and codes, their
// notifications, the EU and COCO lines, the compliance text kept as a stored file, and
// the "st" and "coco" listings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qcnf_file.h"
#include "sites_fixture.h"

namespace {

// Runs the setters through ordered calls and checks three things after each: the return code, the
// queued notification and what the getter or the saved file then holds. The rows of a case table
// build on the state left by the row before, so their order matters. Notifications pile up until
// take_notes() fetches them, so one must be drained before the next call is judged. Health lives
// in memory only, the EULA version and the compliance switch travel through rows of the
// configuration file, and the compliance text travels through a stored file of its own.
class HealthTest : public SitesFixture {
 protected:
  QcnfHealthState_t health() {
    QcnfHealthState_t hs;
    qcnf_get_health_state(&hs);
    return hs;
  }
  CnfRetValue compliance(uint32_t enabled, const std::string& text) {
    // make_unique value-initialises the record, so unset bytes are zero. The record sits on the
    // heap because its text buffer has to take thousands of bytes.
    auto cc = std::make_unique<QcnfComplianceConfirm_t>();
    cc->enabled = enabled;
    snprintf(cc->text, sizeof cc->text, "%s", text.c_str());
    return qcnf_set_compliance_confirm(cc.get(), test_origin());
  }
  std::string stored_compliance_text() {
    auto cc = std::make_unique<QcnfComplianceConfirm_t>();
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. After a failure the zeroed record normally yields an empty string.
    EXPECT_EQ(qcnf_get_compliance_confirm(cc.get()), RV_OK);
    return cc->text;
  }
};

TEST_F(HealthTest, HealthSlotsAnnounceEveryChangeButAreNeverSaved) {
  EXPECT_EQ(con({"st"}), (std::vector<std::string>{"system health state:", "OK"}));
  struct Case {
    int32_t severity, reason;
    CnfRetValue rv;
  };
  // The second row repeats the first to get RV_NO_CHANGE. The later rows alter one field at a
  // time, which shows that a difference in either severity or reason counts as a change.
  const Case cases[] = {
      {QCNF_HEALTH_SEVERITY_WARNING, 7, RV_OK},
      {QCNF_HEALTH_SEVERITY_WARNING, 7, RV_NO_CHANGE},
      {QCNF_HEALTH_SEVERITY_WARNING, 8, RV_OK},  // only the reason
      {QCNF_HEALTH_SEVERITY_ERROR, 8, RV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.severity << "/" << c.reason);
    EXPECT_EQ(qcnf_set_health_state(QCNF_ENTITY_CVN_CONNECT, c.severity, c.reason), c.rv);
    auto notes = take_notes();
    if (c.rv != RV_OK) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    // The flag word has one bit per slot: 0x2 is bit 1, matching entity[1] below. This setter
    // takes no origin, so the notification carries qcnf_queue.
    ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_HEALTH_STATE_PARAMS, qcnf_queue, 0x2));
    QcnfHealthState_t sent = note_record<QcnfHealthState_t>(notes[0]), now = health();
    EXPECT_EQ(memcmp(&sent, &now, sizeof now), 0);
    EXPECT_EQ(now.entity[1].severity, c.severity);
    EXPECT_EQ(now.entity[1].reason, c.reason);
  }
  // Three accepted changes have not marked the store for writing, unlike the EULA confirmation in
  // the next test.
  EXPECT_EQ(qcnf_is_changed(), 0);
  EXPECT_TRUE(
      qcnf_test::log_contains("health state 'cvn connection state' changed: severity=error,"));
  // Once a slot holds a fault, its row replaces the "OK" line. The reason is printed as eight
  // digits, so 8 becomes 00000008.
  EXPECT_EQ(con({"st"}),
            (std::vector<std::string>{"system health state:",
                                      "cvn connection state           : error : 00000008"}));
  // Index 2 has no slot, so the call is refused before any severity or reason matters.
  EXPECT_EQ(qcnf_set_health_state(2, QCNF_HEALTH_SEVERITY_ERROR, 1), RV_NOT_FOUND);
  save_and_reload();
  EXPECT_EQ(health().entity[1].severity, 0) << "the health state starts clear";
}

TEST_F(HealthTest, EulaHoldsForTheConfirmedVersionOnly) {
  // With no version stored the row is just "EU|". The rule under the header is as long as the row,
  // not the header, hence three dashes here and eu.size() dashes further down.
  EXPECT_EQ(saved_block("  |version"), (std::vector<std::string>{"  |version", "---", "EU|", ""}));
  EXPECT_EQ(qcnf_get_eula_confirmed(), 0);
  // A refusal is recorded but confirms nothing, so a later confirmation still takes.
  ASSERT_EQ(eula_confirm_version(QCNF_EULA_DECLINED), RV_OK);
  EXPECT_EQ(qcnf_get_eula_confirmed(), 0);
  EXPECT_EQ(saved_block("EU|"), (std::vector<std::string>{"EU|-", ""}));
  // Discards what the refusal queued, so that one_note() sees the confirmation alone.
  // saved_block() has just flushed the store, so the change mark checked below can come only from
  // the confirmation.
  take_notes();
  ASSERT_EQ(eula_confirm_version(QCNF_VERSION_TEXT), RV_OK);
  auto notes = take_notes();
  ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_EULA_PARAMS, qcnf_queue, 0x1));
  QcnfEula_t sent = note_record<QcnfEula_t>(notes[0]);
  EXPECT_EQ(sent.confirmed, 1);
  EXPECT_STREQ(sent.version, QCNF_VERSION_TEXT);
  EXPECT_EQ(qcnf_is_changed(), 1);
  // Once the running version is confirmed, another version no longer replaces it: the call reports
  // no change and the stored text stays.
  EXPECT_EQ(eula_confirm_version("Tellura 9.0"), RV_NO_CHANGE);
  QcnfEula_t eula;
  qcnf_get_eula(&eula);
  EXPECT_STREQ(eula.version, QCNF_VERSION_TEXT);
  const std::string eu = std::string("EU|") + QCNF_VERSION_TEXT;
  EXPECT_EQ(saved_block("  |version"),
            (std::vector<std::string>{"  |version", std::string(eu.size(), '-'), eu, ""}));
  restart_and_compare();
  EXPECT_EQ(qcnf_get_eula_confirmed(), 1);

  // A file of another version: not confirmed, and its line stays until a confirmation.
  {
    QcnfLock lock;
    QcnfFileReader r(nullptr);
    // The string is a writable local because the parser takes a non-const pointer. The three
    // trailing blanks stand for column padding and are gone when the row is written again.
    std::string line = "EU|Tellura 8.2ZO1-VE01   ";
    ASSERT_EQ(qcnf_eu_parse_line(line.data(), r), 1);
  }
  EXPECT_EQ(qcnf_get_eula_confirmed(), 0);
  EXPECT_EQ(saved_block("EU|"), (std::vector<std::string>{"EU|Tellura 8.2ZO1-VE01", ""}));
  // A version with a column bar or a line end cannot break the EU line.
  ASSERT_EQ(eula_confirm_version("Tellura 8.4|x\ny"), RV_OK);
  // The version is cut at the bar and the rest is lost. The FAN and SYS rows differ: they escape a
  // bar and keep it.
  EXPECT_EQ(saved_block("EU|"), (std::vector<std::string>{"EU|Tellura 8.4", ""}));
}

TEST_F(HealthTest, ComplianceTextAndSwitch) {
  struct Case {
    const char* what;
    uint32_t enabled;
    std::string text;
    CnfRetValue rv;
    uint32_t flags;
  };
  // 5334 characters are far below the 8000 accepted later, so only the byte count, 5334 * 3 =
  // 16002, can cause the refusal.
  std::string wide;  // 5334 characters of three bytes: too many bytes
  for (int i = 0; i < 5334; ++i) wide += "\xE2\x82\xAC";
  // The flags column names exactly the fields that differ from the row before. "back to a short
  // text" keeps the switch at 1, so only the text flag is expected.
  const Case cases[] = {
      {"enabled without a text", 1, "", RV_COMPLIANCE_TEXT_EMPTY, 0},
      {"8001 characters", 0, std::string(8001, 'c'), RV_COMPLIANCE_TEXT_TOO_LONG, 0},
      {"16002 bytes", 0, wide, RV_COMPLIANCE_TEXT_TOO_LONG, 0},
      {"nothing to do", 0, "", RV_NO_CHANGE, 0},
      {"text and switch", 1, "Please confirm.", RV_OK,
       QCNF_MOD_COMPLIANCE_ENABLED | QCNF_MOD_COMPLIANCE_TEXT},
      {"the same again", 1, "Please confirm.", RV_NO_CHANGE, 0},
      {"switch only", 0, "Please confirm.", RV_OK, QCNF_MOD_COMPLIANCE_ENABLED},
      {"text only", 0, "Please read and confirm.", RV_OK, QCNF_MOD_COMPLIANCE_TEXT},
      {"8000 characters", 1, std::string(8000, 't'), RV_OK,
       QCNF_MOD_COMPLIANCE_ENABLED | QCNF_MOD_COMPLIANCE_TEXT},
      {"back to a short text", 1, "Confirm.", RV_OK, QCNF_MOD_COMPLIANCE_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the call, so that a refused row can be shown to leave the old text in place.
    const std::string before = stored_compliance_text();
    EXPECT_EQ(compliance(c.enabled, c.text), c.rv);
    auto notes = take_notes();
    if (c.rv != RV_OK) {
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(stored_compliance_text(), before);
      continue;
    }
    // The stored file of the text announces nothing of its own.
    ASSERT_TRUE(
        one_note(notes, NH_MODIFIED, QCNF_COMPLIANCE_CONFIRM_PARAMS, test_origin(), c.flags));
    EXPECT_EQ(stored_compliance_text(), c.text);
  }
  int32_t length = 0;
  ASSERT_EQ(qcnf_get_file_length(CNF_FILE_COMPLIANCE_INFO, &length), RV_OK);
  // "Confirm." is eight bytes: the file holds no terminator and nothing left over from the
  // 8000-character text before it.
  EXPECT_EQ(length, 8);
  EXPECT_EQ(qcnf_get_compliance_confirm(nullptr), RV_NOT_FOUND);
  // The row carries the switch only, as X or a blank. The text does not appear in it.
  EXPECT_EQ(saved_block("    |e"), (std::vector<std::string>{"    |e", "------", "COCO|X", ""}));
  EXPECT_EQ(con({"coco"}),
            (std::vector<std::string>{"compliance confirmation", "-----------------------",
                                      "   enabled : yes"}));

  // After a restart the text comes back from the stored file, the switch from COCO.
  restart_and_compare();
  auto cc = std::make_unique<QcnfComplianceConfirm_t>();
  ASSERT_EQ(qcnf_get_compliance_confirm(cc.get()), RV_OK);
  EXPECT_EQ(cc->enabled, 1u);
  EXPECT_STREQ(cc->text, "Confirm.");

  // Disabled with an empty text: the stored file goes.
  ASSERT_EQ(compliance(0, ""), RV_OK);
  EXPECT_EQ(qcnf_get_file_length(CNF_FILE_COMPLIANCE_INFO, &length), RV_NOT_FOUND);
  EXPECT_EQ(saved_block("COCO|"), (std::vector<std::string>{"COCO| ", ""}));
}

}  // namespace
