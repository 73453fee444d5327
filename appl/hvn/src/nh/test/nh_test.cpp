// NH with its real task: registration by call and by signal, delivery by callback and by
// queued copy, the "any" wildcard, no echo to the originator, site-event matching, the
// event log, the listing, and stop/inactive behaviour.
#include "nh.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh_event_types.h"
#include "qacl_names.h"
#include "spy_peer.h"

namespace {

std::string g_root;

// Starts NH's real task once for the whole program. The tests then activate and stop that same
// task with HVN_INIT and HVN_TERM signals. The main queue is made here because the
// acknowledgements arrive on it.
class NhEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = hvn_test_root("nh_test");
    libvane_init("hvn", hvn_test_log::capture, 1, 1, 70);
    hvn_test_main_queue();
    nhInit();
    nhStart();
  }
  void TearDown() override {
    doss_timer_stop();
    kxp_shutdown();
  }
};
// Registered during static initialization, before any test runs. GoogleTest owns the object and
// deletes it; the variable exists only to make the call happen.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new NhEnv);

// Queues live as long as the process; held here so that they stay reachable.
XqId_t g_queues[64];
int g_nqueues = 0;
XqId_t make_queue() {
  XqAttr_t qa{};
  // Names run NT1, NT2 and so on. The site budget test looks for this "NT" prefix in the drop
  // line, so the two must change together.
  snprintf(qa.name, sizeof qa.name, "NT%d", g_nqueues + 1);
  XqId_t& q = g_queues[g_nqueues++];
  EXPECT_EQ(XqCreate(&qa, &q), KXP_OK);
  return q;
}

// Takes the next signal from the main queue, whatever it is, so every HVN_INIT or HVN_TERM sent
// must be matched by one call. A missing answer ends only this helper, not the calling test,
// because ASSERT_NE returns from the function it stands in.
void expect_ack(uint32_t signo) {
  void* s = dossReceiveSignalTimeout(5000, hvn_main_queue);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(dossSignalNo(s), signo);
  EXPECT_EQ(static_cast<HvnSignalHeader_t*>(s)->queue, nh_queue);
  dossFreeSignal(s);
}

// Sends a life-cycle signal with the main queue as its return address, which is where expect_ack
// then waits. The signal belongs to the receiver after the send.
void send_header(uint32_t signo) {
  auto* h = dossAllocSig<HvnSignalHeader_t>(signo);
  h->queue = hvn_main_queue;
  h->task_name = "MAIN";
  dossSendSignal(nh_queue, h);
}

// Waits until NH has handled n change signals in all (the count is read under NH's
// lock, so a count of n means the n-th dispatch is over).
void wait_events(uint32_t n) {
  // Gives up after 500 polls, so an event that is never counted fails the assertion below instead
  // of hanging the run.
  for (int i = 0; i < 500 && nh_event_count() < n; ++i) XtSleep(nullptr, 10);
  ASSERT_GE(nh_event_count(), n);
}

std::string console_output(const char* line) { return hvn_test_console(line); }

// What callbacks saw.
struct Seen {
  // Letter of the callback that recorded the event; drain leaves it empty for queued copies.
  std::string tag;
  uint32_t signo;
  int32_t group;
  std::string data;
};
// Callbacks record on NH's task while the test thread reads and clears, so each access to g_seen
// takes this lock.
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
std::vector<Seen> seen() {
  std::lock_guard<std::mutex> l(g_seen_mu);
  return g_seen;
}
void record(const char* tag, const NhEvent_t* e) {
  std::lock_guard<std::mutex> l(g_seen_mu);
  // Copies the data bytes into a string, since the event pointer may not be kept once the callback
  // returns.
  g_seen.push_back(
      {tag, e->signo, e->group, std::string(static_cast<const char*>(nhEventData(e)), e->length)});
}
// Returns 0, "handled", so a registration with this callback gets no copy on its queue.
int cb_a(const NhEvent_t* e) {
  record("A", e);
  return 0;
}
int cb_c(const NhEvent_t* e) {
  record("C", e);
  return 1;  // also wants the copy
}

// Gives every test a freshly activated NH. Stopping in TearDown removes the registrations, so a
// test may leave its own in place. Tests count the events they send in sent_, and flush waits
// until NH has dispatched that many since SetUp.
class Nh : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g_seen_mu);
      g_seen.clear();
    }
    send_header(HVN_INIT);
    expect_ack(HVN_INIT_ACK);
    ASSERT_TRUE(nh_active());
    // The counter may already include events of earlier tests, so waits are measured from this
    // value.
    base_ = nh_event_count();
  }
  void TearDown() override {
    send_header(HVN_TERM);
    expect_ack(HVN_TERM_ACK);
  }
  // The record may be a temporary string because the change signal carries its own copy. The first
  // and last flag words are set so that CopyCarriesTheWholeEvent can check both ends of the array.
  void send_change(uint32_t signo, XqId_t origin, int32_t group, const std::string& rec) {
    uint32_t flags[NH_MOD_WORDS] = {0x10, 0, 0, 0, 0x5};
    nhNotifyChange(signo, origin, group, flags, rec.data(), static_cast<uint32_t>(rec.size()));
    ++sent_;
  }
  // Right only if sent_ is exact: a test that sends by another way than send_change must raise it
  // itself, or flush returns too early.
  void flush() { wait_events(base_ + sent_); }
  // Copies waiting on q, as (signal number, group, data).
  std::vector<Seen> drain(XqId_t q) {
    std::vector<Seen> out;
    // Needs no waiting time after flush: copies are posted during the dispatch, and the dispatch
    // is over once the event is counted.
    while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) {
      auto* e = static_cast<NhEvent_t*>(s);
      EXPECT_EQ(dossSignalLength(s), nhEventSize(e));
      out.push_back({"", e->signo, e->group,
                     std::string(static_cast<const char*>(nhEventData(e)), e->length)});
      dossFreeSignal(s);
    }
    return out;
  }
  // Leaves signo 0, as it matters only for a record sent as a signal. Tests keep the result in a
  // variable for nhRegister, which takes a pointer and may change the record.
  NhRegistration_t reg(XqId_t q, int32_t comp, int32_t group, int32_t element, NhCallback_t cb,
                       const char* name = "TEST", const char* cb_name = nullptr) {
    return NhRegistration_t{0, q, comp, group, element, cb, name, cb_name};
  }
  uint32_t base_ = 0;
  uint32_t sent_ = 0;
};

// Three subscribers for component 1: A by callback for group 8, C by callback for any group and
// also wanting copies, B by copy only for group 8. The first change concerns all three, the second
// only C.
TEST_F(Nh, DeliversByCallbackAndBySignalWithWildcard) {
  XqId_t qa = make_queue(), qb = make_queue(), qc = make_queue(), other = make_queue();
  // 77 is a deliberately useless element: outside component 2 it is replaced by -1 in the caller's
  // own record, as checked below.
  NhRegistration_t a = reg(qa, NH_COMP_CNF, 8, 77, cb_a);  // element forced to "any"
  NhRegistration_t c = reg(qc, NH_COMP_CNF, NH_ANY, NH_ANY, cb_c);
  EXPECT_EQ(nhRegister(&a), 0);
  EXPECT_EQ(a.element, -1);
  EXPECT_EQ(nhRegister(&c), 0);
  nhRegisterBySignal(reg(qb, NH_COMP_CNF, 8, NH_ANY, nullptr));  // handled before the events

  send_change(NH_MODIFIED, other, 8, "site-record");
  send_change(NH_CREATED, other, 5, "other-record");
  flush();

  std::vector<Seen> s = seen();
  // C ran for both changes and A for one; B has no callback and so records nothing.
  ASSERT_EQ(s.size(), 3u);
  // Newest registration first: C (any group) then A for the first event; C for the second.
  EXPECT_EQ(s[0].tag, "C");
  EXPECT_EQ(s[1].tag, "A");
  EXPECT_EQ(s[1].signo, NH_MODIFIED);
  EXPECT_EQ(s[1].group, 8);
  EXPECT_EQ(s[1].data, "site-record");
  EXPECT_EQ(s[2].tag, "C");
  EXPECT_EQ(s[2].group, 5);

  EXPECT_TRUE(drain(qa).empty());  // callback returned 0: no copy
  std::vector<Seen> b = drain(qb);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].signo, NH_MODIFIED);
  EXPECT_EQ(b[0].data, "site-record");
  std::vector<Seen> cc = drain(qc);  // callback returned 1: a copy of both as well
  ASSERT_EQ(cc.size(), 2u);
  EXPECT_EQ(cc[1].signo, NH_CREATED);
  EXPECT_EQ(cc[1].data, "other-record");
  // C's callback asked for copies: two by signal, none counted as handled by the call.
  EXPECT_NE(
      console_output("nh").find(" QCNF[01]:All /All  |          2 |          0 |            0 |"),
      std::string::npos);
}

// Sends 3000 data bytes with a null originator, then checks the head fields that drain does not
// keep. It therefore receives the signal directly and must free it.
TEST_F(Nh, CopyCarriesTheWholeEvent) {
  XqId_t q = make_queue();
  NhRegistration_t r = reg(q, NH_COMP_CNF, 2, NH_ANY, nullptr);
  nhRegister(&r);
  send_change(NH_MODIFIED, nullptr, 2, std::string(3000, 'x'));
  flush();
  void* s = dossReceiveSignalTimeout(XT_NOWAIT, q);
  ASSERT_NE(s, nullptr);
  auto* e = static_cast<NhEvent_t*>(s);
  EXPECT_EQ(e->comp, NH_COMP_CNF);
  EXPECT_EQ(e->element, -1);
  EXPECT_EQ(e->origin, nullptr);
  EXPECT_EQ(e->mod_flags[0], 0x10u);
  EXPECT_EQ(e->mod_flags[4], 0x5u);
  EXPECT_EQ(e->length, 3000u);
  EXPECT_EQ(std::string(static_cast<char*>(nhEventData(e)), 3000), std::string(3000, 'x'));
  dossFreeSignal(s);
}

// Each of two subscribers makes one change in group 8. "by-me" comes from MINE and so reaches only
// the callback of THEIRS; "by-them" reaches only the queue of MINE.
TEST_F(Nh, NeverEchoesToTheOriginator) {
  XqId_t mine = make_queue(), theirs = make_queue();
  NhRegistration_t m = reg(mine, NH_COMP_CNF, 8, NH_ANY, nullptr, "MINE");
  NhRegistration_t t = reg(theirs, NH_COMP_CNF, NH_ANY, NH_ANY, cb_a, "THEIRS", "cbTheirs");
  nhRegister(&m);
  nhRegister(&t);
  send_change(NH_MODIFIED, mine, 8, "by-me");
  send_change(NH_DELETED, theirs, 8, "by-them");
  flush();
  std::vector<Seen> got = drain(mine);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "by-them");
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].data, "by-me");
  // The suppressed counters show in the listing.
  std::string list = console_output("nh");
  // Each registration was passed over once, for its own change, and the listing shows that as 1 in
  // the suppressed column.
  EXPECT_NE(list.find("|            1 |"), std::string::npos) << list;
}

// Global because a callback receives nothing but the event. The test fills it before it sends, and
// the callback empties it on NH's task.
std::vector<NhRegistration_t> g_inner;
int cb_registers_more(const NhEvent_t* e) {
  record("R", e);
  // Registering and deregistering from a callback runs on NH's task under its lock.
  for (NhRegistration_t& r : g_inner) nhRegister(&r);
  // Emptied so that the second event does not register the same records again.
  g_inner.clear();
  return 0;
}
// The callback must name its own registration by process and class, so the test leaves the record
// here.
NhRegistration_t g_self;
int cb_deregisters_self(const NhEvent_t* e) {
  record("D", e);
  nhDeRegister(&g_self);
  return 0;
}

// Changes the registration list while NH is walking it. On "one", R adds the q2 registration and D
// removes itself; on "two", R runs again and q2 gets its copy. An addition must therefore not be
// served by the walk in progress, and a removal must not disturb it.
TEST_F(Nh, CallbacksMayRegisterAndDeregister) {
  XqId_t q1 = make_queue(), q2 = make_queue(), q3 = make_queue();
  NhRegistration_t r = reg(q1, NH_COMP_CNF, 9, NH_ANY, cb_registers_more);
  g_inner = {reg(q2, NH_COMP_CNF, 9, NH_ANY, nullptr)};
  g_self = reg(q3, NH_COMP_CNF, 9, NH_ANY, cb_deregisters_self);
  // Registered before r so that R, the newer one, is visited first and D after it.
  nhRegister(&g_self);
  nhRegister(&r);
  send_change(NH_MODIFIED, nullptr, 9, "one");
  send_change(NH_MODIFIED, nullptr, 9, "two");
  flush();
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].tag, "R");
  EXPECT_EQ(s[1].tag, "D");  // served once, then gone
  EXPECT_EQ(s[2].tag, "R");
  std::vector<Seen> q2got = drain(q2);  // registered during the first event, got the second
  ASSERT_EQ(q2got.size(), 1u);
  EXPECT_EQ(q2got[0].data, "two");
}

// r1 and r2 differ only in their callback, which is not part of the key, so r2 is refused and cb_a
// stays in force. r3 has another group and is a registration of its own beside r1.
TEST_F(Nh, DuplicateRefusedOtherGroupVisitedFirst) {
  XqId_t q = make_queue();
  NhRegistration_t r1 = reg(q, NH_COMP_CNF, NH_ANY, NH_ANY, cb_a);
  NhRegistration_t r2 = reg(q, NH_COMP_CNF, NH_ANY, NH_ANY, cb_c);
  NhRegistration_t r3 = reg(q, NH_COMP_CNF, 4, NH_ANY, cb_c);
  nhRegister(&r1);
  nhRegister(&r2);  // same process and class: refused
  nhRegister(&r3);
  send_change(NH_MODIFIED, nullptr, 4, "x");
  flush();
  std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].tag, "C");  // the newer registration (group 4) first
  EXPECT_EQ(s[1].tag, "A");
  // Throws away the copy that cb_c asked for by returning 1.
  drain(q);
  // A deregistration removes one node; a second one of the same class finds none.
  nhDeRegister(&r3);
  nhDeRegister(&r3);
  send_change(NH_MODIFIED, nullptr, 4, "y");
  flush();
  // Two entries from "x" plus one from "y", which only the any-group registration still received.
  EXPECT_EQ(seen().size(), 3u);
  // Has no callback although r1 was registered with cb_a: process and class alone find the
  // registration. The count stays at 3 because "z" then meets nobody.
  NhRegistration_t by_sig = reg(q, NH_COMP_CNF, NH_ANY, NH_ANY, nullptr);
  nhDeRegisterBySignal(by_sig);
  send_change(NH_MODIFIED, nullptr, 4, "z");
  flush();
  EXPECT_EQ(seen().size(), 3u);
}

// Site events: which registration gets which event, and the group the copy carries.
TEST_F(Nh, SiteEventMatching) {
  // One registration and one event per row. Rows for typeless events follow the membership ranges:
  // QACL_PPSTATE_EVT covers 32 to 33, 35 to 40 and 42 to 54, so 39 and 54 are delivered while 34
  // and 41 fall into gaps. Rows with an element check that it narrows events with a type of their
  // own, but not those matched by membership.
  struct Row {
    const char* what;
    int32_t comp, group, element;
    uint32_t event;
    bool delivered;
    // In the delivered rows this is the registered group, -1 included; the 0 of other rows is
    // never compared.
    int32_t copy_group;
  } rows[] = {
      {"type 85 registration, own type", 2, 85, -1, QACL_SYSTEMNAMECNF_EVT, true, 85},
      {"type 85 registration, member of 85", 2, 85, -1, QACL_PPDEVSUMMARY_EVT, true, 85},
      {"type 85 registration, type 86", 2, 85, -1, QACL_HEALTHSTATE_EVT, false, 0},
      {"any registration, close event", 2, -1, -1, QACL_CLOSE_EVT, true, -1},
      {"typed registration, close event", 2, 85, -1, QACL_CLOSE_EVT, false, 0},
      {"any registration, typeless event keeps any", 2, -1, -1, QACL_PPCNF_EVT, true, -1},
      {"PPCNF member of 26", 2, 26, -1, QACL_PPCNF_EVT, true, 26},
      {"PPCNF member of 71", 2, 71, -1, QACL_PPCNF_EVT, true, 71},
      {"PPCNF not member of 85", 2, 85, -1, QACL_PPCNF_EVT, false, 0},
      {"element equal", 2, 82, QACL_PPLINK_EVT, QACL_PPLINK_EVT, true, 82},
      {"element differs", 2, 82, QACL_PPLINK_EVT, QACL_DECTLOCATE_EVT, false, 0},
      {"membership ignores element", 2, 85, QACL_SYSTEMNAMECNF_EVT, QACL_PPDEVSUMMARY_EVT, true,
       85},
      {"transaction ringing", 2, 41, -1, QACL_PPTRANSACTION_EVT, true, 41},
      {"transaction kind 63", 2, 63, -1, QACL_PPTRANSACTION_EVT, true, 63},
      {"state not ringing", 2, 41, -1, QACL_PPSTATE_EVT, false, 0},
      {"state idle", 2, 39, -1, QACL_PPSTATE_EVT, true, 39},
      {"state excludes dev summary type", 2, 34, -1, QACL_PPSTATE_EVT, false, 0},
      {"state reaches 54", 2, 54, -1, QACL_PPSTATE_EVT, true, 54},
      {"firmware status member of 30", 2, 30, -1, QACL_PPFIRMWAREUPDATESTATUS_EVT, true, 30},
      {"roaming type of SARI", 2, 82, -1, QACL_SARICNF_EVT, true, 82},
      {"user cnf type 71", 2, 71, -1, QACL_PPUSERCNF_EVT, true, 71},
      {"configuration registration never sees site events", 1, -1, -1, QACL_PPUSERCNF_EVT, false,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    XqId_t q = make_queue();
    NhRegistration_t r = reg(q, row.comp, row.group, row.element, nullptr, "SITE");
    nhRegister(&r);
    // The producer leaves the group at "any" and gives only the event signal number as element; NH
    // finds the site event type from that.
    NhEvent_t* e = nhAllocEvent(NH_AXIEVENT, nullptr, NH_COMP_QACL, NH_ANY, 8);
    e->element = static_cast<int32_t>(row.event);
    memcpy(nhEventData(e), &row.event, 4);
    nhSendEvent(e);
    // This event bypasses send_change, so it is counted by hand for flush.
    ++sent_;
    flush();
    std::vector<Seen> got = drain(q);
    ASSERT_EQ(got.size(), row.delivered ? 1u : 0u);
    if (row.delivered) {
      EXPECT_EQ(got[0].signo, NH_AXIEVENT);
      EXPECT_EQ(got[0].group, row.copy_group);
    }
    // Without this, the registrations of earlier rows would keep collecting copies of later events
    // in queues that nobody reads any more.
    nhDeRegister(&r);
  }
}

// One subscriber takes any event-log group, the other only new or updated entries. The hook is
// called directly here, without the logger.
TEST_F(Nh, EventLogReachesItsRegistrants) {
  XqId_t all = make_queue(), entries = make_queue();
  NhRegistration_t r1 = reg(all, NH_COMP_EVTLG, NH_ANY, NH_ANY, nullptr, "WEB");
  NhRegistration_t r2 = reg(entries, NH_COMP_EVTLG, NH_EVTLG_ENTRY, NH_ANY, nullptr, "QAXI");
  nhRegister(&r1);
  nhRegister(&r2);
  NhEventLogEntry_t entry{};
  entry.id = 7;
  entry.level = 4;
  entry.count = 1;
  strlcpy(entry.time, "2026/03/10 10:00:00.000", sizeof entry.time);
  strlcpy(entry.key, "QCM", sizeof entry.key);
  strlcpy(entry.text, "CVN[001] connection lost", sizeof entry.text);
  nhEventLogHook(entry);
  // An all-zero entry is how the hook learns that the log was cleared; it turns into group
  // NH_EVTLG_CLEARED with the zero entry still attached.
  nhEventLogHook(NhEventLogEntry_t{});  // the cleared log
  sent_ += 2;
  flush();
  std::vector<void*> got;
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, all)) got.push_back(s);
  ASSERT_EQ(got.size(), 2u);
  auto* e1 = static_cast<NhEvent_t*>(got[0]);
  EXPECT_EQ(e1->signo, NH_EVENT_LOG);
  EXPECT_EQ(e1->comp, NH_COMP_EVTLG);
  EXPECT_EQ(e1->group, NH_EVTLG_ENTRY);
  EXPECT_EQ(e1->element, -1);
  // The hook has no producer's queue to name, so the entry carries NH's own as its origin.
  EXPECT_EQ(e1->origin, nh_queue);
  ASSERT_EQ(e1->length, sizeof(NhEventLogEntry_t));
  auto* le = static_cast<NhEventLogEntry_t*>(nhEventData(e1));
  EXPECT_EQ(le->id, 7u);
  EXPECT_STREQ(le->key, "QCM");
  EXPECT_STREQ(le->text, "CVN[001] connection lost");
  auto* e2 = static_cast<NhEvent_t*>(got[1]);
  EXPECT_EQ(e2->group, NH_EVTLG_CLEARED);
  NhEventLogEntry_t zero{};
  EXPECT_EQ(memcmp(nhEventData(e2), &zero, sizeof zero), 0);
  // The pointers into the signals (e1, le, e2) are used up to here, so the signals are freed only
  // now.
  for (void* s : got) dossFreeSignal(s);
  EXPECT_EQ(drain(entries).size(), 1u);  // group 1 only: the new entry, not the clear
}

// Goes through the logger's own path from spy_log to the hook. Two lines of the same level are
// logged, and only the one with SPY_FLAG_EVENTLOG may become an event.
TEST_F(Nh, FlaggedLogLineReachesRegistrantsThroughTheLogger) {
  XqId_t q = make_queue();
  NhRegistration_t r = reg(q, NH_COMP_EVTLG, NH_EVTLG_ENTRY, NH_ANY, nullptr, "WEB");
  nhRegister(&r);
  int key = spy_register_key("EVTT", 3);
  spy_log(key, SPY_MINOR | SPY_FLAG_EVENTLOG, "CVN[%03d] session lost", 3);
  spy_log(key, SPY_MINOR, "not for the event log");
  // The logger sends the event, not the test, so the one expected is added by hand.
  sent_ += 1;
  flush();
  std::vector<void*> got;
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) got.push_back(s);
  ASSERT_EQ(got.size(), 1u);
  auto* e = static_cast<NhEvent_t*>(got[0]);
  EXPECT_EQ(e->signo, NH_EVENT_LOG);
  auto* le = static_cast<NhEventLogEntry_t*>(nhEventData(e));
  EXPECT_STREQ(le->key, "EVTT");
  // Searches within the text, so the test does not depend on what the logger may put around the
  // message.
  EXPECT_NE(strstr(le->text, "CVN[003] session lost"), nullptr) << le->text;
  EXPECT_EQ(le->count, 1u);
  for (void* s : got) dossFreeSignal(s);
  nhDeRegister(&r);
}

TEST_F(Nh, ListingShowsRegistrationsNewestFirst) {
  XqId_t q1 = make_queue(), q2 = make_queue();
  NhRegistration_t r1 = reg(q1, NH_COMP_CNF, 8, NH_ANY, cb_a, "DS", "NTF_CVNconn");
  // Has no callback name, which gives "Not given!!!" in the listing, and a process name longer
  // than the 20 characters stored.
  NhRegistration_t r2 =
      reg(q2, NH_COMP_QACL, 82, QACL_PPLINK_EVT, nullptr, "A-VERY-LONG-PROCESS-NAME-INDEED");
  nhRegister(&r1);
  nhRegister(&r2);
  send_change(NH_MODIFIED, nullptr, 8, "r");
  flush();
  std::string list = console_output("nh");
  EXPECT_NE(list.find("Notification handler got"), std::string::npos) << list;
  EXPECT_NE(list.find("Active call backs:"), std::string::npos);
  EXPECT_NE(list.find("     |    Process/Handle  |                Function/Address  |      Data "
                      "class     | #CB by sig.| #CB by call|#CB suppressed|"),
            std::string::npos);
  size_t p2 = list.find("A-VERY-LONG-PROCESS-");  // cut to 20 characters
  size_t p1 = list.find("NTF_CVNconn");
  ASSERT_NE(p2, std::string::npos);
  ASSERT_NE(p1, std::string::npos);
  // With one character more than the 20 stored, the name must not be found.
  EXPECT_EQ(list.find("A-VERY-LONG-PROCESS-N"), std::string::npos);
  // Lower offset means earlier line: r2 was registered last and is listed first.
  EXPECT_LT(p2, p1);
  // The one event was handled by cb_a, which returned 0, so it counts under "by call" and not
  // under "by sig.".
  EXPECT_NE(list.find(" QCNF[01]:0008/All  |          0 |          1 |"), std::string::npos)
      << list;
  // Element 1684 is the number of QACL_PPLINK_EVT, so this literal has to follow if the QACL
  // signals are renumbered.
  EXPECT_NE(list.find(" QACL[02]:0082/1684 "), std::string::npos) << list;
  EXPECT_NE(list.find("Not given!!!"), std::string::npos);
  EXPECT_NE(console_output("nh what").find("NH commands:"), std::string::npos);
}

// Four signals that NH must drop go ahead of one good change on the same queue. Since the queue is
// read in order, the arrival of "good" shows that NH got past all four, and the single copy shows
// that none was delivered.
TEST_F(Nh, MalformedSignalsAreDropped) {
  XqId_t q = make_queue();
  NhRegistration_t r = reg(q, NH_COMP_CNF, NH_ANY, NH_ANY, nullptr);
  nhRegister(&r);
  // A head that claims more data than the signal holds, and a bare signal number.
  NhEvent_t* bad = nhAllocEvent(NH_MODIFIED, nullptr, NH_COMP_CNF, 1, 4);
  // Only 4 data bytes were allocated. Trusting this length would make NH read far beyond the
  // signal.
  bad->length = 100000;
  nhSendEvent(bad);
  dossSendSignal(nh_queue, dossAllocSignalInit(4, NH_CREATED, 0));
  dossSendSignal(nh_queue, dossAllocSignalInit(4, NH_REGISTER, 0));
  dossSendSignal(nh_queue, dossAllocSignalInit(4, 0xC0F, 0));
  send_change(NH_MODIFIED, nullptr, 1, "good");
  // Waits for one event only, as dropped signals are not expected to count.
  for (int i = 0; i < 500 && nh_event_count() < base_ + 1; ++i) XtSleep(nullptr, 10);
  std::vector<Seen> got = drain(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "good");
}

// What NH says of a signal it cannot take, started and not: the line each case must give.
TEST(NhSignalLines, ShortUnknownAndRefusedSignalsAreLogged) {
  // The smallest event signal: a head with length 0. One byte less must be refused.
  const size_t head = sizeof(NhEvent_t);
  // Bytes before the callback field, which is all that a deregistration needs. At this size the
  // signal passes the length check and fails only in the search for a registration; one byte less
  // is "too short".
  const size_t dereg = offsetof(NhRegistration_t, callback);
  auto sized = [](uint32_t signo, size_t length) { return dossAllocSignalInit(length, signo, 0); };
  // Fills in the process name alone, because that is what the line for a stopped task prints.
  auto registration = [](const char* name) {
    auto* r = dossAllocSig<NhRegistration_t>(NH_REGISTER);
    r->process_name = name;
    return r;
  };
  // Allocates 4 data bytes but declares another number. The logged size is the real one, head + 4,
  // and not the declared one.
  auto claiming = [](uint32_t declared) {
    NhEvent_t* e = nhAllocEvent(NH_MODIFIED, nullptr, NH_COMP_CNF, 1, 4);
    e->length = declared;
    return e;
  };
  // All signals are built with the table, before the first case runs; each is given up to NH when
  // its case sends it.
  struct Case {
    const char* name;
    bool started;
    void* sig;
    std::string line;
  } cases[] = {
      {"event head claims more than it holds", true, claiming(100000),
       "signal 0xC06 of " + std::to_string(head + 4) + " bytes too short, dropped"},
      {"event without a whole head", true, sized(NH_CREATED, head - 1),
       "signal 0xC04 of " + std::to_string(head - 1) + " bytes too short, dropped"},
      {"registration without its names", true, sized(NH_REGISTER, sizeof(NhRegistration_t) - 1),
       "signal 0xC02 of " + std::to_string(sizeof(NhRegistration_t) - 1) +
           " bytes too short, dropped"},
      {"deregistration short of its class", true, sized(NH_DE_REGISTER, dereg - 1),
       "signal 0xC03 of " + std::to_string(dereg - 1) + " bytes too short, dropped"},
      {"deregistration of its class alone", true, sized(NH_DE_REGISTER, dereg),
       "Could not deregister process ("},
      {"unknown", true, sized(0xC0F, 4), "Unknown signal received: C0F bases: NH=C00 CNF=400"},
      {"registration while stopped names who", false, registration("LATE"),
       "Signal received while task not started or stopped! sig=0xC02 LATE"},
      {"short registration while stopped", false, sized(NH_REGISTER, 8),
       "Signal received while task not started or stopped! sig=0xC02 "},
      {"stop while stopped", false, sized(HVN_TERM, 4),
       "Signal received while task not started or stopped! sig=0x806 "},
      {"unknown while stopped", false, sized(0xC0F, 4),
       "Signal received while task not started or stopped! sig=0xC0F "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches NH only when the case needs the other state. The started cases stand first and the
    // stopped ones last, so there is one start and one stop, and NH is left stopped for the next
    // test.
    if (c.started != nh_active()) {
      send_header(c.started ? HVN_INIT : HVN_TERM);
      expect_ack(c.started ? HVN_INIT_ACK : HVN_TERM_ACK);
    }
    // Forgets earlier lines, so that the count of one below belongs to this case alone.
    hvn_test_log::clear();
    dossSendSignal(nh_queue, c.sig);
    // NH logs on its own task, so the line may appear some time after the send.
    EXPECT_TRUE(hvn_test_log::wait(c.line, 5000));
    EXPECT_EQ(hvn_test_log::with(c.line).size(), 1u);
  }
  // No answer went to a stop while stopped.
  EXPECT_EQ(dossReceiveSignalTimeout(XT_NOWAIT, hvn_main_queue), nullptr);
}

// Sites' events in a queue nobody reads: each site's wait up to its budget (a roaming
// event up to twice that) and all sites' up to the total, past which a site with nothing
// waiting still gets one in; the rest is dropped, counted and logged a few lines a second.
// The reader gets what went in, each site's in the order sent.
TEST_F(Nh, SiteSignalsAreHeldToTheirBudgetsInEachQueue) {
  // A waiting signal is charged its own size plus the lane overhead, so the budget holds fewer
  // than 4096 / 200 = 20 signals if that overhead is more than a few bytes.
  constexpr uint64_t kSize = 200, kCost = kSize + DOSS_LANE_SIGNAL_OVERHEAD;
  // Must equal the numbers in the HVN_LIMITS string below, from which the code under test takes
  // its limits.
  constexpr uint64_t kBudget = 4096, kTotal = 16384;
  setenv("HVN_LIMITS", "site_event_budget=4096,site_event_total=16384", 1);
  hvn::settings::reload();
  // Puts the default limits back on every way out, including the early return of a failed ASSERT;
  // otherwise later tests would run with these small budgets.
  struct Restore {
    ~Restore() {
      unsetenv("HVN_LIMITS");
      hvn::settings::reload();
    }
  } restore;
  struct Body {
    uint32_t signo;
    int32_t cvn_id;
    uint32_t n;
  };
  XqId_t q = make_queue();
  std::map<int32_t, uint32_t> sent;  // by site: signals posted so far
  // Posts count signals for one site and returns how many were accepted. Refused ones are already
  // freed by nhPostSiteSignal, so they need no cleanup here.
  auto post = [&](int32_t cvn_id, uint32_t signo, int count) {
    int in = 0;
    for (int i = 0; i < count; ++i) {
      auto* b = static_cast<Body*>(dossAllocSignalInit(kSize, signo, 0));
      b->cvn_id = cvn_id;
      // Numbers refused signals too, so what the reader gets may have gaps but must still ascend.
      b->n = sent[cvn_id]++;
      in += nhPostSiteSignal(q, cvn_id, signo, b);
    }
    return in;
  };
  // The drop counter runs for the life of the process and covers all queues, so only the
  // difference counts.
  const uint64_t dropped0 = nh_site_dropped(7);
  hvn_test_log::clear();
  const auto started = std::chrono::steady_clock::now();
  const int plain = post(7, QACL_PPSTATE_EVT, 1000);
  // Whole signals only: the division rounds down, since a signal that would pass the budget is
  // refused.
  EXPECT_EQ(static_cast<uint64_t>(plain), kBudget / kCost);
  EXPECT_EQ(nh_site_dropped(7) - dropped0, 1000u - plain);
  // A roaming event finds room beyond what a flood of others filled, up to twice the budget.
  const int roaming = post(7, QACL_PPLOGIN_EVT, 100);
  EXPECT_EQ(static_cast<uint64_t>(plain + roaming), 2 * kBudget / kCost);
  EXPECT_EQ(post(8, QACL_PPSTATE_EVT, 1), 1) << "another site's event waits behind no flood";
  // Past the total: sites 9 and 10 fill it, site 11 gets one in, then no more.
  const int filled = post(9, QACL_PPSTATE_EVT, 100) + post(10, QACL_PPSTATE_EVT, 100);
  // The lone 1 is the signal of site 8. Site 7 holds up to 8192 bytes, so sites 9 and 10 with up
  // to 4096 each would just pass 16384 together with site 8, and the total stops them first.
  EXPECT_LE((plain + roaming + 1 + filled) * kCost, kTotal);
  // One signal more would have passed the total, so the queue really was filled up to it.
  EXPECT_GT((plain + roaming + 2 + filled) * kCost, kTotal);
  // Site 11 has nothing waiting, so its first signal goes in despite the full total; the other
  // four are refused.
  EXPECT_EQ(post(11, QACL_PPSTATE_EVT, 5), 1);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();

  std::map<int32_t, std::vector<uint32_t>> got;
  while (void* s = dossReceiveSignalTimeout(XT_NOWAIT, q)) {
    const auto* b = static_cast<const Body*>(s);
    got[b->cvn_id].push_back(b->n);
    dossFreeSignal(s);
  }
  EXPECT_EQ(got[7].size(), static_cast<size_t>(plain + roaming));
  EXPECT_EQ(got[8], std::vector<uint32_t>{0});
  EXPECT_EQ(got[11], std::vector<uint32_t>{0});
  for (const auto& [site, ns] : got) EXPECT_TRUE(std::is_sorted(ns.begin(), ns.end())) << site;
  // Draining the queue must give the bytes back to the site's account, or site 7 would stay shut
  // out.
  EXPECT_EQ(post(7, QACL_PPSTATE_EVT, 1), 1) << "once the reader took them, the site posts again";
  dossFreeSignal(dossReceiveSignalTimeout(XT_NOWAIT, q));

  const std::vector<std::string> lines = hvn_test_log::with("CVN[007] QACL_PPSTATE_EVT dropped: ");
  ASSERT_GE(lines.size(), 1u);
  // The line limit works per second. The 2 added cover the fraction cut off by the cast and a
  // second already begun at the start.
  EXPECT_LE(lines.size(), kPeerLogLines.value() * (seconds + 2));
  EXPECT_NE(lines[0].find("bytes of the site's events wait for NT"), std::string::npos) << lines[0];
  // Nothing of site 8 was refused, so no drop line may name it.
  EXPECT_TRUE(hvn_test_log::with("CVN[008]").empty());
}

// Stands outside the fixture because it starts and stops NH itself. The queue is registered once
// while active, then twice while stopped, by call and by signal; after the restart none of the
// three may have left a registration.
TEST(NhInactive, StopRemovesAllAndInactiveRegistrationIsOnlyLogged) {
  XqId_t q = make_queue();
  send_header(HVN_INIT);
  expect_ack(HVN_INIT_ACK);
  NhRegistration_t r{0, q, NH_COMP_CNF, NH_ANY, NH_ANY, nullptr, "X", nullptr};
  nhRegister(&r);
  send_header(HVN_TERM);
  expect_ack(HVN_TERM_ACK);
  EXPECT_FALSE(nh_active());
  nhRegister(&r);         // only logged
  nhRegisterBySignal(r);  // dropped by the inactive task
  send_header(HVN_INIT);
  expect_ack(HVN_INIT_ACK);
  // Read after the restart, so the wait below is for this test's one event.
  uint32_t base = nh_event_count();
  // Passes no flags, which stands for five zero words.
  nhNotifyChange(NH_CREATED, nullptr, 3, nullptr, "abc", 3);
  wait_events(base + 1);
  // The event is already dispatched, so an empty queue means that no copy was made, not that it is
  // still on its way.
  EXPECT_EQ(dossReceiveSignalTimeout(XT_NOWAIT, q), nullptr);  // nobody registered
  EXPECT_EQ(console_output("nh").find("     | "), console_output("nh").find("     |    Process"));
  send_header(HVN_TERM);
  expect_ack(HVN_TERM_ACK);
}

// Checks the sorted table twice: known types for a few signals, then the name of every event. NH
// is activated first because that is when the table is sorted.
TEST(NhEventTypes, TableIsInSignalOrderAfterActivation) {
  send_header(HVN_INIT);
  expect_ack(HVN_INIT_ACK);
  // Expected types are written out here instead of being read from the table, so a row that
  // changes by mistake is noticed.
  struct {
    uint32_t signo;
    int32_t type;
  } spot[] = {{QACL_CLOSE_EVT, 0},
              {QACL_PPFIRMWAREUPDATECNF_EVT, 27},
              {QACL_HEALTHSTATE_EVT, 86},
              {QACL_SARICNF_EVT, 82},
              {QACL_PPDEVCNF_EVT, 26},
              {QACL_PPUSERCNF_EVT, 71},
              {QACL_FACPREFIXCNF_EVT, 14},
              {QACL_CONFERENCEROOMCNF_EVT, 10},
              {QACL_APPLICATIONDATACHANNEL_EVT, 7},
              {QACL_SYSTEMUPDATETRIGGERCNF_EVT, 85}};
  for (const auto& s : spot) {
    const NhEventTypeRow* r = nh_event_type_row(s.signo);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, s.type) << Qacl::signo_to_string(s.signo);
  }
  // QACL_SIGNAL_EVT_LAST is one past the last event, so it is left out here and must give NULL
  // below.
  for (uint32_t sig = QACL_SIGNAL_EVT_FIRST; sig < QACL_SIGNAL_EVT_LAST; ++sig) {
    const NhEventTypeRow* r = nh_event_type_row(sig);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->event_name, nullptr);
    // NH's row names the same event as the QACL signal of that number.
    std::string qacl = Qacl::signo_to_string(sig);
    // The table's names end in _EVT, in _EV or in neither, so only the part before the ending is
    // compared. rfind with position 0 tests whether the row's name starts with it.
    std::string stem = qacl.substr(0, qacl.size() - 4);  // without "_EVT"
    EXPECT_EQ(std::string(r->event_name).rfind(stem, 0), 0u) << r->event_name;
    // Type 0 means no type of its own, so no type name is expected of those rows.
    if (r->type != 0) {
      EXPECT_EQ(r->type_name, Qacl::event_type_enum_name(r->type));
    }
  }
  EXPECT_STREQ(nh_event_type_row(QACL_SYSTEMNAMECNF_EVT)->type_name, "QACL_EVENTTYPE_SYSTEMCNF");
  EXPECT_EQ(nh_event_type_row(QACL_SIGNAL_EVT_LAST), nullptr);
  send_header(HVN_TERM);
  expect_ack(HVN_TERM_ACK);
}

}  // namespace
