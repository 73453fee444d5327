// Module NH. Until its own task is written, the generic supervised stub stands in.
#include "nh.h"

#include "module_stub.h"

XqId_t nh_queue = nullptr;

namespace {
HvnModuleStub g_stub{"NH", 30, &nh_queue};
}  // namespace

void nhInit() { module_stub_init(&g_stub); }
void nhStart() { module_stub_start(&g_stub); }
