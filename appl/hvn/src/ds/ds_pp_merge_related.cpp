// The merge of a site record with central records bound otherwise (the site and the store
// disagree about who is bound to whom) and of the devices a site holds unbound. DS task.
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

using namespace ds_merge;

// ---- related and unbound records: the site and the store disagree about who is bound to
// whom

namespace {

// The site copy as a SetPP with the parts asked for (a device-only correction too).
void send_copy(dsPpTrans& t, bool usrPresent, bool devPresent, bool delUsr, bool delDev,
               uint32_t ref) {
  const DsPp& c = t.rec(DS_PP_SITE_COPY);
  QaclPPUserType_t u{};
  QaclPPDevType_t d{};
  initQcnf2Qacl_Usr(&u, &c);
  initQcnf2Qacl_Dev(&d, &c.dev);
  (void)dsQacl_sendSetPPReq(__LINE__, &u, &d, usrPresent, devPresent, delUsr, delDev, t.cvnId, ref);
}

void unbind(DsPp& pp) {
  pp.usr.rel_type = pp.dev.rel_type = PP_REL_UNBOUND;
  pp.usr.ppn = 0;
  pp.dev.uid = 0;
}

// The central pair X written unbound; a device that is not subscribed goes centrally with
// it and loses its key. False, with the line at level 3 (4 when major), when refused.
bool unrelate(dsPpTrans& t, DsPp x, bool major) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const uint32_t ppn = x.dev.ppn, uid = x.usr.uid;
  const bool delDev = in_use(x.dev.flags) && x.dev.subscr_state == 0;
  char ipei[sizeof x.dev.ipei];
  memcpy(ipei, x.dev.ipei, sizeof ipei);
  unbind(x);
  if (write(t, x, delDev) != Write::ok) {
    if (major)
      DS_MAJOR("cannot unrelate device globPPN[%05d] from user globUID[%05d]",
               static_cast<int>(ppn), static_cast<int>(uid));
    else
      DS_MINOR("cannot unrelate device globPPN[%05d] from user globUID[%05d]",
               static_cast<int>(ppn), static_cast<int>(uid));
    return false;
  }
  if (delDev) {
    DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId, .gppn = ppn}),
             "  dsPp_cvnUD_qcnfUrelD_D(NUM['%s'],IPEI['%s']) device globPPN[%05d] deleted in HVN",
             s.usr.number, s.dev.ipei, static_cast<int>(ppn));
    (void)dsPp_maintainIpeiKey(ipei, 0);
  }
  return true;
}

// A. The site's relation is newer: the site's binding is taken centrally.
int usr_related_site_newer(dsPpTrans& t, uint32_t code) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  DsPp& d = t.rec(DS_PP_CENTRAL_DEV);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
           "  dsPp_cvnUD_qcnfUrelD_D(NUM['%s'],IPEI['%s']):   CVN newer", s.usr.number, s.dev.ipei);
  if (code == 115 && s.dev.ts_relation <= d.dev.ts_relation) {
    // The device's central binding wins: the site keeps its user, unbound.
    unbind(c);
    const bool delDev = !(s.dev.subscr_state != 0 && dsPp_isDevLocatedAtCvn(d, t.cvnId));
    dsPp_sendSiteCopy(t, true, false, delDev, ref_of(t, 0x1, t.globUID));
    if (delDev && usr_bound(s) && valid_id(s.dev.ppn_sec))
      (void)dsUtl_removeMapGlobPPN(t.cvnId, s.dev.ppn_sec, true);
    return 0;
  }
  if (!unrelate(t, u, code == 115)) return 0;
  if (code == 115 && !unrelate(t, d, true)) return 0;
  unbind(u);
  unbind(d);
  u.dev = d.dev;
  d = u;
  t.copy(DS_PP_CENTRAL_USR, DS_PP_SPARE1);
  const DsPp& old = t.rec(DS_PP_SPARE1);  // U as it is now, compared with the site
  int ru = dsUtl_mergeUsr(&s, &old, &c, &d, u.usr.uid, true);
  int rd = dsUtl_mergeDev(&s, &old, &c, &d, d.dev.ppn, true);
  bind(d, d.usr.rel_type);
  if ((ru | rd) & DS_MERGE_CENTRAL) {
    set_in_use(d.usr.flags, true);
    set_in_use(d.dev.flags, true);
    if (write(t, d) == Write::ok)
      update_keys(d);
    else
      DS_MINOR("trouble updating qcnf usr/dev data for globUID[%05d] NUM['%s']", d.usr.uid,
               s.usr.number);
    dsPp_removeMissedPermanent(t.cvnId, d.usr.uid);
  }
  const uint32_t G = d.usr.uid, P = d.dev.ppn;
  c.usr.uid = s.usr.uid;
  c.dev.ppn = s.dev.ppn;
  const bool md = dsPp_devLeavesCvn(c, t.cvnId), mu = dsPp_usrLeavesCvn(c, t.cvnId);
  if (s.usr.uid_sec != G) ru |= DS_MERGE_SEC_ID, c.usr.uid_sec = static_cast<uint16_t>(G);
  if (s.dev.ppn_sec != P) rd |= DS_MERGE_SEC_ID, c.dev.ppn_sec = P;
  map_pair(t, G, P);
  if (!((ru | rd) & DS_MERGE_SITE) && !mu && !md)
    return fix_sec_ids(t, ru & DS_MERGE_SEC_ID, rd & DS_MERGE_SEC_ID, G, P), 0;
  bind(c, c.usr.rel_type);
  if (mu && md && usr_bound(s)) {
    c.usr.rel_type = s.usr.rel_type;
    c.dev.rel_type = s.dev.rel_type;
  }
  dsPp_sendSiteCopy(t, true, mu, md && usr_bound(s), ref_of(t, 0x1, G));
  if (mu) (void)dsUtl_removeMapGlobUID(t.cvnId, G, true);
  if (md && valid_id(P) && usr_bound(s)) (void)dsUtl_removeMapGlobPPN(t.cvnId, P, true);
  return 0;
}

// B. The central user's relation is newer or equal: the site gives way.
int usr_related_central_newer(dsPpTrans& t, uint32_t code) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  const DsPp& d = t.rec(DS_PP_CENTRAL_DEV);
  if (strcmp(s.dev.ipei, d.dev.ipei) != 0) {
    DS_MINOR(
        "  dsPp_cvnUD_qcnfUrelD_D(NUM['%s'],IPEI['%s']): hvn usr newer and dev has "
        "different IPEI['%s']",
        s.usr.number, s.dev.ipei, d.dev.ipei);
    return 0;
  }
  if (d.dev.ts_relation < s.dev.ts_relation) {
    DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
             "  dsPp_cvnUD_qcnfUrelD_D(NUM['%s'],IPEI['%s'])......: cvn Dev relation newer but "
             "hvn user newer",
             s.usr.number, s.dev.ipei);
    return 0;
  }
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  t.copy(DS_PP_CENTRAL_DEV, DS_PP_SPARE2);
  DsPp& a = t.rec(DS_PP_SITE_COPY);
  DsPp& b = t.rec(DS_PP_SPARE2);
  const uint32_t G = t.globUID;
  if (code == 19) {
    int rd = dsUtl_mergeDev(&s, &d, &a, &b, d.dev.ppn, true);
    a.usr.uid = s.usr.uid;
    a.dev.ppn = s.dev.ppn;
    if (s.dev.ppn_sec != d.dev.ppn) a.dev.ppn_sec = d.dev.ppn, rd |= DS_MERGE_SEC_ID;
    const bool md = dsPp_devLeavesCvn(a, t.cvnId);
    if (permanent(a) || !dsPp_ppLeavesCvn(u, t.cvnId)) {
      if (md || (rd & DS_MERGE_SITE)) {
        unbind(a);
        dsPp_sendSiteCopy(t, true, false, md, ref_of(t, 0x1, G));
        if (md) (void)dsUtl_removeMapGlobPPN(t.cvnId, a.dev.ppn_sec, true);
      }
    } else {
      // The site's user that is not permanent gives way.
      if (md)
        a.usr.rel_type = s.usr.rel_type, a.dev.rel_type = s.dev.rel_type;
      else
        unbind(a);
      dsPp_sendSiteCopy(t, true, true, md, ref_of(t, 0x1, G));
      if (md) (void)dsUtl_removeMapGlobPPN(t.cvnId, a.dev.ppn_sec, true);
      (void)dsUtl_removeMapGlobUID(t.cvnId, a.usr.uid_sec, true);
    }
    if (permanent(a)) dsPp_requestPermanentUser(a.usr.uid_sec, nullptr);
    return 0;
  }
  const bool devPerm = permanent(d), usrPerm = permanent(u);
  const bool located = dsPp_isDevLocatedAtCvn(d, t.cvnId);
  if (devPerm || usrPerm || located) unbind(a);
  const bool delDev = !devPerm && !located;
  dsPp_sendSiteCopy(t, true, !usrPerm, delDev, ref_of(t, 0x1, G));
  if (!usrPerm) (void)dsUtl_removeMapGlobUID(t.cvnId, a.usr.uid_sec, true);
  if (delDev) (void)dsUtl_removeMapGlobPPN(t.cvnId, a.dev.ppn_sec, true);
  if (usrPerm) dsPp_requestPermanentUser(a.usr.uid_sec, nullptr);
  return 0;
}

}  // namespace

int dsPp_syncCvnDataUsrRelated(dsPpTrans& t, uint32_t siteSent, uint32_t code) {
  if (dsPp_guardMerge(t, "dsPp_syncCvnDataUsrRelated")) return 0;
  const DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId}),
           "  dsPp_syncCvnDataUsrRelated(): qcnfUsrDev[0x%02X] CVNID[%03d] NUM['%s']", code,
           static_cast<int>(t.cvnId), s.usr.number);
  complete_pair(t);
  const DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  const char* what = code == 19    ? "qcnf has BOTH+USR_RELATED"
                     : code == 115 ? "qcnf has BOTH_RELATED+OTHER_USR_RELATION"
                                   : nullptr;
  if (!what) {
    DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
             "  dsPp_syncCvnDataUsrRelated(NUM['%s']):  qcnfUsrDev[0x%02X] not merged here",
             s.usr.number, code);
    return 0;
  }
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
           "  dsPp_syncCvnDataUsrRelated(NUM['%s']):  %s:  globUID[%05d]  locUID[%05d]",
           s.usr.number, what, static_cast<int>(u.usr.uid), s.usr.uid);
  if (siteSent != 17) {
    DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
             "  dsPp_cvnU_qcnfUrelD(NUM['%s'],IPEI['%s'])......:    HVN by number: %s",
             s.usr.number, s.dev.ipei, u.usr.number);
    return 0;
  }
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .num = s.usr.number}),
           "  dsPp_cvnUD_qcnfUrelD_D(NUM['%s'],IPEI['%s']):    HVN by number: %s ; HVN by "
           "ipei: %s",
           s.usr.number, s.dev.ipei, u.usr.number, t.rec(DS_PP_CENTRAL_DEV).dev.ipei);
  t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
  return s.usr.ts_roaming > u.usr.ts_roaming ? usr_related_site_newer(t, code)
                                             : usr_related_central_newer(t, code);
}

int dsPp_syncCvnDataDevRelated(dsPpTrans& t, uint32_t, uint32_t code) {
  // A record left alone now (DS deleted it, or a roaming transaction holds it and it is
  // asked for again) is no double subscription.
  if (dsPp_guardMerge(t, "dsPp_syncCvnDataDevRelated")) return 1;
  const DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId}),
           "  dsPp_syncCvnDataDevRelated(): qcnfUsrDev[0x%02X] CVNID[%03d] NUM['%s'] IPEI['%s']",
           code, static_cast<int>(t.cvnId), s.usr.number, s.dev.ipei);
  DsPp d = t.rec(DS_PP_CENTRAL_DEV);
  if (cmpDev_SUBSCR_Only(&s, &d, true)) return 0;
  if (s.dev.ts_subscr <= d.dev.ts_subscr) {
    // The central binding wins: the site's pair is unbound there.
    t.copy(DS_PP_SITE, DS_PP_SITE_COPY);
    unbind(t.rec(DS_PP_SITE_COPY));
    send_copy(t, true, true, false, false, ref_of(t, 0x3, s.usr.uid));
    const uint32_t expected[4] = {1, static_cast<uint32_t>(t.cvnId), s.usr.uid, s.dev.ppn};
    dsDB_expectEvent(expected);
    send_copy(t, false, true, false, false, ref_of(t, 0x3, s.dev.ppn));
    return 1;
  }
  // The site's binding wins: the device leaves its other user, the site's user is created
  // centrally and bound to it.
  unbind(d);
  d.usr.ts_roaming += 1;
  if (write(t, d) != Write::ok) return 0;
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  u = DsPp{};
  u.usr = s.usr;
  memcpy(u.coa_data, s.coa_data, sizeof u.coa_data);
  u.usr.uid = u.usr.uid_sec = 0;
  set_in_use(u.usr.flags, true);
  u.usr.rel_type = PP_REL_UNBOUND;
  u.usr.ppn = 0;
  if (write(t, u) != Write::ok) return 0;
  u.dev = d.dev;
  bind(u, s.usr.rel_type);
  set_in_use(u.dev.flags, true);
  if (write(t, u) != Write::ok) return 0;
  update_keys(u);
  t.globUID = u.usr.uid;
  map_pair(t, u.usr.uid, u.dev.ppn);
  return 1;
}

// ---- devices the site holds unbound

namespace {

constexpr char kMovedDev[] = "HVN: moved to HVN: device not located at this CVN";

// The device U leaves the site (DeletePPDev) or stays there with its secondary id and map;
// a merge that changed the site's data sends it the device first.
void unbound_dev_site_step(dsPpTrans& t, const DsPp& u, int d, bool sendDev) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const uint32_t P = u.dev.ppn, local = s.dev.ppn;
  if (dsPp_ppLeavesCvn(u, t.cvnId)) {
    (void)dsQacl_sendDeletePPDevReq(local, ref_of(t, 0x1, P), t.cvnId, kMovedDev);
    (void)dsUtl_removeMapGlobPPN(t.cvnId, P, true);
    return;
  }
  if (sendDev && (d & DS_MERGE_SITE))
    send_copy(t, usr_bound(t.rec(DS_PP_SITE_COPY)), true, false, false, ref_of(t, 0x1, P));
  else if (s.dev.ppn_sec != P)
    (void)dsQacl_sendSetPPNSecReq(local, P, ref_of(t, 0x1, P), t.cvnId);
  if (valid_id(P) && valid_id(local)) dsUtl_setMapPPN(__FILE__, __LINE__, P, t.cvnId, local);
}

int unbound_dev_new(dsPpTrans& t) {
  const DsPp& s = t.rec(DS_PP_SITE);
  DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .ipei = s.dev.ipei}),
           "  dsPp_sync_cvnD_new_qcnfD(IPEI['%s']):  qcnf has no DEV:  locPPN[%05d] from "
           "CVNID[%03d]",
           s.dev.ipei, static_cast<int>(s.dev.ppn), static_cast<int>(t.cvnId));
  if (valid_id(s.dev.uid) || s.dev.rel_type != PP_REL_UNBOUND)
    DS_MINOR("this should not happen here!");
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  u = DsPp{};
  dsUtl_copyDevAll(&s, &u, false, '>');
  set_in_use(u.dev.flags, true);
  u.dev.ppn = free_ppn(s.dev.ppn_sec);
  u.dev.ppn_sec = 0;
  u.dev.uid = 0;
  u.dev.rel_type = PP_REL_UNBOUND;
  uint32_t rv = 0;
  const Write w = write(t, u, false, &rv);
  if (w != Write::ok) {
    if (w != Write::skipped)
      DS_MINOR(
          "unable to create device IPEI['%s'] in HVN received from: CVNID[%03d]  "
          "locPPN[%05d]",
          s.dev.ipei, static_cast<int>(t.cvnId), static_cast<int>(s.dev.ppn));
    return 0;
  }
  update_keys(u);
  unbound_dev_site_step(t, u, 0, false);
  return DS_MERGE_CENTRAL;
}

// The central device D (bound to a user when bound): merged with the site's device.
int unbound_dev_known(dsPpTrans& t, bool bound) {
  const DsPp& s = t.rec(DS_PP_SITE);
  const DsPp& d = t.rec(DS_PP_CENTRAL_DEV);
  DsPp& u = t.rec(DS_PP_CENTRAL_USR);
  DsPp& c = t.rec(DS_PP_SITE_COPY);
  if (bound)
    DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .ipei = s.dev.ipei}),
             "  dsPp_sync_cvnD_qcnfD_U(IPEI['%s']):  qcnf has DEV and related USR:  "
             "globPPN[%05d]  locPPN[%05d] from CVNID[%03d]  globUID[%05d]  HVN by ipei: %s",
             s.dev.ipei, static_cast<int>(d.dev.ppn), static_cast<int>(s.dev.ppn),
             static_cast<int>(t.cvnId), d.usr.uid, d.dev.ipei);
  else
    DS_TRACE(SPY_FUNC, ({.cvn = t.cvnId, .ipei = s.dev.ipei}),
             "  dsPp_sync_cvnD_qcnfD(IPEI['%s']):  qcnf has DEV:  globPPN[%05d]  locPPN[%05d] "
             "from CVNID[%03d]  HVN by ipei: %s",
             s.dev.ipei, static_cast<int>(d.dev.ppn), static_cast<int>(s.dev.ppn),
             static_cast<int>(t.cvnId), d.dev.ipei);
  u = d;
  c = DsPp{};
  c.dev = s.dev;
  const uint32_t P = d.dev.ppn;
  int rd = 0, ru = 0;
  auto merge = [&] {
    rd = dsUtl_mergeDev(&s, &d, &c, &u, P, true);
    c.dev.ppn = s.dev.ppn;
    if (s.dev.ppn_sec != P) rd |= DS_MERGE_SEC_ID, c.dev.ppn_sec = P;
  };
  if (!bound) {
    merge();
    u.usr = QcnfPpUsr_t{};
  } else if (s.dev.ts_relation > d.dev.ts_relation) {
    // The site's unbinding is newer: the device leaves its user centrally.
    merge();
    rd |= DS_MERGE_CENTRAL;
    ru = DS_MERGE_CENTRAL;
    unbind(u);
    u.dev.rel_type = s.dev.rel_type;
  } else if (const uint32_t local = dsUtl_findMapCvnGlobUID(t.cvnId, d.usr.uid).local;
             valid_id(local)) {
    // The site knows the user: its record, with the device, comes through the user path.
    (void)dsQacl_sendGetPPReq(t.cvnId, local, 0x80000000u | ref_of(t, 0, d.usr.uid));
    return 0;
  } else {
    // The central binding stands: the site gets the user as a new record, bound to it.
    merge();
    c.usr = d.usr;
    c.usr.uid = 0;
    c.usr.ppn = 0;
    c.dev.uid = 0;
    if (s.usr.uid_sec != d.usr.uid) ru |= DS_MERGE_SEC_ID;
    c.usr.uid_sec = d.usr.uid;
    c.usr.rel_type = d.dev.rel_type;
    c.dev.rel_type = d.dev.rel_type;
    rd |= DS_MERGE_SITE;
  }
  if ((ru | rd) & DS_MERGE_CENTRAL) {
    set_in_use(u.dev.flags, true);
    set_in_use(u.usr.flags, valid_id(u.usr.uid));
    const Write w = write(t, u);
    if (w != Write::ok && w != Write::skipped)
      DS_MINOR(
          "unable to update device IPEI['%s'] in HVN received from: CVNID[%03d]  "
          "locPPN[%05d]",
          s.dev.ipei, static_cast<int>(t.cvnId), static_cast<int>(s.dev.ppn));
    if (!bound && w != Write::ok) return 0;
    if (bound && permanent(u)) dsPp_requestPermanentUser(u.usr.uid, nullptr);
  }
  update_keys(u);
  unbound_dev_site_step(t, u, rd, true);
  return rd;
}

}  // namespace

int dsPp_syncUnboundDev(dsPpTrans& t, uint32_t, uint32_t code) {
  const DsPp& s = t.rec(DS_PP_SITE);
  if (dsDB_findSelfDeleted(DsSelfDeleted::devices, t.cvnId, s.dev.ppn)) {
    DS_TRACE(SPY_NORMAL, ({.cvn = t.cvnId, .ipei = s.dev.ipei}),
             "  dsPp_syncUnboundDev() skipped because of deleted device on this CVN by DS  "
             "CVNID[%03d]:  IPEI['%s']  globPPN[%05d]  locPPN[%05d]",
             static_cast<int>(t.cvnId), s.dev.ipei, static_cast<int>(t.globPPN),
             static_cast<int>(s.dev.ppn));
    return 0;
  }
  if (dsPp_guardMerge(t, "dsPp_syncUnboundDev")) return 0;
  if (!(code & (DS_UD_USR | DS_UD_DEV))) return unbound_dev_new(t);
  if ((code & DS_UD_DEV) && !(code & DS_UD_DEV_BOUND)) return unbound_dev_known(t, false);
  if (code & DS_UD_DEV_BOUND) return unbound_dev_known(t, true);
  DS_MINOR(
      "dsPp_syncUnboundDev(): this should not happen!  CVNID[%03d]: IPEI['%s']  "
      "locPPN[%05d]",
      static_cast<int>(t.cvnId), s.dev.ipei, static_cast<int>(s.dev.ppn));
  return 0;
}

void dsPp_handleUnboundDev(int64_t cvnId, const QaclPPDevType_t& dev, bool page) {
  char ipei[sizeof dev.ipei + 1] = {};
  if (Qacl::is_present(dev.present, QaclPPDevType_t::BIT_ipei))
    dsUtl_cutText(ipei, sizeof ipei, dev.ipei);
  if (!ipei[0]) return;  // nothing to find it by
  QaclPPDevType_t d = dev;
  dsPpTrans t(cvnId, nullptr, ipei, 0, 0, d.ppnSec, d.ppn);
  dsPp_fillTrans(t, nullptr, &d);
  uint32_t code = dsPp_classifyTrans(t, nullptr, ipei);
  if (code == 0) {
    const uint32_t central = dsPp_transCentralPPN(t);
    bool fresh = false;
    if (page && valid_id(d.ppnSec) && d.ppnSec == central) {
      // On a page the IPEI decides: the global PPN the site holds is that of another
      // central device, and the site's device is taken as a new one.
      d.ppnSec = 0;
      Qacl::clear_present(d.present, QaclPPDevType_t::BIT_ppnSec);
      t.clearFindings();
      dsPp_fillTrans(t, nullptr, &d);
      code = dsPp_classifyTrans(t, nullptr, ipei);
      fresh = true;
    } else if (!page) {
      // A device the site reported changed: the central device its global PPN (or, without
      // one, the site's map) names is this handset with another IPEI.
      if (!central) (void)dsPp_insertQcnfPPByPpnToTrans(t, dsPp_getMappedGlobPPN(cvnId, d.ppn));
      if (dsPp_assumeIpeiChange(t, ipei)) code = dsPp_assumeIpeiChangeByPpn(t);
    }
    t.globPPN = code    ? t.rec(DS_PP_CENTRAL_DEV).dev.ppn
                : fresh ? 0
                        : dsPp_getMappedGlobPPN(cvnId, d.ppn);
  } else if (code == DS_UD_DEV || code == (DS_UD_DEV | DS_UD_DEV_BOUND)) {
    (void)dsPp_maintainTransIpeiKey(t);
  }
  if (valid_id(t.globPPN) && (code & DS_UD_DEV))
    dsUtl_setMapPPN(__FILE__, __LINE__, t.globPPN, cvnId, d.ppn);
  dsDB_stepBreak();
  if (code == 0 || code == DS_UD_DEV || code == (DS_UD_DEV | DS_UD_DEV_BOUND)) {
    (void)dsPp_syncUnboundDev(t, 16, code);
    return;
  }
  (void)dsQacl_sendDeletePPDevReq(
      d.ppn, 0x30000000u | (static_cast<uint32_t>(cvnId) & 0x7FFu) << 16 | (d.ppn & 0xFFFFu), cvnId,
      "HVN: unbound devices are always deleted (only subscribed devices transferred to HVN)");
  (void)dsUtl_removeMapLocPPN(cvnId, d.ppn);
}
