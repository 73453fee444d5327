// What the DS trace costs where it is not written, and the trace filter's check while the
// console publishes new filters on another thread:
// - BM_DsTraceSuppressed: a DS trace line below the DS key's level, against
//   BM_PlainLogSuppressed, a plain log call below the key's level (goal: at most 1.2 times);
// - BM_DsFilterCheckConcurrent/0: a check whose filters are empty while the console
//   publishes another filter, against BM_AtomicLoadCompare, one atomic load and a compare
//   (goal: at most 3 times); /1: a check that reads a filter the console keeps publishing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ds.h"
#include "ds_bench_support.h"
#include "ds_internal.h"
#include "ds_spy.h"
#include "hvn_settings.h"
#include "libvane.h"

namespace {

std::atomic<uint32_t> g_word{0x8000};

// The same loop as BM_DsFilterCheckConcurrent with one atomic load and a compare in place
// of the check.
void BM_AtomicLoadCompare(benchmark::State& st) {
  int i = 0;
  uint64_t written = 0;
  for (auto _ : st) {
    written += (g_word.load(std::memory_order_acquire) & 0x200) == 0;
    benchmark::DoNotOptimize(++i);
  }
  benchmark::DoNotOptimize(written);
}

int g_sink = 0;

void BM_PlainLogSuppressed(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    SPY_LOG(dsLogKey, SPY_NORMAL, "    receiving            [%d,%08X]   %s", i, 0x80010001u, "x");
    benchmark::DoNotOptimize(++i);
  }
  g_sink += i;
}

void BM_DsTraceSuppressed(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    DS_TRACE(SPY_NORMAL, ({.signo = 0x63E, .cvn = i}), "    receiving            [%d,%08X]   %s", i,
             0x80010001u, "x");
    benchmark::DoNotOptimize(++i);
  }
  g_sink += i;
}

// The console's part: a new set published every 50 microseconds, far more often than any
// operator types. It alternates between "<filter> c i 1000 x 7" and either no filter at all
// (empty_between) or "<filter> c i 1000".
class Republisher {
 public:
  Republisher(const char* filter, bool empty_between) {
    thread_ = std::thread([this, filter, empty_between] {
      std::string both_words[] = {filter, "c", "i", "1000", "x", "7"};
      std::string one_word[] = {filter, "c", "i", "1000"};
      char* both_argv[6];
      char* one_argv[4];
      for (int k = 0; k < 6; ++k) both_argv[k] = both_words[k].data();
      for (int k = 0; k < 4; ++k) one_argv[k] = one_word[k].data();
      for (bool both = true; !done_.load(); both = !both) {
        DsFilterOut out;
        if (both)
          (void)dsSpyFilter_command(6, both_argv, out);
        else if (empty_between)
          dsSpyFilter_publish(DsFilterSet{});
        else
          (void)dsSpyFilter_command(4, one_argv, out);
        publishes_.fetch_add(1);
        usleep(50);
      }
    });
  }
  ~Republisher() {
    done_ = true;
    thread_.join();
    dsSpyFilter_publish(DsFilterSet{});
  }
  uint64_t publishes() const { return publishes_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> publishes_{0};
  std::thread thread_;
};

void BM_DsFilterCheckConcurrent(benchmark::State& st) {
  // The line names a signal and a site. 0: the console changes gppn, which the line does
  // not consult; 1: it changes signo, which always holds something.
  const bool reads_sets = st.range(0) != 0;
  Republisher console(reads_sets ? "signo" : "gppn", !reads_sets);
  int i = 0;
  uint64_t written = 0;
  for (auto _ : st) {
    written += dsSpyFilter_check({.signo = 0x500, .cvn = 1 + (i & 255)});
    benchmark::DoNotOptimize(++i);
  }
  st.counters["publishes"] = static_cast<double>(console.publishes());
  benchmark::DoNotOptimize(written);
}

BENCHMARK(BM_AtomicLoadCompare);
BENCHMARK(BM_PlainLogSuppressed);
BENCHMARK(BM_DsTraceSuppressed);
BENCHMARK(BM_DsFilterCheckConcurrent)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  ds_bench::Root root("ds_bench");
  if (!root.ok()) return 1;
  libvane_init("hvn", nullptr, 1, 0, 0);
  dsInit();  // the log key "DS" at its default level 3: level-2 lines are below it
  ds_bench::run(&argc, argv);
  root.finish();
  return g_sink == -1;
}
