// Per-user COA data (see qcnf_pp_coa.h). No log line carries a COA text, only its length.
#include "qcnf_pp_coa.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qcnf_pp_query.h"
#include "qcnf_pp_secret.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "spy.h"

namespace {

int key() { return qcnf_pp_log_key(); }

// Null selects qcnf_set_file_content; file_step() checks this at each call, so a replacement takes
// effect from the next store or delete.
CnfRetValue (*g_file_step)(QcnfFileContent_t*, int, XqId_t) = nullptr;

// UID 0 means the record holds no user, so a device-only or zeroed record never leads to a file
// access, whatever its flags hold.
bool flagged(const QcnfPpUsr_t& u) {
  return u.uid != 0 && (u.flags & PP_USR_ZCM_DATA_FILE_EXISTS) != 0;
}

// The bound keeps the scan inside a coa_data array that has no terminator: 4097 characters without
// a NUL count as 4096.
size_t text_length(const char* text) { return strnlen(text, QCNF_PP_COA_SIZE - 1); }

CnfRetValue read_text(const char* fn, uint32_t uid, char* text) {
  text[0] = '\0';
  int32_t length = 0;
  CnfRetValue rv = RV_NOT_FOUND;
  // The range is checked before the UID is added to the file base, so an id outside the users'
  // files is never read; UID 7 reads file 0x10009. Outside the range rv keeps its initial
  // RV_NOT_FOUND.
  if (uid >= 1 && uid <= QCNF_PP_MAX_UID)
    rv = qcnf_get_file_head(QCNF_PP_COA_FILE_BASE + uid, reinterpret_cast<uint8_t*>(text),
                            QCNF_PP_COA_SIZE - 1, &length);
  // The read is given one byte less than the buffer, which leaves room for this terminator at the
  // full 4096 bytes. After a failure it goes to index 0, so bytes of a partial read are not passed
  // on.
  text[rv == RV_OK ? length : 0] = '\0';
  // Callers cannot tell a missing file from one that failed to read: both give RV_NOT_FOUND.
  if (rv != RV_OK) rv = RV_NOT_FOUND;
  SPY_LOG(key(), SPY_FUNC, "Return from %s(uid=%d,coaData=(%zu bytes))=%d", fn,
          static_cast<int>(uid), strlen(text), rv);
  return rv;
}

// The text of a record the base getter returned: the file of a flagged user, else "".
CnfRetValue text_of(CnfRetValue base, const QcnfPpUsr_t& u, char* text) {
  // Cleared before the base result is looked at, so a failed lookup does not leave the caller's
  // old text beside the record.
  text[0] = '\0';
  if (base != RV_OK || !flagged(u)) return base;
  return read_text("get_coa_file_data", u.uid, text);
}

// The texts of a page of records; one that cannot be read is logged and left empty.
template <class Rec>
void texts_of(Rec* out, int n, const char* fn, const QcnfPpUsr_t& (*user)(const Rec&)) {
  for (int i = 0; i < n; ++i) {
    // The range getter has already delivered these records, hence the fixed RV_OK: only a flagged
    // user whose file cannot be read gets into this branch. The loop goes on, and the page's
    // record count stays as it was.
    if (text_of(RV_OK, user(out[i]), out[i].coa_data) != RV_OK)
      SPY_LOG(key(), SPY_MAJOR,
              "%s() failed: could not get COA file data for UID(%05X) / data set %d", fn,
              user(out[i]).uid, i);
  }
}

// These two accessors let texts_of() serve both record types: a combined record holds its user as
// a member, a user record is one by inheritance.
const QcnfPpUsr_t& user_of_pp(const QcnfPpCoa_t& p) { return p.usr; }
const QcnfPpUsr_t& user_of_usr(const QcnfPpCoaUsr_t& u) { return u; }

CnfRetValue file_step(QcnfFileContent_t* file) {
  return (g_file_step ? g_file_step : qcnf_set_file_content)(file, QCNF_TS_IF_CHANGED, nullptr);
}

CnfRetValue set_file(uint32_t uid, const char* text) {
  QcnfFileContent_t f{};
  f.id = QCNF_PP_COA_FILE_BASE + uid;
  snprintf(f.name, sizeof f.name, "USR-PP-Config-%u.coa", uid);
  f.length = static_cast<int32_t>(text_length(text));
  // The file structure gets a writable pointer, so the constant text is copied. The copy has no
  // terminator and must outlive the file_step() call below.
  std::vector<uint8_t> content(text, text + f.length);
  f.content = content.data();
  CnfRetValue rv = file_step(&f);
  SPY_LOG(key(), SPY_FUNC, "Return from %s(uid=%d,coaData=(%d bytes))=%d", "set_coa_file_data",
          static_cast<int>(uid), f.length, rv);
  return rv;
}

CnfRetValue delete_file(uint32_t uid) {
  SPY_LOG(key(), SPY_FUNC, "%s(uid=%d)", "del_coa_file_data", static_cast<int>(uid));
  // Length and content stay zero: the same operation that stores a file removes it when given
  // none.
  QcnfFileContent_t f{};
  f.id = QCNF_PP_COA_FILE_BASE + uid;
  CnfRetValue rv = file_step(&f);
  if (rv == RV_NOT_FOUND) rv = RV_OK;  // nothing was stored
  SPY_LOG(key(), SPY_FUNC, "Return from %s(uid=%d)=%d", "del_coa_file_data", static_cast<int>(uid),
          rv);
  return rv;
}

// A set that found nothing to change is a success too; treating it as an error would undo a valid
// request.
bool ok(CnfRetValue rv) { return rv == RV_OK || rv == RV_NO_CHANGE; }

// Takes the PP change of a failed file step back. Runs with "qcnfs" held since before the
// change, so it restores exactly what the change replaced.
void undo(const QcnfPp_t& work, bool user_existed, const QcnfPp_t& user_before,
          bool device_snapshot, const QcnfPp_t& device_before, uint32_t ts_mode,
          XqId_t originator) {
  const bool has_dev = qcnf_pp_in_use(work.dev.flags);
  CnfRetValue rv = RV_OK;
  // The user's earlier record goes back in one set. If the request named another device that
  // already existed, that device's earlier state goes in with it.
  if (user_existed) {
    QcnfPp_t back = user_before;
    if (device_snapshot) back.dev = device_before.dev;
    rv = qcnf_set_pp(&back, 0, 0, ts_mode, originator);
  } else if (has_dev && !device_snapshot) {
    QcnfPp_t both = work;  // the new pair, linked by the set
    rv = qcnf_set_pp(&both, 1, 1, ts_mode, originator);
  } else if (has_dev) {
    // The device existed: it takes its stored state back, unlinked from the new user,
    // then the new user goes.
    QcnfPp_t unlink{};
    unlink.dev = device_before.dev;
    unlink.dev.rel_type = PP_REL_UNBOUND;
    unlink.dev.uid = 0;
    unlink.usr = work.usr;
    unlink.usr.rel_type = PP_REL_UNBOUND;
    unlink.usr.ppn = 0;
    rv = qcnf_set_pp(&unlink, 0, 0, ts_mode, originator);
    QcnfPp_t user{};
    user.usr = unlink.usr;
    // The user is deleted only once the unlinking set went through, so the device is not still
    // tied to it.
    if (ok(rv)) rv = qcnf_set_pp(&user, 0, 1, ts_mode, originator);
  } else {
    QcnfPp_t user{};
    user.usr = work.usr;
    rv = qcnf_set_pp(&user, 0, 1, ts_mode, originator);
  }
  // A failed undo is only logged; the caller still returns the file step's error.
  if (!ok(rv))
    SPY_LOG(key(), SPY_MAJOR, "%s(): UID(%05X) PP change not undone (%d)", "qcnf_set_pp_coa",
            work.usr.uid, rv);
}

}  // namespace

void qcnf_pp_coa_set_file_step(CnfRetValue (*step)(QcnfFileContent_t*, int, XqId_t)) {
  g_file_step = step;
}

CnfRetValue get_coa_file_data(uint32_t uid, char* text) {
  if (text == nullptr) return RV_NOT_FOUND;
  return read_text(__func__, uid, text);
}

CnfRetValue qcnf_get_coa_file_data(uint32_t uid, char* text) {
  if (text == nullptr) return RV_NOT_FOUND;
  return read_text(__func__, uid, text);
}

CnfRetValue qcnf_get_pp_coa(QcnfPpCoa_t* pp, uint32_t ppn, uint32_t uid) {
  if (pp == nullptr) return RV_NOT_FOUND;
  QcnfLock lock;
  // The user is passed by reference and so is read only after the getter has filled it; passed by
  // value, it could be copied before the lookup ran.
  CnfRetValue rv = text_of(qcnf_get_pp(pp, ppn, uid), pp->usr, pp->coa_data);
  SPY_LOG(key(), SPY_FUNC, "Return from %s(ppn=%d,uid=%d,pPpCoa=%p)=%d", __func__,
          static_cast<int>(ppn), static_cast<int>(uid), static_cast<void*>(pp), rv);
  return rv;
}

CnfRetValue qcnf_get_pp_usr_coa(QcnfPpCoaUsr_t* usr, uint32_t uid) {
  if (usr == nullptr) return RV_NOT_FOUND;
  QcnfLock lock;
  CnfRetValue base = qcnf_get_pp_usr(usr, uid);
  // The cast limits the clearing to the inherited user part; text_of() empties the text.
  if (base != RV_OK) memset(static_cast<QcnfPpUsr_t*>(usr), 0, sizeof(QcnfPpUsr_t));
  CnfRetValue rv = text_of(base, *usr, usr->coa_data);
  SPY_LOG(key(), SPY_FUNC, "Return from %s(uid=%d,pPpCoaUsr=%p)=%d", __func__,
          static_cast<int>(uid), static_cast<void*>(usr), rv);
  return rv;
}

namespace {

// A lookup by a text key (IPEI or number) and the text of the user it finds.
CnfRetValue lookup_coa(const char* fn, const char* what, QcnfPpCoa_t* pp, const char* k,
                       CnfRetValue (*lookup)(QcnfPp_t*, const char*)) {
  if (pp == nullptr) return RV_NOT_FOUND;
  QcnfLock lock;
  CnfRetValue rv = text_of(lookup(pp, k), pp->usr, pp->coa_data);
  SPY_LOG(key(), SPY_FUNC, "Return from %s(%s=%s,pPpCoa=%p)=%d", fn, what, k ? k : "",
          static_cast<void*>(pp), rv);
  return rv;
}

}  // namespace

CnfRetValue qcnf_get_pp_by_ipei_coa(QcnfPpCoa_t* pp, const char* ipei) {
  return lookup_coa(__func__, "ipei", pp, ipei, qcnf_get_pp_by_ipei);
}

CnfRetValue qcnf_get_pp_by_number_coa(QcnfPpCoa_t* pp, const char* number) {
  return lookup_coa(__func__, "number", pp, number, qcnf_get_pp_by_number);
}

int qcnf_get_pp_range_coa(QcnfPpCoa_t* pp, uint32_t start_ppn, uint32_t start_uid, int count) {
  if (pp == nullptr || count <= 0) return 0;
  // The base getter writes QcnfPp_t records back to back, while the caller's elements are longer
  // by their text, so the records pass through a plain array.
  std::vector<QcnfPp_t> page(static_cast<size_t>(count));
  QcnfLock lock;
  int n = qcnf_get_pp_range(page.data(), start_ppn, start_uid, count);
  // Runs to count, not n: with 10 asked for and 3 found, elements 3 to 9 are overwritten too and
  // get empty texts. It must precede texts_of(), which needs the copied users.
  for (int i = 0; i < count; ++i) {
    static_cast<QcnfPp_t&>(pp[i]) = page[static_cast<size_t>(i)];
    pp[i].coa_data[0] = '\0';
  }
  texts_of(pp, n, __func__, user_of_pp);
  SPY_LOG(key(), SPY_FUNC, "Return from %s(ppnStart=%d,uidStart=%d,range=%d,pPpCoa=%p)=%d",
          __func__, static_cast<int>(start_ppn), static_cast<int>(start_uid), count,
          static_cast<void*>(pp), n);
  return n;
}

int qcnf_get_pp_usr_range_coa(QcnfPpCoaUsr_t* usr, uint32_t start_uid, int count) {
  if (usr == nullptr || count <= 0) return 0;
  std::vector<QcnfPpUsr_t> page(static_cast<size_t>(count));
  QcnfLock lock;
  int n = qcnf_get_pp_usr_range(page.data(), start_uid, count);
  for (int i = 0; i < count; ++i) {
    static_cast<QcnfPpUsr_t&>(usr[i]) = page[static_cast<size_t>(i)];
    usr[i].coa_data[0] = '\0';
  }
  texts_of(usr, n, __func__, user_of_usr);
  SPY_LOG(key(), SPY_FUNC, "Return from %s(start=%d,range=%d,pPpCoaUsr=%p)=%d", __func__,
          static_cast<int>(start_uid), count, static_cast<void*>(usr), n);
  return n;
}

CnfRetValue qcnf_set_pp_coa(QcnfPpCoa_t* pp, int del_dev, int del_usr, uint32_t ts_mode,
                            XqId_t originator) {
  if (pp == nullptr) return RV_NO_CHANGE;
  QcnfLock lock;
  // What the change may replace, for an undo.
  auto user_before = std::make_unique<QcnfPp_t>();
  auto device_before = std::make_unique<QcnfPp_t>();
  const bool user_existed =
      pp->usr.uid != 0 && qcnf_get_pp(user_before.get(), 0, pp->usr.uid) == RV_OK;
  if (!user_existed) *user_before = QcnfPp_t{};
  // Taken only for a device other than the user's present one, which user_before already holds.
  // With user 7 on device 12, a request for 12 takes none, one for 20 does if 20 exists. For a new
  // user, undo() reads a missing snapshot as a new device.
  const bool device_snapshot = pp->dev.ppn != 0 && pp->dev.ppn != user_before->dev.ppn &&
                               qcnf_get_pp(device_before.get(), pp->dev.ppn, 0) == RV_OK;
  const bool with_text = pp->coa_data[0] != '\0' && !del_usr;
  // The change is made on a copy, so a failed request leaves the caller's record untouched.
  auto work = std::make_unique<QcnfPp_t>(static_cast<const QcnfPp_t&>(*pp));
  if (with_text)
    work->usr.flags |= PP_USR_ZCM_DATA_FILE_EXISTS;
  else
    work->usr.flags &= ~PP_USR_ZCM_DATA_FILE_EXISTS;
  CnfRetValue rv = qcnf_set_pp(work.get(), del_dev, del_usr, ts_mode, originator);
  // The file step follows the set because it uses the UID in the record the set worked on; with
  // UID 0 there is no user to store a text for.
  if (ok(rv) && work->usr.uid != 0) {
    // Stays so when there is no text and the user had none before: no file is touched and the
    // set's result stands.
    CnfRetValue file = RV_NO_CHANGE;
    if (with_text)
      file = set_file(work->usr.uid, pp->coa_data);
    else if (flagged(user_before->usr))
      file = delete_file(work->usr.uid);
    if (!ok(file)) {
      undo(*work, user_existed, *user_before, device_snapshot, *device_before, ts_mode, originator);
      rv = file;
    } else if (rv == RV_NO_CHANGE) {
      rv = file;  // stored when either the record or the text was
    }
  }
  if (ok(rv)) static_cast<QcnfPp_t&>(*pp) = *work;
  SPY_LOG(key(), SPY_FUNC,
          "Return from %s(delDev=%d,delUsr=%d,timeStampMode=0x%04x,pPpCoa=%p(uid=%d,ppn=%d),"
          "pUserHandle=%p)=%d",
          __func__, del_dev, del_usr, ts_mode, static_cast<void*>(pp), pp->usr.uid,
          static_cast<int>(pp->dev.ppn), static_cast<void*>(originator), rv);
  return rv;
}
