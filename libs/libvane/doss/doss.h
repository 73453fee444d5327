// doss: guarded heap, signals (messages passed by pointer between tasks) and the
// one-shot timer service. A signal belongs to its receiver once sent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kxp.h"

// Every signal starts with its 32-bit number.
struct DossSignal_t {
  uint32_t signo;
};

// Guarded heap: a 16-byte head (0xBBBBBBBB, rounded size, requested size) in front of
// the block and 0xEEEEEEEE behind it; blocks are 16-byte aligned.
void* dossMallocAt(size_t size, const char* file, int line);
void* dossMallocInitAt(size_t size, int fill, const char* file, int line);
void dossFreeMemAt(void* block, const char* file, int line);
#define dossMalloc(size) dossMallocAt((size), __FILE__, __LINE__)
#define dossMallocInit(size, fill) dossMallocInitAt((size), (fill), __FILE__, __LINE__)
#define dossFreeMem(block) dossFreeMemAt((block), __FILE__, __LINE__)
// 1 when both guard words of the block are intact; a damaged one is fatal.
int dossCheckMem(const void* block, const char* file, int line);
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
void dossSendSignal(XqId_t queue, void* signal);
void* dossReceiveSignal(XqId_t queue);  // NULL only when the process stops
void* dossReceiveSignalTimeout(int timeout_ms, XqId_t queue);
void dossFreeSignal(void* signal);
void* dossCopySignal(const void* signal);
size_t dossSignalLength(const void* signal);
const char* dossSignalSender(const void* signal);
uint32_t dossSignalNo(const void* signal);

// Owning pointer for a received signal: the receiver owns it, the deleter frees it.
struct DossSignalDeleter {
  void operator()(void* s) const { dossFreeSignal(s); }
};

// Timers: after the delay (10 ms resolution, at least 10 ms) the signal is sent to the
// queue. The handle receives the signal's address; NULL when no timer runs.
using DossTimerHandle_t = void*;
void dossStartMsgTimer(XqId_t queue, int delay_ms, void* signal, DossTimerHandle_t* handle);
void dossStopTimer(DossTimerHandle_t* handle);
// 1 when the signal is the handle's current timer signal (the handle is cleared).
int dossIsTimerSignal(DossTimerHandle_t* handle, const void* signal);
void doss_timer_start(int priority);
void doss_timer_stop();
int doss_timers_armed();

[[noreturn]] void dossFatalErrorAt(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define dossFatalError(...) dossFatalErrorAt(__FILE__, __LINE__, __VA_ARGS__)
#define DOSS_ASSERT(cond)                                                      \
  do {                                                                         \
    if (!(cond)) dossFatalErrorAt(__FILE__, __LINE__, "assertion failed: %s", #cond); \
  } while (0)

void doss_init();
