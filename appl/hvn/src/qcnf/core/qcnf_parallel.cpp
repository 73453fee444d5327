// Helper threads of the store's bulk work (see qcnf_parallel.h).
#include "qcnf_parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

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
    try {
      threads.emplace_back([&run] {
        sched_param normal{};
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        run();
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread does the rest
    }
  }
  run();
  for (std::thread& t : threads) t.join();
}
