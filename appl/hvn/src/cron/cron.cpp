// Module CRON. The job list belongs to the CRON task; other tasks reach it by signal.
#include "cron.h"

#include <string.h>

#include <mutex>
#include <string>

#include "console.h"
#include "doss.h"
#include "doss_task.h"
#include "libvane.h"
#include "spy.h"

XqId_t cron_queue = nullptr;

namespace {

struct CronJob_t {
  CronAddReq_t* request;  // kept for the job's life: interval, target and stored signal
  time_t first;           // first trigger
  struct tm first_tm;     // the same in local time
  CronJob_t* next;
};

struct CronState {
  int key = -1;
  CronJob_t* jobs = nullptr;  // newest first
  CronClock_t clock = nullptr;
  DossTimerHandle_t tick = nullptr;
  XtId_t task{};
  // The list belongs to the CRON task; the lock only keeps the console's listing from
  // reading a job that the task is freeing.
  std::mutex mu;
};
CronState g_cron;

time_t now_s() { return g_cron.clock ? g_cron.clock() : time(nullptr); }

const char* stored_queue_name(const CronAddReq_t* r) {
  const char* n = r->queue ? XqGetName(r->queue) : nullptr;
  return n ? n : "???";
}

uint32_t stored_signo(const CronAddReq_t* r) { return r->signal ? dossSignalNo(r->signal) : 0; }

// "%lu hour(s)", "%lu seconds" or "%lu minute(s)".
const char* interval_text(uint32_t interval, char* buf, size_t size) {
  unsigned long i = interval;
  if (i % 3600 == 0)
    snprintf(buf, size, "%lu hour(s)", i / 3600);
  else if (i % 60 != 0)
    snprintf(buf, size, "%lu seconds", i);
  else
    snprintf(buf, size, "%lu minute(s)", i / 60);
  return buf;
}

const char* ctime_text(time_t t, char* buf) {  // buf: 26 bytes
  if (!ctime_r(&t, buf)) strlcpy(buf, "?", 26);
  return buf;
}

void free_job(CronJob_t* j) {
  dossFreeSignal(j->request->signal);
  dossFreeSignal(j->request);
  delete j;
}

// Whether job j fires at local time now (broken down in t).
bool fires(const CronJob_t* j, time_t now, const struct tm& t) {
  const struct tm& f = j->first_tm;
  uint32_t iv = j->request->interval;
  uint32_t signo = stored_signo(j->request);
  if (iv == CRON_ONCE) {
    // Fires at the first tick in or after its minute, so that a job added within its
    // own minute or a late tick does not leave it pending for ever.
    if (now / 60 < j->first / 60) return false;
    SPY_LOG(g_cron.key, SPY_NORMAL, "single trigger for SIGNO(%04X)", signo);
    return true;
  }
  if (iv == CRON_WEEKLY) {
    if (t.tm_wday != f.tm_wday || t.tm_hour != f.tm_hour || t.tm_min != f.tm_min) return false;
    SPY_LOG(g_cron.key, SPY_NORMAL, "weekly trigger for SIGNO(%04X)", signo);
    return true;
  }
  if (iv == CRON_DAILY) {
    if (t.tm_hour != f.tm_hour || t.tm_min != f.tm_min) return false;
    SPY_LOG(g_cron.key, SPY_NORMAL, "daily trigger for SIGNO(%04X)", signo);
    return true;
  }
  if (iv % 3600 == 0) {
    int n = static_cast<int>(iv / 3600);
    if ((t.tm_hour - f.tm_hour) % n != 0 || t.tm_min != f.tm_min) return false;
    SPY_LOG(g_cron.key, SPY_NORMAL, "trigger once every %d hour(s) for SIGNO(%04X)", n, signo);
    return true;
  }
  if (iv % 60 == 0) {
    int n = static_cast<int>(iv / 60);
    if ((t.tm_min - f.tm_min) % n != 0) return false;
    SPY_LOG(g_cron.key, SPY_NORMAL, "trigger once every %d minute(s) for SIGNO(%04X)", n, signo);
    return true;
  }
  // Cyclic seconds: counted from the first trigger; fires at a tick that falls in the
  // minute after a multiple of the interval has passed.
  if (now < j->first || (now - j->first) % iv >= 60) return false;
  SPY_LOG(g_cron.key, SPY_NORMAL, "trigger cyclic event every %lu seconds for SIGNO(%04X)",
          static_cast<unsigned long>(iv), signo);
  return true;
}

void arm_tick(void* sig, int base_ms) {
  time_t now = now_s();
  dossStartMsgTimer(cron_queue, base_ms - static_cast<int>(now % 60) * 1000, sig, &g_cron.tick);
}

void on_add(DossSignalOwned<CronAddReq_t> req) { cron_handle_add(req.release()); }

void on_tick(DossSignalOwned<DossSignal_t> tick) {
  cron_handle_tick(now_s());
  // Only the armed tick is re-armed; a tick sent by hand is just a check.
  if (dossIsTimerSignal(&g_cron.tick, tick.get())) arm_tick(tick.release(), 61100);
}

const DossTaskRow kRows[] = {
    dossRow<on_add>(CRON_ADD_REQ),
    dossRow<cron_handle_del>(CRON_DEL_REQ),
    dossRow<on_tick>(CRON_TICK),
};
const DossTask kTask = {
    .key = &g_cron.key,
    .queue = &cron_queue,
    .rows = kRows,
    .too_short = {SPY_MAJOR, "signal 0x%08X of %zu bytes too short, dropped"},
    .unknown = {SPY_MAJOR, "unknown sig received: 0x%08X"},
};

void cron_task(void*) {
  arm_tick(dossAllocSignalInit(sizeof(DossSignal_t), CRON_TICK, 0), 60100);
  SPY_LOG(g_cron.key, SPY_FUNC, "start cron timer every %d seconds", 60);
  dossTaskRun(kTask);
}

void cron_cmd(int, char**) {
  std::lock_guard<std::mutex> l(g_cron.mu);
  if (!g_cron.jobs) {
    spy_log(g_cron.key, SPY_CONSOLE, "no cron jobs pending");
    return;
  }
  spy_log(g_cron.key, SPY_CONSOLE, " signal   | to       | when                 | interval");
  spy_log(g_cron.key, SPY_CONSOLE, "%s", std::string(62, '-').c_str());
  for (const CronJob_t* j = g_cron.jobs; j; j = j->next) {
    char line[160], when[26], iv[40];
    snprintf(line, sizeof line, " %08X | %-8s | %.20s | %s", stored_signo(j->request),
             stored_queue_name(j->request), ctime_text(j->first, when),
             interval_text(j->request->interval, iv, sizeof iv));
    spy_log(g_cron.key, SPY_CONSOLE, "%s ", line);
  }
}

}  // namespace

void cron_set_clock(CronClock_t clock) { g_cron.clock = clock; }

void cron_handle_add(CronAddReq_t* req) {
  struct tm t {};
  t.tm_year = req->year - 1900;
  t.tm_mon = req->month - 1;
  t.tm_mday = req->day;
  t.tm_hour = req->hour;
  t.tm_min = req->minute;
  t.tm_sec = req->second;
  t.tm_isdst = -1;  // daylight saving as the C library decides
  time_t when = mktime(&t);
  time_t now = now_s();
  if (when == static_cast<time_t>(-1) || !req->signal) {
    SPY_LOG(g_cron.key, SPY_MINOR, "add request with invalid time or no signal dropped");
    if (req->signal) dossFreeSignal(req->signal);
    dossFreeSignal(req);
    return;
  }
  if (when < now) {
    if (req->interval == 0) {
      SPY_LOG(g_cron.key, SPY_MINOR, "add request in the past but no interval given");
      dossFreeSignal(req->signal);
      dossFreeSignal(req);
      return;
    }
    // The first trigger at or after now, in whole intervals from the time given.
    time_t steps = (now - when + req->interval - 1) / req->interval;
    when += steps * req->interval;
  }
  if (spy_enabled(g_cron.key, SPY_NORMAL)) {
    char ct[26], iv[40];
    spy_log(g_cron.key, SPY_NORMAL, "add %X to %s at %.20s (every %s)", stored_signo(req),
            stored_queue_name(req), ctime_text(when, ct),
            interval_text(req->interval, iv, sizeof iv));
  }
  std::lock_guard<std::mutex> l(g_cron.mu);
  auto* j = new CronJob_t{req, when, {}, g_cron.jobs};
  localtime_r(&when, &j->first_tm);
  g_cron.jobs = j;
}

void cron_handle_del(const CronDelReq_t& req) {
  std::lock_guard<std::mutex> l(g_cron.mu);
  for (CronJob_t** p = &g_cron.jobs; *p; p = &(*p)->next) {
    if ((*p)->request->signal == req.signal) {
      CronJob_t* j = *p;
      SPY_LOG(g_cron.key, SPY_NORMAL, "del %X", stored_signo(j->request));
      *p = j->next;
      free_job(j);
      return;
    }
  }
  // The pointer names no job: it is not read, it may be stale.
  SPY_LOG(g_cron.key, SPY_NORMAL, "del %p: no such job", req.signal);
}

void cron_handle_tick(time_t now) {
  struct tm t;
  localtime_r(&now, &t);
  if (spy_enabled(g_cron.key, SPY_INFO)) {
    char ct[26];
    spy_log(g_cron.key, SPY_INFO, "now: %.20s", ctime_text(now, ct));
  }
  std::lock_guard<std::mutex> l(g_cron.mu);
  for (CronJob_t** p = &g_cron.jobs; *p;) {
    CronJob_t* j = *p;
    SPY_LOG(g_cron.key, SPY_NORMAL, "%s:%d job SIGNO(%04X) every %u s", __FILE__, __LINE__,
            stored_signo(j->request), j->request->interval);
    if (fires(j, now, t)) {
      dossSendSignal(j->request->queue, dossCopySignal(j->request->signal));
      if (j->request->interval == CRON_ONCE) {
        *p = j->next;
        free_job(j);
        continue;
      }
    }
    p = &j->next;
  }
}

size_t cron_job_count() {
  std::lock_guard<std::mutex> l(g_cron.mu);
  size_t n = 0;
  for (const CronJob_t* j = g_cron.jobs; j; j = j->next) ++n;
  return n;
}

void cron_clear_jobs() {
  std::lock_guard<std::mutex> l(g_cron.mu);
  while (CronJob_t* j = g_cron.jobs) {
    g_cron.jobs = j->next;
    free_job(j);
  }
}

void cronAddJob(XqId_t queue, void* signal, time_t when, uint32_t interval) {
  struct tm t;
  localtime_r(&when, &t);
  auto* r = dossAllocSig<CronAddReq_t>(CRON_ADD_REQ);
  r->year = static_cast<uint16_t>(t.tm_year + 1900);
  r->month = static_cast<uint16_t>(t.tm_mon + 1);
  r->day = static_cast<uint16_t>(t.tm_mday);
  r->hour = static_cast<uint16_t>(t.tm_hour);
  r->minute = static_cast<uint16_t>(t.tm_min);
  r->second = static_cast<uint16_t>(t.tm_sec);
  r->interval = interval;
  r->queue = queue;
  r->signal = signal;
  dossSendSignal(cron_queue, r);
}

void cronInit() {
  g_cron.key = spy_register_key("CRON", 3);
  (void)XqCreateNamed("CRON", 0, &cron_queue, g_cron.key);
}

void cronStart() {
  (void)XtCreateNamed("CRON", 30, cron_task, nullptr, &g_cron.task, g_cron.key);
  console_register_cmd("cron", cron_cmd, "display pending cron jobs");
}
