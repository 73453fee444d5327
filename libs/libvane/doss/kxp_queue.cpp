// KXP queues: pointer-sized items in memory, one reading task per queue, and the
// "queues" console. A post rings the queue's doorbell (an eventfd) only when the reader
// sleeps, so a busy reader takes a burst without a system call per item, and a reader
// that has just been busy looks for the next item a few microseconds before it sleeps.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sysinfo.h>
#include <time.h>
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
// reached before the queue is full.
constexpr uint32_t kCapacity = 32768;
constexpr size_t kFirstRing = 64;  // items; the ring doubles up to the capacity
constexpr int kBackoffMs = 10;
constexpr uint32_t kStuckLimit = 99;  // consecutive full queues before giving up
// A reader whose last two items came less than this apart (ns) looks for the next one
// for up to twice as long before it sleeps: a burst then costs its posters no wake-up
// per item, and a quiet queue costs nothing.
constexpr uint64_t kSpinNs = 50000;
// Processing-time classes of the readers, in ms; the last class is everything above.
constexpr uint64_t kClassLimits[] = {10, 20, 50, 100, 200, 500, 1000, 2000};
constexpr int kClasses = 9;
constexpr uint32_t kCounterMax = 9999999;
}  // namespace

struct XqQueue {
  uint32_t magic_start = kMagicStart;
  int bell = -1, efd = -1;  // the doorbell eventfd and the reader's epoll set
  char name[17] = {};
  kxp::PiLock mu;  // guards the ring, capacity and sleeping
  std::vector<uintptr_t> ring = std::vector<uintptr_t>(kFirstRing);
  size_t head = 0, used = 0;
  uint32_t capacity = kCapacity;                   // items
  bool sleeping = true;                            // the reader may be waiting for the doorbell
  uint64_t last_take_ns = 0, last_gap_ns = ~0ull;  // the reader's own
  std::atomic<uint32_t> count{0};
  // Items taken since the queue was made; counted before count falls, so that a reader
  // between its take and its handling is seen by count or by this.
  std::atomic<uint64_t> taken{0};
  uint32_t depth = 0;
  std::atomic<uint32_t> high_water{0};
  std::atomic<uint32_t> full_count{0};  // consecutive full queues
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

void ring_bell(XqQueue* q) {
  if (eventfd_write(q->bell, 1) != 0) {
  }
}

// Wakes a blocked reader (stop requests) without an item.
void post_wakeup(XqQueue* q) { ring_bell(q); }

uint64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Appends an item (q->mu held); false when the queue holds its capacity.
bool push_locked(XqQueue* q, uintptr_t item) {
  if (q->used >= q->capacity) return false;
  if (q->used == q->ring.size()) {
    std::vector<uintptr_t> bigger(q->ring.size() * 2);
    for (size_t i = 0; i < q->used; ++i) bigger[i] = q->ring[(q->head + i) % q->ring.size()];
    q->ring.swap(bigger);
    q->head = 0;
  }
  q->ring[(q->head + q->used) % q->ring.size()] = item;
  ++q->used;
  return true;
}

// Takes the oldest item (q->mu held); 0 when there is none.
uintptr_t pop_locked(XqQueue* q) {
  if (q->used == 0) return 0;
  uintptr_t v = q->ring[q->head];
  q->head = (q->head + 1) % q->ring.size();
  --q->used;
  return v;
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
  q->bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->bell < 0) {
    spy_log_errno(key_queue, SPY_MAJOR, "%s eventfd() for %s", "XqCreate", q->name);
    delete q;
    return KXP_NO_PIPE;
  }
  q->efd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP;
  ev.data.fd = q->bell;
  int pfd, tfd;
  own_stop_fds(&pfd, &tfd);
  struct epoll_event sev {};
  sev.events = EPOLLIN;
  sev.data.fd = pfd;
  if (q->efd < 0 || epoll_ctl(q->efd, EPOLL_CTL_ADD, q->bell, &ev) != 0 ||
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
  if (!valid(q) || bytes < static_cast<int>(sizeof(uintptr_t))) return KXP_FAILED;
  std::lock_guard<kxp::PiLock> l(q->mu);
  q->capacity = static_cast<uint32_t>(bytes / sizeof(uintptr_t));
  return KXP_OK;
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
    bool pushed, wake = false;
    {
      std::lock_guard<kxp::PiLock> l(q->mu);
      pushed = push_locked(q, item);
      if (pushed && q->sleeping) {
        q->sleeping = false;
        wake = true;
      }
    }
    if (pushed) {
      if (wake) ring_bell(q);
      break;
    }
    uint32_t full = q->full_count.fetch_add(1);
    if (full > kStuckLimit || !q->reader_set.load() || by_reader) {
      spy_log(key_queue, SPY_FATAL,
              "Queue %s seems not to be served any longer (item = %ld), sending task = %s", q->name,
              static_cast<long>(item), XtGetOwnName());
      kxpFatalExit(KXP_EXIT_QUEUE_STUCK);
    }
    spy_log(key_queue, SPY_MINOR,
            "Queue %s seems to be served too slowly (item = %ld), sending task = %s", q->name,
            static_cast<long>(item), XtGetOwnName());
    usleep(kBackoffMs * 1000);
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

// Takes the oldest item; 0 when there is none.
uintptr_t take(XqQueue* q) {
  std::lock_guard<kxp::PiLock> l(q->mu);
  return pop_locked(q);
}

// After a quick succession of items the reader looks for the next one for a moment
// before it sleeps (not when the process may use a single processor: the poster could
// not run meanwhile).
uintptr_t spin_for_item(XqQueue* q) {
  static const bool multi = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) > 1 : get_nprocs() > 1;
  }();
  if (!multi || q->last_gap_ns > kSpinNs || mono_ns() - q->last_take_ns > kSpinNs) return 0;
  const uint64_t end = q->last_take_ns + 2 * kSpinNs;
  do {
    if (q->count.load(std::memory_order_acquire) != 0)
      if (uintptr_t v = take(q)) return v;
    for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
  } while (mono_ns() < end && !kxp_self_stopping());
  return 0;
}

// Takes an item if there is one (for a wait, after looking on for a moment), else marks
// the reader as sleeping: the next post rings the doorbell. The doorbell is emptied
// before the last look, so a ring after it is never lost.
bool take_or_sleep(XqQueue* q, bool may_spin, uintptr_t* item) {
  if ((*item = take(q)) != 0) return true;
  if (may_spin && (*item = spin_for_item(q)) != 0) return true;
  eventfd_t drained;
  (void)eventfd_read(q->bell, &drained);
  std::lock_guard<kxp::PiLock> l(q->mu);
  if ((*item = pop_locked(q)) != 0) return true;
  q->sleeping = true;
  return false;
}

int took(XqQueue* q, uintptr_t item, uintptr_t* out) {
  q->taken.fetch_add(1);
  q->count.fetch_sub(1);
  g_total.fetch_sub(1, std::memory_order_relaxed);
  *out = item;
  const uint64_t now = mono_ns();
  q->last_gap_ns = now - q->last_take_ns;
  q->last_take_ns = now;
  if (g_tsv.load(std::memory_order_relaxed)) {
    q->last_read_ms = kxp_now_ms();
    q->read_once = true;
  }
  if (traced(q)) spy_log(key_queue, SPY_FUNC | SPY_FLAG_TASK, "XqWait %s success", q->name);
  return KXP_OK;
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
    uintptr_t v = 0;
    if (take_or_sleep(q, timeout_ms != 0, &v)) return took(q, v, item);
    if (timeout_ms == 0) return KXP_WAIT_FAILED;  // a poll: nothing waits
    int left = -1;
    if (timeout_ms > 0) left = static_cast<int>(std::max<int64_t>(0, timeout_ms - since(t0)));
    struct epoll_event evs[3];
    int n = epoll_wait(q->efd, evs, 3, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      spy_log_errno(key_queue, SPY_MINOR, "XqWait: epoll_wait() for %s", q->name);
      return KXP_WAIT_FAILED;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == q->bell && !(evs[i].events & EPOLLIN)) {
        spy_log(key_queue, SPY_MINOR, "XqPost: poll() for %s revents = 0x%04x", q->name,
                evs[i].events);
        return KXP_WAIT_FAILED;
      }
    }
    if (n == 0 && timeout_ms > 0) {
      // The time is up; an item that came with it is still taken.
      if (take_or_sleep(q, false, &v)) return took(q, v, item);
      return KXP_TIMEOUT;
    }
  }
}

int XqGetFd(XqId_t q, int* fd) {
  *fd = valid(q) ? q->bell : -1;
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
uint64_t XqGetTakenCount(XqId_t q) { return valid(q) ? q->taken.load() : 0; }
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
  for (;;) {
    uintptr_t item;
    {
      std::lock_guard<kxp::PiLock> l(q->mu);
      item = pop_locked(q);
    }
    if (item == 0) return;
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
