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
#include "rh_process.h"
#include "spy.h"

inline double rh_bench_smallest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
inline double rh_bench_largest(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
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
