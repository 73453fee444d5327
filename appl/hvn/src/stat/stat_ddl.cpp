#include "stat_ddl.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "spy.h"
#include "stat_console.h"

namespace {

bool list_matches(const DdlList_t* l, uint32_t value) {
  for (int i = 0; i < l->count; ++i) {
    uint32_t v = l->values[i];
    if (v == value || (v == DDL_WILDCARD && (value & DDL_WILDCARD) == DDL_WILDCARD)) return true;
  }
  return false;
}

// Adds one value in order; a present value or a full list leaves the list as it is.
// False when the list is full (no later value can go in either).
bool list_add(DdlList_t* l, uint32_t value) {
  uint32_t* end = l->values + l->count;
  uint32_t* at = std::lower_bound(l->values, end, value);
  if (at != end && *at == value) return true;
  if (l->count >= DDL_MAX_VALUES) return false;
  std::move_backward(at, end, end + 1);
  *at = value;
  ++l->count;
  return true;
}

// Removes every value from lo to hi.
void list_del(DdlList_t* l, uint32_t lo, uint32_t hi) {
  uint32_t* end = std::remove_if(l->values, l->values + l->count,
                                 [&](uint32_t v) { return v >= lo && v <= hi; });
  l->count = static_cast<int32_t>(end - l->values);
}

void list_show(int key, const DdlList_t* l) {
  for (int i = 0; i < l->count; ++i)
    spy_log(key, SPY_CONSOLE, "%s: 0x%-6X - %-6d", l->name, l->values[i],
            static_cast<int>(l->values[i]));
}

// One value: hexadecimal, or decimal after "z"/"Z"; only 32-bit values.
bool parse_value(const std::string& text, uint32_t* value) {
  long v;
  bool ok = !text.empty() && (text[0] == 'z' || text[0] == 'Z')
                ? stat_parse_long(text.c_str() + 1, 10, &v)
                : stat_parse_long(text.c_str(), 16, &v);
  if (!ok || v < 0 || v > 0xFFFFFFFFL) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// A word is one value ("5", "z26") or a range ("1-3"); false when it is neither.
bool parse_range(const char* word, uint32_t* lo, uint32_t* hi) {
  std::string w(word);
  size_t dash = w.find('-', 1);
  if (dash == std::string::npos) {
    if (!parse_value(w, lo)) return false;
    *hi = *lo;
    return true;
  }
  return parse_value(w.substr(0, dash), lo) && parse_value(w.substr(dash + 1), hi);
}

void help(int key, const char* prefix, const char* word) {
  spy_log(key, SPY_CONSOLE, "Valid commands:");
  spy_log(key, SPY_CONSOLE, "%s incadd [%s]    Insert %s (hex) in INCLUDE list", prefix, word,
          word);
  spy_log(key, SPY_CONSOLE, "%s exadd  [%s]    Insert %s (hex) in EXCLUDE list", prefix, word,
          word);
  spy_log(key, SPY_CONSOLE, "%s del    [%s]    Delete %s (hex) in BOTH lists", prefix, word, word);
  spy_log(key, SPY_CONSOLE, "%s clear          Clear  BOTH lists", prefix);
  spy_log(key, SPY_CONSOLE, "%s show           Show   BOTH lists", prefix);
}

}  // namespace

bool ddlIsValueInFilter(const DdlList_t* inc, const DdlList_t* ex, uint32_t value) {
  if (inc->count > 0) return list_matches(inc, value);
  return !list_matches(ex, value);
}

void ddlParamListFunction(int key, int argc, char** argv, DdlList_t* inc, DdlList_t* ex,
                          const char* prefix, const char* word, XmId_t mutex) {
  char action = argc >= 2 ? static_cast<char>(tolower(static_cast<unsigned char>(argv[1][0]))) : 0;
  if (action == 0 || !strchr("iedcs", action)) {
    help(key, prefix, word);
    return;
  }
  if (XM_WAIT(mutex, XT_FOREVER) != KXP_OK) return;
  DdlList_t* target = action == 'i' ? inc : action == 'e' ? ex : nullptr;
  for (int i = 2; i < argc && (action == 'i' || action == 'e' || action == 'd'); ++i) {
    uint32_t lo, hi;
    if (!parse_range(argv[i], &lo, &hi)) {
      spy_log(key, SPY_CONSOLE, "%s: invalid value '%s'", prefix, argv[i]);
      continue;
    }
    if (!target) {
      list_del(inc, lo, hi);
      list_del(ex, lo, hi);
      continue;
    }
    // Adding stops once the list is full, so a huge range cannot hold the console.
    for (uint64_t v = lo; v <= hi; ++v)
      if (!list_add(target, static_cast<uint32_t>(v))) break;
  }
  if (action == 'c') inc->count = ex->count = 0;
  if (target != ex) list_show(key, inc);
  if (target != inc) list_show(key, ex);
  XM_POST(mutex);
}
