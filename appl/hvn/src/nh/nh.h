// Module NH, the notification handler: modules register by data class (component,
// group, element) and receive configuration changes, site events and event-log entries,
// either by a callback that runs on NH's task or as a copy of the signal on their queue.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxp.h"

extern XqId_t nh_queue;  // queue "NH", read only by the NH task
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
  uint32_t signo;   // NH_REGISTER / NH_DE_REGISTER when sent as a signal
  XqId_t process;   // the subscriber: key of the registration and target of copies
  int32_t comp;
  int32_t group;
  int32_t element;  // only for component 2 (QACL event signal); forced to -1 otherwise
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
void nhSendEvent(NhEvent_t* event);  // to the queue "NH"; the signal belongs to NH then
// What a store setter calls: one NH_CREATED / NH_DELETED / NH_MODIFIED of component 1
// with a copy of the record. flags may be NULL (all zero) or point to five words.
void nhNotifyChange(uint32_t signo, XqId_t origin, int32_t group, const uint32_t* flags,
                    const void* record, uint32_t length);

// Event-log entry as the logger hands it over (same layout as the logger's entry).
struct NhEventLogEntry_t {
  uint32_t id;
  int32_t level;
  uint32_t count;  // 0 = empty entry
  char time[24];
  char key[10];
  char text[802];
};
// The logger's event-log function: called in the logging thread for every new or
// updated entry (an all-zero entry when the log was cleared). Only allocates and posts.
void nhEventLogHook(const NhEventLogEntry_t& entry);

// State for tests and the console.
bool nh_active();
uint32_t nh_event_count();
