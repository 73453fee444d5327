// Module QCM: the session task, its signals, its TLS client context, its notifications
// and the console command "qcm". Sessions and the context belong to the QCM task alone.
#include "qcm_task.h"

#include <dirent.h>
#include <errno.h>
#include <openssl/err.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstddef>
#include <memory>

#include "console.h"
#include "doss.h"
#include "doss_task.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "qcm.h"
#include "qcnf_core.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "spy_peer.h"

// Runs the sessions to the sites from one epoll loop: signals from this queue and socket events
// are handled one after the other on the same thread. Start and stop signals move the task status,
// a start request puts a new session into the live map, and socket events then take it through
// connecting, reading and writing. A session that ends moves to the trash map and is freed only
// after the current batch of events, because a later event of that batch may still point to it.
// qcm_init must run before qcm_start, since the task uses the queue and key it creates.
XqId_t qcm_queue = nullptr;
// Both session maps live from qcm_task_init to qcm_task_finish. The TLS context and the cipher
// texts come and go with qcm_task_set_sslctx and qcm_task_remove_ciphers, so they can be null
// while the maps exist.
QcmTaskState qcm_state;

namespace {

const hvn::settings::DurationSetting kConnectTimeout{
    "qcm_connect_timeout", 30000, "site session: longest connect and TLS handshake"};
// What sites may have received and HVN not yet handled; beyond, reading pauses.
const hvn::settings::LimitSetting kSiteRxBudget{"site_rx_budget", 4ULL << 20, 1ULL << 30,
                                                "bytes one site may have queued for HVN"};
// With the defaults, 64 MiB against 4 MiB, sixteen sites with a full budget use up the total.
// on_start_session copies both values into the new session.
const hvn::settings::LimitSetting kSiteRxTotal{"site_rx_total", 64ULL << 20, 16ULL << 30,
                                               "bytes all sites together may have queued"};

#define QLOG(level, ...) SPY_LOG(qcm_state.key, (level), __VA_ARGS__)

constexpr int32_t kCounterReceived = 11;
constexpr int32_t kCounterSent = 12;
constexpr int kCounterHistory = 168;
// First modification word of a system-settings change: the security level changed.
constexpr uint32_t kModSysSecurityLevel = QCNF_MOD_SYS_SECURITY_LEVEL;
// Up to 500 sessions, the queue and the process's stop descriptor per wait.
constexpr int kMaxEvents = QCM_MAX_SESSIONS + 2;
// Reads of a closing session before it is closed (each up to one TLS record).
constexpr int kDrainReads = 64;
// A relative path, so it is resolved against the working directory of the process.
const char* const kTrustedBundle = "certs/trusted/ca-bundle.crt";
const char* const kTrustedDir = "certs/trusted";

// Indexed by the task status, so the order must follow the QCM_TASK_ values.
// qcm_task_status_to_string asserts that the index lies between 0 and QCM_TASK_STOPPING before it
// reads the table.
const char* const kStatusNames[] = {"STOPPED", "STARTING", "STARTED", "STOPPING"};

// Event data of the stop descriptor (the queue's is NULL, a session's is the session).
int g_stop_marker;

// Carries the session's id and not its pointer: the signal may still be in the queue when the
// session has been freed, and the id is then simply not found.
struct ConnectTimer_t {
  uint32_t signo;
  int32_t session_id;
};

// Keeps the text in the object itself. In a log call the temporary lives until the end of the full
// expression, so the text is valid there, but a pointer to it must not be kept longer.
struct Text {
  char text[QCM_CONNECTION_TEXT_SIZE];
  explicit Text(const qcm_connection_t* s) { qcm_connection_to_string(s, text, sizeof text); }
};

const char* status_name() { return qcm_task_status_to_string(qcm_state.status); }

// ---------------------------------------------------------------- answers

template <class T>
T* alloc_answer(uint32_t signo, const QcmRequestHead_t& req, int32_t session_id) {
  // Echoes app_ref and cvn_id so that the requester can match the answer to its request. The
  // result is left to the handler, which has to set it on each of its paths.
  auto* a = dossAllocSig<T>(signo);
  a->head.queue = qcm_queue;
  a->head.name = "QCM";
  a->head.app_ref = req.app_ref;
  a->head.session_id = session_id;
  a->head.cvn_id = req.cvn_id;
  return a;
}

// The session changes maps but stays allocated, so pointers held by pending epoll events remain
// valid until free_trash. stop_one and on_read_resume call this from inside a walk over the live
// map, so that walk has to tolerate the removal of its current entry.
void move_to_trash(qcm_connection_t* s) {
  (void)qcm_session_map_erase(qcm_state.connections2, s->session_id);
  (void)qcm_session_map_insert(qcm_state.connections_trash, s->session_id, s);
}

// Callback for a walk over a session map: returning 1 goes on to the next session, while 0 ends
// the walk, as in session_of_site.
int free_one(int32_t, qcm_connection_t* s, void*) {
  qcm_connection_free(s);
  return 1;
}

// The walk leaves dangling pointers in the map, so the map is cleared at once. Call it only where
// no event that names one of these sessions is still to be handled.
void free_trash() {
  (void)qcm_session_map_for_each(qcm_state.connections_trash, free_one, nullptr);
  (void)qcm_session_map_clear(qcm_state.connections_trash);
}

// The connected session of a site (the console's texts name the site, not the session).
qcm_connection_t* session_of_site(int32_t cvn_id) {
  // Takes the wanted site into the walk and the match out of it: the callback is a plain function
  // pointer, so the lambda cannot capture anything.
  struct Find {
    int32_t cvn_id;
    qcm_connection_t* found;
  } f{cvn_id, nullptr};
  (void)qcm_session_map_for_each(
      qcm_state.connections2,
      [](int32_t, qcm_connection_t* s, void* arg) {
        auto* q = static_cast<Find*>(arg);
        // Sessions still connecting are passed over. If a site has several connected sessions, the
        // first one in map order is taken.
        if (s->cvn_id != q->cvn_id || s->state != QCM_STATE_CONNECTED) return 1;
        q->found = s;
        return 0;
      },
      &f);
  return f.found;
}

// The live session a request names (session 0: the site's connected one); none: logged and
// answered as unknown.
qcm_connection_t* live_session(const QcmRequestHead_t& h, QcmHeader2_t* answer) {
  qcm_connection_t* s = nullptr;
  // If session 0 is named and the site has no connected session, the lookup below runs with id 0
  // and normally ends in the unknown-session answer.
  if (h.session_id == 0 && (s = session_of_site(h.cvn_id)) != nullptr) return s;
  if (qcm_session_map_find(qcm_state.connections2, h.session_id, &s) == 1) return s;
  QLOG(SPY_MAJOR, "CVN[%03d]/SESS[%05d] unknown", h.cvn_id, h.session_id);
  answer->result = QCM_RESULT_UNKNOWN_SESSION;
  return nullptr;
}

const char* sender_of(const QcmRequestHead_t& h) { return h.sender_name ? h.sender_name : "???"; }

// Length of a request's text within the signal: up to its NUL or the signal's end.
size_t text_length(const void* sig, const char* text) {
  // Offset of the text within the signal. With the text at offset 40 of a 50-byte signal, at most
  // 10 bytes are searched for the NUL; a signal that ends at or before the text gives length 0.
  size_t at = static_cast<size_t>(text - static_cast<const char*>(sig));
  size_t len = dossSignalLength(sig);
  return len > at ? strnlen(text, len - at) : 0;
}

// ---------------------------------------------------------------- handlers

void on_start(const char* name) {
  // Only a stopped task starts. A repeated start is logged and dropped here, without a change of
  // status and so without a second acknowledgement from qcm_change_task_status.
  if (qcm_state.status != QCM_TASK_STOPPED) {
    QLOG(SPY_MINOR, "task status is %s - ignoring received %s signal", status_name(), name);
    return;
  }
  QLOG(SPY_NORMAL, "signal %s received", name);
  qcm_change_task_status(QCM_TASK_STARTING);
  // Reaching STARTED sends the HVN_INIT acknowledgement, before the TLS context is built. Session
  // requests that follow it wait in the queue until this handler returns, so they find the context
  // step done.
  qcm_change_task_status(QCM_TASK_STARTED);
  // Registered before the settings are read: a change made between the two steps still brings a
  // re-read signal, whereas in the opposite order it would go unnoticed.
  qcm_nh_register();
  qcm_task_set_sslctx();
}

// Callback of on_stop. Closed and closing sessions are not expected here, because the handlers
// move a session out of the live map as soon as they have closed it; they are logged and moved
// along without a second close.
int stop_one(int32_t, qcm_connection_t* s, void*) {
  switch (s->state) {
    case QCM_STATE_CONNECTING:
    case QCM_STATE_CONNECTED:
      qcm_send_close_session_ind_signal(s);
      qcm_close(s);
      break;
    case QCM_STATE_CLOSED:
    case QCM_STATE_CLOSING:
      QLOG(SPY_MAJOR, "ASSERT  connection(%d) in wrong state!!!", s->cvn_id);
      QLOG(SPY_CONSOLE, "%s", Text(s).text);
      break;
    default:
      QLOG(SPY_MAJOR, "ASSERT  connection(%d) in wrong state (default)!!!", s->cvn_id);
      QLOG(SPY_CONSOLE, "%s", Text(s).text);
      break;
  }
  // Every session leaves the live map, so that the stop is acknowledged.
  move_to_trash(s);
  return 1;
}

void on_stop(const char* name) {
  // STARTING lasts only within on_start, so a stop taken from the queue normally finds STARTED. A
  // stop in any other status is logged and dropped.
  if (qcm_state.status != QCM_TASK_STARTING && qcm_state.status != QCM_TASK_STARTED) {
    QLOG(SPY_MINOR, "task status is %s - ignoring received %s signal", status_name(), name);
    return;
  }
  QLOG(SPY_NORMAL, "signal %s received", name);
  // Deregistered first, so that settings changed from here on post no further re-read signal while
  // the ciphers are being removed.
  qcm_nh_deregister();
  qcm_task_remove_ciphers();
  qcm_change_task_status(QCM_TASK_STOPPING);
  qcm_print_status();
  (void)qcm_session_map_for_each(qcm_state.connections2, stop_one, nullptr);
  // stop_one has emptied the live map by now, and STOPPED sends the HVN_TERM acknowledgement. The
  // sessions themselves are still in the trash and are freed after the current batch of events.
  if (qcm_session_map_empty(qcm_state.connections2) == 1) qcm_change_task_status(QCM_TASK_STOPPED);
}

void on_hvn_init() { on_start("HVN_INIT"); }
void on_start_cmd() { on_start("QCM_START_CMD"); }
void on_hvn_term() { on_stop("HVN_TERM"); }
void on_stop_cmd() { on_stop("QCM_STOP_CMD"); }

// Posts cmd_sem after printing. This is the counterpart of the true flag that only "status" has in
// kCmdWords; the other command handlers do not post, so the flag and the post must be changed
// together.
void on_status_cmd() {
  qcm_print_status();
  XS_POST(qcm_state.cmd_sem);
}

void on_tls_cmd() {
  QLOG(SPY_NORMAL, "signal %s received", "QCM_TLS_CMD");
  spy_log(qcm_state.key, SPY_CONSOLE, "security level: %d", qcm_state.security_level);
}

void on_ciphers_cmd() {
  QLOG(SPY_NORMAL, "signal %s received", "QCM_CIPHERS_CMD");
  // The texts are null from qcm_task_remove_ciphers until the next qcm_task_set_sslctx, so a
  // stopped task prints empty lists.
  spy_log(qcm_state.key, SPY_CONSOLE, "TLS1.2 ciphers [level  %d]: %s", qcm_state.security_level,
          qcm_state.tls12_ciphers ? qcm_state.tls12_ciphers : "");
  spy_log(qcm_state.key, SPY_CONSOLE, "TLS1.3 ciphers [level  %d]: %s", qcm_state.security_level,
          qcm_state.tls13_ciphers ? qcm_state.tls13_ciphers : "");
}

// Takes no body, because the same signal number arrives with two structures: QcmRereadTlsCmd_t
// from the notification callback and QcmCmd_t from the console. The level and both lists are read
// anew whichever of them changed.
void on_reread() {
  QLOG(SPY_NORMAL, "signal %s received", "QCM_REREAD_TLS_CIPHER_SETTING");
  qcm_task_set_sslctx();
}

// Sends one answer on every path, with session id -1 unless a session was created. QCM_RESULT_OK
// means that qcm_connect did not fail; the session may still be connecting, and on_connect_timer
// ends it if that takes too long.
void on_start_session(const QcmStartSessionReq_t& req) {
  const QcmRequestHead_t& h = req.head;
  auto* res = alloc_answer<QcmStartSessionRes_t>(QCM_START_SESSION_RES, h, -1);
  const char* sender = sender_of(h);
  if (qcm_state.status != QCM_TASK_STARTED) {
    QLOG(SPY_NORMAL, "CVN[%03d]task status is %s - rejecting received QCM_START_SESSION_REQ signal",
         h.cvn_id, status_name());
    res->head.result = QCM_RESULT_WRONG_STATUS;
  } else {
    QLOG(SPY_NORMAL, "CVN[%03d]signal QCM_START_SESSION_REQ received from %s", h.cvn_id, sender);
    // Only live sessions count towards the limit; those in the trash do not. With a limit of 500,
    // the request that finds 499 is accepted and the one that finds 500 is refused.
    bool full = qcm_session_map_count(qcm_state.connections2) >= QCM_MAX_SESSIONS;
    if (full) {
      QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG, "Number of CVNs has reached limit(%d).",
           QCM_MAX_SESSIONS);
      qcm_print_status();
      res->head.result = QCM_RESULT_LIMIT;
    }
    // Checked even when the limit is reached, so a request that fails on both counts is answered
    // with QCM_RESULT_FAILED and not with QCM_RESULT_LIMIT.
    if (req.address.ip_version == 0) {
      QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG,
           "CVN[%03d]An IP address (IPv4 or IPv6) must be specified to open a connection.",
           h.cvn_id);
      res->head.result = QCM_RESULT_FAILED;
    } else if (!full) {
      auto* s = static_cast<qcm_connection_t*>(dossMallocInit(sizeof(qcm_connection_t), 0));
      s->owner_queue = h.reply_queue;
      // Only the pointer is kept, so the sender's name must stay valid for as long as the session
      // exists.
      s->owner_name = sender;
      s->app_ref = h.app_ref;
      s->cvn_id = h.cvn_id;
      s->address = req.address;
      // The host name was copied from the request as it came, so its last byte is forced to NUL to
      // bound later string reads.
      s->address.host_name[sizeof s->address.host_name - 1] = '\0';
      size_t len = text_length(&req, req.text);
      // Cuts the text to QCM_FIRST_MESSAGE_MAX bytes. The NUL goes to index n, so first_message
      // needs room for one byte more than that maximum.
      size_t n = len < QCM_FIRST_MESSAGE_MAX ? len : QCM_FIRST_MESSAGE_MAX;
      memcpy(s->first_message, req.text, n);
      s->first_message[n] = '\0';
      if (len > n)  // excerpts only: the first text is an Open with the site's password
        QLOG(SPY_MINOR, "strlcpy: string truncated! %s => %s", QcmExcerpt(req.text, 150).text,
             QcmExcerpt(s->first_message, 150).text);
      s->site_tls = qcm_tls_get_site(h.cvn_id);
      s->rx_budget = kSiteRxBudget.value();
      s->rx_total = kSiteRxTotal.value();
      // A session that fails here is not yet in a map, so it is freed directly. Once inserted it
      // belongs to the map and may only leave by way of the trash.
      if (qcm_connect(s) == -1) {
        qcm_connection_free(s);
        res->head.result = QCM_RESULT_FAILED;
      } else {
        if (qcm_session_map_find(qcm_state.connections2, s->session_id, nullptr) == 1)
          QLOG(SPY_MAJOR,
               "CVN[%03d]qcm_handle_start_session_request_signal: SESS[%05d] already used!",
               h.cvn_id, s->session_id);
        (void)qcm_session_map_insert(qcm_state.connections2, s->session_id, s);
        if (qcm_session_map_count(qcm_state.connections2) == 1)
          QLOG(SPY_INFO, "CVN[%03d]is the first active connection", h.cvn_id);
        res->head.result = QCM_RESULT_OK;
        // The id is set during qcm_connect, so it can be used as the map key and reported to the
        // requester only after that call.
        res->head.session_id = s->session_id;
        res->info = 2;
      }
    }
  }
  QLOG(SPY_NORMAL, "CVN[%03d]sending QCM_START_SESSION_RES signal to %s SESS[%05d]", h.cvn_id,
       sender, res->head.session_id);
  qcm_post(h.reply_queue, h.cvn_id, res);
}

void on_send_data(const QcmSendDataReq_t& req) {
  const QcmRequestHead_t& h = req.head;
  auto* res = alloc_answer<QcmSendDataRes_t>(QCM_SEND_DATA_RES, h, h.session_id);
  // Stays -1 if the session is unknown; otherwise it is overwritten by the status rejection or by
  // what qcm_send_msg returns.
  res->info = -1;
  if (qcm_state.status != QCM_TASK_STARTED) {
    QLOG(SPY_NORMAL, "CVN[%03d]task status is %s - rejecting received QCM_SEND_DATA_REQ signal",
         h.cvn_id, status_name());
    res->head.result = QCM_RESULT_WRONG_STATUS;
    res->info = 1;
  } else {
    QLOG(SPY_NORMAL, "CVN[%03d]signal QCM_SEND_DATA_REQ received from %s", h.cvn_id, sender_of(h));
    if (qcm_connection_t* s = live_session(h, &res->head)) {
      size_t len = text_length(&req, req.text);
      res->info = qcm_send_msg(s, req.text, static_cast<int>(len) + 1);
      // The send itself can close the session, so the state is read after it. A closed session
      // gives a failed result and goes to the trash, since an event later in the same batch may
      // still refer to it.
      res->head.result = s->state == QCM_STATE_CLOSED ? QCM_RESULT_FAILED : QCM_RESULT_OK;
      if (s->state == QCM_STATE_CLOSED) move_to_trash(s);
    }
  }
  QLOG(SPY_NORMAL, "CVN[%03d]sending QCM_SEND_DATA_RES signal to %s", h.cvn_id, sender_of(h));
  qcm_post(h.reply_queue, h.cvn_id, res);
}

void on_close_session(const QcmCloseSessionReq_t& req) {
  const QcmRequestHead_t& h = req.head;
  auto* res = alloc_answer<QcmCloseSessionRes_t>(QCM_CLOSE_SESSION_RES, h, h.session_id);
  res->info = -1;
  // Unlike a send, a close is also accepted while the task is starting.
  if (qcm_state.status != QCM_TASK_STARTING && qcm_state.status != QCM_TASK_STARTED) {
    QLOG(SPY_NORMAL, "CVN[%03d]task status is %s - rejecting received QCM_CLOSE_SESSION_REQ signal",
         h.cvn_id, status_name());
    res->head.result = QCM_RESULT_WRONG_STATUS;
  } else {
    QLOG(SPY_NORMAL, "CVN[%03d]signal QCM_CLOSE_SESSION_REQ received from %s SESS[%05d]", h.cvn_id,
         sender_of(h), h.session_id);
    if (qcm_connection_t* s = live_session(h, &res->head)) {
      res->head.result = QCM_RESULT_OK;
      // No close indication is sent from here, unlike in stop_one and on_connect_timer: the
      // requester asked for the close and learns of it from the response.
      qcm_close(s);
      move_to_trash(s);
      res->info = 1;
    }
  }
  QLOG(SPY_NORMAL, "CVN[%03d]sending QCM_CLOSE_SESSION_RES signal to %s SESS[%05d]", h.cvn_id,
       sender_of(h), h.session_id);
  qcm_post(h.reply_queue, h.cvn_id, res);
}

// A connect or TLS handshake that has not completed in time ends like a failed connect.
void on_connect_timer(const ConnectTimer_t& t) {
  qcm_connection_t* s = nullptr;
  // The session ended while the timer's signal was already in the queue.
  if (qcm_session_map_find(qcm_state.connections2, t.session_id, &s) != 1) return;
  if (!dossIsTimerSignal(&s->connect_timer, &t)) return;  // stale
  // The signal was queued just before the connection was completed, so the session is left alone.
  if (s->state != QCM_STATE_CONNECTING) return;
  QLOG(SPY_MINOR | SPY_FLAG_EVENTLOG, "CVN[%03d]connection not established within %lld ms",
       s->cvn_id, static_cast<long long>(kConnectTimeout.ms()));
  qcm_send_close_session_ind_signal(s);
  qcm_close(s);
  move_to_trash(s);
}

// The owner caught up with a site: its paused sessions read again.
void on_read_resume(const QcmReadResume_t& resume) {
  const int32_t cvn_id = resume.cvn_id;
  (void)qcm_session_map_for_each(
      qcm_state.connections2,
      [](int32_t, qcm_connection_t* s, void* id) {
        // The walk goes on after a match, because a site may have more than one paused session.
        if (s->cvn_id != *static_cast<int32_t*>(id) || !s->paused) return 1;
        qcm_resume_reading(s);
        // Reading again can find the connection broken and close the session, so the state is
        // checked at once.
        if (s->state == QCM_STATE_CLOSED) move_to_trash(s);
        return 1;
      },
      const_cast<int32_t*>(&cvn_id));
}

// Serves table rows for numbers within the module's own range that have no handler. Numbers
// outside the table get the text in kTask.unknown instead.
void on_unknown_in_range(const DossSignal_t& sig) {
  QLOG(SPY_MAJOR, "SIGNO(%04X) Unknown signal received", sig.signo);
}

// Maps signal numbers to handlers. The min() values are the offsets of the text, so a signal too
// short for its fixed fields is dropped before a handler reads them. A text of no bytes still
// passes and is dealt with by text_length.
const DossTaskRow kRows[] = {
    dossRow<on_hvn_init>(HVN_INIT),
    dossRow<on_hvn_term>(HVN_TERM),
    dossRow<on_unknown_in_range>(QCM_SIGNAL_BASE),
    dossRow<on_start_cmd>(QCM_START_CMD),
    dossRow<on_stop_cmd>(QCM_STOP_CMD),
    dossRow<on_status_cmd>(QCM_STATUS_CMD),
    dossRow<on_tls_cmd>(QCM_TLS_CMD),
    dossRow<on_ciphers_cmd>(QCM_CIPHERS_CMD),
    dossRow<on_reread>(QCM_REREAD_TLS_CIPHER_SETTING),
    dossRow<on_unknown_in_range>(0x907).upto(0x908),
    dossRow<on_start_session>(QCM_START_SESSION_REQ).min(offsetof(QcmStartSessionReq_t, text)),
    dossRow<on_send_data>(QCM_SEND_DATA_REQ).min(offsetof(QcmSendDataReq_t, text)),
    dossRow<on_close_session>(QCM_CLOSE_SESSION_REQ),
    dossRow<on_connect_timer>(QCM_CONNECT_TIMER),
    dossRow<on_read_resume>(QCM_READ_RESUME),
};
// The start and the stop are answered when the task status gets there.
const DossTask kTask = {
    .key = &qcm_state.key,
    .queue = &qcm_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "SIGNO(%04X) signal of %zu bytes too short, dropped"},
    .unknown = {SPY_MAJOR, "SIGNO(%04X)Unknown signal received"},
    .name = "QCM",
    .init_answer = {SPY_NORMAL, "sending %s signal to %s"},
    .term_answer = {SPY_NORMAL, "sending %s signal to %s"},
};

// ---------------------------------------------------------------- epoll loop

const char* epoll_flags_text(uint32_t ev, char* buf, size_t size) {
  // Example: EPOLLIN together with EPOLLHUP gives "EPOLLIN EPOLLHUP ", with a space left at the
  // end.
  static const struct {
    uint32_t bit;
    const char* name;
  } kFlags[] = {
      {EPOLLIN, "EPOLLIN "},         {EPOLLPRI, "EPOLLPRI "},       {EPOLLOUT, "EPOLLOUT "},
      {EPOLLRDNORM, "EPOLLRDNORM "}, {EPOLLRDBAND, "EPOLLRDBAND "}, {EPOLLWRNORM, "EPOLLWRNORM "},
      {EPOLLWRBAND, "EPOLLWRBAND "}, {EPOLLMSG, "EPOLLMSG "},       {EPOLLERR, "EPOLLERR "},
      {EPOLLHUP, "EPOLLHUP "},       {EPOLLRDHUP, "EPOLLRDHUP "},   {EPOLLONESHOT, "EPOLLONESHOT "},
      {EPOLLET, "EPOLLET "},
  };
  // strlcat appends to what is there, so the buffer must start as an empty string.
  buf[0] = '\0';
  for (const auto& f : kFlags)
    if (ev & f.bit) strlcat(buf, f.name, size);
  return buf;
}

void qcm_task_init() {
  QLOG(SPY_FUNC, "qcm_task_init()");
  // The maps are created only if they are absent, so calling this again would not lose the
  // sessions they hold.
  if (!qcm_state.connections2) qcm_state.connections2 = qcm_session_map_create();
  if (!qcm_state.connections_trash) qcm_state.connections_trash = qcm_session_map_create();
  int qfd = -1;
  (void)XqGetFd(qcm_queue, &qfd);
  QLOG(SPY_INFO, "SOCK[%5d]queue socket", qfd);
  if (qcm_state.epoll_fd != -1) return;
  qcm_state.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  // The descriptor stays negative after a failure, and qcm_task then skips the loop and goes
  // straight to qcm_task_finish.
  if (qcm_state.epoll_fd < 0) {
    spy_log_errno(qcm_state.key, SPY_MAJOR, "qcm_task_init: epoll_create failed");
    return;
  }
  struct epoll_event ev {};
  ev.events = EPOLLIN | EPOLLPRI;
  // A null pointer marks the queue's events. The wait loop tests for it first, because every other
  // event carries an address.
  ev.data.ptr = nullptr;
  if (epoll_ctl(qcm_state.epoll_fd, EPOLL_CTL_ADD, qfd, &ev) != 0)
    spy_log_errno(qcm_state.key, SPY_MAJOR, "SESS[%05d]qcm_task_init: epoll_ctls add failed", 0);
  // The process's stop: the loop ends and the sessions are freed.
  ev.events = EPOLLIN;
  // Only the address of the marker matters: it differs from null and from every session pointer.
  ev.data.ptr = &g_stop_marker;
  if (epoll_ctl(qcm_state.epoll_fd, EPOLL_CTL_ADD, kxp_stop_fd(), &ev) != 0)
    spy_log_errno(qcm_state.key, SPY_MAJOR, "SESS[%05d]qcm_task_init: epoll_ctls add failed", 0);
}

// Frees the sessions of both maps without telling their owners. The walks come before the maps are
// destroyed, because the maps are the only way to reach the sessions; the pointers and the
// descriptor are then reset so that qcm_task_init would build them again.
void qcm_task_finish() {
  QLOG(SPY_FUNC, "qcm_task_finish()");
  (void)qcm_session_map_for_each(qcm_state.connections2, free_one, nullptr);
  free_trash();
  (void)qcm_session_map_destroy(qcm_state.connections2);
  (void)qcm_session_map_destroy(qcm_state.connections_trash);
  qcm_state.connections2 = qcm_state.connections_trash = nullptr;
  qcm_task_remove_ciphers();
  if (qcm_state.epoll_fd >= 0) close(qcm_state.epoll_fd);
  qcm_state.epoll_fd = -1;
}

void qcm_task_wait_for_network_activity() {
  std::unique_ptr<epoll_event[]> evs(new epoll_event[kMaxEvents]);
  while (!kxp_self_stopping()) {
    // Sends gathered while the last batch was handled go out before the task sleeps; otherwise
    // they would lie there until some other event woke it.
    qcm_flush_sends();
    QLOG(SPY_FUNC, "qcm_task_wait_for_network_activity()");
    uint64_t t0 = dossGetMonotonicMs64();
    // While lines about a site are left out, their count is due within a second.
    const int flush_in = qcm_site_lines().flush();
    int n;
    // An interrupted wait is repeated with the same timeout unless the process is stopping. A
    // timeout gives n = 0, which handles no events and starts the next round, where the left-out
    // lines are flushed.
    do {
      n = epoll_wait(qcm_state.epoll_fd, evs.get(), kMaxEvents, flush_in);
    } while (n < 0 && errno == EINTR && !kxp_self_stopping());
    // Any other failure leaves the loop for good, and qcm_task goes on to qcm_task_finish. During
    // a stop this happens without a log line.
    if (n < 0) {
      if (!kxp_self_stopping())
        spy_log_errno(qcm_state.key, SPY_MAJOR,
                      "qcm_task_wait_for_network_activity: epoll_wait failed");
      return;
    }
    QLOG(SPY_INFO,
         "qcm_task_wait_for_network_activity: epoll_wait, number of ready sockets %d, sleep "
         "time %llu ms",
         n, static_cast<unsigned long long>(dossGetMonotonicMs64() - t0));
    for (int i = 0; i < n; ++i) {
      void* data = evs[i].data.ptr;
      if (!data) {
        qcm_handle_signal();
        continue;
      }
      if (data == &g_stop_marker) continue;  // checked by the loop
      // The pointer holds even if an earlier event of this batch ended the session. If event 0 is
      // the queue and its signal closes the session of event 3, that session sits in the trash
      // until the batch is done, and its state makes qcm_handle_network_event leave it alone.
      auto* s = static_cast<qcm_connection_t*>(data);
      uint32_t e = evs[i].events;
      // The level is tested before admit, so the rate limiter sees only lines that would be
      // written, and the flag text is built only when it is needed.
      if (spy_enabled(qcm_state.key, SPY_INFO) &&
          qcm_site_lines().admit(qcm_state.key, SPY_INFO, s->cvn_id, QCM_LINE_EVENT)) {
        // All thirteen names with their spaces come to 133 characters, which leaves room for the
        // NUL and for a few more flags.
        char flags[200];
        spy_log(qcm_state.key, SPY_INFO, "CVN[%03d]qcm_task_wait_for_network_activity: %s",
                s->cvn_id, epoll_flags_text(e, flags, sizeof flags));
      }
      qcm_handle_network_event(s, e & (EPOLLIN | EPOLLPRI), e & EPOLLOUT,
                               e & (EPOLLERR | EPOLLHUP | EPOLLRDHUP));
    }
    // No event of the batch is outstanding any more, so this is the point in the loop where ended
    // sessions can be freed.
    free_trash();
  }
}

// ---------------------------------------------------------------- TLS context

// Number of certificates in the trust store: those read from the bundle and the hashed
// names ("xxxxxxxx.N") in the folder that OpenSSL looks certificates up by.
int trusted_certificates(SSL_CTX* ctx) {
  // Certificates of the bundle are already in the store, while OpenSSL loads those of the folder
  // only when it needs them, so the folder is counted by file name. One found in both places
  // counts twice, which does no harm because load_trust only asks whether the number is 0.
  int n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  if (DIR* d = opendir(kTrustedDir)) {
    while (struct dirent* e = readdir(d)) {
      const char* nm = e->d_name;
      // "0a1b2c3d.0" counts: eight lower-case hex digits, a dot, then digits only. "0a1b2c3d." is
      // one character too short, and "0a1b2c3d.r0", the form used for revocation lists, fails on
      // the "r".
      if (strlen(nm) >= 10 && strspn(nm, "0123456789abcdef") == 8 && nm[8] == '.' &&
          strspn(nm + 9, "0123456789") == strlen(nm + 9))
        ++n;
    }
    closedir(d);
  }
  return n;
}

// Nothing here makes the caller fail. Without a single trusted certificate the context is still
// put to use, and the event log tells why sessions will not be accepted.
void load_trust(SSL_CTX* ctx) {
  // A bundle that is not there is no fault of its own: an empty store is told below.
  if (SSL_CTX_load_verify_file(ctx, kTrustedBundle) != 1)
    QLOG((access(kTrustedBundle, F_OK) != 0 && errno == ENOENT ? SPY_NORMAL : SPY_MAJOR) |
             SPY_FLAG_EVENTLOG,
         "Failed to load %s", kTrustedBundle);
  // OpenSSL's error queue belongs to the thread. An entry left here could later make SSL_get_error
  // report a failure for a session's call that did not fail.
  ERR_clear_error();
  if (SSL_CTX_load_verify_dir(ctx, kTrustedDir) != 1) ERR_clear_error();
  // No fall-back to the system's public authorities: only the installation's own trust
  // store may vouch for a site.
  if (trusted_certificates(ctx) == 0)
    QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG,
         "No trusted certificates in %s: no TLS session to a site will be accepted", kTrustedDir);
}

}  // namespace

// ---------------------------------------------------------------- public

const char* qcm_task_status_to_string(int32_t status) {
  DOSS_ASSERT(status >= 0 && status <= QCM_TASK_STOPPING);
  return kStatusNames[status];
}

// One rate limiter is shared by all callers, so the counts of a site's left-out lines are kept in
// one place. The names must stand in the order of the QCM_LINE_ values.
SpyPeerRate& qcm_site_lines() {
  static const char* const kNames[QCM_LINE_COUNT] = {
      "socket event", "read", "read done", "reading paused", "reading resumed", "TLS error"};
  static SpyPeerRate rate(kNames, QCM_LINE_COUNT, "CVN[%03d]");
  return rate;
}

// Counts whole units of 1024 bytes and carries the remainder over. With 1000 bytes left from
// before, a read of 1100 makes 2100: two increments, and 52 bytes stay. Zero and negative results
// are ignored. qcm_handle_network_event compares received_total before and after a read to see
// whether bytes came in.
void qcm_count_received(int n) {
  if (n <= 0) return;
  qcm_state.received_total += static_cast<uint64_t>(n);
  qcm_state.received_rest += static_cast<uint32_t>(n);
  for (; qcm_state.received_rest > 1023; qcm_state.received_rest -= 1024)
    statisticIncCounter(qcm_state.counter_received);
}

// Carries the remainder in the same way: three writes of 400 bytes give one increment, with 176
// bytes left over.
void qcm_count_sent(int n) {
  if (n <= 0) return;
  qcm_state.sent_rest += static_cast<uint32_t>(n);
  for (; qcm_state.sent_rest > 1023; qcm_state.sent_rest -= 1024)
    statisticIncCounter(qcm_state.counter_sent);
}

void qcm_start_connect_timer(qcm_connection_t* s) {
  auto* t = dossAllocSig<ConnectTimer_t>(QCM_CONNECT_TIMER);
  t->session_id = s->session_id;
  int64_t ms = kConnectTimeout.ms();
  // The timer takes an int, so a longer setting is capped at 0x7FFFFFFF ms, about 24.8 days. A
  // bare cast could turn it into a negative or very short time.
  dossStartMsgTimer(qcm_queue, static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms), t,
                    &s->connect_timer);
}

void qcm_flush_sends() {
  // Taken whole: a write that fails tells the owner, whose answer may queue more.
  std::vector<int32_t> ids;
  // Ids added during the loop land in the emptied member and wait for the next call. Appending to
  // the vector being walked could invalidate the loop's iterators.
  ids.swap(qcm_state.flush_ids);
  for (int32_t id : ids) {
    qcm_connection_t* s = nullptr;
    // Skips sessions that have ended since they were noted. An id listed twice is flushed once,
    // because the first pass clears flush_pending.
    if (qcm_session_map_find(qcm_state.connections2, id, &s) != 1 || !s->flush_pending) continue;
    s->flush_pending = false;
    // write_end equal to write_buffer means that nothing is left to send.
    if (s->state != QCM_STATE_CONNECTED || s->write_end == s->write_buffer) continue;
    if (qcm_idle_interest(s->interest)) {
      qcm_write(s);  // the rest, if any, waits for write interest
      if (s->state == QCM_STATE_CLOSED) move_to_trash(s);
    } else if (s->interest >= QCM_RW_R_R && s->saved_interest == QCM_RW_R) {
      // No write may start while a TLS call waits to be retried. saved_interest is what
      // qcm_handle_network_event restores before that retry, so changing it makes the socket wait
      // for room to write afterwards, and the buffered bytes follow then.
      s->saved_interest = QCM_RW_W;  // a TLS read's retry goes on to write
    }
  }
}

// Empties the queue in one go, so one wake-up serves all signals waiting. A signal that arrives
// after the last look is reported by the next epoll_wait, because the queue's descriptor is
// watched level-triggered.
void qcm_handle_signal() {
  for (;;) {
    DossSignalPtr sig(dossReceiveSignalNoWait(qcm_queue));
    if (!sig) {
      QLOG(SPY_INFO, "qcm_handle_signal: No more signals in queue.");
      return;
    }
    QLOG(SPY_FUNC,
         "  ##########    size(connections2)=%d, size(connections_trash)=%d    ##########",
         qcm_session_map_count(qcm_state.connections2),
         qcm_session_map_count(qcm_state.connections_trash));
    // Ownership of the signal passes on here, so the pointer must not be used after this call.
    dossTaskHandle(kTask, std::move(sig));
  }
}

// Turns socket readiness into the step that the session's state asks for. The called functions may
// close the session, so its state is read again after them and the move to the trash is left to
// the end.
void qcm_handle_network_event(qcm_connection_t* s, uint32_t read, uint32_t write, uint32_t error) {
  if (!s) {
    QLOG(SPY_MINOR, "qcm_handle_network_event: connection is null");
    return;
  }
  if (!read && !write && !error) {
    QLOG(SPY_MINOR, "qcm_handle_network_event: read, write nor error is set");
    return;
  }
  if (spy_enabled(qcm_state.key, SPY_FUNC) &&
      qcm_site_lines().admit(qcm_state.key, SPY_FUNC, s->cvn_id, QCM_LINE_EVENT))
    spy_log(qcm_state.key, SPY_FUNC,
            "CVN[%03d]qcm_handle_network_event read: 0x%X write:0x%X error:0x%X", s->cvn_id, read,
            write, error);
  switch (s->state) {
    // An earlier event of the same batch ended this session, so what its socket reports no longer
    // matters.
    case QCM_STATE_CLOSED:
    case QCM_STATE_CLOSING:
      break;
    // Readiness and errors take the same path: qcm_connect_deferred finds out how the connection
    // stands. Its return value is not needed, because a failure shows in the state checked at the
    // end.
    case QCM_STATE_CONNECTING:
      (void)qcm_connect_deferred(s);
      break;
    case QCM_STATE_CONNECTED: {
      // In the four retry values the first letter is the interrupted operation and the second the
      // direction it waits for. QCM_RW_R_W is a read that needs the socket writable, which TLS can
      // ask for, so it is the write event that calls qcm_read again.
      const int32_t i = s->interest;
      const bool read_retry = i == QCM_RW_R_R || i == QCM_RW_W_R;
      const bool write_retry = i == QCM_RW_R_W || i == QCM_RW_W_W;
      if ((read_retry && (read || error)) || (write_retry && (write || error))) {
        // The direction OpenSSL waited for is ready (or the socket failed, which the
        // retried call then reports): back to the plain interest, then retry.
        int32_t back = s->saved_interest;
        // If no plain interest was saved, it is derived from the buffer: unsent bytes ask for
        // QCM_RW_W, an empty buffer for QCM_RW_R.
        if (back != QCM_RW_R && back != QCM_RW_W)
          back = s->write_end > s->write_buffer ? QCM_RW_W : QCM_RW_R;
        (void)qcm_set_read_write_state(s, back);
        // The interest was restored before this call on purpose: the retried operation may have to
        // wait again and set a new retry interest, which a later restore would overwrite.
        if (i == QCM_RW_R_R || i == QCM_RW_R_W)
          qcm_read(s);
        else
          qcm_write(s);
      } else if (i == QCM_RW_W_W && read && !s->paused) {
        qcm_read(s);  // the write waits for room; reading goes on meanwhile
      } else if (read_retry || write_retry) {
        // the awaited direction is not ready yet
      } else if (error) {
        // What the site sent before the socket failed or closed is still delivered: TLS
        // gives one record a read, so reading goes on while it yields bytes.
        for (int i = 0; read && i < kDrainReads && s->state == QCM_STATE_CONNECTED; ++i) {
          uint64_t before = qcm_state.received_total;
          qcm_read(s);
          // An unchanged total means that the read brought nothing. An interest from QCM_RW_R_R
          // upwards means that TLS waits for the socket again. Either way, more reads now would be
          // pointless.
          if (qcm_state.received_total == before || s->interest >= QCM_RW_R_R) break;
        }
        // A paused session reads no more, but the texts it holds were received before
        // the end and still reach the owner.
        if (s->state == QCM_STATE_CONNECTED && s->paused) (void)qcm_deliver_texts(s, true);
        // A read above may already have closed the session; only one that is still connected is
        // reported to its owner and closed here.
        if (s->state == QCM_STATE_CONNECTED) {
          qcm_send_close_session_ind_signal(s);
          qcm_close(s);
        }
      } else {
        if (write) qcm_write(s);
        // The write just before may have closed the session, so the state is checked again before
        // reading.
        if (read && s->state == QCM_STATE_CONNECTED) qcm_read(s);
      }
      break;
    }
    default:
      dossFatalError("session in state %d", s->state);
  }
  // One check serves every branch, as connecting, reading and writing all show a failure through
  // the state. The session is freed only after the batch, so the caller's pointer stays valid
  // until then.
  if (s->state == QCM_STATE_CLOSED) move_to_trash(s);
}

// Builds the TLS context anew from the security level and the cipher lists now in force. It runs
// at each start and on each re-read signal, and every step that fails is logged, not returned to
// the caller.
void qcm_task_set_sslctx() {
  QLOG(SPY_FUNC, "qcm_task_set_sslctx()");
  dossFreeMem(qcm_state.tls12_ciphers);
  dossFreeMem(qcm_state.tls13_ciphers);
  qcm_state.tls12_ciphers = static_cast<char*>(dossMallocInit(QCM_CIPHER_TEXT_SIZE, 0));
  qcm_state.tls13_ciphers = static_cast<char*>(dossMallocInit(QCM_CIPHER_TEXT_SIZE, 0));
  int level = qcm_tls_get_security_level();
  qcm_state.security_level = level;
  QLOG(SPY_FUNC, "qcm_task_get_ciphers: security level: %d", level);
  int r = qcm_tls_get_valid_cipher_suites(level, qcm_state.tls12_ciphers, QCM_CIPHER_TEXT_SIZE,
                                          qcm_state.tls13_ciphers, QCM_CIPHER_TEXT_SIZE);
  QLOG(SPY_FUNC, "qcm_task_get_ciphers: TLS1.2 ciphers [level  %d]: %s", level,
       qcm_state.tls12_ciphers);
  QLOG(SPY_FUNC, "qcm_task_get_ciphers: TLS1.3 ciphers [level  %d]: %s", level,
       qcm_state.tls13_ciphers);
  // The context in use before stays in place, or stays null after a stop. The cipher texts have
  // been replaced by now and may not describe that context.
  if (r != 0) {
    QLOG(SPY_MINOR | SPY_FLAG_EVENTLOG, "Failed to get qcnf cipher lists");
    return;
  }
  // OpenSSL counts references: sessions created from the old context keep it alive until they are
  // freed, so they go on undisturbed while new ones take the new settings.
  SSL_CTX_free(qcm_state.ssl_ctx);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  qcm_state.ssl_ctx = ctx;
  if (!ctx) {
    QLOG(SPY_MAJOR, "qcm_task_init: Failed to create SSL context");
    return;
  }
  // Lets a write finish with only part of the bytes taken, and lets a retry pass the data from
  // another address. Without the second mode OpenSSL rejects a retried write whose buffer has
  // moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // SSL 3.0, TLS 1.0 and TLS 1.1 are never offered.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A list that cannot be applied switches its protocol version off: the library's own
  // default suites are never offered instead. Without a TLS 1.3 list only TLS 1.2 remains.
  const struct {
    const char* version;
    const char* text;
    int (*set)(SSL_CTX*, const char*);
    uint64_t off;
  } lists[] = {
      {"1.2", qcm_state.tls12_ciphers, SSL_CTX_set_cipher_list, SSL_OP_NO_TLSv1_2},
      {"1.3", qcm_state.tls13_ciphers, SSL_CTX_set_ciphersuites, SSL_OP_NO_TLSv1_3},
  };
  for (const auto& l : lists) {
    // An empty TLS 1.3 list is a valid setting and switches the version off without an error in
    // the event log. An empty TLS 1.2 list gets no such exception and goes to the setter.
    if (l.off == SSL_OP_NO_TLSv1_3 && l.text[0] == '\0') {
      SSL_CTX_set_options(ctx, l.off);
    } else if (l.set(ctx, l.text) == 1) {
      SPY_LOG(qcm_state.key, SPY_NORMAL, "set new TLS%s ciphers [level  %d]: %s", l.version, level,
              l.text);
    } else {
      QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG, "Failed to set TLS %s ciphers [level  %d]: %s", l.version,
           level, l.text);
      QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG, "TLS %s disabled for the sessions to the sites",
           l.version);
      SSL_CTX_set_options(ctx, l.off);
    }
    ERR_clear_error();
  }
  load_trust(ctx);
  // The peer is verified after the handshake, against the trust store only; HVN shows
  // no certificate of its own.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
}

// Runs at a stop and again when the task finishes, so the pointers are set to null to keep the
// second run from freeing the same memory. Sessions still open hold their own reference to the
// context.
void qcm_task_remove_ciphers() {
  QLOG(SPY_FUNC, "qcm_task_remove_ciphers()");
  dossFreeMem(qcm_state.tls12_ciphers);
  dossFreeMem(qcm_state.tls13_ciphers);
  qcm_state.tls12_ciphers = qcm_state.tls13_ciphers = nullptr;
  SSL_CTX_free(qcm_state.ssl_ctx);
  qcm_state.ssl_ctx = nullptr;
}

namespace {

// Builds the entry for registering and for deregistering alike, so the two agree in every field.
// For the system parameters it names the security level as the element; for the cipher suites the
// element is 0.
NhRegistration_t registration(int32_t group, const char* callback_name) {
  NhRegistration_t r{};
  r.process = qcm_queue;
  r.comp = NH_COMP_QCNF;
  r.group = group;
  r.element = group == QCNF_SYS_PARAMS ? static_cast<int32_t>(kModSysSecurityLevel) : 0;
  r.callback = qcm_nh_NTF_sys_cb;
  r.process_name = "QCM";
  r.callback_name = callback_name;
  return r;
}

}  // namespace

void qcm_nh_register() {
  QLOG(SPY_FUNC, "qcm_nh_register()");
  NhRegistration_t sys = registration(QCNF_SYS_PARAMS, "qcm_qcnfNTF-sys");
  QLOG(SPY_NORMAL, "NH register NH_COMP_QCNF:QCNF_SYS_PARAMS:QCNF_MOD_SYS_SECURITY_LEVEL");
  nhRegister(&sys);
  NhRegistration_t cs = registration(QCNF_CIPHER_SUITES_PARAMS, "qcm_qcnfNTF-ciphers");
  QLOG(SPY_NORMAL, "NH register NH_COMP_QCNF:QCNF_CIPHER_SUITES_PARAMS");
  nhRegister(&cs);
}

void qcm_nh_deregister() {
  NhRegistration_t sys = registration(QCNF_SYS_PARAMS, "qcm_qcnfNTF-sys");
  QLOG(SPY_NORMAL, "NH de-register NH_COMP_QCNF:QCNF_SYS_PARAMS:QCNF_MOD_SYS_SECURITY_LEVEL");
  nhDeRegister(&sys);
  NhRegistration_t cs = registration(QCNF_CIPHER_SUITES_PARAMS, "qcm_qcnfNTF-ciphers");
  QLOG(SPY_NORMAL, "NH de-register NH_COMP_QCNF:QCNF_CIPHER_SUITES_PARAMS");
  nhDeRegister(&cs);
}

// Only posts a signal and leaves the reading of the settings to on_reread, because the TLS context
// may be touched by the QCM task alone. System changes that do not include the security level are
// ignored.
int qcm_nh_NTF_sys_cb(const NhEvent_t* e) {
  if (!e || e->comp != NH_COMP_QCNF) return 0;
  int tls = 0, ciphers = 0;
  if (e->group == QCNF_SYS_PARAMS && (e->mod_flags[0] & kModSysSecurityLevel))
    tls = 1;
  else if (e->group == QCNF_CIPHER_SUITES_PARAMS)
    ciphers = 1;
  else
    return 0;
  QLOG(SPY_FUNC, "qcm_nh_NTF_sys_cb(): tls changed=0x%x  ciphers changed=0x%x", tls, ciphers);
  auto* cmd = dossAllocSig<QcmRereadTlsCmd_t>(QCM_REREAD_TLS_CIPHER_SETTING);
  cmd->tls_changed = tls;
  cmd->ciphers_changed = ciphers;
  dossSendSignal(qcm_queue, cmd);
  return 0;
}

int32_t qcm_change_task_status(int32_t status) {
  // Setting the same status again does nothing, so an acknowledgement is not sent twice.
  if (status == qcm_state.status) return status;
  QLOG(SPY_NORMAL, "task status %s => %s", status_name(), qcm_task_status_to_string(status));
  qcm_state.status = status;
  switch (status) {
    case QCM_TASK_STARTED:
      // The counters are registered at the first start and kept over later stops and starts. If
      // the first registration fails, the second is not tried.
      if (!qcm_state.counter_received) {
        if (statisticRegisterCounter(
                kCounterReceived, "QCM: Total number of data in Kbytes received from CVNs",
                kCounterHistory, STAT_ROW_HOUR, 1, &qcm_state.counter_received) != STAT_OK ||
            statisticRegisterCounter(
                kCounterSent, "QCM: Total number of data in Kbytes sent to CVNs", kCounterHistory,
                STAT_ROW_HOUR, 1, &qcm_state.counter_sent) != STAT_OK)
          QLOG(SPY_MINOR, "registering the byte counters failed");
      }
      // The answer hangs on the status and not on the signal, so a start from the console comes
      // through here as well.
      dossTaskAnswer(kTask, HVN_INIT_ACK);
      break;
    case QCM_TASK_STOPPED:
      dossTaskAnswer(kTask, HVN_TERM_ACK);
      break;
    case QCM_TASK_STARTING:
    case QCM_TASK_STOPPING:
      break;
    default:
      dossFatalError("QCM task status %d", status);
  }
  return qcm_state.status;
}

namespace {
int print_one(int32_t, qcm_connection_t* s, void*) {
  spy_log(qcm_state.key, SPY_CONSOLE, "   %s", Text(s).text);
  return 1;
}
}  // namespace

// Prints the live sessions first and then those that have ended but are not yet freed. The second
// list is normally short, since the wait loop empties the trash after each batch.
void qcm_print_status() {
  const int k = qcm_state.key;
  spy_log(k, SPY_CONSOLE, "********************* QCM Status Start *********************");
  spy_log(k, SPY_CONSOLE, "   Task status: %s. No of connections: %d", status_name(),
          qcm_session_map_count(qcm_state.connections2));
  (void)qcm_session_map_for_each(qcm_state.connections2, print_one, nullptr);
  spy_log(k, SPY_CONSOLE, "********************* QCM Status ... ***********************");
  spy_log(k, SPY_CONSOLE, "   Task status: %s. No connections to delete: %d", status_name(),
          qcm_session_map_count(qcm_state.connections_trash));
  (void)qcm_session_map_for_each(qcm_state.connections_trash, print_one, nullptr);
  spy_log(k, SPY_CONSOLE, "********************* QCM Status End ***********************");
}

namespace {

// Each row holds the word, its help text, the signal it sends and the flag that goes with a post
// of cmd_sem. The row of nulls ends the table.
const console_task_word_t kCmdWords[] = {
    {"start", "start HVN Connection Manager", QCM_START_CMD, false},
    {"stop", "stop  HVN Connection Manager", QCM_STOP_CMD, false},
    {"status", "print status of connections", QCM_STATUS_CMD, true},
    {"tls", "print tls settings", QCM_TLS_CMD, false},
    {"ciphers", "print cipher list", QCM_CIPHERS_CMD, false},
    {"reread-ciphers", "read new tls level and cipher list from qcnf",
     QCM_REREAD_TLS_CIPHER_SETTING, false},
    {nullptr, nullptr, 0, false},
};
// Every word is sent to the queue as a signal, so the QCM task carries it out and the console
// never touches the sessions itself.
const console_task_cmd_t kCommand = {
    "qcm",
    "QCM-cmd Version 1.0 (21. 11. 11) usage:",
    "QCM",
    &qcm_state.cmd_sem,
    [](uint32_t signo) { dossSendSignal(qcm_queue, dossAllocSig<QcmCmd_t>(signo)); },
    kCmdWords};

}  // namespace

void qcm_cmd_usage() { console_task_usage(kCommand); }

void qcm_cmd(int argc, char** argv) {
  QLOG(SPY_FUNC, "qcm_cmd()");
  console_task_command(argc, argv, kCommand);
}

// Signals that were queued before the task ran are handled ahead of the first wait. The clean-up
// runs however the loop ended, and also if it was never entered.
void qcm_task(void*) {
  QLOG(SPY_NORMAL, "%s started", "qcm_task");
  qcm_task_init();
  qcm_handle_signal();  // also makes this task the queue's reader, so a stop wakes it
  if (qcm_state.epoll_fd >= 0) qcm_task_wait_for_network_activity();
  qcm_task_finish();
}

void qcm_init() {
  // The key comes first, because creating the queue and every log line use it.
  qcm_state.key = spy_register_key("QCM", 3);
  (void)XqCreateNamed("QCM", 0, &qcm_queue, qcm_state.key);
  // The count starts at 0, so a wait on the semaphore blocks until on_status_cmd posts it.
  if (XsCreate("QCM_cmd", 0, &qcm_state.cmd_sem) != KXP_OK)
    QLOG(SPY_MAJOR, "semaphore %s not created", "QCM_cmd");
}

void qcm_start() {
  (void)XtCreateNamed("QCM", 30, qcm_task, nullptr, &qcm_state.task, qcm_state.key);
  console_register_cmd("qcm", qcm_cmd, "qcm related commands");
}

// Must run before qcmStart: it creates the queue the task reads from, and sets the TLS source
// before the task can handle a start or a session request.
void qcmInit() {
  qcm_init();
  qcm_tls_set_source(&qcm_tls_store_source());
}
void qcmStart() { qcm_start(); }
