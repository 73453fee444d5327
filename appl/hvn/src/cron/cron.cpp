// Module CRON. Until its own task is written, the generic supervised stub stands in.
#include "cron.h"

#include "module_stub.h"

XqId_t cron_queue = nullptr;

namespace {
HvnModuleStub g_stub{"CRON", 30, &cron_queue};
}  // namespace

void cronInit() { module_stub_init(&g_stub); }
void cronStart() { module_stub_start(&g_stub); }
