// The identifier maps of the sites, their lookups for other tasks, and the key index of
// the sites by PARI.
#include "ds_map.h"

#include <cctype>
#include <cstring>

#include "ds_internal.h"
#include "ds_store.h"

namespace {

// The words that name the kinds in the lines.
struct KindText {
  const char* id;     // "UID": globUID, locUID
  const char* lower;  // "uid": the map mismatch line
  const char* set;    // "usr": the removal of a site's maps
};
// The rows follow the order of DsIdKind, whose value text() uses as the index, so a new kind needs
// its row at the same position.
constexpr KindText kText[] = {{"UID", "uid", "usr"}, {"PPN", "ppn", "dev"}};
const KindText& text(DsIdKind k) { return kText[static_cast<int>(k)]; }

bool valid_site(int64_t cvnId) { return cvnId >= 1 && cvnId <= DS_CVN_MAX; }
// Tested on the 64-bit value before the casts to uint32_t: 4294967297 would otherwise turn into id
// 1.
bool valid_id(int64_t id) { return id >= 1 && id <= DS_MAX_LOCAL_ID; }

// Null means either that there is no store yet or that the site is out of range; insert_pair()
// logs both as an invalid CVNID. The pointer leads into the store, so it may be used only while
// "DS" is held.
DsIdMap* map_of(DsIdKind k, int64_t cvnId) {
  DsStore* s = dsDB_store();
  if (!s || !valid_site(cvnId)) return nullptr;
  DsSiteMaps& m = s->idMaps[cvnId];
  return k == DsIdKind::usr ? &m.usr : &m.dev;
}

// The trace filter's items of a line about a global id at a site. The local id takes no
// part: the maps take local ids far beyond the filter's range, whose lines would be lost.
DsSpyItems map_items(DsIdKind k, int64_t cvnId, int64_t global) {
  DsSpyItems it;
  it.cvn = cvnId;
  (k == DsIdKind::usr ? it.guid : it.gppn) = global;
  return it;
}

// The flags pick the directions to report. A pair that keeps its local id and gets another global
// one reports the global direction alone.
void trace_inserted(DsIdKind k, int64_t cvnId, const DsIdPair& p, bool global, bool local) {
  const char* id = text(k).id;
  const int cvn = static_cast<int>(cvnId);
  if (global)
    DS_TRACE(SPY_FUNC, (map_items(k, cvnId, p.global)),
             "  insert map cvn by glob %s:  glob%s[%05d] - (%03d,%05d)", id, id,
             static_cast<int>(p.global), cvn, static_cast<int>(p.local));
  if (local)
    DS_TRACE(SPY_FUNC, (map_items(k, cvnId, p.global)),
             "  insert map cvn by loc %s:   glob%s[%05d] - (%03d,%05d)", id, id,
             static_cast<int>(p.global), cvn, static_cast<int>(p.local));
}

// Expects both ids to be new to the map and does not check it again: insert_pair() and set_map()
// come here only after findGlobal() and findLocal() both gave kNone.
void add_pair(DsIdKind k, DsIdMap& m, int64_t cvnId, uint32_t global, uint32_t local) {
  const int32_t slot = m.add(global, local);
  DS_TRACE(SPY_FUNC, (map_items(k, cvnId, global)),
           "  allocMap( ) = %d:      glob ID[%05d] - (%03d,%05d)", static_cast<int>(slot),
           static_cast<int>(global), static_cast<int>(cvnId), static_cast<int>(local));
  trace_inserted(k, cvnId, m.at(slot), true, true);
}

void free_pair(DsIdKind k, DsIdMap& m, int64_t cvnId, int32_t slot, bool quiet) {
  const DsIdPair p = m.at(slot);
  if (!quiet)
    DS_TRACE(SPY_FUNC, (map_items(k, cvnId, p.global)),
             "  freeMap(%d):           glob ID[%05d] - (%03d,%05d)", static_cast<int>(slot),
             static_cast<int>(p.global), static_cast<int>(cvnId), static_cast<int>(p.local));
  m.erase(slot);
}

// Refuses where set_map() would repair: on a clash the map stays as it was. With (10,20) and
// (11,21) stored, inserting (10,20) gives true, (12,20) gives false with one log line, and (10,21)
// gives false with two, since its ids belong to different pairs.
bool insert_pair(DsIdKind k, const char* file, int line, int64_t global, int64_t cvnId,
                 int64_t local) {
  const char* id = text(k).id;
  DsIdMap* m = map_of(k, cvnId);
  if (!m) {
    // Neither direction takes the pair.
    for (const char* side : {"Glob", "Loc"})
      dossLogMajorKey(dsLogKey, file, line,
                      "dsUtl_insertMapCvn%s%s(): invalid CVNID[%03d] to insert glob%s[%05d], "
                      "loc%s[%05d]",
                      side, id, static_cast<int>(cvnId), id, static_cast<int>(global), id,
                      static_cast<int>(local));
    return false;
  }
  if (!valid_id(global) || !valid_id(local)) return false;
  const auto g = static_cast<uint32_t>(global), l = static_cast<uint32_t>(local);
  const int32_t byGlobal = m->findGlobal(g), byLocal = m->findLocal(l);
  // The kNone test is needed: when neither id is known both finds give kNone, compare equal, and a
  // new pair would pass for a stored one.
  if (byGlobal != DsIdMap::kNone && byGlobal == byLocal) return true;  // that pair is there
  if (byGlobal != DsIdMap::kNone)
    dossLogMajorKey(dsLogKey, file, line, "global %s already in map: '%d' to insert - '%d' found",
                    id, static_cast<int>(g), static_cast<int>(m->at(byGlobal).global));
  if (byLocal != DsIdMap::kNone)
    dossLogMajorKey(dsLogKey, file, line,
                    "transaction collision? CVN local %s already exists: '%d' to insert - '%d' "
                    "found",
                    id, static_cast<int>(l), static_cast<int>(m->at(byLocal).local));
  if (byGlobal != DsIdMap::kNone || byLocal != DsIdMap::kNone) return false;
  add_pair(k, *m, cvnId, g, l);
  return true;
}

// Looks for the global id first, then for the local one, and reuses the slot it finds. Starting
// from (10,20) and (11,21), setting (12,20) turns the first pair into (12,20) and leaves global 10
// without one; setting (10,21) instead frees (11,21) and turns (10,20) into (10,21).
void set_map(DsIdKind k, const char* file, int line, int64_t global, int64_t cvnId, int64_t local) {
  // Comes before the site check, so a bad id is dropped without a log line even when the site is
  // invalid too.
  if (!valid_id(global) || !valid_id(local)) return;
  DsIdMap* m = map_of(k, cvnId);
  if (!m) {
    (void)insert_pair(k, file, line, global, cvnId, local);  // logs the invalid site
    return;
  }
  const auto g = static_cast<uint32_t>(global), l = static_cast<uint32_t>(local);
  int32_t slot = m->findGlobal(g);
  if (slot == DsIdMap::kNone) {
    slot = m->findLocal(l);
    if (slot == DsIdMap::kNone) return add_pair(k, *m, cvnId, g, l);
    // The local id belonged to another global id: its pair takes this one.
    m->rekey(slot, g, l);
    return trace_inserted(k, cvnId, m->at(slot), true, false);
  }
  const uint32_t mapped = m->at(slot).local;
  if (mapped == l) return;
  const KindText& t = text(k);
  dossLogMinorKey(dsLogKey, file, line,
                  "%s map mismatch: CVNID[%03d]  loc%s[%05d]  map loc%s[%05d]:   cleanup to "
                  "(glob%s[%05d].CVNID[%03d].loc%s[%05d])\n",
                  t.lower, static_cast<int>(cvnId), t.id, static_cast<int>(l), t.id,
                  static_cast<int>(mapped), t.id, static_cast<int>(g), static_cast<int>(cvnId),
                  t.id, static_cast<int>(l));
  // This is a different slot from the one being re-keyed, whose local id is still the old one. It
  // has to go before rekey(), or two pairs would claim the same local id.
  const int32_t stray = m->findLocal(l);
  if (stray != DsIdMap::kNone) free_pair(k, *m, cvnId, stray, false);
  m->rekey(slot, g, l);
  trace_inserted(k, cvnId, m->at(slot), true, true);
}

// Hands out a copy, which later changes of the map do not touch. An invalid site, an id out of
// range and an unknown id all give the zeroed entry; stored ids start at 1, so global 0 is
// unambiguous.
dsIdMapEntry find_by(DsIdKind k, int64_t cvnId, int64_t id, bool global) {
  const DsIdMap* m = map_of(k, cvnId);
  if (!m || !valid_id(id)) return {};
  const auto key = static_cast<uint32_t>(id);
  const int32_t slot = global ? m->findGlobal(key) : m->findLocal(key);
  if (slot == DsIdMap::kNone) return {};
  return {m->at(slot).global, m->at(slot).local, static_cast<uint32_t>(cvnId)};
}

// The id is tested before the site: remove_everywhere() passes site 0 with a bad id just to get
// the one refusal line. An invalid site or an unknown id gives 0 without a trace.
int remove_by(DsIdKind k, int64_t cvnId, int64_t id, bool global, bool quiet) {
  if (!valid_id(id)) {
    DS_TRACE(SPY_INFO, ({.cvn = cvnId}), "    cannot remove map for invalid %s%s",
             global ? "glob" : "loc", text(k).id);
    return 0;
  }
  DsIdMap* m = map_of(k, cvnId);
  if (!m) return 0;
  const auto key = static_cast<uint32_t>(id);
  const int32_t slot = global ? m->findGlobal(key) : m->findLocal(key);
  if (slot == DsIdMap::kNone) return 0;
  free_pair(k, *m, cvnId, slot, quiet);
  return 1;
}

int remove_everywhere(DsIdKind k, int64_t global) {
  // One refusal for all sites.
  if (!valid_id(global)) return remove_by(k, 0, global, true, true);
  int sites = 0;
  // A call frees at most one pair and returns 0 or 1, so the sum counts sites. The calls are quiet
  // because the total below replaces a line for each site.
  for (uint32_t cvnId = 1; cvnId <= DS_CVN_MAX; ++cvnId)
    sites += remove_by(k, cvnId, global, true, true);
  DS_TRACE(SPY_FUNC, (map_items(k, 0, global)), "  all  %d  maps removed for         glob%s[%05d]",
           sites, text(k).id, static_cast<int>(global));
  return sites;
}

int remove_site(DsIdKind k, int64_t cvnId) {
  DsIdMap* m = map_of(k, cvnId);
  // Counted before clear(), which leaves nothing to count.
  const int n = m ? m->count() : 0;
  if (m) m->clear();
  DS_TRACE(SPY_FUNC, ({.cvn = cvnId}), "  all  %d  %s id maps removed for  CVNID[%03d]", n,
           text(k).set, static_cast<int>(cvnId));
  return n;
}

// A lookup for another task: "DS" is taken only for an argument in range.
uint32_t locked_lookup(DsIdKind k, int64_t cvnId, int64_t id,
                       uint32_t (DsIdMap::*partner)(uint32_t) const) {
  if (!valid_site(cvnId) || !valid_id(id)) return 0;
  // The DS task holds "DS" already, and it is not recursive.
  DOSS_ASSERT(!dsTask_isCurrent());
  SPY_LOG(dsLogKey, SPY_FUNC, "xx: wait for ds-data Mutex...");
  dsLock(dsMutexData, "DS");
  SPY_LOG(dsLogKey, SPY_FUNC, "xx: ... ds-data Mutex reserved");
  // The map is looked up and read under the lock, and only the number in r leaves it. The map can
  // still be null for a valid site, when the store does not exist yet.
  const DsIdMap* m = map_of(k, cvnId);
  const uint32_t r = m ? (m->*partner)(static_cast<uint32_t>(id)) : 0;
  SPY_LOG(dsLogKey, SPY_FUNC, "xx:     ds-data Mutex released");
  dsUnlock(dsMutexData, "DS");
  return r;
}

// Points into the record and skips byte 0 of the PARI, so two records that differ only in that
// byte have the same key.
const uint8_t* pari_key(const dsCvnSyncObj* obj) { return obj->pari + 1; }

}  // namespace

const DsIdMap* dsUtl_idMap(DsIdKind kind, int64_t cvnId) { return map_of(kind, cvnId); }

// The set and insert calls take global id, site, local id, while the finds and removals take the
// site first. All of them are int64_t, so the compiler does not notice a swap.
void dsUtl_setMapUID(const char* file, int line, int64_t globUID, int64_t cvnId, int64_t locUID) {
  set_map(DsIdKind::usr, file, line, globUID, cvnId, locUID);
}
void dsUtl_setMapPPN(const char* file, int line, int64_t globPPN, int64_t cvnId, int64_t locPPN) {
  set_map(DsIdKind::dev, file, line, globPPN, cvnId, locPPN);
}

bool dsUtl_insertMapCvnUID(const char* file, int line, int64_t globUID, int64_t cvnId,
                           int64_t locUID) {
  return insert_pair(DsIdKind::usr, file, line, globUID, cvnId, locUID);
}
bool dsUtl_insertMapCvnPPN(const char* file, int line, int64_t globPPN, int64_t cvnId,
                           int64_t locPPN) {
  return insert_pair(DsIdKind::dev, file, line, globPPN, cvnId, locPPN);
}

// In these wrappers the bool names the direction: true searches by the global id, false by the
// local one.
dsIdMapEntry dsUtl_findMapCvnGlobUID(int64_t cvnId, int64_t globUID) {
  return find_by(DsIdKind::usr, cvnId, globUID, true);
}
dsIdMapEntry dsUtl_findMapCvnLocUID(int64_t cvnId, int64_t locUID) {
  return find_by(DsIdKind::usr, cvnId, locUID, false);
}
dsIdMapEntry dsUtl_findMapCvnGlobPPN(int64_t cvnId, int64_t globPPN) {
  return find_by(DsIdKind::dev, cvnId, globPPN, true);
}
dsIdMapEntry dsUtl_findMapCvnLocPPN(int64_t cvnId, int64_t locPPN) {
  return find_by(DsIdKind::dev, cvnId, locPPN, false);
}

int dsUtl_removeMapGlobUID(int64_t cvnId, int64_t globUID, bool quiet) {
  return remove_by(DsIdKind::usr, cvnId, globUID, true, quiet);
}
int dsUtl_removeMapGlobPPN(int64_t cvnId, int64_t globPPN, bool quiet) {
  return remove_by(DsIdKind::dev, cvnId, globPPN, true, quiet);
}
int dsUtl_removeMapLocPPN(int64_t cvnId, int64_t locPPN) {
  return remove_by(DsIdKind::dev, cvnId, locPPN, false, false);
}

int dsUtl_removeAllMapsGlobUID(int64_t globUID) {
  return remove_everywhere(DsIdKind::usr, globUID);
}
int dsUtl_removeAllMapsGlobPPN(int64_t globPPN) {
  return remove_everywhere(DsIdKind::dev, globPPN);
}

int dsUtl_removeAllUsrMapsOfCvn(int64_t cvnId) { return remove_site(DsIdKind::usr, cvnId); }
int dsUtl_removeAllDevMapsOfCvn(int64_t cvnId) { return remove_site(DsIdKind::dev, cvnId); }

uint32_t dsMap_GetCVNlocalPPN(int64_t cvnId, int64_t globPPN) {
  return locked_lookup(DsIdKind::dev, cvnId, globPPN, &DsIdMap::localOf);
}
// The narrowing loses nothing, as the maps take ids up to 50000 and 16 bits hold 65535.
uint16_t dsMap_GetCVNlocalUID(int64_t cvnId, int64_t globUID) {
  return static_cast<uint16_t>(locked_lookup(DsIdKind::usr, cvnId, globUID, &DsIdMap::localOf));
}
uint32_t dsMap_GetGlobalPPN(int64_t cvnId, int64_t locPPN) {
  return locked_lookup(DsIdKind::dev, cvnId, locPPN, &DsIdMap::globalOf);
}
uint16_t dsMap_GetGlobalUID(int64_t cvnId, int64_t locUID) {
  return static_cast<uint16_t>(locked_lookup(DsIdKind::usr, cvnId, locUID, &DsIdMap::globalOf));
}

// ---- sites by PARI

uint32_t dsUtl_insertCvnPari(const char* file, int line, dsCvnSyncObj* obj) {
  DsStore* s = dsDB_store();
  if (!s || !obj) return 0;
  const uint8_t* key = pari_key(obj);
  // When insert() refuses, the lookup below tells a repeated insert of the same record, which
  // counts as success, from a collision with another record.
  if (s->sitesByPari->insert(obj)) {
    DS_TRACE(SPY_FUNC, ({.cvn = obj->cvnId}), "  insert CVN PARI: %02X%02X%02X%02X", key[0], key[1],
             key[2], key[3]);
    return obj->cvnId;
  }
  const auto* found = static_cast<const dsCvnSyncObj*>(s->sitesByPari->find(key));
  if (found == obj) return obj->cvnId;  // linked already
  const uint8_t* other = pari_key(found);
  dossLogMajorKey(dsLogKey, file, line,
                  "CVN PARI key collision? CVN PARI already exists: '%02X%02X%02X%02X' to insert - "
                  "'%02X%02X%02X%02X' found",
                  key[0], key[1], key[2], key[3], other[0], other[1], other[2], other[3]);
  return 0;
}

// The cvnId is read after the record has left the index, so the record must outlive its removal.
uint32_t dsUtl_removeCvnPari(const uint8_t key[4]) {
  DsStore* s = dsDB_store();
  const auto* obj = s ? static_cast<const dsCvnSyncObj*>(s->sitesByPari->remove(key)) : nullptr;
  return obj ? obj->cvnId : 0;
}

uint32_t dsUtl_findCvnByPari(const uint8_t key[4]) {
  const DsStore* s = dsDB_store();
  const auto* obj = s ? static_cast<const dsCvnSyncObj*>(s->sitesByPari->find(key)) : nullptr;
  return obj ? obj->cvnId : 0;
}

// ---- hexadecimal texts

namespace {
// The value of a hexadecimal digit, -1 for any other character.
int nibble(char c) {
  // The cast matters: isxdigit() is undefined for a negative char, which a byte above 0x7F can be.
  if (!isxdigit(static_cast<unsigned char>(c))) return -1;
  // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), and 0x62 - 0x61 +
  // 10 is 11.
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
}  // namespace

// With length 2 and the text "A1F", 'A' and '1' make buffer[0] A1, 'F' makes buffer[1] F0, and 3 /
// 2 returns 1.
int dsUtl_hexToBytes(uint8_t* buffer, const char* text, size_t length) {
  if (!buffer) return 0;
  // Zeroed before the text is looked at, because the nibbles are or-ed in below and a null text
  // must leave zeros too.
  memset(buffer, 0, length);
  if (!text) return 0;
  size_t digits = 0;
  // Characters beyond 2 * length are not read, so a longer text is cut without an error, whatever
  // follows.
  for (; digits < 2 * length && text[digits] != '\0'; ++digits) {
    const int v = nibble(text[digits]);
    if (v < 0) {
      memset(buffer, 0, length);
      return 0;
    }
    buffer[digits / 2] |= static_cast<uint8_t>(digits % 2 ? v : v << 4);
  }
  return static_cast<int>(digits / 2);
}
