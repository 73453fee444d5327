// One-shot timer service: the task "D-T" delivers each armed signal to its queue when
// its delay has passed. Timers run on the monotonic clock with 10 ms resolution.
#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "doss.h"
#include "spy.h"

int doss_key_tim();

namespace {

struct Entry {
  XqId_t queue;
  void* signal;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::multimap<int64_t, Entry> g_timers;  // deadline in ms -> entry
std::unordered_map<void*, std::multimap<int64_t, Entry>::iterator> g_by_signal;
bool g_running = false;
bool g_stop = false;
XtId_t g_task{};

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void timer_task(void*) {
  std::unique_lock<std::mutex> l(g_mu);
  while (!g_stop && !kxp_stopping()) {
    if (g_timers.empty()) {
      g_cv.wait_for(l, std::chrono::milliseconds(200));
      continue;
    }
    int64_t now = now_ms();
    auto it = g_timers.begin();
    if (it->first > now) {
      g_cv.wait_for(l, std::chrono::milliseconds(it->first - now));
      continue;
    }
    Entry e = it->second;
    g_by_signal.erase(e.signal);
    g_timers.erase(it);
    l.unlock();
    dossSendSignal(e.queue, e.signal);
    l.lock();
  }
  // Timers still armed at the end are freed, not leaked.
  for (auto& [dl, e] : g_timers) dossFreeSignal(e.signal);
  g_timers.clear();
  g_by_signal.clear();
}

}  // namespace

void doss_timer_start(int priority) {
  static std::once_flag hook;
  std::call_once(hook, [] { kxp_on_shutdown(doss_timer_stop); });
  std::lock_guard<std::mutex> l(g_mu);
  if (g_running) return;
  g_running = true;
  g_stop = false;
  XtAttr_t a{};
  snprintf(a.name, sizeof a.name, "D-T");
  a.priority = static_cast<uint8_t>(priority);
  a.stack_size = 8192;
  if (XtCreate(&a, timer_task, nullptr, &g_task) != KXP_OK)
    dossFatalError("timer task not created");
}

void doss_timer_stop() {
  std::lock_guard<std::mutex> l(g_mu);
  g_stop = true;
  g_cv.notify_all();
}

int doss_timers_armed() {
  std::lock_guard<std::mutex> l(g_mu);
  return static_cast<int>(g_timers.size());
}

void dossStartMsgTimer(XqId_t queue, int delay_ms, void* signal, DossTimerHandle_t* handle) {
  if (!signal) return;
  if (delay_ms < 10) delay_ms = 10;
  delay_ms = (delay_ms + 9) / 10 * 10;
  std::lock_guard<std::mutex> l(g_mu);
  if (g_stop) {
    dossFreeSignal(signal);
    if (handle) *handle = nullptr;
    return;
  }
  auto it = g_timers.emplace(now_ms() + delay_ms, Entry{queue, signal});
  g_by_signal[signal] = it;
  if (handle) *handle = signal;
  g_cv.notify_all();
}

void dossStopTimer(DossTimerHandle_t* handle) {
  if (!handle || !*handle) return;
  void* sig = *handle;
  *handle = nullptr;
  std::lock_guard<std::mutex> l(g_mu);
  // Only a still-armed signal is freed here; one already delivered belongs to the
  // receiver, which recognises it as stale because the handle no longer names it.
  auto f = g_by_signal.find(sig);
  if (f == g_by_signal.end()) return;
  g_timers.erase(f->second);
  g_by_signal.erase(f);
  dossFreeSignal(sig);
}

int dossIsTimerSignal(DossTimerHandle_t* handle, const void* signal) {
  if (!handle || !*handle || *handle != signal) return 0;
  *handle = nullptr;
  return 1;
}
