// The store at its limits: a generated configuration of 50 000 users, 50 000 devices,
// 50 000 COA texts, 500 sites and 600 rooms is saved, loaded again as a restart does,
// and saved once more without a change: same digest, the files left as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pp_fixture.h"
#include "qcnf_cvn.h"
#include "qcnf_generate.h"
#include "qcnf_pp_coa.h"
#include "spy.h"

namespace {

class QcnfFullScale : public StoreFileFixture {
 protected:
  void TearDown() override {
    spy_set_level(qcnf_get_log_module(), SPY_MINOR);
    StoreFileFixture::TearDown();
  }
};

std::string digest_line(const std::string& text) {
  return text.size() < 34 ? "" : text.substr(text.size() - 34);
}

TEST_F(QcnfFullScale, GeneratedFileLoadsAndIsWrittenAgainUnchanged) {
  spy_set_level(qcnf_get_log_module(), SPY_MAJOR);  // not a line per record
  (void)qcnf_generate(kQcnfFullScale);
  qcnf_mark_changed();
  ASSERT_EQ(qcnf_flush_config_file(), 1);
  const std::string first = file_text();
  ASSERT_GT(first.size(), 50000u * 1000u);
  QcnfPpCoa_t before{};
  ASSERT_EQ(qcnf_get_pp_coa(&before, 4711, 0), RV_OK);

  {
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));  // as a restart does
  }
  EXPECT_EQ(qcnf_pp_usr_count(), 50000);
  EXPECT_EQ(qcnf_pp_dev_count(), 50000);
  EXPECT_EQ(qcnf_get_num_cvn_connect(), 500);
  EXPECT_EQ(qcnf_get_num_conf_room(), 600);
  QcnfPpCoa_t after{};
  ASSERT_EQ(qcnf_get_pp_coa(&after, 4711, 0), RV_OK);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);

  spy_set_level(qcnf_get_log_module(), SPY_NORMAL);
  qcnf_test::clear_logs();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 0);
  EXPECT_TRUE(qcnf_test::log_contains("HVN config file unchanged"));
  const std::string second = file_text();
  EXPECT_EQ(digest_line(second), digest_line(first));
  EXPECT_EQ(second.size(), first.size());
}

}  // namespace
