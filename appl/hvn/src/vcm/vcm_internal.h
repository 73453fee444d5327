// State and helpers shared by the VCM task's files.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "doss.h"
#include "doss_task.h"
#include "qacl_heads.h"
#include "spy.h"
#include "vcm.h"

constexpr int VCM_CVN_MAX = 500;

// Written by the VCM task only, except the two atomics that the console's start and stop
// write from the console task.
struct VcmState {
  std::atomic<bool> started{false};
  std::atomic<int32_t> httpsPort{0};
  std::atomic<bool> tls{true};  // the site links are encrypted (not "-raw")
  uint8_t cvnActive[VCM_CVN_MAX + 1];
  uint8_t cvnProvisioning[VCM_CVN_MAX + 1];
  uint8_t cvnPcPlatform[VCM_CVN_MAX + 1];
  uint8_t cvnConfigUrlEnabled[VCM_CVN_MAX + 1];
  int64_t cvnLastTriggerMs[VCM_CVN_MAX + 1];  // monotonic ms of the last update action, 0 none
  // A site disabled while connected was asked for its URL: the answer applies the switch-off
  // rule although the site is no longer active.
  uint8_t cvnUrlCheck[VCM_CVN_MAX + 1];
  char hvnAddress[256];
  // The time limit of the central subscription mode: at most one of them runs.
  DossTimerHandle_t wildcardTimer;
  DossTimerHandle_t subscriptionTimer;
};
extern VcmState vcmDB;
extern int vcmLogKey;

#define VCM_LOG(level, ...) SPY_LOG(vcmLogKey, (level), __VA_ARGS__)

// The site's answers and events of the settings alignment: rows of VCM's task table.
extern const std::span<const DossTaskRow> vcmSyncRows;
void vcmHdlCVNSetting(const VcmCvnSetting_t& s);
void vcmHdlFACSetting(const VcmFacSetting_t& s);
void vcmHdlSysSetting(const VcmSysSetting_t& s);
void vcmHdlSubscriptionLimit();
void vcmHdlsubscriptionTimer(DossSignal_t& s);
// A time limit's signal that arrives while VCM is stopped: its timer has ended (the mode stays
// open until the next start arms a limit).
void vcmLimitTimerDropped(void* s);

// Handles one signal of the VCM queue; the caller frees it.
void vcmDoit(void* signal);

// Start and stop; ack says whether the supervisor is answered (not for the console's).
void vcmActivate(uint16_t httpsPort, bool ack);
void vcmStop(bool ack);

// The NH registrations: made at activation, removed at stop (the system settings' one
// stays, as its notifications are still wanted after a stop).
void vcmNh_register();
void vcmNh_deregister();

// Whether the id is a site id (1..500).
inline bool vcm_cvn_ok(int32_t cvn) { return cvn >= 1 && cvn <= VCM_CVN_MAX; }
