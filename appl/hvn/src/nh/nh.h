// Module NH, the notification handler: modules register by data class (component,
// group, element) and receive configuration changes, site events and event-log entries,
// either by a callback that runs on NH's task or as a copy of the signal on their queue.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hvn_settings.h"
#include "kxp.h"
#include "spy.h"

// Queue "NH", read only by the NH task. A producer's unit test may point it at a queue
// of its own to read the change signals that the producer sends.
extern XqId_t nh_queue;
void nhInit();
void nhStart();

// Signals of NH (0xC01..0xC09).
enum NhSignal : uint32_t {
  NH_SIGNAL_FIRST = 0xC01,
  NH_REGISTER = 0xC02,     // NhRegistration_t
  NH_DE_REGISTER = 0xC03,  // NhRegistration_t (the first five fields are enough)
  NH_CREATED = 0xC04,      // NhEvent_t, component 1
  NH_DELETED = 0xC05,      // NhEvent_t, component 1
  NH_MODIFIED = 0xC06,     // NhEvent_t, component 1
  NH_AXIEVENT = 0xC07,     // NhEvent_t, component 2, group -1, element = QACL event signal
  NH_EVENT_LOG = 0xC08,    // NhEvent_t, component 3, element -1, one event-log entry
  NH_USR_DEV_MOVED = 0xC09,
  NH_SIGNAL_LAST = 0xC09,
};
// Name of an NH signal number ("NH_CREATED"), NULL for another number.
const char* nh_signo_to_string(uint32_t signo);

// Components of the data class; -1 stands for "any" in every word of the class.
enum NhComponent : int32_t {
  NH_ANY = -1,
  NH_COMP_CNF = 1,    // configuration store changes; group = QcnfParamsGroup value
  NH_COMP_QCNF = 1,   // same component, the name some modules use
  NH_COMP_QACL = 2,   // site events; group = site event type, element = event signal
  NH_COMP_EVTLG = 3,  // event log; group 1 new or updated entry, 2 log cleared
};
constexpr int32_t NH_EVTLG_ENTRY = 1;
constexpr int32_t NH_EVTLG_CLEARED = 2;
constexpr int NH_MOD_WORDS = 5;

struct NhDataClass_t {
  int32_t comp;
  int32_t group;
  int32_t element;
};
// "%5s[%02d]:%s/%s" (component name, number, group and element as %04d or "All ").
// buf must hold at least NH_CLASS_TEXT_LEN bytes; returns buf.
constexpr size_t NH_CLASS_TEXT_LEN = 40;
const char* nh_class_text(const NhDataClass_t& dc, char* buf);

// Head of every change signal; `length` data bytes follow the head (nhEventData).
// Aligned to 16 so that the record copy behind it keeps the heap's alignment.
struct alignas(16) NhEvent_t {
  uint32_t signo;
  XqId_t origin;  // producer, or the module on whose behalf it changed; never echoed to it
  int32_t comp;
  int32_t group;
  int32_t element;
  uint32_t mod_flags[NH_MOD_WORDS];  // component 1: which fields changed (store's flags)
  uint32_t length;                   // number of data bytes after the head
  int32_t site;  // the site (CVN id) whose event this is, 0 for none: held to its budget
};
inline const void* nhEventData(const NhEvent_t* e) { return e + 1; }
inline void* nhEventData(NhEvent_t* e) { return e + 1; }
// Whole size of an event signal (head and data).
inline size_t nhEventSize(const NhEvent_t* e) { return sizeof(NhEvent_t) + e->length; }

// A callback runs on NH's task while NH holds its lock; it must not block and must not
// keep the pointer. 0 = handled; any other value also posts a copy to `process`.
using NhCallback_t = int (*)(const NhEvent_t* event);

// Registration record; also the payload of NH_REGISTER and NH_DE_REGISTER.
struct NhRegistration_t {
  uint32_t signo;  // NH_REGISTER / NH_DE_REGISTER when sent as a signal
  XqId_t process;  // the subscriber: key of the registration and target of copies
  int32_t comp;
  int32_t group;
  int32_t element;            // only for component 2 (QACL event signal); forced to -1 otherwise
  NhCallback_t callback;      // none: copies only
  const char* process_name;   // stored up to 20 characters
  const char* callback_name;  // stored up to 20 characters; none: "Not given!!!"
};

// Direct registration from any thread (a callback included). Before NH is active the
// call only logs. Always 0, as callers expect.
int nhRegister(NhRegistration_t* reg);
int nhDeRegister(NhRegistration_t* reg);
// The same by signal: posts NH_REGISTER / NH_DE_REGISTER with a copy of the record.
void nhRegisterBySignal(const NhRegistration_t& reg);
void nhDeRegisterBySignal(const NhRegistration_t& reg);

// Producers. Allocates a change signal with room for `length` data bytes (zero-filled,
// element -1); the caller fills it and gives it up with nhSendEvent.
NhEvent_t* nhAllocEvent(uint32_t signo, XqId_t origin, int32_t comp, int32_t group,
                        uint32_t length);
// To the queue "NH"; the signal belongs to NH then. A site's event goes as
// nhPostSiteSignal posts it (and may be dropped).
void nhSendEvent(NhEvent_t* event);
// Posts a signal made of a site's event (`event`: its QACL event signal number) to a task's
// queue on a lane of the site, so that a flooding site delays others by one signal at
// most. Beyond the site's budget of bytes waiting in that queue (the limits
// site_event_budget and, for all sites together, site_event_total) the signal is freed and
// counted, with a rate-limited level-3 line; a roaming event may use twice the budgets.
// false when dropped. The queue's reader takes it as any other signal.
bool nhPostSiteSignal(XqId_t queue, int32_t cvn_id, uint32_t event, void* signal);
// The same with budgets of the caller's (bytes of the site's, and of all sites', signals
// in that queue; a roaming event twice them), for a queue whose room sites share with
// other peers.
bool nhPostSiteSignal(XqId_t queue, int32_t cvn_id, uint32_t event, void* signal, uint64_t budget,
                      uint64_t total);
// The same for the queue of a client front end (QAXI), which also holds its clients'
// requests: a site gets one client's budget there (client_rx_budget) and all sites a
// quarter of the clients' room (client_rx_total), so sites never hold requests back.
bool nhPostSiteClientSignal(XqId_t queue, int32_t cvn_id, uint32_t event, void* signal);
// The budgets of those posts, in HVN_LIMITS.
extern const hvn::settings::LimitSetting kSiteEventBudget, kSiteEventTotal, kClientRxBudget,
    kClientRxTotal;
// Signals of one site dropped so far by nhPostSiteSignal (all queues).
uint64_t nh_site_dropped(int32_t cvn_id);
// What a store setter calls: one NH_CREATED / NH_DELETED / NH_MODIFIED of component 1
// with a copy of the record. flags may be NULL (all zero) or point to five words. signal:
// NULL for one from the heap, or a zero-filled signal numbered signo of
// sizeof(NhEvent_t) + length bytes that the producer made (in memory of its own).
void nhNotifyChange(uint32_t signo, XqId_t origin, int32_t group, const uint32_t* flags,
                    const void* record, uint32_t length, void* signal = nullptr);

// Event-log entry as the logger hands it over (same layout as the logger's entry).
// The logger's event-log entry is the payload of NH_EVENT_LOG.
using NhEventLogEntry_t = spy_eventlog_entry_t;
// The logger's event-log function: called in the logging thread for every new or
// updated entry (an all-zero entry when the log was cleared). Only allocates and posts.
void nhEventLogHook(const NhEventLogEntry_t& entry);

// State for tests and the console.
bool nh_active();
uint32_t nh_event_count();
