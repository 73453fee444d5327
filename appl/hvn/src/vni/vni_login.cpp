// The login of QAXI clients, admission, the internal accounts and their passwords, the
// throttle of failed logins, and the requests that need no more than a login.
#include "vni_login.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "os_random.h"
#include "qacl_cipher.h"
#include "qcnf_core.h"
#include "qcnf_health.h"
#include "qcnf_ma.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "utf8.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_element.h"
#include "vni_event.h"
#include "vni_network.h"
#include "vni_records.h"
#include "vni_request.h"
#include "vni_task.h"

namespace Vni {

namespace {

int key() { return vni_state.key; }

// RequestLimits reports this same value as "axiClients", so the limit clients are told and the one
// vniConnectionHandler enforces stay equal.
constexpr int kMaxExternal = 8;     // logged-in connections of other users at a time
// 65 is 2 * 32 + 1: room for kNameChars characters of two bytes each and the NUL.
constexpr size_t kNameSize = 65;    // user name and password, with the NUL
constexpr size_t kNameChars = 32;
constexpr uint32_t kOwnPermissions = kPermRead | kPermWrite;

// The internal account kinds, in Account order. permissions 0: the store checks the
// password like a management account's.
struct KindRow {
  const char* kind;
  // Non-zero also means that the password is generated here, by vniGetInternalPassword, and
  // compared in RequestOpen without asking the store.
  uint32_t permissions;
  bool internal;          // marks the connection internal (its closes stay out of the event log)
  // Independent of internal: ZCS and WWW are admitted once, yet their connections are not marked
  // internal.
  bool one_at_a_time;     // admitted once; otherwise counted with the external logins
  const char* suffix;     // of the display name
};
// Indexed by Account, as are kAccounts and Secrets::generated, so a new or moved kind must change
// in all of them alike. The assertions below compare the sizes only; a wrong order would compile
// and give a login another kind's rights.
const KindRow kKinds[] = {
    {"JMA", kPermRead, true, true, nullptr},  {"ZDS", kPermRead | kPermWrite, true, true, nullptr},
    {"XML", kPermRead, true, true, nullptr},  {"ZMO", kPermRead, true, true, "(ZMO)"},
    {"ZCS", kPermRead, false, true, nullptr}, {"ZCM", kPermRead, true, true, nullptr},
    {"WWW", 0, false, true, nullptr},         {"CFG", 0, false, false, nullptr},
};
static_assert(std::size(kKinds) == static_cast<size_t>(Account::count_));

// An internal account's name: its kind's three letters (those of its default) and nine digits.
bool account_name(const char* value, const char* default_value) {
  // The length is tested first, so value + 3 stays inside the string. "ZDS000000017" passes;
  // "ZDS17" fails on its length and "ZDS00000001x" on its eight digits.
  return strlen(value) == 12 && strncmp(value, default_value, 3) == 0 &&
         strspn(value + 3, "0123456789") == 9;
}
// HVN_QAXI_ACCOUNT_<KIND>: the account of each kind, in Account order.
const hvn::settings::TextSetting kAccounts[] = {
    {"HVN_QAXI_ACCOUNT_JMA", "JMA000000000", {account_name, "JMA and 9 digits"}},
    {"HVN_QAXI_ACCOUNT_ZDS", "ZDS000000000", {account_name, "ZDS and 9 digits"}},
    {"HVN_QAXI_ACCOUNT_XML", "XML000000000", {account_name, "XML and 9 digits"}},
    {"HVN_QAXI_ACCOUNT_ZMO", "ZMO000000000", {account_name, "ZMO and 9 digits"}},
    {"HVN_QAXI_ACCOUNT_ZCS", "ZCS000000000", {account_name, "ZCS and 9 digits"}},
    {"HVN_QAXI_ACCOUNT_ZCM", "ZCM000000000", {account_name, "ZCM and 9 digits"}},
    {"HVN_QAXI_ACCOUNT_WWW", "WWW000000000", {account_name, "WWW and 9 digits"}},
    {"HVN_QAXI_ACCOUNT_CFG", "CFG000000000", {account_name, "CFG and 9 digits"}},
};
static_assert(std::size(kAccounts) == std::size(kKinds));

// What the server generates for the internal logins; QAXI task only.
struct Secrets {
  // By Account; empty until vniGetInternalPassword is first asked for the kind. The entries of WWW
  // and CFG stay empty, as the store holds their passwords.
  std::string generated[static_cast<int>(Account::count_)];
  std::string own_user;
  std::string own_password;  // the current one-time password; spent by its first login
};
Secrets& secrets() {
  static Secrets s;
  return s;
}

void random_bytes(void* out, size_t n) { os_random_bytes(out, n); }

// The internal account kind of a name, -1 for none.
int kind_of(const char* user) {
  for (int i = 0; i < static_cast<int>(Account::count_); ++i)
    if (kAccounts[i].value() == user) return i;
  return -1;
}

// Whether the given password is the expected one, in a time that does not depend on where
// they differ; an empty expectation matches nothing.
bool same_secret(const char* given, const std::string& expected) {
  // Both buffers start zeroed and are compared over their full size, so the bytes after a short
  // password are equal zeros and neither length shortens the comparison.
  char a[kNameSize] = {}, b[kNameSize] = {};
  vniCopyString(a, sizeof a, given);
  vniCopyString(b, sizeof b, expected.c_str());
  // The comparison runs before the test for an empty expectation: two empty strings fill equal
  // buffers and would otherwise match.
  const bool same = CRYPTO_memcmp(a, b, sizeof a) == 0 && !expected.empty();
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  return same;
}

// The store's verdict on a management account (WWW and CFG too): its permission word or 0.
uint32_t check_account(const char* user, const char* password) {
  QcnfHvnAccount_t a{};
  // Not 0, which is a real account's id (write_admitted reads that account).
  a.id = -1;
  vniCopyString(a.name, sizeof a.name, user);
  vniCopyString(a.password, sizeof a.password, password);
  const uint32_t word = qcnf_check_access_hvn_account(&a);
  OPENSSL_cleanse(a.password, sizeof a.password);
  return word;
}

// A failed read is only logged. The structure starts zeroed, so the login answer still gets both
// attributes; RequestGetGDPRCompliance, in contrast, returns the failure to the client.
void write_gdpr(Request& r) {
  auto cc = std::make_unique<QcnfComplianceConfirm_t>();
  const CnfRetValue rv = qcnf_get_compliance_confirm(cc.get());
  if (rv != RV_OK) SPY_LOG(key(), SPY_MINOR, "ERROR getting GDPR pCompliance / ret=%d", rv);
  r.answer.append_attribute("GDPREnabled") = cc->enabled != 0;
  r.answer.append_attribute("GDPRComplianceText") = cc->text;
}

void write_public_key(pugi::xml_node parent) {
  char modulus[129], exponent[9];
  if (!axiUtilGetPublicKey(modulus, exponent)) return;  // no key: nothing to encipher with
  pugi::xml_node k = parent.append_child("publicKey");
  k.append_attribute("modulus") = modulus;
  k.append_attribute("exponent") = exponent;
}

// What an admitted login learns of the system.
void write_admitted(Request& r) {
  pugi::xml_node a = r.answer;
  write_public_key(a);
  QcnfHvnAccount_t admin{};
  // Asks for one account starting at 0 and checks the id too, so that a different account is not
  // presented as account 0.
  if (qcnf_get_hvn_account(&admin, 0, 1) == 1 && admin.id == 0) {
    pugi::xml_node s = a.append_child("accountState");
    s.append_attribute("id") = 0;
    s.append_attribute("username") = admin.name;
    s.append_attribute("state") = "dontCare";
  }
  // The record read from the store has a password field that the answer does not need; it is wiped
  // whether or not the read succeeded.
  OPENSSL_cleanse(admin.password, sizeof admin.password);
  a.append_attribute("cvnStream") = libvane_check_system_type(1) ? "vorla" : "merlo";
  a.append_attribute("axiClients") = static_cast<unsigned>(vni_state.net->Count());
  a.append_attribute("EULAConfirm") = qcnf_get_eula_confirmed() != 0;
  a.append_attribute("uptime") = cnf_get_uptime();
  a.append_attribute("haveHVNAppl") = true;
  // Stays an empty text if the store has none to give, since the result of the call is ignored.
  char sari[11] = "";
  (void)qcnf_get_sari(nullptr, sari);
  a.append_attribute("sari") = sari;
  a.append_attribute("cvnPlatform") = "linux-pc";
  a.append_attribute("haveCvnLogForward") = true;
}

// The counter of the most connections at a time follows the list.
void count_parallel() {
  int32_t most = 0;
  if (vni_state.counters[8] &&
      statisticGetCounter(vni_state.counters[8], &most, sizeof most) == STAT_OK &&
      most < static_cast<int32_t>(vni_state.net->Count()))
    vniCountStatistic(8);
}

// The level's low byte is the plain level; flags such as SPY_FLAG_EVENTLOG lie above it and go to
// spy_log only. The throttle of client lines is asked last, so a line that the level suppresses
// does not reach it, and the arguments are evaluated only for a line that is written. The do-while
// makes the macro one statement, as its use under a bare "if" needs.
#define LOGIN_LOG(c, level, ...)                                                          \
  do {                                                                                    \
    if (spy_enabled(key(), (level) & 0xFF) &&                                             \
        vniClientLines().admit(key(), (level) & 0xFF, (c).sock(), kLineLogin))            \
      spy_log(key(), (level), __VA_ARGS__);                                               \
  } while (0)

}  // namespace

// ---------------------------------------------------------------- passwords

std::string vniGetInternalPassword(const char* user) {
  // The password is made at the first request for its kind and then stays the same while the
  // process runs, so whoever fetched it earlier can still log in with it. An empty result means no
  // password: same_secret refuses it.
  if (!user || !*user) {
    SPY_LOG(key(), SPY_MINOR, "No user name!");
    return "";
  }
  const int kind = kind_of(user);
  if (kind < 0 || kKinds[kind].permissions == 0) {
    SPY_LOG(key(), SPY_MINOR, "Unknown user name: %s", user);
    return "";
  }
  std::string& pw = secrets().generated[kind];
  if (pw.empty()) {
    uint32_t n[2];
    random_bytes(n, sizeof n);
    char text[17];
    // Each number gives one to eight digits without leading zeros, the first in lower case and the
    // second in upper case: 0x1a2b and 0xff give "1a2bFF". Sixteen digits and the NUL just fill
    // text, and the result is never empty, which would read as not yet generated.
    snprintf(text, sizeof text, "%x%X", n[0], n[1]);
    pw = text;
    OPENSSL_cleanse(text, sizeof text);
  }
  return pw;
}

// The user name is made once and kept; each call replaces the password, so one handed out before
// and not yet used stops working.
OwnLogin vniNewOwnLogin() {
  Secrets& s = secrets();
  if (s.own_user.empty()) {
    uint32_t n;
    random_bytes(&n, sizeof n);
    char user[16];
    // The remainder keeps the number within nine digits: 4123456789 gives "HVN123456789" and 42
    // gives "HVN000000042".
    snprintf(user, sizeof user, "HVN%09u", n % 1000000000u);
    s.own_user = user;
  }
  // 16 bytes become 32 hex digits, exactly the kNameChars that RequestOpen accepts for a password;
  // a longer one could not be used to log in.
  uint8_t raw[16];
  random_bytes(raw, sizeof raw);
  char hex[2 * sizeof raw + 1];
  axiUtilBin2Hex(hex, raw, sizeof raw);
  s.own_password = hex;
  OPENSSL_cleanse(raw, sizeof raw);
  OPENSSL_cleanse(hex, sizeof hex);
  return {s.own_user, s.own_password};
}

// ---------------------------------------------------------------- admission

int vniConnectionHandler(ClientConnection& c, int kind) {
  SPY_LOG(key(), SPY_FUNC, "%s", "vniConnectionHandler");
  const bool one_only = kind >= 0 && kKinds[kind].one_at_a_time;
  int internal = 0, external = 0;
  bool taken = false;
  vni_state.net->ForEach([&](ClientConnection* o) {
    // Only other connections that are open and logged in count; c itself is left out, so a
    // repeated login does not collide with its own earlier one.
    if (o == &c || o->closed() || o->link_state.load() != 1) return;
    if (o->login_kind >= 0 && kKinds[o->login_kind].one_at_a_time) {
      ++internal;
      taken = taken || o->login_kind == kind;
    } else {
      ++external;
    }
  });
  // Eight external logins leave no room for a ninth, but a one-at-a-time kind is still admitted:
  // it is tested only against a login of its own kind.
  if (!one_only && external >= kMaxExternal) {
    SPY_LOG(key(), SPY_MINOR,
            "Only %d external client connection accepted - STATUS_ENOMEM returned for user %s",
            kMaxExternal, c.user);
    return ENoMem;
  }
  if (one_only && taken) {
    SPY_LOG(key(), SPY_MINOR,
            "Only one internal %3s client connection accepted - STATUS_EEXIST returned",
            kKinds[kind].kind);
    return EExist;
  }
  SPY_LOG(key(), SPY_NORMAL,
          "Client connection accepted for user %s - currently %d internal and %d external "
          "connections plus this new one",
          c.user, internal, external);
  return 0;
}

std::string vniVersionText() {
  return std::string("Multi Cellvane Manager ") + libvane_get_version_text();
}

// Lets a changed account take effect on connections already logged in, without a new login.
// Several connections may share the user name, and each of them is updated.
void vniUpdatePermissions(const char* user, uint32_t permissions) {
  vni_state.net->ForEach([&](ClientConnection* o) {
    if (o->link_state.load() == 1 && strcmp(o->user, user) == 0) o->permissions = permissions;
  });
}

// ---------------------------------------------------------------- the account-data file

const hvn::settings::LiveSetting kAccountFile{"HVN_QAXI_ACCOUNT_FILE",
                                              "/var/run/hvn/ZCS-AccountData"};

std::string vniAccountName(Account a) { return kAccounts[static_cast<int>(a)].value(); }

void vniWriteAccountData() {
  const std::string path = kAccountFile.value();
  const std::string user = vniAccountName(Account::ZCS);
  // Fetching the password here generates it if need be, and RequestOpen later compares the ZCS
  // login with that same stored value.
  std::string text = "user='" + user + "'\npw='" + vniGetInternalPassword(user.c_str()) + "'\n";
  // A file of HVN's own, new: never an earlier one, never through a link.
  (void)unlink(path.c_str());
  // O_EXCL fails if the name exists again after the unlink, and mode 0600 keeps the password
  // readable by the owner alone.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A short write counts as a failure, since a cut file would hold a wrong password; close is
  // checked as well because it can report a late write error.
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  OPENSSL_cleanse(text.data(), text.size());
  if (ok) return;
  // Removes only a file that this call created; without a descriptor, whatever has the name is not
  // ours.
  if (fd >= 0) (void)unlink(path.c_str());
  SPY_LOG(key(), SPY_MINOR, "Cannot write ZCS account data to '%s'", path.c_str());
}

void vniRemoveAccountData() { (void)unlink(kAccountFile.value().c_str()); }

// ---------------------------------------------------------------- the throttle

LoginThrottle& vniLoginThrottle() { return login_throttle(); }

// ---------------------------------------------------------------- requests

void RequestOpen(Request& r) {
  ClientConnection& c = *r.connection;
  pugi::xml_node a = r.answer;
  a.append_attribute("cvnVersion") = vniVersionText().c_str();
  a.append_attribute("axiVersion") = "210517";
  a.append_attribute("cvnAxiSpecVersion") = "8.3 (210517)";
  // The versions above are answered even now, so a client can identify the server before HVN has
  // started.
  if (!vni_state.started.load()) {
    r.SetErrText("HVN not started yet");
    r.err_code = EFailed;
    vniCountStatistic(2);
    write_gdpr(r);
    return;
  }
  vniCountStatistic(1);
  count_parallel();
  char user[kNameSize] = "", password[kNameSize] = "";
  const bool named = GetAttrText(r, user, sizeof user, kNameChars, "username", true);
  const bool given = GetAttrText(r, password, sizeof password, kNameChars, "password", true);
  if (!named || !given) {
    OPENSSL_cleanse(password, sizeof password);
    vniCountStatistic(2);
    return;
  }
  // Set before the password check, because the log lines and vniConnectionHandler name the user
  // from the connection.
  c.SetUser(user);
  uint8_t cvp = c.cvp_client;
  if (GetAttrBool(r, cvp, "CVPClient", false) && cvp) {
    c.cvp_client = true;
    c.SetDisplayName((std::string(user) + "(CVP)").c_str());
  }
  a.append_attribute("protocolVersion") = 53;

  const int kind = kind_of(user);
  const bool own = !secrets().own_user.empty() && secrets().own_user == user;
  // Taken once, so the throttle judges and records this attempt at the same instant.
  const uint64_t now = dossGetMonotonicMs64();
  // A peer with too many failed logins is refused without a look at its password.
  const bool throttled = c.owner && vniLoginThrottle().Blocked(c.address(), now);
  uint32_t word = 0;
  if (throttled) {
    word = 0;
  } else if (kind >= 0 && kKinds[kind].permissions) {
    // Looking up the password generates one if nobody has asked for it yet; the login then fails,
    // as no client can know it.
    word = same_secret(password, vniGetInternalPassword(user)) ? kKinds[kind].permissions : 0;
  } else if (own) {
    // Only a successful login replaces the password; a wrong attempt leaves it valid for the
    // client it was made for.
    if (same_secret(password, secrets().own_password)) {
      word = kOwnPermissions;
      (void)vniNewOwnLogin();  // spent: the password is never taken again
    }
  } else if (!vni_state.accept_external.load()) {
    // Reached by management accounts and also by WWW and CFG, whose passwords the store checks.
    // The generated accounts and HVN's own login were handled above and work even when external
    // logins are off.
    OPENSSL_cleanse(password, sizeof password);
    r.err_code = ENoEnt;
    vniCountStatistic(2);
    return;
  } else {
    word = check_account(user, password);
  }
  OPENSSL_cleanse(password, sizeof password);

  if (word) {
    AddPermissionElements(word, a);
  } else {
    r.err_code = EAuth;
  }
  LOGIN_LOG(c, SPY_NORMAL, "RequestOpen: user = %s, permissions = 0x%08X", user, word);
  // HVN's own login skips admission, so full external places cannot keep it out.
  if (r.err_code == kNoError && !own) r.err_code = vniConnectionHandler(c, kind);
  if (r.err_code != kNoError) {
    // Only a refused password, or an attempt already throttled, counts as a failed login. A client
    // turned away by vniConnectionHandler had the right password and is not held back for it.
    const int64_t wait = r.err_code == EAuth && c.owner
                             ? vniLoginThrottle().Failed(c.address(), now)
                             : 0;
    if (wait > 0)
      LOGIN_LOG(c, SPY_MINOR | SPY_FLAG_EVENTLOG,
                "%s logins from %s refused for %lld ms after repeated failed logins",
                c.Who().c_str(), c.address(), static_cast<long long>(wait));
    vniCountStatistic(2);
    write_gdpr(r);
    return;
  }
  write_admitted(r);
  c.permissions = word;
  c.login_kind = kind;
  c.own_client = own;
  c.config_client = kind == static_cast<int>(Account::CFG);
  // Logins the store checked follow their account's changes (by slot, whatever its name).
  c.account_id = !own && (kind < 0 || kKinds[kind].permissions == 0) ? vniAccountSlot(user) : -1;
  // HVN's own login has no row in kKinds, hence the separate test.
  c.internal_client = own || (kind >= 0 && kKinds[kind].internal);
  // The suffix doubles as the mark of a ZMO client, the only row that has one; giving another kind
  // a suffix would set zmo_client for it too.
  if (kind >= 0 && kKinds[kind].suffix) {
    c.zmo_client = true;
    c.SetDisplayName((std::string(user) + kKinds[kind].suffix).c_str());
  }
  // Comes after the fields above: connections in state 1 are taken as logged in, and
  // vniConnectionHandler then reads their login_kind.
  c.SetConnectionState(1);
  vniListLastBuffers(SPY_NORMAL, "");
  write_gdpr(r);
}

void RequestPing(Request& r) {
  int32_t stamp = -1;
  // The client's value only asks for a stamp and is not echoed: the answer carries the server's
  // time in seconds. With -1 or no attribute the answer has none.
  if (GetAttrInt(r, stamp, "timeStamp", false) && stamp != -1)
    r.answer.append_attribute("timeStamp") = static_cast<long long>(time(nullptr));
}

void RequestLimits(Request& r) {
  static const struct {
    const char* name;
    int value;
  } kLimits[] = {
      {"axiClients", kMaxExternal}, {"cvn", 500},          {"codec", 0},
      {"rfpNum", 0},                {"site", 0},           {"dnsServer", 0},
      {"ntpServer", 0},             {"ppProfileNum", 0},   {"limitRTT1", 0},
      {"limitRTT2", 0},             {"limitRTT3", 0},      {"limitRTT4", 0},
      {"wlanClients", 0},           {"wlanProfiles", 0},   {"conferenceRooms", 600},
      {"ldapServer", 0},            {"ppnNum", 50000},     {"records", 20},
      {"ssidWlan", 0},              {"ssidWlanKey", 0},    {"trigger", 0},
      {"urlLen", 513},              {"userId", 100},       {"wlanMacFilter", 0},
  };
  for (const auto& l : kLimits) r.answer.append_attribute(l.name) = l.value;
}

void ClientInfo(Request& r) {
  char info[512];
  // The text is mandatory and limited to 511 characters, the buffer less its NUL; otherwise
  // nothing is logged or passed on.
  if (!GetAttrText(r, info, sizeof info, sizeof info - 1, "info", true)) return;
  ClientConnection& c = *r.connection;
  LOGIN_LOG(c, SPY_MINOR | SPY_FLAG_EVENTLOG, "%s client information: %s", c.Who().c_str(),
            info);
  vniSendClientInfo(c, info);
}

void RequestGetGDPRCompliance(Request& r) {
  auto cc = std::make_unique<QcnfComplianceConfirm_t>();
  EvalCnfRetValue(r, qcnf_get_compliance_confirm(cc.get()));
  if (r.err_code != kNoError) return;
  r.answer.append_attribute("enable") = cc->enabled != 0;
  r.answer.append_attribute("GDPRComplianceText") = cc->text;
}

void RequestGetPublicKey(Request& r) {
  char modulus[129], exponent[9];
  // Here a missing key is an error, while write_public_key just leaves the element out of the
  // login answer.
  if (!axiUtilGetPublicKey(modulus, exponent)) {
    // The store's answer for a missing private key: EMissing, bad "privateKey".
    EvalCnfRetValue(r, RV_CERT_PRIVATE_KEY_MISSING);
    r.SetErrText("No attribute key");
    return;
  }
  r.answer.append_attribute("modulus") = modulus;
  r.answer.append_attribute("exponent") = exponent;
}

}  // namespace Vni
