// Event log and statistics requests of the QAXI task.
#include "vni_logstat.h"

#include <mutex>
#include <string>

#include "doss.h"
#include "spy.h"
#include "stat.h"
#include "vni_attr.h"
#include "vni_element.h"
#include "vni_request.h"

namespace Vni {

namespace {

// Also the size of the stack array in RequestGetEventLogBuffer, whose check of "maxRecords" keeps
// the read within that array.
constexpr uint32_t kMaxLogRecords = 20;  // entries of one GetEventLogBuffer answer

bool ok(const Request& r) { return r.err_code == kNoError; }

// "elemId", "firstRecord" and "maxRecords" of the statistics requests; false on an error.
struct Range {
  uint32_t id = 0;
  uint32_t first = 0;
  uint32_t max = 0;
  bool Read(Request& r, bool paged) {
    if (!GetAttrUInt(r, id, "elemId", true)) return false;
    // Unpaged requests leave first and max at 0 and never look at the paging attributes.
    if (!paged) return true;
    (void)GetAttrUInt(r, first, "firstRecord", false);
    (void)GetAttrUInt(r, max, "maxRecords", false);
    // The two paging reads may return false merely because the attribute is absent, which leaves
    // 0; a real fault shows in the request's error code, so that decides.
    return ok(r);
  }
};

// The counter of that id and kind; nullptr (answered EInval, bad "elemId") when none.
StatHandle_t counter_of(Request& r, uint32_t id, int32_t kind) {
  StatHandle_t c = statVniGetCounterByElement(static_cast<int32_t>(id), kind);
  if (!c || c->history_len <= 0) r.Fail("invalid", EInval, "elemId", r.root);
  return c;
}

// The min/max requests: their attributes, then the search that finds no counter.
void min_max(Request& r, bool paged) {
  Range range;
  if (!range.Read(r, paged)) return;
  (void)counter_of(r, range.id, STAT_KIND_MINMAX);
}

// Callback of statVniForAllElements: user is the answer node, and each call appends one
// "sysStatName" to it.
void add_element(void* user, int32_t id, const char* kind_text, const char* name,
                 const char* row_name, int32_t multiplier, int32_t history_len, int32_t sum,
                 const char* unit, int32_t boundaries) {
  pugi::xml_node e = static_cast<pugi::xml_node*>(user)->append_child("sysStatName");
  e.append_attribute("elemId") = id;
  e.append_attribute("type") = kind_text;
  SetAttrText(e, "name", name);
  e.append_attribute("resolution") = row_name;
  e.append_attribute("duration") = multiplier;
  e.append_attribute("numOfRecords") = history_len;
  // A negative sum leaves the attribute out, while a sum of 0 is still written.
  if (sum >= 0) e.append_attribute("sum") = sum;
  if (unit && *unit) SetAttrText(e, "unit", unit);
  if (boundaries != 0) e.append_attribute("numOfFreqDistUnits") = boundaries;
}

// Values of the history walk, joined with ",".
struct Joined {
  std::string text;
  int count = 0;
};
void join_value(void* user, int32_t value) {
  auto* j = static_cast<Joined*>(user);
  // The comma goes before each value but the first, so 3, 5, 7 becomes "3,5,7" with count 3, later
  // answered as "numOfRecords".
  if (j->count++ > 0) j->text += ',';
  j->text += std::to_string(value);
}

}  // namespace

void RequestGetEventLogBuffer(Request& r) {
  uint32_t first = 0, max = 0;
  if (!GetAttrUInt(r, first, "id", true)) return;
  // An absent "maxRecords" passes here with max still 0 and is then refused by the range check, so
  // clients must in effect send 1 to 20.
  if (!GetAttrUInt(r, max, "maxRecords", false) && !ok(r)) return;
  if (max < 1 || max > kMaxLogRecords) return r.Fail("invalid", EInval, "maxRecords", r.root);
  spy_eventlog_entry_t entries[kMaxLogRecords];
  uint32_t next = first;
  const int n = spy_eventlog_read(first, entries, static_cast<int>(max), &next);
  // A full batch returns the id to go on from, a shorter one "eof". With max 20, 20 entries give
  // "id" and 7 give "eof"; a log ending exactly on a full batch shows its end only in the next
  // answer.
  if (static_cast<uint32_t>(n) == max)
    SetAttrUnsigned(r.answer, "id", next);
  else
    r.answer.append_attribute("eof") = "true";
  for (int i = 0; i < n; ++i) AddEventLogEntry(r.answer, entries[i]);
}

void RequestDeleteEventLogBuffer(Request&) { spy_eventlog_clear(); }

void RequestGetSysStatisticConfig(Request& r) {
  for (int32_t kind : {STAT_KIND_OCCURRENCE, STAT_KIND_MINMAX})
    statVniForAllElements(add_element, &r.answer, kind);
}

void RequestGetSysStatisticOccurrence(Request& r) {
  Range range;
  if (!range.Read(r, true)) return;
  StatHandle_t c = counter_of(r, range.id, STAT_KIND_OCCURRENCE);
  if (!c) return;
  int32_t sum, age, duration, history_len = c->history_len;
  uint32_t slot_time;
  {
    // Copies the four values under one lock so that they belong together; the answer is built
    // after its release.
    std::lock_guard<std::mutex> l(c->lock);
    sum = c->data.sum;
    age = c->sum_age;
    slot_time = c->slot_time;
    duration = c->first_slot_secs;
  }
  r.answer.append_attribute("elemId") = range.id;
  r.answer.append_attribute("age") = age;
  r.answer.append_attribute("sum") = sum;
  // Record 0 is the slot still being measured, so its answer carries the seconds since that slot
  // began instead of a record number.
  if (range.first != 0)
    SetAttrUnsigned(r.answer, "firstRecord", range.first);
  else
    SetAttrUnsigned(r.answer, "currMeasuredTime", dossGetRuntimeSec() - slot_time);
  if (age <= history_len) r.answer.append_attribute("oldMeasuredTime") = duration;
  // Stays empty when the walk is skipped, giving "counter" as an empty text and "numOfRecords" 0
  // rather than an error. The cap on max keeps a value such as 4294967295 from turning negative in
  // the signed parameter.
  Joined values;
  // A first record beyond the history reads nothing (the walk takes signed slot numbers).
  if (range.first <= static_cast<uint32_t>(history_len))
    (void)statVniForAllOccurrenceRecords(
        join_value, &values, c, 0, static_cast<int32_t>(range.first),
        static_cast<int32_t>(std::min<uint32_t>(range.max, INT32_MAX)));
  r.answer.append_attribute("counter") = values.text.c_str();
  r.answer.append_attribute("numOfRecords") = values.count;
}

void RequestGetSysStatisticMinMax(Request& r) {
  char type[15];
  // A missing "type" or one over 14 characters is answered before "elemId" is read; the text
  // itself does not affect the search.
  if (!GetAttrText(r, type, sizeof type, sizeof type - 1, "type", true)) return;
  min_max(r, true);
}

void RequestGetSysStatisticMinMaxRecord(Request& r) { min_max(r, true); }

void RequestGetSysStatisticMinMaxSummary(Request& r) { min_max(r, false); }

void RequestResetSysStatistic(Request& r) {
  int32_t id = 0;
  if (GetAttrInt(r, id, "elemId", true)) statVniResetCounter(id);
}

}  // namespace Vni
