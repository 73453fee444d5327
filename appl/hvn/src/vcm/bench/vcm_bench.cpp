// Central settings sent to 500 active sites, each against a reference of the same run:
// - BM_VcmFacChange: VCM handles the FAC_SETTING (the central number read again for each
//   site, a SetFACPrefix and a ClientInfo per site); the time runs until the task standing
//   in for QACL has taken the last SetFACPrefix from its queue.
// - BM_VcmModeChange: VCM handles the SYS_SETTING of a new central DECT subscription mode
//   (the running time limit stopped, a SetDECTSubscriptionMode and a ClientInfo per site,
//   the event-log line, the new limit started); the time runs until the last
//   SetDECTSubscriptionMode has been taken. The mode goes between wildcard and on, so that
//   every change stops one limit and starts the other.
// - the References: the same requests, filled alike, posted to the same queue by the
//   benchmark's own task.
// The site link behind QACL is the same for all and left out, and so is NH's hop that brings
// VCM the setting. Goal: each at most 1.2 times its reference of the same run. Each reports
// min and max of its repetitions.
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

// QACL's stand-in: takes every request off the queue and counts those of the expected kind.
class QaclStandIn {
 public:
  QaclStandIn() : thread_([this] { run(); }) {}
  ~QaclStandIn() {
    dossSendSignal(qacl_queue, dossAllocSignal(sizeof(uint32_t), kStop));
    thread_.join();
  }
  void expect(uint32_t signo, int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    signo_ = signo;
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
      std::lock_guard<std::mutex> lock(mutex_);
      if (signo == signo_ && ++seen_ >= want_) cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t signo_ = 0;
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

// Posts the request and the ClientInfo that tells the site's administrators its text.
void post_and_tell(void* r, int32_t cvn, const char* text) {
  dossSendSignal(qacl_queue, r);
  auto* info = request<QaclClientInfoRequest_t>(QACL_CLIENTINFO_REQ, cvn);
  snprintf(info->info, sizeof info->info, "HVN request sent: %s", text);
  Qacl::set_present(info->present, QaclClientInfoRequest_t::BIT_info);
  dossSendSignal(qacl_queue, info);
}

// VCM handles `setting` (freed here); the time runs until QACL has taken the last of the
// kSites requests `signo`.
void vcm_round(uint32_t signo, void* setting) {
  g_qacl->expect(signo, kSites);
  vcmDoit(setting);
  dossFreeSignal(setting);
  g_qacl->wait();
}

void BM_VcmFacChange(benchmark::State& st) {
  for (auto _ : st)
    vcm_round(QACL_SETFACPREFIX_REQ, dossAllocSig<VcmFacSetting_t>(FAC_SETTING));
  st.SetItemsProcessed(st.iterations() * kSites);
}

void BM_VcmFacChangeReference(benchmark::State& st) {
  char fac[QCNF_FAC_SIZE] = "";
  (void)qcnf_get_fac_number(fac);
  char text[100];
  snprintf(text, sizeof text, "'FACPrefix' --> '%s'", fac);
  for (auto _ : st) {
    g_qacl->expect(QACL_SETFACPREFIX_REQ, kSites);
    for (int32_t cvn = 1; cvn <= kSites; ++cvn) {
      auto* set = request<QaclSetFACPrefixRequest_t>(QACL_SETFACPREFIX_REQ, cvn);
      snprintf(set->prefix, sizeof set->prefix, "%s", fac);
      Qacl::set_present(set->present, QaclSetFACPrefixRequest_t::BIT_prefix);
      post_and_tell(set, cvn, text);
    }
    g_qacl->wait();
  }
  st.SetItemsProcessed(st.iterations() * kSites);
}

// The central modes the benchmarks go between, as VCM sends them to a site.
struct ModeRequest {
  int32_t central;
  QaclDECTSubscriptionModeType_t site;
  uint32_t timeout;  // minutes; 0: not sent
  const char* text;  // of the ClientInfo
};
const ModeRequest kModes[] = {
    {QCNF_SUBSCRIPTION_WILDCARD, QaclDECTSubscriptionModeType_t::Wildcard, 60,
     "'DECTSubscriptionMode' --> WILDCARD (timeout=60 minutes) "},
    {QCNF_SUBSCRIPTION_ACTIVE, QaclDECTSubscriptionModeType_t::Configured, 0,
     "'DECTSubscriptionMode' --> ON "},
};

void BM_VcmModeChange(benchmark::State& st) {
  size_t i = 0;
  for (auto _ : st) {
    auto* s = dossAllocSig<VcmSysSetting_t>(SYS_SETTING);
    s->sys.subscription_mode = kModes[i++ % std::size(kModes)].central;
    vcm_round(QACL_SETDECTSUBSCRIPTIONMODE_REQ, s);
  }
  st.SetItemsProcessed(st.iterations() * kSites);
}

void BM_VcmModeChangeReference(benchmark::State& st) {
  using T = QaclSetDECTSubscriptionModeRequest_t;
  size_t i = 0;
  for (auto _ : st) {
    const ModeRequest& m = kModes[i++ % std::size(kModes)];
    g_qacl->expect(QACL_SETDECTSUBSCRIPTIONMODE_REQ, kSites);
    for (int32_t cvn = 1; cvn <= kSites; ++cvn) {
      auto* set = request<T>(QACL_SETDECTSUBSCRIPTIONMODE_REQ, cvn);
      set->mode = m.site;
      Qacl::set_present(set->present, T::BIT_mode);
      if (m.timeout) {
        set->timeout = m.timeout;
        Qacl::set_present(set->present, T::BIT_timeout);
      }
      post_and_tell(set, cvn, m.text);
    }
    g_qacl->wait();
  }
  st.SetItemsProcessed(st.iterations() * kSites);
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void with_min_max(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->ComputeStatistics("min", smallest)->ComputeStatistics("max", largest);
}

BENCHMARK(BM_VcmFacChange)->Apply(with_min_max);
BENCHMARK(BM_VcmFacChangeReference)->Apply(with_min_max);
BENCHMARK(BM_VcmModeChange)->Apply(with_min_max);
BENCHMARK(BM_VcmModeChangeReference)->Apply(with_min_max);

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
    // 500 active sites; their first requests (PARK, subscription mode) are taken away before
    // any benchmark counts.
    qacl.expect(QACL_SETDECTSUBSCRIPTIONMODE_REQ, kSites);
    for (int32_t cvn = 1; cvn <= kSites; ++cvn) {
      auto* s = dossAllocSig<VcmCvnSetting_t>(CVN_SETTING);
      s->cvn.id = cvn;
      s->cvn.flags = QCNF_CVN_ENABLED | QCNF_CVN_CONNECTED_1;
      vcmDoit(s);
      dossFreeSignal(s);
    }
    qacl.wait();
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
