// One site session: a non-blocking TCP connection, optionally carrying TLS, from HVN to
// one site, with its read and write buffers. Texts leave followed by one NUL; received
// bytes are cut at every NUL and each non-empty piece goes to the owner. Every operation
// here runs on the QCM task, which owns the epoll set, the TLS context and the sessions.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "doss.h"
#include "kxp.h"
#include "qcm_signal.h"
#include "qcm_tls_settings.h"

enum QcmConnectionState : int32_t {
  QCM_STATE_CLOSED = 0,
  QCM_STATE_CONNECTING = 1,
  QCM_STATE_CONNECTED = 2,
  QCM_STATE_CLOSING = 3,
};
const char* qcm_connection_state_to_string(int32_t state);

// Read/write interest registered in the epoll set. While data waits to be written the
// session also reads ("w" and "w_w" register both), so that two full buffers cannot block
// each other.
enum QcmInterest : int32_t {
  QCM_RW_NONE = 0,  // "-": not in the epoll set
  QCM_RW_R = 1,     // "r": idle, waiting for data
  QCM_RW_W = 2,     // "w": data waiting to be written
  QCM_RW_RW = 3,    // "rw": TCP connect under way
  QCM_RW_R_R = 4,   // "r_r": a TLS read wants the socket readable
  QCM_RW_W_R = 5,   // "w_r": a TLS write wants the socket readable
  QCM_RW_R_W = 6,   // "r_w": a TLS read wants the socket writable
  QCM_RW_W_W = 7,   // "w_w": a TLS write wants the socket writable
};
const char* qcm_interest_to_string(int32_t interest);
// Nothing waits to be written: "r", or "r_r" (a TLS read waiting for the socket).
bool qcm_idle_interest(int32_t interest);
// The epoll events registered for an interest.
uint32_t qcm_interest_events(int32_t interest);

// Sends a signal about a session to its owner (or requester) on the lane of its site, so
// that QCM's signals about one site arrive in order and sites take turns.
void qcm_post(XqId_t queue, int32_t cvn_id, void* signal);

// Both buffers hold at most this many bytes; one more byte keeps the terminating NUL.
constexpr size_t QCM_BUFFER_DATA = 0x80000;
constexpr size_t QCM_BUFFER_SIZE = QCM_BUFFER_DATA + 1;

// One session; allocated zeroed on the guarded heap when requested, freed by the task
// after it closed. The two buffers are allocated beside it when the connect begins.
struct qcm_connection_t {
  XqId_t owner_queue;      // every answer and indication about the session goes there
  const char* owner_name;  // the owner's name from the request (pointer kept)
  int32_t app_ref;         // copied into every signal about the session
  int32_t cvn_id;          // shown as "CVN[%03d]"
  qcm_address_t address;
  char first_message[QCM_FIRST_MESSAGE_MAX + 1];  // sent once the connection is up
  int32_t session_id;                             // 0 until the connect is under way
  int32_t state;                                  // QcmConnectionState
  int32_t socket;                                 // -1 when none
  SSL* tls;                                       // NULL when none
  char* read_buffer;  // received bytes not yet delivered, NUL-terminated at read_end
  char* read_end;
  char* read_scan;     // bytes before it hold no NUL: a read is scanned from here on
  char* write_buffer;  // bytes still to write, NUL-terminated at write_end
  char* write_end;
  int32_t interest;                 // QcmInterest
  int32_t saved_interest;           // interest to go back to after a TLS retry, else 0
  QcmSiteTls_t site_tls;            // the site's TLS settings when the session was requested
  DossTimerHandle_t connect_timer;  // time limit of connect and TLS handshake
  // Bytes delivered to the owner and not yet taken by it (its lane of this site), beyond
  // which reading pauses: settings site_rx_budget and site_rx_total when requested.
  uint64_t rx_budget;
  uint64_t rx_total;
  bool paused;  // reading waits for the owner to catch up; read events are not registered
  // Bytes were queued on an idle socket: the task writes them before it waits again,
  // without registering write interest unless the socket takes only part of them.
  bool flush_pending;
};

[[nodiscard]] bool qcm_connection_is_valid(const qcm_connection_t* s);

// Operations (QCM task only). Each first checks validity and the state it needs; a failed
// check is logged and does nothing (-1 where a value is returned).
[[nodiscard]] int qcm_connect(qcm_connection_t* s);
int qcm_connect_deferred(qcm_connection_t* s);
int qcm_connect_ssl(qcm_connection_t* s);
[[nodiscard]] int qcm_check_cvns_ssl_certificate(qcm_connection_t* s);
// length counts the text and its NUL. Queued only: an idle session's bytes are written by
// qcm_flush_sends() before the task waits again, a busy one's when the socket is writable.
int qcm_send_msg(qcm_connection_t* s, const char* text, int length);
void qcm_write(qcm_connection_t* s);
void qcm_read(qcm_connection_t* s);
// Delivers the complete texts the read buffer holds, in order, while the owner is within
// the session's budget (pausing the session beyond it), or all of them with ignore_budget.
// false when the session paused or closed.
bool qcm_deliver_texts(qcm_connection_t* s, bool ignore_budget);
// Reading resumes (the owner caught up): read events again, then held texts and the socket.
void qcm_resume_reading(qcm_connection_t* s);
// operation: 0 connect, 1 read, 2 write. 0 wait and retry, -1 session closed.
int qcm_handle_error(qcm_connection_t* s, const char* name, int result, int operation);
int qcm_set_read_write_state(qcm_connection_t* s, int32_t interest);
// The epoll events of an interest for this session: without the read events while reading
// is paused, except where a TLS call waits for the socket to become readable.
uint32_t qcm_session_events(const qcm_connection_t* s, int32_t interest);
void qcm_close(qcm_connection_t* s);
// Closes a session that is not closed yet (owner told) and frees it with its buffers.
void qcm_connection_free(qcm_connection_t* s);
int qcm_send_receive_data_ind_signal(qcm_connection_t* s, const char* text, size_t length);
int qcm_send_close_session_ind_signal(qcm_connection_t* s);
const char* qcm_connection_to_string(const qcm_connection_t* s, char* buffer, size_t size);
const char* qcm_address_to_string(const qcm_address_t* a, char* buffer, size_t size);
constexpr size_t QCM_CONNECTION_TEXT_SIZE = 300;
// The first max (at most 159) characters of a text for a log line, with the value of an
// Open's password attribute shown as asterisks.
struct QcmExcerpt {
  char text[160];
  QcmExcerpt(const char* src, size_t max);
};

// Ordered map session identifier -> session, with a plain interface; every operation
// returns -1 for a NULL map.
struct qcm_session_map;
qcm_session_map* qcm_session_map_create();
int qcm_session_map_find(qcm_session_map* m, int32_t id, qcm_connection_t** out);
int qcm_session_map_insert(qcm_session_map* m, int32_t id, qcm_connection_t* s);
int qcm_session_map_erase(qcm_session_map* m, int32_t id);
int qcm_session_map_count(const qcm_session_map* m);
int qcm_session_map_empty(const qcm_session_map* m);
// Ascending ids; the next entry is fetched before the callback, so it may erase the
// current one. 0 when a callback returned 0 (stops), else 1.
using qcm_session_map_fn = int (*)(int32_t id, qcm_connection_t* s, void* user);
int qcm_session_map_for_each(qcm_session_map* m, qcm_session_map_fn fn, void* user);
int qcm_session_map_keys(const qcm_session_map* m, int32_t* ids, int* n);
int qcm_session_map_values(const qcm_session_map* m, qcm_connection_t** out, int* n);
int qcm_session_map_clear(qcm_session_map* m);
int qcm_session_map_destroy(qcm_session_map* m);
