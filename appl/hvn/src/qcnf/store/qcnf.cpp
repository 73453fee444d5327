// Module QCNF: the configuration store's entry points in the module table.
#include "qcnf.h"

#include <cstring>

#include "console.h"
#include "doss.h"
#include "qcnf_core_int.h"
#include "qcnf_notify_pool.h"
#include "qcnf_pp.h"
#include "spy.h"

namespace {
XtId_t g_task{};
XtId_t g_writer{};
}  // namespace

void qcnfInit() {
  qcnf_core_create();
  // Memory of the notifications and the PP indexes made resident before the first change.
  qcnf_notify_prepare();
  qcnf_pp_init();
  // Without its queue the store cannot take part in the start-up at all.
  if (XqCreateNamed("QCNF", 0, &qcnf_queue, qcnf_get_log_module()) != KXP_OK)
    dossFatalError("queue QCNF not created");
  console_register_cmd("qcnf", qcnf_cmd, "Show configuration parameters");
  console_register_cmd("uptime", qcnf_uptime_cmd, "Displays Cellvane Manager uptime");
}

void qcnfStart() {
  (void)XtCreateNamed("QCNF", 50, qcnf_task, nullptr, &g_task, qcnf_get_log_module());
  (void)XtCreateNamed("QCNFS", 40, qcnf_writer_task, nullptr, &g_writer, qcnf_get_log_module());
}
