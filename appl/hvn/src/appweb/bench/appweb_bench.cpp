// Per-site routes, each against a reference in the same run:
// - a site added in the store until its files route asks for the login over HTTPS, against
//   the debounce period web_route_debounce (goal: at most the period + 50 ms);
// - a rebuild of the routes of 500 sites (logins made, the table swapped), against one
//   HTTPS round trip on a keep-alive connection to the same server.
// - getVer round trips a second of 1, 64 and 512 logged-in web-socket sessions, against a
//   bare Beast WSS echo server with as many clients in the same run (goal: at least 0.5);
// - one session's getVer p99 while another sends 1 MiB messages, against idle (goal: at
//   most 2), and alone against a plain blocking WSS echo of the same text, with the context
//   switches per message (goal: p50 at most 1.2, p99 at most 2 times the echo's);
// - answers a second of getCvn pages of 20 over 500 sites and of whole getStC listings (28
//   counters of 168 slots), against getVer round trips on the same session (goal: at least
//   0.5);
// - users/devices grid over 100 000 rows: the first getUDv with a filter and a sort, against
//   std::sort of the rows' pre-extracted sort values (goal: at most 3 times); a later page of
//   that view; one PP change with 100 sessions holding a view of every row (time under the web
//   mutex), against one getVer round trip; user/device pushes a second received by 100 such
//   sessions while users change through QAXI at 50 and 100 changes a second and as fast as
//   QAXI answers, against every change reaching every session at the rate QAXI took them;
// - getDB of the full-scale store against `gzip -c` of the same configuration file (goal: at
//   most 1.5); the download of that backup against a same-sized static file of
//   "/resources/"; one session's getVer p99 while another asks getDB, against idle (goal: at
//   most 2).
// The first two and the backup ones: run with --benchmark_repetitions=5 for min, median and
// max; the others repeat five times themselves.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_sites.h"
#include "appweb_udv.h"
#include "appweb_ws_handlers.h"
#include "bench_runtime.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "qcnf_core.h"
#include "qcnf_cvn.h"
#include "qcnf_generate.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "stat.h"
#include "vni.h"
#include "vni_task.h"
#include "ws_bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;
uint16_t g_https = 0, g_http = 0, g_qaxi = 0;
constexpr char kAdminPassword[] = "Bq7-bench-Zx.41";

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "appweb_bench: %s\n", what);
  abort();
}

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  close(fd);
  return ntohs(a.sin_port);
}

void start_module(XqId_t queue) {
  auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  init->header.queue = hvn_main_queue;
  init->header.task_name = "MAIN";
  init->http_port = g_http;
  init->https_port = g_https;
  init->qaxis_port = g_qaxi;
  dossSendSignal(queue, init);
  for (;;) {
    std::unique_ptr<void, DossSignalDeleter> s(dossReceiveSignalTimeout(60000, hvn_main_queue));
    if (!s) abort();
    if (dossSignalNo(s.get()) == HVN_INIT_ACK &&
        static_cast<HvnSignalHeader_t*>(s.get())->queue == queue)
      return;
  }
}

// NH, STAT, QCNF and APPWEB as the supervisor starts them, the web server on two ports (and
// the port QAXI is given when a benchmark starts it).
void start_runtime() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    const std::string root = hvn_test_root("hvn_appweb_bench");
    if (chdir(root.c_str()) != 0) abort();
    const std::string certs = root + "/certs";
    const std::string cmd = "mkdir -p " + certs +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -keyout " +
                            certs + "/key.pem -out " + certs +
                            "/cert.pem -subj /CN=hvn -days 2 2>/dev/null && cat " + certs +
                            "/cert.pem " + certs + "/key.pem > " + certs + "/server.pem && cp " +
                            certs + "/cert.pem " + certs + "/cacert.pem";
    if (system(cmd.c_str()) != 0) abort();
    setenv("Vane_CertificatePath", (certs + "/").c_str(), 1);
    // Hundreds of sessions of one address log in at once.
    setenv("HVN_ADMIN_PASSWORD", kAdminPassword, 1);
    setenv("HVN_WEB_MAX_UNAUTH", "10000", 1);
    setenv("HVN_WEB_MAX_UNAUTH_PER_PEER", "10000", 1);
    hvn::settings::reload();
    libvane_init("hvn", nullptr, 1, 1, 70);
    hvn_test_main_queue();
    for (const char* d : {"/var/opt/hvn", "/var/run/hvn"})
      (void)system(("mkdir -p " + hvn::settings::path(d)).c_str());
    nhInit();
    statInit();
    qcnfInit();
    appwebInit();
    nhStart();
    statStart();
    qcnfStart();
    appwebStart();
    g_https = free_port();
    g_http = free_port();
    g_qaxi = free_port();
    for (XqId_t q : {nh_queue, qcnf_queue, stat_queue, appweb_queue}) start_module(q);
    return true;
  }();
  (void)done;
}

// One keep-alive HTTPS connection; get() answers the status of a GET.
class Client {
 public:
  Client() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_https);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) fail("TLS handshake");
  }
  ~Client() {
    SSL_free(ssl_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  // extra: header lines, each ending in CRLF; *body: the body's length as received.
  int get(const std::string& path, const std::string& extra = "", size_t* body = nullptr) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) abort();
    std::string got;
    char buf[8192];
    size_t head_end;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) abort();
      got.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    const size_t cl = got.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end)
      length = strtoul(got.c_str() + cl + 16, nullptr, 10);
    // The body is counted, not kept: a backup is megabytes.
    size_t received = got.size() - (head_end + 4);
    while (received < length) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) abort();
      received += static_cast<size_t>(n);
    }
    if (body) *body = received;
    return atoi(got.c_str() + 9);
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
};

QcnfCvnConnect_t site(int n) {
  QcnfCvnConnect_t c{};
  c.id = n;
  snprintf(c.name, sizeof c.name, "b%d", n);
  snprintf(c.domain1, sizeof c.domain1, "127.0.%d.%d", 100 + n / 250, 1 + n % 250);
  snprintf(c.user, sizeof c.user, "admin");
  snprintf(c.password, sizeof c.password, "bench-pw-%d", n);
  snprintf(c.cloudid, sizeof c.cloudid, "001B%08X", n);
  c.flags = QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING;
  return c;
}

void BM_SiteChangeToRoute(benchmark::State& state) {
  start_runtime();
  Client client;
  static int next = 0;
  for (auto _ : state) {
    QcnfCvnConnect_t c = site(++next);
    c.flags = 0;  // no session is opened to it
    c.id = 0;     // the store gives it one
    const std::string path = std::string("/cvn_files/Cloud-ID-") + c.cloudid + "/x";
    const auto t0 = Clock::now();
    if (const CnfRetValue rv = qcnf_add_cvn_connect(&c, nullptr); rv != RV_OK)
      fail(("site not added: " + std::to_string(rv)).c_str());
    while (client.get(path) != 401) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["debounce_ms"] = static_cast<double>(kWebRouteDebounce.ms());
}
BENCHMARK(BM_SiteChangeToRoute)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Rebuild500Sites(benchmark::State& state) {
  std::vector<QcnfCvnConnect_t> recs;
  for (int n = 1; n <= 500; ++n) recs.push_back(site(n));
  const std::string dir = hvn::settings::path("/bench-web");
  AppwebSiteRoutes builder("HVN", dir, [](const web::Request&, web::Response&) {});
  web::Server server(web::Config{});
  for (auto _ : state) server.set_routes(builder.build(recs.data(), 500, nullptr));
}
BENCHMARK(BM_Rebuild500Sites)->Unit(benchmark::kMicrosecond);

void BM_HttpsRoundTrip(benchmark::State& state) {
  start_runtime();
  Client client;
  for (auto _ : state) benchmark::DoNotOptimize(client.get("/generic/none"));
}
BENCHMARK(BM_HttpsRoundTrip)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- web-socket sessions

constexpr auto kRun = std::chrono::seconds(3);
const std::string kGetVer = R"({"do":"getVer","id":"b"})";

// The string value of `member` in a JSON answer ("" when absent).
std::string member(const std::string& json, const std::string& member) {
  const std::string key = "\"" + member + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

// A session of "/websock/" logged in as the administrator; its token into *token when asked.
std::unique_ptr<webbench::WsClient> session(std::string* token = nullptr) {
  auto c = std::make_unique<webbench::WsClient>(g_https, 0, "/websock/");
  std::string answer;
  if (!c->ok() ||
      !c->ask(std::string(R"({"do":"chkAct","id":"l","act":{"idx":"0","aNm":"hvn","aPw":")") +
                  kAdminPassword + R"(","aPo":"","aPR":true,"aPW":true,"aEn":true,"aUc":false}})",
              &answer) ||
      member(answer, "tok").empty())
    fail("web-socket login");
  if (token) *token = member(answer, "tok");
  return c;
}

void BM_SessionGetVer(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool bare = state.range(1) == 1;
  state.SetLabel(bare ? "bare Beast WSS echo" : "getVer of logged-in sessions");
  start_runtime();
  for (auto _ : state) {
    double rate;
    if (bare) {
      webbench::Bare server(16);
      rate = webbench::round_trips_per_second(
          clients, [&] { return std::make_unique<webbench::WsClient>(server.port); }, kGetVer,
          kRun);
    } else {
      rate = webbench::round_trips_per_second(
          clients, [] { return session(); }, kGetVer, kRun);
    }
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
    state.counters["round_trips_per_s"] = rate;
  }
}
BENCHMARK(BM_SessionGetVer)
    ->ArgNames({"sessions", "bare"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Apply(webbench::five_repetitions);

// One session's getVer p99 over kRun while another asks `busy` again and again (none when
// empty), reading each answer; its latency counters (p50_us, p99_us, switches_per_msg).
void p99_beside(benchmark::State& state, const std::string& busy) {
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<bool> asking{false};
    std::thread other;
    if (!busy.empty())
      other = std::thread([&] {
        auto c = session();
        std::string answer;
        while (!stop.load(std::memory_order_relaxed)) {
          if (!c->ask(busy, &answer) || answer.find("\"errId\"") != std::string::npos)
            fail("the other session's request");
          asking = true;
        }
      });
    while (!busy.empty() && !asking.load()) std::this_thread::yield();
    auto c = session();
    webbench::report(state, webbench::latency(*c, kGetVer, kRun));
    stop = true;
    if (other.joinable()) other.join();
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
  }
}

// Another session sends 1 MiB getVer messages (padded) as fast as it can, reading its answers;
// the reference: the same getVer text echoed by a plain blocking WSS echo.
void BM_SessionP99(benchmark::State& state) {
  const int64_t which = state.range(0);
  state.SetLabel(which == 0   ? "beside a session sending 1 MiB messages"
                 : which == 1 ? "alone"
                              : "plain WSS echo of the getVer text");
  start_runtime();
  if (which == 2) {
    for (auto _ : state) {
      webbench::PlainWss echo;
      webbench::WsClient c(echo.port);
      webbench::report(state, webbench::latency(c, kGetVer, kRun));
      state.SetIterationTime(std::chrono::duration<double>(kRun).count());
    }
    return;
  }
  p99_beside(state, which == 1 ? std::string()
                               : R"({"do":"getVer","id":"f","pad":")" +
                                     std::string(1024 * 1024 - 40, 'p') + R"("})");
}
BENCHMARK(BM_SessionP99)
    ->ArgName("alone")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Apply(webbench::five_repetitions);

// Answers a second over kRun of one session asking the messages `next` gives in turn.
double answers_per_second(webbench::WsClient& c, const std::function<std::string()>& next) {
  uint64_t n = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    if (!c.ask(next())) fail("list request");
    ++n;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

int g_counters = 0;  // occurrence counters registered

// 500 sites in the store and about the counters of a whole HVN (28), once.
void fill_lists() {
  static const bool done = [] {
    for (int n = 1000; qcnf_get_num_cvn_connect() < 500; ++n) {
      QcnfCvnConnect_t c = site(n);
      c.id = 0;
      c.flags = 0;
      if (qcnf_add_cvn_connect(&c, nullptr) != RV_OK) fail("bench site not added");
    }
    for (int i = 0; i < 26; ++i) {
      StatHandle_t h = nullptr;
      const std::string name = "bench counter " + std::to_string(i);
      if (statisticRegisterCounter(0x700 + i, name.c_str(), 168, STAT_ROW_HOUR, 1, &h) != STAT_OK)
        fail("bench counter");
    }
    for (const StatPeriodRow_t& r : statPeriodRows) g_counters += r.count;
    return true;
  }();
  (void)done;
}

// ---------------------------------------------------------------- users/devices grid

constexpr uint32_t kHalf = 50000;  // users alone and devices alone: 100 000 rows

// A canonical IPEI of serial n.
std::string ipei(uint32_t n) {
  char digits[13];
  snprintf(digits, sizeof digits, "%05u%07u", 77u, n);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i + 1);
  const int check = sum % 11;
  char text[16];
  snprintf(text, sizeof text, "%.5s %.7s %c", digits, digits + 5,
           check == 10 ? '*' : static_cast<char>('0' + check));
  return text;
}

// The store's 50 000 users and 50 000 devices and the grid's rows built from them. The
// records name APPWEB as their originator, so its task does not follow them one by one.
// Every change is pushed (a new store's mask pushes none).
void fill_grid() {
  static const bool done = [] {
    start_runtime();
    if (qcnf_set_web_client_no_notify(QCNF_WEB_NOTIFY_ALL, nullptr) != RV_OK) fail("mask");
    for (uint32_t n = 1; n <= kHalf; ++n) {
      QcnfPp_t u{};
      u.usr.flags = QCNF_PP_IN_USE;
      snprintf(u.usr.number, sizeof u.usr.number, "1%05u", n);
      // Names out of number order, so that the sort has work to do.
      snprintf(u.usr.name, sizeof u.usr.name, "n%05u", (n * 7919u) % kHalf);
      QcnfPp_t d{};
      d.dev.flags = QCNF_PP_IN_USE;
      snprintf(d.dev.ipei, sizeof d.dev.ipei, "%s", ipei(n).c_str());
      if (qcnf_set_pp(&u, 0, 0, 0, appweb_queue) != RV_OK ||
          qcnf_set_pp(&d, 0, 0, 0, appweb_queue) != RV_OK)
        fail("PP records");
    }
    WebLock lock;
    if (udv_rows_build() != 2 * kHalf) fail("rows");
    return true;
  }();
  (void)done;
}

// ---------------------------------------------------------------- the backup

const std::string kGetDB = R"({"do":"getDB","id":"d"})";

// The runtime with the full-scale store written to its configuration file.
void start_full_store() {
  static const bool done = [] {
    start_runtime();
    (void)qcnf_generate(kQcnfFullScale);
    qcnf_mark_changed();
    if (qcnf_flush_config_file() != 1) fail("full-scale store not written");
    return true;
  }();
  (void)done;
}

void BM_ListAnswers(benchmark::State& state) {
  const bool counters = state.range(0) == 1;
  state.SetLabel(counters ? "whole getStC listings, pages of 20" : "getCvn pages of 20 of 500");
  start_runtime();
  fill_lists();
  for (auto _ : state) {
    auto c = session();
    const double ver = answers_per_second(*c, [] { return kGetVer; });
    int page = 0;
    int listed = 0;
    const double lists = answers_per_second(*c, [&] {
      if (counters) {
        // A whole listing: pages from 1 until every counter was listed.
        const int idx = listed + 1;
        listed = listed + 20 >= g_counters ? 0 : listed + 20;
        return R"({"do":"getStC","id":"s","idx":)" + std::to_string(idx) + R"(,"cnt":20})";
      }
      const int idx = 1 + 20 * (page++ % 25);
      return R"({"do":"getCvn","id":"c","idx":)" + std::to_string(idx) + R"(,"cnt":20})";
    });
    state.SetIterationTime(2 * std::chrono::duration<double>(kRun).count());
    state.counters["getver_per_s"] = ver;
    state.counters["answers_per_s"] = lists;
    state.counters["ratio"] = lists / ver;
    state.counters["counters"] = g_counters;
  }
}
BENCHMARK(BM_ListAnswers)->ArgName("counters")->Apply(webbench::five_runs);
// A getUDv of 20 rows from skip whose filter keeps every row but differs with n (a view built
// anew for each n), sorted by name, descending.
std::string view_request(int n, int skip) {
  return R"({"do":"getUDv","id":"u","take":20,"skip":)" + std::to_string(skip) +
         R"(,"filter":{"logic":"and","filters":[{"field":"puNu","operator":"neq","value":"x)" +
         std::to_string(n) + R"("}]},"sort":[{"field":"puNm","dir":"desc"}]})";
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_UdvFirstView(benchmark::State& state) {
  state.SetLabel("first getUDv, filter and sort over 100 000 rows");
  fill_grid();
  auto c = session();
  static int n = 0;
  for (auto _ : state) {
    std::string answer;
    const auto t0 = Clock::now();
    if (!c->ask(view_request(++n, 0), &answer)) fail("getUDv");
    state.SetIterationTime(seconds_since(t0));
    if (answer.find(R"("total":100000)") == std::string::npos) fail("getUDv total");
  }
}
BENCHMARK(BM_UdvFirstView)->Apply(webbench::five_repetitions)->Unit(benchmark::kMillisecond);

void BM_UdvSortReference(benchmark::State& state) {
  state.SetLabel("std::sort of 100 000 pre-extracted names");
  fill_grid();
  std::vector<std::string> names;
  {
    WebLock lock;
    for (const std::string& row : udv_rows()) names.push_back(json_text_value(row, R"("puNm":)"));
  }
  for (auto _ : state) {
    std::vector<std::string> v = names;
    const auto t0 = Clock::now();
    std::sort(v.begin(), v.end(), std::greater<>());
    state.SetIterationTime(seconds_since(t0));
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_UdvSortReference)->Apply(webbench::five_repetitions)->Unit(benchmark::kMillisecond);

void BM_UdvLaterPage(benchmark::State& state) {
  state.SetLabel("page 2 501 of a view already built");
  fill_grid();
  auto c = session();
  if (!c->ask(view_request(0, 0))) fail("getUDv");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!c->ask(view_request(0, 50000))) fail("getUDv");
    state.SetIterationTime(seconds_since(t0));
  }
}
BENCHMARK(BM_UdvLaterPage)->Apply(webbench::five_repetitions)->Unit(benchmark::kMicrosecond);

// 100 sessions, each with a view of every row (a getUDv without filter), made once.
std::vector<std::unique_ptr<webbench::WsClient>>& hundred_views() {
  static std::vector<std::unique_ptr<webbench::WsClient>> views;
  fill_grid();
  while (views.size() < 100) {
    views.push_back(session());
    if (!views.back()->ask(R"({"do":"getUDv","id":"v","take":1,"skip":0})")) fail("view");
  }
  return views;
}

// The name of the last user changes (its row half way through the list); the rows and 100
// views of every row follow it under the web mutex (the events are only queued; the
// sessions do not read them here).
void BM_UdvChangeWith100Views(benchmark::State& state) {
  state.SetLabel("one PP change, 100 sessions with 100 000-row views");
  (void)hundred_views();
  static int n = 0;
  for (auto _ : state) {
    QcnfPp_t u{};
    if (qcnf_get_pp(&u, 0, kHalf) != RV_OK) fail("user");
    snprintf(u.usr.name, sizeof u.usr.name, "c%05d", ++n % 100000);
    if (qcnf_set_pp(&u, 0, 0, 0, appweb_queue) != RV_OK) fail("change");
    WebLock lock;
    const auto t0 = Clock::now();
    udv_rows_changed(0, 0, kHalf, 0, 0);
    state.SetIterationTime(seconds_since(t0));
  }
}
BENCHMARK(BM_UdvChangeWith100Views)
    ->Apply(webbench::five_repetitions)
    ->Unit(benchmark::kMillisecond);

// QAXI beside the web server, listening for TLS on g_qaxi, with an attribute key for the
// secrets of its answers; started once.
void start_qaxi() {
  static const bool done = [] {
    start_runtime();
    const std::string key = hvn::settings::path("/var/opt/hvn/attr_key.pem");
    if (system(("openssl genrsa -out " + key + " 512 2>/dev/null && chmod 600 " + key).c_str()))
      fail("attribute key");
    vniInit();
    vniStartS();
    start_module(vni_queue);
    // It listens once its socket is made, a little after it has answered the start.
    for (int i = 0; i < 6000; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(g_qaxi);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("QAXI does not listen");
  }();
  (void)done;
}

// Takes a session's messages up to the answer of a getVer: pushes left from before.
void drain(webbench::WsClient& c) {
  std::string m;
  if (!c.write(kGetVer)) fail("getVer");
  do {
    if (!c.read(&m)) fail("session closed");
  } while (m.find(R"("do":"getVerResp")") == std::string::npos);
}

// One session's pushes: the user/device change events counted until `target` is reached,
// and when the last of them came.
struct PushCount {
  std::atomic<uint64_t> events{0};
  Clock::time_point last{};
  std::atomic<bool> closed{false};
};

void count_pushes(webbench::WsClient& c, PushCount& n, const std::atomic<uint64_t>& target) {
  std::string m;
  while (n.events.load() < target.load()) {
    if (!c.read(&m)) {
      n.closed = true;
      return;
    }
    if (m.find(R"("do":"chgUDvEvt")") == std::string::npos) continue;
    n.last = Clock::now();
    ++n.events;
  }
}

// The SetPPUser of a user's new name through QAXI.
std::string set_name(uint32_t uid, int n) {
  char name[16];
  snprintf(name, sizeof name, "q%07d", n);
  return "<SetPPUser><user uid=\"" + std::to_string(uid) + "\" name=\"" + name + "\"/></SetPPUser>";
}

// QAXI holds each connection's next request qaxi_change_pause (50 ms) after a changing one
// and lets one account open 8 connections: at most 160 changes a second.
constexpr int kQaxiClients = 8;

// Users' names change through the QAXI connections together at `rate` changes a second (0:
// each connection's next change as soon as the last is answered) from t0 over kRun; the
// changes made.
int64_t change_users(std::vector<std::unique_ptr<vni_bench::Client>>& qaxi, int rate,
                     Clock::time_point t0) {
  static std::atomic<int> n{0};  // names never used before
  std::atomic<int64_t> next{0}, made{0};
  std::vector<std::thread> threads;
  for (auto& client : qaxi)
    threads.emplace_back([&, q = client.get()] {
      for (;;) {
        // The next change due goes to the first connection free for it.
        const Clock::time_point at =
            rate ? t0 + next++ * std::chrono::microseconds(1000000 / rate) : Clock::now();
        if (at - t0 >= kRun) return;
        std::this_thread::sleep_until(at);
        const int m = ++n;
        const std::string answer = q->Ask(set_name(1 + (m * 7919u) % kHalf, m));
        if (answer.find("errCode") != std::string::npos) fail(("SetPPUser: " + answer).c_str());
        ++made;
      }
    });
  for (std::thread& t : threads) t.join();
  return made.load();
}

// Users' names change through kQaxiClients QAXI connections at `rate` changes a second (0: as
// fast as QAXI answers them) over kRun, while 100 sessions with a view of every row read their
// pushes (one chgUDvEvt each a change). The time runs from the first change to the last push
// delivered. Counters: the changes a second QAXI answered, the pushes a second the sessions
// received, `delivered` the pushes against the reference of every change reaching every
// session at the rate QAXI took them (sessions x changes_per_s; 1 is all in step), and
// `lag_ms` from the last change's answer to the last push.
void BM_UdvPushesWhileQaxiChanges(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  state.SetLabel(rate ? "steady QAXI changes, 100 sessions reading pushes"
                      : "QAXI changes as fast as answered, 100 sessions reading pushes");
  start_qaxi();
  auto& views = hundred_views();
  std::vector<std::unique_ptr<vni_bench::Client>> qaxi;
  for (int i = 0; i < kQaxiClients; ++i)
    qaxi.push_back(std::make_unique<vni_bench::Client>(g_qaxi, kAdminPassword));
  for (auto _ : state) {
    for (auto& v : views) drain(*v);
    std::atomic<uint64_t> target{UINT64_MAX};
    std::vector<PushCount> counts(views.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < views.size(); ++i)
      readers.emplace_back([&, i] { count_pushes(*views[i], counts[i], target); });
    const auto t0 = Clock::now();
    const int64_t changes = change_users(qaxi, rate, t0);
    const auto changed = Clock::now();
    target = static_cast<uint64_t>(changes);
    // Every session has had every push, or the run has failed.
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    for (const PushCount& c : counts)
      while (c.events.load() < static_cast<uint64_t>(changes) && !c.closed) {
        if (Clock::now() > give_up) fail("pushes missing");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    {
      // The readers that had all before the target was known wait for one more message.
      WebLock lock;
      appweb_ws_push(R"({"do":"benchDone"})", 0);
    }
    for (std::thread& t : readers) t.join();
    uint64_t pushes = 0;
    Clock::time_point last = changed;
    for (const PushCount& c : counts) {
      if (c.closed) fail("a session was closed");
      pushes += c.events.load();
      last = std::max(last, c.last);
    }
    const double seconds = std::chrono::duration<double>(last - t0).count();
    const double change_rate =
        static_cast<double>(changes) / std::chrono::duration<double>(changed - t0).count();
    state.SetIterationTime(seconds);
    state.counters["changes_per_s"] = change_rate;
    state.counters["pushes_per_s"] = static_cast<double>(pushes) / seconds;
    state.counters["delivered"] =
        static_cast<double>(pushes) / seconds / (static_cast<double>(views.size()) * change_rate);
    state.counters["lag_ms"] = 1000 * std::chrono::duration<double>(last - changed).count();
  }
}
BENCHMARK(BM_UdvPushesWhileQaxiChanges)
    ->ArgName("changes_per_s")
    ->Arg(50)
    ->Arg(100)
    ->Arg(0)
    ->Apply(webbench::five_repetitions)
    ->Unit(benchmark::kMillisecond);

void BM_GetVerRoundTrip(benchmark::State& state) {
  state.SetLabel("one getVer round trip");
  fill_grid();
  auto c = session();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!c->ask(kGetVer)) fail("getVer");
    state.SetIterationTime(seconds_since(t0));
  }
}
BENCHMARK(BM_GetVerRoundTrip)->Apply(webbench::five_repetitions)->Unit(benchmark::kMicrosecond);

// getDB's answer: the path of the offered backup below "/generic/".
std::string get_db(webbench::WsClient& c) {
  std::string answer;
  if (!c.ask(kGetDB, &answer)) fail("getDB not answered");
  const std::string path = member(answer, "path");
  if (path.empty()) fail(("getDB: " + answer).c_str());
  return path;
}

size_t file_size(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) fail(("stat " + path).c_str());
  return static_cast<size_t>(st.st_size);
}

// One getDB round trip of a logged-in session, against `gzip -c` of the same file to a file
// of the same folder.
void BM_GetDB(benchmark::State& state) {
  const bool gzip = state.range(0) == 1;
  state.SetLabel(gzip ? "gzip -c of the configuration file" : "getDB of a session");
  start_full_store();
  const std::string config = qcnf_get_config_path();
  const std::string out = "web/generic/bench_gzip.gz";
  const std::string cmd = "gzip -c " + config + " > " + out;
  auto c = session();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (gzip) {
      if (system(cmd.c_str()) != 0) fail("gzip -c");
    } else {
      benchmark::DoNotOptimize(get_db(*c));
    }
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["config_mb"] = static_cast<double>(file_size(config)) / 1e6;
}
BENCHMARK(BM_GetDB)->ArgName("gzip")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The download of a fresh backup with the session's token (getDB not timed), against a
// static file of "/resources/" of the same size; counter MB_per_s.
void BM_BackupDownload(benchmark::State& state) {
  const bool stat_file = state.range(0) == 1;
  state.SetLabel(stat_file ? "same-sized static file" : "backup offered to the session");
  start_full_store();
  std::string token;
  auto c = session(&token);
  const std::string header = "X-HVN-Token: " + token + "\r\n";
  std::string path = get_db(*c);
  const std::string generic = "web";  // below the working folder, as the server's
  const size_t size = file_size(generic + path);
  if (stat_file) {
    const std::string copy = "mkdir -p " + generic + "/resources && cp " + generic + path + " " +
                             generic + "/resources/bench_static.gz";
    if (system(copy.c_str()) != 0) fail("static copy");
    path = "/resources/bench_static.gz";
  }
  Client client;
  double seconds = 0, bytes = 0;
  for (auto _ : state) {
    if (!stat_file) {
      state.PauseTiming();
      path = get_db(*c);
      state.ResumeTiming();
    }
    size_t got = 0;
    const auto t0 = Clock::now();
    if (client.get(path, header, &got) != 200 || got == 0) fail(("download of " + path).c_str());
    const double s = seconds_since(t0);
    seconds += s;
    bytes += static_cast<double>(got);
    state.SetIterationTime(s);
  }
  state.counters["file_mb"] = static_cast<double>(size) / 1e6;
  state.counters["MB_per_s"] = bytes / 1e6 / seconds;
}
BENCHMARK(BM_BackupDownload)
    ->ArgName("static")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Another session asks getDB of the full-scale store again and again.
void BM_GetVerDuringGetDB(benchmark::State& state) {
  const bool idle = state.range(0) == 1;
  state.SetLabel(idle ? "alone" : "beside a session asking getDB");
  start_full_store();
  p99_beside(state, idle ? std::string() : kGetDB);
}
BENCHMARK(BM_GetVerDuringGetDB)->ArgName("alone")->Apply(webbench::five_runs);

}  // namespace

BENCHMARK_MAIN();
