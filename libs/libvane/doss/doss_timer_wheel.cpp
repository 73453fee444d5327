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
  // The levels are not in expiry order among each other (just before a cascade a timer of
  // level 2 may be due before one of level 1, a later, shorter timer may sit a level below
  // an earlier one): the earliest over all of them.
  bool any = false;
  uint32_t best = 0;
  // Level 1 holds only timers due within one turn: its first busy slot is its earliest.
  for (uint32_t k = 0; k < kRootSize; ++k)
    if (!root_[(tick_ + k) & (kRootSize - 1)].empty()) {
      any = true;
      best = k;
      break;
    }
  // An upper level's first busy slot after the current one holds that level's earliest
  // timers; the current slot holds only timers a whole turn of the level away.
  auto earliest = [&](const DossTimerLink& slot) {
    for (const DossTimerLink* p = slot.next; p != &slot; p = p->next) {
      const uint32_t d = static_cast<const DossTimer_t*>(p)->expires - tick_;
      if (!any || d < best) best = d;
      any = true;
    }
  };
  for (int level = 0; level < kLevels - 1; ++level) {
    const uint32_t from = index_of(tick_, level);
    earliest(upper_[level][from]);
    for (uint32_t k = 1; k < kLevelSize; ++k) {
      const DossTimerLink& slot = upper_[level][(from + k) & (kLevelSize - 1)];
      if (slot.empty()) continue;
      earliest(slot);
      break;
    }
  }
  return any ? best + 1 : kNone;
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
