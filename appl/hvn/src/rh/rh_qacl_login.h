// The site event handlers of logins, links and logouts (see rh_qacl_x.h for the family):
// called with the ids already global; each reads the central records it needs and starts
// or feeds a login or logout through the container. RH task, under "DSvsRH".
#pragma once
#include <cstdint>

#include "qacl_msg_pp.h"
#include "rh_trans.h"

// A user logged in with text (a number, or an additional id when byAddId) at the handset.
void rh_qacl_x_eventPPLoginReceived(uint32_t cvnId, const char* text, bool byAddId,
                                    uint32_t globPPN, const rhTimeStamps& ts);
// The site linked (dynamically) or unlinked a user while no transaction held the device.
void rh_qacl_x_eventPPLinkReceived(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                   const rhTimeStamps& ts);
void rh_qacl_x_eventPPUnlinkReceived(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                     const rhTimeStamps& ts);
// A link or unlink a PP configuration event reports during a transaction.
void rh_qacl_x_receivedLinkData(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                const rhTimeStamps& ts);
void rh_qacl_x_receivedUnlinkData(rhTransType type, uint32_t cvnId, uint32_t globUID,
                                  uint32_t globPPN, const rhTimeStamps& ts);
// The user moved from the handset oldPPN to globPPN within the site.
void rh_qacl_x_eventPPUserMovedLocallyReceived(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                               uint32_t oldPPN, const rhTimeStamps& ts);
// The site deregistered the user's SIP registration.
void rh_qacl_x_eventPPSipDeregisteredReceived(uint32_t cvnId, uint32_t globUID, uint32_t globPPN,
                                              const rhTimeStamps& ts);
// The site's UID of a user it created (CreatePPUser, or a user-only SetPP).
void rh_qacl_x_responseToCreatePpUser(uint32_t cvnId, uint32_t globUID, uint32_t locUID,
                                      const rhTimeStamps& ts, const char* name);
// A site's user data (ids as the site sent them: `uid` its own, `uidSec` the global or 0)
// into the central store; the UID of a user made from them, 0 when none was made.
uint32_t rh_qacl_x_receivedUserData(uint32_t cvnId, const QaclPPUserType_t& user,
                                    const rhTimeStamps& ts);
