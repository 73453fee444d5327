// The MA block of the configuration file and the administrator's line of an uploaded file.
#include <cstdio>
#include <cstring>

#include "qcnf_bf.h"
#include "qcnf_file.h"
#include "qcnf_ma_int.h"
#include "qcnf_util.h"
#include "spy.h"

namespace {

constexpr int kPasswordDigits = 2 * static_cast<int>(QCNF_HVN_ACCOUNT_TEXT_SIZE) - 2;

int key() { return qcnf_get_log_module(); }

// A hexadecimal column of at most 8 digits (blanks around it allowed) up to "|" or the
// line end; false when it holds anything else.
bool parse_hex32(const char* p, uint32_t* out) {
  while (*p == ' ') ++p;
  uint32_t v = 0;
  int digits = 0;
  for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'); ++p) {
    int d = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
    v = v << 4 | static_cast<uint32_t>(d);
    ++digits;
  }
  while (*p == ' ') ++p;
  if (digits == 0 || digits > 8 || (*p != '\0' && *p != '|')) return false;
  *out = v;
  return true;
}

// Start of the column after the one at p, or NULL when the line ends first.
const char* next_column(const char* p) {
  const char* bar = p ? strchr(p, '|') : nullptr;
  return bar ? bar + 1 : nullptr;
}

bool is_password_column(const char* p) {
  int n = 0;
  while ((p[n] >= '0' && p[n] <= '9') || (p[n] >= 'A' && p[n] <= 'F')) ++n;
  const char* rest = p + n;
  while (*rest == ' ') ++rest;
  return n == kPasswordDigits && (*rest == '\0' || *rest == '|');
}

}  // namespace

int format_ma_line(const QcnfHvnAccount_t& a, char* out, size_t size) {
  char name[2 * QCNF_HVN_ACCOUNT_TEXT_SIZE];
  qcnf_util_escape_field(a.name, name, sizeof name);
  char password[kPasswordDigits + 1];
  qcnf_util_encrypt_field(nullptr, 0, a.password, sizeof a.password, password);
  return snprintf(out, size, "MA|%3d|%08x|%08x|%*s|%s\r\n", a.id,
                  a.flags & QCNF_HVN_ACCOUNT_FILE_FLAGS, a.permissions,
                  qcnf_util_column_width(name, QCNF_HVN_ACCOUNT_NAME_CHARS), name, password);
}

void write_ma_block(QcnfFileWriter& w) {
  w.header("  |id |flags   |permiss |%-*s|%-*s\r\n", QCNF_HVN_ACCOUNT_NAME_CHARS, "name",
           kPasswordDigits, "password");
  for (int id = 0; id < QCNF_MAX_HVN_ACCOUNTS; ++id) {
    const QcnfHvnAccount_t* a = hvn_account_slot(id);
    if (a == nullptr) continue;
    int n = format_ma_line(*a, w.line(), QCNF_LINE_SIZE);
    w.write(w.line(), static_cast<size_t>(n));
  }
  w.end_block();
}

int parse_ma_line(char* line, QcnfFileReader& r) {
  if (strncmp(line, "MA|", 3) != 0) return 0;
  QcnfHvnAccount_t a{};
  uint32_t id = 0;
  const char* p = line + 3;
  if (!qcnf_util_parse_uint(p, 0, QCNF_MAX_HVN_ACCOUNTS - 1, &id))
    return r.drop("MA", "id not a number within 0..99");
  const char* flags = next_column(p);
  const char* permissions = next_column(flags);
  const char* name = next_column(permissions);
  if (name == nullptr) return r.drop("MA", "columns missing");
  if (!parse_hex32(flags, &a.flags) || !parse_hex32(permissions, &a.permissions))
    return r.drop("MA", "flags or permissions not hexadecimal");
  const char* name_end = nullptr;
  qcnf_util_unescape_field(name, &name_end, a.name, sizeof a.name);
  if (name_end == nullptr) return r.drop("MA", "columns missing");
  const char* password = name_end + 1;
  // Every written line carries the whole enciphered field; a damaged one would give the
  // account an unknown or empty password.
  if (!is_password_column(password)) return r.drop("MA", "password column damaged");
  // The first line of an id is kept: a later one, such as another account's line whose
  // id was damaged into the administrator's, never replaces an account.
  if (hvn_account_slot(static_cast<int>(id)) != nullptr) return r.drop_duplicate("MA", id);
  qcnf_util_decrypt_field(nullptr, 0, password, a.password, sizeof a.password);
  a.id = static_cast<int32_t>(id);
  a.flags &= QCNF_HVN_ACCOUNT_FILE_FLAGS;
  hvn_account_load(a);
  SPY_LOG(key(), SPY_INFO, "parsed hvn account id[%d]", a.id);
  return 1;
}

int qcnf_int_patch_hvn_account(char* line, size_t size) {
  QcnfLock lock;
  const QcnfHvnAccount_t* admin = hvn_account_slot(0);
  if (admin == nullptr || (admin->flags & QCNF_HVN_ACCOUNT_INITIAL_PASSWORD) || line == nullptr) {
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
            "%s(): hvn admin account not patched, contains still default value", __func__);
    return 0;
  }
  SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG, "%s(): patch hvn admin account to current settings",
          __func__);
  char own[QCNF_LINE_SIZE];
  int n = format_ma_line(*admin, own, sizeof own);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    SPY_LOG(key(), SPY_MINOR, "%s(): line buffer too small (%zu bytes)", __func__, size);
    return 0;
  }
  memcpy(line, own, static_cast<size_t>(n) + 1);
  return 1;
}
