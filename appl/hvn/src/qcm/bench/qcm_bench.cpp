// Site sessions through the real QCM task against a TLS server in this process:
// - BM_QcmOpen500TlsSessions: 500 start requests until every first text has arrived;
// - BM_RawTlsHandshakes500: the reference, 500 handshakes one after another with a plain
//   blocking OpenSSL client (as openssl s_time makes them), each sending its first text;
// - BM_QcmMessages/<size>: texts per second over one session, echoed by the server,
//   with as many texts in flight as the session's write buffer holds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "nh.h"
#include "qcm_signal.h"
#include "qcm_task.h"

namespace {

// Runs both ends of the site sessions in one process. The program makes certificates in a
// temporary directory, starts a threaded TLS server on a loopback port and then brings up the QCM
// task, in that order, since the server loads the certificates and the benchmarks need its port.
// The benchmark thread acts as the owner: it sends requests to qcm_queue and takes the answers
// from g_owner. The server threads report back only through g_first_texts, which is never reset,
// so a benchmark notes the count before it opens sessions and waits for the difference.
constexpr int kSessions = 500;
std::string g_dir;
XqId_t g_owner = nullptr;
uint16_t g_port = 0;
SSL_CTX* g_server_ctx = nullptr;
std::atomic<int> g_first_texts{0};

// ---- the server: one thread a connection; counts first texts, echoes texts that
// begin with 'E'

void* serve(void* arg) {
  // The descriptor travels in the pointer value itself, so there is no argument block to free.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  SSL* ssl = SSL_new(g_server_ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string pending;
    bool first = true;
    char buf[65536];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t from = 0;
      // A read may end inside a text or hold several. After "first\0Exx" the first text is
      // counted, from becomes 6, and "Exx" stays in pending until its NUL arrives.
      for (size_t nul; (nul = pending.find('\0', from)) != std::string::npos; from = nul + 1) {
        if (first) {
          first = false;
          g_first_texts.fetch_add(1);
        } else if (pending[from] == 'E') {
          // The length includes the NUL, because the QCM task cuts what it reads at NUL bytes and
          // would otherwise hold the echo as incomplete.
          if (SSL_write(ssl, pending.data() + from, static_cast<int>(nul + 1 - from)) <= 0) break;
        }
      }
      pending.erase(0, from);
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  SSL_free(ssl);
  close(fd);
  return nullptr;
}

void* accept_loop(void* arg) {
  int lfd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack must hold the 64 KiB read buffer of serve, and 500 connections mean 500 such stacks
  // at once, about 125 MiB of address space.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    pthread_t t;
    // From here the new thread owns fd and closes it; it is closed here only when no thread could
    // be made.
    if (pthread_create(&t, &attr, serve, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0)
      close(fd);
  }
  return nullptr;
}

void start_server() {
  g_server_ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(g_server_ctx, (g_dir + "/pki/site.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(g_server_ctx, (g_dir + "/pki/site.key").c_str(),
                                  SSL_FILETYPE_PEM) != 1)
    abort();
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back after the
  // bind.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 1024) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    abort();
  g_port = ntohs(sa.sin_port);
  pthread_t t;
  pthread_create(&t, nullptr, accept_loop, reinterpret_cast<void*>(static_cast<intptr_t>(lfd)));
  pthread_detach(t);
}

// ---- the owner side

void* take(uint32_t signo) {
  // Signals of other kinds are dropped, such as the results of sends while an echo is awaited. The
  // 60 seconds start again with each signal received. The caller must free what it gets.
  for (;;) {
    void* s = dossReceiveSignalTimeout(60000, g_owner);
    if (!s) abort();
    if (dossSignalNo(s) == signo) return s;
    dossFreeSignal(s);
  }
}

void wait_for(int first_texts) {
  while (g_first_texts.load() < first_texts) usleep(100);
}

qcm_address_t site_address() {
  qcm_address_t a;
  if (!qcm_address_set(&a, "127.0.0.1", g_port, "localhost", true)) abort();
  return a;
}

int32_t open_session(int32_t cvn) {
  dossSendSignal(qcm_queue,
                 qcm_alloc_start_session_req(g_owner, "BENCH", cvn, cvn, site_address(), "first"));
  void* res = take(QCM_START_SESSION_RES);
  int32_t sid = static_cast<QcmStartSessionRes_t*>(res)->head.session_id;
  if (static_cast<QcmStartSessionRes_t*>(res)->head.result != QCM_RESULT_OK) abort();
  dossFreeSignal(res);
  return sid;
}

void close_session(int32_t sid) {
  dossSendSignal(qcm_queue, qcm_alloc_close_session_req(g_owner, "BENCH", 0, sid, 1));
  dossFreeSignal(take(QCM_CLOSE_SESSION_RES));
}

void BM_QcmOpen500TlsSessions(benchmark::State& st) {
  const qcm_address_t a = site_address();
  std::vector<int32_t> ids(kSessions);
  for (auto _ : st) {
    // With base 500 from an earlier iteration, the wait below ends at 1000.
    int base = g_first_texts.load();
    // All requests go out before any answer is taken, so the handshakes can overlap.
    for (int i = 0; i < kSessions; ++i)
      dossSendSignal(qcm_queue,
                     qcm_alloc_start_session_req(g_owner, "BENCH", i + 1, i + 1, a, "first"));
    for (int i = 0; i < kSessions; ++i) {
      void* res = take(QCM_START_SESSION_RES);
      // Answers are stored as they come; the ids serve only for closing, so their order does not
      // matter.
      ids[i] = static_cast<QcmStartSessionRes_t*>(res)->head.session_id;
      dossFreeSignal(res);
    }
    wait_for(base + kSessions);
    // Closing is not timed, but it must finish before the next iteration, or the sessions would
    // pile up.
    st.PauseTiming();
    for (int32_t sid : ids) close_session(sid);
    st.ResumeTiming();
  }
  st.counters["sessions/s"] =
      benchmark::Counter(double(st.iterations()) * kSessions, benchmark::Counter::kIsRate);
}

// The client side set up as the session task sets up its context at the high level.
SSL_CTX* raw_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  char tls12[QCM_CIPHER_TEXT_SIZE], tls13[QCM_CIPHER_TEXT_SIZE];
  if (qcm_tls_get_valid_cipher_suites(2, tls12, sizeof tls12, tls13, sizeof tls13) != 0 ||
      SSL_CTX_set_cipher_list(ctx, tls12) != 1 || SSL_CTX_set_ciphersuites(ctx, tls13) != 1 ||
      SSL_CTX_load_verify_file(ctx, (g_dir + "/pki/ca.pem").c_str()) != 1)
    abort();
  return ctx;
}

void BM_RawTlsHandshakes500(benchmark::State& st) {
  SSL_CTX* ctx = raw_client_ctx();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(g_port);
  std::vector<SSL*> open(kSessions);
  for (auto _ : st) {
    int base = g_first_texts.load();
    for (int i = 0; i < kSessions; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) abort();
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // The context keeps OpenSSL's default of no enforced verification, so SSL_connect succeeds
      // even with a bad certificate; the result has to be asked for.
      if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) abort();
      // Six bytes are the five letters and the NUL that ends the text for the server.
      if (SSL_write(ssl, "first", 6) != 6) abort();
      open[i] = ssl;
    }
    wait_for(base + kSessions);
    st.PauseTiming();
    for (SSL* ssl : open) {
      // The descriptor is read first, as the TLS object is gone after SSL_free.
      int fd = SSL_get_fd(ssl);
      SSL_free(ssl);
      close(fd);
    }
    st.ResumeTiming();
  }
  st.counters["sessions/s"] =
      benchmark::Counter(double(st.iterations()) * kSessions, benchmark::Counter::kIsRate);
  SSL_CTX_free(ctx);
}

void BM_QcmMessages(benchmark::State& st) {
  const size_t size = static_cast<size_t>(st.range(0));
  // Texts in flight: what the 512 KiB write buffer holds, at most 64.
  const int window = static_cast<int>(std::min<size_t>(64, (QCM_BUFFER_DATA - 1) / (size + 1)));
  int base = g_first_texts.load();
  int32_t sid = open_session(1);
  // The server counts the first text after the handshake, so the session is connected by then;
  // qcm_send_msg refuses texts before that.
  wait_for(base + 1);
  std::string text(size, 'x');
  text[0] = 'E';
  auto send = [&] {
    dossSendSignal(qcm_queue,
                   qcm_alloc_send_data_req(g_owner, "BENCH", 0, sid, 1, text.data(), size));
  };
  int in_flight = 0;
  for (auto _ : st) {
    // 1 KiB texts give a window of 64, 100 KiB texts one of 5 (about 524,288 / 102,401). A text
    // that finds no room in the write buffer would end the session.
    while (in_flight < window) {
      send();
      ++in_flight;
    }
    // One echo back; its answer to the send came before it.
    void* ind = take(QCM_RECEIVE_DATA_IND);
    if (qcm_receive_data_length(static_cast<QcmReceiveDataInd_t*>(ind)) != size) abort();
    dossFreeSignal(ind);
    --in_flight;
  }
  while (in_flight-- > 0) dossFreeSignal(take(QCM_RECEIVE_DATA_IND));
  // The timed loop leaves window - 1 echoes outstanding, 63 for 1 KiB texts. They are taken before
  // closing so that none stays in g_owner for the next run.
  close_session(sid);
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(size));
}

// Real time is used because most of the work happens on other threads, which the CPU time of this
// one would miss.
BENCHMARK(BM_QcmOpen500TlsSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawTlsHandshakes500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QcmMessages)->Arg(1024)->Arg(100 * 1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Otherwise an SSL_write to a connection the peer has closed could kill the process.
  signal(SIGPIPE, SIG_IGN);
  struct rlimit rl;
  // Both ends of a session are descriptors of this process, so 500 sessions take 1000, close to a
  // common limit of 1024. A hard limit below 4096 is used as it is.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  char dir[] = "/tmp/qcm_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_dir = dir;
  setenv("HVN_ROOT", dir, 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  if (chdir(dir) != 0) return 1;
  // Certificates as the tests make them; the session task trusts their authority.
  std::string here = __FILE__;
  // The script is found through the source path, which must be absolute, as the working directory
  // has changed by now, and the source tree must be present at run time.
  here.resize(here.rfind('/'));
  std::string cmd = "/usr/bin/python3 '" + here + "/../test/data/make_certs.py' '" + g_dir +
                    "/pki' && mkdir -p certs/trusted && cp pki/ca.pem certs/trusted/ca-bundle.crt";
  if (system(cmd.c_str()) != 0) return 1;
  start_server();

  libvane_init("hvn", nullptr, 1, 1, 70);
  XqAttr_t qa{};
  strlcpy(qa.name, "MAIN", sizeof qa.name);
  if (XqCreate(&qa, &hvn_main_queue) != KXP_OK) return 1;
  strlcpy(qa.name, "BENCH", sizeof qa.name);
  if (XqCreate(&qa, &g_owner) != KXP_OK) return 1;
  nhInit();
  qcm_init();
  qcm_start();
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  // The task's answer goes to this queue; the benchmarks wait for it, up to 10 seconds.
  init->header.queue = hvn_main_queue;
  dossSendSignal(qcm_queue, init);
  dossFreeSignal(dossReceiveSignalTimeout(10000, hvn_main_queue));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  doss_timer_stop();
  kxp_shutdown();
  std::string rm = "rm -rf '" + g_dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
