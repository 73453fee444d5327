// The login and logout transactions (see rh_login.h).
#include "rh_login.h"

#include <cstdio>
#include <cstring>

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
// Gives the bit of one event, so that a row can combine the events it accepts with |.
constexpr uint32_t in(E e) { return rhClssTrans::input(e); }

// The longest way leads through the rows from top to bottom. A login without a known user starts
// in WAIT_FOR_DATA, one whose link can be stored at once starts in WAIT_FOR_INIT, and the others
// in WAIT_FOR_AUTH. WAIT_FOR_ACK is entered when the user leaves another connected site. The
// waiting states carry the exit timer; IDLE and RELEASED leave the timer as it is.
constexpr rhClssTrans::StateRow kLoginStates[] = {
    {S::IDLE, 0, nullptr, rhTimer::keep},
    {S::WAIT_FOR_DATA, in(E::USR_DAT) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_FOR_AUTH, in(E::LINKED) | in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_FOR_INIT, in(E::LINKED) | in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_FOR_ACK, in(E::MOVED) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::WAIT_FOR_COMPL, in(E::ROAMING) | in(E::TIMER), nullptr, rhTimer::exit},
    {S::RELEASED, in(E::FINISH), nullptr, rhTimer::keep},
};
// A logout has a single step, so it waits for the unlink in IDLE. That row keeps the timer, which
// is why continueTransaction arms it by hand.
constexpr rhClssTrans::StateRow kLogoutStates[] = {
    {S::IDLE, in(E::UNLINK) | in(E::TIMER), nullptr, rhTimer::keep},
    {S::RELEASED, in(E::FINISH), nullptr, rhTimer::keep},
};

// Four zero bytes stand for "no site given".
bool zero(const uint8_t p[4]) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }
bool same(const uint8_t a[4], const uint8_t b[4]) { return memcmp(a, b, 4) == 0; }
int ms(rhTimer t) { return rh_timerMs(t); }

// A removal asked of a site: the transaction ends once the site confirms it or the
// collector's periods run out; answers from `omitted` are never taken for it.
void release_after_user_deleted(rhClssTrans& t, uint32_t site, uint32_t omitted) {
  // After a move, site is the source and omitted the target, whose answers concern the same user.
  // When a login or logout is undone at its own site, omitted is 0 and that site's answer counts.
  t.collectFinalResponse(rhCollectType::USR_DEL, site, omitted);
  t.setState(S::RELEASED);
}

// The records of the device and its user at the end (level 2).
void dump_end(const rhClssTrans& t, const char* name) {
  // Reads the central store afresh, so the trace shows what the transaction left behind. A failed
  // read costs the trace and nothing else.
  QcnfPp_t pp{};
  if (qcnf_get_pp(&pp, t.globPPN(), 0) != RV_OK) {
    RH_TRACE(SPY_MINOR, t.globPPN(), t.cvnId(), 0, " %s::~%s: there are no data to debug", name,
             name);
    return;
  }
  RH_TRACE(SPY_NORMAL, t.globPPN(), t.cvnId(), 0,
           "    dev=%d/%d rel=%d state=%d | usr=%d/%d .%s. ppn=%d", static_cast<int>(pp.dev.ppn),
           static_cast<int>(pp.dev.ppn_sec), static_cast<int>(pp.dev.rel_type),
           static_cast<int>(pp.dev.roaming_state), static_cast<int>(pp.usr.uid),
           static_cast<int>(pp.usr.uid_sec), pp.usr.number, static_cast<int>(pp.usr.ppn));
}

}  // namespace

// The type is checked before the cast, since a LOGOUT or a LOCKED_DEVICE is not to be handled as a
// login; both give null, as a null pointer does.
rhClssTransLogin* rh_asLogin(rhClssTrans* t) {
  if (!t) return nullptr;
  const rhTransType type = t->type();
  return type == rhTransType::LOGIN_UNKNOWN || type == rhTransType::LOGIN_KNOWN
             ? static_cast<rhClssTransLogin*>(t)
             : nullptr;
}

// ---- login

rhClssTransLogin::rhClssTransLogin(rhTransType type, const rhTransKeyData& key,
                                   const rhRoamingData& roaming, const uint8_t pari[4],
                                   const uint8_t srcPari[4], uint32_t prevPPN,
                                   const rhTimeStamps& ts)
    : rhClssTrans(type, key, roaming, pari), prevPPN_(prevPPN), ts_(ts) {
  // A null srcPari leaves the member at its initial value.
  if (srcPari) memcpy(srcPari_, srcPari, sizeof srcPari_);
}

// Builds the object from the ids alone, without roaming data, source site or time stamps. As long
// as continueTransaction is not called, its destructor reports nothing.
rhClssTransLogin::rhClssTransLogin(uint32_t globPPN, uint32_t globUID, const char* ipei,
                                   const char* number, uint32_t cvnId, uint32_t actualSite,
                                   bool permanent)
    : rhClssTrans(globPPN, globUID, ipei, number, cvnId, actualSite, permanent) {
  RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " rhClssTransLogin::rhClssTransLogin");
}

// Ending a started login reports the end to DS and then removes the lock on the device the user
// came from, so the lock lasts as long as the login does.
rhClssTransLogin::~rhClssTransLogin() {
  if (!started_) return;  // a lock, or a login the container refused: nothing happened
  dump_end(*this, "rhClssTransLogin");
  if (prevPPN_ && lock_) {
    RH_TRACE(SPY_NORMAL, globPPN(), cvnId(), 0, "    <source device> %d",
             static_cast<int>(prevPPN_));
    // Looked up again: on HVN_TERM the lock may have gone before the login.
    rhClssTrans* lock = nullptr;
    // Without the lock, DS is still told the previous device's PPN, but with a null IPEI.
    const bool held = rhTransContainer.findTrans(prevPPN_, 0, &lock) == rhTransType::LOCKED_DEVICE;
    rh_util_sendTransEndToDs(cvnId(), srcCvn(), globPPN(), ipei(), globUID(), number(), prevPPN_,
                             held ? lock->ipei() : nullptr);
    RH_TRACE(SPY_FUNC, globPPN(), cvnId(), 0,
             " rhClssTransLogin::~rhClssTransLogin: lock of old dev has to be erased");
    // Must follow the report above, which reads the IPEI out of the lock object that is deleted
    // here.
    rhTransContainer.deleteLock(prevPPN_, false);
    return;
  }
  // No source device was locked, so DS gets 0 and null in its place.
  rh_util_sendTransEndToDs(cvnId(), srcCvn(), globPPN(), ipei(), globUID(), number(), 0, nullptr);
}

std::span<const rhClssTrans::StateRow> rhClssTransLogin::stateTable() const { return kLoginStates; }

void rhClssTransLogin::loginTrace(const char* heading) const {
  const uint8_t* p = pari();
  RH_TRACE(SPY_NORMAL, key_.globPPN, cvnId(), 0,
           " %s perm=%d :: dev=%d/%d usr=%d/%d :: sCvns=%d/sDev=%d/sUid=%d :: cvn's = %x %x %x "
           "%x <- %x %x %x %x :: state = %d | %x %x %x %x / %x %x %x %x ",
           heading, permanent_ ? 1 : 0, static_cast<int>(key_.globPPN),
           static_cast<int>(key_.srcLocPPN), static_cast<int>(key_.globUID),
           static_cast<int>(key_.srcLocUID), static_cast<int>(srcCvn_), static_cast<int>(prevPPN_),
           static_cast<int>(key_.srcLocUID), p[0], p[1], p[2], p[3], srcPari_[0], srcPari_[1],
           srcPari_[2], srcPari_[3], static_cast<int>(roaming_.state), roaming_.cvnId[0],
           roaming_.cvnId[1], roaming_.cvnId[2], roaming_.cvnId[3], roaming_.cvnIdAck[0],
           roaming_.cvnIdAck[1], roaming_.cvnIdAck[2], roaming_.cvnIdAck[3]);
}

// Chooses one of three starts. Without a user id the login waits for the user's data. A permanent
// or locally moved user is linked centrally at once and waits for the site's roaming INIT. For
// other users the site is asked to create the user, and the login waits for it to authenticate
// them.
void rhClssTransLogin::continueTransaction() {
  started_ = true;
  userAdded_ = false;
  const uint32_t ppn = key_.globPPN, uid = key_.globUID;
  // The user is not known yet; addedUserData fills in the id once the number can be found in the
  // store.
  if (uid == 0) {
    setType(rhTransType::LOGIN_UNKNOWN);
    setState(S::WAIT_FOR_DATA);
    return loginTrace("LOGIN external user:");
  }
  // It is a move between sites when a source is given and differs from the login's own site. A
  // zero source, or the same four bytes, makes it a local login.
  if (!zero(srcPari_) && !same(srcPari_, pari())) {
    RH_TRACE(SPY_NORMAL, ppn, cvnId(), 0,
             " rhClssTransLogin::rhClssTransLogin: is a user roaming scenario");
    srcCvn_ = rh_util_getCvnIdByPari(srcPari_);
    // The previous device is locked under the source site and stays locked until the destructor
    // removes the lock.
    if (prevPPN_) lock_ = rhTransContainer.createLock(prevPPN_, uid, srcCvn_, cvnId(), permanent_);
    // The source PARI belongs to no configured site. moved_ is not set, so the login goes on like
    // a local one and waits for no acknowledgement from the source.
    if (srcCvn_ == 0) {
      RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
               " rhClssTransLogin::continueTransaction: user roaming from deleted CVN");
    } else if (!moved_) {
      // roamingCounted_ ties the later counters to this attempt: success, no answer and
      // disconnected source are counted for logins that were counted here.
      moved_ = roamingCounted_ = true;
      (void)rhTransContainer.statUserRoamingAttempts();
    }
  } else {
    RH_TRACE(SPY_NORMAL, ppn, cvnId(), 0,
             " rhClssTransLogin::rhClssTransLogin: is a CVN local login");
    // Both sites are the same here, since the user changes handsets within one site.
    if (prevPPN_) lock_ = rhTransContainer.createLock(prevPPN_, uid, cvnId(), cvnId(), permanent_);
  }
  loginTrace("LOGIN:");
  if (permanent_ || key_.movedLocally) {
    // The user is taken off the previous device before being linked to the new one, because the
    // store keeps a user on one handset. If either request returns false, neither the type nor the
    // state is changed here.
    if (prevPPN_ && !cnfRequestUnLinkUser(prevPPN_, uid, ts_)) return;
    if (!cnfRequestLinkUser(ppn, uid, 0, ts_)) return;
    setType(rhTransType::LOGIN_KNOWN);
    return setState(S::WAIT_FOR_INIT);
  }
  setType(rhTransType::LOGIN_UNKNOWN);
  // The central link is not written yet; userIsLinked does that once the site reports the user as
  // linked.
  qaclRequestCreateUserOnCvn(ppn, uid, cvnId());
  setState(S::WAIT_FOR_AUTH);
}

// Returns the global user id, or 0 when the login is not waiting for data, the number is empty or
// the store does not know it. The number is kept even when 0 is returned; a null one is stored as
// empty and one that is too long is cut.
uint32_t rhClssTransLogin::addedUserData(const char* number, uint32_t createdUid) {
  snprintf(key_.number, sizeof key_.number, "%s", number ? number : "");
  QcnfPp_t pp{};
  if (state() != S::WAIT_FOR_DATA || !key_.number[0] ||
      qcnf_get_pp_by_number(&pp, key_.number) != RV_OK)
    return 0;
  setState(S::WAIT_FOR_AUTH);
  RH_TRACE(SPY_NORMAL, key_.globPPN, cvnId(), 0,
           " rhClssTransLogin::addedUserData: user was added: commit with global ID");
  // The site made the user without knowing its global id, so it is told the one found in the
  // store.
  qaclRequestSetGlobalUserId(key_.globPPN, pp.usr, cvnId());
  // A user that existed before this login is not this login's to delete.
  userAdded_ = createdUid != 0 && createdUid == pp.usr.uid;
  key_.globUID = pp.usr.uid;
  return pp.usr.uid;
}

// Only remembers what the site reported; receivedRoamingState uses it when INIT arrives while the
// login is still in WAIT_FOR_AUTH.
void rhClssTransLogin::preliminaryLinkData(int32_t relCode, uint16_t globUID, uint16_t locUID) {
  prelimRel_ = relCode;
  prelimUID_ = globUID;
  prelimLocUID_ = locUID;
  RH_TRACE(SPY_INFO, key_.globPPN, cvnId(), 0,
           " rhClssTransLogin::preliminaryLinkData:  %d: ppn %d <=> uid %d",
           static_cast<int>(relCode), static_cast<int>(key_.globPPN), static_cast<int>(globUID));
}

// Called for a link reported by the site. The first report moves the login on and stores the link;
// a further one in WAIT_FOR_INIT brings just the relation's time stamps.
void rhClssTransLogin::userIsLinked(const rhTimeStamps& ts) {
  const uint32_t ppn = key_.globPPN, uid = key_.globUID;
  switch (state()) {
    case S::WAIT_FOR_AUTH:
      setState(S::WAIT_FOR_INIT);
      RH_TRACE(SPY_INFO, ppn, cvnId(), 0, " rhClssTransLogin::userIsLinked: dev=%d, user=%d",
               static_cast<int>(ppn), static_cast<int>(uid));
      // Unlink before link, as in continueTransaction. After a move, the local id kept by
      // newCvnUid is handed over with the link; otherwise 0 is passed, since newCvnUid has already
      // stored it.
      if (prevPPN_ && !cnfRequestUnLinkUser(prevPPN_, uid, ts)) return;
      (void)cnfRequestLinkUser(ppn, uid, moved_ ? newLocUID_ : 0, ts);
      return;
    case S::WAIT_FOR_INIT:
      // One nonzero relation stamp, of the device or of the user, is enough to store them.
      if (ts.w[rhTimeStamps::devRelation] || ts.w[rhTimeStamps::usrRelation]) {
        (void)cnfRequestSetRelationTmst(ppn, ts);
        return;
      }
      RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
               " rhClssTransLogin::userIsLinked: STATE_WAIT_FOR_INIT: no relation time stamps "
               "received");
      return;
    default:
      RH_TRACE(SPY_MAJOR, ppn, cvnId(), 0, " rhClssTransLogin::userIsLinked: unexpected state=%d",
               static_cast<int>(state()));
  }
}

void rhClssTransLogin::newCvnUid(uint32_t uidSec, QcnfPp_t& pp) {
  // During a move the new site's id is held back until userIsLinked writes it together with the
  // link.
  if (moved_) {
    newLocUID_ = uidSec;
    return;
  }
  // The field is 16 bits wide, so the id is narrowed; the time stamps stay as they are.
  pp.usr.uid_sec = static_cast<uint16_t>(uidSec);
  RH_TRACE(SPY_NORMAL, key_.globPPN, cvnId(), 0,
           " << QCNF <<: rhClssTransLogin::newCvnUid [%d]: uid sec = %d",
           static_cast<int>(RH_TS_KEEP_ALL), static_cast<int>(uidSec));
  (void)rh_storePp(pp, RH_TS_KEEP_ALL, cvnId(), "rhClssTransLogin::newCvnUid");
}

// The target is told that the move is acknowledged.
bool rhClssTransLogin::acknowledge(const rhTimeStamps& ts) {
  // The new state is stored centrally before the site is told. If the store refuses, nothing is
  // sent and the state stays, yet the result is still true, because the signal has been used.
  roaming_.state = RH_ROAMING_ACK;
  if (!cnfRequestDevStateUpdate(key_.globPPN, roaming_, true, ts)) return true;
  (void)qaclRequestSetRoamingState(key_.globPPN, 0, cvnId());
  setState(S::WAIT_FOR_COMPL);
  return true;
}

// Takes INIT and then COMPLETE, both from the target site alone. True means the signal was used,
// even if a store request then failed; false means it did not move the login on.
bool rhClssTransLogin::receivedRoamingState(uint32_t cvn, const rhRoamingData& r,
                                            const rhTimeStamps& ts) {
  const uint32_t ppn = key_.globPPN;
  const bool fromTarget = cvn == cvnId();
  switch (state()) {
    case S::WAIT_FOR_AUTH:
      // Anything other than INIT from the target leaves the switch and ends in the trace at the
      // bottom.
      if (r.state != RH_ROAMING_INIT || !fromTarget) break;
      RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
               " rhClssTransLogin::receivedRoamingState STATE_WAIT_FOR_AUTH but "
               "CNF_PP_DEV_ROAMING_INIT received");
      // The site linked before the login knew the user: the link is recorded already, the
      // user taken off its other handset first (the store keeps a user on one handset).
      if (prelimRel_ == PP_REL_DYNAMIC) {
        QcnfPpUsr_t usr{};
        // If the store has the user on device 20 and this login is for device 31, device 20 is
        // unlinked first. With 31 or 0 stored there is nothing to take off.
        const bool elsewhere = qcnf_get_pp_usr(&usr, prelimUID_) == RV_OK && usr.ppn > 0 &&
                               static_cast<uint32_t>(usr.ppn) != ppn;
        if (elsewhere && !cnfRequestUnLinkUser(static_cast<uint32_t>(usr.ppn), prelimUID_, ts))
          return false;
        (void)cnfRequestLinkUser(ppn, prelimUID_, 0, ts);
      } else {
        RH_TRACE(SPY_MAJOR, ppn, cvnId(), 0, " rhClssTransLogin::receivedRoamingState (0)=%d",
                 static_cast<int>(prelimRel_));
      }
      // The state stays WAIT_FOR_AUTH: the link is stored, but the login still waits for the
      // site's regular report.
      return false;
    case S::WAIT_FOR_INIT:
      if (r.state != RH_ROAMING_INIT || !fromTarget) {
        RH_TRACE(SPY_MAJOR, ppn, cvnId(), 0, " rhClssTransLogin::receivedRoamingState (1)=%d",
                 static_cast<int>(r.state));
        return false;
      }
      RH_TRACE(SPY_INFO, ppn, cvnId(), 0,
               " rhClssTransLogin::receivedRoamingState STATE_WAIT_FOR_INIT / "
               "CNF_PP_DEV_ROAMING_INIT");
      // The wait for INIT is over; the waiting state that follows has its own exit period in
      // kLoginStates.
      killExitTimer();
      roaming_ = r;
      // With no source site to leave there is no acknowledgement to wait for, so WAIT_FOR_ACK is
      // skipped.
      if (!moved_) {
        RH_TRACE(SPY_INFO, ppn, cvnId(), 0,
                 " rhClssTransLogin::receivedRoamingState: is login without CVN change");
        return acknowledge(ts);
      }
      if (rhTransContainer.cvnConnected(static_cast<int32_t>(srcCvn_))) {
        RH_TRACE(SPY_INFO, ppn, cvnId(), 0,
                 " rhClssTransLogin::receivedRoamingState:is user roaming");
        // INIT is stored before the source is asked to let go, so a refused write sends it
        // nothing.
        if (!cnfRequestDevStateUpdate(ppn, roaming_, false, ts)) return true;
        qaclRequestPpSipDeregister(prevPPN_, key_.globUID, srcPari_);
        setState(S::WAIT_FOR_ACK);
        return true;
      }
      RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
               " rhClssTransLogin::receivedRoamingState: roaming from disconnected CVN ID = %d",
               static_cast<int>(srcCvn_));
      if (roamingCounted_) (void)rhTransContainer.statUserRoamingSourceDisconnected();
      // A disconnected source cannot acknowledge. With moved_ cleared, the login goes on like a
      // local one and completed() does not ask that site to remove the user. roamingCounted_ stays
      // set, so a later COMPLETE still counts as a success.
      moved_ = false;
      return acknowledge(ts);
    case S::WAIT_FOR_COMPL:
      RH_TRACE(SPY_INFO, ppn, cvnId(), 0,
               " rhClssTransLogin::receivedRoamingState STATE_WAIT_FOR_COMPL / ");
      // Other states, and other sites, are ignored here without an error trace.
      if (r.state != RH_ROAMING_COMPLETE || !fromTarget) return false;
      if (roamingCounted_) (void)rhTransContainer.statUserRoamingSucceeded();
      roaming_ = r;
      // If the final state cannot be stored, completed() is not run and the source is not asked to
      // remove the user.
      if (!cnfRequestDevStateUpdate(ppn, roaming_, false, ts)) return true;
      completed();
      return true;
    default:
      break;
  }
  RH_TRACE(SPY_MAJOR, ppn, cvnId(), 0, " rhClssTransLogin::receivedRoamingState (2)=%d",
           static_cast<int>(r.state));
  return false;
}

// The user is at the target: the old site lets it go.
void rhClssTransLogin::completed() {
  const uint32_t ppn = key_.globPPN, uid = key_.globUID;
  // A permanent user is brought up to date by the loop, and its number depends on where the user
  // came from: 7 after a move between sites, 6 from another device of the same site, 4 with no
  // previous device.
  if (uid && permanent_) {
    RH_TRACE(SPY_INFO, ppn, cvnId(), 0, " rhClssTransLogin::receivedRoamingState: permanent user");
    if (moved_) {
      // The old site is asked to undo its link before the loop starts with that device and site.
      qaclRequestUnLinkUser(prevPPN_, uid, srcCvn_);
      startPermUserLoop(7, prevPPN_, srcCvn_);
    } else if (prevPPN_) {
      startPermUserLoop(6, prevPPN_);
    } else {
      startPermUserLoop(4);
    }
    // The loop ends the transaction with its collector's periods; this is the last resort.
    return setExitTimer(ms(rhTimer::exit));
  }
  RH_TRACE(SPY_INFO, ppn, cvnId(), 0,
           " rhClssTransLogin::receivedRoamingState: non permanent user");
  if (moved_) {
    // A user who is not permanent has no place at the old site any more. The removal is requested
    // first, and then its confirmation is awaited.
    qaclRequestRemoveUserFromCvn(ppn, uid, srcCvn_);
    return release_after_user_deleted(*this, srcCvn_, cvnId());
  }
  // Nothing was asked of another site, so there is no confirmation to collect and the short period
  // is enough.
  setFinishTransTimer(ms(rhTimer::finish_short));
  setState(S::RELEASED);
}

bool rhClssTransLogin::userMoveConf(uint32_t cvn, const rhTimeStamps& ts) {
  // The confirmation must come from the source site. The test against 0 keeps a cvn of 0 from
  // matching a login that has no source.
  if (state() != S::WAIT_FOR_ACK || cvn != srcCvn_ || srcCvn_ == 0) {
    RH_TRACE(SPY_FUNC, key_.globPPN, cvnId(), 0,
             " rhClssTransLogin::userMoveConf: unexpected state=%d", static_cast<int>(state()));
    return false;
  }
  RH_TRACE(SPY_NORMAL, key_.globPPN, cvnId(), 0,
           " rhClssTransLogin::userMoveConf STATE_WAIT_FOR_ACK / CNF_PP_DEV_ROAMING_ACK");
  return acknowledge(ts);
}

// Timeouts end differently by state: WAIT_FOR_AUTH undoes the login, WAIT_FOR_ACK goes on without
// the source, and the others give up.
bool rhClssTransLogin::exitTimerReceived(const void* signal) {
  // A signal from a timer that has since been replaced or stopped must not act on the current
  // state.
  if (!isCurrentExitTimer(signal)) return false;
  const uint32_t ppn = key_.globPPN, uid = key_.globUID;
  switch (state()) {
    case S::WAIT_FOR_AUTH:
      RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
               " rhClssTransLogin::exitTimerReceived: user login obviously not finished for "
               "number = .%s.",
               key_.number);
      (void)rhTransContainer.statUserLoginNotAuthorized();
      // The site may already hold the user it was asked to create, so the removal is requested
      // there.
      qaclRequestRemoveUserFromCvn(ppn, uid, cvnId());
      // The central user is deleted when this login brought it about, and is kept otherwise. After
      // a refusal, no confirmation is collected here.
      if (userAdded_ && !cnfRequestDeleteUser(ppn, uid)) return true;
      release_after_user_deleted(*this, cvnId(), 0);
      return true;
    case S::WAIT_FOR_ACK:
      RH_TRACE(SPY_MINOR, ppn, cvnId(), 0,
               " rhClssTransLogin::exitTimerReceived: roaming ACK not received from CVN ID = %d",
               static_cast<int>(srcCvn_));
      // A silent source does not block the login: it continues as if no move were pending, and
      // completed() will not ask that site for a removal.
      moved_ = false;
      if (roamingCounted_) (void)rhTransContainer.statUserRoamingNoAnswer();
      (void)acknowledge(rhTimeStamps_none());
      return true;
    // Among the waiting states this covers WAIT_FOR_DATA, WAIT_FOR_INIT and WAIT_FOR_COMPL.
    // Nothing is taken back here; the transaction is traced and put into TIMEOUT.
    default: {
      char text[64];
      snprintf(text, sizeof text, "[cvn=%d]: unexpected rh transaction timeout",
               static_cast<int>(cvnId()));
      rhTransContainer.traceTransaction(ppn, text);
      setState(S::TIMEOUT);
      return true;
    }
  }
}

void rhClssTransLogin::siteReconnected() {
  // Handled once per login, so a site that keeps reconnecting cannot extend the wait again and
  // again.
  if (reconnectHandled_) return;
  reconnectHandled_ = true;
  // A source that was cut off may have missed the deregistration, so it is sent once more while
  // its acknowledgement is awaited. The exit period then starts afresh in whatever state the login
  // is.
  if (state() == S::WAIT_FOR_ACK) qaclRequestPpSipDeregister(prevPPN_, key_.globUID, srcPari_);
  setExitTimer(ms(rhTimer::exit));
}

// ---- logout

rhClssTransLogout::rhClssTransLogout(const rhTransKeyData& key, const rhRoamingData& roaming,
                                     const uint8_t pari[4])
    : rhClssTrans(rhTransType::LOGOUT, key, roaming, pari) {}

// Reports the end to DS as a login does, but with 0 and null for the source device, since a logout
// has none. A logout that was not started reports nothing.
rhClssTransLogout::~rhClssTransLogout() {
  if (!started_) return;
  dump_end(*this, "rhClssTransLogout");
  rh_util_sendTransEndToDs(cvnId(), srcCvn(), globPPN(), ipei(), globUID(), number(), 0, nullptr);
}

std::span<const rhClssTrans::StateRow> rhClssTransLogout::stateTable() const {
  return kLogoutStates;
}

// Armed once entered, so that a refused logout leaves no timer behind.
void rhClssTransLogout::continueTransaction() {
  started_ = true;
  setExitTimer(ms(rhTimer::exit));
}

// Does the whole logout in one step: it removes the central link, then has the user deleted at the
// sites by the loop or at the one site directly. True means the unlink was used.
bool rhClssTransLogout::receivedUnlinkData(const rhTimeStamps& ts) {
  const uint32_t ppn = key_.globPPN, uid = key_.globUID;
  // Once released, a repeated unlink is turned away, so the removal is not requested twice.
  if (state() != S::IDLE) return false;
  // If the store refuses the unlink, no site is asked to delete anything.
  if (!cnfRequestUnLinkUser(ppn, uid, ts)) return true;
  RH_TRACE(SPY_NORMAL, ppn, cvnId(), 0, "  [%s] user id = %d", "LOGOUT", static_cast<int>(uid));
  if (permanent_) {
    // Deletions only: the loop sends them all and releases the logout at once, so no
    // exit timer is armed again behind its finish timer.
    startPermUserLoop(5);
    return true;
  }
  qaclRequestRemoveUserFromCvn(ppn, uid, cvnId());
  // The site's own answer is the one awaited, so no site is omitted (0).
  release_after_user_deleted(*this, cvnId(), 0);
  return true;
}
