// Indexes of the PP database: device by IPEI, user by number, user by additional id, and
// which records name an id. An index holds ids of table slots, never copies of their keys:
// a text index is a hash table whose entries read the key from the slot itself, so a key
// field may only change after its slot left the index, and is inserted again after the
// change. An index takes a few hundred KiB whatever it holds, resident from the start
// (its memory is made so ahead, as the tables' steps are), so no change of a record
// allocates or touches new memory for it under the mutex.
// Every index is read and changed only with the store's data mutex "qcnfs" held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>

#include "qcnf_limits.h"
#include "qcnf_pp_table.h"

// Ids 1..kPpIndexMaxId of the slots an index holds (devices and users alike).
constexpr uint32_t kPpIndexMaxId = QCNF_PP_MAX_UID;
static_assert(QCNF_PP_MAX_PPN == QCNF_PP_MAX_UID && kPpIndexMaxId < 0x10000);

// Where a text index finds its keys: the table of slots (its base, without a change mark)
// and the key field of a slot, a text ending inside the field.
struct PpIndexKeys {
  char* (*table)();
  size_t slot_size;
  size_t key_offset;
  size_t key_size;
};

// Byte-wise keys (strcmp equality), no duplicates, one entry per indexed slot: chains of
// slot ids by the key's hash, linked through a word per id that also holds 15 more bits of
// the hash, so that a search reads a slot only when those match.
struct PpIndex {
  explicit PpIndex(const PpIndexKeys& k) : keys(k) {}
  static constexpr unsigned kBits = 15;
  static constexpr size_t kChains = size_t{1} << kBits;
  const PpIndexKeys keys;
  PpLazyTable<uint16_t, kChains> heads;  // the first id of each chain, 0 none
  // Per id: bit 31 set while it is indexed, bits 16..30 the tag of its key's hash, bits
  // 0..15 the next id of its chain (0 none).
  PpLazyTable<uint32_t, kPpIndexMaxId + 1> links;
  size_t count = 0;
};

enum class PpIndexResult : int {
  kOk = 0,
  kExists = 1,    // the key is indexed for another slot; nothing changed
  kNotFound = 2,  // no entry with that key (and that slot)
  kEmptyKey = 3,  // empty texts are never indexed
};
const char* pp_index_result_name(PpIndexResult r);

// Inserts the key that lives at `key` (inside the slot `value`). Inserting the same key
// for the same slot again changes nothing; the same key for another slot is refused.
[[nodiscard]] PpIndexResult pp_avl_insert(PpIndex& index, const char* key, void* value);
// Removes the key's entry. With a slot given the entry is removed only when it belongs to
// that slot, so a slot that was never indexed cannot take another slot's entry with it.
PpIndexResult pp_avl_delete(PpIndex& index, const char* key, const void* value = nullptr);
// 1 and the slot when the key is indexed, else 0 and a null slot.
int pp_avl_find(const PpIndex& index, const char* key, void** value);
// The slot of the smallest and of the greatest key (a walk over the whole index).
int pp_avl_first(const PpIndex& index, void** value);
int pp_avl_last(const PpIndex& index, void** value);
using PpAvlWalkFn = void (*)(const char* key, void* value, void* ctx);
// Calls fn for every entry in ascending key order (the entries sorted first: for dumps).
void pp_avl_walk(const PpIndex& index, PpAvlWalkFn fn, void* ctx);
size_t pp_avl_count(const PpIndex& index);
void pp_avl_clear(PpIndex& index);

template <class T>
T* pp_index_lookup(const PpIndex& index, const char* key) {
  void* v = nullptr;
  return pp_avl_find(index, key, &v) ? static_cast<T*>(v) : nullptr;
}

// The tables the text indexes point into, without a change mark (qcnf_pp.cpp).
char* qcnf_pp_dev_table();
char* qcnf_pp_usr_table();

extern PpIndex qcnf_pp_ipei_index;    // devices in use with a non-empty IPEI
extern PpIndex qcnf_pp_number_index;  // every user in use
extern PpIndex qcnf_pp_add_id_index;  // users in use with a non-empty additional id

// Console dump callback of the IPEI index: "id [%s]  PPN(%05X)  .%s." at console level.
void qcnf_pp_ipei_tree_dump_cb(const char* key, void* value, void* ctx);
// IPEI trace switch: a failed IPEI lookup prints the whole IPEI index.
extern int qcnf_pp_ipei_trace;
// A blank line, "IPEI avl tree:", a line of 50 "=", one line per entry, 50 "=" again.
void qcnf_pp_print_ipei_index();

// Which records name an identifier: users by the PPN in their ppn, devices by the UID in
// their uid, every record in use once (named id 0: records without partner). Pairs
// (named id, naming id: the record's own id, never 0); a record names one id, so a naming
// id is in one pair. Per id a slot of the table: as a named id the lowest and the highest
// of its naming ids, as a naming id the next higher naming id of its named id and which
// id it names; the naming ids of named id 0 (often thousands) are a bit set instead.
// Pairs outside the ids and a record's second pair (a damaged record) go to `other`.
struct PpLinkIndex {
  struct Slot {
    uint16_t head, tail;  // of a named id: its lowest and highest naming ids, 0 none
    uint16_t next;        // of a naming id: the next higher one of its named id, 0 none
    uint16_t named;       // of a naming id: the id it names + 1, 0 in no pair
  };
  PpLazyTable<Slot, kPpIndexMaxId + 1> slots;
  uint64_t unnamed[kPpIndexMaxId / 64 + 1] = {};  // naming ids of named id 0
  std::set<uint64_t> other;                       // named << 32 | naming
  size_t count = 0;                               // pairs outside `other`
};
void pp_link_add(PpLinkIndex& index, uint32_t named, uint32_t naming);
void pp_link_remove(PpLinkIndex& index, uint32_t named, uint32_t naming);
// The lowest naming id of `named` (not 0) other than `except`, 0 when none.
uint32_t pp_link_first_other(const PpLinkIndex& index, uint32_t named, uint32_t except);
// The lowest naming id of `named` that is `from` or above, 0 when none.
uint32_t pp_link_next(const PpLinkIndex& index, uint32_t named, uint32_t from);
bool pp_link_has(const PpLinkIndex& index, uint32_t named, uint32_t naming);
size_t pp_link_count(const PpLinkIndex& index);
void pp_link_clear(PpLinkIndex& index);

extern PpLinkIndex qcnf_pp_usr_link_index;  // (ppn, uid) of every user in use
extern PpLinkIndex qcnf_pp_dev_link_index;  // (uid, ppn) of every device in use

// Every index emptied, its memory made resident again ahead of the first record.
void pp_index_reset();
