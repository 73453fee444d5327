// Notifications through the real NH task to 10 and 100 registrants, delivered by
// callback (no copy) and by signal (one copy per registrant, drained by the reader).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "nh.h"

namespace {

std::atomic<uint64_t> g_calls{0};
// Returning 0 tells cb_event the notification is consumed. Any other value would make NH post a
// copy as well, and callback runs never drain their queues.
int count_cb(const NhEvent_t*) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::vector<XqId_t> g_queues;
// Queues are created on first use and kept for later runs, so a batch must leave them empty.
XqId_t queue(size_t i) {
  while (g_queues.size() <= i) {
    XqAttr_t qa{};
    snprintf(qa.name, sizeof qa.name, "B%d", static_cast<int>(g_queues.size() % 1000));
    XqId_t q = nullptr;
    if (XqCreate(&qa, &q) != KXP_OK) abort();
    g_queues.push_back(q);
  }
  return g_queues[i];
}

// Waiting for the ACK matters on start: nhRegister refuses callers until NH has handled HVN_INIT.
void header(uint32_t signo) {
  auto* h = dossAllocSig<HvnSignalHeader_t>(signo);
  h->queue = hvn_main_queue;
  h->task_name = "MAIN";
  dossSendSignal(nh_queue, h);
  dossFreeSignal(dossReceiveSignalTimeout(5000, hvn_main_queue));  // the ACK
}

constexpr int kBatch = 200;
constexpr uint32_t kRecordSize = 512;  // about a site connection record

void run(benchmark::State& st, bool by_callback) {
  const size_t n = static_cast<size_t>(st.range(0));
  header(HVN_INIT);
  // Each registrant needs its own queue, since NH rejects a second registration with the same
  // queue and class.
  for (size_t i = 0; i < n; ++i) {
    NhRegistration_t r{0,       queue(i),  NH_COMP_CNF,
                       NH_ANY,  NH_ANY,    by_callback ? count_cb : nullptr,
                       "BENCH", "count_cb"};
    nhRegister(&r);
  }
  std::string record(kRecordSize, 'r');
  uint32_t flags[NH_MOD_WORDS] = {1, 0, 0, 0, 0};
  uint64_t events = 0;
  for (auto _ : st) {
    // HVN_TERM does not reset the count, so each batch measures from its own base.
    uint32_t base = nh_event_count();
    // The null origin matches no registrant, so none is suppressed. The events carry no site, so
    // no budget drops a copy and the blocking reads below get all 200 per queue.
    for (int i = 0; i < kBatch; ++i)
      nhNotifyChange(NH_MODIFIED, nullptr, 8, flags, record.data(), kRecordSize);
    if (!by_callback) {
      // Readers take their copies while NH goes on; the last copy on every queue ends
      // the batch.
      for (size_t q = 0; q < n; ++q)
        for (int i = 0; i < kBatch; ++i) dossFreeSignal(dossReceiveSignal(g_queues[q]));
    }
    // cb_event raises the count before walking the list, but NH holds its mutex throughout, so a
    // count read here covers only finished dispatches.
    while (nh_event_count() < base + kBatch) {
    }
    events += kBatch;
  }
  st.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  // With 10 registrants, one batch is 200 events and 2000 deliveries.
  st.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(events * n), benchmark::Counter::kIsRate);
  header(HVN_TERM);  // drops every registration
}

void BM_NhByCallback(benchmark::State& st) { run(st, true); }
void BM_NhBySignal(benchmark::State& st) { run(st, false); }
// Dispatch runs on the NH task, so this thread's CPU time would miss it.
BENCHMARK(BM_NhByCallback)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_NhBySignal)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/nh_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  // The environment must be set before the settings are reloaded.
  setenv("HVN_ROOT", dir, 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  libvane_init("hvn", nullptr, 1, 1, 70);
  XqAttr_t qa{};
  strlcpy(qa.name, "MAIN", sizeof qa.name);
  if (XqCreate(&qa, &hvn_main_queue) != KXP_OK) return 1;
  nhInit();
  nhStart();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  doss_timer_stop();
  kxp_shutdown();
  return 0;
}
