// Failed logins of each peer address, shared by every front end that checks passwords (the
// client interface and the web UI): failures from one address count together wherever they
// happened. An IPv4-mapped IPv6 address counts as its IPv4 address. Thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// From the fifth failure within qaxi_login_fail_window on, the address's logins are refused
// unchecked for a wait that doubles from qaxi_login_backoff_min to qaxi_login_backoff_max
// with each further failure.
class LoginThrottle {
 public:
  bool Blocked(const char* address, uint64_t now_ms);
  // Counts a failed login; the wait in ms that the address's logins are now refused, 0 while
  // it has failed fewer than kFailures times within the window.
  int64_t Failed(const char* address, uint64_t now_ms);
  void Clear();
  static constexpr int kFailures = 5;
  static constexpr size_t kAddresses = 4096;  // addresses followed at most

  // The address as counted: "::ffff:a.b.c.d" (any case) as "a.b.c.d", others as given.
  static std::string Key(const char* address);

 private:
  struct Entry {
    uint64_t times[kFailures] = {};  // the last failures, oldest first
    int count = 0;
    uint64_t blocked_until = 0;
    int64_t backoff_ms = 0;
    uint64_t last = 0;
  };
  bool Expired(const Entry& e, uint64_t now_ms) const;
  void Prune(uint64_t now_ms);
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The one table of the process.
LoginThrottle& login_throttle();
