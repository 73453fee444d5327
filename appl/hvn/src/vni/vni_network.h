// The socket layer of the QAXI server: the listening port, the TLS server context and the
// socket task "QAXIsock", which waits in one epoll set on its queue, the process's stop, the
// listening socket and every client, accepts clients and does all their socket work.
//
// The connection list is changed only by the socket task and only under the VNI mutex, so
// the QAXI task, which holds that mutex while it works, never sees a connection vanish.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vni_signal.h"
#include "web_pool.h"

namespace Vni {

class ClientConnection;

class Network {
 public:
  Network() = default;
  virtual ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // (Re)registers the queue, the stop descriptor and the listening sockets; -1 when the
  // queue's descriptor cannot be had.
  virtual int RefreshFds() = 0;
  // One round of the QAXI task: runs vniReceiveSignal once; false once the process stops.
  virtual bool WaitTaskSignal() = 0;
  // One round of the socket task; false once the process stops.
  virtual bool socketWait() = 0;
  virtual bool SetNonBlocking(int fd) = 0;

  // Socket task.
  int OpenListenSocket(uint16_t port, bool loopback_only);
  int SetupPort(int* slot, uint16_t port, bool loopback_only, bool close, const char* label);
  void HandlePortSetup(const VniSetupTcpPort_t& s);
  bool Accept(int listen_fd);

  // QAXI task, under the VNI mutex: the open connection a signal names, NULL when it has
  // gone or is closing.
  ClientConnection* Find(uint64_t id) const;
  size_t Count() const { return connections_.size(); }
  template <class Fn>
  void ForEach(Fn fn) const {
    for (const auto& [id, c] : connections_) fn(c);
  }

  // QAXI task (or start-up): builds the TLS context anew from the security level's suites
  // and the configured certificate, or with fallback from "server.pem".
  void RefreshSslCtx(bool fallback);
  bool HasSslCtx() const;
  void LogCiphers() const;

  int listen_plain = -1;
  int listen_internal = -1;
  int listen_tls = -1;
  uint16_t tls_port = 0;  // the port listen_tls is bound to

 protected:
  // A connection was accepted and added to the list.
  virtual bool Added(ClientConnection* c) = 0;
  // Accept could not take a connection for want of descriptors.
  virtual void Throttle() = 0;
  std::unordered_map<uint64_t, ClientConnection*> connections_;
  SSL_CTX* ctx_ = nullptr;  // under the VNI mutex

  // ---- admission (socket task): connections not logged in, oldest first. A newcomer is
  // always taken; beyond the share of its address or the total the oldest gives way.
  // Handshakes and logins that take too long are closed (Sweep). One line per episode and
  // address says how many went.
  void Admit(ClientConnection* c, uint64_t now);
  // Closes the connections not logged in whose TLS handshake or login is overdue; the ms
  // until the next one is due, -1 for none.
  int64_t Sweep(uint64_t now);
  // The ms until the next admission line is due (-1 none); writes those due.
  int64_t FlushAdmissionLines(uint64_t now);
  web::AdmissionPool prelogin_;
  // Socket task: whether an address may take a TLS handshake step in this round. Each
  // address gets one a round, so that one flooding handshakes delays another's login by no
  // more than one step of its own.
  bool HandshakeTurn(const char* address) { return handshake_turns_.insert(address).second; }
  std::unordered_set<std::string> handshake_turns_;  // cleared as each round begins

 public:
  // Socket task: whether a connection may have a request answered in place (by the socket
  // task itself) in this round: one a round, so that a client that sends many at once
  // takes its turns with the others through the QAXI task's lanes.
  bool InPlaceTurn(uint64_t id) { return in_place_turns_.insert(id).second; }

 protected:
  std::unordered_set<uint64_t> in_place_turns_;  // cleared as each round begins
  enum AdmissionLine { kGaveWay, kNoHandshake, kNoLogin, kAdmissionLines };
  std::vector<web::EpisodeLog> episodes_;
};

class NetOs : public Network {
 public:
  NetOs() = default;
  ~NetOs() override;
  int RefreshFds() override;
  bool WaitTaskSignal() override;
  bool socketWait() override;
  bool SetNonBlocking(int fd) override;
  // Socket task: takes the signals of "QAXIsock"; true when the listening set changed.
  bool HandleQueueSignal();
  // Socket task: registers a connection's events anew after its state changed.
  void Watch(ClientConnection* c);
  // Socket task, at its end: closes and deletes every connection and the listening sockets.
  void Finish();

 protected:
  bool Added(ClientConnection* c) override;

 private:
  void Refresh(uint64_t id);
  // Refreshes the connections asked for on this task meanwhile (vniRefreshLater) and sends
  // the requests held back for the QAXI task (vniSendLater).
  void RefreshLater();
  void SendLater();
  friend bool vniRefreshLater(uint64_t id);
  friend bool vniSendLater(int32_t lane, void* request);
  std::vector<uint64_t> later_;
  std::vector<std::pair<int32_t, void*>> requests_;  // lane and signal, oldest first
  void Reap();
  int Timeout();
  void Throttle() override;
  int epoll_ = -1;
  int queue_fd_ = -1;
  int listen_watched_ = -1;  // the listening socket in the epoll set
  uint64_t listen_paused_until_ = 0;
  std::unordered_map<uint64_t, uint32_t> watched_;  // events registered per connection
};

// A connection's output, answer or close to be seen to by the socket task: on the socket
// task itself noted for its next look (no signal, no wake-up); false on any other task,
// which sends it VNI_REFRESH_TCP_SOCKETS.
bool vniRefreshLater(uint64_t id);
// A client's request for the QAXI task: on the socket task held back until it is done with
// the connection, so that the QAXI task finds the connection free to write the answer
// itself; false on any other task.
bool vniSendLater(int32_t lane, void* request);
// Whether the calling thread is the socket task.
bool vniSocketTask();

// Lines that every connection attempt can cause, limited per listening port and kind (so
// that clients that come and go cannot flood the log and the event log).
enum PortLine : int {
  kPortNew,
  kPortRefused,
  kPortNoContext,
  kPortTls,
  kPortAccept,
  kPortClosed,
  kPortBadRequest,  // a request that is not XML before the login
  kPortCount
};
// Whether such a line (at level, flags allowed) may be written now.
bool vniPortLine(int level, PortLine kind, int port);

}  // namespace Vni
