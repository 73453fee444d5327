/*
 * Keeps failed logins per normalised address in one table and works out how long an address has to
 * wait. Blocked answers whether a login may be tried at all; Failed records a wrong one and
 * returns the new wait. Both lock mu_ themselves, while Expired and Prune expect it to be held
 * already. Times are milliseconds supplied by the caller and are compared with stored ones, so all
 * callers must use the same clock.
 */
#include "login_throttle.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "hvn_settings.h"

namespace {

const hvn::settings::DurationSetting kFailWindow{
    "qaxi_login_fail_window", 60000, "QAXI: failed logins of one address counted over this long"};
const hvn::settings::DurationSetting kBackoffMin{
    "qaxi_login_backoff_min", 1000, "QAXI: first wait of an address after too many failed logins"};
const hvn::settings::DurationSetting kBackoffMax{
    "qaxi_login_backoff_max", 60000, "QAXI: longest wait of an address after failed logins"};

uint64_t window_ms() { return static_cast<uint64_t>(kFailWindow.ms()); }

}  // namespace

LoginThrottle& login_throttle() {
  static LoginThrottle t;
  return t;
}

std::string LoginThrottle::Key(const char* address) {
  static constexpr char kMapped[] = "::ffff:";
  constexpr size_t n = sizeof kMapped - 1;
  if (strncasecmp(address, kMapped, n) == 0 && strchr(address + n, '.') != nullptr &&
      strchr(address + n, ':') == nullptr)
    return address + n;
  return address;
}

bool LoginThrottle::Expired(const Entry& e, uint64_t now) const {
  // Both conditions are needed: erasing an entry also forgets its backoff, so a wait longer than
  // the window must run out first.
  return now >= e.blocked_until && now - e.last >= window_ms();
}

bool LoginThrottle::Blocked(const char* address, uint64_t now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(Key(address));
  if (it == entries_.end()) return false;
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return false;
  }
  return now < it->second.blocked_until;
}

int64_t LoginThrottle::Failed(const char* address, uint64_t now) {
  std::lock_guard lock(mu_);
  // Runs before the reference below is taken, because it may erase entries, and leaves room for
  // one new address.
  if (entries_.size() >= kAddresses) Prune(now);
  Entry& e = entries_[Key(address)];
  const uint64_t window = window_ms();
  // Only the failures within the window count.
  int keep = 0;
  for (int i = 0; i < e.count; ++i)
    if (now - e.times[i] < window) e.times[keep++] = e.times[i];
  if (keep == kFailures) {
    std::copy(e.times + 1, e.times + kFailures, e.times);
    --keep;
  }
  e.times[keep] = now;
  e.count = keep + 1;
  e.last = now;
  if (e.count < kFailures) return 0;
  const int64_t lo = kBackoffMin.ms();
  const int64_t hi = kBackoffMax.ms();
  // With the default settings the waits are 1000, 2000, 4000, 8000, 16000, 32000 and then 60000
  // ms.
  e.backoff_ms = e.backoff_ms ? std::min(e.backoff_ms * 2, hi) : std::min(lo, hi);
  e.blocked_until = now + static_cast<uint64_t>(e.backoff_ms);
  return e.backoff_ms;
}

void LoginThrottle::Prune(uint64_t now) {
  std::erase_if(entries_, [&](const auto& kv) { return Expired(kv.second, now); });
  // Still full: the address that failed longest ago makes room.
  while (entries_.size() >= kAddresses) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
  }
}

void LoginThrottle::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}
