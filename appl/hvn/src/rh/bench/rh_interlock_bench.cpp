// How long RH waits for "DSvsRH" while DS polls: a DS stand-in thread works as DS's task
// does (each tick and each site answer one signal, under "DSvsRH" and "DS") with 500
// connected stand-in sites that answer every request at once and hold 100 users each, so
// that the sites stay in their first pass for the whole run; meanwhile RH takes 1 000
// roaming inputs a second (a locate and the three roaming reports of each move of 2 sites'
// handsets), each under "DSvsRH" as RH's task takes it. Reported: RH's wait for the lock as
// a histogram (p50, p90, p99, max and counts per decade), against DS's longest single signal
// in the same run, and the ratio p99 / longest (goal at most 1).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "ds_cvn.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_store.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qacl_msg_session.h"
#include "qacl_signal.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh_bench_support.h"
#include "rh_container.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSites = DS_CVN_MAX;
constexpr int32_t kUsers = 100;
constexpr int kHandsets = 1000;
constexpr int kEventsPerSecond = 1000;
constexpr auto kRun = std::chrono::seconds(5);

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void drop(XqId_t q) {
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) dossFreeSignal(s);
}

// ---- DS and its sites

XqId_t g_sites = nullptr;  // DS's requests to the stand-in sites

// One of DS's signals: under both locks, as DS's task takes them; returns its hold time.
template <class Fn>
Clock::duration ds_signal(Fn&& fn) {
  const auto t0 = Clock::now();
  dsRh_beginThread();  // the same "DSvsRH" DS's task takes
  {
    DsDataLock lock;
    fn();
  }
  dsRh_endThread();
  return Clock::now() - t0;
}

// A site holding users 1..kUsers, pages of 20: its limits and user pages; every other
// request answered at once (no devices).
void* site_answer(const void* request) {
  const auto& h = *static_cast<const QaclRequestHeader_t*>(request);
  auto answer = [&h](QaclErrCodeType_t code) {
    return Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code);
  };
  if (h.signo == QACL_LIMITS_REQ) {
    auto* a = reinterpret_cast<QaclLimitsResponse_t*>(answer(QaclErrCodeType_t::ENone));
    a->ppnNum = 10000, a->records = 20, a->conferenceRooms = 0;
    for (int bit : {QaclLimitsResponse_t::BIT_ppnNum, QaclLimitsResponse_t::BIT_records,
                    QaclLimitsResponse_t::BIT_conferenceRooms})
      Qacl::set_present(a->present, bit);
    return a;
  }
  if (h.signo == QACL_GETPPDEV_REQ) return answer(QaclErrCodeType_t::ENoEnt);
  if (h.signo != QACL_GETPPUSER_REQ) return answer(QaclErrCodeType_t::ENone);
  const auto& q = *static_cast<const QaclGetPPUserRequest_t*>(request);
  if (q.uid > kUsers) return answer(QaclErrCodeType_t::ENoEnt);
  auto* a = reinterpret_cast<QaclGetPPUserResponse_t*>(answer(QaclErrCodeType_t::ENone));
  for (int32_t uid = q.uid; uid <= kUsers && uid < q.uid + q.maxRecords; ++uid) {
    QaclPPUserType_t& u = a->user[a->user_count++];
    u.uid = static_cast<uint16_t>(uid);
    Qacl::set_present(u.present, QaclPPUserType_t::BIT_uid);
  }
  return a;
}

// The DS task's work until `stop`: a tick each ds_tick, each answer as a signal of its own;
// the longest signal held.
Clock::duration run_ds(const std::atomic<bool>& stop) {
  const auto tick = std::chrono::milliseconds(kDsTick.ms());
  Clock::duration longest{};
  auto next = Clock::now();
  while (!stop.load()) {
    if (Clock::now() >= next) {
      longest = std::max(longest, ds_signal([] { dsCvn_syncTick(); }));
      next += tick;
    }
    bool idle = true;
    while (void* request = dossReceiveSignalTimeout(XT_NOWAIT, g_sites)) {
      idle = false;
      void* answer = site_answer(request);
      dossFreeSignal(request);
      longest = std::max(longest, ds_signal([answer] { (void)dsQacl_handleResponse(answer); }));
      dossFreeSignal(answer);
    }
    if (idle) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return longest;
}

// No other thread runs here: the store is made anew as DS's tests do.
void connect_sites() {
  dsDB_free();
  dsDB_init();
  dsDB.qaclQueue = g_sites;
  for (uint32_t id = 1; id <= kSites; ++id) {
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    obj->valid = 1;
    obj->connstate = DS_CONN_ACTIVE;
  }
}

// ---- RH's handsets: at site A (1), moving to B (2) and back

std::array<uint8_t, 4> pari(int site) { return rh_process_pari(site); }

void prepare_handsets() {
  for (int ppn = 1; ppn <= kHandsets; ++ppn) rh_bench_handset_at_a(ppn);
  dsRh_beginThread();
  rhTransContainer.setCvnConnected(1, 1);
  rhTransContainer.setCvnConnected(2, 1);
  dsRh_endThread();
}

// Input k of the run: handset k/4 % kHandsets moves from its site to the other, one step.
void rh_input(uint64_t k) {
  const auto ppn = static_cast<uint32_t>(k / 4 % kHandsets + 1);
  QcnfPp_t pp{};
  (void)qcnf_get_pp(&pp, ppn, 0);
  const int from = pp.dev.cvn_id[3] == 2 ? 2 : 1, to = 3 - from;
  auto roaming = [&](int cvn, int32_t state) {
    rhRoamingData r{};
    memcpy(r.cvnId, pari(to).data(), 4);
    r.state = state;
    (void)rhTransContainer.roaming_state_changed(static_cast<uint32_t>(cvn), pp, r,
                                                 rhTimeStamps_none());
  };
  switch (k % 4) {
    case 0:
      (void)rhTransContainer.device_newly_attached(pp, nullptr, pari(to).data(),
                                                   pari(from).data(), false);
      break;
    case 1:
      roaming(to, RH_ROAMING_INIT);
      break;
    case 2:
      roaming(from, RH_ROAMING_ACK);
      break;
    default:
      roaming(to, RH_ROAMING_COMPLETE);
      rhTransContainer.releaseAll();  // the move is done: its transaction goes
      break;
  }
}

void BM_RhInterlockWait(benchmark::State& state) {
  static const bool ready = [] {
    if (!rh_process_add_sites(2) ||
        XqCreateNamed("SITESB", 0, &g_sites, 0) != KXP_OK)
      return false;
    prepare_handsets();
    return true;
  }();
  if (!ready) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<double> waits;
  Clock::duration longest{};
  for (auto _ : state) {
    connect_sites();
    prepare_handsets();  // the maps went with DS's store
    waits.clear();
    std::atomic<bool> stop{false};
    std::thread ds([&] { longest = run_ds(stop); });
    const auto period = std::chrono::microseconds(1000000 / kEventsPerSecond);
    const auto end = Clock::now() + kRun;
    auto next = Clock::now();
    for (uint64_t k = 0; Clock::now() < end; ++k) {
      std::this_thread::sleep_until(next);
      next += period;
      const auto t0 = Clock::now();
      dsRh_beginThread();
      waits.push_back(us(Clock::now() - t0));
      rh_input(k);
      dsRh_endThread();
      if (k % 256 == 255) {  // RH's requests and orders: nobody reads them here
        drop(qacl_queue);
        drop(ds_queue);
        drop(rh_queue);
      }
    }
    stop = true;
    ds.join();
    drop(qacl_queue);
    drop(ds_queue);
    drop(rh_queue);
    drop(g_sites);
  }
  std::sort(waits.begin(), waits.end());
  auto pct = [&](double p) { return waits[static_cast<size_t>(p * (waits.size() - 1))]; };
  state.counters["rh_events"] = static_cast<double>(waits.size());
  state.counters["wait_p50_us"] = pct(0.50);
  state.counters["wait_p90_us"] = pct(0.90);
  state.counters["wait_p99_us"] = pct(0.99);
  state.counters["wait_max_us"] = waits.back();
  state.counters["ds_longest_signal_us"] = us(longest);
  state.counters["ratio_p99"] = us(longest) > 0 ? pct(0.99) / us(longest) : 0;
  // The histogram: waits per decade of microseconds.
  const char* const names[] = {"h_lt1us", "h_lt10us", "h_lt100us", "h_lt1ms", "h_lt10ms",
                               "h_ge10ms"};
  double bound = 1;
  size_t from = 0;
  for (const char* name : names) {
    const size_t to = name == names[5] ? waits.size()
                                       : static_cast<size_t>(std::lower_bound(waits.begin(),
                                                                              waits.end(), bound) -
                                                             waits.begin());
    state.counters[name] = static_cast<double>(to - from);
    from = to;
    bound *= 10;
  }
}

BENCHMARK(BM_RhInterlockWait)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);

}  // namespace

int main(int argc, char** argv) { return rh_bench_main(argc, argv); }
