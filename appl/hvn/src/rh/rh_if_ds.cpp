// DS's holding queries (see rh_if_ds.h).
#include "rh_if_ds.h"

#include "doss.h"
#include "ds.h"
#include "rh.h"
#include "rh_container.h"

namespace {

// "ds test ..." of a test build (rh_if_ds_setTestCommand); none in a delivered program.
RhIfDsTestCommand g_testCommand = nullptr;

// The type the lookup finds, fatal unless the caller holds "DSvsRH"; a transaction waiting
// in WAIT holds nothing yet.
template <class Lookup>
uint32_t holding(Lookup lookup) {
  if (!dsRh_holdsInterlock())
    dossFatalError("RH: a holding query without \"DSvsRH\" held (%s:%d)", __FILE__, __LINE__);
  rhTransState state = rhTransState::WAIT;
  const rhTransType type = lookup(&state);
  return state == rhTransState::WAIT ? 0 : static_cast<uint32_t>(type);
}

}  // namespace

uint32_t rh_if_ds_transByGlobPPN(uint32_t globPPN) {
  return holding(
      [&](rhTransState* s) { return rhTransContainer.getTransTypeState(globPPN, 0, s); });
}

uint32_t rh_if_ds_transByGlobUID(uint32_t globUID) {
  return holding(
      [&](rhTransState* s) { return rhTransContainer.getTransTypeState(0, globUID, s); });
}

uint32_t rh_if_ds_transByIpei(const char* ipei) {
  return holding([&](rhTransState* s) {
    if (!rhTransContainer.findLockedIpei(ipei)) return rhTransContainer.findTransByIpei(ipei, s);
    *s = rhTransState::IDLE;  // a lock holds from its start
    return rhTransType::LOCKED_DEVICE;
  });
}

uint32_t rh_if_ds_transByNumber(const char* number) {
  return holding([&](rhTransState* s) { return rhTransContainer.findTransByNumber(number, s); });
}

void rh_if_ds_setTestCommand(RhIfDsTestCommand command) { g_testCommand = command; }

void rh_if_ds_register() {
  const DsRhQueries q{rh_if_ds_transByGlobPPN, rh_if_ds_transByGlobUID, rh_if_ds_transByIpei,
                      rh_if_ds_transByNumber, g_testCommand};
  dsRh_registerQueries(&q, rh_queue);
}
