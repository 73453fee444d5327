// What roaming events cost RH's memory while they wait: 10 000 site events of 2 500 moves
// (a locate and the three PPCnf roaming reports of each) handed to RH's NH callbacks as NH
// hands them over, queued at RH (no RH task reads them), spread over 100 sites so that no
// site's budget drops any. Reported: the growth of the resident set against the events'
// own size (the sum of their signal lengths) and the ratio of the two.
#include <malloc.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "nh.h"
#include "qacl.h"
#include "qacl_catalogue.h"
#include "rh_bench_support.h"
#include "rh_if_nh.h"

namespace {

constexpr int kEvents = 10000;
constexpr int kSites = 100;

// The resident set now, in bytes (not the peak: the queue is emptied between rounds).
double rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

template <class T>
void set_bit(uint8_t* present, T bit) {
  present[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// One event as NH hands it to a callback: in a buffer as large as NH's largest event.
struct NhBuffer {
  NhEvent_t* e;
  explicit NhBuffer(int32_t group) {
    e = nhAllocEvent(NH_AXIEVENT, nullptr, NH_COMP_QACL, group, 90000);
  }
  ~NhBuffer() { dossFreeSignal(e); }
  template <class T>
  T* fill(uint32_t signo, int cvn) {
    std::memset(nhEventData(e), 0, e->length);
    auto* ev = static_cast<T*>(nhEventData(e));
    ev->common.signo = signo;
    ev->common.cvn_id = cvn;
    e->element = static_cast<int32_t>(signo);
    return ev;
  }
};

// The four events of one move of handset n from site `from` to site `to`.
void post_move(NhBuffer& rmg, NhBuffer& pp, int n, int from, int to) {
  auto* loc = rmg.fill<QaclDECTLocateEvent_t>(QACL_DECTLOCATE_EVT, to);
  snprintf(loc->ipei, sizeof loc->ipei, "%05X%08X", n, n);
  set_bit(loc->present, QaclDECTLocateEvent_t::BIT_ipei);
  (void)rh_if_nh_callback(RH_NH_RMG)(rmg.e);
  const std::pair<int, int32_t> reports[] = {{to, 4}, {from, 1}, {to, 2}};  // INIT, ACK, COMPLETE
  for (const auto& [cvn, roaming] : reports) {
    auto* ev = pp.fill<QaclPPCnfEvent_t>(QACL_PPCNF_EVT, cvn);
    set_bit(ev->present, QaclPPCnfEvent_t::BIT_pp);
    ev->pp.ppn = n;
    ev->pp.roaming = static_cast<QaclRoamingStateType_t>(roaming);
    set_bit(ev->pp.present, QaclPPDevType_t::BIT_ppn);
    set_bit(ev->pp.present, QaclPPDevType_t::BIT_roaming);
    (void)rh_if_nh_callback(RH_NH_PP)(pp.e);
  }
}

void BM_RhQueuedEventsRss(benchmark::State& state) {
  static bool sites = rh_process_add_sites(kSites);
  if (!sites) {
    state.SkipWithError("sites not configured");
    return;
  }
  NhBuffer rmg(QACL_EVENTTYPE_ROAMING), pp(QACL_EVENTTYPE_PPDEVCNF);
  double growth = 0, real = 0;
  for (auto _ : state) {
    (void)malloc_trim(0);
    const double before = rss_bytes();
    for (int n = 1; n <= kEvents / 4; ++n)
      post_move(rmg, pp, n, 1 + n % kSites, 1 + (n + 1) % kSites);
    growth = rss_bytes() - before;
    state.PauseTiming();
    // The queue as RH would find it; each event counted at its own length and freed.
    int queued = 0;
    real = 0;
    while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, rh_queue)) {
      real += static_cast<double>(dossSignalLength(s));
      ++queued;
      dossFreeSignal(s);
    }
    state.ResumeTiming();
    if (queued != kEvents) {
      state.SkipWithError("events dropped on the way to RH's queue");
      break;
    }
  }
  state.counters["rss_growth_kb"] = growth / 1024;
  state.counters["events_kb"] = real / 1024;
  state.counters["ratio"] = real > 0 ? growth / real : 0;
}

BENCHMARK(BM_RhQueuedEventsRss)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);

}  // namespace

int main(int argc, char** argv) { return rh_bench_main(argc, argv); }
