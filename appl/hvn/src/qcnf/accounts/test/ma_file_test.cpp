// The MA lines of the configuration file, the administrator's line of an uploaded file,
// and where the built-in administrator's initial password comes from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ma_fixture.h"
#include "qcnf_bf.h"

namespace {

// Passes the policy for the names used with it here: eleven characters from four classes, the most
// frequent one ('r') twice where five would be refused.
constexpr const char kPassword[] = "Tr0ub4dor&3";

// The MA block of a configuration file's text: from its header to its empty line.
std::string ma_block(const std::string& text) {
  size_t begin = text.find("  |id |flags   |permiss |");
  // When the header is missing, begin is npos and this search gives npos as well, so one check
  // afterwards covers both failures.
  size_t end = text.find("\r\n\r\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  // The end position is where the final "\r\n\r\n" starts; adding 4 keeps those characters, so
  // callers can check the last line end and the empty line too.
  return text.substr(begin, end + 4 - begin);
}

// The buffer has the size of a password field, so the longest password of 64 characters fits with
// its NUL.
std::string deciphered(const std::string& hex) {
  char out[QCNF_HVN_ACCOUNT_TEXT_SIZE];
  qcnf_util_decrypt_field(nullptr, 0, hex.c_str(), out, sizeof out);
  return out;
}

class MaFileTest : public MaFixture {};

TEST_F(MaFileTest, BlockWithOnlyTheAdministrator) {
  save_and_reload();
  // Header words plus padding give the column widths: "name" and 28 blanks make 32, "password" and
  // 120 blanks make 128. The rule below is as long as the header without its "\r\n", hence
  // head.size() - 2.
  const std::string head = "  |id |flags   |permiss |name" + std::string(28, ' ') + "|password" +
                           std::string(120, ' ') + "\r\n";
  const std::string block = ma_block(file_text());
  ASSERT_FALSE(block.empty());
  const std::string prefix = head + std::string(head.size() - 2, '-') + "\r\n" +
                             "MA|  0|00000003|00000006|hvn" + std::string(29, ' ') + "|";
  ASSERT_EQ(block.substr(0, prefix.size()), prefix);
  const std::string rest = block.substr(prefix.size());
  // The password column holds 128 hexadecimal digits, which is 64 bytes; the other 4 characters
  // are the line end and the empty line.
  ASSERT_EQ(rest.size(), 128u + 4u);
  EXPECT_EQ(rest.substr(128), "\r\n\r\n");
  // The first character outside the digit set must be the '\r' at 128, which proves that the whole
  // column is upper-case hexadecimal.
  EXPECT_EQ(rest.find_first_not_of("0123456789ABCDEF"), 128u);
  EXPECT_EQ(deciphered(rest.substr(0, 128)), admin_password());
  EXPECT_EQ(file_text().find(admin_password()), std::string::npos);
}

TEST_F(MaFileTest, LinesRoundTripByteForByte) {
  // Escaped characters, flag bits without a meaning of their own, permission bits beyond
  // read and write, a disabled account and a password of the longest length.
  std::string longest;
  const char pool[] = "A0bC2dE4fG6hI8jK9lM7nO5pQ3rS1tU!vW#xY%zB@cD&eF*gH(iJ)kL+mN=oP?qR";
  longest.assign(pool, 64);
  // ma_account takes permissions before flags, while the file line has flags first: this record is
  // written as "0000000d|80000006". 0xD includes the enabled bit 1, so the login further down can
  // succeed.
  QcnfHvnAccount_t a = ma_account("a|b^c", longest, 0x80000006u, 0xDu);
  ASSERT_EQ(qcnf_add_hvn_account(&a, ma_origin()), RV_OK);
  QcnfHvnAccount_t b = ma_account(std::string(32, 'z'), kPassword, QCNF_HVN_PERMISSION_READ, 0);
  ASSERT_EQ(qcnf_add_hvn_account(&b, ma_origin()), RV_OK);
  QcnfHvnAccount_t c = ma_account("viewer", kPassword);
  ASSERT_EQ(qcnf_add_hvn_account(&c, ma_origin()), RV_OK);
  ASSERT_EQ(qcnf_del_hvn_account(2, ma_origin()), RV_OK);  // a gap in the ids

  save_and_reload();
  const std::string first = file_text();
  const std::string block = ma_block(first);
  // '|' separates columns and '^' is the escape character, so "a|b^c" is written as "a^|b^^c".
  // Those 7 characters plus 25 blanks fill the 32 columns: the padding counts the escaped length,
  // not the length of the name.
  const std::string line_a = "MA|  1|0000000d|80000006|a^|b^^c" + std::string(25, ' ') + "|";
  const size_t at = block.find(line_a);
  ASSERT_NE(at, std::string::npos) << block;
  EXPECT_EQ(deciphered(block.substr(at + line_a.size(), 128)), longest);
  EXPECT_NE(block.find("MA|  3|00000001|00000006|viewer" + std::string(26, ' ') + "|"),
            std::string::npos);
  // Deleting id 2 leaves no line for it and does not renumber the later account, which still has
  // id 3. The count of 3 below is the administrator plus ids 1 and 3.
  EXPECT_EQ(block.find("MA|  2|"), std::string::npos);

  EXPECT_EQ(qcnf_get_num_hvn_account(), 3);
  // The ids compared here come from qcnf_add_hvn_account, which must have put them into the
  // records; ma_account had set them to -1.
  const QcnfHvnAccount_t* want[] = {&a, &c};
  for (const QcnfHvnAccount_t* w : want) {
    SCOPED_TRACE(w->name);
    QcnfHvnAccount_t got = ma_stored(w->id);
    EXPECT_EQ(got.id, w->id);
    EXPECT_EQ(got.flags, w->flags);
    EXPECT_EQ(got.permissions, w->permissions);
    EXPECT_STREQ(got.name, w->name);
    EXPECT_STREQ(got.password, w->password);
  }
  EXPECT_EQ(ma_login("a|b^c", longest), 0x80000006u);
  EXPECT_EQ(ma_login("hvn", admin_password()),
            QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);

  // Written again from what was read, the file is the same to the byte.
  qcnf_mark_changed();
  (void)qcnf_flush_config_file();
  EXPECT_EQ(file_text(), first);
}

TEST_F(MaFileTest, DamagedLinesAreDroppedWithALogLine) {
  const std::string pw(128, 'A');
  struct Case {
    std::string line;
    // 1 means that the line was recognised by its tag and is used up, even when it is then
    // dropped; 0 means that it is not an MA line. The tag is case sensitive, so "ma" gives 0.
    int taken;      // parse result
    int stored_id;  // slot that holds the line afterwards, -1 none
  };
  const std::string name = "|op" + std::string(30, ' ') + "|";
  // The order matters because the expected count runs on from case to case. The malformed lines
  // for id 6 come before the good one, so slot 6 is still free and a wrongly accepted line would
  // raise the count.
  const Case cases[] = {
      {"MA|  5|00000001|00000006" + name + pw, 1, 5},
      {"MA|abc|00000001|00000006" + name + pw, 1, -1},  // no id
      {"MA|   |00000001|00000006" + name + pw, 1, -1},
      {"MA|100|00000001|00000006" + name + pw, 1, -1},
      {"MA| -1|00000001|00000006" + name + pw, 1, -1},
      {"MA|  6|0000000x|00000006" + name + pw, 1, -1},   // flags not hexadecimal
      {"MA|  6|00000001|100000006" + name + pw, 1, -1},  // nine digits
      {"MA|  6|00000001|00000006|op", 1, -1},            // password column missing
      {"MA|  6|00000001", 1, -1},
      {"MA|  6|00000001|00000006" + name, 1, -1},  // password column empty
      {"MA|  6|00000001|00000006" + name + pw.substr(2), 1, -1},
      {"MA|  6|00000001|00000006" + name + pw + "|", 1, 6},
      {"MAX|7|00000001|00000006" + name + pw, 0, -1},  // another tag
      {"ma|  8|00000001|00000006" + name + pw, 0, -1},
  };
  // Removes the administrator as well, so that counting starts at 0.
  clear_hvn_accounts();
  int expected_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qcnf_test::clear_logs();
    // parse_ma_line takes a writable buffer, so it gets a copy and the table entry stays as it is.
    std::string copy = c.line;
    QcnfFileReader r(nullptr);
    EXPECT_EQ(parse_ma_line(copy.data(), r), c.taken);
    if (c.stored_id >= 0) {
      ++expected_count;
      EXPECT_EQ(ma_stored(c.stored_id).id, c.stored_id);
      EXPECT_STREQ(ma_stored(c.stored_id).name, "op");
    } else if (c.taken) {
      EXPECT_TRUE(qcnf_test::log_contains("dropped"));
    }
    EXPECT_EQ(qcnf_get_num_hvn_account(), expected_count);
  }
  // A second line with the same id is dropped: the first stays and is counted once.
  std::string again = "MA|  5|00000000|00000002|other" + std::string(27, ' ') + "|" + pw;
  QcnfFileReader r(nullptr);
  qcnf_test::clear_logs();
  EXPECT_EQ(parse_ma_line(again.data(), r), 1);
  EXPECT_EQ(qcnf_get_num_hvn_account(), expected_count);
  EXPECT_STREQ(ma_stored(5).name, "op");
  EXPECT_EQ(ma_stored(5).flags, 1u);
  EXPECT_TRUE(qcnf_test::log_contains("dropped - id 5 already taken by an earlier MA line"));
}

TEST_F(MaFileTest, UploadKeepsTheAdministratorOnceItsPasswordChanged) {
  char line[QCNF_LINE_SIZE];
  strcpy(line, "untouched");
  EXPECT_EQ(qcnf_int_patch_hvn_account(line, sizeof line), 0);  // initial password still set
  EXPECT_STREQ(line, "untouched");
  EXPECT_TRUE(
      qcnf_test::log_contains("hvn admin account not patched, contains still default value"));

  QcnfHvnAccount_t admin = ma_stored(0);
  // The flag asks for the password to be changed and is not kept with the account: the patched
  // line below shows flags 00000001.
  admin.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD;
  strcpy(admin.password, "Blue7Sky3");
  strcpy(admin.name, "root");
  ASSERT_EQ(qcnf_chg_hvn_account(&admin, ma_origin()), RV_OK);
  char small[40];
  // A full line needs 188 characters: 25 up to the name, 32 for the name, a '|', 128 digits and
  // the line end. This call must follow the password change, since before it the result would be 0
  // for another reason.
  EXPECT_EQ(qcnf_int_patch_hvn_account(small, sizeof small), 0);
  ASSERT_EQ(qcnf_int_patch_hvn_account(line, sizeof line), 1);
  const std::string patched = line;
  ASSERT_GE(patched.size(), 2u);
  EXPECT_EQ(patched.substr(patched.size() - 2), "\r\n");
  EXPECT_EQ(patched.substr(0, 25), "MA|  0|00000001|00000006|");

  // The line is the one the writer puts into the file, and reads back as the
  // administrator.
  save_and_reload();
  EXPECT_NE(file_text().find(patched), std::string::npos);
  // Id 0 has to be free, because a line whose id is already taken is dropped; it also means that
  // the administrator found afterwards can only come from this line.
  clear_hvn_accounts();
  std::string cut = patched.substr(0, patched.size() - 2);
  QcnfFileReader r(nullptr);
  ASSERT_EQ(parse_ma_line(cut.data(), r), 1);
  EXPECT_STREQ(ma_stored(0).name, "root");
  EXPECT_EQ(ma_login("root", "Blue7Sky3"), QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
}

TEST_F(MaFileTest, InitialPasswordSources) {
  const std::string file = password_file();
  const std::string target = hvn::settings::path("/elsewhere");
  struct Scenario {
    const char* what;
    std::function<void()> prepare;
    // The administrator's password afterwards: "file" (the file's content), "env", or
    // "unknown" (generated; not in the file).
    const char* source;
    const char* line;
    mode_t file_mode;  // 0: no file afterwards
  };
  const char kEnv[] = "Env1ron#Pw";
  // The scenarios build on each other and must stay in this order. The second reads the file that
  // the first one wrote, and the unusable setting replaces the valid one after the file was
  // removed, so a new file is written.
  const Scenario scenarios[] = {
      {"no setting, no file", [&] { unlink(file.c_str()); }, "file",
       "initial password of the built-in administrator 'hvn' written to ", 0600},
      {"file of an earlier start", [] {}, "file",
       "initial password of the built-in administrator 'hvn' kept in ", 0600},
      {"setting",
       [&] {
         unlink(file.c_str());
         setenv("HVN_ADMIN_PASSWORD", kEnv, 1);
       },
       "env", "taken from HVN_ADMIN_PASSWORD", 0},
      {"unusable setting", [&] { setenv("HVN_ADMIN_PASSWORD", std::string(65, 'p').c_str(), 1); },
       "file", "HVN_ADMIN_PASSWORD is not 1 to 64 printable ASCII characters - ignored", 0600},
      {"file readable by others",
       [&] {
         unsetenv("HVN_ADMIN_PASSWORD");
         unlink(file.c_str());
         qcnf_test::write_file(file, "Planted#Pw1\n");
         // 0644 has group and other bits (0644 & 077 is 044), so read_kept refuses the file
         // although its content is a usable password.
         chmod(file.c_str(), 0644);
       },
       "unknown", "not HVN's private password file", 0644},
      {"link to another file",
       [&] {
         unlink(file.c_str());
         qcnf_test::write_file(target, "Victim#Pw1\n");
         // O_EXCL makes the creation fail with EEXIST on a link, whether or not its target exists,
         // and read_kept then fails to open it because of O_NOFOLLOW. The generated password stays
         // in use without being written.
         ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
       },
       "unknown", "not HVN's private password file", 0},
      {"dangling link",
       [&] {
         unlink(file.c_str());
         unlink(target.c_str());
         ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
       },
       "unknown", "not HVN's private password file", 0},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    s.prepare();
    const std::string before = qcnf_test::read_file(file);
    spy_set_level(qcnf_get_log_module(), SPY_INFO);  // every line, to look for the password
    qcnf_test::clear_logs();
    reload();  // no configuration file: the factory step runs
    const std::string pw = ma_stored(0).password;
    EXPECT_TRUE(qcnf_test::log_contains(s.line));
    EXPECT_EQ(ma_login("hvn", pw), QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
    const std::string source = s.source;
    if (source == "file") {
      EXPECT_EQ(qcnf_test::read_file(file), pw + "\n");
      EXPECT_EQ(pw.size(), QCNF_HVN_GENERATED_PASSWORD_CHARS);
    } else if (source == "env") {
      EXPECT_EQ(pw, kEnv);
    } else {
      EXPECT_EQ(pw.size(), QCNF_HVN_GENERATED_PASSWORD_CHARS);
      EXPECT_EQ(qcnf_test::read_file(file), before);  // what was there stays untouched
      EXPECT_EQ(before.find(pw), std::string::npos);
    }
    struct stat st;
    if (s.file_mode == 0) {
      if (lstat(file.c_str(), &st) == 0) {
        // lstat looks at the link itself, so in the link scenarios this proves that the link was
        // neither replaced nor removed.
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      }
    } else {
      ASSERT_EQ(lstat(file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, s.file_mode);
    }
    for (const std::string& line : qcnf_test::captured_logs())
      EXPECT_EQ(line.find(pw), std::string::npos) << line;
  }
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);  // the dangling link did not create its target
}

TEST_F(MaFileTest, NoLogLineCarriesAPassword) {
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  qcnf_test::clear_logs();
  const char kSecret[] = "Zq8#Lm2$Vx";
  const char kSecret2[] = "Pk5!Rw9&Ty";
  QcnfHvnAccount_t a = ma_account("operator", kSecret);
  ASSERT_EQ(qcnf_add_hvn_account(&a, ma_origin()), RV_OK);
  // Starts with kSecret and contains "qwert", so the word list refuses it, and a refusal line that
  // quoted the password would be caught by the search for kSecret.
  QcnfHvnAccount_t weak = ma_account("other", "Zq8#Lm2$Vxqwert");  // refused by the policy
  EXPECT_NE(qcnf_add_hvn_account(&weak, ma_origin()), RV_OK);
  EXPECT_EQ(ma_login("operator", kSecret), QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
  EXPECT_EQ(ma_login("operator", kSecret2), 0u);
  QcnfHvnAccount_t chg = ma_stored(1);
  chg.flags |= QCNF_HVN_ACCOUNT_SET_PASSWORD | QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
  strcpy(chg.password, kSecret2);
  strcpy(chg.oldpassword, kSecret2);  // wrong, and equal to the new one
  // The old password given is wrong too, yet the result is "unchanged": the comparison of the new
  // password with the given old one decides here.
  EXPECT_EQ(qcnf_chg_hvn_account(&chg, ma_origin()), RV_HVN_ACCOUNT_PASSWORD_UNCHANGED);
  strcpy(chg.oldpassword, kSecret);
  ASSERT_EQ(qcnf_chg_hvn_account(&chg, ma_origin()), RV_OK);
  save_and_reload();
  ASSERT_EQ(ma_login("operator", kSecret2), QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE);
  std::vector<std::string> logs = qcnf_test::captured_logs();
  // Without any captured line the loop below would pass without checking anything.
  ASSERT_FALSE(logs.empty());
  for (const std::string& line : logs) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret2), std::string::npos) << line;
    EXPECT_EQ(line.find(admin_password()), std::string::npos) << line;
  }
}

}  // namespace
