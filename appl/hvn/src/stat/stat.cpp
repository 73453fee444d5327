// Module STAT. Until its own task is written, the generic supervised stub stands in.
#include "stat.h"

#include "module_stub.h"

XqId_t stat_queue = nullptr;

namespace {
HvnModuleStub g_stub{"STAT", 30, &stat_queue};
}  // namespace

void statInit() { module_stub_init(&g_stub); }
void statStart() { module_stub_start(&g_stub); }
