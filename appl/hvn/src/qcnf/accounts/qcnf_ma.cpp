// Management accounts: table, checks, changes, notifications, login check and the console
// listing.
#include "qcnf_ma.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "qcnf_ma_int.h"
#include "qcnf_util.h"
#include "spy.h"

namespace {

// Slot i holds account i; a free slot is all zero with id -1.
QcnfHvnAccount_t g_accounts[QCNF_MAX_HVN_ACCOUNTS];
// Equals the number of slots whose id is not -1, so add, delete, load, clear and the default step
// adjust it together with the table. qcnf_get_hvn_account() ends its copy loop by it, and a count
// that is too low would cut records off.
std::atomic<int> g_count{0};  // changed under "qcnfs", read by the count getter without it

int key() { return qcnf_get_log_module(); }

bool id_valid(int id) { return id >= 0 && id < QCNF_MAX_HVN_ACCOUNTS; }
// The id indexes the table directly, so it must have passed id_valid() first. Static storage
// starts with id 0 in every slot, which counts as used until clear_hvn_accounts() or
// set_default_hvn_account() has run.
bool used(int id) { return g_accounts[id].id != -1; }

void free_slot(QcnfHvnAccount_t& a) {
  memset(&a, 0, sizeof a);
  a.id = -1;
}

// Texts of a 65-byte field: true when it ends within the field.
bool terminated(const char (&text)[QCNF_HVN_ACCOUNT_TEXT_SIZE]) {
  return memchr(text, '\0', sizeof text) != nullptr;
}

bool has_non_ascii(const char* text) { return !qcnf_util_is_ascii(text); }

// The QCNF_MOD_* bits travel in the first word, the other four are zero, and the whole record is
// attached. The record must therefore still be filled when this is called.
void notify(uint32_t signo, uint32_t flags, const QcnfHvnAccount_t& account, XqId_t originator) {
  QCNF_NOTIFY(signo, originator, QCNF_HVN_ACCOUNT_PARAMS, flags, 0, 0, 0, 0, &account,
              sizeof account);
}

// Check of an added or changed record; every refusal is logged with the operation's
// prefix. May add the read permission to the caller's record.
CnfRetValue check_hvn_account(QcnfHvnAccount_t* a, bool adding) {
  char prefix[48];
  if (adding)
    snprintf(prefix, sizeof prefix, "adding hvn account failed -");
  else
    snprintf(prefix, sizeof prefix, "[%02d] changing hvn account failed -", a->id);
  // The login check returns the permissions word and uses 0 for a refusal, so an account without
  // permissions could never log in.
  if (a->permissions == 0) {
    SPY_LOG(key(), SPY_MINOR, "%s no permissions set", prefix);
    return RV_HVN_ACCOUNT_PERMISSION_INVALID;
  }
  if (a->name[0] == '\0') {
    SPY_LOG(key(), SPY_MINOR, "%s name is empty", prefix);
    return RV_HVN_ACCOUNT_NAME_EMPTY;
  }
  // The terminator is looked for first, because the length count needs a text that ends within the
  // field. The field has room for 64 bytes, but a name of 33 characters is already refused here.
  if (!terminated(a->name) ||
      qcnf_util_utf8_len(a->name) > static_cast<size_t>(QCNF_HVN_ACCOUNT_NAME_CHARS)) {
    SPY_LOG(key(), SPY_MINOR, "%s name too long ", prefix);
    return RV_HVN_ACCOUNT_NAME_TOO_LONG;
  }
  if (has_non_ascii(a->name)) {
    SPY_LOG(key(), SPY_MINOR, "%s name '%s' contains non ascii chars", prefix, a->name);
    return RV_HVN_ACCOUNT_NAME_NOT_ASCII;
  }
  // A control character would split the account's line in the configuration file, and
  // its reader strips a blank at the end: "ops " would come back as "ops".
  if (!qcnf_util_column_safe(a->name)) {
    SPY_LOG(key(), SPY_MINOR, "%s name contains control chars or ends with a blank", prefix);
    return RV_HVN_ACCOUNT_NAME_NOT_ASCII;
  }
  // In a change without QCNF_HVN_ACCOUNT_SET_PASSWORD the password field is not looked at, so the
  // caller may leave anything in it.
  if (adding || (a->flags & QCNF_HVN_ACCOUNT_SET_PASSWORD)) {
    if (a->password[0] == '\0') {
      SPY_LOG(key(), SPY_MINOR, "%s password empty", prefix);
      return RV_HVN_ACCOUNT_PASSWORD_EMPTY;
    }
    if (!terminated(a->password)) {
      SPY_LOG(key(), SPY_MINOR, "%s password too long", prefix);
      return RV_HVN_ACCOUNT_PASSWORD_TOO_LONG;
    }
    if (has_non_ascii(a->password)) {
      SPY_LOG(key(), SPY_MINOR, "%s password contains non ascii chars", prefix);
      return RV_HVN_ACCOUNT_PASSWORD_NOT_ASCII;
    }
    char host[255];
    const bool have_host = hvn_account_host_name(host, sizeof host);
    // The old password has not been verified yet at this point. It only serves the policy as a
    // text to compare with, and an unterminated one is replaced by an empty text instead of
    // causing a refusal.
    const char* old = terminated(a->oldpassword) ? a->oldpassword : "";
    CnfRetValue rv =
        hvn_account_password_policy(a->password, a->name, old, have_host ? host : nullptr);
    if (rv != RV_OK) {
      SPY_LOG(key(), SPY_MINOR, "%s password not allowed", prefix);
      return rv;
    }
  }
  // The record's own id is skipped, so that an account can keep its name in a change. In an add,
  // the caller has already put the new id into the record, and that slot is still free.
  for (int id = 0; id < QCNF_MAX_HVN_ACCOUNTS; ++id) {
    if (id == a->id || !used(id)) continue;
    if (strncmp(g_accounts[id].name, a->name, QCNF_HVN_ACCOUNT_TEXT_SIZE) == 0) {
      SPY_LOG(key(), SPY_MINOR, "%s name equal to name of hvn account[%02d]: '%s'", prefix, id,
              a->name);
      return RV_HVN_ACCOUNT_NAME_EXISTS;
    }
  }
  // Done after the last refusal of this function, so a record refused here keeps its permissions
  // as given. Example: 0x4 (write) becomes 0x6 (read and write).
  if ((a->permissions & QCNF_HVN_PERMISSION_WRITE) &&
      !(a->permissions & QCNF_HVN_PERMISSION_READ)) {
    a->permissions |= QCNF_HVN_PERMISSION_READ;
    SPY_LOG(key(), SPY_NORMAL,
            "permission 'write' includes permission 'read' which is not set in request- set it "
            "automatically");
  }
  return RV_OK;
}

// Appends one entry of the change list.
void note(char* list, size_t size, const char* text) {
  // Appends behind whatever the list already holds. An entry that does not fit is cut by snprintf,
  // which still terminates the list; a full list is left as it is.
  size_t used_len = strlen(list);
  if (used_len + 1 < size) snprintf(list + used_len, size - used_len, "%s", text);
}

// The stored copy of a request: texts ended within their fields, no old password.
void store_copy(QcnfHvnAccount_t& dst, const QcnfHvnAccount_t& src) {
  // The flags are copied as given, request bits included; format_ma_line() masks them when
  // writing, so 0x80000001 reaches the file as 00000001.
  dst = src;
  dst.name[sizeof dst.name - 1] = '\0';
  dst.password[sizeof dst.password - 1] = '\0';
  // Without this, the old password would go out with the notifications and with the copies made by
  // qcnf_get_hvn_account().
  memset(dst.oldpassword, 0, sizeof dst.oldpassword);
}

// Works in two stages under the lock taken by qcnf_chg_hvn_account(): first every test, then a
// field by field comparison that copies what differs and collects a QCNF_MOD_* bit for it. A
// refusal therefore leaves the stored account untouched, though the caller's record may already
// have gained the read permission.
CnfRetValue chg_hvn_account(QcnfHvnAccount_t* account, XqId_t originator) {
  if (account == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "changing hvn account failed - *account == NULL");
    return RV_NOT_FOUND;
  }
  if (!id_valid(account->id)) {
    SPY_LOG(key(), SPY_MINOR, "changing hvn account failed - id out of range: %02d", account->id);
    return RV_HVN_ACCOUNT_ID_INVALID;
  }
  const int id = account->id;
  if (!used(id)) {
    SPY_LOG(key(), SPY_MINOR, "[%02d] changing hvn account failed - does not exist", id);
    return RV_HVN_ACCOUNT_ID_INVALID;
  }
  if (CnfRetValue rv = check_hvn_account(account, false); rv != RV_OK) return rv;
  QcnfHvnAccount_t& cur = g_accounts[id];
  // Only a request that sets this flag has to prove the old password; without it, the password can
  // be replaced without knowing the current one.
  if (account->flags & QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD) {
    if (account->oldpassword[0] == '\0') {
      SPY_LOG(key(), SPY_MINOR, "[%02d] changing hvn account failed - old password empty", id);
      return RV_HVN_ACCOUNT_OLD_PASSWORD_EMPTY;
    }
    if (!terminated(account->oldpassword)) {
      SPY_LOG(key(), SPY_MINOR, "[%02d] changing hvn account failed - old password too long", id);
      return RV_HVN_ACCOUNT_OLD_PASSWORD_TOO_LONG;
    }
    if (!hvn_account_text_equal(account->oldpassword, cur.password)) {
      SPY_LOG(key(), SPY_MINOR, "[%02d] changing hvn account failed - old password does not match",
              id);
      return RV_HVN_ACCOUNT_OLD_PASSWORD_WRONG;
    }
  }
  if (id == 0) {
    if (!(account->flags & QCNF_HVN_ACCOUNT_ENABLED)) {
      SPY_LOG(key(), SPY_MINOR, "[%02d] changing hvn account failed - must not be disabled", id);
      return RV_HVN_ACCOUNT_DISABLE_NOT_ALLOWED;
    }
    // The check above has already added read to a write-only request, so 0x4 arrives here as 0x6
    // and passes. Read alone, or a word with further bits, is refused for the administrator.
    if (account->permissions != (QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE)) {
      SPY_LOG(key(), SPY_MINOR, "[%02d] permission wrong", id);
      return RV_HVN_ACCOUNT_PERMISSION_INVALID;
    }
  }

  // bits tells the subscribers what changed and list tells the log. Both are filled in step, and
  // bits alone decides whether anything changed.
  uint32_t bits = 0;
  char list[128] = "";
  char* cursor = list;
  bits |= qcnf_util_update_flag(&cur.flags, account->flags, QCNF_HVN_ACCOUNT_ENABLED,
                                QCNF_MOD_HVN_ACCOUNT_ENABLED, " enabled=%s,", &cursor,
                                list + sizeof list);
  // Starts as what the request asks for; a new password chosen below can override it. The stored
  // bit is only touched once the final value is known.
  bool must_change = account->flags & QCNF_HVN_ACCOUNT_INITIAL_PASSWORD;
  if (account->permissions != cur.permissions) {
    cur.permissions = account->permissions;
    bits |= QCNF_MOD_HVN_ACCOUNT_PERMISSION;
    note(list, sizeof list, " permission,");
  }
  // The comparison stops at the terminator, so differing bytes behind it do not count as a change.
  // The check has made sure that the copied name ends within the field.
  if (strncmp(account->name, cur.name, sizeof cur.name) != 0) {
    memcpy(cur.name, account->name, sizeof cur.name);
    bits |= QCNF_MOD_HVN_ACCOUNT_NAME;
    note(list, sizeof list, " name,");
  }
  // Giving the current password again is no change, so it does not clear the must-change bit
  // either: the request's own bit then decides.
  if ((account->flags & QCNF_HVN_ACCOUNT_SET_PASSWORD) &&
      strncmp(account->password, cur.password, sizeof cur.password) != 0) {
    memcpy(cur.password, account->password, sizeof cur.password);
    bits |= QCNF_MOD_HVN_ACCOUNT_PASSWORD;
    note(list, sizeof list, " password,");  // never the password itself
    // The owner (who knew the old password) has chosen a new one: no further change is due.
    // The administrator's password changes only so.
    if ((id == 0 || (account->flags & QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD)) &&
        (cur.flags & QCNF_HVN_ACCOUNT_INITIAL_PASSWORD)) {
      must_change = false;
      if (id == 0)
        SPY_LOG(key(), SPY_NORMAL, "%s(): admin account - initial password change",
                "chg_hvn_account");
    }
  }
  // The two values differ here, so flipping the bit gives the wanted one. Example: stored 0x3,
  // request with the bit set, old password verified and a new one given: must_change is false and
  // the flags become 0x1.
  if (must_change != ((cur.flags & QCNF_HVN_ACCOUNT_INITIAL_PASSWORD) != 0)) {
    cur.flags ^= QCNF_HVN_ACCOUNT_INITIAL_PASSWORD;
    bits |= QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE;
    note(list, sizeof list,
         must_change ? " must change password=yes," : " must change password=no,");
  }
  // Returns before the notification and the change mark, so a request that alters nothing causes
  // neither, and the caller's record is not overwritten with the stored one.
  if (bits == 0) {
    SPY_LOG(key(), SPY_INFO, "[%02d] hvn account unchanged", id);
    return RV_NO_CHANGE;
  }
  SPY_LOG(key(), SPY_NORMAL, "[%02d] changed cvn account ('%s')", id, list);
  *account = cur;
  notify(NH_MODIFIED, bits, cur, originator);
  qcnf_mark_changed();
  return RV_OK;
}

// First configured account with exactly this name, or -1.
int search_hvn_account_by_name(const char* name) {
  // The name comes straight from a login request and may lack a terminator. The field size bounds
  // the comparison, and the log text below is limited to 64 characters for the same reason.
  for (int id = 0; id < QCNF_MAX_HVN_ACCOUNTS; ++id)
    if (used(id) && strncmp(g_accounts[id].name, name, QCNF_HVN_ACCOUNT_TEXT_SIZE) == 0) {
      SPY_LOG(key(), SPY_NORMAL, "%s(): [%02d] matches name '%s'", "search_hvn_account_by_name", id,
              g_accounts[id].name);
      return id;
    }
  SPY_LOG(key(), SPY_NORMAL, "%s(): no match for '%.*s'", "search_hvn_account_by_name",
          static_cast<int>(QCNF_HVN_ACCOUNT_TEXT_SIZE - 1), name);
  return -1;
}

}  // namespace

void clear_hvn_accounts() {
  QcnfLock lock;
  for (QcnfHvnAccount_t& a : g_accounts) free_slot(a);
  g_count = 0;
}

// Returns a pointer into the table, not a copy, and takes no lock itself. The record can change or
// be freed by a later call, which is why qcnf_int_patch_hvn_account() holds the lock for as long
// as it uses it.
const QcnfHvnAccount_t* hvn_account_slot(int id) {
  return (id_valid(id) && used(id)) ? &g_accounts[id] : nullptr;
}

// Stores without the checks of an add and sends no notification. An id out of range is ignored,
// and loading over a used slot replaces it without counting it twice; parse_ma_line() drops such
// duplicates beforehand.
void hvn_account_load(const QcnfHvnAccount_t& account) {
  if (!id_valid(account.id)) return;
  if (!used(account.id)) ++g_count;
  store_copy(g_accounts[account.id], account);
}

void set_default_hvn_account() {
  QcnfLock lock;
  for (QcnfHvnAccount_t& a : g_accounts) free_slot(a);
  QcnfHvnAccount_t& admin = g_accounts[0];
  admin.id = 0;
  // The initial-password bit also keeps qcnf_int_patch_hvn_account() from writing this account
  // into an uploaded file until the administrator has chosen a password.
  admin.flags = QCNF_HVN_ACCOUNT_ENABLED | QCNF_HVN_ACCOUNT_INITIAL_PASSWORD;
  admin.permissions = QCNF_HVN_PERMISSION_READ | QCNF_HVN_PERMISSION_WRITE;
  snprintf(admin.name, sizeof admin.name, "%s", QCNF_HVN_ADMIN_NAME);
  hvn_account_initial_password(admin.password);
  g_count = 1;
}

int qcnf_get_num_hvn_account() { return g_count; }

int qcnf_get_hvn_account(QcnfHvnAccount_t* out, int start, int count) {
  if (out == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *account == NULL", __func__);
    return 0;
  }
  if (!id_valid(start)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): id invalid: %02d", __func__, start);
    return 0;
  }
  if (count < 0 || count > QCNF_MAX_HVN_ACCOUNTS) {
    SPY_LOG(key(), SPY_MINOR, "%s(): range invalid: %d", __func__, count);
    return 0;
  }
  // Clears count records and not just those filled later, so out must have room for all of them.
  memset(out, 0, sizeof *out * static_cast<size_t>(count));
  QcnfLock lock;
  int n = 0;
  // Stops early once as many records are copied as exist. With accounts 0, 2 and 5, start 0 ends
  // right after 5, while start 1 copies 2 and 5, searches to the end of the table and returns 2.
  for (int id = start; id < QCNF_MAX_HVN_ACCOUNTS && n < count && n < g_count; ++id)
    if (used(id)) out[n++] = g_accounts[id];
  return n;
}

CnfRetValue qcnf_add_hvn_account(QcnfHvnAccount_t* account, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", __func__);
  QcnfLock lock;
  // Takes the lowest free id, so the id of a deleted account is given out again: with 0, 1 and 3
  // in use the new account becomes 2.
  int id = 0;
  while (id < QCNF_MAX_HVN_ACCOUNTS && used(id)) ++id;
  if (id == QCNF_MAX_HVN_ACCOUNTS) {
    SPY_LOG(key(), SPY_MINOR, "adding hvn account failed - already fully configured");
    return RV_HVN_ACCOUNT_TABLE_FULL;
  }
  if (account == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "adding hvn account failed - *account == NULL");
    return RV_NOT_FOUND;
  }
  // A refused add leaves the id in the caller's record, so the caller must set it back to -1
  // before trying again.
  if (account->id != -1) {
    SPY_LOG(key(), SPY_MINOR, "adding hvn account failed - id must not be set");
    return RV_HVN_ACCOUNT_ID_INVALID;
  }
  // Must come before the check, which skips the record's own id when it looks for an equal name.
  account->id = id;
  if (CnfRetValue rv = check_hvn_account(account, true); rv != RV_OK) return rv;
  store_copy(g_accounts[id], *account);
  ++g_count;
  SPY_LOG(key(), SPY_NORMAL, "Adding hvn account(%02d)", id);
  notify(NH_CREATED, QCNF_MOD_HVN_ACCOUNT_ADDED, g_accounts[id], originator);
  qcnf_mark_changed();
  return RV_OK;
}

CnfRetValue qcnf_chg_hvn_account(QcnfHvnAccount_t* account, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", __func__);
  QcnfLock lock;
  return chg_hvn_account(account, originator);
}

CnfRetValue qcnf_del_hvn_account(int id, XqId_t originator) {
  QcnfLock lock;
  if (!id_valid(id)) {
    SPY_LOG(key(), SPY_MINOR, "deleting hvn account failed - id out of range: %02d", id);
    return RV_HVN_ACCOUNT_ID_INVALID;
  }
  // Account 0 has to stay: the patch of an uploaded file takes the administrator's line from this
  // slot.
  if (id == 0) {
    SPY_LOG(key(), SPY_MINOR, "built in administrator must not be deleted");
    return RV_HVN_ACCOUNT_ID_INVALID;
  }
  if (!used(id)) {
    SPY_LOG(key(), SPY_MINOR, "[%02d] deleting hvn account failed - does not exist", id);
    return RV_HVN_ACCOUNT_ID_INVALID;
  }
  SPY_LOG(key(), SPY_NORMAL, "deleting hvn account(%02d)", id);
  // Sent before the slot is freed, so that the notification still carries the deleted account's
  // name and data.
  notify(NH_DELETED, QCNF_MOD_HVN_ACCOUNT_DELETED, g_accounts[id], originator);
  free_slot(g_accounts[id]);
  --g_count;
  qcnf_mark_changed();
  return RV_OK;
}

uint32_t qcnf_check_access_hvn_account(const QcnfHvnAccount_t* account) {
  SPY_LOG(key(), SPY_FUNC, "%s()", __func__);
  if (account == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *account == NULL", "check_access_hvn_account");
    return 0;
  }
  QcnfLock lock;
  int id = search_hvn_account_by_name(account->name);
  // An unknown name costs a password comparison as well, so the answer's timing does not
  // tell a wrong password from a wrong name any more than the name search does.
  static const char kNoPassword[QCNF_HVN_ACCOUNT_TEXT_SIZE] = {};
  const char* stored = id >= 0 ? g_accounts[id].password : kNoPassword;
  const bool password_ok = hvn_account_text_equal(account->password, stored) == 1;
  // Tested only after the comparison above has run; an unknown name is refused whatever its result
  // was.
  if (id < 0) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *account name '%.*s' not found", "check_access_hvn_account",
            static_cast<int>(QCNF_HVN_ACCOUNT_TEXT_SIZE - 1), account->name);
    return 0;
  }
  if (!password_ok) {
    SPY_LOG(key(), SPY_MINOR, "%s(): password does not match", "check_access_hvn_account");
    return 0;
  }
  const QcnfHvnAccount_t& a = g_accounts[id];
  // A disabled account gets the same 0 as a wrong name or password; only the log tells the cases
  // apart.
  if (!(a.flags & QCNF_HVN_ACCOUNT_ENABLED)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): [%02d] account disabled", "check_access_hvn_account", id);
    return 0;
  }
  SPY_LOG(key(), SPY_NORMAL, "%s(): [%02d] return permission %02d", "check_access_hvn_account", id,
          a.permissions);
  return a.permissions;
}

// Level-7 lines like the store's other listings; " " stands for an empty line.
int qcnf_ma_cmd(int, char**) {
  const int k = key();
  // load() is needed because an atomic object cannot be passed through a variable argument list.
  spy_log(k, SPY_CONSOLE, "hvn accounts (number: %d)", g_count.load());
  spy_log(k, SPY_CONSOLE, " ");
  spy_log(k, SPY_CONSOLE, "id   : account id");
  spy_log(k, SPY_CONSOLE, "e    : enabled");
  spy_log(k, SPY_CONSOLE, "pr   : permission 'read'");
  spy_log(k, SPY_CONSOLE, "pw   : permission 'write'");
  spy_log(k, SPY_CONSOLE, " ");
  char head[160];
  int n = snprintf(head, sizeof head, " id | e | %-*s | pr | pw | %-*s ",
                   QCNF_HVN_ACCOUNT_NAME_CHARS, "name", QCNF_HVN_ACCOUNT_NAME_CHARS, "password");
  spy_log(k, SPY_CONSOLE, "%s", head);
  // Turns the title into a rule of the same length: n is 10 + 32 + 13 + 32 + 1 = 88, and the
  // terminator at head[88] stays in place.
  memset(head, '-', static_cast<size_t>(n));
  spy_log(k, SPY_CONSOLE, "%s", head);
  for (int id = 0; id < QCNF_MAX_HVN_ACCOUNTS; ++id) {
    if (!used(id)) continue;
    const QcnfHvnAccount_t& a = g_accounts[id];
    auto mark = [](bool on) { return on ? 'X' : '-'; };
    // A negative width given for * means left-aligned with its absolute value, so together with
    // the minus in the format the name is left-aligned for either sign. The password column shows
    // a fixed text, never the stored password.
    spy_log(k, SPY_CONSOLE, " %02d | %c | %-*s | %c  | %c  | %-*s ", a.id,
            mark(a.flags & QCNF_HVN_ACCOUNT_ENABLED),
            -qcnf_util_column_width(a.name, QCNF_HVN_ACCOUNT_NAME_CHARS), a.name,
            mark(a.permissions & QCNF_HVN_PERMISSION_READ),
            mark(a.permissions & QCNF_HVN_PERMISSION_WRITE), QCNF_HVN_ACCOUNT_NAME_CHARS, "...");
  }
  return 0;
}
