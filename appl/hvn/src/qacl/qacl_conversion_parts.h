// The parts the QACL writer and reader share (qacl_conversion*.cpp): member access by
// offset, texts and their faults, the converter call's outermost structure for the lines
// that name a field, and number scanning. Not for other modules.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libvane.h"
#include "qacl_desc.h"
#include "spy.h"
#include "utf8.h"

// Every converter text begins with 25 blanks, the width of the site prefix of the
// QACL trace lines ("APP[%05d] => CVN[%03d]   ").
#define QPAD "                         "
static_assert(sizeof(QPAD) == 26);
#define QLOG(level, fmt, ...) SPY_LOG(::Qacl::log_key(), level, QPAD fmt, ##__VA_ARGS__)

namespace Qacl {

int log_key();

namespace conv {

// ---- member access (members are reached by offset; memcpy keeps it aliasing-safe) ----

template <class V>
V load(const uint8_t* p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
inline void store(uint8_t* p, V v) {
  memcpy(p, &v, sizeof v);
}

// A vector that keeps its first N elements inline.
template <class T, size_t N>
class SmallVector {
 public:
  void push_back(T v) {
    if (size_ == N && heap_.empty()) heap_.assign(inline_, inline_ + N);
    if (!heap_.empty())
      heap_.push_back(v);
    else
      inline_[size_] = v;
    ++size_;
  }
  void assign(size_t n, T v) {
    heap_.clear();
    if (n > N) heap_.assign(n, v);
    for (size_t i = 0; i < n && i < N; ++i) inline_[i] = v;
    size_ = n;
  }
  void pop_back() {
    if (!heap_.empty()) heap_.pop_back();
    --size_;
  }
  T& operator[](size_t i) { return heap_.empty() ? inline_[i] : heap_[i]; }
  const T& operator[](size_t i) const { return heap_.empty() ? inline_[i] : heap_[i]; }
  T& back() { return (*this)[size_ - 1]; }
  size_t size() const { return size_; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  size_t size_ = 0;
};

inline void set_presence(uint8_t* base, const Presence& p, bool on) {
  if (p.offset < 0) return;
  if (p.mask)
    base[p.offset] = static_cast<uint8_t>(on ? base[p.offset] | p.mask : base[p.offset] & ~p.mask);
  else
    store<int32_t>(base + p.offset, on ? 1 : 0);
}

// A text member, never read beyond its bytes even when a sender left out the NUL.
struct Text {
  const char* p;
  size_t len;
};
inline Text text_of(const uint8_t* base, const Field& f) {
  const char* p = reinterpret_cast<const char*>(base + f.offset);
  return {p, strnlen(p, f.size)};
}
// ASCII letters and digits only, whatever the locale.
inline bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool alnum(Text t) {
  for (size_t i = 0; i < t.len; ++i)
    if (!ascii_alnum(t.p[i])) return false;
  return true;
}

// What a log line shows of a value: a secret shows stars only.
inline const char* shown(const Field& f, const char* text) {
  return (f.flags & kUnlogged) ? "*********" : text;
}
// strlcpy into the member; a secret is cut without strlcpy's own truncation line, which
// would show it. Returns the length of the text.
inline size_t copy_text(const Field& f, const char* text, uint8_t* m) {
  if (!(f.flags & kUnlogged)) return strlcpy(reinterpret_cast<char*>(m), text, f.size);
  size_t len = strlen(text);
  size_t n = len < f.size ? len : f.size - 1;
  memcpy(m, text, n);
  m[n] = '\0';
  return len;
}

// The structure the thread's current converter call began with, and its element, so that
// a line about a text names the message and the field's path below it. Only the outermost
// write_struct or read_struct sets it (a union's member is converted within its carrier).
struct Outermost {
  const StructDesc* desc = nullptr;
  pugi::xml_node elem;
};
inline thread_local Outermost t_outermost;

class OutermostScope {
 public:
  OutermostScope(const StructDesc& d, const pugi::xml_node& elem) : owner_(!t_outermost.desc) {
    if (owner_) t_outermost = {&d, elem};
  }
  ~OutermostScope() {
    if (owner_) t_outermost = {};
  }
  OutermostScope(const OutermostScope&) = delete;
  OutermostScope& operator=(const OutermostScope&) = delete;

 private:
  bool owner_;
};

inline const char* message_name() {
  const StructDesc* d = t_outermost.desc;
  return !d ? "?" : d->tag ? d->tag : d->type_name;
}

// "msg.content": the elements from below the message element down to elem, then the
// attribute; an element among siblings of its name gets its index ("e[2].name").
inline std::string field_path(const pugi::xml_node& elem, const Field& f) {
  std::string path = f.name;
  for (pugi::xml_node n = elem; n.type() == pugi::node_element && n != t_outermost.elem;
       n = n.parent()) {
    std::string step = n.name();
    size_t index = 0;
    for (pugi::xml_node s = n.previous_sibling(n.name()); s; s = s.previous_sibling(n.name()))
      ++index;
    if (index > 0 || n.next_sibling(n.name())) step += "[" + std::to_string(index) + "]";
    path = step + "." + path;
  }
  return path;
}

// Where a text is not UTF-8 of characters XML 1.0 allows: the fault, the byte offset.
struct TextFault {
  Utf8XmlFault fault;
  size_t offset;
};
inline TextFault text_fault(const char* p, size_t len) {
  TextFault t{Utf8XmlFault::None, len};
  // Printable ASCII and DEL are always allowed, eight bytes at a time: most texts need no
  // more. Anything else (TAB, LF, CR, wider characters, faults) is decoded.
  constexpr uint64_t kHigh = 0x8080808080808080u, kSpace = 0x2020202020202020u;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (((w - kSpace) | w) & kHigh) break;
  }
  while (i < len && static_cast<uint8_t>(p[i] - 0x20) < 0x60) ++i;
  if (i < len) t.fault = guihlp_utf8_xml_check(p, len, &t.offset);
  return t;
}

// ---- number scanning ----

struct Decimal {
  bool neg = false;
  bool overflow = false;  // beyond 64 bits
  uint64_t mag = 0;
};

// The C locale's white space and digits, without a call into the library per character.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional white space, optional sign, at least one digit, nothing after.
inline bool scan_decimal(const char* text, Decimal& d) {
  if (!text) return false;
  const char* s = text;
  while (is_space(*s)) ++s;
  if (*s == '+' || *s == '-') d.neg = *s++ == '-';
  if (!is_digit(*s)) return false;
  for (; is_digit(*s); ++s) {
    unsigned digit = static_cast<unsigned>(*s - '0');
    if (d.mag > (UINT64_MAX - digit) / 10)
      d.overflow = true;
    else
      d.mag = d.mag * 10 + digit;
  }
  return *s == '\0';
}

// The value as a signed number within [lo, hi]; false beyond.
inline bool signed_in(const Decimal& d, int64_t lo, int64_t hi, int64_t& v) {
  if (d.overflow) return false;
  if (d.neg) {
    if (d.mag > static_cast<uint64_t>(-lo)) return false;
    v = -static_cast<int64_t>(d.mag);
  } else {
    if (d.mag > static_cast<uint64_t>(hi)) return false;
    v = static_cast<int64_t>(d.mag);
  }
  return true;
}

}  // namespace conv
}  // namespace Qacl
