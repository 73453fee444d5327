// Pieces of the QACL task that stand alone: the sequence numbers of a connection record,
// the secrets that message traces hide, the trace printer's pieces, and the reading of
// the installation's attribute key.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "doss.h"
#include "qacl_cipher.h"
#include "qacl_connection.h"
#include "qacl_conversion.h"
#include "qacl_main.h"
#include "qacl_test_env.h"
#include "spy.h"

namespace {

using namespace qacl_test;
using Qacl::QaclConnection_t;

QaclRequestCommon_t head(SIGSELECT signo, int32_t app_ref) {
  QaclRequestCommon_t h{};
  h.header.signo = signo;
  h.header.cvn_id = 7;
  h.header.app_ref = app_ref;
  return h;
}

TEST(QaclConnection, SequenceNumbersCountUpAndSkipThosePending) {
  QaclConnection_t c(7, QaclConnection_t::DISCONNECTED);
  EXPECT_EQ(c.next_free_seq(head(QACL_OPEN_REQ, 10)), 1) << "the Open of a fresh record";
  EXPECT_EQ(c.next_free_seq(head(QACL_GETSARI_REQ, 11)), 2);
  EXPECT_EQ(c.next_free_seq(head(QACL_PING_REQ, 12)), 3);
  c.erase_pending(2);
  EXPECT_EQ(c.next_free_seq(head(QACL_PING_REQ, 13)), 4) << "numbers only count up";
  // A number still pending where the counter stands is passed over.
  c.next_seq = 3;
  EXPECT_EQ(c.next_free_seq(head(QACL_LIMITS_REQ, 14)), 5);
  EXPECT_EQ(c.next_seq, 6);

  Qacl::QaclPendingEntry e{};
  EXPECT_FALSE(c.find_pending(0, &e)) << "numbers start at 1";
  EXPECT_FALSE(c.find_pending(2, &e));
  ASSERT_TRUE(c.find_pending(1, &e));
  EXPECT_EQ(e.header.signo, QACL_OPEN_REQ);
  EXPECT_EQ(e.header.app_ref, 10);
  ASSERT_TRUE(c.find_pending(5, &e));
  EXPECT_EQ(e.header.signo, QACL_LIMITS_REQ);
  EXPECT_EQ(e.header.app_ref, 14);

  c.init(8, QaclConnection_t::DISCONNECTED);
  EXPECT_TRUE(c.pending.empty());
  EXPECT_EQ(c.next_free_seq(head(QACL_OPEN_REQ, 20)), 1) << "a reopened site starts again";
}

// The counter wraps after the largest signed 32-bit number back to the smallest free
// one: never to 0 or a negative number, which a site's answer cannot name.
TEST(QaclConnection, SequenceNumbersWrapToTheFirstFreeNumberAfterTheLargest) {
  QaclConnection_t c(7, QaclConnection_t::DISCONNECTED);
  ASSERT_EQ(c.next_free_seq(head(QACL_OPEN_REQ, 10)), 1);
  ASSERT_EQ(c.next_free_seq(head(QACL_PING_REQ, 11)), 2);
  c.next_seq = INT32_MAX - 1;
  EXPECT_EQ(c.next_free_seq(head(QACL_PING_REQ, 12)), INT32_MAX - 1);
  EXPECT_EQ(c.next_free_seq(head(QACL_PING_REQ, 13)), INT32_MAX);
  EXPECT_EQ(c.next_free_seq(head(QACL_PING_REQ, 14)), 3) << "1 and 2 are still pending";
  EXPECT_EQ(c.next_seq, 4);
  // The largest number still pending where the counter stands is passed over too.
  c.erase_pending(INT32_MAX - 1);
  c.next_seq = INT32_MAX;
  EXPECT_EQ(c.next_free_seq(head(QACL_PING_REQ, 15)), 4);
  Qacl::QaclPendingEntry e{};
  ASSERT_TRUE(c.find_pending(INT32_MAX, &e));
  EXPECT_EQ(e.header.app_ref, 13);
  ASSERT_TRUE(c.find_pending(1, &e));
  EXPECT_EQ(e.header.signo, QACL_OPEN_REQ) << "the Open keeps its number";
}

std::string masked(std::string text) {
  Qacl::mask_secrets(text.data(), text.size());
  return text;
}

TEST(QaclTrace, EverySecretOfAMessageShowsAsStarsOfItsLength) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"the Open's password, escaped",
       "<Open cvnId=\"1\" username=\"u\" password=\"p&amp;w\" protocolVersion=\"53\" seq=\"1\" "
       "/>\n",
       "<Open cvnId=\"1\" username=\"u\" password=\"*******\" protocolVersion=\"53\" seq=\"1\" "
       "/>\n"},
      {"a user's passwords, in single quotes or holding '>'",
       "<CreatePPUser cvnId=\"1\" seq=\"2\">\n\t<user uid=\"1\" pin=\"QUJD\" sipPw='x>y' "
       "num=\"100\" keyLockPin = \"AB\" />\n</CreatePPUser>\n",
       "<CreatePPUser cvnId=\"1\" seq=\"2\">\n\t<user uid=\"1\" pin=\"****\" sipPw='***' "
       "num=\"100\" keyLockPin = \"**\" />\n</CreatePPUser>\n"},
      {"a handset's ac and uak",
       "<SetPPDevResp cvnId=\"1\" seq=\"3\"><pp ppn=\"5\" ac=\"1234\" uak=\"00FF\" s=\"1\"/>"
       "</SetPPDevResp>",
       "<SetPPDevResp cvnId=\"1\" seq=\"3\"><pp ppn=\"5\" ac=\"****\" uak=\"****\" s=\"1\"/>"
       "</SetPPDevResp>"},
      {"a private key, not a certificate",
       "<EventConfigURLCnf cvnId=\"1\"><url host=\"h\" password=\"PW\" privateKeyPassword=\"KP\">"
       "<localCertificates key=\"CERT\"/><privateKey key=\"-----BEGIN\"/></url>"
       "</EventConfigURLCnf>",
       "<EventConfigURLCnf cvnId=\"1\"><url host=\"h\" password=\"**\" privateKeyPassword=\"**\">"
       "<localCertificates key=\"CERT\"/><privateKey key=\"**********\"/></url>"
       "</EventConfigURLCnf>"},
      {"a text cut inside the value", "<Open cvnId=\"1\" password=\"secr",
       "<Open cvnId=\"1\" password=\"****"},
      {"no secret", "<GetSARIResp cvnId=\"3\" sari=\"1234567890\" seq=\"2\" />",
       "<GetSARIResp cvnId=\"3\" sari=\"1234567890\" seq=\"2\" />"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(masked(c.text), c.expected);
  }
}

TEST(QaclTrace, ALongTextIsCutAndLoggedInPieces) {
  QaclLevel level(0);
  take_logs();
  std::string text(70000, 'a');
  for (size_t i = 0; i < text.size(); i += 750) text[i] = 'b';  // marks every piece's start
  qacl_trace(Qacl::log_key(), SPY_INFO, "%s", text.c_str());
  std::vector<std::string> logs = take_logs("QACL");
  ASSERT_EQ(logs.size(), 1u + 89u);
  EXPECT_EQ(logs[0],
            "QACL:                          Trace comment too long 70000 > 66560. Truncating...");
  std::string joined;
  for (size_t i = 1; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i].compare(0, 7, "QACL: b"), 0) << i;
    joined += logs[i].substr(6);
  }
  EXPECT_EQ(logs[1].size() - 6, 750u);
  EXPECT_EQ(logs.back().size() - 6, 66559u - 88u * 750u);
  EXPECT_EQ(joined, text.substr(0, 66559));

  spy_set_level(Qacl::log_key(), SPY_MINOR);
  qacl_trace(Qacl::log_key(), SPY_INFO, "%s", "hidden");
  EXPECT_TRUE(take_logs("QACL").empty()) << "a level below the key's costs nothing";
}

// A key pair as a PEM file in the test folder.
// A key file of the given mode (the installation's are its user's alone).
std::string write_key(const char* name, EVP_PKEY* key, mode_t mode = 0600) {
  const std::string path = temp_dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (f) {
    EXPECT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    fclose(f);
  }
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  EVP_PKEY_free(key);
  return path;
}

TEST(QaclAttrKey, OnlyAnRsaKeyOf512BitsIsTaken) {
  const std::string good = test_key_pem();
  const std::string rsa1024 = write_key("rsa1024.pem", EVP_RSA_gen(1024));
  const std::string ec = write_key("ec.pem", EVP_EC_gen("P-256"));
  const std::string shared = write_key("shared.pem", EVP_RSA_gen(512), 0644);
  const std::string group = write_key("group.pem", EVP_RSA_gen(512), 0640);
  const std::string junk = temp_dir() + "/junk.pem";
  std::ofstream(junk) << "not a key\n";
  EXPECT_EQ(chmod(junk.c_str(), 0600), 0);
  const std::string missing = temp_dir() + "/missing.pem";
  const struct {
    std::string path;
    const char* fault;  // NULL: taken
  } cases[] = {
      {missing, "No such file or directory"},
      {junk, "no PEM private key"},
      {rsa1024, "not an RSA key of 512 bits"},
      {ec, "not an RSA key of 512 bits"},
      {shared, "mode 0644: open to group or others"},
      {group, "mode 0640: open to group or others"},
      {good, nullptr},
  };
  remove_test_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    take_logs();
    const bool taken = axiUtilLoadAttrKey(c.path.c_str());
    std::vector<std::string> logs = take_logs("QACL");
    if (c.fault) {
      EXPECT_FALSE(taken);
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], "QACL: attribute key " + c.path + " not usable (" + c.fault +
                             "): password attributes cannot be converted");
      char* text = axiUtilEncryptAttr("pin");
      EXPECT_EQ(text, nullptr) << "no key is in place";
      take_logs();
    } else {
      EXPECT_TRUE(taken);
      EXPECT_TRUE(logs.empty());
      char* text = axiUtilEncryptAttr("2468");
      ASSERT_NE(text, nullptr);
      char plain[200] = {};
      EXPECT_EQ(axiUtilDecryptAttr(plain, text), 5);
      EXPECT_STREQ(plain, "2468");
      dossFreeMem(text);
    }
  }
  remove_test_key();
}

}  // namespace
