// The task supervisor: brings the module tasks up strictly one after another and takes
// them down in reverse order. Runs on the task MAIN; the table is MAIN's alone.
#include <string.h>

#include <memory>

#include "console.h"
#include "doss.h"
#include "hvn.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "spy.h"
#include "adc.h"
#include "appweb.h"
#include "ds.h"
#include "esm.h"
#include "msgh.h"
#include "nh.h"
#include "qacl.h"
#include "qc.h"
#include "qcm.h"
#include "qcnf.h"
#include "rh.h"
#include "stat.h"
#include "vcm.h"
#include "vni.h"

namespace {

// The period of the "still waiting" line while a task's HVN_INIT_ACK or HVN_TERM_ACK is due.
const hvn::settings::DurationSetting kAckWait{"hvn_ack_wait", 5000,
                                              "supervisor: period of the 'still waiting' line"};

// The values index the names array in task_status_to_string, so they must stay 0 to 3 in this
// order. The same type describes a single task and, in g_hvn_status, HVN as a whole.
enum HvnTaskStatus_t : int { STOPPED = 0, STARTING = 1, STARTED = 2, STOPPING = 3 };

struct HvnMainTask_t {
  // Points at the module's queue variable rather than holding its value, so the table can be built
  // statically and the id is read only when a signal is sent or matched.
  XqId_t* queue;
  const char* name;
  // Counts HVN_INIT sends plus expired waiting periods and returns to 0 on HVN_INIT_ACK: one send
  // and two expired periods give 3. It is only printed; no decision depends on it. stop_count does
  // the same for HVN_TERM.
  uint8_t start_count;
  uint8_t stop_count;
  // Null means that no timer is running; start_timer and stop_timer both decide by that.
  DossTimerHandle_t init_timer;
  DossTimerHandle_t term_timer;
  HvnTaskStatus_t status;
};

// The row order is the start order, NH first and QC last, and the stop walk runs through it
// backwards. It is independent of the order in hvn_module_table. A task must stand after those it
// needs to be running.
HvnMainTask_t hvn_main_tasks[] = {
    {&nh_queue, "NH"},     {&qcnf_queue, "QCNF"}, {&stat_queue, "STAT"}, {&qcm_queue, "QCM"},
    {&qacl_queue, "QACL"}, {&vcm_queue, "VCM"},   {&esm_queue, "ESM"},   {&appweb_queue, "APPWEB"},
    {&vni_queue, "QAXI"},  {&adc_queue, "ADC"},   {&msgh_queue, "MSGH"}, {&rh_queue, "RH"},
    {&ds_queue, "DS"},     {&qc_queue, "QC"},
};
constexpr int kTasks = sizeof(hvn_main_tasks) / sizeof(hvn_main_tasks[0]);

HvnTaskStatus_t g_hvn_status = STOPPED;
// Once set it stays set, so later start commands are refused and hvn_main_loop returns as soon as
// the overall status is STOPPED.
bool g_stop_requested = false;
int g_exit_status = 0;

const char* task_status_to_string(int s) {
  static const char* const names[] = {"STOPPED", "STARTING", "STARTED", "STOPPING"};
  DOSS_ASSERT(s >= 0 && s <= 3);
  return names[s];
}

void set_hvn_status(HvnTaskStatus_t s) {
  if (s == g_hvn_status) return;
  SPY_LOG(hvn_main_key, SPY_NORMAL, "                         HVN's status %s => %s",
          task_status_to_string(g_hvn_status), task_status_to_string(s));
  g_hvn_status = s;
}

// Arms the waiting period for one acknowledgement. The expiry comes back to MAIN as an ordinary
// signal carrying the task's queue and number, so find_task resolves it just like an
// acknowledgement.
void start_timer(HvnMainTask_t* t, int index, bool init) {
  DossTimerHandle_t* h = init ? &t->init_timer : &t->term_timer;
  // A running timer is kept with its remaining time; a caller that wants a full new period has to
  // stop it first.
  if (*h) return;
  auto* sig = dossAllocSig<HvnSignalHeader_t>(init ? HVN_INIT_TIMER : HVN_TERM_TIMER);
  sig->queue = *t->queue;
  sig->task_name = t->name;
  // Task numbers in signals are 1-based: NH at index 0 is sent as 1, QC at index 13 as 14.
  // find_task subtracts the 1 again.
  sig->task_index = static_cast<uint8_t>(index + 1);
  dossStartMsgTimer(hvn_main_queue, static_cast<int>(kAckWait.ms()), sig, h);
}

// Does nothing for a null handle. The assertion holds dossStopTimer to clearing the handle,
// without which the next start_timer would take the timer for a running one.
void stop_timer(DossTimerHandle_t* h) {
  if (*h) dossStopTimer(h);
  DOSS_ASSERT(*h == nullptr);
}

// Sends HVN_INIT with the start-up values and begins waiting for the acknowledgement. The caller
// sets status and start_count beforehand, since the log line prints the count.
void send_init_signal(HvnMainTask_t* t, int index) {
  stop_timer(&t->init_timer);
  auto* s = dossAllocSig<HvnInitSignal_t>(HVN_INIT);
  const HvnStartValues& v = hvn_start_values;
  // The length is that of the signal's field, so that field must not be larger than config_path in
  // HvnStartValues.
  memcpy(s->config_path, v.config_path, sizeof s->config_path);
  s->header.queue = *t->queue;
  s->header.task_name = t->name;
  s->header.task_index = static_cast<uint8_t>(index + 1);
  s->http_port = v.http_port;
  s->https_port = v.https_port;
  s->qaxi_port = v.qaxi_port;
  s->qaxis_port = v.qaxis_port;
  s->ssl = v.ssl;
  SPY_LOG(hvn_main_key, SPY_NORMAL,
          "                         sending HVN_INIT signal to %s (for the %d time).", t->name,
          t->start_count);
  dossSendSignal(*t->queue, s);
  start_timer(t, index, true);
}

// Counterpart of send_init_signal for the way down: stopping the old timer first gives this
// HVN_TERM a full waiting period of its own.
void send_term_signal(HvnMainTask_t* t, int index) {
  stop_timer(&t->term_timer);
  auto* s = dossAllocSig<HvnSignalHeader_t>(HVN_TERM);
  s->queue = *t->queue;
  s->task_name = t->name;
  s->task_index = static_cast<uint8_t>(index + 1);
  SPY_LOG(hvn_main_key, SPY_NORMAL,
          "                         sending HVN_TERM signal to %s (for the %d time).", t->name,
          t->stop_count);
  dossSendSignal(*t->queue, s);
  start_timer(t, index, false);
}

// A null result selects the "enter" line, otherwise the "exit" line with the result is written.
// The level is tested first so that the strings are not built when the line is disabled.
void log_task(const char* what, HvnMainTask_t* t, uint32_t signo, int* result) {
  if (!spy_enabled(hvn_main_key, SPY_FUNC)) return;
  if (result)
    spy_log(hvn_main_key, SPY_FUNC,
            "                         process_signal_for_task::exit  signal %-12s received for "
            "%-6s status:%-8s start_count=%-4u stop_count=%-4u result=%d",
            hvn_signo_to_string(signo), t->name, task_status_to_string(t->status),
            t->start_count, t->stop_count, *result);
  else
    spy_log(hvn_main_key, SPY_FUNC,
            "                         process_signal_for_task::enter signal %-12s received for "
            "%-6s status:%-8s start_count=%-4u stop_count=%-4u",
            hvn_signo_to_string(signo), t->name, task_status_to_string(t->status),
            t->start_count, t->stop_count);
  (void)what;
}

void log_waiting(HvnMainTask_t* t, bool init) {
  SPY_LOG(hvn_main_key, SPY_MINOR,
          init ? "                         Still waiting for task %s to acknowledge the "
                 "HVN_INIT signal! "
               : "                         Still waiting for task %s to acknowledge the "
                 "HVN_TERM signal! ",
          t->name);
}

// The per-task state machine: 1 = started (the start walk goes on), -1 = stopped (the
// stop walk goes on), 0 = wait.
int process_signal_for_task(HvnMainTask_t* t, int index, uint32_t signo) {
  DOSS_ASSERT(signo >= HVN_INIT && signo <= HVN_TERM_TIMER);
  log_task("enter", t, signo, nullptr);
  // Timers and counters are settled before the status is looked at, so a late acknowledgement
  // still stops its timer even when the current status ignores it.
  switch (signo) {
    case HVN_INIT_ACK:
      stop_timer(&t->init_timer);
      t->start_count = 0;
      break;
    case HVN_INIT_TIMER:
      // The timer has fired, so its handle is only forgotten, not stopped; otherwise start_timer
      // below would return without arming the next period.
      t->init_timer = nullptr;
      break;
    case HVN_TERM_ACK:
      stop_timer(&t->term_timer);
      t->stop_count = 0;
      break;
    case HVN_TERM_TIMER:
      t->term_timer = nullptr;
      break;
    default:
      break;
  }
  int r = 0;
  switch (t->status) {
    case STOPPED:
      if (signo == HVN_INIT) {
        t->start_count = 1;
        t->status = STARTING;
        send_init_signal(t, index);
      } else if (signo == HVN_INIT_ACK) {
        t->status = STARTED;
      } else if (signo == HVN_TERM) {
        // A task that is already down has nothing to acknowledge, so -1 lets the stop walk pass
        // over it. This is what makes a stop in the middle of a start work.
        r = -1;
      }
      break;
    case STARTING:
      if (signo == HVN_INIT) {
        t->start_count++;
        send_init_signal(t, index);
      } else if (signo == HVN_INIT_ACK) {
        t->status = STARTED;
        r = 1;
      } else if (signo == HVN_INIT_TIMER) {
        // HVN_INIT is not sent again: the task may just be slow, so only the waiting line is
        // repeated and the timer rearmed. There is no upper limit on the wait.
        t->start_count++;
        log_waiting(t, true);
        start_timer(t, index, true);
      } else if (signo == HVN_TERM) {
        // The start is abandoned without waiting for its HVN_INIT_ACK. Should that still arrive,
        // the STOPPING state ignores it and goes on waiting for HVN_TERM_ACK.
        stop_timer(&t->init_timer);
        t->stop_count++;
        t->status = STOPPING;
        send_term_signal(t, index);
      }
      break;
    case STARTED:
      if (signo == HVN_INIT) {
        // Already running, so the start walk passes over it without sending anything.
        r = 1;
      } else if (signo == HVN_TERM) {
        t->stop_count = 1;
        t->status = STOPPING;
        send_term_signal(t, index);
      } else if (signo == HVN_TERM_ACK) {
        t->status = STOPPED;
      }
      break;
    case STOPPING:
      if (signo == HVN_INIT) {
        stop_timer(&t->term_timer);
        t->start_count++;
        t->status = STARTING;
        send_init_signal(t, index);
      } else if (signo == HVN_TERM) {
        t->stop_count++;
        send_term_signal(t, index);
      } else if (signo == HVN_TERM_ACK) {
        t->status = STOPPED;
        r = -1;
      } else if (signo == HVN_TERM_TIMER) {
        t->stop_count++;
        log_waiting(t, false);
        start_timer(t, index, false);
      }
      break;
    default:
      DOSS_ASSERT(!"task status out of range");
  }
  log_task("exit", t, signo, &r);
  return r;
}

// Feeds one signal to a task and, if that task is finished with its step, carries the walk on to
// the next one that has to be waited for. The result 1 or -1 moves the walk only while the overall
// status is STARTING or STOPPING respectively.
int process_signal(HvnMainTask_t* task, int index, uint32_t signo) {
  DOSS_ASSERT(index >= 0 && index < kTasks);
  DOSS_ASSERT(task == nullptr || task == &hvn_main_tasks[index]);
  int r = process_signal_for_task(&hvn_main_tasks[index], index, signo);
  if (r == 0) return 0;
  if (r == 1 && g_hvn_status == STARTING) {
    // Goes once round the table, ending at the task itself. After NH's acknowledgement, QCNF is
    // sent HVN_INIT, returns 0 and ends the walk for now. After QC's, all 14 tasks answer 1, which
    // proves that everything is started.
    for (int step = 1; step <= kTasks; ++step) {
      int i = (index + step) % kTasks;
      r = process_signal_for_task(&hvn_main_tasks[i], i, HVN_INIT);
      if (r != 1) return r;
    }
    if (g_hvn_status == STARTING) set_hvn_status(STARTED);
  } else if (r == -1 && g_hvn_status == STOPPING) {
    for (int step = 1; step <= kTasks; ++step) {
      // Adding kTasks keeps the operand from going negative: from index 0, step 1 gives 13. If a
      // stop comes while VCM (5) is starting, indexes 13 down to 6 answer -1 and VCM is the first
      // to get HVN_TERM.
      int i = (index - step + kTasks) % kTasks;
      r = process_signal_for_task(&hvn_main_tasks[i], i, HVN_TERM);
      if (r != -1) return r;
    }
    if (g_hvn_status == STOPPING) set_hvn_status(STOPPED);
  }
  return r;
}

void print_status() {
  spy_log(hvn_main_key, SPY_CONSOLE,
          "********************* HVN Status Start *********************");
  spy_log(hvn_main_key, SPY_CONSOLE, "   Task status: %s. No of additional tasks: %d",
          task_status_to_string(g_hvn_status), kTasks);
  for (int i = 0; i < kTasks; ++i) {
    const HvnMainTask_t& t = hvn_main_tasks[i];
    spy_log(hvn_main_key, SPY_CONSOLE, "   [%2u] %-6s %-8s start_count: %u stop_count: %u",
            static_cast<unsigned>(i + 1), t.name, task_status_to_string(t.status), t.start_count,
            t.stop_count);
  }
  spy_log(hvn_main_key, SPY_CONSOLE,
          "********************* HVN Status End ***********************");
}

// Finds the row a signal belongs to and stores its 0-based index. Returns null, leaving index
// untouched, for a null or unknown queue.
HvnMainTask_t* find_task(const HvnSignalHeader_t* h, int* index) {
  if (!h->queue) return nullptr;
  int i = h->task_index;
  // The number is only a shortcut and counts only if the queue agrees; with a missing or different
  // number the search by queue below decides.
  if (i >= 1 && i <= kTasks && *hvn_main_tasks[i - 1].queue == h->queue) {
    *index = i - 1;
    return &hvn_main_tasks[i - 1];
  }
  for (i = 0; i < kTasks; ++i)
    if (*hvn_main_tasks[i].queue == h->queue) {
      *index = i;
      return &hvn_main_tasks[i];
    }
  return nullptr;
}

// Console commands go through MAIN's queue, so the task table is not touched from the console's
// side.
void send_command(uint32_t signo) { hvn_send_header(signo, hvn_main_queue, "MAIN"); }

}  // namespace

// Each received signal is owned by sig and released at the end of its turn, so nothing may keep a
// pointer into it.
int hvn_main_loop() {
  for (;;) {
    std::unique_ptr<void, DossSignalDeleter> sig(dossReceiveSignal(hvn_main_queue));
    // A failed queue must not look like a normal end, hence 1 when no exit status has been
    // recorded.
    if (!sig) return g_exit_status ? g_exit_status : 1;  // the queue failed
    auto* h = static_cast<HvnSignalHeader_t*>(sig.get());
    uint32_t signo = h->signo;
    switch (signo) {
      case HVN_START_CMD:
        SPY_LOG(hvn_main_key, SPY_NORMAL,
                "                         received HVN_START_CMD signal - HVN status is %s",
                task_status_to_string(g_hvn_status));
        // A stop ends the process once every task is down: a start while stopping would
        // hand HVN_INIT to tasks that are still winding down, so it is refused.
        if (g_hvn_status == STOPPING || g_stop_requested) {
          SPY_LOG(hvn_main_key, SPY_MINOR,
                  "                         HVN is stopping, HVN_START_CMD refused");
        } else if (g_hvn_status == STOPPED) {
          set_hvn_status(STARTING);
          process_signal(nullptr, 0, HVN_INIT);
        }
        break;
      case HVN_STOP_CMD:
        SPY_LOG(hvn_main_key, SPY_NORMAL,
                "                         received HVN_STOP_CMD signal - HVN's status is %s",
                task_status_to_string(g_hvn_status));
        // In a stop command task_index carries the exit status instead of a task number. The first
        // nonzero value wins; later stop commands cannot replace it.
        if (h->task_index && !g_exit_status) g_exit_status = h->task_index;
        if (g_hvn_status == STARTING || g_hvn_status == STARTED) {
          // The status has to change before the walk begins, because process_signal continues past
          // tasks that are already stopped only while HVN is STOPPING.
          set_hvn_status(STOPPING);
          process_signal(nullptr, kTasks - 1, HVN_TERM);
        }
        g_stop_requested = true;
        break;
      case HVN_STATUS_CMD:
        SPY_LOG(hvn_main_key, SPY_NORMAL,
                "                         received HVN_STATUS_CMD signal - HVN's status is %s",
                task_status_to_string(g_hvn_status));
        print_status();
        // Posted after printing, so that whoever waits on the semaphore continues with the whole
        // listing written. Start and stop do not post it.
        XS_POST(hvn_main_cmd_sem);
        break;
      case HVN_INIT:
      case HVN_INIT_ACK:
      case HVN_INIT_TIMER:
      case HVN_TERM:
      case HVN_TERM_ACK:
      case HVN_TERM_TIMER: {
        int index = 0;
        HvnMainTask_t* t = find_task(h, &index);
        if (t) {
          SPY_LOG(hvn_main_key, SPY_NORMAL,
                  "                         received %s signal from %s - HVN's status is %s",
                  hvn_signo_to_string(signo), t->name, task_status_to_string(g_hvn_status));
          process_signal(t, index, signo);
        } else {
          SPY_LOG(hvn_main_key, SPY_MAJOR,
                  "                         received %s signal is invalid task [%d]:%s (Q=%p)",
                  hvn_signo_to_string(signo), h->task_index,
                  h->task_name ? h->task_name : "(null)", static_cast<void*>(h->queue));
        }
        break;
      }
      default:
        SPY_LOG(hvn_main_key, SPY_MAJOR, "                  unknown signal received: 0x%08x",
                signo);
        break;
    }
    // Tested after each signal, so a stop command received while HVN is STOPPED ends the loop at
    // once, and otherwise the last HVN_TERM_ACK does.
    if (g_stop_requested && g_hvn_status == STOPPED) return g_exit_status;
  }
}

void hvn_cmd(int argc, char** argv) {
  SPY_LOG(hvn_main_key, SPY_FUNC, "                         hvn_cmd()");
  static const console_task_word_t kWords[] = {
      {"start", "start HVN: send HVN_INIT to all tasks.", HVN_START_CMD, false},
      {"stop", "stop  HVN: send HVN_TERM to all tasks.", HVN_STOP_CMD, false},
      {"status", "print all HVN's tasks' statuses.", HVN_STATUS_CMD, true},
      {nullptr, nullptr, 0, false},
  };
  static const console_task_cmd_t kCommand = {
      "hvn", "HVN-cmd Version 1.0 (21. 11. 11) usage:", "MAIN", &hvn_main_cmd_sem, send_command,
      kWords};
  console_task_command(argc, argv, kCommand);
}
