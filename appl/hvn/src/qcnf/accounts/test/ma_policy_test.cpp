// Password policy of the management accounts: lengths, repeated characters, character
// classes, similarity to the name, the host, the old password and the word list; the
// similarity rule itself, the constant-time comparison and the generated password.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ma_fixture.h"

namespace {

class MaPolicyTest : public MaFixture {};

TEST_F(MaPolicyTest, PolicyTable) {
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  struct Case {
    const char* password;
    const char* old;
    const char* host;  // nullptr: host name unreadable
    CnfRetValue rv;
    const char* line;  // the refusal's own log line
  };
  const char* const host = kTestHost;
  const Case cases[] = {
      // lengths
      {"", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_SHORT, "password  too short"},
      {"Ab1!", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_SHORT, "password  too short"},
      {"Ab1!x", "", host, RV_OK, nullptr},  // five characters, four classes, none twice
      // repeated characters: at least length / 2 (rounded down) occurrences
      {"aA1!x", "", host, RV_OK, nullptr},  // 'a' and 'A' are different characters
      {"Ab1!A", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_MANY_SIMILAR_CHARS,
       "password contains too many similar characters"},
      {"aXa1a!a2", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_MANY_SIMILAR_CHARS,
       "password contains too many similar characters"},
      {"aXa1a!B2", "", host, RV_OK, nullptr},  // three of eight
      // character classes
      {"pass1word9", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password too weak"},
      {"Blue7Sky3", "", host, RV_OK, nullptr},
      {"Blue#Sky!", "", host, RV_OK, nullptr},
      // the account's name "operator"
      {"Operator#1", "", host, RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_NAME,
       "password similar to username"},
      {"rotarepo#1X", "", host, RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_NAME,
       "password similar to username"},
      {"oPeRaTo9!", "", host, RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_NAME,
       "password similar to username"},  // half of the positions equal
      // the host name
      {"Mgmt-Server-07!x", "", host, RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_HOST,
       "password similar to host name"},
      {"70-revres-tmgm#A", "", host, RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_HOST,
       "password similar to host name"},
      {"Mgmt-Server-07!x", "", nullptr, RV_OK, nullptr},
      {"Mgmt-Server-07!x", "", "", RV_OK, nullptr},
      // the old password
      {"Tr0ub4dor&3", "Tr0ub4dor&3", host, RV_HVN_ACCOUNT_PASSWORD_UNCHANGED,
       "password equal to old one"},
      {"3&rod4bu0rT", "Tr0ub4dor&3", host, RV_HVN_ACCOUNT_PASSWORD_TOO_SIMILAR,
       "password too similar to old password"},
      {"Tr0ub4dor&4", "Tr0ub4dor&3", host, RV_HVN_ACCOUNT_PASSWORD_TOO_SIMILAR,
       "password too similar to old password"},
      {"Blue7Sky3", "Tr0ub4dor&3", host, RV_OK, nullptr},
      // the word list, in any case and reversed
      {"xQWERTy9!", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password similar to qwert"},
      {"9!treWQx", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password similar to qwert"},
      {"Ab!23456", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password similar to 23456"},
      {"aSdXgQ7!", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password similar to asdfg"},
      {"x#CVN7yZ", "", host, RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, "password similar to cvn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    qcnf_test::clear_logs();
    EXPECT_EQ(hvn_account_password_policy(c.password, "operator", c.old, c.host), c.rv);
    if (c.line) {
      EXPECT_TRUE(qcnf_test::log_contains(c.line));
    }
  }
}

TEST_F(MaPolicyTest, SimilarityRule) {
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  struct Case {
    const char* a;
    const char* b;
    int similar;
  };
  const Case cases[] = {
      {"abc", "ABC", 1},          // equal ignoring case
      {"xxABCxx", "abc", 1},      // the first contains the second
      {"abc", "xxABCxx", 1},      // the second contains the first
      {"abcd", "abyz", 1},        // 2 of 4 positions equal
      {"abcd", "azzz", 0},        // 1 of 4
      {"ABcd", "abzz", 0},        // positions compare case sensitively
      {"abcdef", "abcxyz", 1},    // exactly half
      {"abcdefg", "abcxyzw", 0},  // 3 of 7
      {"abcdefgh", "abcd", 1},    // contained, though the positions alone would also do
      {"wxyzabc", "abcxyzw", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(password_similar(c.a, c.b), c.similar);
  }
  EXPECT_EQ(password_similar_either_way("9dcba", "abcd"), 1);  // reversed it holds "abcd"
  EXPECT_EQ(password_similar_either_way("9dxyz", "abcd"), 0);
  // A hit names the position counts, never the texts.
  qcnf_test::clear_logs();
  EXPECT_EQ(password_similar("qrst", "qrXY"), 1);
  EXPECT_TRUE(qcnf_test::log_contains("(2 of 4 positions equal)"));
  for (const std::string& line : qcnf_test::captured_logs()) {
    EXPECT_EQ(line.find("qrst"), std::string::npos) << line;
    EXPECT_EQ(line.find("qrXY"), std::string::npos) << line;
  }
}

TEST_F(MaPolicyTest, FieldComparisonIsThatOfTheTexts) {
  auto field = [](const std::string& text, char behind) {
    std::string f(QCNF_HVN_ACCOUNT_TEXT_SIZE, behind);
    f.replace(0, text.size(), text);
    if (text.size() < f.size()) f[text.size()] = '\0';
    return f;
  };
  const std::string full(QCNF_HVN_ACCOUNT_TEXT_SIZE, 'x');  // no terminator in the field
  struct Case {
    std::string a, b;
    int equal;
  };
  const Case cases[] = {
      {field("secret", 'A'), field("secret", 'B'), 1},  // bytes behind the NUL do not count
      {field("secret", 0), field("secreT", 0), 0},
      {field("secret", 0), field("secret2", 0), 0},
      {field("secret2", 0), field("secret", 0), 0},
      {field("", 'A'), field("", 0), 1},
      {full, full, 1},
      {full, field(std::string(64, 'x'), 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.c_str());
    EXPECT_EQ(hvn_account_text_equal(c.a.data(), c.b.data()), c.equal);
  }
}

TEST_F(MaPolicyTest, GeneratedPasswordsAreRandomAndPassThePolicy) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    char pw[QCNF_HVN_ACCOUNT_TEXT_SIZE];
    hvn_account_generate_password(pw);
    ASSERT_EQ(strlen(pw), QCNF_HVN_GENERATED_PASSWORD_CHARS);
    EXPECT_GE(strlen(pw), 12u);
    EXPECT_EQ(hvn_account_password_policy(pw, QCNF_HVN_ADMIN_NAME, "", kTestHost), RV_OK) << pw;
    seen.insert(pw);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(MaPolicyTest, HostNameIsTheMachinesUnlessReplaced) {
  char host[255];
  ASSERT_TRUE(hvn_account_host_name(host, sizeof host));
  EXPECT_STREQ(host, kTestHost);
  hvn_account_set_host_source(nullptr);
  char machine[256] = "";
  ASSERT_EQ(gethostname(machine, sizeof machine), 0);
  if (machine[0] == '\0') GTEST_SKIP() << "this machine has no host name";
  ASSERT_TRUE(hvn_account_host_name(host, sizeof host));
  EXPECT_EQ(std::string(host), std::string(machine).substr(0, 254));
}

}  // namespace
