// The HTTP steps of one connection, shared by plain and TLS sessions: the request head
// against its deadline, the route, the login, a bounded or streamed body, the handler (on the
// pool for long work when its route is slow) and the answer, each step closing the
// connection when its period runs out.
#pragma once
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string>

#include "web_digest.h"
#include "web_server_impl.h"
#include "web_target.h"
#include "web_upload.h"

namespace web {

namespace websocket = beast::websocket;

// The stream of an upgraded request goes over to a web-socket session of the route.
void run_socket_session(Server::Impl& srv, net::ssl::stream<beast::tcp_stream>&& stream,
                        std::shared_ptr<const RouteTable> table, const Route* route,
                        SocketPeer peer, std::string peer_text,
                        http::request<http::string_body> req);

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

}  // namespace web
