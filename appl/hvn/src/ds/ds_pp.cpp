// The reconciliation of site users and devices with the central records: one context per
// site record, filled by lookups by number, IPEI and the global ids the site keeps; the key
// indexes and id maps kept in step; identity conflicts deleted at the site; the combination
// of central records classified and handed to its merge.
#include "ds_pp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ds_attr.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_qcnf.h"
#include "ds_rh.h"
#include "qacl_catalogue.h"

namespace {

const char kBlank[] = "                         ";  // the 25 blanks that start trace lines

// Zero, negative values and anything above DS_MAX_GLOBAL_ID count as "no id". The 64-bit parameter
// lets callers pass signed and unsigned ids alike: an unsigned 0xFFFFFFFF arrives as 4294967295
// and is refused instead of turning into -1.
bool valid_id(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }
bool has_text(const char* t) { return t && *t; }
const char* text(const char* t) { return t ? t : ""; }
bool in_use(uint32_t flags) { return qcnf_pp_in_use(flags); }

// Gives 0 for any record without a usable UID, so an untouched role, a cleared record and a user
// out of range all read as "not found". The comparisons below rely on this: a valid id can never
// equal the 0 of a missing record.
uint32_t uid_of(const DsPp& p) { return valid_id(p.usr.uid) ? p.usr.uid : 0; }
uint32_t ppn_of(const DsPp& p) { return valid_id(p.dev.ppn) ? p.dev.ppn : 0; }
bool permanent(const DsPp& p) { return (p.usr.flags & PP_USR_HVN_PERMANENT) != 0; }

// Whether the central user the site's global UID names is the site's user by its own data:
// the same handset when both have one; the site's handset not bound centrally to another
// user; the central user's handset located at this site (or the user permanent) when the
// site holds the user without one. A global UID alone proves nothing: the id may have been
// given to another record since the site learnt it.
bool glob_uid_agrees(dsPpTrans& t) {
  const DsPp& site = t.rec(DS_PP_SITE);
  const DsPp& central = t.rec(DS_PP_BY_GLOB_UID);
  const uint32_t uid = uid_of(central);
  // True here means there is nothing to discard: either no central record was read for the global
  // UID, or the site's number leads to the same user, which settles the matter without looking at
  // handsets.
  if (!uid || uid_of(t.rec(DS_PP_BY_NUMBER)) == uid) return true;
  const bool siteDev = has_text(site.dev.ipei);
  // The central user counts as having a handset only when it refers to a PPN and the record also
  // carries a valid device PPN with an IPEI. A half-filled record is treated as a user without
  // one.
  const bool centralDev = central.usr.ppn != 0 && ppn_of(central) && has_text(central.dev.ipei);
  if (siteDev && centralDev)
    return strncmp(site.dev.ipei, central.dev.ipei, sizeof site.dev.ipei) == 0;
  if (siteDev) {
    const DsPp& byIpei = t.rec(DS_PP_BY_IPEI);
    // The site's handset speaks against the UID only when it is known centrally and belongs to
    // someone else. With global UID 70, a handset unknown centrally, one with user 0 and one with
    // user 70 all agree; one with user 81 does not.
    return !ppn_of(byIpei) || byIpei.dev.uid == 0 || byIpei.dev.uid == uid;
  }
  // The site holds the user without a handset while the central user has one. That fits only if
  // the handset is located at this site, or if the user is permanent and so may be held anywhere.
  if (centralDev) return permanent(central) || dsPp_isDevLocatedAtCvn(central, t.cvnId);
  return true;
}

}  // namespace

// ---- the context

dsPpTrans::dsPpTrans(int64_t cvn, const char* num, const char* ipeiText, uint32_t siteGlobUID,
                     uint32_t locUID, uint32_t siteGlobPPN, uint32_t locPPN)
    : cvnId(cvn) {
  // Apart from the site number, the arguments serve only this trace. The context's own number,
  // IPEI and global ids are set later by dsPp_fillTrans and dsPp_classifyTrans, from what the
  // central store holds and not from what the site claims.
  DS_TRACE(SPY_FUNC,
           ({.cvn = cvn,
             .gppn = siteGlobPPN,
             .guid = siteGlobUID,
             .lppn = locPPN,
             .luid = locUID,
             .ipei = ipeiText,
             .num = num}),
           "new trans():  NUM['%s']  IPEI['%s']  globUID[%05d]  globPPN[%05d]  CVNID[%03d]  "
           "locUID[%05d]  locPPN[%05d]",
           text(num), text(ipeiText), static_cast<int>(siteGlobUID), static_cast<int>(siteGlobPPN),
           static_cast<int>(cvn), static_cast<int>(locUID), static_cast<int>(locPPN));
}

dsPpTrans::~dsPpTrans() {
  DS_TRACE(SPY_FUNC, ({.gppn = globPPN, .guid = globUID, .ipei = ipei, .num = number}),
           "free trans():  globUID[%05d]  NUM['%s']  globPPN[%05d]  IPEI['%s']",
           static_cast<int>(globUID), number, static_cast<int>(globPPN), ipei);
}

// Work records are cleared on first use, one bit of used_ for each role. A role nobody filled
// therefore reads as an all-zero record and uid_of or ppn_of gives 0, so callers may ask for any
// role without checking whether its lookup took place.
DsPp& dsPpTrans::rec(DsPpRole role) {
  DsPp& r = work_[role];
  // The shift binds tighter than the &, so role 3 tests bit value 8.
  if (!(used_ & 1u << role)) {
    used_ |= 1u << role;
    memset(&r, 0, sizeof r);
  }
  return r;
}

// Resetting the bits is enough to forget the records: rec() zeroes each one again when it is next
// asked for. Until then the old bytes remain in place, so a record should be reached through rec()
// afterwards and not through a reference kept from before. The site number stays.
void dsPpTrans::clearFindings() {
  used_ = 0;
  globUID = globPPN = 0;
  number[0] = ipei[0] = '\0';
  numberChangeAssumed = ipeiChangeAssumed = false;
}

// ---- lookups and maps

namespace {

// Success takes two things: the store must answer 0, and the record must carry a valid id of the
// wanted kind, the UID for a user and the PPN otherwise. A device record with PPN 12 and no user
// is found by IPEI, while a record read by number without a valid UID returns 0.
template <class Key>
uint32_t lookup(uint32_t (*get)(const char*, int, DsPp*, Key), Key key, DsPp* out, bool user,
                const char* call, const char* keyText) {
  *static_cast<QcnfPp_t*>(out) = QcnfPp_t{};
  // The assignment above resets only the QcnfPp_t part. This text is emptied on its own so that a
  // reused record does not keep the one from an earlier read.
  out->coa_data[0] = '\0';
  if (get(__FILE__, __LINE__, out, key) != 0) return 0;
  const uint32_t id = user ? uid_of(*out) : ppn_of(*out);
  if (user)
    DS_TRACE(SPY_FUNC, ({.guid = id}), "  %s(%s) found in qcnf:  globUID[%05d]  locUID[%05d]", call,
             keyText, static_cast<int>(id), out->usr.uid_sec);
  else
    DS_TRACE(SPY_FUNC, ({.gppn = id}), "  %s(%s) found in qcnf:  globPPN[%05d]  locPPN[%05d]", call,
             keyText, static_cast<int>(id), static_cast<int>(out->dev.ppn_sec));
  return id;
}

}  // namespace

uint32_t dsPp_getHVNPpDataByUID(int64_t globUID, DsPp* out) {
  char key[24];
  snprintf(key, sizeof key, "UID[%05d]", static_cast<int>(globUID));
  return lookup<int64_t>(dsQcnf_get_pp_by_uid, globUID, out, true, __func__, key);
}
uint32_t dsPp_getHVNPpDataByNumber(const char* number, DsPp* out) {
  // The key text is built for the trace alone, and the search uses the number as passed. A long
  // number that snprintf cuts here changes the log line but not the result.
  char key[80];
  snprintf(key, sizeof key, "NUM['%s']", text(number));
  return lookup<const char*>(dsQcnf_get_pp_by_number, number, out, true, __func__, key);
}
// Judged by the device's PPN, so a handset without any user is still found; callers must not take
// a non-zero result to mean that out->usr is filled.
uint32_t dsPp_getHVNPpDataByPPN(int64_t globPPN, DsPp* out) {
  char key[24];
  snprintf(key, sizeof key, "PPN[%05d]", static_cast<int>(globPPN));
  return lookup<int64_t>(dsQcnf_get_pp_by_ppn, globPPN, out, false, __func__, key);
}
uint32_t dsPp_getHVNPpDataByIpei(const char* ipei, DsPp* out) {
  char key[40];
  snprintf(key, sizeof key, "IPEI['%s']", text(ipei));
  return lookup<const char*>(dsQcnf_get_pp_by_ipei, ipei, out, false, __func__, key);
}

uint32_t dsPp_getMappedGlobPPN(int64_t cvnId, int64_t locPPN) {
  if (!valid_id(locPPN)) return 0;
  return dsUtl_findMapCvnLocPPN(cvnId, locPPN).global;
}
uint32_t dsPp_getMappedLocPPN(int64_t cvnId, int64_t globPPN) {
  if (!valid_id(globPPN)) return 0;
  return dsUtl_findMapCvnGlobPPN(cvnId, globPPN).local;
}

// User and device are paired by separate calls, and the ids are handed on as they come.
// handleGetPP_Res passes 0 for a side it could not identify, for example a user without a handset
// or a record the central store does not know.
void dsPp_insertTransMaps(uint32_t globUID, uint32_t globPPN, int64_t cvnId, uint32_t locUID,
                          uint32_t locPPN) {
  if (cvnId < 1 || cvnId > static_cast<int64_t>(DS_CVN_MAX)) return;
  dsUtl_setMapUID(__FILE__, __LINE__, globUID, cvnId, locUID);
  dsUtl_setMapPPN(__FILE__, __LINE__, globPPN, cvnId, locPPN);
}

// Fills the site's record and up to four central ones, found by number, global UID, IPEI and
// global PPN. The order matters: the agreement check needs the first three results, and each
// global-id step reuses the record of the key lookup when both name the same id, which spares a
// second read.
void dsPp_fillTrans(dsPpTrans& t, const QaclPPUserType_t* usr, const QaclPPDevType_t* dev) {
  DsPp& site = t.rec(DS_PP_SITE);
  DsPp& conv = t.rec(DS_PP_CONVERSION);
  if (usr) {
    initQacl2Qcnf_Usr(&conv, usr);
    // The conversion works on a scratch record and only the user half and the coa text are taken
    // over. The device half of the site's record thus stays zero unless the site really sent a
    // device.
    site.usr = conv.usr;
    // The leave checks further down accept a half by its valid id or by this flag, so a half the
    // site sent counts as existing there even if its local id were missing.
    site.usr.flags |= QCNF_PP_IN_USE;
    memcpy(site.coa_data, conv.coa_data, sizeof site.coa_data);
  }
  if (dev) {
    initQacl2Qcnf_Dev(&conv.dev, dev);
    site.dev = conv.dev;
    site.dev.flags |= QCNF_PP_IN_USE;
  }
  if (usr && site.usr.number[0]) {
    // Looked up as the store keeps it: a longer site number was cut when it was written.
    dsUtl_cutText(t.number, sizeof t.number, site.usr.number, 31);
    if (dsPp_getHVNPpDataByNumber(t.number, &t.rec(DS_PP_BY_NUMBER))) {
      t.copy(DS_PP_BY_NUMBER, DS_PP_CENTRAL_USR);
      t.globUID = uid_of(t.rec(DS_PP_BY_NUMBER));
    }
  }
  if (usr && valid_id(site.usr.uid_sec)) {
    // When the number found nothing, uid_of gives 0, which cannot equal the valid id tested just
    // before, so the record is then read by its UID.
    if (site.usr.uid_sec == uid_of(t.rec(DS_PP_BY_NUMBER)))
      t.copy(DS_PP_BY_NUMBER, DS_PP_BY_GLOB_UID);
    else
      (void)dsPp_getHVNPpDataByUID(site.usr.uid_sec, &t.rec(DS_PP_BY_GLOB_UID));
  }
  if (dev && site.dev.ipei[0]) {
    dsUtl_cutText(t.ipei, sizeof t.ipei, site.dev.ipei);
    if (dsPp_getHVNPpDataByIpei(t.ipei, &t.rec(DS_PP_BY_IPEI))) {
      t.copy(DS_PP_BY_IPEI, DS_PP_CENTRAL_DEV);
      t.globPPN = ppn_of(t.rec(DS_PP_BY_IPEI));
    }
  }
  // This has to follow the IPEI lookup, whose result the check reads. Say the site sends number
  // 200, global UID 70 and handset A; number 200 is central user 81, and user 70 has number 300
  // and handset B. Left in place, record 70 would be reported as conflict 1 and the site's user
  // deleted; with it cleared, the user is reconciled as 81.
  if (usr && valid_id(site.usr.uid_sec) && !glob_uid_agrees(t)) {
    // Neither a changed number nor an identity conflict: the site's record is reconciled by
    // its number and IPEI as one DS does not know, and learns the right global UID.
    const DsPp& other = t.rec(DS_PP_BY_GLOB_UID);
    DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId, .guid = uid_of(other), .num = t.number}),
             "  CVNID[%03d]: globUID[%05d] of NUM['%s'] names the central user NUM['%s'] of "
             "other data: global UID not taken",
             static_cast<int>(t.cvnId), static_cast<int>(uid_of(other)), t.number,
             other.usr.number);
    // `other` refers to this very record, so the trace must come before the reset.
    t.rec(DS_PP_BY_GLOB_UID) = DsPp{};
  }
  if (dev && valid_id(site.dev.ppn_sec)) {
    if (site.dev.ppn_sec == ppn_of(t.rec(DS_PP_BY_IPEI)))
      t.copy(DS_PP_BY_IPEI, DS_PP_BY_GLOB_PPN);
    else
      (void)dsPp_getHVNPpDataByPPN(site.dev.ppn_sec, &t.rec(DS_PP_BY_GLOB_PPN));
  }
}

// ---- key indexes

namespace {

// Points the index's key `key` at `entry` (id `id`): another entry holding the key is
// unlinked, this entry leaves the index under its old key and comes back under the new one.
template <class Entry, uint32_t Entry::*Id, size_t N, char (Entry::*Key)[N]>
void rekey(dsAvlTree& index, Entry* entry, const char* key, size_t maxChars, uint32_t id,
           const char* line) {
  // The unlinked entry keeps its key text although the index no longer leads to it. Its own later
  // rekey notices this, because the search for its old key does not return that entry.
  if (auto* other = static_cast<Entry*>(index.find(key)); other && other != entry) {
    DS_TRACE(SPY_FUNC, ({}), line, key, static_cast<void*>(entry), static_cast<void*>(other));
    (void)index.remove(key);
  }
  char* own = entry->*Key;
  // Removal goes by key and not by entry, so the entry must first be proven to be the one linked
  // under its old key; otherwise another entry's link would be cut. It must also happen before the
  // text is overwritten, since changing the key of a linked node would break the order of the
  // tree.
  if (own[0] && index.find(own) == entry) (void)index.remove(own);
  dsUtl_cutText(own, N, key, maxChars);
  // An empty key is not linked and the stored id stays as it was. The id is set before the insert,
  // so whoever finds the entry by its key reads the right id.
  if (own[0]) {
    entry->*Id = id;
    if (!index.insert(entry)) DS_MINOR("key '%s' not linked: the index holds it", own);
  }
}

}  // namespace

// Yields the global UID that the site's user will be paired with. The user found by number wins
// and has its index entry brought up to date; failing that, the record of the site's global UID is
// used and the index is left alone. This is how a user whose number changed at one side still gets
// its pair.
uint32_t dsPp_maintainNumberKey(dsPpTrans& t, const char* number) {
  const DsPp& byNumber = t.rec(DS_PP_BY_NUMBER);
  const uint32_t uid = uid_of(byNumber);
  if (!uid) return uid_of(t.rec(DS_PP_BY_GLOB_UID));
  dsGlobalUsrEntry* e = dsDB_usrEntry(uid);
  if (!e) {
    DS_MAJOR(
        "in dsPp_maintainNumberKey(NUM['%s']): dsPp_maintainNumberKey(UID[%05d]) returns 0; "
        "invalid uid from qcnf??",
        text(number), static_cast<int>(uid));
    return 0;
  }
  dsAvlTree& index = *dsDB_store()->usersByNumber;
  // Already linked under this number: only the id is refreshed, which avoids taking the entry out
  // of the tree and putting it back.
  if (index.find(number) == e) {
    e->uid = uid;
  } else {
    rekey<dsGlobalUsrEntry, &dsGlobalUsrEntry::uid, 64, &dsGlobalUsrEntry::number>(
        index, e, number, 62, uid,
        "  dsPp_maintainNumberKey(NUM['%s']):  pUsrKey=%p pMapUsrKey=%p");
  }
  // The permanent mark is only ever set here; the central store clears it.
  if (e->uid == uid && permanent(byNumber)) e->flags |= DS_USR_PERMANENT;
  return uid;
}

// Works in two directions. An IPEI with a valid PPN is linked to that device's entry and the PPN
// returned; an IPEI without one is taken out of the index and 0 returned. An empty IPEI changes
// nothing.
uint32_t dsPp_maintainIpeiKey(const char* ipei, uint32_t globPPN) {
  dsAvlTree& index = *dsDB_store()->devicesByIpei;
  if (has_text(ipei) && valid_id(globPPN)) {
    dsGlobalDevEntry* e = dsDB_devEntry(globPPN);
    if (!e) {
      DS_MAJOR(
          "in dsPp_getGlobPPN(IPEI['%s']): dsPp_maintainIpeiKey(PPN[%05d]) returns 0; invalid "
          "ppn from qcnf??",
          ipei, static_cast<int>(globPPN));
      return 0;
    }
    if (index.find(ipei) == e) {
      e->ppn = globPPN;
      return globPPN;
    }
    rekey<dsGlobalDevEntry, &dsGlobalDevEntry::ppn, 20, &dsGlobalDevEntry::ipei>(
        index, e, ipei, 16, globPPN,
        "  dsPp_maintainIpeiKey(IPEI['%s']):  pDevKey=%p pMapDevKey=%p");
    return globPPN;
  }
  if (has_text(ipei)) {
    // The central store has no device for this IPEI, so the entry found under it is emptied as
    // well as unlinked. With its text gone, a later rekey of that entry does not search for the
    // old key.
    if (auto* stray = static_cast<dsGlobalDevEntry*>(index.remove(ipei))) {
      stray->ppn = 0;
      stray->ipei[0] = '\0';
    }
  }
  return 0;
}

uint32_t dsPp_getGlobPPN(dsPpTrans& t, const char* ipei, uint32_t siteGlobPPN) {
  (void)siteGlobPPN;  // its record was read by dsPp_fillTrans
  if (!has_text(ipei)) return 0;
  // The device found by IPEI comes first and gets its index entry refreshed. The site's global PPN
  // is only the fallback, and the index is not touched for it, because the IPEI at hand is not the
  // one the central record carries.
  if (const uint32_t ppn = ppn_of(t.rec(DS_PP_CENTRAL_DEV))) return dsPp_maintainIpeiKey(ipei, ppn);
  return ppn_of(t.rec(DS_PP_BY_GLOB_PPN));
}

// ---- identity conflicts and assumed changes

int dsPp_checkIdConflicts(dsPpTrans& t) {
  const DsPp& site = t.rec(DS_PP_SITE);
  const DsPp &byNum = t.rec(DS_PP_BY_NUMBER), &byUid = t.rec(DS_PP_BY_GLOB_UID);
  const DsPp &byIpei = t.rec(DS_PP_BY_IPEI), &byPpn = t.rec(DS_PP_BY_GLOB_PPN);
  // The result is a sum: 1 for the user, 2 for the device, 3 for both. A conflict needs two
  // central records that exist and differ: number 200 leading to user 81 while the site's global
  // UID leads to user 70 gives 1. If the number leads nowhere there is no conflict, and
  // dsPp_assumeNumberChange deals with it.
  int conflict = 0;
  if (valid_id(site.dev.ppn_sec) && ppn_of(byPpn) && ppn_of(byIpei) &&
      ppn_of(byPpn) != ppn_of(byIpei))
    conflict += 2;
  if (valid_id(site.usr.uid_sec) && uid_of(byUid) && uid_of(byNum) &&
      uid_of(byUid) != uid_of(byNum))
    conflict += 1;
  const auto cvn = static_cast<int>(t.cvnId);
  const auto sppn = static_cast<int>(site.dev.ppn_sec);
  const auto bip = static_cast<int>(byIpei.dev.ppn), bpp = static_cast<int>(byPpn.dev.ppn);
  switch (conflict) {
    case 1:
      DS_MINOR(
          "usr number/glob UID conflict  ==>  delete usr at CVN for cleanup!!!   CVNID[%03d]: "
          "NUM['%s']/globUID[%05d]  vs. HVN: NUM['%s']/globUID[%05d],NUM['%s']/globUID[%05d]",
          cvn, site.usr.number, site.usr.uid_sec, byNum.usr.number, byNum.usr.uid, byUid.usr.number,
          byUid.usr.uid);
      break;
    case 2:
      DS_MINOR(
          "dev ipei/glob PPN conflict  ==>  delete device at CVN for cleanup!!!   CVNID[%03d]: "
          "IPEI['%s']/globPPN[%05d]  vs. HVN: IPEI['%s']/globPPN[%05d],IPEI['%s']/globPPN[%05d]",
          cvn, site.dev.ipei, sppn, byIpei.dev.ipei, bip, byPpn.dev.ipei, bpp);
      break;
    case 3:
      DS_MINOR(
          "usr number/glob and dev ipei/glob PPN conflict  ==>  delete usr/dev at CVN for "
          "cleanup!!!   CVNID[%03d]: NUM['%s']/globUID[%05d]  vs. HVN: "
          "NUM['%s']/globUID[%05d],NUM['%s']/globUID[%05d] --- IPEI['%s']/globPPN[%05d]  vs. "
          "HVN: IPEI['%s']/globPPN[%05d],IPEI['%s']/globPPN[%05d]",
          cvn, site.usr.number, site.usr.uid_sec, byNum.usr.number, byNum.usr.uid, byUid.usr.number,
          byUid.usr.uid, site.dev.ipei, sppn, byIpei.dev.ipei, bip, byPpn.dev.ipei, bpp);
      break;
    default:
      break;
  }
  return conflict;
}

// The number finds no central user, or a different one, but the site's global UID names one: both
// sides are taken to mean the same user under two numbers. The UID's record then replaces the one
// found by number, so classification and merge go on as if the number had been found.
bool dsPp_assumeNumberChange(dsPpTrans& t, const char* number) {
  const DsPp& byUid = t.rec(DS_PP_BY_GLOB_UID);
  const uint32_t central = uid_of(byUid);
  if (has_text(number) && central && uid_of(t.rec(DS_PP_BY_NUMBER)) != central) {
    // From the older number to the newer; equal stamps count the central one as newer.
    const bool siteNewer = t.rec(DS_PP_SITE).usr.ts_admin > byUid.usr.ts_admin;
    // The time stamps decide only the direction shown in this trace. The assumption is made
    // whichever side is newer.
    DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId, .guid = central, .num = number}),
             "  changing NUMBER assumed: globUID[%05d]  from NUM['%s'] to NUM['%s']",
             static_cast<int>(central), siteNewer ? byUid.usr.number : number,
             siteNewer ? number : byUid.usr.number);
    t.numberChangeAssumed = true;
    t.copy(DS_PP_BY_GLOB_UID, DS_PP_BY_NUMBER);
  }
  return t.numberChangeAssumed;
}

bool dsPp_assumeIpeiChange(dsPpTrans& t, const char* ipei) {
  const DsPp& byPpn = t.rec(DS_PP_BY_GLOB_PPN);
  const uint32_t central = ppn_of(byPpn);
  // Stricter than for numbers: an IPEI that finds a central device is never treated as changed,
  // even if the site's global PPN names another one. That case is an identity conflict and was
  // counted by dsPp_checkIdConflicts.
  if (has_text(ipei) && !ppn_of(t.rec(DS_PP_BY_IPEI)) && central) {
    const bool siteNewer = t.rec(DS_PP_SITE).dev.ts_admin > byPpn.dev.ts_admin;
    DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId, .gppn = central, .ipei = ipei}),
             "  changing IPEI assumed: globPPN[%05d]  from IPEI['%s'] to IPEI['%s']",
             static_cast<int>(central), siteNewer ? byPpn.dev.ipei : ipei,
             siteNewer ? ipei : byPpn.dev.ipei);
    t.ipeiChangeAssumed = true;
    t.copy(DS_PP_BY_GLOB_PPN, DS_PP_BY_IPEI);
  }
  return t.ipeiChangeAssumed;
}

// ---- device-only helpers

uint32_t dsPp_maintainTransIpeiKey(dsPpTrans& t) {
  const DsPp& d = t.rec(DS_PP_CENTRAL_DEV);
  return dsPp_maintainIpeiKey(d.dev.ipei, ppn_of(d));
}

uint32_t dsPp_transCentralPPN(dsPpTrans& t) { return ppn_of(t.rec(DS_PP_BY_GLOB_PPN)); }

namespace {
uint32_t device_code(const DsPp& d) {
  if (!ppn_of(d)) return 0;
  return d.dev.rel_type != PP_REL_UNBOUND ? DS_UD_DEV | DS_UD_DEV_BOUND : DS_UD_DEV;
}
}  // namespace

// The device-only form of the assumed change. It also makes the record the central device and
// returns its code at once, but leaves ipeiChangeAssumed alone; 0 means that no record was read
// for the global PPN.
uint32_t dsPp_assumeIpeiChangeByPpn(dsPpTrans& t) {
  if (!ppn_of(t.rec(DS_PP_BY_GLOB_PPN))) return 0;
  t.copy(DS_PP_BY_GLOB_PPN, DS_PP_CENTRAL_DEV);
  t.copy(DS_PP_BY_GLOB_PPN, DS_PP_BY_IPEI);
  return device_code(t.rec(DS_PP_BY_GLOB_PPN));
}

// Reads the central device only if neither the IPEI nor the global PPN has already brought it into
// the context. A result of 0 therefore does not prove that the device is missing: it is also
// returned when the record is already there or the PPN is out of range.
uint32_t dsPp_insertQcnfPPByPpnToTrans(dsPpTrans& t, uint32_t globPPN) {
  uint32_t code = 0;
  if (valid_id(globPPN) && globPPN != ppn_of(t.rec(DS_PP_BY_IPEI)) &&
      globPPN != ppn_of(t.rec(DS_PP_BY_GLOB_PPN))) {
    DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .gppn = globPPN}),
             "  dsPp_insertQcnfPPByPpnToTrans( ) needs dsQcnf_get_pp_by_ppn( gPPN ):  "
             "globPPN[%05d]",
             static_cast<int>(globPPN));
    // The read replaces the record found by the global PPN even when it fails, while the central
    // device is replaced only on success.
    if (dsPp_getHVNPpDataByPPN(globPPN, &t.rec(DS_PP_BY_GLOB_PPN))) {
      t.copy(DS_PP_BY_GLOB_PPN, DS_PP_CENTRAL_DEV);
      code = device_code(t.rec(DS_PP_BY_GLOB_PPN));
    }
  }
  DS_TRACE(SPY_FUNC,
           ({.cvn = t.cvnId,
             .gppn = valid_id(globPPN) ? globPPN : 0,
             .ipei = t.ipei[0] ? t.ipei : nullptr}),
           "  dsPp_insertQcnfPPByPpnToTrans() reached: globPPN[%05d]  IPEI['%s']",
           static_cast<int>(globPPN), t.ipei[0] ? t.ipei : "---");
  return code;
}

// True tells the caller to stop, since a deletion was ordered for the site's record and merging it
// would work against that. The results of the deletions are not looked at, so true means "handled"
// and not "deleted".
bool dsPp_solveIdConflict(dsPpTrans& t, int conflict) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const auto cvn = static_cast<int>(t.cvnId);
  const auto lppn = static_cast<int>(s.dev.ppn), gppn = static_cast<int>(s.dev.ppn_sec);
  constexpr int kEvent = SPY_NORMAL | SPY_FLAG_EVENTLOG;
  switch (conflict) {
    case 2:
      SPY_LOG(dsLogKey, kEvent,
              "  CVNID[%03d]: device sync conflict found; to solve conflict delete device "
              "l/gPPN[%05d/%05d] : IPEI['%s']",
              cvn, lppn, gppn, s.dev.ipei);
      (void)dsPp_cvnD_deleteAtCVN(t);
      return true;
    case 3:
      SPY_LOG(dsLogKey, kEvent,
              "  CVNID[%03d]: user/device sync conflict found; to solve conflict delete "
              "usr/device l/gUID%05d/%05d] : NUM['%s'] | l/gPPN[%05d/%05d] : IPEI['%s']",
              cvn, s.usr.uid, s.usr.uid_sec, s.usr.number, lppn, gppn, s.dev.ipei);
      (void)dsPp_cvnUD_deleteAtCVN(t);
      return true;
    case 1:
      SPY_LOG(dsLogKey, kEvent,
              "  CVNID[%03d]: user sync conflict found; to solve conflict delete usr "
              "l/gUID%05d/%05d] : NUM['%s']",
              cvn, s.usr.uid, s.usr.uid_sec, s.usr.number);
      (void)dsPp_cvnU_deleteAtCVN(t, "sync conflict: delete user from CVN to clean up");
      return true;
    default:
      return false;
  }
}

// Builds the code that dispatch() switches on, a user part and a device part joined by OR. It must
// run after the assumed changes, because those swap the records read here.
uint32_t dsPp_classifyTrans(dsPpTrans& t, const char* number, const char* ipei) {
  uint32_t code = 0;
  const DsPp& byNum = t.rec(DS_PP_BY_NUMBER);
  if (has_text(number) && uid_of(byNum)) {
    t.copy(DS_PP_BY_NUMBER, DS_PP_CENTRAL_USR);
    // Still 0 when the number found nobody. After an assumed change the record is the one of the
    // site's global UID, so a user known only as UID 70 gets globUID 70 at this point.
    if (!t.globUID) t.globUID = uid_of(byNum);
    code = byNum.usr.rel_type != PP_REL_UNBOUND ? DS_UD_USR | DS_UD_USR_BOUND : DS_UD_USR;
  }
  const DsPp& byIpei = t.rec(DS_PP_BY_IPEI);
  if (!has_text(ipei) || !ppn_of(byIpei)) return code;
  t.copy(DS_PP_BY_IPEI, DS_PP_CENTRAL_DEV);
  if (!t.globPPN) t.globPPN = ppn_of(byIpei);
  // An unbound device has no user, so the question whether it belongs to someone else does not
  // arise.
  if (byIpei.dev.rel_type == PP_REL_UNBOUND) return code | DS_UD_DEV;
  bool other = false;
  if (!t.ipeiChangeAssumed && has_text(number)) {
    // Once a number change is assumed, the two numbers may differ by definition, and comparing
    // them would call the user's own handset someone else's; the UIDs are compared instead.
    // Otherwise the text decides: the site sends number 200, the handset's central user has number
    // 300, and DS_UD_DEV_OTHER is added.
    if (t.numberChangeAssumed)
      other = uid_of(byNum) != byIpei.dev.uid;
    else
      other = strcmp(byIpei.usr.number, number) != 0;
  }
  return code | DS_UD_DEV | DS_UD_DEV_BOUND | (other ? DS_UD_DEV_OTHER : 0);
}

// ---- guards

bool dsPp_guardMerge(dsPpTrans& t, const char* who) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const auto cvn = static_cast<int>(t.cvnId);
  // Both searches run even with id 0; their results count only together with a valid local id in
  // the test that follows. A record DS is deleting is dropped without being queued again, unlike
  // one that a transaction holds.
  const bool devGone = dsDB_findSelfDeleted(DsSelfDeleted::devices, t.cvnId, s.dev.ppn);
  const bool usrGone = dsDB_findSelfDeleted(DsSelfDeleted::users, t.cvnId, s.usr.uid);
  if ((valid_id(s.dev.ppn) && devGone) || (valid_id(s.usr.uid) && usrGone)) {
    DS_TRACE(SPY_NORMAL, ({.cvn = cvn}),
             "  %s() ignored because deleted by DS!!  CVNID[%03d]:  globUID[%05d]  locUID[%05d]  "
             "globPPN[%05d]  locPPN[%05d]",
             who, cvn, static_cast<int>(t.globUID), s.usr.uid, static_cast<int>(t.globPPN),
             static_cast<int>(s.dev.ppn));
    return true;
  }
  const DsPp &cu = t.rec(DS_PP_CENTRAL_USR), &cd = t.rec(DS_PP_CENTRAL_DEV);
  DsRhIdentities ids{};
  ids.ipei[0] = s.dev.ipei;
  ids.ipei[1] = cd.dev.ipei;
  ids.number = s.usr.number;
  // The identities of both sides are collected, since a transaction may hold the record under the
  // site's ids or under the central ones. Unknown ones stay 0 here.
  const uint32_t uids[4] = {t.globUID, s.usr.uid_sec, cu.usr.uid, cd.dev.uid};
  const uint32_t ppns[4] = {t.globPPN, s.dev.ppn_sec, static_cast<uint32_t>(cu.usr.ppn),
                            cd.dev.ppn};
  memcpy(ids.uid, uids, sizeof uids);
  memcpy(ids.ppn, ppns, sizeof ppns);
  if (!dsPp_isBlockedByRh(ids)) return false;
  // Asked for again on the next tick, and so on while the transaction holds it.
  if (valid_id(s.usr.uid))
    dsPp_pushDelay(DS_DELAY_GET_PP_BY_LOC_UID, t.cvnId, s.usr.uid);
  else if (valid_id(s.dev.ppn))  // a device alone (unbound at the site)
    dsPp_pushDelay(DS_DELAY_GET_DEV_BY_LOC_PPN, t.cvnId, s.dev.ppn);
  DS_TRACE(SPY_NORMAL, ({.cvn = cvn}),
           "  RH transaction delays sync for one of CVNID[%03d]:  NUM['%s']  globUID[%05d]  "
           "locUID[%05d]  IPEI['%s']  globPPN[%05d]  locPPN[%05d]",
           cvn, s.usr.number, static_cast<int>(t.globUID), s.usr.uid, s.dev.ipei,
           static_cast<int>(t.globPPN), static_cast<int>(s.dev.ppn));
  return true;
}

// ---- leaving a site

bool dsPp_isDevLocatedAtCvn(const DsPp& pp, int64_t cvnId) {
  const dsCvnSyncObj* obj = dsCvn_getSyncObj(cvnId);
  // A site without a sync object locates nothing, so both leave checks below then see the handset
  // as being elsewhere.
  if (!obj) return false;
  // A site whose PARI is not known yet locates nothing (a device's zero bytes mean none).
  const uint8_t* key = obj->pari + 1;
  static constexpr uint8_t kNone[4] = {};
  // Without this test, four zero bytes of an unknown PARI would match every device whose own site
  // bytes are zero, and such devices would count as located here.
  if (memcmp(key, kNone, 4) == 0) return false;
  // A match in either field is enough. While cvn_id and cvn_id_ack name different sites, the
  // handset counts as located at both and neither copy is taken to be leaving.
  return memcmp(pp.dev.cvn_id, key, 4) == 0 || memcmp(pp.dev.cvn_id_ack, key, 4) == 0;
}

// Whether the site's copy of the device should go. A missing device has nothing to leave, and the
// bound handset of a permanent user stays; otherwise it leaves when it is not subscribed or is
// located at another site.
bool dsPp_devLeavesCvn(const DsPp& pp, int64_t cvnId) {
  if (!valid_id(pp.dev.ppn) && !in_use(pp.dev.flags)) return false;
  const bool hasUser = valid_id(pp.usr.uid) || in_use(pp.usr.flags);
  if (pp.dev.rel_type != PP_REL_UNBOUND && hasUser && permanent(pp)) return false;
  return pp.dev.subscr_state == 0 || !dsPp_isDevLocatedAtCvn(pp, cvnId);
}

// A user who is not permanent is held at a site only for a handset: unbound, without an IPEI or
// with an unsubscribed handset the user leaves at once, and otherwise the handset's location
// decides. A permanent user never leaves.
bool dsPp_usrLeavesCvn(const DsPp& pp, int64_t cvnId) {
  if ((!valid_id(pp.usr.uid) && !in_use(pp.usr.flags)) || permanent(pp)) return false;
  if (pp.usr.rel_type == PP_REL_UNBOUND || pp.dev.ipei[0] == '\0' || pp.dev.subscr_state == 0)
    return true;
  return !dsPp_isDevLocatedAtCvn(pp, cvnId);
}

bool dsPp_ppLeavesCvn(const DsPp& pp, int64_t cvnId) {
  return dsPp_devLeavesCvn(pp, cvnId) || dsPp_usrLeavesCvn(pp, cvnId);
}

// The in-flight mark is ended even if the user is not on the missed list. A mark left behind would
// make dsPp_pushMissedPermanentUsers skip this user and count it against the site's limit.
void dsPp_removeMissedPermanent(int64_t cvnId, uint32_t globUID) {
  dsPp_endPermanentInFlight(cvnId, globUID);
  if (dsDB_removePermanentUser(cvnId, globUID))
    DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .guid = globUID}),
             "  global uid removed from CVN missed permanent user list:  CVNID[%03d]  "
             "globUID[%05d]",
             static_cast<int>(cvnId), static_cast<int>(globUID));
}

// ---- clean-up deletions

namespace {

// The site copy as a SetPP.
void send_set_pp(dsPpTrans& t, bool devPresent, bool delUsr, bool delDev, uint32_t ref) {
  const DsPp& c = t.rec(DS_PP_SITE_COPY);
  QaclPPUserType_t u{};
  QaclPPDevType_t d{};
  initQcnf2Qacl_Usr(&u, &c);
  initQcnf2Qacl_Dev(&d, &c.dev);
  (void)dsQacl_sendSetPPReq(__LINE__, &u, &d, true, devPresent, delUsr, delDev, t.cvnId, ref);
}

// Both halves change together, so that the copy sent never shows a bound user with an unbound
// device or the reverse.
void unbind(DsPp& pp) {
  pp.usr.rel_type = PP_REL_UNBOUND;
  pp.dev.rel_type = PP_REL_UNBOUND;
}

// A ClientInfo text of at most size - 1 bytes, cut by whole characters.
[[gnu::format(printf, 4, 5)]] void send_info(const dsPpTrans& t, uint32_t ref, size_t size,
                                             const char* fmt, ...) {
  // The text is first formatted at full length, because vsnprintf into the short buffer could stop
  // in the middle of a multi-byte character; dsUtl_cutText then shortens it properly.
  char full[512], line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(full, sizeof full, fmt, ap);
  va_end(ap);
  dsUtl_cutText(line, std::min(size, sizeof line), full);
  (void)dsQacl_sendClientInfoReq(t.cvnId, line, ref);
}

uint32_t ref1(const dsPpTrans& t, uint32_t id) {
  return dsDB_recordAppRef(0x1, static_cast<uint32_t>(t.cvnId), id);
}

}  // namespace

void dsPp_sendSiteCopy(dsPpTrans& t, bool devPresent, bool delUsr, bool delDev, uint32_t ref) {
  send_set_pp(t, devPresent, delUsr, delDev, ref);
}

// The text is passed as an argument to "%s" and not as the format, so a percent sign in a name is
// sent unchanged.
void dsPp_sendInfo(const dsPpTrans& t, uint32_t ref, size_t size, const char* text) {
  send_info(t, ref, size, "%s", text);
}

// Links the entry under values given by the caller, without reading the central store. It sets or
// clears the permanent mark, where dsPp_maintainNumberKey only sets it. An empty number leaves
// both the key and the mark as they were.
void dsPp_setUsrKey(uint32_t globUID, const char* number, bool isPermanent) {
  dsGlobalUsrEntry* e = dsDB_usrEntry(globUID);
  if (!e || !has_text(number)) return;
  dsAvlTree& index = *dsDB_store()->usersByNumber;
  if (index.find(number) == e)
    e->uid = globUID;
  else
    rekey<dsGlobalUsrEntry, &dsGlobalUsrEntry::uid, 64, &dsGlobalUsrEntry::number>(
        index, e, number, 62, globUID,
        "  dsUtl_setUsrKeyByNumber(NUM['%s']):  pUsrKey=%p pMapUsrKey=%p");
  if (isPermanent)
    e->flags |= DS_USR_PERMANENT;
  else
    e->flags &= ~DS_USR_PERMANENT;
}

int dsPp_cvnU_deleteAtCVN(dsPpTrans& t, const char* info) {
  DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
           "  dsPp_cvnU_deleteAtCVN(NUM['%s']): globUID[%05d]  locUID[%05d]", s.usr.number,
           s.usr.uid_sec, s.usr.uid);
  // The copy is what gets sent, and it is taken before the permanent flag is cleared below. From
  // here on the site record serves the decisions and the copy serves the message.
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  const bool wasPermanent = permanent(s);
  // The user is going, so it must not hold its handset back: with the flag still set,
  // dsPp_devLeavesCvn would keep every bound device of a permanent user. The earlier value is kept
  // in wasPermanent for the end of the method.
  s.usr.flags &= ~static_cast<uint32_t>(PP_USR_HVN_PERMANENT);
  const bool devValid = valid_id(s.dev.ppn);
  bool deleteDev = false;
  if (devValid) {
    deleteDev = dsPp_devLeavesCvn(s, t.cvnId);
    // The device stays at the site while its user is deleted, so the copy must show it as unbound.
    if (!deleteDev) unbind(c);
  }
  const uint32_t ref = ref1(t, t.globUID);
  send_set_pp(t, devValid, true, deleteDev, ref);
  if (valid_id(t.globUID)) (void)dsUtl_removeMapGlobUID(t.cvnId, t.globUID);
  if (deleteDev && s.usr.rel_type != PP_REL_UNBOUND)
    (void)dsUtl_removeMapLocPPN(t.cvnId, s.dev.ppn);
  if (has_text(info)) send_info(t, ref, 100, "%s: NUM['%s']", info, s.usr.number);
  // A permanent user belongs at every site, so after this clean-up it is noted as missing there
  // and can be provided again. Only one whose central entry still has a number is noted.
  if (wasPermanent && valid_id(s.usr.uid_sec)) {
    const dsGlobalUsrEntry* e = dsDB_usrEntry(s.usr.uid_sec);
    if (e && e->number[0]) (void)dsDB_addPermanentUser(t.cvnId, s.usr.uid_sec);
  }
  return 0;
}

int dsPp_cvnUD_deleteAtCVN(dsPpTrans& t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .ipei = s.dev.ipei, .num = s.usr.number}),
           "  dsPp_cvnUD_deleteAtCVN(NUM['%s']/IPEI['%s']): globUID[%05d]  locUID[%05d], "
           "globPPN[%05d]  locPPN[%05d]",
           s.usr.number, s.dev.ipei, s.usr.uid_sec, s.usr.uid, static_cast<int>(s.dev.ppn_sec),
           static_cast<int>(s.dev.ppn));
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  // User and device go together, without asking whether the handset is located here as the
  // user-only deletion does. A site record without a valid local PPN is sent as a user alone.
  const bool devValid = valid_id(s.dev.ppn);
  const uint32_t ref = ref1(t, t.globUID);
  send_set_pp(t, devValid, true, devValid, ref);
  if (valid_id(t.globUID)) (void)dsUtl_removeMapGlobUID(t.cvnId, t.globUID);
  if (devValid) (void)dsUtl_removeMapLocPPN(t.cvnId, s.dev.ppn);
  send_info(t, ref, 150, "%s: NUM['%s'] / IPEI['%s']",
            "sync conflict: delete usr and device from CVN to clean up", s.usr.number, s.dev.ipei);
  return 0;
}

int dsPp_cvnD_deleteAtCVN(dsPpTrans& t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .ipei = s.dev.ipei}),
           "  dsPp_cvnD_deleteAtCVN(IPEI['%s']): globPPN[%05d]  locPPN[%05d]", s.dev.ipei,
           static_cast<int>(s.dev.ppn_sec), static_cast<int>(s.dev.ppn));
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  // Only the device goes. If the site has a user in this record, that user stays and is sent as
  // unbound, since its handset is about to vanish.
  if (valid_id(s.usr.uid)) unbind(t.rec(DS_PP_SITE_COPY));
  send_set_pp(t, true, false, true, ref1(t, t.globUID));
  (void)dsUtl_removeMapLocPPN(t.cvnId, s.dev.ppn);
  send_info(t, ref1(t, s.dev.ppn), 100, "%s: IPEI['%s']",
            "sync conflict: delete device from CVN to clean up", s.dev.ipei);
  return 0;
}

// ---- numbers a site refuses

void dsPp_requestUsrDelOnly(int64_t cvnId, uint32_t globUID, uint32_t locUID, const char* number) {
  if (!dsCvn_getSyncObj(cvnId)) return;
  (void)dsDB_addKey(DS_KEY_NUMBER, cvnId, globUID, number);
  // The reference packs the top bit, the site and a 16-bit id. Ids end at 50000, below 65536, so
  // they do not reach into the site bits. The number was noted first, so that the answer, once it
  // reaches handleGetPP_Res, finds it and leads to dsPp_handleSpecAction.
  const uint32_t site = (static_cast<uint32_t>(cvnId) & DS_REF_SITE_MASK) << DS_REF_SITE_SHIFT;
  if (valid_id(locUID))
    (void)dsQacl_sendGetPPReq(cvnId, locUID, 0x80000000u | site | locUID);
  else if (has_text(number))
    (void)dsQacl_sendGetPPUserByNumberReq(number, 0x80000000u | site | (globUID & 0xFFFF), cvnId);
}

void dsPp_handleSpecAction(dsPpTrans& t, const DsKeyEntry& entry) {
  if (entry.kind != DS_KEY_NUMBER) return;
  const DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .luid = s.usr.uid}),
           "  dsPp_handleSpecAction-DEL_USR_ONLY(NUM['%s']): globUID[%05d]  locUID[%05d]   "
           "received from CVN: %s",
           entry.text, static_cast<int>(entry.id), s.usr.uid, s.usr.number);
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  const bool devPresent = valid_id(s.dev.ppn);
  // By default the device is deleted with its user. The block below makes an exception for a
  // subscribed handset with a dynamic binding, which stays at the site as a free device.
  bool deleteDev = devPresent;
  if (c.dev.subscr_state != 0 && c.dev.rel_type == PP_REL_DYNAMIC) {
    uint32_t created = 0;
    // A handset the central store does not know is stored there as an unbound device before its
    // user disappears. Its ids and its user are cleared first because the site's values mean
    // nothing centrally.
    if (!ppn_of(t.rec(DS_PP_CENTRAL_DEV))) {
      DsPp& dev = t.rec(DS_PP_SPARE1);
      dsUtl_copyDevAll(&c, &dev, false, '>');
      dev.dev.flags |= QCNF_PP_IN_USE;
      dev.dev.ppn = dev.dev.ppn_sec = 0;
      dev.dev.rel_type = PP_REL_UNBOUND;
      dev.dev.uid = 0;
      if (dsQcnf_set_pp(__FILE__, __LINE__, &dev, false, false, 0, dsDB.dsQueue) == 0) {
        // The PPN was set to 0 before the write, so a valid one now is the id given by the store.
        // If the write fails, created stays 0 and the handset is still kept at the site, only
        // without a pair.
        created = ppn_of(dev);
        (void)dsPp_maintainIpeiKey(dev.dev.ipei, created);
      }
    }
    if (devPresent) {
      deleteDev = false;
      c.dev.uid = 0;
      c.dev.rel_type = PP_REL_UNBOUND;
      if (created) dsUtl_setMapPPN(__FILE__, __LINE__, created, t.cvnId, s.dev.ppn);
    }
  }
  send_set_pp(t, devPresent, true, deleteDev, dsDB_recordAppRef(0x1, t.cvnId, s.usr.uid));
  if (valid_id(c.usr.uid_sec)) (void)dsUtl_removeMapGlobUID(t.cvnId, c.usr.uid_sec);
  if (deleteDev) (void)dsUtl_removeMapLocPPN(t.cvnId, s.dev.ppn);
}

// ---- the GetPP answer

namespace {

// Like valid_id but with 0 allowed, which is how a site says that it has no such id.
bool site_id(int64_t id) { return id >= 0 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }

// Whether the site's user read for a number DS meant to take off the site (a SetPP of
// global user `entry.id` refused for that number) is that global user itself: the site
// names it by its global UID and the central user of that UID has the number.
bool names_the_conflicting_user(const DsKeyEntry& entry, uint32_t uidSec, const char* number) {
  if (entry.kind != DS_KEY_NUMBER || !valid_id(uidSec) || uidSec != entry.id) return false;
  const dsGlobalUsrEntry* e = dsDB_usrEntry(entry.id);
  // The entry must carry its own id and the very number the site sent. A matching UID alone is not
  // enough, since it may have passed to another user since the site learnt it.
  return e && e->uid == entry.id && strncmp(e->number, number, sizeof e->number) == 0;
}

// Ids a site may send: local ones present and 1..50000, secondary ones 0..50000.
bool readable(const QaclPPUserType_t* u, const QaclPPDevType_t* d) {
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  if (!Qacl::is_present(u->present, U::BIT_uid) || !valid_id(u->uid) || !site_id(u->uidSec) ||
      !site_id(u->ppn))
    return false;
  // A missing device is fine, but one with a missing or impossible id makes the whole answer
  // unreadable, the user included. Nothing is then half applied.
  return !d || (Qacl::is_present(d->present, D::BIT_ppn) && valid_id(d->ppn) &&
                site_id(d->ppnSec) && site_id(d->uid));
}

// Puts the site's record next to the central ones found by number, IPEI and global PPN. After an
// assumed change these roles hold the swapped records, so the log shows what the classification
// saw and not the first lookups.
void log_combination(dsPpTrans& t, uint32_t code, bool deviceRelated) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const DsPp &n = t.rec(DS_PP_BY_NUMBER), &i = t.rec(DS_PP_BY_IPEI), &p = t.rec(DS_PP_BY_GLOB_PPN);
  const auto cvn = static_cast<int>(t.cvnId);
  if (deviceRelated) {
    DS_MAJOR("###   unhandled usr/dev combination # qcnfUsrDev[0x%02X]   ###  at CVNID[%03d]", code,
             cvn);
    DS_MAJOR("###   CVNID[%03d]: NUM['%s']/gUID[%05d]<->IPEI['%s']/gPPN[%05d]", cvn, s.usr.number,
             s.usr.uid_sec, s.dev.ipei, static_cast<int>(s.dev.ppn_sec));
    DS_MAJOR(
        "###   HVN: NUM['%s']/gUID[%05d]<->IPEI['%s']/gPPN[%05d]  vs. HVN: "
        "IPEI['%s']/gPPN[%05d]<->NUM['%s']/gUID[%05d], by /gPPN[%05d]/IPEI['%s']<->NUM['%s']/"
        "gUID[%05d]",
        n.usr.number, n.usr.uid, n.dev.ipei, static_cast<int>(n.dev.ppn), i.dev.ipei,
        static_cast<int>(i.dev.ppn), i.usr.number, i.usr.uid, static_cast<int>(p.dev.ppn),
        p.dev.ipei, p.usr.number, p.usr.uid);
    return;
  }
  DS_MAJOR(
      "###   unhandled usr/dev combination # qcnfUsrDev=0x%02X   ###  CVNID[%03d]: "
      "NUM['%s']/gUID[%05d]<->IPEI['%s']/gPPN[%05d]  vs. HVN: "
      "NUM['%s']/gUID[%05d]<->IPEI['%s']/gPPN[%05d]  vs. HVN: "
      "IPEI['%s']/gPPN[%05d]<->NUM['%s']/gUID[%05d], by /gPPN[%05d]/IPEI['%s']<->NUM['%s']/"
      "gUID[%05d]",
      code, cvn, s.usr.number, s.usr.uid_sec, s.dev.ipei, static_cast<int>(s.dev.ppn_sec),
      n.usr.number, n.usr.uid, n.dev.ipei, static_cast<int>(n.dev.ppn), i.dev.ipei,
      static_cast<int>(i.dev.ppn), i.usr.number, i.usr.uid, static_cast<int>(p.dev.ppn), p.dev.ipei,
      p.usr.number, p.usr.uid);
}

// The code from dsPp_classifyTrans chooses the merge: one path adds the site's data to the central
// store, the others reconcile by user or by device. A combination not listed is only logged, and
// neither side is changed.
void dispatch(dsPpTrans& t, uint32_t siteSent, uint32_t code) {
  switch (code) {
    case 0:
    case 1:
    case 3:
    case 16:
    case 17:
    case 48:
    case 51:
      (void)dsPp_addCvnDataToQcnf(t, siteSent, code);
      return;
    case 19:
    case 115:
      (void)dsPp_syncCvnDataUsrRelated(t, siteSent, code);
      return;
    case 112: {
      // When the device merge cannot decide, nothing is picked automatically: the site gets two
      // lines of text asking which subscription shall survive, and both also go to the event log.
      if (dsPp_syncCvnDataDevRelated(t, siteSent, code)) return;
      const DsPp& s = t.rec(DS_PP_SITE);
      const uint32_t ref = dsDB_recordAppRef(0x1, t.cvnId, s.dev.ppn);
      char lines[2][250];
      snprintf(lines[0], sizeof lines[0],
               "cannot sync device from CVNID[%03d]! PP probably subscribed to more than one CVN "
               "system. Which subscription shall survive?",
               static_cast<int>(t.cvnId));
      snprintf(lines[1], sizeof lines[1],
               "Delete all unneeded subscriptions from the PP and appropriate CVNs or HVN: "
               "PPN[%05d], IPEI['%s'] related to usr NUM['%s']",
               static_cast<int>(s.dev.ppn), s.dev.ipei, s.usr.number);
      for (const char* l : lines) {
        (void)dsQacl_sendClientInfoReq(t.cvnId, l, ref);
        SPY_LOG(dsLogKey, SPY_NORMAL | SPY_FLAG_EVENTLOG, "  !!!  %s", l);
      }
      return log_combination(t, code, true);
    }
    default:
      return log_combination(t, code, false);
  }
}

}  // namespace

// Takes a site's record through all the steps: check the ids, look up the central records, bring
// indexes and id pairs up to date, handle a noted number, resolve conflicts, assume changes,
// classify and merge. Several steps return early, and the later ones depend on records the earlier
// ones have filled or swapped.
void handleGetPP_Res(const QaclGetPPResponse_t& r, uint32_t cvnId) {
  using P = QaclPPUserDevType_t;
  const bool any = Qacl::is_present(r.present, QaclGetPPResponse_t::BIT_ppUserDev);
  const bool hasUsr = any && Qacl::is_present(r.ppUserDev.present, P::BIT_user);
  const bool hasDev = any && Qacl::is_present(r.ppUserDev.present, P::BIT_pp);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPP_RES, .cvn = cvnId}),
           "%s[%d] handleGetPP_Res(): usr/dev received=%d/%d", kBlank, cvnId, hasUsr, hasDev);
  // An answer without a user is ignored here, even if it carries a device.
  if (!hasUsr) return;
  const QaclPPUserType_t* u = &r.ppUserDev.user;
  const QaclPPDevType_t* d = hasDev ? &r.ppUserDev.pp : nullptr;
  if (!readable(u, d)) {
    DS_MINOR("[%d,%08X]  get pp request answered with ids out of range or missing: nothing changed",
             static_cast<int>(cvnId), static_cast<unsigned>(r.common.app_ref));
    return;
  }
  // The site's texts end within their fields whatever it sent.
  char number[sizeof u->num], ipei[sizeof d->ipei + 1] = {};
  dsUtl_cutText(number, sizeof number,
                Qacl::is_present(u->present, QaclPPUserType_t::BIT_num) ? u->num : "");
  // Without a device or an IPEI the buffer stays empty from its initialiser, so a non-empty ipei
  // later also proves that d is not null.
  if (d && Qacl::is_present(d->present, QaclPPDevType_t::BIT_ipei))
    dsUtl_cutText(ipei, sizeof ipei, d->ipei);
  dsPpTrans t(cvnId, number, d ? ipei : nullptr, u->uidSec, u->uid, d ? d->ppnSec : 0,
              d ? d->ppn : 0);
  dsPp_fillTrans(t, u, d);
  // The user's own reference to a handset is preferred, and the device part fills in when it is 0:
  // a user with ppn 0 sent along with device 12 gives 12.
  const uint32_t locPPN = valid_id(u->ppn) ? u->ppn : (d ? d->ppn : 0);
  uint32_t globPPN = dsPp_getMappedGlobPPN(cvnId, locPPN);
  const uint32_t globUID = number[0] ? dsPp_maintainNumberKey(t, number) : 0;
  // The pair remembered for the local PPN stands only when the site sent no IPEI. With one, the
  // central lookup replaces it, even by 0, since the site may have given the local PPN to another
  // handset.
  if (ipei[0]) globPPN = dsPp_getGlobPPN(t, ipei, d->ppnSec);
  // The number was noted by dsPp_requestUsrDelOnly; position 0 means that it was not. Taking the
  // entry out uses it up, so the next answer with this number is reconciled in the ordinary way.
  if (const size_t at = number[0] ? dsDB_findKey(cvnId, number) : 0) {
    DsKeyEntry entry{};
    (void)dsDB_takeKey(cvnId, at, &entry);
    if (!names_the_conflicting_user(entry, u->uidSec, number))
      return dsPp_handleSpecAction(t, entry);
    // The site refused a user for its number because it already holds that very user (DS
    // had not paired it yet, after a restart say): it is paired and merged, not deleted.
    DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId, .guid = entry.id, .luid = u->uid, .num = number}),
             "%s[%d] NUM['%s'] locUID[%05d] is globUID[%05d] itself: paired, not deleted", kBlank,
             cvnId, number, u->uid, static_cast<int>(entry.id));
  }
  // A record DS is still deleting there keeps no pair: its local ids may name another record
  // by the time an order by global id would use the pair. The merge's guard then ignores it.
  if (!dsDB_findSelfDeleted(DsSelfDeleted::users, cvnId, u->uid) &&
      !(valid_id(locPPN) && dsDB_findSelfDeleted(DsSelfDeleted::devices, cvnId, locPPN)))
    dsPp_insertTransMaps(globUID, globPPN, cvnId, u->uid, locPPN);
  dsDB_stepBreak();
  // Conflicts must be counted before the changes are assumed: dsPp_assumeNumberChange copies the
  // global UID's record over the one found by number, after which the two would always agree and
  // conflict 1 could not be seen.
  const int conflict = dsPp_checkIdConflicts(t);
  (void)dsPp_assumeNumberChange(t, number);
  (void)dsPp_assumeIpeiChange(t, d ? ipei : nullptr);
  if (dsPp_solveIdConflict(t, conflict)) return;
  const uint32_t code = dsPp_classifyTrans(t, number, d ? ipei : nullptr);
  // The second argument tells the merge what the site sent: 17 for a user with a device, 1 for a
  // user alone.
  dispatch(t, d ? 17 : 1, code);
}
