// A client connection: the socket task's reading, cutting and writing, the QAXI task's
// answers and events, traces with their secrets masked, and the close paths.
#include "vni_connection.h"

#include <errno.h>
#include <openssl/err.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "adc.h"
#include "cipher_suites.h"
#include "hvn_settings.h"
#include "secret_names.h"
#include "spy.h"
#include "utf8.h"
#include "vni.h"
#include "vni_event.h"
#include "vni_file.h"
#include "vni_network.h"
#include "vni_signal.h"
#include "vni_task.h"
#include "vni_writer.h"
#include "xml_scan.h"

namespace Vni {

namespace {

const hvn::settings::DurationSetting kLoginIdle{
    "qaxi_login_idle", 30000,
    "QAXI: client not logged in closed after this long without an answer"};
const hvn::settings::DurationSetting kChangePause{
    "qaxi_change_pause", 50, "QAXI: a client's next request waits this long after a changing one"};
const hvn::settings::NumberSetting kMaxRequest{"HVN_QAXI_MAX_REQUEST", 98304, 1, 16ULL << 20,
                                               "bytes of one QAXI request"};

// Identifiers from here on; the numbers below are the socket task's own epoll tags.
std::atomic<uint64_t> g_next_id{16};

constexpr char kMarker[] = "###RequestEnd###NULL";
constexpr size_t kMarkerLength = sizeof kMarker - 1;
constexpr size_t kChunk = 16384;         // one TLS record
constexpr size_t kWriteMax = 65536;      // bytes offered to one write
constexpr size_t kWritePerTurn = 65536;  // bytes written in one turn of the socket task
constexpr size_t kBadQuote = 2048;       // bytes of a request that cannot be parsed in its log

int key() { return vni_state.key; }

#define CLIENT_LOG(c, kind, level, ...)                                  \
  do {                                                                   \
    if (spy_enabled(key(), (level)) &&                                   \
        vniClientLines().admit(key(), (level)&0xFF, (c).sock(), (kind))) \
      spy_log(key(), (level), __VA_ARGS__);                              \
  } while (0)

// Requests that change nothing: the client's next request need not wait.
bool changing(const std::string& text) {
  static constexpr std::string_view kReading[] = {"<Get", "<Open", "<Ping", "<Limits",
                                                  "<Subscribe"};
  for (std::string_view p : kReading)
    if (text.compare(0, p.size(), p) == 0) return false;
  return true;
}

// Requests the socket task may answer itself while the QAXI task is idle: answered from
// memory at once, so that the other clients' socket work waits no longer than for a read.
bool quick(const std::string& text) {
  static constexpr std::string_view kQuick[] = {"Ping", "Limits"};
  if (text.empty() || text[0] != '<') return false;
  for (std::string_view name : kQuick)
    if (text.compare(1, name.size(), name) == 0 &&
        (text.size() == name.size() + 1 || strchr(" \t\r\n/>", text[name.size() + 1])))
      return true;
  return false;
}

// At most max bytes of a text, not cutting a character.
size_t cut(const char* text, size_t len, size_t max) {
  if (len <= max) return len;
  size_t n = max;
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}

// OpenSSL's first queued error as text, the queue emptied.
std::string tls_reason() {
  char text[256] = "";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

void refresh(uint64_t id) {
  if (vniRefreshLater(id)) return;
  auto* s = dossAllocSig<VniConnectionSig_t>(VNI_REFRESH_TCP_SOCKETS);
  s->connection = id;
  dossSendSignal(vni_sock_queue, s);
}

// Events held back within rounds of the QAXI task: the connections they wait on, each once.
// QAXI task, under the VNI mutex.
struct HeldEvents {
  bool active = false;  // inside a round
  int rounds = 0;       // rounds since the held events were last handed on
  std::vector<uint64_t> connections;
};
HeldEvents g_held;
constexpr int kHeldRounds = 32;  // rounds an event may wait while signals keep coming

}  // namespace

SpyPeerRate& vniClientLines() {
  static const char* const kNames[kLineCount] = {"request", "response", "event",       "repair",
                                                 "held",    "TLS",      "bad request", "dropped",
                                                 "signal",  "login"};
  static SpyPeerRate rate(kNames, kLineCount, "[%d] ");
  return rate;
}

bool vniTraced(int sock) {
  const int only = vni_state.trace_sock.load();
  return only == 0 || only == sock;
}

std::string vniMask(const char* text, size_t len) {
  return vniMaskConsolePassword(
      xml_mask_attributes(std::string_view(text, len), secret_field_name, "*****"));
}

std::string vniMaskConsolePassword(std::string text) {
  // A console line travels as a "cmd" attribute: its words end at a blank, a quote or '<'.
  auto word_end = [&](size_t at) {
    while (at < text.size() && !strchr(" \t\"'<>", text[at])) ++at;
    return at;
  };
  auto blanks = [&](size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
  };
  for (size_t at = text.find("lograw"); at != std::string::npos; at = text.find("lograw", at)) {
    at += 6;
    const size_t user = blanks(at);
    if (user == at) continue;
    const size_t pw = blanks(word_end(user));
    const size_t end = word_end(pw);
    if (pw == word_end(user) || end == pw) continue;
    text.replace(pw, end - pw, "*****");
    at = pw + 5;
  }
  return text;
}

void vniTraceText(int level, int sock, bool mark, const char* label, const char* text, size_t len,
                  size_t max) {
  if (!spy_enabled(key(), level) || !vniTraced(sock)) return;
  const size_t shown = cut(text, len, max);
  const std::string t = vniMask(text, shown);
  const char* m = mark ? "*" : " ";
  size_t at = 0;
  bool first = true;
  do {
    size_t n = std::min<size_t>(t.size() - at, 100);
    const size_t gt = t.find('>', at);
    if (gt != std::string::npos && gt < at + n) n = gt - at + 1;
    n = cut(t.data() + at, t.size() - at, n);
    if (n == 0) n = std::min<size_t>(t.size() - at, 4);  // a piece of bytes that are no UTF-8
    if (first)
      spy_log(key(), level, "[%04d%s] %8s:%.*s", sock, m, label, static_cast<int>(n),
              t.data() + at);
    else
      spy_log(key(), level, "                 %.*s", static_cast<int>(n), t.data() + at);
    first = false;
    at += n;
  } while (at < t.size());
  if (len > shown)
    spy_log(key(), level, "[%04d%s] %8s:(%zu bytes, the first %zu shown)", sock, m, label, len,
            shown);
}

ClientConnection::ClientConnection(Network* owner_, int fd, const char* address, int port, SSL* tls)
    : id(g_next_id.fetch_add(1)), owner(owner_), sock_(fd), port_(port), tls_(tls) {
  snprintf(address_, sizeof address_, "%s", address);
  SPY_LOG(key(), SPY_NORMAL, "[%d] new ClientConnection", sock_);
  if (owner) StartTimer(kLoginIdle.ms());
}

ClientConnection::~ClientConnection() {
  const bool open = tls_ != nullptr;
  const std::string who = Who();
  if (!open) {
    SPY_LOG(key(), SPY_NORMAL, "%s Connection closed: %s:%d%s%s%s%s", who.c_str(), address_, port_,
            "", "", "", "");
  } else {
    const auto [rcv, snd] = LastTexts();
    SPY_LOG(key(), internal_client ? SPY_MINOR : SPY_NORMAL | SPY_FLAG_EVENTLOG,
            "%s Connection closed: %s:%d%s%s%s%s", who.c_str(), address_, port_, " / Last rcv",
            rcv.c_str(), " / Last snd", snd.c_str());
  }
  Shut();
  StopTimer();
  // Its application data channels do not outlive it.
  adcConnectionClosed(id);
}

std::string ClientConnection::Who() const {
  char buf[96];
  std::lock_guard<std::mutex> l(text_mu_);
  snprintf(buf, sizeof buf, "[%d/%s]", sock_, display_name_);
  return buf;
}

std::string ClientConnection::DisplayName() const {
  std::lock_guard<std::mutex> l(text_mu_);
  return display_name_;
}

void ClientConnection::SetConnectionState(int32_t state) {
  SPY_LOG(key(), SPY_NORMAL, "%s ClientConnection::SetConnectionState(%d)", Who().c_str(), state);
  link_state.store(state);
}

void ClientConnection::SetDisplayName(const char* name) {
  std::lock_guard<std::mutex> l(text_mu_);
  snprintf(display_name_, sizeof display_name_, "%s", name);
  guihlp_utf8_truncate(display_name_, sizeof display_name_ - 1);
}

void ClientConnection::SetUser(const char* name) {
  snprintf(user, sizeof user, "%s", name);
  guihlp_utf8_truncate(user, sizeof user - 1);
  SetDisplayName(user);
}

// ---------------------------------------------------------------- socket task

uint32_t ClientConnection::Events() {
  if (closed() || !tls_) return 0;
  const bool reading = Reading();
  if (reading != reading_) {
    reading_ = reading;
    if (!reading)
      CLIENT_LOG(*this, kLineHeld, SPY_NORMAL,
                 "%s reading paused: %zu requests held, %zu bytes of answers waiting",
                 Who().c_str(), held_.size(), Backlog());
  }
  uint32_t ev = 0;
  if (reading || write_wants_read_) ev |= EPOLLIN;
  // Output is written when the QAXI task kicks, and again once a full socket takes more or
  // a turn left some: events that follow each other closely wait for one kick together.
  if (((waits_writable_ || more_out_) && Unsent() > 0 && !write_wants_read_) || read_wants_write_)
    ev |= EPOLLOUT;
  return ev;
}

uint64_t ClientConnection::HeldUntil() const { return held_.empty() ? 0 : hold_until_; }

void ClientConnection::Shut() {
  closed_.store(true);
  if (tls_) {
    SSL_free(tls_);  // no close notification: the client sees the socket close
    tls_ = nullptr;
  }
  if (sock_ > 0 && !shut_) {
    shut_ = true;
    close(sock_);
  }
  held_.clear();
  unfinished_.clear();
  unfinished_.shrink_to_fit();
}

void ClientConnection::Receive() {
  if (closed() || !tls_) return;
  if (write_wants_read_) {
    write_wants_read_ = false;
    WriteOut(true);
    if (closed()) return;
  }
  if (!Reading()) return;  // not read until the client took its answers
  char chunk[kChunk];
  for (;;) {
    read_wants_write_ = false;
    ERR_clear_error();
    const int n = SSL_read(tls_, chunk, sizeof chunk);
    if (n <= 0) {
      ReadFailed(n);
      return;
    }
    rx_would_block_ = 0;
    vniCountReceived(static_cast<size_t>(n));
    CLIENT_LOG(*this, kLineRequest, SPY_INFO,
               "%s ClientConnection::Receive: %d bytes:", Who().c_str(), n);
    if (!Take(chunk, static_cast<size_t>(n)) || !Deliver()) return;
    if (!Reading()) return;  // the socket task's Watch says so and stops watching it
    // The socket shows no more once TLS holds the bytes: they are taken now.
    if (SSL_pending(tls_) <= 0) return;
  }
}

void ClientConnection::ReadFailed(int result) {
  const int err = errno;
  const int e = SSL_get_error(tls_, result);
  const std::string who = Who();
  switch (e) {
    case SSL_ERROR_WANT_READ:
      CLIENT_LOG(*this, kLineTls, SPY_NORMAL,
                 "%s(%s:%d) SSL_ERROR_WANT_READ  while reading --> wait until socket is ready "
                 "for reading",
                 who.c_str(), address_, port_);
      return;
    case SSL_ERROR_WANT_WRITE:
      read_wants_write_ = true;
      CLIENT_LOG(*this, kLineTls, SPY_NORMAL,
                 "%s(%s:%d)cp  SSL_ERROR_WANT_WRITE while reading --> wait until socket is "
                 "ready for writing",
                 who.c_str(), address_, port_);
      return;
    case SSL_ERROR_SYSCALL:
      if ((err == EAGAIN || err == EWOULDBLOCK) && ERR_peek_error() == 0 && result < 0) {
        if (rx_would_block_++ == kWouldBlockLimit) GiveUp("receiving", rx_would_block_);
        return;
      }
      if (ERR_peek_error() == 0 && (result == 0 || err == ECONNRESET || err == EPIPE)) break;
      SPY_LOG(key(), SPY_MINOR, "%s Disconnect client (%s:%d) / Receive: SSL_ERROR_%s %s%s ret=%d",
              who.c_str(), address_, port_, "SYSCALL",
              "errno=", ERR_peek_error() ? tls_reason().c_str() : strerror(err), result);
      Fail();
      return;
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_NONE:
      break;
    default:
      CLIENT_LOG(*this, kLineTls, SPY_MINOR,
                 "%s Disconnect client (%s:%d) / Receive: SSL_ERROR_%s %s%s ret=%d", who.c_str(),
                 address_, port_, libvane_ssl_error_name(e), "", tls_reason().c_str(), result);
      Fail();
      return;
  }
  // The client closed: with a close notification (answered) or without one.
  const int shutdown_state = SSL_get_shutdown(tls_);
  SPY_LOG(key(), SPY_NORMAL,
          "%s client (%s:%d) closed connection / read returned SSL_ERROR_ZERO / shutdown=%d",
          who.c_str(), address_, port_, shutdown_state);
  if (shutdown_state & SSL_RECEIVED_SHUTDOWN) {
    ERR_clear_error();
    (void)SSL_shutdown(tls_);
  }
  Hangup();
}

bool ClientConnection::Take(char* chunk, size_t len) {
  // The end marker stands for a NUL: it is looked for before the chunk's first NUL only, and
  // what follows it in the chunk is dropped.
  const auto* nul = static_cast<const char*>(memchr(chunk, '\0', len));
  const size_t scan = nul ? static_cast<size_t>(nul - chunk) : len;
  std::string_view head(chunk, scan);
  const size_t marker = head.find(std::string_view(kMarker, kMarkerLength));
  if (marker != std::string_view::npos) {
    chunk[marker] = '\0';
    len = marker + 1;
  }
  const size_t max = kMaxRequest.value();
  for (const char* p = chunk; p < chunk + len;) {
    const auto* z = static_cast<const char*>(memchr(p, '\0', chunk + len - p));
    const size_t piece = static_cast<size_t>((z ? z : chunk + len) - p);
    if (unfinished_.size() + piece > max) {
      SPY_LOG(key(), SPY_MINOR, "%s Connection closed (%s:%d), request too large", Who().c_str(),
              address_, port_);
      Fail();
      return false;
    }
    unfinished_.append(p, piece);
    if (!z) break;
    held_.push_back(std::move(unfinished_));
    unfinished_.clear();
    p = z + 1;
  }
  return true;
}

bool ClientConnection::Deliver() {
  if (held_.empty() || closed()) return !closed();
  // The pause after a changing request ends here, and only here: until then HeldUntil()
  // has the socket task come back for it.
  if (hold_until_ != 0) {
    if (dossGetMonotonicMs64() < hold_until_) return true;
    hold_until_ = 0;
  }
  if (Unsent() > kOutputHold) {
    // The client does not read its answers: an unusual state worth a line at the default.
    CLIENT_LOG(*this, kLineHeld, SPY_MINOR,
               "%s %zu request(s) held: %zu bytes of output not yet taken by the client",
               Who().c_str(), held_.size(), Unsent());
    return true;  // the writer goes on once the output drained
  }
  // One request at a time in the QAXI task's hands: its answer comes before the next one
  // goes, so the output never holds more than the hold and one answer, and another
  // client's request waits for at most one of this client's.
  if (handed_.load() > 0) return true;
  std::string text = std::move(held_.front());
  held_.pop_front();
  Post(text);
  return !closed();
}

void ClientConnection::Post(std::string& text) {
  Trace(SPY_NORMAL, true, "Request ", text.data(), text.size());
  auto* s = static_cast<VniRecvTcpBuffer_t*>(
      dossAllocSignal(offsetof(VniRecvTcpBuffer_t, text) + text.size() + 1, VNI_RECV_TCP_BUFFER));
  s->connection = id;
  s->length = static_cast<uint32_t>(text.size());
  memcpy(s->text, text.data(), text.size());
  s->text[text.size()] = '\0';
  handed_.fetch_add(vniHandedCost(text.size()));
  // Answered here it costs the QAXI task no wake-up, nor this task a second one to write.
  if (!(quick(text) && owner->InPlaceTurn(id) && vniHandleInPlace(s)) && !vniSendLater(lane(), s))
    dossSendSignalLane(vni_queue, lane(), s);
  if (!changing(text)) return;
  // A changing request: this client's next one waits (the socket task goes on with others).
  const int64_t pause = kChangePause.ms();
  hold_until_ = dossGetMonotonicMs64() + static_cast<uint64_t>(pause);
  if (spy_enabled(key(), SPY_INFO) && vniClientLines().admit(key(), SPY_INFO, sock_, kLineHeld)) {
    const std::string masked = vniMask(text.data(), cut(text.data(), text.size(), kLastTextMax));
    spy_log(key(), SPY_INFO, "Delay client for %lldmsec after received request: %s",
            static_cast<long long>(pause), masked.c_str());
  }
}

void ClientConnection::WriteOut(bool ready) {
  if (closed() || !tls_) return;
  if (read_wants_write_) {
    read_wants_write_ = false;
    Receive();
    if (closed()) return;
  }
  // Woken by queued output while the socket is known to be full: epoll says when it is not.
  if (!ready && waits_writable_) {
    (void)WithinLimit();
    return;
  }
  bool wrote = false;
  std::string who;
  // A turn writes a bounded amount; a socket still writable is reported again.
  size_t turn = 0;
  while (turn < kWritePerTurn) {
    if (sent_ == sending_.size() && !TakeQueued()) break;
    // A write that waited is repeated from the same byte and at least as long.
    const int len = static_cast<int>(std::min(sending_.size() - sent_, kWriteMax));
    ERR_clear_error();
    const int n = SSL_write(tls_, sending_.data() + sent_, len);
    const int err = errno;
    if (n > 0) {
      Wrote(n, len);
      turn += static_cast<size_t>(n);
      wrote = true;
      continue;
    }
    const int e = SSL_get_error(tls_, n);
    who = Who();
    if (e == SSL_ERROR_WANT_WRITE ||
        (e == SSL_ERROR_SYSCALL && (err == EAGAIN || err == EWOULDBLOCK) && !ERR_peek_error())) {
      waits_writable_ = true;
      if (ready && !wrote && tx_would_block_++ == kWouldBlockLimit) {
        GiveUp("sending", tx_would_block_);
        return;
      }
      break;
    }
    if (e == SSL_ERROR_WANT_READ) {
      write_wants_read_ = true;
      CLIENT_LOG(*this, kLineTls, SPY_NORMAL,
                 "%s(%s:%d) SSL_ERROR_WANT_READ  while writing --> wait until socket is ready for "
                 "reading",
                 who.c_str(), address_, port_);
      break;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
      SPY_LOG(key(), SPY_MINOR,
              "%s client (%s:%d) closed connection / send returned SSL_ERROR_ZERO", who.c_str(),
              address_, port_);
      Shut();
      return;
    }
    char text[300];
    snprintf(text, sizeof text, "SSL_ERROR_%s %s%.50s", libvane_ssl_error_name(e),
             e == SSL_ERROR_SYSCALL ? "errno=" : "",
             e == SSL_ERROR_SYSCALL && !ERR_peek_error() ? strerror(err) : tls_reason().c_str());
    CLIENT_LOG(*this, kLineTls, SPY_MINOR, "%s Disconnect client (%s:%d) / Send: %s ret=%d",
               who.c_str(), address_, port_, text, n);
    Fail();
    return;
  }
  more_out_ = turn >= kWritePerTurn;
  if (!WithinLimit()) return;
  const size_t left = Unsent();
  if (left > 0)
    CLIENT_LOG(*this, kLineResponse, tx_would_block_ % 20 == 0 ? SPY_NORMAL : SPY_INFO,
               "%s ClientConnection::Send: Not all data sent (SSLerr=%s) - retry when client ready "
               "/ left2send=%zu bytes client: %s:%d",
               Who().c_str(), write_wants_read_ ? "SSL_ERROR_WANT_READ" : "SSL_ERROR_WANT_WRITE",
               left, address_, port_);
  else if (!held_.empty())
    (void)Deliver();
  if (!closed() && Backlog() <= kOutputHold) ReadHeldBack();
}

void ClientConnection::Wrote(int n, int len) {
  sent_ += static_cast<size_t>(n);
  out_size_.fetch_sub(static_cast<size_t>(n));
  waits_writable_ = false;
  tx_would_block_ = 0;
  vniCountSent(static_cast<size_t>(n));
  CLIENT_LOG(*this, kLineResponse, SPY_INFO, "%s Sent %d of %d bytes / count=%d", Who().c_str(), n,
             len, tx_would_block_);
}

bool ClientConnection::WriteHere() {
  if (vniSocketTask()) return false;  // it holds the lock and writes at the end of its step
  // With more work queued the QAXI task goes on with it: the socket task, awake anyway to
  // hand requests on, writes what gathers meanwhile together.
  if (XqGetCount(vni_queue) != 0) return false;
  std::unique_lock<std::mutex> io(io_mu_, std::try_to_lock);
  if (!io.owns_lock() || closed() || !tls_ || waits_writable_ || more_out_ || write_wants_read_ ||
      read_wants_write_)
    return false;
  // As the socket task writes: a bounded turn, a write that waited repeated the same.
  for (size_t turn = 0; turn < kWritePerTurn;) {
    if (sent_ == sending_.size() && !TakeQueued()) break;
    const int len = static_cast<int>(std::min(sending_.size() - sent_, kWriteMax));
    ERR_clear_error();
    const int n = SSL_write(tls_, sending_.data() + sent_, len);
    if (n <= 0) return false;  // the socket task repeats it and learns why
    Wrote(n, len);
    turn += static_cast<size_t>(n);
  }
  return sent_ == sending_.size() && Unsent() == 0 && held_.empty() && reading_ &&
         !SSL_has_pending(tls_);
}

bool ClientConnection::TakeQueued() {
  sending_.clear();
  sent_ = 0;
  std::lock_guard<std::mutex> l(out_mu_);
  sending_.swap(out_);
  // A buffer that once held a burst is not kept at that size.
  if (out_.capacity() > kOutputHold) std::string().swap(out_);
  return !sending_.empty();
}

void ClientConnection::Fail() {
  vniCountStatistic(2);  // counted before the client can see the close
  Shut();
}

void ClientConnection::GiveUp(const char* direction, int times) {
  SPY_LOG(key(), SPY_MINOR,
          "%s Disconnect client (%s:%d) because of permanent (%d times) EWOULDBLOCK/EAGAIN while "
          "%s data",
          Who().c_str(), address_, port_, times, direction);
  Fail();
}

bool ClientConnection::WithinLimit() {
  const size_t left = Unsent();
  if (left <= kOutputLimit) return true;
  TooMuch(left);
  Shut();
  return false;
}

void ClientConnection::TooMuch(size_t left) {
  SPY_LOG(key(), SPY_MINOR,
          "%s Disconnect client / too much data left to sent (%zu bytes) - possibly slow low IP "
          "connection to client %s:%d",
          Who().c_str(), left, address_, port_);
  vniCountStatistic(2);  // counted before the client can see the close
}

void ClientConnection::Hangup() {
  if (closed()) return;
  const int level = internal_client ? SPY_MINOR : SPY_NORMAL | SPY_FLAG_EVENTLOG;
  if (spy_enabled(key(), level) && vniPortLine(level, kPortClosed, owner->tls_port)) {
    const auto [rcv, snd] = LastTexts();
    spy_log(key(), level, "%s Remote host closed connection (%s:%d)%s%s%s%s", Who().c_str(),
            address_, port_, " / Last rcv: ", rcv.c_str(), " / Last snd: ", snd.c_str());
  }
  Shut();
}

void ClientConnection::Resume() {
  WriteOut(false);
  if (!closed()) (void)Deliver();
  ReadHeldBack();
}

void ClientConnection::ReadHeldBack() {
  // Bytes TLS took from the socket before reading paused show in no epoll event.
  if (!closed() && tls_ && Reading() && SSL_has_pending(tls_)) Receive();
}

// ---------------------------------------------------------------- QAXI task

void ClientConnection::StartTimer(int64_t ms) {
  if (timer_) dossStopTimer(&timer_);
  auto* s = dossAllocSig<VniConnectionSig_t>(VNI_CLIENT_INACTIVITY);
  s->connection = id;
  dossStartMsgTimer(vni_queue, static_cast<int>(std::min<int64_t>(ms, 0x7FFFFFFF)), s, &timer_);
}

void ClientConnection::StopTimer() {
  if (timer_) dossStopTimer(&timer_);
}

void ClientConnection::LogRepairs(const Repairs& repairs, const char* what) {
  if (repairs.any())
    CLIENT_LOG(*this, kLineRepair, SPY_MINOR,
               "%s Invalid characters found in %s - corrected: %zu control character(s) to "
               "('0x**;'), %zu invalid byte(s) to U+FFFD",
               Who().c_str(), what, repairs.controls, repairs.invalid);
}

std::string ClientConnection::Written(const pugi::xml_document& doc, const char* what,
                                      const char* label) {
  Repairs repairs;
  std::string text = Serialize(doc, &repairs);
  LogRepairs(repairs, what);
  Trace(SPY_NORMAL, false, label, text.data(), text.size());
  return text;
}

void ClientConnection::SendResponse(XqId_t answer_queue, const pugi::xml_document& answer,
                                    bool failed) {
  std::string text = Written(answer, "response", "Response");
  if (failed) vniCountStatistic(4);
  text += '\n';
  if (answer_queue) {
    dossSendSignal(answer_queue,
                   vni_alloc_xml_sig(VNI_RECV_XML_SIG_RSP, answer_queue, text.data(), text.size()));
    return;
  }
  text += '\0';
  Send(text);
}

ClientConnection::Event ClientConnection::MakeEvent(const pugi::xml_document& event) {
  Event e;
  e.text = Serialize(event, &e.repairs);
  e.masked = vniMask(e.text.data(), cut(e.text.data(), e.text.size(), kLastTextMax));
  e.text += '\n';
  e.text += '\0';
  return e;
}

void ClientConnection::SendEvent(const Event& e) {
  if (!owner) {
    const std::string masked = vniMask(e.text.data(), cut(e.text.data(), e.text.size() - 2, 700));
    SPY_LOG(key(), SPY_NORMAL, "[0000 ] Event   :%s", masked.c_str());
    SPY_LOG(key(), SPY_MINOR,
            "Cannot notify event to internal client(0) - internal client was subscribed only for "
            "test");
    return;
  }
  LogRepairs(e.repairs, "event");
  TraceMasked(SPY_NORMAL, false, "Event   ", e.masked);
  if (!g_held.active) {
    Send(e.text);
    return;
  }
  const size_t before = Unsent();
  if (!Queue(e.text)) return;
  if (std::find(g_held.connections.begin(), g_held.connections.end(), id) ==
      g_held.connections.end())
    g_held.connections.push_back(id);
  // A full record goes at once; the timer waits for the round's end.
  if (before < kChunk && Unsent() >= kChunk) Kick();
}

bool ClientConnection::Queue(const std::string& text) {
  size_t left;
  {
    std::lock_guard<std::mutex> l(out_mu_);
    if (closed()) return false;
    left = out_size_.load() + text.size();
    if (left <= kOutputLimit) {
      out_ += text;
      out_size_.fetch_add(text.size());
      return true;
    }
  }
  // A client that took nothing of this much gets nothing more: its output stays bounded
  // however fast answers and events come.
  if (closed_.exchange(true)) return false;
  TooMuch(left);
  if (owner) refresh(id);  // the socket task closes and deletes it
  return false;
}

void ClientConnection::OutputQueued() {
  StartTimer(link_state.load() == 1 ? vni_state.inactivity_ms.load() : kLoginIdle.ms());
  CLIENT_LOG(*this, kLineResponse, SPY_INFO, "%s Reset inactivity timer", Who().c_str());
}

void ClientConnection::Send(const std::string& text) {
  if (!owner || !Queue(text)) return;
  OutputQueued();
  Kick();
}

void vniEventRound(bool begin, bool ended) {
  if (begin) {
    g_held.active = true;
    return;
  }
  g_held.active = false;
  if (!ended && ++g_held.rounds < kHeldRounds) return;
  g_held.rounds = 0;
  for (const uint64_t id : g_held.connections) {
    if (ClientConnection* c = vni_state.net->Find(id)) {
      c->OutputQueued();
      c->Kick();
    }
  }
  g_held.connections.clear();
}

void ClientConnection::Answered(size_t length) {
  answering_ = false;
  handed_.fetch_sub(vniHandedCost(length));
  Kick();  // after the count: the socket task sees it when it next looks
}

void ClientConnection::Kick() {
  if (owner && !answering_ && !WriteHere() && !kick_.exchange(true)) refresh(id);
}

// ---------------------------------------------------------------- either task

void ClientConnection::Close() {
  if (closed_.exchange(true) || !owner) return;
  refresh(id);
}

void ClientConnection::Disconnect(bool to_event_log) {
  SPY_LOG(key(), SPY_MINOR | (to_event_log ? SPY_FLAG_EVENTLOG : 0),
          "%s Disconnect client (%s:%d), because of previous errors.", Who().c_str(), address_,
          port_);
  vniCountStatistic(2);  // counted before the client can see the close
  Close();
}

void ClientConnection::Trace(int level, bool received, const char* label, const char* text,
                             size_t len) {
  // The secrets are masked before anything of the text is kept or shown.
  TraceMasked(level, received, label, vniMask(text, cut(text, len, kLastTextMax)));
}

void ClientConnection::TraceMasked(int level, bool received, const char* label,
                                   const std::string& masked) {
  {
    std::lock_guard<std::mutex> l(text_mu_);
    (received ? last_rcv_ : last_snd_) = std::string(label) + masked;
  }
  const int kind = received ? kLineRequest : label[0] == 'E' ? kLineEvent : kLineResponse;
  // Raw logging shows the whole (masked) text at level 3, in place of its head.
  if (vni_state.lograw.load()) level = SPY_MINOR;
  if (!spy_enabled(key(), level) || !vniTraced(sock_) ||
      !vniClientLines().admit(key(), level, sock_, kind))
    return;
  if (vni_state.lograw.load()) {
    vniTraceText(level, sock_, sync_mark, label, masked.data(), masked.size(), masked.size());
    return;
  }
  const size_t end = masked.find_first_of(" >");
  spy_log(key(), level, "[%04d%s] %s: %.*s...", sock_, sync_mark ? "*" : " ", label,
          static_cast<int>(end == std::string::npos ? 0 : end + 1), masked.c_str());
}

std::pair<std::string, std::string> ClientConnection::LastTexts() const {
  std::lock_guard<std::mutex> l(text_mu_);
  return {last_rcv_, last_snd_};
}

}  // namespace Vni
