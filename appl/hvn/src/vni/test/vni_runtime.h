// The modules the QAXI tests and benchmarks run in their own process: NH, STAT, QCNF and QAXI,
// initialised and started as the supervisor starts them, QAXI listening for TLS on a port.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "doss.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "nh.h"
#include "qcnf.h"
#include "spy.h"
#include "stat.h"
#include "vni.h"
#include "vni_task.h"

namespace vni_runtime {

// Sends HVN_INIT to a module's queue and waits for its HVN_INIT_ACK on MAIN (aborts after
// wait_ms).
inline void start_module(XqId_t queue, const char* name, uint16_t qaxi_port, int wait_ms) {
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  init->header.queue = hvn_main_queue;
  init->header.task_name = "MAIN";
  init->qaxis_port = qaxi_port;
  dossSendSignal(queue, init);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < until) {
    std::unique_ptr<void, DossSignalDeleter> s(dossReceiveSignalTimeout(1000, hvn_main_queue));
    if (s && dossSignalNo(s.get()) == HVN_INIT_ACK &&
        static_cast<HvnSignalHeader_t*>(s.get())->queue == queue)
      return;
  }
  fprintf(stderr, "%s did not start\n", name);
  abort();
}

// After libvane_init and the main queue: the modules, until QAXI listens on a port that
// pick_port gives. Another process may take a free port between its pick and QAXI's bind:
// QAXI is then started again on the next pick. Returns the port QAXI listens on.
template <typename PickPort>
inline uint16_t start_modules(PickPort pick_port, int wait_ms) {
  nhInit();
  statInit();
  qcnfInit();
  vniInit();
  nhStart();
  statStart();
  qcnfStart();
  vniStartS();
  uint16_t port = pick_port();
  start_module(nh_queue, "NH", port, wait_ms);
  start_module(qcnf_queue, "QCNF", port, wait_ms);
  start_module(stat_queue, "STAT", port, wait_ms);
  const int level = spy_get_level(vni_state.key);
  spy_set_level(vni_state.key, SPY_NORMAL);
  // QAXI tries its bind before it acknowledges HVN_INIT.
  for (int attempt = 0;; ++attempt) {
    const size_t refused = hvn_test_log::with("Cannot open and bind socket!").size();
    start_module(vni_queue, "QAXI", port, wait_ms);
    if (hvn_test_log::with("Cannot open and bind socket!").size() == refused) break;
    if (attempt == 20) {
      fprintf(stderr, "QAXI found no port to listen on\n");
      abort();
    }
    port = pick_port();
  }
  if (!hvn_test_log::wait("Created listening socket", wait_ms)) abort();
  spy_set_level(vni_state.key, level);
  return port;
}

}  // namespace vni_runtime
