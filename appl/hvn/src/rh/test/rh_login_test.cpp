// Logins and logouts as tables: each row posts a site's events and answers to RH's queue as
// QACL would (a login, the created user's id, the link, roaming states, the old site's
// deregistration, user data, unlinks), lets timers run out on the test clock, and checks
// the site requests, DS's orders, the central link of the user, what became of a user the
// login made, the end of the transaction and the user roaming counters.
#include "rh_login.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ds.h"
#include "hvn_settings.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh_container.h"
#include "rh_test_env.h"

using namespace rhtest;
using Qacl::set_present;

namespace {

constexpr int kOld = 1, kTarget = 2;
constexpr uint32_t kOldDev = 100, kDev = 200;  // the user's handset at the old site; the new one
constexpr uint32_t kUID = 33;
constexpr const char* kNumber = "100033";  // put_pp's number of kUID
constexpr uint16_t kLocUidOld = 21, kLocUidNew = 22;
constexpr uint32_t kLocOldDev = 11, kLocDev = 12;
constexpr const char* kNewNumber = "5550";  // no central user has it

enum class Kind {
  login,
  created,
  linked,
  unlinked,
  roaming,
  dereg,
  data,
  unlinkEvent,
  linkEvent,
  moved,
  userDeleted,
  exit,
  finish,
  finishShort
};
struct Step {
  Kind kind;
  int cvn = kTarget;
  const char* text = "";  // login: the text; data: the user's number
  bool byAddId = false;   // login; data: the additional id is the text of the login
  int32_t state = 0;      // roaming: RH_ROAMING_*
  int at = 0, ack = 0;    // roaming: the sites the data name
};
Step login(const char* text, bool byAddId = false) { return {Kind::login, kTarget, text, byAddId}; }
Step data(const char* number, const char* addId = "") {
  return {Kind::data, kTarget, number, addId[0] != 0, 0, 0, 0};
}
Step roaming(int32_t state, int at, int ack) {
  return {Kind::roaming, kTarget, "", false, state, at, ack};
}
const Step kCreated{Kind::created}, kLinked{Kind::linked}, kUnlinked{Kind::unlinked},
    kDereg{Kind::dereg, kOld}, kUnlinkEvent{Kind::unlinkEvent}, kLinkEvent{Kind::linkEvent},
    kMoved{Kind::moved}, kExit{Kind::exit}, kFinish{Kind::finish},
    kFinishShort{Kind::finishShort}, kUserDeleted{Kind::userDeleted};
constexpr const char* kAddId = "hot.desk.7";

constexpr uint32_t kAny = ~0u;  // an id the store gives: not compared
struct Req {
  uint32_t signo;
  int cvn;
  uint32_t id = 0;  // DS orders: the user deleted, or an end's previous device
};

// The user on kOldDev at the old site (roaming, oldDisconnected, permanent), on kOldDev at
// the target (sameSite), on kDev (onTarget; permanentOnTarget: a permanent user, kDev known
// at the old site too), or a permanent user on no handset (permanentFree).
enum class Where {
  roaming,
  oldDisconnected,
  onTarget,
  sameSite,
  permanent,
  permanentFree,
  permanentOnTarget
};
struct Row {
  const char* name;
  Where setup;
  std::vector<Step> steps;
  std::vector<Req> qacl;
  std::vector<Req> ds;
  int32_t userPpn;            // the central user kUID's linked PPN at the end, -1: no such user
  bool newNumberKept;         // a user with kNewNumber exists at the end
  bool alive;                 // a transaction holds kDev at the end
  rhTransState state;         // its state when alive
  std::array<int, 5> counts;  // counters 19..23 added
};

void pari_to(uint8_t* out, int site) {
  const auto p = site_pari(site);
  memcpy(out, site ? p.data() : std::array<uint8_t, 4>{}.data(), 4);
}

// The site's device part of kDev and, with uid, its user part.
void dev_part(QaclPPDevType_t& d) {
  using D = QaclPPDevType_t;
  d.ppn = kLocDev, d.ppnSec = kDev;
  set_present(d.present, D::BIT_ppn);
  set_present(d.present, D::BIT_ppnSec);
}
void usr_part(QaclPPUserType_t& u, uint16_t loc, uint16_t glob) {
  using U = QaclPPUserType_t;
  u.uid = loc;
  set_present(u.present, U::BIT_uid);
  if (glob) u.uidSec = glob, set_present(u.present, U::BIT_uidSec);
}
QaclPPCnfEvent_t* pp_cnf(int cvn, bool user) {
  using E = QaclPPCnfEvent_t;
  auto* e = make<E>(QACL_PPCNF_EVT);
  e->common.cvn_id = cvn;
  dev_part(e->pp);
  set_present(e->present, E::BIT_pp);
  if (user) set_present(e->present, E::BIT_user);
  return e;
}
// A link (rel Dynamic) or unlink (Unbound) of the login's user to kDev: the user as the site
// names it, with the global id when it knows it.
QaclPPCnfEvent_t* relation(QaclRelationType_t rel, uint16_t glob) {
  auto* e = pp_cnf(kTarget, true);
  e->pp.relType = rel;
  set_present(e->pp.present, QaclPPDevType_t::BIT_relType);
  usr_part(e->user, kLocUidNew, glob);
  e->user.relType = rel;
  set_present(e->user.present, QaclPPUserType_t::BIT_relType);
  return e;
}

void send(void* signal) {
  post(signal);
  settle();
}

class RhLogin : public testing::Test {
 protected:
  void SetUp() override {
    start_rh();
    settle();
    use_test_clock();
  }
  void TearDown() override { end_test(); }

  // The user kUID where `setup` says, kDev at the target.
  static void prepare(Where setup) {
    on_rh([] { rhTransContainer.releaseAll(); });
    clear_pp();
    clear_maps();
    const bool onTarget = setup == Where::onTarget || setup == Where::permanentOnTarget;
    const int oldSite = setup == Where::sameSite ? kTarget : kOld;
    const bool free = onTarget || setup == Where::permanentFree;
    put_pp(kOldDev, free ? 0 : kUID, PP_REL_DYNAMIC, [&](QcnfPp_t& pp) {
      pari_to(pp.dev.cvn_id, oldSite);
      pari_to(pp.dev.cvn_id_ack, oldSite);
      pp.dev.roaming_state = RH_ROAMING_COMPLETE;
      if (setup == Where::permanent) pp.usr.flags |= PP_USR_HVN_PERMANENT;
    });
    if (setup == Where::permanentFree) {
      // The user alone, on no device: a request with its user part only.
      QcnfPp_t usr{};
      usr.usr.uid = kUID;
      usr.usr.flags = QCNF_PP_IN_USE | PP_USR_HVN_PERMANENT;
      snprintf(usr.usr.number, sizeof usr.usr.number, "%s", kNumber);
      ASSERT_EQ(qcnf_set_pp(&usr, 0, 0, 0, nullptr), RV_OK);
    }
    put_pp(kDev, onTarget ? kUID : 0, PP_REL_DYNAMIC, [&](QcnfPp_t& pp) {
      if (setup == Where::permanentOnTarget) pp.usr.flags |= PP_USR_HVN_PERMANENT;
      pari_to(pp.dev.cvn_id, kTarget);
      pari_to(pp.dev.cvn_id_ack, kTarget);
      pp.dev.roaming_state = RH_ROAMING_COMPLETE;
    });
    if (setup != Where::permanentFree) map_ppn(kOldDev, oldSite, kLocOldDev);
    map_ppn(kDev, kTarget, kLocDev);
    if (setup == Where::permanentOnTarget) map_ppn(kDev, kOld, kLocOldDev);
    map_uid(kUID, onTarget ? kTarget : kOld, onTarget ? kLocUidNew : kLocUidOld);
    on_rh([&] {
      for (int cvn = 1; cvn <= kSites; ++cvn) rhTransContainer.setCvnConnected(cvn, 1);
      rhTransContainer.setCvnConnected(kOld, setup == Where::oldDisconnected ? 0 : 1);
    });
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
    hvn_test_log::clear();
  }

  static uint32_t login_uid() {
    uint32_t uid = 0;
    on_rh([&] {
      rhClssTrans* t = nullptr;
      (void)rhTransContainer.findTrans(kDev, 0, &t);
      uid = rhClssTransContainer::getTransUid(t);
    });
    return uid;
  }

  static void run(const Step& s) {
    switch (s.kind) {
      case Kind::login: {
        using E = QaclPPLoginEvent_t;
        auto* e = make<E>(QACL_PPLOGIN_EVT);
        e->common.cvn_id = s.cvn;
        snprintf(e->loginUser, sizeof e->loginUser, "%s", s.text);
        e->ppn = kLocDev, e->ppnSec = kDev, e->loginByAddId = s.byAddId ? 1 : 0;
        for (int b : {E::BIT_loginUser, E::BIT_ppn, E::BIT_ppnSec, E::BIT_loginByAddId})
          set_present(e->present, b);
        return send(e);
      }
      case Kind::created: {
        using R = QaclCreatePPUserResponse_t;
        auto* r = make<R>(QACL_CREATEPPUSER_RES);
        r->common.cvn_id = s.cvn;
        r->common.app_ref = kDev;
        usr_part(r->user, kLocUidNew, static_cast<uint16_t>(login_uid()));
        set_present(r->present, R::BIT_user);
        return send(r);
      }
      case Kind::linked:
        // The site names the user by its own id only: the login knows the global one.
        return send(relation(QaclRelationType_t::Dynamic, 0));
      case Kind::unlinked:
        return send(relation(QaclRelationType_t::Unbound, kUID));
      case Kind::roaming: {
        using D = QaclPPDevType_t;
        auto* e = pp_cnf(s.cvn, false);
        e->pp.roaming = rh_roaming(s.state);
        pari_to(e->pp.cvnId, s.at);
        pari_to(e->pp.cvnIdAck, s.ack);
        for (int b : {D::BIT_roaming, D::BIT_cvnId, D::BIT_cvnIdAck}) set_present(e->pp.present, b);
        return send(e);
      }
      case Kind::dereg: {
        using E = QaclPPSIPDeregisteredEvent_t;
        auto* e = make<E>(QACL_PPSIPDEREGISTERED_EVT);
        e->common.cvn_id = s.cvn;
        e->uid = kLocUidOld, e->uidSec = kUID, e->ppn = kLocOldDev, e->ppnSec = kOldDev;
        for (int b : {E::BIT_uid, E::BIT_uidSec, E::BIT_ppn, E::BIT_ppnSec})
          set_present(e->present, b);
        return send(e);
      }
      case Kind::data: {
        using E = QaclPPUserCnfEvent_t;
        using U = QaclPPUserType_t;
        auto* e = make<E>(QACL_PPUSERCNF_EVT);
        e->common.cvn_id = s.cvn;
        usr_part(e->user, kLocUidNew, 0);
        set_present(e->user.present, U::BIT_uidSec);  // present and 0: no global id yet
        snprintf(e->user.num, sizeof e->user.num, "%s", s.text);
        set_present(e->user.present, U::BIT_num);
        snprintf(e->user.name, sizeof e->user.name, "Desk");
        set_present(e->user.present, U::BIT_name);
        if (s.byAddId) {
          snprintf(e->user.addId, sizeof e->user.addId, "%s", kAddId);
          set_present(e->user.present, U::BIT_addId);
        }
        set_present(e->present, E::BIT_user);
        return send(e);
      }
      case Kind::unlinkEvent:
      case Kind::linkEvent: {
        using E = QaclPPLinkEvent_t;
        auto* e = make<E>(QACL_PPLINK_EVT);
        e->common.cvn_id = s.cvn;
        e->uid = kLocUidNew, e->uidSec = kUID, e->ppn = kLocDev, e->ppnSec = kDev;
        e->relType =
            s.kind == Kind::linkEvent ? QaclRelationType_t::Dynamic : QaclRelationType_t::Unbound;
        for (int b : {E::BIT_uid, E::BIT_uidSec, E::BIT_ppn, E::BIT_ppnSec, E::BIT_relType})
          set_present(e->present, b);
        return send(e);
      }
      case Kind::moved: {
        // At the target, from kOldDev (held there) to kDev.
        using E = QaclPPUserMovedLocallyEvent_t;
        auto* e = make<E>(QACL_PPUSERMOVEDLOCALLY_EVT);
        e->common.cvn_id = s.cvn;
        e->uid = kLocUidNew, e->uidSec = kUID, e->ppn = kLocDev, e->ppnSec = kDev;
        e->ppnOld = kLocOldDev, e->ppnSecOld = kOldDev;
        for (int b : {E::BIT_uid, E::BIT_uidSec, E::BIT_ppn, E::BIT_ppnSec, E::BIT_ppnOld,
                      E::BIT_ppnSecOld})
          set_present(e->present, b);
        return send(e);
      }
      case Kind::userDeleted: {
        // The site reports the user deleted, under the global id it held.
        using E = QaclPPCnfEvent_t;
        auto* e = make<E>(QACL_PPCNF_EVT);
        e->common.cvn_id = s.cvn;
        usr_part(e->user, kLocUidNew, kUID);
        e->deletedUser = 1;
        for (int b : {E::BIT_user, E::BIT_deletedUser}) set_present(e->present, b);
        return send(e);
      }
      case Kind::exit:
      case Kind::finish:
      case Kind::finishShort: {
        expire(s.kind == Kind::exit     ? kRhExit
               : s.kind == Kind::finish ? kRhFinishLong
                                        : kRhFinishShort);
        return;
      }
    }
  }

  static QaclRoamingStateType_t rh_roaming(int32_t state) {
    switch (state) {
      case RH_ROAMING_INIT:
        return QaclRoamingStateType_t::RoamingInit;
      case RH_ROAMING_ACK:
        return QaclRoamingStateType_t::RoamingAck;
      case RH_ROAMING_COMPLETE:
        return QaclRoamingStateType_t::RoamingComplete;
      default:
        return QaclRoamingStateType_t::RoamingIdle;
    }
  }

  static void expect_sent(XqId_t q, const std::vector<Req>& want, bool qacl) {
    std::vector<uint32_t> signos;
    for (const Req& r : want) signos.push_back(r.signo);
    std::vector<Sig> got;
    ASSERT_TRUE(drained_as(q, signos, &got));
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const void* s = got[i].get();
      if (qacl) {
        EXPECT_EQ(static_cast<const QaclRequestHeader_t*>(s)->cvn_id, want[i].cvn);
        continue;
      }
      if (want[i].signo == DS_RH_DELETE_USR_REQUEST) {
        const auto& d = *static_cast<const DsRhDeleteUsrRequest_t*>(s);
        EXPECT_EQ(static_cast<int>(d.cvnId), want[i].cvn);
        if (want[i].id != kAny) {
          EXPECT_EQ(d.globUID, want[i].id);
        }
      } else if (want[i].signo == DS_RH_DELETE_DEV_REQUEST) {
        const auto& d = *static_cast<const DsRhDeleteDevRequest_t*>(s);
        EXPECT_EQ(static_cast<int>(d.cvnId), want[i].cvn);
        EXPECT_EQ(d.globPPN, want[i].id);
      } else if (want[i].signo == RH_DS_SIGNO_TRANSACTION_END_TO_DS) {
        const auto& d = *static_cast<const DsRhTransactionEnd_t*>(s);
        EXPECT_EQ(static_cast<int>(d.cvnId), want[i].cvn);
        EXPECT_EQ(d.globPPN, kDev);
        EXPECT_EQ(d.fromPPN, want[i].id);
      }
    }
  }

  static void check(const Row& row, const std::map<int32_t, int32_t>& before) {
    {
      SCOPED_TRACE("site requests");
      expect_sent(qacl_queue, row.qacl, true);
    }
    {
      SCOPED_TRACE("DS orders");
      expect_sent(ds_queue, row.ds, false);
    }
    QcnfPpUsr_t usr{};
    const bool user = qcnf_get_pp_usr(&usr, kUID) == RV_OK;
    EXPECT_EQ(user ? usr.ppn : -1, row.userPpn) << "the user's device";
    QcnfPp_t made{};
    EXPECT_EQ(qcnf_get_pp_by_number(&made, kNewNumber) == RV_OK, row.newNumberKept);
    expect_held(kDev, row.alive, static_cast<int32_t>(row.state));
    expect_counted(before, 19, {row.counts.begin(), row.counts.end()});
  }

  void play(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      prepare(row.setup);
      const std::map<int32_t, int32_t> before = stat_sums();
      for (const Step& s : row.steps) {
        run(s);
        if (HasFatalFailure()) return;
      }
      check(row, before);
      if (HasFatalFailure()) return;
    }
  }
};

using S = rhTransState;
constexpr int32_t INIT = RH_ROAMING_INIT, COMPL = RH_ROAMING_COMPLETE;
constexpr uint32_t CREATE_USR = QACL_CREATEPPUSER_REQ, SETPP = QACL_SETPP_REQ,
                   DEREG = QACL_PPSIPDEREGISTER_REQ, DEL_USR = DS_RH_DELETE_USR_REQUEST,
                   END = RH_DS_SIGNO_TRANSACTION_END_TO_DS, CREATE_DEV = QACL_CREATEPPDEV_REQ,
                   DEL_DEV = DS_RH_DELETE_DEV_REQUEST;
constexpr int kOldPpn = static_cast<int>(kOldDev), kNewPpn = static_cast<int>(kDev);

TEST_F(RhLogin, Table) {
  const std::vector<Row> rows = {
      {"a known user roams from the old site: deregistered there, acknowledged, removed there",
       Where::roaming,
       {login(kNumber), kCreated, kLinked, roaming(INIT, kTarget, kOld), kDereg,
        roaming(COMPL, kTarget, kTarget)},
       {{CREATE_USR, kTarget}, {DEREG, kOld}, {SETPP, kTarget}},
       {{DEL_USR, kOld, kUID}},
       kNewPpn,
       false,
       true,
       S::RELEASED,
       {1, 1, 0, 0, 0}},
      {"its end reports the old device to DS and frees its lock",
       Where::roaming,
       {login(kNumber), kCreated, kLinked, roaming(INIT, kTarget, kOld), kDereg,
        roaming(COMPL, kTarget, kTarget), kFinish},
       {{CREATE_USR, kTarget}, {DEREG, kOld}, {SETPP, kTarget}},
       {{DEL_USR, kOld, kUID}, {END, kTarget, kOldDev}},
       kNewPpn,
       false,
       false,
       S::RELEASED,
       {1, 1, 0, 0, 0}},
      {"the old site is disconnected: acknowledged at once, nothing asked of it",
       Where::oldDisconnected,
       {login(kNumber), kCreated, kLinked, roaming(INIT, kTarget, kOld),
        roaming(COMPL, kTarget, kTarget)},
       {{CREATE_USR, kTarget}, {SETPP, kTarget}},
       {},
       kNewPpn,
       false,
       true,
       S::RELEASED,
       {1, 1, 1, 0, 0}},
      {"the old site never deregisters: the exit timer acknowledges",
       Where::roaming,
       {login(kNumber), kCreated, kLinked, roaming(INIT, kTarget, kOld), kExit, kDereg},
       {{CREATE_USR, kTarget}, {DEREG, kOld}, {SETPP, kTarget}},
       {},
       kNewPpn,
       false,
       true,
       S::WAIT_FOR_COMPL,
       {1, 0, 0, 1, 0}},
      {"the target never links a known user: removed there, kept centrally",
       Where::roaming,
       {login(kNumber), kCreated, kExit},
       {{CREATE_USR, kTarget}},
       {{DEL_USR, kTarget, kUID}},
       kOldPpn,
       false,
       true,
       S::RELEASED,
       {1, 0, 0, 0, 1}},
      {"an unknown user the site made: its central user goes when the login times out",
       Where::roaming,
       {login(kNewNumber), data(kNewNumber), kExit},
       {{SETPP, kTarget}},
       {{DEL_USR, kTarget, kAny}},
       kOldPpn,
       false,
       true,
       S::RELEASED,
       {0, 0, 0, 0, 1}},
      {"a login by additional id whose site user has a known number: that user stays",
       Where::roaming,
       {login(kAddId, true), data(kNumber, kAddId), kExit},
       {{SETPP, kTarget}},
       {{DEL_USR, kTarget, kUID}},
       kOldPpn,
       false,
       true,
       S::RELEASED,
       {0, 0, 0, 0, 1}},
      {"an unknown user completes: linked centrally to the handset, no other site touched",
       Where::roaming,
       {login(kNewNumber), data(kNewNumber), kLinked, roaming(INIT, kTarget, kTarget),
        roaming(COMPL, kTarget, kTarget)},
       {{SETPP, kTarget}, {SETPP, kTarget}},
       {},
       kOldPpn,
       true,
       true,
       S::RELEASED,
       {0, 0, 0, 0, 0}},
      {"a deregistration from a site other than the old one does not move the login on",
       Where::roaming,
       {login(kNumber), kCreated, kLinked, roaming(INIT, kTarget, kOld), Step{Kind::dereg}},
       {{CREATE_USR, kTarget}, {DEREG, kOld}},
       {},
       kNewPpn,
       false,
       true,
       S::WAIT_FOR_ACK,
       {1, 0, 0, 0, 0}},
      {"a user moved to another handset of the site: linked at once, acknowledged at INIT",
       Where::sameSite,
       {kMoved, roaming(INIT, kTarget, kTarget), roaming(COMPL, kTarget, kTarget)},
       {{SETPP, kTarget}},
       {},
       kNewPpn,
       false,
       true,
       S::RELEASED,
       {0, 0, 0, 0, 0}},
      // The loop (type 7) makes the handset at the old site, which holds the user, and has
      // the old handset deleted at the others; site 3 does not hold the user.
      {"a permanent user roams: linked at once, unlinked at the old site, the loop follows",
       Where::permanent,
       {login(kNumber), roaming(INIT, kTarget, kOld), kDereg, roaming(COMPL, kTarget, kTarget)},
       {{DEREG, kOld}, {SETPP, kTarget}, {SETPP, kOld}, {CREATE_DEV, kOld}},
       {{DEL_DEV, kTarget, kOldDev}, {DEL_DEV, 3, kOldDev}},
       kNewPpn,
       false,
       true,
       S::WAIT_FOR_COMPL,
       {1, 1, 0, 0, 0}},
      {"a permanent user on no handset logs in at its site: the loop only makes the handset",
       Where::permanentFree,
       {login(kNumber), roaming(INIT, kTarget, kTarget), roaming(COMPL, kTarget, kTarget)},
       {{SETPP, kTarget}, {CREATE_DEV, kOld}},
       {},
       kNewPpn,
       false,
       true,
       S::WAIT_FOR_COMPL,
       {0, 0, 0, 0, 0}},
      {"INIT before the user is linked: a link the site reported is recorded, the state kept",
       Where::roaming,
       {login(kNumber), kLinkEvent, roaming(INIT, kTarget, kTarget)},
       {{CREATE_USR, kTarget}},
       {},
       kNewPpn,
       false,
       true,
       S::WAIT_FOR_AUTH,
       {1, 0, 0, 0, 0}},
      {"logout: unlinked centrally, removed at the site",
       Where::onTarget,
       {kUnlinkEvent, kUnlinked, kFinish},
       {},
       {{DEL_USR, kTarget, kUID}, {END, kTarget, 0}},
       0,
       false,
       false,
       S::RELEASED,
       {0, 0, 0, 0, 0}},
      {"logout: the site's report of the deletion ends it after the short period",
       Where::onTarget,
       {kUnlinkEvent, kUnlinked, kUserDeleted, kFinishShort},
       {},
       {{DEL_USR, kTarget, kUID}, {END, kTarget, 0}},
       0,
       false,
       false,
       S::RELEASED,
       {0, 0, 0, 0, 0}},
      {"a permanent user's logout: the handset deleted at the other sites, their answers awaited",
       Where::permanentOnTarget,
       {kUnlinkEvent, kUnlinked, kFinish},
       {},
       {{DEL_DEV, kOld, kDev}, {END, kTarget, 0}},
       0,
       false,
       false,
       S::RELEASED,
       {0, 0, 0, 0, 0}},
      {"logout without unlink data: ended by its exit timer, the link kept",
       Where::onTarget,
       {kUnlinkEvent, kExit},
       {},
       {{END, kTarget, 0}},
       kNewPpn,
       false,
       false,
       S::RELEASED,
       {0, 0, 0, 0, 0}},
  };
  play(rows);
}

// While the user roams, the old handset is held by the login's lock and the user by the
// login itself, so that the old site's deregistration reaches the login.
TEST_F(RhLogin, TheLockHoldsTheOldDeviceAndTheLoginTheUser) {
  prepare(Where::roaming);
  run(login(kNumber));
  on_rh([] {
    rhClssTrans* byUser = nullptr;
    EXPECT_EQ(rhTransContainer.getTransType(kOldDev, 0), rhTransType::LOCKED_DEVICE);
    EXPECT_EQ(rhTransContainer.findTrans(0, kUID, &byUser), rhTransType::LOGIN_UNKNOWN);
    EXPECT_EQ(byUser != nullptr ? byUser->globPPN() : 0u, kDev);
    EXPECT_EQ(rhTransContainer.getTransTypeByNumber(kNumber), rhTransType::LOGIN_UNKNOWN);
    EXPECT_TRUE(rhTransContainer.consistent());
  });
  // A second login on the held handset is refused.
  run(login(kNumber));
  EXPECT_EQ(count_log("user_login: unexpected transaction state"), 1);
}

// The site's local UID of a roaming user reaches the central user with the link.
TEST_F(RhLogin, TheNewLocalUidIsWrittenWithTheLink) {
  prepare(Where::roaming);
  for (const Step& s : {login(kNumber), kCreated}) run(s);
  QcnfPpUsr_t usr{};
  ASSERT_EQ(qcnf_get_pp_usr(&usr, kUID), RV_OK);
  EXPECT_EQ(usr.uid_sec, 0);
  run(kLinked);
  ASSERT_EQ(qcnf_get_pp_usr(&usr, kUID), RV_OK);
  EXPECT_EQ(usr.uid_sec, kLocUidNew);
  EXPECT_EQ(usr.ppn, kNewPpn);
  EXPECT_EQ(get_pp(kOldDev).dev.uid, 0);
}

// A fixed user does not log in elsewhere; an unknown handset starts nothing.
TEST_F(RhLogin, RefusedLogins) {
  prepare(Where::roaming);
  QcnfPp_t pp = get_pp(kOldDev);
  pp.usr.rel_type = PP_REL_FIXED;
  pp.dev.rel_type = PP_REL_FIXED;
  ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0x1111111, nullptr), RV_OK);
  run(login(kNumber));
  EXPECT_EQ(count_log("rh_qacl_x_eventPPLoginReceived: user id=33 is fixed"), 1);
  on_rh([] { EXPECT_EQ(rhTransContainer.count(), 0u); });
  EXPECT_TRUE(drain(qacl_queue).empty());
}

// The old site's deregistration of a user that no transaction holds registers the user
// again at the site of its handset.
TEST_F(RhLogin, AFreeUserIsRegisteredAgain) {
  prepare(Where::roaming);
  run(kDereg);
  const std::vector<Sig> sent = drain(qacl_queue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dossSignalNo(sent[0].get()), static_cast<uint32_t>(QACL_PPSIPREGISTER_REQ));
  EXPECT_EQ(static_cast<const QaclRequestHeader_t*>(sent[0].get())->cvn_id, kOld);
  // The site's ids were written back as the secondary ones.
  EXPECT_EQ(get_pp(kOldDev).dev.ppn_sec, kLocOldDev);
  QcnfPpUsr_t usr{};
  ASSERT_EQ(qcnf_get_pp_usr(&usr, kUID), RV_OK);
  EXPECT_EQ(usr.uid_sec, kLocUidOld);
}

// HVN_TERM with a roaming login: the login and its lock go, the login's end names the old
// handset; in any order of deletion (the lock's PPN comes first here).
TEST_F(RhLogin, TermEndsALoginAndItsLock) {
  prepare(Where::roaming);
  run(login(kNumber));
  (void)drain(ds_queue);
  on_rh([] { rhTransContainer.releaseAll(); });
  on_rh([] { EXPECT_EQ(rhTransContainer.count(), 0u); });
  std::vector<Sig> ends;
  ASSERT_TRUE(drained_as(ds_queue, {RH_DS_SIGNO_TRANSACTION_END_TO_DS}, &ends));
  const auto& end = *static_cast<const DsRhTransactionEnd_t*>(ends[0].get());
  EXPECT_EQ(end.globPPN, kDev);
  EXPECT_EQ(end.fromPPN, kOldDev);
}

}  // namespace
