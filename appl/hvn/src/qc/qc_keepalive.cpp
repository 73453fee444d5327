// Keepalive, connection checks and closing: the Ping of every open site each keepalive
// period, the connection check that reopens closed sites and gives up opens that take
// too long, and the end of a session, asked for or not.
#include "cvnstat.h"
#include "doss_task.h"
#include "hvn_settings.h"
#include "qc.h"
#include "qc_internal.h"
#include "spy.h"

namespace qc {

namespace {

constexpr const char* kPad = "                 ";

const hvn::settings::DurationSetting kPing{"qc_ping", 15000, "site keepalive period"};
const hvn::settings::DurationSetting kCheck{"qc_check", 60000, "site connection check period"};
const hvn::settings::DurationSetting kOpenTimeout{
    "qc_open_timeout", 60000, "site connection check: age at which an open is given up"};

void start_timer(DossTimerHandle_t* handle, uint32_t signo,
                 const hvn::settings::DurationSetting& d) {
  if (*handle) return;
  dossStartMsgTimer(qc_queue, static_cast<int>(d.ms()), dossAllocSig<DossSignal_t>(signo), handle);
}

}  // namespace

void qc_start_keepalive_timer() { start_timer(&state().keepalive, QC_KEEPALIVE_TIMER, kPing); }

void qc_start_check_connections_timer() {
  start_timer(&state().check, QC_CHECKCONNECTIONS_TIMER, kCheck);
}

void qc_send_close_req(int32_t id) {
  qc_site_t& s = site(id);
  if (s.state == SiteState::DISCONNECTED) return;
  if (s.has(CLOSE_SENT)) {
    // A second Close would be answered twice, and the late answer would end the next
    // session of the site.
    SPY_LOG(key(), SPY_FUNC, "CVN[%03d]%sclose already under way", id, kPad);
    return;
  }
  set_state(id, SiteState::DISCONNECTING);
  auto* req = qacl_alloc_request<QaclCloseRequest_t>(id, ++s.app_ref, qc_queue, "QC");
  s.clear(CLOSE_AFTER_OPEN | PURGE);
  s.set(CLOSE_SENT);
  SPY_LOG(key(), SPY_NORMAL, "APP[%05d] => CVN[%03d]   sending QACL_CLOSE_REQ signal", s.app_ref,
          id);
  dossSendSignal(qacl_queue, req);
}

void process_keepalive_timer() {
  State& g = state();
  SPY_LOG(key(), SPY_NORMAL, "received QC_KEEPALIVE_TIMER signal");
  int32_t n = g.count[static_cast<int>(SiteState::CONNECTED)];
  bool pinged = false;
  for (int32_t id = 1; id <= QACL_CVN_ID_MAX && n > 0; ++id) {
    qc_site_t& s = site(id);
    if (s.state != SiteState::CONNECTED) continue;
    --n;
    if (s.has(PING_PENDING)) {
      SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
              "CVN[%03d]%sPing response not received; connection from HVN to CVN is lost.", id,
              kPad);
      qc_send_close_req(id);
      continue;
    }
    auto* ping = qacl_alloc_request<QaclPingRequest_t>(id, ++s.app_ref, qc_queue, "QC");
    s.set(PING_PENDING);
    SPY_LOG(key(), SPY_NORMAL, "APP[%05d] => CVN[%03d]   sending QACL_PING_REQ signal", s.app_ref,
            id);
    // An idle QACL takes the Ping on this thread: a pass over every site wakes it not at all.
    if (!dossTaskTryInline(qacl_queue, ping)) dossSendSignal(qacl_queue, ping);
    pinged = true;
  }
  if (pinged) qc_start_keepalive_timer();
}

void process_ping_res(int32_t id, const QaclPingResponse_t& r) {
  SPY_LOG(key(), SPY_NORMAL, "APP[%05d] <= CVN[%03d]   received QACL_PING_RES signal",
          r.common.app_ref, id);
  site(id).clear(PING_PENDING);
}

void process_check_connections_timer() {
  SPY_LOG(key(), SPY_NORMAL, "received QC_CHECKCONNECTIONS_TIMER signal");
  const uint64_t now = dossGetMonotonicMs64();
  const auto limit = static_cast<uint64_t>(kOpenTimeout.ms());
  for (int32_t id = 1; id <= QACL_CVN_ID_MAX; ++id) {
    qc_site_t& s = site(id);
    // A release (NoHVNControl) that its site never answers would hold the session, and a
    // site added in its place, for ever; the site is deleted, so it is not enabled.
    if (s.state == SiteState::DISCONNECTING && !s.has(CLOSE_SENT) && now - s.since_ms > limit) {
      SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG,
              "Detected timeout releasing CVN[%d] ==> close connection!", id);
      qc_send_close_req(id);
      continue;
    }
    if (!(s.newest().flags & QCNF_CVN_ENABLED)) continue;
    if (s.state == SiteState::CONNECTING && (s.since_ms == 0 || now - s.since_ms > limit)) {
      SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG,
              "Detected timeout connecting / wrong state for CVN[%d] ==> close connection!", id);
      qc_send_close_req(id);
    } else if (s.state == SiteState::DISCONNECTED) {
      (void)send_open_req(id);
    }
  }
  qc_start_check_connections_timer();
}

void process_close_res(int32_t id, const QaclCloseResponse_t& r) {
  SPY_LOG(key(), SPY_NORMAL, "APP[%05d] <= CVN[%03d]   received QACL_CLOSE_RES signal",
          r.common.app_ref, id);
  if (!site(id).has(CLOSE_SENT)) {
    SPY_LOG(key(), SPY_MINOR, "CVN[%03d]%sno close under way - answer ignored", id, kPad);
    return;
  }
  process_close_res_or_evt(id);
}

void process_close_evt(int32_t id) {
  SPY_LOG(key(), SPY_NORMAL, "CVN[%03d]%sreceived QACL_CLOSE_EVT signal", id, kPad);
  count_domain(id, CVNSTAT_DISCONNECT_1);
  // The Close under way is answered all the same; its answer finishes the close.
  if (site(id).has(CLOSE_SENT)) return;
  process_close_res_or_evt(id);
}

void process_close_res_or_evt(int32_t id) {
  qc_site_t& s = site(id);
  set_state(id, SiteState::DISCONNECTED);
  s.clear(CLOSE_AFTER_OPEN | CLOSE_SENT);
  s.set(USE_DOMAIN2, !s.on_domain2());  // the next open tries the other domain first
  if (s.has(UPDATE_PENDING)) {
    s.switch_copy();
    s.clear(UPDATE_PENDING);
  }
  const bool reopen = s.has(REOPEN_AFTER_CLOSE);
  if (reopen && s.has(PURGE))
    SPY_LOG(key(), SPY_MINOR,
            "CVN[%03d]              process_close_res_or_evt: both open and purge set, tricky!",
            s.current().id);
  s.current().flags &= ~QCNF_CVN_PLATFORM_PC;
  const CnfRetValue rv = qc_update_connection_status(s.current(), false, false, s.has(PURGE));
  s.clear(PURGE);
  if (reopen) {
    s.clear(REOPEN_AFTER_CLOSE);
    if ((rv == RV_OK || rv == RV_NO_CHANGE) && started()) (void)send_open_req(id);
  }
  stopped_when_idle();
}

}  // namespace qc
