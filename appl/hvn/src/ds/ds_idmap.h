// One site's identifier map of one kind (users or devices): {global, local} pairs, each
// global id and each local id in at most one pair, found by either id. The pairs lie in one
// flat array of 8-byte slots (no heap block per pair), ordered both ways by two arrays of
// 16-bit slot numbers; a pair keeps its slot until it is erased, so the slot names it in
// both listings. DS task only (the console and other tasks read it under "DS").
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct DsIdPair {
  uint32_t global;  // 0 in a free slot
  uint32_t local;   // in a free slot: the next free slot
};
static_assert(sizeof(DsIdPair) == 8);

class DsIdMap {
 public:
  static constexpr int32_t kNone = -1;
  // Slots are numbered in 16 bits; a map holds at most one pair per id, and ids of either
  // kind go up to 50000.
  static constexpr size_t kMaxSlots = 0xFFFF;

  // The slot of the pair that holds the id, kNone when none does.
  int32_t findGlobal(uint32_t global) const;
  int32_t findLocal(uint32_t local) const;
  // The partner id, 0 when none.
  uint32_t localOf(uint32_t global) const;
  uint32_t globalOf(uint32_t local) const;
  const DsIdPair& at(int32_t slot) const { return slots_[static_cast<size_t>(slot)]; }

  // Adds a pair whose ids no pair holds yet (both not 0): its slot.
  int32_t add(uint32_t global, uint32_t local);
  // Gives a pair other ids, which no other pair holds (both not 0).
  void rekey(int32_t slot, uint32_t global, uint32_t local);
  void erase(int32_t slot);
  // Erases every pair and gives the memory back.
  void clear();

  int32_t count() const { return static_cast<int32_t>(byGlobal_.size()); }
  // The slots in ascending order of their global ids and of their local ids.
  const std::vector<uint16_t>& byGlobal() const { return byGlobal_; }
  const std::vector<uint16_t>& byLocal() const { return byLocal_; }
  // Bytes of heap the map holds.
  size_t heapBytes() const;

 private:
  static constexpr uint32_t kEnd = 0xFFFFFFFF;  // no free slot
  std::vector<DsIdPair> slots_;
  std::vector<uint16_t> byGlobal_, byLocal_;
  uint32_t freeSlot_ = kEnd;  // the first free slot; the others chain through `local`
};
