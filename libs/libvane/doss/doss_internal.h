// Shared inside doss: the hidden words in front of every signal.
#pragma once
#include <cstdint>

#include "kxp.h"

namespace doss {

// Sender task, list link, timer word, timer check word and total length, each
// pointer-sized; padded so that the signal behind them stays 16-byte aligned.
struct alignas(16) SignalHidden {
  uintptr_t sender;
  uintptr_t link;         // next admin block in an in-process queue, 0 otherwise
  uintptr_t timer;        // timer record while armed, kTimerExpired after expiry
  uintptr_t timer_check;  // the signal's own address while a timer holds it
  uintptr_t length;       // signal length + sizeof(SignalHidden)
};
static_assert(sizeof(SignalHidden) % 16 == 0);
constexpr uintptr_t kTimerExpired = ~uintptr_t(0);

inline SignalHidden* hidden_of(const void* s) {
  return reinterpret_cast<SignalHidden*>(const_cast<char*>(static_cast<const char*>(s)) -
                                         sizeof(SignalHidden));
}
inline void* signal_of(SignalHidden* h) {
  return reinterpret_cast<char*>(h) + sizeof(SignalHidden);
}

// The queue item that stands for "the next signal of the lanes' turn" (a signal's address
// is 16-byte aligned, so it is never 1), and what the reader that took one gets for it.
constexpr uintptr_t kLaneToken = 1;
void* lane_take(XqId_t q);

int key_ki();
int key_tim();

}  // namespace doss
