// The server on Boost.Beast/Asio: one io_context a worker thread (a lane), one acceptor an
// endpoint, one session a connection on a strand of its own on one lane; long work of
// handlers runs on a pool of its own. A session reads a request
// head against its deadline, routes it, reads a bounded body, runs the route's handler and
// writes the answer, each step closing the connection when its period runs out.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "web.h"
#include "web_digest.h"
#include "web_directives.h"
#include "web_pool.h"
#include "web_routes.h"
#include "web_target.h"
#include "web_upload.h"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a handler reaches of its connection through Request::header and Request::log.
struct RequestContext {
  const http::fields* fields;
  std::function<void(int, const std::string&)> log;
};

std::string_view Request::header(std::string_view name) const {
  if (!context) return {};
  auto it = context->fields->find(beast::string_view(name.data(), name.size()));
  if (it == context->fields->end()) return {};
  return {it->value().data(), it->value().size()};
}

void Request::log(int level, const std::string& text) const {
  if (context) context->log(level, text);
}

namespace {

constexpr const char* kResultNames[] = {
    "ok",     "bad address",      "no IPv6",          "address in use", "no permission",
    "failed", "no such endpoint", "already listening"};

// Kinds of log lines a client can cause; each is rate-limited on its own.
enum class Noise {
  kRefused,
  kAcceptError,
  kHandshake,
  kTimeout,
  kIdle,
  kBadRequest,
  kHandler,
  kSocket,
  kLogin,
  kCount
};
constexpr const char* kNoiseNames[] = {"refused",        "accept error", "TLS handshake",
                                       "period ran out", "idle",         "bad request",
                                       "handler",        "web socket",   "login"};

static_assert(std::size(kNoiseNames) == static_cast<size_t>(Noise::kCount));

constexpr unsigned kNoiseLines = 20;           // a second, of each kind
constexpr std::chrono::seconds kStopDrain{2};  // what a stop waits for answers still on their way

// At most kNoiseLines lines a second of one kind; the first line of a new second says how
// many were left out in the one before.
class NoiseLimiter {
 public:
  bool allow(Noise kind, uint64_t* left_out) {
    std::lock_guard lock(mutex_);
    Window& w = windows_[static_cast<size_t>(kind)];
    const auto now = Clock::now();
    *left_out = 0;
    if (now - w.start >= std::chrono::seconds(1)) {
      *left_out = w.dropped;
      w = Window{now, 0, 0};
    }
    if (w.lines >= kNoiseLines) {
      ++w.dropped;
      return false;
    }
    ++w.lines;
    return true;
  }

 private:
  struct Window {
    Clock::time_point start{};
    unsigned lines = 0;
    uint64_t dropped = 0;
  };
  std::mutex mutex_;
  std::array<Window, static_cast<size_t>(Noise::kCount)> windows_{};
};

std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string a = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}

Result result_of(const beast::error_code& ec, bool v6) {
  if (ec == net::error::address_in_use) return Result::kAddressInUse;
  if (ec == net::error::access_denied) return Result::kNoPermission;
  if (v6 && (ec == net::error::address_family_not_supported ||
             ec == beast::error_code(EADDRNOTAVAIL, beast::system_category())))
    return Result::kNoIpv6;
  return Result::kFailed;
}

// A session's handler: every operation of a session is started by the handler of the one
// before, so the scheduler may run it on the same thread instead of waking another worker.
template <class F>
struct Chained {
  F f;
  template <class... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
  friend bool asio_handler_is_continuation(Chained*) { return true; }
};
template <class F>
Chained<std::decay_t<F>> chained(F&& f) {
  return {std::forward<F>(f)};
}

}  // namespace

const char* result_name(Result r) {
  const auto i = static_cast<size_t>(r);
  return i < std::size(kResultNames) ? kResultNames[i] : "?";
}

struct Endpoint;
class SocketSession;

// A session that an admission pool can make give way; evict() may come from any thread.
struct Pooled {
  virtual ~Pooled() = default;
  virtual void evict() = 0;
};

// Counters of Server::statistics; rows give the names.
struct Stats {
  std::atomic<uint64_t> accepted{0}, requests{0}, errors{0}, received{0}, sent{0};
  std::atomic<uint64_t> sockets_opened{0}, sockets_open{0}, socket_closes_over_budget{0};
};

struct Server::Impl {
  Config config;
  Limits limits;
  NoiseLimiter noise;
  std::atomic<std::size_t> active{0};
  mutable std::mutex routes_mutex;
  std::shared_ptr<const RouteTable> routes =
      std::make_shared<const RouteTable>(std::vector<Route>{});
  std::mutex endpoints_mutex;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  // One context a worker thread: a connection lives on one of them, so that a message and
  // its answer run on the thread that epoll woke (a shared context hands the reactor and
  // the handlers from thread to thread, waking several workers a message). ioc is the
  // first one; it also holds the acceptors and the posted jobs.
  std::unique_ptr<net::io_context> ioc;
  std::vector<std::unique_ptr<net::io_context>> lanes;
  std::atomic<unsigned> next_lane{0};
  // Long work (Route::slow, run_slow, post) on threads of its own: it holds up no lane.
  std::unique_ptr<net::io_context> slow;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> workers, slow_workers;
  bool started = false;

  Stats stats;
  // Open web sockets by id, for send and disconnect from any thread.
  std::mutex sockets_mutex;
  std::unordered_map<SocketId, std::weak_ptr<SocketSession>> sockets;
  std::atomic<SocketId> next_socket{1};
  std::atomic<std::size_t> queued_all{0};  // bytes queued to all sockets
  std::atomic<int> socket_calls{0};        // socket events in their handlers now

  // Admission: the idle connections and the TLS handshakes of the sessions, by pool id, and
  // one log line per episode of those that gave way.
  enum Episode { kIdleShare, kIdleFull, kHandshakeShare, kEpisodes };
  std::mutex pool_mutex;
  AdmissionPool idle_pool, handshake_pool;
  std::unordered_map<uint64_t, std::weak_ptr<Pooled>> pooled;
  std::atomic<uint64_t> next_pool_id{1};
  std::vector<EpisodeLog> episodes;
  std::unique_ptr<net::steady_timer> episode_timer;
  bool episode_armed = false;

  explicit Impl(Config c) : config(std::move(c)), limits(config.limits) {
    const Limits& d = default_settings().limits;
    if (!limits.workers) limits.workers = d.workers;
    if (!limits.connections) limits.connections = d.connections;
    if (!limits.socket_chunk) limits.socket_chunk = d.socket_chunk;
    if (!limits.socket_message) limits.socket_message = d.socket_message;
    if (!limits.idle_per_address)
      limits.idle_per_address = std::max<std::size_t>(1, limits.connections / 16);
    if (!limits.handshakes_per_address) limits.handshakes_per_address = 1;
    ioc = std::make_unique<net::io_context>(1);
    for (unsigned i = 1; i < limits.workers; ++i)
      lanes.push_back(std::make_unique<net::io_context>(1));
    if (!limits.slow_workers) limits.slow_workers = 1;
    slow = std::make_unique<net::io_context>(static_cast<int>(limits.slow_workers));
    episodes.assign(kEpisodes, EpisodeLog(static_cast<uint64_t>(config.periods.episode.count())));
    episode_timer = std::make_unique<net::steady_timer>(*ioc);
  }

  static uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  }
  void enroll(uint64_t id, std::weak_ptr<Pooled> who) {
    std::lock_guard lock(pool_mutex);
    pooled[id] = std::move(who);
  }
  void forget(uint64_t id) {
    std::lock_guard lock(pool_mutex);
    (void)idle_pool.remove(id);
    (void)handshake_pool.remove(id);
    pooled.erase(id);
  }
  // The session joins the idle connections (or the handshakes); those of its address beyond
  // the share give way.
  void enter(bool handshake, uint64_t id, const std::string& address) {
    std::vector<std::shared_ptr<Pooled>> out;
    {
      std::lock_guard lock(pool_mutex);
      AdmissionPool& pool = handshake ? handshake_pool : idle_pool;
      const std::size_t share = handshake ? limits.handshakes_per_address : limits.idle_per_address;
      for (const auto& e : pool.add(id, address, now_ms(), {SIZE_MAX, share}))
        gave_way(handshake ? kHandshakeShare : kIdleShare, e, &out);
    }
    for (auto& p : out) p->evict();
  }
  void leave(bool handshake, uint64_t id) {
    std::lock_guard lock(pool_mutex);
    (void)(handshake ? handshake_pool : idle_pool).remove(id);
  }
  // At the connections limit the oldest idle connection gives way to a new one; false when
  // none is idle.
  bool make_room() {
    std::vector<std::shared_ptr<Pooled>> out;
    {
      std::lock_guard lock(pool_mutex);
      while (out.empty() && idle_pool.size() > 0) {
        const AdmissionPool::Entry e = idle_pool.entries().front();
        (void)idle_pool.remove(e.id);
        gave_way(kIdleFull, e, &out);
      }
    }
    for (auto& p : out) p->evict();
    return !out.empty();
  }
  // Under pool_mutex: an entry gave way; its session (when still there) is to be evicted.
  void gave_way(Episode kind, const AdmissionPool::Entry& e,
                std::vector<std::shared_ptr<Pooled>>* out) {
    (void)idle_pool.remove(e.id);
    (void)handshake_pool.remove(e.id);
    auto it = pooled.find(e.id);
    auto p = it == pooled.end() ? nullptr : it->second.lock();
    if (!p) return;
    out->push_back(std::move(p));
    if (!episodes[kind].note(e.address, now_ms())) return;
    static const char* const kWhy[] = {"idle connections give way to newer ones of that address",
                                       "idle connections give way to new connections",
                                       "TLS handshakes give way to newer ones of that address"};
    const std::size_t bound = kind == kIdleShare        ? limits.idle_per_address
                              : kind == kHandshakeShare ? limits.handshakes_per_address
                                                        : limits.connections;
    log("accept", kLogWarn,
        e.address + ": " + kWhy[kind] + " (at most " + std::to_string(bound) +
            (kind == kIdleFull ? " connections open)" : " from one address)"));
    arm_episodes();
  }
  // Under pool_mutex: the line of each episode that ended, once it is due.
  void arm_episodes() {
    if (episode_armed) return;
    const int64_t due = [this] {
      int64_t t = -1;
      for (const auto& e : episodes) {
        const int64_t d = e.due(now_ms());
        if (d >= 0 && (t < 0 || d < t)) t = d;
      }
      return t;
    }();
    if (due < 0) return;
    episode_armed = true;
    episode_timer->expires_after(std::chrono::milliseconds(due));
    episode_timer->async_wait([this](beast::error_code ec) {
      if (ec) return;
      std::lock_guard lock(pool_mutex);
      episode_armed = false;
      static const char* const kGone[] = {"idle connections gave way to newer ones",
                                          "idle connections gave way to new connections",
                                          "TLS handshakes gave way to newer ones"};
      for (std::size_t k = 0; k < episodes.size(); ++k)
        for (const auto& x : episodes[k].ended(now_ms()))
          log("accept", kLogWarn,
              (x.address.empty() ? std::string("other addresses") : x.address) + ": " +
                  std::to_string(x.count) + " " + kGone[k] + " within " +
                  std::to_string(x.span_ms) + " ms");
      arm_episodes();
    });
  }
  // A thread that runs c until the server stops.
  std::thread worker(net::io_context& c) {
    return std::thread([this, &c] {
      // A handler's exception must not end the worker, nor the process.
      for (;;) {
        try {
          c.run();
          return;
        } catch (const std::exception& e) {
          log("http", kLogError, std::string("Worker caught: ") + e.what());
        }
      }
    });
  }
  // fn on the pool for long work, its exception logged under name.
  void post_slow(std::string name, std::function<void()> fn) {
    net::post(*slow, [this, name = std::move(name), fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        log("http", kLogError, name + " failed: " + e.what());
      } catch (...) {
        log("http", kLogError, name + " failed");
      }
    });
  }
  // The context of the next connection, in turn.
  net::io_context& lane() {
    const unsigned i = next_lane.fetch_add(1, std::memory_order_relaxed) % (lanes.size() + 1);
    return i == 0 ? *ioc : *lanes[i - 1];
  }

  void log(const char* tags, int level, const std::string& text) const {
    if (config.log) config.log(tags, level, text);
  }
  // A line a client caused, within its kind's rate.
  void noisy(Noise kind, const char* tags, int level, const std::string& text) {
    uint64_t left_out = 0;
    const bool ok = noise.allow(kind, &left_out);
    if (left_out)
      log(tags, level,
          "log rate limit: " + std::to_string(left_out) + " lines \"" +
              kNoiseNames[static_cast<size_t>(kind)] + "\" left out in 1000 ms");
    if (ok) log(tags, level, text);
  }
  void count(Direction d, std::size_t n) {
    if (!n) return;
    (d == Direction::kReceived ? stats.received : stats.sent) += n;
    if (config.bytes) config.bytes(d, n);
  }
  std::shared_ptr<SocketSession> socket(SocketId id) {
    std::lock_guard lock(sockets_mutex);
    auto it = sockets.find(id);
    return it == sockets.end() ? nullptr : it->second.lock();
  }
  std::shared_ptr<const RouteTable> route_table() const {
    std::lock_guard lock(routes_mutex);
    return routes;
  }
  uint16_t redirect_port();
};

// ------------------------------------------------------------------------- sessions

// The steps of one connection, shared by plain and TLS sessions (Derived gives stream(),
// tcp() and the way it closes).
template <class Derived>
class Session : public Pooled {
 public:
  Session(Server::Impl& srv, const tcp::endpoint& remote, const tcp::endpoint& local, bool secure,
          net::any_io_executor strand)
      : srv_(srv),
        buffer_(srv.limits.header_bytes + 4096),
        remote_(remote),
        local_(local),
        peer_(endpoint_text(remote)),
        address_(remote.address().to_string()),
        secure_(secure),
        strand_(std::move(strand)),
        pool_id_(srv.next_pool_id.fetch_add(1)),
        deadline_(Clock::now() + srv.config.periods.first_head) {}
  ~Session() override {
    srv_.forget(pool_id_);
    srv_.active.fetch_sub(1);
  }

  // Another connection needs the room: closed on the session's strand.
  void evict() override {
    net::post(strand_, [w = std::weak_ptr<Derived>(self().weak_from_this())] {
      if (auto s = w.lock()) s->close_now();
    });
  }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }
  std::shared_ptr<Derived> shared() { return self().shared_from_this(); }

  void note(Noise kind, int level, const std::string& text) {
    srv_.noisy(kind, "http", level, peer_ + " " + text);
  }

  // Joins the idle connections; the first request's head is due by deadline_.
  void admit() {
    srv_.enroll(pool_id_, std::weak_ptr<Derived>(shared()));
    srv_.enter(false, pool_id_, address_);
  }

  // The next request: a keep-alive connection with nothing buffered first waits idle for
  // a byte; the head then has its own deadline, counted from that byte. The first request's
  // head is due by deadline_, counted from the accept. Until its head is whole a connection
  // is idle: it may give way to others.
  void next_request(bool first) {
    parser_.emplace();
    up_.reset();
    sink_.reset();
    user_.clear();
    first_ = first;
    parser_->header_limit(static_cast<std::uint32_t>(srv_.limits.header_bytes));
    parser_->body_limit(boost::none);  // the route decides, once the head is read
    if (!first) srv_.enter(false, pool_id_, address_);
    if (first || buffer_.size() > 0) {
      read_head();
      return;
    }
    buffer_.shrink_to_fit();  // an idle connection keeps no buffer
    self().tcp().expires_after(srv_.config.periods.idle);
    const std::size_t room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
    self().stream().async_read_some(buffer_.prepare(room),
                                    chained([s = shared()](beast::error_code ec, std::size_t n) {
                                      s->srv_.count(Direction::kReceived, n);
                                      s->buffer_.commit(n);
                                      if (ec) return s->drop(ec, "waiting for a request", true);
                                      s->read_head();
                                    }));
  }

  void read_head() {
    if (first_)
      self().tcp().expires_at(deadline_);
    else
      self().tcp().expires_after(srv_.config.periods.head);
    const std::size_t before = buffer_.size();
    http::async_read_header(self().stream(), buffer_, *parser_,
                            chained([s = shared(), before](beast::error_code ec, std::size_t used) {
                              s->srv_.count(Direction::kReceived,
                                            used + s->buffer_.size() - before);
                              s->on_head(ec);
                            }));
  }

  void on_head(beast::error_code ec) {
    srv_.leave(false, pool_id_);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      // A request line longer than the target may be is the target's fault: either the
      // line was parsed (its target is known) or it has not ended yet.
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t target = parser_->get().target().size();
      const std::size_t eol = seen.find("\r\n");
      if (target > srv_.limits.target_bytes ||
          (target == 0 && (eol == std::string_view::npos || eol > srv_.limits.target_bytes + 32)))
        return refuse(414, "URI too long",
                      "target longer than " + std::to_string(srv_.limits.target_bytes) + " B");
      return refuse(431, "Header too large",
                    "head longer than " + std::to_string(srv_.limits.header_bytes) + " B");
    }
    if (ec == beast::error::timeout) {
      const auto period = first_ ? srv_.config.periods.first_head : srv_.config.periods.head;
      note(Noise::kTimeout, kLogInfo,
           std::string("closed: no ") + (first_ ? "first " : "") + "request head within " +
               std::to_string(period.count()) + " ms");
      return self().close_now();
    }
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset)
      return self().close_now();
    if (ec) return refuse(400, "Bad request", "unreadable head: " + ec.message());

    const auto& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    if (target.size() > srv_.limits.target_bytes)
      return refuse(414, "URI too long", "target of " + std::to_string(target.size()) + " B");
    const TargetCheck check = decode_target(target, &path_, &query_);
    if (check != TargetCheck::kOk)
      return refuse(400, "Bad request",
                    std::string("target refused (") + target_check_name(check) + ")");
    const std::size_t hosts = req.count(http::field::host);
    host_ = {};
    if (hosts > 1 ||
        (hosts == 1 && !host_without_port(std::string_view(req[http::field::host].data(),
                                                           req[http::field::host].size()),
                                          &host_)))
      return refuse(400, "Bad request", "Host field refused");
    if (hosts == 0 && req.version() >= 11)
      return refuse(400, "Bad request", "HTTP/1.1 request without Host");

    table_ = srv_.route_table();
    route_ = table_->match(path_);
    if (!route_) return answer_error(404, "Cannot find document");
    if (route_->secure_only && !secure_) return redirect();
    const std::string_view method(req.method_string().data(), req.method_string().size());
    if (!(route_->methods & method_bit(method))) {
      Response res;
      res.error(405, "Unsupported method");
      res.set("Allow", method_names(route_->methods));
      return answer(std::move(res), !parser_->is_done());
    }
    if (route_->digest && !login()) return;
    if (route_->admit && !admitted()) return;
    if (route_->socket) return upgrade();
    if (!route_->upload_folder.empty() && start_upload()) return;
    const std::size_t limit = route_->body_limit ? route_->body_limit : srv_.limits.body_bytes;
    if (parser_->content_length() && *parser_->content_length() > limit)
      return refuse(413, "Request too large",
                    "body of " + std::to_string(*parser_->content_length()) + " B");
    parser_->body_limit(limit);
    if (parser_->is_done()) return handle();
    if (beast::iequals(req[http::field::expect], "100-continue")) return send_continue();
    read_body();
  }

  // A web socket only over TLS and only from a page of the same host; the upgrade request
  // carries nothing after its head (frames come once it is answered).
  void upgrade() {
    const auto& req = parser_->get();
    if (!secure_) return refuse(403, "Forbidden", "web socket asked over plain HTTP");
    const auto host = req[http::field::host];
    const auto origin = req[http::field::origin];
    if (!beast::iequals(origin, "https://" + std::string(host.data(), host.size())))
      return refuse(403, "Forbidden", "web socket asked from another origin");
    if (!websocket::is_upgrade(req) || !parser_->is_done() || buffer_.size() > 0)
      return refuse(400, "Bad request", "not a web-socket upgrade");
    ++srv_.stats.requests;
    self().start_socket();
  }

  // The route's digest login; a refused one is answered 401 before anything of the body is
  // read, so it touches no file.
  bool login() {
    const auto& req = parser_->get();
    const auto auth = req[http::field::authorization];
    const auto v = route_->digest->check(
        std::string_view(req.method_string().data(), req.method_string().size()),
        std::string_view(req.target().data(), req.target().size()),
        std::string_view(auth.data(), auth.size()), &user_);
    if (v == DigestAuth::Verdict::kOk) return true;
    static const char* const kWhy[] = {"", "", "refused", "stale nonce", "replayed nonce count"};
    if (v != DigestAuth::Verdict::kMissing)
      note(Noise::kLogin, kLogInfo, "login to " + route_->prefix + " " + kWhy[static_cast<int>(v)]);
    Response res;
    res.error(401, "Unauthorized");
    res.set("WWW-Authenticate", route_->digest->challenge(v == DigestAuth::Verdict::kStale));
    answer(std::move(res), !parser_->is_done());
    return false;
  }

  // The route's check of the head; a refused request is answered before its body is read.
  bool admitted() {
    Request r;
    RequestContext ctx;
    fill(r, ctx);
    Response res;
    bool ok = false;
    try {
      ok = route_->admit(r, res);
    } catch (const std::exception& e) {
      note(Noise::kHandler, kLogError, "check of " + route_->prefix + " failed: " + e.what());
      res = internal_error();
    }
    if (ok) return true;
    res.close = true;
    answer(std::move(res), !body_done());
    return false;
  }

  // A PUT body or a multipart POST goes to files as it arrives; false for other requests.
  bool start_upload() {
    const auto& req = parser_->get();
    std::string boundary;
    if (req.method() == http::verb::put)
      sink_ = raw_upload(route_->upload_folder);
    else if (req.method() == http::verb::post &&
             multipart_boundary(std::string_view(req[http::field::content_type].data(),
                                                 req[http::field::content_type].size()),
                                &boundary))
      sink_ = multipart_upload(route_->upload_folder, boundary, route_->upload_limit);
    else
      return false;
    // The files' bytes are the limit; a form has its framing beside them.
    const std::size_t limit =
        route_->upload_limit + (req.method() == http::verb::post ? kMultipartOverhead : 0);
    if (parser_->content_length() && *parser_->content_length() > limit) {
      refuse(413, "Request too large",
             "upload of " + std::to_string(*parser_->content_length()) + " B");
      return true;
    }
    const bool expect = beast::iequals(req[http::field::expect], "100-continue");
    up_.emplace(std::move(*parser_));
    up_->body_limit(limit);
    upload_buf_.resize(64 * 1024);
    // Beast reads what the buffer's capacity leaves, and the head's reads left it at a few
    // KiB: a large body would come in reads of that size.
    buffer_.reserve(buffer_.max_size());
    if (up_->is_done()) {
      finish_upload();
      return true;
    }
    if (expect)
      send_continue();
    else
      read_upload();
    return true;
  }

  void read_upload() {
    self().tcp().expires_after(srv_.config.periods.progress);
    auto& body = up_->get().body();
    body.data = upload_buf_.data();
    body.size = upload_buf_.size();
    body.more = true;
    const std::size_t before = buffer_.size();
    http::async_read_some(
        self().stream(), buffer_, *up_,
        chained([s = shared(), before](beast::error_code ec, std::size_t used) {
          s->srv_.count(Direction::kReceived, used + s->buffer_.size() - before);
          if (ec == http::error::need_buffer) ec = {};
          if (ec == http::error::body_limit)
            return s->refuse(413, "Request too large", "upload over the limit");
          if (ec) return s->drop(ec, "reading an upload");
          const std::size_t got = s->upload_buf_.size() - s->up_->get().body().size;
          if (got && !s->sink_->write(std::string_view(s->upload_buf_.data(), got)))
            return s->refuse_upload();
          if (!s->up_->is_done()) return s->read_upload();
          s->finish_upload();
        }));
  }

  void finish_upload() {
    if (!sink_->finish()) return refuse_upload();
    handle();
  }

  void refuse_upload() {
    const unsigned st = sink_->status();
    refuse(st,
           st == 413   ? "Request too large"
           : st == 400 ? "Bad request"
                       : "Internal error",
           sink_->why());
  }

  const http::request_header<>& head() const {
    if (up_) return up_->get();
    return parser_->get();
  }
  bool body_done() const { return up_ ? up_->is_done() : parser_->is_done(); }

  void send_continue() {
    auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    self().tcp().expires_after(srv_.config.periods.progress);
    net::async_write(self().stream(), net::buffer(*msg),
                     chained([s = shared(), msg](beast::error_code ec, std::size_t n) {
                       s->srv_.count(Direction::kSent, n);
                       if (ec) return s->drop(ec, "sending 100 Continue");
                       if (s->up_) return s->read_upload();
                       s->read_body();
                     }));
  }

  // Every piece of the body must come within the progress period of the one before.
  void read_body() {
    self().tcp().expires_after(srv_.config.periods.progress);
    const std::size_t before = buffer_.size();
    http::async_read_some(self().stream(), buffer_, *parser_,
                          chained([s = shared(), before](beast::error_code ec, std::size_t used) {
                            s->srv_.count(Direction::kReceived, used + s->buffer_.size() - before);
                            if (ec == http::error::body_limit)
                              return s->refuse(413, "Request too large", "body over the limit");
                            if (ec) return s->drop(ec, "reading a request body");
                            if (!s->parser_->is_done()) return s->read_body();
                            s->handle();
                          }));
  }

  // The request as handlers see it; ctx must outlive r.
  void fill(Request& r, RequestContext& ctx) {
    const auto& req = head();
    ctx = RequestContext{&static_cast<const http::fields&>(req),
                         [this](int level, const std::string& text) {
                           srv_.noisy(Noise::kHandler, "http", level, peer_ + " " + text);
                         }};
    r.method = std::string_view(req.method_string().data(), req.method_string().size());
    r.method_bit = method_bit(r.method);
    r.target = std::string_view(req.target().data(), req.target().size());
    r.path = path_;
    r.query = query_;
    r.host = host_;
    r.route = route_->prefix;
    remote_text_ = remote_.address().to_string();
    r.remote = remote_text_;
    r.remote_port = remote_.port();
    r.secure = secure_;
    if (!up_ && parser_->is_done()) r.body = parser_->get().body();
    r.user = user_;
    if (sink_) {
      r.uploads = &sink_->files();
      r.form = &sink_->fields();
    }
    r.context = &ctx;
  }

  // A slow route's handler runs on the pool for long work; the session waits for its answer
  // without reading, so what the handler sees of it stays as it is.
  void handle() {
    if (!route_->slow) return handled(run_handler());
    ++srv_.socket_calls;  // a stop waits for the answer, as for a socket's event
    net::post(*srv_.slow, [s = shared()] {
      net::post(s->strand_, [s, res = s->run_handler()]() mutable {
        --s->srv_.socket_calls;
        s->handled(std::move(res));
      });
    });
  }

  Response run_handler() {
    Request r;
    RequestContext ctx;
    fill(r, ctx);
    Response res;
    try {
      route_->handler(r, res);
    } catch (const std::exception& e) {
      note(Noise::kHandler, kLogError, "handler of " + route_->prefix + " failed: " + e.what());
      res = internal_error();
    } catch (...) {
      note(Noise::kHandler, kLogError, "handler of " + route_->prefix + " failed");
      res = internal_error();
    }
    return res;
  }

  void handled(Response res) {
    sink_.reset();  // removes the files the handler did not take
    answer(std::move(res), false);
  }

  static Response internal_error() {
    Response res;
    res.error(500, "Internal error");
    res.close = true;
    return res;
  }

  void redirect() {
    const auto& req = head();
    std::string host(host_);
    if (host.empty()) {
      const std::string a = local_.address().to_string();
      host = local_.address().is_v6() ? "[" + a + "]" : a;
    }
    const uint16_t port = srv_.redirect_port();
    std::string location = "https://" + host;
    if (port != 443) location += ":" + std::to_string(port);
    location.append(req.target().data(), req.target().size());
    Response res;
    res.error(301, "Moved Permanently");
    res.set("Location", location);
    answer(std::move(res), !body_done());
  }

  // An error answer to a request the session will not read further: it closes after.
  void refuse(unsigned status, const char* text, const std::string& why) {
    note(Noise::kBadRequest, kLogInfo, "answered " + std::to_string(status) + ": " + why);
    sink_.reset();
    Response res;
    res.error(status, text);
    res.close = true;
    answer(std::move(res), true);
  }

  void answer_error(unsigned status, const char* text) {
    Response res;
    res.error(status, text);
    answer(std::move(res), !body_done());
  }

  // Writes the answer; `unread` says that input of this request is left unread, so the
  // connection closes after it.
  void answer(Response res, bool unread) {
    ++srv_.stats.requests;
    if (res.status >= 400) ++srv_.stats.errors;
    const http::request_header<>* req = up_                                    ? &head()
                                        : parser_ && parser_->is_header_done() ? &parser_->get()
                                                                               : nullptr;
    const bool head = req && req->method() == http::verb::head;
    const bool alive = up_ ? up_->get().keep_alive() : req && parser_->get().keep_alive();
    const bool keep = alive && !res.close && !unread;
    const unsigned version = req ? req->version() : 11;
    switch (head ? Response::Body::kText : res.body_kind()) {
      case Response::Body::kText:
        if (head) {
          auto out = make_message<http::empty_body>(res, version, keep);
          out->msg.content_length(res.body_size());
          return write(out, keep);
        } else {
          auto out = make_message<http::string_body>(res, version, keep);
          out->msg.body() = res.take_text();
          out->msg.prepare_payload();
          return write(out, keep);
        }
      case Response::Body::kStatic: {
        auto out = make_message<http::span_body<const char>>(res, version, keep);
        const std::string_view b = res.static_body();
        out->msg.body() = http::span_body<const char>::value_type(b.data(), b.size());
        out->msg.prepare_payload();
        return write(out, keep);
      }
      case Response::Body::kFile: {
        auto out = make_message<http::file_body>(res, version, keep);
        beast::file_posix file;
        file.native_handle(res.release_file());
        beast::error_code ec;
        out->msg.body().reset(std::move(file), ec);
        out->msg.prepare_payload();
        return write(out, keep);
      }
    }
  }

  template <class Body>
  struct Outgoing {
    http::response<Body> msg;
    std::optional<http::response_serializer<Body>> sr;
    std::function<void(bool)> sent;  // the handler's, called once
    void report(bool complete) {
      if (!sent) return;
      auto fn = std::move(sent);
      sent = nullptr;
      fn(complete);
    }
    ~Outgoing() { report(false); }
  };

  template <class Body>
  std::shared_ptr<Outgoing<Body>> make_message(Response& res, unsigned version, bool keep) {
    auto out = std::make_shared<Outgoing<Body>>();
    out->msg.version(version);
    out->msg.result(res.status);
    out->msg.set(http::field::date, http_date(time(nullptr)));
    for (const auto& h : res.headers) out->msg.set(h.first, h.second);
    out->msg.keep_alive(keep);
    out->sent = std::move(res.sent);
    res.sent = nullptr;
    return out;
  }

  // Each piece of the answer must leave within the progress period.
  template <class Body>
  void write(std::shared_ptr<Outgoing<Body>> out, bool keep) {
    if (!out->sr) out->sr.emplace(out->msg);
    self().tcp().expires_after(srv_.config.periods.progress);
    http::async_write_some(self().stream(), *out->sr,
                           chained([s = shared(), out, keep](beast::error_code ec, std::size_t n) {
                             s->srv_.count(Direction::kSent, n);
                             if (ec) {
                               out->report(false);
                               return s->drop(ec, "writing an answer");
                             }
                             if (!out->sr->is_done()) return s->write(out, keep);
                             out->report(true);
                             if (keep) return s->next_request(false);
                             s->self().close_after_answer();
                           }));
  }

  // Closes at once after a failed step; a period that ran out is logged.
  void drop(beast::error_code ec, const char* during, bool idle = false) {
    const auto& p = srv_.config.periods;
    if (ec == beast::error::timeout && idle)
      note(Noise::kIdle, kLogDetail, "closed: idle for " + std::to_string(p.idle.count()) + " ms");
    else if (ec == beast::error::timeout)
      note(Noise::kTimeout, kLogInfo,
           "closed: no progress " + std::string(during) + " within " +
               std::to_string(p.progress.count()) + " ms");
    self().close_now();
  }

  // After the connection's last answer: whatever the client still sends is read and
  // dropped for the linger period, so that closing does not reset the answer away.
  void linger() {
    self().tcp().expires_after(srv_.config.periods.linger);
    self().tcp().async_read_some(net::buffer(scratch_),
                                 chained([s = shared()](beast::error_code ec, std::size_t) {
                                   if (ec) return s->self().close_now();
                                   s->linger();
                                 }));
  }

  Server::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A body streamed to files: the parser of its head, converted, and where it goes.
  std::optional<http::request_parser<http::buffer_body>> up_;
  std::unique_ptr<UploadSink> sink_;
  std::vector<char> upload_buf_;
  std::string user_;
  std::shared_ptr<const RouteTable> table_;
  const Route* route_ = nullptr;
  std::string path_;
  std::string_view query_;
  std::string_view host_;
  tcp::endpoint remote_, local_;
  std::string peer_;
  std::string address_;      // the client's address: its admission pools count by it
  std::string remote_text_;  // the client's address as the request shows it
  bool secure_;
  bool first_ = true;  // the request read is the connection's first
  net::any_io_executor strand_;
  const uint64_t pool_id_;
  const Clock::time_point deadline_;  // of the first request's head
  std::array<char, 4096> scratch_;
};

class PlainSession : public Session<PlainSession>,
                     public std::enable_shared_from_this<PlainSession> {
 public:
  PlainSession(Server::Impl& srv, tcp::socket&& socket, const tcp::endpoint& remote,
               const tcp::endpoint& local)
      : Session(srv, remote, local, false, socket.get_executor()), stream_(std::move(socket)) {}
  void run() {
    admit();
    next_request(true);
  }
  beast::tcp_stream& stream() { return stream_; }
  beast::tcp_stream& tcp() { return stream_; }
  void close_now() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }
  void close_after_answer() {
    beast::error_code ec;
    stream_.socket().shutdown(net::socket_base::shutdown_send, ec);
    linger();
  }
  void start_socket() { close_now(); }  // upgrades are refused before: plain HTTP

 private:
  friend class Session<PlainSession>;
  beast::tcp_stream stream_;
};

// ------------------------------------------------------------------------- web sockets

// One upgraded connection. Reads, writes and events run on the connection's strand; send
// and disconnect come from any thread and reach the strand by post. At most one message is
// in hand: the next piece is read only after the data event returned, and the queue of
// whole messages to send is bounded per socket and for all sockets together.
class SocketSession : public std::enable_shared_from_this<SocketSession> {
  // The socket whose data event runs on this thread now: run_slow is asked from within it.
  static inline thread_local SocketSession* t_in_data = nullptr;

 public:
  using Stream = net::ssl::stream<beast::tcp_stream>;

  SocketSession(Server::Impl& srv, Stream&& stream, std::shared_ptr<const RouteTable> table,
                const Route* route, SocketPeer peer, std::string peer_text)
      : srv_(srv),
        ws_(std::move(stream)),
        strand_(ws_.get_executor()),
        table_(std::move(table)),
        route_(route),
        events_(route->socket),
        peer_(std::move(peer)),
        peer_text_(std::move(peer_text)),
        id_(srv.next_socket.fetch_add(1)),
        tick_(strand_),
        kill_(strand_),
        chunk_(srv.limits.socket_chunk) {
    srv_.active.fetch_add(1);
  }
  ~SocketSession() {
    release(queued_);
    srv_.active.fetch_sub(1);
  }

  void run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t;
    t.handshake_timeout = srv_.config.periods.handshake;
    t.idle_timeout = srv_.config.periods.socket_dead;
    t.keep_alive_pings = false;  // the tick pings, at its own period
    ws_.set_option(t);
    ws_.read_message_max(0);  // bounded here, so that the close code is ours to tell
    ws_.auto_fragment(false);
    ws_.async_accept(req, [s = shared_from_this()](beast::error_code ec) {
      if (ec) {
        s->srv_.noisy(Noise::kSocket, "ws", kLogInfo,
                      s->peer_text_ + " web-socket handshake failed: " + ec.message());
        return s->kill();
      }
      s->opened();
    });
  }

  bool send(std::string text) {
    std::unique_lock lock(mutex_);
    if (closing_) return false;
    const std::size_t n = text.size();
    const Limits& l = srv_.limits;
    const std::size_t all = srv_.queued_all.fetch_add(n) + n;
    if (queued_ + n > l.socket_queued || all > l.socket_queued_all) {
      srv_.queued_all.fetch_sub(n);
      closing_ = true;
      const std::size_t held = queued_;
      // The message being written stays counted until its write ends (its handler takes
      // it off then): only the queue behind it is dropped here.
      std::size_t dropped = 0;
      for (const std::string& m : queue_) dropped += m.size();
      queue_.clear();
      queued_ -= dropped;
      lock.unlock();
      release(dropped);
      ++srv_.stats.socket_closes_over_budget;
      srv_.noisy(
          Noise::kSocket, "ws", kLogWarn,
          peer_text_ + " web socket " + std::to_string(id_) +
              " closed: " + std::to_string(held + n) + " B to send, over its budget of " +
              std::to_string(all > l.socket_queued_all ? l.socket_queued_all : l.socket_queued) +
              " B");
      net::post(strand_,
                [s = shared_from_this()] { s->close(websocket::close_code::policy_error); });
      return false;
    }
    queued_ += n;
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      net::post(strand_, [s = shared_from_this()] { s->write_next(); });
    }
    return true;
  }

  void disconnect() {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    net::post(strand_, [s = shared_from_this()] { s->close(websocket::close_code::normal); });
  }

  // From within this socket's data event: fn on the pool for long work; the read loop waits
  // for it and goes on, on the strand, once it has returned.
  bool run_slow(std::function<void()> fn) {
    if (t_in_data != this || held_) return false;
    held_ = true;
    srv_.socket_calls.fetch_add(1);
    net::post(*srv_.slow, [s = shared_from_this(), fn = std::move(fn)] {
      std::optional<std::string> failure;
      try {
        fn();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "";
      }
      net::post(s->strand_, [s, failure = std::move(failure)] {
        s->srv_.socket_calls.fetch_sub(1);
        s->held_ = false;
        if (failure) s->failed(*failure);
        s->read();
      });
    });
    return true;
  }

 private:
  void opened() {
    ++srv_.stats.sockets_opened;
    ++srv_.stats.sockets_open;
    open_ = true;
    {
      std::lock_guard lock(srv_.sockets_mutex);
      srv_.sockets[id_] = weak_from_this();
    }
    if (call([&] {
          if (events_->open) events_->open(id_, peer_);
        }))
      arm_tick();
    read();
  }

  // Runs an event; one that throws closes the socket with 1011.
  template <class F>
  bool call(F&& f) {
    srv_.socket_calls.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{srv_.socket_calls};
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("");
    }
    return false;
  }

  // An event threw (what: its text, if any): logged, and the socket closes with 1011.
  void failed(const std::string& what) {
    srv_.noisy(Noise::kHandler, "ws", kLogError,
               peer_text_ + " web-socket handler of " + route_->prefix + " failed" +
                   (what.empty() ? std::string() : ": " + what));
    close(websocket::close_code::internal_error);
  }

  void read() {
    ws_.async_read_some(
        net::buffer(chunk_), [s = shared_from_this()](beast::error_code ec, std::size_t n) {
          s->srv_.count(Direction::kReceived, n);
          if (ec) return s->ended(ec);
          // After our close frame only the peer's answer to it matters.
          if (s->close_sent_) return s->read();
          const bool final = s->ws_.is_message_done();
          const bool binary = s->ws_.got_binary();
          s->message_ += n;
          if (s->message_ > s->srv_.limits.socket_message) {
            s->srv_.noisy(Noise::kSocket, "ws", kLogInfo,
                          s->peer_text_ + " web socket " + std::to_string(s->id_) +
                              " closed: message over " +
                              std::to_string(s->srv_.limits.socket_message) + " B");
            s->close(websocket::close_code::too_big);
            return s->read();
          }
          if (final) s->message_ = 0;
          s->call([&] {
            if (!s->events_->data) return;
            struct InData {
              InData(SocketSession* s) { t_in_data = s; }
              ~InData() { t_in_data = nullptr; }
            } in_data(s.get());
            s->events_->data(s->id_, std::string_view(s->chunk_.data(), n), final, binary);
          });
          // Long work the event handed on (run_slow) reads on once it is done.
          if (!s->held_) s->read();
        });
  }

  void write_next() {
    std::unique_lock lock(mutex_);
    if (queue_.empty() || closing_) {
      writing_ = false;
      lock.unlock();
      if (open_ && !closing_)
        call([&] {
          if (events_->writable) events_->writable(id_);
        });
      return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    ws_.text(true);
    ws_.async_write(net::buffer(current_),
                    [s = shared_from_this()](beast::error_code ec, std::size_t n) {
                      s->srv_.count(Direction::kSent, n);
                      const std::size_t done = s->current_.size();
                      s->current_.clear();
                      {
                        std::lock_guard lock(s->mutex_);
                        s->queued_ -= done;
                      }
                      s->release(done);
                      if (ec) {
                        std::lock_guard lock(s->mutex_);
                        s->writing_ = false;
                        return;  // the read sees the end too
                      }
                      s->write_next();
                    });
  }

  // The ping period: a ping when none is out, a writable event when nothing is queued.
  void arm_tick() {
    tick_.expires_after(srv_.config.periods.socket_ping);
    tick_.async_wait([s = shared_from_this()](beast::error_code ec) {
      if (ec || !s->open_) return;
      bool idle;
      {
        std::lock_guard lock(s->mutex_);
        if (s->closing_) return;
        idle = !s->writing_;
      }
      if (!s->pinging_) {
        s->pinging_ = true;
        s->ws_.async_ping({}, [s](beast::error_code) { s->pinging_ = false; });
      }
      if (idle && !s->call([&] {
            if (s->events_->writable) s->events_->writable(s->id_);
          }))
        return;
      s->arm_tick();
    });
  }

  // A close frame, and the connection's end when the peer does not answer it in time (a
  // peer that reads nothing never sees the frame).
  void close(websocket::close_code code) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    if (close_sent_ || !open_) return;
    close_sent_ = true;
    close_code_ = static_cast<unsigned>(code);
    tick_.cancel();
    kill_.expires_after(srv_.config.periods.handshake);
    kill_.async_wait([s = shared_from_this()](beast::error_code ec) {
      if (!ec) s->kill();
    });
    ws_.async_close(code, [s = shared_from_this()](beast::error_code) { s->kill(); });
  }

  void kill() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // The read loop's end: the close event, once.
  void ended(beast::error_code ec) {
    tick_.cancel();
    kill_.cancel();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    srv_.log("ws", kLogDebug,
             peer_text_ + " web socket " + std::to_string(id_) + " ended: " + ec.message());
    unsigned code = 1006;
    if (ec == websocket::error::closed)
      code = ws_.reason().code;
    else if (close_sent_)
      code = close_code_;
    kill();
    if (!open_) return;
    open_ = false;
    --srv_.stats.sockets_open;
    {
      std::lock_guard lock(srv_.sockets_mutex);
      srv_.sockets.erase(id_);
    }
    try {
      if (events_->close) events_->close(id_, code);
    } catch (...) {
      srv_.noisy(Noise::kHandler, "ws", kLogError,
                 peer_text_ + " web-socket close handler of " + route_->prefix + " failed");
    }
  }

  void release(std::size_t n) {
    if (n) srv_.queued_all.fetch_sub(n);
  }

  Server::Impl& srv_;
  websocket::stream<Stream> ws_;
  net::any_io_executor strand_;
  std::shared_ptr<const RouteTable> table_;  // keeps route_ alive while routes change
  const Route* route_;
  std::shared_ptr<const SocketEvents> events_;
  SocketPeer peer_;
  std::string peer_text_;
  const SocketId id_;
  net::steady_timer tick_, kill_;
  std::vector<char> chunk_;
  std::string current_;      // the message being written (strand)
  std::size_t message_ = 0;  // bytes of the message being read (strand)
  bool open_ = false, pinging_ = false, close_sent_ = false;  // strand
  bool held_ = false;           // long work of a data event runs: no read meanwhile (strand)
  unsigned close_code_ = 1000;  // strand
  std::mutex mutex_;            // the queue, shared with send()
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool writing_ = false, closing_ = false;
};

class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  TlsSession(Server::Impl& srv, tcp::socket&& socket, const tcp::endpoint& remote,
             const tcp::endpoint& local)
      : Session(srv, remote, local, true, socket.get_executor()),
        raw_(std::move(socket)),
        wait_(raw_.get_executor()) {}
  // Nothing of TLS is made before the client's first byte: until then an idle connection
  // holds its socket and a timer only.
  void run() {
    admit();
    wait_.expires_at(deadline_);
    wait_.async_wait([s = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      s->note(Noise::kTimeout, kLogInfo,
              "closed: nothing sent within " +
                  std::to_string(s->srv_.config.periods.first_head.count()) + " ms");
      s->close_now();
    });
    raw_.socket().async_wait(tcp::socket::wait_read,
                             chained([s = shared_from_this()](beast::error_code ec) {
                               s->wait_.cancel();
                               if (ec || !s->raw_.socket().is_open() || s->peer_closed())
                                 return s->close_now();
                               s->handshake();
                             }));
  }
  // The first readable event of an idle client is often its close: no TLS is made for that.
  bool peer_closed() {
    char b;
    ssize_t n;
    do n = ::recv(raw_.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void handshake() {
    std::shared_ptr<SSL_CTX> ctx = srv_.config.tls_context ? srv_.config.tls_context() : nullptr;
    SSL* ssl = ctx ? SSL_new(ctx.get()) : nullptr;
    if (!ssl) {
      srv_.noisy(Noise::kHandshake, "tls", kLogError, peer_ + " closed: no TLS context");
      return close_now();
    }
    // Whatever the context allows, this server speaks TLS 1.2 and 1.3 only.
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_3_VERSION);
    stream_.emplace(std::move(raw_), ssl);
    srv_.enter(true, pool_id_, address_);
    tcp().expires_at(std::min(deadline_, Clock::now() + srv_.config.periods.handshake));
    stream_->async_handshake(
        net::ssl::stream_base::server, chained([s = shared_from_this()](beast::error_code ec) {
          s->srv_.leave(true, s->pool_id_);
          if (ec == beast::error::timeout)
            s->note(Noise::kHandshake, kLogInfo,
                    "closed: no TLS handshake within " +
                        std::to_string(s->srv_.config.periods.handshake.count()) + " ms");
          else if (ec)
            s->note(Noise::kHandshake, kLogInfo, "TLS handshake failed: " + ec.message());
          if (ec) return s->close_now();
          s->next_request(true);
        }));
  }
  net::ssl::stream<beast::tcp_stream>& stream() { return *stream_; }
  beast::tcp_stream& tcp() { return stream_ ? stream_->next_layer() : raw_; }
  void close_now() {
    beast::error_code ec;
    wait_.cancel();
    tcp().socket().close(ec);
  }
  // The stream goes over to a web-socket session; this session ends here.
  void start_socket() {
    SocketPeer peer{remote_.address().to_string(), remote_.port(), path_, route_->prefix};
    std::make_shared<SocketSession>(srv_, std::move(*stream_), table_, route_, std::move(peer),
                                    peer_)
        ->run(parser_->release());
  }
  // close_notify first, then the plain TCP side as for a plain session.
  void close_after_answer() {
    tcp().expires_after(srv_.config.periods.linger);
    stream_->async_shutdown(chained([s = shared_from_this()](beast::error_code) {
      beast::error_code ec;
      s->tcp().socket().shutdown(net::socket_base::shutdown_send, ec);
      s->linger();
    }));
  }

 private:
  friend class Session<TlsSession>;
  beast::tcp_stream raw_;   // until the first byte
  net::steady_timer wait_;  // for that byte
  std::optional<net::ssl::stream<beast::tcp_stream>> stream_;
};

// ------------------------------------------------------------------------- endpoints

struct Endpoint : std::enable_shared_from_this<Endpoint> {
  Server::Impl& srv;
  tcp::endpoint where;
  bool secure;
  std::mutex mutex;  // the acceptor is touched by the owner's thread and by workers
  tcp::acceptor acceptor;
  net::steady_timer retry;
  bool listening = false;

  Endpoint(Server::Impl& s, tcp::endpoint w, bool sec)
      : srv(s), where(w), secure(sec), acceptor(*s.ioc), retry(*s.ioc) {}

  std::string name() const { return (secure ? "https " : "http ") + endpoint_text(where); }

  // Opens and binds; port 0 becomes the port the system chose.
  Result bind() {
    beast::error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && where.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor.close(ignored);
      srv.log("http", kLogError, "Cannot open endpoint " + name() + ": " + ec.message());
      return result_of(ec, where.address().is_v6());
    }
    // Set once, before the endpoint is shared: a restart binds the same port again.
    if (where.port() == 0) where.port(acceptor.local_endpoint(ec).port());
    return Result::kOk;
  }

  Result start() {
    std::lock_guard lock(mutex);
    if (listening) return Result::kRunning;
    if (!acceptor.is_open()) {
      const Result r = bind();
      if (r != Result::kOk) return r;
    }
    beast::error_code ec;
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      srv.log("http", kLogError, "Cannot listen on " + name() + ": " + ec.message());
      return result_of(ec, where.address().is_v6());
    }
    listening = true;
    srv.log("http", kLogInfo, "Listening on " + name());
    accept();
    return Result::kOk;
  }

  void stop() {
    std::lock_guard lock(mutex);
    beast::error_code ec;
    retry.cancel();
    acceptor.close(ec);
    if (listening) srv.log("http", kLogInfo, "Stopped listening on " + name());
    listening = false;
  }

  // Called with the mutex held.
  void accept() {
    acceptor.async_accept(
        net::make_strand(srv.lane()),
        chained([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
          self->on_accept(ec, std::move(socket));
        }));
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      if (!listening || ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or memory: wait a moment rather than spin on the error.
        srv.noisy(Noise::kAcceptError, "accept", kLogWarn,
                  "Accept on " + name() + " failed: " + ec.message());
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([self = shared_from_this()](beast::error_code e) {
          std::lock_guard lock(self->mutex);
          if (!e && self->listening) self->accept();
        });
        return;
      }
      accept();
    }
    beast::error_code e1, e2;
    const tcp::endpoint remote = socket.remote_endpoint(e1), local = socket.local_endpoint(e2);
    if (e1 || e2) return;  // gone already
    ++srv.stats.accepted;
    if (srv.active.fetch_add(1) >= srv.limits.connections && !srv.make_room()) {
      srv.active.fetch_sub(1);
      srv.noisy(Noise::kRefused, "accept", kLogWarn,
                endpoint_text(remote) + " refused: " + std::to_string(srv.limits.connections) +
                    " connections open, none of them idle");
      socket.close(e1);
      return;
    }
    // An answer of more than one TLS record would otherwise wait for the peer's delayed
    // acknowledgement (about 40 ms) before its last record leaves.
    socket.set_option(tcp::no_delay(true), e1);
    if (!secure)
      return std::make_shared<PlainSession>(srv, std::move(socket), remote, local)->run();
    std::make_shared<TlsSession>(srv, std::move(socket), remote, local)->run();
  }
};

uint16_t Server::Impl::redirect_port() {
  if (config.https_port) return config.https_port;
  std::lock_guard lock(endpoints_mutex);
  for (const auto& e : endpoints)
    if (e->secure) return e->where.port();
  return 443;
}

// ------------------------------------------------------------------------- server

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() { stop(); }

Result Server::add_endpoint(const std::string& address, uint16_t port, bool secure,
                            EndpointId* id) {
  beast::error_code ec;
  const net::ip::address a = net::ip::make_address(address, ec);
  if (ec) {
    impl_->log("http", kLogError, "Cannot open endpoint " + address + ": not an address");
    return Result::kBadAddress;
  }
  auto e = std::make_shared<Endpoint>(*impl_, tcp::endpoint(a, port), secure);
  const Result r = e->bind();
  if (r != Result::kOk) return r;
  std::lock_guard lock(impl_->endpoints_mutex);
  impl_->endpoints.push_back(std::move(e));
  *id = static_cast<EndpointId>(impl_->endpoints.size() - 1);
  return Result::kOk;
}

static std::shared_ptr<Endpoint> find_endpoint(Server::Impl& impl, EndpointId id) {
  std::lock_guard lock(impl.endpoints_mutex);
  if (id < 0 || static_cast<size_t>(id) >= impl.endpoints.size()) return nullptr;
  return impl.endpoints[static_cast<size_t>(id)];
}

Result Server::start_endpoint(EndpointId id) {
  auto e = find_endpoint(*impl_, id);
  return e ? e->start() : Result::kNoEndpoint;
}

Result Server::stop_endpoint(EndpointId id) {
  auto e = find_endpoint(*impl_, id);
  if (!e) return Result::kNoEndpoint;
  e->stop();
  return Result::kOk;
}

uint16_t Server::endpoint_port(EndpointId id) const {
  auto e = find_endpoint(*impl_, id);
  return e ? e->where.port() : 0;
}

Result Server::add_default_endpoints(uint16_t http_port, uint16_t https_port) {
  EndpointId plain4, tls4, plain6, tls6;
  Result r = add_endpoint("0.0.0.0", http_port, false, &plain4);
  if (r == Result::kOk) r = add_endpoint("0.0.0.0", https_port, true, &tls4);
  if (r != Result::kOk) return r;
  // The same ports on IPv6, also when the system chose them for IPv4.
  const Result r6 = add_endpoint("::", endpoint_port(plain4), false, &plain6);
  if (r6 == Result::kOk) {
    if (add_endpoint("::", endpoint_port(tls4), true, &tls6) != Result::kOk)
      impl_->log("http", kLogWarn, "No IPv6 HTTPS endpoint: HTTPS on IPv4 only");
  } else {
    impl_->log("http", kLogWarn,
               std::string("No IPv6 endpoints (") + result_name(r6) + "): serving IPv4 only");
  }
  return Result::kOk;
}

Result Server::start() {
  if (!impl_->started) {
    impl_->started = true;
    std::vector<net::io_context*> contexts{impl_->ioc.get()};
    for (auto& l : impl_->lanes) contexts.push_back(l.get());
    contexts.push_back(impl_->slow.get());
    for (net::io_context* c : contexts) impl_->work.push_back(net::make_work_guard(*c));
    contexts.pop_back();
    for (net::io_context* c : contexts) impl_->workers.emplace_back(impl_->worker(*c));
    for (unsigned i = 0; i < impl_->limits.slow_workers; ++i)
      impl_->slow_workers.emplace_back(impl_->worker(*impl_->slow));
  }
  std::vector<std::shared_ptr<Endpoint>> all;
  {
    std::lock_guard lock(impl_->endpoints_mutex);
    all = impl_->endpoints;
  }
  Result result = Result::kOk;
  for (auto& e : all) {
    const Result r = e->start();
    if (r != Result::kOk && r != Result::kRunning && result == Result::kOk) result = r;
  }
  return result;
}

void Server::stop() {
  if (!impl_ || !impl_->ioc) return;
  {
    std::lock_guard lock(impl_->endpoints_mutex);
    for (auto& e : impl_->endpoints) e->stop();
  }
  // An answer a handler is making or a socket still writes (the one to the request that
  // made HVN stop, say) leaves before the context ends, within a bound.
  const auto until = std::chrono::steady_clock::now() + kStopDrain;
  while ((impl_->socket_calls.load() > 0 || impl_->queued_all.load() > 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->work.clear();
  impl_->ioc->stop();
  for (auto& l : impl_->lanes) l->stop();
  impl_->slow->stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  // Long work under way ends before the sessions it holds go with their contexts.
  for (auto& t : impl_->slow_workers) t.join();
  impl_->slow_workers.clear();
  impl_->slow.reset();
  // Sessions still waiting end with their contexts, before the parts they use; the first
  // context goes first: an accept waiting there holds a socket of another context.
  impl_->endpoints.clear();
  impl_->episode_timer.reset();
  impl_->ioc.reset();
  impl_->lanes.clear();
}

void Server::set_routes(std::vector<Route> routes) {
  auto table = std::make_shared<const RouteTable>(std::move(routes));
  std::lock_guard lock(impl_->routes_mutex);
  impl_->routes = std::move(table);
}

std::vector<Route> Server::routes() const { return impl_->route_table()->routes(); }

std::size_t Server::connections() const { return impl_->active.load(); }

bool Server::send(SocketId id, std::string text) {
  auto s = impl_->socket(id);
  return s && s->send(std::move(text));
}

void Server::disconnect(SocketId id) {
  if (auto s = impl_->socket(id)) s->disconnect();
}

void Server::post(std::string name, std::function<void()> fn) {
  if (impl_->slow) impl_->post_slow(std::move(name), std::move(fn));
}

bool Server::run_slow(SocketId id, std::function<void()> fn) {
  auto s = impl_->socket(id);
  return s && s->run_slow(std::move(fn));
}

std::string Server::statistics() const {
  const Stats& s = impl_->stats;
  const struct {
    const char* name;
    uint64_t value;
  } rows[] = {
      {"connections", impl_->active.load()},
      {"accepted", s.accepted.load()},
      {"requests", s.requests.load()},
      {"errors", s.errors.load()},
      {"bytes-received", s.received.load()},
      {"bytes-sent", s.sent.load()},
      {"sockets", s.sockets_open.load()},
      {"sockets-opened", s.sockets_opened.load()},
      {"sockets-over-budget", s.socket_closes_over_budget.load()},
      {"socket-bytes-queued", impl_->queued_all.load()},
  };
  std::string text;
  for (const auto& r : rows) text += std::string(r.name) + " " + std::to_string(r.value) + "\n";
  return text;
}

}  // namespace web
