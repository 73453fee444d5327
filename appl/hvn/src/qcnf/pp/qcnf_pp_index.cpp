// Text indexes of the PP database (see qcnf_pp_index.h).
#include "qcnf_pp_index.h"

#include <algorithm>
#include <new>

#include "console.h"
#include "qcnf_pp.h"
#include "qcnf_pp_table.h"

PpIndex qcnf_pp_ipei_index;
PpIndex qcnf_pp_number_index;
PpIndex qcnf_pp_add_id_index;
int qcnf_pp_ipei_trace = 0;
PpLinkIndex qcnf_pp_usr_link_index;
PpLinkIndex qcnf_pp_dev_link_index;

namespace {
uint64_t link_key(uint32_t named, uint32_t naming) { return uint64_t{named} << 32 | naming; }

// Node memory in 16-byte units: a free list per size (the list's link in a free node's
// first word), else the next units at the high-water mark. Used with "qcnfs" held, as the
// indexes are.
class NodeArena {
 public:
  NodeArena() {
    table_.reset();  // the first step resident ahead of the first node
    base_ = reinterpret_cast<char*>(table_.base());
  }
  void* alloc(size_t bytes) {
    const size_t units = std::max<size_t>(1, (bytes + kUnit - 1) / kUnit);
    if (units > kSizes) return ::operator new(bytes);
    if (void* p = free_[units]) {
      free_[units] = *static_cast<void**>(p);
      pp_unpoison(p, units * kUnit);
      return p;
    }
    if (used_ + units > kUnits) return ::operator new(bytes);
    // Both ends: a node may straddle two steps.
    (void)table_.for_write(used_);
    (void)table_.for_write(used_ + units - 1);
    void* p = base_ + used_ * kUnit;
    used_ += units;
    return p;
  }
  void free(void* p, size_t bytes) {
    const size_t units = std::max<size_t>(1, (bytes + kUnit - 1) / kUnit);
    const char* c = static_cast<const char*>(p);
    if (units > kSizes || c < base_ || c >= base_ + kUnits * kUnit) {
      ::operator delete(p);
      return;
    }
    *static_cast<void**>(p) = free_[units];
    free_[units] = p;
    pp_poison(c + sizeof(void*), units * kUnit - sizeof(void*));
  }
  void reset() {
    pp_unpoison(base_, used_ * kUnit);
    table_.reset();
    for (void*& f : free_) f = nullptr;
    used_ = 0;
  }
  size_t used() const { return used_ * kUnit; }

 private:
  static constexpr size_t kUnit = 16;
  static constexpr size_t kSizes = 16;  // up to 256 bytes
  static constexpr size_t kUnits = (size_t{64} << 20) / kUnit;
  struct alignas(16) Unit {
    char bytes[kUnit];
  };
  PpLazyTable<Unit, kUnits> table_;
  char* base_ = nullptr;
  void* free_[kSizes + 1] = {};
  size_t used_ = 0;  // units
};

// Never destroyed: the indexes' destructors give their nodes back at the process end.
NodeArena& arena() {
  static NodeArena* a = new NodeArena;
  return *a;
}
}  // namespace

void* pp_node_alloc(size_t bytes) { return arena().alloc(bytes); }
void pp_node_free(void* p, size_t bytes) { arena().free(p, bytes); }
void pp_node_reset() { arena().reset(); }
size_t pp_node_used() { return arena().used(); }

void pp_link_add(PpLinkIndex& index, uint32_t named, uint32_t naming) {
  // Records read in id order mostly come in key order too: those go behind the last pair
  // without a search.
  const uint64_t k = link_key(named, naming);
  if (index.pairs.empty() || *index.pairs.rbegin() < k)
    index.pairs.emplace_hint(index.pairs.end(), k);
  else
    index.pairs.insert(k);
}

void pp_link_remove(PpLinkIndex& index, uint32_t named, uint32_t naming) {
  index.pairs.erase(link_key(named, naming));
}

uint32_t pp_link_next(const PpLinkIndex& index, uint32_t named, uint32_t from) {
  auto it = index.pairs.lower_bound(link_key(named, from));
  return it != index.pairs.end() && (*it >> 32) == named ? static_cast<uint32_t>(*it) : 0;
}

uint32_t pp_link_first_other(const PpLinkIndex& index, uint32_t named, uint32_t except) {
  if (named == 0) return 0;
  for (auto it = index.pairs.lower_bound(link_key(named, 0));
       it != index.pairs.end() && (*it >> 32) == named; ++it) {
    auto naming = static_cast<uint32_t>(*it);
    if (naming != except) return naming;
  }
  return 0;
}

const char* pp_index_result_name(PpIndexResult r) {
  static const char* const kNames[] = {"ok", "exists", "not found", "empty key"};
  auto i = static_cast<size_t>(r);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

PpIndexResult pp_avl_insert(PpIndex& index, const char* key, void* value) {
  if (key == nullptr || key[0] == '\0') return PpIndexResult::kEmptyKey;
  // A key above every indexed one (records read in key order) goes behind the last node
  // without a search.
  if (index.nodes.empty() || strcmp(index.nodes.rbegin()->first.c_str(), key) < 0) {
    index.nodes.emplace_hint(index.nodes.end(), key, value);
    return PpIndexResult::kOk;
  }
  auto [it, inserted] = index.nodes.try_emplace(key, value);
  if (inserted || it->second == value) return PpIndexResult::kOk;
  return PpIndexResult::kExists;
}

PpIndexResult pp_avl_delete(PpIndex& index, const char* key, const void* value) {
  if (key == nullptr || key[0] == '\0') return PpIndexResult::kEmptyKey;
  auto it = index.nodes.find(key);
  if (it == index.nodes.end() || (value != nullptr && it->second != value))
    return PpIndexResult::kNotFound;
  index.nodes.erase(it);
  return PpIndexResult::kOk;
}

int pp_avl_find(const PpIndex& index, const char* key, void** value) {
  void* found = nullptr;
  if (key != nullptr && key[0] != '\0') {
    auto it = index.nodes.find(key);
    if (it != index.nodes.end()) found = it->second;
  }
  if (value) *value = found;
  return found != nullptr;
}

int pp_avl_first(const PpIndex& index, void** value) {
  void* v = index.nodes.empty() ? nullptr : index.nodes.begin()->second;
  if (value) *value = v;
  return v != nullptr;
}

int pp_avl_last(const PpIndex& index, void** value) {
  void* v = index.nodes.empty() ? nullptr : index.nodes.rbegin()->second;
  if (value) *value = v;
  return v != nullptr;
}

void pp_avl_walk(const PpIndex& index, PpAvlWalkFn fn, void* ctx) {
  for (const auto& [key, value] : index.nodes) fn(key.c_str(), value, ctx);
}

size_t pp_avl_count(const PpIndex& index) { return index.nodes.size(); }

void pp_avl_clear(PpIndex& index) { index.nodes.clear(); }

void qcnf_pp_ipei_tree_dump_cb(const char* key, void* value, void*) {
  const auto* dev = static_cast<const QcnfPpDev_t*>(value);
  console_printf("id [%s]  PPN(%05X)  .%s.\n", key, dev ? dev->ppn : 0u, dev ? dev->ipei : "");
}

void qcnf_pp_print_ipei_index() {
  static const char kRule[] = "==================================================";
  console_printf("\nIPEI avl tree:\n%s\n", kRule);
  pp_avl_walk(qcnf_pp_ipei_index, qcnf_pp_ipei_tree_dump_cb, nullptr);
  console_printf("%s\n", kRule);
}
