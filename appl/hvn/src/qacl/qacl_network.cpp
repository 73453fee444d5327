// The QACL answer path: QCM's answers and indications, received texts, and the end of a
// site session.
#include "qacl_network.h"

#include <climits>
#include <cstring>
#include <memory>
#include <pugixml.hpp>

#include "doss_task.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_conversion.h"
#include "qacl_main.h"
#include "qacl_proxy.h"
#include "qacl_signal.h"
#include "qacl_task.h"
#include "qcm.h"
#include "spy.h"
#include "spy_peer.h"

namespace Qacl {

namespace {

constexpr const char* kPad = "                 ";  // after "CVN[%03d]", as the site lines

// The lines a received text can cause, each limited per site (a flooding site writes a
// few lines a second and a count of the rest).
enum SiteLine : int {
  kUnparsable,
  kIgnored,
  kNotRecognized,
  kUnknownSeq,
  kNotItsAnswer,
  kOpenAnsweredBefore,
  kResponseReceived,
  kResponsePayload,
  kResponseFailed,
  kResponseSent,
  kEventReceived,
  kEventPayload,
  kEventFailed,
  kEventSent,
  kSiteLineCount
};
constexpr const char* kSiteLineNames[kSiteLineCount] = {"unparsable payload",
                                                        "ignored element",
                                                        "unrecognized element",
                                                        "unknown seq",
                                                        "answer of another request",
                                                        "repeated open answer",
                                                        "response received",
                                                        "response payload",
                                                        "response conversion failed",
                                                        "response sent",
                                                        "event received",
                                                        "event payload",
                                                        "event conversion failed",
                                                        "event sent"};
// A text that is not XML is quoted up to this many bytes, with its length.
constexpr size_t kUnparsableQuote = 2048;

// At most max bytes of a text, cut before a character that would not fit whole.
size_t quote_length(const char* text, size_t len, size_t max) {
  if (len <= max) return len;
  size_t n = max;
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}

#define SITE_LOG(cvn, kind, level, ...)                                                           \
  do {                                                                                            \
    if (spy_enabled(log_key(), (level)) && site_lines().admit(log_key(), (level), (cvn), (kind))) \
      spy_log(log_key(), (level), __VA_ARGS__);                                                   \
  } while (0)

// A received text quoted by the trace printer, when the site's rate allows.
#define SITE_TRACE(cvn, kind, level, len, ...)                        \
  do {                                                                \
    if (spy_enabled(log_key(), (level)) &&                            \
        site_lines().admit(log_key(), (level), (cvn), (kind), (len))) \
      qacl_trace(log_key(), (level), __VA_ARGS__);                    \
  } while (0)

// How a session ended, for the answers of its pending requests.
struct Ending {
  enum Kind { StartFailed, Closed, Indicated } kind;
  QaclErrCodeType_t open_code;  // for an opener whose Open has not been answered
  int32_t close_seq;            // Closed: the entry whose close QCM answered
};

void send_open_failure(const QaclPendingEntry& e, int32_t cvn_id, QaclErrCodeType_t code,
                       Ending::Kind kind) {
  const QaclRequestHeader_t& h = e.header;
  if (kind == Ending::StartFailed)
    SPY_LOG(log_key(), SPY_NORMAL, "APP[%05d] <= CVN[%03d]   sending QACL_OPEN_RES failed to %s",
            h.app_ref, cvn_id, sender_of(h));
  else
    SPY_LOG(log_key(), SPY_NORMAL, "CVN[%03d]%ssending QACL_OPEN_RES:%s signal to %s ", cvn_id,
            kPad,
            code == QACL_ERRCODETYPE_NETWORK_FAILURE ? "QACL_ERRCODETYPE_NETWORK_FAILURE"
                                                     : to_string(code),
            sender_of(h));
  dossSendSignal(h.reply_queue, alloc_response(QACL_OPEN_REQ, cvn_id, h.app_ref, code));
}

void send_close_event(const QaclPendingEntry& e, int32_t cvn_id) {
  SPY_LOG(log_key(), SPY_NORMAL, "CVN[%03d]%ssending QACL_CLOSE_EVT signal to %s", cvn_id, kPad,
          sender_of(e.header));
  auto* ev = dossAllocSig<QaclCloseEvent_t>(QACL_CLOSE_EVT);
  ev->common.cvn_id = cvn_id;
  dossSendSignal(e.header.reply_queue, ev);
}

void send_close_response(const QaclPendingEntry& e, int32_t cvn_id) {
  SPY_LOG(log_key(), SPY_NORMAL, "APP[%05d] <= CVN[%03d]   sending QACL_CLOSE_RES signal to %s",
          e.header.app_ref, cvn_id, sender_of(e.header));
  dossSendSignal(e.header.reply_queue, alloc_response(QACL_CLOSE_REQ, cvn_id, e.header.app_ref,
                                                      QaclErrCodeType_t::ENone));
}

// The error response of a request that can no longer be answered by its site.
void send_failure(const QaclPendingEntry& e, int32_t cvn_id, QaclErrCodeType_t code,
                  const char* info) {
  const QaclRequestHeader_t& h = e.header;
  DOSS_ASSERT(h.signo >= QACL_SIGNAL_REQ_FIRST && h.signo < QACL_SIGNAL_REQ_LAST);
  QaclResponseCommon_t* r = alloc_response(h.signo, cvn_id, h.app_ref, code);
  if (info) {
    snprintf(r->info, sizeof r->info, "CVN[%03d] %s", cvn_id, info);
    set_present(&r->present, QaclResponseCommon_t::BIT_info);
  }
  SPY_LOG(log_key(), SPY_NORMAL, "APP[%05d] <= CVN[%03d]   sending %s failed to %s", h.app_ref,
          cvn_id, signo_to_string(r->signo), sender_of(h));
  dossSendSignal(h.reply_queue, r);
}

// The session of the record has ended: every pending request gets its one answer, then
// the record goes. The opener hears of the end once: by QACL_OPEN_RES with an error while
// its Open is unanswered, else by QACL_CLOSE_EVT unless a Close request ended the session
// (its requester gets QACL_CLOSE_RES). Every other request gets its response with error
// 35, so that no requester waits for ever.
void end_session(QaclConnection_t* c, const Ending& how) {
  const int32_t cvn_id = c->cvn_id;
  std::map<int32_t, QaclPendingEntry> pending;
  pending.swap(c->pending);
  c->status = QaclConnection_t::DISCONNECTED;
  bool closed_on_request = false;
  if (how.kind == Ending::Closed) {
    auto it = pending.find(how.close_seq);
    closed_on_request = it != pending.end() && it->second.header.signo == QACL_CLOSE_REQ;
  }
  for (const auto& [seq, e] : pending) {
    switch (e.header.signo) {
      case QACL_OPEN_REQ:
        if (!c->open_answered)
          send_open_failure(e, cvn_id, how.open_code, how.kind);
        else if (!closed_on_request)
          send_close_event(e, cvn_id);
        break;
      case QACL_CLOSE_EVT:  // the stop's close: the opener is told through its Open entry
        break;
      case QACL_CLOSE_REQ:
        send_close_response(e, cvn_id);
        break;
      default:
        send_failure(e, cvn_id, QACL_ERRCODETYPE_NETWORK_FAILURE, "session ended");
        break;
    }
  }
  qacl_connections.erase(cvn_id);  // deletes the record
  if (is_task_status(QaclTaskStatus_t::STOPPING) && qacl_connections.empty())
    (void)change_task_status(QaclTaskStatus_t::STOPPED);
}

void send_close_request(QaclConnection_t& c, int32_t seq) {
  SPY_LOG(log_key(), SPY_NORMAL, "CVN[%03d]%ssending QCM_CLOSE_SESSION_REQ signal seq=%d", c.cvn_id,
          kPad, seq);
  dossSendSignal(qcm_queue,
                 qcm_alloc_close_session_req(qacl_queue, "QACL", seq, c.session_id, c.cvn_id));
}

// The pending entry of a QCM signal's application reference; false after a level-3 line.
bool pending_of(const QaclConnection_t& c, const QcmHeader2_t& h, QaclPendingEntry* e) {
  if (c.find_pending(h.app_ref, e)) return true;
  SPY_LOG(log_key(), SPY_MINOR, "APP[%05d] <= CVN[%03d]   unknown seq=%d", h.app_ref, h.cvn_id,
          h.app_ref);
  return false;
}

void on_start_session_res(QaclConnection_t* c, const QcmHeader2_t& h) {
  DOSS_ASSERT(c->session_id == 0);
  QaclPendingEntry e;
  if (!pending_of(*c, h, &e)) return;
  SPY_LOG(log_key(), SPY_NORMAL,
          "APP[%05d] <= CVN[%03d]   received QCM_START_SESSION_RES signal seq=%d SESS[%05d]",
          e.header.app_ref, h.cvn_id, h.app_ref, h.session_id);
  if (h.result != 0)
    return end_session(c, {Ending::StartFailed, errcode_of_qcm_result(h.result), 0});
  c->session_id = h.session_id;
  if (c->deferred_close_seq) {  // a close that waited for the session's name
    const int32_t seq = c->deferred_close_seq;
    c->deferred_close_seq = 0;
    send_close_request(*c, seq);
  }
}

void on_send_data_res(QaclConnection_t* c, const QcmHeader2_t& h) {
  QaclPendingEntry e;
  if (!pending_of(*c, h, &e)) return;
  SPY_LOG(log_key(), SPY_NORMAL,
          "APP[%05d] <= CVN[%03d]   received QCM_SEND_DATA_RES signal seq=%d", e.header.app_ref,
          h.cvn_id, h.app_ref);
  if (h.result == 0) return;  // the site's response will come
  send_failure(e, c->cvn_id, errcode_of_qcm_result(h.result), nullptr);
  c->erase_pending(h.app_ref);
}

void on_close_session_res(QaclConnection_t* c, const QcmHeader2_t& h) {
  QaclPendingEntry e;
  if (!pending_of(*c, h, &e)) return;
  SPY_LOG(log_key(), SPY_NORMAL,
          "APP[%05d] <= CVN[%03d]   received QCM_CLOSE_SESSION_RES signal seq=%d SESS[%05d]",
          e.header.app_ref, h.cvn_id, h.app_ref, h.session_id);
  end_session(c, {Ending::Closed, QACL_ERRCODETYPE_NETWORK_FAILURE, h.app_ref});
}

void on_close_session_ind(QaclConnection_t* c, const QcmHeader2_t& h) {
  QaclPendingEntry e;
  if (!pending_of(*c, h, &e)) return;
  SPY_LOG(log_key(), SPY_NORMAL,
          "APP[%05d] <= CVN[%03d]   received QCM_CLOSE_SESSION_IND signal SESS[%05d]",
          e.header.app_ref, h.cvn_id, h.session_id);
  end_session(c, {Ending::Indicated, QACL_ERRCODETYPE_NETWORK_FAILURE, 0});
}

void on_session_state_ind(QaclConnection_t* c, const QcmHeader2_t& h) {
  QaclPendingEntry e;
  if (c->find_pending(h.app_ref, &e))
    SPY_LOG(log_key(), SPY_NORMAL, "APP[%05d] <= CVN[%03d]   received QCM_SESSION_STATE_IND signal",
            e.header.app_ref, h.cvn_id);
  else
    SPY_LOG(log_key(), SPY_MINOR, "APP[%05d] <= CVN[%03d]   unknown seq=%d SESS[%05d]", h.app_ref,
            h.cvn_id, h.app_ref, h.session_id);
}

// A response that answers the request pending under its "seq" goes to the requester.
void deliver_response(QaclConnection_t* c, const QcmHeader2_t& head, const XMLProxyBase& proxy,
                      const pugi::xml_node& node, const char* text, size_t len) {
  unsigned value = 0;
  pugi::xml_attribute a = node.attribute("seq");
  if (!a || !parse_number(a.value(), value)) value = 0;
  const auto seq = static_cast<int32_t>(value);
  QaclPendingEntry e;
  if (!c->find_pending(seq, &e)) {
    SITE_LOG(c->cvn_id, kUnknownSeq, SPY_MINOR, "APP[%05d] <= CVN[%03d]   unknown seq=%d",
             head.app_ref, c->cvn_id, seq);
    return;
  }
  // Only the response of the pending request's own type reaches its requester.
  if (proxy.get_signo() != e.header.signo + QACL_REQ_TO_RES) {
    SITE_LOG(c->cvn_id, kNotItsAnswer, SPY_MINOR,
             "APP[%05d] <= CVN[%03d]   %s seq=%d does not answer %s - ignoring xml",
             e.header.app_ref, c->cvn_id, node.name(), seq, signo_to_string(e.header.signo));
    return;
  }
  // The Open's entry lasts the session, but its opener takes one answer only: a repeated
  // OpenResp could tell it of a failure while the session runs on.
  if (e.header.signo == QACL_OPEN_REQ && c->open_answered) {
    SITE_LOG(c->cvn_id, kOpenAnsweredBefore, SPY_MINOR,
             "APP[%05d] <= CVN[%03d]   %s seq=%d answers an Open answered before - ignoring xml",
             e.header.app_ref, c->cvn_id, node.name(), seq);
    return;
  }
  if (e.header.signo != QACL_OPEN_REQ) c->erase_pending(seq);  // the Open's lasts the session
  SITE_LOG(c->cvn_id, kResponseReceived, SPY_NORMAL,
           "APP[%05d] <= CVN[%03d]   received QCM_RECEIVE_DATA_IND signal: %s seq=%d",
           e.header.app_ref, c->cvn_id, node.name(), seq);
  void* sig = nullptr;
  if (proxy.from_xml(sig, node))
    SITE_TRACE(c->cvn_id, kResponsePayload, SPY_INFO, len, "APP[%05d] <= CVN[%03d]   payload: %.*s",
               e.header.app_ref, c->cvn_id, static_cast<int>(len), text);
  else
    SITE_TRACE(c->cvn_id, kResponseFailed, SPY_MINOR, len,
               "APP[%05d] <= CVN[%03d]   xml parsing failed: %.*s", e.header.app_ref, c->cvn_id,
               static_cast<int>(len), text);
  if (sig) {  // also after a bad value: the response carries what could be read
    auto* r = static_cast<QaclResponseCommon_t*>(sig);
    r->app_ref = e.header.app_ref;
    r->cvn_id = c->cvn_id;
    SITE_LOG(c->cvn_id, kResponseSent, SPY_NORMAL,
             "APP[%05d] <= CVN[%03d]   sending %s signal to %s", e.header.app_ref, c->cvn_id,
             proxy.get_signal_name(), sender_of(e.header));
    // A keepalive's answer is handled at once by an idle requester that allows it (QC),
    // so that the Pings of every site cost that task no wake-up.
    if (e.header.signo != QACL_PING_REQ || !dossTaskTryInline(e.header.reply_queue, sig))
      dossSendSignal(e.header.reply_queue, sig);
  }
  if (e.header.signo == QACL_OPEN_REQ) c->open_answered = true;
  if (c->status == QaclConnection_t::CONNECTING) c->status = QaclConnection_t::CONNECTED;
}

// A site event goes to NH as NH_AXIEVENT at the size of its own structure. It is read into
// a buffer as large as the largest event (about 90 KB), kept by the reading task and not
// zero-filled (the event's proxy clears its own bytes), then copied out at its size.
void deliver_event(QaclConnection_t* c, const XMLProxyBase& proxy, const pugi::xml_node& node,
                   const char* text, size_t len) {
  SITE_LOG(c->cvn_id, kEventReceived, SPY_NORMAL,
           "CVN[%03d]%sreceived QCM_RECEIVE_DATA_IND signal: %s", c->cvn_id, kPad, node.name());
  thread_local const std::unique_ptr<QaclEventSig_t> buffer(new QaclEventSig_t);
  QaclEventSig_t& data = *buffer;
  data.common.signo = proxy.get_signo();
  data.common.cvn_id = c->cvn_id;
  if (!proxy.from_xml(data, node)) {
    // A half-read event would reach every task as if the site had said it: dropped.
    SITE_TRACE(c->cvn_id, kEventFailed, SPY_MINOR, len,
               "CVN[%03d]%sxml parsing failed, event dropped: %.*s", c->cvn_id, kPad,
               static_cast<int>(len), text);
    return;
  }
  const uint32_t size = catalogue_row(proxy.get_signo())->desc->size;
  auto* ev = static_cast<NhEvent_t*>(dossAllocSignal(sizeof(NhEvent_t) + size, NH_AXIEVENT));
  memset(reinterpret_cast<char*>(ev) + sizeof ev->signo, 0, sizeof(NhEvent_t) - sizeof ev->signo);
  ev->origin = qacl_queue;
  ev->comp = NH_COMP_QACL;
  ev->group = -1;
  ev->element = static_cast<int32_t>(proxy.get_signo());
  ev->length = size;
  ev->site = c->cvn_id;  // NH holds the site's events to its budget
  memcpy(nhEventData(ev), &data, size);
  SITE_TRACE(c->cvn_id, kEventPayload, SPY_INFO, len, "CVN[%03d]%spayload: %.*s", c->cvn_id, kPad,
             static_cast<int>(len), text);
  SITE_LOG(c->cvn_id, kEventSent, SPY_NORMAL,
           "CVN[%03d]%ssending NH_AXIEVENT:NH_COMP_QACL:%s signal", c->cvn_id, kPad,
           proxy.get_signal_name());
  nhSendEvent(ev);
}

}  // namespace

SpyPeerRate& site_lines() {
  static SpyPeerRate rate(kSiteLineNames, kSiteLineCount, "CVN[%03d]");
  return rate;
}

QaclErrCodeType_t errcode_of_qcm_result(int32_t result) {
  static constexpr QaclErrCodeType_t kCodes[] = {
      QaclErrCodeType_t::ENone,           QaclErrCodeType_t::TaskNotReady,
      QaclErrCodeType_t::CvnExists,       QaclErrCodeType_t::CvnNotKnown,
      QaclErrCodeType_t::CvnExists,       QaclErrCodeType_t::CvnNotKnown,
      QaclErrCodeType_t::MaxCvnsExceeded, QaclErrCodeType_t::NetworkFailure,
  };
  if (result < 0 || result >= static_cast<int32_t>(sizeof kCodes / sizeof kCodes[0]))
    return QaclErrCodeType_t::NetworkFailure;
  return kCodes[result];
}

void request_session_close(QaclConnection_t& c, int32_t seq) {
  if (c.session_id != 0) return send_close_request(c, seq);
  // QCM has not named the session yet: a close with session 0 would miss it and leave it
  // open. The first close waits for QCM_START_SESSION_RES; later ones only wait to be
  // answered when the session ends.
  if (c.deferred_close_seq == 0) c.deferred_close_seq = seq;
}

void process_qcm_signal(const QcmReceiveDataInd_t& ind) {
  QaclConnection_t* c = get_connection(ind.head);
  if (!c) return;
  const size_t len = qcm_receive_data_length(&ind);
  const char* text = ind.data;
  pugi::xml_document doc;
  pugi::xml_node node;
  if (doc.load_buffer(text, len, pugi::parse_default)) node = doc.document_element();
  if (!node) {
    // Only the start of a text that is not XML is worth quoting: a site sending large
    // junk must not fill the trace.
    const size_t quoted = quote_length(text, len, kUnparsableQuote);
    char total[48] = "";
    if (quoted < len) snprintf(total, sizeof total, "... (%zu bytes)", len);
    SITE_TRACE(c->cvn_id, kUnparsable, SPY_MINOR, quoted,
               "APP[%05d] <= CVN[%03d]   Pugi couldn't parse XML payload: %.*s%s", ind.head.app_ref,
               c->cvn_id, static_cast<int>(quoted), text, total);
    return;
  }
  const TagRegistry& registry = get_tag_to_proxy();
  auto it = registry.find(node.name());
  if (it == registry.end()) {
    SITE_LOG(c->cvn_id, kIgnored, SPY_FUNC, "CVN[%03d]%signoring xml %.*s", c->cvn_id, kPad,
             static_cast<int>(len), text);
    return;
  }
  DOSS_ASSERT(it->second != nullptr);
  DOSS_ASSERT(strcmp(node.name(), it->second->get_tag()) == 0);
  const SIGSELECT signo = it->second->get_signo();
  if (signo >= QACL_SIGNAL_RES_FIRST && signo < QACL_SIGNAL_RES_LAST)
    deliver_response(c, ind.head, *it->second, node, text, len);
  else if (qacl_is_event(signo))
    deliver_event(c, *it->second, node, text, len);
  else
    SITE_LOG(
        c->cvn_id, kNotRecognized, SPY_FUNC,
        "CVN[%03d]%sxml node <%s> not recognized as a response nor an event - ignoring xml %.*s",
        c->cvn_id, kPad, node.name(), static_cast<int>(len), text);
}

void dispatch_qcm_signal(const void* sig, size_t length) {
  const uint32_t signo = static_cast<const DossSignal_t*>(sig)->signo;
  const bool known = signo == QCM_RECEIVE_DATA_IND || signo == QCM_START_SESSION_RES ||
                     signo == QCM_SEND_DATA_RES || signo == QCM_CLOSE_SESSION_RES ||
                     signo == QCM_SESSION_STATE_IND || signo == QCM_CLOSE_SESSION_IND;
  if (known && length < sizeof(QcmHeader2_t)) {
    SPY_LOG(log_key(), SPY_MINOR, "%s signal of %u bytes too short, dropped",
            qcm_signo_to_string(signo), static_cast<unsigned>(length));
    return;
  }
  const auto& h = *static_cast<const QcmHeader2_t*>(sig);
  if (signo == QCM_RECEIVE_DATA_IND)
    return process_qcm_signal(*static_cast<const QcmReceiveDataInd_t*>(sig));
  static const struct {
    uint32_t signo;
    void (*fn)(QaclConnection_t*, const QcmHeader2_t&);
  } kHandlers[] = {
      {QCM_START_SESSION_RES, on_start_session_res}, {QCM_SEND_DATA_RES, on_send_data_res},
      {QCM_CLOSE_SESSION_RES, on_close_session_res}, {QCM_SESSION_STATE_IND, on_session_state_ind},
      {QCM_CLOSE_SESSION_IND, on_close_session_ind},
  };
  for (const auto& handler : kHandlers) {
    if (handler.signo != signo) continue;
    if (QaclConnection_t* c = get_connection(h)) handler.fn(c, h);
    return;
  }
  SPY_LOG(log_key(), SPY_NORMAL, "                        received QCM unknown signal : 0x%08x",
          signo);
}

}  // namespace Qacl
