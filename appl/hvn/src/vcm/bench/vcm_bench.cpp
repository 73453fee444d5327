// A new central FAC number sent to 500 active sites:
// - BM_VcmFacChange: VCM handles the FAC_SETTING (the central number read again for each
//   site, a SetFACPrefix and a ClientInfo per site); the time runs until the task standing
//   in for QACL has taken the last SetFACPrefix from its queue.
// - BM_VcmFacChangeReference: the same 500 SetFACPrefix and 500 ClientInfo requests, filled
//   alike, posted to the same queue by the benchmark's own task.
// The site link behind QACL is the same for both and left out. Goal: BM_VcmFacChange at
// most 1.2 times the reference of the same run. Each reports min and max of its repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qacl.h"
#include "qacl_catalogue.h"
#include "qcnf_core_int.h"
#include "qcnf_generate.h"
#include "vcm_internal.h"

namespace {

constexpr int kSites = 500;

// QACL's stand-in: takes every request off the queue and counts the SetFACPrefix ones.
class QaclStandIn {
 public:
  QaclStandIn() : thread_([this] { run(); }) {}
  ~QaclStandIn() {
    dossSendSignal(qacl_queue, dossAllocSignal(sizeof(uint32_t), kStop));
    thread_.join();
  }
  void expect(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = 0;
    want_ = n;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return seen_ >= want_; });
  }

 private:
  static constexpr uint32_t kStop = 0xDFF;
  void run() {
    for (;;) {
      void* s = dossReceiveSignal(qacl_queue);
      if (!s) return;
      const uint32_t signo = dossSignalNo(s);
      dossFreeSignal(s);
      if (signo == kStop) return;
      if (signo != QACL_SETFACPREFIX_REQ) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (++seen_ >= want_) cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int seen_ = 0;
  int want_ = 0;
  std::thread thread_;
};

QaclStandIn* g_qacl = nullptr;

template <class T>
T* request(uint32_t signo, int32_t cvn) {
  auto* r = dossAllocSig<T>(signo);
  r->common.header.cvn_id = cvn;
  r->common.header.app_ref = cvn;
  r->common.header.reply_queue = vcm_queue;
  r->common.header.sender_name = "BENCH";
  return r;
}

void BM_VcmFacChange(benchmark::State& st) {
  for (auto _ : st) {
    g_qacl->expect(kSites);
    auto* s = dossAllocSig<VcmFacSetting_t>(FAC_SETTING);
    vcmDoit(s);
    dossFreeSignal(s);
    g_qacl->wait();
  }
  st.SetItemsProcessed(st.iterations() * kSites);
}

void BM_VcmFacChangeReference(benchmark::State& st) {
  char fac[QCNF_FAC_SIZE] = "";
  (void)qcnf_get_fac_number(fac);
  for (auto _ : st) {
    g_qacl->expect(kSites);
    for (int32_t cvn = 1; cvn <= kSites; ++cvn) {
      auto* set = request<QaclSetFACPrefixRequest_t>(QACL_SETFACPREFIX_REQ, cvn);
      snprintf(set->prefix, sizeof set->prefix, "%s", fac);
      Qacl::set_present(set->present, QaclSetFACPrefixRequest_t::BIT_prefix);
      dossSendSignal(qacl_queue, set);
      auto* info = request<QaclClientInfoRequest_t>(QACL_CLIENTINFO_REQ, cvn);
      snprintf(info->info, sizeof info->info, "HVN request sent: 'FACPrefix' --> '%s'", fac);
      Qacl::set_present(info->present, QaclClientInfoRequest_t::BIT_info);
      dossSendSignal(qacl_queue, info);
    }
    g_qacl->wait();
  }
  st.SetItemsProcessed(st.iterations() * kSites);
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_VcmFacChange)
    ->UseRealTime()
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);
BENCHMARK(BM_VcmFacChangeReference)
    ->UseRealTime()
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/vcm_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("HVN_ROOT", dir, 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  qcnf_bench_start_store();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  {
    QcnfLock lock;
    if (!qcnf_core_load("")) return 1;
    qcnf_core_set_running();
  }
  if (qcnf_set_fac_number("*77", nullptr) != RV_OK) return 1;
  if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) return 1;
  vcmInit();  // no task: the benchmark hands VCM its signal
  vcmDB.started = true;
  {
    QaclStandIn qacl;
    g_qacl = &qacl;
    // 500 active sites; their first requests (PARK, subscription mode) are taken away.
    for (int32_t cvn = 1; cvn <= kSites; ++cvn) {
      auto* s = dossAllocSig<VcmCvnSetting_t>(CVN_SETTING);
      s->cvn.id = cvn;
      s->cvn.flags = QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1;
      vcmDoit(s);
      dossFreeSignal(s);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_qacl = nullptr;
  }
  doss_timer_stop();
  kxp_shutdown();
  common_remove_tree(dir);
  return 0;
}
