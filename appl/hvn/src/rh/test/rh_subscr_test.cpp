// Subscription and unsubscription as tables: each row posts a site's DECTSubscribe event to
// RH's queue, then the sites' answers and PP configuration events and the timer expiries
// (test clock), and checks the site requests with their references, DS's orders, the
// central device, the transaction left and statistics 25 and 26.
#include "rh_subscr.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "ds.h"
#include "hvn_settings.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"
#include "rh_container.h"
#include "rh_test_env.h"

using namespace rhtest;
using Qacl::set_present;

namespace {

// The global ids of the device and its user. The local ids below differ from them and from site to
// site, so an id sent to the wrong side shows up as a mismatch.
constexpr uint32_t kPPN = 4321;
constexpr uint32_t kUID = 55;
// The handset subscribes at the target; the old site is where a moved device was before, and the
// third site shows what happens at places not involved.
constexpr int kTarget = 2, kOld = 1, kOther = 3;
constexpr uint32_t kLocTarget = 12, kLocOld = 11;
constexpr uint32_t kFresh = 99001;  // the IPEI of a handset no central device has
using D = QaclPPDevType_t;
using U = QaclPPUserType_t;

// The relation decides the site requests: without a user the device is created there, with one the
// whole pair is written.
enum class User { none, dynamic, fixed };
// The device's IPEI in the event: the central device's, or one the store does not know.
enum class Ipei { device, fresh };
// What a step does: post a site's event or answer, let one of the timers expire, or lock the
// device. run() holds the message for each kind.
enum class Kind {
  subscribe,
  local,
  roaming,
  subscr,
  deleted,
  userDeleted,
  written,
  exit,
  finish,
  shortFinish,
  lockExpiry,
  busy
};

// The defaults describe a plain event from the target site, so a step names only what differs.
// run() reads just the fields its kind uses.
struct Step {
  Kind kind;
  int cvn = kTarget;
  const char* addId = "";
  Ipei ipei = Ipei::device;
  bool names = false;  // subscribe: the event names the device (local and global PPN)
  int32_t state = 0;   // roaming: RH_ROAMING_*; subscr: the site's "s"
};
Step subscribe(int cvn, const char* addId = "", Ipei ipei = Ipei::device, bool names = false) {
  return {Kind::subscribe, cvn, addId, ipei, names};
}
// The target site's answer to the creation or the write, bringing its local ids. Which of the two
// messages it is depends on whether the row's device has a user.
const Step kLocal{Kind::local};
Step roaming(int cvn, int32_t state) {
  return {Kind::roaming, cvn, "", Ipei::device, false, state};
}
// State 3 is the confirmation and brings a UAK with it; 0 reports the subscription gone, as the
// fixed unsubscription rows use it.
Step subscr(int cvn, int32_t s) { return {Kind::subscr, cvn, "", Ipei::device, false, s}; }
Step deleted(int cvn) { return {Kind::deleted, cvn}; }
// The site reports the device's user deleted.
Step userDeleted(int cvn) { return {Kind::userDeleted, cvn}; }
// The site's answer to a write of the device's roaming data.
Step written(int cvn) { return {Kind::written, cvn}; }
// These steps move the test clock by one timer's length. kFinish waits the long period,
// kShortFinish the short one that is enough once the sites have confirmed.
const Step kExit{Kind::exit};
const Step kFinish{Kind::finish};
const Step kShortFinish{Kind::shortFinish};
const Step kLockExpiry{Kind::lockExpiry};
const Step kBusy{Kind::busy};  // another transaction holds the device

// A placeholder is needed because the PPN of a device made for a fresh IPEI is known only while
// the row runs. check() replaces it.
constexpr int P = -1;  // in a request: the device's PPN as the reference
using Req = SentReq;

// The central device before the first step. Site 0 in at or ack means no site and is stored as an
// all-zero PARI.
struct Device {
  bool exists = true;
  User user = User::none;
  uint8_t subscr = 0;  // central subscription state
  int32_t state = RH_ROAMING_IDLE;
  int at = 0, ack = 0;
  bool noIpei = false;  // a configured device without IPEI (wildcard)
  bool permanent = false;
};

// The fields from subscr to ppnSec are compared only if the device exists, and transState only if
// a transaction is left. Where exists or alive is false, the values standing there have no effect.
struct Want {
  bool exists;  // the device is still in the central store
  uint8_t subscr;
  int32_t state;
  int at;
  uint32_t ppnSec;
  bool alive;
  rhTransState transState;
  int stat25, stat26;
  bool freshIpei = false;  // the device holds the handset's IPEI the store did not know
};

// The lists qacl and ds cover the whole row and not single steps: they are compared once, after
// the last step.
struct Row {
  const char* name;
  Device dev;
  int32_t mode;  // central subscription mode
  bool autoCreate;
  std::vector<Step> steps;
  std::vector<Req> qacl;
  std::vector<Req> ds;
  Want want;
};

// Site 0 gives four zero bytes, the way a device at no site is stored.
std::array<uint8_t, 4> pari_of(int site) {
  return site ? site_pari(site) : std::array<uint8_t, 4>{};
}

// A device or user part naming its local and global id.
void name_dev(D& pp, uint32_t loc, uint32_t glob) {
  // In the sites' messages the local id comes first and the global one is secondary. The central
  // store has it the other way round: 12 and 4321 here end up as ppn 4321 with ppn_sec 12.
  pp.ppn = loc;
  pp.ppnSec = glob;
  set_present(pp.present, D::BIT_ppn);
  set_present(pp.present, D::BIT_ppnSec);
}
// Same order as for the device: the site's UID, such as 21, then the global 55.
void name_user(U& user, uint32_t loc, uint32_t glob) {
  user.uid = loc;
  user.uidSec = glob;
  set_present(user.present, U::BIT_uid);
  set_present(user.present, U::BIT_uidSec);
}

// Builds a configuration event that names the device and nothing more. Callers add the fields to
// report, each with its presence bit, before they send it.
QaclPPCnfEvent_t* pp_cnf(int cvn, uint32_t loc, uint32_t glob) {
  auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
  e->common.cvn_id = cvn;
  name_dev(e->pp, loc, glob);
  set_present(e->present, QaclPPCnfEvent_t::BIT_pp);
  return e;
}

constexpr uint32_t kLocOther = 13;
// Sites other than the old and the third get the target's local PPN.
uint32_t local_of(int cvn) {
  return cvn == kOld ? kLocOld : cvn == kOther ? kLocOther : kLocTarget;
}

class RhSubscr : public testing::Test {
 protected:
  // Returns WAIT when no transaction holds the device, so compare the result with some other
  // state, as the UAK test does.
  rhTransState held_state() const {
    rhTransState state = rhTransState::WAIT;
    on_rh([&] {
      rhClssTrans* t = nullptr;
      if (rhTransContainer.findTrans(ppn_, 0, &t) != rhTransType::NONE) state = t->state();
    });
    return state;
  }
  // RH is started and settled under the real clock; the test clock takes over before any row sets
  // a timer.
  void SetUp() override {
    start_rh();
    settle();
    use_test_clock();
  }
  // Transactions go first, while the test clock still stands, so that none is left to meet the
  // emptied store. The lock on the fresh IPEI is lifted by name, and both central settings return
  // to off.
  void TearDown() override {
    on_rh([] {
      rhTransContainer.releaseAll();
      (void)rhTransContainer.unlockIpei(ipei_for(kFresh).c_str());
    });
    (void)qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_OFF, nullptr);
    (void)qcnf_set_hvn_pp_dev_auto_create(0, nullptr);
    real_clock();
    clear_maps();
    clear_pp();
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
  }

  // The device under test: kPPN, or the one the store made for the fresh IPEI.
  uint32_t ppn_ = kPPN;

  // Puts store, maps, settings, container and queues into the row's starting state, so rows do not
  // depend on their order.
  void prepare(const Row& row) {
    on_rh([] {
      rhTransContainer.releaseAll();
      (void)rhTransContainer.unlockIpei(ipei_for(kFresh).c_str());
      // The sites are marked connected again, so that a row starts with all of them reachable.
      for (int cvn = 1; cvn <= kSites; ++cvn) rhTransContainer.setCvnConnected(cvn, 1);
    });
    clear_pp();
    clear_maps();
    // The setter may return something other than RV_OK when the mode is already the wanted one, so
    // the mode in force is accepted as well.
    ASSERT_EQ(qcnf_set_hvn_subscription_state(row.mode, nullptr) == RV_OK ||
                  qcnf_get_hvn_subscription_state() == row.mode,
              true);
    (void)qcnf_set_hvn_pp_dev_auto_create(row.autoCreate ? 1 : 0, nullptr);
    // An earlier row with a fresh IPEI may have left ppn_ at the PPN of a device that no longer
    // exists.
    ppn_ = kPPN;
    const Device& d = row.dev;
    if (d.exists) {
      // Without a user the UID is 0; the relation given then is just the default branch.
      put_pp(kPPN, d.user == User::none ? 0 : kUID,
             d.user == User::fixed ? PP_REL_FIXED : PP_REL_DYNAMIC, [&](QcnfPp_t& pp) {
               pp.dev.subscr_state = d.subscr;
               pp.dev.roaming_state = d.state;
               const auto at = pari_of(d.at), ack = pari_of(d.ack);
               memcpy(pp.dev.cvn_id, at.data(), 4);
               memcpy(pp.dev.cvn_id_ack, ack.data(), 4);
               // A device without IPEI is what wildcard subscription and the CvnLocal rows look
               // for: one that is configured but has no handset yet.
               if (d.noIpei) memset(pp.dev.ipei, 0, sizeof pp.dev.ipei);
               if (d.permanent) pp.usr.flags |= PP_USR_HVN_PERMANENT;
             });
      // Target and old site know the device in every row that has one, so removal orders can name
      // the local PPNs 12 and 11 even when the site has sent no answer.
      map_ppn(kPPN, kTarget, kLocTarget);
      map_ppn(kPPN, kOld, kLocOld);
      if (d.user != User::none) {
        map_uid(kUID, kTarget, 21);
        map_uid(kUID, kOld, 22);
      }
      // A permanent user is known at every site.
      if (d.permanent) {
        map_ppn(kPPN, kOther, kLocOther);
        map_uid(kUID, kOther, 23);
      }
    }
    // Emptied last, so that nothing the preparation itself caused is counted for the row.
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
    hvn_test_log::clear();
  }

  // settle() lets RH finish with one signal before the next is posted, so the steps take effect
  // strictly in the row's order.
  void send(void* signal) {
    post(signal);
    settle();
  }

  // Plays one step. Failed ASSERTs leave only this function; play() notices them after the row's
  // check.
  void run(const Step& s, const Row& row) {
    switch (s.kind) {
      case Kind::subscribe: {
        using E = QaclDECTSubscribeEvent_t;
        auto* e = make<E>(QACL_DECTSUBSCRIBE_EVT);
        e->common.cvn_id = s.cvn;
        // The IPEI is read from the store when the step runs. If the device has none there, one
        // derived from kPPN is sent instead, so the event still names a handset.
        const std::string ipei =
            s.ipei == Ipei::fresh ? ipei_for(kFresh) : std::string(get_pp(kPPN).dev.ipei);
        snprintf(e->ipei, sizeof e->ipei, "%s",
                 ipei.empty() ? ipei_for(kPPN).c_str() : ipei.c_str());
        set_present(e->present, E::BIT_ipei);
        if (*s.addId) {
          snprintf(e->addId, sizeof e->addId, "%s", s.addId);
          set_present(e->present, E::BIT_addId);
        }
        // Used with CvnLocal, where the site itself says which device the handset belongs to: its
        // local PPN and the global one.
        if (s.names) {
          e->ppn = static_cast<int32_t>(local_of(s.cvn));
          e->ppnSec = static_cast<int32_t>(kPPN);
          set_present(e->present, E::BIT_ppn);
          set_present(e->present, E::BIT_ppnSec);
        }
        send(e);
        // If RH made or chose a device for the fresh IPEI, later steps and checks follow it. With
        // automatic creation that is a new PPN, while a configured device that takes the handset
        // keeps 4321. A refused handset finds no record and ppn_ stays.
        QcnfPp_t made{};
        if (s.ipei == Ipei::fresh && qcnf_get_pp_by_ipei(&made, ipei_for(kFresh).c_str()) == RV_OK)
          ppn_ = made.dev.ppn;
        break;
      }
      case Kind::local:
        // The answer has to match the request: a creation response for a device alone, a write
        // response for a pair. The reference is the PPN, as in the request it answers.
        if (row.dev.user == User::none) {
          auto* r = make<QaclCreatePPDevResponse_t>(QACL_CREATEPPDEV_RES);
          r->common.cvn_id = kTarget;
          r->common.app_ref = static_cast<int32_t>(ppn_);
          name_dev(r->pp, kLocTarget, ppn_);
          set_present(r->present, QaclCreatePPDevResponse_t::BIT_pp);
          send(r);
        } else {
          // 21 is the target's local UID, the same value the maps were given in prepare().
          auto* r = make<QaclSetPPResponse_t>(QACL_SETPP_RES);
          r->common.cvn_id = kTarget;
          r->common.app_ref = static_cast<int32_t>(ppn_);
          name_dev(r->pp, kLocTarget, ppn_);
          name_user(r->user, 21, kUID);
          set_present(r->present, QaclSetPPResponse_t::BIT_pp);
          set_present(r->present, QaclSetPPResponse_t::BIT_user);
          send(r);
        }
        break;
      case Kind::roaming: {
        auto* e = pp_cnf(s.cvn, local_of(s.cvn), ppn_);
        using R = QaclRoamingStateType_t;
        // Any state other than INIT and COMPLETE is sent as idle.
        e->pp.roaming = s.state == RH_ROAMING_INIT       ? R::RoamingInit
                        : s.state == RH_ROAMING_COMPLETE ? R::RoamingComplete
                                                         : R::RoamingIdle;
        // An idle device is at no site, so cvnId is all zero. cvnIdAck still names the reporting
        // site.
        const auto here = pari_of(s.state == RH_ROAMING_IDLE ? 0 : s.cvn);
        memcpy(e->pp.cvnId, here.data(), 4);
        const auto ack = pari_of(s.cvn);
        memcpy(e->pp.cvnIdAck, ack.data(), 4);
        // Each field needs its own bit, or the values set above would not count as reported.
        for (int b : {D::BIT_roaming, D::BIT_cvnId, D::BIT_cvnIdAck}) set_present(e->pp.present, b);
        send(e);
        break;
      }
      case Kind::subscr: {
        auto* e = pp_cnf(s.cvn, local_of(s.cvn), ppn_);
        e->pp.s = static_cast<QaclPPSubscribedType_t>(s.state);
        set_present(e->pp.present, D::BIT_s);
        // Only the confirmation brings the key data. The UAK must be 32 hex digits; the bad input
        // test below shows that anything else is not taken.
        if (s.state == 3) {
          snprintf(e->pp.uak, sizeof e->pp.uak, "%s", "00112233445566778899AABBCCDDEEFF");
          set_present(e->pp.present, D::BIT_uak);
          const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
          memcpy(e->pp.subscriptionId, id, 8);
          set_present(e->pp.present, D::BIT_subscriptionId);
        }
        send(e);
        break;
      }
      // Reports the device gone under the site's own local PPN, so the old site says 11 and the
      // target 12.
      case Kind::deleted: {
        auto* e = pp_cnf(s.cvn, local_of(s.cvn), ppn_);
        e->deletedDev = 1;
        set_present(e->present, QaclPPCnfEvent_t::BIT_deletedDev);
        send(e);
        break;
      }
      case Kind::userDeleted: {
        // This event has a user part and no device part, so it is built here and not by pp_cnf().
        // The UID is 22 at the old site and 21 elsewhere, as mapped in prepare().
        auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
        e->common.cvn_id = s.cvn;
        name_user(e->user, s.cvn == kOld ? 22 : 21, kUID);
        set_present(e->present, QaclPPCnfEvent_t::BIT_user);
        e->deletedUser = 1;
        set_present(e->present, QaclPPCnfEvent_t::BIT_deletedUser);
        send(e);
        break;
      }
      case Kind::written: {
        // No reference is set, unlike the local step: the writes of roaming data this answers go
        // out with reference 0, so the answer is told by its site and device.
        auto* r = make<QaclSetPPResponse_t>(QACL_SETPP_RES);
        r->common.cvn_id = s.cvn;
        name_dev(r->pp, local_of(s.cvn), ppn_);
        r->pp.roaming = QaclRoamingStateType_t::RoamingComplete;
        set_present(r->pp.present, D::BIT_roaming);
        set_present(r->pp.present, D::BIT_locationData);
        set_present(r->present, QaclSetPPResponse_t::BIT_pp);
        send(r);
        break;
      }
      case Kind::exit:
      case Kind::finish:
      case Kind::shortFinish:
      case Kind::lockExpiry: {
        // Picks the timer whose length the clock is moved by; what is not one of the three named
        // kinds is the IPEI lock.
        const hvn::settings::DurationSetting& d = s.kind == Kind::exit          ? kRhExit
                                                  : s.kind == Kind::finish      ? kRhFinishLong
                                                  : s.kind == Kind::shortFinish ? kRhFinishShort
                                                                                : kRhLock;
        const int ms = static_cast<int>(d.ms());
        // The probe is a timer of the same length, armed before the clock moves. Its firing shows
        // that the period has really run out, so a row that expects no reaction does not pass just
        // because time stood still.
        arm_probe(ms);
        advance(static_cast<uint64_t>(ms));
        ASSERT_TRUE(probe_fired());
        settle();
        settle();  // a release the timer's handling posted
        break;
      }
      case Kind::busy:
        // The lock names two sites the subscription does not come from and stays until
        // releaseAll() in the next preparation or in TearDown.
        on_rh(
            [] { ASSERT_NE(rhTransContainer.createLock(kPPN, 0, kOther, kOld, false), nullptr); });
        break;
    }
  }

  // Compares the outcome of a whole row: first what was sent, then the central device, the
  // transaction left and the counters.
  void check(const Row& row, const std::map<int32_t, int32_t>& before) {
    const int ppn = static_cast<int>(ppn_);
    // The device's own PPN stands for P.
    auto resolved = [&](std::vector<Req> want) {
      // The list is a copy, so the table keeps its placeholder while the PPN is filled in here.
      for (Req& r : want)
        if (r.ref == P) r.ref = ppn;
      return want;
    };
    {
      SCOPED_TRACE("site requests");
      expect_sent(qacl_queue, resolved(row.qacl), ppn_, kUID);
    }
    {
      SCOPED_TRACE("DS orders");
      expect_sent(ds_queue, resolved(row.ds), ppn_, kUID);
    }
    const Want& w = row.want;
    QcnfPp_t pp{};
    // Read by the global PPN in ppn_, so for a fresh IPEI this is the device made for it and not
    // 4321.
    const bool exists = qcnf_get_pp(&pp, ppn_, 0) == RV_OK;
    EXPECT_EQ(exists, w.exists);
    if (exists && w.exists) {
      EXPECT_EQ(pp.dev.subscr_state, w.subscr);
      EXPECT_EQ(pp.dev.roaming_state, w.state);
      EXPECT_EQ(pp.dev.cvn_id[3], w.at);
      EXPECT_EQ(pp.dev.ppn_sec, w.ppnSec);
      // The comparison works both ways: a row that does not expect the fresh IPEI fails if the
      // device has taken it.
      EXPECT_EQ(std::string(pp.dev.ipei) == ipei_for(kFresh), w.freshIpei) << pp.dev.ipei;
      // A user stays linked unless the handset left it behind by subscribing elsewhere.
      if (row.dev.user != User::none && w.transState == rhTransState::WAIT_F_UAK_WAIT) {
        EXPECT_EQ(pp.dev.uid, 0);
      }
    }
    on_rh([&] {
      // t stays null when nothing holds the device. A lock from the busy step is found too but
      // does not count as a transaction of its own, which is why that row expects none alive.
      rhClssTrans* t = nullptr;
      (void)rhTransContainer.findTrans(ppn_, 0, &t);
      const bool alive = t && t->type() != rhTransType::LOCKED_DEVICE;
      EXPECT_EQ(alive, w.alive);
      if (alive && w.alive) {
        EXPECT_EQ(t->state(), w.transState) << rhTransStateName(t->state());
      }
      // Asked after each row, whether or not a transaction is left, so that a broken index is seen
      // at the row that caused it.
      EXPECT_TRUE(rhTransContainer.consistent());
    });
    // The counters run on through all rows, so the growth since the row began is compared and not
    // the sum.
    const std::map<int32_t, int32_t> after = stat_sums();
    EXPECT_EQ(after.at(25) - before.at(25), w.stat25) << "counter 25";
    EXPECT_EQ(after.at(26) - before.at(26), w.stat26) << "counter 26";
  }

  // The counters are read after prepare(), so that clearing away the previous row's transactions
  // is not charged to this one. A fatal failure ends the table, since the following rows would add
  // nothing but noise.
  void play(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      prepare(row);
      const std::map<int32_t, int32_t> before = stat_sums();
      for (const Step& s : row.steps) run(s, row);
      check(row, before);
      if (HasFatalFailure()) return;
    }
  }
};

using S = rhTransState;
// Short names keep a row of the tables readable; they stand for the store's own roaming states.
constexpr int32_t IDLE = RH_ROAMING_IDLE, INIT = RH_ROAMING_INIT, COMPL = RH_ROAMING_COMPLETE;
constexpr uint32_t CREATE = QACL_CREATEPPDEV_REQ, SETPP = QACL_SETPP_REQ,
                   REJECT = QACL_DECTSUBSCRIBEREJECT_REQ, DEL_DEV = DS_RH_DELETE_DEV_REQUEST,
                   DEL_USR = DS_RH_DELETE_USR_REQUEST, DEL_FIX = DS_RH_DELETE_USR_FIXED_REQUEST,
                   END = RH_DS_SIGNO_TRANSACTION_END_TO_DS;
constexpr int32_t OFF = QCNF_SUBSCRIPTION_OFF, WILD = QCNF_SUBSCRIPTION_WILDCARD;
// An existing device with subscription state 0, idle and at no site: the usual start of a first
// subscription.
const Device kUnsubscribed{true, User::none, 0};
const Device kUnsubscribedDynamic{true, User::dynamic, 0};
const Device kNone{false};
// A Want for a device that completed its subscription at the target and whose transaction
// ended.
constexpr Want kSubscribedHere{true, 3, COMPL, kTarget, kLocTarget, false, S::RELEASED, 0, 0};
// Differs from the one above only in the last field: the device must hold the fresh IPEI. RELEASED
// is not compared in either, because no transaction may be left.
constexpr Want kSubscribedFresh{true,  3,           COMPL, kTarget, kLocTarget,
                                false, S::RELEASED, 0,     0,       true};

// Traces the first row: the site gets CREATE with the PPN as reference and answers with local PPN
// 12, which becomes the central ppn_sec. INIT, the confirmation and COMPLETE follow, RH writes the
// site once with reference 0, and after the finish period DS gets the end order. The third row
// shows that the confirmation alone does not lead to that second write.
TEST_F(RhSubscr, SubscriptionTable) {
  const std::vector<Row> rows = {
      {"normal: the device is created at the site, its ids and roaming state taken over",
       kUnsubscribed,
       OFF,
       false,
       {subscribe(kTarget), kLocal, roaming(kTarget, INIT), subscr(kTarget, 3),
        roaming(kTarget, COMPL), kFinish},
       {{CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {{END, kTarget, 0}},
       kSubscribedHere},
      {"normal with a dynamic user: the whole PP is written at the site",
       kUnsubscribedDynamic,
       OFF,
       false,
       {subscribe(kTarget), kLocal, roaming(kTarget, INIT), subscr(kTarget, 3),
        roaming(kTarget, COMPL), kFinish},
       {{SETPP, kTarget, P}, {SETPP, kTarget, 0}},
       {{END, kTarget, 0}},
       kSubscribedHere},
      {"the confirmation alone does not move a normal subscription",
       kUnsubscribed,
       OFF,
       false,
       {subscribe(kTarget), kLocal, subscr(kTarget, 3)},
       {{CREATE, kTarget, P}},
       {},
       {true, 3, IDLE, 0, 0, true, S::IDLE, 0, 0}},
      {"roaming data of another site are not taken",
       kUnsubscribed,
       OFF,
       false,
       {subscribe(kTarget), kLocal, roaming(kOld, INIT)},
       {{CREATE, kTarget, P}},
       {},
       {true, 0, IDLE, 0, 0, true, S::IDLE, 0, 0}},
      {"INIT withheld: counted, the device removed at the site",
       kUnsubscribed,
       OFF,
       false,
       {subscribe(kTarget), kLocal, kExit},
       {{CREATE, kTarget, P}},
       {{DEL_DEV, kTarget, static_cast<int>(kLocTarget)}},
       {true, 0, IDLE, 0, 0, true, S::RELEASED, 0, 1}},
      {"INIT withheld, the site confirms the removal: the end follows shortly",
       kUnsubscribed,
       OFF,
       false,
       {subscribe(kTarget), kLocal, kExit, deleted(kTarget), kShortFinish},
       {{CREATE, kTarget, P}},
       {{DEL_DEV, kTarget, static_cast<int>(kLocTarget)}, {END, kTarget, 0}},
       {true, 0, IDLE, 0, 0, false, S::RELEASED, 0, 1}},
      {"INIT withheld, no confirmation yet: still waiting after the short period",
       kUnsubscribed,
       OFF,
       false,
       {subscribe(kTarget), kLocal, kExit, deleted(kOld), kShortFinish},
       {{CREATE, kTarget, P}},
       {{DEL_DEV, kTarget, static_cast<int>(kLocTarget)}},
       {true, 0, IDLE, 0, 0, true, S::RELEASED, 0, 1}},
      {"INIT withheld with a dynamic user: user and device removed at the site",
       kUnsubscribedDynamic,
       OFF,
       false,
       {subscribe(kTarget), kLocal, kExit, kFinish},
       {{SETPP, kTarget, P}},
       {{DEL_USR, kTarget, 21},
        {DEL_DEV, kTarget, static_cast<int>(kLocTarget)},
        {END, kTarget, 0}},
       {true, 0, IDLE, 0, 0, false, S::RELEASED, 0, 1}},
      {"INIT withheld: a subscription the site had begun is reset centrally",
       {true, User::dynamic, 1},
       OFF,
       false,
       {subscribe(kTarget), kExit},
       {{SETPP, kTarget, P}},
       {{DEL_USR, kTarget, 21}, {DEL_DEV, kTarget, static_cast<int>(kLocTarget)}},
       {true, 0, IDLE, 0, 0, true, S::RELEASED, 0, 1}},
      {"INIT withheld with a fixed user",
       {true, User::fixed, 0},
       OFF,
       false,
       {subscribe(kTarget), kExit},
       {{SETPP, kTarget, P}},
       {{DEL_FIX, kTarget, static_cast<int>(kLocTarget)}},
       {true, 0, IDLE, 0, 0, true, S::RELEASED, 0, 1}},
      {"permanent user: nothing sent, the confirmation waits for the move, its end writes "
       "the site's ids",
       {true, User::dynamic, 0, IDLE, 0, 0, false, true},
       OFF,
       false,
       {subscribe(kTarget), subscr(kTarget, 3), roaming(kTarget, INIT), roaming(kTarget, COMPL),
        kFinish},
       {{SETPP, kTarget, 0}, {SETPP, kOld, 0}, {SETPP, kOther, 0}},
       {{END, kTarget, 0}},
       kSubscribedHere},
      {"permanent user: the other sites' confirmations of the loop's writes end it shortly",
       {true, User::dynamic, 0, IDLE, 0, 0, false, true},
       OFF,
       false,
       {subscribe(kTarget), subscr(kTarget, 3), roaming(kTarget, INIT), roaming(kTarget, COMPL),
        written(kOld), kShortFinish, written(kOther), kShortFinish},
       {{SETPP, kTarget, 0}, {SETPP, kOld, 0}, {SETPP, kOther, 0}},
       {{END, kTarget, 0}},
       kSubscribedHere},
      {"wildcard: a configured device without IPEI takes the handset",
       {true, User::fixed, 0, IDLE, 0, 0, true},
       WILD,
       false,
       {subscribe(kTarget, "", Ipei::fresh), kLocal, roaming(kTarget, INIT), subscr(kTarget, 3),
        roaming(kTarget, COMPL), kFinish},
       {{SETPP, kTarget, P}, {SETPP, kTarget, 0}},
       {{END, kTarget, 0}},
       kSubscribedFresh},
      {"wildcard without a configured device: refused and counted",
       kNone,
       WILD,
       true,
       {subscribe(kTarget, "", Ipei::fresh)},
       {{REJECT, kTarget, 0}},
       {},
       {false, 0, 0, 0, 0, false, S::IDLE, 0, 1}},
      {"automatic creation: the device made for the handset completes",
       kNone,
       OFF,
       true,
       {subscribe(kTarget, "", Ipei::fresh), kLocal, roaming(kTarget, INIT), subscr(kTarget, 3),
        roaming(kTarget, COMPL), kFinish},
       {{CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {{END, kTarget, 0}},
       kSubscribedFresh},
      {"automatic creation timed out: the device goes centrally too",
       kNone,
       OFF,
       true,
       {subscribe(kTarget, "", Ipei::fresh), kLocal, kExit, kFinish},
       {{CREATE, kTarget, P}},
       {{DEL_DEV, kTarget, static_cast<int>(kLocTarget)}, {END, kTarget, 0}},
       {false, 0, 0, 0, 0, false, S::IDLE, 0, 1}},
      {"unknown handset, no wildcard, no automatic creation: refused",
       kNone,
       OFF,
       false,
       {subscribe(kTarget, "", Ipei::fresh)},
       {{REJECT, kTarget, 0}},
       {},
       {false, 0, 0, 0, 0, false, S::IDLE, 0, 1}},
      {"a device another transaction holds: refused",
       kUnsubscribed,
       OFF,
       false,
       {kBusy, subscribe(kTarget)},
       {{REJECT, kTarget, 0}},
       {},
       {true, 0, IDLE, 0, 0, false, S::IDLE, 0, 1}},
      {"CvnMaybe then CvnLocal: the IPEI is written into the device the site names",
       {true, User::none, 0, IDLE, 0, 0, true},
       OFF,
       false,
       {subscribe(kTarget, "CvnMaybe", Ipei::fresh),
        subscribe(kTarget, "CvnLocal", Ipei::fresh, true), kLocal, roaming(kTarget, INIT),
        subscr(kTarget, 3), roaming(kTarget, COMPL), kFinish},
       {{REJECT, kTarget, 0}, {CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {{END, kTarget, 0}},
       kSubscribedFresh},
      {"CvnLocal from a site that did not lock the IPEI: refused",
       {true, User::none, 0, IDLE, 0, 0, true},
       OFF,
       false,
       {subscribe(kOld, "CvnMaybe", Ipei::fresh),
        subscribe(kTarget, "CvnLocal", Ipei::fresh, true)},
       {{REJECT, kOld, 0}, {REJECT, kTarget, 0}},
       {},
       {true, 0, IDLE, 0, 0, false, S::IDLE, 0, 1}},
      {"CvnLocal naming a subscribed device: refused",
       {true, User::none, 3, COMPL, kOld, kOld},
       OFF,
       false,
       {subscribe(kTarget, "CvnMaybe", Ipei::fresh),
        subscribe(kTarget, "CvnLocal", Ipei::fresh, true)},
       {{REJECT, kTarget, 0}, {REJECT, kTarget, 0}},
       {},
       {true, 3, COMPL, kOld, 0, false, S::IDLE, 0, 1}},
      {"CvnLocal after the lock ran out: an unknown handset",
       {true, User::none, 0, IDLE, 0, 0, true},
       OFF,
       false,
       {subscribe(kTarget, "CvnMaybe", Ipei::fresh), kLockExpiry,
        subscribe(kTarget, "CvnLocal", Ipei::fresh, true)},
       {{REJECT, kTarget, 0}, {REJECT, kTarget, 0}},
       {},
       {true, 0, IDLE, 0, 0, false, S::IDLE, 0, 1}},
      {"resubscription where the device is: nothing sent, the confirmation ends it",
       {true, User::none, 3, COMPL, kTarget, kTarget},
       OFF,
       false,
       {subscribe(kTarget), subscr(kTarget, 3)},
       {},
       {},
       {true, 3, COMPL, kTarget, 0, true, S::RELEASED, 0, 0}},
      {"resubscription after a move: created here, removed at the old site",
       {true, User::none, 3, COMPL, kOld, kOld},
       OFF,
       false,
       {subscribe(kTarget), kLocal, subscr(kTarget, 3), roaming(kTarget, INIT),
        roaming(kTarget, COMPL), kFinish},
       {{CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {{DEL_DEV, kOld, static_cast<int>(kLocOld)}, {END, kTarget, kOld}},
       kSubscribedHere},
      {"resubscription after a move: the old site's confirmation ends it shortly",
       {true, User::none, 3, COMPL, kOld, kOld},
       OFF,
       false,
       {subscribe(kTarget), kLocal, subscr(kTarget, 3), roaming(kTarget, INIT),
        roaming(kTarget, COMPL), deleted(kOld), kShortFinish},
       {{CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {{DEL_DEV, kOld, static_cast<int>(kLocOld)}, {END, kTarget, kOld}},
       kSubscribedHere},
      {"resubscription of a dynamic device that is elsewhere: user and device leave the old "
       "site, the user is unlinked, the device created here",
       {true, User::dynamic, 3, COMPL, kOld, kOld},
       OFF,
       false,
       {subscribe(kTarget)},
       {{CREATE, kTarget, P}},
       {{DEL_USR, kOld, 22}, {DEL_DEV, kOld, static_cast<int>(kLocOld)}},
       {true, 3, COMPL, kOld, 0, true, S::WAIT_F_UAK_WAIT, 0, 0}},
      {"resubscription of a fixed device: refused without a request",
       {true, User::fixed, 3, COMPL, kTarget, kTarget},
       OFF,
       false,
       {subscribe(kTarget), kFinish},
       {},
       {{END, kTarget, 0}},
       {true, 3, COMPL, kTarget, 0, false, S::IDLE, 0, 0}},
  };
  // The rows without INIT share a pattern: the exit timer raises counter 26 and what the site was
  // given is removed there. That is device 12 alone, user 21 and then device 12 for a dynamic
  // pair, or one joint order for a fixed one. The central device stays and falls back to
  // subscription state 0, except when it was made automatically for this handset.
  play(rows);
}

// A subscribed device at the target, with a dynamic or a fixed user.
const Device kHereDynamic{true, User::dynamic, 3, COMPL, kTarget, kTarget};
// The fixed pair stays together, so its unsubscription keeps the central device, where the dynamic
// one ends with the device deleted.
const Device kHereFixed{true, User::fixed, 3, COMPL, kTarget, kTarget};

// The site's events must come in order. For a dynamic pair, idle moves the transaction on to wait
// for the deletion, which removes the central device and sends the order to remove user 21. For a
// fixed pair, subscription state 0 after idle brings one joint removal order, and the device stays
// centrally with state 0 at no site. None of these rows touches counter 25 or 26.
TEST_F(RhSubscr, UnsubscriptionTable) {
  const std::vector<Row> rows = {
      {"dynamic: the central device deleted, the user removed at the site",
       kHereDynamic,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kTarget, IDLE), deleted(kTarget), kFinish},
       {},
       {{DEL_USR, kTarget, 21}, {END, kTarget, 0}},
       {false, 0, 0, 0, 0, false, S::IDLE, 0, 0}},
      {"an addId that begins with unsubscribe",
       kHereDynamic,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe-now"), roaming(kTarget, IDLE)},
       {},
       {},
       {true, 0, IDLE, 0, 0, true, S::WAIT_FOR_DEL, 0, 0}},
      {"idle from another site is not taken; its deletion report neither",
       kHereDynamic,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kOld, IDLE), deleted(kOld)},
       {},
       {},
       {true, 0, COMPL, kTarget, 0, true, S::WAIT_FOR_IDLE, 0, 0}},
      {"fixed: the site's unsubscription removes user and device there",
       kHereFixed,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kTarget, IDLE), subscr(kTarget, 0), kFinish},
       {},
       {{DEL_FIX, kTarget, static_cast<int>(kLocTarget)}, {END, kTarget, 0}},
       {true, 0, IDLE, 0, 0, false, S::IDLE, 0, 0}},
      {"dynamic: the transaction waits for the site's removal of the user",
       kHereDynamic,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kTarget, IDLE), deleted(kTarget), kShortFinish},
       {},
       {{DEL_USR, kTarget, 21}},
       {false, 0, 0, 0, 0, true, S::RELEASED, 0, 0}},
      {"dynamic: the site confirms the user's removal, the end follows shortly",
       kHereDynamic,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kTarget, IDLE), deleted(kTarget),
        userDeleted(kOld), kShortFinish, userDeleted(kTarget), kShortFinish},
       {},
       {{DEL_USR, kTarget, 21}, {END, kTarget, 0}},
       {false, 0, 0, 0, 0, false, S::IDLE, 0, 0}},
      {"fixed: the transaction waits for the site's removal of the device",
       kHereFixed,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kTarget, IDLE), subscr(kTarget, 0),
        kShortFinish},
       {},
       {{DEL_FIX, kTarget, static_cast<int>(kLocTarget)}},
       {true, 0, IDLE, 0, 0, true, S::RELEASED, 0, 0}},
      {"fixed: the site confirms the removal, the end follows shortly",
       kHereFixed,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kTarget, IDLE), subscr(kTarget, 0),
        deleted(kTarget), kShortFinish},
       {},
       {{DEL_FIX, kTarget, static_cast<int>(kLocTarget)}, {END, kTarget, 0}},
       {true, 0, IDLE, 0, 0, false, S::IDLE, 0, 0}},
      {"permanent fixed: the other sites get the device's data, their answers awaited",
       {true, User::fixed, 3, COMPL, kTarget, kTarget, false, true},
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), roaming(kTarget, IDLE), subscr(kTarget, 0),
        kShortFinish},
       {{SETPP, kOld, 0}, {SETPP, kOther, 0}},
       {},
       {true, 0, IDLE, 0, 0, true, S::RELEASED, 0, 0}},
      {"no idle: the exit timer ends it and the device stays",
       kHereDynamic,
       OFF,
       false,
       {subscribe(kTarget, "unsubscribe"), kExit},
       {},
       {{END, kTarget, 0}},
       {true, 0, COMPL, kTarget, 0, false, S::IDLE, 0, 0}},
  };
  // The end order comes in two ways: after the long period in any case, or after the short one
  // once the awaited site has confirmed. A report from the old site does not count, so
  // userDeleted(kOld) followed by the short period ends nothing and the target's own report is
  // needed.
  play(rows);
}

// Bad input from a site: a subscription without IPEI makes nothing (not even a device under
// automatic creation); a UAK that is no 32-digit hex text is not taken and confirms nothing.
TEST_F(RhSubscr, BadSubscriptionInputChangesNothing) {
  // Automatic creation is on and the store is empty, so a device made by mistake would show in the
  // device count.
  prepare({"no IPEI", kNone, OFF, true});
  // Neither the IPEI nor its presence bit is set; the site number is the event's only content.
  auto* e = make<QaclDECTSubscribeEvent_t>(QACL_DECTSUBSCRIBE_EVT);
  e->common.cvn_id = kTarget;
  send(e);
  // The head of the line shows no PPN, as no device is known yet, and site 2.
  EXPECT_EQ(count_log("[0000][02|00] QACL_DECTSUBSCRIBE_EVT: no ipei received"), 1);
  EXPECT_EQ(qcnf_pp_dev_count(), 0);
  expect_sent(qacl_queue, {}, kPPN, kUID);

  // The row is kept in a variable because run() needs it too. The device is already subscribed at
  // the target, so subscribing again sends nothing and just waits for the UAK.
  const Row row{"bad UAK", {true, User::none, 3, COMPL, kTarget, kTarget}, OFF, false};
  prepare(row);
  run(subscribe(kTarget), row);
  // Fatal, because the checks below mean something only if a transaction is really waiting for the
  // key.
  ASSERT_EQ(held_state(), S::WAIT_FOR_UAK);
  const QcnfPp_t before = get_pp(kPPN);
  // The first text has 31 digits; the second has 32 characters but ends in G, which is no hex
  // digit.
  for (const char* uak : {"00112233445566778899AABBCCDDEEF", "00112233445566778899AABBCCDDEEFG"}) {
    SCOPED_TRACE(uak);
    // The event carries no subscription state, so the UAK is the only thing in it that could
    // confirm the subscription.
    auto* cnf = pp_cnf(kTarget, kLocTarget, kPPN);
    snprintf(cnf->pp.uak, sizeof cnf->pp.uak, "%s", uak);
    set_present(cnf->pp.present, D::BIT_uak);
    send(cnf);
    EXPECT_EQ(held_state(), S::WAIT_FOR_UAK);
    // The whole key field is compared, so a partly converted text would be noticed too.
    EXPECT_EQ(memcmp(get_pp(kPPN).dev.uak, before.dev.uak, sizeof before.dev.uak), 0);
  }
  // One trace for each of the two texts.
  EXPECT_EQ(count_log("the UAK is no 32-digit hex text; not taken"), 2);
}

// A user no transaction holds is registered again at the site where its device is; the
// site's local ids become the central secondary ids.
TEST_F(RhSubscr, AFreeUserIsRegisteredAtItsSite) {
  // The steps, request lists and expectation of the row are left out, because this test calls the
  // container directly and does not use play().
  prepare({"free user", {true, User::dynamic, 3, COMPL, kTarget, kTarget}, OFF, false});
  on_rh([] { rhTransContainer.user_register_if_free(kUID); });
  // The PPN is written out as the reference, since the placeholder P is resolved only in check().
  expect_sent(qacl_queue, {{QACL_PPSIPREGISTER_REQ, kTarget, static_cast<int>(kPPN)}}, kPPN, kUID);
  const QcnfPp_t pp = get_pp(kPPN);
  // 12 and 21 are the target's ids from the maps; before the call the record did not take them
  // from any site's answer.
  EXPECT_EQ(pp.dev.ppn_sec, kLocTarget);
  EXPECT_EQ(pp.usr.uid_sec, 21);
  // Held by a transaction: not registered.
  on_rh([] {
    // The lock names the user as well as the device, which is what makes the user count as held.
    ASSERT_NE(rhTransContainer.createLock(kPPN, kUID, kOther, kOld, false), nullptr);
    rhTransContainer.user_register_if_free(kUID);
  });
  expect_sent(qacl_queue, {}, kPPN, kUID);
  // A device at no site: nowhere to register.
  prepare({"nowhere", {true, User::dynamic, 3, IDLE, 0, kTarget}, OFF, false});
  // cvn_id is zero here while cvn_id_ack still names the target, so the registration goes by the
  // site the device is at and not by the acknowledged one.
  on_rh([] { rhTransContainer.user_register_if_free(kUID); });
  expect_sent(qacl_queue, {}, kPPN, kUID);
}

}  // namespace
