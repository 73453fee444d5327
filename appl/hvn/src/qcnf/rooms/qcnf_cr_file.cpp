// The CONF block of the configuration file and the rooms' part of the number check.
#include <cstdlib>
#include <cstring>

#include "qcnf_bf.h"
#include "qcnf_cr.h"
#include "qcnf_file.h"
#include "qcnf_pp.h"
#include "qcnf_util.h"

namespace {

constexpr int kPasswordDigits = 2 * static_cast<int>(sizeof(QcnfConfRoom_t::sippassword)) - 2;

// An escaped text column padded to its width in characters.
void put_text(QcnfFileWriter& w, const char* text, int width) {
  char esc[2 * 128];
  qcnf_util_escape_field(text, esc, sizeof esc);
  w.put("|%*s", qcnf_util_column_width(esc, width), esc);
}

// Next column as a number; false when the line ended before it.
bool next_number(const char*& p, long* value) {
  if (p == nullptr) return false;
  char* end = nullptr;
  *value = strtol(p, &end, 10);
  const char* bar = strchr(p, '|');
  p = bar ? bar + 1 : nullptr;
  return true;
}

bool next_text(const char*& p, char* out, size_t size) {
  if (p == nullptr) return false;
  const char* end = nullptr;
  qcnf_util_unescape_field(p, &end, out, size);
  p = end ? end + 1 : nullptr;
  return true;
}

}  // namespace

void qcnf_cr_write_block(QcnfFileWriter& w) {
  if (qcnf_get_num_conf_room() == 0) return;
  w.header("    |id |ids|cvn|%-10s|%-*s|%-*s|%-*s|%-*s|portf|portc\r\n", "timestamp",
           QCNF_CONF_ROOM_NAME_CHARS, "name", QCNF_CONF_ROOM_NUMBER_CHARS, "number",
           QCNF_CONF_ROOM_SIP_USER_CHARS, "sip user", kPasswordDigits, "sip passwd");
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS; ++id) {
    const QcnfConfRoom_t* r = conf_room_slot(id);
    if (r == nullptr) continue;
    w.put("CONF|%3d|%3u|%3u|%10ld", r->id, r->idsec, r->cvnid, static_cast<long>(r->timestamp));
    put_text(w, r->name, QCNF_CONF_ROOM_NAME_CHARS);
    put_text(w, r->number, QCNF_CONF_ROOM_NUMBER_CHARS);
    put_text(w, r->sipuser, QCNF_CONF_ROOM_SIP_USER_CHARS);
    char pw[kPasswordDigits + 1];
    if (r->sippassword[0] == '\0') {
      memset(pw, ' ', kPasswordDigits);
      pw[kPasswordDigits] = '\0';
    } else {
      qcnf_util_encrypt_field(nullptr, 0, r->sippassword, sizeof r->sippassword, pw);
    }
    w.put("|%s|%5u|%5u\r\n", pw, r->portf, r->portc);
  }
  w.end_block();
}

int qcnf_int_parse_conf_room(char* line, QcnfFileReader&) {
  if (strncmp(line, "CONF|", 5) != 0) return 0;
  QcnfConfRoom_t r{};
  const char* p = line + 5;
  long id = 0, ids = 0, cvn = 0, ts = 0, portf = 0, portc = 0;
  char pw[kPasswordDigits + 1] = "";
  bool complete = next_number(p, &id) && next_number(p, &ids) && next_number(p, &cvn) &&
                  next_number(p, &ts) && next_text(p, r.name, sizeof r.name) &&
                  next_text(p, r.number, sizeof r.number) &&
                  next_text(p, r.sipuser, sizeof r.sipuser);
  // The password column keeps its leading blank: an empty password is all blanks.
  const char* pw_start = p;
  complete = complete && p != nullptr;
  if (complete) {
    qcnf_util_copy_field(p, pw, sizeof pw);
    const char* bar = strchr(p, '|');
    p = bar ? bar + 1 : nullptr;
    complete = next_number(p, &portf) && next_number(p, &portc);
  }
  if (!complete || id < 0 || id >= QCNF_MAX_CONF_ROOMS) return 1;
  if (pw_start[0] != ' ' && pw[0] != '\0')
    qcnf_util_decrypt_field(nullptr, 0, pw, r.sippassword, sizeof r.sippassword);
  r.id = static_cast<int32_t>(id);
  r.idsec = static_cast<uint32_t>(ids);
  r.cvnid = static_cast<uint32_t>(cvn);
  r.timestamp = static_cast<int32_t>(ts);
  r.portf = static_cast<uint16_t>(portf);
  r.portc = static_cast<uint16_t>(portc);
  qcnf_cr_load(r);
  return 1;
}

int qcnf_cr_room_with_number(const char* number, int prefix) {
  size_t n = strlen(number);
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS; ++id) {
    const QcnfConfRoom_t* r = conf_room_slot(id);
    if (r == nullptr) continue;
    if (prefix ? strncmp(r->number, number, n) == 0
               : strncmp(r->number, number, sizeof r->number) == 0)
      return id;
  }
  return -1;
}

namespace {

int user_has_number(const char* number) { return qcnf_pp_usr_by_number(number) != nullptr; }

// Users in UID order; the walk ends after the configured users were seen.
int32_t user_number_with_prefix(const char* prefix) {
  size_t n = strlen(prefix);
  int seen = 0;
  for (uint32_t uid = 1; uid <= QCNF_PP_MAX_UID && seen < qcnf_pp_usr_count(); ++uid) {
    const QcnfPpUsr_t* u = qcnf_pp_usr_if_used(uid);
    if (u == nullptr) continue;
    ++seen;
    if (strncmp(u->number, prefix, n) == 0) return static_cast<int32_t>(uid);
  }
  return -1;
}

}  // namespace

void qcnf_cr_set_defaults() {
  clear_conf_rooms();
  QcnfNumberOwners owners = qcnf_util_get_number_owners();
  owners.user_has_number = user_has_number;
  owners.user_number_with_prefix = user_number_with_prefix;
  owners.room_with_number = qcnf_cr_room_with_number;
  qcnf_util_set_number_owners(owners);
}
