// The event subscription manager: its task, its NH callback, the Subscribe request with
// the fixed list of events, the handling of the answers and the console command.
#include "esm.h"

#include <atomic>
#include <cstring>

#include "console.h"
#include "doss_task.h"
#include "esm_subscriptions.h"
#include "hvn_signal.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qc.h"
#include "spy.h"

XqId_t esm_queue = nullptr;

namespace {

int g_key = 0;
XtId_t g_task{};
bool g_started = false;  // between HVN_INIT and HVN_TERM; ESM task only
// Subscribe requests sent to each site and not answered yet; written by the ESM task,
// read by the console.
std::atomic<int32_t> g_outstanding[QACL_CVN_ID_MAX + 1];

using esm::kSubscriptions;
static_assert(kSubscriptions <= static_cast<int>(sizeof(QaclSubscribeRequest_t::e) /
                                                 sizeof(QaclSubscribeRequest_t::e[0])));

bool valid_id(int32_t id) { return id >= 1 && id <= QACL_CVN_ID_MAX; }

NhRegistration_t registration() {
  NhRegistration_t r{};
  r.process = esm_queue;
  r.comp = NH_COMP_CNF;
  r.group = QCNF_CVN_CONNECT_PARAMS;
  r.element = NH_ANY;
  r.callback = esmNhConnectionCB;
  r.process_name = "ESM";
  r.callback_name = "esmNhConnectionCB";
  return r;
}

void esmToolsInit() {
  SPY_LOG(g_key, SPY_NORMAL, "%s / subscriptionEvents array contains %d elements", "esmToolsInit",
          kSubscriptions);
}

DossAck esmActivate() {
  SPY_LOG(g_key, SPY_FUNC, "%s", "esmActivate");
  if (!g_started) {  // a second HVN_INIT is only answered: the registration stands
    SPY_LOG(g_key, SPY_FUNC, "registering with NH");
    NhRegistration_t r = registration();
    (void)nhRegister(&r);
  }
  g_started = true;
  return DossAck::now;
}

DossAck esmStop() {
  SPY_LOG(g_key, SPY_FUNC, "%s", "esmStop");
  if (g_started) {
    SPY_LOG(g_key, SPY_FUNC, "deregistering with NH");
    NhRegistration_t r = registration();
    (void)nhDeRegister(&r);
  }
  g_started = false;
  return DossAck::now;
}

void esmSendSubscriptions(int32_t cvn_id) {
  SPY_LOG(g_key, SPY_INFO, "%s", "esmSendSubscriptions");
  auto* req = qacl_alloc_request<QaclSubscribeRequest_t>(cvn_id, cvn_id, esm_queue, "ESM");
  esm::fill_subscriptions(*req);
  SPY_LOG(g_key, SPY_NORMAL, "Send %d subscription event(s) to CVN_CON_ID(%03d)", kSubscriptions,
          cvn_id);
  // Counted before it leaves: the console sees a request from the moment it can be answered.
  g_outstanding[cvn_id].fetch_add(1);
  dossSendSignal(qacl_queue, req);
}

void setCvnConnectEventSubscriptionFlag(int32_t cvn_id) {
  constexpr const char* kFn = "setCvnConnectEventSubscriptionFlag";
  SPY_LOG(g_key, SPY_INFO, "%s", kFn);
  // Read and written under the store's lock: nothing another task changes in between is
  // written over.
  QcnfLock lock;
  QcnfCvnConnect_t c{};
  if (qcnf_get_cvn_connect(&c, cvn_id, 1) != 1 || c.id != cvn_id) {
    SPY_LOG(g_key, SPY_MINOR, "%s / getting CVN_CON_ID(%03d) failed", kFn, cvn_id);
    return;
  }
  if (c.flags & QCNF_CVN_SUBSCRIBED) {
    SPY_LOG(g_key, SPY_MINOR, "%s / CVN_CON_ID(%03d) event subscription flag already set", kFn,
            cvn_id);
    return;
  }
  // The session may have ended meanwhile; the flag belongs to a connected site only.
  if (!(c.flags & QCNF_CVN_CONNECTED)) {
    SPY_LOG(g_key, SPY_MINOR, "%s / CVN_CON_ID(%03d) not connected - flag not set", kFn, cvn_id);
    return;
  }
  c.flags |= QCNF_CVN_SUBSCRIBED;
  if (qcnf_chg_cvn_connect(&c, esm_queue) != RV_OK)
    SPY_LOG(g_key, SPY_MINOR, "%s / CVN_CON_ID(%03d) setting event subscription flag failed", kFn,
            cvn_id);
}

void esmHandleSubscribeResp(const QaclSubscribeResponse_t& r) {
  constexpr const char* kFn = "esmHandleSubscribeResp";
  const int32_t id = r.common.cvn_id;
  if (!valid_id(id)) {
    SPY_LOG(g_key, SPY_MINOR, "%s / CVN_CON_ID(%03d) out of range - dropped", kFn, id);
    return;
  }
  const bool has_type = Qacl::is_present(r.present, QaclSubscribeResponse_t::BIT_eventType);
  const bool failed = Qacl::response_failed(r.common);
  const bool error = failed || has_type;
  // QACL's own answer for a session that has ended (or was no longer up): qc hears of that
  // end by itself and may have opened the next session already, which a close asked for
  // now would end.
  const bool session_gone = failed && (r.common.errCode == QaclErrCodeType_t::NetworkFailure ||
                                       r.common.errCode == QaclErrCodeType_t::CvnNotKnown);
  if (error)
    SPY_LOG(g_key, session_gone ? SPY_NORMAL : SPY_MINOR,
            "%s / CVN_CON_ID(%03d) error: %d, eventType: %d", kFn, id,
            static_cast<int>(r.common.errCode), static_cast<int>(r.eventType));
  else
    SPY_LOG(g_key, SPY_NORMAL, "%s / CVN_CON_ID(%03d)", kFn, id);
  // An answer with none outstanding belongs to a session that has ended (the count was
  // reset then): the line shows the count it would leave, but the count stays at 0, so
  // that the next session's answers still reach 0.
  if (const int32_t outstanding = g_outstanding[id].load(); outstanding <= 0) {
    SPY_LOG(g_key, SPY_MINOR,
            "%s / CVN_CON_ID(%03d) received more %d subscription responses than sent", kFn, id,
            outstanding - 1);
    return;
  }
  const int32_t left = g_outstanding[id].fetch_sub(1) - 1;
  if (session_gone) {
    SPY_LOG(g_key, SPY_NORMAL, "CVN %d event subscription ended with the session - not closed", id);
    return;
  }
  if (error) {
    SPY_LOG(g_key, SPY_MINOR | SPY_FLAG_EVENTLOG,
            "CVN %d event subscription failed - close connection", id);
    auto* update = dossAllocSig<QcCvnUpdate_t>(QC_CVN_UPDATE);
    update->cvn_id = id;
    dossSendSignal(qc_queue, update);
    SPY_LOG(g_key, SPY_MINOR, "Send close connection for CVN_CON_ID(%03d)", id);
    return;
  }
  if (left == 0) setCvnConnectEventSubscriptionFlag(id);
}

void esmHandleCvnDisconnect(int32_t cvn_id) {
  const int32_t n = g_outstanding[cvn_id].exchange(0);
  if (n != 0)
    SPY_LOG(g_key, SPY_MINOR,
            "CVN_CON_ID(%03d) disconnected with %d outstanding subscriptions, reset subscription "
            "counter",
            cvn_id, n);
  else
    SPY_LOG(g_key, SPY_INFO, "CVN_CON_ID(%03d) disconnected - no outstanding subscriptions",
            cvn_id);
}

void handle_connection(const EsmCvnSignal_t& sig, bool connected) {
  const int32_t id = sig.cvn.id;
  SPY_LOG(g_key, SPY_NORMAL, connected ? "rcv CVN_CONNECT sig" : "rcv CVN_DISCONNECT sig");
  SPY_LOG(g_key, SPY_INFO, "%s / CVN_CON_ID(%03d)",
          connected ? "esmHandleCvnConnect" : "esmHandleCvnDisconnect", id);
  if (!valid_id(id)) return;
  if (connected)
    esmSendSubscriptions(id);
  else
    esmHandleCvnDisconnect(id);
}
void on_connect(const EsmCvnSignal_t& sig) { handle_connection(sig, true); }
void on_disconnect(const EsmCvnSignal_t& sig) { handle_connection(sig, false); }

// Before HVN_INIT and after HVN_TERM only the supervisor is heard; it waits for an answer
// to its HVN_TERM whatever the state.
const DossTaskRow kRows[] = {
    dossRow<esmActivate>(HVN_INIT).say("rcv HVN_INIT sig").anytime(),
    dossRow<esmStop>(HVN_TERM).say("rcv HVN_TERM sig").anytime(),
    dossRow<esmHandleSubscribeResp>(QACL_SUBSCRIBE_RES).say("rcv QACL_SUBSCRIBE_RES sig"),
    dossRow<on_connect>(CVN_CONNECT),
    dossRow<on_disconnect>(CVN_DISCONNECT),
};
const DossTask kTask = {
    .key = &g_key,
    .queue = &esm_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "Signal %X too short - dropped"},
    .unknown = {SPY_MAJOR, "Unknown signal received: %X"},
    .open = [] { return g_started; },
    .refused = {SPY_MINOR,
                "Signal received while task not started or stopped! %X bases: VCM=%X CNF=%X",
                0xD00u, 0x400u},
    .say_before_check = true,
    .init_answer = {SPY_NORMAL, "send HVN_INIT_ACK"},
};

void esmTask(void*) {
  for (auto& n : g_outstanding) n.store(0);
  console_register_cmd("esm", esmCmd, "Event subscription manager (ESM) console");
  esmToolsInit();
  SPY_LOG(g_key, SPY_FUNC, "%s / recv tasks started", "esmTask");
  dossTaskRun(kTask);
}

}  // namespace

int esmNhConnectionCB(const NhEvent_t* e) {
  constexpr const char* kFn = "esmNhConnectionCB";
  SPY_LOG(g_key, SPY_FUNC, "%s()", kFn);
  if (e->group != QCNF_CVN_CONNECT_PARAMS) {
    SPY_LOG(g_key, SPY_MINOR, "%s(): nothing 2 do - wrong notification", kFn);
    return 0;
  }
  constexpr uint32_t kConnectedBits =
      QCNF_MOD_CVN_CONNECT_CONNECTED_1 | QCNF_MOD_CVN_CONNECT_CONNECTED_2;
  if (!(e->mod_flags[0] & kConnectedBits) || e->length < sizeof(QcnfCvnConnect_t)) return 0;
  auto* sig = dossAllocSig<EsmCvnSignal_t>(CVN_DISCONNECT);
  memcpy(&sig->cvn, nhEventData(e), sizeof sig->cvn);
  const bool connected = (sig->cvn.flags & QCNF_CVN_CONNECTED) != 0;
  if (connected) sig->signo = CVN_CONNECT;
  SPY_LOG(g_key, SPY_NORMAL, "%s / CVN %sCONNECT", kFn, connected ? "" : "DIS");
  dossSendSignal(esm_queue, sig);
  return 0;
}

void esmCmd(int, char**) {
  spy_log(g_key, SPY_CONSOLE, "Event Subscription Manager (ESM):");
  spy_log(g_key, SPY_CONSOLE, " ");
  bool any = false;
  for (int32_t id = 1; id <= QACL_CVN_ID_MAX; ++id) {
    const int32_t n = g_outstanding[id].load();
    if (n == 0) continue;
    if (!any) {
      spy_log(g_key, SPY_CONSOLE, "cvn connections outstanding:");
      spy_log(g_key, SPY_CONSOLE, " ");
      spy_log(g_key, SPY_CONSOLE, "id    | count");
      spy_log(g_key, SPY_CONSOLE, "---------------------------");
      any = true;
    }
    spy_log(g_key, SPY_CONSOLE, " %d    | %d ", id, n);
  }
  if (any)
    spy_log(g_key, SPY_CONSOLE, " ");
  else
    spy_log(g_key, SPY_CONSOLE, "no subscriptions outstanding");
}

void esmInit() {
  g_key = spy_register_key("ESM", SPY_MINOR);
  (void)XqCreateNamed("ESM", 0, &esm_queue, g_key);
}

void esmStart() { (void)XtCreateNamed("ESM", 30, esmTask, nullptr, &g_task, g_key); }
