// The process a RH benchmark runs in: a temporary HVN_ROOT of its own, an empty central
// store, DS's maps and RH's queue, RH's traces off.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <cstring>

#include "doss.h"
#include "ds.h"
#include "ds_map.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_process.h"
#include "rh_trans.h"
#include "spy.h"

inline double rh_bench_smallest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
inline double rh_bench_largest(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

// Handset ppn at site 1 with its move complete there (again), known to DS at sites 1 and 2
// under the same local number.
inline void rh_bench_handset_at_a(int ppn) {
  const auto a = rh_process_pari(1);
  QcnfPp_t pp{};
  pp.dev.ppn = static_cast<uint32_t>(ppn);
  pp.dev.flags = QCNF_PP_IN_USE;
  pp.dev.roaming_state = RH_ROAMING_COMPLETE;
  memcpy(pp.dev.cvn_id, a.data(), 4);
  memcpy(pp.dev.cvn_id_ack, a.data(), 4);
  const CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, 0, nullptr);
  if (rv != RV_OK && rv != RV_NO_CHANGE) abort();
  DsDataLock lock;
  dsUtl_setMapPPN(__FILE__, __LINE__, ppn, 1, ppn);
  dsUtl_setMapPPN(__FILE__, __LINE__, ppn, 2, ppn);
}

inline int rh_bench_main(int argc, char** argv) {
  const std::string root = rh_process_start("rh_bench");
  if (root.empty()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  doss_timer_stop();
  kxp_shutdown();
  common_remove_tree(root.c_str());
  return 0;
}
