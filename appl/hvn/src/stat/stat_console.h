// Console helpers shared by the "stat" and "cvnStat" commands.
#pragma once
#include "console.h"

// Parses a whole word as a number in the base; false for anything else.
bool stat_parse_long(const char* word, int base, long* value);
