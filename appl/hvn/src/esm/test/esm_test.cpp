// The ESM task with NH and the configuration store running in the test process: the test
// reads the queues "QACL" and "QC" in place of those tasks, changes the connection bits
// of site records in the store as the site connection supervisor does, and answers the
// Subscribe requests as QACL would.
#include "esm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qc.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cvn.h"
#include "qcnf_nh_runtime.h"
#include "spy.h"

namespace {

constexpr int kWait = 30000;  // generous: CI runs the tests in parallel under sanitizers
using Sig = HvnTestInbox::Sig;

std::string g_root;
HvnTestInbox g_inbox;

void supervisor(XqId_t queue, uint32_t signo) { hvn_test_supervise(queue, signo); }

bool acknowledged(uint32_t signo) {
  Sig s = g_inbox.take(hvn_main_queue, signo, kWait);
  if (!s) return false;
  EXPECT_EQ(static_cast<const HvnSignalHeader_t*>(s.get())->queue, esm_queue);
  return true;
}

class EsmEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = qcnf_test_nh_runtime("hvn_esm_test");
    esmInit();
    (void)spy_set_level(spy_find_key("ESM"), SPY_INFO);  // the tests read level-0 lines too
    // The test reads the queues of QACL and qc itself.
    if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) abort();
    if (XqCreateNamed("QC", 0, &qc_queue, 0) != KXP_OK) abort();
    qcnf_test_nh_start(g_inbox, kWait);
    esmStart();
  }
  void TearDown() override {
    g_inbox.drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new EsmEnv);

int add_site() { return qcnf_test_add_site(); }
QcnfCvnConnect_t stored(int id) { return qcnf_test_site(id); }
// qc's queue as the originator.
void set_connected(int id, uint32_t bits) { qcnf_test_set_connected(id, bits, qc_queue); }

void change_description(int id, const char* text) {
  QcnfCvnConnect_t c = stored(id);
  snprintf(c.description, sizeof c.description, "%s", text);
  EXPECT_EQ(qcnf_chg_cvn_connect(&c, nullptr), RV_OK);
}

Sig subscribe_request(int id, int timeout_ms = kWait) {
  return g_inbox.take_if(
      qacl_queue,
      [id](const void* s) {
        return dossSignalNo(s) == QACL_SUBSCRIBE_REQ &&
               static_cast<const QaclRequestHeader_t*>(s)->cvn_id == id;
      },
      timeout_ms);
}

// The answer to a Subscribe: without error, with an error code, or with an event type.
void answer(const Sig& req, QaclErrCodeType_t code = QaclErrCodeType_t::ENone,
            bool with_event_type = false) {
  ASSERT_TRUE(req);
  const auto& h = *static_cast<const QaclRequestHeader_t*>(req.get());
  auto* r = reinterpret_cast<QaclSubscribeResponse_t*>(
      Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code));
  if (with_event_type) {
    r->eventType = QACL_EVENTTYPE_ROAMING;
    Qacl::set_present(r->present, QaclSubscribeResponse_t::BIT_eventType);
  }
  dossSendSignal(h.reply_queue, r);
}

std::vector<std::string> esm_console() {
  return hvn_test_key_lines(hvn_test_console("esm"), "ESM");
}

bool wait_log(const std::string& text) { return hvn_test_log::wait(text, kWait); }
int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }

// Returns once ESM has handled everything sent to it before: an HVN_INIT is answered in
// order (a started ESM only answers it again).
void esm_settles() {
  supervisor(esm_queue, HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

bool subscribed(int id) {
  for (int i = 0; i < kWait / 5; ++i) {
    if (stored(id).flags & QCNF_CVN_SUBSCRIBED) return true;
    usleep(5000);
  }
  return false;
}

class EsmTest : public testing::Test {
 protected:
  void SetUp() override {
    hvn_test_log::clear();
    supervisor(esm_queue, HVN_INIT);
    ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
  }
  void TearDown() override {
    supervisor(esm_queue, HVN_TERM);
    EXPECT_TRUE(acknowledged(HVN_TERM_ACK));
    for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id)
      if (stored(id).id == id) (void)qcnf_del_cvn_connect(id, nullptr);
    g_inbox.drop(qacl_queue);
    g_inbox.drop(qc_queue);
  }
};

struct Row {
  const char* type;
  int32_t ppn, uid;
};
constexpr Row kRows[] = {
    {"SystemState", 0, 0},
    {"Roaming", 0, 0},
    {"PPDevCnf", -1, 0},
    {"ApplicationDataChannel", 0, 0},
    {"SystemCnf", 0, 0},
    {"DECTSubscriptionMode", 0, 0},
    {"MessageConfirmation", -1, 0},
    {"MessageProgress", -1, 0},
    {"MessageQueueEmpty", -1, 0},
    {"MessageSend", -1, 0},
    {"HVNMsgRouting", 0, 0},
    {"FACCnf", 0, 0},
    {"PPUserCnf", 0, -1},
    {"ConferenceCnf", 0, 0},
};

}  // namespace

TEST_F(EsmTest, AConnectionThroughDomain2IsSubscribedOnceAndFlaggedWhenAccepted) {
  const int id = add_site();
  set_connected(id, QCNF_CVN_CONNECTED_2);
  Sig req = subscribe_request(id);
  ASSERT_TRUE(req);
  const auto& s = *static_cast<const QaclSubscribeRequest_t*>(req.get());
  EXPECT_EQ(s.common.header.app_ref, id);
  EXPECT_EQ(s.common.header.reply_queue, esm_queue);
  EXPECT_STREQ(s.common.header.sender_name, "ESM");
  ASSERT_EQ(s.e_count, 14);
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(kRows[i].type);
    const QaclSubscriptionType_t& e = s.e[i];
    EXPECT_EQ(e.cmd, QaclSubscriptionCmdType_t::On);
    EXPECT_STREQ(Qacl::to_string(e.eventType), kRows[i].type);
    EXPECT_TRUE(Qacl::is_present(e.present, QaclSubscriptionType_t::BIT_cmd));
    EXPECT_TRUE(Qacl::is_present(e.present, QaclSubscriptionType_t::BIT_eventType));
    EXPECT_EQ(Qacl::is_present(e.present, QaclSubscriptionType_t::BIT_ppn), kRows[i].ppn != 0);
    EXPECT_EQ(Qacl::is_present(e.present, QaclSubscriptionType_t::BIT_uid), kRows[i].uid != 0);
    EXPECT_EQ(e.ppn, kRows[i].ppn);
    EXPECT_EQ(e.uid, kRows[i].uid);
  }
  EXPECT_EQ(esm_console(),
            (std::vector<std::string>{"Event Subscription Manager (ESM):", " ",
                                      "cvn connections outstanding:", " ", "id    | count",
                                      "---------------------------", " 1    | 1 ", " "}));
  answer(req, QaclErrCodeType_t::ENone);
  EXPECT_TRUE(subscribed(id));
  esm_settles();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_SUBSCRIBE_REQ), 0);  // ESM's own write is quiet
  EXPECT_EQ(esm_console(), (std::vector<std::string>{"Event Subscription Manager (ESM):", " ",
                                                     "no subscriptions outstanding"}));
}

TEST_F(EsmTest, AChangeThatLeavesTheConnectionBitsAloneSendsNothing) {
  const int id = add_site();
  set_connected(id, QCNF_CVN_CONNECTED_1);
  answer(subscribe_request(id));
  ASSERT_TRUE(subscribed(id));
  const int callbacks = count_log("esmNhConnectionCB()");
  change_description(id, "moved");
  for (int i = 0; i < kWait / 5 && count_log("esmNhConnectionCB()") <= callbacks; ++i) usleep(5000);
  ASSERT_GT(count_log("esmNhConnectionCB()"), callbacks);
  esm_settles();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_SUBSCRIBE_REQ), 0);
  EXPECT_EQ(count_log("CVN CONNECT"), 1);
}

TEST_F(EsmTest, ARefusedSubscriptionAsksQcToCloseTheSite) {
  struct Case {
    const char* name;
    QaclErrCodeType_t code;
    bool event_type;
  };
  const Case cases[] = {{"event type without error code", QaclErrCodeType_t::ENone, true},
                        {"error code", QaclErrCodeType_t::EFailed, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = add_site();
    set_connected(id, QCNF_CVN_CONNECTED_1);
    answer(subscribe_request(id), c.code, c.event_type);
    Sig update = g_inbox.take(qc_queue, QC_CVN_UPDATE, kWait);
    ASSERT_TRUE(update);
    EXPECT_EQ(static_cast<const QcCvnUpdate_t*>(update.get())->cvn_id, id);
    esm_settles();
    EXPECT_FALSE(stored(id).flags & QCNF_CVN_SUBSCRIBED);
    EXPECT_TRUE(wait_log("CVN " + std::to_string(id) + " event subscription failed - close"));
  }
}

// QACL fails the unanswered Subscribe of a session that ends (35), or one that reaches it
// after the end (32), before qc hears of that end: qc may have opened the next session
// by the time ESM reads the answer, and a close asked for now would end that one.
TEST_F(EsmTest, AnAnswerForASessionThatHasEndedClosesNothing) {
  for (const QaclErrCodeType_t code :
       {QaclErrCodeType_t::NetworkFailure, QaclErrCodeType_t::CvnNotKnown}) {
    SCOPED_TRACE(static_cast<int>(code));
    const int id = add_site();
    set_connected(id, QCNF_CVN_CONNECTED_1);
    answer(subscribe_request(id), code);
    char line[128];
    snprintf(line, sizeof line, "CVN_CON_ID(%03d) error: %d", id, static_cast<int>(code));
    ASSERT_TRUE(wait_log(line));
    esm_settles();
    EXPECT_EQ(g_inbox.pending(qc_queue, QC_CVN_UPDATE), 0);
    EXPECT_EQ(count_log("CVN " + std::to_string(id) + " event subscription failed"), 0);
    EXPECT_FALSE(stored(id).flags & QCNF_CVN_SUBSCRIBED);
    EXPECT_EQ(esm_console().back(), "no subscriptions outstanding");
  }
}

TEST_F(EsmTest, ALateAnswerAfterADisconnectionDoesNotHoldBackTheNextSession) {
  const int id = add_site();
  set_connected(id, QCNF_CVN_CONNECTED_1);
  Sig late = subscribe_request(id);
  ASSERT_TRUE(late);
  set_connected(id, 0);
  char line[128];
  snprintf(line, sizeof line,
           "CVN_CON_ID(%03d) disconnected with 1 outstanding subscriptions, reset subscription "
           "counter",
           id);
  ASSERT_TRUE(wait_log(line));
  // The answer of the ended session comes after the reset: one too many, and ignored.
  // The line shows the count it would leave, -1, every time: the count stays at 0.
  snprintf(line, sizeof line,
           "ESM : esmHandleSubscribeResp / CVN_CON_ID(%03d) received more -1 subscription "
           "responses than sent",
           id);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    answer(late);
    ASSERT_TRUE(wait_log(line));
    esm_settles();
    EXPECT_EQ(hvn_test_log::with("subscription responses than sent"),
              std::vector<std::string>(n, line));
    EXPECT_EQ(esm_console().back(), "no subscriptions outstanding");
  }
  // The next session's single answer still brings its count to 0 and sets the flag.
  set_connected(id, QCNF_CVN_CONNECTED_2);
  answer(subscribe_request(id));
  EXPECT_TRUE(subscribed(id));
}

TEST_F(EsmTest, AnAnswerForASiteNoLongerConnectedSetsNoFlag) {
  const int id = add_site();
  set_connected(id, QCNF_CVN_CONNECTED_1);
  Sig req = subscribe_request(id);
  // The site goes while the answer is on its way; it is counted but not flagged.
  {
    QcnfLock lock;
    QcnfCvnConnect_t c = stored(id);
    c.flags &= ~QCNF_CVN_CONNECTED;
    ASSERT_EQ(qcnf_chg_cvn_connect(&c, esm_queue), RV_OK);  // ESM does not hear of it
  }
  answer(req);
  char line[128];
  snprintf(line, sizeof line, "CVN_CON_ID(%03d) not connected - flag not set", id);
  EXPECT_TRUE(wait_log(line));
  EXPECT_FALSE(stored(id).flags & QCNF_CVN_SUBSCRIBED);
}

TEST_F(EsmTest, SignalsBeforeTheStartAreDroppedAndTheSupervisorIsAlwaysAnswered) {
  supervisor(esm_queue, HVN_TERM);
  ASSERT_TRUE(acknowledged(HVN_TERM_ACK));
  // Stopped: a second stop is answered too, anything else is logged and dropped.
  supervisor(esm_queue, HVN_TERM);
  EXPECT_TRUE(acknowledged(HVN_TERM_ACK));
  const int id = add_site();
  auto* sig = dossAllocSig<EsmCvnSignal_t>(CVN_CONNECT);
  sig->cvn.id = id;
  dossSendSignal(esm_queue, sig);
  EXPECT_TRUE(
      wait_log("Signal received while task not started or stopped! 1002 bases: VCM=D00 "
               "CNF=400"));
  supervisor(esm_queue, HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_SUBSCRIBE_REQ), 0);
  // Started again: a second HVN_INIT is answered and the registration stands once.
  supervisor(esm_queue, HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
  set_connected(id, QCNF_CVN_CONNECTED_1);
  EXPECT_TRUE(subscribe_request(id));
  esm_settles();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_SUBSCRIBE_REQ), 0);
}
