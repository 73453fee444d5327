// MSGH: messages one site hands HVN for a user last seen on another site. The request goes
// on under the id (source << 20) | id; the destination's answer and its later events for
// that id go back to the source. MSGH task only.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "msgh.h"
#include "msgh_internal.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "spy.h"
#include "spy_peer.h"

namespace msgh {

using Qacl::is_present;
using Qacl::set_present;

namespace {

// The default of 3600000 milliseconds is one hour. After that an event for a forwarded id is no
// longer recognised, and route_event_back drops it.
const hvn::settings::DurationSetting kForwardKeep{
    "msgh_forward_keep", 3600000,
    "MSGH: how long events of a message forwarded between sites are passed back"};

// Must match MSGH_MAX_MSG_ID, the mask for the lower 20 bits. Site 3 with id 5 becomes 3 * 1048576
// + 5 = 3145733; shifting that right by 20 gives 3 again, and the mask gives 5.
constexpr int kSrcShift = 20;

// The site that serves the user a "tel:" address names: the site it was last present on.
// 0 no bound user, -1 not "tel:", -2 that site is not connected, -4 no last presence.
int32_t dest_cvn(const char* to_addr, int32_t* ppn, int32_t* ppn_sec) {
  *ppn = 0;
  *ppn_sec = 0;
  // Stays 0 when the number has no user, the user record cannot be read, or the user is neither
  // dynamically nor fixedly bound. The caller treats 0 and the negative values alike, as ENoEnt;
  // the differences show only in the log.
  int32_t result = 0;
  if (strncasecmp(to_addr, "tel:", 4) != 0) {
    result = -1;
  } else if (const uint32_t uid = qcnf_get_uid_by_number(to_addr + 4); uid != 0) {
    QcnfPpUsr_t usr{};
    if (qcnf_get_pp_usr(&usr, uid) == RV_OK &&
        (usr.rel_type == PP_REL_DYNAMIC || usr.rel_type == PP_REL_FIXED)) {
      *ppn = usr.ppn;
      // The device only supplies the local number for the record. If it cannot be read, ppn_sec
      // stays 0 and the routing goes on, because the destination depends on the last presence
      // alone.
      QcnfPpDev_t dev{};
      if (usr.ppn > 0 && qcnf_get_pp_dev(&dev, static_cast<uint32_t>(usr.ppn)) == RV_OK)
        *ppn_sec = static_cast<int32_t>(dev.ppn_sec);
      const int site = qcnf_get_last_usr_presence(uid);
      // The 0 is tested first, so a user without a presence is reported as -4 and not as a site
      // that is not connected.
      result = site == 0 ? -4 : cvn_connected(site) ? site : -2;
    }
  }
  SPY_LOG(g.key, SPY_FUNC, "%s(%s)=%d", "msghHdlAxiEvtGetDestCvnId", to_addr, result);
  return result;
}

const char* response_name(int32_t kind) {
  switch (kind) {
    case kSend:
      return "SendMessageResp";
    case kDelete:
      return "DeleteMessageResp";
    default:
      return "CancelMessageResp";
  }
}

// A RouteResponseFromHVN to the source site, its answer filled by the caller.
QaclRouteResponseFromHVNRequest_t* route_response(int32_t src, uint32_t seq, int32_t kind) {
  // The source's sequence number serves twice: as the app_ref of this request and, if not 0, as
  // response.seq, by which the source finds the request being answered.
  auto* req = qacl_alloc_request<QaclRouteResponseFromHVNRequest_t>(src, static_cast<int32_t>(seq),
                                                                    msgh_queue, "MSGH");
  // kSend, kDelete and kCancel are cast straight to the protocol's enum, so the two numberings
  // must stay equal.
  req->response.kind = static_cast<QaclEncapsulatedResponseKindType_t>(kind);
  if (seq != 0) {
    req->response.seq = seq;
    req->response.present |= 1u << QaclEncapsulatedResponseType_t::BIT_seq;
  }
  set_present(req->present, QaclRouteResponseFromHVNRequest_t::BIT_response);
  return req;
}

// HVN's own refusal of a request it did not forward.
void refuse(int32_t src, uint32_t seq, int32_t kind, QaclErrCodeType_t code, const char* bad) {
  auto* req = route_response(src, seq, kind);
  // The common part is reached through SendMessage for every kind, here and in answer_forwarded.
  // This relies on the delete and cancel responses having it in the same place.
  QaclResponseCommon_t& c = req->response.SendMessage.common;
  c.errCode = code;
  set_present(&c.present, QaclResponseCommon_t::BIT_errCode);
  // A null bad leaves the attribute absent, so the source can tell "no attribute named" from an
  // empty name.
  if (bad) {
    snprintf(c.bad, sizeof c.bad, "%s", bad);
    set_present(&c.present, QaclResponseCommon_t::BIT_bad);
  }
  SPY_LOG(g.key, SPY_NORMAL, "Send 'RouteResponseFromHVNReq' to CVN(%d) / %s %s bad=%s", src,
          response_name(kind), Qacl::to_string(code), bad ? bad : "");
  dossSendSignal(qacl_queue, req);
}

// The state of the checks in on_request_to_hvn. While ok is true the other two fields mean
// nothing; once it is false they are what refuse sends to the source.
struct Check {
  bool ok;
  QaclErrCodeType_t code;
  const char* bad;
};

}  // namespace

bool cvn_connected(int32_t cvn_id) {
  // The range is tested before the query because callers pass computed ids: route_event_back takes
  // the upper 12 bits of a message id, which can be anything from 0 to 4095.
  if (cvn_id < 1 || cvn_id > QACL_CVN_ID_MAX) return false;
  QcnfCvnConnect_t c{};
  // One record must come back and it must carry the id asked for; otherwise the state of another
  // site could be taken for this one. Only the connected flag counts here, not the enabled flag.
  const bool up = qcnf_get_cvn_connect(&c, cvn_id, 1) == 1 && c.id == cvn_id &&
                  (c.flags & QCNF_CVN_CONNECTED) != 0;
  SPY_LOG(g.key, SPY_FUNC, "%s(cvnId=%d)=%d", "msghIsCvnConnected", cvn_id, up ? 1 : 0);
  return up;
}

void refuse_forwarded(const MsghRsp_t& r, QaclErrCodeType_t code, const char* bad) {
  if (r.rsp < kSend || r.rsp > kCancel) return;  // the console's test record owes nothing
  // The stored src_seq goes back with the refusal, so the source can match it to its own request
  // although the destination never saw that number.
  refuse(r.cvn_src, r.src_seq, r.rsp, code, bad);
}

void answer_forwarded(const MsghRsp_t& r, const QaclResponseCommon_t& answer, int32_t kind) {
  // On a mismatch the kind of the answer that arrived wins over the recorded one, and the answer
  // is still delivered.
  if (r.rsp != kind)
    SPY_LOG(g.key, SPY_MAJOR,
            "'%s' received from CVN(%d) but handle found for '%s' - assume '%s' to CVN(%d)",
            response_name(kind), r.cvn_dest, response_name(r.rsp), response_name(kind), r.cvn_src);
  // The answer is dropped rather than kept: on_site_answer has already removed the pending record,
  // so nothing tries again when the source returns.
  if (!cvn_connected(r.cvn_src)) {
    SPY_LOG(g.key, SPY_MINOR, "Could not route '%s'(id=%d) from CVN(%d) to CVN(%d) / not connected",
            response_name(kind), static_cast<int>(r.msg_id & MSGH_MAX_MSG_ID), r.cvn_dest,
            r.cvn_src);
    return;
  }
  auto* req = route_response(r.cvn_src, r.src_seq, kind);
  // Copied whole, so the source sees the destination's error code, info and bad texts unchanged.
  req->response.SendMessage.common = answer;
  SPY_LOG(g.key, SPY_NORMAL,
          "Send 'RouteResponseFromHVNReq' to CVN(%d) / caused on 'RouteSendMessageResponse' from "
          "CVN(%d)",
          r.cvn_src, r.cvn_dest);
  dossSendSignal(qacl_queue, req);
}

// kind must fit the type behind event: 2 for a progress event, any other value is read as a
// confirmation. The event pointer is only read; the request gets its own copy.
void route_event_back(int32_t cvn_id, uint32_t id, const void* event, int32_t kind) {
  const char* name = kind == 2 ? "EventMessageProgress" : "EventMessageConfirmation";
  // Only ids HVN itself forwarded to this site go back: another id above 0xFFFFF would
  // let one site put events into any other site's message stream.
  if (!g.forwarded.contains(cvn_id, id, dossGetMonotonicMs64())) {
    if (site_lines().admit(g.key, SPY_MINOR, cvn_id, kLineDroppedId))
      SPY_LOG(g.key, SPY_MINOR, "'%s' from CVN(%d) with id=%u not forwarded by HVN - dropped", name,
              cvn_id, id);
    return;
  }
  // The upper bits name the source site and the lower 20 its own id: 3145733 gives site 3 and id
  // 5.
  const int32_t dest = static_cast<int32_t>(id >> kSrcShift);
  const uint32_t own = id & MSGH_MAX_MSG_ID;
  SPY_LOG(g.key, SPY_FUNC, "%s(cvnIdSrc=%d cvnIdDst=%d) / map msgId(%u)-->%u", "msghRouteEventBack",
          cvn_id, dest, id, own);
  if (!cvn_connected(dest)) {
    SPY_LOG(g.key, SPY_MINOR | SPY_FLAG_EVENTLOG,
            "Could not route '%s'(id=%u) from CVN(%d) to CVN(%d) / not connected",
            kind == 2 ? "MessageProgressEvent" : "MessageConfirmationEvent", own, cvn_id, dest);
    return;
  }
  // The app_ref is 0 because no pending record is made for an event. The site's reply to this
  // request is only logged, by on_route_answer.
  auto* req = qacl_alloc_request<QaclRouteEventFromHVNRequest_t>(dest, 0, msgh_queue, "MSGH");
  const char* to = "";
  if (kind == 2) {
    req->event.kind = QaclEncapsulatedEventKindType_t::MessageProgress;
    req->event.MessageProgress = *static_cast<const QaclMessageProgressEvent_t*>(event);
    // The copy still has the combined id, which the source never issued. It must be replaced by
    // the source's own id, or the source could not find its message.
    req->event.MessageProgress.id = own;
    to = req->event.MessageProgress.toAddr;
  } else {
    req->event.kind = QaclEncapsulatedEventKindType_t::MessageConfirmation;
    req->event.MessageConfirmation = *static_cast<const QaclMessageConfirmationEvent_t*>(event);
    req->event.MessageConfirmation.id = own;
    to = req->event.MessageConfirmation.toAddr;
  }
  set_present(req->present, QaclRouteEventFromHVNRequest_t::BIT_event);
  // The address is printed with a limit of 128 characters, so the log does not depend on a
  // terminator within that length.
  SPY_LOG(g.key, SPY_NORMAL, "Send 'RouteEventFromHVN' to CVN(%d) / '%s' id=%u to=%.128s", dest,
          name, own, to);
  dossSendSignal(qacl_queue, req);
}

// The end of the exchange for events and responses routed to a site. It looks up no pending record
// and tells no one: a failure is logged and not repeated.
void on_route_answer(const QaclResponseCommon_t& r) {
  const char* name =
      r.signo == QACL_ROUTEEVENTFROMHVN_RES ? "RouteEventFromHVNResp" : "RouteResponseFromHVNResp";
  const bool failed = Qacl::response_failed(r);
  if (failed && site_lines().admit(g.key, SPY_MAJOR, r.cvn_id, kLineNegative))
    SPY_LOG(g.key, SPY_MAJOR | SPY_FLAG_EVENTLOG, "%s from CVN(%d) failed: %d (%s)", name, r.cvn_id,
            static_cast<int>(r.errCode),
            Qacl::to_string(r.errCode) ? Qacl::to_string(r.errCode) : "???");
  SPY_LOG(g.key, SPY_FUNC, "%s(cvnId=%d) / rsp=%s", name, r.cvn_id, failed ? "NOK" : "OK");
}

void on_request_to_hvn(const QaclRequestToHVNEvent_t& e) {
  const int32_t src = e.common.cvn_id;
  const QaclEncapsulatedRequestType_t& in = e.request;
  const bool has_request = is_present(e.present, QaclRequestToHVNEvent_t::BIT_request);
  // Without a sequence number the source could not match a reply to its request, so such a request
  // is dropped with a log line instead of being refused.
  const bool has_seq = (in.present >> QaclEncapsulatedRequestType_t::BIT_seq) & 1u;
  if (!has_request || !has_seq || in.kind == QaclEncapsulatedRequestKindType_t::None) {
    if (site_lines().admit(g.key, SPY_MAJOR, src, kLineMissing))
      SPY_LOG(g.key, SPY_MAJOR, "%s in 'EventRequestToHVN' - could not reply to cvnID=%d",
              has_request && has_seq ? "Protocol error" : "Unknown request received", src);
    return;
  }
  // None was excluded above, so any kind that is neither send nor delete is handled as a cancel.
  const int32_t kind = in.kind == QaclEncapsulatedRequestKindType_t::SendMessage     ? kSend
                       : in.kind == QaclEncapsulatedRequestKindType_t::DeleteMessage ? kDelete
                                                                                     : kCancel;
  const uint32_t seq = in.seq;
  // The attributes the request needs, in their order; the first refusal that applies wins.
  uint32_t id = 0;
  const char* to = "";
  Check check{true, QaclErrCodeType_t::ENone, nullptr};
  // Keeps the first failure: once check is not ok, later calls return at once and neither log nor
  // overwrite it. An attribute with a bad name is refused as EMissing under that name; a null one,
  // used for sendTime, as ENoEnt with "toAddr".
  auto need = [&](bool present, const char* what, const char* bad) {
    if (!check.ok || present) return;
    char text[96];
    snprintf(text, sizeof text, "EventRequestToHVN(%s): '%s'", kind_name(kind), what);
    if (site_lines().admit(g.key, SPY_MAJOR, src, kLineMissing))
      SPY_LOG(g.key, SPY_MAJOR | SPY_FLAG_EVENTLOG, "%s missing in event CVN[%d]", text, src);
    check = {false, bad ? QaclErrCodeType_t::EMissing : QaclErrCodeType_t::ENoEnt,
             bad ? bad : "toAddr"};
  };
  // An indirect send is never forwarded. Its refusal with EInval below replaces even a missing
  // attribute found earlier, which is why it is kept apart from check.
  bool indirect = false;
  if (kind == kSend) {
    const QaclSendMessageRequest_t& m = in.SendMessage;
    const bool has_msg = is_present(m.present, QaclSendMessageRequest_t::BIT_msg);
    indirect = is_present(m.present, QaclSendMessageRequest_t::BIT_alwaysIndirect) &&
               m.alwaysIndirect != 0;
    need(has_msg, "msg", "msg");
    need(is_present(m.msg.present, QaclMessageType_t::BIT_id), "msg.id", "id");
    need(is_present(m.msg.present, QaclMessageType_t::BIT_toAddr), "msg.toAddr", "toAddr");
    id = m.msg.id;
    to = m.msg.toAddr;
  } else {
    const QaclDeleteMessageRequest_t& d = in.DeleteMessage;  // one layout for both kinds
    need(is_present(d.present, QaclDeleteMessageRequest_t::BIT_id), "id", "id");
    need(is_present(d.present, QaclDeleteMessageRequest_t::BIT_sendTime), "sendTime", nullptr);
    need(is_present(d.present, QaclDeleteMessageRequest_t::BIT_toAddr), "toAddr", "toAddr");
    id = d.id;
    to = d.toAddr;
  }
  char to_addr[130];
  // After a failed check the address may be absent, so an empty string stands in for it. Otherwise
  // at most 128 characters are used, which fits the 130 bytes with the terminator.
  snprintf(to_addr, sizeof to_addr, "%.128s", check.ok ? to : "");
  int32_t ppn = 0, ppn_sec = 0;
  // The user is looked up only while the request can still succeed. The 0 used otherwise never
  // becomes a destination, because check or indirect already leads to a refusal.
  const int32_t dest = check.ok && !indirect ? dest_cvn(to_addr, &ppn, &ppn_sec) : 0;
  // Only logged: the request is still forwarded, back to the site it came from.
  if (dest == src)
    SPY_LOG(g.key, SPY_MAJOR,
            "Route '%s' from CVN(%d) back to same CVN detected! / toAddr=%s id=%u", kind_name(kind),
            src, to_addr, id);
  // The refusals in their order of precedence.
  if (indirect)
    check = {false, QaclErrCodeType_t::EInval, "alwaysIndirect"};
  else if (check.ok && id > MSGH_MAX_MSG_ID)
    check = {false, QaclErrCodeType_t::EForbidden, "toAddr"};
  else if (check.ok && dest < 1)
    check = {false, QaclErrCodeType_t::ENoEnt, "toAddr"};
  // Ids above MSGH_MAX_MSG_ID have been refused by now because they would run into the source
  // bits: 1048576 from site 2 would give 2097152 + 1048576 = 3145728, which reads as site 3 with
  // id 0.
  if (check.ok) {
    // Counted before the record is made, so a request refused below with ENoMem is included,
    // unlike in on_client_send.
    count(1);
    MsghRsp_t rec{};
    rec.cvn_src = src;
    rec.cvn_dest = dest;
    // Two sites may use the same id for different messages; with the source in the upper bits they
    // stay distinct at the destination.
    rec.msg_id = (static_cast<uint32_t>(src) << kSrcShift) | id;
    rec.rsp = kind;
    rec.src_seq = seq;
    // For delete and cancel the record keeps 0 in both numbers, even though the lookup has found
    // them.
    if (kind == kSend) {
      rec.ppn = ppn;
      rec.ppn_sec = ppn_sec;
    }
    const MsghRsp_t* p = add_rsp(rec);
    // The only failure after the checks. It does not return, but falls through to the common
    // refusal at the end.
    if (!p) {
      check = {false, QaclErrCodeType_t::ENoMem, "id"};
    } else {
      const uint64_t now = dossGetMonotonicMs64();
      const auto max = static_cast<size_t>(kMaxPending.value());
      // Remembered before the request is sent, so that an event the destination raises for this id
      // is recognised. The list is given the same upper limit as the pending table.
      g.forwarded.add(dest, p->msg_id, now, static_cast<uint64_t>(kForwardKeep.ms()), max);
      if (kind == kSend) {
        auto* req =
            qacl_alloc_request<QaclSendMessageRequest_t>(dest, p->app_ref, msgh_queue, "MSGH");
        req->msg = in.SendMessage.msg;
        // The message goes on as the source wrote it except for the id. The destination then
        // reports progress under the combined id, which on_progress recognises by its size.
        req->msg.id = p->msg_id;
        set_present(req->present, QaclSendMessageRequest_t::BIT_msg);
        SPY_LOG(g.key, SPY_NORMAL,
                "Send 'SendMessageReq' to CVN(%d) got from CVN(%d) / id=%u to=%s", dest, src,
                p->msg_id, to_addr);
        dossSendSignal(qacl_queue, req);
      } else {
        auto* req =
            qacl_alloc_request<QaclDeleteMessageRequest_t>(dest, p->app_ref, msgh_queue, "MSGH");
        // As with a client's cancel, only the signal number changes; it also decides under which
        // kind the answer comes back.
        if (kind == kCancel) req->common.header.signo = QACL_CANCELMESSAGE_REQ;
        const QaclDeleteMessageRequest_t& d = in.DeleteMessage;
        req->sendTime = d.sendTime;
        req->id = p->msg_id;
        // The array is copied whole and its last byte forced to a terminator, since the source's
        // text need not have one.
        memcpy(req->toAddr, d.toAddr, sizeof req->toAddr);
        req->toAddr[sizeof req->toAddr - 1] = '\0';
        // The source's bitmap can be taken over as it is, because need has already made sure that
        // the id, sendTime and toAddr bits are set.
        memcpy(req->present, d.present, sizeof req->present);
        SPY_LOG(g.key, SPY_NORMAL, "Send '%sReq' to CVN(%d) got from CVN(%d) / id=%u to=%s",
                kind_name(kind), dest, src, p->msg_id, to_addr);
        dossSendSignal(qacl_queue, req);
      }
      return;
    }
  }
  // Reached by refusals only, as a forwarded request has returned above. The source gets one
  // answer either way: this one now, or later the destination's or a refusal through the pending
  // record.
  refuse(src, seq, kind, check.code, check.bad);
}

}  // namespace msgh
