// Include and exclude lists of values (the monitor filter of "stat id") with their
// console editor.
#pragma once
#include <cstdint>

#include "kxp.h"

constexpr int DDL_MAX_VALUES = 20;
// A list value that stands for every value with all of its bits set.
constexpr uint32_t DDL_WILDCARD = 0xE0000;

struct DdlList_t {
  const char* name;  // "IncId", "ExId "
  int32_t count;
  uint32_t values[DDL_MAX_VALUES];  // ascending, unsigned order
};

// Filter test: with a non-empty include list the value must be in it; otherwise it must
// not be in the exclude list. The caller holds the lists' mutex.
bool ddlIsValueInFilter(const DdlList_t* inc, const DdlList_t* ex, uint32_t value);

// Console editor: argv[0] is the command word ("id"), argv[1] the action (only its first
// letter counts: i(ncadd), e(xadd), d(el), c(lear), s(how)), then values: hexadecimal, or
// decimal after "z"; "a-b" stands for a..b when a <= b. Runs under the mutex.
void ddlParamListFunction(int key, int argc, char** argv, DdlList_t* inc, DdlList_t* ex,
                          const char* prefix, const char* word, XmId_t mutex);
