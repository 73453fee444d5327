// The socket task's epoll loop, the listening port, accepting clients and the TLS server
// context.
#include "vni_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "cipher_suites.h"
#include "hvn_settings.h"
#include "spy.h"
#include "spy_peer.h"
#include "srvtls.h"
#include "vni.h"
#include "vni_connection.h"
#include "vni_task.h"

namespace Vni {

namespace {

// Admit reads both limits again for every newcomer, so prelogin_.add is given the values in force
// at that moment.
const hvn::settings::NumberSetting kMaxUnauth{"HVN_QAXI_MAX_UNAUTH", 32, 1, 10000,
                                              "QAXI connections not logged in"};
const hvn::settings::NumberSetting kMaxUnauthPerPeer{
    "HVN_QAXI_MAX_UNAUTH_PER_PEER", 4, 1, 10000, "QAXI connections not logged in from one address"};
// Both deadlines count from the time Admit recorded for the connection, not from one another: with
// the defaults, a client that finishes its handshake after 4 s must still be logged in 60 s after
// it was accepted, not after 64 s.
const hvn::settings::DurationSetting kTlsHandshake{
    "qaxi_tls_handshake", 5000, "QAXI: client without a finished TLS handshake closed"};
const hvn::settings::DurationSetting kLoginDeadline{
    "qaxi_login_deadline", 60000, "QAXI: client not logged in this long after connecting closed"};

// Epoll tags below the first connection identifier.
constexpr uint64_t kTagQueue = 1;
constexpr uint64_t kTagStop = 2;
constexpr uint64_t kTagListen = 3;
// The sockets are watched level-triggered, so what does not fit into one batch of 64 is reported
// again by the next epoll_wait.
constexpr int kMaxEvents = 64;
constexpr int kAcceptsPerRound = 16;       // then the clients' turn
constexpr uint64_t kAcceptPauseMs = 1000;  // listening waits this long without descriptors
// Connections waiting to be accepted: a burst of them must not make the kernel drop the
// connects of others (each is accepted at once and then admitted or made room for).
constexpr int kBacklog = 128;

int key() { return vni_state.key; }

// The socket task's NetOs, on its own thread only.
thread_local NetOs* t_socket_task = nullptr;

// The level is checked first, so a line that is switched off does not use up the limit kept by
// vniPortLine, and the arguments are evaluated only when the line is written. The do/while makes
// the macro one statement that can stand under an if without braces.
#define PORT_LOG(port, kind, level, ...)                                     \
  do {                                                                       \
    if (spy_enabled(key(), (level)) && vniPortLine((level), (kind), (port))) \
      spy_log(key(), (level), __VA_ARGS__);                                  \
  } while (0)

// The names are indexed by PortLine: a new kind needs its name at the same position here, or the
// lines get the wrong label.
SpyPeerRate& port_lines() {
  static const char* const kNames[kPortCount] = {
      "new connection", "refused", "no TLS context", "TLS", "accept", "closed", "bad request"};
  static SpyPeerRate rate(kNames, kPortCount, "QAXI port %d: ");
  return rate;
}
}  // namespace

// The thread-local pointer is null on every thread that has not entered socketWait, so the answer
// false tells the caller to send a signal instead. On the socket task the identifier waits in
// later_ until RefreshLater takes it.
bool vniRefreshLater(uint64_t id) {
  if (!t_socket_task) return false;
  t_socket_task->later_.push_back(id);
  return true;
}

// After true the pointer stays in requests_ until SendLater passes it to the QAXI task's queue;
// after false nothing was taken and the caller still has to send it.
bool vniSendLater(int32_t lane, void* request) {
  if (!t_socket_task) return false;
  t_socket_task->requests_.emplace_back(lane, request);
  return true;
}

bool vniSocketTask() { return t_socket_task != nullptr; }

// Only the low byte of level goes to the limiter, so flags such as SPY_FLAG_EVENTLOG do not make a
// separate level of the same line.
bool vniPortLine(int level, PortLine kind, int port) {
  return port_lines().admit(key(), level & 0xFF, port, kind);
}

// ---------------------------------------------------------------- Network

Network::~Network() {
  SSL_CTX_free(ctx_);
  SPY_LOG(key(), SPY_MINOR, "Network::~Network object deleted");
}

// A closed connection stays in the map until Reap deletes it, so being listed is not enough: one
// that is closed already counts as gone.
ClientConnection* Network::Find(uint64_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() || it->second->closed() ? nullptr : it->second;
}

// Gives a non-blocking listening descriptor that the caller owns, or -1; the error paths close
// what was opened before. The first address that can be bound ends the search.
int Network::OpenListenSocket(uint16_t port, bool loopback_only) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  addrinfo* res = nullptr;
  if (int r = getaddrinfo(nullptr, service, &hints, &res); r != 0) {
    SPY_LOG(key(), SPY_MAJOR, "getaddrinfo error: %s", gai_strerror(r));
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    if (a->ai_family != AF_INET6) continue;
    sockaddr_in6 sa;
    memcpy(&sa, a->ai_addr, sizeof sa);
    if (loopback_only) inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text);
    SPY_LOG(key(), SPY_NORMAL,
            "Try to open and bind socket for family: %04d, socktype: %04d, protocol: %04d, addr: "
            "%s, addrlen: %04u, port: %05d",
            a->ai_family, a->ai_socktype, a->ai_protocol, text, a->ai_addrlen, port);
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR lets a restarted process bind the port while connections of the previous run
    // are still in TIME_WAIT.
    int on = 1, off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      spy_log_errno(key(), SPY_MAJOR, " setsockopt:");
    // IPv4 clients reach the same socket as IPv4-mapped addresses.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
      spy_log_errno(key(), SPY_MAJOR, "setsockopt IPV6_V6ONLY");
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      spy_log_errno(key(), SPY_MINOR, "bind port %u", port);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    SPY_LOG(key(), SPY_MAJOR, "Cannot open and bind socket!");
    return -1;
  }
  // Accept is called repeatedly until nothing is waiting; on a blocking descriptor the last of
  // these calls would stop the whole socket task.
  if (!SetNonBlocking(fd)) {
    close(fd);
    return -1;
  }
  if (listen(fd, kBacklog) != 0) {
    spy_log_errno(key(), SPY_MAJOR, "Cannot listen at socket!");
    close(fd);
    return -1;
  }
  SPY_LOG(key(), SPY_NORMAL, "Created listening socket %d", fd);
  return fd;
}

// Asking for the state the slot already has changes nothing, so repeated requests are harmless.
// The result is that of RefreshFds; whether the port could be opened shows in *slot, which stays
// -1 after a failure.
int Network::SetupPort(int* slot, uint16_t port, bool loopback_only, bool close_it,
                       const char* label) {
  if (close_it && *slot >= 0) {
    SPY_LOG(key(), SPY_NORMAL, "Shutting down port %d (%s).", port, label);
    // Closing takes the descriptor out of the epoll set, so the EPOLL_CTL_DEL that RefreshFds
    // tries afterwards may fail; its result is ignored.
    close(*slot);
    *slot = -1;
  } else if (!close_it && *slot < 0) {
    SPY_LOG(key(), SPY_NORMAL, "Setting up port %d (%s).", port, label);
    *slot = OpenListenSocket(port, loopback_only);
  }
  return RefreshFds();
}

void Network::HandlePortSetup(const VniSetupTcpPort_t& s) {
  // One byte longer than the signal's field and zeroed, so the copy is terminated even when the
  // label fills the field completely.
  char label[sizeof s.label + 1] = "";
  memcpy(label, s.label, sizeof s.label);
  switch (s.kind) {
    case VNI_PORT_TLS:
      // The number is taken over only while no TLS port is open: a second enable with another port
      // opens nothing, and tls_port must go on naming the open one.
      if (s.enable && listen_tls < 0) tls_port = static_cast<uint16_t>(s.port);
      (void)SetupPort(&listen_tls, static_cast<uint16_t>(s.port), false, s.enable == 0, label);
      return;
    case VNI_PORT_INTERNAL:
    case VNI_PORT_PLAIN:
      // Passwords and configuration travel on this interface: it is served over TLS only.
      SPY_LOG(key(), SPY_MINOR, "Plain port %u (%s) not opened: QAXI is served over TLS only",
              s.port, label);
      return;
    default:
      SPY_LOG(key(), SPY_MINOR, "Requested port to set up is no AXI port: %d", s.kind);
      return;
  }
}

// True means that a client was added and the caller may try for another one. False ends the batch
// of this round: nothing is waiting, accepting failed, there is no TLS context, or the TLS start
// of this client failed.
bool Network::Accept(int listen_fd) {
  sockaddr_in6 sa{};
  socklen_t sl = sizeof sa;
  int fd;
  do {
    fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) return false;
    errno = err;
    if (spy_enabled(key(), SPY_MINOR) && vniPortLine(SPY_MINOR, kPortAccept, tls_port))
      spy_log_errno(key(), SPY_MINOR, "Accept");
    // The waiting connection stays in the backlog when descriptors or memory run out, so the
    // listening socket would remain ready and epoll_wait would return at once again and again.
    // Throttle takes it out of the set for a while.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) Throttle();
    return false;
  }
  // An answer's last TLS record leaves at once, not after the client's delayed ACK.
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char addr[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &sa.sin6_addr, addr, sizeof addr);
  const int port = ntohs(sa.sin6_port);
  PORT_LOG(tls_port, kPortNew, SPY_NORMAL | SPY_FLAG_EVENTLOG,
           "[%d] New secure connection from %s:%d", fd, addr, port);
  SSL* ssl = nullptr;
  bool have_ctx;
  {
    VniLock lock;  // the QAXI task may be replacing the context
    have_ctx = ctx_ != nullptr;
    // The new SSL object holds its own reference to the context, so the lock can go and
    // RefreshSslCtx may replace ctx_ while this connection lives on.
    if (have_ctx) ssl = SSL_new(ctx_);
  }
  if (!have_ctx) {
    PORT_LOG(tls_port, kPortNoContext, SPY_MAJOR | SPY_FLAG_EVENTLOG, "Missing SSL context!");
    close(fd);
    return false;
  }
  // SSL_get_error also looks at the thread's error queue; an entry left by an earlier connection
  // would make a handshake that merely waits look like a failed one.
  ERR_clear_error();
  int r = ssl ? SSL_set_fd(ssl, fd) : 0;
  // Without its turn this round, the handshake begins when the socket is next read.
  const bool step = r == 1 && HandshakeTurn(addr);
  if (step) r = SSL_accept(ssl);
  // SSL_accept would have set the server role itself. When it is not called now, the role must be
  // set here so that later TLS calls on this object know which side of the handshake to play.
  if (r == 1 && !step) SSL_set_accept_state(ssl);
  // The initial value covers the cases without a usable SSL object (r is 0). A handshake waiting
  // for the client's first bytes typically has r = -1 and SSL_ERROR_WANT_READ, which passes the
  // test below and keeps the connection.
  int e = SSL_ERROR_SSL;
  if (ssl && step) e = SSL_get_error(ssl, r);
  if (ssl && !step && r == 1) e = SSL_ERROR_NONE;
  if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
    char reason[256] = "";
    ERR_error_string_n(ERR_peek_error(), reason, sizeof reason);
    ERR_clear_error();
    PORT_LOG(tls_port, kPortTls, SPY_NORMAL, " Network::Accept: SSL_ERROR_%s",
             libvane_ssl_error_name(e));
    PORT_LOG(tls_port, kPortTls, SPY_MINOR, "[%d] Accept: (rv = %d) %s", fd, r, reason);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it needs
    // its own close. SSL_free accepts null.
    SSL_free(ssl);
    close(fd);
    return false;
  }
  ClientConnection* c;
  {
    // Other tasks read the list under this mutex. The entry must exist before Admit runs, because
    // the admission pool holds only identifiers and finds their connections through this map.
    VniLock lock;
    c = new ClientConnection(this, fd, addr, port, ssl);
    connections_.emplace(c->id, c);
  }
  Admit(c, dossGetMonotonicMs64());
  Added(c);
  return true;
}

// ---------------------------------------------------------------- admission

namespace {
constexpr const char* kAdmissionWhat[] = {
    "gave way to newer ones", "closed without a TLS handshake", "closed without a login"};
}  // namespace

void Network::Admit(ClientConnection* c, uint64_t now) {
  if (episodes_.empty())
    episodes_.assign(kAdmissionLines,
                     web::EpisodeLog(static_cast<uint64_t>(kAdmissionEpisode.ms())));
  // Those that logged in or closed since have left the pool.
  prelogin_.prune([this](const web::AdmissionPool::Entry& e) {
    auto it = connections_.find(e.id);
    return it == connections_.end() || it->second->closed() || it->second->link_state.load() != 0;
  });
  // With the defaults 32 and 4, a fifth connection from one address that is not logged in makes an
  // older one from that address give way, even when the total is far below 32.
  const web::AdmissionPool::Bounds bounds{kMaxUnauth.value(), kMaxUnauthPerPeer.value()};
  for (const auto& gone : prelogin_.add(c->id, c->address(), now, bounds)) {
    auto it = connections_.find(gone.id);
    if (it == connections_.end()) continue;
    if (episodes_[kGaveWay].note(gone.address, now))
      PORT_LOG(tls_port, kPortRefused, SPY_MINOR,
               "Connections not logged in from %s give way to newer ones (%zu in all, at most "
               "%zu; %zu from that address, at most %zu)",
               gone.address.c_str(), prelogin_.size(), bounds.total, prelogin_.count(gone.address),
               bounds.share);
    // Closing leaves the object in connections_; Reap deletes it at the end of a round.
    it->second->Close();
  }
}

// Walks the pool once: an entry for which the callback returns true leaves it, the others
// contribute to the shortest remaining time.
int64_t Network::Sweep(uint64_t now) {
  if (prelogin_.size() == 0) return -1;
  const auto handshake = static_cast<uint64_t>(kTlsHandshake.ms());
  const auto login = static_cast<uint64_t>(kLoginDeadline.ms());
  int64_t next = -1;
  prelogin_.prune([&](const web::AdmissionPool::Entry& e) {
    auto it = connections_.find(e.id);
    if (it == connections_.end() || it->second->closed() || it->second->link_state.load() != 0)
      return true;
    ClientConnection* c = it->second;
    bool shaken;
    {
      // The connection's mutex covers only the look at the TLS state and is released again before
      // Close is called below.
      std::lock_guard<std::mutex> io(c->io());
      shaken = c->Handshaken();
    }
    // For example, a client accepted at 1000 with a handshake limit of 5000 is due at 6000: at
    // 4000 it stays and 2000 is returned as the wait, at exactly 6000 it is closed.
    const uint64_t due = e.since + (shaken ? login : handshake);
    if (due > now) {
      if (next < 0 || static_cast<int64_t>(due - now) < next)
        next = static_cast<int64_t>(due - now);
      return false;
    }
    const AdmissionLine kind = shaken ? kNoLogin : kNoHandshake;
    if (episodes_[kind].note(e.address, now))
      PORT_LOG(tls_port, kPortRefused, SPY_MINOR, "%s Connection from %s:%d %s within %llu ms",
               c->Who().c_str(), c->address(), c->port(), kAdmissionWhat[kind],
               static_cast<unsigned long long>(shaken ? login : handshake));
    c->Close();
    return true;
  });
  return next;
}

int64_t Network::FlushAdmissionLines(uint64_t now) {
  int64_t next = -1;
  for (size_t k = 0; k < episodes_.size(); ++k) {
    for (const auto& e : episodes_[k].ended(now))
      SPY_LOG(key(), SPY_MINOR, "Connections not logged in from %s: %llu %s within %llu ms",
              e.address.empty() ? "other addresses" : e.address.c_str(),
              static_cast<unsigned long long>(e.count), kAdmissionWhat[k],
              static_cast<unsigned long long>(e.span_ms));
    // Asked after the ended episodes were written, so the wait concerns those still running; a
    // negative value means there is nothing to wait for.
    const int64_t due = episodes_[k].due(now);
    if (due >= 0 && (next < 0 || due < next)) next = due;
  }
  return next;
}

bool Network::HasSslCtx() const {
  VniLock lock;
  return ctx_ != nullptr;
}

void Network::RefreshSslCtx(bool fallback) {
  SPY_LOG(key(), SPY_FUNC, "RefreshSslCtx(bFallback=%d)", fallback ? 1 : 0);
  // Held until the new context is in place, so Accept sees either the old or the new one.
  // LogCiphers takes the same lock again below, so VniLock has to be re-entrant.
  VniLock lock;
  // This drops only the reference held here; connections made with the old context keep it alive
  // until they are freed. If no new context can be built, ctx_ stays null and Accept turns clients
  // away.
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  SrvTlsOptions o;
  o.key = key();
  o.cert_dir = kSrvTlsCertDir.value();
  o.cert_dir_given = kSrvTlsCertDir.given();
  o.passfile = kSrvTlsKeyPassfile.value();
  o.configured_cert = !fallback;
  SSL_CTX* ctx = srvtls_server_context(o);
  ctx_ = ctx;
  LogCiphers();
}

void Network::LogCiphers() const {
  if (!spy_enabled(key(), SPY_NORMAL)) return;
  VniLock lock;
  if (!ctx_) {
    spy_log(key(), SPY_NORMAL, "no SSL context available");
    return;
  }
  spy_log(key(), SPY_NORMAL, "TLS ciphers:");
  // The list belongs to the context and is not freed here; the lock keeps the context from being
  // replaced during the loop.
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx_);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    char text[256];
    SSL_CIPHER_description(c, text, sizeof text);
    // OpenSSL ends the description with a line feed, which would break the log line.
    if (char* nl = strchr(text, '\n')) *nl = '\0';
    const uint32_t id = SSL_CIPHER_get_id(c);
    // For example, the identifier 0x0300C02F has the top byte 0x03 and is written as 0xC0,0x2F.
    if ((id & 0xFF000000u) == 0x03000000u)  // a TLS cipher: its two IANA bytes
      spy_log(key(), SPY_NORMAL, "  %d: 0x%02X,0x%02X - %s", i, (id >> 8) & 0xFF, id & 0xFF, text);
    else
      spy_log(key(), SPY_NORMAL, "  %d: 0x%02X,0x%02X,0x%02X,0x%02X - %s", i, id >> 24,
              (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF, text);
  }
}

// ---------------------------------------------------------------- NetOs

NetOs::~NetOs() {
  if (epoll_ >= 0) close(epoll_);
}

bool NetOs::SetNonBlocking(int fd) {
  int fl;
  do fl = fcntl(fd, F_GETFL);
  while (fl < 0 && errno == EINTR);
  if (fl < 0) {
    SPY_LOG(key(), SPY_MAJOR, "[%d] Socket flags can't be read", fd);
    return false;
  }
  int r;
  // The flags read before are written back with O_NONBLOCK added, so the others stay as they were.
  do r = fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    SPY_LOG(key(), SPY_MAJOR, "[%d] Socket flags can't be set", fd);
    return false;
  }
  return true;
}

// Does only what is still to be done, so it can be called after any change: the epoll set and the
// queue are set up once, the listening socket whenever the wanted one differs from the watched
// one. After a failure the next call tries again, as the descriptor is still -1.
int NetOs::RefreshFds() {
  auto add = [this](int fd, uint64_t tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST)
      spy_log_errno(key(), SPY_MAJOR, "epoll_ctl add %d", fd);
  };
  if (epoll_ < 0) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      spy_log_errno(key(), SPY_MAJOR, "epoll_create");
      return -1;
    }
    add(kxp_stop_fd(), kTagStop, EPOLLIN);
  }
  if (queue_fd_ < 0) {
    if (XqGetFd(vni_sock_queue, &queue_fd_) != KXP_OK || queue_fd_ < 0) {
      queue_fd_ = -1;
      return -1;
    }
    SPY_LOG(key(), SPY_INFO, "add internal socket %d", queue_fd_);
    add(queue_fd_, kTagQueue, EPOLLIN);
  }
  // The listening socket, unless accepting waits for descriptors to become free.
  const int want = listen_paused_until_ ? -1 : listen_tls;
  if (want != listen_watched_) {
    if (listen_watched_ >= 0) (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_watched_, nullptr);
    if (want >= 0) {
      SPY_LOG(key(), SPY_INFO, "add SSL listen socket %d", want);
      add(want, kTagListen, EPOLLIN);
    }
    listen_watched_ = want;
  }
  return 0;
}

void NetOs::Throttle() {
  // A failure at 10000 ms pauses listening until 11000. Timeout counts the pause in, so epoll_wait
  // wakes up for its end and socketWait puts the socket back.
  listen_paused_until_ = dossGetMonotonicMs64() + kAcceptPauseMs;
  (void)RefreshFds();
}

bool NetOs::Added(ClientConnection* c) {
  Watch(c);
  return true;
}

void NetOs::Watch(ClientConnection* c) {
  if (c->closed()) return;  // its socket left the set when it closed
  const uint32_t want = c->Events();
  auto it = watched_.find(c->id);
  // Called after nearly every step on a connection, so an unchanged event mask costs no system
  // call.
  if (it != watched_.end() && it->second == want) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c->id;
  const int op = it == watched_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(epoll_, op, c->sock(), &ev) != 0) {
    spy_log_errno(key(), SPY_MAJOR, "[%d] epoll_ctl %d", c->sock(), op);
    // watched_ keeps its old value after a failure, so the next Watch does not take the
    // registration for done and tries again.
    return;
  }
  watched_[c->id] = want;
}

// Empties the queue without waiting. The result says whether at least one signal was taken, of
// whatever kind.
bool NetOs::HandleQueueSignal() {
  bool any = false;
  while (void* raw = dossReceiveSignalNoWait(vni_sock_queue)) {
    std::unique_ptr<void, DossSignalDeleter> sig(raw);
    any = true;
    const uint32_t signo = dossSignalNo(raw);
    // The length is checked before the cast, so a signal too short for its structure is never read
    // beyond its end; it ends up in the line about unknown signals.
    if (signo == VNI_REFRESH_TCP_SOCKETS && dossSignalLength(raw) >= sizeof(VniConnectionSig_t)) {
      Refresh(static_cast<const VniConnectionSig_t*>(raw)->connection);
    } else if (signo == VNI_SETUP_TCP_PORT && dossSignalLength(raw) >= sizeof(VniSetupTcpPort_t)) {
      HandlePortSetup(*static_cast<const VniSetupTcpPort_t*>(raw));
    } else {
      SPY_LOG(key(), SPY_MINOR, "VNI_R_TASK: received unknown signal 0x%08x (%d)", signo, signo);
    }
  }
  return any;
}

// Identifier 0 belongs to no connection and stands for everything: the fixed descriptors and every
// client. The connection's mutex is taken here and is not recursive, so callers must not hold it.
void NetOs::Refresh(uint64_t id) {
  if (id == 0) {
    (void)RefreshFds();
    for (const auto& [cid, c] : connections_) {
      std::lock_guard<std::mutex> io(c->io());
      Watch(c);
    }
    return;
  }
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  ClientConnection* c = it->second;
  std::lock_guard<std::mutex> io(c->io());
  (void)c->kick_pending();
  // Resuming can change which events the connection wants, hence Watch comes after it.
  if (!c->closed()) c->Resume();
  Watch(c);
}

void NetOs::SendLater() {
  for (const auto& [lane, request] : requests_) dossSendSignalLane(vni_queue, lane, request);
  requests_.clear();
}

void NetOs::RefreshLater() {
  SendLater();
  // A refresh can answer a request in place, which asks for more.
  std::vector<uint64_t> ids;
  while (!later_.empty()) {
    // Refresh may append to later_, so the loop runs over a swapped-out batch. With 7 in later_, a
    // refresh of 7 that asks for another look puts 7 into the emptied list, and the outer loop
    // makes a second pass.
    ids.swap(later_);
    for (const uint64_t id : ids) {
      Refresh(id);
      SendLater();
    }
    ids.clear();
  }
}

// Besides finding the shortest wait, this does the work that is due: it writes pending log lines
// and, through Sweep, closes overdue clients. With nothing pending the result is -1 and epoll_wait
// waits without limit; with 2000 from Sweep and 1000 left of a listening pause it is 1000.
int NetOs::Timeout() {
  const uint64_t now = dossGetMonotonicMs64();
  int64_t t = -1;
  auto sooner = [&t](int64_t ms) {
    if (ms >= 0 && (t < 0 || ms < t)) t = ms;
  };
  sooner(vniClientLines().flush());
  sooner(port_lines().flush());
  sooner(Sweep(now));
  sooner(FlushAdmissionLines(now));
  for (const auto& [id, c] : connections_) {
    if (const uint64_t until = c->HeldUntil())
      sooner(until > now ? static_cast<int64_t>(until - now) : 0);
  }
  if (listen_paused_until_)
    sooner(listen_paused_until_ > now ? static_cast<int64_t>(listen_paused_until_ - now) : 0);
  return static_cast<int>(t);
}

bool NetOs::socketWait() {
  if (kxp_self_stopping()) return false;
  // Marks this thread as the socket task before any work of the round, since vniRefreshLater,
  // vniSendLater and vniSocketTask go by it.
  t_socket_task = this;
  epoll_event evs[kMaxEvents];
  const int n = epoll_wait(epoll_, evs, kMaxEvents, Timeout());
  if (n < 0) {
    if (errno != EINTR && !kxp_self_stopping()) spy_log_errno(key(), SPY_MAJOR, "poll");
    return !kxp_self_stopping();
  }
  SPY_LOG(key(), SPY_INFO, "NetOs::Wait: received %d events of %zu sockets", n,
          connections_.size() + 2);
  handshake_turns_.clear();
  in_place_turns_.clear();
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = evs[i].data.u64;
    const uint32_t ev = evs[i].events;
    // The rest of the batch and the steps after the loop are dropped at a stop; Finish closes and
    // deletes what is left.
    if (tag == kTagStop) return false;
    if (tag == kTagQueue) {
      (void)HandleQueueSignal();
    } else if (tag == kTagListen) {
      for (int a = 0; a < kAcceptsPerRound && listen_tls >= 0 && Accept(listen_tls); ++a) {
      }
    } else if (auto it = connections_.find(tag); it != connections_.end()) {
      // The pointer stays valid for the whole batch, even if an earlier event closed the
      // connection, because objects are deleted only in Reap at the end of the round.
      ClientConnection* c = it->second;
      std::lock_guard<std::mutex> io(c->io());
      const auto w = watched_.find(tag);
      const uint32_t registered = w == watched_.end() ? 0 : w->second;
      // A handshake step waits for the address's turn (the socket stays ready).
      if ((ev & EPOLLIN) && !c->closed() && !c->Handshaken() && !HandshakeTurn(c->address()))
        continue;
      if (ev & EPOLLOUT) c->WriteOut(true);
      // While reading is registered, a hang-up needs no handling of its own, as Receive meets the
      // end of the stream. epoll reports errors and hang-ups even when they were not asked for,
      // which the test below relies on.
      if (ev & EPOLLIN) c->Receive();
      // A hang-up while the socket is not read: nothing more comes from the client.
      if ((ev & (EPOLLERR | EPOLLHUP)) && !(registered & EPOLLIN) && !c->closed()) c->Hangup();
      Watch(c);
    }
    // Stands outside the branch that holds the connection's mutex: Refresh locks it again, and the
    // QAXI task should find it free when the held-back requests arrive.
    RefreshLater();
  }
  // Requests whose pause after a changing one is over go on.
  const uint64_t now = dossGetMonotonicMs64();
  for (const auto& [id, c] : connections_) {
    if (!c->HasHeld() || c->HeldUntil() > now || c->closed()) continue;
    std::lock_guard<std::mutex> io(c->io());
    if (c->Deliver()) c->ReadHeldBack();
    Watch(c);
  }
  RefreshLater();
  // Zero means no pause, so the mark must be cleared before RefreshFds, which otherwise would go
  // on leaving the listening socket out.
  if (listen_paused_until_ && listen_paused_until_ <= dossGetMonotonicMs64()) {
    listen_paused_until_ = 0;
    (void)RefreshFds();
  }
  Reap();
  return !kxp_self_stopping();
}

void NetOs::Reap() {
  // Collected first, because erasing from the map while the loop walks it would invalidate the
  // loop's iterator. Without closed connections the VNI mutex is not taken at all.
  std::vector<ClientConnection*> gone;
  for (const auto& [id, c] : connections_)
    if (c->closed()) gone.push_back(c);
  if (gone.empty()) return;
  VniLock lock;
  for (ClientConnection* c : gone) {
    (void)prelogin_.remove(c->id);
    c->Shut();
    connections_.erase(c->id);
    watched_.erase(c->id);
    delete c;
  }
}

void NetOs::Finish() {
  // Sent first, so that requests still held in requests_ reach that queue instead of being lost
  // with this object.
  SendLater();  // the QAXI task's queue is drained at the stop
  {
    VniLock lock;
    for (auto& [id, c] : connections_) delete c;
    connections_.clear();
    // A predicate that is always true empties the pool, whose identifiers no longer have
    // connections.
    prelogin_.prune([](const web::AdmissionPool::Entry&) { return true; });
  }
  watched_.clear();
  for (int* slot : {&listen_plain, &listen_internal, &listen_tls})
    if (*slot >= 0) {
      close(*slot);
      *slot = -1;
    }
  listen_watched_ = -1;
  if (epoll_ >= 0) close(epoll_);
  // Reset so that the destructor does not close the same number twice. The queue's descriptor came
  // from XqGetFd and is merely forgotten, not closed.
  epoll_ = -1;
  queue_fd_ = -1;
}

bool NetOs::WaitTaskSignal() { return vniReceiveSignal(); }

}  // namespace Vni
