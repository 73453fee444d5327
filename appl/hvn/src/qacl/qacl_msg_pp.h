// QACL messages of handset devices and users (PP records, PP requests, responses and events).
// Structures marked "placeholder" hold their head only until their fields are described
// (qacl_desc.h tells how); the others are complete. Field rows: qacl_desc_pp.cpp.
#pragma once
#include <cstdint>

#include "qacl_heads.h"

// Requests.
struct QaclPPSIPRegisterRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclPPSIPDeregisterRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetPPDevRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetPPDevByIPEIRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclCreatePPDevRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclDeletePPDevRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclSetPPDevRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetPPUserRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetPPUserByNumberRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclCreatePPUserRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclDeletePPUserRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclSetPPUserRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclSetPPUserDevRelationRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetPPRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclSetPPRequest_t {  // placeholder
  QaclRequestCommon_t common;
};

// Responses.
struct QaclPPSIPRegisterResponse_t {
  QaclResponseCommon_t common;
};
struct QaclPPSIPDeregisterResponse_t {
  QaclResponseCommon_t common;
};
struct QaclGetPPDevResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetPPDevByIPEIResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclCreatePPDevResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclDeletePPDevResponse_t {
  QaclResponseCommon_t common;
};
struct QaclSetPPDevResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetPPUserResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetPPUserByNumberResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclCreatePPUserResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclDeletePPUserResponse_t {
  QaclResponseCommon_t common;
};
struct QaclSetPPUserResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetPPUserDevRelationResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetPPResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetPPResponse_t {  // placeholder
  QaclResponseCommon_t common;
};

// Events.
struct QaclDECTLocateEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclDECTSubscribeEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPLinkEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPLoginEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPUserMovedLocallyEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPSIPRegisteredEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPSIPDeregisteredEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPDevCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPDevSummaryEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPTransactionEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPUserCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPUserSummaryEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPStateEvent_t {  // placeholder
  QaclEventCommon_t common;
};
