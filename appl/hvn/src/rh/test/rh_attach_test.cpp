// Attach and detach as tables: each row starts a transaction through an entry point, feeds
// it site roaming states, local ids, a site's refusal and timer expiries (test clock, real
// RH queue), and checks the site requests with their references, DS's orders, the central
// record, the end of the transaction and the roaming counters.
#include "rh_attach.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "ds.h"
#include "hvn_settings.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qacl_names.h"
#include "qcnf_pp_set.h"
#include "rh_container.h"
#include "rh_test_env.h"
#include "stat.h"

using namespace rhtest;

namespace {

// The ids differ so that a mix-up shows in a comparison: 4711 is the device's and 33 the user's
// central id, while prepare gives the device the local id 11 at the old site and 12 at the target,
// and the user 21 at the old site.
constexpr uint32_t kPPN = 4711;
constexpr uint32_t kUID = 33;
constexpr int kTarget = 2, kOld = 1, kOther = 3, kDeleted = 9;  // site 9 is not configured

// How the central record is written: none stores user id 0, fixed stores the fixed relation, and
// permanent is a dynamic relation with PP_USR_HVN_PERMANENT set on the user. The choice also
// decides which answer a refusal step posts.
enum class User { none, dynamic, fixed, permanent };
// Each value selects one entry point of the container in begin. Attach and toggle hand over the
// source site, reattach and detach do not, so srcSite has no effect on those two.
enum class Start { attach, toggle, reattach, detach };
enum class Kind { roaming, local, refused, exit, finish };

// One event fed to the running transaction. The fields are filled by position, so the helpers
// below depend on their order. A refused step also uses cvn, there as the refusing site.
struct Step {
  Kind kind;
  int cvn = 0;          // roaming: the reporting site
  int32_t state = 0;    // roaming: RH_ROAMING_*
  int at = 0, ack = 0;  // roaming: the sites the data name (0: none)
  uint32_t loc = 0;     // local: the target's PPN
};
// With ack left out, the acknowledging site is 0 and its identity becomes four zero bytes.
Step roaming(int cvn, int32_t state, int at, int ack = 0) {
  return {Kind::roaming, cvn, state, at, ack};
}
// The zeros skip the roaming fields to reach loc; run reads nothing else for this kind.
Step local(uint32_t loc) { return {Kind::local, 0, 0, 0, 0, loc}; }
// Site cvn refuses the request that gives it the device, as a site whose number is still in
// use does: the answer to CreatePPDev (a device alone) or to SetPP (a device with its user).
Step refused(int cvn) { return {Kind::refused, cvn}; }
const Step kExit{Kind::exit};
const Step kFinish{Kind::finish};

using Req = SentReq;

// One scenario, filled by position: start conditions first, then the steps, then what must hold
// afterwards. A new column in the middle shifts the values after it in the tables and in the two
// single tests at the end. A column added at the end with a default, like oldKnowsDevice, leaves
// the existing rows valid.
struct Row {
  const char* name;
  User user;
  // Together with devAt and devAck this is the record before the start; COMPL with kOld twice is a
  // device settled at the old site.
  int32_t devState;  // the device's central roaming data at the start
  int devAt, devAck;
  Start start;
  int srcSite;  // the site the event names as source (0 none)
  bool oldConnected;
  bool targetKnowsDevice;  // DS maps the device at the target
  // Played in order after the start, with the timer expiries placed among the site reports. An
  // empty list checks just what the start itself does.
  std::vector<Step> steps;
  // Each entry is a message type, a site and a reference. Requests to the sites and orders to DS
  // are compared as separate lists, so the order between the two queues is not checked.
  std::vector<Req> qacl;
  std::vector<Req> ds;
  int32_t endState;           // central roaming state at the end
  int endAt;                  // the site the central record names at the end
  // In the tables a finished move stays held in RELEASED until the finish timer expires, so rows
  // without kFinish that reach RELEASED by a roaming state expect true here.
  bool alive;                 // a transaction still holds the device at the end
  rhTransState state;         // its state when alive
  // Across the rows, 15 rises when a move from another site starts, 16 when such a move completes,
  // 17 when the old site is disconnected and 18 when the exit timer stands in for its ACK. A
  // deleted old site raises neither 17 nor 18, and re-attach, toggle and detach leave the four
  // unchanged.
  std::array<int, 4> counts;  // counters 15..18 added
  // false: DS has not mapped the device at the old site yet; the central record keeps the
  // old site's local ids as its secondary ids (a handset moving on soon after a move).
  bool oldKnowsDevice = true;
};

// Site 0 means no site and gives four zero bytes. Site 9 still gets an identity, which is how a
// row can name a source that is not in the configuration.
std::array<uint8_t, 4> pari_of(int site) {
  return site ? site_pari(site) : std::array<uint8_t, 4>{};
}

class RhAttach : public testing::Test {
 protected:
  // The test clock comes last, once start-up has settled; from then on timers run out through
  // expire instead of by waiting.
  void SetUp() override {
    start_rh();
    settle();
    use_test_clock();
  }
  void TearDown() override { end_test(); }

  // The rows of a table share one fixture, so this must undo whatever the row before left: a
  // transaction still holding the device, its records, its id maps, a disconnected site and unread
  // messages. Releasing comes first, because a held device refuses another start.
  static void prepare(const Row& row) {
    on_rh([] { rhTransContainer.releaseAll(); });
    clear_pp();
    clear_maps();
    put_pp(kPPN, row.user == User::none ? 0 : kUID,
           row.user == User::fixed ? PP_REL_FIXED : PP_REL_DYNAMIC, [&](QcnfPp_t& pp) {
             // The roaming data go into the central record before the start, as begin reads the
             // record back and hands it to the entry point.
             pp.dev.roaming_state = row.devState;
             const auto at = pari_of(row.devAt), ack = pari_of(row.devAck);
             memcpy(pp.dev.cvn_id, at.data(), 4);
             memcpy(pp.dev.cvn_id_ack, ack.data(), 4);
             if (row.user == User::permanent) pp.usr.flags |= PP_USR_HVN_PERMANENT;
             if (!row.oldKnowsDevice) {
               // The same ids that map_ppn and map_uid would have given at the old site. The row
               // using this therefore expects the same deletions, 21 for the user and 11 for the
               // device, though no map holds them.
               pp.dev.ppn_sec = 11;
               pp.usr.uid_sec = 21;
             }
           });
    if (row.oldKnowsDevice) {
      // The user is mapped at the old site and nowhere else. A rollback at the target therefore
      // expects the user's deletion with reference 0 but the device's with 12.
      map_ppn(kPPN, kOld, 11);
      if (row.user != User::none) map_uid(kUID, kOld, 21);
    }
    if (row.targetKnowsDevice) map_ppn(kPPN, kTarget, 12);
    on_rh([&] {
      // Connects every site again, since an earlier row may have disconnected the old one. The
      // row's own setting has to follow the loop, or the loop would overwrite it.
      for (int cvn = 1; cvn <= kSites; ++cvn) rhTransContainer.setCvnConnected(cvn, 1);
      rhTransContainer.setCvnConnected(kOld, row.oldConnected ? 1 : 0);
    });
    // Drops what the preparation itself caused, so that check sees only messages sent from begin
    // onwards.
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
    hvn_test_log::clear();
  }

  // Starts the transaction at the target site through the entry point the row names. The device
  // must not be held at this time, or the entry point returns 0 and the expectation at the end
  // fails.
  static void begin(const Row& row) {
    on_rh([&] {
      const QcnfPp_t pp = get_pp(kPPN);
      // A device without user is passed as a null user, not as an empty user record. The pointer
      // refers into pp, which outlives the calls below.
      const QcnfPpUsr_t* usr = row.user == User::none ? nullptr : &pp.usr;
      const auto here = pari_of(kTarget), src = pari_of(row.srcSite);
      int made = 0;
      switch (row.start) {
        case Start::attach:
          made = rhTransContainer.device_newly_attached(pp, usr, here.data(), src.data(), false);
          break;
        case Start::toggle:
          made = rhTransContainer.device_toggle(pp, usr, here.data(), src.data());
          break;
        case Start::reattach:
          made = rhTransContainer.device_re_attached(pp, usr, here.data());
          break;
        case Start::detach:
          made = rhTransContainer.device_detached(pp, usr, kTarget, here.data());
          break;
      }
      // 1 means a transaction was started; a refused start gives 0, as the test of a held device
      // shows.
      EXPECT_EQ(made, 1);
    });
  }

  // Feeds one step to the transaction. Nothing is asserted here: a step that must be ignored, such
  // as a late ACK or an idle from a third site, shows in the messages and the central record that
  // check reads at the end.
  static void run(const Row& row, const Step& s) {
    switch (s.kind) {
      case Kind::roaming:
        on_rh([&] {
          // The data name two sites, the one the device is at and the acknowledging one, while
          // s.cvn is the site that reports them. For example roaming(kOld, ACK, kTarget, kTarget)
          // is the old site reporting that the device is now at the target.
          const auto at = pari_of(s.at), ack = pari_of(s.ack);
          rhRoamingData r{};
          memcpy(r.cvnId, at.data(), 4);
          memcpy(r.cvnIdAck, ack.data(), 4);
          r.state = s.state;
          (void)rhTransContainer.roaming_state_changed(static_cast<uint32_t>(s.cvn), get_pp(kPPN),
                                                       r, rhTimeStamps_none());
        });
        break;
      case Kind::local:
        on_rh([&] { rhTransContainer.receivedLocalData(kPPN, s.loc, 0, rhTimeStamps_none()); });
        break;
      case Kind::refused: {
        // Generic because the two response types carry the same common part. The answer is posted
        // as a message rather than passed by a direct call.
        const auto fail = [&](auto* r) {
          r->common.cvn_id = s.cvn;
          // The reference is the central PPN, the same value the request to the target carries,
          // and ties the answer to the device.
          r->common.app_ref = static_cast<int32_t>(kPPN);
          r->common.errCode = QaclErrCodeType_t::EExist;
          // A field counts only with its presence bit, so the error code and the text each set
          // theirs.
          Qacl::set_present(&r->common.present, QaclResponseCommon_t::BIT_errCode);
          strcpy(r->common.info, "num in use");
          Qacl::set_present(&r->common.present, QaclResponseCommon_t::BIT_info);
          post(r);
        };
        // The answer must match the request the start sent: CREATE for a device alone, SETPP for a
        // device with a user, as the expected lists show.
        if (row.user == User::none)
          fail(make<QaclCreatePPDevResponse_t>(QACL_CREATEPPDEV_RES));
        else
          fail(make<QaclSetPPResponse_t>(QACL_SETPP_RES));
        settle();
        settle();  // a release the refusal's handling posted
        break;
      }
      case Kind::exit:
      case Kind::finish: {
        // Both timers run out on the test clock. In the attach rows the exit timer acts by state:
        // waiting for INIT or COMPLETE it ends the transaction, waiting for ACK it lets the move
        // go on.
        expire(s.kind == Kind::exit ? kRhExit : kRhFinishLong);
        break;
      }
    }
  }

  // Compares the outcome once all steps have run, so an intermediate state is visible only through
  // the messages it caused.
  static void check(const Row& row, const std::map<int32_t, int32_t>& before) {
    {
      SCOPED_TRACE("site requests");
      expect_sent(qacl_queue, row.qacl, kPPN, kUID);
    }
    {
      SCOPED_TRACE("DS orders");
      expect_sent(ds_queue, row.ds, kPPN, kUID);
    }
    const QcnfPp_t pp = get_pp(kPPN);
    EXPECT_EQ(pp.dev.roaming_state, row.endState);
    // The last byte of a site's identity is its number here, so 2 stands for the target and 0 for
    // no site, as after an idle.
    EXPECT_EQ(pp.dev.cvn_id[3], row.endAt);
    expect_held(kPPN, row.alive, static_cast<int32_t>(row.state));
    // Compares the growth since before, starting at counter 15, because the counters keep running
    // from row to row.
    expect_counted(before, 15, {row.counts.begin(), row.counts.end()});
  }

  // Plays the rows in order; SCOPED_TRACE puts the row's name into each failure message.
  void play(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      prepare(row);
      // Taken after prepare and before begin: the preparation is left out of the difference and
      // the start is counted.
      const std::map<int32_t, int32_t> before = stat_sums();
      begin(row);
      for (const Step& s : row.steps) run(row, s);
      check(row, before);
      // A fatal assertion in a helper returns from that helper only, so the loop has to ask.
      // Failed EXPECT checks do not stop the remaining rows.
      if (HasFatalFailure()) return;
    }
  }
};

using S = rhTransState;
constexpr int32_t IDLE = RH_ROAMING_IDLE, INIT = RH_ROAMING_INIT, ACK = RH_ROAMING_ACK,
                  COMPL = RH_ROAMING_COMPLETE;
// For END the site is the one attaching or detaching and the reference is the source site, 0 when
// there is none. The deletions carry the local id at the site they go to.
constexpr uint32_t CREATE = QACL_CREATEPPDEV_REQ, SETPP = QACL_SETPP_REQ,
                   DEL_DEV = DS_RH_DELETE_DEV_REQUEST, DEL_USR = DS_RH_DELETE_USR_REQUEST,
                   DEL_FIX = DS_RH_DELETE_USR_FIXED_REQUEST,
                   END = RH_DS_SIGNO_TRANSACTION_END_TO_DS, READ = DS_RH_READ_DEV_REQUEST;
// As a reference, P marks the request that gives the target the device. The SETPP requests that
// pass on a roaming state have reference 0.
constexpr int P = static_cast<int>(kPPN);

// In the main rows the start sends the request with reference P at once. INIT at the target then
// brings a SETPP to the old site, the old site's ACK one to the target, and COMPLETE the deletions
// at the old site. A dynamic user is deleted there with 21 before the device with 11, a fixed
// user's device takes a single order with 11, and a permanent user's device stays.
TEST_F(RhAttach, Table) {
  // With the old site disconnected or deleted, INIT leads straight to the target's SETPP, and no
  // deletion is ordered at the old site. An idle from the old site or the target while the move
  // waits for the ACK rolls it back: the target's copy is deleted and the record ends idle at site
  // 0. The same idle from site 3 changes nothing.
  const std::vector<Row> rows = {
      {"main path: device from the old site",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {local(12), roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, ACK, kTarget, kTarget),
        roaming(kTarget, COMPL, kTarget, kTarget), kFinish},
       {{CREATE, kTarget, P}, {SETPP, kOld, 0}, {SETPP, kTarget, 0}},
       {{DEL_DEV, kOld, 11}, {END, kTarget, kOld}},
       COMPL,
       kTarget,
       false,
       S::RELEASED,
       {1, 1, 0, 0}},
      {"main path with a dynamic user: user and device leave the old site",
       User::dynamic,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, ACK, kTarget, kTarget),
        roaming(kTarget, COMPL, kTarget, kTarget)},
       {{SETPP, kTarget, P}, {SETPP, kOld, 0}, {SETPP, kTarget, 0}},
       {{DEL_USR, kOld, 21}, {DEL_DEV, kOld, 11}},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 0, 0}},
      {"moving on before DS maps it at the old site: INIT and deletions by the central ids",
       User::dynamic,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, ACK, kTarget, kTarget),
        roaming(kTarget, COMPL, kTarget, kTarget)},
       {{SETPP, kTarget, P}, {SETPP, kOld, 0}, {SETPP, kTarget, 0}},
       {{DEL_USR, kOld, 21}, {DEL_DEV, kOld, 11}},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 0, 0},
       false},
      {"main path with a fixed user",
       User::fixed,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, ACK, kTarget, kTarget),
        roaming(kTarget, COMPL, kTarget, kTarget)},
       {{SETPP, kTarget, P}, {SETPP, kOld, 0}, {SETPP, kTarget, 0}},
       {{DEL_FIX, kOld, 11}},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 0, 0}},
      {"permanent user: nothing sent to the target, the loop writes the roaming state at the "
       "other sites that hold the device",
       User::permanent,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, ACK, kTarget, kTarget),
        roaming(kTarget, COMPL, kTarget, kTarget)},
       {{SETPP, kOld, 0}, {SETPP, kTarget, 0}, {SETPP, kOld, 0}},
       {},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 0, 0}},
      {"the old site's ACK replaced by the exit timer; a late ACK refused",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), kExit, roaming(kOld, ACK, kTarget, kTarget),
        roaming(kTarget, COMPL, kTarget, kTarget)},
       {{CREATE, kTarget, P}, {SETPP, kOld, 0}, {SETPP, kTarget, 0}},
       {},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 0, 1}},
      {"old site disconnected: the target acknowledged at once",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       false,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kTarget, COMPL, kTarget, kTarget)},
       {{CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 1, 0}},
      {"old site deleted: the target acknowledged at once",
       User::none,
       COMPL,
       kDeleted,
       kDeleted,
       Start::attach,
       kDeleted,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, 0), roaming(kTarget, COMPL, kTarget, kTarget)},
       {{CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 0, 0}},
      {"rollback: the old site stays idle",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, IDLE, 0, kOld), kFinish},
       {{CREATE, kTarget, P}, {SETPP, kOld, 0}},
       {{DEL_DEV, kTarget, 12}, {END, kTarget, kOld}},
       IDLE,
       0,
       false,
       S::RELEASED,
       {1, 0, 0, 0}},
      {"rollback of a dynamic user: user and device leave the target",
       User::dynamic,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kTarget, IDLE, 0, kOld)},
       {{SETPP, kTarget, P}, {SETPP, kOld, 0}},
       {{DEL_USR, kTarget, 0}, {DEL_DEV, kTarget, 12}},
       IDLE,
       0,
       true,
       S::RELEASED,
       {1, 0, 0, 0}},
      {"idle from a third site does not end the move",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOther, IDLE, 0, kOther)},
       {{CREATE, kTarget, P}, {SETPP, kOld, 0}},
       {},
       INIT,
       kTarget,
       true,
       S::WAIT_FOR_ACK,
       {1, 0, 0, 0}},
      {"simple re-attach: already complete at the target",
       User::none,
       COMPL,
       kTarget,
       kTarget,
       Start::reattach,
       0,
       true,
       true,
       {kFinish},
       {},
       {{END, kTarget, 0}},
       COMPL,
       kTarget,
       false,
       S::RELEASED,
       {0, 0, 0, 0}},
      {"local re-attach of a device the target does not hold yet",
       User::none,
       IDLE,
       0,
       kTarget,
       Start::attach,
       0,
       true,
       false,
       {local(12), roaming(kTarget, COMPL, kTarget, kTarget)},
       {{CREATE, kTarget, P}},
       {},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {0, 0, 0, 0}},
      {"toggle to a known site: nothing sent before INIT",
       User::dynamic,
       COMPL,
       kOld,
       kTarget,
       Start::toggle,
       kTarget,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kTarget), roaming(kTarget, COMPL, kTarget, kTarget)},
       {{SETPP, kTarget, 0}},
       {},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {0, 0, 0, 0}},
      {"after an IP disconnection, INIT at the target already",
       User::none,
       INIT,
       kTarget,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kOld, ACK, kTarget, kTarget), roaming(kTarget, COMPL, kTarget, kTarget)},
       {{CREATE, kTarget, P}, {SETPP, kTarget, 0}},
       {},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {0, 0, 0, 0}},
      {"after an IP disconnection, INIT at another site",
       User::none,
       INIT,
       kOld,
       kOther,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, ACK, kTarget, kTarget),
        roaming(kTarget, COMPL, kTarget, kTarget)},
       {{CREATE, kTarget, P}, {SETPP, kOld, 0}, {SETPP, kTarget, 0}},
       {{DEL_DEV, kOld, 11}},
       COMPL,
       kTarget,
       true,
       S::RELEASED,
       {1, 1, 0, 0}},
      {"INIT never comes: what the target got is removed",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {kExit},
       {{CREATE, kTarget, P}},
       {{DEL_DEV, kTarget, 12}, {END, kTarget, kOld}},
       COMPL,
       kOld,
       false,
       S::RELEASED,
       {1, 0, 0, 0}},
      {"the target refuses the device: the attach ends at once (no time passes), what the "
       "target got is removed",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {refused(kTarget)},
       {{CREATE, kTarget, P}},
       {{DEL_DEV, kTarget, 12}, {END, kTarget, kOld}},
       COMPL,
       kOld,
       false,
       S::RELEASED,
       {1, 0, 0, 0}},
      {"the target refuses a dynamic user's device: user and device leave it at once",
       User::dynamic,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {refused(kTarget)},
       {{SETPP, kTarget, P}},
       {{DEL_USR, kTarget, 0}, {DEL_DEV, kTarget, 12}, {END, kTarget, kOld}},
       COMPL,
       kOld,
       false,
       S::RELEASED,
       {1, 0, 0, 0}},
      {"a refusal from a site other than the target does not end the attach",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {refused(kOther)},
       {{CREATE, kTarget, P}},
       {},
       COMPL,
       kOld,
       true,
       S::WAIT_FOR_INIT,
       {1, 0, 0, 0}},
      {"COMPLETE never comes: DS reads the device everywhere",
       User::none,
       COMPL,
       kOld,
       kOld,
       Start::attach,
       kOld,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kOld), roaming(kOld, ACK, kTarget, kTarget), kExit},
       {{CREATE, kTarget, P}, {SETPP, kOld, 0}, {SETPP, kTarget, 0}},
       {{READ, 0, 0}, {END, kTarget, kOld}},
       ACK,
       kTarget,
       false,
       S::RELEASED,
       {1, 0, 0, 0}},
  };
  // The failing rows leave different records. Without INIT, or after the target's refusal, the
  // record still says COMPLETE at the old site and the target's copy is deleted. Without COMPLETE
  // it stays at ACK for the target, nothing is deleted and DS is told to read instead.
  play(rows);
}

// A detach waits for the idle of the detaching site itself. An idle from another site or a
// different state from the right one leaves the record and WAIT_FOR_IDLE as they were.
TEST_F(RhAttach, DetachTable) {
  // The rows start with the device complete at the target. Only the permanent user's row expects a
  // site request, and none expects a deletion. The exit timer ends the wait without touching the
  // record, which stays COMPLETE.
  const std::vector<Row> rows = {
      {"idle from the detaching site",
       User::dynamic,
       COMPL,
       kTarget,
       kTarget,
       Start::detach,
       0,
       true,
       true,
       {roaming(kTarget, IDLE, 0, kTarget), kFinish},
       {},
       {{END, kTarget, 0}},
       IDLE,
       0,
       false,
       S::RELEASED,
       {0, 0, 0, 0}},
      {"a permanent user's idle: the loop writes the roaming state at the other sites that "
       "hold the device",
       User::permanent,
       COMPL,
       kTarget,
       kTarget,
       Start::detach,
       0,
       true,
       true,
       {roaming(kTarget, IDLE, 0, kTarget)},
       {{SETPP, kOld, 0}},
       {},
       IDLE,
       0,
       true,
       S::RELEASED,
       {0, 0, 0, 0}},
      {"idle from another site is not taken",
       User::none,
       COMPL,
       kTarget,
       kTarget,
       Start::detach,
       0,
       true,
       true,
       {roaming(kOld, IDLE, 0, kOld)},
       {},
       {},
       COMPL,
       kTarget,
       true,
       S::WAIT_FOR_IDLE,
       {0, 0, 0, 0}},
      {"another roaming state is not taken",
       User::none,
       COMPL,
       kTarget,
       kTarget,
       Start::detach,
       0,
       true,
       true,
       {roaming(kTarget, INIT, kTarget, kTarget)},
       {},
       {},
       COMPL,
       kTarget,
       true,
       S::WAIT_FOR_IDLE,
       {0, 0, 0, 0}},
      {"the exit timer ends it",
       User::none,
       COMPL,
       kTarget,
       kTarget,
       Start::detach,
       0,
       true,
       true,
       {kExit},
       {},
       {{END, kTarget, 0}},
       COMPL,
       kTarget,
       false,
       S::RELEASED,
       {0, 0, 0, 0}},
  };
  play(rows);
}

// A second start for a held device is refused and sends nothing.
TEST_F(RhAttach, AHeldDeviceRefusesAnotherStart) {
  // Only the start columns count: the test calls prepare and begin but not check.
  Row row{"held", User::dynamic,
          COMPL,  kOld,
          kOld,   Start::attach,
          kOld,   true,
          true,   {},
          {},     {},
          COMPL,  kOld,
          true,   S::WAIT_FOR_INIT,
          {}};
  prepare(row);
  begin(row);
  // Removes the SETPP of the first attach, so the last check covers the refused starts alone.
  drain(qacl_queue);
  on_rh([&] {
    const QcnfPp_t pp = get_pp(kPPN);
    const auto here = pari_of(kOther), src = pari_of(kOld);
    EXPECT_EQ(rhTransContainer.device_newly_attached(pp, &pp.usr, here.data(), src.data(), false),
              0);
    EXPECT_EQ(rhTransContainer.device_toggle(pp, &pp.usr, here.data(), src.data()), 0);
    EXPECT_EQ(rhTransContainer.device_detached(pp, &pp.usr, kOther, here.data()), 0);
    // The user alone holds it too: another device of the same user.
    QcnfPp_t other = pp;
    // The copy differs in the PPN alone, 4712 instead of 4711, and still carries the held user.
    other.dev.ppn = kPPN + 1;
    EXPECT_EQ(rhTransContainer.device_re_attached(other, &pp.usr, here.data()), 0);
  });
  EXPECT_TRUE(drain(qacl_queue).empty());
}

// The transaction holds the user's whole number, so that DS's number query finds it.
TEST_F(RhAttach, TheWholeNumberHoldsTheUser) {
  Row row{"number", User::dynamic,
          COMPL,    kOld,
          kOld,     Start::attach,
          kOld,     true,
          true,     {},
          {},       {},
          COMPL,    kOld,
          true,     S::WAIT_FOR_INIT,
          {}};
  prepare(row);
  {
    QcnfPp_t pp = get_pp(kPPN);
    // Twenty digits, written after prepare and before begin, because begin reads the record afresh
    // and the transaction takes its keys from there.
    snprintf(pp.usr.number, sizeof pp.usr.number, "12345678901234567890");
    ASSERT_EQ(qcnf_set_pp(&pp, 0, 0, 0x1111111, nullptr), RV_OK);
  }
  begin(row);
  on_rh([] {
    EXPECT_EQ(rhTransContainer.getTransTypeByNumber("12345678901234567890"), rhTransType::ATTACH);
    // The first 16 of the 20 digits must find nothing: a number cut short on storing or a
    // comparison by prefix would fail here.
    EXPECT_EQ(rhTransContainer.getTransTypeByNumber("1234567890123456"), rhTransType::NONE);
  });
}

}  // namespace
