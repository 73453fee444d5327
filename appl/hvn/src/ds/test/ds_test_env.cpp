#include "ds_test_env.h"

#include <stdlib.h>
#include <unistd.h>

#include "hvn_settings.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "rh.h"
#include "spy.h"

namespace dstest {

namespace {

std::string g_root;

class DsEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = hvn_test_root("hvn_ds_test");
    if (chdir(g_root.c_str()) != 0) abort();
    setenv("HVN_DURATIONS", "ds_tick=3600000", 1);
    hvn::settings::reload();
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    nhInit();
    // An empty store that DS reads at HVN_INIT and the tests change through its setters.
    qcnfInit();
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
    dsInit();
    nhStart();
    supervisor(nh_queue, HVN_INIT);
    if (!inbox().take(hvn_main_queue, HVN_INIT_ACK, kWait)) abort();
    dsStart();
  }
  void TearDown() override {
    inbox().drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new DsEnv);

}  // namespace

HvnTestInbox& inbox() {
  static HvnTestInbox box;
  return box;
}

void supervisor(XqId_t queue, uint32_t signo) { hvn_test_supervise(queue, signo); }

bool acknowledged(uint32_t ack) {
  Sig s = inbox().take(hvn_main_queue, ack, kWait);
  if (!s) return false;
  const auto* h = static_cast<const HvnSignalHeader_t*>(s.get());
  EXPECT_EQ(h->queue, ds_queue);
  EXPECT_STREQ(h->task_name, "DS");
  return true;
}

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
  std::lock_guard<std::mutex> g(l.mu);
  for (size_t i = 0; i < l.lines.size(); ++i)
    if (l.lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

void DsStarted::SetUp() {
  start_ds();
  inbox().drop(qacl_queue);
  hvn_test_log::clear();
  now_ms = 1000000;
  DsDataLock lock;
  dsDB_setClock([] { return now_ms; });
}

void DsStarted::TearDown() {
  (void)console("ds start");
  {
    DsDataLock lock;
    dsDB_setClock(nullptr);
  }
  stop_ds();
  inbox().drop(qacl_queue);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_ = old != nullptr;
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

ScopedLevel::ScopedLevel(int level) : old_(spy_get_level(dsLogKey)) {
  (void)spy_set_level(dsLogKey, level);
}
ScopedLevel::~ScopedLevel() { (void)spy_set_level(dsLogKey, old_); }

}  // namespace dstest
