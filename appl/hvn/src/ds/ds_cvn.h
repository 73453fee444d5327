// The sync record of a site (`dsCvnSyncObj`): where the site's current pass stands, its
// limits, its request queue and its lists. One per site 1..500 (index 0 holds no site),
// allocated with the store; DS task only (the console reads under "DS").
#pragma once
#include <cstdint>

#include "ds_list.h"

constexpr uint32_t DS_CVN_MAX = 500;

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
};

// The sync record of a site 1..500; a major error line and NULL for another id.
dsCvnSyncObj* dsCvn_getSyncObj(int64_t cvnId);
// Resets a site's record to a fresh fast pass: its three lists stay, its queued requests
// are freed, it leaves the index of sites by PARI, and everything else starts over.
void dsCvnSyncObj_reset(uint32_t cvnId);
