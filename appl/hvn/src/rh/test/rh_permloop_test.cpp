// The permanent-user loop: which sites get which request by loop type, what the collector
// then awaits and whether the transaction is released at once (one table); the loop's
// claim on its sites' creation and link answers through the real RH queue; and a loop that
// stays empty, whose transaction ends by its timers.
#include "rh_permloop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ds.h"
#include "hvn_settings.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qcnf_cvn.h"
#include "qcnf_nh_runtime.h"
#include "rh_container.h"
#include "rh_final.h"
#include "rh_test_env.h"

using namespace rhtest;
using Qacl::set_present;

namespace {

constexpr uint32_t kPPN = 730, kPrevPPN = 731;
constexpr uint32_t kUID = 61;
constexpr int kDisabled = kSites + 1;  // configured, not enabled
using D = QaclPPDevType_t;
using U = QaclPPUserType_t;
uint32_t loc_ppn(int site) { return 10 + static_cast<uint32_t>(site); }
uint32_t loc_uid(int site) { return 20 + static_cast<uint32_t>(site); }

// A transaction at `site` that only waits.
class WaitingTrans : public rhClssTrans {
 public:
  explicit WaitingTrans(int site)
      : rhClssTrans(rhTransType::LOGIN_KNOWN, key(), {}, site_pari(site).data()) {}

 private:
  static rhTransKeyData key() {
    rhTransKeyData k{};
    k.globPPN = kPPN;
    k.globUID = kUID;
    k.permanent = 1;
    return k;
  }
  static constexpr StateRow kTable[] = {
      {rhTransState::IDLE, 0, nullptr, rhTimer::keep},
      {rhTransState::RELEASED, input(rhTransEvent::FINISH), nullptr, rhTimer::keep},
  };
  std::span<const StateRow> stateTable() const override { return kTable; }
};

void set_enabled(int site, bool on) {
  QcnfLock lock;
  QcnfCvnConnect_t c = qcnf_test_site(site);
  c.flags = on ? (c.flags | QCNF_CVN_ENABLED) : (c.flags & ~QCNF_CVN_ENABLED);
  ASSERT_EQ(qcnf_chg_cvn_connect(&c, nullptr), RV_OK);
}

// A request to a site: its signal, site and application reference.
struct Req {
  uint32_t signo;
  int cvn;
  uint32_t ref;
  bool operator==(const Req&) const = default;
};
std::vector<Req> site_requests() {
  std::vector<Req> out;
  for (const Sig& s : drain(qacl_queue)) {
    const auto& h = *static_cast<const QaclRequestHeader_t*>(s.get());
    out.push_back({dossSignalNo(s.get()), h.cvn_id, static_cast<uint32_t>(h.app_ref)});
  }
  return out;
}
// DS's deletion orders: {site, device, local PPN}.
struct Order {
  int cvn;
  uint32_t ppn, loc;
  bool operator==(const Order&) const = default;
};
std::vector<Order> delete_orders() {
  std::vector<Order> out;
  for (const Sig& s : drain(ds_queue)) {
    if (dossSignalNo(s.get()) != DS_RH_DELETE_DEV_REQUEST) continue;
    const auto& o = *static_cast<const DsRhDeleteDevRequest_t*>(s.get());
    out.push_back({static_cast<int>(o.cvnId), o.globPPN, o.locPPN});
  }
  return out;
}
std::ostream& operator<<(std::ostream& os, const Req& r) {
  return os << "{" << r.signo << " cvn " << r.cvn << " ref " << r.ref << "}";
}
std::ostream& operator<<(std::ostream& os, const Order& o) {
  return os << "{cvn " << o.cvn << " ppn " << o.ppn << " loc " << o.loc << "}";
}

class RhPermLoop : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_rh();
    if (qcnf_test_site(kDisabled).id == 0) ASSERT_EQ(qcnf_test_add_site(0, ""), kDisabled);
  }
  void SetUp() override {
    settle();
    use_test_clock();
    clear_maps();
    clear_pp();
    put_pp(kPPN, kUID, PP_REL_DYNAMIC, [](QcnfPp_t& pp) { pp.usr.flags |= PP_USR_HVN_PERMANENT; });
    put_pp(kPrevPPN, 0, PP_REL_DYNAMIC);
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
    hvn_test_log::clear();
  }
  void TearDown() override {
    on_rh([] { rhTransContainer.releaseAll(); });
    real_clock();
    clear_maps();
    clear_pp();
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
  }
  // The device and the user known at these sites (DS's maps); the disabled site holds both.
  static void held_at(const std::set<int>& devAt, const std::set<int>& usrAt) {
    for (int s : devAt) map_ppn(kPPN, static_cast<uint32_t>(s), loc_ppn(s));
    for (int s : usrAt) map_uid(kUID, static_cast<uint32_t>(s), loc_uid(s));
    map_ppn(kPPN, kDisabled, loc_ppn(kDisabled));
    map_uid(kUID, kDisabled, loc_uid(kDisabled));
    for (int s = 1; s <= kSites; ++s) map_ppn(kPrevPPN, static_cast<uint32_t>(s), 40 + s);
  }
  static rhClssTrans* create(int site) {
    rhClssTrans* t = nullptr;
    on_rh([&] { t = rhTransContainer.addTrans(std::make_unique<WaitingTrans>(site)); });
    return t;
  }
  static bool alive() {
    bool there = false;
    on_rh([&] { there = rhTransContainer.findTrans(kPPN, 0) != rhTransType::NONE; });
    return there;
  }
  static void send(void* signal) {
    post(signal);
    settle();
  }
  static void pass(int ms) {
    arm_probe(ms);
    advance(static_cast<uint64_t>(ms));
    ASSERT_TRUE(probe_fired());
    settle();
    settle();
  }
};

constexpr uint32_t SETPP = QACL_SETPP_REQ, CREATE = QACL_CREATEPPDEV_REQ;
using St = rhClssPermUserLoopEntry::State;

TEST_F(RhPermLoop, SitesAndRequestsByLoopType) {
  struct Row {
    const char* name;
    int type;
    int dest, src;
    uint32_t prev;
    std::set<int> devAt, usrAt;
    std::vector<Req> requests;
    std::vector<Order> deletes;
    std::set<int> awaited;                     // the collector's sites
    std::vector<std::pair<int, int>> entries;  // {site, state} kept by the loop
    bool released;
  };
  const uint32_t P = kPPN;
  const std::vector<Row> rows = {
      {"type 3: the roaming state written at every other enabled site",
       3,
       1,
       0,
       0,
       {1, 2, 3},
       {1, 2, 3},
       {{SETPP, 2, 0}, {SETPP, 3, 0}},
       {},
       {2, 3},
       {},
       true},
      {"type 2 with a source site: neither it nor the destination gets an entry",
       2,
       1,
       2,
       0,
       {1, 2, 3},
       {1, 2, 3},
       {{SETPP, 3, 0}},
       {},
       {3},
       {},
       true},
      {"type 0: all device data; a site without the device gets nothing but is still awaited",
       0,
       2,
       0,
       0,
       {1, 2},
       {1, 2, 3},
       {{SETPP, 1, 0}},
       {},
       {1, 3},
       {},
       true},
      {"type 5: the device deleted through DS where the site holds it, every site awaited",
       5,
       1,
       0,
       0,
       {1, 2},
       {1, 2, 3},
       {},
       {{2, P, loc_ppn(2)}},
       {2, 3},
       {},
       true},
      {"type 4: an existing device gets its roaming state and the link, a missing one is "
       "created",
       4,
       1,
       0,
       0,
       {1, 2},
       {1, 2, 3},
       {{SETPP, 2, 0}, {SETPP, 2, P}, {CREATE, 3, P}},
       {},
       {2, 3},
       {{2, St::LINK_REQUESTED}, {3, St::STARTED}},
       false},
      {"type 4: a site without the user gets nothing and keeps a failed entry, not awaited",
       4,
       1,
       0,
       0,
       {1},
       {1, 2},
       {{CREATE, 2, P}},
       {},
       {2},
       {{2, St::STARTED}, {3, St::FAILED}},
       false},
      {"type 6: the previous device deleted at every site but the destination, the source too",
       6,
       1,
       2,
       kPrevPPN,
       {1},
       {1, 2, 3},
       {{CREATE, 2, P}, {CREATE, 3, P}},
       {{2, kPrevPPN, 42}, {3, kPrevPPN, 43}},
       {2, 3},
       {{2, St::STARTED}, {3, St::STARTED}},
       false},
      {"type 7: the previous device deleted everywhere but at the source, the destination too",
       7,
       1,
       2,
       kPrevPPN,
       {1},
       {1, 2, 3},
       {{CREATE, 2, P}, {CREATE, 3, P}},
       {{1, kPrevPPN, 41}, {3, kPrevPPN, 43}},
       {2, 3},
       {{2, St::STARTED}, {3, St::STARTED}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_maps();
    held_at(row.devAt, row.usrAt);
    rhClssTrans* t = create(row.dest);
    ASSERT_NE(t, nullptr);
    on_rh([&] {
      t->startPermUserLoop(row.type, row.prev, static_cast<uint32_t>(row.src));
      const rhClssPermUserLoop* loop = t->permLoop();
      ASSERT_NE(loop, nullptr);
      EXPECT_EQ(loop->destCvn(), row.dest);
      std::vector<std::pair<int, int>> entries;
      for (int s = 1; s <= kDisabled; ++s)
        if (const auto* e = loop->entry(s)) entries.emplace_back(s, e->state());
      EXPECT_EQ(entries, row.entries);
      ASSERT_NE(t->collector(), nullptr);
      std::set<int> awaited;
      for (int s = 1; s <= kDisabled; ++s)
        if (t->collector()->awaits(static_cast<uint32_t>(s))) awaited.insert(s);
      EXPECT_EQ(awaited, row.awaited);
      EXPECT_EQ(t->state() == rhTransState::RELEASED, row.released);
    });
    EXPECT_EQ(site_requests(), row.requests);
    EXPECT_EQ(delete_orders(), row.deletes);
    on_rh([] { rhTransContainer.releaseAll(); });
    inbox().drop(ds_queue);
    if (HasFatalFailure()) return;
  }
}

// ---- the loop's answers

// An answer's head from the site; a refusal with errCode err when not 0.
void head(QaclResponseCommon_t& h, int cvn, int err) {
  h.cvn_id = cvn;
  h.app_ref = kPPN;
  if (!err) return;
  h.errCode = static_cast<QaclErrCodeType_t>(err);
  set_present(&h.present, QaclResponseCommon_t::BIT_errCode);
}
QaclCreatePPDevResponse_t* created(int cvn, uint32_t loc, int err = 0) {
  auto* r = make<QaclCreatePPDevResponse_t>(QACL_CREATEPPDEV_RES);
  head(r->common, cvn, err);
  r->pp.ppn = loc;
  r->pp.ppnSec = kPPN;
  set_present(r->pp.present, D::BIT_ppn);
  set_present(r->pp.present, D::BIT_ppnSec);
  set_present(r->present, QaclCreatePPDevResponse_t::BIT_pp);
  return r;
}
QaclSetPPResponse_t* link_answer(int cvn, int err = 0) {
  auto* r = make<QaclSetPPResponse_t>(QACL_SETPP_RES);
  head(r->common, cvn, err);
  r->pp.ppn = loc_ppn(cvn);
  r->pp.ppnSec = kPPN;
  r->pp.relType = QaclRelationType_t::Dynamic;
  for (int b : {D::BIT_ppn, D::BIT_ppnSec, D::BIT_relType}) set_present(r->pp.present, b);
  r->user.uid = static_cast<uint16_t>(loc_uid(cvn));
  r->user.uidSec = kUID;
  set_present(r->user.present, U::BIT_uid);
  set_present(r->user.present, U::BIT_uidSec);
  set_present(r->present, QaclSetPPResponse_t::BIT_pp);
  set_present(r->present, QaclSetPPResponse_t::BIT_user);
  return r;
}
QaclPPCnfEvent_t* linked_event(int cvn) {
  auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
  e->common.cvn_id = cvn;
  e->pp.ppn = loc_ppn(cvn);
  e->pp.ppnSec = kPPN;
  e->pp.relType = QaclRelationType_t::Dynamic;
  for (int b : {D::BIT_ppn, D::BIT_ppnSec, D::BIT_relType}) set_present(e->pp.present, b);
  set_present(e->present, QaclPPCnfEvent_t::BIT_pp);
  return e;
}

// A type-4 loop at sites 2 (device there) and 3 (created): the creation answer brings the
// link, each link answer ends its entry and awaits the site's own report, the last entry
// releases the transaction; no answer of a loop site reaches the transaction as its own.
TEST_F(RhPermLoop, TheLoopTakesItsSitesAnswers) {
  held_at({1, 2}, {1, 2, 3});
  rhClssTrans* t = create(1);
  on_rh([&] { t->startPermUserLoop(4); });
  (void)site_requests();
  auto state_of = [&](int site) {
    int s = -1;
    on_rh([&] {
      if (const auto* e = t->permLoop()->entry(site)) s = e->state();
    });
    return s;
  };
  auto awaits = [&](int site) {
    bool a = false;
    on_rh([&] { a = t->collector()->awaits(static_cast<uint32_t>(site)); });
    return a;
  };
  // Site 3 created the device: the link follows with its local PPN.
  send(created(3, 33));
  EXPECT_EQ(state_of(3), St::LINK_REQUESTED);
  const std::vector<Req> link3 = {{SETPP, 3, kPPN}};
  EXPECT_EQ(site_requests(), link3);
  EXPECT_EQ(count_log("QACL_CREATEPPDEV_RES: perm user loop response"), 1);
  // Site 2 linked the user: its report of the link is awaited from now on.
  send(link_answer(2));
  EXPECT_EQ(state_of(2), -1);
  EXPECT_TRUE(awaits(2));
  on_rh([&] { EXPECT_EQ(t->finishTimerMs(), static_cast<int>(kRhFinishLong.ms())); });
  // The same answer again finds no entry and is still the loop's.
  send(link_answer(2));
  EXPECT_EQ(count_log("QACL_SETPP_RES: perm user loop response"), 2);
  // Site 3 refuses the link: its entry ends without a collector entry, the loop is empty.
  send(link_answer(3, 5));
  EXPECT_FALSE(awaits(3));
  on_rh([&] {
    EXPECT_EQ(t->permLoop()->count(), 0u);
    EXPECT_EQ(t->state(), rhTransState::RELEASED);
    EXPECT_EQ(t->localPPN(), 0u);  // nothing of the loop's sites became its own
  });
  // Site 2 reports the link: nothing is awaited any more, the short period follows.
  send(linked_event(2));
  EXPECT_FALSE(awaits(2));
  on_rh([&] { EXPECT_EQ(t->finishTimerMs(), static_cast<int>(kRhFinishShort.ms())); });
  EXPECT_EQ(site_requests(), std::vector<Req>{});
  // The destination's own creation answer is the transaction's.
  send(created(1, 51));
  on_rh([&] { EXPECT_EQ(t->localPPN(), 51u); });
}

// A site that confirms the roaming state it was given with the whole pair, user included:
// the answer is not a link the loop awaits, so the collector takes it.
TEST_F(RhPermLoop, AnUpdateAnsweredWithItsUserIsCollected) {
  held_at({1, 2, 3}, {1, 2, 3});
  rhClssTrans* t = create(1);
  on_rh([&] { t->startPermUserLoop(3); });
  (void)site_requests();
  auto* r = link_answer(2);
  r->common.app_ref = 0;
  set_present(r->pp.present, D::BIT_timeStampRoaming);
  send(r);
  on_rh([&] {
    EXPECT_FALSE(t->collector()->awaits(2));
    EXPECT_TRUE(t->collector()->awaits(3));
    EXPECT_EQ(t->localPPN(), 0u);
  });
  EXPECT_EQ(count_log("[0730][02|00] PP_SET identified"), 1);
}

// The last entry failing in its creation answer releases the transaction; an error of a
// site without entry only gives its line.
TEST_F(RhPermLoop, ACreationErrorEndsTheEntry) {
  held_at({1}, {1, 2, 3});
  rhClssTrans* t = create(1);
  on_rh([&] { t->startPermUserLoop(4); });
  (void)site_requests();
  send(created(kDisabled, 0, 5));
  EXPECT_EQ(count_log("rhClssPermUserLoop::createDevResponseReceived: CVN not found in list = 4"),
            1);
  send(created(2, 0, 5));
  on_rh([&] {
    EXPECT_EQ(t->permLoop()->count(), 1u);
    EXPECT_NE(t->state(), rhTransState::RELEASED);
  });
  send(created(3, 0, 5));
  on_rh([&] {
    EXPECT_EQ(t->permLoop()->count(), 0u);
    EXPECT_EQ(t->state(), rhTransState::RELEASED);
  });
  EXPECT_EQ(site_requests(), std::vector<Req>{});
}

// A type-4 loop waits for its sites from the start: site 2 creating the device after the
// short period still gets the link; site 3, silent, is waited for only until the long
// period from the loop's start runs out.
TEST_F(RhPermLoop, ASlowSiteStillGetsTheLinkWithinTheLongPeriod) {
  held_at({1}, {1, 2, 3});
  create(1);
  on_rh([] {
    rhClssTrans* t = nullptr;
    (void)rhTransContainer.findTrans(kPPN, 0, &t);
    t->startPermUserLoop(4);
  });
  (void)site_requests();
  const int shortMs = static_cast<int>(kRhFinishShort.ms());
  const int longMs = static_cast<int>(kRhFinishLong.ms());
  pass(shortMs + 500);
  ASSERT_TRUE(alive());
  send(created(2, loc_ppn(2)));
  const std::vector<Req> link2 = {{SETPP, 2, kPPN}};
  EXPECT_EQ(site_requests(), link2);
  send(link_answer(2));
  send(linked_event(2));
  EXPECT_EQ(count_log("[0730][02|00] PP_LINK identified"), 1);
  pass(longMs - shortMs - 500 - 10);
  EXPECT_TRUE(alive());
  pass(10);
  EXPECT_FALSE(alive());
}

// Only the destination and the source enabled: the loop stays empty, nothing is sent, the
// transaction is not released by the loop and ends when the collector's period runs out.
TEST_F(RhPermLoop, AnEmptyLoopEndsByTheTimers) {
  held_at({1, 2, 3}, {1, 2, 3});
  set_enabled(3, false);
  rhClssTrans* t = create(1);
  on_rh([&] {
    t->startPermUserLoop(4, 0, 2);
    EXPECT_EQ(t->permLoop()->count(), 0u);
    EXPECT_NE(t->state(), rhTransState::RELEASED);
  });
  set_enabled(3, true);
  EXPECT_EQ(site_requests(), std::vector<Req>{});
  const int shortMs = static_cast<int>(kRhFinishShort.ms());
  pass(shortMs - 10);
  EXPECT_TRUE(alive());
  pass(10);
  EXPECT_FALSE(alive());
}

}  // namespace
