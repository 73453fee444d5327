// Web server costs, each against a bare reference in the same run:
// - HTTPS requests a second: 64 keep-alive connections fetching a 1 KB compiled-in file,
//   from this server and from a bare Beast HTTPS server that sends the same bytes;
// - TLS handshakes a second: `openssl s_time -new` against this server and against
//   `openssl s_server`, with the same certificate and suite.
// Run with --benchmark_repetitions=5 (the default here) for min, median and max.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "web.h"
#include "web_files.h"
#include "web_tls.h"

// Measures the server under test and a reference under the same load, one after the other, never
// both at once. Each benchmark body starts a server on a loopback port chosen at run time, hands
// that port to a rate function that blocks for about kRun, then tears the server down before the
// next repetition. Request load comes from threads in this process, handshake load from a separate
// openssl process. The manual time reported is just the nominal run length; the result to compare
// is the rate counter. Setup failures mostly abort, so a broken run yields no figure.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace webbench;

// Also the number of answers that must arrive before requests_per_second starts to count.
constexpr int kConnections = 64;
// Keep this in whole seconds: its bare count() is pasted into the -time option of s_time, so 3000
// milliseconds would ask for 3000 seconds.
constexpr auto kRun = std::chrono::seconds(3);
// Thread count of the bare Beast server; Ours leaves its worker count at the web::Config default.
constexpr int kWorkers = 16;

std::string k1_bytes() {
  const web::RomFileEntry* e = web::Rom(rom_files_get()).find("/rom/k1.html");
  if (!e) abort();
  return std::string(reinterpret_cast<const char*>(e->data), e->size);
}

// ------------------------------------------------------------------------- servers

// This server on 127.0.0.1, serving the benchmark's compiled-in folder.
struct Ours {
  web::Server server;
  uint16_t port = 0;
  explicit Ours(std::shared_ptr<SSL_CTX> ctx)
      : server([&] {
          web::Config c;
          // The lambda holds its own shared_ptr, so the TLS context lives as long as the
          // configuration that refers to it.
          c.tls_context = [ctx] { return ctx; };
          return c;
        }()) {
    std::vector<web::Route> routes;
    routes.push_back(
        {"/", web::kGet | web::kHead, false, 0, web::rom_files(rom_files_get(), "/rom")});
    server.set_routes(std::move(routes));
    web::EndpointId id;
    // Port 0 lets the system choose a free port, so the real number has to be asked for
    // afterwards, by the id filled in here.
    if (server.add_endpoint("127.0.0.1", 0, true, &id) != web::Result::kOk ||
        server.start() != web::Result::kOk)
      abort();
    port = server.endpoint_port(id);
  }
};

// The reference: Beast's plain HTTPS server pattern, one answer of the same bytes.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  BareSession(tcp::socket&& s, net::ssl::context& ctx, const std::string& body)
      : stream_(std::move(s), ctx), body_(body) {}
  void run() {
    // Each pending handler holds a shared_ptr to the session, which is all that keeps it alive.
    // When a handler returns on an error without starting another operation, the last pointer goes
    // and the connection closes.
    stream_.async_handshake(net::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (!ec) self->read();
                            });
  }

 private:
  void read() {
    // Beast requires an empty message to read into, so the previous request is dropped first.
    // buffer_ is kept, since it may already hold bytes of the next request.
    req_ = {};
    http::async_read(
        stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return;
          self->res_ = {};
          self->res_.result(http::status::ok);
          self->res_.version(self->req_.version());
          self->res_.set(http::field::content_type, "text/html");
          // The span only points at the shared body, so nothing is copied per answer.
          self->res_.body() =
              http::span_body<const char>::value_type(self->body_.data(), self->body_.size());
          self->res_.keep_alive(self->req_.keep_alive());
          // Sets Content-Length from the body size, which client() needs to find the end of the
          // answer.
          self->res_.prepare_payload();
          http::async_write(self->stream_, self->res_, [self](beast::error_code e, std::size_t) {
            if (!e) self->read();
          });
        });
  }
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  // A member, not a local, because async_write uses it until its handler runs.
  http::response<http::span_body<const char>> res_;
  const std::string& body_;
};

struct Bare {
  // Declared before server because the server's threads may use it as soon as they start, and
  // because members are destroyed in reverse: the threads are joined before the bytes go.
  std::string body = k1_bytes();
  BareServer server{kWorkers, [this](tcp::socket&& s, net::ssl::context& ctx) {
                      std::make_shared<BareSession>(std::move(s), ctx, body)->run();
                    }};
  uint16_t port = server.port;
};

// ------------------------------------------------------------------------- clients

// One keep-alive TLS connection fetching /k1.html until told to stop; answers counted.
void client(uint16_t port, const std::atomic<bool>& stop, std::atomic<uint64_t>& answers) {
  // An OpenSSL client context does not verify the peer by default, so the self-signed certificate
  // is accepted.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  SSL* ssl = SSL_new(ctx);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SSL_set_fd(ssl, fd) ||
      SSL_connect(ssl) != 1)
    abort();
  const std::string request = "GET /k1.html HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::string buf;
  char chunk[16384];
  // stop is looked at only between whole answers, so a client finishes its current exchange before
  // it leaves.
  while (!stop.load(std::memory_order_relaxed)) {
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) abort();
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) abort();
      buf.append(chunk, static_cast<size_t>(n));
    }
    const size_t cl = buf.find("Content-Length: ");
    // The total length is the header, the 4 bytes of the blank line and the body. With the blank
    // line found at 120 and a Content-Length of 1024, want is 120 + 4 + 1024 = 1148. The 16 skips
    // the header name, colon and space, and stoul stops at the line end.
    const size_t want = end + 4 + std::stoul(buf.substr(cl + 16));
    while (buf.size() < want) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) abort();
      buf.append(chunk, static_cast<size_t>(n));
    }
    // Removes just this answer; the search for the next header must start at the front of buf.
    buf.erase(0, want);
    answers.fetch_add(1, std::memory_order_relaxed);
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}

double requests_per_second(uint16_t port) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.emplace_back(client, port, std::cref(stop), std::ref(answers));
  // Counted from when every connection has its first answer.
  while (answers.load() < kConnections) std::this_thread::yield();
  const uint64_t before = answers.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  const uint64_t n = answers.load() - before;
  // The measured time is the divisor because a sleep may overrun: 300000 answers in 3.01 s give
  // about 99668 a second, not 100000.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // The clients refer to stop and answers on this stack, and abort if the server goes away, so
  // they must end before this returns.
  for (auto& t : clients) t.join();
  return static_cast<double>(n) / seconds;
}

void BM_HttpsRequests(benchmark::State& state) {
  const bool bare = state.range(0) == 1;
  state.SetLabel(bare ? "bare Beast server" : "this server");
  for (auto _ : state) {
    double rate;
    if (bare) {
      Bare server;
      rate = requests_per_second(server.port);
    } else {
      Ours server(context());
      rate = requests_per_second(server.port);
    }
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
    state.counters["requests_per_s"] = rate;
  }
}

// ------------------------------------------------------------------------- handshakes

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> av;
  // Only pointers are stored, so argv must outlive the spawn call. The cast is needed because
  // posix_spawnp takes non-const strings.
  for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets no terminal input, and its output cannot mix with the benchmark report.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Searches PATH and returns an error number instead of setting errno. The caller has to end and
  // reap the child.
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Handshakes a second of `openssl s_time -new` for kRun against the port.
double handshakes_per_second(uint16_t port) {
  const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                          " -new -ciphersuites " + kSuite + " -time " +
                          std::to_string(kRun.count()) + " 2>/dev/null";
  const auto start = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) abort();
  long connections = -1;
  char line[512];
  while (fgets(line, sizeof line, p))
    if (connections < 0) sscanf(line, "%ld connections in", &connections);
  pclose(p);
  // Taken after pclose, so it covers the whole life of the openssl process: 9000 connections in
  // 3.1 s give about 2903 a second. Without a parsed count the rate is 0.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return connections > 0 ? static_cast<double>(connections) / seconds : 0;
}

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  // Closed so that s_server can bind the port itself.
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  // A bare TCP connect with no TLS handshake, enough to tell that something is listening.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void BM_Handshakes(benchmark::State& state) {
  const bool reference = state.range(0) == 1;
  state.SetLabel(reference ? "openssl s_server" : "this server");
  for (auto _ : state) {
    double rate;
    if (reference) {
      const uint16_t port = free_port();
      const pid_t pid =
          spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 pem_file(), "-key", pem_file(), "-ciphersuites", kSuite, "-quiet"});
      while (!accepts(port)) usleep(10000);
      rate = handshakes_per_second(port);
      kill(pid, SIGTERM);
      // Reaps the child, so that it is gone before the next repetition starts.
      waitpid(pid, nullptr, 0);
    } else {
      Ours server(context());
      rate = handshakes_per_second(server.port);
    }
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
    state.counters["handshakes_per_s"] = rate;
  }
}

// Argument 0 runs this server and 1 the reference; the name only labels the argument in the
// report, as in bare:1.
BENCHMARK(BM_HttpsRequests)->ArgName("bare")->Apply(five_runs);
BENCHMARK(BM_Handshakes)->ArgName("s_server")->Apply(five_runs);

}  // namespace

BENCHMARK_MAIN();
