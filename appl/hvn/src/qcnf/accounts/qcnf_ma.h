// Management accounts of the configuration store: up to 100 logins of the client
// interface and the web UI, each with a name, a password, an enabled flag and the
// permissions read and write. Account 0 is the built-in administrator. Calls run on the
// caller's thread under the store's data mutex "qcnfs"; every change is announced
// through NH in group QCNF_HVN_ACCOUNT_PARAMS.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qcnf_core.h"

constexpr int QCNF_MAX_HVN_ACCOUNTS = 100;
constexpr int QCNF_HVN_ACCOUNT_NAME_CHARS = 32;
constexpr size_t QCNF_HVN_ACCOUNT_TEXT_SIZE = 65;  // name, password, oldpassword fields
constexpr const char QCNF_HVN_ADMIN_NAME[] = "hvn";

// Account flags. Bits 0..3 are kept in the file; bits 30 and 31 are set by the caller
// of a change and never stored in the file.
enum : uint32_t {
  QCNF_HVN_ACCOUNT_ENABLED = 0x1,
  // The account must choose a new password at its next login (the administrator: it still has
  // its first password).
  QCNF_HVN_ACCOUNT_INITIAL_PASSWORD = 0x2,
  QCNF_HVN_ACCOUNT_FILE_FLAGS = 0xF,
  QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD = 0x40000000,  // `oldpassword` must match
  QCNF_HVN_ACCOUNT_SET_PASSWORD = 0x80000000,         // `password` is to be checked and set
};

// Permission bits; other bits are kept and returned as given.
enum : uint32_t {
  QCNF_HVN_PERMISSION_READ = 0x2,
  QCNF_HVN_PERMISSION_WRITE = 0x4,
};

// Modification flags of word 0 of the account notifications.
enum : uint32_t {
  QCNF_MOD_HVN_ACCOUNT_ADDED = 0x1,
  QCNF_MOD_HVN_ACCOUNT_DELETED = 0x2,
  QCNF_MOD_HVN_ACCOUNT_NAME = 0x4,
  QCNF_MOD_HVN_ACCOUNT_PASSWORD = 0x8,
  QCNF_MOD_HVN_ACCOUNT_ENABLED = 0x10,
  QCNF_MOD_HVN_ACCOUNT_PERMISSION = 0x20,
  QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE = 0x40,  // QCNF_HVN_ACCOUNT_INITIAL_PASSWORD
};

struct QcnfHvnAccount_t {
  int32_t id;            // 0..99; -1 = free slot; assigned by the add
  uint32_t flags;        // QCNF_HVN_ACCOUNT_*
  uint32_t permissions;  // QCNF_HVN_PERMISSION_*; never 0
  char name[65];         // 1..32 ASCII characters, unique (exact comparison)
  char password[65];     // at most 64 ASCII bytes; enciphered in the file
  char oldpassword[65];  // the current password given with a change; never stored
};

// Number of configured accounts (read without the mutex).
int qcnf_get_num_hvn_account();
// Copies configured accounts from id start upwards (free slots skipped) into out, which
// is first zeroed for count records; returns the number copied. 0 for a NULL out, a
// start outside 0..99 or a count outside 0..100.
int qcnf_get_hvn_account(QcnfHvnAccount_t* out, int start, int count);
// The record's id must be -1; the new id is written back into it (also when a check
// refuses the record). The check may add the read permission to the caller's record.
[[nodiscard]] CnfRetValue qcnf_add_hvn_account(QcnfHvnAccount_t* account, XqId_t originator);
// Takes over the enabled bit, the must-change bit, the permissions, the name and, with
// QCNF_HVN_ACCOUNT_SET_PASSWORD, the password; a new password given with the old one
// verified clears the must-change bit. RV_NO_CHANGE when nothing differs; on success the
// stored record is copied back into the caller's.
[[nodiscard]] CnfRetValue qcnf_chg_hvn_account(QcnfHvnAccount_t* account, XqId_t originator);
[[nodiscard]] CnfRetValue qcnf_del_hvn_account(int id, XqId_t originator);
// Login check of the client interface and the web UI: the permissions word of the
// enabled account whose name equals account->name exactly and whose password equals
// account->password, else 0 (refused). The password comparison takes the same time
// whatever the texts hold.
[[nodiscard]] uint32_t qcnf_check_access_hvn_account(const QcnfHvnAccount_t* account);
// Activation of an uploaded configuration file: writes the current administrator's MA
// line (ending "\r\n") into line unless the administrator still has its initial
// password; returns 1 when the line was written, else 0 (the line is left alone).
[[nodiscard]] int qcnf_int_patch_hvn_account(char* line, size_t size);

// Start-up default: every slot free.
void clear_hvn_accounts();
// The built-in administrator as the only account, with the installation's initial
// password (factory step when there is no usable configuration file).
void set_default_hvn_account();

// The MA block of the configuration file.
class QcnfFileWriter;
class QcnfFileReader;
void write_ma_block(QcnfFileWriter& w);
int parse_ma_line(char* line, QcnfFileReader& r);
// Console sub-command "ma" of "qcnf".
int qcnf_ma_cmd(int argc, char** argv);
