// The reconciliation of a site's user and device with the central records: the combination
// code each fixture of central records gives (and the merge it reaches), the assumed number
// and IPEI changes, identity conflicts deleted at the site, the key index repaired when
// another entry holds a key, whether a record has to leave its site, records DS deleted
// itself, and site answers that cannot be read.
#include "ds_pp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ds_map.h"
#include "ds_test_env.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_pp.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"

using namespace dstest;

namespace {

constexpr int32_t kCvn = 4;
const char* const kIpei[] = {"", "00077 0000001 9", "00077 0000003 0", "00077 0000004 1",
                             "00077 0000005 2"};

// Central records, written before DS starts so that its entries and key indexes hold them.
uint16_t central_user(const char* number, bool permanent = false) {
  QcnfPp_t pp{};
  strcpy(pp.usr.number, number);
  pp.usr.flags = QCNF_PP_IN_USE | (permanent ? PP_USR_HVN_PERMANENT : 0u);
  EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK) << number;
  return pp.usr.uid;
}
uint32_t central_device(int ipei) {
  QcnfPp_t pp{};
  strcpy(pp.dev.ipei, kIpei[ipei]);
  pp.dev.flags = QCNF_PP_IN_USE;
  pp.dev.subscr_state = 3;
  EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK) << kIpei[ipei];
  return pp.dev.ppn;
}
// A user and a device bound to each other.
// A permanent user stays at every site, so that its record is not taken off the site.
// An administration stamp other than 0 is written as it is (else the store stamps the pair).
std::pair<uint16_t, uint32_t> central_pair(const char* number, int ipei, bool permanent = false,
                                           const char* pin = "", const char* name = "",
                                           int32_t tsAdmin = 0) {
  QcnfPp_t pp{};
  strcpy(pp.usr.name, name);
  pp.usr.ts_admin = pp.dev.ts_admin = tsAdmin;
  strcpy(pp.usr.number, number);
  strcpy(pp.usr.pin, pin);
  pp.usr.flags = QCNF_PP_IN_USE | (permanent ? PP_USR_HVN_PERMANENT : 0u);
  pp.usr.rel_type = PP_REL_DYNAMIC;
  strcpy(pp.dev.ipei, kIpei[ipei]);
  pp.dev.flags = QCNF_PP_IN_USE;
  pp.dev.subscr_state = 3;
  pp.dev.rel_type = PP_REL_DYNAMIC;
  EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, tsAdmin ? 0x3333333 : 0, nullptr), RV_OK) << number;
  QcnfPp_t stored{};
  EXPECT_EQ(qcnf_get_pp(&stored, pp.dev.ppn, 0), RV_OK);
  EXPECT_EQ(stored.dev.uid, pp.usr.uid) << "the fixture's pair is not linked";
  return {pp.usr.uid, pp.dev.ppn};
}

// What a site answers for one of its users (local UID uid) and, with ipei > 0 or a ppn, the
// device bound to it.
struct SiteRecord {
  uint16_t uid = 3;
  uint16_t uidSec = 0;
  std::string number;
  int ipei = 0;      // index into kIpei; 0: no device
  uint32_t ppn = 0;  // local PPN of the device (set when ipei is)
  uint32_t ppnSec = 0;
  std::string name;     // sent when not empty
  int32_t tsAdmin = 0;  // sent when not 0, for the user and its device
  bool permanent = false;
  std::string pin;         // sent when not empty
  int32_t tsRelation = 0;  // the relation stamp of both parts, sent when not 0
  bool subscribed = true;
  bool fixed = false;  // the relation of a user with its device; dynamic when false
  int32_t tsDevRelation = -1;  // the device's relation stamp when not -1 (else tsRelation)
  int32_t tsSubscr = 0;        // the device's subscription stamp, sent when not 0
};

QaclPPUserType_t site_user(const SiteRecord& r) {
  using U = QaclPPUserType_t;
  QaclPPUserType_t u{};
  u.uid = r.uid;
  u.uidSec = r.uidSec;
  strcpy(u.num, r.number.c_str());
  u.relType = !r.ipei   ? QaclRelationType_t::Unbound
              : r.fixed ? QaclRelationType_t::Fixed
                        : QaclRelationType_t::Dynamic;
  u.ppn = r.ipei ? r.ppn : 0;
  for (int b : {U::BIT_uid, U::BIT_uidSec, U::BIT_num, U::BIT_relType, U::BIT_ppn})
    Qacl::set_present(u.present, b);
  if (!r.name.empty()) {
    strcpy(u.name, r.name.c_str());
    Qacl::set_present(u.present, U::BIT_name);
  }
  if (r.tsAdmin) {
    u.timeStampAdmin = r.tsAdmin;
    Qacl::set_present(u.present, U::BIT_timeStampAdmin);
  }
  if (r.permanent) {
    u.permanent = 1;
    Qacl::set_present(u.present, U::BIT_permanent);
  }
  if (!r.pin.empty()) {
    strcpy(u.pin, r.pin.c_str());
    Qacl::set_present(u.present, U::BIT_pin);
  }
  if (r.tsRelation) {
    u.timeStampRelation = r.tsRelation;
    Qacl::set_present(u.present, U::BIT_timeStampRelation);
  }
  return u;
}

QaclPPDevType_t site_device(const SiteRecord& r) {
  using D = QaclPPDevType_t;
  QaclPPDevType_t d{};
  d.ppn = r.ppn;
  d.ppnSec = r.ppnSec;
  strcpy(d.ipei, kIpei[r.ipei]);
  d.uid = r.uid;
  d.relType = r.fixed ? QaclRelationType_t::Fixed : QaclRelationType_t::Dynamic;
  d.s = r.subscribed ? QaclPPSubscribedType_t::Yes : QaclPPSubscribedType_t::No;
  for (int b : {D::BIT_ppn, D::BIT_ppnSec, D::BIT_ipei, D::BIT_uid, D::BIT_relType, D::BIT_s})
    Qacl::set_present(d.present, b);
  if (r.tsAdmin) {
    d.timeStampAdmin = r.tsAdmin;
    Qacl::set_present(d.present, D::BIT_timeStampAdmin);
  }
  if (const int32_t rel = r.tsDevRelation >= 0 ? r.tsDevRelation : r.tsRelation) {
    d.timeStampRelation = rel;
    Qacl::set_present(d.present, D::BIT_timeStampRelation);
  }
  if (r.tsSubscr) {
    d.timeStampSubscription = r.tsSubscr;
    Qacl::set_present(d.present, D::BIT_timeStampSubscription);
  }
  return d;
}

// A GetPP answer of the site as QACL hands it to DS, of the site's current generation.
QaclGetPPResponse_t* get_pp_answer(int32_t cvn, uint32_t uid) {
  uint32_t gen = 0;
  on_ds_task([&] { gen = dsCvn_getSyncObj(cvn)->generation; });
  const uint32_t ref = gen << DS_REF_GEN_SHIFT | static_cast<uint32_t>(cvn) << 16 | uid;
  return reinterpret_cast<QaclGetPPResponse_t*>(Qacl::alloc_response(
      QACL_GETPP_REQ, cvn, static_cast<int32_t>(ref), QaclErrCodeType_t::ENone));
}

void feed(const SiteRecord& r, int32_t cvn = kCvn) {
  using P = QaclPPUserDevType_t;
  QaclGetPPResponse_t* a = get_pp_answer(cvn, r.uid);
  Qacl::set_present(a->present, QaclGetPPResponse_t::BIT_ppUserDev);
  a->ppUserDev.user = site_user(r);
  Qacl::set_present(a->ppUserDev.present, P::BIT_user);
  if (r.ipei) {
    a->ppUserDev.pp = site_device(r);
    Qacl::set_present(a->ppUserDev.present, P::BIT_pp);
  }
  dossSendSignal(ds_queue, a);
  settles();
}

uint32_t local_of_ppn(uint32_t globPPN) {
  uint32_t local = 0;
  on_ds_task([&] { local = dsUtl_findMapCvnGlobPPN(kCvn, globPPN).local; });
  return local;
}

class DsReconcile : public DsStarted {
 protected:
  void SetUp() override {
    clear_store();
    DsStarted::SetUp();
  }
  void TearDown() override {
    DsStarted::TearDown();
    clear_store();
  }
};

std::string hex(uint32_t code) {
  char b[8];
  snprintf(b, sizeof b, "0x%02X", code);
  return b;
}

TEST_F(DsReconcile, EachCombinationOfCentralRecordsGetsItsCodeAndItsMerge) {
  ScopedLevel level(SPY_NORMAL);
  uint16_t uid = 0;  // the central user a case's site record names as its secondary id
  uint32_t ppn = 0;
  struct Case {
    const char* name;
    std::function<void()> central;
    std::function<SiteRecord()> site;
    uint32_t code;
    const char* merge;  // NULL: the combination is logged as unhandled
    const char* trace;  // a line the case must trace, or NULL
  };
  const Case cases[] = {
      {"nothing central", [] {}, [] { return SiteRecord{.number = "100"}; }, 0,
       "dsPp_addCvnDataToQcnf", nullptr},
      {"unbound user", [] { (void)central_user("100"); },
       [] { return SiteRecord{.number = "100"}; }, 1, "dsPp_addCvnDataToQcnf", nullptr},
      {"bound user without the site's device", [] { (void)central_pair("100", 1); },
       [] { return SiteRecord{.number = "100"}; }, 3, "dsPp_addCvnDataToQcnf", nullptr},
      {"unbound device of an unknown number", [] { (void)central_device(1); },
       [] { return SiteRecord{.number = "200", .ipei = 1, .ppn = 8}; }, 16, "dsPp_addCvnDataToQcnf",
       nullptr},
      {"unbound user and unbound device",
       [] {
         (void)central_user("100");
         (void)central_device(1);
       },
       [] { return SiteRecord{.number = "100", .ipei = 1, .ppn = 8}; }, 17, "dsPp_addCvnDataToQcnf",
       nullptr},
      {"bound device, site user without number", [] { (void)central_pair("300", 1); },
       [] { return SiteRecord{.number = "", .ipei = 1, .ppn = 8}; }, 48, "dsPp_addCvnDataToQcnf",
       nullptr},
      {"the same pair", [] { (void)central_pair("100", 1); },
       [] { return SiteRecord{.number = "100", .ipei = 1, .ppn = 8}; }, 51, "dsPp_addCvnDataToQcnf",
       nullptr},
      {"bound user, unbound device",
       [] {
         (void)central_pair("100", 2);
         (void)central_device(1);
       },
       [] { return SiteRecord{.number = "100", .ipei = 1, .ppn = 8}; }, 19,
       "dsPp_syncCvnDataUsrRelated", nullptr},
      {"device bound to another user", [] { (void)central_pair("300", 1); },
       [] { return SiteRecord{.number = "400", .ipei = 1, .ppn = 8}; }, 112,
       "dsPp_syncCvnDataDevRelated", nullptr},
      {"unbound user, device bound to another user",
       [] {
         (void)central_user("100");
         (void)central_pair("300", 1);
       },
       [] { return SiteRecord{.number = "100", .ipei = 1, .ppn = 8}; }, 113, nullptr, nullptr},
      {"bound user, device bound to another user",
       [] {
         (void)central_pair("100", 2);
         (void)central_pair("300", 1);
       },
       [] { return SiteRecord{.number = "100", .ipei = 1, .ppn = 8}; }, 115,
       "dsPp_syncCvnDataUsrRelated", nullptr},
      {"number change assumed", [&] { uid = central_user("100"); },
       [&] { return SiteRecord{.uidSec = uid, .number = "101"}; }, 1, "dsPp_addCvnDataToQcnf",
       "changing NUMBER assumed"},
      // With the number change the device's user is the site's user: no bit 64.
      {"number change assumed, its own device", [&] { uid = central_pair("100", 1).first; },
       [&] { return SiteRecord{.uidSec = uid, .number = "101", .ipei = 1, .ppn = 8}; }, 51,
       "dsPp_addCvnDataToQcnf", "changing NUMBER assumed"},
      {"IPEI change assumed", [&] { ppn = central_device(1); },
       [&] { return SiteRecord{.number = "500", .ipei = 3, .ppn = 8, .ppnSec = ppn}; }, 16,
       "dsPp_addCvnDataToQcnf", "changing IPEI assumed"},
      // An assumed IPEI change never names another user.
      {"IPEI change assumed, bound device", [&] { ppn = central_pair("300", 1).second; },
       [&] { return SiteRecord{.number = "500", .ipei = 3, .ppn = 8, .ppnSec = ppn}; }, 48,
       "dsPp_addCvnDataToQcnf", "changing IPEI assumed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(c.central);
    feed(c.site());
    const std::string code = hex(c.code);
    if (c.merge) {
      EXPECT_EQ(count_log(std::string(c.merge) + "(): qcnfUsrDev[" + code + "]"), 1);
    } else {
      EXPECT_EQ(count_log("unhandled usr/dev combination # qcnfUsrDev=" + code), 1);
      EXPECT_EQ(count_log("not handled yet"), 0);
    }
    if (c.trace) {
      EXPECT_EQ(count_log(c.trace), 1);
    }
    EXPECT_EQ(count_log("qcnfUsrDev"), 1);  // one record, one classification
  }
}

// A site user whose global UID names a central user whose own data disagree (another
// handset, or one bound elsewhere) is not taken for that user with a changed number, nor
// deleted as a conflict: the id may have been given to another record since the site learnt
// it. It is reconciled by its number and IPEI, the named central user stays as it is, and
// the site's record is never given the other user's number or id.
TEST_F(DsReconcile, AGlobalUidNamingAUserOfOtherDataIsNotTakenAsANumberChange) {
  ScopedLevel level(SPY_NORMAL);
  struct Case {
    const char* name;
    bool numberKnown;  // the site's number (and handset) belong to another central pair
    uint32_t code;     // the classification by number and IPEI
  };
  const Case cases[] = {
      {"number and handset unknown centrally", false, 0},
      {"number and handset those of another central pair", true, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t named = 0, own = 0;
    restart([&] {
      named = central_pair("100", 1).first;
      if (c.numberKnown) own = central_pair("101", 2).first;
    });
    QcnfPp_t before{};
    ASSERT_EQ(qcnf_get_pp(&before, 0, named), RV_OK);
    feed({.uid = 3, .uidSec = named, .number = "101", .ipei = 2, .ppn = 8});
    EXPECT_EQ(count_log("global UID not taken"), 1);
    EXPECT_EQ(count_log("changing NUMBER assumed"), 0);
    EXPECT_EQ(count_log("sync conflict"), 0);
    EXPECT_EQ(count_log("qcnfUsrDev[" + hex(c.code) + "]"), 1);
    QcnfPp_t mine{};
    ASSERT_EQ(qcnf_get_pp_by_number(&mine, "101"), RV_OK);
    if (c.numberKnown) {
      EXPECT_EQ(mine.usr.uid, own);
    }
    EXPECT_NE(mine.usr.uid, named);
    EXPECT_STREQ(mine.dev.ipei, kIpei[2]);
    // What the site is told never makes its user the other one (its handset is not located
    // at this site in the fixture, so the pair may leave the site as moved to HVN).
    for (const Sig& s : pump_requests()) {
      const uint32_t signo = dossSignalNo(s.get());
      if (signo != QACL_SETPP_REQ && signo != QACL_SETPPUSER_REQ) continue;
      const QaclPPUserType_t& u = signo == QACL_SETPP_REQ ? as<QaclSetPPRequest_t>(s).user
                                                          : as<QaclSetPPUserRequest_t>(s).user;
      using U = QaclPPUserType_t;
      if (Qacl::is_present(u.present, U::BIT_num)) {
        EXPECT_STREQ(u.num, "101");
      }
      if (Qacl::is_present(u.present, U::BIT_uidSec)) {
        EXPECT_EQ(u.uidSec, mine.usr.uid);
      }
    }
    QcnfPp_t after{};
    ASSERT_EQ(qcnf_get_pp(&after, 0, named), RV_OK);
    EXPECT_EQ(memcmp(&before.usr, &after.usr, sizeof before.usr), 0);
    EXPECT_EQ(memcmp(&before.dev, &after.dev, sizeof before.dev), 0);
  }
}

TEST_F(DsReconcile, TheMapsOfAReconciledRecordPairItsLocalAndGlobalIds) {
  uint16_t uid = 0;
  uint32_t ppn = 0;
  restart([&] { std::tie(uid, ppn) = central_pair("100", 1, true); });
  feed({.uid = 3, .number = "100", .ipei = 1, .ppn = 8});
  on_ds_task([&] {
    EXPECT_EQ(dsUtl_findMapCvnGlobUID(kCvn, uid).local, 3u);
    EXPECT_EQ(dsUtl_findMapCvnGlobPPN(kCvn, ppn).local, 8u);
  });
}

// An identity conflict: the site keeps global ids that name other central records than its
// number or IPEI do. The site's record is deleted there, and nothing is written centrally.
TEST_F(DsReconcile, IdentityConflictsAreDeletedAtTheSiteAndNothingIsWrittenCentrally) {
  ScopedLevel level(SPY_NORMAL);
  struct Ids {
    uint16_t u7 = 0, u9 = 0;
    uint32_t d1 = 0, d2 = 0;
  } ids;
  struct Case {
    const char* name;
    std::function<SiteRecord(const Ids&)> site;
    bool delUsr, delDev, devPresent, userBound;
    const char* eventLine;
    const char* info;
  };
  const Case cases[] = {
      {"user", [](const Ids& i) { return SiteRecord{.uidSec = i.u7, .number = "9009"}; }, true,
       false, false, false, "user sync conflict found",
       "sync conflict: delete user from CVN to clean up: NUM['9009']"},
      {"device",
       [](const Ids& i) {
         return SiteRecord{.number = "5555", .ipei = 1, .ppn = 8, .ppnSec = i.d2};
       },
       false, true, true, false, "device sync conflict found",
       "sync conflict: delete device from CVN to clean up: IPEI['00077 0000001 9']"},
      {"user and device",
       [](const Ids& i) {
         return SiteRecord{.uidSec = i.u7, .number = "9009", .ipei = 1, .ppn = 8, .ppnSec = i.d2};
       },
       true, true, true, true, "user/device sync conflict found",
       "sync conflict: delete usr and device from CVN to clean up: NUM['9009'] / "
       "IPEI['00077 0000001 9']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart([&] {
      ids.u7 = central_user("7007");
      ids.u9 = central_user("9009");
      ids.d1 = central_device(1);
      ids.d2 = central_device(2);
    });
    QcnfPp_t before[2]{};
    ASSERT_EQ(qcnf_get_pp(&before[0], 0, ids.u9), RV_OK);
    ASSERT_EQ(qcnf_get_pp(&before[1], ids.d1, 0), RV_OK);
    feed(c.site(ids));
    const std::vector<Sig> sent = pump_requests();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(dossSignalNo(sent[0].get()), QACL_SETPP_REQ);
    const auto& set = as<QaclSetPPRequest_t>(sent[0]);
    EXPECT_EQ(set.deletedUser, c.delUsr);
    EXPECT_EQ(set.deletedDev, c.delDev);
    EXPECT_EQ(Qacl::is_present(set.present, QaclSetPPRequest_t::BIT_pp), c.devPresent);
    EXPECT_EQ(set.user.uid, 3);
    if (c.devPresent) {
      EXPECT_EQ(set.pp.ppn, 8u);
    }
    // A device that stays at the site is sent unbound.
    if (c.devPresent && !c.delUsr) {
      EXPECT_EQ(set.pp.relType, QaclRelationType_t::Unbound);
    }
    ASSERT_EQ(dossSignalNo(sent[1].get()), QACL_CLIENTINFO_REQ);
    EXPECT_STREQ(as<QaclClientInfoRequest_t>(sent[1]).info, c.info);
    EXPECT_EQ(count_log(c.eventLine), 1);
    EXPECT_EQ(count_log("qcnfUsrDev"), 0);  // not reconciled further
    QcnfPp_t after[2]{};
    ASSERT_EQ(qcnf_get_pp(&after[0], 0, ids.u9), RV_OK);
    ASSERT_EQ(qcnf_get_pp(&after[1], ids.d1, 0), RV_OK);
    EXPECT_EQ(memcmp(&before[0].usr, &after[0].usr, sizeof before[0].usr), 0);
    EXPECT_EQ(memcmp(&before[1].dev, &after[1].dev, sizeof before[1].dev), 0);
    // The deletions are DS's own: the site's reports of them are known.
    on_ds_task([&] {
      EXPECT_EQ(dsDB_findSelfDeleted(DsSelfDeleted::users, kCvn, 3), c.delUsr);
      EXPECT_EQ(dsDB_findSelfDeleted(DsSelfDeleted::devices, kCvn, 8), c.delDev);
    });
  }
}

// The number key of DS's entries follows the central numbers: a number another entry still
// holds is taken from it, and an entry's old number no longer finds it.
TEST_F(DsReconcile, TheNumberKeyIsTakenFromAnotherEntryAndTheOldNumberLeavesTheIndex) {
  uint16_t u = 0, v = 0;
  restart([&] {
    u = central_user("100");
    v = central_user("300");
  });
  // Central renames DS has not heard of: u becomes 200, v becomes 100.
  for (auto [id, number] : {std::pair{u, "200"}, std::pair{v, "100"}}) {
    QcnfPp_t pp{};
    ASSERT_EQ(qcnf_get_pp(&pp, 0, id), RV_OK);
    strcpy(pp.usr.number, number);
    ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  }
  feed({.uid = 3, .number = "100"});
  feed({.uid = 5, .number = "200"});
  on_ds_task([&] {
    dsAvlTree& index = *dsDB_store()->usersByNumber;
    EXPECT_EQ(index.find("100"), dsDB_usrEntry(v));
    EXPECT_EQ(index.find("200"), dsDB_usrEntry(u));
    EXPECT_EQ(index.find("300"), nullptr);
    EXPECT_EQ(index.count(), 2);
  });
}

TEST_F(DsReconcile, TheIpeiKeyIsTakenFromAnotherEntry) {
  uint32_t a = 0, b = 0;
  restart([&] {
    a = central_device(1);
    b = central_device(2);
  });
  // Central swap through a third IPEI, unknown to DS (written as DS's own changes, which
  // NH does not report back to it): a gets IPEI 2, b gets IPEI 1.
  const std::pair<uint32_t, int> steps[] = {{a, 3}, {b, 1}, {a, 2}};
  for (auto [id, ipei] : steps) {
    QcnfPp_t pp{};
    ASSERT_EQ(qcnf_get_pp(&pp, id, 0), RV_OK);
    strcpy(pp.dev.ipei, kIpei[ipei]);
    ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, ds_queue), RV_OK);
  }
  feed({.uid = 3, .number = "", .ipei = 1, .ppn = 8});
  on_ds_task([&] {
    dsAvlTree& index = *dsDB_store()->devicesByIpei;
    EXPECT_EQ(index.find(kIpei[1]), dsDB_devEntry(b));
    EXPECT_STREQ(dsDB_devEntry(b)->ipei, kIpei[1]);
    // a's entry lost IPEI 1 to b, and b's old IPEI 2 finds nothing until a is reported.
    EXPECT_EQ(index.find(kIpei[2]), nullptr);
    EXPECT_EQ(index.count(), 1);
  });
}

// A record a roaming transaction holds waits on the site's delay list and is asked for on
// every tick; once the hold is gone its next answer is reconciled, once.
TEST_F(DsReconcile, AHeldRecordIsAskedForOnEveryTickUntilItIsFreeThenReconciledOnce) {
  ScopedLevel level(SPY_NORMAL);
  restart([] { (void)central_pair("100", 1); });
  connect_quiet(kCvn);
  const SiteRecord r{.uid = 3, .number = "100", .ipei = 1, .ppn = 8};
  ASSERT_NE(console(std::string("ds test hold ipei ") + kIpei[1]).find("1 held"),
            std::string::npos);
  feed(r);
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(count_log("  RH transaction delays sync for one of CVNID[004]:  NUM['100']"), 1);
    EXPECT_EQ(count_log("qcnfUsrDev"), 0);
    hvn_test_log::clear();
    ds_test_tick();
    const std::vector<Sig> sent = pump_requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(dossSignalNo(sent[0].get()), QACL_GETPP_REQ);
    EXPECT_EQ(as<QaclGetPPRequest_t>(sent[0]).uid, 3);
    feed(r);  // the site's answer, still held
  }
  (void)console(std::string("ds test release ipei ") + kIpei[1]);
  hvn_test_log::clear();
  ds_test_tick();
  ASSERT_EQ(pump_requests().size(), 1u);
  feed(r);
  EXPECT_EQ(count_log("RH transaction delays"), 0);
  EXPECT_EQ(count_log("dsPp_addCvnDataToQcnf(): qcnfUsrDev[0x33]"), 1);
  ds_test_tick();
  for (const Sig& s : pump_requests()) EXPECT_NE(dossSignalNo(s.get()), QACL_GETPP_REQ);
}

// The console changes RH's holds and RH's task looks ids up under "DSvsRH" while DS
// reconciles answers of a record: each answer is either delayed or reconciled, nothing
// waits for good, and the ThreadSanitizer build reports nothing.
TEST_F(DsReconcile, HoldsChangeAndRhLooksMapsUpWhileDsReconciles) {
  ScopedLevel level(SPY_NORMAL);
  uint32_t ppn = 0;
  restart([&] { ppn = central_pair("100", 1, true).second; });
  connect_quiet(kCvn);
  std::atomic<bool> done{false};
  std::atomic<int> lookups{0};
  std::thread holds([&] {
    const std::string ipei = kIpei[1];
    while (!done.load()) {
      (void)console("ds test hold ipei " + ipei);
      (void)console("ds test release ipei " + ipei);
    }
  });
  std::thread rh([&] {
    while (!done.load()) {
      dsRh_beginThread();
      EXPECT_TRUE(dsRh_holdsInterlock());
      const uint32_t global = dsMap_GetGlobalPPN(kCvn, 8);
      EXPECT_TRUE(global == 0 || global == ppn) << global;
      dsRh_endThread();
      lookups.fetch_add(1);
    }
  });
  constexpr int kAnswers = 60;
  for (int i = 0; i < kAnswers; ++i) feed({.uid = 3, .number = "100", .ipei = 1, .ppn = 8});
  while (lookups.load() < 10) usleep(1000);
  done = true;
  holds.join();
  rh.join();
  (void)console(std::string("ds test release ipei ") + kIpei[1]);
  EXPECT_EQ(count_log("RH transaction delays sync") + count_log("qcnfUsrDev[0x33]"), kAnswers);
  EXPECT_FALSE(dsRh_holdsInterlock());
}

// A site refused a user's central number: DS asks for the user again and takes it off the
// site; a subscribed, dynamically bound device stays there unbound and becomes known
// centrally, any other device goes with the user.
TEST_F(DsReconcile, AUserWhoseNumberTheSiteRefusedLeavesItAndKeepsASubscribedDevice) {
  struct Case {
    const char* name;
    bool subscribed;
    bool devStays;
  };
  const Case cases[] = {{"subscribed device", true, true}, {"device not subscribed", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart([] { (void)central_user("100"); });
    on_ds_task([] { dsPp_requestUsrDelOnly(kCvn, 0, 3, "100"); });
    std::vector<Sig> sent = pump_requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(dossSignalNo(sent[0].get()), QACL_GETPP_REQ);
    EXPECT_EQ(as<QaclGetPPRequest_t>(sent[0]).uid, 3);
    EXPECT_EQ(static_cast<uint32_t>(as<QaclRequestHeader_t>(sent[0]).app_ref) & 0x8000FFFFu,
              0x80000003u);

    using P = QaclPPUserDevType_t;
    const SiteRecord r{.uid = 3, .number = "100", .ipei = 1, .ppn = 8};
    QaclGetPPResponse_t* a = get_pp_answer(kCvn, r.uid);
    Qacl::set_present(a->present, QaclGetPPResponse_t::BIT_ppUserDev);
    a->ppUserDev.user = site_user(r);
    a->ppUserDev.pp = site_device(r);
    if (!c.subscribed) a->ppUserDev.pp.s = QaclPPSubscribedType_t::No;
    Qacl::set_present(a->ppUserDev.present, P::BIT_user);
    Qacl::set_present(a->ppUserDev.present, P::BIT_pp);
    dossSendSignal(ds_queue, a);
    settles();
    sent = pump_requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(dossSignalNo(sent[0].get()), QACL_SETPP_REQ);
    const auto& set = as<QaclSetPPRequest_t>(sent[0]);
    EXPECT_TRUE(set.deletedUser);
    EXPECT_EQ(set.user.uid, 3);
    EXPECT_EQ(set.deletedDev != 0, !c.devStays);
    QcnfPp_t central{};
    const bool known = qcnf_get_pp_by_ipei(&central, kIpei[1]) == RV_OK;
    EXPECT_EQ(known, c.devStays);
    if (c.devStays) {
      EXPECT_EQ(set.pp.relType, QaclRelationType_t::Unbound);
      EXPECT_EQ(set.pp.uid, 0);
      EXPECT_EQ(central.dev.uid, 0);
      EXPECT_EQ(local_of_ppn(central.dev.ppn), 8u);
    }
    EXPECT_EQ(count_log("qcnfUsrDev"), 0);
    // The key list entry is used up: a late answer of the user is not taken off again; it
    // meets the guard of the user DS deleted.
    hvn_test_log::clear();
    ScopedLevel level(SPY_FUNC);
    feed(r);
    EXPECT_EQ(count_log("dsPp_handleSpecAction"), 0);
    EXPECT_EQ(count_log("ignored because deleted by DS!!"), 1);
    EXPECT_TRUE(pump_requests().empty());
  }
}

TEST_F(DsReconcile, RecordsDsDeletedItselfAreIgnored) {
  ScopedLevel level(SPY_NORMAL);
  restart([] { (void)central_pair("100", 1); });
  on_ds_task([] { (void)dsDB_addSelfDeleted(DsSelfDeleted::users, kCvn, 3); });
  feed({.uid = 3, .number = "100", .ipei = 1, .ppn = 8});
  EXPECT_EQ(count_log("dsPp_addCvnDataToQcnf() ignored because deleted by DS!!  CVNID[004]"), 1);
  EXPECT_EQ(count_log("not handled yet"), 0);
  on_ds_task([] { (void)dsDB_removeSelfDeleted(DsSelfDeleted::users, kCvn, 3); });
  on_ds_task([] { (void)dsDB_addSelfDeleted(DsSelfDeleted::devices, kCvn, 8); });
  hvn_test_log::clear();
  feed({.uid = 3, .number = "100", .ipei = 1, .ppn = 8});
  EXPECT_EQ(count_log("ignored because deleted by DS!!"), 1);
  EXPECT_EQ(count_log("not handled yet"), 0);
}

// RH orders DS to delete a site's user or device while the site is busy: the pairs go at
// once, the deletion waits in the site's queue. A read of the record answered meanwhile must
// not pair it again, or a later order by global id would delete whatever record the site has
// given that local id by then.
TEST_F(DsReconcile, ARecordDsIsStillDeletingAtItsSiteIsNotPairedAgainByARead) {
  struct Case {
    const char* part;           // the order's kind
    bool usrPaired, devPaired;  // after the read
  };
  ScopedLevel level(SPY_NORMAL);
  const Case cases[] = {{"usr", false, true}, {"dev", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    uint16_t uid = 0;
    uint32_t ppn = 0;
    restart([&] { std::tie(uid, ppn) = central_pair("100", 1, true); });
    const SiteRecord r{.uid = 7, .number = "100", .ipei = 1, .ppn = 8};
    feed(r);
    const auto pairs = [&] {
      std::pair<uint32_t, uint32_t> p;
      on_ds_task([&] {
        p = {dsUtl_findMapCvnGlobUID(kCvn, uid).local, dsUtl_findMapCvnGlobPPN(kCvn, ppn).local};
      });
      return p;
    };
    ASSERT_EQ(pairs(), std::make_pair(7u, 8u));
    (void)pump_requests();
    on_ds_task([] { dsDB_setOutstanding(kCvn, true); });
    const std::string order = std::string("ds test order ") + c.part + " 4 " +
                              std::to_string(c.part[0] == 'u' ? uid : 0) + " " +
                              std::to_string(c.part[0] == 'd' ? ppn : 0);
    ASSERT_NE(console(order).find("posted"), std::string::npos);
    settles();
    hvn_test_log::clear();
    feed(r);
    EXPECT_EQ(pairs(), std::make_pair(c.usrPaired ? 7u : 0u, c.devPaired ? 8u : 0u));
    EXPECT_EQ(count_log("ignored because deleted by DS!!"), 1);
  }
}

TEST_F(DsReconcile, ARecordLeavesItsSiteUnlessItIsPermanentOrSubscribedAndLocatedThere) {
  const uint8_t here[4] = {0x1F, 0, 0, 4}, there[4] = {0x1F, 0, 0, 5};
  on_ds_task([&] { memcpy(dsCvn_getSyncObj(kCvn)->pari + 1, here, 4); });
  auto pp = [](bool usr, bool dev) {
    DsPp p{};
    if (usr) p.usr.uid = 10, p.usr.flags = QCNF_PP_IN_USE;
    if (dev) p.dev.ppn = 20, p.dev.flags = QCNF_PP_IN_USE, strcpy(p.dev.ipei, kIpei[1]);
    if (usr && dev) p.usr.rel_type = p.dev.rel_type = PP_REL_DYNAMIC;
    p.dev.subscr_state = 3;
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(DsPp&)> change;
    bool usr, dev;
    bool devLeaves, usrLeaves;
  };
  const Case cases[] = {
      {"located here", [&](DsPp& p) { memcpy(p.dev.cvn_id, here, 4); }, true, true, false, false},
      {"acknowledged here", [&](DsPp& p) { memcpy(p.dev.cvn_id_ack, here, 4); }, true, true, false,
       false},
      {"located elsewhere", [&](DsPp& p) { memcpy(p.dev.cvn_id, there, 4); }, true, true, true,
       true},
      {"not subscribed",
       [&](DsPp& p) {
         memcpy(p.dev.cvn_id, here, 4);
         p.dev.subscr_state = 0;
       },
       true, true, true, true},
      {"permanent user, device elsewhere",
       [&](DsPp& p) {
         memcpy(p.dev.cvn_id, there, 4);
         p.usr.flags |= PP_USR_HVN_PERMANENT;
       },
       true, true, false, false},
      {"unbound user", [](DsPp&) {}, true, false, false, true},
      {"bound user whose device has no IPEI",
       [&](DsPp& p) {
         memcpy(p.dev.cvn_id, here, 4);
         p.dev.ipei[0] = '\0';
       },
       true, true, false, true},
      {"no record", [](DsPp&) {}, false, false, false, false},
      {"device alone, located here", [&](DsPp& p) { memcpy(p.dev.cvn_id, here, 4); }, false, true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DsPp p = pp(c.usr, c.dev);
    c.change(p);
    on_ds_task([&] {
      EXPECT_EQ(dsPp_devLeavesCvn(p, kCvn), c.devLeaves);
      EXPECT_EQ(dsPp_usrLeavesCvn(p, kCvn), c.usrLeaves);
      EXPECT_EQ(dsPp_ppLeavesCvn(p, kCvn), c.devLeaves || c.usrLeaves);
    });
  }
  // A site without PARI locates nothing, not even a device without one.
  on_ds_task([] { memset(dsCvn_getSyncObj(kCvn)->pari, 0, 5); });
  DsPp p = pp(true, true);
  on_ds_task([&] { EXPECT_FALSE(dsPp_isDevLocatedAtCvn(p, kCvn)); });
}

TEST_F(DsReconcile, AnAnswerWithIdsOutOfRangeOrMissingIsLoggedOnceAndChangesNothing) {
  ScopedLevel level(SPY_FUNC);
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  restart([] { (void)central_pair("100", 1); });
  struct Case {
    const char* name;
    std::function<void(QaclPPUserType_t&, QaclPPDevType_t&)> spoil;
  };
  const Case cases[] = {
      {"user without uid", [](U& u, D&) { Qacl::clear_present(u.present, U::BIT_uid); }},
      {"uid 0", [](U& u, D&) { u.uid = 0; }},
      {"uid above 50000", [](U& u, D&) { u.uid = 60000; }},
      {"uidSec above 50000", [](U& u, D&) { u.uidSec = 50001; }},
      {"device without ppn", [](U&, D& d) { Qacl::clear_present(d.present, D::BIT_ppn); }},
      {"device ppn above 50000", [](U&, D& d) { d.ppn = 70000; }},
      {"device ppnSec far out", [](U&, D& d) { d.ppnSec = 0xFFFFFFFFu; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    const SiteRecord r{.uid = 3, .number = "100", .ipei = 1, .ppn = 8};
    QaclGetPPResponse_t* a = get_pp_answer(kCvn, r.uid);
    Qacl::set_present(a->present, QaclGetPPResponse_t::BIT_ppUserDev);
    a->ppUserDev.user = site_user(r);
    a->ppUserDev.pp = site_device(r);
    Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_user);
    Qacl::set_present(a->ppUserDev.present, QaclPPUserDevType_t::BIT_pp);
    c.spoil(a->ppUserDev.user, a->ppUserDev.pp);
    dossSendSignal(ds_queue, a);
    settles();
    EXPECT_EQ(count_log("get pp request answered with ids out of range or missing"), 1);
    EXPECT_EQ(count_log("new trans()"), 0);
    EXPECT_TRUE(pump_requests().empty());
    on_ds_task([] {
      EXPECT_EQ(dsUtl_idMap(DsIdKind::usr, kCvn)->count(), 0);
      EXPECT_EQ(dsUtl_idMap(DsIdKind::dev, kCvn)->count(), 0);
    });
  }
}

// ---- the merge cases of a site user

// What a request sent to the site says, in short.
std::string describe(const Sig& s) {
  char b[300];
  switch (dossSignalNo(s.get())) {
    case QACL_SETPP_REQ: {
      const auto& r = as<QaclSetPPRequest_t>(s);
      snprintf(b, sizeof b,
               "SetPP uid=%d uidSec=%d num=%s name=%s ppn=%u ppnSec=%u delU=%d delD=%d rel=%d/%d%s",
               r.user.uid, r.user.uidSec, r.user.num, r.user.name, r.pp.ppn, r.pp.ppnSec,
               r.deletedUser ? 1 : 0, r.deletedDev ? 1 : 0, static_cast<int>(r.user.relType),
               static_cast<int>(r.pp.relType),
               Qacl::is_present(r.user.present, QaclPPUserType_t::BIT_permanent) && r.user.permanent
                   ? " permanent"
                   : "");
      break;
    }
    case QACL_SETPPUSER_REQ: {
      const auto& r = as<QaclSetPPUserRequest_t>(s);
      snprintf(b, sizeof b, "SetPPUser uid=%d uidSec=%d", r.user.uid, r.user.uidSec);
      break;
    }
    case QACL_SETPPDEV_REQ: {
      const auto& r = as<QaclSetPPDevRequest_t>(s);
      snprintf(b, sizeof b, "SetPPDev ppn=%u ppnSec=%u", r.pp.ppn, r.pp.ppnSec);
      break;
    }
    case QACL_DELETEPPUSER_REQ:
      snprintf(b, sizeof b, "DeletePPUser uid=%d", as<QaclDeletePPUserRequest_t>(s).uid);
      break;
    case QACL_DELETEPPDEV_REQ:
      snprintf(b, sizeof b, "DeletePPDev ppn=%d", as<QaclDeletePPDevRequest_t>(s).ppn);
      break;
    case QACL_CLIENTINFO_REQ:
      snprintf(b, sizeof b, "ClientInfo %s", as<QaclClientInfoRequest_t>(s).info);
      break;
    default:
      snprintf(b, sizeof b, "%s", Qacl::signo_to_string(dossSignalNo(s.get())));
  }
  return b;
}

// A central write of a permanent user makes DS ask every site that holds it for its copy
// again, whenever NH's notice comes: those GetPPs are not the merge's and are left out.
std::vector<std::string> site_requests() {
  std::vector<std::string> out;
  for (const Sig& s : pump_requests())
    if (dossSignalNo(s.get()) != QACL_GETPP_REQ) out.push_back(describe(s));
  return out;
}

std::string replace_ids(std::string text, uint32_t g, uint32_t p) {
  auto put = [&](const std::string& key, uint32_t v) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), std::to_string(v));
  };
  put("{G}", g);
  put("{P}", p);
  return text;
}

constexpr int32_t kNewer = 2000000000;  // a site stamp newer than any the store gives
// A permanent site user with its device whose administration data is newer than the store's.
// A permanent site user 100 (local UID 3) with its device (IPEI 1, local PPN 8).
SiteRecord pair_site(int32_t tsAdmin, int32_t tsRelation, bool fixed = false) {
  return {.uid = 3,
          .number = "100",
          .ipei = 1,
          .ppn = 8,
          .tsAdmin = tsAdmin,
          .permanent = true,
          .tsRelation = tsRelation,
          .fixed = fixed};
}
SiteRecord edited(SiteRecord r, void (*edit)(SiteRecord&)) {
  edit(r);
  return r;
}
// The SetPP that tells the site its permanent pair 100 / IPEI 1, kept bound.
std::string pair_set(const std::string& name) {
  return "SetPP uid=3 uidSec={G} num=100 name=" + name +
         " ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent";
}
const SiteRecord kNewerSite{.uid = 3,
                            .number = "100",
                            .ipei = 1,
                            .ppn = 8,
                            .name = "Site",
                            .tsAdmin = kNewer,
                            .permanent = true};

// Each case of a site user against the central records: what is written centrally, what
// the site is told, and the maps after. {G} and {P} stand for the central ids of the number
// and the IPEI after the merge.
TEST_F(DsReconcile, EachMergeCaseWritesCentrallyAndTellsTheSite) {
  struct Case {
    const char* name;
    std::function<void()> central;
    SiteRecord site;
    std::vector<std::string> want;  // requests to the site, in order
    std::string centralName;        // the central user's name after
    bool mapped;                    // the site's maps pair its ids with {G} and {P}
    bool bound = true;              // the central user is bound to the device of the site's IPEI
    int passes = 1;                 // answers of the record; the requests are those of the last
    std::string pin;                // the central user's PIN after, when not empty
    int unboundIpei = 0;            // a central device of this IPEI is left unbound
    bool devMapped = true;          // with mapped: the device's map too
    int permanentAfter = -1;        // 0 or 1: the central user's permanent mark after
  };
  const Case cases[] = {
      {"no central records, permanent user with its device: created, ids corrected",
       [] {},
       {.uid = 3, .number = "100", .ipei = 1, .ppn = 8, .name = "Anna", .permanent = true},
       {"SetPP uid=3 uidSec={G} num= name= ppn=8 ppnSec={P} delU=0 delD=0 rel=0/0"},
       "Anna",
       true},
      {"no central records, the site proposes free ids: kept",
       [] {},
       {.uid = 3,
        .uidSec = 777,
        .number = "100",
        .ipei = 1,
        .ppn = 8,
        .ppnSec = 778,
        .permanent = true},
       {},
       "",
       true},
      {"no central records, device not located here: moved to HVN",
       [] {},
       {.uid = 3, .number = "100", .ipei = 1, .ppn = 8},
       {"DeletePPUser uid=3",
        "ClientInfo HVN: user/device moved to HVN (wildcard, not subscribed or located at other "
        "CVN)",
        "DeletePPDev ppn=8", "ClientInfo HVN: device moved to HVN; device not located at this CVN"},
       "",
       false},
      {"no central records, unbound user: moved to HVN",
       [] {},
       {.uid = 3, .number = "100"},
       {"DeletePPUser uid=3", "ClientInfo HVN: unbound user (non-permanent) always moved to HVN"},
       "",
       false},
      // A site stamp newer than the central one takes the site's data centrally.
      {"UD_UD, the site's newer data with its own PIN: taken centrally",
       [] { (void)central_pair("100", 1, true, "1111"); },
       edited(kNewerSite, [](SiteRecord& r) { r.pin = "4321"; }),
       {pair_set("Site")},
       "Site",
       true,
       true,
       1,
       "4321"},
      // A site that leaves its PIN out (or one that does not decipher) never empties the
      // central PIN, which the store would refuse.
      {"UD_UD, the site's newer data without a PIN: the central PIN stays",
       [] { (void)central_pair("100", 1, true, "1111"); },
       kNewerSite,
       {pair_set("Site")},
       "Site",
       true,
       true,
       1,
       "1111"},
      {"UD_UD, equal administration stamps, different data: the central values go to the site",
       [] { (void)central_pair("100", 1, true, "1111", "Anna", 1000); },
       edited(pair_site(1000, 0), [](SiteRecord& r) { r.name = "Site"; }),
       {pair_set("Anna")},
       "Anna",
       true},
      // The site's newer data takes everything else centrally.
      {"UD_UD, the site lost the permanent mark: it stays central and returns to the site",
       [] { (void)central_pair("100", 1, true, "1111"); },
       edited(kNewerSite, [](SiteRecord& r) { r.permanent = false; }),
       {pair_set("Site")},
       "Site",
       true,
       true,
       1,
       "",
       0,
       true,
       1},
      {"central device only, the central relation stands: the user is created, the site unbinds",
       [] { (void)central_device(1); },
       pair_site(0, 0),
       {"SetPP uid=3 uidSec=0 num=100 name= ppn=8 ppnSec=0 delU=0 delD=0 rel=0/0 permanent",
        "SetPPUser uid=3 uidSec={G}"},
       "",
       true,
       false},
      {"central device only, the site's relation newer: created and bound (UD_UD)",
       [] { (void)central_device(1); },
       pair_site(0, kNewer),
       {"SetPPUser uid=3 uidSec={G}",
        "SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "",
       true},
      {"UD_U-D, equal relation stamps: the device is created, the site unbinds it",
       [] { (void)central_user("100", true); },
       pair_site(0, 0),
       {"SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=1 rel=0/0 permanent"},
       "",
       true,
       false,
       1,
       "",
       0,
       false},
      {"UD_U-D, the site's relation newer: created, bound on the next pass",
       [] { (void)central_user("100", true); },
       pair_site(0, kNewer),
       {"SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "",
       true,
       true,
       2},
      {"UD_UDw, the site's newer relation with the central device: its IPEI taken",
       [] { (void)central_pair("100", 0, true); },
       pair_site(kNewer, kNewer),
       {"SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "",
       true},
      {"UD_U_D, the site's newer relation names another device: created and bound",
       [] { (void)central_pair("100", 2, true); },
       pair_site(0, kNewer),
       {"SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "",
       true,
       true,
       1,
       "",
       2},
      {"UDw_U_Dw, equal relation stamps: the central relation imposed on the site's fixed pair",
       [] { (void)central_pair("100", 0, true); },
       pair_site(kNewer, 0, true),
       {"SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(c.central);
    for (int pass = 0; pass < c.passes; ++pass) {
      if (pass) (void)pump_requests();
      feed(c.site);
    }
    QcnfPp_t central{}, dev{};
    ASSERT_EQ(qcnf_get_pp_by_number(&central, c.site.number.c_str()), RV_OK);
    if (c.site.ipei) {
      ASSERT_EQ(qcnf_get_pp_by_ipei(&dev, kIpei[c.site.ipei]), RV_OK);
      if (c.bound) {
        EXPECT_EQ(dev.dev.uid, central.usr.uid) << "created or kept bound";
        EXPECT_EQ(central.usr.ppn, static_cast<int32_t>(dev.dev.ppn));
      } else {
        EXPECT_EQ(dev.dev.uid, 0);
        EXPECT_EQ(central.usr.ppn, 0);
      }
    }
    if (!c.pin.empty()) {
      EXPECT_STREQ(central.usr.pin, c.pin.c_str());
    }
    if (c.permanentAfter >= 0) {
      EXPECT_EQ((central.usr.flags & PP_USR_HVN_PERMANENT) != 0, c.permanentAfter == 1);
    }
    if (c.unboundIpei) {
      QcnfPp_t old{};
      ASSERT_EQ(qcnf_get_pp_by_ipei(&old, kIpei[c.unboundIpei]), RV_OK);
      EXPECT_EQ(old.dev.uid, 0);
      EXPECT_EQ(old.dev.rel_type, PP_REL_UNBOUND);
    }
    EXPECT_STREQ(central.usr.name, c.centralName.c_str());
    if (c.site.uidSec) {
      EXPECT_EQ(central.usr.uid, c.site.uidSec);
    }
    if (c.site.ppnSec) {
      EXPECT_EQ(static_cast<uint32_t>(central.usr.ppn), c.site.ppnSec);
    }
    const uint32_t P = c.site.ipei ? dev.dev.ppn : static_cast<uint32_t>(central.usr.ppn);
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(replace_ids(w, central.usr.uid, P));
    EXPECT_EQ(site_requests(), want);
    on_ds_task([&] {
      EXPECT_EQ(dsUtl_findMapCvnGlobUID(kCvn, central.usr.uid).local, c.mapped ? 3u : 0u);
      EXPECT_EQ(dsUtl_findMapCvnGlobPPN(kCvn, P).local,
                c.mapped && c.devMapped && c.site.ipei ? 8u : 0u);
    });
  }
}

// ---- related and unbound records

// The stored record of an IPEI, its subscription taken away.
void unsubscribe(int ipei) {
  QcnfPp_t pp{};
  ASSERT_EQ(qcnf_get_pp_by_ipei(&pp, kIpei[ipei]), RV_OK);
  pp.dev.subscr_state = 0;
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
}

// The central UID the device of an IPEI is bound to: 0 when unbound, -1 when there is no
// such device.
int bound_user(int ipei) {
  QcnfPp_t d{};
  if (qcnf_get_pp_by_ipei(&d, kIpei[ipei]) != RV_OK) return -1;
  return d.dev.rel_type == PP_REL_UNBOUND ? 0 : static_cast<int>(d.dev.uid);
}
uint32_t uid_of(const char* number) {
  QcnfPp_t u{};
  return qcnf_get_pp_by_number(&u, number) == RV_OK ? u.usr.uid : 0;
}
uint32_t ppn_of(int ipei) {
  QcnfPp_t d{};
  return qcnf_get_pp_by_ipei(&d, kIpei[ipei]) == RV_OK ? d.dev.ppn : 0;
}

// A GetPPDev answer (a single device, or a page) with the site's device `ppn` unbound.
void feed_unbound(int ipei, uint32_t ppn, bool subscribed, uint32_t ppnSec = 0, bool page = false,
                  int32_t tsAdmin = 0) {
  using D = QaclPPDevType_t;
  uint32_t gen = 0;
  on_ds_task([&] { gen = dsCvn_getSyncObj(kCvn)->generation; });
  const uint32_t ref =
      (page ? 0x80000000u : 0u) | gen << DS_REF_GEN_SHIFT | static_cast<uint32_t>(kCvn) << 16 | ppn;
  auto* a = reinterpret_cast<QaclGetPPDevResponse_t*>(Qacl::alloc_response(
      QACL_GETPPDEV_REQ, kCvn, static_cast<int32_t>(ref), QaclErrCodeType_t::ENone));
  a->pp_count = 1;
  D& d = a->pp[0];
  d.ppn = ppn;
  d.ppnSec = ppnSec;
  strcpy(d.ipei, kIpei[ipei]);
  d.relType = QaclRelationType_t::Unbound;
  d.s = subscribed ? QaclPPSubscribedType_t::Yes : QaclPPSubscribedType_t::No;
  for (int b : {D::BIT_ppn, D::BIT_ppnSec, D::BIT_ipei, D::BIT_relType, D::BIT_s})
    Qacl::set_present(d.present, b);
  if (tsAdmin) {
    d.timeStampAdmin = tsAdmin;
    Qacl::set_present(d.present, D::BIT_timeStampAdmin);
  }
  dossSendSignal(ds_queue, a);
  settles();
}

// The requests to the site in short; GetPP ones only with getPP (a permanent user written
// centrally is asked for again whenever NH's notice comes).
std::vector<std::string> all_requests(bool getPP) {
  std::vector<std::string> out;
  for (const Sig& s : pump_requests()) {
    if (dossSignalNo(s.get()) != QACL_GETPP_REQ)
      out.push_back(describe(s));
    else if (getPP)
      out.push_back("GetPP uid=" + std::to_string(as<QaclGetPPRequest_t>(s).uid));
  }
  return out;
}

constexpr const char* kDoubleSubscription[] = {
    "ClientInfo cannot sync device from CVNID[004]! PP probably subscribed to more than one "
    "CVN system. Which subscription shall survive?",
    "ClientInfo Delete all unneeded subscriptions from the PP and appropriate CVNs or HVN: "
    "PPN[00008], IPEI['00077 0000001 9'] related to usr NUM['400']"};

// Codes 19 and 115 (the central user of the site's number is bound to another device), 112
// (no central user has the number, the device is bound to another user) and devices the site
// holds unbound: the newer relation or subscription decides which binding survives,
// centrally and at the site. {G}: the UID of "100" (or "400") after, {P}: the PPN of IPEI 1.
TEST_F(DsReconcile, TheNewerRelationDecidesWhoIsBoundToWhom) {
  ScopedLevel level(SPY_FUNC);
  struct Case {
    const char* name;
    std::function<void()> central;
    std::function<void()> feed;  // what the site answers
    std::vector<std::string> want;
    const char* number;  // whose UID is {G}
    int ipei1User;       // the central user of IPEI 1 after: -2 {G}, 0 none, -1 no device
    int ipei2User;       // the same for IPEI 2 (-3: not checked)
    const char* line;    // a line the case logs, or NULL
    bool getPP = false;  // GetPP requests count
  };
  SiteRecord siteNewer = pair_site(0, kNewer);
  SiteRecord siteDevOlder = siteNewer;
  siteDevOlder.tsDevRelation = 0;  // not newer than the central one
  const SiteRecord plain{.uid = 3, .number = "100", .ipei = 1, .ppn = 8};
  const SiteRecord other{.uid = 3, .number = "400", .ipei = 1, .ppn = 8};
  SiteRecord otherUnsubscribed = other;
  otherUnsubscribed.subscribed = false;
  SiteRecord otherSubscrNewer = other;
  otherSubscrNewer.tsSubscr = kNewer;
  const Case cases[] = {
      {"19, the site's relation newer: the user leaves its old device for the site's",
       [] {
         (void)central_pair("100", 2, true);
         (void)central_device(1);
       },
       [&] { feed(siteNewer); },
       {"SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "100", -2, 0, nullptr},
      {"19, the site's relation newer, the old device not subscribed: deleted centrally",
       [] {
         (void)central_pair("100", 2, true);
         unsubscribe(2);
         (void)central_device(1);
       },
       [&] { feed(siteNewer); },
       {"SetPP uid=3 uidSec={G} num=100 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "100", -2, -1, "deleted in HVN"},
      {"19, the central relation newer: the site's permanent user stays, unbound", [] {
         (void)central_pair("100", 2, true);
         (void)central_device(1);
       },
       [&] { feed(pair_site(0, 0)); },
       {"SetPP uid=3 uidSec=0 num=100 name= ppn=8 ppnSec={P} delU=0 delD=1 rel=0/0 permanent"},
       "100", 0, -2, nullptr},
      {"115, the central device relation newer: the site's user stays, the device goes",
       [] {
         (void)central_pair("100", 2, true);
         (void)central_pair("300", 1);
       },
       [&] { feed(siteDevOlder); },
       {"SetPP uid=3 uidSec=0 num=100 name= ppn=8 ppnSec=0 delU=0 delD=1 rel=0/0 permanent"},
       "300", -2, -3, nullptr},
      {"115, the central user relation newer, nobody permanent, not located: both go",
       [] {
         (void)central_pair("100", 2);
         (void)central_pair("300", 1);
       },
       [&] { feed(plain); },
       {"SetPP uid=3 uidSec=0 num=100 name= ppn=8 ppnSec=0 delU=1 delD=1 rel=1/1"}, "300", -2,
       -3, nullptr},
      {"112, equal subscriptions, the central one newer: the site unbinds its pair",
       [] { (void)central_pair("300", 1); }, [&] { feed(other); },
       {"SetPP uid=3 uidSec=0 num=400 name= ppn=8 ppnSec=0 delU=0 delD=0 rel=0/0",
        "SetPP uid=3 uidSec=0 num=400 name= ppn=8 ppnSec=0 delU=0 delD=0 rel=0/0"},
       "300", -2, -3, nullptr},
      {"112, different subscriptions: the site is told of the double subscription",
       [] { (void)central_pair("300", 1); }, [&] { feed(otherUnsubscribed); },
       {kDoubleSubscription[0], kDoubleSubscription[1]}, "300", -2, -3,
       "!!!  cannot sync device from CVNID[004]"},
      {"112, the site's subscription newer: its user is created and bound to the device",
       [] { (void)central_pair("300", 1); }, [&] { feed(otherSubscrNewer); }, {}, "400", -2, -3,
       nullptr},
      {"an unbound device unknown centrally, not subscribed: created, deleted at the site",
       [] {}, [] { feed_unbound(1, 8, false); },
       {"DeletePPDev ppn=8", "ClientInfo HVN: moved to HVN: device not located at this CVN"},
       nullptr, 0, -3,
       "dsPp_sync_cvnD_new_qcnfD(IPEI['00077 0000001 9'])"},
      {"an unbound device, unbound centrally: merged, and not located here: deleted there",
       [] { (void)central_device(1); }, [] { feed_unbound(1, 8, true); },
       {"DeletePPDev ppn=8", "ClientInfo HVN: moved to HVN: device not located at this CVN"},
       nullptr, 0, -3,
       "dsPp_sync_cvnD_qcnfD(IPEI['00077 0000001 9'])"},
      {"an unbound device bound centrally to a user the site knows: only a GetPP",
       [] {
         (void)central_pair("300", 1);
       },
       [] {
         on_ds_task([] { dsUtl_setMapUID(__FILE__, __LINE__, uid_of("300"), kCvn, 5); });
         feed_unbound(1, 8, true);
       },
       {"GetPP uid=5"}, "300", -2, -3, "dsPp_sync_cvnD_qcnfD_U(IPEI['00077 0000001 9'])", true},
      {"an unbound device bound centrally to a permanent user: the site gets the user",
       [] { (void)central_pair("300", 1, true); }, [] { feed_unbound(1, 8, true); },
       {"SetPP uid=0 uidSec={G} num=300 name= ppn=8 ppnSec={P} delU=0 delD=0 rel=1/1 permanent"},
       "300", -2, -3, "dsPp_sync_cvnD_qcnfD_U(IPEI['00077 0000001 9'])"},
      {"an unbound device DS deleted itself: skipped", [] { (void)central_device(1); },
       [] {
         on_ds_task([] { (void)dsDB_addSelfDeleted(DsSelfDeleted::devices, kCvn, 8); });
         feed_unbound(1, 8, true);
       },
       {}, nullptr, 0, -3, "dsPp_syncUnboundDev() skipped because of deleted device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart(c.central);
    c.feed();
    const uint32_t G = c.number ? uid_of(c.number) : 0;
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(replace_ids(w, G, ppn_of(1)));
    EXPECT_EQ(all_requests(c.getPP), want);
    EXPECT_EQ(bound_user(1), c.ipei1User == -2 ? static_cast<int>(G) : c.ipei1User);
    if (c.ipei2User != -3) {
      EXPECT_EQ(bound_user(2), c.ipei2User == -2 ? static_cast<int>(G) : c.ipei2User);
    }
    if (c.line) {
      EXPECT_EQ(count_log(c.line), 1);
    }
  }
}

// The device-only helpers on one context: a site device of IPEI 3, unknown centrally,
// against an unbound central device A (IPEI 1) and device B (IPEI 2) bound to user "300".
TEST_F(DsReconcile, TheDeviceOnlyHelpers) {
  ScopedLevel level(SPY_FUNC);
  uint32_t A = 0, B = 0;
  restart([&] {
    A = central_device(1);
    B = central_pair("300", 2).second;
  });
  struct Case {
    const char* name;
    uint32_t ppnSec;                      // the site's global PPN
    uint32_t insertPPN;                   // read by dsPp_insertQcnfPPByPpnToTrans, 0 for no call
    uint32_t central, inserted, assumed;  // the three helpers' results
    uint32_t key;                         // what dsPp_maintainTransIpeiKey gives afterwards
    int reads;                            // "needs dsQcnf_get_pp_by_ppn" lines
  };
  const Case cases[] = {
      {"the global PPN names the unbound device", A, 0, A, 0, DS_UD_DEV, A, 0},
      {"the global PPN names the bound device", B, 0, B, 0, DS_UD_DEV | DS_UD_DEV_BOUND, B, 0},
      {"no global PPN: nothing to assume", 0, 0, 0, 0, 0, 0, 0},
      {"no global PPN, the device read by its PPN", 0, B, 0, DS_UD_DEV | DS_UD_DEV_BOUND,
       DS_UD_DEV | DS_UD_DEV_BOUND, B, 1},
      {"the PPN read is the one the context holds: not read again", A, A, A, 0, DS_UD_DEV, A, 0},
      {"a PPN no device has", 0, 777, 0, 0, 0, 0, 1},
      {"a PPN out of range", 0, 50001, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    uint32_t central = 0, inserted = 0, assumed = 0, key = 0;
    on_ds_task([&] {
      QaclPPDevType_t d{};
      d.ppn = 8;
      d.ppnSec = c.ppnSec;
      strcpy(d.ipei, kIpei[3]);
      for (int b :
           {QaclPPDevType_t::BIT_ppn, QaclPPDevType_t::BIT_ppnSec, QaclPPDevType_t::BIT_ipei})
        Qacl::set_present(d.present, b);
      dsPpTrans t(kCvn, nullptr, kIpei[3], 0, 0, c.ppnSec, 8);
      dsPp_fillTrans(t, nullptr, &d);
      central = dsPp_transCentralPPN(t);
      if (c.insertPPN) inserted = dsPp_insertQcnfPPByPpnToTrans(t, c.insertPPN);
      assumed = dsPp_assumeIpeiChangeByPpn(t);
      key = dsPp_maintainTransIpeiKey(t);
      EXPECT_EQ(t.rec(DS_PP_CENTRAL_DEV).dev.ppn, assumed ? key : 0u);
    });
    EXPECT_EQ(central, c.central);
    EXPECT_EQ(inserted, c.inserted);
    EXPECT_EQ(assumed, c.assumed);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(count_log("needs dsQcnf_get_pp_by_ppn( gPPN )"), c.reads);
    EXPECT_EQ(count_log("dsPp_insertQcnfPPByPpnToTrans() reached: globPPN"), c.insertPPN ? 1 : 0);
  }
  // The keys still find each device by its own IPEI.
  on_ds_task([&] {
    EXPECT_EQ(dsDB_store()->devicesByIpei->find(kIpei[1]), dsDB_devEntry(A));
    EXPECT_EQ(dsDB_store()->devicesByIpei->find(kIpei[2]), dsDB_devEntry(B));
  });
}

// A site device without user whose IPEI no central device has, against the unbound central
// device A of IPEI 1: a device the site reported changed is A with a new IPEI when its
// global PPN (or the site's map) names A; on a page the IPEI decides and the device is new.
TEST_F(DsReconcile, ASiteDeviceWithoutUserIsACentralDeviceWithAnotherIpeiOnlyWhenAskedFor) {
  ScopedLevel level(SPY_FUNC);
  struct Case {
    const char* name;
    bool page, mapped, withPpnSec;
    bool ipeiChanged;  // A takes IPEI 3; otherwise a new device has it
  };
  const Case cases[] = {
      {"asked for, its global PPN names A", false, false, true, true},
      {"asked for, no global PPN, the site's map names A", false, true, false, true},
      {"from a page, its global PPN names A", true, false, true, false},
      {"asked for, nothing names A", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t A = 0;
    restart([&] { A = central_device(1); });
    if (c.mapped) on_ds_task([&] { dsUtl_setMapPPN(__FILE__, __LINE__, A, kCvn, 8); });
    hvn_test_log::clear();
    feed_unbound(3, 8, true, c.withPpnSec ? A : 0, c.page, kNewer);
    EXPECT_EQ(count_log("changing IPEI assumed: globPPN["), c.ipeiChanged ? 1 : 0);
    if (c.ipeiChanged) {
      EXPECT_EQ(ppn_of(3), A);
      EXPECT_EQ(ppn_of(1), 0u);
    } else {
      EXPECT_NE(ppn_of(3), 0u);
      EXPECT_NE(ppn_of(3), A);
      EXPECT_EQ(ppn_of(1), A);
    }
    EXPECT_EQ(count_log("needs dsQcnf_get_pp_by_ppn( gPPN )"), c.mapped ? 1 : 0);
    (void)pump_requests();
  }
}

// The store holds at most QCNF_PP_MAX_PERMANENT permanent users: a site's permanent user
// beyond that is refused (119), no duplicate, and stays at the site with the refusal's text
// and a level-3 line, whether it is unknown centrally or known there as not permanent.
TEST_F(DsReconcile, APermanentUserBeyondTheStoresLimitStaysAtTheSiteWithTheRefusal) {
  struct Case {
    const char* name;
    bool knownCentrally;
  };
  const Case cases[] = {{"unknown centrally", false}, {"known centrally, not permanent", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart([&] {
      for (uint32_t i = 0; i < QCNF_PP_MAX_PERMANENT; ++i)
        (void)central_user(("9" + std::to_string(1000 + i)).c_str(), true);
      if (c.knownCentrally) (void)central_pair("100", 1, false, "1111");
    });
    feed(kNewerSite);
    EXPECT_EQ(site_requests(), std::vector<std::string>{
                                   "ClientInfo HVN: not synchronised: permanent refused (119)"});
    EXPECT_EQ(count_log("not synchronised: the store refused it (119)"), 1);
    QcnfPp_t central{};
    EXPECT_EQ(qcnf_get_pp_by_number(&central, "100") == RV_OK, c.knownCentrally);
    EXPECT_EQ(central.usr.flags & PP_USR_HVN_PERMANENT, 0u);
    EXPECT_EQ(qcnf_pp_permanent_count(), static_cast<int>(QCNF_PP_MAX_PERMANENT));
  }
}

// The site renamed a user to a number the store refuses as another user's (91) although
// the lookup did not find it (the site's number ends in a blank, which the store drops):
// the site gets the central number back with the recovery's text, nothing changes
// centrally.
TEST_F(DsReconcile, ANumberTheStoreRefusesIsReplacedAtTheSiteByTheCentralNumber) {
  uint16_t g = 0;
  restart([&] {
    g = central_pair("100", 1, true, "1111").first;
    (void)central_user("200");
  });
  SiteRecord r = kNewerSite;
  r.uidSec = g;
  r.number = "200 ";
  feed(r);
  char info[120];
  snprintf(info, sizeof info,
           "ClientInfo [UD_UD] sync conflict (number in use): set UID[%05d] to last known number "
           "'100'",
           r.uid);
  const std::vector<std::string> sent = site_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], info);
  EXPECT_EQ(sent[1].rfind("SetPP uid=3 uidSec=" + std::to_string(g) + " num=100 ", 0), 0u)
      << sent[1];
  QcnfPp_t central{};
  ASSERT_EQ(qcnf_get_pp(&central, 0, g), RV_OK);
  EXPECT_STREQ(central.usr.number, "100");
  EXPECT_STREQ(central.usr.name, "");
}

}  // namespace
