#include "spy_peer.h"

#include <cstdio>

#include "doss.h"
#include "spy.h"

const hvn::settings::LimitSetting kPeerLogLines{"peer_log_lines", 20, 1000000,
                                                "log lines a second of one kind about one peer"};
const hvn::settings::LimitSetting kPeerLogBytes{
    "peer_log_bytes", 64ULL << 10, 1ULL << 30, "payload bytes a second of one kind about one peer"};

namespace {
constexpr uint64_t kWindowMs = 1000;
// Groups that left nothing out are forgotten beyond this many, so that a peer
// identifier space without bound cannot grow the map.
constexpr size_t kGroupsKept = 4096;
}  // namespace

SpyPeerRate::SpyPeerRate(const char* const* kinds, int kind_count, const char* peer_format)
    : kinds_(kinds), kind_count_(kind_count), peer_format_(peer_format) {}

void SpyPeerRate::report(int32_t peer, int kind, Group& g, uint64_t now) {
  char who[48];
  snprintf(who, sizeof who, peer_format_, static_cast<int>(peer));
  const char* name = kind >= 0 && kind < kind_count_ ? kinds_[kind] : "?";
  spy_log(g.key, g.level, "%slog rate limit: %u lines \"%s\" left out in %llu ms", who, g.left_out,
          name, static_cast<unsigned long long>(now - g.start_ms));
  g.left_out = 0;
  --pending_;
}

bool SpyPeerRate::admit(int key, int level, int32_t peer, int kind, size_t bytes) {
  const uint64_t now = dossGetMonotonicMs64();
  std::lock_guard<std::mutex> l(mu_);
  if (groups_.size() >= kGroupsKept) {
    for (auto it = groups_.begin(); it != groups_.end();)
      it = it->second.left_out == 0 ? groups_.erase(it) : std::next(it);
  }
  Group& g = groups_[{peer, kind}];
  if (now - g.start_ms >= kWindowMs) {
    if (g.left_out) report(peer, kind, g, now);
    g.start_ms = now;
    g.lines = 0;
    g.bytes = 0;
  }
  const uint64_t max_lines = kPeerLogLines.value();
  const uint64_t max_bytes = kPeerLogBytes.value();
  // The line that crosses the byte budget still goes out: a group writes at most one
  // line's payload beyond it.
  if (g.lines < max_lines && g.bytes < max_bytes) {
    ++g.lines;
    g.bytes += bytes;
    return true;
  }
  if (g.left_out++ == 0) ++pending_;
  g.key = key;
  if (level > g.level || g.left_out == 1) g.level = level;
  return false;
}

int SpyPeerRate::flush() {
  const uint64_t now = dossGetMonotonicMs64();
  std::lock_guard<std::mutex> l(mu_);
  if (pending_ == 0) return -1;
  uint64_t next = kWindowMs;
  for (auto& [id, g] : groups_) {
    if (g.left_out == 0) continue;
    const uint64_t age = now - g.start_ms;
    if (age >= kWindowMs) {
      report(id.first, id.second, g, now);
      // A new second starts, so that a flood that goes on reports once a second.
      g.start_ms = now;
      g.lines = 0;
      g.bytes = 0;
    } else if (kWindowMs - age < next) {
      next = kWindowMs - age;
    }
  }
  return pending_ ? static_cast<int>(next) : -1;
}
