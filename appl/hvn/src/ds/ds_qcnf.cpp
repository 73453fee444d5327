// DS and the central configuration: the sync records of the configured sites at HVN_INIT,
// and the changes of the site connections that DS's NH callback turned into DS signals.
#include <cstring>
#include <memory>

#include "ds_internal.h"
#include "ds_map.h"
#include "ds_ntf.h"
#include "ds_store.h"
#include "qcnf_cvn.h"

namespace {

constexpr uint32_t kActive = QCNF_CVN_ENABLED | QCNF_CVN_SUBSCRIBED;

// The site and every identifier it gave: a new connection starts from nothing.
void forget_site(dsCvnSyncObj* obj) {
  dsCvnSyncObj_reset(obj->cvnId);
  dsDB_removeSelfDeletedOfSite(obj->cvnId);
  (void)dsUtl_removeAllUsrMapsOfCvn(obj->cvnId);
  (void)dsUtl_removeAllDevMapsOfCvn(obj->cvnId);
}

}  // namespace

void dsQcnf_loadSites() {
  auto sites = std::make_unique<QcnfCvnConnect_t[]>(DS_CVN_MAX);
  const int n = qcnf_get_cvn_connect(sites.get(), 1, DS_CVN_MAX);
  for (int i = 0; i < n; ++i) {
    const QcnfCvnConnect_t& c = sites[i];
    dsCvnSyncObj* obj = dsCvn_getSyncObj(c.id);
    if (!obj) continue;
    dsCvnSyncObj_reset(obj->cvnId);
    obj->valid = 1;
    obj->slow = 0;
    obj->ticksUntilNextSync = 0;
    obj->connstate = DS_CONN_NONE;
    // The cloud id's characters from the third on are the PARI, 10 hexadecimal digits.
    if (strlen(c.cloudid) >= 12 && dsUtl_hexToBytes(obj->pari, c.cloudid + 2, sizeof obj->pari) ==
                                       static_cast<int>(sizeof obj->pari))
      (void)dsUtl_insertCvnPari(__FILE__, __LINE__, obj);
    dsUtl_copyText(obj->name, sizeof obj->name, c.name);
    if ((c.flags & kActive) == kActive) obj->connstate = DS_CONN_ACTIVE;
  }
}

void dsQcnf_handleCvnConn(const void* signal) {
  const auto& s = *static_cast<const DsNtfCvnConn_t*>(signal);
  dsCvnSyncObj* obj = dsCvn_getSyncObj(s.cvnId);
  if (!obj) return;
  switch (s.head.signo) {
    case DS_CVN_CONN_DELETE:
      forget_site(obj);
      obj->connstate = DS_CONN_NONE;
      obj->valid = 0;
      break;
    case DS_CVN_CONN_ACTIVE:
      // A site already connected keeps its pass.
      if (obj->connstate == DS_CONN_NONE) dsCvnSyncObj_reset(obj->cvnId);
      obj->connstate = DS_CONN_ACTIVE;
      obj->valid = 1;
      break;
    case DS_CVN_CONN_READONLY:
      if (obj->connstate == DS_CONN_NONE) dsCvnSyncObj_reset(obj->cvnId);
      obj->connstate = DS_CONN_READONLY;
      obj->valid = 1;
      break;
    case DS_CVN_CONN_INACTIVE:
      forget_site(obj);
      obj->connstate = DS_CONN_NONE;
      obj->valid = 1;
      if (dsDB_lastCountedSite() >= dsCvn_highestConnected()) dsDB_setLastCountedRequestToCVN(0);
      break;
    default:
      DS_MINOR("Unknown QCNF notification SIGNO[%04X]\n", s.head.signo);
      return;
  }
  if (s.head.signo != DS_CVN_CONN_DELETE) dsUtl_copyText(obj->name, sizeof obj->name, s.name);
}
