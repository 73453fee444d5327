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
constexpr char kPassword[] = "Qx7-bench-Pw.93";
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
    signal(SIGPIPE, SIG_IGN);
    const std::string root = hvn_test_root("hvn_event_bench");
    if (chdir(root.c_str()) != 0) abort();
    const std::string certs = root + "/certs";
    const std::string cmd = "mkdir -p " + certs +
                            " && openssl req -x509 -newkey ec -pkeyopt "
                            "ec_paramgen_curve:P-256 -nodes -keyout " +
                            certs + "/key.pem -out " + certs +
                            "/cacert.pem -subj /CN=hvn -days 2 2>/dev/null && cat " + certs +
                            "/cacert.pem " + certs + "/key.pem > " + certs + "/server.pem";
    if (system(cmd.c_str()) != 0) abort();
    setenv("Vane_CertificatePath", (certs + "/").c_str(), 1);
    setenv("HVN_ADMIN_PASSWORD", kPassword, 1);
    hvn::settings::reload();
    g_port = hvn_test_closed_port();
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    vni_runtime::start_modules(g_port, 60000);
    spy_set_level(vni_state.key, SPY_MAJOR);
    spy_set_level(qcnf_get_log_module(), SPY_MAJOR);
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
  Receiver() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) abort();
    Ask("<Open username=\"hvn\" password=\"" + std::string(kPassword) + "\"/>");
    Ask("<Subscribe><e cmd=\"On\" eventType=\"PPUserCnf\" uid=\"-1\"/></Subscribe>");
  }
  ~Receiver() {
    SSL_free(ssl_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  // Reads until each of the n changes of round r has arrived; times[i]: its arrival.
  void Start(int round, int n) {
    times.assign(static_cast<size_t>(n), {});
    thread_ = std::thread([this, round, n] { Read(round, n); });
  }
  void Join() { thread_.join(); }
  std::vector<Clock::time_point> times;

 private:
  void Ask(const std::string& text) {
    if (SSL_write(ssl_, text.c_str(), static_cast<int>(text.size() + 1)) <= 0) abort();
    std::string got;
    char buf[4096];
    while (got.find(std::string("\n\0", 2)) == std::string::npos) {
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) abort();
      got.append(buf, static_cast<size_t>(r));
    }
  }
  void Read(int round, int n) {
    const std::string mark = "name=\"r" + std::to_string(round) + "c";
    std::string buf;
    char chunk[65536];
    int seen = 0;
    while (seen < n) {
      const int r = SSL_read(ssl_, chunk, sizeof chunk);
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
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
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
