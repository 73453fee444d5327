// Change pushes to the web sessions (appweb_push.cpp), called by the APPWEB task for the
// store's notifications under the web mutex.
#pragma once
#include <cstdint>

#include "nh.h"

// NH_CREATED, NH_DELETED or NH_MODIFIED (signo) of component 1.
void handleQcnfModifiedDataSignal(const NhEvent_t& e, uint32_t signo);
// NH_EVENT_LOG of component 3: a new or updated entry, or the cleared log.
void handleEventLogModifiedDataSignal(const NhEvent_t& e);
