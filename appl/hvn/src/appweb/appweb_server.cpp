// The web server of the web UI: its endpoints, its TLS context from the store, its fixed
// routes and the per-site ones, its log and its traffic counters.
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "appweb.h"
#include "appweb_generic.h"
#include "appweb_internal.h"
#include "appweb_sites.h"
#include "appweb_udv.h"
#include "appweb_ws.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "hvn_settings.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "spy.h"
#include "spy_peer.h"
#include "srvtls.h"
#include "stat.h"
#include "web_files.h"
#include "web_rom.h"
#include "web_tls.h"

// The UI folder compiled in (web_rom in CMakeLists.txt).
const web::RomFileEntry* appweb_rom_files();

namespace {

// Connections open at once beyond which their close is followed by a trim of the heap.
constexpr size_t kTrimAfter = 256;

using hvn::settings::DurationSetting;
using hvn::settings::NumberSetting;

const NumberSetting kMaxConnections{"HVN_WEB_MAX_CONNECTIONS", 1024, 1, 100000,
                                    "open web UI connections"};
const NumberSetting kQueueMax{"HVN_WEB_WS_QUEUE_MAX", 4ULL << 20, 1, 1ULL << 30,
                              "bytes queued to one web socket"};
const NumberSetting kQueueTotal{"HVN_WEB_WS_QUEUE_TOTAL", 64ULL << 20, 1, 16ULL << 30,
                                "bytes queued to all web sockets"};
const NumberSetting kMaxIdlePerPeer{
    "HVN_WEB_MAX_IDLE_PER_PEER", 0, 0, 100000,
    "idle web connections of one address (0: a 16th of HVN_WEB_MAX_CONNECTIONS)"};
const NumberSetting kMaxHandshakesPerPeer{"HVN_WEB_MAX_HANDSHAKES_PER_PEER", 8, 1, 100000,
                                          "TLS handshakes of one address at once"};
const DurationSetting kTlsHandshake{"web_tls_handshake", 10000, "web UI: longest TLS handshake"};
const DurationSetting kFirstHead{"web_first_head", 10000,
                                 "web UI: new connection without a whole request head closed"};
const DurationSetting kRequestHead{"web_request_head", 30000,
                                   "web UI: longest wait for a whole request head"};
const DurationSetting kKeepaliveIdle{"web_keepalive_idle", 60000,
                                     "web UI: idle keep-alive connection closed"};
const DurationSetting kProgress{"web_progress", 30000,
                                "web UI: a body read or an answer written that stalls this long"};
const DurationSetting kWsPing{"web_ws_ping", 20000, "web UI: web-socket ping period"};
const DurationSetting kWsTimeout{"web_ws_timeout", 60000,
                                 "web UI: web socket without a frame or pong this long closed"};

// It stands quoted in every challenge: no quote, no backslash, nothing unprintable.
bool realm_text(const char* value, const char*) {
  const size_t n = strlen(value);
  bool ok = n >= 1 && n <= 64;
  for (const char* p = value; ok && *p; ++p)
    ok = *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\';
  return ok;
}
// HVN_WEB_DIGEST_REALM: the realm of the per-site digest logins.
const hvn::settings::TextSetting kDigestRealm{
    "HVN_WEB_DIGEST_REALM",
    "HVN",
    {realm_text, "1 to 64 printable ASCII characters without '\"' and '\\'", true}};
// HVN_WEB_KEY_PASSFILE: the pass phrase file of the web UI's key; HVN_QAXI_KEY_PASSFILE's
// when not set.
const hvn::settings::TextSetting kKeyPassfile{"HVN_WEB_KEY_PASSFILE", ""};

std::chrono::milliseconds period(const DurationSetting& d) {
  return std::chrono::milliseconds(d.ms());
}

struct State {
  std::unique_ptr<web::Server> server;
  std::unique_ptr<AppwebSiteRoutes> sites;
  std::vector<web::Route> fixed;      // the routes that do not follow the site records
  web::EndpointId tls[2] = {-1, -1};  // IPv4, IPv6
  bool tls_listening = false;
  std::mutex ctx_mutex;
  std::shared_ptr<SSL_CTX> ctx;  // of the next TLS connection; empty: refused
  // Open web sockets (the connection list of "appweb conn"), by the server's threads.
  std::mutex ws_mutex;
  std::map<web::SocketId, web::SocketPeer> ws;
  std::atomic<uint16_t> https_port{443};
};
State g;

StatHandle_t g_counter[2] = {nullptr, nullptr};  // received, sent
std::atomic<uint64_t> g_remainder[2] = {0, 0};   // bytes below the next KiB

// The server's lines a client can cause, limited per client address and kind.
enum WebLine : int { kWebError, kWebWarn, kWebInfo, kWebDetail, kWebDebug, kWebLineCount };
SpyPeerRate& web_lines() {
  static const char* const kNames[kWebLineCount] = {"error", "warning", "event", "detail", "debug"};
  static SpyPeerRate rate(kNames, kWebLineCount, "web client %d: ");
  return rate;
}

// The server's levels 0 (errors) .. 4 (debugging) as log levels 4 .. 0.
int spy_level(int web_level) { return web_level >= 4 ? SPY_INFO : 4 - std::max(web_level, 0); }

// The client address a line of the server starts with ("1.2.3.4:5 ..." or "[::1]:5 ..."),
// as a peer number; 0 for lines of no client.
int32_t peer_of(const std::string& text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string::npos || blank == 0) return 0;
  const std::string head = text.substr(0, blank);
  const std::size_t colon = head.rfind(':');
  if (colon == std::string::npos || colon + 1 == head.size() ||
      head.find_first_not_of("0123456789", colon + 1) != std::string::npos)
    return 0;
  const std::string address = head.substr(0, colon);
  if (address.find_first_not_of("0123456789.:[]abcdefABCDEF") != std::string::npos) return 0;
  return appweb_peer_number(address);
}

void web_log(const char* tags, int level, const std::string& text) {
  const int spy = spy_level(level);
  const int key = appweb_key();
  if (!spy_enabled(key, spy)) return;
  const int32_t peer = peer_of(text);
  if (peer != 0 && !web_lines().admit(key, spy, peer, std::min(std::max(level, 0), 4), text.size()))
    return;
  spy_log(key, spy, "%s -> %s", tags, text.c_str());
}

std::string working_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// The browser UI's own files run only the scripts, styles and images they came with and
// talk only to this host; no other page may frame them.
constexpr const char* kUiPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The browser UI compiled into the program (appweb/web): its page, styles, images, scripts
// and agreement text, over TLS only. "/" itself stays the entry page, which leads here.
void add_ui_routes(std::vector<web::Route>& r) {
  const web::Handler ui = [files = web::rom_files(appweb_rom_files(), "/rom/web")](
                              const web::Request& req, web::Response& res) {
    files(req, res);
    res.set("Content-Security-Policy", kUiPolicy);
  };
  for (const char* prefix : {"/hvn.html", "/eula.txt", "/css/", "/images/", "/js/"}) {
    web::Route route;
    route.prefix = prefix;
    route.secure_only = true;
    route.handler = ui;
    r.push_back(std::move(route));
  }
}

std::vector<web::Route> fixed_routes(const std::string& web_dir) {
  std::vector<web::Route> r = appweb_generic_routes(web_dir);
  add_ui_routes(r);
  web::Route resources;
  resources.prefix = "/resources/";
  resources.secure_only = true;
  resources.handler = web::disk_files(web_dir);
  r.push_back(std::move(resources));
  // Web sockets: the list of open ones; their messages belong to the web-socket API.
  auto ev = std::make_shared<web::SocketEvents>();
  ev->open = [](web::SocketId id, const web::SocketPeer& peer) {
    {
      std::lock_guard lock(g.ws_mutex);
      g.ws[id] = peer;
    }
    appweb_ws_open(id, peer);
  };
  ev->data = [](web::SocketId id, std::string_view data, bool final, bool binary) {
    appweb_ws_data(id, data, final, binary);
  };
  ev->close = [](web::SocketId id, unsigned) {
    {
      std::lock_guard lock(g.ws_mutex);
      g.ws.erase(id);
    }
    appweb_ws_close(id);
  };
  web::Route ws;
  ws.prefix = "/websock/";
  ws.socket = std::move(ev);
  r.push_back(std::move(ws));
  return r;
}

// The sessions' answers and closes go to the server.
class ServerLink : public WsLink {
 public:
  bool send(web::SocketId id, std::string text) override {
    return g.server && g.server->send(id, std::move(text));
  }
  void disconnect(web::SocketId id) override {
    if (g.server) g.server->disconnect(id);
  }
  bool run_slow(web::SocketId id, std::function<void()> fn) override {
    return g.server && g.server->run_slow(id, std::move(fn));
  }
};
ServerLink g_link;

std::shared_ptr<SSL_CTX> build_context() {
  SrvTlsOptions o;
  o.key = appweb_key();
  o.cert_dir = kSrvTlsCertDir.value();
  o.cert_dir_given = kSrvTlsCertDir.given();
  o.passfile = kKeyPassfile.given() ? kKeyPassfile.value() : kSrvTlsKeyPassfile.value();
  o.verify_locations = false;  // no client certificates are asked for
  o.need_suites = true;
  SSL_CTX* ctx = srvtls_server_context(o);
  return ctx ? web::share_context(ctx) : nullptr;
}

void start_tls_endpoints() {
  if (g.tls_listening) return;
  bool any = false;
  for (web::EndpointId id : g.tls) {
    if (id < 0) continue;
    const web::Result r = g.server->start_endpoint(id);
    if (r == web::Result::kOk || r == web::Result::kRunning) any = true;
  }
  g.tls_listening = any;
}

void stop_tls_endpoints() {
  for (web::EndpointId id : g.tls)
    if (id >= 0) (void)g.server->stop_endpoint(id);
  g.tls_listening = false;
}

}  // namespace

void appweb_register_counters() {
  static const struct {
    int32_t id;
    const char* name;
  } kCounters[] = {{APPWEB_STAT_RX, "Appweb: Number of data in Kbytes received"},
                   {APPWEB_STAT_TX, "Appweb: Number of data in Kbytes sent"}};
  for (int i = 0; i < 2; ++i) {
    if (g_counter[i]) continue;
    if (statisticRegisterCounter(kCounters[i].id, kCounters[i].name, 168, STAT_ROW_HOUR, 1,
                                 &g_counter[i]) != STAT_OK) {
      SPY_LOG(appweb_key(), SPY_MAJOR, "statistics counter %d not registered", kCounters[i].id);
      g_counter[i] = nullptr;
    }
  }
}

void appweb_count_bytes(web::Direction d, std::size_t n) {
  const int i = d == web::Direction::kReceived ? 0 : 1;
  uint64_t old = g_remainder[i].load();
  uint64_t kib = 0;
  for (;;) {
    const uint64_t sum = old + n;
    kib = sum / 1024;
    if (g_remainder[i].compare_exchange_weak(old, sum % 1024)) break;
  }
  for (uint64_t k = 0; k < kib && g_counter[i]; ++k) (void)statisticIncCounter(g_counter[i]);
}

int32_t appweb_peer_number(const std::string& address) {
  return static_cast<int32_t>(std::hash<std::string>{}(address)&0x7FFFFFFF);
}

int appweb_flush_lines() {
  const int a = web_lines().flush();
  const int b = appweb_ws_flush_lines();
  return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

bool appweb_running() { return g.server != nullptr; }

uint16_t appweb_https_port() { return g.https_port.load(); }

void appweb_adjust_ciphers() {
  SPY_LOG(appweb_key(), SPY_FUNC, "%s()", "appweb_adjust_ciphers");
  std::shared_ptr<SSL_CTX> ctx = build_context();
  {
    std::lock_guard lock(g.ctx_mutex);
    g.ctx = ctx;
  }
  if (!g.server) return;
  if (!ctx) {
    // Never the old suites nor the library's defaults: HTTPS closes until a context can be
    // built again.
    SPY_LOG(appweb_key(), SPY_MAJOR, "No TLS context for the web server: HTTPS closed");
    stop_tls_endpoints();
    return;
  }
  start_tls_endpoints();
  if (spy_enabled(appweb_key(), SPY_INFO)) {
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
    std::string names;
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
      names += std::string(i ? ":" : "") + SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
    spy_log(appweb_key(), SPY_INFO, "**************\nValid ciphers:\n%s\n**************",
            names.c_str());
  }
}

void appweb_start_appweb(uint16_t http_port, uint16_t https_port) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_FUNC, "%s()", "appweb_start_appweb");
  const std::string web_dir = working_dir() + "/web";
  for (const char* sub : {"/generic", "/upload"})
    if (!appweb_make_folders(web_dir + sub))
      SPY_LOG(key, SPY_MAJOR, "Cannot create the folder %s%s", web_dir.c_str(), sub);
  appweb_register_counters();

  web::Config cfg;
  cfg.limits.connections = kMaxConnections.value();
  cfg.limits.socket_queued = kQueueMax.value();
  cfg.limits.socket_queued_all = kQueueTotal.value();
  cfg.limits.idle_per_address = kMaxIdlePerPeer.value();
  cfg.limits.handshakes_per_address = kMaxHandshakesPerPeer.value();
  cfg.periods.handshake = period(kTlsHandshake);
  cfg.periods.first_head = period(kFirstHead);
  cfg.periods.episode = period(kAdmissionEpisode);
  cfg.periods.head = period(kRequestHead);
  cfg.periods.idle = period(kKeepaliveIdle);
  cfg.periods.progress = period(kProgress);
  cfg.periods.socket_ping = period(kWsPing);
  cfg.periods.socket_dead = period(kWsTimeout);
  cfg.https_port = https_port;
  g.https_port = https_port;
  cfg.log = web_log;
  cfg.bytes = appweb_count_bytes;
  cfg.accepted = appweb_sweep_wake;
  cfg.tls_context = [] {
    std::lock_guard lock(g.ctx_mutex);
    return g.ctx;
  };
  g.server = std::make_unique<web::Server>(std::move(cfg));
  g.sites = std::make_unique<AppwebSiteRoutes>(kDigestRealm.value(), web_dir, gen_ready);
  g.fixed = fixed_routes(web_dir);
  g.server->set_routes(g.fixed);
  // The rows are ready before the first session can ask for them.
  (void)udv_rows_build();
  appweb_ws_attach(&g_link);
  ws_init_security_level();

  // 0.0.0.0 and :: of both ports; IPv6 only when the host has it, HTTPS on IPv6 only
  // beside plain HTTP on IPv6.
  web::EndpointId id = -1;
  if (g.server->add_endpoint("0.0.0.0", http_port, false, &id) != web::Result::kOk)
    SPY_LOG(key, SPY_MAJOR, "Cannot open HTTP port %u on 0.0.0.0", http_port);
  if (g.server->add_endpoint("0.0.0.0", https_port, true, &g.tls[0]) != web::Result::kOk)
    SPY_LOG(key, SPY_MAJOR, "Cannot open HTTPS port %u on 0.0.0.0", https_port);
  if (g.server->add_endpoint("::", http_port, false, &id) == web::Result::kOk) {
    if (g.server->add_endpoint("::", https_port, true, &g.tls[1]) != web::Result::kOk)
      SPY_LOG(key, SPY_MAJOR, "Cannot open HTTPS port %u on ::", https_port);
  } else {
    SPY_LOG(key, SPY_MINOR, "No plain IPv6 endpoint: the web server runs on IPv4 only");
  }
  if (g.server->start() != web::Result::kOk)
    SPY_LOG(key, SPY_MAJOR | SPY_FLAG_EVENTLOG, "Cannot start the web server");
  g.tls_listening = true;
  appweb_adjust_ciphers();
  appweb_update_virtual_cvn_accounts();
}

void appweb_stop_appweb() {
  SPY_LOG(appweb_key(), SPY_FUNC, "%s()", "appweb_stop_appweb");
  if (!g.server) return;
  appweb_ws_attach(nullptr);
  g.server->stop();
  g.server.reset();
  {
    WebLock lock;
    udv_rows_free();
  }
  g.sites.reset();
  std::lock_guard lock(g.ctx_mutex);
  g.ctx.reset();
}

void appweb_update_virtual_cvn_accounts() {
  const int key = appweb_key();
  SPY_LOG(key, SPY_FUNC, "%s()", "appweb_update_virtual_cvn_accounts");
  if (!g.server) return;
  // A copy of the records, passwords cleansed once the logins are made.
  std::vector<QcnfCvnConnect_t> records(QCNF_SITE_ID_MAX);
  const int n = qcnf_get_cvn_connect(records.data(), 1, static_cast<int>(QCNF_SITE_ID_MAX));
  std::vector<int> rejected;
  std::vector<web::Route> routes = g.fixed;
  std::vector<web::Route> sites = g.sites->build(records.data(), n, &rejected);
  OPENSSL_cleanse(records.data(), records.size() * sizeof(QcnfCvnConnect_t));
  for (int id : rejected)
    SPY_LOG(key, SPY_MINOR, "CVN[%03d] cloud id names no folder: no web routes", id);
  const std::size_t count = sites.size();
  for (web::Route& r : sites) routes.push_back(std::move(r));
  g.server->set_routes(std::move(routes));
  SPY_LOG(key, SPY_NORMAL, "per-site web routes rebuilt: %zu routes of %d sites", count, n);
}

void appweb_cmd_conn() {
  const int key = appweb_key();
  std::vector<web::SocketPeer> peers;
  {
    std::lock_guard lock(g.ws_mutex);
    for (const auto& [id, p] : g.ws) peers.push_back(p);
  }
  spy_log(key, SPY_CONSOLE, "=================");
  spy_log(key, SPY_CONSOLE, "Count: %zu", peers.size());
  for (const web::SocketPeer& p : peers)
    if (!p.remote.empty())
      spy_log(key, SPY_CONSOLE, "Address: %s:%u", p.remote.c_str(), p.remote_port);
}

namespace {
// The trim's state, APPWEB task only.
size_t g_trim_peak = 0;
bool g_trim_falling = false;
size_t g_trim_last = 0;  // open connections at the last trim of a fall
}  // namespace

void appweb_trim_memory() {
  // APPWEB task only. Once the open connections fell to a quarter of a peak, what they held
  // is given back at each tick while they keep going, and once more when the count settled.
  size_t& peak = g_trim_peak;
  bool& falling = g_trim_falling;
  size_t& last = g_trim_last;
  const size_t open = g.server ? g.server->connections() : 0;
  if (falling) {
    (void)malloc_trim(0);
    falling = open < last;
    last = peak = open;
    return;
  }
  peak = std::max(peak, open);
  if (peak < kTrimAfter || open > peak / 4) return;
  (void)malloc_trim(0);
  falling = true;
  last = peak = open;
}

bool appweb_trim_idle() {
  return !g_trim_falling && g_trim_peak < kTrimAfter && (!g.server || g.server->connections() == 0);
}

void appweb_cmd_stat() {
  const std::string text = g.server ? g.server->statistics() : std::string();
  spy_log(appweb_key(), SPY_CONSOLE, "%s", text.c_str());
}
