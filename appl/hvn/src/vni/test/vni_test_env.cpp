#include "vni_test_env.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "spy.h"
#include "stat.h"
#include "vni.h"
#include "vni_network.h"
#include "vni_runtime.h"
#include "vni_task.h"

extern char** environ;

namespace vni_test {

namespace {

std::string g_root;
uint16_t g_port = 0;

using Clock = std::chrono::steady_clock;
int left_ms(Clock::time_point until) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// A reserved port for QAXI; the run ends when there is none.
uint16_t listen_port() {
  if (const uint16_t p = hvn_test_listen_port()) return p;
  abort();
}

class VniEnv : public testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    unsetenv("HVN_DURATIONS");
    g_root = hvn_test_root("hvn_vni");
    if (chdir(g_root.c_str()) != 0) abort();
    std::string out;
    if (run({HVN_PYTHON, std::string(HVN_TEST_DATA) + "/make_certs.py", g_root + "/certsets"},
            &out) != 0) {
      fprintf(stderr, "make_certs.py failed: %s\n", out.c_str());
      abort();
    }
    setenv("Vane_CertificatePath", certs("good").c_str(), 1);
    setenv("HVN_ADMIN_PASSWORD", kAdminPassword, 1);
    // The attribute cipher's key pair, as an installation holds it: its owner's alone.
    if (run({"openssl", "genrsa", "-out", attr_key(), "512"}, &out) != 0 ||
        chmod(attr_key().c_str(), 0600) != 0) {
      fprintf(stderr, "no attribute key: %s\n", out.c_str());
      abort();
    }
    setenv("HVN_ATTR_KEY", attr_key().c_str(), 1);
    hvn::settings::reload();
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    g_port = vni_runtime::start_modules(listen_port, kWait);
  }
  void TearDown() override {
    // A client's close ends in log lines and signals: they are over before the runtime goes.
    const auto until = Clock::now() + std::chrono::milliseconds(kWait);
    for (;;) {
      {
        VniLock lock;
        if (vni_state.net->Count() == 0 || Clock::now() > until) break;
      }
      poll(nullptr, 0, 10);
    }
    hvn_test_runtime_stop(g_root);
  }
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new VniEnv);

}  // namespace

uint16_t port() { return g_port; }
std::string certs(const std::string& name) { return g_root + "/certsets/" + name; }
std::string pass_file() { return g_root + "/certsets/pass.txt"; }
std::string attr_key() { return g_root + "/attr_key.pem"; }

// ---------------------------------------------------------------- log

bool wait_log(const std::string& text, int timeout_ms) {
  return hvn_test_log::wait(text, timeout_ms);
}
int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }
std::vector<std::string> logs_with(const std::string& text) { return hvn_test_log::with(text); }
void clear_log() { hvn_test_log::clear(); }

QaxiLevel::QaxiLevel(int level) : saved_(spy_get_level(vni_state.key)) {
  spy_set_level(vni_state.key, level);
}
QaxiLevel::~QaxiLevel() { spy_set_level(vni_state.key, saved_); }

Settings::Settings(std::initializer_list<std::pair<const char*, const char*>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = getenv(name);
    saved_.push_back({name, {old != nullptr, old ? old : ""}});
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  hvn::settings::reload();
}

Settings::~Settings() {
  for (const auto& [name, old] : saved_) {
    if (old.first)
      setenv(name.c_str(), old.second.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  hvn::settings::reload();
}

void refresh_tls() {
  vni_state.net->RefreshSslCtx(false);
  if (!vni_state.net->HasSslCtx()) vni_state.net->RefreshSslCtx(true);
}

// ---------------------------------------------------------------- client

Client::Client(const Options& o) {
  const bool v6 = strchr(o.host, ':') != nullptr;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (o.rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port());
    inet_pton(AF_INET6, o.host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port());
    inet_pton(AF_INET, o.host, &a->sin_addr);
    len = sizeof *a;
    if (o.source) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, o.source, &src.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
  }
  if (connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) return;
  if (!wait_fd(fd_, POLLOUT, kWait)) return;
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  if (o.version) {
    SSL_CTX_set_min_proto_version(ctx_, o.version);
    SSL_CTX_set_max_proto_version(ctx_, o.version);
  }
  if (o.ciphers) SSL_CTX_set_cipher_list(ctx_, o.ciphers);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_connect_state(ssl_);
  ok_ = !o.handshake || Handshake(kWait);
}

Client::~Client() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool Client::Handshake(int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return true;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!wait_fd(fd_, POLLIN, left_ms(until))) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(fd_, POLLOUT, left_ms(until))) return false;
    } else {
      return false;
    }
  }
}

int Client::TryWrite(const std::string& bytes) {
  if (!ssl_ || bytes.empty()) return 0;
  ERR_clear_error();
  const int n =
      SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 16384)));
  if (n > 0) return n;
  const int e = SSL_get_error(ssl_, n);
  return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
}

bool Client::Write(const std::string& bytes, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t at = 0;
  while (at < bytes.size()) {
    const int n = TryWrite(bytes.substr(at, 16384));
    if (n < 0) return false;
    at += static_cast<size_t>(n);
    if (n == 0 && !wait_fd(fd_, POLLOUT, left_ms(until))) return false;
  }
  return true;
}

bool Client::WriteRaw(const std::string& bytes) {
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string Client::Read(int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t end = buf_.find(std::string("\n\0", 2));
    if (end != std::string::npos) {
      std::string one = buf_.substr(0, end + 2);
      buf_.erase(0, end + 2);
      return one;
    }
    if (!ssl_) return "";
    char chunk[16384];
    ERR_clear_error();
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      ++records_;
      continue;
    }
    const int e = SSL_get_error(ssl_, n);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return "";
    if (!wait_fd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left_ms(until))) return "";
  }
}

bool Client::WaitClosed(int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    char chunk[16384];
    int e;
    if (ssl_) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) continue;
      e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return true;
    } else {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      e = SSL_ERROR_WANT_READ;
    }
    if (!wait_fd(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, left_ms(until)) &&
        left_ms(until) == 0)
      return false;
  }
}

bool Client::Works() {
  return ok_ && Write(std::string("<Ping seq=\"1\"/>", 15) + '\0') && Read().find("<PingResp") == 0;
}

uint16_t Client::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// ---------------------------------------------------------------- programs

int run(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  bool ended = false;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (rc == 0 && wait_fd(out[0], POLLIN, left_ms(until))) {
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (output) *output = text;
  if (rc != 0) return -1;
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool s_client(const std::string& host, const std::vector<std::string>& options,
              std::string* output) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   host + ":" + std::to_string(port())};
  argv.insert(argv.end(), options.begin(), options.end());
  std::string out;
  const int rc = run(argv, &out);
  if (output) *output = out;
  return rc == 0 && out.find("CONNECTED") != std::string::npos &&
         out.find("Cipher is (NONE)") == std::string::npos;
}

}  // namespace vni_test
