// Log call costs: a call below the key's level, and written lines per second into the
// trace file from 1 and 8 threads, against fprintf with fflush into a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "hvn_settings.h"
#include "libvane.h"
#include "spy.h"

namespace {

int g_key = 0;
FILE* g_plain = nullptr;

void BM_LogBelowLevel(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    SPY_LOG(g_key, SPY_FUNC, "hidden message %d %s", i++, "text");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowLevel);

void BM_LogWrittenToTrace(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) SPY_LOG(g_key, SPY_MAJOR, "written message %d from %s", i++, "bench");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWrittenToTrace)->Threads(1)->Threads(8)->UseRealTime();

void BM_FprintfFflush(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    fprintf(g_plain, "2026/01/01 00:00:00.000 ****  BNCH: written message %d from %s\n", i++,
            "bench");
    fflush(g_plain);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFflush)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A scratch working directory and root; the console (standard output) goes to
  // /dev/null as in a daemon, the report to standard error.
  char tmpl[] = "/tmp/hvn_spy_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("HVN_ROOT", (dir + "/root").c_str(), 1);
  hvn::settings::reload();
  if (chdir(dir.c_str()) != 0) return 1;
  int devnull = open("/dev/null", O_WRONLY);
  int report = dup(1);
  dup2(devnull, 1);
  libvane_init("hvn", nullptr, 1, 1, 70);
  g_key = spy_register_key("BNCH", 3);
  g_plain = fopen("plain.log", "w");
  benchmark::Initialize(&argc, argv);
  {
    std::ofstream rep("/proc/self/fd/" + std::to_string(report));
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&rep);
    reporter.SetErrorStream(&rep);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  fclose(g_plain);
  common_remove_tree(dir.c_str());
  return 0;
}
