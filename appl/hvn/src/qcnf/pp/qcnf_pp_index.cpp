// Text indexes of the PP database (see qcnf_pp_index.h).
#include "qcnf_pp_index.h"

#include "console.h"
#include "qcnf_pp.h"

PpIndex qcnf_pp_ipei_index;
PpIndex qcnf_pp_number_index;
PpIndex qcnf_pp_add_id_index;
int qcnf_pp_ipei_trace = 0;
PpLinkIndex qcnf_pp_usr_link_index;
PpLinkIndex qcnf_pp_dev_link_index;

namespace {
uint64_t link_key(uint32_t named, uint32_t naming) { return uint64_t{named} << 32 | naming; }
}  // namespace

void pp_link_add(PpLinkIndex& index, uint32_t named, uint32_t naming) {
  index.pairs.insert(link_key(named, naming));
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
