// Module QAXI. Until its own task is written, the generic supervised stub stands in.
#include "vni.h"

#include "module_stub.h"

XqId_t vni_queue = nullptr;

namespace {
HvnModuleStub g_stub{"QAXI", 55, &vni_queue};
}  // namespace

void vniInit() { module_stub_init(&g_stub); }
void vniStartS() { module_stub_start(&g_stub); }
