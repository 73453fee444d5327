// Helper threads of the store's bulk work (see qcnf_parallel.h).
#include "qcnf_parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {
// A helper thread at normal priority whatever the caller's real-time class; none when no
// thread can be started.
template <class F>
std::optional<std::thread> start_helper(F& fn) {
  try {
    return std::thread([&fn] {
      sched_param normal{};
      (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
      fn();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}
}  // namespace

void qcnf_parallel_for(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& work) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(chunk)) < n;) work(i, std::min(i + chunk, n));
  };
  size_t helpers =
      std::min<size_t>({std::thread::hardware_concurrency(), 8, (n + 4 * chunk - 1) / (4 * chunk)});
  std::vector<std::thread> threads;
  for (size_t i = 1; i < helpers; ++i) {
    std::optional<std::thread> t = start_helper(run);
    if (!t) break;  // fewer helpers: the calling thread does the rest
    threads.push_back(std::move(*t));
  }
  run();
  for (std::thread& t : threads) t.join();
}

void qcnf_parallel_pair(const std::function<void()>& first, const std::function<void()>& second) {
  std::optional<std::thread> t = start_helper(first);
  second();
  if (t)
    t->join();
  else
    first();
}
