#include "hvn_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace hvn::settings {
namespace {

const DurationInfo kDurations[] = {
    {"hvn_ack_wait", 5000, "supervisor: period of the 'still waiting' line"},
    {"console_status_wait", 5000, "console: longest wait for a status answer"},
    {"console_idle", 900000, "TCP console: idle client logged out"},
    {"watchdog_timeout", 30000, "KXP software watchdog timeout"},
    {"qcnf_writer", 30000, "configuration file writer period"},
    {"qc_ping", 15000, "site keepalive period"},
    {"qc_check", 60000, "site connection check period"},
    {"stat_tick", 60000, "statistics period tick"},
    {"qcm_connect_timeout", 30000, "site session: longest connect and TLS handshake"},
    {"qc_open_timeout", 60000, "site connection check: age at which an open is given up"},
    {"ds_tick", 500, "data synchronisation tick"},
    {"ds_selfdel_keep", 500000, "data synchronisation: age of its notes on own deletions"},
    {"ds_request_timeout", 10000,
     "data synchronisation: a site request unanswered this long is given up"},
    {"rh_exit", 32000, "roaming: a transaction waiting this long ends"},
    {"rh_finish_short", 2000, "roaming: a finished transaction is deleted after this long"},
    {"rh_finish_mid", 10000, "roaming: a released transaction is deleted after this long"},
    {"rh_finish_long", 15000, "roaming: a transaction expecting a final answer is kept this long"},
    {"rh_lock", 15000,
     "roaming: an IPEI announced for a site-local subscription stays locked this long"},
    {"qaxi_login_idle", 30000,
     "QAXI: client not logged in closed after this long without an answer"},
    {"qaxi_idle", 300000, "QAXI: logged-in client closed after this long without an answer"},
    {"qaxi_change_pause", 50, "QAXI: a client's next request waits this long after a changing one"},
    {"qaxi_login_fail_window", 60000, "QAXI: failed logins of one address counted over this long"},
    {"qaxi_login_backoff_min", 1000, "QAXI: first wait of an address after too many failed logins"},
    {"qaxi_login_backoff_max", 60000, "QAXI: longest wait of an address after failed logins"},
    {"web_route_debounce", 250, "web UI: site-record changes this close give one route rebuild"},
    {"web_tls_handshake", 10000, "web UI: longest TLS handshake"},
    {"web_request_head", 30000, "web UI: longest wait for a whole request head"},
    {"web_keepalive_idle", 60000, "web UI: idle keep-alive connection closed"},
    {"web_progress", 30000, "web UI: a body read or an answer written that stalls this long"},
    {"web_ws_ping", 20000, "web UI: web-socket ping period"},
    {"web_ws_timeout", 60000, "web UI: web socket without a frame or pong this long closed"},
    {"msgh_pending_timeout", 60000, "MSGH: a message whose site has not answered this long fails"},
    {"msgh_forward_keep", 3600000,
     "MSGH: how long events of a message forwarded between sites are passed back"},
    {"web_login_idle", 30000, "web UI: web socket not logged in closed this long after opening"},
    {"web_inactivity", 3600000, "web UI: logged-in web socket that sent nothing logged out"},
    {"vcm_trigger_gap", 5000, "VCM: at most one update action per site in this time"},
    {"web_download_ttl", 600000, "web UI: a file offered for one download is deleted after this"},
    {"web_launch_ticket", 60000, "web UI: a launch ticket of the site management tool lasts this"},
    {"vcm_wildcard", 3600000, "VCM: the central subscription mode wildcard falls back to off"},
    {"vcm_on", 86400000, "VCM: the central subscription mode on falls back to off"},
    {"qaxi_tls_handshake", 5000, "QAXI: client without a finished TLS handshake closed"},
    {"qaxi_login_deadline", 60000, "QAXI: client not logged in this long after connecting closed"},
    {"web_first_head", 10000, "web UI: new connection without a whole request head closed"},
    {"admission_episode", 10000,
     "QAXI, web UI: connections of one address that gave way this far apart: one log line"},
};
static_assert(sizeof(kDurations) / sizeof(kDurations[0]) == static_cast<size_t>(Duration::count_));

const LimitInfo kLimits[] = {
    {"site_rx_budget", 4ULL << 20, 1ULL << 30, "bytes one site may have queued for HVN"},
    {"site_rx_total", 64ULL << 20, 16ULL << 30, "bytes all sites together may have queued"},
    {"peer_log_lines", 20, 1000000, "log lines a second of one kind about one peer"},
    {"peer_log_bytes", 64ULL << 10, 1ULL << 30,
     "payload bytes a second of one kind about one peer"},
    {"ds_held_site_bytes", 256ULL << 10, 1ULL << 30,
     "bytes of one site's events kept while data synchronisation is stopped"},
    {"client_rx_budget", 256ULL << 10, 1ULL << 30,
     "bytes of one site's data waiting in the QAXI task's queue"},
    {"client_rx_total", 4ULL << 20, 16ULL << 30,
     "the QAXI task's queue; all sites' data there is held to a quarter"},
    {"site_event_budget", 4ULL << 20, 1ULL << 30,
     "bytes of one site's events waiting in one task's queue"},
    {"site_event_total", 64ULL << 20, 16ULL << 30,
     "bytes of all sites' events waiting in one task's queue"},
};
static_assert(sizeof(kLimits) / sizeof(kLimits[0]) == static_cast<size_t>(Limit::count_));

const NumberInfo kNumbers[] = {
    {"HVN_QAXI_MAX_UNAUTH", 32, 1, 10000, "QAXI connections not logged in"},
    {"HVN_QAXI_MAX_UNAUTH_PER_PEER", 4, 1, 10000,
     "QAXI connections not logged in from one address"},
    {"HVN_QAXI_MAX_REQUEST", 98304, 1, 16ULL << 20, "bytes of one QAXI request"},
    {"HVN_WEB_MAX_CONNECTIONS", 1024, 1, 100000, "open web UI connections"},
    {"HVN_WEB_WS_QUEUE_MAX", 4ULL << 20, 1, 1ULL << 30, "bytes queued to one web socket"},
    {"HVN_WEB_WS_QUEUE_TOTAL", 64ULL << 20, 1, 16ULL << 30, "bytes queued to all web sockets"},
    {"HVN_MSGH_MAX_PENDING", 10000, 1, 1000000, "text messages waiting for a site's answer"},
    {"HVN_WEB_MAX_UNAUTH", 32, 1, 10000, "web sockets not logged in"},
    {"HVN_WEB_MAX_UNAUTH_PER_PEER", 4, 1, 10000, "web sockets not logged in from one address"},
    {"HVN_WEB_MAX_IDLE_PER_PEER", 0, 0, 100000,
     "idle web connections of one address (0: a 16th of HVN_WEB_MAX_CONNECTIONS)"},
    {"HVN_WEB_MAX_HANDSHAKES_PER_PEER", 8, 1, 100000, "TLS handshakes of one address at once"},
};
static_assert(sizeof(kNumbers) / sizeof(kNumbers[0]) == static_cast<size_t>(Number::count_));

constexpr const char* kAccountKinds[] = {"JMA", "ZDS", "XML", "ZMO", "ZCS", "ZCM", "WWW", "CFG"};
static_assert(std::size(kAccountKinds) == static_cast<size_t>(QaxiAccount::count_));
constexpr size_t kAccountDigits = 9;

struct State {
  std::string root;
  uint16_t console_port = 18181;
  bool rt = true;
  int64_t dur[static_cast<int>(Duration::count_)];
  uint64_t lim[static_cast<int>(Limit::count_)];
  uint64_t num[static_cast<int>(Number::count_)];
  std::string stub_ack;
  std::string pp_credential = "0000";
  bool cert_dir_given = false;
  std::string cert_dir = "./certs/server/";
  std::string key_passfile;
  std::string qaxi_stop_cmd;
  bool web_passfile_given = false;
  std::string web_passfile;
  std::string web_realm = "HVN";
  std::string own_address;
  std::string web_vendor = "Vane";
  std::string web_homepage = "https://www.vane.example/";
  std::string accounts[static_cast<int>(QaxiAccount::count_)];
  std::string error;  // the first bad setting, "" when none
};

// Digits only (no sign, no blank), at most max; false for anything else.
bool parse_decimal(const char* text, uint64_t max, uint64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

void note_error(State& s, const std::string& text) {
  if (s.error.empty()) s.error = text;
}

// "name=value,name=value": each name one of names[0..count), each value digits only from
// 1 to max(index); set(index, value) takes a good item, a bad one is noted.
template <class Name, class Max, class Set>
void load_items(State& s, const char* variable, const std::string& all, int count, Name name,
                Max max, const char* unit, Set set) {
  size_t pos = 0;
  while (pos <= all.size() && !all.empty()) {
    size_t comma = all.find(',', pos);
    std::string item =
        all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    size_t eq = item.find('=');
    int index = -1;
    for (int i = 0; eq != std::string::npos && i < count; ++i)
      if (item.compare(0, eq, name(i)) == 0 && strlen(name(i)) == eq) index = i;
    uint64_t v = 0;
    if (index < 0) {
      note_error(s, std::string(variable) + ": unknown item '" + item + "'");
    } else if (!parse_decimal(item.c_str() + eq + 1, max(index), &v) || v == 0) {
      note_error(s, std::string(variable) + ": bad value in '" + item + "' (1 to " +
                        std::to_string(max(index)) + unit + ")");
    } else {
      set(index, v);
    }
  }
}

State load() {
  State s;
  if (const char* r = getenv("HVN_ROOT")) s.root = r;
  while (!s.root.empty() && s.root.back() == '/') s.root.pop_back();
  if (const char* p = getenv("HVN_CONSOLE_PORT")) {
    if (!parse_port(p, &s.console_port))
      note_error(s, std::string("HVN_CONSOLE_PORT: bad value '") + p + "' (1 to 65535)");
  }
  const char* rt = getenv("HVN_RT");
  s.rt = !(rt && strcmp(rt, "0") == 0);
  for (int i = 0; i < static_cast<int>(Duration::count_); ++i) s.dur[i] = kDurations[i].default_ms;
  if (const char* d = getenv("HVN_DURATIONS"))
    load_items(
        s, "HVN_DURATIONS", d, static_cast<int>(Duration::count_),
        [](int i) { return kDurations[i].name; },
        [](int) { return static_cast<uint64_t>(kDurationMaxMs); }, " ms",
        [&s](int i, uint64_t v) { s.dur[i] = static_cast<int64_t>(v); });
  for (int i = 0; i < static_cast<int>(Limit::count_); ++i) s.lim[i] = kLimits[i].default_value;
  if (const char* l = getenv("HVN_LIMITS"))
    load_items(
        s, "HVN_LIMITS", l, static_cast<int>(Limit::count_), [](int i) { return kLimits[i].name; },
        [](int i) { return kLimits[i].max_value; }, "", [&s](int i, uint64_t v) { s.lim[i] = v; });
  for (int i = 0; i < static_cast<int>(Number::count_); ++i) {
    const NumberInfo& n = kNumbers[i];
    s.num[i] = n.default_value;
    const char* v = getenv(n.variable);
    uint64_t value = 0;
    if (!v) continue;
    if (parse_decimal(v, n.max_value, &value) && value >= n.min_value)
      s.num[i] = value;
    else
      note_error(s, std::string(n.variable) + ": bad value '" + v + "' (" +
                        std::to_string(n.min_value) + " to " + std::to_string(n.max_value) + ")");
  }
  if (const char* d = getenv("Vane_CertificatePath")) {
    s.cert_dir_given = true;
    s.cert_dir = d;
  }
  if (const char* f = getenv("HVN_QAXI_KEY_PASSFILE")) s.key_passfile = f;
  if (const char* c = getenv("HVN_QAXI_STOP_CMD")) s.qaxi_stop_cmd = c;
  if (const char* f = getenv("HVN_WEB_KEY_PASSFILE")) {
    s.web_passfile_given = true;
    s.web_passfile = f;
  }
  if (const char* r = getenv("HVN_WEB_DIGEST_REALM")) {
    // It stands quoted in every challenge: no quote, no backslash, nothing unprintable.
    const size_t n = strlen(r);
    bool ok = n >= 1 && n <= 64;
    for (const char* p = r; ok && *p; ++p) ok = *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\';
    if (ok)
      s.web_realm = r;
    else
      note_error(s,
                 "HVN_WEB_DIGEST_REALM: bad value (1 to 64 printable ASCII characters "
                 "without '\"' and '\\')");
  }
  if (const char* a = getenv("HVN_OWN_ADDRESS")) {
    // Written into every provisioned site's URL: a plain dotted IPv4 address only.
    struct in_addr v4;
    if (inet_pton(AF_INET, a, &v4) == 1)
      s.own_address = a;
    else
      note_error(s, std::string("HVN_OWN_ADDRESS: bad value '") + a + "' (a dotted IPv4 address)");
  }
  for (auto [name, target] : {std::pair{"HVN_WEB_VENDOR", &s.web_vendor},
                              std::pair{"HVN_WEB_HOMEPAGE", &s.web_homepage}}) {
    const char* v = getenv(name);
    if (!v) continue;
    const size_t n = strlen(v);
    bool ok = n >= 1 && n <= 128;
    for (const char* p = v; ok && *p; ++p)
      ok = static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F;
    if (ok)
      *target = v;
    else
      note_error(s, std::string(name) + ": bad value (1 to 128 bytes without control characters)");
  }
  for (int i = 0; i < static_cast<int>(QaxiAccount::count_); ++i) {
    const std::string kind = kAccountKinds[i];
    s.accounts[i] = kind + std::string(kAccountDigits, '0');
    const std::string variable = "HVN_QAXI_ACCOUNT_" + kind;
    const char* v = getenv(variable.c_str());
    if (!v) continue;
    const std::string value = v;
    if (value.size() == kind.size() + kAccountDigits && value.compare(0, kind.size(), kind) == 0 &&
        strspn(v + kind.size(), "0123456789") == kAccountDigits)
      s.accounts[i] = value;
    else
      note_error(s, variable + ": bad value '" + value + "' (" + kind + " and 9 digits)");
  }
  if (const char* a = getenv("HVN_STUB_ACK")) s.stub_ack = a;
  if (const char* c = getenv("HVN_PP_DEFAULT_CREDENTIAL")) {
    // A credential: the message says what is wrong, never the value.
    if (strlen(c) == 4 && strspn(c, "0123456789") == 4)
      s.pp_credential = c;
    else
      note_error(s, "HVN_PP_DEFAULT_CREDENTIAL: bad value (exactly 4 decimal digits)");
  }
  return s;
}

std::mutex g_mu;
State& state() {
  static State s = load();
  return s;
}

}  // namespace

void reload() {
  std::lock_guard<std::mutex> l(g_mu);
  state() = load();
}

std::string path(const std::string& absolute) {
  std::lock_guard<std::mutex> l(g_mu);
  if (absolute.empty() || absolute[0] != '/') return absolute;
  return state().root + absolute;
}

namespace {
// A path setting: the value given, else the default under HVN_ROOT.
std::string path_setting(const char* variable, const char* absolute) {
  const char* v = getenv(variable);
  if (v && *v) return v;
  return path(absolute);
}
}  // namespace

uint16_t console_port() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().console_port;
}

bool parse_port(const char* text, uint16_t* port) {
  uint64_t v = 0;
  if (!parse_decimal(text, 65535, &v) || v == 0) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string error() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().error;
}

std::string pid_lock_path() { return path("/var/run/hvn/hvn.pid"); }

bool realtime_allowed() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().rt && geteuid() == 0;
}

const DurationInfo& duration_info(Duration d) { return kDurations[static_cast<int>(d)]; }

int64_t duration_ms(Duration d) {
  std::lock_guard<std::mutex> l(g_mu);
  return state().dur[static_cast<int>(d)];
}

const LimitInfo& limit_info(Limit l) { return kLimits[static_cast<int>(l)]; }

uint64_t limit(Limit l) {
  std::lock_guard<std::mutex> g(g_mu);
  return state().lim[static_cast<int>(l)];
}

const NumberInfo& number_info(Number n) { return kNumbers[static_cast<int>(n)]; }

uint64_t number(Number n) {
  std::lock_guard<std::mutex> g(g_mu);
  return state().num[static_cast<int>(n)];
}

std::string qaxi_cert_dir(bool* given) {
  std::lock_guard<std::mutex> l(g_mu);
  if (given) *given = state().cert_dir_given;
  return state().cert_dir;
}

std::string qaxi_key_passfile() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().key_passfile;
}

std::string qaxi_stop_cmd() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().qaxi_stop_cmd;
}

std::string web_key_passfile() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().web_passfile_given ? state().web_passfile : state().key_passfile;
}

std::string web_digest_realm() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().web_realm;
}

std::string own_address() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().own_address;
}

std::string web_vendor() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().web_vendor;
}

std::string web_homepage() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().web_homepage;
}

std::string stub_ack_mode(const char* module, int64_t* delay_ms) {
  std::string all;
  {
    std::lock_guard<std::mutex> l(g_mu);
    all = state().stub_ack;
  }
  if (delay_ms) *delay_ms = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t comma = all.find(',', pos);
    std::string item =
        all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() : comma + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos || strcasecmp(item.substr(0, eq).c_str(), module) != 0) continue;
    std::string mode = item.substr(eq + 1);
    size_t colon = mode.find(':');
    if (colon != std::string::npos) {
      if (delay_ms) *delay_ms = atoll(mode.c_str() + colon + 1);
      mode.resize(colon);
    }
    return mode;
  }
  return {};
}

std::string pp_default_credential() {
  std::lock_guard<std::mutex> l(g_mu);
  return state().pp_credential;
}

std::string attr_key_path() { return path_setting("HVN_ATTR_KEY", "/var/opt/hvn/attr_key.pem"); }

const char* qaxi_account_kind(QaxiAccount a) { return kAccountKinds[static_cast<int>(a)]; }

std::string qaxi_account(QaxiAccount a) {
  std::lock_guard<std::mutex> l(g_mu);
  return state().accounts[static_cast<int>(a)];
}

std::string qaxi_download_dir() {
  const char* v = getenv("HVN_QAXI_DOWNLOAD_DIR");
  return v ? v : "";
}

std::string qaxi_sysconfig() {
  return path_setting("HVN_QAXI_SYSCONFIG", "/etc/sysconfig/Tellura-HVN");
}

std::string qaxi_ifcfg_dir() {
  return path_setting("HVN_QAXI_IFCFG_DIR", "/etc/sysconfig/network-scripts");
}

std::string qaxi_account_file() {
  return path_setting("HVN_QAXI_ACCOUNT_FILE", "/var/run/hvn/ZCS-AccountData");
}

std::string admin_password() {
  const char* v = getenv("HVN_ADMIN_PASSWORD");
  return v ? v : "";
}

}  // namespace hvn::settings
