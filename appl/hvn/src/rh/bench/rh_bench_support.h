// The process a RH benchmark runs in: a temporary HVN_ROOT of its own, an empty central
// store, DS's maps and RH's queue, RH's traces off.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doss.h"
#include "ds.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "rh.h"
#include "spy.h"

inline double rh_bench_smallest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
inline double rh_bench_largest(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

inline int rh_bench_main(int argc, char** argv) {
  std::string root = "/tmp/rh_bench_XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  setenv("HVN_ROOT", root.c_str(), 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  libvane_init("hvn", nullptr, 1, 1, 70);
  qcnfInit();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  {
    QcnfLock lock;
    if (!qcnf_core_load("")) return 1;
  }
  qcnf_core_set_running();
  dsInit();
  rhInit();
  // The transaction's trace of a device the store does not hold is not what is measured.
  (void)spy_set_level(rhLogKey, SPY_OFF);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  doss_timer_stop();
  kxp_shutdown();
  common_remove_tree(root.c_str());
  return 0;
}
