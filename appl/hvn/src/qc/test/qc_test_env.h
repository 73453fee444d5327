// Set-up of the qc task tests: one runtime per test process under a temporary HVN_ROOT,
// the configuration store loaded in the process with the system SARI set, NH and the qc
// task running as in HVN, and a queue "QACL" that the test reads in place of the QACL
// task: the test sees every request qc sends and answers it as QACL would.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hvn_test_support.h"
#include "qacl_signal.h"
#include "qc.h"
#include "qcnf_cvn.h"

namespace qc_test {

constexpr int kWait = 30000;  // generous: CI runs the tests in parallel under sanitizers
constexpr const char* kSari = "1F10A2B3C4";
using Sig = HvnTestInbox::Sig;

// ---- the store
// A site with two hosts on loopback (127.77.0.id and 127.77.1.id unless given), its
// account, enabled or not; fails the test when the store refuses it. Its identifier.
int add_site(bool enabled = true, const char* domain1 = nullptr, const char* domain2 = nullptr,
             const char* cloud_id = "");
QcnfCvnConnect_t stored(int id);
// Returns once NH has delivered every notification sent before the call.
void nh_settle();
// Runs a change of the store and returns once qc has taken the notification of that
// site's record (a started qc only: it logs each one).
void qc_sees(int id, const std::function<void()>& change);
// Changes, adds or deletes a site's record in the store as a client would, while qc runs.
void change_site(int id, void (*edit)(QcnfCvnConnect_t&));
int add_running_site(bool enabled = true, const char* domain1 = nullptr,
                     const char* domain2 = nullptr);
void delete_site(int id);
std::string domain1_of(int id);  // the default hosts of add_site
std::string domain2_of(int id);

// Holds NH's task, and so every notification, from its construction to its end; the
// store's changes made meanwhile reach their subscribers only then.
class NhHold {
 public:
  NhHold();
  ~NhHold();
  NhHold(const NhHold&) = delete;
  NhHold& operator=(const NhHold&) = delete;
};

// ---- the event subscription manager, running beside qc for the tests that need it
// (HVN_INIT and its acknowledgement); it sends its Subscribe requests to the test's QACL
// queue. Every test ends with it stopped.
void start_esm();
void stop_esm();
// Returns once ESM has handled everything sent to it before.
void esm_settle();

// ---- the qc task
// HVN_INIT (the TLS flag as given) and its acknowledgement; durations go to
// HVN_DURATIONS first ("qc_ping=200"), the other periods stay long.
void start_qc(const char* durations = nullptr, bool tls = true);
// HVN_TERM, every Close answered, and the acknowledgement.
void stop_qc();
void send_to_qc(uint32_t signo, int32_t cvn_id = 0);
// The supervisor's side: an acknowledgement from qc on MAIN within the time.
bool take_ack(uint32_t signo, int timeout_ms = kWait);
bool ack_pending(uint32_t signo);
// The lines of "qc status" (also a point at which qc has handled all sent before).
std::vector<std::string> status();
std::string console(const char* line);
// The site's state as "qc status" shows it ("CONNECTED"), "" when it is not listed.
std::string state_of(int id);

// ---- the QACL side
// The next request of that number for the site (others are kept); NULL after a failure.
Sig request(uint32_t signo, int id, int timeout_ms = kWait);
// Whether such a request has come (no waiting; call status() first to let qc work).
int requests(uint32_t signo, int id);
void drop_requests();

// The cloud id of OpenAnswer that stands for the site's own: "001B0000AB" and its
// identifier in two hex digits, so that every site's is unique.
constexpr const char* kOwnCloudId = "*";

// What a site answers to the Open; the defaults pass every check.
struct OpenAnswer {
  int version = 53;  // < -1: left out
  std::string sari = kSari;
  std::string cloud_id = kOwnCloudId;    // "": left out
  uint32_t permissions = 1 | 2 | 4 | 8;  // AllCnfWrite, AllCnfRead, InfoMessaging, Messaging
  std::string platform = "ip-rfp";
  std::string standby;  // "": left out
  bool error = false;
  QaclErrCodeType_t code = QaclErrCodeType_t::ENone;  // sent when error is set
};
void answer_open(const Sig& open, const OpenAnswer& a = {});
// The response of a request, head only (a refusal with the code unless it is ENone).
void answer(const Sig& req, QaclErrCodeType_t code = QaclErrCodeType_t::ENone);
// The response handled at once on the test's thread, as QACL hands a keepalive answer to
// an idle qc: tried until qc is idle (false: it never took it within the time).
bool answer_inline(const Sig& req);
// SetHVNControlState: the state asked for confirmed (or the attribute left out).
void answer_control_state(const Sig& req, bool with_state = true);
void close_event(int id);
// Open, answer (passing), SetHVNControlState confirmed: the site is CONNECTED.
void connect(int id, const OpenAnswer& a = {});
// Close requested and answered.
void expect_close(int id);

// ---- log lines (bodies "QC  : ...")
bool wait_log(const std::string& text, int timeout_ms = kWait);
int count_log(const std::string& text);
// Lines that hold text and come after the first line that holds `after`: waits for one,
// counts them.
bool wait_log_after(const std::string& after, const std::string& text, int timeout_ms = kWait);
int count_log_after(const std::string& after, const std::string& text);
void clear_log();

}  // namespace qc_test

// Every test: a fresh store without sites, qc stopped; afterwards qc is stopped again.
class QcTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};
