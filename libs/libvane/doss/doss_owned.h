// Signals in blocks of their owner's memory (a pool made resident ahead of use), so that
// a task that sends many signals need not grow the heap: the block is laid out as a heap
// block, and dossFreeSignal, on whichever thread frees it, hands it back through the
// owner's give_back. An owner is registered once and stays; 0 when all are taken.
#pragma once
#include <cstddef>
#include <cstdint>

using DossGiveBack = void (*)(void* block);
constexpr int DOSS_BLOCK_OWNERS = 8;
int dossBlockOwnerRegister(DossGiveBack give_back);
// Bytes of a block that holds a signal of `length`: the block head (16), the hidden words
// (48) and the signal rounded up to a multiple of 4, and the tail guard (4).
constexpr size_t dossSignalBlockBytes(size_t length) {
  return 16 + ((48 + length + 3) & ~size_t(3)) + 4;
}
// A signal of `length` (zero after its number) in `block` (16-byte aligned, at least
// dossSignalBlockBytes(length) bytes) of owner `owner`.
void* dossAllocSignalInBlockAt(int owner, void* block, size_t length, uint32_t signo,
                               const char* file, int line);
#define dossAllocSignalInBlock(owner, block, len, signo) \
  dossAllocSignalInBlockAt((owner), (block), (len), (signo), __FILE__, __LINE__)
