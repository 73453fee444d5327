// The DS task under the supervisor's protocol: start and stop, the dispatch of its
// signals, "ds stop" and "ds start", the data timer, and the request cycle of a site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ds_test_env.h"
#include "hvn_signal.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_core.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_change.h"
#include "rh.h"

using namespace dstest;

namespace {

class DsTask : public testing::Test {
 protected:
  void SetUp() override {
    start_ds();
    hvn_test_log::clear();
  }
  void TearDown() override {
    (void)console("ds start");
    stop_ds();
    inbox().drop(qacl_queue);
  }
};

// A reference of DS to the site, with the site's current generation and n in bits 0..15.
int32_t site_ref(int32_t cvn, int32_t n) {
  return static_cast<int32_t>(dsDB_recordAppRef(0, static_cast<uint32_t>(cvn), n));
}
Sig request(int32_t cvn, int32_t ref) {
  return Sig(qacl_alloc_request<QaclGetPPDevRequest_t>(cvn, site_ref(cvn, ref), ds_queue, "DS"));
}
Sig user_page(int32_t cvn, int32_t ref) {
  auto* r = qacl_alloc_request<QaclGetPPUserRequest_t>(cvn, site_ref(cvn, ref), ds_queue, "DS");
  r->uid = 1;
  r->maxRecords = 5;
  Qacl::set_present(r->present, QaclGetPPUserRequest_t::BIT_uid);
  Qacl::set_present(r->present, QaclGetPPUserRequest_t::BIT_maxRecords);
  return Sig(r);
}

// The site's answer to a request of DS, as QACL brings it.
void answer(int32_t cvn, int32_t ref = 1) {
  dossSendSignal(ds_queue, Qacl::alloc_response(QACL_GETPPDEV_REQ, cvn, site_ref(cvn, ref),
                                                QaclErrCodeType_t::ENone));
}

// The next request DS sent to QACL, NULL when none came in time.
Sig sent(int timeout_ms = kWait) {
  return inbox().take_if(
      qacl_queue, [](const void* s) { return dossSignalNo(s) < QACL_SIGNAL_RES_FIRST; },
      timeout_ms);
}
// The reference's running part.
int32_t ref_of(const Sig& s) {
  return static_cast<const QaclRequestHeader_t*>(s.get())->app_ref & 0xFFFF;
}

void site_event(int32_t cvn) {
  auto* e = dossAllocSig<QaclPPDevCnfEvent_t>(QACL_PPDEVCNF_EVT);
  e->common.cvn_id = cvn;
  dossSendSignal(ds_queue, e);
}

void transaction_end(uint32_t cvn) {
  auto* s = dossAllocSig<DsRhTransactionEnd_t>(RH_DS_SIGNO_TRANSACTION_END_TO_DS);
  s->cvnId = cvn;
  s->globPPN = 12;
  strcpy(s->ipei, "00077 0000001 7");
  strcpy(s->number, "4711");  // an empty text would keep the line out
  dossSendSignal(ds_queue, s);
}

// A change of a PP record as the configuration store announces it (through NH).
void pp_change(uint32_t uid, uint32_t ppn, const uint32_t flags[5], uint32_t kind = NH_MODIFIED) {
  QcnfPp_t pp{};
  pp.usr.uid = static_cast<uint16_t>(uid);
  pp.dev.ppn = ppn;
  nhNotifyChange(kind, nullptr, QCNF_PP_PARAMS, flags, &pp, sizeof pp);
}

// A site event as QACL hands it to NH: in the buffer of the largest event.
void qacl_event(uint32_t signo, int32_t cvn) {
  NhEvent_t* e = nhAllocEvent(NH_AXIEVENT, qacl_queue, NH_COMP_QACL, -1, sizeof(QaclEventSig_t));
  e->element = static_cast<int32_t>(signo);
  auto* data = static_cast<QaclEventSig_t*>(nhEventData(e));
  data->common.signo = signo;
  data->common.cvn_id = cvn;
  nhSendEvent(e);
}

size_t held() {
  DsDataLock lock;
  return dsTask_heldSignals();
}

TEST(DsInit, CopiesTheQueuesOfQaclNhAndRh) {
  ASSERT_NE(ds_queue, nullptr);
  EXPECT_EQ(dsDB.dsQueue, ds_queue);
  EXPECT_EQ(dsDB.qaclQueue, qacl_queue);
  EXPECT_EQ(dsDB.nhQueue, nh_queue);
  EXPECT_EQ(dsDB.rhQueue, rh_queue);
  EXPECT_NE(qacl_queue, nullptr);
  EXPECT_NE(nh_queue, rh_queue);
  EXPECT_STREQ(dsDB.taskName, "DS");
  EXPECT_EQ(dsDB.priority, 30);
  EXPECT_EQ(dsDB.stackSize, 8192);
}

TEST(DsBeforeInit, AnswersOnlyTheSupervisorAndDropsTheRest) {
  stop_ds();
  stop_ds();  // HVN_TERM before HVN_INIT: acknowledged at once
  EXPECT_FALSE(dsDB.initialised);
  EXPECT_EQ(dsDB_store(), nullptr);
  ScopedLevel level(SPY_NORMAL);
  hvn_test_log::clear();
  answer(3, 0x4711);  // a response before HVN_INIT is freed, not handled
  EXPECT_EQ(console("ds stop"), "ds process not started yet\r\n");
  EXPECT_EQ(console("ds filter show"), "ds process not started yet\r\n");
  EXPECT_EQ(console("ds").rfind("usage: ds [cmd]\r\n", 0), 0u);  // the usage text always
  start_ds();
  settles();
  EXPECT_EQ(count_log("[3,00004711]"), 0);
  EXPECT_FALSE(dsDB.stopped);
  stop_ds();
}

TEST_F(DsTask, SignalsWithoutAHandlerAreLoggedAndFreed) {
  struct Case {
    uint32_t signo;
    const char* line;
  };
  const Case cases[] = {
      {DS_TIMER_LAST, "Unknown DS signo: SIGNO[0501]"},
      {0x999, "Unknown signo: SIGNO[0999]"},
      {0x51D, "    receiving            1309 unrecognized DS_RH signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    void* s = dossAllocSignalInit(256, c.signo, 0);
    dossSendSignal(ds_queue, s);
    EXPECT_TRUE(wait_log(c.line));
  }
}

TEST_F(DsTask, ASignalTooShortForWhatDsReadsIsDropped) {
  dossSendSignal(ds_queue, dossAllocSignalInit(8, DS_PP_MODIFY, 0));
  EXPECT_TRUE(wait_log("signal 0x0511 of 8 bytes too short, dropped"));
}

TEST_F(DsTask, ASecondStartRebuildsTheStoreAndRegistersAnew) {
  ScopedLevel level(SPY_NORMAL);
  {
    DsDataLock lock;
    ASSERT_EQ(dsDB_appendRequest(3, request(3, 1)), 1);
  }
  stop_ds();
  start_ds();
  {
    DsDataLock lock;
    EXPECT_EQ(dsDB_queued(3), 0u);
  }
  // Registered once again: a change reaches DS once, and NH refused nothing.
  const uint32_t flags[5] = {0x4, 0, 0, 0, 0};
  pp_change(321, 0, flags);
  EXPECT_TRUE(wait_log("receiving            uid[321] ppn[0]"));
  settles();
  EXPECT_EQ(count_log("NH sending           uid[321]"), 1);
  EXPECT_EQ(count_log("receiving            uid[321]"), 1);
  EXPECT_EQ(count_log("Could not register process"), 0);
  EXPECT_EQ(count_log("Could not deregister process"), 0);
  EXPECT_EQ(count_log("sending NH_REGISTER:"), 7);
  EXPECT_EQ(count_log("sending NH_DE_REGISTER:"), 7);
}

TEST_F(DsTask, NotificationsBecomeDsSignals) {
  ScopedLevel level(SPY_NORMAL);
  struct Case {
    const char* name;
    uint32_t flags[5];
    const char* ids;     // before the notification's number
    const char* signal;  // behind it (no originator)
  };
  const Case cases[] = {
      {"user and device added",
       {0x1, 0, 0, 0x1, 0},
       "uid[11] ppn[21] (",
       ":00000000) DS_PP_CREATE flags[00000001,00000000,00000000,00000001,00000000]"},
      {"user deleted alone",
       {0x2, 0, 0, 0, 0},
       "uid[11] ppn[0] (",
       ":00000000) DS_PP_DELETE flags[00000002,"},
      {"added and deleted at once",
       {0x3, 0, 0, 0, 0},
       "uid[11] ppn[0] (",
       ":00000000) DS_PP_MODIFY"},
      {"a device time stamp", {0, 0, 0, 0, 0x1}, "uid[0] ppn[21] (", ":00000000) DS_PP_MODIFY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    pp_change(11, 21, c.flags);
    for (const char* direction : {"NH sending           ", "receiving            "}) {
      ASSERT_TRUE(wait_log(std::string(direction) + c.ids));
      const std::vector<std::string> l = hvn_test_log::with(std::string(direction) + c.ids);
      EXPECT_NE(l.front().find(c.signal), std::string::npos) << l.front();
    }
  }
}

// Creations and deletions whose words say something else are refused with the words.
TEST_F(DsTask, InconsistentCreationsAndDeletionsAreRefused) {
  ScopedLevel level(SPY_NORMAL);
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t flags[5];
    const char* line;  // empty: posted as the signal named last
    const char* signal;
  };
  const char* const kNoDelete =
      "NH_DELETED contains no QCNF_MOD_PP_USR_DELETED or QCNF_MOD_PP_DEV_DELETED from QCNF for "
      "NH_COMP_CNF/QCNF_PP_PARAMS: modFlags Usr=";
  const char* const kNoCreate =
      "NH_CREATED contains no QCNF_MOD_PP_USR_ADDED or QCNF_MOD_PP_DEV_ADDED from QCNF for "
      "NH_COMP_CNF/QCNF_PP_PARAMS: modFlags Usr=";
  const Case cases[] = {
      {"deletion with an added bit", NH_DELETED, {0x3, 0, 0, 0, 0}, kNoDelete, ""},
      {"deletion with a device stamp", NH_DELETED, {0x2, 0, 0, 0x2, 0x1}, kNoDelete, ""},
      {"deletion with a number change", NH_DELETED, {0x2, 0x4, 0, 0, 0}, kNoDelete, ""},
      {"creation with a deleted device", NH_CREATED, {0x1, 0, 0, 0x2, 0}, kNoCreate, ""},
      {"creation with a user word 2 bit", NH_CREATED, {0x1, 0, 0x10, 0, 0}, kNoCreate, ""},
      {"pure deletion of both", NH_DELETED, {0x2, 0, 0, 0x2, 0}, "", "DS_PP_DELETE"},
      {"pure creation of a device", NH_CREATED, {0, 0, 0, 0x1, 0}, "", "DS_PP_CREATE"},
      {"a device only added by a change", NH_MODIFIED, {0, 0, 0, 0x1, 0}, "", "DS_PP_CREATE"},
      {"user added, device deleted", NH_MODIFIED, {0x1, 0, 0, 0x2, 0}, "", "DS_PP_MODIFY"},
  };
  uint32_t uid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvn_test_log::clear();
    pp_change(++uid, 21, c.flags, c.kind);
    // The signal names the user only when a user word is set.
    char ids[64];
    snprintf(ids, sizeof ids, "receiving            uid[%u] ppn[21]",
             c.flags[0] | c.flags[1] | c.flags[2] ? uid : 0u);
    if (*c.line) {
      char words[256];
      snprintf(words, sizeof words, "%s[%08X,%08X,%08X] Dev=[%08X,%08X]", c.line, c.flags[0],
               c.flags[1], c.flags[2], c.flags[3], c.flags[4]);
      EXPECT_TRUE(wait_log(words));
      settles();
      EXPECT_EQ(count_log(ids), 0);
      continue;
    }
    ASSERT_TRUE(wait_log(ids));
    const std::vector<std::string> l = hvn_test_log::with(ids);
    EXPECT_NE(l.front().find(c.signal), std::string::npos) << l.front();
    EXPECT_EQ(count_log("contains no QCNF_MOD_PP"), 0);
  }
}

TEST_F(DsTask, ConnectionRoomAndFileNotifications) {
  ScopedLevel level(SPY_NORMAL);
  QcnfCvnConnect_t c{};
  c.id = 9;
  strcpy(c.name, "site nine");
  c.flags = 0x1;  // enabled, events not subscribed
  const uint32_t created[5] = {0x1, 0, 0, 0, 0};
  nhNotifyChange(NH_CREATED, nullptr, QCNF_CVN_CONNECT_PARAMS, created, &c, sizeof c);
  EXPECT_TRUE(wait_log("cvn[9] (") && wait_log("DS_CVN_CONN_INACTIVE 'Inactive' 'site nine'"));
  c.flags = 0x20000001;
  nhNotifyChange(NH_MODIFIED, nullptr, QCNF_CVN_CONNECT_PARAMS, created, &c, sizeof c);
  EXPECT_TRUE(wait_log("DS_CVN_CONN_ACTIVE 'Active' 'site nine'"));
  const uint32_t deleted[5] = {0x2, 0, 0, 0, 0};
  nhNotifyChange(NH_DELETED, nullptr, QCNF_CVN_CONNECT_PARAMS, deleted, &c, sizeof c);
  EXPECT_TRUE(wait_log("DS_CVN_CONN_DELETE 'None' 'site nine'"));

  QcnfConfRoom_t room{};
  room.id = 17;
  room.cvnid = 4;
  const uint32_t none[5] = {0, 0, 0, 0, 0};
  nhNotifyChange(NH_MODIFIED, nullptr, QCNF_CONF_ROOM_PARAMS, none, &room, sizeof room);
  EXPECT_TRUE(wait_log("id[17] (") && wait_log("DS_CR_MODIFY flags[00000000] cvnid[4]"));
  const uint32_t only_added[5] = {0x1, 0, 0, 0, 0};
  nhNotifyChange(NH_MODIFIED, nullptr, QCNF_CONF_ROOM_PARAMS, only_added, &room, sizeof room);
  EXPECT_TRUE(wait_log("NH_MODIFIED received from QCNF but no QCNF_MOD_CONF_ROOM_ modify flags"));

  for (uint32_t file : {65538u, 115539u}) {
    const uint32_t content[5] = {0x1, 0, 0, 0, 0};
    nhNotifyChange(NH_MODIFIED, nullptr, QCNF_FILE_PARAMS, content, &file, sizeof file);
  }
  EXPECT_TRUE(wait_log("called with invalid file id 65538/UID[00000]; no notification sent"));
  EXPECT_TRUE(wait_log("called with invalid file id 115539/UID[50001]; no notification sent"));
  const uint32_t file = 65538 + 50000, content[5] = {0x4, 0, 0, 0, 0};
  nhNotifyChange(NH_DELETED, nullptr, QCNF_FILE_PARAMS, content, &file, sizeof file);
  EXPECT_TRUE(wait_log("uid[50000] (") && wait_log("DS_USR_ZCM flags[00000004]"));
}

// NH hands DS the site configuration events once each: the combined event by its
// membership of the device type (also a member of the user type, but the user registration
// leaves it), a user's own event through the user registration.
TEST_F(DsTask, EachSiteConfigurationEventReachesDsOnce) {
  ScopedLevel level(SPY_NORMAL);
  struct Case {
    uint32_t signo;
    int32_t cvn;
    int times;
  };
  const Case cases[] = {
      {QACL_PPCNF_EVT, 3, 1},
      {QACL_PPDEVCNF_EVT, 4, 1},
      {QACL_PPUSERCNF_EVT, 5, 1},
      {QACL_CONFERENCEROOMCNF_EVT, 6, 1},
  };
  for (const Case& c : cases) qacl_event(c.signo, c.cvn);
  qacl_event(QACL_PPCNF_EVT, 7);  // the last: once it arrived, NH has passed all before it
  ASSERT_TRUE(wait_log("receiving            [7]   QACL_PPCNF_EVT"));
  settles();
  for (const Case& c : cases) {
    SCOPED_TRACE(Qacl::signo_to_string(c.signo));
    char line[96];
    snprintf(line, sizeof line, "receiving            [%d]   %s", c.cvn,
             Qacl::signo_to_string(c.signo));
    EXPECT_EQ(count_log(line), c.times);
  }
}

// A forwarded event is the size of its own structure, not of NH's event buffer (about
// 90 KB): two of them fit a stopped DS's budget of two and a half events.
TEST_F(DsTask, AForwardedEventIsCopiedAtItsOwnSize) {
  ScopedLevel level(SPY_NORMAL);
  const size_t one = sizeof(QaclPPCnfEvent_t) + DOSS_LANE_SIGNAL_OVERHEAD;
  ASSERT_LT(3 * one, sizeof(QaclEventSig_t));
  const std::string budget = "ds_held_site_bytes=" + std::to_string(2 * one + one / 2);
  ScopedEnv limits("HVN_LIMITS", budget.c_str());
  (void)console("ds stop");
  for (int i = 0; i < 3; ++i) qacl_event(QACL_PPCNF_EVT, 9);
  for (int i = 0; i < kWait / 5 && held() < 2; ++i) usleep(5000);
  ASSERT_TRUE(wait_log("CVNID[009] QACL_PPCNF_EVT left out"));
  EXPECT_EQ(held(), 2u);
  EXPECT_EQ(count_log("CVNID[009] QACL_PPCNF_EVT left out"), 1);
  (void)console("ds start");
  settles();
  EXPECT_EQ(count_log("receiving            [9]   QACL_PPCNF_EVT"), 2);
}

TEST_F(DsTask, AnAnswerFreesItsSiteForTheNextQueuedRequest) {
  ScopedLevel level(SPY_NORMAL);
  {
    DsDataLock lock;
    dsQacl_sendOrQueueRequest(request(6, 1));  // the site is idle: sent at once
    dsQacl_sendOrQueueRequest(request(6, 2));
    dsQacl_sendOrQueueRequest(request(6, 3));
    EXPECT_EQ(dsDB_queued(6), 2u);
  }
  char queued[64];
  snprintf(queued, sizeof queued, "[6,%08X] signal queued (act 2 messages)", site_ref(6, 3));
  EXPECT_EQ(count_log(queued), 1);
  Sig first = sent();
  ASSERT_TRUE(first);
  EXPECT_EQ(ref_of(first), 1);
  EXPECT_FALSE(sent(0));
  for (int32_t next : {2, 3}) {
    answer(6);
    Sig s = sent();
    ASSERT_TRUE(s);
    EXPECT_EQ(ref_of(s), next);
  }
  answer(6);
  settles();
  DsDataLock lock;
  EXPECT_FALSE(dsDB_outstanding(6));
  EXPECT_EQ(dsDB_queued(6), 0u);
}

TEST_F(DsTask, UserPagesBeyondThreeATickWaitForTheNextTick) {
  {
    DsDataLock lock;
    dsDB_resetRequestCount();
    for (int32_t site = 1; site <= 4; ++site) dsQacl_sendRequest(user_page(site, site));
    EXPECT_EQ(dsDB_getPPQueueLength(), 1u);
    EXPECT_TRUE(dsDB_outstanding(4));  // busy while its page waits
    EXPECT_EQ(dsDB_lastCountedSite(), 3u);
  }
  for (int32_t site = 1; site <= 3; ++site) {
    Sig s = sent();
    ASSERT_TRUE(s);
    EXPECT_EQ(ref_of(s), site);
  }
  EXPECT_FALSE(sent(0));
  ds_test_tick();
  Sig s = sent();
  ASSERT_TRUE(s);
  EXPECT_EQ(ref_of(s), 4);
  DsDataLock lock;
  // Site 4 was counted, then the walk found no connected site after it: the turn starts
  // again from the first site.
  EXPECT_EQ(dsDB_lastCountedSite(), 0u);
  EXPECT_EQ(dsDB_getPPQueueLength(), 0u);
}

// "ds stop": an answer still frees its site, and what would be lost waits for "ds start".
TEST_F(DsTask, WhileStoppedAnAnswerStillSendsTheNextRequest) {
  {
    DsDataLock lock;
    dsDB_setOutstanding(5, true);
    ASSERT_EQ(dsDB_appendRequest(5, request(5, 77)), 1);
  }
  EXPECT_EQ(console("ds stop"), "");
  answer(5);
  Sig s = sent();
  ASSERT_TRUE(s);
  EXPECT_EQ(ref_of(s), 77);
  settles();
  DsDataLock lock;
  EXPECT_TRUE(dsDB_outstanding(5));  // the request just sent is in flight
  EXPECT_EQ(dsDB_queued(5), 0u);
}

TEST_F(DsTask, WhileStoppedEventsNotificationsAndRhOrdersWaitInOrder) {
  ScopedLevel level(SPY_NORMAL);
  (void)console("ds stop");
  site_event(3);
  transaction_end(4);
  const uint32_t flags[5] = {0x4, 0, 0, 0, 0};
  pp_change(55, 0, flags);
  // NH posts its signal a moment after the line: wait until DS holds all three.
  for (int i = 0; i < kWait / 5 && held() < 3; ++i) usleep(5000);
  EXPECT_EQ(held(), 3u);
  EXPECT_EQ(count_log("receiving            [3]   QACL_PPDEVCNF_EVT"), 0);
  EXPECT_EQ(count_log("RH_DS_SIGNO_TRANSACTION_END_TO_DS  cvnid[004]"), 0);
  EXPECT_EQ(count_log("receiving            uid[55]"), 0);
  (void)console("ds start");
  settles();
  const int event = log_index("receiving            [3]   QACL_PPDEVCNF_EVT");
  const int rh = log_index(
      "RH_DS_SIGNO_TRANSACTION_END_TO_DS  cvnid[004]  from-cvnid[000]  "
      "gppn[00012]  ipei['00077 0000001 7']");
  const int pp = log_index("receiving            uid[55]");
  EXPECT_GE(event, 0);
  EXPECT_GT(rh, event);
  EXPECT_GT(pp, rh);
  EXPECT_EQ(held(), 0u);
}

TEST_F(DsTask, WhileStoppedEachSiteKeepsItsEventsUpToItsBudget) {
  ScopedLevel level(SPY_NORMAL);
  const size_t one = sizeof(QaclPPDevCnfEvent_t) + DOSS_LANE_SIGNAL_OVERHEAD;
  const std::string budget = "ds_held_site_bytes=" + std::to_string(2 * one + one / 2);
  ScopedEnv limits("HVN_LIMITS", budget.c_str());
  (void)console("ds stop");
  for (int i = 0; i < 4; ++i) site_event(7);
  site_event(8);
  settles();
  EXPECT_EQ(count_log("CVNID[007] QACL_PPDEVCNF_EVT left out"), 2);
  EXPECT_EQ(held(), 3u);
  (void)console("ds start");
  settles();
  EXPECT_EQ(count_log("receiving            [7]   QACL_PPDEVCNF_EVT"), 2);
  EXPECT_EQ(count_log("receiving            [8]   QACL_PPDEVCNF_EVT"), 1);
  // The budget is free again once the events were handled.
  (void)console("ds stop");
  for (int i = 0; i < 2; ++i) site_event(7);
  settles();
  EXPECT_EQ(held(), 2u);
}

TEST_F(DsTask, StopAndStartPauseTheTicksAndBreakArmsTheCountdown) {
  const int32_t before = dsCvn_tickCount();
  ds_test_tick();
  EXPECT_EQ(dsCvn_tickCount(), before + 1);
  EXPECT_EQ(console("ds STOP"), "");
  EXPECT_TRUE(dsDB.stopped);
  ds_test_tick();
  EXPECT_EQ(dsCvn_tickCount(), before + 1);
  EXPECT_EQ(console("ds start"), "");
  ds_test_tick();
  EXPECT_EQ(dsCvn_tickCount(), before + 2);
  EXPECT_EQ(console("ds break 4"), "");
  EXPECT_EQ(dsDB_breakCountdown(), 5);
  EXPECT_EQ(console("ds break"), "");
  EXPECT_EQ(dsDB_breakCountdown(), 1);
  EXPECT_EQ(console("ds break x").rfind("usage: ds [cmd]", 0), 0u);
  EXPECT_EQ(console("ds break -1").rfind("usage: ds [cmd]", 0), 0u);
  EXPECT_EQ(console("ds nonsense").rfind("usage: ds [cmd]", 0), 0u);
  dsDB_setBreak(-1);
}

TEST_F(DsTask, ATimerSignalThatIsNotTheCurrentOneIsDropped) {
  ScopedLevel level(SPY_INFO);
  const int32_t before = dsCvn_tickCount();
  dossSendSignal(ds_queue, dossAllocSig<DossSignal_t>(DS_TIMER_NEXT_SYNC));
  settles();
  EXPECT_EQ(count_log("signal DS_TIMER_NEXT_SYNC received"), 0);
  EXPECT_EQ(dsCvn_tickCount(), before);
}

// The data timer with a period of 20 ms: it goes on while DS is stopped, and the ticks
// then do nothing.
TEST(DsTimer, TicksAtItsPeriodAndGoesOnWhileStopped) {
  stop_ds();
  ScopedEnv period("HVN_DURATIONS", "ds_tick=20");
  ScopedLevel level(SPY_INFO);
  start_ds();  // armed with the short period
  const int32_t started = dsCvn_tickCount();
  for (int i = 0; i < kWait / 5 && dsCvn_tickCount() < started + 3; ++i) usleep(5000);
  EXPECT_GE(dsCvn_tickCount(), started + 3);
  (void)console("ds stop");
  settles();
  const int32_t stopped = dsCvn_tickCount();
  const int lines = count_log("signal DS_TIMER_NEXT_SYNC received");
  for (int i = 0; i < kWait / 5 && count_log("signal DS_TIMER_NEXT_SYNC received") < lines + 3; ++i)
    usleep(5000);
  EXPECT_GE(count_log("signal DS_TIMER_NEXT_SYNC received"), lines + 3);
  EXPECT_EQ(dsCvn_tickCount(), stopped);
  (void)console("ds start");
  stop_ds();
}

}  // namespace
