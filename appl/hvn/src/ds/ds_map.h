// The identifier maps of the sites (for each site 1..500 its users' and its devices' global
// and local ids, both ways) and the key index of the sites by PARI. Everything here runs on
// the DS task, or on the console, with "DS" held; other tasks use the lookups of ds.h.
// Operations that log errors take the caller's source file and line for them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ds_cvn.h"
#include "ds_idmap.h"

constexpr uint32_t DS_MAX_LOCAL_ID = 50000;  // the local UIDs and PPNs the maps take: 1..50000

enum class DsIdKind { usr, dev };

// A pair of a site's map as the finds hand it out; global 0 when there is none.
struct dsIdMapEntry {
  uint32_t global;
  uint32_t local;
  uint32_t cvnId;
};

// The site's map of that kind; NULL for a cvnId outside 1..500 or before HVN_INIT.
const DsIdMap* dsUtl_idMap(DsIdKind kind, int64_t cvnId);

// Afterwards the site's map holds exactly one pair of the two ids and no other pair holds
// either: a pair of one of them is re-keyed, a stray pair of the local id is freed (with
// the map mismatch line). Ids outside 1..50000 are ignored; an invalid site is logged.
void dsUtl_setMapUID(const char* file, int line, int64_t globUID, int64_t cvnId, int64_t locUID);
void dsUtl_setMapPPN(const char* file, int line, int64_t globPPN, int64_t cvnId, int64_t locPPN);
// Adds a pair whose two ids are both new to the site's map; true also when that very pair
// is there. A collision with another pair, or an invalid site, is logged and refused.
[[nodiscard]] bool dsUtl_insertMapCvnUID(const char* file, int line, int64_t globUID, int64_t cvnId,
                                         int64_t locUID);
[[nodiscard]] bool dsUtl_insertMapCvnPPN(const char* file, int line, int64_t globPPN, int64_t cvnId,
                                         int64_t locPPN);

// The pair of an id at a site.
dsIdMapEntry dsUtl_findMapCvnGlobUID(int64_t cvnId, int64_t globUID);
dsIdMapEntry dsUtl_findMapCvnLocUID(int64_t cvnId, int64_t locUID);
dsIdMapEntry dsUtl_findMapCvnGlobPPN(int64_t cvnId, int64_t globPPN);
dsIdMapEntry dsUtl_findMapCvnLocPPN(int64_t cvnId, int64_t locPPN);

// Removes the site's pair of the id: 1 when one was freed, else 0. Quiet: without the
// freeMap trace (the bulk removals).
int dsUtl_removeMapGlobUID(int64_t cvnId, int64_t globUID, bool quiet = false);
int dsUtl_removeMapGlobPPN(int64_t cvnId, int64_t globPPN, bool quiet = false);
int dsUtl_removeMapLocPPN(int64_t cvnId, int64_t locPPN);
// Removes the id's pairs at every site: the number of sites that had one.
int dsUtl_removeAllMapsGlobUID(int64_t globUID);
int dsUtl_removeAllMapsGlobPPN(int64_t globPPN);
// Removes every pair of the site (its connection is gone): the number removed.
int dsUtl_removeAllUsrMapsOfCvn(int64_t cvnId);
int dsUtl_removeAllDevMapsOfCvn(int64_t cvnId);

// The index of sites by PARI, keyed on bytes 1..4 of a sync record's `pari`. Insert: the
// record's cvnId, or 0 when another record holds those bytes (logged). Remove and find:
// the cvnId of the record unlinked or found, 0 when none.
uint32_t dsUtl_insertCvnPari(const char* file, int line, dsCvnSyncObj* obj);
uint32_t dsUtl_removeCvnPari(const uint8_t key[4]);
uint32_t dsUtl_findCvnByPari(const uint8_t key[4]);

// Hexadecimal digits to bytes, high nibble first, into a buffer of `length` bytes that is
// zeroed first: the number of whole bytes written. It stops at the end of the text or after
// `length` bytes; any other character zeroes the buffer and gives 0; an odd last digit
// stays as a high nibble and is not counted.
int dsUtl_hexToBytes(uint8_t* buffer, const char* text, size_t length);
