// Attribute readers and writers of the request handlers, and the small text helpers of the
// client interface.
#include "vni_attr.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "doss.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qcnf_coa.h"
#include "spy.h"
#include "utf8.h"
#include "vni_task.h"

namespace Vni {

namespace {

// Turns the XML attributes of client requests into checked C++ values and writes values back as
// attributes. A getter finds its text through value_of, which falls back to the request's root
// element, then checks and converts it with shared helpers and reports a fault through r.Fail. A
// false return alone is no error: an absent optional attribute gives false too, without a report,
// and r.err_code tells the two apart. The setters append to an element, converting Latin-1 to
// UTF-8 where needed. The remaining helpers handle hex text, bounded copies, XML names and
// configuration text.
int key() { return vni_state.key; }

constexpr char kHexDigits[] = "0123456789abcdefABCDEF";

// The attribute's value; nullptr when it is absent (a required one is then reported). elem
// becomes the element read from.
const char* value_of(Request& r, const char* name, bool required, pugi::xml_node& elem) {
  // elem is a reference so that a later Fail of the caller names the same element when the root
  // was put in here. An attribute that is present but empty yields "", not nullptr.
  if (!elem) elem = r.root;
  const pugi::xml_attribute a = elem.attribute(name);
  if (a) return a.value();
  if (required) r.Fail("missing", EMissing, name, elem);
  return nullptr;
}

// A text of at most size - 1 bytes and chars characters; else "too long" with maxLen chars.
bool fits(Request& r, const char* v, size_t size, size_t chars, const char* name,
          pugi::xml_node elem) {
  // Both limits must hold: size bounds the bytes including the terminator, chars the characters.
  // With size 127 and chars 126, a text of 100 two-byte characters fails, as 200 is not below 127,
  // and the report still gives 126.
  if (strlen(v) < size && guihlp_utf8_strlen(v) <= chars) return true;
  r.Fail("too long", ETooLong, name, elem, static_cast<int32_t>(chars));
  return false;
}

bool read_text(Request& r, char* target, size_t size, size_t chars, const char* name,
               bool required, pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v || !fits(r, v, size, chars, name, elem)) return false;
  // Copied only after the check, terminator included, so target keeps its old content when the
  // attribute is absent or too long.
  memcpy(target, v, strlen(v) + 1);
  return true;
}

bool read_string(Request& r, std::string& target, size_t size, size_t chars, const char* name,
                 bool required, pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v || !fits(r, v, size, chars, name, elem)) return false;
  target = v;
  return true;
}

// The text in Latin-1, "_" for what Latin-1 lacks; an invalid sequence ends it.
std::string to_latin1(const char* v) {
  std::string out(strlen(v) + 1, '\0');
  (void)guihlp_utf8_to_latin1(v, out.data(), 1);
  // The buffer was sized for the UTF-8 length, which Latin-1 never exceeds. The unused zero bytes
  // are cut so that size() is the text length store_latin1 compares.
  out.resize(strlen(out.c_str()));
  return out;
}

bool store_latin1(Request& r, char* target, size_t size, const std::string& latin1,
                  const char* name, pugi::xml_node elem) {
  // Latin-1 takes one byte a character, so size - 1 serves both as the byte limit and as the
  // reported maxLen.
  if (latin1.size() >= size) {
    r.Fail("too long", ETooLong, name, elem, static_cast<int32_t>(size - 1));
    return false;
  }
  memcpy(target, latin1.c_str(), latin1.size() + 1);
  return true;
}

// The plain text of an enciphered value (the value itself with plainText); false, reported
// "undecryptable", when it does not decipher to a UTF-8 text. Why it failed is not told:
// a client learns nothing of the cipher's padding from the answer.
bool decipher(Request& r, const char* v, std::string& plain, const char* name,
              pugi::xml_node elem) {
  bool ok = true;
  if (r.plain_text) {
    plain = v;
  } else {
    std::vector<char> out(strlen(v) + 1);
    const int n = axiUtilDecryptAttr(out.data(), v);
    ok = n >= 0;
    // n bounds the search for a terminator, so the text ends at the first zero byte or after n
    // bytes.
    if (ok) plain.assign(out.data(), strnlen(out.data(), static_cast<size_t>(n)));
  }
  if (ok) {
    // The converted text is thrown away; only the sign of the result matters, which shows whether
    // plain is valid UTF-8. A value taken over as plain text goes through this check as well.
    std::string latin1(plain.size() + 1, '\0');
    ok = guihlp_utf8_to_latin1(plain.c_str(), latin1.data(), 1) >= 0;
  }
  if (!ok) r.Fail("undecryptable", EInval, name, elem);
  return ok;
}

bool read_encrypted(Request& r, std::string& plain, size_t size, const char* name, bool required,
                    pugi::xml_node elem) {
  // The limits apply to the deciphered text, with half as many characters as bytes: size 65 allows
  // 32 characters and at most 64 bytes. plain may already be filled when this returns false, so
  // the getters pass a local string and copy it afterwards.
  const char* v = value_of(r, name, required, elem);
  return v && decipher(r, v, plain, name, elem) &&
         fits(r, plain.c_str(), size, (size - 1) / 2, name, elem);
}

// 1 true, 0 false, -1 no boolean.
int parse_bool(const char* v) {
  if (strcmp(v, "0") == 0 || strcasecmp(v, "false") == 0) return 0;
  if (strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0) return 1;
  return -1;
}

bool read_bool(Request& r, bool& out, const char* name, bool required, pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v) return false;
  const int b = parse_bool(v);
  if (b < 0) {
    r.Fail("not a bool value", EInval, name, elem);
    return false;
  }
  out = b == 1;
  return true;
}

enum class NumberFault { none, too_large, invalid };

// A decimal number within lo..hi: optional leading white space, an optional sign (only "+"
// when lo is 0), digits and nothing after them. More than 10 characters from the first
// digit 1-9 on is "too large" whatever they are.
NumberFault parse_number(const char* v, int64_t lo, int64_t hi, int64_t& out) {
  // The search skips what precedes the first non-zero digit, so "0000000000012" counts as two
  // characters, while "12345678901" with eleven is too large. The cap also keeps the sum below
  // from overflowing int64_t.
  const char* first = strpbrk(v, "123456789");
  if (first && strlen(first) > 10) return NumberFault::too_large;
  const char* p = v;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  // Refuses an empty text, a sign alone and whatever follows the digits, trailing blanks included.
  if (!*p || strspn(p, "0123456789") != strlen(p)) return NumberFault::invalid;
  int64_t value = 0;
  for (; *p; ++p) value = value * 10 + (*p - '0');  // at most 10 significant digits
  if (negative) value = -value;
  // Ten digits can still miss the range: "4294967296" against UINT32_MAX is invalid, not too
  // large. With lo 0 a minus sign is refused even in "-0", whose value alone would pass.
  if (value < lo || value > hi || (negative && lo == 0)) return NumberFault::invalid;
  out = value;
  return NumberFault::none;
}

bool read_number(Request& r, bool is_signed, int64_t& out, const char* name, bool required,
                 pugi::xml_node& elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v) return false;
  const NumberFault f = is_signed ? parse_number(v, INT32_MIN, INT32_MAX, out)
                                  : parse_number(v, 0, UINT32_MAX, out);
  if (f == NumberFault::none) return true;
  static const char* const kMessages[2][2] = {
      {"unsigned int is too large!", "not an unsigned int value"},
      {"int is too large!", "not an int value"}};
  // is_signed picks the row; the comparison picks the column, 0 for too large and 1 for invalid.
  r.Fail(kMessages[is_signed][f == NumberFault::invalid], EInval, name, elem);
  return false;
}

// A number that must also lie in lo..hi ("out of data type range").
bool read_ranged(Request& r, bool is_signed, int64_t lo, int64_t hi, int64_t& out,
                 const char* name, bool required, pugi::xml_node elem) {
  // The 32-bit check comes first and has its own messages: read as a uint8_t, "300" is "out of
  // data type range", but "-1" is "not an unsigned int value".
  if (!read_number(r, is_signed, out, name, required, elem)) return false;
  if (out >= lo && out <= hi) return true;
  r.Fail("out of data type range", EInval, name, elem);
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of digits (each below 256) separated by sep; exactly count of them.
bool parse_groups(const char* v, char sep, int base, uint8_t* out, int count) {
  // out is filled group by group and may be partly written when this returns false, so the callers
  // pass a local array.
  int n = 0;
  for (const char* p = v;; ++p) {
    unsigned value = 0;
    const char* start = p;
    for (; *p && *p != sep; ++p) {
      const int d = base == 16 ? hex_value(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
      if (d < 0) return false;
      value = value * base + d;
      // Tested after each digit, so value cannot overflow however long the group is; leading zeros
      // are accepted.
      if (value > 255) return false;
    }
    // Refuses an empty group, which covers an empty text and a leading, doubled or trailing
    // separator, and also one group more than out has room for.
    if (p == start || n == count) return false;
    out[n++] = static_cast<uint8_t>(value);
    if (!*p) break;
  }
  return n == count;
}

// Accepts twelve hex digits in a row or six groups with the same separator throughout:
// "0123456789ab", "01:23:45:67:89:ab" and "1-2-3-4-5-6" all pass. Mixed separators fail, because
// parse_groups takes the second kind for a character that is no hex digit.
bool parse_mac(const char* v, uint8_t out[6]) {
  const size_t n = strlen(v);
  if (n == 12 && strspn(v, kHexDigits) == 12) {
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(hex_value(v[2 * i]) << 4 | hex_value(v[2 * i + 1]));
    return true;
  }
  if (strspn(v, "0123456789abcdefABCDEF -:") != n) return false;
  // The separator is the second or the third character.
  char sep = 0;
  // The length tests keep v[1] and v[2] within the text. If neither is a separator, sep stays 0
  // and the text is refused.
  if (n > 1 && strchr(" -:", v[1]))
    sep = v[1];
  else if (n > 2 && strchr(" -:", v[2]))
    sep = v[2];
  return sep && parse_groups(v, sep, 16, out, 6);
}

}  // namespace

// ---------------------------------------------------------------- text

bool GetAttrText(Request& r, char* target, size_t size, size_t chars, const char* name,
                 bool required, pugi::xml_node elem) {
  return read_text(r, target, size, chars, name, required, elem);
}

bool GetAttrTextBytes(Request& r, char* target, size_t size, const char* name, bool required,
                      pugi::xml_node elem) {
  return read_text(r, target, size, size - 1, name, required, elem);
}

// Allows half as many characters as bytes, so that characters of up to two bytes always fit: size
// 129 takes 64 characters. Longer encodings are still held to size.
bool GetAttrTextUtf8(Request& r, char* target, size_t size, const char* name, bool required,
                     pugi::xml_node elem) {
  return read_text(r, target, size, (size - 1) / 2, name, required, elem);
}

bool GetAttrString126(Request& r, std::string& target, const char* name, bool required,
                      pugi::xml_node elem) {
  return read_string(r, target, 127, 126, name, required, elem);
}

// SIZE_MAX for both limits turns the length check off but keeps the lookup and the report of a
// missing attribute.
bool GetAttrStringPlain(Request& r, std::string& target, const char* name, bool required,
                        pugi::xml_node elem) {
  return read_string(r, target, SIZE_MAX, SIZE_MAX, name, required, elem);
}

// limit leaves out the terminator, unlike size in the other getters: a limit of 10 accepts ten
// bytes. maxLen is reported in bytes here.
bool GetAttrStringBytes(Request& r, std::string& target, size_t limit, const char* name,
                        bool required, pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v) return false;
  if (strlen(v) > limit) {
    r.Fail("too long", ETooLong, name, elem, static_cast<int32_t>(limit));
    return false;
  }
  target = v;
  return true;
}

bool GetAttrStringChars(Request& r, std::string& target, size_t limit, const char* name,
                        bool required, pugi::xml_node elem) {
  return read_string(r, target, SIZE_MAX, limit, name, required, elem);
}

// A character that Latin-1 lacks is stored as "_" without an error; GetAttrLatin1Strict refuses it
// instead.
bool GetAttrLatin1(Request& r, char* target, size_t size, const char* name, bool required,
                   pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  return v && store_latin1(r, target, size, to_latin1(v), name, elem);
}

bool GetAttrLatin1Strict(Request& r, char* target, size_t size, const char* name, bool required,
                         pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v) return false;
  std::string strict(strlen(v) + 1, '\0');
  // This pass only decides whether the text can be represented; its output is dropped, and
  // to_latin1 makes the copy that is stored.
  if (guihlp_utf8_to_latin1(v, strict.data(), 0) < 0) {
    r.Fail("no latin1", EInval, name, elem);
    return false;
  }
  return store_latin1(r, target, size, to_latin1(v), name, elem);
}

bool GetAttrEncrypted(Request& r, char* target, size_t size, const char* name, bool required,
                      pugi::xml_node elem) {
  std::string plain;
  if (!read_encrypted(r, plain, size, name, required, elem)) return false;
  // read_encrypted has ensured that plain is shorter than size, so the terminator fits too.
  memcpy(target, plain.c_str(), plain.size() + 1);
  return true;
}

bool GetAttrEncryptedString(Request& r, std::string& target, size_t size, const char* name,
                            bool required, pugi::xml_node elem) {
  std::string plain;
  if (!read_encrypted(r, plain, size, name, required, elem)) return false;
  target = plain;
  return true;
}

// Does not use read_encrypted, because the limit here counts the Latin-1 bytes after conversion:
// size - 1 characters fit, where GetAttrEncrypted allows half as many.
bool GetAttrEncryptedLatin1(Request& r, char* target, size_t size, const char* name,
                            bool required, pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  std::string plain;
  return v && decipher(r, v, plain, name, elem) &&
         store_latin1(r, target, size, to_latin1(plain.c_str()), name, elem);
}

// ---------------------------------------------------------------- booleans

bool GetAttrBool(Request& r, uint8_t& target, const char* name, bool required,
                 pugi::xml_node elem) {
  bool b = false;
  if (!read_bool(r, b, name, required, elem)) return false;
  target = b;
  return true;
}

bool GetAttrBoolInt(Request& r, int32_t& target, const char* name, bool required,
                    pugi::xml_node elem) {
  bool b = false;
  if (!read_bool(r, b, name, required, elem)) return false;
  target = b;
  return true;
}

// Stores only while the request has no error at all, so a good value is dropped too when an
// earlier attribute failed.
bool GetAttrBoolIfOk(Request& r, uint8_t& target, const char* name, bool required,
                     pugi::xml_node elem) {
  bool b = false;
  if (!read_bool(r, b, name, required, elem) || r.err_code != kNoError) return false;
  target = b;
  return true;
}

// Changes only the bits of mask, and leaves word alone when the attribute is absent or no boolean.
// Word 0x5 with mask 0x4 and "false" becomes 0x1.
bool GetAttrFlag32(Request& r, uint32_t& word, uint32_t mask, const char* name, bool required,
                   pugi::xml_node elem) {
  bool b = false;
  if (!read_bool(r, b, name, required, elem)) return false;
  word = b ? word | mask : word & ~mask;
  return true;
}

// Works on a 32-bit copy because GetAttrFlag32 takes a uint32_t reference. The mask has 16 bits,
// so narrowing the result loses nothing.
bool GetAttrFlag16(Request& r, uint16_t& word, uint16_t mask, const char* name, bool required,
                   pugi::xml_node elem) {
  uint32_t w = word;
  if (!GetAttrFlag32(r, w, mask, name, required, elem)) return false;
  word = static_cast<uint16_t>(w);
  return true;
}

// ---------------------------------------------------------------- numbers

bool GetAttrInt(Request& r, int32_t& target, const char* name, bool required,
                pugi::xml_node elem) {
  int64_t v = 0;
  if (!read_number(r, true, v, name, required, elem)) return false;
  target = static_cast<int32_t>(v);
  return true;
}

bool GetAttrUInt(Request& r, uint32_t& target, const char* name, bool required,
                 pugi::xml_node elem) {
  int64_t v = 0;
  if (!read_number(r, false, v, name, required, elem)) return false;
  target = static_cast<uint32_t>(v);
  return true;
}

bool GetAttrIntKeep(Request& r, int32_t& target, const char* name, bool required,
                    pugi::xml_node elem) {
  return GetAttrInt(r, target, name, required, elem);  // only a good value is stored
}

bool GetAttrIntIfOk(Request& r, int32_t& target, const char* name, bool required,
                    pugi::xml_node elem) {
  // A local takes the number, so that a valid one read after an earlier error does not reach
  // target.
  int32_t v = target;
  if (!GetAttrInt(r, v, name, required, elem) || r.err_code != kNoError) return false;
  target = v;
  return true;
}

bool GetAttrI16(Request& r, int16_t& target, const char* name, bool required,
                pugi::xml_node elem) {
  int64_t v = 0;
  if (!read_ranged(r, true, INT16_MIN, INT16_MAX, v, name, required, elem)) return false;
  target = static_cast<int16_t>(v);
  return true;
}

bool GetAttrU16(Request& r, uint16_t& target, const char* name, bool required,
                pugi::xml_node elem) {
  int64_t v = 0;
  if (!read_ranged(r, false, 0, UINT16_MAX, v, name, required, elem)) return false;
  target = static_cast<uint16_t>(v);
  return true;
}

bool GetAttrU8(Request& r, uint8_t& target, const char* name, bool required,
               pugi::xml_node elem) {
  int64_t v = 0;
  if (!read_ranged(r, false, 0, UINT8_MAX, v, name, required, elem)) return false;
  target = static_cast<uint8_t>(v);
  return true;
}

bool GetAttrUShortRange(Request& r, uint16_t& target, uint16_t min, uint16_t max,
                        const char* name, bool required, pugi::xml_node elem) {
  int64_t v = 0;
  if (!read_number(r, true, v, name, required, elem)) return false;
  target = static_cast<uint16_t>(v & 0xFFFF);
  if (target >= min && target <= max) return true;
  r.Fail("invalid unsigned short int value", EInval, name, elem);
  return false;
}

bool GetAttrIntRange(Request& r, int32_t& target, int32_t min, int32_t max, const char* name,
                     bool required, pugi::xml_node elem) {
  int64_t v = 0;
  if (!read_number(r, true, v, name, required, elem)) return false;
  target = static_cast<int32_t>(v);
  // -1 passes whatever min and max are. target already holds the new number when the range refuses
  // it, so it is not the old value after that error.
  if ((target >= min && target <= max) || target == -1) return true;
  r.Fail("invalid unsigned short int value", EInval, name, elem);
  return false;
}

// ---------------------------------------------------------------- addresses

bool GetAttrMac(Request& r, uint8_t (&target)[6], const char* name, bool required,
                pugi::xml_node elem) {
  // Looked up as optional so that an empty value is treated like an absent one: "missing" if
  // required, otherwise no error and target untouched.
  const char* v = value_of(r, name, false, elem);
  if (!v || !*v) {
    if (required) r.Fail("missing", EMissing, name, elem);
    return false;
  }
  uint8_t mac[6];
  if (!parse_mac(v, mac)) {
    r.Fail("invalid MAC address", EInval, name, elem);
    return false;
  }
  memcpy(target, mac, sizeof mac);
  return true;
}

bool GetAttrIpAddr(Request& r, common_addr_t& target, const char* name, bool required,
                   pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v) return false;
  common_addr_t a;
  if (!*v) {
    // An empty value is accepted as clearing the address and returns true, while an absent
    // attribute leaves target as it is.
    common_addr_clear(&target);
    return true;
  }
  // Parsed into a local first, so target keeps its address when the text is refused.
  if (!common_addr_from_str(v, &a)) {
    r.Fail("invalid IP address", EInval, name, elem);
    return false;
  }
  target = a;
  return true;
}

bool GetAttrIPv4(Request& r, uint32_t& target, const char* name, bool required,
                 pugi::xml_node elem) {
  const char* v = value_of(r, name, required, elem);
  if (!v) return false;
  uint8_t b[4];
  if (!parse_groups(v, '.', 10, b, 4)) {
    r.Fail("invalid IP address", EInval, name, elem);
    return false;
  }
  memcpy(&target, b, sizeof b);  // the first part in the lowest-addressed byte
  return true;
}

// ---------------------------------------------------------------- writers

void SetAttrText(pugi::xml_node elem, const char* name, const char* text) {
  elem.append_attribute(name) = text;
}

void SetAttrLatin1(pugi::xml_node elem, const char* name, const char* latin1) {
  // Two UTF-8 bytes a character is the worst case for Latin-1, with one more for the terminator.
  // c_str() below passes the text without the unused rest.
  std::string utf8(2 * strlen(latin1) + 1, '\0');
  guihlp_latin1_to_utf8(latin1, utf8.data());
  elem.append_attribute(name) = utf8.c_str();
}

void SetAttrUnsigned(pugi::xml_node elem, const char* name, unsigned long value) {
  // A 64-bit value has at most 20 digits, so the buffer holds it with its terminator.
  char buf[24];
  snprintf(buf, sizeof buf, "%lu", value);
  elem.append_attribute(name) = buf;
}

void SetAttrIPv4(pugi::xml_node elem, const char* name, uint32_t ipv4_net) {
  char buf[16];
  elem.append_attribute(name) = common_inet_ntoa(ipv4_net, buf);
}

void SetAttrMac(pugi::xml_node elem, const char* name, const uint8_t mac[6]) {
  // Six pairs of digits and five colons make 17 characters, plus the terminator.
  char buf[18];
  snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  elem.append_attribute(name) = buf;
}

bool SetAttrEncrypted(pugi::xml_node elem, const char* name, const char* text) {
  char* enc = axiUtilEncryptAttr(text);
  // Without a ciphertext no attribute is appended, and the plain text is not written in its place;
  // the caller learns of it only through the result.
  if (!enc) return false;
  elem.append_attribute(name) = enc;
  // pugixml keeps its own copy of the value, so the ciphertext, which is owned here, can be
  // released.
  dossFreeMem(enc);
  return true;
}

bool SetAttrEncryptedLatin1(pugi::xml_node elem, const char* name, const char* latin1) {
  std::string utf8(2 * strlen(latin1) + 1, '\0');
  guihlp_latin1_to_utf8(latin1, utf8.data());
  return SetAttrEncrypted(elem, name, utf8.c_str());
}

// The decimal attribute is written on every call, the hex one only while vni_state.lograw is set.
// The hex form shows the bit pattern, so -1 appears as 0xffffffff.
void SetAttrIdHex(pugi::xml_node elem, int32_t value, const char* name, const char* hex_name) {
  elem.append_attribute(name) = value;
  if (!vni_state.lograw.load()) return;
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(value));
  elem.append_attribute(hex_name) = buf;
}

// ---------------------------------------------------------------- helpers

int axiUtilHex2Bin(uint8_t* out, const char* hex) {
  // The result is the number of bytes, or -1. out needs room for half the digits: "0aFF" gives the
  // two bytes 0x0a and 0xff, and an empty text gives 0.
  const size_t n = strlen(hex);
  if (n % 2) {
    SPY_LOG(key(), SPY_MINOR, "Odd size %d (axiUtilHex2Bin)", static_cast<int>(n));
    return -1;
  }
  for (size_t i = 0; i < n; i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      SPY_LOG(key(), SPY_MINOR, "Invalid input >%.2s< (axiUtilHex2Bin)", hex + i);
      return -1;
    }
    // Bytes ahead of an invalid pair are already written when -1 is returned, so the content of
    // out counts only with a result of 0 or more.
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return static_cast<int>(n / 2);
}

void axiUtilBin2Hex(char* out, const uint8_t* bytes, size_t n) {
  out[0] = '\0';
  (void)Qacl::bytes_to_hex(out, bytes, static_cast<unsigned>(n));
}

// Reports no error: reading stops at the first character that is no hex digit, so "0x1Fz" gives 31
// and a text without digits gives 0. Beyond eight digits the upper ones are shifted out and the
// last eight remain.
uint32_t vniParseHex(const char* text) {
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t v = 0;
  for (int d; (d = hex_value(*p)) >= 0; ++p) v = v << 4 | static_cast<uint32_t>(d);
  return v;
}

void vniCopyString(char* buffer, size_t size, const char* text) {
  // With size 0 there is no room even for the terminator, and size - 1 would wrap to a huge bound.
  if (size == 0) return;
  // Longer text is cut by bytes: "abcdef" in a buffer of 4 leaves "abc" and the terminator.
  const size_t n = strnlen(text, size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Bytes from 0x80 on count as letters, so UTF-8 sequences pass without being decoded, while a
// colon is refused. The empty string fails, because its terminator is no valid first character.
// The casts matter, as isalpha and isdigit are undefined for negative values other than EOF.
bool vniIsXmlName(const char* s) {
  const auto first = [](unsigned char c) { return isalpha(c) || c == '_' || c >= 0x80; };
  if (!first(static_cast<unsigned char>(*s))) return false;
  for (++s; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (!first(c) && !isdigit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// nullopt means accepted, which includes an empty text. Otherwise the result is the first refused
// line, or the whole text when the converter counts no configuration lines in it.
std::optional<std::string> vniCheckCoaConfig(const char* text) {
  if (!*text) return std::nullopt;
  if (coaGetNoOfConfigLines(key(), text) == 0) return std::string(text);
  // A check only: the converted lines go nowhere. Without an output at all the converter
  // would refuse every line that writes one.
  constexpr const char* kNoFile = "/dev/null";
  CoaConversion_t* conversion = coaStart(key(), kNoFile);
  std::optional<std::string> refused;
  // A refused line ends the loop instead of returning, so that coaStop below still closes the
  // conversion.
  for (const char* p = text; *p && !refused;) {
    const char* lf = strchr(p, '\n');
    std::string line(p, lf ? static_cast<size_t>(lf - p) : strlen(p));
    // A carriage return is dropped only ahead of a line feed. A last line without a line feed is
    // parsed as it stands.
    if (lf && !line.empty() && line.back() == '\r') line.pop_back();
    if (coaParse(key(), conversion, line.c_str()) != COA_OK) refused = line;
    p = lf ? lf + 1 : p + strlen(p);
  }
  coaStop(key(), conversion, kNoFile);
  return refused;
}

}  // namespace Vni
