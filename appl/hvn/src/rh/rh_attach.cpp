// The attach and detach transactions (see rh_attach.h).
#include "rh_attach.h"

#include <cstring>

#include "ds.h"
#include "qcnf_pp_query.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_final.h"
#include "rh_request.h"
#include "rh_trace.h"

namespace {

using S = rhTransState;
using E = rhTransEvent;
// Gives one event as a bit of a row's input mask, so that a row can join several with "|".
constexpr uint32_t in(E e) { return rhClssTrans::input(e); }

// Each waiting state takes TIMER beside the one input it waits for and names the exit timer, so a
// silent site cannot hold it for good. RELEASED takes FINISH alone.
constexpr rhClssTrans::StateRow kAttachStates[] = {
    {S::IDLE, 0, nullptr, rhTimer::keep},
    {S::WAIT_FOR_INIT, in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_FOR_ACK, in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_FOR_COMPL, in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_F_LOCAL_ID, in(E::LOCAL_DAT) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::RELEASED, in(E::FINISH), nullptr, rhTimer::keep},
};
constexpr rhClssTrans::StateRow kDetachStates[] = {
    {S::IDLE, 0, nullptr, rhTimer::keep},
    {S::WAIT_FOR_IDLE, in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::RELEASED, in(E::FINISH), nullptr, rhTimer::keep},
};

// An all-zero PARI stands for "no site" throughout the attach and detach code.
bool zero(const uint8_t p[4]) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }
bool same(const uint8_t a[4], const uint8_t b[4]) { return memcmp(a, b, 4) == 0; }
// Site id 0 means that no site is known. A zero PARI gives it without a lookup, and later steps
// test srcCvn_ against 0 before they rely on the source.
uint32_t site_of(const uint8_t p[4]) { return zero(p) ? 0 : rh_util_getCvnIdByPari(p); }
int ms(rhTimer t) { return rh_timerMs(t); }

// A removal at the old site: the transaction waits for the site's confirmation, within
// the collector's bounds.
void collect_then_release(rhClssTrans& t, uint32_t site) {
  // No finish timer is set here, unlike the other ways into RELEASED in these transactions; the
  // wait is left to the collector.
  t.collectFinalResponse(rhCollectType::PP_DEL, site, t.cvnId());
  t.setState(S::RELEASED);
}

}  // namespace

// ---- attach

rhClssTransAttach::rhClssTransAttach(rhTransType type, const rhTransKeyData& key,
                                     const rhRoamingData& roaming, const uint8_t pari[4],
                                     const uint8_t srcPari[4])
    : rhClssTrans(rhTransType::ATTACH, key, roaming, pari),
      toggled_(type == rhTransType::DEVICE_TOGGLE) {
  // The base class is told ATTACH whatever the type, so a toggle is known afterwards only by
  // toggled_. A null srcPari leaves srcPari_ at its initial value.
  if (srcPari) memcpy(srcPari_, srcPari, sizeof srcPari_);
  attachTrace(SPY_NORMAL, toggled_       ? "TOGGLE IDENTIFIED:"
                          : key.reAttach ? "RE-ATTACH:"
                                         : "NEW ATTACH:");
}

rhClssTransAttach::~rhClssTransAttach() {
  // A transaction that never left IDLE did nothing, so its end is not reported.
  if (state() != S::IDLE) rh_util_reportTransEnd(*this, "rhClssTransAttach");
}

std::span<const rhClssTrans::StateRow> rhClssTransAttach::stateTable() const {
  return kAttachStates;
}

// Fixed users are removed from a site with a request of their own, so every removal of a user's
// data asks this first.
bool rhClssTransAttach::fixed() const { return key_.relType == PP_REL_FIXED; }

// The trace reads: target PARI <- source PARI, then the roaming state with its current site | and
// the last acknowledged site after the slash.
void rhClssTransAttach::attachTrace(int level, const char* heading) const {
  const uint8_t* p = pari();
  RH_TRACE(level, key_.globPPN, cvnId(), 0,
           " %s dev=%d/%d usr=%d/%d :: cvn's = %x %x %x %x <- %x %x %x %x :: state = %d | %x %x "
           "%x %x / %x %x %x %x ",
           heading, static_cast<int>(key_.globPPN), static_cast<int>(key_.srcLocPPN),
           static_cast<int>(key_.globUID), static_cast<int>(key_.srcLocUID), p[0], p[1], p[2], p[3],
           srcPari_[0], srcPari_[1], srcPari_[2], srcPari_[3], static_cast<int>(roaming_.state),
           roaming_.cvnId[0], roaming_.cvnId[1], roaming_.cvnId[2], roaming_.cvnId[3],
           roaming_.cvnIdAck[0], roaming_.cvnIdAck[1], roaming_.cvnIdAck[2], roaming_.cvnIdAck[3]);
}

#define ATTACH_STEP(text) \
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId(), 0, " rhClssTransAttach::continueTransaction: %s", text)

// Picks the first waiting state from the stored roaming state and the two PARIs; the first
// matching case wins. Example: source 0A 0B 0C 01, here 0A 0B 0C 02, stored state COMPLETE: the
// PARIs differ, so srcCvn_ becomes the first site's id and INIT is awaited from the second. Each
// case sets its state before afterStart, because localCheck may move it on, even to RELEASED, and
// a later setState would undo that.
void rhClssTransAttach::continueTransaction() {
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId(), 0, " rhClssTransAttach::continueTransaction");
  const uint8_t* here = pari();
  if (roaming_.state == RH_ROAMING_INIT) {
    // The site started the move before this process saw it.
    if (same(roaming_.cvnId, here)) {
      // The move to this site has already begun, so its INIT is not awaited again; the next report
      // due is the source's ACK.
      attachTrace(SPY_MINOR, "NEW local ATTACH after IP disconnection :");
      srcCvn_ = site_of(srcPari_);
      setState(S::WAIT_FOR_ACK);
    } else {
      attachTrace(SPY_MINOR, "NEW ROAMING after IP disconnection :");
      // The interrupted move led to another site. It is closed as complete there before the new
      // one starts: stored INIT at site 2 with site 1 acknowledged, handset now at 3, becomes
      // COMPLETE with site 2 acknowledged.
      memcpy(roaming_.cvnIdAck, roaming_.cvnId, 4);
      roaming_.state = RH_ROAMING_COMPLETE;
      if (!cnfRequestDevStateUpdate(key_.globPPN, roaming_, true, rhTimeStamps_none())) return;
      srcCvn_ = site_of(srcPari_);
      countMoveOnce();
      setState(S::WAIT_FOR_INIT);
    }
    return afterStart(true);
  }
  if (zero(srcPari_)) {
    // Without a source from the caller, the last acknowledged site serves as one. If that is zero
    // too, srcCvn_ becomes 0 and the target's INIT is later acknowledged without asking any
    // source.
    if (!same(here, roaming_.cvnIdAck)) {
      memcpy(srcPari_, roaming_.cvnIdAck, 4);
      srcCvn_ = site_of(srcPari_);
      ATTACH_STEP("detached device moves");
      setState(S::WAIT_FOR_INIT);
      countMoveOnce();
      return afterStart(true);
    }
    ATTACH_STEP("is a simple attach (1)");
    return afterStart(false);
  }
  if (!same(srcPari_, here)) {
    ATTACH_STEP("is a roaming scenario");
    srcCvn_ = site_of(srcPari_);
    setState(S::WAIT_FOR_INIT);
    countMoveOnce();
    return afterStart(true);
  }
  // From here on source and target are the same site. A toggle still waits for INIT but is not
  // counted as a move.
  if (toggled_) {
    ATTACH_STEP("toggle to known site");
    srcCvn_ = site_of(srcPari_);
    setState(S::WAIT_FOR_INIT);
    return afterStart(true);
  }
  if (roaming_.state == RH_ROAMING_IDLE) {
    ATTACH_STEP("is a simple attach (2)");
    return afterStart(false);
  }
  // INIT and IDLE were dealt with above, so this traces a state such as ACK; the attach then goes
  // on as for COMPLETE.
  if (roaming_.state != RH_ROAMING_COMPLETE) attachTrace(SPY_MINOR, "ATTACH unexpected:");
  setState(S::WAIT_F_LOCAL_ID);
  afterStart(true);
}

// reAttachCheck false: a local re-attach (it waits for the completion first); true: the
// local check only when the identity says re-attach.
void rhClssTransAttach::afterStart(bool reAttachCheck) {
  if (!reAttachCheck) {
    // Marking it as a re-attach keeps sendToTarget from creating the device again, unless
    // localCheck finds no local id and clears the mark.
    key_.reAttach = 1;
    setState(S::WAIT_FOR_COMPL);
    return localCheck();
  }
  if (key_.reAttach) return localCheck();
  sendToTarget();
}

void rhClssTransAttach::localCheck() {
  const uint32_t loc = dsMap_GetCVNlocalPPN(cvnId(), key_.globPPN);
  // The site knows the device and the move is complete, so no report is left to wait for.
  if (loc != 0 && roaming_.state == RH_ROAMING_COMPLETE) {
    RH_TRACE(SPY_MINOR, key_.globPPN, cvnId(), 0,
             " rhClssTransAttach::continueTransaction: local re attach to known located device: "
             "local dev id = %d",
             static_cast<int>(loc));
    setFinishTransTimer(ms(rhTimer::finish_short));
    return setState(S::RELEASED);
  }
  if (loc == 0) {
    // Clearing the mark lets sendToTarget create the device after all, and the state set by the
    // caller gives way to waiting for the new local id.
    key_.reAttach = 0;
    setState(S::WAIT_F_LOCAL_ID);
    RH_TRACE(SPY_MINOR, key_.globPPN, cvnId(), 0,
             " rhClssTransAttach::continueTransaction: local re attach to unknown local data");
  } else if (roaming_.state != RH_ROAMING_IDLE) {
    attachTrace(SPY_MINOR, "LOCAL RE-ATTACH unexpected:");
  }
  sendToTarget();
}

void rhClssTransAttach::sendToTarget() {
  // Permanent users, re-attaches and toggles send nothing. The exit timer below is armed in either
  // case, since a report is awaited even when no request went out.
  if (!permanent_ && !key_.reAttach && !toggled_) {
    if (hasUser())
      qaclRequestSetAllData(key_.globPPN, cvnId());
    else
      qaclRequestCreateDevice(key_.globPPN, cvnId());
  }
  setExitTimer(ms(rhTimer::exit));
}

void rhClssTransAttach::receivedLocalData(uint32_t locPPN, uint32_t locUID,
                                          const rhTimeStamps& ts) {
  // The base class gets the ids in every state; only WAIT_F_LOCAL_ID acts on them here. With the
  // move complete they are stored and the attach ends, otherwise the completion is awaited with a
  // new exit period.
  rhClssTrans::receivedLocalData(locPPN, locUID, ts);
  if (state() != S::WAIT_F_LOCAL_ID) return;
  if (roaming_.state == RH_ROAMING_COMPLETE) {
    if (!cnfRequestSetCvnLocalId(key_.globPPN, locPPN, locUID, ts)) return;
    setFinishTransTimer(ms(rhTimer::finish_short));
    return setState(S::RELEASED);
  }
  setState(S::WAIT_FOR_COMPL);
  setExitTimer(ms(rhTimer::exit));
}

// The target is told that the move is acknowledged.
bool rhClssTransAttach::acknowledge() {
  // Used when the source is gone, silent or need not be asked. With moved_ cleared, completed()
  // sends no removal to the old site and simply releases the transaction.
  moved_ = false;
  roaming_.state = RH_ROAMING_ACK;
  memcpy(roaming_.cvnIdAck, roaming_.cvnId, 4);
  if (!cnfRequestDevStateUpdate(key_.globPPN, roaming_, true, rhTimeStamps_none())) return true;
  (void)qaclRequestSetRoamingState(key_.globPPN, localPPN(), cvnId());
  setState(S::WAIT_FOR_COMPL);
  setExitTimer(ms(rhTimer::exit));
  return true;
}

// A move from site 1 to 2 runs: INIT from 2, ACK from 1, COMPLETE from 2. False means that the
// report does not fit the state or the site and changed nothing; true means it was taken, even if
// a store update then failed.
bool rhClssTransAttach::receivedRoamingState(uint32_t cvn, const rhRoamingData& r,
                                             const rhTimeStamps& ts) {
  const uint32_t ppn = key_.globPPN;
  switch (state()) {
    case S::WAIT_FOR_INIT: {
      if (r.state != RH_ROAMING_INIT || cvn != cvnId()) return false;
      // The local ids are stored before the roaming state; a failure of either update stops the
      // step before the source is asked.
      if (!cnfRequestSetCvnLocalId(ppn, localPPN(), localUID(), localTimeStamps())) return true;
      roaming_ = r;
      if (!cnfRequestDevStateUpdate(ppn, roaming_, false, ts)) return true;
      if (srcCvn_ == 0) {
        RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
                 " rhClssTransAttach::receivedRoamingState: roaming from deleted CVN");
        return acknowledge();
      }
      // A disconnected source cannot answer, so waiting for its ACK would only use up the exit
      // period.
      if (!rhTransContainer.cvnConnected(static_cast<int32_t>(srcCvn_))) {
        RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
                 " rhClssTransAttach::receivedRoamingState: roaming from disconnected CVN ID = %d",
                 static_cast<int>(srcCvn_));
        if (roamingCounted_) (void)rhTransContainer.statDevRoamingSourceDisconnected();
        return acknowledge();
      }
      // If moved_ is not set the source is not asked at all, and if the request returns false
      // there is no ACK to wait for; both cases fall through to acknowledge().
      if (moved_ && qaclRequestSetRoamingState(ppn, key_.srcLocPPN, srcCvn_)) {
        setState(S::WAIT_FOR_ACK);
        setExitTimer(ms(rhTimer::exit));
        return true;
      }
      return acknowledge();
    }
    case S::WAIT_FOR_ACK:
      // The test against 0 keeps a report with site id 0 from matching an unknown source.
      if (r.state == RH_ROAMING_ACK && cvn == srcCvn_ && srcCvn_ != 0) {
        roaming_ = r;
        RH_TRACE(SPY_INFO, ppn, cvnId(), 0, " rhClssTransAttach::receivedRoamingState: 2");
        roaming_.state = RH_ROAMING_ACK;
        if (!cnfRequestDevStateUpdate(ppn, roaming_, true, ts)) return true;
        (void)qaclRequestSetRoamingState(ppn, localPPN(), cvnId());
        // Unlike in acknowledge(), moved_ stays set, so completed() will have the old site's data
        // removed.
        setState(S::WAIT_FOR_COMPL);
        setExitTimer(ms(rhTimer::exit));
        return true;
      }
      // Idle ends the move only from the two sites it concerns.
      if (r.state == RH_ROAMING_IDLE && (cvn == cvnId() || (cvn == srcCvn_ && srcCvn_ != 0))) {
        roaming_ = r;
        RH_TRACE(SPY_INFO, ppn, cvnId(), 0, " rhClssTransAttach::receivedRoamingState: 3");
        if (moved_) rollbackRoaming(ts);
        // rollbackRoaming sets no state itself, so TIMEOUT here comes from a call it made; it must
        // not be overwritten with RELEASED.
        if (state() == S::TIMEOUT) return true;
        setFinishTransTimer(ms(rhTimer::finish_short));
        setState(S::RELEASED);
        return true;
      }
      return false;
    case S::WAIT_FOR_COMPL:
      if (r.state != RH_ROAMING_COMPLETE || cvn != cvnId()) return false;
      roaming_ = r;
      if (!cnfRequestDevStateUpdate(ppn, roaming_, false, ts)) return true;
      if (roamingCounted_) (void)rhTransContainer.statDevRoamingSucceeded();
      completed();
      return true;
    default:
      return false;
  }
}

// The move is complete at the target: what the old site held goes.
void rhClssTransAttach::completed() {
  const uint32_t ppn = key_.globPPN;
  // A permanent user's data stays at the old site: the loop runs instead of a removal, and the
  // exit timer bounds it.
  if (hasUser() && permanent_) {
    startPermUserLoop(3);
    return setExitTimer(ms(rhTimer::exit));
  }
  // Nothing was left behind at another site, or the source could not be asked, so there is nothing
  // to remove.
  if (!moved_) {
    setFinishTransTimer(ms(rhTimer::finish_short));
    return setState(S::RELEASED);
  }
  // The removal must match what the site holds: the device alone, a fixed user, or a dynamic user
  // with its device. The local ids in the key are the source site's and are valid only there.
  if (!hasUser())
    qaclRequestRemoveDevFromCvn(ppn, key_.srcLocPPN, srcCvn_);
  else if (fixed())
    qaclRequestRemoveUserFixedFromCvn(ppn, key_.srcLocPPN, key_.srcLocUID, srcCvn_);
  else
    qaclRequestRemoveDynPpFromCvn(ppn, key_.srcLocPPN, key_.srcLocUID, srcCvn_);
  collect_then_release(*this, srcCvn_);
}

void rhClssTransAttach::rollbackRoaming(const rhTimeStamps& ts) {
  const uint32_t ppn = key_.globPPN;
  // The record goes back to idle with no current site, while cvnIdAck stays as reported. Then the
  // target's copy is removed, with 0 for the local ids because those in the key belong to the
  // source. A permanent user stays at the target.
  roaming_.state = RH_ROAMING_IDLE;
  memset(roaming_.cvnId, 0, 4);
  if (!cnfRequestDevStateUpdate(ppn, roaming_, false, ts)) return;
  if (!hasUser()) return qaclRequestRemoveDevFromCvn(ppn, 0, cvnId());
  if (permanent_) return;
  if (fixed()) return qaclRequestRemoveUserFixedFromCvn(ppn, 0, 0, cvnId());
  qaclRequestRemoveUserFromCvn(ppn, key_.globUID, cvnId());
  qaclRequestRemoveDevFromCvn(ppn, 0, cvnId());
}

bool rhClssTransAttach::exitTimerReceived(const void* signal) {
  // The timer is armed anew at nearly every step, so an expiry of an earlier arming may still
  // arrive; it must not end the present wait.
  if (!isCurrentExitTimer(signal)) return false;
  const uint32_t ppn = key_.globPPN;
  char text[64];
  snprintf(text, sizeof text, "[cvn=%d]: unexpected rh transaction timeout",
           static_cast<int>(cvnId()));
  switch (state()) {
    case S::WAIT_FOR_ACK:
      RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
               " rhClssTransAttach::exitTimerReceived: roaming ACK not received from CVN ID = %d",
               static_cast<int>(srcCvn_));
      // A silent source does not stop the move: it is acknowledged in the source's place and the
      // completion is awaited.
      if (roamingCounted_) (void)rhTransContainer.statDevRoamingNoAnswer();
      (void)acknowledge();
      return true;
    case S::WAIT_FOR_INIT:
      failedAtTarget(text);
      return true;
    default:
      rhTransContainer.traceTransaction(ppn, text);
      // The device may now be at both sites: DS reads it again wherever it is.
      if (state() == S::WAIT_FOR_COMPL) rh_util_dsReadDevRequest(ppn);
      setState(S::TIMEOUT);
      return true;
  }
}

// Shared by the exit timer and createRefused, both before any INIT, so no central roaming state is
// written back. Only what a move may have created at the target is removed; without moved_, as in
// a toggle, the target may be the handset's own site and its data must stay.
void rhClssTransAttach::failedAtTarget(const char* text) {
  const uint32_t ppn = key_.globPPN;
  rhTransContainer.traceTransaction(ppn, text);
  if (moved_ && hasUser() && !permanent_) {
    if (fixed())
      qaclRequestRemoveUserFixedFromCvn(ppn, 0, 0, cvnId());
    else
      qaclRequestRemoveDynPpFromCvn(ppn, 0, 0, cvnId());
  } else if (moved_ && !hasUser()) {
    qaclRequestRemoveDevFromCvn(ppn, 0, cvnId());
  }
  setState(S::TIMEOUT);
  setFinishTransTimer(ms(rhTimer::finish_short));
  setState(S::RELEASED);
}

// A target that refuses the device (its number still in use there, say) never reports the
// move started: the attach ends now rather than when its exit period runs out.
bool rhClssTransAttach::createRefused(uint32_t cvn) {
  // A refusal in any other state, such as WAIT_F_LOCAL_ID, is not taken here and returns false.
  if (state() != S::WAIT_FOR_INIT || cvn != cvnId()) return false;
  char text[80];
  snprintf(text, sizeof text, "[cvn=%d]: device refused, roaming not started",
           static_cast<int>(cvnId()));
  failedAtTarget(text);
  return true;
}

void rhClssTransAttach::siteReconnected() {
  // Handled once per transaction: otherwise a connection that keeps dropping could extend the exit
  // period again and again.
  if (reconnectHandled_) return;
  reconnectHandled_ = true;
  // The request to the source may have been lost with the connection, so it is repeated. Its
  // result can be ignored because the exit timer covers a missing ACK.
  if (state() == S::WAIT_FOR_ACK && moved_)
    (void)qaclRequestSetRoamingState(key_.globPPN, key_.srcLocPPN, srcCvn_);
  setExitTimer(ms(rhTimer::exit));
}

// ---- detach

rhClssTransDetach::rhClssTransDetach(const rhTransKeyData& key, const rhRoamingData& roaming,
                                     const uint8_t pari[4])
    : rhClssTrans(rhTransType::DETACH, key, roaming, pari) {}

rhClssTransDetach::~rhClssTransDetach() {
  if (state() != S::IDLE) rh_util_reportTransEnd(*this, "rhClssTransDetach");
}

std::span<const rhClssTrans::StateRow> rhClssTransDetach::stateTable() const {
  return kDetachStates;
}

// Nothing is sent: the detach only waits for the site's own idle report, and the table row of this
// state names the exit timer.
void rhClssTransDetach::continueTransaction() { setState(S::WAIT_FOR_IDLE); }

bool rhClssTransDetach::receivedRoamingState(uint32_t cvn, const rhRoamingData& r,
                                             const rhTimeStamps& ts) {
  if (state() != S::WAIT_FOR_IDLE) {
    RH_TRACE(SPY_MINOR, key_.globPPN, cvnId(), 0,
             " rhClssTransDetach::receivedRoamingState: unexpected roaming state");
    return false;
  }
  // Idle from the detaching site only: another site's idle says nothing about this one.
  if (r.state != RH_ROAMING_IDLE || cvn != cvnId()) return false;
  roaming_ = r;
  // The awaited report is in, so its exit period ends here; the permanent branch below arms the
  // timer again to bound its loop.
  killExitTimer();
  if (!cnfRequestDevStateUpdate(key_.globPPN, roaming_, false, ts)) return true;
  if (permanent_) {
    startPermUserLoop(2);
    setExitTimer(ms(rhTimer::exit));
    return true;
  }
  // For other users the stored idle state is all a detach has to do; the site's data is not
  // removed.
  setFinishTransTimer(ms(rhTimer::finish_short));
  setState(S::RELEASED);
  return true;
}
