// The process: start-up values, module table and supervisor.
#pragma once
#include <cstdint>

#include "kxp.h"

// Start-up values filled by main before the first module init; read by the supervisor.
struct HvnStartValues {
  uint8_t daemon = 0;
  char config_path[256] = {};
  uint16_t http_port = 0;
  uint16_t https_port = 0;
  uint16_t qaxi_port = 12623;
  uint16_t qaxis_port = 12624;
  uint8_t ssl = 1;
};
extern HvnStartValues hvn_start_values;
extern int hvn_main_key;
extern XsId_t hvn_main_cmd_sem;

struct HvnModuleEntry_t {
  void (*init)();
  void (*start)();
};
extern const HvnModuleEntry_t hvn_module_table[];
void hvn_init_modules();
// What the program adds to the modules before their init: nothing in the delivered program
// (hvn_extras.cpp); the test consoles in the test build's hvn_test (testsupport).
void hvn_add_extras();
void hvn_start_modules();

// Runs the supervisor loop on the calling thread; returns the process's exit status
// once a stop was requested and every task has acknowledged HVN_TERM.
int hvn_main_loop();
void hvn_cmd(int argc, char** argv);
