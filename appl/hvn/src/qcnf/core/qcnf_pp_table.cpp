// The populating threads of the PP tables (see qcnf_pp_table.h): they make the next 2 MiB of
// a table resident while the store goes on, so that no change under "qcnfs" pays for the
// kernel clearing a huge page.
#include "qcnf_pp_table.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct Job {
  void* start;
  size_t len;
  std::atomic<uint8_t>* state;
};

// Where a first touch of a page costs tens of microseconds (some virtual machines), one
// thread makes 2 MiB resident in 15-20 ms, about as fast as a busy store fills its
// tables; a few threads keep ahead of it. A load is served as a change is: a loader that
// made its own steps resident, paying those first touches itself, took 1.6 times as long.
constexpr int kThreads = 3;

class Populator {
 public:
  ~Populator() { stop(); }
  // Joins the threads; the jobs left are given back to the writes.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      allowed_ = false;
      threads.swap(threads_);
      for (const Job& job : jobs_) job.state->store(0);
      jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> l(mu_);
    started_ = false;
    stop_ = false;
    busy_ = 0;
    idle_.notify_all();
  }
  void resume() {
    std::lock_guard<std::mutex> l(mu_);
    allowed_ = true;
  }
  void ask(const Job& job) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!allowed_) {
        job.state->store(0);
        return;
      }
      if (!started_) start();
      if (threads_.empty()) {  // no thread: the writer populates when it gets there
        job.state->store(0);
        return;
      }
      jobs_.push_back(job);
    }
    wake_.notify_one();
  }
  void wait_idle() {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [this] { return jobs_.empty() && busy_ == 0; });
  }

 private:
  void start() {
    started_ = true;
    try {
      for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {  // the threads made so far do the work
    }
  }
  void run() {
    sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    (void)pthread_setname_np(pthread_self(), "QCNFpop");  // not taken for its starter's task
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      wake_.wait(l, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job job = jobs_.front();
      jobs_.pop_front();
      ++busy_;
      l.unlock();
      uint8_t asked = 1;
      if (job.state->compare_exchange_strong(asked, 3, std::memory_order_acq_rel)) {
        (void)madvise(job.start, job.len, MADV_POPULATE_WRITE);
        pp_touch(job.start, job.len);
        uint8_t working = 3;
        (void)job.state->compare_exchange_strong(working, 2, std::memory_order_acq_rel);
        job.state->notify_all();
      }
      l.lock();
      --busy_;
      if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  int busy_ = 0;  // threads working on a job
  bool started_ = false, stop_ = false, allowed_ = true;
};

Populator& populator() {
  static Populator p;
  return p;
}

}  // namespace

// Done here, the write into a page later is a plain write.
void pp_touch(const void* start, size_t len) {
  const auto* p = static_cast<const volatile uint8_t*>(start);
  uint8_t sum = 0;
  for (size_t at = 0; at < len; at += 4096) sum = static_cast<uint8_t>(sum + p[at]);
  (void)sum;
}

void pp_populate_ahead(void* start, size_t len, std::atomic<uint8_t>* state) {
  populator().ask({start, len, state});
}

void pp_populate_wait_idle() { populator().wait_idle(); }
void pp_populate_stop() { populator().stop(); }
void pp_populate_resume() { populator().resume(); }
