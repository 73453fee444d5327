// Shared inside KXP: log keys, the calling task's stop state, and the object filters
// of the queue, mutex and semaphore lists.
#pragma once
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "kxp.h"

namespace kxp {

// A mutex shared with real-time tasks, hence priority inheritance.
class PiLock {
 public:
  PiLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mu_, &a);
    pthread_mutexattr_destroy(&a);
  }
  PiLock(const PiLock&) = delete;
  PiLock& operator=(const PiLock&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

extern int key_task, key_queue, key_mutex, key_sem;

// Stop descriptors the calling thread must watch while it waits: the process's stop
// descriptor and, for a task, its own. *task_fd is -1 for a thread that is no task.
void own_stop_fds(int* process_fd, int* task_fd);
// Time since an earlier kxp_now_ms() value.
inline uint64_t since(uint64_t t0) { return kxp_now_ms() - t0; }

// White list of up to 5 objects of one KXP list, persisted as marker files
// "<process folder>/<list>/white/<name in lower case>".
constexpr int kFilterSlots = 5;
struct Filter {
  const char* list;  // "mutex", "queue", "sem"
  std::atomic<void*> slot[kFilterSlots];
};
bool filter_has(const Filter& f, const void* obj);
// At creation: a marker file for the name puts the object into the filter.
void filter_on_create(Filter& f, int key, const char* name, void* obj);
// Empties the filter and deletes its marker files.
void filter_clear(Filter& f);
// Console "filter" words (argv[0] is "filter"): "clear", or "+" and names, looked up
// with find (NULL when unknown); afterwards prints the filter with name_of.
void filter_cmd(Filter& f, int key, int argc, char** argv, void* (*find)(const char*),
                const char* (*name_of)(void*));
void filter_print(const Filter& f, int key, const char* (*name_of)(void*));

// Five longest waits or holds, longest first.
// Task names are kept as the task records' own texts, which live until the process
// ends, so a record outlives the tasks it names.
struct WaitRecord {
  uint64_t ms;
  const char* requester;
  const char* req_func;
  int req_line;
  const char* owner;
  const char* own_func;
  int own_line;
};
struct HoldRecord {
  uint64_t ms;
  const char* task;
  const char* lock_func;
  int lock_line;
  const char* free_func;
  int free_line;
};
constexpr int kStatSlots = 5;
template <class R>
void insert_longest(R (&rows)[kStatSlots], const R& r) {
  for (int i = 0; i < kStatSlots; ++i) {
    if (r.ms > rows[i].ms) {
      for (int j = kStatSlots - 1; j > i; --j) rows[j] = rows[j - 1];
      rows[i] = r;
      return;
    }
  }
}

}  // namespace kxp
