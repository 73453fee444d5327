// The RH task: module entries, the wait for HVN_INIT, and the loop that handles one signal
// at a time under the DS/RH interlock.
#include "rh.h"

#include "console.h"
#include "doss_task.h"
#include "ds.h"
#include "hvn_signal.h"
#include "rh_container.h"
#include "rh_conv.h"
#include "rh_if_ds.h"
#include "rh_if_nh.h"
#include "rh_internal.h"
#include "rh_trace.h"

XqId_t rh_queue = nullptr;
int rhLogKey = 0;

namespace {

constexpr uint8_t kPriority = 50;
XtId_t g_task{};

// Done once, after the supervisor was told that RH is up.
void rhActivate() {
  rhTransContainer.registerStatistics();
  rhNhRegister();
}

// Before HVN_INIT only the supervisor is answered. An HVN_TERM is acknowledged, so that a
// stop while RH waits never hangs; RH then goes on waiting for HVN_INIT.
bool g_initialised = false;  // RH task

DossAck on_init(const HvnInitSignal_t& init) {
  // A supervisor's signal without the connection settings leaves TLS on.
  const auto* whole = dossSignalAs<HvnInitSignal_t>(&init);
  rh_sitesTls = !whole || whole->ssl != 0;
  g_initialised = true;
  SPY_LOG(rhLogKey, SPY_NORMAL, "HVN_INIT received");
  return DossAck::now;
}

DossAck on_term() {
  RH_TRACE(SPY_NORMAL, 0, 0, 0, " >> HVN_TERM: send HVN_TERM_ACK");
  return DossAck::now;
}

const DossTaskRow kWaitRows[] = {
    dossRow<on_init>(HVN_INIT).min(sizeof(uint32_t)),
    dossRow<on_term>(HVN_TERM),
};

const DossTask kWaitTask = {
    .key = &rhLogKey,
    .queue = &rh_queue,
    .rows = kWaitRows,
    .unknown = {SPY_MAJOR, "SIGNO(%04X) before HVN_INIT"},
    .name = "RH",
    .init_answer = {SPY_NORMAL, "send HVN_INIT_ACK"},
};

bool wait_for_init() {
  g_initialised = false;
  while (!g_initialised) {
    DossSignalPtr signal = dossTaskReceive(kWaitTask);
    if (!signal) return false;  // the process stops
    dossTaskHandle(kWaitTask, std::move(signal));
  }
  return true;
}

void rhTask(void*) {
  console_register_cmd("rh", rh_cmd, "rh commands");
  if (!wait_for_init()) return;
  rhActivate();
  for (;;) {
    RhSignalPtr signal(dossReceiveSignal(rh_queue));
    if (!signal) return;  // the process stops: RH ends with it
    dsRh_beginThread();
    rhDoit(std::move(signal));
    dsRh_endThread();
  }
}

}  // namespace

bool rh_traceAdmits(int level, int64_t globPPN) {
  if (level >= SPY_MINOR) return true;
  const int32_t d1 = rhTraceDev1.load(std::memory_order_relaxed);
  const int32_t d2 = rhTraceDev2.load(std::memory_order_relaxed);
  return (d1 == 0 && d2 == 0) || globPPN == d1 || globPPN == d2;
}

void rhInit() {
  rhLogKey = spy_register_key("RH", SPY_MINOR);
  (void)XqCreateNamed("RH", 0, &rh_queue, rhLogKey);
  rh_if_ds_register();
}

void rhStart() { (void)XtCreateNamed("RH", kPriority, rhTask, nullptr, &g_task, rhLogKey); }
