// Site connections: the record checks and their codes, add/change/delete with their
// notifications and file marks, the live state and TLS restart marks, the health
// details, lookups, the VC lines and the console listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cvn_pari_walk.h"
#include "hvn_settings.h"
#include "sites_fixture.h"
#include "spy_peer.h"

namespace {

// Whole records compare byte for byte.
template <class T>
bool same(const T& a, const T& b) {
  // memcmp also sees padding and the bytes behind a string's terminator, so two records that read
  // the same can still differ here.
  return memcmp(&a, &b, sizeof a) == 0;
}

// N is deduced from the array argument, so the bound follows the field's declared size without
// being passed.
template <size_t N>
void set(char (&field)[N], const std::string& text) {
  // Longer text is cut to N - 1 characters. Just the text and its terminator are written: old
  // bytes behind the terminator stay, which matters for the byte compares and for emptied cloud
  // ids.
  snprintf(field, N, "%s", text.c_str());
}

// A record that passes the checks when given a free host, so a test spoils just the field it is
// about. The id stays 0, which leaves the choice of the slot to the store.
QcnfCvnConnect_t site(const std::string& d1, const std::string& d2 = "",
                      uint32_t flags = QCNF_CVN_ENABLED) {
  QcnfCvnConnect_t c{};
  set(c.name, "Site");
  set(c.description, "Hall");
  set(c.domain1, d1);
  set(c.domain2, d2);
  set(c.user, "admin");
  set(c.password, "secret");
  c.flags = flags;
  c.sslflags = QCNF_SSL_VALIDATE_CERTS;
  return c;
}

// The record is taken by value, so the id the store writes back is lost with the copy. Tests that
// need the id call qcnf_add_cvn_connect themselves.
CnfRetValue add(QcnfCvnConnect_t c) { return qcnf_add_cvn_connect(&c, test_origin()); }

// EXPECT is used because ASSERT cannot return from a function with a value; for a missing site the
// caller goes on with a zeroed record after the failure is noted.
QcnfCvnConnect_t stored(int id) {
  QcnfCvnConnect_t c{};
  EXPECT_EQ(qcnf_get_cvn_connect(&c, id, 1), 1);
  EXPECT_EQ(c.id, id);
  return c;
}

// Changes site id through fn, as the site link or a client would.
CnfRetValue change(int id, const std::function<void(QcnfCvnConnect_t&)>& fn) {
  // Starting from the stored record keeps the unedited fields equal, so the result and the
  // modification bits come from fn alone.
  QcnfCvnConnect_t c = stored(id);
  fn(c);
  return qcnf_chg_cvn_connect(&c, test_origin());
}

class CvnTest : public SitesFixture {};

// Site 1 stays in the table throughout as the one to collide with. Each case tries to add a second
// record, and an accepted one is deleted again, so the cases do not depend on each other.
TEST_F(CvnTest, EveryCheckOfARecordHasItsCode) {
  // Both hosts and the cloud id are taken here so that the "in use" cases below have something to
  // hit.
  QcnfCvnConnect_t first = site("a.example", "b.example");
  set(first.cloudid, "001B0102A3B4");
  ASSERT_EQ(add(first), RV_OK);
  // The edit is applied to a valid record for c.example, and rv is the code the add must then
  // return.
  struct Case {
    const char* what;
    std::function<void(QcnfCvnConnect_t&)> edit;
    CnfRetValue rv;
  };
  // Each umlaut is two UTF-8 bytes, both above 0x7F, which is what the ASCII checks of user and
  // password must refuse.
  const std::string umlaut = "M\xC3\xBCller", pw_umlaut = "p\xC3\xA4ss-word";
  // The name limit counts characters, not bytes: the umlaut plus nine digits is 11 bytes but 10
  // characters and passes. That literal is split because the hex escape would otherwise swallow
  // the digits after it. The 61-byte domain fills the whole array and so has no terminator, which
  // the check has to notice without reading on.
  const Case cases[] = {
      {"valid", [](auto&) {}, RV_OK},
      {"IPv6 loopback", [](auto& c) { set(c.domain1, "::1"); }, RV_OK},
      {"10 characters",
       [](auto& c) {
         set(c.name,
             "\xC3\xA4"
             "123456789");
       },
       RV_OK},
      {"name of 11", [](auto& c) { set(c.name, "12345678901"); }, RV_CVN_CONNECT_NAME_TOO_LONG},
      {"name with a line end", [](auto& c) { set(c.name, "a\nb"); }, RV_CVN_CONNECT_NAME_TOO_LONG},
      {"first failure decides",
       [](auto& c) {
         set(c.name, "12345678901");
         // The empty host of an enabled site would earn RV_CVN_CONNECT_DOMAIN1_EMPTY on its own;
         // the name code shows that the name is checked earlier.
         c.domain1[0] = '\0';
       },
       RV_CVN_CONNECT_NAME_TOO_LONG},
      {"description of 17", [](auto& c) { set(c.description, std::string(17, 'd')); },
       RV_CVN_CONNECT_DESCRIPTION_TOO_LONG},
      {"enabled without domain 1", [](auto& c) { c.domain1[0] = '\0'; },
       RV_CVN_CONNECT_DOMAIN1_EMPTY},
      {"enabled without user", [](auto& c) { c.user[0] = '\0'; }, RV_CVN_CONNECT_USER_EMPTY},
      {"enabled without password", [](auto& c) { c.password[0] = '\0'; },
       RV_CVN_CONNECT_PASSWORD_EMPTY},
      {"disabled without hosts and account",
       [](auto& c) {
         // Without QCNF_CVN_ENABLED the host, user and password may be missing, so a site can be
         // prepared before its account is known.
         c.flags = 0;
         c.domain1[0] = c.user[0] = c.password[0] = '\0';
       },
       RV_OK},
      {"domain 1 begins with '-'", [](auto& c) { set(c.domain1, "-host"); },
       RV_CVN_CONNECT_DOMAIN1_INVALID},
      {"domain 1 with '_'", [](auto& c) { set(c.domain1, "my_host"); },
       RV_CVN_CONNECT_DOMAIN1_INVALID},
      {"domain 1 of 61 bytes", [](auto& c) { memset(c.domain1, 'h', sizeof c.domain1); },
       RV_CVN_CONNECT_DOMAIN1_INVALID},
      {"domain 2 with a blank", [](auto& c) { set(c.domain2, "x y"); },
       RV_CVN_CONNECT_DOMAIN2_INVALID},
      {"user of 33", [](auto& c) { set(c.user, std::string(33, 'u')); },
       RV_CVN_CONNECT_USER_TOO_LONG},
      {"user with an umlaut", [&](auto& c) { set(c.user, umlaut); }, RV_CVN_CONNECT_USER_NOT_ASCII},
      {"password of 33", [](auto& c) { set(c.password, std::string(33, 'p')); },
       RV_CVN_CONNECT_PASSWORD_TOO_LONG},
      {"password with an umlaut", [&](auto& c) { set(c.password, pw_umlaut); },
       RV_CVN_CONNECT_PASSWORD_NOT_ASCII},
      {"cloud id class A", [](auto& c) { set(c.cloudid, "001A12345678"); },
       RV_CVN_CONNECT_CLOUD_ID_INVALID},
      {"cloud id of 11", [](auto& c) { set(c.cloudid, "001B1234567"); },
       RV_CVN_CONNECT_CLOUD_ID_INVALID},
      {"cloud id with a column bar", [](auto& c) { set(c.cloudid, "001B1234|678"); },
       RV_CVN_CONNECT_CLOUD_ID_INVALID},
      {"cloud id of letters", [](auto& c) { set(c.cloudid, "001FZZZZZZZZ"); }, RV_OK},
      {"cloud id of site 1", [](auto& c) { set(c.cloudid, "001B0102A3B4"); },
       RV_CVN_CONNECT_CLOUD_ID_IN_USE},
      {"domains equal", [](auto& c) { set(c.domain2, "c.example"); }, RV_CVN_CONNECT_DOMAINS_EQUAL},
      {"domain 1 is domain 1 of site 1", [](auto& c) { set(c.domain1, "a.example"); },
       RV_CVN_CONNECT_DOMAIN1_IN_USE},
      {"domain 1 is domain 2 of site 1", [](auto& c) { set(c.domain1, "b.example"); },
       RV_CVN_CONNECT_DOMAIN1_IN_USE},
      {"domain 2 is domain 1 of site 1", [](auto& c) { set(c.domain2, "a.example"); },
       RV_CVN_CONNECT_DOMAIN2_IN_USE},
      {"domain 2 is domain 2 of site 1", [](auto& c) { set(c.domain2, "b.example"); },
       RV_CVN_CONNECT_DOMAIN2_IN_USE},
      {"case matters", [](auto& c) { set(c.domain2, "A.example"); }, RV_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh record for each case keeps an edit from leaking into the next one.
    QcnfCvnConnect_t c = site("c.example");
    k.edit(c);
    CnfRetValue rv = qcnf_add_cvn_connect(&c, test_origin());
    EXPECT_EQ(rv, k.rv);
    // An accepted record has to go again, or the next case would find c.example in use and get id
    // 3. The ASSERT stops the test for that reason.
    if (rv == RV_OK) {
      EXPECT_EQ(c.id, 2);  // the lowest free id, written back
      ASSERT_EQ(qcnf_del_cvn_connect(2, test_origin()), RV_OK);
    }
    // The count is 1 on both paths: a refused add must leave nothing in the table, and an accepted
    // one was just deleted.
    EXPECT_EQ(qcnf_get_num_cvn_connect(), 1);
  }
  // The refusals name the operation and the other site, never a password.
  EXPECT_TRUE(qcnf_test::log_contains(
      "adding cvn connection failed - domain 1 equal to domain 2 of 001: 'b.example'"));
  // The password refusal gives the reason without the value, unlike the domain refusal above,
  // which quotes the host.
  EXPECT_TRUE(
      qcnf_test::log_contains("adding cvn connection failed - password contains non ascii"));
  // Searches every captured line, not just the refusal, for the password that was refused.
  for (const std::string& l : qcnf_test::captured_logs())
    EXPECT_EQ(l.find(pw_umlaut), std::string::npos) << l;

  // A change checks against every other site, never against itself.
  EXPECT_EQ(change(1, [](auto& c) { set(c.domain1, "b.example"); }), RV_CVN_CONNECT_DOMAINS_EQUAL);
  // Site 2 gives the change path a record whose edit can collide with another site, here with
  // domain 1 of site 1.
  QcnfCvnConnect_t second = site("c.example", "d.example");
  ASSERT_EQ(add(second), RV_OK);
  EXPECT_EQ(change(2, [](auto& c) { set(c.domain2, "a.example"); }), RV_CVN_CONNECT_DOMAIN2_IN_USE);
  EXPECT_TRUE(qcnf_test::log_contains(
      "002 changing cvn connection failed - domain 2 equal to domain 1 of 001: 'a.example'"));
  // The cloud id is the one site 1 already holds. Comparing the site with itself would give
  // RV_CVN_CONNECT_CLOUD_ID_IN_USE; RV_NO_CHANGE shows that the checks passed and nothing
  // differed.
  EXPECT_EQ(change(1, [](auto& c) { set(c.cloudid, "001B0102A3B4"); }), RV_NO_CHANGE);
}

// Follows one add through its notifications and the active callback, then fills the table, frees
// slot 7 and adds again to show that the gap is used.
TEST_F(CvnTest, AddTakesTheLowestFreeIdAndAnnouncesIt) {
  std::vector<int> activated;
  // A static pointer can be used in the lambda without a capture, and a lambda without captures
  // can serve as a plain function pointer.
  static std::vector<int>* seen;
  seen = &activated;
  // The sign carries the on/off argument: 7 means site 7 was switched on, -7 that it was switched
  // off.
  qcnf_set_cvn_stat_active_fn([](int s, int on) { seen->push_back(on ? s : -s); });

  QcnfCvnConnect_t c = site("a.example");
  ASSERT_EQ(qcnf_add_cvn_connect(&c, test_origin()), RV_OK);
  EXPECT_EQ(c.id, 1);
  EXPECT_EQ(c.health, QCNF_CVN_HEALTH_IDLE);
  auto notes = take_notes();
  // The site and then the system health entity: an enabled site without connection.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].signo, NH_CREATED);
  EXPECT_EQ(notes[0].group, QCNF_CVN_CONNECT_PARAMS);
  EXPECT_EQ(notes[0].origin, test_origin());
  EXPECT_EQ(notes[0].flags0, QCNF_MOD_CVN_CONNECT_ADDED);
  // The notification carries the record as stored, with the assigned id and health, and the
  // caller's record has been brought to the same bytes.
  EXPECT_TRUE(same(note_record<QcnfCvnConnect_t>(notes[0]), c));
  EXPECT_EQ(notes[1].group, QCNF_HEALTH_STATE_PARAMS);
  EXPECT_EQ(notes[1].flags0, 0x2u);
  QcnfHealthState_t hs = note_record<QcnfHealthState_t>(notes[1]);
  EXPECT_EQ(hs.entity[QCNF_ENTITY_CVN_CONNECT].severity, QCNF_HEALTH_SEVERITY_WARNING);
  EXPECT_EQ(hs.entity[QCNF_ENTITY_CVN_CONNECT].reason, 7);
  EXPECT_EQ(qcnf_is_changed(), 1);

  QcnfCvnConnect_t with_id = site("b.example");
  // A caller cannot choose its slot: a record that already carries an id is refused even though
  // slot 9 is free.
  with_id.id = 9;
  EXPECT_EQ(qcnf_add_cvn_connect(&with_id, test_origin()), RV_CVN_CONNECT_ID_INVALID);
  // With room in the table a NULL record is "not found"; the same call on a full table below gets
  // another code, because the free slot is looked for first.
  EXPECT_EQ(qcnf_add_cvn_connect(nullptr, test_origin()), RV_NOT_FOUND);

  // Fill the table with disabled sites: then even a NULL record gets "table full".
  for (int id = 2; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    // These records are entirely empty, so hundreds of them can coexist: empty names, hosts and
    // cloud ids do not count as duplicates of each other.
    QcnfCvnConnect_t d{};
    ASSERT_EQ(qcnf_add_cvn_connect(&d, test_origin()), RV_OK);
  }
  // Drops the notifications of the fill.
  take_notes();
  EXPECT_EQ(qcnf_get_num_cvn_connect(), QCNF_MAX_CVN_CONNECT);
  EXPECT_EQ(qcnf_add_cvn_connect(nullptr, test_origin()), RV_CVN_CONNECT_TABLE_FULL);
  // Opens a gap in the middle of a full table, so the next add has exactly one slot to take.
  ASSERT_EQ(qcnf_del_cvn_connect(7, test_origin()), RV_OK);
  QcnfCvnConnect_t again{};
  ASSERT_EQ(qcnf_add_cvn_connect(&again, test_origin()), RV_OK);
  EXPECT_EQ(again.id, 7);
  ASSERT_GE(activated.size(), 3u);
  EXPECT_EQ(activated[0], 1);
  // The fill leaves 1 to 500 in the list, then the delete appends -7 and the new add 7, hence the
  // last two entries.
  EXPECT_EQ(activated[activated.size() - 2], -7);  // deleted: counters off
  EXPECT_EQ(activated.back(), 7);

  // Copying out: the array is zeroed first, free slots are skipped.
  std::vector<QcnfCvnConnect_t> out(5);
  // Filling with 0xFF makes the zeroing visible: without it out[3].id would not read 0.
  memset(out.data(), 0xFF, out.size() * sizeof out[0]);
  // Five records from id 498 would reach 502. The range is cut at the table's end, so 498, 499 and
  // 500 are copied.
  EXPECT_EQ(qcnf_get_cvn_connect(out.data(), 498, 5), 3);
  EXPECT_EQ(out[2].id, 500);
  EXPECT_EQ(out[3].id, 0);
  // A first id of 0 copies nothing, as does a count above the table size in the next call; the
  // latter is refused outright, not cut like the range above.
  EXPECT_EQ(qcnf_get_cvn_connect(out.data(), 0, 1), 0);
  EXPECT_EQ(qcnf_get_cvn_connect(out.data(), 1, 501), 0);
  EXPECT_EQ(qcnf_get_cvn_connect(nullptr, 1, 1), 0);
}

// Each case edits the stored site and checks three things together: the bits in the notification,
// the record copied back, and whether the configuration file is marked for saving.
TEST_F(CvnTest, ChangeTakesOverFieldsAndMarksTheFileOnlyForSettings) {
  ASSERT_EQ(add(site("a.example", "", 0)), RV_OK);  // disabled: no system health changes
  (void)qcnf_flush_config_file();
  take_notes();
  struct Case {
    const char* what;
    std::function<void(QcnfCvnConnect_t&)> edit;
    // Expected flags0 of the single notification; 0 stands for a change that must be answered with
    // RV_NO_CHANGE.
    uint32_t bits;
    // True for settings, false for live state such as connected or subscribed, which must not
    // cause a write of the file.
    bool saved;
  };
  // The cases build on each other because the site is not reset. The "two ssl flags" case clears
  // one TLS flag and sets another, yet one modification bit covers the whole field.
  const Case cases[] = {
      {"name", [](auto& c) { set(c.name, "New"); }, QCNF_MOD_CVN_CONNECT_NAME, true},
      {"password", [](auto& c) { set(c.password, "other"); }, QCNF_MOD_CVN_CONNECT_PASSWORD, true},
      {"ssl method", [](auto& c) { c.sslmethod = QCNF_SSL_METHOD_TLS1_3; },
       QCNF_MOD_CVN_CONNECT_SSL_METHOD, true},
      {"two ssl flags", [](auto& c) { c.sslflags = QCNF_SSL_VALIDATE_HOST_NAME; },
       QCNF_MOD_CVN_CONNECT_SSL_FLAGS, true},
      {"provisioning", [](auto& c) { c.flags |= QCNF_CVN_PROVISIONING; },
       QCNF_MOD_CVN_CONNECT_PROVISIONING, true},
      {"connected 1", [](auto& c) { c.flags |= QCNF_CVN_CONNECTED_1; },
       QCNF_MOD_CVN_CONNECT_CONNECTED_1, false},
      {"subscribed and PC", [](auto& c) { c.flags |= QCNF_CVN_SUBSCRIBED | QCNF_CVN_PLATFORM_PC; },
       QCNF_MOD_CVN_CONNECT_SUBSCRIBED | QCNF_MOD_CVN_CONNECT_PLATFORM_PC, false},
      {"restart bit, health and bits 2..26 are not taken over",
       [](auto& c) {
         // 0x4 is bit 2, one of the bits a change must ignore. All three edits together must still
         // count as no change.
         c.flags |= QCNF_CVN_SSL_RESTART | 0x4;
         c.health = QCNF_CVN_HEALTH_ERROR;
       },
       0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    QcnfCvnConnect_t c = stored(1);
    k.edit(c);
    // The call may write into c, so a copy is needed to show that a change without effect leaves
    // the caller's record alone.
    QcnfCvnConnect_t sent = c;
    CnfRetValue rv = qcnf_chg_cvn_connect(&c, test_origin());
    auto notes = take_notes();
    if (k.bits == 0) {
      EXPECT_EQ(rv, RV_NO_CHANGE);
      EXPECT_TRUE(notes.empty());
      EXPECT_TRUE(same(c, sent)) << "the caller's record stays as it was";
      continue;
    }
    EXPECT_EQ(rv, RV_OK);
    ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_CVN_CONNECT_PARAMS, test_origin(), k.bits));
    QcnfCvnConnect_t now = stored(1);
    EXPECT_TRUE(same(c, now)) << "the stored record is copied back";
    EXPECT_TRUE(same(note_record<QcnfCvnConnect_t>(notes[0]), now));
    // The flush after each case clears the mark again, so a 1 here comes from this case and not
    // from an earlier one.
    EXPECT_EQ(qcnf_is_changed(), k.saved ? 1 : 0);
    (void)qcnf_flush_config_file();
  }
  // Read from the table itself: the ignored bits and the health must not have slipped in with any
  // of the cases, even though the call answered RV_NO_CHANGE.
  EXPECT_EQ(stored(1).flags & (QCNF_CVN_SSL_RESTART | 0x4), 0u);
  EXPECT_EQ(stored(1).health, QCNF_CVN_HEALTH_IDLE);

  // Id 2 is in range but its slot is free, so it is "not found"; 501 lies beyond the table and is
  // an invalid id.
  QcnfCvnConnect_t none{};
  none.id = 2;
  EXPECT_EQ(qcnf_chg_cvn_connect(&none, test_origin()), RV_NOT_FOUND);
  none.id = 501;
  EXPECT_EQ(qcnf_chg_cvn_connect(&none, test_origin()), RV_CVN_CONNECT_ID_INVALID);
  EXPECT_EQ(qcnf_chg_cvn_connect(nullptr, test_origin()), RV_NOT_FOUND);
  EXPECT_EQ(change(1, [](auto& c) { set(c.user, std::string(33, 'u')); }),
            RV_CVN_CONNECT_USER_TOO_LONG);
  // A refused change leaves the stored record as it was: the checks run before anything is taken
  // over.
  EXPECT_STREQ(stored(1).user, "admin");
}

// Uses three sites: site 1 with both connections, site 2 with just its second, and site 3
// disabled. Site 2 then loses its connection while a restart and a health warning are pending.
TEST_F(CvnTest, LosingBothConnectionsEndsAPendingRestartAndTheHealth) {
  ASSERT_EQ(add(site("a.example", "a2.example")), RV_OK);
  ASSERT_EQ(add(site("b.example")), RV_OK);
  ASSERT_EQ(add(site("c.example", "", 0)), RV_OK);  // disabled
  // Both connections come up in one change. Once site 2 follows, no enabled site is left
  // unconnected; disabled site 3 does not count.
  EXPECT_EQ(change(1, [](auto& c) { c.flags |= QCNF_CVN_CONNECTED_1 | QCNF_CVN_CONNECTED_2; }),
            RV_OK);
  EXPECT_EQ(change(2, [](auto& c) { c.flags |= QCNF_CVN_CONNECTED_2; }), RV_OK);
  QcnfHealthState_t hs;
  qcnf_get_health_state(&hs);
  EXPECT_EQ(hs.entity[QCNF_ENTITY_CVN_CONNECT].severity, QCNF_HEALTH_SEVERITY_CLEAR)
      << "every enabled site is connected";
  take_notes();

  // A new security level marks the connected sites, once each.
  ASSERT_EQ(qcnf_set_security_level(CNF_SEC_LEVEL_LEGACY, test_origin()), RV_OK);
  auto notes = take_notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].group, QCNF_SYS_PARAMS);
  EXPECT_EQ(notes[0].flags0, QCNF_MOD_SYS_SECURITY_LEVEL);
  // notes[0] is the system parameter, so the index of each following notification happens to equal
  // the id of its site.
  for (int i : {1, 2}) {
    EXPECT_EQ(notes[i].group, QCNF_CVN_CONNECT_PARAMS);
    EXPECT_EQ(notes[i].flags0, QCNF_MOD_CVN_CONNECT_SSL_RESTART);
    // The caller's origin is not passed on: the marks are a consequence drawn by the store, so
    // they carry qcnf_queue instead of test_origin().
    EXPECT_EQ(notes[i].origin, qcnf_queue);
    EXPECT_EQ(note_record<QcnfCvnConnect_t>(notes[i]).id, i);
  }
  EXPECT_TRUE(stored(1).flags & QCNF_CVN_SSL_RESTART);
  // Site 3 has no connection, so there is nothing to restart and it is not marked.
  EXPECT_FALSE(stored(3).flags & QCNF_CVN_SSL_RESTART);
  // The level does change here, so the system parameter is announced once more, but sites 1 and 2
  // still carry their mark from the first change.
  ASSERT_EQ(qcnf_set_security_level(CNF_SEC_LEVEL_MEDIUM, test_origin()), RV_OK);
  EXPECT_EQ(take_notes().size(), 1u) << "already marked sites are not announced again";
  EXPECT_EQ(qcnf_set_security_level(CNF_SEC_LEVEL_MEDIUM, test_origin()), RV_NO_CHANGE);
  EXPECT_TRUE(take_notes().empty());

  // Site 2 first reports health, then loses its only connection.
  QcnfCvnHealthState_t details{};
  details.entity[2] = {QCNF_CVN_HEALTH_WARNING, 24};
  // The health leaves idle first, so that the loss of the connection has something to reset.
  ASSERT_EQ(qcnf_set_cvn_connect_health_state(2, &details), RV_OK);
  EXPECT_EQ(stored(2).health, QCNF_CVN_HEALTH_WARNING);
  take_notes();
  (void)qcnf_flush_config_file();
  // Site 2 never had connection 1, so clearing this one bit leaves it without any connection.
  ASSERT_EQ(change(2, [](auto& c) { c.flags &= ~QCNF_CVN_CONNECTED_2; }), RV_OK);
  notes = take_notes();
  // At least one, not exactly one: the system health entity turns to warning as well and may add
  // its own notification.
  ASSERT_GE(notes.size(), 1u);
  // One notification covers all three effects: the lost connection, the health set back to idle
  // and the restart mark taken away.
  EXPECT_EQ(notes[0].flags0, QCNF_MOD_CVN_CONNECT_CONNECTED_2 | QCNF_MOD_CVN_CONNECT_HEALTH |
                                 QCNF_MOD_CVN_CONNECT_SSL_RESTART);
  QcnfCvnConnect_t two = stored(2);
  EXPECT_EQ(two.health, QCNF_CVN_HEALTH_IDLE);
  EXPECT_FALSE(two.flags & QCNF_CVN_SSL_RESTART);
  EXPECT_EQ(qcnf_is_changed(), 0) << "live state alone is never saved";
  qcnf_get_health_state(&hs);
  EXPECT_EQ(hs.entity[QCNF_ENTITY_CVN_CONNECT].severity, QCNF_HEALTH_SEVERITY_WARNING);
  EXPECT_EQ(hs.entity[QCNF_ENTITY_CVN_CONNECT].reason, 7);
  // Disabling the unconnected site clears the system health entity again.
  ASSERT_EQ(change(2, [](auto& c) { c.flags &= ~QCNF_CVN_ENABLED; }), RV_OK);
  qcnf_get_health_state(&hs);
  EXPECT_EQ(hs.entity[QCNF_ENTITY_CVN_CONNECT].severity, QCNF_HEALTH_SEVERITY_CLEAR);
}

// Details are set per entity and the site's health is derived from them. The test walks from idle
// over clear to error, then checks the refusals and a reused slot.
TEST_F(CvnTest, HealthDetailsGiveTheOverallHealth) {
  ASSERT_EQ(add(site("a.example")), RV_OK);
  take_notes();
  (void)qcnf_flush_config_file();
  QcnfCvnHealthState_t hs{};
  ASSERT_EQ(qcnf_set_cvn_connect_health_state(1, &hs), RV_OK);  // idle -> clear
  auto notes = take_notes();
  ASSERT_TRUE(one_note(notes, NH_MODIFIED, QCNF_CVN_CONNECT_PARAMS, qcnf_queue,
                       QCNF_MOD_CVN_CONNECT_HEALTH));
  EXPECT_EQ(note_record<QcnfCvnConnect_t>(notes[0]).health, QCNF_CVN_HEALTH_CLEAR);

  // A firmware download in its start-up phase is neither stored nor counted.
  hs.entity[4] = {QCNF_CVN_HEALTH_WARNING, 36};
  // The call succeeds, but the entry is dropped, so the overall health stays clear and there is
  // nothing to announce.
  ASSERT_EQ(qcnf_set_cvn_connect_health_state(1, &hs), RV_OK);
  EXPECT_TRUE(take_notes().empty());
  QcnfCvnHealthState_t got;
  ASSERT_EQ(qcnf_get_cvn_connect_health_state(1, &got), RV_OK);
  EXPECT_EQ(got.entity[4].severity, 0u);

  // The same entity and severity as before, but with reason 11 in place of 36 the entry now
  // counts.
  hs.entity[4] = {QCNF_CVN_HEALTH_WARNING, 11};
  hs.entity[15] = {QCNF_CVN_HEALTH_ERROR, 61};
  ASSERT_EQ(qcnf_set_cvn_connect_health_state(1, &hs), RV_OK);
  // The worst severity wins: a warning in entity 4 and an error in entity 15 give an error.
  EXPECT_EQ(stored(1).health, QCNF_CVN_HEALTH_ERROR);
  EXPECT_EQ(take_notes().size(), 1u);
  EXPECT_EQ(qcnf_is_changed(), 0) << "health details are never saved";
  ASSERT_EQ(qcnf_get_cvn_connect_health_state(1, &got), RV_OK);
  // The whole array comes back byte for byte, which also shows that the warning on entity 4 was
  // kept beside the error.
  EXPECT_TRUE(same(got, hs));

  // Getter and setter must answer alike, so one expected code serves both calls.
  struct Case {
    int id;
    bool null;
    CnfRetValue rv;
  };
  // 0 and 501 lie just outside the table. A NULL record for an existing site and a free slot in
  // range both give "not found".
  for (const Case& k :
       {Case{0, false, RV_CVN_CONNECT_ID_INVALID}, Case{501, false, RV_CVN_CONNECT_ID_INVALID},
        Case{1, true, RV_NOT_FOUND}, Case{2, false, RV_NOT_FOUND}}) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(qcnf_get_cvn_connect_health_state(k.id, k.null ? nullptr : &got), k.rv);
    EXPECT_EQ(qcnf_set_cvn_connect_health_state(k.id, k.null ? nullptr : &hs), k.rv);
  }

  // Deleting the site zeroes its details; a new site in its slot starts clear.
  ASSERT_EQ(qcnf_del_cvn_connect(1, test_origin()), RV_OK);
  // The new site gets id 1 again as the lowest free one, so it lands in the slot that held the
  // error of entity 15.
  ASSERT_EQ(add(site("a.example")), RV_OK);
  ASSERT_EQ(qcnf_get_cvn_connect_health_state(1, &got), RV_OK);
  EXPECT_EQ(got.entity[15].severity, 0u);
}

// Why a site cannot be reached: kept in memory for the front ends, a change announced as one
// of the site's health, never saved, gone with the site.
TEST_F(CvnTest, ProblemTextFollowsTheSite) {
  ASSERT_EQ(add(site("a.example")), RV_OK);
  take_notes();
  (void)qcnf_flush_config_file();
  // Exactly the size of the stored text, so a cut seen below comes from the store and not from a
  // smaller buffer here.
  char text[QCNF_CVN_PROBLEM_SIZE];
  struct Step {
    const char* set;
    size_t notes;  // announcements of the change
  };
  // 20 characters longer than the store can hold, to show that long text is cut rather than
  // refused.
  const std::string longest(QCNF_CVN_PROBLEM_SIZE + 20, 'r');
  // The steps run in order on one site: a new text is announced, the same text again is not, an
  // overlong one replaces it, and the last step takes it away, which is a change too.
  for (const Step& s :
       {Step{"host 'a.example' does not resolve", 1}, Step{"host 'a.example' does not resolve", 0},
        Step{longest.c_str(), 1}, Step{"", 1}}) {
    SCOPED_TRACE(s.set);
    qcnf_set_cvn_connect_problem(1, s.set);
    auto notes = take_notes();
    ASSERT_EQ(notes.size(), s.notes);
    if (s.notes)
      EXPECT_TRUE(one_note(notes, NH_MODIFIED, QCNF_CVN_CONNECT_PARAMS, qcnf_queue,
                           QCNF_MOD_CVN_CONNECT_HEALTH));
    qcnf_get_cvn_connect_problem(1, text, sizeof text);
    // substr leaves shorter texts whole, so one expression covers them and the cut to
    // QCNF_CVN_PROBLEM_SIZE - 1 characters.
    EXPECT_EQ(std::string(text), std::string(s.set).substr(0, QCNF_CVN_PROBLEM_SIZE - 1));
  }
  EXPECT_EQ(qcnf_is_changed(), 0) << "never saved";
  // The setter has no result to check, so the test reads the text back and looks for stray
  // notifications.
  qcnf_set_cvn_connect_problem(2, "no such site");  // unknown ids are ignored
  qcnf_get_cvn_connect_problem(2, text, sizeof text);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(take_notes().empty());
  qcnf_set_cvn_connect_problem(1, "gone with the site");
  ASSERT_EQ(qcnf_del_cvn_connect(1, test_origin()), RV_OK);
  // Slot 1 is used again, so text left over from the deleted site would show up here.
  ASSERT_EQ(add(site("a.example")), RV_OK);
  qcnf_get_cvn_connect_problem(1, text, sizeof text);
  EXPECT_STREQ(text, "");
}

// Site 2 has a provisioning file and site 1 has none, so both outcomes of the file removal are
// covered.
TEST_F(CvnTest, DeleteAnnouncesTheOldRecordAndRemovesItsProvisioningFile) {
  ASSERT_EQ(add(site("a.example")), RV_OK);
  ASSERT_EQ(add(site("b.example")), RV_OK);
  // Not const, because the file record below points into this string through a non-const uint8_t
  // pointer.
  std::string values = "FW_UPDATE_URL=http://fw\n";
  QcnfFileContent_t f{};
  // The file belongs to a site by its id alone: the base plus the site id, here 2.
  f.id = CNF_FILE_CVN_VALUES_BASE + 2;
  snprintf(f.name, sizeof f.name, "values_002.txt");
  f.length = static_cast<int32_t>(values.size());
  f.content = reinterpret_cast<uint8_t*>(values.data());
  ASSERT_EQ(qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, test_origin()), RV_OK);
  // Taken before the delete, since the notification has to carry the last state of a record that
  // is gone afterwards.
  QcnfCvnConnect_t before = stored(2);
  take_notes();

  ASSERT_EQ(qcnf_del_cvn_connect(2, test_origin()), RV_OK);
  auto notes = take_notes();
  ASSERT_GE(notes.size(), 1u);
  EXPECT_EQ(notes[0].signo, NH_DELETED);
  EXPECT_EQ(notes[0].flags0, QCNF_MOD_CVN_CONNECT_DELETED);
  EXPECT_EQ(notes[0].origin, test_origin());
  EXPECT_TRUE(same(note_record<QcnfCvnConnect_t>(notes[0]), before));
  int32_t length = 0;
  EXPECT_EQ(qcnf_get_file_length(f.id, &length), RV_NOT_FOUND);
  EXPECT_TRUE(qcnf_test::log_contains("CVN_CON_ID(002) delete provisioning file - successfully"));
  EXPECT_EQ(qcnf_get_num_cvn_connect(), 1);

  // A second delete finds a free slot and says "not found", while id 0 is refused as invalid.
  EXPECT_EQ(qcnf_del_cvn_connect(2, test_origin()), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_del_cvn_connect(0, test_origin()), RV_CVN_CONNECT_ID_INVALID);
  // A missing provisioning file is logged but does not make the delete fail.
  ASSERT_EQ(qcnf_del_cvn_connect(1, test_origin()), RV_OK);
  EXPECT_TRUE(qcnf_test::log_contains("CVN_CON_ID(001) delete provisioning file - not found"));
}

// The PARI is the last eight digits of the cloud id read as four hex bytes: 001C0A0B0C0D gives 0A
// 0B 0C 0D. Site 3's digits are not hexadecimal, so it can be found by cloud id alone.
TEST_F(CvnTest, LookupsByCloudIdAndByDectPari) {
  QcnfCvnConnect_t a = site("a.example"), b = site("b.example"), z = site("z.example");
  set(a.cloudid, "001C0A0B0C0D");
  set(b.cloudid, "001D01020304");
  set(z.cloudid, "001EZZZZZZZZ");
  for (QcnfCvnConnect_t* c : {&a, &b, &z}) ASSERT_EQ(add(*c), RV_OK);
  QcnfCvnConnect_t got{};
  ASSERT_EQ(qcnf_get_cvn_connect_by_cloud_id(&got, "001D01020304"), RV_OK);
  EXPECT_EQ(got.id, 2);
  // One digit short of site 2's cloud id: the comparison needs the whole text, not a common
  // beginning.
  EXPECT_EQ(qcnf_get_cvn_connect_by_cloud_id(&got, "001D0102030"), RV_NOT_FOUND);
  EXPECT_EQ(qcnf_get_cvn_connect_by_cloud_id(&got, ""), RV_NOT_FOUND);

  const uint8_t pari_a[4] = {0x0A, 0x0B, 0x0C, 0x0D}, pari_b[4] = {1, 2, 3, 4},
                none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(qcnf_get_cvn_connect_by_dect_pari(&got, pari_a), RV_OK);
  EXPECT_EQ(got.id, 1);
  ASSERT_EQ(qcnf_get_cvn_connect_by_dect_pari(&got, pari_b), RV_OK);
  EXPECT_EQ(got.id, 2);
  // Site 3 has a cloud id without a readable PARI, and the all-ones pattern must not match it by
  // accident.
  EXPECT_EQ(qcnf_get_cvn_connect_by_dect_pari(&got, none), RV_NOT_FOUND);
  EXPECT_TRUE(qcnf_test::log_contains("pari 'ff:ff:ff:ff' not found"));

  // The second argument is the site that wants the id and is left out of the comparison: site 2
  // may keep its own, site 5 may not take it.
  EXPECT_EQ(qcnf_check_cloud_id_unique("001D01020304", 2), RV_OK);
  EXPECT_EQ(qcnf_check_cloud_id_unique("001D01020304", 5), RV_CVN_CONNECT_CLOUD_ID_IN_USE);

  QcnfCvnConnect_t def;
  // A pattern other than zero shows that the call writes the whole default record and does not
  // rely on a cleared one.
  memset(&def, 0x55, sizeof def);
  ASSERT_EQ(qcnf_get_cvn_connect_default(&def), RV_OK);
  EXPECT_EQ(def.sslflags, QCNF_SSL_VALIDATE_CERTS);
  EXPECT_EQ(def.id, 0);
  EXPECT_EQ(def.domain1[0], '\0');
  EXPECT_EQ(qcnf_get_cvn_connect_default(nullptr), RV_NOT_FOUND);
}

// A caller that asks for unknown PARIs again and again writes a few lines a second (the
// rest is counted); each answer stays "not found".
TEST_F(CvnTest, UnknownPariLinesAreRateLimited) {
  QcnfCvnConnect_t a = site("a.example");
  set(a.cloudid, "001C0A0B0C0D");
  ASSERT_EQ(add(a), RV_OK);
  // The limit is read from the setting, so the test follows when its value changes.
  const uint64_t per_second = kPeerLogLines.value();
  const auto lines = [] {
    // A named copy is needed because begin() and end() must come from the same vector.
    const std::vector<std::string> logs = qcnf_test::captured_logs();
    return std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.find("pari '") != std::string::npos && l.find("' not found") != std::string::npos;
    });
  };
  qcnf_test::clear_logs();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kAsks = 2000;
  QcnfCvnConnect_t got{};
  for (int i = 0; i < kAsks; ++i) {
    // The counter fills the last two bytes, so the 2000 PARIs all differ: i = 1999 is 0x07CF and
    // asks for F0 00 07 CF. The leading F0 keeps them apart from the stored 0A 0B 0C 0D.
    const uint8_t pari[4] = {0xF0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_EQ(qcnf_get_cvn_connect_by_dect_pari(&got, pari), RV_NOT_FOUND);
  }
  // Steady time does not jump when the wall clock is set, and the cast drops the fraction of a
  // second.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_GE(lines(), 1);
  // The 2 allows for the dropped fraction and a run that starts in the middle of a second. A run
  // of 1.9 s counts as 1 but can touch three one-second windows, so three times the limit is
  // allowed.
  EXPECT_LE(static_cast<uint64_t>(lines()), per_second * static_cast<uint64_t>(seconds + 2));
  // The site that exists is still found.
  const uint8_t pari_a[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  ASSERT_EQ(qcnf_get_cvn_connect_by_dect_pari(&got, pari_a), RV_OK);
  EXPECT_EQ(got.id, 1);
}

// Checks the exact text of the block first and then that a restart reads the same records back
// from it. Column widths are part of the format, so each expected line is spelled out to the last
// blank.
TEST_F(CvnTest, VcLinesAreWrittenAndReadBackByteForByte) {
  EXPECT_TRUE(saved_block("VC|").empty()) << "no VC block without sites";
  QcnfCvnConnect_t a = site("10.0.0.1", "fe80::1");
  set(a.name,
      "S\xC3\xBC"
      "d|A^");
  set(a.description, "Main hall");
  set(a.cloudid, "001B0A0B0C0D");
  // 0xC adds bits 2 and 3. An add keeps them and they are saved, giving 0000000f, whereas a change
  // does not take such bits over.
  a.flags = QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING | 0xC;
  a.sslmethod = QCNF_SSL_METHOD_TLS1_2;
  a.sslflags = 0x3F;
  ASSERT_EQ(add(a), RV_OK);
  // A disabled site with empty hosts still keeps its user, which shows how blank columns are
  // written next to filled ones.
  QcnfCvnConnect_t b = site("", "", 0);
  b.password[0] = '\0';
  ASSERT_EQ(add(b), RV_OK);
  // Live bits are set on purpose before saving: the flags column must still read 0000000f.
  ASSERT_EQ(change(1, [](auto& c) { c.flags |= QCNF_CVN_CONNECTED_1 | QCNF_CVN_SUBSCRIBED; }),
            RV_OK);

  std::vector<std::string> block = saved_block("  |id |flags   |name      |description");
  // The heading, the rule, one line for each of the two sites and a closing blank line.
  ASSERT_EQ(block.size(), 5u);
  // Each title is padded to its column: 7 + 53 = 60 for a domain, 4 + 28 = 32 for the user and 8 +
  // 120 = 128 for the password.
  const std::string head = "  |id |flags   |name      |description     |domain1" +
                           std::string(53, ' ') + "|domain2" + std::string(53, ' ') + "|user" +
                           std::string(28, ' ') + "|password" + std::string(120, ' ') +
                           "|cloudid     |s|sslflags";
  EXPECT_EQ(block[0], head);
  EXPECT_EQ(block[1], std::string(head.size(), '-'));
  // Only the file flags and six TLS flags; the name escaped and padded in characters.
  const std::string pw = block[2].substr(block[2].size() - 128 - 24, 128);
  // The name has 6 characters; escaping the bar and the caret with a caret makes 8, and two blanks
  // fill the 10 of the column. The password column is cut out by counting from the end: the 24
  // characters behind it are the bar, 12 of cloud id, a bar, the method, a bar and 8 of TLS flags.
  EXPECT_EQ(block[2],
            "VC|  1|0000000f|S\xC3\xBC"
            "d^|A^^  |Main hall       |10.0.0.1" +
                std::string(52, ' ') + "|fe80::1" + std::string(53, ' ') + "|admin" +
                std::string(27, ' ') + "|" + pw + "|001B0A0B0C0D|3|0000003f");
  // The password column holds upper case hexadecimal over its full 128 characters, not the text
  // "secret".
  EXPECT_EQ(pw.find_first_not_of("0123456789ABCDEF"), std::string::npos) << pw;
  EXPECT_EQ(block[3], "VC|  2|00000000|Site      |Hall            |" + std::string(60, ' ') + "|" +
                          std::string(60, ' ') + "|admin" + std::string(27, ' ') + "|" +
                          std::string(128, ' ') + "|            |0|00000001");
  EXPECT_EQ(block[4], "");

  QcnfCvnConnect_t saved = stored(1);
  // The expected record is the stored one with the two live bits taken off, since these are not in
  // the file.
  saved.flags &= ~(QCNF_CVN_CONNECTED_1 | QCNF_CVN_SUBSCRIBED);
  restart_and_compare();
  QcnfCvnConnect_t one = stored(1), two = stored(2);
  // This also covers the bytes behind the terminators, so the reader has to leave unused parts of
  // each field as the store had them.
  EXPECT_TRUE(same(one, saved)) << "read back byte for byte, live state aside";
  EXPECT_STREQ(one.name, a.name);
  EXPECT_STREQ(one.password, "secret");
  EXPECT_EQ(one.flags, a.flags) << "live state bits are not saved";
  EXPECT_EQ(one.health, QCNF_CVN_HEALTH_IDLE);
  EXPECT_EQ(one.sslflags, 0x3Fu);
  EXPECT_EQ(one.sslmethod, QCNF_SSL_METHOD_TLS1_2);
  EXPECT_STREQ(two.password, "") << "a password column of blanks is an empty password";
  EXPECT_EQ(qcnf_get_num_cvn_connect(), 2);
}

// Starts from a line the store wrote itself and damages one column at a time, so each refusal can
// be traced to that column.
TEST_F(CvnTest, DamagedVcLinesAreDropped) {
  ASSERT_EQ(add(site("a.example")), RV_OK);
  std::vector<std::string> block = saved_block("VC|  1|");
  ASSERT_EQ(block.size(), 2u);
  const std::string line = block[0];
  // The last bar stands before the TLS flags and the one before it in front of the method, so the
  // position after that one is the method's single character.
  const size_t method = line.rfind('|', line.rfind('|') - 1) + 1;  // the method column
  auto with_method = [&](char m) {
    // "VC|  8" is as long as the "VC|  1" it replaces, so the method's offset, found in the
    // original line, still fits.
    std::string l = "VC|  8" + line.substr(6);
    l[method] = m;
    return l;
  };
  // The replaced beginnings keep their length and with it the columns: 6 characters up to the id,
  // 15 up to the end of the flags. The good line stands last, and the loop relies on that.
  std::vector<std::string> lines = {
      line.substr(0, line.rfind('|')),      // the TLS flags column missing
      "VC|501" + line.substr(6),            // id out of range
      "VC|  x" + line.substr(6),            // id not a number
      "VC|  9|0000zz01" + line.substr(15),  // flags not hexadecimal
      with_method('5'),                     // a method outside the table
      with_method('|'),                     // a column bar for a method
      "VC|  7" + line.substr(6),            // a good one
  };
  // The parser and the slot lookup are called directly here, below the public functions, so the
  // test takes the lock itself.
  QcnfLock lock;
  // Empties the table, so that the count at the end includes nothing but what the lines below
  // brought in.
  qcnf_cvn_set_defaults();
  QcnfFileReader r(nullptr);
  for (std::string& l : lines) {
    qcnf_test::clear_logs();
    // 1 means that the line was recognised as a VC line, not that it was stored: dropped ones
    // return it too. 0 below leaves a line with another key to other parsers.
    EXPECT_EQ(parse_vc_line(l.data(), r), 1);
    // Comparing addresses picks out the last element, the good line, which needs no complaint in
    // the log.
    if (&l != &lines.back()) {
      EXPECT_TRUE(qcnf_test::log_contains("VC line")) << l;
    }
  }
  std::string other = "VCX|1";
  EXPECT_EQ(parse_vc_line(other.data(), r), 0);
  // Six lines were dropped and one was kept, and the slot check shows that it is the one with id
  // 7.
  EXPECT_EQ(qcnf_get_num_cvn_connect(), 1);
  EXPECT_NE(cvn_connect_slot(7), nullptr);
}

// Compares the output of the three listings line by line, so any change of wording or width shows
// up here.
TEST_F(CvnTest, ConsoleListings) {
  const std::vector<std::string> head = {"cvn connectivity configuration", " ",
                                         "number configured cvn connections : 0", " "};
  // Without sites the answer ends after the four head lines: no legend, no table heading.
  EXPECT_EQ(con({"vc"}), head);
  EXPECT_EQ(con({"vhs"}), head);

  QcnfCvnConnect_t a = site("a.example", "b.example");
  set(a.cloudid, "001B0A0B0C0D");
  set(a.name,
      "S\xC3\xBC"
      "d");
  a.sslmethod = QCNF_SSL_METHOD_TLS1_3;
  a.sslflags = QCNF_SSL_VALIDATE_CERTS | QCNF_SSL_IMPORT_CERTS;
  ASSERT_EQ(add(a), RV_OK);
  ASSERT_EQ(add(site("c.example", "", 0)), RV_OK);
  ASSERT_EQ(change(1, [](auto& c) { c.flags |= QCNF_CVN_CONNECTED_2 | QCNF_CVN_PLATFORM_PC; }),
            RV_OK);
  QcnfCvnHealthState_t hs{};
  hs.entity[1] = {QCNF_CVN_HEALTH_ERROR, 6};
  ASSERT_EQ(qcnf_set_cvn_connect_health_state(1, &hs), RV_OK);

  std::vector<std::string> vc = con({"vc"});
  // Four head lines, nine of legend, four with the health states, one more, the heading with its
  // rule and one line per site: 22 in all, with the first site at index 20.
  ASSERT_EQ(vc.size(), 4u + 9 + 4 + 1 + 2 + 2);
  EXPECT_EQ(vc[2], "number configured cvn connections : 2");
  EXPECT_EQ(vc[4], "  id   : cvn connection id");
  EXPECT_EQ(vc[13], "           clear");
  EXPECT_EQ(vc[16], "           error");
  const std::string h =
      " id  | cloud id     | e p 1 2 s r t | hs | name       | description      | "
      "domain 1" +
      std::string(35, ' ') + " | domain 2" + std::string(35, ' ') + " ";
  EXPECT_EQ(vc[18], h);
  EXPECT_EQ(vc[19], std::string(h.size(), '-'));
  // The crosses follow the heading's letters: e for enabled, 2 for the second connection and t for
  // the PC platform. The e under hs is the error set through the health details.
  EXPECT_EQ(vc[20],
            " 001 | 001B0A0B0C0D | X - - X - - X | e  | S\xC3\xBC"
            "d        | Hall     "
            "        | a.example" +
                std::string(34, ' ') + " | b.example" + std::string(34, ' ') + " ");
  // Up to the health column is enough here: a disabled site without cloud id shows dashes
  // throughout and i for idle.
  EXPECT_EQ(vc[21].substr(0, 42), " 002 |              | - - - - - - - | i  |");

  std::vector<std::string> vcs = con({"vcs"});
  // Four head lines, twelve up to and including the rule, then the two sites.
  ASSERT_EQ(vcs.size(), 4u + 12 + 2);
  EXPECT_EQ(vcs[4], "CVN connect ssl settings:");
  EXPECT_EQ(vcs[14], " id | method | vc | ve | vh | au | ic ");
  EXPECT_EQ(vcs[15], std::string(vcs[14].size(), '-'));
  // The two TLS flags set above appear under vc and ic; site 2 has just the default flag and, with
  // no method chosen, reads AUTO.
  EXPECT_EQ(vcs[16], " 001 | TLS1.3 | X  |    |    |    | X  ");
  EXPECT_EQ(vcs[17], " 002 | AUTO   | X  |    |    |    |    ");

  std::vector<std::string> vhs = con({"vhs", "1"});
  // Entity 1 is listed as "sync" and its reason 6 as [06] with a text. The text column is 100 wide
  // and "Connection broken" takes 17 of it, hence the 83 blanks.
  const std::vector<std::string> details = {
      "cvn health state details:",
      " ",
      " id | health state ",
      "-------------------",
      " 001 | error",
      "     |   sync" + std::string(22, ' ') + " : error    [06] Connection broken" +
          std::string(100 - 17, ' '),
      "     |",
      " ",
  };
  // The four head lines are skipped; the comparison starts with the title of the details.
  EXPECT_EQ(std::vector<std::string>(vhs.begin() + 4, vhs.end()), details);
  vhs = con({"vhs"});
  EXPECT_EQ(vhs.size(), 4u + details.size() + 2) << "all sites: site 002 idle, no details";
  struct Case {
    const char* arg;
    const char* answer;
  };
  // 0 and letters are rejected as arguments, 501 as a number beyond the table, and 3 as a valid id
  // whose slot is free.
  for (const Case& k :
       {Case{"0", "command 'vhs': unknown argument"}, Case{"x", "command 'vhs': unknown argument"},
        Case{"501", "command 'vhs': CVN_CON_ID(501) out of range"},
        Case{"3", "command 'vhs': CVN_CON_ID(003) does not exist"}}) {
    SCOPED_TRACE(k.arg);
    std::vector<std::string> out = con({"vhs", k.arg});
    // The head is printed even when the argument is refused, so the answer is the fifth line.
    // ASSERT keeps the index below within bounds.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[4], k.answer);
  }
}

}  // namespace

// The client method is saved as one character '0' + method: a value outside the table
// would put a column bar, a line end or any other byte into the VC line, so that the
// next start reads the site's TLS flags from the wrong column or drops the site.
TEST_F(CvnTest, AClientMethodOutsideTheTableIsRefused) {
  ASSERT_EQ(add(site("a.example")), RV_OK);
  // Gives the site a method and flags other than the defaults, so that a partly applied change or
  // a misread column would be noticed in the final comparison.
  ASSERT_EQ(change(1,
                   [](auto& c) {
                     c.sslmethod = QCNF_SSL_METHOD_TLS1_2;
                     c.sslflags = QCNF_SSL_VALIDATE_CERTS | QCNF_SSL_VALIDATE_HOST_NAME;
                   }),
            RV_OK);
  const QcnfCvnConnect_t before = stored(1);
  // Besides the neighbours of the valid range these are values that turn harmful as a character:
  // '|' - '0' is 76, and '0' + 76 is the bar again. 256 plus a valid method would look valid if
  // the check saw just the low byte.
  const int32_t bad[] = {-1,         QCNF_SSL_METHOD_TLS1_3 + 1,  '|' - '0', '\n' - '0',
                         '\r' - '0', 256 + QCNF_SSL_METHOD_TLS1_2};
  for (int32_t m : bad) {
    SCOPED_TRACE(m);
    // The code is the same as for a missing site, so the log line checked below is what names the
    // method as the cause.
    EXPECT_EQ(change(1, [m](auto& c) { c.sslmethod = m; }), RV_NOT_FOUND);
    // The host is free and the rest is valid, which leaves the method as the one reason for the
    // refusal.
    QcnfCvnConnect_t c = site("b.example");
    c.sslmethod = m;
    EXPECT_EQ(add(c), RV_NOT_FOUND);
    EXPECT_EQ(qcnf_get_num_cvn_connect(), 1);
  }
  // -38 is the line end's entry: '\n' is 10 and '0' is 48.
  EXPECT_TRUE(qcnf_test::log_contains(
      "001 changing cvn connection failed - ssl client method invalid: -38"));
  // The store is written and read again after all the refused calls, so a bad value that had
  // slipped in would show as a lost or shifted site.
  save_and_reload();
  ASSERT_EQ(qcnf_get_num_cvn_connect(), 1);
  EXPECT_TRUE(same(stored(1), before)) << "method and TLS flags survive a restart";
}

// ---- lookup by DECT PARI ----
// The store answers from an index of the sites by PARI; every sequence of writes to the
// table must leave it answering as the walk over all slots does, with the lowest site id
// among those that share a PARI.

namespace {

// Written as they appear in a cloud id: kPariA matches any id ending in 0A0B0C0D. kPariLower
// belongs to an id with lower case digits; kPariZero and kPariNone are the two patterns an index
// could mistake for an empty entry.
constexpr uint32_t kPariA = 0x0A0B0C0D, kPariB = 0x01020304, kPariC = 0xCAFEBABE,
                   kPariLower = 0xABCDEF01, kPariZero = 0, kPariNone = 0xFFFFFFFF;

// One write to the table and the lookups expected after it. CvnPariTest::run carries out the write
// and check does the lookups.
struct PariStep {
  enum Kind {
    kAdd,           // cloud; id is the id it must get
    kCloud,         // site id's cloud id set to cloud
    kClearInPlace,  // site id's cloud id emptied by its terminator alone, as snprintf does
    kDelete,
    kSave,        // the table saved to the file
    kLoad,        // the file loaded over the table, as a start does
    kReload,      // both
    kFill,        // sites added up to a full table, PARI id / 5 (ids from the lowest free)
    kConsoleAdd,  // "qcnf test cvn add", id is the id it must get
    kConsolePw,   // "qcnf test cvn pw": a change that leaves the cloud id alone
    kConsoleDel,  // "qcnf test cvn del"
  } kind;
  // For the adds the id expected from the store, for changes and deletes the site to act on; 0
  // where a step concerns the whole table or the add is refused.
  int id;
  // nullptr for steps that do not name a cloud id.
  const char* cloud;
  // Evaluated for kAdd and kCloud; the other steps have to succeed and ignore it.
  CnfRetValue rv;                             // of an add or change
  std::vector<std::pair<uint32_t, int>> ids;  // PARI and the site it finds afterwards (0 none)
};
// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct PariCase {
  const char* name;
  std::vector<PariStep> steps;
};

using S = PariStep;
// Cloud ids that differ in their class letter can share a PARI. In SharedPari sites 1 and 3 both
// end in 0A0B0C0D: site 1 answers, after its delete site 3 does, and a new site in slot 1 takes
// over again. So an index must fall back to the next higher id on a delete and let a lower id
// replace a higher one on an add.
const PariCase kPariCases[] = {
    {"SharedPari",
     {{S::kAdd, 1, "001B0A0B0C0D", RV_OK, {{kPariA, 1}}},
      {S::kAdd, 2, "001D01020304", RV_OK, {{kPariA, 1}, {kPariB, 2}}},
      {S::kAdd, 3, "001C0A0B0C0D", RV_OK, {{kPariA, 1}, {kPariB, 2}}},
      {S::kDelete, 1, nullptr, RV_OK, {{kPariA, 3}, {kPariB, 2}}},
      {S::kAdd, 1, "001E0A0B0C0D", RV_OK, {{kPariA, 1}}},
      {S::kReload, 0, nullptr, RV_OK, {{kPariA, 1}, {kPariB, 2}}},
      {S::kDelete, 1, nullptr, RV_OK, {{kPariA, 3}}},
      {S::kDelete, 3, nullptr, RV_OK, {{kPariA, 0}, {kPariB, 2}}}}},
    {"CloudIdChanges",
     {{S::kAdd, 1, "001B0A0B0C0D", RV_OK, {{kPariA, 1}}},
      {S::kAdd, 2, "001D01020304", RV_OK, {{kPariB, 2}}},
      {S::kCloud, 1, "001FCAFEBABE", RV_OK, {{kPariA, 0}, {kPariC, 1}, {kPariB, 2}}},
      {S::kCloud, 2, "001CCAFEBABE", RV_OK, {{kPariC, 1}, {kPariB, 0}}},
      {S::kCloud, 2, "001FCAFEBABE", RV_CVN_CONNECT_CLOUD_ID_IN_USE, {{kPariC, 1}}},
      {S::kCloud, 1, "001ACAFEBABE", RV_CVN_CONNECT_CLOUD_ID_INVALID, {{kPariC, 1}}},
      {S::kCloud, 1, "001B0A0B0C0D", RV_OK, {{kPariA, 1}, {kPariC, 2}}},
      {S::kCloud, 1, "001EZZZZZZZZ", RV_OK, {{kPariA, 0}, {kPariC, 2}}},
      {S::kCloud, 2, "", RV_OK, {{kPariC, 0}}},
      {S::kReload, 0, nullptr, RV_OK, {{kPariA, 0}, {kPariB, 0}, {kPariC, 0}}}}},
    {"AllZeroPari",
     {{S::kAdd, 1, "", RV_OK, {{kPariZero, 0}}},
      {S::kAdd, 2, "001EZZZZZZZZ", RV_OK, {{kPariZero, 0}, {kPariNone, 0}}},
      {S::kAdd, 3, "001B00000000", RV_OK, {{kPariZero, 3}}},
      {S::kAdd, 4, "001Eabcdef01", RV_OK, {{kPariLower, 4}, {kPariZero, 3}}},
      {S::kReload, 0, nullptr, RV_OK, {{kPariLower, 4}, {kPariZero, 3}}},
      {S::kDelete, 3, nullptr, RV_OK, {{kPariZero, 0}, {kPariLower, 4}}}}},
    // A client that empties the cloud id by its first byte leaves the old digits behind
    // the terminator: the site has no cloud id and no PARI any more.
    {"ClearedInPlace",
     {{S::kAdd, 1, "001B0A0B0C0D", RV_OK, {{kPariA, 1}}},
      {S::kClearInPlace, 1, nullptr, RV_OK, {{kPariA, 0}}},
      {S::kAdd, 2, "001C0A0B0C0D", RV_OK, {{kPariA, 2}}},
      {S::kReload, 0, nullptr, RV_OK, {{kPariA, 2}}}}},
    {"LoadReplacesTheTable",
     {{S::kAdd, 1, "001B0A0B0C0D", RV_OK, {{kPariA, 1}}},
      {S::kAdd, 2, "001D01020304", RV_OK, {{kPariB, 2}}},
      {S::kSave, 0, nullptr, RV_OK, {{kPariA, 1}, {kPariB, 2}}},
      {S::kAdd, 3, "001B00000000", RV_OK, {{kPariZero, 3}}},
      {S::kCloud, 1, "001FCAFEBABE", RV_OK, {{kPariA, 0}, {kPariC, 1}}},
      {S::kLoad, 0, nullptr, RV_OK, {{kPariA, 1}, {kPariB, 2}, {kPariZero, 0}, {kPariC, 0}}},
      {S::kDelete, 2, nullptr, RV_OK, {{kPariB, 0}}},
      {S::kReload, 0, nullptr, RV_OK, {{kPariA, 1}, {kPariB, 0}}}}},
    {"ConsoleWords",
     {{S::kConsoleAdd, 1, "001C0A0B0C0D", RV_OK, {{kPariA, 1}}},
      {S::kConsolePw, 1, nullptr, RV_OK, {{kPariA, 1}}},
      {S::kConsoleAdd, 2, "001B0A0B0C0D", RV_OK, {{kPariA, 1}}},
      {S::kConsoleDel, 1, nullptr, RV_OK, {{kPariA, 2}}}}},
    {"FullTable",
     {{S::kFill, 0, nullptr, RV_OK, {{kPariZero, 1}, {0x25, 185}, {100, 500}, {101, 0}}},
      {S::kAdd, 0, "001FFFFFFFFF", RV_CVN_CONNECT_TABLE_FULL, {{kPariNone, 0}}},
      {S::kDelete, 185, nullptr, RV_OK, {{0x25, 186}}},
      {S::kAdd, 185, "001B00000025", RV_OK, {{0x25, 185}}},
      {S::kDelete, 1, nullptr, RV_OK, {{kPariZero, 2}}},
      {S::kReload, 0, nullptr, RV_OK, {{kPariZero, 2}, {0x25, 185}, {100, 500}}}}},
};

// Test names and failures show the case by its name.
void PrintTo(const PariCase& c, std::ostream* os) { *os << c.name; }

// The most significant byte goes first, in the order of the cloud id's digits: 0x0A0B0C0D becomes
// 0A 0B 0C 0D.
void pari_bytes(uint32_t pari, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(pari >> (24 - 8 * i));
}

// Runs one sequence from kPariCases per test on its own store, with a helper that performs a step
// and one that compares the index with the walk.
class CvnPariTest : public SitesFixture, public testing::WithParamInterface<PariCase> {
 protected:
  // An ASSERT in here leaves just this function, so the caller has to test for a fatal failure
  // before going on.
  void run(const PariStep& s) {
    switch (s.kind) {
      case S::kAdd: {
        QcnfCvnConnect_t c = next_site(s.cloud);
        EXPECT_EQ(qcnf_add_cvn_connect(&c, test_origin()), s.rv);
        // A refused add gets no id, so there is nothing to compare.
        if (s.rv == RV_OK) {
          EXPECT_EQ(c.id, s.id);
        }
        break;
      }
      case S::kCloud:
        EXPECT_EQ(change(s.id, [&](auto& c) { set(c.cloudid, s.cloud); }), s.rv);
        break;
      case S::kClearInPlace:
        EXPECT_EQ(change(s.id, [](auto& c) { c.cloudid[0] = '\0'; }), RV_OK);
        break;
      case S::kDelete:
        EXPECT_EQ(qcnf_del_cvn_connect(s.id, test_origin()), RV_OK);
        break;
      case S::kSave:
        // Marking first makes the flush write the file even when the steps before left nothing to
        // save; the 1 confirms that it did.
        qcnf_mark_changed();
        EXPECT_EQ(qcnf_flush_config_file(), 1);
        break;
      case S::kLoad: {
        // The load is called directly and replaces the table under the lock. The braces of this
        // case release it before check() starts its lookups.
        QcnfLock lock;
        ASSERT_TRUE(qcnf_core_load(path_.c_str()));
        break;
      }
      case S::kReload:
        save_and_reload();
        break;
      case S::kFill:
        // Starts behind the number of sites, which equals the lowest free id as long as the table
        // has no gaps. FullTable runs this step first, on an empty table.
        for (int id = qcnf_get_num_cvn_connect() + 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
          char cloud[13];
          // Five ids in a row share a PARI and differ in the letter B to F, so their cloud ids
          // stay unique. Id 185 gives 185 / 5 = 37 = 0x25 and letter B, thus 001B00000025; id 186
          // gives 001C00000025 and takes over when 185 is deleted.
          snprintf(cloud, sizeof cloud, "001%c%08X", 'B' + id % 5, id / 5);
          QcnfCvnConnect_t c = next_site(cloud);
          ASSERT_EQ(qcnf_add_cvn_connect(&c, test_origin()), RV_OK) << cloud;
        }
        break;
      case S::kConsoleAdd:
        EXPECT_NE(qcnf_console({"test", "cvn", "add", s.cloud, "admin", "secret", "1"})
                      .find("qcnf test: site " + std::to_string(s.id)),
                  std::string::npos);
        break;
      case S::kConsolePw:
      case S::kConsoleDel: {
        // Both words share the form "test cvn <word> <id>"; the password change just needs the new
        // password behind it.
        std::vector<std::string> words = {"test", "cvn", s.kind == S::kConsolePw ? "pw" : "del",
                                          std::to_string(s.id)};
        if (s.kind == S::kConsolePw) words.push_back("other");
        EXPECT_NE(qcnf_console(words).find("qcnf test: result 0"), std::string::npos);
        break;
      }
    }
  }

  // The PARIs the step names find their sites with the stored record, and every PARI of
  // a stored cloud id finds what the walk over all slots finds.
  void check(const PariStep& s) {
    std::vector<uint32_t> probes;
    for (const auto& [pari, id] : s.ids) {
      SCOPED_TRACE(testing::Message() << "PARI " << std::hex << pari);
      // The named PARIs are compared with the walk as well, including those expected to find
      // nothing.
      probes.push_back(pari);
      uint8_t p[4];
      pari_bytes(pari, p);
      QcnfCvnConnect_t got{};
      const CnfRetValue rv = qcnf_get_cvn_connect_by_dect_pari(&got, p);
      if (id == 0) {
        EXPECT_EQ(rv, RV_NOT_FOUND) << "found site " << got.id;
        continue;
      }
      ASSERT_EQ(rv, RV_OK);
      EXPECT_EQ(got.id, id);
      // The whole record is compared, since an index could lead to the right id and still hand out
      // stale contents.
      EXPECT_TRUE(same(got, stored(id)));
    }
    std::vector<QcnfCvnConnect_t> all(QCNF_MAX_CVN_CONNECT);
    const int n = qcnf_get_cvn_connect(all.data(), 1, QCNF_MAX_CVN_CONNECT);
    // The copies are packed without the free slots, so i is a position in the array and not a site
    // id.
    for (int i = 0; i < n; ++i) {
      char* end = nullptr;
      // Skips "001" and the class letter.
      const char* digits = all[i].cloudid + 4;
      const unsigned long pari = strtoul(digits, &end, 16);
      // All eight digits have to be hexadecimal: for "ZZZZZZZZ" strtoul stops at the first one and
      // the site adds no probe. Old digits behind an emptied cloud id may add one, which does no
      // harm because the walk decides what is expected.
      if (end == digits + 8) probes.push_back(static_cast<uint32_t>(pari));
    }
    // std::unique removes just neighbouring duplicates, hence the sort. After the fill the 500
    // sites have 101 different PARIs, 0 to 100.
    std::sort(probes.begin(), probes.end());
    probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
    for (uint32_t pari : probes) {
      uint8_t p[4];
      pari_bytes(pari, p);
      QcnfCvnConnect_t got{}, walked{};
      // The walk is the reference: it returns the id of the site it found, or 0 for none, and
      // fills in the record.
      const int expected = qcnf_cvn_pari_walk(p, &walked);
      const CnfRetValue rv = qcnf_get_cvn_connect_by_dect_pari(&got, p);
      EXPECT_EQ(rv == RV_OK ? got.id : 0, expected) << "PARI " << std::hex << pari;
      if (expected != 0) {
        EXPECT_TRUE(same(got, walked));
      }
    }
  }

 private:
  // A valid site of its own hosts with this cloud id.
  QcnfCvnConnect_t next_site(const char* cloud) {
    // Every call gets a new host, even after a refused add or a delete, so the domain checks
    // cannot interfere with what a step says about cloud ids.
    QcnfCvnConnect_t c = site("h" + std::to_string(++hosts_) + ".example");
    set(c.cloudid, cloud);
    return c;
  }
  int hosts_ = 0;
};

TEST_P(CvnPariTest, IndexAnswersAsTheWalkAfterEveryWrite) {
  const std::vector<PariStep>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    // A failed write makes the later expectations meaningless, so the sequence ends here;
    // differences found by check() are reported and the steps go on.
    ASSERT_NO_FATAL_FAILURE(run(steps[i]));
    check(steps[i]);
  }
}
// Each sequence becomes a test of its own, named after its case instead of a number.
INSTANTIATE_TEST_SUITE_P(Sequences, CvnPariTest, testing::ValuesIn(kPariCases),
                         [](const testing::TestParamInfo<PariCase>& p) { return p.param.name; });

}  // namespace
