// Client-interface certificate, key and pass phrase: the setter's checks and change bits,
// the getter's copies, the enciphered LOPW/LOCELC/LOCEPK lines read back after a restart
// (checked with the openssl tool on certificates made for the test), the consistency
// rules of the writer, the reader's limits, and the "sc" console word with its test
// identities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qcnf_bf.h"
#include "qcnf_cert.h"
#include "sites_fixture.h"

namespace {

using qcnf_test::read_file;
using qcnf_test::run_capture;
using qcnf_test::write_file;

// Runs a shell command in dir and returns its output; the test fails when it fails.
std::string sh(const std::string& dir, const std::string& cmd) {
  int status = 0;
  std::string out = run_capture("cd '" + dir + "' && " + cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  return out;
}

// A CA and a server certificate it issued, the server's key enciphered under a pass
// phrase; made with the openssl tool for this test.
struct Pki {
  std::string dir;
  std::string ca, leaf, key;
  static constexpr const char* kPass = "axi key pass 1";
  explicit Pki(const std::string& d) : dir(d) {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256";
    sh(dir, "openssl req -x509" + ec + " -nodes -keyout ca.key -out ca.pem -subj /CN=test-ca" +
                " -days 2");
    sh(dir, "openssl req" + ec + " -keyout leaf.key -passout 'pass:" + kPass +
                "' -out leaf.csr -subj /CN=hvn-axi-server");
    sh(dir,
       "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
       "leaf.pem -days 2");
    ca = read_file(dir + "/ca.pem");
    leaf = read_file(dir + "/leaf.pem");
    key = read_file(dir + "/leaf.key");
  }
};

// Subjects of every certificate of a PEM chain, as openssl prints them.
std::string subjects(const std::string& dir, const std::string& chain) {
  write_file(dir + "/chain.pem", chain);
  return sh(dir,
            "openssl crl2pkcs7 -nocrl -certfile chain.pem | openssl pkcs7 -print_certs "
            "-noout | grep '^subject'");
}

// true when the key, opened with the pass phrase, belongs to the chain's first certificate.
bool key_matches(const std::string& dir, const std::string& chain, const std::string& key,
                 const std::string& pass) {
  write_file(dir + "/chain.pem", chain);
  write_file(dir + "/key.pem", key);
  std::string from_key = sh(dir, "openssl pkey -in key.pem -passin 'pass:" + pass + "' -pubout");
  std::string from_cert = sh(dir, "openssl x509 -in chain.pem -pubkey -noout");
  return !from_key.empty() && from_key == from_cert;
}

struct Stored {
  std::string pass, chain, key;
  uint32_t count = 0;
  int32_t key_set = 0;
};

Stored stored() {
  QcnfSysCertUrl_t r;
  EXPECT_EQ(qcnf_get_sys_https_axi_cert_url(&r), RV_OK);
  Stored s{r.private_key_password, r.local_certs ? r.local_certs : "",
           r.private_key ? r.private_key : "", r.num_local_certs, r.private_key_set};
  EXPECT_EQ(qcnf_free_sys_https_axi_cert_url_certs(&r), RV_OK);
  EXPECT_EQ(r.local_certs, nullptr);
  EXPECT_EQ(r.private_key, nullptr);
  return s;
}

// A request record over texts the test keeps alive.
struct Request {
  std::string pass, chain, key;
  uint32_t count = 0;
  int32_t key_set = 0;
  bool null_chain = false;
  QcnfSysCertUrl_t rec() {
    QcnfSysCertUrl_t r{};
    snprintf(r.private_key_password, sizeof r.private_key_password, "%s", pass.c_str());
    r.num_local_certs = count;
    r.local_certs = null_chain ? nullptr : chain.data();
    r.private_key_set = key_set;
    r.private_key = key.data();
    return r;
  }
};

// A syntactically whole certificate block of exactly `len` characters with its LF.
std::string fake_cert(size_t len) {
  const std::string head = "-----BEGIN CERTIFICATE-----\n";
  const std::string tail = "-----END CERTIFICATE-----\n";
  return head + std::string(len - head.size() - tail.size(), 'A') + tail;
}

class CertTest : public SitesFixture {
 protected:
  void SetUp() override {
    SitesFixture::SetUp();
    qcnf_cert_set_defaults();
  }
  void TearDown() override {
    qcnf_cert_set_defaults();
    SitesFixture::TearDown();
  }
  CnfRetValue set(Request& r) {
    QcnfSysCertUrl_t rec = r.rec();
    return qcnf_set_sys_https_axi_cert_url(&rec, test_origin());
  }
  Request full(const Pki& pki) {
    Request r;
    r.pass = Pki::kPass;
    r.chain = pki.leaf + pki.ca;
    r.count = 2;
    r.key = pki.key;
    r.key_set = 1;
    return r;
  }
};

TEST_F(CertTest, SetterRefusesBadRequestsAndStoresNothing) {
  const std::string cert = fake_cert(1200);
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += cert;
  std::string e_acute;
  for (int i = 0; i < 64; ++i) e_acute += "\xC3\xA9";  // 64 characters in 128 bytes
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    CnfRetValue rv;
  };
  const Case cases[] = {
      {"pass phrase of 64 characters", [&](Request& r) { r.pass = std::string(64, 'p'); }, RV_OK},
      {"pass phrase of 64 two-byte characters", [&](Request& r) { r.pass = e_acute; }, RV_OK},
      {"pass phrase of 65 characters", [&](Request& r) { r.pass = std::string(65, 'p'); },
       RV_CERT_PRIVATE_KEY_PASSWORD_TOO_LONG},
      {"count 11", [&](Request& r) { r.count = 11; }, RV_CERT_LOCAL_COUNT_INVALID},
      {"count 2, empty chain", [&](Request& r) { r.chain.clear(); }, RV_CERT_LOCAL_MISSING},
      {"count 2, no chain", [&](Request& r) { r.null_chain = true; }, RV_CERT_LOCAL_MISSING},
      {"chain without a whole certificate",
       [&](Request& r) { r.chain = "-----BEGIN CERTIFICATE-----\nAAAA\n"; }, RV_CERT_LOCAL_MISSING},
      {"eleven certificates", [&](Request& r) { r.chain = eleven; }, RV_CERT_LOCAL_COUNT_INVALID},
      {"chain of 40970 characters",
       [&](Request& r) { r.chain = cert + std::string(40970 - cert.size(), 'x'); },
       RV_CERT_LOCAL_TOO_LONG},
      {"chain of 40969 characters",
       [&](Request& r) { r.chain = cert + std::string(40969 - cert.size(), 'x'); }, RV_OK},
      {"certificate of 4097 characters", [&](Request& r) { r.chain = fake_cert(4097); },
       RV_CERT_LOCAL_TOO_LONG},
      {"certificate of 4096 characters", [&](Request& r) { r.chain = fake_cert(4096); }, RV_OK},
      {"key flag without key", [&](Request& r) { r.key.clear(); }, RV_CERT_PRIVATE_KEY_MISSING},
      {"key of 4097 characters", [&](Request& r) { r.key = std::string(4097, 'k'); },
       RV_CERT_PRIVATE_KEY_TOO_LONG},
      {"key of 4096 characters", [&](Request& r) { r.key = std::string(4096, 'k'); }, RV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qcnf_cert_set_defaults();
    (void)qcnf_flush_config_file();
    take_notes();
    Request r;
    r.pass = "pp";
    r.chain = cert + cert;
    r.count = 2;
    r.key = "key text";
    r.key_set = 1;
    c.change(r);
    EXPECT_EQ(set(r), c.rv);
    Stored s = stored();
    if (c.rv == RV_OK) {
      EXPECT_EQ(s.pass, r.pass);
      EXPECT_EQ(s.chain, r.chain);
      EXPECT_EQ(s.key, r.key);
      EXPECT_EQ(take_notes().size(), 1u);
      EXPECT_EQ(qcnf_is_changed(), 1);
    } else {
      EXPECT_EQ(s.pass, "");
      EXPECT_EQ(s.chain, "");
      EXPECT_EQ(s.key, "");
      EXPECT_EQ(s.count, 0u);
      EXPECT_TRUE(take_notes().empty());
      EXPECT_EQ(qcnf_is_changed(), 0);
    }
  }
  EXPECT_EQ(qcnf_set_sys_https_axi_cert_url(nullptr, test_origin()), RV_NO_CHANGE);
  EXPECT_EQ(qcnf_get_sys_https_axi_cert_url(nullptr), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_free_sys_https_axi_cert_url_certs(nullptr), RV_NOT_FOUND);
}

TEST_F(CertTest, ChangeBitsNotificationsAndCountOrFlagAlone) {
  const std::string cert = fake_cert(900);
  struct Step {
    const char* what;
    std::function<void(Request&)> change;
    CnfRetValue rv;
    uint32_t bits;
    const char* log;
  };
  Request r;
  const Step steps[] = {
      {"pass phrase", [](Request& q) { q.pass = "one"; }, RV_OK, QCNF_MOD_CERT_PASSWORD,
       "change local https axi cert url private key password=****"},
      {"chain set",
       [&](Request& q) {
         q.chain = cert;
         q.count = 1;
       },
       RV_OK, QCNF_MOD_CERT_LOCAL, "set local https axi cert url 'local cert' "},
      {"key set",
       [](Request& q) {
         q.key = "KEY1";
         q.key_set = 1;
       },
       RV_OK, QCNF_MOD_CERT_KEY, "set local https axi cert url 'private key'"},
      {"same again", [](Request&) {}, RV_NO_CHANGE, 0,
       "set local https axi cert url 'local cert' - stays unchanged"},
      {"key of the same length", [](Request& q) { q.key = "KEY2"; }, RV_OK, QCNF_MOD_CERT_KEY,
       "change local https axi cert url 'private key' (different content)"},
      {"everything",
       [&](Request& q) {
         q.pass = "two";
         q.chain = cert + cert;
         q.count = 2;
         q.key = "LONGER KEY";
       },
       RV_OK, QCNF_MOD_CERT_PASSWORD | QCNF_MOD_CERT_LOCAL | QCNF_MOD_CERT_KEY,
       "change local https axi cert url 'local cert' (different len)"},
      {"count alone", [](Request& q) { q.count = 3; }, RV_NO_CHANGE, 0, nullptr},
      {"chain deleted",
       [](Request& q) {
         q.chain.clear();
         q.count = 0;
       },
       RV_OK, QCNF_MOD_CERT_LOCAL, "delete local https axi cert url 'local cert' "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    qcnf_test::clear_logs();
    s.change(r);
    EXPECT_EQ(set(r), s.rv);
    if (s.log) {
      EXPECT_TRUE(qcnf_test::log_contains(s.log));
    }
    auto notes = take_notes();
    if (s.rv != RV_OK) {
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(qcnf_is_changed(), 0);
      continue;
    }
    if (!one_note(notes, NH_MODIFIED, QCNF_SYS_CERT_PARAMS, test_origin(), s.bits)) continue;
    auto sent = note_record<QcnfSysCertUrl_t>(notes[0]);
    EXPECT_STREQ(sent.private_key_password, r.pass.c_str());
    EXPECT_EQ(sent.num_local_certs, r.count);
    EXPECT_EQ(sent.private_key_set, r.key_set);
    // The store's own texts never leave it through a notification.
    EXPECT_EQ(sent.local_certs, nullptr);
    EXPECT_EQ(sent.private_key, nullptr);
    EXPECT_EQ(qcnf_is_changed(), 1);
    (void)qcnf_flush_config_file();
  }
  EXPECT_EQ(stored().count, 0u);
}

TEST_F(CertTest, GetterHandsOutOwnCopiesOnlyForWhatCountAndFlagSay) {
  const std::string cert = fake_cert(600);
  Request r;
  r.chain = cert;
  r.key = "KEY";
  r.count = 0;  // a chain stored with count 0, a key with a clear flag
  r.key_set = 0;
  ASSERT_EQ(set(r), RV_OK);
  QcnfSysCertUrl_t a;
  ASSERT_EQ(qcnf_get_sys_https_axi_cert_url(&a), RV_OK);
  EXPECT_EQ(a.local_certs, nullptr);
  EXPECT_EQ(a.private_key, nullptr);
  r.count = 1;
  r.key_set = 1;
  EXPECT_EQ(set(r), RV_NO_CHANGE);  // count and flag alone are no change
  QcnfSysCertUrl_t b, c;
  ASSERT_EQ(qcnf_get_sys_https_axi_cert_url(&b), RV_OK);
  ASSERT_EQ(qcnf_get_sys_https_axi_cert_url(&c), RV_OK);
  ASSERT_NE(b.local_certs, nullptr);
  ASSERT_NE(b.private_key, nullptr);
  EXPECT_NE(b.local_certs, c.local_certs);  // every copy is the caller's own
  b.local_certs[0] = 'X';
  EXPECT_EQ(std::string(c.local_certs), cert);
  EXPECT_EQ(qcnf_free_sys_https_axi_cert_url_certs(&b), RV_OK);
  EXPECT_EQ(qcnf_free_sys_https_axi_cert_url_certs(&c), RV_OK);
  EXPECT_EQ(stored().chain, cert);
}

TEST_F(CertTest, ChainKeyAndPassPhraseSurviveARestartEnciphered) {
  Pki pki(dir_);
  Request r = full(pki);
  ASSERT_EQ(set(r), RV_OK);
  std::vector<std::string> pw = saved_block("    |privatekeypassword");
  ASSERT_EQ(pw.size(), 4u);
  EXPECT_EQ(pw[0], "    |privatekeypassword" + std::string(256 - 18, ' '));
  EXPECT_EQ(pw[1], std::string(pw[0].size(), '-'));
  EXPECT_EQ(pw[2].substr(0, 5), "LOPW|");
  EXPECT_EQ(pw[2].size(), 5u + 256);
  std::vector<std::string> chain = saved_block("      |localcertchain");
  ASSERT_EQ(chain.size(), 5u);
  EXPECT_EQ(chain[1], std::string(21, '-'));
  for (int i : {2, 3}) {
    EXPECT_EQ(chain[i].substr(0, 7), "LOCELC|");
    EXPECT_EQ(chain[i].size(), 7u + 8192);
  }
  std::vector<std::string> key = saved_block("      |privatekey");
  ASSERT_EQ(key.size(), 4u);
  EXPECT_EQ(key[1], std::string(17, '-'));
  EXPECT_EQ(key[2].substr(0, 7), "LOCEPK|");
  // The file holds the block after WEB and before the cipher suites, and nothing in the
  // clear.
  std::string text = file_text();
  EXPECT_LT(text.find("WEB|"), text.find("LOPW|"));
  EXPECT_LT(text.find("LOCEPK|"), text.find("MA|"));
  EXPECT_EQ(text.find("BEGIN"), std::string::npos);
  EXPECT_EQ(text.find(Pki::kPass), std::string::npos);

  restart_and_compare();
  Stored s = stored();
  EXPECT_EQ(s.pass, Pki::kPass);
  EXPECT_EQ(s.chain, pki.leaf + pki.ca);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.key, pki.key);
  EXPECT_EQ(s.key_set, 1);
  EXPECT_EQ(subjects(dir_, s.chain), "subject=CN = hvn-axi-server\nsubject=CN = test-ca\n");
  EXPECT_EQ(sh(dir_, "openssl x509 -noout -subject -in chain.pem"),
            "subject=CN = hvn-axi-server\n");
  EXPECT_TRUE(key_matches(dir_, s.chain, s.key, s.pass));
  EXPECT_EQ(set(r), RV_NO_CHANGE);  // the same texts again after the restart
}

TEST_F(CertTest, InconsistentStateIsNotWrittenAndGoneAfterARestart) {
  const std::string cert = fake_cert(700);
  Request r;
  r.pass = "keep me";
  r.chain = cert;
  r.count = 1;
  r.key = "KEY";
  r.key_set = 1;
  ASSERT_EQ(set(r), RV_OK);
  EXPECT_EQ(take_notes().size(), 1u);
  (void)qcnf_flush_config_file();
  r.key_set = 0;  // the key stays stored, its flag is cleared
  EXPECT_EQ(set(r), RV_NO_CHANGE);
  EXPECT_TRUE(take_notes().empty());
  qcnf_test::clear_logs();
  save_and_reload();
  EXPECT_TRUE(qcnf_test::log_contains(
      "write url private key - private key is not set, but key pointer is not NULL"));
  EXPECT_EQ(file_text().find("LOCEPK|"), std::string::npos);
  EXPECT_EQ(file_text().find("LOCELC|"), std::string::npos);
  Stored s = stored();
  EXPECT_EQ(s.pass, "keep me");  // written before the rules are looked at
  EXPECT_EQ(s.chain, "");
  EXPECT_EQ(s.key, "");

  r.key_set = 1;
  ASSERT_EQ(set(r), RV_OK);
  r.count = 0;  // the chain stays stored with count 0
  EXPECT_EQ(set(r), RV_NO_CHANGE);
  qcnf_test::clear_logs();
  save_and_reload();
  EXPECT_TRUE(qcnf_test::log_contains(
      "write url local cert chain - number of certs = 0, but certs pointer is not NULL"));
  EXPECT_EQ(stored().key, "");
}

TEST_F(CertTest, ReaderTakesAtMostTenCertificatesAndDropsDamagedLines) {
  auto line = [](const char* tag, const std::string& text) {
    char hex[8193];
    qcnf_util_encrypt_field(nullptr, 0, text.c_str(), 4097, hex);
    return std::string(tag) + "|" + hex;
  };
  QcnfFileReader reader(nullptr);
  const std::string cert = fake_cert(500);
  for (int i = 0; i < 12; ++i) {
    std::string l = line("LOCELC", cert);
    EXPECT_EQ(parse_cert_line(l.data(), reader), 1);
  }
  std::string cut = line("LOCEPK", "KEY").substr(0, 500);
  EXPECT_EQ(parse_cert_line(cut.data(), reader), 1);
  char pw_hex[257];
  qcnf_util_encrypt_field(nullptr, 0, std::string(65, 'p').c_str(), 129, pw_hex);
  std::string long_pw = std::string("LOPW|") + pw_hex;
  EXPECT_EQ(parse_cert_line(long_pw.data(), reader), 1);
  std::string other = "LOCEXX|00";
  EXPECT_EQ(parse_cert_line(other.data(), reader), 0);
  Stored s = stored();
  EXPECT_EQ(s.count, 10u);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += cert;
  EXPECT_EQ(s.chain, ten);
  EXPECT_EQ(s.key_set, 0);
  EXPECT_TRUE(qcnf_test::log_contains("LOCELC line 0 dropped - too many certificates"));
  EXPECT_TRUE(qcnf_test::log_contains("LOCEPK line 0 dropped - field damaged"));
  EXPECT_TRUE(qcnf_test::log_contains("LOPW line 0 dropped - too long"));
  EXPECT_EQ(s.pass, "");
}

// Lines of a damaged or foreign file that split certificates elsewhere than at their end
// lines: the chain read from them is written again one certificate a line, and a piece
// too long for a line is left out, not written past the field.
TEST_F(CertTest, ReadLinesThatSplitCertificatesAreWrittenBackWithinTheField) {
  auto line = [](const char* tag, const std::string& text) {
    char hex[8193];
    qcnf_util_encrypt_field(nullptr, 0, text.c_str(), 4097, hex);
    return std::string(tag) + "|" + hex;
  };
  const std::string head = "-----BEGIN CERTIFICATE-----\n" + std::string(3000, 'A');
  const std::string tail = std::string(3000, 'B') + "-----END CERTIFICATE-----\n";
  const std::string next = fake_cert(600);
  QcnfFileReader reader(nullptr);
  for (const std::string& text : {head, tail, next}) {
    std::string l = line("LOCELC", text);
    ASSERT_EQ(parse_cert_line(l.data(), reader), 1);
  }
  ASSERT_EQ(stored().chain, head + tail + next);
  qcnf_test::clear_logs();
  save_and_reload();
  EXPECT_TRUE(qcnf_test::log_contains("local cert of 6054 characters not written"));
  Stored s = stored();
  EXPECT_EQ(s.chain, next) << "the certificate that fits a line comes back";
  EXPECT_EQ(s.count, 1u);
}

TEST_F(CertTest, ConsoleShowsTheStateAndInstallsTestIdentities) {
  EXPECT_EQ(con({"sc"}),
            (std::vector<std::string>{"system certificates:",
                                      "   no local certificate chain / private key set"}));
  EXPECT_EQ(con({"sc", "a"}),
            (std::vector<std::string>{"system certificates:",
                                      "   nb in local cert chain :  1  |  private key set : yes"}));
  auto notes = take_notes();
  one_note(notes, NH_MODIFIED, QCNF_SYS_CERT_PARAMS, qcnf_queue,
           QCNF_MOD_CERT_PASSWORD | QCNF_MOD_CERT_LOCAL | QCNF_MOD_CERT_KEY);
  Stored a = stored();
  EXPECT_EQ(subjects(dir_, a.chain), "subject=CN = hvn test identity a\n");
  EXPECT_TRUE(key_matches(dir_, a.chain, a.key, a.pass));
  EXPECT_EQ(a.key.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);  // under the phrase

  EXPECT_EQ(con({"sc", "b"})[1], "   nb in local cert chain :  2  |  private key set : yes");
  Stored b = stored();
  EXPECT_EQ(subjects(dir_, b.chain),
            "subject=CN = hvn test identity b\nsubject=CN = hvn test ca b\n");
  EXPECT_TRUE(key_matches(dir_, b.chain, b.key, b.pass));
  EXPECT_NE(b.pass, a.pass);
  write_file(dir_ + "/ca.pem", b.chain.substr(b.chain.find("-----BEGIN", 10)));
  write_file(dir_ + "/leaf.pem", b.chain);
  EXPECT_EQ(sh(dir_, "openssl verify -CAfile ca.pem leaf.pem"), "leaf.pem: OK\n");

  EXPECT_EQ(con({"sc", "c"})[1], "   no local certificate chain / private key set");
  Stored c = stored();
  EXPECT_EQ(c.pass, "");
  EXPECT_EQ(c.chain, "");
  EXPECT_EQ(c.key, "");
  take_notes();
}

}  // namespace
