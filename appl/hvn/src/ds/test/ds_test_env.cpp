/*
 * Runs DS and NH inside the gtest process and gives the tests helpers to drive them. One global
 * environment sets up settings, log, store and queues in a fixed order, then starts NH and the DS
 * task; the fixture sends DS its HVN_INIT and HVN_TERM around each test. Helpers post signals to
 * DS and then wait on an acknowledgement, so a test continues only after DS has worked through its
 * queue. What DS sends to QACL is taken through one shared inbox, answered and turned into short
 * texts to compare.
 */
#include "ds_test_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ds_ntf.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cr.h"
#include "qcnf_journal.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_test_cmd.h"
#include "rh.h"
#include "rh_if_ds.h"
#include "rh_test_cmd.h"
#include "spy.h"

namespace dstest {

namespace {

std::string g_root;

class DsEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = hvn_test_root("hvn_ds_test");
    if (chdir(g_root.c_str()) != 0) abort();
    // Set before the reload, which is what brings it into the settings. The value is in
    // milliseconds: 3600000 / 1000 = 3600 s, one hour.
    setenv("HVN_DURATIONS", "ds_tick=3600000", 1);
    hvn::settings::reload();
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    nhInit();
    // An empty store that DS reads at HVN_INIT and the tests change through its setters.
    qcnf_test_console_register();
    qcnfInit();
    // Without its journal the store counts every change as durable at once: the requests a
    // test looks for leave without waiting for a tick's durability point (the whole-process
    // tests run the real journal).
    qcnf_journal_set_enabled(false);
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    {
      QcnfLock lock;
      if (!qcnf_core_load("")) abort();
      qcnf_core_set_running();
    }
    // The test reads the queues of QACL and RH itself.
    if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) abort();
    if (XqCreateNamed("RH", 0, &rh_queue, 0) != KXP_OK) abort();
    rh_test_console_register();
    rh_if_ds_register();
    dsInit();
    nhStart();
    supervisor(nh_queue, HVN_INIT);
    // NH has to answer before the DS task is started. DS gets no HVN_INIT here; start_ds() sends
    // it for each test.
    if (!inbox().take(hvn_main_queue, HVN_INIT_ACK, kWait)) abort();
    dsStart();
  }
  void TearDown() override {
    inbox().drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

// gtest takes ownership of the environment and deletes it. The variable exists only so that the
// registration runs during static initialization, before the tests do.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new DsEnv);

}  // namespace

HvnTestInbox& inbox() {
  static HvnTestInbox box;
  return box;
}

void supervisor(XqId_t queue, uint32_t signo) { hvn_test_supervise(queue, signo); }

bool acknowledged(uint32_t ack) {
  // A timeout gives false. An acknowledgement from the wrong sender is recorded as a test failure
  // but still returns true, so the caller goes on.
  Sig s = inbox().take(hvn_main_queue, ack, kWait);
  if (!s) return false;
  const auto* h = static_cast<const HvnSignalHeader_t*>(s.get());
  EXPECT_EQ(h->queue, ds_queue);
  EXPECT_STREQ(h->task_name, "DS");
  return true;
}

// Works because the queue is handled in order: the answer to this HVN_INIT can come only after the
// signals posted before it. A failed ASSERT leaves this function only, not the calling test.
void settles() {
  supervisor(ds_queue, HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

void start_ds() {
  supervisor(ds_queue, HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

void stop_ds() {
  supervisor(ds_queue, HVN_TERM);
  ASSERT_TRUE(acknowledged(HVN_TERM_ACK));
}

std::string console(const std::string& line) { return hvn_test_console(line.c_str()); }

bool wait_log(const std::string& text) { return hvn_test_log::wait(text, kWait); }
int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }

int log_index(const std::string& text) {
  hvn_test_log::Lines& l = hvn_test_log::lines();
  // Held for the whole scan, since other threads may add lines meanwhile. Comparing two returned
  // indexes tells which text was logged first.
  std::lock_guard<std::mutex> g(l.mu);
  for (size_t i = 0; i < l.lines.size(); ++i)
    if (l.lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

void clear_store() {
  // Page by page from the first id, each page gone before the next is read (a page the
  // store keeps ends the loop).
  std::vector<QcnfPpUsr_t> users(200);
  // With 450 users the reads return 200, 200, 50 and then 0, which ends the loop. Each read starts
  // at id 1 again because the page before it has been deleted.
  for (int nu, gone = 1; gone && (nu = qcnf_get_pp_usr_range(users.data(), 1, 200)) > 0;) {
    gone = 0;
    for (int i = 0; i < nu; ++i) {
      QcnfPp_t pp{};  // with its linked device: the store deletes a pair as a whole
      if (qcnf_get_pp(&pp, 0, users[i].uid) == RV_OK)
        gone += qcnf_set_pp(&pp, qcnf_pp_in_use(pp.dev.flags), 1, 0, nullptr) == RV_OK;
    }
  }
  std::vector<QcnfPpDev_t> devices(200);
  for (int nd, gone = 1; gone && (nd = qcnf_get_pp_dev_range(devices.data(), 1, 200)) > 0;) {
    gone = 0;
    for (int i = 0; i < nd; ++i) {
      QcnfPp_t pp{};
      pp.dev = devices[i];
      // The devices found here are those that did not go with a user above, so only the device
      // part is passed.
      gone += qcnf_set_pp(&pp, 1, 0, 0, nullptr) == RV_OK;
    }
  }
  std::vector<QcnfConfRoom_t> rooms(QCNF_MAX_CONF_ROOMS);
  const int nr = qcnf_get_conf_room_range(rooms.data(), 0, QCNF_MAX_CONF_ROOMS);
  for (int i = 0; i < nr; ++i) (void)qcnf_del_conf_room(rooms[i].id, nullptr);
}

// The data lock is taken inside the begin/end pair and released before the end call. fn must not
// wait for DS, as settles() does: the task needs the same locks for its work.
void on_ds_task(const std::function<void()>& fn) {
  dsRh_beginThread();
  {
    DsDataLock lock;
    fn();
  }
  dsRh_endThread();
}

void connect_site(int32_t cvn, uint32_t signo) {
  auto* s = dossAllocSig<DsNtfCvnConn_t>(signo);
  s->cvnId = static_cast<uint32_t>(cvn);
  strcpy(s->name, "n");
  dossSendSignal(ds_queue, s);
  settles();
}

void connect_quiet(int32_t cvn, uint32_t signo) {
  connect_site(cvn, signo);
  // Set after the connection has been handled. Ticks come only from the test's own calls, so a
  // count of 1000000 does not run out.
  on_ds_task([&] { dsCvn_getSyncObj(cvn)->ticksUntilNextSync = 1000000; });
}

std::vector<Sig> pump_requests() {
  std::vector<Sig> all;
  for (;;) {
    // The end of a tick: what waited for the store's durability point leaves.
    on_ds_task([] { dsQacl_durabilityPoint(); });
    // Once DS has settled, its requests are already in the queue, so the take below needs no
    // waiting time. The filter takes request numbers only, those below QACL_SIGNAL_RES_FIRST.
    settles();
    Sig s = inbox().take_if(
        qacl_queue, [](const void* x) { return dossSignalNo(x) < QACL_SIGNAL_RES_FIRST; }, 0);
    if (!s) return all;
    const auto& h = *static_cast<const QaclRequestHeader_t*>(s.get());
    // The answer carries the request's own number, site and app_ref, and is handled before the
    // next round, so that follow-up requests are found by the same loop.
    dossSendSignal(ds_queue,
                   Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, QaclErrCodeType_t::ENone));
    all.push_back(std::move(s));
    settles();
  }
}

// For example, a SetPP to site 2 with user 5/7 and a deleted, unbound device 9/4 gives "2 SetPP
// U5/7 P9/4-~". A deletion mark needs both the presence bit and a true value, and shows only if
// that user or device part is present.
std::string request_summary(const Sig& s) {
  const auto& h = *static_cast<const QaclRequestHeader_t*>(s.get());
  char b[160];
  switch (h.signo) {
    case QACL_SETPP_REQ: {
      const auto& r = as<QaclSetPPRequest_t>(s);
      using B = QaclSetPPRequest_t;
      std::string t = std::to_string(h.cvn_id) + " SetPP";
      const bool delU = Qacl::is_present(r.present, B::BIT_deletedUser) && r.deletedUser;
      const bool delD = Qacl::is_present(r.present, B::BIT_deletedDev) && r.deletedDev;
      if (Qacl::is_present(r.present, B::BIT_user)) {
        snprintf(b, sizeof b, " U%d/%d%s%s", r.user.uid, r.user.uidSec, delU ? "-" : "",
                 r.user.relType == QaclRelationType_t::Unbound ? "~" : "");
        t += b;
      }
      if (Qacl::is_present(r.present, B::BIT_pp)) {
        snprintf(b, sizeof b, " P%d/%d%s%s", r.pp.ppn, r.pp.ppnSec, delD ? "-" : "",
                 r.pp.relType == QaclRelationType_t::Unbound ? "~" : "");
        t += b;
      }
      return t;
    }
    case QACL_GETPP_REQ:
      snprintf(b, sizeof b, "%d GetPP %d", h.cvn_id, as<QaclGetPPRequest_t>(s).uid);
      return b;
    case QACL_GETPPDEV_REQ:
      snprintf(b, sizeof b, "%d GetPPDev %d", h.cvn_id, as<QaclGetPPDevRequest_t>(s).ppn);
      return b;
    case QACL_DELETEPPUSER_REQ:
      snprintf(b, sizeof b, "%d DeletePPUser %d", h.cvn_id, as<QaclDeletePPUserRequest_t>(s).uid);
      return b;
    case QACL_DELETEPPDEV_REQ:
      snprintf(b, sizeof b, "%d DeletePPDev %d", h.cvn_id, as<QaclDeletePPDevRequest_t>(s).ppn);
      return b;
    case QACL_GETPPUSERBYNUMBER_REQ:
      snprintf(b, sizeof b, "%d GetPPUserByNumber %s", h.cvn_id,
               as<QaclGetPPUserByNumberRequest_t>(s).num);
      return b;
    default:
      snprintf(b, sizeof b, "%d %s", h.cvn_id, Qacl::signo_to_string(h.signo));
      return b;
  }
}

std::vector<std::string> sorted_requests() {
  std::vector<std::string> out;
  for (const Sig& s : pump_requests()) out.push_back(request_summary(s));
  // Sorted as text, not by number: "10 GetPP 1" comes before "2 GetPP 1". Expected lists must
  // follow that order.
  std::sort(out.begin(), out.end());
  return out;
}

void DsStarted::SetUp() {
  start_ds();
  // Dropped only after DS has started, so that requests from its start do not reach the test.
  inbox().drop(qacl_queue);
  hvn_test_log::clear();
  now_ms = 1000000;
  DsDataLock lock;
  // The clock is swapped under the data lock because the DS task is already running. now_ms is
  // static, so the lambda can read it without a capture.
  dsDB_setClock([] { return now_ms; });
}

void DsStarted::restart(const std::function<void()>& build) {
  // DS is stopped while the records are cleared and rebuilt. The QACL queue is not emptied after
  // the new start, so requests caused by the built records stay for the test to read; only the log
  // is cleared.
  stop_ds();
  inbox().drop(qacl_queue);
  clear_store();
  build();
  start_ds();
  hvn_test_log::clear();
}

void DsStarted::TearDown() {
  (void)console("ds start");
  {
    DsDataLock lock;
    // Puts the clock back under the lock while DS still runs, so the next test does not inherit
    // this one's time.
    dsDB_setClock(nullptr);
  }
  stop_ds();
  inbox().drop(qacl_queue);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer getenv returned. had_ keeps a variable
  // that was unset apart from one that was empty.
  if (had_) old_ = old;
  setenv(name, value, 1);
  hvn::settings::reload();
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
  hvn::settings::reload();
}

// The old level is read in the initializer list, before the body changes it, so nested scopes
// unwind correctly.
ScopedLevel::ScopedLevel(int level) : old_(spy_get_level(dsLogKey)) {
  (void)spy_set_level(dsLogKey, level);
}
ScopedLevel::~ScopedLevel() { (void)spy_set_level(dsLogKey, old_); }

}  // namespace dstest
