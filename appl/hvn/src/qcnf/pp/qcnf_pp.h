// PP database of the configuration store: handset devices (by PPN) and handset users
// (by UID) in fixed tables with their counters, side tables of enciphered secrets and
// the three text indexes. Everything here is guarded by the store's data mutex "qcnfs";
// the slot-level calls below expect the caller to hold it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qcnf_limits.h"

constexpr uint32_t QCNF_PP_MAX_PERMANENT = 512;
constexpr uint32_t QCNF_PP_IN_USE = 0x80000000u;  // flags bit 31: slot in use / part present

// Relation types of device and user (file character: value + '0').
enum : int32_t { PP_REL_UNBOUND = 0, PP_REL_DYNAMIC = 20, PP_REL_FIXED = 22 };

// Device flags (the file keeps bits 0..15).
enum : uint32_t {
  PP_ENCRYPTION = 0x1,
  PP_CAP_MESSAGING = 0x2,
  PP_CAP_ENHANCED_LOCATING = 0x4,
  PP_DEV_AUTO_CREATE = 0x8,
  PP_CAP_MESSAGING_HQA = 0x40,
  PP_CAP_ZCM_PROFILE = 0x80,
  PP_DEV_SUBSCRIBE_TO_PARI_ONLY = 0x200,
  PP_DEV_ZCM_DATA_LOADED_CFG = 0x800,
};

// User flags (the file keeps bits 0..23).
enum : uint32_t {
  PP_USR_LOCATABLE = 0x1,
  PP_USR_ALLOW_LOCALIZATION = 0x2,
  PP_USR_LIVE_TRACKING = 0x4,
  PP_USR_ALLOW_MESSAGE_SEND = 0x8,
  PP_USR_EXTERNAL_USER_DATA = 0x10,
  PP_USR_AUTO_LOGOUT_ON_CHARGING = 0x100,
  PP_USR_ALLOW_DIRECTORY_SEND = 0x200,
  PP_USR_ALLOW_DIRECTORY_RECEIVE = 0x400,
  PP_USR_KEEP_LOCAL_TB = 0x800,
  PP_USR_VIP = 0x1000,
  PP_USR_REGISTER_CHECK = 0x4000,
  PP_USR_ZCM_DATA_FILE_EXISTS = 0x10000,
  PP_USR_ZCM_DATA_LOADED_CFG = 0x40000,
  PP_USR_HVN_PERMANENT = 0x80000,
  PP_USR_HOT_DESKING_SUPPORTED = 0x100000,
  PP_USR_AUTHENTICATE_LOGOUT = 0x200000,
  PP_USR_AUTH_LOGOUT_MIGRATED = 0x400000,
};

// Roaming states of a device.
enum : int32_t {
  CNF_PP_DEV_ROAMING_IDLE = 0,
  CNF_PP_DEV_ROAMING_INIT = 1,
  CNF_PP_DEV_ROAMING_ACK = 2,
  CNF_PP_DEV_ROAMING_COMPLETE = 3,
};
const char* qcnf_pp_roaming_state_name(int32_t state);

// Monitoring states of a user, in the order of QcnfPpUsr_t::monitor_state.
constexpr int QCNF_PP_MONITOR_STATES = 11;
extern const char* const qcnf_pp_monitor_state_names[QCNF_PP_MONITOR_STATES];

struct QcnfPpDev_t {
  int32_t ts;           // seconds since 1970: last change of the record
  int32_t ts_admin;     // last administrative change
  int32_t ts_subscr;    // last change of the subscription data
  int32_t ts_roaming;   // last change of the roaming data
  int32_t ts_relation;  // last change of the user link
  uint32_t ppn;         // 1..50000 (0 in an add request: assign one)
  uint32_t ppn_sec;     // 0..10000
  int32_t rel_type;
  uint16_t uid;  // linked user, 0 = none
  uint8_t modic_type;
  uint8_t subscr_state;  // 0 not subscribed, 1 subscribed, 3 subscribed and confirmed
  uint8_t location_data[6];
  char ipei[16];  // canonical 15-character text or empty
  uint8_t uak[16];
  char ac[9];  // empty or 1..8 decimal digits
  uint32_t flags;
  int32_t hw_type;
  uint8_t cvn_id[4];      // PARI of the site the handset is on, all zero = none
  uint8_t cvn_id_ack[4];  // PARI of the site that last acknowledged it
  int32_t roaming_state;
  uint8_t fixed_id[8];
  uint8_t subscr_id[8];
  // 1 on a change that ends a subscription a client asked for: the sites are to drop the
  // handset. Travels with that change's notification only; never stored.
  uint8_t subscr_reset;
};

struct QcnfPpUsr_t {
  int32_t ts;
  int32_t ts_admin;
  int32_t ts_roaming;  // last change of the user's device link
  uint16_t uid;        // 1..50000 (0 in an add request: assign one)
  uint16_t uid_sec;    // 0..10000
  int32_t rel_type;
  int32_t ppn;  // linked device, 0 = none
  uint32_t flags;
  char name[41];          // at most 20 characters
  char number[63];        // mandatory, at most 31 characters; blanks after the NUL
  char sip_user[127];     // at most 63 characters
  char sip_password[65];  // at most 32 characters
  char add_id[129];       // at most 64 characters, unique when not empty
  char sos_number[63];    // at most 31 characters
  char man_down_number[63];
  char pin[129];  // not empty, at most 64 characters
  uint8_t language;
  int32_t cf_mode;
  uint16_t cf_time;
  char cf_dest[63];
  int32_t hold_ring_back;
  uint8_t call_waiting_off;
  char hierarchy1[33];  // at most 16 characters
  char hierarchy2[33];
  char voice_mail_number[63];
  int32_t monitor_state[QCNF_PP_MONITOR_STATES];
  int32_t monitoring_mode;   // 0 off, 49 active, 64 passive
  int32_t conf_server_mode;  // 0 global, 50, 53, 57, 62
  char conf_server_uri[513];
  char credential_password[129];
  int32_t zcm_profile_id;  // 0..21
  uint16_t conf_port;
  uint16_t fixed_sip_port;   // 0 none, else 1024..65535
  int32_t icom_auto_answer;  // 0 global, 1 off, 2 on
  int32_t icom_mic_mute;
  int32_t icom_warning_tone;
  int32_t icom_barge_in;
  int32_t ppn_old;
  int32_t use_sip_user_name;
  int32_t use_sip_auth;
  char service_user_name[127];
  char service_auth_name[127];
  char service_password[65];  // not empty, at most 32 characters
  int32_t key_lock_enable;
  char key_lock_pin[5];   // exactly 4 decimal digits
  int32_t key_lock_time;  // 0, 10, 20, 30, 60, 90 or 120
};

// The unit the lookups hand out and the combined set takes; a part is present when bit 31
// of its flags is set, an absent part is all zero.
struct QcnfPp_t {
  QcnfPpDev_t dev;
  QcnfPpUsr_t usr;
};

// Enciphered forms of a user's secrets, keyed by the user's number, as the file writer
// writes them: hex digits (upper case but for texts a file gave in lower or mixed case),
// a text that fills its field without a terminator. The store keeps them packed.
struct QcnfPpSecretCache_t {
  char pin_text[256];
  char sip_password_text[128];
  char service_password_text[128];
  char key_lock_pin_text[16];
};

// Result of the slot-level calls.
enum class PpSlotResult : int {
  kOk = 0,
  kIdInvalid,    // PPN or UID outside 1..50000
  kSlotInUse,    // insert into a slot that is in use
  kNotInUse,     // change or erase of a free slot
  kIpeiInUse,    // another device holds the IPEI
  kNumberInUse,  // another user holds the number
  kAddIdInUse,   // another user holds the additional id
  kNumberEmpty,  // a user without number cannot be indexed
};
const char* pp_slot_result_name(PpSlotResult r);

// ---- tables ----
// Slot of a PPN/UID 1..50000 (in use or not), else nullptr. Slots live in memory that is
// only touched when a record is written into them.
QcnfPpDev_t* qcnf_pp_dev_slot(uint32_t ppn);
QcnfPpUsr_t* qcnf_pp_usr_slot(uint32_t uid);
QcnfPpDev_t* qcnf_pp_dev_if_used(uint32_t ppn);
QcnfPpUsr_t* qcnf_pp_usr_if_used(uint32_t uid);
// The same records to read only: nothing is copied for a save that is being written.
const QcnfPpDev_t* qcnf_pp_dev_used(uint32_t ppn);
const QcnfPpUsr_t* qcnf_pp_usr_used(uint32_t uid);
// A user's slot to read only, in use or not; nullptr when no slot of the table was ever
// written.
const QcnfPpUsr_t* qcnf_pp_usr_slot_peek(uint32_t uid);
// Asks the processor to bring a user's slot (its first `bytes`, all of it when 0) into its
// cache for writing, so that the file reader finds it there after reading on; changes
// nothing.
void qcnf_pp_usr_prefetch(uint32_t uid, size_t bytes = 0);
// The memory of a user's (a device's) slots in the tables made resident now on the calling
// thread, unless it is resident or on its way: the loader's helpers call it for the ids
// they read ahead, so that the loader's writes find it so. Touches no record; any thread,
// while the tables are mapped and not reset.
void qcnf_pp_prepare_usr(uint32_t uid);
void qcnf_pp_prepare_dev(uint32_t ppn);
inline bool qcnf_pp_in_use(uint32_t flags) { return (flags & QCNF_PP_IN_USE) != 0; }

// ---- counters ----
int qcnf_pp_usr_count();
int qcnf_pp_dev_count();
int qcnf_pp_permanent_count();
int qcnf_get_num_pp_linked();
void inc_num_pp_linked();
void dec_num_pp_linked();
void recalc_num_pp_linked();
extern uint32_t qcnf_last_uid;  // last UID assigned, starts at 1
extern uint32_t qcnf_last_ppn;  // last PPN assigned, 0 = not yet set

// Default credential (4 decimal digits) given to new users' PIN, service password and
// key-lock PIN when a request or a file line leaves them empty.
const char* qcnf_pp_default_credential();

// ---- side tables ----
// The enciphered texts are brought up to date lazily: a change only marks the entry
// stale (an emptied SIP or service password and an unsubscribed device clear their text
// at once), and the texts are enciphered when they are read: by the file writer for all
// stale entries at once (qcnf_pp_encipher_pending, one key setup per record, spread
// over threads), or by these accessors for one entry. Callers hold "qcnfs".
// Both hand out the texts in their written form in memory of the calling thread, valid
// until its next call of the same function.
const char* qcnf_pp_uak_text(uint32_t ppn);  // "" when none
const QcnfPpSecretCache_t* qcnf_pp_secret_cache(uint32_t uid);
// Which enciphered texts of a user to rebuild.
enum : unsigned {
  PP_SECRET_PIN = 0x1,
  PP_SECRET_SIP = 0x2,
  PP_SECRET_SERVICE = 0x4,
  PP_SECRET_KEY_LOCK = 0x8,
  PP_SECRET_ALL = 0xF,
};
// Marks the user's texts in `which` stale (the user must be stored in its slot).
void qcnf_pp_refresh_secrets(const QcnfPpUsr_t& usr, unsigned which);
// The texts a change from `before` to `after` makes stale.
unsigned qcnf_pp_secrets_changed(const QcnfPpUsr_t& before, const QcnfPpUsr_t& after);
// Marks the device's UAK text stale, or clears it while subscr_state is 0.
void qcnf_pp_refresh_uak(const QcnfPpDev_t& dev);
// Enciphers every stale text; called by the file writer before the PP lines, with "qcnfs"
// held. Returns the number of records enciphered.
int qcnf_pp_encipher_pending();
// The same for the devices and users of ids first..last only (a save goes over the ids
// in short holds of "qcnfs").
int qcnf_pp_encipher_pending_ids(uint32_t first, uint32_t last);
// Stale entries (users and devices) waiting for encipherment.
int qcnf_pp_pending_count();

// ---- a save's snapshot ----
// A device and a user as a save renders them, with their finished side-table texts.
struct QcnfPpSliceCopy {
  struct Dev {
    QcnfPpDev_t dev;
    char uak_text[33];
  };
  struct Usr {
    QcnfPpUsr_t usr;
    QcnfPpSecretCache_t secrets;
  };
};
// The device and the user of one id as a save's snapshot held them.
struct QcnfPpKept {
  bool dev = false, usr = false;  // in use at the snapshot
  QcnfPpSliceCopy::Dev d;
  QcnfPpSliceCopy::Usr u;
};
constexpr unsigned kPpKeptDev = 1, kPpKeptUsr = 2, kPpKeptSecrets = 4;  // a user's texts
size_t qcnf_pp_slice_count();
// With "qcnfs" held and no stale text left (qcnf_pp_encipher_pending): the records as they
// are now become the save's snapshot, which a save then reads without the mutex, id by id,
// while the records change: from now on, the first change of an id not yet released
// copies its records for the save before it changes them.
void qcnf_pp_keep_begin();
// Without the mutex: the records of `id` (of the kinds in `what`) as of the snapshot, in
// `scratch` or in the copy a change made; valid until the id's slice is released.
const QcnfPpKept& qcnf_pp_kept(uint32_t id, unsigned what, QcnfPpKept& scratch);
// Whether the slice held records of the kinds in `what` at the snapshot.
bool qcnf_pp_kept_any(size_t slice, unsigned what);
// The save is done with the slice's ids: changes no longer copy them.
void qcnf_pp_keep_release(size_t slice);
// The save is done with every id (also when it ended early).
void qcnf_pp_keep_end();
// How many ids changes have copied for the save being written (tests).
size_t qcnf_pp_kept_copies();
// Called by qcnf_pp_kept between its look at an id's state and its copy (tests).
void qcnf_pp_set_unheld_copy_hook(void (*hook)(uint32_t id));
// Loading the configuration file: the enciphered text of a device's UAK (32 hex digits)
// or of one of a user's secrets (one PP_SECRET_* bit; the hex digits of its field) as the
// file holds it, which becomes the record's side-table text. Deciphering costs one key
// setup per record, so a load deciphers nothing: the plain values are deciphered when the
// record is first needed (qcnf_pp_plain). The text itself is kept (a UAK's in upper case)
// and written by every save until its value changes: the encipherment is deterministic,
// so a text this store wrote is the one it would write again, and any other deciphers to
// the same value at the next load.
void qcnf_pp_load_uak_text(uint32_t ppn, const char* hex);
void qcnf_pp_load_secret_text(uint32_t uid, unsigned which, const char* hex, size_t len);
// The same with the text packed already (qcnf_pp_pack_text into `packed`, as the loader's
// helpers do ahead of it); hex and len are kept whole when it is in both cases.
struct QcnfPpSecretPacked;
void qcnf_pp_load_secret_packed(uint32_t uid, unsigned which, const QcnfPpSecretPacked& packed,
                                const char* hex, size_t len);
// Loading the configuration file: the reader's marks of the lines it took for a UID
// (nullptr outside 1..50000); all zero again when the PP database is emptied.
uint8_t* qcnf_pp_line_marks(uint32_t uid);
// The stored record with its plain secrets: the texts the file gave are deciphered first
// (one key setup, once). Every copy of a stored record that leaves the store and every
// comparison with a request takes the record through these; walks that only look at ids,
// links or other fields need not. Callers hold "qcnfs".
const QcnfPpDev_t& qcnf_pp_plain(const QcnfPpDev_t& slot);
const QcnfPpUsr_t& qcnf_pp_plain(const QcnfPpUsr_t& slot);

// ---- slot-level changes that keep tables, counters, side tables and indexes in step ----
// Stores a device into its free slot (ppn set): IPEI indexed, counters and UAK text.
[[nodiscard]] PpSlotResult qcnf_pp_dev_insert(const QcnfPpDev_t& dev);
// Changes the IPEI of a device in use; the old key leaves the index before the slot
// changes. An IPEI held by another device is refused and nothing changes. The UAK text,
// whose key the IPEI is, is refreshed unless the caller does that itself afterwards.
[[nodiscard]] PpSlotResult qcnf_pp_dev_set_ipei(uint32_t ppn, const char* ipei,
                                                bool refresh_uak = true);
// Changes the relation type and keeps the linked-PP counter.
[[nodiscard]] PpSlotResult qcnf_pp_dev_set_rel_type(uint32_t ppn, int32_t rel_type);
// Changes the subscription state and UAK and refreshes the UAK text.
[[nodiscard]] PpSlotResult qcnf_pp_dev_set_subscr(uint32_t ppn, uint8_t subscr_state,
                                                  const uint8_t uak[16]);
// Changes the linked user (uid) of a device in use and keeps the link index.
[[nodiscard]] PpSlotResult qcnf_pp_dev_set_uid(uint32_t ppn, uint16_t uid);
[[nodiscard]] PpSlotResult qcnf_pp_dev_erase(uint32_t ppn);

// Stores a user into its free slot (uid set). `loading` is set while the configuration
// file is read: no migration flag, the PIN texts come from the file's own lines, and the
// record's texts already end in zero bytes (the reader's columns leave them so).
[[nodiscard]] PpSlotResult qcnf_pp_usr_insert(const QcnfPpUsr_t& usr, bool loading);
[[nodiscard]] PpSlotResult qcnf_pp_usr_set_number(uint32_t uid, const char* number);
[[nodiscard]] PpSlotResult qcnf_pp_usr_set_add_id(uint32_t uid, const char* add_id);
// Sets or clears PP_USR_HVN_PERMANENT and keeps the permanent-user counter.
[[nodiscard]] PpSlotResult qcnf_pp_usr_set_permanent(uint32_t uid, bool permanent);
// Changes the linked device (ppn) of a user in use and keeps the link index.
[[nodiscard]] PpSlotResult qcnf_pp_usr_set_ppn(uint32_t uid, int32_t ppn);
[[nodiscard]] PpSlotResult qcnf_pp_usr_erase(uint32_t uid);

// Lookups through the indexes (nullptr when absent).
QcnfPpDev_t* qcnf_pp_dev_by_ipei(const char* ipei);
QcnfPpUsr_t* qcnf_pp_usr_by_number(const char* number);
QcnfPpUsr_t* qcnf_pp_usr_by_add_id(const char* add_id);
// The lowest UID other than except_uid of a user in use whose ppn names this PPN, 0 when
// none; the same for the lowest PPN of a device whose uid names this UID.
uint32_t qcnf_pp_user_naming_ppn(uint32_t ppn, uint32_t except_uid);
uint32_t qcnf_pp_device_naming_uid(uint32_t uid, uint32_t except_ppn);
// The lowest UID of a user in use without device (ppn 0) that is `from` or above, 0 when
// none.
uint32_t qcnf_pp_next_user_without_device(uint32_t from);
// Whether every index (texts and links) holds exactly the records of the tables.
bool qcnf_pp_indexes_consistent();

// Start-up part of the store's default initialisation; the tables start empty.
void qcnf_pp_init();
// Empties the whole PP database (tables back to untouched memory, indexes, counters).
void qcnf_pp_clear_all();
// The defaults step of a load: every table emptied, and the large ones take huge pages
// until qcnf_pp_loaded (the load's last step), so that filling them costs few first
// accesses; changes after the load make small pages resident.
void qcnf_pp_load_defaults();
void qcnf_pp_loaded();

// The PP part of the configuration file, called by the file writer in its block order
// with "qcnffs" and "qcnfs" held. It first enciphers every stale side-table text
// (qcnf_pp_encipher_pending), so that the PP lines read finished texts.
class QcnfFileWriter;
class QcnfFileReader;
void qcnf_pp_write_block(QcnfFileWriter& w);
// The same as the save's three steps (see QcnfFileSaveSteps): the records copied and
// rendered slice by slice in short holds, the snapshot's hold copying only the slices
// changed since, the block put together after it.
void qcnf_pp_save_prepare();
void qcnf_pp_save_snapshot();
void qcnf_pp_save_finish(QcnfFileWriter& w);
// The lines of the devices and users of these ids as they are now, in the file's own form,
// with "qcnfs" held; an id whose record is not in use gives an erase line "PPX|D|<ppn>" or
// "PPX|U|<uid>" (the journal's own lines, never in the configuration file).
void qcnf_pp_write_records(QcnfFileWriter& w, const std::vector<uint32_t>& ppns,
                           const std::vector<uint32_t>& uids);
// The parse step of the PP lines: 1 when the line is a PPD, PPU, PPUA, CF or PPCO line.
int qcnf_pp_parse_line(char* line, QcnfFileReader& r);
// The same in two steps for the loader's helpers (see QcnfFileStageSteps): the PPD, PPU and
// PPUA lines' columns read without the store, then the rest in their places in the file.
// (The slots of a staged line's id are made resident there, see qcnf_pp_prepare_usr.)
size_t qcnf_pp_stage_line(char* line, void* staged, size_t room);
int qcnf_pp_commit_line(void* staged, QcnfFileReader& r);
// After a file was read: one line naming the device IPEIs its reading rewrote.
void qcnf_pp_after_load();
