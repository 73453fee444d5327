// Web-socket sessions and the dispatch of their messages: a message is assembled from its
// pieces, parsed once, looked up in the message table, checked against the session's rights
// and the envelope's members, handled and answered. Runs on the server's threads under the
// web mutex.
#include "appweb_ws.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "doss.h"
#include "login_throttle.h"
#include "qcnf_journal.h"
#include "spy.h"
#include "spy_peer.h"
#include "srvtls.h"
#include "utf8.h"
#include "web_pool.h"

const hvn::settings::DurationSetting kWebLoginIdle{
    "web_login_idle", 30000, "web UI: web socket not logged in closed this long after opening"};
const hvn::settings::DurationSetting kWebInactivity{
    "web_inactivity", 3600000, "web UI: logged-in web socket that sent nothing logged out"};
const hvn::settings::NumberSetting kWebMaxUnauth{"HVN_WEB_MAX_UNAUTH", 32, 1, 10000,
                                                 "web sockets not logged in"};
const hvn::settings::NumberSetting kWebMaxUnauthPerPeer{
    "HVN_WEB_MAX_UNAUTH_PER_PEER", 4, 1, 10000, "web sockets not logged in from one address"};

const char kWsBullets[] =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2\xE2\x80\xA2";

namespace {

constexpr size_t kLogCut = 2048;   // bytes of a message a log line shows
constexpr size_t kErrorMax = 511;  // characters of a handler's error text
constexpr char kMask[] = "********";

using Json = WsJson;

struct Sessions {
  WsLink* link = nullptr;
  std::map<web::SocketId, WsSession> open;
};
Sessions g;

WsRequestHandler g_handlers[WS_REQUEST_COUNT + 1] = {nullptr,
#define WS_HANDLER_ROW(id, fn, slow) fn,
                                                     WS_HANDLERS(WS_HANDLER_ROW)
#undef WS_HANDLER_ROW
};
static_assert(std::size(g_handlers) == WS_REQUEST_COUNT + 1);

// Lines about one client pass its rate limit, by kind.
enum WsLine : int { kLineMessage, kLineProblem, kLineLogin, kLineSession, kLineCount };
SpyPeerRate& ws_lines() {
  static const char* const kNames[kLineCount] = {"message", "problem", "login", "session"};
  static SpyPeerRate rate(kNames, kLineCount, "web client %d: ");
  return rate;
}

}  // namespace

void ws_session_log(const WsSession& s, int kind, int level, const char* fmt, ...) {
  const int key = appweb_key();
  if (!spy_enabled(key, level)) return;  // event-log lines are always written
  char text[kLogCut + 256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (!ws_lines().admit(key, level & ~SPY_FLAG_EVENTLOG, appweb_peer_number(s.address), kind,
                        strlen(text)))
    return;
  const bool v6 = s.address.find(':') != std::string::npos;
  spy_log(key, level, "%s%s%s:%u %s", v6 ? "[" : "", s.address.c_str(), v6 ? "]" : "", s.port,
          text);
}

int appweb_ws_flush_lines() { return ws_lines().flush(); }

// ---------------------------------------------------------------- texts

json_t* ws_json_text(std::string_view text) {
  std::string repaired;
  (void)guihlp_utf8_repair(text.data(), text.size(), &repaired);
  return json_stringn(repaired.data(), repaired.size());
}

size_t copy_json_text(char* destination, const char* text, size_t size) {
  // Over-long input must meet the store's own length check, never be stored cut.
  static const std::string kOverflow = [] {
    std::string t =
        "UTF-8len-check in QCNF required! ... This string should result in a QCNF error "
        "because of string length validation. ... ";
    t.resize(120, ' ');
    while (t.size() < 1000) t += "1234567890";
    t.resize(1000);
    return t;
  }();
  const size_t len = strlen(text);
  if (size == 0) return len;
  if (len < size) {
    memcpy(destination, text, len + 1);
    return len;
  }
  const size_t n = std::min(size - 1, kOverflow.size());
  memcpy(destination, kOverflow.data(), n);
  destination[n] = '\0';
  return n;
}

namespace {

// A copy of a message with every secret member's value replaced.
json_t* masked(const json_t* j) {
  if (json_is_object(j)) {
    json_t* out = json_object();
    const char* k;
    json_t* v;
    json_object_foreach(const_cast<json_t*>(j), k, v) {
      json_object_set_new(out, k, ws_secret_member(k) ? json_string(kMask) : masked(v));
    }
    return out;
  }
  if (json_is_array(j)) {
    json_t* out = json_array();
    size_t i;
    json_t* v;
    json_array_foreach(const_cast<json_t*>(j), i, v) { json_array_append_new(out, masked(v)); }
    return out;
  }
  return json_deep_copy(j);
}

}  // namespace

std::string ws_dump(const json_t* j) {
  char* text = json_dumps(j, JSON_COMPACT | JSON_PRESERVE_ORDER);
  std::string s = text ? text : "";
  free(text);
  return s;
}

std::string ws_log_text(const json_t* message) {
  Json m(masked(message));
  std::string text = ws_dump(m.get());
  const size_t len = text.size();
  if (len > kLogCut) {
    text.resize(guihlp_utf8_truncate(text.data(), kLogCut));  // whole characters only
    text += "...";
  }
  return "(" + std::to_string(len) + " bytes) " + text;
}

// ---------------------------------------------------------------- results

void ws_add_error_members(json_t* answer, int r, const std::string& t, const char* bad) {
  if (r <= 3 && t.empty()) return;
  const WsResultRow* row = r >= 0 ? ws_result_row(static_cast<uint32_t>(r)) : nullptr;
  if (!bad && row) bad = row->bad;
  if (r >= 4 && bad) json_object_set_new(answer, "errBad", json_string(bad));
  std::string text = t;
  if (text.empty() && row && r >= 1 && r <= 149 && row->text) text = row->text;
  if (text.empty()) text = "CNF error: " + std::to_string(r);
  json_object_set_new(answer, "errStr", ws_json_text(text));
  json_object_set_new(answer, "errId", json_integer(r == 0 ? 4 : r));
}

bool ws_list_count_ok(WsCall& c) {
  if (c.cnt >= 1 && c.cnt <= 20) return true;
  c.error = "Function parameter problem!";
  return false;
}

WsRequestHandler ws_set_handler(uint32_t id, WsRequestHandler handler) {
  if (id < 1 || id > WS_REQUEST_COUNT) return nullptr;
  WebLock lock;
  WsRequestHandler old = g_handlers[id];
  g_handlers[id] = handler;
  return old;
}

// ---------------------------------------------------------------- dispatch

namespace {

void fail(WsCall& c, bool& flagged, const char* text) {
  c.error = text;
  flagged = true;
  ws_session_log(*c.session, kLineProblem, SPY_MINOR, "%s", text);
}

// "idx" as an integer or a string's leading decimal number (blanks and sign first).
bool read_idx(const json_t* v, int* out) {
  if (json_is_integer(v)) {
    *out = static_cast<int32_t>(json_integer_value(v));
    return true;
  }
  if (json_is_string(v)) {
    *out = static_cast<int32_t>(strtoll(json_string_value(v), nullptr, 10));
    return true;
  }
  return false;
}

// The envelope of a request (permission, "id", "idx", "cnt", the paging of getUDv) and the
// answer's head; false when an error is flagged.
bool envelope(WsCall& c, const json_t* req, json_t* ans) {
  const WsMessageEntry& e = *c.entry;
  bool flagged = false;
  if (e.permissions && (c.session->permissions & e.permissions) == 0 &&
      !ws_own_password_change(*c.session, e, req))
    fail(c, flagged, "Invalid permissions!");
  const json_t* id = json_object_get(req, "id");
  const bool have_id = json_is_string(id);
  if (e.idRequired && !have_id && !flagged) fail(c, flagged, "JSON protocol problem with id!");
  if (e.idxRequired && !flagged) {
    const json_t* v = json_object_get(req, "idx");
    // updCvn and delStC name no record to mean all of them.
    const bool optional = strcmp(e.name, "updCvn") == 0 || strcmp(e.name, "delStC") == 0;
    const bool read = read_idx(v, &c.idx);
    if (!read) c.idx = -1;
    if ((!read || c.idx < 0) && !optional) fail(c, flagged, "JSON protocol problem with idx!");
  }
  if (e.cntRequired && !flagged) {
    const json_t* v = json_object_get(req, "cnt");
    if (json_is_integer(v) && json_integer_value(v) >= 0)
      c.cnt = static_cast<int32_t>(json_integer_value(v));
    else
      fail(c, flagged, "JSON protocol problem with cnt!");
  }
  json_object_set_new(ans, "do", json_string(wsMessageTable[e.partnerId].name));
  if (e.idRequired && have_id) json_object_set(ans, "id", const_cast<json_t*>(id));
  if (strcmp(e.name, "getUDv") == 0) {
    if (const json_t* v = json_object_get(req, "take")) {
      if (json_is_integer(v)) {
        json_object_set(ans, "take", const_cast<json_t*>(v));
        c.cnt = static_cast<int32_t>(json_integer_value(v));
      }
      if (c.cnt < 1) fail(c, flagged, "JSON protocol problem with take!");
    }
    if (const json_t* v = json_object_get(req, "skip")) {
      if (json_is_integer(v)) {
        json_object_set(ans, "skip", const_cast<json_t*>(v));
        c.idx = static_cast<int32_t>(json_integer_value(v));
      }
      if (c.idx < 0) fail(c, flagged, "JSON protocol problem with skip!");
    }
    if (const json_t* v = json_object_get(req, "page")) {
      if (json_is_integer(v)) {
        json_object_set(ans, "page", const_cast<json_t*>(v));
        c.idx = static_cast<int32_t>((json_integer_value(v) - 1) * c.cnt);
      }
      if (c.idx < 0) fail(c, flagged, "JSON protocol problem with page!");
    }
    if (const json_t* v = json_object_get(req, "sort"); json_is_array(v))
      json_object_set_new(ans, "sort", json_deep_copy(v));
    if (const json_t* v = json_object_get(req, "filter"); json_is_object(v))
      json_object_set_new(ans, "filter", json_deep_copy(v));
  }
  return !flagged;
}

// One whole message parsed and logged, without the web mutex (a big one takes a while);
// who: the client's address and port.
Json parse(const WsSession& who, std::string_view text) {
  json_error_t err;
  Json req(json_loadb(text.data(), text.size(), 0, &err));
  if (!req) {
    // The text may hold a password: only where it failed and how long it was.
    ws_session_log(who, kLineProblem, SPY_MINOR, "JSON error %d %d %d (%zu bytes)", err.line,
                   err.column, err.position, text.size());
    return nullptr;
  }
  if (spy_enabled(appweb_key(), SPY_INFO))
    ws_session_log(who, kLineMessage, SPY_INFO, "rcvd JSON: %s", ws_log_text(req.get()).c_str());
  return req;
}

// One parsed message; the answer's text, or "" when it gets none.
std::string dispatch(web::SocketId socket, WsSession& s, Json req) {
  const json_t* doit = json_object_get(req.get(), "do");
  const char* problem = !doit                   ? "Missing 'do' element in received JSON packet!"
                        : !json_is_string(doit) ? "Missing 'do' value in received JSON packet!"
                                                : nullptr;
  const WsMessageEntry* e = problem ? nullptr : ws_find_request(json_string_value(doit));
  if (!problem && !e) problem = "Undefined 'do' instruction in received JSON packet!";
  if (problem) {
    ws_session_log(s, kLineProblem, SPY_MINOR, "%s", problem);
    return {};
  }
  Json ans(json_object());
  if (!ans) {
    ws_session_log(s, kLineProblem, SPY_MAJOR, "Cannot create JSON response object!");
    return {};
  }
  WsCall c;
  c.socket = socket;
  c.session = &s;
  c.entry = e;
  c.request = req.get();
  c.answer = ans.get();
  // A handler that ran without the web mutex may outlive its session: lines after it name
  // the client from this copy.
  WsSession who;
  who.address = s.address;
  who.port = s.port;
  int r = 0;
  if (envelope(c, req.get(), ans.get())) {
    if (WsRequestHandler h = g_handlers[e->id]) {
      r = h(c);
      // What the browser is told was stored outlives a crash from here on.
      (void)qcnf_journal_commit();
    } else {
      c.error = "Request not available!";
      r = 4;
    }
  }
  if (c.error.size() > kErrorMax) c.error.resize(kErrorMax);
  const WsMessageEntry& answer_row = wsMessageTable[e->partnerId];
  if (answer_row.errorFields) ws_add_error_members(ans.get(), r, c.error, c.bad);
  std::string out = ws_dump(ans.get());
  if (spy_enabled(appweb_key(), SPY_INFO))
    ws_session_log(who, kLineMessage, SPY_INFO, "send JSON: %s", ws_log_text(ans.get()).c_str());
  return out;
}

// The request id of a message's "do" (0 for none known).
uint32_t ws_request_of(const json_t* req) {
  const json_t* doit = json_object_get(req, "do");
  const WsMessageEntry* e =
      json_is_string(doit) ? ws_find_request(json_string_value(doit)) : nullptr;
  return e ? e->id : 0;
}

// Under the web mutex: one parsed message of the socket's session answered.
void answer_message(web::SocketId id, Json req) {
  const auto it = g.open.find(id);
  if (!g.link || it == g.open.end() || it->second.closing) return;
  const std::string answer = dispatch(id, it->second, std::move(req));
  // A long handler ran without the mutex: the server may have been stopped meanwhile.
  if (!answer.empty() && g.link) (void)g.link->send(id, answer);
}

uint32_t unique_conn_id() {
  for (;;) {
    uint32_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = 0;
    if (id == 0) continue;
    if (std::none_of(g.open.begin(), g.open.end(),
                     [&](const auto& kv) { return kv.second.connId == id; }))
      return id;
  }
}

// An accepted upload that was not activated goes with its session.
void drop_upload(WsSession& s) {
  if (!s.uploadedConfigPath.empty()) (void)unlink(s.uploadedConfigPath.c_str());
  s.uploadedConfigPath.clear();
}

void close_session(web::SocketId id, WsSession& s) {
  s.closing = true;
  s.permissions = 0;
  s.token.clear();
  s.udv.reset();
  if (g.link) g.link->disconnect(id);
}

}  // namespace

// ---------------------------------------------------------------- the server's events

void appweb_ws_attach(WsLink* link) {
  WebLock lock;
  g.link = link;
  if (link) return;
  for (auto& [id, s] : g.open) drop_upload(s);
  g.open.clear();
}

void appweb_ws_open(web::SocketId id, const web::SocketPeer& peer) {
  WebLock lock;
  if (!g.link) return;
  if (peer.path != "/websock/") {
    // The route takes every path below it; only the socket itself speaks the API.
    std::string shown;
    (void)guihlp_utf8_repair(peer.path.data(), std::min<size_t>(peer.path.size(), 200), &shown);
    WsSession who;
    who.address = LoginThrottle::Key(peer.remote.c_str());
    who.port = peer.remote_port;
    ws_session_log(who, kLineProblem, SPY_MINOR, "called with wrong URI: %s", shown.c_str());
    g.link->disconnect(id);
    return;
  }
  WsSession s;
  s.address = LoginThrottle::Key(peer.remote.c_str());
  s.port = peer.remote_port;
  s.openedMs = s.lastActivityMs = dossGetMonotonicMs64();
  s.connId = unique_conn_id();
  ws_session_log(s, kLineSession, SPY_INFO, "ws_start upload/%08X", s.connId);
  g.open[id] = std::move(s);
  appweb_ws_admit(id);
}

void appweb_ws_close(web::SocketId id) {
  WebLock lock;
  const auto it = g.open.find(id);
  if (it == g.open.end()) return;
  ws_session_log(it->second, kLineSession, SPY_INFO, "ws_close");
  drop_upload(it->second);
  g.open.erase(it);
}

void appweb_ws_data(web::SocketId id, std::string_view data, bool final, bool binary) {
  std::optional<WebLock> lock(std::in_place);
  const auto it = g.open.find(id);
  if (!g.link || it == g.open.end() || it->second.closing) return;
  WsSession& s = it->second;
  const uint64_t now = dossGetMonotonicMs64();
  // Silence is judged before the frame counts as activity.
  if (appweb_ws_inactive(s, now)) {
    ws_session_log(s, kLineSession, SPY_NORMAL | SPY_FLAG_EVENTLOG,
                   "Automatic logout because of client inactivity!");
    close_session(id, s);
    return;
  }
  s.lastActivityMs = now;
  if (binary) {
    // Left out; a text message being assembled goes on with its next frame.
    ws_session_log(s, kLineProblem, SPY_MINOR, "Unexpected packet type and/or content (%zu bytes)",
                   data.size());
    return;
  }
  if (!final) {
    s.rx.append(data);
    return;
  }
  std::string joined;
  std::string_view message = data;
  if (!s.rx.empty()) {
    joined.swap(s.rx);
    joined.append(data);
    message = joined;
  }
  WsSession who;
  who.address = s.address;
  who.port = s.port;
  lock.reset();
  // The server gives this socket's next frame, or its close, only after this call.
  Json req = parse(who, message);
  if (!req) return;
  lock.emplace();
  if (!g.link) return;
  if (ws_slow_request(ws_request_of(req.get()))) {
    // Off the connection's thread, which serves other connections meanwhile; this socket
    // reads its next message once the answer is made.
    auto held = std::make_shared<Json>(std::move(req));
    if (g.link->run_slow(id, [id, held] {
          WebLock again;
          answer_message(id, std::move(*held));
        }))
      return;
    req = std::move(*held);
  }
  answer_message(id, std::move(req));
}

bool appweb_ws_push_to(web::SocketId id, WsSession& s, const std::string& text) {
  // Only queued: the server's per-socket budget closes a socket that does not read.
  if (!g.link || s.closing || !s.loggedIn || (s.permissions & kWsRead) == 0) return false;
  if (spy_enabled(appweb_key(), SPY_INFO))
    ws_session_log(s, kLineMessage, SPY_INFO, "send JSON: %.*s", static_cast<int>(kLogCut),
                   text.c_str());
  return g.link->send(id, text);
}

void appweb_ws_push(const std::string& text, web::SocketId origin) {
  for (auto& [id, s] : g.open)
    if (id != origin) (void)appweb_ws_push_to(id, s, text);
}

size_t appweb_ws_sessions(size_t* not_logged_in) {
  WebLock lock;
  if (not_logged_in)
    *not_logged_in = static_cast<size_t>(std::count_if(
        g.open.begin(), g.open.end(), [](const auto& kv) { return !kv.second.loggedIn; }));
  return g.open.size();
}

bool ws_test_grant(web::SocketId id, uint32_t permissions) {
  WebLock lock;
  const auto it = g.open.find(id);
  if (it == g.open.end()) return false;
  it->second.loggedIn = true;
  it->second.permissions = permissions;
  return true;
}

// ---------------------------------------------------------------- for the handlers

std::map<web::SocketId, WsSession>& appweb_ws_open_sessions() { return g.open; }

void appweb_ws_close_session(web::SocketId id, WsSession& s) { close_session(id, s); }

namespace {

// Socket ids count up from 1 and stay below 2^56: a tag in the top byte makes an originator
// that is no queue's address and no QAXI change tag.
constexpr uintptr_t kOriginTag = uintptr_t{0xA5} << 56;
constexpr uintptr_t kOriginMask = (uintptr_t{1} << 56) - 1;

}  // namespace

XqId_t ws_origin(web::SocketId id) {
  return reinterpret_cast<XqId_t>(kOriginTag | (static_cast<uintptr_t>(id) & kOriginMask));
}

web::SocketId ws_origin_socket(XqId_t origin) {
  const auto v = reinterpret_cast<uintptr_t>(origin);
  return (v & ~kOriginMask) == kOriginTag ? v & kOriginMask : 0;
}

namespace {

// ms from `since` to `now`; 0 when `since` is later (a time read before the web mutex was
// taken can be older than a frame that came meanwhile).
uint64_t elapsed(uint64_t since, uint64_t now) { return now > since ? now - since : 0; }

}  // namespace

bool appweb_ws_inactive(const WsSession& s, uint64_t now) {
  const auto limit = static_cast<uint64_t>(kWebInactivity.ms());
  return s.loggedIn && elapsed(s.lastActivityMs, now) > limit;
}

namespace {

// Sockets not logged in that gave way: one line per episode and address (web mutex).
web::EpisodeLog& gave_way_lines() {
  static web::EpisodeLog log(static_cast<uint64_t>(kAdmissionEpisode.ms()));
  return log;
}

}  // namespace

void appweb_ws_admit(web::SocketId id) {
  const auto it = g.open.find(id);
  if (it == g.open.end() || it->second.loggedIn || it->second.closing) return;
  // The sockets not logged in, oldest first (ids count up); the newcomer is always taken and
  // the oldest beyond a bound gives way: never the newest, never one logged in.
  web::AdmissionPool pool;
  const web::AdmissionPool::Bounds bounds{kWebMaxUnauth.value(), kWebMaxUnauthPerPeer.value()};
  const web::AdmissionPool::Bounds unbounded{SIZE_MAX, SIZE_MAX};
  for (const auto& [other, s] : g.open)
    if (other != id && !s.loggedIn && !s.closing)
      (void)pool.add(other, s.address, s.openedMs, unbounded);
  const uint64_t now = dossGetMonotonicMs64();
  for (const auto& gone : pool.add(id, it->second.address, it->second.openedMs, bounds)) {
    const auto victim = g.open.find(gone.id);
    if (victim == g.open.end()) continue;
    if (gave_way_lines().note(gone.address, now))
      ws_session_log(victim->second, kLineSession, SPY_MINOR,
                     "web sockets not logged in give way to newer ones (%zu in all, at most "
                     "%zu; %zu from this address, at most %zu)",
                     pool.size(), bounds.total, pool.count(gone.address), bounds.share);
    close_session(gone.id, victim->second);
  }
}

bool appweb_ws_idle(uint64_t now) {
  WebLock lock;
  return g.open.empty() && gave_way_lines().due(now) < 0;
}

void appweb_ws_sweep(uint64_t now) {
  WebLock lock;
  for (const auto& e : gave_way_lines().ended(now))
    SPY_LOG(appweb_key(), SPY_MINOR, "%s: %llu web sockets not logged in gave way within %llu ms",
            e.address.empty() ? "other addresses" : e.address.c_str(),
            static_cast<unsigned long long>(e.count), static_cast<unsigned long long>(e.span_ms));
  const auto login_idle = static_cast<uint64_t>(kWebLoginIdle.ms());
  for (auto& [id, s] : g.open) {
    if (s.closing) continue;
    if (!s.loggedIn && elapsed(s.openedMs, now) >= login_idle) {
      ws_session_log(s, kLineSession, SPY_NORMAL, "web socket closed: not logged in after %llu ms",
                     static_cast<unsigned long long>(login_idle));
      close_session(id, s);
    } else if (appweb_ws_inactive(s, now)) {
      ws_session_log(s, kLineSession, SPY_NORMAL | SPY_FLAG_EVENTLOG,
                     "Automatic logout because of client inactivity!");
      close_session(id, s);
    }
  }
}
