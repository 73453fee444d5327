// Module ESM. Until its own task is written, the generic supervised stub stands in.
#include "esm.h"

#include "module_stub.h"

XqId_t esm_queue = nullptr;

namespace {
HvnModuleStub g_stub{"ESM", 30, &esm_queue};
}  // namespace

void esmInit() { module_stub_init(&g_stub); }
void esmStart() { module_stub_start(&g_stub); }
