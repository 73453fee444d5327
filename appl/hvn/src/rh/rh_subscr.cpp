// The subscription and unsubscription transactions (see rh_subscr.h).
#include "rh_subscr.h"

#include <cstring>
#include <iterator>

#include "ds.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_final.h"
#include "rh_request.h"
#include "rh_trace.h"

namespace {

using S = rhTransState;
using E = rhTransEvent;
// Turns an event into its bit, so that a row's inputs can be or-ed together and tested by takes().
constexpr uint32_t in(E e) { return rhClssTrans::input(e); }

// Each row gives a state, the events it takes, an entry action and the timer armed on entry.
// WAIT_FOR_COMPL no longer takes LOCAL_DAT, and WAIT_FOR_INIT does not take SUBSC_CNF. A new
// working state needs a row here, or setState() asserts.
constexpr rhClssTrans::StateRow kSubscrStates[] = {
    {S::IDLE, in(E::ROAMING) | in(E::TIMER) | in(E::LOCAL_DAT) | in(E::SUBSC_CNF), nullptr,
     rhTimer::keep},
    {S::WAIT_F_UAK_WAIT, in(E::ROAMING) | in(E::TIMER) | in(E::LOCAL_DAT) | in(E::SUBSC_CNF),
     nullptr, rhTimer::exit},
    {S::WAIT_FOR_UAK, in(E::ROAMING) | in(E::TIMER) | in(E::LOCAL_DAT) | in(E::SUBSC_CNF), nullptr,
     rhTimer::exit},
    {S::WAIT_FOR_INIT, in(E::ROAMING) | in(E::TIMER) | in(E::LOCAL_DAT), nullptr, rhTimer::exit},
    {S::WAIT_FOR_COMPL, in(E::ROAMING) | in(E::TIMER) | in(E::SUBSC_CNF), nullptr, rhTimer::exit},
    {S::RELEASED, in(E::FINISH), nullptr, rhTimer::keep},
};
// IDLE takes no event, so takes() refuses everything until continueTransaction() has moved on.
// After WAIT_FOR_IDLE the path splits: a fixed device goes to WAIT_F_UNSUBSCR, a dynamic or
// unbound one to WAIT_FOR_DEL.
constexpr rhClssTrans::StateRow kUnSubscrStates[] = {
    {S::IDLE, 0, nullptr, rhTimer::keep},
    {S::WAIT_FOR_IDLE, in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_F_UNSUBSCR, in(E::UNSUBSCR) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_FOR_DEL, in(E::DELETED_DEV) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::RELEASED, in(E::FINISH), nullptr, rhTimer::keep},
};

// Indexed by the SUBSCR_TYPE_ value, so the order must follow that enum.
constexpr const char* kKindNames[] = {"SUBSCR_TYPE_NORMAL", "SUBSCR_TYPE_CVNLOCAL",
                                      "SUBSCR_TYPE_WILDCARD", "SUBSCR_TYPE_AUTO_CREATE",
                                      "SUBSCR_TYPE_RESUBSCRIPTION"};

// Callers take an all-zero PARI as "no site" and skip the lookup.
bool zero(const uint8_t p[4]) { return (p[0] | p[1] | p[2] | p[3]) == 0; }
int ms(rhTimer t) { return rh_timerMs(t); }
// RELEASED counts as done although the object lives on until its finish timer: late reports must
// not restart work.
bool done(S s) { return s == S::RELEASED || s == S::TIMEOUT || s == S::FINISHED; }

// A permanent user's change is carried to every other enabled site; the loop releases the
// transaction when nothing is left to wait for, else the exit timer bounds the wait.
void perm_loop(rhClssTrans& t, int type) {
  // The state is looked at only after the call, since the loop may have released the transaction
  // meanwhile and an exit timer must not be armed on top of that.
  t.startPermUserLoop(type);
  if (!done(t.state())) t.setExitTimer(ms(rhTimer::exit));
}
// A removal at a site: the transaction waits for the site's confirmation, within the
// collector's bounds; answers from omitted are never taken for it.
void collect_removal(rhClssTrans& t, uint32_t site, uint32_t omitted = 0,
                     rhCollectType what = rhCollectType::PP_DEL) {
  t.collectFinalResponse(what, site, omitted);
}

}  // namespace

const char* rhSubscrTypeName(int32_t kind) {
  return kind >= 0 && kind < static_cast<int32_t>(std::size(kKindNames)) ? kKindNames[kind] : "?";
}

#define SUBSCR_TRACE(level, fmt, ...)       \
  RH_TRACE(level, key_.globPPN, cvnId(), 0, \
           " rhClssTransSubscr::rhClssTransSubsc: " fmt __VA_OPT__(, ) __VA_ARGS__)
#define SUBSCR_CONTINUE(level, fmt, ...)    \
  RH_TRACE(level, key_.globPPN, cvnId(), 0, \
           " rhClssTransSubscr::continueTransaction: " fmt __VA_OPT__(, ) __VA_ARGS__)

// ---- subscription

rhClssTransSubscr::rhClssTransSubscr(const rhTransKeyData& key, const rhRoamingData& roaming,
                                     const uint8_t pari[4], int32_t kind)
    : rhClssTrans(rhTransType::SUBSCR, key, roaming, pari), kind_(kind) {
  // The name traced is that of the kind passed in; kind_ may be rewritten just below, so a
  // CVNLOCAL subscription shows its own name here and behaves as WILDCARD afterwards.
  if (kind >= SUBSCR_TYPE_NORMAL && kind <= SUBSCR_TYPE_RESUBSCRIPTION)
    RH_TRACE(SPY_NORMAL, key.globPPN, cvnId(), 0, " %s", rhSubscrTypeName(kind));
  // A subscription the site accepted by itself is one under the wildcard mode from here on.
  if (kind == SUBSCR_TYPE_CVNLOCAL) kind_ = SUBSCR_TYPE_WILDCARD;
}

rhClssTransSubscr::~rhClssTransSubscr() {
  // Never started: the container refused it and nothing was sent.
  if (!started_) return;
  // A permanent user keeps a second pair of ids, those local to this site, in the central record.
  // They are written when the transaction ends, from what dsMap holds at that moment.
  if (key_.permanent) {
    QcnfPp_t pp{};
    // The condition fills pp before pp.usr.uid is read, and a failed read gives 0. A zero uid also
    // skips the PPN lookup, so the record is written only when both local ids are known.
    const uint32_t uid =
        qcnf_get_pp(&pp, key_.globPPN, 0) == RV_OK ? dsMap_GetCVNlocalUID(cvnId(), pp.usr.uid) : 0;
    const uint32_t ppn = uid ? dsMap_GetCVNlocalPPN(cvnId(), key_.globPPN) : 0;
    if (uid && ppn) {
      pp.usr.uid_sec = static_cast<uint16_t>(uid);
      pp.dev.ppn_sec = ppn;
      // RV_NO_CHANGE is accepted like success, since nothing had to be written.
      const CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, RH_TS_KEEP_ALL, rh_queue);
      if (rv != RV_OK && rv != RV_NO_CHANGE)
        RH_TRACE(SPY_MAJOR, key_.globPPN, cvnId(), 0,
                 " rhClssTransSubscr::~rhClssTransSubscr: central write refused (%d)",
                 static_cast<int>(rv));
    } else {
      RH_TRACE(SPY_NORMAL, key_.globPPN, cvnId(), 0,
               " rhClssTransSubscr::~rhClssTransSubscr: local id's [uid %d / ppn %d] corrupted",
               static_cast<int>(uid), static_cast<int>(ppn));
    }
  }
  rh_util_reportTransEnd(*this, "rhClssTransSubscr");
}

std::span<const rhClssTrans::StateRow> rhClssTransSubscr::stateTable() const {
  return kSubscrStates;
}

// Sends the first request to the target and leaves the rest to the handlers: local data, roaming
// state, confirmation or the exit timer.
void rhClssTransSubscr::continueTransaction() {
  started_ = true;
  if (kind_ == SUBSCR_TYPE_RESUBSCRIPTION) return resubscription();
  if (permanent_) {
    SUBSCR_TRACE(SPY_INFO, "permanent device");
    setState(S::WAIT_F_UAK_WAIT);
  } else if (kind_ == SUBSCR_TYPE_AUTO_CREATE || !hasUser()) {
    // Without a user there is only a device to create. Neither this branch nor the next changes
    // the state, so no table row arms a timer for them; the call at the end does.
    qaclRequestCreateDevice(key_.globPPN, cvnId());
  } else {
    if (fixed() && kind_ == SUBSCR_TYPE_WILDCARD) SUBSCR_TRACE(SPY_INFO, "wildcard");
    qaclRequestSetAllData(key_.globPPN, cvnId());
  }
  setExitTimer(ms(rhTimer::exit));
}

// The short finish timer is set before the state, because setState() arms the longer finish_mid
// only when no finish timer runs: with the defaults, 2000 ms instead of 10000.
void rhClssTransSubscr::reject() {
  setFinishTransTimer(ms(rhTimer::finish_short));
  setState(S::RELEASED);
}

// The site the device was at drops it. Done before the central unlink: the removal names
// the user the central record still links.
void rhClssTransSubscr::cleanupAt(uint32_t site) {
  // The local ids are passed as 0 here; exitTimerReceived() instead passes those the target
  // reported.
  if (!hasUser()) return qaclRequestRemoveDevFromCvn(key_.globPPN, 0, site);
  qaclRequestRemoveDynPpFromCvn(key_.globPPN, 0, 0, site);
}

// First finds out whether the handset changed site, then branches on the user relation: permanent,
// fixed, dynamic or none. The permanent test must come first, since a permanent user may be fixed
// or dynamic as well.
void rhClssTransSubscr::resubscription() {
  const uint32_t ppn = key_.globPPN;
  setState(S::WAIT_FOR_UAK);
  // The roaming data taken at creation names the previous site. If it differs from the target and
  // can be resolved, srcCvn_ and moved_ are set, and later steps clean up there. An unknown site
  // leaves moved_ false, so no removal is addressed to CVN 0.
  if (!zero(roaming_.cvnId) && memcmp(roaming_.cvnId, pari(), 4) != 0) {
    SUBSCR_CONTINUE(SPY_FUNC, "resubscribed device moves");
    srcCvn_ = rh_util_getCvnIdByPari(roaming_.cvnId);
    if (srcCvn_)
      moved_ = true;
    else
      SUBSCR_CONTINUE(SPY_MINOR, "resubscribed device moves from deleted CVN");
  }
  if (permanent_) {
    SUBSCR_TRACE(SPY_INFO, "permanent device resubscribed");
    if (fixed()) {
      SUBSCR_TRACE(SPY_MINOR, "re-subscription on permanent fixed device is rejected");
      return reject();
    }
    // No local PPN means the site has no mapped device, so it has to be created before the handset
    // can work there.
    if (dsMap_GetCVNlocalPPN(cvnId(), ppn) == 0) {
      SUBSCR_TRACE(SPY_MINOR, "re-subscription on permanent fixed device without local data");
      qaclRequestCreateDevice(ppn, cvnId());
    }
  } else if (hasUser() && fixed()) {
    SUBSCR_TRACE(SPY_MINOR, "re-subscription on fixed device is rejected");
    return reject();
  } else if (hasUser() && dynamic()) {
    uint32_t former = 0;
    // An idle device has no current site, so the last acknowledged one is taken as the former
    // site; receivedRoamingState() fills that field on INIT.
    if (roaming_.state == RH_ROAMING_IDLE) {
      SUBSCR_TRACE(SPY_INFO, "resubscription of active dynamic dev: it was nowhere");
      former = zero(roaming_.cvnIdAck) ? 0 : rh_util_getCvnIdByPari(roaming_.cvnIdAck);
    } else {
      SUBSCR_TRACE(SPY_INFO, "resubscription of active dynamic dev");
      const uint32_t at = zero(roaming_.cvnId) ? 0 : rh_util_getCvnIdByPari(roaming_.cvnId);
      if (at == 0) {
        SUBSCR_TRACE(SPY_MINOR, "new cvn cannot be evaluated");
        return reject();
      }
      // Nothing to clean up or create at the same site: the transaction stays in WAIT_FOR_UAK and
      // only the confirmation is awaited.
      if (at == cvnId()) {
        SUBSCR_TRACE(SPY_INFO, "dev is at his actual home");
        return setExitTimer(ms(rhTimer::exit));
      }
      SUBSCR_TRACE(SPY_INFO, "dev is elsewhere");
      former = at;
    }
    if (former)
      cleanupAt(former);
    else
      SUBSCR_TRACE(SPY_MINOR, "former cvn cannot be evaluated");
    // The order is removal at the former site, central unlink, then creation at the target. A
    // failed unlink stops before anything is created.
    if (!cnfRequestUnLinkUser(ppn, key_.globUID, rhTimeStamps_none())) return;
    qaclRequestCreateDevice(ppn, cvnId());
    // From this state the confirmation leads to WAIT_FOR_COMPL, whereas WAIT_FOR_UAK would lead to
    // WAIT_FOR_INIT or the end.
    setState(S::WAIT_F_UAK_WAIT);
  } else if (!hasUser()) {
    SUBSCR_TRACE(SPY_INFO, "unbound dev re subscribed");
    // After a move the device is created even if a local PPN is already mapped.
    if (moved_ || dsMap_GetCVNlocalPPN(cvnId(), ppn) == 0) qaclRequestCreateDevice(ppn, cvnId());
  }
  setExitTimer(ms(rhTimer::exit));
}

// The target reports twice: INIT is answered with an acknowledgement, COMPLETE finishes the work.
// False means the report was not for this transaction; true means it was consumed, even when a
// central write failed.
bool rhClssTransSubscr::receivedRoamingState(uint32_t cvn, const rhRoamingData& r,
                                             const rhTimeStamps& ts) {
  const uint32_t ppn = key_.globPPN;
  if (cvn != cvnId() || done(state()) ||
      (r.state != RH_ROAMING_INIT && r.state != RH_ROAMING_COMPLETE)) {
    RH_TRACE(SPY_MINOR, ppn, cvnId(), 0, " rhClssTransSubscr::receivedRoamingState: 2");
    return false;
  }
  // The site's local ids are stored centrally before either report is processed, and a failure
  // ends the handling there.
  if (!cnfRequestSetCvnLocalId(ppn, localPPN(), localUID(), localTimeStamps())) return true;
  roaming_ = r;
  if (r.state == RH_ROAMING_INIT) {
    RH_TRACE(SPY_INFO, ppn, cvnId(), 0, " rhClssTransSubscr::receivedRoamingState: 2");
    // The reported site becomes the acknowledged one and the state becomes ACK before the write,
    // so the central record holds ACK and not INIT when the site is told.
    memcpy(roaming_.cvnIdAck, roaming_.cvnId, 4);
    roaming_.state = RH_ROAMING_ACK;
    if (!cnfRequestDevStateUpdate(ppn, roaming_, true, ts)) return true;
    (void)qaclRequestSetRoamingState(ppn, localPPN(), cvnId());
    setState(S::WAIT_FOR_COMPL);
    setExitTimer(ms(rhTimer::exit));
    return true;
  }
  RH_TRACE(SPY_INFO, ppn, cvnId(), 0, " rhClssTransSubscr::receivedRoamingState = complete");
  if (!cnfRequestDevStateUpdate(ppn, roaming_, false, ts)) return true;
  killExitTimer();
  // moved_ alone is not enough, because countMoveOnce() in the base sets it as well; only a
  // resubscription has filled srcCvn_.
  const bool movedAgain = moved_ && kind_ == SUBSCR_TYPE_RESUBSCRIPTION;
  if (hasUser() && permanent_) {
    // A moved resubscription runs loop 5, which collects deletions; a wildcard subscription runs 1
    // and the others 0, which collect PP_SET. RELEASED is not set here, because perm_loop() leaves
    // that to the loop.
    perm_loop(*this, movedAgain ? 5 : kind_ == SUBSCR_TYPE_WILDCARD ? 1 : 0);
    return true;
  }
  if (movedAgain) {
    // The device is dropped at the former site only now that the target has reported complete.
    qaclRequestRemoveDevFromCvn(ppn, 0, srcCvn_);
    collect_removal(*this, srcCvn_, cvnId());
  } else {
    setFinishTransTimer(ms(rhTimer::finish_short));
  }
  setState(S::RELEASED);
  return true;
}

// The target did not finish in time, so what was begun is undone according to the kind. A signal
// of a stopped or replaced timer returns false and changes nothing.
bool rhClssTransSubscr::exitTimerReceived(const void* signal) {
  if (!isCurrentExitTimer(signal)) return false;
  const uint32_t ppn = key_.globPPN;
  (void)rhTransContainer.statDevSubscriptionNotAuthorized();
  // Removals at the target name the local ids its answer gave: DS may not have read the
  // site's new record yet, and would otherwise take it up again.
  const uint32_t locPPN = localPPN(), locUID = localUID();
  if (kind_ == SUBSCR_TYPE_AUTO_CREATE) {
    // The device was made for this handset only: it goes at the site and centrally.
    qaclRequestRemoveDevFromCvn(ppn, locPPN, cvnId());
    RH_TRACE(SPY_NORMAL, ppn, cvnId(), 0,
             " << QCNF <<: rhClssTransSubscr::exitTimerReceived []: >>  delete device >>");
    // The site's removal is requested before the central record it refers to disappears.
    if (!cnfRequestDeleteDevice(ppn)) return true;
    collect_removal(*this, cvnId());
    setState(S::RELEASED);
    return true;
  }
  // The handset did not change site, so there is nothing to take back.
  if (kind_ == SUBSCR_TYPE_RESUBSCRIPTION && !moved_) {
    setState(S::RELEASED);
    return true;
  }
  if (kind_ == SUBSCR_TYPE_RESUBSCRIPTION && permanent_) {
    perm_loop(*this, 5);
    return true;
  }
  // The central subscription state is reset before the site removals, and a failure skips them.
  if (!cnfRequestDevResetSubscrState(ppn)) return true;
  if (!hasUser()) {
    qaclRequestRemoveDevFromCvn(ppn, locPPN, cvnId());
  } else if (permanent_) {
    // Called directly and not through perm_loop(): RELEASED follows at once, so no further exit
    // timer is wanted.
    startPermUserLoop(0);
    setState(S::RELEASED);
    return true;
  } else if (fixed()) {
    qaclRequestRemoveUserFixedFromCvn(ppn, locPPN, locUID, cvnId());
  } else {
    qaclRequestRemoveDynPpFromCvn(ppn, locPPN, locUID, cvnId());
  }
  // The collector comes before the state change, so that a finish timer armed for its answers is
  // not replaced by finish_mid.
  collect_removal(*this, cvnId());
  setState(S::RELEASED);
  return true;
}

// For an unmoved resubscription the confirmation is the end; after a move the site's INIT must
// still come. WAIT_F_UAK_WAIT goes on to WAIT_FOR_COMPL, and a permanent device in another working
// state is finished. Otherwise the confirmation has no effect.
bool rhClssTransSubscr::subscriptionConfirmed() {
  if (kind_ == SUBSCR_TYPE_RESUBSCRIPTION && state() == S::WAIT_FOR_UAK) {
    if (moved_) {
      setState(S::WAIT_FOR_INIT);
    } else {
      killExitTimer();
      setState(S::RELEASED);
    }
  } else if (state() == S::WAIT_F_UAK_WAIT) {
    setState(S::WAIT_FOR_COMPL);
    setExitTimer(ms(rhTimer::exit));
  } else if (permanent_ && !done(state())) {
    killExitTimer();
    setState(S::RELEASED);
  }
  return true;
}

bool rhClssTransSubscr::receivedUnlinkData(const rhTimeStamps& ts) {
  const uint32_t uid = key_.globUID;
  if (!cnfRequestUnLinkUser(key_.globPPN, uid, ts)) return true;
  // A normal user is removed at this site only, a permanent one at the sites through loop 5.
  // Nothing is started for a moved one: on a resubscription, the complete report or the exit timer
  // starts that loop.
  if (!key_.permanent)
    qaclRequestRemoveUserFromCvn(key_.globPPN, uid, cvnId());
  else if (!moved_)
    startPermUserLoop(5);
  RH_TRACE(SPY_NORMAL, key_.globPPN, cvnId(), 0, "  [%s] user id = %d", "SUBSCR",
           static_cast<int>(uid));
  return true;
}

// ---- unsubscription

rhClssTransUnSubscr::rhClssTransUnSubscr(const rhTransKeyData& key, const rhRoamingData& roaming,
                                         const uint8_t pari[4])
    : rhClssTrans(rhTransType::UNSUBSCR, key, roaming, pari) {
  RH_TRACE(SPY_NORMAL, key.globPPN, cvnId(), 0,
           " rhClssTransUnSubscr::rhClssTransUnSubscr: UNSUBSCRIBE PP");
}

rhClssTransUnSubscr::~rhClssTransUnSubscr() {
  if (started_) rh_util_reportTransEnd(*this, "rhClssTransUnSubscr");
}

std::span<const rhClssTrans::StateRow> rhClssTransUnSubscr::stateTable() const {
  return kUnSubscrStates;
}

// The state is set before the central request, so that the site's idle report is already an
// accepted input.
void rhClssTransUnSubscr::continueTransaction() {
  started_ = true;
  setState(S::WAIT_FOR_IDLE);
  if (!cnfRequestDeleteSubscr(key_.globPPN)) return;
  setExitTimer(ms(rhTimer::exit));
}

bool rhClssTransUnSubscr::receivedRoamingState(uint32_t cvn, const rhRoamingData& r,
                                               const rhTimeStamps& ts) {
  if (r.state != RH_ROAMING_IDLE || done(state())) return false;
  // Only the site that reported the unsubscription says the handset is gone: another
  // site's idle would delete a device that is still subscribed here.
  if (cvn != cvnId()) {
    RH_TRACE(SPY_MINOR, key_.globPPN, cvnId(), 0,
             " rhClssTransUnSubscr::receivedRoamingState: idle from CVN %d ignored",
             static_cast<int>(cvn));
    return false;
  }
  roaming_ = r;
  if (!cnfRequestDevStateUpdate(key_.globPPN, roaming_, false, ts)) return true;
  setExitTimer(ms(rhTimer::exit));
  // A fixed device waits for the site's unsubscription report, a dynamic or unbound one for its
  // deletion report. Any other relation stays in WAIT_FOR_IDLE until the exit timer.
  if (key_.relType == PP_REL_FIXED)
    setState(S::WAIT_F_UNSUBSCR);
  else if (key_.relType == PP_REL_DYNAMIC || key_.relType == PP_REL_UNBOUND)
    setState(S::WAIT_FOR_DEL);
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId(), 0, " rhClssTransUnSubscr::receivedRoamingState = idle");
  return true;
}

void rhClssTransUnSubscr::unsubscriptionConfirmed() {
  // A repeated confirmation finds the state already RELEASED, so the removals go out once.
  if (state() != S::WAIT_F_UNSUBSCR) return;
  const uint32_t ppn = key_.globPPN;
  const bool dynamic = key_.relType == PP_REL_DYNAMIC;
  if (permanent_) {
    startPermUserLoop(dynamic ? 2 : 0);
  } else {
    if (dynamic)
      qaclRequestRemoveDynPpFromCvn(ppn, 0, 0, cvnId());
    else
      qaclRequestRemoveUserFixedFromCvn(ppn, 0, 0, cvnId());
    collect_removal(*this, cvnId());
  }
  // The collector now owns the finish timer: a fixed 2 s here would end the wait early.
  killExitTimer();
  setState(S::RELEASED);
}

void rhClssTransUnSubscr::deviceDeletedConfirmed(const rhTimeStamps& ts) {
  if (state() != S::WAIT_FOR_DEL) return;
  const uint32_t ppn = key_.globPPN;
  bool removing = false;
  // Only a dynamic device that has a user needs unlinking. The site is asked to drop the user
  // first, while the central link still exists; a permanent user stays at the site.
  if (key_.relType == PP_REL_DYNAMIC && key_.globUID) {
    if (!permanent_) {
      qaclRequestRemoveUserFromCvn(ppn, key_.globUID, cvnId());
      removing = true;
    }
    if (!cnfRequestUnLinkUser(ppn, key_.globUID, ts)) return;
  }
  // Deleted only after the unlink, so no user is left pointing at a missing device.
  if (!cnfRequestDeleteDevice(ppn)) return;
  killExitTimer();
  // The user's removal at the site is awaited like any other.
  if (removing)
    collect_removal(*this, cvnId(), 0, rhCollectType::USR_DEL);
  else
    setFinishTransTimer(ms(rhTimer::finish_short));
  setState(S::RELEASED);
}
