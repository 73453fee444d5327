// The DS/RH interlock on DS's side: RH's holding queries as RH registered them, the delay
// lists of records a roaming transaction holds and their replay on each tick, and the
// deletions RH orders from DS, which DS carries out with its identifier maps kept right.
#include "ds_rh.h"

#include <cstring>

#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "ds_store.h"

namespace {

DsRhQueries g_queries{};

bool valid_id(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }
bool valid_site(int64_t cvnId) { return cvnId >= 1 && cvnId <= static_cast<int64_t>(DS_CVN_MAX); }
bool has_text(const char* t) { return t && *t; }

// One answer of RH, traced: blocked at level 1, free at level 0.
uint32_t traced(uint32_t type, const DsSpyItems& items, const char* key) {
  const int level = type ? SPY_FUNC : SPY_INFO;
  if (spy_enabled(dsLogKey, level) && dsSpyFilter_check(items))
    spy_log(dsLogKey, level, "RH: test transaction %s:   >> %s", key,
            type ? "  ---> BLOCKED" : "goon");
  return type;
}

// The connected sites, ended by 0, as the requests "at sites" take them.
const int32_t* connected_sites(int32_t (&out)[DS_CVN_MAX + 1]) {
  uint32_t ids[DS_CVN_MAX + 1];
  const size_t n = dsCvn_connectedList(ids, DS_CVN_MAX + 1);
  for (size_t i = 0; i <= n; ++i) out[i] = static_cast<int32_t>(ids[i]);
  return out;
}

// Whether a request queued by DS writes the user `uid` or the device `ppn` (global ids,
// 0: none) at its site.
bool writes_global(const void* request, uint32_t uid, uint32_t ppn) {
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  auto user = [&](const U& u) {
    return uid != 0 && Qacl::is_present(u.present, U::BIT_uidSec) && u.uidSec == uid;
  };
  auto dev = [&](const D& d) {
    return ppn != 0 && Qacl::is_present(d.present, D::BIT_ppnSec) && d.ppnSec == ppn;
  };
  switch (dossSignalNo(request)) {
    case QACL_SETPP_REQ: {
      const auto& r = *static_cast<const QaclSetPPRequest_t*>(request);
      return (Qacl::is_present(r.present, QaclSetPPRequest_t::BIT_user) && user(r.user)) ||
             (Qacl::is_present(r.present, QaclSetPPRequest_t::BIT_pp) && dev(r.pp));
    }
    case QACL_SETPPUSER_REQ:
      return user(static_cast<const QaclSetPPUserRequest_t*>(request)->user);
    case QACL_SETPPDEV_REQ:
      return dev(static_cast<const QaclSetPPDevRequest_t*>(request)->pp);
    default:
      return false;
  }
}

// RH takes the user or device away from the site: DS's own writes of it queued there are
// void, and sent later they would land on whatever record the site gives its local id next.
void drop_writes(int64_t cvnId, uint32_t uid, uint32_t ppn) {
  if (!valid_site(cvnId)) return;
  const size_t n = dsDB_dropOwnRequests(
      cvnId, [=](const void* request) { return writes_global(request, uid, ppn); });
  if (n != 0)
    DS_TRACE(SPY_NORMAL, ({.cvn = cvnId, .gppn = ppn, .guid = uid}),
             "  CVNID[%03d] %d queued write(s) of UID[%05d] PPN[%05d] dropped: RH removes them "
             "from the site",
             static_cast<int>(cvnId), static_cast<int>(n), static_cast<int>(uid),
             static_cast<int>(ppn));
}

}  // namespace

void dsRh_registerQueries(const DsRhQueries* queries, XqId_t rhQueue) {
  g_queries = queries ? *queries : DsRhQueries{};
  dsDB.rhQueue = rhQueue;
}

bool dsRh_testCommand(int argc, char** argv, char* reply, size_t size) {
  reply[0] = '\0';
  return g_queries.testCommand && g_queries.testCommand(argc, argv, reply, size);
}

uint32_t dsRh_testTransGlobPPN(uint32_t globPPN) {
  const uint32_t t = g_queries.transByGlobPPN ? g_queries.transByGlobPPN(globPPN) : 0;
  char key[32];
  snprintf(key, sizeof key, "globPPN[%05d]", static_cast<int>(globPPN));
  return traced(t, {.gppn = globPPN}, key);
}

uint32_t dsRh_testTransGlobUID(uint32_t globUID) {
  const uint32_t t = g_queries.transByGlobUID ? g_queries.transByGlobUID(globUID) : 0;
  char key[32];
  snprintf(key, sizeof key, "globUID[%05d]", static_cast<int>(globUID));
  return traced(t, {.guid = globUID}, key);
}

uint32_t dsRh_testTransIpei(const char* ipei) {
  const uint32_t t = g_queries.transByIpei ? g_queries.transByIpei(ipei) : 0;
  char key[40];
  snprintf(key, sizeof key, "IPEI['%.16s']", ipei);
  return traced(t, {.ipei = ipei}, key);
}

uint32_t dsRh_testTransNumber(const char* number) {
  const uint32_t t = g_queries.transByNumber ? g_queries.transByNumber(number) : 0;
  char key[80];
  snprintf(key, sizeof key, "NUM['%.63s']", number);
  return traced(t, {.num = number}, key);
}

bool dsPp_isBlockedByRh(const DsRhIdentities& ids) {
  const char* ipei = ids.ipei[0];
  if (has_text(ipei) && dsRh_testTransIpei(ipei)) return true;
  if (has_text(ids.number) && dsRh_testTransNumber(ids.number)) return true;
  // Each id once, in the order given.
  auto ask = [](const uint32_t(&list)[4], uint32_t (*test)(uint32_t)) {
    for (size_t i = 0; i < 4; ++i) {
      if (!valid_id(list[i])) continue;
      bool seen = false;
      for (size_t j = 0; j < i; ++j) seen = seen || list[j] == list[i];
      if (!seen && test(list[i])) return true;
    }
    return false;
  };
  if (ask(ids.uid, dsRh_testTransGlobUID) || ask(ids.ppn, dsRh_testTransGlobPPN)) return true;
  const char* second = ids.ipei[1];
  return has_text(second) && !(has_text(ipei) && strcmp(ipei, second) == 0) &&
         dsRh_testTransIpei(second);
}

void dsPp_pushDelay(uint32_t action, int64_t cvnId, uint32_t id) {
  (void)dsDB_pushDelay(valid_site(cvnId) ? dsCvn_getSyncObj(cvnId) : nullptr, action, id);
}

void dsRh_replayDelayed(dsCvnSyncObj* obj) {
  const uint32_t cvnId = obj ? obj->cvnId : 0;
  dsDelayEntry e{};
  int32_t sites[DS_CVN_MAX + 1];
  // Only the entries there now: one the replay delays anew waits for the next tick.
  size_t left = obj ? obj->delays.size() : dsDB_store()->genericDelays.size();
  while (left-- > 0 && dsDB_popDelay(obj, &e) >= 0) {
    DS_TRACE(SPY_NORMAL, ({.cvn = obj ? static_cast<int64_t>(cvnId) : 0}),
             "replay for CVNID[%03d] of time[%ld]: %s ID[%05d]", static_cast<int>(cvnId),
             static_cast<long>(e.time_ms / 1000), dsDelay_actionName(e.action),
             static_cast<int>(e.id));
    switch (e.action) {
      case DS_DELAY_GET_PP_BY_LOC_UID:
        if (obj) {
          const dsIdMapEntry m = dsUtl_findMapCvnLocUID(cvnId, e.id);
          (void)dsQacl_sendGetPPReq(cvnId, e.id, cvnId << 16 | (m.global & 0xFFFF));
        }
        break;
      case DS_DELAY_GET_DEV_BY_LOC_PPN:
        if (obj) {
          const dsIdMapEntry m = dsUtl_findMapCvnLocPPN(cvnId, e.id);
          (void)dsQacl_sendGetPPDevPage(e.id, cvnId << 16 | (m.global & 0xFFFF), cvnId, true);
        }
        break;
      case DS_DELAY_GET_DEV_BY_GLOB_PPN:
        if (const dsGlobalDevEntry* d = dsDB_devEntry(e.id); d && d->ppn && d->ipei[0])
          (void)dsQacl_sendGetPPDevByIPEIReqAtSites(d->ipei, d->ppn, connected_sites(sites));
        break;
      case DS_DELAY_GET_USR_BY_GLOB_UID:
        if (const dsGlobalUsrEntry* u = dsDB_usrEntry(e.id); u && u->uid && u->number[0])
          (void)dsQacl_sendGetPPUserByNumberReqAtSites(u->number, u->uid | 0x80000000u,
                                                       connected_sites(sites));
        break;
      case DS_DELAY_DELETE_DEV_GLOB_PPN:
      case DS_DELAY_DELETE_USR_GLOB_PPN:
        // A site's own deletion: taken up once no transaction holds the record (the
        // handling asks again and delays it anew while one does).
        if (obj) dsPp_replayDeletion(cvnId, e.action, e.id);
        break;
      default:
        break;  // the entry is gone
    }
  }
}

// ---- deletions ordered by RH

namespace {

// What tells a device deletion from a user deletion: the index, the maps, the request
// and the texts.
struct Kind {
  const char* allSitesLine;
  const char* oneSiteLine;
  const char* noMapLine;
  const char* keyName;  // "IPEI" or "NUM"
  uint32_t (*globalByKey)(const char* key);
  dsIdMapEntry (*findGlob)(int64_t cvnId, int64_t global);
  dsIdMapEntry (*findLoc)(int64_t cvnId, int64_t local);
  int (*removeGlob)(int64_t cvnId, int64_t global, bool quiet);
  int (*removeAll)(int64_t global);
  bool (*sendDelete)(int64_t local, uint32_t ref, int64_t cvnId, const char* info);
  bool eventLog;  // a refused one-site order goes to the event log too
};

uint32_t dev_by_ipei(const char* ipei) { return dsDB_devByIpei(ipei); }
uint32_t usr_by_number(const char* number) {
  const auto* e = static_cast<const dsGlobalUsrEntry*>(dsDB_store()->usersByNumber->find(number));
  return e && valid_id(e->uid) ? e->uid : 0;
}

const Kind kDev{
    "unable to delete device ordered by RH for all CVNs: CVNID[%03d]: no valid identities "
    "supplied",
    "unable to delete device ordered by RH for CVNID[%03d]: no valid identities supplied",
    "unable to remove device maps ordered by delete from RH; no identities found for "
    "CVNID[%03d]: locPPN[%05d] globPPN[%05d] IPEI['%s']",
    "IPEI",
    dev_by_ipei,
    dsUtl_findMapCvnGlobPPN,
    dsUtl_findMapCvnLocPPN,
    dsUtl_removeMapGlobPPN,
    dsUtl_removeAllMapsGlobPPN,
    dsQacl_sendDeletePPDevReq,
    true,
};
const Kind kUsr{
    "unable to delete user ordered by RH for all CVNs: CVNID[%03d]: no valid identities "
    "supplied",
    "unable to delete user ordered by RH for CVNID[%03d]: no valid identities supplied",
    "unable to remove user maps ordered by delete from RH; no identities found for "
    "CVNID[%03d]: locUID[%05d] globUID[%05d] NUM['%s']",
    "NUM",
    usr_by_number,
    dsUtl_findMapCvnGlobUID,
    dsUtl_findMapCvnLocUID,
    dsUtl_removeMapGlobUID,
    dsUtl_removeAllMapsGlobUID,
    dsQacl_sendDeletePPUserReq,
    false,
};

int delete_ordered(const Kind& k, int64_t cvnId, uint32_t local, uint32_t global, const char* key,
                   bool fixed) {
  if (!valid_site(cvnId)) {
    if (!valid_id(global)) {
      if (!has_text(key)) {
        DS_MAJOR(k.allSitesLine, static_cast<int>(cvnId));
        return 0;
      }
      global = k.globalByKey(key);
      if (!global) return 0;
    }
    if (!fixed) {
      const DsStore* s = dsDB_store();
      for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
        const dsCvnSyncObj& o = s->sync[id];
        if (!o.valid || o.connstate != DS_CONN_ACTIVE) continue;
        const dsIdMapEntry m = k.findGlob(id, global);
        if (m.global && valid_id(m.local))
          (void)k.sendDelete(m.local, dsDB_recordAppRef(0x1, id, global), id, nullptr);
      }
    }
    (void)k.removeAll(global);
    return 1;
  }
  if (!valid_id(local)) {
    if (!valid_id(global)) global = has_text(key) ? k.globalByKey(key) : 0;
    if (!valid_id(global) && !has_text(key)) {
      DS_MAJOR(k.oneSiteLine, static_cast<int>(cvnId));
      if (k.eventLog)
        SPY_LOG(dsLogKey, SPY_MAJOR | SPY_FLAG_EVENTLOG,
                "unable to delete device ordered by RH: no valid identities supplied");
      return 0;
    }
    if (valid_id(global)) {
      const dsIdMapEntry m = k.findGlob(cvnId, global);
      if (!m.global || !valid_id(m.local)) {
        (void)k.removeGlob(cvnId, global, false);
        return 1;
      }
      local = m.local;
    }
  }
  if (valid_id(local)) {
    if (fixed)
      (void)dsDB_addSelfDeleted(DsSelfDeleted::devices, cvnId, local);
    else
      (void)k.sendDelete(local, dsDB_recordAppRef(0x3, static_cast<uint32_t>(cvnId), local), cvnId,
                         nullptr);
  }
  if (valid_id(global)) {
    (void)k.removeGlob(cvnId, global, false);
    return 1;
  }
  const dsIdMapEntry m = k.findLoc(cvnId, local);
  if (!m.global) {
    DS_MINOR(k.noMapLine, static_cast<int>(cvnId), static_cast<int>(local),
             static_cast<int>(global), has_text(key) ? key : "???");
    return 0;
  }
  (void)k.removeGlob(cvnId, m.global, false);
  return 1;
}

}  // namespace

int dsPp_deleteDevOrderedByRh(int64_t cvnId, uint32_t locPPN, uint32_t globPPN, const char* ipei,
                              bool fixed) {
  return delete_ordered(kDev, cvnId, locPPN, globPPN, ipei, fixed);
}

int dsPp_deleteUsrOrderedByRh(int64_t cvnId, uint32_t locUID, uint32_t globUID,
                              const char* number) {
  return delete_ordered(kUsr, cvnId, locUID, globUID, number, false);
}

void dsRh_deleteUsrFixed(int64_t cvnId, uint32_t locUID, uint32_t globUID, const char* number,
                         uint32_t locPPN, uint32_t globPPN, const char* ipei) {
  (void)dsPp_deleteUsrOrderedByRh(cvnId, locUID, globUID, number);
  (void)dsPp_deleteDevOrderedByRh(cvnId, locPPN, globPPN, ipei, true);
}

// What RH orders at a site goes before DS's own queued work there: each handler holds a
// DsQueueAhead.

// A held record is free once RH's queries stop naming it; the next replay takes it up.
void dsRh_transactionEnd(const DsRhTransactionEnd_t&) { const DsQueueAhead ahead; }

void dsRh_deleteDevRequest(const DsRhDeleteDevRequest_t& s) {
  const DsQueueAhead ahead;
  drop_writes(s.cvnId, 0, s.globPPN);
  (void)dsPp_deleteDevOrderedByRh(s.cvnId, s.locPPN, s.globPPN, s.ipei, false);
}

void dsRh_deleteUsrRequest(const DsRhDeleteUsrRequest_t& s) {
  const DsQueueAhead ahead;
  drop_writes(s.cvnId, s.globUID, 0);
  (void)dsPp_deleteUsrOrderedByRh(s.cvnId, s.locUID, s.globUID, s.number);
}

void dsRh_deleteUsrFixedRequest(const DsRhDeleteUsrFixedRequest_t& s) {
  const DsQueueAhead ahead;
  drop_writes(s.cvnId, s.globUID, s.globPPN);
  dsRh_deleteUsrFixed(s.cvnId, s.locUID, s.globUID, s.number, s.locPPN, s.globPPN, s.ipei);
}

// Queued centrally: the replay asks every connected site by the device's IPEI.
void dsRh_readDevRequest(const DsRhReadDevRequest_t& s) {
  const DsQueueAhead ahead;
  if (valid_id(s.globPPN)) dsPp_pushDelay(DS_DELAY_GET_DEV_BY_GLOB_PPN, 0, s.globPPN);
}

void dsRh_unrecognized(const DossSignal_t& s) {
  const DsQueueAhead ahead;
  DS_MINOR("                         %d unrecognized DS_RH signal", static_cast<int>(s.signo));
}
