// Module QCM. Until its own task is written, the generic supervised stub stands in.
#include "qcm.h"

#include "module_stub.h"

XqId_t qcm_queue = nullptr;

namespace {
HvnModuleStub g_stub{"QCM", 30, &qcm_queue};
}  // namespace

void qcmInit() { module_stub_init(&g_stub); }
void qcmStart() { module_stub_start(&g_stub); }
