// The sample filler and the structure comparison: the third and fourth walkers of the
// field rows, beside the writer and the reader.
#include "qacl_sample.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "qacl_conversion.h"

namespace Qacl {

// Fills structures with repeatable values, and compares or tidies them, by walking their
// description rows recursively. A fill passes one generator state by reference through the
// recursion, so the order of draws decides the result. fill_field writes a value and then sets its
// presence through mark; the comparison reads presence back through marked. Fill and comparison
// visit the head's rows before the structure's own and skip write-only rows. text_paths lists the
// routes to string fields, and put_text follows one such route to store a text.
uint64_t sample_next(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

template <class V>
void put(uint8_t* p, V v) {
  memcpy(p, &v, sizeof v);
}
template <class V>
V get(const uint8_t* p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Presence has three shapes: a negative offset means the field has no flag, a non-zero mask means
// bits in a byte, and a zero mask means a whole int32. The mask is ORed in because other fields
// may share the byte: 0x01 with mask 0x04 becomes 0x05.
void mark(uint8_t* base, const Presence& p) {
  if (p.offset < 0) return;
  if (p.mask)
    base[p.offset] = static_cast<uint8_t>(base[p.offset] | p.mask);
  else
    put<int32_t>(base + p.offset, 1);
}
bool marked(const uint8_t* base, const Presence& p) {
  if (p.offset < 0) return true;
  if (p.mask) return base[p.offset] & p.mask;
  return get<int32_t>(base + p.offset) != 0;
}

// Gives 0 to n - 1. With n = 0 it returns 0 and draws nothing, so the generator stays where it
// was.
uint32_t below(uint64_t& rng, uint32_t n) {
  return n ? static_cast<uint32_t>(sample_next(rng) % n) : 0;
}

// Text of exactly len bytes: XML-special characters, blanks, the control characters XML
// keeps (TAB, LF, CR) and characters of two to four bytes, among them the edges of the
// ranges XML allows, where they fit.
void fill_text(char* out, size_t len, uint64_t& rng, bool alnum_only) {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr char kText[] = "Aa0Zz9&<>\"'=/-_.;:#%+ \t\n\r\x7F";
  static constexpr const char* kWide[] = {
      "\xC3\xA9",          // U+00E9
      "\xE2\x82\xAC",      // U+20AC
      "\xED\x9F\xBF",      // U+D7FF, the last before the surrogates
      "\xEE\x80\x80",      // U+E000, the first after them
      "\xEF\xBF\xBD",      // U+FFFD, the last before U+FFFE
      "\xF0\x9F\x98\x80",  // U+1F600
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
  };
  size_t i = 0;
  while (i < len) {
    // One draw picks the kind: about 10 in 100 a wide character, 30 a byte of kText, 60 an
    // alphanumeric. The first byte is never wide, and alnum_only leaves just the last kind.
    uint32_t r = below(rng, 100);
    if (!alnum_only && r < 10 && i > 0) {
      const char* wide = kWide[below(rng, std::size(kWide))];
      const size_t n = strlen(wide);
      // A character is copied whole or not at all. With len 5 and i 3, a three-byte one does not
      // fit; r is below 10, so the kText branch below writes one byte instead and the length still
      // comes out exact.
      if (i + n <= len) {
        memcpy(out + i, wide, n);
        i += n;
        continue;
      }
    }
    if (!alnum_only && r < 40)
      out[i++] = kText[below(rng, sizeof kText - 1)];
    else
      out[i++] = kAlnum[below(rng, sizeof kAlnum - 1)];
  }
  out[len] = '\0';
}

// A value whose first row name reads back as the same value.
int32_t pick_enum(const QaclEnumEntry_t* table, uint64_t& rng) {
  int usable[256];
  int n = 0;
  // The table ends at a row with a null name. Rows that do not convert both ways are passed over,
  // at most 256 usable ones are kept, and a table with none gives 0.
  for (const QaclEnumEntry_t* r = table; r->name && n < 256; ++r)
    if (table_name(table, r->value) == r->name && value_from_string(r->name, table) == r->value)
      usable[n++] = r->value;
  return n ? usable[below(rng, static_cast<uint32_t>(n))] : 0;
}

// Numbers lean towards their edges: a full fill takes lo or hi, and otherwise about a quarter of
// the draws give a limit, a quarter 0 and half random bits cut to V's width.
template <class V>
V pick_number(uint64_t& rng, bool full, V lo, V hi) {
  uint32_t r = below(rng, 4);
  if (full || r == 0) return below(rng, 2) ? lo : hi;
  if (r == 1) return 0;
  return static_cast<V>(sample_next(rng));
}

void fill_struct(const StructDesc& d, uint8_t* base, uint64_t& rng, bool full);

void fill_field(const Field& f, uint8_t* base, uint64_t& rng, bool full) {
  uint8_t* m = base + f.offset;
  const size_t n = f.size ? f.size - 1 : 0;  // longest text
  switch (f.form) {
    case Form::String:
      fill_text(reinterpret_cast<char*>(m), full ? n : below(rng, static_cast<uint32_t>(n + 1)),
                rng, false);
      break;
    case Form::HexString:
      fill_text(reinterpret_cast<char*>(m), full ? n : below(rng, static_cast<uint32_t>(n + 1)),
                rng, true);
      break;
    case Form::Password:
    case Form::PrivateKeyPassword:  // an empty one travels as nothing: at least one byte
      fill_text(reinterpret_cast<char*>(m), full ? n : 1 + below(rng, static_cast<uint32_t>(n)),
                rng, true);
      break;
    case Form::HexBinary:
      for (uint32_t i = 0; i < f.size; ++i) m[i] = static_cast<uint8_t>(sample_next(rng));
      break;
    case Form::Enum:
      put<int32_t>(m, pick_enum(f.table, rng));
      break;
    case Form::Int:
    case Form::Long:
      put<int32_t>(m, pick_number<int32_t>(rng, full, INT32_MIN, INT32_MAX));
      break;
    case Form::Unsigned:
      put<uint32_t>(m, pick_number<uint32_t>(rng, full, 0, UINT32_MAX));
      break;
    case Form::Short:
      put<int16_t>(m, pick_number<int16_t>(rng, full, INT16_MIN, INT16_MAX));
      break;
    case Form::UShort:
      put<uint16_t>(m, pick_number<uint16_t>(rng, full, 0, UINT16_MAX));
      break;
    case Form::Bool:
      put<int32_t>(m, full ? 1 : static_cast<int32_t>(below(rng, 2)));
      break;
    case Form::Child:
      fill_struct(*f.record, m, rng, full);
      break;
    case Form::Array: {
      // The count goes to its own field and may be 0; with capacity 4 it is 0 to 4. The case
      // returns before mark, so it sets no presence flag for the array.
      uint32_t count = full ? f.capacity : below(rng, f.capacity + 1);
      put<uint32_t>(base + f.count_offset, count);
      for (uint32_t i = 0; i < count; ++i)
        fill_struct(*f.record, m + i * f.record->size, rng, full);
      return;
    }
    case Form::BitMask: {
      uint32_t mask = 0;
      for (const QaclEnumEntry_t* r = f.table; r->name; ++r)
        if (full || below(rng, 2)) mask |= static_cast<uint32_t>(r->value);
      put<uint32_t>(m, mask);
      if (mask == 0) return;  // an empty list travels as nothing
      break;
    }
    case Form::ConstInt:
      return;
    case Form::Custom:
      f.custom->fill(base, f, rng, full);
      return;
  }
  mark(base, f.pres);
}

void fill_fields(const StructDesc& d, uint8_t* base, uint64_t& rng, bool full) {
  for (uint16_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    if (f.flags & kWriteOnly) continue;
    // A row with no presence flag is filled every time; an optional one is left out in about a
    // third of the draws. Nothing is written for it then, so the structure has to start
    // zero-filled.
    bool optional = f.pres.offset >= 0;
    if (optional && !full && below(rng, 3) == 0) continue;  // left out
    fill_field(f, base, rng, full);
  }
}

void fill_struct(const StructDesc& d, uint8_t* base, uint64_t& rng, bool full) {
  if (d.head) fill_fields(*d.head, base, rng, full);
  fill_fields(d, base, rng, full);
}

// ---- comparison ----

std::string differ(const StructDesc& d, const uint8_t* a, const uint8_t* b, bool present_only);

bool is_text(Form f) {
  return f == Form::String || f == Form::HexString || f == Form::Password ||
         f == Form::PrivateKeyPassword;
}

std::string field_difference(const Field& f, const uint8_t* a, const uint8_t* b,
                             bool present_only) {
  if (marked(a, f.pres) != marked(b, f.pres)) return std::string(f.name) + " (presence)";
  if (present_only && !marked(a, f.pres)) return "";
  const uint8_t* ma = a + f.offset;
  const uint8_t* mb = b + f.offset;
  // Bytes after the NUL do not count here: "ab" followed by different leftovers is equal. strnlen
  // stops at the field's size if it finds no NUL.
  if (present_only && is_text(f.form)) {
    const auto* ta = reinterpret_cast<const char*>(ma);
    const auto* tb = reinterpret_cast<const char*>(mb);
    size_t la = strnlen(ta, f.size), lb = strnlen(tb, f.size);
    return la == lb && memcmp(ta, tb, la) == 0 ? "" : std::string(f.name);
  }
  switch (f.form) {
    case Form::ConstInt:
    case Form::Custom:
      return "";
    case Form::Child:
      if (std::string r = differ(*f.record, ma, mb, present_only); !r.empty())
        return std::string(f.name) + "." + r;
      return "";
    case Form::Array: {
      uint32_t ca = get<uint32_t>(a + f.count_offset);
      if (ca != get<uint32_t>(b + f.count_offset)) return std::string(f.name) + " (count)";
      // The counts are equal by now, so one index serves both arrays. The capacity limit keeps a
      // count that is too large from leading past their end.
      for (uint32_t i = 0; i < ca && i < f.capacity; ++i) {
        std::string r =
            differ(*f.record, ma + i * f.record->size, mb + i * f.record->size, present_only);
        if (!r.empty()) return std::string(f.name) + "[" + std::to_string(i) + "]." + r;
      }
      return "";
    }
    default:
      // Every byte of the field counts here, so without present_only two texts also differ by what
      // follows their NUL.
      return memcmp(ma, mb, f.size) == 0 ? "" : std::string(f.name);
  }
}

std::string differ_fields(const StructDesc& d, const uint8_t* a, const uint8_t* b,
                          bool present_only) {
  for (uint16_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    if (f.flags & kWriteOnly) continue;
    if (std::string r = field_difference(f, a, b, present_only); !r.empty()) return r;
  }
  return "";
}

std::string differ(const StructDesc& d, const uint8_t* a, const uint8_t* b, bool present_only) {
  if (d.head)
    if (std::string r = differ_fields(*d.head, a, b, present_only); !r.empty()) return r;
  return differ_fields(d, a, b, present_only);
}

}  // namespace

namespace {

void collect_texts(const StructDesc& d, std::vector<const Field*>& rows, const std::string& prefix,
                   std::vector<TextPath>& out) {
  for (uint16_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    // rows is one shared stack: the row is pushed here, copied into out with the path above it if
    // it is a text, and popped at the end.
    rows.push_back(&f);
    if (f.form == Form::String) out.push_back({rows, prefix + f.name});
    if (f.form == Form::Child || f.form == Form::Array)
      collect_texts(*f.record, rows, prefix + f.name + ".", out);
    rows.pop_back();
  }
}

}  // namespace

std::vector<TextPath> text_paths(const StructDesc& d) {
  std::vector<TextPath> out;
  std::vector<const Field*> rows;
  if (d.head) collect_texts(*d.head, rows, "", out);
  collect_texts(d, rows, "", out);
  return out;
}

void put_text(void* s, const TextPath& path, const std::string& text) {
  auto* base = static_cast<uint8_t*>(s);
  // Rows run from the outermost inwards, and base moves into each record in turn, because the
  // offsets of presence, count and value are relative to the record that holds them.
  for (const Field* f : path.rows) {
    mark(base, f->pres);
    if (f->form == Form::Array) put<uint32_t>(base + f->count_offset, 1);
    if (f->form == Form::String) {
      // One byte stays for the NUL: 10 bytes of text in a field of 8 are cut to 7, and the NUL
      // goes to index 7.
      const size_t n = std::min<size_t>(text.size(), f->size - 1);
      memcpy(base + f->offset, text.data(), n);
      base[f->offset + n] = '\0';
    }
    base += f->offset;  // the record of a child or of an array's first entry
  }
}

void clear_unread(const StructDesc& d, void* s) {
  auto* base = static_cast<uint8_t*>(s);
  for (uint16_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    // An absent child is left as it was all but its counts (its arrays are no room to read).
    if (f.form == Form::Child) clear_unread(*f.record, base + f.offset);
    if (f.flags & kTextToNul) {
      const size_t len = strnlen(reinterpret_cast<const char*>(base + f.offset), f.size);
      if (len < f.size) memset(base + f.offset + len, 0, f.size - len);
    }
    if (f.form != Form::Array) continue;
    // The count is capped before it is used as a bound; otherwise the subtraction below could wrap
    // around.
    const uint32_t n = std::min(get<uint32_t>(base + f.count_offset), f.capacity);
    for (uint32_t k = 0; k < n; ++k) clear_unread(*f.record, base + f.offset + k * f.record->size);
    // With capacity 4, a count of 1 and records of 16 bytes, this clears the 48 bytes that start
    // 16 bytes into the array.
    memset(base + f.offset + n * f.record->size, 0, (f.capacity - n) * f.record->size);
  }
}

void fill_sample(const StructDesc& d, void* s, uint64_t seed, bool full) {
  uint64_t rng = seed;
  fill_struct(d, static_cast<uint8_t*>(s), rng, full);
}

std::string first_difference(const StructDesc& d, const void* a, const void* b, bool present_only) {
  return differ(d, static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), present_only);
}

}  // namespace Qacl
