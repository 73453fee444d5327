// One QAXI client's "Ping" round trip over TLS (read and, while the QAXI task is idle,
// answered by the socket task), against a plain C echo over OpenSSL in the same program: one
// thread a connection that reads a document up to its NUL and writes the same answer HVN
// gives. Beside them a request the QAXI task answers ("GetVersions" of one element: the
// socket task reads it, the QAXI task answers and writes). Per repetition the median, 99th
// percentile and the process's context switches per message (goal for the Ping: p50 at most
// 1.3 and p99 at most 2 times the echo's). Five repetitions with min, median and max.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_latency.h"
#include "bench_runtime.h"

namespace {

constexpr auto kRun = std::chrono::milliseconds(3000);
const std::string kPing = "<Ping/>";
const std::string kVersions = "<GetVersions><version element=\"Ping\"/></GetVersions>";
uint16_t g_port = 0;
std::string g_answer;  // HVN's answer to a Ping, which the echo gives too

void start_runtime() {
  static const bool done = [] {
    g_port = vni_bench::start_runtime("hvn_ping_bench", false);
    vni_bench::Client c(g_port);
    g_answer = c.Ask(kPing);
    return true;
  }();
  (void)done;
}

// The reference: a blocking OpenSSL server on loopback with HVN's certificate (made by the
// runtime's start in the working folder), one thread a connection; each document (up to its
// NUL) is answered at once with the canned answer.
class TlsEcho {
 public:
  TlsEcho() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, "certs/server.pem") != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, "certs/server.pem", SSL_FILETYPE_PEM) != 1)
      abort();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    port = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;)
        sessions_.emplace_back([this, c] { serve(c); });
    });
  }
  ~TlsEcho() {
    shutdown(fd_, SHUT_RDWR);  // ends the blocking accept
    accepting_.join();
    for (auto& t : sessions_) t.join();  // each ends when its client has gone
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port = 0;

 private:
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[16384];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
        // One answer per NUL that ends a document.
        const long docs = std::count(buf, buf + n, '\0');
        for (long i = 0; i < docs; ++i)
          if (SSL_write(ssl, g_answer.data(), static_cast<int>(g_answer.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::thread accepting_;
  std::vector<std::thread> sessions_;
};

void BM_QaxiPing(benchmark::State& state) {
  const bool echo = state.range(0) == 1;
  const bool versions = state.range(0) == 2;
  state.SetLabel(echo ? "C OpenSSL TLS echo" : versions ? "QAXI GetVersions" : "QAXI Ping");
  const std::string& request = versions ? kVersions : kPing;
  start_runtime();
  for (auto _ : state) {
    bench_latency::Latency l;
    {
      std::unique_ptr<TlsEcho> server;
      if (echo) server = std::make_unique<TlsEcho>();
      vni_bench::Client c(echo ? server->port : g_port);
      l = bench_latency::measure([&] { return !c.Ask(request).empty(); }, kRun);
    }
    if (l.count == 0) abort();
    state.counters["p50_us"] = l.p50_us;
    state.counters["p99_us"] = l.p99_us;
    state.counters["switches_per_msg"] = l.switches;
    state.counters["involuntary_per_msg"] = l.involuntary;
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
  }
}

double fewest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_QaxiPing)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ComputeStatistics("min", fewest)
    ->ComputeStatistics("max", most);

}  // namespace

BENCHMARK_MAIN();
