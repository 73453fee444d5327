// Cipher suites per security level: the defaults, every check of a list and its code,
// the handed-out string and buffer sizes, the notification and TLS restart a change
// causes, the CS lines and the "cs" listings.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher_suites.h"
#include "sites_fixture.h"

namespace {

struct Lists {
  std::string tls12, tls13;
};

Lists valid_lists(int level) {
  char t12[4096], t13[512];
  EXPECT_EQ(qcnf_get_valid_cipher_suites(level, t12, sizeof t12, t13, sizeof t13), RV_OK);
  return {t12, t13};
}

size_t names(const std::string& list) {
  if (list.empty()) return 0;
  size_t n = 1;
  for (char c : list) n += c == ':';
  return n;
}

QcnfCipherSuites_t request(const char* text, uint8_t use_default = 0) {
  return {use_default, 0, const_cast<char*>(text)};
}

class CipherTest : public SitesFixture {};

TEST_F(CipherTest, EveryLevelStartsWithItsDefaults) {
  const size_t expected[3][2] = {{24, 3}, {18, 3}, {10, 3}};  // TLS 1.2 and TLS 1.3 names
  for (int level = 0; level < QCNF_CIPHER_LEVELS; ++level) {
    SCOPED_TRACE(level);
    Lists l = valid_lists(level);
    EXPECT_EQ(names(l.tls12), expected[level][0]);
    EXPECT_EQ(names(l.tls13), expected[level][1]);
    EXPECT_EQ(libvane_cnf_check_cipher_suite_string(l.tls12.c_str()), LIBVANE_CIPHER_OK);
    char buf[4096];
    QcnfCipherSuites_t cs{0, 0, buf};
    ASSERT_EQ(qcnf_get_cipher_suites_list(level, &cs, sizeof buf), RV_OK);
    EXPECT_EQ(cs.use_default, 1);
    EXPECT_EQ(static_cast<size_t>(cs.cnt), expected[level][0] + expected[level][1]);
    EXPECT_EQ(std::string(buf), l.tls13 + ":" + l.tls12);
  }
  Lists high = valid_lists(CNF_SEC_LEVEL_HIGH);
  EXPECT_EQ(high.tls13,
            "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(high.tls12.rfind("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:", 0), 0u);
  EXPECT_TRUE(saved_block("    |cnt|").empty()) << "levels on their defaults have no line";
}

TEST_F(CipherTest, EveryCheckOfAListHasItsCode) {
  const Lists before = valid_lists(1);
  struct Case {
    int level;
    std::string text;
    bool null_text;
    uint8_t use_default;
    CnfRetValue rv;
  };
  const Case cases[] = {
      {3, "AES128-SHA", false, 0, RV_NOT_FOUND},
      {-1, "AES128-SHA", false, 0, RV_NOT_FOUND},
      {1, "", true, 0, RV_NOT_FOUND},  // a list without a string
      {1, "", false, 0, RV_CIPHER_STRING_EMPTY},
      {1, std::string(3601, 'A'), false, 0, RV_CIPHER_STRING_TOO_LONG},
      {1, "AES128 SHA", false, 0, RV_CIPHER_STRING_INVALID_CHARS},
      {1, "AES128-SHA;", false, 0, RV_CIPHER_STRING_INVALID_CHARS},
      {1, "AES128-SHA:FOO", false, 0, RV_CIPHER_STRING_UNKNOWN_SUITE},
      {1, "AES128-SHA::AES256-SHA", false, 0, RV_CIPHER_STRING_UNKNOWN_SUITE},
      {1, "DES-CBC3-SHA", false, 0, RV_CIPHER_STRING_UNKNOWN_SUITE},
      {1, "AES128-SHA:AES128-SHA", false, 0, RV_CIPHER_STRING_DUPLICATE},
      {1, "AES128-SHA:FOO", false, 1, RV_CIPHER_STRING_UNKNOWN_SUITE},  // checked with defaults
      {1, "", true, 1, RV_NO_CHANGE},                                   // already on its defaults
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " '" << c.text.substr(0, 30) << "'");
    QcnfCipherSuites_t cs = request(c.null_text ? nullptr : c.text.c_str(), c.use_default);
    EXPECT_EQ(qcnf_set_cipher_suites_list(c.level, &cs, test_origin()), c.rv);
    EXPECT_TRUE(take_notes().empty());
  }
  char buf[16];
  QcnfCipherSuites_t out{0, 0, buf};
  EXPECT_EQ(qcnf_get_cipher_suites_list(3, &out, sizeof buf), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_get_valid_cipher_suites(3, buf, sizeof buf, nullptr, 0), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_set_cipher_suites_list(1, nullptr, test_origin()), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_is_changed(), 0);
  EXPECT_EQ(valid_lists(1).tls12, before.tls12) << "nothing was stored";
  EXPECT_EQ(valid_lists(1).tls13, before.tls13);
}

TEST_F(CipherTest, ListOfAnotherLevelIsSplitStoredAndAnnouncedWithoutRestart) {
  QcnfCvnConnect_t c{};
  ASSERT_EQ(qcnf_add_cvn_connect(&c, test_origin()), RV_OK);
  c.flags |= QCNF_CVN_CONNECTED_1;
  ASSERT_EQ(qcnf_chg_cvn_connect(&c, test_origin()), RV_OK);
  (void)qcnf_flush_config_file();
  take_notes();

  QcnfCipherSuites_t cs = request("ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256");
  ASSERT_EQ(qcnf_set_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &cs, test_origin()), RV_OK);
  auto notes = take_notes();
  ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_CIPHER_SUITES_PARAMS, test_origin(), 1u << 1))
      << "the current level is high: no TLS restart";
  QcnfCipherSuites_t sent = note_record<QcnfCipherSuites_t>(notes[0]);
  EXPECT_EQ(sent.use_default, 0);
  EXPECT_EQ(sent.cnt, 2);
  EXPECT_EQ(sent.cipher_string, nullptr);
  EXPECT_EQ(qcnf_is_changed(), 1);
  EXPECT_FALSE(qcnf_get_cvn_connect(&c, 1, 1) == 1 && (c.flags & QCNF_CVN_SSL_RESTART));

  Lists l = valid_lists(CNF_SEC_LEVEL_MEDIUM);
  EXPECT_EQ(l.tls12, "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(l.tls13, "TLS_AES_128_GCM_SHA256");
  char buf[256];
  QcnfCipherSuites_t out{9, 9, buf};
  ASSERT_EQ(qcnf_get_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &out, sizeof buf), RV_OK);
  EXPECT_EQ(out.use_default, 0);
  EXPECT_EQ(out.cnt, 2);
  EXPECT_STREQ(buf, "TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256");

  // The same list again, given in another order of versions, is no change.
  cs = request("TLS_AES_128_GCM_SHA256:ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(qcnf_set_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &cs, test_origin()), RV_NO_CHANGE);
  EXPECT_TRUE(take_notes().empty());

  // Buffers: the getter needs both lists, the ":" and the NUL.
  const size_t need = strlen(buf) + 1;
  EXPECT_EQ(qcnf_get_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &out, need - 1), RV_BUFFER_TOO_SMALL);
  EXPECT_EQ(qcnf_get_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &out, need), RV_OK);
  char t12[64], t13[64];
  EXPECT_EQ(qcnf_get_valid_cipher_suites(1, t12, l.tls12.size(), nullptr, 0), RV_BUFFER_TOO_SMALL);
  EXPECT_EQ(qcnf_get_valid_cipher_suites(1, t12, sizeof t12, t13, l.tls13.size()),
            RV_BUFFER_TOO_SMALL);
  EXPECT_EQ(qcnf_get_valid_cipher_suites(1, nullptr, 0, t13, l.tls13.size() + 1), RV_OK);
  EXPECT_STREQ(t13, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(qcnf_get_valid_cipher_suites(1, nullptr, 0, nullptr, 0), RV_NOT_FOUND);
  QcnfCipherSuites_t no_buffer{0, 0, nullptr};
  EXPECT_EQ(qcnf_get_cipher_suites_list(1, &no_buffer, 100), RV_NOT_FOUND);

  // One line in the file for the level with its own list; gone again on its defaults.
  EXPECT_EQ(saved_block("    |cnt|"),
            (std::vector<std::string>{
                "    |cnt|ciphersuites12|ciphersuites13", std::string(38, '-'),
                "CSME|  2|ECDHE-RSA-AES128-GCM-SHA256|TLS_AES_128_GCM_SHA256", ""}));
  restart_and_compare();
  EXPECT_EQ(valid_lists(1).tls12, "ECDHE-RSA-AES128-GCM-SHA256");
  ASSERT_EQ(qcnf_get_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &out, sizeof buf), RV_OK);
  EXPECT_EQ(out.use_default, 0);
  EXPECT_EQ(out.cnt, 2);

  cs = request(nullptr, 1);
  ASSERT_EQ(qcnf_set_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &cs, test_origin()), RV_OK);
  EXPECT_EQ(names(valid_lists(1).tls12), 18u);
  EXPECT_TRUE(saved_block("    |cnt|").empty());
  EXPECT_EQ(qcnf_set_cipher_suites_list(CNF_SEC_LEVEL_MEDIUM, &cs, test_origin()), RV_NO_CHANGE);
}

TEST_F(CipherTest, ChangeOfTheCurrentLevelMarksConnectedSitesForRestart) {
  QcnfCvnConnect_t c{};
  ASSERT_EQ(qcnf_add_cvn_connect(&c, test_origin()), RV_OK);
  c.flags |= QCNF_CVN_CONNECTED_2;
  ASSERT_EQ(qcnf_chg_cvn_connect(&c, test_origin()), RV_OK);
  take_notes();
  QcnfCipherSuites_t cs = request("TLS_AES_256_GCM_SHA384:ECDHE-ECDSA-AES256-GCM-SHA384");
  ASSERT_EQ(qcnf_set_cipher_suites_list(CNF_SEC_LEVEL_HIGH, &cs, test_origin()), RV_OK);
  auto notes = take_notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].group, QCNF_CIPHER_SUITES_PARAMS);
  EXPECT_EQ(notes[0].flags0, 1u << 2);
  EXPECT_EQ(notes[1].group, QCNF_CVN_CONNECT_PARAMS);
  EXPECT_EQ(notes[1].flags0, QCNF_MOD_CVN_CONNECT_SSL_RESTART);
  EXPECT_EQ(notes[1].origin, qcnf_queue);
  ASSERT_EQ(qcnf_get_cvn_connect(&c, 1, 1), 1);
  EXPECT_TRUE(c.flags & QCNF_CVN_SSL_RESTART);
  EXPECT_TRUE(qcnf_test::log_contains(
      "request cvn connection ssl reset due to changed cipher suites for active security level "
      "'high'"));

  // The TLS endpoints take exactly the current level's lists.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(qcnf_tls_apply_cipher_suites(ctx), LIBVANE_TLS_APPLIED);
  std::vector<std::string> in_use;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    in_use.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  EXPECT_EQ(in_use,
            (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"}));
  SSL_CTX_free(ctx);
}

TEST_F(CipherTest, CsListings) {
  QcnfCipherSuites_t cs = request("AES128-SHA:TLS_AES_128_GCM_SHA256:AES256-SHA");
  ASSERT_EQ(qcnf_set_cipher_suites_list(CNF_SEC_LEVEL_LEGACY, &cs, test_origin()), RV_OK);
  std::vector<std::string> out = con({"cs"});
  const std::vector<std::string> legacy = {
      "tls cipher suites",
      "------------------",
      " ",
      "tls cipher suite legacy:",
      "------------------------",
      "  default = no",
      "  cnt = 3",
      "  cipher string tls1_2:",
      "    AES128-SHA",
      "    AES256-SHA",
      "  cipher string tls1_3:",
      "    TLS_AES_128_GCM_SHA256",
      " ",
  };
  ASSERT_GE(out.size(), legacy.size());
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + legacy.size()), legacy);
  EXPECT_EQ(out[legacy.size()], "tls cipher suite medium:");
  EXPECT_EQ(out[legacy.size() + 2], "  default = yes");
  EXPECT_EQ(out[legacy.size() + 3], "  cnt = 21");
  EXPECT_EQ(out.back(), " ");
  // Header, three levels, and the closing line.
  EXPECT_EQ(out.size(), 3u + (legacy.size() - 3) + (7u + 21) + (7u + 13) + 1);

  out = con({"cs", "def"});
  ASSERT_EQ(out.size(), 3u + 4 + LIBVANE_DEFAULT_CIPHER_SUITES + 1);
  EXPECT_EQ(out[3], "nb. of default cipher suites = 27");
  EXPECT_EQ(out[5], "       hex code  | name                           | level    ");
  EXPECT_EQ(out[6], "  ==========================================================");
  EXPECT_EQ(out[7], "  [00] 0x13,0x02 | TLS_AES_256_GCM_SHA384         | high     ");
  EXPECT_EQ(out[7 + 26], "  [26] 0x00,0x35 | AES256-SHA                     | legacy   ");

  out = con({"cs", "supp"});
  ASSERT_EQ(out.size(), 3u + 4 + LIBVANE_SUPPORTED_CIPHER_SUITES + 1);
  EXPECT_EQ(out[3], "nb. of supported cipher suites = 76");
  EXPECT_EQ(out[5], "       hex code  | name                           ");
  EXPECT_EQ(out[6], "  ==================================================");
  EXPECT_EQ(out[7 + 75], "  [75] 0x00,0x41 | CAMELLIA128-SHA                ");
}

}  // namespace
