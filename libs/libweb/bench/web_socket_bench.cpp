// Web-socket costs, each against its reference in the same run:
// - WSS round trips a second: 64 clients each sending a 128 B text message and waiting for
//   its echo, against this server's echo route and against a bare Beast WSS echo server;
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

// The reference: Beast's asynchronous WSS echo pattern, a message read whole and written
// back.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  BareSession(tcp::socket&& s, net::ssl::context& ctx) : ws_(std::move(s), ctx) {}
  void run() {
    ws_.next_layer().async_handshake(net::ssl::stream_base::server,
                                     [self = shared_from_this()](beast::error_code ec) {
                                       if (ec) return;
                                       self->ws_.async_accept([self](beast::error_code e) {
                                         if (!e) self->read();
                                       });
                                     });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(),
                            [self](beast::error_code e, std::size_t) {
                              self->buffer_.consume(self->buffer_.size());
                              if (!e) self->read();
                            });
    });
  }
  websocket::stream<net::ssl::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
};

struct Bare {
  BareServer server{kWorkers, [](tcp::socket&& s, net::ssl::context& ctx) {
                      std::make_shared<BareSession>(std::move(s), ctx)->run();
                    }};
  uint16_t port = server.port;
};

// ------------------------------------------------------------------------- clients

// A blocking WSS client of /ws/ on its own io_context, with the Origin this server asks.
class WsClient {
 public:
  explicit WsClient(uint16_t port, int rcvbuf = 0) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.open(tcp::v4(), ec);
    if (rcvbuf) sock.set_option(net::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws_.next_layer().handshake(net::ssl::stream_base::client, ec);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
      req.set(beast::http::field::origin, "https://" + host);
    }));
    if (!ec) ws_.handshake(host, "/ws/", ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  bool write(const std::string& m) {
    beast::error_code ec;
    ws_.write(net::buffer(m), ec);
    return !ec;
  }
  // One message and its echo, whole.
  bool round_trip(const std::string& m) {
    if (!write(m)) return false;
    buffer_.consume(buffer_.size());
    beast::error_code ec;
    ws_.read(buffer_, ec);
    return !ec && buffer_.size() == m.size();
  }

 private:
  net::io_context ioc_;
  net::ssl::context ctx_{net::ssl::context::tls_client};
  websocket::stream<net::ssl::stream<tcp::socket>> ws_{ioc_, ctx_};
  beast::flat_buffer buffer_;
  bool ok_ = false;
};

double round_trips_per_second(uint16_t port) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      WsClient c(port);
      const std::string m(kMessage, 'e');
      if (!c.ok() || !c.round_trip(m)) abort();
      ++ready;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c.round_trip(m)) abort();
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  // Counted from when every client has had its first echo.
  while (ready.load() < kClients) std::this_thread::yield();
  const uint64_t before = done.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  const uint64_t n = done.load() - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : clients) t.join();
  return static_cast<double>(n) / seconds;
}

void BM_WssRoundTrips(benchmark::State& state) {
  const bool bare = state.range(0) == 1;
  state.SetLabel(bare ? "bare Beast WSS echo" : "this server");
  for (auto _ : state) {
    double rate;
    if (bare) {
      Bare server;
      rate = round_trips_per_second(server.port);
    } else {
      Ours server;
      rate = round_trips_per_second(server.port);
    }
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
    state.counters["round_trips_per_s"] = rate;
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

// The 99th percentile of one client's round trips over kRun, in microseconds.
double echo_p99_us(uint16_t port) {
  WsClient c(port);
  const std::string m(kMessage, 'p');
  if (!c.ok() || !c.round_trip(m)) abort();
  std::vector<double> us;
  us.reserve(1 << 20);
  const auto end = Clock::now() + kRun;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    if (!c.round_trip(m)) abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const std::size_t k = us.size() * 99 / 100;
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(k), us.end());
  return us[k];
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
    state.counters["p99_us"] = echo_p99_us(server.port);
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

BENCHMARK(BM_WssRoundTrips)->ArgName("bare")->Apply(five_runs);
BENCHMARK(BM_EchoP99)->ArgName("alone")->Apply(five_runs);

}  // namespace

BENCHMARK_MAIN();
