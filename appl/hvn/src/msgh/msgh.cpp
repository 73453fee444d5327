// The message routing task MSGH: its queue and task, the pending messages with their
// time-out, the clients' messages to the sites, the sites' answers and message events, the
// site state changes and the console command. Everything but the NH callbacks and the
// console's own thread runs on the MSGH task.
#include "msgh.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "doss.h"
#include "doss_task.h"
#include "hvn_signal.h"
#include "msgh_internal.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "spy.h"
#include "spy_peer.h"
#include "stat.h"
#include "vni.h"
#include "vni_message.h"
#include "vni_request.h"
#include "vni_signal.h"

// Keeps the messages that wait for a site's answer and reports a failure to the sender of each one
// dropped or timed out. NH callbacks and console commands run on other threads, so they copy their
// input into signals on msgh_queue; msghTask takes these one at a time through kRows, which is why
// the pending table needs no lock. add_rsp stores a record with its deadline, and arm_timer sets
// one timer for the earliest of them. msghInit must run before msghStart. g.started, set by
// msghActivate and cleared by msghStop, decides whether ordinary signals are accepted.
XqId_t msgh_queue = nullptr;

namespace msgh {

// State of the task, shared with the handlers. The pending table and the timer belong to the MSGH
// task; other threads go through a signal, or read g_pending_count for the size.
State g;

// Read anew at each add_rsp and handed to the table as its limit.
const hvn::settings::NumberSetting kMaxPending{"HVN_MSGH_MAX_PENDING", 10000, 1, 1000000,
                                               "text messages waiting for a site's answer"};

namespace {

// Applied when a record is added: the deadline is stored in the record, so a changed value affects
// later messages and not those already waiting.
const hvn::settings::DurationSetting kPendingTimeout{
    "msgh_pending_timeout", 60000, "MSGH: a message whose site has not answered this long fails"};

XtId_t g_task{};
// Posted by run_console when a command is done; msghCmd waits on it from the console's thread.
XsId_t g_console_sem = nullptr;
// Copy of the table's size for other threads, which must not touch the table itself. Refreshed
// after each handled signal.
std::atomic<size_t> g_pending_count{0};

// ---- NH registrations: the site records and the four kinds of site events

struct Registration {
  int32_t comp, group, element;
  NhCallback_t callback;
  const char* callback_name;
  const char* suffix;  // the log's event name; NULL for the site records
};
// Start and stop both walk this table, so a row added here is registered and de-registered alike.
// A new event for msghMsgEventsCB also needs its size in kEventSizes and a row in kRows.
const Registration kRegistrations[] = {
    {NH_COMP_CNF, QCNF_CVN_CONNECT_PARAMS, NH_ANY, msghConnectionCB, "msghConnectionCB", nullptr},
    {NH_COMP_QACL, QACL_EVENTTYPE_MESSAGEQUEUEEMPTY, QACL_MESSAGEQUEUEEMPTY_EVT, msghMsgEventsCB,
     "msghMsgEventsCB", "MESSAGEQUEUEEMPTY"},
    {NH_COMP_QACL, QACL_EVENTTYPE_MESSAGEPROGRESS, QACL_MESSAGEPROGRESS_EVT, msghMsgEventsCB,
     "msghMsgEventsCB", "MESSAGEPROGRESS"},
    {NH_COMP_QACL, QACL_EVENTTYPE_MESSAGECONFIRMATION, QACL_MESSAGECONFIRMATION_EVT,
     msghMsgEventsCB, "msghMsgEventsCB", "MESSAGECONFIRMATION"},
    {NH_COMP_QACL, QACL_EVENTTYPE_HVNMSGROUTING, QACL_REQUESTTOHVN_EVT, msghMsgEventsCB,
     "msghMsgEventsCB", "HVNMSGROUTING"},
};

// Builds the same request for registering and de-registering. It copies the value of msgh_queue,
// so the queue must exist by then.
NhRegistration_t registration(const Registration& row) {
  NhRegistration_t r{};
  r.process = msgh_queue;
  r.comp = row.comp;
  r.group = row.group;
  r.element = row.element;
  r.callback = row.callback;
  r.process_name = "MSGH";
  r.callback_name = row.callback_name;
  return r;
}

// Sizes of the site events MSGH takes: NH's event buffer is as large as the largest event.
struct EventSize {
  uint32_t signo;
  size_t size;
};
// msghMsgEventsCB looks the event up here by signal number, both to refuse a short event and to
// know how many bytes to copy. An event without a row is dropped there.
constexpr EventSize kEventSizes[] = {
    {QACL_MESSAGEQUEUEEMPTY_EVT, sizeof(QaclMessageQueueEmptyEvent_t)},
    {QACL_MESSAGEPROGRESS_EVT, sizeof(QaclMessageProgressEvent_t)},
    {QACL_MESSAGECONFIRMATION_EVT, sizeof(QaclMessageConfirmationEvent_t)},
    {QACL_REQUESTTOHVN_EVT, sizeof(QaclRequestToHVNEvent_t)},
};

// ---- the statistics counters

struct CounterRow {
  int32_t id;
  const char* name;
};
// The position in this table, not the id, is the index into g.counters and the argument of
// count(): 0 stands for id 9, 1 for id 10.
constexpr CounterRow kCounters[] = {
    {9, "Number of 'SendMessage' requests from QAXI clients"},
    {10, "Number of 'SendMessage' requests from CVN"},
};

void register_counters() {
  for (size_t i = 0; i < std::size(kCounters); ++i) {
    // A stop leaves the counters registered, so a restart must not register them again. One that
    // failed is still null and gets another try here.
    if (g.counters[i]) continue;
    if (statisticRegisterCounter(kCounters[i].id, kCounters[i].name, 168, STAT_ROW_HOUR, 1,
                                 &g.counters[i]) != STAT_OK)
      SPY_LOG(g.key, SPY_MINOR, "statistics counter %d not registered", kCounters[i].id);
  }
}

// ---- start and stop

void msghActivate() {
  // A second start, for example "msgh start" on a running task, must not register the callbacks
  // twice.
  if (!g.started) {
    for (const Registration& row : kRegistrations) {
      NhRegistration_t r = registration(row);
      (void)nhRegister(&r);
      if (row.suffix)
        SPY_LOG(g.key, SPY_NORMAL, "Send 'REGISTER' to NH / %s - %s", row.callback_name,
                row.suffix);
      else
        SPY_LOG(g.key, SPY_NORMAL, "Send 'REGISTER' to NH / %s", row.callback_name);
    }
  }
  // Counting from the first message on: registered before the supervisor hears of the start.
  register_counters();
  // From here on kTask.open lets the ordinary signals through.
  g.started = true;
}

// The console's stop sends no HVN_TERM_ACK, so that the supervisor's own stop later still
// finds the task answering.
void msghStop() {
  // Reference 0 takes all records. Their senders are told before the gate closes, and this also
  // happens when the task was not started.
  fail_all(0, "msghStop");
  if (g.started) {
    for (const Registration& row : kRegistrations) {
      NhRegistration_t r = registration(row);
      (void)nhDeRegister(&r);
      SPY_LOG(g.key, SPY_NORMAL, "Send 'DE_REGISTER' to NH / %s",
              row.suffix ? row.suffix : "CVN_CONNECT_PARAMS");
    }
  }
  // A later msghStop, such as the supervisor's after one from the console, then skips the
  // de-registration.
  g.started = false;
}

// ---- the console, carried onto the task

enum class ConsoleCmd : int32_t { list, clean, del, add, start, stop };
// Carries one parsed command from msghCmd to run_console. arg is used by del alone.
struct MsghConsoleSig_t {
  uint32_t signo;
  ConsoleCmd cmd;
  int32_t arg;
};

void print_rsps() {
  spy_log(g.key, SPY_CONSOLE, "Current message handler messages:");
  spy_log(g.key, SPY_CONSOLE,
          "     |cvnSrc |cvnDest|   MsgId    |   SeqId    |Rsp| ppn/ppnSec|  request   "
          "|  srcSeq  | left (ms)  |");
  spy_log(g.key, SPY_CONSOLE,
          "     |-------|-------|------------|------------|---|-----------|------------"
          "|----------|------------|");
  const uint64_t now = dossGetMonotonicMs64();
  for (const MsghRsp_t* r : g.pending.list()) {
    // Both values are unsigned, so an overdue record must be caught before subtracting: deadline
    // 5000 at time 5200 shows 0, where the plain difference would wrap to a huge number.
    const uint64_t left = r->deadline > now ? r->deadline - now : 0;
    spy_log(g.key, SPY_CONSOLE,
            "     |  %3d  |  %3d  | 0x%08x | 0x%08x |%3d|%05d/%05d| %10llu | %8u | %10llu |",
            r->cvn_src, r->cvn_dest, r->msg_id, static_cast<uint32_t>(r->app_ref), r->rsp, r->ppn,
            r->ppn_sec, static_cast<unsigned long long>(r->request), r->src_seq,
            static_cast<unsigned long long>(left));
  }
}

// Runs on the task, so it may use the table directly. Every case has to reach the post at the end,
// otherwise the console waits out its full time.
void run_console(const MsghConsoleSig_t& c) {
  switch (c.cmd) {
    case ConsoleCmd::list:
      print_rsps();
      break;
    case ConsoleCmd::clean:
      fail_all(0, "msghCleanRsp");
      break;
    case ConsoleCmd::del:
      fail_all(c.arg, "msghCleanRsp");
      break;
    // Adds a fixed sample record. Its cvn_src is not 0, so fail_record later treats it as
    // forwarded by a CVN and not as a client's.
    case ConsoleCmd::add: {
      MsghRsp_t r{};
      r.cvn_src = 1;
      r.cvn_dest = 1;
      r.msg_id = 2;
      r.src_seq = 3;
      (void)add_rsp(r);
      break;
    }
    case ConsoleCmd::start:
      msghActivate();
      break;
    case ConsoleCmd::stop:
      msghStop();
      break;
  }
  // Stored before the post, so that whoever the post wakes already reads the new count.
  g_pending_count.store(g.pending.size());
  XS_POST(g_console_sem);
}

// ---- dispatch

DossAck on_init() {
  msghActivate();
  return DossAck::now;
}
// The supervisor waits for an answer to its HVN_TERM whatever the state.
DossAck on_term() {
  msghStop();
  return DossAck::now;
}
void on_timer(const DossSignal_t& tick) {
  // A tick that is not from the timer now held in g.timer is ignored: arm_timer may have stopped
  // or replaced that timer while its tick was already queued.
  if (!dossIsTimerSignal(&g.timer, &tick)) return;
  g.timer_deadline = 0;
  on_timeout();
}

// A message or a site's answer may start or end a wait for a site: the timer follows.
template <class T, void (*F)(const T&)>
void then_arm(const T& sig) {
  // The handler comes first, because arm_timer works from the deadlines it leaves in the table.
  F(sig);
  arm_timer();
}
template <class T, void (*F)(const T&)>
constexpr DossTaskRow armed(uint32_t signo, const char* text) {
  return dossRow<then_arm<T, F>>(signo).say(text);
}

// Rows marked anytime() are served whatever g.started says. HVN_INIT and the console's start need
// this, since they are what sets it. The armed() rows pass only while the task is started.
const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT).say("rcv HVN_INIT sig").anytime(),
    dossRow<on_term>(HVN_TERM).say("rcv HVN_TERM sig").anytime(),
    dossRow<run_console>(MSGH_CONSOLE).anytime(),
    dossRow<on_timer>(MSGH_TIMEOUT).anytime(),
    armed<QaclResponseCommon_t, on_site_answer>(QACL_SENDMESSAGE_RES, "rcv SEND MSG RSP sig"),
    armed<QaclResponseCommon_t, on_site_answer>(QACL_DELETEMESSAGE_RES, "rcv DELETE MSG RSP sig"),
    armed<QaclResponseCommon_t, on_site_answer>(QACL_CANCELMESSAGE_RES, "rcv CANCEL MSG RSP sig"),
    armed<QaclResponseCommon_t, on_route_answer>(QACL_ROUTEEVENTFROMHVN_RES,
                                                 "rcv ROUTE EVENT FROM HVN RSP sig"),
    armed<QaclResponseCommon_t, on_route_answer>(QACL_ROUTERESPONSEFROMHVN_RES,
                                                 "rcv ROUTE RESPONSE FROM HVN RSP sig"),
    armed<QaclMessageQueueEmptyEvent_t, on_queue_empty>(QACL_MESSAGEQUEUEEMPTY_EVT,
                                                        "rcv MSG QUEUE EMPTY EVT sig"),
    armed<QaclMessageProgressEvent_t, on_progress>(QACL_MESSAGEPROGRESS_EVT,
                                                   "rcv MSG PROGRESS EVT sig"),
    armed<QaclMessageConfirmationEvent_t, on_confirmation>(QACL_MESSAGECONFIRMATION_EVT,
                                                           "rcv MSG CONFIRMATION EVT sig"),
    armed<QaclRequestToHVNEvent_t, on_request_to_hvn>(QACL_REQUESTTOHVN_EVT,
                                                      "rcv REQ TO HVN EVT sig"),
    armed<MsghCvnSetting_t, on_cvn_setting>(MSGH_CVN_SETTING, "rcv CVN_SETTING sig"),
    armed<MsghDelMsg_t, on_client_withdraw>(MSGH_CANCEL_MSG, "rcv CANCEL MSG sig"),
    armed<MsghDelMsg_t, on_client_withdraw>(MSGH_DELETE_MSG, "rcv DELETE MSG sig"),
    armed<MsghSendMsg_t, on_client_send>(MSGH_SEND_MSG, "rcv SEND MSG sig"),
};

// A client's message always gets its answer, also from a stopped task.
void refused_also(void* sig) {
  const uint32_t signo = dossSignalNo(sig);
  // Other signals have no client waiting for a result, so refusing them needs no answer.
  if (signo != MSGH_SEND_MSG && signo != MSGH_DELETE_MSG && signo != MSGH_CANCEL_MSG) return;
  // The three messages begin alike: the number, then the waiting request.
  constexpr size_t kUpToRequest = offsetof(MsghDelMsg_t, request) + sizeof(uint64_t);
  // Lets a MsghSendMsg_t be read through MsghDelMsg_t. If a field is inserted before request in
  // one of them, the build breaks here instead of the answer going to a wrong request.
  static_assert(offsetof(MsghSendMsg_t, request) == offsetof(MsghDelMsg_t, request));
  if (const auto* m = dossSignalAs<MsghDelMsg_t>(sig, kUpToRequest))
    send_result(m->request, kCmiFailed);
}

const DossTask kTask = {
    .key = &g.key,
    .queue = &msgh_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "Signal %X too short (%zu bytes) - dropped"},
    .unknown = {SPY_MAJOR, "Unknown signal received: %X bases: MSGH=%X CNF=%X QACL=%X", 0xB00u,
                0x400u, 0x600u},
    .open = [] { return g.started; },
    .refused = {SPY_MINOR,
                "Signal received while task not started or stopped! %X bases: MSGH=%X CNF=%X",
                0xB00u, 0x400u},
    .refused_also = refused_also,
    .gate_known_only = true,
    .say_before_check = true,
    .init_answer = {SPY_NORMAL, "Send 'INIT_ACK' to MAIN"},
    .term_answer = {SPY_NORMAL, "Send 'TERM_ACK' to MAIN"},
};

void msghTask(void*) {
  console_register_cmd("msgh", msghCmd, "HVN Message Handler (MSGH) console");
  SPY_LOG(g.key, SPY_FUNC, "%s(): recv tasks started", "msghTask");
  // Ends when dossTaskReceive returns a null pointer.
  while (DossSignalPtr sig = dossTaskReceive(kTask)) {
    dossTaskHandle(kTask, std::move(sig));
    g_pending_count.store(g.pending.size());
  }
}

}  // namespace

// ---- shared with the handlers

SpyPeerRate& site_lines() {
  // Static, so the array outlives the call; rate is built once, on the first call.
  static const char* const kNames[] = {"missing attribute", "no handle",     "negative answer",
                                       "unroutable",        "no global PPN", "dropped id"};
  static SpyPeerRate rate(kNames, static_cast<int>(std::size(kNames)), "CVN[%03d]");
  return rate;
}

void count(int index) {
  // The counter is null until msghActivate has registered it, and stays so if that failed;
  // counting is then skipped.
  if (g.counters[index]) (void)statisticIncCounter(g.counters[index]);
}

// Stores a copy of rec with its deadline set: added at 1000000 ms with the default time-out, it
// expires at 1060000. Returns null when the table refuses the record, so callers must check. The
// log takes app_ref from the stored record, not from rec.
MsghRsp_t* add_rsp(const MsghRsp_t& rec) {
  const size_t max = static_cast<size_t>(kMaxPending.value());
  MsghRsp_t r = rec;
  r.deadline = dossGetMonotonicMs64() + static_cast<uint64_t>(kPendingTimeout.ms());
  MsghRsp_t* p = g.pending.add(r, max);
  if (!p)
    SPY_LOG(g.key, SPY_MAJOR,
            "Could not add message twice! / cvnSrc=%d cvnDest=%d id=%d seqId=%d rsp=%d (%zu "
            "pending)",
            rec.cvn_src, rec.cvn_dest, static_cast<int>(rec.msg_id), static_cast<int>(rec.src_seq),
            rec.rsp, g.pending.size());
  else
    SPY_LOG(g.key, SPY_FUNC,
            "%s(cvnIdSrc=%d,cvnIdDest=%d,msgId=%d,seqId=%d,response2Send=%d/seqId(applRef)=0x%08x)",
            "msghAddRsp", p->cvn_src, p->cvn_dest, static_cast<int>(p->msg_id),
            static_cast<int>(p->src_seq), p->rsp, static_cast<uint32_t>(p->app_ref));
  return p;
}

// Answers a client's waiting request through VNI's queue; request is passed back unchanged so that
// the result can be matched to it.
void send_result(uint64_t request, int32_t code) {
  auto* s = dossAllocSig<VniRoutedResultSig_t>(VNI_SEND_MESSAGE_RESP);
  s->request = request;
  s->result = code;
  dossSendSignal(vni_queue, s);
}

void fail_record(const MsghRsp_t& r, const char* why) {
  SPY_LOG(g.key, SPY_MINOR | SPY_FLAG_EVENTLOG,
          "%s / cvnSrc=%d cvnDest=%d id=%d seqId=%d rsp=%d ppn=%d(loc=%d)", why, r.cvn_src,
          r.cvn_dest, static_cast<int>(r.msg_id), r.app_ref, r.rsp, r.ppn, r.ppn_sec);
  // Source 0 marks a message from a QAXI client, which gets a result through VNI. With any other
  // source the message was forwarded, and the refusal goes out through refuse_forwarded.
  if (r.cvn_src == 0) {
    send_result(r.request, kCmiFailed);
    SPY_LOG(g.key, SPY_NORMAL, "Send 'SEND_MESSAGE_RESP' to QAXI / err = CMI_ERR_CAUSE_FAILED");
  } else {
    refuse_forwarded(r, QaclErrCodeType_t::EForbidden, nullptr);
  }
}

// Takes out the record with this reference, or all for 0, and fails what was taken. The records
// leave the table first, so fail_record works on copies that no later answer can find.
void fail_all(int32_t app_ref, const char* fn) {
  // A warning only when messages are dropped: every stop passes here.
  const std::vector<MsghRsp_t> dropped = g.pending.take_ref(app_ref);
  SPY_LOG(g.key, dropped.empty() ? SPY_NORMAL : SPY_MINOR, "%s(seqId=%d)", fn, app_ref);
  for (const MsghRsp_t& r : dropped) fail_record(r, "Message handling removed without site answer");
  // The dropped records may have held the earliest deadline, and the console and stop paths do not
  // pass through then_arm.
  arm_timer();
}

void on_timeout() {
  // Expired records are removed in the same step that returns them, so each is failed once.
  for (const MsghRsp_t& r : g.pending.take_expired(dossGetMonotonicMs64()))
    fail_record(r, "Message handling timed out without site answer");
}

void arm_timer() {
  const uint64_t next = g.pending.next_deadline();
  // Nothing to do if the timer already runs for this deadline, or if nothing is pending and none
  // was set. A matching deadline without a timer does not count as armed.
  if (next == g.timer_deadline && (next == 0 || g.timer)) return;
  if (g.timer) dossStopTimer(&g.timer);
  g.timer_deadline = 0;
  // A deadline of 0 means that the table holds nothing to wait for.
  if (next == 0) return;
  const uint64_t now = dossGetMonotonicMs64();
  const uint64_t wait = next > now ? next - now : 0;
  // The wait is at least 10 ms: a deadline 4 ms ahead or already past gives 10, one 250 ms ahead
  // gives 250.
  dossStartMsgTimer(msgh_queue, static_cast<int>(wait < 10 ? 10 : wait),
                    dossAllocSig<DossSignal_t>(MSGH_TIMEOUT), &g.timer);
  g.timer_deadline = next;
}

}  // namespace msgh

using msgh::g;

// May be called from any thread. The value can lag behind while the task is handling a signal.
size_t msgh_pending_count() { return msgh::g_pending_count.load(); }

// Runs outside the MSGH task, so it copies the site record into a signal and leaves the table
// alone.
int msghConnectionCB(const NhEvent_t* e) {
  constexpr const char* kFn = "msghConnectionCB";
  if (e->group != QCNF_CVN_CONNECT_PARAMS) {
    SPY_LOG(g.key, SPY_MINOR, "%s / nothing 2do - wrong notification", kFn);
    return 0;
  }
  constexpr uint32_t kBits = QCNF_MOD_CVN_CONNECT_ENABLED | QCNF_MOD_CVN_CONNECT_CONNECTED_1 |
                             QCNF_MOD_CVN_CONNECT_CONNECTED_2;
  // Changes to other fields of the site record are of no interest here. The length check keeps the
  // copy below from reading past the event.
  if (!(e->mod_flags[0] & kBits) || e->length < sizeof(QcnfCvnConnect_t)) {
    SPY_LOG(g.key, SPY_FUNC, "%s / nothing 2do", kFn);
    return 0;
  }
  auto* s = dossAllocSig<msgh::MsghCvnSetting_t>(MSGH_CVN_SETTING);
  memcpy(&s->cvn, nhEventData(e), sizeof s->cvn);
  SPY_LOG(g.key, SPY_NORMAL, "CB Send 'CVN_SETTING' to MSGH / CVN(%d) %sABLE %sCONNECT", s->cvn.id,
          (s->cvn.flags & QCNF_CVN_ENABLED) ? "EN" : "DIS",
          (s->cvn.flags & QCNF_CVN_CONNECTED) ? "" : "DIS");
  dossSendSignal(msgh_queue, s);
  return 0;
}

// Copies a site event into a signal of its own for the task. Events that are too short or not in
// kEventSizes are dropped without a log line.
int msghMsgEventsCB(const NhEvent_t* e) {
  if (e->length < sizeof(QaclEventCommon_t)) return 0;
  const void* data = nhEventData(e);
  const uint32_t signo = static_cast<const QaclEventCommon_t*>(data)->signo;
  for (const msgh::EventSize& row : msgh::kEventSizes) {
    if (row.signo != signo) continue;
    // The first length check covers only the common head, enough to read signo; the full size is
    // known once the row is found.
    if (e->length < row.size) return 0;
    void* copy = dossAllocSignal(row.size, signo);
    memcpy(copy, data, row.size);
    SPY_LOG(g.key, SPY_NORMAL, "CB Send 'MsgEvent' to MSGH");
    (void)nhPostSiteSignal(msgh_queue, static_cast<const QaclEventCommon_t*>(data)->cvn_id, signo,
                           copy);
    return 0;
  }
  return 0;
}

void msghCmd(int argc, char** argv) {
  using msgh::ConsoleCmd;
  struct Word {
    const char* name;
    ConsoleCmd cmd;
    bool number;
  };
  static const Word kWords[] = {{"cleanRsp", ConsoleCmd::clean, false},
                                {"delRsp", ConsoleCmd::del, true},
                                {"addRsp", ConsoleCmd::add, false},
                                {"start", ConsoleCmd::start, false},
                                {"stop", ConsoleCmd::stop, false}};
  // list stays in force when no word is given or the word is not in kWords.
  msgh::MsghConsoleSig_t c{MSGH_CONSOLE, ConsoleCmd::list, 0};
  if (argc >= 2) {
    for (const Word& w : kWords) {
      if (strcmp(argv[1], w.name) != 0) continue;
      c.cmd = w.cmd;
      if (w.number) {
        char* end = nullptr;
        const long n = argc >= 3 ? strtol(argv[2], &end, 10) : -1;
        // With the argument missing, argc < 3 is tested first, so the null end is not
        // dereferenced. A number too large for long comes back from strtol as LONG_MAX; where long
        // has 64 bits, the INT32_MAX test refuses it.
        if (argc < 3 || *end != '\0' || n < 0 || n > INT32_MAX) {
          console_printf("usage: msgh delRsp <seqId, 0 = all>\r\n");
          return;
        }
        c.arg = static_cast<int32_t>(n);
      }
    }
  }
  // Without this, the wait below would take the old token and return before the new command has
  // run.
  while (XS_WAIT(msgh::g_console_sem, XT_NOWAIT) == KXP_OK) {
  }  // a token left by a command that finished too late
  auto* s = dossAllocSig<msgh::MsghConsoleSig_t>(MSGH_CONSOLE);
  s->cmd = c.cmd;
  s->arg = c.arg;
  dossSendSignal(msgh_queue, s);
  const int wait = static_cast<int>(kConsoleStatusWait.ms());
  // Giving up does not withdraw the command: its signal stays queued, and the task still runs it
  // and posts when it gets there.
  if (XS_WAIT(msgh::g_console_sem, wait) != KXP_OK)
    console_printf("msgh: task MSGH did not answer within %d ms\r\n", wait);
}

// Creates what the task and the callbacks rely on: the log key first, since creating the queue
// uses it, then the queue. The semaphore is kept if it already exists.
void msghInit() {
  g.key = spy_register_key("MSGH", SPY_MINOR);
  (void)XqCreateNamed("MSGH", 0, &msgh_queue, g.key);
  if (!msgh::g_console_sem) (void)XsCreate("MSGHcmd", 0, &msgh::g_console_sem);
}

// Needs msghInit first, because the task receives from msgh_queue and logs under g.key. The
// callbacks are registered later, when HVN_INIT arrives.
void msghStart() { (void)XtCreateNamed("MSGH", 30, msgh::msghTask, nullptr, &msgh::g_task, g.key); }
