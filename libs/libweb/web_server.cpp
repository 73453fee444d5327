// The server: its endpoints (one acceptor each, a new connection on the next lane in turn),
// the worker threads of the lanes and of the pool for long work, the route table, the
// statistics, and the request's view of its connection.
#include <thread>

#include "web_server_impl.h"

namespace web {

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

constexpr std::chrono::seconds kStopDrain{2};  // what a stop waits for answers still on their way

}  // namespace

const char* result_name(Result r) {
  const auto i = static_cast<size_t>(r);
  return i < std::size(kResultNames) ? kResultNames[i] : "?";
}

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
    if (srv.config.accepted) srv.config.accepted();
    // An answer of more than one TLS record would otherwise wait for the peer's delayed
    // acknowledgement (about 40 ms) before its last record leaves.
    socket.set_option(tcp::no_delay(true), e1);
    if (!secure) return run_plain_session(srv, std::move(socket), remote, local);
    run_tls_session(srv, std::move(socket), remote, local);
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

void Server::post(std::string name, std::function<void()> fn) {
  if (impl_->slow) impl_->post_slow(std::move(name), std::move(fn));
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
