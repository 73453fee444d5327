/*
 * Sets up one runtime for the whole test process and gives the tests helpers to drive it. A global
 * gtest environment starts NH and STAT before the first test and removes the temporary root after
 * the last. Their tasks still wait for HVN_INIT, so a test calls start_nh_and_stat first. Console
 * output is captured through a file under that root, and time for STAT moves only when a test
 * changes g_fake_now.
 */
#include "stat_test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <thread>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "stat.h"

uint32_t g_fake_now = 1000;

namespace {

std::string g_root;

uint32_t fake_clock() { return g_fake_now; }

class StatEnv : public testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HVN_DURATIONS");  // the timer test shortens the period itself
    g_root = hvn_test_root("hvn_stat");
    libvane_init("hvn", nullptr, 1, 1, 70);
    hvn_test_main_queue();
    nhInit();
    qcnfInit();  // the site connection records STAT reads
    statInit();
    nhStart();
    statStart();
    statisticSetClock(fake_clock);
  }
  void TearDown() override {
    doss_timer_stop();  // it may wait for an hour timer otherwise
    kxp_shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
};

// Registered during static initialization, so it is in place before the tests run; gtest owns the
// object and deletes it.
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new StatEnv);

// "2026/12/16 04:40:00.123 !     STAT: text" -> "text"; console_printf text stays.
std::string strip_head(const std::string& l) {
  // In the example the key starts at index 30, so the search finds the colon after STAT at 34 and
  // the text begins at 36. A later ": " in the text is kept.
  if (l.size() > 30 && l[4] == '/' && l[7] == '/' && l[19] == '.') {
    size_t colon = l.find(": ", 30);
    if (colon != std::string::npos) return l.substr(colon + 2);
  }
  return l;
}

}  // namespace

std::vector<std::string> run_console(const std::string& line) {
  std::string path = g_root + "/console.txt";
  EXPECT_EQ(console_redirect_start(path.c_str()), 1);
  // The console runs one command a line (";" ends it): a list of commands is split here.
  size_t from = 0;
  // "a;b" runs "a", then "b". With <=, an empty line or a trailing ";" still runs one empty
  // command.
  while (from <= line.size()) {
    size_t semi = line.find(';', from);
    std::string cmd =
        line.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
    console_exec(cmd.c_str(), "test");
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  console_redirect_stop();
  std::ifstream f(path);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(f, l)) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    out.push_back(strip_head(l));
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l == text) return true;
  return false;
}

uint32_t wait_main_signal(const char** task_name) {
  // Takes whichever signal comes first, without filtering; the caller compares the number. The
  // signal is freed on return.
  std::unique_ptr<void, DossSignalDeleter> s(dossReceiveSignalTimeout(5000, hvn_main_queue));
  if (!s) return 0;
  auto* h = static_cast<HvnSignalHeader_t*>(s.get());
  if (task_name) *task_name = h->task_name;
  return h->signo;
}

void start_nh_and_stat() {
  for (XqId_t q : {nh_queue, stat_queue}) {
    auto* init = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
    init->header.queue = hvn_main_queue;
    dossSendSignal(q, init);
    const char* name = nullptr;
    ASSERT_EQ(wait_main_signal(&name), HVN_INIT_ACK);
  }
}

void wait_stat_queue_idle() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int quiet = 0;
  while (quiet < 5 && std::chrono::steady_clock::now() < deadline) {
    // One empty reading is not enough: five in a row, 10 ms apart, are needed, and a waiting
    // signal restarts the count. After 10 s it returns without reporting a failure.
    quiet = XqGetCount(stat_queue) == 0 ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
