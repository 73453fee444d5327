// What the identifier maps of the sites cost:
// - BM_DsMapMemory: heap per mapping with the maps filled to the store's bound, 512
//   permanent users at each of the 500 sites plus the other users (global UIDs 513..50000,
//   each at one site) and 50000 devices, in random order; against the raw 4-byte id
//   (counter times_raw_id; goal: at most 8);
// - BM_DsMapGetGlobalUid: dsMap_GetGlobalUID on a thread other than DS in a site map of the
//   bound's size, against BM_LockSortedLookupUnlock: a lock, a lookup in a sorted vector and
//   an unlock of a mutex of the same kind (goal: at most 1.5 times).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "ds.h"
#include "ds_bench_support.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "libvane.h"

namespace {

constexpr uint32_t kPermanent = 512;  // QCNF_PP_MAX_PERMANENT
constexpr uint32_t kSiteUsers = 612;  // a site's users at the bound: 512 + 100 others

struct Mapping {
  DsIdKind kind;
  uint32_t global, cvnId;
};

// Every mapping of the bound, in random order.
std::vector<Mapping> bound_mappings(std::mt19937& rng) {
  std::vector<Mapping> all;
  for (uint32_t cvn = 1; cvn <= DS_CVN_MAX; ++cvn)
    for (uint32_t uid = 1; uid <= kPermanent; ++uid) all.push_back({DsIdKind::usr, uid, cvn});
  std::uniform_int_distribution<uint32_t> site(1, DS_CVN_MAX);
  for (uint32_t uid = kPermanent + 1; uid <= DS_MAX_GLOBAL_ID; ++uid)
    all.push_back({DsIdKind::usr, uid, site(rng)});
  for (uint32_t ppn = 1; ppn <= DS_MAX_GLOBAL_ID; ++ppn)
    all.push_back({DsIdKind::dev, ppn, site(rng)});
  std::shuffle(all.begin(), all.end(), rng);
  return all;
}

void BM_DsMapMemory(benchmark::State& st) {
  std::mt19937 rng(29);
  const std::vector<Mapping> all = bound_mappings(rng);
  // Each site numbers its users and devices 1..n in an order of its own.
  std::vector<std::vector<uint32_t>> locals[2];
  for (auto& kind : locals) kind.resize(DS_CVN_MAX + 1);
  for (const Mapping& m : all) locals[static_cast<int>(m.kind)][m.cvnId].push_back(0);
  for (auto& kind : locals)
    for (auto& l : kind) {
      std::iota(l.begin(), l.end(), 1u);
      std::shuffle(l.begin(), l.end(), rng);
    }
  double per_mapping = 0, held_per_mapping = 0;
  for (auto _ : st) {
    dsDB_init();
    auto copy = locals[0], copy_dev = locals[1];
    const size_t before = mallinfo2().uordblks;
    for (const Mapping& m : all) {
      auto& l = (m.kind == DsIdKind::usr ? copy : copy_dev)[m.cvnId];
      const uint32_t local = l.back();
      l.pop_back();
      (m.kind == DsIdKind::usr ? dsUtl_setMapUID : dsUtl_setMapPPN)(__FILE__, __LINE__, m.global,
                                                                    m.cvnId, local);
    }
    const size_t after = mallinfo2().uordblks;
    size_t held = 0;
    for (uint32_t cvn = 1; cvn <= DS_CVN_MAX; ++cvn)
      held += dsUtl_idMap(DsIdKind::usr, cvn)->heapBytes() +
              dsUtl_idMap(DsIdKind::dev, cvn)->heapBytes();
    per_mapping = static_cast<double>(after - before) / static_cast<double>(all.size());
    held_per_mapping = static_cast<double>(held) / static_cast<double>(all.size());
    dsDB_free();
  }
  st.counters["mappings"] = static_cast<double>(all.size());
  st.counters["bytes_per_mapping"] = per_mapping;      // as the allocator counts it
  st.counters["held_per_mapping"] = held_per_mapping;  // the maps' own capacity
  st.counters["times_raw_id"] = per_mapping / sizeof(uint32_t);
}

// The locals of a site at the bound, looked up in a fixed random order.
std::vector<uint32_t> lookup_order() {
  std::vector<uint32_t> l(kSiteUsers);
  std::iota(l.begin(), l.end(), 1u);
  std::shuffle(l.begin(), l.end(), std::mt19937(7));
  return l;
}

void BM_DsMapGetGlobalUid(benchmark::State& st) {
  dsDB_init();
  for (uint32_t l = 1; l <= kSiteUsers; ++l) dsUtl_setMapUID(__FILE__, __LINE__, 2 * l, 3, l);
  const std::vector<uint32_t> order = lookup_order();
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : st) {
    sum += dsMap_GetGlobalUID(3, order[i]);
    if (++i == order.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  dsDB_free();
}

void BM_LockSortedLookupUnlock(benchmark::State& st) {
  XmId_t mutex = nullptr;
  if (XmCreatePI("BENCH", 1, &mutex) != KXP_OK) return st.SkipWithError("no mutex");
  std::vector<DsIdPair> byLocal;
  for (uint32_t l = 1; l <= kSiteUsers; ++l) byLocal.push_back({2 * l, l});
  const std::vector<uint32_t> order = lookup_order();
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : st) {
    if (XmWait(mutex, XT_FOREVER, __func__, __LINE__) != KXP_OK) return st.SkipWithError("lock");
    const uint32_t local = order[i];
    const auto it = std::lower_bound(byLocal.begin(), byLocal.end(), local,
                                     [](const DsIdPair& p, uint32_t v) { return p.local < v; });
    sum += it != byLocal.end() && it->local == local ? it->global : 0;
    (void)XmPost(mutex, 0, __func__, __LINE__);
    if (++i == order.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_DsMapMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockSortedLookupUnlock);
BENCHMARK(BM_DsMapGetGlobalUid);

}  // namespace

int main(int argc, char** argv) {
  ds_bench::Root root("ds_map_bench");
  if (!root.ok()) return 1;
  libvane_init("hvn", nullptr, 1, 0, 0);
  dsInit();  // the log key "DS" at its default level 3: the maps' trace lines are below it
  ds_bench::run(&argc, argv);
  root.finish();
  return 0;
}
