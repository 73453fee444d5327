// Cost of one counter increment (which takes the counter's own lock so that the period
// tick cannot lose it), alone and with several tasks counting the same counter.
#include <benchmark/benchmark.h>

#include "stat.h"

namespace {

StatHandle_t counter() {
  static StatHandle_t h = [] {
    StatHandle_t c = nullptr;
    (void)statisticRegisterCounter(0x7FF, "bench", 168, STAT_ROW_HOUR, 1, &c);
    return c;
  }();
  return h;
}

void BM_StatInc(benchmark::State& state) {
  StatHandle_t h = counter();
  for (auto _ : state) benchmark::DoNotOptimize(statisticIncCounter(h));
}
BENCHMARK(BM_StatInc)->Threads(1)->Threads(4);

void BM_StatIncWhileTicking(benchmark::State& state) {
  StatHandle_t h = counter();
  for (auto _ : state) {
    if (state.thread_index() == 0)
      statisticTrigger(STAT_ROW_HOUR);
    else
      benchmark::DoNotOptimize(statisticIncCounter(h));
  }
}
BENCHMARK(BM_StatIncWhileTicking)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
