// The QACL task: its signal loop, its status, start and stop, and the status dump.
#include "qacl_task.h"

#include <cstring>
#include <memory>

#include "doss.h"
#include "doss_task.h"
#include "hvn_signal.h"
#include "qacl.h"
#include "qacl_connection.h"
#include "qacl_conversion.h"
#include "qacl_main.h"
#include "qacl_network.h"
#include "qacl_signal.h"
#include "spy.h"
#include "spy_peer.h"

namespace Qacl {

namespace {

// Written only by change_task_status, on the QACL task.
QaclTaskStatus_t g_status = QaclTaskStatus_t::STOPPED;
// The supervisor's HVN_TERM waits for its acknowledgement; a console stop sends none, so
// the supervisor still counts the task as running and a later stop reaches it.
bool g_term_pending = false;

int key() { return log_key(); }

void send_ack(uint32_t ack) {
  SPY_LOG(key(), SPY_NORMAL, "                         sending %s signal to %s",
          hvn_signo_to_string(ack), "MAIN");
  hvn_send_header(ack, qacl_queue, "QACL");
  if (ack == HVN_TERM_ACK) g_term_pending = false;
}

void ignoring(const char* signal_name) {
  SPY_LOG(key(), SPY_MINOR,
          "                         task status is %s - ignoring received %s signal",
          to_string(g_status), signal_name);
}

// The stop closes a session that is up or still opening: the Open's entry is copied under
// a new sequence number as QACL_CLOSE_EVT, so that QCM's answer tells the opener.
void close_for_stop(QaclConnection_t& c) {
  QaclPendingEntry open;
  DOSS_ASSERT(c.find_pending(1, &open));
  QaclPendingEntry copy = open;
  copy.header.signo = QACL_CLOSE_EVT;
  const int32_t seq = c.next_free_seq(copy);
  c.status = QaclConnection_t::DISCONNECTING;
  request_session_close(c, seq);
}

// ---- dispatch by signal number

void on_hvn_init() { process_start_command("HVN_INIT"); }
void on_hvn_term() { process_stop_command("HVN_TERM"); }
void on_start_cmd() { process_start_command("QACL_START_CMD"); }
void on_stop_cmd() { process_stop_command("QACL_STOP_CMD"); }
void on_status_cmd() {
  print_status();
  XS_POST(qacl_cmd_sem);
}
void on_request(const QaclRequestSig_t& r) { process_request(r, dossSignalLength(&r)); }
void on_answer_or_event(DossSignal_t& s) {
  SPY_LOG(key(), SPY_MINOR, "                         ignoring received %s signal",
          signo_to_string(s.signo));
}
void on_other_supervisor(DossSignal_t& s) {
  SPY_LOG(key(), SPY_MINOR, "             SIGNO(%04X) Unknown signal received", s.signo);
}
void on_qcm(DossSignal_t& s) { dispatch_qcm_signal(&s, dossSignalLength(&s)); }

// A request is read as far as its header says (its body's length varies by kind).
const DossTaskRow kRows[] = {
    dossRow<on_hvn_init>(HVN_INIT),
    dossRow<on_hvn_term>(HVN_TERM),
    dossRow<on_other_supervisor>(HVN_START_CMD).upto(HVN_TERM_TIMER),
    dossRow<on_start_cmd>(QACL_START_CMD),
    dossRow<on_stop_cmd>(QACL_STOP_CMD),
    dossRow<on_status_cmd>(QACL_STATUS_CMD),
    dossRow<on_request>(QACL_SIGNAL_REQ_FIRST)
        .upto(QACL_SIGNAL_REQ_LAST - 1)
        .min(sizeof(QaclRequestHeader_t)),
    dossRow<on_answer_or_event>(QACL_SIGNAL_RES_FIRST).upto(QACL_SIGNAL_EVT_LAST - 1),
    dossRow<on_qcm>(QCM_SIGNAL_BASE).upto(QCM_SIGNAL_LAST),
};

int g_key = 0;  // the log key, for the frame (set before each use: the key is made on first use)

// While lines about a site are left out, the count of them is due within a second.
int flush_site_lines() { return site_lines().flush(); }

// QCM hands a site's answers over on its own thread while this task is idle.
DossTaskInline g_inline;

const DossTask kTask = {
    .key = &g_key,
    .queue = &qacl_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR,
                  "                         signal 0x%04X of %zu bytes too short, dropped"},
    .unknown = {SPY_MINOR, "                      unknown signal received: 0x%08x"},
    .name = "QACL",
    .wait_ms = flush_site_lines,
    .inline_gate = &g_inline,
};

}  // namespace

const char* to_string(QaclTaskStatus_t status) {
  static constexpr const char* strings[] = {"STOPPED", "STARTING", "STARTED", "STOPPING"};
  DOSS_ASSERT(static_cast<size_t>(status) < sizeof(strings) / sizeof(*strings));
  return strings[static_cast<size_t>(status)];
}

bool is_task_status(QaclTaskStatus_t status) { return g_status == status; }

QaclTaskStatus_t change_task_status(QaclTaskStatus_t status) {
  if (status == g_status) return g_status;
  const char* old_name = to_string(g_status);
  SPY_LOG(key(), SPY_NORMAL, "                         task status %s => %s", old_name,
          to_string(status));
  g_status = status;
  if (status == QaclTaskStatus_t::STARTED) send_ack(HVN_INIT_ACK);
  if (status == QaclTaskStatus_t::STOPPED && g_term_pending) send_ack(HVN_TERM_ACK);
  return g_status;
}

bool runtime_check() {
  SPY_LOG(key(), SPY_FUNC, "                         Qacl::runtime_check()");
  bool ok = true;
  for (uint32_t n = QACL_SIGNAL_FIRST; n < QACL_SIGNAL_LAST; ++n) {
    if (signo_to_string(n)) continue;
    SPY_LOG(key(), SPY_MAJOR,
            "                         QACL_SIGNAL_FIRST + %d has no string counterpart",
            static_cast<int>(n - QACL_SIGNAL_FIRST));
    ok = false;
  }
  return ok;
}

void process_start_command(const char* signal_name) {
  if (g_status != QaclTaskStatus_t::STOPPED) {
    ignoring(signal_name);
    // The supervisor waits for an answer to every HVN_INIT: a task already running (after
    // "qacl start") says so again.
    if (strcmp(signal_name, "HVN_INIT") == 0 && g_status == QaclTaskStatus_t::STARTED)
      hvn_send_header(HVN_INIT_ACK, qacl_queue, "QACL");
    return;
  }
  SPY_LOG(key(), SPY_NORMAL, "                         signal %s received", signal_name);
  (void)change_task_status(QaclTaskStatus_t::STARTING);
  (void)change_task_status(QaclTaskStatus_t::STARTED);
}

void process_stop_command(const char* signal_name) {
  if (strcmp(signal_name, "HVN_TERM") == 0) g_term_pending = true;
  if (g_status != QaclTaskStatus_t::STARTING && g_status != QaclTaskStatus_t::STARTED) {
    ignoring(signal_name);
    // A task stopped before (after "qacl stop") answers the supervisor's HVN_TERM at once;
    // one still stopping answers when its stop ends.
    if (g_term_pending && g_status == QaclTaskStatus_t::STOPPED) send_ack(HVN_TERM_ACK);
    return;
  }
  SPY_LOG(key(), SPY_NORMAL, "                         signal %s received", signal_name);
  (void)change_task_status(QaclTaskStatus_t::STOPPING);
  int active = 0;
  int disconnected_count = 0;
  for (auto& [cvn_id, c] : qacl_connections) {
    switch (c->status) {
      case QaclConnection_t::CONNECTED:
      case QaclConnection_t::CONNECTING:  // closed too, so that the stop can end
        close_for_stop(*c);
        ++active;
        break;
      case QaclConnection_t::DISCONNECTING:
        ++active;
        break;
      case QaclConnection_t::DISCONNECTED:
        ++disconnected_count;
        break;
    }
  }
  DOSS_ASSERT(disconnected_count == 0);
  if (active == 0) (void)change_task_status(QaclTaskStatus_t::STOPPED);
}

void print_status() {
  const int k = key();
  spy_log(k, SPY_CONSOLE, "********************* QACL Status Start *********************");
  spy_log(k, SPY_CONSOLE, "   Task status: %s. No of connections: %d", to_string(g_status),
          static_cast<int>(qacl_connections.size()));
  for (const auto& [cvn_id, c] : qacl_connections)
    spy_log(k, SPY_CONSOLE, "   CVN-ID: %3d session id: %5d status: %-13s next seq#: %6d",
            c->cvn_id, c->session_id, QaclConnection_t::to_string(c->status), c->next_seq);
  spy_log(k, SPY_CONSOLE, "********************* QACL Status End ***********************");
}

void handle_signal(void* sig) {
  g_key = key();
  dossTaskHandleBorrowed(kTask, sig);
}

}  // namespace Qacl

void qacl_task(void*) {
  SPY_LOG(Qacl::log_key(), SPY_NORMAL, "%s started", "qacl_task");
  SPY_LOG(Qacl::log_key(), SPY_FUNC, "                         qacl_task_init()");
  Qacl::g_key = Qacl::log_key();
  dossTaskRun(Qacl::kTask);
}
