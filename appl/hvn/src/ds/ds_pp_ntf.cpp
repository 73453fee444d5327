// Central changes of users and devices carried out to the sites: a creation is recorded, a
// deletion is sent at once to every site that holds the record (and DS forgets it, leaving
// a tombstone), and any other change makes every holding site send its copy back, so that
// the reconciliation sends the newer central values. DS task, under "DSvsRH" and "DS".
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ds_attr.h"
#include "ds_internal.h"
#include "ds_map.h"
#include "ds_ntf.h"
#include "ds_pp.h"
#include "ds_qcnf.h"
#include "ds_rh.h"
#include "qcnf_pp_change.h"

namespace {

bool valid_id(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }
bool has_text(const char* t) { return t && *t; }
// A trace item of an empty text would keep the whole line out.
const char* item(const char* t) { return has_text(t) ? t : nullptr; }
// This is the permanent bit of the central record. DS keeps its own bit, DS_USR_PERMANENT, in the
// user entry; user_step compares the two to notice that a user has just stopped being permanent,
// so they must not be mixed up.
bool permanent(const DsPp& p) { return (p.usr.flags & PP_USR_HVN_PERMANENT) != 0; }

// One set of masks serves both parts because bits 0 to 2 have the same role in each: bit 2 is
// NUMBER in the user word and IPEI in the device word, the texts by which DS indexes the two kinds
// of entry.
constexpr uint32_t kAdded = 0x1, kDeleted = 0x2, kKeyChanged = 0x4;  // words 0 of both parts
constexpr uint32_t kSecId = 0x2000000;  // user word 1 and device word 0: secondary id

// ---- flag texts: the names of the bits of each word, bit 0 first

using Names = const char* const[32];
Names kUsr0 = {"-added-,",
               "-deleted-,",
               "NUMBER,",
               "ADDITIONAL_ID,",
               "NAME,",
               "PIN,",
               "SOS_NUMBER,",
               "MANDOWN_NUMBER,",
               "SIP_USER,",
               "SIP_PASSWD,",
               "LINK_STATE,",
               "SIP_HOLD_RING_BACK,",
               "SIP_CALL_WAITING_OFF,",
               "SIP_CALL_FORWARD,",
               "LANGUAGE,",
               "HIERACHY,",
               "ALLOW_LOCALIZATION,",
               "LOCATABLE,",
               "LIVE_TRACKING,",
               "EXT_USER_DATA,",
               "ALLOW_MESSAGE_SEND,",
               "ALLOW_DIRECTORY_SEND,",
               "ALLOW_DIRECTORY_RECEIVE,",
               "KEEP_LOCAL_TB,",
               "VOICE_MAIL_NUMBER,",
               "MONITORING_MODE,",
               "VIP_FLAG,",
               "CONFERENCE_SERVER_MODE,",
               "CONFERENCE_EXT_SERVER_URI,",
               nullptr,
               "RELATED_PPN,",
               "HOT_DESKING_SUPPORTED,"};
Names kUsr1 = {"ZMON_COMBINED_STATE,",
               "ZMON_DEV_ASSIGNMENT_STATE,",
               "ZMON_DEV_SUBSCRIPTION_STATE,",
               "ZMON_DEV_REGISTRATION_STATE,",
               "ZMON_DEV_ACTIVITY_STATE,",
               "ZMON_SIP_REGISTRATION_STATE,",
               "ZMON_SILENT_CHARGING_STATE,",
               "ZMON_CALL_DIVERSION_STATE,",
               "ZMON_DEV_BATTERY_STATE,",
               nullptr,
               "ZMON_DEV_SOFTWARE_STATE,",
               "REGISTRATION_CHECK,",
               "ZCM_DATA_FILE_EXISTS,",
               "ZCM_DATA_LOADED,",
               "CREDENTIAL_PASSWORD,",
               "ZCM_PROFILE_ID,",
               "SIP_PORT_CALCULATED,",
               "SIP_PORT_FIXED,",
               "INTERCOM_AUTO_ANSWER,",
               "INTERCOM_MICROPHONE_MUTE,",
               "INTERCOM_WARNING_TONE,",
               "INTERCOM_ALLOW_BARGE_IN,",
               "TS,",
               "RELATED_PPN_OLD,",
               "HVN_PERMANENT,",
               "UID_SEC,",
               "AUTO_LOGOUT_ON_CHARGING,",
               "TS_ADMIN,",
               "TS_REL,"};
Names kUsr2 = {"SERVICE_USE_SIP_USR_NAME,", "SERVICE_USE_SIP_AUTH,", "SERVICE_USER_NAME,",
               "SERVICE_AUTH_NAME,",        "SERVICE_PASSWORD,",     "AUTHENTICATE_LOGOUT,",
               "KEY_LOCK_ENABLE,",          "KEY_LOCK_PIN,",         "KEY_LOCK_TIME,"};
Names kDev0 = {"-added-,",
               "-deleted-,",
               "IPEI,",
               "SUBSCRIPTION,",
               "AC,",
               "LINK_STATE,",
               "ENCRYPTION,",
               "CAP_MESSAGING,",
               "CAP_MESSAGING_HQA,",
               "CAP_ENH_LOCATING,",
               nullptr,
               "HW_TYPE,",
               nullptr,
               "RELATED_UID,",
               "ZCM_DATA_LOADED,",
               "CAP_ZCM,",
               "TS,",
               "LOCATION_DATA,",
               "MODIC_TYPE,",
               "SUBSCRIBE_TO_PARI_ONLY,",
               "CVN_ID,",
               "CVN_ID_ACK,",
               "ROAMING,",
               "IE_FIXED_ID,",
               "IE_SUBSCRIBE_ID,",
               "PPN_SEC,",
               nullptr,
               nullptr,
               nullptr,
               nullptr,
               nullptr,
               "AUTO_CREATE,"};
Names kDev1 = {"TS_ADMIN,", "TS_SUBSCR,", "TS_ROAM,", "TS_REL,"};
Names kZcm = {"ZCM_FILE_DATA,", "ZCM_FILE_NAME,", "ZCM_FILE_TS,"};

// Counts characters without the terminator, so a buffer given to the formatting functions must
// have 600 bytes. fmt_words clears that whole length whatever the flags are, and a smaller buffer
// would be overrun even for empty words.
constexpr int kFlagRoom = 599;

// The words' names one after another, the last comma dropped.
char* fmt_words(char* buf, const char* const* const* tables, const uint32_t* words, int n) {
  if (!buf) return nullptr;
  // Clearing first makes the result an empty string when no bit is set, since dsPp_fmtFlagNames
  // writes nothing for a zero word.
  memset(buf, 0, kFlagRoom + 1);
  int used = 0;
  for (int i = 0; i < n; ++i)
    used += static_cast<int>(dsPp_fmtFlagNames(tables[i], buf + used, kFlagRoom - used, words[i]));
  // Each name ends in a comma, so cutting the last character written is enough. User word 0x5
  // gives "-added-,NUMBER,", 15 characters, and the terminator at index 14 leaves
  // "-added-,NUMBER".
  if (used > 0) buf[used - 1] = '\0';
  return buf;
}

}  // namespace

// Appends the names of the set bits at pos and returns the characters written without the
// terminator, so that the caller can continue right there with the next word. For a null pos or a
// zero word it returns 0 and leaves the buffer untouched.
size_t dsPp_fmtFlagNames(const char* const* names, char* pos, int room, uint32_t word) {
  if (!pos || word == 0) return 0;
  size_t n = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if (!(word & 1u << bit)) continue;
    const char* name = names && names[bit] ? names[bit] : "???,";
    const int len = static_cast<int>(strlen(name));
    room -= len;
    // The list ends at the first name that does not fit, even if a shorter one would follow, so a
    // name is not cut in the middle. The terminator is copied with each name, which keeps the text
    // valid at this exit.
    if (room <= 1) break;
    memcpy(pos + n, name, static_cast<size_t>(len) + 1);
    n += static_cast<size_t>(len);
  }
  return n;
}

char* dsPp_fmtUsrFlags(char* buf, uint32_t w0, uint32_t w1, uint32_t w2) {
  const char* const* const t[] = {kUsr0, kUsr1, kUsr2};
  const uint32_t w[] = {w0, w1, w2};
  return fmt_words(buf, t, w, 3);
}
char* dsPp_fmtDevFlags(char* buf, uint32_t w0, uint32_t w1) {
  const char* const* const t[] = {kDev0, kDev1};
  const uint32_t w[] = {w0, w1};
  return fmt_words(buf, t, w, 2);
}
char* dsPp_fmtZcmFlags(char* buf, uint32_t w) {
  const char* const* const t[] = {kZcm};
  return fmt_words(buf, t, &w, 1);
}

// ---- forgetting a record

namespace {

// Takes an entry out of its key index and zeroes it. The key is normally the text inside the
// entry, and the index links the entry itself, so tracing and unlinking have to come before the
// memset.
template <class Entry>
void forget(dsAvlTree& index, Entry* e, const char* key, const char* line, uint32_t id) {
  if (key[0]) {
    DS_TRACE(SPY_INFO, ({}), line, static_cast<int>(id), key);
    // The key may meanwhile lead to another entry, for example after an IPEI moved to a different
    // device. Comparing the pointers keeps that entry's index link in place.
    if (index.find(key) == e) (void)index.remove(key);
  }
  memset(static_cast<void*>(e), 0, sizeof *e);
}

}  // namespace

// Removes the maps of the PPN first, then the IPEI index link and the entry. An id out of range or
// without an entry is traced and changes nothing. No tombstone is written here; forget_device adds
// it.
void dsUtl_removeDevice(int64_t globPPN) {
  dsGlobalDevEntry* e = dsDB_devEntry(globPPN);
  if (!valid_id(globPPN) || !e) {
    DS_TRACE(SPY_FUNC, ({}), "  cannot remove all enties for invalid globPPN[%05d]",
             static_cast<int>(globPPN));
    return;
  }
  (void)dsUtl_removeAllMapsGlobPPN(globPPN);
  forget(*dsDB_store()->devicesByIpei, e, e->ipei, "    clear dev ipei key:        globPPN[%05d] - '%s'",
         static_cast<uint32_t>(globPPN));
}

// The user's counterpart of dsUtl_removeDevice, with the number as key. It leaves the permanent
// user list and the tombstone to forget_user, so calling it alone does less than a full deletion.
void dsUtl_removeUser(int64_t globUID) {
  dsGlobalUsrEntry* e = dsDB_usrEntry(globUID);
  if (!valid_id(globUID) || !e) {
    DS_TRACE(SPY_FUNC, ({}), "  cannot remove all enties for invalid globUID[%05d]",
             static_cast<int>(globUID));
    return;
  }
  (void)dsUtl_removeAllMapsGlobUID(globUID);
  forget(*dsDB_store()->usersByNumber, e, e->number,
         "    clear usr number key:      globUID[%05d] - '%s'", static_cast<uint32_t>(globUID));
}

// ---- permanent users at the sites

void dsPp_requestPermanentUser(uint32_t globUID, const char* number) {
  // Reads the central record for two things: the number to ask by when the caller gives none, and
  // the related PPN for the trace. If the read fails no site is asked, even when a number was
  // given.
  auto r = std::make_unique<DsPp>();
  if (dsQcnf_get_pp_by_uid(__FILE__, __LINE__, r.get(), globUID & 0xFFFF) != 0) {
    DS_MAJOR("unable to request permanent user from CVNs for update by globUID[%05d]",
             static_cast<int>(globUID));
    SPY_LOG(dsLogKey, SPY_MAJOR | SPY_FLAG_EVENTLOG,
            "unable to request permanent user from CVNs for update");
    return;
  }
  // A given number takes precedence over the central one. After a number change device_step passes
  // the old number, by which sites that have not yet taken over the change can still find the
  // user.
  const char* asked = has_text(number) ? number : r->usr.number;
  if (!has_text(asked)) return;
  for (uint32_t id = 1; id <= DS_CVN_MAX; ++id) {
    const dsCvnSyncObj& o = dsDB_store()->sync[id];
    if (!o.valid) continue;
    // A site with a read-only connection can still answer a read, so it is asked like an active
    // one. Valid sites in other states are traced and passed over; nothing is queued for them
    // here.
    if (o.connstate == DS_CONN_ACTIVE || o.connstate == DS_CONN_READONLY)
      (void)dsQacl_sendGetPPUserByNumberReq(asked, dsDB_recordAppRef(0x8, id, globUID), id);
    else
      DS_TRACE(SPY_FUNC, ({.cvn = id, .guid = globUID, .num = item(asked)}),
               "unable to provide permanent user to inactive CVNID[%03d]:  globUID[%05d]  "
               "NUM['%s']  related PPN[%05d]",
               static_cast<int>(id), static_cast<int>(globUID), asked, r->usr.ppn);
  }
}

// ---- the handlers

namespace {

// What one notification names, and the sites that hold its user and device.
struct Ntf {
  // The ids as the notification gave them, used for tracing. The decisions in the handlers rest on
  // the ids inside r, which may differ from these.
  uint32_t uid, ppn;
  // A reference to the caller's record, so an Ntf must not outlive the handler call that built it.
  DsPp& r;
  uint32_t u0, u1, u2, d0, d1, spare;
};

// The local ids of one site; 0 in either means that the site's maps do not hold that part. Entries
// are a snapshot, and a step that removes maps does not update them.
struct Holding {
  uint32_t cvn, luid, lppn;
};

// The sites whose maps hold the global UID or PPN (each when valid), collected before any
// change.
std::vector<Holding> holdings(uint32_t uid, uint32_t ppn) {
  std::vector<Holding> out;
  for (uint32_t cvn = 1; cvn <= DS_CVN_MAX; ++cvn) {
    Holding h{cvn, 0, 0};
    if (valid_id(uid)) {
      const dsIdMapEntry m = dsUtl_findMapCvnGlobUID(cvn, uid);
      // The entry counts when it repeats the global id asked for and its local id is in range;
      // anything else is taken as "not held" and leaves 0.
      if (m.global == uid && valid_id(m.local)) h.luid = m.local;
    }
    if (valid_id(ppn)) {
      const dsIdMapEntry m = dsUtl_findMapCvnGlobPPN(cvn, ppn);
      if (m.global == ppn && valid_id(m.local)) h.lppn = m.local;
    }
    // One of the two parts is enough to list the site. Callers that need both local ids, such as
    // device_deleted, must test for that themselves.
    if (h.luid || h.lppn) out.push_back(h);
  }
  return out;
}

// The record under a site's local ids, as a SetPP: ids of the central copy c are local,
// its secondary ids global.
void send_pp(const DsPp& c, bool usr, bool dev, bool delUsr, bool delDev, uint32_t cvn,
             uint32_t ref) {
  QaclPPUserType_t u{};
  QaclPPDevType_t d{};
  initQcnf2Qacl_Usr(&u, &c);
  initQcnf2Qacl_Dev(&d, &c.dev);
  (void)dsQacl_sendSetPPReq(__LINE__, &u, &d, usr, dev, delUsr, delDev, cvn, ref);
}

// Clears the relation on both sides together, type and partner id, so that neither half of the
// copy still names the other.
void unbind_both(DsPp& c) {
  c.usr.rel_type = PP_REL_UNBOUND;
  c.dev.rel_type = PP_REL_UNBOUND;
  c.usr.ppn = 0;
  c.dev.uid = 0;
}

// The number must come from the notification's record and not from the DS entry: dsUtl_removeUser
// zeroes the entry, and its text would be empty by the time the tombstone is written.
void forget_user(uint32_t uid, const char* number) {
  (void)dsDB_removePermanentUserEverywhere(uid);
  dsUtl_removeUser(uid);
  dsDB_addTombstone(DsTombKind::users, uid, number);
}
void forget_device(uint32_t ppn, const char* ipei) {
  dsUtl_removeDevice(ppn);
  dsDB_addTombstone(DsTombKind::devices, ppn, ipei);
}

// Gives the entry its PPN and IPEI and links it in the index. The key text is written before the
// insert because the index finds the entry by it. The tombstone goes last, as the PPN is in use
// again and must no longer count as deleted.
void link_device_key(const DsPp& r) {
  dsGlobalDevEntry* e = dsDB_devEntry(r.dev.ppn);
  if (!e || !has_text(r.dev.ipei)) return;
  e->ppn = r.dev.ppn;
  dsUtl_cutText(e->ipei, sizeof e->ipei, r.dev.ipei, 16);
  (void)dsDB_store()->devicesByIpei->insert(e);  // an entry linked already stays linked
  dsDB_removeTombstone(DsTombKind::devices, r.dev.ppn);
}

// Same steps as link_device_key, for the number. It does nothing without an entry or a number, and
// it leaves the permanent flag alone, which its callers set where needed.
void link_user_key(const DsPp& r) {
  dsGlobalUsrEntry* e = dsDB_usrEntry(r.usr.uid);
  if (!e || !has_text(r.usr.number)) return;
  e->uid = r.usr.uid;
  dsUtl_cutText(e->number, sizeof e->number, r.usr.number, 62);
  (void)dsDB_store()->usersByNumber->insert(e);
  dsDB_removeTombstone(DsTombKind::users, r.usr.uid);
}

void trace_flags(const char* what, const Ntf& n) {
  // Tested up front to save building both flag texts when the trace level is off. The 600 bytes
  // below are what fmt_words clears.
  if (!spy_enabled(dsLogKey, SPY_FUNC)) return;
  char text[600];
  DS_TRACE(SPY_FUNC, ({.gppn = n.ppn}), "  NTF pp %s: device flags[%s]", what,
           dsPp_fmtDevFlags(text, n.d0, n.d1));
  DS_TRACE(SPY_FUNC, ({.guid = n.uid}), "  NTF pp %s: user flags[%s]", what,
           dsPp_fmtUsrFlags(text, n.u0, n.u1, n.u2));
}

void trace_received(const char* what, const char* usrText, const char* devText, const DsPp& r) {
  if (!spy_enabled(dsLogKey, SPY_NORMAL)) return;
  char summary[600];
  dsQcnf_ppText(summary, sizeof summary, r);
  DS_TRACE(SPY_NORMAL, ({.gppn = r.dev.ppn, .guid = r.usr.uid}), "  NTF pp %s received:  %s%s%s",
           what, usrText, devText, summary);
}

// The sites of a user's device: where it is and the site that acknowledged it.
uint32_t connected_site(const uint8_t pari[4]) {
  // Four zero bytes mean that no site is named and give 0 without a lookup. Site ids start at 1,
  // so the callers can use 0 as "none".
  static constexpr uint8_t kNone[4] = {};
  return memcmp(pari, kNone, 4) == 0 ? 0 : dsCvn_connectedByPari(pari);
}

}  // namespace

void dsPp_ntfCreated(uint32_t uid, uint32_t ppn, DsPp* r, const uint32_t usrFlags[3],
                     const uint32_t devFlags[2]) {
  // Without a record there is nothing to link. Both flag arrays are read right after this, so a
  // caller has to pass both even when one part is not concerned.
  if (!r) return;
  Ntf n{uid, ppn, *r, usrFlags[0], usrFlags[1], usrFlags[2], devFlags[0], devFlags[1], 0};
  trace_received("created", n.u0 & kAdded ? "USR added " : "", n.d0 & kAdded ? "DEV added " : "",
                 *r);
  trace_flags("created", n);
  DS_TRACE(SPY_NORMAL, ({.gppn = ppn, .guid = uid}), "  NTF pp created:%s%s",
           n.u0 & kAdded ? " USER" : "", n.d0 & kAdded ? " DEVICE" : "");
  // The PPN of the notification must agree with the one in the record; if they differ, no key is
  // linked, as it could end up on the wrong entry. The user below is held to the same rule.
  if ((n.d0 & kAdded) && has_text(r->dev.ipei) && valid_id(ppn) && r->dev.ppn == ppn)
    link_device_key(*r);
  if ((n.u0 & kAdded) && has_text(r->usr.number) && valid_id(uid) && r->usr.uid == uid) {
    link_user_key(*r);
    // A permanent user is marked, listed and provided at once. For another user the creation ends
    // with the linked key.
    if (permanent(*r)) {
      dsDB_usrEntry(uid)->flags |= DS_USR_PERMANENT;
      (void)dsDB_addPermanentUser(0, uid);
      dsPp_providePermanentUser(uid);
    }
  }
}

void dsPp_ntfDeleted(uint32_t uid, uint32_t ppn, DsPp* r, const uint32_t usrFlags[3],
                     const uint32_t devFlags[2]) {
  if (!r) return;
  (void)uid;
  (void)ppn;
  Ntf n{uid, ppn, *r, usrFlags[0], usrFlags[1], usrFlags[2], devFlags[0], devFlags[1], 0};
  const bool usrGone = n.u0 & kDeleted, devGone = n.d0 & kDeleted;
  trace_received("deleted", usrGone ? "USR deleted " : "", devGone ? "DEV deleted " : "", *r);
  trace_flags("deleted", n);
  DS_TRACE(SPY_FUNC, ({.gppn = ppn, .guid = uid}), "  NTF pp deleted:%s%s",
           usrGone ? " USER" : "", devGone ? " DEVICE" : "");
  // These stay 0 for a part that was not deleted. Both are checked before anything is sent, so one
  // invalid id drops the whole notification, including a valid deletion of the other part.
  uint32_t gp = 0, gu = 0;
  if (devGone) {
    if (!valid_id(r->dev.ppn)) {
      DS_MINOR(
          "QCNF_MOD_PP_DEV_DELETED received but dev.ppn invalid:  PPN[%05d]  IPEI['%s']  "
          "notification ignored!\n",
          static_cast<int>(r->dev.ppn), r->dev.ipei);
      return;
    }
    gp = r->dev.ppn;
  }
  if (usrGone) {
    if (!valid_id(r->usr.uid)) {
      DS_MINOR(
          "QCNF_MOD_PP_USR_DELETED received but usr.uid invalid:  UID[%05d]  NUM['%s']  "
          "notification ignored!\n",
          r->usr.uid, r->usr.number);
      return;
    }
    gu = r->usr.uid;
  }
  if (!gu && !gp) return;
  // Only the sites whose maps know a deleted part get it; a site that never reported it
  // loses it at its next pass.
  const auto held = holdings(gu, gp);
  // A working copy whose ids are overwritten for each site. The original keeps the number and IPEI
  // for the tombstones.
  auto c = std::make_unique<DsPp>(*r);
  for (const Holding& h : held) {
    // A part goes out when it was deleted and this site has a local id for it. If user and device
    // are deleted but the site maps just the device, it gets a device deletion alone.
    const bool usr = gu && h.luid, dev = gp && h.lppn;
    if (!usr && !dev) continue;
    // The main ids become the site's and the secondary ids carry the global ones. For global UID
    // 70 and PPN 80, held at a site as 5 and 9, the message has uid 5, uid_sec 70, ppn 9 and
    // ppn_sec 80, with the relation fields 9 and 5.
    c->usr.uid = static_cast<uint16_t>(h.luid);
    c->usr.uid_sec = static_cast<uint16_t>(gu);
    c->dev.ppn = h.lppn;
    c->dev.ppn_sec = gp;
    c->usr.ppn = static_cast<int32_t>(h.lppn);
    c->dev.uid = static_cast<int32_t>(h.luid);
    send_pp(*c, usr, dev, usr, dev, h.cvn, dsDB_recordAppRef(0x1, h.cvn, gu ? gu : gp));
  }
  // Forgetting comes after the sends because it removes the maps that the local ids were taken
  // from. It also happens when no site held the record, so the tombstone is written in that case
  // too.
  if (gu) forget_user(gu, r->usr.number);
  if (gp) forget_device(gp, r->dev.ipei);
}

namespace {

// The GetPP of the user at each holding site; with a device, not where the device's local
// PPN was deleted by DS.
void ask_user(const Ntf& n, const std::vector<Holding>& held, bool checkDevice) {
  // The list was made before the change was handled, and dsPp_deleteUsrAtOtherCvns may have
  // removed maps since. Each site's map is therefore looked up again and must still give the same
  // local UID.
  for (const Holding& h : held) {
    if (!h.luid || dsDB_findSelfDeleted(DsSelfDeleted::users, h.cvn, h.luid)) continue;
    // A site the same change took the user off is not asked for it.
    if (dsUtl_findMapCvnGlobUID(h.cvn, n.r.usr.uid).local != h.luid) continue;
    if (checkDevice) {
      const uint32_t lppn = dsPp_getMappedLocPPN(h.cvn, n.r.dev.ppn);
      if (lppn && dsDB_findSelfDeleted(DsSelfDeleted::devices, h.cvn, lppn)) continue;
    }
    (void)dsQacl_sendGetPPReq(h.cvn, h.luid, dsDB_recordAppRef(0, h.cvn, n.r.usr.uid));
  }
}

// Tells whether dsRh already has a transaction for this device, by IPEI, PPN or previous IPEI. The
// previous one matters because a transaction begun before the change can be known by it. Callers
// then postpone their request with dsPp_pushDelay.
bool held_device(const DsPp& r, bool ipeiChanged, const char* oldIpei) {
  if (has_text(r.dev.ipei) && dsRh_testTransIpei(r.dev.ipei)) return true;
  if (valid_id(r.dev.ppn) && dsRh_testTransGlobPPN(r.dev.ppn)) return true;
  return ipeiChanged && has_text(oldIpei) && dsRh_testTransIpei(oldIpei);
}

// The additions of a change that also adds a part.
void additions(const Ntf& n) {
  // Unlike dsPp_ntfCreated this goes by the ids in the record and needs the DS entry to exist. A
  // permanent user is flagged here but not provided to the sites.
  const DsPp& r = n.r;
  if ((n.d0 & kAdded) && has_text(r.dev.ipei) && valid_id(r.dev.ppn) && dsDB_devEntry(r.dev.ppn))
    link_device_key(r);
  if ((n.u0 & kAdded) && has_text(r.usr.number) && valid_id(r.usr.uid) &&
      dsDB_usrEntry(r.usr.uid)) {
    if (permanent(r)) dsDB_usrEntry(r.usr.uid)->flags |= DS_USR_PERMANENT;
    link_user_key(r);
  }
}

// A user that is no longer permanent leaves the sites where its device is not.
void no_longer_permanent(const Ntf& n) {
  DsPp& r = n.r;
  // Without a device there is no site to keep the user for, so both keep arguments are 0, which
  // matches no site, and the user goes from each site that maps it.
  if (r.usr.rel_type == PP_REL_UNBOUND) {
    (void)dsPp_deleteUsrAtOtherCvns(r, 0, 0);
    return;
  }
  uint32_t current = r.dev.roaming_state == 0 ? 0 : connected_site(r.dev.cvn_id);
  uint32_t ack = current;
  // If both identities are equal the acknowledging site is the current one and needs no second
  // lookup. With the device at site 2 and acknowledged by site 4, both keep the user and are
  // updated below; with both at 2, site 2 gets one update.
  if (memcmp(r.dev.cvn_id_ack, r.dev.cvn_id, 4) != 0) ack = connected_site(r.dev.cvn_id_ack);
  if (r.dev.roaming_state == 3) ack = 0;
  (void)dsPp_deleteUsrAtOtherCvns(r, current, ack);
  // The sites that keep the user need the changed record. Their maps are still there, because the
  // deletion before skipped them, and this call depends on those maps for the local ids.
  if (current) (void)dsPp_setPPatCVN_maintainLocIDs(current, r.usr.uid, r);
  if (ack && ack != current) (void)dsPp_setPPatCVN_maintainLocIDs(ack, r.usr.uid, r);
}

void user_step(const Ntf& n, const std::vector<Holding>& held, bool numberChanged,
               const char* oldNumber, bool ipeiChanged, const char* oldIpei) {
  DsPp& r = n.r;
  // Number, UID and previous number are tried in turn, since a running transaction may know the
  // user by any one of them.
  bool usrHeld = (has_text(r.usr.number) && dsRh_testTransNumber(r.usr.number)) ||
                 (valid_id(r.usr.uid) && dsRh_testTransGlobUID(r.usr.uid)) ||
                 (numberChanged && has_text(oldNumber) && dsRh_testTransNumber(oldNumber));
  if (usrHeld && valid_id(r.usr.uid)) dsPp_pushDelay(DS_DELAY_GET_USR_BY_GLOB_UID, 0, r.usr.uid);
  // The user's own delay has been pushed by now, so a bound pair in which both parts are busy is
  // postponed under both ids. In these early exits the keys of added parts are still linked, but
  // no site is asked.
  if (r.usr.rel_type != PP_REL_UNBOUND && held_device(r, ipeiChanged, oldIpei)) {
    if (valid_id(r.dev.ppn)) dsPp_pushDelay(DS_DELAY_GET_DEV_BY_GLOB_PPN, 0, r.dev.ppn);
    return additions(n);
  }
  if (usrHeld) return additions(n);
  // A zero UID in the entry means that DS has no record of the user yet. The permanent handling is
  // skipped then, while the request to the sites below still runs.
  if (dsGlobalUsrEntry* e = dsDB_usrEntry(r.usr.uid); e && e->uid) {
    link_user_key(r);
    // The entry still has the old state and the record the new one, so this branch runs once, at
    // the transition. The flag is cleared before the user is taken off the other sites.
    if (!permanent(r) && (e->flags & DS_USR_PERMANENT)) {
      e->flags &= ~DS_USR_PERMANENT;
      (void)dsDB_removePermanentUserEverywhere(r.usr.uid);
      no_longer_permanent(n);
    } else if (permanent(r)) {
      e->flags |= DS_USR_PERMANENT;
      dsPp_providePermanentUser(r.usr.uid);
    }
  }
  // Comes after the permanent handling on purpose: sites that have just lost the user no longer
  // map it, and ask_user leaves them out.
  ask_user(n, held, false);
  additions(n);
}

void device_step(const Ntf& n, const std::vector<Holding>& held, bool usrChange,
                 bool numberChanged, const char* oldNumber, bool ipeiChanged,
                 const char* oldIpei) {
  DsPp& r = n.r;
  const bool bound = r.dev.rel_type != PP_REL_UNBOUND;
  // Hands the notification on to the user part if it has one, otherwise just links what was added.
  // Branches that leave early use it so that a combined change does not lose its user half.
  auto go_on = [&] {
    if (usrChange) return user_step(n, held, numberChanged, oldNumber, ipeiChanged, oldIpei);
    additions(n);
  };
  if (held_device(r, ipeiChanged, oldIpei)) {
    // A bound device is fetched later through its user, an unbound one by its own PPN, matching
    // the two kinds of request made further down.
    if (bound && valid_id(r.dev.uid))
      dsPp_pushDelay(DS_DELAY_GET_USR_BY_GLOB_UID, 0, static_cast<uint32_t>(r.dev.uid));
    if (!bound && valid_id(r.dev.ppn)) dsPp_pushDelay(DS_DELAY_GET_DEV_BY_GLOB_PPN, 0, r.dev.ppn);
    return go_on();
  }
  // No user leads to an unbound device, so it is asked for by its local PPN. Sites where DS itself
  // deleted that PPN are passed over.
  if (!bound) {
    for (const Holding& h : held) {
      if (!h.lppn || dsDB_findSelfDeleted(DsSelfDeleted::devices, h.cvn, h.lppn)) continue;
      (void)dsQacl_sendGetPPDevPage(h.lppn, dsDB_recordAppRef(0, h.cvn, r.dev.ppn), h.cvn, true);
    }
    return go_on();
  }
  DS_TRACE(SPY_FUNC, ({.gppn = r.dev.ppn, .guid = r.usr.uid}),
           "  NTF pp modified device: user %spermanent", permanent(r) ? "" : "NON-");
  // A permanent user may be at many sites, so it is requested by number from each connected one
  // instead of from the mapped sites alone.
  if (permanent(r)) {
    dsPp_requestPermanentUser(r.usr.uid, numberChanged && has_text(oldNumber) ? oldNumber : "");
    return go_on();
  }
  // With a user change as well, user_step sends the same request itself; asking here too would
  // make a site answer twice. The device check applies to this pure device change only.
  if (!usrChange) {
    ask_user(n, held, true);
    return additions(n);
  }
  user_step(n, held, numberChanged, oldNumber, ipeiChanged, oldIpei);
}

// A change that deletes the device; its user must have been unbound by it.
void device_deleted(const Ntf& n, uint32_t gu, uint32_t gp, const std::vector<Holding>& held) {
  DsPp& r = n.r;
  // The sites can be told correctly only if the same notification also unbound the user. Otherwise
  // DS forgets the device on its own side and sends nothing.
  if (!gu || r.usr.rel_type != PP_REL_UNBOUND) {
    DS_MINOR(
        "NTF pp modified: dev deleted globPPN[%05d]/IPEI['%s'], but usr relation should have "
        "changed to unbound / notification not handled!",
        static_cast<int>(gp), r.dev.ipei);
    forget_device(gp, r.dev.ipei);
    return;
  }
  const bool perm = permanent(r);
  auto c = std::make_unique<DsPp>(r);
  // A permanent user survives the loss of its device and is sent unbound. Any other user is
  // deleted with the device; the change has already unbound it, so the copy takes the device's
  // relation type to make both halves agree again.
  if (perm) {
    unbind_both(*c);
  } else {
    c->usr.rel_type = c->dev.rel_type;
  }
  c->usr.uid_sec = static_cast<uint16_t>(gu);
  c->dev.ppn_sec = gp;
  for (const Holding& h : held) {
    // The message names user and device together, so a site that has just one of them is not sent
    // anything here.
    if (!h.luid || !h.lppn) continue;
    c->usr.uid = static_cast<uint16_t>(h.luid);
    c->dev.ppn = h.lppn;
    // The relation must be in local ids like the rest of the message. For a permanent user these
    // fields stay at the 0 set by unbind_both.
    if (!perm) {
      c->dev.uid = static_cast<int32_t>(h.luid);
      c->usr.ppn = static_cast<int32_t>(h.lppn);
    }
    // The user's delete mark depends on permanence while the device's is fixed: a site updates a
    // permanent user and drops the device, or drops both.
    send_pp(*c, true, true, !perm, true, h.cvn, dsDB_recordAppRef(0x1, h.cvn, gu));
  }
  if (!perm) forget_user(gu, r.usr.number);
  forget_device(gp, r.dev.ipei);
}

// A change that deletes the user; its device must have been unbound by it. The device stays
// unbound where it is located and goes with its user everywhere else.
void user_deleted(const Ntf& n, uint32_t gu, uint32_t gp, const std::vector<Holding>& held) {
  DsPp& r = n.r;
  // The mirror of the check in device_deleted: without a device that this change unbound, the user
  // is forgotten in DS and no site is told.
  if (!gp || r.dev.rel_type != PP_REL_UNBOUND) {
    DS_MINOR(
        "NTF pp modified: usr deleted globUID[%05d]/NUM['%s'], but dev relation should have "
        "changed to unbound / notification not handled!",
        static_cast<int>(gu), r.usr.number);
    forget_user(gu, r.usr.number);
    return;
  }
  auto c = std::make_unique<DsPp>(r);
  c->dev.rel_type = c->usr.rel_type;
  c->usr.uid_sec = static_cast<uint16_t>(gu);
  c->dev.ppn_sec = gp;
  for (const Holding& h : held) {
    // Decided per site. With the pair at sites 1 and 2 and the device located at 1, site 1 deletes
    // the user and keeps the device unbound, while site 2 deletes both and loses its PPN map.
    const bool located = dsPp_isDevLocatedAtCvn(r, h.cvn);
    if (h.luid && h.lppn) {
      c->usr.uid = static_cast<uint16_t>(h.luid);
      c->dev.ppn = h.lppn;
      // Set anew in each round because the copy is shared: a located site before this one has left
      // it unbound and with relation ids of 0.
      c->usr.rel_type = c->dev.rel_type = located ? PP_REL_UNBOUND : r.usr.rel_type;
      c->dev.uid = located ? 0 : static_cast<int32_t>(h.luid);
      c->usr.ppn = located ? 0 : static_cast<int32_t>(h.lppn);
      send_pp(*c, true, true, true, !located, h.cvn, dsDB_recordAppRef(0x1, h.cvn, gu));
    }
    // Runs also for a site that held just the device. Where the device is located the map stays,
    // since DS still needs it to reach the device; the DS entry of the device stays too.
    if (!located) (void)dsUtl_removeMapGlobPPN(h.cvn, gp);
  }
  forget_user(gu, r.usr.number);
}

}  // namespace

void dsPp_ntfModified(uint32_t uid, uint32_t ppn, DsPp* r, const uint32_t usrFlags[3],
                      const uint32_t devFlags[2], uint32_t spare) {
  if (!r) {
    DS_MAJOR(
        "NTF pp modified: invalid pp pointer in ds notification received => ignored: "
        "flags[%08X,%08X,%08X,%08X,%08X]",
        usrFlags[0], usrFlags[1], usrFlags[2], devFlags[0], devFlags[1]);
    return;
  }
  Ntf n{uid, ppn, *r, usrFlags[0], usrFlags[1], usrFlags[2], devFlags[0], devFlags[1], spare};
  trace_received("modified", "", "", *r);
  trace_flags("modified", n);
  const bool devAdded = n.d0 & kAdded, devDeleted = n.d0 & kDeleted;
  const bool usrAdded = n.u0 & kAdded, usrDeleted = n.u0 & kDeleted;
  // The bits for added, deleted and secondary id do not count as attribute changes; any bit of the
  // second device word or of spare does. In the user words the secondary id sits in word 1, so it
  // is masked there.
  const bool devChange = (n.d0 & ~(kAdded | kDeleted | kSecId)) || n.d1 || n.spare;
  const bool usrChange = (n.u0 & ~(kAdded | kDeleted)) || (n.u1 & ~kSecId) || n.u2;
  // Inconsistent flags are reported but still handled. A deletion then wins over the attribute
  // changes, because the deletion branches are tested first further down.
  if (devChange && (devAdded || devDeleted))
    DS_MINOR(
        "NTF pp modified: inconsistent notification flags received: device added or deleted "
        "but also attribute changes: device flags[%08X,%08X]",
        n.d0, n.d1);
  // Taken from the DS entry before the key is changed, as afterwards the old text is gone. It
  // stays empty for an unknown entry. The later steps need it to find transactions under the old
  // IPEI.
  char oldIpei[20] = "";
  bool ipeiChanged = false;
  if (const dsGlobalDevEntry* e = dsDB_devEntry(r->dev.ppn))
    dsUtl_cutText(oldIpei, sizeof oldIpei, e->ipei);
  // The flag alone is not enough: the text must really differ from what DS holds, so a repeated
  // notification does not touch the index.
  if ((n.d0 & kKeyChanged) && strcmp(oldIpei, r->dev.ipei) != 0 && valid_id(r->dev.ppn)) {
    DS_TRACE(SPY_FUNC, ({.gppn = r->dev.ppn}), "  NTF pp modified:  IPEI changed from '%s'  to  '%s'",
             oldIpei, r->dev.ipei);
    // The new IPEI is this device's now, also when another entry still held it.
    (void)dsPp_maintainIpeiKey(r->dev.ipei, r->dev.ppn);
    dsDB_removeTombstone(DsTombKind::devices, r->dev.ppn);
    ipeiChanged = true;
  }
  if (usrChange && (usrAdded || usrDeleted))
    DS_MINOR(
        "NTF pp modified: inconsistent notification flags received: user added or deleted but "
        "also attribute changes: user flags[%08X,%08X,%08X]",
        n.u0, n.u1, n.u2);
  char oldNumber[64] = "";
  bool numberChanged = false;
  if (const dsGlobalUsrEntry* e = dsDB_usrEntry(r->usr.uid))
    dsUtl_cutText(oldNumber, sizeof oldNumber, e->number);
  if ((n.u0 & kKeyChanged) && strcmp(oldNumber, r->usr.number) != 0 && valid_id(r->usr.uid)) {
    DS_TRACE(SPY_FUNC, ({.guid = r->usr.uid}), "  NTF pp modified:  NUMBER changed from '%s'  to  '%s'",
             oldNumber, r->usr.number);
    // Passes on the permanent flag as DS has it and not the record's. user_step still has to see
    // the old state to notice that a user is no longer permanent.
    dsPp_setUsrKey(r->usr.uid, r->usr.number,
                   (dsDB_usrEntry(r->usr.uid)->flags & DS_USR_PERMANENT) != 0);
    numberChanged = true;
  }
  const bool usrTouched = usrAdded || usrDeleted || usrChange;
  const bool devTouched = devAdded || devDeleted || devChange;
  DS_TRACE(SPY_NORMAL, ({.gppn = ppn, .guid = uid}), "  NTF pp modified: changes:%s%s%s",
           usrTouched ? " USER" : "", devTouched ? " DEVICE" : "",
           usrTouched || devTouched ? "" : " none");
  // Reached when the remaining flags carry no work. User word 1 of 0x2000000 alone ends here
  // silently, whereas five zero words are reported as a major error.
  if (!usrTouched && !devTouched) {
    // A change of a secondary id alone is none of the sites' business.
    if (!(n.u1 & kSecId) && !(n.d0 & kSecId))
      DS_MAJOR("NTF pp modified without any MOD flags:  qcnf notification ignored!\n");
    return;
  }
  // By now a changed user number has already been entered, so this exit drops the requests to the
  // sites but not that key. For a deletion the IPEI is given up, the one thing left to identify
  // the device by.
  if (devTouched && !valid_id(r->dev.ppn)) {
    DS_MINOR(
        "NTF pp modified: some QCNF_MOD_PP_DEV_.... flags set, but dev.ppn invalid:  PPN[%05d]  "
        "IPEI['%s']  qcnf notification ignored!\n",
        static_cast<int>(r->dev.ppn), r->dev.ipei);
    if (devDeleted && has_text(r->dev.ipei)) (void)dsPp_maintainIpeiKey(r->dev.ipei, 0);
    return;
  }
  // gp, and gu below, are 0 for a part that this change does not touch. device_deleted and
  // user_deleted use that to see whether the partner was part of the change.
  const uint32_t gp = devTouched ? r->dev.ppn : 0;
  if (usrTouched && !valid_id(r->usr.uid)) {
    DS_MINOR(
        "NTF pp modified: some QCNF_MOD_PP_USR_.... flags set, but usr.uid invalid:  UID[%05d]  "
        "NUM['%s']  qcnf notification ignored!\n",
        r->usr.uid, r->usr.number);
    if (usrDeleted && has_text(r->usr.number)) {
      // Without a valid UID the entry can be found by its number alone. It is unlinked and its
      // text blanked, so that the entry does not claim a number the index no longer has for it.
      auto* e = static_cast<dsGlobalUsrEntry*>(dsDB_store()->usersByNumber->remove(r->usr.number));
      if (e) e->number[0] = '\0';
    }
    return;
  }
  const uint32_t gu = usrTouched ? r->usr.uid : 0;
  // Both ids are looked up even if one part is untouched, because a change of the user may need
  // the site's local PPN and the other way round. It has to happen before the branches below,
  // which remove maps.
  const auto held = holdings(valid_id(r->usr.uid) ? r->usr.uid : 0,
                             valid_id(r->dev.ppn) ? r->dev.ppn : 0);
  // The order decides: deletions before changes, the device before the user. device_step gets the
  // combined case and passes the user half on, so calling user_step here as well would handle it
  // twice.
  if (devDeleted) return device_deleted(n, gu, gp, held);
  if (usrDeleted) return user_deleted(n, gu, gp, held);
  if (devChange)
    return device_step(n, held, usrChange, numberChanged, oldNumber, ipeiChanged, oldIpei);
  if (usrChange) return user_step(n, held, numberChanged, oldNumber, ipeiChanged, oldIpei);
  additions(n);
}

void dsPp_ntfZcmModified(uint32_t uid, uint32_t fileId, uint32_t flags) {
  (void)fileId;
  char text[600];
  // With this bit, ZCM_FILE_TS in the table above, the notification goes on even if DS has no
  // entry for the user; without it an unknown UID ends here.
  if (!(flags & 0x4)) {
    const dsGlobalUsrEntry* e = dsDB_usrEntry(uid);
    if (!e || e->uid != uid) {
      DS_TRACE(SPY_NORMAL, ({.guid = uid}),
               "  NTF pp zcm modified: nothing to do for UID[%05d]: no corresponding data found "
               "in ds   flags[%s]",
               static_cast<int>(uid), dsPp_fmtZcmFlags(text, flags));
      return;
    }
  }
  DS_TRACE(SPY_NORMAL, ({.guid = uid}),
           "  NTF pp zcm modified  forward to pp modified: UID[%05d]   flags[%s]",
           static_cast<int>(uid), dsPp_fmtZcmFlags(text, flags));
  // The notification brings no record, so the current one is read from the central configuration.
  // If that fails the notification is dropped.
  auto r = std::make_unique<DsPp>();
  if (dsQcnf_get_pp_by_uid(__FILE__, __LINE__, r.get(), uid) != 0) return;
  // One flag in user word 1 is enough to count as a user change. The forwarded call thus takes the
  // path through user_step and asks the holding sites for their copy.
  const uint32_t usrFlags[3] = {0, QCNF_MOD_PP_USR_ZCM_DATA_FILE_EXISTS, 0};
  const uint32_t devFlags[2] = {0, 0};
  dsPp_ntfModified(r->usr.uid, r->dev.ppn, r.get(), usrFlags, devFlags, 0);
}

// The per-kind signals have no sender in this program: what one would bring is only traced.
#define DS_PER_KIND(fn, item, id_text)                                             \
  void fn(uint32_t id, const QcnfPp_t* r) {                                        \
    if (r)                                                                         \
      DS_TRACE(SPY_FUNC, ({.item = id}), "  " #fn "() ......   " id_text "[%05d]", \
               static_cast<int>(id));                                              \
  }
// The second argument becomes the field name in the trace item, .guid or .gppn, so it has to be a
// member of that item.
DS_PER_KIND(dsPp_usrCreated, guid, "globUID")
DS_PER_KIND(dsPp_usrDeleted, guid, "globUID")
DS_PER_KIND(dsPp_usrModified, guid, "globUID")
DS_PER_KIND(dsPp_devCreated, gppn, "globPPN")
DS_PER_KIND(dsPp_devDeleted, gppn, "globPPN")
DS_PER_KIND(dsPp_devModified, gppn, "globPPN")
#undef DS_PER_KIND

int dsPp_deleteUsrAtOtherCvns(DsPp& r, uint32_t keep1, uint32_t keep2) {
  const uint32_t U = r.usr.uid;
  // The device goes with the user only if the record binds them; 0 leaves it out of the deletion.
  // This is the global PPN, replaced by each site's local one below.
  const uint32_t P = r.usr.rel_type != PP_REL_UNBOUND && valid_id(r.usr.ppn) ? r.usr.ppn : 0;
  auto c = std::make_unique<DsPp>(r);
  c->usr.uid_sec = static_cast<uint16_t>(U);
  c->dev.ppn_sec = P;
  int count = 0;
  for (uint32_t cvn = 1; cvn <= DS_CVN_MAX; ++cvn) {
    if (cvn == keep1 || cvn == keep2 || !dsDB_store()->sync[cvn].valid) continue;
    const dsIdMapEntry m = dsUtl_findMapCvnGlobUID(cvn, U);
    // A site whose map never knew the user has no local id to name it by.
    if (m.global != U || !valid_id(m.local)) continue;
    const dsIdMapEntry back = dsUtl_findMapCvnLocUID(cvn, m.local);
    // The local id must not lead back to another user, or the site would delete that one. If UID
    // 70 maps to local 5 but local 5 maps to 71, the site is skipped. A missing reverse map is
    // accepted here.
    if (back.global && back.global != U) {
      DS_MINOR(
          "cannot delete user:  inconsistent UID maps (glob vs loc map) for "
          "globUID[%05d]-locUID[%05d] at CVNID[%03d]",
          static_cast<int>(U), static_cast<int>(m.local), static_cast<int>(cvn));
      continue;
    }
    uint32_t lppn = 0;
    if (P) {
      const dsIdMapEntry d = dsUtl_findMapCvnGlobPPN(cvn, P);
      if (d.global == P && valid_id(d.local)) {
        const dsIdMapEntry dback = dsUtl_findMapCvnLocPPN(cvn, d.local);
        // A conflict on the device skips the site altogether, the user included. This is checked
        // before any map is removed, so the site's maps stay as they were.
        if (dback.global && dback.global != P) {
          DS_MINOR(
              "cannot delete user/device:  inconsistent PPN maps (glob vs loc map) for "
              "globPPN[%05d]-locPPN[%05d] at CVNID[%03d]",
              static_cast<int>(P), static_cast<int>(d.local), static_cast<int>(cvn));
          continue;
        }
        lppn = d.local;
        (void)dsUtl_removeMapGlobPPN(cvn, P);
      }
    }
    (void)dsUtl_removeMapGlobUID(cvn, U);
    // The maps of this site are gone by now, and the values come from the copies taken before. If
    // the site had no map for the device, its local PPN goes out as 0 and ppn_sec alone names it.
    c->usr.uid = static_cast<uint16_t>(m.local);
    c->dev.ppn = lppn;
    c->usr.ppn = static_cast<int32_t>(lppn);
    c->dev.uid = r.dev.rel_type != PP_REL_UNBOUND ? static_cast<int32_t>(m.local) : 0;
    send_pp(*c, true, P != 0, true, P != 0, cvn, dsDB_recordAppRef(0x1, cvn, U));
    ++count;
  }
  // The number of sites a deletion was sent for. Sites left out because of a missing or
  // conflicting map do not count.
  return count;
}

int dsPp_setPPatCVN_maintainLocIDs(int64_t cvnId, uint32_t U, const DsPp& r) {
  const auto cvn = static_cast<int>(cvnId);
  const dsIdMapEntry m = dsUtl_findMapCvnGlobUID(cvnId, U);
  if (m.global != U || !valid_id(m.local)) {
    DS_MINOR("cannot update user at CVNID[%03d] : no local UID for globUID[%05d]", cvn,
             static_cast<int>(U));
    return 0;
  }
  const dsIdMapEntry back = dsUtl_findMapCvnLocUID(cvnId, m.local);
  // Stricter than dsPp_deleteUsrAtOtherCvns: the reverse map has to exist and agree. Otherwise
  // nothing is sent and the result is 0.
  if (!back.global) {
    DS_MINOR(
        "cannot update user at CVNID[%03d] :  inconsistent UID map(globUID[%05d]): no locUID map "
        "found for locUID[%05d]",
        cvn, static_cast<int>(U), static_cast<int>(m.local));
    return 0;
  }
  if (back.global != U) {
    DS_MINOR(
        "cannot update user at CVNID[%03d] :  inconsistent map(globUID[%05d]) %p: locUID[%05d]  "
        "vs  map(locUID[%05d]) %p: globUID[%05d]",
        cvn, static_cast<int>(U), static_cast<const void*>(&m), static_cast<int>(m.local),
        static_cast<int>(m.local), static_cast<const void*>(&back), static_cast<int>(back.global));
    return 0;
  }
  // An unbound user has no PPN of its own to go by, so the device named in the record is used if
  // it is valid. With neither, P is 0 and the user is sent alone.
  uint32_t P = r.usr.rel_type != PP_REL_UNBOUND && valid_id(r.usr.ppn)
                   ? static_cast<uint32_t>(r.usr.ppn)
                   : (valid_id(r.dev.ppn) ? r.dev.ppn : 0);
  auto c = std::make_unique<DsPp>(r);
  // Says whether the device part is sent. A PPN without a local id is still sent, with local PPN 0
  // and the global one in ppn_sec; contradictory maps leave it false, so the user is updated
  // without risking another device's record.
  bool dev = false;
  uint32_t lppn = 0;
  if (P) {
    const dsIdMapEntry d = dsUtl_findMapCvnGlobPPN(cvnId, P);
    if (d.global != P || !valid_id(d.local)) {
      DS_MINOR("cannot update device at CVNID[%03d] : no local PPN for globPPN[%05d]", cvn,
               static_cast<int>(P));
      dev = true;
    } else if (const dsIdMapEntry dback = dsUtl_findMapCvnLocPPN(cvnId, d.local); !dback.global) {
      DS_MINOR(
          "cannot update users device at CVNID[%03d] :  inconsistent PPN map(globPPN[%05d]): no "
          "locPPN map found for locPPN[%05d]",
          cvn, static_cast<int>(P), static_cast<int>(d.local));
    } else if (dback.global != P) {
      DS_MINOR(
          "cannot update users device at CVNID[%03d] :  inconsistent map(globPPN[%05d]) %p: "
          "locPPN[%05d]  vs  map(locPPN[%05d]) %p: globPPN[%05d]",
          cvn, static_cast<int>(P), static_cast<const void*>(&d), static_cast<int>(d.local),
          static_cast<int>(d.local), static_cast<const void*>(&dback),
          static_cast<int>(dback.global));
    } else {
      dev = true;
      lppn = d.local;
    }
  }
  c->dev.ppn = lppn;
  c->dev.ppn_sec = P;
  // The relation ids are filled only on a side that is bound, in the site's numbering. The
  // device's local PPN above is set regardless, so an unbound device can still be addressed.
  c->usr.ppn = r.usr.rel_type != PP_REL_UNBOUND ? static_cast<int32_t>(lppn) : 0;
  c->usr.uid = static_cast<uint16_t>(m.local);
  c->usr.uid_sec = static_cast<uint16_t>(U);
  c->dev.uid = r.dev.rel_type != PP_REL_UNBOUND ? static_cast<int32_t>(m.local) : 0;
  DS_TRACE(SPY_NORMAL,
           ({.cvn = cvnId,
             .gppn = P,
             .guid = U,
             .lppn = lppn,
             .luid = m.local,
             .ipei = item(r.dev.ipei),
             .num = item(r.usr.number)}),
           "dsPp_setPPatCVN_maintainLocIDs()  CVNID[%03d]:  globUID[%05d]  locUID[%05d]  "
           "NUM['%s']  globPPN[%05d]  locPPN[%05d]  IPEI['%s']",
           cvn, static_cast<int>(U), static_cast<int>(m.local), r.usr.number, static_cast<int>(P),
           static_cast<int>(lppn), r.dev.ipei);
  // If the record no longer belongs at this site, the same message deletes it there. The device's
  // delete mark also needs dev, so a device left out because of its maps is not deleted either.
  const bool leave = dsPp_ppLeavesCvn(r, cvnId);
  send_pp(*c, true, dev, leave, leave && dev,
          static_cast<uint32_t>(cvnId), dsDB_recordAppRef(0x1, static_cast<uint32_t>(cvnId), U));
  // Means that the maps allowed a message to be built and passed to the send; the outcome of the
  // send does not enter into it.
  return 1;
}
