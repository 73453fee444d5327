// Message content, application data, routed messages and room passwords make a round trip
// through the writers, the scripted fake site (a separate Python process speaking the site
// protocol over TCP with NUL framing, another XML implementation) and the readers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "hvn_test_support.h"
#include "qacl_messaging_support.h"
#include "qacl_signal.h"

// Starts a scripted site as a child process, talks to it over TCP and checks that what comes back
// equals what was sent. FakeSiteProcess writes the scenario, launches the child and learns its
// address and port from its first line; Session connects there and cuts the byte stream into
// documents at each NUL. The tests build zeroed requests, send them as text and read answers and
// events strictly in order of arrival, so the expect calls must follow the site's sending order. A
// test calls start() before it uses session_.
extern char** environ;

namespace {

using namespace qacl_test;
using Clock = std::chrono::steady_clock;
// Limits one wait, not a whole test: each document, the ready line and the stopping of the child
// get a fresh period.
constexpr auto kWait = std::chrono::seconds(30);

// Never negative, because poll takes a negative timeout as waiting without end.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One fake site (CVN 7, plain TCP, any free port) run by `python3 -m fakesite` from the
// scenario given; its address and port come from the line it prints once it listens.
class FakeSiteProcess {
 public:
  explicit FakeSiteProcess(const std::string& site_json) {
    // Gives every scenario of the run a file of its own.
    static int n = 0;
    const std::string path = temp_dir() + "/scenario" + std::to_string(++n) + ".json";
    std::ofstream(path) << R"({"tls": false, "sites": [)" << site_json << "]}";
    // Built before the fork: the child only calls what is safe after it.
    const std::string dir = std::string(HVN_TEST_DATA) + "/../../../../test";
    // Keeps Python from leaving compiled files in the source directory it runs from.
    std::vector<std::string> env_text{"PYTHONDONTWRITEBYTECODE=1"};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    // Pointers are taken once env_text is complete; a later push_back there could move the strings
    // and leave them dangling.
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const char* argv[] = {HVN_PYTHON,   "-m",      "fakesite", "--scenario",
                          path.c_str(), "--plain", nullptr};
    int out[2];
    // Both pipe ends close by themselves when the child executes Python; the copy that dup2 makes
    // on descriptor 1 does not carry the flag and stays open. If the pipe cannot be made, port_
    // remains 0 and ready() says no.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (chdir(dir.c_str()) == 0) execve(HVN_PYTHON, const_cast<char**>(argv), env.data());
      // Reached when chdir or execve failed. _exit skips the exit handlers and buffered output
      // inherited from the test program.
      _exit(127);
    }
    // The parent's write end must go before reading: otherwise a child that dies early would give
    // no end of file, and the wait would last the full period.
    close(out[1]);
    ready_line(out[0]);
    close(out[0]);
  }
  ~FakeSiteProcess() {
    hvn_test_stop_child(pid_, static_cast<int>(std::chrono::milliseconds(kWait).count()));
  }
  // Not copyable, since two objects would both stop the same child.
  FakeSiteProcess(const FakeSiteProcess&) = delete;
  FakeSiteProcess& operator=(const FakeSiteProcess&) = delete;

  bool ready() const { return port_ > 0; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  // Reads byte by byte up to the first newline. A timeout or an early end of the child's output
  // returns with port_ still 0, which ready() reports.
  void ready_line(int fd) {
    std::string line;
    auto deadline = Clock::now() + kWait;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms_left(deadline)) <= 0 || read(fd, &c, 1) != 1) return;
      line += c;
    }
    // Returns the rest of the line after the key, or nothing if the key is missing. atoi stops at
    // the first character that is no digit, so "40123}" gives 40123, and an empty text gives 0,
    // which means not ready.
    auto value_of = [&](const char* key) {
      size_t at = line.find(key);
      return at == std::string::npos ? std::string() : line.substr(at + strlen(key));
    };
    std::string addr = value_of("\"address\": \"");
    address_ = addr.substr(0, addr.find('"'));
    port_ = atoi(value_of("\"port\": ").c_str());
  }

  pid_t pid_ = -1;
  std::string address_;
  int port_ = 0;
};

// The HVN side of one session: documents out with their NUL, documents in cut at the NUL.
class Session {
 public:
  // A failed connection closes the socket and leaves fd_ at -1, which is what up() and the
  // destructor look at.
  Session(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Session() {
    if (fd_ >= 0) close(fd_);
  }
  bool up() const { return fd_ >= 0; }

  // Adds the NUL that ends a document and repeats until all is sent, since one call may take just
  // a part. MSG_NOSIGNAL turns a closed connection into a failed assertion instead of a SIGPIPE
  // that would end the test program.
  void send(const std::string& doc) {
    std::string framed = doc + '\0';
    for (size_t off = 0; off < framed.size();) {
      ssize_t n = ::send(fd_, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      off += static_cast<size_t>(n);
    }
  }

  // The next document, or "" when none came in time.
  std::string next() {
    // The deadline covers the whole document, however many pieces it arrives in.
    auto deadline = Clock::now() + kWait;
    size_t end;
    while ((end = buf_.find('\0')) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      char chunk[65536];
      ssize_t n;
      if (poll(&p, 1, ms_left(deadline)) <= 0 || (n = recv(fd_, chunk, sizeof chunk, 0)) <= 0)
        return "";
      // One piece may hold the end of one document and the start of the next, such as an answer
      // directly followed by an event. What lies behind the NUL stays in buf_ for the next call.
      buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string doc = buf_.substr(0, end);
    buf_.erase(0, end + 1);
    return doc;
  }

  // Sends a request and reads the next document, which must be its answer.
  Read ask(const std::string& doc, const char* answer_tag) {
    send(doc);
    return expect(answer_tag);
  }
  // Reads the next document, which must be the element named.
  Read expect(const char* tag) {
    std::string doc = next();
    EXPECT_EQ(doc.compare(0, strlen(tag) + 1, std::string("<") + tag), 0) << doc;
    // An empty document has already failed the check above; it is returned without being parsed.
    if (doc.empty()) return Read{};
    return read_doc(doc);
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// For responses alone; the result may be null, so the callers test it before use.
const QaclResponseCommon_t* head_of(const Read& r) {
  return reinterpret_cast<const QaclResponseCommon_t*>(r.bytes());
}
// Asks for the presence bit as well as the value, so an answer that carries no errCode at all does
// not count as a refusal.
bool refused_with(const Read& r, QaclErrCodeType_t code) {
  const QaclResponseCommon_t* h = head_of(r);
  return h && Qacl::is_present(&h->present, QaclResponseCommon_t::BIT_errCode) &&
         h->errCode == code;
}
bool succeeded(const Read& r) {
  const QaclResponseCommon_t* h = head_of(r);
  return r.ok && h && !Qacl::response_failed(*h);
}

// The control characters XML keeps (TAB, LF, CR) and DEL, the characters XML escapes, a CDATA
// end, blanks at both ends and characters of two, three and four bytes up to U+10FFFF, padded
// with plain text to exactly n bytes.
std::string hard_text(size_t n) {
  std::string s =
      "  lead & <tag a=\"1\"> 'q' ]]> \t\n\r\r\n\x7F \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
      "\xEF\xBF\xBD\xF4\x8F\xBF\xBF ";
  // Leaves one byte for the closing blank, so n must be at least 1. Starting from 100 bytes with n
  // = 104, one "ab" gives 102, a "c" gives 103 and the blank makes 104.
  if (s.size() > n - 1) s.resize(n - 1);  // short fields keep the many-byte characters
  while (s.size() + 2 < n) s += "ab";
  while (s.size() < n - 1) s += "c";
  return s + " ";
}

class QaclThroughFakeSite : public ::testing::Test {
 protected:
  // extra is pasted into the site's JSON object behind "config", so it has to begin with a comma.
  void start(const std::string& extra = "") {
    site_ = std::make_unique<FakeSiteProcess>(
        R"({"cvn_id": 7, "port": 0, "config": {"echo": true})" + extra + "}");
    ASSERT_TRUE(site_->ready()) << "the fake site did not start";
    session_ = std::make_unique<Session>(site_->address(), site_->port());
    ASSERT_TRUE(session_->up());
  }
  std::unique_ptr<FakeSiteProcess> site_;
  // Declared after site_ and therefore destroyed first: the connection closes before the child is
  // stopped.
  std::unique_ptr<Session> session_;
};

TEST_F(QaclThroughFakeSite, MessageContentComesBackUnchanged) {
  start();
  // Starting from zeroed memory lets the whole message be compared with memcmp later, unused bytes
  // included.
  auto req = zeroed<QaclSendMessageRequest_t>();
  request_head(req.common, QACL_SENDMESSAGE_REQ, 7);
  req.msg = full_message();
  // The longest content that still leaves room for the NUL, so a limit one too small anywhere on
  // the way would show.
  const std::string content = hard_text(sizeof req.msg.content - 1);
  strcpy(req.msg.content, content.c_str());
  strcpy(req.msg.fromName, hard_text(sizeof req.msg.fromName - 1).c_str());
  req.alwaysIndirect = 1;
  set_bits(req.present,
           {QaclSendMessageRequest_t::BIT_msg, QaclSendMessageRequest_t::BIT_alwaysIndirect});
  Session& s = *session_;
  Read answer = s.ask(request_text(req, 1), "SendMessageResp");
  EXPECT_TRUE(succeeded(answer));

  // The order matters here: the answer comes first, then the progress event, then the echoed
  // message.
  Read progress = s.expect("EventMessageProgress");
  ASSERT_TRUE(progress.ok);
  const auto& p = progress.as<QaclMessageProgressEvent_t>();
  EXPECT_EQ(p.event, QaclMessageProgressType_t::Delivered);
  EXPECT_EQ(p.sendTime, req.msg.sendTime);
  EXPECT_EQ(p.id, req.msg.id);
  EXPECT_STREQ(p.toAddr, req.msg.toAddr);

  Read echo = s.expect("EventMessageSend");
  ASSERT_TRUE(echo.ok);
  const auto& e = echo.as<QaclMessageSendEvent_t>();
  EXPECT_EQ(std::string(e.msg.content), content);
  EXPECT_EQ(memcmp(&e.msg, &req.msg, sizeof req.msg), 0);
  EXPECT_EQ(e.alwaysIndirect, 1);

  // The site withdraws the message it holds once, by send time, identifier and receiver.
  auto del = zeroed<QaclDeleteMessageRequest_t>();
  request_head(del.common, QACL_DELETEMESSAGE_REQ, 7);
  del.sendTime = req.msg.sendTime;
  del.id = req.msg.id;
  strcpy(del.toAddr, req.msg.toAddr);
  set_bits(del.present, {0, 1, 2});
  Read first = s.ask(request_text(del, 2), "DeleteMessageResp");
  EXPECT_TRUE(succeeded(first));
  // The same three keys again under a new sequence number: the first request removed the message,
  // so now there is nothing to find.
  Read second = s.ask(request_text(del, 3), "DeleteMessageResp");
  EXPECT_TRUE(refused_with(second, QaclErrCodeType_t::ENoEnt));
}

TEST_F(QaclThroughFakeSite, ApplicationDataComesBackUnchanged) {
  start();
  Session& s = *session_;
  auto create = zeroed<QaclCreateApplicationDataChannelRequest_t>();
  request_head(create.common, QACL_CREATEAPPLICATIONDATACHANNEL_REQ, 7);
  strcpy(create.applName, "echo&<\"app\">\t1");
  Qacl::set_present(create.present, 0);
  Read created = s.ask(request_text(create, 1), "CreateApplicationDataChannelResp");
  ASSERT_TRUE(succeeded(created));
  const auto& c = created.as<QaclCreateApplicationDataChannelResponse_t>();
  // The three lowest presence bits, so all three fields travelled, including subscribed with its
  // value 0.
  EXPECT_EQ(c.present[0], 0x07);
  EXPECT_EQ(c.connected, 1);
  EXPECT_EQ(c.subscribed, 0);

  auto data = zeroed<QaclApplicationDataChannelRequest_t>();
  request_head(data.common, QACL_APPLICATIONDATACHANNEL_REQ, 7);
  // The site picks the channel number; the data and the later deletion must use the one from its
  // answer.
  data.channelId = c.channelId;
  const std::string text = hard_text(sizeof data.applData - 1);
  strcpy(data.applData, text.c_str());
  set_bits(data.present, {0, 1});
  EXPECT_TRUE(succeeded(s.ask(request_text(data, 2), "ApplicationDataChannelResp")));
  Read back = s.expect("EventApplicationDataChannel");
  ASSERT_TRUE(back.ok);
  const auto& ev = back.as<QaclApplicationDataChannelEvent_t>();
  EXPECT_EQ(ev.channelId, c.channelId);
  EXPECT_EQ(std::string(ev.applData), text);
  EXPECT_EQ(ev.present[0], 0x03);

  auto del = zeroed<QaclDeleteApplicationDataChannelRequest_t>();
  request_head(del.common, QACL_DELETEAPPLICATIONDATACHANNEL_REQ, 7);
  del.channelId = c.channelId;
  Qacl::set_present(del.present, 0);
  EXPECT_TRUE(succeeded(s.ask(request_text(del, 3), "DeleteApplicationDataChannelResp")));
  Read cnf = s.expect("EventApplicationDataChannelCnf");
  EXPECT_EQ(cnf.as<QaclApplicationDataChannelCnfEvent_t>().deleted, 1);
  // Sends the earlier data request once more; nothing but the sequence number and the deleted
  // channel differ, so the refusal comes from the deletion.
  Read gone = s.ask(request_text(data, 4), "ApplicationDataChannelResp");
  EXPECT_TRUE(refused_with(gone, QaclErrCodeType_t::ENoEnt));
}

// The site hands HVN a message for another site as soon as the session is up; HVN reads it
// with its inner "seq" and answers inside RouteResponseFromHVN.
TEST_F(QaclThroughFakeSite, RoutedRequestAndItsAnswer) {
  const std::string content = hard_text(300);
  // The rule fires on connecting, before HVN has sent anything. The seq given is the largest
  // 32-bit unsigned value, which a reader using signed numbers would not return unchanged.
  start(R"(, "rules": [{"match": {"on": "connect"}, "action": "event", "params": {)"
        R"("element": "EventRequestToHVN", "children": [{"element": "request", "children": [)"
        R"({"element": "SendMessage", "attrs": {"cvnId": "7", "cloudId": "0A1B2C3D4E5F", )"
        R"("seq": "4294967295"}, "children": [{"element": "msg", "attrs": {"id": "31", )"
        R"("toAddr": "2@other", "content": )" +
        json_string(content) + "}}]}]}]}}]");
  Session& s = *session_;
  Read routed = s.expect("EventRequestToHVN");
  ASSERT_TRUE(routed.ok);
  const QaclEncapsulatedRequestType_t& u = routed.as<QaclRequestToHVNEvent_t>().request;
  EXPECT_EQ(u.kind, QaclEncapsulatedRequestKindType_t::SendMessage);
  // Checked before the value, because the inner seq is optional and an absent one would leave the
  // field meaningless.
  ASSERT_TRUE(Qacl::is_present(&u.present, QaclEncapsulatedRequestType_t::BIT_seq));
  EXPECT_EQ(u.seq, 4294967295u);
  EXPECT_STREQ(u.SendMessage.common.cloudId, "0A1B2C3D4E5F");
  EXPECT_EQ(u.SendMessage.msg.id, 31u);
  EXPECT_EQ(std::string(u.SendMessage.msg.content), content);

  auto answer = zeroed<QaclRouteResponseFromHVNRequest_t>();
  request_head(answer.common, QACL_ROUTERESPONSEFROMHVN_REQ, 7);
  Qacl::set_present(answer.present, 0);
  answer.response.kind = QaclEncapsulatedResponseKindType_t::SendMessage;
  answer.response.SendMessage.common.cvn_id = 9;
  // The answer must repeat the inner seq of the routed request; the 1 passed to request_text
  // numbers the outer request on this session.
  answer.response.seq = u.seq;
  Qacl::set_present(&answer.response.present, QaclEncapsulatedResponseType_t::BIT_seq);
  EXPECT_TRUE(succeeded(s.ask(request_text(answer, 1), "RouteResponseFromHVNResp")));
  // Without its inner "seq" the site cannot match the answer and refuses it.
  answer.response.present = 0;
  Read refused = s.ask(request_text(answer, 2), "RouteResponseFromHVNResp");
  EXPECT_TRUE(refused_with(refused, QaclErrCodeType_t::EMissing));

  // A message event of another site passed on with its content.
  auto event = zeroed<QaclRouteEventFromHVNRequest_t>();
  request_head(event.common, QACL_ROUTEEVENTFROMHVN_REQ, 7);
  Qacl::set_present(event.present, 0);
  event.event.kind = QaclEncapsulatedEventKindType_t::MessageSend;
  // Copies the message as it was read, presence bits included, so the fields that came in are the
  // ones that go out.
  event.event.MessageSend.msg = u.SendMessage.msg;
  Qacl::set_present(event.event.MessageSend.present, QaclMessageSendEvent_t::BIT_msg);
  EXPECT_TRUE(succeeded(s.ask(request_text(event, 3), "RouteEventFromHVNResp")));
}

TEST_F(QaclThroughFakeSite, RoomPasswordTravelsEnciphered) {
  // Needed before request_text, which enciphers sipPw; without the key the attribute would be left
  // out.
  install_test_key();
  start();
  Session& s = *session_;
  auto create = zeroed<QaclCreateConferenceRoomRequest_t>();
  request_head(create.common, QACL_CREATECONFERENCEROOM_REQ, 7);
  Qacl::set_present(create.present, 0);
  QaclConferenceRoomType_t& room = create.room;
  room.idSec = 17;
  strcpy(room.name, "Ward <3> & \"Co\"");
  strcpy(room.sipPw, "p&ss<w>\"rd'");
  set_bits(room.present, {QaclConferenceRoomType_t::BIT_idSec, QaclConferenceRoomType_t::BIT_name,
                          QaclConferenceRoomType_t::BIT_sipPw});
  const std::string text = request_text(create, 1);
  // Searches for the escaped form, because a password in plain text would have its "<" written as
  // "&lt;" in an attribute.
  EXPECT_EQ(text.find("ss&lt;w"), std::string::npos);  // never in plain text on the wire
  Read created = s.ask(text, "CreateConferenceRoomResp");
  ASSERT_TRUE(succeeded(created));
  const QaclConferenceRoomType_t& got = created.as<QaclCreateConferenceRoomResponse_t>().room;
  EXPECT_EQ(got.id, 0);  // the site chose the first free room
  // The request gave no id, and 0 is also what an unset field holds, so the presence bit is what
  // proves that the site sent one.
  EXPECT_TRUE(Qacl::is_present(got.present, QaclConferenceRoomType_t::BIT_id));
  EXPECT_EQ(got.idSec, 17);
  EXPECT_STREQ(got.name, room.name);
  EXPECT_STREQ(got.sipPw, room.sipPw);

  auto get = zeroed<QaclGetConferenceRoomRequest_t>();
  request_head(get.common, QACL_GETCONFERENCEROOM_REQ, 7);
  // The id itself stays at the 0 from zeroed(), which is the room just created; marking it present
  // is enough to ask for that room.
  Qacl::set_present(get.present, QaclGetConferenceRoomRequest_t::BIT_id);
  Read list = s.ask(request_text(get, 2), "GetConferenceRoomResp");
  ASSERT_TRUE(succeeded(list));
  const auto& l = list.as<QaclGetConferenceRoomResponse_t>();
  // Must hold before the entry is read, since an empty list has no first room.
  ASSERT_EQ(l.room_count, 1u);
  // The stored room equals the one in the creation answer byte for byte, the deciphered password
  // included.
  EXPECT_EQ(memcmp(&l.room[0], &got, sizeof got), 0);
}

}  // namespace
