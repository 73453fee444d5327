// Admission of connections that have not yet shown they are wanted (not logged in, no
// request yet): each address may hold a share of them and all together a total. A newcomer
// is always taken; beyond a bound the oldest one gives way to it (of the newcomer's own
// address when that address holds its share, else the oldest of all), so that neither one
// address nor idle connections can keep anyone else out. Not thread-safe: callers lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace web {

class AdmissionPool {
 public:
  using Id = uint64_t;
  struct Bounds {
    std::size_t total = 1;  // connections in the pool (at least 1)
    std::size_t share = 1;  // of them from one address (at least 1)
  };
  struct Entry {
    Id id;
    std::string address;
    uint64_t since;  // the caller's clock (ms) when it came
  };

  // Takes id (the newest) from address; the entries that gave way, oldest first, are out of
  // the pool and must be closed by the caller. An id already held stays where it is.
  std::vector<Entry> add(Id id, const std::string& address, uint64_t since, Bounds bounds);
  // false when id is not held.
  bool remove(Id id);
  // Removes every entry for which gone(entry) is true.
  void prune(const std::function<bool(const Entry&)>& gone);
  bool contains(Id id) const { return where_.count(id) != 0; }
  std::size_t size() const { return order_.size(); }
  std::size_t count(const std::string& address) const;
  // Oldest first.
  const std::list<Entry>& entries() const { return order_; }

 private:
  void erase(std::list<Entry>::iterator it);
  std::list<Entry> order_;  // oldest first
  std::unordered_map<Id, std::list<Entry>::iterator> where_;
  std::unordered_map<std::string, std::size_t> per_address_;
};

// One log line per episode and address: the first event of an address starts its episode
// and is written at once; further events are only counted, and once none came for `quiet`
// ms the episode ends with one line of its count. At most kAddresses are followed; events of
// further addresses count under "" (all other addresses). Not thread-safe.
class EpisodeLog {
 public:
  static constexpr std::size_t kAddresses = 1024;
  explicit EpisodeLog(uint64_t quiet_ms) : quiet_ms_(quiet_ms) {}
  // true: the first event of a new episode of this address, to be written now.
  bool note(const std::string& address, uint64_t now_ms);
  struct Ended {
    std::string address;  // "" for the other addresses
    uint64_t count;       // events of the episode, the first included
    uint64_t span_ms;     // from its first event to its last
  };
  // The episodes that ended by now (quiet for quiet_ms); an episode of one event is
  // dropped without a line.
  std::vector<Ended> ended(uint64_t now_ms);
  // ms until the next episode ends, -1 when none is open.
  int64_t due(uint64_t now_ms) const;

 private:
  struct Episode {
    uint64_t first = 0, last = 0, count = 0;
  };
  uint64_t quiet_ms_;
  std::unordered_map<std::string, Episode> open_;
};

}  // namespace web
