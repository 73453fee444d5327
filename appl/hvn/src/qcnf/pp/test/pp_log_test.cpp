// No log line of the store carries a PIN, a password, an authentication code or a COA
// text: every path that handles them runs with every log line on, and none shows them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pp_set_util.h"
#include "qcnf_coa.h"
#include "qcnf_cr.h"
#include "qcnf_pp_coa.h"
#include "spy.h"

namespace {

class PpLogTest : public PpSetFixture {
 protected:
  void SetUp() override {
    PpSetFixture::SetUp();
    spy_set_level(qcnf_get_log_module(), SPY_INFO);  // every line of the store
  }
  void TearDown() override {
    spy_set_level(qcnf_get_log_module(), SPY_MINOR);
    PpSetFixture::TearDown();
  }
};

const char* const kSecrets[] = {
    "8642097531",         // PIN
    "SipPw-73921",        // SIP password
    "SvcPw-48213",        // service password
    "HttpsPw-5521",       // https password
    "7391",               // key-lock PIN
    "73a1",               // a refused key-lock PIN
    "86420135",           // authentication code
    "864201359",          // a refused authentication code
    "COA-SECRET-MARKER",  // COA text
    "RoomPw-0815",        // room SIP password
};

TEST_F(PpLogTest, NoLineCarriesASecret) {
  qcnf_test::clear_logs();
  QcnfPpCoa_t pp{};
  static_cast<QcnfPp_t&>(pp) = pp_new_pair(1);
  snprintf(pp.usr.pin, sizeof pp.usr.pin, "8642097531");
  snprintf(pp.usr.sip_password, sizeof pp.usr.sip_password, "SipPw-73921");
  snprintf(pp.usr.service_password, sizeof pp.usr.service_password, "SvcPw-48213");
  snprintf(pp.usr.credential_password, sizeof pp.usr.credential_password, "HttpsPw-5521");
  snprintf(pp.usr.key_lock_pin, sizeof pp.usr.key_lock_pin, "7391");
  snprintf(pp.dev.ac, sizeof pp.dev.ac, "86420135");
  snprintf(pp.coa_data, sizeof pp.coa_data, "COA-SECRET-MARKER=1");
  ASSERT_EQ(qcnf_set_pp_coa(&pp, 0, 0, 0, pp_origin()), RV_OK);
  // Refusals that name the refused secret's field.
  QcnfPp_t bad{};
  ASSERT_EQ(qcnf_get_pp(&bad, pp.dev.ppn, 0), RV_OK);
  snprintf(bad.usr.key_lock_pin, sizeof bad.usr.key_lock_pin, "73a1");
  EXPECT_EQ(set(bad), RV_PP_USR_KEY_LOCK_PIN_INVALID);
  ASSERT_EQ(qcnf_get_pp(&bad, pp.dev.ppn, 0), RV_OK);
  memcpy(bad.dev.ac, "864201359", 9);
  EXPECT_EQ(set(bad), RV_PP_DEV_AC_INVALID);
  // A change of every secret, reading them back, a save and a load.
  QcnfPpCoa_t change{};
  ASSERT_EQ(qcnf_get_pp_coa(&change, pp.dev.ppn, 0), RV_OK);
  snprintf(change.dev.ac, sizeof change.dev.ac, "1");
  snprintf(change.usr.key_lock_pin, sizeof change.usr.key_lock_pin, "0000");
  ASSERT_EQ(qcnf_set_pp_coa(&change, 0, 0, 0, pp_origin()), RV_OK);
  snprintf(change.dev.ac, sizeof change.dev.ac, "86420135");
  snprintf(change.usr.key_lock_pin, sizeof change.usr.key_lock_pin, "7391");
  ASSERT_EQ(qcnf_set_pp_coa(&change, 0, 0, 0, pp_origin()), RV_OK);
  QcnfConfRoom_t room{};
  room.id = -1;
  snprintf(room.number, sizeof room.number, "9001");
  snprintf(room.sippassword, sizeof room.sippassword, "RoomPw-0815");
  ASSERT_EQ(qcnf_add_conf_room(&room, pp_origin()), RV_OK);
  save_and_reload();
  QcnfPpCoa_t got{};
  ASSERT_EQ(qcnf_get_pp_coa(&got, pp.dev.ppn, 0), RV_OK);
  EXPECT_STREQ(got.coa_data, "COA-SECRET-MARKER=1");
  EXPECT_STREQ(got.usr.pin, "8642097531");
  // The COA converter's line logs carry lengths only.
  CoaConversion_t* c = coaStart(qcnf_get_log_module(), "");
  (void)coaParse(qcnf_get_log_module(), c, "COA-SECRET-MARKER=2");
  coaStop(qcnf_get_log_module(), c, "");

  const std::vector<std::string> logs = qcnf_test::captured_logs();
  ASSERT_GT(logs.size(), 50u) << "the store logged next to nothing";
  for (const std::string& line : logs)
    for (const char* secret : kSecrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << "'" << secret << "' in: " << line;
}

}  // namespace
