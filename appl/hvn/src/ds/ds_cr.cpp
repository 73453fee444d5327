// Conference rooms: a room lives on the one site its central record names. The central
// record wins on equal time stamps, a newer site room wins, a room the store does not know
// is adopted, and a room whose record names another site moves there.
#include "ds_cr.h"

#include <cstdio>
#include <cstring>

#include "ds_attr.h"
#include "ds_internal.h"
#include "ds_qcnf.h"
#include "qacl.h"

namespace {

constexpr const char* kBlank = "                         ";
constexpr int kTsMode = 3;  // the time stamp the record carries is kept

// Takes 64 bits so that a wide id is judged before it is narrowed. Site 0 is out of range, which
// lets dsCr_updateMap(g, 0, -1) release a room.
bool valid_site(int64_t c) { return c >= 1 && c <= DS_CVN_MAX; }
// Global and local room ids start at 0, so a missing id is -1 and must be tested here, not by its
// truth value.
bool valid_room(int64_t id) { return id >= 0 && id <= DS_CR_MAX_ID; }
bool has_text(const char* t) { return t && *t; }

uint32_t ref(uint32_t kind, int64_t cvnId, int64_t id) {
  return dsDB_recordAppRef(kind, static_cast<uint32_t>(cvnId), static_cast<uint32_t>(id));
}

dsCrMapEntry no_entry() { return {-1, -1, 0}; }

// The central room of a global id; the store hands out a free slot too (its id -1).
bool read_room(int32_t id, QcnfConfRoom_t* out) {
  return valid_room(id) && qcnf_get_conf_room(out, id) == RV_OK && out->id == id;
}

// Site texts made fit for the store; a line when that changed anything.
void normalise(QcnfConfRoom_t& room, int64_t cvnId) {
  const QcnfConfRoom_t before = room;
  dsUtl_normaliseRoom(&room);
  if (memcmp(&before, &room, sizeof room) != 0)
    DS_MINOR("CVNID[%03d] conference room NUM['%s']: site texts adapted for the store\n",
             static_cast<int>(cvnId), room.number);
}

// The central record as a create at its site: no local id, the global id as idSec.
void create_at(int64_t cvnId, const QcnfConfRoom_t& room, int32_t globId) {
  // A site out of range is skipped silently; callers hand over the site of a record or of a
  // notification without checking it first.
  if (!valid_site(cvnId)) return;
  QaclConferenceRoomType_t r;
  initQcnf2Qacl_ConfRoom(&r, &room);
  r.idSec = globId;
  // The value counts only with its presence bit, so the two are set together. The site's local id
  // stays out and comes back in the answer, see dsCr_handleCreateRes.
  Qacl::set_present(r.present, QaclConferenceRoomType_t::BIT_idSec);
  (void)dsQacl_sendCreateConferenceRoomReq(&r, ref(0, cvnId, globId), cvnId);
}

// The central record as a full set of the site's room.
void set_at(int64_t cvnId, const QcnfConfRoom_t& room, int32_t locId, int32_t globId) {
  // Nothing is sent without a local id to address the room by; dsCr_modified chooses create_at for
  // that case.
  if (!valid_site(cvnId) || !valid_room(locId)) return;
  QaclConferenceRoomType_t r;
  initQcnf2Qacl_ConfRoom(&r, &room);
  r.id = locId;
  r.idSec = globId;
  Qacl::set_present(r.present, QaclConferenceRoomType_t::BIT_id);
  Qacl::set_present(r.present, QaclConferenceRoomType_t::BIT_idSec);
  (void)dsQacl_sendSetConferenceRoomReq(&r, ref(0, cvnId, globId), cvnId);
}

void log_reason(const char* reason) {
  // The reason goes through "%s", so a percent sign in it is not taken as a format.
  SPY_LOG(dsLogKey, SPY_NORMAL | SPY_FLAG_EVENTLOG, "%s", reason);
}

// The reason a site is told when the store refused to adopt its room as a duplicate.
const char* duplicate_reason(uint32_t code) {
  return code == RV_CONF_ROOM_ID_EXISTS
             ? "HVN: conference room deleted:  confrence room ID in use"
             : "HVN: conference room deleted:  confrence room number in use";
}

// A reported room the store does not know: added centrally and the site told its global
// id. Only a duplicate takes the room away from the site; any other refusal leaves it
// there with a line and the site's ClientInfo.
int32_t adopt(const QaclConferenceRoomType_t& r, int64_t c, int32_t l, int32_t s, const char* n) {
  QcnfConfRoom_t a;
  initQacl2Qcnf_ConfRoom(&a, &r, c);
  // 0 stands for a missing local id here, because -1 would become 4294967295 in the unsigned
  // field.
  a.idsec = static_cast<uint32_t>(valid_room(l) ? l : 0);
  // The room has no global id yet; after a successful add the new one is read back from this same
  // field.
  a.id = -1;
  a.cvnid = static_cast<uint32_t>(c);
  // Must come before the add: the index below takes a.number, so it holds the adapted number and
  // not the one the site sent.
  normalise(a, c);
  const uint32_t rv = qcnf_add_conf_room(&a, dsDB.dsQueue);
  if (rv != RV_OK) {
    DS_MAJOR(
        "qcnf_add_conf_room(globCRID[%05d] - '%s'  globCRID[%05d] - (CVNID[%03d],%05d)) => "
        "resulted=%d",
        s, n ? n : "", -1, static_cast<int>(c), l, static_cast<int>(rv));
    // The map and the number index are still untouched here, so a refused room leaves no trace in
    // them.
    if (dsQcnf_isDuplicateRefusal(rv, true)) {
      const char* reason = duplicate_reason(rv);
      (void)dsQacl_sendDeleteConferenceRoomReq(l, ref(3, c, l), c, reason);
      log_reason(reason);
      return l;
    }
    char text[100];
    dsQcnf_refusalText(text, sizeof text, rv);
    SPY_LOG(dsLogKey, SPY_MINOR | SPY_FLAG_EVENTLOG,
            "CVNID[%03d] conference room NUM['%s'] lCRID[%05d] not synchronised: the store "
            "refused it (%d)",
            static_cast<int>(c), a.number, l, static_cast<int>(rv));
    (void)dsQacl_sendClientInfoReq(c, text, ref(1, c, l));
    return l;
  }
  const int32_t g = a.id;
  (void)dsQacl_sendSetConferenceRoomIdSecReq(l, g, ref(1, c, g), c);
  DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .lcr = l}), "store CR map:  globCRID[%05d] - (%03d,%05d)",
           g, static_cast<int>(c), l);
  // Index first, then map: dsCr_updateMap also marks the room as seen at the site if its local id
  // is valid.
  dsCr_updateNumber(a.number, g);
  dsCr_updateMap(g, c, l);
  return l;
}

// A reported room the store knows as C (global id g).
void merge_known(const QaclConferenceRoomType_t& r, int64_t c, int32_t l, int32_t g,
                 QcnfConfRoom_t& C) {
  if (spy_enabled(dsLogKey, SPY_FUNC)) {
    char text[300];
    dsQcnf_roomText(text, sizeof text, C);
    DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .lcr = l}),
             "  dsCr_syncConfRoomFromCVN(): from QCNF: %s", text);
  }
  // cvnid is unsigned in the record, so it is widened before it is compared with the signed site
  // number.
  if (static_cast<int64_t>(C.cvnid) != c) {
    // Created at its own site unless the map knows it there already.
    const dsCrMapEntry* m = dsCr_getMapEntry(g);
    // A map entry at the right site but with local id -1 is not enough: the create is sent again,
    // since no answer has named the room there yet.
    if (!(m && m->cvnId == static_cast<int32_t>(C.cvnid) && valid_room(m->locId)))
      create_at(C.cvnid, C, g);
    (void)dsQacl_sendDeleteConferenceRoomReq(l, ref(1, c, g), c, kDsCrMovedReason);
    log_reason(kDsCrMovedReason);
    // The map is left as it is: the reporting site does not own the room, and the owner's create
    // answer fills in the pair.
    return;
  }
  const bool stamp = Qacl::is_present(r.present, QaclConferenceRoomType_t::BIT_timeStamp);
  // Strictly newer only: stamps 100 centrally and 101 at the site let the site win, 100 and 100 do
  // not. A room reported without a time stamp cannot win either.
  if (stamp && C.timestamp < r.timeStamp) {
    syncQacl2Qcnf_ConfRoom(&C, &r, c);
    // The site's values have just been laid over the record, so both ids are set again: the global
    // id as the store's key and the local id as idsec.
    C.id = g;
    C.idsec = static_cast<uint32_t>(valid_room(l) ? l : 0);
    normalise(C, c);
    const uint32_t rv = qcnf_chg_conf_room(&C, kTsMode, dsDB.dsQueue);
    // RV_NO_CHANGE means the store already had these values, so it is no failure.
    if (rv != RV_OK && rv != RV_NO_CHANGE)
      DS_MAJOR("qcnf_chg_conf_room('%s'  globCRID[%05d] - (%03d,%05d)) => resulted=%d", C.number,
               g, static_cast<int>(c), l, static_cast<int>(rv));
    const dsGlobalCrEntry* e = dsDB_crEntry(g);
    if (e && strncmp(e->number, C.number, sizeof e->number) != 0) dsCr_updateNumber(C.number, g);
  } else {
    // The site's values are merged into a copy only to find differences; C stays the central
    // version and is what gets sent.
    QcnfConfRoom_t copy = C;
    syncQacl2Qcnf_ConfRoom(&copy, &r, c);
    // A site room that already matches gets no request. The copy's idsec must be a valid room id
    // equal to the global id, or the full set goes out even if the rest agrees.
    if (copy.timestamp != C.timestamp || cmp_ConfRoom(&copy, &C) ||
        static_cast<int32_t>(copy.idsec) != C.id || !valid_room(static_cast<int32_t>(copy.idsec)))
      set_at(c, C, l, g);
  }
  // Reached whichever side won, so the map names this site and its local id from here on.
  dsCr_updateMap(g, c, l);
}

}  // namespace

// ---- bookkeeping

dsCrMapEntry* dsCr_getMapEntry(int64_t globId) {
  DsStore* s = dsDB_store();
  // NULL without a store or for an id out of range. A slot exists for an unused id too, so a
  // non-null entry does not prove that the room is mapped; its cvnId tells.
  return s && valid_room(globId) ? &s->crMap[globId] : nullptr;
}

void dsCr_updateMap(int32_t g, int64_t c, int32_t l) {
  dsCrMapEntry* m = dsCr_getMapEntry(g);
  if (!m) return;
  DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .lcr = l}),
           "  update map cvn by glob CR ID:    CRID[%05d] - (%03d,%05d)", g, static_cast<int>(c), l);
  const int32_t cvn = static_cast<int32_t>(c);
  // With a site the slot becomes (g, l, c). Without one it keeps g only if l is valid: site 0 with
  // local id -1 gives (-1, -1, 0), the free slot.
  if (valid_site(c)) {
    *m = {g, l, cvn};
    // A room whose create is still unanswered has local id -1 and is not marked here.
    if (valid_room(l)) dsDB_markRoomSeen(c, static_cast<uint32_t>(g));
  } else {
    *m = {valid_room(l) ? g : -1, l, cvn};
  }
}

dsGlobalCrEntry* dsCr_findByNumber(const char* number) {
  DsStore* s = dsDB_store();
  if (!s || !has_text(number)) return nullptr;
  // The number goes through the same copy and buffer size as in dsCr_updateNumber, so the search
  // text has the form of the stored key.
  char key[sizeof dsGlobalCrEntry::number];
  dsUtl_copyText(key, sizeof key, number);
  return static_cast<dsGlobalCrEntry*>(s->roomsByNumber->find(key));
}

void dsCr_updateNumber(const char* number, int32_t g) {
  DsStore* s = dsDB_store();
  dsGlobalCrEntry* e = dsDB_crEntry(g);
  DS_TRACE(SPY_FUNC, ({.gcr = g, .num = number}),
           "  update conf room number:  globCRID[%05d] - '%s'", g, number ? number : "");
  if (!s || !e || !number) return;
  e->id = static_cast<uint32_t>(g);
  char n[sizeof e->number];
  dsUtl_copyText(n, sizeof n, number);
  // A number belongs to one entry, and the tree refuses a second equal key. If entry 9 holds '200'
  // and entry 5 is to get it, 9 leaves the tree and is blanked, then 5 gives up its old number and
  // goes in as '200'.
  if (auto* other = static_cast<dsGlobalCrEntry*>(s->roomsByNumber->find(n)); other && other != e) {
    (void)s->roomsByNumber->remove(n);
    other->id = static_cast<uint32_t>(-1);
    other->number[0] = '\0';
  }
  // The same text alone is not enough to stop here: the entry must also be the one the index finds
  // under it.
  if (strcmp(e->number, n) == 0 && s->roomsByNumber->find(n) == e) return;
  // The old number is removed only if it still leads to this entry; otherwise another room would
  // drop out of the index.
  if (e->number[0] != '\0' && s->roomsByNumber->find(e->number) == e)
    (void)s->roomsByNumber->remove(e->number);
  // The tree's key is this very field, so it changes only while the entry is out of the tree.
  memcpy(e->number, n, sizeof n);
  // An empty number is never indexed, so rooms without a number do not clash. The insert meets no
  // equal key, as the other holder was removed above.
  if (e->number[0] != '\0') (void)s->roomsByNumber->insert(e);
}

dsGlobalCrEntry dsCr_deleteNumber(const char* number) {
  DS_TRACE(SPY_FUNC, ({.gcr = -1, .num = number}),
           "  delete conf room number:  globCRID[%05d] - '%s'", -1, number ? number : "");
  dsGlobalCrEntry out{};
  // This is the result if the number is not found: id -1 and an empty number.
  out.id = static_cast<uint32_t>(-1);
  dsGlobalCrEntry* e = dsCr_findByNumber(number);
  if (!e) return out;
  (void)dsDB_store()->roomsByNumber->remove(e->number);
  // Copied before the entry is blanked, so the caller still learns which global id the number
  // belonged to.
  out = *e;
  e->id = static_cast<uint32_t>(-1);
  e->number[0] = '\0';
  e->seen = 0;
  return out;
}

int32_t dsCr_getGlobID(const char* number, QcnfConfRoom_t* out) {
  if (!has_text(number) || !out) return -1;
  // A hit in the index leaves *out untouched. Callers that need the record set its id to -1
  // beforehand and look at it afterwards, or read the store themselves.
  if (const dsGlobalCrEntry* e = dsCr_findByNumber(number))
    return static_cast<int32_t>(e->id);
  QcnfConfRoom_t c{};
  if (qcnf_get_conf_room_by_number(&c, number) != RV_OK || !valid_room(c.id)) return -1;
  // A number found only in the store is indexed at once, so the next search for it needs no store
  // access.
  dsCr_updateNumber(c.number, c.id);
  *out = c;
  return c.id;
}

int32_t dsCr_getGlobIdByLocal(int64_t cvnId, int64_t locId) {
  // There is no index by local id, so the slots are walked from 0 and the first one with this site
  // and local id decides.
  for (int32_t g = 0; g <= DS_CR_MAX_ID; ++g) {
    const dsCrMapEntry* m = dsCr_getMapEntry(g);
    if (m && m->cvnId == cvnId && m->locId == locId) return m->globId;
  }
  return -1;
}

int32_t dsCr_getLocalId(int64_t cvnId, int64_t globId) {
  const dsCrMapEntry* m = valid_site(cvnId) ? dsCr_getMapEntry(globId) : nullptr;
  return m ? m->locId : -1;
}

dsCrMapEntry* dsCr_findMapEntry(int64_t cvnId, int64_t globId, int64_t locId) {
  // A valid global id decides alone; site and local id are used only without one.
  if (valid_room(globId)) return dsCr_getMapEntry(globId);
  const int32_t g = dsCr_getGlobIdByLocal(cvnId, locId);
  return valid_room(g) ? dsCr_getMapEntry(g) : nullptr;
}

// ---- a site's rooms

int32_t dsCr_syncConfRoomFromCVN(const QaclConferenceRoomType_t* r, int64_t c) {
  if (!r) return -1;
  using B = QaclConferenceRoomType_t;
  // A field that is not present becomes -1, as 0 is a real room id.
  const int32_t l = Qacl::is_present(r->present, B::BIT_id) ? r->id : -1;
  const int32_t s = Qacl::is_present(r->present, B::BIT_idSec) ? r->idSec : -1;
  const char* n = Qacl::is_present(r->present, B::BIT_conferenceId) ? r->conferenceId : nullptr;
  DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = s, .lcr = l}),
           "  dsCr_syncConfRoomFromCVN() received from qacl: NUM['%s']   locCRID[%05d] "
           "globCRID[%05d]",
           n ? n : "", l, s);
  // An id that is present but out of range ends the work. An absent one goes on with -1, since the
  // number or the global id can still identify the room.
  if (Qacl::is_present(r->present, B::BIT_id) && !valid_room(l)) {
    DS_MINOR("conf room from CVNID[%03d] with local id %d out of range: nothing changed\n",
             static_cast<int>(c), l);
    return -1;
  }
  if (!has_text(n) && !valid_room(s)) {
    DS_MAJOR(
        "conf room from cvn without conferenceId and global id received:  globCRID[%05d] - "
        "(CVNID[%03d],%05d)",
        s, static_cast<int>(c), l);
    return l;
  }
  QcnfConfRoom_t C{};
  // Marks the record as not read yet; dsCr_getGlobID fills it only if it had to ask the store.
  C.id = -1;
  int32_t g = dsCr_getGlobID(n, &C);
  DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .lcr = l}),
           "  dsCr_getGlobID(%05d,%05d):  => globCRID[%05d] - '%s'   globCRID[%05d] - (%03d,%05d)",
           l, s, g, n ? n : "", g, static_cast<int>(c), l);
  bool filled = valid_room(C.id);
  // The number has precedence and the reported global id is tried second. A room renamed at its
  // site thus keeps its identity: unknown number '4711' with global id 12 is merged into room 12.
  if (!valid_room(g) && read_room(s, &C)) {
    g = C.id;
    filled = true;
  }
  // Either the index knew the number, so the record itself is still to be read, or neither number
  // nor global id led to a room.
  if (!filled) {
    const uint32_t rv = has_text(n) ? qcnf_get_conf_room_by_number(&C, n) : RV_NOT_FOUND;
    DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .lcr = l}),
             "  dsCr_syncConfRoomFromCVN(): globCRID[%05d] - '%s'   globCRID[%05d] - (%03d,%05d)",
             g, n ? n : "", g, static_cast<int>(c), l);
    if (rv == RV_NOT_FOUND) return adopt(*r, c, l, s, n);
    // Only a definite RV_NOT_FOUND leads to adoption. After another store error nothing is
    // changed, as the room may well exist there.
    if (rv != RV_OK || !valid_room(C.id)) return l;
    g = C.id;
  }
  merge_known(*r, c, l, g, C);
  return l;
}

void dsCr_deletedByCVN(int64_t c, int32_t l, const char* number) {
  char n[sizeof dsGlobalCrEntry::number] = "";
  if (has_text(number)) {
    dsUtl_copyText(n, sizeof n, number);
  } else {
    const dsGlobalCrEntry* e = dsDB_crEntry(dsCr_getGlobIdByLocal(c, l));
    if (!e || !has_text(e->number)) return;
    // A private copy, because dsCr_deleteNumber blanks the entry this text comes from.
    memcpy(n, e->number, sizeof n);
  }
  QcnfConfRoom_t C{};
  const uint32_t rv = qcnf_get_conf_room_by_number(&C, n);
  // Only the site named in the central record can delete it. If the record names another site,
  // store, map and index stay as they are, and just the count and the search below follow.
  if (rv == RV_OK && static_cast<int64_t>(C.cvnid) == c) {
    if (qcnf_del_conf_room(C.id, dsDB.dsQueue) != RV_OK) {
      DS_MAJOR("cannot delete conference room NUM['%s']:  globCRID[%05d] - (%03d,%05d)", n, C.id,
               static_cast<int>(c), l);
      // The record still exists, so map and index keep the room as well.
      return;
    }
    dsCr_updateMap(C.id, 0, -1);
    (void)dsCr_deleteNumber(n);
  } else if (rv != RV_OK) {
    // The store gave no record, so only the bookkeeping is tidied, with the global id taken from
    // the removed index entry.
    const dsGlobalCrEntry e = dsCr_deleteNumber(n);
    if (valid_room(static_cast<int32_t>(e.id))) dsCr_updateMap(static_cast<int32_t>(e.id), 0, -1);
  }
  dsDB_oneRoomLess(c);
  // The search works from maxCR less roomsSeen, so the deleted room is taken off the count first
  // and its place can go to a central room the site lacks.
  dsCr_searchUnknownRooms(c);
}

void dsCr_searchUnknownRooms(int64_t c) {
  DS_TRACE(SPY_FUNC, ({.cvn = c}), "  search for unknown conference rooms for CVNID[%03d]",
           static_cast<int>(c));
  if (!valid_site(c)) return;
  const dsCvnSyncObj* obj = dsCvn_getConnected(c);
  // Also keeps the unsigned difference below from wrapping: a maximum of 10 with 12 rooms seen
  // would give 4294967294.
  if (!obj || obj->maxCR <= obj->roomsSeen) return;
  // With a maximum of 20 and 17 rooms seen, at most 3 rooms are created in this pass.
  uint32_t budget = obj->maxCR - obj->roomsSeen;
  for (int32_t g = 0; g <= DS_CR_MAX_ID && budget > 0; ++g) {
    const dsCrMapEntry* m = dsCr_getMapEntry(g);
    if (!m || m->cvnId != c || !valid_room(m->globId) || dsDB_roomSeen(static_cast<uint32_t>(g)))
      continue;
    DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g}),
             "  found unknown conference room for CVNID[%03d] create globCRID[%05d]",
             static_cast<int>(c), g);
    QcnfConfRoom_t C{};
    // The store is asked again although the map names this site: the create needs the full record,
    // and a room that has moved or gone is passed over without using up the budget.
    if (!read_room(g, &C) || static_cast<int64_t>(C.cvnid) != c) continue;
    create_at(c, C, g);
    // Written to the site in this pass: a second search does not create it again.
    dsDB_markRoomSeen(c, static_cast<uint32_t>(g));
    --budget;
  }
}

void dsCr_handleCreateRes(int64_t c, const QaclConferenceRoomType_t* room) {
  if (!room) return;
  using B = QaclConferenceRoomType_t;
  const int32_t l = Qacl::is_present(room->present, B::BIT_id) ? room->id : -1;
  const char* n = Qacl::is_present(room->present, B::BIT_conferenceId) ? room->conferenceId : "";
  DS_TRACE(SPY_NORMAL, ({.cvn = c, .lcr = l, .num = n}),
           "%s[%d] handleCreateConferenceRoomRes(): received=%d ID=%d", kBlank,
           static_cast<int>(c), 1, l);
  if (!valid_room(l) || !has_text(n)) {
    DS_MINOR("CVNID[%03d]  create conf-room request answered with ids out of range or missing: "
             "nothing changed",
             static_cast<int>(c));
    return;
  }
  QcnfConfRoom_t C{};
  const int32_t g = dsCr_getGlobID(n, &C);
  if (!valid_room(g)) {
    // Not known centrally (any more): the room is read again and merged.
    (void)dsQacl_sendGetConferenceRoomPage(l, c, true);
    return;
  }
  dsDB_markRoomSeen(c, static_cast<uint32_t>(g));
  const dsCrMapEntry* m = dsCr_getMapEntry(g);
  // An answer that repeats the known pair writes nothing to the store.
  if (m->locId != l || m->cvnId != c) {
    // Read afresh because an index hit leaves C empty, and changing the store with an empty record
    // would overwrite the room's data.
    if (qcnf_get_conf_room_by_number(&C, n) != RV_OK) {
      (void)dsQacl_sendGetConferenceRoomPage(l, c, true);
    } else if (static_cast<int32_t>(C.idsec) != l) {
      C.idsec = static_cast<uint32_t>(l);
      const uint32_t rv = qcnf_chg_conf_room(&C, kTsMode, dsDB.dsQueue);
      if (rv != RV_OK && rv != RV_NO_CHANGE)
        DS_MAJOR(
            "create conf room response: no update of NUM['%s'] from CVNID[%03d]: "
            "globCRID[%05d]  secCRID[%05d]",
            n, static_cast<int>(c), g, l);
    }
  }
  dsCr_updateNumber(n, g);
  // Replaces the local id -1 that dsCr_created or dsCr_modified left in the map while the create
  // was under way.
  dsCr_updateMap(g, c, l);
}

// ---- central changes

void dsCr_deleted(int32_t g, int64_t c, const char* number, const char* reason) {
  if (!has_text(number)) return;
  DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .num = number}),
           "  dsCr_deleted:  globCRID[%05d] - '%s' : CVNID[%03d]  ==> '%s'", g, number,
           static_cast<int>(c), reason ? reason : "");
  const dsGlobalCrEntry e = dsCr_deleteNumber(number);
  // The id field is unsigned, so it is cast back before the test for -1. Both mismatches are only
  // logged; the deletion goes on.
  if (static_cast<int32_t>(e.id) == -1 && !e.number[0])
    DS_MAJOR("conf room with NUM['%s'] not found in map!!", number);
  else if (static_cast<int32_t>(e.id) != g)
    DS_MAJOR("different conf room globCRID[%05d] found in map; should be %05d !!",
             static_cast<int>(e.id), g);
  // Taken before the slot is released below. For a global id out of range the substitute has site
  // 0, which matches no valid site, so no request is sent.
  const dsCrMapEntry m = dsCr_getMapEntry(g) ? *dsCr_getMapEntry(g) : no_entry();
  // The local id belongs to the site the map names: another site's room is not touched.
  if (valid_site(c) && valid_room(g) && m.cvnId == c)
    (void)dsQacl_sendDeleteConferenceRoomReq(m.locId, ref(1, c, g), c, reason);
  dsCr_updateMap(g, 0, -1);
}

void dsCr_created(int32_t g, int64_t c, const QcnfConfRoom_t* room) {
  if (!room) return;
  const char* n = room->number;
  const dsCrMapEntry* own = dsCr_getMapEntry(g);
  DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .lcr = own ? own->locId : -1, .num = n}),
           "  dsCr_created: NUM['%s'] <-> globCRID[%05d] - (%03d,%05d)", n, g, static_cast<int>(c),
           own ? own->locId : -1);
  // Needed although its content is not used: dsCr_getGlobID returns -1 if it gets no record to
  // fill.
  QcnfConfRoom_t unused{};
  const int32_t h = dsCr_getGlobID(n, &unused);
  if (const dsCrMapEntry* old = dsCr_getMapEntry(h);
      old && valid_site(old->cvnId) && old->cvnId != c) {
    // Copied because dsCr_deleted releases the slot. Example: '700' is room 12 at site 3 with
    // local id 40 and is now created as room 15 at site 5; site 3 is told to delete 40, and 15
    // maps to site 5 with local id -1.
    const dsCrMapEntry was = *old;
    DS_MINOR(
        "global ID changed for conf room NUM['%s']: globCRID[%05d]; old globID map data  "
        "globCRID[%05d] - (%03d,%05d)",
        n, g, h, was.cvnId, was.locId);
    dsCr_deleted(h, was.cvnId, n, kDsCrMovedReason);
  }
  create_at(c, *room, g);
  // Must follow dsCr_deleted, which takes this same number out of the index.
  dsCr_updateNumber(n, g);
  dsCr_updateMap(g, c, -1);
}

void dsCr_modified(int32_t g, int64_t c, const QcnfConfRoom_t* room, uint32_t flags) {
  if (!room) {
    DS_MAJOR("change conf room notification for CVNID[%03d] received without data: "
             "globCRID[%05d] flags=%08X",
             static_cast<int>(c), g, static_cast<unsigned>(flags));
    return;
  }
  const char* n = room->number;
  if (!valid_room(g)) {
    DS_MAJOR("change conf room notification: invalid globID!!  globCRID[%05d] - '%s'   "
             "globCRID[%05d] - (%03d,%05d)  modified=%08X",
             g, n, g, static_cast<int>(c), -1, static_cast<unsigned>(flags));
    return;
  }
  // A copy of the pair as it was before the change; which requests go out depends on the old site
  // against the new one.
  const dsCrMapEntry m = *dsCr_getMapEntry(g);
  DS_TRACE(SPY_FUNC, ({.cvn = c, .gcr = g, .lcr = m.locId, .num = n}),
           "  dsCr_modified:   globCRID[%05d] - '%s'   globCRID[%05d] - (%03d,%05d)  modified=%08X",
           g, n, g, static_cast<int>(c), m.locId, static_cast<unsigned>(flags));
  char old[sizeof dsGlobalCrEntry::number];
  // The old number is saved before the index changes, so that it can be dropped if the room was
  // renamed.
  dsUtl_copyText(old, sizeof old, dsDB_crEntry(g)->number);
  int32_t carried = -1;
  if (valid_site(c) && m.cvnId == c) {
    // At an unchanged site a known local id allows a set; without one the room has to be created
    // there.
    if (valid_room(m.locId)) {
      set_at(c, *room, m.locId, g);
      carried = m.locId;
    } else {
      create_at(c, *room, g);
    }
  } else if (!valid_site(m.cvnId) && valid_site(c)) {
    create_at(c, *room, g);
  } else if (valid_site(m.cvnId)) {
    (void)dsQacl_sendDeleteConferenceRoomReq(m.locId, ref(0, m.cvnId, g), m.cvnId,
                                             kDsCrMovedReason);
    // The room has left its old site. If the new site is out of range, create_at sends nothing, so
    // only the deletion remains and the map update below frees the slot.
    create_at(c, *room, g);
  } else {
    return;  // neither names a site
  }
  // The old number goes first: dsCr_deleteNumber also resets the entry's id to -1, and
  // dsCr_updateNumber then restores it with the new number.
  if (strncmp(old, n, sizeof old) != 0 && old[0]) (void)dsCr_deleteNumber(old);
  dsCr_updateNumber(n, g);
  // The local id is carried over only after a set. After a create it is -1 until the site's answer
  // brings the new one.
  dsCr_updateMap(g, c, carried);
}
