// What the parts of the MSGH task share: its state, the result codes it gives the QAXI
// task, and the handlers of its signals. MSGH task only.
#pragma once
#include <cstdint>

#include "doss.h"
#include "hvn_settings.h"
#include "msgh_pending.h"
#include "qacl_catalogue.h"
#include "qcnf_cvn.h"
#include "stat.h"
#include "vni_message.h"

class SpyPeerRate;

namespace msgh {

// HVN_MSGH_MAX_PENDING: messages waiting for a site's answer (and forwarded ones).
extern const hvn::settings::NumberSetting kMaxPending;

// The routing results (CMI codes) a client's waiting request is completed with.
enum CmiCode : int32_t {
  kCmiOk = 0,
  kCmiNotFound = 2,
  kCmiPermission = 3,
  kCmiNoMemory = 5,
  kCmiForbidden = 6,
  kCmiFailed = 8,
  kCmiUndefined = 9,
};

struct State {
  int key = 0;
  bool started = false;  // between HVN_INIT (or "msgh start") and the stop
  PendingTable pending;
  ForwardedIds forwarded;
  StatHandle_t counters[2] = {};  // statistics 9 and 10
  DossTimerHandle_t timer = nullptr;
  uint64_t timer_deadline = 0;  // the deadline the timer runs for, 0: none
};
extern State g;

// A site's enabled or connected flag changed: a copy of its record.
struct MsghCvnSetting_t {
  uint32_t signo;
  QcnfCvnConnect_t cvn;
};

// Log lines a site causes, rate-limited per site and kind.
enum SiteLine : int {
  kLineMissing,
  kLineNoHandle,
  kLineNegative,
  kLineUnroutable,
  kLineNoGlobalPpn,
  kLineDroppedId
};
SpyPeerRate& site_lines();

// The hook's global PPN; *hooked false when DS installed none.
uint32_t global_ppn(int32_t cvn_id, int64_t local_ppn, bool* hooked);
void count(int index);  // 0: statistic 9, 1: statistic 10
// Adds a pending record with its deadline; nullptr (logged) when the table refuses it.
MsghRsp_t* add_rsp(const MsghRsp_t& rec);
// SEND_MESSAGE_RESP to the QAXI task for a waiting request.
void send_result(uint64_t request, int32_t code);
// Answers a record that ends without its site's answer: EFailed to a client, EForbidden to
// a source site.
void fail_record(const MsghRsp_t& r, const char* why);
// Removes and fails the record with this reference, every record for 0.
void fail_all(int32_t app_ref, const char* fn);
void on_timeout();
// (Re)arms the timer for the earliest deadline.
void arm_timer();
// The number after "ppn:" (any case) when it is 1 to 50000, else 0.
int32_t ppn_of_addr(const char* addr);

// Handlers (msgh_client.cpp, msgh_forward.cpp).
void on_client_send(const MsghSendMsg_t& s);
void on_client_withdraw(const MsghDelMsg_t& s);
void on_site_answer(const QaclResponseCommon_t& r);
void on_route_answer(const QaclResponseCommon_t& r);
void on_queue_empty(const QaclMessageQueueEmptyEvent_t& e);
void on_progress(const QaclMessageProgressEvent_t& e);
void on_confirmation(const QaclMessageConfirmationEvent_t& e);
void on_request_to_hvn(const QaclRequestToHVNEvent_t& e);
void on_cvn_setting(const MsghCvnSetting_t& s);
// Forwarding: the answer of a forwarded request back to its source, HVN's own refusal of
// one, and an event of a forwarded message back to its source.
void answer_forwarded(const MsghRsp_t& r, const QaclResponseCommon_t& answer, int32_t kind);
void refuse_forwarded(const MsghRsp_t& r, QaclErrCodeType_t code, const char* bad);
void route_event_back(int32_t cvn_id, uint32_t id, const void* event, int32_t kind);
bool cvn_connected(int32_t cvn_id);

}  // namespace msgh
