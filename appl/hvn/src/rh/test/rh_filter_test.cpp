// The device selection of RH's traces: warnings always, lower lines for the selected
// handsets, and lines without a handset while either selection is free.
#include <gtest/gtest.h>

#include "rh_test_env.h"
#include "rh_trace.h"

using namespace rhtest;

namespace {

struct Selection {
  int32_t dev1, dev2;
  int level;
  int32_t ppn;  // 0: a line without a handset
  bool written;
};

class RhTraceFilter : public testing::Test {
 protected:
  void TearDown() override {
    rhTraceDev1 = 0;
    rhTraceDev2 = 0;
  }
};

TEST_F(RhTraceFilter, NarrowsLowerLinesToTheSelectedHandsets) {
  const Selection cases[] = {
      // nothing selected: every line
      {0, 0, SPY_INFO, 8, true},
      {0, 0, SPY_NORMAL, 0, true},
      // dev1 only
      {7, 0, SPY_NORMAL, 7, true},
      {7, 0, SPY_NORMAL, 8, false},
      {7, 0, SPY_INFO, 0, true},  // dev2 free: lines without a handset pass
      // dev2 only
      {0, 9, SPY_FUNC, 9, true},
      {0, 9, SPY_FUNC, 7, false},
      {0, 9, SPY_FUNC, 0, true},
      // both
      {7, 9, SPY_NORMAL, 7, true},
      {7, 9, SPY_NORMAL, 9, true},
      {7, 9, SPY_NORMAL, 8, false},
      {7, 9, SPY_NORMAL, 0, false},  // both set: no line without a handset
      // warnings whatever is selected
      {7, 9, SPY_MINOR, 8, true},
      {7, 9, SPY_MAJOR, 0, true},
      {7, 0, SPY_MINOR | SPY_FLAG_EVENTLOG, 8, true},
  };
  for (const Selection& c : cases) {
    SCOPED_TRACE(testing::Message() << "dev1=" << c.dev1 << " dev2=" << c.dev2
                                    << " level=" << (c.level & 0xFF) << " ppn=" << c.ppn);
    rhTraceDev1 = c.dev1;
    rhTraceDev2 = c.dev2;
    EXPECT_EQ(rh_traceAdmits(c.level & 0xFF, c.ppn), c.written);
    // The trace macro obeys it (the key's level lets every line through here).
    hvn_test_log::clear();
    RH_TRACE(c.level, c.ppn, 3, 0, " filter probe");
    char line[64];
    snprintf(line, sizeof line, "[%04d][03|00] filter probe", static_cast<int>(c.ppn));
    EXPECT_EQ(count_log(line), c.written ? 1 : 0);
  }
}

}  // namespace
