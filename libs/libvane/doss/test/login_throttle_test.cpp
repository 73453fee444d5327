// The table of failed logins that the client interface and the web UI share: failures of an
// address count together in whatever form it came, and only the address that failed is held.
#include "login_throttle.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginThrottleShared, MappedAddressesCountAsIpv4) {
  EXPECT_EQ(LoginThrottle::Key("::ffff:127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(LoginThrottle::Key("::FFFF:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(LoginThrottle::Key("::1"), "::1");
  EXPECT_EQ(LoginThrottle::Key("::ffff:1:2"), "::ffff:1:2");
  LoginThrottle t;
  const uint64_t now = 1000000;
  for (int i = 0; i < LoginThrottle::kFailures - 1; ++i)
    EXPECT_EQ(t.Failed(i % 2 ? "10.9.9.9" : "::ffff:10.9.9.9", now + i), 0);
  EXPECT_GT(t.Failed("::ffff:10.9.9.9", now + 10), 0);
  EXPECT_TRUE(t.Blocked("10.9.9.9", now + 11));
  EXPECT_FALSE(t.Blocked("10.9.9.8", now + 11));
}

}  // namespace
