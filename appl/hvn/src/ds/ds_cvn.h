// The sync record of a site (`dsCvnSyncObj`): where the site's current pass stands, its
// limits, its request queue and its lists. One per site 1..500 (index 0 holds no site),
// allocated with the store; DS task only (the console reads under "DS").
#pragma once
#include <cstdint>

#include "ds_list.h"
#include "hvn_settings.h"

constexpr uint32_t DS_CVN_MAX = 500;

// The data synchronisation's tick.
extern const hvn::settings::DurationSetting kDsTick;

// Connection states of a sync record.
enum DsConnState : uint32_t { DS_CONN_NONE = 0, DS_CONN_ACTIVE = 1, DS_CONN_READONLY = 2 };

struct dsCvnSyncObj {
  uint32_t cvnId = 0;
  uint8_t valid = 0;  // the site exists in the central configuration
  char systemName[25] = {};
  char pariText[11] = {};
  uint8_t pari[5] = {};  // bytes 1..4 are the key of the index of sites by PARI
  uint32_t maxPPN = 0, maxUID = 0, maxCR = 0, maxReq = 0;  // 0: not reported
  DsIdList permanentUsers;  // permanent users still to be pushed to the site
  // Permanent users sent to the site whose answer is awaited: not sent again meanwhile
  // (a second copy would meet the first one's number). A reset forgets them.
  DsIdList permanentInFlight;
  // Permanent users still to be provided, in order: each becomes its SetPP only when it is
  // the site's next request (after those queued before it, before those queued after), so
  // a site holds one such request at a time. A reset forgets them.
  DsIdList permanentToProvide;
  uint32_t roomsAssigned = 0, roomsSeen = 0;
  uint32_t lastRequestUID = 0, lastLocUID = 0;
  uint32_t lastRequestPPN = 0, lastLocPPN = 0;
  int32_t lastRequestCR = -1, lastLocCR = -1;
  int32_t ticksWaiting = 0;
  uint32_t connstate = DS_CONN_NONE;
  uint32_t syncStep = 0;
  uint32_t subObjectsReceived = 0;
  DsRequestQueue requests;  // outstanding flag, time of the last send, the queue
  uint8_t slow = 0;
  uint8_t devicesDone = 0;
  int32_t ticksUntilNextSync = 0;
  DsDelayList delays;  // work a roaming transaction blocked
  DsKeyList keys;      // numbers noted by the number-conflict handling
  char name[21] = {};
  int32_t roomsMissing = 0;
  int32_t permanentUsersPending = 0;
  uint8_t usersRunning = 0, devicesRunning = 0, roomsRunning = 0;
  // The request in flight: posted to QACL (not waiting in the central queue), its
  // reference and when it left (store clock, ms), for the time-out of an unanswered one.
  uint8_t inFlight = 0;
  uint32_t sentRef = 0;
  uint64_t sentMs = 0;
  // Goes into every reference of the site's requests and advances at each reset and
  // time-out, so that an answer to an earlier request is told from the current one's.
  // Kept across resets.
  uint8_t generation = 0;
  // Tombstones the site confirmed (see dsDB_tombEpoch): the epoch its current pass began
  // at and whether it stayed clean; a clean pass's epoch, due once none of its requests is
  // left; the epoch confirmed last.
  uint64_t passEpoch = 0, confirmEpoch = 0, confirmedEpoch = 0;
  uint8_t passClean = 0, confirmDue = 0;
};

// Sync steps of a site's pass.
enum DsSyncStep : uint32_t {
  DS_STEP_NONE = 0,        // nothing requested
  DS_STEP_SITE_DATA = 1,   // Limits, GetPARK and GetSystemName sent
  DS_STEP_SITE_READY = 2,  // all three answered
  DS_STEP_USERS = 3,
  DS_STEP_DEVICES = 4,
  DS_STEP_ROOMS = 5,
  DS_STEP_SYNCED = 6,  // at least one full pass done; stays
};
// Sub-objects of the site data (Limits, PARK, system name).
enum : uint32_t {
  DS_SUB_LIMITS = 0x01,
  DS_SUB_PARK = 0x08,
  DS_SUB_SYSTEM_NAME = 0x20,
  DS_SUB_ALL = 0x29,
};
// Kinds of setCvnSyncLastLocalID.
enum DsLastLocalKind : uint32_t {
  DS_LAST_UID = 1,
  DS_LAST_PPN = 2,
  DS_LAST_UID_PPN = 3,
  DS_LAST_CR = 4,
};
// Pass constants: ticks of a slow pass step, ticks a page answer is awaited, page sizes.
constexpr int32_t DS_SLOW_SYNC_TICKS = 100;
constexpr int32_t DS_PAGE_WAIT_TICKS = 60;
constexpr int32_t DS_USER_PAGE = 5, DS_DEV_PAGE = 5, DS_ROOM_PAGE = 10;
// Site limits when the Limits answer lacks them.
constexpr uint32_t DS_DEFAULT_MAX_PP = 10000, DS_DEFAULT_MAX_CR = 100, DS_DEFAULT_MAX_REQ = 5;

void setSyncObj(dsCvnSyncObj* obj, uint32_t step);
void setReceivedSubObjectState(uint32_t cvnId, uint32_t bit);
void setCvnSyncLastLocalID(uint32_t cvnId, int64_t id, int64_t secondId, uint32_t kind);
// The record of a connected site (valid, connstate 1 or 2), else NULL; an id out of range
// is logged as by dsCvn_getSyncObj.
dsCvnSyncObj* dsCvn_getConnected(int64_t cvnId);
uint32_t dsCvn_highestConnected();
// The connected site whose PARI key (4 bytes) that is, 0 when none.
uint32_t dsCvn_connectedByPari(const uint8_t key[4]);
// The ids of the connected sites, ascending, 0-terminated; at most capacity - 1 ids.
size_t dsCvn_connectedList(uint32_t* out, size_t capacity);

// The sync record of a site 1..500; a major error line and NULL for another id.
dsCvnSyncObj* dsCvn_getSyncObj(int64_t cvnId);
// Resets a site's record to a fresh fast pass: its three lists stay, its queued requests
// are freed, it leaves the index of sites by PARI, and everything else starts over.
void dsCvnSyncObj_reset(uint32_t cvnId);
