// doss: guarded heap, signals (messages passed by pointer between tasks), in-process
// signal queues, the runtime's fatal-error and print helpers, and the one-shot timer
// service. A signal belongs to its receiver once sent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxp.h"

using SIGSELECT = uint32_t;

// Every signal starts with its 32-bit number.
struct DossSignal_t {
  SIGSELECT signo;
};

// Guarded heap: a 16-byte head (0xBBBBBBBB, size rounded up to a multiple of 4,
// requested size, padding) in front of the block and 0xEEEEEEEE behind it; blocks are
// 16-byte aligned. A negative (above 2^31 - 1) size or a failed allocation is fatal.
void* dossMallocAt(size_t size, const char* file, int line);
void* dossMallocInitAt(size_t size, int fill, const char* file, int line);
void dossFreeMemAt(void* block, const char* file, int line);
// NULL block allocates; contents kept up to the smaller size.
void* dossReallocMemAt(void* block, size_t size, const char* file, int line);
// As dossReallocMem, and the bytes from the old requested size on are set to fill.
void* dossReallocMemInitAt(void* block, size_t size, int fill, const char* file, int line);
#define dossMalloc(size) dossMallocAt((size), __FILE__, __LINE__)
#define dossAllocMem(size) dossMallocAt((size), __FILE__, __LINE__)
#define dossMallocInit(size, fill) dossMallocInitAt((size), (fill), __FILE__, __LINE__)
#define dossFreeMem(block) dossFreeMemAt((block), __FILE__, __LINE__)
#define dossReallocMem(block, size) dossReallocMemAt((block), (size), __FILE__, __LINE__)
#define dossReallocMemInit(block, size, fill) \
  dossReallocMemInitAt((block), (size), (fill), __FILE__, __LINE__)
// Checks both guard words: returns the requested size; a damaged guard is reported
// through dossHeapError and ends the process. Also run by every dossFreeMem.
int dossHeapCheck(const void* block, const char* file, int line);
// 1 when both guard words are intact (a damaged one is fatal, as dossHeapCheck).
int dossCheckMem(const void* block, const char* file, int line);
[[noreturn]] void dossHeapError(const void* block, const char* message, const char* file, int line);
size_t dossMemSize(const void* block);
// Bytes and blocks in use (for "mem").
void dossHeapStats(uint64_t* blocks, uint64_t* bytes);

// Signals. The length counts from the signal number on and is at least 4.
void* dossAllocSignalInitAt(size_t length, uint32_t signo, int fill, const char* file, int line);
void* dossAllocSignalAt(size_t length, uint32_t signo, const char* file, int line);
#define dossAllocSignalInit(len, signo, fill) \
  dossAllocSignalInitAt((len), (signo), (fill), __FILE__, __LINE__)
#define dossAllocSignal(len, signo) dossAllocSignalAt((len), (signo), __FILE__, __LINE__)
template <class T>
T* dossAllocSig(uint32_t signo) {
  return static_cast<T*>(dossAllocSignalInit(sizeof(T), signo, 0));
}
// Posts the signal; the caller gives it up in every case (a failed post frees it).
void dossSendSignal(XqId_t queue, void* signal);
void* dossReceiveSignal(XqId_t queue);  // NULL only when the process or task stops
void* dossReceiveSignalTimeout(int timeout_ms, XqId_t queue);
void* dossReceiveSignalNoWait(XqId_t queue);
void dossFreeSignalAt(void* signal, const char* file, int line);
#define dossFreeSignal(s) dossFreeSignalAt((s), __FILE__, __LINE__)
void* dossCopySignal(const void* signal);
size_t dossSignalLength(const void* signal);
size_t dossGetSignalSize(const void* signal);
XtId_t dossGetSignalSender(const void* signal);
const char* dossSignalSender(const void* signal);  // the sender's task name
uint32_t dossSignalNo(const void* signal);
const char* dossGetQueueName(XqId_t queue);
XqId_t dossGetQueuePidByName(const char* name);

// Lanes of a queue, for the signals of many peers (sites, clients) to one reader. Signals
// sent on one lane reach the reader in the order sent; lanes that hold signals take turns,
// one signal each, among the queue's other signals, so a peer that floods its lane delays
// another peer's signal by at most one of its own. The receive calls above take lane
// signals like any other. Each lane counts the bytes it holds (a signal's length and a
// fixed overhead), so that a sender can hold its peer back while the reader catches up.
void dossSendSignalLane(XqId_t queue, int32_t lane, void* signal);
struct DossLaneLoad {
  uint64_t lane_bytes;   // held by the lane
  uint64_t total_bytes;  // held by all lanes of the queue
};
DossLaneLoad dossLaneLoad(XqId_t queue, int32_t lane);
// Arms one call fn(user, lane), made on the reader's thread right after it took a signal,
// for when the lane holds at most lane_below bytes and all lanes of the queue together at
// most total_below. Replaces the lane's armed call. false, and nothing armed, when that
// holds already.
using DossLaneFn = void (*)(void* user, int32_t lane);
[[nodiscard]] bool dossLaneNotifyBelow(XqId_t queue, int32_t lane, uint64_t lane_below,
                                       uint64_t total_below, DossLaneFn fn, void* user);
// Bytes a lane counts for a signal beyond its length (the heap's and the queue's share).
constexpr uint64_t DOSS_LANE_SIGNAL_OVERHEAD = 64;
// Frees every signal still held by any queue or lane (process end, after all tasks ended).
void dossDrainQueues();

// Owning pointer for a received signal: the receiver owns it, the deleter frees it.
struct DossSignalDeleter {
  void operator()(void* s) const { dossFreeSignal(s); }
};

// In-process signal queue of one task (no lock): a ring through the signals' link
// words. All fields zero at creation.
struct DossSignalQueue_t {
  int32_t count;
  void* last;
  void* cursor;
  void* end;
};
void dossLastInQueue(DossSignalQueue_t* q, void* signal);
void dossFirstInQueue(DossSignalQueue_t* q, void* signal);
void* dossFirstOutQueue(DossSignalQueue_t* q);
void* dossLastOutQueue(DossSignalQueue_t* q);
int dossQueueEmpty(const DossSignalQueue_t* q);
int dossGetQueueElemCount(const DossSignalQueue_t* q);
// Tries the last signal first, then from the first on; the first that match() gives 1.
void* dossSearchQueue(DossSignalQueue_t* q, const void* key, int (*match)(const void*, void*));
int dossDeleteQueueElement(DossSignalQueue_t* q, void* signal);
void* dossLookFirstQueueElement(DossSignalQueue_t* q);
void* dossLookNextQueueElement(DossSignalQueue_t* q);

// Timers: after the delay (10 ms resolution, at least 10 ms) the signal is sent to the
// queue. The handle receives the signal's address; NULL when no timer runs.
// The timer takes the signal in every case: while the timer service is not running it
// frees the signal at once and the handle becomes NULL. A caller never touches the
// signal after the call, so it can never be freed twice.
using DossTimerHandle_t = void*;
void dossStartMsgTimer(XqId_t queue, int delay_ms, void* signal, DossTimerHandle_t* handle);
// Copies length bytes (the first word is the signal number) into a new signal and arms
// it; nothing happens for NULL data or a length below 4.
void dossStartDataTimer(XqId_t queue, int delay_ms, const void* data, size_t length,
                        DossTimerHandle_t* handle);
// Cancels the handle's timer (its signal is freed if not yet sent) and clears the
// handle. Safe on a handle whose signal was already delivered.
void dossStopTimer(DossTimerHandle_t* handle);
// 1 when the signal is the handle's current timer signal (the handle is cleared);
// 0 for a stale one, which the receiver frees and ignores.
int dossIsTimerSignal(DossTimerHandle_t* handle, const void* signal);
uint32_t dossGetMonotonicMs();
uint64_t dossGetMonotonicMs64();
uint32_t dossGetRuntimeSec();
void dossTimerInit(int priority);
void dossStart(int start_timer, int priority);
void doss_timer_start(int priority);
void doss_timer_stop();
int doss_timers_armed();
bool doss_timer_running();
// Tick source of the timer service (monotonic ms by default); tests install a fake
// clock, move it and call doss_timer_kick so that the service catches up.
using DossClockFn = uint64_t (*)();
void doss_timer_set_clock(DossClockFn fn);
void doss_timer_kick();
uint32_t doss_timer_srv_tick();
// How long the timer task sleeps after its last cycle, in ms; -1 for "until woken" (no
// timer armed). For tests and dumps.
int64_t doss_timer_planned_wait_ms();

// Fatal error: a level-5 line with the task, file and line, then abort (core file).
[[noreturn]] void dossFatalErrorAt(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define dossFatalError(...) dossFatalErrorAt(__FILE__, __LINE__, __VA_ARGS__)
#define DOSS_ASSERT(cond)                                                             \
  do {                                                                                \
    if (!(cond)) dossFatalErrorAt(__FILE__, __LINE__, "assertion failed: %s", #cond); \
  } while (0)

// Print and log helpers of the runtime (log key "KI-").
void dossPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dossLogMinor(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dossLogMajor(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dossLogNormal(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dossLogMinorKey(int key, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void dossLogMajorKey(int key, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void dossLogNormalKey(int key, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void dossHexDump(const void* address, int count);

void doss_init();
