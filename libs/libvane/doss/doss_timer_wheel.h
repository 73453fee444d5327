// The timer service's hierarchical timing wheel: one level of 256 slots of one tick
// (10 ms) and four levels of 64 slots, each slot a ring. Arming and stopping are
// constant-time list operations; a timer moves down a level at each cascade.
// Not thread-safe: the timer service guards it with its mutex "D-T".
#pragma once
#include <cstdint>

#include "kxp.h"

struct DossTimerLink {
  DossTimerLink* next = this;
  DossTimerLink* prev = this;
  bool empty() const { return next == this; }
  void unlink() {
    prev->next = next;
    next->prev = prev;
    next = prev = this;
  }
  void push_back(DossTimerLink* t) {
    t->prev = prev;
    t->next = this;
    prev->next = t;
    prev = t;
  }
};

constexpr uint32_t kDossTimerMagic = 0x2B2B2B2B;

struct DossTimer_t : DossTimerLink {
  uint32_t magic = kDossTimerMagic;
  void* pSignal = nullptr;
  XqId_t queue = nullptr;
  uint32_t expires = 0;  // tick
  uint32_t serial = 0;
};

class DossTimerWheel {
 public:
  static constexpr int kLevels = 5;
  static constexpr uint32_t kNone = 0;  // next_wait_ticks: no timer armed

  uint32_t tick() const { return tick_; }
  // Inserts at the end of the slot for t->expires; an expiry already due goes to the
  // slot processed next.
  void add(DossTimer_t* t);
  static void remove(DossTimer_t* t) { t->unlink(); }
  // Processes n ticks; the timers that fall due are appended to expired in order.
  void advance(uint32_t n, DossTimerLink* expired);
  // Ticks until the earliest armed timer falls due (1 = the next tick processed brings it),
  // whatever its level: the service sleeps that long and lets advance() do the cascades on
  // the way. kNone when no timer is armed at all.
  uint32_t next_wait_ticks() const;
  // Timers at a level (1 = the 256-slot level); walks the rings, for tests and dumps.
  int count_at_level(int level) const;

 private:
  static constexpr int kRootBits = 8, kLevelBits = 6;
  static constexpr uint32_t kRootSize = 1u << kRootBits, kLevelSize = 1u << kLevelBits;
  static uint32_t index_of(uint32_t tick, int level) {  // level 0..3 of the upper ones
    return (tick >> (kRootBits + level * kLevelBits)) & (kLevelSize - 1);
  }
  void cascade(int level, uint32_t index);

  uint32_t tick_ = 0;
  DossTimerLink root_[kRootSize];
  DossTimerLink upper_[kLevels - 1][kLevelSize];
};
