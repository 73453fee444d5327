// Module CRON, the job scheduler: sends stored signals at local wall-clock times, once
// or every so many minutes, hours, days or weeks, with a resolution of one minute. Not
// supervised: its task runs from cronStart on.
#pragma once
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "kxp.h"

extern XqId_t cron_queue;  // queue "CRON", read only by the CRON task
void cronInit();
void cronStart();

enum CronSignal : uint32_t {
  CRON_ADD_REQ = 0x1101,  // CronAddReq_t
  CRON_DEL_REQ = 0x1102,  // CronDelReq_t
  CRON_TICK = 0x1103,     // CRON's own minute timer
};

constexpr uint32_t CRON_ONCE = 0;
constexpr uint32_t CRON_WEEKLY = 604800;
constexpr uint32_t CRON_DAILY = 86400;

// Local date and time of the first trigger; the interval in seconds (0 = once).
struct CronAddReq_t {
  uint32_t signo;
  uint16_t year;
  uint16_t month;  // 1..12
  uint16_t unused1;
  uint16_t day;  // 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t unused2;
  uint32_t interval;
  XqId_t queue;  // target of the copies
  void* signal;  // copied at each trigger; belongs to CRON from the request on
};

struct CronDelReq_t {
  uint32_t signo;
  void* signal;  // the stored signal of the job to remove, as its CRON_ADD_REQ carried it
};

// Builds and posts a CRON_ADD_REQ for the local time `when` (seconds since the epoch);
// CRON owns `signal` from here on.
void cronAddJob(XqId_t queue, void* signal, time_t when, uint32_t interval);

// Wall clock of the scheduler (seconds since the epoch); tests install a fake one.
using CronClock_t = time_t (*)();
void cron_set_clock(CronClock_t clock);  // NULL restores time()

// The scheduler's steps, as the CRON task runs them (exposed for tests; the job list
// belongs to whoever calls them, normally the CRON task).
void cron_handle_add(CronAddReq_t* req);  // takes the request
void cron_handle_del(const CronDelReq_t& req);
void cron_handle_tick(time_t now);
size_t cron_job_count();
void cron_clear_jobs();
