// The embedded web server: HTTP and HTTPS endpoints on IPv4 and IPv6, TLS 1.2 and 1.3
// with a context asked of the caller at each accept, routes by literal prefix and the
// file handlers of web_files.h. It knows nothing of the program that runs it: limits and
// periods come in a Config, log lines, byte counts and TLS contexts go through callbacks.
// Each connection lives on one worker thread, taken in turn; handlers that may take long
// (a backup, a file's check) run on a pool of their own, so that they hold up no other
// connection of that thread.
#pragma once
#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Levels of the log callback: 0 errors, 1 warnings, 2 events worth a line (a client
// refused, closed or answered with an error), 3 details, 4 debugging.
enum LogLevel : int { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDetail = 3, kLogDebug = 4 };

// Bounds of what one client may cost.
struct Limits {
  std::size_t header_bytes = 16 * 1024;  // request line and fields; beyond: 431
  std::size_t target_bytes = 2 * 1024;   // request target; beyond: 414
  std::size_t body_bytes = 64 * 1024;    // body on routes without their own limit; beyond: 413
  std::size_t connections = 0;           // open connections; 0: the LimitClients directive
                                         // (web_directives.h). At the limit the oldest idle
                                         // connection gives way to a new one; without one
                                         // idle, the new one is closed at accept.
  // Idle connections: those without a whole request head yet (new ones, and kept-alive ones
  // between requests). Beyond an address's share its own oldest idle one gives way.
  std::size_t idle_per_address = 0;  // 0: a 16th of connections
  // TLS handshakes of one address at once; beyond, its oldest handshake gives way.
  std::size_t handshakes_per_address = 8;
  unsigned workers = 0;       // threads serving every endpoint; 0: LimitWorkers
  unsigned slow_workers = 2;  // threads of the pool for long work (Route::slow,
                              // Server::run_slow, Server::post); 0: 1
  // Web sockets; 0 takes the directive of the same name (web_directives.h).
  std::size_t socket_chunk = 0;    // most bytes of one data event; 0: LimitWebSocketsPacket
  std::size_t socket_message = 0;  // a longer message closes with 1009; 0: LimitWebSocketsMessage
  std::size_t socket_queued = 4 * 1024 * 1024;       // bytes queued to one socket; beyond: 1008
  std::size_t socket_queued_all = 64 * 1024 * 1024;  // the same for all sockets together
};

// Periods after which a connection is closed; each is its own deadline.
struct Periods {
  std::chrono::milliseconds handshake{10000};    // TLS handshake
  std::chrono::milliseconds first_head{10000};   // a new connection's TLS handshake and first
                                                 // whole request head, from its accept
  std::chrono::milliseconds episode{10000};      // connections of one address that gave way
                                                 // this far apart: one episode, logged when
                                                 // it starts and, with its count, when it ends
  std::chrono::milliseconds head{30000};         // whole request head, from its first byte
  std::chrono::milliseconds idle{60000};         // keep-alive wait for the next request
  std::chrono::milliseconds progress{30000};     // a body read or an answer written stalls
  std::chrono::milliseconds linger{2000};        // reading what a client still sends after
                                                 // an error answer, before the close
  std::chrono::milliseconds socket_ping{20000};  // a web socket is pinged this often
  std::chrono::milliseconds socket_dead{60000};  // no frame nor pong for this long: closed
};

enum class Direction { kReceived, kSent };

struct Config {
  Limits limits;
  Periods periods;
  // The HTTPS port that redirects of secure-only routes name; 0: the port of the first
  // secure endpoint.
  uint16_t https_port = 0;
  // tags ("http", "tls", "accept" ...), level (LogLevel), text without line end; called
  // on any thread, also on several at once. Lines a client can cause are rate-limited.
  std::function<void(const char* tags, int level, const std::string& text)> log;
  // Bytes of the application stream (after decryption, before encryption) of every read
  // and write that moved n > 0 bytes; called on worker threads.
  std::function<void(Direction, std::size_t n)> bytes;
  // The TLS context of the next connection of a secure endpoint, asked at each accept; an
  // empty result closes that connection. TLS 1.2 and 1.3 only, whatever the context says.
  std::function<std::shared_ptr<SSL_CTX>()> tls_context;
  // Each connection taken in (counted by Server::connections already), on a worker thread,
  // before it is served.
  std::function<void()> accepted;
};

// Request methods a route accepts (bits).
enum Method : uint32_t {
  kGet = 0x1,
  kHead = 0x2,
  kPost = 0x4,
  kPut = 0x8,
  kDelete = 0x10,
  kOptions = 0x20,
};
// The bit of a method name ("GET" ...); 0 for any other.
uint32_t method_bit(std::string_view name);

// A file a request uploaded, in its route's upload folder.
struct Upload {
  std::string field;        // form field; "" for a PUT body
  std::string client_name;  // file name the client gave (not checked: never a path to use)
  std::string path;         // the temporary file
  bool taken = false;       // set by a handler that moved the file: else it is removed
};

// One request as a handler sees it; views stay valid during the handler's call.
struct Request {
  std::string_view method;  // as sent
  uint32_t method_bit = 0;  // Method, 0 for others
  std::string_view target;  // as sent, query included
  std::string_view path;    // decoded once, checked (no dot segments, NUL, encoded / or \)
  std::string_view query;   // raw text after "?", empty without
  std::string_view host;    // Host field without its port; empty for HTTP/1.0 without one
  std::string_view route;   // prefix of the route that took the request
  std::string_view remote;  // client address text
  uint16_t remote_port = 0;
  bool secure = false;                     // came over TLS
  std::string_view body;                   // empty when the body went to files
  std::string_view user;                   // the digest login of the route, if it has one
  std::vector<Upload>* uploads = nullptr;  // streamed bodies; nullptr for others
  const std::vector<std::pair<std::string, std::string>>* form = nullptr;  // plain fields of a
                                                                           // streamed form
  // A field's value ("" when absent); names compare case-insensitively.
  std::string_view header(std::string_view name) const;
  // A line in the server's log, behind the client's address.
  void log(int level, const std::string& text) const;

  const struct RequestContext* context = nullptr;  // the connection's side of the above
};

// One answer, filled by a handler. The body is a text, bytes that outlive the server
// (compiled-in files) or an open file the answer takes over.
class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  unsigned status = 200;
  bool close = false;  // close the connection after this answer
  std::vector<std::pair<std::string, std::string>> headers;
  // Called once on a worker thread: true when the whole answer was written, false when the
  // connection ended before (a file offered once is removed only after a whole download).
  std::function<void(bool complete)> sent;

  // Sets a field, replacing one of the same name.
  void set(std::string_view name, std::string_view value);
  std::string_view get(std::string_view name) const;
  void set_text(std::string body);
  void set_static(const void* data, std::size_t size);
  // Takes over the descriptor of a regular file of `size` bytes; it is closed with the
  // answer.
  void set_file(int fd, uint64_t size);
  // The server's error page with this status and the text (escaped for HTML).
  void error(unsigned status, std::string_view text);

  enum class Body { kText, kStatic, kFile };
  Body body_kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }
  std::string_view static_body() const { return {static_cast<const char*>(static_), size_}; }
  int file() const { return fd_; }
  int release_file();
  uint64_t body_size() const;

 private:
  Body kind_ = Body::kText;
  std::string text_;
  const void* static_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
};

using Handler = std::function<void(const Request&, Response&)>;

// Web sockets: a connection upgraded on a route with SocketEvents. Ids are never reused
// within a server.
using SocketId = uint64_t;

struct SocketPeer {
  std::string remote;  // client address text
  uint16_t remote_port = 0;
  std::string path;   // decoded path of the upgrade request
  std::string route;  // prefix of its route
};

// The events of a socket route, each run on the socket's strand (one at a time per socket,
// on a worker thread). The next frame is read only once `data` has returned.
struct SocketEvents {
  std::function<void(SocketId, const SocketPeer&)> open;
  // A piece of a message (at most Limits::socket_chunk bytes); `final` on its last piece.
  std::function<void(SocketId, std::string_view data, bool final, bool binary)> data;
  // The send queue drained, or a ping period passed with nothing queued.
  std::function<void(SocketId)> writable;
  // Once, with the close code (1006 when the connection just ended).
  std::function<void(SocketId, unsigned code)> close;
};

class DigestAuth;  // web_digest.h

struct Route {
  std::string prefix;               // literal; the longest one that starts the path wins
  uint32_t methods = kGet | kHead;  // Method bits; others get 405
  bool secure_only = false;         // plain HTTP requests are redirected to HTTPS
  std::size_t body_limit = 0;       // 0: Limits::body_bytes
  Handler handler;
  // A web-socket route: a GET over TLS whose Origin is "https://" and its Host upgrades;
  // any other request gets 403. The handler is not used.
  std::shared_ptr<const SocketEvents> socket;
  // Requests must log in by digest (RFC 7616) before anything of them is read further.
  std::shared_ptr<DigestAuth> digest;
  // Asked with the request head alone (after the login, before any body byte is read or
  // stored): false refuses the request with the answer it filled, and the connection closes.
  std::function<bool(const Request&, Response&)> admit;
  // Uploads: a PUT body, or a POST of multipart/form-data, streams into files in this
  // folder within upload_limit bytes (beyond: 413) and the handler gets Request::uploads.
  std::string upload_folder;
  std::size_t upload_limit = 50 * 1024 * 1024;
  // The handler may take long: it runs on the pool for long work and its answer goes back to
  // the connection's thread, whose other connections go on meanwhile.
  bool slow = false;
};

// Named results; calls that return one are [[nodiscard]].
enum class Result {
  kOk = 0,
  kBadAddress,  // not an IPv4 or IPv6 address
  kNoIpv6,      // the host has no IPv6
  kAddressInUse,
  kNoPermission,  // a port below 1024 without the right to it
  kFailed,        // any other socket error (logged)
  kNoEndpoint,    // no endpoint of that id
  kRunning,       // the endpoint already listens
};
const char* result_name(Result r);

using EndpointId = int;

class Server {
 public:
  explicit Server(Config config);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // An endpoint binds its address at once and listens from start_endpoint on.
  [[nodiscard]] Result add_endpoint(const std::string& address, uint16_t port, bool secure,
                                    EndpointId* id);
  [[nodiscard]] Result start_endpoint(EndpointId id);
  // Closes the listening socket; open connections go on.
  [[nodiscard]] Result stop_endpoint(EndpointId id);
  // The bound port (useful after port 0); 0 for no such endpoint.
  uint16_t endpoint_port(EndpointId id) const;

  // The usual four endpoints: 0.0.0.0 and :: on both ports, IPv6 only beside IPv4
  // (IPV6_V6ONLY), the IPv6 secure one only when the plain one could be made. No IPv6 on
  // the host: IPv4 only, logged. Port 0 takes a free port, the same for both families.
  // Not started; ok when both IPv4 endpoints are bound.
  [[nodiscard]] Result add_default_endpoints(uint16_t http_port, uint16_t https_port);

  // Starts the worker threads and every endpoint not yet listening.
  [[nodiscard]] Result start();
  // Closes every endpoint and connection and joins the workers; the end of the server.
  void stop();

  // Replaces the route table; requests already routed keep the table they started with.
  void set_routes(std::vector<Route> routes);
  // A copy of the current table.
  std::vector<Route> routes() const;

  // Connections open now.
  std::size_t connections() const;

  // Web sockets, from any thread. send queues one whole text message and returns; false
  // when the socket is gone or closing, or over its budget (it is then closed with 1008).
  bool send(SocketId id, std::string text);
  // Closes with 1000 (no-op for a socket that is gone).
  void disconnect(SocketId id);

  // Long work of a socket's data event (a backup, an activation), called from within that
  // event: fn runs on the pool for long work, so the other connections of the socket's thread
  // go on, and the socket reads its next frame once fn has returned (fn sends its answer).
  // fn may run beside the socket's writable events; one that throws closes the socket with
  // 1011. false (fn not run) outside the socket's data event or beside another such fn.
  bool run_slow(SocketId id, std::function<void()> fn);

  // Runs fn once on the pool for long work (once the server is started); `name` names it in
  // the log line of an exception.
  void post(std::string name, std::function<void()> fn);

  // Counters as text lines "name value": connections, requests, bytes, errors, sockets.
  std::string statistics() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
