// The QAXI server against real TLS clients on loopback: framing in both directions, the
// writer's repairs, TLS versions and suites, certificates, clients that misbehave, secrets in
// the log, the internal connection and the task's start and stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "nh.h"
#include "qcnf_cipher.h"
#include "qcnf_core.h"
#include "qcnf_pp.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "stat.h"
#include "vni.h"
#include "vni_connection.h"
#include "vni_network.h"
#include "vni_signal.h"
#include "vni_task.h"
#include "vni_test_env.h"
#include "vni_writer.h"

using namespace vni_test;
using Sig = std::unique_ptr<void, DossSignalDeleter>;

namespace {

std::string req(const std::string& text) { return text + '\0'; }
std::string ans(const std::string& text) { return text + std::string("\n\0", 2); }

// The test's request handler: "Echo" answers its attributes and text, "EchoEvent" also
// sends them as an event first, "Big" answers "size" bytes and sends "events" events of that
// size, "Flood" sends such events to the client whose peer port is "port"; any other request
// gets the generic answer.
Vni::Answer test_handler(Vni::ClientConnection& c, std::unique_ptr<pugi::xml_document> request) {
  const pugi::xml_node root = request->document_element();
  const std::string name = root.name();
  Vni::Answer a;
  a.doc = std::make_unique<pugi::xml_document>();
  pugi::xml_node r = a.doc->append_child((name + "Resp").c_str());
  if (name == "Echo" || name == "EchoEvent") {
    for (const pugi::xml_attribute at : root.attributes())
      r.append_attribute(at.name()) = at.value();
    if (*root.child_value()) r.text() = root.child_value();
    if (name == "EchoEvent") {
      pugi::xml_document ev;
      ev.append_copy(r).set_name("EchoEvt");
      c.SendEvent(ev);
    }
    return a;
  }
  if (name == "Big" || name == "Flood") {
    const std::string data(root.attribute("size").as_uint(), 'x');
    pugi::xml_document ev;
    ev.append_child("BigEvt").append_attribute("data") = data.c_str();
    Vni::ClientConnection* target = &c;
    if (name == "Flood")
      vni_state.net->ForEach([&](Vni::ClientConnection* o) {
        if (o->port() == root.attribute("port").as_int()) target = o;
      });
    for (unsigned i = 0; i < root.attribute("events").as_uint(); ++i) target->SendEvent(ev);
    if (name == "Big") {
      if (root.attribute("seq")) r.append_attribute("seq") = root.attribute("seq").value();
      r.append_attribute("data") = data.c_str();
    }
    return a;
  }
  return Vni::GenericAnswer(c, std::move(request));
}

class Handler {
 public:
  Handler() { Vni::SetRequestHandler(test_handler); }
  ~Handler() { Vni::SetRequestHandler(nullptr); }
};

// xmllint's verdict on one document.
bool well_formed(const std::string& doc, std::string* why) {
  const std::string path = hvn::settings::path("/xmllint.xml");
  std::ofstream(path, std::ios::binary) << doc;
  return run({"xmllint", "--noout", path}, why) == 0;
}

// Waits until the server holds no client connection.
bool no_connections() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (std::chrono::steady_clock::now() < until) {
    size_t n;
    {
      VniLock lock;
      n = vni_state.net->Count();
    }
    if (n == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- the writer

TEST(VniWriter, RepairsWhatXmlAndUtf8DoNotAllow) {
  struct Case {
    const char* what;
    std::string in, out;
    size_t controls, invalid;
  };
  const Case cases[] = {
      {"clean text stays", "<a b=\"x&#09;y&#10;\">\tz\u00e9\U0001F600</a>",
       "<a b=\"x&#09;y&#10;\">\tz\u00e9\U0001F600</a>", 0, 0},
      {"references of control characters", "<a b=\"&#31;&#01;&#13;\"/>",
       "<a b=\"0x1f;0x01;&#13;\"/>", 2, 0},
      {"raw control characters", std::string("<a>x\x1f\x7fy\x0b</a>"), "<a>x0x1f;\x7fy0x0b;</a>", 2,
       0},
      {"bytes that are no UTF-8", "<a>\xff\xc3(\xe2\x82</a>",
       "<a>\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD</a>", 0, 4},
      {"characters XML leaves out", "<a>\xEF\xBF\xBE\xEF\xBF\xBF</a>",
       "<a>\xEF\xBF\xBD\xEF\xBF\xBD</a>", 0, 2},
      {"a surrogate and an over-long form", "<a>\xED\xA0\x80\xC0\xAF</a>",
       "<a>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</a>", 0, 5},
      {"a character cut at the end", "<a/>\xe2\x82", "<a/>\xEF\xBF\xBD\xEF\xBF\xBD", 0, 2},
      {"a reference that is no control character", "&#32;&#9;&#x1f;&#3", "&#32;&#9;&#x1f;&#3", 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string t = c.in;
    const Vni::Repairs r = Vni::RepairText(t);
    EXPECT_EQ(t, c.out);
    EXPECT_EQ(r.controls, c.controls);
    EXPECT_EQ(r.invalid, c.invalid);
  }
}

// ---------------------------------------------------------------- framing

// Requests are cut at NUL or at the end marker and answered in order; every answer and event
// is UTF-8 XML that xmllint accepts, ended by LF NUL.
TEST(VniFraming, RequestsAreCutAndAnswersAndEventsAreCleanXml) {
  Handler handler;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;  // each one TLS record, so one read of the server
    std::vector<std::string> answers;
  };
  std::vector<std::string> bytewise;
  for (char ch : req("<Echo a=\"3\"/>")) bytewise.push_back(std::string(1, ch));
  const Case cases[] = {
      {"two documents in one chunk",
       {req("<Echo a=\"1\"/>") + req("<Echo a=\"2\"/>")},
       {ans("<EchoResp a=\"1\"/>"), ans("<EchoResp a=\"2\"/>")}},
      {"one document byte by byte", bytewise, {ans("<EchoResp a=\"3\"/>")}},
      {"the end marker, and the rest of its chunk dropped",
       {"<Echo a=\"4\"/>###RequestEnd###NULL<Echo a=\"5\"/>" + std::string(1, '\0'),
        req("<Echo a=\"6\"/>")},
       {ans("<EchoResp a=\"4\"/>"), ans("<EchoResp a=\"6\"/>")}},
      {"a document split over chunks",
       {"<Echo a", "=\"7\"/", ">", std::string(1, '\0')},
       {ans("<EchoResp a=\"7\"/>")}},
      {"a tab and a line feed in an attribute are kept",
       {req("<Echo a=\"x\ty\nz\"/>")},
       {ans("<EchoResp a=\"x&#09;y&#10;z\"/>")}},
      {"a control character in an answer",
       {req("<Echo a=\"x&#x1f;y\">t&#1;</Echo>")},
       {ans("<EchoResp a=\"x0x1f;y\">t0x01;</EchoResp>")}},
      {"a control character in an event",
       {req("<EchoEvent a=\"x&#x1f;y\"/>")},
       {ans("<EchoEvt a=\"x0x1f;y\"/>"), ans("<EchoEventResp a=\"x0x1f;y\"/>")}},
      {"bytes that are not UTF-8",
       {req("<Echo a=\"x\xff\xfey\"/>")},
       {ans("<EchoResp a=\"x\xEF\xBF\xBD\xEF\xBF\xBDy\"/>")}},
      {"the generic answer",
       {req("<Nothing seq=\"12\" x=\"1\"/>")},
       {ans("<NothingResp seq=\"12\" errCode=\"EInval\" bad=\"Nothing\"/>")}},
      // A name that is no XML name is not echoed (no U+FFFD for bytes that are no UTF-8).
      {"a generic answer to a name that is no UTF-8",
       {req("<N\xff seq=\"1\"/>")},
       {ans("<Resp seq=\"1\" errCode=\"EInval\" errText=\"Invalid request name\"/>")}},
      {"a generic answer to a name with a character no name may hold",
       {req("<N\xC3\x97 seq=\"2\"/>")},
       {ans("<Resp seq=\"2\" errCode=\"EInval\" errText=\"Invalid request name\"/>")}},
      {"a generic answer to a name of other letters",
       {req("<N\xC3\xA4me/>")},
       {ans("<N\xC3\xA4meResp errCode=\"EInval\" bad=\"N\xC3\xA4me\"/>")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    ASSERT_TRUE(client.ok());
    for (const std::string& chunk : c.chunks) ASSERT_TRUE(client.Write(chunk));
    for (const std::string& expected : c.answers) {
      const std::string got = client.Read();
      EXPECT_EQ(got, expected);
      ASSERT_GE(got.size(), 2u);
      std::string why;
      EXPECT_TRUE(well_formed(got.substr(0, got.size() - 2), &why)) << why;
    }
  }
  EXPECT_TRUE(wait_log("Invalid characters found in event - corrected: 1 control character(s)"));
}

// The pause after a changing request holds back only that client; its held requests go on
// once the pause is over.
TEST(VniFraming, PauseAfterAChangingRequestHoldsOnlyItsClient) {
  Handler handler;
  {
    Settings s({{"HVN_DURATIONS", "qaxi_change_pause=600000"}});
    Client a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.Write(req("<Echo a=\"1\"/>") + req("<Ping/>")));
    EXPECT_EQ(a.Read(), ans("<EchoResp a=\"1\"/>"));
    EXPECT_TRUE(b.Works()) << "another client is answered while the first one waits";
    EXPECT_EQ(a.Read(200), "") << "the request after a changing one waits";
  }
  Client a;
  ASSERT_TRUE(a.Write(req("<Echo a=\"1\"/>") + req("<Echo a=\"2\"/>") + req("<Ping/>")));
  EXPECT_EQ(a.Read(), ans("<EchoResp a=\"1\"/>"));
  EXPECT_EQ(a.Read(), ans("<EchoResp a=\"2\"/>"));
  EXPECT_EQ(a.Read(), ans("<PingResp errCode=\"EInval\" bad=\"Ping\"/>"));
  // Short pauses end between the socket task's looks: each held request still goes on.
  Settings s({{"HVN_DURATIONS", "qaxi_change_pause=1"}});
  std::string many;
  for (int i = 0; i < 300; ++i) many += req("<Echo a=\"" + std::to_string(i) + "\"/>");
  ASSERT_TRUE(a.Write(many));
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(a.Read(), ans("<EchoResp a=\"" + std::to_string(i) + "\"/>"));
}

// Which task answered: "Ping" and "Limits" answer with it, "Block" holds the QAXI task
// until released.
struct TaskProbe {
  static Vni::Answer handle(Vni::ClientConnection&, std::unique_ptr<pugi::xml_document> request) {
    const pugi::xml_node root = request->document_element();
    const std::string name = root.name();
    if (name == "Block") {
      blocked.store(true);
      while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Vni::Answer a;
    a.doc = std::make_unique<pugi::xml_document>();
    pugi::xml_node r = a.doc->append_child((name + "Resp").c_str());
    r.append_attribute("seq") = root.attribute("seq").value();
    r.append_attribute("task") = XtGetOwnName();
    return a;
  }
  TaskProbe() {
    blocked.store(false);
    released.store(false);
    Vni::SetRequestHandler(handle);
  }
  ~TaskProbe() {
    released.store(true);
    Vni::SetRequestHandler(nullptr);
  }
  static inline std::atomic<bool> blocked{false}, released{false};
};

// A quick request of a client reaches an idle QAXI task's work without waking it: the socket
// task answers it. One a client a round, never ahead of work the QAXI task has queued or in
// hand, and every answer in its order.
TEST(VniFraming, QuickRequestsOfAnIdleServerAreAnsweredByTheSocketTask) {
  TaskProbe probe;
  Client a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  // Something else the QAXI task is woken for (a timer, a change) may take its turn: a later
  // round finds it idle.
  std::string task;
  for (int i = 0; i < 50 && task != "QAXIsock"; ++i) {
    ASSERT_TRUE(a.Write(req("<Ping seq=\"" + std::to_string(i) + "\"/>")));
    const std::string got = a.Read();
    ASSERT_EQ(got.rfind("<PingResp seq=\"" + std::to_string(i) + "\" task=\"", 0), 0u) << got;
    task = got.substr(got.find("task=\"") + 6, got.rfind('"') - got.find("task=\"") - 6);
  }
  EXPECT_EQ(task, "QAXIsock");
  // Sent together: the first in place, the next through the QAXI task, all in order.
  ASSERT_TRUE(a.Write(req("<Ping seq=\"1\"/>") + req("<Limits seq=\"2\"/>") +
                      req("<Echo seq=\"3\"/>") + req("<Ping seq=\"4\"/>")));
  const char* const names[] = {"Ping", "Limits", "Echo", "Ping"};
  std::string tasks[4];
  for (int i = 0; i < 4; ++i) {
    const std::string got = a.Read();
    const std::string head = std::string("<") + names[i] + "Resp seq=\"" + std::to_string(i + 1);
    EXPECT_EQ(got.rfind(head, 0), 0u) << got;
    const size_t at = got.find("task=\"") + 6;
    tasks[i] = got.substr(at, got.find('"', at) - at);
  }
  EXPECT_FALSE(tasks[0] == "QAXIsock" && tasks[1] == "QAXIsock") << "one a round";
  EXPECT_EQ(tasks[2], "QAXI") << "not a quick request";
  // While the QAXI task holds another client's request, a Ping waits in its queue.
  ASSERT_TRUE(b.Write(req("<Block seq=\"5\"/>")));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (!TaskProbe::blocked.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(TaskProbe::blocked.load());
  ASSERT_TRUE(a.Write(req("<Ping seq=\"6\"/>")));
  while (XqGetCount(vni_queue) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TaskProbe::released.store(true);
  EXPECT_EQ(b.Read(), ans("<BlockResp seq=\"5\" task=\"QAXI\"/>"));
  EXPECT_EQ(a.Read(), ans("<PingResp seq=\"6\" task=\"QAXI\"/>"));
}

// A request may be as long as the setting; one byte more without its NUL closes the client.
TEST(VniFraming, RequestUpToItsLimitIsTakenOneByteMoreCloses) {
  Handler handler;
  Settings s({{"HVN_QAXI_MAX_REQUEST", "98304"}});
  const std::string head = "<Echo a=\"";
  const std::string tail = "\"/>";
  const std::string full = head + std::string(98304 - head.size() - tail.size(), 'v') + tail;
  ASSERT_EQ(full.size(), 98304u);
  Client good;
  ASSERT_TRUE(good.Write(req(full)));
  EXPECT_EQ(good.Read().size(), full.size() + 4 + 2);
  clear_log();
  Client bad;
  ASSERT_TRUE(bad.Write(full + "v"));
  EXPECT_TRUE(bad.WaitClosed());
  EXPECT_TRUE(wait_log("request too large"));
}

// ---------------------------------------------------------------- TLS

TEST(VniTls, VersionsAndSuitesOfTheSecurityLevel) {
  refresh_tls();
  struct Case {
    const char* what;
    std::string host;
    std::vector<std::string> options;
    bool connects;
    const char* server_says;  // the reason in the server's log when it refused
  };
  const Case cases[] = {
      {"TLS 1.2 over IPv4", "127.0.0.1", {"-tls1_2"}, true, nullptr},
      {"TLS 1.3 over IPv4", "127.0.0.1", {"-tls1_3"}, true, nullptr},
      {"TLS 1.2 over IPv6", "[::1]", {"-tls1_2"}, true, nullptr},
      {"TLS 1.3 over IPv6", "[::1]", {"-tls1_3"}, true, nullptr},
      {"TLS 1.1",
       "127.0.0.1",
       {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
       false,
       "unsupported protocol"},
      {"a suite outside the level",
       "127.0.0.1",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"},
       false,
       "no shared cipher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    std::string out;
    EXPECT_EQ(s_client(c.host, c.options, &out), c.connects) << out;
    if (c.server_says) {
      EXPECT_TRUE(wait_log(c.server_says));
    }
  }
}

// With a TLS 1.3 list that is empty, a client of TLS 1.3 only is refused and one of TLS 1.2
// is served; the store's change reaches the server by its notification.
TEST(VniTls, EmptyTls13ListRefusesATls13OnlyClient) {
  QaxiLevel level(SPY_FUNC);
  refresh_tls();
  const int security = qcnf_get_security_level();
  const auto apply = [&](QcnfCipherSuites_t cs) {
    clear_log();
    ASSERT_EQ(qcnf_set_cipher_suites_list(security, &cs, nullptr), RV_OK);
    ASSERT_TRUE(wait_log("RefreshSslCtx(bFallback=0)"));
    ASSERT_TRUE(wait_log("TLS ciphers:"));
  };
  char list[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
  apply({0, 2, list});
  std::string out;
  EXPECT_FALSE(s_client("127.0.0.1", {"-tls1_3"}, &out)) << out;
  EXPECT_TRUE(s_client("127.0.0.1", {"-tls1_2"}, &out)) << out;
  apply({1, 0, nullptr});
  EXPECT_TRUE(s_client("127.0.0.1", {"-tls1_3"}, &out)) << out;
}

TEST(VniTls, KeyWithPassPhraseLoadsAndAWrongOneLeavesNoContext) {
  struct Case {
    const char* what;
    std::string folder;
    std::string pass_file;  // empty: none
    bool connects;
  };
  const std::string wrong = hvn::settings::path("/wrong-pass.txt");
  std::ofstream(wrong) << "not the pass phrase\n";
  const Case cases[] = {
      {"the key's pass phrase", certs("passphrase"), pass_file(), true},
      {"a wrong pass phrase", certs("passphrase"), wrong, false},
      {"no pass phrase", certs("passphrase"), "", false},
      {"no cacert.pem", certs("nocacert"), "", false},
      {"back to the good folder", certs("good"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s({{"Vane_CertificatePath", c.folder.c_str()},
                {"HVN_QAXI_KEY_PASSFILE", c.pass_file.empty() ? nullptr : c.pass_file.c_str()}});
    refresh_tls();
    clear_log();
    std::string out;
    EXPECT_EQ(s_client("127.0.0.1", {}, &out), c.connects) << out;
    if (!c.connects) {
      EXPECT_TRUE(wait_log("Missing SSL context!"));
      Client client;
      EXPECT_FALSE(client.ok()) << "each connection is closed";
    }
  }
  refresh_tls();
  EXPECT_TRUE(logs_with("qaxi test pass phrase").empty());
}

// ---------------------------------------------------------------- clients that misbehave

// Each bad client is closed with its line while the process goes on and another client is
// served.
TEST(VniBadClients, EachIsClosedWithItsLineWhileOthersAreServed) {
  Handler handler;
  QaxiLevel level(SPY_NORMAL);
  ASSERT_TRUE(no_connections());
  using Other = std::function<void()>;  // another client, from an address of its own, is served
  using Bad = std::unique_ptr<Client>;
  struct Case {
    const char* what;
    const char* durations;  // HVN_DURATIONS of the case
    const char* line;
    std::function<Bad(const char* src, const Other& other)> run;
  };
  const Case cases[] = {
      {"malformed XML", nullptr,
       "ProcessReceivedMsg: Failed to parse request: Start-end tags mismatch",
       [](const char* src, const Other& other) {
         auto c = std::make_unique<Client>(Client::Options{.source = src});
         other();
         EXPECT_TRUE(c->Write(req("<a><b></a>")));
         return c;
       }},
      {"a request of 96 KiB and one byte", nullptr, "request too large",
       [](const char* src, const Other& other) {
         auto c = std::make_unique<Client>(Client::Options{.source = src});
         EXPECT_TRUE(c->Write(std::string(98304, 'x')));
         other();
         EXPECT_TRUE(c->Write("y"));
         return c;
       }},
      {"silence", "qaxi_login_idle=3000", "because of elapsed client inactivity timer",
       [](const char* src, const Other& other) {
         auto c = std::make_unique<Client>(Client::Options{.source = src});
         other();
         return c;
       }},
      {"a byte a second, never a whole request", "qaxi_login_idle=3000",
       "because of elapsed client inactivity timer",
       [](const char* src, const Other& other) {
         auto c = std::make_unique<Client>(Client::Options{.source = src});
         other();
         while (!wait_log("because of elapsed client inactivity timer", 300) &&
                c->TryWrite("<") > 0) {
         }
         return c;
       }},
      {"the fifth from one address: the oldest of its four gives way", nullptr,
       "4 from that address, at most 4)",
       [](const char* src, const Other& other) {
         std::vector<Bad> four;
         for (int i = 0; i < 4; ++i) {
           four.push_back(std::make_unique<Client>(Client::Options{.source = src}));
           EXPECT_TRUE(four.back()->Works());
         }
         Client fifth(Client::Options{.source = src});
         EXPECT_TRUE(fifth.Works()) << "the newest is served";
         for (size_t i = 1; i < four.size(); ++i) EXPECT_TRUE(four[i]->Works());
         other();
         return std::move(four.front());
       }},
      {"the 33rd in all: the oldest of all gives way", nullptr,
       "give way to newer ones (32 in all, at most 32;",
       [](const char* src, const Other& other) {
         std::vector<Bad> all;
         for (int i = 0; i < 32; ++i) {
           const std::string a = "127.0.1." + std::to_string(10 + i / 4);
           all.push_back(std::make_unique<Client>(Client::Options{.source = a.c_str()}));
           EXPECT_TRUE(all.back()->ok());
         }
         Client last(Client::Options{.source = src});
         EXPECT_TRUE(last.Works()) << "the newest is served";
         EXPECT_TRUE(all.back()->Works());
         other();
         return std::move(all.front());
       }},
      {"a TCP connection that never starts its TLS handshake", "qaxi_tls_handshake=1500",
       "closed without a TLS handshake within 1500 ms",
       [](const char* src, const Other& other) {
         auto c = std::make_unique<Client>(Client::Options{.source = src, .handshake = false});
         other();
         return c;
       }},
      {"a client that is answered but never logs in", "qaxi_login_deadline=2500",
       "closed without a login within 2500 ms",
       [](const char* src, const Other& other) {
         auto c = std::make_unique<Client>(Client::Options{.source = src});
         other();
         // Answers keep its inactivity timer going; the login deadline does not move.
         while (!wait_log("closed without a login", 200) && c->Works()) {
         }
         return c;
       }},
      {"one that never reads", nullptr, "too much data left to sent",
       [](const char* src, const Other& other) {
         auto c = std::make_unique<Client>(Client::Options{.source = src, .rcvbuf = 4096});
         // Its answers pile up unsent (once the kernel holds no more of them): the request
         // that came with one is held unparsed, and the server stops reading.
         const char* held = "bytes of output not yet taken by the client";
         for (int i = 0; i < 200 && !wait_log(held, 100); ++i)
           EXPECT_TRUE(c->Write(req("<Big size=\"262144\"/>") + req("<Ping/>")));
         EXPECT_TRUE(wait_log(held));
         EXPECT_TRUE(wait_log("reading paused"));
         // Its further requests stay unread: TCP holds it back.
         std::string pings;
         while (pings.size() < 16000) pings += req("<Ping/>");
         size_t sent = 0;
         int n;
         while ((n = c->TryWrite(pings)) > 0 && sent < (256u << 20)) sent += static_cast<size_t>(n);
         EXPECT_EQ(n, 0) << "the client is held back after " << sent << " bytes";
         // Events for it pile up beyond what may wait for it.
         Client flood(Client::Options{.source = "127.0.0.201"});
         EXPECT_TRUE(flood.Write(req("<Flood size=\"65536\" events=\"400\" port=\"" +
                                     std::to_string(c->LocalPort()) + "\"/>")));
         EXPECT_EQ(flood.Read(), ans("<FloodResp/>"));
         other();
         return c;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s({{"HVN_DURATIONS", c.durations}});
    clear_log();
    const std::string src = "127.0.0." + std::to_string(10 + n++);
    const Other other = [] {
      Client o(Client::Options{.source = "127.0.0.200"});
      EXPECT_TRUE(o.Works()) << "another client is served";
    };
    Bad bad = c.run(src.c_str(), other);
    ASSERT_TRUE(bad);
    EXPECT_TRUE(wait_log(c.line)) << c.line;
    EXPECT_TRUE(bad->WaitClosed());
    bad.reset();
    EXPECT_TRUE(no_connections());
  }
}

// A client that writes many requests with large answers and reads only afterwards is held
// back by TCP, never cut: one request at a time is answered, and none while its answers wait
// unread, so what waits for it stays far below the output limit however much it asked for.
// Another client is served meanwhile.
TEST(VniBacklog, AClientThatReadsLateIsHeldBackAndGetsEveryAnswerInOrder) {
  Handler handler;
  QaxiLevel level(SPY_NORMAL);
  clear_log();
  constexpr int kRequests = 40;  // 10 MiB of answers: five times the output limit
  Client late(Client::Options{.rcvbuf = 4096});
  ASSERT_TRUE(late.ok());
  std::string requests;
  for (int i = 0; i < kRequests; ++i)
    requests += req("<Big size=\"262144\" seq=\"" + std::to_string(i) + "\"/>");
  ASSERT_TRUE(late.Write(requests));
  EXPECT_TRUE(wait_log("bytes of output not yet taken by the client"));
  EXPECT_TRUE(wait_log("reading paused"));
  {
    Client other;
    EXPECT_TRUE(other.Works()) << "another client is served";
  }
  for (int i = 0; i < kRequests; ++i) {
    const std::string got = late.Read();
    const std::string head = "<BigResp seq=\"" + std::to_string(i) + "\" data=\"xxxx";
    ASSERT_EQ(got.compare(0, head.size(), head), 0) << got.substr(0, 60);
    EXPECT_EQ(got.size(), head.size() - 4 + 262144 + ans("\"/>").size()) << i;
  }
  EXPECT_TRUE(late.Works());
  EXPECT_FALSE(wait_log("too much data left", 0));
}

// ---------------------------------------------------------------- secrets

// The password word of a console "lograw" line, wherever the line stands (a "cmd" attribute of
// a request, a refused console line), is masked; everything else stays as it was.
TEST(VniSecrets, ConsoleLograwPasswordIsMasked) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"qaxi lograw admin S3cret on", "qaxi lograw admin ***** on"},
      {"<RequestConsoleCmd cmd=\"qaxi lograw admin S3cret on\"/>",
       "<RequestConsoleCmd cmd=\"qaxi lograw admin ***** on\"/>"},
      {"<RequestConsoleCmd cmd='qaxi  lograw\tadmin  pw'/>",
       "<RequestConsoleCmd cmd='qaxi  lograw\tadmin  *****'/>"},
      {"qaxi lograw off", "qaxi lograw off"},
      {"qaxi lograw", "qaxi lograw"},
      {"qaxi lograwx a b", "qaxi lograwx a b"},  // no blank after the word: not the sub-command
      {"ds dump", "ds dump"},
      {"lograw a b on; lograw c d on", "lograw a ***** on; lograw c ***** on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Vni::vniMaskConsolePassword(c.text), c.masked);
    EXPECT_EQ(Vni::vniMask(c.text, strlen(c.text)), c.masked);
  }
}

// No value of a secret attribute, in whatever element, reaches a log line: request and
// answer traces, a request that cannot be parsed, the close lines.
TEST(VniSecrets, NoSecretValueInAnyLogLine) {
  Handler handler;
  QaxiLevel level(SPY_INFO);
  clear_log();
  const std::string secrets =
      " username=\"visible\" oldPassword=\"S3cr3t-a\" sipPw=\"S3cr3t-b\" pin=\"S3cr3t-c\" "
      "keyLockPin=\"S3cr3t-d\""
      " credentialPw=\"S3cr3t-e\" serviceAuthPassword='S3cr3t-f' privateKeyPassword=\"S3cr3t-g\""
      " ac=\"S3cr3t-h\" uak=\"S3cr3t-i\" key=\"S3cr3t-j\" psk=\"S3cr3t-k\" wepKey=\"S3cr3t-l\""
      " radiusSecret = \"S3cr3t-m\"";
  {
    Client c;
    ASSERT_TRUE(c.Write(req("<Open username=\"visible\" password=\"S3cr3t-0\"/>")));
    EXPECT_NE(c.Read().find("OpenResp"), std::string::npos);
    ASSERT_TRUE(c.Write(req("<Echo" + secrets + "><user password=\"S3cr3t-1\"/></Echo>")));
    EXPECT_NE(c.Read().find("S3cr3t-a"), std::string::npos) << "the client gets its answer whole";
    ASSERT_TRUE(c.Write(req("<SetPPUser><user" + secrets + "/></SetPPUser>")));
    EXPECT_NE(c.Read().find("SetPPUserResp"), std::string::npos);
  }  // the client closes: the close line shows the last texts
  EXPECT_TRUE(wait_log("Remote host closed connection"));
  {
    Client c;
    ASSERT_TRUE(c.Write(req("<Bad" + secrets + " password=\"S3cr3t-2\"><unclosed>")));
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_TRUE(wait_log("Failed to parse request"));
  Sig answer;
  {
    XqId_t q = nullptr;
    ASSERT_EQ(XqCreateNamed("VNIS", 0, &q, 0), KXP_OK);
    const std::string text = "<Open username=\"visible\" password=\"S3cr3t-3\"" + secrets + "/>";
    dossSendSignal(vni_queue, vni_alloc_xml_sig(VNI_RECV_XML_SIG_REQ, q, text.data(), text.size()));
    answer.reset(dossReceiveSignalTimeout(kWait, q));
    ASSERT_TRUE(answer);
  }
  EXPECT_TRUE(no_connections());
  const std::vector<std::string> lines = logs_with("QAXI");
  for (const std::string& l : lines) EXPECT_EQ(l.find("S3cr3t"), std::string::npos) << l;
  EXPECT_FALSE(
      logs_with("Last rcv: Request <SetPPUser><user username=\"visible\" oldPassword=\"*****\"")
          .empty());
  EXPECT_FALSE(logs_with("serviceAuthPassword='*****'").empty());
  EXPECT_FALSE(logs_with("username=\"visible\"").empty()) << "only secrets are masked";
}

// ---------------------------------------------------------------- the internal connection

TEST(VniInternal, XmlRequestIsAnsweredOnTheCallersQueue) {
  Handler handler;
  XqId_t q = nullptr;
  ASSERT_EQ(XqCreateNamed("VNII", 0, &q, 0), KXP_OK);
  struct Case {
    const char* what;
    std::string text;
    const char* answer;  // nullptr: none
  };
  const Case cases[] = {
      {"an answer with its line feed", "<Echo a=\"1\" b=\"x&#x1f;\"/> ",
       "<EchoResp a=\"1\" b=\"x0x1f;\"/>\n"},
      {"the generic answer", "<Ping seq=\"4\"/>",
       "<PingResp seq=\"4\" errCode=\"EInval\" bad=\"Ping\"/>\n"},
      {"a text that is no XML", "<Echo", nullptr},
      {"an empty text", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dossSendSignal(vni_queue,
                   vni_alloc_xml_sig(VNI_RECV_XML_SIG_REQ, q, c.text.data(), c.text.size()));
    Sig a(dossReceiveSignalTimeout(c.answer ? kWait : 500, q));
    if (!c.answer) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(dossSignalNo(a.get()), VNI_RECV_XML_SIG_RSP);
    const auto* x = static_cast<const VniXmlSig_t*>(a.get());
    EXPECT_EQ(x->queue, q);
    EXPECT_EQ(std::string(x->text, vni_xml_sig_length(x)), c.answer);
  }
}

// ---------------------------------------------------------------- start and stop

// A console stop sends no acknowledgement and leaves the clients; requests are dropped
// while stopped; the supervisor's stop is acknowledged then; a start makes it serve again,
// with the one socket task it has.
TEST(VniTask, ConsoleStopSupervisorStopAndRestart) {
  Handler handler;
  QaxiLevel level(SPY_FUNC);
  HvnTestInbox main;
  main.drop(hvn_main_queue);
  const XtId_t sock_task = vni_state.sock_task;
  const int tasks = kxp_task_count();
  Client c;
  ASSERT_TRUE(c.Works());
  clear_log();
  dossSendSignal(vni_queue, dossAllocSignalInit(8, VNI_TERMINATE, 0));
  ASSERT_TRUE(wait_log("vniStop()"));
  {
    // A change NH queued before the stop arrives after it: a normal event, not a warning
    // (the Ping behind it is one, and is logged at that level).
    QaxiLevel minor(SPY_MINOR);
    dossSendSignal(vni_queue, dossAllocSignalInit(sizeof(VniChangeSig_t), VNI_NH_MODIFY_IND, 0));
    ASSERT_TRUE(c.Write(req("<Ping/>")));
    EXPECT_TRUE(wait_log("Signal received while task not started or stopped! sigNo=E17"));
    EXPECT_EQ(count_log("sigNo=E1E"), 0);
  }
  EXPECT_FALSE(main.take(hvn_main_queue, HVN_TERM_ACK, 0)) << "a console stop is not acknowledged";

  auto* term = dossAllocSig<HvnSignalHeader_t>(HVN_TERM);
  term->queue = hvn_main_queue;
  dossSendSignal(vni_queue, term);
  EXPECT_TRUE(main.take(hvn_main_queue, HVN_TERM_ACK, kWait));
  EXPECT_EQ(count_log("sending HVN_TERM_ACK signal to MAIN"), 1);

  for (int round = 0; round < 2; ++round) {
    auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
    init->header.queue = hvn_main_queue;
    init->qaxis_port = port();
    dossSendSignal(vni_queue, init);
    EXPECT_TRUE(main.take(hvn_main_queue, HVN_INIT_ACK, kWait));
  }
  EXPECT_TRUE(c.Works()) << "the client stayed and is served again";
  Client d;
  EXPECT_TRUE(d.Works());
  EXPECT_EQ(vni_state.sock_task, sock_task);
  EXPECT_EQ(kxp_task_count(), tasks);
  main.drop(hvn_main_queue);
}

// Configuration changes reach the QAXI task as signals, a PP change as its user half first.
TEST(VniTask, ChangeNotificationsBecomeSignalsUserHalfFirst) {
  QaxiLevel level(SPY_NORMAL);
  clear_log();
  NhEvent_t* pp =
      nhAllocEvent(NH_MODIFIED, nullptr, NH_COMP_QCNF, QCNF_PP_PARAMS, sizeof(QcnfPp_t));
  pp->mod_flags[0] = 0x1;
  pp->mod_flags[3] = 0x2;
  EXPECT_EQ(axiNhQcnfCB(pp), 0);
  dossFreeSignal(pp);
  NhEvent_t* sys = nhAllocEvent(NH_MODIFIED, nullptr, NH_COMP_QCNF, QCNF_SYS_PARAMS, 8);
  sys->mod_flags[0] = 0x1;
  EXPECT_EQ(axiNhQcnfCB(sys), 0);
  dossFreeSignal(sys);
  ASSERT_TRUE(wait_log("Receive 'NH MODIFY_IND' (0x00000e1e) / SYS"));
  const std::vector<std::string> got = logs_with("Receive 'NH MODIFY_IND");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("Receive 'NH MODIFY_IND (USR)' (0x00000e20) / PP (USR)"),
            std::string::npos);
  EXPECT_NE(got[1].find("Receive 'NH MODIFY_IND (DEV)' (0x00000e1f) / PP (DEV)"),
            std::string::npos);
}

// The client interface's statistics count requests, failed requests and failed connections.
TEST(VniTask, StatisticsCountRequestsAndFailures) {
  Handler handler;
  const auto sum = [](int id) {
    int32_t v = -1;
    EXPECT_EQ(statisticGetCounter(vni_state.counters[id], &v, sizeof v), STAT_OK);
    return v;
  };
  const int32_t requests = sum(3), failed = sum(4), failed_connections = sum(2);
  Client good;
  ASSERT_TRUE(good.Works());  // the generic answer reports an error
  Client bad;
  ASSERT_TRUE(bad.Write(req("<a>")));
  ASSERT_TRUE(bad.WaitClosed());
  EXPECT_EQ(sum(3) - requests, 1);
  EXPECT_EQ(sum(4) - failed, 1);
  EXPECT_EQ(sum(2) - failed_connections, 1);
}

// Clients that come and go cannot flood the log: the lines each connection causes are limited
// per port and kind, and what was left out is counted.
TEST(VniBadClients, ConnectionsThatComeAndGoWriteALimitedLog) {
  QaxiLevel level(SPY_NORMAL);
  Settings s({{"HVN_LIMITS", "peer_log_lines=1"}});
  clear_log();
  for (int i = 0; i < 20; ++i) {
    Client c(Client::Options{.handshake = false});
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.WriteRaw(std::string(5, '\x16')));  // a cut TLS record
  }
  EXPECT_TRUE(no_connections());
  EXPECT_TRUE(wait_log("lines \"new connection\" left out"));
  EXPECT_LT(count_log("New secure connection"), 20);
}

// An answer of several TLS records leaves whole: the last record is not held back until the
// client's delayed acknowledgement of the ones before it.
TEST(VniTcp, ClientSocketsSendWithoutDelay) {
  Handler handler;
  Client c;
  ASSERT_TRUE(c.Works());
  int nodelay = -1;
  {
    VniLock lock;
    vni_state.net->ForEach([&](Vni::ClientConnection* o) {
      socklen_t len = sizeof nodelay;
      if (o->port() == c.LocalPort()) {
        EXPECT_EQ(getsockopt(o->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
      }
    });
  }
  EXPECT_EQ(nodelay, 1);
}
