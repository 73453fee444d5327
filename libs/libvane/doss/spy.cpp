// Log keys, levels persisted per key, and the log line.
#include "spy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "hvn_settings.h"
#include "kxp.h"

std::atomic<int> spy_key_level[SPY_MAX_KEYS];

namespace {

struct SpyKey {
  char name[12];
  int default_level;
};
SpyKey g_keys[SPY_MAX_KEYS] = {{"ALL", 3}, {"SPY", 3}, {"CMD", 3}};
int g_key_count = 3;
std::mutex g_key_mu;
std::mutex g_out_mu;  // lines are written whole, one at a time
SpyOutputFn g_output = nullptr;
std::string g_process = "hvn";

struct LevelInit {
  LevelInit() {
    for (auto& l : spy_key_level) l = 3;
  }
} g_level_init;

const char* kMarks[] = {"       ", " *     ", " **    ", " ***   ",
                        " ****  ", " ***** ", " ????? ", " !     "};

std::string level_dir() { return hvn::settings::path("/var/opt/" + g_process + "/spy"); }

int read_level_file(const char* name, int fallback) {
  std::string p = level_dir() + "/" + name;
  FILE* f = fopen(p.c_str(), "r");
  if (!f) return fallback;
  int v;
  int n = fscanf(f, "%d", &v);
  fclose(f);
  return n == 1 ? v : fallback;
}

void write_level_file(const char* name, int level) {
  std::string dir = level_dir();
  mkdir(hvn::settings::path("/var/opt/" + g_process).c_str(), 0770);
  mkdir(dir.c_str(), 0750);
  std::string p = dir + "/" + name;
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%d\n", level);
  if (write(fd, buf, n) != n) {
  }
  close(fd);
}

}  // namespace

void spy_init(const char* process_name) {
  if (process_name && *process_name) g_process = process_name;
  std::lock_guard<std::mutex> l(g_key_mu);
  for (int i = 0; i < g_key_count; ++i)
    spy_key_level[i] = read_level_file(g_keys[i].name, g_keys[i].default_level);
}

void spy_set_output(SpyOutputFn fn) {
  std::lock_guard<std::mutex> l(g_out_mu);
  g_output = fn;
}

int spy_register_key(const char* name, int default_level, int) {
  std::lock_guard<std::mutex> l(g_key_mu);
  for (int i = 0; i < g_key_count; ++i)
    if (strcasecmp(g_keys[i].name, name) == 0) return i;
  if (g_key_count >= SPY_MAX_KEYS - 1) return SPY_KEY_SPY;
  int k = g_key_count++;
  snprintf(g_keys[k].name, sizeof g_keys[k].name, "%.9s", name);
  g_keys[k].default_level = default_level;
  spy_key_level[k] = read_level_file(g_keys[k].name, default_level);
  return k;
}

int spy_find_key(const char* name) {
  std::lock_guard<std::mutex> l(g_key_mu);
  for (int i = 0; i < g_key_count; ++i)
    if (strcasecmp(g_keys[i].name, name) == 0) return i;
  return -1;
}

const char* spy_key_name(int key) {
  if (key < 0 || key >= SPY_MAX_KEYS) return "???";
  return g_keys[key].name;
}

bool spy_set_level(int key, int level) {
  std::lock_guard<std::mutex> l(g_key_mu);
  if (key < 0 || key >= g_key_count) return false;
  if (key == SPY_KEY_ALL) {
    for (int i = 0; i < g_key_count; ++i) {
      spy_key_level[i] = level;
      write_level_file(g_keys[i].name, level);
    }
  } else {
    spy_key_level[key] = level;
    write_level_file(g_keys[key].name, level);
  }
  return true;
}

void spy_vlog(int key, int level, const char* fmt, va_list ap) {
  if (key < 0 || key >= SPY_MAX_KEYS) key = SPY_KEY_SPY;
  if (level < spy_key_level[key].load(std::memory_order_relaxed)) return;
  int low = level & 0xff;
  const char* mark = low <= 7 ? kMarks[low] : kMarks[6];
  char line[800];
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  int n = snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d.%03d%s", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(tv.tv_usec / 1000), mark);
  if (level & SPY_FLAG_TASK) n += snprintf(line + n, sizeof line - n, "t: %-10s ", XtGetOwnName());
  n += snprintf(line + n, sizeof line - n, "%-4s: ", g_keys[key].name);
  if (n < 797) {
    int m = vsnprintf(line + n, 798 - n, fmt, ap);
    n = m < 0 ? n : std::min(n + m, 797);
  }
  n = std::min(n, 797);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  line[n] = '\0';
  std::lock_guard<std::mutex> l(g_out_mu);
  if (g_output)
    g_output(low, line, n);
  else {
    line[n] = '\n';
    if (write(1, line, n + 1) < 0) {
    }
  }
}

void spy_log(int key, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  spy_vlog(key, level, fmt, ap);
  va_end(ap);
}

void spy_log_errno(int key, int level, const char* fmt, ...) {
  int e = errno;
  char text[700];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  spy_log(key, level, "%s: %s", text, strerror(e));
}
