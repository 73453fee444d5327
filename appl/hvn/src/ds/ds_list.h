// The small work lists of DS: each keeps its entries in the order they were added and is
// searched linearly (they stay short: their entries expire or are consumed). Time stamps
// are milliseconds of the store's clock (ds_store.h). DS task only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "doss.h"

// Copies a text into a fixed field of that size, cut without splitting a character.
void dsUtl_copyText(char* field, size_t size, const char* text);

// Ids (the permanent-user lists: global UIDs).
class DsIdList {
 public:
  void append(uint32_t id) { ids_.push_back(id); }
  // Adds the id unless present; false when it was present.
  bool add(uint32_t id);
  // Removes the last occurrence; false when absent.
  bool remove(uint32_t id);
  // Takes the first id out into *id; false when the list is empty.
  bool takeFirst(uint32_t* id);
  bool contains(uint32_t id) const;
  size_t size() const { return ids_.size(); }
  uint32_t operator[](size_t i) const { return ids_[i]; }
  void clear() { ids_.clear(); }
  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  std::vector<uint32_t> ids_;
};

// {time, id, cvnId}: the records DS itself deleted at a site.
struct DsPairEntry {
  uint64_t time_ms;
  uint32_t id;
  uint32_t cvnId;
};
class DsPairList {
 public:
  // The time of an entry whose request has not left yet: it does not expire.
  static constexpr uint64_t kPending = UINT64_MAX;
  // Appends {now, id, cvnId} unless the pair is there (the first time stamp stays); false
  // then. now_ms may be kPending.
  bool add(uint32_t cvnId, uint32_t id, uint64_t now_ms);
  // The request of the pair has left: its period starts now. false when there is no entry.
  bool start(uint32_t cvnId, uint32_t id, uint64_t now_ms);
  bool find(uint32_t cvnId, uint32_t id) const;
  // Removes the first match: its position from 1, 0 when none.
  size_t remove(uint32_t cvnId, uint32_t id);
  void removeSite(uint32_t cvnId);
  // Drops every entry whose time + keep_ms is earlier than now_ms (none still pending).
  void dropExpired(uint64_t now_ms, uint64_t keep_ms);
  size_t size() const { return entries_.size(); }
  const DsPairEntry& operator[](size_t i) const { return entries_[i]; }
  void clear() { entries_.clear(); }

 private:
  std::vector<DsPairEntry> entries_;
};

// Actions of the delay lists (`dsDelayEntry`).
enum DsDelayAction : uint32_t {
  DS_DELAY_NONE = 0,
  DS_DELAY_GET_PP_BY_LOC_UID = 1,
  DS_DELAY_GET_DEV_BY_LOC_PPN = 2,
  DS_DELAY_DELETE_DEV_LOC_PPN = 3,
  DS_DELAY_DELETE_DEV_GLOB_PPN = 4,
  DS_DELAY_DELETE_USR_LOC_UID = 5,
  DS_DELAY_DELETE_USR_GLOB_PPN = 6,
  DS_DELAY_GET_DEV_BY_GLOB_PPN = 7,
  DS_DELAY_GET_USR_BY_GLOB_UID = 8,
  DS_DELAY_DELETE_PP_BY_GLOB_UID = 9,
  DS_DELAY_DELETE_USR_BY_GLOB_UID = 10,
  DS_DELAY_DELETE_DEV_BY_GLOB_PPN = 11,
};
const char* dsDelay_actionName(uint32_t action);  // "unkown action" beyond the table

struct dsDelayEntry {
  uint64_t time_ms;
  uint32_t id;
  uint32_t action;
};
// Work that a roaming transaction blocked; taken off oldest first.
class DsDelayList {
 public:
  // Appends {now, id, action} unless an entry with that action and id is there; false then.
  bool push(uint32_t action, uint32_t id, uint64_t now_ms);
  // Takes the oldest entry out: the number of entries left (0 after the last one), or -1
  // when the list was empty (out untouched).
  int pop(dsDelayEntry* out);
  size_t size() const { return entries_.size(); }
  const dsDelayEntry& operator[](size_t i) const { return entries_[i]; }
  void clear() { entries_.clear(); }

 private:
  std::vector<dsDelayEntry> entries_;
};

// {time, four values}: the configuration events DS expects from a site after its own
// changes.
struct DsQuadEntry {
  uint64_t time_ms;
  uint32_t v[4];
};
class DsQuadList {
 public:
  void add(const uint32_t v[4], uint64_t now_ms);  // also when an equal entry is there
  // Removes the first equal entry; false when none.
  bool consume(const uint32_t v[4]);
  void dropExpired(uint64_t now_ms, uint64_t keep_ms);
  size_t size() const { return entries_.size(); }
  const DsQuadEntry& operator[](size_t i) const { return entries_[i]; }
  void clear() { entries_.clear(); }

 private:
  std::vector<DsQuadEntry> entries_;
};

// Kinds of key list entries.
enum DsKeyKind : uint32_t { DS_KEY_NUMBER = 1, DS_KEY_IPEI = 2, DS_KEY_ID = 3 };
// {time, id, text, kind}: numbers noted for a site by the number-conflict handling.
struct DsKeyEntry {
  uint64_t time_ms;
  uint32_t id;
  char text[64];
  uint32_t kind;
};
class DsKeyList {
 public:
  // Kinds 1 and 2 need a text; an entry of the same kind and text is not added again.
  // false when nothing was added.
  bool add(uint32_t kind, uint32_t id, const char* text, uint64_t now_ms);
  // Position (from 1) of the first entry with that text, 0 when none.
  size_t find(const char* text) const;
  // Position 0 or beyond the count: the count; else the entry is copied out and removed
  // and the new count returned.
  size_t take(size_t position, DsKeyEntry* out);
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<DsKeyEntry> entries_;
};

using DsSignalPtr = std::unique_ptr<void, DossSignalDeleter>;

// The requests of a site waiting for the one in flight to be answered (and the central
// queue of user pages beyond the budget of a tick): the queue owns its signals.
class DsRequestQueue {
 public:
  static constexpr size_t kGrowth = 10;  // entries added whenever a full queue grows
  bool outstanding = false;              // a request of the site is in flight
  uint64_t last_send_ms = 0;             // when the last request was taken out

  // Grows the queue by 10 entries when it is full and stores {now, signal}: the count.
  size_t append(DsSignalPtr signal, uint64_t now_ms);
  // Stores {now, signal} ahead of every request queued by append(), after those stored
  // ahead before: work another task ordered, which must not wait for DS's own reads.
  size_t insertAhead(DsSignalPtr signal, uint64_t now_ms);
  // The oldest request (its time of taking recorded), NULL when none is queued.
  DsSignalPtr take(uint64_t now_ms);
  // Frees DS's own queued requests (those not stored ahead) for which `drop` holds; the
  // others keep their order. The count freed.
  size_t dropOwn(const std::function<bool(const void*)>& drop);
  // Frees every queued request and clears the whole bookkeeping (capacity 0).
  void dropAll();
  // Makes room for that many entries without queueing anything.
  void reserve(size_t capacity);
  // Notes the requests queued now: work noted after them (a site's permanent users to
  // provide) goes once they have left, before those queued later.
  void mark() { before_mark_ = count_; }
  size_t beforeMark() const { return before_mark_; }
  size_t count() const { return count_; }
  size_t ahead() const { return ahead_; }
  size_t highWater() const { return high_water_; }
  size_t capacity() const { return entries_.size(); }
  const void* at(size_t i) const { return entries_[i].signal.get(); }
  uint64_t queuedAt(size_t i) const { return entries_[i].time_ms; }

 private:
  struct Entry {
    uint64_t time_ms = 0;
    DsSignalPtr signal;
  };
  std::vector<Entry> entries_;  // its size is the capacity; the first count_ hold requests
  size_t count_ = 0;
  size_t high_water_ = 0;
  size_t before_mark_ = 0;  // the first entries, queued before mark()
  size_t ahead_ = 0;        // the first entries, stored by insertAhead()
};
