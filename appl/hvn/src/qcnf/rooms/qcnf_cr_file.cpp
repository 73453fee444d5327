// The CONF block of the configuration file and the rooms' part of the number check.
#include <cstring>

#include "qcnf_bf.h"
#include "qcnf_columns.h"
#include "qcnf_cr.h"
#include "qcnf_file.h"
#include "qcnf_util.h"

namespace {

// Writes conference rooms as CONF lines, reads such lines back into slots, and searches the rooms
// by number. Block writer and record writer share write_room, whose column order the parser
// repeats, so a column has to change in both. Slots are read through conf_room_slot and filled
// through qcnf_cr_load. The constant is the password column's width: 2 * 65 - 2 = 128, two
// characters per byte without the terminator.
constexpr int kPasswordDigits = 2 * static_cast<int>(sizeof(QcnfConfRoom_t::sippassword)) - 2;

}  // namespace

namespace {

void write_room(QcnfFileWriter& w, const QcnfConfRoom_t& r) {
  w.put("CONF|%3d|%3u|%3u|%10ld", r.id, r.idsec, r.cvnid, static_cast<long>(r.timestamp));
  w.text(r.name, QCNF_CONF_ROOM_NAME_CHARS);
  w.text(r.number, QCNF_CONF_ROOM_NUMBER_CHARS);
  w.text(r.sipuser, QCNF_CONF_ROOM_SIP_USER_CHARS);
  char pw[kPasswordDigits + 1];
  // An empty password becomes 128 blanks, so the column keeps its width and the parser can tell it
  // by the leading blank.
  if (r.sippassword[0] == '\0') {
    memset(pw, ' ', kPasswordDigits);
    pw[kPasswordDigits] = '\0';
  } else {
    qcnf_util_encrypt_field(nullptr, 0, r.sippassword, sizeof r.sippassword, pw);
  }
  w.put("|%s|%5u|%5u\r\n", pw, r.portf, r.portc);
}

}  // namespace

void qcnf_cr_write_block(QcnfFileWriter& w) {
  // With no rooms the block is left out altogether, header included.
  if (qcnf_get_num_conf_room() == 0) return;
  w.header("    |id |ids|cvn|%-10s|%-*s|%-*s|%-*s|%-*s|portf|portc\r\n", "timestamp",
           QCNF_CONF_ROOM_NAME_CHARS, "name", QCNF_CONF_ROOM_NUMBER_CHARS, "number",
           QCNF_CONF_ROOM_SIP_USER_CHARS, "sip user", kPasswordDigits, "sip passwd");
  for (int id = 0; id < QCNF_MAX_CONF_ROOMS; ++id)
    if (const QcnfConfRoom_t* r = conf_room_slot(id)) write_room(w, *r);
  w.end_block();
}

void qcnf_cr_write_records(QcnfFileWriter& w, const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    if (const QcnfConfRoom_t* r = conf_room_slot(static_cast<int>(id)))
      write_room(w, *r);
    else
      w.put("%s|R|%u\r\n", QCNF_PP_ERASE_TAG, id);
  }
}

int qcnf_int_parse_conf_room(char* line, QcnfFileReader& r) {
  // 0 tells the caller that the line is not a CONF line; nothing has been consumed yet.
  if (strncmp(line, "CONF|", 5) != 0) return 0;
  // Zeroed so that sippassword stays empty when the password column is blank and decryption is
  // skipped.
  QcnfConfRoom_t room{};
  QcnfColumns col(line + 5);
  uint32_t id = 0, cvn = 0, portf = 0, portc = 0;
  if (!col.uint(0, QCNF_MAX_CONF_ROOMS - 1, &id))
    return r.drop("CONF", "id not a number within 0..599");
  if (!col.uint(0, UINT32_MAX, &room.idsec)) return r.drop("CONF", "secondary id not a number");
  if (!col.uint(0, QCNF_SITE_ID_MAX, &cvn))
    return r.drop("CONF", "cvn id not a number within 0..500");
  if (!col.int32(&room.timestamp)) return r.drop("CONF", "time stamp not a number");
  if (!col.text(room.name, sizeof room.name) || !col.text(room.number, sizeof room.number) ||
      !col.text(room.sipuser, sizeof room.sipuser))
    return r.drop("CONF", "columns missing");
  // The password column keeps its leading blank: an empty password is all blanks.
  const char* pw = nullptr;
  size_t pw_len = 0;
  if (!col.span(&pw, &pw_len)) return r.drop("CONF", "columns missing");
  // The range check comes first, so the cast to 16 bits cannot turn 65536 into an allowed 0.
  if (!col.uint(0, UINT16_MAX, &portf) || !qcnf_util_port_allowed(static_cast<uint16_t>(portf)))
    return r.drop("CONF", "fixed port not 0 or a number within 1024..65535");
  if (!col.uint(0, UINT16_MAX, &portc)) return r.drop("CONF", "port not a number within 0..65535");
  // The load overwrites without checks, so a taken slot is tested here and the first line for an
  // id wins.
  if (conf_room_slot(static_cast<int>(id)) != nullptr) return r.drop_duplicate("CONF", id);
  if (pw_len > 0 && pw[0] != ' ')
    qcnf_util_decrypt_field(nullptr, 0, pw, room.sippassword, sizeof room.sippassword);
  room.id = static_cast<int32_t>(id);
  room.cvnid = cvn;
  room.portf = static_cast<uint16_t>(portf);
  room.portc = static_cast<uint16_t>(portc);
  qcnf_cr_load(room);
  return 1;
}

// Slots are searched upwards, so the lowest matching id is returned. With prefix set, "12" finds a
// room "123" but "1234" does not; an empty number then matches the first configured room.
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
