/*
 * Answers which site event type a QACL event signal belongs to, from three tables. The row table
 * is stored by name, and nh_event_types_sort must rewrite it before nh_event_type_row can look a
 * signal up by its offset. Events whose row has type 0 get their types from the range table behind
 * nh_event_in_type. The range table and the roaming flags do not depend on the sort, so those
 * questions can be asked before it has run.
 */
#include "nh_event_types.h"

#include <array>
#include <utility>

#include "qacl_names.h"
#include "spy.h"

namespace {

// One row per event signal. Surplus rows would not compile; missing ones would be zero rows
// without a name, which the sort skips.
constexpr int kRows = QACL_EVENT_COUNT;

// Stored ordered by event name; nh_event_types_sort puts it in signal order.
NhEventTypeRow g_rows[kRows] = {
    {53, 85, "QACL_ADDITIONALSETTINGSCNF_EVT"},
    {19, 85, "QACL_ADVANCEDSIPCNF_EVT"},
    {56, 7, "QACL_APPLICATIONDATACHANNELCNF_EVT"},
    {57, 7, "QACL_APPLICATIONDATACHANNEL_EV"},
    {20, 85, "QACL_BACKUPSIPCNF_EV"},
    {18, 85, "QACL_BASICSIPCNF_EV"},
    {54, 85, "QACL_CLIENTINFO_EV"},
    {0, 0, "QACL_CLOSE_EV"},
    {52, 10, "QACL_CONFERENCEROOMCNF_EV"},
    {25, 0, "QACL_CONFERENCESERVERSIPCNF_EV"},
    {9, 85, "QACL_CONFIGURLCNF_EV"},
    {15, 82, "QACL_DECTLOCATE_EV"},
    {13, 85, "QACL_DECTREGDOMAINCNF_EV"},
    {16, 82, "QACL_DECTSUBSCRIBE_EV"},
    {14, 11, "QACL_DECTSUBSCRIPTIONMODE_EV"},
    {17, 85, "QACL_DEVAUTOCREATECNF_EV"},
    {22, 85, "QACL_DTMFCNF_EV"},
    {47, 22, "QACL_EVENTFROMHVN_EV"},
    {40, 14, "QACL_FACCNF_EV"},
    {41, 14, "QACL_FACPREFIXCNF_EV"},
    {7, 86, "QACL_HEALTHSTATE_EV"},
    {55, 85, "QACL_HVNCONTROLSTATE_EV"},
    {50, 85, "QACL_JMACNF_EV"},
    {42, 85, "QACL_LDAPCNF_EV"},
    {45, 18, "QACL_MESSAGECONFIRMATION_EV"},
    {44, 19, "QACL_MESSAGEPROGRESS_EV"},
    {43, 20, "QACL_MESSAGEQUEUEEMPTY_EV"},
    {46, 21, "QACL_MESSAGESEND_EV"},
    {10, 85, "QACL_NETPARAMSCNF_EV"},
    {11, 85, "QACL_PARKCNF_EV"},
    {38, 0, "QACL_PPCNF_EV"},
    {33, 26, "QACL_PPDEVCNF_EV"},
    {34, 0, "QACL_PPDEVSUMMARY_EV"},
    {1, 27, "QACL_PPFIRMWAREUPDATECNF_EV"},
    {2, 28, "QACL_PPFIRMWAREUPDATEOVERVIEW_EV"},
    {3, 0, "QACL_PPFIRMWAREUPDATESTATUS_EV"},
    {4, 85, "QACL_PPFIRMWAREURLCNF_EV"},
    {27, 82, "QACL_PPLINK_EV"},
    {26, 85, "QACL_PPLOGINVARIANTCNF_EV"},
    {28, 82, "QACL_PPLOGIN_EV"},
    {31, 82, "QACL_PPSIPDEREGISTERED_EV"},
    {30, 82, "QACL_PPSIPREGISTERED_EV"},
    {39, 0, "QACL_PPSTATE_EV"},
    {35, 0, "QACL_PPTRANSACTION_EV"},
    {36, 71, "QACL_PPUSERCNF_EV"},
    {29, 82, "QACL_PPUSERMOVEDLOCALLY"},
    {37, 0, "QACL_PPUSERSUMMARY_EV"},
    {23, 85, "QACL_REGISTRATIONTRAFFICSHAPINGCNF_EV"},
    {48, 22, "QACL_REQUESTTOHVN_EV"},
    {49, 22, "QACL_RESPONSEFROMHVN_EV"},
    {32, 85, "QACL_RESTRICTEDSUBSCRIPTIONDURATIONCNF_EV"},
    {21, 85, "QACL_RTPCNF_EV"},
    {12, 82, "QACL_SARICNF_EV"},
    {24, 85, "QACL_SUPLSERVCNF_EV"},
    {8, 85, "QACL_SYSTEMCREDENTIALSCNF_EV"},
    {5, 85, "QACL_SYSTEMNAMECNF_EV"},
    {58, 85, "QACL_SYSTEMUPDATECNF_EV"},
    {59, 85, "QACL_SYSTEMUPDATETRIGGERCNF_EV"},
    {6, 85, "QACL_SYSVOICEBOXNUMCNF_EV"},
    {51, 85, "QACL_XMLAPPLICATIONCNF_EV"},
};

// Events of type 0 that still belong to event types (inclusive ranges of types).
struct TypeRange {
  int32_t first, last;
};
// Ranges left out of an initializer are {0, 0}; nh_event_in_type tells them from real ones by last
// > 0.
struct Membership {
  uint32_t signo;
  TypeRange ranges[3];
};
// Example: QACL_PPTRANSACTION_EVT belongs to type 41 and to 55 through 70, so type 63 matches and
// type 54 does not.
constexpr Membership kMembership[] = {
    {QACL_PPFIRMWAREUPDATESTATUS_EVT, {{29, 30}}},
    {QACL_CONFERENCESERVERSIPCNF_EVT, {{10, 10}, {85, 85}}},
    {QACL_PPDEVSUMMARY_EVT, {{34, 34}, {85, 85}}},
    {QACL_PPTRANSACTION_EVT, {{41, 41}, {55, 70}}},
    {QACL_PPUSERSUMMARY_EVT, {{72, 72}, {85, 85}}},
    {QACL_PPCNF_EVT, {{26, 26}, {71, 71}}},
    {QACL_PPSTATE_EVT, {{32, 33}, {35, 40}, {42, 54}}},
};

// Roaming events by index, made from the table before main: the sort rewrites the table on
// NH's task while producers ask from theirs.
const std::array<bool, kRows> g_roaming = [] {
  std::array<bool, kRows> roaming{};
  for (const NhEventTypeRow& r : g_rows)
    if (r.index >= 0 && r.index < kRows && r.type == QACL_EVENTTYPE_ROAMING)
      roaming[r.index] = true;
  return roaming;
}();

}  // namespace

bool nh_is_roaming_event(uint32_t signo) {
  // The range check must come first: the subtraction is unsigned and wraps for a number below the
  // first event.
  return qacl_is_event(signo) && g_roaming[signo - QACL_SIGNAL_EVT_FIRST];
}

// Puts each row straight into the slot its index names, without comparing rows. On the first run
// row 0 holds index 53 and is logged as 000-->053; on a table already in order no move is logged.
void nh_event_types_sort(int key) {
  NhEventTypeRow sorted[kRows];
  // Slots that no row claims keep this placeholder, so even a gap satisfies "row i holds index i".
  for (int i = 0; i < kRows; ++i) sorted[i] = {i, 0, nullptr, nullptr};
  bool taken[kRows] = {};
  for (int j = 0; j < kRows; ++j) {
    const NhEventTypeRow& r = g_rows[j];
    // The first row with a given index wins; later duplicates, out-of-range indexes and nameless
    // rows are left out.
    if (r.index < 0 || r.index >= kRows || taken[r.index] || !r.event_name) continue;
    if (j != r.index) SPY_LOG(key, SPY_INFO, "EventTypeMapTable move %03d-->%03d", j, r.index);
    sorted[r.index] = r;
    taken[r.index] = true;
  }
  for (int i = 0; i < kRows; ++i) {
    NhEventTypeRow& r = g_rows[i];
    r = sorted[i];
    if (r.event_name) r.type_name = Qacl::event_type_enum_name(r.type);
    SPY_LOG(key, SPY_INFO, "Sorted EventTypeMapTable entry[%d]: event=%s(%d) eventType=%s(%d)", i,
            r.event_name ? r.event_name : "", r.index, r.type_name ? r.type_name : "", r.type);
  }
}

bool nh_is_qacl_event(int32_t element) { return qacl_is_event(element); }

const NhEventTypeRow* nh_event_type_row(uint32_t signo) {
  if (!qacl_is_event(signo)) return nullptr;
  const NhEventTypeRow& r = g_rows[signo - QACL_SIGNAL_EVT_FIRST];
  // Before the sort a slot usually holds another event's row, and this comparison then gives NULL
  // instead of the wrong type.
  return r.index == static_cast<int>(signo - QACL_SIGNAL_EVT_FIRST) ? &r : nullptr;
}

bool nh_event_in_type(uint32_t signo, int32_t type) {
  for (const Membership& m : kMembership) {
    if (m.signo != signo) continue;
    for (const TypeRange& r : m.ranges)
      if (r.last > 0 && type >= r.first && type <= r.last) return true;
    // A signal has one entry in the table, so the search ends here. A signal without an entry,
    // such as QACL_CLOSE_EVT, belongs to no type.
    return false;
  }
  return false;
}
