/*
 * Builds the shared runtime that the QCM session tests run in and gives them blocking helpers to
 * drive it. A global gtest environment brings up the libraries and tasks once per process, and
 * each test then starts and stops QCM itself through the main queue. Requests go to qcm_queue and
 * their answers come back on the owner queue, read through an inbox that sets aside signals nobody
 * has asked for yet. TLS settings reach QCM through callbacks over one mutex-guarded
 * configuration. Remote ends are child processes whose output a reader thread collects for the
 * waiting test.
 */
#include "qcm_test_env.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>

#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qcm_task.h"
#include "stat.h"

extern char** environ;

namespace qcm_test {

// Null until SetUp has created the queue, so helpers that use it cannot run from static
// initialisers.
XqId_t owner = nullptr;

namespace {

std::string g_root;

// Signals taken from the owner queue but not yet wanted; never destroyed, as signals may
// not be freed once the runtime is down.
HvnTestInbox& inbox() {
  static HvnTestInbox* in = new HvnTestInbox;
  return *in;
}

std::mutex g_tls_mu;
TlsConfig g_tls;

int tls_level() {
  std::lock_guard<std::mutex> l(g_tls_mu);
  return g_tls.level;
}

// The built-in source fills both buffers first, then an override replaces its list only if its
// flag is set. The flag decides, not the text: tls12_set with an empty tls12 yields an empty list,
// not the defaults. The return value stays the built-in one either way.
int tls_ciphers(int level, char* tls12, size_t s12, char* tls13, size_t s13) {
  int r = qcm_tls_builtin_source().get_valid_cipher_suites(level, tls12, s12, tls13, s13);
  std::lock_guard<std::mutex> l(g_tls_mu);
  if (g_tls.tls12_set) snprintf(tls12, s12, "%s", g_tls.tls12.c_str());
  if (g_tls.tls13_set) snprintf(tls13, s13, "%s", g_tls.tls13.c_str());
  return r;
}

// The first argument is ignored, so all sites share the one configured setting.
int tls_site(int32_t, QcmSiteTls_t* out) {
  std::lock_guard<std::mutex> l(g_tls_mu);
  *out = g_tls.site;
  return 0;
}

// Rows beyond max are dropped without an error, and the result counts the rows copied: 3
// configured rows with max 2 return 2.
int tls_subject(QcmSubjectRow_t* rows, int max) {
  std::lock_guard<std::mutex> l(g_tls_mu);
  if (g_tls.subject.empty()) return qcm_tls_builtin_source().get_expected_subject(rows, max);
  int n = 0;
  for (const QcmSubjectRow_t& r : g_tls.subject)
    if (n < max) rows[n++] = r;
  return n;
}

// Initialised by position, so the order must follow the fields of QcmTlsSource_t.
const QcmTlsSource_t kSource = {tls_level, tls_ciphers, tls_site, tls_subject};

// Both number and sender must match, since NH also acknowledges HVN_INIT on this queue. Signals
// that do not match are freed here, not kept for later as the inbox does. Waiting in slices of
// 1000 ms lets the deadline be checked even when nothing arrives.
void wait_main(uint32_t signo) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (std::chrono::steady_clock::now() < until) {
    Sig s(dossReceiveSignalTimeout(1000, hvn_main_queue));
    if (!s) continue;
    auto* h = static_cast<HvnSignalHeader_t*>(s.get());
    if (h->signo == signo && h->queue == qcm_queue) return;
  }
  ADD_FAILURE() << "no " << hvn_signo_to_string(signo) << " from QCM";
}

class QcmEnv : public testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // 500 sessions and the test's own descriptors.
    struct rlimit rl;
    // Only the soft limit is raised, and never past the hard one: soft 1024 with hard 2048 gives
    // 2048, while an unlimited hard limit gives 4096.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
      rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    unsetenv("HVN_DURATIONS");
    g_root = hvn_test_root("hvn_qcm");
    if (chdir(g_root.c_str()) != 0) abort();
    std::string out;
    if (run({HVN_PYTHON, std::string(HVN_TEST_DATA) + "/make_certs.py", g_root + "/pki"}, &out) !=
        0) {
      fprintf(stderr, "make_certs.py failed: %s\n", out.c_str());
      abort();
    }
    // copy_file does not create parent directories, and the CA file exists only once make_certs.py
    // has succeeded, so this order matters.
    std::filesystem::create_directories(g_root + "/certs/trusted");
    std::filesystem::copy_file(pki("ca.pem"), g_root + "/certs/trusted/ca-bundle.crt");

    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    // Installed before QCM is initialised and started, so settings it reads from then on come from
    // g_tls.
    qcm_tls_set_source(&kSource);
    nhInit();
    statInit();
    qcm_init();
    nhStart();
    statStart();
    qcm_start();
    if (XqCreateNamed("QCMT", 0, &owner, 0) != KXP_OK) abort();
    // Only NH gets its HVN_INIT here; QCM gets its own from start_task(), which leaves its start
    // and stop to the tests.
    auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
    init->header.queue = hvn_main_queue;
    dossSendSignal(nh_queue, init);
    // The very first signal on the main queue must be the acknowledgement; unlike wait_main(),
    // nothing is skipped.
    Sig ack(dossReceiveSignalTimeout(kWait, hvn_main_queue));
    if (!ack || dossSignalNo(ack.get()) != HVN_INIT_ACK) abort();
  }
  void TearDown() override {
    // Has to come before the runtime stops, because kept signals can no longer be freed
    // afterwards.
    drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

// Registered during static initialisation, hence before main runs the tests. gtest takes
// ownership, so it must not be deleted here.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new QcmEnv);

}  // namespace

std::string root() { return g_root; }
std::string pki(const std::string& file) { return g_root + "/pki/" + file; }

// ---------------------------------------------------------------- log

bool wait_log(const std::string& text, int timeout_ms) {
  return hvn_test_log::wait(text, timeout_ms);
}

int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }

void clear_log() { hvn_test_log::clear(); }

// ---------------------------------------------------------------- signals

Sig take(uint32_t signo, int timeout_ms) { return inbox().take(owner, signo, timeout_ms); }

Sig take_any(int timeout_ms) {
  return inbox().take_if(
      owner, [](const void*) { return true; }, timeout_ms);
}

bool pending(uint32_t signo) { return inbox().pending(owner, signo) > 0; }

void drop_all() { inbox().drop(owner); }

// ---------------------------------------------------------------- task

void start_task() {
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  // The acknowledgement returns to the queue named here, which keeps it out of the inbox that
  // take() reads.
  init->header.queue = hvn_main_queue;
  init->header.task_name = "MAIN";
  dossSendSignal(qcm_queue, init);
  wait_main(HVN_INIT_ACK);
}

void stop_task() {
  auto* term = dossAllocSig<HvnSignalHeader_t>(HVN_TERM);
  term->queue = hvn_main_queue;
  term->task_name = "MAIN";
  dossSendSignal(qcm_queue, term);
  wait_main(HVN_TERM_ACK);
}

std::string console(const char* line) { return hvn_test_console(line); }

void sync_task() {
  // The end marker shows that the status output arrived complete; a missing one is recorded as a
  // failure but does not stop the test.
  std::string out = console("qcm status");
  EXPECT_NE(out.find("QCM Status End"), std::string::npos) << out;
}

// ---------------------------------------------------------------- requests

qcm_address_t address(const char* ip, uint16_t port, bool ssl, const char* host) {
  qcm_address_t a;
  EXPECT_TRUE(qcm_address_set(&a, ip, port, host, ssl)) << ip;
  return a;
}

// A null signal, as after a timeout, gives an Answer with every field still -99, so callers can
// compare fields without a null check.
Answer answer_of(const void* sig) {
  Answer a;
  if (!sig) return a;
  // Every answer is the head and one word.
  const auto* r = static_cast<const QcmSendDataRes_t*>(sig);
  a.result = r->head.result;
  a.session_id = r->head.session_id;
  a.app_ref = r->head.app_ref;
  a.cvn_id = r->head.cvn_id;
  // The length is checked first because an answer without the extra word would otherwise be read
  // past its end.
  a.info = dossSignalLength(sig) >= sizeof(QcmSendDataRes_t) ? r->info : -99;
  return a;
}

std::string text_of(const void* sig) {
  const auto* ind = static_cast<const QcmReceiveDataInd_t*>(sig);
  // The length comes from the signal, so zero bytes inside the data are kept.
  return std::string(ind->data, qcm_receive_data_length(ind));
}

void send_start(const qcm_address_t& a, int32_t cvn_id, const char* first, int32_t app_ref) {
  dossSendSignal(qcm_queue, qcm_alloc_start_session_req(owner, "TEST", app_ref, cvn_id, a, first));
}

// Takes the next start answer whatever its app_ref. Collect the answers to earlier send_start()
// calls first, or one of them may be returned here.
Answer start_session(const qcm_address_t& a, int32_t cvn_id, const char* first, int32_t app_ref) {
  send_start(a, cvn_id, first, app_ref);
  Sig s = take(QCM_START_SESSION_RES);
  EXPECT_TRUE(s) << "no QCM_START_SESSION_RES";
  return answer_of(s.get());
}

Answer send_data(int32_t session_id, const std::string& text, int32_t cvn_id) {
  dossSendSignal(qcm_queue, qcm_alloc_send_data_req(owner, "TEST", 7, session_id, cvn_id,
                                                    text.data(), text.size()));
  Sig s = take(QCM_SEND_DATA_RES);
  EXPECT_TRUE(s) << "no QCM_SEND_DATA_RES";
  return answer_of(s.get());
}

Answer close_session(int32_t session_id, int32_t cvn_id) {
  dossSendSignal(qcm_queue, qcm_alloc_close_session_req(owner, "TEST", 8, session_id, cvn_id));
  Sig s = take(QCM_CLOSE_SESSION_RES);
  EXPECT_TRUE(s) << "no QCM_CLOSE_SESSION_RES";
  return answer_of(s.get());
}

// ---------------------------------------------------------------- TLS settings

void set_tls(const TlsConfig& c) {
  std::lock_guard<std::mutex> l(g_tls_mu);
  g_tls = c;
}

void apply_tls() {
  dossSendSignal(qcm_queue, dossAllocSig<QcmCmd_t>(QCM_REREAD_TLS_CIPHER_SETTING));
  sync_task();
}

// ---------------------------------------------------------------- peers

Peer::Peer(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other peers: a stray copy of the write end would
  // hold back end of file after this child exits. The duplicates made for 0, 1 and 2 do not carry
  // the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // SetUp ignores SIGPIPE and an ignored signal stays ignored across exec, so the child gets the
  // default action back.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  // The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&pid_, av[0], &fa, &attr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends; while it held out[1], the reader would
  // never see end of file.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    // The reader is still started after a failed spawn. With no writer left it sees end of file at
    // once, so waits end early and the destructor can join it.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
  }
  // Drains the pipe all the time, so a talkative child does not block on a full one. The lock is
  // not held during read(), which leaves waiting tests free to look at the text.
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> l(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  });
}

// Killing the child first closes its end of the pipe, which lets the reader finish and the join
// return. out_ is closed only after that, so the reader never reads from a closed or reused
// descriptor.
Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(in_);
  reader_.join();
  close(out_);
}

namespace {
// Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
int occurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}
}  // namespace

bool Peer::wait(const std::string& text, int count, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  // Counts over the whole output since the start, not since the last wait. End of file also ends
  // the wait, so the count is tested again below.
  bool ok = cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                         [&] { return occurrences(text_, text) >= count || eof_; });
  return ok && occurrences(text_, text) >= count;
}

int Peer::count(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  return occurrences(text_, text);
}

size_t Peer::find(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  return text_.find(text);
}

uint16_t Peer::port() {
  std::unique_lock<std::mutex> l(mu_);
  auto parse = [&]() -> long {
    size_t at = text_.find("PORT ");
    if (at != std::string::npos && text_.find('\n', at) != std::string::npos)
      return strtol(text_.c_str() + at + 5, nullptr, 10);
    at = text_.find("ACCEPT ");
    if (at == std::string::npos) return 0;
    size_t nl = text_.find('\n', at);
    size_t colon = text_.rfind(':', nl);
    if (nl == std::string::npos || colon == std::string::npos || colon < at) return 0;
    return strtol(text_.c_str() + colon + 1, nullptr, 10);
  };
  long p = 0;
  cv_.wait_for(l, std::chrono::milliseconds(kWait), [&] { return (p = parse()) > 0 || eof_; });
  if (p <= 0) ADD_FAILURE() << "peer reported no port: " << text_;
  return static_cast<uint16_t>(p);
}

void Peer::input(const std::string& line) {
  std::string l = line + "\n";
  // With SIGPIPE ignored in the test process, writing to a peer that has exited fails here instead
  // of ending the run.
  if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ADD_FAILURE() << "input";
}

std::unique_ptr<Peer> site_peer(std::vector<std::string> args) {
  args.insert(args.begin(), {HVN_PYTHON, std::string(HVN_TEST_DATA) + "/site_peer.py"});
  auto p = std::make_unique<Peer>(args);
  // Returns only once the peer has printed its port, or with a failure recorded.
  p->port();
  return p;
}

std::unique_ptr<Peer> tls_site(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--cert", pki("site.pem"), "--key", pki("site.key")};
  args.insert(args.end(), extra.begin(), extra.end());
  return site_peer(args);
}

std::unique_ptr<Peer> s_server(std::vector<std::string> args) {
  // Port 0 lets the system pick a free port, so tests running in parallel do not collide.
  args.insert(args.begin(), {"openssl", "s_server", "-accept", "127.0.0.1:0"});
  auto p = std::make_unique<Peer>(args);
  p->port();
  return p;
}

int Peer::finish(int timeout_ms) {
  {
    std::unique_lock<std::mutex> l(mu_);
    // On timeout pid_ is kept, so the destructor still kills and reaps the child.
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return eof_; })) return -1;
  }
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  // Marks the child as reaped, so the destructor cannot signal a reused process id. A second call
  // returns -1.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Peer::output() {
  std::lock_guard<std::mutex> l(mu_);
  return text_;
}

int run(const std::vector<std::string>& argv, std::string* output) {
  Peer p(argv);
  close(p.in_);  // no input: programs that read it see its end
  // Stops the destructor from closing a descriptor number that may since have been given out
  // again.
  p.in_ = -1;
  int status = p.finish(kWait);
  // Complete if the program ended; after a timeout it holds what had arrived so far, and p's
  // destructor kills the program.
  if (output) *output = p.output();
  return status;
}

}  // namespace qcm_test
