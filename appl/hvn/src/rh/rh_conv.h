// RH's conversions between the central PP records and the site protocol's device and user
// structures, the site PARI helpers and the roaming and relation mappings. RH task.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qacl_msg_pp.h"
#include "qcnf_pp.h"

// Whether RH talks to the sites over TLS (the supervisor's HVN_INIT; on until then). A
// device's key never travels over plain TCP.
extern bool rh_sitesTls;

// The PARI of a cloud id: its last 8 of 12 characters read as 4 bytes. False (and the PARI
// zero) unless the id has 12 characters and those 8 are hexadecimal digits.
bool rh_util_pariFromCloudId(const char* cloudId, uint8_t pari[4]);
// The PARI of a configured site; false when the site is not configured or its cloud id
// holds no PARI.
bool rh_util_getCvnPari(uint32_t cvnId, uint8_t pari[4]);

// Store value when both presence and value are not 0.
bool rh_util_setU16IfGiven(int32_t* out, int32_t presence, int32_t value);
bool rh_util_setS16IfGiven(int16_t* out, int32_t presence, int32_t value);

// Central roaming state (RH_ROAMING_*) and relation type (0, 20, 22) against the site's.
QaclRoamingStateType_t rh_roamingToQacl(int32_t state);
int32_t rh_roamingFromQacl(QaclRoamingStateType_t state);
QaclRelationType_t rh_relToQacl(int32_t relType);
int32_t rh_relFromQacl(QaclRelationType_t relType);

// Central record to the site form of a request: every attribute marked present, with the
// global id as the secondary one and the local ids 0 (the senders set what they need).
void rh_util_qacl_createDevice(QaclPPDevType_t* pp, const QcnfPpDev_t& dev);
// ppData carries the user's configuration text when the user has one (read here).
void rh_util_qacl_createUser(QaclPPUserType_t* user, const QcnfPpUsr_t& usr);

// A site's device data into the central device: the attributes the site marks present;
// location data only unless withoutLocation. The linked user (`uid`) is the site's local
// id: it is taken as the global UID DS maps it to at cvnId, and left as stored when DS
// knows none. The site's secondary PPN (its local PPN after the caller's conversion)
// becomes the secondary PPN.
void rh_util_qacl_receivedDeviceData(const QaclPPDevType_t& pp, QcnfPpDev_t* dev,
                                     bool withoutLocation, uint32_t cvnId);
// A site's user data into the central user, marked in use; `uid` is the global and
// `uidSec` the local UID (converted by the caller). A present configuration text goes to
// coa (QCNF_PP_COA_SIZE bytes) and sets *coaChanged.
void rh_util_qacl_reveivedUserData(const QaclPPUserType_t& user, QcnfPpUsr_t* usr, char* coa,
                                   bool* coaChanged);
