/*
 * Keeps the requests that wait for a site's answer, and the ids forwarded to sites, each as a hash
 * map for lookup plus a deque of deadlines in adding order. Removing a single record or a site's
 * records leaves the deque alone, so its entries can be stale: one counts only while the map still
 * holds that key with the same deadline. Expiry looks at the front alone, which works only if
 * callers add with deadlines that never fall. Nothing here locks.
 */
#include "msgh_pending.h"

#include <algorithm>
#include <limits>

namespace msgh {

const char* kind_name(int32_t kind) {
  switch (kind) {
    case kSend:
      return "SendMessage";
    case kDelete:
      return "DeleteMessage";
    case kCancel:
      return "CancelMessage";
    default:
      return "???";
  }
}

MsghRsp_t* PendingTable::add(const MsghRsp_t& rec, size_t max) {
  if (by_ref_.size() >= max) return nullptr;
  const bool forwarded = rec.cvn_src != 0;
  const FwdKey key{rec.cvn_src, rec.cvn_dest, rec.src_seq};
  // Both refusals come before any change, so a refused record uses up no reference or serial.
  // Client records have cvn_src 0 and skip the duplicate check.
  if (forwarded && forwarded_.count(key)) return nullptr;
  // References run 1 to INT32_MAX and wrap; one still pending is skipped, and as at most
  // `max` are pending a free one is always near.
  do {
    // The wrap is tested before adding 1, as INT32_MAX + 1 would be signed overflow.
    last_ref_ = last_ref_ == std::numeric_limits<int32_t>::max() ? 1 : last_ref_ + 1;
  } while (by_ref_.count(last_ref_));
  MsghRsp_t& r = by_ref_[last_ref_];
  // The copy overwrites the whole record, so the reference and serial must be set after it.
  r = rec;
  r.app_ref = last_ref_;
  r.serial = ++added_;
  if (forwarded) forwarded_.insert(key);
  order_.emplace_back(r.deadline, r.app_ref);
  // Entries of records answered early stay until their deadline; rebuilt when they
  // outnumber the records, so the queue stays bounded by the table.
  if (order_.size() > 4 * max + 16) {
    // With max 10 the 57th entry triggers this. list() gives newest first, so the records are
    // sorted back into adding order for the deque.
    order_.clear();
    std::vector<const MsghRsp_t*> all = list();
    std::sort(all.begin(), all.end(),
              [](const MsghRsp_t* a, const MsghRsp_t* b) { return a->serial < b->serial; });
    for (const MsghRsp_t* p : all) order_.emplace_back(p->deadline, p->app_ref);
  }
  return &r;
}

MsghRsp_t* PendingTable::find(int32_t cvn_dest, int32_t app_ref) {
  auto it = by_ref_.find(app_ref);
  if (it == by_ref_.end() || it->second.cvn_dest != cvn_dest) return nullptr;
  return &it->second;
}

// The forwarded key is read from the record, so it must go before the map entry that r refers to.
// Left behind, it would make add() refuse that source, destination and seq from then on.
void PendingTable::erase(std::unordered_map<int32_t, MsghRsp_t>::iterator it) {
  const MsghRsp_t& r = it->second;
  if (r.cvn_src != 0) forwarded_.erase(FwdKey{r.cvn_src, r.cvn_dest, r.src_seq});
  by_ref_.erase(it);
}

void PendingTable::remove(int32_t app_ref) {
  auto it = by_ref_.find(app_ref);
  if (it != by_ref_.end()) erase(it);
}

std::vector<MsghRsp_t> PendingTable::take_expired(uint64_t now) {
  std::vector<MsghRsp_t> out;
  while (!order_.empty() && order_.front().first <= now) {
    auto it = by_ref_.find(order_.front().second);
    // A reference given again after its record went has a later deadline: not this entry.
    if (it != by_ref_.end() && it->second.deadline == order_.front().first) {
      out.push_back(it->second);
      erase(it);
    }
    order_.pop_front();
  }
  return out;
}

std::vector<MsghRsp_t> PendingTable::take_site(int32_t cvn_id) {
  std::vector<MsghRsp_t> out;
  for (auto it = by_ref_.begin(); it != by_ref_.end();) {
    // Taken before erase(), which invalidates only the iterator of the erased record.
    auto next = std::next(it);
    if (it->second.cvn_src == cvn_id || it->second.cvn_dest == cvn_id) {
      out.push_back(it->second);
      erase(it);
    }
    it = next;
  }
  std::sort(out.begin(), out.end(),
            [](const MsghRsp_t& a, const MsghRsp_t& b) { return a.serial > b.serial; });
  return out;
}

std::vector<MsghRsp_t> PendingTable::take_ref(int32_t app_ref) {
  std::vector<MsghRsp_t> out;
  if (app_ref != 0) {
    auto it = by_ref_.find(app_ref);
    if (it != by_ref_.end()) {
      out.push_back(it->second);
      erase(it);
    }
    return out;
  }
  // The pointers lead into by_ref_, so the records are copied out before the clear. last_ref_ and
  // added_ run on, so new records don't restart at old references.
  for (const MsghRsp_t* r : list()) out.push_back(*r);
  by_ref_.clear();
  forwarded_.clear();
  order_.clear();
  return out;
}

// Drops stale entries from the front on the way, so the deadline returned belongs to a record
// still pending.
uint64_t PendingTable::next_deadline() {
  while (!order_.empty()) {
    auto it = by_ref_.find(order_.front().second);
    if (it != by_ref_.end() && it->second.deadline == order_.front().first)
      return order_.front().first;
    order_.pop_front();
  }
  return 0;
}

std::vector<const MsghRsp_t*> PendingTable::list() const {
  std::vector<const MsghRsp_t*> out;
  out.reserve(by_ref_.size());
  for (const auto& [ref, r] : by_ref_) out.push_back(&r);
  std::sort(out.begin(), out.end(),
            [](const MsghRsp_t* a, const MsghRsp_t* b) { return a->serial > b->serial; });
  return out;
}

namespace {
// Site in the upper 32 bits, id in the lower: site 4 with id 9 gives 0x400000009, so equal ids at
// two sites stay apart.
uint64_t fwd_key(int32_t cvn, uint32_t id) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(cvn)) << 32) | id;
}
}  // namespace

void ForwardedIds::prune(uint64_t now) {
  while (!order_.empty() && order_.front().first <= now) {
    auto it = entries_.find(order_.front().second);
    // An id added again has a later expiry in the map, so its older entry leaves only the deque.
    if (it != entries_.end() && it->second == order_.front().first) entries_.erase(it);
    order_.pop_front();
  }
}

void ForwardedIds::add(int32_t cvn_dest, uint32_t mapped_id, uint64_t now, uint64_t keep,
                       size_t max) {
  prune(now);
  // Popping a stale entry frees no place, so the loop goes on until a live one has gone.
  while (entries_.size() >= max && !order_.empty()) {
    auto it = entries_.find(order_.front().second);
    if (it != entries_.end() && it->second == order_.front().first) entries_.erase(it);
    order_.pop_front();
  }
  const uint64_t key = fwd_key(cvn_dest, mapped_id);
  entries_[key] = now + keep;
  order_.emplace_back(now + keep, key);
  // The same id forwarded again leaves a stale entry behind: rebuilt when they pile up.
  if (order_.size() > 2 * max + 16) {
    order_.clear();
    for (const auto& [k, expiry] : entries_) order_.emplace_back(expiry, k);
    // The map yields no useful order; sorting the pairs puts the earliest expiry first again, as
    // prune() needs.
    std::sort(order_.begin(), order_.end());
  }
}

bool ForwardedIds::contains(int32_t cvn_dest, uint32_t mapped_id, uint64_t now) {
  // An id added at 1000 with keep 500 is still found at 1499 and gone at 1500.
  prune(now);
  return entries_.count(fwd_key(cvn_dest, mapped_id)) != 0;
}

}  // namespace msgh
