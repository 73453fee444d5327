// The analysis of a site's PP configuration events (see rh_ppcnf.h): which parts of the
// event changed, whether a transaction holds the device, and which handlers take the parts,
// in a fixed order: roaming, location, subscription, relation, further data.
#include "rh_ppcnf.h"

#include <cstring>

#include "qacl.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_internal.h"
#include "rh_qacl_login.h"
#include "rh_qacl_x.h"
#include "rh_trace.h"

namespace {

using D = QaclPPDevType_t;
using U = QaclPPUserType_t;
using Qacl::is_present;

// A field of an event counts only when its presence bit is set, so a value is tested with has()
// before it steers anything; an absent id is passed on as 0.
bool has(const D& d, int bit) { return is_present(d.present, bit); }
bool has(const U& u, int bit) { return is_present(u.present, bit); }

// Which parts of the device changed.
struct Indications {
  // The flags are worked out once per event, before any handler runs, and steer the whole
  // dispatch. relation can only become true for a PPCnf event that carries a user.
  bool roaming, location, subscription, relation, further;
};

// A PPCnf event names its changes by the data it carries, a PPDevCnf by its stamps.
Indications indications(const D& d, const U* u, bool byStamps) {
  // All parts start as false, so the early return for stamped events leaves relation false without
  // setting it.
  Indications i{};
  // A modicType alone is enough to count as a location change, even without location data.
  i.location = has(d, D::BIT_locationData) || has(d, D::BIT_modicType);
  i.further = has(d, D::BIT_timeStampAdmin);
  // With stamps the parts are independent: a PPDevCnf carrying both location data and a roaming
  // stamp reports both, while the same location data in a PPCnf would suppress roaming.
  if (byStamps) {
    i.roaming = has(d, D::BIT_timeStampRoaming);
    i.subscription = has(d, D::BIT_timeStampSubscription);
    return i;
  }
  // Location wins: the roaming data of a locating device are not a move.
  i.roaming = !i.location && (has(d, D::BIT_cvnId) || has(d, D::BIT_cvnIdAck) ||
                              has(d, D::BIT_roaming));
  i.subscription = has(d, D::BIT_s) || has(d, D::BIT_uak) || has(d, D::BIT_subscriptionId);
  // Both sides must name the relation. A device relType without a user, or with a user lacking its
  // own relType, gives relation=false, and pp_cnf then only traces it as ignored data.
  i.relation = has(d, D::BIT_relType) && u && has(*u, U::BIT_relType);
  return i;
}

// Writes only the words whose stamp is present. Callers pass a zeroed structure, so a stamp the
// site left out reaches the handlers as 0; the user's words are not touched here.
void fill_dev_stamps(const D& d, rhTimeStamps* ts) {
  auto put = [&](rhTimeStamps::Word w, int bit, int32_t v) {
    if (has(d, bit)) ts->w[w] = v;
  };
  put(rhTimeStamps::dev, D::BIT_timeStamp, d.timeStamp);
  put(rhTimeStamps::devAdmin, D::BIT_timeStampAdmin, d.timeStampAdmin);
  put(rhTimeStamps::devRelation, D::BIT_timeStampRelation, d.timeStampRelation);
  put(rhTimeStamps::devRoaming, D::BIT_timeStampRoaming, d.timeStampRoaming);
  put(rhTimeStamps::devSubscription, D::BIT_timeStampSubscription, d.timeStampSubscription);
}

// Adds the user's words to the structure that already holds the device's, so one rhTimeStamps
// carries both to the handlers.
void fill_usr_stamps(const U& u, rhTimeStamps* ts) {
  if (has(u, U::BIT_timeStamp)) ts->w[rhTimeStamps::usr] = u.timeStamp;
  if (has(u, U::BIT_timeStampAdmin)) ts->w[rhTimeStamps::usrAdmin] = u.timeStampAdmin;
  if (has(u, U::BIT_timeStampRelation)) ts->w[rhTimeStamps::usrRelation] = u.timeStampRelation;
}

void trace_dev_flags(const char* name, int32_t cvn, const D& d) {
  // Each pair in the trace is presence/value. The value is printed even when the bit is clear, so
  // "0/1" means the 1 was not reported as present.
  auto p = [&](int bit) { return has(d, bit) ? 1 : 0; };
  RH_TRACE(SPY_INFO, has(d, D::BIT_ppnSec) ? d.ppnSec : 0, cvn, has(d, D::BIT_ppn) ? d.ppn : 0,
           " %s: dev flags: msg=%d/%d loc=%d/%d coa=%d/%d coaLoaded=%d/%d", name,
           p(D::BIT_capMessaging), d.capMessaging, p(D::BIT_capEnhLocating), d.capEnhLocating,
           p(D::BIT_ppProfileCapability), d.ppProfileCapability,
           p(D::BIT_ppDefaultProfileLoaded), d.ppDefaultProfileLoaded);
}

// The device's ids made global: pp.ppn then holds the global and pp.ppnSec the local PPN,
// as the handlers read them.
bool convert_dev(D& d, int32_t cvn) {
  // Works on local copies, with 0 for an id the site left out. When the mapping fails, d keeps the
  // site's own ids, which callers still trace.
  int32_t glob = has(d, D::BIT_ppn) ? static_cast<int32_t>(d.ppn) : 0;
  int32_t loc = has(d, D::BIT_ppnSec) ? static_cast<int32_t>(d.ppnSec) : 0;
  if (!rh_util_convert_incoming_dev_id(&glob, &loc, cvn)) return false;
  // From here the two fields have changed roles. A site reporting ppn 12 and ppnSec 3400, for a
  // device whose global PPN is 3400, ends with ppn 3400 and ppnSec 12. Anything that needs the
  // site's view must run before this. The presence bits stay as they were.
  d.ppn = static_cast<uint32_t>(glob);
  d.ppnSec = static_cast<uint32_t>(loc);
  return true;
}
// The same exchange for the user's ids, narrowed to the 16 bits of the fields. On failure u is
// unchanged, and pp_cnf relies on that when it derives the ids itself.
bool convert_usr(U& u, int32_t cvn) {
  int32_t glob = has(u, U::BIT_uid) ? u.uid : 0;
  int32_t loc = has(u, U::BIT_uidSec) ? u.uidSec : 0;
  if (!rh_util_convert_incoming_usr_id(&glob, &loc, cvn)) return false;
  u.uid = static_cast<uint16_t>(glob);
  u.uidSec = static_cast<uint16_t>(loc);
  return true;
}

// The change line: level 1 without, level 2 with a transaction; the user's stamps with a
// user.
void trace_change(int level, const char* name, int32_t ppn, int32_t cvn, const Indications& i,
                  const U* u, const rhTimeStamps& ts) {
  const int32_t* w = ts.w;
  // -1 in the trace means that no user relation type was received.
  const int urel = u && has(*u, U::BIT_relType) ? static_cast<int>(u->relType) : -1;
  if (!u)
    RH_TRACE(level, ppn, cvn, 0,
             " >> %s: change ind. r=%d s=%d l=%d rel=%d:%d || timst dev: a=%d r=%d s=%d rel=%d",
             name, i.roaming, i.subscription, i.location, i.relation, urel,
             w[rhTimeStamps::devAdmin], w[rhTimeStamps::devRoaming],
             w[rhTimeStamps::devSubscription], w[rhTimeStamps::devRelation]);
  else
    RH_TRACE(level, ppn, cvn, 0,
             " >> %s: change ind. r=%d s=%d l=%d rel=%d:%d || timst dev: a=%d r=%d s=%d rel=%d | "
             "timst usr: a=%d rel=%d",
             name, i.roaming, i.subscription, i.location, i.relation, urel,
             w[rhTimeStamps::devAdmin], w[rhTimeStamps::devRoaming],
             w[rhTimeStamps::devSubscription], w[rhTimeStamps::devRelation],
             w[rhTimeStamps::usrAdmin], w[rhTimeStamps::usrRelation]);
}

// A link or unlink during a login, logout or subscription.
void relation_change(rhTransType type, uint32_t cvn, const D& d, const U* u,
                     const rhTimeStamps& ts) {
  // pp_cnf comes here only with i.relation set, which requires a user with a relType, so u is not
  // null when u->uid is read below.
  const auto rel = u ? u->relType : QaclRelationType_t{};
  // Of the four types pp_cnf lets through, this covers both logins and the logout. A Dynamic
  // relation during SUBSCR therefore does nothing, while Unbound is handled for all four; any
  // other relation value is dropped silently.
  const bool login = type != rhTransType::SUBSCR;
  if (login && rel == QaclRelationType_t::Dynamic)
    rh_qacl_x_receivedLinkData(cvn, u->uid, d.ppn, ts);
  else if (rel == QaclRelationType_t::Unbound)
    rh_qacl_x_receivedUnlinkData(type, cvn, u ? u->uid : 0, d.ppn, ts);
}

// The parts a running transaction's device reports, in their order.
void hand_on(const char* name, int32_t cvn, D& d, const Indications& i, const rhTimeStamps& ts) {
  // The flags in i decide, not the presence bits in d: a handler may clear the bits of what it
  // took, and the later parts must still be handed on. Further data is left to the caller, which
  // sends it last.
  const auto c = static_cast<uint32_t>(cvn);
  if (i.roaming) rh_qacl_x_receivedRoamingState(c, d.ppn, d, ts);
  if (i.location) rh_qacl_x_receivedLocationData(c, d.ppn, d, ts);
  (void)name;
  if (i.subscription) rh_qacl_x_receivedSubscriptionData(c, d.ppn, d, ts);
}

// The event is taken by the transaction's final-response collector, or left to its
// permanent-user loop. Both compare the ids the site holds as global, before conversion.
bool taken(const char* name, const void* e, int32_t cvn, const D* d, const U* u, bool delUsrGiven,
           bool delUsr) {
  // An id that is missing goes to the collector as 0.
  const uint32_t ppn = d && has(*d, D::BIT_ppnSec) ? d->ppnSec : 0;
  const uint32_t uid = u && has(*u, U::BIT_uidSec) ? u->uidSec : 0;
  // A user's deletion may come without a device: the event's data are either part.
  if (rhTransContainer.collectFinalRespAny(e, d || u, ppn, delUsrGiven, delUsr, uid)) {
    RH_TRACE(SPY_INFO, ppn, cvn, 0, " %s: collected final response identified", name);
    return true;
  }
  // The loop is asked only after the collector has declined, and only for events with a device. A
  // true result ends the event for the caller.
  if (!d || !rhTransContainer.isPermLoopAnswer(cvn, *d)) return false;
  RH_TRACE(SPY_INFO, ppn, cvn, 0, " %s: perm user loop response", name);
  return true;
}

void dev_cnf(QaclPPDevCnfEvent_t& e) {
  constexpr const char* kName = "QACL_PPDEVCNF_EVT";
  using E = QaclPPDevCnfEvent_t;
  const int32_t cvn = e.common.cvn_id;
  D& d = e.pp;
  if (!is_present(e.present, E::BIT_pp)) return;
  trace_dev_flags(kName, cvn, d);
  // Must come before convert_dev, which overwrites the ids compared here, and before the deletion
  // test below, so that a deletion can still be taken as an answer.
  if (taken(kName, &e, cvn, &d, nullptr, false, false)) return;
  // A deletion nobody was waiting for ends here without further handling.
  if (is_present(e.present, E::BIT_deleted) && e.deleted) return;
  // Only the site's own PPN is indispensable. A missing global one is traced, and the conversion
  // then gets 0 for it.
  if (!has(d, D::BIT_ppn)) {
    RH_TRACE(SPY_MAJOR, 0, cvn, 0, " %s: no CVN ppn received", kName);
    return;
  }
  if (!has(d, D::BIT_ppnSec))
    RH_TRACE(SPY_MINOR, 0, cvn, d.ppn, " %s: no HVN ppn received", kName);
  rhTimeStamps ts{};
  fill_dev_stamps(d, &ts);
  // Keeps the site's PPN for the traces, since convert_dev replaces d.ppn by the global one.
  const int32_t loc = static_cast<int32_t>(d.ppn);
  if (!convert_dev(d, cvn)) {
    RH_TRACE(SPY_MINOR, has(d, D::BIT_ppnSec) ? d.ppnSec : 0, cvn, loc,
             " %s: unresolved dev=%d/%d", kName, loc, has(d, D::BIT_ppnSec) ? d.ppnSec : 0);
    return;
  }
  const Indications i = indications(d, nullptr, true);
  const int32_t* w = ts.w;
  // Unlike pp_cnf, a device event without a transaction is only traced; no handler for unexpected
  // changes is called.
  if (rhTransContainer.getTransType(d.ppn, 0) == rhTransType::NONE) {
    RH_TRACE(SPY_INFO, d.ppn, cvn, loc,
             " >> %s: not transaction: change ind. r=%d s=%d l=%d || timst dev: a=%d r=%d s=%d "
             "rel=%d",
             kName, i.roaming, i.subscription, i.location, w[rhTimeStamps::devAdmin],
             w[rhTimeStamps::devRoaming], w[rhTimeStamps::devSubscription],
             w[rhTimeStamps::devRelation]);
    return;
  }
  RH_TRACE(SPY_NORMAL, d.ppn, cvn, loc,
           " >> %s: change ind. r=%d s=%d l=%d || timst dev: a=%d r=%d s=%d rel=%d", kName,
           i.roaming, i.subscription, i.location, w[rhTimeStamps::devAdmin],
           w[rhTimeStamps::devRoaming], w[rhTimeStamps::devSubscription],
           w[rhTimeStamps::devRelation]);
  hand_on(kName, cvn, d, i, ts);
  // Comes after hand_on, so d may already have lost the presence bits of parts taken there.
  if (i.further) rh_qacl_x_receivedFurtherDeviceData(static_cast<uint32_t>(cvn), d.ppn, d, ts);
}

// A user's data; a deleted user is not looked at further.
void user_cnf(const char* name, int32_t cvn, const U& u, bool deleted) {
  // One byte longer than the field and zeroed, so a number that fills the whole field is still
  // terminated, and an absent one reads as an empty string.
  char num[sizeof u.num + 1] = {};
  if (has(u, U::BIT_num)) memcpy(num, u.num, sizeof u.num);
  RH_TRACE(SPY_INFO, 0, cvn, 0, " %s: user data: received (%d|%d|%d = %s", name,
           has(u, U::BIT_uid) ? u.uid : 0, has(u, U::BIT_uidSec) ? u.uidSec : 0,
           has(u, U::BIT_num) ? 1 : 0, num);
  if (deleted) return;
  const uint32_t c = static_cast<uint32_t>(cvn);
  // Only a user with a number and an explicit uidSec of 0 goes on to the searches below. With
  // uidSec 57 the user is known and looked up by that id; with no uidSec at all the inner test
  // fails and the data is dropped. The uidSec is used directly as the global id, with no
  // conversion.
  if (!(has(u, U::BIT_uidSec) && has(u, U::BIT_num) && u.uidSec == 0)) {
    // A user the store knows: its data count while a transaction holds it.
    if (has(u, U::BIT_uidSec) && rhTransContainer.getTransType(0, u.uidSec) != rhTransType::NONE)
      (void)rh_qacl_x_receivedUserData(c, u, rhTimeStamps_none());
    return;
  }
  // A user the site made for a login text: the login finds it by number or login id.
  char addId[sizeof u.addId + 1] = {};
  if (has(u, U::BIT_addId)) memcpy(addId, u.addId, sizeof u.addId);
  rhTimeStamps ts{};
  if (has(u, U::BIT_timeStampAdmin)) ts.w[rhTimeStamps::usrAdmin] = u.timeStampAdmin;
  // Filled by the searches below. t is used only after the number search has returned
  // LOGIN_UNKNOWN.
  rhTransState state = rhTransState::WAIT;
  rhClssTrans* t = nullptr;
  if (rhTransContainer.findTransByNumber(num, &state, &t) == rhTransType::LOGIN_UNKNOWN) {
    RH_TRACE(SPY_INFO, t->globPPN(), cvn, 0,
             " %s: user data without global id for number = %s has been found", name, num);
    if (state == rhTransState::WAIT_FOR_DATA) {
      // The order matters: the value returned here is handed to addedUserData, which lets the
      // waiting login continue with it.
      const uint32_t made = rh_qacl_x_receivedUserData(c, u, ts);
      return rhTransContainer.addedUserData(cvn, num, addId, made);
    }
    // The login is past waiting for data, so the data can only be attached to the global id the
    // transaction already holds; 0 means it has none, and the data is dropped.
    const uint32_t uid = rhClssTransContainer::getTransUid(t);
    if (uid == 0) {
      RH_TRACE(SPY_MINOR, t->globPPN(), cvn, 0,
               " %s: user data without global id for number = %s unexpected", name, num);
      return;
    }
    RH_TRACE(SPY_FUNC, t->globPPN(), cvn, 0,
             " %s: user data without global id for number = %s: id set to %d", name, num,
             static_cast<int>(uid));
    // The event's user is const, so the id is set in a copy. uid still holds the site's own id.
    U known = u;
    known.uidSec = static_cast<uint16_t>(uid);
    (void)rh_qacl_x_receivedUserData(c, known, ts);
    return;
  }
  // The second attempt, by login id, runs only when the number did not lead to a login of an
  // unknown user.
  if (rhTransContainer.findTransByLoginId(cvn, true, addId, &state) != rhTransType::LOGIN_UNKNOWN)
    return;
  RH_TRACE(SPY_INFO, 0, cvn, 0,
           " %s: user data without global id for number = %s (addId=%s)has been found", name, num,
           addId);
  // Found by login id, the data is used only while the login waits for it; there is no fallback to
  // an existing global id as in the number search.
  if (state != rhTransState::WAIT_FOR_DATA) return;
  const uint32_t made = rh_qacl_x_receivedUserData(c, u, ts);
  rhTransContainer.addedUserData(cvn, num, addId, made);
}

void pp_cnf(QaclPPCnfEvent_t& e) {
  constexpr const char* kName = "QACL_PPCNF_EVT";
  using E = QaclPPCnfEvent_t;
  const int32_t cvn = e.common.cvn_id;
  const bool dev = is_present(e.present, E::BIT_pp);
  // A null u stands for "no user part" in everything below. Otherwise it points into the event
  // itself, so ids changed through it are what the handlers see.
  U* u = is_present(e.present, E::BIT_user) ? &e.user : nullptr;
  // Bound even when the event has no device part, so d may be read only under dev until the !dev
  // branch has returned.
  D& d = e.pp;
  if (dev) trace_dev_flags(kName, cvn, d);
  if (taken(kName, &e, cvn, dev ? &d : nullptr, u, is_present(e.present, E::BIT_deletedUser),
            e.deletedUser != 0))
    return;
  // The mere presence of deletedDev ends the event in this branch, whatever its value. Both ids
  // are required here, while ordinary data gets by without the global one.
  if (dev && is_present(e.present, E::BIT_deletedDev)) {
    if (!e.deletedDev || !has(d, D::BIT_ppn) || !has(d, D::BIT_ppnSec)) return;
    if (!convert_dev(d, cvn)) {
      RH_TRACE(SPY_INFO, 0, cvn, 0, " %s: deleted device : local / global ppn conversion failed",
               kName);
      return;
    }
    // Only an unsubscription waits for this confirmation; for other transactions the deletion is
    // dropped. d.ppn is already the global PPN, as the lookup needs.
    if (rhTransContainer.getTransType(d.ppn, 0) == rhTransType::UNSUBSCR) {
      RH_TRACE(SPY_NORMAL, d.ppn, cvn, d.ppnSec, " >> %s: delete will be proceeded:", kName);
      rhTimeStamps ts{};
      fill_dev_stamps(d, &ts);
      (void)rhTransContainer.deviceDeletedConfirmed(d.ppn, ts);
    }
    return;
  }
  if (!dev) {
    // A site's deletion of its user is no data of the user.
    if (u)
      user_cnf(kName, cvn, *u, is_present(e.present, E::BIT_deletedUser) && e.deletedUser != 0);
    return;
  }
  // Taken before the conversion and before any handler can clear presence bits.
  Indications i = indications(d, u, false);
  // Only traces. The event goes on with relation false, so its other parts are still handled.
  if (has(d, D::BIT_relType) && !u)
    RH_TRACE(SPY_NORMAL, 0, cvn, 0, " >> %s: ignored data: dev rel?=%d/%d, no user data", kName,
             1, static_cast<int>(d.relType));
  else if (has(d, D::BIT_relType) && !has(*u, U::BIT_relType))
    RH_TRACE(SPY_NORMAL, 0, cvn, 0,
             " >> %s: ignored data: dev rel?=%d/%d, user?=%d, user rel?=%d/%d", kName, 1,
             static_cast<int>(d.relType), 1, 0, 0);
  rhTimeStamps ts{};
  fill_dev_stamps(d, &ts);
  if (!has(d, D::BIT_ppn)) {
    RH_TRACE(SPY_MAJOR, 0, cvn, 0, " %s: no CVN ppn received", kName);
    return;
  }
  if (!has(d, D::BIT_ppnSec)) {
    RH_TRACE(SPY_MINOR, 0, cvn, d.ppn, " %s: no HVN ppn received", kName);
    // The traces below read the field without testing its bit, so a stale value must not remain.
    // The bit itself stays clear.
    d.ppnSec = 0;
  }
  if (u && !has(*u, U::BIT_uidSec)) {
    RH_TRACE(SPY_INFO, 0, cvn, d.ppn, " %s: no HVN uid for user received", kName);
    u->uidSec = 0;
  }
  if (u)
    RH_TRACE(SPY_INFO, d.ppnSec, cvn, d.ppn, " %s: uid=%d, uidSec=%d", kName, u->uid, u->uidSec);
  // The transaction is looked up by the global PPN after the conversion: a site that left
  // out the global one (an old site reporting its acknowledgement) still reaches it.
  if (!convert_dev(d, cvn)) {
    RH_TRACE(SPY_INFO, 0, cvn, 0, " %s: local / global ppn conversion failed", kName);
    return;
  }
  rhClssTrans* t = nullptr;
  // Looked up before the user's ids are converted, because the fallback for a failed user
  // conversion needs both the type and the transaction.
  const rhTransType type = rhTransContainer.findTrans(d.ppn, 0, &t);
  const int32_t ppn = static_cast<int32_t>(d.ppn);
  const uint32_t c = static_cast<uint32_t>(cvn);
  if (u && !convert_usr(*u, cvn)) {
    RH_TRACE(SPY_INFO, ppn, cvn, 0, " %s: local / global uid conversion failed", kName);
    // A login of a user unknown centrally knows the user's global id itself.
    const uint32_t uid = type == rhTransType::LOGIN_UNKNOWN ? rhClssTransContainer::getTransUid(t) : 0;
    // Without an id the whole event is dropped, its device parts included.
    if (uid == 0) return;
    // The order of these two assignments matters. With a site uid of 31 and a transaction uid of
    // 870, uidSec becomes 31 and then uid 870; the other way round both would hold 870 and the
    // site's id would be lost.
    u->uidSec = u->uid;
    u->uid = static_cast<uint16_t>(uid);
    RH_TRACE(SPY_FUNC, ppn, cvn, 0, " %s: global / local uid HVN internally derived to %d/%d",
             kName, u->uid, u->uidSec);
  }
  if (u) fill_usr_stamps(*u, &ts);
  if (type == rhTransType::NONE) {
    trace_change(SPY_FUNC, kName, ppn, cvn, i, u, ts);
    // At most one handler runs, and roaming goes before relation. Location, subscription and
    // further data without a transaction are only traced. As a locating device never sets roaming,
    // it is not reported as an unexpected move.
    if (i.roaming) {
      RH_TRACE(SPY_NORMAL, ppn, cvn, 0, " >> %s: call rh_qacl_x_unexpectedRoamingState", kName);
      rh_qacl_x_unexpectedRoamingState(c, d.ppn, d, ts);
    } else if (i.relation) {
      RH_TRACE(SPY_NORMAL, ppn, cvn, 0, " >> %s: call rh_qacl_x_unexpectedRelationChange", kName);
      rh_qacl_x_unexpectedRelationChange(c, d.ppn, ts);
    }
    return;
  }
  trace_change(SPY_NORMAL, kName, ppn, cvn, i, u, ts);
  // A relation change takes the place of hand_on: an event that carries both a relation and, say,
  // subscription data goes only the relation's way.
  if (!i.relation) {
    hand_on(kName, cvn, d, i, ts);
  } else if (type == rhTransType::LOGIN_UNKNOWN || type == rhTransType::LOGIN_KNOWN ||
             type == rhTransType::LOGOUT || type == rhTransType::SUBSCR) {
    RH_TRACE(SPY_NORMAL, ppn, cvn, 0, " >> %s: user dev relation changed, trans=%s", kName,
             rhTransTypeName(type));
    relation_change(type, c, d, u, ts);
  } else {
    RH_TRACE(SPY_NORMAL, ppn, cvn, 0,
             " >> %s: user dev relation changed, transaction type .%s. ignored", kName,
             rhTransTypeName(type));
  }
  // Reached for every transaction type, also after an ignored relation change, so the
  // administrative data still arrives.
  if (!i.further) return;
  if (u)
    rh_qacl_x_receivedFurtherPpData(c, d.ppn, d, *u, ts);
  else
    rh_qacl_x_receivedFurtherDeviceData(c, d.ppn, d, ts);
}

void usr_cnf(QaclPPUserCnfEvent_t& e) {
  using E = QaclPPUserCnfEvent_t;
  // A user event goes straight to user_cnf, without being offered to the collector or the loop
  // first.
  if (!is_present(e.present, E::BIT_user)) return;
  user_cnf("QACL_PPUSERCNF_EVT", e.common.cvn_id, e.user, is_present(e.present, E::BIT_deleted));
}

}  // namespace

// The signal is RH's own: the handlers mark in it the parts they have taken.
void rh_analysePpCnf(QaclPPDevCnfEvent_t& event) { dev_cnf(event); }
void rh_analysePpCnf(QaclPPCnfEvent_t& event) { pp_cnf(event); }
void rh_analysePpCnf(QaclPPUserCnfEvent_t& event) { usr_cnf(event); }
