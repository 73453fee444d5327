// Text indexes of the PP database: device by IPEI, user by number, user by additional id.
// A node belongs to the table slot that holds the key; a key field may only change after
// its node was removed, and is inserted again after the change. The node keeps its own
// copy of the key (short keys stay inside the node), so a search compares node memory
// instead of visiting table slots spread over the whole table.
// Every index is read and changed only with the store's data mutex "qcnfs" held.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

// The nodes of the indexes (and keys longer than a node holds) live in memory of the
// store's own, made resident ahead of use as the tables' steps are, and a freed node is
// taken again by the next of its size: the heap would otherwise grow under the store's
// mutex, a first touch of a new page now and then inside a change. Sizes above 256 bytes,
// and any beyond the 64 MiB held for them, come from the heap.
void* pp_node_alloc(size_t bytes);
void pp_node_free(void* p, size_t bytes);
// Once every index is empty: the memory back to all-zero and untouched.
void pp_node_reset();
// Bytes of node memory taken so far (its high-water mark).
size_t pp_node_used();

template <class T>
struct PpNodeAllocator {
  using value_type = T;
  PpNodeAllocator() = default;
  template <class U>
  PpNodeAllocator(const PpNodeAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(pp_node_alloc(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { pp_node_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PpNodeAllocator<U>&) const {
    return true;
  }
};
using PpKey = std::basic_string<char, std::char_traits<char>, PpNodeAllocator<char>>;

// Byte-wise order (strcmp order) of the keys.
struct PpKeyLess {
  using is_transparent = void;
  bool operator()(const PpKey& a, const PpKey& b) const { return a < b; }
  bool operator()(const PpKey& a, const char* b) const { return strcmp(a.c_str(), b) < 0; }
  bool operator()(const char* a, const PpKey& b) const { return strcmp(a, b.c_str()) < 0; }
};

// Ordered by strcmp, no duplicate keys; one node per indexed key.
struct PpIndex {
  std::map<PpKey, void*, PpKeyLess, PpNodeAllocator<std::pair<const PpKey, void*>>> nodes;
};

enum class PpIndexResult : int {
  kOk = 0,
  kExists = 1,    // the key is indexed for another slot; nothing changed
  kNotFound = 2,  // no node with that key (and that slot)
  kEmptyKey = 3,  // empty texts are never indexed
};
const char* pp_index_result_name(PpIndexResult r);

// Inserts the key that lives at `key` (inside the slot `value`). Inserting the same key
// for the same slot again changes nothing; the same key for another slot is refused.
[[nodiscard]] PpIndexResult pp_avl_insert(PpIndex& index, const char* key, void* value);
// Removes the key's node. With a slot given the node is removed only when it belongs to
// that slot, so a slot that was never indexed cannot take another slot's node with it.
PpIndexResult pp_avl_delete(PpIndex& index, const char* key, const void* value = nullptr);
// 1 and the slot when the key is indexed, else 0 and a null slot.
int pp_avl_find(const PpIndex& index, const char* key, void** value);
int pp_avl_first(const PpIndex& index, void** value);
int pp_avl_last(const PpIndex& index, void** value);
using PpAvlWalkFn = void (*)(const char* key, void* value, void* ctx);
// Calls fn for every node in ascending key order.
void pp_avl_walk(const PpIndex& index, PpAvlWalkFn fn, void* ctx);
size_t pp_avl_count(const PpIndex& index);
void pp_avl_clear(PpIndex& index);

template <class T>
T* pp_index_lookup(const PpIndex& index, const char* key) {
  void* v = nullptr;
  return pp_avl_find(index, key, &v) ? static_cast<T*>(v) : nullptr;
}

extern PpIndex qcnf_pp_ipei_index;    // devices in use with a non-empty IPEI
extern PpIndex qcnf_pp_number_index;  // every user in use
extern PpIndex qcnf_pp_add_id_index;  // users in use with a non-empty additional id

// Console dump callback of the IPEI index: "id [%s]  PPN(%05X)  .%s." at console level.
void qcnf_pp_ipei_tree_dump_cb(const char* key, void* value, void* ctx);
// IPEI trace switch: a failed IPEI lookup prints the whole IPEI index.
extern int qcnf_pp_ipei_trace;
// A blank line, "IPEI avl tree:", a line of 50 "=", one line per node, 50 "=" again.
void qcnf_pp_print_ipei_index();

// Which records name an identifier: users by the PPN in their ppn, devices by the UID in
// their uid, every record in use once (named id 0: records without partner). Pairs
// (named id, naming id) in ascending order, so the lowest naming id of a named id comes
// first. Kept by the slot-level changes of the tables.
struct PpLinkIndex {
  std::set<uint64_t, std::less<uint64_t>, PpNodeAllocator<uint64_t>> pairs;
};
void pp_link_add(PpLinkIndex& index, uint32_t named, uint32_t naming);
void pp_link_remove(PpLinkIndex& index, uint32_t named, uint32_t naming);
// The lowest naming id of `named` (not 0) other than `except`, 0 when none.
uint32_t pp_link_first_other(const PpLinkIndex& index, uint32_t named, uint32_t except);
// The lowest naming id of `named` that is `from` or above, 0 when none.
uint32_t pp_link_next(const PpLinkIndex& index, uint32_t named, uint32_t from);

extern PpLinkIndex qcnf_pp_usr_link_index;  // (ppn, uid) of every user in use
extern PpLinkIndex qcnf_pp_dev_link_index;  // (uid, ppn) of every device in use
