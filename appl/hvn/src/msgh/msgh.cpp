// Module MSGH. Until its own task is written, the generic supervised stub stands in.
#include "msgh.h"

#include "module_stub.h"

XqId_t msgh_queue = nullptr;

namespace {
HvnModuleStub g_stub{"MSGH", 30, &msgh_queue};
}  // namespace

void msghInit() { module_stub_init(&g_stub); }
void msghStart() { module_stub_start(&g_stub); }
