// Conference rooms: checks, changes with their time-stamp modes, notifications, the CONF
// lines of the configuration file and the "qcnf cr" listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pp_fixture.h"
#include "qcnf_cr.h"
#include "qcnf_file.h"

namespace {

// Drives the conference room calls of the store and compares return codes, stored records,
// notifications, file text and console output with fixed expectations. A test builds records with
// room(), passes them in with origin() as the sender, and drains the queued notifications with
// take_notes() before the step it wants to look at. The clock is the variable g_fake_now, so time
// stamps are exact numbers. The tests count on an empty room table at their start: the first
// automatic id is 0. The pointer returned here is a mere marker to compare with the notification's
// originator.
XqId_t origin() { return reinterpret_cast<XqId_t>(0x5157); }

// Everything not set here is zero, above all the time stamp, which makes an add use the store's
// clock. An id of -1 asks for a free slot. Both texts are cut to their fields by snprintf, so a
// test that needs an unterminated field fills it itself afterwards.
QcnfConfRoom_t room(int id, const std::string& number, uint32_t cvn = 0) {
  QcnfConfRoom_t r{};
  r.id = id;
  r.cvnid = cvn;
  snprintf(r.number, sizeof r.number, "%s", number.c_str());
  snprintf(r.name, sizeof r.name, "Room %s", number.c_str());
  return r;
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class CrTest : public StoreFileFixture {};

// Covers slot choice, the notification of an add, and one refusal per checked field.
TEST_F(CrTest, AddTakesFreeSlotsAndAnnouncesTheRoom) {
  QcnfConfRoom_t r = room(-1, "700");
  ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK);
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.timestamp, static_cast<int32_t>(g_fake_now));  // 0 becomes the store's now
  auto notes = take_notes();
  ASSERT_TRUE(
      one_note(notes, NH_CREATED, QCNF_CONF_ROOM_PARAMS, origin(), QCNF_MOD_CONF_ROOM_ADDED));
  QcnfConfRoom_t sent = note_record<QcnfConfRoom_t>(notes[0]);
  EXPECT_EQ(sent.id, 0);
  EXPECT_STREQ(sent.number, "700");
  EXPECT_EQ(qcnf_is_changed(), 1);

  // An explicit id takes exactly that slot, and a second add to it is refused even with a free
  // number. The next automatic id is 1, the lowest free slot, not 8 behind the highest used one.
  QcnfConfRoom_t seven = room(7, "707");
  ASSERT_EQ(qcnf_add_conf_room(&seven, origin()), RV_OK);
  QcnfConfRoom_t again = room(7, "708");
  EXPECT_EQ(qcnf_add_conf_room(&again, origin()), RV_CONF_ROOM_ID_EXISTS);
  QcnfConfRoom_t next = room(-1, "701");
  ASSERT_EQ(qcnf_add_conf_room(&next, origin()), RV_OK);
  EXPECT_EQ(next.id, 1);
  EXPECT_EQ(qcnf_get_num_conf_room(), 3);
  // Empties the queue so that the count at the end of the test covers only what follows.
  take_notes();

  struct Case {
    int id;
    std::string number;
    uint16_t portf;
    uint32_t cvn;
    CnfRetValue rv;
  };
  ASSERT_EQ(insert_user(3, "4711"), PpSlotResult::kOk);
  // Each record has one fault to be found, and 800 is a free number, so the expected code can come
  // from that fault alone. The 32-digit number also yields an overlong name ("Room " and the
  // digits), so the number has to be checked before the name.
  const Case cases[] = {
      {600, "800", 0, 0, RV_CONF_ROOM_ID_INVALID},
      {-2, "800", 0, 0, RV_CONF_ROOM_ID_INVALID},
      {-1, "", 0, 0, RV_CONF_ROOM_NUMBER_INVALID},
      {-1, std::string(32, '9'), 0, 0, RV_CONF_ROOM_NUMBER_INVALID},
      {-1, "80\n0", 0, 0, RV_CONF_ROOM_NUMBER_INVALID},
      {-1, "4711", 0, 0, RV_CONF_ROOM_NUMBER_IN_USE},  // a PP user's number
      {-1, "700", 0, 0, RV_CONF_ROOM_NUMBER_IN_USE},   // another room's number
      {-1, "800", 1023, 0, RV_CONF_ROOM_FIXED_SIP_PORT_INVALID},
      {-1, "800", 0, 501, RV_CONF_ROOM_CVN_ID_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " number '" << c.number << "'");
    QcnfConfRoom_t bad = room(c.id, c.number, c.cvn);
    bad.portf = c.portf;
    EXPECT_EQ(qcnf_add_conf_room(&bad, origin()), c.rv);
  }
  QcnfConfRoom_t long_name = room(-1, "801");
  snprintf(long_name.name, sizeof long_name.name, "%s", "abcdefghijklmnopqrstu");  // 21 chars
  EXPECT_EQ(qcnf_add_conf_room(&long_name, origin()), RV_CONF_ROOM_NAME_TOO_LONG);
  QcnfConfRoom_t pw = room(-1, "802");
  // The first try has no NUL within the field, so the check must stay inside the array. The second
  // one is terminated and has 33 characters, so its length alone must lead to the refusal.
  memset(pw.sippassword, 'x', sizeof pw.sippassword);  // no terminator
  EXPECT_EQ(qcnf_add_conf_room(&pw, origin()), RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG);
  snprintf(pw.sippassword, sizeof pw.sippassword, "%s", std::string(33, 'p').c_str());
  EXPECT_EQ(qcnf_add_conf_room(&pw, origin()), RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG);
  // These are the accepted edges: 0 for no fixed port and 1024 as the lowest one, next to the
  // refused 1023 above. The numbers become 800 and 801024; that 800 is accepted shows that the
  // refused adds did not reserve it.
  for (uint16_t port : {0, 1024}) {
    QcnfConfRoom_t ok = room(-1, "80" + std::to_string(port));
    ok.portf = port;
    EXPECT_EQ(qcnf_add_conf_room(&ok, origin()), RV_OK) << port;
  }
  // Refusals change nothing and announce nothing.
  EXPECT_EQ(qcnf_get_num_conf_room(), 5);
  // Three rooms from before plus these two make five, and only the two accepted adds were
  // announced.
  EXPECT_EQ(take_notes().size(), 2u);
}

TEST_F(CrTest, NumberCheckSeesUsersAndRooms) {
  ASSERT_EQ(insert_user(9, "1234"), PpSlotResult::kOk);
  QcnfConfRoom_t r = room(-1, "5678");
  ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK);
  struct Case {
    const char* number;
    uint32_t mode;
    CnfRetValue rv;
  };
  // The prefix check works in one direction: the given number is refused when a stored one begins
  // with it, not the other way round. "123" passes the exact check although the prefix check would
  // refuse it because of "1234".
  const Case cases[] = {
      {"12", QCNF_NUM_PREFIX, RV_NUMBER_IN_USE},   // begins a user's number
      {"123456", QCNF_NUM_PREFIX, RV_OK},          // longer than it
      {"567", QCNF_NUM_PREFIX, RV_NUMBER_IN_USE},  // begins a room's number
      {"1234", QCNF_NUM_EXACT, RV_NUMBER_IN_USE},  // a user's number
      {"5678", QCNF_NUM_EXACT, RV_NUMBER_IN_USE},  // a room's number
      {"123", QCNF_NUM_EXACT, RV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(qcnf_util_check_number(c.number, c.mode, 31), c.rv);
  }
}

// Site 12 is filled first, so its rooms get the ids from 0 on; the lookups further down depend on
// that order.
TEST_F(CrTest, TableAndSiteLimits) {
  for (int i = 0; i < QCNF_MAX_CONF_ROOMS_PER_CVN; ++i) {
    QcnfConfRoom_t r = room(-1, std::to_string(1000 + i), 12);
    ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK);
  }
  // Number 2000 is unused and the table still has free slots, so only the site's limit can refuse
  // this room.
  QcnfConfRoom_t extra = room(-1, "2000", 12);
  EXPECT_EQ(qcnf_add_conf_room(&extra, origin()), RV_CONF_ROOM_CVN_FULL);
  QcnfConfRoom_t buf[QCNF_MAX_CONF_ROOMS];
  EXPECT_EQ(qcnf_get_conf_room_cvn(buf, 12), QCNF_MAX_CONF_ROOMS_PER_CVN);
  for (int i = 0; i < QCNF_MAX_CONF_ROOMS - QCNF_MAX_CONF_ROOMS_PER_CVN; ++i) {
    QcnfConfRoom_t r = room(-1, std::to_string(3000 + i), 0);  // unassigned: no site limit
    ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK) << i;
  }
  QcnfConfRoom_t full = room(-1, "9999");
  EXPECT_EQ(qcnf_add_conf_room(&full, origin()), RV_CONF_ROOM_TABLE_FULL);
  EXPECT_EQ(qcnf_get_conf_room_cvn(buf, 0), QCNF_MAX_CONF_ROOMS - QCNF_MAX_CONF_ROOMS_PER_CVN);
  // Moving a room to site 0 is refused while 100 unassigned rooms exist.
  QcnfConfRoom_t move;
  // Room 0 belongs to site 12, as the first one added, so setting the site to 0 is a real move.
  ASSERT_EQ(qcnf_get_conf_room(&move, 0), RV_OK);
  move.cvnid = 0;
  EXPECT_EQ(qcnf_chg_conf_room(&move, QCNF_TS_IF_CHANGED, origin()), RV_CONF_ROOM_CVN_FULL);
  // The end of the range is not included: 595 to 600 gives the five rooms 595 to 599. A range that
  // reaches past the table, such as 0 to 601, gives nothing instead of being cut.
  EXPECT_EQ(qcnf_get_conf_room_range(buf, 595, 600), 5);
  EXPECT_EQ(buf[0].id, 595);
  EXPECT_EQ(qcnf_get_conf_room_range(buf, 0, 601), 0);
  QcnfConfRoom_t found;
  ASSERT_EQ(qcnf_get_conf_room_by_number(&found, "1005"), RV_OK);
  EXPECT_EQ(found.id, 5);
  // The lookup wants the whole number; "1" only begins "1000" and its neighbours.
  EXPECT_EQ(qcnf_get_conf_room_by_number(&found, "1"), RV_NOT_FOUND);
  // Reading an id outside the table gives RV_NOT_FOUND, while changing or deleting one gives
  // RV_CONF_ROOM_ID_INVALID.
  EXPECT_EQ(qcnf_get_conf_room(&found, 600), RV_NOT_FOUND);
}

TEST_F(CrTest, ChangesFollowTheTimeStampModes) {
  QcnfConfRoom_t r = room(4, "444", 3);
  // A stamp other than 0 is kept by the add, so the steps start from 1000 while the clock moves on
  // to 2000.
  r.timestamp = 1000;
  ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK);
  take_notes();
  g_fake_now = 2000;
  struct Step {
    const char* what;
    void (*edit)(QcnfConfRoom_t&);
    int mode;
    CnfRetValue rv;
    uint32_t bits;
    int32_t stamp;  // stored stamp afterwards
  };
  // The steps work on the same room in this order, and each expected stamp builds on the one
  // before. A new stamp is the clock's time or the stored stamp plus one, whichever is later: 1000
  // becomes 2000, then 2001, and 2001 becomes 2002. After the caller has set 1234, the clock is
  // ahead again and gives 2000. In mode 0 a change of idsec alone does not renew the stamp.
  const Step steps[] = {
      {"idsec alone, mode 0", [](QcnfConfRoom_t& c) { c.idsec = 9; }, QCNF_TS_IF_CHANGED, RV_OK,
       QCNF_MOD_CONF_ROOM_IDSEC, 1000},
      {"idsec, mode 2", [](QcnfConfRoom_t& c) { c.idsec = 10; }, QCNF_TS_ALWAYS, RV_OK,
       QCNF_MOD_CONF_ROOM_IDSEC | QCNF_MOD_CONF_ROOM_TIMESTAMP, 2000},
      {"nothing, mode 0", [](QcnfConfRoom_t&) {}, QCNF_TS_IF_CHANGED, RV_NO_CHANGE, 0, 2000},
      {"nothing, mode 1", [](QcnfConfRoom_t&) {}, QCNF_TS_KEEP, RV_NO_CHANGE, 0, 2000},
      // The clock still says 2000: a new stamp must differ from the stored one.
      {"nothing, mode 2", [](QcnfConfRoom_t&) {}, QCNF_TS_ALWAYS, RV_OK,
       QCNF_MOD_CONF_ROOM_TIMESTAMP, 2001},
      {"name, mode 1", [](QcnfConfRoom_t& c) { strcpy(c.name, "Board"); }, QCNF_TS_KEEP, RV_OK,
       QCNF_MOD_CONF_ROOM_NAME, 2001},
      {"name and ports, mode 0",
       [](QcnfConfRoom_t& c) {
         strcpy(c.name, "Board|^2");
         c.portc = 5060;
         c.portf = 5070;
       },
       QCNF_TS_IF_CHANGED, RV_OK,
       QCNF_MOD_CONF_ROOM_NAME | QCNF_MOD_CONF_ROOM_PORTC | QCNF_MOD_CONF_ROOM_PORTF |
           QCNF_MOD_CONF_ROOM_TIMESTAMP,
       2002},  // never behind the stored 2001
      {"caller's stamp, mode 3", [](QcnfConfRoom_t& c) { c.timestamp = 1234; }, QCNF_TS_CALLER,
       RV_OK, QCNF_MOD_CONF_ROOM_TIMESTAMP, 1234},
      {"number, site, sip, mode 0",
       [](QcnfConfRoom_t& c) {
         strcpy(c.number, "445");
         c.cvnid = 4;
         strcpy(c.sipuser, "conf4");
         strcpy(c.sippassword, "pw");
       },
       QCNF_TS_IF_CHANGED, RV_OK,
       QCNF_MOD_CONF_ROOM_NUMBER | QCNF_MOD_CONF_ROOM_CVNID | QCNF_MOD_CONF_ROOM_SIP_USER |
           QCNF_MOD_CONF_ROOM_SIP_PASSWORD | QCNF_MOD_CONF_ROOM_TIMESTAMP,
       2000},
      {"bad port", [](QcnfConfRoom_t& c) { c.portf = 80; }, QCNF_TS_IF_CHANGED,
       RV_CONF_ROOM_FIXED_SIP_PORT_INVALID, 0, 2000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    QcnfConfRoom_t c;
    ASSERT_EQ(qcnf_get_conf_room(&c, 4), RV_OK);
    if (s.mode != QCNF_TS_CALLER) c.timestamp = 0;  // the caller's stamp only counts in mode 3
    s.edit(c);
    EXPECT_EQ(qcnf_chg_conf_room(&c, s.mode, origin()), s.rv);
    QcnfConfRoom_t stored;
    ASSERT_EQ(qcnf_get_conf_room(&stored, 4), RV_OK);
    EXPECT_EQ(stored.timestamp, s.stamp);
    auto notes = take_notes();
    // No bits stands for both RV_NO_CHANGE and a refusal; neither may announce anything, and there
    // is no notes[0] to read.
    if (s.bits == 0) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_CONF_ROOM_PARAMS, origin(), s.bits));
    QcnfConfRoom_t sent = note_record<QcnfConfRoom_t>(notes[0]);
    // Compares the records byte by byte, so the notification must carry the whole room as stored,
    // not only the changed fields.
    EXPECT_EQ(memcmp(&sent, &stored, sizeof sent), 0);
    // The call hands the new stamp back in the caller's record, which held 0 before except in mode
    // 3.
    if (s.bits & QCNF_MOD_CONF_ROOM_TIMESTAMP) {
      EXPECT_EQ(c.timestamp, s.stamp);
    }
  }
  // Id 5 is a valid but empty slot, 600 lies outside the table; the two get different codes.
  QcnfConfRoom_t missing = room(5, "555");
  EXPECT_EQ(qcnf_chg_conf_room(&missing, QCNF_TS_IF_CHANGED, origin()), RV_NOT_FOUND);
  missing.id = 600;
  EXPECT_EQ(qcnf_chg_conf_room(&missing, QCNF_TS_IF_CHANGED, origin()), RV_CONF_ROOM_ID_INVALID);
}

TEST_F(CrTest, DeleteAnnouncesTheRoomAsItWas) {
  QcnfConfRoom_t r = room(-1, "600");
  ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK);
  take_notes();
  EXPECT_EQ(qcnf_del_conf_room(600, origin()), RV_CONF_ROOM_ID_INVALID);
  EXPECT_EQ(qcnf_del_conf_room(1, origin()), RV_NOT_FOUND);
  ASSERT_EQ(qcnf_del_conf_room(0, origin()), RV_OK);
  auto notes = take_notes();
  ASSERT_TRUE(
      one_note(notes, NH_DELETED, QCNF_CONF_ROOM_PARAMS, origin(), QCNF_MOD_CONF_ROOM_DELETED));
  // The number can only come from the record as it was before the slot was cleared.
  EXPECT_STREQ(note_record<QcnfConfRoom_t>(notes[0]).number, "600");
  QcnfConfRoom_t freed;
  // Reading a free slot succeeds and returns id -1, so a caller has to look at the id and not only
  // at the return code.
  ASSERT_EQ(qcnf_get_conf_room(&freed, 0), RV_OK);
  EXPECT_EQ(freed.id, -1);
  EXPECT_EQ(qcnf_get_num_conf_room(), 0);
  // The number is free again.
  QcnfConfRoom_t again = room(-1, "600");
  EXPECT_EQ(qcnf_add_conf_room(&again, origin()), RV_OK);
}

TEST_F(CrTest, RoomsRoundTripThroughTheConfigurationFile) {
  save_and_reload();
  EXPECT_EQ(file_text().find("CONF|"), std::string::npos);  // no rooms, no block

  QcnfConfRoom_t a = room(3, "3003", 17);
  snprintf(a.name, sizeof a.name, "%s", "A|B^C ü|");
  snprintf(a.sipuser, sizeof a.sipuser, "%s", "user^|x");
  snprintf(a.sippassword, sizeof a.sippassword, "%s", "päss|word");
  a.idsec = 42;
  a.portc = 5062;
  a.portf = 6000;
  a.timestamp = 123456;
  ASSERT_EQ(qcnf_add_conf_room(&a, origin()), RV_OK);
  // 599 is the highest valid id. The adds write the id and the time stamp into a and b, which is
  // why both can serve as the expected values after the reload.
  QcnfConfRoom_t b = room(599, "5999");
  b.name[0] = '\0';
  ASSERT_EQ(qcnf_add_conf_room(&b, origin()), RV_OK);
  save_and_reload();

  std::string text = file_text();
  // In the file "^" stands before a "|" that belongs to the text and is itself doubled, so "A|B^C
  // ü|" is written as "A^|B^^C ü^|" and the column ends stay recognizable.
  EXPECT_NE(text.find("|A^|B^^C ü^|"), std::string::npos);
  EXPECT_EQ(text.find("päss"), std::string::npos);  // the password is enciphered
  EXPECT_EQ(qcnf_get_num_conf_room(), 2);
  for (const QcnfConfRoom_t* want : {&a, &b}) {
    QcnfConfRoom_t got;
    ASSERT_EQ(qcnf_get_conf_room(&got, want->id), RV_OK);
    EXPECT_EQ(got.id, want->id);
    EXPECT_EQ(got.idsec, want->idsec);
    EXPECT_EQ(got.cvnid, want->cvnid);
    EXPECT_STREQ(got.name, want->name);
    EXPECT_STREQ(got.number, want->number);
    EXPECT_STREQ(got.sipuser, want->sipuser);
    EXPECT_STREQ(got.sippassword, want->sippassword);
    EXPECT_EQ(got.portc, want->portc);
    EXPECT_EQ(got.portf, want->portf);
    EXPECT_EQ(got.timestamp, want->timestamp);
  }
  // Loaded rooms still take part in the number check.
  QcnfConfRoom_t dup = room(-1, "3003");
  EXPECT_EQ(qcnf_add_conf_room(&dup, origin()), RV_CONF_ROOM_NUMBER_IN_USE);
}

// A trailing space is refused, while a leading or inner one is kept. If "700 " were accepted and
// lost its space on the way through the file, two rooms would have number 700 after the reload.
TEST_F(CrTest, NumbersThatWouldChangeOnReloadAreRefused) {
  QcnfConfRoom_t r = room(1, "700");
  ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK);
  struct Case {
    const char* number;
    CnfRetValue add, change;
  } cases[] = {
      {"700 ", RV_CONF_ROOM_NUMBER_INVALID, RV_CONF_ROOM_NUMBER_INVALID},
      {"701 ", RV_CONF_ROOM_NUMBER_INVALID, RV_CONF_ROOM_NUMBER_INVALID},
      {"7 01", RV_OK, RV_OK},
      {" 702", RV_OK, RV_OK},
  };
  int next_id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.number + "'");
    QcnfConfRoom_t add = room(next_id, c.number);
    EXPECT_EQ(qcnf_add_conf_room(&add, origin()), c.add);
    // The added room has to go before the change below, or room 1 would be refused the same number
    // as in use.
    if (c.add == RV_OK) {
      ASSERT_EQ(qcnf_del_conf_room(next_id, origin()), RV_OK);
    }
    QcnfConfRoom_t chg;
    ASSERT_EQ(qcnf_get_conf_room(&chg, 1), RV_OK);
    snprintf(chg.number, sizeof chg.number, "%s", c.number);
    EXPECT_EQ(qcnf_chg_conf_room(&chg, QCNF_TS_IF_CHANGED, origin()), c.change);
    ++next_id;
  }
  // What was accepted reloads as it was stored: two rooms never share a number.
  save_and_reload();
  QcnfConfRoom_t got;
  ASSERT_EQ(qcnf_get_conf_room(&got, 1), RV_OK);
  // The last accepted change wins, and its leading space must survive the reload.
  EXPECT_STREQ(got.number, " 702");
  take_notes();
}

TEST_F(CrTest, DamagedConfLinesAreDroppedWithALogLine) {
  // Each line is a complete room but for one damaged column; none may become a room, and
  // above all a non-numeric id must not become room 0.
  const std::string tail = "|u|    |    0|    0";
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"line ends early", "CONF|  5|  0|  0|      1000|name                |55"},
      {"id out of range", "CONF|600|  0|  0|      1000|x|66" + tail},
      {"id not a number", "CONF|abc|  0|  0|      1000|x|66" + tail},
      {"id empty", "CONF|   |  0|  0|      1000|x|66" + tail},
      {"negative id", "CONF| -1|  0|  0|      1000|x|66" + tail},
      {"cvn id out of range", "CONF|  5|  0|501|      1000|x|66" + tail},
      {"time stamp not a number", "CONF|  5|  0|  0|      1x00|x|66" + tail},
      {"fixed port below 1024", "CONF|  5|  0|  0|      1000|x|66|u|    |  80|    0"},
      {"port above 65535", "CONF|  5|  0|  0|      1000|x|66|u|    |    0|65536"},
  };
  // The parser gets its line as an argument, so the reader has no file behind it here.
  QcnfFileReader r(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has to write its own log line; one left from the case before would hide a silent
    // drop.
    qcnf_test::clear_logs();
    // The parser takes a writable line, so it gets a copy and the table of cases stays as it is.
    std::string line = c.line;
    // The result 1 says that the line was a CONF line, even though its room is dropped; 0, as for
    // "CONFX|1" below, says that it is some other line.
    EXPECT_EQ(qcnf_int_parse_conf_room(line.data(), r), 1);
    EXPECT_EQ(qcnf_get_num_conf_room(), 0);
    EXPECT_TRUE(qcnf_test::log_contains("CONF line")) << "no log line";
  }
  char other[] = "CONFX|1";
  EXPECT_EQ(qcnf_int_parse_conf_room(other, r), 0);
  // An undamaged line of the same layout is the cross-check: it shows that the cases above fail
  // because of their damaged column. The last two columns are the fixed and then the calculated
  // port, so 5060 ends up in portc.
  char complete[] = "CONF|  7|  1|  2|      1000|seven|77|u|   |    0| 5060";
  EXPECT_EQ(qcnf_int_parse_conf_room(complete, r), 1);
  QcnfConfRoom_t got;
  ASSERT_EQ(qcnf_get_conf_room(&got, 7), RV_OK);
  EXPECT_STREQ(got.number, "77");
  EXPECT_EQ(got.sippassword[0], '\0');
  EXPECT_EQ(got.portc, 5060);
  EXPECT_EQ(got.cvnid, 2u);
}

TEST_F(CrTest, ConsoleListsRooms) {
  // Without rooms the listing is the count line alone, with no legend or table head.
  EXPECT_EQ(qcnf_console({"cr"}), "number configured conference rooms : 0\n");
  QcnfConfRoom_t r = room(2, "202", 5);
  snprintf(r.name, sizeof r.name, "%s", "Süd");
  snprintf(r.sipuser, sizeof r.sipuser, "%s", "sip2");
  snprintf(r.sippassword, sizeof r.sippassword, "%s", "hidden-pw");
  r.idsec = 8;
  r.portc = 5061;
  r.timestamp = 77;
  ASSERT_EQ(qcnf_add_conf_room(&r, origin()), RV_OK);
  std::string out = qcnf_console({"cr"});
  // The columns are 20 wide for the name, 31 for the number and 63 for the SIP user, for example
  // "name" and 16 spaces.
  std::string head = " id  | id2 | cvn | time stamp | " + std::string("name") +
                     std::string(16, ' ') + " | number" + std::string(25, ' ') + " | sip user" +
                     std::string(55, ' ') + " | portc | portf ";
  // Padding counts characters, not bytes: "Süd" is 4 bytes in UTF-8 but gets 17 spaces to fill 20
  // columns. The row is therefore one byte longer than the head while both look equally wide.
  std::string row = "   2 |   8 |   5 |         77 | Süd" + std::string(17, ' ') + " | 202" +
                    std::string(28, ' ') + " | sip2" + std::string(59, ' ') + " |  5061 |     0 ";
  std::string expected =
      "number configured conference rooms : 1\n"
      "Conference room settings:\n"
      "id    : conference room id\n"
      "id2   : secondary conference room id (valid on cvn)\n"
      "cvn   : cvn connection id\n"
      "portc : calculated SIP port\n"
      "portf : fixed SIP port\n"
      "\n" +
      head + "\n" + std::string(head.size(), '-') + "\n" + row + "\n\n";
  EXPECT_EQ(out, expected);
  // The listing has no password column; this check names the leak directly should the layout ever
  // change.
  EXPECT_EQ(out.find("hidden-pw"), std::string::npos);
}

}  // namespace
