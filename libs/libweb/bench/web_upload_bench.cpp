// Upload cost: one 50 MiB file in a multipart/form-data POST, streamed by this server into
// its upload folder over HTTPS and over plain HTTP, against `dd` writing the same bytes
// from a pipe into the same folder. Each run times the bytes from the first sent to the
// answer read (to dd's exit for the reference); the file is removed after each run.
// Run as it is: five repetitions, with min, median and max.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_util.h"
#include "web.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace webbench;
namespace fs = std::filesystem;

constexpr std::size_t kFile = 50u * 1024 * 1024;
constexpr const char* kBoundary = "bench-boundary-5f1c";

// The upload folder; emptied after each run.
const std::string& folder() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/web_upload_bench.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return std::string(tmpl);
  }();
  return path;
}

// The file's bytes: not one repeated byte, so that nothing on the way can shortcut them.
const std::string& file_bytes() {
  static const std::string bytes = [] {
    std::string b(kFile, '\0');
    uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return bytes;
}

// This server on 127.0.0.1, a plain and a secure endpoint, POSTs at /up streamed into the
// folder; the handler takes the file so that its removal is outside the timed run.
struct Ours {
  web::Server server{[] {
    web::Config c;
    auto ctx = context();
    c.tls_context = [ctx] { return ctx; };
    return c;
  }()};
  uint16_t http = 0, https = 0;
  Ours() {
    web::Route r{"/up", web::kPost, false, 0, [](const web::Request& req, web::Response& res) {
                   std::size_t files = 0;
                   for (web::Upload& u : *req.uploads) u.taken = true, ++files;
                   res.set_text(std::to_string(files));
                 }};
    r.upload_folder = folder();
    r.upload_limit = kFile + 1024;
    server.set_routes({std::move(r)});
    web::EndpointId plain, secure;
    if (server.add_endpoint("127.0.0.1", 0, false, &plain) != web::Result::kOk ||
        server.add_endpoint("127.0.0.1", 0, true, &secure) != web::Result::kOk ||
        server.start() != web::Result::kOk)
      abort();
    http = server.endpoint_port(plain);
    https = server.endpoint_port(secure);
  }
};

// A connection that writes everything it is given and reads until an answer's head and
// its short body arrived; TLS when ctx is given.
class Connection {
 public:
  Connection(uint16_t port, SSL_CTX* ctx) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
    if (ctx) {
      ssl_ = SSL_new(ctx);
      if (!SSL_set_fd(ssl_, fd_) || SSL_connect(ssl_) != 1) abort();
    }
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }
  void write(std::string_view d) {
    while (!d.empty()) {
      const long n = ssl_ ? SSL_write(ssl_, d.data(), static_cast<int>(std::min<std::size_t>(
                                                          d.size(), 1 << 20)))
                          : ::write(fd_, d.data(), d.size());
      if (n <= 0) abort();
      d.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The status code of the answer.
  int answer() {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      const long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return 0;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return buf.size() > 12 ? atoi(buf.c_str() + 9) : 0;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Seconds of one upload of the file to the server.
double upload_seconds(uint16_t port, SSL_CTX* ctx) {
  const std::string head_part = std::string("--") + kBoundary +
                                "\r\nContent-Disposition: form-data; name=\"f\"; "
                                "filename=\"big.bin\"\r\nContent-Type: "
                                "application/octet-stream\r\n\r\n";
  const std::string tail_part = std::string("\r\n--") + kBoundary + "--\r\n";
  const std::size_t length = head_part.size() + kFile + tail_part.size();
  const std::string head = std::string("POST /up HTTP/1.1\r\nHost: bench\r\nContent-Type: "
                                       "multipart/form-data; boundary=") +
                           kBoundary + "\r\nContent-Length: " + std::to_string(length) +
                           "\r\n\r\n" + head_part;
  Connection c(port, ctx);
  const auto start = Clock::now();
  c.write(head);
  c.write(file_bytes());
  c.write(tail_part);
  if (c.answer() != 200) abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of `dd` writing the same bytes from a pipe into the folder.
double dd_seconds() {
  const std::string cmd = "dd of=" + folder() + "/dd.bin bs=64K status=none";
  const auto start = Clock::now();
  FILE* p = popen(cmd.c_str(), "w");
  if (!p || fwrite(file_bytes().data(), 1, kFile, p) != kFile || pclose(p) != 0) abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every file of the folder removed, after checking that the upload arrived whole.
void empty_folder() {
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder())) {
    if (fs::file_size(e.path()) != kFile) abort();
    fs::remove(e.path());
    ++files;
  }
  if (files != 1) abort();
}

void BM_Upload50MiB(benchmark::State& state) {
  static const char* const kLabels[] = {"this server over HTTPS", "dd from a pipe",
                                        "this server over HTTP"};
  const int kind = static_cast<int>(state.range(0));
  state.SetLabel(kLabels[kind]);
  file_bytes();
  Ours server;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (auto _ : state) {
    const double s = kind == 1   ? dd_seconds()
                     : kind == 0 ? upload_seconds(server.https, ctx)
                                 : upload_seconds(server.http, nullptr);
    empty_folder();
    state.SetIterationTime(s);
    state.counters["MiB_per_s"] = static_cast<double>(kFile) / (1024 * 1024) / s;
  }
  SSL_CTX_free(ctx);
}

BENCHMARK(BM_Upload50MiB)->ArgName("kind")->Apply(five_runs)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
