// Indexes of the PP database (see qcnf_pp_index.h).
#include "qcnf_pp_index.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "console.h"
#include "qcnf_pp.h"

// Finds PP records by text key and tracks which record ids name which other ids. A text index
// stores no keys: it hashes the key to a chain of slot ids and reads the key back from the table
// slot, so a record's key must be in place before insertion and stay unchanged until deletion.
// Ordered access sorts the ids on demand. A link index keeps one pair per naming id in a slot
// array, threaded into ascending chains, and puts further pairs in the ordered set `other`; its
// queries merge both stores.
PpIndex qcnf_pp_ipei_index{{qcnf_pp_dev_table, sizeof(QcnfPpDev_t), offsetof(QcnfPpDev_t, ipei),
                            sizeof(QcnfPpDev_t::ipei)}};
PpIndex qcnf_pp_number_index{{qcnf_pp_usr_table, sizeof(QcnfPpUsr_t), offsetof(QcnfPpUsr_t, number),
                              sizeof(QcnfPpUsr_t::number)}};
PpIndex qcnf_pp_add_id_index{{qcnf_pp_usr_table, sizeof(QcnfPpUsr_t), offsetof(QcnfPpUsr_t, add_id),
                              sizeof(QcnfPpUsr_t::add_id)}};
int qcnf_pp_ipei_trace = 0;
PpLinkIndex qcnf_pp_usr_link_index;
PpLinkIndex qcnf_pp_dev_link_index;

namespace {

// ---- text indexes ----
struct Key {
  const char* text;
  size_t len;
};

// FNV-1a, its bits mixed so that the chain (the high bits) and the tag (the low 15) both
// depend on every byte.
uint64_t hash_of(Key k) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < k.len; ++i) h = (h ^ static_cast<uint8_t>(k.text[i])) * 0x100000001b3u;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  return h ^ (h >> 33);
}
// A link word holds the indexed flag in bit 31, a 15-bit hash tag in bits 16 to 30 and the next id
// in the low 16. With tag 0x1234 and next id 9 it is 0x92340009. The flag tells the last entry of
// a chain from an unused slot, whose word is 0.
constexpr uint32_t kIndexed = 0x80000000u;
constexpr uint32_t kNext = 0xFFFFu;
size_t chain_of(uint64_t h) { return static_cast<size_t>(h >> (64 - PpIndex::kBits)); }
uint32_t tag_of(uint64_t h) { return kIndexed | static_cast<uint32_t>(h & 0x7FFF) << 16; }

char* slot_of(const PpIndex& index, uint32_t id) {
  return index.keys.table() + size_t{id} * index.keys.slot_size;
}
// The id of a slot of the index's table, 0 for anything else.
uint32_t id_of_slot(const PpIndex& index, const void* value) {
  // The subtraction is unsigned, so an address below the table wraps to a huge offset and fails
  // the id limit. With 100-byte slots, offset 300 gives id 3, while 350 is inside a slot and gives
  // 0. Slot 0 is refused because id 0 means none.
  const uintptr_t base = reinterpret_cast<uintptr_t>(index.keys.table());
  const uintptr_t at = reinterpret_cast<uintptr_t>(value) - base;
  const size_t id = at / index.keys.slot_size;
  return at % index.keys.slot_size == 0 && id >= 1 && id <= kPpIndexMaxId
             ? static_cast<uint32_t>(id)
             : 0;
}
Key key_of(const PpIndex& index, uint32_t id) {
  // The length is bounded by the field size, since a key may fill its field and leave no
  // terminator.
  const char* text = slot_of(index, id) + index.keys.key_offset;
  return {text, strnlen(text, index.keys.key_size)};
}
Key lookup_key(const char* key) { return {key, key ? strlen(key) : 0}; }
bool same(Key a, Key b) { return a.len == b.len && memcmp(a.text, b.text, a.len) == 0; }
// strcmp order.
bool less(Key a, Key b) {
  // Comparing the common length first puts a prefix ahead of the longer key: "12" sorts before
  // "123".
  const int c = memcmp(a.text, b.text, std::min(a.len, b.len));
  return c < 0 || (c == 0 && a.len < b.len);
}

// The id indexed under the key (0 none) and the id before it in its chain (0: the head).
uint32_t find(const PpIndex& index, Key k, uint64_t h, uint32_t* before = nullptr) {
  const uint16_t* heads = index.heads.peek(0);
  const uint32_t* links = index.links.peek(0);
  if (index.count == 0 || heads == nullptr || links == nullptr) return 0;
  uint32_t prev = 0;
  for (uint32_t id = heads[chain_of(h)]; id != 0; prev = id, id = links[id] & kNext) {
    // The tag is compared first, so the record itself is read only when flag and tag agree; the
    // full key then settles tag collisions.
    if ((links[id] & ~kNext) == tag_of(h) && same(key_of(index, id), k)) {
      if (before) *before = prev;
      return id;
    }
  }
  return 0;
}

// Every entry's id in ascending key order.
std::vector<uint32_t> sorted_ids(const PpIndex& index) {
  std::vector<uint32_t> ids;
  const uint32_t* links = index.links.peek(0);
  if (links == nullptr) return ids;
  ids.reserve(index.count);
  // Scans the whole id range however few entries there are, then sorts, so the cost falls on each
  // ordered call and not on insert or delete.
  for (uint32_t id = 1; id <= kPpIndexMaxId; ++id)
    if (links[id] & kIndexed) ids.push_back(id);
  std::sort(ids.begin(), ids.end(),
            [&index](uint32_t a, uint32_t b) { return less(key_of(index, a), key_of(index, b)); });
  return ids;
}

int end_of(const PpIndex& index, bool last, void** value) {
  std::vector<uint32_t> ids = sorted_ids(index);
  void* v = ids.empty() ? nullptr : slot_of(index, last ? ids.back() : ids.front());
  if (value) *value = v;
  return v != nullptr;
}

// ---- link indexes ----
uint64_t link_key(uint32_t named, uint32_t naming) { return uint64_t{named} << 32 | naming; }
// Named id 0 is allowed and tracked in the `unnamed` bitmap; naming id 0 is not, as 0 ends a
// chain.
bool in_slots(uint32_t named, uint32_t naming) {
  return named <= kPpIndexMaxId && naming >= 1 && naming <= kPpIndexMaxId;
}
// The lowest naming id of `named` in `other` that is `from` or above and not `except`.
uint32_t other_next(const PpLinkIndex& index, uint32_t named, uint32_t from, uint32_t except) {
  for (auto it = index.other.lower_bound(link_key(named, from));
       it != index.other.end() && (*it >> 32) == named; ++it)
    if (static_cast<uint32_t>(*it) != except) return static_cast<uint32_t>(*it);
  return 0;
}
// The lower of two ids, 0 meaning none.
uint32_t lower(uint32_t a, uint32_t b) { return a == 0 ? b : (b == 0 ? a : std::min(a, b)); }

// The lowest naming id of `named` (in the slots) that is `from` or above and not `except`.
uint32_t slots_next(const PpLinkIndex& index, uint32_t named, uint32_t from, uint32_t except) {
  const PpLinkIndex::Slot* s = index.slots.peek(0);
  if (s == nullptr || named > kPpIndexMaxId) return 0;
  if (named != 0) {
    // Chains are kept ascending, so the first id that fits is also the lowest.
    for (uint32_t n = s[named].head; n != 0; n = s[n].next)
      if (n >= from && n != except) return n;
    return 0;
  }
  for (uint32_t n = std::max<uint32_t>(from, 1); n <= kPpIndexMaxId;) {
    // The shift drops ids below n. From 70 with only id 75 set, word 1 is shifted by 6, the lowest
    // set bit is 5, and 70 + 5 gives 75. A zero word must be skipped first, to the next multiple
    // of 64, because __builtin_ctzll is undefined for 0.
    const uint64_t word = index.unnamed[n / 64] >> (n % 64);
    if (word == 0) {
      n = (n / 64 + 1) * 64;
      continue;
    }
    n += static_cast<uint32_t>(__builtin_ctzll(word));
    if (n > kPpIndexMaxId) break;
    if (n != except) return n;
    ++n;
  }
  return 0;
}

}  // namespace

const char* pp_index_result_name(PpIndexResult r) {
  static const char* const kNames[] = {"ok", "exists", "not found", "empty key"};
  auto i = static_cast<size_t>(r);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

// Inserting a key again for the same slot succeeds and changes nothing; for another slot it
// returns kExists and the first holder stays.
PpIndexResult pp_avl_insert(PpIndex& index, const char* key, void* value) {
  const Key k = lookup_key(key);
  if (k.len == 0) return PpIndexResult::kEmptyKey;
  const uint64_t h = hash_of(k);
  const uint32_t id = id_of_slot(index, value);
  if (const uint32_t holder = find(index, k, h); holder != 0)
    return holder == id ? PpIndexResult::kOk : PpIndexResult::kExists;
  // The key is read back from the slot: it must be the slot's own, the slot not indexed.
  assert(id != 0);
  if (id == 0) return PpIndexResult::kNotFound;
  uint32_t& link = *index.links.for_write(id);
  assert(same(key_of(index, id), k) && !(link & kIndexed));
  // Repeats part of the assertion for builds with NDEBUG: relinking an indexed slot would
  // overwrite its next id and cut its chain.
  if (link & kIndexed) return PpIndexResult::kNotFound;
  uint16_t& head = *index.heads.for_write(chain_of(h));
  // The new entry goes in at the front, so the old head must be saved as its next id before the
  // head is replaced.
  link = tag_of(h) | head;
  head = static_cast<uint16_t>(id);
  ++index.count;
  return PpIndexResult::kOk;
}

// Must run while the record still holds the old key, since the lookup reads it from the slot. A
// null value deletes whichever slot holds the key; otherwise the holder must be that very slot.
PpIndexResult pp_avl_delete(PpIndex& index, const char* key, const void* value) {
  const Key k = lookup_key(key);
  if (k.len == 0) return PpIndexResult::kEmptyKey;
  const uint64_t h = hash_of(k);
  uint32_t before = 0;
  const uint32_t id = find(index, k, h, &before);
  if (id == 0 || (value != nullptr && id != id_of_slot(index, value)))
    return PpIndexResult::kNotFound;
  uint32_t& link = *index.links.for_write(id);
  if (before == 0)
    *index.heads.for_write(chain_of(h)) = static_cast<uint16_t>(link & kNext);
  else
    *index.links.for_write(before) = (*index.links.peek(before) & ~kNext) | (link & kNext);
  // Clearing the word also clears the indexed flag, which takes the id out of sorted listings and
  // lets the slot be inserted again.
  link = 0;
  --index.count;
  return PpIndexResult::kOk;
}

int pp_avl_find(const PpIndex& index, const char* key, void** value) {
  void* found = nullptr;
  const Key k = lookup_key(key);
  if (k.len != 0) {
    const uint32_t id = find(index, k, hash_of(k));
    if (id != 0) found = slot_of(index, id);
  }
  if (value) *value = found;
  return found != nullptr;
}

int pp_avl_first(const PpIndex& index, void** value) { return end_of(index, false, value); }
int pp_avl_last(const PpIndex& index, void** value) { return end_of(index, true, value); }

void pp_avl_walk(const PpIndex& index, PpAvlWalkFn fn, void* ctx) {
  // The ids are collected before the first callback, so changes a callback makes to the index do
  // not alter which ids are visited.
  for (uint32_t id : sorted_ids(index)) fn(key_of(index, id).text, slot_of(index, id), ctx);
}

size_t pp_avl_count(const PpIndex& index) { return index.count; }

void pp_link_add(PpLinkIndex& index, uint32_t named, uint32_t naming) {
  if (!in_slots(named, naming)) {
    index.other.insert(link_key(named, naming));
    return;
  }
  // A slot serves two roles with separate fields: `named` and `next` for its id as the naming
  // side, `head` and `tail` for its id as the named side. An id may therefore name itself.
  PpLinkIndex::Slot* s = index.slots.for_write(naming);
  if (s->named != 0) {
    // In a pair already: the same one changes nothing, a second one goes to `other`.
    if (s->named != named + 1) index.other.insert(link_key(named, naming));
    return;
  }
  // If 5 names 2 and then 3, the pair with 3 goes to `other`. Once the pair with 2 is removed,
  // adding 3 again lands here, and without the erase it would be counted twice.
  if (!index.other.empty()) index.other.erase(link_key(named, naming));  // never in both
  // Stored plus one, so that 0 marks a free slot and 1 means a pair with named id 0.
  s->named = static_cast<uint16_t>(named + 1);
  s->next = 0;
  ++index.count;
  if (named == 0) {
    index.unnamed[naming / 64] |= uint64_t{1} << (naming % 64);
    return;
  }
  PpLinkIndex::Slot* slots = index.slots.base();
  PpLinkIndex::Slot& n = *index.slots.for_write(named);
  const auto id = static_cast<uint16_t>(naming);
  if (n.head == 0) {
    n.head = n.tail = id;
  } else if (naming > n.tail) {  // records read in id order come so
    slots[n.tail].next = id;
    n.tail = id;
  } else if (naming < n.head) {
    s->next = n.head;
    n.head = id;
  } else {
    // Here the id lies strictly between head and tail, so the loop stops before the chain ends.
    // Adding 10 to 3, 8, 12 stops at 8 and links 8 to 10 to 12.
    uint32_t p = n.head;
    while (slots[p].next < naming) p = slots[p].next;
    s->next = slots[p].next;
    slots[p].next = id;
  }
}

void pp_link_remove(PpLinkIndex& index, uint32_t named, uint32_t naming) {
  PpLinkIndex::Slot* slots =
      in_slots(named, naming) && index.slots.peek(0) != nullptr ? index.slots.base() : nullptr;
  // The pair is not the one in the slot, so it can only be in `other`; erasing an absent pair does
  // nothing.
  if (slots == nullptr || slots[naming].named != named + 1) {
    index.other.erase(link_key(named, naming));
    return;
  }
  PpLinkIndex::Slot& s = *index.slots.for_write(naming);
  // Pairs of this naming id in `other` stay there, as the queries look in both stores.
  s.named = 0;
  --index.count;
  if (named == 0) {
    index.unnamed[naming / 64] &= ~(uint64_t{1} << (naming % 64));
    return;
  }
  PpLinkIndex::Slot& n = *index.slots.for_write(named);
  if (n.head == naming) {
    n.head = s.next;
    // Removing the only entry leaves head at 0 too, because its next id was 0.
    if (n.tail == naming) n.tail = 0;
  } else {
    // The slot's `named` field has shown that the id is in this chain, so a predecessor exists.
    uint32_t p = n.head;
    while (slots[p].next != naming) p = slots[p].next;
    slots[p].next = s.next;
    if (n.tail == naming) n.tail = static_cast<uint16_t>(p);
  }
  s.next = 0;
}

// `from` is inclusive, so a caller steps through the ids by passing the last result plus one. If
// the slots offer 9 and `other` offers 4, the result is 4.
uint32_t pp_link_next(const PpLinkIndex& index, uint32_t named, uint32_t from) {
  const uint32_t in_slots = slots_next(index, named, from, 0);
  return index.other.empty() ? in_slots : lower(in_slots, other_next(index, named, from, 0));
}

uint32_t pp_link_first_other(const PpLinkIndex& index, uint32_t named, uint32_t except) {
  if (named == 0) return 0;
  const uint32_t in_slots = slots_next(index, named, 0, except);
  return index.other.empty() ? in_slots : lower(in_slots, other_next(index, named, 0, except));
}

bool pp_link_has(const PpLinkIndex& index, uint32_t named, uint32_t naming) {
  const PpLinkIndex::Slot* s = index.slots.peek(0);
  // The naming id's own slot answers directly, with no chain walk.
  if (s != nullptr && in_slots(named, naming) && s[naming].named == named + 1) return true;
  return index.other.count(link_key(named, naming)) != 0;
}

// A pair is never in both stores, so the sum counts it once.
size_t pp_link_count(const PpLinkIndex& index) { return index.count + index.other.size(); }

namespace {
// An index's memory back to all zero; resident again ahead of use.
void empty(PpIndex& index) {
  index.heads.reset();
  index.links.reset();
  index.count = 0;
}
void empty(PpLinkIndex& index) {
  index.slots.reset();
  index.count = 0;
  memset(index.unnamed, 0, sizeof index.unnamed);
  index.other.clear();
}
}  // namespace

// An index that holds nothing is all zero already.
void pp_avl_clear(PpIndex& index) {
  if (index.count != 0) empty(index);
}
void pp_link_clear(PpLinkIndex& index) {
  // Tests the combined count, since pairs may remain in `other` when the slots hold none.
  if (pp_link_count(index) != 0) empty(index);
}

void pp_index_reset() {
  // Unlike the clear functions, this empties the indexes even when their counts are 0.
  for (PpIndex* i : {&qcnf_pp_ipei_index, &qcnf_pp_number_index, &qcnf_pp_add_id_index}) empty(*i);
  for (PpLinkIndex* i : {&qcnf_pp_usr_link_index, &qcnf_pp_dev_link_index}) empty(*i);
}

void qcnf_pp_ipei_tree_dump_cb(const char* key, void* value, void*) {
  const auto* dev = static_cast<const QcnfPpDev_t*>(value);
  console_printf("id [%s]  PPN(%05X)  .%s.\n", key, dev ? dev->ppn : 0u, dev ? dev->ipei : "");
}

void qcnf_pp_print_ipei_index() {
  static const char kRule[] = "==================================================";
  console_printf("\nIPEI avl tree:\n%s\n", kRule);
  // Lines come out in ascending key order, not by record id.
  pp_avl_walk(qcnf_pp_ipei_index, qcnf_pp_ipei_tree_dump_cb, nullptr);
  console_printf("%s\n", kRule);
}
