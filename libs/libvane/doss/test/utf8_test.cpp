// UTF-8 helpers against Python's codecs over one table of byte strings, plus the case
// table and comparison examples.
#include "utf8.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares the UTF-8 and code page helpers with Python's codecs and with fixed tables. Test texts
// are written as hex digits and turned into bytes here; results are turned back to hex, which
// keeps failure messages readable. For the comparisons Python runs once per test as a separate
// process and prints one line per case or code page, and the tests match those lines by position.
// The decoder is strict and refuses over-long forms and surrogates, whereas counting and stepping
// are lenient, so some cases carry two expectations. An odd digit at the end is ignored.
std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // Taken as unsigned char, since a negative value would give a negative index after the shift.
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// One input of the table. The lenient count is given just for forms that a strict decoder refuses
// but that have the shape of a whole character, such as c080, which counts as 1.
struct Utf8Case {
  const char* hex;
  const char* what;
  int lenient_count;  // guihlp_utf8_strlen where the lenient reading differs; -1 = Python's
};
// No case holds a NUL byte: the helpers work on C texts.
const Utf8Case kCases[] = {
    {"", "empty", -1},
    {"616263", "ascii", -1},
    {"61c3a9e282ac", "a, e-acute, euro", -1},
    {"f09f9880", "four-byte emoji", -1},
    {"4dc39c4c4c4552", "MUELLER", -1},
    {"6162ff63", "invalid byte after two letters", -1},
    {"61fe", "0xFE", -1},
    {"80", "lone continuation", -1},
    {"61c3", "truncated two-byte at end", -1},
    {"61e282", "truncated three-byte at end", -1},
    {"e28241", "three-byte with ASCII in place of continuation", -1},
    {"c080", "over-long NUL", 1},
    {"c1bf", "over-long two-byte", 1},
    {"e080af", "over-long three-byte", 1},
    {"f08282ac", "over-long four-byte", 1},
    {"eda080", "surrogate", 1},
    {"edbfbf", "surrogate high end", 1},
    {"f4908080", "above U+10FFFF", 1},
    {"f7bfbfbf", "lead 0xF7", 1},
    {"f888808080", "five-byte form", 1},
    {"fc8480808080", "six-byte form", 1},
    {"efbfbf", "U+FFFF", -1},
    {"f48fbfbf", "U+10FFFF", -1},
    {"c2a0c3bf", "U+00A0 U+00FF", -1},
    {"c480", "U+0100", -1},
    {"41f09f9880", "four-byte at end", -1},
    {"d09fd180d0b8d0b2d0b5d182", "Cyrillic", -1},
    {"e4b8ade69687", "CJK", -1},
};

struct PyResult {
  int count;                // characters in the longest valid prefix
  bool valid;               // whole text valid
  std::string cps;          // code points of the prefix, "x,y,"
  std::string latin1;       // hex, or "ERR"
  std::string latin1_repl;  // hex, or "ERR"
};

// One run of Python over every case.
std::vector<PyResult> python_results() {
  // An empty field is printed as "-", because the reader below splits at blanks and an empty field
  // would shift the ones after it. On a decoding error e.start marks the end of the valid prefix,
  // so the count and code points cover just that part.
  const char* script = R"PY(
import sys
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    try:
        s = b.decode('utf-8'); ok = True
    except UnicodeDecodeError as e:
        s = b[:e.start].decode('utf-8'); ok = False
    cps = ''.join('%x,' % ord(c) for c in s)
    if ok:
        try: l1 = s.encode('latin-1').hex()
        except UnicodeEncodeError: l1 = 'ERR'
        l1r = ''.join(c if ord(c) < 256 else '_' for c in s).encode('latin-1').hex()
    else:
        l1 = l1r = 'ERR'
    print(len(s), int(ok), cps or '-', l1 or '-', l1r or '-')
)PY";
  char path[] = "/tmp/utf8_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* in = fdopen(fd, "w");
  // The empty case still writes its line, so that there is one line of output for each case.
  for (const auto& c : kCases) fprintf(in, "%s\n", c.hex[0] ? c.hex : "");
  fclose(in);
  // The script travels in the environment variable PY and is expanded inside double quotes, so its
  // own quotes and line breaks need no escaping for the shell.
  std::string cmd = std::string(HVN_PYTHON) + " -c \"$PY\" < " + path;
  setenv("PY", script, 1);
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<PyResult> out;
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::istringstream ss(line);
    PyResult r;
    int ok;
    ss >> r.count >> ok >> r.cps >> r.latin1 >> r.latin1_repl;
    r.valid = ok;
    for (std::string* s : {&r.cps, &r.latin1, &r.latin1_repl})
      if (*s == "-") s->clear();
    out.push_back(r);
  }
  if (p) pclose(p);
  unlink(path);
  return out;
}

TEST(Utf8, AgreesWithPythonOverTable) {
  std::vector<PyResult> py = python_results();
  // The results are matched by index, so a missing line has to stop the test here.
  ASSERT_EQ(py.size(), std::size(kCases));
  for (size_t i = 0; i < py.size(); ++i) {
    const Utf8Case& c = kCases[i];
    SCOPED_TRACE(c.what);
    std::string text = unhex(c.hex);
    // Validated decoding: same code points and the same verdict.
    const char* cur = text.c_str();
    std::string cps;
    int len;
    uint32_t cp;
    // The decoder moves the cursor and returns the length of the character, 0 at the end of the
    // text and a negative value at an invalid sequence.
    while ((len = guihlp_utf8_decode(&cur, &cp)) > 0) {
      char b[16];
      snprintf(b, sizeof b, "%x,", cp);
      cps += b;
    }
    EXPECT_EQ(cps, py[i].cps);
    // Ending with 0 means the whole text was read, which has to agree with Python's verdict.
    EXPECT_EQ(len == 0, py[i].valid);
    // Counting (lenient reading, which takes over-long and 5/6-byte forms as characters).
    int expect = c.lenient_count >= 0 ? c.lenient_count : py[i].count;
    EXPECT_EQ(guihlp_utf8_strlen(text.c_str()), static_cast<size_t>(expect));
    // Latin-1, without and with replacement.
    std::vector<char> out(text.size() + 1, 'Z');
    // With 0 as the last argument a character above U+00FF makes the conversion fail; with 1,
    // below, it becomes "_". Invalid UTF-8 fails in both.
    int n = guihlp_utf8_to_latin1(text.c_str(), out.data(), 0);
    EXPECT_EQ(n < 0 ? "ERR" : hex(std::string(out.data(), n)), py[i].latin1);
    n = guihlp_utf8_to_latin1(text.c_str(), out.data(), 1);
    EXPECT_EQ(n < 0 ? "ERR" : hex(std::string(out.data(), n)), py[i].latin1_repl);
    EXPECT_EQ(out[n < 0 ? strlen(out.data()) : n], '\0');  // always terminated
  }
}

TEST(Utf8, Latin1ToUtf8AgreesWithPython) {
  std::string all;
  // Starts at 1, because a zero byte would end the C text.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // A Latin-1 byte needs at most two bytes in UTF-8: 127 of them take one and 128 take two, 383 in
  // all, plus the terminator.
  std::vector<char> out(2 * all.size() + 1);
  guihlp_latin1_to_utf8(all.c_str(), out.data());
  std::string cmd = std::string(HVN_PYTHON) +
                    " -c \"print(bytes(range(1,256)).decode('latin-1').encode('utf-8').hex())\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[2048] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  std::string expect(line);
  while (!expect.empty() && expect.back() == '\n') expect.pop_back();
  EXPECT_EQ(hex(out.data()), expect);
  // And back again, byte for byte.
  std::vector<char> back(all.size() + 1);
  EXPECT_EQ(guihlp_utf8_to_latin1(out.data(), back.data(), 0), 255);
  EXPECT_EQ(std::string(back.data()), all);
}

TEST(Utf8, NextReportsLengthsAndStops) {
  // Six sequences of one to six bytes in a row, then an invalid 0xFF. Stepping accepts the five-
  // and six-byte forms that the decoder refuses.
  std::string t = unhex("61c3a9e282acf09f9880f888808080fc848080808080ff");
  const char* c = t.c_str();
  for (int want : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(guihlp_utf8_next(&c), want);
  const char* before = c;
  EXPECT_EQ(guihlp_utf8_next(&c), -1);
  EXPECT_EQ(c, before);  // the cursor stays on an invalid byte
  const char* end = "";
  // The end of the text gives 0, which differs from the -1 of an invalid byte or a null pointer.
  EXPECT_EQ(guihlp_utf8_next(&end), 0);
  EXPECT_EQ(guihlp_utf8_next(nullptr), -1);
  const char* none = nullptr;
  EXPECT_EQ(guihlp_utf8_next(&none), -1);
}

TEST(Utf8, CopiesAndTruncatesWholeCharacters) {
  std::string t = unhex("61c3a962");  // "a", U+00E9, "b"
  char dst[16];
  memset(dst, 'Z', sizeof dst);
  // The limit counts characters, not bytes: two characters are the three bytes 61 c3 a9.
  guihlp_utf8_strncpy(dst, t.c_str(), 2);
  EXPECT_EQ(hex(dst), "61c3a9");
  EXPECT_EQ(dst[3], '\0');
  EXPECT_EQ(dst[4], 'Z');  // three bytes and the terminator, nothing more
  memset(dst, 'Z', sizeof dst);
  guihlp_utf8_strncpy(dst, t.c_str(), 0);
  // With a limit of 0 nothing is written, not even a terminator, so a caller must not read the
  // buffer afterwards.
  EXPECT_EQ(dst[0], 'Z');
  // The copy ends before the invalid byte, although the limit would allow more.
  guihlp_utf8_strncpy(dst, unhex("61ff62").c_str(), 5);
  EXPECT_STREQ(dst, "a");

  // Truncation at every byte limit never leaves a partial sequence.
  std::string euro = unhex("61e282ac62f09f9880");  // a, euro, b, emoji: 1+3+1+4 bytes
  // Indexed by the byte limit. Characters end at 1, 4, 5 and 9 bytes, and the largest of these
  // within the limit is kept: a limit of 3 leaves 1 and a limit of 8 leaves 5.
  const size_t kept[] = {0, 1, 1, 1, 4, 5, 5, 5, 5, 9, 9};
  for (size_t max = 0; max <= 10; ++max) {
    SCOPED_TRACE(max);
    // A fresh copy each time, because the text is shortened in place.
    std::string s = euro;
    EXPECT_EQ(guihlp_utf8_truncate(s.data(), max), kept[max]);
    EXPECT_EQ(strlen(s.c_str()), kept[max]);
    const char* c = s.c_str();
    uint32_t cp;
    int len;
    while ((len = guihlp_utf8_decode(&c, &cp)) > 0) {
    }
    EXPECT_EQ(len, 0);  // what is left decodes cleanly
  }
}

TEST(Utf8, CaseTable) {
  // The mappings are not always reversible: 0xB5 goes up to 0x39C, and 0x3C2 and 0x3F2 share the
  // capital 0x3A3 with 0x3C3. Characters such as 0x1C5 change in both directions. A character
  // without a mapping comes back unchanged.
  struct {
    uint32_t cp, lower, upper;
  } rows[] = {
      {'A', 'a', 'A'},
      {'z', 'z', 'Z'},
      {0xDC, 0xFC, 0xDC},
      {0xFF, 0xFF, 0x178},
      {0xB5, 0xB5, 0x39C},
      {0x130, 'i', 0x130},
      {0x131, 0x131, 'I'},
      {0x17F, 0x17F, 'S'},
      {0x1C5, 0x1C6, 0x1C4},
      {0x1C8, 0x1C9, 0x1C7},
      {0x1CB, 0x1CC, 0x1CA},
      {0x1F2, 0x1F3, 0x1F1},
      {0x1C4, 0x1C6, 0x1C4},
      {0x3A3, 0x3C3, 0x3A3},
      {0x3C2, 0x3C2, 0x3A3},
      {0x3F2, 0x3F2, 0x3A3},
      {0x3F4, 0x3B8, 0x3F4},
      {0x410, 0x430, 0x410},
      {0x531, 0x561, 0x531},
      {0x5FF, 0x5FF, 0x5FF},
      {0x1E00, 0x1E00, 0x1E00},
      // Added or given a mapping after 3.1: no case here.
      {0x220, 0x220, 0x220},
      {0x19E, 0x19E, 0x19E},
      {0x23A, 0x23A, 0x23A},
      {0x180, 0x180, 0x180},
      {0x3D7, 0x3D7, 0x3D7},
      {0x4C0, 0x4C0, 0x4C0},
      {0x500, 0x500, 0x500},
      {0x250, 0x250, 0x250},
      {'1', '1', '1'},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cp);
    EXPECT_EQ(guihlp_tolower(r.cp), r.lower);
    EXPECT_EQ(guihlp_toupper(r.cp), r.upper);
  }
}

TEST(Utf8, CaseInsensitiveCompare) {
  // When one text is the beginning of the other the result is 1 whichever is longer, so that
  // result gives no order. The literal with the invalid byte is split because a hex escape would
  // otherwise take in the following "b" as a digit.
  struct {
    const char* a;
    const char* b;
    int sign;  // 0 equal, 1 exactly 1, 2 non-zero
  } rows[] = {
      {"M\xC3\x9CLLER", "m\xC3\xBCller", 0},
      {"\xC4\xB0x", "ix", 0},
      {"abc", "ab", 1},
      {"ab", "abc", 1},
      {"a\xFF"
       "b",
       "A\xFF"
       "B",
       0},
      {"abc", "abd", 2},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", 0},  // beyond U+FFFF all compare equal
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83", 0},
      {"", "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    int c = guihlp_utf8_strcasecmp(r.a, r.b);
    // Such a row only requires a difference; the sign of the result is checked after the loop.
    if (r.sign == 2) {
      EXPECT_NE(c, 0);
    } else {
      EXPECT_EQ(c, r.sign);
    }
  }
  EXPECT_LT(guihlp_utf8_strcasecmp("abc", "abd"), 0);
  EXPECT_GT(guihlp_utf8_strcasecmp("abd", "ABC"), 0);
  EXPECT_EQ(guihlp_utf8_strcasecmp(nullptr, "a"), -1);
}

TEST(Utf8, EncodeRoundTrip) {
  // The values lie on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000, and at the last code point.
  for (uint32_t cp : {0x1u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    // Zeroed and one byte longer than the longest character, so that the decoder finds a
    // terminator behind it.
    char b[5] = {};
    int n = guihlp_utf8_encode(cp, b);
    const char* c = b;
    uint32_t back = 0;
    EXPECT_EQ(guihlp_utf8_decode(&c, &back), n);
    EXPECT_EQ(back, cp);
  }
  char b[4];
  // Beyond U+10FFFF there is nothing to encode and the length is 0.
  EXPECT_EQ(guihlp_utf8_encode(0x110000, b), 0);
}

}  // namespace

namespace {

// Every byte of every code page decodes as Python's codec does, and back.
// The characters XML 1.0 allows, in valid UTF-8; the first fault and its byte offset.
TEST(Utf8, XmlCheckFindsTheFirstFaultAndItsOffset) {
  // One text to check with its first fault. A sequence is judged within the length alone:
  // "6162e282ac" with length 4 is a cut character at offset 2, although its last byte follows in
  // memory.
  struct Case {
    const char* hex;
    size_t len;  // bytes checked; the rest of the text lies beyond
    Utf8XmlFault fault;
    // Where the fault begins, at the first byte of the character; without a fault it equals the
    // length.
    size_t offset;
    const char* what;
  };
  using F = Utf8XmlFault;
  const Case cases[] = {
      {"", 0, F::None, 0, "empty"},
      {"09610a620d", 5, F::None, 5, "TAB, LF and CR"},
      {"207e7f", 3, F::None, 3, "blank, tilde, DEL"},
      {"c3a9e282acf09f9880", 9, F::None, 9, "two, three and four bytes"},
      {"ed9fbfee8080efbfbdf0908080f48fbfbf", 17, F::None, 17, "U+D7FF, E000, FFFD, 10000, 10FFFF"},
      {"616201", 3, F::Forbidden, 2, "U+0001"},
      {"0b", 1, F::Forbidden, 0, "vertical tab"},
      {"610c", 2, F::Forbidden, 1, "form feed"},
      {"c3a91f", 3, F::Forbidden, 2, "U+001F after a two-byte character"},
      {"61efbfbe", 4, F::Forbidden, 1, "U+FFFE"},
      {"efbfbf", 3, F::Forbidden, 0, "U+FFFF"},
      {"610062", 3, F::Forbidden, 1, "a NUL inside the length"},
      {"61c3", 2, F::NotUtf8, 1, "two-byte character cut at the end"},
      {"6162e282ac", 4, F::NotUtf8, 2, "three-byte character cut by the length"},
      {"f09f98", 3, F::NotUtf8, 0, "four-byte character cut"},
      {"618062", 3, F::NotUtf8, 1, "lone continuation byte"},
      {"636166e92e", 5, F::NotUtf8, 3, "Latin-1 byte"},
      {"c0af", 2, F::NotUtf8, 0, "over-long two-byte"},
      {"61e080af", 4, F::NotUtf8, 1, "over-long three-byte"},
      {"eda080", 3, F::NotUtf8, 0, "surrogate"},
      {"f4908080", 4, F::NotUtf8, 0, "above U+10FFFF"},
      {"61fe", 2, F::NotUtf8, 1, "0xFE"},
      {"6101c3", 3, F::Forbidden, 1, "the first of two faults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = unhex(c.hex);
    // 99 is longer than any of the texts, so it shows whether the offset was written even when no
    // fault is found.
    size_t offset = 99;
    EXPECT_EQ(guihlp_utf8_xml_check(text.data(), c.len, &offset), c.fault);
    EXPECT_EQ(offset, c.offset);
  }
  // Every control character but TAB, LF and CR is refused.
  for (int ch = 1; ch < 0x20; ++ch) {
    // There is no terminator here, so the check has to stop at the given length.
    const char text[] = {'a', static_cast<char>(ch)};
    const bool allowed = ch == '\t' || ch == '\n' || ch == '\r';
    size_t offset = 0;
    EXPECT_EQ(guihlp_utf8_xml_check(text, 2, &offset), allowed ? F::None : F::Forbidden) << ch;
    EXPECT_EQ(offset, allowed ? 2u : 1u);
  }
  EXPECT_STREQ(guihlp_utf8_xml_fault_name(F::NotUtf8), "not UTF-8");
  EXPECT_STREQ(guihlp_utf8_xml_fault_name(F::Forbidden), "a character XML forbids");
  // The offset is optional and may be null.
  EXPECT_EQ(guihlp_utf8_xml_check("abc", 3, nullptr), F::None);
}

TEST(Utf8, CodePagesAgreeWithPython) {
  // Prints 24 lines, nine Windows pages and then fifteen ISO pages, as there is no ISO 8859-12.
  // The order has to be that of the page numbers in the library, since line and page are matched
  // by index.
  const char* script = R"PY(
pages = ['cp%d' % n for n in range(1250, 1259)] + ['iso8859_%d' % n for n in range(1, 17) if n != 12]
for p in pages:
    row = []
    for b in range(1, 256):
        try: row.append('%x' % ord(bytes([b]).decode(p)))
        except UnicodeDecodeError: row.append('-')
    print(' '.join(row))
)PY";
  setenv("PY", script, 1);
  FILE* p = popen((std::string(HVN_PYTHON) + " -c \"$PY\"").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  // A row has 255 fields of at most four digits and a separator, about 1275 bytes, so one fgets()
  // reads a whole row.
  char line[8192];
  while (fgets(line, sizeof line, p)) lines.push_back(line);
  pclose(p);
  ASSERT_EQ(lines.size(), static_cast<size_t>(GUIHLP_CODEPAGE_COUNT));
  for (int page = 0; page < GUIHLP_CODEPAGE_COUNT; ++page) {
    SCOPED_TRACE(guihlp_codepage_name(page));
    std::istringstream ss(lines[page]);
    // Byte 0 is left out, as it would end the input text.
    for (int b = 1; b < 256; ++b) {
      std::string want;
      ss >> want;
      char in[2] = {static_cast<char>(b), 0};
      char out[8];
      int n = guihlp_codepage_to_utf8(page, in, out, sizeof out);
      if (want == "-") {
        EXPECT_EQ(n, -1) << b;
        // A byte that the page leaves undefined fails as text and gives this value when looked up
        // singly.
        EXPECT_EQ(guihlp_codepage_to_unicode(page, b), GUIHLP_UNDEFINED);
        continue;
      }
      ASSERT_GT(n, 0) << b;
      const char* c = out;
      uint32_t cp = 0;
      EXPECT_EQ(guihlp_utf8_decode(&c, &cp), n);
      EXPECT_EQ(cp, std::stoul(want, nullptr, 16)) << b;
      // Room for one byte and the terminator, which is all a single character needs.
      char back[2];
      EXPECT_EQ(guihlp_utf8_to_codepage(page, out, back, sizeof back, 0), 1);
      // The way back has to give the same byte, so no two bytes of a page may stand for the same
      // character.
      EXPECT_EQ(static_cast<unsigned char>(back[0]), b);
    }
  }
}

TEST(Utf8, CodePageConversionLimits) {
  int cp1252 = guihlp_codepage_find("windows-1252");
  int latin9 = guihlp_codepage_find("ISO-8859-15");
  ASSERT_GE(cp1252, 0);
  ASSERT_GE(latin9, 0);
  EXPECT_EQ(guihlp_codepage_find("ISO-8859-12"), -1);
  char out[16];
  // The euro sign is 0x80 in Windows-1252 and 0xA4 in Latin-9; U+0100 is in neither.
  EXPECT_EQ(guihlp_utf8_to_codepage(cp1252, "\xE2\x82\xAC", out, sizeof out, 0), 1);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x80);
  EXPECT_EQ(guihlp_utf8_to_codepage(latin9, "\xE2\x82\xAC", out, sizeof out, 0), 1);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xA4);
  EXPECT_EQ(guihlp_utf8_to_codepage(latin9, "a\xC4\x80", out, sizeof out, 0), -1);
  // With replacement the missing character becomes a single "_", so the length is 2.
  EXPECT_EQ(guihlp_utf8_to_codepage(latin9, "a\xC4\x80", out, sizeof out, 1), 2);
  EXPECT_STREQ(out, "a_");
  // Replacement covers characters the page lacks, not invalid UTF-8, which still fails.
  EXPECT_EQ(guihlp_utf8_to_codepage(latin9, "a\xFF", out, sizeof out, 1), -1);
  // Too little room: -1 and still terminated inside the buffer.
  memset(out, 'Z', sizeof out);
  // Three euro signs need nine bytes and a terminator. In seven bytes two of them fit, which
  // leaves the six characters checked next; a character is not cut.
  EXPECT_EQ(guihlp_codepage_to_utf8(cp1252, "\x80\x80\x80", out, 7), -1);
  EXPECT_EQ(strlen(out), 6u);
  // Two signs and the terminator fill the seven bytes exactly.
  EXPECT_EQ(guihlp_codepage_to_utf8(cp1252, "\x80\x80", out, 7), 6);
  // An unknown page number fails too, and the buffer is left as an empty text.
  EXPECT_EQ(guihlp_codepage_to_utf8(99, "a", out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
}

}  // namespace
