// The one place where the per-site counters meet NH: the registration for changes of
// the site connection records and the callback that hands them to cvnStatOnSiteChange.
#include "cvnstat.h"
#include "nh.h"
#include "stat.h"

namespace {
constexpr int32_t kSiteConnectionGroup = 8;
}

int cvnStatNhConnectionCB(const NhEvent_t* event) {
  if (!event) return 0;
  cvnStatOnSiteChange(event->group, event->mod_flags[0], nhEventData(event), event->length);
  return 0;  // handled here: no copy to the STAT queue
}

void cvnstat_nh_register() {
  NhRegistration_t reg{};
  reg.process = stat_queue;
  reg.comp = NH_COMP_CNF;
  reg.group = kSiteConnectionGroup;
  reg.element = -1;
  reg.callback = cvnStatNhConnectionCB;
  reg.process_name = "STAT";
  reg.callback_name = "cvnStatNhConnectionCB";
  nhRegister(&reg);
}
