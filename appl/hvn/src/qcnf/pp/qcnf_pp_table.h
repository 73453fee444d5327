// A fixed table of N records in anonymous memory that is mapped on first use and only
// becomes resident where records are written, in steps of 2 MiB, so memory grows with
// the records held, not with the capacity. Free slots read as all zero.
#pragma once
#include <sys/mman.h>

#include <algorithm>
#include <bitset>
#include <cstddef>

#include "doss.h"

template <class T, size_t N>
class PpLazyTable {
 public:
  T* at(size_t i) {
    if (i >= N) return nullptr;
    if (base_ == nullptr) map();
    return base_ + i;
  }
  // Slot i, about to be written: the memory around it becomes resident 2 MiB at a time
  // (a huge page where there are any), one call instead of a fault for every page.
  T* for_write(size_t i) {
    T* slot = at(i);
    if (slot == nullptr) return nullptr;
    for (size_t c = i * sizeof(T) / kChunk; c <= ((i + 1) * sizeof(T) - 1) / kChunk; ++c)
      populate(c);
    return slot;
  }
  // Only reads: an unmapped table has no records.
  const T* peek(size_t i) const { return (base_ == nullptr || i >= N) ? nullptr : base_ + i; }
  // Back to all-zero, untouched memory.
  void reset() {
    if (base_ != nullptr) madvise(base_, bytes(), MADV_DONTNEED);
    populated_.reset();
  }
  static constexpr size_t bytes() { return sizeof(T) * N; }

 private:
  static constexpr size_t kChunk = 2048 * 1024;
  static constexpr size_t kChunks = (bytes() + kChunk - 1) / kChunk;

  void map() {
    void* p = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) dossFatalError("PP table of %zu bytes cannot be mapped", bytes());
    // Huge pages where the system offers them: filling a table then takes one fault and
    // one zeroing per 2 MiB instead of per page; the memory still grows with the records.
    (void)madvise(p, bytes(), MADV_HUGEPAGE);
    base_ = static_cast<T*>(p);
  }
  void populate(size_t chunk) {
    if (populated_[chunk]) return;
    populated_[chunk] = true;
    char* start = reinterpret_cast<char*>(base_) + chunk * kChunk;
    // A kernel without this advice leaves the pages to fault in one by one.
    (void)madvise(start, std::min(kChunk, bytes() - chunk * kChunk), MADV_POPULATE_WRITE);
  }
  T* base_ = nullptr;
  std::bitset<kChunks> populated_;
};
