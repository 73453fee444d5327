// Module QCNF. Until its own task is written, the generic supervised stub stands in.
#include "qcnf.h"

#include "module_stub.h"

XqId_t qcnf_queue = nullptr;

namespace {
HvnModuleStub g_stub{"QCNF", 50, &qcnf_queue};
}  // namespace

void qcnfInit() { module_stub_init(&g_stub); }
void qcnfStart() { module_stub_start(&g_stub); }
