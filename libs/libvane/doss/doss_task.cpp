#include "doss_task.h"

#include <algorithm>
#include <vector>

#include "hvn_signal.h"
#include "spy.h"

namespace {

// A signal with no handler that only makes an idle task look at its wait again.
constexpr uint32_t kRewait = 0xFFFFFFF0u;

// The tasks running with an inline gate, by queue; entries stay (a task may run again).
std::mutex g_inline_mu;
std::vector<const DossTask*>& g_inline = *new std::vector<const DossTask*>;

const DossTask* inline_task(XqId_t queue) {
  std::lock_guard<std::mutex> l(g_inline_mu);
  for (const DossTask* t : g_inline)
    if (*t->queue == queue) return t;
  return nullptr;
}

const DossTaskRow* row_of(const DossTask& t, uint32_t signo) {
  for (std::span<const DossTaskRow> table : {t.rows, t.more_rows})
    for (const DossTaskRow& r : table)
      if (signo >= r.first && signo <= r.last) return &r;
  return nullptr;
}

void log_signo(const DossTask& t, const DossSignoText& text, uint32_t signo) {
  if (!text.fmt || !spy_enabled(*t.key, text.level)) return;
  const uint32_t* e = text.extra;
  spy_log(*t.key, text.level, text.fmt, signo, e[0], e[1], e[2], e[3]);
}

// Checks, logs and runs one signal; reuse: the answer may travel in the received signal.
void handle(const DossTask& t, DossSignalPtr& sig, bool reuse) {
  const uint32_t signo = dossSignalNo(sig.get());
  const size_t length = dossSignalLength(sig.get());
  const DossTaskRow* r = row_of(t, signo);
  if (t.open && !(r && r->always) && (r || !t.gate_known_only) && !t.open()) {
    log_signo(t, t.refused, signo);
    if (t.refused_also) t.refused_also(sig.get());
    return;
  }
  if (!r) return log_signo(t, t.unknown, signo);
  if (t.say_before_check && r->text) SPY_LOG(*t.key, SPY_NORMAL, "%s", r->text);
  if (length < r->min_length || (r->declared && r->declared(sig.get()) > length)) {
    const DossShortText& text = t.too_short;
    if (text.fmt && text.length_only)
      SPY_LOG(*t.key, text.level, text.fmt, length);
    else if (text.fmt)
      SPY_LOG(*t.key, text.level, text.fmt, signo, length);
    return;
  }
  if (!t.say_before_check && r->text) SPY_LOG(*t.key, SPY_NORMAL, "%s", r->text);
  if (r->call(sig) == DossAck::none) return;
  DOSS_ASSERT(signo == HVN_INIT || signo == HVN_TERM);
  const uint32_t ack = signo == HVN_INIT ? HVN_INIT_ACK : HVN_TERM_ACK;
  dossTaskAnswer(t, ack, reuse ? std::move(sig) : DossSignalPtr());
}

}  // namespace

DossSignalPtr dossTaskReceive(const DossTask& t) {
  for (;;) {
    const int ms = t.wait_ms ? t.wait_ms() : -1;
    DossSignalPtr sig(ms < 0 ? dossReceiveSignal(*t.queue)
                             : dossReceiveSignalTimeout(ms > 0 ? ms : 1, *t.queue));
    if (sig || ms < 0 || kxp_self_stopping()) return sig;
  }
}

void dossTaskHandle(const DossTask& t, DossSignalPtr sig) { handle(t, sig, true); }

void dossTaskHandleBorrowed(const DossTask& t, void* sig) {
  const DossTaskRow* r = row_of(t, dossSignalNo(sig));
  DOSS_ASSERT(!(r && r->owns));
  DossSignalPtr held(sig);
  handle(t, held, false);
  (void)held.release();  // the caller's
}

void dossTaskRun(const DossTask& t) {
  DossTaskInline* gate = t.inline_gate;
  if (!gate) {
    while (DossSignalPtr sig = dossTaskReceive(t)) dossTaskHandle(t, std::move(sig));
    return;
  }
  {
    std::lock_guard<std::mutex> l(g_inline_mu);
    if (std::find(g_inline.begin(), g_inline.end(), &t) == g_inline.end()) g_inline.push_back(&t);
  }
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->handled = XqGetTakenCount(*t.queue);  // what others took before does not wait
    gate->running = true;
  }
  while (DossSignalPtr sig = dossTaskReceive(t)) {
    std::lock_guard<std::mutex> l(gate->mu);
    if (dossSignalNo(sig.get()) != kRewait) dossTaskHandle(t, std::move(sig));
    ++gate->handled;
  }
  std::lock_guard<std::mutex> l(gate->mu);
  gate->running = false;
}

bool dossTaskTryInline(XqId_t queue, void* sig) {
  const DossTask* t = sig ? inline_task(queue) : nullptr;
  if (!t) return false;
  DossTaskInline& gate = *t->inline_gate;
  std::unique_lock<std::mutex> l(gate.mu, std::try_to_lock);
  // Count before taken: a reader counts its take before its queue's count falls.
  if (!l.owns_lock() || !gate.running || XqGetCount(queue) != 0 ||
      XqGetTakenCount(queue) != gate.handled)
    return false;
  dossTaskHandle(*t, DossSignalPtr(sig));
  // A wait limit that the signal brought (a log summary now due) is the task's to keep:
  // it looks at its wait again.
  if (t->wait_ms && t->wait_ms() >= 0)
    dossSendSignal(queue, dossAllocSignal(sizeof(uint32_t), kRewait));
  return true;
}

void dossTaskAnswer(const DossTask& t, uint32_t ack, DossSignalPtr received) {
  const DossAnswerText& text = ack == HVN_INIT_ACK ? t.init_answer : t.term_answer;
  if (text.fmt) SPY_LOG(*t.key, text.level, text.fmt, hvn_signo_to_string(ack), "MAIN");
  if (!t.answer_in_received || !received ||
      dossSignalLength(received.get()) < sizeof(HvnSignalHeader_t))
    return hvn_send_header(ack, *t.queue, t.name);
  auto* h = static_cast<HvnSignalHeader_t*>(received.release());
  h->signo = ack;
  h->queue = *t.queue;
  h->task_name = t.name;
  h->task_index = 0;
  dossSendSignal(hvn_main_queue, h);
}
