// What the transaction container costs with 50 000 live transactions: one transaction
// created (entered under PPN, UID, IPEI and number), found and released, against insert,
// find and erase of the same PPN in one std::map of as many entries, in the same run. The
// counter bytes_per_trans is the heap one live transaction takes, its index entries included.
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>

#include "rh_bench_support.h"
#include "rh_container.h"

namespace {

constexpr uint32_t kLive = 50000;

class BenchTrans : public rhClssTrans {
 public:
  explicit BenchTrans(uint32_t n) : rhClssTrans(rhTransType::ATTACH, key(n), {}, kPari) {}
  static rhTransKeyData key(uint32_t n) {
    rhTransKeyData k{};
    k.globPPN = n;
    k.globUID = n;
    snprintf(k.ipei, sizeof k.ipei, "00077 %07u", n);
    snprintf(k.number, sizeof k.number, "%u", 100000 + n);
    return k;
  }

 private:
  static constexpr uint8_t kPari[4] = {};
  std::span<const StateRow> stateTable() const override { return {}; }
};

void BM_RhContainerOps(benchmark::State& state) {
  rhClssTransContainer c;
  const size_t before = mallinfo2().uordblks;
  for (uint32_t n = 1; n <= kLive; ++n) (void)c.addTrans(std::make_unique<BenchTrans>(n));
  state.counters["bytes_per_trans"] =
      static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(kLive);
  const uint32_t extra = kLive + 1;
  const rhTransKeyData k = BenchTrans::key(extra);
  for (auto _ : state) {
    (void)c.addTrans(std::make_unique<BenchTrans>(extra));
    rhTransState s{};
    benchmark::DoNotOptimize(c.findTrans(extra, extra));
    benchmark::DoNotOptimize(c.findTransByIpei(k.ipei, &s));
    c.releaseTrans(extra);
  }
  c.releaseAll();
}

void BM_StdMapOps(benchmark::State& state) {
  std::map<uint32_t, void*> m;
  for (uint32_t n = 1; n <= kLive; ++n) m[n] = &m;
  const uint32_t extra = kLive + 1;
  for (auto _ : state) {
    m[extra] = &m;
    benchmark::DoNotOptimize(m.find(extra));
    m.erase(extra);
  }
}

BENCHMARK(BM_RhContainerOps)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);
BENCHMARK(BM_StdMapOps)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);

}  // namespace

int main(int argc, char** argv) { return rh_bench_main(argc, argv); }
