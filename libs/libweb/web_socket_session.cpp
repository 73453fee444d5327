// Web sockets: one upgraded connection's reads, writes, pings and events on its strand, the
// bounded queue of what it sends, long work of its data events on the pool for it, and the
// server's calls that reach a socket from any thread.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "web_server_impl.h"

namespace web {

namespace websocket = beast::websocket;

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
      if (t_in_data == this) {
        // The answer of this socket's own data event: already on the strand, so the write
        // starts now rather than one more pass of the worker's loop later.
        lock.unlock();
        write_next();
      } else {
        net::post(strand_, [s = shared_from_this()] { s->write_next(); });
      }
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

void run_socket_session(Server::Impl& srv, net::ssl::stream<beast::tcp_stream>&& stream,
                        std::shared_ptr<const RouteTable> table, const Route* route,
                        SocketPeer peer, std::string peer_text,
                        http::request<http::string_body> req) {
  std::make_shared<SocketSession>(srv, std::move(stream), std::move(table), route, std::move(peer),
                                  std::move(peer_text))
      ->run(std::move(req));
}

bool Server::send(SocketId id, std::string text) {
  auto s = impl_->socket(id);
  return s && s->send(std::move(text));
}

void Server::disconnect(SocketId id) {
  if (auto s = impl_->socket(id)) s->disconnect();
}

bool Server::run_slow(SocketId id, std::function<void()> fn) {
  auto s = impl_->socket(id);
  return s && s->run_slow(std::move(fn));
}

}  // namespace web
