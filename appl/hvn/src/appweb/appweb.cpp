// Module APPWEB. Until its own task is written, the generic supervised stub stands in.
#include "appweb.h"

#include "module_stub.h"

XqId_t appweb_queue = nullptr;

namespace {
HvnModuleStub g_stub{"APPWEB", 30, &appweb_queue};
}  // namespace

void appwebInit() { module_stub_init(&g_stub); }
void appwebStart() { module_stub_start(&g_stub); }
