// The sync records of the sites: lookup and reset.
#include "ds_cvn.h"

#include <utility>

#include "ds_internal.h"
#include "ds_store.h"

dsCvnSyncObj* dsCvn_getSyncObj(int64_t cvnId) {
  DsStore* s = dsDB_store();
  if (cvnId < 1 || cvnId > DS_CVN_MAX || !s) {
    dossLogMajorKey(dsLogKey, __FILE__, __LINE__,
                    "ds internal: try to access CVN data with invalid CVNID[%03d]",
                    static_cast<int>(cvnId));
    return nullptr;
  }
  return &s->sync[cvnId];
}

void dsCvnSyncObj_reset(uint32_t cvnId) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(cvnId);
  if (!obj) return;
  DsStore* s = dsDB_store();
  if (s->sitesByPari->find(obj->pari + 1) == obj) (void)s->sitesByPari->remove(obj->pari + 1);
  // The lists stay; the record, its queued requests with it, starts over.
  DsIdList permanentUsers = std::move(obj->permanentUsers);
  DsDelayList delays = std::move(obj->delays);
  DsKeyList keys = std::move(obj->keys);
  *obj = dsCvnSyncObj{};
  obj->cvnId = cvnId;
  obj->permanentUsers = std::move(permanentUsers);
  obj->delays = std::move(delays);
  obj->keys = std::move(keys);
  obj->requests.reserve(DsRequestQueue::kGrowth);
}
