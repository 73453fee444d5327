// DS and the central configuration: the setter's linking and originator, the entries
// loaded at HVN_INIT, the central change signals, and the "qcnf test" words that change
// central records from the console.
#include "ds_qcnf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ds_attr.h"
#include "ds_test_env.h"
#include "hvn_test_support.h"
#include "qcnf_cr.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"

using namespace dstest;

namespace {

// IPEIs with their check digit.
constexpr const char* kIpei1 = "00077 0000001 9";
// The last digit is the sum of the twelve digits, each times its position, modulo 11. Here 4*7 +
// 5*7 + 12*3 = 99 gives 0; with a final 1 in place of the 3 the sum is 75 and the digit 9.
constexpr const char* kIpei3 = "00077 0000003 0";

// Writes a user straight into the central store, past the dsQcnf setter. The uid goes in as 0 and
// the caller gets the one found in the record after the write. The check is an EXPECT because an
// ASSERT cannot be used in a function that returns a value.
uint16_t add_user(const char* number, bool permanent = false) {
  QcnfPp_t pp{};
  strcpy(pp.usr.number, number);
  pp.usr.flags = QCNF_PP_IN_USE | (permanent ? PP_USR_HVN_PERMANENT : 0u);
  EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  return pp.usr.uid;
}

// Clears the central store before DS starts, so that its load at init finds no records of an
// earlier test, and again once the base class has been torn down.
class DsQcnf : public DsStarted {
 protected:
  void SetUp() override {
    clear_store();
    DsStarted::SetUp();
    dsSyncAttr_reset();
  }
  void TearDown() override {
    DsStarted::TearDown();
    clear_store();
  }
};

// The user is in the store already and the device is new, with PPN 0. The setter has to obtain a
// PPN, enter it on the user's side and the uid on the device's side, both in the caller's record
// and in the store.
TEST_F(DsQcnf, SetPpLinksANewDeviceAndAnExistingUserBothWaysInOneCall) {
  const uint16_t uid = add_user("4711");
  DsPp rec{};
  ASSERT_EQ(dsQcnf_get_pp_by_uid(__FILE__, __LINE__, &rec, uid), RV_OK);
  rec.usr.rel_type = PP_REL_DYNAMIC;
  strcpy(rec.dev.ipei, kIpei1);
  rec.dev.flags = QCNF_PP_IN_USE;
  rec.dev.rel_type = PP_REL_DYNAMIC;
  ASSERT_EQ(dsQcnf_set_pp(__FILE__, __LINE__, &rec, false, false, 0, dsDB.dsQueue), RV_OK);
  // Must stop the test when it fails: with PPN 0 on both sides the comparisons below would hold
  // without any link.
  ASSERT_NE(rec.dev.ppn, 0u);
  EXPECT_EQ(rec.dev.uid, uid);
  EXPECT_EQ(rec.usr.ppn, static_cast<int32_t>(rec.dev.ppn));
  QcnfPp_t stored{};
  ASSERT_EQ(qcnf_get_pp(&stored, 0, uid), RV_OK);
  EXPECT_EQ(stored.usr.ppn, static_cast<int32_t>(rec.dev.ppn));
  EXPECT_EQ(stored.dev.ppn, rec.dev.ppn);
  EXPECT_EQ(stored.dev.uid, uid);
}

// Two writes of the same user: the first is accepted with a corrected name, the second asks for
// the number of the other user, 201, and has to leave the stored record as it was.
TEST_F(DsQcnf, APermanentUserIsWrittenSoThatDsHearsOfItAndARefusalChangesNothing) {
  ScopedLevel level(SPY_FUNC);
  const uint16_t uid = add_user("200", true);
  (void)add_user("201");
  DsPp rec{};
  ASSERT_EQ(dsQcnf_get_pp_by_uid(__FILE__, __LINE__, &rec, uid), RV_OK);
  strcpy(rec.usr.name, "Anna\t ");
  ASSERT_EQ(dsQcnf_set_pp(__FILE__, __LINE__, &rec, false, false, 0, dsDB.dsQueue), RV_OK);
  EXPECT_EQ(count_log("notify me"), 1);
  QcnfPpUsr_t stored{};
  ASSERT_EQ(qcnf_get_pp_usr(&stored, uid), RV_OK);
  EXPECT_STREQ(stored.name, "Anna");  // made fit before the write
  // DS hears of its own change of a permanent user.
  char heard[64];
  // The text stops after the five digits, without the closing bracket, so whatever DS prints next
  // does not matter. The line comes from a signal DS handles later, hence wait_log and not a
  // count.
  snprintf(heard, sizeof heard, "NTF pp modified received:  usr:  permanent g/lUID[%05d", uid);
  EXPECT_TRUE(wait_log(heard));

  // Starts from the record as the first write left it, so the number and the permanent flag are
  // the only differences.
  DsPp taken = rec;
  strcpy(taken.usr.number, "201");
  taken.usr.flags &= ~PP_USR_HVN_PERMANENT;
  EXPECT_EQ(dsQcnf_set_pp(__FILE__, __LINE__, &taken, false, false, 0, dsDB.dsQueue),
            RV_NUMBER_IN_USE);
  // A refusal does not restore the caller's record: it keeps the refused 201 while the store still
  // says 200.
  EXPECT_STREQ(taken.usr.number, "201");
  ASSERT_EQ(qcnf_get_pp_usr(&stored, uid), RV_OK);
  EXPECT_STREQ(stored.number, "200");
  // The second argument is false with the codes of a user and true with that of a conference room.
  EXPECT_TRUE(dsQcnf_isDuplicateRefusal(RV_NUMBER_IN_USE, false));
  EXPECT_FALSE(dsQcnf_isDuplicateRefusal(RV_PP_USR_UID_SEC_INVALID, false));
  EXPECT_TRUE(dsQcnf_isDuplicateRefusal(RV_CONF_ROOM_NUMBER_IN_USE, true));
  char text[80];
  dsQcnf_refusalText(text, sizeof text, RV_PP_USR_NAME_TOO_LONG);
  EXPECT_STREQ(text, "HVN: not synchronised: name refused (98)");
}

TEST_F(DsQcnf, LookupsMakeARelationWithoutPartnerConsistentAndRefuseBadKeys) {
  DsPp rec{};
  EXPECT_EQ(dsQcnf_get_pp_by_uid(__FILE__, __LINE__, &rec, 0), RV_NOT_FOUND);
  EXPECT_EQ(dsQcnf_get_pp_by_ipei(__FILE__, __LINE__, &rec, ""), RV_NOT_FOUND);
  EXPECT_EQ(dsQcnf_get_pp_by_number(__FILE__, __LINE__, &rec, nullptr), RV_NOT_FOUND);
  // One line for each refused key: uid 0, the empty IPEI and the null number.
  EXPECT_EQ(count_log("try to get pp"), 3);
  QcnfPp_t pp{};
  strcpy(pp.dev.ipei, kIpei3);
  pp.dev.flags = QCNF_PP_IN_USE;
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  ASSERT_EQ(dsQcnf_get_pp_by_ipei(__FILE__, __LINE__, &rec, kIpei3), RV_OK);
  EXPECT_EQ(rec.dev.ppn, pp.dev.ppn);
  // The record still holds the device found just before, which is what makes the clearing visible.
  EXPECT_EQ(dsQcnf_get_pp_by_number(__FILE__, __LINE__, &rec, "999"), RV_NOT_FOUND);
  EXPECT_EQ(rec.dev.ppn, 0u);  // cleared on failure
}

// The lines of "ds dump ut|dt|ct" after their header.
std::vector<std::string> dump(const char* word) {
  // The header stays in the result at index 0: two users give three lines, and the entries start
  // at index 1.
  std::vector<std::string> l = hvn_test_key_lines(console(std::string("ds dump ") + word), "DS");
  return l;
}

// The records are written while DS runs, so its change signals may already have filled the tables.
// Only the restart makes the dumps show what the load at init found.
TEST_F(DsQcnf, TheCentralEntriesAreLoadedAtInit) {
  const uint16_t a = add_user("300", true), b = add_user("301");
  QcnfPp_t pp{};
  strcpy(pp.dev.ipei, kIpei1);
  pp.dev.flags = QCNF_PP_IN_USE;
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  QcnfConfRoom_t room{};
  // With -1 the store picks the id and writes it back into the record; the expected line below
  // uses it.
  room.id = -1;
  strcpy(room.number, "7001");
  ASSERT_EQ(qcnf_add_conf_room(&room, nullptr), RV_OK);
  stop_ds();
  start_ds();
  char line[80];
  std::vector<std::string> users = dump("ut");
  ASSERT_EQ(users.size(), 3u);
  // The mark at the end is P for a permanent user and - for another one.
  snprintf(line, sizeof line, "  globUID[%05d] - '300' P", a);
  EXPECT_EQ(users[1], line);
  snprintf(line, sizeof line, "  globUID[%05d] - '301' -", b);
  EXPECT_EQ(users[2], line);
  std::vector<std::string> devices = dump("dt");
  ASSERT_EQ(devices.size(), 2u);
  snprintf(line, sizeof line, "  globPPN[%05u] - '%s'", static_cast<unsigned>(pp.dev.ppn), kIpei1);
  EXPECT_EQ(devices[1], line);
  std::vector<std::string> rooms = dump("ct");
  ASSERT_EQ(rooms.size(), 2u);
  snprintf(line, sizeof line, "  globCRID[%05d] - '7001'  -", room.id);
  EXPECT_EQ(rooms[1], line);
  DsDataLock lock;
  EXPECT_EQ(dsDB_globalPermanentUsers().size(), 1u);
}

TEST_F(DsQcnf, CentralChangeSignalsReachTheirHandlers) {
  ScopedLevel level(SPY_FUNC);
  const uint16_t uid = add_user("400");
  char created[80];
  snprintf(created, sizeof created, "NTF pp created received:  USR added usr:  g/lUID[%05d", uid);
  EXPECT_TRUE(wait_log(created));
  QcnfConfRoom_t room{};
  room.id = -1;
  strcpy(room.number, "7002");
  ASSERT_EQ(qcnf_add_conf_room(&room, nullptr), RV_OK);
  char room_created[80];
  snprintf(room_created, sizeof room_created, "dsCr_created: NUM['7002'] <-> globCRID[%05d]",
           room.id);
  EXPECT_TRUE(wait_log(room_created));
}

// Each word of "qcnf test" and what the store holds afterwards.
TEST_F(DsQcnf, TheTestWordsChangeCentralRecordsThroughTheStore) {
  // Runs one console line and returns the number printed after "qcnf test: result ", whose 18
  // characters are skipped. Without that text, as when the usage is printed, it returns -1000, so
  // that a missing result is not taken for 0.
  auto result = [](const std::string& line) {
    const std::string out = console(line);
    const size_t at = out.find("qcnf test: result ");
    return at == std::string::npos ? -1000 : atoi(out.c_str() + at + 18);
  };
  EXPECT_EQ(result("qcnf test pp add usr 17 5017 perm"), 0);
  QcnfPpUsr_t u{};
  ASSERT_EQ(qcnf_get_pp_usr(&u, 17), RV_OK);
  EXPECT_STREQ(u.number, "5017");
  EXPECT_TRUE(u.flags & PP_USR_HVN_PERMANENT);
  EXPECT_EQ(result("qcnf test pp add usr 18 5017"), RV_NUMBER_IN_USE);
  // Twelve digits without the check digit are refused. The next line adds the 9 and is accepted,
  // without blanks; its last argument, 17, links the device to that user on both sides.
  EXPECT_EQ(result("qcnf test pp add dev 21 000770000001 17"), RV_PP_DEV_IPEI_INVALID);
  EXPECT_EQ(result("qcnf test pp add dev 21 0007700000019 17"), 0);
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp(&pp, 0, 17), RV_OK);
  EXPECT_EQ(pp.usr.ppn, 21);
  EXPECT_EQ(pp.dev.uid, 17);
  EXPECT_EQ(result("qcnf test pp chg usr 17 name Berta"), 0);
  EXPECT_EQ(result("qcnf test pp chg usr 17 number 5018"), 0);
  EXPECT_EQ(result("qcnf test pp chg usr 17 perm 0"), 0);
  ASSERT_EQ(qcnf_get_pp_usr(&u, 17), RV_OK);
  EXPECT_STREQ(u.name, "Berta");
  EXPECT_STREQ(u.number, "5018");
  EXPECT_FALSE(u.flags & PP_USR_HVN_PERMANENT);
  // No user 19 was added, and a change does not create one.
  EXPECT_EQ(result("qcnf test pp chg usr 19 name X"), RV_NOT_FOUND);
  EXPECT_EQ(result("qcnf test pp del dev 21"), 0);
  EXPECT_EQ(qcnf_get_pp_dev(&pp.dev, 21), RV_NOT_FOUND);
  // Still finds user 17: deleting its device has left the user in place.
  EXPECT_EQ(result("qcnf test pp del usr 17"), 0);
  EXPECT_EQ(qcnf_get_pp_usr(&u, 17), RV_NOT_FOUND);

  QcnfConfRoom_t room{};
  room.id = -1;
  strcpy(room.number, "7003");
  ASSERT_EQ(qcnf_add_conf_room(&room, nullptr), RV_OK);
  EXPECT_EQ(result("qcnf test cr move " + std::to_string(room.id) + " 12"), 0);
  ASSERT_EQ(qcnf_get_conf_room(&room, room.id), RV_OK);
  EXPECT_EQ(room.cvnid, 12u);

  EXPECT_EQ(result("qcnf test mode wildcard"), 0);
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), 2);
  EXPECT_EQ(result("qcnf test mode off"), 0);
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), 0);
  // The switch is read first and flipped, so the test works with either starting value. If it was
  // 1, the words send 0 and then 1 again, which restores it.
  const int32_t before = qcnf_get_hvn_pp_dev_auto_create();
  EXPECT_EQ(result(std::string("qcnf test autocreate ") + (before ? "0" : "1")), 0);
  EXPECT_EQ(qcnf_get_hvn_pp_dev_auto_create(), before ? 0 : 1);
  EXPECT_EQ(result(std::string("qcnf test autocreate ") + (before ? "1" : "0")), 0);

  // A stored file: a user's configuration text is file 0x10002 + its UID.
  EXPECT_EQ(result("qcnf test file 65560 coa22 a=1"), 0);
  uint8_t content[8] = {};
  QcnfFileContent_t f{};
  // 0x10002 is 65538, so 65560 belongs to UID 22.
  f.id = 65560;
  f.length = 3;
  f.content = content;
  ASSERT_EQ(qcnf_get_file_content(&f), RV_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(content), 3), "a=1");
  EXPECT_STREQ(f.name, "coa22");

  // Bad words get the usage, never a change.
  for (const char* bad : {"qcnf test file x n t", "qcnf test pp add usr 0 1", "qcnf test mode maybe",
                          "qcnf test autocreate 2", "qcnf test cr move 600 1", "qcnf test x"}) {
    SCOPED_TRACE(bad);
    // The lines fail for different reasons: a file id that is no number, uid 0, an unknown mode, a
    // switch other than 0 or 1, room id 600 and an unknown word.
    EXPECT_NE(console(bad).find("usage: qcnf test"), std::string::npos);
  }
}

}  // namespace
