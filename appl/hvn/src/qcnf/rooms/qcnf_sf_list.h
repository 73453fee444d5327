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

// One stored file. Its name and content share one block of their real sizes: 50 000
// per-user files are most of the list, and their names are short.
class SfEntry {
 public:
  uint32_t id = 0;
  int32_t timestamp = 0;
  int32_t length = 0;  // content bytes

  const char* name() const { return data_ ? data_.get() : ""; }
  // Exactly `length` bytes, no terminator.
  const uint8_t* content() const {
    return reinterpret_cast<const uint8_t*>(data_.get() + name_len_ + 1);
  }
  // At most CNF_FILE_NAME_SIZE - 1 bytes of the name are kept.
  void set(const char* name, const uint8_t* bytes, int32_t len) {
    const size_t n = strnlen(name, CNF_FILE_NAME_SIZE - 1);
    std::unique_ptr<char[]> data(new char[n + 1 + static_cast<size_t>(len)]);
    memcpy(data.get(), name, n);
    data[n] = '\0';
    if (len > 0) memcpy(data.get() + n + 1, bytes, static_cast<size_t>(len));
    data_ = std::move(data);
    name_len_ = static_cast<uint16_t>(n);
    length = len;
  }
  void set_name(const char* name) { set(name, content(), length); }
  void assign(const uint8_t* bytes, int32_t len) { set(name(), bytes, len); }

 private:
  std::unique_ptr<char[]> data_;  // the name, its NUL, the content
  uint16_t name_len_ = 0;
};
static_assert(CNF_FILE_NAME_SIZE - 1 <= UINT16_MAX);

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
      copy->set(e->name(), e->content(), e->length);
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
    e.set(name, bytes, len);
    index_[id] = it;
    ++generation_;
    return &e;
  }
  Entries entries_;
  std::unordered_map<uint32_t, Entries::iterator> index_;
  uint64_t generation_ = 0;
};

SfList& sf_list();
