/*
 * Sets up what the web server tests share: folders, certificates, child programs, an in-process
 * server and clients. cert_folder() runs a Python script once through run(), and both WebServe and
 * TestServer take their certificate from the folder it fills. WebServe starts the real program and
 * learns its ports from its output, while TestServer feeds log lines and byte counts from the
 * worker threads into members that the test thread reads. The clients keep received bytes in a
 * buffer, so that one connection can carry several answers in turn.
 */
#include "web_test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "web_tls.h"

extern char** environ;

namespace webtest {

// A write to a connection the server closed must fail, not end the test program.
const bool g_no_sigpipe = (signal(SIGPIPE, SIG_IGN), true);

// An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so it needs a writable,
// NUL-ended copy rather than the string itself: with TMPDIR=/x the path becomes /x/web_test. and
// six characters of its choice.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/web_test.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) abort();
  path = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failure without throwing, as a throw from a
  // destructor would end the process.
  std::filesystem::remove_all(path, ec);
}

// Collects both output streams while the program runs and reaps it after both have ended. The
// status stays -1 when a pipe or the start fails, or when a signal ended the program.
Ran run(const std::vector<std::string>& argv) {
  Ran r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears the close-on-exec flag on the copy, so the child keeps 1 and 2 while the pipes'
  // own descriptors close at its exec.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  // The p variant looks the name up in PATH, so a bare "curl" works.
  const int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The write ends must be closed here: as long as this process held one, read would never return
  // 0 and the loop below would not end.
  close(out[1]);
  close(err[1]);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_pipes = rc == 0 ? 2 : 0;
  // Both pipes are served together because a program that fills one blocks until it is drained;
  // reading out to its end before err could leave both sides waiting.
  while (open_pipes > 0) {
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[8192];
      const ssize_t n = read(p[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        into[i]->append(chunk, static_cast<size_t>(n));
      } else {
        // poll skips an entry with a negative descriptor, so the finished pipe drops out while the
        // other is still read. The descriptors themselves are closed after the loop from out and
        // err.
        p[i].fd = -1;
        --open_pipes;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  return r;
}

// Returns once webserve has printed its ports or its output has ended, so a test can connect right
// away. Both ports still being 0 tells that the start failed.
WebServe::WebServe(const std::vector<std::string>& extra, const std::vector<std::string>& env) {
  std::vector<std::string> args = {WEBSERVE_BIN,   "--http",      "0", "--https", "0", "--cert",
                                   cert_folder() + "/server.pem", "--passfile",
                                   cert_folder() + "/pass"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> av, ev;
  // The pointers are taken only after the last insert, since a vector that grows moves its
  // strings. The same holds for envs and ev below.
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  // The given variables replace inherited ones of the same name.
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) {
    // The name is the text before the first "=". With env holding TMPDIR=/x, an inherited
    // TMPDIR=/tmp is dropped, but TMP=/y stays because the character after "TMP" in the given
    // entry is "D" and not "=".
    const std::string_view name(*e, strcspn(*e, "="));
    if (std::none_of(env.begin(), env.end(), [&](const std::string& v) {
          return v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
                 v[name.size()] == '=';
        }))
      envs.emplace_back(*e);
  }
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  const std::string err = dir_.path + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // pid_ is set back to -1 on failure, which makes stop() and the destructor do nothing.
  if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  // The first line names the ports; the read ends at the program's end at the latest.
  FILE* f = fdopen(out[0], "r");
  unsigned h = 0, s = 0;
  // Both numbers must be read before either port is set, so a cut line leaves both at 0.
  if (f && fscanf(f, "ports http=%u https=%u", &h, &s) == 2) http = h, https = s;
  if (f) fclose(f);
}

// Waits until the program has ended. Clearing pid_ makes a second call, such as the destructor's
// after a test's own, return -1 without signalling a process id that may belong to another program
// by then.
int WebServe::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const pid_t got = waitpid(pid_, &status, 0);
  pid_ = -1;
  return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The body runs before dir_ is destroyed, so webserve has ended before the folder with its stderr
// file is removed.
WebServe::~WebServe() { stop(); }

std::string WebServe::err() const { return read_file(dir_.path + "/stderr"); }

// A file that is missing or can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& cert_folder() {
  // dir comes before made because the script writes into it. Static initialisation runs once even
  // when several threads call, and the returned reference stays good until the process exits.
  static TempDir dir;
  static const bool made = [] {
    const char* script =
        "import os, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import testcerts\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "d = sys.argv[2]\n"
        "ca = testcerts.make_ca(d)\n"
        "c = testcerts.make_cert(d, 'server', ca, subject=(('commonName', 'localhost'),),\n"
        "                        san=('127.0.0.1', '::1', 'localhost'))\n"
        "with open(os.path.join(d, 'server.pem'), 'wb') as f:\n"
        "    f.write(c.cert_pem)\n"
        "    f.write(c.key.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8,\n"
        "                                s.BestAvailableEncryption(b'secret')))\n"
        "with open(os.path.join(d, 'pass'), 'w') as f:\n"
        "    f.write('secret\\n')\n";
    // After -c, sys.argv[1] is the folder that testcerts is imported from and sys.argv[2] the
    // output folder. The pass phrase in the script must stay the same as the one context() uses.
    const Ran r = run({HVN_PYTHON, "-c", script, HVN_SOURCE_DIR "/appl/hvn/test", dir.path});
    if (r.status != 0) {
      fprintf(stderr, "test certificates: %s\n", r.err.c_str());
      abort();
    }
    return true;
  }();
  (void)made;
  return dir.path;
}

// ------------------------------------------------------------------------- server

TestServer::TestServer(std::vector<web::Route> routes, std::function<void(web::Config&)> adjust,
                       uint16_t http_port) {
  // The context has to exist before start(), since each accept on the secure endpoint asks for it.
  ctx_ = context("", "");
  web::Config cfg;
  cfg.log = [this](const char* tags, int level, const std::string& text) {
    std::lock_guard lock(mutex_);
    // Lines are kept as "tags level text", such as "tls 2 " and the message; wait_log() searches
    // this whole form.
    log_.push_back(std::string(tags) + " " + std::to_string(level) + " " + text);
    changed_.notify_all();
  };
  cfg.bytes = [this](web::Direction d, size_t n) {
    (d == web::Direction::kReceived ? rx_ : tx_) += n;
  };
  cfg.tls_context = [this] {
    std::lock_guard lock(mutex_);
    return ctx_;
  };
  // Runs after the callbacks are set, so adjust can change or replace these too.
  if (adjust) adjust(cfg);
  server_ = std::make_unique<web::Server>(cfg);
  server_->set_routes(std::move(routes));
  if (server_->add_default_endpoints(http_port, 0) != web::Result::kOk ||
      server_->start() != web::Result::kOk)
    abort();
  // Takes endpoint 0 as the plain one and endpoint 1 as the secure one, in the order
  // add_default_endpoints made them.
  http_ = server_->endpoint_port(0);
  https_ = server_->endpoint_port(1);
}

// stop() joins the workers while the mutex, log and context that the callbacks use still exist.
TestServer::~TestServer() { server_->stop(); }

void TestServer::set_context(std::shared_ptr<SSL_CTX> ctx) {
  std::lock_guard lock(mutex_);
  // Only later accepts get the new context; connections already made keep the one they started
  // with.
  ctx_ = std::move(ctx);
}

std::shared_ptr<SSL_CTX> TestServer::context(const std::string& tls12, const std::string& tls13) {
  std::string error;
  auto ctx = web::make_server_context(cert_folder() + "/server.pem", "secret", &error);
  if (!ctx) {
    fprintf(stderr, "test context: %s\n", error.c_str());
    abort();
  }
  // The cipher list governs TLS 1.2 and the suites call TLS 1.3, so each needs its own string. A
  // list that OpenSSL refuses ends the test program.
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx.get(), tls12.c_str()) != 1) abort();
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx.get(), tls13.c_str()) != 1) abort();
  return ctx;
}

std::vector<std::string> TestServer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

size_t TestServer::wait_log(const std::string& text, size_t count) const {
  std::unique_lock lock(mutex_);
  size_t found = 0;
  // The predicate recounts the whole log under the lock after each new line and once more at the
  // timeout, so the result may be above count, or below it when time ran out.
  changed_.wait_for(lock, kGuard, [&] {
    found = 0;
    for (const auto& l : log_) found += l.find(text) != std::string::npos;
    return found >= count;
  });
  return found;
}

bool TestServer::wait_connections(size_t n) const {
  const auto end = std::chrono::steady_clock::now() + kGuard;
  // Polls for exactly n, as no callback reports a closed connection.
  while (server_->connections() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(2000);
  }
  return true;
}

// ------------------------------------------------------------------------- clients

int connect_to(const std::string& address, uint16_t port, int rcvbuf) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  // A colon occurs only in IPv6 text, so it picks the family. Host names are refused by inet_pton.
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The buffer size must be set before connect, because TCP settles its window scale in the
  // handshake.
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{static_cast<time_t>(kGuard.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the rest is offered again. False means an error or a
// timeout; empty data is a success.
bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Answer::header(const std::string& name) const {
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // The colon must stand right behind a name of the same length, so "Length" does not match
    // "Content-Length: 5". The status line has no colon there and is passed over; the first match
    // wins.
    if (colon == std::string::npos || colon != name.size() ||
        strncasecmp(line.c_str(), name.c_str(), name.size()) != 0)
      continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    return line.substr(v);
  }
  return {};
}

Client::Client(const std::string& address, uint16_t port, bool tls) {
  fd_ = connect_to(address, port);
  if (fd_ < 0) return;
  if (!tls) {
    ok_ = true;
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // On a failed handshake ssl_ stays set while ok() is false.
  ok_ = SSL_connect(ssl_) == 1;
}

Client::~Client() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor with its caller, so it is closed here for TLS too.
  if (fd_ >= 0) close(fd_);
}

bool Client::send(const std::string& data) {
  if (!ssl_) return send_all(fd_, data);
  size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Client::read_more() {
  char chunk[16384];
  const ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Bytes beyond this answer stay in buf_ for the next call. A connection that ends before the blank
// line gives status 0.
Answer Client::read_answer(bool head_only) {
  Answer a;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return a;
  // Keeps the last field's line end but not the blank line, so that each field in head ends with
  // CRLF.
  a.head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  if (a.head.size() < 12 || a.head.compare(0, 5, "HTTP/") != 0) return a;
  a.status = atoi(a.head.c_str() + 9);
  const std::string cl = a.header("Content-Length");
  // With "Content-Length: 5" and 8 bytes buffered, the body takes 5 and 3 remain. Without that
  // field want is npos, so the body runs to the close. A connection that ends early gives a short
  // body.
  const size_t want = head_only || a.status == 100 ? 0
                      : cl.empty()                 ? std::string::npos
                                                   : std::stoull(cl);
  while (buf_.size() < want)
    if (!read_more()) break;
  a.body = buf_.substr(0, want);
  buf_.erase(0, std::min(want, buf_.size()));
  return a;
}

std::string Client::read_to_end() {
  while (read_more()) {
  }
  std::string all;
  all.swap(buf_);
  return all;
}

std::string Client::cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

Answer fetch(const std::string& address, uint16_t port, bool tls, const std::string& request) {
  Client c(address, port, tls);
  if (!c.ok() || !c.send(request)) return {};
  // An answer to HEAD may name a Content-Length without sending a body; waiting for those bytes
  // would last until the close or the timeout.
  return c.read_answer(request.starts_with("HEAD "));
}

// extra holds whole field lines, each with its own CRLF, because the last CRLF here is the blank
// line that ends the head.
std::string get(const std::string& path, const std::string& host, const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

}  // namespace webtest
