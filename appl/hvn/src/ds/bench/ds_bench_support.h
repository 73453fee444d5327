// What DS's benchmark programs share: each runs under a temporary HVN_ROOT of its own,
// without real-time scheduling, and reports the smallest and largest of its repetitions
// besides their mean and median.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ds.h"
#include "ds_cvn.h"
#include "ds_internal.h"
#include "ds_qcnf.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "qacl_msg_pp.h"
#include "qacl_msg_session.h"
#include "qacl_signal.h"
#include "qcnf_core_int.h"
#include "qcnf_generate.h"

namespace ds_bench {

inline double smallest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
inline double largest(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

// The program's temporary root, made at once and removed by finish() after the runtime
// has stopped.
class Root {
 public:
  explicit Root(const char* name) : dir_("/tmp/" + std::string(name) + "_XXXXXX") {
    ok_ = mkdtemp(dir_.data()) != nullptr;
    if (!ok_) return;
    setenv("HVN_ROOT", dir_.c_str(), 1);
    setenv("HVN_RT", "0", 1);
    hvn::settings::reload();
  }
  bool ok() const { return ok_; }
  void finish() {
    kxp_shutdown();
    common_remove_tree(dir_.c_str());
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

// An empty central store running as at HVN's start, in the program's root.
inline bool start_empty_store() {
  qcnf_bench_start_store();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  {
    QcnfLock lock;
    if (!qcnf_core_load("")) return false;
  }
  qcnf_core_set_running();
  return true;
}

// What a site that holds users 1..users answers to its limits (pages of `records`) and to
// a page of its users; nullptr for any other request.
inline void* site_answer(const void* request, int32_t users, int32_t records) {
  const auto& h = *static_cast<const QaclRequestHeader_t*>(request);
  auto answer = [&h](QaclErrCodeType_t code) {
    return Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code);
  };
  if (h.signo == QACL_LIMITS_REQ) {
    auto* a = reinterpret_cast<QaclLimitsResponse_t*>(answer(QaclErrCodeType_t::ENone));
    a->ppnNum = 10000, a->records = records, a->conferenceRooms = 0;
    for (int bit : {QaclLimitsResponse_t::BIT_ppnNum, QaclLimitsResponse_t::BIT_records,
                    QaclLimitsResponse_t::BIT_conferenceRooms})
      Qacl::set_present(a->present, bit);
    return a;
  }
  if (h.signo != QACL_GETPPUSER_REQ) return nullptr;
  const auto& q = *static_cast<const QaclGetPPUserRequest_t*>(request);
  if (q.uid > users) return answer(QaclErrCodeType_t::ENoEnt);
  auto* a = reinterpret_cast<QaclGetPPUserResponse_t*>(answer(QaclErrCodeType_t::ENone));
  for (int32_t uid = q.uid; uid <= users && uid < q.uid + q.maxRecords; ++uid) {
    QaclPPUserType_t& u = a->user[a->user_count++];
    u.uid = static_cast<uint16_t>(uid);
    Qacl::set_present(u.present, QaclPPUserType_t::BIT_uid);
  }
  return a;
}

// DS initialised (the log key "DS" at its default level 3, below the traces) with a queue
// of this program's that stands in for QACL's; nullptr when it cannot be made.
inline XqId_t start_ds(const char* qaclName) {
  dsInit();
  XqId_t qacl = nullptr;
  if (XqCreateNamed(qaclName, 0, &qacl, 0) != KXP_OK) return nullptr;
  dsDB.qaclQueue = qacl;
  dsDB.dsQueue = ds_queue;
  return qacl;
}

using Clock = std::chrono::steady_clock;

inline double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The location bytes of site id (its PARI without the first byte).
inline void site_location(uint32_t id, uint8_t out[4]) {
  out[0] = 0, out[1] = 0, out[2] = static_cast<uint8_t>(id >> 8), out[3] = static_cast<uint8_t>(id);
}

// DS's store loaded anew from the central one, sites 1..count active with their PARIs.
inline void connect_sites(uint32_t count) {
  dsDB_free();
  dsDB_init();
  dsQcnf_loadEntries();
  for (uint32_t id = 1; id <= count; ++id) {
    dsCvnSyncObj* obj = dsCvn_getSyncObj(id);
    obj->valid = 1;
    obj->connstate = DS_CONN_ACTIVE;
    obj->pari[0] = 0x1F;
    site_location(id, obj->pari + 1);
  }
}

// The benchmarks the command line selects.
inline void run(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace ds_bench

// A benchmark with the smallest and largest repetition in its statistics.
#define DS_BENCH(fn)                                 \
  BENCHMARK(fn)                                      \
      ->ComputeStatistics("min", ds_bench::smallest) \
      ->ComputeStatistics("max", ds_bench::largest)
