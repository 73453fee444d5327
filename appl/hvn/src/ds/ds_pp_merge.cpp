// The merge of a site user (and its device) with the central records: one row per case,
// picked by which central records exist and by the relation stamps; each case writes the
// central store, keeps keys and maps in step and tells the site its corrections. DS task.
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "ds_attr.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "ds_pp_merge_steps.h"
#include "ds_qcnf.h"
#include "qcnf_pp_set.h"

namespace {

constexpr uint32_t kTsMode = 0x3333333;  // every stamp as the record carries it
constexpr uint32_t kNumberInUse = RV_NUMBER_IN_USE;

}  // namespace

namespace ds_merge {

Write write(dsPpTrans& t, DsPp& x, bool delDev, uint32_t* code) {
  const uint32_t rv = dsQcnf_set_pp(__FILE__, __LINE__, &x, delDev, false, kTsMode, dsDB.dsQueue);
  if (code) *code = rv;
  if (rv == RV_OK || rv == RV_NO_CHANGE) return Write::ok;
  if (rv == kNumberInUse) return Write::number_in_use;
  if (dsQcnf_isDuplicateRefusal(rv, false)) return Write::failed;
  const DsPp& s = t.rec(DS_PP_SITE);
  char text[100];
  dsQcnf_refusalText(text, sizeof text, rv);
  DS_MINOR("CVNID[%03d]  NUM['%s'] IPEI['%s'] not synchronised: the store refused it (%d)",
           static_cast<int>(t.cvnId), s.usr.number, s.dev.ipei, static_cast<int>(rv));
  dsPp_sendInfo(t, ref_of(t, 0x1, t.globUID), sizeof text, text);
  return Write::skipped;
}

void update_keys(const DsPp& x) {
  if (valid_id(x.usr.uid) && in_use(x.usr.flags))
    dsPp_setUsrKey(x.usr.uid, x.usr.number, permanent(x));
  if (valid_id(x.dev.ppn) && x.dev.ipei[0]) (void)dsPp_maintainIpeiKey(x.dev.ipei, x.dev.ppn);
}

void map_pair(dsPpTrans& t, uint32_t globUID, uint32_t globPPN) {
  const DsPp& s = t.rec(DS_PP_SITE);
  dsPp_removeMissedPermanent(t.cvnId, globUID);
  if (valid_id(globUID) && valid_id(s.usr.uid))
    dsUtl_setMapUID(__FILE__, __LINE__, globUID, t.cvnId, s.usr.uid);
  if (valid_id(globPPN) && valid_id(s.dev.ppn))
    dsUtl_setMapPPN(__FILE__, __LINE__, globPPN, t.cvnId, s.dev.ppn);
}

void fix_sec_ids(dsPpTrans& t, bool uid, bool ppn, uint32_t globUID, uint32_t globPPN) {
  const DsPp& c = t.rec(DS_PP_SITE_COPY);
  if (uid && ppn)
    (void)dsQacl_sendSetUIDSecPPNSecReq(c.usr.uid, globUID, c.dev.ppn, globPPN,
                                        ref_of(t, 0x1, globUID), t.cvnId);
  else if (uid)
    (void)dsQacl_sendSetUIDSecReq(c.usr.uid, globUID, ref_of(t, 0x1, globUID), t.cvnId);
  else if (ppn)
    (void)dsQacl_sendSetPPNSecReq(c.dev.ppn, globPPN, ref_of(t, 0x1, globPPN), t.cvnId);
}

void site_step(dsPpTrans& t, int u, int d, bool leave, uint32_t globUID, uint32_t globPPN) {
  const DsPp& c = t.rec(DS_PP_SITE_COPY);
  if (!((u | d) & DS_MERGE_SITE) && !leave)
    return fix_sec_ids(t, u & DS_MERGE_SEC_ID, d & DS_MERGE_SEC_ID, globUID, globPPN);
  const bool devPresent = valid_id(c.dev.ppn);
  const bool delDev = leave && usr_bound(c) && devPresent;
  dsPp_sendSiteCopy(t, devPresent, leave, delDev, ref_of(t, 0x1, globUID));
  if (!leave) return;
  if (valid_id(globUID)) (void)dsUtl_removeMapGlobUID(t.cvnId, globUID);
  if (delDev && valid_id(globPPN)) (void)dsUtl_removeMapGlobPPN(t.cvnId, globPPN);
}

uint32_t free_uid(uint32_t uid) {
  DsPp probe{};
  return valid_id(uid) && !dsPp_getHVNPpDataByUID(uid, &probe) ? uid : 0;
}
uint32_t free_ppn(uint32_t ppn) {
  DsPp probe{};
  return valid_id(ppn) && !dsPp_getHVNPpDataByPPN(ppn, &probe) ? ppn : 0;
}

void complete_pair(dsPpTrans& t) {
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  if (in_use(u.dev.flags) || !valid_id(u.usr.ppn)) return;
  DsPp dev{};
  if (dsPp_getHVNPpDataByPPN(u.usr.ppn, &dev)) u.dev = dev.dev;
}

void bind(DsPp& pp, int32_t relType) {
  pp.usr.rel_type = pp.dev.rel_type = relType;
  dsUtl_relateUsrDev(__FILE__, __LINE__, relType != PP_REL_UNBOUND, &pp);
}

}  // namespace ds_merge

using namespace ds_merge;

namespace {

// Result 91: the site takes the central number when there is one that differs from its
// own; otherwise the user cannot stay at the site. True when the case goes on.
bool recover_number(dsPpTrans& t, const char* caseName, int& u, const char* lostLine,
                    const char* deleteText) {
  const DsPp &s = t.rec(DS_PP_SITE), &cu = t.rec(DS_PP_CENTRAL_USR);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  if (cu.usr.number[0] && strcmp(cu.usr.number, s.usr.number) != 0) {
    dsUtl_cutText(c.usr.number, 63, cu.usr.number);
    char text[160];
    snprintf(text, sizeof text,
             "[%s] sync conflict (number in use): set UID[%05d] to last known "
             "number '%s'",
             caseName, s.usr.uid, cu.usr.number);
    dsPp_sendInfo(t, ref_of(t, 0x1, t.globUID), sizeof text, text);
    u |= DS_MERGE_SITE;
    return true;
  }
  SPY_LOG(dsLogKey, SPY_MINOR, lostLine, static_cast<int>(t.cvnId), s.usr.number);
  (void)dsPp_cvnU_deleteAtCVN(t, deleteText);
  return false;
}

// ---- the cases

constexpr char kUnableCreate[] =
    "CVNID[%03d]  unable to create user NUM['%s'] unknown in HVN; user not synchronized but "
    "deleted in cvn!";
constexpr char kUnableUpdate[] =
    "CVNID[%03d]  unable to update user NUM['%s'] unknown in HVN; user not synchronized but "
    "deleted in cvn!";
constexpr char kNumberConflict[] =
    "CVNID[%03d]  user number conflict: unable to update user NUM['%s'] in HVN; user not "
    "synchronized but deleted in cvn!";
constexpr char kCleanUp[] = "sync conflict: delete user from CVN to clean up";
constexpr char kNumberCleanUp[] = "user number sync conflict: delete user from CVN to clean up";

// A record deleted centrally while its site was away is deleted there too, not created
// again: the site's secondary id names a tombstone with the site's own number (IPEI).
bool deleted_centrally(dsPpTrans& t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const bool usr = valid_id(s.usr.uid) && valid_id(s.usr.uid_sec) &&
                   !valid_id(t.rec(DS_PP_BY_GLOB_UID).usr.uid) &&
                   dsDB_isTombstone(DsTombKind::users, s.usr.uid_sec, t.number);
  const bool dev = valid_id(s.dev.ppn) && valid_id(s.dev.ppn_sec) &&
                   !valid_id(t.rec(DS_PP_BY_GLOB_PPN).dev.ppn) &&
                   dsDB_isTombstone(DsTombKind::devices, s.dev.ppn_sec, t.ipei);
  if (!usr && !dev) return false;
  dsDB_passNotClean(t.cvnId);  // the site still held it: its pass confirms nothing
  DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId}),
           "  CVNID[%03d]: deleted in HVN, so deleted at the CVN too:  l/gUID[%05d/%05d] "
           "NUM['%s']%s  l/gPPN[%05d/%05d] IPEI['%s']%s",
           static_cast<int>(t.cvnId), s.usr.uid, usr ? s.usr.uid_sec : 0, s.usr.number,
           usr ? " deleted" : "", static_cast<int>(s.dev.ppn), dev ? static_cast<int>(s.dev.ppn_sec) : 0,
           s.dev.ipei, dev ? " deleted" : "");
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  // The part that lives on stays at the site unbound.
  const bool devGoes = dev;
  if (usr != devGoes) {
    c.usr.rel_type = c.dev.rel_type = PP_REL_UNBOUND;
    c.usr.ppn = 0;
    c.dev.uid = 0;
  }
  dsPp_sendSiteCopy(t, valid_id(s.dev.ppn), usr, devGoes,
                    ref_of(t, 0x1, usr ? s.usr.uid_sec : s.dev.ppn_sec));
  if (usr) (void)dsUtl_removeMapGlobUID(t.cvnId, s.usr.uid_sec, true);
  if (devGoes) (void)dsUtl_removeMapLocPPN(t.cvnId, s.dev.ppn);
  return true;
}

int no_central(dsPpTrans& t, uint32_t) {
  if (deleted_centrally(t)) return 1;
  const DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
           "  dsPp_cvnUD_no_qcnfUD(NUM['%s']):  qcnf has none:  globUID[%05d]  locUID[%05d]",
           s.usr.number, static_cast<int>(t.globUID), s.usr.uid);
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  t.copy(DS_PP_SITE, DS_PP_CENTRAL_USR);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  u.usr.uid = static_cast<uint16_t>(free_uid(s.usr.uid_sec));
  u.dev.ppn = free_ppn(s.dev.ppn_sec);
  u.usr.uid_sec = 0;
  u.dev.ppn_sec = 0;
  set_in_use(u.usr.flags, valid_id(s.usr.uid));
  set_in_use(u.dev.flags, valid_id(s.dev.ppn));
  if (!in_use(u.dev.flags)) u.dev = QcnfPpDev_t{};
  dsUtl_relateUsrDev(__FILE__, __LINE__, usr_bound(s) && in_use(u.dev.flags), &u);
  uint32_t rv = 0;
  switch (write(t, u, false, &rv)) {
    case Write::ok:
      break;
    case Write::number_in_use:
      SPY_LOG(dsLogKey, SPY_MINOR, kNumberConflict, static_cast<int>(t.cvnId), s.usr.number);
      (void)dsPp_cvnU_deleteAtCVN(t, kNumberCleanUp);
      return 1;
    case Write::skipped:
      return 1;
    case Write::failed:
      DS_MAJOR(
          "usr NUM['%s'] unknown by qcnf but unable to qcnf_set_pp(UID[%05d],secUID[%05d],"
          "NUM['%s']) result = %d",
          s.usr.number, s.usr.uid, s.usr.uid_sec, s.usr.number, static_cast<int>(rv));
      return 1;
  }
  t.globUID = valid_id(u.usr.uid) ? u.usr.uid : 0;
  t.globPPN = in_use(u.dev.flags) && valid_id(u.dev.ppn) ? u.dev.ppn : 0;
  update_keys(u);
  const DsPp& c = t.rec(DS_PP_SITE_COPY);
  if (dsPp_ppLeavesCvn(u, t.cvnId)) {
    // The record lives centrally only from now on.
    const uint32_t ref = ref_of(t, 0x3, t.globUID);
    (void)dsQacl_sendDeletePPUserReq(
        c.usr.uid, ref, t.cvnId,
        usr_bound(u) ? "HVN: user/device moved to HVN (wildcard, not subscribed or located at "
                       "other CVN)"
                     : "HVN: unbound user (non-permanent) always moved to HVN");
    if (valid_id(c.dev.ppn) && dsPp_devLeavesCvn(c, t.cvnId)) {
      if (s.dev.rel_type == PP_REL_FIXED)
        (void)dsDB_addSelfDeleted(DsSelfDeleted::devices, t.cvnId, s.dev.ppn);
      else
        (void)dsQacl_sendDeletePPDevReq(c.dev.ppn, ref, t.cvnId,
                                        "HVN: device moved to HVN; device not located at this CVN");
    }
    if (valid_id(s.dev.ppn)) (void)dsUtl_removeMapLocPPN(t.cvnId, s.dev.ppn);
    if (t.globUID) (void)dsUtl_removeMapGlobUID(t.cvnId, t.globUID, true);
    return 1;
  }
  const bool uidWrong = t.globUID != s.usr.uid_sec;
  const bool ppnWrong = t.globPPN && t.globPPN != s.dev.ppn_sec;
  fix_sec_ids(t, uidWrong, ppnWrong, t.globUID, t.globPPN);
  map_pair(t, t.globUID, t.globPPN);
  return 1;
}

// The site's user against central user U and device D that belong together.
int cvn_ud_qcnf_ud(dsPpTrans& t, uint32_t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .ipei = s.dev.ipei, .num = s.usr.number}),
           "  dsPp_cvnUD_qcnfUD(NUM['%s'],IPEI['%s']):   HVN by number: %s ; HVN by ipei: %s",
           s.usr.number, s.dev.ipei, u.usr.number, t.rec(DS_PP_CENTRAL_DEV).dev.ipei);
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  t.copy(DS_PP_CENTRAL_USR, DS_PP_SPARE1);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  DsPp& d = t.rec(DS_PP_SPARE1);
  int ru = dsUtl_mergeUsr(&s, &u, &c, &d, t.globUID, true);
  int rd = valid_id(s.dev.ppn) ? dsUtl_mergeDev(&s, &u, &c, &d, t.globPPN, true) : 0;
  uint32_t P = valid_id(d.dev.ppn) ? d.dev.ppn : t.globPPN;
  auto fix = [&] {
    if (!valid_id(s.usr.uid_sec) || s.usr.uid_sec != t.globUID)
      ru |= DS_MERGE_SEC_ID, c.usr.uid_sec = static_cast<uint16_t>(t.globUID);
    if (valid_id(s.dev.ppn) && (!valid_id(s.dev.ppn_sec) || s.dev.ppn_sec != P))
      rd |= DS_MERGE_SEC_ID, c.dev.ppn_sec = P;
    c.usr.uid = s.usr.uid;
    c.dev.ppn = s.dev.ppn;
  };
  fix();
  if ((ru | rd) & DS_MERGE_CENTRAL) {
    set_in_use(d.usr.flags, valid_id(s.usr.uid));
    set_in_use(d.dev.flags, valid_id(s.dev.ppn));
    if (d.usr.rel_type == d.dev.rel_type && d.usr.rel_type != PP_REL_UNBOUND)
      dsUtl_relateUsrDev(__FILE__, __LINE__, true, &d);
    switch (write(t, d)) {
      case Write::ok:
        update_keys(d);
        break;
      case Write::number_in_use:
        if (!t.numberChangeAssumed) {
          DS_MAJOR("trouble updating qcnf usr/dev data");
          break;
        }
        if (!recover_number(t, "UD_UD", ru, kUnableCreate, kCleanUp)) return 1;
        break;
      case Write::skipped:
        return 1;
      case Write::failed:
        DS_MAJOR("trouble updating qcnf usr/dev data");
        break;
    }
  }
  P = valid_id(d.dev.ppn) ? d.dev.ppn : P;
  fix();
  map_pair(t, d.usr.uid, P);
  const bool mu = dsPp_usrLeavesCvn(c, t.cvnId);
  const bool md = valid_id(s.dev.ppn) && dsPp_devLeavesCvn(c, t.cvnId);
  if (!((ru | rd) & DS_MERGE_SITE) && !mu && !md)
    return fix_sec_ids(t, ru & DS_MERGE_SEC_ID, rd & DS_MERGE_SEC_ID, t.globUID, P), 1;
  bool delUsr = false, delDev = false;
  if (mu && md) {
    delUsr = delDev = true;
  } else if (mu) {
    delUsr = true;
    if (s.dev.rel_type == PP_REL_FIXED)
      delDev = true;
    else
      c.usr.rel_type = c.dev.rel_type = PP_REL_UNBOUND;
  } else if (md) {
    delDev = true;
    c.usr.rel_type = c.dev.rel_type = PP_REL_UNBOUND;
  }
  dsPp_sendSiteCopy(t, valid_id(c.dev.ppn), delUsr, delDev, ref_of(t, 0x1, t.globUID));
  if (delUsr) (void)dsUtl_removeMapGlobUID(t.cvnId, d.usr.uid, true);
  if (delDev && usr_bound(s)) (void)dsUtl_removeMapGlobPPN(t.cvnId, P, true);
  return 1;
}

// Central user and device, both found: only a consistent pair is merged.
int both_central(dsPpTrans& t, uint32_t code) {
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  DsPp& d = t.rec(DS_PP_CENTRAL_DEV);
  if (u.usr.rel_type != d.dev.rel_type) return 1;
  if (u.usr.rel_type == PP_REL_UNBOUND) {
    if (valid_id(u.usr.ppn) || valid_id(d.dev.uid)) return 1;
    u.dev = d.dev;
    d.usr = u.usr;
  } else {
    if (static_cast<uint32_t>(u.usr.ppn) != d.dev.ppn || u.dev.uid != d.usr.uid) return 1;
    d.usr = u.usr;
  }
  return cvn_ud_qcnf_ud(t, code);
}

// The site user alone, or a central relation that wins against the site's device.
int user_merge(dsPpTrans& t, uint32_t code) {
  const DsPp& s = t.rec(DS_PP_SITE);
  // The site copy starts as the site's record: merges that find nothing newer copy nothing
  // into it, and a blank copy lost the permanent mark (the site's permanent user deleted).
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  int ts = dsUtl_mergeUsrTS(&s, &u, &c, &u);
  int ad = dsUtl_mergeUsrAdmin(&s, &u, &c, &u, true);
  bool toSite = (ts | ad) & DS_MERGE_SITE, toCentral = (ts | ad) & DS_MERGE_CENTRAL;
  // The site copy names the site's own records, whatever the merges copied into it.
  c.usr.uid = s.usr.uid;
  c.dev.ppn = s.dev.ppn;
  bool uidFix = false, ppnFix = false, deleteDev = false;
  c.usr.uid_sec = static_cast<uint16_t>(t.globUID);
  uidFix = !valid_id(s.usr.uid_sec) || s.usr.uid_sec != t.globUID;
  const bool siteNewer = s.usr.ts_roaming > u.usr.ts_roaming;
  const bool centralNewer =
      u.usr.ts_roaming > s.usr.ts_roaming ||
      (u.usr.ts_roaming == s.usr.ts_roaming && u.usr.rel_type != s.usr.rel_type);
  if (siteNewer) {
    u.usr.uid = static_cast<uint16_t>(t.globUID);
    dsUtl_copyUsrRelation(&s, &u, true, '>');
    const bool hasDev = valid_id(u.dev.ppn) && in_use(u.dev.flags);
    if (!usr_bound(u) && hasDev) {
      u.usr.ppn = 0;
      u.dev.uid = 0;
      u.dev.rel_type = PP_REL_UNBOUND;
      deleteDev = u.dev.subscr_state == 0;
    } else if (usr_bound(u) && hasDev) {
      u.dev.rel_type = u.usr.rel_type;
      dsUtl_relateUsrDev(__FILE__, __LINE__, true, &u);
    }
    toCentral = true;
  } else if (centralNewer) {
    if (usr_bound(u) && (code & DS_UD_USR_BOUND)) {
      dsUtl_copyDevAll(&u, &c, true, '<');
      c.dev.ppn_sec = u.dev.ppn;
      if (!valid_id(c.dev.ppn)) c.dev.ppn = dsPp_getMappedLocPPN(t.cvnId, u.dev.ppn);
      c.usr.uid = s.usr.uid;
      c.usr.uid_sec = static_cast<uint16_t>(t.globUID);
      dsUtl_copyUsrRelation(&u, &c, true, '<');
      dsUtl_copyDevRelation(&u, &c, true, '<');
      c.usr.ppn = static_cast<int32_t>(c.dev.ppn);
      c.dev.uid = c.usr.uid;
      toSite = true;
    }
  }
  if ((code & DS_UD_DEV) && (!valid_id(c.dev.ppn_sec) || c.dev.ppn_sec != t.globPPN)) {
    c.dev.ppn_sec = t.globPPN;
    ppnFix = true;
  }
  if (toCentral) {
    set_in_use(u.usr.flags, s.usr.uid != 0);
    const uint32_t oldPPN = u.dev.ppn;
    char oldIpei[sizeof u.dev.ipei];
    memcpy(oldIpei, u.dev.ipei, sizeof oldIpei);
    switch (write(t, u, deleteDev)) {
      case Write::ok:
        update_keys(u);
        if (deleteDev) {
          (void)dsPp_maintainIpeiKey(oldIpei, 0);
          // The device is gone centrally: every site that holds it loses it.
          for (uint32_t cvn = 1; cvn <= DS_CVN_MAX; ++cvn) {
            const uint32_t local = dsPp_getMappedLocPPN(cvn, oldPPN);
            if (!local) continue;
            (void)dsUtl_removeMapGlobPPN(cvn, oldPPN, true);
            char text[50];
            snprintf(text, sizeof text, "HVN:  device PPN[%05d] was deleted at HVN",
                     static_cast<int>(local));
            (void)dsQacl_sendDeletePPDevReq(local, ref_of(t, 0x3, local), cvn, text);
          }
        }
        break;
      case Write::number_in_use:
        SPY_LOG(dsLogKey, SPY_MINOR, kUnableUpdate, static_cast<int>(t.cvnId), s.usr.number);
        (void)dsPp_cvnU_deleteAtCVN(t, kCleanUp);
        return 1;
      case Write::skipped:
        return 1;
      case Write::failed:
        DS_MAJOR("trouble updating qcnf usr/dev data");
        break;
    }
  }
  const bool siteSentDev = valid_id(s.dev.ppn);
  if ((!siteSentDev && !permanent(c)) || dsPp_ppLeavesCvn(c, t.cvnId)) {
    if (!usr_bound(s)) t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
    const bool devPresent = valid_id(c.dev.ppn) || valid_id(c.dev.ppn_sec);
    dsPp_sendSiteCopy(t, devPresent, true, usr_bound(s), ref_of(t, 0x1, t.globUID));
    (void)dsUtl_removeMapGlobUID(t.cvnId, c.usr.uid_sec, true);
    if (usr_bound(s)) (void)dsUtl_removeMapGlobPPN(t.cvnId, c.dev.ppn_sec, true);
    return 1;
  }
  dsPp_removeMissedPermanent(t.cvnId, u.usr.uid);
  if (toSite)
    dsPp_sendSiteCopy(t, valid_id(c.dev.ppn) || valid_id(c.dev.ppn_sec), false, false,
                      ref_of(t, 0x1, t.globUID));
  else
    fix_sec_ids(t, uidFix && s.usr.uid_sec != t.globUID,
                ppnFix && valid_id(t.globPPN) && s.dev.ppn_sec != t.globPPN, t.globUID, t.globPPN);
  return 1;
}

// The trace line of a case with a central user: each names the site's number, the central
// UID, the site's local UID, and the central number and IPEI.
[[gnu::format(printf, 2, 0)]] void trace_pair_case(dsPpTrans& t, const char* fmt) {
  const DsPp &s = t.rec(DS_PP_SITE), &u = t.rec(DS_PP_CENTRAL_USR);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}), fmt, s.usr.number,
           static_cast<int>(u.usr.uid), s.usr.uid, u.usr.number, u.dev.ipei);
#pragma GCC diagnostic pop
}

// A site user and device against a central bound user: the pair completed, the site copy
// C = S and the central copy D = U.
std::pair<DsPp&, DsPp&> pair_work(dsPpTrans& t) {
  complete_pair(t);
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  t.copy(DS_PP_CENTRAL_USR, DS_PP_SPARE1);
  return {t.rec(DS_PP_SITE_COPY), t.rec(DS_PP_SPARE1)};
}

// The end of a case with a central pair (G, P): the site's secondary ids corrected in C, the
// maps, then the site step.
void finish_pair(dsPpTrans& t, int ru, int rd, uint32_t G, uint32_t P) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  if (s.usr.uid_sec != G) ru |= DS_MERGE_SEC_ID, c.usr.uid_sec = static_cast<uint16_t>(G);
  if (s.dev.ppn_sec != P) rd |= DS_MERGE_SEC_ID, c.dev.ppn_sec = P;
  c.usr.uid = s.usr.uid;
  c.dev.ppn = s.dev.ppn;
  map_pair(t, G, P);
  site_step(t, ru, rd, dsPp_ppLeavesCvn(c, t.cvnId), G, P);
}

// Lowers a stamp of a record made from site data, so that the site's values count as newer
// at the next comparison.
void lower(int32_t& stamp) {
  if (stamp != 0) --stamp;
}

// What a case does when the store refuses its number (91): take the recovery (the site gets
// the central number and the case goes on), delete the user at the site, or fail.
enum class On91 { recover, drop, fail };
struct Refusal {
  const char* caseName;  // for the recovery's text
  On91 on91;
  const char* lostLine;    // logged before the user is deleted at the site
  const char* deleteText;  // its ClientInfo
};

// A central write of a case; true when the case goes on. `failed` logs any other refusal
// (null: the user is deleted at the site as for 91).
bool write_case(dsPpTrans& t, DsPp& x, const Refusal& r, int& u,
                const std::function<void(uint32_t)>& failed) {
  uint32_t rv = 0;
  const Write w = write(t, x, false, &rv);
  if (w == Write::ok) return true;
  if (w == Write::skipped) return false;
  if (w == Write::number_in_use && r.on91 == On91::recover)
    return recover_number(t, r.caseName, u, r.lostLine, r.deleteText);
  if ((w == Write::number_in_use && r.on91 == On91::drop) || !failed) {
    SPY_LOG(dsLogKey, SPY_MINOR, r.lostLine, static_cast<int>(t.cvnId),
            t.rec(DS_PP_SITE).usr.number);
    (void)dsPp_cvnU_deleteAtCVN(t, r.deleteText);
    return false;
  }
  failed(rv);
  return false;
}

// A site user whose number is unknown while its IPEI names a central device: the user is
// created centrally; the newer relation of the two decides whether they are bound.
int device_only(dsPpTrans& t, uint32_t code) {
  // The store unbinds a deleted user's device and keeps it: the user's tombstone still
  // decides, or a user deleted while its site was away would be created again.
  if (deleted_centrally(t)) return 1;
  DsPp& s = t.rec(DS_PP_SITE);
  const DsPp& d = t.rec(DS_PP_CENTRAL_DEV);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .ipei = s.dev.ipei, .num = s.usr.number}),
           "  dsPp_cvnUD_qcnf_noU_D(NUM['%s'],IPEI['%s']):  qcnf has no USR but DEV:   HVN by "
           "ipei: %s",
           s.usr.number, s.dev.ipei, d.dev.ipei);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  u = DsPp{};
  u.usr = s.usr;
  memcpy(u.coa_data, s.coa_data, sizeof u.coa_data);
  u.usr.uid = 0;
  u.usr.uid_sec = 0;
  set_in_use(u.usr.flags, true);
  u.usr.rel_type = PP_REL_UNBOUND;
  u.usr.ppn = 0;
  lower(u.usr.ts);
  lower(u.usr.ts_admin);
  const bool siteRelNewer = s.dev.ts_relation > d.dev.ts_relation;
  if (!siteRelNewer) {
    // The central relation stands: the site keeps both, unbound.
    t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
    DsPp& c = t.rec(DS_PP_SITE_COPY);
    c.usr.rel_type = c.dev.rel_type = PP_REL_UNBOUND;
    c.usr.ppn = 0;
    c.dev.uid = 0;
    dsPp_sendSiteCopy(t, true, false, false, ref_of(t, 0x1, t.globUID));
  } else {
    lower(u.usr.ts_roaming);
  }
  int unused = 0;
  const Refusal refusal{nullptr, On91::drop, kUnableCreate,
                        "unable to create user unknown in HVN; user must be deleted in cvn!"};
  if (!write_case(t, u, refusal, unused, nullptr)) return 1;
  update_keys(u);
  if (valid_id(s.usr.uid)) dsUtl_setMapUID(__FILE__, __LINE__, u.usr.uid, t.cvnId, s.usr.uid);
  t.globUID = u.usr.uid;
  DsPp& dd = t.rec(DS_PP_CENTRAL_DEV);
  dd.usr = u.usr;
  u.dev = dd.dev;
  if (s.usr.uid_sec != u.usr.uid) {
    (void)dsQacl_sendSetUIDSecReq(s.usr.uid, t.globUID, ref_of(t, 0x1, t.globUID), t.cvnId);
    s.usr.uid_sec = u.usr.uid;
  }
  return siteRelNewer ? cvn_ud_qcnf_ud(t, code) : 1;
}

// The central user is unbound and the site's device unknown centrally: a subscribed device
// is created; the newer relation decides whether the pair is bound now (next pass) or the
// site gets the central, unbound state.
int cvn_ud_qcnf_u_no_d(dsPpTrans& t, uint32_t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
           "  dsPp_cvnUD_qcnfU_noD(NUM['%s']):  qcnf has USR but no DEV:  globUID[%05d]  "
           "locUID[%05d]",
           s.usr.number, static_cast<int>(u.usr.uid), s.usr.uid);
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  t.copy(DS_PP_CENTRAL_USR, DS_PP_SPARE1);
  DsPp& d = t.rec(DS_PP_SPARE1);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  const uint32_t G = u.usr.uid;
  uint32_t P = 0;
  int ru = 0;
  if (s.dev.subscr_state != 0) {
    d.usr = QcnfPpUsr_t{};
    d.dev = s.dev;
    d.dev.ppn = free_ppn(s.dev.ppn_sec);
    d.dev.ppn_sec = 0;
    lower(d.dev.ts_relation);
    set_in_use(d.dev.flags, true);
    d.dev.rel_type = PP_REL_UNBOUND;
    d.dev.uid = 0;
    if (!write_case(t, d, {"UD_U-D", On91::recover, kUnableUpdate, kCleanUp}, ru, [&](uint32_t) {
          DS_MAJOR(
              "CVNID[%03d]  device IPEI['%s'] unknown in HVN but unable to create device;  device "
              "not synchronized!",
              static_cast<int>(t.cvnId), s.dev.ipei);
        }))
      return 1;
    P = d.dev.ppn;
    update_keys(d);
    if (valid_id(s.dev.ppn)) dsUtl_setMapPPN(__FILE__, __LINE__, P, t.cvnId, s.dev.ppn);
    d.usr = u.usr;
  }
  // A newer relation at the site binds the two centrally on the site's next pass (UD_UD).
  if (s.usr.ts_roaming > u.usr.ts_roaming) return 1;
  const bool delUsr = !permanent(u);
  const bool delDev = !dsPp_isDevLocatedAtCvn(s, t.cvnId);
  bind(c, PP_REL_UNBOUND);
  c.usr.uid_sec = static_cast<uint16_t>(G);
  c.dev.ppn_sec = P;
  dsPp_sendSiteCopy(t, true, delUsr, delDev, ref_of(t, 0x1, G));
  if (delUsr)
    (void)dsUtl_removeMapGlobUID(t.cvnId, G, true);
  else
    map_pair(t, G, 0);
  if (delDev && valid_id(P)) (void)dsUtl_removeMapGlobPPN(t.cvnId, P, true);
  return 1;
}

// The site's newer relation binds the central user to the device it already has centrally.
int cvn_ud_qcnf_udw_cvn_urel_newer(dsPpTrans& t, uint32_t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  trace_pair_case(t,
                  "  dsPp_cvnUD_qcnfUDw_cvnUrelNewer(NUM['%s']):  qcnf has usr related dev:  "
                  "globUID[%05d]  locUID[%05d]  HVN by number: %s ; HVN by ipei: %s");
  auto [cw, dw] = pair_work(t);
  DsPp& c = cw;  // named references: clang (the fuzz build) captures no bindings
  DsPp& d = dw;
  const uint32_t G = u.usr.uid;
  const uint32_t P = u.dev.ppn;
  int ru = dsUtl_mergeUsr(&s, &u, &c, &d, G, true);
  int rd = dsUtl_mergeDev(&s, &u, &c, &d, P, true);
  if (!usr_bound(s)) {
    DS_MAJOR(
        "analysis?? user from CVNID[%03d] seem to have no device locPPN[%05d] from user "
        "locUID[%05d]",
        static_cast<int>(t.cvnId), static_cast<int>(s.dev.ppn), s.usr.uid);
  } else {
    if (d.dev.uid != d.usr.uid) d.dev.uid = d.usr.uid, rd |= DS_MERGE_CENTRAL;
    if (d.usr.ppn != static_cast<int32_t>(d.dev.ppn))
      d.usr.ppn = static_cast<int32_t>(d.dev.ppn), ru |= DS_MERGE_CENTRAL;
  }
  if ((ru | rd) & DS_MERGE_CENTRAL) {
    set_in_use(d.usr.flags, true);
    set_in_use(d.dev.flags, true);
    const Refusal refusal{"UD_UDw", On91::recover, kNumberConflict, kNumberCleanUp};
    if (!write_case(t, d, refusal, ru, [&](uint32_t) {
          DS_MINOR("cannot update/relate device globPPN[%05d] to globUID[%05d]",
                   static_cast<int>(d.dev.ppn), d.usr.uid);
        }))
      return 1;
  }
  update_keys(d);
  finish_pair(t, ru, rd, G, d.dev.ppn);
  return 1;
}

// The site's newer relation names a device unknown centrally: the central user leaves its
// old device (which stays central, unbound), the site's device is created and bound to it.
int cvn_ud_qcnf_u_d_cvn_urel_newer(dsPpTrans& t, uint32_t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  trace_pair_case(
      t,
      "  dsPp_cvnUD_qcnfU_D_cvnUrelNewer(NUM['%s']):  qcnf has globUID[%05d]  locUID[%05d]  "
      "HVN by number: %s ; HVN by ipei: %s");
  auto [cw, dw] = pair_work(t);
  DsPp& c = cw;  // named references: clang (the fuzz build) captures no bindings
  DsPp& d = dw;
  const uint32_t G = u.usr.uid;
  int ru = 0, rd = 0;
  const Refusal lost{nullptr, On91::drop, kNumberConflict, kNumberCleanUp};
  // 1: the central user leaves its old device.
  bind(d, PP_REL_UNBOUND);
  set_in_use(d.usr.flags, true);
  set_in_use(d.dev.flags, valid_id(d.dev.ppn));
  if (!write_case(t, d, {"UD_U_D", On91::recover, kNumberConflict, kNumberCleanUp}, ru,
                  [&](uint32_t) {
                    DS_MINOR("cannot unrelate or delete device globPPN[%05d] from globUID[%05d]",
                             static_cast<int>(d.dev.ppn), static_cast<int>(G));
                  }))
    return 1;
  // 2: the site's device, created centrally.
  d.dev = QcnfPpDev_t{};
  dsUtl_copyDevAll(&s, &d, false, '>');
  d.dev.ppn = free_ppn(s.dev.ppn_sec);
  d.dev.ppn_sec = 0;
  d.dev.rel_type = PP_REL_UNBOUND;
  d.dev.uid = 0;
  set_in_use(d.dev.flags, true);
  set_in_use(d.usr.flags, false);
  if (!write_case(t, d, lost, ru, [&](uint32_t) {
        DS_MINOR("cannot create device from CVN locPPN[%05d] from user globUID[%05d]",
                 static_cast<int>(s.dev.ppn), static_cast<int>(G));
      }))
    return 1;
  // 3: the user merged and bound to it.
  const uint32_t P = d.dev.ppn;
  d.usr = u.usr;
  d.usr.ppn = 0;
  d.dev.uid = 0;
  ru |= dsUtl_mergeUsr(&s, &u, &c, &d, G, true);
  d.usr.uid_sec = u.usr.uid_sec;
  d.dev.ppn_sec = 0;
  bind(d, s.usr.rel_type);
  set_in_use(d.usr.flags, true);
  set_in_use(d.dev.flags, true);
  if (!write_case(t, d, lost, ru, [&](uint32_t) {
        DS_MINOR("cannot relate/update user and device globPPN[%05d] from user globUID[%05d]",
                 static_cast<int>(P), static_cast<int>(G));
      }))
    return 1;
  // 4: keys, corrections, maps, then the site.
  update_keys(d);
  finish_pair(t, ru, rd, d.usr.uid, P);
  return 1;
}

// The central relation is newer or equal: it is imposed on the site's pair.
int cvn_ud_w_qcnf_u_dw_hvn_urel_newer(dsPpTrans& t, uint32_t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  trace_pair_case(t,
                  "  dsPp_cvnUD_w_qcnfU_Dw_hvnUrelNewer(NUM['%s']):  qcnf has usr related dev:  "
                  "globUID[%05d]  locUID[%05d]  HVN by number: %s ; HVN by ipei: %s");
  auto [cw, dw] = pair_work(t);
  DsPp& c = cw;  // named references: clang (the fuzz build) captures no bindings
  DsPp& d = dw;
  int ru = dsUtl_mergeUsr(&s, &u, &c, &d, u.usr.uid, true);
  int rd = dsUtl_mergeDev(&s, &u, &c, &d, u.dev.ppn, true);
  const int32_t r = u.usr.rel_type;
  const bool siteBound = s.dev.uid == s.usr.uid && s.usr.ppn == static_cast<int32_t>(s.dev.ppn);
  c.usr.uid = s.usr.uid;
  c.dev.ppn = s.dev.ppn;
  if (s.usr.rel_type != r || !siteBound) {
    bind(c, r);
    ru |= DS_MERGE_SITE, rd |= DS_MERGE_SITE;
  }
  if (d.dev.uid != d.usr.uid || d.usr.ppn != static_cast<int32_t>(d.dev.ppn)) {
    bind(d, r);
    ru |= DS_MERGE_CENTRAL, rd |= DS_MERGE_CENTRAL;
  }
  update_keys(d);
  if ((ru | rd) & DS_MERGE_CENTRAL) {
    set_in_use(d.usr.flags, true);
    set_in_use(d.dev.flags, true);
    const Refusal refusal{"UDw_U_Dw", t.numberChangeAssumed ? On91::recover : On91::fail,
                          "CVNID[%03d]  unable to update user NUM['%s'] in HVN; user not "
                          "synchronized but deleted in cvn!",
                          kCleanUp};
    if (!write_case(t, d, refusal, ru, [&](uint32_t rv) {
          DS_MINOR(
              "cannot update/relate user/device globPPN[%05d] to globPPN[%05d] : "
              "qcnf-result=%d",
              d.usr.uid, static_cast<int>(d.dev.ppn), static_cast<int>(rv));
        }))
      return 1;
  }
  finish_pair(t, ru, rd, d.usr.uid, d.dev.ppn);
  return 1;
}

// ---- the case table

struct Facts {
  bool usr, dev, usrBound, siteDev;
  bool siteRelNewer, centralRelNewerOrEqual;
  bool sameIpei, siteDevNoIpei, centralDevOlderSubscr;
};

struct CaseRow {
  const char* name;
  bool (*applies)(const Facts&);
  int (*run)(dsPpTrans&, uint32_t);
};

const CaseRow kCases[] = {
    {"no central records", [](const Facts& f) { return !f.usr && !f.dev; }, no_central},
    {"central device only", [](const Facts& f) { return !f.usr && f.dev; }, device_only},
    {"UD_UD", [](const Facts& f) { return f.usr && f.dev; }, both_central},
    {"user merge", [](const Facts& f) { return !f.siteDev; }, user_merge},
    {"UD_U-D", [](const Facts& f) { return !f.usrBound; }, cvn_ud_qcnf_u_no_d},
    {"UD_UDw", [](const Facts& f) { return f.siteRelNewer && f.sameIpei; },
     cvn_ud_qcnf_udw_cvn_urel_newer},
    {"UD_U_D", [](const Facts& f) { return f.siteRelNewer; }, cvn_ud_qcnf_u_d_cvn_urel_newer},
    {"UDw_U_Dw", [](const Facts& f) { return f.siteDevNoIpei || f.centralDevOlderSubscr; },
     cvn_ud_w_qcnf_u_dw_hvn_urel_newer},
    {"user merge", [](const Facts&) { return true; }, user_merge},
};

}  // namespace

int dsPp_addCvnDataToQcnf(dsPpTrans& t, uint32_t siteSent, uint32_t code) {
  if (dsPp_guardMerge(t, "dsPp_addCvnDataToQcnf")) return 1;
  const DsPp& s = t.rec(DS_PP_SITE);
  const DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  Facts f{};
  f.usr = code & DS_UD_USR;
  f.dev = code & DS_UD_DEV;
  f.usrBound = code & DS_UD_USR_BOUND;
  f.siteDev = siteSent == 17;
  if (f.usr && !f.dev) {
    // The central user's device, for the rows that compare it with the site's.
    if (valid_id(u.usr.ppn)) (void)dsPp_getHVNPpDataByPPN(u.usr.ppn, &t.rec(DS_PP_SPARE2));
    const DsPp& ud = t.rec(DS_PP_SPARE2);
    f.siteRelNewer = s.usr.ts_roaming > u.usr.ts_roaming;
    f.centralRelNewerOrEqual = !f.siteRelNewer;
    f.sameIpei = ud.dev.ipei[0] == '\0' || strcmp(ud.dev.ipei, s.dev.ipei) == 0;
    f.siteDevNoIpei = s.dev.ipei[0] == '\0';
    f.centralDevOlderSubscr = ud.dev.ipei[0] == '\0' && ud.dev.ts_subscr <= s.dev.ts_subscr;
  }
  if (f.usr) {
    // A site whose global UID names another central user than its number is not merged.
    const uint32_t g = t.globUID;
    if (valid_id(g) && g != u.usr.uid) {
      if (t.numberChangeAssumed) {
        DS_MAJOR(
            "usr number/glob UID conflict  ==>  delete at CVN for cleanup!!!   "
            "CVNID[%03d]: NUM['%s']/globUID[%05d]  vs. HVN: NUM['%s']/globUID[%05d],"
            "NUM['%s']/globUID[%05d]",
            static_cast<int>(t.cvnId), s.usr.number, s.usr.uid_sec, u.usr.number, u.usr.uid,
            t.number, static_cast<int>(g));
        (void)dsPp_cvnU_deleteAtCVN(t, kCleanUp);
      } else {
        DS_MAJOR(
            "no sync possible: glob UID mismatch for usr number %s: UID[%05d] in "
            "transaction; UID[%05d] from qcnf",
            s.usr.number, static_cast<int>(g), u.usr.uid);
      }
      return 1;
    }
  }
  for (const CaseRow& row : kCases) {
    if (!row.applies(f)) continue;
    DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId}),
             "  dsPp_addCvnDataToQcnf(): qcnfUsrDev[0x%02X] CVNID[%03d] NUM['%s'] case %s", code,
             static_cast<int>(t.cvnId), s.usr.number, row.name);
    return row.run(t, code);
  }
  return 1;
}
