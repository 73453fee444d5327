// What a roaming transaction's exit timer costs: a transaction created, its exit timer armed
// and stopped, the transaction deleted; against one runtime timer started and stopped alone
// in the same run. Under a temporary HVN_ROOT of its own, with an empty central store.
#include <memory>

#include "rh_bench_support.h"
#include "rh_trans.h"

namespace {

class BenchTrans : public rhClssTrans {
 public:
  BenchTrans() : rhClssTrans(rhTransType::ATTACH, key(), {}, kPari) {}

 private:
  static constexpr uint8_t kPari[4] = {};
  static rhTransKeyData key() {
    rhTransKeyData k{};
    k.globPPN = 4711;
    return k;
  }
  std::span<const StateRow> stateTable() const override { return {}; }
};

void BM_RhTransactionTimers(benchmark::State& state) {
  const int ms = rh_timerMs(rhTimer::exit);
  for (auto _ : state) {
    auto t = std::make_unique<BenchTrans>();
    t->setExitTimer(ms);
    t->killExitTimer();
    t.reset();
  }
}

void BM_RuntimeTimerAlone(benchmark::State& state) {
  const int ms = rh_timerMs(rhTimer::exit);
  for (auto _ : state) {
    DossTimerHandle_t h = nullptr;
    dossStartMsgTimer(rh_queue, ms, dossAllocSig<RhExitTimer_t>(RH_SIGNO_EXIT_TIMER), &h);
    dossStopTimer(&h);
  }
}

BENCHMARK(BM_RhTransactionTimers)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);
BENCHMARK(BM_RuntimeTimerAlone)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);

}  // namespace

int main(int argc, char** argv) { return rh_bench_main(argc, argv); }
