// The process a RH benchmark or fuzz target runs in: a temporary HVN_ROOT of its own, the
// runtime, an empty running central store, DS's data and maps (DS not started), RH's queue
// (RH not started), a queue "QACL" that no task reads, RH's traces off.
#pragma once
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <string>

#include "doss.h"
#include "ds.h"
#include "ds_internal.h"
#include "ds_store.h"
#include "hvn_settings.h"
#include "kxp.h"
#include "libvane.h"
#include "qacl.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cvn.h"
#include "rh.h"
#include "spy.h"

// The root made, "" when the process could not be set up.
inline std::string rh_process_start(const char* tag) {
  std::string root = std::string("/tmp/") + tag + "_XXXXXX";
  if (!mkdtemp(root.data())) return "";
  setenv("HVN_ROOT", root.c_str(), 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  libvane_init("hvn", nullptr, 1, 1, 70);
  qcnfInit();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
  {
    QcnfLock lock;
    if (!qcnf_core_load("")) return "";
  }
  qcnf_core_set_running();
  dsInit();
  {
    DsDataLock lock;
    dsDB_init();
  }
  if (!qacl_queue && XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) return "";
  rhInit();
  // The transactions' traces are not what is measured or searched.
  (void)spy_set_level(rhLogKey, SPY_OFF);
  return root;
}

// The PARI of site i of rh_process_add_sites: 0A 0B 0C i.
inline std::array<uint8_t, 4> rh_process_pari(int site) {
  return {0x0A, 0x0B, 0x0C, static_cast<uint8_t>(site)};
}

// Sites 1..n, enabled, site i with the cloud id "001B0A0B0C" and i in two hex digits.
inline bool rh_process_add_sites(int n) {
  for (int i = 1; i <= n; ++i) {
    QcnfCvnConnect_t c{};
    if (qcnf_get_cvn_connect_default(&c) != RV_OK) return false;
    snprintf(c.name, sizeof c.name, "site%d", i);
    snprintf(c.domain1, sizeof c.domain1, "127.78.0.%d", i);
    snprintf(c.user, sizeof c.user, "hvn");
    snprintf(c.password, sizeof c.password, "pw");
    snprintf(c.cloudid, sizeof c.cloudid, "001B0A0B0C%02X", i);
    c.flags = QCNF_CVN_ENABLED;
    if (qcnf_add_cvn_connect(&c, nullptr) != RV_OK) return false;
  }
  return true;
}
