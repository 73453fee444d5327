// Store utilities as tables: IPEI forms, numbers, SARI, time stamps, host, fields.
#include "qcnf_util.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "qcnf_columns.h"
#include "qcnf_test_env.h"

namespace {

// The tests share this fixture and exercise the helpers mostly through tables of input and
// expected result. The number owners and the time source are hooks installed by setter functions,
// so a test that replaces one puts the default back at its end; a test added here has to do the
// same, or its fake would still answer in the tests that run after it.
class QcnfUtil : public QcnfEnv {};

// An IPEI is five digits, seven digits and a check character, with blanks ignored wherever they
// stand. The two numbers are packed into 16 and 20 bits: 77 is 0x004D and 123456 is 0x1E240,
// together 00 04 D1 E2 40. The check character is the sum of each digit times its position, modulo
// 11: here 280, so 5. Twelve digits without a check character count as a wrong checksum, fewer as
// too short. The rows 1048576 and 65536 carry correct check characters, so only the range can
// refuse them.
TEST_F(QcnfUtil, IpeiTextToBinary) {
  struct Case {
    const char* text;
    CnfRetValue rv;
    uint8_t bytes[5];
  } cases[] = {
      {"00077 0123456 5", RV_OK, {0x00, 0x04, 0xD1, 0xE2, 0x40}},
      {"000770123456 5", RV_OK, {0x00, 0x04, 0xD1, 0xE2, 0x40}},
      {" 0 0 0 7 7 0 1 2 3 4 5 6  5", RV_OK, {0x00, 0x04, 0xD1, 0xE2, 0x40}},
      {"65535 1048575 2", RV_OK, {0x0F, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"00077 01234 5", RV_PP_DEV_IPEI_TOO_SHORT, {}},
      {"00077 012345", RV_PP_DEV_IPEI_TOO_SHORT, {}},
      {"", RV_PP_DEV_IPEI_TOO_SHORT, {}},
      {"00077 0123456 4", RV_PP_DEV_IPEI_WRONG_CHECKSUM, {}},
      {"00077 0123456", RV_PP_DEV_IPEI_WRONG_CHECKSUM, {}},
      {"00077 0123456 *", RV_PP_DEV_IPEI_WRONG_CHECKSUM, {}},
      {"00000 1048576 1", RV_PP_DEV_IPEI_INVALID_FORMAT, {}},
      {"65536 0000000 7", RV_PP_DEV_IPEI_INVALID_FORMAT, {}},
      {"0007a 0123456 5", RV_PP_DEV_IPEI_INVALID_FORMAT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The filler matches none of the expected results, so a call that reports success without
    // writing its output fails the comparison.
    uint8_t out[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(cnf_ipei_2_hex(c.text, out), c.rv);
    if (c.rv == RV_OK) {
      EXPECT_EQ(memcmp(out, c.bytes, 5), 0);
      char text[QCNF_IPEI_TEXT_SIZE];
      uint8_t again[5];
      // The round trip compares bytes and not texts, because inputs with other spacing come back
      // in the one normalized form.
      ASSERT_EQ(cnf_ipei_2_hex(qcnf_util_ipei_to_text(text, out), again), RV_OK) << text;
      EXPECT_EQ(memcmp(again, out, 5), 0);
    }
  }
}

// Zero is printed like any other IPEI and not as an empty text, unlike a SARI that begins with a
// zero byte.
TEST_F(QcnfUtil, IpeiBinaryToTextWithCheckCharacter) {
  struct Case {
    uint8_t bytes[5];
    const char* text;
  } cases[] = {
      {{0x00, 0x04, 0xD1, 0xE2, 0x40}, "00077 0123456 5"},
      {{0x00, 0x00, 0x00, 0x00, 0x00}, "00000 0000000 0"},
      {{0x0F, 0xFF, 0xFF, 0xFF, 0xFF}, "65535 1048575 2"},
  };
  for (const Case& c : cases) {
    char text[QCNF_IPEI_TEXT_SIZE];
    EXPECT_STREQ(qcnf_util_ipei_to_text(text, c.bytes), c.text);
  }
  // Find an IPEI whose check sum is 10: written and read as "*".
  bool found = false;
  // The bytes give 16 for the first number and psn for the second. The digits 1 and 6 add 4*1 +
  // 5*6 = 34, and a last digit d adds 12*d. At psn 9 the sum is 142, which leaves 10 modulo 11, so
  // the search ends at "00016 0000009 *".
  for (uint32_t psn = 0; psn < 20 && !found; ++psn) {
    uint8_t b[5] = {0, 0x01, static_cast<uint8_t>(psn >> 16), static_cast<uint8_t>(psn >> 8),
                    static_cast<uint8_t>(psn)};
    char text[QCNF_IPEI_TEXT_SIZE];
    qcnf_util_ipei_to_text(text, b);
    // Index 14 is the check character: five digits, a blank, seven digits and a blank stand before
    // it.
    if (text[14] != '*') continue;
    found = true;
    uint8_t back[5];
    EXPECT_EQ(cnf_ipei_2_hex(text, back), RV_OK) << text;
    EXPECT_EQ(memcmp(back, b, 5), 0);
  }
  EXPECT_TRUE(found);
}

// One PP user numbered 1234 (UID 0x12), one room numbered 800, feature access "*7".
int user_has(const char* n) { return strcmp(n, "1234") == 0; }
// The comparison runs over the length of n, so it asks whether n begins "1234" and not the
// reverse: "12" matches, "123456" does not. No match is -1, since a UID is returned otherwise.
int32_t user_prefix(const char* n) { return strncmp("1234", n, strlen(n)) == 0 ? 0x12 : -1; }
int room_with(const char* n, int prefix) {
  return (prefix ? strncmp("800", n, strlen(n)) == 0 : strcmp(n, "800") == 0) ? 3 : -1;
}
const char* fan() { return "*7"; }

// The mode bits choose which questions are put to the owners; with none set, even "1234" passes.
// "12" is free as an exact number but taken as a prefix, because dialling it would be the start of
// 1234. "*71" is refused for beginning with the feature access "*7". The maximum length counts
// characters, not bytes.
TEST_F(QcnfUtil, NumberChecks) {
  qcnf_util_set_number_owners({user_has, user_prefix, room_with, fan});
  struct Case {
    const char* num;
    uint32_t mode;
    int max;
    CnfRetValue rv;
  } cases[] = {
      {"", QCNF_NUM_MANDATORY, 32, RV_NUMBER_INVALID},
      {"", 0, 32, RV_OK},
      {"12345", 0, 4, RV_NUMBER_INVALID},
      {"\xC3\xA4\xC3\xA4", 0, 2, RV_OK},  // two characters, four bytes
      {"1234", QCNF_NUM_EXACT, 32, RV_NUMBER_IN_USE},
      {"1234", 0, 32, RV_OK},
      {"*71", QCNF_NUM_EXACT, 32, RV_NUMBER_IN_USE},
      {"800", QCNF_NUM_EXACT, 32, RV_NUMBER_IN_USE},
      {"801", QCNF_NUM_EXACT, 32, RV_OK},
      {"12", QCNF_NUM_PREFIX, 32, RV_NUMBER_IN_USE},
      {"123456", QCNF_NUM_PREFIX, 32, RV_OK},
      {"80", QCNF_NUM_PREFIX, 32, RV_NUMBER_IN_USE},
      {"12", QCNF_NUM_EXACT, 32, RV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num);
    EXPECT_EQ(qcnf_util_check_number(c.num, c.mode, c.max), c.rv);
  }
  // With no owners installed nothing can be in use, so the number refused above now passes with
  // both checks requested.
  qcnf_util_set_number_owners({});
  EXPECT_EQ(qcnf_util_check_number("1234", QCNF_NUM_EXACT | QCNF_NUM_PREFIX, 32), RV_OK);
}

// Modes 50 and 53 need a URI, while 0, 57 and 62 do without one. An unknown mode such as 51 is
// refused even when a URI is given.
TEST_F(QcnfUtil, ConferenceServer) {
  // The table keeps only a pointer into this string, so it has to live as long as the cases.
  std::string long_uri(513, 'u');
  struct Case {
    char mode;
    const char* uri;
    CnfRetValue rv;
  } cases[] = {
      {0, "", RV_OK},
      {62, "", RV_OK},
      {57, "", RV_OK},
      {50, "", RV_PP_USR_CONF_SERVER_URI_NOT_SET},
      {53, "", RV_PP_USR_CONF_SERVER_URI_NOT_SET},
      {53, "sip:conf@host", RV_OK},
      {53, long_uri.c_str(), RV_PP_USR_CONF_SERVER_URI_TOO_LONG},
      {51, "x", RV_PP_USR_CONF_SERVER_MODE_INVALID},
  };
  for (const Case& c : cases) {
    char err[128] = "";
    EXPECT_EQ(check_conf_server(c.mode, c.uri, err, sizeof err), c.rv) << int(c.mode);
  }
  char err[128];
  (void)check_conf_server(0x33, "", err, sizeof err);
  EXPECT_STREQ(err, "conference server mode 'x33' is invalid");
}

uint32_t fixed_now() { return 1000; }

// A new stamp is the later of now and the stored stamp plus one, compared as signed values and
// held at 0x7FFFFFFF. With the clock at 1000, a stored 7 gives 1000 and a stored 1000 gives 1001.
// The caller's mode copies the request into the store and reports a change only if they differ;
// the keep mode and unknown modes touch nothing.
TEST_F(QcnfUtil, TimeStampModes) {
  qcnf_util_set_time_source(fixed_now);
  struct Case {
    QcnfTimeStampMode mode;
    int flag;
    uint32_t req, stored;
    int ret;
    uint32_t want_req, want_stored;
  } cases[] = {
      {QCNF_TS_ALWAYS, 0, 5, 7, 1, 1000, 1000},
      {QCNF_TS_ALWAYS, 0, 5, 1000, 1, 1001, 1001},      // never equal to the old stamp
      {QCNF_TS_ALWAYS, 0, 5, 1001, 1, 1002, 1002},      // never behind it either
      {QCNF_TS_IF_CHANGED, 1, 5, 5000, 1, 5001, 5001},  // a clock set back
      {QCNF_TS_ALWAYS, 0, 5, 0x7FFFFFFF, 1, 0x7FFFFFFF, 0x7FFFFFFF},  // the last second kept
      {QCNF_TS_ALWAYS, 0, 5, 0xFFFFFFFF, 1, 1000, 1000},  // a negative stamp is behind now
      {QCNF_TS_IF_CHANGED, 1, 5, 7, 1, 1000, 1000},
      {QCNF_TS_IF_CHANGED, 0, 5, 7, 0, 5, 7},
      {QCNF_TS_CALLER, 0, 5, 7, 1, 5, 5},
      {QCNF_TS_CALLER, 0, 7, 7, 0, 7, 7},
      {QCNF_TS_KEEP, 1, 5, 7, 0, 5, 7},
      {static_cast<QcnfTimeStampMode>(9), 1, 5, 7, 0, 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    uint32_t req = c.req, stored = c.stored;
    EXPECT_EQ(qcnf_util_update_time_stamp(&req, &stored, c.flag, c.mode), c.ret);
    EXPECT_EQ(req, c.want_req);
    EXPECT_EQ(stored, c.want_stored);
  }
  // Three changes within one second: S, S+1, S+2, and the next second does not go back.
  uint32_t stored = 0, req = 0;
  std::vector<uint32_t> stamps;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qcnf_util_update_time_stamp(&req, &stored, 1, QCNF_TS_IF_CHANGED), 1);
    stamps.push_back(stored);
  }
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1000, 1001, 1002}));
  // The clock moves on to 1001 but the store already holds 1002, so the next stamp is 1003.
  qcnf_util_set_time_source([]() -> uint32_t { return 1001; });
  ASSERT_EQ(qcnf_util_update_time_stamp(&req, &stored, 1, QCNF_TS_IF_CHANGED), 1);
  EXPECT_EQ(stored, 1003u);
  qcnf_util_set_time_source(nullptr);
}

TEST_F(QcnfUtil, SariForms) {
  const uint8_t sari[5] = {0x12, 0xAB, 0x00, 0xFF, 0x01};
  char hex[11];
  EXPECT_STREQ(qcnf_util_sari_to_hex(hex, sari), "12AB00FF01");
  // A first byte of zero alone marks the SARI as not set, whatever the other bytes hold.
  const uint8_t none[5] = {0, 1, 2, 3, 4};
  EXPECT_STREQ(qcnf_util_sari_to_hex(hex, none), "");
  struct Case {
    const char* text;
    int ok;
  } cases[] = {{"12AB00FF01", 1}, {"12ab00ff01", 1}, {"12AB00FF0", 0}, {"12AB00FF011", 0},
               {"12AB00FFG1", 0}, {"12 B00FF01", 0}, {"", 0}};
  for (const Case& c : cases) {
    uint8_t out[5] = {};
    EXPECT_EQ(qcnf_util_hex_to_sari(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(memcmp(out, sari, 5), 0);
    }
  }
}

// The size given with a host is that of the buffer that will take it, terminator included: "abcd"
// fits in 5, "abcde" does not. Port 0 is allowed while 1 to 1023 are refused.
TEST_F(QcnfUtil, HostPortAsciiEmpty) {
  struct Host {
    const char* text;
    size_t size;
    int ok;
  } hosts[] = {
      {"cvn-1.example.com", 64, 1},
      {"10.0.0.1", 64, 1},
      {"::1", 64, 1},
      {":abc", 64, 1},
      {"-abc", 64, 0},
      {".abc", 64, 0},
      {"a_b", 64, 0},
      {"", 64, 0},
      {"abcd", 5, 1},
      {"abcde", 5, 0},
      {"a b", 64, 0},
  };
  for (const Host& h : hosts) EXPECT_EQ(qcnf_util_check_host(h.text, h.size), h.ok) << h.text;
  EXPECT_EQ(qcnf_util_port_allowed(0), 1);
  EXPECT_EQ(qcnf_util_port_allowed(1), 0);
  EXPECT_EQ(qcnf_util_port_allowed(1023), 0);
  EXPECT_EQ(qcnf_util_port_allowed(1024), 1);
  EXPECT_EQ(qcnf_util_port_allowed(65535), 1);
  EXPECT_EQ(qcnf_util_is_ascii(""), 1);
  EXPECT_EQ(qcnf_util_is_ascii("abc~"), 1);
  EXPECT_EQ(qcnf_util_is_ascii("\xC3\xA4"), 0);
  const uint8_t zeros[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
  EXPECT_EQ(qcnf_util_is_empty(zeros, 4), 1);
  EXPECT_EQ(qcnf_util_is_empty(one, 4), 0);
  // A null pointer or a length of zero is not reported as empty; only bytes that are present and
  // all zero are.
  EXPECT_EQ(qcnf_util_is_empty(nullptr, 4), 0);
  EXPECT_EQ(qcnf_util_is_empty(zeros, 0), 0);
  EXPECT_EQ(qcnf_util_has_control("tab\there"), 1);
  EXPECT_EQ(qcnf_util_has_control("plain \xC3\xA4"), 0);
}

// The flag's change bit is returned only when the masked bit really changes. The first text takes
// 12 of the 15 usable characters, so the last call can add just three more.
TEST_F(QcnfUtil, UpdateFlagWritesBoundedChangeText) {
  uint32_t stored = 0x1;
  char text[16] = "";
  char* cur = text;
  EXPECT_EQ(
      qcnf_util_update_flag(&stored, 0x0, 0x1, 0x10, " enabled=%s,", &cur, text + sizeof text),
      0x10u);
  EXPECT_EQ(stored, 0u);
  EXPECT_STREQ(text, " enabled=no,");
  EXPECT_EQ(
      qcnf_util_update_flag(&stored, 0x0, 0x1, 0x10, " enabled=%s,", &cur, text + sizeof text), 0u);
  EXPECT_EQ(
      qcnf_util_update_flag(&stored, 0x1, 0x1, 0x10, " enabled=%s,", &cur, text + sizeof text),
      0x10u);
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(strlen(text), sizeof text - 1);  // cut, never past the buffer
}

TEST_F(QcnfUtil, FieldHelpers) {
  char out[32];
  EXPECT_EQ(qcnf_util_escape_field("a|b^c", out, sizeof out), 2u);
  EXPECT_STREQ(out, "a^|b^^c");
  // Two escaped pairs and the terminator take five bytes. The sixth stays unused, since half a
  // pair would read back as something else.
  EXPECT_EQ(qcnf_util_escape_field("||||", out, 6), 2u);  // never splits an escape
  EXPECT_STREQ(out, "^|^|");
  const char* end = nullptr;
  qcnf_util_unescape_field("a^|b^^c   |next", &end, out, sizeof out);
  EXPECT_STREQ(out, "a|b^c");
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(end, "|next");
  // Without a separator the end pointer becomes null, which tells the last field of a line from
  // the others.
  qcnf_util_unescape_field("abcdefgh", &end, out, 4);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(end, nullptr);
  // Unlike the unescaping helper, this one keeps "^" as it stands, but it drops trailing blanks
  // too.
  qcnf_util_copy_field("x^y  |z", out, sizeof out);
  EXPECT_STREQ(out, "x^y");
  qcnf_util_copy_field("0123456789|", out, 5);
  EXPECT_STREQ(out, "0123");
  // Padding counts characters: "ä" (2 bytes) padded to 4 characters is 5 bytes.
  EXPECT_EQ(qcnf_util_column_width("\xC3\xA4", 4), -5);
  char line[16];
  snprintf(line, sizeof line, "%*s|", qcnf_util_column_width("\xC3\xA4", 4), "\xC3\xA4");
  EXPECT_STREQ(line, "\xC3\xA4   |");
  const uint8_t fixed[6] = {'a', 'b', 'c', 0, 'x', 'y'};
  EXPECT_EQ(qcnf_util_print_fixed(6, fixed, out), 3);
  EXPECT_STREQ(out, "abc");
  // A field filled to its last byte has no terminator of its own, so the output needs one byte
  // more than the field.
  const uint8_t full[3] = {'a', 'b', 'c'};
  EXPECT_EQ(qcnf_util_print_fixed(3, full, out), 3);
  EXPECT_STREQ(out, "abc");
}

// Both limits are inclusive, leading blanks are skipped, and the digits must run up to a "|" or
// the end of the text.
TEST_F(QcnfUtil, ParseUintIsStrictAndBounded) {
  struct Case {
    const char* text;
    uint32_t min, max;
    int ok;
    uint32_t value;
  } cases[] = {
      {"  42|rest", 0, 100, 1, 42},
      {"42", 42, 42, 1, 42},
      {"4294967295", 0, UINT32_MAX, 1, UINT32_MAX},
      {"4294967296", 0, UINT32_MAX, 0, 0},
      {"99999999999999999999", 0, UINT32_MAX, 0, 0},
      {"101", 0, 100, 0, 0},
      {"9", 10, 100, 0, 0},
      {"12x|", 0, 100, 0, 0},
      {"-1", 0, 100, 0, 0},
      {"|", 0, 100, 0, 0},
      {"", 0, 100, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 7777;
    EXPECT_EQ(qcnf_util_parse_uint(c.text, c.min, c.max, &v), c.ok) << c.text;
    // On failure the output keeps its earlier value, so a caller's default survives a bad field.
    EXPECT_EQ(v, c.ok ? c.value : 7777u) << c.text;
  }
}

// The word-at-a-time hex scan against the C library's isxdigit: every byte value at every
// position of a run of digits, with the run's length around the word size.
TEST_F(QcnfUtil, HexPrefixAndBlanksMatchBytewiseChecks) {
  const char digits[] = "0123456789abcdefABCDEF";
  for (size_t len : {1u, 7u, 8u, 9u, 16u, 23u}) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string run(len, '0');
        // 7 and 22 share no factor, so the step walks through all 22 digits, and pos shifts the
        // start.
        for (size_t k = 0; k < len; ++k) run[k] = digits[(k * 7 + pos) % 22];
        run[pos] = static_cast<char>(c);
        const size_t want = isxdigit(c) ? len : pos;
        ASSERT_EQ(qcnf_util_hex_prefix(run.data(), len), want) << len << " " << pos << " " << c;
      }
    }
  }
  EXPECT_EQ(qcnf_util_hex_prefix("ABCDEF0123456789 |", 18), 16u);
  EXPECT_EQ(qcnf_util_hex_prefix("", 0), 0u);
  for (size_t len : {0u, 1u, 255u, 256u, 257u, 600u}) {
    std::string blanks(len, ' ');
    EXPECT_TRUE(qcnf_util_blanks(blanks.data(), len)) << len;
    // An empty run has no position to spoil, and len - 1 would wrap around.
    if (len == 0) continue;
    for (size_t pos : {size_t{0}, len / 2, len - 1}) {
      std::string other = blanks;
      other[pos] = '0';
      EXPECT_FALSE(qcnf_util_blanks(other.data(), len)) << len << " " << pos;
    }
  }
}

// The column reader's text step takes texts without "^" as they stand and unescapes the
// others: both give what the field helper gives, cut to the buffer, trailing blanks gone.
TEST_F(QcnfUtil, ColumnTextMatchesTheFieldHelper) {
  const char* const lines[] = {"abc   |x",   "a^|b^^c   |x", "abc", "   |x",      "",
                               "abcdefgh|x", "abcd    |x",   "ab^", "ab  ^|  |x", "|x"};
  for (const char* line : lines) {
    for (size_t size : {1u, 4u, 5u, 32u}) {
      char want[33], got[33];  // one byte behind the largest size
      memset(want, 0x55, sizeof want);
      memset(got, 0x55, sizeof got);
      const char* end = nullptr;
      qcnf_util_unescape_field(line, &end, want, size);
      // The reader is expected to clear the rest of the buffer, so the wanted text is zero-filled
      // up to size before the whole buffer is compared.
      memset(want + strlen(want), 0, size - strlen(want));
      QcnfColumns col(line);
      ASSERT_TRUE(col.text(got, size));
      EXPECT_EQ(memcmp(got, want, size), 0) << line << " " << size;
      EXPECT_EQ(got[size], 0x55) << line << " " << size;  // nothing behind the buffer
      // After a column the reader stands behind the separator, or at null when the line had none.
      EXPECT_EQ(col.peek(), end ? end + 1 : nullptr) << line << " " << size;
    }
  }
}

}  // namespace
