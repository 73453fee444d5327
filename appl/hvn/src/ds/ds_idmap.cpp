// The flat identifier map of a site: pairs in slots, two orders of slot numbers.
#include "ds_idmap.h"

#include <algorithm>

#include "doss.h"

namespace {

using Order = std::vector<uint16_t>;
using Key = uint32_t DsIdPair::*;

// The position in `order` of the first slot whose id is not below `id`.
size_t lower(const std::vector<DsIdPair>& slots, const Order& order, Key key, uint32_t id) {
  const auto it = std::lower_bound(order.begin(), order.end(), id,
                                   [&](uint16_t s, uint32_t v) { return slots[s].*key < v; });
  return static_cast<size_t>(it - order.begin());
}

bool holds(const std::vector<DsIdPair>& slots, const Order& order, Key key, size_t at,
           uint32_t id) {
  return at < order.size() && slots[order[at]].*key == id;
}

int32_t find(const std::vector<DsIdPair>& slots, const Order& order, Key key, uint32_t id) {
  const size_t at = lower(slots, order, key, id);
  return holds(slots, order, key, at, id) ? order[at] : DsIdMap::kNone;
}

// Takes a slot out of one order (its id there is still the one it was ordered by).
void unlink(const std::vector<DsIdPair>& slots, Order& order, Key key, uint32_t slot) {
  const size_t at = lower(slots, order, key, slots[slot].*key);
  DOSS_ASSERT(at < order.size() && order[at] == slot);
  order.erase(order.begin() + static_cast<ptrdiff_t>(at));
}

// Puts a slot into one order by its id, which no other slot of the order may hold.
void link(const std::vector<DsIdPair>& slots, Order& order, Key key, uint32_t slot) {
  const uint32_t id = slots[slot].*key;
  const size_t at = lower(slots, order, key, id);
  DOSS_ASSERT(id != 0 && !holds(slots, order, key, at, id));
  order.insert(order.begin() + static_cast<ptrdiff_t>(at), static_cast<uint16_t>(slot));
}

}  // namespace

int32_t DsIdMap::findGlobal(uint32_t global) const {
  return find(slots_, byGlobal_, &DsIdPair::global, global);
}

int32_t DsIdMap::findLocal(uint32_t local) const {
  return find(slots_, byLocal_, &DsIdPair::local, local);
}

uint32_t DsIdMap::localOf(uint32_t global) const {
  const int32_t s = findGlobal(global);
  return s == kNone ? 0 : at(s).local;
}

uint32_t DsIdMap::globalOf(uint32_t local) const {
  const int32_t s = findLocal(local);
  return s == kNone ? 0 : at(s).global;
}

int32_t DsIdMap::add(uint32_t global, uint32_t local) {
  uint32_t slot = freeSlot_;
  if (slot != kEnd) {
    freeSlot_ = slots_[slot].local;
  } else {
    DOSS_ASSERT(slots_.size() < kMaxSlots);
    slot = static_cast<uint32_t>(slots_.size());
    slots_.push_back({});
  }
  slots_[slot] = {global, local};
  link(slots_, byGlobal_, &DsIdPair::global, slot);
  link(slots_, byLocal_, &DsIdPair::local, slot);
  return static_cast<int32_t>(slot);
}

void DsIdMap::rekey(int32_t slot, uint32_t global, uint32_t local) {
  const auto s = static_cast<uint32_t>(slot);
  DsIdPair& p = slots_[s];
  // Only the order whose id changes is touched.
  if (p.global != global) {
    unlink(slots_, byGlobal_, &DsIdPair::global, s);
    p.global = global;
    link(slots_, byGlobal_, &DsIdPair::global, s);
  }
  if (p.local != local) {
    unlink(slots_, byLocal_, &DsIdPair::local, s);
    p.local = local;
    link(slots_, byLocal_, &DsIdPair::local, s);
  }
}

void DsIdMap::erase(int32_t slot) {
  const auto s = static_cast<uint32_t>(slot);
  unlink(slots_, byGlobal_, &DsIdPair::global, s);
  unlink(slots_, byLocal_, &DsIdPair::local, s);
  if (byGlobal_.empty()) return clear();  // a site that lost every pair holds no memory
  slots_[s] = {0, freeSlot_};
  freeSlot_ = s;
}

void DsIdMap::clear() {
  std::vector<DsIdPair>().swap(slots_);
  Order().swap(byGlobal_);
  Order().swap(byLocal_);
  freeSlot_ = kEnd;
}

size_t DsIdMap::heapBytes() const {
  return slots_.capacity() * sizeof(DsIdPair) +
         (byGlobal_.capacity() + byLocal_.capacity()) * sizeof(uint16_t);
}
