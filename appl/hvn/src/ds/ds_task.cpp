// The DS task: module entries, the signal loop under the two mutexes, the dispatch of every
// signal of the DS queue, the supervisor's start and stop, the data timer and the tick.
#include <atomic>
#include <deque>
#include <memory>

#include "console.h"
#include "ds.h"
#include "ds_cmd.h"
#include "ds_internal.h"
#include "ds_ntf.h"
#include "ds_qcnf.h"
#include "ds_rh.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_catalogue.h"
#include "spy_peer.h"

XqId_t ds_queue = nullptr;
DsTaskDB dsDB;
int dsLogKey = 0;
XmId_t dsMutexData = nullptr;
XmId_t dsMutexRh = nullptr;

namespace {

XtId_t g_task{};
thread_local bool t_onDsTask = false;
thread_local bool t_holdsInterlock = false;  // "DSvsRH", for RH's queries to check

// ---- signals kept while synchronisation is stopped ("ds stop"), for "ds start"

// Site events are kept up to a budget of bytes per site, so that a site cannot fill the
// memory while DS waits; what goes beyond is left out, counted in a rate-limited line.
std::deque<DsSignalPtr> g_held;
uint64_t g_heldSiteBytes[DS_CVN_MAX + 1];
const char* const kHeldLines[] = {"site event left out while DS is stopped"};
SpyPeerRate g_heldRate(kHeldLines, 1, "CVNID[%03d]");

// The site an event came from, 0 for an id out of range.
uint32_t event_site(const void* event) {
  const int32_t id = static_cast<const QaclEventCommon_t*>(event)->cvn_id;
  return id >= 1 && id <= static_cast<int32_t>(DS_CVN_MAX) ? static_cast<uint32_t>(id) : 0;
}

uint64_t held_bytes(const void* signal) {
  return dossSignalLength(signal) + DOSS_LANE_SIGNAL_OVERHEAD;
}

void hold(DsSignalPtr signal) {
  if (qacl_is_event(dossSignalNo(signal.get()))) {
    const uint32_t site = event_site(signal.get());
    const uint64_t bytes = held_bytes(signal.get());
    const uint64_t budget = hvn::settings::limit(hvn::settings::Limit::ds_held_site_bytes);
    if (g_heldSiteBytes[site] + bytes > budget) {
      if (spy_enabled(dsLogKey, SPY_MINOR) &&
          g_heldRate.admit(dsLogKey, SPY_MINOR, static_cast<int32_t>(site), 0))
        SPY_LOG(dsLogKey, SPY_MINOR,
                "CVNID[%03d] %s left out: %llu bytes of its events are kept while DS is stopped",
                static_cast<int>(site), Qacl::signo_to_string(dossSignalNo(signal.get())),
                static_cast<unsigned long long>(g_heldSiteBytes[site]));
      return;
    }
    g_heldSiteBytes[site] += bytes;
  }
  g_held.push_back(std::move(signal));
}

DsSignalPtr unhold() {
  DsSignalPtr s = std::move(g_held.front());
  g_held.pop_front();
  if (qacl_is_event(dossSignalNo(s.get())))
    g_heldSiteBytes[event_site(s.get())] -= held_bytes(s.get());
  return s;
}

void drop_held() {
  g_held.clear();
  for (uint64_t& b : g_heldSiteBytes) b = 0;
}

// ---- the supervisor's signals

void acknowledge(DsSignalPtr signal, uint32_t ack) {
  SPY_LOG(dsLogKey, SPY_NORMAL, "    sending              %s", hvn_signo_to_string(ack));
  if (dossSignalLength(signal.get()) < sizeof(HvnSignalHeader_t))
    return hvn_send_header(ack, ds_queue, dsDB.taskName);
  // The received signal carries the answer back.
  auto* h = static_cast<HvnSignalHeader_t*>(signal.release());
  h->signo = ack;
  h->queue = ds_queue;
  h->task_name = dsDB.taskName;
  dossSendSignal(hvn_main_queue, h);
}

void on_init(DsSignalPtr signal) {
  SPY_LOG(dsLogKey, SPY_NORMAL, "    receiving            HVN_INIT");
  dsDB_init();
  // A supervisor's signal without the connection settings leaves TLS on.
  const void* init = signal.get();
  dsDB.tls = dossSignalLength(init) < sizeof(HvnInitSignal_t) ||
             static_cast<const HvnInitSignal_t*>(init)->ssl != 0;
  dsNh_register();
  dsQcnf_loadSites();
  dsQcnf_loadEntries();
  dsDB_loadTombstones();
  dsDB.initialised = true;
  dsStartSyncTimer(DS_TIMER_NEXT_SYNC);
  acknowledge(std::move(signal), HVN_INIT_ACK);
}

void on_term(DsSignalPtr signal) {
  SPY_LOG(dsLogKey, SPY_NORMAL, "    receiving            HVN_TERM");
  if (dsDB.initialised) {
    SPY_LOG(dsLogKey, SPY_NORMAL, "      stop all timer");
    if (dsDB.syncTimerArmed) dossStopTimer(&dsDB.syncTimer);
    dsDB.syncTimerArmed = false;
    SPY_LOG(dsLogKey, SPY_NORMAL, "      stop signal processing");
    dsDB.initialised = false;
    // No more notifications for a store that is gone; the next HVN_INIT registers anew.
    dsNh_deregister();
    SPY_LOG(dsLogKey, SPY_NORMAL, "      free db data");
    drop_held();
    dsQacl_dropHeld();
    dsDB_free();
  }
  acknowledge(std::move(signal), HVN_TERM_ACK);
}

// ---- dispatch of a started DS

enum class Group { response, event, rh, notification, timer, unknown_ds };
struct Route {
  uint32_t first, last;  // both included
  size_t min_length;     // what DS reads of the signal
  Group group;
};
constexpr Route kRoutes[] = {
    {QACL_SIGNAL_RES_FIRST, QACL_SIGNAL_RES_LAST - 1, sizeof(QaclResponseCommon_t),
     Group::response},
    {QACL_SIGNAL_EVT_FIRST, QACL_SIGNAL_EVT_LAST - 1, sizeof(QaclEventCommon_t), Group::event},
    {DS_RH_DELETE_DEV_REQUEST, DS_RH_DELETE_DEV_REQUEST, sizeof(DsRhDeleteDevRequest_t), Group::rh},
    {DS_RH_DELETE_USR_REQUEST, DS_RH_DELETE_USR_REQUEST, sizeof(DsRhDeleteUsrRequest_t), Group::rh},
    {DS_RH_DELETE_USR_FIXED_REQUEST, DS_RH_DELETE_USR_FIXED_REQUEST,
     sizeof(DsRhDeleteUsrFixedRequest_t), Group::rh},
    {DS_RH_READ_DEV_REQUEST, DS_RH_READ_DEV_REQUEST, sizeof(DsRhReadDevRequest_t), Group::rh},
    {DS_RH_READ_DEV_REQUEST + 1, DS_LAST_SIGNAL, sizeof(uint32_t), Group::rh},
    {RH_DS_SIGNO_TRANSACTION_END_TO_DS, RH_DS_SIGNO_TRANSACTION_END_TO_DS,
     sizeof(DsRhTransactionEnd_t), Group::rh},
    {DS_NTF_CVN_CONN_FIRST, DS_NTF_CVN_CONN_LAST, sizeof(DsNtfCvnConn_t), Group::notification},
    {DS_NTF_DEV_FIRST, DS_NTF_USR_LAST, sizeof(DsNtfRecord_t), Group::notification},
    {DS_NTF_PP_FIRST, DS_NTF_PP_LAST, sizeof(DsNtfPp_t), Group::notification},
    {DS_USR_ZCM, DS_NTF_USR_ZCM_LAST, sizeof(DsNtfUsrZcm_t), Group::notification},
    {DS_NTF_CR_FIRST, DS_NTF_CR_LAST, sizeof(DsNtfCr_t), Group::notification},
    {DS_TIMER_NEXT_SYNC, DS_TIMER_NEXT_SYNC, sizeof(uint32_t), Group::timer},
    {DS_TIMER_LAST, DS_TIMER_LAST, sizeof(uint32_t), Group::unknown_ds},
};

// The route of a signal; NULL (after a line) for an unknown or a short one.
const Route* route_of(const void* signal) {
  const uint32_t signo = dossSignalNo(signal);
  for (const Route& r : kRoutes) {
    if (signo < r.first || signo > r.last) continue;
    if (dossSignalLength(signal) >= r.min_length) return &r;
    DS_MINOR("signal 0x%04X of %zu bytes too short, dropped", signo, dossSignalLength(signal));
    return nullptr;
  }
  DS_MINOR("Unknown signo: SIGNO[%04X]\n", signo);
  return nullptr;
}

void on_timer(const void* signal) {
  // A timer stopped after it fired still delivers: only the current one ticks.
  if (!dossIsTimerSignal(&dsDB.syncTimer, signal)) return;
  DS_TRACE(SPY_INFO, ({.signo = DS_TIMER_NEXT_SYNC}),
           "                         signal DS_TIMER_NEXT_SYNC received");
  dsDB.syncTimerArmed = false;
  // Armed before the tick runs: ticks follow each other at the period, however long one
  // takes.
  dsStartSyncTimer(DS_TIMER_NEXT_SYNC);
  dsCvn_syncTick();
  dsQacl_durabilityPoint();
  (void)g_heldRate.flush();
}

// Traces the signal and hands it to its handler.
void dispatch(const Route& r, DsSignalPtr signal) {
  void* s = signal.get();
  switch (r.group) {
    case Group::response:
      dsTrc_response(s);
      (void)dsQacl_handleResponse(s);
      return;
    case Group::event:
      dsTrc_event(s);
      return dsQacl_handlePPCnf_Event(s);
    case Group::rh:
      dsTrc_terminateTexts(s);
      dsTrc_rh(s);
      return dsRh_handleSignal(s);
    case Group::notification:
      dsTrc_notification(s, "receiving ");
      return dsQcnf_handleNotification(s);
    case Group::timer:
      return on_timer(s);
    case Group::unknown_ds:
      DS_MINOR("Unknown DS signo: SIGNO[%04X]\n", dossSignalNo(s));
      return;
  }
}

// While synchronisation is stopped: the timer goes on (its tick does nothing), an answer
// still frees its site for the next request, and the work that would be lost (site
// events, notifications, RH's orders) is kept for "ds start"; anything else is dropped.
void while_stopped(const Route& r, DsSignalPtr signal) {
  switch (r.group) {
    case Group::timer:
      return dispatch(r, std::move(signal));
    case Group::response:
      return dsQacl_answeredWhileStopped(signal.get());
    case Group::event:
    case Group::rh:
    case Group::notification:
      return hold(std::move(signal));
    case Group::unknown_ds:
      return;
  }
}

void replay_held() {
  while (!g_held.empty()) {
    DsSignalPtr s = unhold();
    if (const Route* r = route_of(s.get())) dispatch(*r, std::move(s));
  }
}

void lock_interlock() {
  dsLock(dsMutexRh, "DSvsRH");
  t_holdsInterlock = true;
}

void unlock_interlock() {
  t_holdsInterlock = false;
  dsUnlock(dsMutexRh, "DSvsRH");
}

void dsMain(void*) {
  t_onDsTask = true;
  for (;;) {
    DsSignalPtr signal(dossReceiveSignal(ds_queue));
    if (!signal) return;  // the process stops
    SPY_LOG(dsLogKey, SPY_INFO, "DS: wait for RH-DS Mutex...");
    lock_interlock();
    SPY_LOG(dsLogKey, SPY_INFO, "DS: ... RH-DS Mutex reserved");
    SPY_LOG(dsLogKey, SPY_INFO, "DS: wait for ds-data Mutex...");
    dsLock(dsMutexData, "DS");
    SPY_LOG(dsLogKey, SPY_INFO, "DS: ... ds-data Mutex reserved");
    dsDoit(std::move(signal));
    SPY_LOG(dsLogKey, SPY_INFO, "DS:     ds-data Mutex released");
    dsUnlock(dsMutexData, "DS");
    SPY_LOG(dsLogKey, SPY_INFO, "DS:     RH-DS Mutex released");
    unlock_interlock();
  }
}

XmId_t create_mutex(const char* name) {
  XmId_t m = nullptr;
  const int r = XmCreatePI(name, 1, &m);
  if (r != KXP_OK) dossFatalError("DS: mutex %s not created: %s", name, kxp_result_name(r));
  return m;
}

}  // namespace

void dsLock(XmId_t mutex, const char* name) {
  const int r = XmWait(mutex, XT_FOREVER, __func__, __LINE__);
  if (r != KXP_OK) dossFatalError("DS: lock of mutex %s failed: %s", name, kxp_result_name(r));
}

void dsUnlock(XmId_t mutex, const char* name) {
  const int r = XmPost(mutex, 0, __func__, __LINE__);
  if (r != KXP_OK) dossFatalError("DS: unlock of mutex %s failed: %s", name, kxp_result_name(r));
}

void dsRh_beginThread() {
  SPY_LOG(dsLogKey, SPY_FUNC, "RH: wait for RH-DS Mutex...");
  lock_interlock();
  SPY_LOG(dsLogKey, SPY_FUNC, "RH: ... RH-DS Mutex reserved");
}

void dsRh_endThread() {
  SPY_LOG(dsLogKey, SPY_FUNC, "RH:     RH-DS Mutex released");
  unlock_interlock();
}

bool dsRh_holdsInterlock() { return t_holdsInterlock; }

void dsDoit(DsSignalPtr signal) {
  const uint32_t signo = dossSignalNo(signal.get());
  dsDB.currentSignal = signal.get();
  if (signo != DS_TIMER_NEXT_SYNC) dsDB_stepBreak();
  if (signo == HVN_TERM) {
    on_term(std::move(signal));
  } else if (!dsDB.initialised) {
    if (signo == HVN_INIT) on_init(std::move(signal));
    // anything else before HVN_INIT is dropped
  } else {
    if (!dsDB.stopped) replay_held();  // kept signals are older than this one
    if (signo == HVN_INIT) {
      // A started DS only answers again: the supervisor waits for every HVN_INIT it sends.
      acknowledge(std::move(signal), HVN_INIT_ACK);
    } else if (const Route* r = route_of(signal.get())) {
      if (dsDB.stopped)
        while_stopped(*r, std::move(signal));
      else
        dispatch(*r, std::move(signal));
    }
  }
  dsDB.currentSignal = nullptr;
}

void dsStartSyncTimer(uint32_t signo) {
  if (dsDB.syncTimerArmed) dossStopTimer(&dsDB.syncTimer);
  dsDB.syncTimerArmed = false;
  const auto ms = hvn::settings::duration_ms(hvn::settings::Duration::ds_tick);
  dossStartMsgTimer(ds_queue, static_cast<int>(ms), dossAllocSig<DossSignal_t>(signo),
                    &dsDB.syncTimer);
  dsDB.syncTimerArmed = dsDB.syncTimer != nullptr;
}

size_t dsTask_heldSignals() { return g_held.size(); }
bool dsTask_isCurrent() { return t_onDsTask; }

void ds_test_tick() {
  lock_interlock();
  dsLock(dsMutexData, "DS");
  dsCvn_syncTick();
  dsQacl_durabilityPoint();
  dsUnlock(dsMutexData, "DS");
  unlock_interlock();
}

void dsInit() {
  dsLogKey = spy_register_key("DS", SPY_MINOR);
  (void)XqCreateNamed("DS", 0, &ds_queue, dsLogKey);
  // Here, not in the task: RH takes "DSvsRH" from its own task, which may run first.
  if (!dsMutexRh) dsMutexRh = create_mutex("DSvsRH");
  if (!dsMutexData) dsMutexData = create_mutex("DS");
  dsDB.stopped = false;
  dsDB.notificationCounter = 0;
  dsDB.initialised = false;
  dsDB.currentSignal = nullptr;
  dsDB.syncTimer = nullptr;
  dsDB.syncTimerArmed = false;
  // QACL and NH come earlier in the module table, so their queues exist now; RH gave its
  // queue when it registered its queries.
  dsDB.dsQueue = ds_queue;
  dsDB.qaclQueue = qacl_queue;
  dsDB.nhQueue = nh_queue;
}

void dsStart() {
  (void)XtCreateNamed("DS", static_cast<uint8_t>(dsDB.priority), dsMain, nullptr, &g_task,
                      dsLogKey);
  console_register_cmd("ds", ds_cmd, "ds related commands");
}
