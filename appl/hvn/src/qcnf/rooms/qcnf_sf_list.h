// The list of stored files: new files go to the head, loaded ones to the tail, ids are
// unique. An index by id keeps lookups constant-time so that loading 50 000 per-user
// files is linear. Guarded by the store's data mutex "qcnfs".
//
// Entries are shared with the saves that took them (copy on write): a save's snapshot
// holds a reference to every entry and renders them after the mutex is released, and a
// change to an entry a save still holds goes to a copy of it (find_for_write).
#pragma once
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qcnf_sf.h"

struct SfEntry {
  uint32_t id = 0;
  int32_t timestamp = 0;
  int32_t length = 0;
  char name[CNF_FILE_NAME_SIZE] = {};
  std::unique_ptr<uint8_t[]> content;  // exactly `length` bytes, no terminator

  void assign(const uint8_t* bytes, int32_t len) {
    content.reset(new uint8_t[static_cast<size_t>(len)]);
    memcpy(content.get(), bytes, static_cast<size_t>(len));
    length = len;
  }
};

class SfList {
 public:
  using Ref = std::shared_ptr<const SfEntry>;
  const SfEntry* find(uint32_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second->get();
  }
  // The entry to change in place, first copied when a save holds it (the last save keeps
  // its snapshot's references until the next one).
  SfEntry* find_for_write(uint32_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    ++generation_;
    std::shared_ptr<SfEntry>& e = *it->second;
    if (e.use_count() > 1) {
      auto copy = std::make_shared<SfEntry>();
      copy->id = e->id;
      copy->timestamp = e->timestamp;
      memcpy(copy->name, e->name, sizeof copy->name);
      copy->assign(e->content.get(), e->length);
      e = std::move(copy);
    }
    return e.get();
  }
  // A new file at the head of the list.
  SfEntry* push_front(uint32_t id, const char* name, int32_t timestamp, const uint8_t* bytes,
                      int32_t len) {
    erase(id);
    entries_.emplace_front(std::make_shared<SfEntry>());
    return fill(entries_.begin(), id, name, timestamp, bytes, len);
  }
  // A loaded file at the tail; a later entry with the same id replaces the earlier one.
  SfEntry* push_back(uint32_t id, const char* name, int32_t timestamp, const uint8_t* bytes,
                     int32_t len) {
    erase(id);
    entries_.emplace_back(std::make_shared<SfEntry>());
    return fill(std::prev(entries_.end()), id, name, timestamp, bytes, len);
  }
  void erase(uint32_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    ++generation_;
    entries_.erase(it->second);
    index_.erase(it);
  }
  void clear() {
    ++generation_;
    entries_.clear();
    index_.clear();
  }
  size_t size() const { return entries_.size(); }
  // Every entry in list order (read with "qcnfs" held).
  template <class Fn>
  void for_each(Fn fn) const {
    for (const auto& e : entries_) fn(*e);
  }
  // A reference to every entry in list order, for a save to render without the mutex.
  std::vector<Ref> snapshot() const { return std::vector<Ref>(entries_.begin(), entries_.end()); }
  // Counts every change of the list or of an entry: a snapshot taken at the same count
  // holds the entries as they are.
  uint64_t generation() const { return generation_; }

 private:
  using Entries = std::list<std::shared_ptr<SfEntry>>;
  SfEntry* fill(Entries::iterator it, uint32_t id, const char* name, int32_t ts,
                const uint8_t* bytes, int32_t len) {
    SfEntry& e = **it;
    e.id = id;
    e.timestamp = ts;
    snprintf(e.name, sizeof e.name, "%s", name);
    e.assign(bytes, len);
    index_[id] = it;
    ++generation_;
    return &e;
  }
  Entries entries_;
  std::unordered_map<uint32_t, Entries::iterator> index_;
  uint64_t generation_ = 0;
};

SfList& sf_list();
