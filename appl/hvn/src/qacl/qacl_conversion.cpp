// The QACL converters' log key and the small text, hex and number helpers; the writer and
// the reader of every structure are qacl_conversion_write.cpp and qacl_conversion_read.cpp.
#include "qacl_conversion.h"

#include <cstdint>

#include "libvane.h"
#include "qacl_conversion_parts.h"
#include "spy.h"

namespace Qacl {

using namespace conv;

// The key is registered at the first call and kept; the language makes this initialisation happen
// once even when several threads arrive together.
int log_key() {
  static const int key = spy_register_key("QACL", SPY_MINOR);
  return key;
}

const char* form_name(Form f) {
  static constexpr const char* kNames[] = {
      "string",   "hex string", "hex binary",     "enum",     "int",      "long",
      "unsigned", "short",      "unsigned short", "bool",     "password", "private key password",
      "child",    "array",      "bit-mask list",  "constant", "custom"};
  auto i = static_cast<size_t>(f);
  // The form's numeric value is the index, so the names must stay in the order of the enumerators;
  // a value past the table gives "?".
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

bool parse_number(const char* text, int& v) {
  Decimal d;
  int64_t x;
  // The range check runs only on a scanned number, and v is written after both have passed: on
  // failure the caller's value stays as it was.
  if (!scan_decimal(text, d) || !signed_in(d, INT32_MIN, INT32_MAX, x)) return false;
  v = static_cast<int>(x);
  return true;
}

// Parsed in 64 bits, then held to the 32 bits of the member that stores it.
bool parse_number(const char* text, long& v) {
  Decimal d;
  int64_t x;
  if (!scan_decimal(text, d) || !signed_in(d, INT32_MIN, INT32_MAX, x)) return false;
  v = static_cast<long>(x);
  return true;
}

bool parse_number(const char* text, unsigned int& v) {
  Decimal d;
  if (!scan_decimal(text, d) || d.overflow || d.mag > UINT32_MAX) return false;
  auto m = static_cast<uint32_t>(d.mag);
  // A minus sign wraps modulo 2^32: "-1" has magnitude 1 and gives 4294967295.
  v = d.neg ? 0u - m : m;
  return true;
}

bool parse_number(const char* text, short& v) {
  Decimal d;
  if (!scan_decimal(text, d)) return false;
  int64_t x;
  if (!signed_in(d, INT16_MIN, INT16_MAX, x)) {
    // Out of range still stores the nearest limit, though the result is false: "40000" leaves
    // 32767 and "-40000" leaves -32768. Text that does not scan leaves v untouched.
    v = d.neg ? INT16_MIN : INT16_MAX;
    return false;
  }
  v = static_cast<short>(x);
  return true;
}

// As an unsigned number (a minus sign wraps around), so any negative value but -0 lies
// beyond and stores 65535.
bool parse_number(const char* text, unsigned short& v) {
  Decimal d;
  if (!scan_decimal(text, d)) return false;
  if (d.overflow || d.mag > UINT16_MAX || (d.neg && d.mag != 0)) {
    v = UINT16_MAX;
    return false;
  }
  v = static_cast<unsigned short>(d.mag);
  return true;
}

void write_key_attribute(pugi::xml_node& elem, const char* text) {
  // The attribute is appended without a look for an existing one, so a second call on the same
  // element gives it two "key" attributes.
  elem.append_attribute("key").set_value(text ? text : "");
}

// out needs 2 * n + 1 bytes: 64 bytes make 128 digits and the NUL. The result counts input bytes,
// not digits; when it is 0, out was not written, not even terminated.
unsigned bytes_to_hex(char* out, const uint8_t* in, unsigned n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (!out || !in || n == 0) return 0;
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0xF];
  }
  out[2 * n] = '\0';
  return n;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// len goes in as the capacity of out and comes back as the bytes written, also after a failure
// part way. Empty text succeeds with len 0.
bool hex_to_bytes(uint8_t* out, const char* text, unsigned& len) {
  if (!out || !text || len == 0) return false;
  const unsigned cap = len;
  len = 0;
  // Holds the first digit of a pair until its second arrives; -1 means none is waiting.
  int high = -1;
  for (const char* s = text; *s; ++s) {
    int v = nibble(*s);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
      continue;
    }
    out[len++] = static_cast<uint8_t>(high << 4 | v);
    high = -1;
    if (len == cap) return true;  // the rest of the text is ignored
  }
  // An odd digit left over fails: "0AF" with room for 4 writes 0x0A, sets len to 1 and returns
  // false.
  return high < 0;
}

// Empty text passes, NULL does not.
bool is_alnum_string(const char* text) {
  if (!text) return false;
  for (; *text; ++text)
    if (!ascii_alnum(*text)) return false;
  return true;
}

// One shared bit is enough: an entry of value 3 is named for mask 1, while an entry of value 0
// never is. The table must end with a null name, and the pointers returned are the table's own.
std::vector<const char*> bits_to_names(unsigned mask, const QaclEnumEntry_t* table) {
  std::vector<const char*> names;
  for (; table && table->name; ++table)
    if (static_cast<unsigned>(table->value) & mask) names.push_back(table->name);
  return names;
}

}  // namespace Qacl
