// Column reader of one record line of the configuration file: every step takes the field
// up to the next "|" and moves past it; after the last field of the line every further
// step fails. The number steps are strict (digits only, blanks around them allowed,
// within the given range), so that a damaged column is refused instead of read as 0.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qcnf_util.h"

class QcnfColumns {
 public:
  explicit QcnfColumns(const char* start) : p_(start) {}
  // Both leave the field NUL-terminated with zero bytes behind it, so that a record read
  // back equals the one written byte for byte.
  bool text(char* out, size_t size) {  // unescaped, trailing blanks removed
    if (!p_) return false;
    // Most texts hold no "^": taken as they stand, without a copy character by character.
    const char* stop = p_ + strcspn(p_, "|^");
    if (*stop == '^' || size == 0) {
      const char* end = nullptr;
      qcnf_util_unescape_field(p_, &end, out, size);
      p_ = end ? end + 1 : nullptr;
      zero_tail(out, size);
      return true;
    }
    size_t n = std::min(static_cast<size_t>(stop - p_), size - 1);
    while (n > 0 && p_[n - 1] == ' ') --n;
    memcpy(out, p_, n);
    memset(out + n, 0, size - n);
    return past(stop);
  }
  bool raw(char* out, size_t size) {  // as written, trailing blanks removed
    if (!p_) return false;
    qcnf_util_copy_field(p_, out, size);
    skip();
    zero_tail(out, size);
    return true;
  }
  const char* peek() const { return p_; }
  bool skip() {
    if (!p_) return false;
    const char* bar = strchr(p_, '|');
    p_ = bar ? bar + 1 : nullptr;
    return true;
  }
  // The field as it stands: its start and its length up to the "|" or the line end.
  bool span(const char** start, size_t* len) {
    if (!p_) return false;
    const char* bar = strchrnul(p_, '|');
    *start = p_;
    *len = static_cast<size_t>(bar - p_);
    return past(bar);
  }
  // A decimal number within min..max.
  bool uint(uint32_t min, uint32_t max, uint32_t* out) {
    const char* end = p_ ? qcnf_util_parse_uint_at(p_, min, max, out) : nullptr;
    return end && past(end);
  }
  // A signed decimal number of 32 bits (time stamps and other signed fields).
  bool int32(int32_t* out) {
    if (!p_) return false;
    const char* p = p_;
    while (*p == ' ') ++p;
    const bool negative = *p == '-';
    uint32_t v = 0;
    const char* end =
        qcnf_util_parse_uint_at(negative ? p + 1 : p, 0, negative ? 0x80000000u : 0x7FFFFFFFu, &v);
    if (!end) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return past(end);
  }
  // A hexadecimal number of 1 to max_digits digits (blanks around it allowed).
  bool hex(int max_digits, uint32_t* out) {
    if (!p_) return false;
    const char* p = p_;
    while (*p == ' ') ++p;
    uint32_t v = 0;
    int digits = 0;
    for (int d; (d = hex_digit(*p)) >= 0; ++p, ++digits) v = v << 4 | static_cast<uint32_t>(d);
    while (*p == ' ') ++p;
    if (digits == 0 || digits > max_digits || (*p != '\0' && *p != '|')) return false;
    *out = v;
    return past(p);
  }
  // Exactly 2n hexadecimal digits, n bytes.
  bool hex_bytes(uint8_t* out, size_t n) {
    if (!p_) return false;
    for (size_t i = 0; i < n; ++i) {
      int hi = hex_digit(p_[2 * i]), lo = hi < 0 ? -1 : hex_digit(p_[2 * i + 1]);
      if (lo < 0) return false;
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    const char* end = p_ + 2 * n;
    return (*end == '\0' || *end == '|') && past(end);
  }

 private:
  // Moves behind the field that ends at `end` (its "|", or the line's NUL: no field follows).
  bool past(const char* end) {
    p_ = *end == '|' ? end + 1 : nullptr;
    return true;
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  static void zero_tail(char* out, size_t size) {
    size_t n = strnlen(out, size);
    if (n < size) memset(out + n, 0, size - n);
  }
  const char* p_;
};
