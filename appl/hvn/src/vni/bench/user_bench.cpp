// Paging through 50 000 handset users with every secret set: 2 500 "GetPPUser" of 20 users,
// spread over 1 and 8 TLS connections, each user's five secrets enciphered for the client
// (250 000 RSA-512 public-key operations a paging). Beside it, in the same run, the time
// `openssl speed rsa512` needs for the same 250 000 public-key operations (goal: the paging
// at most 2 times that).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runtime.h"
#include "qcnf_pp.h"
#include "qcnf_pp_set.h"

namespace {

constexpr int kUsers = 50000;
constexpr int kPage = 20;
constexpr int kSecrets = 5;  // pin, sipPw, credentialPw, serviceAuthPassword, keyLockPin
uint16_t g_port = 0;

// The runtime with an attribute key, and the users with every secret set.
void start_runtime() {
  static const bool done = [] {
    g_port = vni_bench::start_runtime("hvn_user_bench", true);
    for (int uid = 1; uid <= kUsers; ++uid) {
      auto pp = std::make_unique<QcnfPp_t>();
      QcnfPpUsr_t& u = pp->usr;
      u.flags = QCNF_PP_IN_USE;
      u.uid = static_cast<uint16_t>(uid);
      snprintf(u.number, sizeof u.number, "%d", 300000 + uid);
      snprintf(u.name, sizeof u.name, "User %d", uid);
      snprintf(u.pin, sizeof u.pin, "%04d", uid % 10000);
      snprintf(u.sip_password, sizeof u.sip_password, "sip-secret-%d", uid);
      snprintf(u.credential_password, sizeof u.credential_password, "credential-%d", uid);
      snprintf(u.service_password, sizeof u.service_password, "service-%d", uid);
      snprintf(u.key_lock_pin, sizeof u.key_lock_pin, "%04d", (uid * 7) % 10000);
      if (qcnf_set_pp(pp.get(), 0, 0, 0, nullptr) != RV_OK) abort();
    }
    return true;
  }();
  (void)done;
}

long count(const std::string& s, const char* what) {
  long n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// Takes pages from next until none is left; adds the users and enciphered values answered.
void page(vni_bench::Client& c, std::atomic<int>& next, long& users, long& secrets) {
  for (int p; (p = next.fetch_add(1)) < kUsers / kPage;) {
    const std::string a = c.Ask("<GetPPUser uid=\"" + std::to_string(p * kPage + 1) +
                                "\" maxRecords=\"" + std::to_string(kPage) + "\"/>");
    users += count(a, "<user ");
    secrets += count(a, " pin=\"") + count(a, " sipPw=\"") + count(a, " credentialPw=\"") +
               count(a, " serviceAuthPassword=\"") + count(a, " keyLockPin=\"");
  }
}

void BM_PageAllUsers(benchmark::State& state) {
  start_runtime();
  const int connections = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<vni_bench::Client>> clients;
  for (int i = 0; i < connections; ++i)
    clients.push_back(std::make_unique<vni_bench::Client>(g_port));
  long users = 0, secrets = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<long> u(static_cast<size_t>(connections)), s(u.size());
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
      threads.emplace_back([&, i] { page(*clients[i], next, u[i], s[i]); });
    for (std::thread& t : threads) t.join();
    users = secrets = 0;
    for (size_t i = 0; i < u.size(); ++i) users += u[i], secrets += s[i];
  }
  if (users != kUsers || secrets != static_cast<long>(kUsers) * kSecrets)
    state.SkipWithError("a paging did not answer every user with every secret");
  state.counters["users"] = static_cast<double>(users);
  state.counters["rsa_public_ops"] = static_cast<double>(secrets);
}
BENCHMARK(BM_PageAllUsers)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: `openssl speed rsa512`'s rate of public-key operations, as the time it
// needs for the paging's 250 000 of them.
void BM_OpensslSpeedRsa512(benchmark::State& state) {
  double per_second = 0;
  for (auto _ : state) {
    FILE* p = popen("openssl speed -mr -seconds 2 rsa512 2>&1", "r");
    if (!p) return state.SkipWithError("openssl speed did not start");
    char line[256];
    per_second = 0;
    while (fgets(line, sizeof line, p)) {
      long count = 0;
      int bits = 0;
      double seconds = 0;
      // "+R2:<count>:512:<seconds>": the public-key operations and their time.
      if (sscanf(line, "+R2:%ld:%d:%lf", &count, &bits, &seconds) == 3 && seconds > 0)
        per_second = static_cast<double>(count) / seconds;
    }
    if (pclose(p) != 0 || per_second <= 0) return state.SkipWithError("no openssl speed figure");
    state.SetIterationTime(static_cast<double>(kUsers) * kSecrets / per_second);
  }
  state.counters["public_ops_per_s"] = per_second;
}
BENCHMARK(BM_OpensslSpeedRsa512)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
