// RH's trace lines: each begins with "[%04d][%02d|%02d]" (global PPN, CVN id, a local id
// or 0) and is narrowed by the device selection dev1/dev2 of the "rh" command.
#pragma once
#include <atomic>
#include <cstdint>

#include "rh.h"
#include "spy.h"

// The device selection: global PPNs, 0 = not set. Plain words: the console writes them
// while the RH and NH tasks read them.
extern std::atomic<int32_t> rhTraceDev1;
extern std::atomic<int32_t> rhTraceDev2;

// Lines of level 3 and above always pass; lower ones when no device is selected or the
// line's global PPN is a selected one, so a line without a handset (PPN 0) passes while
// either selection is free.
bool rh_traceAdmits(int level, int64_t globPPN);

// One RH trace line; fmt follows the prefix (" >> ..."), level may carry SPY_FLAG_EVENTLOG.
#define RH_TRACE(level, ppn, cvn, loc, fmt, ...)                                        \
  do {                                                                                  \
    if (spy_enabled(rhLogKey, (level)&0xFF) &&                                          \
        rh_traceAdmits((level)&0xFF, static_cast<int64_t>(ppn)))                        \
      spy_log(rhLogKey, (level), "[%04d][%02d|%02d]" fmt, static_cast<int>(ppn),        \
              static_cast<int>(cvn), static_cast<int>(loc) __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
