// Shared parts of the web server tests: a temporary folder, a server certificate made at
// test time, programs run to their end (curl, openssl), a server in the test process with
// its log and byte counts captured, and plain and TLS clients on real sockets.
#pragma once
#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web.h"

namespace webtest {

// Every wait of the tests ends at this bound; it is a guard against a hang, never a
// period under test.
constexpr std::chrono::seconds kGuard{60};

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
};

// A folder with "server.pem" (certificate for 127.0.0.1, ::1 and localhost, then its key
// enciphered under "secret") and "pass" holding the pass phrase; made once a process.
const std::string& cert_folder();

struct Ran {
  int status = -1;  // exit status, -1 when killed or not run
  std::string out, err;
};
// Runs a program to its end with stdin from /dev/null.
Ran run(const std::vector<std::string>& argv);

std::string read_file(const std::string& path);

// webserve with the test certificate on free ports, stopped by SIGTERM at the latest when
// destroyed. `extra` follows the certificate's arguments; `env` ("NAME=value") is added to
// its environment; its standard error goes to a file that err() reads.
class WebServe {
 public:
  explicit WebServe(const std::vector<std::string>& extra,
                    const std::vector<std::string>& env = {});
  ~WebServe();
  WebServe(const WebServe&) = delete;
  WebServe& operator=(const WebServe&) = delete;
  // SIGTERM; the exit status, -1 when it did not exit.
  int stop();
  pid_t pid() const { return pid_; }
  std::string err() const;
  uint16_t http = 0, https = 0;  // 0 when it did not start

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// A server of the test process: 127.0.0.1 and ::1 through the default endpoints on free
// ports, the log kept, the bytes counted, the TLS context swappable.
class TestServer {
 public:
  // `adjust` may change the configuration (periods, limits) before the server is made;
  // the HTTP port is a free one unless given.
  explicit TestServer(std::vector<web::Route> routes,
                      std::function<void(web::Config&)> adjust = nullptr, uint16_t http_port = 0);
  ~TestServer();

  web::Server& server() { return *server_; }
  uint16_t http() const { return http_; }
  uint16_t https() const { return https_; }

  void set_context(std::shared_ptr<SSL_CTX> ctx);
  // A context of the test certificate with the given suites ("" leaves the defaults).
  static std::shared_ptr<SSL_CTX> context(const std::string& tls12, const std::string& tls13);

  std::vector<std::string> log() const;
  // Lines holding `text`; waits (up to kGuard) until there are at least `count`.
  size_t wait_log(const std::string& text, size_t count = 1) const;
  // Waits (up to kGuard) until the server holds `n` connections; false when it did not.
  bool wait_connections(size_t n) const;
  uint64_t received() const { return rx_; }
  uint64_t sent() const { return tx_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> log_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::atomic<uint64_t> rx_{0}, tx_{0};
  std::unique_ptr<web::Server> server_;
  uint16_t http_ = 0, https_ = 0;
};

// A plain TCP connection; -1 when it could not be made.
int connect_to(const std::string& address, uint16_t port, int rcvbuf = 0);
bool send_all(int fd, const std::string& data);

struct Answer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  std::string header(const std::string& name) const;
};

// A client of one connection, plain or TLS, that reads answers by their Content-Length.
class Client {
 public:
  // tls: handshake with defaults (TLS 1.2 or 1.3, any suite); the certificate is not
  // checked.
  Client(const std::string& address, uint16_t port, bool tls);
  ~Client();
  bool ok() const { return ok_; }
  bool send(const std::string& data);
  // The next answer (a 100 Continue too); head_only for an answer to HEAD.
  Answer read_answer(bool head_only = false);
  // Everything up to the close; false when the connection was reset.
  std::string read_to_end();
  std::string cipher() const;
  int fd() const { return fd_; }

 private:
  bool read_more();
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buf_;
};

// One request and its answer on a new connection.
Answer fetch(const std::string& address, uint16_t port, bool tls, const std::string& request);
std::string get(const std::string& path, const std::string& host = "test",
                const std::string& extra = "");

}  // namespace webtest
