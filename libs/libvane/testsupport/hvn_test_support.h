// Shared set-up of the unit tests: a private installation folder and the supervisor's
// queue, so that every test process runs beside the others without touching the host.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "kxp.h"
#include "libvane.h"
#include "test_ports.h"

// Makes a new temporary folder (under TMPDIR, else /tmp), makes it HVN_ROOT of this
// process and returns its path; aborts when no folder can be made.
inline std::string hvn_test_root(const char* tag) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  std::string root(buf.data());
  setenv("HVN_ROOT", root.c_str(), 1);
  hvn::settings::reload();
  return root;
}

// The queue MAIN, on which the supervisor protocol's answers arrive in tests.
inline XqId_t hvn_test_main_queue() {
  if (!hvn_main_queue && XqCreateNamed("MAIN", 0, &hvn_main_queue, 0) != KXP_OK) abort();
  return hvn_main_queue;
}

// Sends the supervisor's HVN_INIT or HVN_TERM to a task's queue as MAIN sends it (TLS to
// the sites on).
inline void hvn_test_supervise(XqId_t queue, uint32_t signo) {
  auto* s = dossAllocSig<HvnInitSignal_t>(signo);
  s->header.queue = hvn_main_queue;
  s->header.task_name = "MAIN";
  s->ssl = 1;
  dossSendSignal(queue, s);
}

// Runs one console line with its output redirected into a file under HVN_ROOT and
// returns what the command wrote.
inline std::string hvn_test_console(const char* line) {
  std::string path = hvn::settings::path("/console.out");
  if (console_redirect_start(path.c_str()) != 1) return "(redirection failed)";
  console_exec(line, "test");
  console_redirect_stop();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The console lines of one log key ("QC  : ") in a command's output, behind the key.
inline std::vector<std::string> hvn_test_key_lines(const std::string& out, const char* key) {
  char tag[16];
  snprintf(tag, sizeof tag, "%-4s: ", key);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find(tag);
    if (at != std::string::npos) lines.push_back(line.substr(at + strlen(tag)));
  }
  return lines;
}

// The text of a golden file, to compare a test's output with; with HVN_UPDATE_GOLDEN set
// the file is first written anew from `text` (after a deliberate change).
inline std::string hvn_test_golden(const std::string& path, const std::string& text) {
  if (getenv("HVN_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
  std::ifstream f(path, std::ios::binary);
  if (!f.good()) return "(no golden file " + path + ")";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Signals taken from the test's queues: a wanted one is handed out, the others are kept
// in arrival order for later takes. One test thread uses an inbox.
class HvnTestInbox {
 public:
  using Sig = std::unique_ptr<void, DossSignalDeleter>;
  ~HvnTestInbox() { drop_all(); }
  // The first signal of the queue (kept ones first) that `want` accepts; NULL when none
  // came within timeout_ms.
  Sig take_if(XqId_t queue, const std::function<bool(const void*)>& want, int timeout_ms) {
    std::deque<void*>& kept = kept_[queue];
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (!want(*it)) continue;
      Sig s(*it);
      kept.erase(it);
      return s;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left < 0) left = 0;  // what has arrived is still looked at
      void* s = dossReceiveSignalTimeout(static_cast<int>(left), queue);
      if (!s) {
        if (left == 0) return nullptr;
        continue;
      }
      if (want(s)) return Sig(s);
      kept.push_back(s);
    }
  }
  Sig take(XqId_t queue, uint32_t signo, int timeout_ms) {
    return take_if(
        queue, [signo](const void* s) { return dossSignalNo(s) == signo; }, timeout_ms);
  }
  // How many signals that `want` accepts have arrived and not been taken (no waiting).
  int pending_if(XqId_t queue, const std::function<bool(const void*)>& want) {
    std::deque<void*>& kept = kept_[queue];
    while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, queue)) kept.push_back(s);
    int n = 0;
    for (void* s : kept) n += want(s) ? 1 : 0;
    return n;
  }
  int pending(XqId_t queue, uint32_t signo) {
    return pending_if(queue, [signo](const void* s) { return dossSignalNo(s) == signo; });
  }
  // Frees what the queue holds and what was kept of it.
  void drop(XqId_t queue) {
    std::deque<void*>& kept = kept_[queue];
    while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, queue)) kept.push_back(s);
    for (void* s : kept) dossFreeSignal(s);
    kept.clear();
  }
  void drop_all() {
    for (auto& [queue, kept] : kept_) {
      for (void* s : kept) dossFreeSignal(s);
      kept.clear();
    }
  }

 private:
  std::map<XqId_t, std::deque<void*>> kept_;
};

// Ends a test process's runtime started by libvane_init (timer service and KXP), leaves
// the private installation folder and deletes it.
inline void hvn_test_runtime_stop(const std::string& root) {
  doss_timer_stop();
  kxp_shutdown();
  // A signal still queued (a timer that expired while its task stopped) is freed, not
  // reported as a leak.
  dossDrainQueues();
  if (chdir("/") != 0) {
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Stops a child process: SIGTERM, then SIGKILL when it has not ended within timeout_ms.
inline void hvn_test_stop_child(pid_t pid, int timeout_ms) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    poll(nullptr, 0, 10);
  }
}

// A loopback port that nothing listens on (0 when none could be had).
// A clock of the timer service that moves only when a test moves it.
namespace hvn_test_clock {
inline std::atomic<uint64_t>& now() {
  static std::atomic<uint64_t> ms{1000000};
  return ms;
}
inline void use() {
  doss_timer_set_clock([]() -> uint64_t { return now().load(); });
}
// Moves the clock on and waits until the service has caught up (its tick is 10 ms), so
// that every timer due by then has been sent. false when it did not catch up in time.
inline bool advance(uint64_t ms, int timeout_ms) {
  const uint32_t before = doss_timer_srv_tick();
  now() += ms;
  doss_timer_kick();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (doss_timer_srv_tick() - before < ms / 10) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}
}  // namespace hvn_test_clock

// Voluntary context switches of this process's thread of a name and whether it sleeps
// now; switches -1 when there is no such thread.
struct HvnThreadSleeps {
  long switches = -1;
  bool sleeping = false;
};
inline HvnThreadSleeps hvn_test_thread(const std::string& name) {
  HvnThreadSleeps t;
  DIR* d = opendir("/proc/self/task");
  if (!d) return t;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches = std::stol(line.substr(24));
      if (line.rfind("State:", 0) == 0) t.sleeping = line.find('S') != std::string::npos;
    }
  }
  closedir(d);
  return t;
}

// The thread's switches once it sleeps and stays asleep for a while (a wake-up is counted
// when the thread goes back to sleep, so a count read on its way there would be one
// short). -1 when it never settles.
inline long hvn_test_settled_switches(const std::string& name) {
  long last = -2;
  int same = 0;
  for (int i = 0; i < 1000 && same < 5; ++i) {
    const HvnThreadSleeps t = hvn_test_thread(name);
    if (t.switches < 0) return -1;
    same = t.sleeping && t.switches == last ? same + 1 : 0;
    last = t.switches;
    usleep(10000);
  }
  return same >= 5 ? last : -1;
}

inline uint16_t hvn_test_closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The log lines of a test process: give hvn_test_log::capture to libvane_init as its
// output; every traced line's body ("KEY: text") is kept until cleared.
namespace hvn_test_log {
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};
inline Lines& lines() {
  static Lines l;
  return l;
}
inline void capture(int, const char* body) {
  Lines& l = lines();
  {
    std::lock_guard<std::mutex> g(l.mu);
    l.lines.emplace_back(body);
  }
  l.cv.notify_all();
}
// Waits until a kept line holds text; false when none did in time.
inline bool wait(const std::string& text, int timeout_ms) {
  Lines& l = lines();
  std::unique_lock<std::mutex> g(l.mu);
  return l.cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& line : l.lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}
// The kept lines that hold text, in order.
inline std::vector<std::string> with(const std::string& text) {
  Lines& l = lines();
  std::lock_guard<std::mutex> g(l.mu);
  std::vector<std::string> out;
  for (const std::string& line : l.lines)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}
inline void clear() {
  Lines& l = lines();
  std::lock_guard<std::mutex> g(l.mu);
  l.lines.clear();
}
}  // namespace hvn_test_log
