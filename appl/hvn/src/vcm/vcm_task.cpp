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

// A supervisor's signal without the ports leaves the port 0 (read as 443).
void on_init(const HvnInitSignal_t& init) {
  const bool whole = dossSignalLength(&init) >= sizeof(HvnInitSignal_t);
  const uint16_t port = whole ? init.https_port : 0;
  vcmDB.tls = !whole || init.ssl != 0;
  vcmActivate(port, true);
}

void on_term() { vcmStop(true); }

bool started() { return vcmDB.started.load(); }

// The signals of the task itself; the alignment's own follow in vcmSyncRows. HVN_TERM is
// answered also while stopped: the supervisor waits for its answer.
const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT).min(sizeof(uint32_t)).say("rcv HVN_INIT sig").anytime(),
    dossRow<on_term>(HVN_TERM).say("rcv HVN_TERM sig").anytime(),
    dossRow<vcmHdlCVNSetting>(CVN_SETTING).say("rcv CVN_SETTING sig"),
    dossRow<vcmHdlSysSetting>(SYS_SETTING).say("rcv SYS_SETTING sig"),
    dossRow<vcmHdlFACSetting>(FAC_SETTING).say("rcv FAC_SETTING sig"),
    dossRow<vcmHdlSubscriptionLimit>(SUBSCRIPTION_LIMIT).say("rcv SUBSCRIPTION_LIMIT sig"),
    dossRow<vcmHdlsubscriptionTimer>(WILDCARD_TIMER).say("rcv WILDCARD_TIMER sig"),
    dossRow<vcmHdlsubscriptionTimer>(SUBSCRIPTION_TIMER).say("rcv SUBSCRIPTION_TIMER sig"),
};

// A limit's timer signal refused while stopped still ends its timer.
void refused_also(void* s) {
  const uint32_t signo = dossSignalNo(s);
  if (signo == WILDCARD_TIMER || signo == SUBSCRIPTION_TIMER) vcmLimitTimerDropped(s);
}

const DossTask kTask = {
    .key = &vcmLogKey,
    .queue = &vcm_queue,
    .rows = kRows,
    .more_rows = vcmSyncRows,
    .too_short = {SPY_MINOR, "signal %X of %zu bytes too short, dropped"},
    .unknown = {SPY_MAJOR, "Unknown signal received: %X bases: VCM=%X CNF=%X QACL=%X",
                VCM_SIGNAL_BASE, 0x400u, QACL_SIGNAL_FIRST},
    .open = started,
    .refused = {SPY_MINOR,
                "Signal received while task not started or stopped! %X bases: VCM=%X CNF=%X",
                VCM_SIGNAL_BASE, 0x400u},
    .refused_also = refused_also,
    .name = "VCM",
};

}  // namespace

void vcmDoit(void* s) { dossTaskHandleBorrowed(kTask, s); }

namespace {

void vcmTask(void*) {
  VCM_LOG(SPY_FUNC, "%s(): recv tasks started", "vcmTask");
  for (;;) {
    VCM_LOG(SPY_FUNC, "vcmDoit");
    DossSignalPtr s = dossTaskReceive(kTask);
    if (!s) return;  // the process stops
    dossTaskHandle(kTask, std::move(s));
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
