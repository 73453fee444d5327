// Helper threads of the store's bulk work (see qcnf_parallel.h).
#include "qcnf_parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace {
// A helper thread at normal priority whatever the caller's real-time class; none when no
// thread can be started.
template <class F>
std::optional<std::thread> start_helper(F fn) {
  try {
    return std::thread([fn = std::move(fn)] {
      // On Linux a new thread takes over its creator's scheduling class, so the reset has to run
      // first. A failed reset is ignored and fn runs all the same.
      sched_param normal{};
      (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
      fn();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}
}  // namespace

bool qcnf_parallel_start(const std::function<void()>& fn, std::thread& out) {
  std::optional<std::thread> t = start_helper(fn);
  if (!t) return false;
  out = std::move(*t);
  return true;
}

void qcnf_parallel_for(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& work) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  std::atomic<size_t> next{0};
  auto run = [&] {
    // Each fetch_add hands one range to one thread. With n 10 and chunk 4 the ranges are 0-4, 4-8
    // and 8-10; a later claim gets 12 or more and ends that thread's loop.
    for (size_t i; (i = next.fetch_add(chunk)) < n;) work(i, std::min(i + chunk, n));
  };
  // One thread for every four chunks begun: n 100 and chunk 10 give 3, the caller and two helpers,
  // as the loop below starts at 1.
  size_t helpers =
      std::min<size_t>({std::thread::hardware_concurrency(), 8, (n + 4 * chunk - 1) / (4 * chunk)});
  std::vector<std::thread> threads;
  for (size_t i = 1; i < helpers; ++i) {
    std::optional<std::thread> t = start_helper(std::ref(run));
    if (!t) break;  // fewer helpers: the calling thread does the rest
    threads.push_back(std::move(*t));
  }
  run();
  // The helpers use next and run on this stack frame, so they must end before it does.
  for (std::thread& t : threads) t.join();
}

void qcnf_parallel_ordered(size_t n, size_t window, const std::function<void(size_t)>& make,
                           const std::function<void(size_t)>& consume) {
  if (n == 0) return;
  window = std::max<size_t>(window, 1);
  std::mutex m;
  std::condition_variable cv;
  std::vector<char> ready(n);
  size_t next = 0, consumed = 0;
  auto run = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(m);
        // With window 2 and 3 items consumed, items 3 and 4 may be begun and item 5 waits.
        cv.wait(lock, [&] { return next >= n || next < consumed + window; });
        if (next >= n) return;
        i = next++;
      }
      // Made without the lock, so that helpers work side by side; setting ready under the lock
      // then makes the item's data visible to the consumer.
      make(i);
      std::lock_guard<std::mutex> lock(m);
      ready[i] = 1;
      cv.notify_all();
    }
  };
  const size_t helpers = std::min<size_t>({std::thread::hardware_concurrency(), 8, n});
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    std::optional<std::thread> t = start_helper(std::ref(run));
    if (!t) break;
    threads.push_back(std::move(*t));
  }
  for (size_t i = 0; i < n; ++i) {
    if (threads.empty()) {
      make(i);
    } else {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return ready[i] != 0; });
    }
    consume(i);
    std::lock_guard<std::mutex> lock(m);
    // The window moves on only after consume has returned, so a slot reused every `window` items
    // is free by then.
    consumed = i + 1;
    cv.notify_all();
  }
  for (std::thread& t : threads) t.join();
}
