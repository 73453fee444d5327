// KXP: the operating-system layer under the runtime. Named tasks (one POSIX thread
// each), named queues carrying pointer-sized items (in memory, with a doorbell for a
// sleeping reader), mutexes,
// semaphores and the software watchdog. Every call returns a KxpResult; 0 is success.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

enum KxpResult : int {
  KXP_OK = 0,
  KXP_NOT_FOUND = 1,
  KXP_TIMEOUT = 2,
  KXP_NO_THREAD = 3,
  KXP_NO_TASK = 4,
  KXP_NO_PIPE = 5,
  KXP_QUEUE_FULL = 7,
  KXP_WAIT_FAILED = 8,
  KXP_NO_MEMORY = 9,
  KXP_FAILED = 10,
  KXP_BUSY = 11,
};
const char* kxp_result_name(int r);

// Exit statuses of kxpFatalExit (the process's exit code is the low byte).
enum KxpExitStatus : int {
  KXP_EXIT_PARTIAL_WRITE = -3,
  KXP_EXIT_PARTIAL_READ = -4,
  KXP_EXIT_QUEUE_STUCK = -5,
  KXP_EXIT_WATCHDOG = -6,
};

// Time limits in milliseconds.
constexpr int XT_FOREVER = -1;
constexpr int XT_NOWAIT = 0;

// ---- tasks ----
using XtId_t = pthread_t;
using XtEntry_t = void (*)(void* arg);
struct XtAttr_t {
  char name[17];
  uint8_t priority;     // 0 normal scheduling, 1..99 SCHED_FIFO
  uint32_t stack_size;  // accepted, not applied
};
[[nodiscard]] int XtCreate(const XtAttr_t* attr, XtEntry_t entry, void* arg, XtId_t* id);
// Another task: asks it to end (its queue waits and sleeps return) and joins it.
// 0 or the caller's own id: removes the caller from the list and ends its thread.
[[nodiscard]] int XtDelete(XtId_t id);
[[nodiscard]] int XtChangePriority(XtId_t thread, int priority);
[[nodiscard]] int XtSetPriority(XtId_t thread, int priority);
int XtSetOwnPriority(int priority);
[[nodiscard]] int XtGetIdByName(const char* name, XtId_t* id);
[[nodiscard]] int XtGetName(XtId_t thread, char* buf);  // buf of at least 17 bytes
const char* XtGetNameText(XtId_t thread);
const char* XtGetOwnName();
// Sleeps ms (-1 for ever); ends early when the process or the calling task stops.
int XtSleep(void* unused, int ms);
// Adopt the calling thread (the process's first thread) as a named task.
void kxp_adopt_thread(const char* name, uint8_t priority);
// Cooperative stop: tells every task to end (queue waits return KXP_WAIT_FAILED and
// the stop descriptor becomes readable), then joins every task but the caller.
void kxp_shutdown();
bool kxp_stopping();
// True once the calling task was asked to end (process stop or XtDelete).
bool kxp_self_stopping();
int kxp_stop_fd();  // readable once kxp_shutdown began
int kxp_task_count();
// Prints the task, queue, semaphore and mutex tables, then ends the process with the
// status (never 0: a zero status is turned into 1).
[[noreturn]] void kxpFatalExit(int status);

// Task trace filter (console "tasks filter"), read by the log call: whether a filter
// is set, and whether it lets the thread's lines through ("all" lets every one).
bool kxp_task_filter_active();
bool kxp_task_filter_all();
bool kxp_task_traced(XtId_t thread);

// Software watchdog: "WD_low" (normal scheduling) refreshes, "WD_high" (highest
// real-time priority - 1) ends the process when no refresh came within the timeout.
// Started by the first real-time XtCreate; tests may start it directly.
void kxp_watchdog_start();
// Test hook: while held, "WD_low" skips its refreshes (simulates starvation).
void kxp_watchdog_hold(bool hold);
uint32_t kxp_watchdog_refreshes();

// ---- queues ----
struct XqQueue;
using XqId_t = XqQueue*;
struct XqAttr_t {
  char name[17];
  uint32_t depth;  // 0 = no limit
};
[[nodiscard]] int XqCreate(const XqAttr_t* attr, XqId_t* queue);
[[nodiscard]] int XqPost(XqId_t queue, uintptr_t item);
// Item 0 is reserved as a wake-up and never handed out.
[[nodiscard]] int XqWait(XqId_t queue, int timeout_ms, uintptr_t* item);
int XqGetFd(XqId_t queue, int* fd);
[[nodiscard]] int XqGetIdByName(const char* name, XqId_t* queue);
[[nodiscard]] int XqFindByName(const char* name, XqId_t* queue);
const char* XqGetName(XqId_t queue);
uint32_t XqGetCount(XqId_t queue);
// Items the readers have taken since the queue was made.
uint64_t XqGetTakenCount(XqId_t queue);
uint32_t XqGetHighWater(XqId_t queue);
// Capacity of the queue, in bytes of pointer-sized items (a pipe's size in earlier builds).
[[nodiscard]] int XqSetPipeSize(XqId_t queue, int bytes);
// Processing-time supervision of the queue readers (console "queues tsvon").
void XqSetTimeSupervision(bool on);
// Counter of the processing-time class (0 <10 ms ... 8 >=2000 ms) of a queue.
uint32_t XqGetProcessingCount(XqId_t queue, int cls);
// Global counters: yield and sleep backoffs of XqPost.
uint32_t XqGetYieldCount();
uint32_t XqGetSleepCount();
constexpr uint32_t XQ_YIELD_THRESHOLD = 250;
constexpr uint32_t XQ_SLEEP_THRESHOLD = 7500;

// ---- semaphores ----
struct XsSem;
using XsId_t = XsSem*;
[[nodiscard]] int XsCreate(const char* name, int tokens, XsId_t* sem);
[[nodiscard]] int XsWait(XsId_t sem, int timeout_ms, const char* func, int line);
int XsPost(XsId_t sem, int unused, const char* func, int line);
[[nodiscard]] int XsDelete(XsId_t sem);
[[nodiscard]] int XsGetCount(XsId_t sem, int* count);

// ---- mutexes ----
struct XmMutex;
using XmId_t = XmMutex*;
// fast 1: plain (error-checking) mutex; fast 0: recursive mutex; pi: priority
// inheritance.
[[nodiscard]] int XmCreate(const char* name, int fast, XmId_t* mutex, int pi);
[[nodiscard]] int XmCreatePlain(const char* name, int fast, XmId_t* mutex);
// Priority-inheritance variant for locks shared with real-time tasks.
[[nodiscard]] int XmCreatePI(const char* name, int fast, XmId_t* mutex);
[[nodiscard]] int XmWait(XmId_t mutex, int timeout_ms, const char* func, int line);
int XmPost(XmId_t mutex, int unused, const char* func, int line);
// Lock count and total held time (ms) of a recursive mutex's statistics.
uint64_t XmGetLockCount(XmId_t mutex);
// One process-wide critical section on the plain mutex "crit".
void X_beginCriticalSection(int* status);
void X_endCriticalSection();

#define XM_WAIT(m, t) XmWait((m), (t), __func__, __LINE__)
#define XM_POST(m) XmPost((m), 0, __func__, __LINE__)
#define XS_WAIT(s, t) XsWait((s), (t), __func__, __LINE__)
#define XS_POST(s) XsPost((s), 0, __func__, __LINE__)

// Create hooks: called with (log key, object, name) after every XtCreate / XqCreate.
using XtCreateHook_t = void (*)(int key, XtId_t id, const char* name);
using XqCreateHook_t = void (*)(int key, XqId_t queue, const char* name);
void XtSetCreateHook(XtCreateHook_t hook);
void XqSetCreateHook(XqCreateHook_t hook);

// Console listings (also used by kxpFatalExit). The argument is the command's words
// after its name, as the console gives them; NULL prints the plain table.
void kxp_print_tasks(const char* filter);
void kxp_print_queues(const char* filter);
void kxp_print_mutexes(const char* filter);
// Empties the mutex trace filter ("mutex filter clear"); "spy -d" does it too.
void kxp_mutex_filter_clear();
void kxp_print_sems(const char* filter);
// Console commands "tasks", "queues", "mutex", "sem" (argv[0] is the command name).
void kxp_cmd_tasks(int argc, char** argv);
void kxp_cmd_queues(int argc, char** argv);
void kxp_cmd_mutex(int argc, char** argv);
void kxp_cmd_sem(int argc, char** argv);
void kxp_init();

// Monotonic clock in ms (shared by KXP and the timer service).
uint64_t kxp_now_ms();

// After kxp_shutdown: hands every item still queued to free_item (the signals nobody
// will read), so that a stop leaks nothing.
void kxp_drain_queues(void (*free_item)(uintptr_t item));
// The same for one queue whose reader has ended (even while it is ending, when it can no
// longer wait on its queue); its reads are left non-blocking.
void kxp_drain_queue(XqId_t q, void (*free_item)(uintptr_t item));

// A module's queue or task by name; a failure is logged under the module's log key.
int XqCreateNamed(const char* name, uint32_t depth, XqId_t* queue, int key);
int XtCreateNamed(const char* name, uint8_t priority, XtEntry_t entry, void* arg, XtId_t* id,
                  int key);
