// The DS store: the global entry tables of users, devices and rooms with their key
// indexes, the delay, self-deleted, expected-event and permanent-user lists, the request
// queues and the counters. It lives from HVN_INIT to HVN_TERM; only the DS task changes
// it, under the "DS" mutex, and the console reads it under that mutex.
#pragma once
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ds_avl.h"
#include "ds_cvn.h"
#include "ds_idmap.h"
#include "ds_list.h"
#include "hvn_settings.h"

constexpr uint32_t DS_MAX_GLOBAL_ID = 50000;  // global UIDs and PPNs are 1..50000
constexpr uint32_t DS_MAX_ROOMS = 600;        // global room ids are 0..599

struct dsGlobalDevEntry {
  uint32_t ppn;  // 0: free
  char ipei[20];
};
constexpr uint32_t DS_USR_PERMANENT = 0x1;  // flags of a user entry
struct dsGlobalUsrEntry {
  uint32_t uid;  // 0: free
  char number[64];
  uint32_t flags;
};
struct dsGlobalCrEntry {
  uint32_t id;
  uint8_t seen;  // reported by its site in the current pass
  char number[63];
};
// The room id map entry of a global room id: free while globId is -1; cvnId outside
// 1..500 names no site.
struct dsCrMapEntry {
  int32_t globId;
  int32_t locId;
  int32_t cvnId;
  bool operator==(const dsCrMapEntry&) const = default;
};

// A user or device deleted centrally: its id and a hash of its number or IPEI, kept until
// the id is created again or every site has confirmed the deletion, so that a site that
// still holds it does not bring it back. epoch: when it was made (see dsDB_tombEpoch).
struct DsTombstone {
  uint32_t id;
  uint64_t key;
  uint64_t epoch;
};
enum class DsTombKind { users, devices };

// A site's identifier maps: global and local ids of its users and of its devices.
struct DsSiteMaps {
  DsIdMap usr, dev;
};

struct DsStore {
  DsDelayList genericDelays;      // blocked work that belongs to no site
  DsPairList selfDeletedUsers;    // {time, local UID, cvnId}
  DsPairList selfDeletedDevices;  // {time, local PPN, cvnId}
  DsQuadList expectedEvents;
  std::unique_ptr<dsCvnSyncObj[]> sync;  // DS_CVN_MAX + 1 records
  std::unique_ptr<dsAvlTree> sitesByPari;
  int32_t permanentUsersCounted = 0;
  uint32_t appRefCounter = 0;
  int32_t requestsThisTick = 0;
  DsRequestQueue getPPQueue;  // user pages beyond the budget of a tick
  uint32_t lastCountedSite = 0;
  std::unique_ptr<dsGlobalDevEntry[]> devices;  // index = global PPN, entry 0 unused
  std::unique_ptr<dsGlobalUsrEntry[]> users;    // index = global UID, entry 0 unused
  std::unique_ptr<dsGlobalCrEntry[]> rooms;     // index = global room id
  std::unique_ptr<dsCrMapEntry[]> crMap;         // index = global room id
  std::unique_ptr<dsAvlTree> devicesByIpei, usersByNumber, roomsByNumber;
  std::unique_ptr<DsSiteMaps[]> idMaps;           // DS_CVN_MAX + 1; index 0 holds no site
  std::bitset<DS_CVN_MAX + 1> uakWithheldLogged;  // sites told of in the log
  std::vector<DsTombstone> tombstones[2];         // by DsTombKind, ascending ids
  uint64_t tombEpoch = 0;                         // advances with each tombstone made
};
// The store between HVN_INIT and HVN_TERM; NULL outside.
DsStore* dsDB_store();
// The global permanent-user list outlives the store and is reused by the next init.
DsIdList& dsDB_globalPermanentUsers();

// Store life: init at HVN_INIT, free at HVN_TERM (a second free does nothing).
void dsDB_init();
void dsDB_free();

// The store's clock in milliseconds (monotonic); tests install their own.
using DsClockFn = uint64_t (*)();
void dsDB_setClock(DsClockFn fn);  // NULL: the monotonic clock again
uint64_t dsDB_now();

// Global entries, NULL for an id out of range.
dsGlobalDevEntry* dsDB_devEntry(int64_t ppn);
dsGlobalUsrEntry* dsDB_usrEntry(int64_t uid);
dsGlobalCrEntry* dsDB_crEntry(int64_t id);
// The global PPN of the device with an IPEI in any written form a site may send (the index
// holds the store's canonical text); 0 when none.
uint32_t dsDB_devByIpei(const char* ipei);
// Clears the global permanent-user list and appends, in ascending order, every user entry
// with a UID and the permanent flag; the length is kept as permanent users counted.
void dsDB_rebuildPermanentUsers();

// Permanent-user lists: of the site, or the global one for a cvnId outside 1..500.
bool dsDB_addPermanentUser(int64_t cvnId, uint32_t uid);
bool dsDB_removePermanentUser(int64_t cvnId, uint32_t uid);
// From every site's list and the global one; true when any list held it.
bool dsDB_removePermanentUserEverywhere(uint32_t uid);
const DsIdList& dsDB_permanentUsers(int64_t cvnId);
void dsDB_copyPermanentUsersToSite(dsCvnSyncObj* obj);

// Tombstones of centrally deleted records (one per id, at most 50000 of a kind). Finding
// one needs the same number or IPEI: a text that no longer matches is another record.
void dsDB_addTombstone(DsTombKind kind, uint32_t id, const char* key);
bool dsDB_isTombstone(DsTombKind kind, uint32_t id, const char* key);
void dsDB_removeTombstone(DsTombKind kind, uint32_t id);
// The tombstones the store kept from before (a stop, a crash), into DS's table.
void dsDB_loadTombstones();
size_t dsDB_tombstones(DsTombKind kind);
// Confirmation by the sites: a full pass of a site that began at epoch E and met no record
// of a tombstone (nor lost a page or an answer) confirms every tombstone up to E. Once every
// site of the configuration has confirmed one, it is dropped (from the store too).
uint64_t dsDB_tombEpoch();
// The site's current pass met a record of a tombstone (or lost a page or an answer): it
// confirms nothing.
void dsDB_passNotClean(int64_t cvnId);
// Drops the tombstones every configured site has confirmed; how many.
size_t dsDB_dropConfirmedTombstones();

// Rooms seen by a site in the current pass. The count starts with the pass's first room
// page: rooms assigned are those the room id map names the site for, none seen yet.
void dsDB_startRoomCount(dsCvnSyncObj* obj);
void dsDB_markRoomSeen(int64_t cvnId, uint32_t roomId);
bool dsDB_roomSeen(uint32_t roomId);
uint32_t dsDB_roomsSeen(int64_t cvnId);
void dsDB_oneRoomLess(int64_t cvnId);
// Rooms missing and permanent users pending of a site, while their steps are not running.
void dsDB_refreshMissing(dsCvnSyncObj* obj);

// Records DS itself deleted at a site (users or devices).
enum class DsSelfDeleted { users, devices };
bool dsDB_addSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId);
// Noted when DS builds the deletion; its period starts when the request leaves (a long
// queue must not expire it first), at dsDB_startSelfDeleted.
bool dsDB_addSelfDeletedPending(DsSelfDeleted list, int64_t cvnId, uint32_t localId);
void dsDB_startSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId);
bool dsDB_findSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId);
bool dsDB_removeSelfDeleted(DsSelfDeleted list, int64_t cvnId, uint32_t localId);
void dsDB_removeSelfDeletedOfSite(int64_t cvnId);  // both lists
// Configuration events DS expects after its own changes.
void dsDB_expectEvent(const uint32_t v[4]);
bool dsDB_consumeExpectedEvent(const uint32_t v[4]);
// How long the notes of own deletions and of expected events last.
extern const hvn::settings::DurationSetting kDsSelfDelKeep;
// Drops the self-deleted and expected-event entries older than kDsSelfDelKeep.
void dsDB_dropExpired();

// Delay lists: of the site (logged when the filter admits it), or the generic one for
// NULL. false when the same action and id are there already.
bool dsDB_pushDelay(dsCvnSyncObj* obj, uint32_t action, uint32_t id);
// The oldest entry: entries left, -1 when the list was empty.
int dsDB_popDelay(dsCvnSyncObj* obj, dsDelayEntry* out);

// Key list of a site.
bool dsDB_addKey(uint32_t kind, int64_t cvnId, uint32_t id, const char* text);
size_t dsDB_findKey(int64_t cvnId, const char* text);
size_t dsDB_takeKey(int64_t cvnId, size_t position, DsKeyEntry* out);

// Request queue of a site.
bool dsDB_outstanding(int64_t cvnId);
void dsDB_setOutstanding(int64_t cvnId, bool flag);
size_t dsDB_queued(int64_t cvnId);
// The count, or -1 for a bad site or a NULL signal (which the queue then frees).
int dsDB_appendRequest(int64_t cvnId, DsSignalPtr signal);
// As dsDB_appendRequest, ahead of DS's own queued requests (DsRequestQueue::insertAhead).
int dsDB_insertRequestAhead(int64_t cvnId, DsSignalPtr signal);
// Frees the site's queued requests of DS's own for which `drop` holds
// (DsRequestQueue::dropOwn): the count freed.
size_t dsDB_dropOwnRequests(int64_t cvnId, const std::function<bool(const void*)>& drop);
DsSignalPtr dsDB_takeRequest(int64_t cvnId);
// The central getPP queue.
size_t dsDB_getPPQueueLength();
size_t dsDB_appendGetPP(DsSignalPtr signal);
DsSignalPtr dsDB_takeGetPP();

// Requests counted in the current tick (budget 3) and the last counted site.
constexpr int32_t DS_REQUESTS_PER_TICK = 3;
void dsDB_resetRequestCount();
int32_t dsDB_countRequest();  // the new count
bool dsDB_requestBudgetUsed();
void dsDB_setLastCountedRequestToCVN(uint32_t cvnId);
uint32_t dsDB_lastCountedSite();

// Application references of DS's requests: kind in bits 28..31, the site's generation in
// bits 25..27, the cvnId in bits 16..24, a record id or the running counter (incremented
// first) in bits 0..15.
constexpr uint32_t DS_REF_SITE_MASK = 0x1FF, DS_REF_GEN_MASK = 0x7;
constexpr int DS_REF_SITE_SHIFT = 16, DS_REF_GEN_SHIFT = 25;
uint32_t dsDB_countedAppRef(uint32_t cvnId);  // kind 8, the counter: the page requests
uint32_t dsDB_plainAppRef(uint32_t cvnId);    // kind 0, the counter
uint32_t dsDB_recordAppRef(uint32_t kind, uint32_t cvnId, uint32_t id);
inline uint32_t dsDB_refSite(uint32_t ref) { return ref >> DS_REF_SITE_SHIFT & DS_REF_SITE_MASK; }
inline uint32_t dsDB_refGeneration(uint32_t ref) {
  return ref >> DS_REF_GEN_SHIFT & DS_REF_GEN_MASK;
}
inline bool dsDB_isPageRef(uint32_t ref) { return ref & 0x80000000u; }

// The console's break countdown: "ds break n" arms n + 1; each step lowers it while it is
// positive, and reaching 1 ends it and calls the break hook (a place for a debugger).
void dsDB_setBreak(int32_t n);
int32_t dsDB_breakCountdown();
void dsDB_stepBreak();
void dsBreakHook();
