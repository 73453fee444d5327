#include "stat_console.h"

#include <errno.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

const console_subcmd_t* stat_subcmd_find(const console_subcmd_t* table, const char* word,
                                         bool whole_word) {
  size_t n = strlen(word);
  if (n == 0) return nullptr;
  for (const console_subcmd_t* s = table; s->name; ++s) {
    if (strlen(s->name) < n || strncasecmp(s->name, word, n) != 0) continue;
    if (whole_word && s->name[n] != '\0' && s->name[n] != ' ') continue;
    return s;
  }
  return nullptr;
}

void stat_subcmd_run(const console_subcmd_t* table, int argc, char** argv, bool whole_word,
                     const char* title) {
  const console_subcmd_t* s = argc >= 2 ? stat_subcmd_find(table, argv[1], whole_word) : nullptr;
  if (s) {
    s->handler(argc - 1, argv + 1);
    return;
  }
  console_printf("%s", title);
  console_subcmd_help(table, argv[0]);
}

bool stat_parse_long(const char* word, int base, long* value) {
  if (!word || !*word) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(word, &end, base);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}
