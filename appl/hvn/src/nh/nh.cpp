// Module NH: registration list, dispatch of change signals, the NH task and its console.
// The list and the counters belong to the NH task and are touched only under "nh".
#include "nh.h"

#include <string.h>

#include <map>
#include <mutex>

#include "console.h"
#include "doss.h"
#include "doss_task.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "nh_event_types.h"
#include "qacl_names.h"
#include "spy.h"
#include "spy_peer.h"

XqId_t nh_queue = nullptr;

const hvn::settings::LimitSetting kSiteEventBudget{
    "site_event_budget", 4ULL << 20, 1ULL << 30,
    "bytes of one site's events waiting in one task's queue"};
const hvn::settings::LimitSetting kSiteEventTotal{
    "site_event_total", 64ULL << 20, 16ULL << 30,
    "bytes of all sites' events waiting in one task's queue"};
const hvn::settings::LimitSetting kClientRxBudget{
    "client_rx_budget", 256ULL << 10, 1ULL << 30,
    "bytes of one site's data waiting in the QAXI task's queue"};
const hvn::settings::LimitSetting kClientRxTotal{
    "client_rx_total", 4ULL << 20, 16ULL << 30,
    "the QAXI task's queue; all sites' data there is held to a quarter"};

namespace {

constexpr size_t kNameLen = 20;
constexpr const char* kNoCallbackName = "Not given!!!";

// One registration; from the guarded heap, zero-filled, newest at the head.
struct NhNode {
  NhNode* self;
  NhNode* prev;
  NhNode* next;
  XqId_t process;
  int32_t comp;
  int32_t group;
  int32_t element;
  NhCallback_t callback;
  char process_name[kNameLen + 1];
  char callback_name[kNameLen + 1];
  uint32_t by_signal;
  uint32_t by_call;
  uint32_t suppressed;
  bool removed;  // deregistered during a dispatch; freed when the walk ends
};

struct NhState {
  // Valid before nhInit: a task may register (and be refused with a line) before NH exists.
  int key = SPY_KEY_ALL;
  XmId_t mutex = nullptr;
  XtId_t task{};
  bool active = false;
  uint32_t events = 0;
  NhNode* head = nullptr;
  bool dispatching = false;  // a walk of the list is running (callbacks may deregister)
  bool swept = false;        // nodes were marked removed during the walk
};
NhState g_nh;

// Holds the recursive "nh" mutex for a scope.
class NhLock {
 public:
  NhLock() : held_(g_nh.mutex && XM_WAIT(g_nh.mutex, XT_FOREVER) == KXP_OK) {}
  ~NhLock() {
    if (held_) XM_POST(g_nh.mutex);
  }
  NhLock(const NhLock&) = delete;
  NhLock& operator=(const NhLock&) = delete;

 private:
  bool held_;
};

struct SignalName {
  uint32_t signo;
  const char* name;
};
constexpr SignalName kSignalNames[] = {
    {NH_REGISTER, "NH_REGISTER"},   {NH_DE_REGISTER, "NH_DE_REGISTER"},
    {NH_CREATED, "NH_CREATED"},     {NH_DELETED, "NH_DELETED"},
    {NH_MODIFIED, "NH_MODIFIED"},   {NH_AXIEVENT, "NH_AXIEVENT"},
    {NH_EVENT_LOG, "NH_EVENT_LOG"}, {NH_USR_DEV_MOVED, "NH_USR_DEV_MOVED"},
};
const SignalName* find_signal(uint32_t signo) {
  for (const auto& s : kSignalNames)
    if (s.signo == signo) return &s;
  return nullptr;
}

const char* or_empty(const char* s) { return s ? s : ""; }

// Names are kept up to 20 characters; a longer one is cut without a warning.
void copy_name(char* dst, const char* src, const char* fallback) {
  snprintf(dst, kNameLen + 1, "%.*s", static_cast<int>(kNameLen), src ? src : fallback);
}

// ---- registration list ----

NhNode* add_node(const NhRegistration_t& r) {
  auto* n = static_cast<NhNode*>(dossMallocInit(sizeof(NhNode), 0));
  n->self = n;
  n->process = r.process;
  n->comp = r.comp;
  n->group = r.group;
  n->element = r.element;
  n->callback = r.callback;
  copy_name(n->process_name, r.process_name, "");
  copy_name(n->callback_name, r.callback_name, kNoCallbackName);
  n->next = g_nh.head;
  if (g_nh.head) g_nh.head->prev = n;
  g_nh.head = n;
  SPY_LOG(g_nh.key, SPY_FUNC, "%s(%p[%s/%p,%s/%p])=%p", "nhUtilAddCallBack",
          static_cast<void*>(r.process), n->process_name, reinterpret_cast<void*>(r.callback),
          n->callback_name, static_cast<const void*>(&r), static_cast<void*>(n));
  return n;
}

void unlink_node(NhNode* n) {
  if (g_nh.dispatching) {
    n->removed = true;
    g_nh.swept = true;
    return;
  }
  if (n->prev)
    n->prev->next = n->next;
  else
    g_nh.head = n->next;
  if (n->next) n->next->prev = n->prev;
  dossFreeMem(n);
}

NhNode* find_exact(const NhRegistration_t& r) {
  for (NhNode* n = g_nh.head; n; n = n->next)
    if (!n->removed && n->process == r.process && n->comp == r.comp && n->group == r.group &&
        n->element == r.element)
      return n;
  return nullptr;
}

void cb_reg(NhRegistration_t* r) {
  char dc[NH_CLASS_TEXT_LEN];
  if (r->comp != NH_COMP_QACL) r->element = -1;
  nh_class_text({r->comp, r->group, r->element}, dc);
  SPY_LOG(g_nh.key, SPY_FUNC, "%s(%p[%20s(%p)/%20s(%p)/%s)", "nhCbReg", static_cast<void*>(r),
          or_empty(r->process_name), static_cast<void*>(r->process),
          r->callback_name ? r->callback_name : kNoCallbackName,
          reinterpret_cast<void*>(r->callback), dc);
  if (find_exact(*r)) {
    SPY_LOG(g_nh.key, SPY_MAJOR,
            "Could not register process (%s[%p]) for call back (%s/%p) and class (%s) twice!",
            or_empty(r->process_name), static_cast<void*>(r->process),
            r->callback_name ? r->callback_name : kNoCallbackName,
            reinterpret_cast<void*>(r->callback), dc);
    return;
  }
  add_node(*r);
  SPY_LOG(g_nh.key, SPY_NORMAL, "Process (%s[%p]) for call back (%s/%p) and class (%s) registered!",
          or_empty(r->process_name), static_cast<void*>(r->process),
          r->callback_name ? r->callback_name : kNoCallbackName,
          reinterpret_cast<void*>(r->callback), dc);
}

void cb_dereg(const NhRegistration_t& r) {
  char dc[NH_CLASS_TEXT_LEN];
  int32_t element = r.comp == NH_COMP_QACL ? r.element : -1;
  nh_class_text({r.comp, r.group, element}, dc);
  SPY_LOG(g_nh.key, SPY_FUNC, "%s(%p[%p,%s])", "nhUtilDelCallBack", static_cast<const void*>(&r),
          static_cast<void*>(r.process), dc);
  for (NhNode* n = g_nh.head; n; n = n->next) {
    if (!n->removed && n->process == r.process && n->comp == r.comp && n->group == r.group &&
        (n->element == element || n->element == -1)) {
      unlink_node(n);
      SPY_LOG(g_nh.key, SPY_NORMAL, "Process (%p) for class (%s) deregistered",
              static_cast<void*>(r.process), dc);
      return;
    }
  }
  SPY_LOG(g_nh.key, SPY_MAJOR, "Could not deregister process (%p) and class (%s) / not found!",
          static_cast<void*>(r.process), dc);
}

// ---- sites' events held to their budgets ----

// Site lanes are numbered below zero: a queue's own peers (QAXI's clients, QCM's sites in
// QACL's queue) have the lanes from zero up.
int32_t site_lane(int32_t cvn_id) { return -cvn_id; }

const char* const kDropLines[] = {"site event dropped"};

struct SiteDrops {
  std::mutex mu;
  std::map<int32_t, uint64_t> dropped;  // by site: as many entries as sites have been
  SpyPeerRate lines{kDropLines, 1, "CVN[%03d]"};
};
SiteDrops& site_drops() {
  static SiteDrops* d = new SiteDrops;  // producers may post while the process ends
  return *d;
}

// Whether a signal of `bytes` of the site's event may wait in the queue on the site's lane;
// when not, it is counted and logged as dropped (the caller frees or never makes it).
bool admit_site_signal(XqId_t queue, int32_t cvn_id, uint32_t event, uint64_t bytes,
                       uint64_t site_budget, uint64_t site_total) {
  const uint64_t scale = nh_is_roaming_event(event) ? 2 : 1;
  const uint64_t budget = scale * site_budget;
  const uint64_t total = scale * site_total;
  const uint64_t cost = bytes + DOSS_LANE_SIGNAL_OVERHEAD;
  // A site that holds nothing there may always post one, so that each site's events keep
  // moving: the queue holds at most the total and one signal per site.
  const DossLaneLoad load = dossLaneLoad(queue, site_lane(cvn_id));
  if (load.lane_bytes == 0 ||
      (load.lane_bytes + cost <= budget && load.total_bytes + cost <= total))
    return true;
  SiteDrops& d = site_drops();
  uint64_t dropped;
  {
    std::lock_guard<std::mutex> l(d.mu);
    dropped = ++d.dropped[cvn_id];
  }
  if (spy_enabled(g_nh.key, SPY_MINOR) && d.lines.admit(g_nh.key, SPY_MINOR, cvn_id, 0))
    spy_log(g_nh.key, SPY_MINOR,
            "CVN[%03d] %s dropped: %llu bytes of the site's events wait for %s "
            "(%llu dropped in all)",
            cvn_id, or_empty(Qacl::signo_to_string(event)),
            static_cast<unsigned long long>(load.lane_bytes), dossGetQueueName(queue),
            static_cast<unsigned long long>(dropped));
  return false;
}
bool admit_site_signal(XqId_t queue, int32_t cvn_id, uint32_t event, uint64_t bytes) {
  return admit_site_signal(queue, cvn_id, event, bytes, kSiteEventBudget.value(),
                           kSiteEventTotal.value());
}

// ---- dispatch ----

// Whether registration n is served event e (whose group may be replaced while n is
// served, for events that belong to the registered group by membership).
bool matches(const NhNode* n, NhEvent_t* e) {
  if (n->comp != e->comp) return false;
  if (e->comp != NH_COMP_QACL) return n->group == e->group || n->group == -1;
  if (n->group == e->group) return n->element == e->element || n->element == -1;
  if (n->group == -1) return true;
  if (e->group == -1 && nh_event_in_type(static_cast<uint32_t>(e->element), n->group)) {
    e->group = n->group;
    return true;
  }
  return false;
}

void post_copy(NhNode* n, const NhEvent_t* e) {
  size_t size = nhEventSize(e);
  // A site's event beyond its budget in that queue is dropped before it is copied.
  if (e->site > 0 &&
      !admit_site_signal(n->process, e->site, static_cast<uint32_t>(e->element), size))
    return;
  auto* copy = static_cast<NhEvent_t*>(dossAllocSignal(size, e->signo));
  memcpy(copy, e, size);
  SPY_LOG(g_nh.key, SPY_NORMAL, "Send CB signal to '%s' (size=%d) / dataClass: comp=%d group=%d",
          n->process_name, static_cast<int>(size), e->comp, e->group);
  if (e->site > 0)
    dossSendSignalLane(n->process, site_lane(e->site), copy);
  else
    dossSendSignal(n->process, copy);
  ++n->by_signal;
}

void cb_event(NhEvent_t* e) {
  SPY_LOG(g_nh.key, SPY_FUNC, "%s(%p[0x%08x,%p,comp=%d group=%d element=%d])", "nhCbEvent",
          static_cast<void*>(e), e->signo, static_cast<void*>(e->origin), e->comp, e->group,
          e->element);
  ++g_nh.events;
  if (e->comp == NH_COMP_QACL && e->group == -1 && nh_is_qacl_event(e->element)) {
    const NhEventTypeRow* row = nh_event_type_row(static_cast<uint32_t>(e->element));
    if (row && row->type != 0) {
      e->group = row->type;
      SPY_LOG(g_nh.key, SPY_NORMAL, "Map QACL %s event --> %s eventType", row->event_name,
              row->type_name);
    }
  }
  const int32_t group = e->group;
  // Registrations made by a callback go to the head and wait for the next event; ones
  // removed by a callback are only marked until the walk ends.
  g_nh.dispatching = true;
  for (NhNode* n = g_nh.head; n; n = n->next) {
    if (n->removed) continue;
    SPY_LOG(g_nh.key, SPY_INFO, "%s - Check CB %p comp=%d group=%d element=%d])", "nhCbEvent",
            static_cast<void*>(n), n->comp, n->group, n->element);
    if (matches(n, e)) {
      if (n->process == e->origin) {
        ++n->suppressed;
      } else {
        bool copy = true;
        if (n->callback) {
          SPY_LOG(g_nh.key, SPY_NORMAL, "Call CB (%s/%s) / dataClass: comp=%d group=%d",
                  n->process_name, n->callback_name, e->comp, e->group);
          copy = n->callback(e) != 0;
          if (!copy) ++n->by_call;
        }
        if (copy) post_copy(n, e);
      }
    }
    e->group = group;
  }
  g_nh.dispatching = false;
  if (g_nh.swept) {
    g_nh.swept = false;
    for (NhNode* n = g_nh.head; n;) {
      NhNode* next = n->next;
      if (n->removed) unlink_node(n);
      n = next;
    }
  }
}

// ---- activation, stop and the task ----

void activate() {
  nh_event_types_sort(g_nh.key);
  // The logger calls this on its own thread; the hook only copies and posts.
  spy_eventlog_set_fcn([](spy_eventlog_entry_t e) { nhEventLogHook(e); });
}

// The event-log function stays set: entries logged while the process stops still
// reach NH's queue.
void stop() {
  while (g_nh.head) unlink_node(g_nh.head);
}

DossAck on_init() {
  activate();
  g_nh.active = true;
  return DossAck::now;
}
DossAck on_term() {
  stop();
  g_nh.active = false;
  return DossAck::now;
}
void on_register(NhRegistration_t& r) { cb_reg(&r); }
// A deregistration needs no more than the fields before the callback.
void on_deregister(const NhRegistration_t& sent) {
  NhRegistration_t r{};
  memcpy(&r, &sent, offsetof(NhRegistration_t, callback));
  cb_dereg(r);
}
void on_event(NhEvent_t& e) { cb_event(&e); }

// A change signal whose head or length does not fit it is a producer's fault: dropped.
constexpr DossTaskRow event_row(uint32_t signo, const char* text) {
  return dossRow<on_event>(signo).say(text).whole<nhEventSize>();
}
const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT).anytime(),
    dossRow<on_term>(HVN_TERM),
    dossRow<on_register>(NH_REGISTER),
    dossRow<on_deregister>(NH_DE_REGISTER).min(offsetof(NhRegistration_t, callback)),
    event_row(NH_CREATED, "rcv CREATED sig"),
    event_row(NH_DELETED, "rcv DELETED sig"),
    event_row(NH_MODIFIED, "rcv MODIFIED sig"),
    event_row(NH_AXIEVENT, "rcv AXI_EVENT sig"),
    event_row(NH_EVENT_LOG, "rcv EVENT LOG sig"),
    event_row(NH_USR_DEV_MOVED, "rcv USR DEV MOVED sig"),
};

// The line of a signal refused while not started names who registers, when it says so.
void refused(void* sig) {
  const uint32_t signo = dossSignalNo(sig);
  const auto* r = signo == NH_REGISTER ? dossSignalAs<NhRegistration_t>(sig) : nullptr;
  SPY_LOG(g_nh.key, SPY_MINOR, "Signal received while task not started or stopped! sig=0x%X %s",
          signo, r ? or_empty(r->process_name) : "");
}

const DossTask kTask = {
    .key = &g_nh.key,
    .queue = &nh_queue,
    .rows = kRows,
    .too_short = {SPY_MAJOR, "signal 0x%X of %zu bytes too short, dropped"},
    .unknown = {SPY_MAJOR, "Unknown signal received: %X bases: NH=%X CNF=%X", 0xC00u, 0x400u},
    .open = [] { return g_nh.active; },
    .refused_also = refused,
    .name = "NH",
    .init_answer = {SPY_NORMAL, "Send 'INIT_ACK' to MAIN"},
    .term_answer = {SPY_NORMAL, "Send 'TERM_ACK' to MAIN"},
};

void nh_task(void*) {
  while (DossSignalPtr sig = dossTaskReceive(kTask)) {
    NhLock lock;
    dossTaskHandle(kTask, std::move(sig));
  }
}

// ---- console ----

void print_registrations() {
  spy_log(g_nh.key, SPY_CONSOLE, "Notification handler got %d events\n     Active call backs:",
          static_cast<int>(g_nh.events));
  spy_log(g_nh.key, SPY_CONSOLE,
          "     |    Process/Handle  |                Function/Address  |      Data class     "
          "| #CB by sig.| #CB by call|#CB suppressed|");
  spy_log(g_nh.key, SPY_CONSOLE,
          "     |--------------------|----------------------------------|---------------------"
          "|------------|------------|--------------|");
  for (NhNode* n = g_nh.head; n; n = n->next) {
    if (n->removed) continue;
    char dc[NH_CLASS_TEXT_LEN];
    nh_class_text({n->comp, n->group, n->element}, dc);
    spy_log(g_nh.key, SPY_CONSOLE, "     | %6s(%10p) | %20s(%10p) | %s | %10d | %10d |   %10d |",
            n->process_name, static_cast<void*>(n->process), n->callback_name,
            reinterpret_cast<void*>(n->callback), dc, static_cast<int>(n->by_signal),
            static_cast<int>(n->by_call), static_cast<int>(n->suppressed));
  }
}

void nh_cmd(int argc, char** argv) {
  NhLock lock;
  if (argc < 2) {
    print_registrations();
  } else if (strcmp(argv[1], "start") == 0) {
    activate();
    dossTaskAnswer(kTask, HVN_INIT_ACK);
  } else if (strcmp(argv[1], "stop") == 0) {
    stop();
    dossTaskAnswer(kTask, HVN_TERM_ACK);
  } else {
    spy_log(g_nh.key, SPY_CONSOLE, "NH commands:");
  }
}

}  // namespace

const char* nh_signo_to_string(uint32_t signo) {
  const SignalName* s = find_signal(signo);
  return s ? s->name : nullptr;
}

const char* nh_class_text(const NhDataClass_t& dc, char* buf) {
  static constexpr const char* kComp[] = {"???", "QCNF", "QACL", "EVTLG"};
  const char* comp = dc.comp >= 1 && dc.comp <= 3 ? kComp[dc.comp] : kComp[0];
  char g[12] = "All ", e[12] = "All ";
  if (dc.group != -1) snprintf(g, sizeof g, "%04d", dc.group);
  if (dc.element != -1) snprintf(e, sizeof e, "%04d", dc.element);
  snprintf(buf, NH_CLASS_TEXT_LEN, "%5s[%02d]:%s/%s", comp, dc.comp, g, e);
  return buf;
}

int nhRegister(NhRegistration_t* reg) {
  if (!reg) return 0;
  NhLock lock;
  if (!g_nh.active) {
    SPY_LOG(g_nh.key, SPY_MAJOR, "NH registration before NH initialization! CB=%s",
            reg->callback_name ? reg->callback_name : kNoCallbackName);
    return 0;
  }
  cb_reg(reg);
  return 0;
}

int nhDeRegister(NhRegistration_t* reg) {
  if (!reg) return 0;
  NhLock lock;
  if (!g_nh.active) {
    SPY_LOG(g_nh.key, SPY_MAJOR, "NH deregistration before NH initialization!");
    return 0;
  }
  cb_dereg(*reg);
  return 0;
}

static void send_registration(uint32_t signo, const NhRegistration_t& reg) {
  auto* r = dossAllocSig<NhRegistration_t>(signo);
  *r = reg;
  r->signo = signo;
  dossSendSignal(nh_queue, r);
}
void nhRegisterBySignal(const NhRegistration_t& reg) { send_registration(NH_REGISTER, reg); }
void nhDeRegisterBySignal(const NhRegistration_t& reg) { send_registration(NH_DE_REGISTER, reg); }

namespace {
NhEvent_t* fill_event(void* signal, XqId_t origin, int32_t comp, int32_t group,
                      uint32_t length) {
  auto* e = static_cast<NhEvent_t*>(signal);
  e->origin = origin;
  e->comp = comp;
  e->group = group;
  e->element = -1;
  e->length = length;
  return e;
}
}  // namespace

NhEvent_t* nhAllocEvent(uint32_t signo, XqId_t origin, int32_t comp, int32_t group,
                        uint32_t length) {
  return fill_event(dossAllocSignalInit(sizeof(NhEvent_t) + length, signo, 0), origin, comp,
                    group, length);
}

void nhSendEvent(NhEvent_t* event) {
  if (event->site > 0)
    (void)nhPostSiteSignal(nh_queue, event->site, static_cast<uint32_t>(event->element), event);
  else
    dossSendSignal(nh_queue, event);
}

bool nhPostSiteSignal(XqId_t queue, int32_t cvn_id, uint32_t event, void* signal, uint64_t budget,
                      uint64_t total) {
  if (cvn_id <= 0) {  // of no site: nobody to charge
    dossSendSignal(queue, signal);
    return true;
  }
  if (!admit_site_signal(queue, cvn_id, event, dossSignalLength(signal), budget, total)) {
    dossFreeSignal(signal);
    return false;
  }
  dossSendSignalLane(queue, site_lane(cvn_id), signal);
  return true;
}

bool nhPostSiteSignal(XqId_t queue, int32_t cvn_id, uint32_t event, void* signal) {
  return nhPostSiteSignal(queue, cvn_id, event, signal, kSiteEventBudget.value(),
                          kSiteEventTotal.value());
}

bool nhPostSiteClientSignal(XqId_t queue, int32_t cvn_id, uint32_t event, void* signal) {
  return nhPostSiteSignal(queue, cvn_id, event, signal, kClientRxBudget.value(),
                          kClientRxTotal.value() / 4);
}

uint64_t nh_site_dropped(int32_t cvn_id) {
  SiteDrops& d = site_drops();
  std::lock_guard<std::mutex> l(d.mu);
  auto it = d.dropped.find(cvn_id);
  return it == d.dropped.end() ? 0 : it->second;
}

void nhNotifyChange(uint32_t signo, XqId_t origin, int32_t group, const uint32_t* flags,
                    const void* record, uint32_t length, void* signal) {
  if (!record) length = 0;
  NhEvent_t* e = signal ? fill_event(signal, origin, NH_COMP_CNF, group, length)
                        : nhAllocEvent(signo, origin, NH_COMP_CNF, group, length);
  if (flags) memcpy(e->mod_flags, flags, sizeof e->mod_flags);
  if (record && length) memcpy(nhEventData(e), record, length);
  nhSendEvent(e);
}

void nhEventLogHook(const NhEventLogEntry_t& entry) {
  int32_t group = entry.text[0] ? NH_EVTLG_ENTRY : NH_EVTLG_CLEARED;
  NhEvent_t* e = nhAllocEvent(NH_EVENT_LOG, nh_queue, NH_COMP_EVTLG, group, sizeof entry);
  memcpy(nhEventData(e), &entry, sizeof entry);
  nhSendEvent(e);
}

bool nh_active() {
  NhLock lock;
  return g_nh.active;
}

uint32_t nh_event_count() {
  NhLock lock;
  return g_nh.events;
}

void nhInit() {
  g_nh.key = spy_register_key("NH", 3);
  (void)XqCreateNamed("NH", 0, &nh_queue, g_nh.key);
  // Created here rather than at task start: other tasks may call nhRegister as soon as
  // their own init ran, and must find the lock.
  if (!g_nh.mutex && XmCreatePlain("nh", 0, &g_nh.mutex) != KXP_OK)
    SPY_LOG(g_nh.key, SPY_MAJOR, "mutex nh not created");
}

void nhStart() {
  console_register_cmd("nh", nh_cmd, "Notification Handler (NH) console");
  (void)XtCreateNamed("NH", 30, nh_task, nullptr, &g_nh.task, g_nh.key);
}
