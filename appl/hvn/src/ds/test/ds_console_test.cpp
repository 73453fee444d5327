// The "ds" console against golden files: the usage text and every dump over one small
// state (two sites, one with its PARI, maps, a missed permanent user, self-deleted records,
// key tables). Address columns and the values of the clock and the process are masked.
// HVN_UPDATE_GOLDEN=1 writes the files anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ds_cr.h"
#include "ds_map.h"
#include "ds_test_env.h"

using namespace dstest;

namespace {

// What the console printed: its own lines, and the DS log lines without their prefix.
std::string shown(const std::string& out) {
  // Entries of the maps: an index, then an id or a CVN id and its PARI.
  static const std::regex kAddress("^(  +)[0-9]+(:  (?:[A-Z]+\\[|[0-9]{3}  -  ))");
  static const std::regex kHandle("(DS notification user handle: +)0x[0-9A-F]+");
  static const std::regex kTicks("(sync tick count: +)[0-9]+");  // other tests tick too
  std::istringstream in(out);
  std::string text;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const size_t at = l.find("DS  : ");
    if (at != std::string::npos) l = l.substr(at + 6);
    else if (l.find(" : ") != std::string::npos && l.rfind('[', 0) == 0)
      continue;  // another key's line
    l = std::regex_replace(l, kAddress, "$1########$2");
    l = std::regex_replace(l, kHandle, "$1########");
    l = std::regex_replace(l, kTicks, "$1#");
    text += l + "\n";
  }
  return text;
}

std::string golden_path(const std::string& name) {
  return std::string(HVN_TEST_DATA) + "/ds_console_" + name + ".txt";
}

void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = golden_path(name);
  EXPECT_EQ(text, hvn_test_golden(path, text)) << path;
}

class DsConsole : public DsStarted {
 protected:
  void SetUp() override {
    DsStarted::SetUp();
    connect_quiet(3);
    connect_quiet(4, DS_CVN_CONN_READONLY);
    DsDataLock lock;
    dsDB_setClock([] { return uint64_t{5000000}; });
    DsStore* s = dsDB_store();
    dsCvnSyncObj* four = dsCvn_getSyncObj(4);
    const uint8_t pari[5] = {0x1F, 0x10, 0xA2, 0xB3, 0xC4};
    memcpy(four->pari, pari, sizeof pari);
    strcpy(four->pariText, "10A2B3C4");
    strcpy(four->systemName, "Farm four");
    four->maxUID = four->maxPPN = 100;
    ASSERT_EQ(dsUtl_insertCvnPari(__FILE__, __LINE__, four), 4u);
    for (uint32_t uid : {7, 9}) (void)dsDB_addPermanentUser(3, uid);
    dsGlobalDevEntry* d = dsDB_devEntry(12);
    *d = {12, "00077 0000001 7"};
    ASSERT_TRUE(s->devicesByIpei->insert(d));
    for (uint32_t uid : {33, 34}) {
      dsGlobalUsrEntry* u = dsDB_usrEntry(uid);
      *u = {uid, "", uid == 33 ? DS_USR_PERMANENT : 0u};
      snprintf(u->number, sizeof u->number, "47%u", uid);
      ASSERT_TRUE(s->usersByNumber->insert(u));
    }
    dsUtl_setMapPPN(__FILE__, __LINE__, 12, 3, 2);
    dsUtl_setMapUID(__FILE__, __LINE__, 33, 3, 4);
    dsUtl_setMapUID(__FILE__, __LINE__, 34, 4, 1);
    ASSERT_TRUE(dsDB_addSelfDeleted(DsSelfDeleted::users, 3, 44));
    ASSERT_TRUE(dsDB_addSelfDeleted(DsSelfDeleted::devices, 4, 45));
    dsCr_updateMap(5, 3, 2);  // room 5 is site 3's local room 2
  }
};

TEST_F(DsConsole, TheUsageTextAndEveryDumpAsItsGoldenFile) {
  struct Case {
    const char* name;  // of the golden file
    const char* line;
  };
  const Case cases[] = {
      {"usage", "ds"},           {"all", "ds dump"},         {"cvn", "ds dump cvn"},
      {"usr", "ds dump usr"},    {"dev", "ds dump dev"},     {"cr", "ds dump cr"},
      {"usr_tab", "ds dump ut"}, {"dev_tab", "ds dump dt"},  {"cr_tab", "ds dump ct"},
      {"usr_map", "ds dump um"}, {"dev_map_3", "ds dump dm 3"}, {"cr_map", "ds dump cm"},
      {"syncattr", "ds dump as"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expect_golden(c.name, shown(console(c.line)));
  }
}

// Sub-commands and data words in any case and by their short forms give the same output.
TEST_F(DsConsole, WordsInAnyCaseAndTheirShortForms) {
  const std::vector<std::vector<const char*>> same = {
      {"ds dump", "ds d", "ds DUMP", "ds D"},
      {"ds dump cvn", "ds d v", "ds Dump CVN"},
      {"ds dump usr", "ds d u", "ds dump USR"},
      {"ds dump dev", "ds d d", "ds dump Dev"},
      {"ds dump cr", "ds d c", "ds dump CR"},
      {"ds dump usr-tab", "ds d ut", "ds dump UT"},
      {"ds dump dev-tab", "ds d dt", "ds dump DT"},
      {"ds dump cr-tab", "ds d ct"},
      {"ds dump usr-map 3", "ds d um 3", "ds dump USR-MAP 3"},
      {"ds dump dev-map", "ds d dm", "ds d DM 0", "ds d dm 501"},
      {"ds dump cr-map", "ds d cm", "ds d CM"},
      {"ds dump syncattr", "ds d as", "ds d SYNCATTR"},
      {"ds", "ds dump help", "ds dump h", "ds dump ?", "ds dump nothing", "ds bogus"},
  };
  for (const auto& group : same) {
    const std::string first = shown(console(group.front()));
    EXPECT_FALSE(first.empty()) << group.front();
    for (const char* line : group) EXPECT_EQ(shown(console(line)), first) << line;
  }
}

// dosync and nosync print the attribute table after their change; without a kind, or with
// one out of range, they change nothing.
TEST_F(DsConsole, SyncSwitchesPrintTheTable) {
  const std::string table = shown(console("ds dump as"));
  EXPECT_EQ(shown(console("ds dosync")), table);
  EXPECT_EQ(shown(console("ds nosync")), table);
  EXPECT_EQ(shown(console("ds nosync 110")),
            "  ds nosync <attr>:  attribute out of range 1..109\n" + table);
  const std::string off = shown(console("ds nosync 63"));
  EXPECT_EQ(off.find("  0, \"USR_permanent\"\nattribute sync setting\n"), 0u);
  EXPECT_NE(off.find("   63:  0, \"USR_permanent\""), std::string::npos);
  EXPECT_EQ(shown(console("ds dosync 63")), "  63, \"USR_permanent\"\n" + table);
}

}  // namespace
