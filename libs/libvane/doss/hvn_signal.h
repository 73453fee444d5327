// The supervisor protocol that every supervised module task follows: HVN_INIT is
// answered with HVN_INIT_ACK, HVN_TERM with HVN_TERM_ACK, both sent to the queue MAIN.
#pragma once
#include <cstdint>

#include "kxp.h"

enum HvnSignal : uint32_t {
  HVN_START_CMD = 0x800,
  HVN_STOP_CMD = 0x801,
  HVN_STATUS_CMD = 0x802,
  HVN_INIT = 0x803,
  HVN_INIT_ACK = 0x804,
  HVN_INIT_TIMER = 0x805,
  HVN_TERM = 0x806,
  HVN_TERM_ACK = 0x807,
  HVN_TERM_TIMER = 0x808,
};

struct HvnSignalHeader_t {
  uint32_t signo;
  XqId_t queue;           // the task's own queue (MAIN in the commands)
  const char* task_name;  // constant text
  uint8_t task_index;     // position in the supervisor's table from 1; 0 = not given
};

struct HvnInitSignal_t {
  HvnSignalHeader_t header;
  char config_path[256];
  uint16_t http_port;
  uint16_t https_port;
  uint16_t qaxi_port;
  uint16_t qaxis_port;
  uint8_t ssl;
};

// The supervisor's queue; created by main before any module init runs.
extern XqId_t hvn_main_queue;

// Sends a header-only supervisor signal with the sender's queue and name to MAIN.
void hvn_send_header(uint32_t signo, XqId_t own_queue, const char* name);
const char* hvn_signo_to_string(uint32_t signo);
// Asks the supervisor to stop the process; a non-zero status (1..255) becomes the exit
// status (the first one asked for wins). It rides in the command's unused index byte.
void hvn_request_stop(int status);
