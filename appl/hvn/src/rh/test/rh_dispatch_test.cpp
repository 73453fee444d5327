// The RH task under the supervisor's protocol and its dispatch: signals posted to RH's
// queue as the other tasks post them, each answered by its line, freed, and the task goes on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ds.h"
#include "hvn_signal.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "rh_container.h"
#include "rh_internal.h"
#include "rh_test_env.h"
#include "rh_trans.h"
#include "spy.h"

using namespace rhtest;
using Qacl::set_present;

namespace {

// Declared first: run in a process of its own (ctest), RH has not seen HVN_INIT yet.
TEST(RhBeforeInit, DropsSignalsAcknowledgesTermAndStartsOnInit) {
  // The log is emptied first because the counts below are for the whole run of this test.
  hvn_test_log::clear();
  // Two signals are sent before the start, one with a number RH knows and one it does not, with a
  // stop in between. Both must be dropped alike, and the stop must not keep the later HVN_INIT
  // from working.
  post(dossAllocSignalInit(16, RH_SIGNO_EXIT_TIMER, 0));
  supervise(HVN_TERM);  // a stop before the start is answered
  ASSERT_TRUE(acknowledged(HVN_TERM_ACK));
  post(dossAllocSignalInit(4, 0x1FF, 0));
  supervise(HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
  // Before the start the number is written in hexadecimal: 0165 is 357, the number the dispatch
  // writes in decimal once it runs.
  EXPECT_EQ(count_log("SIGNO(0165) before HVN_INIT"), 1);
  EXPECT_EQ(count_log("SIGNO(01FF) before HVN_INIT"), 1);
  const int init = log_index("RH  : HVN_INIT received");
  ASSERT_GE(init, 0);
  // The search for the acknowledgement begins at the line of the received HVN_INIT, so the order
  // of the two is checked and not just their presence.
  EXPECT_GT(log_index("RH  : send HVN_INIT_ACK", init), init);
  // Nothing dropped before the start was handled afterwards.
  settle();
  // These are the texts the running dispatch writes for the two signals. Either one here would
  // mean that a signal was kept and handled late.
  EXPECT_EQ(count_log("RH_SIGNO_EXIT_TIMER:"), 0);
  EXPECT_EQ(count_log("signal=511 unexpected"), 0);
}

// Each test starts with a running task and an empty log, and leaves an empty container, so that a
// transaction on device 42 cannot influence the next test.
class RhDispatch : public testing::Test {
 protected:
  void SetUp() override {
    start_rh();
    hvn_test_log::clear();
  }
  void TearDown() override {
    // Runs on RH's task, like the other accesses to the container in these tests.
    on_rh([] { rhTransContainer.releaseAll(); });
  }
};

// A transaction of no particular class for the error answers to name.
class PlainTrans : public rhClssTrans {
 public:
  // The uid, IPEI and number are constants, and the error answer test expects exactly these values
  // in the identity text. The state table is empty, so the transaction has no transitions of its
  // own.
  explicit PlainTrans(uint32_t ppn) : rhClssTrans(rhTransType::SUBSCR, key(ppn), {}, kPari) {}

 private:
  static constexpr uint8_t kPari[4] = {};
  static rhTransKeyData key(uint32_t ppn) {
    rhTransKeyData k{};
    k.globPPN = ppn;
    k.globUID = 17;
    strcpy(k.ipei, "00077 0000001 7");
    strcpy(k.number, "4711");
    return k;
  }
  std::span<const StateRow> stateTable() const override { return {}; }
};

// Builds an event as a site's connection would deliver it. The caller still has to set a presence
// bit for each field it fills in; once posted, the signal belongs to the receiving task.
template <class T>
T* site_event(uint32_t signo, int32_t cvn) {
  auto* e = make<T>(signo);
  e->common.cvn_id = cvn;
  return e;
}

// Like an event, but with the reference of the request it answers. RH can find the transaction by
// that reference if the answer names no device.
template <class T>
T* site_answer(uint32_t signo, int32_t cvn, int32_t ref) {
  auto* r = make<T>(signo);
  r->common.cvn_id = cvn;
  r->common.app_ref = ref;
  return r;
}

QaclPPLinkEvent_t* link(int32_t cvn, int32_t ppn, int32_t ppnSec, int32_t uid, int32_t uidSec,
                        int rel) {
  auto* e = site_event<QaclPPLinkEvent_t>(QACL_PPLINK_EVT, cvn);
  using E = QaclPPLinkEvent_t;
  e->ppn = ppn;
  e->ppnSec = ppnSec;
  e->uid = uid;
  e->uidSec = uidSec;
  e->relType = static_cast<QaclRelationType_t>(rel);
  // All five fields are marked present even when their value is 0. A row with 0 therefore tests an
  // id that was sent as 0, not one that was left out.
  for (int b : {E::BIT_ppn, E::BIT_ppnSec, E::BIT_uid, E::BIT_uidSec, E::BIT_relType})
    set_present(e->present, b);
  return e;
}

// A signal of RH's own: its number and then its payload words.
void* words(uint32_t signo, std::initializer_list<int32_t> payload) {
  // Word 0 is the signal number, so the payload starts at index 1 and the size has one word more
  // than the list. The exit timer's three words make 16 bytes, which is accepted; the row that
  // allocates only 8 bytes is dropped as too short.
  auto* s = static_cast<int32_t*>(
      dossAllocSignalInit(sizeof(uint32_t) + payload.size() * sizeof(int32_t), signo, 0));
  int i = 1;
  for (int32_t w : payload) s[i++] = w;
  return s;
}

struct Case {
  const char* name;
  // A function rather than a finished signal: each signal is allocated just before it is posted,
  // so a row that is never reached leaves nothing to free.
  std::function<void*()> signal;
  const char* line;  // written exactly once for the signal
};

TEST_F(RhDispatch, EverySignalGetsItsLineAndTheTaskGoesOn) {
  // The prefix of a line shows the device in four digits and then the site, so {42, 7, 1} is
  // logged as [0042][07|00]. The rows also fix the order of the checks: a signal too short or from
  // a site outside the range is dropped before its ids are converted, even if the global ids are
  // given.
  const Case cases[] = {
      {"release",
       [] {
         return words(RH_SIGNO_RELEASE_TRANSACTION, {42, 0});
       },
       "[0042][00|00] >> RH_SIGNO_RELEASE_TRANSACTION:"},
      {"exit timer",
       [] {
         return words(RH_SIGNO_EXIT_TIMER, {42, 7, 1});
       },
       "[0042][07|00] >>  RH_SIGNO_EXIT_TIMER:"},
      {"finish timer",
       [] {
         return words(RH_SIGNO_RELEASE_TRANS_TIMER, {42, 7});
       },
       "[0042][07|00] >> RH_SIGNO_RELEASE_TRANS_TIMER:"},
      {"subscription deleted", [] { return words(RH_SIGNO_SUBSCRIPTION_DELETED, {43}); },
       "[0043][00|00] >> RH_SIGNO_SUBSCRIPTION_DELETED:"},
      {"locked IPEI timer",
       [] {
         // The 9 is the site shown in the prefix; the zero words leave the IPEI empty, so no lock
         // is concerned.
         return words(RH_SIGNO_LOCKED_IPEI_TIMER, {9, 0, 0, 0, 0});
       },
       "[0000][09|00] >> RH_SIGNO_LOCKED_IPEI_TIMER:"},
      {"site connected",
       [] {
         return words(RH_SIGNO_CVN_CONNECT_STATE, {12, 1});
       },
       "[0000][12|00] >> RH_SIGNO_CVN_CONNECT_STATE: connected"},
      {"site disconnected",
       [] {
         return words(RH_SIGNO_CVN_CONNECT_STATE, {12, 0});
       },
       "[0000][12|00] >> RH_SIGNO_CVN_CONNECT_STATE: disconnected"},
      {"notification copy",
       [] { return dossAllocSignalInit(64, RH_SIGNO_QCNF_NH_NOITFICATION, 0); },
       "rh_if_forwarded_cnf_callback_content: unexpected dataclass.group = 0"},
      {"unknown number", [] { return dossAllocSignalInit(4, 0x1FF, 0); },
       "[0000][00|00] >rhTask: signal=511 unexpected"},
      {"a roaming event without a row",
       [] { return site_event<QaclPPSIPRegisteredEvent_t>(QACL_PPSIPREGISTERED_EVT, 3); },
       ">rhTask: signal=1687 unexpected"},
      {"too short for its payload", [] { return dossAllocSignalInit(8, RH_SIGNO_EXIT_TIMER, 0); },
       "[0000][00|00] >rhTask: signal=357 of 8 bytes too short, dropped"},
      {"a site of no number", [] { return link(0, 5, 42, 6, 17, 1); },
       ">rhTask: signal=1684 from an unknown site 0, dropped"},
      {"a site beyond the last",
       [] { return site_answer<QaclSetPPResponse_t>(QACL_SETPP_RES, 501, 1); },
       ">rhTask: signal=1633 from an unknown site 501, dropped"},
      {"link: no local ppn", [] { return link(7, 0, 0, 6, 17, 1); },
       "[0000][01|00] rh_util_convert_incoming_dev_id: return 1"},
      {"link: a local ppn no map knows", [] { return link(7, 5, 0, 6, 17, 1); },
       "[0000][07|00] QACL_PPLINK_EVT: local / global ppn conversion failed"},
      {"link: a local uid no map knows", [] { return link(7, 5, 42, 6, 0, 1); },
       "[0042][07|00] QACL_PPLINK_EVT: local / global uid conversion failed"},
      {"link: dynamic, ids given", [] { return link(7, 5, 42, 6, 17, 1); },
       "[0042][07|00] >> QACL_PPLINK_EVT: call rh_qacl_x_eventPPLinkReceived"},
      {"link: unbound, ids given", [] { return link(7, 5, 42, 6, 17, 0); },
       "[0042][07|00] >> QACL_PPLINK_EVT: call rh_qacl_x_eventPPUnlinkReceived"},
      {"login: a local ppn no map knows",
       [] {
         // Only the local ppn is sent. The global one would have to come from the maps, which have
         // no device 5 at site 7, so the line is written with device 0000.
         auto* e = site_event<QaclPPLoginEvent_t>(QACL_PPLOGIN_EVT, 7);
         e->ppn = 5;
         set_present(e->present, QaclPPLoginEvent_t::BIT_ppn);
         return e;
       },
       "[0000][07|00] QACL_PPLOGIN_EVT: local / global ppn conversion failed"},
      {"SIP deregistered: a local ppn no map knows",
       [] {
         auto* e = site_event<QaclPPSIPDeregisteredEvent_t>(QACL_PPSIPDEREGISTERED_EVT, 7);
         e->ppn = 5;
         set_present(e->present, QaclPPSIPDeregisteredEvent_t::BIT_ppn);
         return e;
       },
       "[0000][07|00] >> QACL_PPSIPDEREGISTERED_EVT: local / global ppn conversion failed"},
      {"locate, detached",
       [] {
         // Here only the global ppn 42 is given. The conversion fails all the same, because it
         // requires a local id, and the prefix shows 0000 instead of 42.
         auto* e = site_event<QaclDECTLocateEvent_t>(QACL_DECTLOCATE_EVT, 7);
         e->ppnSec = 42;
         e->detached = 1;
         set_present(e->present, QaclDECTLocateEvent_t::BIT_ppnSec);
         set_present(e->present, QaclDECTLocateEvent_t::BIT_detached);
         return e;
       },
       "[0000][07|00] QACL_DECTLOCATE_EVT: local / global ppn conversion failed"},
      {"set PP answer of a roaming state (reference 0)",
       [] {
         // Reference 0 marks the answer to a change of the roaming state, so the device is taken
         // from the answer itself: 5 is the site's ppn and 42 the global one in the prefix.
         auto* r = site_answer<QaclSetPPResponse_t>(QACL_SETPP_RES, 7, 0);
         r->pp.ppn = 5;
         r->pp.ppnSec = 42;
         set_present(r->pp.present, QaclPPDevType_t::BIT_ppn);
         set_present(r->pp.present, QaclPPDevType_t::BIT_ppnSec);
         set_present(r->present, QaclSetPPResponse_t::BIT_pp);
         return r;
       },
       "[0042][07|00] QACL_SETPP_RES: change roaming state committed"},
      {"created device the maps do not know",
       [] {
         // The presence bit of ppnSec is set but its value stays 0, so the global ppn must be
         // looked up and is not found. The reference 42 does not stand in for it: the line says
         // 0/5.
         auto* r = site_answer<QaclCreatePPDevResponse_t>(QACL_CREATEPPDEV_RES, 7, 42);
         r->pp.ppn = 5;
         set_present(r->pp.present, QaclPPDevType_t::BIT_ppn);
         set_present(r->pp.present, QaclPPDevType_t::BIT_ppnSec);
         set_present(r->present, QaclCreatePPDevResponse_t::BIT_pp);
         return r;
       },
       "[0000][07|00] QACL_CREATEPPDEV_RES: unresolved dev=0/5"},
      {"created device without the site's PPN",
       [] {
         // The device part is present but the site's ppn in it is not. This has a line of its own,
         // distinct from a ppn that could not be resolved.
         auto* r = site_answer<QaclCreatePPDevResponse_t>(QACL_CREATEPPDEV_RES, 7, 42);
         set_present(r->present, QaclCreatePPDevResponse_t::BIT_pp);
         return r;
       },
       "[0000][07|00] QACL_CREATEPPDEV_RES: no CVN ppn received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is not cleared between rows, so the line is counted before and after. The difference
    // must be exactly one, which also catches a signal handled twice.
    const int before = count_log(c.line);
    post(c.signal());
    // Waits until RH has worked through its queue and answered; a task that had ended or hung on
    // the signal would fail here.
    settle();  // the task is still there
    EXPECT_EQ(count_log(c.line), before + 1);
  }
}

// A successful device answer is only noted, and only when no transaction holds the device
// (a running one needs nothing from it).
TEST_F(RhDispatch, ASuccessfulDeviceAnswerIsNotedOnlyWithoutTransaction) {
  on_rh([] { rhTransContainer.addTrans(std::make_unique<PlainTrans>(42)); });
  auto set_dev = [](uint32_t glob) {
    // The global ppn serves as reference and as ppnSec, so both ways of naming the transaction
    // lead to the same device.
    auto* r = site_answer<QaclSetPPDevResponse_t>(QACL_SETPPDEV_RES, 7, glob);
    r->pp.ppn = 5;
    r->pp.ppnSec = glob;
    set_present(r->pp.present, QaclPPDevType_t::BIT_ppn);
    set_present(r->pp.present, QaclPPDevType_t::BIT_ppnSec);
    set_present(r->present, QaclSetPPDevResponse_t::BIT_pp);
    return static_cast<void*>(r);
  };
  auto delete_dev = [](uint32_t ref) {
    // This answer carries no device data, so only the reference can tell whether a transaction
    // holds the device.
    return static_cast<void*>(site_answer<QaclDeletePPDevResponse_t>(QACL_DELETEPPDEV_RES, 7, ref));
  };
  struct Case {
    const char* name;
    std::function<void*()> signal;
    const char* line;
    int count;
  };
  const char* const setLine =
      "[0043][07|00] rh_qacl_x_responseToSetPpDev: device is not part of a roaming transaction";
  const char* const delLine =
      "[0043][07|00] rh_qacl_x_responseToDeletePpDev: device is not part of a roaming "
      "transaction";
  const Case cases[] = {
      {"SetPPDev, no transaction", [&] { return set_dev(43); }, setLine, 1},
      {"SetPPDev, device held", [&] { return set_dev(42); }, "rh_qacl_x_responseToSetPpDev:", 0},
      {"DeletePPDev, no transaction", [&] { return delete_dev(43); }, delLine, 1},
      {"DeletePPDev, device held", [&] { return delete_dev(42); },
       "rh_qacl_x_responseToDeletePpDev:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    post(c.signal());
    settle();
    // The rows for the held device search for the bare function name and expect 0, so any line of
    // that function would fail them, whatever its wording.
    EXPECT_EQ(count_log(c.line), c.count);
    EXPECT_EQ(count_log("not handled yet"), 0);
  }
}

// Each signal is handled while RH holds the interlock, never while DS could run.
TEST_F(RhDispatch, EverySignalIsHandledUnderTheInterlock) {
  // The interlock's lines are written under DS's trace key, so its level is raised for the
  // duration of the signals. The old level is set back before the first check that could leave the
  // test early.
  const int dsKey = spy_find_key("DS");
  ASSERT_GT(dsKey, 0);
  const int old = spy_get_level(dsKey);
  (void)spy_set_level(dsKey, SPY_FUNC);
  // The test posts only the first two signals itself; the HVN_INIT line comes from settle(), which
  // is answered by a task already running.
  const char* const lines[] = {">rhTask: signal=511 unexpected", ">> RH_SIGNO_RELEASE_TRANSACTION:",
                               ">> HVN_INIT: already started, send HVN_INIT_ACK"};
  post(dossAllocSignalInit(4, 0x1FF, 0));
  post(words(RH_SIGNO_RELEASE_TRANSACTION, {42, 0}));
  settle();
  settle();  // RH lets the interlock go after its answer to the first
  (void)spy_set_level(dsKey, old);
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const int at = log_index(line);
    ASSERT_GE(at, 0);
    // The loop keeps the last interlock line before the signal's line, and the search after it
    // gives the next one. If the neighbours are "reserved" and "released", in that order, RH held
    // the interlock in between. Had the signal been handled outside, the line before it would be a
    // "released" one.
    int before = -1, after = -1;
    for (int i = 0; i < at; ++i)
      if (log_line(i).find("RH-DS Mutex") != std::string::npos) before = i;
    after = log_index("RH-DS Mutex", at);
    ASSERT_GE(before, 0);
    ASSERT_GT(after, at);
    EXPECT_NE(log_line(before).find("RH: ... RH-DS Mutex reserved"), std::string::npos);
    EXPECT_NE(log_line(after).find("RH:     RH-DS Mutex released"), std::string::npos);
  }
}

TEST_F(RhDispatch, TermEmptiesTheContainerIsAcknowledgedAndTheTaskGoesOn) {
  on_rh([] {
    rhTransContainer.addTrans(std::make_unique<PlainTrans>(42));
    rhTransContainer.addTrans(std::make_unique<PlainTrans>(43));
  });
  supervise(HVN_TERM);
  ASSERT_TRUE(acknowledged(HVN_TERM_ACK));
  EXPECT_EQ(count_log("[0000][00|00] >> HVN_TERM: send HVN_TERM_ACK"), 1);
  // Checked after the acknowledgement, which RH must not send before the container is empty. That
  // this runs on RH's task at all shows that HVN_TERM does not end it.
  on_rh([] { EXPECT_EQ(rhTransContainer.count(), 0u); });
  settle();
}

// A site's error answer is written by the transaction that its device (else its reference)
// names, with the transaction's identity; no transaction, no line.
TEST_F(RhDispatch, AnErrorAnswerIsWrittenByTheTransactionItNames) {
  on_rh([] { rhTransContainer.addTrans(std::make_unique<PlainTrans>(42)); });
  struct Answer {
    const char* name;
    std::function<void*()> signal;
    int lines;  // identity lines written
  };
  // Turns any site answer into a failed one. Error code and text each need their presence bit in
  // the common part, and the same pointer is returned so that the call can wrap the construction
  // of the signal.
  auto failed = [](auto* r) {
    r->common.errCode = QaclErrCodeType_t::EExist;
    set_present(&r->common.present, QaclResponseCommon_t::BIT_errCode);
    strcpy(r->common.info, "already there");
    set_present(&r->common.present, QaclResponseCommon_t::BIT_info);
    return r;
  };
  const Answer answers[] = {
      {"device names it",
       [&] {
         // Reference 99 belongs to no transaction, so the line can only come about through device
         // 42 in the answer: the device is looked at first.
         auto* r = failed(site_answer<QaclSetPPDevResponse_t>(QACL_SETPPDEV_RES, 7, 99));
         r->pp.ppnSec = 42;
         set_present(r->pp.present, QaclPPDevType_t::BIT_ppnSec);
         set_present(r->present, QaclSetPPDevResponse_t::BIT_pp);
         return r;
       },
       1},
      {"reference names it",
       [&] {
         // With no device in the answer, the reference 42 has to find the transaction.
         return failed(site_answer<QaclDeletePPUserResponse_t>(QACL_DELETEPPUSER_RES, 7, 42));
       },
       1},
      {"nothing names a transaction",
       [&] {
         // Neither a device nor a held reference: 41 has no transaction, so not even the error
         // code may be logged.
         return failed(site_answer<QaclDeletePPUserResponse_t>(QACL_DELETEPPUSER_RES, 7, 41));
       },
       0},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    hvn_test_log::clear();
    // Both logs are emptied for each row, otherwise the third row would still see the entries of
    // the first two.
    spy_eventlog_clear();
    post(a.signal());
    settle();
    // The 1 or 0 after each name tells whether the field was present, and dots enclose the text.
    // Then come the transaction's type and state and the keys that PlainTrans sets.
    const char* identity =
        "info=1|.already there. :: bad=0|.. :: ignored=0|.0. :: [SUBSCR|IDLE] ipei=.00077 "
        "0000001 7. user=17|.4711.";
    EXPECT_EQ(count_log(identity), a.lines);
    // Site errors go to the event log as well.
    std::vector<spy_eventlog_entry_t> events(SPY_EVENTLOG_SIZE);
    const int n = spy_eventlog_read(0, events.data(), SPY_EVENTLOG_SIZE, nullptr);
    int logged = 0;
    for (int i = 0; i < n; ++i) logged += strstr(events[i].text, identity) ? 1 : 0;
    EXPECT_EQ(logged, a.lines);
    // The error code stands in the same output, so it must appear as often as the identity.
    EXPECT_EQ(count_log("ERROR=1|" + std::to_string(static_cast<int>(QaclErrCodeType_t::EExist))),
              a.lines);
  }
}

// The limit counts bytes, but the cut must not fall inside a UTF-8 character. The prefix below has
// 51 bytes, which leaves 76 for the info text and what follows it.
TEST(RhErrorText, IsCutTo127BytesBetweenCharacters) {
  struct Text {
    const char* name;
    std::string info;
  };
  const std::string prefix = "QACL_SETPP_RES[cvn=7|ref=42]: ERROR=1|3 :: info=1|.";
  const Text texts[] = {
      {"short", "refused"},
      {"ASCII beyond the limit", std::string(300, 'a')},
      {"two-byte characters across the limit", std::string(1, 'a') +
                                                   [] {
                                                     std::string s;
                                                     // Each character has two bytes. The single 'a' in
                                                     // front makes the limit fall inside one: after it 75
                                                     // bytes are left, 37 characters take 74, and the
                                                     // text ends at 126 bytes. Without the 'a' the
                                                     // characters would end exactly at 127.
                                                     for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
                                                     return s;
                                                   }()},
      {"three-byte characters across the limit",
       [] {
         std::string s;
         // Each character has three bytes: 25 of them take 75 of the 76 bytes, so the text ends at
         // 126 bytes here as well.
         for (int i = 0; i < 80; ++i) s += "\xE2\x82\xAC";
         return s;
       }()},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    // Built directly instead of as a signal, since it is never posted. make_unique clears it, so
    // the fields for bad and ignored stay absent.
    auto r = std::make_unique<QaclSetPPResponse_t>();
    r->common.signo = QACL_SETPP_RES;
    r->common.cvn_id = 7;
    r->common.app_ref = 42;
    r->common.errCode = static_cast<QaclErrCodeType_t>(3);
    set_present(&r->common.present, QaclResponseCommon_t::BIT_errCode);
    set_present(&r->common.present, QaclResponseCommon_t::BIT_info);
    snprintf(r->common.info, sizeof r->common.info, "%s", t.info.c_str());
    char out[RH_ERROR_TEXT_MAX + 1];
    // Filled with 'x' so that a terminating zero must come from the function and not from an empty
    // buffer.
    memset(out, 'x', sizeof out);
    rh_errorText(out, "QACL_SETPP_RES", r.get());
    const std::string got(out);
    // Uses the stored info rather than the row's text, because snprintf may have shortened it to
    // the size of the field.
    const std::string whole = prefix + r->common.info + ". :: bad=0|.. :: ignored=0|.0.";
    ASSERT_LE(got.size(), RH_ERROR_TEXT_MAX);
    EXPECT_EQ(whole.compare(0, got.size(), got), 0) << got;  // a beginning of the whole text
    if (whole.size() <= RH_ERROR_TEXT_MAX) {
      EXPECT_EQ(got, whole);
    } else {
      // As much as fits: only a character that would not fit whole is left out.
      EXPECT_GT(got.size(), RH_ERROR_TEXT_MAX - 3);
      // whole[got.size()] is the first byte left out. A UTF-8 continuation byte has 10 as its top
      // two bits, so finding one here would mean that the beginning of its character was kept. A
      // character of three bytes can leave at most two bytes unused, hence the bound of MAX - 3
      // above.
      EXPECT_NE(static_cast<unsigned char>(whole[got.size()]) & 0xC0, 0x80) << "split character";
    }
  }
}

TEST(RhIdConversion, FillsTheGlobalIdFromTheSiteOrTheMaps) {
  struct Ids {
    const char* name;
    int32_t local, global, cvn;
    bool ok;
    // The arguments change places: 5 and 42 go in as local and global and come out as 42 and 5. On
    // failure the first is 0, which callers can log as the device. A given global id needs no
    // lookup, so it works even with site 0, but a local id of 0 fails although the global one is
    // known.
    int32_t first, second;  // after the call
  };
  const Ids cases[] = {
      {"global given", 5, 42, 7, true, 42, 5},
      {"global given, site of no number", 5, 42, 0, true, 42, 5},
      {"no local id", 0, 42, 7, false, 0, 42},
      {"local id no map knows", 5, 0, 7, false, 0, 5},
      {"local id of a site of no number", 5, 0, 501, false, 0, 5},
  };
  for (const Ids& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion overwrites both arguments, so devices and users each get fresh copies. The
    // same rows hold for both.
    int32_t a = c.local, b = c.global;
    EXPECT_EQ(rh_util_convert_incoming_dev_id(&a, &b, c.cvn), c.ok);
    EXPECT_EQ(a, c.first);
    EXPECT_EQ(b, c.second);
    int32_t u = c.local, v = c.global;
    EXPECT_EQ(rh_util_convert_incoming_usr_id(&u, &v, c.cvn), c.ok);
    EXPECT_EQ(u, c.first);
    EXPECT_EQ(v, c.second);
  }
}

}  // namespace
