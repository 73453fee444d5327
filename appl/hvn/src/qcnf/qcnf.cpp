// Module QCNF: the configuration store's entry points in the module table.
#include "qcnf.h"

#include <cstring>

#include "console.h"
#include "doss.h"
#include "qcnf_core_int.h"
#include "spy.h"

namespace {
XtId_t g_task{};
XtId_t g_writer{};

// The attribute block starts zeroed and the copy stops one byte short of the field, so a long name
// is cut but stays terminated. The new task's id goes into the caller's variable.
void create_task(const char* name, uint8_t priority, XtEntry_t body, XtId_t* id) {
  XtAttr_t ta{};
  strncpy(ta.name, name, sizeof ta.name - 1);
  ta.priority = priority;
  ta.stack_size = 8192;
  if (XtCreate(&ta, body, nullptr, id) != KXP_OK)
    SPY_LOG(qcnf_get_log_module(), SPY_FATAL, "task %s not created", name);
}
}  // namespace

// Creates the store core before the queue and the console commands; the tasks start separately, in
// qcnfStart().
void qcnfInit() {
  qcnf_core_create();
  XqAttr_t qa{};
  strncpy(qa.name, "QCNF", sizeof qa.name - 1);
  if (XqCreate(&qa, &qcnf_queue) != KXP_OK) dossFatalError("queue QCNF not created");
  console_register_cmd("qcnf", qcnf_cmd, "Show configuration parameters");
  console_register_cmd("uptime", qcnf_uptime_cmd, "Displays Cellvane Manager uptime");
}

void qcnfStart() {
  create_task("QCNF", 50, qcnf_task, &g_task);
  create_task("QCNFS", 40, qcnf_writer_task, &g_writer);
}
