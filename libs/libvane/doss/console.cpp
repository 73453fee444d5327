// Console command table, tokenizer, dispatcher, redirection, standard-input and TCP
// transports.
#include "console.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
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

#include "hvn_settings.h"
#include "kxp.h"
#include "peer_cred.h"
#include "spy.h"

namespace {

std::recursive_mutex g_con_mu;  // command dispatch and the redirection's ownership
// The table alone: a module registering its command never waits for a running command
// (which may itself wait for that module's task, as "hvn status" waits for MAIN).
std::mutex g_table_mu;
console_cmd_t g_cmds[CONSOLE_MAX_CMDS + 1];
int g_cmd_count = 0;
std::vector<const char*> g_default_cmds;  // "deftrc" runs them newest first

std::mutex g_out_mu;  // the client descriptor while it is written or closed
int g_client_fd = -1;
std::atomic<unsigned long> g_dropped{0};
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

void write_stdout(const char* text, size_t len) {
  const int kind = stdout_kind();
  if (kind == kDevNull) return;
  const bool direct = kind == kNeverBlocks;
  while (len > 0) {
    if (!direct) {
      struct pollfd p {
        1, POLLOUT, 0
      };
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) break;
    }
    ssize_t n = write(1, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    len -= static_cast<size_t>(n);
  }
  if (len > 0) g_dropped.fetch_add(1);
}

void write_client(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    len -= static_cast<size_t>(n);
  }
  if (len > 0) g_dropped.fetch_add(1);
}

void set_client(int fd) {
  std::lock_guard<std::mutex> l(g_out_mu);
  g_client_fd = fd;
}

void close_client() {
  std::lock_guard<std::mutex> l(g_out_mu);
  if (g_client_fd >= 0) close(g_client_fd);
  g_client_fd = -1;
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

// Reads lines of at most CONSOLE_LINE_MAX characters (up to and including a line
// feed) from a descriptor, waiting for input and for the process stop together.
class LineReader {
 public:
  enum Result { kLine, kEnd, kIdle, kStop };
  // busy_fd: a listening socket whose further clients are turned away meanwhile.
  LineReader(int fd, bool socket, int idle_ms, int busy_fd = -1)
      : fd_(fd), socket_(socket), idle_ms_(idle_ms), busy_fd_(busy_fd) {}

  Result read_line(char* out, size_t* len) {
    for (;;) {
      size_t take = 0;
      while (take < have_ && take < static_cast<size_t>(CONSOLE_LINE_MAX))
        if (buf_[take++] == '\n') break;
      if (take > 0 && (buf_[take - 1] == '\n' || take == CONSOLE_LINE_MAX)) {
        memcpy(out, buf_, take);
        out[take] = '\0';
        *len = take;
        memmove(buf_, buf_ + take, have_ - take);
        have_ -= take;
        return kLine;
      }
      if (eof_) {
        if (have_ == 0) return kEnd;
        memcpy(out, buf_, have_);  // last line without line feed
        out[have_] = '\0';
        *len = have_;
        have_ = 0;
        return kLine;
      }
      if (idle_left_ < 0) idle_left_ = idle_ms_;
      struct pollfd p[3] = {{fd_, POLLIN, 0}, {kxp_stop_fd(), POLLIN, 0}, {busy_fd_, POLLIN, 0}};
      long start = now_ms();
      int n = poll(p, busy_fd_ >= 0 ? 3 : 2, idle_ms_ < 0 ? -1 : static_cast<int>(idle_left_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents) return kStop;
      if (n == 0) return kIdle;
      if (busy_fd_ >= 0 && (p[2].revents & POLLIN)) turn_away(busy_fd_);
      if (!p[0].revents) {
        // Only a turned-away client: the idle time of this one runs on.
        if (idle_ms_ >= 0) idle_left_ = std::max(0L, idle_left_ - (now_ms() - start));
        continue;
      }
      idle_left_ = -1;
      ssize_t r = socket_ ? recv(fd_, buf_ + have_, sizeof buf_ - have_, 0)
                          : read(fd_, buf_ + have_, sizeof buf_ - have_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        eof_ = true;
        continue;
      }
      have_ += static_cast<size_t>(r);
    }
  }
  void clear_eof() { eof_ = false; }

 private:
  static long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
  }
  // One client at a time: a second one is closed at once.
  static void turn_away(int lfd) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    spy_log(SPY_KEY_CMD, SPY_MINOR, "console: busy, second client closed");
    close(fd);
  }

  int fd_;
  bool socket_;
  int idle_ms_;
  int busy_fd_;
  long idle_left_ = -1;
  bool eof_ = false;
  char buf_[2 * CONSOLE_LINE_MAX];
  size_t have_ = 0;
};

// The interactive loop. A leaving console (TCP) returns at end of input, idle time,
// "exit" or "quit"; the standard-input console returns only at the process stop.
void console_loop(LineReader& reader, const char* console_name, bool leave) {
  char prompt[20];
  snprintf(prompt, sizeof prompt, "%s# ", console_name);
  // Straight to this console's reader, also while another thread redirects.
  char welcome[128];
  snprintf(welcome, sizeof welcome,
           "Welcome to the %s console, use ? for a list of possible commands\n\n", console_name);
  console_puts(welcome);
  for (;;) {
    console_puts(prompt);
    char line[CONSOLE_LINE_MAX + 1];
    size_t len = 0;
    LineReader::Result r = reader.read_line(line, &len);
    if (r == LineReader::kStop) return;
    if (r == LineReader::kIdle) {
      console_puts("auto logout from console\n");
      return;
    }
    if (r == LineReader::kEnd || static_cast<unsigned char>(line[0]) == 0xFF) {
      if (leave) return;
      console_puts("\r\n");
      // A terminal can deliver more after an end of input; a pipe or /dev/null cannot,
      // and reading it again would only spin.
      if (!isatty(0)) {
        struct pollfd p {
          kxp_stop_fd(), POLLIN, 0
        };
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        return;
      }
      reader.clear_eof();
      continue;
    }
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    if (!run_line(line, leave)) return;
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

void console_write(const char* text, size_t len) {
  std::lock_guard<std::mutex> l(g_out_mu);
  if (g_client_fd >= 0)
    write_client(g_client_fd, text, len);
  else
    write_stdout(text, len);
}

void console_reset_output() { g_stdout_kind = kUnknown; }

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
  const int idle_ms =
      static_cast<int>(hvn::settings::duration_ms(hvn::settings::Duration::console_idle));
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
    // The console has no login: only root or the process's own user may use it.
    long uid = -1;
    if (!tcp_peer_is_trusted(fd, &uid)) {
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
