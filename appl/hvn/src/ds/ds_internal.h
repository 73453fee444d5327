// What the parts of the DS module share: the task's own record, the two mutexes, the log
// key, the trace macro and the entry points of the parts.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "doss.h"
#include "ds.h"
#include "ds_list.h"
#include "ds_spy.h"
#include "spy.h"

// The task fields of the DS record; the store is in ds_store.h.
struct DsTaskDB {
  bool stopped = false;  // "ds stop"; DS task and console, both under "DS"
  const char* taskName = "DS";
  int32_t priority = 30;
  int32_t stackSize = 8192;
  XqId_t dsQueue = nullptr, qaclQueue = nullptr, nhQueue = nullptr, rhQueue = nullptr;
  uint32_t notificationCounter = 0;      // NH task only
  std::atomic<bool> initialised{false};  // written by the DS task, read by the console
  const void* currentSignal = nullptr;
  DossTimerHandle_t syncTimer = nullptr;
  bool syncTimerArmed = false;
};
extern DsTaskDB dsDB;
extern int dsLogKey;        // log key "DS"
extern XmId_t dsMutexData;  // "DS": the DS task around each signal, the console, id lookups
extern XmId_t dsMutexRh;    // "DSvsRH": taken before "DS"

// Takes and releases a DS mutex; a failure ends the process (the order of the locks is
// fixed, so a failure is a fault of the program).
void dsLock(XmId_t mutex, const char* name);
void dsUnlock(XmId_t mutex, const char* name);
// Holds "DS" for a console command or an id lookup of another task.
class DsDataLock {
 public:
  DsDataLock() { dsLock(dsMutexData, "DS"); }
  ~DsDataLock() { dsUnlock(dsMutexData, "DS"); }
  DsDataLock(const DsDataLock&) = delete;
  DsDataLock& operator=(const DsDataLock&) = delete;
};

// A DS trace line: written when the DS key's level lets it through and the trace filter
// admits the items, given as (DsSpyItems{...}). The level is tested first, so a hidden
// line costs one comparison.
#define DS_TRACE(level, items, ...)                                            \
  do {                                                                         \
    if (spy_enabled(dsLogKey, (level)) && dsSpyFilter_check(DsSpyItems items)) \
      spy_log(dsLogKey, (level), __VA_ARGS__);                                 \
  } while (0)

// Error lines with the source position, at level 3 and 4 under the DS key.
#define DS_MINOR(...) dossLogMinorKey(dsLogKey, __FILE__, __LINE__, __VA_ARGS__)
#define DS_MAJOR(...) dossLogMajorKey(dsLogKey, __FILE__, __LINE__, __VA_ARGS__)

// ---- the task (ds_task.cpp)
// Dispatches one signal and disposes of it (freed or reused for the acknowledgement).
void dsDoit(DsSignalPtr signal);
// Arms the data timer for the next tick (a running one is stopped first).
void dsStartSyncTimer(uint32_t signo);
// One tick of the synchronisation.
void dsCvn_syncTick();
int32_t dsCvn_tickCount();
// Signals kept for "ds start" while synchronisation is stopped.
size_t dsTask_heldSignals();
// Whether the calling thread is the DS task.
bool dsTask_isCurrent();

// ---- requests to the sites (ds_qacl.cpp)
// Sends a request when its site has none in flight, else queues it.
void dsQacl_sendOrQueueRequest(DsSignalPtr request);
void dsQacl_sendRequest(DsSignalPtr request);
// Sends the site's oldest queued request, if any.
void dsQacl_sendNextRequest(uint32_t cvnId);
// Once per tick: the new budget, and up to 3 requests of the central getPP queue.
void dsQacl_maintainAllCVNsRequestQueue();
// A site's answer: frees the site for its next request.
void dsQacl_handleResponse(const void* response);

// ---- notifications (ds_nh.cpp)
void dsNh_register();
void dsNh_deregister();

// ---- trace lines of the signals (ds_trace.cpp); direction "NH sending" or "receiving "
void dsTrc_request(const void* request);
void dsTrc_response(const void* response);
void dsTrc_event(const void* event);
void dsTrc_notification(const void* signal, const char* direction);
void dsTrc_rh(const void* signal);
// Ends every text field of a received DS or RH signal within its field.
void dsTrc_terminateTexts(void* signal);

// ---- test hooks
// Runs one tick under both mutexes, as the data timer does.
void ds_test_tick();
