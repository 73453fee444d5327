// What the QAXI benchmarks share: the runtime started in the benchmark's own process under a
// temporary HVN_ROOT with a certificate made at start (and, when asked, an attribute key),
// and a logged-in TLS client of the built-in administrator.
#pragma once
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hvn_settings.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "qcnf_core.h"
#include "vni_runtime.h"
#include "vni_task.h"

namespace vni_bench {

constexpr char kPassword[] = "Qx7-bench-Pw.93";

// NH, STAT, QCNF and QAXI started as the supervisor starts them; the QAXI TLS port. Logs of
// QAXI and QCNF only from level 4 on.
inline uint16_t start_runtime(const char* name, bool attr_key) {
  signal(SIGPIPE, SIG_IGN);
  const std::string root = hvn_test_root(name);
  if (chdir(root.c_str()) != 0) abort();
  const std::string certs = root + "/certs";
  std::string cmd = "mkdir -p " + certs +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-keyout " +
                    certs + "/key.pem -out " + certs + "/cacert.pem -subj /CN=hvn -days 2 " +
                    "2>/dev/null && cat " + certs + "/cacert.pem " + certs + "/key.pem > " + certs +
                    "/server.pem";
  const std::string key = root + "/attr_key.pem";
  if (attr_key) cmd += " && openssl genrsa -out " + key + " 512 2>/dev/null && chmod 600 " + key;
  if (system(cmd.c_str()) != 0) abort();
  setenv("Vane_CertificatePath", (certs + "/").c_str(), 1);
  setenv("HVN_ADMIN_PASSWORD", kPassword, 1);
  if (attr_key) setenv("HVN_ATTR_KEY", key.c_str(), 1);
  hvn::settings::reload();
  libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
  hvn_test_main_queue();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  const uint16_t port = vni_runtime::start_modules(hvn_test_closed_port, 60000);
  spy_set_level(vni_state.key, SPY_MAJOR);
  spy_set_level(qcnf_get_log_module(), SPY_MAJOR);
  return port;
}

// A TLS client on the port, logged in as the administrator (with the password HVN was
// started with).
class Client {
 public:
  explicit Client(uint16_t port, const std::string& password = kPassword) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) abort();
    (void)Ask("<Open username=\"hvn\" password=\"" + password + "\"/>");
  }
  ~Client() {
    SSL_free(ssl_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Sends one request and returns what came up to the end of its answer (LF NUL).
  std::string Ask(const std::string& text) {
    if (SSL_write(ssl_, text.c_str(), static_cast<int>(text.size() + 1)) <= 0) abort();
    std::string got;
    char buf[65536];
    while (got.size() < 2 || got.compare(got.size() - 2, 2, std::string("\n\0", 2)) != 0) {
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) abort();
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace vni_bench
