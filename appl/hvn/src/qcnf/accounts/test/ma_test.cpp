// Management accounts in the store: add, change and delete with their checks and
// notifications, the login check, the getter and the "qcnf ma" listing.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ma_fixture.h"

namespace {

// The login cases write near copies of this value out by hand, such as one ending in '4' and one a
// character short, so a new value here means new literals there.
constexpr const char kPassword[] = "Tr0ub4dor&3";
constexpr uint32_t kReadWrite = QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE;

// The tests rely on a store that starts with just the administrator in slot 0, so the first
// account added gets id 1.
class MaTest : public MaFixture {
 protected:
  // Adds an account and checks that it got the expected id.
  void add(QcnfHvnAccount_t a, int want_id) {
    // The record is taken by value, so the id written by the call stays in this copy and the
    // caller's record can be used again. A failed ASSERT here leaves only this helper; the test
    // that called it goes on.
    ASSERT_EQ(qcnf_add_hvn_account(&a, ma_origin()), RV_OK) << a.name;
    ASSERT_EQ(a.id, want_id) << a.name;
  }
};

TEST_F(MaTest, StartWithoutFileInstallsTheAdministrator) {
  EXPECT_EQ(qcnf_get_num_hvn_account(), 1);
  QcnfHvnAccount_t admin = ma_stored(0);
  EXPECT_EQ(admin.id, 0);
  // Compared for equality, so a further bit in the flags would fail as well as a missing one.
  EXPECT_EQ(admin.flags, QCNF_HVN_ACCOUNT_ENABLED | QCNF_HVN_ACCOUNT_INITIAL_PASSWORD);
  EXPECT_EQ(admin.permissions, kReadWrite);
  EXPECT_STREQ(admin.name, "hvn");
  EXPECT_EQ(admin.password, admin_password());
  EXPECT_EQ(ma_login("hvn", admin_password()), kReadWrite);
  EXPECT_EQ(qcnf_is_changed(), 1);  // the writer creates the file
}

TEST_F(MaTest, AddChecksTheRecord) {
  struct Case {
    const char* what;
    // Spoils one field of a record that is otherwise accepted, so the code that comes back belongs
    // to that field.
    std::function<void(QcnfHvnAccount_t&)> edit;
    CnfRetValue rv;
  };
  // 33 characters is one more than the longest name, and the 32 that fit are added at the end of
  // the test. The entries without an end fill the field to its last byte, so the length check has
  // to stop at the field size and not look for a NUL.
  const Case cases[] = {
      {"no permissions", [](QcnfHvnAccount_t& a) { a.permissions = 0; },
       RV_HVN_ACCOUNT_PERMISSION_INVALID},
      {"empty name", [](QcnfHvnAccount_t& a) { a.name[0] = '\0'; }, RV_HVN_ACCOUNT_NAME_EMPTY},
      {"33 characters", [](QcnfHvnAccount_t& a) { memset(a.name, 'n', 33); },
       RV_HVN_ACCOUNT_NAME_TOO_LONG},
      {"name without its end", [](QcnfHvnAccount_t& a) { memset(a.name, 'n', sizeof a.name); },
       RV_HVN_ACCOUNT_NAME_TOO_LONG},
      {"non-ASCII name", [](QcnfHvnAccount_t& a) { strcpy(a.name, "op\xC3\xA9rateur"); },
       RV_HVN_ACCOUNT_NAME_NOT_ASCII},
      {"line end in the name", [](QcnfHvnAccount_t& a) { strcpy(a.name, "oper\r\nator"); },
       RV_HVN_ACCOUNT_NAME_NOT_ASCII},
      {"empty password", [](QcnfHvnAccount_t& a) { a.password[0] = '\0'; },
       RV_HVN_ACCOUNT_PASSWORD_EMPTY},
      {"password without its end",
       [](QcnfHvnAccount_t& a) { memset(a.password, 'p', sizeof a.password); },
       RV_HVN_ACCOUNT_PASSWORD_TOO_LONG},
      {"non-ASCII password", [](QcnfHvnAccount_t& a) { strcpy(a.password, "Tr0ub4d\xC3\xB6r&3"); },
       RV_HVN_ACCOUNT_PASSWORD_NOT_ASCII},
      {"policy", [](QcnfHvnAccount_t& a) { strcpy(a.password, "Ab1!"); },
       RV_HVN_ACCOUNT_PASSWORD_TOO_SHORT},
      {"password like the name", [](QcnfHvnAccount_t& a) { strcpy(a.password, "operator#1X"); },
       RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_NAME},
      {"the administrator's name", [](QcnfHvnAccount_t& a) { strcpy(a.name, "hvn"); },
       RV_HVN_ACCOUNT_NAME_EXISTS},
      {"id set", [](QcnfHvnAccount_t& a) { a.id = 3; }, RV_HVN_ACCOUNT_ID_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so neither the edit nor an id written by the call reaches the next
    // one.
    QcnfHvnAccount_t a = ma_account("operator", kPassword);
    c.edit(a);
    // Kept because a refused call may still write the id. A record that comes in with -1 leaves
    // with 1, the lowest slot beside the administrator's 0, while the 3 of the last case stays 3.
    const int32_t given_id = a.id;
    EXPECT_EQ(qcnf_add_hvn_account(&a, ma_origin()), c.rv);
    // The proposed id stays in the caller's record; nothing is stored or announced.
    EXPECT_EQ(a.id, given_id == -1 ? 1 : given_id);
    EXPECT_EQ(qcnf_get_num_hvn_account(), 1);
    // Taking the notes also empties the list, so each case is judged by its own notifications.
    EXPECT_TRUE(take_notes().empty());
  }
  EXPECT_EQ(qcnf_add_hvn_account(nullptr, ma_origin()), RV_NOT_FOUND);

  // Write without read gets read too, in the caller's record and the stored one.
  QcnfHvnAccount_t a = ma_account("operator", kPassword, QCNF_HVN_PERMISSION_WRITE);
  // Filled in so that the empty field found in the stored record below shows it was dropped, not
  // merely never given.
  snprintf(a.oldpassword, sizeof a.oldpassword, "%s", "Blue7Sky3");
  ASSERT_EQ(qcnf_add_hvn_account(&a, ma_origin()), RV_OK);
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.permissions, kReadWrite);
  auto notes = take_notes();
  // ASSERT and not EXPECT, since notes[0] is read next and must exist.
  ASSERT_TRUE(one_note(notes, NH_CREATED, QCNF_HVN_ACCOUNT_PARAMS, ma_origin(),
                       QCNF_MOD_HVN_ACCOUNT_ADDED));
  QcnfHvnAccount_t sent = note_record<QcnfHvnAccount_t>(notes[0]);
  QcnfHvnAccount_t stored = ma_stored(1);
  // Compares whole records byte by byte, padding included, so the notification must carry an exact
  // copy of what is stored.
  EXPECT_EQ(memcmp(&sent, &stored, sizeof sent), 0);
  EXPECT_EQ(stored.permissions, kReadWrite);
  EXPECT_STREQ(stored.password, kPassword);
  EXPECT_STREQ(stored.oldpassword, "");  // a request field, never kept
  EXPECT_EQ(qcnf_get_num_hvn_account(), 2);
  // A 32-character name fits.
  add(ma_account(std::string(32, 'n'), kPassword), 2);
}

TEST_F(MaTest, TableHoldsOneHundredAccounts) {
  // Starts at 1 because the administrator holds id 0; the 99 accounts added here bring the table
  // to its 100.
  for (int id = 1; id < QCNF_MAX_HVN_ACCOUNTS; ++id) {
    char name[16];
    // Gives user01 to user99. The names must differ, as a name already in use is refused.
    snprintf(name, sizeof name, "user%02d", id);
    add(ma_account(name, kPassword, QCNF_HVN_PERMISSION_READ), id);
  }
  take_notes();
  QcnfHvnAccount_t extra = ma_account("extra", kPassword);
  EXPECT_EQ(qcnf_add_hvn_account(&extra, ma_origin()), RV_HVN_ACCOUNT_TABLE_FULL);
  EXPECT_TRUE(qcnf_test::log_contains("adding hvn account failed - already fully configured"));
  // Opens a gap in the middle of a full table, so the next add shows that a freed slot is found
  // again.
  ASSERT_EQ(qcnf_del_hvn_account(5, ma_origin()), RV_OK);
  // The same record goes in after its refusal, so the full table must not have left an id in it
  // that the add would reject, as it rejects the 3 in AddChecksTheRecord.
  add(extra, 5);  // the lowest free slot
  EXPECT_EQ(qcnf_get_num_hvn_account(), QCNF_MAX_HVN_ACCOUNTS);
}

TEST_F(MaTest, ChangeRules) {
  add(ma_account("operator", kPassword), 1);
  take_notes();
  // Read before the steps run, because they replace this password and the later ones still need it
  // as the old password.
  const std::string initial = admin_password();
  struct Step {
    const char* what;
    int id;
    std::function<void(QcnfHvnAccount_t&)> edit;
    CnfRetValue rv;
    // The change bits expected in the notification; 0 where the step must not send one.
    uint32_t bits;
  };
  // The steps build on each other and their order matters. The administrator becomes "root" in the
  // fourth, which makes "root" a taken name in the fifth, and the last step repeats the password
  // that the one before it set.
  const Step steps[] = {
      {"nothing", 1, [](QcnfHvnAccount_t&) {}, RV_NO_CHANGE, 0},
      {"administrator disabled", 0, [](QcnfHvnAccount_t& a) { a.flags = 0; },
       RV_HVN_ACCOUNT_DISABLE_NOT_ALLOWED, 0},
      {"administrator read only", 0,
       [](QcnfHvnAccount_t& a) { a.permissions = QCNF_HVN_PERMISSION_READ; },
       RV_HVN_ACCOUNT_PERMISSION_INVALID, 0},
      {"administrator write only: read is added", 0,
       [](QcnfHvnAccount_t& a) {
         // Read is added to the write-only request, which gives the permissions already stored. So
         // the notification names the name change alone.
         a.permissions = QCNF_HVN_PERMISSION_WRITE;
         strcpy(a.name, "root");
       },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_NAME},
      {"name of another account", 1, [](QcnfHvnAccount_t& a) { strcpy(a.name, "root"); },
       RV_HVN_ACCOUNT_NAME_EXISTS, 0},
      {"password carried without the set flag is ignored", 1,
       [](QcnfHvnAccount_t& a) {
         // "x" would not pass the password checks if they ran. Success with only the name bit
         // shows that the field was not looked at, and the stored password is compared after the
         // loop.
         strcpy(a.password, "x");
         strcpy(a.name, "oper");
       },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_NAME},
      {"disable and read only", 1,
       [](QcnfHvnAccount_t& a) {
         // Clears the enabled bit along with the permission change, so one call has to report both
         // in a single notification.
         a.flags = 0;
         a.permissions = QCNF_HVN_PERMISSION_READ;
       },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_ENABLED | QCNF_MOD_HVN_ACCOUNT_PERMISSION},
      {"weak new password", 1,
       [](QcnfHvnAccount_t& a) {
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
         strcpy(a.password, "pass1word9");
       },
       RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, 0},
      {"policy before the old password", 0,
       [](QcnfHvnAccount_t& a) {
         // Both passwords are bad here, so the code returned tells which check comes first: the
         // policy for the new one, then the old one.
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
         strcpy(a.password, "Ab1!");
         strcpy(a.oldpassword, "wrong");
       },
       RV_HVN_ACCOUNT_PASSWORD_TOO_SHORT, 0},
      {"old password empty", 0,
       [](QcnfHvnAccount_t& a) {
         // The old password needs no edit to be empty, since the request starts as a copy of the
         // stored record, which never holds one.
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
         strcpy(a.password, "Blue7Sky3");
       },
       RV_HVN_ACCOUNT_OLD_PASSWORD_EMPTY, 0},
      {"old password without its end", 0,
       [](QcnfHvnAccount_t& a) {
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
         strcpy(a.password, "Blue7Sky3");
         // Leaves no NUL in the field, so its length has to be bounded by the field size.
         memset(a.oldpassword, 'o', sizeof a.oldpassword);
       },
       RV_HVN_ACCOUNT_OLD_PASSWORD_TOO_LONG, 0},
      {"wrong old password", 0,
       [](QcnfHvnAccount_t& a) {
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
         strcpy(a.password, "Blue7Sky3");
         strcpy(a.oldpassword, "Wrong#Pass1");
       },
       RV_HVN_ACCOUNT_OLD_PASSWORD_WRONG, 0},
      {"old password is a prefix of the right one", 0,
       [&](QcnfHvnAccount_t& a) {
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
         strcpy(a.password, "Blue7Sky3");
         // The first 15 characters of the right password must not pass, so the comparison may not
         // stop at the end of the shorter text.
         snprintf(a.oldpassword, sizeof a.oldpassword, "%s", initial.substr(0, 15).c_str());
       },
       RV_HVN_ACCOUNT_OLD_PASSWORD_WRONG, 0},
      {"administrator's first password change", 0,
       [&](QcnfHvnAccount_t& a) {
         // The new password also ends the initial-password state, hence the must-change bit beside
         // the password bit.
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
         strcpy(a.password, "Blue7Sky3");
         snprintf(a.oldpassword, sizeof a.oldpassword, "%s", initial.c_str());
       },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_PASSWORD | QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE},
      {"same password again", 0,
       [](QcnfHvnAccount_t& a) {
         // Asks for a change without proof of the old password. The value equals the stored one,
         // so the set flag alone does not count as a change.
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
         strcpy(a.password, "Blue7Sky3");
       },
       RV_NO_CHANGE, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    qcnf_test::clear_logs();
    QcnfHvnAccount_t before = ma_stored(s.id);
    QcnfHvnAccount_t req = before;
    s.edit(req);
    // Copied after the edit because the call may rewrite the request.
    const QcnfHvnAccount_t given = req;
    EXPECT_EQ(qcnf_chg_hvn_account(&req, ma_origin()), s.rv);
    QcnfHvnAccount_t after = ma_stored(s.id);
    auto notes = take_notes();
    if (s.rv != RV_OK) {
      EXPECT_EQ(memcmp(&before, &after, sizeof after), 0);
      EXPECT_TRUE(notes.empty());
      // Only the no-change result promises an untouched request; for the other refusals just the
      // stored record is compared.
      if (s.rv == RV_NO_CHANGE) {
        EXPECT_EQ(memcmp(&req, &given, sizeof req), 0);
      }
      continue;
    }
    EXPECT_EQ(qcnf_is_changed(), 1);
    // This also means that the set and verify flags and the old password are gone from the
    // caller's record after a successful change, as the store keeps none of them.
    EXPECT_EQ(memcmp(&req, &after, sizeof req), 0);  // the stored record comes back
    ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_HVN_ACCOUNT_PARAMS, ma_origin(), s.bits));
    QcnfHvnAccount_t sent = note_record<QcnfHvnAccount_t>(notes[0]);
    EXPECT_EQ(memcmp(&sent, &after, sizeof sent), 0);
  }
  QcnfHvnAccount_t admin = ma_stored(0);
  EXPECT_STREQ(admin.name, "root");
  EXPECT_EQ(admin.permissions, kReadWrite);
  EXPECT_EQ(admin.flags, QCNF_HVN_ACCOUNT_ENABLED);  // the initial-password bit is gone
  EXPECT_EQ(ma_login("root", "Blue7Sky3"), kReadWrite);
  EXPECT_EQ(ma_login("root", initial), 0u);
  QcnfHvnAccount_t oper = ma_stored(1);
  EXPECT_STREQ(oper.name, "oper");
  EXPECT_STREQ(oper.password, kPassword);
  // Zero also shows that the refused weak password, which came after the disable step, left no
  // request flag behind.
  EXPECT_EQ(oper.flags, 0u);

  QcnfHvnAccount_t missing = ma_account("ghost", kPassword);
  // 7 is inside the table but holds no account, while 100 below is the first id past its end; both
  // give the same code.
  missing.id = 7;
  EXPECT_EQ(qcnf_chg_hvn_account(&missing, ma_origin()), RV_HVN_ACCOUNT_ID_INVALID);
  missing.id = QCNF_MAX_HVN_ACCOUNTS;
  EXPECT_EQ(qcnf_chg_hvn_account(&missing, ma_origin()), RV_HVN_ACCOUNT_ID_INVALID);
  EXPECT_EQ(qcnf_chg_hvn_account(nullptr, ma_origin()), RV_NOT_FOUND);
}

// The must-change flag of any account: taken as the request gives it, and cleared by a new
// password that its owner (who gave the old one) chose; a reset by another keeps it.
TEST_F(MaTest, MustChangeFlag) {
  // The bit that marks the administrator's initial password serves as the must-change flag for
  // other accounts too.
  constexpr uint32_t kMust = QCNF_HVN_ACCOUNT_INITIAL_PASSWORD;
  QcnfHvnAccount_t added = ma_account("viewer", kPassword);
  added.flags |= kMust;
  added.permissions = QCNF_HVN_PERMISSION_READ;
  add(added, 1);
  take_notes();
  struct Step {
    const char* what;
    std::function<void(QcnfHvnAccount_t&)> edit;
    CnfRetValue rv;
    uint32_t bits;  // of the notification
    bool must;      // the flag afterwards
  };
  // Each step starts from what the last one stored: the owner's change gives as old password the
  // one set by the reset before it. The last step leaves the flag set, so that the reload has
  // something to keep.
  const Step steps[] = {
      {"unchanged", [](QcnfHvnAccount_t&) {}, RV_NO_CHANGE, 0, true},
      {"reset by another, flag kept",
       [](QcnfHvnAccount_t& a) {
         // No verify flag is given, and that is what tells a reset by someone else from a change
         // by the owner.
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
         strcpy(a.password, "Reset7Lamp2");
       },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_PASSWORD, true},
      {"chosen by its owner",
       [](QcnfHvnAccount_t& a) {
         // The request still carries the must-change bit it copied from the store. The verified
         // old password outweighs it, so the flag ends up cleared.
         a.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
         strcpy(a.password, "Owner9Kite4");
         strcpy(a.oldpassword, "Reset7Lamp2");
       },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_PASSWORD | QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE, false},
      {"ticked again", [](QcnfHvnAccount_t& a) { a.flags |= QCNF_HVN_ACCOUNT_INITIAL_PASSWORD; },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE, true},
      {"unticked", [](QcnfHvnAccount_t& a) { a.flags &= ~QCNF_HVN_ACCOUNT_INITIAL_PASSWORD; },
       RV_OK, QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE, false},
      {"ticked once more",
       [](QcnfHvnAccount_t& a) { a.flags |= QCNF_HVN_ACCOUNT_INITIAL_PASSWORD; }, RV_OK,
       QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    QcnfHvnAccount_t req = ma_stored(1);
    s.edit(req);
    EXPECT_EQ(qcnf_chg_hvn_account(&req, ma_origin()), s.rv);
    auto notes = take_notes();
    if (s.rv == RV_OK)
      EXPECT_TRUE(one_note(notes, NH_MODIFIED, QCNF_HVN_ACCOUNT_PARAMS, ma_origin(), s.bits));
    else
      EXPECT_TRUE(notes.empty());
    // Checked after refused steps too, as the flag must then stand as it was.
    EXPECT_EQ((ma_stored(1).flags & kMust) != 0, s.must);
  }
  // Kept in the file: the next start reads it back.
  save_and_reload();
  EXPECT_EQ(ma_stored(1).flags & kMust, kMust);
}

TEST_F(MaTest, ChangeLogsWhatChangedButNoPassword) {
  // Set before the changes, so that info lines are among those searched below, both for the
  // expected texts and for passwords.
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  add(ma_account("operator", kPassword), 1);
  qcnf_test::clear_logs();
  QcnfHvnAccount_t req = ma_stored(1);
  // Assigned, not or-ed, so the enabled bit drops in the same request and the log line has to name
  // two changes.
  req.flags = QCNF_HVN_ACCOUNT_SET_PASSWORD;
  strcpy(req.password, "Blue7Sky3");
  ASSERT_EQ(qcnf_chg_hvn_account(&req, ma_origin()), RV_OK);
  EXPECT_TRUE(qcnf_test::log_contains("[01] changed cvn account (' enabled=no, password,')"));
  // Kept before the change, so the scan below can look for the replaced password as well as the
  // new one.
  const std::string first = admin_password();
  req = ma_stored(0);
  req.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
  strcpy(req.password, "Blue7Sky3");
  ASSERT_EQ(qcnf_chg_hvn_account(&req, ma_origin()), RV_OK);
  EXPECT_TRUE(
      qcnf_test::log_contains("chg_hvn_account(): admin account - initial password change"));
  // Covers the lines captured since clear_logs above, so both changes are searched for the new
  // password and the two old ones.
  for (const std::string& line : qcnf_test::captured_logs()) {
    EXPECT_EQ(line.find("Blue7Sky3"), std::string::npos) << line;
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(first), std::string::npos) << line;
  }
}

TEST_F(MaTest, DeleteRules) {
  add(ma_account("operator", kPassword), 1);
  take_notes();
  struct Case {
    int id;
    CnfRetValue rv;
    const char* line;
  };
  // The ids 100 and -1 lie just outside the table's 0 to 99, and 2 is inside it but unused. The
  // four share one result code, so the log line is what tells the reasons apart.
  const Case cases[] = {
      {0, RV_HVN_ACCOUNT_ID_INVALID, "built in administrator must not be deleted"},
      {100, RV_HVN_ACCOUNT_ID_INVALID, "deleting hvn account failed - id out of range: 100"},
      {-1, RV_HVN_ACCOUNT_ID_INVALID, "deleting hvn account failed - id out of range: -1"},
      {2, RV_HVN_ACCOUNT_ID_INVALID, "[02] deleting hvn account failed - does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Without this a line left by an earlier case could satisfy the check.
    qcnf_test::clear_logs();
    EXPECT_EQ(qcnf_del_hvn_account(c.id, ma_origin()), c.rv);
    EXPECT_TRUE(qcnf_test::log_contains(c.line));
    EXPECT_TRUE(take_notes().empty());
  }
  // Copied first, because the notification must carry the account as it was, and its slot is empty
  // after the delete.
  const QcnfHvnAccount_t before = ma_stored(1);
  ASSERT_EQ(qcnf_del_hvn_account(1, ma_origin()), RV_OK);
  auto notes = take_notes();
  ASSERT_TRUE(one_note(notes, NH_DELETED, QCNF_HVN_ACCOUNT_PARAMS, ma_origin(),
                       QCNF_MOD_HVN_ACCOUNT_DELETED));
  QcnfHvnAccount_t sent = note_record<QcnfHvnAccount_t>(notes[0]);
  EXPECT_EQ(memcmp(&sent, &before, sizeof sent), 0);
  // An id of -1 marks a slot without an account.
  EXPECT_EQ(ma_stored(1).id, -1);
  EXPECT_EQ(qcnf_get_num_hvn_account(), 1);
  EXPECT_EQ(ma_login("operator", kPassword), 0u);
  add(ma_account("operator", kPassword), 1);  // the name is free again
}

TEST_F(MaTest, LoginRefusals) {
  add(ma_account("operator", kPassword), 1);
  add(ma_account("reader", kPassword, QCNF_HVN_PERMISSION_READ | 0x100), 2);
  // Flags of 0 leave the account disabled, so below it is refused even with the right password.
  add(ma_account("sleeper", kPassword, kReadWrite, 0), 3);
  const std::string admin = admin_password();
  struct Case {
    std::string name, password;
    uint32_t permissions;
  };
  // Many refused pairs differ from a valid one by a single step: the case of a letter, a last
  // character, one character fewer or more. A comparison that ignores case or stops early would
  // let one of them in. The result is the account's permissions, or 0 for a refusal.
  const Case cases[] = {
      {"hvn", admin, kReadWrite},
      {"HVN", admin, 0},  // names compare case sensitively
      {"operator", kPassword, kReadWrite},
      {"Operator", kPassword, 0},
      {"operator ", kPassword, 0},
      {"operator", "Tr0ub4dor&4", 0},
      {"operator", "tr0ub4dor&3", 0},
      {"operator", "Tr0ub4dor&", 0},    // a prefix
      {"operator", "Tr0ub4dor&33", 0},  // longer
      {"operator", "", 0},
      {"operator", admin, 0},                                   // another account's password
      {"reader", kPassword, QCNF_HVN_PERMISSION_READ | 0x100},  // other bits as given
      {"sleeper", kPassword, 0},                                // disabled
      {"nobody", kPassword, 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.password);
    EXPECT_EQ(ma_login(c.name, c.password), c.permissions);
  }
  EXPECT_EQ(qcnf_check_access_hvn_account(nullptr), 0u);
  // Fields without their end compare over the whole field.
  QcnfHvnAccount_t unterminated{};
  memset(unterminated.name, 'n', sizeof unterminated.name);
  memset(unterminated.password, 'p', sizeof unterminated.password);
  EXPECT_EQ(qcnf_check_access_hvn_account(&unterminated), 0u);
}

TEST_F(MaTest, GetterCopiesConfiguredAccountsInIdOrder) {
  add(ma_account("one", kPassword), 1);
  add(ma_account("two", kPassword), 2);
  add(ma_account("three", kPassword), 3);
  // Leaves a gap at id 2, so that ids and positions in the output no longer agree.
  ASSERT_EQ(qcnf_del_hvn_account(2, ma_origin()), RV_OK);
  QcnfHvnAccount_t out[QCNF_MAX_HVN_ACCOUNTS];
  // Filled with a non-zero pattern, so the zeros found behind the last account must have been
  // written by the getter.
  memset(out, 0xAB, sizeof out);
  ASSERT_EQ(qcnf_get_hvn_account(out, 0, QCNF_MAX_HVN_ACCOUNTS), 3);
  EXPECT_EQ(out[0].id, 0);
  EXPECT_EQ(out[1].id, 1);
  EXPECT_EQ(out[2].id, 3);
  EXPECT_STREQ(out[2].name, "three");
  QcnfHvnAccount_t zero{};
  EXPECT_EQ(memcmp(&out[3], &zero, sizeof zero), 0);  // the rest of the range is zeroed
  // The start is an id and the count a number of ids to look at, so this covers id 1 alone.
  ASSERT_EQ(qcnf_get_hvn_account(out, 1, 1), 1);
  EXPECT_EQ(out[0].id, 1);
  // Looks at ids 2 to 6 and finds only 3, which goes to out[0]: the accounts are packed from the
  // front and the result is how many there are.
  ASSERT_EQ(qcnf_get_hvn_account(out, 2, 5), 1);
  EXPECT_EQ(out[0].id, 3);
  EXPECT_EQ(qcnf_get_hvn_account(out, 4, 5), 0);
  struct Bad {
    QcnfHvnAccount_t* out;
    int start, count;
    const char* line;
  };
  // Start ids just outside 0 to 99 and a count one above the table size. A refusal returns 0, the
  // same as a valid range without accounts, so only the log line shows the difference.
  const Bad bad[] = {
      {nullptr, 0, 1, "qcnf_get_hvn_account(): *account == NULL"},
      {out, 100, 1, "qcnf_get_hvn_account(): id invalid: 100"},
      {out, -1, 1, "qcnf_get_hvn_account(): id invalid: -1"},
      {out, 0, 101, "qcnf_get_hvn_account(): range invalid: 101"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    EXPECT_EQ(qcnf_get_hvn_account(b.out, b.start, b.count), 0);
    EXPECT_TRUE(qcnf_test::log_contains(b.line));
  }
}

TEST_F(MaTest, ConsoleListsAccountsWithoutPasswords) {
  // Disabled and read only, so that with the administrator's row the "e" and "pw" columns show
  // both of their marks.
  add(ma_account("reader", kPassword, QCNF_HVN_PERMISSION_READ, 0), 1);
  const std::string out = qcnf_console({"ma"});
  // The name and password columns are 32 wide, the longest name: "name" and 28 spaces, "password"
  // and 24. The rows below are padded to the same width, as with "reader" and 26 spaces.
  const std::string head = " id | e | name" + std::string(28, ' ') + " | pr | pw | password" +
                           std::string(24, ' ') + " ";
  // Level-7 lines of the store's key, as the other listings print, " " for an empty line.
  const std::vector<std::string> expected = {
      "hvn accounts (number: 2)",
      " ",
      "id   : account id",
      "e    : enabled",
      "pr   : permission 'read'",
      "pw   : permission 'write'",
      " ",
      head,
      std::string(head.size(), '-'),
      " 00 | X | hvn" + std::string(29, ' ') + " | X  | X  | ..." + std::string(29, ' ') + " ",
      " 01 | - | reader" + std::string(26, ' ') + " | X  | -  | ..." + std::string(29, ' ') + " ",
  };
  // The expected lines hold the bare text; the log prefix is checked on the raw output below.
  EXPECT_EQ(console_lines(out), expected) << out;
  std::istringstream in(out);
  // Runs over the raw output, so the lines that show as empty need the time stamp and "QCNF: " as
  // well.
  for (std::string line; std::getline(in, line);)
    EXPECT_TRUE(
        std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} .*QCNF: )")))
        << line;
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

}  // namespace
