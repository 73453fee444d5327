// Module RH, the roaming handler: entries of the process's module table, the queue the
// supervisor reads, and RH's own signals (all sent to the RH queue).
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxp.h"

extern XqId_t rh_queue;  // queue "RH", read only by the RH task
extern int rhLogKey;     // log key "RH"
void rhInit();
void rhStart();

enum RhSignal : uint32_t {
  RH_SIGNO_RELEASE_TRANSACTION = 0x164,
  RH_SIGNO_EXIT_TIMER = 0x165,
  RH_SIGNO_SUBSCRIPTION_DELETED = 0x166,
  RH_SIGNO_LOCKED_IPEI_TIMER = 0x167,
  RH_SIGNO_QCNF_NH_NOITFICATION = 0x168,  // spelled so
  RH_SIGNO_RELEASE_TRANS_TIMER = 0x169,
  RH_SIGNO_CVN_CONNECT_STATE = 0x16A,
};

// Payloads: signed 32-bit words behind the signal number.
struct RhReleaseTransaction_t {  // posted by a transaction that ends
  uint32_t signo;
  int32_t globPPN;
  int32_t spare;  // always 0
};
struct RhExitTimer_t {  // a transaction's exit timer
  uint32_t signo;
  int32_t globPPN;
  int32_t cvnId;
  int32_t type;  // rhTransType
};
struct RhReleaseTransTimer_t {  // a transaction's finish timer
  uint32_t signo;
  int32_t globPPN;
  int32_t cvnId;
};
struct RhSubscriptionDeleted_t {
  uint32_t signo;
  int32_t globPPN;
};
struct RhLockedIpeiTimer_t {
  uint32_t signo;
  int32_t cvnId;
  char ipei[16];  // NUL-terminated
};
struct RhCvnConnectState_t {
  uint32_t signo;
  int32_t cvnId;
  uint8_t connected;  // 1 connected, 0 not
};
