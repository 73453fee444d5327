// Web-socket pieces of the benchmarks: the reference servers (Beast's asynchronous WSS echo
// and a plain blocking one), a blocking WSS client, and the two measures (round trips a
// second of many clients, one client's median and 99th percentile with the context switches
// a message costs) over any server that answers each message with one message.
#pragma once
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_latency.h"
#include "bench_util.h"

namespace webbench {

namespace wsnet = boost::asio;
namespace wsbeast = boost::beast;
namespace wsock = wsbeast::websocket;

// The reference: Beast's asynchronous WSS echo pattern, a message read whole and written
// back.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  BareSession(wsnet::ip::tcp::socket&& s, wsnet::ssl::context& ctx) : ws_(std::move(s), ctx) {}
  void run() {
    ws_.next_layer().async_handshake(wsnet::ssl::stream_base::server,
                                     [self = shared_from_this()](wsbeast::error_code ec) {
                                       if (ec) return;
                                       self->ws_.async_accept([self](wsbeast::error_code e) {
                                         if (!e) self->read();
                                       });
                                     });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](wsbeast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](wsbeast::error_code e, std::size_t) {
        self->buffer_.consume(self->buffer_.size());
        if (!e) self->read();
      });
    });
  }
  wsock::stream<wsnet::ssl::stream<wsbeast::tcp_stream>> ws_;
  wsbeast::flat_buffer buffer_;
};

struct Bare {
  explicit Bare(unsigned workers)
      : server{workers, [](wsnet::ip::tcp::socket&& s, wsnet::ssl::context& ctx) {
                 std::make_shared<BareSession>(std::move(s), ctx)->run();
               }} {}
  BareServer server;
  uint16_t port = server.port;
};

// A blocking WSS client of `path` on its own io_context, with the Origin the servers ask.
class WsClient {
 public:
  explicit WsClient(uint16_t port, int rcvbuf = 0, const std::string& path = "/ws/") {
    wsbeast::error_code ec;
    auto& sock = wsbeast::get_lowest_layer(ws_);
    sock.open(wsnet::ip::tcp::v4(), ec);
    if (rcvbuf) sock.set_option(wsnet::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect(wsnet::ip::tcp::endpoint(wsnet::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws_.next_layer().handshake(wsnet::ssl::stream_base::client, ec);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(wsock::stream_base::decorator([host](wsock::request_type& req) {
      req.set(wsbeast::http::field::origin, "https://" + host);
    }));
    if (!ec) ws_.handshake(host, path, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  bool write(const std::string& m) {
    wsbeast::error_code ec;
    ws_.write(wsnet::buffer(m), ec);
    return !ec;
  }
  // The next message, whole (an answer or a push); its text into *m when asked.
  bool read(std::string* m = nullptr) {
    buffer_.consume(buffer_.size());
    wsbeast::error_code ec;
    ws_.read(buffer_, ec);
    if (m && !ec) *m = wsbeast::buffers_to_string(buffer_.data());
    return !ec && buffer_.size() > 0;
  }
  // One message and the one that answers it; its text into *answer when asked.
  bool ask(const std::string& m, std::string* answer = nullptr) { return write(m) && read(answer); }
  // One message and its echo, whole.
  bool round_trip(const std::string& m) { return ask(m) && buffer_.size() == m.size(); }

 private:
  wsnet::io_context ioc_;
  wsnet::ssl::context ctx_{wsnet::ssl::context::tls_client};
  wsock::stream<wsnet::ssl::stream<wsnet::ip::tcp::socket>> ws_{ioc_, ctx_};
  wsbeast::flat_buffer buffer_;
  bool ok_ = false;
};

// A ready client (connected, logged in as needed) on its own thread.
using WsClientMaker = std::function<std::unique_ptr<WsClient>()>;

// Round trips a second of `clients` clients over `run`, each asking `message` (answered by
// one message) again and again; counted from when every client has had its first answer.
inline double round_trips_per_second(int clients, const WsClientMaker& make,
                                     const std::string& message, std::chrono::milliseconds run) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      std::unique_ptr<WsClient> c = make();
      if (!c || !c->ok() || !c->ask(message)) {
        fprintf(stderr, "client %s\n", c && c->ok() ? "not answered" : "not connected");
        abort();
      }
      ++ready;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c->ask(message)) {
          fprintf(stderr, "client not answered\n");
          abort();
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  while (ready.load() < clients) std::this_thread::yield();
  const uint64_t before = done.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(run);
  const uint64_t n = done.load() - before;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(n) / seconds;
}

// One client's round trips of `message` over `run`: median, 99th percentile and the
// process's context switches per round trip.
inline bench_latency::Latency latency(WsClient& c, const std::string& message,
                                      std::chrono::milliseconds run) {
  if (!c.ok() || !c.ask(message)) abort();
  const bench_latency::Latency l = bench_latency::measure([&] { return c.ask(message); }, run);
  if (l.count == 0) abort();
  return l;
}

// The counters of a latency: p50_us, p99_us, switches_per_msg (voluntary and involuntary,
// all threads of the process) and involuntary_per_msg.
inline void report(benchmark::State& state, const bench_latency::Latency& l,
                   const std::string& prefix = "") {
  state.counters[prefix + "p50_us"] = l.p50_us;
  state.counters[prefix + "p99_us"] = l.p99_us;
  state.counters[prefix + "switches_per_msg"] = l.switches;
  state.counters[prefix + "involuntary_per_msg"] = l.involuntary;
}

// The plain reference of a round trip: a blocking WSS echo, one thread a connection that
// reads a message and writes it back, with no pool, strand or queue between.
class PlainWss {
 public:
  PlainWss() {
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_ciphersuites(ctx_.native_handle(), kSuite);
    ctx_.use_certificate_chain_file(pem_file());
    ctx_.use_private_key_file(pem_file(), wsnet::ssl::context::pem);
    const wsnet::ip::tcp::endpoint at(wsnet::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(wsnet::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] {
      for (;;) {
        wsnet::ip::tcp::socket s(ioc_);
        wsbeast::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        std::lock_guard lock(mutex_);
        sessions_.emplace_back([this, s = std::move(s)]() mutable { echo(std::move(s)); });
      }
    });
  }
  ~PlainWss() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocking accept
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : sessions_) t.join();  // each ends when its client has gone
  }
  uint16_t port = 0;

 private:
  void echo(wsnet::ip::tcp::socket s) {
    wsnet::ip::tcp::no_delay nd(true);
    s.set_option(nd);
    wsock::stream<wsnet::ssl::stream<wsnet::ip::tcp::socket>> ws(std::move(s), ctx_);
    wsbeast::error_code ec;
    ws.next_layer().handshake(wsnet::ssl::stream_base::server, ec);
    if (!ec) ws.accept(ec);
    wsbeast::flat_buffer b;
    while (!ec) {
      ws.read(b, ec);
      if (ec) break;
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      b.consume(b.size());
    }
  }
  wsnet::io_context ioc_;
  wsnet::ssl::context ctx_{wsnet::ssl::context::tls_server};
  wsnet::ip::tcp::acceptor acceptor_{ioc_};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
};

}  // namespace webbench
