// KXP mutexes and semaphores with their statistics, the object filters of the KXP
// lists, and the "mutex" and "sem" consoles.
#include <errno.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "console.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "kxp_internal.h"
#include "libvane.h"
#include "spy.h"

using namespace kxp;

// ---------------------------------------------------------------- filters

namespace {

// The folder hangs below the process's own folder, so processes with different names keep separate
// filters. For the list "sem" it ends in "/sem".
std::string list_folder(const char* list) {
  return hvn::settings::path(std::string("/var/opt/") + libvane_process_name()) + "/" + list;
}

// Lower case makes the marker independent of spelling, matching the case-blind name lookups of
// find_mutex and find_sem: "CRIT" and "crit" both give ".../mutex/white/crit".
std::string marker_path(const char* list, const char* name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return list_folder(list) + "/white/" + lower;
}

// nftw callback of remove_tree. It returns 0 even when remove fails, because any other value would
// end the walk and leave the remaining entries in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Depth first, files before their folder; a missing folder is no error.
void remove_tree(const std::string& path) {
  // FTW_DEPTH delivers a folder after its contents, which remove needs, since it takes away only
  // empty folders. FTW_PHYS keeps the walk from following symbolic links out of the tree. 16
  // limits the folders nftw holds open at once.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

namespace kxp {

// Takes no lock, as every traced call passes through here. An empty slot holds null, so a null obj
// would match it; callers pass a real object.
bool filter_has(const Filter& f, const void* obj) {
  for (const auto& s : f.slot)
    if (s.load(std::memory_order_relaxed) == obj) return true;
  return false;
}

void filter_on_create(Filter& f, int key, const char* name, void* obj) {
  struct stat st;
  // The file's existence is the whole message; its content is not read. This is how a filter set
  // in an earlier run takes hold again once the object is created.
  if (stat(marker_path(f.list, name).c_str(), &st) != 0) return;
  spy_log(key, SPY_NORMAL, "Add to %s filter list: %s %p", f.list, name, obj);
  if (filter_has(f, obj)) return;
  for (auto& s : f.slot) {
    void* expected = nullptr;
    // The exchange claims a slot only while it is still null, so two tasks creating objects at the
    // same time cannot overwrite each other's entry. When all five slots are taken, the object
    // stays out of the filter.
    if (s.compare_exchange_strong(expected, obj)) return;
  }
}

// The slots stop the tracing at once; deleting the folder keeps filter_on_create from filling them
// again for objects created later.
void filter_clear(Filter& f) {
  for (auto& s : f.slot) s = nullptr;
  remove_tree(list_folder(f.list));
}

void filter_print(const Filter& f, int key, const char* (*name_of)(void*)) {
  std::string line = std::string(f.list) + " white list:";
  for (const auto& s : f.slot)
    if (void* o = s.load()) line += std::string(" ") + name_of(o);
  spy_log(key, SPY_CONSOLE, "%s", line.c_str());
}

// "+" replaces the filter instead of extending it. With argv = {"filter", "+", "a", "b"} argc is
// 4: slots 0 and 1 take argv[2] and argv[3], slots 2 to 4 become null. Words after the fifth name
// are ignored.
void filter_cmd(Filter& f, int key, int argc, char** argv, void* (*find)(const char*),
                const char* (*name_of)(void*)) {
  if (argc >= 2 && strcasecmp(argv[1], "clear") == 0) {
    filter_clear(f);
  } else if (argc >= 2 && strcmp(argv[1], "+") == 0) {
    // Old markers go first; otherwise names dropped from the filter would come back when their
    // objects are next created.
    remove_tree(list_folder(f.list) + "/white");
    for (int i = 0; i < kFilterSlots; ++i) {
      void* obj = nullptr;
      if (i + 2 < argc) {
        obj = find(argv[i + 2]);
        if (!obj) {
          spy_log(key, SPY_CONSOLE, "unknown parameter %s", argv[i + 2]);
        } else {
          // Uses the object's stored name, not the typed word, because filter_on_create looks for
          // the marker under the stored name, which may have been cut at creation.
          std::string m = marker_path(f.list, name_of(obj));
          common_mkdir_p(m.c_str(), 0750, 0);
          if (FILE* fp = fopen(m.c_str(), "w")) fclose(fp);
        }
      }
      // An unknown name stores null here, so its slot ends up empty and does not keep its former
      // object.
      f.slot[i] = obj;
    }
  }
  filter_print(f, key, name_of);
}

}  // namespace kxp

// ---------------------------------------------------------------- mutexes

namespace {
// Trace line of a filtered lock: "<op> <name> (<func>()@<line>)<tail>".
void trace_op(int key, const char* op, const char* name, const char* func, int line,
              const char* tail = "") {
  spy_log(key, SPY_FUNC | SPY_FLAG_TASK, "%s %s (%s()@%d)%s", op, name, func, line, tail);
}
}  // namespace

// The system lock gives the exclusion; holder, owner and depth sit beside it so that XmWait and
// XmPost can recognise their own thread, count nesting and name the culprit in log lines. took
// fills them after locking and XmPost clears holder before unlocking.
struct XmMutex {
  pthread_mutex_t lock;
  char name[17] = {};
  std::atomic<pthread_t> holder{0};  // 0 while free
  // Name of the task that took it last (stays after the release); task names live
  // until the process ends.
  std::atomic<const char*> owner{"----"};
  int depth = 0;  // nesting, changed by the holder only
  bool recursive = false;
  // Letter for the console: 'P' priority inheritance, 'R' recursive, 'F' plain. 'P' wins, so a
  // recursive mutex with inheritance also shows 'P'.
  char kind = 'F';
  // Statistics of recursive mutexes. The counters are written by the holder alone, so a
  // lock and an unlock touch no lock shared with other mutexes; the console reads them
  // as they stand. The five longest waits and holds change only for waits and holds of
  // at least one statistics tick, under g_m_mu.
  std::atomic<uint64_t> lock_time{0};
  std::atomic<uint64_t> total_held{0};
  std::atomic<uint64_t> lock_count{0};
  // Place of the latest outermost lock. It is kept after the release, so a later waiter's record
  // can say who was in its way.
  std::atomic<const char*> locker_func{""};
  std::atomic<int> locker_line{0};
  WaitRecord waits[kStatSlots] = {};
  HoldRecord holds[kStatSlots] = {};
};

namespace {

// Also guards the waits and holds arrays of every mutex, which the console reads and clears while
// tasks go on locking.
std::mutex g_m_mu;                                              // mutex list and statistics
std::vector<XmMutex*>& g_mutexes = *new std::vector<XmMutex*>;  // newest first, never destroyed
Filter g_mfilter{"mutex", {}};

// The level test comes first, so the filter slots are searched only when function tracing is on
// for the mutex key.
bool m_traced(const XmMutex* m) {
  return spy_enabled(key_mutex, SPY_FUNC) && filter_has(g_mfilter, m);
}

// Names need not be unique. The list runs from newest to oldest, so the latest mutex of that name
// is found.
void* find_mutex(const char* name) {
  std::lock_guard<std::mutex> l(g_m_mu);
  for (XmMutex* m : g_mutexes)
    if (strcasecmp(m->name, name) == 0) return m;
  return nullptr;
}
const char* mutex_name(void* m) { return static_cast<XmMutex*>(m)->name; }

// Common end of XmWait for system errors other than "busy" and "deadlock", which have results of
// their own.
int lock_error(XmMutex* m, int e) {
  if (e == EINVAL)
    spy_log(key_mutex, SPY_FATAL, "mutex %s has not been properly initialized", m->name);
  else
    spy_log(key_mutex, SPY_FATAL, "mutex %s locking returned errorcode: %d (%s)", m->name, e,
            strerror(e));
  return KXP_FAILED;
}

// Milliseconds of the mutex statistics. The coarse monotonic clock costs a fraction of
// the precise one, which would otherwise dominate every lock and unlock; its tick
// (normally 1 to 4 ms) is the statistics' resolution. Time limits of waits always use
// the precise clock (kxp_now_ms).
clockid_t stat_clock() {
  // The choice is made once, on first use, and then kept. Both ends of a measured time must come
  // from the same clock, or their difference would mean nothing.
  static const clockid_t clock = [] {
    struct timespec res;
    // The coarse clock is accepted up to a tick of 4,000,000 ns, that is 4 ms. With a 10 ms tick
    // the precise clock is used.
    bool fine = clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 &&
                res.tv_nsec <= 4000000;
    return fine ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC;
  }();
  return clock;
}

uint64_t stat_now_ms() {
  struct timespec ts;
  clock_gettime(stat_clock(), &ts);
  // Both parts round down to whole milliseconds: 12 s and 345,678,901 ns give 12345.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Adds to a counter that only the holder writes: a plain load and store, no locked
// instruction.
template <class T>
void holder_add(std::atomic<T>& counter, T n) {
  // Two writers at once could lose an addition, so call this only while holding the mutex the
  // counter belongs to. Atomic access is still needed because the console reads the counter
  // without that mutex.
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The outermost lock was taken; waited_since is the statistics time at which the
// caller began to wait, 0 when the lock was free at once.
void took(XmMutex* m, pthread_t self, uint64_t waited_since, const char* func, int line) {
  const char* me = XtGetOwnName();
  // Read before owner is overwritten below; the wait record must name the previous taker, not the
  // caller.
  const char* prev_name = m->owner.load(std::memory_order_relaxed);
  m->holder.store(self, std::memory_order_relaxed);
  m->owner.store(me, std::memory_order_relaxed);
  m->depth = 1;
  if (!m->recursive) return;
  uint64_t now = stat_now_ms();
  // Waits shorter than a clock tick show no difference and are dropped, which also spares them
  // g_m_mu. Beginning at 1000 and getting the lock at 1012 records 12 ms.
  if (waited_since != 0 && now > waited_since) {
    std::lock_guard<std::mutex> l(g_m_mu);
    insert_longest(m->waits, WaitRecord{now - waited_since, me, func, line, prev_name,
                                        m->locker_func.load(std::memory_order_relaxed),
                                        m->locker_line.load(std::memory_order_relaxed)});
  }
  m->lock_time.store(now, std::memory_order_relaxed);
  holder_add<uint64_t>(m->lock_count, 1);
  // Must follow the wait record above, which still needs the previous locker's function and line.
  m->locker_func.store(func, std::memory_order_relaxed);
  m->locker_line.store(line, std::memory_order_relaxed);
}

}  // namespace

// Makes the mutex and enters it in the console list. The handle is stored only on success, so
// after KXP_NO_MEMORY *mutex is unchanged.
int XmCreate(const char* name, int fast, XmId_t* mutex, int pi) {
  kxp_init();
  SPY_LOG(key_mutex, SPY_FUNC, "XmCreate ...");
  auto* m = new (std::nothrow) XmMutex;
  if (!m) return KXP_NO_MEMORY;
  // Names are cut to 15 characters, and a null name becomes empty. Two names that differ only from
  // the 16th character on look the same to find_mutex and to the marker files.
  snprintf(m->name, sizeof m->name, "%.15s", name ? name : "");
  m->recursive = fast == 0;
  m->kind = pi ? 'P' : m->recursive ? 'R' : 'F';
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  // A plain mutex checks errors, so that a relock by its holder is reported, not a hang.
  // A recursive one counts its nesting itself (depth) and takes the system lock only
  // for the outermost level.
  pthread_mutexattr_settype(&a, m->recursive ? PTHREAD_MUTEX_NORMAL : PTHREAD_MUTEX_ERRORCHECK);
  if (pi) pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&m->lock, &a);
  pthread_mutexattr_destroy(&a);
  *mutex = m;
  {
    std::lock_guard<std::mutex> l(g_m_mu);
    // Entered only when fully set up, since a console listing may read it as soon as g_m_mu is
    // free.
    g_mutexes.insert(g_mutexes.begin(), m);
  }
  SPY_LOG(key_mutex, SPY_FUNC, "XmCreate: %s = %p", m->name, static_cast<void*>(m));
  // Passes the shortened name, the same one filter_cmd uses when it writes markers.
  filter_on_create(g_mfilter, key_mutex, m->name, m);
  return KXP_OK;
}

int XmCreatePlain(const char* name, int fast, XmId_t* mutex) {
  return XmCreate(name, fast, mutex, 0);
}
int XmCreatePI(const char* name, int fast, XmId_t* mutex) { return XmCreate(name, fast, mutex, 1); }

// Takes the mutex in three stages: a relock by the holder is settled without the system lock, then
// one try covers the free case, and only then does the caller wait as timeout_ms allows. Each
// success of the outermost level passes through took, and each must be matched by one XmPost from
// the same thread.
int XmWait(XmId_t m, int timeout_ms, const char* func, int line) {
  if (!m) return KXP_FAILED;
  bool trace = m_traced(m);
  if (trace) trace_op(key_mutex, "XmWait", m->name, func, line);
  pthread_t self = pthread_self();
  // A relaxed read is enough: only this thread ever stores its own id here, and it clears it
  // before unlocking. A stale value can therefore name some other thread, but not wrongly the
  // caller.
  if (pthread_equal(m->holder.load(std::memory_order_relaxed), self)) {
    if (!m->recursive) {
      // Waiting could not help, as the caller would wait for itself, so the refusal comes at once
      // whatever the time limit.
      spy_log(key_mutex, SPY_FATAL, "mutex %s already locked by thread %s", m->name,
              XtGetOwnName());
      return KXP_TIMEOUT;
    }
    ++m->depth;  // only the holder gets here
    if (trace) trace_op(key_mutex, "XmWait", m->name, func, line, " done");
    return KXP_OK;
  }
  // Trying first keeps the free case short and tells took whether there was any wait to measure.
  int e = pthread_mutex_trylock(&m->lock);
  uint64_t waited_since = 0;
  // Stays 0 for a free mutex, for a mere try and for a plain mutex; took reads 0 as "did not
  // wait".
  if (e == EBUSY && timeout_ms != 0 && m->recursive) waited_since = stat_now_ms();
  if (e == EBUSY && timeout_ms < 0) {
    // This wait has no limit and does not look at the stop state, so a process stop does not end
    // it; the holder must release the mutex.
    e = pthread_mutex_lock(&m->lock);
  } else if (e == EBUSY && timeout_ms > 0) {
    // Tries every 10 ms on the monotonic clock, a last one at the limit.
    uint64_t end = kxp_now_ms() + static_cast<uint64_t>(timeout_ms);
    // With a limit of 25 ms the sleeps are about 10, 10 and 5 ms, each followed by a try. The
    // waiter does not block on the lock itself, so priority inheritance does not raise the holder
    // during these waits.
    while (e == EBUSY) {
      uint64_t now = kxp_now_ms();
      if (now >= end) break;
      usleep(static_cast<useconds_t>(std::min<uint64_t>(end - now, 10)) * 1000);
      e = pthread_mutex_trylock(&m->lock);
    }
  }
  if (e == EBUSY) {
    pthread_t holder = m->holder.load(std::memory_order_relaxed);
    spy_log(key_mutex, timeout_ms == 0 ? SPY_NORMAL : SPY_MINOR,
            "mutex %s currently locked by thread %s", m->name,
            holder ? XtGetNameText(holder) : "???");
    return timeout_ms == 0 ? KXP_BUSY : KXP_TIMEOUT;
  }
  if (e == EDEADLK) {
    spy_log(key_mutex, SPY_FATAL, "mutex %s already locked by thread %s", m->name, XtGetOwnName());
    return KXP_TIMEOUT;
  }
  if (e != 0) return lock_error(m, e);
  took(m, self, waited_since, func, line);
  if (trace) trace_op(key_mutex, "XmWait", m->name, func, line, " done");
  return KXP_OK;
}

// Only the holder may release. Statistics are settled while the lock is still held, because
// afterwards the fields belong to the next taker.
int XmPost(XmId_t m, int, const char* func, int line) {
  if (!m) return KXP_FAILED;
  if (m_traced(m)) trace_op(key_mutex, "XmPost", m->name, func, line);
  pthread_t self = pthread_self();
  if (!pthread_equal(m->holder.load(std::memory_order_relaxed), self)) {
    spy_log(key_mutex, SPY_MINOR, "%s does not own mutex %s (owned by %s)", XtGetOwnName(), m->name,
            m->owner.load());
    return KXP_FAILED;
  }
  // Locked three times, depth goes 3, 2, 1 and returns here twice; the third call brings 0 and
  // really unlocks. A plain mutex has depth 1 and goes straight on.
  if (--m->depth > 0) return KXP_OK;  // an inner level of a recursive mutex
  if (m->recursive) {
    // Measures the whole outermost hold, since lock_time is set in took and not by nested locks.
    uint64_t held = stat_now_ms() - m->lock_time.load(std::memory_order_relaxed);
    holder_add(m->total_held, held);
    if (held > 0) {
      std::lock_guard<std::mutex> l(g_m_mu);
      insert_longest(
          m->holds, HoldRecord{held, XtGetOwnName(), m->locker_func.load(std::memory_order_relaxed),
                               m->locker_line.load(std::memory_order_relaxed), func, line});
    }
  }
  // Must come before the unlock. Cleared afterwards, it could wipe out the id of a thread that had
  // just taken the mutex, and that thread's own XmPost would then be refused.
  m->holder.store(0, std::memory_order_relaxed);
  int e = pthread_mutex_unlock(&m->lock);
  if (e == 0) return KXP_OK;
  if (e == EINVAL)
    spy_log(key_mutex, SPY_FATAL, "mutex %s has not been properly initialized", m->name);
  else
    spy_log(key_mutex, SPY_FATAL, "mutex %s unlocking returned errorcode: %d (%s)", m->name, e,
            strerror(e));
  return KXP_FAILED;
}

// Counts outermost locks of recursive mutexes; a plain mutex and a null handle give 0.
uint64_t XmGetLockCount(XmId_t m) { return m ? m->lock_count.load() : 0; }

namespace {
XmId_t g_crit = nullptr;
}

void X_beginCriticalSection(int* status) {
  static std::once_flag once;
  // Created on first use, exactly once even when several threads arrive together. The mutex is
  // plain, so a thread must end its section before it begins another.
  std::call_once(once, [] { (void)XmCreatePlain("crit", 1, &g_crit); });
  if (status) *status = 0;
  (void)XmWait(g_crit, XT_FOREVER, __func__, __LINE__);
}

void X_endCriticalSection() { (void)XmPost(g_crit, 0, __func__, __LINE__); }

namespace {

void print_wait_rows(int key, const WaitRecord (&w)[kStatSlots], const char* label) {
  for (const auto& r : w) {
    // A time of 0 marks an unused row, as insert_longest takes in only records longer than what a
    // row holds.
    if (!r.ms) continue;
    spy_log(key, SPY_CONSOLE,
            "                    %s = %5lu || requester = %s:%s@%d || owner = %s:%s@%d", label,
            static_cast<unsigned long>(r.ms), r.requester, r.req_func, r.req_line, r.owner,
            r.own_func ? r.own_func : "", r.own_line);
  }
}

}  // namespace

// Any words beginning with "stat", in either case, add the wait and hold rows below each mutex.
void kxp_print_mutexes(const char* words) {
  bool stat = words && strncasecmp(words, "stat", 4) == 0;
  spy_log(key_mutex, SPY_CONSOLE, "mutual exclusions:");
  spy_log(key_mutex, SPY_CONSOLE,
          " name             |  state |   owner  |    count |     time | kind |");
  spy_log(key_mutex, SPY_CONSOLE, "%s", std::string(67, '-').c_str());
  std::lock_guard<std::mutex> l(g_m_mu);
  for (XmMutex* m : g_mutexes) {
    // Read once, so that the state and the name in one row agree even if the mutex is released
    // meanwhile.
    pthread_t holder = m->holder.load();
    spy_log(key_mutex, SPY_CONSOLE, " %-*s | %6s | %8s | %8lu | %8lu |   %c  |", 16, m->name,
            holder ? "locked" : "free", holder ? XtGetNameText(holder) : "----",
            static_cast<unsigned long>(m->lock_count.load()),
            static_cast<unsigned long>(m->total_held.load()), m->kind);
    if (!stat) continue;
    print_wait_rows(key_mutex, m->waits, "wait time  ");
    for (const auto& h : m->holds) {
      if (!h.ms) continue;
      spy_log(key_mutex, SPY_CONSOLE,
              "                    locked time = %5lu || task = %s || lock = %s@%d || free = %s@%d",
              static_cast<unsigned long>(h.ms), h.task, h.lock_func, h.lock_line, h.free_func,
              h.free_line);
    }
  }
}

namespace {

// The "mutex" and "sem" consoles differ only in their list.
struct LockListConsole {
  // A pointer, so that each command reads the log key's current value and not the one it had when
  // the table was built.
  int* key;
  Filter* filter;
  void (*print)(const char* words);
  void (*clear_stats)();
  void* (*find)(const char*);
  const char* (*name_of)(void*);
  const char* object;  // word of the usage line
};

void lock_list_cmd(const LockListConsole& c, int argc, char** argv) {
  const char* cmd = argc > 0 ? argv[0] : "";
  int key = *c.key;
  if (argc <= 1) {
    c.print(nullptr);
    filter_print(*c.filter, key, c.name_of);
  } else if (strcasecmp(argv[1], "stat") == 0 &&
             (argc == 2 || (argc == 3 && strcasecmp(argv[2], "clear") == 0))) {
    // Printed before the clearing, so "stat clear" still shows the figures it removes.
    c.print("stat");
    filter_print(*c.filter, key, c.name_of);
    if (argc == 3) c.clear_stats();
  } else if (strcasecmp(argv[1], "filter") == 0) {
    // Shifts the words by one, so that filter_cmd sees "filter" as argv[0] and the names start at
    // argv[2].
    filter_cmd(*c.filter, key, argc - 1, argv + 1, c.find, c.name_of);
  } else {
    spy_log(key, SPY_CONSOLE, "usage: %s [stat [clear]]", cmd);
    spy_log(key, SPY_CONSOLE, "usage: %s filter + %s1 [%s2] ... [%s%d]", cmd, c.object, c.object,
            c.object, kFilterSlots);
  }
}

// Clears the five longest waits and holds. Lock count and total held time go on, as their plain
// load and store allow no writer but the holder.
void clear_mutex_stats() {
  std::lock_guard<std::mutex> l(g_m_mu);
  for (XmMutex* m : g_mutexes) {
    std::fill(std::begin(m->waits), std::end(m->waits), WaitRecord{});
    std::fill(std::begin(m->holds), std::end(m->holds), HoldRecord{});
  }
}

}  // namespace

// Besides the slots, this deletes the marker files, so the filter does not return at the next
// start.
void kxp_mutex_filter_clear() { filter_clear(g_mfilter); }

void kxp_cmd_mutex(int argc, char** argv) {
  static const LockListConsole c{
      &key_mutex, &g_mfilter, kxp_print_mutexes, clear_mutex_stats, find_mutex,
      mutex_name, "mutex"};
  lock_list_cmd(c, argc, argv);
}

// ---------------------------------------------------------------- semaphores

struct XsSem {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int tokens = 0;
  char name[17] = {};
  // Statistics, under the semaphore's own mutex.
  const char* owner = "----";  // last taker
  // 0 until the first take; XsPost adds no time as long as it is 0.
  uint64_t take_time = 0;
  uint64_t total_ms = 0;
  uint64_t take_count = 0;
  const char* taker_func = "";
  int taker_line = 0;
  WaitRecord waits[kStatSlots] = {};
};

namespace {

// Semaphore list; taken before a semaphore's own mutex, never after it.
std::mutex g_s_mu;
std::vector<XsSem*>& g_sems = *new std::vector<XsSem*>;  // newest first, never destroyed
Filter g_sfilter{"sem", {}};

bool s_traced(const XsSem* s) { return spy_enabled(key_sem, SPY_FUNC) && filter_has(g_sfilter, s); }

void* find_sem(const char* name) {
  std::lock_guard<std::mutex> l(g_s_mu);
  for (XsSem* s : g_sems)
    if (strcasecmp(s->name, name) == 0) return s;
  return nullptr;
}
const char* sem_name(void* s) { return static_cast<XsSem*>(s)->name; }

// Turns a limit into a point in time on the monotonic clock, which clock changes do not move. The
// nanoseconds must stay below one second: 2500 ms from 10 s 700,000,000 ns first gives 12 s
// 1,200,000,000 ns, then 13 s 200,000,000 ns.
struct timespec mono_deadline(int ms) {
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

}  // namespace

namespace kxp {
// The process stops: waiters without limit return (XsWait gives KXP_FAILED).
void sems_wake_all() {
  std::lock_guard<std::mutex> l(g_s_mu);
  for (XsSem* s : g_sems) {
    // Taking mu closes the gap between a waiter's stop check and its sleep; a broadcast in that
    // gap would reach nobody.
    pthread_mutex_lock(&s->mu);
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mu);
  }
}
}  // namespace kxp

int XsCreate(const char* name, int tokens, XsId_t* sem) {
  kxp_init();
  auto* s = new (std::nothrow) XsSem;
  if (!s) return KXP_NO_MEMORY;
  SPY_LOG(key_sem, SPY_FUNC, "XsCreate ...");
  s->tokens = tokens;
  snprintf(s->name, sizeof s->name, "%.15s", name ? name : "");
  pthread_mutex_init(&s->mu, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Puts the condition on the same clock as the deadlines of mono_deadline.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  int e = pthread_cond_init(&s->cv, &ca);
  pthread_condattr_destroy(&ca);
  if (e != 0) {
    spy_log(key_sem, SPY_MINOR, "error setting up semaphore condition signal for %s (%s)", s->name,
            strerror(e));
    // The semaphore is not yet in the list, so undoing the mutex and the memory is enough, and the
    // caller's handle is not written.
    pthread_mutex_destroy(&s->mu);
    delete s;
    return KXP_NO_MEMORY;
  }
  *sem = s;
  {
    std::lock_guard<std::mutex> l(g_s_mu);
    g_sems.insert(g_sems.begin(), s);
  }
  SPY_LOG(key_sem, SPY_FUNC, "XsCreate: %s = %p", s->name, static_cast<void*>(s));
  filter_on_create(g_sfilter, key_sem, s->name, s);
  return KXP_OK;
}

// Takes one token or reports why not: KXP_TIMEOUT when the limit ran out or a mere try found none,
// KXP_FAILED on a process stop or a system error. A failed wait changes neither the tokens nor the
// statistics.
int XsWait(XsId_t s, int timeout_ms, const char* func, int line) {
  if (!s) return KXP_FAILED;
  bool trace = s_traced(s);
  if (trace) {
    if (timeout_ms < 0)
      trace_op(key_sem, "XsWait", s->name, func, line);
    else
      spy_log(key_sem, SPY_FUNC | SPY_FLAG_TASK, "XsWait %s (%s()@%d) for %ld msec", s->name, func,
              line, static_cast<long>(timeout_ms));
  }
  int e = pthread_mutex_lock(&s->mu);
  if (e != 0) {
    spy_log(key_sem, SPY_MINOR, "error locking mutex for %s (%s)", s->name, strerror(e));
    return KXP_FAILED;
  }
  uint64_t t0 = kxp_now_ms();
  // Fixed once before the loop, so repeated wake-ups without a token do not stretch the limit.
  struct timespec dl = mono_deadline(timeout_ms > 0 ? timeout_ms : 0);
  int rc = KXP_OK;
  // A loop, since a wake-up promises nothing: another taker may have been faster, or the condition
  // woke without a signal. Tokens are tested before the stop state, so a token already there is
  // still handed out during a stop.
  while (s->tokens <= 0) {
    if (timeout_ms == 0) {
      rc = KXP_TIMEOUT;
      break;
    }
    if (kxp_stopping()) {
      rc = KXP_FAILED;
      break;
    }
    e = timeout_ms < 0 ? pthread_cond_wait(&s->cv, &s->mu)
                       : pthread_cond_clockwait(&s->cv, &s->mu, CLOCK_MONOTONIC, &dl);
    if (e == ETIMEDOUT) {
      if (trace) trace_op(key_sem, "XsWait", s->name, func, line, " timeout");
      rc = KXP_TIMEOUT;
      break;
    }
    if (e != 0 && e != EINTR) {
      spy_log(key_sem, SPY_MINOR, "error conditional waiting for %s (%s)", s->name, strerror(e));
      rc = KXP_FAILED;
      break;
    }
  }
  if (rc == KXP_OK) {
    s->tokens--;
    uint64_t now = kxp_now_ms();
    // Must run before owner, taker_func and taker_line are overwritten below, as the record names
    // the previous taker. A wait of 0 ms finds no row to displace and is not kept.
    insert_longest(s->waits, WaitRecord{now - t0, XtGetOwnName(), func, line, s->owner,
                                        s->taker_func, s->taker_line});
    s->owner = XtGetOwnName();
    s->take_time = now;
    s->take_count++;
    s->taker_func = func;
    s->taker_line = line;
  }
  e = pthread_mutex_unlock(&s->mu);
  if (e != 0) {
    spy_log(key_sem, SPY_MINOR, "error unlocking mutex %s (%s)", s->name, strerror(e));
    return KXP_FAILED;
  }
  if (trace && rc == KXP_OK) {
    trace_op(key_sem, "XsWait", s->name, func, line, " success");
    trace_op(key_sem, "XmWait", s->name, func, line, " done");
  }
  return rc;
}

int XsPost(XsId_t s, int, const char* func, int line) {
  if (!s) return KXP_FAILED;
  if (s_traced(s)) trace_op(key_sem, "XsPost", s->name, func, line);
  int e = pthread_mutex_lock(&s->mu);
  if (e != 0) {
    spy_log(key_sem, SPY_MINOR, "pthread_mutex_lock for %s (%s)", s->name, strerror(e));
    return KXP_FAILED;
  }
  // Added under mu, so a taker between its test and its sleep cannot miss it. With no one waiting
  // the token simply stays: from 0, two posts let two later waits pass at once.
  s->tokens++;
  if (s->take_time) s->total_ms += since(s->take_time);
  // Signalled under the lock: a woken taker may delete the semaphore at once.
  int se = pthread_cond_signal(&s->cv);
  e = pthread_mutex_unlock(&s->mu);
  if (e != 0) {
    spy_log(key_sem, SPY_MINOR, "error unlocking mutex for %s (%s)", s->name, strerror(e));
    return KXP_FAILED;
  }
  // The token was added all the same, so a caller that posts again after this failure adds a
  // second one.
  if (se != 0) {
    spy_log(key_sem, SPY_MINOR, "pthread_cond_signal for %s (%s)", s->name, strerror(se));
    return KXP_FAILED;
  }
  return KXP_OK;
}

// The caller must see to it that nobody waits on or still uses the semaphore, because its lock,
// condition and memory go away here.
int XsDelete(XsId_t s) {
  std::lock_guard<std::mutex> l(g_s_mu);
  // Looked up by address before anything is read through the pointer, so null or an address not in
  // the list gives KXP_FAILED without being touched.
  auto it = std::find(g_sems.begin(), g_sems.end(), s);
  if (it == g_sems.end()) return KXP_FAILED;
  int e = pthread_mutex_destroy(&s->mu);
  if (e != 0)
    spy_log(key_sem, SPY_MINOR, "error destroying semaphore mutex for %s (%s)", s->name,
            strerror(e));
  e = pthread_cond_destroy(&s->cv);
  if (e != 0)
    spy_log(key_sem, SPY_MINOR, "error destroying semaphore condition signal for %s (%s)", s->name,
            strerror(e));
  g_sems.erase(it);
  // Otherwise a new semaphore given the same address would be traced, and filter_print would read
  // the name of a deleted one. The exchange empties a slot only if it still holds this semaphore.
  for (auto& slot : g_sfilter.slot) {
    void* expected = s;
    slot.compare_exchange_strong(expected, nullptr);
  }
  delete s;
  return KXP_OK;
}

// The count is a snapshot; other tasks may change it before the caller looks at it.
int XsGetCount(XsId_t s, int* count) {
  if (!s || !count) return KXP_FAILED;
  pthread_mutex_lock(&s->mu);
  *count = s->tokens;
  pthread_mutex_unlock(&s->mu);
  return KXP_OK;
}

void kxp_print_sems(const char* words) {
  bool stat = words && strncasecmp(words, "stat", 4) == 0;
  spy_log(key_sem, SPY_CONSOLE, "semaphores:");
  spy_log(key_sem, SPY_CONSOLE, " name             | token |    owner |    count |     time |");
  spy_log(key_sem, SPY_CONSOLE, "%s", std::string(60, '-').c_str());
  std::lock_guard<std::mutex> l(g_s_mu);
  for (XsSem* s : g_sems) {
    // List lock first, then the semaphore's own, the order sems_wake_all and clear_sem_stats
    // follow too.
    pthread_mutex_lock(&s->mu);
    spy_log(key_sem, SPY_CONSOLE, " %-*s |   %3u | %8s | %8lu | %8lu |", 16, s->name,
            static_cast<unsigned>(s->tokens), s->owner, static_cast<unsigned long>(s->take_count),
            static_cast<unsigned long>(s->total_ms));
    if (stat) print_wait_rows(key_sem, s->waits, "time");
    pthread_mutex_unlock(&s->mu);
  }
}

namespace {
// Clears the longest waits and leaves take count and total time as they are.
void clear_sem_stats() {
  std::lock_guard<std::mutex> l(g_s_mu);
  for (XsSem* s : g_sems) {
    pthread_mutex_lock(&s->mu);
    std::fill(std::begin(s->waits), std::end(s->waits), WaitRecord{});
    pthread_mutex_unlock(&s->mu);
  }
}
}  // namespace

void kxp_cmd_sem(int argc, char** argv) {
  // "sema" appears only in the usage line; the command itself is "sem".
  static const LockListConsole c{&key_sem, &g_sfilter, kxp_print_sems, clear_sem_stats,
                                 find_sem, sem_name,   "sema"};
  lock_list_cmd(c, argc, argv);
}

namespace kxp {
void locks_console_init() {
  console_register_cmd("mutex", kxp_cmd_mutex, "lists all created KXP mutexes");
  // Passed through lock_list_cmd, "mutex filter clear" reaches filter_clear, which also removes
  // the marker files.
  console_add_default_cmd("mutex filter clear");
  console_register_cmd("sem", kxp_cmd_sem, "lists all created KXP semaphores");
  console_add_default_cmd("sem filter clear");
}
}  // namespace kxp
