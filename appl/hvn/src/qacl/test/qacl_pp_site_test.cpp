// Handset users through a site: the request writers' documents go NUL-framed over a real
// socket to the scripted fake site (a process of its own, holding the same attribute
// cipher key), and the readers turn its answers back into response signals. The site
// deciphers the five passwords, keeps them in plain text and enciphers them anew.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"

extern char** environ;

namespace {

using qacl_test::take_logs;
using User = QaclPPUserType_t;

constexpr int kWaitMs = 60000;  // generous: the machine may be loaded

// Reads from fd until `done` says the buffer is complete; false on a deadline, an error
// or the end of the stream.
template <class Done>
bool read_until(int fd, std::string& buf, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// One fake site in a process of its own ("python3 -m fakesite"), plain TCP on a loopback
// address, site 7, holding the test key. Ended by SIGTERM to its own process id.
class FakeSiteProcess {
 public:
  void start(const std::string& key_pem) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, HVN_SOURCE_DIR "/appl/hvn/test");
    std::vector<std::string> args = {HVN_PYTHON, "-m",          "fakesite", "--plain",    "--count",
                                     "1",        "--first-cvn", "7",        "--attr-key", key_pem};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"PYTHONDONTWRITEBYTECODE=1"};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int rc = posix_spawn(&pid_, HVN_PYTHON, &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    ASSERT_EQ(rc, 0) << strerror(rc);
    // Once the site listens, one JSON line tells where.
    std::string line;
    ASSERT_TRUE(read_until(out_, line,
                           [](const std::string& b) { return b.find('\n') != std::string::npos; }))
        << "no ready line from the fake site: " << line;
    address_ = json_text(line, "address");
    port_ = atoi(json_text(line, "port").c_str());
    ASSERT_FALSE(address_.empty()) << line;
    ASSERT_GT(port_, 0) << line;
  }

  ~FakeSiteProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // A connection to the site.
  int connect_to() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "connect to " << address_ << ":" << port_ << ": " << strerror(errno);
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  // The text of "key": "text" or "key": number in the ready line.
  static std::string json_text(const std::string& line, const char* key) {
    std::string k = std::string("\"") + key + "\": ";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (line[at] == '"') {
      size_t end = line.find('"', at + 1);
      return line.substr(at + 1, end - at - 1);
    }
    return line.substr(at, line.find_first_of(",}", at) - at);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string address_;
  int port_ = 0;
};

struct SignalFree {
  void operator()(void* s) const { dossFreeSignal(s); }
};

// One exchange: the request as the request path writes it, with its "seq", NUL-framed;
// the answer read up to its NUL and converted back by its proxy.
class SiteSession {
 public:
  explicit SiteSession(int fd) : fd_(fd) {}
  ~SiteSession() {
    if (fd_ >= 0) close(fd_);
  }

  template <class Resp, class Req>
  std::unique_ptr<Resp, SignalFree> ask(Req& req, std::string* answer_text = nullptr) {
    req.common.header.signo = Qacl::MessageInfo<Req>::signo;
    req.common.header.cvn_id = 7;
    pugi::xml_document doc;
    EXPECT_TRUE(Qacl::get_signo_to_proxy().at(req.common.header.signo)->to_xml(doc, &req));
    std::string text = qacl_test::wire_text(doc.first_child(), ++seq_);
    text.push_back('\0');
    EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(read_until(fd_, in_,
                           [](const std::string& b) { return b.find('\0') != std::string::npos; }))
        << "no answer to " << text;
    size_t nul = in_.find('\0');
    std::string answer = in_.substr(0, nul);
    in_.erase(0, nul == std::string::npos ? in_.size() : nul + 1);
    if (answer_text) *answer_text = answer;
    pugi::xml_document back;
    EXPECT_TRUE(back.load_string(answer.c_str())) << answer;
    EXPECT_EQ(back.first_child().attribute("seq").as_int(), seq_);
    EXPECT_STREQ(back.first_child().name(), Qacl::MessageInfo<Resp>::tag) << answer;
    void* sig = nullptr;
    EXPECT_TRUE(Qacl::get_tag_to_proxy()
                    .at(Qacl::MessageInfo<Resp>::tag)
                    ->from_xml(sig, back.first_child()))
        << answer;
    auto* r = static_cast<Resp*>(sig);
    EXPECT_FALSE(Qacl::is_present(&r->common.present, QaclResponseCommon_t::BIT_errCode))
        << "refused: " << answer;
    return std::unique_ptr<Resp, SignalFree>(r);
  }

 private:
  int fd_;
  int seq_ = 0;
  std::string in_;
};

template <class T>
std::unique_ptr<T> zeroed() {
  auto p = std::make_unique<T>();
  memset(p.get(), 0, sizeof(T));
  return p;
}

TEST(QaclPPFakeSite, UserWithAllFivePasswordsRoundTripsThroughTheSite) {
  FakeSiteProcess site;
  ASSERT_NO_FATAL_FAILURE(site.start(qacl_test::test_key_pem()));
  int fd = site.connect_to();
  ASSERT_GE(fd, 0);
  SiteSession session(fd);
  take_logs();

  // Every attribute at its largest, passwords of 128, 64, 254, 128 and 4 bytes.
  auto create = zeroed<QaclCreatePPUserRequest_t>();
  Qacl::fill_sample(Qacl::Described<User>::desc, &create->user, 21, true);
  create->user.uid = 42;
  for (int bit : {User::BIT_pin, User::BIT_sipPw, User::BIT_serviceAuthPassword,
                  User::BIT_credentialPw, User::BIT_keyLockPin})
    ASSERT_TRUE(Qacl::is_present(create->user.present, bit));
  Qacl::set_present(create->present, QaclCreatePPUserRequest_t::BIT_user);
  std::string created_text;
  auto created = session.ask<QaclCreatePPUserResponse_t>(*create, &created_text);
  ASSERT_TRUE(Qacl::is_present(created->present, QaclCreatePPUserResponse_t::BIT_user));
  EXPECT_EQ(qacl_test::difference(created->user, create->user), "");
  // The site enciphered anew what it deciphered: no password comes back as sent.
  pugi::xml_document sent_doc;
  ASSERT_TRUE(Qacl::convert_to_xml(sent_doc, *create));
  pugi::xml_document got_doc;
  ASSERT_TRUE(got_doc.load_string(created_text.c_str()));
  const User& u = create->user;
  const std::pair<const char*, const char*> passwords[] = {
      {"pin", u.pin},
      {"sipPw", u.sipPw},
      {"serviceAuthPassword", u.serviceAuthPassword},
      {"credentialPw", u.credentialPw},
      {"keyLockPin", u.keyLockPin}};
  for (const auto& [attr, plain] : passwords) {
    SCOPED_TRACE(attr);
    std::string got = got_doc.first_child().child("user").attribute(attr).value();
    EXPECT_FALSE(got.empty());
    EXPECT_NE(got, sent_doc.first_child().child("user").attribute(attr).value());
    EXPECT_EQ(created_text.find(plain), std::string::npos);
  }

  // A change of two passwords keeps the other three.
  auto set = zeroed<QaclSetPPUserRequest_t>();
  set->user.uid = 42;
  strcpy(set->user.pin, "2468");
  strcpy(set->user.keyLockPin, "1357");
  for (int bit : {User::BIT_uid, User::BIT_pin, User::BIT_keyLockPin})
    Qacl::set_present(set->user.present, bit);
  Qacl::set_present(set->present, QaclSetPPUserRequest_t::BIT_user);
  auto changed = session.ask<QaclSetPPUserResponse_t>(*set);
  auto expected = std::make_unique<User>(create->user);
  strcpy(expected->pin, "2468");
  memset(expected->keyLockPin, 0, sizeof expected->keyLockPin);
  strcpy(expected->keyLockPin, "1357");
  // The sample's pin filled every byte; the new one leaves the rest zero after a read.
  memset(expected->pin + 4, 0, sizeof expected->pin - 4);
  EXPECT_EQ(qacl_test::difference(changed->user, *expected), "");

  // Read back alone, with its (missing) device, and in a list.
  auto get = zeroed<QaclGetPPRequest_t>();
  get->uid = 42;
  Qacl::set_present(get->present, QaclGetPPRequest_t::BIT_uid);
  auto pair = session.ask<QaclGetPPResponse_t>(*get);
  ASSERT_TRUE(Qacl::is_present(pair->present, QaclGetPPResponse_t::BIT_ppUserDev));
  EXPECT_EQ(pair->ppUserDev.present[0], 1);  // the user, no device
  EXPECT_EQ(qacl_test::difference(pair->ppUserDev.user, *expected), "");

  auto list = zeroed<QaclGetPPUserRequest_t>();
  list->uid = 1;
  list->maxRecords = 20;
  Qacl::set_present(list->present, QaclGetPPUserRequest_t::BIT_uid);
  Qacl::set_present(list->present, QaclGetPPUserRequest_t::BIT_maxRecords);
  auto users = session.ask<QaclGetPPUserResponse_t>(*list);
  ASSERT_EQ(users->user_count, 1u);
  EXPECT_EQ(qacl_test::difference(users->user[0], *expected), "");

  EXPECT_TRUE(take_logs("QACL").empty());
}

}  // namespace
