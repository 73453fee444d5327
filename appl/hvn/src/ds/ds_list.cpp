// The small work lists of DS.
#include "ds_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "utf8.h"

// Keeps DS's pending work in small vectors that are searched from the front, and the requests
// waiting for a site in a queue that owns its signals. The lists take the current time from the
// caller and read no clock; entries go when they are matched, taken or, in two of the lists, found
// expired. In the request queue the vector's size is the capacity, and count_ tells how many
// leading slots hold requests. Two further counters, ahead_ and before_mark_, are lengths of
// leading runs, so every insertion, removal and drop has to adjust them together with count_.
void dsUtl_copyText(char* field, size_t size, const char* text) {
  snprintf(field, size, "%s", text ? text : "");
  // snprintf cuts at a byte, which can fall inside a multi-byte character, so the cut end is
  // tidied here. The size must be at least 1, since size - 1 would wrap at 0.
  guihlp_utf8_truncate(field, size - 1);
}

bool DsIdList::add(uint32_t id) {
  if (contains(id)) return false;
  ids_.push_back(id);
  return true;
}

bool DsIdList::remove(uint32_t id) {
  auto it = std::find(ids_.rbegin(), ids_.rend(), id);
  if (it == ids_.rend()) return false;
  // A reverse iterator's base() lies one element further on, hence the step first: removing 5 from
  // 5, 7, 5 leaves 5, 7.
  ids_.erase(std::next(it).base());
  return true;
}

bool DsIdList::takeFirst(uint32_t* id) {
  if (ids_.empty()) return false;
  *id = ids_.front();
  ids_.erase(ids_.begin());
  return true;
}

bool DsIdList::contains(uint32_t id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// ---- time-stamped pairs

bool DsPairList::add(uint32_t cvnId, uint32_t id, uint64_t now_ms) {
  if (find(cvnId, id)) return false;
  entries_.push_back({now_ms, id, cvnId});
  return true;
}

bool DsPairList::find(uint32_t cvnId, uint32_t id) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const DsPairEntry& e) { return e.id == id && e.cvnId == cvnId; });
}

size_t DsPairList::remove(uint32_t cvnId, uint32_t id) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id != id || entries_[i].cvnId != cvnId) continue;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return i + 1;
  }
  return 0;
}

void DsPairList::removeSite(uint32_t cvnId) {
  std::erase_if(entries_, [cvnId](const DsPairEntry& e) { return e.cvnId == cvnId; });
}

bool DsPairList::start(uint32_t cvnId, uint32_t id, uint64_t now_ms) {
  for (DsPairEntry& e : entries_) {
    if (e.id != id || e.cvnId != cvnId) continue;
    e.time_ms = now_ms;
    return true;
  }
  return false;
}

void DsPairList::dropExpired(uint64_t now_ms, uint64_t keep_ms) {
  std::erase_if(entries_, [=](const DsPairEntry& e) {
    // Pending is tested first because kPending is the largest 64-bit value: with keep_ms 1000 the
    // sum would wrap to 999 and the entry would be dropped at once.
    return e.time_ms != kPending && e.time_ms + keep_ms < now_ms;
  });
}

// ---- delay lists

const char* dsDelay_actionName(uint32_t action) {
  static constexpr const char* kNames[] = {
      "none",
      "get pp by locUID",
      "get dev by locPPN",
      "delete dev locPPN",
      "delete dev globPPN",
      "delete usr locUID",
      "delete usr globPPN",
      "get dev by globPPN",
      "get usr by globUID",
      "delete pp by globUID",
      "delete usr by globUID",
      "delete dev by globPPN",
  };
  // The action is the index, so the names must stay in the order of DsDelayAction; 12 and above
  // get the fallback text.
  return action < sizeof kNames / sizeof kNames[0] ? kNames[action] : "unkown action";
}

bool DsDelayList::push(uint32_t action, uint32_t id, uint64_t now_ms) {
  for (const dsDelayEntry& e : entries_)
    if (e.action == action && e.id == id) return false;
  entries_.push_back({now_ms, id, action});
  return true;
}

int DsDelayList::pop(dsDelayEntry* out) {
  if (entries_.empty()) return -1;
  *out = entries_.front();
  entries_.erase(entries_.begin());
  return static_cast<int>(entries_.size());
}

// ---- expected events

void DsQuadList::add(const uint32_t v[4], uint64_t now_ms) {
  DsQuadEntry e{now_ms, {v[0], v[1], v[2], v[3]}};
  entries_.push_back(e);
}

bool DsQuadList::consume(const uint32_t v[4]) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // All four values must match. Equal entries are used up one per call, so an event expected
    // twice is accepted twice.
    if (memcmp(it->v, v, sizeof it->v) != 0) continue;
    entries_.erase(it);
    return true;
  }
  return false;
}

void DsQuadList::dropExpired(uint64_t now_ms, uint64_t keep_ms) {
  std::erase_if(entries_, [=](const DsQuadEntry& e) { return e.time_ms + keep_ms < now_ms; });
}

// ---- key lists

bool DsKeyList::add(uint32_t kind, uint32_t id, const char* text, uint64_t now_ms) {
  if (!text) text = "";
  if ((kind == DS_KEY_NUMBER || kind == DS_KEY_IPEI) && !*text) return false;
  DsKeyEntry e{now_ms, id, {}, kind};
  // The duplicate test below compares the text as cut to the field, so two long texts that differ
  // only beyond the cut count as one.
  dsUtl_copyText(e.text, sizeof e.text, text);
  for (const DsKeyEntry& k : entries_)
    if (k.kind == kind && strcmp(k.text, e.text) == 0) return false;
  entries_.push_back(e);
  return true;
}

size_t DsKeyList::find(const char* text) const {
  if (!text) return 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (strcmp(entries_[i].text, text) == 0) return i + 1;
  return 0;
}

size_t DsKeyList::take(size_t position, DsKeyEntry* out) {
  if (position == 0 || position > entries_.size()) return entries_.size();
  *out = entries_[position - 1];
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position - 1));
  return entries_.size();
}

// ---- request queues

size_t DsRequestQueue::append(DsSignalPtr signal, uint64_t now_ms) {
  if (count_ == entries_.size()) entries_.resize(entries_.size() + kGrowth);
  entries_[count_] = Entry{now_ms, std::move(signal)};
  high_water_ = std::max(high_water_, ++count_);
  return count_;
}

size_t DsRequestQueue::insertAhead(DsSignalPtr signal, uint64_t now_ms) {
  if (count_ == entries_.size()) entries_.resize(entries_.size() + kGrowth);
  // Taken after the possible resize, which would invalidate the iterator.
  const auto at = entries_.begin() + static_cast<std::ptrdiff_t>(ahead_);
  // The ranges overlap and the target lies higher, so the move runs from the back; the growth
  // above guarantees the slot at count_.
  std::move_backward(at, entries_.begin() + static_cast<std::ptrdiff_t>(count_),
                     entries_.begin() + static_cast<std::ptrdiff_t>(count_ + 1));
  *at = Entry{now_ms, std::move(signal)};
  ++ahead_;
  // Work noted after a mark goes after this one too: it is now among the first entries.
  ++before_mark_;
  high_water_ = std::max(high_water_, ++count_);
  return count_;
}

DsSignalPtr DsRequestQueue::take(uint64_t now_ms) {
  if (count_ == 0) return nullptr;
  DsSignalPtr s = std::move(entries_[0].signal);
  // The later entries move down; the freed last slot is left empty.
  std::move(entries_.begin() + 1, entries_.begin() + static_cast<std::ptrdiff_t>(count_),
            entries_.begin());
  entries_[--count_] = Entry{};
  if (before_mark_ != 0) --before_mark_;
  if (ahead_ != 0) --ahead_;
  last_send_ms = now_ms;
  return s;
}

// With one entry ahead, a mark of 3 and entries A B C D, dropping B and D moves C to slot 1 and
// leaves count 2, mark 2, and 2 freed.
size_t DsRequestQueue::dropOwn(const std::function<bool(const void*)>& drop) {
  size_t kept = ahead_, freed = 0, mark = before_mark_;
  for (size_t i = ahead_; i < count_; ++i) {
    if (drop(entries_[i].signal.get())) {
      // Compared with the old mark, because i is a position from before the drop.
      if (i < before_mark_) --mark;
      entries_[i] = Entry{};
      ++freed;
    } else if (kept++ != i) {
      entries_[kept - 1] = std::move(entries_[i]);
      entries_[i] = Entry{};
    }
  }
  count_ = kept;
  before_mark_ = mark;
  return freed;
}

void DsRequestQueue::dropAll() {
  entries_.clear();  // frees the queued signals
  entries_.shrink_to_fit();
  count_ = 0;
  high_water_ = 0;
  before_mark_ = 0;
  ahead_ = 0;
  outstanding = false;
  last_send_ms = 0;
}

void DsRequestQueue::reserve(size_t capacity) {
  // Resizes instead of reserving, since the size is what append() takes as capacity; it never
  // shrinks the queue.
  if (capacity > entries_.size()) entries_.resize(capacity);
}
