/*
 * Builds header-only signals and posts them to hvn_main_queue, which must be set before the first
 * send, and maps signal numbers to their names.
 */
#include "hvn_signal.h"

#include "doss.h"

XqId_t hvn_main_queue = nullptr;

void hvn_send_header(uint32_t signo, XqId_t own_queue, const char* name) {
  auto* h = dossAllocSig<HvnSignalHeader_t>(signo);
  h->queue = own_queue;
  h->task_name = name;
  h->task_index = 0;
  dossSendSignal(hvn_main_queue, h);
}

void hvn_request_stop(int status) {
  auto* h = dossAllocSig<HvnSignalHeader_t>(HVN_STOP_CMD);
  h->queue = hvn_main_queue;
  h->task_name = "MAIN";
  h->task_index = static_cast<uint8_t>(status);
  dossSendSignal(hvn_main_queue, h);
}

const char* hvn_signo_to_string(uint32_t signo) {
  static const char* const names[] = {"HVN_START_CMD", "HVN_STOP_CMD",   "HVN_STATUS_CMD",
                                      "HVN_INIT",      "HVN_INIT_ACK",   "HVN_INIT_TIMER",
                                      "HVN_TERM",      "HVN_TERM_ACK",   "HVN_TERM_TIMER"};
  if (signo < HVN_START_CMD || signo > HVN_TERM_TIMER) return nullptr;
  // The table follows the enum without gaps: HVN_INIT, 0x803, gives index 3. A new signal needs
  // its name at the same place.
  return names[signo - HVN_START_CMD];
}
