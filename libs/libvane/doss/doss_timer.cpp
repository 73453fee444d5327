// One-shot timer service: the task "D-T" keeps the armed timers in a timing wheel and
// sends each signal to its queue when its delay has passed (10 ms ticks, monotonic).
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "console.h"
#include "doss.h"
#include "doss_internal.h"
#include "doss_timer_wheel.h"
#include "kxp_internal.h"
#include "spy.h"

using doss::hidden_of;
using doss::key_tim;

namespace {

constexpr uint32_t kTickMs = 10;
constexpr uint32_t kForever = INT32_MAX;  // the wait when no timer is armed (poll's -1)

uint64_t real_clock() { return kxp_now_ms(); }

// Service state, guarded by the mutex "D-T" (priority inheritance: the timer task
// runs at a high priority and must not wait for a low-priority starter).
struct Service {
  XmId_t mu = nullptr;
  XmId_t gmu = nullptr;
  XqId_t queue = nullptr;
  XtId_t task{};
  DossTimerWheel wheel;
  // Signals the service still owns (armed), so that a stop never reads a signal that
  // was delivered and freed.
  std::unordered_map<const void*, DossTimer_t*> owned;
  uint64_t base = 0;        // clock ms of the last cycle
  uint32_t remainder = 0;   // ms below one tick carried to the next cycle
  uint32_t wait = kTickMs;  // ms from base to the next planned cycle
  // The task sleeps until this timerfd fires; a thread that starts an earlier timer sets
  // it earlier instead of waking the task (no context switch).
  int alarm = -1;
  uint32_t serial = 0;
};
Service g_srv;
std::atomic<bool> g_running{false};
std::atomic<bool> g_created{false};
std::atomic<DossClockFn> g_clock{real_clock};
std::atomic<uint64_t> g_start_ms{0};
std::atomic<uint32_t> g_tick_seen{0};

uint64_t now_ms() { return g_clock.load(std::memory_order_relaxed)(); }

class Locked {
 public:
  Locked() { (void)XmWait(g_srv.mu, XT_FOREVER, "dossTimer", __LINE__); }
  ~Locked() { (void)XmPost(g_srv.mu, 0, "dossTimer", __LINE__); }
};

// Arms the task's alarm ms from now; kForever disarms it ("D-T" held).
void set_alarm(uint32_t ms) {
  struct itimerspec its {};
  if (ms != kForever) {
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  }
  if (timerfd_settime(g_srv.alarm, 0, &its, nullptr) != 0)
    dossLogMajor(__FILE__, __LINE__, "TIM - timerfd_settime fails (%d)", errno);
}

void free_timer(DossTimer_t* t) {
  if (!t->pSignal) {
    spy_log(key_tim(), SPY_MAJOR, "%-4s dossFreeTimer: pTimer->pSignal = NULL", XtGetOwnName());
    return;
  }
  dossFreeSignal(t->pSignal);
  t->magic = 0;
  delete t;
}

// One cycle under "D-T": process the elapsed ticks, move the due timers to expired
// and compute the next wait.
void process(DossTimerLink* expired) {
  Locked l;
  uint64_t now = now_ms();
  uint64_t total = now - g_srv.base + g_srv.remainder;
  uint32_t ticks = static_cast<uint32_t>(total / kTickMs);
  g_srv.remainder = static_cast<uint32_t>(total % kTickMs);
  if (ticks) {
    g_srv.wheel.advance(ticks, expired);
    for (DossTimerLink* p = expired->next; p != expired; p = p->next) {
      auto* t = static_cast<DossTimer_t*>(p);
      hidden_of(t->pSignal)->timer = doss::kTimerExpired;
      g_srv.owned.erase(t->pSignal);
    }
  }
  // Asleep until the earliest timer is due, or until a new earlier one wakes the task;
  // with none armed, until the next one.
  const uint32_t next = g_srv.wheel.next_wait_ticks();
  const uint64_t w = static_cast<uint64_t>(next) * kTickMs;
  if (next == DossTimerWheel::kNone)
    g_srv.wait = kForever;
  else
    g_srv.wait = w > g_srv.remainder
                     ? static_cast<uint32_t>(std::min<uint64_t>(w - g_srv.remainder, kForever - 1))
                     : 1;
  g_srv.base = now;
  set_alarm(g_srv.wait);
  g_tick_seen.store(g_srv.wheel.tick());
}

void timer_task(void*) {
  int qfd = -1;
  XqGetFd(g_srv.queue, &qfd);
  {
    Locked l;
    g_srv.base = now_ms();
  }
  g_start_ms = kxp_now_ms();
  g_running = true;
  while (!kxp_self_stopping()) {
    DossTimerLink expired;
    process(&expired);
    // Sending happens outside the lock.
    while (!expired.empty()) {
      auto* t = static_cast<DossTimer_t*>(expired.next);
      t->unlink();
      void* sig = t->pSignal;
      t->magic = 0;
      XqId_t q = t->queue;
      delete t;
      dossSendSignal(q, sig);
    }
    if (spy_enabled(key_tim(), SPY_INFO))
      spy_log(key_tim(), SPY_INFO, "     Waiting %3lu ticks           srvTick=%8lu |",
              static_cast<unsigned long>(g_srv.wait / kTickMs),
              static_cast<unsigned long>(g_tick_seen.load()));
    // Asleep until the alarm, a wake-up or a stop of the process or of this task (poll
    // passes over a descriptor of -1).
    int process_fd, task_fd;
    kxp::own_stop_fds(&process_fd, &task_fd);
    struct pollfd p[4] = {{qfd, POLLIN | POLLPRI, 0},
                          {process_fd, POLLIN, 0},
                          {task_fd, POLLIN, 0},
                          {g_srv.alarm, POLLIN, 0}};
    int n = poll(p, 4, -1);
    if (n > 0 && (p[3].revents & POLLIN)) {
      uint64_t expirations;
      if (read(g_srv.alarm, &expirations, sizeof expirations) < 0) {
      }
    }
    if (n < 0 && errno != EINTR) {
      dossLogMajor(__FILE__, __LINE__, "TIM - poll returns error (%d)", errno);
    } else if (n > 0 && (p[0].revents & (POLLIN | POLLPRI))) {
      void* wake = dossReceiveSignalNoWait(g_srv.queue);
      if (!wake && !kxp_self_stopping())
        dossLogMajor(
            __FILE__, __LINE__,
            "TIM - POLLIN or POLLPRI received without waiting dossMsg available:revents = 0x%X",
            p[0].revents);
      while (wake) {
        dossFreeSignal(wake);
        wake = dossReceiveSignalNoWait(g_srv.queue);
      }
    }
  }
  // The timers still armed are freed with their signals, not leaked, and so are the wake-ups
  // still queued: they are only sent under "D-T" while the service runs, so none comes later.
  Locked l;
  g_running = false;
  for (auto& [sig, t] : g_srv.owned) {
    t->unlink();
    free_timer(t);
  }
  g_srv.owned.clear();
  kxp_drain_queue(g_srv.queue,
                  [](uintptr_t wake) { dossFreeSignal(reinterpret_cast<void*>(wake)); });
}

// Wakes the timer task at once; the caller holds "D-T" and has seen the service running,
// so the task's final drain frees the wake-up if it ends first.
void send_wake() { dossSendSignal(g_srv.queue, dossAllocSignal(4, 0)); }

void cmd_tickres(int, char**) {
  dossPrintf("Tick resolution = %lums/tick", 1000 / sysconf(_SC_CLK_TCK));
}

}  // namespace

void dossTimerInit(int priority) {
  if (g_created.exchange(true)) return;
  doss_init();
  if (XmCreatePI("D-T", 1, &g_srv.mu) != KXP_OK || XmCreatePI("D-GT", 1, &g_srv.gmu) != KXP_OK)
    dossFatalError("timer service mutexes not created");
  XqAttr_t qa{};
  snprintf(qa.name, sizeof qa.name, "D-T");
  if (XqCreate(&qa, &g_srv.queue) != KXP_OK) dossFatalError("timer service queue not created");
  g_srv.alarm = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (g_srv.alarm < 0) dossFatalError("timer service timerfd not created");
  XtAttr_t a{};
  snprintf(a.name, sizeof a.name, "D-T");
  a.priority = static_cast<uint8_t>(priority);
  a.stack_size = 8192;
  if (XtCreate(&a, timer_task, nullptr, &g_srv.task) != KXP_OK)
    dossFatalError("timer task not created");
  console_register_cmd("tickres", cmd_tickres, "print tick resolution");
}

void dossStart(int start_timer, int priority) {
  doss_init();
  if (!start_timer) return;
  dossTimerInit(priority);
  while (!g_running.load() && !kxp_stopping()) usleep(kTickMs * 1000);
}

void doss_timer_start(int priority) { dossStart(1, priority); }

void doss_timer_stop() {
  if (!g_running.load()) return;
  (void)XtDelete(g_srv.task);
}

bool doss_timer_running() { return g_running.load(); }

int doss_timers_armed() {
  if (!g_created.load()) return 0;
  Locked l;
  return static_cast<int>(g_srv.owned.size());
}

void doss_timer_set_clock(DossClockFn fn) {
  if (!g_created.load()) {
    g_clock = fn ? fn : real_clock;
    return;
  }
  Locked l;
  g_clock = fn ? fn : real_clock;
  g_srv.base = now_ms();
  g_srv.remainder = 0;
}

void doss_timer_kick() {
  if (!g_created.load()) return;
  Locked l;
  if (g_running.load()) send_wake();
}

uint32_t doss_timer_srv_tick() { return g_tick_seen.load(); }

int64_t doss_timer_planned_wait_ms() {
  if (!g_created.load()) return -1;
  Locked l;
  return g_srv.wait == kForever ? -1 : static_cast<int64_t>(g_srv.wait);
}

void dossStartMsgTimer(XqId_t queue, int ms, void* signal, DossTimerHandle_t* handle) {
  if (!g_running.load()) {
    if (handle) *handle = nullptr;
    spy_log(key_tim(), SPY_FATAL, "%-4s dossStartMsgTimer: timeServer not running", XtGetOwnName());
    // The caller gave the signal up: nobody else would free it.
    dossFreeSignal(signal);
    return;
  }
  if (!signal) {
    if (handle) *handle = nullptr;
    return;
  }
  if (ms < static_cast<int>(kTickMs)) ms = kTickMs;
  auto* t = new DossTimer_t;
  t->pSignal = signal;
  t->queue = queue;
  doss::SignalHidden* h = hidden_of(signal);
  h->timer = reinterpret_cast<uintptr_t>(t);
  h->timer_check = reinterpret_cast<uintptr_t>(signal);
  {
    Locked l;
    if (!g_running.load()) {  // the service ended meanwhile
      t->magic = 0;
      delete t;
      if (handle) *handle = nullptr;
      dossFreeSignal(signal);
      return;
    }
    t->serial = g_srv.serial++;
    uint64_t elapsed = now_ms() - g_srv.base;
    // Slot tick() is processed once the next whole tick has passed; counting the
    // carried remainder, the timer fires at least ms and less than one tick later.
    uint64_t since_tick = ms + elapsed + g_srv.remainder;
    const uint64_t ticks = (since_tick + kTickMs - 1) / kTickMs;
    t->expires = g_srv.wheel.tick() + static_cast<uint32_t>(ticks) - 1;
    g_srv.wheel.add(t);
    g_srv.owned[signal] = t;
    // The task's next cycle must come by the tick that makes this timer due: the alarm
    // is brought forward, and the task sleeps on.
    const uint64_t due = ticks * kTickMs - g_srv.remainder;  // ms from base
    if (due < g_srv.wait) {
      g_srv.wait = static_cast<uint32_t>(due);
      set_alarm(static_cast<uint32_t>(std::max<uint64_t>(due > elapsed ? due - elapsed : 1, 1)));
    }
  }
  if (handle) *handle = signal;
}

void dossStartDataTimer(XqId_t queue, int ms, const void* data, size_t length,
                        DossTimerHandle_t* handle) {
  if (!data || length < 4) return;
  void* sig = dossAllocSignal(length, 0);
  memcpy(sig, data, length);
  dossStartMsgTimer(queue, ms, sig, handle);
}

void dossStopTimer(DossTimerHandle_t* handle) {
  if (!g_running.load()) {
    spy_log(key_tim(), SPY_FATAL, "%-4s dossStopTimer: timeServer not running", XtGetOwnName());
    if (handle) *handle = nullptr;
    return;
  }
  if (!handle) {
    spy_log(key_tim(), SPY_MAJOR, "%-4s dossStopTimer: pTimerInfo = NULL", XtGetOwnName());
    return;
  }
  if (!*handle) {
    spy_log(key_tim(), SPY_MAJOR, "%-4s dossStopTimer: *pTimerInfo = NULL", XtGetOwnName());
    return;
  }
  DossTimer_t* t = nullptr;
  {
    Locked l;
    auto it = g_srv.owned.find(*handle);
    if (it == g_srv.owned.end()) {
      // Expired: the signal is on its way or delivered and belongs to the receiver.
      *handle = nullptr;
      return;
    }
    t = it->second;
    if (t->magic != kDossTimerMagic) {
      spy_log(key_tim(), SPY_MAJOR, "%-4s dossStopTimer: Invalid *pTimerInfo %p", XtGetOwnName(),
              *handle);
      *handle = nullptr;
      return;
    }
    DossTimerWheel::remove(t);
    g_srv.owned.erase(it);
  }
  free_timer(t);
  *handle = nullptr;
}

int dossIsTimerSignal(DossTimerHandle_t* handle, const void* signal) {
  if (!handle || !g_running.load() || !*handle || *handle != signal) return 0;
  *handle = nullptr;
  return 1;
}

uint64_t dossGetMonotonicMs64() { return kxp_now_ms(); }
uint32_t dossGetMonotonicMs() { return static_cast<uint32_t>(kxp_now_ms()); }
uint32_t dossGetRuntimeSec() {
  uint64_t start = g_start_ms.load();
  return start ? static_cast<uint32_t>((kxp_now_ms() - start) / 1000) : 0;
}
