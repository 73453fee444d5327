// Lanes of a queue: order within a lane, turns between lanes, the bytes a lane counts and
// the call when it has drained.
#include <thread>
#include <vector>

#include "doss_internal.h"
#include "kxp_test_util.h"

using namespace kxptest;

namespace {

struct Item {
  uint32_t signo;
  int32_t lane;
  int32_t n;
};

class DossLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    ASSERT_EQ(XqCreateNamed("LANES", 0, &q_, 0), KXP_OK);
  }
  void send(int32_t lane, int32_t n) {
    auto* s = dossAllocSig<Item>(0x7700);
    s->lane = lane;
    s->n = n;
    dossSendSignalLane(q_, lane, s);
  }
  void send_plain(int32_t n) {
    auto* s = dossAllocSig<Item>(0x7701);
    s->lane = -1;
    s->n = n;
    dossSendSignal(q_, s);
  }
  // "lane:n" of the signals as the reader gets them, until none is left.
  std::vector<std::string> take_all() {
    std::vector<std::string> out;
    while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q_)) {
      auto* i = static_cast<Item*>(s);
      out.push_back(std::to_string(i->lane) + ":" + std::to_string(i->n));
      dossFreeSignal(s);
    }
    return out;
  }
  XqId_t q_ = nullptr;
};

TEST_F(DossLanes, LanesTakeTurnsAndKeepTheirOrder) {
  for (int n = 1; n <= 4; ++n) send(1, n);  // a peer that floods
  send(2, 1);
  send_plain(1);
  send(3, 1);
  send(2, 2);
  // One signal of each busy lane a turn; the plain signal keeps its place in the queue.
  EXPECT_EQ(take_all(),
            (std::vector<std::string>{"1:1", "2:1", "-1:1", "3:1", "1:2", "2:2", "1:3", "1:4"}));
  EXPECT_EQ(dossLaneLoad(q_, 1).lane_bytes, 0u);
  EXPECT_EQ(dossLaneLoad(q_, 1).total_bytes, 0u);
}

TEST_F(DossLanes, LoadCountsWhatEachLaneHolds) {
  const uint64_t one = sizeof(Item) + DOSS_LANE_SIGNAL_OVERHEAD;
  send(5, 1);
  send(5, 2);
  send(6, 1);
  EXPECT_EQ(dossLaneLoad(q_, 5).lane_bytes, 2 * one);
  EXPECT_EQ(dossLaneLoad(q_, 6).lane_bytes, one);
  EXPECT_EQ(dossLaneLoad(q_, 7).lane_bytes, 0u);
  EXPECT_EQ(dossLaneLoad(q_, 7).total_bytes, 3 * one);
  EXPECT_EQ(take_all().size(), 3u);
  EXPECT_EQ(dossLaneLoad(q_, 5).total_bytes, 0u);
}

struct Calls {
  std::vector<int32_t> lanes;
  std::thread::id thread;
};
void record(void* user, int32_t lane) {
  auto* c = static_cast<Calls*>(user);
  c->lanes.push_back(lane);
  c->thread = std::this_thread::get_id();
}

TEST_F(DossLanes, DrainCallComesOnceWhenBothBoundsHold) {
  const uint64_t one = sizeof(Item) + DOSS_LANE_SIGNAL_OVERHEAD;
  Calls calls;
  // Nothing held: the condition holds already and nothing is armed.
  EXPECT_FALSE(dossLaneNotifyBelow(q_, 1, 0, 0, record, &calls));
  for (int n = 1; n <= 4; ++n) send(1, n);
  for (int n = 1; n <= 2; ++n) send(2, n);
  // Lane 1 at most one signal, all lanes at most two.
  ASSERT_TRUE(dossLaneNotifyBelow(q_, 1, one, 2 * one, record, &calls));
  std::vector<std::string> seen;
  auto take_one = [&] {
    void* s = dossReceiveSignalTimeout(XT_NOWAIT, q_);
    ASSERT_NE(s, nullptr);
    auto* i = static_cast<Item*>(s);
    seen.push_back(std::to_string(i->lane) + ":" + std::to_string(i->n));
    dossFreeSignal(s);
  };
  take_one();  // 1:1, lane 1 holds 3
  take_one();  // 2:1, total 4
  take_one();  // 1:2, lane 1 holds 2, total 3
  EXPECT_TRUE(calls.lanes.empty());
  take_one();  // 2:2, lane 1 holds 2: the lane's bound does not hold yet
  EXPECT_TRUE(calls.lanes.empty());
  take_one();  // 1:3: lane 1 holds 1, total 1
  EXPECT_EQ(calls.lanes, std::vector<int32_t>{1});
  EXPECT_EQ(calls.thread, std::this_thread::get_id()) << "called on the reader's thread";
  take_one();
  EXPECT_EQ(calls.lanes.size(), 1u) << "one call per arming";
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "2:1", "1:2", "2:2", "1:3", "1:4"}));
}

TEST_F(DossLanes, AReaderOnAnotherThreadGetsEverySignalOnce) {
  constexpr int kLanes = 8, kEach = 500;
  std::vector<int> next(kLanes, 1);
  int got = 0;
  std::thread reader([&] {
    while (got < kLanes * kEach) {
      void* s = dossReceiveSignalTimeout(5000, q_);
      if (!s) break;
      auto* i = static_cast<Item*>(s);
      EXPECT_EQ(i->n, next[i->lane]++) << "lane " << i->lane;
      ++got;
      dossFreeSignal(s);
    }
  });
  for (int n = 1; n <= kEach; ++n)
    for (int lane = 0; lane < kLanes; ++lane) send(lane, n);
  reader.join();
  EXPECT_EQ(got, kLanes * kEach);
  EXPECT_EQ(dossLaneLoad(q_, 0).total_bytes, 0u);
}

}  // namespace
