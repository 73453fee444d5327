// HVN process start-up: options, limits, stop signals, the common library, the module
// table, then the supervisor on this thread.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "doss.h"
#include "hvn.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "kxp.h"
#include "libvane.h"
#include "spy.h"
#include "sysdump.h"

HvnStartValues hvn_start_values;
int hvn_main_key = 0;
XsId_t hvn_main_cmd_sem = nullptr;

namespace {

const char kVersion[] = "Tellura 8.3ZO4-VE09";
int g_stop_pipe[2] = {-1, -1};
int g_console_listen_fd = -1;

void early_log(const char* fmt) {
  char err[64];
  snprintf(err, sizeof err, "%s", strerror(errno));
  openlog("CVN", LOG_NDELAY, LOG_USER);
  syslog(LOG_WARNING, fmt, err);
}

// Refuses the start before anything runs: the text goes to standard error (the caller
// sees it, also of a daemon, which has not forked yet) and to syslog.
[[noreturn]] void refuse_start(const char* text) {
  fprintf(stderr, "hvn: %s\n", text);
  openlog("CVN", LOG_NDELAY, LOG_USER);
  syslog(LOG_ERR, "%s", text);
  exit(1);
}

// One HVN per installation: an exclusive lock on the pid file, held (and inherited by
// the daemon's child) until the process ends. Returns the locked descriptor.
int take_instance_lock() {
  std::string path = hvn::settings::pid_lock_path();
  common_mkdir_p(path.c_str(), 0750, 0);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  char text[512];
  if (fd < 0) {
    snprintf(text, sizeof text, "lock file %s cannot be opened: %s", path.c_str(), strerror(errno));
    refuse_start(text);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = "";
    ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    pid[n > 0 ? n : 0] = '\0';
    pid[strcspn(pid, "\r\n")] = '\0';
    snprintf(text, sizeof text, "another HVN (pid %s) runs on this installation (lock %s)",
             pid[0] ? pid : "unknown", path.c_str());
    refuse_start(text);
  }
  return fd;
}

// Writes this process's pid into the locked file (again after daemon() forked).
void write_pid(int fd) {
  char pid[32];
  int n = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(n), 0) != n)
    early_log("pid file not written %s");
}

// Signals whose default ends the process and that HVN does not use: a stray one must
// not end it (the writer period's changes would be lost). SIGXFSZ in particular: a
// write beyond the file-size limit then fails with EFBIG like one onto a full disk.
// SIGUSR1 is ignored as well; nothing in the system sends it.
const int kIgnoredSignals[] = {SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM,
                               SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGXFSZ};

void ignore_stray_signals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  for (int sig : kIgnoredSignals)
    if (sigaction(sig, &sa, nullptr) != 0)
      early_log(sig == SIGUSR1 ? "sigaction failed %s" : "sigaction (stray signal) failed %s");
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) (void)sigaction(sig, &sa, nullptr);
}

void hvn_stop_signal_handler(int) {
  // Async-signal-safe: only wake the forwarder, which posts HVN_STOP_CMD.
  int saved = errno;
  char b = 1;
  if (write(g_stop_pipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

// Turns every SIGINT or SIGTERM into one HVN_STOP_CMD on the MAIN queue.
void stop_forwarder(void*) {
  for (;;) {
    struct pollfd p[2] = {{g_stop_pipe[0], POLLIN, 0}, {kxp_stop_fd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return;
    char buf[16];
    ssize_t r = read(g_stop_pipe[0], buf, sizeof buf);
    for (ssize_t i = 0; i < r; ++i) hvn_send_header(HVN_STOP_CMD, hvn_main_queue, "MAIN");
  }
}

void ver_cmd(int, char**) {
  spy_log(hvn_main_key, SPY_CONSOLE, "%s", kVersion);
  spy_log(hvn_main_key, SPY_CONSOLE, "%s %s", __DATE__, __TIME__);
}

void sysdump_cmd(int argc, char** argv) { sysdump_command(hvn_main_key, argc, argv); }

void hvn_console_task(void* arg) {
  if (arg) {
    console_tcp_serve(g_console_listen_fd, "hvn");
  } else {
    console_exec(nullptr, "hvn");
  }
}

void print_usage(const char* prog) {
  console_printf("usage: %s [options]\n", prog);
  console_printf("       supported options:\n");
  console_printf("       -file  <filename>          : config file to use\n");
  console_printf("       -http  <port>              : port which the Web server should use for HTTP (default:80)\n");
  console_printf("       -https <port>              : port which the Web server should use for HTTPS (default:443)\n");
  console_printf("       -qaxi  <port>              : port which the QAXI should use for unencrypted connections (default:12623)\n");
  console_printf("       -qaxis <port>              : port which the QAXI should use for encrypted connections (SSL) (default:12624)\n");
  console_printf("       -ssl                       : use encrypted sockets between HVN and CVN (default)\n");
  console_printf("       -raw                       : use unencrypted (raw) sockets between HVN and CVN\n");
}

// fmt is one of the option table's texts, with at most one %s for arg.
[[noreturn]] void option_error(const char* prog, const char* fmt, const char* arg) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  spy_log(hvn_main_key, SPY_MAJOR, fmt, arg);
#pragma GCC diagnostic pop
  print_usage(prog);
  // Nothing has been started yet but the runtime's own tasks; they are told to end.
  kxp_shutdown();
  exit(1);
}

// A port is digits only, 1 to 65535; anything else is refused with the text as given.
void port_option(int argc, char** argv, int* i, uint16_t* port, const char* missing,
                 const char* error) {
  if (*i + 1 >= argc) option_error(argv[0], missing, "");
  const char* text = argv[++*i];
  if (!hvn::settings::parse_port(text, port)) option_error(argv[0], error, text);
}

void parse_options(int argc, char** argv) {
  HvnStartValues& v = hvn_start_values;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "-f") || !strcmp(a, "-file")) {
      if (i + 1 >= argc) option_error(argv[0], "no config file name given!", "");
      const char* name = argv[++i];
      if (strlen(name) > 255) option_error(argv[0], "config file name too long!", "");
      strlcpy(v.config_path, name, sizeof v.config_path);
    } else if (!strcmp(a, "-hs") || !strcmp(a, "-https")) {
      port_option(argc, argv, &i, &v.https_port, "no https port given!",
                  "https port number error: %s");
    } else if (!strcmp(a, "-h") || !strcmp(a, "-http")) {
      port_option(argc, argv, &i, &v.http_port, "no http port given!",
                  "http port number error: %s");
    } else if (!strcmp(a, "-qs") || !strcmp(a, "-qaxis")) {
      port_option(argc, argv, &i, &v.qaxis_port, "no qaxis port given!",
                  "qaxis port number error: %s");
    } else if (!strcmp(a, "-q") || !strcmp(a, "-qaxi")) {
      port_option(argc, argv, &i, &v.qaxi_port, "no qaxi port given!",
                  "qaxi port number error: %s");
    } else if (!strcmp(a, "-ssl")) {
      v.ssl = 1;
    } else if (!strcmp(a, "-raw")) {
      v.ssl = 0;
    } else if (!strcmp(a, "-d") || !strcmp(a, "-daemon")) {
      v.daemon = 1;
    } else {
      option_error(argv[0], "unknown option %s", a);
    }
  }
}

void reopen_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
}

// Threads of this process, other than the caller, that carry a task name. Every task
// names its thread; a thread under the process's own name belongs to the C library or
// a sanitizer and is not counted.
int named_threads_left() {
  auto comm_of = [](const std::string& path) {
    std::string name;
    if (FILE* f = fopen(path.c_str(), "r")) {
      char buf[64] = "";
      if (fgets(buf, sizeof buf, f)) name = buf;
      fclose(f);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  };
  std::string own = comm_of("/proc/self/comm");
  std::string self_tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  int left = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || self_tid == e->d_name) continue;
      if (comm_of(std::string("/proc/self/task/") + e->d_name + "/comm") != own) ++left;
    }
    closedir(d);
  }
  return left;
}

// The daemon pass, before any thread exists. A daemon's console is its TCP port: it is
// bound here, while the caller still sees the exit status, so that a second HVN on the
// same port fails visibly instead of running on without a console. False: it is taken.
bool daemon_pass(int argc, char** argv, int lock_fd) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-d") || !strcmp(argv[i], "-daemon")) {
      hvn_start_values.daemon = 1;
      int port = hvn::settings::console_port();
      g_console_listen_fd = console_tcp_listen(port);
      if (g_console_listen_fd < 0) {
        char err[64];
        snprintf(err, sizeof err, "%s", strerror(errno));
        fprintf(stderr, "hvn: console port 127.0.0.1:%d not available: %s\n", port, err);
        openlog("CVN", LOG_NDELAY, LOG_USER);
        syslog(LOG_ERR, "console port 127.0.0.1:%d not available: %s", port, err);
        return false;
      }
      if (daemon(1, 0) != 0) early_log("daemon() failed %s");
      write_pid(lock_fd);
      break;
    }
  }
  return true;
}

// The core and open-file limits of the process.
void raise_limits() {
  // 2. Core limit: as high as the hard limit allows.
  struct rlimit rl;
  if (getrlimit(RLIMIT_CORE, &rl) != 0) {
    early_log("getrlimit failed %s");
  } else {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_CORE, &rl) != 0) early_log("setrlimit failed %s");
  }
  // 3. Open-file limit of at least 1524, and as high as the hard limit allows: idle web and
  // QAXI connections give way to new ones only once they were accepted.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    early_log("getrlimit failed %s");
  } else {
    bool changed = false;
    if (rl.rlim_max < 1524) rl.rlim_max = 1524, changed = true;
    const rlim_t top = rl.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_max;
    if (rl.rlim_cur < top) rl.rlim_cur = top, changed = true;
    if (changed && setrlimit(RLIMIT_NOFILE, &rl) != 0) early_log("setrlimit failed %s");
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  reopen_std_fds();
  // A bad setting stops the start before anything runs on it.
  if (std::string bad = hvn::settings::error(); !bad.empty())
    refuse_start(("bad setting " + bad).c_str());
  const int lock_fd = take_instance_lock();
  write_pid(lock_fd);

  // 1. Daemon pass.
  if (!daemon_pass(argc, argv, lock_fd)) return 1;

  // 2. / 3. Limits.
  raise_limits();

  // 4. Stop signals; the handler only wakes the forwarder through a pipe.
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) early_log("pipe failed %s");
  ignore_stray_signals();
  struct sigaction sa {};
  sa.sa_handler = hvn_stop_signal_handler;
  if (sigaction(SIGINT, &sa, nullptr) != 0) early_log("sigaction SIGINT failed %s");
  if (sigaction(SIGTERM, &sa, nullptr) != 0) early_log("sigaction SIGTERM failed %s");

  // 6. Common library.
  libvane_init("hvn", nullptr, 1, 1, 70);

  // 7. / 8. MAIN's key, semaphore, queue and priority.
  hvn_main_key = spy_register_key("MAIN", 3);
  spy_log(hvn_main_key, SPY_CONSOLE, "Starting hvn (%s) ...", kVersion);
  kxp_adopt_thread("MAIN", 50);
  if (XsCreate("MAIN_cmd", 0, &hvn_main_cmd_sem) != KXP_OK) dossFatalError("MAIN_cmd");
  XqAttr_t qa{};
  strlcpy(qa.name, "MAIN", sizeof qa.name);
  if (XqCreate(&qa, &hvn_main_queue) != KXP_OK) dossFatalError("MAIN queue");
  XtSetOwnPriority(50);

  // 9. / 10. Options.
  parse_options(argc, argv);
  const HvnStartValues& v = hvn_start_values;
  spy_log(hvn_main_key, SPY_INFO, "%s -file:%s -http:%d -https:%d -qaxi:%d -qaxis:%d", argv[0],
          v.config_path, v.http_port, v.https_port, v.qaxi_port, v.qaxis_port);

  // 11. Console commands.
  console_register_cmd("ver", ver_cmd, "version information");
  console_register_cmd("sysdump", sysdump_cmd, "perform a system dump");
  console_register_cmd("hvn", hvn_cmd, "HVN control and information");

  // 12. Console task and the stop-signal forwarder.
  XtAttr_t ta{};
  strlcpy(ta.name, "con", sizeof ta.name);
  ta.priority = 50;
  ta.stack_size = 4096;
  if (XtCreate(&ta, hvn_console_task, reinterpret_cast<void*>(uintptr_t(v.daemon)), nullptr) !=
      KXP_OK)
    spy_log(hvn_main_key, SPY_MAJOR, "console task not created");
  XtAttr_t fa{};
  strlcpy(fa.name, "SIGFWD", sizeof fa.name);
  if (XtCreate(&fa, stop_forwarder, nullptr, nullptr) != KXP_OK)
    spy_log(hvn_main_key, SPY_MAJOR, "signal forwarder not created");

  // 13. Folders.
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);

  // 14. Modules.
  hvn_add_extras();
  hvn_init_modules();
  hvn_start_modules();

  // 15. Real-time scheduling for MAIN when running as root.
  // Through the task layer, so that "tasks" shows the priority MAIN really runs at.
  if (getuid() == 0 && hvn::settings::realtime_allowed())
    (void)XtSetOwnPriority(sched_get_priority_max(SCHED_FIFO));

  // 16. / 17. Start the tasks and supervise.
  SPY_LOG(hvn_main_key, SPY_NORMAL, "                         sending HVN_START_CMD signal to %s",
          "MAIN");
  hvn_send_header(HVN_START_CMD, hvn_main_queue, "MAIN");
  int status = hvn_main_loop();

  // Every task has acknowledged HVN_TERM: tell the runtime's own tasks to end and join
  // them all before the process exits.
  kxp_shutdown();
  dossDrainQueues();
  int left = named_threads_left();
  SPY_LOG(hvn_main_key, SPY_NORMAL,
          "                         hvn stopped, %d task thread(s) left, status %d", left, status);
  return status;
}
