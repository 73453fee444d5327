// The VCM task: module entries, the signal loop, the dispatch of every signal of the VCM
// queue, the supervisor's start and stop and the console command "vcm".
#include <cstring>
#include <memory>

#include "console.h"
#include "doss.h"
#include "hvn_signal.h"
#include "module_stub.h"
#include "qacl_names.h"
#include "vcm_internal.h"

XqId_t vcm_queue = nullptr;
VcmState vcmDB;
int vcmLogKey = 0;

namespace {

XtId_t g_task{};
using SignalPtr = std::unique_ptr<void, DossSignalDeleter>;

void on_init(void* s) {
  // A supervisor's signal without the ports leaves the port 0 (read as 443).
  const bool whole = dossSignalLength(s) >= sizeof(HvnInitSignal_t);
  const auto* init = static_cast<const HvnInitSignal_t*>(s);
  const uint16_t port = whole ? init->https_port : 0;
  vcmDB.tls = !whole || init->ssl != 0;
  vcmActivate(port, true);
}

void on_term(void*) { vcmStop(true); }

// The signals of the task itself; the alignment's own follow in vcmSyncRoutes.
const VcmRoute kRoutes[] = {
    {HVN_INIT, "rcv HVN_INIT sig", sizeof(uint32_t), on_init},
    {HVN_TERM, "rcv HVN_TERM sig", sizeof(uint32_t), on_term},
    {CVN_SETTING, "rcv CVN_SETTING sig", sizeof(VcmCvnSetting_t), vcmHdlCVNSetting},
    {SYS_SETTING, "rcv SYS_SETTING sig", sizeof(VcmSysSetting_t), vcmHdlSysSetting},
    {FAC_SETTING, "rcv FAC_SETTING sig", sizeof(VcmFacSetting_t), vcmHdlFACSetting},
    {SUBSCRIPTION_LIMIT, "rcv SUBSCRIPTION_LIMIT sig", sizeof(uint32_t), vcmHdlSubscriptionLimit},
    {WILDCARD_TIMER, "rcv WILDCARD_TIMER sig", sizeof(uint32_t), vcmHdlsubscriptionTimer},
    {SUBSCRIPTION_TIMER, "rcv SUBSCRIPTION_TIMER sig", sizeof(uint32_t), vcmHdlsubscriptionTimer},
};

const VcmRoute* route_of(uint32_t signo) {
  for (const VcmRoute& r : kRoutes)
    if (r.signo == signo) return &r;
  for (size_t i = 0; i < vcmSyncRouteCount; ++i)
    if (vcmSyncRoutes[i].signo == signo) return &vcmSyncRoutes[i];
  return nullptr;
}

}  // namespace

void vcmDoit(void* s) {
  const uint32_t signo = dossSignalNo(s);
  // HVN_TERM is answered also while stopped: the supervisor waits for its answer.
  if (!vcmDB.started.load() && signo != HVN_INIT && signo != HVN_TERM) {
    VCM_LOG(SPY_MINOR, "Signal received while task not started or stopped! %X bases: VCM=%X CNF=%X",
            signo, VCM_SIGNAL_BASE, 0x400u);
    if (signo == WILDCARD_TIMER || signo == SUBSCRIPTION_TIMER) vcmLimitTimerDropped(s);
    return;
  }
  const VcmRoute* r = route_of(signo);
  if (!r) {
    VCM_LOG(SPY_MAJOR, "Unknown signal received: %X bases: VCM=%X CNF=%X QACL=%X", signo,
            VCM_SIGNAL_BASE, 0x400u, QACL_SIGNAL_FIRST);
    return;
  }
  if (dossSignalLength(s) < r->min_length) {
    VCM_LOG(SPY_MINOR, "signal %X of %zu bytes too short, dropped", signo, dossSignalLength(s));
    return;
  }
  VCM_LOG(SPY_NORMAL, "%s", r->text);
  r->handler(s);
}

namespace {

void vcmTask(void*) {
  VCM_LOG(SPY_FUNC, "%s(): recv tasks started", "vcmTask");
  for (;;) {
    VCM_LOG(SPY_FUNC, "vcmDoit");
    SignalPtr s(dossReceiveSignal(vcm_queue));
    if (!s) return;  // the process stops
    vcmDoit(s.get());
  }
}

void vcmCmdStart() {
  // The HTTPS port stays the one the supervisor gave: provisioned sites get this URL.
  vcmActivate(static_cast<uint16_t>(vcmDB.httpsPort.load()), false);
}

}  // namespace

void vcmActivate(uint16_t httpsPort, bool ack) {
  VCM_LOG(SPY_FUNC, "%s", "vcmActivate");
  vcmNh_register();
  if (ack) {
    VCM_LOG(SPY_NORMAL, "Send 'INIT_ACK' to MAIN");
    module_init_ack("VCM", vcm_queue, vcmLogKey);
  }
  vcmDB.httpsPort = httpsPort;
  vcmDB.started = true;
  // The console starts VCM from its own task: the timers are armed by VCM's task, which
  // owns them.
  dossSendSignal(vcm_queue, dossAllocSignalInit(sizeof(uint32_t), SUBSCRIPTION_LIMIT, 0));
  static const char kSync[] = "Sync all connected CVNs ";
  constexpr int kLevel = SPY_INFO | SPY_FLAG_EVENTLOG;
  spy_log(vcmLogKey, kLevel, "%shaving no SARI with the HVN configured one (if any)", kSync);
  spy_log(vcmLogKey, kLevel,
          "%sto be provisioned with the HVN 'ConfigUrl', system credentials and update trigger",
          kSync);
  spy_log(vcmLogKey, kLevel, "%sto use HTTPS port %d", kSync,
          static_cast<int>(vcmDB.httpsPort.load()));
  spy_log(vcmLogKey, kLevel, "%s- set 'DevAutoCreate' --> disable", kSync);
  spy_log(vcmLogKey, kLevel, "%s- set 'FACPrefix' with the HVN configured one", kSync);
  spy_log(vcmLogKey, kLevel, "%s- set 'DECTSubscriptionMode' with the HVN configured one", kSync);
}

void vcmStop(bool ack) {
  VCM_LOG(SPY_FUNC, "%s", "vcmStop");
  vcmNh_deregister();
  if (ack) {
    hvn_send_header(HVN_TERM_ACK, vcm_queue, "VCM");
    VCM_LOG(SPY_NORMAL, "Send 'TERM_ACK' to MAIN");
  }
  vcmDB.started = false;
}

void vcm_cmd(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "start") == 0) return vcmCmdStart();
  if (argc == 2 && strcmp(argv[1], "stop") == 0) return vcmStop(false);
  spy_log(vcmLogKey, SPY_CONSOLE, "VCM commands:");
}

void vcmInit() {
  vcmLogKey = spy_register_key("VCM", SPY_MINOR);
  (void)XqCreateNamed("VCM", 0, &vcm_queue, vcmLogKey);
}

void vcmStart() {
  (void)XtCreateNamed("VCM", 30, vcmTask, nullptr, &g_task, vcmLogKey);
  console_register_cmd("vcm", vcm_cmd, "CVN configuration Management (VCM) console");
}
