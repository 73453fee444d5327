// Signals of the site session task QCM: what an owner task (QACL) sends to open a session
// to a site, send a text on it and close it, and what QCM answers and indicates. Sessions
// are addressed by their session identifier only; every text travels NUL-framed.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "kxp.h"

enum QcmSignal : uint32_t {
  QCM_SIGNAL_BASE = 0x900,                // not used; logged as unknown
  QCM_START_CMD = 0x901,                  // QcmCmd_t
  QCM_STOP_CMD = 0x902,                   // QcmCmd_t
  QCM_STATUS_CMD = 0x903,                 // QcmCmd_t; QCM posts "QCM_cmd" after the status dump
  QCM_TLS_CMD = 0x904,                    // QcmCmd_t
  QCM_CIPHERS_CMD = 0x905,                // QcmCmd_t
  QCM_REREAD_TLS_CIPHER_SETTING = 0x906,  // QcmRereadTlsCmd_t (the flags are informative)
  QCM_START_SESSION_REQ = 0x909,          // QcmStartSessionReq_t
  QCM_SEND_DATA_REQ = 0x90A,              // QcmSendDataReq_t
  QCM_CLOSE_SESSION_REQ = 0x90B,          // QcmCloseSessionReq_t
  QCM_START_SESSION_RES = 0x90C,          // QcmStartSessionRes_t
  QCM_SEND_DATA_RES = 0x90D,              // QcmSendDataRes_t
  QCM_CLOSE_SESSION_RES = 0x90E,          // QcmCloseSessionRes_t
  QCM_RECEIVE_DATA_IND = 0x90F,           // QcmReceiveDataInd_t
  QCM_SESSION_STATE_IND = 0x910,          // QcmHeader2_t; reserved, never sent
  QCM_CLOSE_SESSION_IND = 0x911,          // QcmCloseSessionInd_t
  QCM_SIGNAL_LAST = 0x911,
  // QCM's own connect time-limit timer; never leaves the task.
  QCM_CONNECT_TIMER = 0x920,
  // An owner has taken enough of a site's texts for the site's paused sessions to read
  // again (QcmReadResume_t); sent from the owner's task by QCM's own code.
  QCM_READ_RESUME = 0x921,
};
// Name of a QCM signal number ("QCM_SEND_DATA_REQ"), NULL for another number.
const char* qcm_signo_to_string(uint32_t signo);

// Result codes of the answers. 2, 4 and 5 are never produced; receivers map them anyway.
enum QcmResult : int32_t {
  QCM_RESULT_OK = 0,
  QCM_RESULT_WRONG_STATUS = 1,  // the task does not accept the request in its status
  QCM_RESULT_2 = 2,
  QCM_RESULT_UNKNOWN_SESSION = 3,  // no live session has the identifier
  QCM_RESULT_4 = 4,
  QCM_RESULT_5 = 5,
  QCM_RESULT_LIMIT = 6,   // 500 live sessions
  QCM_RESULT_FAILED = 7,  // no session made, or the text not sent and the session closed
};
const char* qcm_result_to_string(int32_t result);

constexpr int QCM_MAX_SESSIONS = 500;
// A start request's first text is cut to this many characters.
constexpr size_t QCM_FIRST_MESSAGE_MAX = 65536;

// Where to connect and how; filled by the owner, copied unchanged into the session.
struct qcm_address_t {
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } sa;                // family, port and address in network byte order
  int32_t ip_version;  // 4 or 6; 0: no address given
  char host_name[64];  // the site's host name; log lines, and the peer-name check
  int32_t ssl;         // non-zero: TLS; 0: plain TCP
};
// Fills an address block from a numeric IPv4 or IPv6 text and a port; false (block
// cleared, IP version 0) when the text is no address.
[[nodiscard]] bool qcm_address_set(qcm_address_t* address, const char* ip_text, uint16_t port,
                                   const char* host_name, bool ssl);

// Head of every answer and indication of QCM.
struct QcmHeader2_t {
  uint32_t signo;
  XqId_t queue;      // QCM's queue (the sender)
  const char* name;  // always "QCM"
  int32_t app_ref;   // the owner's application reference
  int32_t session_id;
  int32_t cvn_id;
  int32_t result;  // result code (answers) or the flag 1 (indications)
};

struct QcmReadResume_t {
  uint32_t signo;
  int32_t cvn_id;
};

// Commands (console and NH callback to QCM).
struct QcmCmd_t {
  uint32_t signo;
  uint32_t unused[2];
};
struct QcmRereadTlsCmd_t {
  QcmCmd_t head;
  int32_t tls_changed;      // the security level changed
  int32_t ciphers_changed;  // a cipher-suite list changed
};

// Head of every request; the reply queue of a start request becomes the session owner.
struct QcmRequestHead_t {
  uint32_t signo;
  XqId_t reply_queue;
  const char* sender_name;  // constant text; the pointer is kept for log lines
  int32_t app_ref;
  int32_t session_id;  // 0 in a start request
  int32_t cvn_id;
};
struct QcmStartSessionReq_t {
  QcmRequestHead_t head;
  qcm_address_t address;
  char text[1];  // the first text, NUL-terminated; the signal is as long as it needs
};
struct QcmSendDataReq_t {
  QcmRequestHead_t head;
  char text[1];  // NUL-terminated
};
struct QcmCloseSessionReq_t {
  QcmRequestHead_t head;
};

// Answers: the head, then one more word (`info`).
struct QcmStartSessionRes_t {
  QcmHeader2_t head;  // session_id: the new session's, -1 when none was made
  int32_t info;       // 2 when a session was made, else 0
};
struct QcmSendDataRes_t {
  QcmHeader2_t head;
  int32_t info;  // 0 queued, -1 not queued or unknown session, 1 rejected for the status
};
struct QcmCloseSessionRes_t {
  QcmHeader2_t head;
  int32_t info;  // 1 when the session was closed, else -1
};

// Indications to the session owner; both carry the flag 1 in head.result.
struct QcmReceiveDataInd_t {
  QcmHeader2_t head;
  char data[1];  // one received text and its NUL
};
using QcmCloseSessionInd_t = QcmHeader2_t;

// Request builders for owners (and tests); the caller gives the signal to dossSendSignal.
QcmStartSessionReq_t* qcm_alloc_start_session_req(XqId_t reply_queue, const char* sender,
                                                  int32_t app_ref, int32_t cvn_id,
                                                  const qcm_address_t& address, const char* text);
QcmSendDataReq_t* qcm_alloc_send_data_req(XqId_t reply_queue, const char* sender, int32_t app_ref,
                                          int32_t session_id, int32_t cvn_id, const char* text,
                                          size_t length);
QcmCloseSessionReq_t* qcm_alloc_close_session_req(XqId_t reply_queue, const char* sender,
                                                  int32_t app_ref, int32_t session_id,
                                                  int32_t cvn_id);
// Length of a received text (its bytes before the NUL) within the signal's length.
size_t qcm_receive_data_length(const QcmReceiveDataInd_t* ind);
