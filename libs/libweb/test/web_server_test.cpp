// The server in the test process against real clients on loopback: bad input, slow and
// idle clients, TLS contexts swapped while connections go on, byte counts, routes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "test_ports.h"
#include "web_files.h"
#include "web_test_env.h"

namespace webtest {
namespace {

using namespace std::chrono_literals;

// Starts a real server inside the test process and checks it from outside with loopback clients:
// statuses, bodies, connection counts, byte counts and the wording of log lines. A test fills a
// route table, gives it to a TestServer, often with a function that adjusts the config, and then
// connects by fetch for a single exchange, by Client for several on one connection, or by a bare
// descriptor where the client has to misbehave. Handlers run on the server's threads, so tests
// that need a fixed order use promises, and state a handler captures by reference has to outlive
// the server.
web::Route route(std::string prefix, uint32_t methods, web::Handler h, bool secure = false) {
  return web::Route{std::move(prefix), methods, secure, 0, std::move(h)};
}

// Answers with the size of the body it got.
web::Route echo_route() {
  // The answer is the length in decimal, so a body of "12345" comes back as "5" and a test can
  // tell that the whole body was read.
  return route("/echo", web::kPost, [](const web::Request& req, web::Response& res) {
    res.set("Content-Type", "text/plain");
    res.set_text(std::to_string(req.body.size()));
  });
}

std::vector<web::Route> rom_routes() {
  std::vector<web::Route> r;
  // The prefix "/" fits any path, yet routes pushed after it, such as "/echo" or "/slow", still
  // get their requests: the tests rely on the more specific prefix winning whatever the order in
  // the table.
  r.push_back(route("/", web::kGet | web::kHead, web::rom_files(rom_files_get(), "/rom")));
  r.push_back(echo_route());
  return r;
}

// Expected bodies come from the files on disk, not from text in the tests, so the pages may change
// without a change here.
std::string rom_file(const char* name) { return read_file(std::string(WEB_TEST_ROM) + "/" + name); }

// ------------------------------------------------------------------------- bad input

// The folder a disk route serves, beside a file it must never give away.
struct DiskFixture {
  TempDir dir;
  // Initialised from dir.path, so dir has to stay declared above it.
  std::string www = dir.path + "/www";
  DiskFixture() {
    std::filesystem::create_directory(www);
    std::ofstream(dir.path + "/secret.txt") << "SECRET-OUTSIDE\n";
    std::ofstream(www + "/ok.txt") << "inside\n";
    // A link that stays inside must still be served with 200, so a server that simply refused all
    // links would fail the test.
    std::filesystem::create_symlink("ok.txt", www + "/in.txt");
    // Three ways out: a relative link, an absolute link, and below them a link to the parent
    // folder, where the last name of the path, secret.txt, is itself a plain file and only an
    // earlier part is a link.
    std::filesystem::create_symlink("../secret.txt", www + "/out");
    std::filesystem::create_symlink(dir.path + "/secret.txt", www + "/abs");
    std::filesystem::create_directory_symlink("..", www + "/outdir");
    // An ordinary open of a FIFO for reading waits until a writer comes, and none does here. A
    // failure aborts because gtest's ASSERT macros cannot be used in a constructor.
    if (mkfifo((www + "/fifo").c_str(), 0600) != 0) abort();
  }
};

// Writes whole pieces of 4096 bytes, hex 1000 in the chunk header, so the size is rounded up to a
// multiple of 4096. For 1 << 20 that makes 256 chunks, then the empty chunk that ends the body.
std::string chunked(size_t bytes) {
  std::string body;
  const std::string piece(4096, 'c');
  for (size_t done = 0; done < bytes; done += piece.size()) body += "1000\r\n" + piece + "\r\n";
  return body + "0\r\n\r\n";
}

TEST(WebServer, BadInputGetsItsStatusAndNothingOutsideIsServed) {
  DiskFixture disk;
  std::vector<web::Route> routes = rom_routes();
  // The prefix goes to the file handler as well as to the route, and refusals are logged without
  // it: "/d/out" appears as "/out" in the lines checked at the end.
  routes.push_back(route("/d/", web::kGet | web::kHead, web::disk_files(disk.www, "/d/")));
  TestServer s(std::move(routes));
  const std::string post = "POST /echo HTTP/1.1\r\nHost: test\r\n";
  // Targets that are malformed or climb by dot segments, plain or escaped, expect 400. Well-formed
  // names that lead to a link out or to a FIFO expect 404, as a missing page would. Size limits
  // differ by place: 20 KiB in a header field is 431, in the target 414, and 1 MiB of body is 413
  // whether its length is announced or chunked.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"header of 20 KiB", get("/a.html", "test", "X-Big: " + std::string(20 * 1024, 'a') + "\r\n"),
       431},
      {"target of 3 KiB", get("/" + std::string(3 * 1024, 'a')), 414},
      {"target of 20 KiB", get("/" + std::string(20 * 1024, 'a')), 414},
      {"body of 1 MiB", post + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'), 413},
      {"chunked body of 1 MiB", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1 << 20),
       413},
      {"/../", get("/../secret.txt"), 400},
      {"/d/../", get("/d/../secret.txt"), 400},
      {"%2e%2e", get("/d/%2e%2e/secret.txt"), 400},
      {"%2f", get("/d/..%2fsecret.txt"), 400},
      {"%5c", get("/d/..%5csecret.txt"), 400},
      {"%00", get("/d/ok.txt%00.html"), 400},
      {"bad escape", get("/d/ok%zz.txt"), 400},
      {"link out of the folder", get("/d/out"), 404},
      {"absolute link out of the folder", get("/d/abs"), 404},
      {"through a folder link out", get("/d/outdir/secret.txt"), 404},
      {"FIFO", get("/d/fifo"), 404},
      {"absolute-form target", "GET http://test/a.html HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"Host that is no host", get("/a.html", "evil.org/x"), 400},
      {"two Host fields", get("/a.html", "test", "Host: other\r\n"), 400},
      {"HTTP/1.1 without Host", "GET /a.html HTTP/1.1\r\n\r\n", 400},
      {"method the route does not take", "DELETE /a.html HTTP/1.1\r\nHost: test\r\n\r\n", 405},
      {"link inside the folder", get("/d/in.txt"), 200},
      {"file inside the folder", get("/d/ok.txt"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so one that the server closes after a refusal does not
    // affect the next.
    Client client("127.0.0.1", s.http(), false);
    ASSERT_TRUE(client.ok());
    // The server may answer before the request is all sent.
    std::thread sender([&] { (void)client.send(c.request); });
    // Reading goes on while the other thread sends: a server that refuses 1 MiB early may stop
    // reading, and a send on this thread could then block before the answer is read. Nothing
    // between the thread's start and its join may return early, since destroying a joinable
    // std::thread ends the process.
    const Answer a = client.read_answer();
    sender.join();
    EXPECT_EQ(a.status, c.status) << a.head;
    // Checked for all cases, so a right status with the wrong body still fails.
    EXPECT_EQ(a.body.find("SECRET-OUTSIDE"), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(a.body, "inside\n");
    }
  }
  EXPECT_GE(s.wait_log("Refused /fifo: not a regular file"), 1u);
  EXPECT_GE(s.wait_log("Refused /out: a link leads out of the folder"), 1u);
  EXPECT_GE(s.wait_log("answered 400: target refused (dot segment)"), 1u);
  // Still serving.
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/a.html")).body, rom_file("a.html"));
}

TEST(WebServer, LinesAClientCausesAreRateLimited) {
  TestServer s(rom_routes());
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(fetch("127.0.0.1", s.http(), false, get("/../x")).status, 400);
  size_t lines = 0;
  for (const auto& l : s.log()) lines += l.find("answered 400") != std::string::npos;
  // Asks only that at least one line was left out, not for an exact rate, so the result does not
  // hang on how fast the 300 requests run.
  EXPECT_LT(lines, static_cast<size_t>(kRequests));
  // The first line of a later second says how many were left out.
  const std::string summary = "lines \"bad request\" left out in 1000 ms";
  const auto end = std::chrono::steady_clock::now() + kGuard;
  // The summary comes with a later bad request, not by itself, so the loop has to go on sending
  // them, one about every 100 ms, until it shows up or the guard runs out.
  while (s.wait_log(summary, 0) == 0 && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(fetch("127.0.0.1", s.http(), false, get("/../x")).status, 400);
    usleep(100000);
  }
  EXPECT_GE(s.wait_log(summary), 1u);
}

// ------------------------------------------------------------------------- slow clients

// Sends a head that never ends, one byte every 20 ms, until the server closes; false when
// the guard ran out first.
bool trickle(int fd) {
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < end) {
    // A failed send means the server has closed or reset the connection, which is the result
    // wanted.
    if (!send_all(fd, "a")) return true;
    pollfd p{fd, POLLIN, 0};
    // The wait of 20 ms sets the pace of the bytes and also notices the server's close at once.
    // Bytes the server sends are read and dropped; only the end of the stream or an error counts.
    if (poll(&p, 1, 20) > 0) {
      char c;
      if (recv(fd, &c, 1, 0) <= 0) return true;
    }
  }
  return false;
}

TEST(WebServer, ByteAtATimeClientIsClosedAtTheHeadPeriodWhileOthersAreServed) {
  TestServer s(rom_routes(),
               [](web::Config& c) { c.periods.head = c.periods.first_head = 2000ms; });
  // The deadline covers the whole head, not the gap between bytes: with a byte every 20 ms, a
  // timer restarted by each byte would never reach 2000 ms.
  auto slow = std::async(std::launch::async, [&] {
    const int fd = connect_to("127.0.0.1", s.http());
    const bool closed = fd >= 0 && send_all(fd, "GET /a.html HTTP/1.1\r\nX-Slow: ") && trickle(fd);
    close(fd);
    return closed;
  });
  // A keep-alive connection's second request has the same deadline.
  auto slow_second = std::async(std::launch::async, [&] {
    Client c("127.0.0.1", s.http(), false);
    if (!c.send(get("/a.html")) || c.read_answer().status != 200) return false;
    return c.send("GET /a.html HTTP/1.1\r\nX-Slow: ") && trickle(c.fd());
  });
  // These overlap with the two slow clients because std::launch::async gives each its own thread.
  // They show that waiting for a slow head does not hold up other connections.
  std::vector<std::future<int>> fast;
  for (int i = 0; i < 100; ++i)
    fast.push_back(std::async(std::launch::async, [&] {
      return fetch("127.0.0.1", s.http(), false, get("/a.html")).status;
    }));
  for (auto& f : fast) EXPECT_EQ(f.get(), 200);
  EXPECT_TRUE(slow.get());
  EXPECT_TRUE(slow_second.get());
  // Both periods are 2000 ms, so only the wording tells which one ended a connection. The text
  // looked for on the next line is not part of this one, so the two counts stay apart.
  EXPECT_EQ(s.wait_log("closed: no first request head within 2000 ms"), 1u);
  EXPECT_EQ(s.wait_log("closed: no request head within 2000 ms"), 1u);
}

TEST(WebServer, StalledClientsAreClosedAfterTheirPeriod) {
  std::vector<web::Route> routes = rom_routes();
  // Has to be more than the kernel's socket buffers take; otherwise the write would finish and
  // nothing would stall.
  constexpr size_t kBig = 10 * 1000 * 1000;
  routes.push_back(route("/big", web::kGet, [](const web::Request&, web::Response& res) {
    res.set_text(std::string(kBig, 'z'));
  }));
  TestServer s(std::move(routes), [](web::Config& c) {
    // Four periods get the same length, and the log lines below tell which kind of stall ended
    // which connection.
    c.periods.progress = c.periods.handshake = c.periods.idle = c.periods.first_head = 1500ms;
  });
  // A client that does not read a 10 MB answer.
  const int reader = connect_to("127.0.0.1", s.http(), 4096);
  ASSERT_TRUE(send_all(reader, get("/big")));
  // A body that stops after 10 of 1000 bytes.
  const int body = connect_to("127.0.0.1", s.http());
  ASSERT_TRUE(
      send_all(body, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n0123456789"));
  // No TLS handshake at all: not a byte sent.
  const int silent = connect_to("127.0.0.1", s.https());
  // Keep-alive, then nothing.
  Client idle("127.0.0.1", s.http(), false);
  ASSERT_TRUE(idle.send(get("/a.html")));
  EXPECT_EQ(idle.read_answer().status, 200);

  // Served while the four other connections are stalled.
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/x.html")).status, 200);
  EXPECT_EQ(s.wait_log("closed: no progress writing an answer within 1500 ms"), 1u);
  EXPECT_EQ(s.wait_log("closed: no progress reading a request body within 1500 ms"), 1u);
  EXPECT_EQ(s.wait_log("closed: nothing sent within 1500 ms"), 1u);
  EXPECT_EQ(s.wait_log("closed: idle for 1500 ms"), 1u);
  std::string got;
  char chunk[65536];
  // The reader may drain its socket only after the log lines above were seen, since reading
  // earlier would let the write make progress. What it gets is the start of the answer, cut short
  // of the 10 MB.
  for (ssize_t n; (n = recv(reader, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, n);
  EXPECT_LT(got.size(), kBig);
  EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_EQ(recv(body, chunk, sizeof chunk, 0), 0);  // closed without an answer
  EXPECT_EQ(recv(silent, chunk, sizeof chunk, 0), 0);
  EXPECT_EQ(idle.read_to_end(), "");
  for (int fd : {reader, body, silent}) close(fd);
  EXPECT_TRUE(s.wait_connections(0));
}

TEST(WebServer, AtTheConnectionLimitTheOldestIdleGivesWay) {
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  // Raises the soft limit to 4096 or to the hard limit if that is lower, and never lowers it. Both
  // ends of a connection live in this process: 1100 client ends and 1024 server ends make 2124
  // descriptors, and 2400 leaves some room.
  r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min<rlim_t>(r.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  ASSERT_GE(r.rlim_cur, 2400u) << "this test needs 2400 descriptors";
  // Long periods: nothing here may end by a period.
  TestServer s(rom_routes(), [](web::Config& c) {
    c.periods.head = c.periods.idle = c.periods.first_head = 600s;
    c.limits.idle_per_address = 100000;
  });
  constexpr size_t kLimit = 1024, kClients = 1100;
  std::vector<int> fds;
  // Connecting one after another makes the index the order of age, which the check of who gave way
  // depends on: 1100 - 1024 = 76, so indexes 0 to 75 must be closed and 76 to 1099 must stay open.
  for (size_t i = 0; i < kClients; ++i) {
    fds.push_back(connect_to("127.0.0.1", s.http()));
    ASSERT_GE(fds.back(), 0);
  }
  // The surplus is closed: exactly kClients - kLimit connections see their end.
  ASSERT_TRUE(s.wait_connections(kLimit));
  size_t closed = 0;
  std::vector<bool> seen(kClients, false);
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (closed < kClients - kLimit && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < kClients; ++i) {
      pollfd p{fds[i], POLLIN, 0};
      // A closed socket stays readable, so seen is tested first to count it once.
      if (!seen[i] && poll(&p, 1, 0) > 0) {
        char c;
        // These clients asked for nothing, so a readable socket has to mean its end and not data.
        EXPECT_LE(recv(fds[i], &c, 1, 0), 0);
        seen[i] = true;
        ++closed;
      }
    }
    usleep(10000);
  }
  EXPECT_EQ(closed, kClients - kLimit);
  // The oldest idle ones gave way, never a newer one.
  for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(seen[i], i < kClients - kLimit) << i;
  EXPECT_EQ(s.server().connections(), kLimit);
  EXPECT_GE(s.wait_log("idle connections give way to new connections (at most 1024"), 1u);
  // One more is served: the oldest idle one makes room for it.
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/a.html")).status, 200);
  for (int fd : fds) close(fd);
  ASSERT_TRUE(s.wait_connections(0));
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/a.html")).status, 200);
}

// ------------------------------------------------------------------------- TLS

std::string s_client(uint16_t port, const std::vector<std::string>& extra) {
  // Output and errors are joined, so callers can search one text wherever the tool prints a line;
  // a failing exit status is added at the end to show up in failure messages.
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port), "-brief"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const Ran r = run(argv);
  return r.out + r.err + (r.status == 0 ? "" : "\nstatus " + std::to_string(r.status));
}

TEST(WebServer, NewContextServesNewConnectionsWhileOpenOnesGoOn) {
  TestServer s(rom_routes());
  // Each of the first two contexts allows one cipher for TLS 1.2 and one for TLS 1.3, so the
  // negotiated name shows which context a connection was made with.
  s.set_context(TestServer::context("ECDHE-RSA-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256"));
  Client kept("127.0.0.1", s.https(), true);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.cipher(), "TLS_AES_128_GCM_SHA256");
  ASSERT_TRUE(kept.send(get("/a.html")));
  EXPECT_EQ(kept.read_answer().body, rom_file("a.html"));

  s.set_context(TestServer::context("ECDHE-RSA-CHACHA20-POLY1305", "TLS_CHACHA20_POLY1305_SHA256"));
  EXPECT_NE(s_client(s.https(), {"-tls1_3"}).find("Ciphersuite: TLS_CHACHA20_POLY1305_SHA256"),
            std::string::npos);
  EXPECT_NE(s_client(s.https(), {"-tls1_2"}).find("Ciphersuite: ECDHE-RSA-CHACHA20-POLY1305"),
            std::string::npos);
  // The connection made before the swap is still usable and keeps its old cipher; only new
  // handshakes see the new context.
  ASSERT_TRUE(kept.send(get("/x.html")));
  EXPECT_EQ(kept.read_answer().body, rom_file("x.html"));
  EXPECT_EQ(kept.cipher(), "TLS_AES_128_GCM_SHA256");

  // TLS 1.1 is refused even by a context that would allow it.
  auto old = TestServer::context("DEFAULT:@SECLEVEL=0", "");
  // The lowered minimum version, and security level 0 on both sides, take away OpenSSL's own
  // grounds to refuse TLS 1.1, so the protocol version alert comes from a floor the server sets.
  SSL_CTX_set_min_proto_version(old.get(), TLS1_VERSION);
  s.set_context(old);
  const std::string tls11 = s_client(s.https(), {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  EXPECT_EQ(tls11.find("CONNECTION ESTABLISHED"), std::string::npos) << tls11;
  EXPECT_NE(tls11.find("alert protocol version"), std::string::npos) << tls11;
  // The same context still accepts TLS 1.2, so the refusal above was about the version and not a
  // context that cannot serve.
  EXPECT_NE(s_client(s.https(), {"-tls1_2"}).find("CONNECTION ESTABLISHED"), std::string::npos);

  // No context: the connection is closed and logged.
  s.set_context(nullptr);
  EXPECT_FALSE(Client("127.0.0.1", s.https(), true).ok());
  EXPECT_GE(s.wait_log("closed: no TLS context"), 1u);
}

TEST(WebServer, EndpointsStopAndStartOneByOne) {
  TestServer s(rom_routes());
  Client kept("127.0.0.1", s.https(), true);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(s.server().stop_endpoint(1), web::Result::kOk);  // IPv4 HTTPS
  EXPECT_LT(connect_to("127.0.0.1", s.https()), 0);
  // The IPv6 HTTPS endpoint has the same port number but is an endpoint of its own, so it goes on
  // when the IPv4 one stops.
  EXPECT_EQ(fetch("::1", s.https(), true, get("/a.html")).status, 200);
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/a.html")).status, 200);
  // Stopping an endpoint ends only its listening; a connection accepted before goes on.
  ASSERT_TRUE(kept.send(get("/a.html")));
  EXPECT_EQ(kept.read_answer().status, 200);
  ASSERT_EQ(s.server().start_endpoint(1), web::Result::kOk);
  EXPECT_EQ(s.server().start_endpoint(1), web::Result::kRunning);
  // The port is the same after a restart, so the address clients know stays valid.
  EXPECT_EQ(s.server().endpoint_port(1), s.https());
  EXPECT_EQ(fetch("127.0.0.1", s.https(), true, get("/a.html")).status, 200);
  EXPECT_EQ(s.server().start_endpoint(7), web::Result::kNoEndpoint);
}

TEST(WebServer, WithoutIpv6EndpointsItServesIpv4AndSaysSo) {
  // A listening IPv6-only socket holds the port on ::, as a host without IPv6 would refuse
  // the endpoint; the IPv4 one shares the port all the same. The port is a reserved one,
  // below the range of outgoing connections, so that no other process takes its IPv4 side.
  const uint16_t port = hvn_test_listen_port();
  ASSERT_NE(port, 0);
  const int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Without this option a socket on :: would normally take the IPv4 side of the port too, and the
  // server's IPv4 endpoint could not bind either.
  ASSERT_EQ(setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  TestServer s(rom_routes(), nullptr, port);
  EXPECT_EQ(s.http(), port);
  EXPECT_GE(s.wait_log("No IPv6 endpoints (address in use): serving IPv4 only"), 1u);
  EXPECT_EQ(s.server().endpoint_port(2), 0);  // no IPv6 endpoint was made
  EXPECT_EQ(fetch("127.0.0.1", port, false, get("/a.html")).status, 200);
  EXPECT_EQ(fetch("127.0.0.1", s.https(), true, get("/a.html")).status, 200);
  close(holder);
}

// ------------------------------------------------------------------------- counts

TEST(WebServer, ByteCountsAreThoseOfTheApplicationStream) {
  // A new server for each round, so the counters start from nothing.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TestServer s(rom_routes());
    // Two requests in one send. The second asks for a close, which is what lets read_to_end
    // return.
    const std::string request =
        "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 11\r\n\r\nhello world" +
        get("/x.html", "test", "Connection: close\r\n");
    std::string answers;
    {
      Client c("127.0.0.1", tls ? s.https() : s.http(), tls);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.send(request));
      answers = c.read_to_end();
    }
    EXPECT_NE(answers.find(rom_file("x.html")), std::string::npos);
    // The counts are compared only once the connection is gone, when nothing can be added any
    // more. They must equal the plain text sizes under TLS too, so handshake and record bytes are
    // not in them.
    ASSERT_TRUE(s.wait_connections(0));
    EXPECT_EQ(s.received(), request.size());
    EXPECT_EQ(s.sent(), answers.size());
  }
}

// ------------------------------------------------------------------------- routes

TEST(WebServer, SecureOnlyRouteRedirectsToTheHttpsPort) {
  for (uint16_t configured : {0, 443}) {
    std::vector<web::Route> routes = rom_routes();
    routes.push_back(
        route("/s/", web::kGet | web::kPost, web::rom_files(rom_files_get(), "/rom", "/s/"), true));
    TestServer s(std::move(routes), [&](web::Config& c) { c.https_port = configured; });
    // With 0 configured the redirect names the port the server really listens on; 443 is the
    // default of https and is left out. So "example.org:8080" becomes "example.org:" plus the
    // HTTPS port, or just "example.org". The client's own port is dropped in both cases.
    const std::string port = configured ? "" : ":" + std::to_string(s.https());
    const struct {
      const char* name;
      std::string request;
      std::string location;
    } cases[] = {
        {"name and port", get("/s/a.html?x=1&y=%20", "example.org:8080"),
         "https://example.org" + port + "/s/a.html?x=1&y=%20"},
        {"IPv6 address", get("/s/a.html", "[::1]:80"), "https://[::1]" + port + "/s/a.html"},
        {"HTTP/1.0 without Host", "GET /s/a.html HTTP/1.0\r\n\r\n",
         "https://127.0.0.1" + port + "/s/a.html"},
        {"a body not read", "POST /s/a.html HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
         "https://h" + port + "/s/a.html"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Answer a = fetch("127.0.0.1", s.http(), false, c.request);
      EXPECT_EQ(a.status, 301);
      EXPECT_EQ(a.header("Location"), c.location);
    }
    // The same route over TLS serves the file instead of redirecting; "/s/" is taken off the path,
    // so "/s/a.html" gives a.html.
    const Answer secure = fetch("127.0.0.1", s.https(), true, get("/s/a.html"));
    EXPECT_EQ(secure.status, 200);
    EXPECT_EQ(secure.body, rom_file("a.html"));
  }
}

TEST(WebServer, HeadContinueAndMethodsOnOneConnection) {
  TestServer s(rom_routes());
  Client c("127.0.0.1", s.http(), false);
  ASSERT_TRUE(c.send("HEAD /x.html HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The argument marks an answer to HEAD: its Content-Length is the size a GET would send, but no
  // body follows, and waiting for one would hang.
  const Answer head = c.read_answer(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(rom_file("x.html").size()));
  // Had the HEAD answer carried a body, this answer would not parse.
  ASSERT_TRUE(c.send(get("/a.html")));
  EXPECT_EQ(c.read_answer().body, rom_file("a.html"));
  ASSERT_TRUE(c.send("POST /a.html HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  const Answer post = c.read_answer();
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
             "Content-Length: 5\r\n\r\n"));
  // The interim answer has to arrive while the body is still unsent; the final answer is read
  // separately after the five bytes.
  EXPECT_EQ(c.read_answer().status, 100);
  ASSERT_TRUE(c.send("12345"));
  const Answer echoed = c.read_answer();
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "5");
  ASSERT_TRUE(c.send(get("/nothing.html")));
  EXPECT_EQ(c.read_answer().status, 404);
  ASSERT_TRUE(c.send(get("/a.html")));
  EXPECT_EQ(c.read_answer().status, 200);
}

TEST(WebServer, RequestKeepsItsRouteTableWhileANewOneIsSet) {
  // A promise can be set only once, so the first table's "/slow" may be requested only once. Both
  // promises are declared before the server because its handler uses them by reference.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<web::Route> first = rom_routes();
  // The handler reads what it holds after the new table is set: it must still exist.
  first.push_back(route("/slow", web::kGet,
                        [&, word = std::string("old")](const web::Request&, web::Response& res) {
                          entered.set_value();
                          released.wait();
                          // The string lives in the handler's closure, which belongs to the old
                          // table; if set_routes destroyed that table at once, this would read a
                          // dead object.
                          res.set_text(word);
                        }));
  TestServer s(std::move(first));
  auto pending = std::async(std::launch::async,
                            [&] { return fetch("127.0.0.1", s.http(), false, get("/slow")).body; });
  // Makes sure the request has matched the old table before the new one is set; otherwise it might
  // be answered "new".
  entered.get_future().wait();
  std::vector<web::Route> second;
  second.push_back(route("/slow", web::kGet,
                         [](const web::Request&, web::Response& res) { res.set_text("new"); }));
  s.server().set_routes(std::move(second));
  release.set_value();
  EXPECT_EQ(pending.get(), "old");
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/slow")).body, "new");
  // The new table replaces the old one as a whole and is not merged into it, so the "/" route is
  // gone.
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/a.html")).status, 404);
  ASSERT_EQ(s.server().routes().size(), 1u);
  EXPECT_EQ(s.server().routes()[0].prefix, "/slow");
}

TEST(WebServer, HandlerThatThrowsGets500AndTheServerGoesOn) {
  std::vector<web::Route> routes = rom_routes();
  routes.push_back(route("/throw", web::kGet, [](const web::Request&, web::Response&) {
    throw std::runtime_error("broken handler");
  }));
  TestServer s(std::move(routes));
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/throw")).status, 500);
  EXPECT_GE(s.wait_log("broken handler"), 1u);
  EXPECT_EQ(fetch("127.0.0.1", s.http(), false, get("/a.html")).status, 200);
}

// ------------------------------------------------------------------------- head checks, sent

// An upload route whose check lets in only requests with "X-Ok: yes"; handled counts the
// requests its handler saw.
struct AdmitFixture {
  TempDir dir;
  // Atomic because the server's threads add to them while the test reads them.
  std::atomic<int> checked{0}, handled{0};
  // Declared last, so it is destroyed first, before the counters and the folder that its handlers
  // use.
  std::unique_ptr<TestServer> s;
  AdmitFixture() {
    web::Route r = route("/up/", web::kPost, [this](const web::Request& req, web::Response& res) {
      ++handled;
      // 99 stands for a request that came without an upload list, so it cannot be taken for a real
      // count of 0 or 1.
      res.set_text(std::to_string(req.uploads ? req.uploads->size() : 99));
    });
    r.upload_folder = dir.path;
    // Returning true lets the request go on to its body and handler; returning false ends it with
    // the answer filled in here. Both a header and the path are tested, so both have to be known
    // when only the head has arrived.
    r.admit = [this](const web::Request& req, web::Response& res) {
      ++checked;
      if (req.header("X-Ok") == "yes" && req.path == "/up/x") return true;
      res.error(403, "Forbidden");
      return false;
    };
    std::vector<web::Route> routes;
    routes.push_back(std::move(r));
    s = std::make_unique<TestServer>(std::move(routes));
  }
  // The length is what the head promises, whatever is sent after it; the test uses this to
  // announce 1000000 bytes and send none.
  static std::string head(const std::string& path, const std::string& extra, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + extra +
           "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
};

TEST(WebServer, AdmitRefusesOnTheHeadBeforeAnyBodyByteIsStored) {
  AdmitFixture f;
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nabc\r\n--B--\r\n";
  // Only the head is sent: the refusal must come without waiting for the promised body.
  for (const auto& [path, extra] : {std::pair<std::string, std::string>{"/up/x", ""},
                                    {"/up/x", "X-Ok: no\r\n"},
                                    {"/up/y", "X-Ok: yes\r\n"}}) {
    SCOPED_TRACE(path + " " + extra);
    Client c("127.0.0.1", f.s->http(), false);
    ASSERT_TRUE(c.send(AdmitFixture::head(path, extra, 1000000)));
    EXPECT_EQ(c.read_answer().status, 403);
    EXPECT_EQ(c.read_to_end(), "");  // closed after the refusal
  }
  EXPECT_EQ(f.checked.load(), 3);
  EXPECT_EQ(f.handled.load(), 0);
  // Has to be checked before the accepted upload below, while an empty folder still proves that
  // the refusals stored nothing.
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path));
  const Answer ok = fetch("127.0.0.1", f.s->http(), false,
                          AdmitFixture::head("/up/x", "X-Ok: yes\r\n", body.size()) + body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1");
  EXPECT_EQ(f.handled.load(), 1);
}

// A file answer whose `sent` reports into a promise.
struct SentFixture {
  TempDir dir;
  std::string file = dir.path + "/big";
  // Can be set once and gives out its future once, so a fixture serves one request for "/f" and
  // result() may be called once.
  std::promise<bool> done;
  std::unique_ptr<TestServer> s;
  explicit SentFixture(size_t bytes, bool throws = false) {
    std::ofstream(file) << std::string(bytes, 'b');
    std::vector<web::Route> routes;
    routes.push_back(
        route("/f", web::kGet, [this, bytes, throws](const web::Request&, web::Response& res) {
          res.set_file(::open(file.c_str(), O_RDONLY | O_CLOEXEC), bytes);
          res.sent = [this](bool complete) { done.set_value(complete); };
          // Throws after both the file and the callback are in place: the callback must still run,
          // with false, although the file is never sent.
          if (throws) throw std::runtime_error("after the answer was filled");
        }));
    s = std::make_unique<TestServer>(std::move(routes));
  }
  bool result() {
    auto fut = done.get_future();
    EXPECT_EQ(fut.wait_for(kGuard), std::future_status::ready);
    return fut.get();
  }
};

TEST(WebServer, SentSaysWhetherTheWholeAnswerWasWritten) {
  {
    SentFixture f(300000);
    const Answer a = fetch("127.0.0.1", f.s->https(), true, get("/f"));
    EXPECT_EQ(a.body.size(), 300000u);
    EXPECT_TRUE(f.result());
  }
  {
    // A client that reads the head of 64 MiB and goes away.
    SentFixture f(64u << 20);
    // 64 MiB is far more than the socket buffers hold, so the server is still writing when this
    // client goes away.
    const int fd = connect_to("127.0.0.1", f.s->http(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/f")));
    char buf[1024];
    // Waits for the first bytes, so the reset comes while the answer is being written and not
    // before the request was handled.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    struct linger l = {1, 0};  // a reset, not an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    EXPECT_FALSE(f.result());
  }
  {
    // An answer the server never writes (its handler failed after filling it).
    SentFixture f(10, true);
    // The client does get a complete 500, but the callback belongs to the file answer that was
    // dropped, so it reports false.
    EXPECT_EQ(fetch("127.0.0.1", f.s->http(), false, get("/f")).status, 500);
    EXPECT_FALSE(f.result());
  }
}

}  // namespace
}  // namespace webtest
