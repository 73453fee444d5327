// PP database at full size: the combined set as clients call it (new pairs while the
// tables fill to 50 000, changes of stored pairs), the deferred encipherment the file
// writer runs, raw inserts and lookups, resident memory, and the store's data mutex
// against a plain KXP mutex and a bare pthread mutex in the same run.
// Runs against a store loaded as at start-up (its own HVN_ROOT), with NH's task taking
// the notifications.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "kxp.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "qcnf_bench_main.h"
#include "qcnf_core.h"
#include "qcnf_core_int.h"
#include "qcnf_generate.h"
#include "qcnf_pp.h"
#include "qcnf_pp_set.h"
#include "qcnf_pp_table.h"

namespace {

constexpr uint32_t kCount = 50000;

std::string number(uint32_t n) { return std::to_string(3000000 + n * 7); }

// A client's request for a new device and a new user with all credentials set.
QcnfPp_t new_pair(uint32_t n) {
  QcnfPp_t pp{};
  pp.dev.flags = QCNF_PP_IN_USE | PP_ENCRYPTION;
  snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%s", qcnf_generate_ipei(n).c_str());
  pp.dev.subscr_state = 3;
  for (int i = 0; i < 16; ++i) pp.dev.uak[i] = static_cast<uint8_t>(n * 31 + i);
  QcnfPpUsr_t& u = pp.usr;
  u.flags = QCNF_PP_IN_USE | PP_USR_ALLOW_MESSAGE_SEND;
  snprintf(u.number, sizeof u.number, "%s", number(n).c_str());
  snprintf(u.name, sizeof u.name, "User %u", n);
  snprintf(u.add_id, sizeof u.add_id, "badge-%u", n);
  snprintf(u.pin, sizeof u.pin, "%04u", n % 10000);
  snprintf(u.sip_password, sizeof u.sip_password, "sip-secret-%u", n);
  snprintf(u.service_password, sizeof u.service_password, "svc-%u", n);
  snprintf(u.key_lock_pin, sizeof u.key_lock_pin, "%04u", (n * 7) % 10000);
  return pp;
}

uint64_t clock_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
uint64_t now_ns() { return clock_ns(CLOCK_MONOTONIC); }

// The calling thread's minor page faults and involuntary context switches so far.
struct Usage {
  long faults = 0, preemptions = 0;
};
Usage thread_usage() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return {ru.ru_minflt, ru.ru_nivcsw};
}

// Per-operation times: the manual iteration time, and the median, 99th percentile and
// maximum in microseconds as counters, of the elapsed time and (cpu_*) of the thread's
// own CPU time, which a busy machine's scheduler does not stretch: an outlier in both is
// work the operation did, one in the elapsed time alone a wait (the mutex, a preemption).
// The operations that took a page fault are counted (faulting_ops, faults), and the CPU
// times of the others apart (clean_cpu_*): a first touch of a page costs 16-150 us on
// some virtual machines, so the two show whether the CPU tail is faults or work. The
// involuntary context switches are counted too (involuntary_per_op, preempted_ops), and
// the elapsed times of the operations that were not preempted apart (unpreempted_*).
class OpTimes {
 public:
  explicit OpTimes(size_t n) {
    ns_.reserve(n);
    cpu_ns_.reserve(n);
    clean_cpu_ns_.reserve(n);
    unpreempted_ns_.reserve(n);
  }
  void start() {
    u0_ = thread_usage();
    t0_ = now_ns();
    cpu0_ = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  }
  void stop(benchmark::State& state) {
    const uint64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0_;
    const uint64_t ns = now_ns() - t0_;
    const Usage u = thread_usage();
    const long faults = u.faults - u0_.faults;
    const long preemptions = u.preemptions - u0_.preemptions;
    ns_.push_back(ns);
    cpu_ns_.push_back(cpu);
    if (faults > 0) {
      ++faulting_ops_;
      faults_ += faults;
    } else {
      clean_cpu_ns_.push_back(cpu);
    }
    if (preemptions > 0) {
      ++preempted_ops_;
      preemptions_ += preemptions;
    } else {
      unpreempted_ns_.push_back(ns);
    }
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  void report(benchmark::State& state) {
    percentiles(state, ns_, "");
    percentiles(state, cpu_ns_, "cpu_");
    percentiles(state, clean_cpu_ns_, "clean_cpu_");
    percentiles(state, unpreempted_ns_, "unpreempted_");
    state.counters["faulting_ops"] = static_cast<double>(faulting_ops_);
    state.counters["faults"] = static_cast<double>(faults_);
    state.counters["preempted_ops"] = static_cast<double>(preempted_ops_);
    state.counters["involuntary_per_op"] =
        ns_.empty() ? 0.0 : static_cast<double>(preemptions_) / static_cast<double>(ns_.size());
  }

 private:
  static void percentiles(benchmark::State& state, std::vector<uint64_t>& ns,
                          const std::string& prefix) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
      return static_cast<double>(ns[static_cast<size_t>(q * (ns.size() - 1))]) / 1000.0;
    };
    state.counters[prefix + "p50_us"] = at(0.5);
    state.counters[prefix + "p99_us"] = at(0.99);
    state.counters[prefix + "max_us"] = at(1.0);
    state.counters[prefix + "p99_over_p50"] = at(0.99) / at(0.5);
  }
  std::vector<uint64_t> ns_, cpu_ns_, clean_cpu_ns_, unpreempted_ns_;
  uint64_t t0_ = 0, cpu0_ = 0;
  Usage u0_;
  long faulting_ops_ = 0, faults_ = 0, preempted_ops_ = 0, preemptions_ = 0;
};

XqId_t origin() { return qcnf_queue; }

void fill_pairs() {
  qcnf_pp_clear_all();
  for (uint32_t n = 1; n <= kCount; ++n) {
    QcnfPp_t pp = new_pair(n);
    if (qcnf_set_pp(&pp, 0, 0, 0, origin()) != RV_OK) abort();
  }
}

// One combined add of a new device and a new user per iteration; the tables fill from
// empty to 50 000 pairs. The enciphered texts are left for the file writer.
void BM_PpCombinedSet(benchmark::State& state) {
  qcnf_pp_clear_all();
  // Emptied tables have their first steps made resident again on the populating thread;
  // a store that runs finds them so, long before a client's first change.
  pp_populate_wait_idle();
  OpTimes times(kCount);
  uint32_t n = 0;
  for (auto _ : state) {
    QcnfPp_t pp = new_pair(++n);
    times.start();
    CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, 0, origin());
    times.stop(state);
    if (rv != RV_OK) {
      state.SkipWithError("combined set refused");
      break;
    }
  }
  times.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PpCombinedSet)->Iterations(kCount)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The reference for the tail goals: the same measurement around a fixed piece of
// arithmetic as long as a combined set's median (9 us of work, about 11 us measured; the environment's
// HVN_FLOOR_US to change it), with no memory, lock, queue or system call in it. Its
// p99_over_p50 is what the machine alone gives an operation of that length
// (interrupts, the hypervisor, neighbours on the same core).
uint64_t spin_work(uint64_t rounds) {
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; i < rounds; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}
void BM_ComputeFloor(benchmark::State& state) {
  const char* env = getenv("HVN_FLOOR_US");
  const double want_us = env && atof(env) > 0 ? atof(env) : 9.0;
  // Rounds per microsecond, from the fastest of a few calibration runs.
  uint64_t best = ~0ull;
  constexpr uint64_t kCal = 1000000;
  for (int i = 0; i < 5; ++i) {
    const uint64_t t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    benchmark::DoNotOptimize(spin_work(kCal));
    best = std::min(best, clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0);
  }
  const uint64_t rounds = static_cast<uint64_t>(want_us * 1000.0 * static_cast<double>(kCal) /
                                                static_cast<double>(best));
  OpTimes times(kCount);
  for (auto _ : state) {
    times.start();
    benchmark::DoNotOptimize(spin_work(rounds));
    times.stop(state);
  }
  times.report(state);
}
BENCHMARK(BM_ComputeFloor)->Iterations(kCount)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One change of a stored pair per iteration (a new PIN and name, so that the user's
// enciphered texts go stale), the tables full.
void BM_PpChange(benchmark::State& state) {
  fill_pairs();
  OpTimes times(kCount);
  std::mt19937 rng(3);
  uint32_t round = 0;
  for (auto _ : state) {
    uint32_t ppn = 1 + rng() % kCount;
    QcnfPp_t pp{};
    if (qcnf_get_pp(&pp, ppn, 0) != RV_OK) abort();
    ++round;
    snprintf(pp.usr.pin, sizeof pp.usr.pin, "%04u", round % 10000);
    snprintf(pp.usr.name, sizeof pp.usr.name, "Name %u", round);
    times.start();
    CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, 0, origin());
    times.stop(state);
    if (rv != RV_OK) {
      state.SkipWithError("change refused");
      break;
    }
  }
  times.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PpChange)->Iterations(kCount)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What the file writer does first after 50 000 new pairs: every stale text enciphered,
// one key setup per user and per device, over helper threads.
void BM_PpEncipherPending(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fill_pairs();
    state.ResumeTiming();
    QcnfLock lock;
    benchmark::DoNotOptimize(qcnf_pp_encipher_pending());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kCount);
}
BENCHMARK(BM_PpEncipherPending)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the data mutex "qcnfs" against plain mutexes ----
void BM_QcnfsLockUnlock(benchmark::State& state) {
  XmId_t m = qcnf_get_mutex();
  for (auto _ : state) {
    (void)XmWait(m, XT_FOREVER, __func__, __LINE__);
    (void)XmPost(m, 0, __func__, __LINE__);
  }
}
BENCHMARK(BM_QcnfsLockUnlock);

// The runtime's plain (error-checking) mutex.
void BM_PlainMutexLockUnlock(benchmark::State& state) {
  static XmId_t m = [] {
    XmId_t id = nullptr;
    if (XmCreatePlain("bm-plain", 1, &id) != KXP_OK) abort();
    return id;
  }();
  for (auto _ : state) {
    (void)XmWait(m, XT_FOREVER, __func__, __LINE__);
    (void)XmPost(m, 0, __func__, __LINE__);
  }
}
BENCHMARK(BM_PlainMutexLockUnlock);

void BM_PthreadMutexLockUnlock(benchmark::State& state) {
  static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mu);
    pthread_mutex_unlock(&mu);
  }
}
BENCHMARK(BM_PthreadMutexLockUnlock);

// ---- raw tables ----
void fill_users(bool loading) {
  QcnfPpUsr_t u{};
  for (uint32_t uid = 1; uid <= kCount; ++uid) {
    u.uid = static_cast<uint16_t>(uid);
    snprintf(u.number, sizeof u.number, "%s", number(uid).c_str());
    snprintf(u.add_id, sizeof u.add_id, "badge-%u", uid);
    snprintf(u.pin, sizeof u.pin, "1234");
    snprintf(u.key_lock_pin, sizeof u.key_lock_pin, "0000");
    if (qcnf_pp_usr_insert(u, loading) != PpSlotResult::kOk) abort();
  }
}

void fill_devices() {
  QcnfPpDev_t d{};
  for (uint32_t ppn = 1; ppn <= kCount; ++ppn) {
    d.ppn = ppn;
    d.subscr_state = 3;
    d.rel_type = PP_REL_FIXED;
    snprintf(d.ipei, sizeof d.ipei, "%s", qcnf_generate_ipei(ppn).c_str());
    if (qcnf_pp_dev_insert(d) != PpSlotResult::kOk) abort();
  }
}

// Users as the file reader loads them and as a client adds them (slot level).
void BM_InsertUsers(benchmark::State& state) {
  bool loading = state.range(0) != 0;
  QcnfLock lock;
  for (auto _ : state) {
    qcnf_pp_clear_all();
    fill_users(loading);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetLabel(loading ? "loading" : "adding");
  qcnf_pp_clear_all();
}
BENCHMARK(BM_InsertUsers)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_InsertDevices(benchmark::State& state) {
  QcnfLock lock;
  for (auto _ : state) {
    qcnf_pp_clear_all();
    fill_devices();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  qcnf_pp_clear_all();
}
BENCHMARK(BM_InsertDevices)->Unit(benchmark::kMillisecond);

// Random lookups in a full database: 0 number, 1 additional id, 2 IPEI.
void BM_Lookup(benchmark::State& state) {
  QcnfLock lock;
  qcnf_pp_clear_all();
  fill_users(true);
  fill_devices();
  std::vector<std::string> keys;
  std::mt19937 rng(1);
  for (int i = 0; i < 4096; ++i) {
    uint32_t id = 1 + rng() % kCount;
    keys.push_back(state.range(0) == 0   ? number(id)
                   : state.range(0) == 1 ? "badge-" + std::to_string(id)
                                         : qcnf_generate_ipei(id));
  }
  size_t i = 0;
  for (auto _ : state) {
    const char* k = keys[i++ & 4095].c_str();
    const void* hit = state.range(0) == 0   ? static_cast<const void*>(qcnf_pp_usr_by_number(k))
                      : state.range(0) == 1 ? static_cast<const void*>(qcnf_pp_usr_by_add_id(k))
                                            : static_cast<const void*>(qcnf_pp_dev_by_ipei(k));
    if (hit == nullptr) abort();
    benchmark::DoNotOptimize(hit);
  }
  static const char* const kLabels[] = {"number", "additional id", "IPEI"};
  state.SetLabel(kLabels[state.range(0)]);
  qcnf_pp_clear_all();
}
BENCHMARK(BM_Lookup)->Arg(0)->Arg(1)->Arg(2);

// Resident memory (KiB) of the process with an empty database and with 50 000 users and
// 50 000 devices, and what the full database adds.
void BM_ResidentMemory(benchmark::State& state) {
  QcnfLock lock;
  for (auto _ : state) {
    qcnf_pp_clear_all();
    long empty = qcnf_resident_kib();
    fill_users(true);
    fill_devices();
    long full = qcnf_resident_kib();
    state.counters["rss_empty_kib"] = static_cast<double>(empty);
    state.counters["rss_full_kib"] = static_cast<double>(full);
    state.counters["added_kib"] = static_cast<double>(full - empty);
    qcnf_pp_clear_all();
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qcnf_bench_main(argc, argv, "pp_bench", nullptr); }
