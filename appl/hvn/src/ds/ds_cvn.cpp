// The sync records of the sites and the sync tick: each tick walks the sites in id order
// and moves each connected site's pass on by at most one request (site data, then pages
// of users, devices and conference rooms); the first pass after a connection runs one step
// a tick, later ones one step every DS_SLOW_SYNC_TICKS ticks.
#include "ds_cvn.h"

#include <atomic>
#include <utility>

#include "ds_cr.h"
#include "ds_internal.h"
#include "ds_pp.h"
#include "ds_rh.h"
#include "ds_store.h"

const hvn::settings::DurationSetting kDsTick{"ds_tick", 500, "data synchronisation tick"};

namespace {

const hvn::settings::DurationSetting kRequestTimeout{
    "ds_request_timeout", 10000,
    "data synchronisation: a site request unanswered this long is given up"};

// Ticks since the process started: counted on the DS task, read by tests and the dump.
std::atomic<int32_t> g_tickCount{0};
// A first pass found the budget of user pages spent in this tick, and in the last one.
bool g_firstPassWaiting = false;
bool g_firstPassWaited = false;

const char kBlank[] = "                         ";  // the 25 blanks that start trace lines

void set_last_counted(uint32_t cvnId, const char* what) {
  dsDB_setLastCountedRequestToCVN(cvnId);
  SPY_LOG(dsLogKey, SPY_INFO, "  dsDB_setLastCountedRequestToCVN( ):               %s CVNID[%03d]",
          what, static_cast<int>(cvnId));
}

// The first id past the end of a list: the site's limit when known, else the last id DS
// accepts (a site that reports no limit must not be paged from the start again).
uint32_t end_of_list(uint32_t limit) { return limit ? limit : DS_MAX_GLOBAL_ID; }

void restartCvnSync(dsCvnSyncObj* obj) {
  obj->syncStep = DS_STEP_NONE;
  obj->subObjectsReceived = 0;
  obj->lastRequestUID = obj->lastLocUID = 0;
  obj->lastRequestPPN = obj->lastLocPPN = 0;
  obj->lastRequestCR = obj->lastLocCR = -1;
  obj->roomsRunning = 0;
  obj->devicesDone = 0;
  SPY_LOG(dsLogKey, SPY_INFO, "%srestartCvnSync(CVNID[%03d])", kBlank, obj->cvnId);
}

void end_of_pass(dsCvnSyncObj* obj) {
  if (obj->roomsRunning) dsCr_searchUnknownRooms(obj->cvnId);
  obj->roomsRunning = 0;
  if (obj->passClean) {
    obj->confirmEpoch = obj->passEpoch;
    obj->confirmDue = 1;
  }
  obj->passClean = 0;
  restartCvnSync(obj);
  setSyncObj(obj, DS_STEP_SYNCED);
  obj->slow = 1;
  DS_TRACE(SPY_INFO, ({.cvn = obj->cvnId}), "%srestartWithSlowSync(CVNID[%03d])", kBlank,
           obj->cvnId);
}

// A page whose answer is still missing: true while the site waits for it; after
// DS_PAGE_WAIT_TICKS processed ticks the first expected id is given up.
template <class Id>
bool still_waiting(dsCvnSyncObj* obj, Id& last, Id requested, const char* what, const char* id) {
  if (!(last < requested)) return false;
  if (++obj->ticksWaiting <= DS_PAGE_WAIT_TICKS) return true;
  dsDB_passNotClean(obj->cvnId);  // the page's records went unseen
  DS_MINOR("%s missing after %d ticks from CVNID[%03d] ; expect %s[%05d] and above", what,
           obj->ticksWaiting, obj->cvnId, id, static_cast<int>(last + 1));
  ++last;
  return false;
}

void room_step(dsCvnSyncObj* obj) {
  obj->devicesDone = 1;
  obj->devicesRunning = 0;
  DS_TRACE(SPY_INFO, ({.cvn = obj->cvnId}), "%sGetNextConfRooms(CVNID[%03d])", kBlank, obj->cvnId);
  if (obj->maxCR == 0) return end_of_pass(obj);
  setSyncObj(obj, DS_STEP_ROOMS);
  obj->roomsRunning = 1;
  if (still_waiting(obj, obj->lastLocCR, obj->lastRequestCR, "getConfRoomResponse", "CRID")) return;
  if (obj->lastLocCR == -1) dsDB_startRoomCount(obj);  // the pass's first room page
  const int32_t start = obj->lastLocCR + 1;
  if (static_cast<uint32_t>(start) > obj->maxCR) return end_of_pass(obj);
  if (!dsQacl_sendGetConferenceRoomPage(start, obj->cvnId, false)) return end_of_pass(obj);
  obj->ticksWaiting = 0;
  obj->lastRequestCR = start;
}

void device_step(dsCvnSyncObj* obj) {
  obj->usersRunning = 0;
  DS_TRACE(SPY_INFO, ({.cvn = obj->cvnId}), "%sGetNextDevs(CVNID[%03d])", kBlank, obj->cvnId);
  setSyncObj(obj, DS_STEP_DEVICES);
  obj->devicesRunning = 1;
  if (still_waiting(obj, obj->lastLocPPN, obj->lastRequestPPN, "getDeviceResponse", "PPN")) return;
  const uint32_t start = obj->lastLocPPN + 1;
  if (obj->maxPPN && start > obj->maxPPN) return room_step(obj);
  // Device pages are held to no budget: one at a time per site is enough.
  if (!dsQacl_sendGetPPDevPage(start, dsDB_countedAppRef(obj->cvnId), obj->cvnId, false))
    return room_step(obj);
  obj->ticksWaiting = 0;
  obj->lastRequestPPN = start;
}

void user_step(dsCvnSyncObj* obj) {
  DS_TRACE(SPY_INFO, ({.cvn = obj->cvnId}), "%sGetNextUsrs(CVNID[%03d])", kBlank, obj->cvnId);
  if (obj->syncStep <= DS_STEP_SITE_READY) {
    obj->devicesDone = 0;
    dsDB_copyPermanentUsersToSite(obj);
  }
  if (obj->lastRequestUID == 0 && obj->lastLocUID == 0) {
    // The pass's first user page is still to leave.
    obj->passEpoch = dsDB_tombEpoch();
    obj->passClean = 1;
  }
  setSyncObj(obj, DS_STEP_USERS);
  obj->usersRunning = 1;
  if (still_waiting(obj, obj->lastLocUID, obj->lastRequestUID, "getUserResponse", "UID")) return;
  const uint32_t start = obj->lastLocUID + 1;
  const bool past_limit = obj->maxUID && start > obj->maxUID;
  // The shared budget of user pages, taken in turn: sites below the last counted one wait
  // until the walk has passed the last connected site. First passes go before the slow
  // passes of sites already through theirs: after a tick whose budget ran out before a
  // first pass had its page, a slow pass's page waits for its next period.
  if (!past_limit) {
    const bool spent = dsDB_requestBudgetUsed() || dsDB_getPPQueueLength() > 2;
    const bool own = dsDB_queued(obj->cvnId) || dsDB_outstanding(obj->cvnId);
    if (!obj->slow && spent && !own) g_firstPassWaiting = true;
    if (spent || own || obj->cvnId < dsDB_lastCountedSite() || (obj->slow && g_firstPassWaited))
      return;
  }
  // A page beyond the last id is not built: the users are done.
  if (past_limit ||
      !dsQacl_sendGetPPUserPage(start, dsDB_countedAppRef(obj->cvnId), obj->cvnId, false)) {
    return device_step(obj);
  }
  obj->ticksWaiting = 0;
  obj->lastRequestUID = start;
}

// A request in flight for longer than ds_request_timeout is given up, so that one lost
// answer does not stall the site until it reconnects; its late answer is then of an
// earlier generation and dropped.
void time_out(dsCvnSyncObj* obj, uint64_t now, uint64_t timeout) {
  if (!obj->requests.outstanding || !obj->inFlight || now - obj->sentMs < timeout) return;
  DS_MINOR("CVNID[%03d] request [%08X] unanswered after %llu ms: given up", obj->cvnId,
           obj->sentRef, static_cast<unsigned long long>(now - obj->sentMs));
  obj->generation = (obj->generation + 1) & DS_REF_GEN_MASK;
  obj->inFlight = 0;
  obj->requests.outstanding = false;
  dsDB_passNotClean(obj->cvnId);
  dsPp_permanentAnswered(obj->cvnId, obj->sentRef, -1, nullptr);
  dsQacl_sendNextRequest(obj->cvnId);
}

// One connected site's turn in the tick.
void sync_site(dsCvnSyncObj* obj) {
  // The queue's count first: taking from it reads the clock, for each of 500 sites a tick.
  if (!obj->requests.outstanding &&
      (obj->requests.count() != 0 || obj->permanentToProvide.size() != 0))
    dsQacl_sendNextRequest(obj->cvnId);
  dsDB_refreshMissing(obj);
  if (obj->delays.size() != 0) dsRh_replayDelayed(obj);
  if (obj->ticksUntilNextSync != 0) --obj->ticksUntilNextSync;
  // Only a site with permanent users still to push has work here (an idle tick of an
  // installation without them reads no site's maps).
  if (g_tickCount % 4 == 0 && (obj->slow || obj->devicesDone) && obj->permanentUsers.size() != 0)
    dsPp_pushMissedPermanentUsers(obj->cvnId);
  if (obj->ticksUntilNextSync != 0) return;
  if (obj->slow) {
    obj->ticksUntilNextSync = DS_SLOW_SYNC_TICKS;
    SPY_LOG(dsLogKey, SPY_INFO, "%suse slow sync for CVN ID [%d]", kBlank, obj->cvnId);
    return user_step(obj);  // a page held back by the budget waits for the next period
  }
  switch (obj->syncStep) {
    case DS_STEP_NONE:
      SPY_LOG(dsLogKey, SPY_NORMAL, "%sget CVN data from ID [%d]", kBlank, obj->cvnId);
      (void)dsQacl_sendLimitsReq(obj->cvnId);
      (void)dsQacl_sendGetPARKReq(obj->cvnId);
      (void)dsQacl_sendGetSystemNameReq(obj->cvnId);
      return setSyncObj(obj, DS_STEP_SITE_DATA);
    case DS_STEP_SITE_DATA:
      return;  // the three answers are awaited
    default:
      SPY_LOG(dsLogKey, SPY_INFO, "%sCVN data already requested from CVN ID [%d]", kBlank,
              obj->cvnId);
      return user_step(obj);
  }
}

bool connected(const dsCvnSyncObj& obj) {
  return obj.valid && (obj.connstate == DS_CONN_ACTIVE || obj.connstate == DS_CONN_READONLY);
}

}  // namespace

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

dsCvnSyncObj* dsCvn_getConnected(int64_t cvnId) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(cvnId);
  return obj && connected(*obj) ? obj : nullptr;
}

uint32_t dsCvn_highestConnected() {
  const DsStore* s = dsDB_store();
  for (uint32_t id = DS_CVN_MAX; s && id >= 1; --id)
    if (connected(s->sync[id])) return id;
  return 0;
}

uint32_t dsCvn_connectedByPari(const uint8_t key[4]) {
  const DsStore* s = dsDB_store();
  if (!s) return 0;
  const auto* obj = static_cast<const dsCvnSyncObj*>(s->sitesByPari->find(key));
  return obj && connected(*obj) ? obj->cvnId : 0;
}

size_t dsCvn_connectedList(uint32_t* out, size_t capacity) {
  const DsStore* s = dsDB_store();
  size_t n = 0;
  for (uint32_t id = 1; s && id <= DS_CVN_MAX && n + 1 < capacity; ++id)
    if (connected(s->sync[id])) out[n++] = id;
  if (capacity) out[n] = 0;
  return n;
}

void dsCvnSyncObj_reset(uint32_t cvnId) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(cvnId);
  if (!obj) return;
  DsStore* s = dsDB_store();
  if (s->sitesByPari->find(obj->pari + 1) == obj) (void)s->sitesByPari->remove(obj->pari + 1);
  // The lists stay; the record, its queued requests with it, starts over. The generation
  // moves on: answers to the requests sent before belong to no cycle any more.
  DsIdList permanentUsers = std::move(obj->permanentUsers);
  DsDelayList delays = std::move(obj->delays);
  DsKeyList keys = std::move(obj->keys);
  const uint8_t generation = (obj->generation + 1) & DS_REF_GEN_MASK;
  *obj = dsCvnSyncObj{};
  obj->cvnId = cvnId;
  obj->generation = generation;
  obj->permanentUsers = std::move(permanentUsers);
  obj->delays = std::move(delays);
  obj->keys = std::move(keys);
  obj->requests.reserve(DsRequestQueue::kGrowth);
}

void setSyncObj(dsCvnSyncObj* obj, uint32_t step) {
  if (obj->syncStep == DS_STEP_SYNCED || obj->syncStep == step) return;
  DS_TRACE(SPY_INFO, ({.cvn = obj->cvnId}), "%ssetSyncObj(CVNID[%03d]) obj: %d => %d", kBlank,
           obj->cvnId, obj->syncStep, step);
  obj->syncStep = step;
}

void setReceivedSubObjectState(uint32_t cvnId, uint32_t bit) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(cvnId);
  if (!obj) return;
  obj->subObjectsReceived |= bit;
  DS_TRACE(SPY_INFO, ({.cvn = cvnId}), "%ssetReceivedSubObjectState(CVNID[%03d]) flag=%08X", kBlank,
           cvnId, obj->subObjectsReceived);
  if (obj->subObjectsReceived == DS_SUB_ALL) setSyncObj(obj, DS_STEP_SITE_READY);
}

void setCvnSyncLastLocalID(uint32_t cvnId, int64_t id, int64_t secondId, uint32_t kind) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(cvnId);
  if (!obj) return;
  DS_TRACE(SPY_INFO, ({.cvn = cvnId}),
           "  setCvnSyncLastLocalID(CVNID[%03d] idType[%d] id[%05d] devid[%05d]", cvnId, kind,
           static_cast<int>(id), static_cast<int>(secondId));
  auto pp = [](int64_t v, uint32_t limit) {
    return v >= 1 && v <= DS_MAX_GLOBAL_ID ? static_cast<uint32_t>(v) : end_of_list(limit);
  };
  switch (kind) {
    case DS_LAST_UID:
      obj->lastLocUID = pp(id, obj->maxUID);
      break;
    case DS_LAST_PPN:
      obj->lastLocPPN = pp(id, obj->maxPPN);
      break;
    case DS_LAST_UID_PPN:
      obj->lastLocUID = pp(id, obj->maxUID);
      obj->lastLocPPN = pp(secondId, obj->maxPPN);
      break;
    case DS_LAST_CR:
      obj->lastLocCR = static_cast<uint64_t>(id) <= DS_MAX_ROOMS - 1
                           ? static_cast<int32_t>(id)
                           : static_cast<int32_t>(obj->maxCR);
      break;
    default:
      break;
  }
}

void dsCvn_syncTick() {
  DsStore* s = dsDB_store();
  if (dsDB.stopped || !s) return;
  const bool rebuild = ++g_tickCount % 20 == 1;
  g_firstPassWaited = std::exchange(g_firstPassWaiting, false);
  if (s->genericDelays.size() != 0) dsRh_replayDelayed(nullptr);
  if (rebuild) dsDB_rebuildPermanentUsers();
  dsDB_dropExpired();
  dsQacl_maintainAllCVNsRequestQueue();
  const uint64_t now = dsDB_now();
  const auto timeout = static_cast<uint64_t>(kRequestTimeout.ms());
  uint32_t lastProcessed = 0;
  bool confirmed = false, anySite = false;
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    dsCvnSyncObj* obj = &s->sync[id];
    anySite = anySite || obj->valid;
    time_out(obj, now, timeout);
    if (!connected(*obj)) {
      if (dsDB_lastCountedSite() == id) set_last_counted(id + 1, "set to");
      continue;
    }
    lastProcessed = id;
    sync_site(obj);
    if (obj->confirmDue && !dsDB_queued(id) && !dsDB_outstanding(id)) {
      obj->confirmDue = 0;
      obj->confirmedEpoch = obj->confirmEpoch;
      confirmed = true;
    }
  }
  // Without a site in the configuration no site holds a deleted record.
  const bool held = dsDB_tombstones(DsTombKind::users) + dsDB_tombstones(DsTombKind::devices) > 0;
  if (confirmed || (!anySite && held)) (void)dsDB_dropConfirmedTombstones();
  // The turn starts again from the first site once the walk has passed the last connected
  // one, and also after a tick that left budget over: every site past the mark had its
  // chance, and a mark kept then would hold the sites below it back for good (slow passes
  // count a page now and then, so the walk may never pass the last site).
  const uint32_t last = dsDB_lastCountedSite();
  if (last != 0 && (last >= lastProcessed || !dsDB_requestBudgetUsed()))
    set_last_counted(0, "reset to INVALID_CVN ");
}

int32_t dsCvn_tickCount() { return g_tickCount; }
