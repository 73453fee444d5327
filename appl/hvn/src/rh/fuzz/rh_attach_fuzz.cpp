// Fuzz target of one attach (libFuzzer): the first bytes choose how the handset comes (new
// attach, toggle or re-attach; from which site; with which user and central roaming state),
// every further byte pair is one input: a site's roaming state, the target's local ids, or
// the clock moved past the exit or the finish timer. RH's queue is worked as the RH task
// does. Afterwards the transaction must end within a few timer periods, leaving nothing.
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../bench/rh_process.h"
#include "doss.h"
#include "ds.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "qacl.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_internal.h"
#include "spy.h"

namespace {

constexpr uint32_t kPPN = 4711, kUID = 33;
constexpr int kSites = 3;
std::atomic<uint64_t> g_now{1000000};
uint64_t fuzz_clock() { return g_now.load(); }
XqId_t g_probe = nullptr;

void drop(XqId_t q) {
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) dossFreeSignal(s);
}

// Runs fn as the RH task runs its work: under "DSvsRH".
template <class F>
void as_rh(F fn) {
  dsRh_beginThread();
  fn();
  dsRh_endThread();
}

// What the RH task does with its queue, then the site requests and DS orders thrown away.
void work() {
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, rh_queue))
    as_rh([&] { rhDoit(RhSignalPtr(s)); });
  drop(qacl_queue);
  drop(ds_queue);
}

// The clock moved by ms; every timer due by then has posted its signal.
void advance(int ms) {
  dossStartMsgTimer(g_probe, ms, dossAllocSignalInit(4, 0x1FE, 0), nullptr);
  g_now += static_cast<uint64_t>(ms);
  doss_timer_kick();
  void* p = dossReceiveSignalTimeout(60000, g_probe);
  if (!p) abort();
  dossFreeSignal(p);
  work();
}

std::array<uint8_t, 4> pari(int site) { return rh_process_pari(site); }

void setup() {
  if (rh_process_start("rh_attach_fuzz").empty() || !rh_process_add_sites(kSites)) abort();
  if (XqCreateNamed("FZPROBE", 0, &g_probe, 0) != KXP_OK) abort();
  {
    DsDataLock lock;
    dsUtl_setMapPPN(__FILE__, __LINE__, kPPN, 1, 11);
    dsUtl_setMapPPN(__FILE__, __LINE__, kPPN, 2, 12);
    dsUtl_setMapUID(__FILE__, __LINE__, kUID, 1, 21);
  }
  doss_timer_set_clock(fuzz_clock);
}

// The device (with its user unless told otherwise) as the input's first byte says.
void store_device(uint8_t how) {
  QcnfPp_t pp{};
  const bool exists = qcnf_get_pp(&pp, kPPN, 0) == RV_OK;
  if (!exists) {
    pp.dev.ppn = kPPN;
    pp.dev.flags = QCNF_PP_IN_USE;
    snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "00077 0000001 9");
    pp.usr.uid = kUID;
    pp.usr.flags = QCNF_PP_IN_USE;
    snprintf(pp.usr.number, sizeof pp.usr.number, "4711");
    pp.dev.uid = kUID;
    pp.usr.ppn = kPPN;
    pp.dev.rel_type = pp.usr.rel_type = PP_REL_DYNAMIC;
  }
  pp.dev.roaming_state = how & 3;
  const auto at = pari(1 + (how >> 2) % kSites), ack = pari(1 + (how >> 4) % kSites);
  memcpy(pp.dev.cvn_id, at.data(), 4);
  memcpy(pp.dev.cvn_id_ack, ack.data(), 4);
  if (how & 0x40)
    pp.usr.flags |= PP_USR_HVN_PERMANENT;
  else
    pp.usr.flags &= ~PP_USR_HVN_PERMANENT;
  if (qcnf_set_pp(&pp, 0, 0, 0x1111111, nullptr) > RV_NO_CHANGE) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int exitMs = static_cast<int>(kRhExit.ms());
  const int finishMs = static_cast<int>(kRhFinishLong.ms());
  store_device(data[0]);
  const uint8_t start = data[1];
  as_rh([&] {
    for (int cvn = 1; cvn <= kSites; ++cvn)
      rhTransContainer.setCvnConnected(cvn, (start >> (4 + cvn)) & 1);
    QcnfPp_t pp{};
    if (qcnf_get_pp(&pp, kPPN, 0) != RV_OK) abort();
    const QcnfPpUsr_t* usr = (start & 0x10) ? nullptr : &pp.usr;
    const auto here = pari(2), src = pari((start >> 2) & 3);  // 0: no source
    switch (start & 3) {
      case 0:
      case 3:
        (void)rhTransContainer.device_newly_attached(pp, usr, here.data(), src.data(),
                                                     (start & 3) == 3);
        break;
      case 1:
        (void)rhTransContainer.device_toggle(pp, usr, here.data(), src.data());
        break;
      case 2:
        (void)rhTransContainer.device_re_attached(pp, usr, here.data());
        break;
    }
  });
  work();
  for (size_t i = 2; i + 1 < size; i += 2) {
    const uint8_t a = data[i], b = data[i + 1];
    switch (a & 3) {
      case 0:
        as_rh([&] {
          rhRoamingData r{};
          const auto at = pari((b >> 4) & 3), ack = pari((b >> 6) & 3);
          memcpy(r.cvnId, at.data(), 4);
          memcpy(r.cvnIdAck, ack.data(), 4);
          r.state = (b >> 2) & 3;
          QcnfPp_t now{};
          if (qcnf_get_pp(&now, kPPN, 0) != RV_OK) abort();
          (void)rhTransContainer.roaming_state_changed(1 + b % kSites, now, r, rhTimeStamps_none());
        });
        break;
      case 1:
        as_rh([&] { rhTransContainer.receivedLocalData(kPPN, b, a >> 2, rhTimeStamps_none()); });
        break;
      case 2:
        advance(exitMs);
        break;
      case 3:
        advance(finishMs);
        break;
    }
    work();
  }
  // Every path ends: a waiting state by its exit timer, a released one by its finish timer.
  for (int round = 0; round < 4 && rhTransContainer.count() != 0; ++round) {
    advance(exitMs);
    advance(finishMs);
  }
  if (rhTransContainer.count() != 0) {
    fprintf(stderr, "a transaction did not end\n");
    abort();
  }
  return 0;
}
