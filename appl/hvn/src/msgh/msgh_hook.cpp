// The global-PPN hook, in a file of its own so that DS, which installs it, links nothing
// else of MSGH.
#include <atomic>

#include "msgh.h"
#include "msgh_internal.h"

namespace {
std::atomic<MsghGlobalPpnFn> g_global_ppn{nullptr};
}  // namespace

void msgh_set_global_ppn_fn(MsghGlobalPpnFn fn) { g_global_ppn.store(fn); }

namespace msgh {
uint32_t global_ppn(int32_t cvn_id, int64_t local_ppn, bool* hooked) {
  const MsghGlobalPpnFn fn = g_global_ppn.load();
  *hooked = fn != nullptr;
  return fn ? fn(cvn_id, local_ppn) : 0;
}
}  // namespace msgh
