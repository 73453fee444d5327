// The console command "qaxi": the socket filter of the client traces, the inactivity time,
// and raw logging that only an account with the change permission switches on, without
// its password showing in any log line.
#include <gtest/gtest.h>

#include <string>

#include "hvn_test_support.h"
#include "qcnf_pp.h"
#include "qcnf_pp_set.h"
#include "vni_request.h"
#include "vni_session.h"
#include "vni_task.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {

TEST(VniQaxiConsole, LogidAndInactivityTime) {
  const int64_t before = vni_state.inactivity_ms.load();
  struct Case {
    const char* line;
    int trace_sock;
    int64_t inactivity_ms;
    const char* output;  // part of the console output
  } cases[] = {
      {"qaxi logid 7", 7, before, ""},
      {"qaxi logid x", 7, before, "a number from 0"},
      {"qaxi logid -1", 7, before, "a number from 0"},
      {"qaxi logid 0", 0, before, ""},
      {"qaxi setIATimer 0", 0, before, ""},
      {"qaxi setIATimer 60", 0, 60000, ""},
      {"qaxi setIATimer 99999999999", 0, 60000, "a number from 0"},
      {"qaxi setIATimer 6o", 0, 60000, "a number from 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string out = hvn_test_console(c.line);
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_EQ(vni_state.trace_sock.load(), c.trace_sock);
    EXPECT_EQ(vni_state.inactivity_ms.load(), c.inactivity_ms);
  }
  vni_state.inactivity_ms.store(before);
}

TEST(VniQaxiConsole, LograwNeedsTheWritePermission) {
  auto admin = Session::Admin();  // the task runs
  store_account("reader52l", "Rd-52l-pass.word", Vni::kPermRead);
  clear_log();
  struct Case {
    std::string line;
    bool on;
    const char* output;
  } cases[] = {
      {"qaxi lograw reader52l Rd-52l-pass.word on", false, "insufficient permissions"},
      {"qaxi lograw hvn wrong-Pw.93 on", false, "insufficient permissions"},
      {std::string("qaxi lograw hvn ") + kAdminPassword + " maybe", false, "Parameter error"},
      {std::string("qaxi lograw hvn ") + kAdminPassword + " on", true, "Do NOT forget"},
      {"qaxi lograw off", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string out = hvn_test_console(c.line.c_str());
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_EQ(vni_state.lograw.load(), c.on);
  }
  for (const char* secret : {"Rd-52l-pass.word", "wrong-Pw.93", kAdminPassword})
    EXPECT_EQ(count_log(secret), 0) << secret;
}

// Raw logging on: a client's request is traced whole at level 3 (its password masked);
// off: only its head, at the trace's own level.
TEST(VniQaxiConsole, LograwTracesTheWholeText) {
  auto admin = Session::Admin();
  const int level = spy_get_level(vni_state.key);
  spy_set_level(vni_state.key, SPY_NORMAL);
  const std::string on = std::string("qaxi lograw hvn ") + kAdminPassword + " on";
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "on" : "off");
    (void)hvn_test_console(raw ? on.c_str() : "qaxi lograw off");
    ASSERT_EQ(vni_state.lograw.load(), raw);
    clear_log();
    const std::string seq = raw ? "881" : "882";
    (void)admin->Ask("<GetCVN id=\"1\" seq=\"" + seq + "\"/>");
    // The answer's trace is the last line of the request.
    EXPECT_TRUE(hvn_test_log::wait(raw ? "Response:<GetCVNResp" : "Response: <GetCVNResp", 30000));
    EXPECT_EQ(count_log("Request :<GetCVN id=\"1\" seq=\"" + seq + "\"/>"), raw ? 1 : 0);
    EXPECT_EQ(count_log("Request : <GetCVN ..."), raw ? 0 : 1);
  }
  spy_set_level(vni_state.key, level);
}

// Raw logging on: an identifier of an answer comes with its hexadecimal companion; off: alone.
TEST(VniQaxiConsole, LograwAddsTheHexCompanion) {
  auto admin = Session::Admin();
  QcnfPp_t pp{};
  pp.usr.flags = QCNF_PP_IN_USE;
  pp.usr.uid = 50000;  // 0xc350: its hexadecimal text is not its decimal one
  snprintf(pp.usr.number, sizeof pp.usr.number, "50000");
  snprintf(pp.usr.pin, sizeof pp.usr.pin, "1234");
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  const std::string on = std::string("qaxi lograw hvn ") + kAdminPassword + " on";
  struct Case {
    const char* line;
    const char* uid_hex;  // nullptr: no companion
  } cases[] = {{on.c_str(), "0xc350"}, {"qaxi lograw off", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    (void)hvn_test_console(c.line);
    pugi::xml_node user = admin->Ask("<GetPPUser uid=\"50000\" maxRecords=\"1\"/>").child("user");
    EXPECT_TRUE(user);  // the loop goes on, so that raw logging ends off
    EXPECT_STREQ(user.attribute("uid").value(), "50000");
    if (c.uid_hex)
      EXPECT_STREQ(user.attribute("uidHex").value(), c.uid_hex);
    else
      EXPECT_FALSE(user.attribute("uidHex"));
  }
  ASSERT_EQ(qcnf_get_pp(&pp, 0, 50000), RV_OK);
  EXPECT_EQ(qcnf_set_pp(&pp, 0, 1, 0, nullptr), RV_OK);
}

}  // namespace
