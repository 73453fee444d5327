// Permanent users at the sites: a user made permanent is provided at once to every active
// site that lacks it, and the users a site's pass found missing are pushed a few at a time.
// A pushed user is marked in flight at that site until the site answers, so that it is
// never sent twice (the second copy would meet the first one's number at the site, which
// would then lose its copy). A provide waits as a global UID in the site's list and becomes
// its SetPP (7 KB) only when it is the site's next request: 512 users at 500 sites would
// otherwise queue gigabytes. DS task, under "DSvsRH" and "DS".
#include <algorithm>
#include <memory>
#include <vector>

#include "ds_attr.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "ds_qcnf.h"
#include "qacl_msg_pp.h"
#include "qacl_signal.h"

namespace {

constexpr uint32_t kProvideKind = 1;  // reference kind of a provided user
constexpr size_t kPushAtOnce = 5;

bool valid_id(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }
const char* item(const char* t) { return t && *t ? t : nullptr; }
bool permanent(const DsPp& p) { return (p.usr.flags & PP_USR_HVN_PERMANENT) != 0; }

// The central record R as a new record of the site: the site chooses its local ids, the
// secondary ids carry the global ones.
bool send_provide(const DsPp& r, uint32_t cvnId) {
  DsPp c = r;
  c.usr.uid = 0;
  c.usr.uid_sec = r.usr.uid;
  c.usr.ppn = 0;
  c.dev.ppn = 0;
  c.dev.ppn_sec = r.usr.rel_type != PP_REL_UNBOUND ? r.dev.ppn : 0;
  c.dev.uid = 0;
  QaclPPUserType_t u{};
  QaclPPDevType_t d{};
  initQcnf2Qacl_Usr(&u, &c);
  initQcnf2Qacl_Dev(&d, &c.dev);
  const uint32_t ref = dsDB_recordAppRef(kProvideKind, cvnId, r.usr.uid);
  if (!dsQacl_sendSetPPReq(__LINE__, &u, &d, true, r.usr.rel_type != PP_REL_UNBOUND, false, false,
                           cvnId, ref))
    return false;
  (void)dsCvn_getSyncObj(cvnId)->permanentInFlight.add(r.usr.uid);
  return true;
}

bool in_flight(const dsCvnSyncObj& o, uint32_t globUID) {
  return o.permanentInFlight.contains(globUID);
}

// The next request of the site may be a provide: nothing in flight (a page held in the
// central queue counts as in flight) and nothing queued before the noted users.
bool provide_may_go(const dsCvnSyncObj& o) {
  return !o.requests.outstanding && o.requests.beforeMark() == 0;
}

}  // namespace

void dsPp_providePermanentUser(uint32_t globUID) {
  auto r = std::make_unique<DsPp>();
  if (dsQcnf_get_pp_by_uid(__FILE__, __LINE__, r.get(), globUID & 0xFFFF) != 0) {
    DS_MAJOR("unable to get qcnf pp by globUID[%05d]", static_cast<int>(globUID));
    SPY_LOG(dsLogKey, SPY_MAJOR | SPY_FLAG_EVENTLOG, "unable to provide permanent user to CVNs");
    return;
  }
  const uint32_t uid = r->usr.uid;
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    dsCvnSyncObj& o = dsDB_store()->sync[id];
    if (!o.valid) continue;
    if (o.connstate != DS_CONN_ACTIVE) {
      DS_TRACE(SPY_FUNC, ({.cvn = id, .guid = uid, .num = item(r->usr.number)}),
               "unable to provide permanent user to inactive CVNID[%03d]:  globUID[%05d]  "
               "NUM['%s']  related PPN[%05d]",
               static_cast<int>(id), static_cast<int>(uid), r->usr.number, r->usr.ppn);
      continue;
    }
    if (valid_id(dsUtl_findMapCvnGlobUID(id, uid).local)) continue;  // the site holds it
    // Noted already: it goes as the record stands when its turn comes. The first one
    // noted goes after the requests queued now.
    if (o.permanentToProvide.size() == 0) o.requests.mark();
    if (in_flight(o, uid) || !o.permanentToProvide.add(uid)) {
      DS_TRACE(SPY_FUNC, ({.cvn = id, .guid = uid}),
               "  permanent user already on its way to CVNID[%03d]:  globUID[%05d]",
               static_cast<int>(id), static_cast<int>(uid));
      continue;
    }
    if (provide_may_go(o)) (void)dsPp_provideNextPermanent(id);
  }
}

bool dsPp_provideNextPermanent(int64_t cvnId) {
  if (cvnId < 1 || cvnId > static_cast<int64_t>(DS_CVN_MAX)) return false;
  dsCvnSyncObj* o = dsCvn_getSyncObj(cvnId);
  if (!o || o->permanentToProvide.size() == 0 || !provide_may_go(*o)) return false;
  if (!o->valid || o->connstate != DS_CONN_ACTIVE) {
    // Read-only or gone meanwhile: the site's next pass finds what it lacks.
    o->permanentToProvide.clear();
    return false;
  }
  const auto id = static_cast<uint32_t>(cvnId);
  auto r = std::make_unique<DsPp>();
  uint32_t uid = 0;
  while (o->permanentToProvide.takeFirst(&uid)) {
    if (valid_id(dsUtl_findMapCvnGlobUID(id, uid).local) || in_flight(*o, uid)) continue;
    if (dsQcnf_get_pp_by_uid(__FILE__, __LINE__, r.get(), uid) != 0 || !permanent(*r)) {
      DS_TRACE(SPY_FUNC, ({.cvn = id, .guid = uid}),
               "  permanent user deleted or no longer permanent, not provided to CVNID[%03d]:  "
               "globUID[%05d]",
               static_cast<int>(id), static_cast<int>(uid));
      continue;
    }
    if (send_provide(*r, id)) return true;
  }
  return false;
}

void dsPp_pushMissedPermanentUsers(int64_t cvnId) {
  if (cvnId < 1 || cvnId > static_cast<int64_t>(DS_CVN_MAX)) return;
  dsCvnSyncObj* o = dsCvn_getSyncObj(cvnId);
  // A read-only site refuses every write: pushing would only repeat the refusals.
  if (!o || o->connstate != DS_CONN_ACTIVE) return;
  const DsIdMap* users = dsUtl_idMap(DsIdKind::usr, cvnId);
  const DsIdMap* devices = dsUtl_idMap(DsIdKind::dev, cvnId);
  const int64_t limit = o->maxUID;
  const int64_t nu = users ? users->count() : 0, nd = devices ? devices->count() : 0;
  // Users on their way count as held: the site's limit holds them too.
  const int64_t held =
      nu + static_cast<int64_t>(o->permanentInFlight.size() + o->permanentToProvide.size());
  if (held >= limit || nd >= limit) return;
  size_t n = static_cast<size_t>(std::min<int64_t>(limit - held, kPushAtOnce));
  // From the last entry: the list is in ascending order, the highest UIDs go first.
  const std::vector<uint32_t> ids = o->permanentUsers.ids();  // sending may not change it
  auto r = std::make_unique<DsPp>();
  for (auto it = ids.rbegin(); it != ids.rend() && n != 0; ++it) {
    const uint32_t uid = *it;
    if (!valid_id(uid) || in_flight(*o, uid) || o->permanentToProvide.contains(uid)) continue;
    if (dsQcnf_get_pp_by_uid(__FILE__, __LINE__, r.get(), uid) != 0)
      DS_MAJOR("unable to get qcnf pp by globUID[%05d]", static_cast<int>(uid));
    else
      (void)send_provide(*r, static_cast<uint32_t>(cvnId));
    --n;
  }
}

void dsPp_endPermanentInFlight(int64_t cvnId, uint32_t globUID) {
  dsCvnSyncObj* o = cvnId >= 1 && cvnId <= static_cast<int64_t>(DS_CVN_MAX)
                        ? dsCvn_getSyncObj(cvnId)
                        : nullptr;
  if (o) (void)o->permanentInFlight.remove(globUID);
}

void dsPp_permanentAnswered(int64_t cvnId, uint32_t ref, int code, const void* response) {
  if (ref >> 28 != kProvideKind) return;
  dsCvnSyncObj* o = dsCvn_getSyncObj(cvnId);
  const uint32_t uid = ref & 0xFFFFu;
  if (!o || !o->permanentInFlight.remove(uid)) return;
  if (code != 0) {
    DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .guid = uid}),
             "  permanent user not taken by CVNID[%03d] (%d):  globUID[%05d]; pushed again later",
             static_cast<int>(cvnId), code, static_cast<int>(uid));
    return;
  }
  // The site holds the user now; its local UID, when the answer names it, keeps the next
  // provide from sending a second copy before the site's record is read again.
  using U = QaclPPUserType_t;
  const auto* a = static_cast<const QaclSetPPResponse_t*>(response);
  if (a && dossSignalLength(response) >= sizeof *a &&
      Qacl::is_present(a->present, QaclSetPPResponse_t::BIT_user) &&
      Qacl::is_present(a->user.present, U::BIT_uid) &&
      Qacl::is_present(a->user.present, U::BIT_uidSec) && static_cast<uint32_t>(a->user.uidSec) == uid &&
      valid_id(a->user.uid))
    dsUtl_setMapUID(__FILE__, __LINE__, uid, cvnId, a->user.uid);
  dsPp_removeMissedPermanent(cvnId, uid);
}
