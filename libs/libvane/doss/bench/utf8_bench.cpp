// Character counting of UTF-8 texts against strlen, in bytes per second.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "utf8.h"

namespace {

// About 1 MB of the given unit repeated.
std::string text_of(const char* unit) {
  std::string s;
  while (s.size() < (1u << 20)) s += unit;
  return s;
}
const char* const kUnits[] = {
    "Plain ASCII name 0123456789 ",  // 0: ASCII
    "M\xC3\xBCller J\xC3\xBCrgen Stra\xC3\x9F"
    "e ",                                                 // 1: Latin with umlauts
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",  // 2: Cyrillic (2 bytes)
    "\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE5\xAD\x97",   // 3: CJK (3 bytes)
};

void BM_Utf8Strlen(benchmark::State& st) {
  std::string t = text_of(kUnits[st.range(0)]);
  for (auto _ : st) benchmark::DoNotOptimize(guihlp_utf8_strlen(t.c_str()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * t.size());
}
void BM_Strlen(benchmark::State& st) {
  std::string t = text_of(kUnits[st.range(0)]);
  for (auto _ : st) {
    const char* p = t.c_str();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(strlen(p));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * t.size());
}
BENCHMARK(BM_Utf8Strlen)->DenseRange(0, 3);
BENCHMARK(BM_Strlen)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
