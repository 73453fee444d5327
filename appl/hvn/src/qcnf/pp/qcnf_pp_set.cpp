// The combined PP set (see qcnf_pp_set.h).
#include "qcnf_pp_set.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "qcnf_journal.h"
#include "qcnf_pp_secret.h"
#include "spy.h"

namespace {

int key() { return qcnf_pp_log_key(); }

// A part counts as present by its own flags word, so the ids in a part without that mark are not
// to be relied on.
bool has_dev(const QcnfPp_t& pp) { return qcnf_pp_in_use(pp.dev.flags); }
bool has_usr(const QcnfPp_t& pp) { return qcnf_pp_in_use(pp.usr.flags); }
// The user record keeps its device number signed, while the device's is unsigned. The cast lets
// the two be compared and printed with %05X.
unsigned ppn_of(const QcnfPpUsr_t& u) { return static_cast<unsigned>(u.ppn); }

// ---- deletions: a linked pair goes together, or one side after the link was removed ----
// The records to delete are judged as stored, so that no deletion leaves a record
// linked to one that is gone.
struct DelCheck {
  const QcnfPp_t& pp;
  // What the request asks for. Whether the record was found shows in the two pointers below, which
  // start empty and are set by the lookup rules.
  bool del_dev;
  bool del_usr;
  const QcnfPpDev_t* dev = nullptr;  // the device to delete, once found
  const QcnfPpUsr_t* usr = nullptr;  // the user to delete, once found
};

// The ids a refusal's text shows after its check's name: of the request or as stored.
enum class DelId : uint8_t { kNone, kReqPpn, kReqUid, kDevPpn, kDevUid, kUsrUid, kUsrPpn };

// One refusal of a deletion: when `check` finds the fault, the request is refused with
// `code` and the log line `text`, which shows the group's name and then `ids`.
struct DelRule {
  // Takes the state by non-const reference because the last rule of kDevDel and of kUsrDel also
  // stores the record it found. Returning true means the request is refused.
  bool (*check)(DelCheck& c);
  PpRefusal code;
  const char* text;
  // Listed in the order the text shows them. Entries left out are zero-initialized, which is
  // DelId::kNone, so {} means that the text shows no id.
  DelId ids[3];
};

// The rules of one case of deletion; its name is logged when it applies.
struct DelGroup {
  const char* fn;
  // Asked just before the group's own rules run, so it can depend on the records that earlier
  // groups found.
  bool (*applies)(const DelCheck& c);
  std::span<const DelRule> rules;
};

// A text names its group ("%s()") and then shows one "%05X" for each of its ids.
constexpr bool del_text_fits(const DelRule& r) {
  const char* t = r.text;
  if (t[0] != '%' || t[1] != 's' || t[2] != '(' || t[3] != ')') return false;
  size_t shown = 0;
  // Starts at the "()" after the leading "%s". From there on each '%' must open a "%05X", so a
  // text cannot hold a second "%s" or a literal "%%".
  for (t += 2; *t; ++t) {
    if (*t != '%') continue;
    // The tests stop at the first mismatch, so a '%' at the very end meets the terminator in t[1]
    // and nothing beyond it is read.
    if (t[1] != '0' || t[2] != '5' || t[3] != 'X') return false;
    ++shown;
  }
  size_t ids = 0;
  for (DelId id : r.ids) ids += id != DelId::kNone;
  // Compares the counts but not the order. The first pair rule shows three numbers and lists
  // kDevPpn, kUsrUid and kDevUid, so 3 == 3 passes; swapping two of those ids would pass as well.
  return shown == ids;
}

// Resolves one id when a refusal is written. A record that was not found gives 0, and so does
// kNone, which fills the argument places the text does not show.
unsigned id_value(const DelCheck& c, DelId id) {
  switch (id) {
    case DelId::kReqPpn:
      return c.pp.dev.ppn;
    case DelId::kReqUid:
      return c.pp.usr.uid;
    case DelId::kDevPpn:
      return c.dev ? c.dev->ppn : 0;
    case DelId::kDevUid:
      return c.dev ? c.dev->uid : 0;
    case DelId::kUsrUid:
      return c.usr ? c.usr->uid : 0;
    case DelId::kUsrPpn:
      return c.usr ? ppn_of(*c.usr) : 0;
    case DelId::kNone:
      break;
  }
  return 0;
}

using enum DelId;
constexpr PpRefusal kNotFound = pp_refusal<RV_NOT_FOUND>;
constexpr PpRefusal kPpnInvalid = pp_refusal<RV_PP_DEV_PPN_INVALID>;
constexpr PpRefusal kUidInvalid = pp_refusal<RV_PP_USR_UID_INVALID>;
constexpr PpRefusal kRelation = pp_refusal<RV_PP_RELATION_INVALID>;

// The order matters: presence first, then the range, then the lookup. PPN 0 is thus refused as
// invalid and not as missing. The assignment in the last rule is intended: it leaves the stored
// device in c.dev for the groups that follow.
constexpr DelRule kDevDel[] = {
    {[](DelCheck& c) { return !has_dev(c.pp); },
     kNotFound,
     "%s(): delete request with empty device received",
     {}},
    {[](DelCheck& c) { return c.pp.dev.ppn < 1 || c.pp.dev.ppn > QCNF_PP_MAX_PPN; },
     kPpnInvalid,
     "%s(): PPN(%05X) invalid",
     {kReqPpn}},
    {[](DelCheck& c) { return (c.dev = qcnf_pp_dev_if_used(c.pp.dev.ppn)) == nullptr; },
     kNotFound,
     "%s(): PPN(%05X) not found in database",
     {kReqPpn}},
};
// Mirrors the device rules. When both deletions are asked for, this group runs after the device
// was found, so passing it leaves both pointers set and leads to kPairDel.
constexpr DelRule kUsrDel[] = {
    {[](DelCheck& c) { return !has_usr(c.pp); },
     kNotFound,
     "%s(): delete request with empty user received",
     {}},
    {[](DelCheck& c) { return c.pp.usr.uid < 1 || c.pp.usr.uid > QCNF_PP_MAX_UID; },
     kUidInvalid,
     "%s(): UID(%05X) invalid",
     {kReqUid}},
    {[](DelCheck& c) { return (c.usr = qcnf_pp_usr_if_used(c.pp.usr.uid)) == nullptr; },
     kNotFound,
     "%s(): UID(%05X) not found in database",
     {kReqUid}},
};
// Reads the stored records, not the request, and relies on both pointers being set. If stored
// device 5 names user 7 while the request deletes user 9, the first rule refuses. Two records
// without a link are refused too, so they have to be deleted by separate requests.
constexpr DelRule kPairDel[] = {
    {[](DelCheck& c) { return c.dev->uid != c.usr->uid; },
     kUidInvalid,
     "%s():  delete device PPN(%05X) / user UID(%05X), but device has reference "
     "to user UID(%05X)",
     {kDevPpn, kUsrUid, kDevUid}},
    {[](DelCheck& c) { return ppn_of(*c.usr) != c.dev->ppn; },
     kPpnInvalid,
     "%s():  delete device PPN(%05X) / user UID(%05X), but user has reference "
     "to device PPN(%05X)",
     {kDevPpn, kUsrUid, kUsrPpn}},
    {[](DelCheck& c) { return c.dev->rel_type == PP_REL_UNBOUND; },
     kRelation,
     "%s():  delete device PPN(%05X) / user UID(%05X), but device is unbound",
     {kDevPpn, kUsrUid}},
    {[](DelCheck& c) { return c.usr->rel_type == PP_REL_UNBOUND; },
     kRelation,
     "%s():  delete device PPN(%05X) / user UID(%05X), but user is unbound",
     {kDevPpn, kUsrUid}},
};
// A user deleted alone: the request's device part, if any, must show the link removed.
constexpr DelRule kUsrAloneDel[] = {
    {[](DelCheck& c) { return has_dev(c.pp) && c.pp.dev.ppn != ppn_of(*c.usr); },
     kPpnInvalid,
     "%s():  delete user UID(%05X), has relation to device PPN(%05X) but device "
     "part of request delivered PPN(%05X)",
     {kUsrUid, kUsrPpn, kReqPpn}},
    {[](DelCheck& c) { return has_dev(c.pp) && c.pp.dev.rel_type != PP_REL_UNBOUND; },
     kRelation,
     "%s():  delete user UID(%05X), but device part of request PPN(%05X) not "
     "set to unbound",
     {kUsrUid, kReqPpn}},
    {[](DelCheck& c) { return has_dev(c.pp) && c.pp.dev.uid != 0; },
     kRelation,
     "%s():  delete user UID(%05X), but device part of request PPN(%05X) not "
     "set to invalid uid",
     {kUsrUid, kReqPpn}},
    {[](DelCheck& c) { return !has_dev(c.pp) && c.usr->ppn != 0; },
     kPpnInvalid,
     "%s():  delete user UID(%05X), has relation to device PPN(%05X) but request "
     "delivered no device",
     {kUsrUid, kUsrPpn}},
    {[](DelCheck& c) { return !has_dev(c.pp) && c.usr->rel_type != PP_REL_UNBOUND; },
     kRelation,
     "%s():  delete user UID(%05X) is not unbound, but request delivered no "
     "device",
     {kUsrUid}},
};
// A device deleted alone: the request's user part, if any, must show the link removed.
constexpr DelRule kDevAloneDel[] = {
    {[](DelCheck& c) { return has_usr(c.pp) && c.pp.usr.uid != c.dev->uid; },
     kUidInvalid,
     "%s():  delete device PPN(%05X), has relation to user UID(%05X) but user "
     "part of request delivered UID(%05X)",
     {kDevPpn, kDevUid, kReqUid}},
    {[](DelCheck& c) { return has_usr(c.pp) && c.pp.usr.rel_type != PP_REL_UNBOUND; },
     kRelation,
     "%s():  delete device PPN(%05X), but user part of request UID(%05X) not set "
     "to unbound",
     {kDevPpn, kReqUid}},
    {[](DelCheck& c) { return has_usr(c.pp) && c.pp.usr.ppn != 0; },
     kRelation,
     "%s():  delete device PPN(%05X), but user part of request UID(%05X) not set "
     "to invalid ppn",
     {kDevPpn, kReqUid}},
    {[](DelCheck& c) { return !has_usr(c.pp) && c.dev->uid != 0; },
     kPpnInvalid,
     "%s():  delete device PPN(%05X), has relation to user UID(%05X) but request "
     "delivered no user",
     {kDevPpn, kDevUid}},
    {[](DelCheck& c) { return !has_usr(c.pp) && c.dev->rel_type != PP_REL_UNBOUND; },
     kRelation,
     "%s():  delete device PPN(%05X) is not unbound, but request delivered no user",
     {kDevPpn}},
};

// The order is part of the logic. The first two groups look the records up, and the last three
// choose by which pointers are set, so at most one of those three applies. Moving one of them to
// the front would make it see empty pointers and be skipped.
constexpr DelGroup kDelGroups[] = {
    {"check_pp_dev_del", [](const DelCheck& c) { return c.del_dev; }, kDevDel},
    {"check_pp_usr_del", [](const DelCheck& c) { return c.del_usr; }, kUsrDel},
    {"check_pp_dev_usr_del", [](const DelCheck& c) { return c.dev && c.usr; }, kPairDel},
    {"check_pp_usr_del_dev_part", [](const DelCheck& c) { return !c.dev && c.usr; }, kUsrAloneDel},
    {"check_pp_dev_del_usr_part", [](const DelCheck& c) { return c.dev && !c.usr; }, kDevAloneDel},
};
// Stops the build when a rule's text and its ids disagree in number. This matters because the
// texts reach the refusal call through a variable, next to a fixed set of three id arguments.
static_assert(std::ranges::all_of(kDelGroups, [](const DelGroup& g) {
  return std::ranges::all_of(g.rules, del_text_fits);
}));

// Walks the groups in order and returns the first refusal. With only del_dev set, check_pp_dev_del
// finds the device, the user, pair and user-alone groups are skipped because c.usr stays empty,
// and check_pp_dev_del_usr_part decides whether the link was properly removed.
CnfRetValue check_delete(const QcnfPp_t& pp, bool del_dev, bool del_usr) {
  DelCheck c{pp, del_dev, del_usr};
  for (const DelGroup& g : kDelGroups) {
    if (!g.applies(c)) continue;
    SPY_LOG(key(), SPY_INFO, "%s()", g.fn);
    for (const DelRule& r : g.rules)
      if (r.check(c))
        return qcnf_pp_refuse(r.code, r.text, g.fn, id_value(c, r.ids[0]), id_value(c, r.ids[1]),
                              id_value(c, r.ids[2]));
  }
  return RV_OK;
}

// ---- the link the request describes ----
CnfRetValue check_pp_relation(const QcnfPp_t& pp) {
  static const char* const fn = "check_pp_relation";
  const QcnfPpDev_t& d = pp.dev;
  const QcnfPpUsr_t& u = pp.usr;
  const PpRefusal bad = pp_refusal<RV_PP_RELATION_INVALID>;
  // Compares the two parts of the request with each other, without looking at the store. A new
  // side with id 0 therefore passes when the other side names it with 0 as well.
  if (has_dev(pp) && has_usr(pp)) {
    if (d.rel_type != PP_REL_UNBOUND) {
      // Tested before the general comparison of the types, so that a half-bound pair gets its own
      // log text instead of the fixed/dynamic one.
      if (u.rel_type == PP_REL_UNBOUND)
        return qcnf_pp_refuse(bad, "%s(): UID(%05X) with unbound rel type, but PPN(%05X) is bound",
                              fn, u.uid, d.ppn);
      if (u.rel_type != d.rel_type)
        return qcnf_pp_refuse(bad,
                              "%s(): PPN(%05X)/UID(%05X) rel type does not match (fixed/dynamic)",
                              fn, d.ppn, u.uid);
      if (d.uid != u.uid)
        return qcnf_pp_refuse(
            bad,
            "%s(): PPN(%05X) - related uid UID(%05X) in device does not match with user "
            "delivered UID(%05X)",
            fn, d.ppn, d.uid, u.uid);
      if (ppn_of(u) != d.ppn)
        return qcnf_pp_refuse(
            bad,
            "%s(): UID(%05X) - related ppn PPN(%05X) in user does not match with device "
            "delivered PPN(%05X)",
            fn, u.uid, ppn_of(u), d.ppn);
    } else {
      // For an unbound device the whole request must be free of links: the user unbound too, and
      // both cross references 0.
      if (u.rel_type != PP_REL_UNBOUND)
        return qcnf_pp_refuse(bad, "%s(): PPN(%05X) with unbound rel type, but UID(%05X) is bound",
                              fn, d.ppn, u.uid);
      if (d.uid != 0)
        return qcnf_pp_refuse(bad, "%s(): PPN(%05X) is unbound but related uid is set UID(%05X)",
                              fn, d.ppn, d.uid);
      if (u.ppn != 0)
        return qcnf_pp_refuse(bad, "%s(): UID(%05X) is unbound but related ppn is set PPN(%05X)",
                              fn, u.uid, ppn_of(u));
    }
  } else if (has_dev(pp)) {
    // A device that comes alone cannot carry a link, because the user's side of it could not be
    // checked or stored with it.
    if (d.rel_type != PP_REL_UNBOUND)
      return qcnf_pp_refuse(bad, "%s(): PPN(%05X) with bound rel type, but no user data found", fn,
                            d.ppn);
    if (d.uid != 0)
      return qcnf_pp_refuse(bad, "%s(): PPN(%05X) with related uid, but no user data found", fn,
                            d.ppn);
  } else {
    // Reached with a user part alone, since the caller has already refused a request without any
    // part.
    if (u.rel_type != PP_REL_UNBOUND)
      return qcnf_pp_refuse(bad, "%s(): UID(%05X) with bound rel type, but no device data found",
                            fn, u.uid);
    if (u.ppn != 0)
      return qcnf_pp_refuse(bad, "%s(): UID(%05X) with related ppn, but no device data found", fn,
                            u.uid);
  }
  return RV_OK;
}

// A new user's empty credentials take the default credential setting.
void apply_default_credentials(QcnfPpUsr_t& u) {
  const char* def = qcnf_pp_default_credential();
  // Each credential is judged by itself, so a request may bring its own PIN and still get the
  // default for the rest. snprintf cuts the default to the field's size and terminates it.
  if (u.pin[0] == '\0') {
    SPY_LOG(key(), SPY_INFO, "Adding usr UID(%05X) pin not set - use default", u.uid);
    snprintf(u.pin, sizeof u.pin, "%s", def);
  }
  if (u.service_password[0] == '\0') {
    SPY_LOG(key(), SPY_INFO, "Adding usr UID(%05X) service password not set - use default", u.uid);
    snprintf(u.service_password, sizeof u.service_password, "%s", def);
  }
  if (u.key_lock_pin[0] == '\0') {
    SPY_LOG(key(), SPY_INFO,
            "Adding usr UID(%05X) key lock pin not set - apply default key lock settings", u.uid);
    snprintf(u.key_lock_pin, sizeof u.key_lock_pin, "%s", def);
    // The lock settings change together with the default PIN. A request that brings its own
    // key-lock PIN keeps the enable flag and time it asked for.
    u.key_lock_enable = 1;
    u.key_lock_time = 0;
  }
}

// A device and a user added together are linked (fixed unless the request chose).
void set_usr_dev_relation_fixed(QcnfPp_t& pp) {
  static const char* const fn = "set_usr_dev_relation_fixed";
  // Looks up the stored records by the ids in the request, so both additions must be done and
  // their assigned ids written back before this runs.
  QcnfPpDev_t* d = qcnf_pp_dev_if_used(pp.dev.ppn);
  QcnfPpUsr_t* u = qcnf_pp_usr_if_used(pp.usr.uid);
  if (d == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): PPN(%05X) does not exist in database", fn, pp.dev.ppn);
    return;
  }
  if (u == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): UID(%05X) does not exist in database", fn, pp.usr.uid);
    return;
  }
  // The case of a pair that was requested as bound and stored with both ids. There is nothing to
  // link, but the relation types below are still looked at.
  if (d->uid == u->uid && ppn_of(*u) == d->ppn) {
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X)/UID(%05X) already related properly", fn, d->ppn,
            u->uid);
  } else if (d->uid != 0) {
    // A device that already names another user is left as it is; the mismatch is logged and no
    // link is made.
    SPY_LOG(key(), SPY_MAJOR,
            "%s(): PPN(%05X): has related UID(%05X) but usr part of request does have relation to "
            "this dev",
            fn, d->ppn, d->uid);
    return;
  } else if (u->ppn != 0) {
    SPY_LOG(key(), SPY_MAJOR,
            "%s(): UID(%05X): has related PPN(%05X) but dev part of request does have relation to "
            "this usr",
            fn, u->uid, ppn_of(*u));
    return;
  } else {
    (void)qcnf_pp_dev_set_uid(d->ppn, u->uid);
    (void)qcnf_pp_usr_set_ppn(u->uid, static_cast<int32_t>(d->ppn));
    // Both directions are now stored. For new device 5 and new user 9, the device holds UID 9 and
    // the user holds PPN 5.
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X)/UID(%05X) set relation", fn, d->ppn, u->uid);
  }
  // Only an unbound side is raised to fixed. A type the request chose, such as dynamic, stays as
  // it was stored.
  if (d->rel_type == PP_REL_UNBOUND) {
    (void)qcnf_pp_dev_set_rel_type(d->ppn, PP_REL_FIXED);
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) set usr rel fixed", fn, d->ppn);
  }
  if (u->rel_type == PP_REL_UNBOUND) {
    u->rel_type = PP_REL_FIXED;
    SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) set dev rel fixed", fn, u->uid);
  }
  // Copies the linked records back into the request, because the request is the payload of the
  // notification and is what the caller gets back. Without this both would show the state before
  // the link.
  pp.dev = qcnf_pp_plain(*d);
  pp.usr = qcnf_pp_plain(*u);
  SPY_LOG(key(), SPY_NORMAL, "%s(): device/user pair PPN(%05X)/UID(%05X)", fn, d->ppn, u->uid);
}

// Tells roaming and data sync that a device appeared, moved to another site or got
// another user.
void check_pp_moved(const QcnfPp_t& pp, bool added, uint32_t dev_word, int presence_before,
                    uint16_t uid_before, XqId_t originator) {
  static const char* const fn = "check_pp_moved";
  SPY_LOG(key(), SPY_INFO, "%s()", fn);
  const uint32_t ppn = pp.dev.ppn;
  // Reads the store after the change. For a deleted device the lookup gives nothing, the flag
  // stays 0 and no move is announced.
  const QcnfPpDev_t* d = qcnf_pp_dev_used(ppn);
  uint16_t uid = d ? d->uid : 0;
  int presence = 0;
  uint32_t flag = 0;
  if (added) {
    presence = get_last_dev_presence(ppn);
    SPY_LOG(key(), SPY_NORMAL, "%s(): PPN(%05X) added with UID(%05X), cvnId: %d", fn, ppn, uid,
            presence);
    flag = QCNF_PP_MOVED_ADDED;
  } else if (d != nullptr) {
    presence = get_last_dev_presence(ppn);
    // The change bit alone is not enough: the presence must also differ from the value taken
    // before the change, so rewriting the same site announces nothing.
    if ((dev_word & QCNF_MOD_PP_DEV_SITE) && presence != presence_before) {
      SPY_LOG(key(), SPY_NORMAL, "%s(): PPN(%05X) changed cvnId: %d", fn, ppn, presence);
      flag = QCNF_PP_MOVED_SITE;
    }
    // Checked independently of the site, and the flag is added with |=, so one notification can
    // report both changes. If the uid went from 7 to 9 and the relation-type bit is set, the
    // linked-user flag is raised.
    if ((dev_word & QCNF_MOD_PP_DEV_REL_TYPE) && uid != uid_before) {
      SPY_LOG(key(), SPY_NORMAL, "%s(): PPN(%05X) changed linked user UID(%05X)", fn, ppn, uid);
      flag |= QCNF_PP_MOVED_LINKED_USER;
    }
  }
  if (flag == 0) {
    SPY_LOG(key(), SPY_FUNC, "%s(): PPN(%05X) no change", fn, ppn);
    return;
  }
  QcnfPpMoved_t moved{ppn, uid, static_cast<uint32_t>(presence)};
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_PP_MOVED_PARAMS, flag, 0, 0, 0, 0, &moved,
              sizeof moved);
}

// The records a change may touch, for the journal: the device and the user of the request
// and what each is linked to, before and after the change. Each is journalled unless the
// set changed nothing.
class JournalTouch {
 public:
  // Has to be constructed before the first change, because the old links can no longer be read
  // from the store afterwards.
  explicit JournalTouch(QcnfPp_t* pp) : pp_(pp) { links(*pp, before_); }
  // Runs on every way out after construction, including a failed addition. If user 9 moves from
  // device 5 to device 6, device 5 comes from before_ and device 6 from the second reading, so
  // both are journalled.
  ~JournalTouch() {
    if (!changed) return;
    // The ids are read from the request now and not at construction, so an id assigned during an
    // addition is the one that is journalled.
    for (uint32_t ppn : {pp_->dev.ppn, before_[0]}) qcnf_journal_touch_dev(ppn);
    for (uint32_t uid : {static_cast<uint32_t>(pp_->usr.uid), before_[1]})
      qcnf_journal_touch_usr(uid);
    uint32_t after[2];
    links(*pp_, after);
    qcnf_journal_touch_dev(after[0]);
    qcnf_journal_touch_usr(after[1]);
  }
  // Starts as true so that an early return still journals what may have been stored. The caller
  // clears it once it knows that neither part changed.
  bool changed = true;

 private:
  // [0]: the device the user names, [1]: the user the device names.
  static void links(const QcnfPp_t& pp, uint32_t out[2]) {
    const QcnfPpUsr_t* u = qcnf_pp_usr_used(pp.usr.uid);
    const QcnfPpDev_t* d = qcnf_pp_dev_used(pp.dev.ppn);
    // 0 stands for no link as well as for no such record.
    out[0] = u ? static_cast<uint32_t>(u->ppn) : 0;
    out[1] = d ? d->uid : 0;
  }
  QcnfPp_t* pp_;
  uint32_t before_[2];
};

}  // namespace

// Runs in fixed stages under one lock: check the request, settle new ids, store the device part,
// store the user part, link two additions, then notify. Each stage relies on ids the earlier ones
// wrote into the request, so the stages cannot be swapped freely.
CnfRetValue qcnf_set_pp(QcnfPp_t* pp, int del_dev, int del_usr, uint32_t ts_mode,
                        XqId_t originator) {
  SPY_LOG(key(), SPY_INFO, "%s(): %s %s", __func__, del_dev ? "delete dev" : "",
          del_usr ? "delete usr" : "");
  if (pp == nullptr) return RV_NO_CHANGE;
  // Held until the function returns. An id found free during the checks therefore cannot be taken
  // by another holder of the lock before it is used.
  QcnfLock lock;
  const bool dev = has_dev(*pp), usr = has_usr(*pp);
  if (!dev && !usr)
    return qcnf_pp_refuse(pp_refusal<RV_NOT_FOUND>, "%s(): empty request received", "check_pp");

  // Everything is checked before anything is stored.
  CnfRetValue rv =
      (del_dev || del_usr) ? check_delete(*pp, del_dev, del_usr) : check_pp_relation(*pp);
  if (rv != RV_OK) return rv;
  // Deleting one side may come with a change of the other. The delete rules demand that the
  // remaining part shows the link removed, and that part is then checked and stored here as an
  // ordinary change.
  const bool dev_change = dev && !del_dev;
  const bool usr_change = usr && !del_usr;
  if (dev_change && (rv = check_pp_dev(pp)) != RV_OK) return rv;
  // An id that is given but not in use also counts as an addition, not just id 0. This must be
  // settled before storing, since afterwards the record would be found.
  const bool dev_add = dev_change && qcnf_pp_dev_used(pp->dev.ppn) == nullptr;
  const bool usr_add = usr_change && qcnf_pp_usr_used(pp->usr.uid) == nullptr;
  if (usr_change) {
    // Filled in before check_pp_usr, so that the check sees the credentials that will be stored
    // and not empty ones.
    if (usr_add) apply_default_credentials(pp->usr);
    if ((rv = check_pp_usr(pp)) != RV_OK) return rv;
  }
  // The identifiers of additions are known before the first change, so that an addition
  // cannot fail after another part was stored.
  if (dev_add && pp->dev.ppn == 0 && pp_next_free_ppn() == 0)
    return qcnf_pp_refuse(pp_refusal<RV_PP_DEV_TABLE_FULL>,
                          "Adding PPN(%05X) failed: System is completely configured", 0u);
  // Stays 0 when the request names its own id, so the test below refuses only when an id was
  // needed and none was free.
  const uint32_t new_uid = usr_add && pp->usr.uid == 0 ? pp_next_free_uid() : 0;
  if (usr_add && pp->usr.uid == 0 && new_uid == 0)
    return qcnf_pp_refuse(pp_refusal<RV_PP_USR_TABLE_FULL>,
                          "Adding usr UID(%05X) failed: System is completely configured", 0u);
  // A bound pair whose one side is new names it with id 0: the other side gets the new id,
  // also when both sides are new (the link of two added records below needs both ids).
  const bool bound = dev && usr && pp->dev.rel_type != PP_REL_UNBOUND;
  // The device is stored before the user, so it needs the user's coming id now. With UID 9 the
  // next free one, a bound device naming user 0 is stored naming user 9.
  if (bound && usr_add && !del_dev && pp->dev.uid == 0 && new_uid != 0)
    pp->dev.uid = static_cast<uint16_t>(new_uid);

  // Created after the last refusal, so a rejected request journals nothing. Being declared after
  // the lock, it is destroyed first, and its journal calls still run under the lock.
  JournalTouch touch(pp);
  uint32_t words[5] = {0, 0, 0, 0, 0};  // user A, B, C, device, device time stamps
  CnfRetValue dev_rv = RV_NO_CHANGE, usr_rv = RV_NO_CHANGE;
  int presence_before = 0;
  uint16_t uid_before = 0;
  if (dev) {
    if (del_dev) {
      del_pp_dev(pp, &words[3]);
      // A nonzero change word shows that a record was really removed, and only then is the erasure
      // journalled, with the id and IPEI held in the request.
      if (words[3]) qcnf_journal_erased('D', pp->dev.ppn, pp->dev.ipei);
      dev_rv = RV_OK;
    } else if (!dev_add) {
      // The old site and user have to be taken before chg_pp_dev overwrites them; check_pp_moved
      // compares against them later. The record is in use here, as otherwise dev_add would be set.
      presence_before = get_last_dev_presence(pp->dev.ppn);
      uid_before = qcnf_pp_dev_if_used(pp->dev.ppn)->uid;
      dev_rv = chg_pp_dev(pp, ts_mode, &words[3], &words[4]);
    } else {
      if ((dev_rv = add_pp_dev(&pp->dev)) != RV_OK) {
        SPY_LOG(key(), SPY_MAJOR, "%s(): adding PPN failed (%d) at %s@%d", __func__, dev_rv,
                __FILE__, __LINE__);
        return dev_rv;
      }
      words[3] = QCNF_MOD_PP_DEV_ADDED;
      // The counterpart of handing the new user id to the device. The new device's number is known
      // once it was added, so a bound user naming device 0 gets it just before its own part is
      // stored.
      if (bound && !del_usr && pp->usr.ppn == 0) pp->usr.ppn = static_cast<int32_t>(pp->dev.ppn);
    }
  }
  if (usr) {
    if (del_usr) {
      del_pp_usr(pp, &words[0]);
      if (words[0]) qcnf_journal_erased('U', pp->usr.uid, pp->usr.number);
      usr_rv = RV_OK;
    } else if (usr_add) {
      if ((usr_rv = add_pp_usr(&pp->usr)) != RV_OK) {
        SPY_LOG(key(), SPY_MAJOR, "%s(): adding UID failed (%d) at %s@%d", __func__, usr_rv,
                __FILE__, __LINE__);
        return usr_rv;
      }
      words[0] = QCNF_MOD_PP_USR_ADDED;
    } else {
      usr_rv = chg_pp_usr(&pp->usr, ts_mode, &words[0], &words[1], &words[2]);
    }
  }
  // Needed only when both records are new. A bound pair with one new side already got its cross
  // reference through the ids filled in above.
  if (dev_add && usr_add) set_usr_dev_relation_fixed(*pp);
  // A part missing from the request keeps its initial RV_NO_CHANGE, so a request with one part is
  // judged by that part alone.
  if (dev_rv == RV_NO_CHANGE && usr_rv == RV_NO_CHANGE) {
    touch.changed = false;
    return RV_NO_CHANGE;
  }
  // Sent after linking, so the payload holds the final ids and links. The originator is passed
  // along with it.
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_PP_PARAMS, words[0], words[1], words[2], words[3],
              words[4], pp, sizeof *pp);
  if (dev_rv == RV_OK)
    check_pp_moved(*pp, dev_add, words[3], presence_before, uid_before, originator);
  // Reached only after a real change, since the unchanged case and failed additions have returned
  // before.
  qcnf_mark_changed();
  return RV_OK;
}
