// KXP tasks, the cooperative stop, the software watchdog and the "tasks" console.
#include "kxp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "hvn_settings.h"
#include "kxp_internal.h"
#include "spy.h"

namespace kxp {
int key_task = SPY_KEY_ALL, key_queue = SPY_KEY_ALL, key_mutex = SPY_KEY_ALL, key_sem = SPY_KEY_ALL;
void queues_wake_all();
void queues_wake_reader(pthread_t thread);
void sems_wake_all();
void queues_console_init();
void locks_console_init();
}  // namespace kxp

using namespace kxp;

namespace {

// The software watchdog; refreshed every half of it.
const hvn::settings::DurationSetting kWatchdogTimeout{"watchdog_timeout", 30000,
                                                      "KXP software watchdog timeout"};

// One record per task, made by XtCreate() or kxp_adopt_thread() and never freed, so a pointer to
// it or its name outlives the thread. The atomic fields are used outside g_task_mu.
struct Task {
  char name[17] = {};
  XtEntry_t entry = nullptr;
  void* arg = nullptr;
  pthread_t thread{};
  std::atomic<int> priority{0};  // as requested
  std::atomic<pid_t> pid{0}, tid{0};
  bool adopted = false;  // the process's first thread: never joined
  std::atomic<bool> alive{false};
  std::atomic<bool> stop{false};
  // An eventfd that XtDelete() writes to end a sleep; -1 for an adopted thread, which gets none.
  int stop_fd = -1;
};

std::atomic<bool> g_stopping{false};
int g_stop_fd = -1;
pid_t g_main_pid = 0;

PiLock g_task_mu;
// Never destroyed: records stay reachable (and names readable) until the process ends.
std::vector<Task*>& g_tasks = *new std::vector<Task*>;      // live tasks, newest first
std::vector<Task*>& g_all_tasks = *new std::vector<Task*>;  // every record ever made
// Null in a thread that was neither made by XtCreate() nor adopted; such a thread sees only the
// process-wide stop.
thread_local Task* t_self = nullptr;
std::atomic<XtCreateHook_t> g_task_hook{nullptr};

// Task trace filter: "all", or up to 20 threads.
constexpr int kTaskFilterMax = 20;
std::mutex g_tfilter_mu;
std::atomic<bool> g_tfilter_all{false};
std::atomic<int> g_tfilter_count{0};
pthread_t g_tfilter[kTaskFilterMax];

std::atomic<bool> g_wd_started{false};
std::atomic<bool> g_wd_hold{false};
std::atomic<uint32_t> g_wd_refresh{0};

// The precision limits how far src is read, so a name that fills its field needs no terminator.
// The copy is cut to 16 characters; null gives an empty name.
void copy_name(char (&dst)[17], const char* src, size_t max) {
  snprintf(dst, sizeof dst, "%.*s", static_cast<int>(std::min(max, sizeof dst - 1)),
           src ? src : "");
}

Task* find_task(pthread_t thread) {
  for (Task* t : g_tasks)
    if (pthread_equal(t->thread, thread)) return t;
  return nullptr;
}

bool rt_priority_usable(int priority) {
  return priority >= sched_get_priority_min(SCHED_FIFO) &&
         priority <= sched_get_priority_max(SCHED_FIFO);
}

// Publishes t_self and the ids, applies the task's scheduling and runs the entry. Nothing here
// removes the record, so a task that simply returns stays in g_tasks as dead until XtDelete() or
// kxp_shutdown() joins it.
void* task_trampoline(void* p) {
  Task* t = static_cast<Task*>(p);
  t_self = t;
  t->pid = getpid();
  t->tid = static_cast<pid_t>(syscall(SYS_gettid));
  // Linux refuses a thread name of more than 15 characters, so a 16-character task name loses its
  // last one here.
  pthread_setname_np(pthread_self(), std::string(t->name).substr(0, 15).c_str());
  // A task sets its own scheduling, whatever it inherited from its creator.
  (void)XtChangePriority(pthread_self(), t->priority);
  t->entry(t->arg);
  t->alive = false;
  if (!g_stopping.load() && !t->stop.load()) spy_log(key_task, SPY_FATAL, "task %s died", t->name);
  return nullptr;
}

// A task told to end goes back to normal scheduling first. Ending, it frees memory: at
// real-time priority it could spin for ever on an allocator lock (the sanitizers' locks
// spin) held by a lower task that it then never lets run.
void lower_for_end(pthread_t thread) {
  struct sched_param sp {};
  (void)pthread_setschedparam(thread, SCHED_OTHER, &sp);
}

// A negative ms sleeps without limit. The stop flags are tested before each poll, so a stop that
// came before the call ends it at once, and one that comes later wakes the poll through an
// eventfd.
void sleep_ms_interruptible(int ms) {
  int pfd, tfd;
  own_stop_fds(&pfd, &tfd);
  uint64_t end = kxp_now_ms() + static_cast<uint64_t>(ms);
  for (;;) {
    if (g_stopping.load() || (t_self && t_self->stop.load())) return;
    uint64_t now = kxp_now_ms();
    if (ms >= 0 && now >= end) return;
    struct pollfd p[2] = {{pfd, POLLIN, 0}, {tfd, POLLIN, 0}};
    // The rest is worked out afresh in each round, so an interrupted poll does not lengthen the
    // sleep: with end at 5000 and now at 4200 it waits 800 ms.
    int wait = ms < 0 ? -1 : static_cast<int>(end - now);
    if (poll(p, tfd >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) return;
  }
}

// Runs at normal priority, so its refreshes stop when real-time tasks take all the CPU time; that
// silence is what WD_high looks for.
void wd_low(void*) {
  // Refreshed every half timeout: one missed refresh is no starvation yet.
  int64_t refresh = kWatchdogTimeout.ms() / 2;
  while (!kxp_self_stopping()) {
    // At least 1 ms: a timeout of 1 halves to 0, and sleeping 0 would make this a busy loop.
    sleep_ms_interruptible(static_cast<int>(std::max<int64_t>(refresh, 1)));
    if (kxp_self_stopping()) return;
    if (g_wd_hold.load()) continue;
    g_wd_refresh.fetch_add(1);
    SPY_LOG(key_task, SPY_NORMAL, "SW-WD refresh");
  }
}

// Lets a whole timeout pass and ends the process if the counter did not move. By default that is
// 30000 ms against a refresh about every 15000. The window in which the last refresh fell still
// passes, so the exit comes some 30 to 60 seconds after that refresh.
void wd_high(void*) {
  int64_t timeout = kWatchdogTimeout.ms();
  while (!kxp_self_stopping()) {
    uint32_t seen = g_wd_refresh.load();
    sleep_ms_interruptible(static_cast<int>(timeout));
    // A stop cuts the sleep short; without this test the unchanged counter would pass for
    // starvation.
    if (kxp_self_stopping()) return;
    if (g_wd_refresh.load() == seen) {
      spy_log(key_task, SPY_FATAL, "SW-WD triggered exit!");
      kxpFatalExit(KXP_EXIT_WATCHDOG);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- common

namespace kxp {
void own_stop_fds(int* process_fd, int* task_fd) {
  *process_fd = g_stop_fd;
  *task_fd = t_self && !t_self->adopted ? t_self->stop_fd : -1;
}
}  // namespace kxp

uint64_t kxp_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

const char* kxp_result_name(int r) {
  static const struct {
    int code;
    const char* name;
  } kNames[] = {
      {KXP_OK, "OK"},
      {KXP_NOT_FOUND, "NOT_FOUND"},
      {KXP_TIMEOUT, "TIMEOUT"},
      {KXP_NO_THREAD, "NO_THREAD"},
      {KXP_NO_TASK, "NO_TASK"},
      {KXP_NO_PIPE, "NO_PIPE"},
      {KXP_QUEUE_FULL, "QUEUE_FULL"},
      {KXP_WAIT_FAILED, "WAIT_FAILED"},
      {KXP_NO_MEMORY, "NO_MEMORY"},
      {KXP_FAILED, "FAILED"},
      {KXP_BUSY, "BUSY"},
  };
  for (const auto& n : kNames)
    if (n.code == r) return n.name;
  return "UNKNOWN";
}

// Runs once, whoever comes first, and a concurrent caller waits until it is complete. XtCreate()
// and kxp_adopt_thread() call it themselves.
void kxp_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_main_pid = getpid();
    key_mutex = spy_register_key("KXPM", 3);
    key_sem = spy_register_key("KXPS", 3);
    key_task = spy_register_key("KXPT", 3);
    key_queue = spy_register_key("KXPQ", 3);
    locks_console_init();
    console_register_cmd("tasks", kxp_cmd_tasks, "lists all running KXP tasks");
    console_add_default_cmd("tasks filter clear");
  });
}

// ---------------------------------------------------------------- tasks

int XtCreate(const XtAttr_t* attr, XtEntry_t entry, void* arg, XtId_t* id) {
  kxp_init();
  auto* t = new Task;
  copy_name(t->name, attr ? attr->name : "", 16);
  t->entry = entry;
  t->arg = arg;
  int prio = attr ? attr->priority : 0;
  // Real-time priority needs real and effective root, HVN_RT not "0" and a value in the FIFO
  // range. Otherwise the task is still created, at normal priority: 50 asked for without root
  // becomes 0.
  if (prio != 0 &&
      !(getuid() == 0 && hvn::settings::realtime_allowed() && rt_priority_usable(prio))) {
    SPY_LOG(key_task, SPY_NORMAL,
            "XtCreate() priority %d for task %s invalid (%d ... %d), using minimum prio", prio,
            t->name, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    prio = 0;
  }
  t->priority = prio;
  // The watchdog exists as soon as real-time tasks could starve the normal ones.
  if (prio > 0) kxp_watchdog_start();
  t->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Taken only after kxp_watchdog_start(), which comes back into XtCreate() and needs this lock
  // itself. It is held across pthread_create() so that a new task looking itself up waits until
  // its record is in g_tasks.
  std::lock_guard<PiLock> l(g_task_mu);
  g_all_tasks.push_back(t);
  t->alive = true;  // the thread exists from here on, running or about to
  int rc = pthread_create(&t->thread, nullptr, task_trampoline, t);
  if (rc != 0) {
    t->alive = false;
    spy_log(key_task, SPY_FATAL, "pthread_create() failed %s", strerror(rc));
    spy_log(key_task, SPY_MINOR, "couln'd create KXP task for %s", t->name);
    return KXP_NO_THREAD;
  }
  g_tasks.insert(g_tasks.begin(), t);
  if (id) *id = t->thread;
  SPY_LOG(key_task, SPY_FUNC, "new task: id = %08lX - %s", static_cast<unsigned long>(t->thread),
          t->name);
  // The hook runs in the creating thread with g_task_mu still held; the new task may already be
  // running.
  if (XtCreateHook_t hook = g_task_hook.load()) hook(key_task, t->thread, t->name);
  return KXP_OK;
}

void XtSetCreateHook(XtCreateHook_t hook) { g_task_hook = hook; }

// With 0 or the caller's own id, ends the calling thread and does not return if it is a known
// task. Otherwise tells the task to stop and joins it without a time limit, so the target must
// notice the stop.
int XtDelete(XtId_t id) {
  kxp_init();
  Task* t = nullptr;
  bool self = id == 0 || pthread_equal(id, pthread_self());
  {
    std::lock_guard<PiLock> l(g_task_mu);
    t = find_task(self ? pthread_self() : id);
    if (!t) {
      spy_log(key_task, SPY_FATAL, "XtDelete(): threadid 0x%08lx not found",
              static_cast<unsigned long>(id));
      return KXP_NO_TASK;
    }
    // Taking the record out under the lock leaves the thread to this caller alone: neither a
    // second XtDelete() nor kxp_shutdown() will join it again.
    g_tasks.erase(std::find(g_tasks.begin(), g_tasks.end(), t));
  }
  if (self) {
    // pthread_exit() skips the end of task_trampoline(), so the flag is cleared here and no "died"
    // message follows.
    t->alive = false;
    if (!t->adopted) {
      // With its record gone from g_tasks nobody will join the thread; detached, it frees its
      // resources when it ends.
      int rc = pthread_detach(t->thread);
      if (rc != 0)
        spy_log(key_task, SPY_MAJOR, "XtDelete(): %s (0x%08lx) pthread_detach failed (%s)", t->name,
                static_cast<unsigned long>(t->thread), strerror(rc));
    }
    pthread_exit(nullptr);
  }
  // Cooperative: the task is told to end; its queue waits and sleeps return.
  lower_for_end(t->thread);
  // The flag comes before the wake-up, so that a sleeper that wakes finds it set and does not wait
  // again.
  t->stop = true;
  uint64_t one = 1;
  if (write(t->stop_fd, &one, sizeof one) < 0) {
  }
  queues_wake_reader(t->thread);
  if (!t->adopted) {
    int rc = pthread_join(t->thread, nullptr);
    if (rc != 0)
      spy_log(key_task, SPY_MAJOR, "XtDelete(): %s (0x%08lx) pthread_join failed (%s)", t->name,
              static_cast<unsigned long>(t->thread), strerror(rc));
  }
  return KXP_OK;
}

// Changes only the kernel's scheduling; XtSetPriority() also updates the record. Zero, a negative
// value or real-time not allowed gives SCHED_OTHER. So does a value outside the FIFO range: 120 is
// logged, but the result is KXP_OK if normal scheduling could be set.
int XtChangePriority(XtId_t thread, int priority) {
  struct sched_param sp {};
  int policy = SCHED_OTHER;
  if (priority > 0 && hvn::settings::realtime_allowed()) {
    if (!rt_priority_usable(priority)) {
      spy_log(key_task, SPY_FATAL,
              "XtChangePriority() priority %d for task %s invalid (%d ... %d), using minimum prio",
              priority, XtGetNameText(thread), sched_get_priority_min(SCHED_FIFO),
              sched_get_priority_max(SCHED_FIFO));
    } else {
      policy = SCHED_FIFO;
      sp.sched_priority = priority;
    }
  }
  int rc = pthread_setschedparam(thread, policy, &sp);
  if (rc != 0) {
    spy_log(key_task, SPY_FATAL, "XtChangePriority() failed: %s", strerror(rc));
    return KXP_NO_TASK;
  }
  return KXP_OK;
}

int XtSetPriority(XtId_t thread, int priority) {
  int rc = XtChangePriority(thread, priority);
  std::lock_guard<PiLock> l(g_task_mu);
  // Recorded even when the change failed: the listing prints this value next to the priority in
  // force.
  if (Task* t = find_task(thread)) t->priority = priority;
  return rc;
}

int XtSetOwnPriority(int priority) { return XtSetPriority(pthread_self(), priority); }

// Ignores case. New tasks go to the front of g_tasks, so of several with one name the newest is
// found.
int XtGetIdByName(const char* name, XtId_t* id) {
  if (!name) return KXP_NOT_FOUND;
  std::lock_guard<PiLock> l(g_task_mu);
  for (Task* t : g_tasks)
    if (strcasecmp(t->name, name) == 0) {
      if (id) *id = t->thread;
      return KXP_OK;
    }
  return KXP_NOT_FOUND;
}

int XtGetName(XtId_t thread, char* buf) {
  const char* n = XtGetNameText(thread);
  snprintf(buf, 17, "%s", n);
  return strcmp(n, "???") == 0 ? KXP_NOT_FOUND : KXP_OK;
}

const char* XtGetNameText(XtId_t thread) {
  if (t_self && pthread_equal(t_self->thread, thread)) return t_self->name;
  std::lock_guard<PiLock> l(g_task_mu);
  Task* t = find_task(thread);
  return t ? t->name : "???";
}

const char* XtGetOwnName() { return t_self ? t_self->name : "???"; }

int XtSleep(void*, int ms) {
  // KXP_OK also when a stop cut the sleep short; a loop around it has to ask kxp_self_stopping().
  sleep_ms_interruptible(ms);
  return KXP_OK;
}

// Enters the calling thread, which XtCreate() did not start, in the task table. Its scheduling is
// left alone: the priority is only recorded.
void kxp_adopt_thread(const char* name, uint8_t priority) {
  kxp_init();
  auto* t = new Task;
  copy_name(t->name, name, 16);
  t->thread = pthread_self();
  t->priority = priority;
  t->pid = getpid();
  t->tid = static_cast<pid_t>(syscall(SYS_gettid));
  t->adopted = true;
  t->alive = true;
  t_self = t;
  std::lock_guard<PiLock> l(g_task_mu);
  g_all_tasks.push_back(t);
  g_tasks.insert(g_tasks.begin(), t);
}

bool kxp_stopping() { return g_stopping.load(std::memory_order_relaxed); }

bool kxp_self_stopping() {
  return g_stopping.load(std::memory_order_relaxed) ||
         (t_self && t_self->stop.load(std::memory_order_relaxed));
}

// For poll() only: it turns readable at shutdown and has to stay so, since a read would reset the
// eventfd and take the wake-up from other threads.
int kxp_stop_fd() {
  kxp_init();
  return g_stop_fd;
}

int kxp_task_count() {
  std::lock_guard<PiLock> l(g_task_mu);
  return static_cast<int>(g_tasks.size());
}

// The order matters: lower the priorities, raise the flag, wake the waiters, then join. Woken
// before the flag is set, a task could go back to waiting and the join would hang.
void kxp_shutdown() {
  kxp_init();
  // getpid() is the same in all threads of a process, so this turns away a forked child, which has
  // none of the tasks.
  if (getpid() != g_main_pid) {
    spy_log(key_task, SPY_FATAL, "only MAIN is allowed to call %s", "kxp_shutdown");
    return;
  }
  {
    std::lock_guard<PiLock> l(g_task_mu);
    for (Task* t : g_tasks) lower_for_end(t->thread);
  }
  lower_for_end(pthread_self());
  g_stopping = true;
  uint64_t one = 1;
  if (write(g_stop_fd, &one, sizeof one) < 0) {
  }
  queues_wake_all();
  sems_wake_all();
  std::vector<Task*> to_join;
  {
    // Only the collecting is done under the lock. The joins follow without it, as an ending task
    // may still need it, for instance in XtGetNameText().
    std::lock_guard<PiLock> l(g_task_mu);
    for (auto it = g_tasks.begin(); it != g_tasks.end();) {
      Task* t = *it;
      if (!t->adopted && !pthread_equal(t->thread, pthread_self())) {
        to_join.push_back(t);
        it = g_tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Task* t : to_join) {
    SPY_LOG(key_task, SPY_FUNC, "kxp_shutdown() joining task %s", t->name);
    int rc = pthread_join(t->thread, nullptr);
    if (rc != 0) spy_log(key_task, SPY_MAJOR, "pthread_join failed(%s): %s", t->name, strerror(rc));
  }
}

// ---------------------------------------------------------------- watchdog

void kxp_watchdog_start() {
  // Lets one caller through and also ends the recursion: creating WD_high at a real-time priority
  // makes XtCreate() call this function again.
  if (g_wd_started.exchange(true)) return;
  XtAttr_t lo{};
  copy_name(lo.name, "WD_low", 16);
  XtAttr_t hi{};
  copy_name(hi.name, "WD_high", 16);
  // One below the highest FIFO priority, 98 on Linux: WD_high needs the CPU even when other
  // real-time tasks hog it.
  int top = sched_get_priority_max(SCHED_FIFO) - 1;
  hi.priority =
      static_cast<uint8_t>(getuid() == 0 && hvn::settings::realtime_allowed() && top > 0 ? top : 0);
  if (XtCreate(&lo, wd_low, nullptr, nullptr) != KXP_OK ||
      XtCreate(&hi, wd_high, nullptr, nullptr) != KXP_OK)
    spy_log(key_task, SPY_FATAL, "watchdog tasks not created");
}

void kxp_watchdog_hold(bool hold) { g_wd_hold = hold; }
uint32_t kxp_watchdog_refreshes() { return g_wd_refresh.load(); }

// ---------------------------------------------------------------- task trace filter

bool kxp_task_filter_active() {
  return g_tfilter_all.load(std::memory_order_relaxed) ||
         g_tfilter_count.load(std::memory_order_relaxed) > 0;
}
bool kxp_task_filter_all() { return g_tfilter_all.load(std::memory_order_relaxed); }
// Takes the lock only when single threads are listed; all and none are settled from the atomics.
// The list holds the thread ids found when the command ran, not names.
bool kxp_task_traced(XtId_t thread) {
  if (g_tfilter_all.load(std::memory_order_relaxed)) return true;
  if (g_tfilter_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> l(g_tfilter_mu);
  for (int i = 0; i < g_tfilter_count.load(); ++i)
    if (pthread_equal(g_tfilter[i], thread)) return true;
  return false;
}

namespace {

void print_task_filter(bool after_filter_cmd) {
  std::string line = "trace is active for task:";
  if (after_filter_cmd) line += ' ';
  std::lock_guard<std::mutex> l(g_tfilter_mu);
  if (g_tfilter_all.load()) {
    line += after_filter_cmd ? "all tasks" : " ALL";
  } else {
    for (int i = 0; i < g_tfilter_count.load(); ++i) {
      line += ' ';
      // Takes g_task_mu while g_tfilter_mu is held; code that needs both must keep this order.
      line += XtGetNameText(g_tfilter[i]);
    }
  }
  spy_log(key_task, SPY_CONSOLE, "%s", line.c_str());
}

void task_filter_cmd(int argc, char** argv) {
  // argv[0] is "filter".
  if (argc == 2 && strcasecmp(argv[1], "clear") == 0) {
    std::lock_guard<std::mutex> l(g_tfilter_mu);
    g_tfilter_all = false;
    g_tfilter_count = 0;
  } else if (argc == 2 && strcasecmp(argv[1], "all") == 0) {
    g_tfilter_all = true;
  } else if (argc >= 2) {
    // The names are looked up first, while the old filter stays in force. Unknown ones are
    // reported and left out, and once 20 are found the rest is ignored. If none is known the list
    // becomes empty and no task is traced.
    pthread_t ids[kTaskFilterMax];
    int n = 0;
    for (int i = 1; i < argc && n < kTaskFilterMax; ++i) {
      XtId_t id;
      if (XtGetIdByName(argv[i], &id) == KXP_OK)
        ids[n++] = id;
      else
        spy_log(key_task, SPY_CONSOLE, "task '%s' is unknown", argv[i]);
    }
    std::lock_guard<std::mutex> l(g_tfilter_mu);
    g_tfilter_all = false;
    std::copy(ids, ids + n, g_tfilter);
    g_tfilter_count = n;
  }
  print_task_filter(true);
}

// Fields 14 and 15 (user and system ticks) of a /proc stat file.
bool read_ticks(const char* path, unsigned long* user, unsigned long* sys) {
  FILE* f = fopen(path, "r");
  if (!f) {
    spy_log(key_task, SPY_CONSOLE, "failed to open %s", path);
    return false;
  }
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');  // the name may hold blanks
  if (!p) return false;
  // After ')' come fields 3 (state) .. ; skip to field 14.
  int field = 2;
  // Each blank starts the next field: the first one after the bracket raises 2 to 3, the state. At
  // 14, c + 1 points to the user ticks, with the system ticks right behind.
  for (const char* c = p + 1; *c; ++c) {
    if (*c == ' ') {
      ++field;
      if (field == 14) return sscanf(c + 1, "%lu %lu", user, sys) == 2;
    }
  }
  return false;
}

}  // namespace

void kxp_print_tasks(const char*) {
  constexpr int W = 16;
  std::vector<Task*> list;
  {
    std::lock_guard<PiLock> l(g_task_mu);
    // The copied pointers stay valid without the lock, since records are never freed, so sorting
    // and printing do not block the table.
    list = g_tasks;
  }
  std::sort(list.begin(), list.end(),
            [](const Task* a, const Task* b) { return strcmp(a->name, b->name) < 0; });
  spy_log(key_task, SPY_CONSOLE, "threads:");
  spy_log(key_task, SPY_CONSOLE,
          " %-*s | pid   | tid   | pthread ID |  prio  |  state  |     user_ticks |      sys_ticks",
          W, "name");
  spy_log(key_task, SPY_CONSOLE, "%s", std::string(99, '-').c_str());
  for (Task* t : list) {
    int policy = 0;
    struct sched_param sp {};
    bool alive = t->alive.load();
    if (alive) {
      int rc = pthread_getschedparam(t->thread, &policy, &sp);
      if (rc == ESRCH) {
        alive = false;
      } else if (rc != 0) {
        spy_log(key_task, SPY_MAJOR, "Unhandled error code: %s for 0x%08lx", strerror(rc),
                static_cast<unsigned long>(t->thread));
      }
    }
    unsigned long ut = 0, st = 0;
    if (alive) {
      char path[64];
      snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(t->tid.load()));
      read_ticks(path, &ut, &st);
    }
    spy_log(key_task, SPY_CONSOLE,
            " %-*s | %5d | %5d | 0x%08lx | %2d/%2d |  %5s  |   %12lu |   %12lu", W, t->name,
            static_cast<int>(t->pid.load()), static_cast<int>(t->tid.load()),
            static_cast<unsigned long>(t->thread), t->priority.load(), sp.sched_priority,
            alive ? "alive" : "dead", ut, st);
  }
  unsigned long ut = 0, st = 0;
  // The process-wide file sums the ticks of all threads, so this row is a total, not another task.
  read_ticks("/proc/self/stat", &ut, &st);
  spy_log(key_task, SPY_CONSOLE, "%s", std::string(91, '-').c_str());
  spy_log(key_task, SPY_CONSOLE, " %-*s | %5s | %5s |   %8s | %2s/%2s |  %5s  |   %12lu |   %12lu",
          W, "PARENTS", "-", "-", "-", "-", "-", "-", ut, st);
  spy_log(key_task, SPY_CONSOLE, "%s", std::string(91, '-').c_str());
  print_task_filter(false);
}

void kxp_cmd_tasks(int argc, char** argv) {
  const char* cmd = argc > 0 ? argv[0] : "tasks";
  if (argc <= 1) {
    kxp_print_tasks(nullptr);
  } else if (strcasecmp(argv[1], "filter") == 0) {
    task_filter_cmd(argc - 1, argv + 1);
  } else if (strcasecmp(argv[1], "chprio") == 0 && argc == 4) {
    XtId_t id{};
    bool found = false;
    {
      std::lock_guard<PiLock> l(g_task_mu);
      // Case matters here, unlike in XtGetIdByName(). The loop runs to the end, so among equal
      // names the last in the table wins, the oldest task.
      for (Task* t : g_tasks)
        if (strcmp(t->name, argv[2]) == 0) {
          id = t->thread;
          found = true;
        }
    }
    // The table lock is released by now, because XtSetPriority() takes it. Text that is no number
    // becomes 0, normal scheduling.
    if (found) {
      (void)XtSetPriority(id, static_cast<int>(strtol(argv[3], nullptr, 10)));
    } else {
      spy_log(key_task, SPY_CONSOLE, "task '%s' is unknown", argv[2]);
    }
  } else {
    spy_log(key_task, SPY_CONSOLE, "usage: %s", cmd);
    spy_log(key_task, SPY_CONSOLE, "usage: %s filter task1 [task2] ... [task%d]", cmd,
            kTaskFilterMax);
    spy_log(key_task, SPY_CONSOLE, "usage: %s filter clear", cmd);
    spy_log(key_task, SPY_CONSOLE, "usage: %s filter", cmd);
  }
}

// ---------------------------------------------------------------- fatal exit

void kxpFatalExit(int status) {
  kxp_print_tasks(nullptr);
  kxp_print_queues(nullptr);
  kxp_print_sems(nullptr);
  kxp_print_mutexes(nullptr);
  // _exit() runs no exit handlers and flushes no stdio buffers, so the output is pushed out first.
  // A status such as 256, whose low byte is 0, becomes 1.
  console_flush();
  // A zero status would read as success to whoever restarts the process.
  _exit((status & 0xff) != 0 ? status : 1);
}
