// The DS task with NH running in the test process: the test reads the queues "QACL" and
// "RH" in place of those tasks and plays the supervisor. The data timer's period is an
// hour unless a test shortens it, so that ticks come only from the test's own calls.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "doss.h"
#include "ds.h"
#include "ds_internal.h"
#include "ds_store.h"
#include "hvn_test_support.h"

namespace dstest {

constexpr int kWait = 30000;  // generous: CI runs the tests in parallel under sanitizers
using Sig = HvnTestInbox::Sig;
HvnTestInbox& inbox();

// Sends HVN_INIT or HVN_TERM to a task's queue as the supervisor does.
void supervisor(XqId_t queue, uint32_t signo);
// Whether DS answered with that acknowledgement (from its own queue) in time.
bool acknowledged(uint32_t ack);
// DS handled everything sent before: a started DS answers another HVN_INIT at once.
void settles();
void start_ds();
void stop_ds();

// Empties the central store's PP records and rooms that a test made.
void clear_store();
// Runs fn as the DS task runs its work: under "DSvsRH" and "DS".
void on_ds_task(const std::function<void()>& fn);

// Every request DS posts to QACL until it posts no more, each answered with success as a
// site would (so that a site's queued requests follow).
std::vector<Sig> pump_requests();
template <class T>
const T& as(const Sig& s) {
  return *static_cast<const T*>(s.get());
}
// A request as a short text: "<cvn> <kind> <ids>"; a SetPP with "U<local>/<global>" and
// "P<local>/<global>" for the parts it carries, "-" after a deleted one and "~" after an
// unbound one.
std::string request_summary(const Sig& s);
// pump_requests() as such texts, sorted.
std::vector<std::string> sorted_requests();

// A site's connection state as the central store announces it (DS_CVN_CONN_*).
void connect_site(int32_t cvn, uint32_t signo);
// The same, and the site's own pass then waits, so that the requests a test sees are those
// of what it tests.
void connect_quiet(int32_t cvn, uint32_t signo = DS_CVN_CONN_ACTIVE);

// Runs a console line and returns what it printed.
std::string console(const std::string& line);
bool wait_log(const std::string& text);
int count_log(const std::string& text);
// The index of the first captured line holding text, -1 when none.
int log_index(const std::string& text);

// The environment variable set for one test, the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_, old_;
  bool had_;
};

// The level of the DS key for one test.
class ScopedLevel {
 public:
  explicit ScopedLevel(int level);
  ~ScopedLevel();

 private:
  int old_;
};

// DS started for each test with the QACL queue and the log empty and the store's clock at
// now_ms, which the test moves; stopped again afterwards.
class DsStarted : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // DS started again on the central records `build` writes (so no creation notices).
  void restart(const std::function<void()>& build);
  static inline uint64_t now_ms = 0;
};

// A zero-filled signal of T with its number.
template <class T>
T* make(uint32_t signo) {
  return dossAllocSig<T>(signo);
}

}  // namespace dstest
