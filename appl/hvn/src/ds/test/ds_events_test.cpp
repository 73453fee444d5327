// What a site changes or deletes on its own, as its configuration events report it: one
// table of events, each with the central records and the sites' maps it starts from, what is
// written centrally, the requests the sites get and what DS knows afterwards; a deletion a
// roaming transaction held, carried out after its release.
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

// The central record stores this IPEI, the device events carry it and after() looks the device up
// by it, so all of them have to use the same text.
constexpr const char* kIpei = "00077 0000001 9";

// The central pair: user "100" bound to the device of kIpei (fixed or dynamic); its ids.
std::pair<uint16_t, uint32_t> central_pair(bool fixed, bool subscribed = true) {
  // Both ids go in as 0 and are read back from pp after qcnf_set_pp, which gets the record by
  // pointer. Callers use the returned pair and never assume fixed numbers.
  QcnfPp_t pp{};
  strcpy(pp.usr.number, "100");
  pp.usr.flags = QCNF_PP_IN_USE;
  pp.usr.rel_type = fixed ? PP_REL_FIXED : PP_REL_DYNAMIC;
  strcpy(pp.dev.ipei, kIpei);
  pp.dev.flags = QCNF_PP_IN_USE;
  // With a dynamic relation, this state goes with the two outcomes in the table when the user is
  // deleted: at 3 the device stays in the store unbound, at 0 it is deleted with its user.
  pp.dev.subscr_state = subscribed ? 3 : 0;
  pp.dev.rel_type = pp.usr.rel_type;
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so cannot stand in
  // a function that returns the ids.
  EXPECT_EQ(qcnf_set_pp(&pp, 0, 0, 0, nullptr), RV_OK);
  return {pp.usr.uid, pp.dev.ppn};
}

// A site's event: the user (local uid, secondary uid, number, relation) and/or the device
// (local ppn, secondary ppn, IPEI); -1 leaves a part out.
struct SiteEvent {
  uint32_t signo = QACL_PPCNF_EVT;
  int32_t cvn = 3;
  // A part counts as given from 0 upwards, so 0 would be sent as a real local id. uidSec and
  // ppnSec carry the central ids, and 0 is what a case leaves there when the site names none.
  int32_t uid = -1, uidSec = 0;
  const char* num = "";
  bool bound = false;
  int32_t ppn = -1, ppnSec = 0;
  const char* ipei = "";
  // The combined event uses both flags. The user event reads only deletedUser and the device event
  // only deletedDev; the other flag is ignored there.
  bool deletedUser = false, deletedDev = false;
};

// Fills the user and device parts first, then copies them into whichever of the three signals
// signo selects. A signo that is neither of the two tested values is sent as the device event.
void send_event(const SiteEvent& e) {
  using U = QaclPPUserType_t;
  using D = QaclPPDevType_t;
  U u{};
  D d{};
  if (e.uid >= 0) {
    u.uid = e.uid;
    u.uidSec = e.uidSec;
    strcpy(u.num, e.num);
    // A bound user is reported as Dynamic even when the central pair is fixed, so the case with
    // the fixed device gets its outcome although the event itself says Dynamic.
    u.relType = e.bound ? QaclRelationType_t::Dynamic : QaclRelationType_t::Unbound;
    // Only the fields filled above are marked present; a field added to the event needs its bit
    // here as well.
    for (int b : {U::BIT_uid, U::BIT_uidSec, U::BIT_num, U::BIT_relType})
      Qacl::set_present(u.present, b);
  }
  if (e.ppn >= 0) {
    d.ppn = e.ppn;
    d.ppnSec = e.ppnSec;
    strcpy(d.ipei, e.ipei);
    for (int b : {D::BIT_ppn, D::BIT_ppnSec, D::BIT_ipei}) Qacl::set_present(d.present, b);
  }
  if (e.signo == QACL_PPCNF_EVT) {
    using E = QaclPPCnfEvent_t;
    auto* s = make<E>(QACL_PPCNF_EVT);
    s->common.cvn_id = e.cvn;
    // The comma operator puts the copy and its presence bit under the same if, so a part is never
    // copied without being marked.
    if (e.uid >= 0) s->user = u, Qacl::set_present(s->present, E::BIT_user);
    if (e.ppn >= 0) s->pp = d, Qacl::set_present(s->present, E::BIT_pp);
    s->deletedUser = e.deletedUser;
    s->deletedDev = e.deletedDev;
    // A flag that is false is left out of the signal altogether, not sent as present and false.
    if (e.deletedUser) Qacl::set_present(s->present, E::BIT_deletedUser);
    if (e.deletedDev) Qacl::set_present(s->present, E::BIT_deletedDev);
    dossSendSignal(ds_queue, s);
  } else if (e.signo == QACL_PPUSERCNF_EVT) {
    using E = QaclPPUserCnfEvent_t;
    auto* s = make<E>(QACL_PPUSERCNF_EVT);
    s->common.cvn_id = e.cvn;
    // Unlike in the combined event, the user is copied and marked without looking at uid: with uid
    // -1 the signal would carry a user that has none of its own fields marked.
    s->user = u;
    Qacl::set_present(s->present, E::BIT_user);
    s->deleted = e.deletedUser;
    if (e.deletedUser) Qacl::set_present(s->present, E::BIT_deleted);
    dossSendSignal(ds_queue, s);
  } else {
    using E = QaclPPDevCnfEvent_t;
    auto* s = make<E>(QACL_PPDEVCNF_EVT);
    s->common.cvn_id = e.cvn;
    s->pp = d;
    Qacl::set_present(s->present, E::BIT_pp);
    s->deleted = e.deletedDev;
    if (e.deletedDev) Qacl::set_present(s->present, E::BIT_deleted);
    dossSendSignal(ds_queue, s);
  }
  // Callers check requests, store and maps directly after this function, so the wait belongs here,
  // once for all three signals.
  settles();
}

// The cases fill this by position, so the order of the fields matters. {false, true, false, 0, 2}
// reads: user gone, device still stored but unbound, no site maps the user, two sites map the
// device.
struct After {
  bool userCentral, deviceCentral, deviceBound;
  int mapsOfUser, mapsOfDevice;  // sites whose maps hold them
};
// The store is asked by number and IPEI, the maps by the central ids from before the event, so
// leftover map entries are still found when the records themselves are gone.
After after(uint16_t uid, uint32_t ppn) {
  After a{};
  QcnfPp_t pp{};
  a.userCentral = qcnf_get_pp_by_number(&pp, "100") == RV_OK;
  QcnfPp_t dev{};
  a.deviceCentral = qcnf_get_pp_by_ipei(&dev, kIpei) == RV_OK;
  // A device that is not found counts as unbound; a stored one is bound when its uid is not 0.
  a.deviceBound = a.deviceCentral && dev.dev.uid != 0;
  // The lambda adds to the local result by reference, so the task must have run it before the
  // result is returned.
  on_ds_task([&] {
    // The range is wider than the two connected sites, 3 and 5, so an entry made by mistake for
    // another site up to 9 shows as a wrong count.
    for (int32_t cvn = 1; cvn <= 9; ++cvn) {
      a.mapsOfUser += dsUtl_findMapCvnGlobUID(cvn, uid).global == uid;
      a.mapsOfDevice += dsUtl_findMapCvnGlobPPN(cvn, ppn).global == ppn;
    }
  });
  return a;
}

class DsSiteEvents : public DsStarted {
 protected:
  void TearDown() override {
    DsStarted::TearDown();
    clear_store();
  }
  // DS started on the central pair, sites 3 and 5 connected and holding it (3: user 4,
  // device 8; 5: user 6, device 9).
  std::pair<uint16_t, uint32_t> start_with(bool fixed, bool subscribed = true) {
    // The pair has to be in the store before DS starts, hence stop, empty, write, start. The table
    // calls this once per case, so no case sees records or requests left by the one before.
    stop_ds();
    inbox().drop(qacl_queue);
    clear_store();
    const auto ids = central_pair(fixed, subscribed);
    start_ds();
    for (int32_t cvn : {3, 5}) connect_quiet(cvn);
    // The local ids differ between the sites, so an expected request such as "5 DeletePPDev 9"
    // proves that the ids were translated for site 5 and not copied from site 3.
    on_ds_task([&] {
      dsPp_insertTransMaps(ids.first, ids.second, 3, 4, 8);
      dsPp_insertTransMaps(ids.first, ids.second, 5, 6, 9);
    });
    // Cleared last, so that the log counts of a test cover only what follows the setup.
    hvn_test_log::clear();
    return ids;
  }
};

// Requests read as site, request, local id and are compared in sorted order, so the table says
// nothing about the order in which DS sent them. Both maps start at a count of 2; each lower
// number is an entry the setup or the event removed.
TEST_F(DsSiteEvents, EachEventIsTakenCentrallyOrAskedFor) {
  ScopedLevel level(SPY_NORMAL);
  struct Case {
    const char* name;
    bool fixed, subscribed;
    // Setup and event are functions because the central ids are known only once start_with has
    // written the pair.
    std::function<void(uint16_t, uint32_t)> setup;  // on the DS task
    std::function<SiteEvent(uint16_t, uint32_t)> event;
    std::vector<std::string> requests;
    After after;
    const char* line;  // one line the case logs, or NULL
  };
  auto none = [](uint16_t, uint32_t) {};
  const Case cases[] = {
      {"a user with its fixed device deleted: everywhere", true, true, none,
       [](uint16_t g, uint32_t) {
         return SiteEvent{.uid = 4, .uidSec = g, .num = "100", .bound = true,
                          .deletedUser = true};
       },
       {"5 DeletePPDev 9", "5 DeletePPUser 6"}, {false, false, false, 0, 0}, nullptr},
      {"a user with a subscribed dynamic device: the device stays, unbound", false, true, none,
       [](uint16_t g, uint32_t) {
         return SiteEvent{.uid = 4, .uidSec = g, .num = "100", .bound = true,
                          .deletedUser = true};
       },
       {"5 DeletePPUser 6"}, {false, true, false, 0, 2}, nullptr},
      {"an unsubscribed device goes with its user", false, false, none,
       [](uint16_t g, uint32_t) {
         return SiteEvent{.signo = QACL_PPUSERCNF_EVT, .uid = 4, .uidSec = g, .num = "100",
                          .bound = true, .deletedUser = true};
       },
       {"5 DeletePPDev 9", "5 DeletePPUser 6"}, {false, false, false, 0, 0}, nullptr},
      {"a deletion DS ordered itself: bookkeeping only", false, true,
       [](uint16_t, uint32_t) { (void)dsDB_addSelfDeleted(DsSelfDeleted::users, 3, 4); },
       [](uint16_t g, uint32_t) {
         // The setup records user 4 of site 3 as deleted by DS. The report then removes just that
         // site's user entry, 2 to 1, and site 5 gets no request.
         return SiteEvent{.uid = 4, .uidSec = g, .num = "100", .deletedUser = true};
       },
       {}, {true, true, true, 1, 2}, nullptr},
      {"the number alone names the central user: bookkeeping only", false, true,
       [](uint16_t g, uint32_t) { (void)dsUtl_removeMapGlobUID(3, g); },
       [](uint16_t, uint32_t) {
         // The setup removed site 3's map entry and uidSec stays 0, so only the number leads to
         // the central user. The remaining count of 1 is site 5's entry.
         return SiteEvent{.uid = 4, .num = "100", .deletedUser = true};
       },
       {}, {true, true, true, 1, 2}, "is not globUID["},
      {"a device deleted: everywhere, its user stays unbound", false, true, none,
       [](uint16_t, uint32_t p) {
         // The cast is needed because braces do not allow the narrowing from uint32_t to int32_t;
         // the 16-bit uid fits without one.
         return SiteEvent{.signo = QACL_PPDEVCNF_EVT, .ppn = 8, .ppnSec = static_cast<int32_t>(p),
                          .ipei = kIpei, .deletedDev = true};
       },
       {"5 DeletePPDev 9"}, {true, false, false, 2, 0}, nullptr},
      {"a user changed: its maps set and its record asked for", false, true,
       [](uint16_t g, uint32_t) { (void)dsUtl_removeMapGlobUID(3, g); },
       [](uint16_t g, uint32_t) { return SiteEvent{.uid = 7, .uidSec = g, .num = "100"}; },
       {"3 GetPP 7"}, {true, true, true, 2, 2}, nullptr},
      {"a user whose number names another central user: asked for, not mapped", false, true,
       [](uint16_t g, uint32_t) { (void)dsUtl_removeMapGlobUID(3, g); },
       [](uint16_t g, uint32_t) {
         // Number "100" belongs to g while the secondary uid says g + 1. On this contradiction the
         // entry is not restored and the count stays 1, but the record is still requested.
         return SiteEvent{.uid = 7, .uidSec = g + 1, .num = "100"};
       },
       {"3 GetPP 7"}, {true, true, true, 1, 2}, nullptr},
      {"a device whose IPEI is indexed: mapped by it", false, true,
       [](uint16_t, uint32_t p) { (void)dsUtl_removeMapGlobPPN(3, p); },
       [](uint16_t, uint32_t p) {
         // The PPN sent is wrong by one on purpose; the count returning from 1 to 2 shows that the
         // IPEI found the device.
         return SiteEvent{.signo = QACL_PPDEVCNF_EVT, .ppn = 11,
                          .ppnSec = static_cast<int32_t>(p) + 1, .ipei = kIpei};
       },
       {"3 GetPPDev 11"}, {true, true, true, 2, 2}, nullptr},
      {"a device naming a PPN the store lacks: not mapped", false, true, none,
       [](uint16_t, uint32_t p) {
         // Neither an IPEI nor a known PPN identifies the device, so the maps keep their counts
         // and only the request goes out.
         return SiteEvent{.signo = QACL_PPDEVCNF_EVT, .cvn = 5, .ppn = 12,
                          .ppnSec = static_cast<int32_t>(p) + 7};
       },
       {"5 GetPPDev 12"}, {true, true, true, 2, 2}, nullptr},
      {"a bound user with its device: the user's record only", false, true, none,
       [](uint16_t g, uint32_t p) {
         // Both parts are present, yet only "GetPP 4" is expected and no "GetPPDev 8".
         return SiteEvent{.uid = 4, .uidSec = g, .num = "100", .bound = true, .ppn = 8,
                          .ppnSec = static_cast<int32_t>(p), .ipei = kIpei};
       },
       {"3 GetPP 4"}, {true, true, true, 2, 2}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [g, p] = start_with(c.fixed, c.subscribed);
    // The init captures copy g and p, since not every compiler lets a lambda capture structured
    // bindings by name.
    on_ds_task([&, g = g, p = p] { c.setup(g, p); });
    send_event(c.event(g, p));
    EXPECT_EQ(sorted_requests(), c.requests);
    const After a = after(g, p);
    EXPECT_EQ(a.userCentral, c.after.userCentral);
    EXPECT_EQ(a.deviceCentral, c.after.deviceCentral);
    EXPECT_EQ(a.deviceBound, c.after.deviceBound);
    EXPECT_EQ(a.mapsOfUser, c.after.mapsOfUser);
    EXPECT_EQ(a.mapsOfDevice, c.after.mapsOfDevice);
    if (c.line) {
      EXPECT_EQ(count_log(c.line), 1);
    }
  }
}

// A deletion a roaming transaction holds waits on the site's delay list and is carried out
// at the first tick after the release.
TEST_F(DsSiteEvents, AHeldDeletionIsCarriedOutAfterTheRelease) {
  ScopedLevel level(SPY_NORMAL);
  const auto [g, p] = start_with(true);
  // An ASSERT, because without the hold the deletion would not be delayed and the checks below
  // would mean nothing.
  ASSERT_NE(console("ds test hold num 100").find("ds test: hold"), std::string::npos);
  send_event({.uid = 4, .uidSec = g, .num = "100", .bound = true, .deletedUser = true});
  EXPECT_EQ(count_log("RH transaction delays delete user for one of CVNID[003]"), 1);
  // Ticks during the hold must not carry the deletion out; the empty request list and the user
  // still in the store show it.
  ds_test_tick();
  ds_test_tick();
  EXPECT_EQ(sorted_requests(), std::vector<std::string>{});
  EXPECT_TRUE(after(g, p).userCentral);
  (void)console("ds test release num 100");
  ds_test_tick();
  settles();
  // The same requests as in the table's case of a fixed device whose user is deleted: the delay
  // changes the time, not the result.
  EXPECT_EQ(sorted_requests(), (std::vector<std::string>{"5 DeletePPDev 9", "5 DeletePPUser 6"}));
  const After a = after(g, p);
  EXPECT_FALSE(a.userCentral);
  EXPECT_FALSE(a.deviceCentral);
  EXPECT_EQ(a.mapsOfUser, 0);
}

// Events without their ids are one line each and change nothing.
TEST_F(DsSiteEvents, AnEventMissingItsIdsIsOneLine) {
  start_with(false);
  auto* s = make<QaclPPUserCnfEvent_t>(QACL_PPUSERCNF_EVT);
  s->common.cvn_id = 3;
  // The user part is marked present, but none of the bits inside it are set, which is how a
  // missing uid looks to DS.
  Qacl::set_present(s->present, QaclPPUserCnfEvent_t::BIT_user);  // a user without its uid
  s->deleted = 1;
  Qacl::set_present(s->present, QaclPPUserCnfEvent_t::BIT_deleted);
  dossSendSignal(ds_queue, s);
  settles();
  EXPECT_EQ(count_log("with ids out of range or missing: nothing changed"), 1);
  EXPECT_EQ(sorted_requests(), std::vector<std::string>{});
}

}  // namespace
