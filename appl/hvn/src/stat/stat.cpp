// Module STAT: statistics counters, their period rows and timers, the console command
// "stat" and the STAT task. Counters are incremented from many tasks; the STAT task owns
// the period timers.
#include "stat.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "console.h"
#include "cvnstat.h"
#include "doss_task.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "spy.h"
#include "stat_console.h"
#include "stat_ddl.h"
#include "stat_lock.h"

// Counts events in a sum and a ring of history slots per registered counter. Registration files a
// counter in one of four period rows sorted by id, and statisticIncCounter adds to its sum and
// current slot. When a row's timer fires, the STAT task arms it again and calls statisticTrigger,
// which moves that row's rings on. "Statistic" guards the row arrays and timers, each counter's
// own lock guards its values, and where both are needed "Statistic" is taken first. statInit has
// to create the queue before statStart starts the task that reads it.
XqId_t stat_queue = nullptr;
StatPeriodRow_t statPeriodRows[STAT_ROWS] = {
    {nullptr, 0, "min", nullptr},
    {nullptr, 0, "hour", nullptr},
    {nullptr, 0, "day", nullptr},
    {nullptr, 0, "week", nullptr},
};

namespace {

const hvn::settings::DurationSetting kTick{"stat_tick", 60000, "statistics period tick"};

const char* const kFile = "stat.cpp";
// Row periods in stat_tick units.
constexpr int64_t kRowTicks[STAT_ROWS] = {1, 60, 1440, 10080};
// At kValuesPerLine values a line, 24 values make three lines per counter.
constexpr int kListAllMaxValues = 24;  // history values per counter when listing them all
constexpr int kValuesPerLine = 8;

int g_key = SPY_KEY_SPY;
XmId_t g_mutex = nullptr;      // "Statistic"
XmId_t g_ddl_mutex = nullptr;  // "statDDL"
std::atomic<bool> g_monitor{false};
DdlList_t g_inc{"IncId", 0, {}};
DdlList_t g_ex{"ExId ", 0, {}};
XtId_t g_task{};
struct timespec g_start;

uint32_t runtime_secs() {
  struct timespec now;
  // The monotonic clock is not moved when the wall clock is set, so slot times never jump with it.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec - g_start.tv_sec);
}
std::atomic<StatClockFn> g_clock{runtime_secs};

// Mutexes and the key exist before the first registration, whichever module comes first.
void ensure_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must be set before runtime_secs is first used, since that subtracts it; the functions that
    // read the clock therefore call ensure_ready first.
    clock_gettime(CLOCK_MONOTONIC, &g_start);
    g_key = spy_register_key("STAT", 0);
    if (XmCreatePlain("Statistic", 0, &g_mutex) != KXP_OK ||
        XmCreatePlain("statDDL", 1, &g_ddl_mutex) != KXP_OK)
      dossFatalError("statistics mutexes not created");
  });
}

// Ordered by falling result code: entry 0 belongs to -1 and entry 9 to -10. A new code needs its
// text at the matching place.
const char* const kResultTexts[] = {
    "Invalid Handle",          "Unknown error",           "Unknown error",   "Wrong time distance",
    "No free statistic entry", "Register failed",         "Invalid id name", "Invalid counter",
    "Buffer too short",        "Wrong number of records",
};

void stat_fail(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void stat_fail(int line, const char* fmt, ...) {
  // Tested first so that a switched-off level costs no formatting. Text beyond 299 characters is
  // cut off by vsnprintf.
  if (!spy_enabled(g_key, SPY_MAJOR)) return;
  char text[300];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  spy_log(g_key, SPY_MAJOR, "%s/%s(%d): %s", XtGetOwnName(), kFile, line, text);
}

// Hands the result back so that callers can log and return in one statement.
StatResult_t fail_id(int line, int32_t id, StatResult_t r) {
  stat_fail(line, "Stat-ID %d - %s", id, statResultText(r));
  return r;
}

// The handle's counter when it is valid and of the kind, else the failure (logged).
StatResult_t check(StatHandle_t h, int32_t kind, int line) {
  if (!statisticCheckHandle(h)) {
    stat_fail(line, "Hande %p - %s", static_cast<void*>(h), statResultText(STAT_INVALID_HANDLE));
    return STAT_INVALID_HANDLE;
  }
  // Kind and id are read only now, after the magic has shown that the handle points to a counter.
  if (h->kind != kind) return fail_id(line, h->id, STAT_INVALID_COUNTER);
  return STAT_OK;
}

// Stays at INT_MAX instead of overflowing, so a full counter stops rather than turning negative.
int32_t sat_inc(int32_t v) { return v < INT_MAX ? v + 1 : v; }

int64_t row_period_ms(int row) {
  // The product is 64 bits wide and is clamped because the timer takes an int. By default a week
  // is 60000 * 10080 = 604800000 ms, well inside the range; a very small tick is raised to 10 ms.
  int64_t ms = kTick.ms() * kRowTicks[row];
  return std::clamp<int64_t>(ms, 10, INT_MAX);
}

// Arms a row's timer; the caller holds "Statistic".
void start_row_timer(int row) {
  auto* t = dossAllocSig<StatPeriodTimer_t>(STAT_PERIOD_TIMER);
  // The row travels in the signal, which is how on_period_timer knows whose timer fired.
  t->row = row;
  dossStartMsgTimer(stat_queue, static_cast<int>(row_period_ms(row)), t,
                    &statPeriodRows[row].timer);
}

// Snapshot of the filled slots, newest first; the caller holds the counter's lock.
int history_locked(const StatCounter_t* c, int32_t* out, int max) {
  int n = std::min(c->filled, max);
  int slot = c->current;
  // Walks backwards from the current slot and wraps at 0. With four slots, all filled, and current
  // 1, the order is 1, 0, 3, 2.
  for (int i = 0; i < n; ++i) {
    out[i] = c->data.history[slot];
    slot = slot == 0 ? c->history_len - 1 : slot - 1;
  }
  return n;
}

void reset_sum(StatCounter_t* c) {
  std::lock_guard<std::mutex> l(c->lock);
  c->data.sum = 0;
  // Age 0 makes the next slot change in statisticTrigger count as the first one after the reset.
  // The history slots keep their values.
  c->sum_age = 0;
}

// The caller holds "Statistic", because a registration replaces and frees the array walked here.
template <class Fn>
void for_each_counter(Fn fn) {
  for (StatPeriodRow_t& r : statPeriodRows)
    for (int i = 0; i < r.count; ++i) fn(r.counters[i]);
}

// ---- console "stat" ----

const char* const kRule =
    "-----------------------------------------+----------+----------+----------+";

void list_counter(StatCounter_t* c, int max_values) {
  int32_t sum, age;
  // Allocated before the lock is taken, and large enough for any snapshot because filled never
  // exceeds history_len. Printing works on the copy, so increments wait only for the copying.
  std::unique_ptr<int32_t[]> values(new int32_t[c->history_len]);
  int n;
  {
    std::lock_guard<std::mutex> l(c->lock);
    sum = c->data.sum;
    age = c->sum_age;
    n = history_locked(c, values.get(), max_values);
  }
  std::string line(300, '\0');
  // Cuts the string to the printed length; otherwise the values would be appended behind the 300
  // zero characters.
  line.resize(snprintf(line.data(), line.size(), "%03X - %-34.34s |%10d|%10d|%4d %5s|", c->id,
                       c->name, age, sum, c->multiplier, statPeriodRows[c->row].name));
  for (int i = 0; i < n; ++i) {
    char v[16];
    snprintf(v, sizeof v, "%6d ", values[i]);
    line += v;
    if ((i + 1) % kValuesPerLine == 0) {
      console_printf("%s\r\n", line.c_str());
      char cont[80];
      // The fixed part of a counter's line is 75 characters wide as long as its fields keep their
      // widths, so the "+" stands under its last bar.
      snprintf(cont, sizeof cont, "%75s", "+");
      line = cont;
    }
  }
  // Prints the remainder only: with 10 values the loop has printed 8 and 2 are left, with 16
  // nothing is left.
  if (n % kValuesPerLine != 0) spy_log(g_key, SPY_CONSOLE, "%s", line.c_str());
}

int cmd_list(int argc, char** argv) {
  long id = 0;
  // The id is read as hexadecimal, matching the %03X in which the list shows it.
  if (argc > 2 || (argc == 2 && !stat_parse_long(argv[1], 16, &id))) {
    spy_log(g_key, SPY_CONSOLE, "stat list: invalid parameter");
    return -1;
  }
  bool all = argc == 1;
  spy_log(g_key, SPY_CONSOLE, "%40s |  Sum-Age |      Sum | Duration | Counter", "Name");
  spy_log(g_key, SPY_CONSOLE, "%s", kRule);
  {
    StatLock l(g_mutex);
    for_each_counter([&](StatCounter_t* c) {
      if (c->kind != STAT_KIND_OCCURRENCE || (!all && c->id != id)) return;
      // A single id gets its whole history, the full list only the newest values of each counter.
      list_counter(c, all ? kListAllMaxValues : c->history_len);
    });
  }
  spy_log(g_key, SPY_CONSOLE, "%s", kRule);
  return 0;
}

int cmd_on(int, char**) {
  g_monitor = true;
  console_printf("StatMon=On\n");
  return 0;
}

int cmd_off(int, char**) {
  g_monitor = false;
  console_printf("StatMon=Off\n");
  return 0;
}

int cmd_id(int argc, char** argv) {
  // The mutex passed along with the lists is the one ddlIsValueToMonitor holds while it reads
  // them.
  ddlParamListFunction(g_key, argc, argv, &g_inc, &g_ex, "    > stat id", "id", g_ddl_mutex);
  return 0;
}

const console_subcmd_t kStatCommands[] = {
    {"list [id(hex)]", "list statistic data", cmd_list},
    {"on", "Monitor On", cmd_on},
    {"off", "Monitor Off", cmd_off},
    {"id", "Select ID for Monitoring", cmd_id},
    {nullptr, nullptr, nullptr},
};

void stat_cmd(int argc, char** argv) {
  console_subcmd_command(argc, argv, kStatCommands, "Statistic commands:\n");
}

// ---- STAT task ----

void on_period_timer(const StatPeriodTimer_t& tick) {
  int row = tick.row;
  // The row comes from a message, so it is checked before it is used as an index.
  if (row < 0 || row >= STAT_ROWS) return;
  {
    StatLock l(g_mutex);
    // A tick can already lie in the queue when its timer is stopped. Without this test it would
    // arm the row again and advance the slots.
    if (!dossIsTimerSignal(&statPeriodRows[row].timer, &tick)) return;  // stale
    // Each period is measured from the moment the previous tick is handled.
    start_row_timer(row);
  }
  // The timer is running again by now, so a long walk over the counters does not push the next
  // tick back.
  statisticTrigger(row);
}

// Rows that got counters before the queue existed, or while the task was stopped,
// start their timers.
void start_row_timers() {
  // Called at task start and again on HVN_INIT; testing the handle keeps the second call from
  // arming a running row twice.
  StatLock l(g_mutex);
  for (int r = 0; r < STAT_ROWS; ++r)
    if (statPeriodRows[r].count > 0 && !statPeriodRows[r].timer) start_row_timer(r);
}

// On HVN_TERM: an armed hour or week timer would otherwise hold the timer task, and so
// the process's stop, until it expires.
void stop_row_timers() {
  StatLock l(g_mutex);
  for (StatPeriodRow_t& r : statPeriodRows)
    if (r.timer) dossStopTimer(&r.timer);  // rows without counters never armed one
}

DossAck on_init() {
  start_row_timers();
  cvnStatStart();
  return DossAck::now;
}

DossAck on_term() {
  stop_row_timers();
  return DossAck::now;
}

const DossTaskRow kRows[] = {
    dossRow<on_init>(HVN_INIT).say("                         received HVN_INIT signal"),
    dossRow<on_term>(HVN_TERM).say("                         received HVN_TERM signal"),
    // A tick too short to name its row is dropped without a line.
    dossRow<on_period_timer>(STAT_PERIOD_TIMER),
};
// Key and queue are given by address because both get their values at run time, after this table
// is set up.
const DossTask kTask = {
    .key = &g_key,
    .queue = &stat_queue,
    .rows = kRows,
    .unknown = {SPY_MINOR, "                  unknown signal received: 0x%08x"},
    .name = "STAT",
    .init_answer = {SPY_NORMAL, "                         sending %s signal to %s"},
    .term_answer = {SPY_NORMAL, "                         sending %s signal to %s"},
    .answer_in_received = true,
};

void stat_task(void*) {
  // Counters registered before the task ran start ticking here, without waiting for HVN_INIT.
  start_row_timers();
  dossTaskRun(kTask);
}

}  // namespace

const char* statResultText(int result) {
  // Both bounds are negative, -10 being the lower. Code -5 gives index 4, "No free statistic
  // entry"; 0 or 2 falls through to the last line.
  if (result >= STAT_WRONG_NUMBER_OF_RECORDS && result <= STAT_INVALID_HANDLE)
    return kResultTexts[-result - 1];
  return result == STAT_OK ? "Success" : "Unknown error";
}

XmId_t statMutex() {
  // Other modules may ask for the mutex before statInit has run.
  ensure_ready();
  return g_mutex;
}

// A null function brings the built-in clock back.
void statisticSetClock(StatClockFn fn) { g_clock = fn ? fn : runtime_secs; }

uint32_t statisticNow() {
  ensure_ready();
  return g_clock.load()();
}

StatResult_t statisticRegisterCounter(int32_t id, const char* name, int32_t history_len,
                                      int32_t row, int32_t multiplier, StatHandle_t* handle) {
  ensure_ready();
  // Cleared first, so the caller holds null after every failure. Without a handle pointer the
  // counter is still registered and can be found by its id.
  if (handle) *handle = nullptr;
  if (row < 0 || row >= STAT_ROWS) return fail_id(__LINE__, id, STAT_WRONG_TIME_DISTANCE);
  {
    // An early refusal that saves the allocations. The lock is released afterwards, so the limit
    // is tested again before the counter is inserted.
    StatLock l(g_mutex);
    if (statPeriodRows[row].count >= STAT_MAX_PER_ROW)
      return fail_id(__LINE__, id, STAT_NO_FREE_ENTRY);
  }
  // A negative length or multiplier is refused like zero: no slot could hold it.
  if (history_len <= 0) return fail_id(__LINE__, id, STAT_WRONG_NUMBER_OF_RECORDS);
  if (multiplier <= 0) return fail_id(__LINE__, id, STAT_WRONG_TIME_DISTANCE);
  if (!name) return fail_id(__LINE__, id, STAT_INVALID_ID_NAME);

  void* mem = dossMallocInit(sizeof(StatCounter_t), 0);
  // Placement new sets the member defaults and constructs the mutex in the raw block, which is why
  // the failure path below calls the destructor by hand before freeing it.
  auto* c = new (mem) StatCounter_t;
  size_t nlen = strlen(name) + 1;
  c->name = static_cast<char*>(dossMalloc(nlen));
  // The name is copied, so the caller's string need not outlive the call.
  memcpy(c->name, name, nlen);
  // Zeroed because slot 0 counts at once: filled starts at 1 and current at 0.
  c->data.history = static_cast<int32_t*>(dossMallocInit(sizeof(int32_t) * history_len, 0));
  c->history_len = history_len;
  c->multiplier = multiplier;
  c->id = id;
  c->row = row;
  c->slot_time = g_clock.load()();

  {
    StatLock l(g_mutex);
    StatPeriodRow_t& r = statPeriodRows[row];
    if (r.count >= STAT_MAX_PER_ROW) {  // filled up meanwhile by another task
      dossFreeMem(c->data.history);
      dossFreeMem(c->name);
      c->~StatCounter_t();
      dossFreeMem(mem);
      return fail_id(__LINE__, id, STAT_NO_FREE_ENTRY);
    }
    // The array grows by one on each registration. It may be swapped and the old one freed because
    // its readers hold "Statistic" too.
    auto** grown = static_cast<StatCounter_t**>(dossMalloc(sizeof(StatCounter_t*) * (r.count + 1)));
    StatCounter_t** end = r.counters + r.count;
    // Finds the place behind equal ids, which keeps the row sorted. Adding 5 to 3, 5, 9 gives
    // position 2 and the row 3, 5, 5, 9. A duplicate id is logged but still registered as a
    // counter of its own.
    StatCounter_t** at = std::upper_bound(
        r.counters, end, id, [](int32_t v, const StatCounter_t* e) { return v < e->id; });
    if (at != r.counters && (*(at - 1))->id == id)
      stat_fail(__LINE__, "Stat-ID %d - Already registered", id);
    size_t before = at - r.counters;
    std::copy(r.counters, at, grown);
    grown[before] = c;
    std::copy(at, end, grown + before + 1);
    dossFreeMem(r.counters);
    r.counters = grown;
    ++r.count;
    // Only a row's first counter arms the timer. If the queue does not exist yet, start_row_timers
    // does it once the task runs.
    if (r.count == 1 && stat_queue && !r.timer) start_row_timer(row);
  }
  if (handle) *handle = c;
  return STAT_OK;
}

StatHandle_t statisticCheckHandle(StatHandle_t handle) {
  // The magic is read through the pointer, so a handle must be null or point to readable memory.
  return handle && handle->magic == STAT_MAGIC ? handle : nullptr;
}

StatResult_t statisticIncCounter(StatHandle_t handle) {
  StatResult_t r = check(handle, STAT_KIND_OCCURRENCE, __LINE__);
  if (r != STAT_OK) return r;
  int32_t sum;
  {
    // Sum and slot change under one lock, so a tick or reset falls either before or after the
    // whole event. The new sum is copied out for the monitor line, which is written after the lock
    // is released.
    std::lock_guard<std::mutex> l(handle->lock);
    sum = handle->data.sum = sat_inc(handle->data.sum);
    int32_t& slot = handle->data.history[handle->current];
    slot = sat_inc(slot);
  }
  // Relaxed order is enough because the flag guards no other data. The filter and its mutex are
  // touched only while monitoring is on.
  if (g_monitor.load(std::memory_order_relaxed) && ddlIsValueToMonitor(handle->id))
    spy_log(g_key, SPY_CONSOLE, "%03X - %-34s new(%d) sum(%d)", handle->id, handle->name, 1, sum);
  return STAT_OK;
}

StatResult_t statisticGetCounter(StatHandle_t handle, void* buffer, int32_t len) {
  StatResult_t r = check(handle, STAT_KIND_OCCURRENCE, __LINE__);
  if (r != STAT_OK) return r;
  if (!buffer || len < static_cast<int32_t>(sizeof(int32_t)))
    return fail_id(__LINE__, handle->id, STAT_BUFFER_TOO_SHORT);
  int32_t sum;
  {
    std::lock_guard<std::mutex> l(handle->lock);
    sum = handle->data.sum;
  }
  // Copied bytewise because the caller's buffer need not be aligned for an int32_t.
  memcpy(buffer, &sum, sizeof sum);
  return STAT_OK;
}

StatResult_t statisticResetSumCounter(StatHandle_t handle) {
  StatResult_t r = check(handle, STAT_KIND_OCCURRENCE, __LINE__);
  if (r != STAT_OK) return r;
  reset_sum(handle);
  return STAT_OK;
}

int statisticHistory(StatHandle_t handle, int32_t* out, int max) {
  // Unlike the calls that use check(), a bad handle or kind gives 0 values without a log line.
  if (!statisticCheckHandle(handle) || handle->kind != STAT_KIND_OCCURRENCE || !out) return 0;
  std::lock_guard<std::mutex> l(handle->lock);
  return history_locked(handle, out, max);
}

void statisticTrigger(int row) {
  if (row < 0 || row >= STAT_ROWS) return;
  ensure_ready();
  uint32_t now = g_clock.load()();
  StatLock l(g_mutex);
  StatPeriodRow_t& r = statPeriodRows[row];
  for (int i = 0; i < r.count; ++i) {
    StatCounter_t* c = r.counters[i];
    std::lock_guard<std::mutex> cl(c->lock);
    // With multiplier 5, four ticks only count up and the fifth opens a new slot.
    if (++c->ticks < c->multiplier) continue;
    // With three slots, current goes 1, 2, 0 and filled 2, 3, 3: once the ring is full, the oldest
    // slot is reused. With a single slot current stays 0, and the finished count is cleared below.
    c->current = c->current + 1 >= c->history_len ? 0 : c->current + 1;
    if (c->current >= c->filled) c->filled = std::min(c->filled + 1, c->history_len);
    // This is the first slot completed since registration or the last reset of the sum. Its real
    // length in seconds is kept, measured from the start of the slot.
    if (c->sum_age == 0) {
      c->first_slot_secs = static_cast<int32_t>(now - c->slot_time);
      c->sum_age = 1;
    } else {
      c->sum_age = sat_inc(c->sum_age);
    }
    // The slot just entered may still hold the oldest period's count, so it is zeroed before
    // increments reach it.
    c->data.history[c->current] = 0;
    c->ticks = 0;
    c->slot_time = now;
  }
}

bool statMonitorOn() { return g_monitor.load(); }

bool ddlIsValueToMonitor(uint32_t id) {
  // The mutex handle is null until this has run.
  ensure_ready();
  StatLock l(g_ddl_mutex);
  return ddlIsValueInFilter(&g_inc, &g_ex, id);
}

void statVniResetCounter(int32_t id) {
  StatLock l(statMutex());
  for (StatPeriodRow_t& r : statPeriodRows) {
    for (int i = 0; i < r.count; ++i) {
      if (id != -1 && r.counters[i]->id != id) continue;
      reset_sum(r.counters[i]);
      if (id != -1) break;  // the first counter with that id in each row
    }
  }
}

StatHandle_t statVniGetCounterByElement(int32_t id, int32_t kind) {
  StatLock l(statMutex());
  // Rows are searched from minute to week, so for an id registered in several rows the one with
  // the shortest period is returned.
  for (StatPeriodRow_t& r : statPeriodRows)
    for (int i = 0; i < r.count; ++i)
      if (r.counters[i]->id == id && r.counters[i]->kind == kind) return r.counters[i];
  return nullptr;
}

void statVniForAllElements(StatElementFn fn, void* user, int32_t kind) {
  if (!fn) return;
  // Held while fn runs, so the callback should be short. The mutex is recursive, so fn may call
  // other functions here that take it; the counter's own lock is already released by then.
  StatLock l(statMutex());
  for_each_counter([&](StatCounter_t* c) {
    if (c->kind != kind || !c->name) return;
    int32_t sum;
    {
      std::lock_guard<std::mutex> cl(c->lock);
      sum = kind == STAT_KIND_OCCURRENCE ? c->data.sum : -1;
    }
    fn(user, c->id, kind == STAT_KIND_OCCURRENCE ? "occurrence" : "minmax", c->name,
       statPeriodRows[c->row].name, c->multiplier, c->history_len, sum, nullptr, 0);
  });
}

StatResult_t statVniForAllOccurrenceRecords(StatRecordFn fn, void* user, StatHandle_t counter,
                                            int32_t, int32_t first, int32_t count) {
  StatResult_t r = check(counter, STAT_KIND_OCCURRENCE, __LINE__);
  if (r != STAT_OK) return r;
  if (!fn || first < 0) return STAT_OK;
  // The values are copied under both locks and passed to fn after their release, so a slow
  // callback holds up neither ticks nor increments.
  std::unique_ptr<int32_t[]> values(new int32_t[counter->history_len]);
  int n;
  {
    StatLock l(statMutex());
    std::lock_guard<std::mutex> cl(counter->lock);
    if (counter->filled < first) return STAT_OK;
    n = history_locked(counter, values.get(), counter->history_len);
  }
  // A count of 0 means up to the oldest value. With first 2, count 3 and ten values, indexes 2, 3
  // and 4 are passed. The sum is formed in 64 bits so that a large count cannot overflow.
  int last = count == 0 ? n : static_cast<int>(std::min<int64_t>(n, int64_t{first} + count));
  for (int i = first; i < last; ++i) fn(user, values[i]);
  return STAT_OK;
}

StatResult_t statVniForAllMinMaxRecords(StatRecordFn, void*, StatHandle_t counter, int32_t, int32_t,
                                        int32_t) {
  // No min/max counter can be registered, so every valid handle is the wrong kind.
  return check(counter, STAT_KIND_MINMAX, __LINE__);
}

void statInit() {
  // Comes first because the queue is created with g_key. Once the queue exists, a registration can
  // arm its row's timer itself, even before the task runs.
  ensure_ready();
  (void)XqCreateNamed("STAT", 0, &stat_queue, g_key);
  console_register_cmd("stat", stat_cmd, "Statistic");
  cvnStatInit();
}

void statStart() {
  (void)XtCreateNamed("STAT", 30, stat_task, nullptr, &g_task, g_key);
}
