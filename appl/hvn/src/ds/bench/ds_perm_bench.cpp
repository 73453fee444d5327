// Permanent users at every site, and "ds dump" at full scale:
// - BM_DsPermanentPush/RTT: 512 central users (the store's limit of permanent ones) made
//   permanent at once, 50 active sites holding none of them: from DS handling the 512
//   notifications to every site holding all 512, on the real clock. Each request is
//   answered RTT ms after DS sent it; a site that takes a provided user follows its answer
//   with its configuration event, which DS answers with a GetPP of that user. Against 512
//   round trips per site (one request in flight a site, ClientInfos answered and nothing
//   else) in the same repetition: ratio, goal at most 2. Besides: the time until DS is idle
//   again, the requests sent, the highest count of requests queued for one site, the
//   resident memory those queues added and the process's peak resident memory.
// - BM_DsDumpMutexHold: a full "ds dump" of 500 sites, each mapping 20 users and devices,
//   missing 3 permanent users and holding 2 self-deleted records: the time "DS" is held
//   (the dump's snapshot) against the whole dump's time up to its last line written to the
//   console's output (a file): ratio, goal at most 0.3.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <queue>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "console.h"
#include "ds.h"
#include "ds_bench_support.h"
#include "ds_dump.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "qacl_signal.h"
#include "qcnf_generate.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

namespace {

using ds_bench::Clock;
using ds_bench::us_since;

constexpr int32_t kPermanent = static_cast<int32_t>(QCNF_PP_MAX_PERMANENT);
constexpr uint32_t kPushSites = 50;
XqId_t g_qacl = nullptr;  // stands in for QACL's queue

long peak_rss_kib() {
  rusage ru{};
  return getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_maxrss : 0;
}

// ---- permanent users made permanent at once

std::vector<uint16_t> g_uids;  // the central users 1..kPermanent, no device

bool make_users() {
  for (int32_t i = 1; i <= kPermanent; ++i) {
    QcnfPp_t pp{};
    snprintf(pp.usr.number, sizeof pp.usr.number, "%d", 300000 + i);
    snprintf(pp.usr.name, sizeof pp.usr.name, "Permanent %d", i);
    pp.usr.flags = QCNF_PP_IN_USE;
    if (qcnf_set_pp(&pp, 0, 0, 0, nullptr) != RV_OK) return false;
    g_uids.push_back(pp.usr.uid);
  }
  return true;
}

// Every user's permanent flag set or cleared centrally; with `written`, the records as
// the store's notifications carry them.
bool set_permanent(bool on, std::vector<DsPp>* written) {
  for (uint16_t uid : g_uids) {
    QcnfPp_t pp{};
    if (qcnf_get_pp(&pp, 0, uid) != RV_OK) return false;
    pp.usr.flags = on ? pp.usr.flags | PP_USR_HVN_PERMANENT : pp.usr.flags & ~PP_USR_HVN_PERMANENT;
    if (const auto rv = qcnf_set_pp(&pp, 0, 0, 0, nullptr); rv != RV_OK && rv != RV_NO_CHANGE)
      return false;
    if (written) {
      DsPp r{};
      r.usr = pp.usr, r.dev = pp.dev;
      written->push_back(r);
    }
  }
  return true;
}

// A site that keeps what it is sent: users by local UID, a new one for a SetPP without a
// UID, which it follows with its configuration event.
struct PermSite {
  std::vector<QaclPPUserType_t> users;  // local UID i at i - 1
  int32_t held = 0;                     // provided users whose answer DS has handled
};
std::vector<PermSite> g_sites;

template <class T>
T* response(const QaclRequestHeader_t& h, QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
  return reinterpret_cast<T*>(Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code));
}

struct SiteAnswer {
  void* answer = nullptr;
  void* event = nullptr;  // follows the answer
  bool provided = false;  // the answer takes a new user
};

SiteAnswer answer(const void* request) {
  const auto& h = *static_cast<const QaclRequestHeader_t*>(request);
  PermSite& site = g_sites[static_cast<size_t>(h.cvn_id)];
  using U = QaclPPUserType_t;
  if (h.signo == QACL_SETPP_REQ) {
    const auto& q = *static_cast<const QaclSetPPRequest_t*>(request);
    if (!Qacl::is_present(q.present, QaclSetPPRequest_t::BIT_user))
      return {response<QaclSetPPResponse_t>(h)};
    U u = q.user;
    SiteAnswer out;
    if (u.uid == 0) {
      u.uid = static_cast<uint16_t>(site.users.size() + 1);
      Qacl::set_present(u.present, U::BIT_uid);
      site.users.push_back(u);
      auto* e = dossAllocSig<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
      e->common.cvn_id = h.cvn_id;
      e->user = u;
      Qacl::set_present(e->present, QaclPPCnfEvent_t::BIT_user);
      out.event = e;
      out.provided = true;
    } else if (u.uid <= site.users.size()) {
      site.users[u.uid - 1] = u;
    }
    auto* a = response<QaclSetPPResponse_t>(h);
    a->user = u;
    Qacl::set_present(a->present, QaclSetPPResponse_t::BIT_user);
    out.answer = a;
    return out;
  }
  if (h.signo == QACL_GETPP_REQ) {
    const auto& q = *static_cast<const QaclGetPPRequest_t*>(request);
    if (q.uid < 1 || static_cast<size_t>(q.uid) > site.users.size())
      return {response<QaclGetPPResponse_t>(h, QaclErrCodeType_t::ENoEnt)};
    auto* a = response<QaclGetPPResponse_t>(h);
    a->ppUserDev.user = site.users[static_cast<size_t>(q.uid) - 1];
    Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_user);
    Qacl::set_present(a->present, QaclGetPPResponse_t::BIT_ppUserDev);
    return {a};
  }
  return {Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, QaclErrCodeType_t::ENone)};
}

struct Run {
  double heldUs = 0;  // every site holds every provided user
  double idleUs = 0;  // nothing outstanding any more
  int64_t requests = 0;
  size_t queueHigh = 0;
  long queuedKib = 0;  // resident memory added while start()'s requests wait in DS's queues
};

// Drives DS on the real clock from start() on until no answer is due: each request
// answered RTT ms after DS sent it, an event right behind its answer.
template <class Start>
Run drive(int64_t rtt, int32_t want, Start start) {
  enum Kind { plain, provided, event };
  using Due = std::tuple<Clock::time_point, uint64_t, void*, Kind, int32_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  uint64_t order = 0;
  Run run;
  auto take_requests = [&] {
    while (void* request = dossReceiveSignalTimeout(0, g_qacl)) {
      ++run.requests;
      const auto cvn = static_cast<const QaclRequestHeader_t*>(request)->cvn_id;
      const SiteAnswer a = answer(request);
      const auto at = Clock::now() + std::chrono::milliseconds(rtt);
      due.emplace(at, order++, a.answer, a.provided ? provided : plain, cvn);
      if (a.event) due.emplace(at, order++, a.event, event, cvn);
      dossFreeSignal(request);
    }
  };
  uint32_t sitesDone = want == 0 ? kPushSites : 0;
  const long before = qcnf_resident_kib();
  const auto t0 = Clock::now();
  start();
  take_requests();
  run.queuedKib = qcnf_resident_kib() - before;
  while (!due.empty()) {
    if (std::get<0>(due.top()) > Clock::now()) {
      std::this_thread::sleep_until(std::get<0>(due.top()));
      continue;
    }
    const auto [at, seq, signal, kind, cvn] = due.top();
    due.pop();
    if (kind == event)
      dsQacl_handlePPCnf_Event(signal);
    else
      (void)dsQacl_handleResponse(signal);
    dossFreeSignal(signal);
    if (kind == provided && ++g_sites[static_cast<size_t>(cvn)].held == want &&
        ++sitesDone == kPushSites)
      run.heldUs = us_since(t0);
    take_requests();
  }
  run.idleUs = us_since(t0);
  for (uint32_t id = 1; id <= kPushSites; ++id)
    run.queueHigh = std::max(run.queueHigh, dsCvn_getSyncObj(id)->requests.highWater());
  return run;
}

// The sites idle (their passes over) and empty; the central users not permanent.
bool fresh_sites() {
  if (!set_permanent(false, nullptr)) return false;
  ds_bench::connect_sites(kPushSites);
  for (uint32_t id = 1; id <= kPushSites; ++id) {
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    obj->slow = 1;
    obj->syncStep = DS_STEP_SYNCED;
    obj->ticksUntilNextSync = INT32_MAX;
  }
  g_sites.assign(kPushSites + 1, PermSite{});
  return true;
}

void BM_DsPermanentPush(benchmark::State& st) {
  const int64_t rtt = st.range(0);
  Run push, reference;
  for (auto _ : st) {
    std::vector<DsPp> records;
    if (!fresh_sites() || !set_permanent(true, &records)) {
      st.SkipWithError("central records not written");
      return;
    }
    push = drive(rtt, kPermanent, [&records] {
      // What DS's task does with the store's notification of each change.
      const uint32_t usrFlags[3] = {0, QCNF_MOD_PP_USR_HVN_PERMANENT, 0};
      const uint32_t devFlags[2] = {0, 0};
      for (DsPp& r : records) dsPp_ntfModified(r.usr.uid, 0, &r, usrFlags, devFlags, 0);
    });
    if (push.heldUs <= 0) {
      st.SkipWithError("a site did not get every permanent user");
      return;
    }
    // The same sites, 512 round trips each with one request in flight.
    (void)fresh_sites();
    reference = drive(rtt, 0, [] {
      for (uint32_t id = 1; id <= kPushSites; ++id)
        for (int32_t i = 1; i <= kPermanent; ++i)
          (void)dsQacl_sendClientInfoReq(id, "round trip", dsDB_recordAppRef(2, id, i));
    });
    st.SetIterationTime(push.heldUs / 1e6);
    st.counters["held_ms"] = push.heldUs / 1e3;
    st.counters["idle_ms"] = push.idleUs / 1e3;
    st.counters["reference_ms"] = reference.idleUs / 1e3;
    st.counters["ratio"] = push.heldUs / reference.idleUs;
    st.counters["requests"] = static_cast<double>(push.requests);
    st.counters["queue_high"] = static_cast<double>(push.queueHigh);
    st.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
    st.counters["queued_kib"] = static_cast<double>(push.queuedKib);
  }
  (void)set_permanent(false, nullptr);
  dsDB_free();
}

DS_BENCH(BM_DsPermanentPush)
    ->Arg(5)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- "ds dump" of 500 sites

constexpr int32_t kDumpPairs = 5000, kMappedPerSite = 20;

// Central pairs 1..kDumpPairs; DS's store with every site connected, mapping 20 of them,
// missing 3 permanent users and holding 2 self-deleted users and devices.
bool fill_dump_store() {
  static bool filled = false;  // once for all repetitions
  if (filled) return true;
  std::vector<std::pair<uint16_t, uint32_t>> ids;
  for (int32_t i = 1; i <= kDumpPairs; ++i) {
    QcnfPp_t pp{};
    snprintf(pp.usr.number, sizeof pp.usr.number, "%d", 400000 + i);
    pp.usr.flags = QCNF_PP_IN_USE;
    pp.usr.rel_type = PP_REL_DYNAMIC;
    strcpy(pp.dev.ipei, qcnf_generate_ipei(static_cast<uint32_t>(i)).c_str());
    pp.dev.flags = QCNF_PP_IN_USE;
    pp.dev.subscr_state = 3;
    pp.dev.rel_type = PP_REL_DYNAMIC;
    if (qcnf_set_pp(&pp, 0, 0, 0, nullptr) != RV_OK) return false;
    ids.emplace_back(pp.usr.uid, pp.dev.ppn);
  }
  ds_bench::connect_sites(DS_CVN_MAX);
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    (void)dsUtl_insertCvnPari(__FILE__, __LINE__, obj);
    for (int32_t k = 0; k < kMappedPerSite; ++k) {
      const auto& [uid, ppn] = ids[(id * kMappedPerSite + k) % ids.size()];
      dsUtl_setMapUID(__FILE__, __LINE__, uid, id, k + 1);
      dsUtl_setMapPPN(__FILE__, __LINE__, ppn, id, k + 1);
    }
    for (uint32_t k = 0; k < 3; ++k) obj->permanentUsers.append(ids[(id + k) % ids.size()].first);
    for (uint32_t k = 0; k < 2; ++k) {
      (void)dsDB_addSelfDeleted(DsSelfDeleted::users, id, 100 + k);
      (void)dsDB_addSelfDeleted(DsSelfDeleted::devices, id, 100 + k);
    }
  }
  return filled = true;
}

void BM_DsDumpMutexHold(benchmark::State& st) {
  if (!fill_dump_store()) {
    st.SkipWithError("central records not written");
    return;
  }
  const std::string out = hvn::settings::path("/var/opt/hvn/ds_dump.txt");
  std::vector<double> holdUs, dumpUs;
  off_t bytes = 0;
  for (auto _ : st) {
    (void)remove(out.c_str());
    if (!console_redirect_start(out.c_str())) {
      st.SkipWithError("no console output file");
      return;
    }
    char word[] = "dump";
    char* argv[] = {word, nullptr};
    DsDumpPrinters printers;
    // As "ds dump" runs: the snapshot with "DS" held, the lines written after.
    const auto t0 = Clock::now();
    bool ok = false;
    {
      DsDataLock lock;
      ok = dsDump_command(1, argv, printers);
    }
    holdUs.push_back(us_since(t0));
    for (const auto& print : printers) print();
    console_flush();
    dumpUs.push_back(us_since(t0));
    console_redirect_stop();
    struct stat sb {};
    bytes = stat(out.c_str(), &sb) == 0 ? sb.st_size : 0;
    if (!ok || bytes == 0) {
      st.SkipWithError("the dump wrote nothing");
      return;
    }
    st.SetIterationTime(dumpUs.back() / 1e6);
    st.counters["hold_ms"] = holdUs.back() / 1e3;
    st.counters["dump_ms"] = dumpUs.back() / 1e3;
    st.counters["ratio"] = holdUs.back() / dumpUs.back();
    st.counters["output_kib"] = static_cast<double>(bytes) / 1024;
  }
}

DS_BENCH(BM_DsDumpMutexHold)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ds_bench::Root root("ds_perm_bench");
  if (!root.ok()) return 1;
  if (!ds_bench::start_empty_store()) return 1;
  if (!(g_qacl = ds_bench::start_ds("QACLP")) || !make_users()) return 1;
  ds_bench::run(&argc, argv);
  dsDB_free();
  doss_timer_stop();
  root.finish();
  return 0;
}
