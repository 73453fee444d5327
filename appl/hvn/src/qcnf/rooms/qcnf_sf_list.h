// The list of stored files: new files go to the head, loaded ones to the tail, ids are
// unique. An index by id keeps lookups constant-time so that loading 50 000 per-user
// files is linear. Guarded by the store's data mutex "qcnfs".
#pragma once
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>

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
  SfEntry* find(uint32_t id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*it->second;
  }
  // A new file at the head of the list.
  SfEntry* push_front(uint32_t id, const char* name, int32_t timestamp, const uint8_t* bytes,
                      int32_t len) {
    erase(id);
    entries_.emplace_front();
    return fill(entries_.begin(), id, name, timestamp, bytes, len);
  }
  // A loaded file at the tail; a later entry with the same id replaces the earlier one.
  SfEntry* push_back(uint32_t id, const char* name, int32_t timestamp, const uint8_t* bytes,
                     int32_t len) {
    erase(id);
    entries_.emplace_back();
    return fill(std::prev(entries_.end()), id, name, timestamp, bytes, len);
  }
  void erase(uint32_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    entries_.erase(it->second);
    index_.erase(it);
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  size_t size() const { return entries_.size(); }
  const std::list<SfEntry>& entries() const { return entries_; }

 private:
  SfEntry* fill(std::list<SfEntry>::iterator it, uint32_t id, const char* name, int32_t ts,
                const uint8_t* bytes, int32_t len) {
    it->id = id;
    it->timestamp = ts;
    snprintf(it->name, sizeof it->name, "%s", name);
    it->assign(bytes, len);
    index_[id] = it;
    return &*it;
  }
  std::list<SfEntry> entries_;
  std::unordered_map<uint32_t, std::list<SfEntry>::iterator> index_;
};

SfList& sf_list();
