// Rate limit of the log lines that one peer (a site, a client) can cause. Lines are grouped
// by peer and by kind (one kind a call site, named in a table of the module); within each
// second a group writes at most the setting peer_log_lines lines and quotes at most about
// peer_log_bytes bytes of payload. What goes beyond is counted, and once the second is over
// one line names the peer, the kind and how many lines were left out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "hvn_settings.h"

// The two budgets of a group, in HVN_LIMITS.
extern const hvn::settings::LimitSetting kPeerLogLines, kPeerLogBytes;

class SpyPeerRate {
 public:
  // kinds: the names of the kinds, indexed by kind; peer_format: the peer's prefix in the
  // suppression line, with one %d (for example "CVN[%03d]").
  SpyPeerRate(const char* const* kinds, int kind_count, const char* peer_format);
  SpyPeerRate(const SpyPeerRate&) = delete;
  SpyPeerRate& operator=(const SpyPeerRate&) = delete;

  // Whether a line of this kind about this peer, quoting `bytes` bytes of payload, may be
  // written now under log key `key` at `level`; counted as left out otherwise. Call it only
  // for a line whose level is on, so that hidden lines cost nothing.
  bool admit(int key, int level, int32_t peer, int kind, size_t bytes = 0);
  // Writes the line of every group whose second is over and that left lines out; the
  // milliseconds until the next such line is due, -1 when none is.
  int flush();

 private:
  struct Group {
    uint64_t start_ms = 0;
    uint32_t lines = 0;
    uint64_t bytes = 0;
    uint32_t left_out = 0;
    int key = 0;
    int level = 0;  // highest level left out
  };
  void report(int32_t peer, int kind, Group& g, uint64_t now);
  std::mutex mu_;
  const char* const* kinds_;
  int kind_count_;
  const char* peer_format_;
  std::map<std::pair<int32_t, int>, Group> groups_;
  uint32_t pending_ = 0;  // groups with lines left out
};
