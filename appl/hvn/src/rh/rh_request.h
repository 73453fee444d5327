// RH's senders: one QACL request signal to the QACL queue or one order to the DS queue each,
// built from the records handed in. The transaction-level requests that read the central
// records first are members of rhClssTrans (rh_trans.h). RH task.
#pragma once
#include <cstdint>

#include "qacl_msg_pp.h"
#include "qcnf_pp.h"

// Requests to a site; ref is the application reference (the transaction's global PPN, 0
// for the device-only writes).
void rh_util_sendSubscribeReject(uint32_t cvnId, const char* ipei);
void rh_util_sendLocateReject(uint32_t cvnId, const char* ipei);
void rh_util_sendCreatePpDev(uint32_t cvnId, uint32_t ref, const QcnfPpDev_t& dev);
// The device part of a creation made once for many sites (its key enciphered once).
void rh_util_createPpDevPart(QaclPPDevType_t* part, const QcnfPpDev_t& dev);
void rh_util_sendCreatePpDev(uint32_t cvnId, uint32_t ref, const QaclPPDevType_t& part);
void rh_util_sendCreatePpUser(uint32_t cvnId, uint32_t ref, const QcnfPpUsr_t& usr);
void rh_util_sendSetPpExternalUser(uint32_t cvnId, uint32_t ref, const QcnfPpUsr_t& usr);
void rh_util_sendSetPpAllData(uint32_t cvnId, uint32_t ref, const QcnfPp_t& pp);
// The link data of the permanent-user loop.
struct rhLinkData {
  uint32_t globPPN, locPPN, globUID, locUID;
  int32_t devRelationStamp, usrRelationStamp;
};
void rh_util_sendSetPpLink(uint32_t cvnId, uint32_t ref, const rhLinkData& link);
// The device globPPN and the user unbound at the site, each with its own relation stamp.
void rh_util_sendSetPpUnlink(uint32_t cvnId, uint32_t ref, uint32_t globPPN, const QcnfPpUsr_t& usr,
                             int32_t devStamp, int32_t usrStamp);
void rh_util_sendSetPpGlobalUserId(uint32_t cvnId, uint32_t ref, const QcnfPpUsr_t& usr);
// locPPN 0: DS's local PPN at the site; false (nothing sent) when there is none.
bool rh_util_sendSetPpRoamingState(uint32_t cvnId, uint32_t locPPN, const QcnfPpDev_t& dev);
void rh_util_sendSetPpDeviceData(uint32_t cvnId, uint32_t locPPN, const QcnfPpDev_t& dev);
void rh_util_sendPpSipDeregister(uint32_t cvnId, uint32_t ref, const QcnfPpDev_t& dev,
                                 const QcnfPpUsr_t& usr);
// Also writes DS's local ids (0 when none) into the records as their secondary ids; true
// when either changed.
bool rh_util_sendPpSipRegister(uint32_t cvnId, uint32_t ref, QcnfPpDev_t& dev, QcnfPpUsr_t& usr);

// Orders to DS; a local id 0 is looked up in DS's maps.
void rh_util_dsDeleteDevRequest(uint32_t cvnId, uint32_t locPPN, uint32_t globPPN,
                                const QcnfPpDev_t& dev);
void rh_util_dsDeleteUsrRequest(uint32_t cvnId, uint32_t locUID, uint32_t globPPN,
                                const QcnfPpUsr_t& usr);
void rh_util_dsDeleteUsrFixedRequest(uint32_t cvnId, uint32_t locUID, uint32_t locPPN,
                                     uint32_t globPPN, const QcnfPp_t& pp);
void rh_util_dsDeleteDynPpRequest(uint32_t cvnId, uint32_t locPPN, uint32_t locUID,
                                  uint32_t globPPN, const QcnfPp_t& pp);
// DS re-reads the device at every connected site (an attach that did not complete).
void rh_util_dsReadDevRequest(uint32_t globPPN);
void rh_util_sendTransEndToDs(uint32_t cvnId, uint32_t fromCvnId, uint32_t globPPN,
                              const char* ipei, uint32_t globUID, const char* number,
                              uint32_t fromPPN, const char* fromIpei);

// Time-stamp mode words of RH's central writes (nibbles from the lowest: record, user admin,
// user relation, device admin, device relation, device subscription, device roaming; 0 =
// now when its group changed, 1 = keep, 3 = the submitted value).
enum : uint32_t {
  RH_TS_STAMP_CHANGED = 0,
  RH_TS_TAKE_RECORD = 0x3,  // the record's stamp as submitted, the groups' now where changed
  RH_TS_KEEP_ALL = 0x1111111,
  RH_TS_TAKE_ALL = 0x3333333,
  RH_TS_TAKE_ALL_BUT_RELATION = 0x3303033,
  RH_TS_TAKE_ALL_BUT_ROAMING = 0x333333,
};
