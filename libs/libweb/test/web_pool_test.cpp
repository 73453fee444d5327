// The admission pool (share per address, the oldest gives way) and the episode log, as
// tables of arrivals and what each one displaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "web_pool.h"

namespace web {
namespace {

// For '+', `gone` must equal what add() returns, ids and order both; for '-', only `op` and `id`
// are read.
struct Step {
  char op;              // '+' a connection comes, '-' it leaves (logs in, sends a request)
  uint64_t id;          // its id
  const char* address;  // '+' only
  std::vector<uint64_t> gone;  // '+': the ids that gave way, oldest first
};

// `bounds` is written as {total, share}: {8, 2} lets the pool hold eight entries, two of them from
// one address.
struct PoolCase {
  const char* what;
  AdmissionPool::Bounds bounds;
  std::vector<Step> steps;
  std::vector<uint64_t> held;  // ids in the pool at the end, oldest first
};

// Each case replays its steps on a fresh pool. With {3, 2}, ids 1 (b), 2 and 3 (a) reach both
// bounds at once; id 4 from a must displace 2 although 1 is older, because that one removal
// satisfies the share and the total together.
TEST(AdmissionPool, ShareAndTotalDisplaceTheOldest) {
  const PoolCase cases[] = {
      {"within both bounds nothing gives way",
       {4, 2},
       {{'+', 1, "a", {}}, {'+', 2, "b", {}}, {'+', 3, "a", {}}},
       {1, 2, 3}},
      {"an address at its share displaces its own oldest, not another's",
       {8, 2},
       {{'+', 1, "b", {}}, {'+', 2, "a", {}}, {'+', 3, "a", {}}, {'+', 4, "a", {2}},
        {'+', 5, "a", {3}}},
       {1, 4, 5}},
      {"a full pool displaces the oldest of all",
       {3, 3},
       {{'+', 1, "a", {}}, {'+', 2, "b", {}}, {'+', 3, "c", {}}, {'+', 4, "d", {1}},
        {'+', 5, "e", {2}}},
       {3, 4, 5}},
      {"the newest is never the one that goes",
       {1, 1},
       {{'+', 1, "a", {}}, {'+', 2, "a", {1}}, {'+', 3, "b", {2}}},
       {3}},
      {"one that left makes room: nothing gives way",
       {2, 2},
       {{'+', 1, "a", {}}, {'+', 2, "b", {}}, {'-', 1, nullptr, {}}, {'+', 3, "c", {}}},
       {2, 3}},
      {"a flood from one address leaves the others alone",
       {4, 2},
       {{'+', 1, "x", {}}, {'+', 2, "a", {}}, {'+', 3, "a", {}}, {'+', 4, "a", {2}},
        {'+', 5, "a", {3}}, {'+', 6, "a", {4}}, {'+', 7, "y", {}}},
       {1, 5, 6, 7}},
      {"share and total both at their bound: the address's own oldest first",
       {3, 2},
       {{'+', 1, "b", {}}, {'+', 2, "a", {}}, {'+', 3, "a", {}}, {'+', 4, "a", {2}}},
       {1, 3, 4}},
      {"an id already held stays where it is",
       {2, 2},
       {{'+', 1, "a", {}}, {'+', 2, "b", {}}, {'+', 1, "a", {}}},
       {1, 2}},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.what);
    AdmissionPool pool;
    // Goes up by one per arrival, so no two arrivals tie and "oldest" has one answer. An id that
    // comes again gets a later time here, yet is expected to keep its old place.
    uint64_t t = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(1, s.op) + std::to_string(s.id));
      // A departure carries a null address, so it must not reach the add() and count() calls
      // below.
      if (s.op == '-') {
        EXPECT_TRUE(pool.remove(s.id));
        continue;
      }
      std::vector<uint64_t> gone;
      for (const auto& e : pool.add(s.id, s.address, ++t, c.bounds)) gone.push_back(e.id);
      EXPECT_EQ(gone, s.gone);
      // The bounds must hold after each arrival, not just at the end, and the newcomer must be in
      // the pool even when both bounds are 1.
      EXPECT_LE(pool.size(), c.bounds.total);
      EXPECT_LE(pool.count(s.address), c.bounds.share);
      EXPECT_TRUE(pool.contains(s.id));
    }
    std::vector<uint64_t> held;
    for (const auto& e : pool.entries()) held.push_back(e.id);
    EXPECT_EQ(held, c.held);
  }
}

TEST(AdmissionPool, PruneAndCountsFollowTheEntries) {
  AdmissionPool pool;
  // The id doubles as the arrival time, and bounds of 10 keep the six arrivals from displacing one
  // another.
  for (uint64_t i = 1; i <= 6; ++i) (void)pool.add(i, i % 2 ? "odd" : "even", i, {10, 10});
  EXPECT_EQ(pool.count("odd"), 3u);
  // Entries for which the predicate is true are dropped: 1, 2 and 3 go, which leaves 5 under "odd"
  // and 4 and 6 under "even".
  pool.prune([](const AdmissionPool::Entry& e) { return e.since <= 3; });
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.count("odd"), 1u);
  EXPECT_EQ(pool.count("even"), 2u);
  EXPECT_FALSE(pool.remove(2));
  EXPECT_TRUE(pool.remove(5));
  EXPECT_EQ(pool.count("odd"), 0u);
}

// note() answers true when an event opens an episode; ended() hands out the episodes that have
// gone quiet, leaving out those of a single event.
TEST(EpisodeLog, OneLineAtTheStartAndOneWithTheCountAtTheEnd) {
  struct Event {
    const char* address;
    uint64_t at;
    bool first;
  };
  const struct {
    const char* what;
    std::vector<Event> events;
    uint64_t end_at;
    std::vector<std::pair<std::string, uint64_t>> ended;  // address, count
  } cases[] = {
      {"one event: a line at once, none at the end", {{"a", 0, true}}, 2000, {}},
      {"a burst: one line at once and one count",
       {{"a", 0, true}, {"a", 10, false}, {"a", 20, false}},
       2000,
       {{"a", 3}}},
      {"addresses each have their episode",
       {{"a", 0, true}, {"b", 5, true}, {"a", 10, false}, {"b", 15, false}},
       2000,
       {{"a", 2}, {"b", 2}}},
      {"a quiet gap starts a new episode",
       {{"a", 0, true}, {"a", 10, false}, {"a", 1500, true}},
       1400,
       {{"a", 2}}},
      {"an episode still going does not end", {{"a", 0, true}, {"a", 900, false}}, 1500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The quiet gap, counted from an episode's last event: events at 0 and 900 are still one open
    // episode at 1500, since only 600 has passed.
    EpisodeLog log(1000);
    std::vector<std::pair<std::string, uint64_t>> ended;
    for (const Event& e : c.events) {
      // Collected before note(), so that a finished episode is reported before the same address
      // opens a new one: at 1500 the episode of 0 and 10 comes out with count 2, then note()
      // answers true.
      for (const auto& x : log.ended(e.at)) ended.emplace_back(x.address, x.count);
      EXPECT_EQ(log.note(e.address, e.at), e.first) << e.address << " at " << e.at;
    }
    for (const auto& x : log.ended(c.end_at)) ended.emplace_back(x.address, x.count);
    // The order between addresses is not part of what is checked.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, c.ended);
  }
}

TEST(EpisodeLog, AddressesBeyondTheFollowedOnesCountTogether) {
  EpisodeLog log(1000);
  // Takes up every followed place, so the next new addresses share a single episode.
  for (size_t i = 0; i < EpisodeLog::kAddresses; ++i)
    EXPECT_TRUE(log.note("a" + std::to_string(i), 0));
  EXPECT_TRUE(log.note("late1", 0));  // the first of the others
  EXPECT_FALSE(log.note("late2", 0));
  // The last events were at 0 and the gap is 1000, so at 500 there is 500 left to wait.
  EXPECT_EQ(log.due(500), 500);
  uint64_t others = 0;
  // The shared episode is the one with an empty address. It ends exactly at the gap, and with it
  // gone nothing is pending, which due() tells by -1.
  for (const auto& e : log.ended(1000))
    if (e.address.empty()) others = e.count;
  EXPECT_EQ(others, 2u);
  EXPECT_EQ(log.due(1000), -1);
}

}  // namespace
}  // namespace web
