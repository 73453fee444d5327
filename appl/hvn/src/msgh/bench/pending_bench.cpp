// The answer lookup of MSGH's pending table: one site answer (find and remove) and the new
// message that replaces it, with 40 and with 4 000 messages pending.
#include <benchmark/benchmark.h>

#include <vector>

#include "msgh_pending.h"

namespace {

void BM_AnswerLookup(benchmark::State& state) {
  const auto pending = static_cast<size_t>(state.range(0));
  msgh::PendingTable t;
  std::vector<int32_t> refs;
  msgh::MsghRsp_t rec{};
  rec.rsp = msgh::kSend;
  for (size_t i = 0; i < pending; ++i) {
    rec.cvn_dest = static_cast<int32_t>(1 + i % 500);
    refs.push_back(t.add(rec, 10000)->app_ref);
  }
  size_t next = 0;
  uint64_t deadline = 1;
  for (auto _ : state) {
    const int32_t ref = refs[next];
    msgh::MsghRsp_t* r = t.find(static_cast<int32_t>(1 + next % 500), ref);
    benchmark::DoNotOptimize(r);
    t.remove(ref);
    rec.cvn_dest = static_cast<int32_t>(1 + next % 500);
    rec.deadline = ++deadline;
    refs[next] = t.add(rec, 10000)->app_ref;
    next = (next + 1) % pending;
  }
}
BENCHMARK(BM_AnswerLookup)->Arg(40)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
