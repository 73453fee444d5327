// Module RH. Until its own task is written, the generic supervised stub stands in, and the
// stand-in of its transaction container answers DS.
#include "rh.h"

#include "module_stub.h"
#include "rh_standin.h"

XqId_t rh_queue = nullptr;

namespace {
HvnModuleStub g_stub{"RH", 50, &rh_queue};
}  // namespace

void rhInit() {
  module_stub_init(&g_stub);
  rhStandin_register();
}
void rhStart() { module_stub_start(&g_stub); }
