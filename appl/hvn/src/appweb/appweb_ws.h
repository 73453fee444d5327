// The web UI's web-socket API: one session per socket on "/websock/", JSON messages checked
// against the message table and the session's rights, answered with the result texts. The
// sessions live under the web mutex; the server's threads call in, one event a socket at a
// time.
#pragma once
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hvn_settings.h"
#include "web.h"

// A web socket not logged in this long after its opening is closed; a logged-in one that sent
// nothing this long is logged out.
extern const hvn::settings::DurationSetting kWebLoginIdle, kWebInactivity;
// HVN_WEB_MAX_UNAUTH, HVN_WEB_MAX_UNAUTH_PER_PEER: web sockets not logged in, in all and from
// one address.
extern const hvn::settings::NumberSetting kWebMaxUnauth, kWebMaxUnauthPerPeer;

enum WsKind : uint32_t { WS_REQUEST = 1, WS_ANSWER = 2, WS_EVENT = 3 };

// One row of the message table; id equals the row's index.
struct WsMessageEntry {
  uint32_t id;
  uint32_t partnerId;  // a request's answer, an answer's request, 0 for an event
  uint32_t kind;       // WsKind
  const char* name;    // the value of "do"
  uint8_t idxRequired, cntRequired, idRequired, hasData, isList, errorFields;
  uint32_t permissions;  // bits of which a session needs one: 0 none, 2 read, 4 change
};
constexpr uint32_t WS_MESSAGE_COUNT = 85;
constexpr uint32_t WS_REQUEST_COUNT = 35;
// Rows 0 ("dummy") to 85 and an all-zero end row.
extern const WsMessageEntry wsMessageTable[WS_MESSAGE_COUNT + 2];
// The request row of a "do" name (exact, case counts); nullptr for any other name.
const WsMessageEntry* ws_find_request(const char* name);

// The text and the member to mark ("errBad") of a store result code.
struct WsResultRow {
  uint32_t code;
  const char* text;  // nullptr: "CNF error: <code>"
  const char* bad;   // nullptr: no "errBad"
};
// The row of a code; nullptr for a code without one.
const WsResultRow* ws_result_row(uint32_t code);
// Every row, in code order, for walking.
extern const WsResultRow wsResultTable[];
extern const size_t wsResultCount;

// Adds the error members of result r and the handler's text t to an answer: none for r 0..3
// without a text; else "errBad" (bad, else the row's key, r in 4..150), "errStr" (t, else
// the row's text, else "CNF error: r") and "errId" (r, 4 for 0).
// bad: the member the refusal names, before the row's own (a code shared by several objects'
// members names one of them); may be null.
void ws_add_error_members(json_t* answer, int r, const std::string& t, const char* bad = nullptr);

// Eight U+2022 bullets: stand in for every password, PIN and token in answers and logs.
extern const char kWsBullets[];
// Members whose value is a secret (passwords, PINs and access codes of the record objects, the
// token, the launch path with its ticket): the shared list of secret_field_name.
bool ws_secret_member(const char* name);
// A message as a log line shows it: secret members as "********", cut to 2 KB, with its
// length.
std::string ws_log_text(const json_t* message);

struct WsJsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};
using WsJson = std::unique_ptr<json_t, WsJsonFree>;
// The compact text of a message, its members in insertion order ("" when it cannot be made).
std::string ws_dump(const json_t* j);

// A JSON string of any bytes: bytes that are no UTF-8 become U+FFFD, so jansson always takes it.
json_t* ws_json_text(std::string_view text);
// Copies a JSON text into a store field of size bytes (size > 0): whole when it fits with its
// NUL (its length returned); else the first size - 1 characters of a fixed ASCII overflow
// text, which the store's length check refuses (size - 1 returned). size 0: only the length.
size_t copy_json_text(char* destination, const char* text, size_t size);

struct WsUdvView;

// A session of one web socket; touched only under the web mutex.
struct WsSession {
  std::string address;  // the client's address (an IPv4-mapped one as IPv4)
  uint16_t port = 0;
  std::string userName;      // of the last successful login
  uint32_t permissions = 0;  // of that login, following its account; 0: none
  bool loggedIn = false;
  int32_t account = -1;   // slot of the account logged in with
  std::string token;      // 32 hex digits of the last login; empty before one
  uint32_t connId = 0;    // "upload/%08X": random, unique among the open sessions
  std::string rx;         // the pieces of a message still arriving
  uint64_t openedMs = 0;  // monotonic
  uint64_t lastActivityMs = 0;
  bool closing = false;            // disconnected by HVN, its close still to come
  std::shared_ptr<WsUdvView> udv;  // the users/devices view, from the first getUDv on
  std::string uploadedConfigPath;  // its accepted configuration upload; removed with it
};

// The call of one request handler. A handler writes its data members into answer, may set
// error (at most 511 characters) and returns a store result code or another number.
struct WsCall {
  web::SocketId socket = 0;
  WsSession* session = nullptr;
  const WsMessageEntry* entry = nullptr;
  json_t* request = nullptr;
  json_t* answer = nullptr;
  int idx = -1;
  int cnt = -1;
  std::string error;
  const char* bad = nullptr;  // member a refusal names, before the result table's (static text)
};
using WsRequestHandler = int (*)(WsCall& call);
// Replaces the handler of request id 1..35 and returns the old one (tests).
WsRequestHandler ws_set_handler(uint32_t id, WsRequestHandler handler);

// Where answers go and sockets are closed: the web server, or a test's recorder.
class WsLink {
 public:
  virtual ~WsLink() = default;
  virtual bool send(web::SocketId id, std::string text) = 0;
  virtual void disconnect(web::SocketId id) = 0;
  // Long work of a message, asked from within the socket's data event: fn runs off the
  // connection's thread and the socket reads on once it is done; false: not done, run it here.
  virtual bool run_slow(web::SocketId /*id*/, std::function<void()> /*fn*/) { return false; }
};

// The server's events (they take the web mutex). attach(nullptr) ends every session's work:
// later events do nothing.
void appweb_ws_attach(WsLink* link);
void appweb_ws_open(web::SocketId id, const web::SocketPeer& peer);
void appweb_ws_data(web::SocketId id, std::string_view data, bool final, bool binary);
void appweb_ws_close(web::SocketId id);
// Closes the sessions not logged in web_login_idle after their opening and logs out those
// silent for web_inactivity. now_ms: monotonic.
void appweb_ws_sweep(uint64_t now_ms);
// No web socket is open and no summary of sockets that gave way is due.
bool appweb_ws_idle(uint64_t now_ms);
// Gives an open session rights as a login would; false for no such session (tests).
bool ws_test_grant(web::SocketId id, uint32_t permissions);
// Open sessions (all, and those not logged in).
size_t appweb_ws_sessions(size_t* not_logged_in = nullptr);
