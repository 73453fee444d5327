// The site lookup by DECT PARI that the roaming handler makes in every transaction, in a
// full table of 500 generated sites: the store's index against the walk over all slots
// as reference, in one run so that the ratio comes from it. Each lookup names the PARI of
// site 1, 250 or 500, or (argument 0) one no site has, the walk's longest case; the
// not-found log line is turned off, so that the lookups alone are measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cvn_pari_walk.h"
#include "qcnf.h"
#include "qcnf_bench_main.h"
#include "qcnf_cvn.h"
#include "qcnf_generate.h"
#include "spy.h"

namespace {

constexpr QcnfScale kSites{0, 0, 0, QCNF_MAX_CVN_CONNECT, 0, 0};

// The PARI in the cloud id of site id, or FF:FF:FF:FF (no site's) for id 0.
void pari_of(int id, uint8_t pari[4]) {
  std::fill(pari, pari + 4, 0xFF);
  const QcnfCvnConnect_t* c = id ? cvn_connect_slot(id) : nullptr;
  if (c == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    if (sscanf(c->cloudid + 4 + 2 * i, "%2X", &v) != 1) abort();
    pari[i] = static_cast<uint8_t>(v);
  }
}

// One lookup per iteration; the answer must be the site the PARI came from.
template <bool kIndex>
void lookup(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  uint8_t pari[4];
  pari_of(id, pari);
  QcnfCvnConnect_t c{};
  for (auto _ : state) {
    int found = 0;
    if (kIndex)
      found = qcnf_get_cvn_connect_by_dect_pari(&c, pari) == RV_OK ? c.id : 0;
    else
      found = qcnf_cvn_pari_walk(pari, &c);
    benchmark::DoNotOptimize(c);
    if (found != id) {
      state.SkipWithError("the lookup found another site");
      break;
    }
  }
}
void BM_CvnPariIndex(benchmark::State& state) { lookup<true>(state); }
void BM_CvnPariWalk(benchmark::State& state) { lookup<false>(state); }

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void spread(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(250)->Arg(500)->Arg(0)->Repetitions(5);
  b->ComputeStatistics("min", min_of)->ComputeStatistics("max", max_of);
  b->DisplayAggregatesOnly(true)->Unit(benchmark::kNanosecond);
}
BENCHMARK(BM_CvnPariIndex)->Apply(spread);
BENCHMARK(BM_CvnPariWalk)->Apply(spread);

}  // namespace

int main(int argc, char** argv) {
  return qcnf_bench_main(argc, argv, "qcnf_cvn_bench", [] {
    (void)qcnf_generate(kSites);
    (void)spy_set_level(qcnf_get_log_module(), SPY_MINOR);
  });
}
