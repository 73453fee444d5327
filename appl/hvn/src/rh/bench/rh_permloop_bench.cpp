// What building a permanent-user loop costs at 500 enabled sites: the loop of a transaction
// at site 1 reads the site list, makes an entry for each of the other 499 sites and sends
// each its first request (type 4: the device created there; type 3: its roaming state
// written); against reading the 500 connection records alone, in the same run. Under a
// temporary HVN_ROOT of its own, the requests dropped from the unread QACL queue.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ds_map.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_set.h"
#include "rh_bench_support.h"
#include "rh_permloop.h"
#include "rh_trans.h"

namespace {

constexpr int kSites = 500;
constexpr uint32_t kPPN = 4711, kUID = 77;

class BenchTrans : public rhClssTrans {
 public:
  BenchTrans() : rhClssTrans(rhTransType::LOGIN_KNOWN, key(), {}, kPari) {}

 private:
  static constexpr uint8_t kPari[4] = {0x0A, 0x0B, 0x00, 0x01};  // site 1
  static rhTransKeyData key() {
    rhTransKeyData k{};
    k.globPPN = kPPN;
    k.globUID = kUID;
    k.permanent = 1;
    return k;
  }
  static constexpr StateRow kTable[] = {
      {rhTransState::RELEASED, input(rhTransEvent::FINISH), nullptr, rhTimer::keep}};
  std::span<const StateRow> stateTable() const override { return kTable; }
};

void drop(XqId_t q) {
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) dossFreeSignal(s);
}

// 500 enabled sites (cloud ids "001B0A0B" and the id in four hex digits); the permanent
// user and its device centrally; the user known at every site, the device (type 3) too.
void prepare(bool deviceEverywhere) {
  static bool sites = false;
  if (!sites) {
    for (int i = 1; i <= kSites; ++i) {
      QcnfCvnConnect_t c{};
      if (qcnf_get_cvn_connect_default(&c) != RV_OK) abort();
      snprintf(c.name, sizeof c.name, "site%d", i);
      snprintf(c.domain1, sizeof c.domain1, "127.78.%d.%d", i / 256, i % 256);
      snprintf(c.user, sizeof c.user, "hvn");
      snprintf(c.password, sizeof c.password, "pw");
      snprintf(c.cloudid, sizeof c.cloudid, "001B0A0B%04X", i);
      c.flags = QCNF_CVN_ENABLED;
      if (qcnf_add_cvn_connect(&c, nullptr) != RV_OK) abort();
    }
    QcnfPp_t pp{};
    pp.dev.ppn = kPPN;
    pp.dev.flags = QCNF_PP_IN_USE;
    pp.dev.uid = kUID;
    pp.dev.rel_type = PP_REL_DYNAMIC;
    pp.usr.uid = kUID;
    pp.usr.flags = QCNF_PP_IN_USE | PP_USR_HVN_PERMANENT;
    pp.usr.ppn = kPPN;
    pp.usr.rel_type = PP_REL_DYNAMIC;
    snprintf(pp.usr.number, sizeof pp.usr.number, "4711");
    if (qcnf_set_pp(&pp, 0, 0, 0, nullptr) != RV_OK) abort();
    sites = true;
  }
  DsDataLock lock;
  for (int i = 1; i <= kSites; ++i) {
    dsUtl_setMapUID(__FILE__, __LINE__, kUID, i, 100 + i);
    if (deviceEverywhere)
      dsUtl_setMapPPN(__FILE__, __LINE__, kPPN, i, 1000 + i);
    else
      dsUtl_removeAllDevMapsOfCvn(i);
  }
}

void BM_RhPermanentLoopBuild(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  prepare(type == 3);
  size_t entries = 0;
  for (auto _ : state) {
    dsRh_beginThread();
    {
      auto t = std::make_unique<BenchTrans>();
      t->startPermUserLoop(type);
      entries = t->permLoop()->count();
      // The loop is built; its transaction and entries go with it.
      state.PauseTiming();
    }
    dsRh_endThread();
    drop(qacl_queue);
    state.ResumeTiming();
  }
  // Type 4 keeps an entry per other site; type 3 is done with them at once.
  if (entries != (type == 4 ? kSites - 1u : 0u)) state.SkipWithError("the loop is not built");
}

void BM_RhConnectionRecordsRead(benchmark::State& state) {
  prepare(true);
  for (auto _ : state) {
    const std::unique_ptr<QcnfCvnConnect_t[]> sites(new QcnfCvnConnect_t[kSites]);
    benchmark::DoNotOptimize(qcnf_get_cvn_connect(sites.get(), 1, kSites));
  }
}

BENCHMARK(BM_RhPermanentLoopBuild)
    ->Arg(4)
    ->Arg(3)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);
BENCHMARK(BM_RhConnectionRecordsRead)
    ->ComputeStatistics("min", rh_bench_smallest)
    ->ComputeStatistics("max", rh_bench_largest);

}  // namespace

int main(int argc, char** argv) { return rh_bench_main(argc, argv); }
