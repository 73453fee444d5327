// Module QACL. Until its own task is written, the generic supervised stub stands in for
// it; the message catalogue and its proxies are built at init, before any task runs.
#include "qacl.h"

#include "module_stub.h"
#include "qacl_proxy.h"

XqId_t qacl_queue = nullptr;

namespace {
HvnModuleStub g_stub{"QACL", 30, &qacl_queue};
}  // namespace

void qaclInit() {
  module_stub_init(&g_stub);
  (void)Qacl::init_proxies();
}
void qaclStart() { module_stub_start(&g_stub); }
