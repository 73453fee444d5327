// Lanes of a queue: per-peer FIFOs whose signals reach the queue's one reader in turns.
// Each lane that holds signals has exactly one token in the queue; the reader that
// takes a token gets the front signal of the lane at the head of the turn ring and, when
// that lane holds more, posts the token again behind everything queued meanwhile.
#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "doss.h"
#include "doss_internal.h"
#include "kxp.h"

namespace {

struct Armed {
  uint64_t lane_below;
  uint64_t total_below;
  DossLaneFn fn;
  void* user;
};

struct Lane {
  std::deque<void*> signals;
  uint64_t bytes = 0;
  bool in_ring = false;
  bool armed = false;
  Armed call{};
};

// The lanes of one queue; only the queue's reader takes from them.
struct LaneSet {
  std::mutex mu;
  std::unordered_map<int32_t, Lane> lanes;
  std::deque<int32_t> ring;  // lanes holding signals, in turn order; one token each
  uint64_t total = 0;
  std::vector<int32_t> armed;  // lanes with an armed call
};

std::mutex g_sets_mu;
// Queues live as long as the process, and so do their lane sets.
std::unordered_map<XqId_t, LaneSet*>& g_sets = *new std::unordered_map<XqId_t, LaneSet*>;

LaneSet* set_of(XqId_t q, bool create) {
  std::lock_guard<std::mutex> l(g_sets_mu);
  auto it = g_sets.find(q);
  if (it != g_sets.end()) return it->second;
  if (!create) return nullptr;
  auto* set = new LaneSet;
  g_sets.emplace(q, set);
  return set;
}

uint64_t cost(const void* sig) { return dossSignalLength(sig) + DOSS_LANE_SIGNAL_OVERHEAD; }

// A lane that holds nothing and waits for nothing is forgotten, so that the map stays as
// small as the set of busy peers.
void forget_if_idle(LaneSet& set, int32_t id) {
  auto it = set.lanes.find(id);
  if (it != set.lanes.end() && it->second.signals.empty() && !it->second.armed) set.lanes.erase(it);
}

struct Due {
  DossLaneFn fn;
  void* user;
  int32_t lane;
};

// The armed calls whose condition holds now; they are disarmed (set.mu held).
void collect_due(LaneSet& set, std::vector<Due>* due) {
  for (size_t i = 0; i < set.armed.size();) {
    const int32_t id = set.armed[i];
    Lane& lane = set.lanes[id];
    if (lane.bytes <= lane.call.lane_below && set.total <= lane.call.total_below) {
      due->push_back({lane.call.fn, lane.call.user, id});
      lane.armed = false;
      set.armed[i] = set.armed.back();
      set.armed.pop_back();
      forget_if_idle(set, id);
    } else {
      ++i;
    }
  }
}

}  // namespace

namespace doss {

// The signal a lane token stands for: the front signal of the lane whose turn it is.
void* lane_take(XqId_t q) {
  LaneSet* set = set_of(q, false);
  DOSS_ASSERT(set != nullptr);
  void* sig = nullptr;
  bool again = false;
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> l(set->mu);
    DOSS_ASSERT(!set->ring.empty());
    const int32_t id = set->ring.front();
    set->ring.pop_front();
    Lane& lane = set->lanes[id];
    DOSS_ASSERT(!lane.signals.empty());
    sig = lane.signals.front();
    lane.signals.pop_front();
    const uint64_t c = cost(sig);
    lane.bytes -= c;
    set->total -= c;
    if (!lane.signals.empty()) {
      set->ring.push_back(id);
      again = true;
    } else {
      lane.in_ring = false;
    }
    if (!set->armed.empty()) collect_due(*set, &due);
    if (!again) forget_if_idle(*set, id);
  }
  // Only this reader takes from the ring, so the token may follow the unlock.
  if (again && XqPost(q, kLaneToken) != KXP_OK)
    dossFatalError("lane token of queue %s not posted", XqGetName(q));
  for (const Due& d : due) d.fn(d.user, d.lane);
  return sig;
}

}  // namespace doss

void dossSendSignalLane(XqId_t queue, int32_t lane_id, void* s) {
  if (!s) return;
  doss::hidden_of(s)->sender = static_cast<uintptr_t>(pthread_self());
  LaneSet* set = set_of(queue, true);
  bool post = false;
  {
    std::lock_guard<std::mutex> l(set->mu);
    Lane& lane = set->lanes[lane_id];
    lane.signals.push_back(s);
    const uint64_t c = cost(s);
    lane.bytes += c;
    set->total += c;
    if (!lane.in_ring) {
      lane.in_ring = true;
      set->ring.push_back(lane_id);
      post = true;
    }
  }
  if (!post || XqPost(queue, doss::kLaneToken) == KXP_OK) return;
  // No token went out: take the signal back, so that ring and tokens stay paired.
  {
    std::lock_guard<std::mutex> l(set->mu);
    Lane& lane = set->lanes[lane_id];
    lane.signals.pop_back();
    lane.bytes -= cost(s);
    set->total -= cost(s);
    lane.in_ring = false;
    set->ring.erase(std::find(set->ring.begin(), set->ring.end(), lane_id));
    forget_if_idle(*set, lane_id);
  }
  dossLogMajor(__FILE__, __LINE__,
               "dossSendSignalLane: Invalid target queue %p, Signal will be freed",
               static_cast<void*>(queue));
  dossFreeSignal(s);
}

DossLaneLoad dossLaneLoad(XqId_t queue, int32_t lane_id) {
  DossLaneLoad load{0, 0};
  LaneSet* set = set_of(queue, false);
  if (!set) return load;
  std::lock_guard<std::mutex> l(set->mu);
  auto it = set->lanes.find(lane_id);
  if (it != set->lanes.end()) load.lane_bytes = it->second.bytes;
  load.total_bytes = set->total;
  return load;
}

bool dossLaneNotifyBelow(XqId_t queue, int32_t lane_id, uint64_t lane_below, uint64_t total_below,
                         DossLaneFn fn, void* user) {
  LaneSet* set = set_of(queue, true);
  std::lock_guard<std::mutex> l(set->mu);
  auto it = set->lanes.find(lane_id);
  const uint64_t bytes = it == set->lanes.end() ? 0 : it->second.bytes;
  if (bytes <= lane_below && set->total <= total_below) return false;
  Lane& lane = set->lanes[lane_id];
  lane.call = {lane_below, total_below, fn, user};
  if (!lane.armed) set->armed.push_back(lane_id);
  lane.armed = true;
  return true;
}

void dossDrainQueues() {
  kxp_drain_queues([](uintptr_t item) {
    if (item != doss::kLaneToken) dossFreeSignal(reinterpret_cast<void*>(item));
  });
  std::lock_guard<std::mutex> l(g_sets_mu);
  for (auto& [queue, set] : g_sets) {
    std::lock_guard<std::mutex> sl(set->mu);
    for (auto& [id, lane] : set->lanes)
      for (void* s : lane.signals) dossFreeSignal(s);
    set->lanes.clear();
    set->ring.clear();
    set->armed.clear();
    set->total = 0;
  }
}
