// KXP: the operating-system layer under the runtime. Named tasks (one POSIX thread
// each), named queues carrying pointer-sized items through a pipe, mutexes and
// semaphores. Every call returns a KxpResult; 0 is success everywhere.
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
[[nodiscard]] int XtChangePriority(XtId_t thread, int priority);
[[nodiscard]] int XtSetPriority(XtId_t thread, int priority);
int XtSetOwnPriority(int priority);
[[nodiscard]] int XtGetIdByName(const char* name, XtId_t* id);
const char* XtGetNameText(XtId_t thread);
const char* XtGetOwnName();
int XtSleep(void* unused, int ms);
// Adopt the calling thread (the process's first thread) as a named task.
void kxp_adopt_thread(const char* name, uint8_t priority);
// Cooperative stop: tells every task to end (queue waits return KXP_WAIT_FAILED and
// the stop descriptor becomes readable), then joins every task but the caller.
void kxp_shutdown();
bool kxp_stopping();
// Called by kxp_shutdown before it joins, for tasks that wait on something else.
void kxp_on_shutdown(void (*wake)());
int kxp_stop_fd();  // readable once kxp_shutdown began
int kxp_task_count();
// Prints the task, queue, semaphore and mutex tables, then ends the process with the
// status (never 0: a zero status is turned into 1).
[[noreturn]] void kxpFatalExit(int status);

// ---- queues ----
struct XqQueue;
using XqId_t = XqQueue*;
struct XqAttr_t {
  char name[17];
  uint32_t depth;  // 0 = no limit
};
[[nodiscard]] int XqCreate(const XqAttr_t* attr, XqId_t* queue);
[[nodiscard]] int XqPost(XqId_t queue, uintptr_t item);
[[nodiscard]] int XqWait(XqId_t queue, int timeout_ms, uintptr_t* item);
int XqGetFd(XqId_t queue, int* fd);
[[nodiscard]] int XqGetIdByName(const char* name, XqId_t* queue);
const char* XqGetName(XqId_t queue);
uint32_t XqGetCount(XqId_t queue);

// ---- semaphores ----
struct XsSem;
using XsId_t = XsSem*;
[[nodiscard]] int XsCreate(const char* name, int tokens, XsId_t* sem);
[[nodiscard]] int XsWait(XsId_t sem, int timeout_ms, const char* func, int line);
int XsPost(XsId_t sem, int unused, const char* func, int line);

// ---- mutexes ----
struct XmMutex;
using XmId_t = XmMutex*;
// fast 1: plain (error-checking) mutex; fast 0: recursive mutex.
[[nodiscard]] int XmCreatePlain(const char* name, int fast, XmId_t* mutex);
// Priority-inheritance variant for locks shared with real-time tasks.
[[nodiscard]] int XmCreatePI(const char* name, int fast, XmId_t* mutex);
[[nodiscard]] int XmWait(XmId_t mutex, int timeout_ms, const char* func, int line);
int XmPost(XmId_t mutex, int unused, const char* func, int line);

#define XM_WAIT(m, t) XmWait((m), (t), __func__, __LINE__)
#define XM_POST(m) XmPost((m), 0, __func__, __LINE__)
#define XS_WAIT(s, t) XsWait((s), (t), __func__, __LINE__)
#define XS_POST(s) XsPost((s), 0, __func__, __LINE__)

// Console listings (also used by kxpFatalExit).
void kxp_print_tasks(const char* filter);
void kxp_print_queues(const char* filter);
void kxp_print_mutexes(const char* filter);
void kxp_print_sems(const char* filter);
void kxp_init();

// After kxp_shutdown: hands every item still queued to free_item (the signals nobody
// will read), so that a stop leaks nothing.
void kxp_drain_queues(void (*free_item)(uintptr_t item));
