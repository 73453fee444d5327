// The site event handlers (see rh_qacl_x.h): what a site's event means for the handset,
// decided from the central records, then handed to the container's entry points, to the
// running transaction, or written centrally.
#include "rh_qacl_x.h"

#include <cstring>

#include "qacl.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_conv.h"
#include "rh_request.h"
#include "rh_trace.h"

namespace {

using D = QaclPPDevType_t;
using Qacl::clear_present;
using Qacl::is_present;

bool same_pari(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 4) == 0; }
bool no_pari(const uint8_t* p) { return (p[0] | p[1] | p[2] | p[3]) == 0; }

// The device's user part, NULL when it has none.
const QcnfPpUsr_t* user_of(const QcnfPp_t& pp) {
  return pp.dev.uid != 0 && qcnf_pp_in_use(pp.usr.flags) ? &pp.usr : nullptr;
}

bool read_by_ipei(QcnfPp_t* pp, const char* ipei) {
  *pp = QcnfPp_t{};
  return ipei && *ipei && qcnf_get_pp_by_ipei(pp, ipei) == RV_OK;
}
bool read_by_ppn(QcnfPp_t* pp, uint32_t ppn) {
  *pp = QcnfPp_t{};
  return ppn != 0 && qcnf_get_pp(pp, ppn, 0) == RV_OK;
}

// The handlers' own writes: RH as originator, so NH does not hand them back to RH.
void store(QcnfPp_t& pp, uint32_t mode, uint32_t cvnId, const char* what) {
  const CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, mode, rh_queue);
  if (rv != RV_OK && rv != RV_NO_CHANGE)
    RH_TRACE(SPY_MAJOR, pp.dev.ppn, cvnId, 0, " %s: central write refused (%d)", what,
             static_cast<int>(rv));
}

void take(int32_t& field, const rhTimeStamps& ts, rhTimeStamps::Word w) {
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
  RH_TRACE(SPY_MINOR, 0, cvnId, 0, " >> QACL >>: locate from CVN %d of unknown  ipei .%s. refused",
           static_cast<int>(cvnId), ipei);
  rh_util_sendLocateReject(cvnId, ipei);
}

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
  if (pp.dev.subscr_state < kSubscribed) return refuse_unsubscribed("toggle to", cvnId, pp.dev, ipei);
  (void)rhTransContainer.device_toggle(pp, user_of(pp), pari, pp.dev.cvn_id);
}

void rh_qacl_x_eventDECTDetachReceived(uint32_t cvnId, uint32_t globPPN, const rhTimeStamps&) {
  uint8_t pari[4];
  if (!rh_util_getCvnPari(cvnId, pari)) return;
  QcnfPp_t pp;
  if (!read_by_ppn(&pp, globPPN)) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " rh_qacl_x_eventDECTDetachReceived: device unknown");
    return;
  }
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " rh_qacl_x_eventDECTDetachReceived");
  (void)rhTransContainer.device_detached(pp, user_of(pp), cvnId, pari);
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
  memcpy(r.cvnId, is_present(pp.present, D::BIT_cvnId) ? pp.cvnId : rec.dev.cvn_id, 4);
  memcpy(r.cvnIdAck, is_present(pp.present, D::BIT_cvnIdAck) ? pp.cvnIdAck : rec.dev.cvn_id_ack, 4);
  r.state = is_present(pp.present, D::BIT_roaming) ? rh_roamingFromQacl(pp.roaming)
                                                   : rec.dev.roaming_state;
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0, " >> ROAMING state >> %d | %x %x %x %x / %x %x %x %x",
           static_cast<int>(r.state), r.cvnId[0], r.cvnId[1], r.cvnId[2], r.cvnId[3],
           r.cvnIdAck[0], r.cvnIdAck[1], r.cvnIdAck[2], r.cvnIdAck[3]);
  if (!rhTransContainer.roaming_state_changed(cvnId, rec, r, ts)) return;
  // Taken by the transaction: the handlers after it do not apply these again.
  for (int bit : {D::BIT_cvnId, D::BIT_cvnIdAck, D::BIT_roaming, D::BIT_timeStampRoaming,
                  D::BIT_timeStamp})
    clear_present(pp.present, bit);
}

void rh_qacl_x_unexpectedRoamingState(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                      const rhTimeStamps& ts) {
  if (!is_present(pp.present, D::BIT_roaming)) return;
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
  if (usr && !(usr->flags & PP_USR_HVN_PERMANENT)) return;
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
  if (!user_of(rec)) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " rh_qacl_x_unexpectedRelationChange: no user data available");
    return;
  }
  if (rec.dev.roaming_state != RH_ROAMING_INIT) return;
  if (no_pari(rec.dev.cvn_id) || rh_util_getCvnIdByPari(rec.dev.cvn_id) == 0) {
    RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
             " rh_qacl_x_unexpectedRelationChange: target CVN not evaluated");
    return;
  }
  // The user was moved with the device: the move is recorded as complete.
  memcpy(rec.dev.cvn_id_ack, rec.dev.cvn_id, 4);
  rec.dev.roaming_state = RH_ROAMING_COMPLETE;
  take(rec.dev.ts, ts, rhTimeStamps::dev);
  take(rec.dev.ts_roaming, ts, rhTimeStamps::devRoaming);
  store(rec, RH_TS_TAKE_ALL_BUT_ROAMING, cvnId, "rh_qacl_x_unexpectedRelationChange");
}

void rh_qacl_x_receivedLocationData(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                    const rhTimeStamps& ts) {
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) return;
  QcnfPpDev_t& d = rec.dev;
  if (is_present(pp.present, D::BIT_modicType)) d.modic_type = pp.modicType[0];
  if (is_present(pp.present, D::BIT_locationData))
    memcpy(d.location_data, pp.locationData, sizeof d.location_data);
  take(d.ts, ts, rhTimeStamps::dev);
  take(d.ts_roaming, ts, rhTimeStamps::devRoaming);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
           " << QCNF <<: rh_qacl_x_receivedLocationData: >> LOCATION data >> subscribe?=%d | "
           "cypher key state=%d | type=%x | %x/%x/%x/%x/%x/%x",
           static_cast<int>(d.subscr_state), 0, d.modic_type, d.location_data[0],
           d.location_data[1], d.location_data[2], d.location_data[3], d.location_data[4],
           d.location_data[5]);
  store(rec, RH_TS_TAKE_RECORD, cvnId, "rh_qacl_x_receivedLocationData");
  for (int bit : {D::BIT_modicType, D::BIT_locationData, D::BIT_timeStamp, D::BIT_timeStampRoaming})
    clear_present(pp.present, bit);
}

void rh_qacl_x_receivedFurtherDeviceData(uint32_t cvnId, uint32_t globPPN,
                                         const QaclPPDevType_t& pp, const rhTimeStamps& ts) {
  QcnfPp_t rec;
  if (!read_by_ppn(&rec, globPPN)) return;
  rh_util_qacl_receivedDeviceData(pp, &rec.dev, true, cvnId);
  take(rec.dev.ts, ts, rhTimeStamps::dev);
  take(rec.dev.ts_admin, ts, rhTimeStamps::devAdmin);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, 0,
           " << QCNF <<: rh_qacl_x_receivedFurtherDeviceData: >> further DEVICE data >> ");
  store(rec, RH_TS_TAKE_RECORD, cvnId, "rh_qacl_x_receivedFurtherDeviceData");
}

void rh_qacl_x_responseToCreatePpDev(uint32_t cvnId, uint32_t globPPN, uint32_t locPPN,
                                     uint32_t locUID, const rhTimeStamps& ts, const char* name) {
  if (rhTransContainer.getTransType(globPPN, 0) == rhTransType::NONE) {
    RH_TRACE(SPY_INFO, globPPN, cvnId, 0, " %s: device is not part of a roaming transaction",
             name);
    return;
  }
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
  memset(rec.dev.cvn_id, 0, sizeof rec.dev.cvn_id);
  rec.dev.roaming_state = RH_ROAMING_IDLE;
  RH_TRACE(SPY_NORMAL, globPPN, 0, 0, " << QCNF <<: cnfRequestDevStateInit: roaming state reset");
  store(rec, RH_TS_TAKE_ALL_BUT_ROAMING, 0, "cnfRequestDevStateInit");
}
