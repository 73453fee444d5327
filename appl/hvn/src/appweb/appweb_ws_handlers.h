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
// "Request not available!" and 4).
#define WS_HANDLERS(X)                                                                             \
  X(1, handleGetVersionReq)                                                                        \
  X(2, handleGetEulaConfirmedReq)                                                                  \
  X(3, handleConfirmEulaReq)                                                                       \
  X(4, handleGetCVPReq)                                                                            \
  X(5, handleGetDmpReq)                                                                            \
  X(6, handleGetDBReq) X(7, handleUseDBReq) X(8, handleGetFileReq) X(9, handleSetFileReq)         \
  X(10, handleGetSysReq)                                                                           \
      X(11, handleSetSysReq) X(12, handleGetSuitesReq) X(13, handleGetCvnReq)                      \
          X(14, handleAddCvnReq) X(15, handleChgCvnReq) X(16, handleDelCvnReq)                     \
              X(17, handleUpdCvnReq) X(18, handleGetAccountReq) X(19, handleAddAccountReq)         \
                  X(20, handleChgAccountReq) X(21, handleDelAccountReq) X(22, handleChkAccountReq) \
                      X(23, handleGetUDvReq) X(24, handleAddUDvReq)                                \
                      X(25, handleChgUDvReq) X(26, handleDelUDvReq)                                \
                          X(27, handleGetConfRoomReq) X(28, handleAddConfRoomReq)                  \
                              X(29, handleChgConfRoomReq) X(30, handleDelConfRoomReq)              \
                                  X(31, handleGetEventLogReq) X(32, handleDelEventLogsReq)         \
                                      X(33, handleGetStatCounterReq)                               \
                                          X(34, handleDelStatCounterReq)                           \
                                              X(35, handleGetHealthStateReq)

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
