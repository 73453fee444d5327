// Module DS. Until its own task is written, the generic supervised stub stands in.
#include "ds.h"

#include "module_stub.h"
#include "nh.h"
#include "qacl.h"
#include "rh.h"

XqId_t ds_queue = nullptr;
DsTaskRecord_t ds_task_record{};

namespace {
HvnModuleStub g_stub{"DS", 30, &ds_queue};
}  // namespace

void dsInit() {
  module_stub_init(&g_stub);
  // QACL, NH and RH come earlier in the module table, so their queues exist now.
  ds_task_record = {"DS", 30, 8192, ds_queue, qacl_queue, nh_queue, rh_queue};
}
void dsStart() { module_stub_start(&g_stub); }
