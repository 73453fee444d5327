// QACL messages of text messages, routing between sites, conference rooms and application data
// channels, with the text message record, the conference room record and the three
// encapsulation unions by which one site's message traffic is tunnelled through HVN to another.
// Field rows: qacl_desc_messaging.cpp. Texts of at most N bytes are char[N + 1].
#pragma once
#include <cstdint>

#include "qacl_heads.h"

// ---- records ----

// Text message record "msg": one message to or from a handset. 33 presence bits.
struct QaclMessageType_t {
  int32_t sendTime;  // seconds
  uint32_t id;
  uint32_t ppn;
  char fromAddr[65];
  char fromName[65];
  char toAddr[129];
  char toName[65];
  char callbackAddr[129];
  char callbackName[129];
  int32_t autoCallback;  // bool
  QaclMessagePriorityType_t priority;
  QaclMessageFolderType_t folder;
  int32_t noReply;     // bool
  int32_t autoDelete;  // bool
  int32_t popUp;       // bool
  QaclMessageEncodingType_t encoding;
  QaclMessageContentType_t contentType;
  uint32_t confirm;    // OR of QaclMessageConfirmationType_t values; one "confirm" child each
  char content[4001];  // the message text, UTF-8
  QaclMessageMelodyType_t melody;
  char explicitToneSelection[33];
  int32_t signallingVolume;
  int32_t increasingVolume;    // bool
  int32_t vibraCall;           // bool
  int32_t discCallOnRecv;      // bool
  int32_t noInbandSignalling;  // bool
  int32_t ringerTone;          // bool
  int16_t textColourR, textColourG, textColourB;
  int16_t bgColourR, bgColourG, bgColourB;
  uint8_t present[5];
  enum Bit : uint8_t {
    BIT_sendTime,
    BIT_id,
    BIT_ppn,
    BIT_fromAddr,
    BIT_fromName,
    BIT_toAddr,
    BIT_toName,
    BIT_callbackAddr,
    BIT_callbackName,
    BIT_autoCallback,
    BIT_priority,
    BIT_folder,
    BIT_noReply,
    BIT_autoDelete,
    BIT_popUp,
    BIT_encoding,
    BIT_contentType,
    BIT_confirm,
    BIT_content,
    BIT_melody,
    BIT_explicitToneSelection,
    BIT_signallingVolume,
    BIT_increasingVolume,
    BIT_vibraCall,
    BIT_discCallOnRecv,
    BIT_noInbandSignalling,
    BIT_ringerTone,
    BIT_textColourR,
    BIT_textColourG,
    BIT_textColourB,
    BIT_bgColourR,
    BIT_bgColourG,
    BIT_bgColourB,
  };
};
QACL_DESCRIBED(QaclMessageType_t);

// Conference room record "room" as a site holds it. The SIP password is plain text here and
// enciphered on the wire.
struct QaclConferenceRoomType_t {
  int32_t id;     // the room's identifier on the site
  int32_t idSec;  // a second identifier (DS keeps the central one here)
  char name[65];
  char conferenceId[255];
  char sipAuthId[255];
  char sipPw[65];
  int32_t fixedSipPort;
  int32_t timeStamp;  // seconds
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_id,
    BIT_idSec,
    BIT_name,
    BIT_conferenceId,
    BIT_sipAuthId,
    BIT_sipPw,
    BIT_fixedSipPort,
    BIT_timeStamp
  };
};
QACL_DESCRIBED(QaclConferenceRoomType_t);

// ---- text messages ----

struct QaclSendMessageRequest_t {
  QaclRequestCommon_t common;
  QaclMessageType_t msg;
  int32_t alwaysIndirect;  // bool
  uint8_t present[1];
  enum Bit : uint8_t { BIT_msg, BIT_alwaysIndirect };
};
// DeleteMessage and CancelMessage name the message to withdraw; one layout, one field list.
struct QaclDeleteMessageRequest_t {
  QaclRequestCommon_t common;
  int32_t sendTime;
  uint32_t id;
  char toAddr[129];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_sendTime, BIT_id, BIT_toAddr };
};
struct QaclCancelMessageRequest_t {
  QaclRequestCommon_t common;
  int32_t sendTime;
  uint32_t id;
  char toAddr[129];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_sendTime, BIT_id, BIT_toAddr };
};

struct QaclSendMessageResponse_t {
  QaclResponseCommon_t common;
};
struct QaclDeleteMessageResponse_t {
  QaclResponseCommon_t common;
};
struct QaclCancelMessageResponse_t {
  QaclResponseCommon_t common;
};

struct QaclMessageQueueEmptyEvent_t {
  QaclEventCommon_t common;
  uint32_t ppn;  // the site's local handset number
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ppn };
};
struct QaclMessageProgressEvent_t {
  QaclEventCommon_t common;
  int32_t sendTime;
  uint32_t id;
  char toAddr[129];
  QaclMessageProgressType_t event;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_sendTime, BIT_id, BIT_toAddr, BIT_event };
};
struct QaclMessageConfirmationEvent_t {
  QaclEventCommon_t common;
  int32_t sendTime;
  uint32_t id;
  char fromAddr[65];
  char toAddr[129];
  int32_t confTime;
  QaclMessageConfirmationType_t confirmation;  // one value, not a list
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_sendTime,
    BIT_id,
    BIT_fromAddr,
    BIT_toAddr,
    BIT_confTime,
    BIT_confirmation
  };
};
struct QaclMessageSendEvent_t {
  QaclEventCommon_t common;
  QaclMessageType_t msg;
  int32_t alwaysIndirect;  // bool
  uint8_t present[1];
  enum Bit : uint8_t { BIT_msg, BIT_alwaysIndirect };
};

// ---- encapsulation unions ----
// A complete message structure of one of the kinds, written as its own element inside the
// carrier's child element. Only readers and the message router set kinds. The request and
// response unions also carry the "seq" of the tunnelled request on the inner element.

struct QaclEncapsulatedRequestType_t {
  union {
    QaclSendMessageRequest_t SendMessage;
    QaclDeleteMessageRequest_t DeleteMessage;
    QaclCancelMessageRequest_t CancelMessage;
  };
  QaclEncapsulatedRequestKindType_t kind;
  uint32_t seq;
  uint8_t present;
  enum Bit : uint8_t { BIT_seq };
};
QACL_DESCRIBED(QaclEncapsulatedRequestType_t);

struct QaclEncapsulatedResponseType_t {
  union {
    QaclSendMessageResponse_t SendMessage;
    QaclDeleteMessageResponse_t DeleteMessage;
    QaclCancelMessageResponse_t CancelMessage;
  };
  QaclEncapsulatedResponseKindType_t kind;
  uint32_t seq;
  uint8_t present;
  enum Bit : uint8_t { BIT_seq };
};
QACL_DESCRIBED(QaclEncapsulatedResponseType_t);

struct QaclEncapsulatedEventType_t {
  union {
    QaclMessageQueueEmptyEvent_t MessageQueueEmpty;
    QaclMessageProgressEvent_t MessageProgress;
    QaclMessageConfirmationEvent_t MessageConfirmation;
    QaclMessageSendEvent_t MessageSend;
  };
  QaclEncapsulatedEventKindType_t kind;
};
QACL_DESCRIBED(QaclEncapsulatedEventType_t);

// ---- routing between sites ----

struct QaclRouteEventFromHVNRequest_t {
  QaclRequestCommon_t common;
  QaclEncapsulatedEventType_t event;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_event };
};
struct QaclRouteResponseFromHVNRequest_t {
  QaclRequestCommon_t common;
  QaclEncapsulatedResponseType_t response;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_response };
};
struct QaclRouteEventFromHVNResponse_t {
  QaclResponseCommon_t common;
};
struct QaclRouteResponseFromHVNResponse_t {
  QaclResponseCommon_t common;
};
struct QaclEventFromHVNEvent_t {
  QaclEventCommon_t common;
  QaclEncapsulatedEventType_t event;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_event };
};
struct QaclRequestToHVNEvent_t {
  QaclEventCommon_t common;
  QaclEncapsulatedRequestType_t request;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_request };
};
struct QaclResponseFromHVNEvent_t {
  QaclEventCommon_t common;
  QaclEncapsulatedResponseType_t response;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_response };
};

// ---- conference rooms ----

struct QaclCreateConferenceRoomRequest_t {
  QaclRequestCommon_t common;
  QaclConferenceRoomType_t room;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_room };
};
struct QaclDeleteConferenceRoomRequest_t {
  QaclRequestCommon_t common;
  int32_t id;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_id };
};
struct QaclGetConferenceRoomRequest_t {
  QaclRequestCommon_t common;
  int32_t id;          // the first room asked for
  int32_t maxRecords;  // the answer carries at most 20
  uint8_t present[1];
  enum Bit : uint8_t { BIT_id, BIT_maxRecords };
};
struct QaclSetConferenceRoomRequest_t {
  QaclRequestCommon_t common;
  QaclConferenceRoomType_t room;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_room };
};

struct QaclCreateConferenceRoomResponse_t {
  QaclResponseCommon_t common;
  QaclConferenceRoomType_t room;  // as the site stored it
  uint8_t present[1];
  enum Bit : uint8_t { BIT_room };
};
struct QaclDeleteConferenceRoomResponse_t {
  QaclResponseCommon_t common;
};
struct QaclGetConferenceRoomResponse_t {
  QaclResponseCommon_t common;
  QaclConferenceRoomType_t room[20];
  uint32_t room_count;
};
struct QaclSetConferenceRoomResponse_t {
  QaclResponseCommon_t common;
  QaclConferenceRoomType_t room;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_room };
};

struct QaclConferenceRoomCnfEvent_t {
  QaclEventCommon_t common;
  QaclConferenceRoomType_t room;
  int32_t deleted;  // bool
  uint8_t present[1];
  enum Bit : uint8_t { BIT_room, BIT_deleted };
};

// ---- application data channels ----

struct QaclCreateApplicationDataChannelRequest_t {
  QaclRequestCommon_t common;
  char applName[21];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_applName };
};
// DeleteApplicationDataChannel and SubscribeApplicationDataChannel name a channel; one
// layout, one field list.
struct QaclDeleteApplicationDataChannelRequest_t {
  QaclRequestCommon_t common;
  int32_t channelId;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_channelId };
};
struct QaclSubscribeApplicationDataChannelRequest_t {
  QaclRequestCommon_t common;
  int32_t channelId;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_channelId };
};
// One piece of application data: plain attribute text, no further encoding.
struct QaclApplicationDataChannelRequest_t {
  QaclRequestCommon_t common;
  int32_t channelId;
  char applData[2049];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_channelId, BIT_applData };
};

struct QaclCreateApplicationDataChannelResponse_t {
  QaclResponseCommon_t common;
  int32_t channelId;   // the channel the site assigned
  int32_t connected;   // bool
  int32_t subscribed;  // bool
  uint8_t present[1];
  enum Bit : uint8_t { BIT_channelId, BIT_connected, BIT_subscribed };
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

struct QaclApplicationDataChannelCnfEvent_t {
  QaclEventCommon_t common;
  int32_t channelId;
  int32_t connected;   // bool
  int32_t subscribed;  // bool
  int32_t deleted;     // bool
  uint8_t present[1];
  enum Bit : uint8_t { BIT_channelId, BIT_connected, BIT_subscribed, BIT_deleted };
};
struct QaclApplicationDataChannelEvent_t {
  QaclEventCommon_t common;
  int32_t channelId;
  char applData[2049];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_channelId, BIT_applData };
};
