/*
 * Steps through, validates and converts UTF-8 text. Two readers underlie it: the lenient
 * seq_length looks only at lead and continuation bytes and serves counting, cutting and
 * comparison, while the strict guihlp_utf8_decode serves the XML check, the repair and the
 * conversions out of UTF-8. The conversions into UTF-8 and the comparison write their characters
 * with guihlp_utf8_encode. Case mapping and code pages are constant tables indexed by code point
 * or byte, so the functions share no mutable state and work only on the caller's buffers.
 */
#include "utf8.h"

#include <string.h>
#include <strings.h>

namespace {

// Marks the four title-case digraphs in the case table (reads as -1 in 16 bits).
constexpr int16_t CASE_TITLE = -1;
constexpr uint32_t kCaseLimit = 0x600;
// The sign of an entry gives the direction: a positive one is the upper-case form of its index, a
// negative one the negated lower-case form, and 0 means no mapping. An entry of 0x41 makes
// guihlp_toupper return U+0041; one of -0x61 makes guihlp_tolower return U+0061.
constexpr int16_t kCase[kCaseLimit] = {
#include "utf8_casemap.inc"
};

// Digraph title case: lower and upper forms of U+01C5, U+01C8, U+01CB, U+01F2.
struct Digraph {
  uint32_t title, lower, upper;
};
// Each index that holds CASE_TITLE in kCase needs a row here, because guihlp_tolower and
// guihlp_toupper use the result of digraph() without a null test.
constexpr Digraph kDigraphs[] = {
    {0x01C5, 0x01C6, 0x01C4},
    {0x01C8, 0x01C9, 0x01C7},
    {0x01CB, 0x01CC, 0x01CA},
    {0x01F2, 0x01F3, 0x01F1},
};
const Digraph* digraph(uint32_t cp) {
  for (const Digraph& d : kDigraphs)
    if (d.title == cp) return &d;
  return nullptr;
}

// Sequence length announced by a lead byte under the lenient rules; 0 when it leads none.
int lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC0) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  if (c < 0xFC) return 5;
  if (c < 0xFE) return 6;
  return 0;
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Lenient sequence length at p (0 at the end, -1 invalid) without advancing.
int seq_length(const unsigned char* p) {
  if (*p == 0) return 0;
  int len = lead_length(*p);
  if (len == 0) return -1;
  for (int i = 1; i < len; ++i)
    if (!is_cont(p[i])) return -1;  // also stops at the terminator
  return len;
}

}  // namespace

int guihlp_utf8_next(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  int len = seq_length(reinterpret_cast<const unsigned char*>(*cursor));
  if (len > 0) *cursor += len;
  return len;
}

size_t guihlp_utf8_strlen(const char* text) {
  if (!text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = 0;
  for (;;) {
    // ASCII runs are the common case: no table, no continuation checks.
    while (*p && *p < 0x80) {
      ++p;
      ++n;
    }
    int len = seq_length(p);
    // The end of the text and an invalid sequence both stop the count, so 61 C3 A9 FF gives 2.
    if (len <= 0) return n;
    p += len;
    ++n;
  }
}

// Measures first and copies afterwards: guihlp_utf8_next walks over up to n characters to find the
// end, then the bytes move in one block. A lenient character has at most 6 bytes, so 6 * n + 1
// bytes hold any result.
char* guihlp_utf8_strncpy(char* destination, const char* source, size_t n) {
  if (!destination || !source || n == 0) return destination;
  const char* p = source;
  for (size_t i = 0; i < n; ++i)
    if (guihlp_utf8_next(&p) <= 0) break;
  size_t bytes = static_cast<size_t>(p - source);
  // Source and destination may overlap, which memcpy would not allow.
  memmove(destination, source, bytes);
  destination[bytes] = '\0';
  return destination;
}

size_t guihlp_utf8_truncate(char* text, size_t max_bytes) {
  if (!text) return 0;
  const char* p = text;
  for (;;) {
    const char* before = p;
    int len = guihlp_utf8_next(&p);
    // A character's length is known only after stepping over it, so one that passes the limit is
    // undone through before. For 61 C3 A9 with max_bytes 2 the steps end at 1 and 3, and the cut
    // falls back to 1.
    if (len <= 0 || static_cast<size_t>(p - text) > max_bytes) {
      p = before;
      break;
    }
  }
  size_t bytes = static_cast<size_t>(p - text);
  text[bytes] = '\0';
  return bytes;
}

int guihlp_utf8_decode(const char** cursor, uint32_t* code_point) {
  if (!cursor || !*cursor) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  uint32_t cp;
  int len;
  // Smallest code point that needs len bytes; a smaller result is an over-long form. C0 80 decodes
  // to 0, below 0x80, and is refused.
  uint32_t min;
  if (p[0] == 0) return 0;
  if (p[0] < 0x80) {
    cp = p[0];
    len = 1;
    min = 0;
  } else if (p[0] >= 0xC0 && p[0] < 0xE0) {
    cp = p[0] & 0x1F;
    len = 2;
    min = 0x80;
  } else if (p[0] >= 0xE0 && p[0] < 0xF0) {
    cp = p[0] & 0x0F;
    len = 3;
    min = 0x800;
  } else if (p[0] >= 0xF0 && p[0] < 0xF8) {
    cp = p[0] & 0x07;
    len = 4;
    min = 0x10000;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (!is_cont(p[i])) return -1;
    // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = cp << 6 | (p[i] & 0x3F);
  }
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
  // Reached only after all tests have passed, so a failed call leaves both the caller's code point
  // and the cursor as they were.
  if (code_point) *code_point = cp;
  *cursor += len;
  return len;
}

// Picks the shortest form by range and puts six bits in each byte after the lead, so U+00E9
// becomes C3 A9. No terminator is written; callers add their own.
int guihlp_utf8_encode(uint32_t cp, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    o[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x10FFFF) {
    o[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
    o[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
  }
  return 0;
}

const char* guihlp_utf8_xml_fault_name(Utf8XmlFault fault) {
  switch (fault) {
    case Utf8XmlFault::None:
      return "no fault";
    case Utf8XmlFault::NotUtf8:
      return "not UTF-8";
    case Utf8XmlFault::Forbidden:
      return "a character XML forbids";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

Utf8XmlFault guihlp_utf8_xml_check(const char* text, size_t len, size_t* offset) {
  size_t at = 0;
  Utf8XmlFault fault = Utf8XmlFault::None;
  while (at < len) {
    // The last bytes are decoded from a terminated copy, so that a character cut at the
    // end is never completed by whatever follows the text.
    char tail[5] = {};
    const char* p = text + at;
    // With fewer than 4 bytes left, at most 3 are copied, so a zero byte stops the decoder inside
    // tail. With 4 or more left it can read the text directly, since it looks at no more than 4
    // bytes.
    if (len - at < 4) p = static_cast<const char*>(memcpy(tail, p, len - at));
    const char* cursor = p;
    uint32_t cp = 0;
    const int n = guihlp_utf8_decode(&cursor, &cp);
    if (n < 0) {
      fault = Utf8XmlFault::NotUtf8;
      break;
    }
    // Surrogates and values above U+10FFFF have already been refused by the decoder, so the last
    // range needs no upper bound.
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (n == 0 || !allowed) {  // n == 0: a NUL byte
      fault = Utf8XmlFault::Forbidden;
      break;
    }
    at += static_cast<size_t>(n);
  }
  if (offset) *offset = fault == Utf8XmlFault::None ? len : at;
  return fault;
}

// Each character takes at least one byte of source and gives exactly one byte, so the write
// position cannot pass the read position.
int guihlp_utf8_to_latin1(const char* source, char* destination, int replace) {
  if (!source || !destination) return -1;
  int written = 0;
  const char* p = source;
  for (;;) {
    uint32_t cp = 0;
    int len = guihlp_utf8_decode(&p, &cp);
    if (len == 0) break;
    if (len < 0 || (cp > 0xFF && !replace)) {
      // The characters converted before the failure stay in destination as a terminated text.
      destination[written] = '\0';
      return -1;
    }
    destination[written++] = cp > 0xFF ? '_' : static_cast<char>(cp);
  }
  destination[written] = '\0';
  return written;
}

void guihlp_latin1_to_utf8(const char* source, char* destination) {
  if (!source || !destination) return;
  char* o = destination;
  // Bytes from 0x80 up grow to two, so source and destination must be separate buffers: output
  // would overtake the unread input.
  for (const auto* p = reinterpret_cast<const unsigned char*>(source); *p; ++p)
    o += guihlp_utf8_encode(*p, o);
  *o = '\0';
}

uint32_t guihlp_tolower(uint32_t cp) {
  if (cp >= kCaseLimit) return cp;
  // Must come before the sign test, which would take the marker -1 for the lower-case form U+0001.
  // U+01C5 gives U+01C6 here.
  if (kCase[cp] == CASE_TITLE) return digraph(cp)->lower;
  return kCase[cp] < 0 ? static_cast<uint32_t>(-kCase[cp]) : cp;
}

uint32_t guihlp_toupper(uint32_t cp) {
  if (cp >= kCaseLimit) return cp;
  if (kCase[cp] == CASE_TITLE) return digraph(cp)->upper;
  return kCase[cp] > 0 ? static_cast<uint32_t>(kCase[cp]) : cp;
}

namespace {

// The character at p for the comparison: 1..3 byte sequences give their code point,
// 4..6 bytes U+FFFF, an invalid byte U+0000 (one byte long).
uint32_t compare_char(const unsigned char* p, int* advance) {
  int len = seq_length(p);
  if (len <= 0) {
    *advance = 1;
    return 0;
  }
  *advance = len;
  if (len == 1) return p[0];
  if (len == 2) return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
  if (len == 3) return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
  // One value stands for all longer sequences, so two of them compare as equal whatever they
  // encode.
  return 0xFFFF;
}

}  // namespace

int guihlp_utf8_strcasecmp(const char* a, const char* b) {
  if (!a || !b) return -1;
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  for (;;) {
    // When only one text has ended the result is 1 whichever it is, so the sign gives no sort
    // order for a text and its prefix.
    if (!*pa || !*pb) return *pa == *pb ? 0 : 1;
    int na, nb;
    uint32_t ca = guihlp_tolower(compare_char(pa, &na));
    uint32_t cb = guihlp_tolower(compare_char(pb, &nb));
    char ea[4], eb[4];
    int la = guihlp_utf8_encode(ca, ea);
    int lb = guihlp_utf8_encode(cb, eb);
    // UTF-8 bytes sort in code point order, so comparing the encoded forms ranks the folded
    // characters by code point.
    int c = memcmp(ea, eb, static_cast<size_t>(la < lb ? la : lb));
    if (c == 0) c = la - lb;
    if (c != 0) return c;
    pa += na;
    pb += nb;
  }
}

namespace {

struct CodePage {
  const char* name;
  uint16_t cp[256];
};
// The position of a row is the page index callers hold, so reordering rows changes its meaning.
// Every row must be filled, as guihlp_codepage_find passes each name to strcasecmp.
constexpr CodePage kPages[GUIHLP_CODEPAGE_COUNT] = {
#include "utf8_codepages.inc"
};

bool valid_page(int page) { return page >= 0 && page < GUIHLP_CODEPAGE_COUNT; }

// Terminates the destination and reports a failure.
int fail(char* destination, size_t size, size_t at) {
  // The position is clamped into the buffer: at 4 with size 4 writes to index 3.
  if (size) destination[at < size ? at : size - 1] = '\0';
  return -1;
}

}  // namespace

int guihlp_codepage_find(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < GUIHLP_CODEPAGE_COUNT; ++i)
    if (strcasecmp(kPages[i].name, name) == 0) return i;
  return -1;
}

const char* guihlp_codepage_name(int page) {
  return valid_page(page) ? kPages[page].name : nullptr;
}

uint32_t guihlp_codepage_to_unicode(int page, unsigned char byte) {
  return valid_page(page) ? kPages[page].cp[byte] : GUIHLP_UNDEFINED;
}

int guihlp_codepage_to_utf8(int page, const char* source, char* destination, size_t size) {
  if (!source || !destination || size == 0) return -1;
  if (!valid_page(page)) return fail(destination, size, 0);
  size_t o = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(source); *p; ++p) {
    uint32_t cp = kPages[page].cp[*p];
    char enc[4];
    int n = cp == GUIHLP_UNDEFINED ? 0 : guihlp_utf8_encode(cp, enc);
    // The extra 1 keeps room for the terminator, and a character is stored whole or not at all. A
    // three-byte character at o = 0 needs size 4.
    if (n == 0 || o + n + 1 > size) return fail(destination, size, o);
    memcpy(destination + o, enc, n);
    o += n;
  }
  destination[o] = '\0';
  return static_cast<int>(o);
}

int guihlp_utf8_to_codepage(int page, const char* source, char* destination, size_t size,
                            int replace) {
  if (!source || !destination || size == 0) return -1;
  if (!valid_page(page)) return fail(destination, size, 0);
  size_t o = 0;
  const char* p = source;
  for (;;) {
    uint32_t cp = 0;
    int len = guihlp_utf8_decode(&p, &cp);
    if (len == 0) break;
    // Room for one page byte and the terminator is needed; the end of the text is tested earlier,
    // so a result that exactly fills the buffer succeeds.
    if (len < 0 || o + 2 > size) return fail(destination, size, o);
    int byte = -1;
    // The search starts at 1 because byte 0 would end the page text. If several bytes map to the
    // same code point, the lowest is taken.
    for (int b = 1; b < 256 && byte < 0; ++b)
      if (kPages[page].cp[b] == cp) byte = b;
    if (byte < 0 && !replace) return fail(destination, size, o);
    destination[o++] = byte < 0 ? '_' : static_cast<char>(byte);
  }
  destination[o] = '\0';
  return static_cast<int>(o);
}

size_t guihlp_utf8_repair(const char* text, size_t len, std::string* out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  // Cleared before text is read, so text must not point into *out.
  out->clear();
  out->reserve(len);
  size_t bad = 0;
  size_t i = 0;
  while (i < len) {
    // A character cut at the end of len bytes must not read on: decode from a bounded copy.
    char buf[5] = {};
    const size_t take = len - i < 4 ? len - i : 4;
    memcpy(buf, text + i, take);
    const char* p = buf;
    uint32_t cp = 0;
    const int n = guihlp_utf8_decode(&p, &cp);
    if (n <= 0) {
      out->append(kReplacement);
      ++bad;
      // Only one byte is skipped, so decoding resumes at the next one and a valid character right
      // behind a broken sequence survives. E2 82 41 gives two replacements and then "A", and
      // returns 2.
      ++i;
    } else {
      out->append(text + i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  return bad;
}
