// The main of the store's benchmark programs: the store started as HVN starts it, in a
// temporary HVN_ROOT removed at the end, loaded as at a first start (defaults and the
// built-in records), then the program's own set-up, then its benchmarks.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "doss.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "qcnf_core.h"
#include "qcnf_core_int.h"
#include "qcnf_generate.h"

// name: the temporary folder's prefix under /tmp; setup may be NULL. The exit status.
inline int qcnf_bench_main(int argc, char** argv, const char* name, void (*setup)()) {
  std::string dir = std::string("/tmp/") + name + "_XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  setenv("HVN_ROOT", dir.c_str(), 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  qcnf_bench_start_store();
  {
    QcnfLock lock;
    if (!qcnf_core_load("")) abort();
    qcnf_core_set_running();
  }
  if (setup) setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  doss_timer_stop();
  kxp_shutdown();
  const std::string cmd = "rm -rf '" + dir + "'";
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
