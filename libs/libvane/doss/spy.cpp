// Log keys, levels persisted per key, the log line and its way to the event log and
// the trace output.
#include "spy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "console.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "spy_internal.h"

// Shares its index with g_keys; kept apart and atomic so that the level test in SPY_LOG needs no
// lock.
std::atomic<int> spy_key_level[SPY_MAX_KEYS];

namespace {

struct SpyKey {
  char name[12];
  int default_level;
};
// The order must match SPY_KEY_ALL, SPY_KEY_SPY and SPY_KEY_CMD.
SpyKey g_keys[SPY_MAX_KEYS] = {{"ALL", 3}, {"SPY", 3}, {"CMD", 3}};
std::atomic<int> g_key_count{3};
// The line lock: key registration, the line counter and the order of the pieces of
// one multi-line message.
std::mutex g_line_mu;
std::atomic<spy_output_fcn_t> g_output{nullptr};
char g_process[64] = "hvn";

// Gives every slot level 3 during static initialisation; a zero-initialised slot would let even
// SPY_INFO through.
struct LevelInit {
  LevelInit() {
    for (auto& l : spy_key_level) l = 3;
  }
} g_level_init;

struct LevelInfo {
  const char* name;
  const char* mark;
};
// Indexed by level, the last entry being SPY_CONSOLE. Each mark must be exactly 7 characters wide,
// because spy_vlog copies 7 bytes and starts the body right behind them.
const LevelInfo kLevels[8] = {
    {"General Information", "       "},    {"Function Entry", " *     "},
    {"Normal Event", " **    "},           {"Minor Unexpected Event", " ***   "},
    {"Major Unexpected Event", " ****  "}, {"Fatal Error", " ***** "},
    {"Spy Trace Off", " ????? "},          {"", " !     "},
};

// Thread filter of the task console; 0 entries = no filter, -1 = every thread.
constexpr int kFilterMax = 20;
std::mutex g_filter_mu;
// Read without the mutex by spy_vlog as a quick test; the ids in g_filter are touched only with
// g_filter_mu held.
std::atomic<int> g_filter_count{0};
pid_t g_filter[kFilterMax];

pid_t own_tid() {
  static thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

bool thread_in_filter() {
  std::lock_guard<std::mutex> l(g_filter_mu);
  int n = g_filter_count.load();
  for (int i = 0; i < n; ++i)
    if (g_filter[i] == own_tid()) return true;
  return false;
}

std::string spy_dir() { return hvn::settings::path(std::string("/var/opt/") + g_process + "/spy"); }

// The fallback is used when the file is missing, is a symbolic link, is empty, does not start with
// a number or holds one outside -1000..1000. Text after the number is ignored, so "4\n" gives 4.
int read_level_file(const char* name, int fallback) {
  std::string p = spy_dir() + "/" + name;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fallback;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return fallback;
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long v = strtol(buf, &end, 10);
  if (end == buf || errno != 0 || v < -1000 || v > 1000) return fallback;
  return static_cast<int>(v);
}

// A missing spy folder means the level is simply not persisted.
void write_level_file(const char* name, int level) {
  std::string p = spy_dir() + "/" + name;
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%d\n", level);
  // A failed write is ignored: the new level already applies in memory and only its persistence is
  // lost.
  if (write(fd, buf, n) != n) {
  }
  close(fd);
}

// Stores a level; the file is rewritten only when the level changes.
void change_level(int key, int level) {
  if (spy_key_level[key].load() == level) return;
  spy_key_level[key] = level;
  write_level_file(g_keys[key].name, level);
}

// Time stamp of the wall clock, "YYYY/MM/DD hh:mm:ss.mmm" (23 characters); the date
// part is formatted once a second per thread.
void time_stamp(char* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  static thread_local time_t cached_sec = -1;
  static thread_local char cached[48];
  if (ts.tv_sec != cached_sec) {
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = ts.tv_sec;
  }
  memcpy(out, cached, 19);
  // 47 ms gives the digits 0, 4 and 7.
  int ms = static_cast<int>(ts.tv_nsec / 1000000);
  out[19] = '.';
  out[20] = static_cast<char>('0' + ms / 100);
  out[21] = static_cast<char>('0' + ms / 10 % 10);
  out[22] = static_cast<char>('0' + ms % 10);
}

constexpr int kStampLen = 23;
constexpr int kBodyStart = kStampLen + 7;

// Hands the line to the trace output piece by piece; continuation pieces start with
// "+" and blanks up to the column of the first piece's text.
void trace_pieces(int mapped, char* line, int text_col) {
  // Held over all pieces, so that lines of other threads cannot land between them.
  std::lock_guard<std::mutex> l(g_line_mu);
  char* p = line;
  bool first = true;
  for (;;) {
    char* nl = strchr(p, '\n');
    // A line feed at the very end is dropped, otherwise an empty continuation piece would follow.
    if (nl && nl[1] == '\0') *nl = '\0', nl = nullptr;
    if (nl) *nl = '\0';
    if (first) {
      spy_trace_output(mapped, p);
    } else {
      char cont[SPY_LINE_SIZE];
      // With text_col 36 a second piece becomes "+", 35 blanks and its text.
      int pad = std::min(text_col, static_cast<int>(sizeof cont) - 1);
      memset(cont, ' ', pad);
      cont[0] = '+';
      snprintf(cont + pad, sizeof cont - pad, "%s", p);
      spy_trace_output(mapped, cont);
    }
    if (!nl) break;
    first = false;
    p = nl + 1;
  }
}

}  // namespace

const char* spy_process_name() { return g_process; }

const char* spy_level_name(int level) {
  return level >= 0 && level <= 6 ? kLevels[level].name : "";
}

int spy_key_count() { return g_key_count.load(); }

// The process name is set first because the folder, the level files and the trace files are all
// derived from it. An empty or null name keeps the current one.
void spy_init(const char* process_name, spy_output_fcn_t output) {
  static std::once_flag once;
  if (process_name && *process_name) snprintf(g_process, sizeof g_process, "%s", process_name);
  std::call_once(once, [] {
    console_register_cmd("spy", spy_console_cmd, "set/display spy levels: [ <key #> <level #> ]");
    // openlog keeps the pointer instead of copying the text, so the name must stay in static
    // storage.
    openlog(g_process, 0, LOG_USER);
    console_add_default_cmd("spy -d");
  });
  if (strlen(g_process) <= 90) {
    std::string base = hvn::settings::path(std::string("/var/opt/") + g_process);
    mkdir(base.c_str(), 0750);
    mkdir(spy_dir().c_str(), 0750);
  }
  g_output = output;
  {
    // Only the preset keys are read again; a key registered earlier keeps the level found under
    // the process name of that moment.
    std::lock_guard<std::mutex> l(g_line_mu);
    for (int i = 0; i < 3; ++i)
      spy_key_level[i] = read_level_file(g_keys[i].name, g_keys[i].default_level);
  }
  spy_eventlog_reset();
  spy_trace_init(g_process);
}

// The name is cut before it is compared, so two names with the same first 9 letters share one key.
// A repeated registration returns the existing index and leaves its default and level alone.
int spy_register_key(const char* name, int default_level, int) {
  char up[SPY_KEY_NAME_MAX + 1];
  size_t n = 0;
  for (; name && name[n] && n < SPY_KEY_NAME_MAX; ++n)
    up[n] = static_cast<char>(toupper(static_cast<unsigned char>(name[n])));
  up[n] = '\0';
  std::lock_guard<std::mutex> l(g_line_mu);
  int count = g_key_count.load();
  for (int i = 0; i < count; ++i)
    if (strcmp(g_keys[i].name, up) == 0) return i;
  if (count >= SPY_MAX_KEYS - 1) return SPY_KEY_ALL;
  memcpy(g_keys[count].name, up, n + 1);
  g_keys[count].default_level = default_level;
  spy_key_level[count] = read_level_file(up, default_level);
  // Raised last, so that readers without the lock find only complete entries.
  g_key_count = count + 1;
  return count;
}

int spy_find_key(const char* name) {
  int count = g_key_count.load();
  for (int i = SPY_KEY_CMD; i < count; ++i)
    if (strcasecmp(g_keys[i].name, name) == 0) return i;
  return -1;
}

const char* spy_key_name(int key) {
  if (key < 0 || key >= g_key_count.load()) return "???";
  return g_keys[key].name;
}

int spy_get_level(int key) {
  if (key < 0 || key >= SPY_MAX_KEYS) return SPY_OFF;
  return spy_key_level[key].load();
}

bool spy_set_level(int key, int level) {
  std::lock_guard<std::mutex> l(g_line_mu);
  int count = g_key_count.load();
  if (key < 0 || key >= count) return false;
  if (level > SPY_OFF) level = SPY_OFF;
  if (key != SPY_KEY_ALL) {
    change_level(key, level == -1 ? g_keys[key].default_level : level);
    return true;
  }
  // Key 0 writes the level to each registered key, itself included; with -1 each one gets its own
  // default.
  for (int i = 0; i < count; ++i) change_level(i, level == -1 ? g_keys[i].default_level : level);
  if (level == -1) kxp_mutex_filter_clear();  // the defaults trace no mutex either
  return true;
}

void spy_set_thread_filter(const pid_t* tids, int count) {
  std::lock_guard<std::mutex> l(g_filter_mu);
  if (count < 0) {
    g_filter_count = -1;
    return;
  }
  count = std::min(count, kFilterMax);
  for (int i = 0; i < count; ++i) g_filter[i] = tids[i];
  g_filter_count = count;
}

// Builds the line in one fixed buffer as stamp, mark, optional task name, key and text, then
// offers it to the console redirect, the output function, the event log and the trace in that
// order.
void spy_vlog(int key, int value, const char* fmt, va_list ap) {
  if (key < 0 || key >= SPY_MAX_KEYS) key = SPY_KEY_ALL;
  const int key_level = spy_key_level[key].load(std::memory_order_relaxed);
  // The flags are still in value, so a flagged message passes at ordinary levels: SPY_INFO with
  // SPY_FLAG_EVENTLOG is 0x8000, far above 6. It can reach the event log although its key hides
  // it; the trace tests the bare level again at the end.
  if (value < key_level) return;
  int filter = g_filter_count.load(std::memory_order_relaxed);
  if (filter < 0) {
    value |= SPY_FLAG_TASK;
  } else if (filter > 0 && value <= SPY_OFF) {
    if (!thread_in_filter()) return;
    value |= SPY_FLAG_TASK;
  }
  const int low = value & 0xff;
  // SPY_OFF and unknown low bytes are passed on as SPY_FATAL.
  const int mapped = (low <= SPY_FATAL || low == SPY_CONSOLE) ? low : SPY_FATAL;

  char line[SPY_LINE_SIZE];
  time_stamp(line);
  memcpy(line + kStampLen, low <= 7 ? kLevels[low].mark : kLevels[6].mark, 7);
  int pos = kBodyStart;
  if (value & SPY_FLAG_TASK)
    pos += snprintf(line + pos, sizeof line - pos, "t: %-10s ", XtGetOwnName());
  pos += snprintf(line + pos, sizeof line - pos, "%-4s: ", g_keys[key].name);
  // snprintf returns the length it wanted, not what it wrote, so pos is limited before it serves
  // as an index.
  pos = std::min(pos, static_cast<int>(SPY_LINE_MAX));
  const int text_col = pos;
  int m = vsnprintf(line + pos, SPY_LINE_MAX + 1 - pos, fmt, ap);
  if (m <= 0) return;
  // For the same reason a text of 1000 characters starting at 36 ends at 797, not 1036.
  int n = std::min(pos + m, static_cast<int>(SPY_LINE_MAX));
  while (n > text_col && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  line[n] = '\0';
  // Texts from sites, clients and files end up in log lines: a carriage return, an escape
  // sequence or another control character must not forge or hide a line on a terminal.
  // A line feed stays: the trace shows what follows it as a continuation line.
  for (int i = text_col; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) line[i] = '?';
  }

  // A line taken over by the redirect goes nowhere else.
  if (low == SPY_CONSOLE && console_redirect_line(line, static_cast<size_t>(n))) return;
  const int mapped_value = (value & ~0xff) | mapped;
  if (spy_output_fcn_t out = g_output.load(); out && mapped_value >= key_level)
    out(mapped_value, line + kBodyStart);
  if (value & SPY_FLAG_EVENTLOG)
    spy_eventlog_add(mapped, line, g_keys[key].name, line + kBodyStart);
  if (mapped >= key_level) trace_pieces(mapped, line, text_col);
}

void spy_log(int key, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  spy_vlog(key, level, fmt, ap);
  va_end(ap);
}

void spy_log_errno(int key, int level, const char* fmt, ...) {
  // Saved before any other call can change errno.
  int e = errno;
  char err[128];
  // The GNU form may return a fixed text and leave err unused, so only the returned pointer is
  // valid.
  const char* et = strerror_r(e, err, sizeof err);
  char format[SPY_LINE_SIZE];
  snprintf(format, sizeof format, "%s: ", fmt);
  char text[SPY_LINE_SIZE];
  va_list ap;
  va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  // The finished text is passed as an argument, so a percent sign in it is not taken as a format
  // again.
  spy_log(key, level, "%s%s", text, et);
}
