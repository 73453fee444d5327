// Permanent users at the sites: a user made permanent reaches the active sites that lack it;
// the users a site misses are pushed a few at a time every fourth tick, highest UID first,
// never beyond the site's limit, and each only once until the site has answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ds_map.h"
#include "ds_pp.h"
#include "ds_test_env.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_pp.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

using namespace dstest;

namespace {

constexpr const char* kIpei = "00077 0000001 9";

// A permanent central user `uid` with number "1<uid>", bound to a device when withDevice.
void permanent_user(uint16_t uid, bool withDevice = false) {
  QcnfPp_t pp{};
  pp.usr.uid = uid;
  snprintf(pp.usr.number, sizeof pp.usr.number, "1%03d", uid);
  pp.usr.flags = QCNF_PP_IN_USE | PP_USR_HVN_PERMANENT;
  if (withDevice) {
    pp.usr.rel_type = PP_REL_DYNAMIC;
    pp.usr.ppn = 40;
    pp.dev.uid = uid;
    pp.dev.ppn = 40;
    strcpy(pp.dev.ipei, kIpei);
    pp.dev.flags = QCNF_PP_IN_USE;
    pp.dev.subscr_state = 3;
    pp.dev.rel_type = PP_REL_DYNAMIC;
  }
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK) << uid;
  ASSERT_EQ(pp.usr.uid, uid);
}

// Every request DS posted, in order, none answered.
std::vector<std::string> posted() {
  std::vector<std::string> out;
  while (Sig s = inbox().take_if(
             qacl_queue, [](const void* x) { return dossSignalNo(x) < QACL_SIGNAL_RES_FIRST; }, 0))
    out.push_back(request_summary(s));
  return out;
}

// The site's answer to the SetPP that provided `uid` (kind 1 reference), naming the local
// UID the site gave it when local is not 0.
void answer_provide(int32_t cvn, uint32_t uid, QaclErrCodeType_t code, uint32_t local = 0) {
  uint32_t gen = 0;
  on_ds_task([&] { gen = dsCvn_getSyncObj(cvn)->generation; });
  const uint32_t ref = 1u << 28 | gen << DS_REF_GEN_SHIFT | static_cast<uint32_t>(cvn) << 16 | uid;
  auto* a = reinterpret_cast<QaclSetPPResponse_t*>(
      Qacl::alloc_response(QACL_SETPP_REQ, cvn, static_cast<int32_t>(ref), code));
  if (local) {
    a->user.uid = static_cast<int32_t>(local);
    a->user.uidSec = static_cast<int32_t>(uid);
    Qacl::set_present(a->user.present, QaclPPUserType_t::BIT_uid);
    Qacl::set_present(a->user.present, QaclPPUserType_t::BIT_uidSec);
    Qacl::set_present(a->present, QaclSetPPResponse_t::BIT_user);
  }
  dossSendSignal(ds_queue, a);
  settles();
}

// Four ticks: exactly one of them pushes.
void push_period() {
  for (int i = 0; i < 4; ++i) ds_test_tick();
}

// Answers every request DS posts (the site's queued ones follow), each SetPP of a user in
// `refused` with EExist, all others with success; the requests in the order they came, each
// as `summary` gives it.
std::vector<std::string> answer_all(
    std::vector<uint32_t> refused = {},
    const std::function<std::string(const Sig&)>& summary = request_summary) {
  std::vector<std::string> out;
  while (Sig s = inbox().take_if(
             qacl_queue, [](const void* x) { return dossSignalNo(x) < QACL_SIGNAL_RES_FIRST; }, 0)) {
    const auto& h = *static_cast<const QaclRequestHeader_t*>(s.get());
    const uint32_t uid = static_cast<uint32_t>(h.app_ref) & 0xFFFF;
    const bool no = std::find(refused.begin(), refused.end(), uid) != refused.end();
    dossSendSignal(ds_queue, Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref,
                                                  no ? QaclErrCodeType_t::EExist
                                                     : QaclErrCodeType_t::ENone));
    out.push_back(summary(s));
    settles();
  }
  return out;
}

class DsPermanent : public DsStarted {
 protected:
  void SetUp() override {
    clear_store();
    DsStarted::SetUp();
  }
  void TearDown() override {
    DsStarted::TearDown();
    clear_store();
  }
  // A connected site whose pass waits, with its limit, whose device step has finished and
  // which misses `missed` (in that order).
  void site(int32_t cvn, uint32_t maxUID, std::vector<uint32_t> missed,
            uint32_t signo = DS_CVN_CONN_ACTIVE) {
    connect_quiet(cvn, signo);
    on_ds_task([&] {
      dsCvnSyncObj* o = dsCvn_getSyncObj(cvn);
      o->maxUID = maxUID;
      o->devicesDone = 1;
      o->permanentUsers.clear();
      for (uint32_t uid : missed) o->permanentUsers.append(uid);
    });
  }
  std::vector<uint32_t> missed(int32_t cvn) {
    std::vector<uint32_t> out;
    on_ds_task([&] { out = dsCvn_getSyncObj(cvn)->permanentUsers.ids(); });
    return out;
  }
};

TEST_F(DsPermanent, ProvidingReachesEachActiveSiteThatLacksTheUser) {
  ScopedLevel level(SPY_FUNC);
  site(3, 100, {});
  site(5, 100, {});
  site(7, 100, {}, DS_CVN_CONN_READONLY);
  on_ds_task([] { dsUtl_setMapUID(__FILE__, __LINE__, 12, 5, 9); });  // site 5 holds it
  inbox().drop(qacl_queue);
  hvn_test_log::clear();

  // Created permanent: the store's notice provides it.
  permanent_user(12, true);
  ASSERT_TRUE(wait_log("NTF pp created received"));
  settles();
  // The site chooses the local ids; the secondary ids carry the global ones.
  EXPECT_EQ(posted(), std::vector<std::string>{"3 SetPP U0/12 P0/40"});
  EXPECT_EQ(count_log("unable to provide permanent user to inactive CVNID[007]:  globUID[00012]  "
                      "NUM['1012']  related PPN[00040]"),
            1);

  // Provided again before site 3 answered (another change of the user): no second copy.
  on_ds_task([] { dsPp_providePermanentUser(12); });
  EXPECT_EQ(posted(), std::vector<std::string>{});
  EXPECT_EQ(count_log("permanent user already on its way to CVNID[003]:  globUID[00012]"), 1);

  // The site's answer names its local UID: mapped, so that the next provide sends nothing.
  answer_provide(3, 12, QaclErrCodeType_t::ENone, 21);
  on_ds_task([] { EXPECT_EQ(dsUtl_findMapCvnGlobUID(3, 12).local, 21u); });
  on_ds_task([] { dsPp_providePermanentUser(12); });
  EXPECT_EQ(posted(), std::vector<std::string>{});

  // A user without a device goes without the device part, unbound.
  hvn_test_log::clear();
  permanent_user(13);
  ASSERT_TRUE(wait_log("NTF pp created received"));
  settles();
  EXPECT_EQ(posted(), (std::vector<std::string>{"3 SetPP U0/13~", "5 SetPP U0/13~"}));

  // An unknown user: the major line, nothing sent.
  on_ds_task([] { dsPp_providePermanentUser(44); });
  EXPECT_EQ(posted(), std::vector<std::string>{});
  EXPECT_EQ(count_log("unable to get qcnf pp by globUID[00044]"), 1);
}

TEST_F(DsPermanent, PushingKeepsToTheSiteLimitAndGoesFromTheHighestUID) {
  restart([] {
    for (uint16_t uid : {3, 7, 12}) permanent_user(uid);
  });
  struct Case {
    const char* name;
    std::function<void()> setup;  // on the DS task, after the site is made
    uint32_t maxUID;
    uint32_t signo;
    std::vector<uint32_t> missed;
    std::vector<std::string> requests;
    std::vector<uint32_t> left;  // the missed list after the site took them
  };
  auto maps = [](int users, int devices) {
    return [=] {
      for (int i = 1; i <= users; ++i) dsUtl_setMapUID(__FILE__, __LINE__, 100 + i, 4, i);
      for (int i = 1; i <= devices; ++i) dsUtl_setMapPPN(__FILE__, __LINE__, 100 + i, 4, i);
    };
  };
  const Case cases[] = {
      {"highest first", [] {}, 100, DS_CVN_CONN_ACTIVE, {3, 7, 12},
       {"4 SetPP U0/12~", "4 SetPP U0/7~", "4 SetPP U0/3~"}, {}},
      {"room for 2 of 100: 98 users mapped", maps(98, 40), 100, DS_CVN_CONN_ACTIVE, {3, 7, 12},
       {"4 SetPP U0/12~", "4 SetPP U0/7~"}, {3}},
      {"the device map full", maps(0, 100), 100, DS_CVN_CONN_ACTIVE, {3, 7, 12}, {}, {3, 7, 12}},
      {"maxUID not reported", [] {}, 0, DS_CVN_CONN_ACTIVE, {3, 7, 12}, {}, {3, 7, 12}},
      {"a read-only site", [] {}, 100, DS_CVN_CONN_READONLY, {3, 7, 12}, {}, {3, 7, 12}},
      {"entries out of range are passed over without counting", maps(98, 0), 100,
       DS_CVN_CONN_ACTIVE, {3, 60000, 12, 0}, {"4 SetPP U0/12~", "4 SetPP U0/3~"}, {60000, 0}},
      {"a user unknown centrally counts", maps(98, 0), 100, DS_CVN_CONN_ACTIVE, {3, 7, 44},
       {"4 SetPP U0/7~"}, {3, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ds();
    start_ds();
    site(4, c.maxUID, c.missed, c.signo);
    on_ds_task(c.setup);
    inbox().drop(qacl_queue);
    push_period();
    EXPECT_EQ(answer_all(), c.requests);
    EXPECT_EQ(missed(4), c.left);
  }
}

// A site that lacks 12 permanent users gets at most 5 every fourth tick, each once; a user
// whose copy the site refused goes again later, and a reset forgets what was on its way.
TEST_F(DsPermanent, EachMissedUserIsPushedOnceUntilTheSiteAnswers) {
  std::vector<uint32_t> all;
  for (uint16_t uid = 1; uid <= 12; ++uid) all.push_back(uid);
  restart([&] {
    for (uint32_t uid : all) permanent_user(static_cast<uint16_t>(uid));
  });
  site(6, 1000, all);
  inbox().drop(qacl_queue);
  auto uids = [](const std::vector<std::string>& requests) {
    std::vector<std::string> out;
    for (const std::string& r : requests) out.push_back(r.substr(r.find('/') + 1));
    return out;
  };
  using V = std::vector<std::string>;
  // One leaves at a time, the others wait in the site's queue, still on their way: the
  // next push takes the next five, never the same ones again.
  push_period();
  push_period();
  // Answers: taken (off the list) or refused (8: sent again at the next push).
  EXPECT_EQ(uids(answer_all({8})), (V{"12~", "11~", "10~", "9~", "8~", "7~", "6~", "5~", "4~", "3~"}));
  EXPECT_EQ(missed(6), (std::vector<uint32_t>{1, 2, 8}));
  push_period();
  EXPECT_EQ(uids(answer_all()), (V{"8~", "2~", "1~"}));
  push_period();
  EXPECT_EQ(answer_all(), V{});
  EXPECT_EQ(missed(6), std::vector<uint32_t>{});
  // A reconnection starts over: what was on its way is forgotten and goes again.
  on_ds_task([] { dsCvn_getSyncObj(6)->permanentUsers.append(2); });
  push_period();
  ASSERT_EQ(posted(), V{"6 SetPP U0/2~"});  // not answered
  connect_site(6, DS_CVN_CONN_INACTIVE);
  site(6, 1000, {2});
  inbox().drop(qacl_queue);
  push_period();
  EXPECT_EQ(uids(posted()), V{"2~"});
}

// A provide waits as its user's global UID until the site is free and then goes as the
// central record stands: the site's queue never holds a provided user's SetPP.
TEST_F(DsPermanent, ProvidesWaitAsUIDsAndGoOneAtATimeAsTheRecordThenStands) {
  ScopedLevel level(SPY_FUNC);
  // A central change that DS has been told of.
  auto central = [](uint16_t uid, const char* notice, const std::function<bool(QcnfPp_t&)>& edit) {
    return [=] {
      QcnfPp_t pp{};
      ASSERT_EQ(qcnf_get_pp(&pp, 0, uid), RV_OK);
      const bool deleteUser = edit(pp);
      ASSERT_EQ(qcnf_set_pp(&pp, 0, deleteUser, 0, nullptr), RV_OK);
      ASSERT_TRUE(wait_log(notice));
      settles();
    };
  };
  // A SetPP with the number it carries.
  auto with_number = [](const Sig& s) {
    return request_summary(s) + " " + as<QaclSetPPRequest_t>(s).user.num;
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // before site 3 answers the first provide
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"in the order they were provided",
       [] {},
       {"3 SetPP U0/21~ 1021", "3 SetPP U0/22~ 1022", "3 SetPP U0/23~ 1023"}},
      {"a user deleted before its turn is passed over",
       central(22, "NTF pp deleted received", [](QcnfPp_t&) { return true; }),
       {"3 SetPP U0/21~ 1021", "3 SetPP U0/23~ 1023"}},
      {"a user no longer permanent before its turn is passed over",
       central(22, "NTF pp modified received",
               [](QcnfPp_t& pp) {
                 pp.usr.flags &= ~PP_USR_HVN_PERMANENT;
                 return false;
               }),
       {"3 SetPP U0/21~ 1021", "3 SetPP U0/23~ 1023"}},
      {"a user whose number changed before its turn goes with the new number",
       central(23, "NTF pp modified received",
               [](QcnfPp_t& pp) {
                 strcpy(pp.usr.number, "1999");
                 return false;
               }),
       {"3 SetPP U0/21~ 1021", "3 SetPP U0/22~ 1022", "3 SetPP U0/23~ 1999"}},
      {"the site made read-only: what was still to come is dropped",
       [] { connect_site(3, DS_CVN_CONN_READONLY); },
       {"3 SetPP U0/21~ 1021"}},
      {"the site disconnected and back: its reset dropped them",
       [] {
         connect_site(3, DS_CVN_CONN_INACTIVE);
         connect_quiet(3);
       },
       {"3 SetPP U0/21~ 1021"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart([] {
      for (uint16_t uid : {21, 22, 23}) permanent_user(uid);
    });
    site(3, 100, {});
    inbox().drop(qacl_queue);
    size_t queued = 99;
    on_ds_task([&] {
      for (uint32_t uid : {21, 22, 23}) dsPp_providePermanentUser(uid);
      queued = dsDB_queued(3);
    });
    EXPECT_EQ(queued, 0u);  // the first one in flight, the others as UIDs
    c.meanwhile();
    EXPECT_EQ(answer_all({}, with_number), c.requests);
    on_ds_task([&] { queued = dsCvn_getSyncObj(3)->requests.highWater(); });
    EXPECT_EQ(queued, 0u);
  }
}

// Noted users take the place their SetPPs would have taken in the site's queue: after the
// requests queued before them, before those queued after.
TEST_F(DsPermanent, NotedProvidesKeepTheirPlaceAmongTheSiteRequests) {
  restart([] {
    for (uint16_t uid : {21, 22}) permanent_user(uid);
  });
  site(3, 100, {});
  inbox().drop(qacl_queue);
  auto info = [](const char* text) { (void)dsQacl_sendClientInfoReq(3, text, 0); };
  size_t queued = 99;
  on_ds_task([&] {
    info("first");  // in flight
    info("queued before");
    for (uint32_t uid : {21, 22}) dsPp_providePermanentUser(uid);
    info("queued after");
    queued = dsDB_queued(3);
  });
  EXPECT_EQ(queued, 2u);  // the two texts, no SetPP
  auto summary = [](const Sig& s) {
    return dossSignalNo(s.get()) == QACL_CLIENTINFO_REQ
               ? std::string(as<QaclClientInfoRequest_t>(s).info)
               : request_summary(s);
  };
  EXPECT_EQ(answer_all({}, summary),
            (std::vector<std::string>{"first", "queued before", "3 SetPP U0/21~", "3 SetPP U0/22~",
                                      "queued after"}));
}

// A request given up for want of an answer ends the mark: the user goes again.
// An answer that comes while synchronisation is stopped still ends the mark: a refusal
// lets the user go again after "ds start", a success takes it off the site's missed list.
TEST_F(DsPermanent, AnAnswerWhileStoppedEndsTheMark) {
  for (const QaclErrCodeType_t code : {QaclErrCodeType_t::EExist, QaclErrCodeType_t::ENone}) {
    SCOPED_TRACE(Qacl::to_string(code));
    restart([] { permanent_user(5); });
    site(2, 100, {5});
    inbox().drop(qacl_queue);
    push_period();
    ASSERT_EQ(posted(), std::vector<std::string>{"2 SetPP U0/5~"});
    (void)console("ds stop");
    answer_provide(2, 5, code);
    (void)console("ds start");
    bool inFlight = true;
    on_ds_task([&] { inFlight = dsCvn_getSyncObj(2)->permanentInFlight.contains(5); });
    EXPECT_FALSE(inFlight);
    push_period();
    const bool refused = code != QaclErrCodeType_t::ENone;
    EXPECT_EQ(posted(),
              refused ? std::vector<std::string>{"2 SetPP U0/5~"} : std::vector<std::string>{});
    EXPECT_EQ(missed(2), refused ? std::vector<uint32_t>{5} : std::vector<uint32_t>{});
  }
}

TEST_F(DsPermanent, AGivenUpRequestEndsTheMark) {
  restart([] { permanent_user(5); });
  site(2, 100, {5});
  inbox().drop(qacl_queue);
  push_period();
  EXPECT_EQ(posted(), std::vector<std::string>{"2 SetPP U0/5~"});
  push_period();
  EXPECT_EQ(posted(), std::vector<std::string>{});
  now_ms += 3600 * 1000;
  push_period();
  EXPECT_EQ(posted(), std::vector<std::string>{"2 SetPP U0/5~"});
}

}  // namespace
