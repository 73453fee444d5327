// The pending messages of MSGH: one record per message whose site answer is awaited, found
// by the application reference it went out under. Owned by the MSGH task alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace msgh {

// Kind of a message request and of the answer owed for it.
enum Kind : int32_t { kSend = 1, kDelete = 2, kCancel = 3 };
const char* kind_name(int32_t kind);  // "SendMessage", ...

struct MsghRsp_t {
  int32_t app_ref = 0;    // the reference the site request went under; unique, never 0
  int32_t cvn_src = 0;    // 0: a QAXI client; else the site that asked for the routing
  int32_t cvn_dest = 0;   // the site the request went to
  uint32_t msg_id = 0;    // the id as sent to cvn_dest (mapped for a forwarded one)
  int32_t rsp = 0;        // Kind of the request
  int32_t ppn = 0;        // global PPN of the handset, 0 = none
  int32_t ppn_sec = 0;    // its site-local PPN, 0 = none
  uint64_t request = 0;   // a client's waiting request (its token)
  uint32_t src_seq = 0;   // a forwarded request: the sequence number its source gave
  uint64_t deadline = 0;  // monotonic ms: the site's answer is given up then
  uint64_t serial = 0;    // order of adding (set by the table)
};

class PendingTable {
 public:
  // last_ref: the reference given before the first (tests start near the wrap).
  explicit PendingTable(int32_t last_ref = 0) : last_ref_(last_ref) {}
  // Adds the record under a new application reference; nullptr when `max` records are
  // pending or a forwarded request of the same source, destination and seq is.
  MsghRsp_t* add(const MsghRsp_t& rec, size_t max);
  // The record sent to this site under this reference; nullptr when none.
  MsghRsp_t* find(int32_t cvn_dest, int32_t app_ref);
  // Removes the record of this reference (a copy is returned by the take functions).
  void remove(int32_t app_ref);
  // Removes and returns the records whose deadline is at or before now, oldest first.
  std::vector<MsghRsp_t> take_expired(uint64_t now);
  // Removes and returns the records whose source or destination is the site.
  std::vector<MsghRsp_t> take_site(int32_t cvn_id);
  // Removes and returns the records with this application reference, every one for 0.
  std::vector<MsghRsp_t> take_ref(int32_t app_ref);
  // The earliest deadline, 0 when nothing is pending.
  uint64_t next_deadline();
  size_t size() const { return by_ref_.size(); }
  // Every record, newest first.
  std::vector<const MsghRsp_t*> list() const;

 private:
  using FwdKey = std::tuple<int32_t, int32_t, uint32_t>;  // source, destination, seq
  void erase(std::unordered_map<int32_t, MsghRsp_t>::iterator it);
  std::unordered_map<int32_t, MsghRsp_t> by_ref_;
  std::set<FwdKey> forwarded_;
  // (deadline, reference) in the order of adding, so deadlines rise; entries of records
  // already gone are skipped when they come to the front.
  std::deque<std::pair<uint64_t, int32_t>> order_;
  int32_t last_ref_ = 0;
  uint64_t added_ = 0;  // records ever added
};

// Ids HVN forwarded to a site, so that the site's later events for them go back to their
// source and no others. Entries last `keep` ms; at most `max` are kept (the oldest go first).
class ForwardedIds {
 public:
  void add(int32_t cvn_dest, uint32_t mapped_id, uint64_t now, uint64_t keep, size_t max);
  bool contains(int32_t cvn_dest, uint32_t mapped_id, uint64_t now);
  size_t size() const { return entries_.size(); }

 private:
  void prune(uint64_t now);
  std::unordered_map<uint64_t, uint64_t> entries_;   // key -> expiry
  std::deque<std::pair<uint64_t, uint64_t>> order_;  // (expiry, key) in adding order
};

}  // namespace msgh
