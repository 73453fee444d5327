// Round trips of a request and its answer as the benchmarks count them: the median, 99th
// percentile and maximum over a run, and the context switches of the whole process (client
// and server threads alike, voluntary and involuntary) per round trip, so that the wake-ups
// a message costs show beside its time.
#pragma once
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace bench_latency {

struct Switches {
  long voluntary = 0, involuntary = 0;
};

inline Switches context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

struct Latency {
  double p50_us = 0, p99_us = 0, max_us = 0;
  double switches = 0;     // voluntary + involuntary, per round trip
  double involuntary = 0;  // of those, preemptions
  uint64_t count = 0;
};

// The value below which pct % of the samples lie (the samples are reordered).
inline double percentile(std::vector<double>& v, unsigned pct) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, v.size() * pct / 100);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Runs round_trip (false: the peer failed, the run ends) again and again for `run`.
inline Latency measure(const std::function<bool()>& round_trip, std::chrono::milliseconds run) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  us.reserve(1 << 20);
  const Switches before = context_switches();
  const auto end = Clock::now() + run;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    if (!round_trip()) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const Switches after = context_switches();
  Latency l;
  l.count = us.size();
  if (us.empty()) return l;
  const double n = static_cast<double>(us.size());
  l.switches = static_cast<double>(after.voluntary - before.voluntary + after.involuntary -
                                   before.involuntary) /
               n;
  l.involuntary = static_cast<double>(after.involuntary - before.involuntary) / n;
  l.max_us = *std::max_element(us.begin(), us.end());
  l.p50_us = percentile(us, 50);
  l.p99_us = percentile(us, 99);
  return l;
}

}  // namespace bench_latency
