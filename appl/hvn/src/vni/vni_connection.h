// One QAXI client connection (TLS on TCP), or the one internal connection that carries the
// XML requests of other tasks. The socket task does a connection's socket and TLS work: it
// reads, cuts requests at their NUL (or the end marker) and hands each one on to the QAXI
// task on the client's lane (or answers a quick one itself while that task is idle), and it
// writes what the QAXI task queued. The QAXI task parses and answers requests and queues
// answers and events, each followed by LF and NUL; what the socket takes at once while the
// socket task is elsewhere it writes itself, so that an answer costs no second wake-up.
//
// A client costs HVN bounded memory and work: a request is at most the setting
// qaxi_max_request bytes; its backlog is the output not yet written plus the requests handed
// to the QAXI task and not yet answered. While the backlog is over kOutputHold, requests are
// held and the socket is not read (TCP holds the client back); beyond kHeldLimit held
// requests it is not read either. One request at a time is in the QAXI task's hands, and
// the next waits qaxi_change_pause after a changing request. More output waiting than
// kOutputLimit closes the connection: when it is queued and after a write.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <utility>

#include "doss.h"
#include "spy_peer.h"
#include "vni_writer.h"

namespace Vni {

class FileInfo;
class Network;
class SubscriptionTable;

constexpr size_t kOutputHold = 65535;     // unsent output beyond which requests are held
constexpr size_t kOutputLimit = 2097151;  // output waiting beyond which the client is closed
constexpr size_t kHeldLimit = 16;         // held requests beyond which the socket is not read
constexpr size_t kLastTextMax = 256;      // bytes kept of the last text in each direction
constexpr int kWouldBlockLimit = 10;      // write attempts in a row that wrote nothing
// Bytes a request handed to the QAXI task counts in its client's backlog until it is
// answered: its length, at least a typical answer's.
constexpr size_t kAnswerReserve = 4096;
constexpr size_t vniHandedCost(size_t request_len) {
  return request_len > kAnswerReserve ? request_len : kAnswerReserve;
}

// The lines a client can cause, each limited per client (vniClientLines).
enum ClientLine : int {
  kLineRequest,
  kLineResponse,
  kLineEvent,
  kLineRepair,
  kLineHeld,
  kLineTls,
  kLineBadRequest,
  kLineDropped,
  kLineSignal,
  kLineLogin,
  kLineCount
};
SpyPeerRate& vniClientLines();

class ClientConnection {
 public:
  // Socket task (a client, under the VNI mutex) or QAXI task (the internal connection: no
  // owner, socket 0, no TLS). Starts the inactivity timer.
  ClientConnection(Network* owner, int fd, const char* address, int port, SSL* tls);
  // Socket task under the VNI mutex (the internal connection: QAXI task).
  virtual ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  const uint64_t id;  // never given twice
  Network* const owner;
  int32_t lane() const { return static_cast<int32_t>(id & 0x7FFFFFFF); }
  int sock() const { return sock_; }  // the socket number the log lines show
  // -1 once closed (by either task); 0 for the internal connection.
  int fd() const { return closed_.load() ? -1 : sock_; }
  bool closed() const { return closed_.load(); }
  // Socket task: the TLS handshake has finished.
  bool Handshaken() const { return tls_ && SSL_is_init_finished(tls_); }
  const char* address() const { return address_; }
  int port() const { return port_; }
  // "[%d/%s]" with the socket number and the display name.
  std::string Who() const;

  // ---- login (QAXI task; the socket task reads the link state)
  std::atomic<int32_t> link_state{0};  // 0 not authenticated, 1 authenticated
  uint32_t permissions = 0;
  bool internal_client = false;  // an internal account: closes stay out of the event log
  bool sync_mark = false;        // shown as "*" after the socket number
  bool cvp_client = false;       // logged in as the management portal CVP
  bool zmo_client = false;       // the user monitoring's internal client
  // Marks of the login itself, never derived from a name: the configuration client and the
  // server's own client may replace accounts.
  bool config_client = false;
  bool own_client = false;
  int login_kind = -1;      // the internal account kind (Account), -1 none
  int32_t account_id = -1;  // the slot of the login's management account, -1 for none
  char user[65] = "";       // the login's user name, set by every login attempt
  // Made at the first "Subscribe" (QAXI task).
  std::unique_ptr<SubscriptionTable> subscriptions;
  // Made at the first file transfer (QAXI task); a temporary upload goes with it.
  std::unique_ptr<FileInfo> files;
  void SetConnectionState(int32_t state);
  void SetDisplayName(const char* name);
  std::string DisplayName() const;
  // The login's user name, also the display name (cut to 64 bytes).
  void SetUser(const char* name);

  // ---- socket task
  void Receive();  // the socket is readable
  // Writes what is queued: ready when epoll reported the socket writable, else because
  // output was queued.
  void WriteOut(bool ready);
  // The client hung up while its socket was not read.
  void Hangup();
  // Output was queued, a request answered or the QAXI task closed: goes on where it can.
  void Resume();
  // Reads what TLS holds already once reading may go on.
  void ReadHeldBack();
  // Hands on the oldest held request when it may go; false once the connection closed.
  bool Deliver();
  // The epoll events this connection waits for; a line says when reading pauses.
  uint32_t Events();
  bool HasHeld() const { return !held_.empty(); }
  // The socket is read: few requests held and the backlog within kOutputHold.
  bool Reading() const { return held_.size() <= kHeldLimit && Backlog() <= kOutputHold; }
  // Monotonic ms at which a held request may go after a changing one (in the past once the
  // pause is over and Deliver has not yet looked), 0 when none waits for time.
  uint64_t HeldUntil() const;
  // Closes socket and TLS at once (socket task only); the caller logged why.
  void Shut();
  bool kick_pending() { return kick_.exchange(false); }
  // Held by the socket task while it works on this connection, so that the QAXI task may
  // write an answer itself meanwhile only when it gets the lock at once (WriteHere).
  std::mutex& io() { return io_mu_; }

  // ---- QAXI task
  // Serialises the answer and queues it (or, with an answer queue, sends it there as
  // VNI_RECV_XML_SIG_RSP); failed counts a failed request.
  void SendResponse(XqId_t answer_queue, const pugi::xml_document& answer, bool failed);
  // An event serialised and masked once for every receiver that gets the same document.
  struct Event {
    std::string text;    // with its LF and NUL
    Repairs repairs;     // what the serialiser's text needed
    std::string masked;  // the start of the text as traces keep and show it
  };
  static Event MakeEvent(const pugi::xml_document& event);
  // Inside a round of the QAXI task (vniEventRound) the event waits, with the events that
  // follow it, until the round ends or a TLS record's worth is queued.
  void SendEvent(const Event& event);
  void SendEvent(const pugi::xml_document& event) { SendEvent(MakeEvent(event)); }
  // Queues a text as it stands and has the socket task write it.
  void Send(const std::string& text);
  // Writes what is queued here when the socket can take it at once and nothing else waits
  // for the socket task, else has the socket task write it (one wake-up however often it
  // is asked). Under the VNI mutex.
  void Kick();
  // Restarts the inactivity timer for output queued.
  void OutputQueued();
  void StopTimer();
  DossTimerHandle_t* timer() { return &timer_; }

  // ---- either task
  void Close();  // the socket task closes the socket and deletes the connection
  void Disconnect(bool to_event_log);
  // The trace of one message: masked, kept as the last text of its direction, and logged
  // at level up to its first blank or '>'.
  void Trace(int level, bool received, const char* label, const char* text, size_t len);
  // The same for a text masked and cut already.
  void TraceMasked(int level, bool received, const char* label, const std::string& masked);
  // The last text received and the last text sent, each with its trace label, masked.
  std::pair<std::string, std::string> LastTexts() const;
  size_t Unsent() const { return out_size_.load(); }
  // Unsent output plus the requests handed on and not yet answered (see vniHandedCost).
  size_t Backlog() const { return out_size_.load() + handed_.load(); }
  // QAXI task: a request handed on is in hand; what it queues is written once it was
  // answered, so that one write carries the answer and tells the socket task it may go on.
  void Answering() { answering_ = true; }
  // QAXI task: a request handed on (length: its text's) was answered or dropped; the socket
  // task hands on the next one when the backlog allows.
  void Answered(size_t length);

 private:
  bool Take(char* chunk, size_t len);  // false once closed
  void ReadFailed(int result);
  // Closes the connection for an error: a failed connection is counted.
  void Fail();
  // Closes after reads or writes that kept finding nothing to do (direction: "sending").
  void GiveUp(const char* direction, int times);
  // false (and closed) when more output is left unsent than kOutputLimit.
  bool WithinLimit();
  // The line and count of that close (either task; the caller closes).
  void TooMuch(size_t left);
  // Takes everything queued into sending_ once that is written; false when nothing was.
  bool TakeQueued();
  // One successful write of n bytes of sending_ counted.
  void Wrote(int n, int len);
  // QAXI task (never the socket task) with nothing more queued: writes what is queued while
  // the socket task is not at this connection; true when all of it went and the socket task
  // has nothing to do for it (no request held, reading on, no bytes held in TLS).
  bool WriteHere();
  void Post(std::string& text);
  // Queues a text (false once closed); the caller restarts the timer and kicks.
  bool Queue(const std::string& text);
  // The text of an answer or event: serialised, repaired (one line says what), traced.
  std::string Written(const pugi::xml_document& doc, const char* what, const char* label);
  void LogRepairs(const Repairs& repairs, const char* what);
  void StartTimer(int64_t ms);

  const int sock_;
  char address_[64];
  const int port_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> kick_{false};

  // The socket task's, under io_mu_ (which WriteHere holds to write).
  std::mutex io_mu_;
  SSL* tls_;
  std::string unfinished_;
  std::deque<std::string> held_;  // complete requests not yet handed on, oldest first
  uint64_t hold_until_ = 0;       // after a changing request
  bool reading_ = true;           // the socket was last watched for reading
  bool read_wants_write_ = false;
  bool write_wants_read_ = false;
  bool waits_writable_ = false;  // the last write found the socket full
  bool more_out_ = false;        // the last turn ended at its limit
  bool shut_ = false;
  int rx_would_block_ = 0;
  int tx_would_block_ = 0;

  // Output: the QAXI task appends to out_; the socket task takes all of it at once into
  // sending_ and writes that without the lock, so that what is queued meanwhile goes out
  // together in the next write.
  mutable std::mutex out_mu_;
  std::string out_;
  std::string sending_;              // socket task only
  size_t sent_ = 0;                  // bytes of sending_ already written
  std::atomic<size_t> out_size_{0};  // bytes of both not yet written
  std::atomic<size_t> handed_{0};    // vniHandedCost of the requests in the QAXI task's hands

  // Texts both tasks read and write.
  mutable std::mutex text_mu_;
  char display_name_[65] = "";
  std::string last_rcv_, last_snd_;

  // QAXI task, under the VNI mutex.
  DossTimerHandle_t timer_ = nullptr;
  bool answering_ = false;  // Kick waits for Answered
};

// A round of the QAXI task, on its thread and under the VNI mutex: the events its walks
// queue for a connection are written together at the round's end (ended: the queue holds
// no more signals, or enough rounds went by), so that a burst of changes costs each client
// one write per TLS record rather than one per event.
void vniEventRound(bool begin, bool ended);

// "[%04d%s] %8s:%s" lines of at most 100 characters of a masked text (each further piece
// indented by 17 blanks); at most max bytes of the text are shown, then its length.
// Whether the client traces show this socket (the console's "qaxi logid" filter).
bool vniTraced(int sock);
void vniTraceText(int level, int sock, bool mark, const char* label, const char* text, size_t len,
                  size_t max);
// A copy of text in which the value of every secret attribute, in any element, is "*****".
std::string vniMask(const char* text, size_t len);
// The password word of a console "lograw <user> <password> on" within a text, masked.
std::string vniMaskConsolePassword(std::string text);

}  // namespace Vni
