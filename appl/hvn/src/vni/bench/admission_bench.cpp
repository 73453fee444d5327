// A login from a clean address (127.0.0.1: TCP connect, TLS handshake, "Open" and its answer)
// while another address (127.0.0.2) floods the QAXI port with TLS handshakes as fast as four
// threads can make them, beside the same login on an idle server (goal: at most 2 times).
// Each flooding connection completes its handshake and closes without logging in.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench_runtime.h"

namespace {

uint16_t g_port = 0;

void start_runtime() {
  static const bool done = [] {
    g_port = vni_bench::start_runtime("hvn_admission_bench", false);
    return true;
  }();
  (void)done;
}

// One flooding thread: handshake after handshake from 127.0.0.2 until told to stop.
void flood(std::atomic<bool>* stop, std::atomic<long>* handshakes) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  while (!stop->load()) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) handshakes->fetch_add(1);
      SSL_free(ssl);
    }
    close(fd);
  }
  SSL_CTX_free(ctx);
}

// Arg 0: an idle server; arg 1: under the flood.
void BM_QaxiLogin(benchmark::State& state) {
  start_runtime();
  std::atomic<bool> stop{false};
  std::atomic<long> handshakes{0};
  std::vector<std::thread> flooders;
  if (state.range(0) == 1)
    for (int i = 0; i < 4; ++i) flooders.emplace_back(flood, &stop, &handshakes);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vni_bench::Client c(g_port);
    benchmark::DoNotOptimize(c.ssl());
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop = true;
  for (std::thread& t : flooders) t.join();
  state.counters["flood_handshakes_per_s"] = static_cast<double>(handshakes.load()) / secs;
}
BENCHMARK(BM_QaxiLogin)->ArgName("flood")->Arg(0)->Arg(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
