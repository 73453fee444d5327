// The roaming transaction base (see rh_trans.h).
#include "rh_trans.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "ds.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_final.h"
#include "rh_permloop.h"
#include "rh_trace.h"

// Defaults in milliseconds, reached through kTimerDurations. The exit time bounds a wait for a
// site; the three finish times decide how long a completed transaction stays in memory for late
// answers.
const hvn::settings::DurationSetting kRhExit{"rh_exit", 32000,
                                             "roaming: a transaction waiting this long ends"};
const hvn::settings::DurationSetting kRhFinishShort{
    "rh_finish_short", 2000, "roaming: a finished transaction is deleted after this long"};
const hvn::settings::DurationSetting kRhFinishMid{
    "rh_finish_mid", 10000, "roaming: a released transaction is deleted after this long"};
const hvn::settings::DurationSetting kRhFinishLong{
    "rh_finish_long", 15000, "roaming: a transaction expecting a final answer is kept this long"};

namespace {

// Indexed by the enum value. The assertion below catches a missing name but not two swapped ones,
// so a new type must be inserted at its enum position.
constexpr const char* kTypeNames[] = {
    "NONE",   "SUBSCR",        "UNSUBSCR",    "ATTACH", "ALREADY_MOVED", "DEVICE_TOGGLE",
    "DETACH", "LOGIN_UNKNOWN", "LOGIN_KNOWN", "LOGOUT", "LOCKED_DEVICE"};
static_assert(std::size(kTypeNames) == static_cast<size_t>(rhTransType::count_));

constexpr const char* kStateNames[] = {"WAIT",
                                       "IDLE",
                                       "WAIT_F_LOCAL_ID",
                                       "WAIT_FOR_UAK",
                                       "WAIT_F_UAK_WAIT",
                                       "WAIT_FOR_DATA",
                                       "WAIT_FOR_AUTH",
                                       "WAIT_FOR_IDLE",
                                       "WAIT_FOR_INIT",
                                       "WAIT_FOR_ACK",
                                       "WAIT_FOR_COMPL",
                                       "WAIT_F_UNSUBSCR",
                                       "WAIT_FOR_DEL",
                                       "RELEASED",
                                       "TIMEOUT",
                                       "FINISHED"};
static_assert(std::size(kStateNames) == static_cast<size_t>(rhTransState::count_));

constexpr const char* kEventNames[] = {
    "CREATE",   "RE_CREATE",   "REACTIVATE", "CONTINUE",      "DELETE",    "TIMER",
    "FINISH",   "FAILED",      "ATTACH",     "LOGIN",         "LOCAL_DAT", "USR_DAT",
    "DETACH",   "UNLINK",      "LINKED",     "ROAMING",       "MOVED",     "SUBSC_CNF",
    "UNSUBSCR", "DELETED_DEV", "EXCEPTION",  "EVENT_CVN_CONN"};
static_assert(std::size(kEventNames) == static_cast<size_t>(rhTransEvent::count_));

// A negative value becomes a huge index in the cast and ends at "?", so a corrupt value can still
// be traced.
template <size_t N, class E>
const char* name_of(const char* const (&table)[N], E value) {
  const auto i = static_cast<size_t>(value);
  return i < N ? table[i] : "?";
}

// Indexed by rhTimer, so the order must match that enum. The first slot is null and must not be
// dereferenced.
constexpr const hvn::settings::DurationSetting* kTimerDurations[] = {nullptr,  // keep
                                                                     &kRhExit, &kRhFinishShort,
                                                                     &kRhFinishMid, &kRhFinishLong};

// RELEASED is left out: such a transaction still waits for its finish timer, while these two
// states ask for the deletion at once.
bool ends(rhTransState s) { return s == rhTransState::TIMEOUT || s == rhTransState::FINISHED; }

}  // namespace

const char* rhTransTypeName(rhTransType t) { return name_of(kTypeNames, t); }
const char* rhTransStateName(rhTransState s) { return name_of(kStateNames, s); }
const char* rhTransEventName(rhTransEvent e) { return name_of(kEventNames, e); }

rhTimeStamps rhTimeStamps_none() { return rhTimeStamps{}; }

// The stamp of an absent half stays 0, so its value argument has no effect.
rhTimeStamps rhTimeStamps_admin(bool usrPresent, int32_t usrAdmin, bool devPresent,
                                int32_t devAdmin) {
  rhTimeStamps ts{};
  if (usrPresent) ts.w[rhTimeStamps::usrAdmin] = usrAdmin;
  if (devPresent) ts.w[rhTimeStamps::devAdmin] = devAdmin;
  return ts;
}

// A failed lookup and an id below 1 both give 0, which callers must take as "site not known".
uint32_t rh_util_getCvnIdByPari(const uint8_t pari[4]) {
  QcnfCvnConnect_t cvn{};
  if (qcnf_get_cvn_connect_by_dect_pari(&cvn, pari) != RV_OK || cvn.id < 1) return 0;
  return static_cast<uint32_t>(cvn.id);
}

// `keep` has no duration. The 0 is no timeout to start a timer with; setState() tests for `keep`
// before it gets here.
int rh_timerMs(rhTimer t) {
  if (t == rhTimer::keep) return 0;
  return static_cast<int>(kTimerDurations[static_cast<int>(t)]->ms());
}

// cvnId_ is 0 when the PARI belongs to no known site. The constructor arms no timer and sends
// nothing; that begins with continueTransaction() or setState().
rhClssTrans::rhClssTrans(rhTransType type, const rhTransKeyData& key, const rhRoamingData& roaming,
                         const uint8_t pari[4])
    : key_(key), roaming_(roaming), cvnId_(rh_util_getCvnIdByPari(pari)), type_(type) {
  memcpy(pari_, pari, sizeof pari_);
  // The texts are traced and used as keys: ended within their fields whatever came in.
  key_.ipei[sizeof key_.ipei - 1] = '\0';
  key_.number[sizeof key_.number - 1] = '\0';
  key_.loginId[sizeof key_.loginId - 1] = '\0';
  // Set before the early returns below: anything added after them would be skipped when tracing is
  // off or the record cannot be read.
  permanent_ = key.permanent != 0;
  // The central record is read only for these lines.
  if (!spy_enabled(rhLogKey, SPY_MINOR)) return;
  const int ppn = static_cast<int>(key_.globPPN);
  QcnfPp_t pp{};
  if (qcnf_get_pp(&pp, key_.globPPN, 0) != RV_OK) {
    RH_TRACE(SPY_MINOR, ppn, cvnId_, 0, " rhClssTrans::rhClssTrans: there are no data to debug");
    return;
  }
  if (pp.usr.uid == 0)
    RH_TRACE(SPY_NORMAL, ppn, cvnId_, 0,
             "    dev time stamps: admin= %d  roam= %d subs= %d rel =%d", pp.dev.ts_admin,
             pp.dev.ts_roaming, pp.dev.ts_subscr, pp.dev.ts_relation);
  else
    RH_TRACE(SPY_NORMAL, ppn, cvnId_, 0,
             "    dev time stamps: admin= %d  roam= %d subs= %d rel =%d // uid_sec=%d:: usr time "
             "stamps: admin= %d rel =%d",
             pp.dev.ts_admin, pp.dev.ts_roaming, pp.dev.ts_subscr, pp.dev.ts_relation,
             pp.usr.uid_sec, pp.usr.ts_admin, pp.usr.ts_roaming);
}

// A lock entry has no PARI and no roaming data: the site is given by id, and the local ids come
// from dsMap instead of a site's report. Null texts become empty and long ones are cut to their
// fields.
rhClssTrans::rhClssTrans(uint32_t globPPN, uint32_t globUID, const char* ipei, const char* number,
                         uint32_t cvnId, uint32_t actualSite, bool permanent)
    : cvnId_(cvnId), type_(rhTransType::LOCKED_DEVICE) {
  key_.globPPN = globPPN;
  key_.globUID = globUID;
  snprintf(key_.ipei, sizeof key_.ipei, "%s", ipei ? ipei : "");
  snprintf(key_.number, sizeof key_.number, "%s", number ? number : "");
  lockSite_ = cvnId;
  actualSite_ = actualSite;
  permanent_ = permanent;
  locPPN_ = dsMap_GetCVNlocalPPN(cvnId, globPPN);
  locUID_ = dsMap_GetCVNlocalUID(cvnId, globUID);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " LOCKED: dev=%d with uid=%d on actual cvnId=%d",
           static_cast<int>(globPPN), static_cast<int>(globUID), static_cast<int>(actualSite));
}

// The loop and the collector both hold a pointer to this object, so they go first. Both timers are
// then stopped, so that none runs on for a transaction that no longer exists.
rhClssTrans::~rhClssTrans() {
  permLoop_.reset();
  collector_.reset();
  if (exitTimer_) dossStopTimer(&exitTimer_);
  if (finishTimer_) dossStopTimer(&finishTimer_);
  if (type_ == rhTransType::LOCKED_DEVICE)
    RH_TRACE(SPY_NORMAL, 0, 0, 0, " UN-LOCKED: dev=%d with uid=%d on actual cvnId=%d",
             static_cast<int>(key_.globPPN), static_cast<int>(key_.globUID),
             static_cast<int>(actualSite_));
}

// The base takes over the data without looking at the site or the state; classes that care must
// override it and check both.
bool rhClssTrans::receivedRoamingState(uint32_t, const rhRoamingData& roaming,
                                       const rhTimeStamps&) {
  roaming_ = roaming;
  return true;
}

// Without an override a timeout simply ends the transaction, with nothing undone at the sites. A
// signal that is not from the present timer is refused.
bool rhClssTrans::exitTimerReceived(const void* signal) {
  if (!dossIsTimerSignal(&exitTimer_, signal)) return false;
  setState(rhTransState::FINISHED);
  return true;
}

// FINISHED makes setState() post the release, so the object is not deleted inside its own handler.
bool rhClssTrans::finishTransTimerReceived(const void* signal) {
  if (!dossIsTimerSignal(&finishTimer_, signal)) return false;
  setState(rhTransState::FINISHED);
  return true;
}

void rhClssTrans::receivedLocalData(uint32_t locPPN, uint32_t locUID, const rhTimeStamps& ts) {
  locPPN_ = locPPN;
  locUID_ = locUID;
  locTs_ = ts;
}

// moved_ serves as the guard, so further calls for the same move do not raise the attempts counter
// again.
void rhClssTrans::countMoveOnce() {
  if (moved_) return;
  moved_ = roamingCounted_ = true;
  (void)rhTransContainer.statDevRoamingAttempts();
}

// At most one exit timer exists: the old one is stopped first, and each call starts the full time
// anew. The signal carries PPN, site and type as plain values and no pointer to the transaction,
// which may be gone when it arrives.
void rhClssTrans::setExitTimer(int ms) {
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId_, 0, " setExitTimer");
  if (exitTimer_) dossStopTimer(&exitTimer_);
  auto* s = dossAllocSig<RhExitTimer_t>(RH_SIGNO_EXIT_TIMER);
  s->globPPN = static_cast<int32_t>(key_.globPPN);
  s->cvnId = static_cast<int32_t>(cvnId_);
  s->type = static_cast<int32_t>(type_);
  dossStartMsgTimer(rh_queue, ms, s, &exitTimer_);
}

void rhClssTrans::killExitTimer() {
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId_, 0, " killExitTimer");
  if (exitTimer_) dossStopTimer(&exitTimer_);
}

// Finishing replaces waiting: the exit timer is stopped too, or it could fire during the finish
// time and start a clean-up of completed work.
void rhClssTrans::setFinishTransTimer(int ms) {
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId_, 0, " setFinishTransTimer: timeout = %d", ms);
  killExitTimer();
  if (finishTimer_) dossStopTimer(&finishTimer_);
  auto* s = dossAllocSig<RhReleaseTransTimer_t>(RH_SIGNO_RELEASE_TRANS_TIMER);
  s->globPPN = static_cast<int32_t>(key_.globPPN);
  s->cvnId = static_cast<int32_t>(cvnId_);
  finishMs_ = ms;
  dossStartMsgTimer(rh_queue, ms, s, &finishTimer_);
}

void rhClssTrans::killFinishTransTimer() {
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId_, 0, " killFinishTransTimer");
  if (finishTimer_) dossStopTimer(&finishTimer_);
}

// A state without a row gives null. setState() accepts that for RELEASED, TIMEOUT and FINISHED
// only, and takes() then refuses every input.
const rhClssTrans::StateRow* rhClssTrans::row(rhTransState s) const {
  for (const StateRow& r : stateTable())
    if (r.state == s) return &r;
  return nullptr;
}

// A transaction asks once: a second post could release a later transaction of the device.
void rhClssTrans::postRelease() {
  // The release goes through RH's queue and is not done here, since the callers are still running
  // inside this object.
  if (releasePosted_) return;
  releasePosted_ = true;
  auto* s = dossAllocSig<RhReleaseTransaction_t>(RH_SIGNO_RELEASE_TRANSACTION);
  s->globPPN = static_cast<int32_t>(key_.globPPN);
  dossSendSignal(rh_queue, s);
}

// The one place where the state changes. End states post the release, RELEASED makes sure a finish
// timer runs, and working states arm what their row asks for. Entering the same state again
// restarts its timer.
void rhClssTrans::setState(rhTransState next) {
  const rhTransState old = state_;
  const StateRow* r = row(next);
  if (ends(next)) {
    postRelease();
    if (next == rhTransState::TIMEOUT)
      RH_TRACE(SPY_MINOR, key_.globPPN, cvnId_, 0, " TIMEOUT!! last state/event [%s] %s : %s -> %s",
               rhTransTypeName(type_), rhTransEventName(lastEvent_),
               rhTransStateName(stateAtLastEvent_), rhTransStateName(old));
  } else if (next == rhTransState::RELEASED) {
    // A finish timer armed by a completion path or a final-answer wait keeps its time.
    if (!finishTimer_) setFinishTransTimer(rh_timerMs(rhTimer::finish_mid));
  } else {
    // Must stay ahead of the accesses below, which read the row without a further test.
    DOSS_ASSERT(r != nullptr);  // every working state of a class has its row
    if (r->timer == rhTimer::exit)
      setExitTimer(rh_timerMs(r->timer));
    else if (r->timer != rhTimer::keep)
      setFinishTransTimer(rh_timerMs(r->timer));
  }
  // Assigned after the timers and before the entry action, so that the action sees the new state
  // and may itself move on.
  state_ = next;
  RH_TRACE(SPY_FUNC, key_.globPPN, cvnId_, 0, " state [%s] %s -> %s", rhTransTypeName(type_),
           rhTransStateName(old), rhTransStateName(next));
  if (r && r->entry) r->entry(*this);
}

// Only tests and traces; acting on the event is up to the caller. Example: an unsubscription in
// WAIT_FOR_DEL takes DELETED_DEV and TIMER and refuses ROAMING.
bool rhClssTrans::takes(rhTransEvent input) {
  const StateRow* r = row(state_);
  if (r && (r->inputs & rhClssTrans::input(input))) return true;
  RH_TRACE(SPY_MINOR, key_.globPPN, cvnId_, 0, " [%s|%s] input %s not taken in this state",
           rhTransTypeName(type_), rhTransStateName(state_), rhTransEventName(input));
  return false;
}

// Meant to run after an event was handled: it shows the step from the state remembered last time
// to the present one. The event kept here also appears in the TIMEOUT line of setState().
void rhClssTrans::printEventStateType(rhTransEvent event) {
  lastEvent_ = event;
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId_, 0,
           " >rhClssTrans::printEventStateType %d / %d / %d / %d", static_cast<int>(type_),
           static_cast<int>(event), static_cast<int>(stateAtLastEvent_), static_cast<int>(state_));
  RH_TRACE(SPY_NORMAL, key_.globPPN, cvnId_, 0, " >> << state/event [%s] %s : %s -> %s",
           rhTransTypeName(type_), rhTransEventName(event), rhTransStateName(stateAtLastEvent_),
           rhTransStateName(state_));
  // Updated last, or both traces would show the new state on each side of the arrow.
  stateAtLastEvent_ = state_;
}

std::string rhClssTrans::printText() const {
  char text[256];
  snprintf(text, sizeof text,
           "    (%p) rhClssTrans::printTrans: %d / %d / .%s. / .%s.  :: type = .%s. :: exception "
           "cvn?=%d",
           static_cast<const void*>(this), static_cast<int>(key_.globPPN),
           static_cast<int>(key_.globUID), key_.ipei, key_.number, rhTransTypeName(type_),
           static_cast<int>(lockSite_));
  return text;
}

void rhClssTrans::printTrans() const {
  RH_TRACE(SPY_FUNC, key_.globPPN, cvnId_, 0, "%s", printText().c_str());
}

void rhClssTrans::traceIdentity(const char* text) const {
  RH_TRACE(SPY_MINOR | SPY_FLAG_EVENTLOG, key_.globPPN, cvnId_, 0,
           " %s :: [%s|%s] ipei=.%s. user=%d|.%s.", text, rhTransTypeName(type_),
           rhTransStateName(state_), key_.ipei, static_cast<int>(key_.globUID), key_.number);
}

// A transaction has one collector for its whole life: a second request is traced and dropped, and
// the first keeps its type and sites.
void rhClssTrans::collectFinalResponse(rhCollectType type, uint32_t site, uint32_t otherSite) {
  if (collector_) {
    RH_TRACE(SPY_MAJOR, key_.globPPN, cvnId_, 0,
             " rhClssTrans::collectFinalResponse: object exist already: user id = %d",
             static_cast<int>(key_.globUID));
    return;
  }
  // The collector gets a raw pointer to its owner, which is sound because the destructor resets it
  // before the members it may use are gone.
  collector_ = std::make_unique<rhClssCollectFinalResp>(type, key_.globPPN, key_.globUID, this,
                                                        static_cast<int32_t>(otherSite));
  // Site 0 creates the collector with no site entered, as startPermUserLoop() does.
  if (site != 0) collector_->addEntr(site);
}

// kCollect is indexed by loop type: 0 to 3 collect PP_SET, 5 collects PP_DEL, and 4, 6 and 7
// collect PP_LINK. A new type needs its entry, since a missing one would silently become the
// enum's zero value.
void rhClssTrans::startPermUserLoop(int32_t loopType, uint32_t prevPPN, uint32_t srcCvn) {
  // The confirmation each loop type waits for at the sites.
  static constexpr rhCollectType kCollect[RH_PERM_LOOP_TYPES] = {
      rhCollectType::PP_SET,  rhCollectType::PP_SET,  rhCollectType::PP_SET,
      rhCollectType::PP_SET,  rhCollectType::PP_LINK, rhCollectType::PP_DEL,
      rhCollectType::PP_LINK, rhCollectType::PP_LINK};
  // Checked before kCollect is indexed; an unknown type starts neither collector nor loop.
  if (loopType < 0 || loopType >= RH_PERM_LOOP_TYPES) {
    RH_TRACE(SPY_MAJOR, key_.globPPN, cvnId_, 0, " startPermUserLoop: undefined type %d",
             static_cast<int>(loopType));
    return;
  }
  // The collector is created before the loop, so it is in place when the loop receives this
  // transaction. This site is passed as the omitted one.
  collectFinalResponse(kCollect[loopType], 0, cvnId_);
  // A second call replaces the loop but not the collector, which keeps the confirmation type of
  // the first.
  permLoop_ = std::make_unique<rhClssPermUserLoop>(loopType, key_.globPPN, prevPPN, key_.globUID,
                                                   static_cast<int32_t>(cvnId_),
                                                   static_cast<int32_t>(srcCvn), this);
}
