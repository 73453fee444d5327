// Console command table, tokenizer, dispatcher, redirection, standard-input and TCP
// transports.
#include "console.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxp.h"
#include "peer_cred.h"
#include "spy.h"

const hvn::settings::DurationSetting kConsoleStatusWait{
    "console_status_wait", 5000, "console: longest wait for a status answer"};

namespace {

const hvn::settings::DurationSetting kConsoleIdle{"console_idle", 900000,
                                                  "TCP console: idle client logged out"};

std::recursive_mutex g_con_mu;  // command dispatch and the redirection's ownership
// The table alone: a module registering its command never waits for a running command
// (which may itself wait for that module's task, as "hvn status" waits for MAIN).
std::mutex g_table_mu;
console_cmd_t g_cmds[CONSOLE_MAX_CMDS + 1];
int g_cmd_count = 0;
std::vector<const char*> g_default_cmds;  // "deftrc" runs them newest first

// Console output. What the console task writes (prompt, command output) and the level-7
// lines of other tasks while a command runs must reach the reader whole: what the reader
// does not take at once waits in g_pending, and the console task writes it on as the
// reader takes it. Lines of other tasks are written when the reader takes them at once,
// else dropped and counted; the count is logged once the output flows again. Nothing
// here ever waits for the reader, so no logging thread is held up by it.
std::mutex g_out_mu;  // everything below up to g_wake
int g_client_fd = -1;
std::string g_pending;
constexpr size_t kPendingMax = 16u << 20;  // a reader that never reads cannot exhaust memory
unsigned long g_unreported = 0;            // dropped since the last note
bool g_out_broken = false;                 // the reader is gone: drop without a note
std::atomic<unsigned long> g_dropped{0};
std::atomic<bool> g_cmd_running{false};
thread_local bool t_console_task = false;
int g_wake[2] = {-1, -1};  // wakes the console task when output waits or was dropped
enum StdoutKind : int { kUnknown = -1, kMayBlock, kNeverBlocks, kDevNull };
std::atomic<int> g_stdout_kind{kUnknown};

std::mutex g_redirect_mu;
FILE* g_redirect = nullptr;
std::thread::id g_redirect_owner;

struct timespec g_start_time;

void console_help(int, char**);
void cmd_logger(int, char**);
void cmd_deftrc(int, char**);
void cmd_runtime(int, char**);
void cmd_mem(int, char**);

const console_cmd_t kPresets[] = {
    {"?", console_help, "Displays Command Help Table"},
    {"help", console_help, "Displays Command Help Table"},
    {"logger", cmd_logger, "send a string to the syslog daemon"},
    {"deftrc", cmd_deftrc, "Resets all trace settings to default"},
    {"runtime", cmd_runtime, "report the process runtime"},
    {"mem", cmd_mem, "show memory and heap"},
    {"exit", nullptr, "leave this console"},
};

void preset() {
  static std::once_flag once;
  std::call_once(once, [] {
    clock_gettime(CLOCK_MONOTONIC, &g_start_time);
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    for (const auto& c : kPresets) g_cmds[g_cmd_count++] = c;
    g_cmds[g_cmd_count] = {"", nullptr, ""};
  });
}

// A regular file never blocks, a terminal or pipe may; /dev/null (a daemon's standard
// output) is not written at all.
int stdout_kind() {
  int kind = g_stdout_kind.load();
  if (kind == kUnknown) {
    struct stat st;
    kind = kMayBlock;
    if (fstat(1, &st) == 0 && S_ISREG(st.st_mode)) kind = kNeverBlocks;
    if (fstat(1, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) kind = kDevNull;
    g_stdout_kind = kind;
  }
  return kind;
}

enum class WriteEnd { kDone, kBlocked, kBroken };

// Writes what the output takes without waiting (g_out_mu held); *n gets the bytes written.
WriteEnd write_now(const char* text, size_t len, size_t* n) {
  *n = 0;
  if (g_client_fd >= 0) {
    while (*n < len) {
      ssize_t w = send(g_client_fd, text + *n, len - *n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WriteEnd::kBlocked;
      if (w <= 0) return WriteEnd::kBroken;
      *n += static_cast<size_t>(w);
    }
    return WriteEnd::kDone;
  }
  const int kind = stdout_kind();
  if (kind == kDevNull) {
    *n = len;
    return WriteEnd::kDone;
  }
  while (*n < len) {
    size_t chunk = len - *n;
    if (kind == kMayBlock) {
      struct pollfd p {
        1, POLLOUT, 0
      };
      int r = poll(&p, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return WriteEnd::kBlocked;
      if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return WriteEnd::kBroken;
      // A pipe that reports room takes PIPE_BUF bytes at once.
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    ssize_t w = write(1, text + *n, chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return WriteEnd::kBlocked;
    if (w <= 0) return WriteEnd::kBroken;
    *n += static_cast<size_t>(w);
  }
  return WriteEnd::kDone;
}

void wake_console_task() {
  char b = 1;
  if (g_wake[1] >= 0 && write(g_wake[1], &b, 1) < 0) {
  }  // a full pipe is awake already
}

// A line the reader did not take (g_out_mu held); true when the console task should wake
// to report it once the output flows again.
bool drop_locked() {
  g_dropped.fetch_add(1);
  if (g_out_broken) return false;
  return g_unreported++ == 0;
}

// keep: the text must reach the reader (console task, command output).
void write_out(const char* text, size_t len, bool keep) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> l(g_out_mu);
    if (!g_pending.empty()) {  // behind what waits, never before it
      if (keep && g_pending.size() + len <= kPendingMax)
        g_pending.append(text, len);
      else
        drop_locked();
      return;
    }
    size_t n = 0;
    WriteEnd e = write_now(text, len, &n);
    if (e == WriteEnd::kDone) return;
    if (e == WriteEnd::kBroken) {
      g_out_broken = true;
      drop_locked();
      return;
    }
    if (keep || n > 0) {  // a line that was started is finished, never cut
      g_pending.append(text + n, len - n);
      wake = true;
    } else {
      wake = drop_locked();
    }
  }
  if (wake) wake_console_task();
}

// The descriptor the console task waits on to write on waiting output, or -1.
int output_wait_fd() {
  std::lock_guard<std::mutex> l(g_out_mu);
  if (g_out_broken || (g_pending.empty() && g_unreported == 0)) return -1;
  if (g_client_fd >= 0) return g_client_fd;
  return stdout_kind() == kMayBlock ? 1 : -1;
}

bool output_backlog() {
  std::lock_guard<std::mutex> l(g_out_mu);
  return !g_pending.empty();
}

// Console task, once the output takes more: writes on what waits and, when nothing waits
// any more, logs how many lines of other tasks were dropped meanwhile.
void flush_pending() {
  unsigned long report = 0;
  {
    std::lock_guard<std::mutex> l(g_out_mu);
    if (!g_pending.empty()) {
      size_t n = 0;
      if (write_now(g_pending.data(), g_pending.size(), &n) == WriteEnd::kBroken) {
        g_out_broken = true;
        g_pending.clear();
        g_dropped.fetch_add(1);
      } else {
        g_pending.erase(0, n);
      }
    }
    if (g_pending.empty() && !g_out_broken && g_unreported) {
      report = g_unreported;
      g_unreported = 0;
    }
  }
  if (report)
    spy_log(SPY_KEY_CMD, SPY_MINOR,
            "console output: %lu line(s) of other tasks dropped while the reader did not read",
            report);
}

// A new output (client or standard output): nothing of the old one is carried over.
void reset_output_locked() {
  g_pending.clear();
  g_unreported = 0;
  g_out_broken = false;
}

void set_client(int fd) {
  std::lock_guard<std::mutex> l(g_out_mu);
  reset_output_locked();
  g_client_fd = fd;
}

void close_client() {
  std::lock_guard<std::mutex> l(g_out_mu);
  if (g_client_fd >= 0) {
    size_t n = 0;
    if (!g_pending.empty()) (void)write_now(g_pending.data(), g_pending.size(), &n);
    close(g_client_fd);
  }
  g_client_fd = -1;
  reset_output_locked();
}

void console_help(int, char**) {
  std::vector<console_cmd_t> cmds;
  {
    std::lock_guard<std::mutex> l(g_table_mu);
    cmds.assign(g_cmds, g_cmds + g_cmd_count);
  }
  console_printf("%-20s | %s\r\n", "Command", "Description");
  console_printf("%s\r\n", std::string(79, '-').c_str());
  for (const console_cmd_t& c : cmds)
    console_printf("%-20s | %s\r\n", c.name, c.help ? c.help : "");
}

void cmd_logger(int argc, char** argv) {
  char text[CONSOLE_LINE_MAX + 1] = "";
  size_t n = 0;
  for (int i = 1; i < argc && n < CONSOLE_LINE_MAX; ++i)
    n += snprintf(text + n, sizeof text - n, "%s ", argv[i]);
  syslog(LOG_INFO, "%s", text);
}

void cmd_deftrc(int, char**) {
  std::vector<const char*> lines;
  {
    std::lock_guard<std::mutex> l(g_table_mu);
    lines.assign(g_default_cmds.rbegin(), g_default_cmds.rend());
  }
  for (const char* line : lines) {
    char copy[100];
    snprintf(copy, sizeof copy, "%s", line);
    console_exec(copy, "");
  }
}

void cmd_runtime(int, char**) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long s = static_cast<unsigned long>(now.tv_sec - g_start_time.tv_sec);
  unsigned long days = s / 86400;
  char text[64];
  int n = 0;
  if (days) n = snprintf(text, sizeof text, "%lu day%s, ", days, days == 1 ? "" : "s");
  snprintf(text + n, sizeof text - n, "%lu:%02lu:%02lu", s / 3600 % 24, s / 60 % 60, s % 60);
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "process runtime: %s", text);
}

void cmd_mem(int, char**) {
  struct sysinfo si {};
  sysinfo(&si);
  struct mallinfo2 mi = mallinfo2();
  unsigned long unit = si.mem_unit ? si.mem_unit : 1;
  unsigned long free_kb = si.freeram * unit / 1024;
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "Units     : %6u kB", si.mem_unit);
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "Free RAM  : %6lu kB", free_kb);
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "Used heap : ");
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "  arena   : %6d kB", static_cast<int>(mi.arena / 1024));
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "  uordblks: %6d kB", static_cast<int>(mi.uordblks / 1024));
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "  fordblks: %6d kB", static_cast<int>(mi.fordblks / 1024));
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "total free: %6lu kB", free_kb + mi.fordblks / 1024);
}

void dispatch(int argc, char** argv) {
  if (argc == 0) return;
  std::lock_guard<std::recursive_mutex> l(g_con_mu);  // one command at a time
  bool found = false;
  console_handler_t handler = nullptr;
  {
    std::lock_guard<std::mutex> t(g_table_mu);
    for (int i = 0; i < g_cmd_count && !found; ++i) {
      if (strcasecmp(g_cmds[i].name, argv[0]) == 0) {
        found = true;
        handler = g_cmds[i].handler;
      }
    }
  }
  if (!found)
    console_printf("Unknown command %s\r\n", argv[0]);
  else if (handler)
    handler(argc, argv);
}

// Runs the first command of a line; false when a leaving console was asked to leave.
bool run_line(char* line, bool leave) {
  char* argv[CONSOLE_MAX_ARGS + 1];
  int argc = console_tokenize(line, argv, CONSOLE_MAX_ARGS);
  if (leave && argc > 0 && (strcasecmp(argv[0], "exit") == 0 || strcasecmp(argv[0], "quit") == 0))
    return false;
  dispatch(argc, argv);
  return true;
}

// Reads lines of at most CONSOLE_LINE_MAX characters (the line feed not counted) from a
// descriptor, waiting for input, the process stop and the reader of waiting output
// together. A longer line is refused whole, up to its line feed. While output waits no
// further line is handed out, so a command's output is never overtaken.
class LineReader {
 public:
  enum Result { kLine, kTooLong, kEnd, kIdle, kStop };
  // busy_fd: a listening socket whose further clients are turned away meanwhile.
  LineReader(int fd, bool socket, int idle_ms, int busy_fd = -1)
      : fd_(fd), socket_(socket), idle_ms_(idle_ms), busy_fd_(busy_fd) {}

  // out holds CONSOLE_LINE_MAX + 2 bytes: the line, its line feed and a NUL.
  Result read_line(char* out, size_t* len) {
    for (;;) {
      Result r;
      if (!output_backlog() && take_line(out, len, &r)) return r;
      r = wait(!eof_ && !output_backlog());
      if (r != kLine) return r;
    }
  }
  // Standard input at its end: only the process stop ends the console; waiting output
  // is written on meanwhile.
  void wait_for_stop() {
    while (wait(false) != kStop) {
    }
  }
  void clear_eof() { eof_ = false; }

 private:
  static long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
  }

  void consume(size_t n) {
    memmove(buf_, buf_ + n, have_ - n);
    have_ -= n;
  }

  // A complete line, a refused one, or the end from what was read; false: read more.
  bool take_line(char* out, size_t* len, Result* r) {
    if (discarding_) {
      const void* lf = memchr(buf_, '\n', have_);
      if (lf == nullptr && !eof_) {
        have_ = 0;
        return false;
      }
      have_ = lf ? have_ - (static_cast<const char*>(lf) - buf_ + 1) : 0;
      if (lf) memmove(buf_, static_cast<const char*>(lf) + 1, have_);
      discarding_ = false;
      *r = kTooLong;
      return true;
    }
    const size_t scan = std::min(have_, static_cast<size_t>(CONSOLE_LINE_MAX) + 1);
    const void* lf = memchr(buf_, '\n', scan);
    if (lf == nullptr && have_ > static_cast<size_t>(CONSOLE_LINE_MAX)) {
      discarding_ = true;
      return take_line(out, len, r);
    }
    if (lf == nullptr && !eof_) return false;
    if (lf == nullptr && have_ == 0) {
      *r = kEnd;
      return true;
    }
    size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - buf_) + 1 : have_;
    memcpy(out, buf_, n);
    out[n] = '\0';
    *len = n;
    consume(n);
    *r = kLine;
    return true;
  }

  // One wait. kLine: something happened (input read, output written), look again.
  Result wait(bool want_input) {
    if (idle_left_ < 0) idle_left_ = idle_ms_;
    const int out_fd = output_wait_fd();
    struct pollfd p[5] = {{want_input ? fd_ : -1, POLLIN, 0},
                          {kxp_stop_fd(), POLLIN, 0},
                          {busy_deferred_ ? -1 : busy_fd_, POLLIN, 0},
                          {g_wake[0], POLLIN, 0},
                          {out_fd, POLLOUT, 0}};
    const bool idle_counts = idle_ms_ >= 0 && (want_input || out_fd >= 0);
    long start = now_ms();
    int n = poll(p, 5, idle_counts ? static_cast<int>(idle_left_) : -1);
    if (n < 0 && errno == EINTR) return kLine;
    if (n < 0 || p[1].revents) return kStop;
    if (n == 0) return kIdle;
    if (idle_counts) idle_left_ = std::max(0L, idle_left_ - (now_ms() - start));
    if (p[3].revents) {
      char drain[64];
      while (read(g_wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (p[4].revents) flush_pending();
    if (p[2].revents & POLLIN) busy();
    if (p[0].revents) read_input();
    return kLine;
  }

  void read_input() {
    idle_left_ = -1;
    busy_deferred_ = false;
    ssize_t r = socket_ ? recv(fd_, buf_ + have_, sizeof buf_ - have_, 0)
                        : read(fd_, buf_ + have_, sizeof buf_ - have_);
    if (r < 0 && errno == EINTR) return;
    if (r <= 0) {
      eof_ = true;
      return;
    }
    have_ += static_cast<size_t>(r);
  }

  // Another client connects while this one is served. When this one has input or its
  // end waiting (it closed and the next came at once), that comes first and the new
  // client waits; otherwise the new one is told the console is busy and closed.
  void busy() {
    char c;
    ssize_t r = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      busy_deferred_ = true;  // asked again once input was read
      return;
    }
    int fd = accept4(busy_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    static const char kBusy[] = "console busy: another client is connected\r\n";
    if (send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    }
    spy_log(SPY_KEY_CMD, SPY_MINOR, "console: busy, second client closed");
    close(fd);
  }

  int fd_;
  bool socket_;
  int idle_ms_;
  int busy_fd_;
  long idle_left_ = -1;
  bool eof_ = false;
  bool discarding_ = false;     // inside a refused line, up to its line feed
  bool busy_deferred_ = false;  // a waiting client is looked at after this one's input
  char buf_[2 * CONSOLE_LINE_MAX];
  size_t have_ = 0;
};

// The interactive loop. A leaving console (TCP) returns at end of input, idle time,
// "exit" or "quit"; the standard-input console returns only at the process stop.
void console_loop(LineReader& reader, const char* console_name, bool leave) {
  t_console_task = true;
  char prompt[20];
  snprintf(prompt, sizeof prompt, "%s# ", console_name);
  // Straight to this console's reader, also while another thread redirects.
  char welcome[128];
  snprintf(welcome, sizeof welcome,
           "Welcome to the %s console, use ? for a list of possible commands\n\n", console_name);
  console_puts(welcome);
  for (;;) {
    console_puts(prompt);
    char line[CONSOLE_LINE_MAX + 2];
    size_t len = 0;
    LineReader::Result r = reader.read_line(line, &len);
    if (r == LineReader::kStop) return;
    if (r == LineReader::kIdle) {
      console_puts("auto logout from console\n");
      return;
    }
    if (r == LineReader::kTooLong) {
      // Refused whole: no part of it may run as a command of its own.
      console_printf("Line longer than %d characters refused\r\n", CONSOLE_LINE_MAX);
      continue;
    }
    if (r == LineReader::kEnd) {
      if (leave) return;
      console_puts("\r\n");
      // A terminal can deliver more after an end of input; a pipe or /dev/null cannot,
      // and reading it again would only spin.
      if (!isatty(0)) {
        reader.wait_for_stop();
        return;
      }
      reader.clear_eof();
      continue;
    }
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    g_cmd_running = true;
    bool go_on = run_line(line, leave);
    g_cmd_running = false;
    if (!go_on) return;
  }
}

void log_errno(const char* call) { spy_log_errno(SPY_KEY_CMD, SPY_MAJOR, "%s", call); }

int open_redirect(const char* path, int flags) {
  g_con_mu.lock();  // held until the stop; released again below when the open fails
  bool implicit = false;
  int fd;
  {
    std::lock_guard<std::mutex> l(g_redirect_mu);
    if (g_redirect) {
      fclose(g_redirect);
      g_redirect = nullptr;
      implicit = true;
      g_con_mu.unlock();  // the earlier redirection's hold stays with the caller
    }
    fd = open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
      g_redirect = fdopen(fd, "w");
      if (!g_redirect) close(fd), fd = -1;
    }
    if (fd >= 0) g_redirect_owner = std::this_thread::get_id();
  }
  if (implicit) spy_log(SPY_KEY_CMD, SPY_MINOR, "implicit closing cmd redirection");
  if (fd < 0) {
    spy_log_errno(SPY_KEY_CMD, SPY_MAJOR, "fopen(%s)", path);
    g_con_mu.unlock();
    return 0;
  }
  return 1;
}

}  // namespace

void console_init(const char* process_name) { preset(); }

void console_register_cmd(const char* name, console_handler_t handler, const char* help) {
  preset();
  std::lock_guard<std::mutex> l(g_table_mu);
  if (g_cmd_count >= CONSOLE_MAX_CMDS) {
    spy_log(SPY_KEY_CMD, SPY_MAJOR, "console_register_cmd: table full, %s not added", name);
    return;
  }
  // Walk down from the end moving every name that is not smaller; an equal name lands
  // in front of the existing one and wins the lookup.
  g_cmds[g_cmd_count + 1] = g_cmds[g_cmd_count];
  int i = g_cmd_count;
  while (i > 0 && strcmp(g_cmds[i - 1].name, name) >= 0) {
    g_cmds[i] = g_cmds[i - 1];
    --i;
  }
  g_cmds[i] = {name, handler, help};
  ++g_cmd_count;
}

void console_add_default_cmd(const char* line) {
  std::lock_guard<std::mutex> l(g_table_mu);
  g_default_cmds.push_back(line);
}

void console_write(const char* text, size_t len) { write_out(text, len, t_console_task); }

void console_write_line(int level, const char* text, size_t len) {
  write_out(text, len, t_console_task || (level == SPY_CONSOLE && g_cmd_running));
}

void console_reset_output() {
  std::lock_guard<std::mutex> l(g_out_mu);
  g_stdout_kind = kUnknown;
  reset_output_locked();
}

void console_puts(const char* text) { console_write(text, strlen(text)); }

int console_printf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  n = std::min<int>(n, sizeof buf - 1);
  {
    std::lock_guard<std::mutex> l(g_redirect_mu);
    if (g_redirect) {
      fwrite(buf, 1, n, g_redirect);
      return n;
    }
  }
  console_write(buf, n);
  return n;
}

void console_flush() {
  {
    std::lock_guard<std::mutex> l(g_redirect_mu);
    if (g_redirect) fflush(g_redirect);
  }
  spy_trace_flush();
}

unsigned long console_dropped() { return g_dropped.load(); }

int console_tokenize(char* cmd, char** argv, int max_args) {
  int argc = 0;
  char* p = cmd;
  if (max_args > CONSOLE_MAX_ARGS) max_args = CONSOLE_MAX_ARGS;
  while (argc < max_args) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p == '\0' || *p == ';') break;
    if (*p == '"' || *p == '\'') {
      char quote = *p++;
      argv[argc++] = p;
      while (*p && *p != quote) ++p;
      if (*p == '\0') break;
      *p++ = '\0';  // the closing quote
      if (*p == ';') break;
      continue;
    }
    argv[argc++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != ';') ++p;
    if (*p == ';') {
      *p = '\0';
      break;
    }
    if (*p) *p++ = '\0';
  }
  argv[argc] = nullptr;
  return argc;
}

int console_exec(const char* line, const char* console_name) {
  preset();
  if (line) {
    std::string copy(line);
    run_line(copy.data(), false);
    return 1;
  }
  LineReader reader(0, false, -1);
  console_loop(reader, console_name ? console_name : "", false);
  return 1;
}

int console_tcp_listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_errno("socket");
    return -1;
  }
  int one = 1;
  const char* failed = nullptr;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    failed = "setsockopt";
  else if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    failed = "bind";
  else if (listen(fd, 1) != 0)
    failed = "listen";
  if (failed) {
    int e = errno;
    log_errno(failed);
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int console_tcp_serve(int lfd, const char* console_name) {
  preset();
  const int idle_ms = static_cast<int>(kConsoleIdle.ms());
  for (;;) {
    struct pollfd p[2] = {{lfd, POLLIN, 0}, {kxp_stop_fd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) break;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      log_errno("accept");
      close(lfd);
      return -1;
    }
    // The console has no login: only root or the process's own user may use it. Who
    // the peer is is decided before a byte of it is read; an unknown one is refused.
    long uid = -1;
    if (!tcp_peer_is_trusted(fd, &uid)) {
      if (uid < 0)
        spy_log(SPY_KEY_CMD, SPY_MAJOR,
                "console: connection refused, its peer is no open socket of a known user");
      else
        spy_log(SPY_KEY_CMD, SPY_MAJOR, "console: connection of user %ld refused", uid);
      close(fd);
      continue;
    }
    // The listening socket stays bound (a second HVN on the port fails at start-up);
    // clients that come while this one is served are closed at once.
    spy_log(SPY_KEY_CMD, SPY_NORMAL, "console: client of user %ld connected", uid);
    set_client(fd);
    LineReader reader(fd, true, idle_ms, lfd);
    console_loop(reader, console_name ? console_name : "", true);
    close_client();
    spy_log(SPY_KEY_CMD, SPY_NORMAL, "console: client disconnected");
  }
  close(lfd);
  return 0;
}

int console_tcp_server(int port, const char* console_name) {
  int fd = console_tcp_listen(port);
  if (fd < 0) return -1;
  return console_tcp_serve(fd, console_name);
}

int console_redirect_start(const char* path) { return open_redirect(path, O_TRUNC); }

int console_redirect_start_new(const char* path) { return open_redirect(path, O_EXCL); }

bool console_redirect_line(const char* line, size_t len) {
  std::lock_guard<std::mutex> l(g_redirect_mu);
  if (!g_redirect) return false;
  fwrite(line, 1, len, g_redirect);
  fwrite("\r\n", 1, 2, g_redirect);
  return true;
}

void console_redirect_write(const char* text) {
  {
    std::lock_guard<std::mutex> l(g_redirect_mu);
    if (g_redirect) {
      fputs(text, g_redirect);
      return;
    }
  }
  spy_log(SPY_KEY_CMD, SPY_MINOR, "cmd redirection not active");
}

void console_redirect_stop() {
  {
    std::lock_guard<std::mutex> l(g_redirect_mu);
    if (g_redirect && g_redirect_owner == std::this_thread::get_id()) {
      fclose(g_redirect);
      g_redirect = nullptr;
      g_con_mu.unlock();
      return;
    }
  }
  spy_log(SPY_KEY_CMD, SPY_MINOR, "cmd redirection not active");
}

void console_subcmd_help(const char* prefix, const console_subcmd_t* table) {
  int key = spy_find_key("KI-");
  if (key < 0) key = SPY_KEY_CMD;
  for (const console_subcmd_t* s = table; s->name; ++s) {
    if (!s->handler || !s->help) continue;
    const char* help = s->help;
    while (*help && !isprint(static_cast<unsigned char>(*help))) ++help;
    if (prefix)
      spy_log(key, SPY_CONSOLE, "    > %s %-12s  %s", prefix, s->name, help);
    else
      spy_log(key, SPY_CONSOLE, "%-12s  %s", s->name, help);
  }
}

int console_subcmd_dispatch(int argc, char** argv, const console_subcmd_t* table) {
  if (argc < 1) return 0;
  if (!argv || !argv[0] || !table) return 1;
  const size_t len = strlen(argv[0]);
  int i = 0;
  for (const console_subcmd_t* s = table; s->name && i < 130; ++s, ++i) {
    if (!s->handler || strncmp(s->name, argv[0], len) != 0) continue;
    argv[0] = const_cast<char*>(s->name);
    int r = s->handler(argc, argv);
    return r == 0 ? 0 : r < 0 ? -r : r + 1;
  }
  return 1;
}

void console_subcmd_command(int argc, char** argv, const console_subcmd_t* table,
                            const char* title) {
  if (argc > 1) {
    (void)console_subcmd_dispatch(argc - 1, argv + 1, table);
    return;
  }
  console_printf("%s", title);
  console_subcmd_help(argc > 0 ? argv[0] : nullptr, table);
}

void console_task_usage(const console_task_cmd_t& cmd) {
  console_printf("\r\n%s\r\n", cmd.title);
  for (const console_task_word_t* w = cmd.words; w->name; ++w)
    console_printf("  %s %-16s%s\r\n", cmd.name, w->name, w->help);
  console_printf("\r\n");
}

void console_task_command(int argc, char** argv, const console_task_cmd_t& cmd) {
  if (argc == 2) {
    for (const console_task_word_t* w = cmd.words; w->name; ++w) {
      if (strcasecmp(argv[1], w->name) != 0) continue;
      if (w->waits) {
        while (XS_WAIT(*cmd.sem, XT_NOWAIT) == KXP_OK) {
        }  // a token left by a listing that came too late
      }
      cmd.send(w->signo);
      if (w->waits) {
        // Bounded, so that a busy or stopped task cannot hold the console for ever.
        const int wait = static_cast<int>(kConsoleStatusWait.ms());
        if (XS_WAIT(*cmd.sem, wait) != KXP_OK)
          console_printf("%s: task %s did not answer within %d ms\r\n", cmd.name, cmd.task, wait);
      }
      return;
    }
  }
  if (argc >= 2) console_printf("usage: %s [cmd]\r\n", argv[0]);
  console_task_usage(cmd);
}
