// NH called by another task before nhInit ran: the registration is refused with a line
// under a valid log key, nothing is registered, and NH starts normally afterwards.
#include <gtest/gtest.h>

#include <string>

#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"

namespace {

TEST(NhBeforeInit, RegistrationIsRefusedWithALine) {
  const std::string root = hvn_test_root("nh_preinit");
  libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
  hvn_test_main_queue();
  NhRegistration_t r{0, hvn_main_queue, NH_COMP_CNF, NH_ANY, NH_ANY, nullptr, "T", "EARLY"};
  EXPECT_EQ(nhRegister(&r), 0);
  EXPECT_EQ(nhDeRegister(&r), 0);
  EXPECT_EQ(hvn_test_log::with("NH registration before NH initialization! CB=EARLY").size(), 1u);
  EXPECT_EQ(hvn_test_log::with("NH deregistration before NH initialization!").size(), 1u);

  // After nhInit the same refusal (NH's task not yet active) is logged under NH's own key.
  hvn_test_log::clear();
  nhInit();
  nhRegister(&r);
  const auto lines = hvn_test_log::with("NH registration before NH initialization! CB=EARLY");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("NH  : "), std::string::npos) << lines[0];
  EXPECT_FALSE(nh_active());
  hvn_test_runtime_stop(root);
}

}  // namespace
