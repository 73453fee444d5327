// Configuration events under load: 10 000 handset users change through the store's setter in
// the process while 8 TLS clients subscribed to every user receive their events. The time
// from the first change to the last event at the last receiver is set beside the same 10 000
// changes with no subscriber (until QAXI has dispatched the last one) in the same run (goal:
// at most 3 times). Counters: each event's delay (change to receipt) p50 and p99 in ms, the
// peak of output waiting for a receiver, and the resident memory the run added.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runtime.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "qcnf_core.h"
#include "qcnf_pp.h"
#include "qcnf_pp_set.h"
#include "stat.h"
#include "vni.h"
#include "vni_connection.h"
#include "vni_event.h"
#include "vni_network.h"
#include "vni_runtime.h"
#include "vni_task.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kUsers = 10000;
constexpr int kReceivers = 8;
uint16_t g_port = 0;

QcnfPp_t user(int uid, const std::string& name) {
  QcnfPp_t pp{};
  pp.usr.flags = QCNF_PP_IN_USE;
  pp.usr.uid = static_cast<uint16_t>(uid);
  snprintf(pp.usr.number, sizeof pp.usr.number, "%d", 200000 + uid);
  snprintf(pp.usr.pin, sizeof pp.usr.pin, "1234");
  snprintf(pp.usr.service_password, sizeof pp.usr.service_password, "5678");
  snprintf(pp.usr.key_lock_pin, sizeof pp.usr.key_lock_pin, "1357");
  snprintf(pp.usr.name, sizeof pp.usr.name, "%s", name.c_str());
  return pp;
}

// The runtime with NH, STAT, QCNF and QAXI, as the supervisor starts them, and the users.
void start_runtime() {
  static const bool done = [] {
    g_port = vni_bench::start_runtime("hvn_event_bench", false);
    for (int uid = 1; uid <= kUsers; ++uid) {
      QcnfPp_t pp = user(uid, "u");
      if (qcnf_set_pp(&pp, 0, 0, 0, nullptr) != RV_OK) abort();
    }
    return true;
  }();
  (void)done;
}

// One subscribed receiver: a TLS client whose thread records when each event arrived.
class Receiver {
 public:
  Receiver() : client_(g_port) {
    (void)client_.Ask("<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"-1\"/></Subscribe>");
  }
  // Reads until each of the n changes of round r has arrived; times[i]: its arrival.
  void Start(int round, int n) {
    times.assign(static_cast<size_t>(n), {});
    thread_ = std::thread([this, round, n] { Read(round, n); });
  }
  void Join() { thread_.join(); }
  std::vector<Clock::time_point> times;

 private:
  void Read(int round, int n) {
    const std::string mark = "name=\"r" + std::to_string(round) + "c";
    std::string buf;
    char chunk[65536];
    int seen = 0;
    while (seen < n) {
      const int r = SSL_read(client_.ssl(), chunk, sizeof chunk);
      if (r <= 0) abort();
      buf.append(chunk, static_cast<size_t>(r));
      size_t end;
      while ((end = buf.find(std::string("\n\0", 2))) != std::string::npos) {
        const size_t at = buf.find(mark);
        if (at < end) {
          const int i = atoi(buf.c_str() + at + mark.size());
          if (i >= 0 && i < n && times[static_cast<size_t>(i)] == Clock::time_point{}) {
            times[static_cast<size_t>(i)] = Clock::now();
            ++seen;
          }
        }
        buf.erase(0, end + 2);
      }
    }
  }
  vni_bench::Client client_;
  std::thread thread_;
};

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

void BM_UserChangesToSubscribers(benchmark::State& state) {
  start_runtime();
  const int receivers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Receiver>> rx;
  for (int i = 0; i < receivers; ++i) rx.push_back(std::make_unique<Receiver>());
  static int round = 0;
  std::vector<double> delays;
  size_t peak = 0;
  const long rss_before = rss_kib();
  for (auto _ : state) {
    ++round;
    for (auto& r : rx) r->Start(round, kUsers);
    std::vector<Clock::time_point> sent(kUsers);
    const auto start = Clock::now();
    Vni::VniChangeTag* last = nullptr;
    for (int i = 0; i < kUsers; ++i) {
      QcnfPp_t pp = user(i + 1, "r" + std::to_string(round) + "c" + std::to_string(i));
      XqId_t origin = nullptr;
      if (i == kUsers - 1) {
        VniLock lock;
        last = Vni::vniCreateChangeTag();
        origin = Vni::vniTagHandle(last);
      }
      sent[static_cast<size_t>(i)] = Clock::now();
      if (qcnf_set_pp(&pp, 0, 0, 0, origin) != RV_OK) abort();
      if (i % 64 == 0) {
        VniLock lock;
        vni_state.net->ForEach(
            [&](Vni::ClientConnection* c) { peak = std::max(peak, c->Unsent()); });
      }
    }
    for (auto& r : rx) r->Join();
    // With no receiver: until QAXI has dispatched the last change (its tag is then gone).
    for (;;) {
      {
        VniLock lock;
        if (!Vni::vniIsChangeTag(last)) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    for (auto& r : rx)
      for (int i = 0; i < kUsers; ++i)
        delays.push_back(std::chrono::duration<double, std::milli>(r->times[i] - sent[i]).count());
  }
  std::sort(delays.begin(), delays.end());
  const auto pct = [&](double p) {
    return delays.empty() ? 0.0 : delays[static_cast<size_t>(p * (delays.size() - 1))];
  };
  state.counters["delay_p50_ms"] = pct(0.5);
  state.counters["delay_p99_ms"] = pct(0.99);
  state.counters["peak_unsent_KiB"] = static_cast<double>(peak) / 1024;
  state.counters["rss_added_KiB"] = static_cast<double>(rss_kib() - rss_before);
  state.counters["changes"] = kUsers;
}
BENCHMARK(BM_UserChangesToSubscribers)
    ->Arg(0)
    ->Arg(kReceivers)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
