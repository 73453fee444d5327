// A plain HTTP connection: the HTTP steps over TCP; upgrades were refused before.
#include "web_session.h"

namespace web {

// Runs one HTTP connection over bare TCP: run() admits it and asks for the first request, while
// stream() and tcp() give the Session base the same object, as there is no layer between HTTP and
// the socket.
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
  // Shutting down only the send side tells the client the answer is complete, while the socket can
  // still receive during linger(). Errors land in ec and are dropped, so a peer already gone
  // raises no exception.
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

void run_plain_session(Server::Impl& srv, tcp::socket&& socket, const tcp::endpoint& remote,
                       const tcp::endpoint& local) {
  std::make_shared<PlainSession>(srv, std::move(socket), remote, local)->run();
}

}  // namespace web
