// The task frame: its table of signals, the module's texts, the gate and the answers.
#include "doss_task.h"

#include <mutex>
#include <vector>

#include "hvn_signal.h"
#include "kxp_test_util.h"

using namespace kxptest;
using doss_task_detail::format_fits;

namespace {

// The texts are checked when the module is built: these hold, those would stop the build.
static_assert(format_fits("signal 0x%08X of %zu bytes too short, dropped", "uz", 2));
static_assert(format_fits("Signal %X too short - dropped", "uz", 2));
static_assert(format_fits(" >rhTask: signal=%d of %zu bytes too short, dropped", "uz", 2));
static_assert(format_fits("100%% sure: %X", "u", 1));
static_assert(format_fits("sending %s signal to %s", "ss", 2));
static_assert(!format_fits("signal %zu of %X", "uz", 2));       // values swapped
static_assert(!format_fits("signal %X of %d bytes", "uz", 2));  // length without z
static_assert(!format_fits("signal %s", "uz", 2));              // a text for a number
static_assert(!format_fits("%X %X %X", "uu", 2));               // more than given
static_assert(!format_fits("%ld", "u", 1));
// A too-short text that names its one signal takes the length alone.
static_assert(DossShortText(SPY_MINOR, "REQ too short (%zu bytes)").length_only);
static_assert(!DossShortText(SPY_MINOR, "signal %X of %zu bytes").length_only);
static_assert(!DossShortText(SPY_MINOR, "signal too short").length_only);

struct Req_t {
  uint32_t signo;
  int32_t a;
  int32_t b;
};

int g_key = 0;
XqId_t g_queue = nullptr;
bool g_open = true;
int g_refused_also = 0;
std::atomic<int> g_range_calls{0};
std::atomic<int32_t> g_seen_a{0}, g_seen_b{0};
void* g_kept = nullptr;  // a signal the owning handler kept

void on_req(const Req_t& r) {
  g_seen_a = r.a;
  g_seen_b = r.b;
}
void on_keep(DossSignalOwned<Req_t> r) {
  g_seen_a = r->a;
  g_kept = r.release();
}
void on_range() { ++g_range_calls; }
DossAck on_init(const DossSignal_t&) { return DossAck::now; }
DossAck on_term() { return DossAck::now; }
DossAck on_init_quiet() { return DossAck::none; }

constexpr uint32_t kReq = 0x7001, kKeep = 0x7002, kRangeFirst = 0x7010, kRangeLast = 0x701F;
const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT).anytime(),
    dossRow<on_term>(HVN_TERM).anytime(),
    dossRow<on_req>(kReq),
    dossRow<on_keep>(kKeep),
    dossRow<on_range>(kRangeFirst).upto(kRangeLast).say("rcv RANGE sig"),
};

DossTask make_task() {
  return {
      .key = &g_key,
      .queue = &g_queue,
      .rows = kRows,
      .too_short = {SPY_MINOR, "signal 0x%04X of %zu bytes too short, dropped"},
      .unknown = {SPY_MAJOR, "Unknown signal received: %X bases: TFR=%X CNF=%X", 0x7000u, 0x400u},
      .open = [] { return g_open; },
      .refused = {SPY_MINOR, "Signal received while task not started or stopped! %X"},
      .refused_also = [](void*) { ++g_refused_also; },
      .name = "TFR",
      .init_answer = {SPY_NORMAL, "sending %s signal to %s"},
      .term_answer = {SPY_NORMAL, "Send 'TERM_ACK' to MAIN"},
  };
}

uint64_t heap_blocks() {
  uint64_t blocks = 0, bytes = 0;
  dossHeapStats(&blocks, &bytes);
  return blocks;
}

void* make(uint32_t signo, size_t length, int32_t a = 0, int32_t b = 0) {
  auto* s = static_cast<Req_t*>(dossAllocSignalInit(length, signo, 0));
  if (length >= sizeof(Req_t)) {
    s->a = a;
    s->b = b;
  }
  return s;
}

class DossTaskFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    hvn_test_main_queue();
    if (!g_queue) {
      g_key = spy_register_key("TFR", SPY_INFO);
      ASSERT_EQ(XqCreateNamed("TFR", 0, &g_queue, g_key), KXP_OK);
    }
    (void)spy_set_level(g_key, SPY_INFO);
    while (void* s = dossReceiveSignalNoWait(hvn_main_queue)) dossFreeSignal(s);
    LogCapture::get().clear();
    g_open = true;
    g_refused_also = g_range_calls = 0;
    g_seen_a = g_seen_b = 0;
  }
  static std::vector<std::string> texts() { return LogCapture::get().texts("TFR"); }
};

// Every signal the frame takes is freed by it, and what reached the handler or the log is
// what the row and the module's texts say.
TEST_F(DossTaskFrame, ChecksCastsLogsAndFrees) {
  const DossTask task = make_task();
  struct Case {
    const char* name;
    bool open;
    uint32_t signo;
    size_t length;
    std::vector<std::string> lines;
    int32_t seen_a, seen_b;
    int range_calls, refused_also;
  } cases[] = {
      {"typed handler gets its structure", true, kReq, sizeof(Req_t), {}, 7, -9, 0, 0},
      {"a longer signal is fine", true, kReq, 64, {}, 7, -9, 0, 0},
      {"too short by one byte", true, kReq, sizeof(Req_t) - 1,
       {"signal 0x7001 of 11 bytes too short, dropped"}, 0, 0, 0, 0},
      {"only the number", true, kReq, 4, {"signal 0x7001 of 4 bytes too short, dropped"}, 0, 0,
       0, 0},
      {"unknown", true, 0x7003, 16, {"Unknown signal received: 7003 bases: TFR=7000 CNF=400"}, 0,
       0, 0, 0},
      {"range, first", true, kRangeFirst, 4, {"rcv RANGE sig"}, 0, 0, 1, 0},
      {"range, last", true, kRangeLast, 4, {"rcv RANGE sig"}, 0, 0, 1, 0},
      {"after the range", true, kRangeLast + 1, 4,
       {"Unknown signal received: 7020 bases: TFR=7000 CNF=400"}, 0, 0, 0, 0},
      {"closed gate refuses a known signal", false, kReq, sizeof(Req_t),
       {"Signal received while task not started or stopped! 7001"}, 0, 0, 0, 1},
      {"closed gate refuses an unknown one", false, 0x7003, 4,
       {"Signal received while task not started or stopped! 7003"}, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g_open = c.open;
    const uint64_t before = heap_blocks();
    dossTaskHandle(task, DossSignalPtr(make(c.signo, c.length, 7, -9)));
    EXPECT_EQ(heap_blocks(), before);
    EXPECT_EQ(texts(), c.lines);
    EXPECT_EQ(g_seen_a, c.seen_a);
    EXPECT_EQ(g_seen_b, c.seen_b);
    EXPECT_EQ(g_range_calls, c.range_calls);
    EXPECT_EQ(g_refused_also, c.refused_also);
  }
}

TEST_F(DossTaskFrame, AnOwningHandlerKeepsTheSignal) {
  const DossTask task = make_task();
  void* s = make(kKeep, sizeof(Req_t), 41);
  dossTaskHandle(task, DossSignalPtr(s));
  EXPECT_EQ(g_kept, s);
  EXPECT_EQ(g_seen_a, 41);
  EXPECT_EQ(dossSignalNo(g_kept), kKeep);  // still a live signal
  dossFreeSignal(g_kept);
  g_kept = nullptr;
}

TEST_F(DossTaskFrame, GateCanLeaveUnknownSignalsToTheUnknownText) {
  DossTask task = make_task();
  task.gate_known_only = true;
  g_open = false;
  dossTaskHandle(task, DossSignalPtr(make(0x7003, 4)));
  EXPECT_EQ(texts(),
            std::vector<std::string>{"Unknown signal received: 7003 bases: TFR=7000 CNF=400"});
  EXPECT_EQ(g_refused_also, 0);
}

TEST_F(DossTaskFrame, ArrivalTextBeforeOrAfterTheLengthCheck) {
  DossTask task = make_task();
  const DossTaskRow rows[] = {dossRow<on_req>(kReq).say("rcv REQ sig")};
  task.rows = rows;
  task.say_before_check = true;
  dossTaskHandle(task, DossSignalPtr(make(kReq, 8)));
  EXPECT_EQ(texts(), (std::vector<std::string>{"rcv REQ sig",
                                               "signal 0x7001 of 8 bytes too short, dropped"}));
  task.say_before_check = false;
  LogCapture::get().clear();
  dossTaskHandle(task, DossSignalPtr(make(kReq, 8)));
  EXPECT_EQ(texts(), std::vector<std::string>{"signal 0x7001 of 8 bytes too short, dropped"});
  LogCapture::get().clear();
  dossTaskHandle(task, DossSignalPtr(make(kReq, sizeof(Req_t), 1, 2)));
  EXPECT_EQ(texts(), std::vector<std::string>{"rcv REQ sig"});
  EXPECT_EQ(g_seen_b, 2);
}

// A body of varying length: the head's declared length is checked as the least length is,
// with the module's text, which may name the one signal it is for and take the length alone.
struct Body_t {
  uint32_t signo;
  uint32_t length;  // bytes after the head
};
size_t body_size(const Body_t* b) { return sizeof(Body_t) + b->length; }
void on_body(const Body_t& b) { g_seen_a = static_cast<int32_t>(b.length); }

TEST_F(DossTaskFrame, DeclaredLengthIsCheckedWithTheModulesText) {
  const DossTaskRow rows[] = {dossRow<on_body>(kReq).whole<body_size>()};
  constexpr DossShortText kNumbered{SPY_MINOR, "signal 0x%04X of %zu bytes too short"};
  constexpr DossShortText kLengthOnly{SPY_MINOR, "REQ too short (%zu bytes)"};
  struct Case {
    const char* name;
    size_t length;
    uint32_t declared;
    DossShortText text;
    std::vector<std::string> lines;
    int32_t seen;
  } cases[] = {
      {"body as declared", 12, 4, kNumbered, {}, 4},
      {"more than declared", 40, 4, kNumbered, {}, 4},
      {"body shorter than declared", 12, 5, kNumbered, {"signal 0x7001 of 12 bytes too short"}, 0},
      {"no whole head", 4, 0, kNumbered, {"signal 0x7001 of 4 bytes too short"}, 0},
      {"a text of the length alone", 12, 5, kLengthOnly, {"REQ too short (12 bytes)"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    DossTask task = make_task();
    task.rows = rows;
    task.too_short = c.text;
    auto* b = static_cast<Body_t*>(dossAllocSignalInit(c.length, kReq, 0));
    if (c.length >= sizeof(Body_t)) b->length = c.declared;
    const uint64_t before = heap_blocks();
    dossTaskHandle(task, DossSignalPtr(b));
    EXPECT_EQ(heap_blocks(), before - 1);
    EXPECT_EQ(texts(), c.lines);
    EXPECT_EQ(g_seen_a, c.seen);
  }
}

// A part a sender may leave out is looked at only when the signal holds it.
TEST_F(DossTaskFrame, SignalAsSeesOnlyWhatTheSignalHolds) {
  for (size_t length : {4u, 11u, 12u, 16u}) {
    SCOPED_TRACE(length);
    DossSignalPtr s(make(kReq, length));
    EXPECT_EQ(dossSignalAs<Req_t>(s.get()) != nullptr, length >= sizeof(Req_t));
    EXPECT_EQ(dossSignalAs<Req_t>(s.get(), offsetof(Req_t, b)) != nullptr, length >= 8);
  }
}

// HVN_INIT and HVN_TERM pass a closed gate and are answered to MAIN with the module's
// texts; the answer travels in the received signal when the task says so.
TEST_F(DossTaskFrame, AnswersStartAndStop) {
  struct Case {
    const char* name;
    uint32_t signo;
    size_t length;
    bool in_received;
    bool borrowed;
    uint32_t ack;
    const char* line;
    bool reused;
  } cases[] = {
      {"start", HVN_INIT, sizeof(HvnSignalHeader_t), false, false, HVN_INIT_ACK,
       "sending HVN_INIT_ACK signal to MAIN", false},
      {"stop", HVN_TERM, 4, false, false, HVN_TERM_ACK, "Send 'TERM_ACK' to MAIN", false},
      {"start in the received signal", HVN_INIT, sizeof(HvnSignalHeader_t), true, false,
       HVN_INIT_ACK, "sending HVN_INIT_ACK signal to MAIN", true},
      {"a short signal cannot carry it", HVN_TERM, 4, true, false, HVN_TERM_ACK,
       "Send 'TERM_ACK' to MAIN", false},
      {"a borrowed signal is not taken", HVN_INIT, sizeof(HvnSignalHeader_t), true, true,
       HVN_INIT_ACK, "sending HVN_INIT_ACK signal to MAIN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    DossTask task = make_task();
    task.answer_in_received = c.in_received;
    g_open = false;
    void* s = make(c.signo, c.length);
    if (c.borrowed) {
      dossTaskHandleBorrowed(task, s);
      EXPECT_EQ(dossSignalNo(s), c.signo);
    } else {
      dossTaskHandle(task, DossSignalPtr(s));
    }
    DossSignalPtr ack(dossReceiveSignalTimeout(5000, hvn_main_queue));
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack.get() == s, c.reused);
    const auto* h = static_cast<const HvnSignalHeader_t*>(ack.get());
    EXPECT_EQ(h->signo, c.ack);
    EXPECT_EQ(h->queue, g_queue);
    EXPECT_STREQ(h->task_name, "TFR");
    EXPECT_EQ(texts(), std::vector<std::string>{c.line});
    if (c.borrowed) dossFreeSignal(s);
  }
  // A handler that answers later sends nothing now.
  g_open = true;
  LogCapture::get().clear();
  const DossTaskRow rows[] = {dossRow<on_init_quiet>(HVN_INIT)};
  DossTask task = make_task();
  task.rows = rows;
  dossTaskHandle(task, DossSignalPtr(make(HVN_INIT, sizeof(HvnSignalHeader_t))));
  EXPECT_EQ(DossSignalPtr(dossReceiveSignalTimeout(50, hvn_main_queue)), nullptr);
  EXPECT_EQ(texts(), std::vector<std::string>{});
}

// The loop takes the queue's signals in order, waits no longer than the module asks, and
// ends when its task is asked to end (the task's removal joins it).
TEST_F(DossTaskFrame, RunsTheQueueUntilTheTaskEnds) {
  static std::atomic<int> waits{0};
  static DossTask running;
  running = make_task();
  running.wait_ms = [] {
    ++waits;
    return 1;
  };
  {
    Task t("TFRT", [] { dossTaskRun(running); });
    dossSendSignal(g_queue, make(kRangeFirst, 4));
    dossSendSignal(g_queue, make(kReq, sizeof(Req_t), 5, 6));
    for (int i = 0; i < 10000 && g_seen_b != 6; ++i) usleep(1000);
    EXPECT_EQ(g_range_calls, 1);
    EXPECT_EQ(g_seen_b, 6);
    const int seen = waits.load();
    for (int i = 0; i < 10000 && waits.load() < seen + 3; ++i) usleep(1000);
    EXPECT_GE(waits.load(), seen + 3);
  }
  EXPECT_EQ(XqGetCount(g_queue), 0u);
}

// The signals of a gated task, in the order handled, with the thread that handled each;
// a signal with b set holds its handler until g_release.
struct Handled {
  int32_t a;
  pthread_t thread;
};
std::mutex g_handled_mu;
std::vector<Handled> g_handled;
std::atomic<bool> g_release{false};
void on_gated(const Req_t& r) {
  {
    std::lock_guard<std::mutex> l(g_handled_mu);
    g_handled.push_back({r.a, pthread_self()});
  }
  while (r.b && !g_release) usleep(1000);
}
std::vector<Handled> handled() {
  std::lock_guard<std::mutex> l(g_handled_mu);
  return g_handled;
}

// A gated task lets its sender run a signal on the sender's own thread only while it is
// idle: not before it runs, not while it handles a signal (the sender then queues it, and
// the order holds), not after it ended.
TEST_F(DossTaskFrame, AnIdleGatedTaskLetsItsSenderHandleTheSignal) {
  static const DossTaskRow rows[] = {dossRow<on_gated>(kReq)};
  static DossTaskInline gate;
  static DossTask gated;
  gated = make_task();
  gated.rows = rows;
  gated.inline_gate = &gate;
  const pthread_t self = pthread_self();
  g_handled.clear();
  g_release = false;
  // Refused: sent to the queue, or dropped.
  auto try_inline = [](int32_t a, bool send = true) {
    void* sig = make(kReq, sizeof(Req_t), a);
    if (dossTaskTryInline(g_queue, sig)) return true;
    if (send)
      dossSendSignal(g_queue, sig);
    else
      dossFreeSignal(sig);
    return false;
  };
  DossSignalPtr early(make(kReq, sizeof(Req_t), 0));
  EXPECT_FALSE(dossTaskTryInline(g_queue, early.get())) << "the task does not run yet";
  {
    Task t("TFRG", [] { dossTaskRun(gated); });
    ASSERT_TRUE(eventually([&] { return try_inline(1, false); }));
    ASSERT_EQ(handled().size(), 1u);
    EXPECT_TRUE(pthread_equal(handled()[0].thread, self)) << "run by the sender";

    dossSendSignal(g_queue, make(kReq, sizeof(Req_t), 2, 1));  // holds the task
    ASSERT_TRUE(eventually([] { return handled().size() == 2; }));
    EXPECT_FALSE(pthread_equal(handled()[1].thread, self));
    EXPECT_FALSE(try_inline(3)) << "the task is busy";
    EXPECT_FALSE(try_inline(4)) << "the task is busy and one waits";
    g_release = true;
    ASSERT_TRUE(eventually([] { return handled().size() == 4; }));
    ASSERT_TRUE(eventually([&] { return try_inline(5, false); }));
    const std::vector<Handled> h = handled();
    ASSERT_EQ(h.size(), 5u);
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].a, static_cast<int32_t>(i + 1));
    EXPECT_FALSE(pthread_equal(h[3].thread, self)) << "queued, so run by the task";
    EXPECT_TRUE(pthread_equal(h[4].thread, self));
  }
  DossSignalPtr late(make(kReq, sizeof(Req_t), 6));
  EXPECT_FALSE(dossTaskTryInline(g_queue, late.get())) << "the task has ended";
  EXPECT_EQ(handled().size(), 5u);
}

}  // namespace
