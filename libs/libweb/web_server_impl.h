// Inside the web server: the state its sessions, web sockets and endpoints share
// (Server::Impl), the rate limit of the lines clients cause, and how each kind of session
// starts. One io_context a worker thread (a lane), one session a connection on a strand of
// its own on one lane; long work of handlers runs on a pool of its own.
#pragma once
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web.h"
#include "web_directives.h"
#include "web_pool.h"
#include "web_routes.h"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a handler reaches of its connection through Request::header and Request::log.
struct RequestContext {
  const http::fields* fields;
  std::function<void(int, const std::string&)> log;
};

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
inline constexpr const char* kNoiseNames[] = {"refused",        "accept error", "TLS handshake",
                                              "period ran out", "idle",         "bad request",
                                              "handler",        "web socket",   "login"};

static_assert(std::size(kNoiseNames) == static_cast<size_t>(Noise::kCount));

inline constexpr unsigned kNoiseLines = 20;  // a second, of each kind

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

inline std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string a = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}

inline Result result_of(const beast::error_code& ec, bool v6) {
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
inline Chained<std::decay_t<F>> chained(F&& f) {
  return {std::forward<F>(f)};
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

// A new connection's session, on the strand of its socket: plain HTTP, or TLS from the
// client's first byte on.
void run_plain_session(Server::Impl& srv, tcp::socket&& socket, const tcp::endpoint& remote,
                       const tcp::endpoint& local);
void run_tls_session(Server::Impl& srv, tcp::socket&& socket, const tcp::endpoint& remote,
                     const tcp::endpoint& local);

}  // namespace web
