// Generic supervised module: until a module's own task is written, this stands in for
// it. Its init registers the log key and creates the named queue, its start creates
// the task, which answers HVN_INIT with HVN_INIT_ACK and HVN_TERM with HVN_TERM_ACK.
// HVN_STUB_ACK (settings) lets a test make a stub acknowledge late, never or twice.
#pragma once
#include <cstdint>

#include "kxp.h"

struct HvnModuleStub {
  const char* name;       // log key, queue and task name
  uint8_t priority;       // task priority
  XqId_t* queue;          // the module's queue variable, read by the supervisor
  int key = -1;           // log key
  XtId_t task{};
};

void module_stub_init(HvnModuleStub* m);
void module_stub_start(HvnModuleStub* m);

// The HVN_INIT_ACK of a module to MAIN, late, never or twice as HVN_STUB_ACK asks for the
// module: a real module answers through this too, so the supervisor's tests keep a task to
// slow down.
void module_init_ack(const char* name, XqId_t queue, int key);
