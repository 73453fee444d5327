// Web-socket requests of the event log (getEvL, delEvL), the statistic counters (getStC,
// delStC) and the health state (getHSt), over the objects "evl", "tco" and "hst". Under the
// web mutex; the counters are walked under the statistics mutex, taken after it.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "qcnf_health.h"
#include "spy.h"
#include "stat.h"
#include "stat_lock.h"

namespace {

// Offset and size come from the struct, but the WsType is given by hand, so it must be changed
// together with the field's C type. Macro arguments are substituted in one step, which is why a
// field that is itself called "key" can be passed as f without being replaced by the first
// argument.
#define EVL_MEMBER(key, type, f)                                                      \
  {                                                                                   \
    key, type, offsetof(spy_eventlog_entry_t, f), sizeof(spy_eventlog_entry_t::f), 0, \
        WsRule::kShown, nullptr, 0, nullptr, false                                    \
  }
#define TCO_MEMBER(key, type, f)                                                                  \
  {                                                                                               \
    key, type, offsetof(WsStatRecord, f), sizeof(WsStatRecord::f), 0, WsRule::kShown, nullptr, 0, \
        nullptr, false                                                                            \
  }
// The record holds a number and the browser gets a name: names is searched by value, and fallback
// stands for a value the table lacks.
#define HST_ENUM(key, f, names, fallback)                                         \
  {                                                                               \
    key, WsType::kEnum, offsetof(WsHealthRecord, f), 0, 0, WsRule::kShown, names, \
        std::size(names), fallback, false                                         \
  }

constexpr WsEnumName kEntity[] = {{"CVN connections", QCNF_ENTITY_CVN_CONNECT}};
constexpr WsEnumName kSeverity[] = {
    {"hSi", 1}, {"hSw", QCNF_HEALTH_SEVERITY_WARNING}, {"hSE", QCNF_HEALTH_SEVERITY_ERROR}};
// Reason 0 has its own row, so an entity without a reason does not get the fallback text of an
// unknown one.
constexpr WsEnumName kReason[] = {{"", 0},
                                  {"CVN not connected", QCNF_HEALTH_REASON_CVN_NOT_CONNECTED}};

// The statistics page's names of the period rows, in row order.
constexpr const char* kPeriods[STAT_ROWS] = {"minute", "hour", "day", "week"};

}  // namespace

// In the order written.
const WsMember wsEvlMembers[] = {
    EVL_MEMBER("idx", WsType::kId, id),     EVL_MEMBER("ect", WsType::kU32, count),
    EVL_MEMBER("elv", WsType::kI32, level), EVL_MEMBER("etm", WsType::kText, time),
    EVL_MEMBER("enm", WsType::kText, key),  EVL_MEMBER("ems", WsType::kText, text),
};
const size_t wsEvlMemberCount = std::size(wsEvlMembers);

// counter_object fills only part of these members; the others go out with the values a new
// WsStatRecord starts with.
const WsMember wsTcoMembers[] = {
    TCO_MEMBER("idx", WsType::kId, idx),         TCO_MEMBER("tOi", WsType::kI32, origin),
    TCO_MEMBER("tTy", WsType::kText, type),      TCO_MEMBER("tNm", WsType::kText, name),
    TCO_MEMBER("tRe", WsType::kText, period),    TCO_MEMBER("tDu", WsType::kI32, multiplier),
    TCO_MEMBER("tRm", WsType::kI32, historyLen), TCO_MEMBER("tRc", WsType::kI32, filled),
    TCO_MEMBER("tUn", WsType::kText, unit),      TCO_MEMBER("tNu", WsType::kI32, unitNumber),
    TCO_MEMBER("tGr", WsType::kText, group),     TCO_MEMBER("tSu", WsType::kI32, sum),
    TCO_MEMBER("tAg", WsType::kI32, sumAge),     TCO_MEMBER("tTc", WsType::kU32, slotSecs),
    TCO_MEMBER("tTo", WsType::kI32, firstSlot),  TCO_MEMBER("tMi", WsType::kI32, min),
    TCO_MEMBER("tMa", WsType::kI32, max),        TCO_MEMBER("tOc", WsType::kI32, occurrences),
    TCO_MEMBER("tUs", WsType::kList, units),     TCO_MEMBER("tVa", WsType::kList, values),
};
const size_t wsTcoMemberCount = std::size(wsTcoMembers);

const WsMember wsHstMembers[] = {
    {"idx", WsType::kId, offsetof(WsHealthRecord, index), 0, 0, WsRule::kShown, nullptr, 0, nullptr,
     false},
    HST_ENUM("hNm", index, kEntity, "Unknown health state!"),
    // Any other severity reads as clear.
    HST_ENUM("hSv", severity, kSeverity, "hSc"),
    HST_ENUM("hRs", reason, kReason, "Unknown health state reason"),
};
const size_t wsHstMemberCount = std::size(wsHstMembers);

// Returns the offset in text just behind the first ": " that follows the key, or 0 when there is
// none, so the whole line is kept. For "t: appweb key: text" the search starts at 10, finds the
// colon at 13 and gives 15.
size_t ws_event_log_message_start(const char* text) {
  // A line logged with the task's name starts with "t: <task> " before the key.
  size_t from = 0;
  // The prefix holds a ": " of its own at offset 1; without this skip the search would stop there
  // and leave task name and key in the message.
  if (strncmp(text, "t: ", 3) == 0) {
    from = 3 + strcspn(text + 3, " ");
    from += strspn(text + from, " ");
  }
  const char* colon = strstr(text + from, ": ");
  // The search began at text + from, but the difference is taken from text, so the result counts
  // from the start of the line.
  return colon ? static_cast<size_t>(colon - text) + 2 : 0;
}

void encode_event_log_data(json_t* object, const spy_eventlog_entry_t* entry) {
  SPY_LOG(appweb_key(), SPY_FUNC, "encode_event_log_data");
  if (!object || !entry) return;
  // The key is cut off in a copy, since the caller's entry is const and must stay as it is.
  spy_eventlog_entry_t e = *entry;
  // The string calls below need a terminator within the array, even when the text fills it.
  e.text[sizeof e.text - 1] = '\0';
  const size_t start = ws_event_log_message_start(e.text);
  // Source and target overlap, hence memmove; the extra byte carries the terminator along.
  memmove(e.text, e.text + start, strlen(e.text + start) + 1);
  ws_encode_members(object, &e, wsEvlMembers, wsEvlMemberCount);
}

void encode_stat_counter_data(json_t* object, const WsStatRecord& record) {
  ws_encode_members(object, &record, wsTcoMembers, wsTcoMemberCount);
}

// The index serves twice, as the position in the state's entity array and as the value that
// kEntity turns into a name. An index outside the array is still encoded, with severity and reason
// 0.
void encode_health_state_data(json_t* object, const QcnfHealthState_t* state, int32_t index) {
  SPY_LOG(appweb_key(), SPY_FUNC, "encode_health_state_data");
  if (!object || !state) return;
  WsHealthRecord r{index, 0, 0};
  if (index >= 0 && index < QCNF_HEALTH_ENTITIES) {
    r.severity = state->entity[index].severity;
    r.reason = state->entity[index].reason;
  }
  ws_encode_members(object, &r, wsHstMembers, wsHstMemberCount);
}

int handleGetEventLogReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetEventLogReq");
  if (!ws_list_count_ok(c)) return RV_NOT_FOUND;
  // The whole log is read into one heap buffer, which is freed on every return path.
  std::unique_ptr<spy_eventlog_entry_t[]> entries(new (std::nothrow)
                                                      spy_eventlog_entry_t[SPY_EVENTLOG_SIZE]);
  if (!entries) {
    SPY_LOG(appweb_key(), SPY_MAJOR, "Out of memory!");
    return RV_NOT_FOUND;
  }
  const int n = spy_eventlog_read(0, entries.get(), SPY_EVENTLOG_SIZE, nullptr);
  // The browser asks from 0 and gets every entry from idx on; "cnt" does not cut the list.
  json_t* list = json_array();
  // A negative idx starts at the first entry. With 5 entries and idx 3 the answer lists two, while
  // "total" stays 5.
  for (int i = std::max(c.idx, 0); i < n; ++i) {
    json_t* o = json_object();
    encode_event_log_data(o, &entries[static_cast<size_t>(i)]);
    json_array_append_new(list, o);
  }
  json_object_set_new(c.answer, "evls", list);
  json_object_set_new(c.answer, "total", json_integer(n));
  return RV_OK;
}

int handleDelEventLogsReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleDelEventLogsReq");
  // Allocated before the clear, so that the log is not emptied when the answer's list cannot be
  // made.
  json_t* empty = json_array();
  if (!empty) {
    SPY_LOG(appweb_key(), SPY_MAJOR, "Out of memory!");
    return RV_OK;
  }
  spy_eventlog_clear();
  json_object_set_new(c.answer, "evls", empty);
  return RV_OK;
}

namespace {

// The object of one counter; the caller holds "Statistic", so its slots stay where they are.
json_t* counter_object(StatCounter_t* counter, int32_t running, uint32_t now) {
  WsStatRecord r;
  r.idx = running;
  snprintf(r.name, sizeof r.name, "%s", counter->name ? counter->name : "");
  // The row indexes kPeriods directly, so it must lie in 0 to STAT_ROWS - 1.
  snprintf(r.period, sizeof r.period, "%s", kPeriods[counter->row]);
  r.multiplier = counter->multiplier;
  r.historyLen = counter->history_len;
  // A negative length would turn into a huge size in the cast, so it is raised to 0 first.
  std::vector<int32_t> values(static_cast<size_t>(std::max(counter->history_len, 0)));
  const int n = statisticHistory(counter, values.data(), counter->history_len);
  // Newest first from the store; the page wants the oldest first, the running slot last.
  std::reverse(values.begin(), values.begin() + n);
  r.filled = n;
  // The record only points into the local vector, which therefore has to live until the encoding
  // below is done.
  r.values = {values.data(), static_cast<size_t>(n)};
  {
    // The counter's own lock is taken inside "Statistic", and any other code that needs both must
    // keep that order. One hold covers the four values, so they belong to the same moment, and it
    // ends before the JSON is built.
    std::lock_guard<std::mutex> l(counter->lock);
    r.sum = counter->data.sum;
    r.sumAge = counter->sum_age;
    r.slotSecs = now - counter->slot_time;
    r.firstSlot = counter->first_slot_secs;
  }
  json_t* o = json_object();
  encode_stat_counter_data(o, r);
  return o;
}

}  // namespace

int handleGetStatCounterReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetStatCounterReq");
  if (!ws_list_count_ok(c)) return RV_NOT_FOUND;
  StatLock lock(statMutex());
  // Read once, so that the slot ages of all listed counters refer to the same moment.
  const uint32_t now = statisticNow();
  int result = RV_NOT_FOUND;
  int32_t listed = 0, running = 0;
  json_t* list = json_array();
  for (int row = 0; row < STAT_ROWS; ++row) {
    const StatPeriodRow_t& r = statPeriodRows[row];
    for (int i = 0; i < r.count; ++i) {
      StatCounter_t* counter = statisticCheckHandle(r.counters[i]);
      // Empty handles and other kinds are skipped before counting, so the running numbers have no
      // gaps.
      if (!counter || counter->kind != STAT_KIND_OCCURRENCE) continue;
      ++running;
      // The walk goes on after the page is full because running must reach the full total. With 5
      // matching counters, idx 3 and cnt 2, numbers 3 and 4 are listed and "total" is 5. Numbers
      // start at 1, so idx 0 and 1 both begin at the first counter.
      if (running < c.idx || listed >= c.cnt) continue;
      json_array_append_new(list, counter_object(counter, running, now));
      ++listed;
      result = RV_OK;
    }
  }
  // A page past the last counter still gets an empty "tcos", but no "total", and the result stays
  // RV_NOT_FOUND.
  json_object_set_new(c.answer, "tcos", list);
  if (listed) json_object_set_new(c.answer, "total", json_integer(running));
  return result;
}

int handleDelStatCounterReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleDelStatCounterReq");
  // -1 (also for a missing "idx") resets every counter, another id the counter of that id in
  // each row; an id no counter has changes nothing.
  statVniResetCounter(c.idx);
  return RV_OK;
}

int handleGetHealthStateReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetHealthStateReq");
  if (!ws_list_count_ok(c)) return RV_NOT_FOUND;
  // Zeroed first, so the encoder never reads indeterminate values, whatever the call below fills
  // in.
  QcnfHealthState_t state{};
  qcnf_get_health_state(&state);
  // The page shows the site connections' entity only.
  json_t* list = json_array();
  json_t* o = json_object();
  encode_health_state_data(o, &state, QCNF_ENTITY_CVN_CONNECT);
  json_array_append_new(list, o);
  json_object_set_new(c.answer, "hsts", list);
  // Taken from the list itself, so it stays right if more entities are appended.
  json_object_set_new(c.answer, "total",
                      json_integer(static_cast<json_int_t>(json_array_size(list))));
  return RV_OK;
}
