// Site sessions of the QCM task: connect, TLS handshake and certificate check, buffered
// writing, reading and cutting at NUL bytes, error classification and closing. Only the
// QCM task calls these, so nothing here is locked.
#include "qcm_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <map>

#include "cipher_suites.h"
#include "doss_task.h"
#include "libvane.h"
#include "qcm_task.h"
#include "spy.h"
#include "spy_peer.h"

namespace {

#define QLOG(level, ...) SPY_LOG(qcm_state.key, (level), __VA_ARGS__)
// A line each read or event of a site can cause: limited per site (qcm_site_lines).
#define SITE_LOG(cvn, kind, level, ...)                                \
  do {                                                                 \
    if (spy_enabled(qcm_state.key, (level)) &&                         \
        qcm_site_lines().admit(qcm_state.key, (level), (cvn), (kind))) \
      spy_log(qcm_state.key, (level), __VA_ARGS__);                    \
  } while (0)

const char* const kStateNames[] = {"CLOSED", "CONNECTING", "CONNECTED", "CLOSING"};
const char* const kInterestNames[] = {"-", "r", "w", "rw", "r_r", "w_r", "r_w", "w_w"};

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLPRI | EPOLLRDHUP;
constexpr uint32_t kWriteEvents = EPOLLOUT;
// Signals up to this length (a keepalive answer, a send's result) may be handled by their
// owner's code on this thread; longer ones (pages of records) are read on the owner's.
constexpr size_t kInlineMax = 1024;
const uint32_t kInterestEvents[] = {
    0,                           // "-"
    kReadEvents,                 // "r"
    kReadEvents | kWriteEvents,  // "w": reading goes on while data waits
    kReadEvents | kWriteEvents,  // "rw"
    kReadEvents,                 // "r_r"
    kReadEvents,                 // "w_r"
    kWriteEvents,                // "r_w"
    kReadEvents | kWriteEvents,  // "w_w": reading goes on while the write waits
};

bool connected_or_connecting(const qcm_connection_t* s) {
  return s->state == QCM_STATE_CONNECTING || s->state == QCM_STATE_CONNECTED;
}

// Text of a session for the "not in state" lines; s may be NULL.
struct SessionText {
  char text[QCM_CONNECTION_TEXT_SIZE];
  explicit SessionText(const qcm_connection_t* s) {
    qcm_connection_to_string(s, text, sizeof text);
  }
};

// Ends a session after a failure: the owner is told, then the session closes.
void fail_session(qcm_connection_t* s) {
  qcm_send_close_session_ind_signal(s);
  qcm_close(s);
}

// OpenSSL's error queue, one level-3 line an error (never to standard error, where it
// would interleave with the trace).
void log_ssl_errors(const qcm_connection_t* s, const char* name) {
  const char* file = nullptr;
  const char* data = nullptr;
  int line = 0, flags = 0;
  while (unsigned long e = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    SITE_LOG(s->cvn_id, QCM_LINE_SSL_ERROR, SPY_MINOR, "CVN[%03d]%s: %s%s%s", s->cvn_id, name, text,
             (flags & ERR_TXT_STRING) && data ? ": " : "",
             (flags & ERR_TXT_STRING) && data ? data : "");
  }
}

// "ret=%d! SSL_ERROR_%s %s%.50s"; err is the errno of the failed call.
const char* ssl_error_text(int ret, int e, int err, char* buf, size_t size) {
  char et[128] = "";
  if (e == SSL_ERROR_SYSCALL) snprintf(et, sizeof et, "%s", strerror(err));
  snprintf(buf, size, "ret=%d! SSL_ERROR_%s %s%.50s", ret, libvane_ssl_error_name(e),
           e == SSL_ERROR_SYSCALL ? "errno=" : "", et);
  return buf;
}

void clear_buffers(qcm_connection_t* s) {
  if (s->read_buffer) {
    s->read_end = s->read_scan = s->read_buffer;
    *s->read_end = '\0';
  }
  if (s->write_buffer) {
    s->write_end = s->write_buffer;
    *s->write_end = '\0';
  }
}

// Applies the site's client method to a new TLS object. TLS 1.0 and 1.1 are never
// offered; a site asking for them gets the automatic choice (TLS 1.2 or 1.3).
void apply_site_method(qcm_connection_t* s) {
  int v = 0;
  switch (s->site_tls.sslmethod) {
    case QCM_SSL_METHOD_TLS1_2:
      v = TLS1_2_VERSION;
      break;
    case QCM_SSL_METHOD_TLS1_3:
      v = TLS1_3_VERSION;
      break;
    case QCM_SSL_METHOD_AUTO:
      return;
    default:
      QLOG(SPY_MINOR, "CVN[%03d]qcm_connect_ssl: client method %s is not offered, using %s",
           s->cvn_id, qcm_ssl_method_to_string(s->site_tls.sslmethod), "AUTO");
      return;
  }
  // Only narrows what the context allows: a version the context disabled stays disabled.
  SSL_set_min_proto_version(s->tls, v);
  SSL_set_max_proto_version(s->tls, v);
}

// The peer certificate against the host HVN connected to: the host name, or the address
// when the host name is empty or itself an address.
bool peer_matches_host(qcm_connection_t* s, X509* cert, const char** what) {
  const char* host = s->address.host_name;
  unsigned char bin[16];
  if (host[0]) {
    *what = host;
    if (inet_pton(AF_INET, host, bin) == 1 || inet_pton(AF_INET6, host, bin) == 1)
      return X509_check_ip_asc(cert, host, 0) == 1;
    return X509_check_host(cert, host, 0, 0, nullptr) == 1;
  }
  *what = "(address)";
  if (s->address.ip_version == 4)
    return X509_check_ip(cert, reinterpret_cast<const unsigned char*>(&s->address.sa.v4.sin_addr),
                         4, 0) == 1;
  return X509_check_ip(cert, reinterpret_cast<const unsigned char*>(&s->address.sa.v6.sin6_addr),
                       16, 0) == 1;
}

}  // namespace

QcmExcerpt::QcmExcerpt(const char* src, size_t max) {
  size_t n = src ? strnlen(src, std::min(max, sizeof text - 1)) : 0;
  if (n) memcpy(text, src, n);
  text[n] = '\0';
  if (!strstr(text, "<Open ")) return;
  char* p = strstr(text, " password=\"");
  if (!p) return;
  for (p += strlen(" password=\""); *p && *p != '"'; ++p) *p = '*';
}

const char* qcm_connection_state_to_string(int32_t state) {
  DOSS_ASSERT(state >= 0 && state <= QCM_STATE_CLOSING);
  return kStateNames[state];
}

const char* qcm_interest_to_string(int32_t interest) {
  if (interest < 0 || interest > QCM_RW_W_W) return "???";
  return kInterestNames[interest];
}

bool qcm_idle_interest(int32_t interest) {
  // A TLS read that waits for more of a record (a session ticket, say) may see a write
  // meanwhile; "w" reads too and retries it.
  return interest == QCM_RW_R || interest == QCM_RW_R_R;
}

uint32_t qcm_interest_events(int32_t interest) {
  if (interest < 0 || interest > QCM_RW_W_W) return 0;
  return kInterestEvents[interest];
}

uint32_t qcm_session_events(const qcm_connection_t* s, int32_t interest) {
  uint32_t ev = qcm_interest_events(interest);
  // A paused session reads nothing; a TLS call that waits for readable data still gets it,
  // as the call is no read of the owner's data.
  if (s->paused && (interest == QCM_RW_R || interest == QCM_RW_W || interest == QCM_RW_W_W))
    ev &= ~kReadEvents;
  return ev;
}

void qcm_post(XqId_t queue, int32_t cvn_id, void* signal) {
  // A short answer to an idle owner is handled here, on this thread: the owner is not
  // woken for it (a keepalive answer wakes only this task and the requester).
  if (dossSignalLength(signal) <= kInlineMax && dossTaskTryInline(queue, signal)) return;
  dossSendSignalLane(queue, cvn_id, signal);
}

bool qcm_connection_is_valid(const qcm_connection_t* s) {
  if (!s) return false;
  if (!s->address.ssl && s->tls) return false;
  switch (s->state) {
    case QCM_STATE_CONNECTING:
      return s->socket > 0;
    case QCM_STATE_CLOSED:
      return (s->socket == 0 || s->socket == -1) && !s->tls;
    case QCM_STATE_CONNECTED:
      return s->socket > 0 && (!s->address.ssl || s->tls);
    case QCM_STATE_CLOSING:
      return true;
    default:
      return false;
  }
}

const char* qcm_address_to_string(const qcm_address_t* a, char* buf, size_t size) {
  if (!a) {
    snprintf(buf, size, "(null)");
    return buf;
  }
  char ip[INET6_ADDRSTRLEN] = "";
  int n = snprintf(buf, size, "%s ", a->host_name);
  if (a->ip_version == 4) {
    inet_ntop(AF_INET, &a->sa.v4.sin_addr, ip, sizeof ip);
    n += snprintf(buf + n, size > size_t(n) ? size - n : 0, "IPv4 %s:%d ", ip,
                  ntohs(a->sa.v4.sin_port));
  } else if (a->ip_version == 6) {
    inet_ntop(AF_INET6, &a->sa.v6.sin6_addr, ip, sizeof ip);
    n += snprintf(buf + n, size > size_t(n) ? size - n : 0, "IPv6 %s:%d ", ip,
                  ntohs(a->sa.v6.sin6_port));
  }
  snprintf(buf + n, size > size_t(n) ? size - n : 0, "%s", a->ssl ? "SSL" : "RAW");
  return buf;
}

const char* qcm_connection_to_string(const qcm_connection_t* s, char* buf, size_t size) {
  if (!s) {
    snprintf(buf, size, "Connection(null) ");
    return buf;
  }
  char addr[160];
  const char* state =
      s->state >= 0 && s->state <= QCM_STATE_CLOSING ? kStateNames[s->state] : "???";
  int n =
      snprintf(buf, size, "Connection(CVN[%03d] %s %s APP[%05d] SESS[%05d] SOCK[%5d] rw_state: %s ",
               s->cvn_id, qcm_address_to_string(&s->address, addr, sizeof addr), state, s->app_ref,
               s->session_id, s->socket, qcm_interest_to_string(s->interest));
  auto room = [&] { return size > size_t(n) ? size - n : 0; };
  if (s->read_buffer && s->read_end > s->read_buffer)
    n += snprintf(buf + n, room(), "read-size %u ", unsigned(s->read_end - s->read_buffer));
  if (s->write_buffer && s->write_end > s->write_buffer)
    n += snprintf(buf + n, room(), "write-size %u ", unsigned(s->write_end - s->write_buffer));
  if (s->paused) n += snprintf(buf + n, room(), "reading-paused ");
  snprintf(buf + n, room(), ") ");
  return buf;
}

int qcm_set_read_write_state(qcm_connection_t* s, int32_t interest) {
  if (!qcm_connection_is_valid(s)) {
    QLOG(SPY_MINOR, "qcm_set_read_write_state: connection not in valid state %s",
         SessionText(s).text);
    return -1;
  }
  if (s->interest == interest) return 1;
  int32_t saved = interest >= QCM_RW_R_R ? s->interest : 0;
  QLOG(SPY_FUNC, "CVN[%03d]qcm_set_read_write_state(%s=>%s)", s->cvn_id,
       qcm_interest_to_string(s->interest), qcm_interest_to_string(interest));
  struct epoll_event ev {};
  ev.events = qcm_session_events(s, interest);
  ev.data.ptr = s;
  int op = s->interest == QCM_RW_NONE ? EPOLL_CTL_ADD
           : interest == QCM_RW_NONE  ? EPOLL_CTL_DEL
                                      : EPOLL_CTL_MOD;
  if (epoll_ctl(qcm_state.epoll_fd, op, s->socket, &ev) != 0) {
    if (spy_enabled(qcm_state.key, SPY_MINOR))
      spy_log_errno(qcm_state.key, SPY_MINOR,
                    "CVN[%03d]qcm_set_read_write_state: epoll_ctls %d failed, flags = %d",
                    s->cvn_id, op, static_cast<int>(ev.events));
    return 0;
  }
  if (interest == QCM_RW_W || interest == QCM_RW_W_W)
    qcm_state.write_waits.fetch_add(1, std::memory_order_relaxed);
  s->interest = interest;
  s->saved_interest = saved;
  return 1;
}

int qcm_send_receive_data_ind_signal(qcm_connection_t* s, const char* text, size_t length) {
  if (!s || !connected_or_connecting(s)) {
    QLOG(SPY_MINOR, "qcm_send_receive_data_ind_signal: connection not connect(ing|ed) %s",
         SessionText(s).text);
    return -1;
  }
  auto* ind = static_cast<QcmReceiveDataInd_t*>(dossAllocSignalInit(
      offsetof(QcmReceiveDataInd_t, data) + length + 1, QCM_RECEIVE_DATA_IND, 0));
  ind->head.queue = qcm_queue;
  ind->head.name = "QCM";
  ind->head.app_ref = s->app_ref;
  ind->head.session_id = s->session_id;
  ind->head.cvn_id = s->cvn_id;
  ind->head.result = 1;
  memcpy(ind->data, text, length);
  qcm_post(s->owner_queue, s->cvn_id, ind);
  return 1;
}

int qcm_send_close_session_ind_signal(qcm_connection_t* s) {
  if (!s || !connected_or_connecting(s)) {
    QLOG(SPY_MINOR, "qcm_send_close_session_ind_signal: connection not connect(ing|ed) %s",
         SessionText(s).text);
    return -1;
  }
  auto* ind = dossAllocSig<QcmCloseSessionInd_t>(QCM_CLOSE_SESSION_IND);
  ind->queue = qcm_queue;
  ind->name = "QCM";
  ind->app_ref = s->app_ref;
  ind->session_id = s->session_id;
  ind->cvn_id = s->cvn_id;
  ind->result = 1;
  qcm_post(s->owner_queue, s->cvn_id, ind);
  return 1;
}

void qcm_close(qcm_connection_t* s) {
  if (!s) return;
  QLOG(SPY_FUNC, "CVN[%03d]qcm_close(%s)", s->cvn_id, SessionText(s).text);
  s->state = QCM_STATE_CLOSING;
  if (s->connect_timer) dossStopTimer(&s->connect_timer);
  if (s->tls) {
    SSL_free(s->tls);  // no close notification: the site sees the socket close
    s->tls = nullptr;
  }
  if (s->socket > 0) {
    (void)qcm_set_read_write_state(s, QCM_RW_NONE);
    int fd = s->socket;
    s->socket = -1;
    shutdown(fd, SHUT_RDWR);
    close(fd);  // also leaves the epoll set, should the removal above have failed
  }
  s->interest = QCM_RW_NONE;
  s->saved_interest = 0;
  s->paused = false;
  clear_buffers(s);
  s->state = QCM_STATE_CLOSED;
}

void qcm_connection_free(qcm_connection_t* s) {
  if (!s) return;
  QLOG(SPY_FUNC, "qcm_free_connection(%s)", SessionText(s).text);
  if (s->state != QCM_STATE_CLOSED) fail_session(s);
  dossFreeMem(s->read_buffer);
  dossFreeMem(s->write_buffer);
  dossFreeMem(s);
}

int qcm_connect(qcm_connection_t* s) {
  if (!qcm_connection_is_valid(s) || s->state != QCM_STATE_CLOSED) {
    QLOG(SPY_MINOR, "qcm_connect: connection not closed %s", SessionText(s).text);
    return -1;
  }
  // Large buffers: their pages are touched only as far as data goes.
  if (!s->read_buffer) s->read_buffer = static_cast<char*>(dossMalloc(QCM_BUFFER_SIZE));
  if (!s->write_buffer) s->write_buffer = static_cast<char*>(dossMalloc(QCM_BUFFER_SIZE));
  clear_buffers(s);
  s->state = QCM_STATE_CONNECTING;
  s->interest = QCM_RW_NONE;
  s->saved_interest = 0;
  s->socket = -1;
  QLOG(SPY_FUNC, "CVN[%03d]qcm_connect(%s)", s->cvn_id, SessionText(s).text);

  int domain = s->address.ip_version == 4 ? AF_INET : s->address.ip_version == 6 ? AF_INET6 : -1;
  int fd = domain < 0 ? -1 : socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QLOG(SPY_MAJOR, "CVN[%03d]qcm_connect: can't create raw socket", s->cvn_id);
    fail_session(s);
    return -1;
  }
  s->socket = fd;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    if (spy_enabled(qcm_state.key, SPY_MINOR))
      spy_log_errno(qcm_state.key, SPY_MINOR, "setting socket %d to NON_BLOCKING failed", fd);
  }
  socklen_t len = domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int r = connect(fd, reinterpret_cast<const sockaddr*>(&s->address.sa), len);
  if (r == 0) {
    s->session_id = ++qcm_state.session_counter;
    (void)qcm_set_read_write_state(s, QCM_RW_R);
    if (s->address.ssl) {
      QLOG(SPY_NORMAL, "CVN[%03d]qcm_connect: TCP/IP connection successful. Now SSL part...",
           s->cvn_id);
      qcm_start_connect_timer(s);
      return qcm_connect_ssl(s);
    }
    s->state = QCM_STATE_CONNECTED;
    QLOG(SPY_NORMAL, "CVN[%03d]qcm_connect: TCP/IP connection successful.", s->cvn_id);
    return qcm_send_msg(s, s->first_message, static_cast<int>(strlen(s->first_message)) + 1);
  }
  if (errno == EINPROGRESS || errno == EAGAIN) {
    s->session_id = ++qcm_state.session_counter;
    (void)qcm_set_read_write_state(s, QCM_RW_RW);
    QLOG(SPY_INFO,
         "CVN[%03d]qcm_connect: TCP/IP connection on-going, will continue once there is some "
         "network traffic.",
         s->cvn_id);
    qcm_start_connect_timer(s);
    return 0;
  }
  if (spy_enabled(qcm_state.key, SPY_MINOR))
    spy_log_errno(qcm_state.key, SPY_MINOR | SPY_FLAG_EVENTLOG,
                  "CVN[%03d]TCP/IP connection failure", s->cvn_id);
  fail_session(s);
  return -1;
}

int qcm_connect_deferred(qcm_connection_t* s) {
  if (!qcm_connection_is_valid(s) || s->state != QCM_STATE_CONNECTING) {
    QLOG(SPY_MINOR, "qcm_connect_deferred: connection not connecting %s", SessionText(s).text);
    return -1;
  }
  QLOG(SPY_FUNC, "CVN[%03d]qcm_connect_deferred()", s->cvn_id);
  if (s->address.ssl) return qcm_connect_ssl(s);
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    errno = err;
    return qcm_handle_error(s, "qcm_connect_deferred", -1, 0);
  }
  (void)qcm_set_read_write_state(s, QCM_RW_R);
  s->state = QCM_STATE_CONNECTED;
  if (s->connect_timer) dossStopTimer(&s->connect_timer);
  QLOG(SPY_NORMAL, "CVN[%03d]qcm_connect_deferred: connection successful.", s->cvn_id);
  return qcm_send_msg(s, s->first_message, static_cast<int>(strlen(s->first_message)) + 1);
}

int qcm_connect_ssl(qcm_connection_t* s) {
  if (!qcm_connection_is_valid(s) || s->state != QCM_STATE_CONNECTING || !s->address.ssl) {
    QLOG(SPY_MINOR, "qcm_connect_ssl: connection not connecting %s", SessionText(s).text);
    return -1;
  }
  QLOG(SPY_FUNC, "CVN[%03d]                 qcm_connect_ssl()", s->cvn_id);
  if (!s->tls) {
    SSL* t = qcm_state.ssl_ctx ? SSL_new(qcm_state.ssl_ctx) : nullptr;
    if (!t || SSL_set_fd(t, s->socket) != 1) {
      if (t) SSL_free(t);
      QLOG(SPY_MAJOR, "CVN[%03d]qcm_connect_ssl: allocating SSL failed", s->cvn_id);
      fail_session(s);
      return -1;
    }
    s->tls = t;
    apply_site_method(s);
  }
  ERR_clear_error();
  int r = SSL_connect(s->tls);
  if (r < 1) return qcm_handle_error(s, "qcm_connect_ssl", r, 0);
  if (!qcm_check_cvns_ssl_certificate(s)) {
    fail_session(s);
    return -1;
  }
  (void)qcm_set_read_write_state(s, QCM_RW_R);
  s->state = QCM_STATE_CONNECTED;
  if (s->connect_timer) dossStopTimer(&s->connect_timer);
  QLOG(SPY_NORMAL, "CVN[%03d]qcm_connect_ssl: SSL connection successful.", s->cvn_id);
  return qcm_send_msg(s, s->first_message, static_cast<int>(strlen(s->first_message)) + 1);
}

int qcm_check_cvns_ssl_certificate(qcm_connection_t* s) {
  X509* cert = s && s->tls ? SSL_get1_peer_certificate(s->tls) : nullptr;
  if (!cert) {
    QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG, "CVN[%03d]CVN does not provide an SSL certificate.",
         s ? s->cvn_id : 0);
    return 0;
  }
  char subject[512];
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_oneline(name, subject, sizeof subject);
  QLOG(SPY_NORMAL, "CVN[%03d]qcm_check_cvns_ssl_certificate: CVN's SSL certificate subject: %s",
       s->cvn_id, subject);

  QcmSubjectRow_t rows[QCM_SUBJECT_ROWS_MAX];
  enum Mark { UNMARKED, MATCHED, MISMATCHED };
  Mark marks[QCM_SUBJECT_ROWS_MAX] = {};
  int nrows = qcm_tls_get_expected_subject(rows, QCM_SUBJECT_ROWS_MAX);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const char* ln = OBJ_nid2ln(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    if (!ln) continue;
    for (int r = 0; r < nrows; ++r) {
      if (strcasecmp(rows[r].attribute, ln) != 0) continue;
      unsigned char* value = nullptr;
      int vlen = ASN1_STRING_to_UTF8(&value, X509_NAME_ENTRY_get_data(e));
      const char* actual = vlen >= 0 && value ? reinterpret_cast<const char*>(value) : "";
      // A repeated attribute must match every time: one mismatch stays a mismatch.
      if (strcasecmp(actual, rows[r].expected) == 0 && vlen >= 0 &&
          strlen(actual) == size_t(vlen)) {
        if (marks[r] == UNMARKED) marks[r] = MATCHED;
      } else {
        marks[r] = MISMATCHED;
        QLOG(SPY_MAJOR, "CVN[%03d]CVN's SSL certicate %s => actual:'%s' expected:'%s'", s->cvn_id,
             ln, actual, rows[r].expected);
      }
      OPENSSL_free(value);
      break;
    }
  }
  bool all = true;
  for (int r = 0; r < nrows; ++r) {
    if (marks[r] == UNMARKED)
      QLOG(SPY_MAJOR, "CVN[%03d]CVN's SSL certicate %s actual:NOT FOUND expected:'%s'", s->cvn_id,
           rows[r].attribute, rows[r].expected);
    if (marks[r] != MATCHED) all = false;
  }
  int ok = 0;
  if (all) {
    long v = SSL_get_verify_result(s->tls);
    const char* what = "";
    if (v != X509_V_OK) {
      QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG,
           "CVN[%03d]Verifying CVN's SSL certificate failed with error: %s(%ld).", s->cvn_id,
           X509_verify_cert_error_string(v), v);
    } else if ((s->site_tls.sslflags & QCM_SSL_VALIDATE_HOST_NAME) &&
               !peer_matches_host(s, cert, &what)) {
      QLOG(SPY_MAJOR | SPY_FLAG_EVENTLOG, "CVN[%03d]CVN's SSL certificate does not match host %s",
           s->cvn_id, what);
    } else {
      ok = 1;
    }
  }
  X509_free(cert);
  return ok;
}

int qcm_send_msg(qcm_connection_t* s, const char* text, int length) {
  if (!qcm_connection_is_valid(s) || s->state != QCM_STATE_CONNECTED) {
    QLOG(SPY_MINOR, "qcm_send_msg: connection not connected %s", SessionText(s).text);
    return -1;
  }
  if (length < 1 || !text) {
    QLOG(SPY_MINOR, "CVN[%03d]qcm_send_msg: invalid length %d", s->cvn_id, length);
    return -1;
  }
  if (spy_enabled(qcm_state.key, SPY_FUNC))
    spy_log(qcm_state.key, SPY_FUNC, "CVN[%03d]qcm_send_msg(len=%d, %s...)", s->cvn_id, length,
            QcmExcerpt(text, 25).text);
  size_t held = static_cast<size_t>(s->write_end - s->write_buffer);
  size_t room = QCM_BUFFER_DATA - held;
  if (static_cast<size_t>(length) > room) {
    QLOG(SPY_MINOR,
         "CVN[%03d]msg_send_msg: cannot send message - no space left in buffers. (len=%d, "
         "%s...)",
         s->cvn_id, length, QcmExcerpt(text, 25).text);
    fail_session(s);
    return -1;
  }
  bool was_empty = held == 0;
  if (!was_empty)
    QLOG(SPY_NORMAL,
         "CVN[%03d]msg_send_msg: message buffered and will be sent shortly. (len=%d, %s...)",
         s->cvn_id, length, QcmExcerpt(text, 25).text);
  memcpy(s->write_end, text, length - 1);
  s->write_end[length - 1] = '\0';
  s->write_end += length;
  *s->write_end = '\0';
  if (s->flush_pending) return 0;
  if (was_empty && qcm_idle_interest(s->interest)) {
    // An idle socket: written at once before the task waits again, with what else comes
    // meanwhile, so that a message costs no change of the epoll set and no extra wake-up.
    s->flush_pending = true;
    qcm_state.flush_ids.push_back(s->session_id);
    return 0;
  }
  // A waiting TLS retry keeps its interest; it comes back to "w" by itself.
  if (was_empty || s->interest == QCM_RW_R) (void)qcm_set_read_write_state(s, QCM_RW_W);
  return 0;
}

void qcm_write(qcm_connection_t* s) {
  if (!qcm_connection_is_valid(s) || s->state != QCM_STATE_CONNECTED) {
    QLOG(SPY_MINOR, "qcm_write: connection not connected %s", SessionText(s).text);
    return;
  }
  QLOG(SPY_FUNC, "CVN[%03d]qcm_write()", s->cvn_id);
  int n = static_cast<int>(s->write_end - s->write_buffer);
  if (n == 0) {
    (void)qcm_set_read_write_state(s, QCM_RW_R);
    return;
  }
  int r;
  int err;
  if (s->tls) {
    ERR_clear_error();
    r = SSL_write(s->tls, s->write_buffer, n);
  } else {
    r = static_cast<int>(send(s->socket, s->write_buffer, n, MSG_NOSIGNAL));
  }
  err = errno;
  if (r > 0) {
    qcm_count_sent(r);
    if (r == n) {
      QLOG(SPY_NORMAL, "CVN[%03d]qcm_write: %d of %d bytes sent, buffer is empty.", s->cvn_id, r,
           n);
      s->write_end = s->write_buffer;
      *s->write_end = '\0';
      if (!qcm_idle_interest(s->interest)) (void)qcm_set_read_write_state(s, QCM_RW_R);
      return;
    }
    QLOG(SPY_NORMAL, "CVN[%03d]qcm_write: %d of %d bytes sent, the rest will be sent shortly.",
         s->cvn_id, r, n);
    memmove(s->write_buffer, s->write_buffer + r, n - r);
    s->write_end = s->write_buffer + (n - r);
    *s->write_end = '\0';
    if (qcm_idle_interest(s->interest)) (void)qcm_set_read_write_state(s, QCM_RW_W);
    return;
  }
  if (s->tls) {
    int e = SSL_get_error(s->tls, r);
    char et[200];
    if (e == SSL_ERROR_WANT_WRITE ||
        (e == SSL_ERROR_SYSCALL && (err == EAGAIN || err == EWOULDBLOCK))) {
      if (spy_enabled(qcm_state.key, SPY_NORMAL))
        spy_log(qcm_state.key, SPY_NORMAL, "Could not send data to CVN[%d] '%s' / SSL error: %s",
                s->cvn_id, QcmExcerpt(s->write_buffer, 150).text,
                ssl_error_text(r, e, err, et, sizeof et));
      (void)qcm_set_read_write_state(s, e == SSL_ERROR_WANT_WRITE ? QCM_RW_W_W : QCM_RW_W);
      return;
    }
    if (spy_enabled(qcm_state.key, SPY_MINOR))
      spy_log(qcm_state.key, SPY_MINOR,
              "Could not send data to CVN[%d] '%s' / SSL error: %s / call qcm_handle_error!",
              s->cvn_id, QcmExcerpt(s->write_buffer, 150).text,
              ssl_error_text(r, e, err, et, sizeof et));
    errno = err;
    qcm_handle_error(s, "qcm_write", r, 2);
    return;
  }
  if (err == EAGAIN || err == EWOULDBLOCK) {
    if (spy_enabled(qcm_state.key, SPY_NORMAL))
      spy_log(qcm_state.key, SPY_NORMAL, "Could not send data to CVN[%d] '%s' / errno=%d",
              s->cvn_id, QcmExcerpt(s->write_buffer, 150).text, err);
    (void)qcm_set_read_write_state(s, QCM_RW_W);
    return;
  }
  errno = err;
  qcm_handle_error(s, "qcm_write", r < 0 ? r : -1, 2);
}

namespace {

// The owner (its lane of this site) holds more than the session may have queued there: the
// site's own budget, or, once all sites together are over theirs, any bytes at all.
bool over_budget(const qcm_connection_t* s, DossLaneLoad* load) {
  *load = dossLaneLoad(s->owner_queue, s->cvn_id);
  return load->lane_bytes >= s->rx_budget ||
         (load->total_bytes >= s->rx_total && load->lane_bytes > 0);
}

void count_scanned(uint64_t n) { qcm_state.scanned_total.fetch_add(n, std::memory_order_relaxed); }

// Registers the events of the session's interest anew, after the pause changed them.
void refresh_events(qcm_connection_t* s) {
  if (s->interest == QCM_RW_NONE) return;
  struct epoll_event ev {};
  ev.events = qcm_session_events(s, s->interest);
  ev.data.ptr = s;
  if (epoll_ctl(qcm_state.epoll_fd, EPOLL_CTL_MOD, s->socket, &ev) != 0 &&
      spy_enabled(qcm_state.key, SPY_MINOR))
    spy_log_errno(qcm_state.key, SPY_MINOR,
                  "CVN[%03d]qcm_set_read_write_state: epoll_ctls %d failed, flags = %d", s->cvn_id,
                  EPOLL_CTL_MOD, static_cast<int>(ev.events));
}

// Runs on the owner's task, right after it took a signal of the site's lane.
void lane_drained(void*, int32_t cvn_id) {
  auto* sig = dossAllocSig<QcmReadResume_t>(QCM_READ_RESUME);
  sig->cvn_id = cvn_id;
  dossSendSignal(qcm_queue, sig);
}

// Stops reading until the owner has taken half of what it holds (TCP then holds the site
// back); false when it already has.
bool pause_reading(qcm_connection_t* s, const DossLaneLoad& load) {
  if (!dossLaneNotifyBelow(s->owner_queue, s->cvn_id, s->rx_budget / 2, s->rx_total / 2,
                           lane_drained, nullptr))
    return false;
  s->paused = true;
  refresh_events(s);
  SITE_LOG(s->cvn_id, QCM_LINE_PAUSED, SPY_MAJOR,
           "CVN[%03d]qcm_read: reading paused, %llu bytes queued for %s", s->cvn_id,
           static_cast<unsigned long long>(load.lane_bytes), s->owner_name);
  return true;
}

}  // namespace

bool qcm_deliver_texts(qcm_connection_t* s, bool ignore_budget) {
  char* text = s->read_buffer;
  bool paused = false;
  // Each byte is scanned once: a text split over many reads costs its length, not the
  // square of it.
  while (s->read_scan < s->read_end) {
    auto* nul = static_cast<char*>(memchr(s->read_scan, '\0', s->read_end - s->read_scan));
    if (!nul) {
      count_scanned(static_cast<uint64_t>(s->read_end - s->read_scan));
      s->read_scan = s->read_end;
      break;
    }
    // A pause leaves the NUL to be found again; its count waits for that.
    DossLaneLoad load;
    if (nul != text && !ignore_budget && over_budget(s, &load) && pause_reading(s, load)) {
      count_scanned(static_cast<uint64_t>(nul - s->read_scan));
      s->read_scan = nul;
      paused = true;
      break;
    }
    count_scanned(static_cast<uint64_t>(nul + 1 - s->read_scan));
    s->read_scan = nul + 1;
    // Empty messages are dropped.
    if (nul != text) qcm_send_receive_data_ind_signal(s, text, static_cast<size_t>(nul - text));
    text = s->read_scan;
  }
  // What was delivered leaves the buffer; the rest (the start of a text, or texts held
  // back by a pause) moves to its front.
  if (text != s->read_buffer) {
    size_t rest = static_cast<size_t>(s->read_end - text);
    memmove(s->read_buffer, text, rest);
    s->read_scan -= text - s->read_buffer;
    s->read_end = s->read_buffer + rest;
    *s->read_end = '\0';
  }
  if (paused) return false;
  if (static_cast<size_t>(s->read_end - s->read_buffer) == QCM_BUFFER_DATA) {
    // No room is left and the text can never end: as at the peer's end of stream.
    QLOG(SPY_MINOR, "CVN[%03d]qcm_read: failure - message longer than %u characters.", s->cvn_id,
         unsigned(QCM_BUFFER_DATA - 1));
    fail_session(s);
    return false;
  }
  DossLaneLoad load;
  return ignore_budget || !over_budget(s, &load) || !pause_reading(s, load);
}

void qcm_read(qcm_connection_t* s) {
  if (!qcm_connection_is_valid(s) || s->state != QCM_STATE_CONNECTED) {
    QLOG(SPY_MINOR, "qcm_read: connection not connected %s", SessionText(s).text);
    return;
  }
  if (s->paused) return;
  SITE_LOG(s->cvn_id, QCM_LINE_READ, SPY_FUNC, "CVN[%03d]qcm_read()", s->cvn_id);
  // One read per event; TLS may hold decrypted bytes that the socket no longer shows,
  // so those are taken before returning. Texts held back by a pause go first.
  if (!qcm_deliver_texts(s, false)) return;
  for (;;) {
    size_t held = static_cast<size_t>(s->read_end - s->read_buffer);
    int room = static_cast<int>(QCM_BUFFER_DATA - held);
    int r;
    if (s->tls) {
      ERR_clear_error();
      r = SSL_read(s->tls, s->read_end, room);
    } else {
      r = static_cast<int>(recv(s->socket, s->read_end, room, 0));
    }
    if (r < 1) {
      qcm_handle_error(s, "qcm_read", r, 1);
      return;
    }
    qcm_count_received(r);
    s->read_end += r;
    *s->read_end = '\0';
    if (!qcm_deliver_texts(s, false)) return;
    if (s->read_end == s->read_buffer)
      SITE_LOG(s->cvn_id, QCM_LINE_READ_DONE, SPY_INFO,
               "CVN[%03d]qcm_read: all messages read and processed.", s->cvn_id);
    else
      SITE_LOG(s->cvn_id, QCM_LINE_READ_DONE, SPY_INFO,
               "CVN[%03d]qcm_read: an incomplete message is still buffered. It will be ready "
               "shortly.",
               s->cvn_id);
    if (!s->tls || SSL_pending(s->tls) <= 0) return;
  }
}

void qcm_resume_reading(qcm_connection_t* s) {
  if (!s->paused) return;
  s->paused = false;
  refresh_events(s);
  SITE_LOG(s->cvn_id, QCM_LINE_RESUMED, SPY_NORMAL, "CVN[%03d]qcm_read: reading resumed",
           s->cvn_id);
  // Level-triggered epoll reports what waits in the socket; bytes TLS has decrypted
  // already and texts held in the buffer would not be reported, so read now.
  qcm_read(s);
}

int qcm_handle_error(qcm_connection_t* s, const char* name, int result, int operation) {
  int err = errno;
  if (!qcm_connection_is_valid(s) || !connected_or_connecting(s)) {
    QLOG(SPY_MINOR, "qcm_handle_error: connection not connect(ing|ed) %s", SessionText(s).text);
    return -1;
  }
  DOSS_ASSERT(result <= 0);
  const int id = s->cvn_id;
  if (s->tls) {
    int e = SSL_get_error(s->tls, result);
    switch (e) {
      case SSL_ERROR_NONE:
        return 0;
      case SSL_ERROR_SSL:
        QLOG(SPY_MINOR, "CVN[%03d]%s: SSL_ERROR_SSL...", id, name);
        log_ssl_errors(s, name);
        break;
      case SSL_ERROR_WANT_READ:
        QLOG(SPY_NORMAL, "CVN[%03d]%s: SSL_ERROR_WANT_READ", id, name);
        (void)qcm_set_read_write_state(s, operation == 2 ? QCM_RW_W_R : QCM_RW_R_R);
        return 0;
      case SSL_ERROR_WANT_WRITE:
        QLOG(SPY_NORMAL, "CVN[%03d]%s: SSL_ERROR_WANT_WRITE", id, name);
        (void)qcm_set_read_write_state(s, operation == 2 ? QCM_RW_W_W : QCM_RW_R_W);
        return 0;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() != 0) {
          QLOG(SPY_MINOR, "CVN[%03d]%s: SSL_ERROR_SYSCALL...", id, name);
          log_ssl_errors(s, name);
        } else if (result != 0) {
          if (err == EAGAIN || err == EWOULDBLOCK) {
            QLOG(SPY_NORMAL, "CVN[%03d]%s: SSL_ERROR_SYSCALL ignoring EWOULDBLOCK/EAGAIN", id,
                 name);
            return 0;
          }
          if (spy_enabled(qcm_state.key, SPY_MINOR)) {
            errno = err;
            spy_log_errno(qcm_state.key, SPY_MINOR, "CVN[%03d]%s: SSL_ERROR_SYSCALL", id, name);
          }
        } else {
          QLOG(SPY_MINOR, "CVN[%03d]%s: SSL_ERROR_SYSCALL - EOF - other end closed connection.", id,
               name);
        }
        break;
      default:
        QLOG(SPY_MINOR, "CVN[%03d]%s: failure - ssl_err = %d", id, name, e);
        break;
    }
  } else if (result == 0) {
    QLOG(SPY_MINOR, "CVN[%03d]%s: failure - EOF - other end closed connection.", id, name);
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    QLOG(SPY_INFO, "CVN[%03d]%s: ignoring error EWOULDBLOCK/EAGAIN ", id, name);
    return 0;
  } else if (spy_enabled(qcm_state.key, SPY_MINOR)) {
    errno = err;
    spy_log_errno(qcm_state.key, SPY_MINOR, "CVN[%03d]%s failure ", id, name);
  }
  fail_session(s);
  return -1;
}

// ---------------------------------------------------------------- session maps

struct qcm_session_map {
  std::map<int32_t, qcm_connection_t*> m;
};

qcm_session_map* qcm_session_map_create() { return new qcm_session_map; }

int qcm_session_map_find(qcm_session_map* map, int32_t id, qcm_connection_t** out) {
  if (!map) return -1;
  auto it = map->m.find(id);
  if (it == map->m.end()) return 0;
  if (out) *out = it->second;
  return 1;
}

int qcm_session_map_insert(qcm_session_map* map, int32_t id, qcm_connection_t* s) {
  if (!map) return -1;
  map->m[id] = s;
  return 1;
}

int qcm_session_map_erase(qcm_session_map* map, int32_t id) {
  if (!map) return -1;
  return static_cast<int>(map->m.erase(id));
}

int qcm_session_map_count(const qcm_session_map* map) {
  return map ? static_cast<int>(map->m.size()) : -1;
}

int qcm_session_map_empty(const qcm_session_map* map) {
  if (!map) return -1;
  return map->m.empty() ? 1 : 0;
}

int qcm_session_map_for_each(qcm_session_map* map, qcm_session_map_fn fn, void* user) {
  if (!map || !fn) return -1;
  for (auto it = map->m.begin(); it != map->m.end();) {
    int32_t id = it->first;
    qcm_connection_t* s = it->second;
    if (fn(id, s, user) == 0) return 0;
    // The callback may have erased the current entry (or others): go on after its id.
    it = map->m.upper_bound(id);
  }
  return 1;
}

int qcm_session_map_keys(const qcm_session_map* map, int32_t* ids, int* n) {
  if (!map || !n) return -1;
  int i = 0;
  for (auto it = map->m.begin(); it != map->m.end() && i < *n; ++it) ids[i++] = it->first;
  *n = i;
  return 1;
}

int qcm_session_map_values(const qcm_session_map* map, qcm_connection_t** out, int* n) {
  if (!map || !n) return -1;
  int i = 0;
  for (auto it = map->m.begin(); it != map->m.end() && i < *n; ++it) out[i++] = it->second;
  *n = i;
  return 1;
}

int qcm_session_map_clear(qcm_session_map* map) {
  if (!map) return -1;
  map->m.clear();
  return 1;
}

int qcm_session_map_destroy(qcm_session_map* map) {
  if (!map) return -1;
  delete map;
  return 1;
}
