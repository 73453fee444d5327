// Event log: the ring of the 100 newest flagged messages; identical messages in a row
// share one entry with a count.
#include <string.h>

#include <mutex>

#include "spy.h"
#include "spy_internal.h"

namespace {

// Keeps flagged messages in a fixed array used as a ring, where g_next_slot is the write position
// and g_next_id numbers the entries from 0. Adding either raises the newest entry's count or
// overwrites the next slot; reading copies entries out in id order. The registered function is
// called with g_evt_mu held, so it must not call back into this log.
std::mutex g_evt_mu;  // ring, next slot, next id and the event-log function
spy_eventlog_entry_t g_ring[SPY_EVENTLOG_SIZE];
int g_next_slot = 0;
uint32_t g_next_id = 0;
spy_eventlog_fcn_t g_fcn = nullptr;

void copy_text(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The slot holding the oldest entry: 0 until the ring was filled once.
int oldest_slot() { return g_next_id > SPY_EVENTLOG_SIZE ? g_next_slot : 0; }

}  // namespace

void spy_eventlog_reset() {
  std::lock_guard<std::mutex> l(g_evt_mu);
  memset(g_ring, 0, sizeof g_ring);
  g_next_slot = 0;
  g_next_id = 0;
  g_fcn = nullptr;
}

void spy_eventlog_add(int mapped_level, const char* line, const char* key, const char* body) {
  std::lock_guard<std::mutex> l(g_evt_mu);
  int newest = (g_next_slot + SPY_EVENTLOG_SIZE - 1) % SPY_EVENTLOG_SIZE;
  spy_eventlog_entry_t* e = &g_ring[newest];
  // The count test keeps an empty body from matching a slot never used. Only the text is compared:
  // a repeat keeps the first key, level and id.
  if (e->count != 0 && strcmp(e->text, body) == 0) {
    ++e->count;
  } else {
    e = &g_ring[g_next_slot];
    memset(e, 0, sizeof *e);
    copy_text(e->key, sizeof e->key, key);
    copy_text(e->text, sizeof e->text, body);
    e->level = mapped_level;
    e->count = 1;
    e->id = g_next_id++;
    g_next_slot = (g_next_slot + 1) % SPY_EVENTLOG_SIZE;
  }
  // Runs for repeats too, so time is that of the latest one; line must hold at least 23
  // characters.
  memcpy(e->time, line, 23);
  e->time[23] = '\0';
  if (g_fcn) g_fcn(*e);
}

int spy_eventlog_read(uint32_t first_id, spy_eventlog_entry_t* out, int max, uint32_t* next_id) {
  std::lock_guard<std::mutex> l(g_evt_mu);
  if (max <= 0 || !out) return 0;
  int slot = oldest_slot();
  const spy_eventlog_entry_t& oldest = g_ring[slot];
  if (oldest.count == 0) return 0;
  if (first_id > oldest.id) {
    if (first_id >= g_next_id) return 0;  // not written yet
    // With ids 50 to 149 stored, the oldest is in slot 50, so first_id 60 gives slot 60.
    slot = (slot + static_cast<int>(first_id - oldest.id)) % SPY_EVENTLOG_SIZE;
  }
  int n = 0;
  uint32_t last = g_ring[slot].id;
  while (n < max) {
    const spy_eventlog_entry_t& e = g_ring[slot];
    // Ids that stop rising mean the walk has wrapped past the newest entry.
    if (e.count == 0 || (n > 0 && e.id <= last)) break;
    out[n++] = e;
    last = e.id;
    slot = (slot + 1) % SPY_EVENTLOG_SIZE;
  }
  if (n > 0 && next_id) *next_id = last + 1;
  return n;
}

void spy_eventlog_clear() {
  std::lock_guard<std::mutex> l(g_evt_mu);
  memset(g_ring, 0, sizeof g_ring);
  g_next_slot = 0;
  g_next_id = 0;
  // A count of 0 marks the clearing, since stored entries have at least 1.
  if (g_fcn) g_fcn(spy_eventlog_entry_t{});
}

void spy_eventlog_set_fcn(spy_eventlog_fcn_t fcn) {
  std::lock_guard<std::mutex> l(g_evt_mu);
  g_fcn = fcn;
}
