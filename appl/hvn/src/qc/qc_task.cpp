// The qc task: its signal loop, its status with start and stop, the loading of the site
// records, the following of their changes, the status listing and the console command.

#include <cstring>
#include <memory>
#include <vector>

#include "console.h"
#include "doss_task.h"
#include "hvn_signal.h"
#include "nh.h"
#include "qc.h"
#include "qc_internal.h"
#include "qcnf_sys.h"
#include "spy.h"

// Runs the qc service on one signal queue: dossTaskRun() hands signals to the handlers in kRows,
// and those work on the shared g_state. A start sends its acknowledgement, then load_sites() fills
// the site table and opens the enabled sites, or waits for a SARI if none is set. Configuration
// changes are turned into opens, closes and flags that the answer handlers act on later. A stop
// closes the sessions and is complete when the per-state counts reach zero. qcInit() must run
// before qcStart(), because the thread uses the queue and log key made there.
XqId_t qc_queue = nullptr;

namespace qc {

// Posted by print_status() at the end of a listing and handed to the console command through
// qc_cmd().
XsId_t qc_cmd_sem = nullptr;

namespace {

// Holds the task status, the site table, the per-state counts, the timers and the NH registration
// flags; the opening code reaches it through state().
State g_state;
int g_key = 0;
XtId_t g_task{};

constexpr const char* kPad = "                 ";  // after "CVN[%03d]", as the site lines

// ---- NH registrations of the qc queue (copies of the change signals, no callback)

NhRegistration_t registration(int32_t group) {
  // Both registering and deregistering build their request here, so the two carry the same fields.
  // The queue is read at call time and must exist by then.
  NhRegistration_t r{};
  r.process = qc_queue;
  r.comp = NH_COMP_CNF;
  r.group = group;
  r.element = NH_ANY;
  r.process_name = "QC";
  return r;
}

// The flag makes a repeated call harmless. For the SARI group it also records that a start is
// still waiting, which system_changed() tests.
void register_group(int32_t group, bool* registered, const char* what) {
  if (*registered) return;
  SPY_LOG(g_key, SPY_INFO, "registering NH %s updates", what);
  NhRegistration_t r = registration(group);
  (void)nhRegister(&r);
  *registered = true;
}

// Does nothing for a group that is not registered, so process_stop() can call it for both groups
// whichever way the start went.
void deregister_group(int32_t group, bool* registered, const char* what) {
  if (!*registered) return;
  SPY_LOG(g_key, SPY_INFO, "deregistering NH %s updates", what);
  NhRegistration_t r = registration(group);
  (void)nhDeRegister(&r);
  *registered = false;
}

// ---- start, load and stop

// Clears the site table and opens every enabled site of the configuration.
void load_sites() {
  State& g = g_state;
  // Zero is DISCONNECTED, so clearing sites and counts together keeps them in agreement. The
  // sessions in the table are forgotten by this, so it must run only when none is open.
  memset(g.site, 0, sizeof g.site);
  memset(g.count, 0, sizeof g.count);
  // Registered before the records are read, so a change made during the read still arrives as a
  // signal and is followed afterwards.
  register_group(QCNF_CVN_CONNECT_PARAMS, &g.cvn_registered, "CVN");
  std::vector<QcnfCvnConnect_t> records(QCNF_MAX_CVN_CONNECT);
  const int n = qcnf_get_cvn_connect(records.data(), 1, QCNF_MAX_CVN_CONNECT);
  for (int i = 0; i < n; ++i) {
    const QcnfCvnConnect_t& c = records[static_cast<size_t>(i)];
    // The identifier indexes the site table, so a record outside 1 to QACL_CVN_ID_MAX is skipped.
    if (c.id < 1 || c.id > QACL_CVN_ID_MAX) continue;
    SPY_LOG(g_key, SPY_INFO,
            "cvn_id:%d name:%s description:%s domain1:%s domain2:%s username:%s flags:%d", c.id,
            c.name, c.description, c.domain1, c.domain2, c.user, static_cast<int>(c.flags));
    // A disabled site's record is kept as well, though not opened. An open that fails before its
    // request is sent leaves the site DISCONNECTED, and the loop goes on to the next one.
    site(c.id).copy[0] = c;
    if (c.flags & QCNF_CVN_ENABLED) (void)send_open_req(c.id);
  }
  qc_start_check_connections_timer();
}

// The name is more than log text: the comparison with HVN_INIT decides whether an ignored start
// still gets an answer. A console start in the same situation is only logged.
void process_start(const char* name) {
  State& g = g_state;
  if (g.status != TaskStatus::STOPPED) {
    SPY_LOG(g_key, SPY_MINOR, "received %s signal - ignoring. task status %s", name,
            Qacl::to_string(g.status));
    // The supervisor waits for an answer to each HVN_INIT: a running task answers at once,
    // a stopping one once it has stopped and started again.
    if (strcmp(name, "HVN_INIT") == 0) {
      if (g.status == TaskStatus::STARTED) hvn_send_header(HVN_INIT_ACK, qc_queue, "QC");
      // Remembered until qc_change_task_status() reaches STOPPED, which then starts the task
      // again.
      if (g.status == TaskStatus::STOPPING) g.start_after_stop = true;
    }
    return;
  }
  SPY_LOG(g_key, SPY_NORMAL, "received %s signal", name);
  qc_change_task_status(TaskStatus::STARTING);
  // Reaching STARTED sends HVN_INIT_ACK, so the supervisor gets its answer before any site is
  // opened and does not wait for slow or dead hosts.
  qc_change_task_status(TaskStatus::STARTED);
  char park[QCNF_SARI_PARK_SIZE], hex[QCNF_SARI_HEX_SIZE];
  if (qcnf_get_sari(park, hex)) {
    SPY_LOG(g_key, SPY_INFO, "sari is set to %s (%s). QC is opening connections", hex, park);
    load_sites();
    return;
  }
  SPY_LOG(g_key, SPY_MAJOR | SPY_FLAG_EVENTLOG,
          "The SARI of the system is not set. The HVN will not connect to the CVNs until it is "
          "set.");
  // The task counts as STARTED without sites; system_changed() calls load_sites() once a SARI
  // arrives.
  register_group(QCNF_SYS_PARAMS, &g.sari_registered, "SARI");
}

void process_stop(const char* name) {
  State& g = g_state;
  const bool from_supervisor = strcmp(name, "HVN_TERM") == 0;
  // A termination cancels a restart remembered during an earlier stop; a console stop leaves it in
  // place.
  if (from_supervisor) g.start_after_stop = false;
  if (g.status == TaskStatus::STOPPING || g.status == TaskStatus::STOPPED) {
    SPY_LOG(g_key, SPY_MINOR, "received %s signal - ignoring. task status %s", name,
            Qacl::to_string(g.status));
    // A stopped task answers the supervisor at once; a stopping one when it has stopped.
    if (from_supervisor && g.status == TaskStatus::STOPPED)
      hvn_send_header(HVN_TERM_ACK, qc_queue, "QC");
    return;
  }
  SPY_LOG(g_key, SPY_NORMAL, "received %s signal", name);
  qc_change_task_status(TaskStatus::STOPPING);
  // Changes are cut off and the timers stopped before the sessions are closed, so that neither
  // starts new work during the stop.
  deregister_group(QCNF_SYS_PARAMS, &g.sari_registered, "SARI");
  deregister_group(QCNF_CVN_CONNECT_PARAMS, &g.cvn_registered, "CVN");
  if (g.keepalive) dossStopTimer(&g.keepalive);
  if (g.check) dossStopTimer(&g.check);
  // Every session goes, also one still opening and one waiting for the answer to its
  // release, so that the stop ends even when a site answers nothing more.
  for (int32_t id = 1; id <= QACL_CVN_ID_MAX; ++id) {
    const qc_site_t& s = site(id);
    if (s.state != SiteState::DISCONNECTED && !s.has(CLOSE_SENT)) qc_send_close_req(id);
  }
  // Completes the stop at once if no session was open; otherwise a later answer handler completes
  // it. This may restart the task and reload the table, so it has to stay the last step.
  stopped_when_idle();
}

void print_status() {
  const State& g = g_state;
  // These are the counts for CONNECTING, CONNECTED and DISCONNECTING. With 1, 2 and 0 the total is
  // 3, and the loop below ends after the third printed site instead of walking the whole table.
  const int total = g.count[1] + g.count[2] + g.count[3];
  spy_log(g_key, SPY_CONSOLE, "********************* QC Status Start *********************");
  spy_log(g_key, SPY_CONSOLE, "   Task status: %s. No of connections: %d",
          Qacl::to_string(g.status), total);
  const uint64_t now = dossGetMonotonicMs64();
  int printed = 0;
  for (int32_t id = 1; id <= QACL_CVN_ID_MAX && printed < total; ++id) {
    const qc_site_t& s = g.site[id];
    if (s.state == SiteState::DISCONNECTED) continue;
    // since_ms is set anew when an open is sent, when it passes and when a release is sent, so the
    // figure can be the age of the current phase. 95400 ms prints as 95; an unset time prints as
    // 0.
    const int since = s.since_ms ? static_cast<int>((now - s.since_ms) / 1000) : 0;
    spy_log(g_key, SPY_CONSOLE, "   CVN-ID: %3d status: %-13s app_ref#: %6d conn-since: %d sec.",
            id, to_string(s.state), s.app_ref, since);
    ++printed;
  }
  spy_log(g_key, SPY_CONSOLE, "********************* QC Status End ***********************");
  // Posted after the last line, so whoever waits on the semaphore finds the listing finished.
  XS_POST(qc_cmd_sem);
}

// ---- configuration changes

enum class Change { Addition, Deletion, Modification };

// Copies the record a change signal carries; false after a log line when it is short.
template <class T>
bool carried(const NhEvent_t& e, T* out) {
  // A payload longer than the structure is accepted and its surplus ignored. On a short one the
  // output stays unset, so callers must test the result first.
  if (e.length < sizeof(T)) {
    SPY_LOG(g_key, SPY_MINOR, "NH signal 0x%04X with %u data bytes - too short, ignored", e.signo,
            e.length);
    return false;
  }
  memcpy(out, nhEventData(&e), sizeof(T));
  return true;
}

void site_changed(const NhEvent_t& e, uint32_t mods) {
  QcnfCvnConnect_t c;
  if (!carried(e, &c) || c.id < 1 || c.id > QACL_CVN_ID_MAX) return;
  // Added wins over deleted when both bits are set, and a signal with neither counts as a
  // modification.
  const Change kind = (mods & QCNF_MOD_CVN_CONNECT_ADDED)     ? Change::Addition
                      : (mods & QCNF_MOD_CVN_CONNECT_DELETED) ? Change::Deletion
                                                              : Change::Modification;
  static const char* const kSignal[] = {"NH_CREATED", "NH_DELETED", "NH_MODIFIED"};
  SPY_LOG(g_key, SPY_NORMAL,
          "signal %s received. cvn_id:%d name:%s description:%s domain1:%s domain2:%s "
          "username:%s flags:0x%X",
          kSignal[static_cast<int>(kind)], c.id, c.name, c.description, c.domain1, c.domain2,
          c.user, c.flags);
  if (g_state.status != TaskStatus::STARTED) {
    // Only a copy still queued after the stop deregistered; the next start reads anew.
    SPY_LOG(g_key, SPY_NORMAL, "CVN[%03d]%stask status %s - change not followed", c.id, kPad,
            Qacl::to_string(g_state.status));
    return;
  }
  const int32_t id = c.id;
  qc_site_t& s = site(id);
  // The store's record as it is now: the carried copy may be older than qc's own later
  // writes (its standby address, its connection bits), which must not come back.
  QcnfCvnConnect_t now;
  // A deletion keeps the carried copy, since the store is not expected to hold the record any
  // more. The carried copy also stands when the store has no matching record.
  if (kind != Change::Deletion && qcnf_get_cvn_connect(&now, id, 1) == 1 && now.id == id) c = now;
  // The new record goes into the copy not in use, so a session under way keeps the one it was
  // opened with until the copies are switched.
  s.other() = c;
  const bool enabled = (c.flags & QCNF_CVN_ENABLED) != 0;
  // Only the domain in use matters to the session. For a site on domain1, a change of domain2
  // alone, or of the name, leaves relevant false.
  const uint32_t domain =
      s.on_domain2() ? QCNF_MOD_CVN_CONNECT_DOMAIN2 : QCNF_MOD_CVN_CONNECT_DOMAIN1;
  const bool relevant =
      (mods & (domain | QCNF_MOD_CVN_CONNECT_USER | QCNF_MOD_CVN_CONNECT_PASSWORD)) != 0;
  // enabled was computed before this line and may still be true for a deletion, which is why the
  // cases below test for Deletion before looking at it.
  if (kind == Change::Deletion) s.other().flags &= ~QCNF_CVN_ENABLED;
  switch (s.state) {
    // No session uses the current copy, so the new one takes over immediately and flags about a
    // pending close lose their meaning. An enabled site is then opened after any addition or
    // modification, relevant or not.
    case SiteState::DISCONNECTED:
      s.switch_copy();
      s.clear(UPDATE_PENDING | CLOSE_AFTER_OPEN | REOPEN_AFTER_CLOSE);
      if (kind == Change::Addition) {
        // A new site, perhaps in the slot of a deleted one: nothing learned of that one
        // holds for it (its domain first, its type).
        s.clear(USE_DOMAIN2 | PING_PENDING | PURGE);
        s.type = SiteType::NONE;
      }
      if (kind == Change::Deletion)
        s.clear(PURGE);
      else if (enabled)
        (void)send_open_req(id);
      break;
    // Nothing is sent while the open is unanswered. The flags wait for open_passed(), where PURGE
    // sends a release of the control state and CLOSE_AFTER_OPEN, without PURGE, a close.
    case SiteState::CONNECTING:
      s.set(UPDATE_PENDING);
      if (kind == Change::Addition) {
        s.set(CLOSE_AFTER_OPEN);
        s.set(REOPEN_AFTER_CLOSE, enabled);
      } else if (kind == Change::Deletion) {
        s.set(CLOSE_AFTER_OPEN | PURGE);
        s.clear(REOPEN_AFTER_CLOSE);
      } else {
        // A relevant change made earlier during the same open still closes and reopens.
        s.set(CLOSE_AFTER_OPEN, s.has(CLOSE_AFTER_OPEN) || !enabled || relevant);
        // Example: a password change sets both flags; a following name change is not relevant but
        // keeps both, so the site still reopens with the new password. Disabling the site clears
        // the reopen.
        s.set(REOPEN_AFTER_CLOSE, enabled && (relevant || s.has(REOPEN_AFTER_CLOSE)));
      }
      break;
    case SiteState::CONNECTED:
      s.set(UPDATE_PENDING);
      if (kind == Change::Addition) {
        // An addition means the slot now belongs to a new record, so the old session is closed
        // whatever the modification bits say.
        s.clear(CLOSE_AFTER_OPEN);
        s.set(REOPEN_AFTER_CLOSE, enabled);
        qc_send_close_req(id);
      } else if (kind == Change::Deletion) {
        s.set(CLOSE_AFTER_OPEN | PURGE);
        s.clear(REOPEN_AFTER_CLOSE);
        // A deleted site is released before it is closed: this moves it to DISCONNECTING, and
        // process_set_hvn_control_state_res() sends the close when the answer is an error or
        // anything but Connected.
        qc_send_set_hvn_control_state_req(id, QaclHVNControlStateType_t::NoHVNControl);
      } else {
        s.clear(CLOSE_AFTER_OPEN | REOPEN_AFTER_CLOSE);
        // Host, user and password go out in the open request, so a change to them needs a new
        // session. Other changes leave the connection up with the update pending.
        if (!enabled || relevant) {
          s.set(REOPEN_AFTER_CLOSE, enabled);
          qc_send_close_req(id);
        }
      }
      break;
    // The session is already ending, so no request is sent; the change only decides whether the
    // site opens again afterwards. The latest change wins.
    case SiteState::DISCONNECTING:
      s.set(UPDATE_PENDING);
      s.clear(CLOSE_AFTER_OPEN);
      if (kind == Change::Deletion)
        s.clear(REOPEN_AFTER_CLOSE | PURGE);
      else
        s.set(REOPEN_AFTER_CLOSE, enabled);
      break;
  }
}

void system_changed(const NhEvent_t& e, uint32_t mods) {
  if (!(mods & QCNF_MOD_SYS_SARI)) return;
  QcnfSysParams_t sys;
  if (!carried(e, &sys)) return;
  SPY_LOG(g_key, SPY_NORMAL, "signal NH_MODIFIED received. SARI updated: %02X%02X%02X%02X%02X",
          sys.sari[0], sys.sari[1], sys.sari[2], sys.sari[3], sys.sari[4]);
  // Only the start that waited for a SARI loads the sites: a later change (a copy still
  // queued) must not drop the table of sessions that are open.
  if (sys.sari[0] == 0 || !g_state.sari_registered) return;
  deregister_group(QCNF_SYS_PARAMS, &g_state.sari_registered, "SARI");
  load_sites();
}

// ---- dispatch by signal number

template <class T>
const T& as(const void* sig) {
  // A plain cast without a length check: the caller has to know that the signal covers T, as
  // on_hvn_init() and the size test in on_qacl() establish for theirs.
  return *static_cast<const T*>(sig);
}

void on_hvn_init(const DossSignal_t& sig) {
  // Stored before the start, because load_sites() opens sites inside that call and send_open_req()
  // picks port 12622 with TLS or 12621 without. A signal too short for the field keeps the
  // previous setting and still starts the task.
  if (dossSignalLength(&sig) >= sizeof(HvnInitSignal_t))
    g_state.tls = as<HvnInitSignal_t>(&sig).ssl != 0;
  process_start("HVN_INIT");
}
void on_hvn_term() { process_stop("HVN_TERM"); }
void on_other_supervisor(const DossSignal_t& sig) {
  SPY_LOG(g_key, SPY_MINOR, "             SIGNO(%04X) Unknown signal received", sig.signo);
}
void on_start_cmd() { process_start("QC_START_CMD"); }
void on_stop_cmd() { process_stop("QC_STOP_CMD"); }
void on_status_cmd() { print_status(); }
void on_cmd_req(const DossSignal_t& sig) {
  SPY_LOG(g_key, SPY_MINOR, "ignoring received %s signal", qc_signo_to_string(sig.signo));
}
void on_keepalive(const DossSignal_t& sig) {
  // Acts only on a signal that matches the timer currently held in g_state, not on the signal
  // number alone.
  if (dossIsTimerSignal(&g_state.keepalive, &sig)) process_keepalive_timer();
}
void on_check(const DossSignal_t& sig) {
  if (dossIsTimerSignal(&g_state.check, &sig)) process_check_connections_timer();
}
void on_cvn_update(const QcCvnUpdate_t& update) {
  const int32_t id = update.cvn_id;
  SPY_LOG(g_key, SPY_FUNC, "process_close_cvn_connection_on_error(cvn_id:%d)", id);
  if (id < 1 || id > QACL_CVN_ID_MAX) return;
  const SiteState st = site(id).state;
  // A DISCONNECTED site has no session to close, and a DISCONNECTING one is already on its way
  // down.
  if (st == SiteState::CONNECTING || st == SiteState::CONNECTED) qc_send_close_req(id);
}
void on_nh_change(const NhEvent_t& e) {
  // carried() relies on the length field inside the event, so a signal shorter than the event's
  // computed size is dropped before that field is used.
  if (e.comp != NH_COMP_CNF || dossSignalLength(&e) < nhEventSize(&e)) return;
  if (e.group == QCNF_SYS_PARAMS) system_changed(e, e.mod_flags[0]);
  if (e.group == QCNF_CVN_CONNECT_PARAMS) site_changed(e, e.mod_flags[0]);
}
void on_other_nh(const DossSignal_t& sig) {
  SPY_LOG(g_key, SPY_MINOR, "ignoring received %d signal", static_cast<int>(sig.signo));
}

// QACL answers and events, by number, with the size of their structure.
struct Answer {
  uint32_t signo;
  // The least length accepted; a longer signal passes.
  size_t size;
  void (*fn)(int32_t id, const void* sig);
};
// A further QACL answer needs an entry here rather than a row in kRows, where one row sends the
// whole QACL range to on_qacl(). The close event passes on just the identifier, though its size is
// checked like the others.
const Answer kAnswers[] = {
    {QACL_OPEN_RES, sizeof(QaclOpenResponse_t),
     [](int32_t id, const void* s) { process_open_res(id, as<QaclOpenResponse_t>(s)); }},
    {QACL_SETHVNCONTROLSTATE_RES, sizeof(QaclSetHVNControlStateResponse_t),
     [](int32_t id, const void* s) {
       process_set_hvn_control_state_res(id, as<QaclSetHVNControlStateResponse_t>(s));
     }},
    {QACL_CLOSE_RES, sizeof(QaclCloseResponse_t),
     [](int32_t id, const void* s) { process_close_res(id, as<QaclCloseResponse_t>(s)); }},
    {QACL_PING_RES, sizeof(QaclPingResponse_t),
     [](int32_t id, const void* s) { process_ping_res(id, as<QaclPingResponse_t>(s)); }},
    {QACL_CLOSE_EVT, sizeof(QaclCloseEvent_t),
     [](int32_t id, const void*) { process_close_evt(id); }},
};

void on_qacl(const QaclEventCommon_t& head) {
  const uint32_t signo = head.signo;
  const void* sig = &head;
  const bool event = qacl_is_event(signo);
  // Both heads begin with the signal number and the CVN identifier.
  const int32_t id = head.cvn_id;
  // Tested before any handler runs, because they use the identifier to index the site table.
  if (id < 1 || id > QACL_CVN_ID_MAX) return;
  for (const Answer& a : kAnswers) {
    if (a.signo != signo) continue;
    if (dossSignalLength(sig) < a.size) {
      SPY_LOG(g_key, SPY_MINOR, "CVN[%03d]%s%s of %zu bytes too short, dropped", id, kPad,
              Qacl::signo_to_string(signo), dossSignalLength(sig));
      return;
    }
    a.fn(id, sig);
    return;
  }
  // The two cases are logged apart because the application reference is read from the response
  // head, which an event does not have.
  if (event)
    SPY_LOG(g_key, SPY_NORMAL, "CVN[%03d]%sunknown QACL event signal %s received", id, kPad,
            Qacl::signo_to_string(signo));
  else
    SPY_LOG(g_key, SPY_NORMAL, "APP[%05d] <= CVN[%03d]   unknown QACL response signal %s received",
            as<QaclResponseCommon_t>(sig).app_ref, id, Qacl::signo_to_string(signo));
}

const DossTaskRow kRows[] = {
    dossRow<on_hvn_init>(HVN_INIT),
    dossRow<on_hvn_term>(HVN_TERM),
    dossRow<on_other_supervisor>(HVN_START_CMD).upto(HVN_TERM_TIMER),
    dossRow<on_cmd_req>(QC_CMD_REQ),
    dossRow<on_start_cmd>(QC_START_CMD),
    dossRow<on_stop_cmd>(QC_STOP_CMD),
    dossRow<on_status_cmd>(QC_STATUS_CMD),
    dossRow<on_keepalive>(QC_KEEPALIVE_TIMER),
    dossRow<on_check>(QC_CHECKCONNECTIONS_TIMER),
    dossRow<on_cvn_update>(QC_CVN_UPDATE),
    dossRow<on_nh_change>(NH_CREATED).upto(NH_MODIFIED),
    dossRow<on_other_nh>(NH_SIGNAL_FIRST).upto(NH_SIGNAL_LAST),
    dossRow<on_qacl>(QACL_SIGNAL_RES_FIRST).upto(QACL_SIGNAL_EVT_LAST - 1),
};
// QACL hands the sites' keepalive answers over on its own thread while this task is idle.
DossTaskInline g_inline;

// The start and the stop are answered when the task status gets there.
const DossTask kTask = {
    .key = &g_key,
    .queue = &qc_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "signal 0x%04X of %zu bytes too short, dropped"},
    .unknown = {SPY_NORMAL, "                  unknown signal received: 0x%08x"},
    .inline_gate = &g_inline,
};

void qc_task(void*) {
  SPY_LOG(g_key, SPY_NORMAL, "%s started", "qc_task");
  SPY_LOG(g_key, SPY_FUNC, "qc_task_init()");
  dossTaskRun(kTask);
}

}  // namespace

State& state() { return g_state; }
int key() { return g_key; }

// The names are indexed by the enum value, so their order must follow it: 2 gives CONNECTED. The
// assertion catches a state added without a name.
const char* to_string(SiteState s) {
  static constexpr const char* kNames[] = {"DISCONNECTED", "CONNECTING", "CONNECTED",
                                           "DISCONNECTING"};
  const auto i = static_cast<size_t>(s);
  DOSS_ASSERT(i < sizeof kNames / sizeof kNames[0]);
  return kNames[i];
}

const char* to_string(SiteType t) {
  static constexpr const char* kNames[] = {"NONE", "RFP", "PC"};
  const auto i = static_cast<size_t>(t);
  DOSS_ASSERT(i < sizeof kNames / sizeof kNames[0]);
  return kNames[i];
}

// State changes have to go through here, because print_status() and stopped_when_idle() rely on
// the counts rather than on a walk through the table.
void set_state(int32_t id, SiteState to) {
  qc_site_t& s = site(id);
  // A repeated request for the same state returns here and leaves the counts untouched.
  if (s.state == to) return;
  SPY_LOG(g_key, SPY_FUNC, "CVN[%03d]%sstate %s => %s", id, kPad, to_string(s.state),
          to_string(to));
  int32_t* count = g_state.count;
  // DISCONNECTED is not counted. Going from CONNECTING to CONNECTED lowers count[1] and raises
  // count[2]; the first open of a site only raises count[1].
  if (s.state != SiteState::DISCONNECTED) --count[static_cast<int>(s.state)];
  if (to != SiteState::DISCONNECTED) ++count[static_cast<int>(to)];
  DOSS_ASSERT(count[1] >= 0 && count[2] >= 0 && count[3] >= 0);
  s.state = to;
}

void qc_change_task_status(TaskStatus to) {
  State& g = g_state;
  if (to == g.status) return;
  SPY_LOG(g_key, SPY_NORMAL, "task status %s => %s", Qacl::to_string(g.status),
          Qacl::to_string(to));
  // Set before the acknowledgements, since process_start() below would ignore the restart if the
  // status were not yet STOPPED.
  g.status = to;
  if (to == TaskStatus::STARTED) {
    SPY_LOG(g_key, SPY_NORMAL, "sending HVN_INIT_ACK signal to %s - %d CVNs connected.", "MAIN",
            g.count[static_cast<int>(SiteState::CONNECTED)]);
    hvn_send_header(HVN_INIT_ACK, qc_queue, "QC");
  } else if (to == TaskStatus::STOPPED) {
    SPY_LOG(g_key, SPY_NORMAL, "sending HVN_TERM_ACK signal to %s", "MAIN");
    hvn_send_header(HVN_TERM_ACK, qc_queue, "QC");
    if (g.start_after_stop) {
      // Cleared first so that the remembered start happens once. process_start() runs inside this
      // call and may refill the site table, so callers should not go on using what they read from
      // it earlier.
      g.start_after_stop = false;
      process_start("HVN_INIT");
    }
  }
}

// Called at the end of handlers that may have ended the last session, such as process_open_res().
// Outside STOPPING it does nothing, so it may be called freely.
void stopped_when_idle() {
  const State& g = g_state;
  if (g.status == TaskStatus::STOPPING && g.count[1] == 0 && g.count[2] == 0 && g.count[3] == 0)
    qc_change_task_status(TaskStatus::STOPPED);
}

}  // namespace qc

const char* qc_signo_to_string(uint32_t signo) {
  static constexpr const char* kNames[] = {"QC_CMD_REQ",         "QC_START_CMD",
                                           "QC_STOP_CMD",        "QC_STATUS_CMD",
                                           "QC_KEEPALIVE_TIMER", "QC_CHECKCONNECTIONS_TIMER",
                                           "QC_CVN_UPDATE"};
  // A number outside the range gives null, which a caller must handle before printing. Inside it,
  // the offset from QC_CMD_REQ picks the name, so the table must follow the order of the signal
  // numbers.
  if (signo < QC_CMD_REQ || signo > QC_SIGNAL_LAST) return nullptr;
  return kNames[signo - QC_CMD_REQ];
}

// The words are turned into signals to the qc queue, so the work is done by the task's handlers
// and not by the console's caller.
void qc_cmd(int argc, char** argv) {
  SPY_LOG(qc::key(), SPY_FUNC, "qc_cmd()");
  static const console_task_word_t kWords[] = {
      {"start", "start HVN open/close connections task ", QC_START_CMD, false},
      {"stop", "stop  HVN open/close connections task ", QC_STOP_CMD, false},
      {"status", "status of connections", QC_STATUS_CMD, true},
      {nullptr, nullptr, 0, false},
  };
  static const console_task_cmd_t kCommand = {
      "qc",
      "QC-cmd Version 1.0 (21. 11. 11) usage:",
      "QC",
      &qc::qc_cmd_sem,
      [](uint32_t signo) { dossSendSignal(qc_queue, dossAllocSig<DossSignal_t>(signo)); },
      kWords};
  console_task_command(argc, argv, kCommand);
}

void qcInit() {
  // The key comes first because the queue creation and the log line below use it.
  qc::g_key = spy_register_key("QC", SPY_MINOR);
  (void)XqCreateNamed("QC", 0, &qc_queue, qc::g_key);
  // A failure is logged and initialisation goes on.
  if (XsCreate("QC_cmd", 0, &qc::qc_cmd_sem) != KXP_OK)
    SPY_LOG(qc::g_key, SPY_MAJOR, "semaphore %s not created", "QC_cmd");
}

void qcStart() {
  (void)XtCreateNamed("QC", 30, qc::qc_task, nullptr, &qc::g_task, qc::g_key);
  console_register_cmd("qc", qc_cmd, "qc related commands");
}
