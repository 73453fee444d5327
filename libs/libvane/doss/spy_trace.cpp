// Trace files: every traced line goes to the console and to the trace file of the day
// in the working directory, "<process>_trace_YYYY_MM_DD_pNNN.log"; a part that grows
// past about 1 GiB continues in the next part, old files are deleted at each opening.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "spy.h"

namespace {

constexpr long kLineSwitch = 0x3FFFFFF7;  // counted bytes that end a part
constexpr long kOpenSwitch = 0x3FFFFFFF;  // size of an existing part that is not continued
constexpr int kMaxPart = 999;
constexpr int kKeepFiles = 30;
constexpr time_t kKeepSeconds = 518400;  // today and the six days before it
constexpr int kFlushLines = 32;
constexpr long kFlushMs = 1000;

// Trace state, guarded by the trace mutex (priority inheritance: real-time tasks log).
pthread_mutex_t g_mu;
struct MutexInit {
  MutexInit() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&g_mu, &a);
    pthread_mutexattr_destroy(&a);
  }
} g_mu_init;

struct Lock {
  Lock() { pthread_mutex_lock(&g_mu); }
  ~Lock() { pthread_mutex_unlock(&g_mu); }
};

char g_prefix[20] = "hvn_trace_";
std::string g_path;
FILE* g_file = nullptr;
long g_bytes = 0;
int g_lines = 0;
int g_counter = 0;  // line counter 1..9999 in front of every piece
struct timespec g_last_flush;

std::string day_base(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char b[48];
  snprintf(b, sizeof b, "%s%4d_%02d_%02d", g_prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return b;
}

bool digits(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// prefix YYYY_MM_DD ".log" (older form) or prefix YYYY_MM_DD "_pNNN.log".
bool is_trace_name(const char* name) {
  size_t pl = strlen(g_prefix);
  if (strncmp(name, g_prefix, pl) != 0) return false;
  const char* d = name + pl;
  if (!(digits(d, 4) && d[4] == '_' && digits(d + 5, 2) && d[7] == '_' && digits(d + 8, 2)))
    return false;
  const char* r = d + 10;
  if (strcmp(r, ".log") == 0) return true;
  return r[0] == '_' && r[1] == 'p' && digits(r + 2, 3) && strcmp(r + 5, ".log") == 0;
}

std::vector<std::string> list_traces() {
  std::vector<std::string> names;
  if (DIR* d = opendir(".")) {
    while (struct dirent* e = readdir(d))
      if (is_trace_name(e->d_name)) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

void cleanup() {
  if (strcmp(g_prefix, "spy_trace_") != 0) {
    if (DIR* d = opendir(".")) {
      std::vector<std::string> old;
      while (struct dirent* e = readdir(d))
        if (strncmp(e->d_name, "spy_trace_", 10) == 0 && strstr(e->d_name, ".log"))
          old.emplace_back(e->d_name);
      closedir(d);
      for (const auto& n : old) unlink(n.c_str());
    }
  }
  std::string cutoff = day_base(time(nullptr) - kKeepSeconds);
  for (const auto& n : list_traces())
    if (n < cutoff) unlink(n.c_str());
  std::vector<std::string> names = list_traces();
  for (size_t i = kKeepFiles; i < names.size(); ++i) unlink(names[i].c_str());
}

void close_file() {
  if (g_file) fclose(g_file);
  g_file = nullptr;
}

void open_append() {
  close_file();
  int fd = open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  g_file = fdopen(fd, "a");
  if (!g_file) close(fd);
}

void write_banner() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char at[32];
  asctime_r(&tm, at);
  fprintf(
      g_file,
      "\n---------------------------------------\n%s%s---------------------------------------\n\n",
      "Trace started: ", at);
  fflush(g_file);
  g_bytes = ftell(g_file);
  g_lines = 0;
  clock_gettime(CLOCK_MONOTONIC, &g_last_flush);
}

// Closes the current part and opens the next one; past part 999 no file stays open
// until the next daily or manual opening.
void next_part() {
  close_file();
  int part = 0;
  size_t n = g_path.size();
  if (n >= 7) part = atoi(g_path.c_str() + n - 7);
  ++part;
  if (part > kMaxPart) {
    console_printf(
        "Not allowed to create trace files with part # higher than %d; will try again tomorrow.\n",
        kMaxPart + 1);
    return;
  }
  char tail[16];
  snprintf(tail, sizeof tail, "%03d.log", part);
  g_path.replace(n - 7, 7, tail);
  open_append();
  cleanup();
  if (g_file) write_banner();
}

void open_today() {
  std::string base = day_base(time(nullptr));
  std::string target = base + "_p000.log";
  for (const auto& n : list_traces()) {
    if (n.compare(0, base.size(), base) == 0 && n.size() == base.size() + 9) {
      target = n;
      break;
    }
  }
  if (target != g_path) {
    close_file();
    g_path = target;
  }
  if (!g_file) open_append();
  cleanup();
  if (!g_file) return;
  struct stat st;
  long size = fstat(fileno(g_file), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  g_bytes = size;
  if (size > kOpenSwitch) {
    next_part();
    return;
  }
  write_banner();
}

long ms_since(const struct timespec& t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t.tv_sec) * 1000L + (now.tv_nsec - t.tv_nsec) / 1000000;
}

}  // namespace

void spy_trace_init(const char* process_name) {
  Lock l;
  close_file();
  g_path.clear();
  g_bytes = 0;
  // The name cut to 20 bytes, "_trace_" appended within 20 bytes.
  std::string prefix = std::string(process_name ? process_name : "").substr(0, 19) + "_trace_";
  prefix.resize(std::min(prefix.size(), sizeof g_prefix - 1));
  memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
  open_today();
}

void spy_trace_open() {
  Lock l;
  open_today();
}

void spy_trace_output(int level, const char* piece) {
  char buf[SPY_LINE_SIZE + 2];
  Lock l;
  g_counter = g_counter % 9999 + 1;
  int n = snprintf(buf, SPY_LINE_SIZE, "[%04d] %s", g_counter, piece);
  n = std::min(n, static_cast<int>(SPY_LINE_SIZE) - 1);
  buf[n] = '\n';
  console_write_line(level, buf, static_cast<size_t>(n) + 1);
  if (!g_file) return;
  if (g_bytes + n > kLineSwitch) {
    fflush(g_file);
    next_part();
    if (!g_file) return;
  }
  g_bytes += n + 9;
  fwrite_unlocked(buf, 1, static_cast<size_t>(n) + 1, g_file);
  if (++g_lines >= kFlushLines || ms_since(g_last_flush) > kFlushMs) {
    fflush_unlocked(g_file);
    g_lines = 0;
    clock_gettime(CLOCK_MONOTONIC, &g_last_flush);
  }
}

void spy_trace_flush() {
  Lock l;
  if (g_file) fflush(g_file);
}

void spy_trace_current(char* buf, size_t size) {
  Lock l;
  snprintf(buf, size, "%s", g_file ? g_path.c_str() : "");
}
