// Set-up of the QACL task tests: one runtime per test process under a temporary HVN_ROOT
// (also the working directory, where QCM finds its trust store), a CA and a site
// certificate and the attribute cipher's key made at start, NH, QCM and QACL running as
// in HVN, and queues of the test that stand for the tasks that use QACL: "QCT" for the
// site connection supervisor (opener and closer of sessions), "DST" for any other
// requester, and "NHT", registered with NH for every site event. Fake sites run as a
// child process (python3 -m fakesite) driven through their control socket.
#pragma once
#include <jansson.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "doss.h"
#include "qacl_catalogue.h"
#include "qacl_signal.h"

namespace qacl_task_test {

constexpr int kWait = 60000;  // generous: CI runs the tests in parallel under sanitizers

extern XqId_t qc_queue;   // "QCT": opens and closes sessions, as qc does
extern XqId_t ds_queue;   // "DST": another requester
extern XqId_t nh_client;  // "NHT": every NH_AXIEVENT

std::string root();
std::string attr_key_path();  // the PEM file HVN_ATTR_KEY names

// ---- log lines (bodies, "QACL: ...") of every key at or above its level
bool wait_log(const std::string& text, int timeout_ms = kWait);
int count_log(const std::string& text);
// The captured lines that hold text, in order.
std::vector<std::string> logs_with(const std::string& text);
void clear_log();
// Sets the QACL key's level for one test (0 shows the payload traces).
struct QaclLevel {
  explicit QaclLevel(int level);
  ~QaclLevel();
};

// ---- signals on the test's queues
using Sig = std::unique_ptr<void, DossSignalDeleter>;
// The next signal of that number on the queue (others are kept for later); NULL when
// none came in time.
Sig take(XqId_t queue, uint32_t signo, int timeout_ms = kWait);
// How many signals of that number have arrived and not been taken (no waiting).
int pending(XqId_t queue, uint32_t signo);
// How many signals of any number have arrived and not been taken (no waiting).
int queued(XqId_t queue);
void drop_all();
// The supervisor's side: HVN_INIT or HVN_TERM to QACL, and the acknowledgement on MAIN.
void send_supervisor(uint32_t signo);
bool take_main_ack(uint32_t signo, int timeout_ms = kWait);
// Returns once QACL has handled every signal sent to it before (a refused request's
// round trip).
void sync_qacl();
std::string console(const char* line);

// ---- requests, as the other tasks send them
template <class T>
T* request(int32_t cvn_id, int32_t app_ref, XqId_t reply = ds_queue, const char* sender = "DS") {
  return qacl_alloc_request<T>(cvn_id, app_ref, reply, sender);
}
void send(void* request);  // to the queue "QACL"
// The response head of a signal, with the checks every response passes: its number,
// the size of its own structure.
const QaclResponseCommon_t* response_of(const Sig& s, SIGSELECT signo);
bool has_error(const QaclResponseCommon_t* r);
// The next response of that number on the queue, checked as response_of does and for its
// site, reference and error code (ENone: none); NULL, after a failure, when none came.
Sig expect_response(XqId_t queue, SIGSELECT signo, int32_t cvn_id, int32_t app_ref,
                    QaclErrCodeType_t code = QaclErrCodeType_t::ENone);

// ---- fake sites (one process; the scenario's sites, each on its own loopback address)
struct SiteAddress {
  int cvn_id = 0;
  std::string address;
  int port = 0;
};

class FakeSites {
 public:
  // sites_json: the scenario's "sites" list; tls picks TLS or plain TCP for all.
  FakeSites(const std::string& sites_json, bool tls);
  ~FakeSites();
  FakeSites(const FakeSites&) = delete;
  FakeSites& operator=(const FakeSites&) = delete;

  bool ready() const { return !sites_.empty(); }
  bool tls() const { return tls_; }
  const SiteAddress& site(int cvn_id) const;

  // A control command with its arguments (a JSON object text without "cmd"); its result
  // (owned by the caller), NULL after a test failure when the command failed.
  json_t* control(const char* cmd, const std::string& args_json);
  void rules(int cvn_id, const std::string& rules_json);
  void push(int cvn_id, const std::string& event_json);
  void push_raw(int cvn_id, const std::string& text);
  void close(int cvn_id);
  // The received documents (exact bytes, no NUL) of that element, all when NULL.
  std::vector<std::string> received(int cvn_id, const char* element = nullptr);
  // The first count documents of that element, once they have arrived.
  std::vector<std::string> wait(int cvn_id, const char* element, int count = 1);
  // Every byte session `session` of the site received.
  std::string stream(int cvn_id, int session = 1);
  bool wait_closed(int cvn_id, int session = 1);
  // Stops the process (its sessions close).
  void stop();

 private:
  pid_t pid_ = -1;
  int control_fd_ = -1;
  std::string buf_;
  bool tls_;
  std::vector<SiteAddress> sites_;
};

// ---- sessions through QACL
// The Open that qc would send for the site: address, account, TLS as the sites use it.
QaclOpenRequest_t* open_request(const SiteAddress& site, bool tls, int32_t app_ref = 1,
                                const char* username = "hvn", const char* password = "pw");
// Opens a session and waits for the site's Open response; false when it did not come or
// carried an error.
bool open_site(const SiteAddress& site, bool tls);
// Waits until QACL holds no connection (its sessions have all ended).
bool wait_no_connections();

}  // namespace qacl_task_test
