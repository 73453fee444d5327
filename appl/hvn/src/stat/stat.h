// Module STAT: named event counters for the whole process. A module registers a counter
// once (id, name, period row, history length), keeps the handle and counts with one call.
// Each counter keeps a sum since its last reset and a ring of per-period slots; the STAT
// task advances the slots on one timer per period row.
#pragma once
#include <cstdint>
#include <mutex>

#include "doss.h"
#include "kxp.h"

extern XqId_t stat_queue;
void statInit();
void statStart();

constexpr uint32_t STAT_PERIOD_TIMER = 0xF01;
struct StatPeriodTimer_t {
  uint32_t signo;
  int32_t row;
};

enum StatResult_t : int {
  STAT_OK = 1,
  STAT_INVALID_HANDLE = -1,
  STAT_UNKNOWN_ERROR_2 = -2,
  STAT_UNKNOWN_ERROR_3 = -3,
  STAT_WRONG_TIME_DISTANCE = -4,
  STAT_NO_FREE_ENTRY = -5,
  STAT_REGISTER_FAILED = -6,
  STAT_INVALID_ID_NAME = -7,
  STAT_INVALID_COUNTER = -8,
  STAT_BUFFER_TOO_SHORT = -9,
  STAT_WRONG_NUMBER_OF_RECORDS = -10,
};
const char* statResultText(int result);

// Period rows: "min", "hour", "day", "week"; the row period is a multiple of the
// stat_tick duration (60000 ms by default): 1, 60, 1440 and 10080 ticks.
enum StatRow : int { STAT_ROW_MIN = 0, STAT_ROW_HOUR, STAT_ROW_DAY, STAT_ROW_WEEK, STAT_ROWS };
constexpr int STAT_MAX_PER_ROW = 10000;
// Kind 2 (min/max) exists in the record layout but is never created.
enum StatKind : int32_t { STAT_KIND_OCCURRENCE = 1, STAT_KIND_MINMAX = 2 };
constexpr uint32_t STAT_MAGIC = 0xEF000178;

struct StatOccurrence_t {
  int32_t sum;
  int32_t* history;  // history_len slots
};

// One counter, on the guarded heap; its address is the handle. The slot fields change
// under `lock`, which increments and the period tick both take, so no count is lost.
struct StatCounter_t {
  uint32_t magic = STAT_MAGIC;
  int32_t id = 0;
  char* name = nullptr;
  int32_t multiplier = 1;  // period ticks per history slot
  int32_t kind = STAT_KIND_OCCURRENCE;
  StatOccurrence_t data{};
  int32_t history_len = 0;
  int32_t filled = 1;      // slots holding data
  int32_t current = 0;     // slot counting now
  int32_t ticks = 0;       // period ticks elapsed in the current slot
  int32_t sum_age = 0;     // slots completed since the last reset of the sum
  uint32_t slot_time = 0;  // run time in seconds when the current slot began
  int32_t first_slot_secs = 0;
  int32_t row = 0;
  std::mutex lock;
};
using StatHandle_t = StatCounter_t*;

// Counters of one period row sorted by id; read by the web UI under statMutex().
struct StatPeriodRow_t {
  StatCounter_t** counters;
  int32_t count;
  char name[8];
  DossTimerHandle_t timer;
};
extern StatPeriodRow_t statPeriodRows[STAT_ROWS];
// The recursive mutex "Statistic": row arrays, period tick, resets and enumerations.
XmId_t statMutex();

[[nodiscard]] StatResult_t statisticRegisterCounter(int32_t id, const char* name,
                                                    int32_t history_len, int32_t row,
                                                    int32_t multiplier, StatHandle_t* handle);
StatResult_t statisticIncCounter(StatHandle_t handle);
[[nodiscard]] StatResult_t statisticGetCounter(StatHandle_t handle, void* buffer, int32_t len);
StatResult_t statisticResetSumCounter(StatHandle_t handle);
StatHandle_t statisticCheckHandle(StatHandle_t handle);
// History values, newest first (the current slot's partial count first); at most max.
int statisticHistory(StatHandle_t handle, int32_t* out, int max);
// One period tick of a row (run by the STAT task when the row's timer fires).
void statisticTrigger(int row);
// Run time in seconds that slot times are taken from; tests put in a fake clock.
using StatClockFn = uint32_t (*)();
void statisticSetClock(StatClockFn fn);
// Run time in seconds on that clock: how long the running slot has lasted is this minus
// `slot_time` (the doss run time starts at another moment).
uint32_t statisticNow();

// Client-interface access.
using StatElementFn = void (*)(void* user, int32_t id, const char* kind_text, const char* name,
                               const char* row_name, int32_t multiplier, int32_t history_len,
                               int32_t sum, const char* unit, int32_t boundaries);
using StatRecordFn = void (*)(void* user, int32_t value);
void statVniResetCounter(int32_t id);  // -1: every counter
StatHandle_t statVniGetCounterByElement(int32_t id, int32_t kind);
void statVniForAllElements(StatElementFn fn, void* user, int32_t kind);
StatResult_t statVniForAllOccurrenceRecords(StatRecordFn fn, void* user, StatHandle_t counter,
                                            int32_t reserved, int32_t first, int32_t count);
StatResult_t statVniForAllMinMaxRecords(StatRecordFn fn, void* user, StatHandle_t counter,
                                        int32_t reserved, int32_t first, int32_t count);

// Monitor filter: the id passes when it is in the include list, or, with an empty include
// list, when it is not in the exclude list. 0xE0000 in a list matches every id with those
// bits set.
bool ddlIsValueToMonitor(uint32_t id);
bool statMonitorOn();
