// DS's requests to the sites: at most one in flight per site (a queue per site holds the
// rest), user pages held to a budget per tick with a central queue for the overflow, and
// the end of a site's request cycle when its answer comes back.
#include <algorithm>
#include <deque>
#include <cstring>

#include "ds_cr.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "ds_store.h"
#include "qacl_catalogue.h"
#include "qacl_signal.h"
#include "qcnf_journal.h"

namespace {

const QaclRequestHeader_t& header(const DsSignalPtr& request) {
  return *static_cast<const QaclRequestHeader_t*>(request.get());
}

// A user page (not a single user) counts against the budget of the tick.
bool is_user_page(const void* request) {
  if (dossSignalNo(request) != QACL_GETPPUSER_REQ) return false;
  const auto& r = *static_cast<const QaclGetPPUserRequest_t*>(request);
  return Qacl::is_present(r.present, QaclGetPPUserRequest_t::BIT_maxRecords);
}

// Counts a request of the tick against the budget; `who` names the caller in the line.
void count_request(uint32_t cvnId, const char* who) {
  const int32_t n = dsDB_countRequest();
  SPY_LOG(dsLogKey, SPY_INFO, "  %s:%*sincrement requests per tick = %d  CVNID[%03d]", who,
          static_cast<int>(50 - strlen(who) - 1), "", n, static_cast<int>(cvnId));
  dsDB_setLastCountedRequestToCVN(cvnId);
  SPY_LOG(dsLogKey, SPY_INFO,
          "  dsDB_setLastCountedRequestToCVN( ):               set to CVNID[%03d]",
          static_cast<int>(cvnId));
}

// The deletions a request carries start their self-deleted period as it leaves.
void start_self_deleted(const void* request) {
  const int32_t cvnId = static_cast<const QaclRequestHeader_t*>(request)->cvn_id;
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  switch (dossSignalNo(request)) {
    case QACL_DELETEPPDEV_REQ: {
      const auto& r = *static_cast<const QaclDeletePPDevRequest_t*>(request);
      if (Qacl::is_present(r.present, QaclDeletePPDevRequest_t::BIT_ppn))
        dsDB_startSelfDeleted(DsSelfDeleted::devices, cvnId, static_cast<uint32_t>(r.ppn));
      return;
    }
    case QACL_DELETEPPUSER_REQ: {
      const auto& r = *static_cast<const QaclDeletePPUserRequest_t*>(request);
      if (Qacl::is_present(r.present, QaclDeletePPUserRequest_t::BIT_uid))
        dsDB_startSelfDeleted(DsSelfDeleted::users, cvnId, static_cast<uint32_t>(r.uid));
      return;
    }
    case QACL_SETPP_REQ: {
      const auto& r = *static_cast<const QaclSetPPRequest_t*>(request);
      using B = QaclSetPPRequest_t;
      if (r.deletedUser && Qacl::is_present(r.present, B::BIT_user) &&
          Qacl::is_present(r.user.present, U::BIT_uid))
        dsDB_startSelfDeleted(DsSelfDeleted::users, cvnId, r.user.uid);
      if (r.deletedDev && Qacl::is_present(r.present, B::BIT_pp) &&
          Qacl::is_present(r.pp.present, D::BIT_ppn))
        dsDB_startSelfDeleted(DsSelfDeleted::devices, cvnId, r.pp.ppn);
      return;
    }
    default:
      return;
  }
}

// Requests that wait for the store's next durability point, in the order they were posted
// (at most one per site: the site counts as busy meanwhile). Owned by the DS task.
struct Held {
  uint64_t need;
  uint8_t generation;
  DsSignalPtr request;
};
std::deque<Held> g_held;

void send(DsSignalPtr request) {
  dsTrc_request(request.get());
  dossSendSignal(dsDB.qaclQueue, request.release());
}

// Hands a request to QACL; from now on its site waits for the answer, at most
// ds_request_timeout. It leaves with the site's generation of this moment: a request
// queued before a time-out belongs to the cycle after it. A request that tells the site
// of a central change not yet durable waits for the end of the tick.
void post(DsSignalPtr request) {
  auto& h = *static_cast<QaclRequestHeader_t*>(request.get());
  uint8_t generation = 0;
  if (dsCvnSyncObj* obj = dsCvn_getSyncObj(h.cvn_id)) {
    constexpr uint32_t kGenBits = DS_REF_GEN_MASK << DS_REF_GEN_SHIFT;
    const uint32_t ref = (static_cast<uint32_t>(h.app_ref) & ~kGenBits) |
                         static_cast<uint32_t>(obj->generation) << DS_REF_GEN_SHIFT;
    h.app_ref = static_cast<int32_t>(ref);
    obj->inFlight = 1;
    obj->sentRef = ref;
    obj->sentMs = dsDB_now();
    generation = obj->generation;
  }
  start_self_deleted(request.get());
  const uint64_t need = dsQacl_durableNeeded(request.get());
  if (need > qcnf_journal_durable_seq()) {
    g_held.push_back({need, generation, std::move(request)});
    return;
  }
  send(std::move(request));
}

bool g_queue_ahead = false;  // DS task only: a DsQueueAhead lives

}  // namespace

// The store's change a request must wait for: the central users, devices and rooms whose
// ids it tells the site (uidSec, ppnSec, idSec) are durable before the site hears them, and
// a deletion waits for every central change before it (the one it carries out among
// them). 0: none.
uint64_t dsQacl_durableNeeded(const void* request) {
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  const auto usr = [](const U& u) {
    return Qacl::is_present(u.present, U::BIT_uidSec) ? qcnf_journal_usr_seq(u.uidSec) : 0;
  };
  const auto dev = [](const D& d) {
    return Qacl::is_present(d.present, D::BIT_ppnSec) ? qcnf_journal_dev_seq(d.ppnSec) : 0;
  };
  const auto room = [](const QaclConferenceRoomType_t& r) -> uint64_t {
    using R = QaclConferenceRoomType_t;
    return Qacl::is_present(r.present, R::BIT_idSec) ? qcnf_journal_room_seq(r.idSec) : 0;
  };
  switch (dossSignalNo(request)) {
    case QACL_SETPP_REQ: {
      const auto& r = *static_cast<const QaclSetPPRequest_t*>(request);
      using B = QaclSetPPRequest_t;
      if (r.deletedUser || r.deletedDev) return qcnf_journal_last_seq();
      return std::max(Qacl::is_present(r.present, B::BIT_user) ? usr(r.user) : 0,
                      Qacl::is_present(r.present, B::BIT_pp) ? dev(r.pp) : 0);
    }
    case QACL_SETPPUSER_REQ: {
      const auto& r = *static_cast<const QaclSetPPUserRequest_t*>(request);
      return Qacl::is_present(r.present, QaclSetPPUserRequest_t::BIT_user) ? usr(r.user) : 0;
    }
    case QACL_SETPPDEV_REQ: {
      const auto& r = *static_cast<const QaclSetPPDevRequest_t*>(request);
      return Qacl::is_present(r.present, QaclSetPPDevRequest_t::BIT_pp) ? dev(r.pp) : 0;
    }
    case QACL_DELETEPPDEV_REQ:
    case QACL_DELETEPPUSER_REQ:
      return qcnf_journal_last_seq();
    case QACL_SETCONFERENCEROOM_REQ:
      return room(static_cast<const QaclSetConferenceRoomRequest_t*>(request)->room);
    case QACL_CREATECONFERENCEROOM_REQ:
      return room(static_cast<const QaclCreateConferenceRoomRequest_t*>(request)->room);
    default:
      return 0;
  }
}

DsQueueAhead::DsQueueAhead() : before_(g_queue_ahead) { g_queue_ahead = true; }
DsQueueAhead::~DsQueueAhead() { g_queue_ahead = before_; }

void dsQacl_sendOrQueueRequest(DsSignalPtr request) {
  if (!request) return;
  const QaclRequestHeader_t h = header(request);
  if (!dsCvn_getSyncObj(h.cvn_id)) return;  // logged; the request is freed
  if (!dsDB_outstanding(h.cvn_id)) return dsQacl_sendRequest(std::move(request));
  const bool ahead = g_queue_ahead;
  const int n = ahead ? dsDB_insertRequestAhead(h.cvn_id, std::move(request))
                      : dsDB_appendRequest(h.cvn_id, std::move(request));
  DS_TRACE(SPY_NORMAL, ({.signo = h.signo, .cvn = h.cvn_id}),
           "                         [%d,%08X] signal queued%s (act %d messages)", h.cvn_id,
           static_cast<unsigned>(h.app_ref), ahead ? " ahead" : "", n);
}

void dsQacl_sendRequest(DsSignalPtr request) {
  if (!request) return;
  const QaclRequestHeader_t h = header(request);
  dsDB_setOutstanding(h.cvn_id, true);
  if (is_user_page(request.get())) {
    if (dsDB_requestBudgetUsed()) {
      // It leaves from the central queue on a later tick; the site stays busy meanwhile.
      const size_t n = dsDB_appendGetPP(std::move(request));
      DS_TRACE(SPY_NORMAL, ({.signo = h.signo, .cvn = h.cvn_id}),
               "                         [%d,%08X] signal appended to getPP queue (act %d "
               "messages)",
               h.cvn_id, static_cast<unsigned>(h.app_ref), static_cast<int>(n));
      return;
    }
    count_request(static_cast<uint32_t>(h.cvn_id), "dsQacl_sendToAllCVNsGetQueue( )");
  }
  post(std::move(request));
}

void dsQacl_sendNextRequest(uint32_t cvnId) {
  // Permanent users noted for the site go before the requests queued after them.
  if (dsPp_provideNextPermanent(cvnId)) return;
  if (DsSignalPtr next = dsDB_takeRequest(cvnId)) dsQacl_sendRequest(std::move(next));
}

void dsQacl_durabilityPoint() {
  if (g_held.empty() && qcnf_journal_last_seq() <= qcnf_journal_durable_seq()) return;
  // One write and one sync of the store's journal for the whole tick; when it fails (logged
  // by the store) the held requests wait for the next tick.
  if (!qcnf_journal_sync()) return;
  const uint64_t durable = qcnf_journal_durable_seq();
  while (!g_held.empty() && g_held.front().need <= durable) {
    Held held = std::move(g_held.front());
    g_held.pop_front();
    const auto& h = *static_cast<const QaclRequestHeader_t*>(held.request.get());
    const dsCvnSyncObj* obj = dsCvn_getSyncObj(h.cvn_id);
    // A site reset meanwhile has begun its next cycle: what it was to hear is asked again.
    if (obj == nullptr || obj->generation != held.generation) continue;
    send(std::move(held.request));
  }
}

size_t dsQacl_heldCount() { return g_held.size(); }

void dsQacl_dropHeld() { g_held.clear(); }

void dsQacl_maintainAllCVNsRequestQueue() {
  dsDB_resetRequestCount();
  for (int i = 0; i < DS_REQUESTS_PER_TICK; ++i) {
    DsSignalPtr request = dsDB_takeGetPP();
    if (!request) return;
    const auto cvnId = static_cast<uint32_t>(header(request).cvn_id);
    post(std::move(request));  // its site was marked busy when it was queued
    count_request(cvnId, "dsQacl_maintainAllCVNsRequestQueue( )");
  }
}

// ---- answers of the sites

namespace {

const char kBlank[] = "                         ";  // the 25 blanks that start trace lines

bool valid_pp(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }

const char* text_or_empty(const QaclResponseCommon_t& r, int bit, const char* text) {
  return Qacl::is_present(&r.present, bit) ? text : "";
}

}  // namespace

int dsQacl_checkResponse(const QaclResponseCommon_t& r, const char* what) {
  using E = QaclErrCodeType_t;
  const int code = Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_errCode)
                       ? static_cast<int>(r.errCode)
                       : 0;
  const auto ref = static_cast<unsigned>(r.app_ref);
  const char* info = text_or_empty(r, QaclResponseCommon_t::BIT_info, r.info);
  const char* bad = text_or_empty(r, QaclResponseCommon_t::BIT_bad, r.bad);
  const bool info_or_bad = Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_info) ||
                           Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_bad);
  switch (static_cast<E>(code)) {
    case E::ENone:
    case E::EInProgress:
    case E::ENoEnt:
    case E::EPerm:
    case E::EPwEmpty:
      return code;
    case E::EExist:
      if (info_or_bad)
        DS_MAJOR(
            "[%d,%08X]  %s failed: a field describing a unique attribute does already exist: "
            "%s %s\n",
            r.cvn_id, ref, what, info, bad);
      return code;
    case E::EFailed:
      if (Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_info))
        DS_MAJOR("[%d,%08X]  %s failed: %s\n", r.cvn_id, ref, what, info);
      return code;
    case E::EInval:
      DS_MAJOR("[%d,%08X]  %s failed: a field contains invalid data or exceeds a limit: %s %s\n",
               r.cvn_id, ref, what, info, bad);
      return code;
    case E::EMissing:
      DS_MAJOR("[%d,%08X]  %s failed: mandatory field missing: %s %s\n", r.cvn_id, ref, what, info,
               bad);
      return code;
    case E::ETooLong:
      if (info_or_bad || Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_maxLen))
        DS_MAJOR("[%d,%08X]  %s failed: a string too long: %s %s max=%d\n", r.cvn_id, ref, what,
                 info, bad, r.maxLen);
      return code;
    default:
      // HVN's own codes (task not ready, not recognised, conversion, site unknown, network).
      if (code >= 28 && code <= 35 && code != 31 && code != 33 && code != 34) return code;
      return static_cast<int>(E::EFailed);
  }
}

namespace {

// A refused or unreadable answer of the polling: a line, and nothing changes (the tick's
// rules ask again).
void refused(const QaclResponseCommon_t& r, const char* what, int code) {
  DS_MINOR("[%d,%08X]  %s answered with %s: nothing changed", r.cvn_id,
           static_cast<unsigned>(r.app_ref), what,
           Qacl::to_string(static_cast<QaclErrCodeType_t>(code)));
}

void limits(const QaclLimitsResponse_t& r, dsCvnSyncObj* obj) {
  using L = QaclLimitsResponse_t;
  auto limit = [&](int bit, int32_t value, uint32_t fallback, const char* line) {
    if (Qacl::is_present(r.present, bit) && value >= 0) return static_cast<uint32_t>(value);
    SPY_LOG(dsLogKey, SPY_MAJOR | SPY_FLAG_EVENTLOG, line, obj->cvnId, fallback);
    return fallback;
  };
  obj->maxPPN = obj->maxUID =
      limit(L::BIT_ppnNum, r.ppnNum, DS_DEFAULT_MAX_PP,
            "  CVNID[%03d] limit response does not contain user/device limit: set to default (%d)");
  obj->maxReq = limit(L::BIT_records, r.records, DS_DEFAULT_MAX_REQ,
                      "  CVNID[%03d] limit response does not contain max request records "
                      "(mandatory): set to DS default (%d)");
  obj->maxCR = limit(L::BIT_conferenceRooms, r.conferenceRooms, DS_DEFAULT_MAX_CR,
                     "  CVNID[%03d] limit response does not contain conference room limit: set "
                     "to default (%d)");
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_LIMITS_RES, .cvn = obj->cvnId}),
           "%s[%d] limits: ppns/uids %d, conf-rooms %d, records %d", kBlank, obj->cvnId,
           obj->maxUID, obj->maxCR, obj->maxReq);
  setReceivedSubObjectState(obj->cvnId, DS_SUB_LIMITS);
}

void system_name(const QaclGetSystemNameResponse_t& r, dsCvnSyncObj* obj) {
  if (Qacl::is_present(r.present, QaclGetSystemNameResponse_t::BIT_name)) {
    dsUtl_copyText(obj->systemName, sizeof obj->systemName, r.name);
    DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETSYSTEMNAME_RES, .cvn = obj->cvnId}),
             "%s[%d] system name: %s", kBlank, obj->cvnId, obj->systemName);
  }
  setReceivedSubObjectState(obj->cvnId, DS_SUB_SYSTEM_NAME);
}

void park(const QaclGetPARKResponse_t& r, dsCvnSyncObj* obj) {
  if (Qacl::is_present(r.present, QaclGetPARKResponse_t::BIT_park)) {
    // Re-keying: out of the index with the old PARI, in with the new one.
    if (dsDB_store()->sitesByPari->find(obj->pari + 1) == obj)
      (void)dsUtl_removeCvnPari(obj->pari + 1);
    dsUtl_copyText(obj->pariText, sizeof obj->pariText, r.park);
    (void)dsUtl_hexToBytes(obj->pari, obj->pariText, sizeof obj->pari);
    static constexpr uint8_t kNone[4] = {};
    if (memcmp(obj->pari + 1, kNone, sizeof kNone) != 0)
      (void)dsUtl_insertCvnPari(__FILE__, __LINE__, obj);
    DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPARK_RES, .cvn = obj->cvnId}), "%s[%d] PARK: %s",
             kBlank, obj->cvnId, obj->pariText);
  }
  setReceivedSubObjectState(obj->cvnId, DS_SUB_PARK);
}

// The end of a list: an empty page with ENoEnt. An empty page with another result, or
// without one, ends nothing.
bool end_of_list(const QaclResponseCommon_t& r, int code, uint32_t count, const char* what) {
  if (count != 0) return false;
  if (code == static_cast<int>(QaclErrCodeType_t::ENoEnt)) return true;
  if (code == 0)
    DS_MINOR("[%d,%08X]  %s answered with an empty page without ENoEnt: nothing changed", r.cvn_id,
             static_cast<unsigned>(r.app_ref), what);
  return false;
}

void user_page(const QaclGetPPUserResponse_t& r, uint32_t cvnId, int code) {
  const uint32_t count = std::min(r.user_count, QACL_PP_LIST_MAX);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPUSER_RES, .cvn = cvnId}),
           "%s[%d] handleGetPPUserRes(): usr received=%d", kBlank, cvnId, count);
  const bool page = dsDB_isPageRef(static_cast<uint32_t>(r.common.app_ref));
  if (end_of_list(r.common, code, count, "get pp-user request")) {
    if (page) setCvnSyncLastLocalID(cvnId, -1, 0, DS_LAST_UID);
    return;
  }
  if (code != 0 || !page) return;
  for (uint32_t i = 0; i < count; ++i) {
    const QaclPPUserType_t& u = r.user[i];
    const bool has_uid = Qacl::is_present(u.present, QaclPPUserType_t::BIT_uid);
    if (has_uid && valid_pp(u.uid))
      (void)dsQacl_sendGetPPReq(cvnId, u.uid, dsDB_recordAppRef(8, cvnId, u.uid));
    setCvnSyncLastLocalID(cvnId, has_uid ? u.uid : 0, 0, DS_LAST_UID);
  }
}

void device_page(const QaclGetPPDevResponse_t& r, uint32_t cvnId, int code) {
  const uint32_t count = std::min(r.pp_count, QACL_PP_LIST_MAX);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPDEV_RES, .cvn = cvnId}),
           "%s[%d] handleGetPPDevRes(): dev received=%d", kBlank, cvnId, count);
  const bool page = dsDB_isPageRef(static_cast<uint32_t>(r.common.app_ref));
  if (end_of_list(r.common, code, count, "get pp-dev request")) {
    if (page) setCvnSyncLastLocalID(cvnId, -1, 0, DS_LAST_PPN);
    return;
  }
  if (code != 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    const QaclPPDevType_t& d = r.pp[i];
    const bool has_ppn = Qacl::is_present(d.present, QaclPPDevType_t::BIT_ppn);
    const bool has_uid = Qacl::is_present(d.present, QaclPPDevType_t::BIT_uid) && valid_pp(d.uid);
    // A device bound to a user comes with that user's GetPP of the user pages; a single
    // device asked for leads to its user.
    if (!page && has_uid)
      (void)dsQacl_sendGetPPReq(cvnId, d.uid, dsDB_recordAppRef(8, cvnId, d.uid));
    const bool unbound = !has_uid && (!Qacl::is_present(d.present, QaclPPDevType_t::BIT_relType) ||
                                      d.relType == QaclRelationType_t::Unbound);
    const int64_t sec = d.ppnSec;
    if (unbound && has_ppn && valid_pp(d.ppn) && sec >= 0 && sec <= DS_MAX_GLOBAL_ID)
      dsPp_handleUnboundDev(cvnId, d, page);
    // Every device with a valid ppn moves the page on, one without an IPEI too: skipping it
    // would hold the page until the tick's wait rule gave its ppn up.
    if (page && has_ppn && valid_pp(d.ppn)) setCvnSyncLastLocalID(cvnId, d.ppn, 0, DS_LAST_PPN);
  }
}

void room_page(const QaclGetConferenceRoomResponse_t& r, uint32_t cvnId, int code) {
  const uint32_t count = std::min<uint32_t>(r.room_count, 20);
  const bool page = dsDB_isPageRef(static_cast<uint32_t>(r.common.app_ref));
  if (end_of_list(r.common, code, count, "get conf-room request")) {
    if (page) setCvnSyncLastLocalID(cvnId, -2, 0, DS_LAST_CR);
    return;
  }
  if (code != 0) return;
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETCONFERENCEROOM_RES, .cvn = cvnId}),
           "%s[%d] handleGetConferenceRoomRes(): received=%d", kBlank, cvnId, count);
  for (uint32_t i = 0; i < count; ++i) {
    const QaclConferenceRoomType_t& room = r.room[i];
    if (!Qacl::is_present(room.present, QaclConferenceRoomType_t::BIT_id)) continue;
    (void)dsCr_syncConfRoomFromCVN(&room, cvnId);
    if (page) setCvnSyncLastLocalID(cvnId, room.id, 0, DS_LAST_CR);
  }
}

// An answer naming ids no site may send: one line, and it changes nothing.
void unreadable(const QaclResponseCommon_t& r, const char* what) {
  DS_MINOR("[%d,%08X]  %s answered with ids out of range or missing: nothing changed", r.cvn_id,
           static_cast<unsigned>(r.app_ref), what);
}

// A single device asked for by IPEI leads to its user, or to the device alone.
void dev_by_ipei(const QaclGetPPDevByIPEIResponse_t& r, uint32_t cvnId, int code) {
  const bool has = Qacl::is_present(r.present, QaclGetPPDevByIPEIResponse_t::BIT_pp);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPDEVBYIPEI_RES, .cvn = cvnId}),
           "%s[%d] handleGetPPDevByIPEIRes(): dev received=%d", kBlank, cvnId, has ? 1 : 0);
  if (code != 0 || !has) return;
  using D = QaclPPDevType_t;
  const D& d = r.pp;
  if (!Qacl::is_present(d.present, D::BIT_ppn) || !valid_pp(d.ppn))
    return unreadable(r.common, "get pp-dev by ipei request");
  const bool bound = Qacl::is_present(d.present, D::BIT_relType) &&
                     d.relType != QaclRelationType_t::Unbound &&
                     Qacl::is_present(d.present, D::BIT_uid) && valid_pp(d.uid);
  if (bound)
    (void)dsQacl_sendGetPPReq(cvnId, d.uid, dsDB_recordAppRef(0, cvnId, d.uid));
  else
    (void)dsQacl_sendGetPPDevPage(d.ppn, dsDB_recordAppRef(0, cvnId, 0), cvnId, true);
}

// A user asked for by number (a counted reference: the refused-number path) leads to
// its full record.
void user_by_number(const QaclGetPPUserByNumberResponse_t& r, uint32_t cvnId, int code) {
  const bool has = Qacl::is_present(r.present, QaclGetPPUserByNumberResponse_t::BIT_user);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPUSERBYNUMBER_RES, .cvn = cvnId}),
           "%s[%d] handleGetPPUserByNumberRes(): usr received=%d", kBlank, cvnId, has ? 1 : 0);
  if (code != 0 || !has || !dsDB_isPageRef(static_cast<uint32_t>(r.common.app_ref))) return;
  const QaclPPUserType_t& u = r.user;
  if (!Qacl::is_present(u.present, QaclPPUserType_t::BIT_uid) || u.uid == 0) return;
  if (!valid_pp(u.uid)) return unreadable(r.common, "get pp-user by number request");
  (void)dsQacl_sendGetPPReq(cvnId, u.uid, dsDB_recordAppRef(0, cvnId, u.uid));
}

void delivered_error(const QaclResponseCommon_t& r, const char* who) {
  DS_TRACE(SPY_NORMAL, ({.signo = r.signo, .cvn = r.cvn_id}),
           "    %s(): [%d,%08X]: delivered error", who, r.cvn_id, static_cast<unsigned>(r.app_ref));
}

// A SetPP the site refused for its number: the user of the reference's global UID is
// taken off that site (its number belongs to another user there).
void set_pp(const void* response, dsCvnSyncObj* obj, int code) {
  const auto& r = *static_cast<const QaclResponseCommon_t*>(response);
  dsPp_permanentAnswered(obj->cvnId, static_cast<uint32_t>(r.app_ref), code, response);
  if (code != static_cast<int>(QaclErrCodeType_t::EExist)) return;
  delivered_error(r, "dsQacl_handleSetPP_Res");
  if (!Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_bad) ||
      strncmp(r.bad, "num", sizeof r.bad) != 0)
    return;
  const uint32_t globUID = static_cast<uint32_t>(r.app_ref) & 0xFFFFu;
  const dsGlobalUsrEntry* e = valid_pp(globUID) ? dsDB_usrEntry(globUID) : nullptr;
  if (!e || e->uid == 0 || e->number[0] == '\0') return;
  char number[sizeof e->number];
  dsUtl_copyText(number, sizeof number, e->number);
  DS_TRACE(SPY_NORMAL, ({.signo = r.signo, .cvn = r.cvn_id, .guid = globUID, .num = number}),
           "    dsQacl_handleSetPP_Res(): [%d,%08X]: conflicting NUM['%s'] with  globUID[%05d]",
           r.cvn_id, static_cast<unsigned>(r.app_ref), number, static_cast<int>(globUID));
  dsPp_requestUsrDelOnly(obj->cvnId, globUID, 0, number);
}

template <const char* Who>
void refused_write(const void* response, dsCvnSyncObj*, int code) {
  if (code == static_cast<int>(QaclErrCodeType_t::EExist))
    delivered_error(*static_cast<const QaclResponseCommon_t*>(response), Who);
}
constexpr char kSetPPUser[] = "dsQacl_handleSetPPUserRes";
constexpr char kSetPPDev[] = "dsQacl_handleSetPPDevRes";

// A deletion is settled by the site's configuration event that follows it.
void deletion(const void* response, dsCvnSyncObj* obj, int) {
  const auto& r = *static_cast<const QaclResponseCommon_t*>(response);
  DS_TRACE(SPY_NORMAL, ({.signo = r.signo, .cvn = obj->cvnId}),
           "%s[%d] %s  ignored; wait for correcponding event", kBlank, obj->cvnId,
           Qacl::signo_to_string(r.signo));
}

// The room a site created for DS: its local id goes into the map and the central record.
void created_room(const void* response, dsCvnSyncObj* obj, int code) {
  const auto& r = *static_cast<const QaclCreateConferenceRoomResponse_t*>(response);
  if (code == static_cast<int>(QaclErrCodeType_t::EExist))
    delivered_error(r.common, "dsQacl_handleCreateConferenceRoomRes");
  if (!Qacl::is_present(r.present, QaclCreateConferenceRoomResponse_t::BIT_room)) return;
  dsCr_handleCreateRes(obj->cvnId, &r.room);
}

// The site's answers: the request text of their lines and what DS does with them.
struct Answer {
  uint32_t signo;
  const char* what;
  size_t size;  // what the handler reads of the answer
  void (*handle)(const void* response, dsCvnSyncObj* obj, int code);
  bool write = false;  // an answer to a change: its refusal has the handler's own lines
};
template <class T, void (*F)(const T&, dsCvnSyncObj*)>
void site_data_answer(const void* r, dsCvnSyncObj* obj, int code) {
  if (code == 0) F(*static_cast<const T*>(r), obj);
}
template <class T, void (*F)(const T&, uint32_t, int)>
void page_answer(const void* r, dsCvnSyncObj* obj, int code) {
  F(*static_cast<const T*>(r), obj->cvnId, code);
}
void get_pp(const void* r, dsCvnSyncObj* obj, int code) {
  if (code == 0) handleGetPP_Res(*static_cast<const QaclGetPPResponse_t*>(r), obj->cvnId);
}

const Answer kAnswers[] = {
    {QACL_LIMITS_RES, "get limits request", sizeof(QaclLimitsResponse_t),
     site_data_answer<QaclLimitsResponse_t, limits>},
    {QACL_GETSYSTEMNAME_RES, "get system name request", sizeof(QaclGetSystemNameResponse_t),
     site_data_answer<QaclGetSystemNameResponse_t, system_name>},
    {QACL_GETPARK_RES, "get PARK request", sizeof(QaclGetPARKResponse_t),
     site_data_answer<QaclGetPARKResponse_t, park>},
    {QACL_GETPPUSER_RES, "get pp-user request", sizeof(QaclGetPPUserResponse_t),
     page_answer<QaclGetPPUserResponse_t, user_page>},
    {QACL_GETPPDEV_RES, "get pp-dev request", sizeof(QaclGetPPDevResponse_t),
     page_answer<QaclGetPPDevResponse_t, device_page>},
    {QACL_GETCONFERENCEROOM_RES, "get conf-room request", sizeof(QaclGetConferenceRoomResponse_t),
     page_answer<QaclGetConferenceRoomResponse_t, room_page>},
    {QACL_GETPP_RES, "get pp request", sizeof(QaclGetPPResponse_t), get_pp},
    {QACL_GETPPDEVBYIPEI_RES, "get pp-dev by ipei request", sizeof(QaclGetPPDevByIPEIResponse_t),
     page_answer<QaclGetPPDevByIPEIResponse_t, dev_by_ipei>},
    {QACL_GETPPUSERBYNUMBER_RES, "get pp-user by number request",
     sizeof(QaclGetPPUserByNumberResponse_t),
     page_answer<QaclGetPPUserByNumberResponse_t, user_by_number>},
    {QACL_SETPP_RES, "set pp request", sizeof(QaclResponseCommon_t), set_pp, true},
    {QACL_SETPPUSER_RES, "set pp-user request", sizeof(QaclResponseCommon_t),
     refused_write<kSetPPUser>, true},
    {QACL_SETPPDEV_RES, "set pp-dev request", sizeof(QaclResponseCommon_t),
     refused_write<kSetPPDev>, true},
    {QACL_DELETEPPUSER_RES, "delete pp-user request", sizeof(QaclResponseCommon_t), deletion, true},
    {QACL_DELETEPPDEV_RES, "delete pp-dev request", sizeof(QaclResponseCommon_t), deletion, true},
    {QACL_CREATECONFERENCEROOM_RES, "create conf-room request",
     sizeof(QaclCreateConferenceRoomResponse_t), created_room, true},
};

}  // namespace

void dsQacl_freeSite(const void* response) {
  const auto& r = *static_cast<const QaclResponseCommon_t*>(response);
  const uint32_t ref = static_cast<uint32_t>(r.app_ref);
  dsCvnSyncObj* obj = dsCvn_getSyncObj(r.cvn_id);
  if (!obj) return;
  if (dsDB_refGeneration(ref) != obj->generation) {
    // A request given up or sent before a reset: its answer must not end the cycle of the
    // request now in flight, nor move the pages on.
    DS_MINOR("[%d,%08X]  %s of an earlier request of CVNID[%03d] dropped", r.cvn_id, ref,
             Qacl::signo_to_string(r.signo), r.cvn_id);
    return;
  }
  obj->requests.outstanding = false;
  obj->inFlight = 0;
  dsQacl_sendNextRequest(obj->cvnId);
}

void dsQacl_answeredWhileStopped(const void* response) {
  const auto& r = *static_cast<const QaclResponseCommon_t*>(response);
  dsCvnSyncObj* obj = dsCvn_getSyncObj(r.cvn_id);
  if (!obj) return;
  const bool current = dsDB_refGeneration(static_cast<uint32_t>(r.app_ref)) == obj->generation;
  dsQacl_freeSite(response);
  // A provided permanent user's answer still ends its in-flight mark: otherwise the user
  // would never be provided to that site again.
  if (current && r.signo == QACL_SETPP_RES && dossSignalLength(response) >= sizeof r) {
    const int code = Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_errCode)
                         ? static_cast<int>(r.errCode)
                         : 0;
    dsPp_permanentAnswered(obj->cvnId, static_cast<uint32_t>(r.app_ref), code, response);
  }
}

bool dsQacl_handleResponse(const void* response) {
  const auto& r = *static_cast<const QaclResponseCommon_t*>(response);
  dsCvnSyncObj* obj = dsCvn_getSyncObj(r.cvn_id);
  if (!obj) return false;
  const bool current = dsDB_refGeneration(static_cast<uint32_t>(r.app_ref)) == obj->generation;
  dsQacl_freeSite(response);  // logs a stale one
  if (!current) return false;
  for (const Answer& a : kAnswers) {
    if (a.signo != r.signo) continue;
    if (dossSignalLength(response) < a.size) {
      unreadable(r, a.what);
      break;
    }
    const int code = dsQacl_checkResponse(r, a.what);
    if (code != 0 && code != static_cast<int>(QaclErrCodeType_t::ENoEnt) && !a.write)
      refused(r, a.what, code);
    a.handle(response, obj, code);
    break;
  }
  return true;
}

// ---- configuration events of the sites

namespace {

using U = QaclPPUserType_t;
using D = QaclPPDevType_t;

bool site_or_none(int64_t id) { return id >= 0 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }
// A user or device part of an event: absent, or with a local id 1..50000 and a secondary
// id 0..50000.
bool readable_user(const U* u) {
  return !u ||
         (Qacl::is_present(u->present, U::BIT_uid) && valid_pp(u->uid) && site_or_none(u->uidSec));
}
bool readable_dev(const D* d) {
  return !d ||
         (Qacl::is_present(d->present, D::BIT_ppn) && valid_pp(d->ppn) && site_or_none(d->ppnSec));
}

template <class T>
const T* part(const uint8_t* present, int bit, const T& value) {
  return Qacl::is_present(present, bit) ? &value : nullptr;
}
bool flag(const uint8_t* present, int bit, int32_t value) {
  return Qacl::is_present(present, bit) && value != 0;
}

void dev_event(const QaclPPDevCnfEvent_t& e, int32_t cvnId) {
  using E = QaclPPDevCnfEvent_t;
  const D* d = part(e.present, E::BIT_pp, e.pp);
  if (!readable_dev(d)) return dsQacl_unreadableEvent(e.common);
  if (flag(e.present, E::BIT_deleted, e.deleted))
    return dsPp_handleDeletedDevByCVN(cvnId, d ? d->ppn : 0, d ? d->ppnSec : 0, d ? d->ipei : "");
  if (d) dsPp_syncDevFromCVN(cvnId, d);
}

void user_event(const QaclPPUserCnfEvent_t& e, int32_t cvnId) {
  using E = QaclPPUserCnfEvent_t;
  const U* u = part(e.present, E::BIT_user, e.user);
  if (!readable_user(u)) return dsQacl_unreadableEvent(e.common);
  if (flag(e.present, E::BIT_deleted, e.deleted))
    return dsPp_handleDeletedUsrByCVN(cvnId, u ? u->uid : 0, u ? u->uidSec : 0, u ? u->num : "");
  if (u) dsPp_syncUsrFromCVN(cvnId, u);
}

void pp_event(const QaclPPCnfEvent_t& e, int32_t cvnId) {
  using E = QaclPPCnfEvent_t;
  const U* u = part(e.present, E::BIT_user, e.user);
  const D* d = part(e.present, E::BIT_pp, e.pp);
  if (!readable_user(u) || !readable_dev(d)) return dsQacl_unreadableEvent(e.common);
  const uint32_t expected[4] = {1, static_cast<uint32_t>(cvnId), u ? u->uid : 0u, d ? d->ppn : 0u};
  if (dsDB_consumeExpectedEvent(expected)) {
    DS_TRACE(SPY_INFO,
             ({.cvn = cvnId,
               .gppn = d ? d->ppnSec : 0u,
               .guid = u ? u->uidSec : 0u,
               .lppn = d ? d->ppn : 0u,
               .luid = u ? u->uid : 0u,
               .ipei = d && d->ipei[0] ? d->ipei : nullptr,
               .num = u && u->num[0] ? u->num : nullptr}),
             "  dsQacl_handlePPCnf_Event() handling was suppressed -> skipped: CVNID[%03d]  "
             "locPPN[%05d]  secPPN[%05d]  IPEI['%s']  locUID[%05d]  secUID[%05d]  NUM['%s']",
             cvnId, d ? static_cast<int>(d->ppn) : 0, d ? static_cast<int>(d->ppnSec) : 0,
             d ? d->ipei : "", u ? u->uid : 0, u ? u->uidSec : 0, u ? u->num : "");
    return;
  }
  const bool delUser = flag(e.present, E::BIT_deletedUser, e.deletedUser);
  const bool delDev = flag(e.present, E::BIT_deletedDev, e.deletedDev);
  if (delUser && delDev)
    return dsPp_handleDeletedUsrDevByCVN(cvnId, u ? u->uid : 0, u ? u->uidSec : 0, d ? d->ppn : 0,
                                         d ? d->ppnSec : 0, u ? u->num : "", d ? d->ipei : "");
  if (delUser) {
    dsPp_handleDeletedUsrByCVN(cvnId, u ? u->uid : 0, u ? u->uidSec : 0, u ? u->num : "");
    if (d) dsPp_syncDevFromCVN(cvnId, d);
    return;
  }
  if (delDev) {
    dsPp_handleDeletedDevByCVN(cvnId, d ? d->ppn : 0, d ? d->ppnSec : 0, d ? d->ipei : "");
    if (u) dsPp_syncUsrFromCVN(cvnId, u);
    return;
  }
  if (u && d) return dsPp_syncUsrDevFromCVN(cvnId, u, d);
  if (u) {
    (void)dsPp_syncUsrFromCVN(cvnId, u);
    return;
  }
  if (d) (void)dsPp_syncDevFromCVN(cvnId, d);
}

// A room a site changed or deleted.
void room_event(const QaclConferenceRoomCnfEvent_t& e, int32_t cvnId) {
  using E = QaclConferenceRoomCnfEvent_t;
  using R = QaclConferenceRoomType_t;
  if (!Qacl::is_present(e.present, E::BIT_room)) return;
  if (!flag(e.present, E::BIT_deleted, e.deleted)) {
    (void)dsCr_syncConfRoomFromCVN(&e.room, cvnId);
    return;
  }
  dsCr_deletedByCVN(cvnId, Qacl::is_present(e.room.present, R::BIT_id) ? e.room.id : -1,
                    Qacl::is_present(e.room.present, R::BIT_conferenceId) ? e.room.conferenceId
                                                                         : nullptr);
}

struct EventRow {
  uint32_t signo;
  size_t size;
  void (*handle)(const void* event, int32_t cvnId);
};
template <class T, void (*F)(const T&, int32_t)>
void event_row(const void* e, int32_t cvnId) {
  F(*static_cast<const T*>(e), cvnId);
}
const EventRow kEvents[] = {
    {QACL_PPDEVCNF_EVT, sizeof(QaclPPDevCnfEvent_t), event_row<QaclPPDevCnfEvent_t, dev_event>},
    {QACL_PPUSERCNF_EVT, sizeof(QaclPPUserCnfEvent_t), event_row<QaclPPUserCnfEvent_t, user_event>},
    {QACL_PPCNF_EVT, sizeof(QaclPPCnfEvent_t), event_row<QaclPPCnfEvent_t, pp_event>},
    {QACL_CONFERENCEROOMCNF_EVT, sizeof(QaclConferenceRoomCnfEvent_t),
     event_row<QaclConferenceRoomCnfEvent_t, room_event>},
};

}  // namespace

void dsQacl_unreadableEvent(const QaclEventCommon_t& e) {
  DS_MINOR("CVNID[%03d]  %s with ids out of range or missing: nothing changed", e.cvn_id,
           Qacl::signo_to_string(e.signo));
}

void dsQacl_handlePPCnf_Event(const void* event) {
  const auto& e = *static_cast<const QaclEventCommon_t*>(event);
  for (const EventRow& row : kEvents) {
    if (row.signo != e.signo) continue;
    if (!dsCvn_getSyncObj(e.cvn_id)) return;  // logged
    if (dossSignalLength(event) < row.size) return dsQacl_unreadableEvent(e);
    return row.handle(event, e.cvn_id);
  }
}
