// What a roaming transaction's exit timer costs: a transaction created, its exit timer armed
// and stopped, the transaction deleted; against one runtime timer started and stopped alone
// in the same run. Under a temporary HVN_ROOT of its own, with an empty central store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "doss.h"
#include "ds.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "rh.h"
#include "rh_trans.h"
#include "spy.h"

namespace {

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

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
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);
BENCHMARK(BM_RuntimeTimerAlone)
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/tmp/rh_bench_XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  setenv("HVN_ROOT", root.c_str(), 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  libvane_init("hvn", nullptr, 1, 1, 70);
  qcnfInit();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  {
    QcnfLock lock;
    if (!qcnf_core_load("")) return 1;
  }
  qcnf_core_set_running();
  dsInit();
  rhInit();
  // The transaction's trace of a device the store does not hold is not what is measured.
  (void)spy_set_level(rhLogKey, SPY_OFF);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  doss_timer_stop();
  kxp_shutdown();
  common_remove_tree(root.c_str());
  return 0;
}
