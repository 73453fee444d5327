// Module APPWEB, the web UI's place in the task system: its task "APPWEB" brings the web
// server up on HVN_INIT and down on HVN_TERM, rebuilds the per-site routes after site
// changes, gives new TLS connections a new context after security changes, counts the
// traffic (counters 13 and 14) and answers the console command "appweb".
#pragma once
#include <cstdint>

#include "kxp.h"

extern XqId_t appweb_queue;
void appwebInit();
void appwebStart();

enum AppwebSignal : uint32_t {
  APPWEB_CMD_REQ = 0x302,                            // AppwebCmdSig_t, command 1 conn, 2 stat
  APPWEB_UPDATE_VIRTUAL_CVN_ACCOUNTS_REQ = 0x303,    // AppwebCmdSig_t: rebuild the site routes
  APPWEB_TIMER_UPDATE_VIRTUAL_CVN_ACCOUNTS = 0x304,  // the debounce timer
  APPWEB_TIMER_SESSIONS = 0x305,                     // the sweep of idle web sockets
  APPWEB_ADJUST_CIPHERS_REQ = 0x306,  // AppwebCmdSig_t: a new TLS context after a web change
  APPWEB_SWEEP_REQ = 0x307,           // AppwebCmdSig_t: a connection came, the sweep runs again
};
enum AppwebCommand : uint32_t { APPWEB_CMD_CONN = 1, APPWEB_CMD_STAT = 2 };

// The four words of the module's command signals.
struct AppwebCmdSig_t {
  uint32_t signo;
  XqId_t queue;  // the queue the signal goes to
  uintptr_t command;
  uintptr_t spare;
};
// Sends a command signal of these four words to record.queue.
void appweb_send_signal(const AppwebCmdSig_t& record);

// Statistics counters of the web traffic, in KiB.
constexpr int32_t APPWEB_STAT_RX = 13;
constexpr int32_t APPWEB_STAT_TX = 14;
