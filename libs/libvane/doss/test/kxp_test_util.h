// Shared by the runtime's tests: a runtime brought up in a private HVN_ROOT, a log
// capture (every line also goes to stderr, where death tests look), small tasks
// running lambdas, and the console commands run by name.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "hvn_test_support.h"
#include "spy.h"

namespace kxptest {

class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* c = new LogCapture;
    return *c;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  // The text of every line after its key ("...: KXPQ: text" -> "text").
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    std::string mark = std::string(key);
    while (mark.size() < 4) mark += ' ';
    mark += ": ";
    for (const auto& s : lines()) {
      size_t p = s.find(mark);
      if (p != std::string::npos) out.push_back(s.substr(p + mark.size()));
    }
    return out;
  }
  // The logger's output function: the body of every traced line.
  // Also on standard error, where death tests look for a dying process's last lines.
  static void sink(int, const char* body) {
    if (write(2, body, strlen(body)) < 0 || write(2, "\n", 1) < 0) {
    }
    LogCapture& c = get();
    std::lock_guard<std::mutex> l(c.mu_);
    c.lines_.emplace_back(body);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Brings the runtime up once per process in a fresh HVN_ROOT: logging, console table,
// KXP and the timer service (normal scheduling).
inline void runtime_up() {
  // The runtime's tasks exist in every test: death tests must not merely fork. Set per
  // test, since gtest restores its flags after each test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("HVN_RT", "0", 1);
    hvn_test_root("kxptest");
    libvane_init("hvn", LogCapture::sink, 1, 1, 70);
  });
}

inline std::string root_path(const std::string& abs) { return hvn::settings::path(abs); }

// Runs one console command line through its handler (argv[0] is the name).
inline void run_cmd(void (*handler)(int, char**), std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  handler(static_cast<int>(words.size()), argv.data());
}

// A task that runs a function; joined (cooperatively) by the destructor.
class Task {
 public:
  Task(const char* name, std::function<void()> fn, int prio = 0) : fn_(std::move(fn)) {
    XtAttr_t a{};
    snprintf(a.name, sizeof a.name, "%s", name);
    a.priority = static_cast<uint8_t>(prio);
    EXPECT_EQ(XtCreate(&a, &Task::entry, this, &id_), KXP_OK);
  }
  ~Task() {
    if (!deleted_) (void)XtDelete(id_);
  }
  XtId_t id() const { return id_; }
  // Lets the function run to its end (bounded), then removes the task.
  void join() {
    for (int i = 0; i < 10000 && !done_.load(); ++i) usleep(1000);
    EXPECT_TRUE(done_.load()) << "task did not finish";
    deleted_ = true;
    (void)XtDelete(id_);
  }
  bool finished() const { return done_.load(); }

 private:
  static void entry(void* p) {
    auto* t = static_cast<Task*>(p);
    t->fn_();
    t->done_ = true;
  }
  std::function<void()> fn_;
  XtId_t id_{};
  bool deleted_ = false;
  std::atomic<bool> done_{false};
};

inline XqId_t make_queue(const char* name, uint32_t depth = 0) {
  XqAttr_t a{};
  snprintf(a.name, sizeof a.name, "%s", name);
  a.depth = depth;
  XqId_t q = nullptr;
  EXPECT_EQ(XqCreate(&a, &q), KXP_OK);
  return q;
}

inline uint64_t heap_blocks() {
  uint64_t blocks, bytes;
  dossHeapStats(&blocks, &bytes);
  return blocks;
}

// Waits (bounded) until cond holds; for state that another task changes.
inline bool eventually(const std::function<bool()>& cond, int limit_ms = 5000) {
  for (int i = 0; i < limit_ms; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return cond();
}

}  // namespace kxptest
