// Console command "spy": key levels, level names, the event log, the trace file.
#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "spy.h"
#include "spy_internal.h"

namespace {

// Picks one action from the first word of the command and writes the answer through the log
// itself, under SPY_KEY_SPY at SPY_CONSOLE. Without a word it lists the keys. The perf test, -l
// and the option table are tried next, in that order, and only then is the word taken as a key: by
// name if it starts with a letter, else by number. Both key forms end in key_level, which shows or
// sets a level.
void out_key_row(int key) {
  spy_log(SPY_KEY_SPY, SPY_CONSOLE, " %2d | %-16s | %s", key, spy_key_name(key),
          spy_level_name(spy_get_level(key)));
}

void list_keys() {
  std::vector<int> keys;
  for (int i = SPY_KEY_CMD; i < spy_key_count(); ++i) keys.push_back(i);
  // Names sort in strcmp order, capitals before small letters, so the Idx column need not ascend.
  std::sort(keys.begin(), keys.end(),
            [](int a, int b) { return strcmp(spy_key_name(a), spy_key_name(b)) < 0; });
  spy_log(SPY_KEY_SPY, SPY_CONSOLE, "Idx | Key              | Level");
  spy_log(SPY_KEY_SPY, SPY_CONSOLE, "-------------------------------------------------");
  for (int k : keys) out_key_row(k);
}

void list_levels() {
  for (int l = SPY_INFO; l <= SPY_OFF; ++l)
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "%d => %s", l, spy_level_name(l));
}

void list_eventlog() {
  static spy_eventlog_entry_t entries[SPY_EVENTLOG_SIZE];  // console thread only
  spy_log(SPY_KEY_SPY, SPY_CONSOLE, "Event log:");
  // The entries are copied out under the event log's lock, which is released again before the
  // lines below are logged.
  int n = spy_eventlog_read(0, entries, SPY_EVENTLOG_SIZE, nullptr);
  for (int i = 0; i < n; ++i) {
    const spy_eventlog_entry_t& e = entries[i];
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "[%10u] %s %d %s %u %s", e.id, e.time, e.level, e.key,
            e.count, e.text);
  }
  spy_log(SPY_KEY_SPY, SPY_CONSOLE, "Event log: %d entr%s", n, n == 1 ? "y" : "ies");
}

// Takes a whole decimal number from -1000000 to 1000000, so callers can cast it to int without
// loss; "12x", an empty word and an overflowing value fail. *v is written even on failure.
bool parse_int(const char* s, long* v) {
  char* end = nullptr;
  errno = 0;
  *v = strtol(s, &end, 10);
  return end != s && *end == '\0' && errno == 0 && *v >= -1000000 && *v <= 1000000;
}

// "spy <key> [<level>]": the key is a name or an index; the level a number.
void key_level(const char* key_word, int key, int argc, char** argv) {
  if (key_word) {
    key = spy_find_key(key_word);
    if (key < 0) {
      spy_log(SPY_KEY_SPY, SPY_CONSOLE, "spy key '%s' not found", key_word);
      return;
    }
  } else if (key < 0 || key >= spy_key_count()) {
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "spy key '%d' not found", key);
    return;
  }
  if (argc < 3) {
    out_key_row(key);
    return;
  }
  long level;
  if (!parse_int(argv[2], &level) || level < -1) {
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "spy level '%s' invalid (-1 .. 6)", argv[2]);
    return;
  }
  if (!spy_set_level(key, static_cast<int>(level)))
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "spy key '%d' not found", key);
  else
    out_key_row(key);
}

struct Option {
  const char* word;
  void (*run)();
};
const Option kOptions[] = {
    {"-b", list_eventlog},
    {"-f", spy_trace_open},
    {"-d",
     [] {
       spy_log(SPY_KEY_SPY, SPY_CONSOLE, "setting all spy level to default");
       spy_set_level(SPY_KEY_ALL, -1);
     }},
};

void perf(int argc, char** argv) {
  long n;
  if (!parse_int(argv[2], &n) || n < 0) {
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "spy perf: count '%s' invalid", argv[2]);
    return;
  }
  // Counts down and includes the message being written: a count of 3 gives 3, 2, 1, and 0 writes
  // nothing.
  for (long i = n; i >= 1; --i)
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "spy performance test message: %s (%ld messages still to go)",
            argv[3], i);
}

}  // namespace

void spy_console_cmd(int argc, char** argv) {
  if (argc < 2) {
    list_keys();
    return;
  }
  // With any other number of words, "perf" falls through and is looked up as a key name.
  if (argc == 4 && strcmp(argv[1], "perf") == 0) {
    perf(argc, argv);
    return;
  }
  if (strcmp(argv[1], "-l") == 0) {
    list_levels();
    return;
  }
  for (const Option& o : kOptions) {
    if (strcmp(argv[1], o.word) == 0) {
      o.run();
      // The option word then counts as key 0: "spy -d 5" sets every key to 5.
      if (argc >= 3) key_level(nullptr, SPY_KEY_ALL, argc, argv);
      return;
    }
  }
  // The cast is needed because isalpha is undefined for negative char values. An empty word is no
  // letter either and ends as "not found" below.
  if (isalpha(static_cast<unsigned char>(argv[1][0]))) {
    key_level(argv[1], -1, argc, argv);
    return;
  }
  long key;
  if (!parse_int(argv[1], &key)) {
    spy_log(SPY_KEY_SPY, SPY_CONSOLE, "spy key '%s' not found", argv[1]);
    return;
  }
  key_level(nullptr, static_cast<int>(key), argc, argv);
}
