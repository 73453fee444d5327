// The DS store and its accessors.
#include "ds_store.h"

#include <algorithm>
#include <cstring>

#include "ds_internal.h"
#include "qcnf_journal.h"
#include "qcnf_pp_query.h"

namespace {

// Null before dsDB_init and after dsDB_free. Functions that read it must test it first; the public
// accessors then answer with null, 0, false or -1, or do nothing.
std::unique_ptr<DsStore> g_store;
DsIdList g_globalPermanentUsers;  // outlives the store: reused by the next init
// Whether a user entry or the global list may have changed since the list was last rebuilt
// from the entries: a rebuild with nothing changed would give the same list, so an idle
// tick leaves the 50,000 entries unread.
bool g_permanentStale = true;
DsClockFn g_clock = nullptr;
int32_t g_breakCountdown = 0;  // console and DS task, both under "DS"

// The argument is 64 bits wide so that a negative or oversized id is refused before it becomes an
// index. Slot 0 exists in the site tables but is no site.
bool valid_site(int64_t cvnId) { return cvnId >= 1 && cvnId <= DS_CVN_MAX; }

// The site's record, or NULL (quietly) for an id out of range or no store.
dsCvnSyncObj* site_or_null(int64_t cvnId) {
  return g_store && valid_site(cvnId) ? &g_store->sync[cvnId] : nullptr;
}

DsPairList* self_deleted(DsSelfDeleted list) {
  if (!g_store) return nullptr;
  return list == DsSelfDeleted::users ? &g_store->selfDeletedUsers : &g_store->selfDeletedDevices;
}

// The key of an index: a field of the element, from its byte `skip` on.
template <class T, auto Field, size_t skip = 0>
const void* key_of(const void* element) {
  // The result points into the element itself, so no copy of the key is made, and writing to the
  // field changes the key in place. A skip of 1 starts at the second byte, as for pari below.
  return &(static_cast<const T*>(element)->*Field)[skip];
}

template <class T>
std::unique_ptr<T[]> zeroed(size_t n) {
  // The empty parentheses value-initialise the array; without them plain fields would hold
  // leftover memory.
  return std::unique_ptr<T[]>(new T[n]());
}

}  // namespace

DsStore* dsDB_store() { return g_store.get(); }
DsIdList& dsDB_globalPermanentUsers() {
  // The caller gets a list it can change, so the next rebuild must not trust it. The mark is set
  // at this call only: a change made later through a kept reference, after a rebuild, would go
  // unnoticed.
  g_permanentStale = true;
  return g_globalPermanentUsers;
}

// Builds an empty store in place of any earlier one, so pointers into the old store are dead
// afterwards. The clock and the global permanent-user list are kept.
void dsDB_init() {
  dsQacl_dropHeld();
  g_store = std::make_unique<DsStore>();
  // The list still holds ids from the previous store, so the first rebuild has to read the new
  // entries.
  g_permanentStale = true;
  DsStore& s = *g_store;
  // Sites, devices and users are indexed directly by their id, which starts at 1, hence the extra
  // slot. Room ids start at 0, so their tables have exactly DS_MAX_ROOMS slots.
  s.sync = std::make_unique<dsCvnSyncObj[]>(DS_CVN_MAX + 1);
  s.devices = zeroed<dsGlobalDevEntry>(DS_MAX_GLOBAL_ID + 1);
  s.users = zeroed<dsGlobalUsrEntry>(DS_MAX_GLOBAL_ID + 1);
  s.rooms = zeroed<dsGlobalCrEntry>(DS_MAX_ROOMS);
  // Allocated without zeroing, because the loop below fills each slot.
  s.crMap = std::unique_ptr<dsCrMapEntry[]>(new dsCrMapEntry[DS_MAX_ROOMS]);
  for (uint32_t id = 0; id < DS_MAX_ROOMS; ++id) s.crMap[id] = {-1, -1, 0};
  s.idMaps = std::make_unique<DsSiteMaps[]>(DS_CVN_MAX + 1);
  // The key indexes point into the entry tables and the sync records.
  s.sitesByPari =
      std::make_unique<dsAvlTree>(key_of<dsCvnSyncObj, &dsCvnSyncObj::pari, 1>, dsAvl_comparePari);
  s.devicesByIpei = std::make_unique<dsAvlTree>(key_of<dsGlobalDevEntry, &dsGlobalDevEntry::ipei>,
                                                dsAvl_compareText);
  s.usersByNumber = std::make_unique<dsAvlTree>(key_of<dsGlobalUsrEntry, &dsGlobalUsrEntry::number>,
                                                dsAvl_compareText);
  s.roomsByNumber = std::make_unique<dsAvlTree>(key_of<dsGlobalCrEntry, &dsGlobalCrEntry::number>,
                                                dsAvl_compareText);
  // The reset is given only an id, so it comes last, when g_store and its tables are in place.
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) dsCvnSyncObj_reset(id);
}

void dsDB_free() {
  // Every queued request signal, list and index goes with the store.
  g_store.reset();
}

void dsDB_setClock(DsClockFn fn) { g_clock = fn; }
// Without a clock of its own, or after dsDB_setClock(nullptr), DS runs on the monotonic clock. The
// times that this file puts on list and queue entries come from here, so a replaced clock moves
// them all together.
uint64_t dsDB_now() { return g_clock ? g_clock() : dossGetMonotonicMs64(); }

// ---- tombstones

namespace {

// The vector is kept sorted by id. The result is the first entry with an id not below the wanted
// one, so a caller must still compare the id; if it differs, this is the place to insert.
std::vector<DsTombstone>::iterator tomb_slot(std::vector<DsTombstone>& v, uint32_t id) {
  return std::lower_bound(v.begin(), v.end(), id,
                          [](const DsTombstone& t, uint32_t i) { return t.id < i; });
}

char tomb_kind(DsTombKind kind) { return kind == DsTombKind::users ? 'U' : 'D'; }

// In DS's table only; the store keeps its own copy that outlives the process.
void put_tombstone(DsTombKind kind, uint32_t id, uint64_t hash) {
  // The callers have already checked that there is a store.
  auto& v = g_store->tombstones[static_cast<int>(kind)];
  auto it = tomb_slot(v, id);
  // A repeated deletion of the same id also takes a new epoch. If a site had confirmed up to 7 and
  // the entry is renewed as 8, the entry stays until that site confirms again.
  const uint64_t epoch = ++g_store->tombEpoch;
  if (it != v.end() && it->id == id)
    *it = DsTombstone{id, hash, epoch};
  else
    v.insert(it, DsTombstone{id, hash, epoch});
}

}  // namespace

// Keeps a hash of the key and not its text, in DS's table and in the journal. Without a key there
// would be nothing to tell a later record under the same id apart, so such a call is ignored.
void dsDB_addTombstone(DsTombKind kind, uint32_t id, const char* key) {
  if (!g_store || id < 1 || id > DS_MAX_GLOBAL_ID || !key || !*key) return;
  const uint64_t hash = qcnf_journal_tomb_key(key);
  put_tombstone(kind, id, hash);
  qcnf_journal_tombstone(tomb_kind(kind), id, hash);
}

// Fills the table from the journal without writing back to it. The epochs are not read from there;
// each record gets a new one from this store's counter.
void dsDB_loadTombstones() {
  if (!g_store) return;
  size_t n = 0;
  for (const QcnfTombstone& t : qcnf_journal_tombstones()) {
    // An id out of range is skipped and not counted; the rest are still loaded.
    if (t.id < 1 || t.id > DS_MAX_GLOBAL_ID) continue;
    put_tombstone(t.kind == 'U' ? DsTombKind::users : DsTombKind::devices, t.id, t.key);
    ++n;
  }
  if (n > 0)
    SPY_LOG(dsLogKey, SPY_NORMAL, "%zu records of central deletions taken from the store", n);
}

// Asks whether this id was deleted while it belonged to this key. The same id with another key is
// a different record and gives false.
bool dsDB_isTombstone(DsTombKind kind, uint32_t id, const char* key) {
  if (!g_store || !key || !*key) return false;
  auto& v = g_store->tombstones[static_cast<int>(kind)];
  auto it = tomb_slot(v, id);
  const uint64_t want = qcnf_journal_tomb_key(key);
  // An entry in DS's own table settles the matter, even when the key differs; the journal is asked
  // only when the id is missing here.
  if (it != v.end() && it->id == id) return it->key == want;
  // The store records a deletion with the erasure itself: DS may not have heard of it yet.
  if (qcnf_journal_tomb_of(tomb_kind(kind), id) != want) return false;
  // Taken into the table, so that the next question is answered here and
  // dsDB_dropConfirmedTombstones can find it.
  put_tombstone(kind, id, want);
  return true;
}

// Removes the record by id alone, whatever its key, so the id is no longer held to be deleted.
void dsDB_removeTombstone(DsTombKind kind, uint32_t id) {
  if (!g_store) return;
  auto& v = g_store->tombstones[static_cast<int>(kind)];
  auto it = tomb_slot(v, id);
  if (it != v.end() && it->id == id) v.erase(it);
  // The store may hold one DS has not heard of yet (it records each erasure itself).
  qcnf_journal_tombstone(tomb_kind(kind), id, 0);
}

uint64_t dsDB_tombEpoch() { return g_store ? g_store->tombEpoch : 0; }

void dsDB_passNotClean(int64_t cvnId) {
  if (dsCvnSyncObj* obj = g_store && valid_site(cvnId) ? &g_store->sync[cvnId] : nullptr) {
    obj->passClean = 0;
    obj->confirmDue = 0;
  }
}

// Drops the records that every valid site has confirmed. The lowest confirmed epoch counts: with
// sites at 5 and 9, records of epochs 4 and 5 go and 6 stays. With no valid site the limit stays
// at UINT64_MAX and all records go.
size_t dsDB_dropConfirmedTombstones() {
  if (!g_store) return 0;
  // A site of the configuration that never confirmed may hold any of them.
  uint64_t confirmed = UINT64_MAX;
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id)
    if (g_store->sync[id].valid) confirmed = std::min(confirmed, g_store->sync[id].confirmedEpoch);
  size_t dropped = 0;
  for (DsTombKind kind : {DsTombKind::users, DsTombKind::devices}) {
    auto& v = g_store->tombstones[static_cast<int>(kind)];
    // remove_if calls the test exactly once for each entry, so the journal call and the count
    // inside it happen once. It also keeps the order of the remaining entries, which tomb_slot's
    // binary search depends on.
    auto keep = std::remove_if(v.begin(), v.end(), [&](const DsTombstone& t) {
      if (t.epoch > confirmed) return false;
      qcnf_journal_tombstone(tomb_kind(kind), t.id, 0);
      ++dropped;
      return true;
    });
    v.erase(keep, v.end());
  }
  if (dropped > 0)
    SPY_LOG(dsLogKey, SPY_NORMAL, "%zu records of central deletions dropped: every site confirmed",
            dropped);
  return dropped;
}

size_t dsDB_tombstones(DsTombKind kind) {
  return g_store ? g_store->tombstones[static_cast<int>(kind)].size() : 0;
}

// ---- global entries

dsGlobalDevEntry* dsDB_devEntry(int64_t ppn) {
  // Slot 0 exists in the table but is not a valid id, so it gives null.
  return g_store && ppn >= 1 && ppn <= DS_MAX_GLOBAL_ID ? &g_store->devices[ppn] : nullptr;
}
dsGlobalUsrEntry* dsDB_usrEntry(int64_t uid) {
  if (!g_store || uid < 1 || uid > DS_MAX_GLOBAL_ID) return nullptr;
  g_permanentStale = true;  // the caller may change it
  return &g_store->users[uid];
}
dsGlobalCrEntry* dsDB_crEntry(int64_t id) {
  // Unlike devices and users, room 0 is valid, and DS_MAX_ROOMS itself is already outside.
  return g_store && id >= 0 && id < DS_MAX_ROOMS ? &g_store->rooms[id] : nullptr;
}

void dsDB_rebuildPermanentUsers() {
  // Does nothing unless something asked for write access since the last run, which makes a call on
  // an idle tick cheap.
  if (!g_store || !g_permanentStale) return;
  g_permanentStale = false;
  g_globalPermanentUsers.clear();
  for (uint32_t uid = 1; uid <= DS_MAX_GLOBAL_ID; ++uid) {
    // Read straight from the table: dsDB_usrEntry would set the stale mark again, and each tick
    // would then read all entries.
    const dsGlobalUsrEntry& u = g_store->users[uid];
    // An entry without a UID is free, whatever its flags say.
    if (u.uid >= 1 && u.uid <= DS_MAX_GLOBAL_ID && (u.flags & DS_USR_PERMANENT))
      g_globalPermanentUsers.append(u.uid);
  }
  g_store->permanentUsersCounted = static_cast<int32_t>(g_globalPermanentUsers.size());
}

// ---- permanent-user lists

namespace {
// An id that is no site, such as 0, selects the global list. Only that case sets the stale mark,
// since the rebuild does not touch the sites' lists.
DsIdList& permanent_list(int64_t cvnId) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  if (obj) return obj->permanentUsers;
  g_permanentStale = true;
  return g_globalPermanentUsers;
}
}  // namespace

bool dsDB_addPermanentUser(int64_t cvnId, uint32_t uid) { return permanent_list(cvnId).add(uid); }

bool dsDB_removePermanentUser(int64_t cvnId, uint32_t uid) {
  return permanent_list(cvnId).remove(uid);
}

bool dsDB_removePermanentUserEverywhere(uint32_t uid) {
  // In the loop, remove stands left of the ||, so that a hit at one site does not skip the removal
  // at the next.
  bool found = false;
  // Every list is visited: a UID pending at several sites leaves them all.
  for (uint32_t id = 1; g_store && id <= DS_CVN_MAX; ++id)
    found = g_store->sync[id].permanentUsers.remove(uid) || found;
  g_permanentStale = true;
  // The removal is again the left operand, so the global list is cleaned even when a site's list
  // already had the id.
  return g_globalPermanentUsers.remove(uid) || found;
}

// Gives read access only and so leaves the stale mark alone, unlike permanent_list.
const DsIdList& dsDB_permanentUsers(int64_t cvnId) {
  const dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj ? obj->permanentUsers : g_globalPermanentUsers;
}

void dsDB_copyPermanentUsersToSite(dsCvnSyncObj* obj) {
  // Replaces the site's list completely; ids that were pending only there are gone.
  if (obj) obj->permanentUsers = g_globalPermanentUsers;
}

// ---- rooms seen

void dsDB_startRoomCount(dsCvnSyncObj* obj) {
  // Starts a new count of the rooms a site reports. The result of the finished count is saved
  // first, then the seen marks of the site's rooms are cleared and the rooms are counted again.
  if (!obj || !g_store) return;
  // Only a finished count gives a true result: 10 assigned and 8 seen leave 2 missing. When a
  // count is restarted halfway, the figure from the last finished one stays. The casts let the
  // difference go below zero.
  if (!obj->roomsRunning)
    obj->roomsMissing =
        static_cast<int32_t>(obj->roomsAssigned) - static_cast<int32_t>(obj->roomsSeen);
  obj->roomsRunning = 1;
  // The site's rooms are those the room id map names it for.
  uint32_t assigned = 0;
  for (uint32_t g = 0; g < DS_MAX_ROOMS; ++g) {
    if (g_store->crMap[g].cvnId != static_cast<int32_t>(obj->cvnId)) continue;
    // Cannot be null here, as the store exists and g is below DS_MAX_ROOMS.
    dsDB_crEntry(g)->seen = 0;
    ++assigned;
  }
  obj->roomsAssigned = assigned;
  obj->roomsSeen = 0;
}

void dsDB_markRoomSeen(int64_t cvnId, uint32_t roomId) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  dsGlobalCrEntry* room = dsDB_crEntry(roomId);
  if (!obj || !room) return;
  // A room counts only the first time, so a repeated report does not raise roomsSeen.
  if (!room->seen) ++obj->roomsSeen;
  room->seen = 1;
}

bool dsDB_roomSeen(uint32_t roomId) {
  const dsGlobalCrEntry* room = dsDB_crEntry(roomId);
  return room && room->seen;
}

uint32_t dsDB_roomsSeen(int64_t cvnId) {
  const dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj ? obj->roomsSeen : 0;
}

void dsDB_oneRoomLess(int64_t cvnId) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  // The counter is unsigned, so going below 0 would wrap to a huge number.
  if (obj && obj->roomsSeen > 0) --obj->roomsSeen;
}

void dsDB_refreshMissing(dsCvnSyncObj* obj) {
  if (!obj) return;
  // While a count is running the figure is left alone: with 10 assigned and 3 seen so far, it
  // would claim 7 missing rooms. The pending users are held back in the same way by their own
  // flag.
  if (!obj->roomsRunning)
    obj->roomsMissing =
        static_cast<int32_t>(obj->roomsAssigned) - static_cast<int32_t>(obj->roomsSeen);
  if (!obj->usersRunning)
    obj->permanentUsersPending = static_cast<int32_t>(obj->permanentUsers.size());
}

// ---- self-deleted records and expected events

bool dsDB_addSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId) {
  DsPairList* l = self_deleted(list);
  return l && valid_site(cvnId) && l->add(static_cast<uint32_t>(cvnId), localId, dsDB_now());
}

// Notes the deletion with kPending in the place of a time; dsDB_startSelfDeleted passes the real
// time later.
bool dsDB_addSelfDeletedPending(DsSelfDeleted list, int64_t cvnId, uint32_t localId) {
  DsPairList* l = self_deleted(list);
  return l && valid_site(cvnId) &&
         l->add(static_cast<uint32_t>(cvnId), localId, DsPairList::kPending);
}

void dsDB_startSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId) {
  if (DsPairList* l = self_deleted(list); l && valid_site(cvnId))
    (void)l->start(static_cast<uint32_t>(cvnId), localId, dsDB_now());
}

bool dsDB_findSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId) {
  const DsPairList* l = self_deleted(list);
  return l && valid_site(cvnId) && l->find(static_cast<uint32_t>(cvnId), localId);
}

bool dsDB_removeSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId) {
  DsPairList* l = self_deleted(list);
  return l && valid_site(cvnId) && l->remove(static_cast<uint32_t>(cvnId), localId) != 0;
}

// Clears the site's notes from both lists, users and devices.
void dsDB_removeSelfDeletedOfSite(int64_t cvnId) {
  if (!g_store || !valid_site(cvnId)) return;
  g_store->selfDeletedUsers.removeSite(static_cast<uint32_t>(cvnId));
  g_store->selfDeletedDevices.removeSite(static_cast<uint32_t>(cvnId));
}

void dsDB_expectEvent(const uint32_t v[4]) {
  if (g_store) g_store->expectedEvents.add(v, dsDB_now());
}

bool dsDB_consumeExpectedEvent(const uint32_t v[4]) {
  return g_store && g_store->expectedEvents.consume(v);
}

const hvn::settings::DurationSetting kDsSelfDelKeep{
    "ds_selfdel_keep", 500000, "data synchronisation: age of its notes on own deletions"};

void dsDB_dropExpired() {
  if (!g_store) return;
  // One time and one age limit are used for all three lists, so they are cut at the same point.
  const uint64_t now = dsDB_now();
  const auto keep = static_cast<uint64_t>(kDsSelfDelKeep.ms());
  g_store->selfDeletedUsers.dropExpired(now, keep);
  g_store->selfDeletedDevices.dropExpired(now, keep);
  g_store->expectedEvents.dropExpired(now, keep);
}

// ---- delay lists

bool dsDB_pushDelay(dsCvnSyncObj* obj, uint32_t action, uint32_t id) {
  if (!g_store) return false;
  if (obj) {
    DS_TRACE(SPY_FUNC, ({.cvn = obj->cvnId}), "  push delay '%s' for CVNID[%03d], ID[%05d]",
             dsDelay_actionName(action), obj->cvnId, id);
    return obj->delays.push(action, id, dsDB_now());
  }
  SPY_LOG(dsLogKey, SPY_FUNC, "  push generic delay '%s' for ID[%05d]", dsDelay_actionName(action),
          id);
  return g_store->genericDelays.push(action, id, dsDB_now());
}

int dsDB_popDelay(dsCvnSyncObj* obj, dsDelayEntry* out) {
  if (!g_store) return -1;
  return obj ? obj->delays.pop(out) : g_store->genericDelays.pop(out);
}

// ---- key lists

bool dsDB_addKey(uint32_t kind, int64_t cvnId, uint32_t id, const char* text) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj && obj->keys.add(kind, id, text, dsDB_now());
}

size_t dsDB_findKey(int64_t cvnId, const char* text) {
  const dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj ? obj->keys.find(text) : 0;
}

size_t dsDB_takeKey(int64_t cvnId, size_t position, DsKeyEntry* out) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj ? obj->keys.take(position, out) : 0;
}

// ---- request queues

bool dsDB_outstanding(int64_t cvnId) {
  const dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj && obj->requests.outstanding;
}

void dsDB_setOutstanding(int64_t cvnId, bool flag) {
  if (dsCvnSyncObj* obj = site_or_null(cvnId)) obj->requests.outstanding = flag;
}

size_t dsDB_queued(int64_t cvnId) {
  const dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj ? obj->requests.count() : 0;
}

// The signal is taken over by value, so on -1 it is not handed back; the caller must not expect to
// use it again.
int dsDB_appendRequest(int64_t cvnId, DsSignalPtr signal) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  if (!obj || !signal) return -1;
  return static_cast<int>(obj->requests.append(std::move(signal), dsDB_now()));
}

int dsDB_insertRequestAhead(int64_t cvnId, DsSignalPtr signal) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  if (!obj || !signal) return -1;
  return static_cast<int>(obj->requests.insertAhead(std::move(signal), dsDB_now()));
}

size_t dsDB_dropOwnRequests(int64_t cvnId, const std::function<bool(const void*)>& drop) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj ? obj->requests.dropOwn(drop) : 0;
}

// Gives null when the site has no record. The caller owns the signal it receives.
DsSignalPtr dsDB_takeRequest(int64_t cvnId) {
  dsCvnSyncObj* obj = site_or_null(cvnId);
  return obj ? obj->requests.take(dsDB_now()) : nullptr;
}

size_t dsDB_getPPQueueLength() { return g_store ? g_store->getPPQueue.count() : 0; }

// A result of 0 means that nothing was queued, because the store or the signal is missing.
size_t dsDB_appendGetPP(DsSignalPtr signal) {
  if (!g_store || !signal) return 0;
  return g_store->getPPQueue.append(std::move(signal), dsDB_now());
}

DsSignalPtr dsDB_takeGetPP() { return g_store ? g_store->getPPQueue.take(dsDB_now()) : nullptr; }

// ---- counters and references

void dsDB_resetRequestCount() {
  if (g_store) g_store->requestsThisTick = 0;
}

int32_t dsDB_countRequest() { return g_store ? ++g_store->requestsThisTick : 0; }

bool dsDB_requestBudgetUsed() {
  // The test is >=, so the budget is used up as soon as request number DS_REQUESTS_PER_TICK has
  // been counted, and stays so until dsDB_resetRequestCount.
  return g_store && g_store->requestsThisTick >= DS_REQUESTS_PER_TICK;
}

void dsDB_setLastCountedRequestToCVN(uint32_t cvnId) {
  if (g_store) g_store->lastCountedSite = cvnId;
}

uint32_t dsDB_lastCountedSite() { return g_store ? g_store->lastCountedSite : 0; }

namespace {
// The counter itself runs on, and only its low 16 bits go into a reference, so 65535 is followed
// by 0 and numbers repeat after 65536 references. All sites share the one counter.
uint32_t next_counter() { return g_store ? ++g_store->appRefCounter & 0xFFFFu : 0; }
// The site and generation bits of a reference to the site.
uint32_t site_bits(uint32_t cvnId) {
  const dsCvnSyncObj* obj = site_or_null(cvnId);
  // The generation separates references made before a change of it from those made after. It is
  // masked to its field, so it repeats after a while; a site without a record gets 0.
  const uint32_t generation = obj ? obj->generation & DS_REF_GEN_MASK : 0;
  return generation << DS_REF_GEN_SHIFT | (cvnId & DS_REF_SITE_MASK) << DS_REF_SITE_SHIFT;
}
}  // namespace

// The references share one layout: the number in the low 16 bits and the site and generation above
// it. The top bit set here marks the counted kind.
uint32_t dsDB_countedAppRef(uint32_t cvnId) {
  return 0x80000000u | site_bits(cvnId) | next_counter();
}

uint32_t dsDB_plainAppRef(uint32_t cvnId) { return site_bits(cvnId) | next_counter(); }

// Carries the record's own id in place of the counter, so the same record gives the same reference
// while the generation stands. Kind 3 with id 1000 gives 0x30000000, the site bits and 0x03E8. The
// id must fit 16 bits: 70000 would be cut to 4464.
uint32_t dsDB_recordAppRef(uint32_t kind, uint32_t cvnId, uint32_t id) {
  return (kind & 0xFu) << 28 | site_bits(cvnId) | (id & 0xFFFFu);
}

// ---- break countdown

void dsDB_setBreak(int32_t n) { g_breakCountdown = n + 1; }
int32_t dsDB_breakCountdown() { return g_breakCountdown; }

// The countdown holds the wanted number of steps plus one, and the hook runs when it reaches 1.
// After dsDB_setBreak(2) it is 3, the first step makes it 2, and the second makes it 1 and calls
// the hook. After dsDB_setBreak(0) one step takes it to 0 without a call.
void dsDB_stepBreak() {
  if (g_breakCountdown <= 0) return;
  if (--g_breakCountdown != 1) return;
  // Cleared before the hook, so that it runs once for each dsDB_setBreak.
  g_breakCountdown = 0;
  dsBreakHook();
}

// Kept out of line and not folded away, so that a debugger can stop in it.
[[gnu::noinline]] void dsBreakHook() { asm volatile(""); }

// Finds a device id by its IPEI; 0 means not found, which is never a valid id.
uint32_t dsDB_devByIpei(const char* ipei) {
  DsStore* s = dsDB_store();
  if (!s || !ipei || ipei[0] == '\0') return 0;
  char canonical[16];
  // The lookup uses the canonical form, so that different spellings of one IPEI find the same
  // entry. A text that has no such form is looked up as it stands.
  const char* key = qcnf_pp_canonical_ipei(ipei, canonical) == RV_OK ? canonical : ipei;
  const auto* e = static_cast<const dsGlobalDevEntry*>(s->devicesByIpei->find(key));
  // The id is taken from the entry and checked before it is narrowed, so an entry without a valid
  // ppn counts as not found.
  return e && e->ppn >= 1 && e->ppn <= static_cast<int64_t>(DS_MAX_GLOBAL_ID)
             ? static_cast<uint32_t>(e->ppn)
             : 0;
}
