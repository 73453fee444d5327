// The pending table and the forwarded ids on their own: references, refusals, time-outs
// and removal by site.
#include "msgh_pending.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace {

using msgh::ForwardedIds;
using msgh::MsghRsp_t;
using msgh::PendingTable;

MsghRsp_t client(int32_t dest, uint64_t deadline) {
  MsghRsp_t r{};
  r.cvn_dest = dest;
  r.rsp = msgh::kSend;
  r.deadline = deadline;
  return r;
}

MsghRsp_t forwarded(int32_t src, int32_t dest, uint32_t seq, uint64_t deadline) {
  MsghRsp_t r = client(dest, deadline);
  r.cvn_src = src;
  r.src_seq = seq;
  return r;
}

// References wrap from INT32_MAX to 1, never give 0 and skip those still pending.
TEST(MsghPending, ReferencesWrapSkipZeroAndThosePending) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  PendingTable t(kMax - 2);
  const int32_t a = t.add(client(1, 10), 100)->app_ref;  // kMax - 1
  const int32_t b = t.add(client(1, 10), 100)->app_ref;  // kMax
  const int32_t c = t.add(client(1, 10), 100)->app_ref;  // wraps to 1
  EXPECT_EQ(a, kMax - 1);
  EXPECT_EQ(b, kMax);
  EXPECT_EQ(c, 1);
  // Walk once more round the numbers: the three still pending are never given again.
  PendingTable u(0);
  std::set<int32_t> seen;
  for (int i = 0; i < 5; ++i) seen.insert(u.add(client(2, 10), 100)->app_ref);
  u.remove(3);
  EXPECT_EQ(seen, (std::set<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(u.add(client(2, 10), 100)->app_ref, 6);  // 3 is free but the counter moves on
  EXPECT_EQ(u.size(), 5u);
}

TEST(MsghPending, FindNeedsTheSiteTheRequestWentTo) {
  PendingTable t;
  const int32_t ref = t.add(client(7, 10), 100)->app_ref;
  EXPECT_NE(t.find(7, ref), nullptr);
  EXPECT_EQ(t.find(8, ref), nullptr);
  EXPECT_EQ(t.find(7, ref + 1), nullptr);
}

// The table refuses beyond its limit, and a second forwarded request of the same source,
// destination and seq while the first waits; the same seq to another destination or from
// another source is a request of its own.
TEST(MsghPending, RefusesBeyondLimitAndDuplicateForwards) {
  PendingTable t;
  ASSERT_NE(t.add(forwarded(2, 4, 9, 10), 10), nullptr);
  EXPECT_EQ(t.add(forwarded(2, 4, 9, 10), 10), nullptr);
  EXPECT_NE(t.add(forwarded(2, 5, 9, 10), 10), nullptr);
  EXPECT_NE(t.add(forwarded(3, 4, 9, 10), 10), nullptr);
  EXPECT_EQ(t.add(client(1, 10), 3), nullptr);  // three pending: the limit
  // Once the first is gone, its seq may be used again.
  const int32_t ref = t.list().back()->app_ref;
  t.remove(ref);
  EXPECT_NE(t.add(forwarded(2, 4, 9, 10), 10), nullptr);
}

TEST(MsghPending, ExpiresInDeadlineOrderAndSkipsRecordsAlreadyGone) {
  PendingTable t;
  const int32_t a = t.add(client(1, 100), 10)->app_ref;
  const int32_t b = t.add(client(1, 200), 10)->app_ref;
  const int32_t c = t.add(client(1, 300), 10)->app_ref;
  t.remove(b);
  EXPECT_EQ(t.next_deadline(), 100u);
  EXPECT_TRUE(t.take_expired(99).empty());
  auto out = t.take_expired(250);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].app_ref, a);
  EXPECT_EQ(t.next_deadline(), 300u);
  out = t.take_expired(1000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].app_ref, c);
  EXPECT_EQ(t.next_deadline(), 0u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(MsghPending, TakeSiteTakesSourceAndDestinationNewestFirst) {
  PendingTable t;
  const int32_t to4 = t.add(client(4, 10), 10)->app_ref;
  const int32_t to5 = t.add(client(5, 10), 10)->app_ref;
  const int32_t from4 = t.add(forwarded(4, 6, 1, 10), 10)->app_ref;
  const auto out = t.take_site(4);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].app_ref, from4);
  EXPECT_EQ(out[1].app_ref, to4);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_NE(t.find(5, to5), nullptr);
  // The forwarded request's key went with it.
  EXPECT_NE(t.add(forwarded(4, 6, 1, 10), 10), nullptr);
}

TEST(MsghPending, TakeRefZeroTakesAllAndOneRefOnlyItself) {
  PendingTable t;
  const int32_t a = t.add(client(1, 10), 10)->app_ref;
  t.add(client(1, 10), 10);
  t.add(client(2, 10), 10);
  auto one = t.take_ref(a);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].app_ref, a);
  EXPECT_TRUE(t.take_ref(a).empty());
  EXPECT_EQ(t.take_ref(0).size(), 2u);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.next_deadline(), 0u);
}

// Many records answered at once leave no growing queue of deadlines behind.
TEST(MsghPending, DeadlineQueueStaysBoundedWhenRecordsAreAnsweredEarly) {
  PendingTable t;
  for (int i = 0; i < 100000; ++i) t.remove(t.add(client(1, 1000 + i), 10)->app_ref);
  const int32_t last = t.add(client(1, 5000000), 10)->app_ref;
  EXPECT_EQ(t.next_deadline(), 5000000u);
  auto out = t.take_expired(5000000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].app_ref, last);
}

TEST(MsghForwardedIds, KnownUntilExpiryPerSiteAndBounded) {
  ForwardedIds f;
  const uint32_t id = (2u << 20) | 9;
  f.add(4, id, 1000, 500, 3);
  EXPECT_TRUE(f.contains(4, id, 1499));
  EXPECT_FALSE(f.contains(5, id, 1499));  // the id went to site 4 only
  EXPECT_FALSE(f.contains(4, id + 1, 1499));
  EXPECT_FALSE(f.contains(4, id, 1500));
  // At most three kept: the oldest gives way.
  for (uint32_t i = 1; i <= 4; ++i) f.add(4, id + i, 2000 + i, 500, 3);
  EXPECT_FALSE(f.contains(4, id + 1, 2010));
  for (uint32_t i = 2; i <= 4; ++i) EXPECT_TRUE(f.contains(4, id + i, 2010));
  EXPECT_EQ(f.size(), 3u);
  // Forwarded again, an id lives on from its latest forwarding.
  f.add(4, id + 4, 2400, 500, 3);
  EXPECT_TRUE(f.contains(4, id + 4, 2600));
}

}  // namespace
