// Runtime costs: signal round trip and queue throughput against raw pipes, timer arm
// and stop with many timers armed, and an uncontended mutex against a raw pthread one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "spy.h"

namespace {

constexpr uint32_t kPing = 0x101;
constexpr uint32_t kStop = 0x102;

// The static's initialiser runs on the first call and does nothing later, so each benchmark can
// call this before it touches a queue, timer or mutex. The environment is set before the settings
// are reloaded and the library is started.
void runtime_up() {
  static bool up = [] {
    char tmpl[] = "/tmp/kxpbench.XXXXXX";
    const char* root = mkdtemp(tmpl);
    setenv("HVN_ROOT", root ? root : "/tmp", 1);
    setenv("HVN_RT", "0", 1);
    hvn::settings::reload();
    libvane_init("hvn", [](int, const char*) {}, 1, 1, 0);
    return true;
  }();
  (void)up;
}

XqId_t make_queue(const char* name) {
  XqAttr_t a{};
  snprintf(a.name, sizeof a.name, "%s", name);
  XqId_t q = nullptr;
  if (XqCreate(&a, &q) != KXP_OK) abort();
  return q;
}

void start_task(const char* name, XtEntry_t entry, void* arg) {
  XtAttr_t a{};
  snprintf(a.name, sizeof a.name, "%s", name);
  if (XtCreate(&a, entry, arg, nullptr) != KXP_OK) abort();
}

// ---------------------------------------------------------------- round trip

struct EchoPair {
  // The queue the echo task receives from; the benchmark sends to it.
  XqId_t mine;
  XqId_t theirs;
};

// Sends every signal back where it came from until told to stop.
void echo_task(void* p) {
  auto* e = static_cast<EchoPair*>(p);
  for (;;) {
    void* s = dossReceiveSignal(e->mine);
    if (!s) return;
    // Read before the send: afterwards the signal belongs to the receiver, which may already have
    // freed it.
    bool stop = dossSignalNo(s) == kStop;
    dossSendSignal(e->theirs, s);
    if (stop) return;
  }
}

void BM_SignalRoundTrip(benchmark::State& state) {
  runtime_up();
  // Static because the benchmark library may call this function several times while it looks for
  // an iteration count. The queues are then created once, and the pair stays valid for the echo
  // task, which holds its address.
  static XqId_t ping = make_queue("bm-ping");
  static XqId_t pong = make_queue("bm-pong");
  static EchoPair pair{pong, ping};
  start_task("bm-echo", echo_task, &pair);
  for (auto _ : state) {
    dossSendSignal(pong, dossAllocSignal(16, kPing));
    void* r = dossReceiveSignal(ping);
    dossFreeSignal(r);
  }
  // The stop signal is echoed like the others. Waiting for it shows that this run's echo task has
  // taken its last signal, so it cannot compete for "bm-pong" with the task the next run starts.
  dossSendSignal(pong, dossAllocSignal(4, kStop));
  dossFreeSignal(dossReceiveSignal(ping));
}
// Wall time is used because half of the round trip happens in another thread, which the CPU time
// of this one would not show.
BENCHMARK(BM_SignalRoundTrip)->UseRealTime();

void BM_RawPipeRoundTrip(benchmark::State& state) {
  int a[2], b[2];
  if (pipe(a) || pipe(b)) abort();
  std::thread echo([&] {
    uintptr_t v;
    // A zero is written back before the loop ends, so the final read of the benchmark thread gets
    // its answer.
    while (read(a[0], &v, sizeof v) == sizeof v) {
      if (write(b[1], &v, sizeof v) != sizeof v || v == 0) break;
    }
  });
  uintptr_t v = 1;
  for (auto _ : state) {
    if (write(a[1], &v, sizeof v) != sizeof v || read(b[0], &v, sizeof v) != sizeof v) abort();
  }
  v = 0;
  if (write(a[1], &v, sizeof v) < 0 || read(b[0], &v, sizeof v) < 0) abort();
  // The thread is joined before the descriptors it uses are closed.
  echo.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}
BENCHMARK(BM_RawPipeRoundTrip)->UseRealTime();

// ---------------------------------------------------------------- throughput

constexpr int kMillion = 1000000;

// Lives on the stack of one iteration and is shared with the sink task, so the iteration may not
// end before done is set.
struct Sink {
  XqId_t queue;
  int expect;
  std::atomic<bool> done{false};
};

void sink_task(void* p) {
  auto* s = static_cast<Sink*>(p);
  for (int i = 0; i < s->expect; ++i) dossFreeSignal(dossReceiveSignal(s->queue));
  // Must stay the task's last access to the Sink: once done is seen, the iteration ends and the
  // object is gone.
  s->done = true;
}

void BM_QueueThroughput(benchmark::State& state) {
  runtime_up();
  const int producers = static_cast<int>(state.range(0));
  // Kept across calls so that each iteration gets a fresh name for its queue and task: "bm-sink0",
  // "bm-sink1" and so on.
  static int round = 0;
  for (auto _ : state) {
    char name[16];
    snprintf(name, sizeof name, "bm-sink%d", round++);
    Sink sink{make_queue(name), kMillion};
    start_task(name, sink_task, &sink);
    std::vector<std::thread> tx;
    for (int p = 0; p < producers; ++p)
      tx.emplace_back([&] {
        // The producer count must divide kMillion. With 4, each sends 250000 and the sink gets its
        // million; 3 would send 999999 and leave the sink waiting for one more.
        for (int i = 0; i < kMillion / producers; ++i)
          dossSendSignal(sink.queue, dossAllocSignal(16, kPing));
      });
    for (auto& t : tx) t.join();
    while (!sink.done) usleep(100);
  }
  // Turns the time into signals per second; three iterations count as 3000000 items.
  state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_QueueThroughput)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_RawPipeThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds)) abort();
    (void)fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024);
    // The reader expects exactly kMillion words, so here too the producer count must divide
    // kMillion, or the join would not return.
    std::thread rx([&] {
      uintptr_t v;
      for (int i = 0; i < kMillion; ++i)
        if (read(fds[0], &v, sizeof v) != sizeof v) abort();
    });
    std::vector<std::thread> tx;
    for (int p = 0; p < producers; ++p)
      tx.emplace_back([&] {
        // A word is far below PIPE_BUF, so POSIX makes each write atomic and the words of several
        // producers do not mix.
        uintptr_t v = 1;
        for (int i = 0; i < kMillion / producers; ++i)
          if (write(fds[1], &v, sizeof v) != sizeof v) abort();
      });
    for (auto& t : tx) t.join();
    rx.join();
    close(fds[0]);
    close(fds[1]);
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_RawPipeThroughput)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---------------------------------------------------------------- timers

void BM_TimerArmStop(benchmark::State& state) {
  runtime_up();
  static XqId_t q = make_queue("bm-timers");
  const int armed = static_cast<int>(state.range(0));
  // Sized before the first timer is armed, so the elements whose addresses are passed on do not
  // move.
  std::vector<DossTimerHandle_t> hs(armed, nullptr);
  // The fixed seed gives the same sequence of timeouts in each run, which keeps results
  // comparable.
  std::mt19937 rng(1);
  // Spread over every level: from seconds to days.
  for (auto& h : hs)
    dossStartMsgTimer(q, 1000 + static_cast<int>(rng() % 200000000), dossAllocSignal(8, kPing), &h);
  for (auto _ : state) {
    DossTimerHandle_t h = nullptr;
    // Timeouts run from 5000 to 104999, long enough that the stop right after it normally comes
    // before expiry. The random draw is part of the measured time.
    dossStartMsgTimer(q, 5000 + static_cast<int>(rng() % 100000), dossAllocSignal(8, kPing), &h);
    dossStopTimer(&h);
  }
  // Clears the background timers, so that the next argument starts with its own number armed.
  for (auto& h : hs) dossStopTimer(&h);
}
BENCHMARK(BM_TimerArmStop)->Arg(1000)->Arg(100000)->Arg(1000000);

// ---------------------------------------------------------------- mutexes

void BM_XmWaitPost(benchmark::State& state) {
  runtime_up();
  // Both mutexes are created once and reused by later calls; the benchmark argument picks one, 1
  // for plain and 0 for recursive.
  static XmId_t fast = [] {
    XmId_t m;
    (void)XmCreatePlain("bm-fast", 1, &m);
    return m;
  }();
  static XmId_t rec = [] {
    XmId_t m;
    (void)XmCreatePlain("bm-rec", 0, &m);
    return m;
  }();
  XmId_t m = state.range(0) ? fast : rec;
  for (auto _ : state) {
    (void)XmWait(m, XT_FOREVER, __func__, __LINE__);
    (void)XmPost(m, 0, __func__, __LINE__);
  }
  state.SetLabel(state.range(0) ? "plain" : "recursive");
}
BENCHMARK(BM_XmWaitPost)->Arg(1)->Arg(0);

// The baseline for BM_XmWaitPost: one thread locks and unlocks, so neither benchmark measures
// contention.
void BM_PthreadMutex(benchmark::State& state) {
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mu);
    pthread_mutex_unlock(&mu);
  }
}
BENCHMARK(BM_PthreadMutex);

}  // namespace

BENCHMARK_MAIN();
