// Module QACL. Until its own task is written, the generic supervised stub stands in.
#include "qacl.h"

#include "module_stub.h"

XqId_t qacl_queue = nullptr;

namespace {
HvnModuleStub g_stub{"QACL", 30, &qacl_queue};
}  // namespace

void qaclInit() { module_stub_init(&g_stub); }
void qaclStart() { module_stub_start(&g_stub); }
