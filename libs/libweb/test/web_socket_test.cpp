// Web sockets of the server against python3-websockets and a Beast client on loopback:
// pieces of frames and their final flag, the message bound, the upgrade's checks, sends
// from another thread, a client that never reads; routes replaced while clients request,
// post and the statistics text.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "web_test_env.h"

namespace webtest {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Chunk {
  web::SocketId id;
  std::size_t size;
  bool final, binary;
};

// What the socket route's events saw; every message's end is answered "got <bytes>".
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<web::SocketId> opened;
  std::map<web::SocketId, unsigned> closed;
  std::vector<Chunk> chunks;
  std::map<web::SocketId, std::size_t> message;
  web::Server* server = nullptr;

  std::shared_ptr<web::SocketEvents> events() {
    auto e = std::make_shared<web::SocketEvents>();
    e->open = [this](web::SocketId id, const web::SocketPeer& p) {
      std::lock_guard lock(mutex);
      opened.push_back(id);
      changed.notify_all();
    };
    e->data = [this](web::SocketId id, std::string_view d, bool final, bool binary) {
      std::lock_guard lock(mutex);
      chunks.push_back({id, d.size(), final, binary});
      message[id] += d.size();
      if (final) {
        server->send(id, "got " + std::to_string(message[id]) + (binary ? " binary" : ""));
        message[id] = 0;
      }
    };
    e->close = [this](web::SocketId id, unsigned code) {
      std::lock_guard lock(mutex);
      closed[id] = code;
      changed.notify_all();
    };
    return e;
  }
  template <class P>
  bool wait(P p) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGuard, p);
  }
};

web::Route socket_route(Recorder& rec) {
  web::Route r;
  r.prefix = "/ws/";
  r.socket = rec.events();
  return r;
}

struct SocketServer {
  Recorder rec;
  TestServer s;
  explicit SocketServer(std::function<void(web::Config&)> adjust = nullptr)
      : s({socket_route(rec)}, std::move(adjust)) {
    rec.server = &s.server();
  }
};

Ran python_client(const std::string& url, const std::string& origin, const std::string& scenario) {
  return run(
      {HVN_PYTHON, HVN_SOURCE_DIR "/libs/libweb/test/clients/ws_client.py", url, origin, scenario});
}

TEST(WebSocket, UpgradeOnlyOverTlsFromTheSameOrigin) {
  SocketServer t;
  const std::string tls = "[::1]:" + std::to_string(t.s.https());
  const std::string plain = "127.0.0.1:" + std::to_string(t.s.http());
  const struct {
    const char* name;
    std::string url, origin, out;
  } cases[] = {
      {"same origin", "wss://" + tls + "/ws/", "https://" + tls, "open\n"},
      {"plain HTTP", "ws://" + plain + "/ws/", "https://" + plain, "status 403\n"},
      {"plain HTTP, its own origin", "ws://" + plain + "/ws/", "http://" + plain, "status 403\n"},
      {"other origin", "wss://" + tls + "/ws/", "https://evil.example", "status 403\n"},
      {"origin of plain HTTP", "wss://" + tls + "/ws/", "http://" + tls, "status 403\n"},
      {"other port", "wss://" + tls + "/ws/", "https://[::1]:1", "status 403\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = python_client(c.url, c.origin, "open");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  std::lock_guard lock(t.rec.mutex);
  EXPECT_EQ(t.rec.opened.size(), 1u);
}

// A Beast client over TLS (certificate not checked) on its own io_context.
class BeastClient {
 public:
  explicit BeastClient(uint16_t port, int rcvbuf = 0) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.open(tcp::v6(), ec);
    if (rcvbuf) sock.set_option(net::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect(tcp::endpoint(net::ip::make_address("::1"), port), ec);
    if (!ec) ws_.next_layer().handshake(net::ssl::stream_base::client, ec);
    const std::string host = "[::1]:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
      req.set(beast::http::field::origin, "https://" + host);
    }));
    if (!ec) ws_.handshake(host, "/ws/", ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  bool write_frame(bool fin, const std::string& data) {
    beast::error_code ec;
    ws_.write_some(fin, net::buffer(data), ec);
    return !ec;
  }
  // Bytes that arrived and wait in the kernel to be read.
  std::size_t unread() {
    int n = 0;
    return ioctl(beast::get_lowest_layer(ws_).native_handle(), FIONREAD, &n) == 0 ? n : 0;
  }
  // The next message; "" at the end.
  std::string read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return {};
    return beast::buffers_to_string(b.data());
  }

 private:
  net::io_context ioc_;
  net::ssl::context ctx_{net::ssl::context::tls_client};
  websocket::stream<net::ssl::stream<tcp::socket>> ws_{ioc_, ctx_};
  bool ok_ = false;
};

TEST(WebSocket, FramesReachTheHandlerInPiecesWithTheFinalFlag) {
  SocketServer t;
  {
    // Three frames of one message: three pieces, only the last final.
    BeastClient c(t.s.https());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.write_frame(false, std::string(10, 'a')));
    ASSERT_TRUE(c.write_frame(false, std::string(20, 'b')));
    ASSERT_TRUE(c.write_frame(true, std::string(30, 'c')));
    EXPECT_EQ(c.read(), "got 60");
  }
  const std::string host = "[::1]:" + std::to_string(t.s.https());
  const Ran r = python_client("wss://" + host + "/ws/", "https://" + host, "frames");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "open\ngot 200000\ngot 3 binary\nclose 1009\n");
  ASSERT_TRUE(t.rec.wait([&] { return t.rec.closed.size() == 2; }));
  std::lock_guard lock(t.rec.mutex);
  EXPECT_EQ(t.rec.closed.rbegin()->second, 1009u) << ::testing::PrintToString(t.s.log());
  ASSERT_GE(t.rec.chunks.size(), 7u);
  std::vector<std::pair<std::size_t, bool>> first3;
  for (std::size_t i = 0; i < 3; ++i)
    first3.emplace_back(t.rec.chunks[i].size, t.rec.chunks[i].final);
  EXPECT_EQ(first3,
            (std::vector<std::pair<std::size_t, bool>>{{10, false}, {20, false}, {30, true}}));
  // One frame of 200 000 B: pieces of at most 64 KiB, only the last final.
  std::size_t sum = 0, i = 3;
  for (; sum < 200000 && i < t.rec.chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(t.rec.chunks[i].size, 64u * 1024);
    EXPECT_FALSE(t.rec.chunks[i].binary);
    sum += t.rec.chunks[i].size;
    EXPECT_EQ(t.rec.chunks[i].final, sum == 200000);
  }
  EXPECT_EQ(sum, 200000u);
  ASSERT_LT(i, t.rec.chunks.size());
  EXPECT_TRUE(t.rec.chunks[i].binary);
  EXPECT_TRUE(t.rec.chunks[i].final);
  // The message over the bound never reached its end, nor more than the bound of it.
  std::size_t over = 0;
  for (std::size_t j = i + 1; j < t.rec.chunks.size(); ++j) {
    EXPECT_FALSE(t.rec.chunks[j].final);
    over += t.rec.chunks[j].size;
  }
  EXPECT_LE(over, 1024u * 1024);
}

// Message i to a socket: its number, then a body of a size that varies, so that long and
// short ones queue behind each other.
std::string message(unsigned i) {
  const std::string head = std::to_string(i) + ":";
  return head + std::string((i * 7919u) % 70000u, static_cast<char>('a' + i % 26));
}

TEST(WebSocket, SendsFromAnotherThreadArriveWholeAndInOrder) {
  SocketServer t;
  constexpr unsigned kSockets = 100, kEach = 10;
  std::vector<std::unique_ptr<BeastClient>> clients;
  for (unsigned i = 0; i < kSockets; ++i) {
    clients.push_back(std::make_unique<BeastClient>(t.s.https()));
    ASSERT_TRUE(clients.back()->ok());
  }
  ASSERT_TRUE(t.rec.wait([&] { return t.rec.opened.size() == kSockets; }));
  std::vector<std::string> got(kSockets);
  std::vector<std::thread> readers;
  // Sockets open in the order the clients connected, one at a time.
  for (unsigned c = 0; c < kSockets; ++c)
    readers.emplace_back([&, c] {
      for (unsigned k = 0; k < kEach; ++k) {
        const std::string m = clients[c]->read();
        if (m != message(k))
          got[c] += "message " + std::to_string(k) + " wrong (" + std::to_string(m.size()) + " B) ";
      }
    });
  std::vector<web::SocketId> ids;
  {
    std::lock_guard lock(t.rec.mutex);
    ids = t.rec.opened;
  }
  std::thread sender([&] {
    for (unsigned k = 0; k < kEach; ++k)
      for (web::SocketId id : ids) EXPECT_TRUE(t.s.server().send(id, message(k)));
  });
  sender.join();
  for (auto& r : readers) r.join();
  // Ids are handed out in accept order; a client and its socket pair up by that order.
  for (unsigned c = 0; c < kSockets; ++c) EXPECT_EQ(got[c], "") << "client " << c;
}

TEST(WebSocket, AClientThatNeverReadsIsClosedAtItsBudgetAndDelaysNoOther) {
  SocketServer t([](web::Config& c) { c.periods.handshake = std::chrono::milliseconds(500); });
  BeastClient stuck(t.s.https(), 4096);
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(t.rec.wait([&] { return t.rec.opened.size() == 1; }));
  BeastClient reader(t.s.https());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(t.rec.wait([&] { return t.rec.opened.size() == 2; }));
  const web::SocketId a = t.rec.opened[0], b = t.rec.opened[1];
  constexpr unsigned kMessages = 100;
  std::string got;
  std::thread read_b([&] {
    for (unsigned k = 0; k < kMessages; ++k)
      if (reader.read() != message(k)) got += "message " + std::to_string(k) + " wrong ";
  });
  const std::string mib(1024 * 1024, 'm');
  unsigned accepted = 0;
  for (unsigned k = 0; k < kMessages; ++k) {
    accepted += t.s.server().send(a, mib);
    EXPECT_TRUE(t.s.server().send(b, message(k)));
  }
  read_b.join();
  EXPECT_EQ(got, "");
  // 4 MiB queued, and what the two kernels' buffers took before.
  EXPECT_LT(accepted, 4u + 16u);
  ASSERT_TRUE(t.rec.wait([&] { return t.rec.closed.count(a) == 1; }));
  EXPECT_EQ(t.rec.closed[a], 1008u);
  EXPECT_EQ(t.s.wait_log("over its budget"), 1u);
  EXPECT_NE(t.s.server().statistics().find("sockets-over-budget 1\n"), std::string::npos);
  EXPECT_FALSE(t.s.server().send(a, "late"));
}

// A socket closed over its budget while a message is being written to it: that message is
// still held and stays in the server's count until its write ends with the connection.
TEST(WebSocket, AMessageBeingWrittenStaysCountedAfterItsSocketIsClosedOverBudget) {
  // Larger than what the kernels' buffers take, so that the write cannot end while the
  // client reads nothing; the period after the close is longer than the test.
  constexpr std::size_t kBig = 12 * 1024 * 1024;
  SocketServer t([](web::Config& c) {
    c.limits.socket_queued = 16 * 1024 * 1024;
    c.periods.handshake = 2 * kGuard;
  });
  auto stuck = std::make_unique<BeastClient>(t.s.https(), 4096);
  ASSERT_TRUE(stuck->ok());
  ASSERT_TRUE(t.rec.wait([&] { return t.rec.opened.size() == 1; }));
  const web::SocketId a = t.rec.opened[0];
  const std::string big(kBig, 'b');
  ASSERT_TRUE(t.s.server().send(a, big));
  // Its first bytes reached the client: the write is under way.
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (stuck->unread() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(stuck->unread(), 0u);
  EXPECT_FALSE(t.s.server().send(a, big));
  const std::string held = t.s.server().statistics();
  EXPECT_NE(held.find("socket-bytes-queued " + std::to_string(kBig) + "\n"), std::string::npos)
      << held;
  // The client goes: the write ends and the count comes back to nothing.
  stuck.reset();
  ASSERT_TRUE(t.rec.wait([&] { return t.rec.closed.count(a) == 1; }));
  EXPECT_EQ(t.rec.closed[a], 1008u);
  std::string after;
  while (std::chrono::steady_clock::now() < end &&
         (after = t.s.server().statistics()).find("socket-bytes-queued 0\n") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(after.find("socket-bytes-queued 0\n"), std::string::npos) << after;
}

// A line of /proc/PID/status in bytes ("VmHWM" ...); 0 when it cannot be read.
std::size_t status_bytes(pid_t pid, const std::string& name) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = text.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::stoul(text.substr(at + name.size() + 2)) * 1024;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Clients that send 1 MiB messages to webserve's echo socket and never read its answers:
// each is closed at a send budget, and the peak of webserve's resident memory grows by the
// budget, the messages in hand and a fixed margin, however many bytes they send. A small
// AddressSanitizer quarantine, so that freed blocks do not count.
TEST(WebServe, ClientsThatNeverReadCostNoMoreThanTheSendBudgets) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's shadow memory grows with every byte held";
#endif
  constexpr std::size_t kMiB = 1024 * 1024, kMargin = 20 * 1000 * 1000;
  const struct {
    const char* name;
    std::size_t socket_budget, all_budget;
    unsigned clients;
    std::size_t each;  // bytes each never-reading client sends at most
    std::size_t held;  // bytes the server may hold for them: a budget and messages in hand
    bool reader;       // a client that reads every answer runs beside them
  } cases[] = {
      // Another socket may be the one whose send crosses the server's budget: no reader.
      {"one socket's budget", 4 * kMiB, 64 * kMiB, 1, 100 * kMiB, 4 * kMiB + kMiB, true},
      {"the server's budget", 64 * kMiB, 8 * kMiB, 8, 24 * kMiB, 8 * kMiB + 8 * kMiB, false},
  };
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                   ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebServe w({"--echo", "/ws/", "--socket-queued", std::to_string(c.socket_budget),
                "--socket-queued-all", std::to_string(c.all_budget)},
               {asan_options});
    ASSERT_NE(w.https, 0);
    // One message of the largest size first, so that what it costs once is in the base.
    BeastClient reader(w.https);
    ASSERT_TRUE(reader.ok());
    const std::string mib(kMiB, 'm');
    ASSERT_TRUE(reader.write_frame(true, mib));
    ASSERT_EQ(reader.read(), mib);
    const std::size_t base = status_bytes(w.pid(), "VmHWM");
    ASSERT_GT(base, 0u);

    std::atomic<unsigned> running{c.clients};
    std::vector<std::thread> stuck;
    for (unsigned i = 0; i < c.clients; ++i)
      stuck.emplace_back([&] {
        BeastClient quiet(w.https, 4096);
        for (std::size_t sent = 0; quiet.ok() && sent < c.each && quiet.write_frame(true, mib);)
          sent += mib.size();
        --running;
      });
    std::string wrong;
    unsigned echoed = 0;
    while (c.reader && running > 0) {
      const std::string m = message(echoed);
      if (!reader.write_frame(true, m) || reader.read() != m) {
        wrong = "echo " + std::to_string(echoed) + " wrong";
        break;
      }
      ++echoed;
    }
    for (auto& t : stuck) t.join();
    EXPECT_EQ(wrong, "");
    if (c.reader) {
      EXPECT_GT(echoed, 0u);
    }
    // Every never-reading client was closed at a budget, once.
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (count_of(w.err(), "over its budget") < c.clients &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_of(w.err(), "over its budget"), c.clients) << w.err();
    const std::size_t peak = status_bytes(w.pid(), "VmHWM");
    EXPECT_LT(peak - base, c.held + kMargin) << "base " << base << " B, peak " << peak << " B";
    if (c.reader) {
      ASSERT_TRUE(reader.write_frame(true, "after"));
      EXPECT_EQ(reader.read(), "after");
    }
    EXPECT_EQ(w.stop(), 0);
  }
}

TEST(WebSocket, ASilentPeerIsClosedAfterItsPeriodAndTicksMakeWritableEvents) {
  // The client reads nothing, so it answers no ping: the periods are shortened.
  std::atomic<unsigned> writable{0};
  Recorder rec;
  web::Route r = socket_route(rec);
  auto events = std::make_shared<web::SocketEvents>(*r.socket);
  events->writable = [&](web::SocketId) { ++writable; };
  r.socket = events;
  TestServer s({r}, [](web::Config& c) {
    c.periods.socket_ping = std::chrono::milliseconds(50);
    c.periods.socket_dead = std::chrono::milliseconds(400);
  });
  rec.server = &s.server();
  BeastClient silent(s.https());
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(rec.wait([&] { return rec.closed.size() == 1; }));
  EXPECT_GE(writable.load(), 1u);
  EXPECT_TRUE(s.wait_connections(0));
}

// ------------------------------------------------------------------------- routes, post

TEST(WebServer, RoutesReplacedWhileClientsRequestAnswerByTheRouteMatched) {
  // Table g has "/a/" and, when g is even, "/a/b/" too: "/a/b/x" must be answered by
  // "b <even g>" or "a <odd g>", never by a route of another table.
  auto table = [](unsigned g) {
    std::vector<web::Route> r;
    auto answer = [g](const char* name) {
      return [g, name](const web::Request&, web::Response& res) {
        res.set_text(std::string(name) + " " + std::to_string(g));
      };
    };
    r.push_back({"/a/", web::kGet, false, 0, answer("a")});
    if (g % 2 == 0) r.push_back({"/a/b/", web::kGet, false, 0, answer("b")});
    return r;
  };
  TestServer s(table(0));
  std::atomic<bool> done{false};
  std::atomic<unsigned> answered{0};
  std::vector<std::string> wrong(8);
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      Client cl("127.0.0.1", s.http(), false);
      while (!done && cl.ok()) {
        if (!cl.send(get("/a/b/x"))) break;
        const Answer a = cl.read_answer();
        const unsigned g = a.body.size() > 2 ? std::stoul(a.body.substr(2)) : 1;
        if (a.status != 200 || a.body.substr(0, 2) != (g % 2 ? "a " : "b "))
          wrong[c] += std::to_string(a.status) + " " + a.body + "; ";
        ++answered;
      }
    });
  for (unsigned g = 1; g <= 10000; ++g) s.server().set_routes(table(g));
  // Requests keep coming after the last change too: the clients ran throughout.
  const unsigned after = answered.load();
  while (answered < after + 8) std::this_thread::yield();
  done = true;
  for (auto& c : clients) c.join();
  for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(wrong[c], "") << "client " << c;
}

// Long work of one connection waits on a gate the test opens only once another connection
// of the same thread (one worker: every connection shares it) has been answered: a server
// that ran the long work on that thread would never answer the other one.
struct Gate {
  std::promise<void> inside, open;
  std::shared_future<void> opened{open.get_future().share()};
};

TEST(WebSocket, LongWorkOfOneSocketHoldsUpNoOtherSocketOfItsThread) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> seen;  // messages in the order their data events ran
  web::Server* server = nullptr;
  auto events = std::make_shared<web::SocketEvents>();
  events->data = [&](web::SocketId id, std::string_view d, bool, bool) {
    const std::string m(d);
    {
      std::lock_guard lock(mutex);
      seen.push_back(m);
    }
    if (m == "slow") {
      EXPECT_TRUE(server->run_slow(id, [&, id] {
        gate.inside.set_value();
        gate.opened.wait();
        server->send(id, "slow done");
      }));
      EXPECT_FALSE(server->run_slow(id, [] {}));  // one long work a socket at a time
    } else if (m == "throw") {
      EXPECT_TRUE(server->run_slow(id, [] { throw std::runtime_error("boom"); }));
    } else {
      server->send(id, "answer " + m);
    }
  };
  std::promise<unsigned> closed;
  events->close = [&](web::SocketId, unsigned code) { closed.set_value(code); };
  TestServer s({web::Route{"/ws/", web::kGet, false, 0, nullptr, events}},
               [](web::Config& c) { c.limits.workers = 1; });
  server = &s.server();

  BeastClient a(s.https()), b(s.https());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(a.write_frame(true, "slow"));
  ASSERT_TRUE(a.write_frame(true, "next"));  // read only once the long work is done
  ASSERT_EQ(gate.inside.get_future().wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(s.server().run_slow(1, [] {}));  // outside a data event
  ASSERT_TRUE(b.write_frame(true, "fast"));
  // A thread held by the long work would answer b only once the gate opens.
  auto fast = std::async(std::launch::async, [&] { return b.read(); });
  EXPECT_EQ(fast.wait_for(kGuard), std::future_status::ready) << "b waited for a's long work";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"slow", "fast"}));
  }
  gate.open.set_value();
  EXPECT_EQ(fast.get(), "answer fast");
  EXPECT_EQ(a.read(), "slow done");
  EXPECT_EQ(a.read(), "answer next");

  // Long work that throws closes its socket with 1011 and a log line.
  ASSERT_TRUE(a.write_frame(true, "throw"));
  EXPECT_EQ(a.read(), "");  // the close frame
  auto code = closed.get_future();
  ASSERT_EQ(code.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(code.get(), 1011u);
  EXPECT_EQ(s.wait_log("web-socket handler of /ws/ failed: boom"), 1u);
}

TEST(WebServer, ASlowRouteHoldsUpNoOtherConnectionOfItsThread) {
  Gate gate;
  web::Route slow{"/slow", web::kGet, false, 0, [&](const web::Request& req, web::Response& res) {
                    gate.inside.set_value();
                    gate.opened.wait();
                    res.set_text("slow " + std::string(req.path));
                  }};
  slow.slow = true;
  web::Route fast{"/fast", web::kGet, false, 0,
                  [](const web::Request&, web::Response& res) { res.set_text("fast"); }};
  web::Route thrower{"/throw", web::kGet, false, 0,
                     [](const web::Request&, web::Response&) { throw std::runtime_error("boom"); }};
  thrower.slow = true;
  TestServer s({slow, fast, thrower}, [](web::Config& c) { c.limits.workers = 1; });

  Client a("127.0.0.1", s.http(), false);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.send(get("/slow/x")));
  ASSERT_EQ(gate.inside.get_future().wait_for(kGuard), std::future_status::ready);
  const Answer f = fetch("127.0.0.1", s.http(), false, get("/fast"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "fast");
  gate.open.set_value();
  const Answer l = a.read_answer();
  EXPECT_EQ(l.status, 200);
  EXPECT_EQ(l.body, "slow /slow/x");
  // The connection goes on with its next request.
  ASSERT_TRUE(a.send(get("/fast")));
  EXPECT_EQ(a.read_answer().body, "fast");
  const Answer t = fetch("127.0.0.1", s.http(), false, get("/throw"));
  EXPECT_EQ(t.status, 500);
  EXPECT_EQ(s.wait_log("handler of /throw failed: boom"), 1u);
}

TEST(WebServer, PostRunsOnceOnAWorkerAndStatisticsCount) {
  TestServer s({{"/", web::kGet, false, 0,
                 [](const web::Request&, web::Response& res) { res.set_text("x"); }}});
  std::promise<std::thread::id> ran;
  std::atomic<int> runs{0};
  s.server().post("probe", [&] {
    if (++runs == 1) ran.set_value(std::this_thread::get_id());
  });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  s.server().post("thrower", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(s.wait_log("thrower failed: boom"), 1u);
  EXPECT_EQ(runs.load(), 1);

  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/")).status, 200);
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, "BREW / HTTP/1.1\r\nHost: t\r\n\r\n").status, 405);
  const std::string st = s.server().statistics();
  for (const char* row : {"requests 2\n", "errors 1\n", "accepted 2\n", "sockets 0\n"})
    EXPECT_NE(st.find(row), std::string::npos) << row << " in\n" << st;
  EXPECT_NE(st.find("bytes-received "), std::string::npos);
}

}  // namespace
}  // namespace webtest
