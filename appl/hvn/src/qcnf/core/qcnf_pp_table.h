// A fixed table of N records in anonymous memory that is mapped on first use and only
// becomes resident where records are written, in steps of 2 MiB, so memory grows with
// the records held, not with the capacity. Free slots read as all zero.
#pragma once
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "doss.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Memory of a free block in one of the store's own pools holds no object: the test
// build's address sanitizer reports a use of it as it would a freed heap block.
inline void pp_poison([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}
inline void pp_unpoison([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

// Ids per slice: a save renders its snapshot slice by slice and lets go of each slice's
// ids when it is written.
constexpr size_t kPpSliceIds = 256;
constexpr size_t kPpSlices = (50000 + 1 + kPpSliceIds - 1) / kPpSliceIds;

// Every access to a table's slot that may change it (with "qcnfs" held, possibly by the
// store's helper threads) passes the slot's id to `keep` first while a save writes its
// snapshot, so that the save can copy what the snapshot held before it changes.
struct PpChangeHook {
  std::atomic<void (*)(size_t id)> keep{nullptr};
  void mark(size_t id) {
    if (void (*k)(size_t) = keep.load(std::memory_order_acquire)) k(id);
  }
  void mark_all(size_t ids) {
    if (void (*k)(size_t) = keep.load(std::memory_order_acquire))
      for (size_t id = 0; id < ids; ++id) k(id);
  }
};

// Makes [start, start + len) of a table resident on the store's populating threads (started
// on first use), so that a table grows ahead of the records written into it, never while
// a change holds the store's mutex. state: 1 (asked) becomes 3 while the thread works on
// the step, then 2 (resident) unless it was reset to 0 meanwhile; a step no longer 1 when
// the thread comes to it (a write took it over, or a reset) is left alone.
void pp_populate_ahead(void* start, size_t len, std::atomic<uint8_t>* state);
// Waits until the populating threads have nothing left to do (tests).
void pp_populate_wait_idle();
// Ends the populating thread when the store stops (no thread of it outlives the stop);
// until pp_populate_resume the writes make their steps resident themselves.
void pp_populate_stop();
void pp_populate_resume();
// Reads a byte of every page of [start, start + len), which some virtual machines map into
// the process only at that first access (tens of microseconds a page even once resident).
void pp_touch(const void* start, size_t len);

template <class T, size_t N>
class PpLazyTable {
 public:
  explicit PpLazyTable(PpChangeHook* marks = nullptr) : marks_(marks) {}
  T* at(size_t i) {
    if (i >= N) return nullptr;
    if (base_ == nullptr) map();
    if (marks_) marks_->mark(i);
    return base_ + i;
  }
  // The whole table to scan or to change through (no slice is marked): its caller marks
  // what it changes.
  T* base() {
    if (base_ == nullptr) map();
    return base_;
  }
  // Slot i, about to be written: a step nobody asked for yet becomes resident here, 2 MiB
  // at a time (one call instead of a fault for every page); the next steps are made
  // resident ahead on the populating thread. A step asked for that the thread has not come
  // to is left to fault in page by page as records are written, so that no write waits for
  // a lagging thread's 2 MiB (milliseconds on a busy machine).
  T* for_write(size_t i) {
    T* slot = at(i);
    if (slot == nullptr) return nullptr;
    const size_t last = ((i + 1) * sizeof(T) - 1) / kChunk;
    for (size_t c = i * sizeof(T) / kChunk; c <= last; ++c) populate(c);
    for (size_t c = last + 1; c <= last + kAhead && c < kChunks; ++c) ask(c);
    return slot;
  }
  // Slot i's steps made resident and touched now, on the calling thread, unless a
  // populating thread or a write has taken them on: the loader's helpers do so ahead of the
  // loader's writes. Never waits, and writes no slot; the table must be mapped already.
  void prepare(size_t i) {
    if (base_ == nullptr || i >= N) return;
    const size_t last = ((i + 1) * sizeof(T) - 1) / kChunk;
    for (size_t c = i * sizeof(T) / kChunk; c <= last; ++c) {
      std::atomic<uint8_t>& st = populated_[c];
      uint8_t s = st.load(std::memory_order_acquire);
      if ((s != 0 && s != 1) || !st.compare_exchange_strong(s, 3, std::memory_order_acq_rel))
        continue;
      (void)madvise(chunk_start(c), chunk_len(c), MADV_POPULATE_WRITE);
      pp_touch(chunk_start(c), chunk_len(c));
      uint8_t working = 3;
      (void)st.compare_exchange_strong(working, 2, std::memory_order_acq_rel);
      st.notify_all();
    }
  }
  // Only reads: an unmapped table has no records.
  const T* peek(size_t i) const { return (base_ == nullptr || i >= N) ? nullptr : base_ + i; }
  // Back to all-zero memory, untouched but for the first step, which is made resident
  // again on the populating thread: the first record written then finds it so.
  void reset() {
    if (base_ == nullptr) map();
    if (marks_) marks_->mark_all(N);  // before the records go
    madvise(base_, bytes(), MADV_DONTNEED);
    for (auto& p : populated_) p.store(0);
    ask(0);
  }
  static constexpr size_t bytes() { return sizeof(T) * N; }
  // Huge pages for the steps made resident from now on (on) or none (off). A load that
  // fills the table takes them: one first access a step instead of one a page, which is
  // most of a load's time on some virtual machines. The steps then written keep them;
  // changes afterwards make small pages resident as before.
  void set_huge(bool on) {
    if (base_ == nullptr) map();
    (void)madvise(base_, bytes(), on ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }

 private:
  static constexpr size_t kChunk = 2048 * 1024;
  static constexpr size_t kAhead = 3;  // steps made resident ahead of the one written
  static constexpr size_t kChunks = (bytes() + kChunk - 1) / kChunk;

  void map() {
    // Steps start at a multiple of their size, so that a huge page (see set_huge) is
    // exactly one step. Otherwise no huge pages: finding one may take the kernel tens of
    // milliseconds (compaction), where 2 MiB of small pages take about one, on the
    // populating thread.
    void* p = mmap(nullptr, bytes() + kChunk, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) dossFatalError("PP table of %zu bytes cannot be mapped", bytes());
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kChunk - 1) / kChunk * kChunk;
    const uintptr_t end = start + bytes() + kChunk;
    const uintptr_t used_end = (aligned + bytes() + 4095) / 4096 * 4096;
    if (aligned > start) (void)munmap(p, aligned - start);
    if (end > used_end) (void)munmap(reinterpret_cast<void*>(used_end), end - used_end);
    base_ = reinterpret_cast<T*>(aligned);
  }
  char* chunk_start(size_t chunk) { return reinterpret_cast<char*>(base_) + chunk * kChunk; }
  static size_t chunk_len(size_t chunk) { return std::min(kChunk, bytes() - chunk * kChunk); }
  void ask(size_t chunk) {
    uint8_t none = 0;
    if (populated_[chunk].load(std::memory_order_relaxed) == 0 &&
        populated_[chunk].compare_exchange_strong(none, 1))
      pp_populate_ahead(chunk_start(chunk), chunk_len(chunk), &populated_[chunk]);
  }
  // A step the populating thread works on is waited for (it reads the step's pages,
  // which a write must not change meanwhile); one it has not begun is taken from it.
  void populate(size_t chunk) {
    std::atomic<uint8_t>& st = populated_[chunk];
    for (uint8_t s = st.load(std::memory_order_acquire); s != 2;
         s = st.load(std::memory_order_acquire)) {
      if (s == 3) {
        st.wait(3, std::memory_order_acquire);
      } else if (st.compare_exchange_weak(s, 2, std::memory_order_acq_rel)) {
        // A kernel without this advice leaves the pages to fault in one by one.
        if (s == 0) (void)madvise(chunk_start(chunk), chunk_len(chunk), MADV_POPULATE_WRITE);
        return;
      }
    }
  }
  T* base_ = nullptr;
  PpChangeHook* marks_;
  // 0 not yet, 1 asked ahead, 3 being made resident ahead, 2 resident
  std::atomic<uint8_t> populated_[kChunks] = {};
};
