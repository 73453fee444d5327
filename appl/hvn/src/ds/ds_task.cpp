// The DS task: module entries, the signal loop under the two mutexes, the dispatch of every
// signal of the DS queue, the supervisor's start and stop, the data timer and the tick.
#include <atomic>
#include <deque>
#include <memory>
#include <type_traits>

#include "console.h"
#include "doss_task.h"
#include "ds.h"
#include "ds_cmd.h"
#include "ds_internal.h"
#include "ds_ntf.h"
#include "ds_qcnf.h"
#include "ds_rh.h"
#include "ds_store.h"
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

const hvn::settings::LimitSetting kHeldSiteBytes{
    "ds_held_site_bytes", 256ULL << 10, 1ULL << 30,
    "bytes of one site's events kept while data synchronisation is stopped"};

XtId_t g_task{};
thread_local bool t_onDsTask = false;
thread_local bool t_holdsInterlock = false;  // "DSvsRH", for RH's queries to check

// ---- signals kept while synchronisation is stopped ("ds stop"), for "ds start"

// Site events are kept up to a budget of bytes per site, so that a site cannot fill the
// memory while DS waits; what goes beyond is left out, counted in a rate-limited line.
struct Held {
  DsSignalPtr signal;
  int32_t site;  // the site whose budget a site event counts in; -1 for any other signal
};
std::deque<Held> g_held;
uint64_t g_heldSiteBytes[DS_CVN_MAX + 1];
const char* const kHeldLines[] = {"site event left out while DS is stopped"};
SpyPeerRate g_heldRate(kHeldLines, 1, "CVNID[%03d]");

// The site an event came from, 0 for an id out of range.
int32_t event_site(const QaclEventCommon_t& event) {
  const int32_t id = event.cvn_id;
  return id >= 1 && id <= static_cast<int32_t>(DS_CVN_MAX) ? id : 0;
}

uint64_t held_bytes(const void* signal) {
  return dossSignalLength(signal) + DOSS_LANE_SIGNAL_OVERHEAD;
}

void hold(DsSignalPtr signal, int32_t site) {
  if (site >= 0) {
    const uint64_t bytes = held_bytes(signal.get());
    const uint64_t budget = kHeldSiteBytes.value();
    if (g_heldSiteBytes[site] + bytes > budget) {
      if (spy_enabled(dsLogKey, SPY_MINOR) && g_heldRate.admit(dsLogKey, SPY_MINOR, site, 0))
        SPY_LOG(dsLogKey, SPY_MINOR,
                "CVNID[%03d] %s left out: %llu bytes of its events are kept while DS is stopped",
                static_cast<int>(site), Qacl::signo_to_string(dossSignalNo(signal.get())),
                static_cast<unsigned long long>(g_heldSiteBytes[site]));
      return;
    }
    g_heldSiteBytes[site] += bytes;
  }
  g_held.push_back({std::move(signal), site});
}

template <class T>
void hold(DossSignalOwned<T> signal) {
  int32_t site = -1;
  if constexpr (std::is_same_v<T, QaclEventCommon_t>)
    if (qacl_is_event(signal->signo)) site = event_site(*signal);
  hold(DsSignalPtr(signal.release()), site);
}

DsSignalPtr unhold() {
  Held h = std::move(g_held.front());
  g_held.pop_front();
  if (h.site >= 0) g_heldSiteBytes[h.site] -= held_bytes(h.signal.get());
  return std::move(h.signal);
}

void drop_held() {
  g_held.clear();
  for (uint64_t& b : g_heldSiteBytes) b = 0;
}

// ---- the supervisor's signals

// A started DS only answers again: the supervisor waits for every HVN_INIT it sends.
DossAck on_init(const HvnInitSignal_t& init) {
  if (dsDB.initialised) return DossAck::now;
  SPY_LOG(dsLogKey, SPY_NORMAL, "    receiving            HVN_INIT");
  dsDB_init();
  // A supervisor's signal without the connection settings leaves TLS on.
  const auto* whole = dossSignalAs<HvnInitSignal_t>(&init);
  dsDB.tls = !whole || whole->ssl != 0;
  dsNh_register();
  dsQcnf_loadSites();
  dsQcnf_loadEntries();
  dsDB_loadTombstones();
  dsDB.initialised = true;
  dsStartSyncTimer(DS_TIMER_NEXT_SYNC);
  return DossAck::now;
}

DossAck on_term() {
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
  return DossAck::now;
}

// ---- the signals of a started DS

// While synchronisation is stopped ("ds stop") the timer goes on (its tick does nothing),
// an answer still frees its site for the next request, and the work that would be lost
// (site events, notifications, RH's orders) is kept for "ds start"; anything else is
// dropped.

void on_response(const QaclResponseCommon_t& r) {
  if (dsDB.stopped) return dsQacl_answeredWhileStopped(&r);
  dsTrc_response(&r);
  (void)dsQacl_handleResponse(&r);
}

// A kind of signal that is kept while synchronisation is stopped.
template <class T, void (*F)(T&)>
void kept(DossSignalOwned<T> s) {
  if (dsDB.stopped) return hold(std::move(s));
  F(*s);
}

void event(QaclEventCommon_t& e) {
  dsTrc_event(&e);
  dsQacl_handlePPCnf_Event(&e);
}

template <class T, void (*F)(const T&)>
void rh_order(T& s) {
  if constexpr (requires { dsTrc_terminateTexts(s); }) dsTrc_terminateTexts(s);
  dsTrc_rh(&s);
  F(s);
}
template <class T, void (*F)(const T&)>
constexpr DossTaskRow rh_row(uint32_t signo) {
  return dossRow<kept<T, rh_order<T, F>>>(signo);
}

template <class T, void (*F)(const T&)>
void notification(T& s) {
  dsTrc_notification(&s, "receiving ");
  F(s);
}
template <class T, void (*F)(const T&)>
constexpr DossTaskRow notification_row(uint32_t first, uint32_t last) {
  return dossRow<kept<T, notification<T, F>>>(first).upto(last);
}

void on_timer(DossSignal_t& signal) {
  // A timer stopped after it fired still delivers: only the current one ticks.
  if (!dossIsTimerSignal(&dsDB.syncTimer, &signal)) return;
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

void on_unknown_ds(DossSignal_t& s) {
  if (!dsDB.stopped) DS_MINOR("Unknown DS signo: SIGNO[%04X]\n", s.signo);
}

void on_unknown(DossSignal_t& s) { DS_MINOR("Unknown signo: SIGNO[%04X]\n", s.signo); }

// Before HVN_INIT only the supervisor's signals are taken; anything else is dropped.
const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT).min(sizeof(uint32_t)).anytime(),
    dossRow<on_term>(HVN_TERM).anytime(),
    dossRow<on_response>(QACL_SIGNAL_RES_FIRST).upto(QACL_SIGNAL_RES_LAST - 1),
    dossRow<kept<QaclEventCommon_t, event>>(QACL_SIGNAL_EVT_FIRST).upto(QACL_SIGNAL_EVT_LAST - 1),
    rh_row<DsRhDeleteDevRequest_t, dsRh_deleteDevRequest>(DS_RH_DELETE_DEV_REQUEST),
    rh_row<DsRhDeleteUsrRequest_t, dsRh_deleteUsrRequest>(DS_RH_DELETE_USR_REQUEST),
    rh_row<DsRhDeleteUsrFixedRequest_t, dsRh_deleteUsrFixedRequest>(DS_RH_DELETE_USR_FIXED_REQUEST),
    rh_row<DsRhReadDevRequest_t, dsRh_readDevRequest>(DS_RH_READ_DEV_REQUEST),
    rh_row<DossSignal_t, dsRh_unrecognized>(DS_RH_READ_DEV_REQUEST + 1).upto(DS_LAST_SIGNAL),
    rh_row<DsRhTransactionEnd_t, dsRh_transactionEnd>(RH_DS_SIGNO_TRANSACTION_END_TO_DS),
    notification_row<DsNtfCvnConn_t, dsQcnf_handleCvnConn>(DS_NTF_CVN_CONN_FIRST,
                                                           DS_NTF_CVN_CONN_LAST),
    notification_row<DsNtfRecord_t, dsQcnf_handleRecord>(DS_NTF_DEV_FIRST, DS_NTF_USR_LAST),
    notification_row<DsNtfPp_t, dsQcnf_handlePp>(DS_NTF_PP_FIRST, DS_NTF_PP_LAST),
    notification_row<DsNtfUsrZcm_t, dsQcnf_handleZcm>(DS_USR_ZCM, DS_NTF_USR_ZCM_LAST),
    notification_row<DsNtfCr_t, dsQcnf_handleRoom>(DS_NTF_CR_FIRST, DS_NTF_CR_LAST),
    dossRow<on_timer>(DS_TIMER_NEXT_SYNC),
    dossRow<on_unknown_ds>(DS_TIMER_LAST),
    dossRow<on_unknown>(0).upto(0xFFFFFFFFu),
};

bool initialised() { return dsDB.initialised; }

const DossTask kTask = {
    .key = &dsLogKey,
    .queue = &ds_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "signal 0x%04X of %zu bytes too short, dropped"},
    .open = initialised,
    .name = "DS",
    .init_answer = {SPY_NORMAL, "    sending              %s"},
    .term_answer = {SPY_NORMAL, "    sending              %s"},
    .answer_in_received = true,
};

// Kept signals are older than the one that comes now.
void replay_held() {
  while (!g_held.empty()) dossTaskHandle(kTask, unhold());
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
  if (signo != HVN_TERM && dsDB.initialised && !dsDB.stopped) replay_held();
  dossTaskHandle(kTask, std::move(signal));
  dsDB.currentSignal = nullptr;
}

void dsStartSyncTimer(uint32_t signo) {
  if (dsDB.syncTimerArmed) dossStopTimer(&dsDB.syncTimer);
  dsDB.syncTimerArmed = false;
  const auto ms = kDsTick.ms();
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
