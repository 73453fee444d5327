// KXP queues: pointer-sized items through a pipe, one reading task per queue, and the
// "queues" console.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "kxp.h"
#include "kxp_internal.h"
#include "spy.h"

using namespace kxp;

namespace {
constexpr uint32_t kMagicStart = 0x53544100;
constexpr uint32_t kMagicEnd = 0x454E4400;
// Room for 32768 items, so that the yield (250) and sleep (7500) thresholds are
// reached before the pipe is full.
constexpr int kPipeBytes = 256 * 1024;
constexpr int kBackoffMs = 10;
constexpr uint32_t kStuckLimit = 99;  // consecutive full pipes before giving up
// Processing-time classes of the readers, in ms; the last class is everything above.
constexpr uint64_t kClassLimits[] = {10, 20, 50, 100, 200, 500, 1000, 2000};
constexpr int kClasses = 9;
constexpr uint32_t kCounterMax = 9999999;
}  // namespace

struct XqQueue {
  uint32_t magic_start = kMagicStart;
  int rfd = -1, wfd = -1, efd = -1;
  char name[17] = {};
  std::atomic<uint32_t> count{0};
  uint32_t depth = 0;
  std::atomic<uint32_t> high_water{0};
  std::atomic<uint32_t> full_count{0};  // consecutive full pipes
  std::atomic<pthread_t> reader{0};
  std::atomic<bool> reader_set{false};
  uint64_t last_read_ms = 0;  // written by the reader only
  bool read_once = false;
  std::atomic<uint32_t> proc[kClasses] = {};
  uint32_t magic_end = kMagicEnd;
};

namespace {

std::mutex g_q_mu;
std::vector<XqQueue*>& g_queues = *new std::vector<XqQueue*>;  // newest first, never destroyed
Filter g_qfilter{"queue", {}};
std::atomic<int64_t> g_total{0};
std::atomic<int64_t> g_total_max{0};
std::atomic<uint32_t> g_yield{0}, g_sleep{0};
std::atomic<bool> g_tsv{false};
std::atomic<XqCreateHook_t> g_queue_hook{nullptr};

bool valid(const XqQueue* q) {
  return q && q->magic_start == kMagicStart && q->magic_end == kMagicEnd;
}

template <class T>
void raise_max(std::atomic<T>& m, T v) {
  T cur = m.load(std::memory_order_relaxed);
  while (v > cur && !m.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

bool traced(const XqQueue* q) {
  return spy_enabled(key_queue, SPY_FUNC) && filter_has(g_qfilter, q);
}

// Item 0 wakes a blocked reader (stop requests); it is never counted or handed out.
void post_wakeup(XqQueue* q) {
  uintptr_t zero = 0;
  if (write(q->wfd, &zero, sizeof zero) < 0) {
  }
}

void* find_queue(const char* name) {
  XqId_t q = nullptr;
  return XqFindByName(name, &q) == KXP_OK ? q : nullptr;
}
const char* queue_name(void* q) { return static_cast<XqQueue*>(q)->name; }

}  // namespace

namespace kxp {
void queues_wake_all() {
  std::lock_guard<std::mutex> l(g_q_mu);
  for (XqQueue* q : g_queues) post_wakeup(q);
}
void queues_wake_reader(pthread_t thread) {
  std::lock_guard<std::mutex> l(g_q_mu);
  for (XqQueue* q : g_queues)
    if (q->reader_set.load() && pthread_equal(q->reader.load(), thread)) post_wakeup(q);
}
}  // namespace kxp

int XqCreate(const XqAttr_t* attr, XqId_t* queue) {
  kxp_init();
  static std::once_flag once;
  std::call_once(once, [] {
    console_register_cmd("queues", kxp_cmd_queues, "lists all created KXP queues");
    console_add_default_cmd("queues filter clear");
  });
  SPY_LOG(key_queue, SPY_FUNC, "XqCreate ...");
  auto* q = new XqQueue;
  snprintf(q->name, sizeof q->name, "%.15s", attr ? attr->name : "");
  q->depth = attr ? attr->depth : 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    spy_log_errno(key_queue, SPY_MAJOR, "%s pipe() for %s", "XqCreate", q->name);
    delete q;
    return KXP_NO_PIPE;
  }
  q->rfd = fds[0];
  q->wfd = fds[1];
  int fl = fcntl(q->wfd, F_GETFL);
  if (fl < 0)
    spy_log_errno(key_queue, SPY_MINOR, "%s F_GETFL for %s", "XqSocketNonBlock", q->name);
  else if (fcntl(q->wfd, F_SETFL, fl | O_NONBLOCK) < 0)
    spy_log_errno(key_queue, SPY_MINOR, "%s O_NONBLOCK for %s", "XqSocketNonBlock", q->name);
  (void)fcntl(q->wfd, F_SETPIPE_SZ, kPipeBytes);
  q->efd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP;
  ev.data.fd = q->rfd;
  int pfd, tfd;
  own_stop_fds(&pfd, &tfd);
  struct epoll_event sev {};
  sev.events = EPOLLIN;
  sev.data.fd = pfd;
  if (q->efd < 0 || epoll_ctl(q->efd, EPOLL_CTL_ADD, q->rfd, &ev) != 0 ||
      epoll_ctl(q->efd, EPOLL_CTL_ADD, pfd, &sev) != 0)
    spy_log_errno(key_queue, SPY_FATAL, "epoll_ctls for %s", q->name);
  SPY_LOG(key_queue, SPY_FUNC, "XqCreate: %s", q->name);
  filter_on_create(g_qfilter, key_queue, q->name, q);
  if (XqCreateHook_t hook = g_queue_hook.load()) hook(key_queue, q, q->name);
  {
    std::lock_guard<std::mutex> l(g_q_mu);
    g_queues.insert(g_queues.begin(), q);
  }
  *queue = q;
  return KXP_OK;
}

void XqSetCreateHook(XqCreateHook_t hook) { g_queue_hook = hook; }

int XqSetPipeSize(XqId_t q, int bytes) {
  if (!valid(q)) return KXP_FAILED;
  return fcntl(q->wfd, F_SETPIPE_SZ, bytes) < 0 ? KXP_FAILED : KXP_OK;
}

int XqPost(XqId_t q, uintptr_t item) {
  if (!valid(q) || item == 0) return KXP_QUEUE_FULL;
  if (traced(q))
    spy_log(key_queue, SPY_FUNC | SPY_FLAG_TASK, "XqPost %s -> %s", XtGetOwnName(), q->name);
  uint32_t c = q->count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (q->depth && c > q->depth) {
    q->count.fetch_sub(1, std::memory_order_relaxed);
    spy_log(key_queue, SPY_MINOR, "XqPost: Queue full (depth = %ld, item = %ld)",
            static_cast<long>(q->depth), static_cast<long>(item));
    return KXP_QUEUE_FULL;
  }
  bool by_reader = q->reader_set.load(std::memory_order_relaxed) &&
                   pthread_equal(q->reader.load(), pthread_self());
  for (;;) {
    ssize_t n = write(q->wfd, &item, sizeof item);
    if (n == static_cast<ssize_t>(sizeof item)) break;
    if (n >= 0) {
      spy_log(key_queue, SPY_FATAL, "XqPost: send() for %s failed (only send %d bytes of %d)",
              q->name, static_cast<int>(n), static_cast<int>(sizeof item));
      kxpFatalExit(KXP_EXIT_PARTIAL_WRITE);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      uint32_t full = q->full_count.fetch_add(1);
      if (full > kStuckLimit || !q->reader_set.load() || by_reader) {
        spy_log(key_queue, SPY_FATAL,
                "Queue %s seems not to be served any longer (item = %ld), sending task = %s",
                q->name, static_cast<long>(item), XtGetOwnName());
        kxpFatalExit(KXP_EXIT_QUEUE_STUCK);
      }
      spy_log(key_queue, SPY_MINOR,
              "Queue %s seems to be served too slowly (item = %ld), sending task = %s", q->name,
              static_cast<long>(item), XtGetOwnName());
      usleep(kBackoffMs * 1000);
      continue;
    }
    q->count.fetch_sub(1, std::memory_order_relaxed);
    spy_log_errno(key_queue, SPY_MINOR, "XqPost: send() for %s", q->name);
    return KXP_QUEUE_FULL;
  }
  raise_max(q->high_water, c);
  raise_max(g_total_max, g_total.fetch_add(1, std::memory_order_relaxed) + 1);
  uint32_t full = q->full_count.load(std::memory_order_relaxed);
  while (full > 0 && !q->full_count.compare_exchange_weak(full, full - 1)) {
  }
  // A flooded reader gets the processor: yield above 250 items, sleep above 7500
  // (the reader itself only yields, it must not sleep on its own queue).
  if (c > XQ_SLEEP_THRESHOLD && !by_reader) {
    g_sleep.fetch_add(1, std::memory_order_relaxed);
    usleep(kBackoffMs * 1000);
  } else if (c > XQ_YIELD_THRESHOLD) {
    g_yield.fetch_add(1, std::memory_order_relaxed);
    sched_yield();
  }
  return KXP_OK;
}

namespace {

void become_reader(XqQueue* q) {
  if (q->reader_set.load(std::memory_order_relaxed)) return;
  q->reader = pthread_self();
  q->reader_set = true;
  // XtDelete wakes the reader task through its own stop descriptor.
  int pfd, tfd;
  own_stop_fds(&pfd, &tfd);
  if (tfd >= 0) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = tfd;
    epoll_ctl(q->efd, EPOLL_CTL_ADD, tfd, &ev);
  }
}

void count_processing_time(XqQueue* q) {
  if (!g_tsv.load(std::memory_order_relaxed) || !q->read_once) return;
  uint64_t took = since(q->last_read_ms);
  int cls = 0;
  while (cls < kClasses - 1 && took >= kClassLimits[cls]) ++cls;
  if (q->proc[cls].load() < kCounterMax) q->proc[cls].fetch_add(1);
}

// Reads one item; 1 done, 0 a wake-up item, -1 failure (result in *rc).
int read_item(XqQueue* q, uintptr_t* item, int* rc) {
  uintptr_t v;
  ssize_t r = read(q->rfd, &v, sizeof v);
  if (r == static_cast<ssize_t>(sizeof v)) {
    if (v == 0) return 0;
    q->count.fetch_sub(1, std::memory_order_relaxed);
    g_total.fetch_sub(1, std::memory_order_relaxed);
    *item = v;
    if (g_tsv.load(std::memory_order_relaxed)) {
      q->last_read_ms = kxp_now_ms();
      q->read_once = true;
    }
    if (traced(q)) spy_log(key_queue, SPY_FUNC | SPY_FLAG_TASK, "XqWait %s success", q->name);
    *rc = KXP_OK;
    return 1;
  }
  if (r > 0) {
    spy_log(key_queue, SPY_FATAL, "XqWait: recv() for %s failed only %d bytes received", q->name,
            static_cast<int>(r));
    kxpFatalExit(KXP_EXIT_PARTIAL_READ);
  }
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  spy_log_errno(key_queue, SPY_MINOR, "XqWait: recv() for %s", q->name);
  *rc = KXP_WAIT_FAILED;
  return -1;
}

}  // namespace

int XqWait(XqId_t q, int timeout_ms, uintptr_t* item) {
  if (!valid(q) || !item) return KXP_WAIT_FAILED;
  become_reader(q);
  if (traced(q)) {
    if (timeout_ms < 0)
      spy_log(key_queue, SPY_FUNC | SPY_FLAG_TASK, "XqWait %s", q->name);
    else
      spy_log(key_queue, SPY_FUNC | SPY_FLAG_TASK, "XqWait %s (%ld msec)", q->name,
              static_cast<long>(timeout_ms));
  }
  count_processing_time(q);
  uint64_t t0 = timeout_ms > 0 ? kxp_now_ms() : 0;
  for (;;) {
    if (kxp_self_stopping()) return KXP_WAIT_FAILED;
    int rc = KXP_OK;
    if (timeout_ms < 0) {
      // Blocking read: a stop request arrives as a wake-up item.
      int r = read_item(q, item, &rc);
      if (r != 0) return rc;
      continue;
    }
    int left = timeout_ms;
    if (timeout_ms > 0) left = static_cast<int>(std::max<int64_t>(0, timeout_ms - since(t0)));
    struct epoll_event evs[3];
    int n = epoll_wait(q->efd, evs, 3, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      spy_log_errno(key_queue, SPY_MINOR, "XqWait: epoll_wait() for %s", q->name);
      return KXP_WAIT_FAILED;
    }
    if (n == 0) return timeout_ms > 0 ? KXP_TIMEOUT : KXP_WAIT_FAILED;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd != q->rfd) continue;  // a stop descriptor: checked above
      if (!(evs[i].events & (EPOLLIN | EPOLLPRI))) {
        spy_log(key_queue, SPY_MINOR, "XqPost: poll() for %s revents = 0x%04x", q->name,
                evs[i].events);
        return KXP_WAIT_FAILED;
      }
      int r = read_item(q, item, &rc);
      if (r != 0) return rc;
    }
    if (timeout_ms == 0 && !kxp_self_stopping()) {
      // Only a wake-up item was there: nothing is waiting.
      return KXP_WAIT_FAILED;
    }
  }
}

int XqGetFd(XqId_t q, int* fd) {
  *fd = valid(q) ? q->rfd : -1;
  return KXP_OK;
}

int XqFindByName(const char* name, XqId_t* queue) {
  if (!name) return KXP_NOT_FOUND;
  std::lock_guard<std::mutex> l(g_q_mu);
  // The list is newest first; the first queue of a name is the oldest one.
  for (auto it = g_queues.rbegin(); it != g_queues.rend(); ++it)
    if (strcasecmp((*it)->name, name) == 0) {
      *queue = *it;
      return KXP_OK;
    }
  return KXP_NOT_FOUND;
}

int XqGetIdByName(const char* name, XqId_t* queue) { return XqFindByName(name, queue); }

const char* XqGetName(XqId_t q) { return valid(q) ? q->name : "???"; }
uint32_t XqGetCount(XqId_t q) { return valid(q) ? q->count.load() : 0; }
uint32_t XqGetHighWater(XqId_t q) { return valid(q) ? q->high_water.load() : 0; }
void XqSetTimeSupervision(bool on) { g_tsv = on; }
uint32_t XqGetProcessingCount(XqId_t q, int cls) {
  return valid(q) && cls >= 0 && cls < kClasses ? q->proc[cls].load() : 0;
}
uint32_t XqGetYieldCount() { return g_yield.load(); }
uint32_t XqGetSleepCount() { return g_sleep.load(); }

// ---------------------------------------------------------------- console

void kxp_print_queues(const char*) {
  bool tsv = g_tsv.load();
  spy_log(key_queue, SPY_CONSOLE, " ");
  if (tsv) {
    spy_log(key_queue, SPY_CONSOLE,
            " name             | items | max   | depth |   <10ms   <20ms   <50ms  <100ms  <200ms  "
            "<500ms <1000ms <2000ms >2000ms");
    spy_log(key_queue, SPY_CONSOLE, "%s", std::string(116, '-').c_str());
  } else {
    spy_log(key_queue, SPY_CONSOLE, " name             | items | max   | depth");
    spy_log(key_queue, SPY_CONSOLE, "%s", std::string(41, '-').c_str());
  }
  std::lock_guard<std::mutex> l(g_q_mu);
  for (XqQueue* q : g_queues) {
    if (!valid(q))
      spy_log(key_queue, SPY_CONSOLE, "ERROR: %s: wrong magic start 0x%08lx and/or end 0x%08lx",
              q->name, static_cast<unsigned long>(q->magic_start),
              static_cast<unsigned long>(q->magic_end));
    char line[256];
    int n = snprintf(line, sizeof line, " %-*s | %5lu | %5lu | ", 16, q->name,
                     static_cast<unsigned long>(q->count.load()),
                     static_cast<unsigned long>(q->high_water.load()));
    if (q->depth)
      n += snprintf(line + n, sizeof line - n, tsv ? "%5lu | " : "%5lu",
                    static_cast<unsigned long>(q->depth));
    else
      n += snprintf(line + n, sizeof line - n, tsv ? "%5s | " : "%5s", "-");
    for (int i = 0; tsv && i < kClasses; ++i) {
      uint32_t v = q->proc[i].load();
      const char* fmt = i < kClasses - 1 ? "%7s " : "%7s";
      char cell[16];
      snprintf(cell, sizeof cell, "%lu", static_cast<unsigned long>(v));
      n += snprintf(line + n, sizeof line - n, fmt, v ? cell : "-");
    }
    spy_log(key_queue, SPY_CONSOLE, "%s", line);
  }
  spy_log(key_queue, SPY_CONSOLE, "total items in queues/maximum          = %d/%d",
          static_cast<int>(g_total.load()), static_cast<int>(g_total_max.load()));
  spy_log(key_queue, SPY_CONSOLE, "kxp yield counter                      = %u", g_yield.load());
  spy_log(key_queue, SPY_CONSOLE, "kxp queues yield threshold             = %u",
          XQ_YIELD_THRESHOLD);
  spy_log(key_queue, SPY_CONSOLE, "kxp sleep counter                      = %u", g_sleep.load());
  spy_log(key_queue, SPY_CONSOLE, "kxp queues sleep threshold             = %u",
          XQ_SLEEP_THRESHOLD);
}

namespace {
void print_queue_hint() {
  bool on = g_tsv.load();
  spy_log(key_queue, SPY_CONSOLE, "use 'queues tsvo%s' for switching time supervision %s",
          on ? "ff" : "n", on ? "off" : "on");
}
}  // namespace

void kxp_cmd_queues(int argc, char** argv) {
  const char* w = argc > 1 ? argv[1] : nullptr;
  if (!w) {
    kxp_print_queues(nullptr);
    filter_print(g_qfilter, key_queue, queue_name);
    print_queue_hint();
  } else if (strcasecmp(w, "tsvon") == 0) {
    g_tsv = true;
    spy_log(key_queue, SPY_CONSOLE, "time supervision is ON");
  } else if (strcasecmp(w, "tsvoff") == 0) {
    g_tsv = false;
    spy_log(key_queue, SPY_CONSOLE, "time supervision is OFF");
  } else if (strcasecmp(w, "clear") == 0) {
    spy_log(key_queue, SPY_CONSOLE, "clearing max item count");
    kxp_print_queues(nullptr);
    {
      std::lock_guard<std::mutex> l(g_q_mu);
      for (XqQueue* q : g_queues) {
        q->high_water = q->count.load();
        for (auto& p : q->proc) p = 0;
      }
    }
    filter_print(g_qfilter, key_queue, queue_name);
    print_queue_hint();
    g_total_max = g_total.load();
    g_yield = 0;
    g_sleep = 0;
  } else if (strcasecmp(w, "filter") == 0) {
    filter_cmd(g_qfilter, key_queue, argc - 1, argv + 1, find_queue, queue_name);
  } else {
    spy_log(key_queue, SPY_CONSOLE, "queue        - shows list off queue states");
    spy_log(key_queue, SPY_CONSOLE, "queue tsvon  - switch time supervision on");
    spy_log(key_queue, SPY_CONSOLE, "queue tsvoff - switch time supervision off");
    spy_log(key_queue, SPY_CONSOLE, "queue clear  - clears the max item counter");
    spy_log(key_queue, SPY_CONSOLE, "queue filter + queue1 [queue2] ... [queue%d]", kFilterSlots);
  }
}

namespace {
void drain_locked(XqQueue* q, void (*free_item)(uintptr_t item)) {
  fcntl(q->rfd, F_SETFL, fcntl(q->rfd, F_GETFL) | O_NONBLOCK);
  uintptr_t item;
  while (read(q->rfd, &item, sizeof item) == static_cast<ssize_t>(sizeof item)) {
    if (item == 0) continue;  // a wake-up, not a signal
    q->count.fetch_sub(1, std::memory_order_relaxed);
    g_total.fetch_sub(1, std::memory_order_relaxed);
    free_item(item);
  }
}
}  // namespace

void kxp_drain_queues(void (*free_item)(uintptr_t item)) {
  std::lock_guard<std::mutex> l(g_q_mu);
  for (XqQueue* q : g_queues) drain_locked(q, free_item);
}

void kxp_drain_queue(XqId_t q, void (*free_item)(uintptr_t item)) {
  std::lock_guard<std::mutex> l(g_q_mu);
  if (valid(q)) drain_locked(q, free_item);
}
