// What a site changes or deletes on its own, as its configuration events report it: a
// deletion of a record the site's map pairs with a central one is taken centrally at once and
// sent to the other sites that hold it; a change makes DS read the site's full record, whose
// reconciliation takes the newer data. DS task, under "DSvsRH" and "DS".
#include <cstring>
#include <memory>

#include "ds_attr.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_pp.h"
#include "ds_qcnf.h"
#include "ds_rh.h"

namespace {

// Holds for local and global ids alike. 0 stands for "no id" throughout this file and fails here,
// so a field the site left out drops out of every lookup guarded by this test.
bool valid_id(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }
bool valid_site(int64_t cvnId) { return cvnId >= 1 && cvnId <= static_cast<int64_t>(DS_CVN_MAX); }
bool has_text(const char* t) { return t && *t; }
// A trace item of an empty text would keep the whole line out.
const char* item(const char* t) { return has_text(t) ? t : nullptr; }
// Stands in for NULL where a text is printed through %s, which needs a real string. item() does
// the opposite for the trace items and turns an empty text into NULL.
const char* text(const char* t) { return t ? t : ""; }

constexpr uint32_t kTsFromRecord = 0x3333333;  // every stamp as the record gives it

// What tells a user deletion from a device deletion.
struct Kind {
  const char* name;  // "UID" or "PPN", for the lines
  DsSelfDeleted selfDeleted;
  DsTombKind tomb;
  // Stored with a held deletion. dsPp_replayDeletion compares it to tell a user's deletion from a
  // device's.
  uint32_t delayAction;
  // Both finders return an entry by value. The callers compare its global id with the one they
  // expect, or test it for 0, before they use the pair.
  dsIdMapEntry (*findGlob)(int64_t cvnId, int64_t global);
  dsIdMapEntry (*findLoc)(int64_t cvnId, int64_t local);
  int (*removeGlob)(int64_t cvnId, int64_t global, bool quiet);
  void (*forget)(int64_t global);
};
// The delay action has PPN in its name, but the id pushed with it for a user is the global UID,
// and dsPp_replayDeletion reads it back as such.
const Kind kUsr{"UID",
                DsSelfDeleted::users,
                DsTombKind::users,
                DS_DELAY_DELETE_USR_GLOB_PPN,
                dsUtl_findMapCvnGlobUID,
                dsUtl_findMapCvnLocUID,
                dsUtl_removeMapGlobUID,
                dsUtl_removeUser};
const Kind kDev{"PPN",
                DsSelfDeleted::devices,
                DsTombKind::devices,
                DS_DELAY_DELETE_DEV_GLOB_PPN,
                dsUtl_findMapCvnGlobPPN,
                dsUtl_findMapCvnLocPPN,
                dsUtl_removeMapGlobPPN,
                dsUtl_removeDevice};

// A deletion DS ordered itself: the site's pair of the local id goes, nothing else.
bool self_deleted(const Kind& k, int64_t cvnId, uint32_t local) {
  // The mark is used up by the first report that matches it. A later report of the same local id
  // counts as the site's own deletion unless DS has marked the id again.
  if (!valid_id(local) || !dsDB_findSelfDeleted(k.selfDeleted, cvnId, local)) return false;
  (void)dsDB_removeSelfDeleted(k.selfDeleted, cvnId, local);
  // The report only gives the local id while the map removal wants the global one, so the pair is
  // looked up first. A global id of 0 means the site has no pair and nothing is to be removed.
  const dsIdMapEntry m = k.findLoc(cvnId, local);
  if (m.global) (void)k.removeGlob(cvnId, m.global, false);
  return true;
}

// Only a site that knows the central record as the one it deleted deletes it centrally:
// its map pairs the local id with it, or its secondary id names it. A number or IPEI alone
// may since belong to another record.
bool names_central(const Kind& k, int64_t cvnId, uint32_t local, uint32_t sec, uint32_t global) {
  // The callers pass a valid global id, so a missing secondary id (0) can't match by accident.
  // With global 340, local 12 paired with 340 is enough, and so is secondary id 340 with an
  // unmapped local id; local 12 paired with 341 and secondary id 0 is refused.
  return (valid_id(local) && k.findLoc(cvnId, local).global == global) || sec == global;
}

// The central write of a site's deletion; false (with a line) when the store refused it.
bool write_deletion(DsPp& r, bool delDev, bool delUsr, int64_t cvnId) {
  // The device flag comes before the user flag, here and in the parameters. A user going alone is
  // (false, true), a device going alone (true, false).
  const uint32_t rv = dsQcnf_set_pp(__FILE__, __LINE__, &r, delDev, delUsr, kTsFromRecord,
                                    dsDB.dsQueue);
  // Callers stop on false before they send anything to other sites or touch the maps, so a refused
  // write leaves the record known everywhere as before.
  if (rv == 0) return true;
  DS_MINOR("CVNID[%03d]: deletion of globUID[%05d]/globPPN[%05d] refused by qcnf (%d)",
           static_cast<int>(cvnId), delUsr ? r.usr.uid : 0,
           delDev ? static_cast<int>(r.dev.ppn) : 0, static_cast<int>(rv));
  return false;
}

// Must run after at_other_sites: dsUtl_removeUser drops the user's maps at every site, and the
// loop finds the sites and their local ids through those maps. The UID and number come from the
// record read before the deletion, since the store no longer has it.
void tombstone_user(const DsPp& r) {
  dsUtl_removeUser(r.usr.uid);
  dsDB_addTombstone(DsTombKind::users, r.usr.uid, r.usr.number);
  (void)dsDB_removePermanentUserEverywhere(r.usr.uid);
}
// Comes after the loop over the other sites for the same reason as tombstone_user. That also holds
// when the device goes with its user, because the user's loop looks up the device's local PPN at
// each site.
void tombstone_device(const DsPp& r) {
  dsUtl_removeDevice(r.dev.ppn);
  dsDB_addTombstone(DsTombKind::devices, r.dev.ppn, r.dev.ipei);
}

// The other sites holding the global id: their local ids, each valid.
template <class F>
void at_other_sites(const Kind& k, int64_t cvnId, uint32_t global, F&& each) {
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    // The reporting site has already deleted the record itself, so it is sent nothing.
    if (id == cvnId) continue;
    const dsIdMapEntry m = k.findGlob(id, global);
    if (m.global == global && valid_id(m.local)) each(id, m.local);
  }
}

// Finds the central user by the reported number, then checks in turn that DS did not order the
// deletion, that the site means this very user, and that no transaction holds it. Only then is the
// store written, the other sites told and the user forgotten, in that order. An empty number, or
// one the store does not know, ends it without a line.
void user_deleted(int64_t cvnId, uint32_t uid, uint32_t uidSec, const char* number) {
  auto r = std::make_unique<DsPp>();
  if (!has_text(number) || dsQcnf_get_pp_by_number(__FILE__, __LINE__, r.get(), number) != 0 ||
      !valid_id(r->usr.uid))
    return;
  const uint32_t g = r->usr.uid;
  // Has to come before names_central. The site's pair may still be in the map at this point, so a
  // user DS merely took off this site would pass that test and be deleted centrally.
  if (self_deleted(kUsr, cvnId, uid)) return;
  if (!names_central(kUsr, cvnId, uid, uidSec, g)) {
    DS_MINOR(
        "CVNID[%03d]: deleted user locUID[%05d]  secUID[%05d]  NUM['%s'] is not globUID[%05d] of "
        "that number: not deleted in HVN",
        static_cast<int>(cvnId), static_cast<int>(uid), static_cast<int>(uidSec), number,
        static_cast<int>(g));
    return;
  }
  // A transaction may be known by the number or by the global UID, so both are asked. Only the
  // global UID is kept with the delay; dsPp_replayDeletion gets the local id back from the site's
  // map.
  if (dsRh_testTransNumber(number) || dsRh_testTransGlobUID(g)) {
    dsPp_pushDelay(kUsr.delayAction, cvnId, g);
    DS_TRACE(SPY_NORMAL, ({.cvn = cvnId, .guid = g, .luid = uid, .num = item(number)}),
             "  RH transaction delays delete user for one of CVNID[%03d]:  NUM['%s']  "
             "globUID[%05d]  locUID[%05d]",
             static_cast<int>(cvnId), number, static_cast<int>(g), static_cast<int>(uid));
    return;
  }
  // A fixed device, and one no longer subscribed, goes with its user.
  const bool devGoes = r->usr.rel_type != PP_REL_UNBOUND && valid_id(r->dev.ppn) &&
                       (r->dev.subscr_state == 0 || r->usr.rel_type == PP_REL_FIXED);
  // A device that stays must not keep pointing at the deleted user, so the same write unbinds it.
  // A bound device that is still subscribed and whose relation is not PP_REL_FIXED takes this
  // path; with subscr_state 0 it would go along with the user.
  if (!devGoes && valid_id(r->dev.ppn)) {
    r->dev.uid = 0;
    r->dev.rel_type = PP_REL_UNBOUND;
  }
  if (!write_deletion(*r, devGoes, true, cvnId)) return;
  at_other_sites(kUsr, cvnId, g, [&](uint32_t site, uint32_t local) {
    // Local ids differ from site to site, so the device's local PPN is looked up for each one. A
    // site that holds the user but has no pair for the device gets the user's deletion alone.
    if (devGoes) {
      const dsIdMapEntry d = dsUtl_findMapCvnGlobPPN(site, r->dev.ppn);
      if (d.global == r->dev.ppn && valid_id(d.local))
        (void)dsQacl_sendDeletePPDevReq(d.local, dsDB_recordAppRef(0, site, r->dev.ppn), site,
                                        nullptr);
    }
    (void)dsQacl_sendDeletePPUserReq(local, dsDB_recordAppRef(0, site, g), site, nullptr);
  });
  if (devGoes) tombstone_device(*r);
  tombstone_user(*r);
}

// Runs the same checks in the same order as user_deleted, keyed by IPEI and global PPN. The
// difference is that a device never takes its user along: the user stays and is only unbound.
void device_deleted(int64_t cvnId, uint32_t ppn, uint32_t ppnSec, const char* ipei) {
  auto r = std::make_unique<DsPp>();
  if (!has_text(ipei) || dsQcnf_get_pp_by_ipei(__FILE__, __LINE__, r.get(), ipei) != 0 ||
      !valid_id(r->dev.ppn))
    return;
  const uint32_t g = r->dev.ppn;
  if (self_deleted(kDev, cvnId, ppn)) return;
  if (!names_central(kDev, cvnId, ppn, ppnSec, g)) {
    DS_MINOR(
        "CVNID[%03d]: deleted device locPPN[%05d]  secPPN[%05d]  IPEI['%s'] is not "
        "globPPN[%05d] of that IPEI: not deleted in HVN",
        static_cast<int>(cvnId), static_cast<int>(ppn), static_cast<int>(ppnSec), ipei,
        static_cast<int>(g));
    return;
  }
  if (dsRh_testTransIpei(ipei) || dsRh_testTransGlobPPN(g)) {
    dsPp_pushDelay(kDev.delayAction, cvnId, g);
    DS_TRACE(SPY_NORMAL, ({.cvn = cvnId, .gppn = g, .lppn = ppn, .ipei = item(ipei)}),
             "  RH transaction delays delete device for one of CVNID[%03d]:  NUM['%s']  "
             "globPPN[%05d]  locPPN[%05d]",
             static_cast<int>(cvnId), ipei, static_cast<int>(g), static_cast<int>(ppn));
    return;
  }
  // The user half of the record is written back by the same call, so its link to the device is
  // cleared first. Otherwise the remaining user would still name a deleted PPN.
  r->usr.rel_type = PP_REL_UNBOUND;
  r->usr.ppn = 0;
  if (!write_deletion(*r, true, false, cvnId)) return;
  at_other_sites(kDev, cvnId, g, [&](uint32_t site, uint32_t local) {
    (void)dsQacl_sendDeletePPDevReq(local, dsDB_recordAppRef(0, site, g), site, nullptr);
  });
  tombstone_device(*r);
}

}  // namespace

void dsPp_handleDeletedUsrByCVN(int64_t cvnId, uint32_t uid, uint32_t uidSec, const char* number) {
  DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .guid = uidSec, .luid = uid, .num = item(number)}),
           "  dsPp_handleDeletedUsrByCVN() CVNID[%03d]  locUID[%05d]  secUID[%05d]  NUM['%s']",
           static_cast<int>(cvnId), static_cast<int>(uid), static_cast<int>(uidSec),
           text(number));
  if (!valid_site(cvnId)) return;
  // user_deleted returns before it looks at the self-deletion mark when the number is empty or no
  // longer in the store, as happens when DS deleted the user centrally first. The second
  // self_deleted call then uses up the mark and removes the site's pair. If the mark was already
  // used, it finds none and does nothing.
  user_deleted(cvnId, uid, uidSec, number);
  (void)self_deleted(kUsr, cvnId, uid);
}

void dsPp_handleDeletedDevByCVN(int64_t cvnId, uint32_t ppn, uint32_t ppnSec, const char* ipei) {
  DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .gppn = ppnSec, .lppn = ppn, .ipei = item(ipei)}),
           "  dsPp_handleDeletedDevByCVN() CVNID[%03d]  locPPN[%05d]  secPPN[%05d]  IPEI['%s']",
           static_cast<int>(cvnId), static_cast<int>(ppn), static_cast<int>(ppnSec), text(ipei));
  if (!valid_site(cvnId)) return;
  // As for users, the call after this one catches a self-deletion whose IPEI the store no longer
  // knows. Say DS ordered local PPN 15 deleted and the central device is gone: device_deleted
  // returns at the lookup, and the mark for 15 is cleared afterwards.
  device_deleted(cvnId, ppn, ppnSec, ipei);
  (void)self_deleted(kDev, cvnId, ppn);
}

void dsPp_handleDeletedUsrDevByCVN(int64_t cvnId, uint32_t uid, uint32_t uidSec, uint32_t ppn,
                                   uint32_t ppnSec, const char* number, const char* ipei) {
  if (!has_text(number) && !has_text(ipei)) return;
  DS_TRACE(SPY_FUNC,
           ({.cvn = cvnId,
             .gppn = ppnSec,
             .guid = uidSec,
             .lppn = ppn,
             .luid = uid,
             .ipei = item(ipei),
             .num = item(number)}),
           "  dsPp_handleDeletedUsrDevByCVN() CVNID[%03d]  locPPN[%05d]  secPPN[%05d]  "
           "IPEI['%s']  locUID[%05d]  secUID[%05d]  NUM['%s']",
           static_cast<int>(cvnId), static_cast<int>(ppn), static_cast<int>(ppnSec), text(ipei),
           static_cast<int>(uid), static_cast<int>(uidSec), text(number));
  // Each part reads the central record anew, so the user part sees what the device part wrote.
  // Once the device's deletion went through, the user is already unbound and user_deleted does not
  // try to delete the device again.
  if (has_text(ipei)) dsPp_handleDeletedDevByCVN(cvnId, ppn, ppnSec, ipei);
  if (has_text(number)) dsPp_handleDeletedUsrByCVN(cvnId, uid, uidSec, number);
}

// A deletion a transaction held, taken up again once none holds it: by the site's pair of the
// global id. A device that meanwhile moved to another site stays central; only the site's
// pair goes.
void dsPp_replayDeletion(int64_t cvnId, uint32_t action, uint32_t global) {
  // Any action other than the user one is taken as a device deletion, so callers must pass only
  // these two.
  const bool usr = action == DS_DELAY_DELETE_USR_GLOB_PPN;
  const Kind& k = usr ? kUsr : kDev;
  const dsIdMapEntry m = k.findGlob(cvnId, global);
  // Without a valid pair the site no longer holds the record under this global id, and the held
  // deletion is dropped.
  if (m.global != global || !valid_id(m.local)) return;
  auto r = std::make_unique<DsPp>();
  // Read by global id, as the number or IPEI may have changed while the deletion was held. The
  // current text is then passed to the handler, which looks the record up by it.
  const uint32_t rv = usr ? dsQcnf_get_pp_by_uid(__FILE__, __LINE__, r.get(), global)
                          : dsQcnf_get_pp_by_ppn(__FILE__, __LINE__, r.get(), global);
  if (rv != 0) return;
  if (!usr) {
    static constexpr uint8_t kNone[4] = {};
    // A cvn_id of four zero bytes names no site, so such a device is still deleted. Only a device
    // that has a site, and one other than this, is kept.
    if (memcmp(r->dev.cvn_id, kNone, 4) != 0 && !dsPp_isDevLocatedAtCvn(*r, cvnId)) {
      DS_TRACE(SPY_NORMAL, ({.cvn = cvnId, .gppn = global}),
               "  CVNID[%03d]: delayed deletion of globPPN[%05d]: the device is at another CVN "
               "now, not deleted in HVN",
               static_cast<int>(cvnId), static_cast<int>(global));
      (void)k.removeGlob(cvnId, global, false);
      return;
    }
    // The global id is passed as the secondary id too, so names_central accepts the record even by
    // that alone. The handler repeats all its checks, so a transaction begun in the meantime holds
    // the deletion again.
    return dsPp_handleDeletedDevByCVN(cvnId, m.local, global, r->dev.ipei);
  }
  dsPp_handleDeletedUsrByCVN(cvnId, m.local, global, r->usr.number);
}

// ---- changes

int dsPp_syncUsrFromCVN(int64_t cvnId, const QaclPPUserType_t* usr) {
  using U = QaclPPUserType_t;
  if (!usr || !valid_site(cvnId)) return 0;
  // A field counts only when its present bit is set. Absent ones become 0 or an empty text, which
  // valid_id and has_text turn down below.
  const uint32_t local = Qacl::is_present(usr->present, U::BIT_uid) ? usr->uid : 0;
  const uint32_t sec = Qacl::is_present(usr->present, U::BIT_uidSec) ? usr->uidSec : 0;
  const char* number = Qacl::is_present(usr->present, U::BIT_num) ? usr->num : "";
  const auto cvn = static_cast<int>(cvnId);
  DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .guid = sec, .luid = local, .num = item(number)}),
           "  dsPp_syncUsrFromCVN() CVNID[%03d]  locUID[%05d]  secUID[%05d]  NUM['%s']", cvn,
           static_cast<int>(local), static_cast<int>(sec), number);
  // The mark is only looked up here, not removed. It has to last until the site reports the
  // deletion itself, where self_deleted uses it up.
  if (valid_id(local) && dsDB_findSelfDeleted(DsSelfDeleted::users, cvnId, local)) {
    DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .luid = local}),
             "  dsPp_syncUsrFromCVN() ignored because deleted by DS!!  CVNID[%03d]  locUID[%05d]  "
             "secUID[%05d]  NUM['%s']",
             cvn, static_cast<int>(local), static_cast<int>(sec), number);
    return 0;
  }
  uint32_t g = 0;
  if (has_text(number)) {
    const auto* e =
        static_cast<const dsGlobalUsrEntry*>(dsDB_store()->usersByNumber->find(number));
    if (e && valid_id(e->uid)) g = e->uid;
  }
  // When the number is known centrally, the pair is mapped only if the secondary id agrees. With
  // number owner 340 and secondary id 340, local 12 is mapped to 340; with secondary id 341 the
  // map is left alone and the full record decides. When the number is unknown, for instance after
  // a change at the site, the secondary id is used if the store has that user.
  if (g) {
    if (valid_id(sec) && sec == g) dsUtl_setMapUID(__FILE__, __LINE__, g, cvnId, local);
  } else if (valid_id(sec)) {
    auto r = std::make_unique<DsPp>();
    if (dsQcnf_get_pp_by_uid(__FILE__, __LINE__, r.get(), sec) == 0)
      dsUtl_setMapUID(__FILE__, __LINE__, sec, cvnId, local);
  }
  // The number, the site's secondary id and the number's owner can belong to different records, so
  // a transaction on any of them stops the read. The result is still 1, which
  // dsPp_syncUsrDevFromCVN takes as handled, so it may map the device.
  if ((has_text(number) && dsRh_testTransNumber(number)) ||
      (valid_id(sec) && dsRh_testTransGlobUID(sec)) || (g && dsRh_testTransGlobUID(g))) {
    DS_TRACE(SPY_NORMAL, ({.cvn = cvnId, .luid = local}),
             "  dsPp_syncUsrFromCVN() skipped because of RH transaction on user  CVNID[%03d]  "
             "locUID[%05d]  secUID[%05d]  NUM['%s']",
             cvn, static_cast<int>(local), static_cast<int>(sec), number);
    return 1;
  }
  (void)dsQacl_sendGetPPReq(cvnId, local, dsDB_recordAppRef(0, static_cast<uint32_t>(cvnId), local));
  // Says that the change was looked at, not that the request went out: the result of sending is
  // dropped.
  return 1;
}

int dsPp_syncDevFromCVN(int64_t cvnId, const QaclPPDevType_t* dev) {
  using D = QaclPPDevType_t;
  if (!dev || !valid_site(cvnId)) return 0;
  const uint32_t local = Qacl::is_present(dev->present, D::BIT_ppn) ? dev->ppn : 0;
  const uint32_t sec = Qacl::is_present(dev->present, D::BIT_ppnSec) ? dev->ppnSec : 0;
  const char* ipei = Qacl::is_present(dev->present, D::BIT_ipei) ? dev->ipei : "";
  const auto cvn = static_cast<int>(cvnId);
  DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .gppn = sec, .lppn = local, .ipei = item(ipei)}),
           "  dsPp_syncDevFromCVN() CVNID[%03d]  locPPN[%05d]  secPPN[%05d]  IPEI['%s']", cvn,
           static_cast<int>(local), static_cast<int>(sec), ipei);
  if (valid_id(local) && dsDB_findSelfDeleted(DsSelfDeleted::devices, cvnId, local)) {
    DS_TRACE(SPY_FUNC, ({.cvn = cvnId, .lppn = local}),
             "  dsPp_syncDevFromCVN() ignored because deleted by DS!!  CVNID[%03d]  locPPN[%05d]  "
             "secPPN[%05d]  IPEI['%s']",
             cvn, static_cast<int>(local), static_cast<int>(sec), ipei);
    return 0;
  }
  const uint32_t p = has_text(ipei) ? dsDB_devByIpei(ipei) : 0;
  // A secondary id is mapped only when the store has that device.
  auto r = std::make_unique<DsPp>();
  // Unlike a user's number, a known IPEI is mapped at once, even if the secondary id names another
  // device. The secondary id counts only when the IPEI is empty or not in the index.
  if (p)
    dsUtl_setMapPPN(__FILE__, __LINE__, p, cvnId, local);
  else if (valid_id(sec) && dsQcnf_get_pp_by_ppn(__FILE__, __LINE__, r.get(), sec) == 0)
    dsUtl_setMapPPN(__FILE__, __LINE__, sec, cvnId, local);
  if ((has_text(ipei) && dsRh_testTransIpei(ipei)) ||
      (valid_id(sec) && dsRh_testTransGlobPPN(sec)) || (p && dsRh_testTransGlobPPN(p))) {
    DS_TRACE(SPY_NORMAL, ({.cvn = cvnId, .lppn = local}),
             "  dsPp_syncDevFromCVN() skipped because of RH transaction on device  CVNID[%03d]  "
             "locPPN[%05d]  secPPN[%05d]  IPEI['%s']",
             cvn, static_cast<int>(local), static_cast<int>(sec), ipei);
    return 1;
  }
  // A device is read by its local PPN, so without a valid one no request is made, though the
  // result is still 1.
  if (valid_id(local))
    (void)dsQacl_sendGetPPDevPage(local, dsDB_recordAppRef(0, static_cast<uint32_t>(cvnId), sec),
                                  cvnId, true);
  return 1;
}

void dsPp_syncUsrDevFromCVN(int64_t cvnId, const QaclPPUserType_t* usr,
                            const QaclPPDevType_t* dev) {
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  if (!usr && !dev) return;
  DS_TRACE(SPY_FUNC,
           ({.cvn = cvnId,
             .gppn = dev ? dev->ppnSec : 0u,
             .guid = usr ? usr->uidSec : 0u,
             .lppn = dev ? dev->ppn : 0u,
             .luid = usr ? usr->uid : 0u,
             .ipei = dev ? item(dev->ipei) : nullptr,
             .num = usr ? item(usr->num) : nullptr}),
           "  dsPp_syncUsrDevFromCVN() CVNID[%03d]  locPPN[%05d]  secPPN[%05d]  IPEI['%s']  "
           "locUID[%05d]  secUID[%05d]  NUM['%s']",
           static_cast<int>(cvnId), dev ? static_cast<int>(dev->ppn) : 0,
           dev ? static_cast<int>(dev->ppnSec) : 0, dev ? dev->ipei : "", usr ? usr->uid : 0,
           usr ? usr->uidSec : 0, usr ? usr->num : "");
  if (usr) {
    const int handled = dsPp_syncUsrFromCVN(cvnId, usr);
    // A missing relation type counts as not bound, so the device is then read by a request of its
    // own rather than expected with the user.
    const bool bound = Qacl::is_present(usr->present, U::BIT_relType) &&
                       usr->relType != QaclRelationType_t::Unbound;
    if (bound) {
      // The user's GetPP brings its device along.
      if (handled && dev && Qacl::is_present(dev->present, D::BIT_ppn) &&
          Qacl::is_present(dev->present, D::BIT_ppnSec) && valid_id(dev->ppn) &&
          valid_id(dev->ppnSec)) {
        // The device path below, which would otherwise map the device, is skipped for a bound
        // user, so its pair is entered here. Both ids must be present and valid, and the store
        // must know the secondary PPN.
        auto r = std::make_unique<DsPp>();
        if (dsQcnf_get_pp_by_ppn(__FILE__, __LINE__, r.get(), dev->ppnSec) == 0)
          dsUtl_setMapPPN(__FILE__, __LINE__, dev->ppnSec, cvnId, dev->ppn);
      }
      // Leaves even when the user was ignored as deleted by DS, so a bound device is never read
      // separately from its user.
      return;
    }
  }
  // Reached with no user or with an unbound one. In the second case the user and the device each
  // get their own request.
  if (dev) (void)dsPp_syncDevFromCVN(cvnId, dev);
}
