// Module QC. Until its own task is written, the generic supervised stub stands in.
#include "qc.h"

#include "module_stub.h"

XqId_t qc_queue = nullptr;

namespace {
HvnModuleStub g_stub{"QC", 30, &qc_queue};
}  // namespace

void qcInit() { module_stub_init(&g_stub); }
void qcStart() { module_stub_start(&g_stub); }
