// What a roaming move costs RH: N handsets (1 000 and 10 000) attach at site B coming from
// site A, and each takes the three roaming states INIT (B), ACK (A) and COMPLETE (B) as the
// site event handlers will hand them in, under "DSvsRH"; the site requests and DS's orders
// are thrown away. Against one signal sent to another task and answered, in the same run.
// Reported: time per input (item), and the process's peak resident set.
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "ds_internal.h"
#include "ds_map.h"
#include "ds_store.h"
#include "qacl.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh_bench_support.h"
#include "rh_container.h"

namespace {

std::array<uint8_t, 4> pari(int site) { return rh_process_pari(site); }

void drop(XqId_t q) {
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) dossFreeSignal(s);
}

// Sites A (1) and B (2), N handsets at A known to both sites.
void prepare(int n) {
  static int ready = 0;
  if (ready == 0 && !rh_process_add_sites(2)) abort();
  for (int ppn = ready + 1; ppn <= n; ++ppn) rh_bench_handset_at_a(ppn);
  if (n > ready) ready = n;
  dsRh_beginThread();
  rhTransContainer.setCvnConnected(1, 1);
  rhTransContainer.setCvnConnected(2, 1);
  dsRh_endThread();
}

void roaming(int cvn, uint32_t ppn, int32_t state, int at) {
  rhRoamingData r{};
  memcpy(r.cvnId, pari(at).data(), 4);
  r.state = state;
  QcnfPp_t pp{};
  pp.dev.ppn = ppn;
  (void)rhTransContainer.roaming_state_changed(static_cast<uint32_t>(cvn), pp, r,
                                               rhTimeStamps_none());
}

void BM_RhAttachSignal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  prepare(n);
  const auto a = pari(1), b = pari(2);
  for (auto _ : state) {
    dsRh_beginThread();
    for (int ppn = 1; ppn <= n; ++ppn) {
      QcnfPp_t pp{};
      (void)qcnf_get_pp(&pp, static_cast<uint32_t>(ppn), 0);
      (void)rhTransContainer.device_newly_attached(pp, nullptr, b.data(), a.data(), false);
      roaming(2, static_cast<uint32_t>(ppn), RH_ROAMING_INIT, 2);
      roaming(1, static_cast<uint32_t>(ppn), RH_ROAMING_ACK, 2);
      roaming(2, static_cast<uint32_t>(ppn), RH_ROAMING_COMPLETE, 2);
      // The QACL and DS tasks free what RH sends; a full queue would make RH wait.
      if (ppn % 256 == 0) {
        drop(qacl_queue);
        drop(ds_queue);
      }
    }
    state.PauseTiming();
    rhTransContainer.releaseAll();
    dsRh_endThread();
    drop(qacl_queue);
    drop(ds_queue);
    drop(rh_queue);
    // Back at A for the next round.
    for (int ppn = 1; ppn <= n; ++ppn) {
      QcnfPp_t pp{};
      (void)qcnf_get_pp_dev(&pp.dev, static_cast<uint32_t>(ppn));
      pp.dev.roaming_state = RH_ROAMING_COMPLETE;
      memcpy(pp.dev.cvn_id, a.data(), 4);
      memcpy(pp.dev.cvn_id_ack, a.data(), 4);
      (void)qcnf_set_pp(&pp, 0, 0, 0x3333333, nullptr);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n * 4);  // four inputs per handset
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_kb"] = static_cast<double>(ru.ru_maxrss);
}

// One signal to a task that answers it: the unit the per-input cost is held against.
void BM_SignalRoundTrip(benchmark::State& state) {
  static XqId_t there = nullptr, back = nullptr;
  if (!there) {
    (void)XqCreateNamed("BENCHTHERE", 0, &there, 0);
    (void)XqCreateNamed("BENCHBACK", 0, &back, 0);
  }
  std::thread echo([] {
    for (;;) {
      void* s = dossReceiveSignal(there);
      if (!s) return;
      const bool stop = dossSignalNo(s) == 0x1FF;
      dossSendSignal(back, s);
      if (stop) return;
    }
  });
  for (auto _ : state) {
    dossSendSignal(there, dossAllocSignalInit(8, 0x1FE, 0));
    dossFreeSignal(dossReceiveSignal(back));
  }
  dossSendSignal(there, dossAllocSignalInit(8, 0x1FF, 0));
  dossFreeSignal(dossReceiveSignal(back));
  echo.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RhAttachSignal)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);
BENCHMARK(BM_SignalRoundTrip)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);

}  // namespace

int main(int argc, char** argv) { return rh_bench_main(argc, argv); }
