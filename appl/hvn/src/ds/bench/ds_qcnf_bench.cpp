// What DS's central records cost:
// - BM_DsLoadAtInit: DS's global user, device and room entries with their key indexes
//   loaded from a store of 50 000 users (512 permanent), 50 000 devices and 600 rooms, as at
//   HVN_INIT, against BM_QcnfRangeRead: reading the same records through the store's range
//   getters in the same pages (goal: at most 1.5 times); counter rss_kib: the resident
//   memory DS's first load added (entry tables and indexes; measured once, before the
//   benchmarks, as freed memory stays with the process). The tables are allocated untimed.
// - BM_DsMergeUnchangedPair: merging a user and its device that are the same at the site
//   and centrally, against BM_DsConvertPair: converting that pair from site to central
//   records (goal: at most 2 times).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ds.h"
#include "ds_attr.h"
#include "ds_internal.h"
#include "ds_merge.h"
#include "ds_qcnf.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qcnf_core_int.h"
#include "qcnf_generate.h"
#include "qcnf_pp.h"
#include "qcnf_pp_coa.h"
#include "qcnf_pp_query.h"

namespace {

constexpr int kPage = 500;

// ---- loading

void BM_QcnfRangeRead(benchmark::State& st) {
  auto users = std::make_unique<QcnfPpUsr_t[]>(kPage);
  auto devices = std::make_unique<QcnfPpDev_t[]>(kPage);
  auto rooms = std::make_unique<QcnfConfRoom_t[]>(DS_MAX_ROOMS);
  for (auto _ : st) {
    int n = 0;
    for (uint32_t start = 1; (n = qcnf_get_pp_usr_range(users.get(), start, kPage)) > 0;)
      start = users[n - 1].uid + 1u;
    for (uint32_t start = 1; (n = qcnf_get_pp_dev_range(devices.get(), start, kPage)) > 0;)
      start = devices[n - 1].ppn + 1u;
    benchmark::DoNotOptimize(qcnf_get_conf_room_range(rooms.get(), 0, DS_MAX_ROOMS));
  }
}

long g_rssAdded = 0;  // KiB the first load added, tables included

void BM_DsLoadAtInit(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    dsDB_free();
    dsDB_init();
    st.ResumeTiming();
    dsQcnf_loadEntries();
  }
  DsStore* s = dsDB_store();
  if (s->usersByNumber->count() != 50000 || s->devicesByIpei->count() != 50000 ||
      s->roomsByNumber->count() != 600 || dsDB_globalPermanentUsers().size() != 512)
    st.SkipWithError("not everything was loaded");
  st.counters["rss_kib"] = static_cast<double>(g_rssAdded);
}

// ---- merging

struct Pair {
  DsPp central{}, site{}, toSite{}, toCentral{};
  QaclPPDevType_t siteDev{};
  QaclPPUserType_t siteUsr{};
};
Pair* g_pair = nullptr;

void BM_DsConvertPair(benchmark::State& st) {
  for (auto _ : st) {
    initQacl2Qcnf_Dev(&g_pair->site.dev, &g_pair->siteDev);
    initQacl2Qcnf_Usr(&g_pair->site, &g_pair->siteUsr);
    benchmark::ClobberMemory();
  }
}

void BM_DsMergeUnchangedPair(benchmark::State& st) {
  Pair& p = *g_pair;
  int r = 0;
  for (auto _ : st) {
    r = dsUtl_mergeDev(&p.site, &p.central, &p.toSite, &p.toCentral, p.central.dev.ppn, false) |
        dsUtl_mergeUsr(&p.site, &p.central, &p.toSite, &p.toCentral, p.central.usr.uid, false);
    benchmark::DoNotOptimize(r);
  }
  if (r != 0) st.SkipWithError("the pair was not unchanged");
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

#define DS_BENCH(fn) \
  BENCHMARK(fn)->ComputeStatistics("min", smallest)->ComputeStatistics("max", largest)
DS_BENCH(BM_QcnfRangeRead)->Unit(benchmark::kMillisecond);
DS_BENCH(BM_DsLoadAtInit)->Unit(benchmark::kMillisecond);
DS_BENCH(BM_DsConvertPair);
DS_BENCH(BM_DsMergeUnchangedPair);
#undef DS_BENCH

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/ds_qcnf_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("HVN_ROOT", dir, 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  qcnf_bench_start_store();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  {
    QcnfLock lock;
    if (!qcnf_core_load("")) return 1;
  }
  qcnf_core_set_running();
  (void)qcnf_generate(QcnfScale{50000, 50000, 0, 0, 600, 0});
  {
    QcnfLock lock;  // 512 permanent users, as many as the store takes
    for (uint32_t uid = 1; uid <= QCNF_PP_MAX_PERMANENT; ++uid)
      if (qcnf_pp_usr_set_permanent(uid, true) != PpSlotResult::kOk) return 1;
  }
  dsInit();  // the log key "DS" at its default level: the traces are below it
  const long before = qcnf_resident_kib();
  dsDB_init();
  dsQcnf_loadEntries();
  g_rssAdded = qcnf_resident_kib() - before;
  // The pair of user 1 and its device as both sides hold it.
  g_pair = new Pair;
  if (qcnf_get_pp_coa(&g_pair->central, 0, 1) != RV_OK) return 1;
  initQcnf2Qacl_Dev(&g_pair->siteDev, &g_pair->central.dev);
  initQcnf2Qacl_Usr(&g_pair->siteUsr, &g_pair->central);
  initQacl2Qcnf_Dev(&g_pair->site.dev, &g_pair->siteDev);
  initQacl2Qcnf_Usr(&g_pair->site, &g_pair->siteUsr);
  g_pair->toSite = g_pair->site;
  g_pair->toCentral = g_pair->central;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dsDB_free();
  delete g_pair;
  doss_timer_stop();
  kxp_shutdown();
  common_remove_tree(dir);
  return 0;
}
