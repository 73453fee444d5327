// The site event handlers (see rh_qacl_x.h): what a site's event means for the handset,
// decided from the central records, then handed to the container's entry points, to the
// running transaction, or written centrally.
#include "rh_qacl_x.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qacl.h"
#include "qcnf_bf.h"
#include "qcnf_pp_coa.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_conv.h"
#include "rh_request.h"
#include "rh_subscr.h"
#include "rh_trace.h"

namespace {

using D = QaclPPDevType_t;
using Qacl::clear_present;
using Qacl::is_present;

bool same_pari(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 4) == 0; }
// The OR of the four bytes is 0 only when each byte is 0, which stands for no site recorded.
bool no_pari(const uint8_t* p) { return (p[0] | p[1] | p[2] | p[3]) == 0; }

// The device's user part, NULL when it has none.
const QcnfPpUsr_t* user_of(const QcnfPp_t& pp) {
  // Both the device's user id and the in-use flag are needed. The pointer leads into pp itself, so
  // it lives no longer than that record and shows later changes made to it.
  return pp.dev.uid != 0 && qcnf_pp_in_use(pp.usr.flags) ? &pp.usr : nullptr;
}

// Null and empty text are refused before the lookup. On false the handlers decide for themselves
// whether to reject, create or ignore.
bool read_by_ipei(QcnfPp_t* pp, const char* ipei) {
  *pp = QcnfPp_t{};
  return ipei && *ipei && qcnf_get_pp_by_ipei(pp, ipei) == RV_OK;
}
// Also called with a QcnfPpCoa_t, of which it clears and reads the plain record part only; the
// configuration text is not touched here.
bool read_by_ppn(QcnfPp_t* pp, uint32_t ppn) {
  *pp = QcnfPp_t{};
  return ppn != 0 && qcnf_get_pp(pp, ppn, 0) == RV_OK;
}

// The handlers' own writes: RH as originator, so NH does not hand them back to RH.
void store(QcnfPp_t& pp, uint32_t mode, uint32_t cvnId, const char* what) {
  // RV_NO_CHANGE counts as success, since the store already holds the data. A refusal is traced
  // but not reported back, so callers carry on; code that must react to a refusal calls
  // qcnf_set_pp itself.
  const CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, mode, rh_queue);
  if (rv != RV_OK && rv != RV_NO_CHANGE)
    RH_TRACE(SPY_MAJOR, pp.dev.ppn, cvnId, 0, " %s: central write refused (%d)", what,
             static_cast<int>(rv));
}

void take(int32_t& field, const rhTimeStamps& ts, rhTimeStamps::Word w) {
  // A word of 0 means the site sent no such stamp: a field of 500 stays 500 for 0 and becomes 620
  // for 620. There is no comparison of age, so a smaller stamp also replaces the stored one.
  if (ts.w[w]) field = ts.w[w];
}

// A locate of an unsubscribed device: the line names its state and both PARIs.
void refuse_unsubscribed(const char* what, uint32_t cvnId, const QcnfPpDev_t& d,
                         const char* ipei) {
  rh_util_sendLocateReject(cvnId, ipei);
  RH_TRACE(SPY_MINOR, d.ppn, cvnId, 0,
           " >> QACL >>: %s CVN %d of unsubscribed device %d with ipei .%s. refused: state = "
           "%d | %x %x %x %x / %x %x %x %x ",
           what, static_cast<int>(cvnId), static_cast<int>(d.ppn), ipei,
           static_cast<int>(d.subscr_state), d.cvn_id[0], d.cvn_id[1], d.cvn_id[2], d.cvn_id[3],
           d.cvn_id_ack[0], d.cvn_id_ack[1], d.cvn_id_ack[2], d.cvn_id_ack[3]);
}

void refuse_unknown(uint32_t cvnId, const char* ipei) {
  // Traced with device 0, as there is no central number for this IPEI. Locate and toggle share
  // this refusal, but only locate adds to the statistics, so counting is left to the caller.
  RH_TRACE(SPY_MINOR, 0, cvnId, 0, " >> QACL >>: locate from CVN %d of unknown  ipei .%s. refused",
           static_cast<int>(cvnId), ipei);
  rh_util_sendLocateReject(cvnId, ipei);
}

// Locate and toggle accept this state or higher, while the subscribe handler tests for exactly
// this value before it treats a request as an unsubscribe or a resubscription.
constexpr uint8_t kSubscribed = 3;

}  // namespace

void rh_qacl_x_eventDECTLocateReceived(uint32_t cvnId, const char* ipei, const rhTimeStamps&) {
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t pp;
  if (!read_by_ipei(&pp, ipei)) {
    refuse_unknown(cvnId, ipei);
    (void)rhTransContainer.statDevLocateNotAuthorized();
    return;
  }
  const QcnfPpDev_t& d = pp.dev;
  if (d.subscr_state < kSubscribed) return refuse_unsubscribed("locate from", cvnId, d, ipei);
  // The device is already at home here in two cases: no current site is recorded and the
  // acknowledged one is this site, or both are this site and roaming is complete. With A asking,
  // cvn_id empty and cvn_id_ack A gives a re-attach. With cvn_id B and cvn_id_ack A, or with both
  // A but roaming unfinished, it is a new attach with cvn_id as the source.
  const bool here = (no_pari(d.cvn_id) && same_pari(d.cvn_id_ack, pari)) ||
                    (same_pari(d.cvn_id, pari) && same_pari(d.cvn_id_ack, pari) &&
                     d.roaming_state == RH_ROAMING_COMPLETE);
  if (here)
    (void)rhTransContainer.device_re_attached(pp, user_of(pp), pari);
  else
    (void)rhTransContainer.device_newly_attached(pp, user_of(pp), pari, d.cvn_id, false);
}

void rh_qacl_x_eventDECTToggleReceived(uint32_t cvnId, const char* ipei, const rhTimeStamps&) {
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t pp;
  if (!read_by_ipei(&pp, ipei)) return refuse_unknown(cvnId, ipei);
  // Unlike locate, a toggle makes no test of whether the device is already at this site. The
  // container gets both the asking site and the recorded cvn_id.
  if (pp.dev.subscr_state < kSubscribed) return refuse_unsubscribed("toggle to", cvnId, pp.dev, ipei);
  (void)rhTransContainer.device_toggle(pp, user_of(pp), pari, pp.dev.cvn_id);
}

void rh_qacl_x_eventDECTDetachReceived(uint32_t cvnId, uint32_t globPPN, const rhTimeStamps&) {
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t pp;
  // A detach names the device by its central number, not its IPEI. An unknown one is only traced
  // and no reject is sent; the subscription state is not checked either.
  if (!read_by_ppn(&pp, globPPN)) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " rh_qacl_x_eventDECTDetachReceived: device unknown");
    return;
  }
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " rh_qacl_x_eventDECTDetachReceived");
  (void)rhTransContainer.device_detached(pp, user_of(pp), cvnId, pari);
}

// ---- subscription

int32_t rh_if_getSubscriptionMode() { return qcnf_get_hvn_subscription_state(); }
bool rh_if_getDevAutoCreate() { return qcnf_get_hvn_pp_dev_auto_create() != 0; }

namespace {

// The level and the device number are passed each time because the device may still be unknown, in
// which case 0 is given. fmt must be a string literal, as it is joined to the prefix, and
// __VA_OPT__ drops the comma when there are no further arguments.
#define SUBSCRIBE_TRACE(level, ppn, cvn, fmt, ...) \
  RH_TRACE(level, ppn, cvn, 0,                     \
           " rh_qacl_x_eventDECTSubscribeReceived: " fmt __VA_OPT__(, ) __VA_ARGS__)

// A prefix test, so text after the keyword is ignored: "CvnLocal1" begins with "CvnLocal", an
// empty text does not. Neither argument may be null.
bool begins(const char* text, const char* with) { return strncmp(text, with, strlen(with)) == 0; }

// The IPEI (and the additional id of its user, when given) written into the device.
bool add_ipei_add_id(QcnfPp_t& pp, const char* ipei, const char* addId, uint32_t cvnId) {
  // Clearing the whole field first keeps the tail of a longer, earlier IPEI out of the stored
  // record.
  memset(pp.dev.ipei, 0, sizeof pp.dev.ipei);
  snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%s", ipei);
  // An empty addId leaves the user's present additional id as it is; cvn_local relies on this and
  // passes "". addId is dereferenced, so it must not be null.
  if (*addId && qcnf_pp_in_use(pp.usr.flags))
    snprintf(pp.usr.add_id, sizeof pp.usr.add_id, "%s", addId);
  RH_TRACE(SPY_NORMAL, pp.dev.ppn, cvnId, 0,
           " << QCNF <<: cnfRequestPpAddIpeiAddId [%d]: ipei = .%s. | add id = .%s. // change "
           "timestamp !",
           static_cast<int>(RH_TS_STAMP_CHANGED), pp.dev.ipei, addId);
  // Written directly instead of through store(), because the caller must reject the handset when
  // the write is refused. An unchanged record is as good as a written one.
  const CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, RH_TS_STAMP_CHANGED, rh_queue);
  if (rv == RV_OK || rv == RV_NO_CHANGE) return true;
  RH_TRACE(SPY_MAJOR, pp.dev.ppn, cvnId, 0, " cnfRequestPpAddIpeiAddId: central write refused (%d)",
           static_cast<int>(rv));
  return false;
}

void subscribe_reject(uint32_t cvnId, const char* ipei, bool counted) {
  // counted is false where the reject is an expected step, as after "CvnMaybe", or where the
  // failure has already gone into the auto-create statistics.
  if (counted) (void)rhTransContainer.statDevSubscriptionNotAuthorized();
  rh_util_sendSubscribeReject(cvnId, ipei);
}

// A handset the central store does not know by its IPEI: a configured device under the
// wildcard mode, or one made for it when automatic creation is on.
void wildcard_or_auto_create(uint32_t cvnId, const char* ipei, const char* addId,
                             const uint8_t pari[4]) {
  SUBSCRIBE_TRACE(SPY_INFO, 0, cvnId, "wildcard or auto create");
  QcnfPp_t pp{};
  // The wildcard mode takes precedence: once its bit is set, this branch returns on every path,
  // and automatic creation is not tried even when no unsubscribed device fits.
  if (rh_if_getSubscriptionMode() & QCNF_SUBSCRIPTION_WILDCARD) {
    SUBSCRIBE_TRACE(SPY_INFO, 0, cvnId, "wildcard subscription is set");
    const CnfRetValue rv = qcnf_find_unsubscribed_pp(&pp, addId, ipei);
    if (rv != RV_OK) {
      SUBSCRIBE_TRACE(SPY_MINOR, 0, cvnId, "wildcard subscription is rejected: error=%d",
                      static_cast<int>(rv));
      return subscribe_reject(cvnId, ipei, true);
    }
    SUBSCRIBE_TRACE(SPY_INFO, pp.dev.ppn, cvnId, "unsubscribed pp found! user? = %d",
                    static_cast<int>(pp.dev.uid));
    // The IPEI is written, the device is read back by this number, and only then is it subscribed,
    // so the container works on the record as the store holds it after the write. A failure at any
    // of the three steps skips the rest and ends in one counted reject.
    const uint32_t ppn = pp.dev.ppn;
    if (!add_ipei_add_id(pp, ipei, addId, cvnId) || !read_by_ppn(&pp, ppn) ||
        !rhTransContainer.device_subscribed(pp, user_of(pp), pari, SUBSCR_TYPE_WILDCARD))
      subscribe_reject(cvnId, ipei, true);
    return;
  }
  // With neither the wildcard mode nor automatic creation an unknown handset has no way in, and
  // the reject is counted as an unauthorized subscription.
  if (!rh_if_getDevAutoCreate()) {
    SUBSCRIBE_TRACE(SPY_INFO, 0, cvnId, "subscription is rejected");
    return subscribe_reject(cvnId, ipei, true);
  }
  // pp is still the empty record from above, with device number 0 and no user, so only the IPEI
  // and the flags are filled in before the write.
  snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%s", ipei);
  pp.dev.flags = QCNF_PP_IN_USE | PP_ENCRYPTION | PP_DEV_AUTO_CREATE;
  RH_TRACE(SPY_NORMAL, 0, cvnId, 0,
           " << QCNF <<: rh_qacl_x_eventDECTSubscribeReceived: auto create .%s.: flags? "
           "encr=%d/auto=%d/valid=%d",
           pp.dev.ipei, 1, 1, 1);
  // Only RV_OK will do here; RV_NO_CHANGE, accepted for existing records, would mean that no
  // device was made. A refused write and a failed subscription both fall through to the common
  // counting and reject below.
  if (qcnf_set_pp(&pp, 0, 0, RH_TS_STAMP_CHANGED, rh_queue) != RV_OK) {
    SUBSCRIBE_TRACE(SPY_INFO, 0, cvnId, "auto create is rejected");
  } else if (rhTransContainer.device_subscribed(pp, nullptr, pari, SUBSCR_TYPE_AUTO_CREATE)) {
    return;
  }
  (void)rhTransContainer.statDevAutoCreateNotAuthorized();
  // Not counted again, as the auto-create counter above has already taken this failure.
  subscribe_reject(cvnId, ipei, false);
}

// A site-local subscription of the device the site names, announced by its "CvnMaybe".
void cvn_local(uint32_t cvnId, uint32_t globPPN, const char* ipei, const uint8_t pari[4],
               const rhClssLockedIpei& lock) {
  SUBSCRIBE_TRACE(SPY_FUNC, globPPN, cvnId, "is CvnLocal");
  QcnfPp_t pp;
  // With an unknown device number the announcement is void: the lock is released, and the site
  // gets no reject. lock refers to an entry of the container, so it must not be read after
  // unlockIpei.
  if (!read_by_ppn(&pp, globPPN)) {
    SUBSCRIBE_TRACE(SPY_MAJOR, globPPN, cvnId, "dev ID of ipei .%s. does not match", ipei);
    (void)rhTransContainer.unlockIpei(ipei);
    return;
  }
  // Only the site that announced the IPEI, and only for a device no handset holds: any
  // other would let a site give its IPEI to any central device.
  if (lock.cvnId() != static_cast<int32_t>(cvnId) || pp.dev.subscr_state >= kSubscribed) {
    // The lock stays in place on this path. If CVN 4 announced the IPEI and CVN 7 sends "CvnLocal"
    // for it, 7 is rejected and the entry of 4 remains for its own request.
    SUBSCRIBE_TRACE(SPY_MINOR, globPPN, cvnId,
                    "CvnLocal of ipei .%s. refused: locked by CVN %d, device subscribed=%d", ipei,
                    static_cast<int>(lock.cvnId()), static_cast<int>(pp.dev.subscr_state));
    return subscribe_reject(cvnId, ipei, true);
  }
  // The lock is released only after the write, the read-back and the subscription have all
  // succeeded. A failure at any of them leads to the reject below with the IPEI still locked.
  if (add_ipei_add_id(pp, ipei, "", cvnId) && read_by_ppn(&pp, globPPN) &&
      rhTransContainer.device_subscribed(pp, &pp.usr, pari, SUBSCR_TYPE_CVNLOCAL)) {
    (void)rhTransContainer.unlockIpei(ipei);
    return;
  }
  subscribe_reject(cvnId, ipei, true);
}

}  // namespace

// A site-local subscription takes two requests. The first, "CvnMaybe" for an unknown IPEI, locks
// the IPEI for the site and is answered with an uncounted reject. The second, "CvnLocal", finds
// that lock and names the central device the IPEI is to go to. Without a lock, the IPEI decides:
// unknown ones go to wildcard or automatic creation, known ones are handled by subscription state.
void rh_qacl_x_eventDECTSubscribeReceived(uint32_t cvnId, uint32_t globPPN, const char* ipei,
                                          const char* addId, const rhTimeStamps&) {
  const rhClssLockedIpei* lock = rhTransContainer.findLockedIpei(ipei);
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  // An existing lock decides before the store is asked. Any text other than "CvnLocal" gives up
  // the announcement, and the IPEI is then treated as unknown without a lookup.
  if (lock) {
    if (begins(addId, "CvnLocal")) return cvn_local(cvnId, globPPN, ipei, pari, *lock);
    (void)rhTransContainer.unlockIpei(ipei);
    return wildcard_or_auto_create(cvnId, ipei, addId, pari);
  }
  QcnfPp_t pp;
  if (!read_by_ipei(&pp, ipei)) {
    if (!begins(addId, "CvnMaybe")) return wildcard_or_auto_create(cvnId, ipei, addId, pari);
    SUBSCRIBE_TRACE(SPY_INFO, 0, cvnId, "lock ipei .%s.preliminary", ipei);
    // The reject goes out whether or not the lock could be set. If it failed, a following
    // "CvnLocal" finds no lock and is handled like any other request.
    if (!rhTransContainer.lockIpei(ipei, static_cast<int32_t>(cvnId)))
      SUBSCRIBE_TRACE(SPY_MAJOR, 0, cvnId, "preliminary lock of ipei .%s. failed", ipei);
    return subscribe_reject(cvnId, ipei, false);
  }
  const uint32_t ppn = pp.dev.ppn;
  const QcnfPpUsr_t* usr = user_of(pp);
  // For a subscribed device the text decides: "unsubscribe" ends the subscription, anything else
  // renews it. Failures in this branch send no reject; that of an unsubscribe is traced.
  if (pp.dev.subscr_state == kSubscribed) {
    if (begins(addId, "unsubscribe")) {
      SUBSCRIBE_TRACE(SPY_INFO, ppn, cvnId, "unsubscribe! user? = %d",
                      static_cast<int>(pp.dev.uid));
      if (!rhTransContainer.device_unsubscribed(pp, usr, pari))
        SUBSCRIBE_TRACE(SPY_INFO, ppn, cvnId, "unsubscribe of .%s. not finally executed on HVN!",
                        ipei);
      return;
    }
    SUBSCRIBE_TRACE(SPY_INFO, ppn, cvnId, "resubscription! user? = %d",
                    static_cast<int>(pp.dev.uid));
    (void)rhTransContainer.device_subscribed(pp, usr, pari, SUBSCR_TYPE_RESUBSCRIPTION);
    return;
  }
  // The IPEI is configured centrally but not yet subscribed, so neither the wildcard mode nor
  // automatic creation is consulted. This is the one path for a known IPEI that answers a failure
  // with a reject.
  SUBSCRIBE_TRACE(SPY_INFO, ppn, cvnId, "normal subscr! user? = %d", static_cast<int>(pp.dev.uid));
  if (!rhTransContainer.device_subscribed(pp, usr, pari, SUBSCR_TYPE_NORMAL))
    subscribe_reject(cvnId, ipei, true);
}

void rh_qacl_x_receivedRoamingState(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                    const rhTimeStamps& ts) {
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) {
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0, " rh_qacl_x_receivedRoamingState: device does not exist");
    return;
  }
  // What the event leaves out stays as the central device has it.
  rhRoamingData r{};
  // Each of the three values is chosen on its own: an event with only a roaming state is combined
  // with both site ids from the record, so the transaction always gets a full set.
  memcpy(r.cvnId, is_present(pp.present, D::BIT_cvnId) ? pp.cvnId : rec.dev.cvn_id, 4);
  memcpy(r.cvnIdAck, is_present(pp.present, D::BIT_cvnIdAck) ? pp.cvnIdAck : rec.dev.cvn_id_ack, 4);
  r.state = is_present(pp.present, D::BIT_roaming) ? rh_roamingFromQacl(pp.roaming)
                                                   : rec.dev.roaming_state;
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " >> ROAMING state >> %d | %x %x %x %x / %x %x %x %x",
           static_cast<int>(r.state), r.cvnId[0], r.cvnId[1], r.cvnId[2], r.cvnId[3],
           r.cvnIdAck[0], r.cvnIdAck[1], r.cvnIdAck[2], r.cvnIdAck[3]);
  // On false the presence bits stay set, so the caller can still see and use these values. They
  // are cleared in the caller's own message, which is why pp is not const.
  if (!rhTransContainer.roaming_state_changed(cvnId, rec, r, ts)) return;
  // Taken by the transaction: the handlers after it do not apply these again.
  for (int bit : {D::BIT_cvnId, D::BIT_cvnIdAck, D::BIT_roaming, D::BIT_timeStampRoaming,
                  D::BIT_timeStamp})
    clear_present(pp.present, bit);
}

void rh_qacl_x_unexpectedRoamingState(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                      const rhTimeStamps& ts) {
  if (!is_present(pp.present, D::BIT_roaming)) return;
  // Set in the caller's message before any check, so it holds on every way out below, even when
  // the device is unknown.
  pp.roaming = QaclRoamingStateType_t::RoamingInit;
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " rh_qacl_x_unexpectedRoamingState: device does not exist");
    return;
  }
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  const QcnfPpUsr_t* usr = user_of(rec);
  // A device without a user goes on, and so does one whose user is flagged permanent; with any
  // other user nothing is resumed.
  if (usr && !(usr->flags & PP_USR_HVN_PERMANENT)) return;
  // For cvn_id B and cvn_id_ack A in state INIT, a report from A resumes the move with B as the
  // new site and A as the source. The same report from B changes nothing.
  const QcnfPpDev_t& d = rec.dev;
  // This site is the one the device left, and the move to the site of its CVN id was never
  // finished: it goes on as a move already made.
  if (d.roaming_state != RH_ROAMING_INIT || !same_pari(d.cvn_id_ack, pari)) return;
  (void)ts;
  (void)rhTransContainer.device_newly_attached(rec, usr, d.cvn_id, d.cvn_id_ack, true);
}

void rh_qacl_x_unexpectedRelationChange(uint32_t cvnId, uint32_t globPPN, const rhTimeStamps& ts) {
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " rh_qacl_x_unexpectedRelationChange: device does not exist");
    return;
  }
  // The record is only completed for a device that has a user; without one the relation change
  // says nothing about a finished move.
  if (!user_of(rec)) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " rh_qacl_x_unexpectedRelationChange: no user data available");
    return;
  }
  if (rec.dev.roaming_state != RH_ROAMING_INIT) return;
  // The target must be recorded and must belong to a site that can be resolved to a CVN. Otherwise
  // the move stays open, as completing it would confirm a site that cannot be found.
  if (no_pari(rec.dev.cvn_id) || rh_util_getCvnIdByPari(rec.dev.cvn_id) == 0) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " rh_qacl_x_unexpectedRelationChange: target CVN not evaluated");
    return;
  }
  // The user was moved with the device: the move is recorded as complete.
  memcpy(rec.dev.cvn_id_ack, rec.dev.cvn_id, 4);
  // With both ids equal and this state, the next locate from that site meets the second case in
  // rh_qacl_x_eventDECTLocateReceived and is taken as a re-attach. Left at INIT, it would start a
  // new attach.
  rec.dev.roaming_state = RH_ROAMING_COMPLETE;
  take(rec.dev.ts, ts, rhTimeStamps::dev);
  take(rec.dev.ts_roaming, ts, rhTimeStamps::devRoaming);
  store(rec, RH_TS_TAKE_ALL_BUT_ROAMING, cvnId, "rh_qacl_x_unexpectedRelationChange");
}

void rh_qacl_x_receivedLocationData(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                    const rhTimeStamps& ts) {
  QcnfPp_t rec;
  // An unknown device is passed over silently, and the presence bits stay as they were.
  if (!read_by_ppn(&rec, globPPN)) return;
  QcnfPpDev_t& d = rec.dev;
  if (is_present(pp.present, D::BIT_modicType)) d.modic_type = pp.modicType[0];
  if (is_present(pp.present, D::BIT_locationData))
    memcpy(d.location_data, pp.locationData, sizeof d.location_data);
  // The stamps are taken even when the message carries neither location nor type.
  take(d.ts, ts, rhTimeStamps::dev);
  take(d.ts_roaming, ts, rhTimeStamps::devRoaming);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
           " << QCNF <<: rh_qacl_x_receivedLocationData: >> LOCATION data >> subscribe?=%d | "
           "cypher key state=%d | type=%x | %x/%x/%x/%x/%x/%x",
           static_cast<int>(d.subscr_state), 0, d.modic_type, d.location_data[0],
           d.location_data[1], d.location_data[2], d.location_data[3], d.location_data[4],
           d.location_data[5]);
  store(rec, RH_TS_TAKE_RECORD, cvnId, "rh_qacl_x_receivedLocationData");
  // Cleared even if the central write was refused, since store() does not report that back.
  for (int bit : {D::BIT_modicType, D::BIT_locationData, D::BIT_timeStamp, D::BIT_timeStampRoaming})
    clear_present(pp.present, bit);
}

void rh_qacl_x_receivedSubscriptionData(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                        const rhTimeStamps& ts) {
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) {
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0,
             " rh_qacl_x_receivedSubscriptionData: device does not exist");
    return;
  }
  QcnfPpDev_t& d = rec.dev;
  bool unsubscribed = false;
  if (is_present(pp.present, D::BIT_s)) {
    const auto s = static_cast<uint8_t>(pp.s);
    // States 1 and 3 are stored as sent, and 0 ends the subscription. Any other value is ignored
    // unless the device is already at 0: a 2 leaves a device in state 3 unchanged, but for one in
    // state 0 it counts as unsubscribed. The container is told about that only after the write.
    if (s == 1 || s == kSubscribed) {
      d.subscr_state = s;
    } else if (s == 0 || d.subscr_state == 0) {
      d.subscr_state = 0;
      unsubscribed = true;
    }
  }
  if (is_present(pp.present, D::BIT_dectIeFixedId))
    memcpy(d.fixed_id, pp.dectIeFixedId, sizeof d.fixed_id);
  if (is_present(pp.present, D::BIT_subscriptionId))
    memcpy(d.subscr_id, pp.subscriptionId, sizeof d.subscr_id);
  take(d.ts, ts, rhTimeStamps::dev);
  take(d.ts_subscr, ts, rhTimeStamps::devSubscription);
  bool confirmed = false;
  if (is_present(pp.present, D::BIT_uak)) {
    // Deciphered with the device's IPEI as key; a key that is no 32-digit hex text is not
    // taken (and confirms nothing).
    bool hex = strnlen(pp.uak, sizeof pp.uak) == 32;
    // The length test is bounded by the field, as the text need not be terminated. Only if it
    // found exactly 32 characters is each one checked, and the first that is no hex digit ends the
    // loop with hex false.
    for (int i = 0; hex && i < 32; ++i) hex = isxdigit(static_cast<unsigned char>(pp.uak[i]));
    if (hex) {
      // Zero-filled so that a short IPEI gives a defined key: 13 characters fill bytes 0 to 12,
      // and bytes 13 to 15 stay 0. Of a longer one the first 16 characters count. The IPEI comes
      // from the central record, not from the message.
      uint8_t key[16] = {};
      memcpy(key, d.ipei, strnlen(d.ipei, sizeof key));
      qcnf_util_decrypt_hex16(key, pp.uak, d.uak);
      confirmed = true;
    } else {
      RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
               " rh_qacl_x_receivedSubscriptionData: the UAK is no 32-digit hex text; not taken");
    }
  }
  // Traced only for a state above 1. The key itself is kept out of the trace; the line shows just
  // whether one was taken.
  if (d.subscr_state > 1) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " << QCNF <<:  >> SUBSCRIPTION DATA >> valid? dev=%d, usr=%d", static_cast<int>(d.ppn),
             static_cast<int>(d.uid));
    RH_TRACE(SPY_FUNC, globPPN, cvnId, 0, "    cvn_id_park %x %x %x %x |  %x %x %x %x | %d",
             d.cvn_id[0], d.cvn_id[1], d.cvn_id[2], d.cvn_id[3], d.cvn_id_ack[0], d.cvn_id_ack[1],
             d.cvn_id_ack[2], d.cvn_id_ack[3], d.roaming_state);
    RH_TRACE(SPY_FUNC, globPPN, cvnId, 0, "    uak: %s", confirmed ? "********" : "-");
    RH_TRACE(SPY_FUNC, globPPN, cvnId, 0, "    fixed id: %x %x %x %x %x %x %x %x", d.fixed_id[0],
             d.fixed_id[1], d.fixed_id[2], d.fixed_id[3], d.fixed_id[4], d.fixed_id[5],
             d.fixed_id[6], d.fixed_id[7]);
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             "    dev time stamps: admin= %d  roam= %d subs= %d rel =%d", d.ts_admin, d.ts_roaming,
             d.ts_subscr, d.ts_relation);
  }
  store(rec, RH_TS_TAKE_ALL, cvnId, "rh_qacl_x_receivedSubscriptionData");
  // The key's bit is cleared even when its text was not taken, so a malformed key is not offered
  // to later handlers either.
  for (int bit : {D::BIT_uak, D::BIT_dectIeFixedId, D::BIT_s, D::BIT_timeStamp,
                  D::BIT_subscriptionId, D::BIT_timeStampSubscription})
    clear_present(pp.present, bit);
  // The transaction reads the record as the site reported it.
  if (unsubscribed) (void)rhTransContainer.unsubscriptionConfirmed(globPPN);
  // Follows from a key having been taken, not from the state: a message with state 3 but no key
  // confirms nothing here. One message can set both flags, in which case the unsubscription is
  // reported first.
  if (confirmed) (void)rhTransContainer.subscriptionConfirmed(globPPN);
}

namespace {

// The device attributes of further data, location excluded, with their stamps.
void take_further_device(QcnfPp_t& rec, const QaclPPDevType_t& pp, uint32_t cvnId,
                         const rhTimeStamps& ts) {
  // Changes only the record in memory; both callers write it afterwards, so that device and user
  // data can go into the store in one write.
  rh_util_qacl_receivedDeviceData(pp, &rec.dev, true, cvnId);
  take(rec.dev.ts, ts, rhTimeStamps::dev);
  take(rec.dev.ts_admin, ts, rhTimeStamps::devAdmin);
}

}  // namespace

void rh_qacl_x_receivedFurtherDeviceData(uint32_t cvnId, uint32_t globPPN,
                                         const QaclPPDevType_t& pp, const rhTimeStamps& ts) {
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) return;
  // The record is read fresh and changed in place, so fields the message does not set are written
  // back as the store had them.
  take_further_device(rec, pp, cvnId, ts);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
           " << QCNF <<: rh_qacl_x_receivedFurtherDeviceData: >> further DEVICE data >> ");
  store(rec, RH_TS_TAKE_RECORD, cvnId, "rh_qacl_x_receivedFurtherDeviceData");
}

void rh_qacl_x_receivedFurtherPpData(uint32_t cvnId, uint32_t globPPN, const QaclPPDevType_t& pp,
                                     const QaclPPUserType_t& user, const rhTimeStamps& ts) {
  constexpr const char* kName = "rh_qacl_x_receivedFurtherPpData";
  // With the user's configuration text: 4 KB, kept off the stack.
  auto rec = std::make_unique<QcnfPpCoa_t>();
  if (!read_by_ppn(rec.get(), globPPN)) return;
  take_further_device(*rec, pp, cvnId, ts);
  // The user part is the linked user's only: another user's data would overwrite it.
  const QcnfPpUsr_t* linked = user_of(*rec);
  // user.uid must already be the central id here, as it is compared with the linked user's. On a
  // mismatch the device attributes are still stored, and the user part goes back as it was read.
  if (!linked || linked->uid != user.uid) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
             " %s: user %d is not the device's linked user %d, its data ignored", kName,
             static_cast<int>(user.uid), linked ? static_cast<int>(linked->uid) : 0);
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " << QCNF <<: %s: >> further PP data >> ", kName);
    return store(*rec, RH_TS_TAKE_RECORD, cvnId, kName);
  }
  QcnfPpUsr_t& u = rec->usr;
  // A copy, not a reference: the conversion below writes into u, and the site's own ids or device
  // number could otherwise replace the link.
  const QcnfPpUsr_t ids = u;
  bool coaChanged = false;
  rh_util_qacl_reveivedUserData(user, &u, rec->coa_data, &coaChanged);
  // The attributes are the site's; the ids and the link stay this store's.
  u.uid = ids.uid;
  u.uid_sec = ids.uid_sec;
  u.ppn = ids.ppn;
  u.rel_type = ids.rel_type;
  take(u.ts, ts, rhTimeStamps::usr);
  take(u.ts_admin, ts, rhTimeStamps::usrAdmin);
  // Without a change to the configuration text the plain record is enough, and the text is left
  // out of the write.
  if (!coaChanged) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " << QCNF <<: %s: >> further PP data >> ", kName);
    return store(*rec, RH_TS_TAKE_RECORD, cvnId, kName);
  }
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
           " << QCNF <<: %s: >> further PP data with coa data change>> ", kName);
  // store() takes only the plain record, so the write that includes the configuration text is made
  // here, with the same originator and the same handling of RV_NO_CHANGE.
  const CnfRetValue rv = qcnf_set_pp_coa(rec.get(), 0, 0, RH_TS_TAKE_RECORD, rh_queue);
  if (rv != RV_OK && rv != RV_NO_CHANGE)
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0, " %s: central write refused (%d)", kName,
             static_cast<int>(rv));
}

namespace {

// The answer only matters to a transaction of the device, which needs nothing from it.
void trace_no_transaction(uint32_t cvnId, uint32_t globPPN, const char* name) {
  // Looked up by device only, with user 0. A running transaction is neither changed nor informed;
  // the trace just marks an answer that belongs to none.
  if (rhTransContainer.getTransType(globPPN, 0) != rhTransType::NONE) return;
  RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " %s: device is not part of a roaming transaction", name);
}

}  // namespace

void rh_qacl_x_responseToDeletePpDev(uint32_t cvnId, uint32_t reference) {
  // The reference that comes back with the answer is used as the central device number.
  trace_no_transaction(cvnId, reference, "rh_qacl_x_responseToDeletePpDev");
}

void rh_qacl_x_responseToSetPpDev(uint32_t cvnId, uint32_t globPPN) {
  trace_no_transaction(cvnId, globPPN, "rh_qacl_x_responseToSetPpDev");
}

void rh_qacl_x_responseToCreatePpDev(uint32_t cvnId, uint32_t globPPN, uint32_t locPPN,
                                     uint32_t locUID, const rhTimeStamps& ts, const char* name) {
  // Local ids are only of use to a running transaction, so without one the answer is dropped
  // before the store is read.
  if (rhTransContainer.getTransType(globPPN, 0) == rhTransType::NONE) {
    RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " %s: device is not part of a roaming transaction",
             name);
    return;
  }
  // Read only to make sure that the device still exists centrally. The transaction gets the site's
  // own device and user ids, not this record.
  QcnfPpDev_t dev{};
  if (qcnf_get_pp_dev(&dev, globPPN) != RV_OK) {
    RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0, " %s: device does not exist", name);
    return;
  }
  rhTransContainer.receivedLocalData(globPPN, locPPN, locUID, ts);
}

void rh_util_devStateInit(uint32_t globPPN) {
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) return;
  // Only cvn_id is cleared; cvn_id_ack keeps the site where the device last was. A later locate
  // from that site is therefore taken as a re-attach, and a login can still name it as the user's
  // source site.
  memset(rec.dev.cvn_id, 0, sizeof rec.dev.cvn_id);
  rec.dev.roaming_state = RH_ROAMING_IDLE;
  RH_TRACE(SPY_NORMAL, globPPN, 0, 0, " << QCNF <<: cnfRequestDevStateInit: roaming state reset");
  store(rec, RH_TS_TAKE_ALL_BUT_ROAMING, 0, "cnfRequestDevStateInit");
}
