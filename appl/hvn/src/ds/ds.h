// Module DS, the data synchronisation: keeps the PP users, PP devices and conference rooms
// of the central configuration and of every site consistent. Entries of the module
// table, the queue the supervisor reads, the DS signal catalogue with its name table, the
// signals RH sends to DS, and the interlock RH shares with DS.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxp.h"

extern XqId_t ds_queue;  // queue "DS", read only by the DS task
void dsInit();
void dsStart();

// Signals of the DS queue (besides the supervisor's, the QACL answers and events).
enum DsSignal : uint32_t {
  DS_TIMER_NEXT_SYNC = 0x500,
  DS_CVN_CONN_DELETE = 0x502,
  DS_CVN_CONN_ACTIVE = 0x503,
  DS_CVN_CONN_READONLY = 0x504,
  DS_CVN_CONN_INACTIVE = 0x505,
  DS_DEV_DELETE = 0x507,
  DS_DEV_CREATE = 0x508,
  DS_DEV_MODIFY = 0x509,
  DS_USR_DELETE = 0x50B,
  DS_USR_CREATE = 0x50C,
  DS_USR_MODIFY = 0x50D,
  DS_PP_DELETE = 0x50F,
  DS_PP_CREATE = 0x510,
  DS_PP_MODIFY = 0x511,
  DS_USR_ZCM = 0x513,
  DS_CR_DELETE = 0x515,
  DS_CR_CREATE = 0x516,
  DS_CR_MODIFY = 0x517,
  DS_RH_DELETE_DEV_REQUEST = 0x519,
  DS_RH_DELETE_USR_REQUEST = 0x51A,
  DS_RH_DELETE_USR_FIXED_REQUEST = 0x51B,
  DS_RH_READ_DEV_REQUEST = 0x51C,
  // Range markers, both ends inclusive.
  DS_FIRST_SIGNAL = 0x500,
  DS_TIMER_FIRST = 0x500,
  DS_TIMER_LAST = 0x501,
  DS_NTF_QCNF_FIRST = 0x502,
  DS_NTF_CVN_CONN_FIRST = 0x502,
  DS_NTF_CVN_CONN_LAST = 0x506,
  DS_NTF_DEV_FIRST = 0x507,
  DS_NTF_DEV_LAST = 0x50A,
  DS_NTF_USR_FIRST = 0x50B,
  DS_NTF_USR_LAST = 0x50E,
  DS_NTF_PP_FIRST = 0x50F,
  DS_NTF_PP_LAST = 0x512,
  DS_NTF_USR_ZCM_LAST = 0x514,
  DS_NTF_CR_FIRST = 0x515,
  DS_NTF_CR_LAST = 0x518,
  DS_NTF_QCNF_LAST = 0x518,
  DS_RH_FIRST = 0x519,
  DS_LAST_SIGNAL = 0x51D,
  // RH's report of a transaction's end, from RH's number range.
  RH_DS_SIGNO_TRANSACTION_END_TO_DS = 0x104,
};

// The DS signal name table: {name, value} in catalogue order (signals, range markers, RH
// signals, DS_LAST_SIGNAL), ended by {NULL, 0xFFFFFFFF}.
struct DsSignalName_t {
  const char* name;
  uint32_t value;
};
extern const DsSignalName_t dsSignalNames[];
// Name of the first table entry with that value, NULL when none.
const char* dsSignalName(uint32_t signo);
// The value of an exact name of the table; false when none has it.
[[nodiscard]] bool dsSignalValue(const char* name, uint32_t* signo);

// DS_RH_DELETE_DEV_REQUEST: RH asks DS to delete a device at a site (cvnId outside 1..500:
// at every site); texts are NUL-terminated.
struct DsRhDeleteDevRequest_t {
  uint32_t signo;
  uint32_t cvnId;
  uint32_t locPPN;
  uint32_t globPPN;
  char ipei[16];
};
// DS_RH_DELETE_USR_REQUEST: the same for a user.
struct DsRhDeleteUsrRequest_t {
  uint32_t signo;
  uint32_t cvnId;
  uint16_t locUID;
  uint16_t globUID;
  char number[64];
};
// DS_RH_DELETE_USR_FIXED_REQUEST: a user and the device fixed to it, deleted together.
struct DsRhDeleteUsrFixedRequest_t {
  uint32_t signo;
  uint32_t cvnId;
  uint16_t locUID;
  uint16_t globUID;
  uint32_t locPPN;
  uint32_t globPPN;
  char number[63];
  char ipei[17];
};
// DS_RH_READ_DEV_REQUEST: RH asks DS to read a device again at every connected site (a move
// that did not complete may have left it at two sites).
struct DsRhReadDevRequest_t {
  uint32_t signo;
  uint32_t globPPN;
};
// RH_DS_SIGNO_TRANSACTION_END_TO_DS: a roaming transaction has ended.
struct DsRhTransactionEnd_t {
  uint32_t signo;
  uint32_t cvnId;
  uint32_t fromCvnId;
  uint32_t globPPN;
  char ipei[16];
  uint32_t globUID;
  char number[64];
  uint32_t fromPPN;
  char fromIpei[16];
};

// The identifier maps for other tasks (RH, the message routing): the partner id of an id at
// a site, 0 when the site has no pair of it. Each takes "DS" for its lookup, so none may run
// on the DS task; an argument out of range (cvnId 1..500, ids 1..50000) gives 0 at once,
// without the lock.
uint32_t dsMap_GetCVNlocalPPN(int64_t cvnId, int64_t globPPN);
uint16_t dsMap_GetCVNlocalUID(int64_t cvnId, int64_t globUID);
uint32_t dsMap_GetGlobalPPN(int64_t cvnId, int64_t locPPN);
uint16_t dsMap_GetGlobalUID(int64_t cvnId, int64_t locUID);

// The store's change a request to a site must wait for (its journal's sequence number, 0:
// none): the central users, devices and rooms whose ids it tells the site, or every change
// before a deletion. A site hears a central id only once it is durable.
uint64_t dsQacl_durableNeeded(const void* request);

// The DS/RH interlock: RH holds "DSvsRH" around each signal it handles once started, so
// that DS and RH never handle signals at the same time.
void dsRh_beginThread();
void dsRh_endThread();
// Whether the calling thread holds "DSvsRH" (RH's queries check it).
bool dsRh_holdsInterlock();

// RH's answers to DS: the type of the live roaming transaction that holds an identity, 0
// when none. DS calls them on its task while it holds "DSvsRH", so RH reads its own
// transactions without a lock of its own. RH registers them at its init (NULL: none).
struct DsRhQueries {
  uint32_t (*transByGlobPPN)(uint32_t globPPN);
  uint32_t (*transByGlobUID)(uint32_t globUID);
  uint32_t (*transByIpei)(const char* ipei);
  uint32_t (*transByNumber)(const char* number);
  // Test builds: the console words "ds test ..." (argv[0] is "test"); the lines to print go
  // to `reply`. Called without any DS lock held; false asks for the usage text.
  bool (*testCommand)(int argc, char** argv, char* reply, size_t size);
};
void dsRh_registerQueries(const DsRhQueries* queries, XqId_t rhQueue);
