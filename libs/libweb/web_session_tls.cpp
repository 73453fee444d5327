// A TLS connection: nothing of TLS is made before the client's first byte, then the
// handshake within its period and the HTTP steps; an upgrade hands the stream on.
#include <sys/socket.h>

#include <cerrno>

#include "web_session.h"

namespace web {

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
    run_socket_session(srv_, std::move(*stream_), table_, route_, std::move(peer), peer_,
                       parser_->release());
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

void run_tls_session(Server::Impl& srv, tcp::socket&& socket, const tcp::endpoint& remote,
                     const tcp::endpoint& local) {
  std::make_shared<TlsSession>(srv, std::move(socket), remote, local)->run();
}

}  // namespace web
