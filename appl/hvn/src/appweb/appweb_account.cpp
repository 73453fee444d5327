// Web-socket requests of the version, the login (chkAct) and the management accounts
// (getAct, addAct, chgAct, delAct), the account object they share, and the sessions that
// follow their account's changes. Under the web mutex.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "doss.h"
#include "login_throttle.h"
#include "qcnf_file.h"
#include "spy.h"

namespace {

constexpr uint32_t kUseStored = QCNF_HVN_ACCOUNT_INITIAL_PASSWORD;  // "aUc"

// Wipes an account record (it may hold passwords) when it leaves scope.
struct Account {
  QcnfHvnAccount_t rec{};
  Account() { rec.id = -1; }
  ~Account() { OPENSSL_cleanse(&rec, sizeof rec); }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
};

// The stored account of exactly this slot (the store reads "at or above").
bool load_account(int slot, QcnfHvnAccount_t* out) {
  if (slot < 0 || slot >= QCNF_MAX_HVN_ACCOUNTS) return false;
  return qcnf_get_hvn_account(out, slot, 1) == 1 && out->id == slot;
}

// The stored account of this name (exact), or false.
bool find_account(const char* name, QcnfHvnAccount_t* out) {
  std::vector<QcnfHvnAccount_t> all(QCNF_MAX_HVN_ACCOUNTS);
  const int n = qcnf_get_hvn_account(all.data(), 0, QCNF_MAX_HVN_ACCOUNTS);
  bool found = false;
  for (int i = 0; i < n && !found; ++i)
    if (strncmp(all[i].name, name, sizeof all[i].name) == 0) {
      *out = all[i];
      found = true;
    }
  OPENSSL_cleanse(all.data(), all.size() * sizeof all[0]);
  return found;
}

void set_bit(uint32_t& word, uint32_t bit, bool on) { word = on ? word | bit : word & ~bit; }

bool read_text(const json_t* o, const char* key, char* field, size_t size) {
  const json_t* v = json_object_get(o, key);
  if (!json_is_string(v)) return false;
  (void)copy_json_text(field, json_string_value(v), size);
  return true;
}

bool read_flag(const json_t* o, const char* key, uint32_t& word, uint32_t bit) {
  const json_t* v = json_object_get(o, key);
  if (!json_is_boolean(v)) return false;
  set_bit(word, bit, json_is_true(v));
  return true;
}

bool bullets(const char* text) { return strcmp(text, kWsBullets) == 0; }

// Whether the object's password fits its field: a longer one would reach the store as the
// filler text of copy_json_text, which is a password the store takes (64 bytes).
bool password_fits(const json_t* o) {
  const json_t* v = json_object_get(o, "aPw");
  return !json_is_string(v) || json_string_length(v) < QCNF_HVN_ACCOUNT_TEXT_SIZE;
}

}  // namespace

// The account object of a record; never a password.
json_t* encode_account_data(const QcnfHvnAccount_t& a) {
  SPY_LOG(appweb_key(), SPY_FUNC, "encode_account_data");
  char idx[16];
  snprintf(idx, sizeof idx, "%04d", a.id);
  json_t* o = json_object();
  json_object_set_new(o, "idx", json_string(idx));
  json_object_set_new(o, "aNm", ws_json_text(a.name));
  json_object_set_new(o, "aPw", json_string(kWsBullets));
  json_object_set_new(o, "aPo", json_string(""));
  json_object_set_new(o, "aEn", json_boolean(a.flags & QCNF_HVN_ACCOUNT_ENABLED));
  json_object_set_new(o, "aUc", json_boolean(a.flags & kUseStored));
  json_object_set_new(o, "aPR", json_boolean(a.permissions & QCNF_HVN_PERMISSION_READ));
  json_object_set_new(o, "aPW", json_boolean(a.permissions & QCNF_HVN_PERMISSION_WRITE));
  return o;
}

// An account object into a record for the store: the stored record of its index loaded first
// (none for "-1", a new account), every member required.
bool decode_account_data(const json_t* o, QcnfHvnAccount_t* a) {
  SPY_LOG(appweb_key(), SPY_FUNC, "decode_account_data");
  memset(a, 0, sizeof *a);
  char saved[QCNF_HVN_ACCOUNT_TEXT_SIZE] = "";
  const json_t* idx = json_object_get(o, "idx");
  unsigned long long raw = 0;
  if (!json_is_string(idx) || sscanf(json_string_value(idx), "%llu", &raw) != 1) return false;
  // "%u" read as a signed number: "-1" (or the largest value) is a new account.
  const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(raw));
  bool ok = id >= -1;
  if (ok && id >= 0) ok = load_account(id, a);
  if (ok && id == -1) a->id = -1;
  if (ok && (a->flags & kUseStored)) {
    memcpy(saved, a->password, sizeof saved);
    ok = saved[0] != '\0';
  }
  ok = ok && read_text(o, "aNm", a->name, sizeof a->name) &&
       read_text(o, "aPw", a->password, sizeof a->password) &&
       read_text(o, "aPo", a->oldpassword, sizeof a->oldpassword) &&
       read_flag(o, "aPR", a->permissions, QCNF_HVN_PERMISSION_READ) &&
       read_flag(o, "aPW", a->permissions, QCNF_HVN_PERMISSION_WRITE) &&
       read_flag(o, "aEn", a->flags, QCNF_HVN_ACCOUNT_ENABLED) &&
       read_flag(o, "aUc", a->flags, kUseStored);
  if (ok) {
    // An account on its initial password changes it without the browser sending the old one.
    if (a->flags & kUseStored) memcpy(a->oldpassword, saved, sizeof saved);
    const bool keep = bullets(a->password);
    if (keep) OPENSSL_cleanse(a->password, sizeof a->password);
    set_bit(a->flags, QCNF_HVN_ACCOUNT_SET_PASSWORD, !keep);
    if (bullets(a->oldpassword)) OPENSSL_cleanse(a->oldpassword, sizeof a->oldpassword);
    if (a->id == 0 && (a->flags & (QCNF_HVN_ACCOUNT_SET_PASSWORD | kUseStored)))
      a->flags |= QCNF_HVN_ACCOUNT_VERIFY_OLD_PASSWORD;
  }
  OPENSSL_cleanse(saved, sizeof saved);
  return ok;
}

int handleGetVersionReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetVersionReq");
  char shortv[32];
  snprintf(shortv, sizeof shortv, "%s %d.%d", "Tellura", 8, 3);
  json_t* v = json_object();
  json_object_set_new(v, "vSt", ws_json_text(QCNF_VERSION_TEXT));  // also on variant 2
  json_object_set_new(v, "vSh", json_string(shortv));
  json_object_set_new(v, "vMa", json_string("8"));
  json_object_set_new(v, "vMi", json_string("3"));
  json_object_set_new(c.answer, "ver", v);
  return RV_OK;
}

// ---------------------------------------------------------------- login

namespace {

// A name from a client as a log line shows it: printable ASCII, others as '?'.
std::string printable(const char* name) {
  std::string s(name);
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = '?';
  return s;
}

std::string new_token() {
  unsigned char bits[16];
  if (RAND_bytes(bits, sizeof bits) != 1) return {};
  char hex[33];
  for (size_t i = 0; i < sizeof bits; ++i) snprintf(hex + 2 * i, 3, "%02x", bits[i]);
  OPENSSL_cleanse(bits, sizeof bits);
  return hex;
}

void denied(WsCall& c) {
  c.error = "Permission denied!";
  ws_session_log(*c.session, kWsLineLogin, SPY_MINOR, "%s", c.error.c_str());
}

}  // namespace

int handleChkAccountReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleChkAccountReq");
  WsSession& s = *c.session;
  Account a;
  if (!decode_account_data(json_object_get(c.request, "act"), &a.rec) || a.rec.id != 0)
    return RV_NOT_FOUND;
  const std::string name = printable(a.rec.name);
  const uint64_t now = dossGetMonotonicMs64();
  // An address with too many failed logins (here or over QAXI) is refused unchecked.
  if (login_throttle().Blocked(s.address.c_str(), now)) {
    denied(c);
    return RV_NOT_FOUND;
  }
  const uint32_t bits =
      password_fits(json_object_get(c.request, "act")) ? qcnf_check_access_hvn_account(&a.rec) : 0;
  if (bits == 0) {
    ws_session_log(s, kWsLineLogin, SPY_NORMAL | SPY_FLAG_EVENTLOG, "User '%s' login failed!",
                   name.c_str());
    const int64_t wait = login_throttle().Failed(s.address.c_str(), now);
    if (wait > 0)
      ws_session_log(s, kWsLineLogin, SPY_MINOR | SPY_FLAG_EVENTLOG,
                     "logins from %s refused for %lld ms after repeated failed logins",
                     s.address.c_str(), static_cast<long long>(wait));
    denied(c);
    return RV_NOT_FOUND;
  }
  Account stored;
  if (!find_account(a.rec.name, &stored.rec)) {  // deleted meanwhile
    denied(c);
    return RV_NOT_FOUND;
  }
  ws_session_log(s, kWsLineLogin, SPY_NORMAL | SPY_FLAG_EVENTLOG, "User '%s' logged in!",
                 name.c_str());
  stored.rec.permissions = bits;
  json_t* acts = json_array();
  json_array_append_new(acts, encode_account_data(stored.rec));
  json_object_set_new(c.answer, "acts", acts);
  s.userName.assign(a.rec.name, strnlen(a.rec.name, 64));
  s.permissions = bits;
  s.loggedIn = true;
  s.account = stored.rec.id;
  s.token = new_token();
  json_object_set_new(c.answer, "tok", json_string(s.token.c_str()));
  return RV_OK;
}

// ---------------------------------------------------------------- accounts

int handleGetAccountReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetAccountReq");
  if (!ws_list_count_ok(c)) return RV_NOT_FOUND;
  std::vector<QcnfHvnAccount_t> recs(static_cast<size_t>(c.cnt));
  const int n = c.idx >= 0 && c.idx < QCNF_MAX_HVN_ACCOUNTS
                    ? qcnf_get_hvn_account(recs.data(), c.idx, c.cnt)
                    : 0;
  json_t* acts = json_array();
  for (int i = 0; i < n; ++i) json_array_append_new(acts, encode_account_data(recs[i]));
  OPENSSL_cleanse(recs.data(), recs.size() * sizeof recs[0]);
  json_object_set_new(c.answer, "acts", acts);
  json_object_set_new(c.answer, "total", json_integer(qcnf_get_num_hvn_account()));
  return RV_OK;
}

bool ws_own_password_change(const WsSession& s, const WsMessageEntry& e, const json_t* request) {
  if (!s.loggedIn || s.closing || s.permissions == 0 || s.account < 0 ||
      strcmp(e.name, "chgAct") != 0)
    return false;
  const json_t* idx = json_object_get(json_object_get(request, "act"), "idx");
  unsigned long long raw = 0;
  if (!json_is_string(idx) || sscanf(json_string_value(idx), "%llu", &raw) != 1 ||
      raw != static_cast<unsigned long long>(s.account))
    return false;
  Account stored;
  return load_account(s.account, &stored.rec) && (stored.rec.flags & kUseStored) &&
         (stored.rec.flags & QCNF_HVN_ACCOUNT_ENABLED);
}

namespace {

enum class Change { kNone, kAdd, kChg, kDel };

// A change of the session's own account. Without the change right (a must-change session)
// only the password is taken; whoever chooses the account's new password needs no further
// change of it.
bool own_change(WsCall& c, QcnfHvnAccount_t& a, const QcnfHvnAccount_t& stored) {
  const bool new_password = a.flags & QCNF_HVN_ACCOUNT_SET_PASSWORD;
  if (!(c.session->permissions & QCNF_HVN_PERMISSION_WRITE)) {
    if (!new_password) {
      c.error = "Invalid permissions!";
      return false;
    }
    memcpy(a.name, stored.name, sizeof a.name);
    a.permissions = stored.permissions;
    set_bit(a.flags, QCNF_HVN_ACCOUNT_ENABLED, stored.flags & QCNF_HVN_ACCOUNT_ENABLED);
  }
  if (new_password) a.flags &= ~kUseStored;
  return true;
}

int change_account(WsCall& c, Change kind) {
  Account a;
  if (!decode_account_data(json_object_get(c.request, "act"), &a.rec) ||
      (kind == Change::kAdd) != (a.rec.id == -1))
    return RV_NOT_FOUND;
  Account before;
  const bool existed = kind != Change::kAdd && load_account(a.rec.id, &before.rec);
  if (kind == Change::kChg && existed && c.session->loggedIn && a.rec.id == c.session->account &&
      !own_change(c, a.rec, before.rec))
    return RV_NOT_FOUND;
  const bool new_password = a.rec.flags & QCNF_HVN_ACCOUNT_SET_PASSWORD;  // the store clears it
  CnfRetValue r = RV_HVN_ACCOUNT_PASSWORD_TOO_LONG;
  const bool fits = kind == Change::kDel || password_fits(json_object_get(c.request, "act"));
  switch (fits ? kind : Change::kNone) {
    case Change::kNone:
      break;
    case Change::kAdd:
      r = qcnf_add_hvn_account(&a.rec, ws_origin(c.socket));
      break;
    case Change::kChg:
      r = qcnf_chg_hvn_account(&a.rec, ws_origin(c.socket));
      break;
    case Change::kDel:
      r = qcnf_del_hvn_account(a.rec.id, ws_origin(c.socket));
      break;
  }
  // The store's "nothing differs" is no success to report.
  if (r == RV_NO_CHANGE) c.error = "Data not changed!";
  json_t* acts = json_array();
  json_array_append_new(acts, encode_account_data(a.rec));
  json_object_set_new(c.answer, "acts", acts);
  // The store does not tell its originator of its own change: the sessions follow here.
  if (r == RV_OK && existed) {
    uint32_t mod = 0;
    Account now;
    if (kind == Change::kDel || !load_account(a.rec.id, &now.rec)) {
      mod = QCNF_MOD_HVN_ACCOUNT_DELETED;
      now.rec = before.rec;
    } else {
      if (strcmp(now.rec.name, before.rec.name) != 0) mod |= QCNF_MOD_HVN_ACCOUNT_NAME;
      if (new_password) mod |= QCNF_MOD_HVN_ACCOUNT_PASSWORD;
      if ((now.rec.flags ^ before.rec.flags) & QCNF_HVN_ACCOUNT_ENABLED)
        mod |= QCNF_MOD_HVN_ACCOUNT_ENABLED;
      if (now.rec.permissions != before.rec.permissions) mod |= QCNF_MOD_HVN_ACCOUNT_PERMISSION;
      if ((now.rec.flags ^ before.rec.flags) & kUseStored) mod |= QCNF_MOD_HVN_ACCOUNT_MUST_CHANGE;
    }
    if (mod) appweb_ws_account_changed(now.rec, mod, c.socket);
  }
  return static_cast<int>(r);
}

}  // namespace

int handleAddAccountReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleAddAccountReq");
  return change_account(c, Change::kAdd);
}
int handleChgAccountReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleChgAccountReq");
  return change_account(c, Change::kChg);
}
int handleDelAccountReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleDelAccountReq");
  return change_account(c, Change::kDel);
}

void appweb_ws_account_changed(const QcnfHvnAccount_t& a, uint32_t mod, web::SocketId requester) {
  WebLock lock;
  if (a.id < 0) return;
  const bool deleted = mod & QCNF_MOD_HVN_ACCOUNT_DELETED;
  const bool disabled = !deleted && !(a.flags & QCNF_HVN_ACCOUNT_ENABLED);
  const bool rekeyed = mod & (QCNF_MOD_HVN_ACCOUNT_PASSWORD | QCNF_MOD_HVN_ACCOUNT_NAME);
  const char* why = deleted                                 ? "deleted"
                    : disabled                              ? "deactivated"
                    : (mod & QCNF_MOD_HVN_ACCOUNT_PASSWORD) ? "given a new password"
                                                            : "renamed";
  for (auto& [id, s] : appweb_ws_open_sessions()) {
    if (!s.loggedIn || s.closing || s.account != a.id) continue;
    const bool is_requester = requester != 0 && id == requester;
    if ((deleted || disabled || rekeyed) && !is_requester) {
      ws_session_log(s, kWsLineLogin, SPY_MINOR | SPY_FLAG_EVENTLOG,
                     "web session of '%s' closed because its account was %s",
                     printable(s.userName.c_str()).c_str(), why);
      appweb_ws_close_session(id, s);
      continue;
    }
    // The requester keeps its link for the answer, but no rights of an account that is gone.
    if (deleted || disabled) {
      s.permissions = 0;
      s.token.clear();
      if (deleted) s.account = -1;
      continue;
    }
    if (mod & QCNF_MOD_HVN_ACCOUNT_NAME) s.userName.assign(a.name, strnlen(a.name, 64));
    s.permissions = a.permissions;
  }
}
