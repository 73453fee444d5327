// Logging: one call with (key, level with flags, format, arguments). A line is written
// when the level reaches the key's level; SPY_LOG tests the level first so that a
// hidden message costs one comparison.
#pragma once
#include <atomic>
#include <cstdarg>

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
// Preset keys.
constexpr int SPY_KEY_ALL = 0;
constexpr int SPY_KEY_SPY = 1;
constexpr int SPY_KEY_CMD = 2;

// Current level of every key, read without a lock by SPY_LOG.
extern std::atomic<int> spy_key_level[SPY_MAX_KEYS];

int spy_register_key(const char* name, int default_level, int unused = 0);
int spy_find_key(const char* name);  // -1 when unknown
const char* spy_key_name(int key);
// Sets a key's level and persists it in the key's level file; key 0 sets every key.
bool spy_set_level(int key, int level);

void spy_log(int key, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void spy_log_errno(int key, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void spy_vlog(int key, int level, const char* fmt, va_list ap);

inline bool spy_enabled(int key, int level) {
  return level >= spy_key_level[key].load(std::memory_order_relaxed);
}
#define SPY_LOG(key, level, ...)                                    \
  do {                                                              \
    if (spy_enabled((key), (level))) spy_log((key), (level), __VA_ARGS__); \
  } while (0)

// Output sink for written lines (the console); set by the console module.
using SpyOutputFn = void (*)(int level, const char* line, size_t len);
void spy_set_output(SpyOutputFn fn);
void spy_init(const char* process_name);
