// The site event handlers: called by the dispatcher and the analysis of PP configuration
// events with the ids already global. Each reads the central records it needs and starts or
// feeds a transaction through the container, writes the central record, or refuses the
// handset at the site. A handler that needs the reporting site's PARI does nothing for a
// site without one. RH task, under "DSvsRH".
#pragma once
#include <cstdint>

#include "qacl_msg_pp.h"
#include "rh_trans.h"

// A locate without global PPN: a re-attach at the site where the device is, else an attach
// from the site its record names; an unknown IPEI is refused (statistic 24) and an
// unsubscribed device too.
void rh_qacl_x_eventDECTLocateReceived(uint32_t cvnId, const char* ipei, const rhTimeStamps& ts);
// A locate with global PPN: the handset toggled to the site.
void rh_qacl_x_eventDECTToggleReceived(uint32_t cvnId, const char* ipei, const rhTimeStamps& ts);
void rh_qacl_x_eventDECTDetachReceived(uint32_t cvnId, uint32_t globPPN, const rhTimeStamps& ts);
// A handset subscribes at the site (addId may be empty; globPPN is the event's device, 0
// when it names none): a subscription or unsubscription starts, an IPEI is locked for a
// site-local subscription, or the handset is refused (statistics 25, 26).
void rh_qacl_x_eventDECTSubscribeReceived(uint32_t cvnId, uint32_t globPPN, const char* ipei,
                                          const char* addId, const rhTimeStamps& ts);
// The central subscription mode (QCNF_SUBSCRIPTION_*) and automatic device creation.
int32_t rh_if_getSubscriptionMode();
bool rh_if_getDevAutoCreate();

// The parts of a PP configuration event. The handlers that take a part clear its presence
// bits, so that those called after them for the same event do not apply it again.
void rh_qacl_x_receivedRoamingState(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                    const rhTimeStamps& ts);
void rh_qacl_x_unexpectedRoamingState(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                      const rhTimeStamps& ts);
void rh_qacl_x_unexpectedRelationChange(uint32_t cvnId, uint32_t globPPN, const rhTimeStamps& ts);
void rh_qacl_x_receivedLocationData(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                    const rhTimeStamps& ts);
// The subscription state, UAK and ids of a running transaction's device, stored centrally and
// reported to the transaction.
void rh_qacl_x_receivedSubscriptionData(uint32_t cvnId, uint32_t globPPN, QaclPPDevType_t& pp,
                                        const rhTimeStamps& ts);
void rh_qacl_x_receivedFurtherDeviceData(uint32_t cvnId, uint32_t globPPN,
                                         const QaclPPDevType_t& pp, const rhTimeStamps& ts);
// As the previous, then the attributes of the device's linked user (user: ids converted,
// uid the global one); a changed configuration text is stored with them.
void rh_qacl_x_receivedFurtherPpData(uint32_t cvnId, uint32_t globPPN, const QaclPPDevType_t& pp,
                                     const QaclPPUserType_t& user, const rhTimeStamps& ts);
// Successful DeletePPDev (reference: the global PPN) and SetPPDev answers: a line when no
// transaction holds the device.
void rh_qacl_x_responseToDeletePpDev(uint32_t cvnId, uint32_t reference);
void rh_qacl_x_responseToSetPpDev(uint32_t cvnId, uint32_t globPPN);

// A site's answer to a create (CreatePPDev, or a SetPP with its device): the local ids for
// the device's transaction (LOCAL_DAT). name is the answer's, for the lines.
void rh_qacl_x_responseToCreatePpDev(uint32_t cvnId, uint32_t globPPN, uint32_t locPPN,
                                     uint32_t locUID, const rhTimeStamps& ts, const char* name);

// RH_SIGNO_SUBSCRIPTION_DELETED: the device is nowhere and roams no more.
void rh_util_devStateInit(uint32_t globPPN);
