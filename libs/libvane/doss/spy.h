// Logging: one call with (key, level with flags, format, arguments). A line is written
// when the level reaches the key's level; SPY_LOG tests the level first so that a
// hidden message costs one comparison.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum SpyLevel : int {
  SPY_INFO = 0,     // "General Information"
  SPY_FUNC = 1,     // "Function Entry"
  SPY_NORMAL = 2,   // "Normal Event"
  SPY_MINOR = 3,    // "Minor Unexpected Event"
  SPY_MAJOR = 4,    // "Major Unexpected Event"
  SPY_FATAL = 5,    // "Fatal Error"
  SPY_OFF = 6,      // "Spy Trace Off"
  SPY_CONSOLE = 7,  // console output
};
constexpr int SPY_FLAG_TASK = 0x4000;
constexpr int SPY_FLAG_EVENTLOG = 0x8000;
constexpr int SPY_MAX_KEYS = 100;
constexpr int SPY_KEY_NAME_MAX = 9;
constexpr size_t SPY_LINE_SIZE = 800;
constexpr size_t SPY_LINE_MAX = 797;  // characters of one built line
// Preset keys.
constexpr int SPY_KEY_ALL = 0;
constexpr int SPY_KEY_SPY = 1;
constexpr int SPY_KEY_CMD = 2;

// Current level of every key, read without a lock by SPY_LOG.
extern std::atomic<int> spy_key_level[SPY_MAX_KEYS];

// Receives the line body (from the task name on) of every traced line.
using spy_output_fcn_t = void (*)(int level, const char* body);

// Registers a key (upper-cased, cut to 9 characters); the level persisted for that
// name overrides the default. A full table gives 0 ("ALL").
int spy_register_key(const char* name, int default_level, int unused = 0);
int spy_find_key(const char* name);  // from index 2 on; -1 when unknown
const char* spy_key_name(int key);
int spy_get_level(int key);
int spy_key_count();
// Sets a key's level (-1: its default, above 6: 6) and persists it in the key's level
// file; key 0 sets every key. false for a key that is not registered.
bool spy_set_level(int key, int level);
// Level name for listings ("General Information" ...), "" outside 0..6.
const char* spy_level_name(int level);

void spy_log(int key, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void spy_log_errno(int key, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void spy_vlog(int key, int level, const char* fmt, va_list ap);

inline bool spy_enabled(int key, int level) {
  return level >= spy_key_level[key].load(std::memory_order_relaxed);
}
#define SPY_LOG(key, level, ...)                                           \
  do {                                                                     \
    if (spy_enabled((key), (level))) spy_log((key), (level), __VA_ARGS__); \
  } while (0)

// Start of logging: on the first call registers "spy" and creates the spy folder;
// on every call empties the event log and restarts the trace files.
void spy_init(const char* process_name, spy_output_fcn_t output = nullptr);
// The level-file folder ("/var/opt/<process>/spy" under HVN_ROOT).
const char* spy_process_name();

// Thread filter of the task console: only listed threads (kernel thread ids) log
// unflagged messages below console output. count -1 lets every thread through with
// its task name added; count 0 clears the filter.
void spy_set_thread_filter(const pid_t* tids, int count);

// ---- event log: a ring of the 100 newest flagged messages ----
constexpr int SPY_EVENTLOG_SIZE = 100;
struct spy_eventlog_entry_t {
  uint32_t id;     // running number since the last clear
  int32_t level;   // mapped message level
  uint32_t count;  // identical messages this entry stands for; 0 = empty slot
  char time[24];   // newest occurrence, "YYYY/MM/DD hh:mm:ss.mmm"
  char key[10];
  char text[802];  // the line body
};
using spy_eventlog_fcn_t = void (*)(spy_eventlog_entry_t entry);
// Copies entries from first_id on (or from the oldest kept) in id order; sets
// *next_id (may be NULL) to the last copied id + 1 when something was copied.
int spy_eventlog_read(uint32_t first_id, spy_eventlog_entry_t* out, int max, uint32_t* next_id);
void spy_eventlog_clear();
void spy_eventlog_set_fcn(spy_eventlog_fcn_t fcn);

// ---- trace files (process name + "_trace_" + date + part, in the working directory) ----
void spy_trace_init(const char* process_name);
void spy_trace_open();
// Writes one traced piece to the console and the trace file; called with the line
// lock held.
void spy_trace_output(int level, const char* piece);
// Writes buffered trace lines to the file (fatal paths, tests).
void spy_trace_flush();
// Current trace file name, "" when none is open.
void spy_trace_current(char* buf, size_t size);
