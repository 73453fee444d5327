// NH's map from QACL event signals to site event types (the groups of component 2), and
// the membership of events that have no type of their own. Owned by the NH task.
#pragma once
#include <cstdint>

struct NhEventTypeRow {
  int index;               // event signal number - QACL_SIGNAL_EVT_FIRST
  int32_t type;            // site event type; 0 = none of its own
  const char* event_name;  // NULL for a row that had no entry
  const char* type_name;   // "QACL_EVENTTYPE_...", NULL with event_name
};

// Orders the table so that row i holds index i (logged at level 0 under key); run at
// every activation.
void nh_event_types_sort(int key);
// Row of a QACL event signal after the sort; NULL for another number.
const NhEventTypeRow* nh_event_type_row(uint32_t signo);
bool nh_is_qacl_event(int32_t element);
// Whether an event without a type of its own belongs to the event type `type`.
bool nh_event_in_type(uint32_t signo, int32_t type);
// Whether the QACL event signal is one of the roaming events (event type "Roaming").
bool nh_is_roaming_event(uint32_t signo);
