// The configuration file at full scale (50 000 users, 50 000 devices, 50 000 COA texts,
// 500 sites, 600 rooms): one whole save and one whole load per iteration, against MD5
// over the same file's bytes read from disk, in one run so that the ratios come from it.
// A save, the first save after a load, and 25 saves while PP changes go on, which report
// how long and how much of their time they held the store's data mutex. Resident memory
// after a load is measured in a child process that does nothing but the load, against the
// raw bytes of the records the store then holds, and its peak while loading against it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"
#include "spy.h"

namespace {

size_t g_raw_bytes = 0;  // the records of the generated store

// The most resident memory the process has had (VmHWM), in KiB.
long peak_resident_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  long kib = 0;
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

std::string config_path() { return qcnf_get_config_path(); }

void load() {
  QcnfLock lock;
  if (!qcnf_core_load("")) abort();
}

// One whole save of the full store per iteration; each iteration changes one setting
// first (untimed), so that every save writes, syncs and verifies the whole file.
void BM_ConfigSaveFullScale(benchmark::State& state) {
  load();
  uint64_t held_max = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char name[21];
    snprintf(name, sizeof name, "bench %d", ++round);
    if (qcnf_set_hvn_sys_name(name, qcnf_queue) != RV_OK) abort();
    state.ResumeTiming();
    if (qcnf_flush_config_file() != 1) state.SkipWithError("save did not write");
    held_max = std::max(held_max, qcnf_core_state().snapshot_ns);
  }
  state.counters["mutex_held_max_ms"] = static_cast<double>(held_max) / 1e6;
  state.counters["file_mb"] = static_cast<double>(qcnf_core_state().last_size) / 1e6;
}
BENCHMARK(BM_ConfigSaveFullScale)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A client changing PP users while the saves run: one user's name every 2 ms, users
// taken in turn over the whole table.
class PpChanges {
 public:
  PpChanges() : thread_([this] { run(); }) {}
  ~PpChanges() {
    stop_ = true;
    thread_.join();
  }
  int count() const { return count_; }

 private:
  void run() {
    uint32_t uid = 1;
    while (!stop_) {
      QcnfPp_t pp{};
      uid = uid % 50000 + 997;  // a stride that visits every slice
      if (qcnf_get_pp(&pp, 0, uid) == RV_OK) {
        snprintf(pp.usr.name, sizeof pp.usr.name, "changed %d", count_.load());
        if (qcnf_set_pp(&pp, 0, 0, 0, qcnf_queue) == RV_OK) ++count_;
      }
      usleep(2000);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// 25 whole saves while PP changes go on, each after a change of a setting. The iteration's
// time is the save's longest hold of the store's data mutex; the counters give the largest
// and the median share of a save's time during which it held the mutex (all its holds),
// the longest hold, and the longest snapshot hold.
void BM_SaveMutexHoldFullScale(benchmark::State& state) {
  load();
  PpChanges changes;
  std::vector<double> shares;
  uint64_t hold_max = 0, snapshot_max = 0;
  int round = 0;
  for (auto _ : state) {
    char name[21];
    snprintf(name, sizeof name, "hold %d", ++round);
    if (qcnf_set_hvn_sys_name(name, qcnf_queue) != RV_OK) abort();
    const uint64_t t0 = qcnf_core_now_ns();
    if (qcnf_flush_config_file() != 1) state.SkipWithError("save did not write");
    const uint64_t took = qcnf_core_now_ns() - t0;
    const QcnfCoreState& st = qcnf_core_state();
    shares.push_back(static_cast<double>(st.save_hold_total_ns) / static_cast<double>(took));
    hold_max = std::max(hold_max, st.save_hold_max_ns);
    snapshot_max = std::max(snapshot_max, st.snapshot_ns);
    state.SetIterationTime(static_cast<double>(st.save_hold_max_ns) * 1e-9);
  }
  std::sort(shares.begin(), shares.end());
  state.counters["share_max"] = shares.empty() ? 0 : shares.back();
  state.counters["share_median"] = shares.empty() ? 0 : shares[shares.size() / 2];
  state.counters["hold_max_ms"] = static_cast<double>(hold_max) / 1e6;
  state.counters["snapshot_max_ms"] = static_cast<double>(snapshot_max) / 1e6;
  state.counters["pp_changes"] = changes.count();
}
BENCHMARK(BM_SaveMutexHoldFullScale)
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The first save after a load, which finds every text the load brought in: one whole load
// (not timed), a change of a setting (not timed) and the save.
void BM_FirstSaveAfterLoad(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      QcnfLock lock;
      qcnf_pp_clear_all();
      qcnf_sf_clear();
    }
    load();
    char name[21];
    snprintf(name, sizeof name, "first %d", ++round);
    if (qcnf_set_hvn_sys_name(name, qcnf_queue) != RV_OK) abort();
    state.ResumeTiming();
    if (qcnf_flush_config_file() != 1) state.SkipWithError("save did not write");
  }
}
BENCHMARK(BM_FirstSaveAfterLoad)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One whole load per iteration: read, digest, parse and index, into an empty store as at
// a start (emptying the store the iteration before filled is not timed).
void BM_ConfigLoadFullScale(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      QcnfLock lock;
      qcnf_pp_clear_all();
      qcnf_sf_clear();
    }
    state.ResumeTiming();
    load();
  }
  if (qcnf_pp_usr_count() != 50000 || qcnf_pp_dev_count() != 50000)
    state.SkipWithError("load incomplete");
}
BENCHMARK(BM_ConfigLoadFullScale)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// MD5 over the file's bytes, read from disk.
void BM_Md5FullScale(benchmark::State& state) {
  const std::string path = config_path();
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    ssize_t n;
    while ((n = read(fd, buf.get(), 1 << 20)) > 0) EVP_DigestUpdate(ctx, buf.get(), n);
    unsigned char digest[16];
    unsigned int len = 16;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    close(fd);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Md5FullScale)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory of a process of its own (this program run again) whose store is set up
// empty and then loads the full file, and its peak during the load and during the first
// save after it; the raw bytes of the records it then holds are the generated store's.
void BM_ResidentAfterLoad(benchmark::State& state) {
  for (auto _ : state) {
    std::string cmd =
        std::string("HVN_QCNF_BENCH_LOAD_ONLY=1 /proc/") + std::to_string(getpid()) + "/exe";
    FILE* child = popen(cmd.c_str(), "r");
    // The figures are the line "RSS ..."; the store's log lines may come before it.
    long kib[4] = {0, 0, 0, 0};
    bool ok = false;
    char line[512];
    while (child != nullptr && !ok && fgets(line, sizeof line, child) != nullptr)
      ok = sscanf(line, "RSS %ld %ld %ld %ld", &kib[0], &kib[1], &kib[2], &kib[3]) == 4;
    if (child) ok = pclose(child) == 0 && ok;
    if (!ok) {
      state.SkipWithError("load-only process failed");
      break;
    }
    const double raw_kib = static_cast<double>(g_raw_bytes) / 1024.0;
    state.counters["raw_records_kib"] = raw_kib;
    state.counters["rss_before_kib"] = static_cast<double>(kib[0]);
    state.counters["rss_after_kib"] = static_cast<double>(kib[1]);
    state.counters["rss_over_raw"] = static_cast<double>(kib[1]) / raw_kib;
    state.counters["growth_over_raw"] = static_cast<double>(kib[1] - kib[0]) / raw_kib;
    state.counters["rss_peak_kib"] = static_cast<double>(kib[2]);
    state.counters["peak_over_after"] = static_cast<double>(kib[2]) / static_cast<double>(kib[1]);
    state.counters["first_save_peak_over_after"] =
        static_cast<double>(kib[3]) / static_cast<double>(kib[1]);
  }
}
BENCHMARK(BM_ResidentAfterLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (getenv("HVN_QCNF_BENCH_LOAD_ONLY")) {  // the load of BM_ResidentAfterLoad
    signal(SIGPIPE, SIG_IGN);  // as in the daemon: the save's streams may meet a closed end
    qcnf_bench_start_store();
    long before = qcnf_resident_kib();
    load();
    const long after = qcnf_resident_kib(), load_peak = peak_resident_kib();
    // Then the first save after the load (one setting changed, so that it writes the whole
    // file), with its own peak.
    // A name of this process's own: each repetition's child loads the file the last one
    // saved.
    char name[21];
    snprintf(name, sizeof name, "fs %d", static_cast<int>(getpid() % 1000000));
    if (const CnfRetValue rv = qcnf_set_hvn_sys_name(name, qcnf_queue); rv != RV_OK) {
      fprintf(stderr, "name not set: %d\n", static_cast<int>(rv));
      _exit(1);
    }
    const int saved = qcnf_flush_config_file();
    if (saved != 1) {
      fprintf(stderr, "first save after the load: %d\n", saved);
      _exit(1);
    }
    printf("RSS %ld %ld %ld %ld\n", before, after, load_peak, peak_resident_kib());
    fflush(stdout);
    _exit(0);
  }
  return qcnf_bench_main(argc, argv, "qcnf_file_bench", [] {
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    g_raw_bytes = qcnf_generate(kQcnfFullScale);
    qcnf_mark_changed();
    if (qcnf_flush_config_file() != 1) abort();
  });
}
