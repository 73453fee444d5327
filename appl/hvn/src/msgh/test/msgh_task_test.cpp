// The MSGH task with NH and the configuration store running in the test process: the test
// reads the queues "QACL" and "QAXI" in place of those tasks, answers the site requests as
// QACL would, and posts the sites' events as NH's callback does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "msgh.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qc.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cvn.h"
#include "qcnf_nh_runtime.h"
#include "spy.h"
#include "stat.h"
#include "vni.h"
#include "vni_message.h"
#include "vni_request.h"
#include "vni_signal.h"

namespace {

constexpr int kWait = 30000;  // generous: CI runs the tests in parallel under sanitizers
using Sig = HvnTestInbox::Sig;

std::string g_root;
HvnTestInbox g_inbox;
uint64_t g_next_request = 1000;

// The PPN map the test installs in place of DS's: (site, local) -> global.
std::map<std::pair<int64_t, int64_t>, uint32_t>& ppn_map() {
  static std::map<std::pair<int64_t, int64_t>, uint32_t> m;
  return m;
}
uint32_t test_global_ppn(int64_t cvn, int64_t local) {
  auto it = ppn_map().find({cvn, local});
  return it == ppn_map().end() ? 0 : it->second;
}

class MsghEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = qcnf_test_nh_runtime("hvn_msgh_test");
    msghInit();
    (void)spy_set_level(spy_find_key("MSGH"), SPY_INFO);
    if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) abort();
    if (XqCreateNamed("QAXI", 0, &vni_queue, 0) != KXP_OK) abort();
    if (XqCreateNamed("QC", 0, &qc_queue, 0) != KXP_OK) abort();
    ppn_map()[{99, 777}] = 4242;  // the barrier's handset
    msgh_set_global_ppn_fn(test_global_ppn);
    qcnf_test_nh_start(g_inbox, kWait);
    msghStart();
    hvn_test_supervise(msgh_queue, HVN_INIT);
    if (!g_inbox.take(hvn_main_queue, HVN_INIT_ACK, kWait)) abort();
  }
  void TearDown() override {
    g_inbox.drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new MsghEnv);

// ---- what the QAXI request classes and the sites send to MSGH

uint64_t send_message(int32_t cvn, const char* to, uint32_t id, bool indirect = false) {
  auto* s = dossAllocSig<MsghSendMsg_t>(MSGH_SEND_MSG);
  s->request = ++g_next_request;
  s->ppn = 42;
  s->cvn_id = cvn;
  s->indirect = indirect ? 1 : 0;
  s->msg.id = id;
  s->msg.sendTime = 1700000000;
  snprintf(s->msg.toAddr, sizeof s->msg.toAddr, "%s", to);
  snprintf(s->msg.content, sizeof s->msg.content, "%s", "hello");
  for (int bit : {QaclMessageType_t::BIT_id, QaclMessageType_t::BIT_sendTime,
                  QaclMessageType_t::BIT_toAddr, QaclMessageType_t::BIT_content})
    Qacl::set_present(s->msg.present, bit);
  const uint64_t token = s->request;
  dossSendSignal(msgh_queue, s);
  return token;
}

uint64_t withdraw(uint32_t signo, int32_t cvn, const char* to, uint32_t id) {
  auto* s = dossAllocSig<MsghDelMsg_t>(signo);
  s->request = ++g_next_request;
  s->ppn = 42;
  s->cvn_id = cvn;
  s->send_time = 1700000001;
  s->id = id;
  snprintf(s->to_addr, sizeof s->to_addr, "%s", to);
  const uint64_t token = s->request;
  dossSendSignal(msgh_queue, s);
  return token;
}

Sig site_request(uint32_t signo, int32_t cvn) {
  return g_inbox.take_if(
      qacl_queue,
      [=](const void* s) {
        return dossSignalNo(s) == signo &&
               static_cast<const QaclRequestHeader_t*>(s)->cvn_id == cvn;
      },
      kWait);
}

// The site's answer to a request, as QACL delivers it: errCode (ENone: none), ignored.
void answer(const QaclRequestHeader_t& h, QaclErrCodeType_t code, bool ignored = false,
            int32_t cvn = -1, int32_t app_ref = -1) {
  auto* r = Qacl::alloc_response(h.signo, cvn < 0 ? h.cvn_id : cvn,
                                 app_ref < 0 ? h.app_ref : app_ref, code);
  if (ignored) {
    r->ignored = 1;
    Qacl::set_present(&r->present, QaclResponseCommon_t::BIT_ignored);
  }
  dossSendSignal(msgh_queue, r);
}

// The result MSGH gives the QAXI task for a request; -1 when none came.
int32_t result_of(uint64_t token, int timeout_ms = kWait) {
  Sig s = g_inbox.take_if(
      vni_queue,
      [=](const void* p) {
        return dossSignalNo(p) == VNI_SEND_MESSAGE_RESP &&
               static_cast<const VniRoutedResultSig_t*>(p)->request == token;
      },
      timeout_ms);
  return s ? static_cast<const VniRoutedResultSig_t*>(s.get())->result : -1;
}

template <class T>
T* event(uint32_t signo, int32_t cvn) {
  auto* e = dossAllocSig<T>(signo);
  e->common.cvn_id = cvn;
  return e;
}

// Everything MSGH made of the signals posted before has reached the test's queues once the
// barrier's event has: MSGH handles its queue in order.
void barrier() {
  auto* e = event<QaclMessageQueueEmptyEvent_t>(QACL_MESSAGEQUEUEEMPTY_EVT, 99);
  e->ppn = 777;
  Qacl::set_present(e->present, QaclMessageQueueEmptyEvent_t::BIT_ppn);
  dossSendSignal(msgh_queue, e);
  Sig s = g_inbox.take_if(
      vni_queue,
      [](const void* p) {
        return dossSignalNo(p) == VNI_EVENT_MSG_QUEUE_EMPTY &&
               static_cast<const VniMsgQueueEmptySig_t*>(p)->ppn == 4242;
      },
      kWait);
  ASSERT_TRUE(s);
}

int vni_signals() {
  return g_inbox.pending_if(vni_queue, [](const void*) { return true; });
}
int qacl_signals() {
  return g_inbox.pending_if(qacl_queue, [](const void*) { return true; });
}

int32_t counter_sum(int32_t id) {
  StatHandle_t h = statVniGetCounterByElement(id, STAT_KIND_OCCURRENCE);
  if (!h) return -1;
  std::lock_guard<std::mutex> l(h->lock);
  return h->data.sum;
}

class Msgh : public testing::Test {
 protected:
  void SetUp() override {
    g_inbox.drop(vni_queue);
    g_inbox.drop(qacl_queue);
  }
  void TearDown() override {
    (void)hvn_test_console("msgh cleanRsp");
    unsetenv("HVN_DURATIONS");
    unsetenv("HVN_MSGH_MAX_PENDING");
    hvn::settings::reload();
    g_inbox.drop(vni_queue);
    g_inbox.drop(qacl_queue);
  }
};

// A client's message goes to its site under a reference of MSGH, with the message as the
// request class built it; each kind of site answer gives the client its result.
TEST_F(Msgh, SiteAnswersMapToTheClientsResult) {
  struct Case {
    const char* name;
    QaclErrCodeType_t code;
    bool ignored;
    int32_t result;
  } kCases[] = {
      {"none", QaclErrCodeType_t::ENone, false, 0},
      {"ENoMem", QaclErrCodeType_t::ENoMem, false, 5},
      {"EPerm", QaclErrCodeType_t::EPerm, false, 3},
      {"ENoEnt", QaclErrCodeType_t::ENoEnt, false, 2},
      {"EInval", QaclErrCodeType_t::EInval, false, 9},
      {"ignored", QaclErrCodeType_t::ENone, true, 9},
      {"session gone (HVN's own)", QaclErrCodeType_t::NetworkFailure, false, 9},
  };
  const int32_t sent_before = counter_sum(9);
  bool indirect = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    indirect = !indirect;
    const uint64_t token = send_message(3, "ppn:7", 5, indirect);
    Sig req = site_request(QACL_SENDMESSAGE_REQ, 3);
    ASSERT_TRUE(req);
    const auto* r = static_cast<const QaclSendMessageRequest_t*>(req.get());
    EXPECT_NE(r->common.header.app_ref, 0);
    EXPECT_EQ(r->common.header.reply_queue, msgh_queue);
    EXPECT_STREQ(r->common.header.sender_name, "MSGH");
    EXPECT_TRUE(Qacl::is_present(r->present, QaclSendMessageRequest_t::BIT_msg));
    EXPECT_EQ(Qacl::is_present(r->present, QaclSendMessageRequest_t::BIT_alwaysIndirect), indirect);
    EXPECT_EQ(r->msg.id, 5u);
    EXPECT_STREQ(r->msg.toAddr, "ppn:7");
    EXPECT_STREQ(r->msg.content, "hello");
    answer(r->common.header, c.code, c.ignored);
    EXPECT_EQ(result_of(token), c.result);
  }
  EXPECT_EQ(counter_sum(9), sent_before + static_cast<int32_t>(std::size(kCases)));
  barrier();
  EXPECT_EQ(msgh_pending_count(), 0u);
}

TEST_F(Msgh, DeleteAndCancelGoToTheSiteWithTheirFields) {
  for (uint32_t signo :
       {static_cast<uint32_t>(MSGH_DELETE_MSG), static_cast<uint32_t>(MSGH_CANCEL_MSG)}) {
    const uint32_t site_signo =
        signo == MSGH_DELETE_MSG ? QACL_DELETEMESSAGE_REQ : QACL_CANCELMESSAGE_REQ;
    SCOPED_TRACE(site_signo);
    const uint64_t token = withdraw(signo, 6, "ppn:12", 1048575);
    Sig req = site_request(site_signo, 6);
    ASSERT_TRUE(req);
    const auto* r = static_cast<const QaclDeleteMessageRequest_t*>(req.get());
    EXPECT_EQ(r->id, 1048575u);
    EXPECT_EQ(r->sendTime, 1700000001);
    EXPECT_STREQ(r->toAddr, "ppn:12");
    for (int bit : {0, 1, 2}) EXPECT_TRUE(Qacl::is_present(r->present, bit));
    answer(r->common.header, QaclErrCodeType_t::ENoEnt);
    EXPECT_EQ(result_of(token), 2);
  }
}

// An answer is taken only from the site the request went to and under its reference.
TEST_F(Msgh, AnswersOfAnotherSiteOrReferenceAreDropped) {
  const uint64_t token = send_message(3, "ppn:7", 8);
  Sig req = site_request(QACL_SENDMESSAGE_REQ, 3);
  ASSERT_TRUE(req);
  const QaclRequestHeader_t h =
      static_cast<const QaclSendMessageRequest_t*>(req.get())->common.header;
  answer(h, QaclErrCodeType_t::ENone, false, 4);                 // another site
  answer(h, QaclErrCodeType_t::ENone, false, 3, 0);              // reference 0
  answer(h, QaclErrCodeType_t::ENone, false, 3, h.app_ref + 1);  // unknown reference
  barrier();
  EXPECT_EQ(vni_signals(), 0);
  EXPECT_EQ(msgh_pending_count(), 1u);
  answer(h, QaclErrCodeType_t::ENoMem);
  EXPECT_EQ(result_of(token), 5);
  // A second answer finds nothing any more.
  answer(h, QaclErrCodeType_t::ENone);
  barrier();
  EXPECT_EQ(vni_signals(), 0);
}

TEST_F(Msgh, BeyondTheLimitAClientGetsFailedAtOnce) {
  setenv("HVN_MSGH_MAX_PENDING", "2", 1);
  hvn::settings::reload();
  const uint64_t a = send_message(3, "ppn:7", 1);
  const uint64_t b = send_message(3, "ppn:7", 2);
  const uint64_t c = send_message(3, "ppn:7", 3);
  EXPECT_EQ(result_of(c), 8);
  barrier();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_SENDMESSAGE_REQ), 2);
  EXPECT_EQ(msgh_pending_count(), 2u);
  (void)hvn_test_console("msgh cleanRsp");
  EXPECT_EQ(result_of(a), 8);
  EXPECT_EQ(result_of(b), 8);
}

// A site that never answers: the client gets EFailed after the time-out, and the late
// answer finds nothing.
TEST_F(Msgh, ASilentSiteTimesOut) {
  setenv("HVN_DURATIONS", "msgh_pending_timeout=50", 1);
  hvn::settings::reload();
  const uint64_t token = send_message(3, "ppn:7", 9);
  Sig req = site_request(QACL_SENDMESSAGE_REQ, 3);
  ASSERT_TRUE(req);
  EXPECT_EQ(result_of(token), 8);
  barrier();
  EXPECT_EQ(msgh_pending_count(), 0u);
  answer(static_cast<const QaclSendMessageRequest_t*>(req.get())->common.header,
         QaclErrCodeType_t::ENone);
  barrier();
  EXPECT_EQ(vni_signals(), 0);
  EXPECT_TRUE(hvn_test_log::wait("Message handling timed out without site answer", kWait));
}

void set_flags(int id, uint32_t flags) {
  QcnfLock lock;
  QcnfCvnConnect_t c{};
  ASSERT_EQ(qcnf_get_cvn_connect(&c, id, 1), 1);
  c.flags = (c.flags & ~(QCNF_CVN_CONNECTED | QCNF_CVN_ENABLED)) | flags;
  ASSERT_EQ(qcnf_chg_cvn_connect(&c, qc_queue), RV_OK);
}

// Losing a site answers its waiting clients at once; a site that stays up through its
// other link, or another site, keeps its messages.
TEST_F(Msgh, ASiteLostOrDisabledAnswersItsWaitingClients) {
  const int up = qcnf_test_add_site(QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1);
  const int other = qcnf_test_add_site(QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1);
  const uint64_t to_up = send_message(up, "ppn:7", 1);
  const uint64_t to_other = send_message(other, "ppn:7", 2);
  Sig req_other = site_request(QACL_SENDMESSAGE_REQ, other);
  ASSERT_TRUE(req_other);
  set_flags(up, QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1 | QCNF_CVN_CONNECTED_2);
  set_flags(up, QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_2);
  barrier();
  EXPECT_EQ(vni_signals(), 0);
  set_flags(up, QCNF_CVN_ENABLED);
  EXPECT_EQ(result_of(to_up), 6);
  EXPECT_TRUE(
      hvn_test_log::wait("Kill current message handling caused on no CVN connection", kWait));
  // Disabled while connected: the same.
  set_flags(up, QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1);
  const uint64_t again = send_message(up, "ppn:7", 3);
  ASSERT_TRUE(site_request(QACL_SENDMESSAGE_REQ, up));
  set_flags(up, QCNF_CVN_CONNECTED_1);
  EXPECT_EQ(result_of(again), 6);
  barrier();
  EXPECT_EQ(msgh_pending_count(), 1u);
  answer(static_cast<const QaclSendMessageRequest_t*>(req_other.get())->common.header,
         QaclErrCodeType_t::ENone);
  EXPECT_EQ(result_of(to_other), 0);
}

// Queue-empty and progress events name the handset by its global PPN; an event whose
// handset has no global PPN, or that lacks an attribute, reaches nobody.
TEST_F(Msgh, EventsCarryTheGlobalPpn) {
  ppn_map()[{5, 31}] = 1031;
  auto* qe = event<QaclMessageQueueEmptyEvent_t>(QACL_MESSAGEQUEUEEMPTY_EVT, 5);
  qe->ppn = 31;
  Qacl::set_present(qe->present, QaclMessageQueueEmptyEvent_t::BIT_ppn);
  dossSendSignal(msgh_queue, qe);
  Sig s = g_inbox.take(vni_queue, VNI_EVENT_MSG_QUEUE_EMPTY, kWait);
  ASSERT_TRUE(s);
  EXPECT_EQ(static_cast<const VniMsgQueueEmptySig_t*>(s.get())->ppn, 1031);

  struct Case {
    QaclMessageProgressType_t site;
    uint32_t client;
  } kProgress[] = {{QaclMessageProgressType_t::PagingTimeout, 0},
                   {QaclMessageProgressType_t::TemporaryUnavailable, 1},
                   {QaclMessageProgressType_t::Overridden, 2},
                   {QaclMessageProgressType_t::DeleteOverridden, 3},
                   {QaclMessageProgressType_t::Delivered, 4},
                   {QaclMessageProgressType_t::DeleteDelivered, 5},
                   {QaclMessageProgressType_t::Rejected, 6},
                   {QaclMessageProgressType_t::Busy, 6},
                   {QaclMessageProgressType_t::Unknown, 6}};
  for (const Case& c : kProgress) {
    SCOPED_TRACE(Qacl::to_string(c.site));
    auto* e = event<QaclMessageProgressEvent_t>(QACL_MESSAGEPROGRESS_EVT, 5);
    e->sendTime = 77;
    e->id = 7;
    snprintf(e->toAddr, sizeof e->toAddr, "ppn:31");
    e->event = c.site;
    for (int bit = 0; bit < 4; ++bit) Qacl::set_present(e->present, bit);
    dossSendSignal(msgh_queue, e);
    Sig p = g_inbox.take(vni_queue, VNI_EVENT_MSG_PROGR, kWait);
    ASSERT_TRUE(p);
    const auto* v = static_cast<const VniMsgProgressSig_t*>(p.get());
    EXPECT_EQ(v->progress, c.client);
    EXPECT_EQ(v->id, 7u);
    EXPECT_EQ(v->send_time, 77u);
    EXPECT_STREQ(v->to_addr, "ppn:1031");
    EXPECT_EQ(v->ppn, 1031);
  }

  // Unknown local PPN: queue-empty dropped; a progress event without "event" dropped.
  auto* unknown = event<QaclMessageQueueEmptyEvent_t>(QACL_MESSAGEQUEUEEMPTY_EVT, 5);
  unknown->ppn = 32;
  Qacl::set_present(unknown->present, QaclMessageQueueEmptyEvent_t::BIT_ppn);
  dossSendSignal(msgh_queue, unknown);
  auto* partial = event<QaclMessageProgressEvent_t>(QACL_MESSAGEPROGRESS_EVT, 5);
  partial->id = 7;
  snprintf(partial->toAddr, sizeof partial->toAddr, "ppn:31");
  for (int bit : {QaclMessageProgressEvent_t::BIT_sendTime, QaclMessageProgressEvent_t::BIT_id,
                  QaclMessageProgressEvent_t::BIT_toAddr})
    Qacl::set_present(partial->present, bit);
  dossSendSignal(msgh_queue, partial);
  barrier();
  EXPECT_EQ(vni_signals(), 0);
  EXPECT_TRUE(hvn_test_log::wait("EventMessageProgress: 'event' missing in event CVN[5]", kWait));
}

// Without DS's map an event cannot name its handset: dropped with a line.
TEST_F(Msgh, WithoutThePpnMapEventsAreDroppedWithALine) {
  msgh_set_global_ppn_fn(nullptr);
  auto* e = event<QaclMessageProgressEvent_t>(QACL_MESSAGEPROGRESS_EVT, 5);
  e->id = 7;
  snprintf(e->toAddr, sizeof e->toAddr, "ppn:31");
  for (int bit = 0; bit < 4; ++bit) Qacl::set_present(e->present, bit);
  dossSendSignal(msgh_queue, e);
  EXPECT_TRUE(hvn_test_log::wait("no PPN map for local ppn=31", kWait));
  msgh_set_global_ppn_fn(test_global_ppn);
  barrier();
  EXPECT_EQ(vni_signals(), 0);
}

// A high id names a message HVN forwarded; one it never forwarded goes nowhere.
TEST_F(Msgh, AnUnsolicitedHighIdIsDropped) {
  auto* e = event<QaclMessageProgressEvent_t>(QACL_MESSAGEPROGRESS_EVT, 4);
  e->id = (2u << 20) | 9;
  snprintf(e->toAddr, sizeof e->toAddr, "ppn:31");
  for (int bit = 0; bit < 4; ++bit) Qacl::set_present(e->present, bit);
  dossSendSignal(msgh_queue, e);
  barrier();
  EXPECT_EQ(vni_signals(), 0);
  EXPECT_EQ(qacl_signals(), 0);
  EXPECT_TRUE(hvn_test_log::wait("not forwarded by HVN - dropped", kWait));
}

// A site floods message events while QAXI takes none: QAXI's queue, which also holds its
// clients' requests, holds no more of the site's events than a site's share there; the rest
// is dropped, counted and logged, and another site's events still go through.
TEST_F(Msgh, ASitesEventsWaitForQaxiWithinItsShare) {
  ppn_map()[{6, 31}] = 1631;
  constexpr int kSent = 8000;
  const uint64_t cost = sizeof(VniMsgQueueEmptySig_t) + DOSS_LANE_SIGNAL_OVERHEAD;
  ASSERT_GT(kSent * cost, 2 * kClientRxBudget.value()) << "not a flood";
  const uint64_t dropped0 = nh_site_dropped(6);
  for (int n = 0; n < kSent; ++n) {
    auto* e = event<QaclMessageQueueEmptyEvent_t>(QACL_MESSAGEQUEUEEMPTY_EVT, 6);
    e->ppn = 31;
    Qacl::set_present(e->present, QaclMessageQueueEmptyEvent_t::BIT_ppn);
    dossSendSignal(msgh_queue, e);
  }
  // Each event ends waiting in QAXI's queue or dropped.
  auto waiting = [] { return dossLaneLoad(vni_queue, 0).total_bytes; };
  for (int i = 0; i < kWait / 10; ++i) {
    if (waiting() / cost + (nh_site_dropped(6) - dropped0) >= kSent) break;
    usleep(10 * 1000);
  }
  const uint64_t held = waiting();
  const uint64_t dropped = nh_site_dropped(6) - dropped0;
  EXPECT_EQ(held / cost + dropped, static_cast<uint64_t>(kSent));
  EXPECT_LE(held, kClientRxBudget.value());
  EXPECT_GT(dropped, 0u);
  const std::vector<std::string> lines = hvn_test_log::with("CVN[006] ");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" dropped: ") != std::string::npos && l.find("wait for QAXI") != std::string::npos;
  }));
  barrier();  // another site's event passes
  EXPECT_EQ(static_cast<uint64_t>(g_inbox.pending_if(
                vni_queue,
                [](const void* p) {
                  return dossSignalNo(p) == VNI_EVENT_MSG_QUEUE_EMPTY &&
                         static_cast<const VniMsgQueueEmptySig_t*>(p)->ppn == 1631;
                })),
            held / cost);
}

std::string text(const char* fmt, uint32_t signo, size_t length = 0) {
  char line[160];
  snprintf(line, sizeof line, fmt, signo, length);
  return line;
}

// What MSGH says of a signal it cannot take, started and stopped; a client's message
// refused while stopped is answered when it holds its request's token.
TEST_F(Msgh, ShortUnknownAndRefusedSignalsAreLogged) {
  constexpr size_t kUpToRequest = offsetof(MsghDelMsg_t, request) + sizeof(uint64_t);
  const char* const kShort = "Signal %X too short (%zu bytes) - dropped";
  const char* const kRefused =
      "Signal received while task not started or stopped! %X bases: MSGH=B00 CNF=400";
  const char* const kUnknown = "Unknown signal received: %X bases: MSGH=B00 CNF=400 QACL=600";
  struct Case {
    const char* name;
    bool started;
    uint32_t signo;
    size_t length;
    const char* arrival;  // the line before, if any
    std::string line;
    int32_t result;  // the client's result, -1: none
  } cases[] = {
      {"site answer without its fields", true, QACL_SENDMESSAGE_RES, 4, "rcv SEND MSG RSP sig",
       text(kShort, QACL_SENDMESSAGE_RES, 4), -1},
      {"client message short of its body", true, MSGH_SEND_MSG, sizeof(MsghSendMsg_t) - 1,
       "rcv SEND MSG sig", text(kShort, MSGH_SEND_MSG, sizeof(MsghSendMsg_t) - 1), -1},
      {"unknown", true, 0xBFF, 4, nullptr, text(kUnknown, 0xBFF), -1},
      {"site record while stopped", false, MSGH_CVN_SETTING, 4, nullptr,
       text(kRefused, MSGH_CVN_SETTING), -1},
      {"unknown while stopped", false, 0xBFF, 4, nullptr, text(kUnknown, 0xBFF), -1},
      {"client message without its token", false, MSGH_CANCEL_MSG, kUpToRequest - 1, nullptr,
       text(kRefused, MSGH_CANCEL_MSG), -1},
      {"client message with its token alone", false, MSGH_DELETE_MSG, kUpToRequest, nullptr,
       text(kRefused, MSGH_DELETE_MSG), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.started) (void)hvn_test_console("msgh stop");
    hvn_test_log::clear();
    auto* s = static_cast<MsghDelMsg_t*>(dossAllocSignalInit(c.length, c.signo, 0));
    const uint64_t token = ++g_next_request;
    if (c.length >= kUpToRequest) s->request = token;
    dossSendSignal(msgh_queue, s);
    EXPECT_TRUE(hvn_test_log::wait(c.line, kWait));
    EXPECT_EQ(hvn_test_log::with(c.line).size(), 1u);
    if (c.arrival) {
      EXPECT_EQ(hvn_test_log::with(c.arrival).size(), 1u);
    }
    // A result not due would have come before the one due: MSGH takes its queue in order.
    if (c.result >= 0) {
      EXPECT_EQ(result_of(token), c.result);
    }
    EXPECT_EQ(vni_signals(), 0);
  }
  (void)hvn_test_console("msgh start");
}

// The console lists a pending message, removes it with an answer, and stops and starts the
// task without the supervisor's acknowledgements.
TEST_F(Msgh, ConsoleListsCleansStopsAndStarts) {
  const uint64_t token = send_message(3, "ppn:7", 0x1234);
  Sig req = site_request(QACL_SENDMESSAGE_REQ, 3);
  ASSERT_TRUE(req);
  const int32_t ref =
      static_cast<const QaclSendMessageRequest_t*>(req.get())->common.header.app_ref;
  const auto lines = hvn_test_key_lines(hvn_test_console("msgh"), "MSGH");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Current message handler messages:");
  char row[160];
  snprintf(row, sizeof row, "     |    0  |    3  | 0x00001234 | 0x%08x |  1|00042/00007|", ref);
  EXPECT_EQ(lines[3].substr(0, strlen(row)), row);

  EXPECT_NE(hvn_test_console("msgh delRsp x").find("usage: msgh delRsp"), std::string::npos);
  EXPECT_EQ(msgh_pending_count(), 1u);
  char del[40];
  snprintf(del, sizeof del, "msgh delRsp %d", ref + 1);
  (void)hvn_test_console(del);
  EXPECT_EQ(msgh_pending_count(), 1u);
  snprintf(del, sizeof del, "msgh delRsp %d", ref);
  (void)hvn_test_console(del);
  EXPECT_EQ(result_of(token), 8);
  EXPECT_EQ(msgh_pending_count(), 0u);

  (void)hvn_test_console("msgh stop");
  EXPECT_EQ(g_inbox.pending(hvn_main_queue, HVN_TERM_ACK), 0);
  const uint64_t stopped = send_message(3, "ppn:7", 1);
  EXPECT_EQ(result_of(stopped), 8);
  EXPECT_EQ(qacl_signals(), 0);
  (void)hvn_test_console("msgh start");
  EXPECT_EQ(g_inbox.pending(hvn_main_queue, HVN_INIT_ACK), 0);
  const uint64_t started = send_message(3, "ppn:7", 1);
  Sig again = site_request(QACL_SENDMESSAGE_REQ, 3);
  ASSERT_TRUE(again);
  answer(static_cast<const QaclSendMessageRequest_t*>(again.get())->common.header,
         QaclErrCodeType_t::ENone);
  EXPECT_EQ(result_of(started), 0);
  // The supervisor's stop after the console's still gets its acknowledgement.
  (void)hvn_test_console("msgh stop");
  hvn_test_supervise(msgh_queue, HVN_TERM);
  EXPECT_TRUE(g_inbox.take(hvn_main_queue, HVN_TERM_ACK, kWait));
  hvn_test_supervise(msgh_queue, HVN_INIT);
  EXPECT_TRUE(g_inbox.take(hvn_main_queue, HVN_INIT_ACK, kWait));
}

}  // namespace
