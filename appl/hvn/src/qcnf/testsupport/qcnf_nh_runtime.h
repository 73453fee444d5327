// The runtime of a test process in which NH and the configuration store run, for a module
// that follows site records and their notifications: a private root, the log captured, the
// queue MAIN for the acknowledgements and an empty store that is running. The module under
// test is set up between the two calls; NH starts last.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cvn.h"

// Enters a fresh root named after tag and starts the runtime and the store; the root.
inline std::string qcnf_test_nh_runtime(const char* tag) {
  std::string root = hvn_test_root(tag);
  if (chdir(root.c_str()) != 0) abort();
  libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
  hvn_test_main_queue();
  common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
  nhInit();
  qcnfInit();
  QcnfLock lock;
  if (!qcnf_core_load("")) abort();
  qcnf_core_set_running();
  return root;
}

// Starts NH and waits for its acknowledgement.
inline void qcnf_test_nh_start(HvnTestInbox& inbox, int timeout_ms) {
  nhStart();
  hvn_test_supervise(nh_queue, HVN_INIT);
  if (!inbox.take(hvn_main_queue, HVN_INIT_ACK, timeout_ms)) abort();
}

// ---- site records as the site connection supervisor keeps them

// The stored record of exactly that site (all zero when there is none).
inline QcnfCvnConnect_t qcnf_test_site(int id) {
  QcnfCvnConnect_t c{};
  if (qcnf_get_cvn_connect(&c, id, 1) != 1 || c.id != id) c = QcnfCvnConnect_t{};
  return c;
}

// A new site (enabled unless other flags are given) on a loopback address of the 127.78
// block, with the cloud id given (12 characters or none); its id.
inline int qcnf_test_add_site(uint32_t flags = QCNF_CVN_ENABLED, const char* cloud_id = "") {
  QcnfCvnConnect_t c{};
  EXPECT_EQ(qcnf_get_cvn_connect_default(&c), RV_OK);
  const int id = qcnf_get_num_cvn_connect() + 1;
  snprintf(c.name, sizeof c.name, "site%d", id);
  snprintf(c.domain1, sizeof c.domain1, "127.78.0.%d", id);
  snprintf(c.user, sizeof c.user, "hvn");
  snprintf(c.password, sizeof c.password, "pw");
  snprintf(c.cloudid, sizeof c.cloudid, "%s", cloud_id);
  c.flags = flags;
  EXPECT_EQ(qcnf_add_cvn_connect(&c, nullptr), RV_OK);
  return c.id;
}

// The site's connection bits as qc writes them (a site that goes loses its subscription).
inline void qcnf_test_set_connected(int id, uint32_t bits, XqId_t originator) {
  QcnfLock lock;
  QcnfCvnConnect_t c = qcnf_test_site(id);
  c.flags = (c.flags & ~QCNF_CVN_CONNECTED) | bits;
  if (!bits) c.flags &= ~QCNF_CVN_SUBSCRIBED;
  EXPECT_EQ(qcnf_chg_cvn_connect(&c, originator), RV_OK);
}
