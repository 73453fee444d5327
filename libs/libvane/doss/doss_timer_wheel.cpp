#include "doss_timer_wheel.h"

void DossTimerWheel::add(DossTimer_t* t) {
  uint32_t e = t->expires;
  uint32_t d = e - tick_;
  DossTimerLink* slot;
  if (static_cast<int32_t>(d) < 0) {
    slot = &root_[tick_ & (kRootSize - 1)];
  } else if (d < kRootSize) {
    slot = &root_[e & (kRootSize - 1)];
  } else if (d < (1u << (kRootBits + kLevelBits))) {
    slot = &upper_[0][index_of(e, 0)];
  } else if (d < (1u << (kRootBits + 2 * kLevelBits))) {
    slot = &upper_[1][index_of(e, 1)];
  } else if (d < (1u << (kRootBits + 3 * kLevelBits))) {
    slot = &upper_[2][index_of(e, 2)];
  } else {
    slot = &upper_[3][index_of(e, 3)];
  }
  slot->push_back(t);
}

void DossTimerWheel::cascade(int level, uint32_t index) {
  DossTimerLink moving;
  DossTimerLink& slot = upper_[level][index];
  while (!slot.empty()) {
    DossTimerLink* t = slot.next;
    t->unlink();
    moving.push_back(t);
  }
  while (!moving.empty()) {
    DossTimerLink* t = moving.next;
    t->unlink();
    add(static_cast<DossTimer_t*>(t));
  }
}

void DossTimerWheel::advance(uint32_t n, DossTimerLink* expired) {
  while (n--) {
    uint32_t idx = tick_ & (kRootSize - 1);
    if (idx == 0) {
      // Each level cascades one slot; the next level only when this one wrapped.
      for (int level = 0; level < kLevels - 1; ++level) {
        uint32_t i = index_of(tick_, level);
        cascade(level, i);
        if (i != 0) break;
      }
    }
    DossTimerLink& slot = root_[idx];
    while (!slot.empty()) {
      DossTimerLink* t = slot.next;
      t->unlink();
      expired->push_back(t);
    }
    ++tick_;
  }
}

uint32_t DossTimerWheel::next_wait_ticks() const {
  for (uint32_t k = 0; k < kRootSize; ++k) {
    uint32_t t = tick_ + k;
    uint32_t s = t & (kRootSize - 1);
    if (!root_[s].empty()) return k + 1;
    if (s == 0) {
      uint32_t i = index_of(t, 0);
      if (i == 0 || !upper_[0][i].empty()) return k + 1;
    }
  }
  return kIdleTicks;
}

int DossTimerWheel::count_at_level(int level) const {
  auto count_ring = [](const DossTimerLink& head) {
    int n = 0;
    for (const DossTimerLink* p = head.next; p != &head; p = p->next) ++n;
    return n;
  };
  int n = 0;
  if (level == 1) {
    for (const auto& s : root_) n += count_ring(s);
  } else if (level >= 2 && level <= kLevels) {
    for (const auto& s : upper_[level - 2]) n += count_ring(s);
  }
  return n;
}
