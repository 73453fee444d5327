// Conference rooms of the configuration store: 600 slots indexed by room id, at most 100
// rooms per site. Calls run on the caller's thread under the store's data mutex "qcnfs";
// every change is announced through NH in group QCNF_CONF_ROOM_PARAMS.
#pragma once
#include <cstdint>
#include <vector>

#include "qcnf_core.h"
#include "qcnf_limits.h"

constexpr uint32_t QCNF_SITE_ID_MAX = 500;  // sites (CVN) 1..500
constexpr int QCNF_MAX_CONF_ROOMS_PER_CVN = 100;
constexpr int QCNF_CONF_ROOM_NAME_CHARS = 20;
constexpr int QCNF_CONF_ROOM_NUMBER_CHARS = 31;
constexpr int QCNF_CONF_ROOM_SIP_USER_CHARS = 63;
constexpr int QCNF_CONF_ROOM_SIP_PASSWORD_CHARS = 32;

// Modification flags of word 0 of the room notifications.
enum : uint32_t {
  QCNF_MOD_CONF_ROOM_ADDED = 0x1,
  QCNF_MOD_CONF_ROOM_DELETED = 0x2,
  QCNF_MOD_CONF_ROOM_IDSEC = 0x8,
  QCNF_MOD_CONF_ROOM_CVNID = 0x10,
  QCNF_MOD_CONF_ROOM_TIMESTAMP = 0x20,
  QCNF_MOD_CONF_ROOM_NAME = 0x40,
  QCNF_MOD_CONF_ROOM_NUMBER = 0x80,
  QCNF_MOD_CONF_ROOM_SIP_USER = 0x100,
  QCNF_MOD_CONF_ROOM_SIP_PASSWORD = 0x200,
  QCNF_MOD_CONF_ROOM_PORTC = 0x400,
  QCNF_MOD_CONF_ROOM_PORTF = 0x800,
};

struct QcnfConfRoom_t {
  int32_t id;            // 0..599; -1 = free slot
  uint32_t idsec;        // the room's id on its site
  uint32_t cvnid;        // site 1..500, 0 = not assigned
  char number[63];       // 1..31 characters, unique among rooms and users
  char name[41];         // at most 20 characters
  char sipuser[127];     // at most 63 characters
  char sippassword[65];  // at most 32 characters; enciphered in the file
  uint16_t portc;        // calculated SIP port
  uint16_t portf;        // fixed SIP port: 0 none, else 1024..65535
  int32_t timestamp;     // seconds since 1970
};

int qcnf_get_num_conf_room();
[[nodiscard]] CnfRetValue qcnf_get_conf_room(QcnfConfRoom_t* cr, int id);
int qcnf_get_conf_room_range(QcnfConfRoom_t* cr, int start, int count);
// The array holds 100 records for a site 1..500 and 600 for site 0 (unassigned rooms).
int qcnf_get_conf_room_cvn(QcnfConfRoom_t* cr, uint32_t cvnid);
[[nodiscard]] CnfRetValue qcnf_get_conf_room_by_number(QcnfConfRoom_t* cr, const char* number);
// id -1 takes the lowest free slot; the id is written back into the caller's record.
[[nodiscard]] CnfRetValue qcnf_add_conf_room(QcnfConfRoom_t* cr, XqId_t originator);
// Only a new time stamp is written back into the caller's record.
[[nodiscard]] CnfRetValue qcnf_chg_conf_room(QcnfConfRoom_t* cr, int ts_mode, XqId_t originator);
[[nodiscard]] CnfRetValue qcnf_del_conf_room(int id, XqId_t originator);
// The configured room of slot id, or nullptr; callers hold "qcnfs".
const QcnfConfRoom_t* conf_room_slot(int id);

// Start-up default: every slot free.
void clear_conf_rooms();
// Loading: a complete CONF line goes into the slot of its id without checks.
void qcnf_cr_load(const QcnfConfRoom_t& room);
// The CONF block of the configuration file.
class QcnfFileWriter;
class QcnfFileReader;
void qcnf_cr_write_block(QcnfFileWriter& w);
int qcnf_int_parse_conf_room(char* line, QcnfFileReader& r);
// The store's journal: the CONF lines of these rooms, an erase line for a free slot; the
// replay frees a slot without notification. Callers hold "qcnfs".
void qcnf_cr_write_records(QcnfFileWriter& w, const std::vector<uint32_t>& ids);
void qcnf_cr_unload(int id);
// Number-check lookups over the rooms: room id with exactly this number or, with
// prefix set, whose number begins with it; -1 when none.
int qcnf_cr_room_with_number(const char* number, int prefix);
// Console sub-command "cr" of "qcnf".
int qcnf_cr_cmd(int argc, char** argv);
