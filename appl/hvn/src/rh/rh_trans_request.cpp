// The transaction-level requests and central writes of rhClssTrans (see rh_trans.h): what
// they need is read from the central store, then one sender of rh_request.h runs or one
// record is stored.
#include <cstdio>
#include <cstring>

#include "ds_attr.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_request.h"
#include "rh_trace.h"
#include "rh_trans.h"

namespace {

// Every caller gives one key and leaves the other 0: the device number or the user id. The record
// is cleared first, so callers may pass an uninitialised one.
bool read_pp(QcnfPp_t* pp, uint32_t ppn, uint32_t uid) {
  *pp = QcnfPp_t{};
  return qcnf_get_pp(pp, ppn, uid) == RV_OK;
}

// A stamp of the answer replaces the record's when the answer gave one.
void take(int32_t& field, const rhTimeStamps& ts, rhTimeStamps::Word w) {
  // A word of 0 means not given, so an answer can never reset a stamp to 0. With 500 in the
  // record, a word of 0 leaves 500 and a word of 620 makes it 620.
  if (ts.w[w]) field = ts.w[w];
}

// Link and unlink change both halves of the record, so both must count as in use when it is
// stored. The bit is ORed in and leaves the other flags alone.
void mark_in_use(QcnfPp_t& pp) {
  pp.dev.flags |= QCNF_PP_IN_USE;
  pp.usr.flags |= QCNF_PP_IN_USE;
}

}  // namespace

// ---- requests

void rhClssTrans::qaclRequestSubscribeReject(const char* ipei, uint32_t cvnId) {
  rh_util_sendSubscribeReject(cvnId, ipei);
}

void rhClssTrans::qaclRequestLocateReject(const char* ipei, uint32_t cvnId) {
  rh_util_sendLocateReject(cvnId, ipei);
}

void rhClssTrans::qaclRequestCreateDevice(uint32_t globPPN, uint32_t cvnId) {
  QcnfPpDev_t dev{};
  // A device that cannot be read ends here without a trace line; the caller is not told that
  // nothing was sent.
  if (qcnf_get_pp_dev(&dev, globPPN) == RV_OK) rh_util_sendCreatePpDev(cvnId, globPPN, dev);
}

void rhClssTrans::qaclRequestCreateUserOnCvn(uint32_t globPPN, uint32_t globUID, uint32_t cvnId) {
  QcnfPpUsr_t usr{};
  // Only the user is looked up. The device number is passed on unchecked, so the user need not be
  // bound to that device centrally.
  if (qcnf_get_pp_usr(&usr, globUID) != RV_OK) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
             " rhClssTrans::qaclRequestCreateUserOnCvn: user data not found, id = %d",
             static_cast<int>(globUID));
    return;
  }
  // A user flagged as having external data goes out by a request of its own; any other user is
  // created from the central record.
  if (usr.flags & PP_USR_EXTERNAL_USER_DATA)
    rh_util_sendSetPpExternalUser(cvnId, globPPN, usr);
  else
    rh_util_sendCreatePpUser(cvnId, globPPN, usr);
}

void rhClssTrans::qaclRequestSetAllData(uint32_t globPPN, uint32_t cvnId) {
  QcnfPp_t pp;
  // One read by device number, so the device and what the store holds as its user go out together
  // in one request.
  if (read_pp(&pp, globPPN, 0)) rh_util_sendSetPpAllData(cvnId, globPPN, pp);
}

void rhClssTrans::qaclRequestRemoveDevFromCvn(uint32_t globPPN, uint32_t locPPN, uint32_t cvnId) {
  QcnfPpDev_t dev{};
  // The delete request carries the central device record, so it has to go out while that record
  // still exists. Once the record is gone, only the trace line is left and the site is not asked.
  if (qcnf_get_pp_dev(&dev, globPPN) != RV_OK) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " rhClssTrans::qaclRequestRemoveDevFromCvn failed");
    return;
  }
  rh_util_dsDeleteDevRequest(cvnId, locPPN, globPPN, dev);
}

void rhClssTrans::qaclRequestRemoveUserFromCvn(uint32_t globPPN, uint32_t globUID, uint32_t cvnId) {
  QcnfPpUsr_t usr{};
  // As with the device, the user's record must still be readable when the site is asked to remove
  // the user.
  if (qcnf_get_pp_usr(&usr, globUID) != RV_OK) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0,
             " rhClssTrans::qaclRequestRemoveUserFromCvn uid=%d failed", static_cast<int>(globUID));
    return;
  }
  rh_util_dsDeleteUsrRequest(cvnId, 0, globPPN, usr);
}

void rhClssTrans::qaclRequestRemoveUserFixedFromCvn(uint32_t globPPN, uint32_t locPPN,
                                                    uint32_t locUID, uint32_t cvnId) {
  QcnfPp_t pp;
  // Device and user are fetched as one record by the device number, and the request takes both
  // local ids besides it. The caller supplies those ids; they are not taken from ppn_sec or
  // uid_sec here.
  if (!read_pp(&pp, globPPN, 0)) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " rhClssTrans::qaclRequestRemoveUserFromCvn failed");
    return;
  }
  rh_util_dsDeleteUsrFixedRequest(cvnId, locUID, locPPN, globPPN, pp);
}

void rhClssTrans::qaclRequestRemoveDynPpFromCvn(uint32_t globPPN, uint32_t locPPN, uint32_t locUID,
                                                uint32_t cvnId) {
  QcnfPp_t pp;
  if (!read_pp(&pp, globPPN, 0)) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " rhClssTrans::qaclRequestRemoveDynPpFromCvn failed");
    return;
  }
  rh_util_dsDeleteDynPpRequest(cvnId, locPPN, locUID, globPPN, pp);
}

void rhClssTrans::qaclRequestUnLinkUser(uint32_t globPPN, uint32_t globUID, uint32_t cvnId) {
  QcnfPp_t pp;
  // Read by the user, not by the device as in the neighbouring requests: globPPN only addresses
  // the request and the trace.
  if (!read_pp(&pp, 0, globUID)) {
    RH_TRACE(SPY_MINOR, globPPN, cvnId, 0, " rhClssTrans::qaclRequestUnLinkUser failed");
    return;
  }
  // Each side with its own relation stamp, so that a later merge compares like with like.
  rh_util_sendSetPpUnlink(cvnId, globPPN, globPPN, pp.usr, pp.dev.ts_relation, pp.usr.ts_roaming);
}

void rhClssTrans::qaclRequestPpSipDeregister(uint32_t globPPN, uint32_t globUID,
                                             const uint8_t pari[4]) {
  // The caller knows the site only by its PARI. An id of 0 means that no configured site holds it,
  // and the test below then stops before either record is read.
  const uint32_t cvnId = rh_util_getCvnIdByPari(pari);
  QcnfPpUsr_t usr{};
  QcnfPpDev_t dev{};
  if (cvnId == 0 || qcnf_get_pp_usr(&usr, globUID) != RV_OK ||
      qcnf_get_pp_dev(&dev, globPPN) != RV_OK)
    return;
  rh_util_sendPpSipDeregister(cvnId, globPPN, dev, usr);
}

bool rhClssTrans::qaclRequestSetRoamingState(uint32_t globPPN, uint32_t locPPN, uint32_t cvnId) {
  QcnfPpDev_t dev{};
  if (qcnf_get_pp_dev(&dev, globPPN) != RV_OK) return false;
  // So false covers both a device missing centrally and a request the sender could not send.
  return rh_util_sendSetPpRoamingState(cvnId, locPPN, dev);
}

void rhClssTrans::qaclRequestSetGlobalUserId(uint32_t globPPN, const QcnfPpUsr_t& usr,
                                             uint32_t cvnId) {
  rh_util_sendSetPpGlobalUserId(cvnId, globPPN, usr);
}

// ---- central writes

bool rhClssTrans::storePp(QcnfPp_t& pp, int delDev, int delUsr, uint32_t mode, const char* what) {
  // What a site sent is made fit for the store first, as DS does.
  dsUtl_normalisePp(&pp);
  const CnfRetValue rv = qcnf_set_pp(&pp, delDev, delUsr, mode, rh_queue);
  // RV_NO_CHANGE counts as success: the store already holds what was to be written, and the
  // transaction must not end because of that.
  if (rv == RV_OK || rv == RV_NO_CHANGE) return true;
  RH_TRACE(SPY_MAJOR, key_.globPPN, cvnId_, 0,
           " %s: central write refused (%d) :: [%s|%s] ipei=.%s. user=%d|.%s.", what,
           static_cast<int>(rv), rhTransTypeName(type_), rhTransStateName(state_), key_.ipei,
           static_cast<int>(key_.globUID), key_.number);
  // Setting TIMEOUT asks the container by signal to release the transaction. The false returned
  // below tells the caller that it is already ending, so no further step should follow.
  setState(rhTransState::TIMEOUT);
  return false;
}

namespace {
// Shared by the two writers of roaming data. It prints the site PARI, the acknowledging PARI and
// the state as they are about to be stored, so it has to run after the fields are set.
void trace_roaming_write(const char* name, const QcnfPpDev_t& d, uint32_t mode, uint32_t cvn,
                         const char* tail) {
  RH_TRACE(SPY_NORMAL, d.ppn, cvn, 0,
           " << QCNF <<: %s [%d]: roaming state %x %x %x %x |  %x %x %x %x | %d %s", name,
           static_cast<int>(mode), d.cvn_id[0], d.cvn_id[1], d.cvn_id[2], d.cvn_id[3],
           d.cvn_id_ack[0], d.cvn_id_ack[1], d.cvn_id_ack[2], d.cvn_id_ack[3],
           static_cast<int>(d.roaming_state), tail);
}
}  // namespace

bool rhClssTrans::cnfRequestDevStateInit(uint32_t globPPN) {
  QcnfPp_t pp{};
  if (qcnf_get_pp_dev(&pp.dev, globPPN) != RV_OK) return true;
  // Only the site where the device is gets cleared. cvn_id_ack stays, so the site that last
  // acknowledged the device is still on record.
  memset(pp.dev.cvn_id, 0, sizeof pp.dev.cvn_id);
  pp.dev.roaming_state = RH_ROAMING_IDLE;
  trace_roaming_write("cnfRequestDevStateInit", pp.dev, RH_TS_TAKE_ALL_BUT_ROAMING, cvnId_,
                      "// change timestamp!");
  return storePp(pp, 0, 0, RH_TS_TAKE_ALL_BUT_ROAMING, "cnfRequestDevStateInit");
}

bool rhClssTrans::cnfRequestDevResetSubscrState(uint32_t globPPN) {
  QcnfPp_t pp;
  // Only a state of exactly 1 is reset. With any other value nothing is written and the call still
  // succeeds. The read stands first because the test needs its result.
  if (!read_pp(&pp, globPPN, 0) || pp.dev.subscr_state != 1) return true;
  pp.dev.subscr_state = 0;
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
           " << QCNF <<: cnfRequestDevResetSubscrState[%d]:  // don't change timestamp!",
           static_cast<int>(RH_TS_KEEP_ALL));
  return storePp(pp, 0, 0, RH_TS_KEEP_ALL, "cnfRequestDevResetSubscrState");
}

bool rhClssTrans::cnfRequestSetCvnLocalId(uint32_t globPPN, uint32_t locPPN, uint32_t locUID,
                                          const rhTimeStamps& ts) {
  QcnfPp_t pp;
  if (!read_pp(&pp, globPPN, 0)) return true;
  // A local id of 0 means unknown and keeps the stored one. With locPPN 12 and locUID 0, ppn_sec
  // becomes 12 and uid_sec stays as it was.
  if (locPPN) pp.dev.ppn_sec = locPPN;
  // A device may have no user, and then the user half must stay untouched. uid_sec is 16 bits
  // wide, so the local user id has to fit in that.
  if (locUID && qcnf_pp_in_use(pp.usr.flags)) pp.usr.uid_sec = static_cast<uint16_t>(locUID);
  take(pp.dev.ts_admin, ts, rhTimeStamps::devAdmin);
  take(pp.usr.ts_admin, ts, rhTimeStamps::usrAdmin);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
           " << QCNF <<: cnfRequestSetCvnLocalId: >> local id's >> ppn=%d/%d, uid=%d/%d",
           static_cast<int>(globPPN), static_cast<int>(locPPN), static_cast<int>(pp.usr.uid),
           static_cast<int>(locUID));
  return storePp(pp, 0, 0, RH_TS_KEEP_ALL, "cnfRequestSetCvnLocalId");
}

bool rhClssTrans::cnfRequestDevStateUpdate(uint32_t globPPN, const rhRoamingData& roaming,
                                           bool changeStamp, const rhTimeStamps& ts) {
  QcnfPp_t pp;
  if (!read_pp(&pp, globPPN, 0)) return true;
  take(pp.dev.ts, ts, rhTimeStamps::dev);
  take(pp.dev.ts_roaming, ts, rhTimeStamps::devRoaming);
  // Both PARIs and the state are replaced together, since a state means something only with the
  // sites it belongs to. Unlike the stamps, zeros are copied too, so an empty PARI clears the
  // stored one.
  memcpy(pp.dev.cvn_id, roaming.cvnId, 4);
  memcpy(pp.dev.cvn_id_ack, roaming.cvnIdAck, 4);
  pp.dev.roaming_state = roaming.state;
  // With changeStamp the store sets the roaming stamp itself; without it the stamp taken above
  // stands, or the record's own when the answer gave none.
  const uint32_t mode = changeStamp ? RH_TS_TAKE_ALL_BUT_ROAMING : RH_TS_TAKE_ALL;
  trace_roaming_write("cnfRequestDevStateUpdate", pp.dev, mode, cvnId_,
                      changeStamp ? "// change timestamp!" : "");
  return storePp(pp, 0, 0, mode, "cnfRequestDevStateUpdate");
}

bool rhClssTrans::cnfRequestPpAddIpeiAddId(uint32_t globPPN, const char* ipei, const char* addId) {
  QcnfPp_t pp;
  if (!read_pp(&pp, globPPN, 0)) return true;
  // Clearing the whole field first leaves no tail of a longer earlier value behind the new
  // terminator. A null ipei therefore empties the field.
  memset(pp.dev.ipei, 0, sizeof pp.dev.ipei);
  snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%s", ipei ? ipei : "");
  // Here a missing or empty value keeps the stored one, unlike the ipei above, and a device
  // without a user has nowhere to put it.
  if (addId && *addId && qcnf_pp_in_use(pp.usr.flags))
    snprintf(pp.usr.add_id, sizeof pp.usr.add_id, "%s", addId);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
           " << QCNF <<: cnfRequestPpAddIpeiAddId [%d]: ipei = .%s. | add id = .%s. // change "
           "timestamp !",
           static_cast<int>(RH_TS_STAMP_CHANGED), pp.dev.ipei, addId ? addId : "");
  return storePp(pp, 0, 0, RH_TS_STAMP_CHANGED, "cnfRequestPpAddIpeiAddId");
}

bool rhClssTrans::cnfRequestUnLinkUser(uint32_t globPPN, uint32_t globUID, const rhTimeStamps& ts) {
  QcnfPp_t pp;
  // A device without a user in use is already unlinked, which counts as success.
  if (!read_pp(&pp, globPPN, 0) || !qcnf_pp_in_use(pp.usr.flags)) return true;
  mark_in_use(pp);
  // The binding is held twice, as the device number in the user and the user id in the device.
  // Both must be cleared in the same write, or one side would still point to the other. The user
  // unlinked is the one in the device's record; globUID only reaches the trace.
  pp.usr.ppn = 0;
  pp.dev.uid = 0;
  pp.usr.rel_type = PP_REL_UNBOUND;
  pp.dev.rel_type = PP_REL_UNBOUND;
  take(pp.dev.ts, ts, rhTimeStamps::dev);
  take(pp.dev.ts_relation, ts, rhTimeStamps::devRelation);
  take(pp.usr.ts, ts, rhTimeStamps::usr);
  // The user half keeps its relation stamp in ts_roaming, while the device half has ts_relation
  // for it.
  take(pp.usr.ts_roaming, ts, rhTimeStamps::usrRelation);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0, " << QCNF <<: cnfRequestUnLinkUser [%d]: user id = %d",
           static_cast<int>(RH_TS_TAKE_ALL), static_cast<int>(globUID));
  return storePp(pp, 0, 0, RH_TS_TAKE_ALL, "cnfRequestUnLinkUser");
}

bool rhClssTrans::cnfRequestLinkUser(uint32_t globPPN, uint32_t globUID, uint32_t newLocUID,
                                     const rhTimeStamps& ts) {
  QcnfPp_t pp{};
  // The two are not bound to each other yet, so a read by device would not bring this user. Each
  // half is read by its own key, and if either is missing nothing is written.
  if (qcnf_get_pp_dev(&pp.dev, globPPN) != RV_OK || qcnf_get_pp_usr(&pp.usr, globUID) != RV_OK)
    return true;
  mark_in_use(pp);
  // Both directions are set in one write, the reverse of cnfRequestUnLinkUser, and both halves get
  // the same relation type.
  pp.dev.uid = static_cast<uint16_t>(globUID);
  pp.usr.ppn = static_cast<int32_t>(globPPN);
  pp.dev.rel_type = PP_REL_DYNAMIC;
  pp.usr.rel_type = PP_REL_DYNAMIC;
  if (newLocUID) pp.usr.uid_sec = static_cast<uint16_t>(newLocUID);
  take(pp.dev.ts, ts, rhTimeStamps::dev);
  take(pp.dev.ts_relation, ts, rhTimeStamps::devRelation);
  take(pp.usr.ts, ts, rhTimeStamps::usr);
  take(pp.usr.ts_roaming, ts, rhTimeStamps::usrRelation);
  // With only one relation stamp the store stamps both relations itself.
  const bool both = ts.w[rhTimeStamps::devRelation] && ts.w[rhTimeStamps::usrRelation];
  // Stamps 700 and 705 are both stored as given. With 700 and 0, the 700 taken above does not
  // count and the store stamps both sides, so the two halves never mix a site's stamp with an old
  // one.
  const uint32_t mode = both ? RH_TS_TAKE_ALL : RH_TS_TAKE_ALL_BUT_RELATION;
  if (newLocUID)
    RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
             " << QCNF <<: cnfRequestLinkUser [%d]: user id = %d / newLocal=%d",
             static_cast<int>(mode), static_cast<int>(globUID), static_cast<int>(newLocUID));
  else
    RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
             " << QCNF <<: cnfRequestLinkUser [%d]: user id = %d / oldLocal=%d",
             static_cast<int>(mode), static_cast<int>(globUID), static_cast<int>(pp.usr.uid_sec));
  return storePp(pp, 0, 0, mode, "cnfRequestLinkUser");
}

bool rhClssTrans::cnfRequestSetRelationTmst(uint32_t globPPN, const rhTimeStamps& ts) {
  QcnfPp_t pp;
  if (!read_pp(&pp, globPPN, 0)) return true;
  // Nothing but the two relation stamps changes; a word of 0 leaves that side's stamp as read.
  take(pp.dev.ts_relation, ts, rhTimeStamps::devRelation);
  take(pp.usr.ts_roaming, ts, rhTimeStamps::usrRelation);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
           " << QCNF <<: cnfRequestSetRelationTmst [%d] .%d. .%d.: // change of timestamps "
           "requested",
           static_cast<int>(RH_TS_TAKE_ALL), static_cast<int>(pp.dev.ts_relation),
           static_cast<int>(pp.usr.ts_roaming));
  return storePp(pp, 0, 0, RH_TS_TAKE_ALL, "cnfRequestSetRelationTmst");
}

bool rhClssTrans::cnfRequestDeleteDevice(uint32_t globPPN) {
  QcnfPp_t pp{};
  // A device already missing counts as deleted. Only the device half is filled and only delDev is
  // set below, so this call does not ask for the user's deletion.
  if (qcnf_get_pp_dev(&pp.dev, globPPN) != RV_OK) return true;
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
           " << QCNF <<: cnfRequestDeleteDevice [%d]: // change timestamp",
           static_cast<int>(RH_TS_STAMP_CHANGED));
  return storePp(pp, 1, 0, RH_TS_STAMP_CHANGED, "cnfRequestDeleteDevice");
}

bool rhClssTrans::cnfRequestDeleteUser(uint32_t globPPN, uint32_t globUID) {
  QcnfPp_t pp{};
  // The mirror of cnfRequestDeleteDevice: only the user half is filled and only delUsr is set.
  // globPPN serves the trace alone.
  if (qcnf_get_pp_usr(&pp.usr, globUID) != RV_OK) return true;
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0, " << QCNF <<: cnfRequestDeleteUser [%d]: number=.%s.",
           static_cast<int>(RH_TS_KEEP_ALL), pp.usr.number);
  return storePp(pp, 0, 1, RH_TS_KEEP_ALL, "cnfRequestDeleteUser");
}

bool rhClssTrans::cnfRequestDeleteSubscr(uint32_t globPPN) {
  // The whole record: the store refuses a bound device written without its user.
  QcnfPp_t pp;
  // Unlike cnfRequestDevResetSubscrState, this writes whatever the stored state is, and in a mode
  // that changes the stamp.
  if (!read_pp(&pp, globPPN, 0)) return true;
  pp.dev.subscr_state = 0;
  RH_TRACE(SPY_NORMAL, globPPN, cvnId_, 0,
           " << QCNF <<: cnfRequestDeleteSubscr [%d]: // change timestamp",
           static_cast<int>(RH_TS_STAMP_CHANGED));
  return storePp(pp, 0, 0, RH_TS_STAMP_CHANGED, "cnfRequestDeleteSubscr");
}

// Called as a transaction is destroyed, with its class name for the trace. It uses only
// non-virtual accessors of t, which still work while the object is being taken down.
void rh_util_reportTransEnd(const rhClssTrans& t, const char* name) {
  QcnfPp_t pp;
  // The central record is read for the trace only; after a device delete it may well be gone.
  if (!read_pp(&pp, t.globPPN(), 0)) {
    RH_TRACE(SPY_MINOR, t.globPPN(), t.cvnId(), 0, " %s::~%s: there are no data to debug", name,
             name);
  } else {
    const QcnfPpDev_t& d = pp.dev;
    RH_TRACE(SPY_NORMAL, t.globPPN(), t.cvnId(), 0,
             "   roaming state %d: %x %x %x %x / %x %x %x %x :: ppn_sec=%d uid=%d subscr=%d "
             "ipei=.%s. number=.%s.",
             d.roaming_state, d.cvn_id[0], d.cvn_id[1], d.cvn_id[2], d.cvn_id[3], d.cvn_id_ack[0],
             d.cvn_id_ack[1], d.cvn_id_ack[2], d.cvn_id_ack[3], static_cast<int>(d.ppn_sec),
             static_cast<int>(d.uid), d.subscr_state, d.ipei, pp.usr.number);
  }
  // Stands outside both branches, so DS hears of the end even when no central record is left. What
  // it sends comes from the transaction itself.
  rh_util_sendTransEndToDs(t.cvnId(), t.srcCvn(), t.globPPN(), t.ipei(), t.globUID(), t.number(), 0,
                           nullptr);
}
