/*
 * Accepts a word as a number only when strtol converts all of it without a range error.
 */
#include "stat_console.h"

#include <errno.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

bool stat_parse_long(const char* word, int base, long* value) {
  if (!word || !*word) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(word, &end, base);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}
