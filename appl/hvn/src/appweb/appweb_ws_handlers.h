// Inside the web-socket API: the handler of each request and what the handlers share with
// the sessions (appweb_ws.cpp). Everything here runs under the web mutex.
#pragma once
#include <cstdint>
#include <map>

#include "appweb_ws.h"
#include "kxp.h"
#include "qcnf_ma.h"

int handleGetVersionReq(WsCall& c);
int handleGetEulaConfirmedReq(WsCall& c);
int handleConfirmEulaReq(WsCall& c);
int handleGetCVPReq(WsCall& c);
int handleGetDmpReq(WsCall& c);
int handleGetDBReq(WsCall& c);
int handleUseDBReq(WsCall& c);
int handleGetFileReq(WsCall& c);
int handleSetFileReq(WsCall& c);
int handleGetAccountReq(WsCall& c);
int handleAddAccountReq(WsCall& c);
int handleChgAccountReq(WsCall& c);
int handleDelAccountReq(WsCall& c);
int handleChkAccountReq(WsCall& c);
int handleGetSysReq(WsCall& c);
int handleSetSysReq(WsCall& c);
int handleGetSuitesReq(WsCall& c);
int handleGetCvnReq(WsCall& c);
int handleAddCvnReq(WsCall& c);
int handleChgCvnReq(WsCall& c);
int handleDelCvnReq(WsCall& c);
int handleUpdCvnReq(WsCall& c);
int handleGetConfRoomReq(WsCall& c);
int handleAddConfRoomReq(WsCall& c);
int handleChgConfRoomReq(WsCall& c);
int handleDelConfRoomReq(WsCall& c);
int handleGetEventLogReq(WsCall& c);
int handleDelEventLogsReq(WsCall& c);
int handleGetStatCounterReq(WsCall& c);
int handleDelStatCounterReq(WsCall& c);
int handleGetHealthStateReq(WsCall& c);

// A list request's "cnt" is 1..20; else the call's error is "Function parameter problem!" and
// the handler answers 4.
bool ws_list_count_ok(WsCall& c);
int handleGetUDvReq(WsCall& c);
int handleAddUDvReq(WsCall& c);
int handleChgUDvReq(WsCall& c);
int handleDelUDvReq(WsCall& c);

// The handler of every request id; nullptr: not available in this version (answered with
// "Request not available!" and 4). slow: its work may take long (a system dump, a database
// backup, an activation), so it runs off the thread of the connection, which serves other
// connections too.
// clang-format off
#define WS_HANDLERS(X)                   \
  X(1, handleGetVersionReq, false)       \
  X(2, handleGetEulaConfirmedReq, false) \
  X(3, handleConfirmEulaReq, false)      \
  X(4, handleGetCVPReq, false)           \
  X(5, handleGetDmpReq, true)            \
  X(6, handleGetDBReq, true)             \
  X(7, handleUseDBReq, true)             \
  X(8, handleGetFileReq, false)          \
  X(9, handleSetFileReq, false)          \
  X(10, handleGetSysReq, false)          \
  X(11, handleSetSysReq, false)          \
  X(12, handleGetSuitesReq, false)       \
  X(13, handleGetCvnReq, false)          \
  X(14, handleAddCvnReq, false)          \
  X(15, handleChgCvnReq, false)          \
  X(16, handleDelCvnReq, false)          \
  X(17, handleUpdCvnReq, false)          \
  X(18, handleGetAccountReq, false)      \
  X(19, handleAddAccountReq, false)      \
  X(20, handleChgAccountReq, false)      \
  X(21, handleDelAccountReq, false)      \
  X(22, handleChkAccountReq, false)      \
  X(23, handleGetUDvReq, false)          \
  X(24, handleAddUDvReq, false)          \
  X(25, handleChgUDvReq, false)          \
  X(26, handleDelUDvReq, false)          \
  X(27, handleGetConfRoomReq, false)     \
  X(28, handleAddConfRoomReq, false)     \
  X(29, handleChgConfRoomReq, false)     \
  X(30, handleDelConfRoomReq, false)     \
  X(31, handleGetEventLogReq, false)     \
  X(32, handleDelEventLogsReq, false)    \
  X(33, handleGetStatCounterReq, false)  \
  X(34, handleDelStatCounterReq, false)  \
  X(35, handleGetHealthStateReq, false)
// clang-format on

// The slow column of a request id (false for ids without a row).
constexpr bool ws_slow_request(uint32_t id) {
  switch (id) {
#define WS_SLOW_ROW(i, fn, slow) \
  case i:                        \
    return slow;
    WS_HANDLERS(WS_SLOW_ROW)
#undef WS_SLOW_ROW
  }
  return false;
}

// A line about a session's client, within the client's rate of lines of that kind.
void ws_session_log(const WsSession& s, int kind, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
enum : int { kWsLineLogin = 2 };

std::map<web::SocketId, WsSession>& appweb_ws_open_sessions();
// Events: the text queued on the socket of a logged-in session that may read now (false when
// it is not); to every such session but the originator's (0: none).
constexpr uint32_t kWsRead = 2;
bool appweb_ws_push_to(web::SocketId id, WsSession& s, const std::string& text);
void appweb_ws_push(const std::string& text, web::SocketId origin);
json_t* encode_account_data(const QcnfHvnAccount_t& a);
// The originator a request's store change names: its socket, so that the notification still
// comes back to APPWEB and the push passes that session by. 0 for any other originator.
XqId_t ws_origin(web::SocketId id);
web::SocketId ws_origin_socket(XqId_t origin);
// Closes the socket; the session takes no more messages and holds no rights.
void appweb_ws_close_session(web::SocketId id, WsSession& s);
// A logged-in session that sent nothing for web_inactivity.
bool appweb_ws_inactive(const WsSession& s, uint64_t now_ms);
// Closes the session of id when the sessions not logged in are over their limits.
void appweb_ws_admit(web::SocketId id);
// Lines of clients whose second of left-out lines is over; ms until the next is due or -1.
int appweb_ws_flush_lines();

// Whether the request is the logged-in session's change of its own account while that account
// must choose a new password: allowed whatever the session's rights (the password only).
bool ws_own_password_change(const WsSession& s, const WsMessageEntry& e, const json_t* request);

// An account changed (mod: QCNF_MOD_HVN_ACCOUNT_* of the store's notification): its
// sessions follow. Deleted or disabled: they close; a new password or name: all but the
// requester close; new rights hold at once. requester: the socket whose request made the
// change, 0 for another source; it keeps its link (without rights when its account is gone).
void appweb_ws_account_changed(const QcnfHvnAccount_t& account, uint32_t mod,
                               web::SocketId requester);
