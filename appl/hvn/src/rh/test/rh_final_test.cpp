// The collection of final responses through the real RH queue on the test clock: the
// finish-timer rules as one table of steps (made, sites awaited, answers, the clock moved),
// which answers confirm which kind of entry, and an attach that waits for the old site's
// confirmation of the removal.
#include "rh_final.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ds.h"
#include "hvn_settings.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "rh_container.h"
#include "rh_test_env.h"
#include "rh_trace.h"

using namespace rhtest;
using Qacl::set_present;

namespace {

// The rows for another device or another user use kPPN + 1 and kUID + 1. The PPN also shows up in
// the expected trace line, padded to four digits as 0615.
constexpr uint32_t kPPN = 615;
constexpr uint32_t kUID = 57;
constexpr int kOwn = 1;  // the transaction's own site
using D = QaclPPDevType_t;
using U = QaclPPUserType_t;

// A transaction that only waits, at site kOwn.
class WaitingTrans : public rhClssTrans {
 public:
  WaitingTrans() : rhClssTrans(rhTransType::ATTACH, key(), {}, site_pari(kOwn).data()) {}

 private:
  // Both ids are set, so one transaction can be confirmed by a device deletion (615) or by a user
  // deletion (57), depending on the collector type. The remaining fields stay zero.
  static rhTransKeyData key() {
    rhTransKeyData k{};
    k.globPPN = kPPN;
    k.globUID = kUID;
    return k;
  }
  // IDLE takes no input and RELEASED only FINISH, so a posted answer cannot move the transaction
  // through its table. What the tests observe comes from the collector and the finish timer.
  static constexpr StateRow kTable[] = {
      {rhTransState::IDLE, 0, nullptr, rhTimer::keep},
      {rhTransState::RELEASED, input(rhTransEvent::FINISH), nullptr, rhTimer::keep},
  };
  std::span<const StateRow> stateTable() const override { return kTable; }
};

// The answers a site gives, as signals to RH's queue.
QaclPPCnfEvent_t* pp_cnf(int cvn, uint32_t ppnSec) {
  auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
  e->common.cvn_id = cvn;
  e->pp.ppn = 70 + cvn;
  set_present(e->pp.present, D::BIT_ppn);
  e->pp.ppnSec = ppnSec;
  set_present(e->pp.present, D::BIT_ppnSec);
  set_present(e->present, QaclPPCnfEvent_t::BIT_pp);
  return e;
}
void* dev_deleted_pp(int cvn) {
  auto* e = pp_cnf(cvn, kPPN);
  e->deletedDev = 1;
  set_present(e->present, QaclPPCnfEvent_t::BIT_deletedDev);
  return e;
}
// The presence bit of deleted is set even when flag is false. The field is then present with the
// value 0, which is a different case from pp_cnf, where no deletion is reported at all.
void* dev_deleted_devcnf(int cvn, bool flag = true, uint32_t ppnSec = kPPN) {
  auto* e = make<QaclPPDevCnfEvent_t>(QACL_PPDEVCNF_EVT);
  e->common.cvn_id = cvn;
  e->pp.ppn = 70 + cvn;
  e->pp.ppnSec = ppnSec;
  set_present(e->pp.present, D::BIT_ppn);
  set_present(e->pp.present, D::BIT_ppnSec);
  set_present(e->present, QaclPPDevCnfEvent_t::BIT_pp);
  e->deleted = flag ? 1 : 0;
  set_present(e->present, QaclPPDevCnfEvent_t::BIT_deleted);
  return e;
}
// A user deleted at the site, reported without a device.
void* user_deleted(int cvn, uint16_t uidSec, bool flag = true) {
  // The device part is left out and its presence bit stays clear, so a match can rest only on the
  // user part. The site's own uid 9 differs from the global id in uidSec.
  auto* e = make<QaclPPCnfEvent_t>(QACL_PPCNF_EVT);
  e->common.cvn_id = cvn;
  e->user.uid = 9;
  e->user.uidSec = uidSec;
  set_present(e->user.present, U::BIT_uid);
  set_present(e->user.present, U::BIT_uidSec);
  set_present(e->present, QaclPPCnfEvent_t::BIT_user);
  // As with a device, the false case is sent as present and 0 instead of being left out.
  e->deletedUser = flag ? 1 : 0;
  set_present(e->present, QaclPPCnfEvent_t::BIT_deletedUser);
  return e;
}
void* linked(int cvn, QaclRelationType_t rel) {
  auto* e = pp_cnf(cvn, kPPN);
  e->pp.relType = rel;
  set_present(e->pp.present, D::BIT_relType);
  return e;
}
// bit is a presence bit of the device part, and -1 sets none. Only the bit is set here and no
// value is written for that field, so the PP_SET rows depend on which fields are present and not
// on their contents.
void* set_pp_res(int cvn, int bit, uint32_t ppnSec = kPPN) {
  auto* r = make<QaclSetPPResponse_t>(QACL_SETPP_RES);
  r->common.cvn_id = cvn;
  r->pp.ppn = 70 + cvn;
  r->pp.ppnSec = ppnSec;
  set_present(r->pp.present, D::BIT_ppn);
  set_present(r->pp.present, D::BIT_ppnSec);
  if (bit >= 0) set_present(r->pp.present, bit);
  set_present(r->present, QaclSetPPResponse_t::BIT_pp);
  return r;
}

class RhFinal : public testing::Test {
 protected:
  // RH's start is settled before the test clock takes over, and the log is cleared last, so that
  // count_log sees only lines written by the test itself.
  void SetUp() override {
    start_rh();
    settle();
    use_test_clock();
    hvn_test_log::clear();
  }
  // The transactions are released first, on RH's side, while the test clock still runs. The queues
  // are dropped last because a release can itself send signals, which would otherwise reach the
  // next test.
  void TearDown() override {
    on_rh([] { rhTransContainer.releaseAll(); });
    real_clock();
    inbox().drop(qacl_queue);
    inbox().drop(ds_queue);
  }
  // The transaction is built and added inside on_rh, as is every other access to the container
  // here. The container owns it, so the returned pointer is valid only until the transaction ends
  // or releaseAll runs.
  static rhClssTrans* create() {
    rhClssTrans* t = nullptr;
    on_rh([&] { t = rhTransContainer.addTrans(std::make_unique<WaitingTrans>()); });
    return t;
  }
  // Looks the transaction up by its PPN instead of using the pointer from create(), which may
  // dangle once the finish timer has ended the transaction.
  static bool alive() {
    bool there = false;
    on_rh([&] { there = rhTransContainer.findTrans(kPPN, 0) != rhTransType::NONE; });
    return there;
  }
  // Gives 0 for no transaction, for no collector and for a collector with nothing left to await.
  // Where that difference matters, alive() has to be asked as well.
  static size_t awaited() {
    size_t n = 0;
    on_rh([&] {
      rhClssTrans* t = nullptr;
      if (rhTransContainer.findTrans(kPPN, 0, &t) != rhTransType::NONE && t->collector())
        n = t->collector()->count();
    });
    return n;
  }
  // The clock moved by ms; what the timers sent until then is handled.
  static void pass(int ms) {
    // The probe is armed for the same period before the clock moves. Once it has fired, the timers
    // due up to that moment have been sent, and settle() lets RH handle them. A failed assertion
    // here leaves only pass(), so callers that must stop check HasFatalFailure().
    arm_probe(ms);
    advance(static_cast<uint64_t>(ms));
    ASSERT_TRUE(probe_fired());
    settle();
    settle();  // a release the finish timer's handling posted
  }
  // The signal takes the normal way through RH's queue. On return it has been handled, so a test
  // can read the result at once.
  static void answer(void* signal) {
    post(signal);
    settle();
  }
};

int ms_of(const hvn::settings::DurationSetting& d) { return static_cast<int>(d.ms()); }

// ---- the finish-timer rules

struct Step {
  // One struct serves all kinds of step; fields that a kind does not use keep their 0.
  enum Kind { collect, add, answer, pass, alive, gone } kind;
  int site = 0;   // collect: the awaited site (0 none); add, answer: the site
  int other = 0;  // collect: the site whose answers are never compared
  int ms = 0;     // pass
};
Step collect(int site, int other = 0) { return {Step::collect, site, other}; }
Step add(int site) { return {Step::add, site}; }
Step answered(int site) { return {Step::answer, site}; }
Step after(int ms) { return {Step::pass, 0, 0, ms}; }
const Step kAlive{Step::alive}, kGone{Step::gone};

TEST_F(RhFinal, FinishTimerRules) {
  const int shortMs = ms_of(kRhFinishShort), longMs = ms_of(kRhFinishLong);
  // Keeps the two periods apart. In the row that answers at 1000, the end is expected at 1000 +
  // shortMs; if longMs were not later than that, the long period could end the transaction first
  // and the row would prove nothing.
  ASSERT_LT(shortMs + 1000, longMs);
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // Each row brackets the end within 10 ms: still alive 10 ms before the expected moment, gone at
  // it. In the row with a later entry, 1000 + (longMs - 1000 - 10) is longMs - 10 from the first
  // entry; had the entry at 1000 restarted the period, the transaction would live until longMs +
  // 1000.
  const std::vector<Row> rows = {
      {"made without a site: ends after the short period",
       {collect(0), after(shortMs - 10), kAlive, after(10), kGone}},
      {"one site awaited: the long period from its entry",
       {collect(2), after(longMs - 10), kAlive, after(10), kGone}},
      {"the site's answer: the short period from the answer",
       {collect(2), after(1000), answered(2), after(shortMs - 10), kAlive, after(10), kGone}},
      {"a site added later: the long period starts then",
       {collect(0), after(shortMs - 10), add(2), after(longMs - 10), kAlive, after(10), kGone}},
      {"two sites: the first answer leaves the long period running, a later entry does not "
       "extend it",
       {collect(2), after(1000), add(3), answered(2), after(longMs - 1000 - 10), kAlive, after(10),
        kGone}},
      {"two sites: the second answer ends it after the short period",
       {collect(2), add(3), answered(3), after(1000), answered(2), after(shortMs - 10), kAlive,
        after(10), kGone}},
      {"an answer of the omitted site is never compared, even with an entry",
       {collect(2, 2), answered(2), after(longMs - 10), kAlive, after(10), kGone}},
      {"an answer of a site not awaited changes nothing",
       {collect(2), answered(3), after(longMs - 10), kAlive, after(10), kGone}},
      {"a second entry of the same site is ignored: one answer completes it",
       {collect(2), add(2), answered(2), after(shortMs - 10), kAlive, after(10), kGone}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rhClssTrans* t = create();
    ASSERT_NE(t, nullptr);
    // The released state comes before the first collect step, so a finish timer is already running
    // and the collector has to replace its period with the short or the long one.
    on_rh([&] { t->setState(rhTransState::RELEASED); });  // arms rh_finish_mid
    for (const Step& s : row.steps) {
      switch (s.kind) {
        case Step::collect:
          on_rh([&] {
            t->collectFinalResponse(rhCollectType::PP_DEL, static_cast<uint32_t>(s.site),
                                    static_cast<uint32_t>(s.other));
          });
          break;
        case Step::add:
          // t is used directly here, so a row must not collect or add after its gone step.
          on_rh([&] { t->collector()->addEntr(static_cast<uint32_t>(s.site)); });
          break;
        case Step::answer:
          answer(dev_deleted_pp(s.site));
          break;
        case Step::pass:
          pass(s.ms);
          break;
        case Step::alive:
          ASSERT_TRUE(alive());
          break;
        case Step::gone:
          ASSERT_FALSE(alive());
          break;
      }
    }
    // Frees PPN 615 for the next row, whatever state this one ended in.
    on_rh([] { rhTransContainer.releaseAll(); });
    if (HasFatalFailure()) return;
  }
}

// A second collector is refused; the first keeps its entries.
TEST_F(RhFinal, ATransactionHasOneCollector) {
  // The second call differs in both type and site, so a replaced collector, a changed type or a
  // merged entry would each show up in a separate expectation.
  rhClssTrans* t = create();
  on_rh([&] {
    t->collectFinalResponse(rhCollectType::PP_DEL, 2, 0);
    rhClssCollectFinalResp* first = t->collector();
    t->collectFinalResponse(rhCollectType::USR_DEL, 3, 0);
    EXPECT_EQ(t->collector(), first);
    EXPECT_EQ(first->type(), rhCollectType::PP_DEL);
    EXPECT_TRUE(first->awaits(2));
    EXPECT_FALSE(first->awaits(3));
  });
  // The prefix holds the PPN and then the transaction's own site, kOwn, as 01. It does not name
  // site 3 of the refused call.
  EXPECT_EQ(count_log("[0615][01|00] rhClssTrans::collectFinalResponse: object exist already: "
                      "user id = 57"),
            1);
}

// ---- which answer confirms which entry

TEST_F(RhFinal, ConfirmingAnswers) {
  using R = QaclRelationType_t;
  struct Row {
    const char* name;
    rhCollectType type;
    // A function and not a finished signal: the signal is made only when its row runs, and is then
    // handed to the queue by post().
    std::function<void*()> answer;
    bool confirms;
  };
  // The answers in the rows name site 2 literally, so this value and theirs must change together.
  const int site = 2;
  const std::vector<Row> rows = {
      {"PP_DEL: PPCnf with deletedDev", rhCollectType::PP_DEL, [] { return dev_deleted_pp(2); },
       true},
      {"PP_DEL: PPDevCnf with deleted", rhCollectType::PP_DEL, [] { return dev_deleted_devcnf(2); },
       true},
      {"PP_DEL: PPDevCnf with deleted false", rhCollectType::PP_DEL,
       [] { return dev_deleted_devcnf(2, false); }, false},
      {"PP_DEL: PPCnf without the deletion", rhCollectType::PP_DEL, [] { return pp_cnf(2, kPPN); },
       false},
      {"PP_DEL: another device deleted", rhCollectType::PP_DEL,
       [] { return dev_deleted_devcnf(2, true, kPPN + 1); }, false},
      {"USR_DEL: the user deleted, no device", rhCollectType::USR_DEL,
       [] { return user_deleted(2, kUID); }, true},
      {"USR_DEL: another user deleted", rhCollectType::USR_DEL,
       [] { return user_deleted(2, kUID + 1); }, false},
      {"USR_DEL: deletedUser false", rhCollectType::USR_DEL,
       [] { return user_deleted(2, kUID, false); }, false},
      {"USR_DEL: a device deletion", rhCollectType::USR_DEL, [] { return dev_deleted_pp(2); },
       false},
      {"PP_LINK: relation dynamic", rhCollectType::PP_LINK, [] { return linked(2, R::Dynamic); },
       true},
      {"PP_LINK: relation fixed", rhCollectType::PP_LINK, [] { return linked(2, R::Fixed); },
       false},
      {"PP_LINK: no relation", rhCollectType::PP_LINK, [] { return pp_cnf(2, kPPN); }, false},
      {"PP_SET: SetPP answer with the subscription stamp only", rhCollectType::PP_SET,
       [] { return set_pp_res(2, D::BIT_timeStampSubscription); }, true},
      {"PP_SET: with the roaming stamp", rhCollectType::PP_SET,
       [] { return set_pp_res(2, D::BIT_timeStampRoaming); }, true},
      {"PP_SET: with location data", rhCollectType::PP_SET,
       [] { return set_pp_res(2, D::BIT_locationData); }, true},
      {"PP_SET: with none of them", rhCollectType::PP_SET,
       [] { return set_pp_res(2, D::BIT_timeStampAdmin); }, false},
      {"PP_SET: for another device", rhCollectType::PP_SET,
       [] { return set_pp_res(2, D::BIT_timeStampRoaming, kPPN + 1); }, false},
      {"PP_SET: a PPCnf is no SetPP answer", rhCollectType::PP_SET,
       [] { return dev_deleted_pp(2); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rhClssTrans* t = create();
    ASSERT_NE(t, nullptr);
    on_rh([&] {
      t->collectFinalResponse(row.type, site, 0);
      // Site 3 never answers. A confirmed answer therefore takes the count from 2 to 1 and a
      // refused one leaves 2, and neither can be confused with the 0 that awaited() gives for a
      // missing transaction.
      t->collector()->addEntr(3);
    });
    // Cleared after the collector is set up, so the count below covers this row's answer alone.
    hvn_test_log::clear();
    answer(row.answer());
    EXPECT_EQ(awaited(), row.confirms ? 1u : 2u);
    EXPECT_EQ(count_log("collected final response identified"), row.confirms ? 1 : 0);
    on_rh([] { rhTransContainer.releaseAll(); });
  }
}

// The device trace selection narrows the lines, never the result.
TEST_F(RhFinal, ANarrowedTraceStillConfirms) {
  rhClssTrans* t = create();
  on_rh([&] { t->collectFinalResponse(rhCollectType::PP_DEL, 2, 0); });
  // Both selections are set and neither is 615, which suppresses the lower trace lines for this
  // device. They are globals, so they are put back right after the answer, before any expectation.
  rhTraceDev1 = 1, rhTraceDev2 = 2;
  answer(dev_deleted_pp(2));
  rhTraceDev1 = 0, rhTraceDev2 = 0;
  EXPECT_EQ(awaited(), 0u);
  EXPECT_EQ(count_log("PP_DEL identified"), 0);
}

// ---- an attach waits for the old site's removal

// A device moves from site 1 to site 2; once complete, the old site is asked to remove it
// and the attach waits the long period for that site's confirmation, then the short one.
TEST_F(RhFinal, AnAttachWaitsForTheOldSitesRemoval) {
  constexpr int kFrom = 1, kTo = 2;
  clear_pp();
  clear_maps();
  // The central record starts out settled at the old site: both the site and the acknowledged site
  // are kFrom, and the roaming state is complete.
  put_pp(kPPN, 0, PP_REL_DYNAMIC, [](QcnfPp_t& pp) {
    pp.dev.roaming_state = RH_ROAMING_COMPLETE;
    memcpy(pp.dev.cvn_id, site_pari(kFrom).data(), 4);
    memcpy(pp.dev.cvn_id_ack, site_pari(kFrom).data(), 4);
  });
  map_ppn(kPPN, kFrom, 11);
  map_ppn(kPPN, kTo, 12);
  // The data name the target as the new site in every state. The acknowledged site is still kFrom
  // at INIT and becomes kTo from ACK on. get_pp reads the record anew on each call, so a step sees
  // what the one before it stored.
  auto roam = [](int cvn, int32_t state) {
    on_rh([&] {
      rhRoamingData r{};
      memcpy(r.cvnId, site_pari(kTo).data(), 4);
      memcpy(r.cvnIdAck, site_pari(state == RH_ROAMING_INIT ? kFrom : kTo).data(), 4);
      r.state = state;
      (void)rhTransContainer.roaming_state_changed(static_cast<uint32_t>(cvn), get_pp(kPPN), r,
                                                   rhTimeStamps_none());
    });
  };
  // The sites are marked connected before the attach, since the old one has to be asked for the
  // removal later. An ASSERT inside the lambda leaves only the lambda, not the test.
  on_rh([&] {
    for (int cvn = 1; cvn <= kSites; ++cvn) rhTransContainer.setCvnConnected(cvn, 1);
    ASSERT_EQ(rhTransContainer.device_newly_attached(get_pp(kPPN), nullptr, site_pari(kTo).data(),
                                                     site_pari(kFrom).data(), false),
              1);
  });
  // The order is that of a real move: the target starts, the old site acknowledges, the target
  // completes. The last step releases the transaction and leaves it with a collector for kFrom.
  roam(kTo, RH_ROAMING_INIT);
  roam(kFrom, RH_ROAMING_ACK);
  roam(kTo, RH_ROAMING_COMPLETE);
  on_rh([&] {
    rhClssTrans* t = nullptr;
    ASSERT_NE(rhTransContainer.findTrans(kPPN, 0, &t), rhTransType::NONE);
    ASSERT_NE(t->collector(), nullptr);
    EXPECT_EQ(t->collector()->type(), rhCollectType::PP_DEL);
    EXPECT_TRUE(t->collector()->awaits(kFrom));
    EXPECT_EQ(t->state(), rhTransState::RELEASED);
    EXPECT_EQ(t->finishTimerMs(), ms_of(kRhFinishLong));
  });
  // The target's own report of a deletion is never compared.
  answer(dev_deleted_devcnf(kTo));
  EXPECT_EQ(awaited(), 1u);
  // The confirmation comes at 1000, so the transaction must end at 1000 + the short period, well
  // before the long period it was armed with.
  pass(1000);
  answer(dev_deleted_devcnf(kFrom));
  EXPECT_EQ(awaited(), 0u);
  pass(ms_of(kRhFinishShort) - 10);
  EXPECT_TRUE(alive());
  pass(10);
  EXPECT_FALSE(alive());
  // TearDown does not clear the central store or the id maps, so the test does it here.
  clear_maps();
  clear_pp();
}

}  // namespace
