// What the converters look up per field, made once per name table and once per structure
// description on first use and kept for the life of the process: the name of a value and
// the value of a name, the field of an attribute or child name, and the bytes a reader
// clears. Lookups take no lock; any task may use them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qacl_desc.h"

namespace Qacl {

// n bytes of a and b equal; both hold at least n. Names of up to 16 bytes take two word
// loads each (overlapping), longer ones the library's comparison.
template <class W>
W word_at(const char* p) {
  W w;
  memcpy(&w, p, sizeof w);
  return w;
}
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n > 16) return memcmp(a, b, n) == 0;
  if (n >= 8)
    return word_at<uint64_t>(a) == word_at<uint64_t>(b) &&
           word_at<uint64_t>(a + n - 8) == word_at<uint64_t>(b + n - 8);
  if (n >= 4)
    return word_at<uint32_t>(a) == word_at<uint32_t>(b) &&
           word_at<uint32_t>(a + n - 4) == word_at<uint32_t>(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A name's length and three of its characters: cheap to take, and it tells apart the
// names of one table or structure but a few, which the comparison then separates.
inline uint32_t name_key(const char* s, size_t len) {
  if (len == 0) return 0;
  const auto at = [s](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  return static_cast<uint32_t>(len) ^ at(0) << 8 ^ at(len / 2) << 16 ^ at(len - 1) << 24;
}
inline size_t home(uint32_t key, size_t mask) { return (key * 2654435761u >> 7) & mask; }

// Names of one table ended by a NULL name. Where rows share a value the first row's name
// is the value's, where they share a name the first row's value is the name's.
class EnumNames {
 public:
  explicit EnumNames(const QaclEnumEntry_t* table);
  // The value's name, NULL when no row has the value; *len its length, *plain whether it
  // holds no character an attribute value must escape.
  const char* name(int value, size_t* len = nullptr, bool* plain = nullptr) const;
  // The name's value, -1 when no row has the name (no table holds a negative value).
  // Inline: a reader asks it for every enum value and bit-mask entry it reads.
  int value(const char* name) const {
    if (!name) return -1;
    const size_t len = strlen(name);
    const uint32_t key = name_key(name, len);
    for (size_t i = home(key, mask_); by_name_[i].row; i = (i + 1) & mask_) {
      const Keyed& e = by_name_[i];
      if (e.key == key && e.len == len && same_bytes(e.row->name, name, len)) return e.row->value;
    }
    return -1;
  }

 private:
  int min_ = 0;
  struct Name {
    const char* text;  // NULL for a gap
    size_t len;
    bool plain;
  };
  static Name of(const char* text);
  std::vector<Name> by_value_;                  // value - min_ -> name
  std::vector<const QaclEnumEntry_t*> sparse_;  // the rows, when values spread too wide
  struct Keyed {
    const QaclEnumEntry_t* row;  // NULL: a free place
    uint32_t key;
    size_t len;
  };
  std::vector<Keyed> by_name_;  // open addressing over the names
  size_t mask_ = 0;
};
const EnumNames& enum_names(const QaclEnumEntry_t* table);

// A structure's fields as positions: its head's fields first (when it has a head), then
// its own.
class DescIndex {
 public:
  explicit DescIndex(const StructDesc* d);
  // What is kept per position.
  // How the reader in document order takes a field's attribute or element.
  enum class Read : uint8_t { None, Value, Child, Array, BitMask };
  struct Slot {
    const Field* field;
    const EnumNames* names;   // an enum's or a bit-mask list's table, else NULL
    const DescIndex* record;  // a child's or an array entry's record, else NULL
    // What that reader needs of the field, next to each other (one cache line).
    Read read;
    Form form;
    int16_t list;  // a read array's or bit-mask list's place among lists(), else -1
    uint32_t offset, size;
    ::Qacl::Presence pres;
    int16_t rank;  // the place in attributes() or children()
    // The wire spelling: ' name="' before an attribute's value; '<name' and '</name>' plus
    // a line feed around a child element.
    std::string attribute;
    std::string open;
    std::string close;
  };
  const StructDesc& desc() const { return desc_; }
  // Positions before this one are the head's.
  size_t head_count() const { return head_count_; }
  size_t size() const { return slots_.size(); }
  const Slot& slot(size_t pos) const { return slots_[pos]; }
  const Field& field(size_t pos) const { return *slots_[pos].field; }
  // The fields a writer puts in the start tag (every form but child, array and bit-mask
  // list; an exception's too), and those it writes as child elements (those three and the
  // exceptions, which may do both), each in field order with where its presence is: kept
  // apart so that a writer finds the present fields of a structure without a branch each.
  struct Presence {
    int32_t offset;  // byte of the bit or the word; -1: always present (an exception too)
    uint8_t mask;    // the bit; 0: a 32-bit presence word
    uint16_t pos;
    bool of(const uint8_t* base) const {
      if (offset < 0) return true;
      if (mask) return (base[offset] & mask) != 0;
      int32_t w;
      memcpy(&w, base + offset, sizeof w);
      return w != 0;
    }
  };
  const std::vector<Presence>& attribute_presence() const { return attribute_presence_; }
  const std::vector<Presence>& child_presence() const { return child_presence_; }
  // The most positions a structure has.
  static constexpr size_t kMaxFields = 512;
  // The position of the field named so (the first, should two share the name), -1 when
  // none.
  int find(const char* name) const;
  // The same for the names of one element's attributes (or children) in their order: a site
  // writes them in the writer's order, so the field after the one last found (or that one
  // again, for the entries of an array) is compared first, and the index asked only when it
  // is another. `last` is that field's place in the order (-1 at first).
  int find_attribute(const char* name, int& last) const {
    return find_in(attributes_, attribute_names_, name, last);
  }
  int find_child(const char* name, int& last) const {
    return find_in(children_, child_names_, name, last);
  }
  // Byte ranges [first, second) of the structure a reader clears before it reads into
  // memory that was not cleared: everything but the entries of its arrays and of its
  // children's arrays, which the array reader clears one by one as it reads them, and the
  // room after the first byte of each kTextToNul string.
  const std::vector<std::pair<uint32_t, uint32_t>>& clear_ranges() const { return clear_; }
  // Clears those ranges of s but the first `keep` bytes (a head its caller filled in).
  void clear(void* s, size_t keep = 0) const;

  // Whether the structure may be read in document order (see read_struct): no exception
  // in it or its records, no presence shared by two fields read, few lists.
  bool quick() const { return quick_; }
  // The most arrays and bit-mask lists a structure read in document order has.
  static constexpr size_t kQuickLists = 16;
  // The positions of the arrays and bit-mask lists read, which a reader in document order
  // stores when the element is done (an absent one as empty).
  const std::vector<uint16_t>& lists() const { return lists_; }
  // Clears the presence of every field read, as the ordered reader does field by field.
  void clear_read_presence(uint8_t* base) const {
    for (const Presence& p : read_presence_) {
      if (p.mask)
        base[p.offset] = static_cast<uint8_t>(base[p.offset] & ~p.mask);
      else
        memset(base + p.offset, 0, sizeof(int32_t));
    }
  }

 private:
  struct Name {
    const char* text;
    size_t len;
  };
  // Inline, so that the usual case (the next field's name) costs the reader no call.
  int find_in(const std::vector<uint16_t>& order, const std::vector<Name>& names, const char* name,
              int& last) const {
    // Measured once, then compared a word at a time where the lengths agree.
    const size_t len = strlen(name);
    const auto is = [&](size_t k) {
      return names[k].len == len && same_bytes(names[k].text, name, len);
    };
    const size_t next = static_cast<size_t>(last + 1);
    if (next < names.size() && is(next)) {
      last = static_cast<int>(next);
      return order[next];
    }
    if (last >= 0 && is(static_cast<size_t>(last))) return order[static_cast<size_t>(last)];
    return find_other(order, name, len, last);
  }
  // The index's answer, and `last` set to its place in the order.
  int find_other(const std::vector<uint16_t>& order, const char* name, size_t len, int& last) const;
  int find(const char* name, size_t len) const;
  void add_read_presence(const ::Qacl::Presence& p);
  const StructDesc& desc_;
  size_t head_count_;
  std::vector<Slot> slots_;
  std::vector<uint16_t> attributes_;   // the positions of the attribute fields, in field order
  std::vector<uint16_t> children_;     // the same for the child fields
  std::vector<Name> attribute_names_;  // their names
  std::vector<Name> child_names_;
  std::vector<Presence> attribute_presence_;
  std::vector<Presence> child_presence_;
  struct Keyed {
    uint32_t key;
    int32_t pos;  // -1: a free place
    size_t len;
    const char* name;
  };
  std::vector<Keyed> hash_;  // open addressing over the names
  size_t mask_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> clear_;
  std::vector<std::pair<uint32_t, uint32_t>> holes_;  // the ranges left out
  bool quick_ = true;
  std::vector<uint16_t> lists_;
  std::vector<Presence> read_presence_;  // one per byte of bits (masks joined) or word
};
const DescIndex& desc_index(const StructDesc& d);

// Clears the structure's bytes but its array entries, the room of its kTextToNul strings
// and the first `keep` bytes (a head its caller filled in), before a reader reads into
// memory that was not cleared.
inline void clear_for_read(const StructDesc& d, void* s, size_t keep = 0) {
  desc_index(d).clear(s, keep);
}

}  // namespace Qacl
