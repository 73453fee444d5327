// DS and the central configuration: the sync records of the configured sites and the
// global entries at HVN_INIT, the lookups and the setter of PP records, and the changes
// that DS's NH callback turned into DS signals.
#include "ds_qcnf.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "ds_attr.h"
#include "ds_cr.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_ntf.h"
#include "ds_pp.h"
#include "ds_store.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

namespace {

// Both bits are required for an active site. A site that is enabled but not subscribed gives a
// masked value of QCNF_CVN_ENABLED only, which differs from kActive, so it stays unconnected.
constexpr uint32_t kActive = QCNF_CVN_ENABLED | QCNF_CVN_SUBSCRIBED;

// The site and every identifier it gave: a new connection starts from nothing.
void forget_site(dsCvnSyncObj* obj) {
  // obj->cvnId is read again after the reset for the calls that follow, so this relies on the
  // reset leaving the id in place.
  dsCvnSyncObj_reset(obj->cvnId);
  dsDB_removeSelfDeletedOfSite(obj->cvnId);
  (void)dsUtl_removeAllUsrMapsOfCvn(obj->cvnId);
  (void)dsUtl_removeAllDevMapsOfCvn(obj->cvnId);
}

}  // namespace

void dsQcnf_loadSites() {
  auto sites = std::make_unique<QcnfCvnConnect_t[]>(DS_CVN_MAX);
  // Asks for all sites from id 1 in one call, with room for DS_CVN_MAX records. A result of 0 or
  // less leaves the loop without work.
  const int n = qcnf_get_cvn_connect(sites.get(), 1, DS_CVN_MAX);
  for (int i = 0; i < n; ++i) {
    const QcnfCvnConnect_t& c = sites[i];
    dsCvnSyncObj* obj = dsCvn_getSyncObj(c.id);
    if (!obj) continue;
    // The reset comes before the fields are filled, as it would otherwise undo them. A site
    // without a sync record is skipped and the loading goes on.
    dsCvnSyncObj_reset(obj->cvnId);
    obj->valid = 1;
    obj->slow = 0;
    obj->ticksUntilNextSync = 0;
    // Every site starts unconnected and is raised to active below only if both flags are set.
    // Read-only is never assigned here; it comes only with a signal.
    obj->connstate = DS_CONN_NONE;
    // The cloud id's characters from the third on are the PARI, 10 hexadecimal digits.
    if (strlen(c.cloudid) >= 12 && dsUtl_hexToBytes(obj->pari, c.cloudid + 2, sizeof obj->pari) ==
                                       static_cast<int>(sizeof obj->pari))
      (void)dsUtl_insertCvnPari(__FILE__, __LINE__, obj);
    dsUtl_copyText(obj->name, sizeof obj->name, c.name);
    if ((c.flags & kActive) == kActive) obj->connstate = DS_CONN_ACTIVE;
  }
}

void dsQcnf_handleCvnConn(const DsNtfCvnConn_t& s) {
  dsCvnSyncObj* obj = dsCvn_getSyncObj(s.cvnId);
  if (!obj) return;
  switch (s.head.signo) {
    // Deletion and inactivity both forget the site, but only deletion clears valid. An inactive
    // site remains configured and can become active again.
    case DS_CVN_CONN_DELETE:
      forget_site(obj);
      obj->connstate = DS_CONN_NONE;
      obj->valid = 0;
      break;
    case DS_CVN_CONN_ACTIVE:
      // A site already connected keeps its pass.
      if (obj->connstate == DS_CONN_NONE) dsCvnSyncObj_reset(obj->cvnId);
      obj->connstate = DS_CONN_ACTIVE;
      obj->valid = 1;
      break;
    case DS_CVN_CONN_READONLY:
      // As with active, only a site coming from no connection is reset. Going from active to
      // read-only, or back, therefore keeps the progress made so far.
      if (obj->connstate == DS_CONN_NONE) dsCvnSyncObj_reset(obj->cvnId);
      obj->connstate = DS_CONN_READONLY;
      obj->valid = 1;
      break;
    case DS_CVN_CONN_INACTIVE:
      forget_site(obj);
      obj->connstate = DS_CONN_NONE;
      obj->valid = 1;
      // The state was set to none just above, so the highest connected site is asked for without
      // this one. If the last counted site was 7 and the highest still connected is 5, the count
      // is put back to 0 rather than left beyond the connected sites.
      if (dsDB_lastCountedSite() >= dsCvn_highestConnected()) dsDB_setLastCountedRequestToCVN(0);
      break;
    default:
      DS_MINOR("Unknown QCNF notification SIGNO[%04X]\n", s.head.signo);
      // Returning here also skips the name below, so an unknown signal changes nothing in the
      // record.
      return;
  }
  // The signal brings the current name, which is refreshed on every known change except a
  // deletion.
  if (s.head.signo != DS_CVN_CONN_DELETE) dsUtl_copyText(obj->name, sizeof obj->name, s.name);
}

// ---- lookups and the setter

namespace {

// The 64-bit parameter takes signed and unsigned ids alike, so a negative one is refused instead
// of wrapping into range. 0 stands for no id.
bool valid_id(int64_t id) { return id >= 1 && id <= DS_MAX_GLOBAL_ID; }

const char* code_name(uint32_t code) {
  const char* n = cnf_ret_value_name(code);
  return n ? n : "???";
}

const char* relation_name(int32_t rel) {
  switch (rel) {
    case PP_REL_UNBOUND:
      return "UNBOUND";
    case PP_REL_DYNAMIC:
      return "DYNAMIC";
    case PP_REL_FIXED:
      return "FIXED";
    default:
      return "unknown";
  }
}

// The store's lookups with or without the configuration text.
uint32_t read_pp(DsPp* out, uint32_t ppn, uint32_t uid) {
  // Exactly one of ppn and uid is to be given, the other being 0. The variant with the text is
  // used only while that attribute is synchronised.
  if (dsSyncAttr_isEnabled(USR_ppData)) return qcnf_get_pp_coa(out, ppn, uid);
  return qcnf_get_pp(out, ppn, uid);
}

void log_result(const char* file, int line, const char* call, const char* key, uint32_t rv,
                bool user, const DsPp* pp) {
  // After a failure only the code's name is logged and pp is not read. After success the user flag
  // picks which half of the record supplies the pair of ids, with the sec field shown as the local
  // one.
  if (rv != RV_OK) {
    DS_TRACE(SPY_FUNC, ({}), "=> %s#%d: %s(%s)   -> %s", file, line, call, key, code_name(rv));
    return;
  }
  if (user)
    DS_TRACE(SPY_FUNC, ({.guid = pp->usr.uid}),
             "=> %s#%d: %s(%s)   -> SUCCESS  globUID[%05d]  locUID[%05d]", file, line, call, key,
             pp->usr.uid, pp->usr.uid_sec);
  else
    DS_TRACE(SPY_FUNC, ({.gppn = pp->dev.ppn}),
             "=> %s#%d: %s(%s)   -> SUCCESS  globPPN[%05d]  locPPN[%05d]", file, line, call, key,
             static_cast<int>(pp->dev.ppn), static_cast<int>(pp->dev.ppn_sec));
}

bool user_part(const char* part) { return strcmp(part, "user") == 0; }

void clear(DsPp* out) {
  *static_cast<QcnfPp_t*>(out) = QcnfPp_t{};
  // The assignment above covers only the QcnfPp_t base. The text lies in DsPp itself and needs its
  // own reset, for which ending the string at its first character is enough.
  out->coa_data[0] = '\0';
}

}  // namespace

namespace {

// The lookups by UID and by PPN.
uint32_t by_id(const char* file, int line, DsPp* out, int64_t id, bool user) {
  const char* call = user ? "dsQcnf_get_pp_by_uid" : "dsQcnf_get_pp_by_ppn";
  // Invalid arguments are reported and answered like a missing record, so callers need only one
  // error path. In this case out is left as it was.
  if (!out || !valid_id(id)) {
    DS_MAJOR(
        "try to get pp (user/device) data with invalid parameter: %s( pGetPPdata=%p, "
        "%s[%05" PRId64 "] )\n",
        call, static_cast<void*>(out), user ? "UID" : "PPN", id);
    return RV_NOT_FOUND;
  }
  clear(out);
  const auto key = static_cast<uint32_t>(id);
  // The key goes into one position and 0 into the other; swapping them would look up a device by a
  // user's id.
  const uint32_t rv = user ? read_pp(out, 0, key) : read_pp(out, key, 0);
  // Cleared once more after a failed read, so that a caller who ignores the result finds an empty
  // record and not parts of one.
  if (rv != RV_OK) clear(out);
  // Wide enough for any 64-bit number: the longest, with its sign, takes 20 characters and the
  // terminator.
  char text[24];
  snprintf(text, sizeof text, "%" PRId64, id);
  log_result(file, line, call, text, rv, user, out);
  return rv;
}

// A relation needs its partner and a partner its relation: a copy that has one without
// the other is handed out as unrelated. `what` is the lookup's own text for the lines.
template <class Partner>
void make_consistent(int32_t& rel, Partner& partner, const char* what, const char* part,
                     const char* partnerName) {
  // rel and partner refer into the caller's copy, so the correction reaches the caller while the
  // store is not written. Fixed with partner 0 becomes unbound; unbound with partner 1203 becomes
  // partner 0. The lookups by IPEI and by number apply this; those by id hand out what the store
  // gave.
  if (rel != PP_REL_UNBOUND && !valid_id(partner)) {
    DS_MAJOR("%s: %s is %s but has no related %s; gracefully ignore relation as if %s%s\n", what,
             part, relation_name(rel), partnerName, user_part(part) ? "invalid " : "", "UNBOUND");
    rel = PP_REL_UNBOUND;
  } else if (rel == PP_REL_UNBOUND && valid_id(partner)) {
    DS_MAJOR("%s: %s is %s but has related %s[%05d]; gracefully ignore related %s as if invalid\n",
             what, part, relation_name(rel), partnerName, static_cast<int>(partner),
             user_part(part) ? "ppn" : "uid");
    partner = 0;
  }
}

}  // namespace

// file and line are the caller's place and serve only the trace, so that a lookup can be followed
// back to where it was made.
uint32_t dsQcnf_get_pp_by_uid(const char* file, int line, DsPp* out, int64_t uid) {
  return by_id(file, line, out, uid, true);
}

uint32_t dsQcnf_get_pp_by_ppn(const char* file, int line, DsPp* out, int64_t ppn) {
  return by_id(file, line, out, ppn, false);
}

uint32_t dsQcnf_get_pp_by_ipei(const char* file, int line, DsPp* out, const char* ipei) {
  // An empty IPEI is refused here, before the store is asked. As with an invalid id, out stays
  // untouched and the answer is RV_NOT_FOUND.
  if (!out || !ipei || !*ipei) {
    DS_MAJOR(
        "try to get pp (device) data with none or empty ipei: dsQcnf_get_pp_by_ipei( "
        "pGetPPdata=%p, <no/empty ipei> )\n",
        static_cast<void*>(out));
    return RV_NOT_FOUND;
  }
  clear(out);
  const uint32_t rv = dsSyncAttr_isEnabled(USR_ppData) ? qcnf_get_pp_by_ipei_coa(out, ipei)
                                                       : qcnf_get_pp_by_ipei(out, ipei);
  // The fixed text takes 29 characters and the IPEI at most 16, so 46 bytes with the terminator
  // fit. A longer IPEI is cut in the messages only; the lookup above used it in full.
  char what[48];
  snprintf(what, sizeof what, "qcnf_get_pp_by_ipei(IPEI['%.16s'])", ipei);
  if (rv != RV_OK)
    clear(out);
  else
    make_consistent(out->dev.rel_type, out->dev.uid, what, "device", "UID");
  char key[24];
  snprintf(key, sizeof key, "'%.16s'", ipei);
  // Logged after the correction. The false selects the device half, the one the IPEI belongs to
  // and the only one made consistent here.
  log_result(file, line, "dsQcnf_get_pp_by_ipei", key, rv, false, out);
  return rv;
}

uint32_t dsQcnf_get_pp_by_number(const char* file, int line, DsPp* out, const char* number) {
  if (!out || !number || !*number) {
    DS_MAJOR(
        "try to get pp (user) data with none or empty number: dsQcnf_get_pp_by_number( "
        "pGetPPdata=%p, <no/empty ipei> )\n",
        static_cast<void*>(out));
    return RV_NOT_FOUND;
  }
  // Cleared before the read so that nothing of an earlier lookup survives in a record that callers
  // reuse.
  clear(out);
  const uint32_t rv = dsSyncAttr_isEnabled(USR_ppData) ? qcnf_get_pp_by_number_coa(out, number)
                                                       : qcnf_get_pp_by_number(out, number);
  // The fixed text takes 30 characters and the number at most 63, which makes 94 bytes with the
  // terminator. Longer numbers are cut in the messages, not in the lookup.
  char what[96];
  snprintf(what, sizeof what, "qcnf_get_pp_by_number(NUM['%.63s'])", number);
  if (rv != RV_OK)
    clear(out);
  else
    make_consistent(out->usr.rel_type, out->usr.ppn, what, "user", "PPN");
  char key[72];
  snprintf(key, sizeof key, "'%.63s'", number);
  log_result(file, line, "dsQcnf_get_pp_by_number", key, rv, true, out);
  return rv;
}

namespace {

// One call of the store's setter, with the text only while it is synchronised and there.
uint32_t store_pp(DsPp* rec, bool delDev, bool delUsr, uint32_t tsMode, XqId_t originator) {
  // Both conditions count: with the attribute on but an empty text, the plain setter is used.
  if (dsSyncAttr_isEnabled(USR_ppData) && rec->coa_data[0] != '\0')
    return qcnf_set_pp_coa(rec, delDev, delUsr, tsMode, originator);
  return qcnf_set_pp(rec, delDev, delUsr, tsMode, originator);
}

}  // namespace

uint32_t dsQcnf_set_pp(const char* file, int line, DsPp* pp, bool delDev, bool delUsr,
                       uint32_t tsMode, XqId_t originator) {
  if (!pp) {
    DS_MAJOR("to call qcnf_set_pp() with null pointer: skipped\n");
    return RV_NOT_FOUND;
  }
  // Taken from the caller's record before anything changes. These two flags decide which halves
  // are copied in and, later, which may be copied back.
  const bool usrInUse = qcnf_pp_in_use(pp->usr.flags), devInUse = qcnf_pp_in_use(pp->dev.flags);
  // A change of a permanent user reaches DS too: every site's copy depends on it.
  if ((pp->usr.flags & PP_USR_HVN_PERMANENT) &&
      (valid_id(pp->usr.uid) || valid_id(pp->usr.uid_sec) || usrInUse))
    originator = nullptr;
  // The summaries are costly to format, so they are made only when the trace level is on. A
  // cleared originator shows as "notify me" in the line.
  if (spy_enabled(dsLogKey, SPY_FUNC)) {
    char usr[256], dev[256];
    dsQcnf_usrText(usr, sizeof usr, pp->usr);
    dsQcnf_devText(dev, sizeof dev, pp->dev);
    DS_TRACE(SPY_FUNC, ({.guid = pp->usr.uid, .luid = pp->usr.uid_sec}),
             "  dsQcnf_set_pp()#%d   %s     %s%s  %s%s", line, originator ? "" : "notify me",
             delUsr ? "delete " : "", usr, delDev ? "delete " : "", dev);
  }
  (void)file;
  // Done before the store is called and therefore whatever it answers. Only a deletion with a
  // valid global id gets here.
  if (delUsr && valid_id(pp->usr.uid) && dsDB_removePermanentUserEverywhere(pp->usr.uid))
    DS_TRACE(SPY_FUNC, ({.guid = pp->usr.uid}),
             "  global UID[%05d] removed from all CVN missed permanent user list", pp->usr.uid);

  // All work is done on a copy, so the caller's record keeps its values if the store refuses. A
  // half that is not in use stays empty in the copy.
  auto rec = std::make_unique<DsPp>();
  if (devInUse) rec->dev = pp->dev;
  if (usrInUse) rec->usr = pp->usr;
  if (usrInUse && dsSyncAttr_isEnabled(USR_ppData))
    dsUtl_cutText(rec->coa_data, sizeof rec->coa_data, pp->coa_data);
  dsUtl_normalisePp(rec.get());
  // Must be read after the normalising, which works on the same record, and before the store call,
  // which can fill in a missing id. Afterwards it could no longer be told which half was new.
  const bool devHadId = valid_id(rec->dev.ppn), usrHadId = valid_id(rec->usr.uid);
  // True only if both halves are in use and bound, nothing is deleted, and exactly one has an id.
  // Two known halves or two new ones do not take this path.
  const bool pairing = devInUse && usrInUse && devHadId != usrHadId && !delDev && !delUsr &&
                       rec->dev.rel_type != PP_REL_UNBOUND && rec->usr.rel_type != PP_REL_UNBOUND;
  // The store checks a pair's link as a whole: the part that has its id is named at once.
  if (pairing && usrHadId) rec->dev.uid = rec->usr.uid;
  // With user 1203 and a new device, the line above sets the device's uid to 1203. In the reverse
  // case this one gives the new user the device's ppn. The other direction has to wait until the
  // store has assigned the missing id.
  if (pairing && devHadId) rec->usr.ppn = static_cast<int32_t>(rec->dev.ppn);
  uint32_t rv = store_pp(rec.get(), delDev, delUsr, tsMode, originator);
  // The store just gave the new part its id: link the pair both ways.
  if (rv == RV_OK && pairing &&
      (rec->dev.uid != rec->usr.uid || rec->usr.ppn != static_cast<int32_t>(rec->dev.ppn))) {
    // Continuing the example: the store gives the device ppn 1500, the user's ppn still differs,
    // so the pair is linked both ways and stored again.
    dsUtl_relateUsrDev(__FILE__, __LINE__, true, rec.get());
    // The second call deletes nothing and names DS's own queue as originator, since it only
    // completes the first. Its result replaces the first one and is what the caller sees.
    rv = store_pp(rec.get(), false, false, tsMode, dsDB.dsQueue);
  }
  // No change is treated like success: the record is valid, and the caller still needs ids and
  // values as the store holds them.
  if (rv == RV_OK || rv == RV_NO_CHANGE) {
    // A half goes back only if it was in use before and still is, so a deleted half does not
    // overwrite the caller's data with an empty one.
    if (devInUse && qcnf_pp_in_use(rec->dev.flags)) pp->dev = rec->dev;
    if (usrInUse && qcnf_pp_in_use(rec->usr.flags)) {
      pp->usr = rec->usr;
      memcpy(pp->coa_data, rec->coa_data, sizeof pp->coa_data);
    }
  }
  return rv;
}

bool dsQcnf_isDuplicateRefusal(uint32_t code, bool room) {
  // Rooms and users or devices have separate sets of codes. The room flag picks the set, so a
  // duplicate number of a user is not recognised when room is true.
  if (room) return code == RV_CONF_ROOM_ID_EXISTS || code == RV_CONF_ROOM_NUMBER_IN_USE;
  return code == RV_PP_DEV_PPN_EXISTS || code == RV_PP_DEV_IPEI_IN_USE ||
         code == RV_NUMBER_IN_USE || code == RV_PP_USR_ADD_ID_IN_USE;
}

void dsQcnf_refusalText(char* buf, size_t size, uint32_t code) {
  // The attribute name is read at once, so it must not be null. An empty one is replaced: code 57
  // without an attribute would give "HVN: not synchronised: record refused (57)".
  const char* field = cnf_ret_value_attribute(code);
  snprintf(buf, size, "HVN: not synchronised: %s refused (%d)", *field ? field : "record",
           static_cast<int>(code));
}

// ---- entries at HVN_INIT

void dsQcnf_loadEntries() {
  DsStore* store = dsDB_store();
  if (!store) return;
  constexpr int kPage = 500;
  {
    // 500 records per page are kept on the heap, and the block's braces release them before the
    // device pages are allocated.
    auto page = std::make_unique<QcnfPpUsr_t[]>(kPage);
    for (uint32_t start = 1;;) {
      const int n = qcnf_get_pp_usr_range(page.get(), start, kPage);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const QcnfPpUsr_t& u = page[i];
        // An id without an entry is reported and skipped; the rest of the page is still loaded.
        dsGlobalUsrEntry* e = dsDB_usrEntry(u.uid);
        if (!e) {
          DS_MAJOR("qcnf user id out of range: received invalid uid > MAX_USR_ID [%d]\n",
                   static_cast<int>(DS_MAX_GLOBAL_ID));
          continue;
        }
        e->uid = u.uid;
        // The flags are assigned as a whole, not merged, so whatever an entry held before is
        // dropped.
        e->flags = (u.flags & PP_USR_HVN_PERMANENT) ? DS_USR_PERMANENT : 0;
        dsUtl_copyText(e->number, sizeof e->number, u.number);
        // The number is written first because the index is given the entry itself. If another user
        // already holds the number, the entry keeps its text but is not the one found under it.
        if (e->number[0] != '\0' && !store->usersByNumber->insert(e))
          DS_MINOR("user number '%s' of globUID[%05d] is held by another user\n", e->number, u.uid);
      }
      // The next page starts behind the last record: after uid 812 it starts at 813. This needs
      // records in ascending order, or some would be skipped or read twice. A short page does not
      // end the loop; an empty one or a start beyond the highest id does.
      start = page[n - 1].uid + 1u;
      if (start > DS_MAX_GLOBAL_ID) break;
    }
  }
  // Placed after the last user page, when all entries and their permanent flags are set.
  dsDB_rebuildPermanentUsers();
  {
    auto page = std::make_unique<QcnfPpDev_t[]>(kPage);
    for (uint32_t start = 1;;) {
      // Same paging as for users, with the ppn as key and the IPEI as the unique text.
      const int n = qcnf_get_pp_dev_range(page.get(), start, kPage);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const QcnfPpDev_t& d = page[i];
        dsGlobalDevEntry* e = dsDB_devEntry(d.ppn);
        if (!e) {
          DS_MAJOR("qcnf device ppn out of range: received invalid ppn > MAX_DEV_PPN [%d]\n",
                   static_cast<int>(DS_MAX_GLOBAL_ID));
          continue;
        }
        e->ppn = d.ppn;
        dsUtl_cutText(e->ipei, sizeof e->ipei, d.ipei, 16);
        // A device without an IPEI keeps its entry but is not indexed; otherwise all such devices
        // would collide on the empty text.
        if (e->ipei[0] != '\0' && !store->devicesByIpei->insert(e))
          DS_MINOR("IPEI '%s' of globPPN[%05u] is held by another device\n", e->ipei,
                   static_cast<unsigned>(d.ppn));
      }
      start = page[n - 1].ppn + 1u;
      if (start > DS_MAX_GLOBAL_ID) break;
    }
  }
  // Entries are marked free with the largest unsigned value, because 0 is a real room id. This has
  // to happen before the rooms are filled in below.
  for (uint32_t id = 0; id < DS_MAX_ROOMS; ++id) dsDB_crEntry(id)->id = static_cast<uint32_t>(-1);
  auto rooms = std::make_unique<QcnfConfRoom_t[]>(DS_MAX_ROOMS);
  // Rooms need no paging: the buffer has a place for every possible id, starting at 0.
  const int n = qcnf_get_conf_room_range(rooms.get(), 0, DS_MAX_ROOMS);
  for (int i = 0; i < n; ++i) {
    const QcnfConfRoom_t& r = rooms[i];
    dsGlobalCrEntry* e = dsDB_crEntry(r.id);
    if (!e) {
      DS_MAJOR(
          "qcnf conference room id out of range: received invalid CR id > MAX_CONF_ROOM "
          "[%d]\n",
          static_cast<int>(DS_MAX_ROOMS));
      continue;
    }
    e->id = static_cast<uint32_t>(r.id);
    dsUtl_copyText(e->number, sizeof e->number, r.number);
    // The clash is only reported; the room is still loaded and entered in the map below.
    if (e->number[0] != '\0' && !store->roomsByNumber->insert(e))
      DS_MINOR("room number '%s' of globCRID[%05d] is held by another room\n", e->number, r.id);
    dsCr_updateMap(r.id, r.cvnid, -1);  // waits for its local id
  }
}

// ---- central change signals

void dsQcnf_handleRecord(const DsNtfRecord_t& s) {
  const uint32_t signo = s.head.signo;
  // Used only to word the message for an unknown signal. The choice of handler rests on the table
  // alone.
  const bool dev = signo <= DS_NTF_DEV_LAST;
  // A new kind of signal needs one row here and a handler of the same form. Signals without a row
  // are logged and change nothing.
  static constexpr struct {
    uint32_t signo;
    void (*handle)(uint32_t id, const QcnfPp_t* r);
  } kPerKind[] = {
      {DS_DEV_DELETE, dsPp_devDeleted},  {DS_DEV_CREATE, dsPp_devCreated},
      {DS_DEV_MODIFY, dsPp_devModified}, {DS_USR_DELETE, dsPp_usrDeleted},
      {DS_USR_CREATE, dsPp_usrCreated},  {DS_USR_MODIFY, dsPp_usrModified},
  };
  const auto* row = std::find_if(std::begin(kPerKind), std::end(kPerKind),
                                 [signo](const auto& k) { return k.signo == signo; });
  if (row != std::end(kPerKind))
    row->handle(s.id, &s.pp);
  else if (dev)
    DS_MINOR("Unknown device notification from nh callback received: SIGNO[%04X]\n", signo);
  else
    DS_MINOR("Unknown user notification from nh callback received: SIGNO[%04X]\n", signo);
}

void dsQcnf_handlePp(const DsNtfPp_t& s) {
  const uint32_t signo = s.head.signo;
  // Checked first, so that an unknown signal causes neither an allocation nor a read from the
  // store.
  if (signo != DS_PP_DELETE && signo != DS_PP_CREATE && signo != DS_PP_MODIFY) {
    DS_MINOR("Unknown PP notification from nh callback received: SIGNO[%04X]\n", signo);
    return;
  }
  auto rec = std::make_unique<DsPp>();
  // The notification does not carry the configuration text: a user that has one is read
  // afresh. A deleted user cannot be read any more; its record comes from the signal.
  if (signo != DS_PP_DELETE && valid_id(s.uid) && (s.pp.usr.flags & PP_USR_ZCM_DATA_FILE_EXISTS)) {
    (void)dsQcnf_get_pp_by_uid(__FILE__, __LINE__, rec.get(), s.uid);
  } else {
    // Without a text to fetch, the signal's own halves are enough. If the read above fails
    // instead, the lookup has emptied the record, and the handler gets it in that state.
    rec->dev = s.pp.dev;
    rec->usr = s.pp.usr;
  }
  if (signo == DS_PP_CREATE)
    dsPp_ntfCreated(s.uid, s.ppn, rec.get(), s.usrFlags, s.devFlags);
  else if (signo == DS_PP_DELETE)
    dsPp_ntfDeleted(s.uid, s.ppn, rec.get(), s.usrFlags, s.devFlags);
  else
    dsPp_ntfModified(s.uid, s.ppn, rec.get(), s.usrFlags, s.devFlags, s.reserved);
}

void dsQcnf_handleZcm(const DsNtfUsrZcm_t& s) {
  // No record is read here: the handler gets only the user, the file's id and the flags from the
  // signal.
  const uint32_t signo = s.head.signo;
  if (signo == DS_USR_ZCM)
    dsPp_ntfZcmModified(s.uid, s.fileId, s.flags);
  else
    DS_MINOR("Unknown user ZCM notification from nh callback received: SIGNO[%04X]\n", signo);
}

void dsQcnf_handleRoom(const DsNtfCr_t& s) {
  const uint32_t signo = s.head.signo;
  if (signo != DS_CR_DELETE && signo != DS_CR_CREATE && signo != DS_CR_MODIFY) {
    DS_MINOR("Unknown Conf Room notification from nh callback received: SIGNO[%04X]\n", signo);
    return;
  }
  // The room handlers take a signed id, so the conversion is made once for all three.
  const auto g = static_cast<int32_t>(s.id);
  // Creation and change pass the whole room. Deletion passes just its site and number, taken from
  // the signal, with an empty last text.
  if (signo == DS_CR_CREATE)
    dsCr_created(g, s.room.cvnid, &s.room);
  else if (signo == DS_CR_MODIFY)
    dsCr_modified(g, s.room.cvnid, &s.room, s.flags);
  else
    dsCr_deleted(g, s.room.cvnid, s.room.number, "");
}

// ---- summaries

namespace {
// 48 is the character 0 in ASCII, so 1 is shown as 1 and 2 as 2, while 0 becomes a dash. This
// holds for single-digit values.
char relation_letter(int32_t rel) { return rel == 0 ? '-' : static_cast<char>(48 + rel); }
}  // namespace

void dsQcnf_devText(char* buf, size_t size, const QcnfPpDev_t& d) {
  if (!buf || size == 0) return;
  // The buffer is ended first, so a record that is skipped below gives an empty text and not old
  // content.
  buf[0] = '\0';
  // Skipped only if there is neither a valid id nor an in-use flag. A new device that has no id
  // yet is therefore still shown.
  if (!valid_id(d.ppn) && !qcnf_pp_in_use(d.flags)) return;
  snprintf(buf, size,
           " g/lPPN[%05u/%05u] IPEI['%.15s'] ->(%c.%05d) (R:%d[%02X%02X%02X%02X|%02X%02X%02X%02X]) "
           "s=%d T:%ld TA:%ld TRel:%ld TRoam:%ld TSub:%ld",
           static_cast<unsigned>(d.ppn), static_cast<unsigned>(d.ppn_sec), d.ipei,
           relation_letter(d.rel_type), d.uid, d.roaming_state, d.cvn_id[0], d.cvn_id[1],
           d.cvn_id[2], d.cvn_id[3], d.cvn_id_ack[0], d.cvn_id_ack[1], d.cvn_id_ack[2],
           d.cvn_id_ack[3], d.subscr_state, static_cast<long>(d.ts), static_cast<long>(d.ts_admin),
           static_cast<long>(d.ts_relation), static_cast<long>(d.ts_roaming),
           static_cast<long>(d.ts_subscr));
}

void dsQcnf_usrText(char* buf, size_t size, const QcnfPpUsr_t& u) {
  if (!buf || size == 0) return;
  buf[0] = '\0';
  // The same rule as for devices: a user without an id but in use is still described, as happens
  // when dsQcnf_set_pp creates one.
  if (!valid_id(u.uid) && !qcnf_pp_in_use(u.flags)) return;
  snprintf(buf, size,
           "%s g/lUID[%05d/%05d] NUM['%.62s'] \"%.40s\" ->(%c.%05d) T:%ld TA:%ld TRel:%ld",
           (u.flags & PP_USR_HVN_PERMANENT) ? " permanent" : "", u.uid, u.uid_sec, u.number, u.name,
           relation_letter(u.rel_type), u.ppn, static_cast<long>(u.ts),
           static_cast<long>(u.ts_admin), static_cast<long>(u.ts_roaming));
}

void dsQcnf_ppText(char* buf, size_t size, const QcnfPp_t& pp) {
  if (!buf || size == 0) return;
  char usr[256], dev[256];
  dsQcnf_usrText(usr, sizeof usr, pp.usr);
  dsQcnf_devText(dev, sizeof dev, pp.dev);
  // The separator appears only between two non-empty halves. With both empty the result is "usr:
  // dev: ", so this text is never quite empty, unlike those of the single parts.
  snprintf(buf, size, "usr: %s%sdev: %s", usr, usr[0] && dev[0] ? " | " : "", dev);
}

void dsQcnf_roomText(char* buf, size_t size, const QcnfConfRoom_t& r) {
  if (!buf || size == 0) return;
  buf[0] = '\0';
  // Room ids are judged by range alone, and 0 is valid. An id of -1 or of DS_MAX_ROOMS gives an
  // empty text.
  if (r.id < 0 || r.id >= static_cast<int32_t>(DS_MAX_ROOMS)) return;
  snprintf(buf, size, " g/lCRID[%05d/%05u] CVNID[%03u] NUM['%.62s'] \"%.40s\" TS:%ld", r.id,
           static_cast<unsigned>(r.idsec), static_cast<unsigned>(r.cvnid), r.number, r.name,
           static_cast<long>(r.timestamp));
}
