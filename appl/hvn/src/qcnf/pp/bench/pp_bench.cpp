// PP tables and indexes at full size: inserts and lookups of 50 000 users and devices,
// and the resident memory of an empty and of a full database.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qcnf_core.h"
#include "qcnf_core_int.h"
#include "qcnf_pp.h"

namespace {

constexpr uint32_t kCount = 50000;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    kxp_init();
    qcnf_core_create();
  });
}

std::string number(uint32_t uid) { return std::to_string(3000000 + uid * 7); }

std::string ipei(uint32_t n) {
  char digits[13];
  snprintf(digits, sizeof digits, "%05u%07u", 100 + n % 977, n);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i + 1);
  char text[16];
  snprintf(text, sizeof text, "%.5s %.7s %c", digits, digits + 5,
           sum % 11 == 10 ? '*' : static_cast<char>('0' + sum % 11));
  return text;
}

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
    snprintf(d.ipei, sizeof d.ipei, "%s", ipei(ppn).c_str());
    if (qcnf_pp_dev_insert(d) != PpSlotResult::kOk) abort();
  }
}

long resident_kib() {
  FILE* f = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Users as the file reader loads them (no PIN encipherment) and as a client adds them
// (every secret enciphered under the number).
void BM_InsertUsers(benchmark::State& state) {
  init_once();
  bool loading = state.range(0) != 0;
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
  init_once();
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
  init_once();
  qcnf_pp_clear_all();
  fill_users(true);
  fill_devices();
  std::vector<std::string> keys;
  std::mt19937 rng(1);
  for (int i = 0; i < 4096; ++i) {
    uint32_t id = 1 + rng() % kCount;
    keys.push_back(state.range(0) == 0   ? number(id)
                   : state.range(0) == 1 ? "badge-" + std::to_string(id)
                                         : ipei(id));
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
  init_once();
  for (auto _ : state) {
    qcnf_pp_clear_all();
    long empty = resident_kib();
    fill_users(true);
    fill_devices();
    long full = resident_kib();
    state.counters["rss_empty_kib"] = static_cast<double>(empty);
    state.counters["rss_full_kib"] = static_cast<double>(full);
    state.counters["added_kib"] = static_cast<double>(full - empty);
    qcnf_pp_clear_all();
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
