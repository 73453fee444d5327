// Declared settings: the runtime reads every setting a module declares from the environment,
// keeps the default of a bad one and names the first bad variable for the start to refuse.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "hvn_settings.h"

namespace {

using hvn::settings::DurationSetting;
using hvn::settings::LimitSetting;
using hvn::settings::LiveSetting;
using hvn::settings::NumberSetting;
using hvn::settings::TextSetting;

// Puts one declared setting of each kind through the process environment and checks the values,
// defaults and error text that come back. The settings are shared constants that keep no test data
// of their own: the fixture rewrites the environment and calls reload(), and the tests then read
// the constants and error(). A setenv() without that reload reaches the live setting but none of
// the others, so the order is always environment, reload, check.
bool two_letters(const char* v, const char*) { return strlen(v) == 2; }

// Set through an item "zz_period=N" in HVN_DURATIONS, not through a variable of its own. No range
// is declared here; the error texts below show 1 to 2073600000 ms.
const DurationSetting kPeriod{"zz_period", 1500, "a period of the test"};
// The default is 10 and the maximum 100. The minimum of 1 is not declared but shows in the
// expected error "(1 to 100)".
const LimitSetting kBudget{"zz_budget", 10, 100, "a budget of the test"};
// Default 5, then minimum 3 and maximum 9; the minimum itself is accepted, as the value "3" below
// shows.
const NumberSetting kCount{"HVN_ZZ_COUNT", 5, 3, 9, "a number of the test"};
const TextSetting kShown{"HVN_ZZ_SHOWN", "ab", {two_letters, "two letters"}};
// The third member of the check keeps the value out of the error text: "secret" is reported as
// "bad value (two letters)", without the text itself.
const TextSetting kHidden{"HVN_ZZ_HIDDEN", "cd", {two_letters, "two letters", true}};
// Without a check any text is accepted, the empty one included.
const TextSetting kAny{"HVN_ZZ_ANY", "free"};
const LiveSetting kLive{"HVN_ZZ_LIVE", "/var/zz"};

// set() unsets just these names, so a variable used by a test but not listed here would stay set
// for the tests that follow.
const char* const kVariables[] = {"HVN_DURATIONS", "HVN_LIMITS", "HVN_ZZ_COUNT", "HVN_ZZ_SHOWN",
                                  "HVN_ZZ_HIDDEN", "HVN_ZZ_ANY", "HVN_ZZ_LIVE"};

class Settings : public ::testing::Test {
 protected:
  // Leaves the variables unset and the settings back at their defaults for whatever test runs next
  // in this process.
  void TearDown() override { set({}); }
  // Exactly these of the test's variables set, then read again.
  static void set(const std::vector<std::pair<const char*, const char*>>& values) {
    // Unsetting comes first, so that a value from an earlier call cannot survive when the new list
    // does not name it.
    for (const char* v : kVariables) unsetenv(v);
    for (const auto& [name, value] : values) setenv(name, value, 1);
    hvn::settings::reload();
  }
};

TEST_F(Settings, GoodValuesAreTakenAndUnsetOnesKeepTheirDefaults) {
  set({});
  EXPECT_EQ(kPeriod.ms(), 1500);
  EXPECT_EQ(kBudget.value(), 10u);
  EXPECT_EQ(kCount.value(), 5u);
  EXPECT_EQ(kShown.value(), "ab");
  EXPECT_FALSE(kAny.given());
  EXPECT_EQ(hvn::settings::error(), "");
  set({{"HVN_DURATIONS", "zz_period=86400000"},
       {"HVN_LIMITS", "zz_budget=100"},
       {"HVN_ZZ_COUNT", "3"},
       {"HVN_ZZ_SHOWN", "xy"},
       {"HVN_ZZ_ANY", ""}});
  // 86400000 ms is one day, well inside the upper limit of 24 days (24 * 86400000 = 2073600000),
  // which still fits a signed 32-bit number.
  EXPECT_EQ(kPeriod.ms(), 86400000);
  EXPECT_EQ(kBudget.value(), 100u);
  EXPECT_EQ(kCount.value(), 3u);
  EXPECT_EQ(kShown.value(), "xy");
  // Set to the empty text counts as given; this is how a caller tells it from the unset variable
  // checked above.
  EXPECT_TRUE(kAny.given());
  EXPECT_EQ(kAny.value(), "");
  EXPECT_EQ(hvn::settings::error(), "");
}

TEST_F(Settings, TheFirstBadVariableIsNamedAndItsDefaultStands) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    const char* error;
  };
  // Each row holds the environment and the one error expected from it. In the last row
  // HVN_ZZ_SHOWN is set first, yet HVN_LIMITS is reported, so the order of setting does not
  // decide.
  const Case cases[] = {
      {"duration zero",
       {{"HVN_DURATIONS", "zz_period=0"}},
       "HVN_DURATIONS: bad value in 'zz_period=0' (1 to 2073600000 ms)"},
      {"duration beyond 24 days",
       {{"HVN_DURATIONS", "zz_period=2073600001"}},
       "HVN_DURATIONS: bad value in 'zz_period=2073600001' (1 to 2073600000 ms)"},
      {"an unknown name after a good one",
       {{"HVN_DURATIONS", "zz_period=7,zz_nosuch=1"}},
       "HVN_DURATIONS: unknown item 'zz_nosuch=1'"},
      {"an empty item", {{"HVN_DURATIONS", "zz_period=7,"}}, "HVN_DURATIONS: unknown item ''"},
      {"a limit's name is no duration",
       {{"HVN_DURATIONS", "zz_budget=7"}},
       "HVN_DURATIONS: unknown item 'zz_budget=7'"},
      {"limit beyond its maximum",
       {{"HVN_LIMITS", "zz_budget=101"}},
       "HVN_LIMITS: bad value in 'zz_budget=101' (1 to 100)"},
      {"number below its minimum", {{"HVN_ZZ_COUNT", "2"}}, "HVN_ZZ_COUNT: bad value '2' (3 to 9)"},
      {"number with a sign", {{"HVN_ZZ_COUNT", "+4"}}, "HVN_ZZ_COUNT: bad value '+4' (3 to 9)"},
      {"text shown", {{"HVN_ZZ_SHOWN", "abc"}}, "HVN_ZZ_SHOWN: bad value 'abc' (two letters)"},
      {"text hidden", {{"HVN_ZZ_HIDDEN", "secret"}}, "HVN_ZZ_HIDDEN: bad value (two letters)"},
      {"two bad variables: the first by name",
       {{"HVN_ZZ_SHOWN", "abc"}, {"HVN_LIMITS", "zz_budget=0"}},
       "HVN_LIMITS: bad value in 'zz_budget=0' (1 to 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.env);
    EXPECT_EQ(hvn::settings::error(), c.error);
    // kPeriod is not checked in this loop because two rows hold a good item, zz_period=7, before
    // the bad one, and that item is taken.
    EXPECT_EQ(kBudget.value(), 10u);
    EXPECT_EQ(kCount.value(), 5u);
    EXPECT_EQ(kShown.value(), "ab");
    EXPECT_EQ(kHidden.value(), "cd");
  }
  set({{"HVN_DURATIONS", "zz_period=7,zz_nosuch=1"}});
  EXPECT_EQ(kPeriod.ms(), 7) << "the good item before the bad one is taken";
}

TEST_F(Settings, ALiveSettingIsReadAtEachUseItsDefaultUnderTheRoot) {
  set({});
  // The default is placed under the root by path(), while a value from the environment is used
  // exactly as given.
  EXPECT_EQ(kLive.value(), hvn::settings::path("/var/zz"));
  setenv("HVN_ZZ_LIVE", "/elsewhere", 1);  // no reload
  EXPECT_EQ(kLive.value(), "/elsewhere");
  // For a live setting an empty variable means the default, unlike kAny above, where the empty
  // text is the value.
  setenv("HVN_ZZ_LIVE", "", 1);
  EXPECT_EQ(kLive.value(), hvn::settings::path("/var/zz"));
}

}  // namespace
