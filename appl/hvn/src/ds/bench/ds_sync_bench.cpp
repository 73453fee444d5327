// What the polling costs:
// - BM_DsTickIdleSites: one sync tick with 500 connected sites that are all idle (slow mode,
//   nothing due), against BM_SignalRoundTrip: one signal from this thread to a second task
//   and back (goal: at most 1 time);
// - BM_DsFirstPassPages/S/U: the first pass of S sites holding U users each (no devices, no
//   rooms), the ticks run back to back and every request answered at once, as a site with
//   no delay would; counters: ticks until every site has ended its first pass against the
//   floor S * ceil(U / 5) / 3 of the budget of 3 user pages a tick (ratio, goal: at most
//   1.1; the wall time at a tick of T is ticks * T while a tick's work stays below T), and
//   the tick's p99 duration in us. The ticks include each site's end-of-list page, its
//   site data and device steps, and the slow passes of the sites done first, which take
//   their share of the same budget.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "ds.h"
#include "ds_bench_support.h"
#include "ds_cvn.h"
#include "ds_internal.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qacl_signal.h"

namespace {

XqId_t g_qacl = nullptr;  // stands in for QACL's queue
XqId_t g_ping = nullptr, g_pong = nullptr;

// ---- the reference: a signal to another task and back

void BM_SignalRoundTrip(benchmark::State& st) {
  std::thread echo([&] {
    while (void* s = dossReceiveSignal(g_ping)) {
      if (dossSignalNo(s) == 0x2) {
        dossFreeSignal(s);
        return;
      }
      dossSendSignal(g_pong, s);
    }
  });
  for (auto _ : st) {
    dossSendSignal(g_ping, dossAllocSig<DossSignal_t>(0x1));
    dossFreeSignal(dossReceiveSignal(g_pong));
  }
  dossSendSignal(g_ping, dossAllocSig<DossSignal_t>(0x2));
  echo.join();
}

// ---- the store with S sites connected

void connect_sites(uint32_t count) {
  dsDB_free();
  dsDB_init();
  for (uint32_t id = 1; id <= count; ++id) {
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    obj->valid = 1;
    obj->connstate = DS_CONN_ACTIVE;
  }
}

void BM_DsTickIdleSites(benchmark::State& st) {
  connect_sites(DS_CVN_MAX);
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    obj->slow = 1;
    obj->syncStep = DS_STEP_SYNCED;
    obj->ticksUntilNextSync = INT32_MAX;  // never due while measured
  }
  for (auto _ : st) dsCvn_syncTick();
  dsDB_free();
}

// ---- a first pass against sites that answer at once

struct Answerer {
  int32_t users;  // each site holds UIDs 1..users

  template <class T>
  T* response(const QaclRequestHeader_t& h, QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
    return reinterpret_cast<T*>(Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code));
  }

  void* answer(const void* request) {
    const auto& h = *static_cast<const QaclRequestHeader_t*>(request);
    if (void* a = ds_bench::site_answer(request, users, 20)) return a;
    switch (h.signo) {
      case QACL_GETPPDEV_REQ:
        return response<QaclGetPPDevResponse_t>(h, QaclErrCodeType_t::ENoEnt);
      default:  // the PARK, the system name and each user's GetPP
        return Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, QaclErrCodeType_t::ENone);
    }
  }

  // Answers everything DS posted, and what it posts in turn.
  void drain() {
    while (void* request = dossReceiveSignalTimeout(0, g_qacl)) {
      void* a = answer(request);
      dossFreeSignal(request);
      (void)dsQacl_handleResponse(a);
      dossFreeSignal(a);
    }
  }
};

void BM_DsFirstPassPages(benchmark::State& st) {
  const auto sites = static_cast<uint32_t>(st.range(0));
  const auto users = static_cast<int32_t>(st.range(1));
  Answerer site{users};
  int64_t ticks = 0;
  std::vector<double> tick_us;
  for (auto _ : st) {
    st.PauseTiming();
    connect_sites(sites);
    ticks = 0;
    tick_us.clear();
    st.ResumeTiming();
    for (uint32_t done = 0; done < sites;) {
      const auto t0 = std::chrono::steady_clock::now();
      dsCvn_syncTick();
      site.drain();
      tick_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      ++ticks;
      done = 0;
      for (uint32_t id = 1; id <= sites; ++id) done += dsCvn_getSyncObj(id)->slow;
    }
  }
  const double floor = sites * ((users + 4) / 5) / 3.0;
  std::sort(tick_us.begin(), tick_us.end());
  st.counters["ticks"] = static_cast<double>(ticks);
  st.counters["floor_ticks"] = floor;
  st.counters["ratio"] = static_cast<double>(ticks) / floor;
  st.counters["p99_tick_us"] = tick_us[tick_us.size() * 99 / 100];
  dsDB_free();
}

// Over the repetitions: min and max besides the median.
DS_BENCH(BM_SignalRoundTrip);
DS_BENCH(BM_DsTickIdleSites);
DS_BENCH(BM_DsFirstPassPages)
    ->ArgsProduct({{3, 50, 500}, {100, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ds_bench::Root root("ds_sync_bench");
  if (!root.ok()) return 1;
  libvane_init("hvn", nullptr, 1, 0, 0);
  dsInit();  // the log key "DS" at its default level 3: the traces of the pass are below it
  if (XqCreateNamed("QACLB", 0, &g_qacl, 0) != KXP_OK ||
      XqCreateNamed("PING", 0, &g_ping, 0) != KXP_OK ||
      XqCreateNamed("PONG", 0, &g_pong, 0) != KXP_OK)
    return 1;
  dsDB.qaclQueue = g_qacl;
  dsDB.dsQueue = ds_queue;
  ds_bench::run(&argc, argv);
  root.finish();
  return 0;
}
