// Reading the PP database (see qcnf_pp_query.h). Every query copies under "qcnfs".
#include "qcnf_pp_query.h"

#include <cstring>

#include "qcnf_cvn.h"
#include "qcnf_pp_index.h"
#include "qcnf_pp_secret.h"
#include "qcnf_util.h"
#include "spy.h"

namespace {

int key() { return qcnf_pp_log_key(); }

// The ids run to 50000 for devices and for users, so even a database of 50000 devices and 50000
// unlinked users fits one page of this size. The limit also bounds the size that qcnf_get_pp_range
// clears in the caller's buffer.
constexpr int kMaxRange = 100000;

// The linked record of a device or user, when it exists.
const QcnfPpUsr_t* linked_user(const QcnfPpDev_t& d) { return qcnf_pp_usr_used(d.uid); }
// The test comes before the cast, so a ppn of 0 or below gives null instead of turning into a huge
// unsigned id. linked_user has no such test: its callers look at uid 0 themselves, because "no
// partner" and "partner missing" are answered differently.
const QcnfPpDev_t* linked_device(const QcnfPpUsr_t& u) {
  return u.ppn > 0 ? qcnf_pp_dev_used(static_cast<uint32_t>(u.ppn)) : nullptr;
}

// Copies the records in use from start upwards (ids start..max) into out.
template <class Rec, const Rec* (*if_used)(uint32_t), uint32_t kMax>
int copy_range(Rec* out, uint32_t start, int count) {
  // These exits come before the clearing, so the buffer keeps its old content when 0 is returned
  // here.
  if (out == nullptr || count <= 0 || start > kMax) return 0;
  memset(out, 0, sizeof(Rec) * static_cast<size_t>(count));
  // Held over the whole walk, so one page shows a single state of the table. Between two pages
  // records may come and go.
  QcnfLock lock;
  int n = 0;
  // Id 0 is no record, so a start of 0 means 1. With ids 3, 7 and 9 in use, start 0 and count 2
  // copy 3 and 7 and return 2; the next page then starts at 8.
  for (uint32_t id = start < 1 ? 1 : start; id <= kMax && n < count; ++id)
    if (const Rec* r = if_used(id)) out[n++] = qcnf_pp_plain(*r);
  return n;
}

}  // namespace

// The callers here first log which ids are involved at their own level; this fixed line adds the
// event-log entry.
void qcnf_pp_inconsistent() {
  SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG, "PP user/device data are inconsistent");
}

// Goes from text to the five binary bytes and back, so different spellings of one IPEI end in the
// same text and can be compared byte by byte. A null text is checked like an empty one. On any
// other code than RV_OK, out is not written and must not be read.
CnfRetValue qcnf_pp_canonical_ipei(const char* text, char out[16]) {
  char copy[16] = {};
  // Copies at most 15 characters; the sixteenth byte stays zero from the initialisation and
  // terminates a text that was cut.
  if (text) strncpy(copy, text, sizeof copy - 1);
  uint8_t bytes[5];
  CnfRetValue rv = cnf_ipei_2_hex(copy, bytes);
  if (rv == RV_OK) qcnf_util_ipei_to_text(out, bytes);
  return rv;
}

// ---- single records ----
CnfRetValue qcnf_get_pp_dev(QcnfPpDev_t* dev, uint32_t ppn) {
  SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X)", __func__, ppn);
  if (dev == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): called with NULL pointer", __func__);
    return RV_NOT_FOUND;
  }
  // The pointer found below leads into the table itself, so the record has to be copied out before
  // this lock ends. On failure *dev keeps its old content.
  QcnfLock lock;
  const QcnfPpDev_t* d = qcnf_pp_dev_used(ppn);
  if (d == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): PPN(%05X) does not exist", __func__, ppn);
    return RV_NOT_FOUND;
  }
  *dev = qcnf_pp_plain(*d);
  return RV_OK;
}

CnfRetValue qcnf_get_pp_usr(QcnfPpUsr_t* usr, uint32_t uid) {
  QcnfLock lock;
  const QcnfPpUsr_t* u = qcnf_pp_usr_used(uid);
  if (u == nullptr) return RV_NOT_FOUND;
  if (usr) *usr = qcnf_pp_plain(*u);
  return RV_OK;
}

// Arguments are rejected before the buffer is cleared, so those failures leave *pp untouched,
// while an id that is not in use leaves it all zero. Whichever record was asked for is copied
// before its link is followed, so a missing partner costs only the other half of the answer.
CnfRetValue qcnf_get_pp(QcnfPp_t* pp, uint32_t ppn, uint32_t uid) {
  if (pp == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s() pp == NULL", __func__);
    return RV_NOT_FOUND;
  }
  if (ppn > QCNF_PP_MAX_PPN) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: PPN out of range", __func__);
    return RV_NOT_FOUND;
  }
  if (uid > QCNF_PP_MAX_UID) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: UID out of range", __func__);
    return RV_NOT_FOUND;
  }
  if (ppn == 0 && uid == 0) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: neither PPN nor UID set", __func__);
    return RV_NOT_FOUND;
  }
  if (ppn != 0 && uid != 0) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: PPN(%05X) and UID(%05X) set", __func__, ppn, uid);
    return RV_NOT_FOUND;
  }
  memset(pp, 0, sizeof *pp);
  QcnfLock lock;
  if (ppn != 0) {
    const QcnfPpDev_t* d = qcnf_pp_dev_used(ppn);
    if (d == nullptr) {
      SPY_LOG(key(), SPY_NORMAL, "%s(): PPN(%05X) does not exist", __func__, ppn);
      return RV_NOT_FOUND;
    }
    pp->dev = qcnf_pp_plain(*d);
    // Only the stored id decides here; rel_type is not consulted, whereas qcnf_get_pp_by_ipei also
    // takes PP_REL_UNBOUND as "no user".
    if (d->uid == 0) {
      SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) - no related user", __func__, ppn);
      return RV_OK;
    }
    const QcnfPpUsr_t* u = linked_user(*d);
    if (u == nullptr) {
      SPY_LOG(key(), SPY_MAJOR,
              "%s() failed: PPN(%05X) is linked to UID(%05X) which does not exist", __func__, ppn,
              d->uid);
      qcnf_pp_inconsistent();
      return RV_OK;
    }
    pp->usr = qcnf_pp_plain(*u);
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) - related user UID(%05X)", __func__, ppn, d->uid);
    return RV_OK;
  }
  const QcnfPpUsr_t* u = qcnf_pp_usr_used(uid);
  if (u == nullptr) {
    SPY_LOG(key(), SPY_NORMAL, "%s(): UID(%05X) does not exist", __func__, uid);
    return RV_NOT_FOUND;
  }
  pp->usr = qcnf_pp_plain(*u);
  // Only exactly 0 counts as "no device". A negative ppn passes this test, gets null from
  // linked_device and is reported as a broken link.
  if (u->ppn == 0) {
    SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) - no related device", __func__, uid);
    return RV_OK;
  }
  const QcnfPpDev_t* d = linked_device(*u);
  if (d == nullptr) {
    SPY_LOG(key(), SPY_MAJOR, "%s() failed: UID(%05X) is linked to PPN(%05X) which does not exist",
            __func__, uid, static_cast<unsigned>(u->ppn));
    qcnf_pp_inconsistent();
    return RV_OK;
  }
  pp->dev = qcnf_pp_plain(*d);
  SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) - related device PPN(%05X)", __func__, uid,
          static_cast<unsigned>(u->ppn));
  return RV_OK;
}

CnfRetValue qcnf_get_pp_by_ipei(QcnfPp_t* pp, const char* ipei) {
  if (pp == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): pp == NULL", __func__);
    return RV_NOT_FOUND;
  }
  if (ipei == nullptr || ipei[0] == '\0') {
    SPY_LOG(key(), SPY_MINOR, "%s(): ipei empty", __func__);
    return RV_PP_DEV_IPEI_INVALID;
  }
  char canonical[16];
  // The lookup below uses the canonical text, so the caller's spelling does not matter. The
  // detailed code of the check is replaced by the one code for an invalid IPEI.
  if (qcnf_pp_canonical_ipei(ipei, canonical) != RV_OK) {
    SPY_LOG(key(), SPY_MINOR, "%s(): ipei format invalid", __func__);
    return RV_PP_DEV_IPEI_INVALID;
  }
  memset(pp, 0, sizeof *pp);
  QcnfLock lock;
  const QcnfPpDev_t* d = qcnf_pp_dev_by_ipei(canonical);
  if (d == nullptr) {
    SPY_LOG(key(), SPY_NORMAL, "%s(): ipei '%s' not found", __func__, canonical);
    // Printed while the mutex is still held, which reading the index requires.
    if (qcnf_pp_ipei_trace) qcnf_pp_print_ipei_index();
    return RV_NOT_FOUND;
  }
  pp->dev = qcnf_pp_plain(*d);
  if (d->rel_type == PP_REL_UNBOUND || d->uid == 0) {
    SPY_LOG(key(), SPY_INFO, "%s(): ipei '%s' found PPN(%05X)/no user", __func__, canonical,
            d->ppn);
    return RV_OK;
  }
  const QcnfPpUsr_t* u = linked_user(*d);
  if (u == nullptr) {
    // The device is handed out with its user part empty, and the broken link reported.
    SPY_LOG(key(), SPY_MINOR,
            "%s(): PPN(%05X) is linked to UID(%05X) which does not exist in database", __func__,
            d->ppn, d->uid);
    qcnf_pp_inconsistent();
    return RV_OK;
  }
  pp->usr = qcnf_pp_plain(*u);
  SPY_LOG(key(), SPY_INFO, "%s(): ipei '%s' found - PPN(%05X)/UID(%05X)", __func__, canonical,
          d->ppn, d->uid);
  return RV_OK;
}

CnfRetValue qcnf_get_pp_by_number(QcnfPp_t* pp, const char* number) {
  if (pp == nullptr) return RV_NOT_FOUND;
  // Cleared before the number is looked at, so a null number also leaves an all-zero answer.
  memset(pp, 0, sizeof *pp);
  if (number == nullptr) return RV_NOT_FOUND;
  QcnfLock lock;
  const QcnfPpUsr_t* u = qcnf_pp_usr_by_number(number);
  if (u == nullptr) {
    SPY_LOG(key(), SPY_INFO, "%s(): number '%s' not found", __func__, number);
    return RV_NOT_FOUND;
  }
  // The user part is filled before the link is checked, so it is set even where a broken link ends
  // in RV_NOT_FOUND below. Callers must go by the result code, not by the buffer.
  pp->usr = qcnf_pp_plain(*u);
  unsigned ppn = static_cast<unsigned>(u->ppn);
  // rel_type and ppn have to agree. Unbound with ppn 0 is a user without device and succeeds;
  // unbound with a ppn, or bound with ppn 0, is reported as inconsistent and fails; only bound
  // with a ppn goes on to the device.
  if (u->rel_type == PP_REL_UNBOUND) {
    if (u->ppn == 0) {
      SPY_LOG(key(), SPY_INFO, "%s(): number '%s' found with no dev linked UID(%05X)", __func__,
              number, u->uid);
      return RV_OK;
    }
    SPY_LOG(key(), SPY_MAJOR, "%s(): PPN(%05X) referenced by UID(%05X): wrong link state", __func__,
            ppn, u->uid);
    qcnf_pp_inconsistent();
    return RV_NOT_FOUND;
  }
  if (u->ppn == 0) {
    SPY_LOG(key(), SPY_MAJOR, "%s(): UID(%05X): is linked but related ppn is not set", __func__,
            u->uid);
    qcnf_pp_inconsistent();
    return RV_NOT_FOUND;
  }
  const QcnfPpDev_t* d = linked_device(*u);
  if (d == nullptr) {
    SPY_LOG(key(), SPY_MAJOR,
            "%s(): PPN(%05X) referenced by UID(%05X) as linked does not exist in database",
            __func__, ppn, u->uid);
    qcnf_pp_inconsistent();
    return RV_NOT_FOUND;
  }
  pp->dev = qcnf_pp_plain(*d);
  SPY_LOG(key(), SPY_INFO, "%s(): number '%s' found with related dev UID(%05X)/PPN(%05X)", __func__,
          number, u->uid, ppn);
  return RV_OK;
}

CnfRetValue qcnf_get_pp_by_add_id(QcnfPp_t* pp, const char* add_id) {
  if (pp == nullptr) return RV_NOT_FOUND;
  // Zeroed like every other lookup: an answer's absent part is all zero.
  memset(pp, 0, sizeof *pp);
  if (add_id == nullptr) return RV_NOT_FOUND;
  QcnfLock lock;
  const QcnfPpUsr_t* u = qcnf_pp_usr_by_add_id(add_id);
  if (u == nullptr) {
    SPY_LOG(key(), SPY_INFO, "%s(): additional id '%s' not found", __func__, add_id);
    return RV_NOT_FOUND;
  }
  pp->usr = qcnf_pp_plain(*u);
  // More lenient than the lookup by number: either sign of "no device" is enough, and a
  // disagreement between rel_type and ppn is not reported.
  if (u->rel_type == PP_REL_UNBOUND || u->ppn == 0) {
    SPY_LOG(key(), SPY_NORMAL, "%s(): additional id '%s' found - UID(%05X)/no device", __func__,
            add_id, u->uid);
    return RV_OK;
  }
  const QcnfPpDev_t* d = linked_device(*u);
  if (d == nullptr) {
    SPY_LOG(key(), SPY_MAJOR,
            "%s() failed: UID(%05X) is linked to PPN(%05X) which does not exist in database",
            __func__, u->uid, static_cast<unsigned>(u->ppn));
    qcnf_pp_inconsistent();
    return RV_NOT_FOUND;
  }
  pp->dev = qcnf_pp_plain(*d);
  SPY_LOG(key(), SPY_NORMAL, "%s(): additional id '%s' found - UID(%05X)/PPN(%05X)", __func__,
          add_id, u->uid, d->ppn);
  return RV_OK;
}

// UIDs start at 1, so 0 is free to mean "none", for a null number as well.
uint32_t qcnf_get_uid_by_number(const char* number) {
  if (number == nullptr) return 0;
  QcnfLock lock;
  const QcnfPpUsr_t* u = qcnf_pp_usr_by_number(number);
  return u ? u->uid : 0;
}

// ---- pages ----
int qcnf_get_pp_dev_range(QcnfPpDev_t* devs, uint32_t start_ppn, int count) {
  int n = copy_range<QcnfPpDev_t, qcnf_pp_dev_used, QCNF_PP_MAX_PPN>(devs, start_ppn, count);
  SPY_LOG(key(), SPY_INFO, "%s(): returns %d devices", __func__, n);
  return n;
}

int qcnf_get_pp_usr_range(QcnfPpUsr_t* usrs, uint32_t start_uid, int count) {
  return copy_range<QcnfPpUsr_t, qcnf_pp_usr_used, QCNF_PP_MAX_UID>(usrs, start_uid, count);
}

// Example: user 1 has no device, device 5 is linked to user 2, device 6 has no user. Cursor (0, 0)
// with count 2 returns user 1 and then device 5 with user 2. Cursor (5, 3) passes device 5, since
// 2 is below 3, and returns device 6. Cursor (6, 1) returns 0 and ends the walk.
int qcnf_get_pp_range(QcnfPp_t* pp, uint32_t start_ppn, uint32_t start_uid, int count) {
  if (pp == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s() pp == NULL", __func__);
    return 0;
  }
  if (start_ppn > QCNF_PP_MAX_PPN) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: PPN out of range", __func__);
    return 0;
  }
  // UID 50001 is the cursor behind a device linked to UID 50000: nothing of that PPN is
  // left, the walk goes on with the next one.
  if (start_uid > QCNF_PP_MAX_UID + 1 || (start_uid == QCNF_PP_MAX_UID + 1 && start_ppn == 0)) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: UID out of range", __func__);
    return 0;
  }
  // This cursor lies behind the last possible record, device 50000 linked to UID 50000, so nothing
  // can follow.
  if (start_uid == QCNF_PP_MAX_UID + 1 && start_ppn == QCNF_PP_MAX_PPN) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: PPN out of range (after roll over from UID)", __func__);
    return 0;
  }
  // Checked before count is converted to size_t and multiplied, where a negative value would
  // become an enormous size to clear.
  if (count > kMaxRange || count < 0) {
    SPY_LOG(key(), SPY_MINOR, "%s() failed: range %d invalid", __func__, count);
    return 0;
  }
  if (count == 0) return 0;
  memset(pp, 0, sizeof *pp * static_cast<size_t>(count));
  QcnfLock lock;
  // Both totals are read under the same lock as the walk, so they stay true for its duration and
  // can serve to end it early.
  const int users = qcnf_pp_usr_count();
  const int devices = qcnf_pp_dev_count();
  int k = 0, d = 0, u = 0;
  if (start_ppn == 0) {
    // The users without device come from the link index, in UID order.
    for (uint32_t uid = qcnf_pp_next_user_without_device(start_uid); uid != 0 && u < users;
         uid = qcnf_pp_next_user_without_device(uid + 1)) {
      const QcnfPpUsr_t* usr = qcnf_pp_usr_used(uid);
      if (usr == nullptr) continue;
      SPY_LOG(key(), SPY_INFO, "%s(): found unbound UID(%05X)", __func__, uid);
      pp[k].usr = qcnf_pp_plain(*usr);
      ++u;
      // A full page returns before any device is visited. If this was the last user without
      // device, the next cursor still has start_ppn 0, finds no further user and goes on with the
      // devices from PPN 1.
      if (++k == count) return k;
    }
  }
  for (uint32_t ppn = start_ppn < 1 ? 1 : start_ppn; ppn <= QCNF_PP_MAX_PPN; ++ppn) {
    const QcnfPpDev_t* dev = qcnf_pp_dev_used(ppn);
    if (dev == nullptr) continue;
    // Applies to the cursor's own device only. With cursor (7, 41), device 7 is passed if it has
    // no user or is linked to UID 40, and delivered if it is linked to UID 41 or above. A
    // start_uid of 0 delivers it in any case.
    if (ppn == start_ppn && start_uid != 0 && (dev->uid == 0 || dev->uid < start_uid)) continue;
    const QcnfPpUsr_t* usr = nullptr;
    if (dev->uid != 0) {
      usr = linked_user(*dev);
      if (usr == nullptr) {
        // Left out and reported; the records behind it are still handed out.
        SPY_LOG(key(), SPY_MAJOR,
                "%s() failed: PPN(%05X) is linked to UID(%05X) which does not exist", __func__, ppn,
                dev->uid);
        qcnf_pp_inconsistent();
        continue;
      }
    }
    pp[k].dev = qcnf_pp_plain(*dev);
    if (usr) {
      pp[k].usr = qcnf_pp_plain(*usr);
      ++u;
    }
    ++d;
    // The second condition saves the walk over the remaining free ids once all records are out.
    // The counters cover this page only, and a device left out for its broken link is not counted,
    // so in such cases the loop runs on to the last PPN or a full page.
    if (++k == count || (d == devices && u == users)) break;
  }
  return k;
}

// ---- presence ----
int get_last_dev_presence(uint32_t ppn) {
  const QcnfPpDev_t* d = qcnf_pp_dev_used(ppn);
  if (d == nullptr) {
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) not found", "get_last_dev_presence", ppn);
    return 0;
  }
  bool roaming = d->roaming_state != CNF_PP_DEV_ROAMING_IDLE;
  SPY_LOG(key(), SPY_INFO,
          roaming ? "%s(): PPN(%05X) roaming state != idle" : "%s(): PPN(%05X) roaming state idle",
          "get_last_dev_presence", ppn);
  // Points into the device's slot, not to a copy, which is one reason why the caller must hold the
  // mutex until this function returns. The name chosen next has to follow the same condition, or
  // the log would blame the wrong field.
  const uint8_t* pari = roaming ? d->cvn_id : d->cvn_id_ack;
  const char* which = roaming ? "cvn_id" : "cvn_id_ack";
  if (qcnf_util_is_empty(pari, 4)) {
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) %s empty", "get_last_dev_presence", ppn, which);
    return 0;
  }
  QcnfCvnConnect_t cvn;
  if (qcnf_get_cvn_connect_by_dect_pari(&cvn, pari) != RV_OK) {
    SPY_LOG(key(), SPY_MINOR, "%s(): PPN(%05X) %s: %02X%02X%02X%02X no cvn connection found",
            "get_last_dev_presence", ppn, which, pari[0], pari[1], pari[2], pari[3]);
    return 0;
  }
  SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) cvn_id: %d", "get_last_dev_presence", ppn, cvn.id);
  return cvn.id;
}

// Takes the mutex and leaves the work to the helper, which qcnf_get_last_usr_presence calls
// directly because it already holds the lock.
int qcnf_get_last_dev_presence(uint32_t ppn) {
  QcnfLock lock;
  int id = get_last_dev_presence(ppn);
  if (id != 0)
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) returns cvn_id %d", __func__, ppn, id);
  else
    SPY_LOG(key(), SPY_INFO, "%s(): PPN(%05X) returns invalid cvn_id", __func__, ppn);
  return id;
}

int qcnf_get_last_usr_presence(uint32_t uid) {
  QcnfLock lock;
  const QcnfPpUsr_t* u = qcnf_pp_usr_used(uid);
  if (u == nullptr) {
    SPY_LOG(key(), SPY_NORMAL, "%s(): UID(%05X) not found", __func__, uid);
    return 0;
  }
  int id = 0;
  if (u->rel_type == PP_REL_UNBOUND || u->ppn == 0) {
    SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) no bound device", __func__, uid);
  } else {
    auto ppn = static_cast<uint32_t>(u->ppn);
    SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) bound to PPN(%05X)", __func__, uid, ppn);
    id = get_last_dev_presence(ppn);
    if (id == 0)
      SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) bound PPN(%05X) does not deliver valid cvn_id",
              __func__, uid, ppn);
    else
      SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) cvn_id: %d", __func__, uid, id);
  }
  if (id != 0)
    SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) returns cvn_id %d", __func__, uid, id);
  else
    SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X) returns invalid cvn_id", __func__, uid);
  return id;
}

// The IPEI is checked before pp, so a bad IPEI gives its own code even with a null pp. The
// canonical form serves as format check and for the final log line; which device is chosen does
// not depend on it.
CnfRetValue qcnf_find_unsubscribed_pp(QcnfPp_t* pp, const char* add_id, const char* ipei) {
  if (ipei == nullptr || ipei[0] == '\0') {
    SPY_LOG(key(), SPY_MINOR, "Searching unsubscribed PP failed: IPEI empty");
    return RV_PP_DEV_IPEI_INVALID;
  }
  char canonical[16];
  if (qcnf_pp_canonical_ipei(ipei, canonical) != RV_OK) {
    SPY_LOG(key(), SPY_MINOR, "Searching unsubscribed PP failed: Invalid IPEI '%s'", ipei);
    return RV_PP_DEV_IPEI_INVALID;
  }
  if (pp == nullptr) return RV_NOT_FOUND;
  memset(pp, 0, sizeof *pp);
  QcnfLock lock;
  // Gives the user's device only if the relation is fixed, the device exists and it has no IPEI
  // yet. A link to a missing device just disqualifies the user here, without a report.
  auto qualifies = [](const QcnfPpUsr_t& u) -> const QcnfPpDev_t* {
    if (u.rel_type != PP_REL_FIXED) return nullptr;
    const QcnfPpDev_t* d = linked_device(u);
    return d && d->ipei[0] == '\0' ? d : nullptr;
  };
  const QcnfPpUsr_t* found = nullptr;
  const QcnfPpDev_t* dev = nullptr;
  // A given additional id allows one candidate only; if that user does not qualify, the search
  // does not fall back to the users without additional id.
  if (add_id != nullptr && add_id[0] != '\0') {
    found = qcnf_pp_usr_by_add_id(add_id);
    dev = found ? qualifies(*found) : nullptr;
  } else {
    int seen = 0;
    // Stops at the first match, leaving found at that device's user, or once every user in use was
    // seen: with users 1, 4 and 9 it ends after 9 instead of running to the last UID.
    for (uint32_t uid = 1; uid <= QCNF_PP_MAX_UID && seen < qcnf_pp_usr_count() && !dev; ++uid) {
      found = qcnf_pp_usr_used(uid);
      if (found == nullptr) continue;
      ++seen;
      if (found->add_id[0] == '\0') dev = qualifies(*found);
    }
  }
  // Without a device, found may be null or a user that did not qualify, so this test must stay
  // ahead of the copies below.
  if (dev == nullptr) {
    SPY_LOG(key(), SPY_NORMAL, "No unsubscribed device found");
    return RV_NOT_FOUND;
  }
  // Nothing is marked as taken, so a repeated call delivers the same device until the records
  // change.
  pp->dev = qcnf_pp_plain(*dev);
  pp->usr = qcnf_pp_plain(*found);
  SPY_LOG(key(), SPY_NORMAL, "Deliver PPN(%05X) for use by ipei='%s'", dev->ppn, canonical);
  return RV_OK;
}
