// The QACL request path: what the QACL task does with one request signal of another task.
#include "qacl_signal.h"

#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "qacl.h"
#include "qacl_connection.h"
#include "qacl_conversion.h"
#include "qacl_main.h"
#include "qacl_network.h"
#include "qacl_proxy.h"
#include "qacl_task.h"
#include "qcm.h"
#include "spy.h"

// Takes request signals from other tasks to QCM, or answers them with an error. process_request
// checks length, task status and identifier, then branches to the Open, the Close or the general
// path. Each path converts the request to XML, checks the session's state, takes a sequence number
// from its record and turns to QCM; the Close sends no text. The records in qacl_connections carry
// status and session id between requests. A rejection already sends the answer, so a path must
// return after one.
bool qacl_address_set(QaclOpenRequest_t* open, const char* ip_text, uint16_t port,
                      const char* host_name, bool tls) {
  qcm_address_t a;
  const bool ok = qcm_address_set(&a, ip_text, port, host_name, tls);
  QaclCvnAddress_t& out = open->address;
  memset(&out, 0, sizeof out);
  static_assert(sizeof out.addr == sizeof a.sa);
  memcpy(&out.addr, &a.sa, sizeof out.addr);
  out.ip_version = a.ip_version;
  // The precision stops the read of host_name at the room in out.host, so a longer name is cut.
  snprintf(out.host, sizeof out.host, "%.*s", static_cast<int>(sizeof out.host - 1), a.host_name);
  out.tls = a.ssl;
  // The block is copied in either case; the presence bit tells whether it can be used, and
  // process_open_request rejects an Open without it.
  if (ok)
    Qacl::set_present(open->present, QaclOpenRequest_t::BIT_address);
  else
    Qacl::clear_present(open->present, QaclOpenRequest_t::BIT_address);
  return ok;
}

namespace Qacl {

namespace {

constexpr const char* kQacl = "QACL";  // sender name of the QCM requests

// The session layer's form of an Open's address block.
qcm_address_t to_qcm_address(const QaclCvnAddress_t& a) {
  qcm_address_t q{};
  memcpy(&q.sa, &a.addr, sizeof q.sa);
  q.ip_version = a.ip_version;
  snprintf(q.host_name, sizeof q.host_name, "%.*s", static_cast<int>(sizeof a.host), a.host);
  q.ssl = a.tls;
  return q;
}

// A request's text as the sites read it: the message element written straight into the
// text, "seq" added later as its last attribute.
struct RequestText {
  std::string text;
  size_t seq_at = 0;
  // Runs after the session check, so that a rejected request uses up no number, and before the QCM
  // request is built from text.
  void stamp(int32_t seq) {
    stamp_seq(text, seq_at, seq);
    DOSS_ASSERT(text.size() > 0);
  }
};

// Logs the QCM request that carries a request's text, traces the text and sends it.
void hand_to_qcm(const QaclRequestHeader_t& h, void* qcm_request, const char* qcm_name,
                 const char* tag, int32_t seq, const std::string& text) {
  SPY_LOG(log_key(), SPY_NORMAL, "APP[%05d] => CVN[%03d]   sending %s signal: %s seq=%d", h.app_ref,
          h.cvn_id, qcm_name, tag, seq);
  qacl_trace(log_key(), SPY_INFO, "APP[%05d] => CVN[%03d]   payload(len=%u): %s", h.app_ref,
             h.cvn_id, static_cast<unsigned>(text.size()), text.c_str());
  // The QCM request was built with the text by the caller; the text argument serves the trace line
  // only.
  dossSendSignal(qcm_queue, qcm_request);
}

// The record of a request's site when its status lets the request through: a Close
// takes any session, every other request a CONNECTED one. NULL after the rejection (32).
QaclConnection_t* usable_connection(const QaclRequestHeader_t& h, bool close) {
  QaclConnection_t* c = get_connection(h);
  if (!c) {
    reject_request_signal(h, QaclErrCodeType_t::CvnNotKnown, "CVN[%03d] is unknown", h.cvn_id);
    return nullptr;
  }
  // A Close passes in CONNECTING, CONNECTED and DISCONNECTING, so one sent during another Close
  // goes through as well. Both rejections use the same code and differ in the info text.
  if (close ? c->status == QaclConnection_t::DISCONNECTED
            : c->status != QaclConnection_t::CONNECTED) {
    reject_request_signal(h, QaclErrCodeType_t::CvnNotKnown, "CVN[%03d] is %s", h.cvn_id,
                          QaclConnection_t::to_string(c->status));
    return nullptr;
  }
  return c;
}

void process_open_request(const QaclOpenRequest_t& r) {
  const QaclRequestHeader_t& h = r.common.header;
  if (!is_present(r.present, QaclOpenRequest_t::BIT_address))
    return reject_request_signal(h, QaclErrCodeType_t::NotRecognized,
                                 "CVN[%03d] address not specified.", h.cvn_id);
  if (r.address.ip_version == 0)
    return reject_request_signal(h, QaclErrCodeType_t::NotRecognized,
                                 "CVN[%03d] neither an IPv4 nor an IPv6 address specified.",
                                 h.cvn_id);
  RequestText out;
  // Conversion comes before the record is looked up or made, so a failed one leaves no new entry
  // behind.
  if (!convert_to_text(out.text, r, &out.seq_at))
    return reject_request_signal(h, QaclErrCodeType_t::XmlConversionFailed,
                                 "CVN[%03d] conversion to xml failed", h.cvn_id);
  auto it = qacl_connections.find(h.cvn_id);
  // A first Open makes the record as DISCONNECTED, the one status the check below lets through; an
  // existing record is used as it stands.
  if (it == qacl_connections.end())
    it = qacl_connections
             .emplace(h.cvn_id,
                      std::make_unique<QaclConnection_t>(h.cvn_id, QaclConnection_t::DISCONNECTED))
             .first;
  QaclConnection_t& c = *it->second;
  if (c.status != QaclConnection_t::DISCONNECTED)
    return reject_request_signal(h, QaclErrCodeType_t::CvnExists, "CVN[%03d] is %s", h.cvn_id,
                                 QaclConnection_t::to_string(c.status));
  const int32_t seq = c.next_free_seq(r.common);
  // The status changes before QCM hears of the Open, so a second Open for this identifier is
  // rejected with CvnExists instead of starting another session.
  c.status = QaclConnection_t::CONNECTING;
  out.stamp(seq);
  hand_to_qcm(h,
              qcm_alloc_start_session_req(qacl_queue, kQacl, seq, h.cvn_id,
                                          to_qcm_address(r.address), out.text.c_str()),
              "QCM_START_SESSION_REQ", MessageInfo<QaclOpenRequest_t>::tag, seq, out.text);
}

void process_close_request(const QaclCloseRequest_t& r) {
  const QaclRequestHeader_t& h = r.common.header;
  std::string text;  // written as a check only: no text goes to the site
  if (!convert_to_text(text, r))
    return reject_request_signal(h, QaclErrCodeType_t::XmlConversionFailed,
                                 "CVN[%03d] conversion to xml failed", h.cvn_id);
  QaclConnection_t* c = usable_connection(h, true);
  if (!c) return;
  const int32_t seq = c->next_free_seq(r.common);
  c->status = QaclConnection_t::DISCONNECTING;
  SPY_LOG(log_key(), SPY_NORMAL,
          "APP[%05d] => CVN[%03d]   sending QCM_CLOSE_SESSION_REQ signal: %s seq=%d", h.app_ref,
          h.cvn_id, "Close", seq);
  request_session_close(*c, seq);
}

void process_others_request(const QaclRequestSig_t& r) {
  const QaclRequestHeader_t& h = r.header;
  const SignoRegistry& registry = get_signo_to_proxy();
  // Open and Close are branched off earlier. For the rest the signal number picks the proxy that
  // converts the structure, and an unregistered number is answered, not dropped.
  auto it = registry.find(h.signo);
  if (it == registry.end())
    return reject_request_signal(h, QaclErrCodeType_t::NotRecognized,
                                 "CVN[%03d] request %s (%d) not recognized", h.cvn_id,
                                 signo_to_string(h.signo), static_cast<int>(h.signo));
  DOSS_ASSERT(it->second != nullptr);
  DOSS_ASSERT(h.signo == it->second->get_signo());
  RequestText out;
  // Conversion runs before the session check, so a request that would fail both is answered with
  // XmlConversionFailed.
  if (!it->second->to_text(out.text, &out.seq_at, &r))
    return reject_request_signal(h, QaclErrCodeType_t::XmlConversionFailed,
                                 "CVN[%03d] conversion to xml failed", h.cvn_id);
  QaclConnection_t* c = usable_connection(h, false);
  if (!c) return;
  // From here on nothing rejects the request, so the number taken belongs to a text that is sent.
  const int32_t seq = c->next_free_seq(r.common);
  out.stamp(seq);
  hand_to_qcm(h,
              qcm_alloc_send_data_req(qacl_queue, kQacl, seq, c->session_id, h.cvn_id,
                                      out.text.c_str(), out.text.size()),
              "QCM_SEND_DATA_REQ", it->second->get_tag(), seq, out.text);
}

}  // namespace

QaclResponseCommon_t* alloc_response(SIGSELECT request_signo, int32_t cvn_id, int32_t app_ref,
                                     QaclErrCodeType_t code) {
  // Request and response numbers lie a fixed distance apart: with 59, request 0x603 is answered by
  // 0x63E.
  const SIGSELECT signo = request_signo + QACL_REQ_TO_RES;
  DOSS_ASSERT(signo >= QACL_SIGNAL_RES_FIRST && signo < QACL_SIGNAL_RES_LAST);
  // The requester knows the response's type, so it is as large as that type.
  const size_t size = catalogue_row(signo)->desc->size;
  auto* r = static_cast<QaclResponseCommon_t*>(dossAllocSignalInit(size, signo, 0));
  r->cvn_id = cvn_id;
  r->app_ref = app_ref;
  // ENone stays out of the response, and response_failed reads the clear bit as success.
  if (code != QaclErrCodeType_t::ENone) {
    r->errCode = code;
    set_present(&r->present, QaclResponseCommon_t::BIT_errCode);
  }
  return r;
}

void reject_request_signal(const QaclRequestHeader_t& h, QaclErrCodeType_t code, const char* format,
                           ...) {
  QaclResponseCommon_t* r = alloc_response(h.signo, h.cvn_id, h.app_ref, code);
  va_list ap;
  va_start(ap, format);
  // vsnprintf gives the length before cutting, so a cut text still counts as present; 0 or a
  // negative result leaves the bit clear.
  const int n = vsnprintf(r->info, sizeof r->info, format, ap);
  va_end(ap);
  if (n > 0) set_present(&r->present, QaclResponseCommon_t::BIT_info);
  // The line reads r->info, so it has to come before the send gives r away.
  SPY_LOG(log_key(), SPY_NORMAL,
          "APP[%05d] => CVN[%03d]   rejecting received %s signal from %s - %s", h.app_ref, h.cvn_id,
          signo_to_string(h.signo), sender_of(h), r->info);
  dossSendSignal(h.reply_queue, r);
}

void process_request(const QaclRequestSig_t& r, size_t length) {
  const QaclRequestHeader_t& h = r.header;
  SPY_LOG(log_key(), SPY_NORMAL, "APP[%05d] => CVN[%03d]   received %s signal from %s", h.app_ref,
          h.cvn_id, signo_to_string(h.signo), sender_of(h));
  // A signal shorter than its structure comes from a faulty sender; its head is whole.
  const size_t need = catalogue_row(h.signo)->desc->size;
  // Length is checked first because the paths below read fields past the header, up to the
  // structure's full size. A longer signal is accepted.
  if (length < need)
    return reject_request_signal(h, QaclErrCodeType_t::NotRecognized,
                                 "CVN[%03d] request %s of %u bytes, %u expected", h.cvn_id,
                                 signo_to_string(h.signo), static_cast<unsigned>(length),
                                 static_cast<unsigned>(need));
  if (!is_task_status(QaclTaskStatus_t::STARTED))
    return reject_request_signal(h, QaclErrCodeType_t::TaskNotReady,
                                 "the QACL task has not started");
  // 1 and 500 pass, 0 and 501 do not. The test comes before the Open path, so no record is made
  // for an identifier out of range.
  if (h.cvn_id < 1 || h.cvn_id > QACL_CVN_ID_MAX)
    return reject_request_signal(h, QaclErrCodeType_t::CvnIdOutOfRange,
                                 "CVN[%03d] should be range [1, %d]", h.cvn_id, QACL_CVN_ID_MAX);
  switch (h.signo) {
    case QACL_OPEN_REQ:
      return process_open_request(r.Open);
    case QACL_CLOSE_REQ:
      return process_close_request(r.Close);
    default:
      return process_others_request(r);
  }
}

}  // namespace Qacl
