/*
 * Brings up the HVN runtime once per test process and gives the tests helpers to send signals to
 * QACL, pick up its answers and steer a child process that plays the sites. A global test
 * environment makes certificates and key, starts the tasks, creates the queues and sends each task
 * its HVN_INIT; until then the queues are null and the paths empty. A test then typically starts
 * FakeSites, opens a session with open_site, sends requests and takes the responses. Signals that
 * arrive while another number is awaited stay in one shared inbox, from which the take, pending
 * and drop helpers work. Commands to the sites travel as single JSON lines over a Unix socket, one
 * reply per command.
 */
#include "qacl_task_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_conversion.h"
#include "qacl_main.h"
#include "qcm_task.h"
#include "stat.h"
#include "utf8.h"

extern char** environ;

namespace qacl_task_test {

XqId_t qc_queue = nullptr;
XqId_t ds_queue = nullptr;
XqId_t nh_client = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_root;
std::string g_key_path;
XqId_t g_sync = nullptr;  // "SYN": answers of sync_qacl

// Signals taken from a queue, not yet wanted; never destroyed, as signals may not be freed
// once the runtime is down.
HvnTestInbox& inbox() {
  static HvnTestInbox* in = new HvnTestInbox;
  return *in;
}

// Never negative, because poll() takes a negative timeout as "wait for ever": a deadline passed 5
// ms ago gives 0, not -5.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string test_dir() { return std::string(HVN_SOURCE_DIR) + "/appl/hvn/test"; }

// Starts a program with the test folder on the Python path, its standard output on
// out_fd when that is not -1; -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  // The two settings stand before the inherited entries, so a search from the front meets them
  // before an inherited PYTHONPATH.
  std::vector<std::string> env_text{"PYTHONPATH=" + test_dir(), "PYTHONDONTWRITEBYTECODE=1"};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // The pointers are taken only once env_text has stopped growing: a reallocation moves the
  // strings, and a short string keeps its text inside the object, so earlier pointers would
  // dangle.
  std::vector<char*> env, av;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives the exec even
  // though the pipe itself was opened with O_CLOEXEC.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] has to be the path of the program.
  const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end (see spawn); its exit status.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  int status = 0;
  // -1 covers a program that did not start, could not be waited for or was ended by a signal; it
  // cannot be mistaken for an exit status, which lies between 0 and 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The attribute cipher's key pair as the installation holds it: a PEM file.
void make_attr_key(const std::string& path) {
  EVP_PKEY* key = EVP_RSA_gen(512);
  if (!key) abort();
  FILE* f = fopen(path.c_str(), "w");
  // With no cipher given the PEM file is written unencrypted, so reading it takes no pass phrase.
  if (!f || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) abort();
  fclose(f);
  if (chmod(path.c_str(), 0600) != 0) abort();  // HVN takes no key that others may read
  EVP_PKEY_free(key);
}

// Hands a task its HVN_INIT and waits for the acknowledgement. It reads the main queue directly,
// not through the inbox, so the very next signal there must be HVN_INIT_ACK; anything else aborts.
// Tasks are therefore initialised one at a time.
void send_init(XqId_t queue) {
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  init->header.queue = hvn_main_queue;
  init->header.task_name = "MAIN";
  init->ssl = 1;
  dossSendSignal(queue, init);
  Sig ack(dossReceiveSignalTimeout(kWait, hvn_main_queue));
  if (!ack || dossSignalNo(ack.get()) != HVN_INIT_ACK) abort();
}

// Failures in SetUp abort the process instead of failing a test, since no test could run without
// the runtime.
class QaclTaskEnv : public testing::Environment {
 public:
  void SetUp() override {
    // A write to a connection that the other end has closed then fails with EPIPE instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    unsetenv("HVN_DURATIONS");
    g_root = hvn_test_root("hvn_qacl_task");
    if (chdir(g_root.c_str()) != 0) abort();
    // A CA that HVN trusts and a site certificate, in the folders QCM reads.
    const std::string script =
        "import sys, testcerts\n"
        "ca = testcerts.make_ca(sys.argv[1])\n"
        "testcerts.make_cert(sys.argv[1], 'site', ca)\n"
        "testcerts.trust(sys.argv[2], ca)\n";
    // After "-c" and the script, sys.argv[1] is the pki folder and sys.argv[2] the root. This runs
    // to its end before any task starts, so the certificates are in place when QCM is initialised.
    if (run({HVN_PYTHON, "-c", script, g_root + "/pki", g_root}) != 0) abort();
    g_key_path = g_root + "/attr_key.pem";
    make_attr_key(g_key_path);
    setenv("HVN_ATTR_KEY", g_key_path.c_str(), 1);

    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    // Each task's init function runs before the first start function, and the test's queues exist
    // before the first HVN_INIT goes out.
    nhInit();
    statInit();
    qcm_init();
    qaclInit();
    nhStart();
    statStart();
    qcm_start();
    qaclStart();
    const std::pair<const char*, XqId_t*> kQueues[] = {
        {"QCT", &qc_queue}, {"DST", &ds_queue}, {"NHT", &nh_client}, {"SYN", &g_sync}};
    for (const auto& [name, queue] : kQueues)
      if (XqCreateNamed(name, 0, queue, 0) != KXP_OK) abort();
    send_init(nh_queue);
    send_init(qcm_queue);
    send_init(qacl_queue);
    // Comes after NH has acknowledged its HVN_INIT, and after nh_client was created, as the
    // registration carries that queue.
    NhRegistration_t reg{};
    reg.process = nh_client;
    reg.comp = NH_COMP_QACL;
    reg.group = -1;
    reg.element = -1;
    reg.process_name = "NHT";
    (void)nhRegister(&reg);
  }
  void TearDown() override {
    // The signals kept in the inbox must be freed while the runtime is still up, so this precedes
    // the stop.
    drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

// Registered during static initialisation, so linking this file in is enough; googletest owns the
// object and deletes it.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new QaclTaskEnv);

// Code points below 256 of a UTF-8 text back to bytes (documents travel as Latin-1).
std::string latin1_bytes(const json_t* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(json_string_value(text));
  if (!p) return out;
  // Runs by length, not to a terminator, so a U+0000 in the text becomes a zero byte and does not
  // cut the document short.
  for (const unsigned char* end = p + json_string_length(text); p < end;) {
    if (*p < 0x80) {
      out += static_cast<char>(*p++);
    } else {
      // A code point from 128 to 255 takes two bytes in UTF-8. For U+00E9, the bytes C3 A9 give
      // (0xC3 & 0x03) << 6 = 0xC0, and 0xA9 & 0x3F = 0x29, together 0xE9. Larger code points would
      // be decoded wrongly.
      out += static_cast<char>(((p[0] & 0x03) << 6) | (p[1] & 0x3F));
      p += 2;
    }
  }
  return out;
}

struct JsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

// A null docs, as left by a failed control command, counts as an empty array and gives an empty
// list.
std::vector<std::string> data_of(json_t* docs) {
  std::vector<std::string> out;
  size_t i;
  json_t* d;
  json_array_foreach(docs, i, d) out.push_back(latin1_bytes(json_object_get(d, "data")));
  return out;
}

}  // namespace

std::string root() { return g_root; }
std::string attr_key_path() { return g_key_path; }

// ---------------------------------------------------------------- log

bool wait_log(const std::string& text, int timeout_ms) {
  return hvn_test_log::wait(text, timeout_ms);
}
int count_log(const std::string& text) { return static_cast<int>(logs_with(text).size()); }
std::vector<std::string> logs_with(const std::string& text) { return hvn_test_log::with(text); }
void clear_log() { hvn_test_log::clear(); }

// The previous level is not saved: the destructor sets -1 whatever was there before, so when two
// of these are nested, the end of the inner one also ends the outer one's level.
QaclLevel::QaclLevel(int level) { spy_set_level(Qacl::log_key(), level); }
QaclLevel::~QaclLevel() { spy_set_level(Qacl::log_key(), -1); }

// ---------------------------------------------------------------- signals

Sig take(XqId_t queue, uint32_t signo, int timeout_ms) {
  return inbox().take(queue, signo, timeout_ms);
}

int pending(XqId_t queue, uint32_t signo) { return inbox().pending(queue, signo); }

int queued(XqId_t queue) {
  return inbox().pending_if(queue, [](const void*) { return true; });
}

void drop_all() {
  // Queues that have not been created yet are null and passed over.
  for (XqId_t q : {qc_queue, ds_queue, nh_client, g_sync, hvn_main_queue})
    if (q) inbox().drop(q);
}

// The header names the main queue as the sender's, which is where take_main_ack looks for the
// answer.
void send_supervisor(uint32_t signo) {
  auto* h = dossAllocSig<HvnSignalHeader_t>(signo);
  h->queue = hvn_main_queue;
  h->task_name = "MAIN";
  dossSendSignal(qacl_queue, h);
}

// False means only that no signal came; a wrong queue or task name in it fails the test but still
// returns true.
bool take_main_ack(uint32_t signo, int timeout_ms) {
  Sig s = take(hvn_main_queue, signo, timeout_ms);
  if (!s) return false;
  const auto* h = static_cast<const HvnSignalHeader_t*>(s.get());
  EXPECT_EQ(h->queue, qacl_queue);
  EXPECT_STREQ(h->task_name, "QACL");
  return true;
}

void sync_qacl() {
  // The answer goes to a queue of its own, so it does not show up in the counts a test makes on
  // its other queues.
  send(request<QaclGetSARIRequest_t>(0, 0, g_sync, "SYNC"));
  EXPECT_TRUE(take(g_sync, QACL_GETSARI_RES)) << "QACL did not answer";
}

std::string console(const char* line) { return hvn_test_console(line); }

void send(void* request) { dossSendSignal(qacl_queue, request); }

// The result points into the signal, so it is valid only as long as s is held. A wrong number or
// size is reported as a failure, yet the pointer is still returned; only a missing signal gives
// null.
const QaclResponseCommon_t* response_of(const Sig& s, SIGSELECT signo) {
  if (!s) {
    ADD_FAILURE() << "no " << Qacl::signo_to_string(signo);
    return nullptr;
  }
  EXPECT_EQ(dossSignalNo(s.get()), signo);
  EXPECT_EQ(dossSignalLength(s.get()), Qacl::catalogue_row(signo)->desc->size)
      << "a response is as large as its own structure";
  return static_cast<const QaclResponseCommon_t*>(s.get());
}

bool has_error(const QaclResponseCommon_t* r) { return r && Qacl::response_failed(*r); }

// Mismatches do not stop the checks, and the signal is returned even then, so the caller can look
// at the rest of it.
Sig expect_response(XqId_t queue, SIGSELECT signo, int32_t cvn_id, int32_t app_ref,
                    QaclErrCodeType_t code) {
  Sig s = take(queue, signo);
  const QaclResponseCommon_t* r = response_of(s, signo);
  if (!r) return s;
  EXPECT_EQ(r->cvn_id, cvn_id);
  EXPECT_EQ(r->app_ref, app_ref);
  EXPECT_EQ(has_error(r), code != QaclErrCodeType_t::ENone) << r->info;
  // The code is compared only when the response carries an error. If one was expected and none
  // came, the check above has already failed.
  if (has_error(r)) {
    EXPECT_EQ(r->errCode, code);
  }
  return s;
}

// ---------------------------------------------------------------- fake sites

FakeSites::FakeSites(const std::string& sites_json, bool tls) : tls_(tls) {
  // The counter gives each object in the process its own files: fs1.json and fs1.ctl, then
  // fs2.json and fs2.ctl.
  static int n = 0;
  const std::string stem = g_root + "/fs" + std::to_string(++n);
  // The temporary stream is closed at the end of the statement, so the scenario is completely
  // written before the child starts.
  std::ofstream(stem + ".json") << R"({"tls": )" << (tls ? "true" : "false") << R"(, "sites": )"
                                << sites_json << "}";
  std::vector<std::string> argv{HVN_PYTHON,
                                "-m",
                                "fakesite",
                                "--scenario",
                                stem + ".json",
                                "--control",
                                stem + ".ctl",
                                "--cert",
                                g_root + "/pki/site.crt",
                                "--key",
                                g_root + "/pki/site.key",
                                "--attr-key",
                                g_key_path};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  // Our copy of the write end is closed straight after the spawn; otherwise a child that died
  // early would not cause end of file on the pipe, and the loop below would wait out its whole
  // deadline.
  pid_ = spawn(argv, out[1]);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    ADD_FAILURE() << "fakesite not started";
    return;
  }
  // The one line the process prints once its sites listen.
  std::string line;
  // One deadline for the whole line, not for each byte.
  auto deadline = Clock::now() + std::chrono::milliseconds(kWait);
  char c;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0 || read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  Json ready(json_loads(line.c_str(), 0, nullptr));
  // Returning here leaves sites_ empty and control_fd_ at -1, so ready() is false and a later
  // control() fails at once.
  if (!ready) {
    ADD_FAILURE() << "fakesite did not get ready: " << line;
    return;
  }
  size_t i;
  json_t* s;
  json_array_foreach(json_object_get(ready.get(), "sites"), i, s) {
    sites_.push_back({static_cast<int>(json_integer_value(json_object_get(s, "cvn_id"))),
                      json_string_value(json_object_get(s, "address")),
                      static_cast<int>(json_integer_value(json_object_get(s, "port")))});
  }
  control_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // snprintf cuts a path that does not fit sun_path, which holds about a hundred characters, so
  // the test root has to stay short.
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (stem + ".ctl").c_str());
  if (connect(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    ADD_FAILURE() << "control socket: " << strerror(errno);
}

FakeSites::~FakeSites() { stop(); }

void FakeSites::stop() {
  if (control_fd_ >= 0) ::close(control_fd_);
  // Reset so that a second call, such as the destructor's after a test's own stop(), does not
  // close a descriptor number that has since been given to something else. sites_ is kept, so
  // ready() stays true after a stop.
  control_fd_ = -1;
  hvn_test_stop_child(pid_, kWait);
  pid_ = -1;
}

const SiteAddress& FakeSites::site(int cvn_id) const {
  for (const SiteAddress& s : sites_)
    if (s.cvn_id == cvn_id) return s;
  // Lets the function return a valid reference after the failure: site 0 with an empty address and
  // port 0.
  static const SiteAddress none;
  ADD_FAILURE() << "no fake site " << cvn_id;
  return none;
}

json_t* FakeSites::control(const char* cmd, const std::string& args_json) {
  json_error_t err;
  Json req(json_loads(args_json.empty() ? "{}" : args_json.c_str(), 0, &err));
  if (!req || control_fd_ < 0) {
    ADD_FAILURE() << cmd << ": bad arguments " << args_json << " " << err.text;
    return nullptr;
  }
  json_object_set_new(req.get(), "cmd", json_string(cmd));
  char* text = json_dumps(req.get(), JSON_COMPACT);
  // The newline ends the command. Compact JSON holds none itself, since a line break inside a
  // string is written as an escape.
  std::string line = std::string(text) + "\n";
  free(text);
  // send() may accept only part of the line, so the loop goes on from the first byte not yet sent.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::send(control_fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << cmd << ": control socket closed";
      return nullptr;
    }
    off += static_cast<size_t>(n);
  }
  // Ten seconds longer than the 60 s that wait() and wait_closed() pass to the process, so its own
  // timeout reply arrives before this side gives up at 70 s.
  auto deadline = Clock::now() + std::chrono::milliseconds(kWait + 10000);
  size_t end;
  while ((end = buf_.find('\n')) == std::string::npos) {
    pollfd p{control_fd_, POLLIN, 0};
    char chunk[65536];
    ssize_t n;
    if (poll(&p, 1, ms_left(deadline)) <= 0 ||
        (n = recv(control_fd_, chunk, sizeof chunk, 0)) <= 0) {
      ADD_FAILURE() << cmd << ": no answer on the control socket";
      return nullptr;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
  // Parses only the bytes before the newline. JSON_ALLOW_NUL is needed because received documents
  // may hold zero bytes, which the parser otherwise rejects.
  Json reply(json_loadb(buf_.data(), end, JSON_ALLOW_NUL, &err));
  // Whatever was read beyond this reply stays in buf_ for the next call.
  buf_.erase(0, end + 1);
  if (!reply || !json_is_true(json_object_get(reply.get(), "ok"))) {
    const char* e = reply ? json_string_value(json_object_get(reply.get(), "error")) : err.text;
    ADD_FAILURE() << cmd << " " << args_json << ": " << (e ? e : "?");
    return nullptr;
  }
  // The object got here is borrowed from reply, which is released on return, so the caller needs a
  // reference of its own. A reply without "result" gives null with no test failure.
  return json_incref(json_object_get(reply.get(), "result"));
}

void FakeSites::rules(int cvn_id, const std::string& rules_json) {
  // The caller's text is inserted as it stands, so it must be valid JSON, as in {"site": 3,
  // "rules": [...]}. Holding the result in r releases it.
  Json r(control("rules",
                 R"({"site": )" + std::to_string(cvn_id) + R"(, "rules": )" + rules_json + "}"));
}

void FakeSites::push(int cvn_id, const std::string& event_json) {
  Json r(control("push",
                 R"({"site": )" + std::to_string(cvn_id) + R"(, "event": )" + event_json + "}"));
  // A failed command returns null, which reads as 0 and so fails here too.
  EXPECT_EQ(json_integer_value(r.get()), 1) << "the event reached no session";
}

void FakeSites::push_raw(int cvn_id, const std::string& text) {
  Json args(json_object());
  json_object_set_new(args.get(), "site", json_integer(cvn_id));
  // Each byte travels as the code point of its Latin-1 reading, so any byte reaches the site.
  std::string latin1(2 * text.size() + 1, '\0');
  // A byte from 0x80 up becomes two bytes in UTF-8, hence the doubled buffer: 3 bytes need at most
  // 6 and the terminator.
  guihlp_latin1_to_utf8(text.c_str(), latin1.data());
  // c_str() ends the string at the terminator, leaving out the unused rest of the buffer.
  json_object_set_new(args.get(), "text", json_string(latin1.c_str()));
  char* a = json_dumps(args.get(), JSON_COMPACT);
  Json r(control("push_raw", a));
  free(a);
  EXPECT_EQ(json_integer_value(r.get()), 1) << "the text reached no session";
}

void FakeSites::close(int cvn_id) {
  Json r(control("close", R"({"site": )" + std::to_string(cvn_id) + "}"));
}

std::vector<std::string> FakeSites::received(int cvn_id, const char* element) {
  std::string args = R"({"site": )" + std::to_string(cvn_id);
  // Without an element the key is left out of the command, which then asks for all documents.
  if (element) args += std::string(R"(, "element": ")") + element + "\"";
  Json r(control("received", args + "}"));
  return data_of(r.get());
}

std::vector<std::string> FakeSites::wait(int cvn_id, const char* element, int count) {
  // The waiting is done in the child process; its timeout is in seconds, so 60000 ms is sent as
  // 60.
  Json r(control("wait", R"({"site": )" + std::to_string(cvn_id) + R"(, "element": ")" + element +
                             R"(", "count": )" + std::to_string(count) + R"(, "timeout": )" +
                             std::to_string(kWait / 1000) + "}"));
  return data_of(r.get());
}

std::string FakeSites::stream(int cvn_id, int session) {
  Json r(control("stream", R"({"site": )" + std::to_string(cvn_id) + R"(, "session": )" +
                               std::to_string(session) + "}"));
  // The result here is a single string, not a list of documents as in received().
  return latin1_bytes(r.get());
}

bool FakeSites::wait_closed(int cvn_id, int session) {
  Json r(control("wait_session", R"({"site": )" + std::to_string(cvn_id) + R"(, "session": )" +
                                     std::to_string(session) + R"(, "up": false, "timeout": )" +
                                     std::to_string(kWait / 1000) + "}"));
  return r && json_is_true(json_object_get(r.get(), "closed"));
}

// ---------------------------------------------------------------- sessions

QaclOpenRequest_t* open_request(const SiteAddress& site, bool tls, int32_t app_ref,
                                const char* username, const char* password) {
  auto* r = request<QaclOpenRequest_t>(site.cvn_id, app_ref, qc_queue, "QC");
  EXPECT_TRUE(qacl_address_set(r, site.address.c_str(), static_cast<uint16_t>(site.port),
                               site.address.c_str(), tls));
  snprintf(r->username, sizeof r->username, "%s", username);
  snprintf(r->password, sizeof r->password, "%s", password);
  // Copying the text does not touch the presence bits, so each one is set by hand.
  Qacl::set_present(r->present, QaclOpenRequest_t::BIT_username);
  Qacl::set_present(r->present, QaclOpenRequest_t::BIT_password);
  return r;
}

bool open_site(const SiteAddress& site, bool tls) {
  send(open_request(site, tls));
  // Takes the next Open response on the queue whichever site it belongs to and compares the site
  // afterwards, so sessions should be opened one after the other.
  Sig s = take(qc_queue, QACL_OPEN_RES);
  const QaclResponseCommon_t* r = response_of(s, QACL_OPEN_RES);
  return r && !has_error(r) && r->cvn_id == site.cvn_id;
}

bool wait_no_connections() {
  auto deadline = Clock::now() + std::chrono::milliseconds(kWait);
  std::string out;
  while (Clock::now() < deadline) {
    out = console("qacl status");
    if (out.find("No of connections: 0") != std::string::npos) return true;
    // With no descriptors poll() is a plain 20 ms sleep between two looks at the status.
    poll(nullptr, 0, 20);
  }
  ADD_FAILURE() << "connections left:\n" << out;
  return false;
}

}  // namespace qacl_task_test
