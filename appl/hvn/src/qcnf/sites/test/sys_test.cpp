// System settings: every setter's checks and codes, the SARI set once and its PARK form,
// the feature access number's rules and its place in the number check, the additional
// settings, the SYS/SARI/WEB/FAN/AS lines and the "sys", "fac" and "as" listings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sites_fixture.h"

namespace {

// Checks the system settings through their setters, the parsers of their saved rows and the
// console listings. Each setter is judged by its return code, by the single notification it queues
// and, for several, by the change mark, which has to be flushed between cases to mean anything.
// Rows are compared literally, so column widths, padding and escapes count as part of the file
// format. Most tables depend on their order, because RV_NO_CHANGE is measured against the value
// left by an earlier row or by the defaults.
class SysTest : public SitesFixture {
 protected:
  QcnfSysParams_t sys() {
    QcnfSysParams_t s;
    qcnf_get_sys_params(&s);
    return s;
  }
  // Exactly one QCNF_SYS_PARAMS notification with this flag word.
  void expect_sys_note(uint32_t flags) {
    auto notes = take_notes();
    if (!one_note(notes, NH_MODIFIED, QCNF_SYS_PARAMS, test_origin(), flags)) return;
    // The record sent has to match byte for byte what the getter returns now, so a notification
    // built before the change was stored would fail here.
    QcnfSysParams_t sent = note_record<QcnfSysParams_t>(notes[0]), now = sys();
    EXPECT_EQ(memcmp(&sent, &now, sizeof now), 0);
  }
};

TEST_F(SysTest, SystemName) {
  struct Case {
    const char* name;
    CnfRetValue rv;
  };
  const std::string euro = "\xE2\x82\xAC";
  std::string ten_euros;
  // Ten characters of three bytes each make 30 bytes. The string must outlive the table, which
  // keeps only its c_str() pointer.
  for (int i = 0; i < 10; ++i) ten_euros += euro;
  // The limit is ten characters, with a byte limit besides: "0123456789" fits, "01234567890" does
  // not, and ten euro signs fail on bytes alone. The second "0123456789" relies on the row before
  // it.
  const Case cases[] = {
      {"", RV_NO_CHANGE},
      {"0123456789", RV_OK},
      {"0123456789", RV_NO_CHANGE},
      {nullptr, RV_SYS_NAME_TOO_LONG},  // no name is refused like one that cannot be kept
      {"01234567890", RV_SYS_NAME_TOO_LONG},
      {ten_euros.c_str(), RV_SYS_NAME_TOO_LONG},  // 10 characters, but 30 bytes
      {"a\nb", RV_SYS_NAME_TOO_LONG},
      {"S\xC3\xBC"
       "d",
       RV_OK},
  };
  for (const Case& k : cases) {
    // The table holds a null name, which must not reach the trace message as a string.
    SCOPED_TRACE(k.name ? k.name : "NULL");
    EXPECT_EQ(qcnf_set_hvn_sys_name(k.name, test_origin()), k.rv);
    if (k.rv == RV_OK) {
      expect_sys_note(QCNF_MOD_SYS_NAME);
      // The flush that follows clears the mark again, so the rows that must leave it at 0 are not
      // misled by an earlier success.
      EXPECT_EQ(qcnf_is_changed(), 1);
      (void)qcnf_flush_config_file();
    } else {
      EXPECT_TRUE(take_notes().empty());
      EXPECT_EQ(qcnf_is_changed(), 0);
    }
  }
  char name[QCNF_SYS_NAME_SIZE];
  // The name is split into two literals because a hex escape takes every hex digit that follows:
  // "\xBC" directly before "d" would be read as one longer escape.
  EXPECT_STREQ(qcnf_get_hvn_sys_name(name),
               "S\xC3\xBC"
               "d");
}

TEST_F(SysTest, SariIsSetOnceAndChecked) {
  struct Case {
    const char* hex;
    CnfRetValue rv;
  };
  // The first two hex digits are the PLI: 1A is 26 and 20 is 32, both refused, while 1B (27) and
  // 1F (31) pass. The other refusals are a character that is not hex, too few digits and too many.
  // Lower case is accepted.
  const Case fresh[] = {
      {"1A00000000", RV_SYS_SARI_INVALID},  // PLI 26
      {"2000000000", RV_SYS_SARI_INVALID},  // PLI 32
      {"1F0000000G", RV_SYS_SARI_INVALID},
      {"1F000", RV_SYS_SARI_INVALID},
      {"1F0000000000", RV_SYS_SARI_INVALID},
      {"1B00000000", RV_OK},
      {"1F00000000", RV_OK},
      {"1f0a0b0c0d", RV_OK},
  };
  char park[QCNF_SARI_PARK_SIZE] = "x", hex[QCNF_SARI_HEX_SIZE] = "x";
  for (const Case& k : fresh) {
    SCOPED_TRACE(k.hex);
    // A SARI can be set only once through the setter, so each row starts from the defaults. The
    // value of the last row stays in place and is what the checks after the loop build on.
    qcnf_sys_set_defaults();
    EXPECT_EQ(qcnf_get_sari(park, hex), 0);
    // Both buffers are written even when no SARI is set. Without that, a leftover "x" or the
    // previous row's value would show here.
    EXPECT_STREQ(hex, "");
    EXPECT_STREQ(park, "");
    EXPECT_EQ(qcnf_set_sari(k.hex, test_origin()), k.rv);
    if (k.rv == RV_OK) {
      expect_sys_note(QCNF_MOD_SYS_SARI);
      // Either output may be null when the caller wants only the other, and the return value still
      // tells whether a SARI is set.
      EXPECT_EQ(qcnf_get_sari(nullptr, hex), 1);
      EXPECT_EQ(strcasecmp(hex, k.hex), 0);
    } else {
      EXPECT_TRUE(take_notes().empty());
    }
  }
  // Set once: a second, valid SARI is refused; the same one is no change.
  EXPECT_EQ(qcnf_set_sari("1B11111111", test_origin()), RV_SYS_SARI_INVALID);
  EXPECT_TRUE(qcnf_test::log_contains("setting sari failed - is already set"));
  EXPECT_EQ(qcnf_set_sari("1F0A0B0C0D", test_origin()), RV_NO_CHANGE);
  EXPECT_TRUE(take_notes().empty());
  // The console replaces it; an invalid value leaves it.
  std::vector<std::string> out = con({"sys", "setsari", "1B11111111"});
  EXPECT_EQ(out, (std::vector<std::string>{"setting sari from command",
                                           "setting sari from command line successfully"}));
  EXPECT_EQ(qcnf_get_sari(nullptr, hex), 1);
  EXPECT_STREQ(hex, "1B11111111");
  // 0x20 is PLI 32. This refusal yields only the opening line at level 7, whereas the wrong length
  // of "1B1" below yields only the failure line. Neither touches the stored value.
  EXPECT_EQ(con({"sys", "setsari", "2011111111"}),
            std::vector<std::string>{"setting sari from command"});
  EXPECT_EQ(con({"sys", "setsari", "1B1"}),
            std::vector<std::string>{"setting sari from command line failed"});
  EXPECT_EQ(qcnf_get_sari(nullptr, hex), 1);
  EXPECT_STREQ(hex, "1B11111111");
}

TEST(SariPark, FormWithCheckDigit) {
  struct Case {
    uint8_t sari[5];
    const char* park;
  };
  // The form is the PLI in two digits, then one octal digit per three PLI bits, rounded up, then a
  // check digit. That digit is the sum of each digit times its position, modulo 11, with 10
  // written as '*'. For 31 with 0x08 the digits begin 3, 1, 0, 4, so 3*1 + 1*2 + 4*4 = 21, and 21
  // mod 11 = 10. For 27 with all zeros, 2*1 + 7*2 = 16 gives 5.
  const Case cases[] = {
      {{31, 0, 0, 0, 0}, "31000000000005"},            // 2 + 11 digits and the check digit
      {{31, 0x08, 0, 0, 0}, "3104000000000*"},         // check digit 10
      {{27, 0x7F, 0xFF, 0xFF, 0xFF}, "277777777776"},  // from the second bit of the ARI on
      {{27, 0x80, 0, 0, 0}, "270000000005"},           // the first bit is not part of it
      {{40, 1, 2, 3, 4}, ""},                          // PLI above 39
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.park);
    char out[QCNF_SARI_PARK_SIZE];
    EXPECT_STREQ(qcnf_util_sari_to_park(out, k.sari), k.park);
  }
  char out[QCNF_SARI_PARK_SIZE];
  const uint8_t longest[5] = {39, 0xFF, 0xFF, 0xFF, 0xFF};
  // PLI 39 needs 39 / 3 = 13 octal digits, so 2 + 13 + 1 = 16 characters. The buffer must hold one
  // more for the terminator.
  EXPECT_EQ(strlen(qcnf_util_sari_to_park(out, longest)), 16u);
}

TEST_F(SysTest, SingleSettingsAndTheirCodes) {
  struct Case {
    const char* what;
    CnfRetValue (*set)(int32_t, XqId_t);
    int32_t value;
    CnfRetValue rv;
    uint32_t flag;
  };
  // The web setter takes an unsigned value, so this wrapper gives it the signature of the table.
  // It captures nothing, which is what lets it convert to a plain function pointer.
  auto web = [](int32_t v, XqId_t o) {
    return qcnf_set_web_client_no_notify(static_cast<uint32_t>(v), o);
  };
  // The RV_NO_CHANGE rows for mode 0, notify 0x1000 and level 2 also pin the defaults, as nothing
  // has set these values before. Auto create is a switch: 5 is stored as 1, so the following 1
  // changes nothing.
  const Case cases[] = {
      {"mode 3", qcnf_set_hvn_subscription_state, 3, RV_SYS_SUBSCRIPTION_MODE_INVALID, 0},
      {"mode off", qcnf_set_hvn_subscription_state, 0, RV_NO_CHANGE, 0},
      {"mode wildcard", qcnf_set_hvn_subscription_state, 2, RV_OK, QCNF_MOD_SYS_SUBSCRIPTION},
      {"notify 2", web, 2, RV_SYS_WEB_NOTIFY_INVALID, 0},
      {"notify none", web, 0x1000, RV_NO_CHANGE, 0},
      {"notify all", web, 0, RV_OK, QCNF_MOD_SYS_WEB_NOTIFY},
      {"notify no pp", web, 1, RV_OK, QCNF_MOD_SYS_WEB_NOTIFY},
      {"level 3", qcnf_set_security_level, 3, RV_SYS_SECURITY_LEVEL_INVALID, 0},
      {"level -1", qcnf_set_security_level, -1, RV_SYS_SECURITY_LEVEL_INVALID, 0},
      {"level high", qcnf_set_security_level, 2, RV_NO_CHANGE, 0},
      {"level legacy", qcnf_set_security_level, 0, RV_OK, QCNF_MOD_SYS_SECURITY_LEVEL},
      {"auto create 5", qcnf_set_hvn_pp_dev_auto_create, 5, RV_OK, QCNF_MOD_SYS_PP_DEV_AUTO_CREATE},
      {"auto create 1", qcnf_set_hvn_pp_dev_auto_create, 1, RV_NO_CHANGE, 0},
      {"auto create 0", qcnf_set_hvn_pp_dev_auto_create, 0, RV_OK, QCNF_MOD_SYS_PP_DEV_AUTO_CREATE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.set(k.value, test_origin()), k.rv);
    if (k.flag) {
      expect_sys_note(k.flag);
      // This holds for the subscription mode too, although its value is not kept: the reload below
      // brings it back as off.
      EXPECT_EQ(qcnf_is_changed(), 1);
      (void)qcnf_flush_config_file();
    } else {
      EXPECT_TRUE(take_notes().empty());
      EXPECT_EQ(qcnf_is_changed(), 0);
    }
  }
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), QCNF_SUBSCRIPTION_WILDCARD);
  EXPECT_EQ(qcnf_get_web_client_no_notify(), QCNF_WEB_NOTIFY_NO_PP);
  EXPECT_EQ(qcnf_get_security_level(), CNF_SEC_LEVEL_LEGACY);
  EXPECT_EQ(qcnf_get_hvn_pp_dev_auto_create(), 0);
  save_and_reload();
  EXPECT_EQ(qcnf_get_hvn_subscription_state(), QCNF_SUBSCRIPTION_OFF) << "never saved";
  EXPECT_EQ(qcnf_get_web_client_no_notify(), QCNF_WEB_NOTIFY_NO_PP);
  EXPECT_EQ(qcnf_get_security_level(), CNF_SEC_LEVEL_LEGACY);
}

TEST_F(SysTest, FeatureAccessNumberKeepsClearOfUserAndRoomNumbers) {
  // The user "*91" and the room "700" are the numbers that the refused prefixes "*9" and "70" run
  // into. "*8" is clear of both.
  ASSERT_EQ(insert_user(3, "*91"), PpSlotResult::kOk);
  QcnfConfRoom_t room{};
  room.id = -1;
  snprintf(room.number, sizeof room.number, "700");
  ASSERT_EQ(qcnf_add_conf_room(&room, test_origin()), RV_OK);
  // Drops the notifications of the user and the room, so the first row starts with an empty list.
  take_notes();
  struct Case {
    std::string number;
    CnfRetValue rv;
  };
  // 31 characters are the most a number may have, so 32 are refused. A line end is refused as
  // well, even in a short number.
  const Case cases[] = {
      {"", RV_NO_CHANGE},
      {"*9", RV_NUMBER_IN_USE},  // a user's number begins with it
      {"70", RV_NUMBER_IN_USE},  // a room's number begins with it
      {std::string(32, '5'), RV_NUMBER_INVALID},
      {"*8\n", RV_NUMBER_INVALID},
      {std::string(31, '5'), RV_OK},
      {"*8", RV_OK},
      {"*8", RV_NO_CHANGE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.number);
    EXPECT_EQ(qcnf_set_fac_number(k.number.c_str(), test_origin()), k.rv);
    auto notes = take_notes();
    if (k.rv != RV_OK) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_FAC_PARAMS, test_origin(), 0x1));
    // The notification carries the whole fixed-size buffer, not just the used characters.
    ASSERT_EQ(notes[0].data.size(), QCNF_FAC_SIZE);
    EXPECT_STREQ(reinterpret_cast<const char*>(notes[0].data.data()), k.number.c_str());
  }
  char fan[QCNF_FAC_SIZE];
  EXPECT_STREQ(qcnf_get_fac_number(fan), "*8");
  // The number check keeps every other number from beginning with it.
  EXPECT_EQ(qcnf_util_check_number("*81", QCNF_NUM_EXACT, 31), RV_NUMBER_IN_USE);
  // "*71" does not begin with "*8", so the reserved prefix does not affect it.
  EXPECT_EQ(qcnf_util_check_number("*71", QCNF_NUM_EXACT, 31), RV_OK);
  QcnfConfRoom_t clash{};
  clash.id = -1;
  snprintf(clash.number, sizeof clash.number, "*800");
  // "*800" begins with the access number. Adding a room reports this with its own code, not with
  // the RV_NUMBER_IN_USE of the plain check.
  EXPECT_EQ(qcnf_add_conf_room(&clash, test_origin()), RV_CONF_ROOM_NUMBER_IN_USE);

  std::vector<std::string> block = saved_block("FAN|");
  // The row and the empty line that closes the block. The number is padded to 31 columns: two
  // characters and 29 blanks.
  ASSERT_EQ(block.size(), 2u);
  EXPECT_EQ(block[0], "FAN|*8" + std::string(29, ' '));
  EXPECT_EQ(qcnf_set_fac_number("", test_origin()), RV_OK);  // empty clears it
  // Without an access number no FAN row is written at all, and "*81" is free again in the check
  // below.
  EXPECT_TRUE(saved_block("FAN|").empty());
  EXPECT_EQ(qcnf_util_check_number("*81", QCNF_NUM_EXACT, 31), RV_OK);

  // "s" sets a fixed number that does not clash with the user's "*91", and "d" removes it again.
  EXPECT_EQ(con({"fac", "s"}), (std::vector<std::string>{"feature access number = '*999'", " "}));
  EXPECT_STREQ(qcnf_get_fac_number(fan), "*999");
  EXPECT_EQ(con({"fac", "d"}), (std::vector<std::string>{"feature access number not set", " "}));
  clear_conf_rooms();
}

TEST_F(SysTest, AdditionalSettingsChangeOnlyBitZero) {
  QcnfAddSet_t as{};
  ASSERT_EQ(qcnf_get_add_set(&as), RV_OK);
  EXPECT_EQ(as.flags, 0u);
  EXPECT_EQ(qcnf_set_add_set(nullptr, test_origin()), RV_NO_CHANGE);
  // 0x6 has bit 0 clear, as in the stored 0, so nothing differs. 0x7 below does set bit 0, and the
  // other two bits are dropped: the record sent and the saved row both show 1.
  as.flags = 0x6;  // other bits only
  EXPECT_EQ(qcnf_set_add_set(&as, test_origin()), RV_NO_CHANGE);
  as.flags = 0x7;
  ASSERT_EQ(qcnf_set_add_set(&as, test_origin()), RV_OK);
  auto notes = take_notes();
  ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_ADD_SET_PARAMS, test_origin(), 0x1));
  EXPECT_EQ(note_record<QcnfAddSet_t>(notes[0]).flags, 0x1u);
  EXPECT_EQ(con({"as"}), (std::vector<std::string>{"additional settings", "----------------------",
                                                   "truncate pp user name:    yes"}));
  EXPECT_EQ(saved_block("AS|"), (std::vector<std::string>{"AS|0001", ""}));
  restart_and_compare();
  ASSERT_EQ(qcnf_get_add_set(&as), RV_OK);
  EXPECT_EQ(as.flags, 0x1u);
}

TEST_F(SysTest, LinesAreWrittenAndReadBackByteForByte) {
  // Defaults, as a start without files writes them.
  EXPECT_EQ(saved_block("   |a|"),
            (std::vector<std::string>{"   |a|sys name  |ua|sl", "----------------------",
                                      "SYS| |          |  |2 ", ""}));
  // An unset SARI is written as ten zeros, so the row is there even before a value has been set.
  EXPECT_EQ(saved_block("    |sari"),
            (std::vector<std::string>{"    |sari", "---------------", "SARI|0000000000", ""}));
  EXPECT_EQ(saved_block("   |webn"),
            (std::vector<std::string>{"   |webn", "--------", "WEB|1000", ""}));
  EXPECT_EQ(saved_block("  |trun"),
            (std::vector<std::string>{"  |trun", "-------", "AS|0000", ""}));

  // The bar separates columns and the caret is the escape sign, so a name with both shows that
  // each is escaped on writing and restored on reading.
  ASSERT_EQ(qcnf_set_hvn_sys_name("S\xC3\xBC"
                                  "d|^",
                                  test_origin()),
            RV_OK);
  ASSERT_EQ(qcnf_set_sari("1F0A0B0C0D", test_origin()), RV_OK);
  ASSERT_EQ(qcnf_set_hvn_pp_dev_auto_create(1, test_origin()), RV_OK);
  ASSERT_EQ(qcnf_set_security_level(CNF_SEC_LEVEL_MEDIUM, test_origin()), RV_OK);
  ASSERT_EQ(qcnf_set_web_client_no_notify(0, test_origin()), RV_OK);
  ASSERT_EQ(qcnf_set_fac_number("*9|^", test_origin()), RV_OK);
  // Padding counts characters after escaping. The name becomes seven characters, with the two-byte
  // letter counted once, so three blanks fill the ten columns. X is auto create and 1 is the
  // medium level.
  EXPECT_EQ(saved_block("SYS|"), (std::vector<std::string>{"SYS|X|S\xC3\xBC"
                                                           "d^|^^   |  |1 ",
                                                           ""}));
  EXPECT_EQ(saved_block("SARI|"), (std::vector<std::string>{"SARI|1F0A0B0C0D", ""}));
  EXPECT_EQ(saved_block("WEB|"), (std::vector<std::string>{"WEB|0000", ""}));
  // "*9|^" grows to six characters when escaped, and 25 blanks make up the 31 columns. The rule is
  // 4 + 31 = 35 dashes long.
  EXPECT_EQ(saved_block("   |number"),
            (std::vector<std::string>{"   |number" + std::string(25, ' '), std::string(35, '-'),
                                      "FAN|*9^|^^" + std::string(25, ' '), ""}));
  // The whole record can be compared across the restart only because the subscription mode was
  // left off. A mode set here would be lost by the reload and the comparison would fail.
  QcnfSysParams_t before = sys();
  restart_and_compare();
  QcnfSysParams_t after = sys();
  EXPECT_EQ(memcmp(&before, &after, sizeof after), 0);
  char fan[QCNF_FAC_SIZE];
  EXPECT_STREQ(qcnf_get_fac_number(fan), "*9|^");
}

TEST_F(SysTest, SysLineOfAnOlderReleaseMeansLegacy) {
  QcnfFileReader r(nullptr);
  QcnfLock lock;
  // This row ends after the name column, without the last two columns. The missing level is read
  // as legacy, not as the default, which is high. The blanks after "Old" are padding and do not
  // become part of the name.
  std::string line = "SYS|X|Old       | ";
  ASSERT_EQ(qcnf_sys_parse_line(line.data(), r), 1);
  EXPECT_EQ(qcnf_get_security_level(), CNF_SEC_LEVEL_LEGACY);
  EXPECT_EQ(qcnf_get_hvn_pp_dev_auto_create(), 1);
  char name[QCNF_SYS_NAME_SIZE];
  EXPECT_STREQ(qcnf_get_hvn_sys_name(name), "Old");
  EXPECT_TRUE(qcnf_test::log_contains(
      "Migration from release without system security level, set level 'legacy'"));
  // With all columns present the level is taken from the row: 1 is medium. The earlier legacy
  // setting does not stick.
  line = "SYS| |New       |  |1 ";
  ASSERT_EQ(qcnf_sys_parse_line(line.data(), r), 1);
  EXPECT_EQ(qcnf_get_security_level(), CNF_SEC_LEVEL_MEDIUM);
  // The parser returns 1 for this row as it does for a valid one, but the unreadable value is not
  // stored, so the SARI still counts as unset.
  line = "SARI|ZZ";
  EXPECT_EQ(qcnf_sys_parse_line(line.data(), r), 1);
  EXPECT_EQ(qcnf_get_sari(nullptr, nullptr), 0);
}

TEST_F(SysTest, SysListing) {
  ASSERT_EQ(qcnf_set_hvn_sys_name("Hall", test_origin()), RV_OK);
  // The literals stand two to a source line, so the indexes used further down count across: [3] is
  // the sari line and [7] the subscription state.
  const std::vector<std::string> unset = {
      "hvn system configuration:",        "-------------------------",
      "system name             : 'Hall'", "sari                    : not yet set",
      "pp device auto create   : off",    "web client notify       : no notifications",
      "-------------------------",        "subscription state      : off",
      "unsecure axi port       : off",    "security level          : high",
      "-------------------------",
  };
  EXPECT_EQ(con({"sys"}), unset);
  ASSERT_EQ(qcnf_set_sari("1F08000000", test_origin()), RV_OK);
  ASSERT_EQ(qcnf_set_hvn_pp_dev_auto_create(1, test_origin()), RV_OK);
  ASSERT_EQ(qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_ACTIVE, test_origin()), RV_OK);
  ASSERT_EQ(qcnf_set_web_client_no_notify(QCNF_WEB_NOTIFY_NO_PP, test_origin()), RV_OK);
  std::vector<std::string> set = unset;
  // The second form is the PARK of the same SARI: 1F is PLI 31, and the value is the one in the
  // SariPark table whose check digit is '*'.
  set[3] = "sari                    : 1F08000000 (3104000000000*)";
  set[4] = "pp device auto create   : on";
  set[5] = "web client notify       : no pp notifications";
  set[7] = "subscription state      : active";
  // Only the four replaced lines may differ from the first listing. The name, the axi port and the
  // security level must print as before.
  EXPECT_EQ(con({"sys"}), set);
}

}  // namespace
