// Signals of the QAXI server (0xE00..0xE26): those of the QAXI task's queue "QAXI" and of
// the socket task's queue "QAXIsock". A signal that names a client connection carries the
// connection's identifier, which is never given twice, so a signal about a connection that
// has gone finds nothing and is dropped.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxp.h"
#include "spy.h"

enum VniSignal : uint32_t {
  VNI_SIGNAL_FIRST = 0xE00,
  VNI_TRACE_BUFFER = 0xE03,           // VniEventLogSig_t: one event-log entry
  VNI_APPL_DATA_CH = 0xE07,           // from ADC
  VNI_APPL_DATA_CH_CNF = 0xE08,       // from ADC
  VNI_CLIENT_INACTIVITY = 0xE14,      // VniConnectionSig_t: a connection's inactivity timer
  VNI_HOUR_TIM = 0xE16,               // the hourly timer
  VNI_RECV_TCP_BUFFER = 0xE17,        // VniRecvTcpBuffer_t: one request of a client
  VNI_REFRESH_TCP_SOCKETS = 0xE18,    // VniConnectionSig_t, to "QAXIsock"
  VNI_SETUP_TCP_PORT = 0xE19,         // VniSetupTcpPort_t, to "QAXIsock"
  VNI_READY_TCP_SEND = 0xE1A,         // VniConnectionSig_t
  VNI_RECV_XML_SIG_REQ = 0xE1B,       // VniXmlSig_t: an internal request
  VNI_RECV_XML_SIG_RSP = 0xE1C,       // VniXmlSig_t: its answer
  VNI_TERMINATE = 0xE1D,              // console stop
  VNI_NH_MODIFY_IND = 0xE1E,          // VniChangeSig_t
  VNI_NH_MODIFY_IND_DEV = 0xE1F,      // VniChangeSig_t, the device half of a PP change
  VNI_NH_MODIFY_IND_USR = 0xE20,      // VniChangeSig_t, the user half of a PP change
  VNI_EVENT_MSG_QUEUE_EMPTY = 0xE21,  // from MSGH
  VNI_EVENT_MSG_PROGR = 0xE22,        // from MSGH
  VNI_EVENT_MSG_CONFIRM = 0xE23,      // from MSGH
  VNI_SEND_MESSAGE_RESP = 0xE24,      // from MSGH
  VNI_CANCEL_MESSAGE_RESP = 0xE25,
  VNI_DELETED_MESSAGE_RESP = 0xE26,
  VNI_SIGNAL_LAST = 0xE26,
};
// The name the receive log prints; NULL for a number without one.
const char* vni_signo_to_string(uint32_t signo);

// A signal about one client connection.
struct VniConnectionSig_t {
  uint32_t signo;
  uint64_t connection;  // VNI_REFRESH_TCP_SOCKETS: 0 = the listening ports and every connection
};

// One request a client sent: its text as received, without its NUL.
struct VniRecvTcpBuffer_t {
  uint32_t signo;
  uint64_t connection;
  uint32_t length;  // bytes of text; text[length] is NUL
  char text[1];
};

// Kinds of a port set-up.
enum VniPortKind : uint32_t {
  VNI_PORT_INTERNAL = 0,  // plain TCP on the loopback address
  VNI_PORT_PLAIN = 1,     // plain TCP on every address
  VNI_PORT_TLS = 2,       // TLS on every address
};
struct VniSetupTcpPort_t {
  uint32_t signo;
  uint32_t kind;    // VniPortKind
  uint32_t enable;  // 1 open, 0 close
  uint32_t port;
  char label[32];
};

// An XML request on the internal connection (VNI_RECV_XML_SIG_REQ) and its answer
// (VNI_RECV_XML_SIG_RSP: the answer document followed by one line feed).
struct VniXmlSig_t {
  uint32_t signo;
  XqId_t queue;  // where the answer goes
  uint8_t reserved;
  char text[1];  // NUL-ended
};
// A new signal with the text (len bytes, a NUL is added).
VniXmlSig_t* vni_alloc_xml_sig(uint32_t signo, XqId_t queue, const char* text, size_t len);
// The text of an XML signal: up to its NUL or to the signal's end.
size_t vni_xml_sig_length(const VniXmlSig_t* sig);

// A configuration change for the clients (built by the NH callback): its data follows the
// head and is as long as the notification's record.
struct alignas(16) VniChangeSig_t {
  uint32_t signo;
  XqId_t originator;  // the change tag of the change, or a foreign handle
  int32_t group;      // QcnfParamsGroup
  uint32_t mod[3];
  uint32_t length;  // data bytes
};
inline const void* vni_change_data(const VniChangeSig_t* s) { return s + 1; }

// One event-log entry for the clients (built by the NH callback).
struct VniEventLogSig_t {
  uint32_t signo;
  spy_eventlog_entry_t entry;
};

// Message events of MSGH for the clients: each names the handset by its global PPN. The
// texts are bounded by their fields, not necessarily NUL-ended.
struct VniMsgQueueEmptySig_t {  // VNI_EVENT_MSG_QUEUE_EMPTY
  uint32_t signo;
  int32_t ppn;
};
struct VniMsgProgressSig_t {  // VNI_EVENT_MSG_PROGR
  uint32_t signo;
  uint32_t send_time;
  uint32_t id;  // at most 0xFFFFF
  char to_addr[68];
  uint32_t progress;  // 0 PagingTimeout .. 6 Rejected
  uint32_t spare;
  int32_t ppn;
};
struct VniMsgConfirmSig_t {  // VNI_EVENT_MSG_CONFIRM
  uint32_t signo;
  uint32_t send_time;
  uint32_t id;
  char from_addr[65];  // as the site sent it
  char to_addr[67];
  uint32_t conf_time;
  uint16_t confirmation;  // one of the client's confirmation bits
  int32_t ppn;
};
static_assert(sizeof(VniMsgQueueEmptySig_t) == 8 && sizeof(VniMsgProgressSig_t) == 92 &&
              sizeof(VniMsgConfirmSig_t) == 156);
