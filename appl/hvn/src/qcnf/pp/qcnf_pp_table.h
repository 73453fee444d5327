// A fixed table of N records in anonymous memory that is mapped on first use and only
// becomes resident where records are written, so memory grows with the records held,
// not with the capacity. Free slots read as all zero.
#pragma once
#include <sys/mman.h>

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
  // Only reads: an unmapped table has no records.
  const T* peek(size_t i) const { return (base_ == nullptr || i >= N) ? nullptr : base_ + i; }
  // Back to all-zero, untouched memory.
  void reset() {
    if (base_ != nullptr) madvise(base_, bytes(), MADV_DONTNEED);
  }
  static constexpr size_t bytes() { return sizeof(T) * N; }

 private:
  void map() {
    void* p = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) dossFatalError("PP table of %zu bytes cannot be mapped", bytes());
    base_ = static_cast<T*>(p);
  }
  T* base_ = nullptr;
};
