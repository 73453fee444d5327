// Console command table, tokenizer, dispatcher, standard-input and TCP transports.
#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "doss.h"
#include "kxp.h"
#include "peer_cred.h"
#include "spy.h"

namespace {

std::recursive_mutex g_con_mu;  // table, dispatch and redirection ownership
console_cmd_t g_cmds[CONSOLE_MAX_CMDS + 1];
int g_cmd_count = 0;
std::atomic<int> g_client_fd{-1};
std::mutex g_redirect_mu;
FILE* g_redirect = nullptr;
std::atomic<unsigned long> g_dropped{0};
char g_prompt[20] = "hvn# ";
struct timespec g_start_time;

void console_help(int, char**);
void cmd_runtime(int, char**);
void cmd_mem(int, char**);
void cmd_deftrc(int, char**);
void cmd_logger(int, char**);

void preset() {
  static std::once_flag once;
  std::call_once(once, [] {
    clock_gettime(CLOCK_MONOTONIC, &g_start_time);
    const console_cmd_t presets[] = {
        {"?", console_help, "Displays Command Help Table"},
        {"help", console_help, "Displays Command Help Table"},
        {"logger", cmd_logger, "send a string to the syslog daemon"},
        {"deftrc", cmd_deftrc, "Resets all trace settings to default"},
        {"runtime", cmd_runtime, "report the process runtime"},
        {"mem", cmd_mem, "show memory and heap"},
        {"exit", nullptr, "leave this console"},
    };
    for (const auto& c : presets) g_cmds[g_cmd_count++] = c;
    g_cmds[g_cmd_count] = {"", nullptr, ""};
  });
}

// Writes never block the caller: a reader that does not take the text loses it.
void raw_write(int fd, const char* text, size_t len, bool socket) {
  while (len > 0) {
    ssize_t n;
    if (socket) {
      n = send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      struct pollfd p {fd, POLLOUT, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) {
        g_dropped.fetch_add(1);
        return;
      }
      n = write(fd, text, len);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_dropped.fetch_add(1);
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void output_line(int level, const char* line, size_t len) {
  if (level == SPY_CONSOLE) {
    std::lock_guard<std::mutex> l(g_redirect_mu);
    if (g_redirect) {
      fwrite(line, 1, len, g_redirect);
      fwrite("\r\n", 1, 2, g_redirect);
      return;
    }
  }
  std::string s(line, len);
  s += "\r\n";
  console_write(s.data(), s.size());
}

void console_help(int, char**) {
  std::lock_guard<std::recursive_mutex> l(g_con_mu);
  for (int i = 0; i < g_cmd_count; ++i)
    console_printf("%-12s %s\r\n", g_cmds[i].name, g_cmds[i].help ? g_cmds[i].help : "");
}

void cmd_runtime(int, char**) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long s = now.tv_sec - g_start_time.tv_sec;
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "runtime: %ld days %02ld:%02ld:%02ld", s / 86400,
          (s / 3600) % 24, (s / 60) % 60, s % 60);
}

void cmd_mem(int, char**) {
  uint64_t blocks, bytes;
  dossHeapStats(&blocks, &bytes);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "heap: %llu blocks, %llu bytes in use; max rss %ld kB",
          (unsigned long long)blocks, (unsigned long long)bytes, ru.ru_maxrss);
}

void cmd_deftrc(int, char**) { spy_log(SPY_KEY_CMD, SPY_CONSOLE, "trace settings reset"); }

void cmd_logger(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  spy_log(SPY_KEY_CMD, SPY_CONSOLE, "logger: %s", text.c_str());
}

void dispatch(int argc, char** argv) {
  if (argc == 0) return;
  std::lock_guard<std::recursive_mutex> l(g_con_mu);
  for (int i = 0; i < g_cmd_count; ++i) {
    if (strcasecmp(g_cmds[i].name, argv[0]) == 0) {
      if (g_cmds[i].handler) g_cmds[i].handler(argc, argv);
      return;
    }
  }
  console_printf("unknown command: %s\r\n", argv[0]);
}

// Runs one line; returns false when the line asked to leave the console.
bool run_line(char* line) {
  bool keep = true;
  // Commands are separated by ";" outside quotes.
  char* start = line;
  bool quoted = false;
  for (char* p = line;; ++p) {
    if (*p == '"') quoted = !quoted;
    if ((*p == ';' && !quoted) || *p == '\0') {
      bool end = *p == '\0';
      *p = '\0';
      char* argv[CONSOLE_MAX_ARGS + 1];
      int argc = console_tokenize(start, argv, CONSOLE_MAX_ARGS);
      if (argc > 0 && strcasecmp(argv[0], "exit") == 0)
        keep = false;
      else
        dispatch(argc, argv);
      if (end) break;
      start = p + 1;
    }
  }
  return keep;
}

}  // namespace

void console_init(const char* process_name) {
  preset();
  snprintf(g_prompt, sizeof g_prompt, "%s# ", process_name ? process_name : "hvn");
  spy_set_output(output_line);
}

void console_register_cmd(const char* name, console_handler_t handler, const char* help) {
  preset();
  std::lock_guard<std::recursive_mutex> l(g_con_mu);
  for (int i = 0; i < g_cmd_count; ++i)
    if (strcasecmp(g_cmds[i].name, name) == 0) {
      g_cmds[i] = {name, handler, help};
      return;
    }
  if (g_cmd_count >= CONSOLE_MAX_CMDS) {
    spy_log(SPY_KEY_CMD, SPY_MAJOR, "console_register_cmd: table full, %s not added", name);
    return;
  }
  g_cmds[g_cmd_count++] = {name, handler, help};
  g_cmds[g_cmd_count] = {"", nullptr, ""};
}

void console_write(const char* text, size_t len) {
  int fd = g_client_fd.load();
  if (fd >= 0)
    raw_write(fd, text, len, true);
  else
    raw_write(1, text, len, false);
}

int console_printf(const char* fmt, ...) {
  char buf[2048];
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
  std::lock_guard<std::mutex> l(g_redirect_mu);
  if (g_redirect) fflush(g_redirect);
}

unsigned long console_dropped() { return g_dropped.load(); }

int console_tokenize(char* cmd, char** argv, int max_args) {
  int argc = 0;
  char* p = cmd;
  while (*p && argc < max_args) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (!*p) break;
    if (*p == '"') {
      argv[argc++] = ++p;
      while (*p && *p != '"') ++p;
    } else {
      argv[argc++] = p;
      while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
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
    run_line(copy.data());
    return 1;
  }
  // Interactive console on standard input; ends at end of input or at stop.
  std::string buf;
  console_write(g_prompt, strlen(g_prompt));
  for (;;) {
    struct pollfd p[2] = {{0, POLLIN, 0}, {kxp_stop_fd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[1].revents) return 1;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[512];
    ssize_t r = read(0, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 1;  // end of input: stop reading instead of spinning
    buf.append(chunk, r);
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (l.size() > 1000) {
        spy_log(SPY_KEY_CMD, SPY_MINOR, "console: line of %zu characters refused", l.size());
        continue;
      }
      run_line(l.data());
      console_write(g_prompt, strlen(g_prompt));
    }
    if (buf.size() > 4096) buf.clear();
  }
}

int console_tcp_listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

static void serve_client(int fd) {
  std::string buf;
  g_client_fd = fd;
  console_write(g_prompt, strlen(g_prompt));
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {kxp_stop_fd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) break;
    char chunk[512];
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(chunk, r);
    bool keep = true;
    size_t nl;
    while (keep && (nl = buf.find('\n')) != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (l.size() > 1000) {
        spy_log(SPY_KEY_CMD, SPY_MINOR, "console: line of %zu characters refused", l.size());
        continue;
      }
      keep = run_line(l.data());
      if (keep) console_write(g_prompt, strlen(g_prompt));
    }
    if (!keep) break;
    if (buf.size() > 4096) buf.clear();
  }
  g_client_fd = -1;
  close(fd);
}

int console_tcp_serve(int lfd, const char* console_name) {
  preset();
  for (;;) {
    struct pollfd p[2] = {{lfd, POLLIN, 0}, {kxp_stop_fd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) break;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The console has no login: only root or the process's own user may use it.
    long uid = -1;
    if (!tcp_peer_is_trusted(fd, &uid)) {
      spy_log(SPY_KEY_CMD, SPY_MAJOR, "console: connection of user %ld refused", uid);
      close(fd);
      continue;
    }
    spy_log(SPY_KEY_CMD, SPY_NORMAL, "console: client of user %ld connected", uid);
    serve_client(fd);
    spy_log(SPY_KEY_CMD, SPY_NORMAL, "console: client disconnected");
  }
  close(lfd);
  return 0;
}

int console_tcp_server(int port, const char* console_name) {
  int fd = console_tcp_listen(port);
  if (fd < 0) {
    spy_log_errno(SPY_KEY_CMD, SPY_FATAL, "console: cannot listen on 127.0.0.1:%d", port);
    return -1;
  }
  return console_tcp_serve(fd, console_name);
}

int console_redirect_start(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return 0;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return 0;
  }
  g_con_mu.lock();  // the redirection owns the console until stopped
  std::lock_guard<std::mutex> l(g_redirect_mu);
  g_redirect = f;
  return 1;
}

void console_redirect_stop() {
  {
    std::lock_guard<std::mutex> l(g_redirect_mu);
    if (!g_redirect) return;
    fclose(g_redirect);
    g_redirect = nullptr;
  }
  g_con_mu.unlock();
}

void console_subcmd_help(const console_subcmd_t* table, const char* cmd) {
  for (const console_subcmd_t* s = table; s->name; ++s)
    console_printf("  %s %-14s %s\r\n", cmd, s->name, s->help ? s->help : "");
}

int console_subcmd_dispatch(const console_subcmd_t* table, int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "?") == 0) {
    console_subcmd_help(table, argv[0]);
    return 0;
  }
  for (const console_subcmd_t* s = table; s->name; ++s)
    if (strcasecmp(s->name, argv[1]) == 0) return s->handler(argc - 1, argv + 1);
  console_printf("%s: unknown sub-command %s\r\n", argv[0], argv[1]);
  console_subcmd_help(table, argv[0]);
  return -1;
}
