// The attribute cipher and the enciphered password forms, with a key pair made at test
// time; a custom row, the one way for a true exception to join a description.
#include "qacl_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libvane.h"
#include "qacl_conversion.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"
#include "spy.h"

// Exercises the attribute cipher directly and then through the converters, using one small record
// with a row for each form of interest: a password, a private key password, a hex blob and a
// custom row. Most tests fill the record, write it as attributes of an element and read it back
// into a second one, comparing values, presence bits and the exact log lines. The fixture installs
// the key before each test and removes it afterwards, so a test that needs the key absent removes
// it itself.
struct QaclSecretTest_t {
  // Room for 128 characters and the NUL; the length limits tested below follow from this size.
  char pw[129];
  char keypw[65];
  uint8_t blob[100];
  int32_t twice;  // travels doubled, through a custom row
  uint8_t present[1];
  // In the order of the rows of kSecret, because presence bits have to rise in field order.
  enum Bit : uint8_t { BIT_pw, BIT_keypw, BIT_blob, BIT_twice };
};
QACL_DESCRIBED(QaclSecretTest_t);

namespace {
using S = QaclSecretTest_t;

// An absent value writes nothing and still counts as success.
bool write_twice(pugi::xml_node& elem, const Qacl::Field& f, const void* base) {
  auto* s = static_cast<const S*>(base);
  if (Qacl::is_present(s->present, S::BIT_twice))
    elem.append_attribute(f.name).set_value(2 * s->twice);
  return true;
}
// Presence is cleared first, so a missing or refused attribute leaves the field absent; missing is
// fine, refused is an error. "14" gives 7, while "7" is refused as odd and leaves the old value in
// place.
bool read_twice(void* base, const Qacl::Field& f, const pugi::xml_node& elem, Qacl::ReadScratch&) {
  auto* s = static_cast<S*>(base);
  Qacl::clear_present(s->present, S::BIT_twice);
  pugi::xml_attribute a = elem.attribute(f.name);
  if (!a) return true;
  int v = 0;
  if (!Qacl::parse_number(a.value(), v) || v % 2) return false;
  s->twice = v / 2;
  Qacl::set_present(s->present, S::BIT_twice);
  return true;
}
// Values stay below 1000, so doubling them cannot overflow. The field is made present whether or
// not a full sample was asked for.
void fill_twice(void* base, const Qacl::Field&, uint64_t& rng, bool) {
  auto* s = static_cast<S*>(base);
  s->twice = static_cast<int32_t>(Qacl::sample_next(rng) % 1000);
  Qacl::set_present(s->present, S::BIT_twice);
}
constexpr Qacl::CustomOps kTwice{write_twice, read_twice, fill_twice};

constexpr Qacl::Field kSecret[] = {
    QACL_ATTR(S, Password, pw, QACL_BIT(S, pw)),
    QACL_ATTR(S, PrivateKeyPassword, keypw, QACL_BIT(S, keypw)),
    QACL_ATTR(S, HexBinary, blob, QACL_BIT(S, blob)),
    QACL_CUSTOM(S, twice, &kTwice),
};
}  // namespace
QACL_RECORD(QaclSecretTest_t, kSecret);

namespace {

using qacl_test::take_logs;

std::string q(const std::string& text) { return "QACL:                          " + text; }

class QaclCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    qacl_test::install_test_key();
    take_logs();
  }
  void TearDown() override { qacl_test::remove_test_key(); }
};

// The cipher returns a string that the caller must release with dossFreeMem. It is copied first,
// so tests need not care about ownership.
std::string encrypt(const char* plain) {
  char* enc = axiUtilEncryptAttr(plain);
  EXPECT_NE(enc, nullptr);
  std::string out = enc ? enc : "";
  dossFreeMem(enc);
  return out;
}

// Sized for the largest result first, then cut to the length the encoder reports.
std::string reencode(const std::vector<uint8_t>& raw) {
  std::string out(common_base64_encoded_size(raw.size()), '\0');
  out.resize(common_base64_encode(out.data(), out.size(), raw.data(), raw.size()));
  return out;
}

// A block is 64 bytes, which makes 88 base64 characters ending in "==". The NUL is enciphered too,
// so 53 characters are 54 bytes and need a second block: 128 bytes, 172 characters. Deciphering
// returns 54, the NUL included.
TEST_F(QaclCipher, BlocksAndBase64) {
  std::string abc = encrypt("abc");
  EXPECT_EQ(abc.size(), 88u);
  EXPECT_EQ(abc.substr(86), "==");
  std::string two = encrypt(std::string(53, 'x').c_str());
  EXPECT_EQ(two.size(), 172u);

  std::vector<char> out(two.size() + 1);
  ASSERT_EQ(axiUtilDecryptAttr(out.data(), two.c_str()), 54);
  EXPECT_EQ(std::string(out.data(), 54), std::string(53, 'x') + '\0');

  // 100 bytes are not a whole number of 64-byte blocks, so the text is refused before any block is
  // deciphered.
  std::vector<uint8_t> hundred(100, 7);
  std::string odd = reencode(hundred);
  EXPECT_EQ(axiUtilDecryptAttr(out.data(), odd.c_str()), -1);
  EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{"QACL: Odd length (axiUtil)"});
}

// 128 characters and the NUL take three blocks, that is 192 bytes or 256 base64 characters. With a
// NUL that is 257, more than the scratch buffer's first 100, so it has to grow.
TEST_F(QaclCipher, PasswordRoundTripsAndGrowsItsBuffer) {
  qacl_test::QaclLevel level(SPY_INFO);
  S s{};
  memset(s.pw, 'p', 128);
  Qacl::set_present(s.present, S::BIT_pw);
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  ASSERT_TRUE(Qacl::convert_to_xml(e, s));
  std::string enc = e.attribute("pw").value();
  EXPECT_EQ(enc.size(), 256u);  // three blocks
  EXPECT_EQ(enc.find("pppp"), std::string::npos);
  S got{};
  take_logs();
  EXPECT_TRUE(Qacl::convert_from_xml(got, e));
  EXPECT_STREQ(got.pw, s.pw);
  EXPECT_TRUE(Qacl::is_present(got.present, S::BIT_pw));
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ATTRIBUTE_AS_PASSWORD pw buffer increasing capacity 100 => 257")});
}

TEST_F(QaclCipher, AnyBadBlockRefusesThePassword) {
  std::string enc = encrypt(std::string(120, 'k').c_str());  // three blocks
  std::vector<uint8_t> raw(enc.size());
  ssize_t n = common_base64_decode(raw.data(), raw.size(), enc.c_str());
  ASSERT_EQ(n, 192);
  raw.resize(192);
  // Blocks count from 0, so bytes 64 to 127 are the block 1 named in the log line below.
  memset(raw.data() + 64, 0, 64);  // the middle block can never decipher
  std::string bad = reencode(raw);
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  e.append_attribute("pw").set_value(bad.c_str());
  S got{};
  strcpy(got.pw, "old");
  take_logs();
  EXPECT_FALSE(Qacl::convert_from_xml(got, e));
  EXPECT_FALSE(Qacl::is_present(got.present, S::BIT_pw));
  // The first block deciphers well, but nothing of it may reach the field when a later one fails.
  EXPECT_STREQ(got.pw, "old");
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                "QACL: Deciphering block 1 failed (axiUtil)",
                q("PARSE_ATTRIBUTE_AS_PASSWORD pw failed to decrypt '" + bad + "'")}));
}

// 129 characters fill the field and leave no place for the NUL, which is why equal sizes are
// refused as well.
TEST_F(QaclCipher, TooLongPlainTextIsRefused) {
  std::string enc = encrypt(std::string(129, 'z').c_str());
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  e.append_attribute("pw").set_value(enc.c_str());
  S got{};
  take_logs();
  EXPECT_FALSE(Qacl::convert_from_xml(got, e));
  EXPECT_FALSE(Qacl::is_present(got.present, S::BIT_pw));
  EXPECT_EQ(
      take_logs("QACL"),
      std::vector<std::string>{q(
          "PARSE_ATTRIBUTE_AS_PASSWORD pw failed: plaintext too large 129 >= 129 '" + enc + "'")});
}

TEST_F(QaclCipher, WithoutKeyNothingIsWrittenOrRead) {
  qacl_test::remove_test_key();
  S s{};
  strcpy(s.pw, "secret");
  Qacl::set_present(s.present, S::BIT_pw);
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  // A password that cannot be enciphered is left out and logged, but does not fail the whole
  // conversion.
  EXPECT_TRUE(Qacl::convert_to_xml(e, s));
  EXPECT_EQ(qacl_test::wire_text(e), "<T />\n");
  std::vector<std::string> logs = take_logs("QACL");
  EXPECT_EQ(logs, (std::vector<std::string>{"QACL: Converting data failed (axiUtil)",
                                            q("WRITE_PASSWORD_ATTRIBUTE pw failed '*********'")}));
  // Looks through the lines of the other modules too: the plain password must not appear in them.
  for (const std::string& l : take_logs()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// The two directions differ: the writer drops an empty value although it is marked present, while
// the reader takes an empty attribute as present and empty.
TEST_F(QaclCipher, EmptyPrivateKeyPasswordTravelsAsNothing) {
  qacl_test::QaclLevel level(SPY_INFO);
  S s{};
  Qacl::set_present(s.present, S::BIT_keypw);
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  take_logs();
  EXPECT_TRUE(Qacl::convert_to_xml(e, s));
  EXPECT_EQ(qacl_test::wire_text(e), "<T />\n");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q("WRITE_PRIVATEKEYPASSWORD_ATTRIBUTE ignoring empty keypw")});

  pugi::xml_document in;
  ASSERT_TRUE(in.load_string("<T keypw=\"\"/>"));
  S got{};
  strcpy(got.keypw, "x");
  EXPECT_TRUE(Qacl::convert_from_xml(got, in.first_child()));
  EXPECT_STREQ(got.keypw, "");
  EXPECT_TRUE(Qacl::is_present(got.present, S::BIT_keypw));
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ATTRIBUTE_AS_PRIVATEKEYPASSWORD gracefully accepting empty keypw")});

  // A non-empty one is enciphered like any password.
  strcpy(s.keypw, "k3y");
  pugi::xml_document d2;
  pugi::xml_node e2 = d2.append_child("T");
  ASSERT_TRUE(Qacl::convert_to_xml(e2, s));
  S back{};
  EXPECT_TRUE(Qacl::convert_from_xml(back, e2));
  EXPECT_STREQ(back.keypw, "k3y");
}

TEST_F(QaclCipher, HexBinaryScratchGrowsForLongTexts) {
  qacl_test::QaclLevel level(SPY_INFO);
  S s{};
  // The cast wraps at 256, so the bytes are spread over the range: 37 * 7 is 259 and is stored as
  // 3.
  for (int i = 0; i < 100; ++i) s.blob[i] = static_cast<uint8_t>(i * 7);
  Qacl::set_present(s.present, S::BIT_blob);
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  ASSERT_TRUE(Qacl::convert_to_xml(e, s));
  S got{};
  take_logs();
  EXPECT_TRUE(Qacl::convert_from_xml(got, e));
  EXPECT_EQ(memcmp(got.blob, s.blob, sizeof s.blob), 0);
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ATTRIBUTE_AS_HEXBINARY blob ubuffer increasing capacity 100 => 111")});
}

TEST_F(QaclCipher, SampleOfEveryFormRoundTrips) {
  for (uint64_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    S s{};
    Qacl::fill_sample(Qacl::Described<S>::desc, &s, seed, seed == 0);
    pugi::xml_document doc;
    pugi::xml_node e = doc.append_child("T");
    ASSERT_TRUE(Qacl::convert_to_xml(e, s));
    pugi::xml_document back;
    ASSERT_TRUE(back.load_string(qacl_test::wire_text(e).c_str()));
    S got{};
    EXPECT_TRUE(Qacl::convert_from_xml(got, back.first_child()));
    // Compares the whole record, so the presence bits and the bytes after each text's NUL must
    // match as well.
    EXPECT_EQ(memcmp(&got, &s, sizeof s), 0)
        << Qacl::first_difference(Qacl::Described<S>::desc, &got, &s);
  }
  // The custom row refuses what it cannot take, like any other.
  pugi::xml_document odd;
  ASSERT_TRUE(odd.load_string("<T twice=\"3\"/>"));
  S got{};
  EXPECT_FALSE(Qacl::convert_from_xml(got, odd.first_child()));
  take_logs();
}

}  // namespace
