// Several tasks exchange signals and arm, restart and stop timers at once; every
// signal is accounted for and nothing leaks (run under the sanitizers).
#include <random>

#include "kxp_test_util.h"

using namespace kxptest;

namespace {

constexpr int kTasks = 4;
constexpr int kRounds = 2000;
constexpr uint32_t kData = 0x51;
constexpr uint32_t kTimeout = 0x52;

struct Peer {
  XqId_t queue = nullptr;
  std::atomic<int> received{0};
  std::atomic<int> timers_current{0};
  std::atomic<int> timers_stale{0};
  std::atomic<int> sent{0};
};

Peer g_peers[kTasks];

void peer_task(int self) {
  Peer& me = g_peers[self];
  std::mt19937 rng(static_cast<uint32_t>(self) * 7919u + 1);
  DossTimerHandle_t timer = nullptr;
  for (int round = 0; round < kRounds; ++round) {
    int to = static_cast<int>(rng() % kTasks);
    auto* s = static_cast<uint32_t*>(dossAllocSignalInit(16, kData, 0));
    s[1] = static_cast<uint32_t>(self);
    dossSendSignal(g_peers[to].queue, s);
    me.sent++;
    uint32_t dice = rng() % 64;
    if (!timer || dice == 0) {
      // (Re)start: stop first, maybe after expiry, then arm anew.
      if (timer) dossStopTimer(&timer);
      dossStartMsgTimer(me.queue, 10 + static_cast<int>(rng() % 20),
                        dossAllocSignalInit(8, kTimeout, 0), &timer);
    } else if (dice == 1) {
      dossStopTimer(&timer);
    }
    while (void* r = dossReceiveSignalTimeout(0, me.queue)) {
      if (dossSignalNo(r) == kTimeout) {
        (dossIsTimerSignal(&timer, r) ? me.timers_current : me.timers_stale)++;
      } else {
        me.received++;
      }
      dossFreeSignal(r);
    }
    usleep(300);  // lets some timers run out before they are restarted
  }
  if (timer) dossStopTimer(&timer);
}

TEST(DossStress, TasksExchangeSignalsAndTimersCleanly) {
  runtime_up();
  uint64_t before = heap_blocks();
  for (int i = 0; i < kTasks; ++i) {
    char name[16];
    snprintf(name, sizeof name, "stress-%d", i);
    g_peers[i].queue = make_queue(name);
  }
  {
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      char name[16];
      snprintf(name, sizeof name, "stress-%d", i);
      tasks.push_back(std::make_unique<Task>(name, [i] { peer_task(i); }));
    }
    for (auto& t : tasks) ASSERT_TRUE(eventually([&] { return t->finished(); }, 60000));
  }
  // Late timer signals of stopped timers and data still queued: drain them.
  usleep(100000);
  int sent = 0, received = 0;
  for (auto& p : g_peers) {
    while (void* r = dossReceiveSignalNoWait(p.queue)) {
      if (dossSignalNo(r) == kData) p.received++;
      dossFreeSignal(r);
    }
    sent += p.sent;
    received += p.received;
  }
  EXPECT_EQ(sent, kTasks * kRounds);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(doss_timers_armed(), 0);
  EXPECT_TRUE(eventually([&] { return heap_blocks() == before; }));  // wake-ups freed
  int current = 0;
  for (auto& p : g_peers) current += p.timers_current;
  EXPECT_GT(current, 0);
}

}  // namespace
