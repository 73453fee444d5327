// KXP tasks, queues, mutexes and semaphores on POSIX threads, pipes and epoll.
#include "kxp.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/epoll.h>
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
#include "spy.h"

namespace {

int g_key_task = -1;
int g_key_queue = -1;
int g_key_mutex = -1;
int g_key_sem = -1;

std::atomic<bool> g_stopping{false};
int g_stop_fd = -1;

struct Task {
  char name[17];
  XtEntry_t entry;
  void* arg;
  pthread_t thread;
  uint8_t priority;
  pid_t pid;
  pid_t tid;
  bool adopted;  // the process's first thread: never joined
  std::atomic<bool> running{false};
};

std::mutex g_task_mu;
std::vector<Task*> g_tasks;  // newest first when printed

std::mutex g_obj_mu;  // queue, mutex and semaphore lists

}  // namespace

struct XqQueue {
  uint32_t magic_start = 0x53544100;
  int rfd = -1, wfd = -1, efd = -1;
  char name[17] = {};
  std::atomic<uint32_t> count{0};
  uint32_t depth = 0;
  std::atomic<uint32_t> high_water{0};
  std::atomic<uint32_t> full_count{0};
  pthread_t reader{};
  bool reader_set = false;
  uint32_t magic_end = 0x454E4400;
};

struct XmMutex {
  char name[17] = {};
  pthread_mutex_t mu;
  bool recursive = false;
  std::atomic<pthread_t> owner{0};
  std::atomic<int> depth{0};
  std::atomic<uint64_t> locks{0};
  std::atomic<uint64_t> contended{0};
  const char* last_func = "";
  int last_line = 0;
};

struct XsSem {
  char name[17] = {};
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int tokens = 0;
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> posts{0};
};

namespace {
std::vector<XqQueue*> g_queues;
std::vector<XmMutex*> g_mutexes;
std::vector<XsSem*> g_sems;
}  // namespace

const char* kxp_result_name(int r) {
  switch (r) {
    case KXP_OK: return "OK";
    case KXP_NOT_FOUND: return "NOT_FOUND";
    case KXP_TIMEOUT: return "TIMEOUT";
    case KXP_NO_THREAD: return "NO_THREAD";
    case KXP_NO_TASK: return "NO_TASK";
    case KXP_NO_PIPE: return "NO_PIPE";
    case KXP_QUEUE_FULL: return "QUEUE_FULL";
    case KXP_WAIT_FAILED: return "WAIT_FAILED";
    case KXP_NO_MEMORY: return "NO_MEMORY";
    case KXP_FAILED: return "FAILED";
    case KXP_BUSY: return "BUSY";
  }
  return "UNKNOWN";
}

static void copy_name(char (&dst)[17], const char* src, size_t max) {
  memset(dst, 0, sizeof dst);
  if (src) strncpy(dst, src, std::min(max, sizeof dst - 1));
}

void kxp_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_key_mutex = spy_register_key("KXPM", 3);
    g_key_sem = spy_register_key("KXPS", 3);
    g_key_task = spy_register_key("KXPT", 3);
    g_key_queue = spy_register_key("KXPQ", 3);
  });
}

// ---------------------------------------------------------------- tasks

static thread_local Task* t_self = nullptr;

static int apply_priority(pthread_t thread, int priority, const char* name) {
  struct sched_param sp {};
  int policy = SCHED_OTHER;
  if (priority > 0) {
    if (!hvn::settings::realtime_allowed()) return KXP_OK;  // normal scheduling wanted
    int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    if (priority < lo || priority > hi) {
      SPY_LOG(g_key_task, SPY_FATAL,
              "XtChangePriority() priority %d for task %s invalid (%d ... %d), using minimum prio",
              priority, name, lo, hi);
    } else {
      policy = SCHED_FIFO;
      sp.sched_priority = priority;
    }
  }
  int rc = pthread_setschedparam(thread, policy, &sp);
  if (rc != 0) {
    SPY_LOG(g_key_task, SPY_FATAL, "XtChangePriority() failed: %s", strerror(rc));
    return KXP_NO_TASK;
  }
  return KXP_OK;
}

static void* task_trampoline(void* p) {
  Task* t = static_cast<Task*>(p);
  t_self = t;
  t->pid = getpid();
  t->tid = static_cast<pid_t>(syscall(SYS_gettid));
  pthread_setname_np(pthread_self(), std::string(t->name).substr(0, 15).c_str());
  // A task sets its own priority; EPERM means "run with normal scheduling".
  if (t->priority > 0) (void)apply_priority(pthread_self(), t->priority, t->name);
  t->running = true;
  t->entry(t->arg);
  t->running = false;
  return nullptr;
}

int XtCreate(const XtAttr_t* attr, XtEntry_t entry, void* arg, XtId_t* id) {
  kxp_init();
  auto* t = new Task;
  copy_name(t->name, attr ? attr->name : "", 16);
  t->entry = entry;
  t->arg = arg;
  t->priority = attr ? attr->priority : 0;
  t->adopted = false;
  std::lock_guard<std::mutex> l(g_task_mu);
  int rc = pthread_create(&t->thread, nullptr, task_trampoline, t);
  if (rc != 0) {
    SPY_LOG(g_key_task, SPY_MAJOR, "XtCreate() task %s: pthread_create failed: %s", t->name,
            strerror(rc));
    delete t;
    return KXP_NO_THREAD;
  }
  g_tasks.push_back(t);
  if (id) *id = t->thread;
  SPY_LOG(g_key_task, SPY_FUNC, "XtCreate() task %s prio %u", t->name, t->priority);
  return KXP_OK;
}

void kxp_adopt_thread(const char* name, uint8_t priority) {
  kxp_init();
  auto* t = new Task;
  copy_name(t->name, name, 16);
  t->entry = nullptr;
  t->arg = nullptr;
  t->thread = pthread_self();
  t->priority = priority;
  t->pid = getpid();
  t->tid = static_cast<pid_t>(syscall(SYS_gettid));
  t->adopted = true;
  t->running = true;
  t_self = t;
  std::lock_guard<std::mutex> l(g_task_mu);
  g_tasks.push_back(t);
}

static Task* find_task(pthread_t thread) {
  for (Task* t : g_tasks)
    if (pthread_equal(t->thread, thread)) return t;
  return nullptr;
}

int XtChangePriority(XtId_t thread, int priority) {
  const char* name = XtGetNameText(thread);
  return apply_priority(thread, priority, name);
}

int XtSetPriority(XtId_t thread, int priority) {
  int rc = XtChangePriority(thread, priority);
  std::lock_guard<std::mutex> l(g_task_mu);
  if (Task* t = find_task(thread)) t->priority = static_cast<uint8_t>(priority);
  return rc;
}

int XtSetOwnPriority(int priority) {
  int rc = apply_priority(pthread_self(), priority, XtGetOwnName());
  if (t_self) t_self->priority = static_cast<uint8_t>(priority);
  return rc;
}

int XtGetIdByName(const char* name, XtId_t* id) {
  std::lock_guard<std::mutex> l(g_task_mu);
  for (Task* t : g_tasks)
    if (strcasecmp(t->name, name) == 0) {
      if (id) *id = t->thread;
      return KXP_OK;
    }
  return KXP_NOT_FOUND;
}

const char* XtGetNameText(XtId_t thread) {
  if (t_self && pthread_equal(t_self->thread, thread)) return t_self->name;
  std::lock_guard<std::mutex> l(g_task_mu);
  Task* t = find_task(thread);
  return t ? t->name : "???";
}

const char* XtGetOwnName() { return t_self ? t_self->name : "???"; }

int XtSleep(void*, int ms) {
  if (ms < 0) {
    for (;;) pause();
  }
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return KXP_OK;
}

bool kxp_stopping() { return g_stopping.load(); }

namespace {
std::mutex g_wake_mu;
std::vector<void (*)()> g_wakers;
}  // namespace

void kxp_on_shutdown(void (*wake)()) {
  std::lock_guard<std::mutex> l(g_wake_mu);
  g_wakers.push_back(wake);
}

int kxp_stop_fd() {
  kxp_init();
  return g_stop_fd;
}

int kxp_task_count() {
  std::lock_guard<std::mutex> l(g_task_mu);
  return static_cast<int>(g_tasks.size());
}

void kxp_shutdown() {
  kxp_init();
  g_stopping = true;
  uint64_t one = 1;
  if (write(g_stop_fd, &one, sizeof one) < 0) {
  }
  {
    std::lock_guard<std::mutex> l(g_wake_mu);
    for (auto w : g_wakers) w();
  }
  std::vector<Task*> to_join;
  {
    std::lock_guard<std::mutex> l(g_task_mu);
    for (Task* t : g_tasks)
      if (!t->adopted && !pthread_equal(t->thread, pthread_self())) to_join.push_back(t);
  }
  for (Task* t : to_join) {
    SPY_LOG(g_key_task, SPY_FUNC, "kxp_shutdown() joining task %s", t->name);
    pthread_join(t->thread, nullptr);
  }
  std::lock_guard<std::mutex> l(g_task_mu);
  g_tasks.erase(std::remove_if(g_tasks.begin(), g_tasks.end(),
                               [&](Task* t) {
                                 bool joined = std::find(to_join.begin(), to_join.end(), t) !=
                                               to_join.end();
                                 if (joined) delete t;
                                 return joined;
                               }),
                g_tasks.end());
}

static const char* policy_name(pthread_t thread, int* prio) {
  int policy = 0;
  struct sched_param sp {};
  if (pthread_getschedparam(thread, &policy, &sp) != 0) return "?";
  *prio = sp.sched_priority;
  return policy == SCHED_FIFO ? "FIFO" : policy == SCHED_RR ? "RR" : "OTHER";
}

void kxp_print_tasks(const char* filter) {
  std::lock_guard<std::mutex> l(g_task_mu);
  console_printf("%-16s %-8s %-8s %-6s %-5s %s\r\n", "name", "pid", "tid", "policy", "prio",
                 "req");
  for (auto it = g_tasks.rbegin(); it != g_tasks.rend(); ++it) {
    Task* t = *it;
    if (filter && *filter && strcasestr(t->name, filter) == nullptr) continue;
    int prio = 0;
    const char* pol = policy_name(t->thread, &prio);
    console_printf("%-16s %-8d %-8d %-6s %-5d %u\r\n", t->name, t->pid, t->tid, pol, prio,
                   t->priority);
  }
}

// ---------------------------------------------------------------- queues

int XqCreate(const XqAttr_t* attr, XqId_t* queue) {
  kxp_init();
  auto* q = new XqQueue;
  copy_name(q->name, attr ? attr->name : "", 15);
  q->depth = attr ? attr->depth : 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SPY_LOG(g_key_queue, SPY_MAJOR, "XqCreate() queue %s: pipe failed: %s", q->name,
            strerror(errno));
    delete q;
    return KXP_NO_PIPE;
  }
  q->rfd = fds[0];
  q->wfd = fds[1];
  fcntl(q->wfd, F_SETFL, fcntl(q->wfd, F_GETFL) | O_NONBLOCK);
  // A deep pipe so that the depth thresholds of a busy queue are reachable.
  (void)fcntl(q->wfd, F_SETPIPE_SZ, 1 << 20);
  q->efd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP;
  ev.data.fd = q->rfd;
  epoll_ctl(q->efd, EPOLL_CTL_ADD, q->rfd, &ev);
  ev.data.fd = g_stop_fd;
  ev.events = EPOLLIN;
  epoll_ctl(q->efd, EPOLL_CTL_ADD, g_stop_fd, &ev);
  {
    std::lock_guard<std::mutex> l(g_obj_mu);
    g_queues.push_back(q);
  }
  *queue = q;
  return KXP_OK;
}

int XqPost(XqId_t q, uintptr_t item) {
  if (!q || q->magic_start != 0x53544100 || q->magic_end != 0x454E4400) return KXP_QUEUE_FULL;
  uint32_t c = q->count.fetch_add(1) + 1;
  if (q->depth && c > q->depth) {
    q->count.fetch_sub(1);
    q->full_count.fetch_add(1);
    return KXP_QUEUE_FULL;
  }
  uint32_t hw = q->high_water.load();
  while (c > hw && !q->high_water.compare_exchange_weak(hw, c)) {
  }
  // A full pipe is waited out for a while; a queue whose pipe stays full means its
  // reader is stuck, and the process cannot go on.
  for (int tries = 0;; ++tries) {
    ssize_t n = write(q->wfd, &item, sizeof item);
    if (n == static_cast<ssize_t>(sizeof item)) return KXP_OK;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && tries < 10000) {
      if (tries < 250)
        sched_yield();
      else
        usleep(1000);
      continue;
    }
    q->count.fetch_sub(1);
    if (n < 0 && errno == EAGAIN) {
      spy_log(g_key_queue, SPY_FATAL, "XqPost() queue %s stays full (%u items), task %s",
              q->name, q->count.load(), XtGetOwnName());
      kxpFatalExit(-5);
    }
    spy_log(g_key_queue, SPY_FATAL, "XqPost() queue %s: write failed: %s", q->name,
            n < 0 ? strerror(errno) : "partial write");
    kxpFatalExit(-4);
  }
}

int XqWait(XqId_t q, int timeout_ms, uintptr_t* item) {
  if (!q) return KXP_WAIT_FAILED;
  if (!q->reader_set) {
    q->reader = pthread_self();
    q->reader_set = true;
  }
  for (;;) {
    if (g_stopping.load()) return KXP_WAIT_FAILED;
    struct epoll_event evs[2];
    int n = epoll_wait(q->efd, evs, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KXP_WAIT_FAILED;
    }
    if (n == 0) return timeout_ms == 0 ? KXP_WAIT_FAILED : KXP_TIMEOUT;
    bool readable = false;
    for (int i = 0; i < n; ++i)
      if (evs[i].data.fd == q->rfd) readable = true;
    if (!readable) continue;  // stop descriptor: checked at the top
    ssize_t r = read(q->rfd, item, sizeof *item);
    if (r == static_cast<ssize_t>(sizeof *item)) {
      q->count.fetch_sub(1);
      return KXP_OK;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    spy_log(g_key_queue, SPY_FATAL, "XqWait() queue %s: partial read", q->name);
    kxpFatalExit(-4);
  }
}

int XqGetFd(XqId_t q, int* fd) {
  *fd = q ? q->rfd : -1;
  return KXP_OK;
}

int XqGetIdByName(const char* name, XqId_t* queue) {
  std::lock_guard<std::mutex> l(g_obj_mu);
  for (XqQueue* q : g_queues)
    if (strcasecmp(q->name, name) == 0) {
      *queue = q;
      return KXP_OK;
    }
  return KXP_NOT_FOUND;
}

const char* XqGetName(XqId_t q) { return q ? q->name : "???"; }
uint32_t XqGetCount(XqId_t q) { return q ? q->count.load() : 0; }

void kxp_print_queues(const char* filter) {
  std::lock_guard<std::mutex> l(g_obj_mu);
  console_printf("%-16s %-8s %-8s %-8s %-8s %s\r\n", "name", "count", "depth", "max", "full",
                 "reader");
  for (XqQueue* q : g_queues) {
    if (filter && *filter && strcasestr(q->name, filter) == nullptr) continue;
    console_printf("%-16s %-8u %-8u %-8u %-8u %s\r\n", q->name, q->count.load(), q->depth,
                   q->high_water.load(), q->full_count.load(),
                   q->reader_set ? XtGetNameText(q->reader) : "-");
  }
}

// ---------------------------------------------------------------- time limits

static struct timespec deadline_after(int ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// ---------------------------------------------------------------- semaphores

int XsCreate(const char* name, int tokens, XsId_t* sem) {
  kxp_init();
  auto* s = new (std::nothrow) XsSem;
  if (!s) return KXP_NO_MEMORY;
  copy_name(s->name, name, 16);
  pthread_mutex_init(&s->mu, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&s->cv, &ca);
  pthread_condattr_destroy(&ca);
  s->tokens = tokens;
  {
    std::lock_guard<std::mutex> l(g_obj_mu);
    g_sems.push_back(s);
  }
  *sem = s;
  return KXP_OK;
}

int XsWait(XsId_t s, int timeout_ms, const char* func, int line) {
  if (!s) return KXP_FAILED;
  s->waits.fetch_add(1);
  struct timespec dl = deadline_after(timeout_ms > 0 ? timeout_ms : 0);
  pthread_mutex_lock(&s->mu);
  int rc = KXP_OK;
  while (s->tokens <= 0) {
    if (timeout_ms == 0) {
      rc = KXP_TIMEOUT;
      break;
    }
    int e = timeout_ms < 0 ? pthread_cond_wait(&s->cv, &s->mu)
                           : pthread_cond_clockwait(&s->cv, &s->mu, CLOCK_MONOTONIC, &dl);
    if (e == ETIMEDOUT) {
      rc = KXP_TIMEOUT;
      break;
    }
    if (e != 0) {
      rc = KXP_FAILED;
      break;
    }
  }
  if (rc == KXP_OK) s->tokens--;
  pthread_mutex_unlock(&s->mu);
  return rc;
}

int XsPost(XsId_t s, int, const char* func, int line) {
  if (!s) return KXP_FAILED;
  pthread_mutex_lock(&s->mu);
  s->tokens++;
  s->posts.fetch_add(1);
  pthread_cond_signal(&s->cv);
  pthread_mutex_unlock(&s->mu);
  return KXP_OK;
}

void kxp_print_sems(const char* filter) {
  std::lock_guard<std::mutex> l(g_obj_mu);
  console_printf("%-16s %-8s %-10s %s\r\n", "name", "tokens", "waits", "posts");
  for (XsSem* s : g_sems) {
    if (filter && *filter && strcasestr(s->name, filter) == nullptr) continue;
    pthread_mutex_lock(&s->mu);
    int tokens = s->tokens;
    pthread_mutex_unlock(&s->mu);
    console_printf("%-16s %-8d %-10llu %llu\r\n", s->name, tokens,
                   (unsigned long long)s->waits.load(), (unsigned long long)s->posts.load());
  }
}

// ---------------------------------------------------------------- mutexes

static int create_mutex(const char* name, int fast, bool pi, XmId_t* mutex) {
  kxp_init();
  auto* m = new (std::nothrow) XmMutex;
  if (!m) return KXP_NO_MEMORY;
  copy_name(m->name, name, 16);
  m->recursive = fast == 0;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, m->recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
  if (pi) pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&m->mu, &a);
  pthread_mutexattr_destroy(&a);
  {
    std::lock_guard<std::mutex> l(g_obj_mu);
    g_mutexes.push_back(m);
  }
  *mutex = m;
  return KXP_OK;
}

int XmCreatePlain(const char* name, int fast, XmId_t* mutex) {
  return create_mutex(name, fast, false, mutex);
}
int XmCreatePI(const char* name, int fast, XmId_t* mutex) {
  return create_mutex(name, fast, true, mutex);
}

int XmWait(XmId_t m, int timeout_ms, const char* func, int line) {
  if (!m) return KXP_FAILED;
  int e = pthread_mutex_trylock(&m->mu);
  if (e == EBUSY) {
    m->contended.fetch_add(1);
    if (timeout_ms == 0) return KXP_BUSY;
    if (timeout_ms < 0) {
      e = pthread_mutex_lock(&m->mu);
    } else {
      struct timespec dl = deadline_after(timeout_ms);
      e = pthread_mutex_clocklock(&m->mu, CLOCK_MONOTONIC, &dl);
    }
  }
  if (e == EDEADLK) return KXP_TIMEOUT;  // already held by the caller
  if (e == ETIMEDOUT) return KXP_TIMEOUT;
  if (e != 0) return KXP_FAILED;
  m->owner.store(pthread_self());
  m->depth.fetch_add(1);
  m->locks.fetch_add(1);
  m->last_func = func;
  m->last_line = line;
  return KXP_OK;
}

int XmPost(XmId_t m, int, const char* func, int line) {
  if (!m) return KXP_FAILED;
  if (m->depth.load() > 0 && pthread_equal(m->owner.load(), pthread_self())) {
    if (m->depth.fetch_sub(1) == 1) m->owner.store(0);
  }
  int e = pthread_mutex_unlock(&m->mu);
  return e == 0 ? KXP_OK : KXP_FAILED;
}

void kxp_print_mutexes(const char* filter) {
  std::lock_guard<std::mutex> l(g_obj_mu);
  console_printf("%-16s %-9s %-10s %-10s %s\r\n", "name", "type", "locks", "contended",
                 "owner");
  for (XmMutex* m : g_mutexes) {
    if (filter && *filter && strcasestr(m->name, filter) == nullptr) continue;
    pthread_t o = m->owner.load();
    console_printf("%-16s %-9s %-10llu %-10llu %s\r\n", m->name,
                   m->recursive ? "recursive" : "plain", (unsigned long long)m->locks.load(),
                   (unsigned long long)m->contended.load(), o ? XtGetNameText(o) : "-");
  }
}

void kxpFatalExit(int status) {
  kxp_print_tasks(nullptr);
  kxp_print_queues(nullptr);
  kxp_print_sems(nullptr);
  kxp_print_mutexes(nullptr);
  console_flush();
  _exit(status == 0 ? 1 : (status & 0xff) ? status : 1);
}

void kxp_drain_queues(void (*free_item)(uintptr_t item)) {
  std::lock_guard<std::mutex> l(g_obj_mu);
  for (XqQueue* q : g_queues) {
    fcntl(q->rfd, F_SETFL, fcntl(q->rfd, F_GETFL) | O_NONBLOCK);
    uintptr_t item;
    while (read(q->rfd, &item, sizeof item) == static_cast<ssize_t>(sizeof item)) {
      q->count.fetch_sub(1);
      if (item) free_item(item);
    }
  }
}
