// The answers and configuration events of the sites: the result check of every code, the
// follow-up requests of the single lookups and of a number the site refused, and events
// that are expected, unreadable or of other kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <type_traits>

#include "ds_pp.h"
#include "ds_test_env.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_pp_set.h"

using namespace dstest;

namespace {

// The expected texts below spell this site number out, as "[6," and "CVNID[006]", so a change here
// needs the same change in those strings.
constexpr int32_t kCvn = 6;

// An answer of the site's current generation with reference ref (site bits added).
template <class T>
T* answer(uint32_t signo, uint32_t ref, QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
  // The generation belongs to the DS task's site object, so it is read on that task. The value is
  // used on the next line, which relies on on_ds_task having run the lambda before it returns.
  uint32_t gen = 0;
  on_ds_task([&] { gen = dsCvn_getSyncObj(kCvn)->generation; });
  // The site and generation bits are ORed in, not replaced, so the caller's ref must leave them
  // zero. The tests pass small ids, with bit 31 or 0x10000000 added for some answers.
  ref |= gen << DS_REF_GEN_SHIFT | static_cast<uint32_t>(kCvn) << DS_REF_SITE_SHIFT;
  // alloc_response takes the number of the request that is answered. Callers here name the answer,
  // so the distance between the two is taken off first; the helper `res` further down passes the
  // request's number directly.
  return reinterpret_cast<T*>(
      Qacl::alloc_response(signo - QACL_REQ_TO_RES, kCvn, static_cast<int32_t>(ref), code));
}

// The requests DS sent, each as {signal number, uid or ppn asked for, low 16 bits of ref,
// bit 31 of ref}.
struct Sent {
  uint32_t signo;
  // Stays -1 for a request kind that sent() does not decode, which is why the expected
  // GETPPUSERBYNUMBER rows have -1 here.
  int32_t id;
  uint32_t low;
  bool counted;
  // Member-wise equality lets whole vectors of requests be compared, so a missing, extra or
  // reordered request fails a test as well as a wrong id.
  bool operator==(const Sent&) const = default;
};
// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Sent.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << Qacl::signo_to_string(s.signo) << "(" << s.id << ", " << s.low << ", " << s.counted << ")";
}
// Takes the waiting requests through pump_requests() and reduces each to a Sent. A later call
// shows just what was sent since, and the loops over cases depend on that: each case has to
// collect its requests, or they would turn up in the next one.
std::vector<Sent> sent() {
  std::vector<Sent> out;
  for (const Sig& s : pump_requests()) {
    // The reference is signed in the message. It is made unsigned first, so that the masks and the
    // test of bit 31 work on plain bits.
    const auto ref = static_cast<uint32_t>(as<QaclRequestHeader_t>(s).app_ref);
    int32_t id = -1;
    switch (dossSignalNo(s.get())) {
      case QACL_GETPP_REQ:
        id = as<QaclGetPPRequest_t>(s).uid;
        break;
      case QACL_GETPPDEV_REQ:
        id = static_cast<int32_t>(as<QaclGetPPDevRequest_t>(s).ppn);
        break;
      default:
        break;
    }
    // Just the low 16 bits and bit 31 are kept, so the expected rows need not know the generation
    // and site bits. An id compared through `low` must fit into 16 bits.
    out.push_back({dossSignalNo(s.get()), id, ref & 0xFFFFu, (ref & 0x80000000u) != 0});
  }
  return out;
}

// Fixture for one connected site whose first requests are already taken. A test builds a signal
// with answer() or by hand, gives it to DS with post(), then reads the effect in two places:
// sent() for the requests DS made because of it, and the test log for its lines.
class DsAnswers : public DsStarted {
 protected:
  void SetUp() override {
    // The store is emptied before the base set-up runs, so that records of an earlier test are not
    // there when DS comes up.
    clear_store();
    DsStarted::SetUp();
    // Connecting makes DS send requests of its own. They are pumped away and the log is cleared
    // last, so that counts and request lists start from nothing.
    connect_quiet(kCvn);
    (void)pump_requests();
    hvn_test_log::clear();
  }
  void TearDown() override {
    // The reverse of SetUp: the base class ends first, and the store is emptied after it, not
    // under a running DS.
    DsStarted::TearDown();
    clear_store();
  }
  // Hands the signal over to the DS queue; callers do not free or touch it afterwards. They check
  // log and requests right after the return, so settles() has to wait until DS has dealt with the
  // signal.
  static void post(void* signal) {
    dossSendSignal(ds_queue, signal);
    settles();
  }
  // DS started again with the site connected and its first requests taken.
  static void restart_ds_quiet() {
    // The log is not cleared here, unlike in SetUp, so a test that counts lines must clear it
    // after the restart.
    stop_ds();
    start_ds();
    connect_quiet(kCvn);
    (void)pump_requests();
  }

  // The site's answer to a SetPP of global user `globUID`: `code` for the field `bad`.
  static void refuse_set_pp(uint32_t globUID, QaclErrCodeType_t code, const char* bad) {
    // The global UID travels in the low bits of the reference, under 0x10000000. That is how DS
    // knows which user was refused: the follow-up request expected for g has g in its own low bits
    // again.
    auto* r = answer<QaclResponseCommon_t>(QACL_SETPP_RES, 0x10000000u | globUID, code);
    strcpy(r->bad, bad);
    // An optional field counts when its presence bit is set; the text alone would not tell DS
    // which field was refused.
    Qacl::set_present(&r->present, QaclResponseCommon_t::BIT_bad);
    post(r);
  }

  // The central user "4711" with `flags`, and DS started again with the site connected: its
  // global UID.
  static uint32_t user_4711_and_ds_again(uint32_t flags) {
    // The record starts with uid 0. The uid returned at the end is read from the same record after
    // the write, so qcnf_set_pp has to fill it in.
    QcnfPp_t pp{};
    strcpy(pp.usr.number, "4711");
    pp.usr.flags = QCNF_PP_IN_USE | flags;
    EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
    // The user is written while DS is running. The restart lets DS begin with the record already
    // in the store.
    restart_ds_quiet();
    return pp.usr.uid;
  }
};

// Calls the check directly with a response on the stack, for codes 0 to 36, with and without
// explaining texts. A code either comes back unchanged or is turned into 6. For example 5 without
// texts returns 5 and logs nothing, 9 without texts returns 9 and logs one line, and 1 returns 6
// without a line.
TEST_F(DsAnswers, EveryResultCodeIsCheckedWithItsLine) {
  struct Logged {
    int code;
    bool needsText;  // logged only when the site explained it
    // The complete line, compared only in the rounds with texts, because it contains them.
    const char* line;
  };
  // The endings differ by code: 6 shows the info text alone although the bad field is present too,
  // 26 adds the length limit, and the other three show info and then the field. 00000007 is the
  // app_ref set below.
  const Logged logged[] = {
      {5, true,
       "[6,00000007]  set pp request failed: a field describing a unique attribute does already "
       "exist: why what"},
      {6, true, "[6,00000007]  set pp request failed: why"},
      {9, false,
       "[6,00000007]  set pp request failed: a field contains invalid data or exceeds a limit: "
       "why what"},
      {14, false, "[6,00000007]  set pp request failed: mandatory field missing: why what"},
      {26, true, "[6,00000007]  set pp request failed: a string too long: why what max=12"},
  };
  // Codes returned as they are without a log line. A code that is neither here nor in the table
  // above, such as 1 or 36, must come back as 6.
  const std::set<int> passed = {0, 8, 15, 17, 18, 28, 29, 30, 32, 35};
  for (int code = 0; code <= 36; ++code) {
    for (bool texts : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "code " << code << (texts ? " with" : " without") << " texts");
      hvn_test_log::clear();
      QaclResponseCommon_t r{};
      r.signo = QACL_SETPP_RES;
      r.cvn_id = kCvn;
      r.app_ref = 7;
      r.errCode = static_cast<QaclErrCodeType_t>(code);
      Qacl::set_present(&r.present, QaclResponseCommon_t::BIT_errCode);
      if (texts) {
        strcpy(r.info, "why");
        strcpy(r.bad, "what");
        r.maxLen = 12;
        for (int b : {QaclResponseCommon_t::BIT_info, QaclResponseCommon_t::BIT_bad,
                      QaclResponseCommon_t::BIT_maxLen})
          Qacl::set_present(&r.present, b);
      }
      // -1 is no expected result, so a check that did not run cannot pass for a code.
      int got = -1;
      on_ds_task([&] { got = dsQacl_checkResponse(r, "set pp request"); });
      const Logged* row = nullptr;
      for (const Logged& l : logged)
        if (l.code == code) row = &l;
      // The condition reads as (row or passed) ? code : 6, since || binds tighter than ?:. Code 8
      // gives 8 through the set, 26 gives 26 through the table.
      EXPECT_EQ(got, row || passed.count(code) ? code : 6);
      // A row that needs no text is expected in both rounds, one that needs it just in the round
      // with texts. Without a row no line may appear, even when the code is turned into 6.
      const bool expectLine = row && (texts || !row->needsText);
      EXPECT_EQ(count_log("set pp request failed"), expectLine ? 1 : 0);
      if (expectLine && texts) {
        EXPECT_EQ(count_log(row->line), 1);
      }
    }
  }
  // No code present is success.
  QaclResponseCommon_t r{};
  // The code is filled in but its presence bit is left clear, which shows that the bit decides and
  // not the value.
  r.errCode = QaclErrCodeType_t::EInval;
  int got = -1;
  on_ds_task([&] { got = dsQacl_checkResponse(r, "set pp request"); });
  EXPECT_EQ(got, 0);
}

// A SetPP the site refused for the number asks for that user and, when its record comes,
// takes it off the site (the key list entry); another bad field, an unknown global user or
// a success asks for nothing.
TEST_F(DsAnswers, ASetPPRefusedForItsNumberAsksTheSiteForThatUser) {
  // The store is emptied in SetUp, so this is its one user and g + 1 in the cases below is a
  // global UID DS cannot find.
  const uint32_t g = user_4711_and_ds_again(0);
  struct Case {
    const char* name;
    QaclErrCodeType_t code;
    const char* bad;
    uint32_t globUID;
    bool asks;
  };
  // Each row after the first changes one thing against it: the field, the user or the code. So
  // EExist, "num" and a known user are needed together for the question to be sent.
  const Case cases[] = {
      {"number refused", QaclErrCodeType_t::EExist, "num", g, true},
      {"another field", QaclErrCodeType_t::EExist, "ipei", g, false},
      {"unknown global user", QaclErrCodeType_t::EExist, "num", g + 1, false},
      {"success", QaclErrCodeType_t::ENone, "num", g, false},
      {"invalid data", QaclErrCodeType_t::EInval, "num", g, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    refuse_set_pp(c.globUID, c.code, c.bad);
    const std::vector<Sent> got = sent();
    // A refused change has its own lines; "nothing changed" is for the polling's answers.
    EXPECT_EQ(count_log("set pp request answered with"), 0);
    if (!c.asks) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Stops the test here if the count is wrong, since the next line indexes the vector.
    ASSERT_EQ(got.size(), 1u);
    // The request carries the refused user's global UID in its low bits and has bit 31 set; its
    // kind is not decoded by sent(), hence -1.
    EXPECT_EQ(got[0], (Sent{QACL_GETPPUSERBYNUMBER_REQ, -1, g, true}));
    // The site's answer by number leads to the full record of its local user.
    auto* u = answer<QaclGetPPUserByNumberResponse_t>(QACL_GETPPUSERBYNUMBER_RES, 0x80000000u | g);
    // The site knows the number under its local uid 9. DS must go on with that uid and not with g,
    // so the next request is a GetPP for 9 with 9 in its low bits and bit 31 clear.
    u->user.uid = 9;
    // Presence is marked on two levels, the uid within the user and the user within the answer.
    Qacl::set_present(u->user.present, QaclPPUserType_t::BIT_uid);
    Qacl::set_present(u->present, QaclGetPPUserByNumberResponse_t::BIT_user);
    post(u);
    EXPECT_EQ(sent(), (std::vector<Sent>{{QACL_GETPP_REQ, 9, 9, false}}));
  }
}

// The user the site holds under the refused number is taken off the site only when it is
// another user: one that names the refused global user itself (DS had not paired it yet,
// after a restart) is paired and kept. Taking it off lost the site's permanent users when
// a second refusal's entry met the user just created again.
TEST_F(DsAnswers, TheSitesUserOfARefusedNumberIsDeletedOnlyWhenItIsAnotherUser) {
  const uint32_t g = user_4711_and_ds_again(PP_USR_HVN_PERMANENT);  // every site holds it
  struct Case {
    const char* name;
    uint32_t uidSec;
    const char* number;
    bool deleted;
  };
  // All rows have the same number, so only the global id in the site's record, uidSec, separates
  // them: equal to g means the refused user itself, 0 or another value means a different user.
  const Case cases[] = {
      {"the refused user itself", g, "4711", false},
      {"a user without global id", 0, "4711", true},
      {"another global user", g + 7, "4711", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh DS for each row. The first row pairs the site's user 9 with g, and a pairing carried
    // over would change what the following rows test.
    restart_ds_quiet();
    refuse_set_pp(g, QaclErrCodeType_t::EExist, "num");
    ASSERT_EQ(sent(), (std::vector<Sent>{{QACL_GETPPUSERBYNUMBER_REQ, -1, g, true}}));
    // The full record is posted straight away, without the answer by number that leads to it in
    // the test above.
    auto* a = answer<QaclGetPPResponse_t>(QACL_GETPP_RES, 0x80000000u | 9);
    QaclPPUserType_t& u = a->ppUserDev.user;
    u.uid = 9;
    u.uidSec = c.uidSec;
    strcpy(u.num, c.number);
    for (int b :
         {QaclPPUserType_t::BIT_uid, QaclPPUserType_t::BIT_uidSec, QaclPPUserType_t::BIT_num})
      Qacl::set_present(u.present, b);
    // Three levels have to be marked here: the fields in the user, the user in the pair, and the
    // pair in the answer.
    Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_user);
    Qacl::set_present(a->present, QaclGetPPResponse_t::BIT_ppUserDev);
    post(a);
    // Counts the SetPP requests that have deletedUser set. Others are passed over, so a SetPP that
    // writes the user to the site does not disturb the result.
    int deletions = 0;
    for (const Sig& sig : pump_requests())
      if (dossSignalNo(sig.get()) == QACL_SETPP_REQ && as<QaclSetPPRequest_t>(sig).deletedUser)
        ++deletions;
    EXPECT_EQ(deletions, c.deleted ? 1 : 0);
  }
}

// An answer with a valid relation leads to a GetPP for the user, uid 12 in the first row. Without
// a relation, or with uid 0 in it, DS asks for the device itself by its ppn 30. A ppn that is
// missing or above the range, 50001, ends in a log line and no request.
TEST_F(DsAnswers, ADeviceFoundByIpeiLeadsToItsUserOrToItself) {
  using D = QaclPPDevType_t;
  struct Case {
    const char* name;
    // Changes a record that already has ppn 30 and the three presence bits set, so a row states
    // just its difference.
    std::function<void(D&)> make;
    std::vector<Sent> want;
    int unreadable;
  };
  const Case cases[] = {
      {"bound",
       [](D& d) {
         d.relType = QaclRelationType_t::Dynamic;
         d.uid = 12;
       },
       {{QACL_GETPP_REQ, 12, 12, false}},
       0},
      {"unbound", [](D&) {}, {{QACL_GETPPDEV_REQ, 30, 0, false}}, 0},
      {"relation without valid uid",
       [](D& d) {
         d.relType = QaclRelationType_t::Fixed;
         d.uid = 0;
       },
       {{QACL_GETPPDEV_REQ, 30, 0, false}},
       0},
      {"ppn out of range", [](D& d) { d.ppn = 50001; }, {}, 1},
      {"ppn missing", [](D& d) { Qacl::clear_present(d.present, D::BIT_ppn); }, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    auto* r = answer<QaclGetPPDevByIPEIResponse_t>(QACL_GETPPDEVBYIPEI_RES, 0);
    r->pp.ppn = 30;
    for (int b : {D::BIT_ppn, D::BIT_relType, D::BIT_uid}) Qacl::set_present(r->pp.present, b);
    // Has to come after the presence bits are set: the last row clears BIT_ppn, which the loop
    // above would otherwise set again.
    c.make(r->pp);
    Qacl::set_present(r->present, QaclGetPPDevByIPEIResponse_t::BIT_pp);
    post(r);
    EXPECT_EQ(sent(), c.want);
    EXPECT_EQ(count_log("ids out of range or missing"), c.unreadable);
  }
}

TEST_F(DsAnswers, AShortAnswerIsLoggedOnceAndFreesTheSite) {
  // A GetPP answer of a head only: nothing of it is read beyond the head.
  auto* r = answer<QaclResponseCommon_t>(QACL_GETPP_RES, 0x80000003u);
  // A full answer was built first to get a valid reference. Its head is copied into a signal that
  // has room for nothing more but keeps the GetPP answer's number, and the full one is freed
  // because it is not posted.
  void* shortened = dossAllocSignal(sizeof(QaclResponseCommon_t), QACL_GETPP_RES);
  memcpy(shortened, r, sizeof(QaclResponseCommon_t));
  dossFreeSignal(r);
  // Marks a request as open, so that the check below can see the answer clear the mark although it
  // could not be used.
  on_ds_task([] { dsDB_setOutstanding(kCvn, true); });
  post(shortened);
  EXPECT_EQ(count_log("get pp request answered with ids out of range or missing"), 1);
  on_ds_task([] { EXPECT_FALSE(dsDB_outstanding(kCvn)); });
  EXPECT_TRUE(sent().empty());
}

// The configuration events: each kind reaches its handling, an event DS expected after its
// own change is skipped once, and unreadable ones are logged and change nothing.
TEST_F(DsAnswers, ConfigurationEventsReachTheirHandlingOrAreSkipped) {
  // The names of the handling functions reach the log as function trace lines, so the level must
  // let those through for the order checks below.
  ScopedLevel level(SPY_FUNC);
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  using E = QaclPPCnfEvent_t;
  // Builds an event for user 3 and device 8, with the parts and deletion flags chosen by the
  // caller. uidSec is filled in without its presence bit.
  auto pp_event = [](bool user, bool dev, bool delUser, bool delDev) {
    auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
    e->common.cvn_id = kCvn;
    if (user) {
      e->user.uid = 3;
      e->user.uidSec = 40;
      strcpy(e->user.num, "777");  // known nowhere: a deletion is bookkeeping only
      Qacl::set_present(e->user.present, U::BIT_num);
      Qacl::set_present(e->user.present, U::BIT_uid);
      Qacl::set_present(e->present, E::BIT_user);
    }
    if (dev) {
      e->pp.ppn = 8;
      Qacl::set_present(e->pp.present, D::BIT_ppn);
      Qacl::set_present(e->present, E::BIT_pp);
    }
    // The flags are marked present even when they are 0, so "not deleted" is stated by the site
    // and not merely left out.
    e->deletedUser = delUser;
    e->deletedDev = delDev;
    Qacl::set_present(e->present, E::BIT_deletedUser);
    Qacl::set_present(e->present, E::BIT_deletedDev);
    return e;
  };
  struct Case {
    const char* name;
    std::function<void*()> make;
    std::vector<const char*> handled;  // the handlings reached, in order
    int unreadable;
    std::vector<Sent> requests = {};  // a changed record is read from the site
  };
  // The two deletion flags choose the handling when both parts are there. Equal flags go to one
  // function for the pair, which for a change then calls the user's and the device's own. With
  // different flags the deletion comes first and the remaining part is synchronised after it.
  const Case cases[] = {
      {"both changed",
       [&] { return pp_event(true, true, false, false); },
       {"dsPp_syncUsrDevFromCVN", "dsPp_syncUsrFromCVN", "dsPp_syncDevFromCVN"},
       0,
       {{QACL_GETPP_REQ, 3, 3, false}, {QACL_GETPPDEV_REQ, 8, 0, false}}},
      {"user changed",
       [&] { return pp_event(true, false, false, false); },
       {"dsPp_syncUsrFromCVN"},
       0,
       {{QACL_GETPP_REQ, 3, 3, false}}},
      {"both deleted",
       [&] { return pp_event(true, true, true, true); },
       {"dsPp_handleDeletedUsrDevByCVN"},
       0},
      {"user deleted, device stays",
       [&] { return pp_event(true, true, true, false); },
       {"dsPp_handleDeletedUsrByCVN", "dsPp_syncDevFromCVN"},
       0,
       {{QACL_GETPPDEV_REQ, 8, 0, false}}},
      {"device deleted, user stays",
       [&] { return pp_event(true, true, false, true); },
       {"dsPp_handleDeletedDevByCVN", "dsPp_syncUsrFromCVN"},
       0,
       {{QACL_GETPP_REQ, 3, 3, false}}},
      {"uid out of range",
       [&] {
         auto* e = pp_event(true, true, false, false);
         e->user.uid = 50001;
         return e;
       },
       {},
       1},
      {"ppnSec out of range",
       [&] {
         auto* e = pp_event(true, true, false, false);
         // pp_event does not mark ppnSec as present, yet the event must be refused: the range
         // check looks at the value itself.
         e->pp.ppnSec = 0x80000000u;
         return e;
       },
       {},
       1},
      {"device event without ppn",
       [] {
         // The device is marked present but its ppn is not, so there is no id to act on.
         auto* e = make<QaclPPDevCnfEvent_t>(QACL_PPDEVCNF_EVT);
         e->common.cvn_id = kCvn;
         Qacl::set_present(e->present, QaclPPDevCnfEvent_t::BIT_pp);
         return e;
       },
       {},
       1},
      {"user event deleted",
       [] {
         auto* e = make<QaclPPUserCnfEvent_t>(QACL_PPUSERCNF_EVT);
         e->common.cvn_id = kCvn;
         e->user.uid = 5;
         Qacl::set_present(e->user.present, U::BIT_uid);
         Qacl::set_present(e->present, QaclPPUserCnfEvent_t::BIT_user);
         e->deleted = 1;
         Qacl::set_present(e->present, QaclPPUserCnfEvent_t::BIT_deleted);
         return e;
       },
       {"dsPp_handleDeletedUsrByCVN"},
       0},
      {"short event",
       [] {
         // Allocated with the size of the common event head alone, under a number whose structure
         // is larger. It has to be recognised by its size, before user or device are read.
         void* e = dossAllocSignal(sizeof(QaclEventCommon_t), QACL_PPCNF_EVT);
         static_cast<QaclEventCommon_t*>(e)->cvn_id = kCvn;
         return e;
       },
       {},
       1},
      {"another kind of event",
       [] {
         // This kind has no configuration handling: it must be ignored without a complaint in the
         // log and without a request.
         auto* e = make<QaclPPStateEvent_t>(QACL_PPSTATE_EVT);
         e->common.cvn_id = kCvn;
         return e;
       },
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    post(c.make());
    // Each function must be found further on in the log than the one before it, which checks the
    // order as well as the presence. Starting at -1 lets the first one stand on the very first
    // line.
    int last = -1;
    for (const char* h : c.handled) {
      const int at = log_index(std::string("  ") + h + "() CVNID[006]");
      EXPECT_GT(at, last) << h;
      last = at;
    }
    if (c.handled.empty()) {
      // The pattern leaves the function name out, so a trace line of any handling for this site
      // would be counted.
      EXPECT_EQ(count_log("() CVNID[006]"), 0);
    }
    EXPECT_EQ(count_log("with ids out of range or missing"), c.unreadable);
    EXPECT_EQ(sent(), c.requests);
  }

  // An event DS expects after its own change is skipped once.
  const uint32_t expected[4] = {1, kCvn, 3, 8};
  on_ds_task([&] { dsDB_expectEvent(expected); });
  hvn_test_log::clear();
  ScopedLevel info(SPY_INFO);
  // The expected event leaves one line with its ids and does not reach the handling. The line
  // shows secUID[00040] although uidSec has no presence bit in the event.
  post(pp_event(true, true, false, false));
  EXPECT_EQ(count_log("dsQacl_handlePPCnf_Event() handling was suppressed -> skipped: CVNID[006]  "
                      "locPPN[00008]  secPPN[00000]  IPEI['']  locUID[00003]  secUID[00040]"),
            1);
  EXPECT_EQ(count_log("dsPp_syncUsrDevFromCVN"), 0);
  // The same event again. The first one used up the expectation, so this one is handled as a
  // change made by the site.
  post(pp_event(true, true, false, false));
  EXPECT_EQ(count_log("dsPp_syncUsrDevFromCVN"), 1);
  (void)sent();
}

// All fields are filled once and the rows vary the presence bits alone, so a field printed without
// its bit would show up in the shorter rows.
TEST(DsSummaries, UserAndDeviceSummariesShowWhatIsPresentAndNeverTheConfigurationText) {
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  U u{};
  u.uid = 3;
  u.uidSec = 40;
  strcpy(u.num, "100");
  strcpy(u.name, "Anna");
  u.relType = QaclRelationType_t::Dynamic;
  // The relation is printed from relType's bit: "->(D.00008)" is expected although the row does
  // not mark ppn, and likewise "->(F.00003)" for the device without its uid bit.
  u.ppn = 8;
  u.permanent = 1;
  u.timeStamp = 5;
  u.timeStampAdmin = 6;
  u.timeStampRelation = 7;
  // 13 characters, and the summary may show just that length, as "ppData[13]". The text can hold a
  // password, so the search for "secret" below guards the log against it.
  strcpy(u.ppData, "sip.pw=secret");
  D d{};
  d.ppn = 8;
  d.ppnSec = 41;
  strcpy(d.ipei, "00077 0000001 9");
  d.relType = QaclRelationType_t::Fixed;
  d.uid = 3;
  d.s = QaclPPSubscribedType_t::Yes;
  d.timeStampSubscription = 9;
  struct Case {
    const char* name;
    std::vector<int> userBits, devBits;
    const char* user;
    const char* dev;
  };
  const Case cases[] = {
      {"all present",
       {U::BIT_uid, U::BIT_uidSec, U::BIT_num, U::BIT_name, U::BIT_relType, U::BIT_permanent,
        U::BIT_timeStamp, U::BIT_timeStampAdmin, U::BIT_timeStampRelation, U::BIT_ppData},
       {D::BIT_ppn, D::BIT_ppnSec, D::BIT_ipei, D::BIT_relType, D::BIT_s,
        D::BIT_timeStampSubscription},
       " USR: { l/gUID[00003/00040] NUM['100'] \"Anna\" ->(D.00008) -permanent- T:5 TA:6 TRel:7 "
       "ppData[13] }",
       " DEV: { l/gPPN[00008/00041] IPEI['00077 0000001 9'] ->(F.00003) s:3 TSub:9 }"},
      {"local ids only",
       {U::BIT_uid},
       {D::BIT_ppn},
       " USR: { lUID[00003] }",
       " DEV: { lPPN[00008] }"},
      {"global ids only",
       {U::BIT_uidSec},
       {D::BIT_ppnSec},
       " USR: { gUID[00040] }",
       " DEV: { gPPN[00041] }"},
      {"nothing", {}, {}, " USR: { }", " DEV: { }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies, so that the presence bits of one row do not stay set for the next.
    U uc = u;
    D dc = d;
    for (int b : c.userBits) Qacl::set_present(uc.present, b);
    for (int b : c.devBits) Qacl::set_present(dc.present, b);
    char buf[1000];
    dsTrc_usrSummary(buf, sizeof buf, uc);
    EXPECT_STREQ(buf, c.user);
    EXPECT_EQ(strstr(buf, "secret"), nullptr);
    dsTrc_devSummary(buf, sizeof buf, dc);
    EXPECT_STREQ(buf, c.dev);
  }
  // A small buffer is filled and ended, never overrun.
  char small[12];
  for (int b : cases[0].userBits) Qacl::set_present(u.present, b);
  dsTrc_usrSummary(small, sizeof small, u);
  // 11 characters in a buffer of 12: cut off at the end, with the last byte kept for the
  // terminating zero.
  EXPECT_EQ(strlen(small), sizeof small - 1);
}

// The texts the trace lines of requests and answers end with, one row per message kind DS
// sends or reads; a message too short for its structure has none, and one without a row
// says so.
TEST(DsSummaries, RequestsAndAnswersAreSummarisedByWhatTheyCarry) {
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  // Shared parts for the messages below, captured by reference in the fill functions. Fields
  // without a presence bit must not appear in the USR and DEV summaries.
  U user{};
  user.uid = 3;
  strcpy(user.num, "100");
  Qacl::set_present(user.present, U::BIT_uid);
  Qacl::set_present(user.present, U::BIT_num);
  D dev{};
  dev.ppn = 8;
  strcpy(dev.ipei, "00077 0000001 9");
  Qacl::set_present(dev.present, D::BIT_ppn);
  Qacl::set_present(dev.present, D::BIT_ipei);
  QaclConferenceRoomType_t room{};
  room.id = 2;
  strcpy(room.name, "Hall");
  Qacl::set_present(room.present, QaclConferenceRoomType_t::BIT_id);
  Qacl::set_present(room.present, QaclConferenceRoomType_t::BIT_name);
  struct Case {
    const char* name;
    std::function<void*()> make;  // the signal, freed by the test
    const char* want;
  };
  // Wraps a fill function into a maker. The message type is taken from what fill returns, inside
  // decltype and so without running it; every fill must therefore return its typed pointer.
  auto req = [](auto fill) {
    return [fill]() -> void* {
      using T = std::remove_pointer_t<decltype(fill(nullptr))>;
      T* r = qacl_alloc_request<T>(4, 0, nullptr, "DS");
      fill(r);
      return r;
    };
  };
  // The same for answers. They are allocated from the request's number, so that number and the
  // pointer type of fill have to belong together.
  auto res = [](uint32_t requestSigno, auto fill) {
    return [requestSigno, fill]() -> void* {
      using T = std::remove_pointer_t<decltype(fill(nullptr))>;
      auto* r =
          reinterpret_cast<T*>(Qacl::alloc_response(requestSigno, 4, 0, QaclErrCodeType_t::ENone));
      fill(r);
      return r;
    };
  };
  const Case cases[] = {
      {"GetPP", req([](QaclGetPPRequest_t* r) { return r ? (r->uid = 3, r) : r; }), "lUID[00003]"},
      {"GetPPUser page",
       req([](QaclGetPPUserRequest_t* r) { return r ? (r->uid = 1, r->maxRecords = 5, r) : r; }),
       "lUID[00001] max 5"},
      {"GetPPDevByIPEI",
       req([&](QaclGetPPDevByIPEIRequest_t* r) { return r ? (strcpy(r->ipei, dev.ipei), r) : r; }),
       "IPEI['00077 0000001 9']"},
      {"DeletePPUser", req([](QaclDeletePPUserRequest_t* r) {
         return r ? (r->uid = 3, strcpy(r->num, "100"), r) : r;
       }),
       "lUID[00003] NUM['100']"},
      {"SetPP deleting both", req([&](QaclSetPPRequest_t* r) {
         if (!r) return r;
         using T = QaclSetPPRequest_t;
         // With both deletion flags set, each part is introduced by "delete"; the records
         // themselves are printed as in other summaries.
         r->user = user;
         r->pp = dev;
         r->deletedUser = r->deletedDev = 1;
         for (int b : {T::BIT_user, T::BIT_pp, T::BIT_deletedUser, T::BIT_deletedDev})
           Qacl::set_present(r->present, b);
         return r;
       }),
       " delete USR: { lUID[00003] NUM['100'] } delete DEV: { lPPN[00008] IPEI['00077 0000001 "
       "9'] }"},
      {"ClientInfo",
       req([](QaclClientInfoRequest_t* r) { return r ? (strcpy(r->info, "HVN: moved"), r) : r; }),
       "\"HVN: moved\""},
      {"CreateConferenceRoom",
       req([&](QaclCreateConferenceRoomRequest_t* r) { return r ? (r->room = room, r) : r; }),
       " lCRID[00002] 'Hall'"},
      {"Limits", req([](QaclLimitsRequest_t* r) { return r; }), ""},
      {"a request DS does not send", req([](QaclPingRequest_t* r) { return r; }),
       "--interpreter not implemented--"},
      {"GetPPUser answer",
       res(QACL_GETPPUSER_REQ,
           [&](QaclGetPPUserResponse_t* r) {
             // The count decides how many entries are printed. In this list form gUID[00000] is
             // shown although the user has no global id marked.
             if (r) r->user[0] = user, r->user[1] = user, r->user_count = 2;
             return r;
           }),
       " 2 received: { lUID[00003] gUID[00000] NUM['100'] } { lUID[00003] gUID[00000] "
       "NUM['100'] }"},
      {"GetPP answer",
       res(QACL_GETPP_REQ,
           [&](QaclGetPPResponse_t* r) {
             if (!r) return r;
             r->ppUserDev.user = user;
             r->ppUserDev.pp = dev;
             Qacl::set_present(r->ppUserDev.present, QaclPPUserDevType_t::BIT_user);
             Qacl::set_present(r->ppUserDev.present, QaclPPUserDevType_t::BIT_pp);
             Qacl::set_present(r->present, QaclGetPPResponse_t::BIT_ppUserDev);
             return r;
           }),
       " USR: { lUID[00003] NUM['100'] } DEV: { lPPN[00008] IPEI['00077 0000001 9'] }"},
      {"Limits answer",
       res(QACL_LIMITS_REQ,
           [](QaclLimitsResponse_t* r) {
             if (r) r->ppnNum = 1000, r->conferenceRooms = 50, r->records = 5;
             return r;
           }),
       " max pp(01000)   max conf rooms(50)   max request(5)"},
      {"GetSystemName answer",
       res(QACL_GETSYSTEMNAME_REQ,
           [](QaclGetSystemNameResponse_t* r) { return r ? (strcpy(r->name, "Hall"), r) : r; }),
       "name: \"Hall\""},
      {"DeletePPUser answer",
       res(QACL_DELETEPPUSER_REQ, [](QaclDeletePPUserResponse_t* r) { return r; }), ""},
      {"an answer DS does not read", res(QACL_PING_REQ, [](QaclPingResponse_t* r) { return r; }),
       "--interpreter not implemented--"},
      {"a GetPP answer shorter than its structure",
       [] {
         // Has the number of a GetPP answer but the size of the head, so the summary must stay
         // empty and not read a record beyond the signal.
         auto* r = static_cast<QaclResponseCommon_t*>(dossAllocSignalInitAt(
             sizeof(QaclResponseCommon_t), QACL_GETPP_RES, 0, __FILE__, __LINE__));
         r->signo = QACL_GETPP_RES;
         return static_cast<void*>(r);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* sig = c.make();
    char buf[1000];
    // The signal number alone chooses the function, so a row needs no mark saying whether it is a
    // request or an answer.
    const bool request = dossSignalNo(sig) < 0x63E;  // the first answer's signal
    if (request)
      dsTrc_requestSummary(buf, sizeof buf, sig);
    else
      dsTrc_responseSummary(buf, sizeof buf, sig);
    EXPECT_STREQ(buf, c.want);
    // The summaries only read the message, so it still belongs to the test and is freed here for
    // each row.
    dossFreeSignal(sig);
  }
}

}  // namespace
