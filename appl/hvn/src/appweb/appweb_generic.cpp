// The generic handler of the web UI: answers that exist only in the running system. Runs on
// the server's threads; the pending launch, the offered downloads and the sessions' uploads
// are touched under the web mutex, long checks without it.
#include "appweb_generic.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <sstream>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_ws.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "os_random.h"
#include "qacl.h"
#include "qacl_cipher.h"
#include "qacl_signal.h"
#include "qcnf_health.h"
#include "qcnf_sf.h"
#include "qcnf_upload.h"
#include "spy.h"
#include "utf8.h"
#include "web_files.h"
#include "web_target.h"

namespace {

const hvn::settings::DurationSetting kLaunchTicket{
    "web_launch_ticket", 60000, "web UI: a launch ticket of the site management tool lasts this"};
const hvn::settings::DurationSetting kDownloadTtl{
    "web_download_ttl", 600000, "web UI: a file offered for one download is deleted after this"};

// The maker's name and web address in the launch file: 1 to 128 bytes, no control character.
bool launch_text(const char* value, const char*) {
  const size_t n = strlen(value);
  bool ok = n >= 1 && n <= 128;
  for (const char* p = value; ok && *p; ++p)
    ok = static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F;
  return ok;
}
constexpr hvn::settings::TextRule kLaunchText{launch_text,
                                              "1 to 128 bytes without control characters", true};
const hvn::settings::TextSetting kVendor{"HVN_WEB_VENDOR", "Vane", kLaunchText};
const hvn::settings::TextSetting kHomepage{"HVN_WEB_HOMEPAGE", "https://www.vane.example/",
                                           kLaunchText};

constexpr char kNotFound[] = "Cannot find document";
constexpr char kProductVersion[] = "Tellura 8.3ZO4-VE09";
constexpr int kWrongTicketsMax = 3;  // wrong tickets that end a pending launch

uint64_t ms(const hvn::settings::DurationSetting& d) { return static_cast<uint64_t>(d.ms()); }

// A request's path as a log line shows it: valid UTF-8, at most 200 bytes, never its query
// (a launch ticket stands there).
std::string shown(std::string_view path) {
  std::string out;
  (void)guihlp_utf8_repair(path.data(), std::min<size_t>(path.size(), 200), &out);
  return out;
}

// A line about the request's client, within its rate; level: the log level 0..4.
void note(const web::Request& req, int level, const std::string& text) { req.log(4 - level, text); }

void not_found(const web::Request& req, web::Response& res) {
  note(req, SPY_NORMAL, "File not found: " + shown(req.path));
  res.error(404, kNotFound);
}

std::string now_date() { return web::http_date(time(nullptr)); }

void fixed_answer(web::Response& res, const char* type, const char* cache, std::string body) {
  res.status = 200;
  res.set("Content-Type", type);
  res.set("Last-Modified", now_date());
  res.set("Cache-Control", cache);
  res.set_text(std::move(body));
}

// The session of a logged-in socket; nullptr for any other. Under the web mutex.
WsSession* logged_in(web::SocketId socket) {
  auto& open = appweb_ws_open_sessions();
  const auto it = open.find(socket);
  if (it == open.end() || it->second.closing || !it->second.loggedIn) return nullptr;
  return &it->second;
}

// The session of a logged-in socket whose token is `token` (32 hex digits, compared in
// constant time); nullptr for any other. Under the web mutex.
WsSession* session_of(web::SocketId socket, std::string_view token) {
  WsSession* s = logged_in(socket);
  if (!s || s->token.size() != 32 || token.size() != 32) return nullptr;
  return CRYPTO_memcmp(s->token.data(), token.data(), 32) == 0 ? s : nullptr;
}

// ---------------------------------------------------------------- downloads

struct Offer {
  uint64_t serial;  // tells a later offer of the same name from this one
  std::string path;
  web::SocketId socket;
  uint32_t right;  // the permission bits of the request that made it
  uint64_t madeMs;
  bool busy = false;  // a download runs
};
struct Downloads {
  std::string folder;  // "<cwd>/web/generic"
  std::map<std::string, Offer> offers;
  uint64_t next = 1;
};
Downloads g_dl;

void serve_download(const web::Request& req, web::Response& res) {
  const std::string_view name = req.path.substr(req.route.size());
  WebLock lock;
  const auto it = g_dl.offers.find(std::string(name));
  if (!web::file_name_ok(name) || it == g_dl.offers.end() || it->second.busy)
    return not_found(req, res);
  Offer& o = it->second;
  const WsSession* s = session_of(o.socket, req.header("X-HVN-Token"));
  if (!s) {
    note(req, SPY_MINOR, "Download of " + shown(req.path) + " refused: not the session's token");
    return res.error(403, "Forbidden");
  }
  // Rights follow the account: a link lasts only while the right that made it does.
  if ((s->permissions & o.right) == 0) {
    note(req, SPY_MINOR, "Download of " + shown(req.path) + " refused: the right is gone");
    return res.error(403, "Forbidden");
  }
  const int fd = ::open(o.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    g_dl.offers.erase(it);
    return not_found(req, res);
  }
  o.busy = true;
  res.set("Content-Type", std::string(web::content_type(web::path_extension(name))));
  res.set("Cache-Control", "no-cache");
  res.set_file(fd, static_cast<uint64_t>(st.st_size));
  // One whole download ends the offer; a broken one leaves it for another try.
  res.sent = [key = std::string(name), serial = o.serial](bool complete) {
    WebLock relock;
    const auto at = g_dl.offers.find(key);
    if (at == g_dl.offers.end() || at->second.serial != serial) return;
    if (!complete) {
      at->second.busy = false;
      return;
    }
    (void)unlink(at->second.path.c_str());
    g_dl.offers.erase(at);
  };
}

// ---------------------------------------------------------------- the launch

struct Launch {
  uint32_t ticket = 0;
  int32_t cvn = 0;           // 0: none pending
  web::SocketId socket = 0;  // the session that asked for it
  uint32_t rights = 0;       // that session's rights then
  uint32_t right = 0;        // the permission bits of its request
  uint64_t madeMs = 0;
  int wrong = 0;
};
Launch g_launch;

// "CVP.jnlp?%08X&%08X" split; false when the ticket part is there but not 8 + 8 hex digits.
bool ticket_of(std::string_view query, uint32_t* ticket) {
  if (query.size() != 17 || query[8] != '&') return false;
  for (size_t i = 0; i < 17; ++i)
    if (i != 8 && !isxdigit(static_cast<unsigned char>(query[i]))) return false;
  *ticket = static_cast<uint32_t>(strtoul(std::string(query.substr(0, 8)).c_str(), nullptr, 16));
  return true;
}

// The pending launch when this ticket opens it; else counts a wrong ticket. Under the mutex.
bool take_launch(bool have_ticket, uint32_t ticket, Launch* out) {
  if (g_launch.cvn == 0) return false;
  if (dossGetMonotonicMs64() - g_launch.madeMs > ms(kLaunchTicket)) {
    g_launch = Launch{};
    return false;
  }
  if (!have_ticket || ticket != g_launch.ticket) {
    if (++g_launch.wrong >= kWrongTicketsMax) g_launch = Launch{};
    return false;
  }
  *out = g_launch;
  g_launch = Launch{};
  // Rights follow the account: the launch lasts only while the right that made it does, and
  // gives no more than the session holds now.
  const WsSession* s = logged_in(out->socket);
  if (!s || (s->permissions & out->right) == 0) return false;
  out->rights &= s->permissions;
  return true;
}

std::string launch_file(const std::string& codebase, const char* host, const char* user,
                        const char* password) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_comment).set_value("JNLP File for Vane Management Portal");
  auto jnlp = doc.append_child("jnlp");
  jnlp.append_attribute("spec") = "6.0+";
  jnlp.append_attribute("version") = kProductVersion;
  jnlp.append_attribute("codebase") = codebase.c_str();
  auto info = jnlp.append_child("information");
  info.append_child("title").text() = "Vane Management Portal";
  info.append_child("vendor").text() = kVendor.value().c_str();
  info.append_child("homepage").append_attribute("href") = kHomepage.value().c_str();
  info.append_child("description").text() = "Vane Management Portal";
  auto tip = info.append_child("description");
  tip.append_attribute("kind") = "tooltip";
  tip.text() = "CVP";
  info.append_child("offline-allowed");
  auto update = jnlp.append_child("update");
  update.append_attribute("check") = "always";
  update.append_attribute("policy") = "always";
  jnlp.append_child("security").append_child("all-permissions");
  auto resources = jnlp.append_child("resources");
  resources.append_child("j2se").append_attribute("version") = "1.7.0+";
  auto jar = resources.append_child("jar");
  jar.append_attribute("href") = "CVP.jar";
  jar.append_attribute("download") = "eager";
  jar.append_attribute("main") = "true";
  auto app = jnlp.append_child("application-desc");
  for (const char* arg : {"--login", host, user, password})
    app.append_child("argument").text() = arg;
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

void serve_launch(const web::Request& req, web::Response& res) {
  const int key = appweb_key();
  std::string_view rest = req.target.substr(strlen("/jws/"));
  std::string_view query;
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  uint32_t ticket = 0;
  const bool have_ticket = q != std::string_view::npos && ticket_of(query, &ticket);
  if (rest.find('/') != std::string_view::npos || rest.size() <= 5 ||
      rest.substr(rest.size() - 5) != ".jnlp")
    return not_found(req, res);
  // The one-time password: 96 bits of the OS source.
  uint32_t words[3] = {0, 0, 0};
  os_random_bytes(words, sizeof words);
  char password[32];
  snprintf(password, sizeof password, "%08X%08x%08X", words[0], words[1], words[2]);
  OPENSSL_cleanse(words, sizeof words);
  Launch launch;
  {
    WebLock lock;
    if (!take_launch(have_ticket, ticket, &launch)) {
      OPENSSL_cleanse(password, sizeof password);
      return not_found(req, res);
    }
  }
  WsWipedRecords<QcnfCvnConnect_t> site(1);
  QcnfCvnConnect_t& s = site.recs[0];
  if (qcnf_get_cvn_connect(&s, launch.cvn, 1) != 1 || s.id != launch.cvn) {
    OPENSSL_cleanse(password, sizeof password);
    return not_found(req, res);
  }
  const bool second = (s.flags & QCNF_CVN_CONNECTED) == QCNF_CVN_CONNECTED_2;
  char host[61];
  snprintf(host, sizeof host, "%s", second ? s.domain2 : s.domain1);
  if (host[0] == '\0') {
    OPENSSL_cleanse(password, sizeof password);
    return not_found(req, res);
  }
  // A password the site cannot be sent (no attribute key) would make a launch file that
  // cannot log in: none is made.
  if (char* enc = axiUtilEncryptAttr(password)) {
    dossFreeMem(enc);
  } else {
    SPY_LOG(key, SPY_MINOR, "No attribute key: no one-time access to CVN %d", s.id);
    OPENSSL_cleanse(password, sizeof password);
    return not_found(req, res);
  }
  auto* r =
      qacl_alloc_request<QaclCreateOneTimeCVPAccessRequest_t>(s.id, s.id, appweb_queue, "APPWEB");
  snprintf(r->username, sizeof r->username, "%s", s.user);
  snprintf(r->password, sizeof r->password, "%s", password);
  r->readOnly = (launch.rights & 0x4) ? 0 : 1;
  for (auto bit : {QaclCreateOneTimeCVPAccessRequest_t::BIT_username,
                   QaclCreateOneTimeCVPAccessRequest_t::BIT_password,
                   QaclCreateOneTimeCVPAccessRequest_t::BIT_readOnly})
    Qacl::set_present(r->present, bit);
  SPY_LOG(key, SPY_NORMAL, "Sending QACL_CREATEONETIMECVPACCESS_REQ");
  dossSendSignal(qacl_queue, r);
  const uint16_t port = appweb_https_port();
  const std::string own = common_get_own_addr_str();
  const std::string codebase = port == 443
                                   ? "https://" + own + "/resources"
                                   : "https://" + own + ":" + std::to_string(port) + "/resources";
  std::string body = launch_file(codebase, host, s.user, password);
  OPENSSL_cleanse(password, sizeof password);
  fixed_answer(res, "application/x-java-jnlp-file", "no-cache", std::move(body));
}

// ---------------------------------------------------------------- provisioning

void serve_provisioning(const web::Request& req, web::Response& res) {
  const std::string_view name = req.target.substr(strlen("/cfg/"));
  WsWipedRecords<QcnfCvnConnect_t> sites(QCNF_SITE_ID_MAX);
  const int n = qcnf_get_cvn_connect(sites.recs.data(), 1, static_cast<int>(QCNF_SITE_ID_MAX));
  for (int i = 0; i < n; ++i) {
    const QcnfCvnConnect_t& s = sites.recs[static_cast<size_t>(i)];
    if (!(s.flags & QCNF_CVN_PROVISIONING)) continue;
    if (name != std::string("Cloud-ID-") + s.cloudid + "/kestrel.cfg") continue;
    std::optional<std::string> text = create_kestrel_cfg(&s, true);
    fixed_answer(res, "text/plain; charset=utf-8", "no-cache", text ? std::move(*text) : "");
    if (text) OPENSSL_cleanse(text->data(), text->size());
    return;
  }
  not_found(req, res);
}

// ---------------------------------------------------------------- uploads

// "/upload/%08X/cvn_conf.res" exactly; the connection id.
bool upload_id(std::string_view target, uint32_t* id) {
  constexpr std::string_view kHead = "/upload/", kTail = "/cvn_conf.res";
  if (target.size() != kHead.size() + 8 + kTail.size() || target.substr(0, kHead.size()) != kHead ||
      target.substr(kHead.size() + 8) != kTail)
    return false;
  const std::string hex(target.substr(kHead.size(), 8));
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  *id = static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16));
  return true;
}

// The session an upload names, when the request may upload for it: logged in with the change
// right and carrying its token. Under the web mutex; status: 404 or 403 when none.
WsSession* upload_session(const web::Request& req, unsigned* status) {
  uint32_t id = 0;
  *status = 404;
  if (!upload_id(req.target, &id)) return nullptr;
  for (auto& [socket, s] : appweb_ws_open_sessions()) {
    if (s.connId != id || s.closing) continue;
    *status = 403;
    WsSession* ok = session_of(socket, req.header("X-HVN-Token"));
    return ok && (ok->permissions & 0x4) ? ok : nullptr;
  }
  note(req, SPY_MINOR, "Given websocket connection ID not found: " + shown(req.path));
  return nullptr;
}

bool refuse_upload(const web::Request& req, web::Response& res, unsigned status) {
  if (status == 404) {
    not_found(req, res);
  } else {
    note(req, SPY_MINOR, "Upload to " + shown(req.path) + " refused: no right or wrong token");
    res.error(403, "Forbidden");
  }
  return false;
}

// Before a byte of the body is stored.
bool admit_upload(const web::Request& req, web::Response& res) {
  if (!req.secure) {
    note(req, SPY_MINOR, "Expected secure connection for " + shown(req.path));
    res.error(403, "Expected secure connection");
    return false;
  }
  unsigned status = 0;
  WebLock lock;
  return upload_session(req, &status) ? true : refuse_upload(req, res, status);
}

void serve_upload(const web::Request& req, web::Response& res) {
  const int key = appweb_key();
  unsigned status = 0;
  {
    WebLock lock;
    if (!upload_session(req, &status)) return (void)refuse_upload(req, res, status);
  }
  if (!req.uploads || req.uploads->size() != 1) return not_found(req, res);
  web::Upload& file = (*req.uploads)[0];
  // The check reads the whole file: not under the web mutex.
  if (!qcnf_check_config_file_upload(file.path.c_str())) {
    SPY_LOG(key, SPY_MAJOR | SPY_FLAG_EVENTLOG,
            "Configuration file upload failed. File is invalid.");
    SPY_LOG(key, SPY_MAJOR, "Configuration file upload failed. '%s' is invalid.",
            file.path.c_str());
    return res.error(406, "Invalid DB file");  // the server removes only this request's file
  }
  WebLock lock;
  WsSession* s = upload_session(req, &status);
  if (!s) return (void)refuse_upload(req, res, status);
  if (!s->uploadedConfigPath.empty() && s->uploadedConfigPath != file.path)
    (void)unlink(s->uploadedConfigPath.c_str());
  s->uploadedConfigPath = file.path;
  file.taken = true;
  SPY_LOG(key, SPY_INFO, "Configuration file upload successful. '%s' is valid.", file.path.c_str());
  res.status = 200;
}

}  // namespace

// ---------------------------------------------------------------- the handler

std::string appweb_entry_page(uint16_t https_port) {
  // The configured HTTPS port, never the plain one the page came on.
  const std::string port = https_port == 443 ? "" : ":" + std::to_string(https_port);
  return "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<title>Multi-CVN Manager</title>\r\n"
         "<meta charset=\"utf-8\">\r\n"
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"css/varnholt.css\">\r\n"
         "</head>\r\n<body>\r\n<noscript>\r\n"
         "<table width=\"100%\"><tr><td height=\"80\"></td></tr></table>\r\n"
         "<table align=\"center\" style=\"border: 2px solid #15325F;\"><tr>"
         "<td><img src=\"images/warning.png\" alt=\"error\"></td>"
         "<td><b>No JavaScript!</b><br>To use the Multi-CVN Manager, JavaScript has to be "
         "enabled in your browser!</td></tr></table>\r\n</noscript>\r\n"
         "<script type=\"text/javascript\">\r\nlocation.replace('https://' + location.hostname + "
         "'" +
         port + "/hvn.html');\r\n</script>\r\n</body>\r\n</html>\r\n";
}

void gen_ready(const web::Request& req, web::Response& res) {
  SPY_LOG(appweb_key(), SPY_FUNC, "gen_ready");
  const std::string_view t = req.target;
  if (t == "/" || t == "/index.html")
    return fixed_answer(res, "text/html", "max-age=86400", appweb_entry_page(appweb_https_port()));
  if (!req.secure) {
    note(req, SPY_MINOR, "Expected secure connection for " + shown(req.path));
    return res.error(403, "Expected secure connection");
  }
  // By the route that took the request, never by the path alone: "/" takes every path no
  // other route has, a provisioning file of a site without its route (and login) too.
  const std::string_view route = req.route;
  if (route == "/gdpr.txt") {
    auto cc = std::make_unique<QcnfComplianceConfirm_t>();
    if (qcnf_get_compliance_confirm(cc.get()) == RV_OK && cc->enabled && cc->text[0]) {
      res.set("Content-Type", "text/plain; charset=utf-8");
      return res.set_text(cc->text);
    }
    return not_found(req, res);
  }
  if (route == "/jws/") return serve_launch(req, res);
  if (route.starts_with("/cfg/") && !req.user.empty()) return serve_provisioning(req, res);
  if (route == "/upload/") return serve_upload(req, res);
  not_found(req, res);
}

std::vector<web::Route> appweb_generic_routes(const std::string& web_dir) {
  std::vector<web::Route> r;
  // Not secure-only: a plain request is answered "Expected secure connection", not moved.
  // "/" takes every path no other route has: the entry page for exactly "/", else 404.
  for (const char* prefix : {"/", "/index.html", "/gdpr.txt", "/jws/"}) {
    web::Route route;
    route.prefix = prefix;
    route.handler = gen_ready;
    r.push_back(std::move(route));
  }
  web::Route up;
  up.prefix = "/upload/";
  up.methods = web::kGet | web::kHead | web::kPost;
  up.handler = gen_ready;
  up.slow = true;  // the check of an uploaded file reads all of it
  up.admit = admit_upload;
  up.upload_folder = web_dir + "/upload";
  up.upload_limit = QCNF_UPLOAD_MAX_BYTES;
  r.push_back(std::move(up));
  web::Route dl;
  dl.prefix = "/generic/";
  dl.methods = web::kGet;  // a HEAD would count as the one download
  dl.secure_only = true;
  dl.handler = serve_download;
  r.push_back(std::move(dl));
  g_dl.folder = web_dir + "/generic";
  return r;
}

// ---------------------------------------------------------------- offers and launches

void appweb_offer_download(const std::string& name, web::SocketId socket, uint32_t right) {
  Offer o{g_dl.next++, g_dl.folder + "/" + name, socket, right, dossGetMonotonicMs64()};
  g_dl.offers[name] = std::move(o);
  appweb_sweep_wake();  // its time to live is kept by the sweep
}

void appweb_forget_downloads(bool (*match)(std::string_view name)) {
  std::erase_if(g_dl.offers, [&](const auto& kv) { return match(kv.first); });
}

std::string appweb_generic_folder() { return g_dl.folder; }

void appweb_downloads_sweep(uint64_t now_ms) {
  WebLock lock;
  const uint64_t ttl = ms(kDownloadTtl);
  std::erase_if(g_dl.offers, [&](const auto& kv) {
    if (kv.second.busy || now_ms < kv.second.madeMs || now_ms - kv.second.madeMs < ttl)
      return false;
    (void)unlink(kv.second.path.c_str());
    return true;
  });
}

size_t appweb_downloads() {
  WebLock lock;
  return g_dl.offers.size();
}

uint32_t appweb_cvp_offer(int32_t cvn, web::SocketId socket, uint32_t rights, uint32_t right) {
  const uint32_t ticket = os_random_nonzero32();
  g_launch = Launch{ticket, cvn, socket, rights, right, dossGetMonotonicMs64(), 0};
  return ticket;
}

// ---------------------------------------------------------------- provisioning files

namespace {

// The lines of a text as the parsers see them: tabs as blanks, CR LF as a blank ending the
// line, a lone CR or LF ending it.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t') {
      line += ' ';
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      line += ' ';
      lines.push_back(std::move(line));
      line.clear();
      ++i;
    } else if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Reads a stored file; nullopt with *missing when it does not exist or is empty, nullopt
// without it when it cannot be read.
std::optional<std::string> stored_file(uint32_t id, bool* missing) {
  *missing = false;
  int32_t length = 0;
  if (qcnf_get_file_length(id, &length) != RV_OK || length <= 0) {
    *missing = true;
    return std::nullopt;
  }
  std::string buf(static_cast<size_t>(length) + 1, '\0');
  QcnfFileContent_t f{};
  f.id = id;
  f.length = length;
  f.content = reinterpret_cast<uint8_t*>(buf.data());
  if (qcnf_get_file_content(&f) != RV_OK) return std::nullopt;
  buf.resize(strnlen(buf.data(), static_cast<size_t>(length)));
  return buf;
}

}  // namespace

void parse_placeholder_values(std::string_view text, PlaceholderMap* map) {
  for (const std::string& l : split_lines(text)) {
    const std::string_view line = l;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq).find('#') != std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = line.substr(eq + 1);
    const size_t hash = value.find('#');
    if (hash != std::string_view::npos) value = value.substr(0, hash);
    (*map)[std::string(name)] = std::string(trim(value));
  }
}

void set_builtin_placeholders(const QcnfCvnConnect_t& site, PlaceholderMap* map,
                              bool with_password) {
  (*map)["HVN_WEB_HTTPS_PORT"] = std::to_string(appweb_https_port());
  (*map)["HVN_IP_ADDR"] = common_get_own_addr_str();
  (*map)["MDB_CVN_cloud_id"] = site.cloudid;
  (*map)["MDB_CVN_username"] = site.user;
  (*map)["MDB_CVN_password"] = with_password ? site.password : "******";
}

std::string expand_placeholders(std::string_view text, const PlaceholderMap& map, int site) {
  const int key = appweb_key();
  std::string out;
  for (const std::string& l : split_lines(text)) {
    const std::string_view line = l;
    const size_t first = line.find_first_not_of(' ');
    if (first != std::string_view::npos && line[first] == '#') continue;
    size_t pos = 0;
    for (;;) {
      const size_t open = line.find('%', pos);
      const size_t close = open == std::string_view::npos ? open : line.find('%', open + 1);
      if (close == std::string_view::npos) {
        out.append(line.substr(pos));
        break;
      }
      out.append(line.substr(pos, open - pos));
      const std::string name(line.substr(open + 1, close - open - 1));
      if (name.empty()) {
        out += "&#37;";
      } else if (const auto it = map.find(name); it != map.end()) {
        out += it->second;
      } else {
        out += "%" + name + "%";
        SPY_LOG(key, SPY_NORMAL | SPY_FLAG_EVENTLOG, "Not all placeholder values are configured!");
        SPY_LOG(key, SPY_NORMAL, "[%03X] Not all placeholder values are configured: %s!", site,
                name.c_str());
      }
      pos = close + 1;
    }
    out += '\n';
  }
  return out;
}

void string_replace_all(std::string* text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text->find(from); pos != std::string::npos;
       pos = text->find(from, pos + to.size()))
    text->replace(pos, from.size(), to);
}

std::optional<std::string> create_kestrel_cfg(const QcnfCvnConnect_t* site, bool with_password) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_FUNC, "create_kestrel_cfg");
  if (!site) {
    SPY_LOG(key, SPY_MAJOR, "Invalid pointer!");
    return std::nullopt;
  }
  bool missing = false;
  PlaceholderMap map;
  std::optional<std::string> values =
      stored_file(CNF_FILE_CVN_VALUES_BASE + static_cast<uint32_t>(site->id), &missing);
  if (values) {
    parse_placeholder_values(*values, &map);
    OPENSSL_cleanse(values->data(), values->size());
  } else if (missing) {
    SPY_LOG(key, SPY_NORMAL | SPY_FLAG_EVENTLOG,
            "Config file for CVN with placeholder values doesn't exist!");
    SPY_LOG(key, SPY_NORMAL, "[%03X] Placeholder values doesn't exist!", site->id);
  } else {
    SPY_LOG(key, SPY_MINOR | SPY_FLAG_EVENTLOG, "Can't get placeholder values content!");
    SPY_LOG(key, SPY_MINOR, "[%03X] Can't get placeholder values content!", site->id);
    return std::nullopt;
  }
  const std::optional<std::string> tmpl = stored_file(CNF_FILE_KESTREL_TEMPLATE, &missing);
  if (!tmpl) {
    const char* what = missing ? "kestrel template file doesn't exist!"
                               : "Can't get kestrel template file content!";
    SPY_LOG(key, SPY_MINOR | SPY_FLAG_EVENTLOG, "%s", what);
    SPY_LOG(key, SPY_MINOR, "[%03X] %s", site->id, what);
    return std::nullopt;
  }
  set_builtin_placeholders(*site, &map, with_password);
  std::string out = expand_placeholders(*tmpl, map, site->id);
  for (auto& [name, value] : map) OPENSSL_cleanse(value.data(), value.size());
  return out;
}
