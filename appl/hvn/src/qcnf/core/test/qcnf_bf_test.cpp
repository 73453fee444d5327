// Field encipherment: agreement with OpenSSL's Blowfish under the fields' word order,
// round trips, fixed fill bytes, and the field key setting.
#include "qcnf_bf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hvn_settings.h"
#include "qcnf_test_env.h"

using namespace qcnf_test;

namespace {

class QcnfBf : public QcnfEnv {};

std::string swap_words(const std::string& in) {
  std::string out = in;
  for (size_t i = 0; i + 4 <= out.size(); i += 4)
    for (int j = 0; j < 4; ++j) out[i + j] = in[i + 3 - j];
  return out;
}

// Blowfish ECB by the openssl tool (big-endian words), legacy provider.
std::string openssl_bf(const std::string& key_hex, const std::string& plain,
                       const std::string& dir) {
  std::string in = dir + "/bf.in";
  write_file(in, plain);
  int status = 0;
  std::string out =
      run_capture("openssl enc -bf-ecb -nopad -provider legacy -provider default -K " + key_hex +
                      " -in '" + in + "' 2>/dev/null",
                  &status);
  EXPECT_EQ(status, 0);
  return out;
}

TEST_F(QcnfBf, FieldAgreesWithOpensslOnceWordOrderIsApplied) {
  const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  std::string key_hex = "0123456789ABCDEFF0E1D2C3B4A59687";
  // Size 17: two blocks, the text fills them completely, no fill bytes.
  const char* text = "HVN-field-test16";
  char hex[33];
  ASSERT_EQ(qcnf_util_encrypt_field(key, 16, text, 17, hex), 32);
  std::string ref = swap_words(openssl_bf(key_hex, swap_words(text), root_));
  ASSERT_EQ(ref.size(), 16u);
  EXPECT_EQ(std::string(hex), hex_upper(ref));

  uint8_t value[16];
  memcpy(value, text, 16);
  char h16[33];
  ASSERT_EQ(qcnf_util_encrypt_hex16(key, value, h16), 32);
  EXPECT_EQ(std::string(h16), hex_upper(ref));
  uint8_t back[16];
  qcnf_util_decrypt_hex16(key, h16, back);
  EXPECT_EQ(memcmp(back, value, 16), 0);
}

TEST_F(QcnfBf, RoundTripsUnderDefaultAndCallerKeys) {
  ASSERT_EQ(qcnf_bf_load_key(), 0);
  struct Case {
    const char* text;
    size_t size;
    const char* key;
  } cases[] = {
      {"abc", 129, nullptr},
      {"", 33, nullptr},
      {"exactly-32-characters-long-text!", 33, nullptr},
      {"p|w^", 17, "k"},
      {"long key test", 65, "0123456789012345678901234567890123456789012345678901234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint8_t* k = reinterpret_cast<const uint8_t*>(c.key);
    size_t kl = c.key ? strlen(c.key) : 0;
    std::string hex(2 * c.size, '\0');
    EXPECT_EQ(qcnf_util_encrypt_field(k, kl, c.text, c.size, hex.data()),
              static_cast<int>(2 * c.size - 2));
    EXPECT_EQ(strlen(hex.c_str()), 2 * c.size - 2);
    std::string again(2 * c.size, '\0');
    qcnf_util_encrypt_field(k, kl, c.text, c.size, again.data());
    EXPECT_EQ(hex, again);  // fixed fill bytes: same text, same digits
    std::string out(c.size, 'x');
    qcnf_util_decrypt_field(k, kl, hex.c_str(), out.data(), c.size);
    EXPECT_STREQ(out.c_str(), c.text);
  }
  // Decipherment stops at "|" and never writes past the field.
  char hex[257];
  qcnf_util_encrypt_field(nullptr, 0, "abc", 129, hex);
  std::string line = std::string(hex, 16) + "|rest";
  char out[129];
  qcnf_util_decrypt_field(nullptr, 0, line.c_str(), out, sizeof out);
  EXPECT_STREQ(out, "abc");
  char small[9];
  qcnf_util_decrypt_field(nullptr, 0, hex, small, sizeof small);
  EXPECT_STREQ(small, "abc");
  // Only the first m digits with the _n form.
  char part[10];
  memset(part, '#', sizeof part);
  EXPECT_EQ(qcnf_util_encrypt_field_n(nullptr, 0, "abc", 129, part, 8), 256);
  EXPECT_EQ(std::string(part, 8), std::string(hex, 8));
  EXPECT_EQ(part[8], '#');
}

TEST_F(QcnfBf, KeyFileReplacesTheDefaultKey) {
  char with_default[257];
  ASSERT_EQ(qcnf_bf_load_key(), 0);
  qcnf_util_encrypt_field(nullptr, 0, "secret", 129, with_default);
  std::string path = hvn::settings::path(QCNF_BF_KEY_FILE);
  write_file(path, "another installation key\n");
  chmod(path.c_str(), 0600);
  ASSERT_EQ(qcnf_bf_load_key(), 0);
  char with_file[257];
  qcnf_util_encrypt_field(nullptr, 0, "secret", 129, with_file);
  EXPECT_STRNE(with_default, with_file);
  char out[129];
  qcnf_util_decrypt_field(nullptr, 0, with_file, out, sizeof out);
  EXPECT_STREQ(out, "secret");
  // The default key is the same as a key file holding it.
  write_file(path, "%k#&*!?m@^q;7vw");
  ASSERT_EQ(qcnf_bf_load_key(), 0);
  char same[257];
  qcnf_util_encrypt_field(nullptr, 0, "secret", 129, same);
  EXPECT_STREQ(same, with_default);
  // The longest key the cipher takes is accepted; one byte more is unusable and keeps the
  // default key.
  write_file(path, std::string(QCNF_BF_MAX_KEY, 'k'));
  EXPECT_EQ(qcnf_bf_load_key(), 0);
  write_file(path, std::string(QCNF_BF_MAX_KEY + 1, 'k'));
  EXPECT_EQ(qcnf_bf_load_key(), -1);
  qcnf_util_encrypt_field(nullptr, 0, "secret", 129, same);
  EXPECT_STREQ(same, with_default);
  unlink(path.c_str());
  ASSERT_EQ(qcnf_bf_load_key(), 0);
}

// Number keys are 63 bytes: every byte of the key counts, also those past the 56th.
TEST_F(QcnfBf, KeyBytesPastTheFiftySixthCount) {
  std::string a(63, ' '), b(63, ' ');
  memcpy(a.data(), "4711", 5);  // a number with its NUL, blanks behind it
  memcpy(b.data(), "4711", 5);
  b[60] = 'x';
  const auto* ka = reinterpret_cast<const uint8_t*>(a.data());
  const auto* kb = reinterpret_cast<const uint8_t*>(b.data());
  char ha[129], hb[129];
  qcnf_util_encrypt_field(ka, a.size(), "sip-secret", 65, ha);
  qcnf_util_encrypt_field(kb, b.size(), "sip-secret", 65, hb);
  EXPECT_STRNE(ha, hb);
  char out[65];
  qcnf_util_decrypt_field(ka, a.size(), ha, out, sizeof out);
  EXPECT_STREQ(out, "sip-secret");
  qcnf_util_decrypt_field(kb, b.size(), ha, out, sizeof out);
  EXPECT_STRNE(out, "sip-secret");
  // A schedule set up once gives the same digits as the one-call form.
  QcnfFieldKey k(ka, a.size());
  char again[129] = {};
  EXPECT_EQ(k.encrypt_field_n("sip-secret", 65, again, 128), 128);
  EXPECT_STREQ(again, ha);
  k.decrypt_field(again, out, sizeof out);
  EXPECT_STREQ(out, "sip-secret");
}

}  // namespace
