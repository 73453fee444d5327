// What a site's first full pass costs with every user reconciled:
// - BM_DsFirstPassReconcile/S/U/RTT: S sites each holding the same U users with their
//   devices, all known centrally with the ids the sites keep as secondary ids; every user
//   page is followed by a GetPP of each of its users, each answer reconciled. Ticks run on
//   a virtual clock of T = 50 ms a tick and each answer comes back RTT ms after its request
//   (0: at once). Counters: the pass's virtual time against the floor S * ceil(U / 5) * T / 3
//   of the budget of 3 user pages a tick (ratio, goal at most 1.1 with RTT 0; and against
//   S * (floor(U / 5) + 1) * T / 3, which counts the page that finds a site's users ended, as
//   a site's answer does not tell the last page: ratio_to_paging_floor), the real p99
//   duration of a tick with the answers it handles, the highest count of requests queued
//   for one site, and the process's resident memory.
// - BM_DsFirstPassCreate/S/U/RTT: the same with the users unknown centrally: the first site's
//   answers create them (the creation path, with the secondary ids sent to that site), the
//   other sites' answers then find them; against BM_DsFirstPassReconcile's time of the
//   same arguments in the same run (ratio_to_reconcile, goal at most 1.5).
// - BM_DsFirstPassDurableIds/S/U/RTT: BM_DsFirstPassCreate's pass twice in each repetition,
//   with the end of every tick as DS's task has it: first with the store's journal switched
//   off (the reference: every change counts as durable at once), then with durable ids (the
//   journal written and synced once a tick, the requests that name new central ids held
//   until then). Counters: both real times, ratio_to_without (durable / without, goal at
//   most 1.1) and virtual_ratio_to_without (the same of the passes' virtual times).
// Every site reports the same users, with the device located at that site; centrally a
// device is located at one site at most, so the user and its device are taken off every
// other site (one SetPP each): the pass includes that clean-up (writes_to_sites).
// - BM_DsCentralChangePropagation/N/RTT/PASS: one central change of a user's name held by
//   N sites (each with the old copy), from the central write (DS handling its notification
//   at once) to the moment DS has the answer of the last site's SetPP carrying the new
//   name, on the real clock: each answer comes back RTT ms after its request; each request
//   is written to text and each answer read from text as QACL does, in this one thread.
//   Against 2 RTT plus two QACL conversions measured in the same run (a SetPP written, a
//   GetPP answer read): ratio, goal at most 1.2. PASS 0: the sites are idle; PASS 1: they
//   are in their first pass of 100 users (ticks of T), the changed user on its last page.
//   Medians besides: the last SetPP's sending, the time in DS's handlers (ds_ms) and in the
//   conversions (qacl_ms, the answers' own texts included).
// - BM_DsRoomPass/RTT: the room pass of one site holding 100 rooms unknown centrally (pages
//   of 10; each room adopted, the site told its global id), from the tick that asks for the
//   first page to DS holding the answer of the pass's last request; ticks of T on the real
//   clock, each answer RTT ms after its request. Against 100 round trips to the same site
//   in the same run (100 SetConferenceRoom requests of the idle site, sent by DS one at a
//   time): ratio, goal at most 1.2. Besides: requests of the pass, rooms adopted.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <queue>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ds.h"
#include "ds_attr.h"
#include "ds_bench_support.h"
#include "ds_cvn.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "ds_qcnf.h"
#include "ds_store.h"
#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_signal.h"
#include "qcnf_cr.h"
#include "qcnf_generate.h"
#include "qcnf_journal.h"
#include "qcnf_pp_coa.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

namespace {

using ds_bench::Clock;
using ds_bench::connect_sites;
using ds_bench::site_location;
using ds_bench::us_since;

constexpr int64_t kTickMs = 50;  // T, the shortened tick
XqId_t g_qacl = nullptr;         // stands in for QACL's queue

std::string number_of(int32_t i) { return std::to_string(100000 + i); }

// The central pairs of users 1..count (number 100000 + i, device IPEI i), ids as the store
// gives them; none with an empty store.
std::vector<std::pair<uint16_t, uint32_t>> g_central;

QcnfPp_t template_pair(int32_t i) {
  QcnfPp_t pp{};
  strcpy(pp.usr.number, number_of(i).c_str());
  strcpy(pp.usr.pin, "1234");
  pp.usr.flags = QCNF_PP_IN_USE;
  pp.usr.rel_type = PP_REL_DYNAMIC;
  strcpy(pp.dev.ipei, qcnf_generate_ipei(static_cast<uint32_t>(i)).c_str());
  pp.dev.flags = QCNF_PP_IN_USE;
  pp.dev.subscr_state = 3;
  pp.dev.rel_type = PP_REL_DYNAMIC;
  return pp;
}

void clear_central() {
  std::vector<QcnfPpUsr_t> users(500);
  for (int n, gone = 1; gone && (n = qcnf_get_pp_usr_range(users.data(), 1, 500)) > 0;) {
    gone = 0;
    for (int i = 0; i < n; ++i) {
      QcnfPp_t pp{};
      if (qcnf_get_pp(&pp, 0, users[i].uid) == RV_OK)
        gone += qcnf_set_pp(&pp, qcnf_pp_in_use(pp.dev.flags), 1, 0, nullptr) == RV_OK;
    }
  }
  g_central.clear();
}

bool make_central(int32_t count) {
  clear_central();
  for (int32_t i = 1; i <= count; ++i) {
    QcnfPp_t pp = template_pair(i);
    if (qcnf_set_pp(&pp, 0, 0, 0, nullptr) != RV_OK) return false;
    g_central.emplace_back(pp.usr.uid, pp.dev.ppn);
  }
  return true;
}

// What every site holds: users 1..users, each with its device (local ids i). Known users
// are the central records as a site would hold them, naming the central ids as secondary
// ids; unknown ones are the same records before they were stored centrally.
std::vector<std::pair<QaclPPUserType_t, QaclPPDevType_t>> g_site;

bool make_site_records(int32_t users, bool known) {
  g_site.assign(static_cast<size_t>(users), {});
  for (int32_t i = 1; i <= users; ++i) {
    DsPp rec{};
    if (known) {
      if (qcnf_get_pp_coa(&rec, g_central[i - 1].second, 0) != RV_OK) return false;
    } else {
      static_cast<QcnfPp_t&>(rec) = template_pair(i);
    }
    auto& [u, d] = g_site[i - 1];
    initQcnf2Qacl_Usr(&u, &rec);
    initQcnf2Qacl_Dev(&d, &rec.dev);
    u.uidSec = known ? rec.usr.uid : 0;
    u.uid = static_cast<uint16_t>(i);
    u.ppn = static_cast<uint32_t>(i);
    d.ppnSec = known ? rec.dev.ppn : 0;
    d.ppn = static_cast<uint32_t>(i);
    d.uid = static_cast<uint16_t>(i);
    for (int b :
         {QaclPPUserType_t::BIT_uid, QaclPPUserType_t::BIT_uidSec, QaclPPUserType_t::BIT_ppn})
      Qacl::set_present(u.present, b);
    for (int b : {QaclPPDevType_t::BIT_ppn, QaclPPDevType_t::BIT_ppnSec, QaclPPDevType_t::BIT_uid,
                  QaclPPDevType_t::BIT_cvnId})
      Qacl::set_present(d.present, b);
  }
  return true;
}

// Site room i (local id i): its number 7000 + i, unknown centrally (no idSec).
QaclConferenceRoomType_t site_room(int32_t i) {
  QaclConferenceRoomType_t r{};
  r.id = i;
  snprintf(r.conferenceId, sizeof r.conferenceId, "%d", 7000 + i);
  snprintf(r.name, sizeof r.name, "Room %d", i);
  r.timeStamp = 1700000000;
  using B = QaclConferenceRoomType_t;
  for (int b : {B::BIT_id, B::BIT_conferenceId, B::BIT_name, B::BIT_timeStamp})
    Qacl::set_present(r.present, b);
  return r;
}

struct Site {
  int32_t users;
  bool located_here = true;  // each answer names the answering site as the device's location
  int32_t rooms = 0;         // rooms 0..rooms-1, see site_room

  template <class T>
  static T* response(const QaclRequestHeader_t& h,
                     QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
    return reinterpret_cast<T*>(Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code));
  }

  void* answer(const void* request) const {
    const auto& h = *static_cast<const QaclRequestHeader_t*>(request);
    const auto cvn = static_cast<uint32_t>(h.cvn_id);
    if (void* a = ds_bench::site_answer(request, users, 5)) return a;
    switch (h.signo) {
      case QACL_GETPP_REQ: {
        const auto& q = *static_cast<const QaclGetPPRequest_t*>(request);
        if (q.uid < 1 || q.uid > users)
          return response<QaclGetPPResponse_t>(h, QaclErrCodeType_t::ENoEnt);
        auto* a = response<QaclGetPPResponse_t>(h);
        std::tie(a->ppUserDev.user, a->ppUserDev.pp) = g_site[q.uid - 1];
        if (located_here) site_location(cvn, a->ppUserDev.pp.cvnId);
        Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_user);
        Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_pp);
        Qacl::set_present(a->present, QaclGetPPResponse_t::BIT_ppUserDev);
        return a;
      }
      case QACL_GETCONFERENCEROOM_REQ: {
        const auto& q = *static_cast<const QaclGetConferenceRoomRequest_t*>(request);
        const int32_t end = std::min({rooms, q.id + std::max(q.maxRecords, 1), q.id + 20});
        if (q.id < 0 || q.id >= end)
          return response<QaclGetConferenceRoomResponse_t>(h, QaclErrCodeType_t::ENoEnt);
        auto* a = response<QaclGetConferenceRoomResponse_t>(h);
        for (int32_t i = q.id; i < end; ++i) a->room[a->room_count++] = site_room(i);
        return a;
      }
      case QACL_GETPPDEV_REQ:
        return Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, QaclErrCodeType_t::ENoEnt);
      default:  // the PARK, the system name and the corrections
        return Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, QaclErrCodeType_t::ENone);
    }
  }
};

struct Pass {
  double virtual_ms = 0, floor_ms = 0, p99_tick_us = 0;
  double paging_floor_ms = 0;  // with the page that finds the end of each site's users
  int64_t queue_high = 0;
  int64_t writes_to_sites = 0;  // SetPP, SetPPUser and SetPPDev requests
};

// The pass's virtual clock in ms, which DS reads too: its request time-out counts virtual
// time, as the ticks do, however long a tick takes for real on a busy machine.
int64_t g_virtual_ms = 0;
uint64_t g_virtual_base = 0;  // DS's clock at the pass's start: the real one then

// One first pass of `sites` sites; answers come back rtt ms after their request on the
// virtual clock.
Pass run_pass(uint32_t sites, int32_t users, int64_t rtt) {
  Site site{users};
  int64_t& now = g_virtual_ms;
  now = 0;
  g_virtual_base = dossGetMonotonicMs64();
  dsDB_setClock([] { return g_virtual_base + static_cast<uint64_t>(g_virtual_ms); });
  connect_sites(sites);
  using Due = std::tuple<int64_t, uint64_t, void*>;  // due time, order, answer
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  uint64_t order = 0;
  Pass p;
  std::vector<double> tick_us;
  auto take_requests = [&] {
    while (void* request = dossReceiveSignalTimeout(0, g_qacl)) {
      const uint32_t signo = dossSignalNo(request);
      p.writes_to_sites +=
          signo == QACL_SETPP_REQ || signo == QACL_SETPPUSER_REQ || signo == QACL_SETPPDEV_REQ;
      due.emplace(now + rtt, order++, site.answer(request));
      dossFreeSignal(request);
    }
  };
  // Answers due by `until`, in time order; each may make DS send its next request.
  auto deliver = [&](int64_t until) {
    while (!due.empty() && std::get<0>(due.top()) <= until) {
      auto [at, seq, a] = due.top();
      due.pop();
      now = at;
      (void)dsQacl_handleResponse(a);
      dossFreeSignal(a);
      take_requests();
    }
  };
  for (uint32_t done = 0; done < sites;) {
    const auto t0 = std::chrono::steady_clock::now();
    dsCvn_syncTick();
    take_requests();
    deliver(now + kTickMs - 1);
    // The end of the tick: the store's changes made durable, the requests held for them
    // leave (answered in the next tick).
    dsQacl_durabilityPoint();
    take_requests();
    tick_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    now = (static_cast<int64_t>(tick_us.size())) * kTickMs;
    done = 0;
    for (uint32_t id = 1; id <= sites; ++id) {
      const dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
      done += obj->slow;
      p.queue_high =
          std::max<int64_t>(p.queue_high, static_cast<int64_t>(obj->requests.highWater()));
    }
  }
  while (!due.empty()) {
    dossFreeSignal(std::get<2>(due.top()));
    due.pop();
  }
  dsDB_setClock(nullptr);
  std::sort(tick_us.begin(), tick_us.end());
  p.virtual_ms = static_cast<double>(tick_us.size()) * kTickMs;
  p.floor_ms = sites * ((users + 4) / 5) * static_cast<double>(kTickMs) / 3.0;
  p.paging_floor_ms = sites * (users / 5 + 1) * static_cast<double>(kTickMs) / 3.0;
  p.p99_tick_us = tick_us[tick_us.size() * 99 / 100];
  return p;
}

// The reconciliation's time per arguments, for the creation path's ratio.
std::map<std::tuple<int64_t, int64_t, int64_t>, double> g_reconcile_ms;

void report(benchmark::State& st, const Pass& p, double real_ms) {
  st.counters["virtual_ms"] = p.virtual_ms;
  st.counters["floor_ms"] = p.floor_ms;
  st.counters["ratio"] = p.virtual_ms / p.floor_ms;
  st.counters["ratio_to_paging_floor"] = p.virtual_ms / p.paging_floor_ms;
  st.counters["p99_tick_us"] = p.p99_tick_us;
  st.counters["queue_high"] = static_cast<double>(p.queue_high);
  st.counters["rss_kib"] = static_cast<double>(qcnf_resident_kib());
  st.counters["real_ms"] = real_ms;
  st.counters["writes_to_sites"] = static_cast<double>(p.writes_to_sites);
}

void first_pass(benchmark::State& st, bool known) {
  const auto sites = static_cast<uint32_t>(st.range(0));
  const auto users = static_cast<int32_t>(st.range(1));
  const int64_t rtt = st.range(2);
  Pass p;
  double real_ms = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const bool ready =
        (known ? make_central(users) : (clear_central(), true)) && make_site_records(users, known);
    if (!ready) {
      st.SkipWithError("central records not written");
      return;
    }
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    p = run_pass(sites, users, rtt);
    real_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  report(st, p, real_ms);
  const auto key = std::make_tuple(st.range(0), st.range(1), st.range(2));
  if (known) {
    g_reconcile_ms[key] = real_ms;
  } else if (g_reconcile_ms.count(key)) {
    st.counters["ratio_to_reconcile"] = real_ms / g_reconcile_ms[key];
  }
}

void BM_DsFirstPassReconcile(benchmark::State& st) { first_pass(st, true); }
void BM_DsFirstPassCreate(benchmark::State& st) { first_pass(st, false); }

DS_BENCH(BM_DsFirstPassReconcile)
    ->ArgsProduct({{3, 50, 500}, {100, 1000}, {0, 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
DS_BENCH(BM_DsFirstPassCreate)
    ->ArgsProduct({{3, 50, 500}, {100, 1000}, {0, 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One creation pass from an empty store: (real ms, the pass).
std::pair<double, Pass> creation_pass(uint32_t sites, int32_t users, int64_t rtt) {
  clear_central();
  if (!make_site_records(users, false)) return {-1, {}};
  const auto t0 = std::chrono::steady_clock::now();
  const Pass p = run_pass(sites, users, rtt);
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
          p};
}

void BM_DsFirstPassDurableIds(benchmark::State& st) {
  const auto sites = static_cast<uint32_t>(st.range(0));
  const auto users = static_cast<int32_t>(st.range(1));
  const int64_t rtt = st.range(2);
  double without = 0, durable = 0;
  Pass withoutPass, durablePass;
  for (auto _ : st) {
    qcnf_journal_set_enabled(false);
    std::tie(without, withoutPass) = creation_pass(sites, users, rtt);
    qcnf_journal_set_enabled(true);
    std::tie(durable, durablePass) = creation_pass(sites, users, rtt);
    if (without < 0 || durable < 0) {
      st.SkipWithError("site records not made");
      return;
    }
    st.SetIterationTime(durable / 1e3);
  }
  report(st, durablePass, durable);
  st.counters["without_ms"] = without;
  st.counters["ratio_to_without"] = durable / without;
  st.counters["virtual_ratio_to_without"] = durablePass.virtual_ms / withoutPass.virtual_ms;
}

DS_BENCH(BM_DsFirstPassDurableIds)
    ->ArgsProduct({{500}, {100}, {0, 20}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- one central change carried to the sites that hold the user

// QACL's conversions, as its task makes them: a request written into the text the site
// receives; an answer written as the site sends it and read back into a new signal (the
// text's own writing is the site's work, not timed apart).
const Qacl::XMLProxyBase* answer_proxy(SIGSELECT signo) {
  static const auto bySigno = [] {
    std::map<SIGSELECT, const Qacl::XMLProxyBase*> m;
    for (const auto& [tag, proxy] : Qacl::get_tag_to_proxy()) m[proxy->get_signo()] = proxy;
    return m;
  }();
  const auto it = bySigno.find(signo);
  return it == bySigno.end() ? nullptr : it->second;
}

bool write_request(const void* request, std::string& text) {
  const auto& requests = Qacl::get_signo_to_proxy();
  const auto it = requests.find(dossSignalNo(request));
  size_t seq_at = 0;
  text.clear();
  return it != requests.end() && it->second->to_text(text, &seq_at, request);
}

// The answer read from its text, with the head QACL keeps for it; nullptr when it fails.
void* read_answer(void* answer, std::string& text) {
  const auto& head = *static_cast<const QaclResponseCommon_t*>(answer);
  const Qacl::XMLProxyBase* proxy = answer_proxy(head.signo);
  size_t seq_at = 0;
  text.clear();
  pugi::xml_document doc;
  void* read = nullptr;
  if (!proxy || !proxy->to_text(text, &seq_at, answer) ||
      !doc.load_buffer(text.data(), text.size()) || !proxy->from_xml(read, doc.first_child())) {
    if (read) dossFreeSignal(read);
    return nullptr;
  }
  auto& h = *static_cast<QaclResponseCommon_t*>(read);
  h.cvn_id = head.cvn_id, h.app_ref = head.app_ref;
  return read;
}

// The two conversions of the reference, in us: a SetPP of the site's copy written, a GetPP
// answer holding it read; the median of many.
double reference_conversions_us() {
  auto set = std::unique_ptr<QaclSetPPRequest_t>(new QaclSetPPRequest_t{});
  std::tie(set->user, set->pp) = g_site.front();
  set->common.header.signo = QACL_SETPP_REQ;
  for (int b : {QaclSetPPRequest_t::BIT_user, QaclSetPPRequest_t::BIT_pp})
    Qacl::set_present(set->present, b);
  Site site{1, false};
  auto get = std::unique_ptr<QaclGetPPRequest_t>(new QaclGetPPRequest_t{});
  get->common.header.signo = QACL_GETPP_REQ, get->common.header.cvn_id = 1, get->uid = 1;
  std::string text;
  std::vector<double> us;
  for (int i = 0; i < 201; ++i) {
    void* answer = site.answer(get.get());
    const auto t0 = Clock::now();
    const bool written = Qacl::convert_to_text(text, *set);
    pugi::xml_document doc;
    std::string answerText;
    size_t seq_at = 0;
    const Qacl::XMLProxyBase* proxy =
        answer_proxy(static_cast<const QaclResponseCommon_t*>(answer)->signo);
    if (!proxy || !proxy->to_text(answerText, &seq_at, answer)) return 0;
    const auto t1 = Clock::now();  // the answer's text is the site's, not QACL's work
    void* read = nullptr;
    const bool ok = doc.load_buffer(answerText.data(), answerText.size()) &&
                    proxy->from_xml(read, doc.first_child());
    const double readUs = us_since(t1);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() + readUs);
    if (read) dossFreeSignal(read);
    dossFreeSignal(answer);
    if (!written || !ok) return 0;
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

struct Propagation {
  double us = 0;        // the central write to the last site's SetPP answered
  double sentUs = 0;    // the central write to the last site's SetPP sent
  double dsUs = 0;      // in DS's handlers of the change and the answers
  double qaclUs = 0;    // in the conversions, the answers' texts included
  int64_t reached = 0;  // sites that got the SetPP with the new name
  int64_t requests = 0;
};

// One change of user `changed` (local id `changed` at every site) to `name`.
Propagation propagate(uint32_t sites, int32_t changed, const char* name, int64_t rtt,
                      bool firstPass, int32_t users) {
  Site site{users, false};
  const auto [uid, ppn] = g_central[changed - 1];
  // due time, order, answer, the site whose SetPP of the change it answers (0: none)
  using Due = std::tuple<Clock::time_point, uint64_t, void*, uint32_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  uint64_t order = 0;
  std::vector<char> done(sites + 1, 0);
  std::string text;
  Propagation p;
  bool failed = false;
  auto t0 = Clock::now();
  auto take_requests = [&] {
    while (void* request = dossReceiveSignalTimeout(0, g_qacl)) {
      ++p.requests;
      const auto c0 = Clock::now();
      failed |= !write_request(request, text);
      p.qaclUs += us_since(c0);
      const auto& h = *static_cast<const QaclRequestHeader_t*>(request);
      uint32_t of = 0;
      if (h.signo == QACL_SETPP_REQ) {
        const auto& q = *static_cast<const QaclSetPPRequest_t*>(request);
        if (q.user.uid == changed && strcmp(q.user.name, name) == 0 && h.cvn_id >= 1 &&
            static_cast<uint32_t>(h.cvn_id) <= sites)
          of = static_cast<uint32_t>(h.cvn_id), p.sentUs = us_since(t0);
      }
      void* answer = site.answer(request);
      const auto c1 = Clock::now();
      void* read = read_answer(answer, text);
      p.qaclUs += us_since(c1);
      failed |= read == nullptr;
      dossFreeSignal(answer);
      dossFreeSignal(request);
      if (read) due.emplace(Clock::now() + std::chrono::milliseconds(rtt), order++, read, of);
    }
  };
  auto next_tick = Clock::now();
  auto tick = [&] {
    if (!firstPass || Clock::now() < next_tick) return;
    dsCvn_syncTick();
    // The end of DS's tick: requests held until the records they name are durable go.
    dsQacl_durabilityPoint();
    next_tick += std::chrono::milliseconds(kTickMs);
  };
  if (firstPass) {  // the change comes while every site is one tick into its pass
    tick();
    take_requests();
  }
  QcnfPp_t pp{};
  if (qcnf_get_pp(&pp, 0, uid) != RV_OK) return p;
  strcpy(pp.usr.name, name);
  t0 = Clock::now();
  if (qcnf_set_pp(&pp, 0, 0, 0, nullptr) != RV_OK) return p;
  {  // what DS's task does with the store's notification of the change
    DsPp rec{};
    rec.usr = pp.usr, rec.dev = pp.dev;
    const uint32_t usrFlags[3] = {QCNF_MOD_PP_USR_NAME,
                                  QCNF_MOD_PP_USR_TIME_STAMP | QCNF_MOD_PP_USR_TS_ADMIN, 0};
    const uint32_t devFlags[2] = {0, 0};
    const auto d0 = Clock::now();
    dsPp_ntfModified(uid, 0, &rec, usrFlags, devFlags, 0);
    p.dsUs += us_since(d0);
  }
  take_requests();
  auto passing = [&] {
    for (uint32_t id = 1; firstPass && id <= sites; ++id)
      if (!dsCvn_getSyncObj(id)->slow) return true;
    return false;
  };
  while (p.reached < sites && !failed && (!due.empty() || passing())) {
    auto until = due.empty() ? next_tick : std::get<0>(due.top());
    if (firstPass) until = std::min(until, next_tick);
    std::this_thread::sleep_until(until);
    tick();
    take_requests();
    while (!due.empty() && std::get<0>(due.top()) <= Clock::now()) {
      const auto [at, seq, a, of] = due.top();
      due.pop();
      const auto d1 = Clock::now();
      (void)dsQacl_handleResponse(a);
      p.dsUs += us_since(d1);
      dossFreeSignal(a);
      if (of && !done[of]) done[of] = 1, ++p.reached, p.us = us_since(t0);
      take_requests();
    }
  }
  while (!due.empty()) {
    dossFreeSignal(std::get<2>(due.top()));
    due.pop();
  }
  if (failed) p.reached = -1;
  return p;
}

// N sites holding user `changed` as their local id of the same number; idle ones have
// ended their passes and are not due.
void hold_user(uint32_t sites, int32_t changed, bool idle) {
  connect_sites(sites);
  const auto [uid, ppn] = g_central[changed - 1];
  for (uint32_t id = 1; id <= sites; ++id) {
    dsUtl_setMapUID(__FILE__, __LINE__, uid, id, changed);
    dsUtl_setMapPPN(__FILE__, __LINE__, ppn, id, changed);
    if (!idle) continue;
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    obj->slow = 1;
    obj->syncStep = DS_STEP_SYNCED;
    obj->ticksUntilNextSync = INT32_MAX;
  }
}

void BM_DsCentralChangePropagation(benchmark::State& st) {
  const auto sites = static_cast<uint32_t>(st.range(0));
  const int64_t rtt = st.range(1);
  const bool firstPass = st.range(2) != 0;
  const int32_t users = firstPass ? 100 : 1;
  const int32_t changed = users;  // during a pass: the last user, whose page comes last
  if (!make_central(users) || !make_site_records(users, true)) {
    st.SkipWithError("central records not written");
    return;
  }
  const double conversionsUs = reference_conversions_us();
  if (conversionsUs <= 0) {
    st.SkipWithError("a QACL conversion failed");
    return;
  }
  std::vector<double> us, sentUs, dsUs, qaclUs;
  int64_t requests = 0;
  for (auto _ : st) {
    hold_user(sites, changed, !firstPass);
    const std::string name = "Change " + std::to_string(us.size() + 1);
    const Propagation p = propagate(sites, changed, name.c_str(), rtt, firstPass, users);
    if (p.reached != static_cast<int64_t>(sites)) {
      st.SkipWithError(p.reached < 0 ? "a QACL conversion failed"
                                     : "a holding site got no SetPP of the change");
      return;
    }
    st.SetIterationTime(p.us / 1e6);
    us.push_back(p.us);
    sentUs.push_back(p.sentUs);
    dsUs.push_back(p.dsUs);
    qaclUs.push_back(p.qaclUs);
    requests = p.requests;
  }
  const double reference = 2e3 * static_cast<double>(rtt) + conversionsUs;
  auto median_ms = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] / 1e3;
  };
  const double propagationMs = median_ms(us);
  st.counters["propagation_ms"] = propagationMs;
  st.counters["last_setpp_sent_ms"] = median_ms(sentUs);
  st.counters["ds_ms"] = median_ms(dsUs);
  st.counters["qacl_ms"] = median_ms(qaclUs);
  st.counters["reference_ms"] = reference / 1e3;
  st.counters["conversions_us"] = conversionsUs;
  st.counters["ratio"] = propagationMs * 1e3 / reference;
  st.counters["requests"] = static_cast<double>(requests);
  dsDB_free();
}

DS_BENCH(BM_DsCentralChangePropagation)
    ->ArgsProduct({{1, 10, 100}, {20}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- a site's room pass

void clear_central_rooms() {
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS && qcnf_get_num_conf_room() > 0; ++id) {
    QcnfConfRoom_t room{};
    if (qcnf_get_conf_room(&room, id) == RV_OK && room.id == id)
      (void)qcnf_del_conf_room(id, nullptr);
  }
}

// Drives DS on the real clock until done() holds: a tick every T when `ticking`, every
// request answered by `site` RTT ms after DS sent it. The time taken in us, and the
// requests DS sent.
template <class Done>
std::pair<double, int64_t> drive(const Site& site, int64_t rtt, bool ticking, Done done) {
  using Due = std::tuple<Clock::time_point, uint64_t, void*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  uint64_t order = 0;
  auto take_requests = [&] {
    while (void* request = dossReceiveSignalTimeout(0, g_qacl)) {
      due.emplace(Clock::now() + std::chrono::milliseconds(rtt), order++, site.answer(request));
      dossFreeSignal(request);
    }
  };
  const auto t0 = Clock::now();
  auto next_tick = t0;
  take_requests();
  while (!(due.empty() && done())) {
    if (ticking && Clock::now() >= next_tick) {
      dsCvn_syncTick();
      dsQacl_durabilityPoint();
      next_tick += std::chrono::milliseconds(kTickMs);
      take_requests();
    }
    if (!due.empty() && std::get<0>(due.top()) <= Clock::now()) {
      void* a = std::get<2>(due.top());
      due.pop();
      (void)dsQacl_handleResponse(a);
      dossFreeSignal(a);
      take_requests();
      continue;
    }
    auto until = due.empty() ? next_tick : std::get<0>(due.top());
    if (ticking) until = std::min(until, next_tick);
    std::this_thread::sleep_until(until);
  }
  return {us_since(t0), static_cast<int64_t>(order)};
}

// Site 1 with its users and devices read: its next tick starts the room pass.
dsCvnSyncObj* at_room_step(int32_t rooms) {
  connect_sites(1);
  dsCvnSyncObj* obj = dsCvn_getSyncObj(1);
  obj->subObjectsReceived = DS_SUB_ALL;
  obj->syncStep = DS_STEP_DEVICES;
  obj->maxUID = obj->maxPPN = obj->lastLocUID = obj->lastLocPPN = obj->lastRequestUID =
      obj->lastRequestPPN = DS_DEFAULT_MAX_PP;
  obj->maxCR = static_cast<uint32_t>(rooms);
  return obj;
}

void BM_DsRoomPass(benchmark::State& st) {
  constexpr int32_t kRooms = 100;
  const int64_t rtt = st.range(0);
  const Site site{0, false, kRooms};
  std::vector<double> passUs, tripsUs;
  int adopted = 0;
  int64_t requests = 0;
  for (auto _ : st) {
    clear_central_rooms();
    dsCvnSyncObj* obj = at_room_step(kRooms);
    auto idle = [obj] { return obj->requests.count() == 0 && !obj->requests.outstanding; };
    const auto [us, sent] = drive(site, rtt, true, [&] { return obj->slow && idle(); });
    passUs.push_back(us);
    requests = sent;
    adopted = qcnf_get_num_conf_room();
    // The same site idle: 100 round trips of the request each adoption sends.
    obj->ticksUntilNextSync = INT32_MAX;
    const auto t0 = Clock::now();
    for (int32_t i = 0; i < kRooms; ++i)
      (void)dsQacl_sendSetConferenceRoomIdSecReq(i, i, dsDB_recordAppRef(1, 1, i), 1);
    const double queuedUs = us_since(t0);
    tripsUs.push_back(queuedUs + drive(site, rtt, true, idle).first);
    st.SetIterationTime(passUs.back() / 1e6);
  }
  if (adopted != kRooms) {
    st.SkipWithError("the rooms were not all adopted");
    return;
  }
  auto median_ms = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] / 1e3;
  };
  st.counters["pass_ms"] = median_ms(passUs);
  st.counters["round_trips_ms"] = median_ms(tripsUs);
  st.counters["ratio"] = median_ms(passUs) / median_ms(tripsUs);
  st.counters["adopted"] = adopted;
  st.counters["requests"] = static_cast<double>(requests);
  clear_central_rooms();
  dsDB_free();
}

DS_BENCH(BM_DsRoomPass)
    ->Arg(5)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ds_bench::Root root("ds_firstpass_bench");
  if (!root.ok()) return 1;
  if (!ds_bench::start_empty_store()) return 1;
  if (!(g_qacl = ds_bench::start_ds("QACLB"))) return 1;
  (void)Qacl::init_proxies();
  // The sites' attribute key, as QACL holds it: passwords are enciphered on the wire.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  const bool keyMade = EVP_PKEY_keygen_init(ctx) > 0 &&
                       EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) > 0 &&
                       EVP_PKEY_keygen(ctx, &key) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!keyMade) return 1;
  axiUtilSetAttrKey(key);
  ds_bench::run(&argc, argv);
  clear_central();
  dsDB_free();
  axiUtilSetAttrKey(nullptr);
  EVP_PKEY_free(key);
  doss_timer_stop();
  root.finish();
  return 0;
}
