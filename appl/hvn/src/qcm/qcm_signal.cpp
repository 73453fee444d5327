/*
 * Builds the request signals an owner sends to QCM, fills address blocks, and turns signal and
 * result numbers into names for display. An owner first fills a qcm_address_t, passes it to the
 * start request builder, and later uses the session identifier in send and close requests. The
 * three builders share one helper for the request head. Nothing here keeps state between calls;
 * the tables are constant.
 */
#include "qcm_signal.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <cstddef>

#include "doss.h"

namespace {

struct SignalName {
  uint32_t signo;
  const char* name;
};
const SignalName kSignalNames[] = {
    {QCM_START_CMD, "QCM_START_CMD"},
    {QCM_STOP_CMD, "QCM_STOP_CMD"},
    {QCM_STATUS_CMD, "QCM_STATUS_CMD"},
    {QCM_TLS_CMD, "QCM_TLS_CMD"},
    {QCM_CIPHERS_CMD, "QCM_CIPHERS_CMD"},
    {QCM_REREAD_TLS_CIPHER_SETTING, "QCM_REREAD_TLS_CIPHER_SETTING"},
    {QCM_START_SESSION_REQ, "QCM_START_SESSION_REQ"},
    {QCM_SEND_DATA_REQ, "QCM_SEND_DATA_REQ"},
    {QCM_CLOSE_SESSION_REQ, "QCM_CLOSE_SESSION_REQ"},
    {QCM_START_SESSION_RES, "QCM_START_SESSION_RES"},
    {QCM_SEND_DATA_RES, "QCM_SEND_DATA_RES"},
    {QCM_CLOSE_SESSION_RES, "QCM_CLOSE_SESSION_RES"},
    {QCM_RECEIVE_DATA_IND, "QCM_RECEIVE_DATA_IND"},
    {QCM_SESSION_STATE_IND, "QCM_SESSION_STATE_IND"},
    {QCM_CLOSE_SESSION_IND, "QCM_CLOSE_SESSION_IND"},
    {QCM_CONNECT_TIMER, "QCM_CONNECT_TIMER"},
};

// Indexed directly by result code, so the order must follow QcmResult without gaps: code 3 gives
// the fourth entry, QCM_RESULT_UNKNOWN_SESSION.
const char* const kResultNames[] = {
    "QCM_RESULT_OK",    "QCM_RESULT_WRONG_STATUS",
    "QCM_RESULT_2",     "QCM_RESULT_UNKNOWN_SESSION",
    "QCM_RESULT_4",     "QCM_RESULT_5",
    "QCM_RESULT_LIMIT", "QCM_RESULT_FAILED",
};

// Leaves signo alone, since the builders hand it to the allocator. The sender pointer is stored,
// not copied, so the text must outlive the signal.
void fill_head(QcmRequestHead_t* h, XqId_t reply_queue, const char* sender, int32_t app_ref,
               int32_t session_id, int32_t cvn_id) {
  h->reply_queue = reply_queue;
  h->sender_name = sender;
  h->app_ref = app_ref;
  h->session_id = session_id;
  h->cvn_id = cvn_id;
}

}  // namespace

const char* qcm_signo_to_string(uint32_t signo) {
  for (const SignalName& n : kSignalNames)
    if (n.signo == signo) return n.name;
  // Numbers absent from the table end here, so a caller must check for NULL before printing the
  // name.
  return nullptr;
}

const char* qcm_result_to_string(int32_t result) {
  if (result < 0 || result >= static_cast<int32_t>(sizeof kResultNames / sizeof kResultNames[0]))
    return "???";
  return kResultNames[result];
}

// Only numeric addresses are parsed; no name lookup takes place. On false, ssl and host_name stay
// filled in, while ip_version remains 0 from the initial clearing.
bool qcm_address_set(qcm_address_t* a, const char* ip_text, uint16_t port, const char* host_name,
                     bool ssl) {
  memset(a, 0, sizeof *a);
  a->ssl = ssl ? 1 : 0;
  if (host_name) snprintf(a->host_name, sizeof a->host_name, "%s", host_name);
  if (!ip_text) return false;
  if (inet_pton(AF_INET, ip_text, &a->sa.v4.sin_addr) == 1) {
    a->sa.v4.sin_family = AF_INET;
    a->sa.v4.sin_port = htons(port);
    a->ip_version = 4;
    return true;
  }
  if (inet_pton(AF_INET6, ip_text, &a->sa.v6.sin6_addr) == 1) {
    a->sa.v6.sin6_family = AF_INET6;
    a->sa.v6.sin6_port = htons(port);
    a->ip_version = 6;
    return true;
  }
  // Both parse attempts write into the same union, so it is zeroed again whatever they left there.
  memset(&a->sa, 0, sizeof a->sa);
  return false;
}

QcmStartSessionReq_t* qcm_alloc_start_session_req(XqId_t reply_queue, const char* sender,
                                                  int32_t app_ref, int32_t cvn_id,
                                                  const qcm_address_t& address, const char* text) {
  size_t len = text ? strlen(text) : 0;
  // Sized from the offset of text, not sizeof, so that "ABC" takes exactly 3 + 1 bytes after the
  // fixed part. Only the characters are copied below; the terminating NUL depends on the
  // allocator's initialisation.
  auto* r = static_cast<QcmStartSessionReq_t*>(dossAllocSignalInit(
      offsetof(QcmStartSessionReq_t, text) + len + 1, QCM_START_SESSION_REQ, 0));
  fill_head(&r->head, reply_queue, sender, app_ref, 0, cvn_id);
  r->address = address;
  if (len) memcpy(r->text, text, len);
  return r;
}

QcmSendDataReq_t* qcm_alloc_send_data_req(XqId_t reply_queue, const char* sender, int32_t app_ref,
                                          int32_t session_id, int32_t cvn_id, const char* text,
                                          size_t length) {
  auto* r = static_cast<QcmSendDataReq_t*>(
      dossAllocSignalInit(offsetof(QcmSendDataReq_t, text) + length + 1, QCM_SEND_DATA_REQ, 0));
  fill_head(&r->head, reply_queue, sender, app_ref, session_id, cvn_id);
  if (length) memcpy(r->text, text, length);
  return r;
}

QcmCloseSessionReq_t* qcm_alloc_close_session_req(XqId_t reply_queue, const char* sender,
                                                  int32_t app_ref, int32_t session_id,
                                                  int32_t cvn_id) {
  auto* r = dossAllocSig<QcmCloseSessionReq_t>(QCM_CLOSE_SESSION_REQ);
  fill_head(&r->head, reply_queue, sender, app_ref, session_id, cvn_id);
  return r;
}

size_t qcm_receive_data_length(const QcmReceiveDataInd_t* ind) {
  size_t len = dossSignalLength(ind);
  size_t at = offsetof(QcmReceiveDataInd_t, data);
  // Without this check a short signal would make len - at wrap to a huge bound. With 6 bytes from
  // data on, "HELLO" and its NUL give 5; if no NUL were present the result would stop at 6.
  if (len <= at) return 0;
  return strnlen(ind->data, len - at);
}
