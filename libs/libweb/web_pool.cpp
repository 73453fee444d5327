/*
 * Keeps three records of the same waiting connections in step: a list by arrival, an index by id
 * into that list, and a count per address. Each removal goes through the private erase, which
 * updates all three. The second class counts events per address: note opens or extends an episode,
 * ended collects those gone quiet, and due tells how long until the next one ends.
 */
#include "web_pool.h"

#include <algorithm>

namespace web {

std::vector<AdmissionPool::Entry> AdmissionPool::add(Id id, const std::string& address,
                                                     uint64_t since, Bounds bounds) {
  std::vector<Entry> out;
  if (contains(id)) return out;
  // A bound of 0 counts as 1: with a share of 0 the first loop would run for an address without
  // entries and find nothing to remove.
  const std::size_t total = std::max<std::size_t>(bounds.total, 1);
  const std::size_t share = std::max<std::size_t>(bounds.share, 1);
  // The address's own oldest first: one address floods only itself.
  while (count(address) >= share) {
    auto it = std::find_if(order_.begin(), order_.end(),
                           [&](const Entry& e) { return e.address == address; });
    out.push_back(*it);
    erase(it);
  }
  while (order_.size() >= total) {
    out.push_back(order_.front());
    erase(order_.begin());
  }
  order_.push_back(Entry{id, address, since});
  where_[id] = std::prev(order_.end());
  ++per_address_[address];
  return out;
}

void AdmissionPool::erase(std::list<Entry>::iterator it) {
  auto c = per_address_.find(it->address);
  if (c != per_address_.end() && --c->second == 0) per_address_.erase(c);
  where_.erase(it->id);
  // The node goes last, since the address and id used above are read from it.
  order_.erase(it);
}

bool AdmissionPool::remove(Id id) {
  auto it = where_.find(id);
  if (it == where_.end()) return false;
  erase(it->second);
  return true;
}

void AdmissionPool::prune(const std::function<bool(const Entry&)>& gone) {
  for (auto it = order_.begin(); it != order_.end();) {
    // Taken first, as erase invalidates it.
    auto next = std::next(it);
    if (gone(*it)) erase(it);
    it = next;
  }
}

std::size_t AdmissionPool::count(const std::string& address) const {
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

bool EpisodeLog::note(const std::string& address, uint64_t now_ms) {
  auto it = open_.find(address);
  if (it == open_.end()) {
    // With kAddresses episodes open, a new address falls to ""; emplace returns the episode
    // already open there, if any, so only its first event yields true.
    const bool followed = open_.size() < kAddresses;
    it = open_.emplace(followed ? address : std::string(), Episode{now_ms, now_ms, 0}).first;
  }
  Episode& e = it->second;
  e.last = now_ms;
  return e.count++ == 0;
}

std::vector<EpisodeLog::Ended> EpisodeLog::ended(uint64_t now_ms) {
  std::vector<Ended> out;
  for (auto it = open_.begin(); it != open_.end();) {
    const Episode& e = it->second;
    if (now_ms >= e.last + quiet_ms_) {
      if (e.count > 1) out.push_back(Ended{it->first, e.count, e.last - e.first});
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

int64_t EpisodeLog::due(uint64_t now_ms) const {
  int64_t t = -1;
  for (const auto& [address, e] : open_) {
    // An overdue episode gives 0, as the unsigned subtraction would wrap round.
    const int64_t left =
        e.last + quiet_ms_ > now_ms ? static_cast<int64_t>(e.last + quiet_ms_ - now_ms) : 0;
    if (t < 0 || left < t) t = left;
  }
  return t;
}

}  // namespace web
