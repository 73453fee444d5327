// Shared set-up of the session tests: one runtime per test process under a temporary
// HVN_ROOT (also the working directory, where the trust store "certs/trusted" lives),
// certificates made at start, NH and QCM running, the owner queue "QCMT" read by the
// test thread, captured log lines, and peers run as child processes on loopback.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doss.h"
#include "kxp.h"
#include "qcm_signal.h"
#include "qcm_tls_settings.h"

namespace qcm_test {

constexpr int kWait = 60000;  // generous: CI runs the tests in parallel under sanitizers

extern XqId_t owner;  // queue "QCMT": the session owner and requester of the tests
std::string root();
std::string pki(const std::string& file);  // a certificate or key made at start

// ---- log lines (bodies) of every key at or above its level
bool wait_log(const std::string& text, int timeout_ms = kWait);
int count_log(const std::string& text);
void clear_log();

// ---- signals to the owner queue
using Sig = std::unique_ptr<void, DossSignalDeleter>;
// The next signal of that number (others are kept for later takes); NULL on timeout.
Sig take(uint32_t signo, int timeout_ms = kWait);
// The next signal of any number, kept ones first.
Sig take_any(int timeout_ms = kWait);
// Whether a signal of that number has arrived and not been taken (no waiting).
bool pending(uint32_t signo);
void drop_all();

// ---- the task under the supervisor protocol
void start_task();  // HVN_INIT, waits for HVN_INIT_ACK from QCM on MAIN
void stop_task();   // HVN_TERM, waits for HVN_TERM_ACK
// Runs a console line with its output captured (for commands that wait for the task).
std::string console(const char* line);
// Returns once QCM has handled every signal sent to it before (a status round trip).
void sync_task();

// ---- requests
struct Answer {
  int32_t result = -99;
  int32_t session_id = -99;
  int32_t info = -99;
  int32_t app_ref = -99;
  int32_t cvn_id = -99;
};
qcm_address_t address(const char* ip, uint16_t port, bool ssl, const char* host = "localhost");
void send_start(const qcm_address_t& a, int32_t cvn_id, const char* first, int32_t app_ref = 100);
Answer start_session(const qcm_address_t& a, int32_t cvn_id, const char* first,
                     int32_t app_ref = 100);
Answer send_data(int32_t session_id, const std::string& text, int32_t cvn_id = 1);
Answer close_session(int32_t session_id, int32_t cvn_id = 1);
Answer answer_of(const void* sig);
std::string text_of(const void* receive_data_ind);

// ---- TLS settings seen by QCM (the test source); apply() rebuilds the context
struct TlsConfig {
  int level = 2;
  std::string tls12;  // empty: the defaults of the level
  std::string tls13;
  bool tls12_set = false, tls13_set = false;
  QcmSiteTls_t site{QCM_SSL_METHOD_AUTO, QCM_SSL_VALIDATE_CERTS};
  std::vector<QcmSubjectRow_t> subject;  // empty: the built-in expected subject
};
void set_tls(const TlsConfig& c);  // takes effect for new sites at once, for ciphers on apply
void apply_tls();                  // QCM_REREAD_TLS_CIPHER_SETTING, then sync_task()

// ---- peers (child processes)
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Waits until the output holds text `count` times.
  bool wait(const std::string& text, int count = 1, int timeout_ms = kWait);
  int count(const std::string& text);
  size_t find(const std::string& text);  // npos when absent
  uint16_t port();  // from "PORT n" (site_peer.py) or "ACCEPT host:n" (openssl s_server)
  void input(const std::string& line);
  // Waits for the end of its output and its exit; the exit status, -1 when none.
  int finish(int timeout_ms = kWait);
  std::string output();

 private:
  friend int run(const std::vector<std::string>& argv, std::string* output);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool eof_ = false;
};
// site_peer.py with the given arguments.
std::unique_ptr<Peer> site_peer(std::vector<std::string> args);
// site_peer.py over TLS with the site certificate.
std::unique_ptr<Peer> tls_site(std::vector<std::string> extra = {});
// openssl s_server on 127.0.0.1 with the given arguments.
std::unique_ptr<Peer> s_server(std::vector<std::string> args);
// Runs a program to its end; its exit status and output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace qcm_test
