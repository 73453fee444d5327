// Handset profiles against the running server over TLS: the rules that pick a profile's id
// by name, the "Default" profile, the text stored in compact form without blanks before
// "=" and without comments, a full table, deletion, and the event to "PPZCM" subscribers.
#include "vni_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "qcnf_coa.h"
#include "qcnf_sf.h"
#include "vni_session.h"
#include "vni_test_env.h"

using namespace vni_test;

namespace {


// Stores or (text empty) deletes a profile through the store.
void put_profile(uint32_t id, const std::string& name, std::string text) {
  QcnfFileContent_t f{};
  f.id = id;
  snprintf(f.name, sizeof f.name, "%s", name.c_str());
  f.length = static_cast<int32_t>(text.size());
  f.content = reinterpret_cast<uint8_t*>(text.data());
  const CnfRetValue rv = qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, nullptr);
  EXPECT_TRUE(rv == RV_OK || rv == RV_NOT_FOUND || rv == RV_NO_CHANGE) << rv;
}

void clear_profiles() {
  for (uint32_t id = 0; id <= CNF_FILE_PROFILE_LAST; ++id) put_profile(id, "", "");
}

// The profiles are checked against the converter's template; every test starts without
// profiles.
class VniPpProfile : public testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = std::string(HVN_SOURCE_DIR) + "/coa/";
    ASSERT_EQ(setcoa__init((dir + "setcoa.txt").c_str(), dir.c_str(), nullptr, nullptr), 0);
    clear_profiles();
  }
  void TearDown() override { clear_profiles(); }
};

std::string set(const std::string& attrs) {
  return "<SetPpProfile><ppProfile " + attrs + "/></SetPpProfile>";
}

TEST_F(VniPpProfile, Rules) {
  auto admin = Session::Admin();
  struct Case {
    std::string request;
    const char* failure;
    int id;              // of the answer's element; -1: none
    const char* stored;  // profile `id` afterwards
  } cases[] = {
      {"<SetPpProfile/>", "EMissing/ppProfile", -1, nullptr},
      {set("id=\"0\" name=\"Office\" ppData=\"UD_ConfigurationName=a\""), "EForbidden/name", -1,
       nullptr},
      {set("id=\"21\" name=\"x\" ppData=\"UD_ConfigurationName=a\""), "EInval/id", -1, nullptr},
      {set("ppData=\"UD_ConfigurationName=a\""), "EMissing/name", -1, nullptr},
      {set("name=\"Office\""), "EMissing/ppData", -1, nullptr},
      {set("name=\"Office\" ppData=\"\""), "ENoEnt/name", -1, nullptr},
      {set("name=\"Office\" ppData=\"not an option\""), "EInval/ppData", -1, nullptr},
      // Blanks before "=" move behind it, comments go, names become numbers.
      {set("name=\"Office\" ppData=\"UD_ConfigurationName  =Ward 3 # floor&#10;"
           "UD_RingerMelodyAlarm=4#loud&#10;\""),
       "", 1, "Office|0=  Ward 3 \n15=4\n"},
      {set("name=\"Default\" ppData=\"UD_ConfigurationName=d&#10;\""), "", 0, "Default|0=d\n"},
      {set("id=\"0\" ppData=\"UD_ConfigurationName=e&#10;\""), "", 0, "Default|0=e\n"},
      {set("name=\"Lab\" ppData=\"UD_ConfigurationName=l&#10;\""), "", 2, "Lab|0=l\n"},
      // By id alone a profile keeps its name.
      {set("id=\"1\" ppData=\"UD_RingerMelodyAlarm=5&#10;\""), "", 1, "Office|15=5\n"},
      {set("id=\"7\" name=\"Seven\" ppData=\"UD_RingerMelodyAlarm=7&#10;\""), "", 7,
       "Seven|15=7\n"},
      {set("name=\"Office\" ppData=\"\""), "", 1, "<none>"},
      {set("name=\"Next\" ppData=\"UD_ConfigurationName=n&#10;\""), "", 1, "Next|0=n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    pugi::xml_node a = admin->Ask(c.request);
    ASSERT_EQ(failure(a), c.failure);
    if (c.id < 0) continue;
    EXPECT_EQ(a.child("ppProfile").attribute("id").as_int(), c.id);
    EXPECT_EQ(stored(static_cast<uint32_t>(c.id)), c.stored);
    EXPECT_EQ(a.attribute("deleted").as_bool(), std::string(c.stored) == "<none>");
  }
  pugi::xml_node a = admin->Ask("<GetPpProfile id=\"2\"/>");
  ASSERT_EQ(failure(a), "");
  EXPECT_STREQ(a.child("ppProfile").attribute("name").value(), "Lab");
  EXPECT_STREQ(a.child("ppProfile").attribute("ppData").value(), "UD_ConfigurationName=l\n");
  EXPECT_EQ(failure(admin->Ask("<GetPpProfile id=\"21\"/>")), "EInval/id");
  EXPECT_EQ(failure(admin->Ask("<GetPpProfile id=\"3\"/>")), "ENoEnt/");
  EXPECT_EQ(failure(admin->Ask("<GetPpProfile/>")), "EMissing/id");
}

// With ids 1..20 taken a new name has no room; an existing name and "Default" (id 0) still
// find theirs, and "Default" never takes another id.
TEST_F(VniPpProfile, FullTable) {
  for (uint32_t id = 1; id <= CNF_FILE_PROFILE_LAST; ++id)
    put_profile(id, "p" + std::to_string(id), "0=x\n");
  auto admin = Session::Admin();
  const std::string data = "ppData=\"UD_ConfigurationName=f&#10;\"";
  EXPECT_EQ(failure(admin->Ask(set("name=\"New\" " + data))), "ENoMem/ppProfile");
  EXPECT_EQ(failure(admin->Ask(set("name=\"p9\" " + data))), "");
  EXPECT_EQ(stored(9), "p9|0=f\n");
  pugi::xml_node a = admin->Ask(set("name=\"Default\" " + data));
  ASSERT_EQ(failure(a), "");
  EXPECT_EQ(a.child("ppProfile").attribute("id").as_int(), 0);
  put_profile(5, "", "");
  put_profile(0, "Other", "0=x\n");
  // Id 0 is taken by another name: "Default" finds no room among 1..20.
  EXPECT_EQ(failure(admin->Ask(set("name=\"Default\" " + data))), "ENoMem/ppProfile");
  a = admin->Ask(set("name=\"New\" " + data));
  ASSERT_EQ(failure(a), "");
  EXPECT_EQ(a.child("ppProfile").attribute("id").as_int(), 5);
}

TEST_F(VniPpProfile, ChangesReachPPZCMSubscribers) {
  auto admin = Session::Admin(), watcher = Session::Admin(), other = Session::Admin();
  ASSERT_EQ(failure(watcher->Ask("<Subscribe><e cmd=\"On\" eventType=\"PPZCM\"/></Subscribe>")),
            "");
  ASSERT_EQ(failure(admin->Ask(set("name=\"Ev\" ppData=\"UD_ConfigurationName=v&#10;\""))), "");
  std::string ev = watcher->client.Read();
  EXPECT_EQ(ev.rfind("<EventPpProfileCnf><ppProfile id=\"1\"", 0), 0u) << ev;
  EXPECT_NE(ev.find("ppData=\"UD_ConfigurationName=v"), std::string::npos) << ev;
  ASSERT_EQ(failure(admin->Ask(set("name=\"Ev\" ppData=\"\""))), "");
  ev = watcher->client.Read();
  EXPECT_EQ(ev.rfind("<EventPpProfileCnf deleted=\"true\"><ppProfile id=\"1\"/>", 0), 0u) << ev;
  // Events go to every connection in one pass: what reached the watcher would be ahead of
  // the answer on the connection without the subscription.
  EXPECT_EQ(other->Raw("<Ping/>"), "<PingResp/>");
}

}  // namespace
