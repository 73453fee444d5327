// The one place where installation paths, ports and long periods are decided.
// Every fixed path, port and period keeps its default; each can be moved by an
// environment variable so that tests run in parallel, as non-root, and fast.
#pragma once
#include <cstdint>
#include <string>

namespace hvn::settings {

// HVN_ROOT prefixed to an absolute path ("/var/opt/hvn" -> "$HVN_ROOT/var/opt/hvn").
std::string path(const std::string& absolute);

// HVN_CONSOLE_PORT, default 18181.
uint16_t console_port();

// A port given as text: digits only, 1 to 65535. false (and *port untouched) otherwise.
[[nodiscard]] bool parse_port(const char* text, uint16_t* port);

// The first bad setting found in the environment ("" when all are good), naming the
// variable and the value; HVN refuses to start with it. A bad item keeps its default.
std::string error();

// The lock that allows one HVN per installation: "/var/run/hvn/hvn.pid" under HVN_ROOT,
// holding the pid of the HVN that runs.
std::string pid_lock_path();

// HVN_RT: real-time scheduling allowed (running as root and HVN_RT is not "0").
bool realtime_allowed();

// Named durations in milliseconds. HVN_DURATIONS="name=ms,name=ms" shortens them; a
// value is digits only, 1 ms to 24 days (so that it fits every wait of the runtime).
constexpr int64_t kDurationMaxMs = 24LL * 86400 * 1000;
enum class Duration : int {
  hvn_ack_wait,         // supervisor: wait for HVN_INIT_ACK / HVN_TERM_ACK before logging again
  console_status_wait,  // console: longest wait for a task's answer to a status command
  console_idle,         // TCP console: idle client logged out
  watchdog_timeout,     // KXP software watchdog; refreshed every half of it
  qcnf_writer,          // configuration file writer period
  qc_ping,              // site keepalive
  qc_check,             // site connection check
  stat_tick,            // statistics period tick
  qcm_connect_timeout,  // site session: longest connect and TLS handshake
  qc_open_timeout,      // site connection check: an open older than this is given up
  ds_tick,              // data synchronisation tick
  ds_selfdel_keep,      // DS: how long its notes of own deletions and expected events last
  ds_request_timeout,   // DS: a site request without an answer this long is given up
  rh_exit,              // RH: a roaming transaction waiting this long ends
  rh_finish_short,      // RH: a finished transaction is deleted after this long
  rh_finish_mid,        // RH: the same for a transaction released without its own wait
  rh_finish_long,       // RH: the same while a final answer of another site is expected
  rh_lock,              // RH: an IPEI announced for a site-local subscription stays locked
  qaxi_login_idle,      // QAXI: a client not logged in is closed after this long without an answer
  qaxi_idle,            // QAXI: a logged-in client is closed after this long without an answer
  qaxi_change_pause,    // QAXI: a client's next request waits this long after a changing one
  qaxi_login_fail_window,  // QAXI: failed logins of one address counted over this long
  qaxi_login_backoff_min,  // QAXI: first wait of an address with too many failed logins
  qaxi_login_backoff_max,  // QAXI: longest such wait (it doubles with each further failure)
  web_route_debounce,      // web UI: site-record changes this close together give one rebuild
  web_tls_handshake,       // web UI: longest TLS handshake
  web_request_head,        // web UI: longest wait for a whole request head
  web_keepalive_idle,      // web UI: idle keep-alive connection closed
  web_progress,            // web UI: a body read or an answer written that stalls this long
  web_ws_ping,             // web UI: web-socket ping period
  web_ws_timeout,          // web UI: web socket without a frame or pong this long is closed
  msgh_pending_timeout,    // MSGH: a message whose site has not answered this long fails
  msgh_forward_keep,       // MSGH: how long a message forwarded between sites can be answered
  web_login_idle,   // web UI: a web socket not logged in this long after its opening is closed
  web_inactivity,   // web UI: a logged-in web socket that sent nothing this long is logged out
  vcm_trigger_gap,  // VCM: at most one update action per site in this time
  web_download_ttl,   // web UI: a file offered for one download is deleted this long after
  web_launch_ticket,  // web UI: a launch ticket of the site management tool is valid this long
  vcm_wildcard,     // VCM: the central subscription mode wildcard falls back to off after this
  vcm_on,           // VCM: the central subscription mode on falls back to off after this
  qaxi_tls_handshake,   // QAXI: a client without a finished TLS handshake this long is closed
  qaxi_login_deadline,  // QAXI: a client not logged in this long after its connect is closed
  web_first_head,       // web UI: a new connection without a whole request head this long
  admission_episode,    // QAXI, web UI: displacements of an address this far apart: one line
  count_
};
struct DurationInfo {
  const char* name;
  int64_t default_ms;
  const char* help;
};
const DurationInfo& duration_info(Duration d);
int64_t duration_ms(Duration d);

// Named limits of what one peer (a site, a client) may cost HVN. HVN_LIMITS="name=n,..."
// moves them (known names only, digits only, 1 to the limit's maximum).
enum class Limit : int {
  site_rx_budget,      // bytes one site may have received and not yet handled (reading pauses)
  site_rx_total,       // the same for all sites together
  peer_log_lines,      // log lines a second of one kind about one peer
  peer_log_bytes,      // bytes of quoted payload a second of one kind about one peer
  ds_held_site_bytes,  // bytes of one site's events DS keeps while it is stopped
  client_rx_budget,    // bytes of one site's data in the QAXI task's queue (beyond: dropped)
  client_rx_total,     // bytes of that queue; all sites' data there is held to a quarter
  site_event_budget,   // bytes of one site's events waiting in one task's queue (beyond: dropped)
  site_event_total,    // the same for all sites together, in one task's queue
  count_
};
struct LimitInfo {
  const char* name;
  uint64_t default_value;
  uint64_t max_value;
  const char* help;
};
const LimitInfo& limit_info(Limit l);
uint64_t limit(Limit l);

// Numbers that are one variable each: digits only, from the minimum to the maximum.
enum class Number : int {
  qaxi_max_unauth,           // HVN_QAXI_MAX_UNAUTH: QAXI connections not logged in
  qaxi_max_unauth_per_peer,  // HVN_QAXI_MAX_UNAUTH_PER_PEER: the same from one address
  qaxi_max_request,          // HVN_QAXI_MAX_REQUEST: bytes of one QAXI request
  web_max_connections,       // HVN_WEB_MAX_CONNECTIONS: open web UI connections
  web_ws_queue_max,          // HVN_WEB_WS_QUEUE_MAX: bytes queued to one web socket
  web_ws_queue_total,        // HVN_WEB_WS_QUEUE_TOTAL: the same for all web sockets
  msgh_max_pending,          // HVN_MSGH_MAX_PENDING: messages waiting for a site's answer
  web_max_unauth,            // HVN_WEB_MAX_UNAUTH: web sockets not logged in
  web_max_unauth_per_peer,   // HVN_WEB_MAX_UNAUTH_PER_PEER: the same from one address
  web_max_idle_per_peer,     // HVN_WEB_MAX_IDLE_PER_PEER: idle web connections of one address
  web_max_handshakes_per_peer,  // HVN_WEB_MAX_HANDSHAKES_PER_PEER: TLS handshakes of one address
  count_
};
struct NumberInfo {
  const char* variable;
  uint64_t default_value;
  uint64_t min_value;
  uint64_t max_value;
  const char* help;
};
const NumberInfo& number_info(Number n);
uint64_t number(Number n);

// Vane_CertificatePath: the folder of the QAXI server's "server.pem" and "cacert.pem",
// used as given (no HVN_ROOT); "./certs/server/" when not set. *given (when asked) says
// whether the variable is set.
std::string qaxi_cert_dir(bool* given = nullptr);
// HVN_QAXI_KEY_PASSFILE: the file that holds the pass phrase of server.pem's private key,
// used as given; empty when not set (the key then has no pass phrase).
std::string qaxi_key_passfile();
// HVN_QAXI_STOP_CMD: the program (and its arguments, split at blanks, no shell) that the
// client request "StopTellura" runs to stop the whole product; empty (the default): HVN
// stops itself.
std::string qaxi_stop_cmd();
// HVN_QAXI_DOWNLOAD_DIR: the one folder whose regular files the QAXI request "GetFile" serves
// by a name relative to it, used as given; empty (the default): no plain file is served.
std::string qaxi_download_dir();
// HVN_QAXI_SYSCONFIG: the system configuration file that "GetFile" serves as ":sysconfig";
// default "/etc/sysconfig/Tellura-HVN" under HVN_ROOT, a value given is used as it is.
std::string qaxi_sysconfig();
// HVN_QAXI_IFCFG_DIR: the folder of the network interface files ("ifcfg-<name>") that
// ":sysconfig" looks into; default "/etc/sysconfig/network-scripts" under HVN_ROOT.
std::string qaxi_ifcfg_dir();
// HVN_WEB_KEY_PASSFILE: the same for the web UI's server.pem (the same file by default:
// HVN_QAXI_KEY_PASSFILE).
std::string web_key_passfile();
// HVN_WEB_DIGEST_REALM: realm of the per-site digest logins, default "HVN"; 1 to 64
// printable ASCII characters without '"' and '\\', else a bad setting (error()).
std::string web_digest_realm();
// HVN_WEB_VENDOR and HVN_WEB_HOMEPAGE: the maker's name and web address in the launch file of
// the site management tool; 1 to 128 bytes without control characters, else a bad setting.
std::string web_vendor();
std::string web_homepage();

// The internal client accounts of QAXI, one per kind: HVN_QAXI_ACCOUNT_<KIND> names the
// account, the kind's three letters followed by nine digits (default: nine zeros); any
// other value is a bad setting (error()).
enum class QaxiAccount : int { JMA, ZDS, XML, ZMO, ZCS, ZCM, WWW, CFG, count_ };
const char* qaxi_account_kind(QaxiAccount a);  // "JMA", ...
std::string qaxi_account(QaxiAccount a);
// HVN_QAXI_ACCOUNT_FILE: the file that hands the ZCS account and its password to the local
// companion process. Default "/var/run/hvn/ZCS-AccountData" under HVN_ROOT; a value given
// is used as it is.
std::string qaxi_account_file();

// HVN_STUB_ACK: test hook for the generic module stub, "NAME=mode[:ms],..." with mode
// one of "late", "never", "twice". Empty when not set.
std::string stub_ack_mode(const char* module, int64_t* delay_ms);

// HVN_PP_DEFAULT_CREDENTIAL: the 4 decimal digits given to a new PP user's PIN, service
// password and key-lock PIN when none is given. Default "0000"; any other value is a bad
// setting (error()), and "0000" stands meanwhile.
std::string pp_default_credential();

// HVN_ADMIN_PASSWORD: the initial password of the built-in administrator "hvn", given
// when the store starts without a usable configuration file. Empty when not set (a
// random one is then generated and written to a private file).
std::string admin_password();

// HVN_ATTR_KEY: the PEM file of the RSA-512 private key with which password attributes of
// the site protocol are enciphered and deciphered (the key pair of the installation's
// sites). Default "/var/opt/hvn/attr_key.pem" under HVN_ROOT; a value given is used as it is.
std::string attr_key_path();

// HVN_OWN_ADDRESS: the IPv4 address (dotted) by which the sites reach this HVN, as VCM
// writes it into their configuration URL. Empty when not set: the first non-loopback IPv4
// address of the host then stands. Anything but a dotted IPv4 address is a bad setting.
std::string own_address();

// Re-read the environment (tests change it between cases).
void reload();

}  // namespace hvn::settings
