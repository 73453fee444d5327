// In-process signal queues: a ring of signals through their link words, owned by one
// task and used without a lock.
#include "doss.h"
#include "doss_internal.h"

using doss::hidden_of;
using doss::signal_of;
using doss::SignalHidden;

namespace {

// The queue's last, cursor and end point at hidden words, not at signals; signal_of converts on
// the way out.
SignalHidden* adm(void* p) { return static_cast<SignalHidden*>(p); }
SignalHidden* next_of(SignalHidden* h) { return reinterpret_cast<SignalHidden*>(h->link); }
void link_to(SignalHidden* h, SignalHidden* next) { h->link = reinterpret_cast<uintptr_t>(next); }

// Puts h behind the current last; becomes the new last only when at_end.
void insert(DossSignalQueue_t* q, void* signal, bool at_end) {
  DOSS_ASSERT(q != nullptr);
  DOSS_ASSERT(signal != nullptr);
  SignalHidden* h = hidden_of(signal);
  if (!q->last) {
    // A lone element links to itself, so next_of(last) is the first element in any non-empty ring.
    link_to(h, h);
    q->last = h;
  } else {
    SignalHidden* last = adm(q->last);
    // Both kinds of insert use the gap between last and first; only moving q->last tells them
    // apart. Adding C to A, B gives A, B, C at the end and C, A, B at the front.
    link_to(h, next_of(last));
    link_to(last, h);
    if (at_end) q->last = h;
  }
  q->count++;
}

// Unlinks h whose predecessor in the ring is prev.
void unlink_after(DossSignalQueue_t* q, SignalHidden* prev, SignalHidden* h) {
  // Only the sole element of a ring is its own predecessor.
  if (prev == h) {
    q->last = nullptr;
  } else {
    link_to(prev, next_of(h));
    if (q->last == h) q->last = prev;
  }
  h->link = 0;
  q->count--;
}

}  // namespace

void dossLastInQueue(DossSignalQueue_t* q, void* signal) { insert(q, signal, true); }
void dossFirstInQueue(DossSignalQueue_t* q, void* signal) { insert(q, signal, false); }

void* dossFirstOutQueue(DossSignalQueue_t* q) {
  DOSS_ASSERT(q != nullptr);
  if (!q->last) return nullptr;
  SignalHidden* last = adm(q->last);
  SignalHidden* first = next_of(last);
  unlink_after(q, last, first);
  return signal_of(first);
}

// The links run forward only, so finding the new last means walking the whole ring.
void* dossLastOutQueue(DossSignalQueue_t* q) {
  DOSS_ASSERT(q != nullptr);
  if (!q->last) return nullptr;
  SignalHidden* last = adm(q->last);
  SignalHidden* prev = last;
  while (next_of(prev) != last) prev = next_of(prev);
  unlink_after(q, prev, last);
  return signal_of(last);
}

int dossQueueEmpty(const DossSignalQueue_t* q) {
  DOSS_ASSERT(q != nullptr);
  return q->count == 0;
}

int dossGetQueueElemCount(const DossSignalQueue_t* q) {
  DOSS_ASSERT(q != nullptr);
  return q->count;
}

void* dossSearchQueue(DossSignalQueue_t* q, const void* key, int (*match)(const void*, void*)) {
  DOSS_ASSERT(q != nullptr);
  DOSS_ASSERT(match != nullptr);
  if (!q->last) return nullptr;
  // The search starts at the last element: A, B, C are tried as C, A, B. A hit stays queued, and
  // match must return exactly 1.
  SignalHidden* h = adm(q->last);
  for (int i = 0; i < q->count; ++i) {
    if (match(key, signal_of(h)) == 1) return signal_of(h);
    h = next_of(h);
  }
  return nullptr;
}

// Frees the signal when it is found. On 0 it was not in this queue and is left untouched.
int dossDeleteQueueElement(DossSignalQueue_t* q, void* signal) {
  DOSS_ASSERT(q != nullptr);
  DOSS_ASSERT(signal != nullptr);
  if (!q->last) return 0;
  SignalHidden* target = hidden_of(signal);
  SignalHidden* prev = adm(q->last);
  for (int i = 0; i < q->count; ++i) {
    SignalHidden* h = next_of(prev);
    if (h == target) {
      unlink_after(q, prev, h);
      dossFreeSignal(signal);
      return 1;
    }
    prev = h;
  }
  return 0;
}

void* dossLookFirstQueueElement(DossSignalQueue_t* q) {
  DOSS_ASSERT(q != nullptr);
  if (!q->last) {
    q->cursor = q->end = nullptr;
    return nullptr;
  }
  // The end is fixed now, so signals appended during the walk are not visited. The position lives
  // in the queue, which allows one walk at a time.
  q->end = q->last;
  q->cursor = next_of(adm(q->last));
  return signal_of(adm(q->cursor));
}

void* dossLookNextQueueElement(DossSignalQueue_t* q) {
  DOSS_ASSERT(q != nullptr);
  if (!q->end || !q->cursor || q->cursor == q->end) {
    // Clearing end keeps further calls at null until dossLookFirstQueueElement starts a new walk.
    q->end = nullptr;
    return nullptr;
  }
  q->cursor = next_of(adm(q->cursor));
  return signal_of(adm(q->cursor));
}
