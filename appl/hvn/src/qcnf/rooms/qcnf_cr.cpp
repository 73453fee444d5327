// Conference rooms: table, checks, changes, notifications, CONF lines and console listing.
#include "qcnf_cr.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console.h"
#include "qcnf_journal.h"
#include "qcnf_util.h"
#include "spy.h"

namespace {

// Free slots stay untouched zero memory; `used` says which slots hold a room.
QcnfConfRoom_t g_rooms[QCNF_MAX_CONF_ROOMS];
// g_count equals the number of true flags here, so a path that sets or clears a flag must adjust
// the count with it.
bool g_used[QCNF_MAX_CONF_ROOMS];
int g_count = 0;

int key() { return qcnf_get_log_module(); }

// Ids are slot indexes from 0 to QCNF_MAX_CONF_ROOMS - 1; -1, the mark for "no room", is refused.
bool id_valid(int id) { return id >= 0 && id < QCNF_MAX_CONF_ROOMS; }

// Indexes the table directly, so the id must already have passed id_valid().
void copy_out(QcnfConfRoom_t* out, int id) {
  if (g_used[id]) {
    *out = g_rooms[id];
  } else {
    // Zero is a valid id, so a merely cleared record would look like room 0; the -1 tells a free
    // slot apart.
    memset(out, 0, sizeof *out);
    out->id = -1;
  }
}

int rooms_on_cvn(uint32_t cvnid) {
  int n = 0;
  for (int i = 0; i < QCNF_MAX_CONF_ROOMS; ++i)
    if (g_used[i] && g_rooms[i].cvnid == cvnid) ++n;
  return n;
}

// 140 when the site already holds the most rooms a site may have.
bool cvn_full(uint32_t cvnid) {
  // A site cannot hold more rooms than the whole table does, so a total below the site limit
  // answers the question without a scan. With a limit of 10 and 9 rooms overall, no site can have
  // reached 10.
  if (g_count < QCNF_MAX_CONF_ROOMS_PER_CVN) {
    SPY_LOG(key(), SPY_INFO,
            "%s(): currently configured number of conf rooms in HVN (%d)is smaller than number "
            "of conf rooms allowed per CVN",
            "check_nb_conf_rooms_per_cvn", g_count);
    return false;
  }
  int n = rooms_on_cvn(cvnid);
  // The room being added or moved is not yet counted on this site, so reaching the limit already
  // means full: with a limit of 10, a count of 9 still admits one more.
  if (n >= QCNF_MAX_CONF_ROOMS_PER_CVN) {
    SPY_LOG(key(), SPY_INFO, "%s(): CVN_CON_ID(%03u) already fully configured",
            "check_nb_conf_rooms_per_cvn", cvnid);
    return true;
  }
  SPY_LOG(key(), SPY_INFO, "%s(): CVN_CON_ID(%03u) currently contains %d conf rooms",
          "check_nb_conf_rooms_per_cvn", cvnid, n);
  return false;
}

// Reads the number as a C string, so callers terminate the field first. Only "in use" keeps its
// own result; every other refusal of the helper becomes "invalid".
CnfRetValue check_number(const char* number) {
  // A control character would split the room's line in the configuration file; a
  // trailing blank is stripped by its reader, and two rooms would share one number.
  if (!qcnf_util_column_safe(number)) return RV_CONF_ROOM_NUMBER_INVALID;
  switch (qcnf_util_check_number(number, QCNF_NUM_MANDATORY | QCNF_NUM_EXACT,
                                 QCNF_CONF_ROOM_NUMBER_CHARS)) {
    case RV_OK:
      return RV_OK;
    case RV_NUMBER_IN_USE:
      return RV_CONF_ROOM_NUMBER_IN_USE;
    default:
      return RV_CONF_ROOM_NUMBER_INVALID;
  }
}

// Texts of a room line: within their limit and given back as they are by the file's
// reader (no control character, which would split the line, no blank at the end).
bool text_ok(const char* text, int max_chars) {
  // The limit counts UTF-8 characters, not bytes, so a text with multi-byte characters may take
  // more bytes than max_chars.
  return qcnf_util_utf8_len(text) <= static_cast<size_t>(max_chars) && qcnf_util_column_safe(text);
}
bool name_ok(const char* name) { return text_ok(name, QCNF_CONF_ROOM_NAME_CHARS); }
bool sip_user_ok(const char* user) { return text_ok(user, QCNF_CONF_ROOM_SIP_USER_CHARS); }

CnfRetValue check_password(const char* pw) {
  // The terminator must be found before the length is taken; without one, counting characters
  // would read past the array.
  if (memchr(pw, '\0', sizeof(QcnfConfRoom_t::sippassword)) == nullptr)
    return RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG;
  if (qcnf_util_utf8_len(pw) > static_cast<size_t>(QCNF_CONF_ROOM_SIP_PASSWORD_CHARS))
    return RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG;
  return RV_OK;
}

// Compares up to the terminator only, so leftover bytes behind it do not count as a change.
template <size_t N>
bool text_differs(const char (&a)[N], const char (&b)[N]) {
  return strncmp(a, b, N) != 0;
}

// Copies the whole array including what lies behind the terminator, then forces the last byte to
// zero so that the stored text is always terminated.
template <size_t N>
void copy_text(char (&dst)[N], const char (&src)[N]) {
  memcpy(dst, src, N);
  dst[N - 1] = '\0';
}

// The whole room travels as the payload and flags tells listeners what happened to it, so the slot
// must hold the state to be reported at the time of the call.
void notify(uint32_t signo, uint32_t flags, const QcnfConfRoom_t& room, XqId_t originator) {
  QCNF_NOTIFY(signo, originator, QCNF_CONF_ROOM_PARAMS, flags, 0, 0, 0, 0, &room, sizeof room);
}

}  // namespace

// Empties the table silently: no notification, journal entry or change mark, unlike
// qcnf_del_conf_room().
void clear_conf_rooms() {
  QcnfLock lock;
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS; ++id) {  // free slots are never touched
    if (!g_used[id]) continue;
    memset(&g_rooms[id], 0, sizeof g_rooms[id]);
    g_used[id] = false;
  }
  g_count = 0;
}

// Hands out the live slot, not a copy: a later change, delete or unload shows through the pointer.
// Out-of-range and free ids both give null.
const QcnfConfRoom_t* conf_room_slot(int id) {
  return (id_valid(id) && g_used[id]) ? &g_rooms[id] : nullptr;
}

int qcnf_get_num_conf_room() { return g_count; }

// A valid id whose slot is free still returns RV_OK, with cr->id set to -1, so callers must look
// at the id as well as the result.
CnfRetValue qcnf_get_conf_room(QcnfConfRoom_t* cr, int id) {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  if (cr == nullptr) return RV_NOT_FOUND;
  if (!id_valid(id)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): id out of range: %03d", __func__, id);
    return RV_NOT_FOUND;
  }
  QcnfLock lock;
  copy_out(cr, id);
  return RV_OK;
}

// start is a slot id, not a position among the rooms. With rooms 2, 5 and 9, start 3 and count 2
// return 5 and 9; to continue, pass the last returned id plus one.
int qcnf_get_conf_room_range(QcnfConfRoom_t* cr, int start, int count) {
  if (cr == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *cr == NULL", __func__);
    return 0;
  }
  if (!id_valid(start)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): id out of range: %03d", __func__, start);
    return 0;
  }
  if (count < 0 || count > QCNF_MAX_CONF_ROOMS) {
    SPY_LOG(key(), SPY_MINOR, "%s(): range invalid: %d", __func__, count);
    return 0;
  }
  // Clears count entries, so the caller's array must hold that many even if fewer rooms exist.
  // Unfilled entries have id 0, not -1; only the return value tells how many are real.
  memset(cr, 0, sizeof *cr * static_cast<size_t>(count));
  QcnfLock lock;
  int n = 0;
  for (int id = start; id < QCNF_MAX_CONF_ROOMS && n < count; ++id)
    if (g_used[id]) cr[n++] = g_rooms[id];
  return n;
}

int qcnf_get_conf_room_cvn(QcnfConfRoom_t* cr, uint32_t cvnid) {
  if (cr == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *cr == NULL", __func__);
    return 0;
  }
  if (cvnid > QCNF_SITE_ID_MAX) {
    SPY_LOG(key(), SPY_MINOR, "%s(): cvn connect id invalid: %03u", __func__, cvnid);
    return 0;
  }
  // Sets how many entries the caller's array must have. Site 0 needs space for the whole table,
  // because qcnf_add_conf_room() applies the site limit only to nonzero site ids.
  int room = cvnid == 0 ? QCNF_MAX_CONF_ROOMS : QCNF_MAX_CONF_ROOMS_PER_CVN;
  memset(cr, 0, sizeof *cr * static_cast<size_t>(room));
  QcnfLock lock;
  int n = 0;
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS && n < room; ++id)
    if (g_used[id] && g_rooms[id].cvnid == cvnid) cr[n++] = g_rooms[id];
  return n;
}

CnfRetValue qcnf_get_conf_room_by_number(QcnfConfRoom_t* cr, const char* number) {
  if (cr == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *cr == NULL", __func__);
    return RV_NOT_FOUND;
  }
  if (number == nullptr || number[0] == '\0') {
    SPY_LOG(key(), SPY_MINOR, "%s(): number empty", __func__);
    return RV_NOT_FOUND;
  }
  QcnfLock lock;
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS; ++id) {
    // The match is exact: "12" does not find room "123". qcnf_cr_load() stores without checks, so
    // should two rooms share a number, the lowest id is returned.
    if (g_used[id] && strncmp(g_rooms[id].number, number, sizeof g_rooms[id].number) == 0) {
      *cr = g_rooms[id];
      return RV_OK;
    }
  }
  SPY_LOG(key(), SPY_INFO, "%s(): no conf room with number '%s'", __func__, number);
  return RV_NOT_FOUND;
}

// cr is both input and output: the chosen id, the forced terminators and a filled-in time stamp
// are written back to the caller's record.
CnfRetValue qcnf_add_conf_room(QcnfConfRoom_t* cr, XqId_t originator) {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  if (cr == nullptr) return RV_NOT_FOUND;
  // Held from the search for a slot until the room is stored and announced, so no other holder of
  // the lock can take the slot or the number in between.
  QcnfLock lock;
  if (cr->id < -1 || cr->id >= QCNF_MAX_CONF_ROOMS) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - id %d invalid", cr->id);
    return RV_CONF_ROOM_ID_INVALID;
  }
  // An id of -1 asks for the lowest free slot: with 0, 1 and 3 in use, the room gets 2. Any other
  // id must name a free slot.
  if (cr->id == -1) {
    int id = 0;
    while (id < QCNF_MAX_CONF_ROOMS && g_used[id]) ++id;
    if (id == QCNF_MAX_CONF_ROOMS) {
      SPY_LOG(key(), SPY_MINOR, "adding conf room failed - already max number (%d) configured",
              QCNF_MAX_CONF_ROOMS);
      return RV_CONF_ROOM_TABLE_FULL;
    }
    // This only proposes the slot. It is taken when g_used is set further down, so a later refusal
    // leaves the table as it was.
    cr->id = id;
  } else if (g_used[cr->id]) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - id %d already in use", cr->id);
    return RV_CONF_ROOM_ID_EXISTS;
  }
  // The checks below read these fields as C strings, so they are terminated first, which cuts an
  // overlong text. The password is deliberately not cut here: a missing terminator in it is
  // refused instead.
  cr->number[sizeof cr->number - 1] = '\0';
  cr->name[sizeof cr->name - 1] = '\0';
  cr->sipuser[sizeof cr->sipuser - 1] = '\0';
  CnfRetValue rv = check_number(cr->number);
  if (rv == RV_CONF_ROOM_NUMBER_INVALID) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - number '%s' invalid", cr->number);
    return rv;
  }
  if (rv == RV_CONF_ROOM_NUMBER_IN_USE) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - number '%s' already in use", cr->number);
    return rv;
  }
  // Also taken for a control character or a trailing blank, which text_ok() refuses along with
  // excess length.
  if (!name_ok(cr->name)) {
    SPY_LOG(key(), SPY_MINOR, " adding conf room failed - name '%s' too long", cr->name);
    return RV_CONF_ROOM_NAME_TOO_LONG;
  }
  if (!sip_user_ok(cr->sipuser)) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - SIP name '%s' is invalid or too long",
            cr->sipuser);
    return RV_CONF_ROOM_SIP_NAME_INVALID;
  }
  // check_password() would return the same code for this case; testing it here only gives the log
  // its own reason.
  if (memchr(cr->sippassword, '\0', sizeof cr->sippassword) == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - SIP password is too long");
    return RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG;
  }
  if (check_password(cr->sippassword) != RV_OK) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - SIP password too many utf8 characters");
    return RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG;
  }
  if (!qcnf_util_port_allowed(cr->portf)) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - fixed SIP port invalid '%d'", cr->portf);
    return RV_CONF_ROOM_FIXED_SIP_PORT_INVALID;
  }
  if (cr->cvnid > QCNF_SITE_ID_MAX) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed - cvn connect id invalid: %03u", cr->cvnid);
    return RV_CONF_ROOM_CVN_ID_INVALID;
  }
  // Site id 0 means the room belongs to no site, so no site limit applies.
  if (cr->cvnid != 0 && cvn_full(cr->cvnid)) {
    SPY_LOG(key(), SPY_MINOR, "adding conf room failed CVN_CON_ID(%03u) already fully configured",
            cr->cvnid);
    return RV_CONF_ROOM_CVN_FULL;
  }
  // A nonzero stamp is kept as given. The new one is written into cr before the copy below, so
  // caller and table end up with the same value.
  if (cr->timestamp == 0) {  // the store's clock, through the time-stamp rule
    uint32_t stamp = 0;
    (void)qcnf_util_update_time_stamp(&stamp, reinterpret_cast<uint32_t*>(&cr->timestamp), 1,
                                      QCNF_TS_ALWAYS);
  }
  // The table is first written here, after the last check, so a refused request never leaves a
  // partly filled slot.
  g_rooms[cr->id] = *cr;
  g_used[cr->id] = true;
  ++g_count;
  qcnf_journal_touch_room(cr->id);
  const QcnfConfRoom_t& r = g_rooms[cr->id];
  SPY_LOG(key(), SPY_NORMAL,
          "Conference Room added (id=%d id_sec=%u cvn_conn_id=%u name='%s' number'%s')", r.id,
          r.idsec, r.cvnid, r.name, r.number);
  notify(NH_CREATED, QCNF_MOD_CONF_ROOM_ADDED, r, originator);
  qcnf_mark_changed();
  return RV_OK;
}

namespace {

// Checks the fields of a change that differ from the stored room; logs the refusal.
CnfRetValue check_change(const QcnfConfRoom_t& req, const QcnfConfRoom_t& cur) {
  const int id = cur.id;
  // An unchanged number is skipped because the room's own number could otherwise come back as in
  // use. Skipping unchanged fields also lets a room loaded without checks be changed elsewhere
  // even if one of its old values would be refused today.
  if (text_differs(req.number, cur.number)) {
    CnfRetValue rv = check_number(req.number);
    if (rv == RV_CONF_ROOM_NUMBER_INVALID)
      SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing failed - number '%s' invalid", id,
              req.number);
    if (rv == RV_CONF_ROOM_NUMBER_IN_USE)
      SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing failed - number '%s' already in use", id,
              req.number);
    if (rv != RV_OK) return rv;
  }
  if (text_differs(req.name, cur.name) && !name_ok(req.name)) {
    SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing failed - name '%s' too long", id, req.name);
    return RV_CONF_ROOM_NAME_TOO_LONG;
  }
  if (text_differs(req.sipuser, cur.sipuser) && !sip_user_ok(req.sipuser)) {
    SPY_LOG(key(), SPY_MINOR,
            "CONF_ROOM(%04d) changing failed - SIP name '%s' is invalid or too long", id,
            req.sipuser);
    return RV_CONF_ROOM_SIP_NAME_INVALID;
  }
  // Compares the full array, so bytes behind the terminator count for this check; take_text()
  // still ignores them when deciding whether the password changed.
  if (memcmp(req.sippassword, cur.sippassword, sizeof req.sippassword) != 0) {
    if (memchr(req.sippassword, '\0', sizeof req.sippassword) == nullptr) {
      SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing failed - SIP password is too long", id);
      return RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG;
    }
    if (check_password(req.sippassword) != RV_OK) {
      SPY_LOG(key(), SPY_MINOR,
              "CONF_ROOM(%04d) changing failed - SIP password too many utf8 characters", id);
      return RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG;
    }
  }
  if (req.portf != cur.portf && !qcnf_util_port_allowed(req.portf)) {
    SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing failed - fixed SIP port invalid '%d'", id,
            req.portf);
    return RV_CONF_ROOM_FIXED_SIP_PORT_INVALID;
  }
  // Checked only when the room moves. A room staying on a full site is itself part of that count
  // and would otherwise be refused any change.
  if (req.cvnid != cur.cvnid) {
    if (req.cvnid > QCNF_SITE_ID_MAX) {
      SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing failed - cvn connect id invalid: %03u",
              id, req.cvnid);
      return RV_CONF_ROOM_CVN_ID_INVALID;
    }
    if (cvn_full(req.cvnid)) {
      SPY_LOG(key(), SPY_MINOR,
              "CONF_ROOM(%04d) changing failed - CVN_CON_ID(%03u) already fully configured", id,
              req.cvnid);
      return RV_CONF_ROOM_CVN_FULL;
    }
  }
  return RV_OK;
}

// Appends one entry of the change list.
void note(char* list, size_t size, const char* fmt, ...) {
  size_t used = strlen(list);
  // Once the list is full, further entries are dropped; an entry that fits only partly is cut by
  // vsnprintf(). With 590 of 600 bytes used, 9 more characters and the terminator fit.
  if (used + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(list + used, size - used, fmt, ap);
  va_end(ap);
}

// Takes over a differing text field and notes it in the change list.
template <size_t N>
void take_text(char (&cur)[N], const char (&req)[N], uint32_t bit, const char* fmt, uint32_t* bits,
               char (&list)[600]) {
  if (!text_differs(req, cur)) return;
  copy_text(cur, req);
  *bits |= bit;
  // Passes the new value, so fmt must consume exactly one string. The password's format does so
  // with %.0s, which takes the argument but prints none of it.
  note(list, sizeof list, fmt, cur);
}

template <class T>
void take_number(T& cur, T req, uint32_t bit, const char* fmt, uint32_t* bits, char (&list)[600]) {
  if (req == cur) return;
  cur = req;
  *bits |= bit;
  // The cast gives the variadic call an unsigned int whatever the field's type, matching the %u in
  // the formats.
  note(list, sizeof list, fmt, static_cast<unsigned>(cur));
}

}  // namespace

// The request is a complete record, not a set of edits: any field that differs from the stored
// room is taken over, even if it is zero or empty. Callers should start from the current room and
// alter what they need.
CnfRetValue qcnf_chg_conf_room(QcnfConfRoom_t* cr, int ts_mode, XqId_t originator) {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  if (cr == nullptr) return RV_NOT_FOUND;
  if (!id_valid(cr->id)) {
    SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing conf room failed", cr->id);
    return RV_CONF_ROOM_ID_INVALID;
  }
  QcnfLock lock;
  if (!g_used[cr->id]) {
    SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) changing conf room failed - does not exist", cr->id);
    return RV_NOT_FOUND;
  }
  // Terminators are forced on a copy, so the caller's texts stay untouched; only the time stamp is
  // later handed over by pointer into cr itself.
  QcnfConfRoom_t req = *cr;
  req.number[sizeof req.number - 1] = '\0';
  req.name[sizeof req.name - 1] = '\0';
  req.sipuser[sizeof req.sipuser - 1] = '\0';
  QcnfConfRoom_t& cur = g_rooms[cr->id];
  // Every check runs before the first field is written, so a refused change leaves the stored room
  // exactly as it was.
  if (CnfRetValue rv = check_change(req, cur); rv != RV_OK) return rv;

  // bits collects the mask sent to listeners and list the matching text for the log; the take
  // functions below fill both as they update the slot.
  uint32_t bits = 0;
  char list[600] = "";
  take_number(cur.idsec, req.idsec, QCNF_MOD_CONF_ROOM_IDSEC, " sec. id=%u,", &bits, list);
  take_number(cur.cvnid, req.cvnid, QCNF_MOD_CONF_ROOM_CVNID, " CVN_CON_ID(%03u),", &bits, list);
  take_text(cur.name, req.name, QCNF_MOD_CONF_ROOM_NAME, " name='%s',", &bits, list);
  take_text(cur.number, req.number, QCNF_MOD_CONF_ROOM_NUMBER, " number='%s',", &bits, list);
  take_text(cur.sipuser, req.sipuser, QCNF_MOD_CONF_ROOM_SIP_USER, " SIP user='%s',", &bits, list);
  // The password itself never goes into the log.
  take_text(cur.sippassword, req.sippassword, QCNF_MOD_CONF_ROOM_SIP_PASSWORD, " sip password,%.0s",
            &bits, list);
  take_number(cur.portf, req.portf, QCNF_MOD_CONF_ROOM_PORTF, " sip port fixed=%u,", &bits, list);
  take_number(cur.portc, req.portc, QCNF_MOD_CONF_ROOM_PORTC, " sip port calculated=%u,", &bits,
              list);
  // A new secondary id alone is the site's bookkeeping, not a change of the room.
  bool counts = (bits & ~QCNF_MOD_CONF_ROOM_IDSEC) != 0;
  if (qcnf_util_update_time_stamp(reinterpret_cast<uint32_t*>(&cr->timestamp),
                                  reinterpret_cast<uint32_t*>(&cur.timestamp), counts,
                                  static_cast<QcnfTimeStampMode>(ts_mode))) {
    bits |= QCNF_MOD_CONF_ROOM_TIMESTAMP;
    note(list, sizeof list, " time stamp");
  }
  // A change of the secondary id alone gets past this test, since its bit is set: it is logged,
  // journalled and announced although it did not count for the time stamp.
  if (bits == 0) {
    SPY_LOG(key(), SPY_INFO, "CONF_ROOM(%04d) no change", cur.id);
    return RV_NO_CHANGE;
  }
  SPY_LOG(key(), SPY_NORMAL, "CONF_ROOM(%04d) changed:%s", cur.id, list);
  qcnf_journal_touch_room(cur.id);
  notify(NH_MODIFIED, bits, cur, originator);
  qcnf_mark_changed();
  return RV_OK;
}

CnfRetValue qcnf_del_conf_room(int id, XqId_t originator) {
  SPY_LOG(key(), SPY_INFO, "%s()", __func__);
  if (!id_valid(id)) {
    SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) deleting failed - id invalid", id);
    return RV_CONF_ROOM_ID_INVALID;
  }
  QcnfLock lock;
  if (!g_used[id]) {
    SPY_LOG(key(), SPY_MINOR, "CONF_ROOM(%04d) deleting failed - id does not exist", id);
    return RV_NOT_FOUND;
  }
  QcnfConfRoom_t& r = g_rooms[id];
  SPY_LOG(key(), SPY_NORMAL, "CONF_ROOM(%04d) deleting - name='%s', number='%s'", id, r.name,
          r.number);
  // Must come before the slot is wiped: r refers to the slot itself, so afterwards listeners would
  // receive an empty record.
  notify(NH_DELETED, QCNF_MOD_CONF_ROOM_DELETED, r, originator);
  qcnf_mark_changed();
  --g_count;
  memset(&r, 0, sizeof r);
  g_used[id] = false;
  // As in adding and changing, the journal is touched once the slot has its final state, here an
  // empty one.
  qcnf_journal_touch_room(id);
  return RV_OK;
}

// Frees a slot without notification, journal entry or change mark. An invalid or already free id
// is ignored, which keeps g_count from being lowered twice.
void qcnf_cr_unload(int id) {
  if (!id_valid(id) || !g_used[id]) return;
  --g_count;
  memset(&g_rooms[id], 0, sizeof g_rooms[id]);
  g_used[id] = false;
}

// Loading stores a complete line into the slot of its id without checks.
void qcnf_cr_load(const QcnfConfRoom_t& room) {
  if (!id_valid(room.id)) return;
  // Only a free slot raises the count. Two lines with id 7 leave one room counted, and the later
  // line replaces the earlier.
  if (!g_used[room.id]) ++g_count;
  g_rooms[room.id] = room;
  g_used[room.id] = true;
  SPY_LOG(key(), SPY_INFO, "%s(): [%4d] name='%s' number'%s'", "qcnf_int_parse_conf_room", room.id,
          room.name, room.number);
}

int qcnf_cr_cmd(int, char**) {
  console_printf("number configured conference rooms : %d\n", g_count);
  // With no rooms, the count line is the whole output; legend and table are left out.
  if (g_count == 0) return 0;
  console_printf(
      "Conference room settings:\n"
      "id    : conference room id\n"
      "id2   : secondary conference room id (valid on cvn)\n"
      "cvn   : cvn connection id\n"
      "portc : calculated SIP port\n"
      "portf : fixed SIP port\n"
      "\n");
  char head[300];
  int n = snprintf(
      head, sizeof head, " %-3s | %-3s | %-3s | %-10s | %-*s | %-*s | %-*s | portc | portf ", "id",
      "id2", "cvn", "time stamp", QCNF_CONF_ROOM_NAME_CHARS, "name", QCNF_CONF_ROOM_NUMBER_CHARS,
      "number", QCNF_CONF_ROOM_SIP_USER_CHARS, "sip user");
  console_printf("%s\n", head);
  // n is the header's length, so the dashes replace exactly its text and the terminator behind it
  // stays. head must remain larger than the header if columns are widened, as snprintf() returns
  // the uncut length.
  memset(head, '-', static_cast<size_t>(n));
  console_printf("%s\n", head);
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS; ++id) {
    if (!g_used[id]) continue;
    const QcnfConfRoom_t& r = g_rooms[id];
    // printf() pads by bytes, so each text gets a width of its own from qcnf_util_column_width()
    // to keep the columns aligned. A negative width argument means left alignment, which the -
    // flag also requests.
    console_printf(" %3d | %3u | %3u | %10ld | %-*s | %-*s | %-*s | %5u | %5u \n", r.id, r.idsec,
                   r.cvnid, static_cast<long>(r.timestamp),
                   -qcnf_util_column_width(r.name, QCNF_CONF_ROOM_NAME_CHARS), r.name,
                   -qcnf_util_column_width(r.number, QCNF_CONF_ROOM_NUMBER_CHARS), r.number,
                   -qcnf_util_column_width(r.sipuser, QCNF_CONF_ROOM_SIP_USER_CHARS), r.sipuser,
                   r.portc, r.portf);
  }
  console_printf("\n");
  return 0;
}
