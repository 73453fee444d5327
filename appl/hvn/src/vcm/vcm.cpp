// Module VCM. Until its own task is written, the generic supervised stub stands in.
#include "vcm.h"

#include "module_stub.h"

XqId_t vcm_queue = nullptr;

namespace {
HvnModuleStub g_stub{"VCM", 30, &vcm_queue};
}  // namespace

void vcmInit() { module_stub_init(&g_stub); }
void vcmStart() { module_stub_start(&g_stub); }
