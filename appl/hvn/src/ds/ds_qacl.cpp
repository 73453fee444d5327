// DS's requests to the sites: at most one in flight per site (a queue per site holds the
// rest), user pages held to a budget per tick with a central queue for the overflow, and
// the end of a site's request cycle when its answer comes back.
#include <cstring>

#include "ds_internal.h"
#include "ds_store.h"
#include "qacl_catalogue.h"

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

void post(DsSignalPtr request) {
  dsTrc_request(request.get());
  dossSendSignal(dsDB.qaclQueue, request.release());
}

}  // namespace

void dsQacl_sendOrQueueRequest(DsSignalPtr request) {
  if (!request) return;
  const QaclRequestHeader_t h = header(request);
  if (!dsCvn_getSyncObj(h.cvn_id)) return;  // logged; the request is freed
  if (!dsDB_outstanding(h.cvn_id)) return dsQacl_sendRequest(std::move(request));
  const int n = dsDB_appendRequest(h.cvn_id, std::move(request));
  DS_TRACE(SPY_NORMAL, ({.signo = h.signo, .cvn = h.cvn_id}),
           "                         [%d,%08X] signal queued (act %d messages)", h.cvn_id,
           static_cast<unsigned>(h.app_ref), n);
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
  if (DsSignalPtr next = dsDB_takeRequest(cvnId)) dsQacl_sendRequest(std::move(next));
}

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

void dsQacl_handleResponse(const void* response) {
  // Every answer, whatever its type or result, frees its site for the next request.
  const int32_t cvnId = static_cast<const QaclResponseCommon_t*>(response)->cvn_id;
  if (cvnId < 1 || cvnId > static_cast<int32_t>(DS_CVN_MAX)) return;
  dsDB_setOutstanding(cvnId, false);
  dsQacl_sendNextRequest(static_cast<uint32_t>(cvnId));
}
