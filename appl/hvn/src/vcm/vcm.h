// Module VCM: keeps the own settings of every connected site in line with the central
// configuration. One task, one queue "VCM"; everything reaches it as a signal.
#pragma once
#include <cstdint>

#include "kxp.h"
#include "qcnf_cvn.h"
#include "qcnf_sys.h"

extern XqId_t vcm_queue;
void vcmInit();
void vcmStart();

// Signals of VCM (0xD01..0xD06), all addressed to its own queue.
enum VcmSignal : uint32_t {
  VCM_SIGNAL_BASE = 0xD00,
  SUBSCRIPTION_LIMIT = 0xD01,  // at activation: arm the time limit of the central mode
  WILDCARD_TIMER = 0xD02,
  SUBSCRIPTION_TIMER = 0xD03,
  CVN_SETTING = 0xD04,  // VcmCvnSetting_t
  SYS_SETTING = 0xD05,  // VcmSysSetting_t
  FAC_SETTING = 0xD06,  // VcmFacSetting_t
};

struct VcmCvnSetting_t {
  uint32_t signo;
  QcnfCvnConnect_t cvn;  // the changed entry; all zero but the id once it is deleted
};
struct VcmSysSetting_t {
  uint32_t signo;
  QcnfSysParams_t sys;
};
struct VcmFacSetting_t {
  uint32_t signo;
  char fac[64];  // NUL-terminated
};

// The console command "vcm".
void vcm_cmd(int argc, char** argv);
