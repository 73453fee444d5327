// The store's change notifications in blocks of its own (see qcnf_notify_pool.h).
#include "qcnf_notify_pool.h"

#include <mutex>
#include <vector>

#include "doss.h"
#include "doss_owned.h"
#include "nh.h"
#include "qcnf_pp.h"
#include "qcnf_pp_table.h"

namespace {

constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Blocks of Stride bytes in a lazy table: a block never taken is taken at the high-water
// mark (its step made resident there, the next ones asked ahead); freed blocks are taken
// again newest first, while their pages are warm. Taken under the store's mutex, given
// back by any thread, hence the lock.
template <size_t Stride, size_t Count>
class BlockPool {
 public:
  static constexpr size_t kLength = Stride - dossSignalBlockBytes(0);
  BlockPool() {
    free_.reserve(Count);
    // The first step resident ahead of the first change.
    table_.reset();
    base_ = reinterpret_cast<char*>(table_.base());
  }
  // A block, or nullptr when all are held.
  void* take() {
    std::lock_guard<std::mutex> l(mu_);
    size_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else if (used_ < Count) {
      i = used_++;
      (void)table_.for_write(i);
    } else {
      return nullptr;
    }
    ++in_use_;
    void* block = base_ + i * Stride;
    pp_unpoison(block, Stride);
    return block;
  }
  bool owns(const void* block) const {
    const char* p = static_cast<const char*>(block);
    return p >= base_ && p < base_ + Count * Stride;
  }
  void give_back(void* block) {
    pp_poison(block, Stride);
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(static_cast<uint32_t>((static_cast<char*>(block) - base_) / Stride));
    --in_use_;
  }
  QcnfNotifyBlocks blocks() {
    std::lock_guard<std::mutex> l(mu_);
    return {kLength, in_use_, used_};
  }

 private:
  struct alignas(64) Block {
    char bytes[Stride];
  };
  PpLazyTable<Block, Count> table_;
  char* base_ = nullptr;
  std::mutex mu_;
  std::vector<uint32_t> free_;
  size_t used_ = 0, in_use_ = 0;
};

// Small notifications (a moved device, most settings) and the largest that every PP
// change sends, a whole pair. 8192 of each cover NH's backlog (it takes a burst without a
// wake-up an item); a notification beyond them comes from the heap. What they hold stays
// resident (at most 2 and 18 MiB).
using SmallPool = BlockPool<256, 8192>;
using PpPool = BlockPool<round_up(dossSignalBlockBytes(sizeof(NhEvent_t) + sizeof(QcnfPp_t)), 64),
                         8192>;

struct Pools {
  SmallPool small;
  PpPool pp;
  int owner = 0;
};

void give_back(void* block);

// Never destroyed: notifications may still be freed while the process ends.
Pools& pools() {
  static Pools* p = [] {
    auto* made = new Pools;
    made->owner = dossBlockOwnerRegister(give_back);
    return made;
  }();
  return *p;
}

void give_back(void* block) {
  Pools& p = pools();
  if (p.small.owns(block))
    p.small.give_back(block);
  else
    p.pp.give_back(block);
}

}  // namespace

void qcnf_notify_prepare() { (void)pools(); }

void* qcnf_notify_block(size_t length, uint32_t signo) {
  Pools& p = pools();
  if (p.owner == 0) return nullptr;
  void* block = length <= SmallPool::kLength ? p.small.take()
                : length <= PpPool::kLength  ? p.pp.take()
                                             : nullptr;
  return block ? dossAllocSignalInBlock(p.owner, block, length, signo) : nullptr;
}

QcnfNotifyBlocks qcnf_notify_blocks(int size) {
  return size == 0 ? pools().small.blocks() : pools().pp.blocks();
}
