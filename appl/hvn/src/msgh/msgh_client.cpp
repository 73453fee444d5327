// MSGH: the messages of QAXI clients to the sites, the sites' answers to them, the sites'
// message events for the clients and the site state changes. MSGH task only.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "msgh.h"
#include "msgh_internal.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_pp_query.h"
#include "spy.h"
#include "spy_peer.h"
#include "vni.h"
#include "vni_signal.h"

namespace msgh {

using Qacl::is_present;
using Qacl::set_present;

namespace {

// A site's missing event attribute: logged with an event-log entry; always false.
bool missing(int32_t cvn_id, const char* what) {
  if (site_lines().admit(g.key, SPY_MAJOR, cvn_id, kLineMissing))
    SPY_LOG(g.key, SPY_MAJOR | SPY_FLAG_EVENTLOG, "%s missing in event CVN[%d]", what, cvn_id);
  // Returned whether or not the log line was admitted, so a rate-limited log still makes the
  // caller drop the event.
  return false;
}

// The mandatory attributes of a site event, tested in their order: false (logged) at the
// first one missing.
struct Mandatory {
  // Bit index in the event's own present bitmap, one of its BIT_ constants; a list must not mix
  // bits of two event types.
  int bit;
  const char* what;
};
// Stops at the first gap, so one event logs at most one missing attribute and the order of the
// list decides which one is named.
bool has_all(int32_t cvn_id, const uint8_t* present, std::initializer_list<Mandatory> list) {
  for (const Mandatory& m : list)
    if (!is_present(present, m.bit)) return missing(cvn_id, m.what);
  return true;
}

// The site's progress values in the client numbering; every other one is "Rejected" (6).
struct ProgressRow {
  QaclMessageProgressType_t site;
  uint32_t client;
  const char* log;
};
// A site value without a row here is not an error: on_progress starts from kRejected and
// overwrites it only on a match, so an unlisted value reaches the client as 6.
constexpr ProgressRow kProgress[] = {
    {QaclMessageProgressType_t::PagingTimeout, 0, "PAGING_TIMEOUT"},
    {QaclMessageProgressType_t::TemporaryUnavailable, 1, "TEMP_NOT_AVAILABLE"},
    {QaclMessageProgressType_t::Overridden, 2, "OVERRIDDEN"},
    {QaclMessageProgressType_t::DeleteOverridden, 3, "DELETE_OVERRIDDEN"},
    {QaclMessageProgressType_t::Delivered, 4, "DELIVERED"},
    {QaclMessageProgressType_t::DeleteDelivered, 5, "DELETE_DELIVERED"},
};
constexpr ProgressRow kRejected{QaclMessageProgressType_t::Rejected, 6, "REJECTED"};

// The site's confirmation values in the client numbering (the site has no 32 of its own).
struct ConfirmRow {
  QaclMessageConfirmationType_t site;
  uint16_t client;
};
// Each client value is a single bit. Unlike the progress table there is no fallback row: a site
// value not listed leaves the result at 0, and on_confirmation then drops the event instead of
// inventing an answer.
constexpr ConfirmRow kConfirm[] = {
    {QaclMessageConfirmationType_t::ReadYes, 1},
    {QaclMessageConfirmationType_t::ReadNo, 2},
    {QaclMessageConfirmationType_t::OrderOk, 4},
    {QaclMessageConfirmationType_t::OrderNok, 8},
    {QaclMessageConfirmationType_t::OrderDontKnow, 16},
    {QaclMessageConfirmationType_t::CompleteDone, 64},
    {QaclMessageConfirmationType_t::CompleteNotDone, 128},
    {QaclMessageConfirmationType_t::CompleteFailed, 256},
};

// A site's negative answer in the client's codes.
struct NegativeRow {
  QaclErrCodeType_t site;
  int32_t code;
  const char* log;
};
// Consulted only for an answer that failed with an error code. Every code without a row, and an
// answer that was merely ignored, becomes kCmiUndefined in on_site_answer.
constexpr NegativeRow kNegative[] = {
    {QaclErrCodeType_t::ENoEnt, kCmiNotFound, "NOT_FOUND"},
    {QaclErrCodeType_t::ENoMem, kCmiNoMemory, "CAUSE_NO_MEMORY"},
    {QaclErrCodeType_t::EPerm, kCmiPermission, "PERMISSION"},
};

// Decimal 1 to 50000 and nothing else; 0 otherwise.
int32_t ppn_number(const char* text) {
  if (!*text) return 0;
  int32_t n = 0;
  for (const char* p = text; *p; ++p) {
    // Testing n before the multiplication keeps it from overflowing however long the text is: n is
    // at most 50000 here, so the next value is at most 500009. For "500010" n is 50001 when the
    // last digit is reached, and the result is 0.
    if (*p < '0' || *p > '9' || n > 50000) return 0;
    n = n * 10 + (*p - '0');
  }
  // The loop alone lets "0" and values such as 50001 through, so the range is tested once more at
  // the end. Leading zeros are accepted: "007" gives 7.
  return n >= 1 && n <= 50000 ? n : 0;
}

// The input need not be terminated: strnlen stops at in_size, and the output gets its terminator
// in every case. Longer text is cut to size - 1 characters. size must be at least 1, because size
// - 1 would wrap round for 0.
void copy_text(char* out, size_t size, const char* in, size_t in_size) {
  const size_t n = strnlen(in, in_size);
  const size_t m = n < size - 1 ? n : size - 1;
  memcpy(out, in, m);
  out[m] = '\0';
}

// Any signal other than the send and delete answers counts as a cancel answer, so a caller must
// pass message answers only.
int32_t kind_of_answer(uint32_t signo) {
  switch (signo) {
    case QACL_SENDMESSAGE_RES:
      return kSend;
    case QACL_DELETEMESSAGE_RES:
      return kDelete;
    default:
      return kCancel;
  }
}

}  // namespace

// The prefix is matched without regard to case, so "PPN:17" gives 17, while "ppn:" alone, another
// prefix or a number out of range gives 0. Both client handlers treat 0 as something to log, not
// as a reason to refuse the request.
int32_t ppn_of_addr(const char* addr) {
  if (strncasecmp(addr, "ppn:", 4) != 0) return 0;
  return ppn_number(addr + 4);
}

// ---- a client's message to its handset's site

void on_client_send(const MsghSendMsg_t& s) {
  // cvn_src stays 0 from the initialisation, and that is what marks the record as a client's own.
  // on_site_answer and on_cvn_setting test it to choose between a result for QAXI and an answer to
  // another site.
  MsghRsp_t rec{};
  rec.cvn_dest = s.cvn_id;
  rec.msg_id = s.msg.id;
  rec.rsp = kSend;
  rec.ppn = s.ppn;
  rec.request = s.request;
  // The signal's address is copied into a terminated buffer first, since the parsing and the %s in
  // the logs below rely on a terminator.
  char to[sizeof s.msg.toAddr];
  copy_text(to, sizeof to, s.msg.toAddr, sizeof s.msg.toAddr);
  rec.ppn_sec = ppn_of_addr(to);
  // Only logged: the message still goes to the site with its address as the client gave it, and
  // the record keeps 0 as the local number.
  if (rec.ppn_sec == 0)
    SPY_LOG(g.key, SPY_MAJOR,
            "Send 'SEND_MESSAGE' has invalid toAddr '%s' - ppn could not be identified", to);
  // The record has to exist before the request is built, because the request carries the record's
  // app_ref and the site's answer is matched by it.
  const MsghRsp_t* p = add_rsp(rec);
  // Without a record an answer could not be matched to the client, so the client hears the failure
  // at once and nothing is sent to the site.
  if (!p) {
    send_result(s.request, kCmiFailed);
    SPY_LOG(g.key, SPY_NORMAL,
            "Send 'SEND_MESSAGE_RESP' to QAXI / return 'CMI_ERR_CAUSE_FAILED' for 'SendMessage' "
            "CVN(%d) id=%d to=%s",
            s.cvn_id, static_cast<int>(s.msg.id), to);
    return;
  }
  auto* req =
      qacl_alloc_request<QaclSendMessageRequest_t>(s.cvn_id, p->app_ref, msgh_queue, "MSGH");
  req->msg = s.msg;
  set_present(req->present, QaclSendMessageRequest_t::BIT_msg);
  // The attribute is added only when the client asked for it; otherwise its bit stays clear and
  // the site sees it as absent rather than as 0.
  if (s.indirect) {
    req->alwaysIndirect = 1;
    set_present(req->present, QaclSendMessageRequest_t::BIT_alwaysIndirect);
  }
  // Counted only once a record exists, so a send refused above does not show in this counter.
  count(0);
  SPY_LOG(g.key, SPY_NORMAL, "Send 'SendMessage' to CVN(%d) / id=%d to=%s", s.cvn_id,
          static_cast<int>(s.msg.id), to);
  dossSendSignal(qacl_queue, req);
}

// Serves both delete and cancel. The signal number picks the kind, which is stored in the record
// and names the request in the logs; every signal other than MSGH_DELETE_MSG is handled as a
// cancel.
void on_client_withdraw(const MsghDelMsg_t& s) {
  const bool del = s.signo == MSGH_DELETE_MSG;
  char to[sizeof s.to_addr];
  copy_text(to, sizeof to, s.to_addr, sizeof s.to_addr);
  MsghRsp_t rec{};
  rec.cvn_dest = s.cvn_id;
  rec.msg_id = s.id;
  rec.rsp = del ? kDelete : kCancel;
  rec.ppn = s.ppn;
  rec.ppn_sec = ppn_of_addr(to);
  rec.request = s.request;
  if (rec.ppn_sec == 0)
    SPY_LOG(g.key, SPY_MAJOR, "Send '%s' has invalid toAddr '%s' - ppn could not be identified",
            del ? "DELETE_MESSAGE" : "CANCEL_MESSAGE", to);
  const MsghRsp_t* p = add_rsp(rec);
  // Same rule as for a send: no record, no request to the site, and the client gets its one result
  // here.
  if (!p) {
    send_result(s.request, kCmiFailed);
    SPY_LOG(g.key, SPY_NORMAL,
            "Send 'SEND_MESSAGE_RESP' to QAXI / return 'CMI_ERR_CAUSE_FAILED' for '%s' CVN(%d) "
            "id=%d to=%s",
            kind_name(rec.rsp), s.cvn_id, static_cast<int>(s.id), to);
    return;
  }
  // One layout for both requests; only the signal number tells them apart.
  static_assert(sizeof(QaclDeleteMessageRequest_t) == sizeof(QaclCancelMessageRequest_t));
  auto* req =
      qacl_alloc_request<QaclDeleteMessageRequest_t>(s.cvn_id, p->app_ref, msgh_queue, "MSGH");
  // The request is built as a delete, so a cancel must have its signal number rewritten before it
  // is sent. Without this line the site would be asked to delete the message instead.
  if (!del) req->common.header.signo = QACL_CANCELMESSAGE_REQ;
  req->sendTime = static_cast<int32_t>(s.send_time);
  req->id = s.id;
  snprintf(req->toAddr, sizeof req->toAddr, "%s", to);
  // A field counts only when its bit is set, so all three bits must go with the three values
  // filled in above.
  for (int bit : {QaclDeleteMessageRequest_t::BIT_sendTime, QaclDeleteMessageRequest_t::BIT_id,
                  QaclDeleteMessageRequest_t::BIT_toAddr})
    set_present(req->present, bit);
  SPY_LOG(g.key, SPY_NORMAL, "Send '%s' to CVN(%d) / id=%d to=%s", kind_name(rec.rsp), s.cvn_id,
          static_cast<int>(s.id), to);
  dossSendSignal(qacl_queue, req);
}

// ---- a site's answer to a message request

void on_site_answer(const QaclResponseCommon_t& r) {
  const int32_t kind = kind_of_answer(r.signo);
  char name[32];
  snprintf(name, sizeof name, "%sResp", kind_name(kind));
  // A site can ignore a request without reporting an error. Both cases are negative, but only a
  // reported error has a code worth mapping for the client.
  const bool ignored = is_present(&r.present, QaclResponseCommon_t::BIT_ignored) && r.ignored;
  const bool positive = !Qacl::response_failed(r) && !ignored;
  const int err = static_cast<int>(r.errCode);
  // The two texts are read only when their bits are set; otherwise the logs show an empty string
  // instead of whatever the fields hold.
  const char* bad = is_present(&r.present, QaclResponseCommon_t::BIT_bad) ? r.bad : "";
  const char* info = is_present(&r.present, QaclResponseCommon_t::BIT_info) ? r.info : "";
  if (!positive && site_lines().admit(g.key, SPY_MAJOR, r.cvn_id, kLineNegative))
    SPY_LOG(g.key, SPY_MAJOR | SPY_FLAG_EVENTLOG, "%s from CVN(%d) %s: %d (%s) info=%s bad=%s",
            name, r.cvn_id, ignored ? "ignored" : "failed", err,
            Qacl::to_string(r.errCode) ? Qacl::to_string(r.errCode) : "???", info, bad);
  // An app_ref of 0 is never looked up. The search takes the answering site as well as the
  // reference, so the reference alone does not select a record.
  MsghRsp_t* p = r.app_ref != 0 ? g.pending.find(r.cvn_id, r.app_ref) : nullptr;
  // This is where a late or repeated answer ends: the request has already been closed, so the
  // answer is logged and nobody is told a second time.
  if (!p) {
    if (site_lines().admit(g.key, SPY_MAJOR, r.cvn_id, kLineNoHandle))
      SPY_LOG(g.key, SPY_MAJOR,
              "'%s' received from CVN(%d) but no handle found / ok=%s app_ref=0x%08x error=%d "
              "ignore=%s bad=%s info=%s",
              name, r.cvn_id, positive ? "true" : "false", static_cast<uint32_t>(r.app_ref), err,
              ignored ? "true" : "false", bad, info);
    return;
  }
  // Copied before the removal, because p points into the pending table and must not be used
  // afterwards. Removing the record before any reply means that each request is answered once.
  const MsghRsp_t rec = *p;
  g.pending.remove(rec.app_ref);
  // A non-zero source means another site asked, so the answer goes there and QAXI hears nothing.
  // Error codes from TaskNotReady upwards are replaced by EForbidden; lower ones, such as ENoEnt,
  // are passed on as the destination gave them.
  if (rec.cvn_src != 0) {
    // HVN's own refusals (the session ended, ...) have codes no site knows: the source
    // hears that the destination could not be reached.
    if (Qacl::response_failed(r) &&
        static_cast<int>(r.errCode) >= static_cast<int>(QaclErrCodeType_t::TaskNotReady))
      refuse_forwarded(rec, QaclErrCodeType_t::EForbidden, nullptr);
    else
      answer_forwarded(rec, r, kind);
    return;
  }
  // For a client's own request the result starts as success. A negative answer first becomes
  // UNDEFINED and is then refined by the table: ENoEnt, for example, ends as kCmiNotFound, while
  // an ignored request without an error stays kCmiUndefined.
  int32_t code = kCmiOk;
  const char* mapped = "NO_ERR";
  if (!positive) {
    code = kCmiUndefined;
    mapped = "UNDEFINED";
    for (const NegativeRow& row : kNegative)
      if (Qacl::response_failed(r) && r.errCode == row.site) {
        code = row.code;
        mapped = row.log;
      }
    SPY_LOG(g.key, SPY_MINOR,
            "Negative '%s' from CVN(%d): error=%d ignore=%s bad=%s info=%s / mapped to '%s' for "
            "QAXI",
            name, r.cvn_id, err, ignored ? "true" : "false", bad, info, mapped);
  } else {
    SPY_LOG(g.key, SPY_NORMAL, "Positive '%s' from CVN(%d) received / mapped to 'NO_ERR' for QAXI",
            name, r.cvn_id);
  }
  send_result(rec.request, code);
}

// ---- a site's message events

// To the QAXI task on the site's lane, within the site's share of QAXI's queue: a site that
// floods message events has the excess dropped and counted, never queued without bound.
void to_clients(const QaclEventCommon_t& e, void* s) {
  (void)nhPostSiteClientSignal(vni_queue, e.cvn_id, e.signo, s);
}

// The event names the handset by the site's local number, which means nothing to the clients, so
// it is passed on only if a global number is found.
void on_queue_empty(const QaclMessageQueueEmptyEvent_t& e) {
  const int32_t cvn = e.common.cvn_id;
  if (!is_present(e.present, QaclMessageQueueEmptyEvent_t::BIT_ppn))
    return (void)missing(cvn, "EventMessageQueueEmpty: 'ppn'");
  // Tells the two causes of a 0 apart in the log: no map installed at all, or a map that does not
  // know this number.
  bool hooked = false;
  const uint32_t global = global_ppn(cvn, e.ppn, &hooked);
  if (global == 0) {
    if (site_lines().admit(g.key, SPY_MINOR, cvn, kLineNoGlobalPpn))
      SPY_LOG(g.key, SPY_MINOR,
              "Could not notify 'EVENT_MSG_QUEUE_EMPTY' from CVN[%d] to QAXI / no global PPN found "
              "for local ppn=%d%s",
              cvn, static_cast<int>(e.ppn), hooked ? "" : " (no PPN map)");
    return;
  }
  auto* s = dossAllocSig<VniMsgQueueEmptySig_t>(VNI_EVENT_MSG_QUEUE_EMPTY);
  s->ppn = static_cast<int32_t>(global);
  SPY_LOG(g.key, SPY_NORMAL,
          "Send 'EVENT_MSG_QUEUE_EMPTY' to QAXI / got from CVN(%d) ppn=%d / global ppn=%d", cvn,
          static_cast<int>(e.ppn), static_cast<int>(global));
  to_clients(e.common, s);
}

// Handles two kinds of event, told apart by the id. An id within MSGH_MAX_MSG_ID belongs to a
// client's message and goes to QAXI; a larger one carries a source site in its upper bits and goes
// back to that site.
void on_progress(const QaclMessageProgressEvent_t& e) {
  using E = QaclMessageProgressEvent_t;
  const int32_t cvn = e.common.cvn_id;
  // Tested before the mandatory attributes, which apply only to events meant for the clients. The
  // last argument tells route_event_back which type the event pointer has: 2 is progress, 3 is
  // confirmation.
  if (is_present(e.present, E::BIT_id) && e.id > MSGH_MAX_MSG_ID)
    return route_event_back(cvn, e.id, &e, 2);
  if (!has_all(cvn, e.present,
               {{E::BIT_event, "EventMessageProgress: 'event'"},
                {E::BIT_id, "EventMessageProgress: 'id'"},
                {E::BIT_sendTime, "EventMessageProgress: 'sendTime'"},
                {E::BIT_toAddr, "EventMessageProgress: 'toAddr'"}}))
    return;
  char to[sizeof e.toAddr];
  copy_text(to, sizeof to, e.toAddr, sizeof e.toAddr);
  bool hooked = false;
  // The first four characters are skipped as the prefix, so "ppn:17" gives 17. Text of four
  // characters or fewer, or a rest that is no number from 1 to 50000, gives 0.
  const int32_t local = strlen(to) > 4 ? ppn_number(to + 4) : 0;
  const uint32_t global = local ? global_ppn(cvn, local, &hooked) : 0;
  // Only a usable local number with no map installed ends here. An address without a usable
  // number, or one the map does not know, goes on with 0 and reaches the client as "ppn:0".
  if (local && !hooked) {
    if (site_lines().admit(g.key, SPY_MINOR, cvn, kLineNoGlobalPpn))
      SPY_LOG(g.key, SPY_MINOR,
              "Could not notify 'EVENT_MSG_PROGR' from CVN[%d] to QAXI / no PPN map for local "
              "ppn=%d",
              cvn, local);
    return;
  }
  // The fallback is set first, so the loop needs no case for values it does not find.
  ProgressRow row = kRejected;
  for (const ProgressRow& p : kProgress)
    if (p.site == e.event) row = p;
  auto* s = dossAllocSig<VniMsgProgressSig_t>(VNI_EVENT_MSG_PROGR);
  s->send_time = static_cast<uint32_t>(e.sendTime);
  s->id = e.id & MSGH_MAX_MSG_ID;
  // The address is rebuilt with the global number, since the site's own text holds the local one.
  // The log below still shows the site's text, which helps to match the two.
  snprintf(s->to_addr, sizeof s->to_addr, "ppn:%u", global);
  s->progress = row.client;
  s->ppn = static_cast<int32_t>(global);
  SPY_LOG(g.key, SPY_NORMAL, "Send 'EVENT_MSG_PROGR' to QAXI / got from CVN(%d) id=%d to=%s evt=%s",
          cvn, static_cast<int>(s->id), to, row.log);
  to_clients(e.common, s);
}

// Takes the same two ways as on_progress, but finds the handset differently: through the user data
// for the number in fromAddr, not through the map of local numbers.
void on_confirmation(const QaclMessageConfirmationEvent_t& e) {
  using E = QaclMessageConfirmationEvent_t;
  const int32_t cvn = e.common.cvn_id;
  if (is_present(e.present, E::BIT_id) && e.id > MSGH_MAX_MSG_ID)
    return route_event_back(cvn, e.id, &e, 3);
  if (!has_all(cvn, e.present,
               {{E::BIT_id, "EventMessageConfirmation: 'id'"},
                {E::BIT_sendTime, "EventMessageConfirmation: 'sendTime'"},
                {E::BIT_confTime, "EventMessageConfirmation: 'confTime'"},
                {E::BIT_fromAddr, "EventMessageConfirmation: 'fromAddr'"},
                {E::BIT_toAddr, "EventMessageConfirmation: 'toAddr'"},
                {E::BIT_confirmation, "EventMessageConfirmation: 'confirmation'"}}))
    return;
  char from[sizeof e.fromAddr];
  copy_text(from, sizeof from, e.fromAddr, sizeof e.fromAddr);
  uint16_t confirmation = 0;
  for (const ConfirmRow& row : kConfirm)
    if (row.site == e.confirmation) confirmation = row.client;
  QcnfPp_t pp{};
  // The part after the four-character prefix is the number looked up. A shorter address would put
  // from + 4 beyond the text, so it counts as not found without a query.
  const CnfRetValue rv = strlen(from) >= 4 ? qcnf_get_pp_by_number(&pp, from + 4) : RV_NOT_FOUND;
  // The order matters: pp is examined only after a successful lookup, and the first reason that
  // applies is the one logged. Any reason at all drops the event.
  const char* why = rv != RV_OK                               ? "sender unknown"
                    : pp.usr.rel_type == 0 || pp.dev.ppn == 0 ? "sender invalid or unbound"
                    : confirmation == 0                       ? "confirmation unknown"
                                                              : nullptr;
  if (why) {
    if (site_lines().admit(g.key, SPY_MINOR, cvn, kLineUnroutable))
      SPY_LOG(g.key, SPY_MINOR,
              "Could not route message confirmation from CVN[%d] to QAXI / %s / id=%d fromAddr=%s "
              "cnfRet=%d",
              cvn, why, static_cast<int>(e.id), from, static_cast<int>(rv));
    return;
  }
  auto* s = dossAllocSig<VniMsgConfirmSig_t>(VNI_EVENT_MSG_CONFIRM);
  s->send_time = static_cast<uint32_t>(e.sendTime);
  s->id = e.id & MSGH_MAX_MSG_ID;
  copy_text(s->from_addr, sizeof s->from_addr, from, sizeof from);
  // The device's ppn from the lookup fills both the address and the ppn field, while from_addr
  // keeps the site's text.
  snprintf(s->to_addr, sizeof s->to_addr, "ppn:%u", pp.dev.ppn);
  s->conf_time = static_cast<uint32_t>(e.confTime);
  s->confirmation = confirmation;
  s->ppn = static_cast<int32_t>(pp.dev.ppn);
  SPY_LOG(g.key, SPY_NORMAL,
          "Send 'EVENT_MSG_CONFIRM' to QAXI got from CVN(%d) / ppn=%d id=%d to=%s from=%s", cvn,
          s->ppn, static_cast<int>(s->id), s->to_addr, from);
  to_clients(e.common, s);
}

// ---- a site's enabled or connected state changed

void on_cvn_setting(const MsghCvnSetting_t& s) {
  // Acts on the site's state as the signal carries it, and does not ask the configuration again.
  const QcnfCvnConnect_t& c = s.cvn;
  const bool enabled = (c.flags & QCNF_CVN_ENABLED) != 0;
  const bool connected = (c.flags & QCNF_CVN_CONNECTED) != 0;
  SPY_LOG(g.key, SPY_FUNC, "%s(cvnId=%d,enable=%s,connect=%s)", "msghChkRsps", c.id,
          enabled ? "true" : "false", connected ? "true" : "false");
  // A site still enabled and connected through one of its links carries its answers.
  if (enabled && connected) return;
  // Once the site is disabled or disconnected, the answers to these requests are no longer
  // expected, so whoever waits for one is told now.
  for (const MsghRsp_t& r : g.pending.take_site(c.id)) {
    SPY_LOG(g.key, SPY_MINOR | SPY_FLAG_EVENTLOG,
            "Kill current message handling caused on no CVN connection / cvnSrc=%d cvnDest=%d "
            "id=%d seqId=%d rsp=%d ppn=%d(loc=%d)",
            r.cvn_src, r.cvn_dest, static_cast<int>(r.msg_id), r.app_ref, r.rsp, r.ppn, r.ppn_sec);
    // Three cases. If site 7 goes down, a client's request (source 0) ends with kCmiForbidden, one
    // forwarded from site 3 is refused to site 3 with EForbidden, and one that came from site 7
    // itself gets no reply, as its link is the one that is gone.
    if (r.cvn_src == 0) {
      send_result(r.request, kCmiForbidden);
      SPY_LOG(g.key, SPY_NORMAL,
              "Send 'SEND_MESSAGE_RESP' to QAXI / err = CMI_ERR_CAUSE_FORBIDDEN");
    } else if (r.cvn_src != c.id) {
      refuse_forwarded(r, QaclErrCodeType_t::EForbidden, nullptr);
      SPY_LOG(g.key, SPY_NORMAL, "Send 'RouteResponseFromHVNReq' to CVN(%d) / err = EFORBIDDEN",
              r.cvn_src);
    }
  }
}

}  // namespace msgh
