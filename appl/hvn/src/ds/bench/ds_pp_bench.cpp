// What the reconciliation and the interlock cost:
// - BM_DsReconcileUnchanged: reconciling one user and its device from its GetPP answer, the
//   same at the site and centrally (lookups by number, IPEI and the site's global ids, key
//   indexes, id maps, conflict check, classification, the merge's guards), against
//   BM_ParseGetPPResp: reading that GetPPResp from its text into the answer signal (goal: at
//   most 1 time).
// - BM_DsHeldRecordRequests: one sync tick while one record is held at each of 500 connected
//   sites, its delay entry on every site's list; counters: requests sent per tick, and their
//   ratio to the 3 pages a tick's budget allows (no goal: a held record is asked for on
//   every tick by design, and its GetPP is outside the budget).
#include <benchmark/benchmark.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "ds.h"
#include "ds_attr.h"
#include "ds_bench_support.h"
#include "ds_cvn.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "ds_qcnf.h"
#include "ds_rh.h"
#include "ds_store.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qcnf_core_int.h"
#include "qcnf_generate.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

namespace {

constexpr int32_t kCvn = 7;
std::string g_text;  // the site's GetPPResp of user 3 with device 8

void* parse(const std::string& text) {
  static const Qacl::XMLProxyBase* proxy = Qacl::get_tag_to_proxy().at("GetPPResp");
  pugi::xml_document doc;
  void* sig = nullptr;
  if (!doc.load_buffer(text.data(), text.size()) || !proxy->from_xml(sig, doc.first_child()))
    abort();
  return sig;
}

void BM_ParseGetPPResp(benchmark::State& st) {
  for (auto _ : st) {
    void* sig = parse(g_text);
    benchmark::DoNotOptimize(sig);
    dossFreeSignal(sig);
  }
  st.counters["bytes"] = static_cast<double>(g_text.size());
}

void BM_DsReconcileUnchanged(benchmark::State& st) {
  void* sig = parse(g_text);
  const auto& r = *static_cast<const QaclGetPPResponse_t*>(sig);
  for (auto _ : st) handleGetPP_Res(r, kCvn);
  if (dsUtl_findMapCvnLocUID(kCvn, 3).global == 0) st.SkipWithError("not reconciled");
  dossFreeSignal(sig);
}

XqId_t g_qacl = nullptr;  // stands in for QACL's queue

int drain() {
  int n = 0;
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, g_qacl)) {
    dossFreeSignal(s);
    ++n;
  }
  return n;
}

void BM_DsHeldRecordRequests(benchmark::State& st) {
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    obj->valid = 1;
    obj->connstate = DS_CONN_ACTIVE;
    obj->slow = 1;
    obj->syncStep = DS_STEP_SYNCED;
    obj->ticksUntilNextSync = INT32_MAX;  // the pass is never due while measured
  }
  int64_t sent = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // The answer of the tick before: the record is still held and delayed again.
    for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
      dsPp_pushDelay(DS_DELAY_GET_PP_BY_LOC_UID, id, 3);
      dsCvn_getSyncObj(id)->requests.outstanding = false;
    }
    st.ResumeTiming();
    dsCvn_syncTick();
    st.PauseTiming();
    sent += drain();
    st.ResumeTiming();
  }
  const double perTick = static_cast<double>(sent) / static_cast<double>(st.iterations());
  st.counters["requests_per_tick"] = perTick;
  st.counters["ratio_to_budget"] = perTick / DS_REQUESTS_PER_TICK;
}

DS_BENCH(BM_ParseGetPPResp);
DS_BENCH(BM_DsReconcileUnchanged);
DS_BENCH(BM_DsHeldRecordRequests)->Unit(benchmark::kMicrosecond);

// The central pair (number "4711", its device) and the site's answer for it: local user 3
// and device 8 that keep the central ids as their secondary ids.
bool make_pair() {
  QcnfPp_t pp{};
  strcpy(pp.usr.number, "4711");
  pp.usr.flags = QCNF_PP_IN_USE;
  pp.usr.rel_type = PP_REL_DYNAMIC;
  strcpy(pp.dev.ipei, "00077 0000001 9");
  pp.dev.flags = QCNF_PP_IN_USE;
  pp.dev.subscr_state = 3;
  pp.dev.rel_type = PP_REL_DYNAMIC;
  if (qcnf_set_pp(&pp, 0, 0, 0, nullptr) != RV_OK) return false;
  DsPp central{};
  if (qcnf_get_pp_coa(&central, pp.dev.ppn, 0) != RV_OK) return false;
  auto r = std::make_unique<QaclGetPPResponse_t>();
  memset(r.get(), 0, sizeof *r);
  r->common.signo = QACL_GETPP_RES;
  r->common.cvn_id = kCvn;
  QaclPPUserDevType_t& ud = r->ppUserDev;
  initQcnf2Qacl_Usr(&ud.user, &central);
  initQcnf2Qacl_Dev(&ud.pp, &central.dev);
  ud.user.uidSec = ud.user.uid, ud.user.uid = 3, ud.user.ppn = 8;
  ud.pp.ppnSec = ud.pp.ppn, ud.pp.ppn = 8, ud.pp.uid = 3;
  for (int b : {QaclPPUserType_t::BIT_uid, QaclPPUserType_t::BIT_uidSec, QaclPPUserType_t::BIT_ppn})
    Qacl::set_present(ud.user.present, b);
  for (int b : {QaclPPDevType_t::BIT_ppn, QaclPPDevType_t::BIT_ppnSec, QaclPPDevType_t::BIT_uid})
    Qacl::set_present(ud.pp.present, b);
  Qacl::set_present(ud.present, QaclPPUserDevType_t::BIT_user);
  Qacl::set_present(ud.present, QaclPPUserDevType_t::BIT_pp);
  Qacl::set_present(r->present, QaclGetPPResponse_t::BIT_ppUserDev);
  size_t seq_at = 0;
  if (!Qacl::convert_to_text(g_text, *r, &seq_at)) return false;
  Qacl::stamp_seq(g_text, seq_at, 12);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ds_bench::Root root("ds_pp_bench");
  if (!root.ok()) return 1;
  if (!ds_bench::start_empty_store()) return 1;
  (void)Qacl::init_proxies();
  dsInit();  // the log key "DS" at its default level 3: the traces are below it
  if (XqCreateNamed("QACLB", 0, &g_qacl, 0) != KXP_OK) return 1;
  dsDB.qaclQueue = g_qacl;
  dsDB_init();
  if (!make_pair()) return 1;
  dsQcnf_loadEntries();
  ds_bench::run(&argc, argv);
  dsDB_free();
  doss_timer_stop();
  root.finish();
  return 0;
}
