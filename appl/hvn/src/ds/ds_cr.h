// DS's conference rooms: which central room is which local room on which site, and the
// rules that run when a site reports a room or its deletion, when the central store
// announces a change, and when a site's room pass ends. DS task only, under "DS".
#pragma once
#include <cstdint>

#include "ds_store.h"
#include "qacl_catalogue.h"
#include "qcnf_cr.h"

// Global room ids are 0..599, local ones 0..599 as DS takes them; -1 means none.
constexpr int32_t DS_CR_MAX_ID = 599;

// The reasons a site is told when DS takes a room away from it.
constexpr const char* kDsCrMovedReason = "HVN: conference room deleted because moved to another cvn";

// A room of a site's page or configuration event: merged; the room's local id (-1 when the
// record had none).
int32_t dsCr_syncConfRoomFromCVN(const QaclConferenceRoomType_t* room, int64_t cvnId);
// The central store's DS_CR_CREATE, DS_CR_MODIFY and DS_CR_DELETE.
void dsCr_created(int32_t globId, int64_t cvnId, const QcnfConfRoom_t* room);
void dsCr_modified(int32_t globId, int64_t cvnId, const QcnfConfRoom_t* room, uint32_t flags);
// Also takes a moved room off its old site (reason given); an empty reason sends none.
void dsCr_deleted(int32_t globId, int64_t cvnId, const char* number, const char* reason);
// A site reports a room deleted (locId -1 and number NULL when absent).
void dsCr_deletedByCVN(int64_t cvnId, int32_t locId, const char* number);
// Creates the rooms the site should hold and has not reported, within its room limit.
void dsCr_searchUnknownRooms(int64_t cvnId);
// The answer to a CreateConferenceRoom: the room the site made (NULL when absent).
void dsCr_handleCreateRes(int64_t cvnId, const QaclConferenceRoomType_t* room);

// Bookkeeping.
int32_t dsCr_getGlobID(const char* number, QcnfConfRoom_t* out);
void dsCr_updateMap(int32_t globId, int64_t cvnId, int32_t locId);
void dsCr_updateNumber(const char* number, int32_t globId);
// A copy of the entry the number pointed to (id -1 when none).
dsGlobalCrEntry dsCr_deleteNumber(const char* number);
dsGlobalCrEntry* dsCr_findByNumber(const char* number);
dsCrMapEntry* dsCr_getMapEntry(int64_t globId);
int32_t dsCr_getGlobIdByLocal(int64_t cvnId, int64_t locId);
int32_t dsCr_getLocalId(int64_t cvnId, int64_t globId);
dsCrMapEntry* dsCr_findMapEntry(int64_t cvnId, int64_t globId, int64_t locId);
