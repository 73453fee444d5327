// The store's change notifications in blocks of its own memory, made resident ahead of use
// on the PP tables' populating thread (as table steps are). Whoever frees a notification
// (NH, or a test that reads NH's queue) hands its block back here through dossFreeSignal,
// so a change reuses a freed block instead of growing the heap, also while NH lags
// behind by thousands of changes. A notification larger than the blocks, or one beyond
// all blocks, comes from the heap as before.
#pragma once
#include <cstddef>
#include <cstdint>

// Sets the blocks up and has their first steps made resident (at the store's creation).
void qcnf_notify_prepare();
// A zero-filled signal numbered signo of `length` bytes in one of the store's blocks;
// nullptr when none fits or none is left (the heap makes it then).
void* qcnf_notify_block(size_t length, uint32_t signo);

// Blocks of one size: held by notifications now, and ever taken (resident since).
struct QcnfNotifyBlocks {
  size_t block_length;  // the longest signal a block holds
  size_t in_use;
  size_t used;
};
// The two sizes, small first.
constexpr int kQcnfNotifySizes = 2;
QcnfNotifyBlocks qcnf_notify_blocks(int size);
