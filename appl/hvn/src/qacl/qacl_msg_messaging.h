// QACL messages of text messages, routing between sites, conference rooms and application data
// channels. Structures marked "placeholder" hold their head only until their fields are described
// (qacl_desc.h tells how); the others are complete. Field rows: qacl_desc_messaging.cpp.
#pragma once
#include <cstdint>

#include "qacl_heads.h"

// Requests.
struct QaclSendMessageRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclDeleteMessageRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclCancelMessageRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclRouteEventFromHVNRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclRouteResponseFromHVNRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclCreateConferenceRoomRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclDeleteConferenceRoomRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetConferenceRoomRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclSetConferenceRoomRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclCreateApplicationDataChannelRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclDeleteApplicationDataChannelRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclApplicationDataChannelRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclSubscribeApplicationDataChannelRequest_t {  // placeholder
  QaclRequestCommon_t common;
};

// Responses.
struct QaclSendMessageResponse_t {
  QaclResponseCommon_t common;
};
struct QaclDeleteMessageResponse_t {
  QaclResponseCommon_t common;
};
struct QaclCancelMessageResponse_t {
  QaclResponseCommon_t common;
};
struct QaclRouteEventFromHVNResponse_t {
  QaclResponseCommon_t common;
};
struct QaclRouteResponseFromHVNResponse_t {
  QaclResponseCommon_t common;
};
struct QaclCreateConferenceRoomResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclDeleteConferenceRoomResponse_t {
  QaclResponseCommon_t common;
};
struct QaclGetConferenceRoomResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetConferenceRoomResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclCreateApplicationDataChannelResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclDeleteApplicationDataChannelResponse_t {
  QaclResponseCommon_t common;
};
struct QaclApplicationDataChannelResponse_t {
  QaclResponseCommon_t common;
};
struct QaclSubscribeApplicationDataChannelResponse_t {
  QaclResponseCommon_t common;
};

// Events.
struct QaclMessageQueueEmptyEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclMessageProgressEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclMessageConfirmationEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclMessageSendEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclEventFromHVNEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclRequestToHVNEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclResponseFromHVNEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclConferenceRoomCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclApplicationDataChannelCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclApplicationDataChannelEvent_t {  // placeholder
  QaclEventCommon_t common;
};
