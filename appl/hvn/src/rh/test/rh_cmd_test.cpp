// The console command "rh": exact command words, the trace selection, argument errors, the
// table of transactions, presence and deletion by hand against the store.
#include <cstring>
#include <string>

#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh_container.h"
#include "rh_test_env.h"
#include "rh_trace.h"

using namespace rhtest;

namespace {

// Compared character by character, alone for a bare "rh" and after the error line for an unknown
// word, so a change of spacing in the command's output fails the test.
const char* const kUsage =
    "usage:\n"
    "     : rh dev all         (trace all dev)\n"
    "     : rh dev1 <dev>      (trace of named dev1)\n"
    "     : rh dev2 <dev>      (trace also named dev2)\n";

// The texts of the lines the command wrote, without time stamp and key, each ended by \n.
std::string rh(const std::string& line) {
  // The raw text has lines ended by \r\n. Everything up to and including the six characters "RH  :
  // " is cut, so a line ending in "RH  : devpresence[77] = 0" comes back as just that last part.
  const std::string raw = hvn_test_console(line.c_str());
  std::string out;
  size_t at = 0;
  for (size_t end; (end = raw.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string l = raw.substr(at, end - at);
    const size_t key = l.find("RH  : ");
    out += (key == std::string::npos ? l : l.substr(key + 6)) + "\n";
  }
  // A rest without line end is kept, so unterminated output shows up in the comparison.
  return out + raw.substr(at);
}

// A transaction that does nothing but occupy its keys, enough to fill the table for "rh print".
class HeldTrans : public rhClssTrans {
 public:
  explicit HeldTrans(const rhTransKeyData& key)
      : rhClssTrans(rhTransType::LOGIN_KNOWN, key, rhRoamingData{}, kPari) {}

 private:
  // Static, so that it already exists when the base constructor receives it; an ordinary member
  // would not be initialised yet.
  static constexpr uint8_t kPari[4] = {0x12, 0x34, 0x56, 0x78};
  static constexpr StateRow kTable[] = {{rhTransState::IDLE, 0, nullptr, rhTimer::keep}};
  std::span<const StateRow> stateTable() const override { return kTable; }
};

class RhCmd : public testing::Test {
 protected:
  void SetUp() override { start_rh(); }
  // The trace selection is global and the container outlives a test, so both are reset here. One
  // test ends with dev1 still set to 7.
  void TearDown() override {
    rhTraceDev1 = 0;
    rhTraceDev2 = 0;
    on_rh([] { rhTransContainer.releaseAll(); });
  }
};

// Each line's whole output; the selection words run in order, so dev2 after dev1 shows
// both.
TEST_F(RhCmd, WordsAndTheirOutput) {
  // The rows depend on each other: "rh dev2 9" prints 7 for dev1 because the row before set it,
  // and the second "rh wildcard" prints 0 because the first switched to 2. A missing argument is
  // reported under the command word; a bad one under the word for dev1 and dev2, but under its own
  // text for usrdel and the presence commands.
  const struct {
    const char* line;
    std::string out;
  } cases[] = {
      {"rh", kUsage},
      {"rh dev1 7", "rh trace settings: trace dev1 = 7\n"},
      {"rh dev2 9", "rh trace settings: trace dev2 = 9 \n                  : trace dev1 = 7 \n"},
      {"rh dev1 8", "rh trace settings: trace dev1 = 8\n                 : trace dev2 = 9\n"},
      {"rh dev1 abc", "missing or invalid argument for \"dev1\"\n"},
      {"rh dev2 0", "missing or invalid argument for \"dev2\"\n"},
      {"rh dev1", "missing or invalid argument for \"dev1\"\n"},
      {"rh dev1 7 9", "missing or invalid argument for \"dev1\"\n"},
      {"rh dev all", "rh settings: trace all dev\n"},
      {"rh usrdel 0", "missing or invalid argument for \"0\"\n"},
      {"rh devpresence x1", "missing or invalid argument for \"x1\"\n"},
      {"rh usrpresence 50001", "missing or invalid argument for \"50001\"\n"},
      {"rh devdel", "missing or invalid argument for \"devdel\"\n"},
      {"rh wildcard", "wildcard subscription permission = 2\n"},
      {"rh wildcard", "wildcard subscription permission = 0\n"},
      {"rh PRINT", std::string("unknown command \"PRINT\"\n") + kUsage},
      {"rh prin", std::string("unknown command \"prin\"\n") + kUsage},
      {"rh dev1x 7", std::string("unknown command \"dev1x\"\n") + kUsage},
      {"rh devpresence 77", "devpresence[77] = 0\n"},
      {"rh usrpresence 77", "usrpresence[77] = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rh(c.line), c.out);
  }
  // "rh dev all" clears both selections, and no later row sets one.
  EXPECT_EQ(rhTraceDev1.load(), 0);
  EXPECT_EQ(rhTraceDev2.load(), 0);
}

TEST_F(RhCmd, ASelectionLeavesTheOtherWordUnchangedOnABadArgument) {
  (void)rh("rh dev1 7");
  (void)rh("rh dev1 abc");
  EXPECT_EQ(rhTraceDev1.load(), 7);
  EXPECT_EQ(rhTraceDev2.load(), 0);
}

// "rh print" shows the index sizes and each transaction in PPN order.
TEST_F(RhCmd, PrintShowsTheTable) {
  // PPN 12 goes in before 5, so the printed order cannot come from insertion. The second key has
  // only a PPN and a login id, which gives 2 devices but one entry in each other index: a zero UID
  // or an empty text is not counted.
  on_rh([] {
    rhTransKeyData a{};
    a.globPPN = 12;
    a.globUID = 34;
    strcpy(a.ipei, "00077 0000001 1");
    strcpy(a.number, "4711");
    rhTransKeyData b{};
    b.globPPN = 5;
    strcpy(b.loginId, "alice");
    ASSERT_NE(rhTransContainer.addTrans(std::make_unique<HeldTrans>(a)), nullptr);
    ASSERT_NE(rhTransContainer.addTrans(std::make_unique<HeldTrans>(b)), nullptr);
  });
  const std::string out = rh("rh print");
  EXPECT_EQ(out.find(" rhClssTransContainer::printTransactions(): dev 2 / uid 1 / ipei 1 / "
                     "number 1 / login id 1 ________________:\n"),
            0u)
      << out;
  // Empty texts print as two dots with nothing between them.
  const size_t five = out.find("rhClssTrans::printTrans: 5 / 0 / .. / ..  :: type = .LOGIN_KNOWN.");
  const size_t twelve = out.find(
      "rhClssTrans::printTrans: 12 / 34 / .00077 0000001 1. / .4711.  :: type = "
      ".LOGIN_KNOWN. :: exception cvn?=0\n");
  EXPECT_NE(five, std::string::npos) << out;
  EXPECT_NE(twelve, std::string::npos) << out;
  // Positions in the output stand for the order of the lines.
  EXPECT_LT(five, twelve);
}

// A device without user is deleted from the store by hand; a missing user is still asked
// for and the attempt reported.
TEST_F(RhCmd, DeletionByHandReachesTheStore) {
  QcnfPp_t pp{};
  strcpy(pp.dev.ipei, "00077 0000001 9");  // a valid check digit
  pp.dev.flags = QCNF_PP_IN_USE;
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  // The record went in with PPN 0; the store writes the assigned one back into pp.
  const uint32_t ppn = pp.dev.ppn;
  const std::string id = std::to_string(ppn);
  EXPECT_EQ(rh("rh devdel " + id), "devdel submitted: id=" + id + "\n");
  QcnfPp_t after{};
  EXPECT_EQ(qcnf_get_pp(&after, ppn, 0), RV_NOT_FOUND);
  // The same id again, now gone from the store: the command warns, still tries, and reports the
  // failure.
  EXPECT_EQ(rh("rh devdel " + id), "devdel data not received: del attempt anyway: dev id=" + id +
                                       "\ndevdel attempt failed: id=" + id + "\n");
  EXPECT_EQ(rh("rh usrdel 4242"),
            "usrdel data not received: del attempt anyway: usr id=4242\n"
            "usrdel attempt failed: id=4242\n");

  // A user alone, with the device part left zero; its id is also assigned by the store and read
  // back from the record.
  QcnfPp_t usr{};
  strcpy(usr.usr.number, "8080");
  usr.usr.flags = QCNF_PP_IN_USE;
  ASSERT_EQ(qcnf_set_pp(&usr, 0, 0, 0, nullptr), RV_OK);
  const std::string uid = std::to_string(usr.usr.uid);
  EXPECT_EQ(rh("rh usrdel " + uid), "usrdel submitted: id=" + uid + "\n");
  EXPECT_EQ(qcnf_get_pp(&after, 0, usr.usr.uid), RV_NOT_FOUND);
}

}  // namespace
