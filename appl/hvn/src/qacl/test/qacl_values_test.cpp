// The value forms of the conversion rules: what the reader stores, which presence it
// sets and which log line it writes for good and bad texts, and what the writer makes
// of each form; then the children, lists and the value helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qacl_conversion.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"

// A record with one field of every simple form (N = 8 for the string, 4 for the rest).
struct QaclFormsTest_t {
  // Eight bytes of text and the NUL; the limit counts bytes, so four two-byte characters fill it.
  char str[9];
  char hex[5];
  // Raw bytes without a terminator or a length: the writer prints all four, and a shorter text on
  // reading replaces only the first ones.
  uint8_t bin[4];
  QaclHVNControlStateType_t state;
  int32_t timeout;
  int32_t stamp;
  uint32_t u;
  int16_t s;
  uint16_t us;
  int32_t flag;
  // Ten fields need ten presence bits, hence two bytes.
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_str,
    BIT_hex,
    BIT_bin,
    BIT_state,
    BIT_timeout,
    BIT_stamp,
    BIT_u,
    BIT_s,
    BIT_us,
    BIT_flag
  };
};
QACL_DESCRIBED(QaclFormsTest_t);

namespace {
using F = QaclFormsTest_t;
// The order of the rows is the order of the work: attributes are written, and bad values logged,
// in this order, whatever the order in the XML text. The tests below compare whole outputs and log
// lists, so moving a row changes what they must expect.
constexpr Qacl::Field kForms[] = {
    QACL_ATTR(F, String, str, QACL_BIT(F, str)),
    QACL_ATTR(F, HexString, hex, QACL_BIT(F, hex)),
    QACL_ATTR(F, HexBinary, bin, QACL_BIT(F, bin)),
    QACL_ATTR(F, Enum, state, QACL_BIT(F, state)),
    QACL_ATTR(F, Int, timeout, QACL_BIT(F, timeout)),
    QACL_ATTR(F, Long, stamp, QACL_BIT(F, stamp)),
    QACL_ATTR(F, Unsigned, u, QACL_BIT(F, u)),
    QACL_ATTR(F, Short, s, QACL_BIT(F, s)),
    QACL_ATTR(F, UShort, us, QACL_BIT(F, us)),
    QACL_ATTR(F, Bool, flag, QACL_BIT(F, flag)),
};
}  // namespace
QACL_RECORD(QaclFormsTest_t, kForms);

namespace {

using qacl_test::take_logs;

// "QACL: " and the 25 blanks in front of every converter text.
std::string q(const std::string& text) { return "QACL:                          " + text; }

// Values the fields hold before a read, so that "untouched" shows.
F sentinel() {
  // Each value differs from what a good row of the read table stores, or is overwritten by it, and
  // the numbers are 77 so that a field the reader left alone can be told from one set to 0 or to a
  // limit.
  F f{};
  strcpy(f.str, "init");
  strcpy(f.hex, "AB");
  const uint8_t bin[4] = {1, 2, 3, 4};
  memcpy(f.bin, bin, 4);
  f.state = QaclHVNControlStateType_t::Disconnected;
  f.timeout = f.stamp = 77;
  f.u = 77;
  f.s = 77;
  f.us = 77;
  f.flag = 1;
  // All bits start set, so a bit found clear after a read was cleared by the reader and not merely
  // never set.
  memset(f.present, 0xFF, sizeof f.present);
  return f;
}

// Looks the attribute up in kForms and gives its presence bit, for example 4 for "timeout"; an
// unknown name gives -1, which is no valid bit.
int bit_of(const std::string& attr) {
  for (uint16_t i = 0; i < Qacl::Described<F>::desc.count; ++i)
    if (attr == kForms[i].name) return kForms[i].pres.bit;
  return -1;
}

// Turns any field into text so that one value column can serve every form; enums show as their
// number, and an unknown name gives "?", which matches no expected value.
std::string render(const F& f, const std::string& attr) {
  if (attr == "str") return f.str;
  if (attr == "hex") return f.hex;
  if (attr == "bin") {
    // Two digits for each of the four bytes and the NUL make nine.
    char out[9];
    Qacl::bytes_to_hex(out, f.bin, 4);
    return out;
  }
  if (attr == "state") return std::to_string(static_cast<int>(f.state));
  if (attr == "timeout") return std::to_string(f.timeout);
  if (attr == "stamp") return std::to_string(f.stamp);
  if (attr == "u") return std::to_string(f.u);
  if (attr == "s") return std::to_string(f.s);
  if (attr == "us") return std::to_string(f.us);
  if (attr == "flag") return std::to_string(f.flag);
  return "?";
}

// One attribute is read into a fresh sentinel record, and the row tells everything that may be
// seen afterwards: result, presence, stored value and log lines.
struct ReadCase {
  const char* attr;
  const char* text;  // the attribute's value; the element has no other attribute
  bool ok;           // the reader's result
  bool present;      // the field's presence bit after the read
  // The field as render shows it after the read, also when the read fails: then it is the old
  // value, a clipped one or 0, depending on the form.
  const char* value;
  std::vector<std::string> logs;  // the QACL lines, exactly
};

// Pins down what a refused value leaves behind, which differs by form: texts that are too long
// keep their first bytes, short numbers out of range store the nearest limit, a bad bool stores 0,
// and the other failures keep the sentinel. The presence bit is clear in all these cases, so a
// caller must look at it before the value.
TEST(QaclValueForms, ReaderStoresPresenceAndLogsPerForm) {
  const std::string e2 = "\xC3\xA9";  // a two-byte character
  // Some rows traced: "0a1B" over the bytes 01 02 03 04 replaces two of them and gives 0A1B0304.
  // "123456789" has 9 bytes against a member of 9 that must also hold the NUL, so "9 >= 9" is
  // refused and 12345678 remains. "4294967297" is 2^32 + 1; cut to 32 bits it would pass as 1, so
  // the row expects a refusal and the old 77.
  const ReadCase cases[] = {
      // string of at most 8 bytes
      {"str", "12345678", true, true, "12345678", {}},
      {"str", "", true, true, "", {}},
      {"str",
       "123456789",
       false,
       false,
       "12345678",
       {q("PARSE_ATTRIBUTE_AS_STRING str failed: string is too large 9 >= 9 '123456789'")}},
      {"str",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       true,
       true,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       {}},
      {"str",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       false,
       false,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       {q("PARSE_ATTRIBUTE_AS_STRING str failed: string is too large 10 >= 9 "
          "'\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9'")}},
      // hex string of at most 4: any letters and digits
      {"hex", "ZZ99", true, true, "ZZ99", {}},
      {"hex", "", true, true, "", {}},
      {"hex",
       "1F-1",
       false,
       false,
       "AB",
       {q("PARSE_ATTRIBUTE_AS_HEXSTRING hex failed: '1F-1' not a hexstring")}},
      {"hex",
       "ABCDE",
       false,
       false,
       "ABCD",
       {q("PARSE_ATTRIBUTE_AS_HEXSTRING hex failed: data too large 5 >= 5 'ABCDE'")}},
      // hex binary of 4 bytes: either case in, the rest of the member kept
      {"bin", "0a1B", true, true, "0A1B0304", {}},
      {"bin", "", true, true, "01020304", {}},
      {"bin",
       "ABC",
       false,
       false,
       "01020304",
       {q("PARSE_ATTRIBUTE_AS_HEXBINARY bin failed 'ABC'")}},
      {"bin", "0G", false, false, "01020304", {q("PARSE_ATTRIBUTE_AS_HEXBINARY bin failed '0G'")}},
      {"bin",
       "0102030405",
       false,
       false,
       "01020304",
       {q("PARSE_ATTRIBUTE_AS_HEXBINARY bin failed: decoded data too large 5 > 4 '0102030405'")}},
      // enum, exact names of its own table
      {"state", "Connected", true, true, "2", {}},
      {"state",
       "connected",
       false,
       false,
       "1",
       {q("PARSE_ATTRIBUTE_AS_ENUM state failed to convert 'connected'")}},
      {"state",
       "Wildcard",
       false,
       false,
       "1",
       {q("PARSE_ATTRIBUTE_AS_ENUM state failed to convert 'Wildcard'")}},
      // int
      {"timeout", "60", true, true, "60", {}},
      {"timeout", " 60", true, true, "60", {}},
      {"timeout", "+60", true, true, "60", {}},
      {"timeout", "-2147483648", true, true, "-2147483648", {}},
      {"timeout",
       "60s",
       false,
       false,
       "77",
       {q("PARSE_ATTRIBUTE_AS_NUMBER timeout failed to convert '60s'")}},
      {"timeout",
       "60 ",
       false,
       false,
       "77",
       {q("PARSE_ATTRIBUTE_AS_NUMBER timeout failed to convert '60 '")}},
      {"timeout",
       "",
       false,
       false,
       "77",
       {q("PARSE_ATTRIBUTE_AS_NUMBER timeout failed to convert ''")}},
      {"timeout",
       "2147483648",
       false,
       false,
       "77",
       {q("PARSE_ATTRIBUTE_AS_NUMBER timeout failed to convert '2147483648'")}},
      // long: parsed wide, refused beyond 32 bits instead of cut into the member
      {"stamp", "-5", true, true, "-5", {}},
      {"stamp", "2147483647", true, true, "2147483647", {}},
      {"stamp",
       "4294967297",
       false,
       false,
       "77",
       {q("PARSE_ATTRIBUTE_AS_NUMBER stamp failed to convert '4294967297'")}},
      {"stamp",
       "99999999999999999999999",
       false,
       false,
       "77",
       {q("PARSE_ATTRIBUTE_AS_NUMBER stamp failed to convert '99999999999999999999999'")}},
      // unsigned: a minus sign wraps around
      {"u", "4294967295", true, true, "4294967295", {}},
      {"u", "-1", true, true, "4294967295", {}},
      {"u",
       "4294967296",
       false,
       false,
       "77",
       {q("PARSE_ATTRIBUTE_AS_NUMBER u failed to convert '4294967296'")}},
      // short and unsigned short store the nearest limit when beyond
      {"s", "-32768", true, true, "-32768", {}},
      {"s",
       "40000",
       false,
       false,
       "32767",
       {q("PARSE_ATTRIBUTE_AS_NUMBER s failed to convert '40000'")}},
      {"s",
       "-40000",
       false,
       false,
       "-32768",
       {q("PARSE_ATTRIBUTE_AS_NUMBER s failed to convert '-40000'")}},
      {"s", "x", false, false, "77", {q("PARSE_ATTRIBUTE_AS_NUMBER s failed to convert 'x'")}},
      {"us", "65535", true, true, "65535", {}},
      {"us",
       "70000",
       false,
       false,
       "65535",
       {q("PARSE_ATTRIBUTE_AS_NUMBER us failed to convert '70000'")}},
      {"us",
       "-1",
       false,
       false,
       "65535",
       {q("PARSE_ATTRIBUTE_AS_NUMBER us failed to convert '-1'")}},
      // bool: exact spellings; a bad one stores 0
      {"flag", "true", true, true, "1", {}},
      {"flag", "0", true, true, "0", {}},
      {"flag", "false", true, true, "0", {}},
      {"flag",
       "TRUE",
       false,
       false,
       "0",
       {q("PARSE_ATTRIBUTE_AS_BOOL flag failed to convert 'TRUE'")}},
      {"flag",
       "yes",
       false,
       false,
       "0",
       {q("PARSE_ATTRIBUTE_AS_BOOL flag failed to convert 'yes'")}},
      // names are exact: another spelling is another attribute, so the field is absent
      {"Timeout", "60", true, false, "77", {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.attr) + "=\"" + c.text + "\"");
    pugi::xml_document doc;
    pugi::xml_node e = doc.append_child("T");
    e.append_attribute(c.attr).set_value(c.text);
    F f = sentinel();
    // Empties the buffer so that the lines compared below come from this conversion alone.
    take_logs();
    EXPECT_EQ(Qacl::convert_from_xml(f, e), c.ok);
    // The row "Timeout" names no field of the record; it is checked against "timeout", which must
    // then count as absent.
    std::string field = c.attr[0] == 'T' ? "timeout" : c.attr;
    EXPECT_EQ(Qacl::is_present(f.present, bit_of(field)), c.present);
    EXPECT_EQ(render(f, field), c.value);
    // The whole list is compared, so a row with {} also proves that nothing was logged.
    EXPECT_EQ(take_logs("QACL"), c.logs);
    // Every other field was absent: presence cleared, value untouched.
    F expect = sentinel();
    // Only one attribute was given, so this loop shows that reading one field does not disturb its
    // neighbours in the record.
    for (const Qacl::Field& other : kForms)
      if (field != other.name) {
        EXPECT_FALSE(Qacl::is_present(f.present, other.pres.bit)) << other.name;
        EXPECT_EQ(render(f, other.name), render(expect, other.name)) << other.name;
      }
  }
}

// Two lines come from one bad value: first the copy routine reports the cut, then the converter
// reports the refusal.
TEST(QaclValueForms, TooLongStringAlsoLeavesTheCopyLine) {
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  e.append_attribute("str").set_value("123456789");
  F f{};
  take_logs();
  EXPECT_FALSE(Qacl::convert_from_xml(f, e));
  // Taken without a key, because the line of the copy routine is not logged under QACL and the
  // filter would drop it.
  std::vector<std::string> logs = take_logs();
  // An ASSERT, since the next checks index into the list.
  ASSERT_EQ(logs.size(), 2u);
  // Only a part of the line is matched, so its key and the rest of its layout are left open.
  EXPECT_NE(logs[0].find("strlcpy: string truncated! 123456789 => 12345678"), std::string::npos);
  EXPECT_EQ(logs[1],
            q("PARSE_ATTRIBUTE_AS_STRING str failed: string is too large 9 >= 9 '123456789'"));
}

// The reader goes on after a failure and reports false at the end: good values before and after
// the bad ones are stored with their presence set, and every bad one gets its own line.
TEST(QaclValueForms, BadValueDoesNotStopTheOthers) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<T str="x" timeout="bad" flag="maybe" s="-1" state="Off"/>)"));
  F f{};
  take_logs();
  EXPECT_FALSE(Qacl::convert_from_xml(f, doc.first_child()));
  EXPECT_STREQ(f.str, "x");
  EXPECT_EQ(f.s, -1);
  EXPECT_TRUE(Qacl::is_present(f.present, F::BIT_str));
  EXPECT_TRUE(Qacl::is_present(f.present, F::BIT_s));
  EXPECT_FALSE(Qacl::is_present(f.present, F::BIT_timeout));
  EXPECT_FALSE(Qacl::is_present(f.present, F::BIT_flag));
  EXPECT_FALSE(Qacl::is_present(f.present, F::BIT_state));
  // The text gives timeout, flag, state, but the lines come as state, timeout, flag: the rows of
  // kForms drive the reader, not the attributes.
  EXPECT_EQ(take_logs("QACL"), (std::vector<std::string>{
                                   q("PARSE_ATTRIBUTE_AS_ENUM state failed to convert 'Off'"),
                                   q("PARSE_ATTRIBUTE_AS_NUMBER timeout failed to convert 'bad'"),
                                   q("PARSE_ATTRIBUTE_AS_BOOL flag failed to convert 'maybe'"),
                               }));
}

// One record state and the element it must print; a failed write may still print an element, so
// text and result are both given.
struct WriteCase {
  const char* what;
  // A plain function pointer is enough because the lambdas capture nothing; each gets a zeroed
  // record and must set the presence bits itself.
  void (*set)(F&);
  const char* text;  // the printed element
  bool ok;
  std::vector<std::string> logs;
};

// Shows that presence alone decides whether a field is written, and that bad values are not
// treated alike: a bad hex string is left out with a true result, an enum without a name is left
// out and fails the write, and a bool beyond 1 is corrected.
TEST(QaclValueForms, WriterPerForm) {
  const WriteCase cases[] = {
      {"nothing present", [](F&) {}, "<T />\n", true, {}},
      {"string with XML specials",
       [](F& f) {
         strcpy(f.str, "a&<\"'>");
         Qacl::set_present(f.present, F::BIT_str);
       },
       "<T str=\"a&amp;&lt;&quot;'>\" />\n",
       true,
       {}},
      {"string member without its NUL is written to its end",
       [](F& f) {
         // Fills all nine bytes, the place of the NUL included. Nine characters come out, so the
         // writer has to stop at the size of the member and cannot rely on a terminator.
         memset(f.str, 'x', sizeof f.str);
         Qacl::set_present(f.present, F::BIT_str);
       },
       "<T str=\"xxxxxxxxx\" />\n",
       true,
       {}},
      {"hex string",
       [](F& f) {
         strcpy(f.hex, "Zz09");
         Qacl::set_present(f.present, F::BIT_hex);
       },
       "<T hex=\"Zz09\" />\n",
       true,
       {}},
      {"bad hex string is left out, the result stays true",
       [](F& f) {
         strcpy(f.hex, "1F-1");
         Qacl::set_present(f.present, F::BIT_hex);
       },
       "<T />\n",
       true,
       {q("WRITE_HEXSTRING_ATTRIBUTE hex failed '1F-1'")}},
      {"hex binary: every byte, upper case",
       [](F& f) {
         const uint8_t b[4] = {0x0a, 0x1b, 0, 0xff};
         memcpy(f.bin, b, 4);
         Qacl::set_present(f.present, F::BIT_bin);
       },
       "<T bin=\"0A1B00FF\" />\n",
       true,
       {}},
      {"enum by name",
       [](F& f) {
         f.state = QaclHVNControlStateType_t::Connected;
         Qacl::set_present(f.present, F::BIT_state);
       },
       "<T state=\"Connected\" />\n",
       true,
       {}},
      {"enum without a name fails the write",
       [](F& f) {
         // 7 has no row in the name table of this enum, so there is nothing to print; the line
         // gives the number instead.
         f.state = static_cast<QaclHVNControlStateType_t>(7);
         Qacl::set_present(f.present, F::BIT_state);
       },
       "<T />\n",
       false,
       {q("WRITE_ENUM_ATTRIBUTE state failed: no name for 7")}},
      {"numbers at their limits",
       [](F& f) {
         // The limits of each width catch a conversion through a type that is too narrow or of the
         // wrong sign: 4294967295 would print as -1 if it went through a signed int.
         f.timeout = INT32_MIN;
         f.stamp = -5;
         f.u = UINT32_MAX;
         f.s = INT16_MIN;
         f.us = UINT16_MAX;
         for (int b : {F::BIT_timeout, F::BIT_stamp, F::BIT_u, F::BIT_s, F::BIT_us})
           Qacl::set_present(f.present, b);
       },
       "<T timeout=\"-2147483648\" stamp=\"-5\" u=\"4294967295\" s=\"-32768\" us=\"65535\" />\n",
       true,
       {}},
      {"bool 0",
       [](F& f) { Qacl::set_present(f.present, F::BIT_flag); },
       "<T flag=\"0\" />\n",
       true,
       {}},
      {"bool above 1 is written as 1",
       [](F& f) {
         f.flag = 5;
         Qacl::set_present(f.present, F::BIT_flag);
       },
       "<T flag=\"1\" />\n",
       true,
       {q("WRITE_BOOL_ATTRIBUTE T::flag set to 5 using 1 (TRUE) instead")}},
      {"negative bool taken as unsigned",
       [](F& f) {
         // Taken as unsigned, -1 is 4294967295 and so above 1; the log line still shows the signed
         // value.
         f.flag = -1;
         Qacl::set_present(f.present, F::BIT_flag);
       },
       "<T flag=\"1\" />\n",
       true,
       {q("WRITE_BOOL_ATTRIBUTE T::flag set to -1 using 1 (TRUE) instead")}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    F f{};
    c.set(f);
    pugi::xml_document doc;
    pugi::xml_node e = doc.append_child("T");
    take_logs();
    EXPECT_EQ(Qacl::convert_to_xml(e, f), c.ok);
    // Called without a seq, so the text is exactly what the converter made.
    EXPECT_EQ(qacl_test::wire_text(e), c.text);
    EXPECT_EQ(take_logs("QACL"), c.logs);
  }
}

// Takes a record through writer, printer, parser and reader and expects the same bytes back. The
// values are chosen to break a careless step: XML specials and outer blanks in the string, an odd
// number of hex digits, a zero byte in the binary, and numbers beyond the signed range of their
// width.
TEST(QaclValueForms, WrittenValuesReadBack) {
  F f{};
  strcpy(f.str, " a&b\"c ");
  strcpy(f.hex, "Ab9");
  const uint8_t b[4] = {0, 0x80, 0x7f, 0xff};
  memcpy(f.bin, b, 4);
  f.state = QaclHVNControlStateType_t::NoHVNControl;
  f.timeout = -1;
  f.stamp = INT32_MAX;
  // 2147483648, one more than a signed 32-bit integer can hold; likewise 40000 below is above the
  // signed 16-bit limit of 32767.
  f.u = 0x80000000u;
  f.s = -1;
  f.us = 40000;
  f.flag = 1;
  memset(f.present, 0, sizeof f.present);
  for (const Qacl::Field& fld : kForms) Qacl::set_present(f.present, fld.pres.bit);
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("T");
  ASSERT_TRUE(Qacl::convert_to_xml(e, f));
  pugi::xml_document back;
  // The printed text is parsed again, so escaping is tested too: the & and the quote must survive
  // as references.
  ASSERT_TRUE(back.load_string(qacl_test::wire_text(e).c_str()));
  F g{};
  EXPECT_TRUE(Qacl::convert_from_xml(g, back.first_child()));
  // The comparison covers the unused ends of the text members as well: "Ab9" and its NUL take four
  // of five bytes, and the fifth must still be zero in both records.
  EXPECT_EQ(memcmp(&f, &g, sizeof f), 0)
      << Qacl::first_difference(Qacl::Described<F>::desc, &f, &g);
}

// ---- children, lists and bit masks (on the records of the open response) ----

TEST(QaclChildren, SecondSingleChildIsIgnoredWithALine) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      R"(<OpenResp><publicKey modulus="AB" exponent="03"/><publicKey modulus="CD"/></OpenResp>)"));
  QaclOpenResponse_t r{};
  take_logs();
  // An extra child is no error: the first one is kept, the second is not merged into it, and only
  // the log tells of it.
  EXPECT_TRUE(Qacl::convert_from_xml(r, doc.first_child()));
  EXPECT_TRUE(Qacl::is_present(r.present, QaclOpenResponse_t::BIT_publicKey));
  EXPECT_STREQ(r.publicKey.modulus, "AB");
  EXPECT_STREQ(r.publicKey.exponent, "03");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ELEMENT Parent node OpenResp has too many children publicKey - 2 > 1")});
}

// Presence has two levels. The parent's bit says that the child element was there, even if reading
// it failed; the child's own bits say which of its attributes were good. Here the modulus is
// refused while the exponent next to it is kept.
TEST(QaclChildren, FailingChildStillCountsAsPresent) {
  pugi::xml_document doc;
  // One more than the 128 bytes that fit beside the NUL in a member of 129.
  std::string modulus(129, 'A');
  std::string text =
      "<OpenResp><publicKey modulus=\"" + modulus + "\" exponent=\"03\"/></OpenResp>";
  ASSERT_TRUE(doc.load_string(text.c_str()));
  QaclOpenResponse_t r{};
  take_logs();
  EXPECT_FALSE(Qacl::convert_from_xml(r, doc.first_child()));
  EXPECT_TRUE(Qacl::is_present(r.present, QaclOpenResponse_t::BIT_publicKey));
  EXPECT_FALSE(Qacl::is_present(r.publicKey.present, QaclPublicKeyType_t::BIT_modulus));
  EXPECT_TRUE(Qacl::is_present(r.publicKey.present, QaclPublicKeyType_t::BIT_exponent));
  // The line is cut by the logger; its start names field, length and capacity.
  std::vector<std::string> logs = take_logs("QACL");
  ASSERT_EQ(logs.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(logs[0].rfind(q("PARSE_ATTRIBUTE_AS_STRING modulus failed: string is too large 129 "
                            ">= 129 'AAAA"),
                          0),
            0u);
}

// Reading is lenient where writing is strict: four entries against a capacity of three keep the
// first three in document order, and the result stays true. The writer test below refuses such a
// count.
TEST(QaclChildren, ArrayReaderClipsToCapacity) {
  std::string text = "<OpenResp>";
  for (int i = 1; i <= 4; ++i)
    text += "<accountState id=\"" + std::to_string(i) + "\" state=\"expired\"/>";
  text += "</OpenResp>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  QaclOpenResponse_t r{};
  take_logs();
  EXPECT_TRUE(Qacl::convert_from_xml(r, doc.first_child()));
  // The count must be checked before the loop, which indexes by it.
  ASSERT_EQ(r.accountState_count, 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.accountState[i].id, i + 1);
    EXPECT_EQ(r.accountState[i].state, QaclAccountStateValueType_t::expired);
  }
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q(
                "PARSE_ELEMENTS Parent node OpenResp has too many children accountState - 4 > 3")});
}

// A count above the capacity fails the write and prints none of the entries, since entry 3 would
// lie outside the array; the other fields of the message are still printed.
TEST(QaclChildren, ArrayWriterRefusesACountAboveCapacityAndNamesFailingEntries) {
  QaclOpenResponse_t r{};
  r.common.cvn_id = 3;
  r.accountState_count = 4;
  r.protocolVersion = 53;
  Qacl::set_present(r.present, QaclOpenResponse_t::BIT_protocolVersion);
  pugi::xml_document doc;
  take_logs();
  EXPECT_FALSE(Qacl::convert_to_xml(doc, r));
  EXPECT_EQ(qacl_test::wire_text(doc.first_child()),
            "<OpenResp cvnId=\"3\" protocolVersion=\"53\" />\n");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("WRITE_ELEMENTS accountState failed: size is bigger than capacity 4 > 3")});

  // An entry whose writer fails is named; the next entries are still written.
  QaclSubscribeRequest_t s{};
  s.common.header.signo = QACL_SUBSCRIBE_REQ;
  s.e_count = 3;
  // Fills the whole member array; e_count decides how many entries are written.
  for (auto& e : s.e) {
    e.cmd = QaclSubscriptionCmdType_t::On;
    Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_cmd);
  }
  // The middle entry is the bad one, so the output shows both that its element stays, without the
  // attribute, and that the entry after it is still written.
  s.e[1].cmd = static_cast<QaclSubscriptionCmdType_t>(9);
  pugi::xml_document doc2;
  EXPECT_FALSE(Qacl::convert_to_xml(doc2, s));
  EXPECT_EQ(
      qacl_test::wire_text(doc2.first_child()),
      "<Subscribe cvnId=\"0\">\n\t<e cmd=\"On\" />\n\t<e />\n\t<e cmd=\"On\" />\n</Subscribe>\n");
  // The inner failure is logged first and names the field; the list then adds the index, without
  // which the field could not be traced to its entry.
  EXPECT_EQ(take_logs("QACL"), (std::vector<std::string>{
                                   q("WRITE_ENUM_ATTRIBUTE cmd failed: no name for 9"),
                                   q("WRITE_ELEMENTS e[1] failed "),
                               }));
}

// Each child holds one name and the reader joins their bits: the first case gives 13 = 1 + 4 + 8.
// In the second the unknown name makes the result false, yet the name after it still counts,
// giving 129 = 1 + 128.
TEST(QaclChildren, BitMaskListReadsKnownNamesAndFailsSilentlyOnOthers) {
  struct Case {
    const char* children;
    uint32_t mask;
    // Tells an explicit "None" from a missing list: both give the mask 0, but only the first sets
    // the presence. A list with nothing but unknown names also counts as absent.
    bool present;
    bool ok;
  } cases[] = {
      {"<permission>AllCnfWrite</permission><permission>Messaging</permission>"
       "<permission>InfoMessaging</permission>",
       13, true, true},
      {"<permission>AllCnfWrite</permission><permission>Bogus</permission>"
       "<permission>Monitoring</permission>",
       129, true, false},
      {"<permission>messaging</permission>", 0, false, false},
      {"<permission>None</permission>", 0, true, true},
      {"", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string((std::string("<OpenResp>") + c.children + "</OpenResp>").c_str()));
    QaclOpenResponse_t r{};
    // Starts with bits set so that the reader has to clear the mask itself, even when there are no
    // children.
    r.permission = 0xFFFF;
    take_logs();
    EXPECT_EQ(Qacl::convert_from_xml(r, doc.first_child()), c.ok);
    EXPECT_EQ(r.permission, c.mask);
    EXPECT_EQ(Qacl::is_present(r.present, QaclOpenResponse_t::BIT_permission), c.present);
    EXPECT_TRUE(take_logs("QACL").empty());
  }
}

// ---- helpers ----

TEST(QaclHelpers, HexToBytes) {
  struct Case {
    const char* text;
    // The room in the output, in bytes and not in digits; a capacity of 0 refuses any digits,
    // while an empty text is fine with room to spare.
    unsigned cap;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"", 4, true, {}},
      {"0a1B", 4, true, {0x0a, 0x1b}},
      {"0a1Bff", 2, true, {0x0a, 0x1b}},  // stops at the capacity, the rest ignored
      {"0a1BZZ", 2, true, {0x0a, 0x1b}},
      {"ABC", 4, false, {}},
      {"0G", 4, false, {}},
      {"00", 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[8] = {};
    // Goes in as the capacity and comes back as the number of bytes stored: "0a1B" with 4 returns
    // 2.
    unsigned len = c.cap;
    EXPECT_EQ(Qacl::hex_to_bytes(out, c.text, len), c.ok);
    // After a failure neither the length nor the bytes are checked, so callers should not count on
    // them.
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.bytes);
    }
  }
  unsigned len = 4;
  EXPECT_FALSE(Qacl::hex_to_bytes(nullptr, "00", len));
  uint8_t b[1];
  EXPECT_FALSE(Qacl::hex_to_bytes(b, nullptr, len));
}

TEST(QaclHelpers, BytesToHexAndNames) {
  // Filled with x so that the terminator is seen to be written: three bytes make six digits and a
  // NUL, seven of the eight places.
  char out[8] = "xxxxxxx";
  const uint8_t in[3] = {0x00, 0xAB, 0x0F};
  // The result counts the bytes converted, 3, and not the six digits written.
  EXPECT_EQ(Qacl::bytes_to_hex(out, in, 3), 3u);
  EXPECT_STREQ(out, "00AB0F");
  EXPECT_EQ(Qacl::bytes_to_hex(out, in, 0), 0u);
  EXPECT_EQ(Qacl::bytes_to_hex(nullptr, in, 3), 0u);
  EXPECT_EQ(Qacl::bytes_to_hex(out, nullptr, 3), 0u);

  // An empty string passes and a null pointer does not, so an empty hex string is a valid value.
  EXPECT_TRUE(Qacl::is_alnum_string(""));
  EXPECT_TRUE(Qacl::is_alnum_string("ZZ99az"));
  EXPECT_FALSE(Qacl::is_alnum_string("1F-10"));
  // Bytes of a multi-byte character are not letters here; only ASCII letters and digits pass.
  EXPECT_FALSE(Qacl::is_alnum_string("\xC3\xA9"));
  EXPECT_FALSE(Qacl::is_alnum_string(nullptr));

  // The mask 5 has two bits set and gives two names, one for each bit.
  std::vector<const char*> names =
      Qacl::bits_to_names(1 | 4, QaclEnumTable<QaclMessageConfirmationType_t>::rows);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_STREQ(names[0], "ReadYes");
  EXPECT_STREQ(names[1], "OrderOk");
  // A zero mask gives an empty list and not "None", although the reader accepts that name.
  EXPECT_TRUE(Qacl::bits_to_names(0, QaclEnumTable<QaclPermissionType_t>::rows).empty());

  pugi::xml_document doc;
  pugi::xml_node cert = doc.append_child("trustedCertificates");
  Qacl::write_key_attribute(cert, "MIIB");
  EXPECT_EQ(qacl_test::wire_text(cert), "<trustedCertificates key=\"MIIB\" />\n");
}

// Covers the edges of the number parser that the read table leaves open: its limits, signs, blanks
// and null.
TEST(QaclHelpers, ParseNumberOverloads) {
  long l = 0;
  EXPECT_TRUE(Qacl::parse_number("-2147483648", l));
  EXPECT_EQ(l, -2147483648L);
  // One below the 32-bit minimum: refused even where long has 64 bits, so the same texts pass on
  // each platform.
  EXPECT_FALSE(Qacl::parse_number("-2147483649", l));
  EXPECT_EQ(l, -2147483648L);
  unsigned u = 0;
  // A minus sign wraps modulo 2^32: 4294967296 - 4294967295 = 1.
  EXPECT_TRUE(Qacl::parse_number("-4294967295", u));
  EXPECT_EQ(u, 1u);
  unsigned short us = 1;
  // A minus sign alone is no reason to refuse: "-0" is in range, while "-1" fails in the read
  // table. The variable starts at 1 so that the stored 0 shows.
  EXPECT_TRUE(Qacl::parse_number("-0", us));
  EXPECT_EQ(us, 0);
  short s = 5;
  // Null is refused before anything is stored, so the 5 stays; text out of range would leave a
  // limit in a short.
  EXPECT_FALSE(Qacl::parse_number(nullptr, s));
  EXPECT_EQ(s, 5);
  int i = 0;
  // Blanks, tabs and line ends are skipped before the number, but not between the sign and the
  // digits as in "- 1".
  EXPECT_TRUE(Qacl::parse_number("\t\n 12", i));
  EXPECT_EQ(i, 12);
  EXPECT_FALSE(Qacl::parse_number("- 1", i));
  // Numbers are decimal only: the digit 0 is read, and the "x10" left over makes the text invalid.
  EXPECT_FALSE(Qacl::parse_number("0x10", i));
}

}  // namespace
