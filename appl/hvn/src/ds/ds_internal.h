// What the parts of the DS module share: the task's own record, the two mutexes, the log
// key, the trace macro and the entry points of the parts.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "doss.h"
#include "ds.h"
#include "ds_list.h"
#include "ds_ntf.h"
#include "ds_spy.h"
#include "qacl_catalogue.h"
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
  bool tls = true;  // TLS to the sites (HVN_INIT; "-raw" turns it off)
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
// While one lives, the requests queued for a site go ahead of DS's own queued reads and
// reconciliation requests, in the order they come: the changes RH orders, so that the
// old site's answers that close a move do not wait behind a long pass.
class DsQueueAhead {
 public:
  DsQueueAhead();
  ~DsQueueAhead();
  DsQueueAhead(const DsQueueAhead&) = delete;
  DsQueueAhead& operator=(const DsQueueAhead&) = delete;

 private:
  bool before_;
};
void dsQacl_sendRequest(DsSignalPtr request);
// Sends the site's oldest queued request, if any.
void dsQacl_sendNextRequest(uint32_t cvnId);
// Once per tick: the new budget, and up to 3 requests of the central getPP queue.
void dsQacl_maintainAllCVNsRequestQueue();
// End of a tick: the store makes its changes durable (one sync) and the requests that
// waited for them leave. The number waiting; dropping them (DS stops or is reset).
void dsQacl_durabilityPoint();
size_t dsQacl_heldCount();
void dsQacl_dropHeld();
// Builders of the polling: true when a request was built and sent or queued, false (and
// nothing built) for an argument out of range. The site data and room pages make their
// reference; user and device pages take a counted one, GetPP a record reference.
bool dsQacl_sendLimitsReq(int64_t cvnId);
bool dsQacl_sendGetPARKReq(int64_t cvnId);
bool dsQacl_sendGetSystemNameReq(int64_t cvnId);
bool dsQacl_sendGetPPUserPage(int64_t start, uint32_t ref, int64_t cvnId, bool single);
bool dsQacl_sendGetPPDevPage(int64_t start, uint32_t ref, int64_t cvnId, bool single);
bool dsQacl_sendGetConferenceRoomPage(int64_t start, int64_t cvnId, bool single);
bool dsQacl_sendGetPPReq(int64_t cvnId, int64_t uid, uint32_t ref);
// The rest of the family; the references come from the callers. The delete builders note
// their deletion as self-deleted (not the one by number) and, given an info text, follow it
// with a ClientInfo of the same reference. The forms "at sites" take a list of cvnIds ended
// by 0 and give the number sent.
bool dsQacl_sendGetPPDevByIPEIReq(const char* ipei, uint32_t ref, int64_t cvnId);
bool dsQacl_sendGetPPUserByNumberReq(const char* number, uint32_t ref, int64_t cvnId);
int dsQacl_sendGetPPDevByIPEIReqAtSites(const char* ipei, uint32_t ref, const int32_t* sites);
int dsQacl_sendGetPPUserByNumberReqAtSites(const char* number, uint32_t ref, const int32_t* sites);
bool dsQacl_sendClientInfoReq(int64_t cvnId, const char* info, uint32_t ref);
bool dsQacl_sendDeletePPDevReq(int64_t locPPN, uint32_t ref, int64_t cvnId, const char* info);
bool dsQacl_sendDeletePPUserReq(int64_t locUID, uint32_t ref, int64_t cvnId, const char* info);
bool dsQacl_sendDeletePPUserByNumberReq(const char* number, uint32_t ref, int64_t cvnId);
bool dsQacl_sendSetPPDevReq(int64_t locPPN, const QaclPPDevType_t* dev, uint32_t ref,
                            int64_t cvnId);
bool dsQacl_sendSetPPNSecReq(int64_t locPPN, int64_t globPPN, uint32_t ref, int64_t cvnId);
bool dsQacl_sendSetUIDSecReq(int64_t locUID, int64_t globUID, uint32_t ref, int64_t cvnId);
bool dsQacl_sendSetUIDSecPPNSecReq(int64_t locUID, int64_t globUID, int64_t locPPN, int64_t globPPN,
                                   uint32_t ref, int64_t cvnId);
// `tag` names the caller in the trace ("#%d").
bool dsQacl_sendSetPPReq(int tag, const QaclPPUserType_t* user, const QaclPPDevType_t* dev,
                         bool userPresent, bool devPresent, bool deleteUser, bool deleteDev,
                         int64_t cvnId, uint32_t ref);
bool dsQacl_sendCreateConferenceRoomReq(const QaclConferenceRoomType_t* room, uint32_t ref,
                                        int64_t cvnId);
bool dsQacl_sendSetConferenceRoomReq(const QaclConferenceRoomType_t* room, uint32_t ref,
                                     int64_t cvnId);
bool dsQacl_sendSetConferenceRoomIdSecReq(int64_t locId, int64_t globId, uint32_t ref,
                                          int64_t cvnId);
bool dsQacl_sendDeleteConferenceRoomReq(int64_t locId, uint32_t ref, int64_t cvnId,
                                        const char* reason);
// A site's answer ends the site's request cycle: its next request goes out. An answer of
// an earlier generation (a request given up, or sent before a reset) is logged and
// dropped.
void dsQacl_freeSite(const void* response);
// An answer while synchronisation is stopped: the cycle, and the end of a provided permanent
// user's in-flight mark; nothing else.
void dsQacl_answeredWhileStopped(const void* response);
// The whole handling of an answer: the cycle, then what its type asks for. false when it
// was dropped as stale.
bool dsQacl_handleResponse(const void* response);
// The result code of an answer (`what` names the request in the lines): the codes the site
// explains are logged; codes outside the known ones count as EFailed.
int dsQacl_checkResponse(const QaclResponseCommon_t& r, const char* what);
// A site's configuration event: its user or device, deleted or changed there, goes to
// the event handling; other events are left alone.
void dsQacl_handlePPCnf_Event(const void* event);
void dsQacl_unreadableEvent(const QaclEventCommon_t& e);

// ---- the central configuration (ds_qcnf.cpp)
// HVN_INIT: the sync records of the configured sites.
void dsQcnf_loadSites();
// DS_CVN_CONN_*: a site connection was deleted, became active, read-only or inactive.
void dsQcnf_handleCvnConn(const DsNtfCvnConn_t& s);

// ---- notifications (ds_nh.cpp)
void dsNh_register();
void dsNh_deregister();

// ---- trace lines of the signals (ds_trace.cpp); direction "NH sending" or "receiving "
void dsTrc_request(const void* request);
void dsTrc_response(const void* response);
void dsTrc_event(const void* event);
void dsTrc_notification(const void* signal, const char* direction);
void dsTrc_rh(const void* signal);
// The summaries of a site's user and device that trace lines end with (its configuration
// text shown by its length only).
// "-" unbound, "D" dynamic, "F" fixed, "?" otherwise.
const char* dsTrc_relationLetter(QaclRelationType_t r);
void dsTrc_usrSummary(char* buf, size_t size, const QaclPPUserType_t& u);
void dsTrc_devSummary(char* buf, size_t size, const QaclPPDevType_t& d);
void dsTrc_roomSummary(char* buf, size_t size, const QaclConferenceRoomType_t& r);
// The summaries a request's or an answer's trace line ends with; a message without one of
// its own says "--interpreter not implemented--".
void dsTrc_requestSummary(char* buf, size_t size, const void* request);
void dsTrc_responseSummary(char* buf, size_t size, const void* response);
// Ends every text field of a received RH signal within its field.
void dsTrc_terminateTexts(DsRhDeleteDevRequest_t& s);
void dsTrc_terminateTexts(DsRhDeleteUsrRequest_t& s);
void dsTrc_terminateTexts(DsRhDeleteUsrFixedRequest_t& s);
void dsTrc_terminateTexts(DsRhTransactionEnd_t& s);

// ---- test hooks
// Runs one tick under both mutexes, as the data timer does.
void ds_test_tick();
