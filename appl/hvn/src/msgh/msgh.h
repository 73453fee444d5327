// Module MSGH, the message routing task: carries text messages of QAXI clients to the
// handsets' sites and their answers back, passes the sites' message events to the QAXI
// task, and forwards messages one site hands HVN for a user last seen on another site.
#pragma once
#include <cstdint>

#include "kxp.h"

extern XqId_t msgh_queue;  // "MSGH", read only by the MSGH task
void msghInit();
void msghStart();

// Signals of MSGH's own (the request classes' signals are in vni_message.h).
enum MsghSignal : uint32_t {
  MSGH_CVN_SETTING = 0xB02,  // MsghCvnSetting_t: a site's enabled or connected flag changed
  MSGH_TIMEOUT = 0xB06,      // the timer of the oldest pending message
  MSGH_CONSOLE = 0xB07,      // MsghConsoleSig_t: a console sub-command, run on the task
};

// The global PPN of a site's local PPN, 0 when unknown. DS installs its map; without one
// the site's message events cannot name their handset and are dropped.
using MsghGlobalPpnFn = uint32_t (*)(int64_t cvn_id, int64_t local_ppn);
void msgh_set_global_ppn_fn(MsghGlobalPpnFn fn);

struct NhEvent_t;
// NH callbacks (run on the NH task, only post): site records, and the sites' message events.
int msghConnectionCB(const NhEvent_t* event);
int msghMsgEventsCB(const NhEvent_t* event);

// Console command "msgh".
void msghCmd(int argc, char** argv);

// For tests and the console: the number of pending messages (MSGH task's count).
size_t msgh_pending_count();
