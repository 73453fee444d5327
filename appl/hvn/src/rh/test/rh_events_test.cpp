// Site events and central PP changes through RH's own queue and its NH callbacks: a locate
// starts, or is refused for, the handset's transaction; the PP configuration events of both
// sites carry an attach to its end; central changes end or adjust transactions and record
// the site-local ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ds.h"
#include "hvn_settings.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_coa.h"
#include "rh_attach.h"
#include "rh_container.h"
#include "rh_if_nh.h"
#include "rh_test_env.h"
#include "stat.h"

using namespace rhtest;
using Qacl::set_present;

namespace {

constexpr uint32_t kPPN = 812;
constexpr uint32_t kUID = 44;
constexpr int kHere = 2, kOld = 1;
constexpr uint32_t kLocHere = 12, kLocOld = 11;
using D = QaclPPDevType_t;

void pari_to(uint8_t* out, int site) {
  const auto p = site_pari(site);
  memcpy(out, site ? p.data() : std::array<uint8_t, 4>{}.data(), 4);
}

// The device kPPN (with user kUID when user), at site `at`, acknowledged by `ack`.
void device(int at, int ack, int32_t state, bool user = false, uint8_t subscr = 3,
            bool permanent = false) {
  put_pp(kPPN, user ? kUID : 0, PP_REL_DYNAMIC, [&](QcnfPp_t& pp) {
    pp.dev.subscr_state = subscr;
    pp.dev.roaming_state = state;
    pari_to(pp.dev.cvn_id, at);
    pari_to(pp.dev.cvn_id_ack, ack);
    if (permanent) pp.usr.flags |= PP_USR_HVN_PERMANENT;
  });
}

std::string ipei_of_device() { return get_pp(kPPN).dev.ipei; }

QaclDECTLocateEvent_t* locate(int cvn, const std::string& ipei, int32_t ppn, int32_t ppnSec,
                              bool detached) {
  using E = QaclDECTLocateEvent_t;
  auto* e = make<E>(QACL_DECTLOCATE_EVT);
  e->common.cvn_id = cvn;
  if (!ipei.empty()) {
    strncpy(e->ipei, ipei.c_str(), sizeof e->ipei);
    set_present(e->present, E::BIT_ipei);
  }
  if (ppn) e->ppn = ppn, set_present(e->present, E::BIT_ppn);
  if (ppnSec) e->ppnSec = ppnSec, set_present(e->present, E::BIT_ppnSec);
  if (detached) e->detached = 1, set_present(e->present, E::BIT_detached);
  return e;
}

// A site's device part: its local PPN and, when given, the global one.
void dev_ids(D& d, uint32_t loc, uint32_t glob) {
  d.ppn = loc;
  set_present(d.present, D::BIT_ppn);
  if (glob) d.ppnSec = glob, set_present(d.present, D::BIT_ppnSec);
}
void roaming_of(D& d, QaclRoamingStateType_t state, int at, int ack) {
  d.roaming = state;
  pari_to(d.cvnId, at);
  pari_to(d.cvnIdAck, ack);
  for (int b : {D::BIT_roaming, D::BIT_cvnId, D::BIT_cvnIdAck}) set_present(d.present, b);
}

QaclPPCnfEvent_t* pp_cnf(int cvn, uint32_t loc, uint32_t glob) {
  auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
  e->common.cvn_id = cvn;
  dev_ids(e->pp, loc, glob);
  set_present(e->present, QaclPPCnfEvent_t::BIT_pp);
  return e;
}
QaclPPDevCnfEvent_t* dev_cnf(int cvn, uint32_t loc, uint32_t glob) {
  auto* e = make<QaclPPDevCnfEvent_t>(QACL_PPDEVCNF_EVT);
  e->common.cvn_id = cvn;
  dev_ids(e->pp, loc, glob);
  set_present(e->present, QaclPPDevCnfEvent_t::BIT_pp);
  return e;
}

// Every request RH sent to the sites since the last drain: {signal, site}.
std::vector<std::pair<uint32_t, int>> requests() {
  std::vector<std::pair<uint32_t, int>> out;
  for (const Sig& s : drain(qacl_queue))
    out.emplace_back(dossSignalNo(s.get()),
                     static_cast<const QaclRequestHeader_t*>(s.get())->cvn_id);
  return out;
}
std::vector<uint32_t> orders() {
  std::vector<uint32_t> out;
  for (const Sig& s : drain(ds_queue)) out.push_back(dossSignalNo(s.get()));
  return out;
}

rhClssTrans* held() {
  rhClssTrans* t = nullptr;
  (void)rhTransContainer.findTrans(kPPN, 0, &t);
  return t;
}
rhTransType held_type() {
  rhTransType type = rhTransType::NONE;
  on_rh([&] { type = rhTransContainer.getTransType(kPPN, 0); });
  return type;
}

class RhEvents : public testing::Test {
 protected:
  void SetUp() override {
    start_rh();
    settle();
    // No timer of a transaction runs out while a test looks at it.
    use_test_clock();
    reset();
  }
  void TearDown() override { end_test(); }
  static void reset() {
    on_rh([] {
      rhTransContainer.releaseAll();
      for (int cvn = 1; cvn <= kSites; ++cvn) rhTransContainer.setCvnConnected(cvn, 1);
    });
    clear_pp();
    clear_maps();
    map_ppn(kPPN, kOld, kLocOld);
    map_ppn(kPPN, kHere, kLocHere);
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
    hvn_test_log::clear();
  }
  static void send(void* signal) {
    post(signal);
    settle();
  }
  // The device kPPN with its user kUID at kOld, located at kHere: its move runs.
  static void move_with_user() {
    reset();
    device(kOld, kOld, RH_ROAMING_COMPLETE, true);
    send(locate(kHere, ipei_of_device(), 0, 0, false));
  }
};

// ---- locate, toggle and detach

struct LocateRow {
  const char* name;
  bool known;  // the device kPPN exists centrally
  uint8_t subscr;
  int at, ack;
  int32_t state;
  bool ipei;  // the event names the device's IPEI (else an unknown one, or none: see noIpei)
  bool noIpei;
  int32_t ppn, ppnSec;
  bool detached;
  // expected
  bool rejected;
  rhTransType type;
  const char* line;  // written once
  int stat24;
};

TEST_F(RhEvents, LocateTable) {
  constexpr int32_t COMPL = RH_ROAMING_COMPLETE, ACK = RH_ROAMING_ACK;
  using T = rhTransType;
  const LocateRow rows[] = {
      {"unknown IPEI: refused and counted", false, 3, 0, 0, 0, false, false, 0, 0, false, true,
       T::NONE, "[0000][02|00] >> QACL >>: locate from CVN 2 of unknown  ipei .00077 0099999 ", 1},
      {"unsubscribed device: refused, not counted", true, 1, kOld, kOld, COMPL, true, false, 0, 0,
       false, true, T::NONE, "locate from CVN 2 of unsubscribed device 812 with ipei", 0},
      {"device of another site: attach from it", true, 3, kOld, kOld, COMPL, true, false, 0, 0,
       false, false, T::ATTACH, "rhClssTransContainer::device_newly_attached", 0},
      {"device complete here: re-attach", true, 3, kHere, kHere, COMPL, true, false, 0, 0, false,
       false, T::ATTACH, "rhClssTransContainer::device_re_attached", 0},
      {"device here but only acknowledged: new attach", true, 3, kHere, kHere, ACK, true, false, 0,
       0, false, false, T::ATTACH, "rhClssTransContainer::device_newly_attached", 0},
      {"device at no site, acknowledged here: re-attach", true, 3, 0, kHere, 0, true, false, 0, 0,
       false, false, T::ATTACH, "rhClssTransContainer::device_re_attached", 0},
      {"global PPN given: toggle", true, 3, kOld, kOld, COMPL, true, false, 0, kPPN, false, false,
       T::ATTACH, "rhClssTransContainer::device_toggle", 0},
      {"toggle of an unknown IPEI: refused, not counted", false, 3, 0, 0, 0, false, false, 0, kPPN,
       false, true, T::NONE, "locate from CVN 2 of unknown  ipei", 0},
      {"toggle of an unsubscribed device: refused", true, 0, kOld, kOld, COMPL, true, false, 0,
       kPPN, false, true, T::NONE, "toggle to CVN 2 of unsubscribed device 812", 0},
      {"detached: detach", true, 3, kHere, kHere, COMPL, true, false, static_cast<int32_t>(kLocHere),
       0, true, false, T::DETACH, "[0812][02|00] rh_qacl_x_eventDECTDetachReceived", 0},
      {"detached, no device centrally", false, 3, 0, 0, 0, false, false,
       static_cast<int32_t>(kLocHere), 0, true, false, T::NONE,
       "[0812][02|00] rh_qacl_x_eventDECTDetachReceived: device unknown", 0},
      {"detached, a local PPN no map knows", true, 3, kHere, kHere, COMPL, true, false, 77, 0,
       true, false, T::NONE, "[0000][02|00] QACL_DECTLOCATE_EVT: local / global ppn conversion failed",
       0},
      {"no IPEI: one line, nothing else", true, 3, kOld, kOld, COMPL, false, true, 0, 0, false,
       false, T::NONE, "[0000][02|00] QACL_DECTLOCATE_EVT: no ipei received", 0},
  };
  for (const LocateRow& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    if (r.known) device(r.at, r.ack, r.state, false, r.subscr);
    const std::string ipei = r.noIpei ? "" : r.ipei ? ipei_of_device() : "00077 0099999 1";
    const auto before = stat_sums();
    send(locate(kHere, ipei, r.ppn, r.ppnSec, r.detached));
    EXPECT_EQ(count_log(r.line), 1);
    EXPECT_EQ(held_type(), r.type) << rhTransTypeName(held_type());
    const auto sent = requests();
    int rejects = 0;
    for (const auto& [signo, cvn] : sent)
      if (signo == QACL_DECTLOCATEREJECT_REQ) rejects += cvn == kHere ? 1 : 100;
    EXPECT_EQ(rejects, r.rejected ? 1 : 0);
    if (r.rejected) {
      EXPECT_EQ(sent.size(), 1u);
    }
    EXPECT_EQ(stat_sums().at(24) - before.at(24), r.stat24);
    if (r.ppnSec && r.type == T::ATTACH)
      on_rh([] { EXPECT_TRUE(static_cast<rhClssTransAttach*>(held())->toggled()); });
  }
}

TEST_F(RhEvents, ASiteWithoutPariLocatesNothing) {
  const int site = add_site("");
  ASSERT_GT(site, 0);
  device(kOld, kOld, RH_ROAMING_COMPLETE);
  send(locate(site, ipei_of_device(), 0, 0, false));
  send(locate(site, "00077 0099999 1", 0, 0, false));
  EXPECT_EQ(held_type(), rhTransType::NONE);
  EXPECT_TRUE(requests().empty());
}

// ---- an attach carried to its end by the sites' own events

TEST_F(RhEvents, PPConfigurationEventsOfBothSitesCarryAnAttachToItsEnd) {
  device(kOld, kOld, RH_ROAMING_COMPLETE);
  const auto before = stat_sums();
  send(locate(kHere, ipei_of_device(), 0, 0, false));
  ASSERT_EQ(held_type(), rhTransType::ATTACH);
  // The target answers the device's creation with its local PPN.
  auto* created = make<QaclCreatePPDevResponse_t>(QACL_CREATEPPDEV_RES);
  created->common.cvn_id = kHere;
  created->common.app_ref = kPPN;
  dev_ids(created->pp, kLocHere, kPPN);
  set_present(created->present, QaclCreatePPDevResponse_t::BIT_pp);
  send(created);
  using R = QaclRoamingStateType_t;
  auto* init = pp_cnf(kHere, kLocHere, kPPN);
  roaming_of(init->pp, R::RoamingInit, kHere, kOld);
  send(init);
  // The old site reports by its own local PPN and without the global one.
  auto* ack = pp_cnf(kOld, kLocOld, 0);
  roaming_of(ack->pp, R::RoamingAck, kHere, kHere);
  send(ack);
  auto* done = pp_cnf(kHere, kLocHere, kPPN);
  roaming_of(done->pp, R::RoamingComplete, kHere, kHere);
  send(done);
  // Its finish timer ends the transaction, which is then reported to DS.
  const int ms = static_cast<int>(kRhFinishLong.ms());
  arm_probe(ms);
  advance(static_cast<uint64_t>(ms));
  ASSERT_TRUE(probe_fired());
  settle();
  settle();  // the release the timer's handling posted

  const std::vector<std::pair<uint32_t, int>> wantRequests = {
      {QACL_CREATEPPDEV_REQ, kHere}, {QACL_SETPP_REQ, kOld}, {QACL_SETPP_REQ, kHere}};
  EXPECT_EQ(requests(), wantRequests);
  const std::vector<uint32_t> wantOrders = {DS_RH_DELETE_DEV_REQUEST,
                                            RH_DS_SIGNO_TRANSACTION_END_TO_DS};
  EXPECT_EQ(orders(), wantOrders);
  const QcnfPp_t pp = get_pp(kPPN);
  EXPECT_EQ(pp.dev.roaming_state, RH_ROAMING_COMPLETE);
  EXPECT_EQ(pp.dev.cvn_id[3], kHere);
  EXPECT_EQ(pp.dev.cvn_id_ack[3], kHere);
  const auto after = stat_sums();
  EXPECT_EQ(after.at(15) - before.at(15), 1);
  EXPECT_EQ(after.at(16) - before.at(16), 1);
}

// Which parts of an event count as a move: a PPCnf by its data (location wins over roaming),
// a PPDevCnf by its roaming stamp.
TEST_F(RhEvents, OnlyARoamingIndicationMovesTheTransaction) {
  struct Row {
    const char* name;
    std::function<void*()> event;
    bool moved;  // the old site was sent INIT
  };
  using R = QaclRoamingStateType_t;
  const Row rows[] = {
      {"PPCnf with roaming data",
       [] {
         auto* e = pp_cnf(kHere, kLocHere, kPPN);
         roaming_of(e->pp, R::RoamingInit, kHere, kOld);
         return e;
       },
       true},
      {"PPCnf with roaming and location data",
       [] {
         auto* e = pp_cnf(kHere, kLocHere, kPPN);
         roaming_of(e->pp, R::RoamingInit, kHere, kOld);
         e->pp.locationData[0] = 7;
         set_present(e->pp.present, D::BIT_locationData);
         return e;
       },
       false},
      {"PPDevCnf with roaming data but no roaming stamp",
       [] {
         auto* e = dev_cnf(kHere, kLocHere, kPPN);
         roaming_of(e->pp, R::RoamingInit, kHere, kOld);
         return e;
       },
       false},
      {"PPDevCnf with roaming data and its stamp",
       [] {
         auto* e = dev_cnf(kHere, kLocHere, kPPN);
         roaming_of(e->pp, R::RoamingInit, kHere, kOld);
         e->pp.timeStampRoaming = 1700000000;
         set_present(e->pp.present, D::BIT_timeStampRoaming);
         return e;
       },
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    device(kOld, kOld, RH_ROAMING_COMPLETE);
    send(locate(kHere, ipei_of_device(), 0, 0, false));
    on_rh([] { rhTransContainer.receivedLocalData(kPPN, kLocHere, 0, rhTimeStamps_none()); });
    (void)requests();
    send(r.event());
    const auto sent = requests();
    const bool moved = std::count(sent.begin(), sent.end(),
                                  std::make_pair(uint32_t{QACL_SETPP_REQ}, kOld)) == 1;
    EXPECT_EQ(moved, r.moved);
  }
}

TEST_F(RhEvents, LocationDataOfARunningTransactionAreStoredCentrally) {
  device(kOld, kOld, RH_ROAMING_COMPLETE);
  send(locate(kHere, ipei_of_device(), 0, 0, false));
  auto* e = pp_cnf(kHere, kLocHere, kPPN);
  const uint8_t where[6] = {1, 2, 3, 4, 5, 6};
  memcpy(e->pp.locationData, where, 6);
  e->pp.modicType[0] = 0x21;
  set_present(e->pp.present, D::BIT_locationData);
  set_present(e->pp.present, D::BIT_modicType);
  send(e);
  const QcnfPp_t pp = get_pp(kPPN);
  EXPECT_EQ(memcmp(pp.dev.location_data, where, 6), 0);
  EXPECT_EQ(pp.dev.modic_type, 0x21);
}

TEST_F(RhEvents, AnEventForADeviceNoTransactionHoldsChangesNothing) {
  device(kOld, kOld, RH_ROAMING_COMPLETE);
  const QcnfPp_t before = get_pp(kPPN);
  auto* e = dev_cnf(kHere, kLocHere, kPPN);
  roaming_of(e->pp, QaclRoamingStateType_t::RoamingInit, kHere, kOld);
  e->pp.timeStampRoaming = 1700000000;
  e->pp.locationData[0] = 9;
  for (int b : {D::BIT_timeStampRoaming, D::BIT_locationData, D::BIT_timeStampAdmin})
    set_present(e->pp.present, b);
  send(e);
  const QcnfPp_t after = get_pp(kPPN);
  EXPECT_EQ(memcmp(&before.dev, &after.dev, sizeof before.dev), 0);
  EXPECT_EQ(held_type(), rhTransType::NONE);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(count_log(">> QACL_PPDEVCNF_EVT: not transaction: change ind. r=1 s=0 l=1"), 1);
}

// Further data with a user during a transaction: the device's attributes and stamps, and
// the linked user's, stored centrally; a configuration text goes to the user's file; a
// user that is not the device's linked one changes no user (the rows in this order: the
// file stays from one row to the next).
TEST_F(RhEvents, FurtherPpDataReachTheLinkedUser) {
  using U = QaclPPUserType_t;
  constexpr uint32_t kOtherUID = 45;
  struct Row {
    const char* name;
    uint32_t uid;     // the user the site names
    const char* coa;  // its configuration text, NULL: none given
    const char* storedName;
    const char* storedCoa;
    const char* line;
  };
  const Row rows[] = {
      {"linked user", kUID, nullptr, "Carol", "", ">> further PP data >> "},
      {"another user", kOtherUID, "[coa]", "", "",
       "user 45 is not the device's linked user 44, its data ignored"},
      {"linked user with a configuration text", kUID, "[coa]\nkey=1", "Carol", "[coa]\nkey=1",
       ">> further PP data with coa data change>> "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    move_with_user();
    ASSERT_NE(held_type(), rhTransType::NONE);
    (void)requests();
    auto* e = pp_cnf(kHere, kLocHere, kPPN);
    e->pp.timeStampAdmin = 1700000100;
    set_present(e->pp.present, D::BIT_timeStampAdmin);
    U& u = e->user;
    u.uid = 33;
    u.uidSec = static_cast<uint16_t>(r.uid);
    strcpy(u.name, "Carol");
    u.timeStampAdmin = 1700000200;
    for (int b : {U::BIT_uid, U::BIT_uidSec, U::BIT_name, U::BIT_timeStampAdmin})
      set_present(u.present, b);
    if (r.coa) {
      strcpy(u.ppData, r.coa);
      set_present(u.present, U::BIT_ppData);
    }
    set_present(e->present, QaclPPCnfEvent_t::BIT_user);
    send(e);
    const QcnfPp_t pp = get_pp(kPPN);
    EXPECT_EQ(pp.dev.uid, kUID);
    EXPECT_EQ(pp.usr.uid, kUID);
    EXPECT_EQ(pp.usr.ppn, static_cast<int32_t>(kPPN));
    EXPECT_STREQ(pp.usr.name, r.storedName);
    char coa[QCNF_PP_COA_SIZE] = {};
    (void)qcnf_get_coa_file_data(kUID, coa);
    EXPECT_STREQ(coa, r.storedCoa);
    EXPECT_EQ(count_log(r.line), 1);
    EXPECT_EQ(count_log("not handled yet"), 0);
  }
}

// A site's report of the moved handset's user during a transaction: its attributes are
// stored centrally, while its link stays the central one (a site names its own local PPN
// and its relation as it stands there, unbound once the user left it).
TEST_F(RhEvents, AUserReportDuringAMoveKeepsTheCentralLink) {
  using U = QaclPPUserType_t;
  struct Row {
    const char* name;
    int cvn;
    uint32_t localPpn;
    QaclRelationType_t rel;
  };
  const Row rows[] = {
      {"the new site's user, linked to its local device", kHere, kLocHere,
       QaclRelationType_t::Dynamic},
      {"the old site's user, linked to its local device", kOld, kLocOld,
       QaclRelationType_t::Dynamic},
      {"the old site's user, unbound", kOld, 0, QaclRelationType_t::Unbound},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    move_with_user();
    ASSERT_NE(held_type(), rhTransType::NONE);
    auto* e = make<QaclPPUserCnfEvent_t>(QACL_PPUSERCNF_EVT);
    e->common.cvn_id = r.cvn;
    U& u = e->user;
    u.uid = 33;
    u.uidSec = kUID;
    u.ppn = r.localPpn;
    u.relType = r.rel;
    strcpy(u.name, "Dora");
    for (int b : {U::BIT_uid, U::BIT_uidSec, U::BIT_ppn, U::BIT_relType, U::BIT_name})
      set_present(u.present, b);
    set_present(e->present, QaclPPUserCnfEvent_t::BIT_user);
    send(e);
    const QcnfPp_t pp = get_pp(kPPN);
    EXPECT_STREQ(pp.usr.name, "Dora");
    EXPECT_EQ(pp.usr.ppn, static_cast<int32_t>(kPPN));
    EXPECT_EQ(pp.usr.rel_type, PP_REL_DYNAMIC);
    EXPECT_EQ(pp.dev.uid, kUID);
    EXPECT_EQ(pp.dev.rel_type, PP_REL_DYNAMIC);
    EXPECT_EQ(count_log("central write refused"), 0);
  }
}

// The old site's report that it deleted the handset's user, while the move runs: the user
// is gone there, which changes nothing of the central user (its ids least of all).
TEST_F(RhEvents, AnOldSitesDeletionOfItsUserChangesNoCentralUser) {
  using U = QaclPPUserType_t;
  move_with_user();
  ASSERT_NE(held_type(), rhTransType::NONE);
  const QcnfPp_t before = get_pp(kPPN);
  auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
  e->common.cvn_id = kOld;
  e->user.uid = kLocOld;
  e->user.uidSec = kUID;
  strcpy(e->user.name, "Gone");
  for (int b : {U::BIT_uid, U::BIT_uidSec, U::BIT_name}) set_present(e->user.present, b);
  e->deletedUser = 1;
  set_present(e->present, QaclPPCnfEvent_t::BIT_user);
  set_present(e->present, QaclPPCnfEvent_t::BIT_deletedUser);
  send(e);
  const QcnfPp_t after = get_pp(kPPN);
  EXPECT_EQ(after.usr.uid_sec, before.usr.uid_sec);
  EXPECT_STREQ(after.usr.name, before.usr.name);
  EXPECT_EQ(memcmp(&before.usr, &after.usr, sizeof before.usr), 0);
}

// Events RH cannot place: one line each, nothing changed, RH goes on.
TEST_F(RhEvents, UnplaceableEventsGetOneLine) {
  device(kOld, kOld, RH_ROAMING_COMPLETE);
  const QcnfPp_t before = get_pp(kPPN);
  struct Row {
    const char* name;
    std::function<void*()> event;
    const char* line;
  };
  const Row rows[] = {
      {"PPCnf of a local PPN no map knows",
       [] {
         auto* e = pp_cnf(kHere, 77, 0);
         roaming_of(e->pp, QaclRoamingStateType_t::RoamingInit, kHere, kOld);
         return e;
       },
       "[0000][02|00] QACL_PPCNF_EVT: local / global ppn conversion failed"},
      {"PPCnf without the site's PPN",
       [] {
         auto* e = pp_cnf(kHere, 0, kPPN);
         Qacl::clear_present(e->pp.present, D::BIT_ppn);
         return e;
       },
       "[0000][02|00] QACL_PPCNF_EVT: no CVN ppn received"},
      {"PPDevCnf of a local PPN no map knows", [] { return dev_cnf(kHere, 77, 0); },
       "QACL_PPDEVCNF_EVT: unresolved dev=77/0"},
      {"PPCnf of a deleted device no map knows",
       [] {
         auto* e = pp_cnf(kHere, 77, 0);
         e->pp.ppnSec = 0;
         set_present(e->pp.present, D::BIT_ppnSec);
         e->deletedDev = 1;
         set_present(e->present, QaclPPCnfEvent_t::BIT_deletedDev);
         return e;
       },
       "QACL_PPCNF_EVT: deleted device : local / global ppn conversion failed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hvn_test_log::clear();
    send(r.event());
    EXPECT_EQ(count_log(r.line), 1);
  }
  const QcnfPp_t after = get_pp(kPPN);
  EXPECT_EQ(memcmp(&before.dev, &after.dev, sizeof before.dev), 0);
  EXPECT_EQ(held_type(), rhTransType::NONE);
  EXPECT_TRUE(requests().empty());
}

// A move the old site still reports as started, while no transaction holds the device, is
// taken up again; a relation change of a device whose move was begun records it complete.
TEST_F(RhEvents, UnfinishedMovesAreTakenUp) {
  device(kHere, kOld, RH_ROAMING_INIT, true, 3, true);
  map_uid(kUID, kOld, 21);
  auto* e = pp_cnf(kOld, kLocOld, kPPN);
  roaming_of(e->pp, QaclRoamingStateType_t::RoamingAck, kHere, kOld);
  send(e);
  EXPECT_EQ(held_type(), rhTransType::ATTACH);

  reset();
  device(kHere, kOld, RH_ROAMING_INIT, true);
  auto* rel = pp_cnf(kHere, kLocHere, kPPN);
  rel->pp.relType = QaclRelationType_t::Dynamic;
  set_present(rel->pp.present, D::BIT_relType);
  rel->user.uid = 5;
  rel->user.uidSec = kUID;
  rel->user.relType = QaclRelationType_t::Dynamic;
  for (int b : {QaclPPUserType_t::BIT_uid, QaclPPUserType_t::BIT_uidSec,
                QaclPPUserType_t::BIT_relType})
    set_present(rel->user.present, b);
  set_present(rel->present, QaclPPCnfEvent_t::BIT_user);
  send(rel);
  const QcnfPp_t pp = get_pp(kPPN);
  EXPECT_EQ(pp.dev.roaming_state, RH_ROAMING_COMPLETE);
  EXPECT_EQ(pp.dev.cvn_id_ack[3], kHere);
}

// ---- the NH callbacks

// A site event as NH hands it to a callback: in a buffer as large as NH's.
HvnTestInbox::Sig nh_event(int32_t group, const void* event, size_t size) {
  constexpr uint32_t kBuffer = 90000;
  NhEvent_t* e = nhAllocEvent(NH_AXIEVENT, nullptr, NH_COMP_QACL, group, kBuffer);
  e->element = static_cast<int32_t>(static_cast<const QaclEventCommon_t*>(event)->signo);
  memcpy(nhEventData(e), event, size);
  return HvnTestInbox::Sig(e);
}

TEST_F(RhEvents, APPCnfEventReachesRhOnceAtItsOwnSize) {
  for (bool withDevice : {true, false}) {
    SCOPED_TRACE(withDevice ? "with device" : "user only");
    hvn_test_log::clear();
    QaclPPCnfEvent_t ev{};
    ev.common.signo = QACL_PPCNF_EVT;
    ev.common.cvn_id = kHere;
    if (withDevice) set_present(ev.present, QaclPPCnfEvent_t::BIT_pp);
    set_present(ev.present, QaclPPCnfEvent_t::BIT_user);
    // NH calls both registrations for this event, each with its own group.
    const auto pp = nh_event(QACL_EVENTTYPE_PPDEVCNF, &ev, sizeof ev);
    const auto usr = nh_event(QACL_EVENTTYPE_PPUSERCNF, &ev, sizeof ev);
    EXPECT_EQ(rh_if_nh_callback(RH_NH_PP)(static_cast<NhEvent_t*>(pp.get())), 0);
    EXPECT_EQ(rh_if_nh_callback(RH_NH_USR)(static_cast<NhEvent_t*>(usr.get())), 0);
    settle();
    const std::string size = "size=" + std::to_string(sizeof ev) + " ";
    EXPECT_EQ(count_log(size), 1);
    const std::string n = std::to_string(QACL_PPCNF_EVT);
    const std::string sent = ", element = " + n + ": send signal=" + n + ", " + size;
    EXPECT_EQ(count_log("rh_if_nh_pp_callback: group = 26" + sent), withDevice ? 1 : 0);
    EXPECT_EQ(count_log("rh_if_nh_usr_callback: group = 71" + sent), withDevice ? 0 : 1);
  }
}

TEST_F(RhEvents, RoamingEventsAreForwardedAndALocateActsOnIt) {
  device(kOld, kOld, RH_ROAMING_COMPLETE);
  const std::string ipei = ipei_of_device();
  HvnTestInbox::Sig ev(locate(kHere, ipei, 0, 0, false));
  const auto e = nh_event(QACL_EVENTTYPE_ROAMING, ev.get(), sizeof(QaclDECTLocateEvent_t));
  EXPECT_EQ(rh_if_nh_callback(RH_NH_RMG)(static_cast<NhEvent_t*>(e.get())), 0);
  settle();
  EXPECT_EQ(held_type(), rhTransType::ATTACH);
  // A roaming event RH has no handling for arrives and is logged as unexpected.
  auto* sip = make<QaclPPSIPRegisteredEvent_t>(QACL_PPSIPREGISTERED_EVT);
  sip->common.cvn_id = kHere;
  HvnTestInbox::Sig s(sip);
  const auto e2 = nh_event(QACL_EVENTTYPE_ROAMING, s.get(), sizeof *sip);
  (void)rh_if_nh_callback(RH_NH_RMG)(static_cast<NhEvent_t*>(e2.get()));
  settle();
  EXPECT_EQ(count_log(">rhTask: signal=1687 unexpected"), 1);
  // Anything but the class the callback was registered for: one line, nothing sent.
  const auto wrong = nh_event(QACL_EVENTTYPE_PPDEVCNF, ev.get(), sizeof(QaclDECTLocateEvent_t));
  (void)rh_if_nh_callback(RH_NH_RMG)(static_cast<NhEvent_t*>(wrong.get()));
  EXPECT_EQ(count_log("rh_if_nh_rmg_callback: unexpected dataclass.group = 26"), 1);
}

// A central PP change as the store announces it, handed to RH's callback.
void central_change(uint32_t w0, uint32_t w3, const QcnfPp_t& pp) {
  NhEvent_t* e = nhAllocEvent(NH_MODIFIED, nullptr, NH_COMP_CNF, QCNF_PP_PARAMS, sizeof pp);
  e->mod_flags[0] = w0;
  e->mod_flags[3] = w3;
  memcpy(nhEventData(e), &pp, sizeof pp);
  HvnTestInbox::Sig owner(e);
  EXPECT_EQ(rh_if_nh_callback(RH_NH_CNF)(e), 0);
  settle();
}

constexpr const char* kForwarded = "send RH_SIGNO_QCNF_NH_NOITFICATION";

TEST_F(RhEvents, DeletingADeviceEndsItsTransactionButNotALoginsLock) {
  device(kOld, kOld, RH_ROAMING_COMPLETE);
  send(locate(kHere, ipei_of_device(), 0, 0, false));
  ASSERT_EQ(held_type(), rhTransType::ATTACH);
  central_change(0, QCNF_MOD_PP_DEV_DELETED, get_pp(kPPN));
  EXPECT_EQ(count_log(kForwarded), 1);
  EXPECT_EQ(held_type(), rhTransType::NONE);
  EXPECT_EQ(count_log("QCNF_MOD_PP_DEV_DELETED: kill transaction of dev = 812"), 1);

  on_rh([] { ASSERT_NE(rhTransContainer.createLock(kPPN, 0, kHere, kOld, false), nullptr); });
  central_change(0, QCNF_MOD_PP_DEV_DELETED, get_pp(kPPN));
  EXPECT_EQ(held_type(), rhTransType::LOCKED_DEVICE);
}

TEST_F(RhEvents, ARemovedSubscriptionResetsTheRoamingState) {
  for (uint8_t subscr : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(subscr));
    reset();
    device(kOld, kOld, RH_ROAMING_COMPLETE);
    send(locate(kHere, ipei_of_device(), 0, 0, false));
    QcnfPp_t pp = get_pp(kPPN);
    pp.dev.subscr_state = subscr;
    central_change(0, QCNF_MOD_PP_DEV_SUBSCRIPTION, pp);
    settle();  // the reset RH posted to itself
    const QcnfPp_t after = get_pp(kPPN);
    EXPECT_EQ(held_type(), subscr ? rhTransType::ATTACH : rhTransType::NONE);
    EXPECT_EQ(after.dev.roaming_state, subscr ? RH_ROAMING_COMPLETE : RH_ROAMING_IDLE);
    EXPECT_EQ(after.dev.cvn_id[3], subscr ? kOld : 0);
  }
}

TEST_F(RhEvents, ANewDeviceOrLinkedUserGetsItsSiteLocalId) {
  device(kOld, kOld, RH_ROAMING_COMPLETE, true);
  map_uid(kUID, kOld, 21);
  central_change(0, QCNF_MOD_PP_DEV_ADDED, get_pp(kPPN));
  EXPECT_EQ(get_pp(kPPN).dev.ppn_sec, kLocOld);
  central_change(QCNF_MOD_PP_USR_ADDED, 0, get_pp(kPPN));
  EXPECT_EQ(get_pp(kPPN).usr.uid_sec, 21);
  // Set once: a later local id does not replace it.
  map_ppn(kPPN, kOld, 99);
  central_change(0, QCNF_MOD_PP_DEV_ADDED, get_pp(kPPN));
  EXPECT_EQ(get_pp(kPPN).dev.ppn_sec, kLocOld);
  EXPECT_EQ(count_log("rh_util_devAddChg: local id is already added"), 1);
}

TEST_F(RhEvents, AChangeOfNameAloneIsNotForwarded) {
  device(kOld, kOld, RH_ROAMING_COMPLETE, true);
  central_change(QCNF_MOD_PP_USR_NAME, QCNF_MOD_PP_DEV_TIME_STAMP, get_pp(kPPN));
  EXPECT_EQ(count_log(kForwarded), 0);
  central_change(QCNF_MOD_PP_USR_NAME, QCNF_MOD_PP_DEV_CVN_ID, get_pp(kPPN));
  EXPECT_EQ(count_log(kForwarded), 1);
}

}  // namespace
