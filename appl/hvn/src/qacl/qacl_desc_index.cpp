// Name and field indexes of the converters, made once and then only read.
#include "qacl_desc_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "doss.h"

namespace Qacl {

namespace {



// Gives the smallest power of two that is at least 8 and at least twice the entries: 0 to 4
// entries give 8, 5 give 16. A power of two lets a mask wrap the probe, and the free half ends the
// search for a name that is not there.
size_t table_size(size_t entries) {
  size_t n = 8;
  while (n < 2 * entries) n *= 2;
  return n;
}

// One object per key, made on first use: readers find a made one without a lock (the
// value is published before its key). A value is made without the lock (a description's
// index makes its records' first) and the first one stored wins. Never freed.
template <class Key, class Value>
class Registry {
 public:
  const Value& get(const Key* key) {
    if (const Value* v = find(key, std::memory_order_acquire)) return *v;
    // Two tasks may both get here for one key. The second to take the lock finds the first one's
    // value, and its own is deleted with `made`.
    auto made = std::make_unique<Value>(key);
    std::lock_guard<std::mutex> lock(mutex_);
    // Relaxed is enough here: keys are stored only under this mutex, which orders this look after
    // them.
    if (const Value* v = find(key, std::memory_order_relaxed)) return *v;
    for (size_t n = 0, i = hash(key); n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
      if (keys_[i].load(std::memory_order_relaxed) != nullptr) continue;
      const Value* v = made.release();
      values_[i].store(v, std::memory_order_relaxed);
      // The release store pairs with the acquire load in find(): a reader that sees the key also
      // sees the value pointer and the finished object behind it.
      keys_[i].store(key, std::memory_order_release);
      return *v;
    }
    dossFatalError("more than %zu QACL descriptions or name tables", kSlots);
  }

 private:
  static constexpr size_t kSlots = 4096;
  // Objects of one type lie at multiples of their alignment, so the division drops low bits that
  // are the same for every key.
  static size_t hash(const Key* key) {
    return (reinterpret_cast<uintptr_t>(key) / alignof(Key) * 2654435761u) & (kSlots - 1);
  }
  // Keys are never taken out, so a free place ends the search: the key would have been put there.
  // `order` applies to the key alone, whose acquire load also covers the value read after it.
  const Value* find(const Key* key, std::memory_order order) const {
    for (size_t n = 0, i = hash(key); n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
      const Key* k = keys_[i].load(order);
      if (k == key) return values_[i].load(std::memory_order_relaxed);
      if (k == nullptr) return nullptr;
    }
    return nullptr;
  }
  std::atomic<const Key*> keys_[kSlots] = {};
  std::atomic<const Value*> values_[kSlots] = {};
  std::mutex mutex_;
};

}  // namespace

// Walks the table once for the range of values, once for the value index and once for the name
// index. Rows with values 3, 5, 5 give min_ 3 and three places: the first row's name, a gap for 4,
// and the second row's name, which the third does not replace.
EnumNames::EnumNames(const QaclEnumEntry_t* table) {
  size_t rows = 0;
  int lo = 0, hi = -1;
  for (const QaclEnumEntry_t* r = table; r->name; ++r, ++rows) {
    // The first row sets both ends, so that 0 does not slip into the range of a table that starts
    // higher.
    lo = rows == 0 ? r->value : std::min(lo, r->value);
    hi = rows == 0 ? r->value : std::max(hi, r->value);
  }
  // Values spread over more than 4096 numbers (none of today's tables) are left to a walk.
  if (rows > 0 && static_cast<int64_t>(hi) - lo < 4096) {
    min_ = lo;
    by_value_.assign(static_cast<size_t>(hi - lo) + 1, Name{nullptr, 0, true});
    for (const QaclEnumEntry_t* r = table; r->name; ++r)
      if (Name& n = by_value_[static_cast<size_t>(r->value - lo)]; !n.text) n = of(r->name);
  } else {
    // An empty table comes here too. by_value_ stays empty in both cases, which is how name()
    // knows to walk the rows.
    for (const QaclEnumEntry_t* r = table; r->name; ++r) sparse_.push_back(r);
  }
  by_name_.assign(table_size(rows), Keyed{nullptr, 0, 0});
  mask_ = by_name_.size() - 1;
  for (const QaclEnumEntry_t* r = table; r->name; ++r) {
    const size_t len = strlen(r->name);
    // Stops at a free place or at a row of the same name; the latter is kept, so the first row's
    // value wins.
    size_t i = home(name_key(r->name, len), mask_);
    while (by_name_[i].row && strcmp(by_name_[i].row->name, r->name) != 0) i = (i + 1) & mask_;
    if (!by_name_[i].row) by_name_[i] = {r, name_key(r->name, len), len};
  }
}

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and so as control
// characters.
EnumNames::Name EnumNames::of(const char* text) {
  Name n{text, strlen(text), true};
  for (const char* c = text; *c; ++c)
    if (static_cast<uint8_t>(*c) < 0x20 || *c == '&' || *c == '<' || *c == '"') n.plain = false;
  return n;
}

// A value outside the range or in a gap gives NULL with length 0 and plain true. The 64-bit
// difference cannot overflow, whatever value is asked for.
const char* EnumNames::name(int value, size_t* len, bool* plain) const {
  Name found{nullptr, 0, true};
  if (!by_value_.empty()) {
    const int64_t i = static_cast<int64_t>(value) - min_;
    if (i >= 0 && static_cast<size_t>(i) < by_value_.size())
      found = by_value_[static_cast<size_t>(i)];
  } else {
    for (const QaclEnumEntry_t* r : sparse_)
      if (r->value == value) {
        found = of(r->name);
        break;
      }
  }
  if (len) *len = found.len;
  if (plain) *plain = found.plain;
  return found.text;
}

// Tables are told apart by address, not content. The registry is never deleted, so the references
// stay valid while the process ends.
const EnumNames& enum_names(const QaclEnumEntry_t* table) {
  static auto* registry = new Registry<QaclEnumEntry_t, EnumNames>;
  return registry->get(table);
}

// One pass over the fields fills all the lists, so they share the field order. Indexes of child
// and entry records are made on the way through desc_index(), so records must not contain each
// other in a circle: the recursion would not end.
DescIndex::DescIndex(const StructDesc* desc)
    : desc_(*desc), head_count_(desc->head ? desc->head->count : 0) {
  const StructDesc& d = *desc;
  std::vector<const Field*> fields;
  if (d.head)
    for (uint16_t i = 0; i < d.head->count; ++i) fields.push_back(&d.head->fields[i]);
  for (uint16_t i = 0; i < d.count; ++i) fields.push_back(&d.fields[i]);
  if (fields.size() > kMaxFields)
    dossFatalError("%s has %zu fields, more than %zu", d.type_name, fields.size(), kMaxFields);
  hash_.assign(table_size(fields.size()), Keyed{0, -1, 0, nullptr});
  mask_ = hash_.size() - 1;
  std::vector<std::pair<uint32_t, uint32_t>> arrays;
  for (size_t pos = 0; pos < fields.size(); ++pos) {
    const Field& f = *fields[pos];
    const bool child = f.form == Form::Child || f.form == Form::Array || f.form == Form::BitMask;
    const bool named = f.form == Form::Enum || f.form == Form::BitMask;
    const bool read = !(f.flags & kWriteOnly) && f.form != Form::ConstInt;
    const bool list = read && (f.form == Form::Array || f.form == Form::BitMask);
    const Read how = !read || f.form == Form::Custom ? Read::None
                     : f.form == Form::Child             ? Read::Child
                     : f.form == Form::Array             ? Read::Array
                     : f.form == Form::BitMask           ? Read::BitMask
                                                         : Read::Value;
    // list and rank are the sizes before the push, that is the places this field takes just below.
    // An exception stands in both orders, but its rank is the one among the attributes.
    slots_.push_back({&f, named ? &enum_names(f.table) : nullptr,
                      f.record ? &desc_index(*f.record) : nullptr, how, f.form,
                      static_cast<int16_t>(list ? lists_.size() : -1), f.offset, f.size, f.pres,
                      static_cast<int16_t>(child ? children_.size() : attributes_.size()),
                      std::string(" ") + f.name + "=\"", std::string("<") + f.name,
                      std::string("</") + f.name + ">\n"});
    if (list) lists_.push_back(static_cast<uint16_t>(pos));
    if (f.form == Form::Custom || (f.record && !slots_.back().record->quick_)) quick_ = false;
    if (read && f.form != Form::Custom && f.pres.offset >= 0) add_read_presence(f.pres);
    // Only an exception's own functions know whether it has something to write, so they are asked
    // each time.
    const bool always = f.form == Form::Custom || f.pres.offset < 0;
    const Presence p{always ? -1 : f.pres.offset, f.pres.mask, static_cast<uint16_t>(pos)};
    if (!child) {
      attributes_.push_back(static_cast<uint16_t>(pos));
      attribute_names_.push_back({f.name, strlen(f.name)});
      attribute_presence_.push_back(p);
    }
    if (child || f.form == Form::Custom) {
      children_.push_back(static_cast<uint16_t>(pos));
      child_names_.push_back({f.name, strlen(f.name)});
      child_presence_.push_back(p);
    }
    if (f.form == Form::Array) arrays.push_back({f.offset, f.offset + f.size});
    // The first byte stays in the cleared part, which leaves an empty string: 64 bytes at offset
    // 100 leave out [101, 164).
    if (f.flags & kTextToNul) arrays.push_back({f.offset + 1, f.offset + f.size});
    // A child's arrays too: an absent child is left out whole, and a present one's arrays
    // are read entry by entry like the structure's own.
    if (f.form == Form::Child)
      for (const auto& hole : slots_.back().record->holes_)
        arrays.push_back({f.offset + hole.first, f.offset + hole.second});
    const size_t len = strlen(f.name);
    const uint32_t key = name_key(f.name, len);
    size_t i = home(key, mask_);
    while (hash_[i].pos >= 0 &&
           strcmp(fields[static_cast<size_t>(hash_[i].pos)]->name, f.name) != 0)
      i = (i + 1) & mask_;
    if (hash_[i].pos < 0) hash_[i] = {key, static_cast<int32_t>(pos), len, f.name};
  }
  if (lists_.size() > kQuickLists) quick_ = false;
  // A head has no arrays.
  std::sort(arrays.begin(), arrays.end());
  holes_ = arrays;
  // Collects the gaps between the sorted ranges; the maximum copes with ranges that overlap or
  // nest. Size 120 with [16, 48) and [40, 80) left out clears [0, 16) and [80, 120).
  uint32_t at = 0;
  for (const auto& a : arrays) {
    if (a.first > at) clear_.push_back({at, a.first});
    at = std::max(at, a.second);
  }
  if (d.size > at) clear_.push_back({at, d.size});
}

// The ordered reader clears a field's presence just before it reads the field: clearing
// them all first gives the same only when no two fields read share one.
void DescIndex::add_read_presence(const ::Qacl::Presence& p) {
  const auto end = [](int32_t offset, uint8_t mask) { return offset + (mask ? 1 : 4); };
  for (Presence& have : read_presence_) {
    if (end(have.offset, have.mask) <= p.offset || end(p.offset, p.mask) <= have.offset) continue;
    // Different bits of one byte are joined, 0x01 and 0x02 to 0x03, and cleared together. Any
    // other overlap rules out reading in document order.
    if (have.offset == p.offset && have.mask && p.mask && !(have.mask & p.mask)) {
      have.mask = static_cast<uint8_t>(have.mask | p.mask);
      return;
    }
    quick_ = false;
  }
  read_presence_.push_back({p.offset, p.mask, 0});
}

// find() searches attributes and children alike, and a rank counts in one of the two orders only.
// `last` therefore moves only if this order holds the field at that rank; the position is returned
// either way.
int DescIndex::find_other(const std::vector<uint16_t>& order, const char* name, size_t len,
                          int& last) const {
  const int pos = find(name, len);
  if (pos >= 0 && slots_[static_cast<size_t>(pos)].rank >= 0 &&
      static_cast<size_t>(slots_[static_cast<size_t>(pos)].rank) < order.size() &&
      order[static_cast<size_t>(slots_[static_cast<size_t>(pos)].rank)] == pos)
    last = slots_[static_cast<size_t>(pos)].rank;
  return pos;
}

int DescIndex::find(const char* name) const { return find(name, strlen(name)); }

int DescIndex::find(const char* name, size_t len) const {
  const uint32_t key = name_key(name, len);
  for (size_t i = home(key, mask_); hash_[i].pos >= 0; i = (i + 1) & mask_) {
    const Keyed& e = hash_[i];
    // The length is compared before the bytes, since same_bytes() needs both names to hold len
    // bytes.
    if (e.key == key && e.len == len && same_bytes(e.name, name, len)) return e.pos;
  }
  return -1;
}

// The index keeps a reference to d, so a description must live as long as the process.
const DescIndex& desc_index(const StructDesc& d) {
  static auto* registry = new Registry<StructDesc, DescIndex>;
  return registry->get(&d);
}

// With keep 8 the range [0, 16) clears bytes 8 to 15, and a range that ends within the first 8 is
// passed over.
void DescIndex::clear(void* s, size_t keep) const {
  auto* base = static_cast<uint8_t*>(s);
  for (const auto& [first, end] : clear_) {
    const uint32_t from = std::max<uint32_t>(first, static_cast<uint32_t>(keep));
    if (from < end) memset(base + from, 0, end - from);
  }
}

}  // namespace Qacl
