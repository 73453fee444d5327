// The APPWEB task: the supervisor's signals, the console's commands, the store's change
// notifications and the debounce timer of the per-site route rebuild.
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "appweb.h"
#include "appweb_generic.h"
#include "appweb_internal.h"
#include "appweb_push.h"
#include "appweb_ws.h"
#include "appweb_ws_handlers.h"
#include "console.h"
#include "doss.h"
#include "doss_task.h"
#include "hvn_signal.h"
#include "nh.h"
#include "qcnf_core.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"
#include "spy.h"

XqId_t appweb_queue = nullptr;

const hvn::settings::DurationSetting kWebRouteDebounce{
    "web_route_debounce", 250, "web UI: site-record changes this close give one route rebuild"};

namespace {

constexpr uint32_t kQaclOneTimeAccessRes = 0x673;
constexpr uint32_t kQaclSystemUpdateRes = 0x674;

// Site-record changes that change the routes: added, deleted, cloud id, enabled,
// provisioning, and the account (user name, password) of their logins.
constexpr uint32_t kRouteFlags = QCNF_MOD_CVN_CONNECT_ADDED | QCNF_MOD_CVN_CONNECT_DELETED |
                                 QCNF_MOD_CVN_CONNECT_CLOUD_ID | QCNF_MOD_CVN_CONNECT_ENABLED |
                                 QCNF_MOD_CVN_CONNECT_PROVISIONING | QCNF_MOD_CVN_CONNECT_USER |
                                 QCNF_MOD_CVN_CONNECT_PASSWORD;

int g_key = -1;
XtId_t g_task{};
XmId_t g_web_mutex = nullptr;  // "APPWEB": the web UI's work on the store and the routes
XsId_t g_cmd_sem = nullptr;    // "aw_cmds": a console listing is done
std::atomic<bool> g_initialised{false};
DossTimerHandle_t g_route_timer = nullptr;
DossTimerHandle_t g_session_timer = nullptr;  // the sweep of idle web sockets

void send_ack(uint32_t signo) {
  SPY_LOG(g_key, SPY_NORMAL, "                         sending %s signal to main",
          hvn_signo_to_string(signo));
  hvn_send_header(signo, appweb_queue, "APPWEB");
}

NhRegistration_t registration(int32_t comp, uint32_t signo) {
  NhRegistration_t r{};
  r.signo = signo;
  r.process = appweb_queue;
  r.comp = comp;
  r.group = NH_ANY;
  r.element = NH_ANY;
  r.process_name = "APPWEB";
  r.callback_name = "NULL";
  return r;
}

// Set while the sweep has stopped, with nothing to sweep: the next connection clears it
// and has the task arm the sweep again (an idle installation's task sleeps).
std::atomic<bool> g_sweep_stopped{false};

// Web sockets not logged in, or logged in and silent, are closed within a quarter of their
// period (at most a second late).
void arm_session_timer() {
  const int64_t shortest = std::min(kWebLoginIdle.ms(), kWebInactivity.ms());
  const int delay = static_cast<int>(std::clamp<int64_t>(shortest / 4, 10, 1000));
  void* t = dossAllocSignalInit(2 * sizeof(uint32_t), APPWEB_TIMER_SESSIONS, 0);
  dossStartMsgTimer(appweb_queue, delay, t, &g_session_timer);
}

void on_session_timer(DossSignal_t& sig) {
  if (!dossIsTimerSignal(&g_session_timer, &sig) || !g_initialised.load()) return;
  const uint64_t now = dossGetMonotonicMs64();
  appweb_ws_sweep(now);
  appweb_downloads_sweep(now);
  appweb_trim_memory();
  // Stopped before the look, so that a connection that comes meanwhile restarts it.
  g_sweep_stopped.store(true);
  if (appweb_ws_idle(now) && appweb_downloads() == 0 && appweb_trim_idle()) return;
  if (g_sweep_stopped.exchange(false)) arm_session_timer();
}

void on_sweep(const AppwebCmdSig_t&) {
  if (g_initialised.load() && !g_session_timer) arm_session_timer();
}

void on_init(const HvnInitSignal_t& init) {
  if (g_initialised.load()) {
    SPY_LOG(g_key, SPY_MINOR, "                         HVN_INIT ignored: already initialised");
    return;
  }
  SPY_LOG(g_key, SPY_NORMAL, "                         HVN_INIT received");
  const uint16_t http = init.http_port ? init.http_port : 80;
  const uint16_t https = init.https_port ? init.https_port : 443;
  // Registered before the first rebuild reads the records, so that no change between the
  // two is missed (its notification waits on the queue until the start is done).
  for (int32_t comp : {NH_COMP_QCNF, NH_COMP_EVTLG})
    nhRegisterBySignal(registration(comp, NH_REGISTER));
  g_initialised.store(true);
  {
    WebLock lock;
    appweb_start_appweb(http, https);
  }
  arm_session_timer();
  send_ack(HVN_INIT_ACK);
}

void on_term() {
  if (!g_initialised.load()) {
    SPY_LOG(g_key, SPY_MINOR, "                         HVN_TERM ignored: not initialised");
    return;
  }
  SPY_LOG(g_key, SPY_NORMAL, "                         HVN_TERM received");
  g_initialised.store(false);
  for (int32_t comp : {NH_COMP_EVTLG, NH_COMP_QCNF})
    nhDeRegisterBySignal(registration(comp, NH_DE_REGISTER));
  if (g_route_timer) dossStopTimer(&g_route_timer);
  if (g_session_timer) dossStopTimer(&g_session_timer);
  g_sweep_stopped.store(false);
  // Not under the web mutex: the server's threads take it and the stop joins them.
  appweb_stop_appweb();
  send_ack(HVN_TERM_ACK);
}

// Commands wait for the server's start; before it they are only logged.
bool ready_for_commands() {
  if (g_initialised.load()) return true;
  SPY_LOG(g_key, SPY_MINOR,
          "                         CMD does not work until AppWeb has received the HVN_INIT "
          "signal");
  return false;
}

void on_cmd(const AppwebCmdSig_t& sig) {
  SPY_LOG(g_key, SPY_NORMAL, "                         APPWEB_CMD_REQ received");
  if (!ready_for_commands()) return;
  const uintptr_t cmd = sig.command;
  switch (cmd) {
    case APPWEB_CMD_CONN:
      appweb_cmd_conn();
      break;
    case APPWEB_CMD_STAT:
      appweb_cmd_stat();
      break;
    default:
      SPY_LOG(g_key, SPY_MAJOR, "                         CMD(%04X) Unknown cmd received",
              static_cast<unsigned>(cmd));
      return;
  }
  XS_POST(g_cmd_sem);
}

void rebuild() {
  if (!g_initialised.load()) return;
  WebLock lock;
  appweb_update_virtual_cvn_accounts();
}

void on_update() {
  SPY_LOG(g_key, SPY_NORMAL,
          "                         APPWEB_UPDATE_VIRTUAL_CVN_ACCOUNTS_REQ received");
  rebuild();
}

void on_timer(DossSignal_t& sig) {
  SPY_LOG(g_key, SPY_NORMAL,
          "                         APPWEB_TIMER_UPDATE_VIRTUAL_CVN_ACCOUNTS received");
  if (dossIsTimerSignal(&g_route_timer, &sig)) rebuild();
}

void on_adjust(const AppwebCmdSig_t&) {
  SPY_LOG(g_key, SPY_NORMAL, "                         APPWEB_ADJUST_CIPHERS_REQ received");
  if (g_initialised.load()) appweb_adjust_ciphers();
}

void on_qacl_answer(DossSignal_t& sig) {
  SPY_LOG(g_key, SPY_NORMAL, "                         %s received",
          sig.signo == kQaclOneTimeAccessRes ? "QACL_CREATEONETIMECVPACCESS_RES"
                                             : "QACL_TRIGGERSYSTEMUPDATEACTION_RES");
}

// Changes of the site records re-arm one timer, so that changes close together give one
// rebuild one debounce period after the last of them.
void arm_route_timer() {
  if (g_route_timer) dossStopTimer(&g_route_timer);
  const int delay = static_cast<int>(kWebRouteDebounce.ms());
  void* t = dossAllocSignalInit(2 * sizeof(uint32_t), APPWEB_TIMER_UPDATE_VIRTUAL_CVN_ACCOUNTS, 0);
  dossStartMsgTimer(appweb_queue, delay, t, &g_route_timer);
}

void on_change(const NhEvent_t& event) {
  SPY_LOG(g_key, SPY_NORMAL, "                         NH_MODIFIED received");
  const NhEvent_t* e = &event;
  const uint32_t signo = dossSignalNo(e);
  if (e->comp != NH_COMP_QCNF || !g_initialised.load()) return;
  WebLock lock;
  const uint32_t flags = e->mod_flags[0];
  // A web request's own change was applied by its handler already.
  const bool from_web = ws_origin_socket(e->origin) != 0;
  handleQcnfModifiedDataSignal(*e, signo);
  switch (e->group) {
    case QCNF_HVN_ACCOUNT_PARAMS:
      // Changes made elsewhere (QAXI, the console, the store): web sessions follow at once.
      if (!from_web && e->length >= sizeof(QcnfHvnAccount_t)) {
        QcnfHvnAccount_t a;
        memcpy(&a, nhEventData(e), sizeof a);
        const uint32_t mod = flags | (signo == NH_DELETED ? QCNF_MOD_HVN_ACCOUNT_DELETED : 0u);
        appweb_ws_account_changed(a, mod, 0);
        OPENSSL_cleanse(&a, sizeof a);
      }
      break;
    case QCNF_CVN_CONNECT_PARAMS:
      if (flags & kRouteFlags) arm_route_timer();
      break;
    case QCNF_SYS_PARAMS:
      SPY_LOG(g_key, SPY_INFO, "                         Modified: System settings");
      if ((flags & QCNF_MOD_SYS_SECURITY_LEVEL) && !from_web) appweb_adjust_ciphers();
      break;
    case QCNF_CIPHER_SUITES_PARAMS: {
      const int32_t level = qcnf_get_security_level();
      SPY_LOG(g_key, SPY_INFO, "                         Modified: Cipher suites");
      if (level >= 0 && level < 32 && (flags & (1u << level)) && !from_web) appweb_adjust_ciphers();
      break;
    }
    default:
      break;
  }
}

void on_event_log(const NhEvent_t& e) {
  SPY_LOG(g_key, SPY_NORMAL, "                         NH_EVENT_LOG received");
  if (e.comp != NH_COMP_EVTLG || !g_initialised.load()) return;
  WebLock lock;
  handleEventLogModifiedDataSignal(e);
}

const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT),
    dossRow<on_term>(HVN_TERM),
    dossRow<on_cmd>(APPWEB_CMD_REQ),
    dossRow<on_update>(APPWEB_UPDATE_VIRTUAL_CVN_ACCOUNTS_REQ),
    dossRow<on_timer>(APPWEB_TIMER_UPDATE_VIRTUAL_CVN_ACCOUNTS),
    dossRow<on_qacl_answer>(kQaclOneTimeAccessRes).upto(kQaclSystemUpdateRes),
    dossRow<on_session_timer>(APPWEB_TIMER_SESSIONS),
    dossRow<on_sweep>(APPWEB_SWEEP_REQ),
    dossRow<on_adjust>(APPWEB_ADJUST_CIPHERS_REQ),
    dossRow<on_change>(NH_CREATED).upto(NH_MODIFIED),
    dossRow<on_event_log>(NH_EVENT_LOG),
};

const DossTask kTask = {
    .key = &g_key,
    .queue = &appweb_queue,
    .rows = kRows,
    .too_short = {SPY_MAJOR, "             SIGNO(%04X) Unknown signal received"},
    .unknown = {SPY_MAJOR, "             SIGNO(%04X) Unknown signal received"},
    .name = "APPWEB",
    // While lines about a web client are left out, the count of them is due within a second.
    .wait_ms = appweb_flush_lines,
};

// ---- console "appweb"

void send_command(uint32_t command) {
  appweb_send_signal({APPWEB_CMD_REQ, appweb_queue, command, 0});
}

// The words that wait for the task's listing; their "signal" is the command number.
const console_task_word_t kWords[] = {
    {"conn", "displays WebSocket connections", APPWEB_CMD_CONN, true},
    {"stat", "appweb statistics report", APPWEB_CMD_STAT, true},
    {nullptr, nullptr, 0, false},
};
const console_task_cmd_t kCommand = {
    "appweb", "appweb-cmd Version 1.0 (12. 10. 15) usage:", "APPWEB", &g_cmd_sem, send_command,
    kWords};

bool number(const char* word, long upper, long* out) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(word, &end, 10);
  if (*word == '\0' || *end != '\0' || errno != 0 || n < 0 || n > upper) return false;
  *out = n;
  return true;
}

// A free user and a free device become a dynamic pair; anything else changes nothing.
void link(const char* uid_text, const char* ppn_text) {
  long uid = 0, ppn = 0;
  if (!number(uid_text, QCNF_PP_MAX_UID, &uid) || !number(ppn_text, QCNF_PP_MAX_PPN, &ppn)) return;
  QcnfPp_t pp{};
  if (qcnf_get_pp_usr(&pp.usr, static_cast<uint32_t>(uid)) != RV_OK ||
      qcnf_get_pp_dev(&pp.dev, static_cast<uint32_t>(ppn)) != RV_OK)
    return;
  if (pp.usr.rel_type != PP_REL_UNBOUND || pp.dev.rel_type != PP_REL_UNBOUND) return;
  pp.usr.rel_type = PP_REL_DYNAMIC;
  pp.dev.rel_type = PP_REL_DYNAMIC;
  pp.usr.ppn = static_cast<int32_t>(ppn);
  pp.dev.uid = static_cast<uint16_t>(uid);
  (void)qcnf_set_pp(&pp, 0, 0, 0, nullptr);
}

// A dynamic pair comes apart; anything else changes nothing.
void unlink(const char* uid_text) {
  long uid = 0;
  if (!number(uid_text, QCNF_PP_MAX_UID, &uid)) return;
  QcnfPp_t pp{};
  if (qcnf_get_pp(&pp, 0, static_cast<uint32_t>(uid)) != RV_OK) return;
  if (pp.usr.rel_type != PP_REL_DYNAMIC || pp.dev.rel_type != PP_REL_DYNAMIC) return;
  pp.usr.rel_type = PP_REL_UNBOUND;
  pp.dev.rel_type = PP_REL_UNBOUND;
  pp.usr.ppn = 0;
  pp.dev.uid = 0;
  (void)qcnf_set_pp(&pp, 0, 0, 0, nullptr);
}

void appweb_cmd(int argc, char** argv) {
  SPY_LOG(g_key, SPY_FUNC, "appweb_cmd()");
  if (!ready_for_commands()) return;
  if (argc < 2) return console_task_usage(kCommand);
  if (argc == 4 && strcasecmp(argv[1], "link") == 0) return link(argv[2], argv[3]);
  if (argc == 3 && strcasecmp(argv[1], "unlink") == 0) return unlink(argv[2]);
  for (const console_task_word_t* w = kWords; argc == 2 && w->name; ++w)
    if (strcasecmp(argv[1], w->name) == 0) return console_task_command(argc, argv, kCommand);
  console_printf("unknown command \"%s\"\r\n", argv[1]);
  console_task_usage(kCommand);
}

void appweb_task(void*) {
  SPY_LOG(g_key, SPY_FUNC, "appweb_task()");
  console_register_cmd("appweb", appweb_cmd, "APPWEB commands");
  dossTaskRun(kTask);
  // The process stops without HVN_TERM (a fatal stop): the server ends with the task.
  appweb_stop_appweb();
}

}  // namespace

void appweb_sweep_wake() {
  if (g_sweep_stopped.load(std::memory_order_relaxed) && g_sweep_stopped.exchange(false))
    appweb_send_signal({APPWEB_SWEEP_REQ, appweb_queue, 0, 0});
}

int appweb_key() { return g_key; }

namespace {
thread_local int t_web_depth = 0;  // how often this thread holds the web mutex
std::mutex g_long_work;            // one long web request at a time
}  // namespace

WebLock::WebLock() {
  (void)XM_WAIT(g_web_mutex, XT_FOREVER);
  ++t_web_depth;
}
WebLock::~WebLock() {
  --t_web_depth;
  XM_POST(g_web_mutex);
}

void appweb_without_web_lock(const std::function<void()>& fn) {
  // Held more than once, releasing it would not free it, and waiting for the long work of
  // another thread while holding it could deadlock: run in place.
  if (t_web_depth != 1) return fn();
  --t_web_depth;
  XM_POST(g_web_mutex);
  {
    std::lock_guard one(g_long_work);
    fn();
  }
  (void)XM_WAIT(g_web_mutex, XT_FOREVER);
  ++t_web_depth;
}

void appweb_send_signal(const AppwebCmdSig_t& record) {
  auto* s = dossAllocSig<AppwebCmdSig_t>(record.signo);
  *s = record;
  dossSendSignal(record.queue, s);
}

void appwebInit() {
  g_key = spy_register_key("APPWEB", 3);
  SPY_LOG(g_key, SPY_FUNC, "appwebInit()");
  (void)XqCreateNamed("APPWEB", 0, &appweb_queue, g_key);
  if (XmCreate("APPWEB", 0, &g_web_mutex, 0) != KXP_OK ||
      XsCreate("aw_cmds", 0, &g_cmd_sem) != KXP_OK)
    SPY_LOG(g_key, SPY_FATAL, "APPWEB mutex or semaphore not created");
}

void appwebStart() {
  SPY_LOG(g_key, SPY_FUNC, "appwebStart()");
  (void)XtCreateNamed("APPWEB", 30, appweb_task, nullptr, &g_task, g_key);
}
