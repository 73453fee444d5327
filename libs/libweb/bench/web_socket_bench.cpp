// Web-socket costs, each against its reference in the same run:
// - WSS round trips a second: 64 clients each sending a 128 B text message and waiting for
//   its echo, against this server's echo route, a bare Beast WSS echo server and a plain
//   blocking WSS echo (a thread a connection); then one client's median and 99th percentile
//   round trip and the process's context switches per message, against the same three
//   (goal: p50 at most 1.2 and p99 at most 2 times the plain echo's);
// - one client's echo p99 while another client sends 1 MiB messages and never reads (it is
//   closed at its send budget and comes back), against the same client's p99 alone.
// Run as it is: five repetitions, with min, median and max.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "web.h"
#include "ws_bench_util.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace webbench;

constexpr int kClients = 64;
constexpr auto kRun = std::chrono::seconds(3);
constexpr unsigned kWorkers = 16;
constexpr std::size_t kMessage = 128;

// ------------------------------------------------------------------------- servers

// This server on 127.0.0.1 with an echo route at /ws/: a message goes back whole at its
// end (pieces before it are kept per socket, as the application would).
struct Ours {
  std::mutex mutex;
  std::map<web::SocketId, std::string> parts;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;

  explicit Ours(std::chrono::milliseconds handshake = std::chrono::milliseconds(10000)) {
    web::Config c;
    auto ctx = context();
    c.tls_context = [ctx] { return ctx; };
    c.limits.workers = kWorkers;
    c.periods.handshake = handshake;
    server = std::make_unique<web::Server>(c);
    auto ev = std::make_shared<web::SocketEvents>();
    ev->data = [this](web::SocketId id, std::string_view d, bool final, bool) {
      std::string msg;
      {
        std::lock_guard lock(mutex);
        auto it = parts.find(id);
        if (!final || it != parts.end()) {
          std::string& part = it != parts.end() ? it->second : parts[id];
          part.append(d);
          if (!final) return;
          msg.swap(part);
          parts.erase(id);
        }
      }
      server->send(id, msg.empty() ? std::string(d) : std::move(msg));
    };
    ev->close = [this](web::SocketId id, unsigned) {
      std::lock_guard lock(mutex);
      parts.erase(id);
    };
    web::Route r;
    r.prefix = "/ws/";
    r.socket = std::move(ev);
    server->set_routes({std::move(r)});
    web::EndpointId id;
    if (server->add_endpoint("127.0.0.1", 0, true, &id) != web::Result::kOk ||
        server->start() != web::Result::kOk)
      abort();
    port = server->endpoint_port(id);
  }
};

// kClients echo clients of /ws/ on the port.
double echo_rate(uint16_t port) {
  return round_trips_per_second(
      kClients, [port] { return std::make_unique<WsClient>(port); }, std::string(kMessage, 'e'),
      kRun);
}

// The echo rate of 64 clients, then one client's round trips alone.
template <class Server>
void echo_costs(benchmark::State& state, Server& server) {
  state.counters["round_trips_per_s"] = echo_rate(server.port);
  WsClient alone(server.port);
  report(state, latency(alone, std::string(kMessage, 'l'), kRun));
}

void BM_WssRoundTrips(benchmark::State& state) {
  const int64_t which = state.range(0);
  state.SetLabel(which == 0   ? "this server"
                 : which == 1 ? "bare Beast WSS echo"
                              : "plain WSS echo");
  for (auto _ : state) {
    if (which == 0) {
      Ours server;
      echo_costs(state, server);
    } else if (which == 1) {
      Bare server(kWorkers);
      echo_costs(state, server);
    } else {
      PlainWss server;
      echo_costs(state, server);
    }
    state.SetIterationTime(std::chrono::duration<double>(2 * kRun).count());
  }
}

// A client that sends 1 MiB messages and reads nothing, on a small receive buffer; when
// the server has closed it (over its budget), it connects again.
void never_reads(uint16_t port, const std::atomic<bool>& stop, std::atomic<uint64_t>& sessions) {
  const std::string mib(1024 * 1024, 'n');
  while (!stop.load(std::memory_order_relaxed)) {
    WsClient c(port, 4096);
    if (!c.ok()) continue;
    ++sessions;
    while (!stop.load(std::memory_order_relaxed) && c.write(mib)) {
    }
  }
}

void BM_EchoP99(benchmark::State& state) {
  const bool idle = state.range(0) == 1;
  state.SetLabel(idle ? "alone" : "beside a client that never reads");
  for (auto _ : state) {
    // A short close period, so that the never-reading client comes back often.
    Ours server(std::chrono::milliseconds(500));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sessions{0};
    std::thread stuck;
    if (!idle) {
      stuck = std::thread(never_reads, server.port, std::cref(stop), std::ref(sessions));
      while (sessions.load() == 0) std::this_thread::yield();
    }
    WsClient alone(server.port);
    report(state, latency(alone, std::string(kMessage, 'p'), kRun));
    stop = true;
    if (stuck.joinable()) stuck.join();
    if (!idle) {
      const std::string st = server.server->statistics();
      const std::size_t at = st.find("sockets-over-budget ");
      state.counters["closed_over_budget"] =
          at == std::string::npos ? -1 : std::stod(st.substr(at + 20));
    }
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
  }
}

BENCHMARK(BM_WssRoundTrips)->ArgName("reference")->Arg(0)->Arg(1)->Arg(2)->Apply(five_repetitions);
BENCHMARK(BM_EchoP99)->ArgName("alone")->Apply(five_runs);

}  // namespace

BENCHMARK_MAIN();
