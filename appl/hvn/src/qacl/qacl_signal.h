// The QACL request path, and what a requester needs to send a site request.
//
// A requester (qc, ESM, DS, VCM, MSGH, ADC, RH) allocates the request structure of the
// message with qacl_alloc_request, fills its fields and their presence bits and sends it
// to qacl_queue. The answer is the response of that message (request number + 59) on the
// reply queue, carrying the requester's cvn_id and app_ref: the site's answer, or an
// error response of HVN's own (errCode 28 to 35, the reason in "info"). Every request
// gets exactly one answer; pending requests have no time limit. An answer is a failure
// when Qacl::response_failed says so.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "doss.h"
#include "qacl_catalogue.h"

constexpr int32_t QACL_CVN_ID_MAX = 500;  // CVN identifiers are 1 to 500

// A zero-filled request signal of structure T with its header filled.
template <class T>
T* qacl_alloc_request(int32_t cvn_id, int32_t app_ref, XqId_t reply_queue,
                      const char* sender_name) {
  static_assert(Qacl::MessageInfo<T>::kind == Qacl::HeadKind::Request, "a request structure");
  T* r = dossAllocSig<T>(Qacl::MessageInfo<T>::signo);
  r->common.header.cvn_id = cvn_id;
  r->common.header.app_ref = app_ref;
  r->common.header.reply_queue = reply_queue;
  r->common.header.sender_name = sender_name;
  return r;
}

// Fills an Open request's address block from a numeric IPv4 or IPv6 text and a port and
// sets the block's presence bit; false (block cleared, IP version 0, bit clear) when the
// text is no address.
[[nodiscard]] bool qacl_address_set(QaclOpenRequest_t* open, const char* ip_text, uint16_t port,
                                    const char* host_name, bool tls);

namespace Qacl {

// One request signal 0x603 to 0x63D of `length` bytes, on the QACL task: checked,
// written as XML with the site's next "seq", remembered as pending and handed to QCM, or
// answered at once with an error response. The caller keeps and frees the signal.
void process_request(const QaclRequestSig_t& request, size_t length);

// The error response of a request (its response number, at that response's size, zero
// filled): cvn_id and app_ref of the header, errCode, and the formatted text in "info"
// (cut to 254 characters; left out when empty); logged and sent to the reply queue.
void reject_request_signal(const QaclRequestHeader_t& header, QaclErrCodeType_t code,
                           const char* format, ...) __attribute__((format(printf, 3, 4)));

// A zero-filled response to a request numbered request_signo, at the response's own
// size, with cvn_id and app_ref set and errCode with its presence bit unless code is
// ENone.
QaclResponseCommon_t* alloc_response(SIGSELECT request_signo, int32_t cvn_id, int32_t app_ref,
                                     QaclErrCodeType_t code);

// Whether a response reports a failure: an error code other than ENone. Sites send
// errCode="ENone" with successful answers, so that code alone is no refusal.
inline bool response_failed(const QaclResponseCommon_t& r) {
  return is_present(&r.present, QaclResponseCommon_t::BIT_errCode) &&
         r.errCode != QaclErrCodeType_t::ENone;
}

// The sender's name for log lines ("???" when none was given).
inline const char* sender_of(const QaclRequestHeader_t& h) {
  return h.sender_name ? h.sender_name : "???";
}

}  // namespace Qacl
