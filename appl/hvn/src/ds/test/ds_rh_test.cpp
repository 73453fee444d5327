// The DS/RH interlock: RH's answers whether a transaction holds an identity, a held record
// delayed and asked for again on every tick until it is free, the replay of each delay
// action, and RH's deletion orders with the identifier maps after them. RH is its stand-in,
// driven by the console's "ds test" words.
#include "ds_rh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ds_internal.h"
#include "ds_map.h"
#include "ds_test_env.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

using namespace dstest;

namespace {

constexpr const char* kIpei1 = "00077 0000001 9";

// One request DS sent, as a site sees it.
struct Req {
  int32_t cvn;
  uint32_t signo;
  int64_t id;       // uid, ppn, or -1
  std::string key;  // number or IPEI
  uint32_t ref;
  bool operator==(const Req& o) const {
    return cvn == o.cvn && signo == o.signo && id == o.id && key == o.key;
  }
};
void PrintTo(const Req& r, std::ostream* os) {
  const char* n = Qacl::signo_to_string(r.signo);
  *os << r.cvn << ":" << (n ? n : "?") << "(" << r.id << ",'" << r.key << "')";
}

Req parse(const Sig& s) {
  const auto& h = *static_cast<const QaclRequestHeader_t*>(s.get());
  Req r{h.cvn_id, h.signo, -1, "", static_cast<uint32_t>(h.app_ref)};
  switch (h.signo) {
    case QACL_GETPP_REQ:
      r.id = as<QaclGetPPRequest_t>(s).uid;
      break;
    case QACL_GETPPDEV_REQ:
      r.id = as<QaclGetPPDevRequest_t>(s).ppn;
      break;
    case QACL_DELETEPPDEV_REQ:
      r.id = as<QaclDeletePPDevRequest_t>(s).ppn;
      break;
    case QACL_DELETEPPUSER_REQ:
      r.id = as<QaclDeletePPUserRequest_t>(s).uid;
      break;
    case QACL_SETPP_REQ:  // the user's global id
      r.id = as<QaclSetPPRequest_t>(s).user.uidSec;
      break;
    case QACL_SETPPDEV_REQ:  // the device's global id
      r.id = as<QaclSetPPDevRequest_t>(s).pp.ppnSec;
      break;
    case QACL_GETPPDEVBYIPEI_REQ:
      r.key = as<QaclGetPPDevByIPEIRequest_t>(s).ipei;
      break;
    case QACL_GETPPUSERBYNUMBER_REQ:
      r.key = as<QaclGetPPUserByNumberRequest_t>(s).num;
      break;
    default:
      break;
  }
  return r;
}

std::vector<Req> requests() {
  std::vector<Req> out;
  for (const Sig& s : pump_requests()) out.push_back(parse(s));
  return out;
}

// The site's pair of a global id, 0 when none.
uint32_t local_of(int32_t cvn, DsIdKind kind, uint32_t global) {
  uint32_t local = 0;
  on_ds_task([&] {
    local = (kind == DsIdKind::usr ? dsUtl_findMapCvnGlobUID : dsUtl_findMapCvnGlobPPN)(cvn, global)
                .local;
  });
  return local;
}

// Sites 3 and 4 active, 6 read-only; global device 12 (IPEI 1) and user 40 ("4000") with
// their keys; site 3 maps them to 5 and 13, site 4 to 6 and 14, site 6 the device to 7.
class DsRh : public DsStarted {
 protected:
  void SetUp() override {
    DsStarted::SetUp();
    connect_quiet(3);
    connect_quiet(4);
    connect_quiet(6, DS_CVN_CONN_READONLY);
    on_ds_task([] {
      DsStore* s = dsDB_store();
      dsGlobalDevEntry* d = dsDB_devEntry(12);
      d->ppn = 12;
      strcpy(d->ipei, kIpei1);
      ASSERT_TRUE(s->devicesByIpei->insert(d));
      dsGlobalUsrEntry* u = dsDB_usrEntry(40);
      u->uid = 40;
      strcpy(u->number, "4000");
      ASSERT_TRUE(s->usersByNumber->insert(u));
      const struct {
        int32_t cvn;
        uint32_t ppn, uid;
      } maps[] = {{3, 5, 13}, {4, 6, 14}, {6, 7, 0}};
      for (const auto& m : maps) {
        dsUtl_setMapPPN(__FILE__, __LINE__, 12, m.cvn, m.ppn);
        dsUtl_setMapUID(__FILE__, __LINE__, 40, m.cvn, m.uid);
      }
    });
    hvn_test_log::clear();
  }
  void TearDown() override {
    for (const char* w : {"ipei 00077 0000001 9", "num 4000", "uid 40", "ppn 12"})
      (void)console(std::string("ds test release ") + w);
    DsStarted::TearDown();
  }
};

TEST_F(DsRh, EachOrderOfRhDeletesAtTheRightSitesAndKeepsTheMapsRight) {
  ScopedLevel level(SPY_FUNC);
  struct Case {
    const char* order;
    std::vector<Req> sent;  // each with the reference kind in `ref`
    // Whether site 3's, 4's and 6's device pairs and site 3's and 4's user pairs remain.
    std::vector<bool> maps;
    const char* line;  // a line the order logs, or NULL
  };
  const Req dev3{3, QACL_DELETEPPDEV_REQ, 5, "", 0x1}, dev4{4, QACL_DELETEPPDEV_REQ, 6, "", 0x1};
  const Req usr3{3, QACL_DELETEPPUSER_REQ, 13, "", 0x1},
      usr4{4, QACL_DELETEPPUSER_REQ, 14, "", 0x1};
  const std::vector<bool> all{true, true, true, true, true};
  const Case cases[] = {
      // Read-only site 6 gets no request; its pair goes all the same.
      {"dev 0 0 12", {dev3, dev4}, {false, false, false, true, true}, nullptr},
      {"dev 600 0 0 00077 0000001 9", {dev3, dev4}, {false, false, false, true, true}, nullptr},
      {"dev 0 0 0",
       {},
       all,
       "unable to delete device ordered by RH for all CVNs: CVNID[000]: no valid identities "
       "supplied"},
      {"dev 4 0 12",
       {{4, QACL_DELETEPPDEV_REQ, 6, "", 0x3}},
       {true, false, true, true, true},
       nullptr},
      {"dev 4 0 0", {}, all, "unable to delete device ordered by RH: no valid identities supplied"},
      {"dev 4 0 0 00077 0000003 0",
       {},
       all,
       "unable to remove device maps ordered by delete from RH; no identities found for "
       "CVNID[004]: locPPN[00000] globPPN[00000] IPEI['00077 0000003 0']"},
      {"usr 4 40 0",
       {{4, QACL_DELETEPPUSER_REQ, 14, "", 0x3}},
       {true, true, true, true, false},
       nullptr},
      // Site 4 does not map user 41: nothing to send, nothing to remove, no complaint.
      {"usr 4 41 0", {}, all, nullptr},
      {"usr 0 0 0 4000", {usr3, usr4}, {true, true, true, false, false}, nullptr},
      {"usr 0 0 0 9999", {}, all, nullptr},
      {"usr 0 0 0",
       {},
       all,
       "unable to delete user ordered by RH for all CVNs: CVNID[000]: no valid identities "
       "supplied"},
      // The device fixed to the user goes with the user's deletion: no request of its own.
      {"fixed 4 40 12",
       {{4, QACL_DELETEPPUSER_REQ, 14, "", 0x3}},
       {true, false, true, true, false},
       nullptr},
      {"end 4 40 12 4000 00077 0000001 9", {}, all, nullptr},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    if (!first) {  // the store and the maps of the fixture again
      TearDown();
      SetUp();
    }
    first = false;
    const std::string reply = console(std::string("ds test order ") + c.order);
    ASSERT_NE(reply.find("posted"), std::string::npos) << reply;
    settles();
    const std::vector<Req> sent = requests();
    EXPECT_EQ(sent, c.sent);
    for (size_t i = 0; i < sent.size() && i < c.sent.size(); ++i) {
      EXPECT_EQ(sent[i].ref >> 28, c.sent[i].ref);
      EXPECT_EQ(dsDB_refSite(sent[i].ref), static_cast<uint32_t>(sent[i].cvn));
    }
    const std::vector<bool> maps{
        local_of(3, DsIdKind::dev, 12) != 0, local_of(4, DsIdKind::dev, 12) != 0,
        local_of(6, DsIdKind::dev, 12) != 0, local_of(3, DsIdKind::usr, 40) != 0,
        local_of(4, DsIdKind::usr, 40) != 0};
    EXPECT_EQ(maps, c.maps);
    if (c.line) {
      EXPECT_EQ(count_log(c.line), 1);
    }
    if (!c.line) {
      EXPECT_EQ(count_log("unable to"), 0);
    }
  }
}

TEST_F(DsRh, RhOrdersAtABusySiteGoBeforeDsOwnQueuedReadsInTheirOrder) {
  // Site 3 has a read in flight and two more queued; then RH orders the user's and the
  // device's deletion there, and DS queues a third read of its own.
  on_ds_task([] {
    for (uint32_t uid : {101u, 102u, 103u}) (void)dsQacl_sendGetPPReq(3, uid, 3u << 16);
  });
  ASSERT_NE(console("ds test order usr 3 40 0").find("posted"), std::string::npos);
  ASSERT_NE(console("ds test order dev 3 0 12").find("posted"), std::string::npos);
  settles();
  on_ds_task([] { (void)dsQacl_sendGetPPReq(3, 104, 3u << 16); });
  std::vector<Req> sent = requests();
  const std::vector<Req> wanted{{3, QACL_GETPP_REQ, 101, "", 0},
                                {3, QACL_DELETEPPUSER_REQ, 13, "", 0},
                                {3, QACL_DELETEPPDEV_REQ, 5, "", 0},
                                {3, QACL_GETPP_REQ, 102, "", 0},
                                {3, QACL_GETPP_REQ, 103, "", 0},
                                {3, QACL_GETPP_REQ, 104, "", 0}};
  // Answers to the reads may start reads of their own; those come after.
  sent.resize(std::min(sent.size(), wanted.size()));
  EXPECT_EQ(sent, wanted);
}

TEST_F(DsRh, RhOrdersDropDsOwnQueuedWritesOfWhatLeavesTheSite) {
  // Site 3 has a read in flight; DS's own writes of user 40 (with device 12), of device 12
  // alone and of user 41 wait behind it. RH then takes user 40 and device 12 from site 3:
  // their writes would land on the records the site gives those local ids next.
  ScopedLevel level(SPY_NORMAL);
  on_ds_task([] {
    (void)dsQacl_sendGetPPReq(3, 101, 3u << 16);
    (void)dsQacl_sendSetUIDSecPPNSecReq(13, 40, 5, 12, 1u << 28 | 3u << 16, 3);
    (void)dsQacl_sendSetPPNSecReq(5, 12, 1u << 28 | 3u << 16, 3);
    (void)dsQacl_sendSetUIDSecPPNSecReq(14, 41, 6, 17, 1u << 28 | 3u << 16, 3);
  });
  ASSERT_NE(console("ds test order usr 3 40 0").find("posted"), std::string::npos);
  settles();
  EXPECT_EQ(count_log("CVNID[003] 1 queued write(s) of UID[00040] PPN[00000] dropped"), 1);
  ASSERT_NE(console("ds test order dev 3 0 12").find("posted"), std::string::npos);
  settles();
  EXPECT_EQ(count_log("CVNID[003] 1 queued write(s) of UID[00000] PPN[00012] dropped"), 1);
  std::vector<Req> sent = requests();
  const std::vector<Req> wanted{{3, QACL_GETPP_REQ, 101, "", 0},
                                {3, QACL_DELETEPPUSER_REQ, 13, "", 0},
                                {3, QACL_DELETEPPDEV_REQ, 5, "", 0},
                                {3, QACL_SETPP_REQ, 41, "", 0}};
  sent.resize(std::min(sent.size(), wanted.size()));
  EXPECT_EQ(sent, wanted);
}

TEST_F(DsRh, AFixedPairOrderNotesTheDeviceAsDeletedByDs) {
  (void)console("ds test order fixed 4 40 12");
  settles();
  on_ds_task([] {
    EXPECT_TRUE(dsDB_findSelfDeleted(DsSelfDeleted::devices, 4, 6));
    EXPECT_TRUE(dsDB_findSelfDeleted(DsSelfDeleted::users, 4, 14));
  });
}

TEST_F(DsRh, EveryDelayActionIsReplayedOnTheNextTickAndLeavesItsList) {
  ScopedLevel level(SPY_NORMAL);
  struct Case {
    uint32_t action;
    int64_t cvn;  // 0: the generic list
    uint32_t id;
    std::vector<Req> sent;
    uint32_t refLow;  // the low 16 bits of the references
  };
  const Case cases[] = {
      {DS_DELAY_GET_PP_BY_LOC_UID, 3, 13, {{3, QACL_GETPP_REQ, 13, "", 0}}, 40},
      {DS_DELAY_GET_PP_BY_LOC_UID, 3, 99, {{3, QACL_GETPP_REQ, 99, "", 0}}, 0},
      {DS_DELAY_GET_DEV_BY_LOC_PPN, 3, 5, {{3, QACL_GETPPDEV_REQ, 5, "", 0}}, 12},
      {DS_DELAY_GET_DEV_BY_GLOB_PPN,
       0,
       12,
       {{3, QACL_GETPPDEVBYIPEI_REQ, -1, kIpei1, 0},
        {4, QACL_GETPPDEVBYIPEI_REQ, -1, kIpei1, 0},
        {6, QACL_GETPPDEVBYIPEI_REQ, -1, kIpei1, 0}},
       12},
      {DS_DELAY_GET_USR_BY_GLOB_UID,
       0,
       40,
       {{3, QACL_GETPPUSERBYNUMBER_REQ, -1, "4000", 0},
        {4, QACL_GETPPUSERBYNUMBER_REQ, -1, "4000", 0},
        {6, QACL_GETPPUSERBYNUMBER_REQ, -1, "4000", 0}},
       40},
      {DS_DELAY_GET_DEV_BY_GLOB_PPN, 0, 13, {}, 0},  // no such device
      {DS_DELAY_DELETE_DEV_GLOB_PPN, 3, 12, {}, 0},
      {DS_DELAY_DELETE_USR_GLOB_PPN, 3, 40, {}, 0},
      {DS_DELAY_GET_DEV_BY_LOC_PPN, 0, 5, {}, 0},  // a site action on the generic list
      {DS_DELAY_NONE, 4, 1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dsDelay_actionName(c.action)) + " at " + std::to_string(c.cvn));
    hvn_test_log::clear();
    on_ds_task([&] { dsPp_pushDelay(c.action, c.cvn, c.id); });
    ds_test_tick();
    const std::vector<Req> sent = requests();
    EXPECT_EQ(sent, c.sent);
    for (const Req& r : sent) EXPECT_EQ(r.ref & 0xFFFFu, c.refLow);
    char line[96];
    snprintf(line, sizeof line, "replay for CVNID[%03d] of time[", static_cast<int>(c.cvn));
    EXPECT_EQ(count_log(line), 1);
    on_ds_task([] {
      EXPECT_EQ(dsDB_store()->genericDelays.size(), 0u);
      for (int32_t cvn : {3, 4, 6}) EXPECT_EQ(dsCvn_getSyncObj(cvn)->delays.size(), 0u);
    });
    ds_test_tick();  // replayed once only
    EXPECT_TRUE(requests().empty());
  }
}

// RH's order to read a device again: queued centrally, asked at every connected site by
// its IPEI on the next tick; an id outside 1..50000 queues nothing.
TEST_F(DsRh, AReadOrderOfRhAsksEveryConnectedSiteOnTheNextTick) {
  const struct {
    uint32_t ppn;
    std::vector<Req> sent;
  } cases[] = {
      {12,
       {{3, QACL_GETPPDEVBYIPEI_REQ, -1, kIpei1, 0},
        {4, QACL_GETPPDEVBYIPEI_REQ, -1, kIpei1, 0},
        {6, QACL_GETPPDEVBYIPEI_REQ, -1, kIpei1, 0}}},
      {0, {}},
      {50001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppn);
    auto* s = dossAllocSig<DsRhReadDevRequest_t>(DS_RH_READ_DEV_REQUEST);
    s->globPPN = c.ppn;
    dossSendSignal(ds_queue, s);
    settles();
    on_ds_task([&] { EXPECT_EQ(dsDB_store()->genericDelays.size(), c.sent.empty() ? 0u : 1u); });
    ds_test_tick();
    EXPECT_EQ(requests(), c.sent);
  }
  EXPECT_EQ(count_log("unrecognized DS_RH signal"), 0);
}

TEST_F(DsRh, AHeldIdentityInAnyPositionBlocksTheRecord) {
  ScopedLevel level(SPY_INFO);
  struct Case {
    const char* hold;
    std::function<void(DsRhIdentities&)> set;
    bool blocked;
    const char* line;
  };
  const Case cases[] = {
      {"ppn 12", [](DsRhIdentities& i) { i.ppn[0] = 12; }, true,
       "RH: test transaction globPPN[00012]:   >>   ---> BLOCKED"},
      {"ppn 12", [](DsRhIdentities& i) { i.ppn[1] = 12; }, true, "  ---> BLOCKED"},
      {"ppn 12", [](DsRhIdentities& i) { i.ppn[2] = 12; }, true, "  ---> BLOCKED"},
      {"ppn 12", [](DsRhIdentities& i) { i.ppn[3] = 12; }, true, "  ---> BLOCKED"},
      {"uid 40", [](DsRhIdentities& i) { i.uid[3] = 40; }, true,
       "RH: test transaction globUID[00040]:   >>   ---> BLOCKED"},
      {"num 4000", [](DsRhIdentities& i) { i.number = "4000"; }, true,
       "RH: test transaction NUM['4000']:   >>   ---> BLOCKED"},
      {"ipei 00077 0000001 9", [](DsRhIdentities& i) { i.ipei[1] = kIpei1; }, true,
       "RH: test transaction IPEI['00077 0000001 9']:   >>   ---> BLOCKED"},
      {"ppn 12", [](DsRhIdentities& i) { i.ppn[0] = 13, i.uid[0] = 12, i.number = "12"; }, false,
       "RH: test transaction globPPN[00013]:   >> goon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string reply = console(std::string("ds test hold ") + c.hold);
    ASSERT_NE(reply.find("ds test: hold"), std::string::npos) << reply;
    hvn_test_log::clear();
    DsRhIdentities ids{};
    c.set(ids);
    bool blocked = false;
    on_ds_task([&] { blocked = dsPp_isBlockedByRh(ids); });
    EXPECT_EQ(blocked, c.blocked);
    EXPECT_EQ(count_log(c.line), 1);
    (void)console(std::string("ds test release ") + c.hold);
  }
}

// A site may write an IPEI without its blanks: the device is found all the same.
TEST_F(DsRh, ADeviceIsFoundByItsIpeiInTheFormsASiteMayWrite) {
  const struct {
    const char* ipei;
    uint32_t ppn;
  } cases[] = {
      {kIpei1, 12}, {"0007700000019", 12}, {"00077 0000002 7", 0}, {"no ipei", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipei);
    uint32_t got = 99;
    on_ds_task([&] { got = dsDB_devByIpei(c.ipei); });
    EXPECT_EQ(got, c.ppn);
  }
}

TEST_F(DsRh, TheTestWordsRefuseBadArguments) {
  for (const char* line : {"ds test hold ppn 0", "ds test hold uid 50001", "ds test hold uid x"})
    EXPECT_NE(console(line).find("ds test: id out of range 1..50000"), std::string::npos) << line;
  for (const char* line : {"ds test hold", "ds test hold color 3", "ds test order kill 1 2 3",
                           "ds test order dev 1 2", "ds test"})
    EXPECT_NE(console(line).find("usage"), std::string::npos) << line;
  EXPECT_NE(console("ds test order usr 1 70000 0").find("out of range"), std::string::npos);
}

}  // namespace
