// The messages the QAXI request classes hand to the message routing task MSGH, one signal
// a message, on MSGH's queue. The message record is already in the site's form; MSGH only
// puts its own reference on it and sends it on.
#pragma once
#include <cstdint>

#include "qacl_msg_messaging.h"

enum MsghRequestSignal : uint32_t {
  MSGH_CANCEL_MSG = 0xB03,  // MsghDelMsg_t
  MSGH_DELETE_MSG = 0xB04,  // MsghDelMsg_t
  MSGH_SEND_MSG = 0xB05,    // MsghSendMsg_t
};

// "DeleteMessage" and "CancelMessage": the message to withdraw at the handset's site.
struct MsghDelMsg_t {
  uint32_t signo;
  uint64_t request;  // token of the waiting request (VniRoutedResultSig_t answers it)
  int32_t ppn;       // global PPN of the handset
  int32_t cvn_id;    // its site
  uint32_t send_time;
  uint32_t id;       // at most 0xFFFFF
  char to_addr[68];  // "ppn:" and the site-local PPN, at most 64 characters
};

// "SendMessage": the message record as the site is to receive it.
struct MsghSendMsg_t {
  uint32_t signo;
  uint64_t request;
  int32_t ppn;
  int32_t cvn_id;
  uint8_t indirect;  // the client asked for "alwaysIndirect"
  QaclMessageType_t msg;
};

// The highest message id of a client or a site; forwarded ids carry the source site above.
constexpr uint32_t MSGH_MAX_MSG_ID = 0xFFFFF;
