#include "rh_test_env.h"

#include <unistd.h>

#include <atomic>

#include "ds.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "spy.h"

namespace rhtest {

namespace {

std::string g_root;
XqId_t g_probeQueue = nullptr;
std::atomic<uint64_t> g_now{1000000};
uint64_t test_clock() { return g_now.load(); }

class RhEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = hvn_test_root("hvn_rh_test");
    if (chdir(g_root.c_str()) != 0) abort();
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    // The store that transactions read; empty.
    qcnfInit();
    common_mkdir_p(hvn::settings::path("/var/opt/hvn").c_str(), 0750, 1);
    common_mkdir_p(hvn::settings::path("/var/run/hvn").c_str(), 0750, 1);
    {
      QcnfLock lock;
      if (!qcnf_core_load("")) abort();
      qcnf_core_set_running();
    }
    // DS's init makes "DSvsRH" and the identifier maps (empty: DS is not started).
    dsInit();
    rhInit();
    (void)spy_set_level(rhLogKey, SPY_INFO);
    if (XqCreateNamed("RHPROBE", 0, &g_probeQueue, 0) != KXP_OK) abort();
    rhStart();
  }
  void TearDown() override {
    inbox().drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new RhEnv);

}  // namespace

HvnTestInbox& inbox() {
  static HvnTestInbox box;
  return box;
}

void supervise(uint32_t signo) { hvn_test_supervise(rh_queue, signo); }

bool acknowledged(uint32_t ack) {
  Sig s = inbox().take(hvn_main_queue, ack, kWait);
  if (!s) return false;
  const auto* h = static_cast<const HvnSignalHeader_t*>(s.get());
  EXPECT_EQ(h->queue, rh_queue);
  EXPECT_STREQ(h->task_name, "RH");
  return true;
}

void start_rh() {
  supervise(HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

void settle() {
  supervise(HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

void post(void* signal) { dossSendSignal(rh_queue, signal); }

void on_rh(const std::function<void()>& fn) {
  dsRh_beginThread();
  fn();
  dsRh_endThread();
}

bool wait_log(const std::string& text) { return hvn_test_log::wait(text, kWait); }
int count_log(const std::string& text) { return static_cast<int>(hvn_test_log::with(text).size()); }

int log_index(const std::string& text, int from) {
  hvn_test_log::Lines& l = hvn_test_log::lines();
  std::lock_guard<std::mutex> g(l.mu);
  for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < l.lines.size(); ++i)
    if (l.lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

std::string log_line(int index) {
  hvn_test_log::Lines& l = hvn_test_log::lines();
  std::lock_guard<std::mutex> g(l.mu);
  return index >= 0 && static_cast<size_t>(index) < l.lines.size() ? l.lines[index] : "";
}

void use_test_clock() { doss_timer_set_clock(test_clock); }
void real_clock() { doss_timer_set_clock(nullptr); }

void advance(uint64_t ms) {
  const uint32_t before = doss_timer_srv_tick();
  g_now += ms;
  doss_timer_kick();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (doss_timer_srv_tick() - before < ms / 10 && std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  ASSERT_GE(doss_timer_srv_tick() - before, ms / 10);
}

void arm_probe(int ms) {
  dossStartMsgTimer(g_probeQueue, ms, dossAllocSignalInit(4, 0x1FE, 0), nullptr);
}

bool probe_fired() { return inbox().take(g_probeQueue, 0x1FE, kWait) != nullptr; }

}  // namespace rhtest
