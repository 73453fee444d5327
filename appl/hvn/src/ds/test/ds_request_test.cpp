// The builders of DS's site requests: what each puts into its request, which arguments
// build nothing, the deletions noted as DS's own, and the period of such a note, which
// starts when the request leaves for the site.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ds_test_env.h"
#include "hvn_settings.h"
#include "qacl.h"
#include "qacl_signal.h"

using namespace dstest;

namespace {

using DsRequest = DsStarted;

// Takes the next signal DS sent to the site side. Numbers from QACL_SIGNAL_RES_FIRST on are not
// requests and are passed over. It comes back empty when no request is there, which the tests use
// to show that nothing was sent and to end a loop.
Sig next_request() {
  return inbox().take_if(
      qacl_queue, [](const void* s) { return dossSignalNo(s) < QACL_SIGNAL_RES_FIRST; }, 0);
}

bool present(const uint8_t* p, int bit) { return Qacl::is_present(p, bit); }

// Only uid and uidSec are marked present. The relation type and PPN are filled without their bits,
// yet the trace line still shows them, as "->(F.00012)" for Fixed and 12.
QaclPPUserType_t user(uint16_t uid, uint16_t uidSec) {
  QaclPPUserType_t u{};
  u.uid = uid;
  u.uidSec = uidSec;
  u.relType = QaclRelationType_t::Fixed;
  u.ppn = 12;
  Qacl::set_present(u.present, QaclPPUserType_t::BIT_uid);
  Qacl::set_present(u.present, QaclPPUserType_t::BIT_uidSec);
  return u;
}

// The counterpart for a device: the relation is Dynamic to uid 7, traced as "->(D.00007)", and
// again only the two ids are marked present.
QaclPPDevType_t device(uint32_t ppn, uint32_t ppnSec) {
  QaclPPDevType_t d{};
  d.ppn = ppn;
  d.ppnSec = ppnSec;
  d.uid = 7;
  d.relType = QaclRelationType_t::Dynamic;
  Qacl::set_present(d.present, QaclPPDevType_t::BIT_ppn);
  Qacl::set_present(d.present, QaclPPDevType_t::BIT_ppnSec);
  return d;
}

// One builder call: whether it builds, the request's number and head, a check of its
// fields and its trace line.
struct Case {
  const char* name;
  // Returns whether a request was built. It is run with the data lock held.
  std::function<bool()> build;
  uint32_t signo;  // 0: nothing may be built
  // May be null when the head and the trace line say enough.
  std::function<void(const Sig&)> check;
  // Needed whenever signo is not 0, since it is then counted in the log; null otherwise.
  const char* line;
};

TEST_F(DsRequest, EachBuilderFillsItsFieldsOrBuildsNothing) {
  ScopedLevel level(SPY_NORMAL);
  const QaclPPUserType_t u = user(3, 33);
  // The "set a device" case passes PPN 8 beside this record, which holds 4. The argument wins: 8
  // goes out, while the secondary id 44 is taken from the record.
  const QaclPPDevType_t d = device(4, 44);
  QaclConferenceRoomType_t room{};
  room.id = 5;
  room.idSec = 55;
  Qacl::set_present(room.present, QaclConferenceRoomType_t::BIT_id);
  Qacl::set_present(room.present, QaclConferenceRoomType_t::BIT_idSec);
  const Case cases[] = {
      {"user page", [] { return dsQacl_sendGetPPUserPage(6, 0x80010001, 1, false); },
       QACL_GETPPUSER_REQ,
       [](const Sig& s) {
         // A page names its first id and a limit of 5 records; the trace adds the limit as "(next
         // 5)".
         const auto& r = as<QaclGetPPUserRequest_t>(s);
         EXPECT_EQ(r.uid, 6);
         EXPECT_EQ(r.maxRecords, 5);
         EXPECT_TRUE(present(r.present, QaclGetPPUserRequest_t::BIT_maxRecords));
       },
       "QACL_GETPPUSER_REQ  UID[00006]  (next 5)"},
      {"one user", [] { return dsQacl_sendGetPPUserPage(6, 0x80010001, 1, true); },
       QACL_GETPPUSER_REQ,
       [](const Sig& s) {
         // For a single record the limit is left absent rather than set to 1, and "(next 5)"
         // disappears from the trace.
         EXPECT_FALSE(present(as<QaclGetPPUserRequest_t>(s).present,
                              QaclGetPPUserRequest_t::BIT_maxRecords));
       },
       "QACL_GETPPUSER_REQ  UID[00006]"},
      {"user page beyond 50000", [] { return dsQacl_sendGetPPUserPage(50001, 1, 1, false); }, 0,
       nullptr, nullptr},
      {"device page of site 501", [] { return dsQacl_sendGetPPDevPage(1, 1, 501, false); }, 0,
       nullptr, nullptr},
      {"room page", [] { return dsQacl_sendGetConferenceRoomPage(0, 1, false); },
       QACL_GETCONFERENCEROOM_REQ,
       [](const Sig& s) {
         // A page of rooms may start at 0, so the id has to be marked present even though its
         // value is zero. The limit here is 10, against 5 for users.
         const auto& r = as<QaclGetConferenceRoomRequest_t>(s);
         EXPECT_EQ(r.id, 0);
         EXPECT_EQ(r.maxRecords, 10);
         EXPECT_TRUE(present(r.present, QaclGetConferenceRoomRequest_t::BIT_id));
       },
       "QACL_GETCONFERENCEROOM_REQ  CRID[00000]  (next 10)"},
      {"by IPEI", [] { return dsQacl_sendGetPPDevByIPEIReq("00077 0000001 7", 9, 1); },
       QACL_GETPPDEVBYIPEI_REQ,
       [](const Sig& s) {
         // The IPEI goes out exactly as given. Its last digit is 7, although the twelve digits
         // before it give 9, so the builder does not depend on the check digit.
         EXPECT_STREQ(as<QaclGetPPDevByIPEIRequest_t>(s).ipei, "00077 0000001 7");
       },
       "QACL_GETPPDEVBYIPEI_REQ  IPEI['00077 0000001 7']"},
      {"by IPEI without one", [] { return dsQacl_sendGetPPDevByIPEIReq("", 9, 1); }, 0, nullptr,
       nullptr},
      {"delete a user by number", [] { return dsQacl_sendDeletePPUserByNumberReq("4711", 9, 1); },
       QACL_DELETEPPUSER_REQ,
       [](const Sig& s) {
         // The number alone names the user, so uid must be absent.
         const auto& r = as<QaclDeletePPUserRequest_t>(s);
         EXPECT_STREQ(r.num, "4711");
         EXPECT_FALSE(present(r.present, QaclDeletePPUserRequest_t::BIT_uid));
       },
       "QACL_DELETEPPUSR_REQ  NUM['4711']"},
      {"set ppnSec", [] { return dsQacl_sendSetPPNSecReq(4, 44, 9, 1); }, QACL_SETPPDEV_REQ,
       [](const Sig& s) {
         // Carries the two ids and nothing else of the device: an IPEI marked present would turn
         // this into a change of more than ppnSec.
         const auto& r = as<QaclSetPPDevRequest_t>(s);
         EXPECT_EQ(r.pp.ppn, 4u);
         EXPECT_EQ(r.pp.ppnSec, 44u);
         EXPECT_FALSE(present(r.pp.present, QaclPPDevType_t::BIT_ipei));
       },
       "QACL_SETPPDEV_REQ(set ppnSec)  PPN[00004]  secPPN[00044]"},
      {"set a device", [&] { return dsQacl_sendSetPPDevReq(8, &d, 9, 1); }, QACL_SETPPDEV_REQ,
       [](const Sig& s) { EXPECT_EQ(as<QaclSetPPDevRequest_t>(s).pp.ppn, 8u); },
       "QACL_SETPPDEV_REQ  PPN[00008]  secPPN[00044] ->(D.00007)"},
      {"set both secondary ids", [] { return dsQacl_sendSetUIDSecPPNSecReq(3, 33, 4, 44, 9, 1); },
       QACL_SETPP_REQ,
       [](const Sig& s) {
         // Writes both secondary ids in one request. No deletion flag may be present, as the same
         // request type is also used to delete.
         const auto& r = as<QaclSetPPRequest_t>(s);
         EXPECT_EQ(r.user.uidSec, 33);
         EXPECT_EQ(r.pp.ppnSec, 44u);
         EXPECT_FALSE(present(r.present, QaclSetPPRequest_t::BIT_deletedUser));
       },
       "QACL_SETPP_REQ(set uidSec ppnSec)  UID[00003]  secUID[00033]   PPN[00004]  secPPN[00044]"},
      {"SetPP of both",
       [&] { return dsQacl_sendSetPPReq(17, &u, &d, true, true, false, true, 1, 9); },
       QACL_SETPP_REQ,
       [](const Sig& s) {
         // This builder takes the site before the reference, 1 and then 9, while most of the
         // others here take them the other way round. The deletion is asked for the device only,
         // so the trace has "delete" before the PPN and not before the UID.
         const auto& r = as<QaclSetPPRequest_t>(s);
         EXPECT_TRUE(present(r.present, QaclSetPPRequest_t::BIT_deletedDev));
         EXPECT_FALSE(present(r.present, QaclSetPPRequest_t::BIT_deletedUser));
       },
       "QACL_SETPP_REQ#17  UID[00003]  secUID[00033] ->(F.00012)  delete PPN[00004]  "
       "secPPN[00044] ->(D.00007)"},
      {"create a room", [&] { return dsQacl_sendCreateConferenceRoomReq(&room, 9, 1); },
       QACL_CREATECONFERENCEROOM_REQ,
       [](const Sig& s) {
         // With the id absent, the trace shows the secondary id as the CRID: 55.
         const auto& r = as<QaclCreateConferenceRoomRequest_t>(s);
         EXPECT_FALSE(present(r.room.present, QaclConferenceRoomType_t::BIT_id));  // its choice
         EXPECT_EQ(r.room.idSec, 55);
       },
       "QACL_CREATECONFERENCEROOM_REQ  CRID[00055]"},
      {"room idSec", [] { return dsQacl_sendSetConferenceRoomIdSecReq(5, 55, 9, 1); },
       QACL_SETCONFERENCEROOM_REQ, nullptr,
       "QACL_SETCONFERENCEROOM_REQ  CRID[00005]  secCRID[00055]"},
      {"room id 600", [] { return dsQacl_sendDeleteConferenceRoomReq(600, 9, 1, ""); }, 0, nullptr,
       nullptr},
      {"client info without a text", [] { return dsQacl_sendClientInfoReq(1, "", 9); }, 0, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of the trace line below is per case, so lines of earlier cases must go.
    hvn_test_log::clear();
    bool built = false;
    {
      DsDataLock lock;
      built = c.build();
      dsDB_setOutstanding(1, false);  // each case finds the site idle
    }
    Sig s = next_request();
    EXPECT_EQ(built, c.signo != 0);
    if (c.signo == 0) {
      // A refused call must also leave no request behind, besides returning false.
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    const auto& h = as<QaclRequestHeader_t>(s);
    // The head is the same for all cases that build: site 1, DS's queue for the answer and DS as
    // the sender. This also shows that each call passed site and reference in the order its
    // builder expects.
    EXPECT_EQ(h.signo, c.signo);
    EXPECT_EQ(h.cvn_id, 1);
    EXPECT_EQ(h.reply_queue, ds_queue);
    EXPECT_STREQ(h.sender_name, "DS");
    if (c.check) c.check(s);
    EXPECT_EQ(count_log(c.line), 1) << c.line;
  }
}

// A note needs the id the record has at the site. Deletions without one, such as that by number,
// are still sent but leave no note.
TEST_F(DsRequest, DeletionsAreNotedAsOwnOnlyWithTheirLocalId) {
  const QaclPPUserType_t u = user(3, 33);
  // The field keeps its value 3 and only the presence bit is cleared, so the step shows that the
  // bit decides and not the value.
  QaclPPUserType_t noUid = u;
  Qacl::clear_present(noUid.present, QaclPPUserType_t::BIT_uid);
  struct Step {
    const char* name;
    std::function<bool()> build;
    // What must be found afterwards under user id 3 and device id 4 at site 2.
    bool user, device;  // noted
  };
  const Step steps[] = {
      {"SetPP deleting a user without a record",
       [] { return dsQacl_sendSetPPReq(1, nullptr, nullptr, true, false, true, false, 2, 9); },
       false, false},
      {"SetPP deleting a user whose uid is absent",
       [&] { return dsQacl_sendSetPPReq(1, &noUid, nullptr, true, false, true, false, 2, 9); },
       false, false},
      {"SetPP deleting a user",
       [&] { return dsQacl_sendSetPPReq(1, &u, nullptr, true, false, true, false, 2, 9); }, true,
       false},
      {"delete by number", [] { return dsQacl_sendDeletePPUserByNumberReq("4711", 9, 2); }, false,
       false},
      {"delete a user", [] { return dsQacl_sendDeletePPUserReq(3, 9, 2, nullptr); }, true, false},
      {"delete a device", [] { return dsQacl_sendDeletePPDevReq(4, 9, 2, nullptr); }, false, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    DsDataLock lock;
    // A note left by the step before would make this one pass or fail wrongly.
    dsDB_removeSelfDeletedOfSite(2);
    EXPECT_TRUE(st.build());  // sent all the same
    EXPECT_EQ(dsDB_findSelfDeleted(DsSelfDeleted::users, 2, 3), st.user);
    EXPECT_EQ(dsDB_findSelfDeleted(DsSelfDeleted::devices, 2, 4), st.device);
    dsDB_setOutstanding(2, false);
  }
}

// Follows one deletion from the queue to the end of its note. The clock is moved by hand, and each
// ds_test_tick() gives DS the chance to drop notes whose period has passed.
TEST_F(DsRequest, AnOwnDeletionsPeriodStartsWhenItsRequestLeaves) {
  const auto keep = static_cast<uint64_t>(kDsSelfDelKeep.ms());
  {
    DsDataLock lock;
    // With a request marked as in flight, the next ones for the site are queued instead of sent.
    // No real request stands behind the mark, so no answer will clear it and the test does so
    // itself further down.
    dsDB_setOutstanding(3, true);  // a request of the site is in flight
    ASSERT_TRUE(dsQacl_sendDeletePPDevReq(4, dsDB_recordAppRef(3, 3, 4), 3,
                                          "HVN: unbound devices are always deleted"));
    ASSERT_EQ(dsDB_queued(3), 2u);  // the deletion and its ClientInfo wait
  }
  now_ms += keep + 1000;  // the queue held them longer than a note lasts
  ds_test_tick();
  {
    DsDataLock lock;
    // The note is still there though more than its period has gone by, because the deletion has
    // not left yet.
    EXPECT_TRUE(dsDB_findSelfDeleted(DsSelfDeleted::devices, 3, 4));
    dsDB_setOutstanding(3, false);
    dsQacl_sendNextRequest(3);  // the deletion leaves now
  }
  Sig sent = next_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(dossSignalNo(sent.get()), QACL_DELETEPPDEV_REQ);
  // Its answer; the info text follows with the same reference.
  const int32_t ref = as<QaclRequestHeader_t>(sent).app_ref;
  // Plays the site's answer. The ClientInfo is still queued behind the deletion and leaves once DS
  // has handled this response, which settles() waits for.
  dossSendSignal(ds_queue,
                 Qacl::alloc_response(QACL_DELETEPPDEV_REQ, 3, ref, QaclErrCodeType_t::ENone));
  settles();
  Sig info = next_request();
  ASSERT_TRUE(info);
  EXPECT_EQ(dossSignalNo(info.get()), QACL_CLIENTINFO_REQ);
  EXPECT_EQ(as<QaclRequestHeader_t>(info).app_ref, ref);
  EXPECT_STREQ(as<QaclClientInfoRequest_t>(info).info, "HVN: unbound devices are always deleted");
  dossSendSignal(ds_queue,
                 Qacl::alloc_response(QACL_CLIENTINFO_REQ, 3, ref, QaclErrCodeType_t::ENone));
  settles();
  // The limit itself still counts as within the period. If the deletion left at T, the note is
  // found at T + keep and gone at T + keep + 1001, after the next step of the clock.
  now_ms += keep;  // its whole period after leaving: kept
  ds_test_tick();
  {
    DsDataLock lock;
    EXPECT_TRUE(dsDB_findSelfDeleted(DsSelfDeleted::devices, 3, 4));
  }
  now_ms += 1001;
  ds_test_tick();
  DsDataLock lock;
  EXPECT_FALSE(dsDB_findSelfDeleted(DsSelfDeleted::devices, 3, 4));
}

TEST_F(DsRequest, TheFormsForSeveralSitesSendOnePerSiteUpToTheEnd) {
  // 501 is beyond the range of sites, and 7 stands behind it to show that such an entry ends the
  // list and is not merely skipped.
  const int32_t sites[] = {4, 2, 501, 7, 0};
  {
    DsDataLock lock;
    EXPECT_EQ(dsQacl_sendGetPPUserByNumberReqAtSites("4711", 9, sites), 2);
  }
  std::vector<int32_t> got;
  while (Sig s = next_request()) got.push_back(as<QaclRequestHeader_t>(s).cvn_id);
  // The order is that of the list, 4 before 2, not ascending.
  EXPECT_EQ(got, (std::vector<int32_t>{4, 2}));  // 501 ends the list
}

}  // namespace

namespace {

// The key of a device does not go to sites over plain TCP ("-raw"); the first request that
// leaves it out says so once for its site.
TEST_F(DsRequest, ADevicesKeyIsLeftOutOverPlainTcpWithOneLinePerSite) {
  // The steps capture this record by reference, so the same key is offered to both builders and in
  // both passes.
  QaclPPDevType_t d = device(4, 44);
  strcpy(d.uak, "00112233445566778899AABBCCDDEEFF");
  // Both the text and its bit are set, as the checks below look at each of them.
  Qacl::set_present(d.present, QaclPPDevType_t::BIT_uak);
  const char* kLine = "device keys are not sent over plain TCP";
  struct Step {
    std::function<bool()> build;
    int64_t site;
  };
  // Site 1 is used twice, through different builders, so the once-per-site rule has to hold across
  // them; site 2 then gets a line of its own.
  const Step steps[] = {
      {[&] { return dsQacl_sendSetPPDevReq(4, &d, 9, 1); }, 1},
      {[&] { return dsQacl_sendSetPPReq(1, nullptr, &d, false, true, false, false, 1, 9); }, 1},
      {[&] { return dsQacl_sendSetPPDevReq(4, &d, 9, 2); }, 2},
  };
  // TLS comes first on purpose: the log is not cleared between the passes, so the count of 0 would
  // fail after the plain TCP pass.
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    for (const Step& st : steps) {
      {
        DsDataLock lock;
        dsDB.tls = tls;
        ASSERT_TRUE(st.build());
        // Otherwise the next request for the same site would wait in the queue and next_request()
        // would find nothing.
        dsDB_setOutstanding(st.site, false);
      }
      Sig s = next_request();
      ASSERT_TRUE(s);
      // The two builders send different request types, so the signal number has to pick the type
      // before the device in it is read.
      const QaclPPDevType_t& pp = dossSignalNo(s.get()) == QACL_SETPP_REQ
                                      ? as<QaclSetPPRequest_t>(s).pp
                                      : as<QaclSetPPDevRequest_t>(s).pp;
      EXPECT_EQ(present(pp.present, QaclPPDevType_t::BIT_uak), tls);
      // Clearing the bit is not enough: the text itself would still travel in the signal.
      EXPECT_EQ(pp.uak[0] != '\0', tls);
    }
    EXPECT_EQ(count_log(kLine), tls ? 0 : 2);  // sites 1 and 2, once each
  }
  EXPECT_EQ(count_log("CVNID[001]: " + std::string(kLine)), 1);
  // Covers both passes: the key must not show up in the trace of a request that carries it either.
  EXPECT_EQ(count_log("00112233445566778899AABBCCDDEEFF"), 0);
  DsDataLock lock;
  // dsDB is global, so the plain TCP setting would otherwise remain in it after the last pass.
  dsDB.tls = true;
}

}  // namespace
