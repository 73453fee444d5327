// Guarded heap and signals.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "console.h"
#include "doss.h"
#include "spy.h"

namespace {
constexpr uint32_t kHeadMagic = 0xBBBBBBBB;
constexpr uint32_t kTailMagic = 0xEEEEEEEE;
struct alignas(16) BlockHead {
  uint32_t magic;
  uint32_t rounded;
  uint32_t requested;
  uint32_t pad;
};
static_assert(sizeof(BlockHead) == 16);

// Hidden words in front of every signal: sender task, list link, timer word, timer
// check word and total length, each pointer-sized; padded to keep 16-byte alignment.
struct alignas(16) SignalHidden {
  uintptr_t sender;
  uintptr_t link;
  uintptr_t timer;
  uintptr_t timer_check;
  uintptr_t length;
};
static_assert(sizeof(SignalHidden) % 16 == 0);

std::atomic<uint64_t> g_blocks{0}, g_bytes{0};
int g_key_ki = -1;
int g_key_tim = -1;

BlockHead* head_of(const void* p) {
  return reinterpret_cast<BlockHead*>(const_cast<char*>(static_cast<const char*>(p)) -
                                      sizeof(BlockHead));
}
SignalHidden* hidden_of(const void* s) {
  return reinterpret_cast<SignalHidden*>(const_cast<char*>(static_cast<const char*>(s)) -
                                         sizeof(SignalHidden));
}
}  // namespace

void doss_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_key_tim = spy_register_key("TIM", 3);
    g_key_ki = spy_register_key("KI-", 0);
  });
}

void dossFatalErrorAt(const char* file, int line, const char* fmt, ...) {
  char text[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  spy_log(g_key_ki < 0 ? 0 : g_key_ki, SPY_FATAL, "fatal error in task %s at %s:%d: %s",
          XtGetOwnName(), file, line, text);
  console_flush();
  abort();
}

void* dossMallocAt(size_t size, const char* file, int line) {
  if (static_cast<ssize_t>(size) < 0 || size > 0xFFFFFFF0u)
    dossFatalErrorAt(file, line, "dossMalloc: invalid size %zd", static_cast<ssize_t>(size));
  size_t rounded = (size + 3) & ~size_t(3);
  size_t total = sizeof(BlockHead) + rounded + sizeof(uint32_t);
  void* raw = aligned_alloc(16, (total + 15) & ~size_t(15));
  if (!raw) dossFatalErrorAt(file, line, "dossMalloc: out of memory for %zu bytes", size);
  auto* h = static_cast<BlockHead*>(raw);
  h->magic = kHeadMagic;
  h->rounded = static_cast<uint32_t>(rounded);
  h->requested = static_cast<uint32_t>(size);
  h->pad = 0;
  char* body = reinterpret_cast<char*>(h + 1);
  uint32_t tail = kTailMagic;
  memcpy(body + rounded, &tail, sizeof tail);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  return body;
}

void* dossMallocInitAt(size_t size, int fill, const char* file, int line) {
  void* p = dossMallocAt(size, file, line);
  memset(p, fill, size);
  return p;
}

int dossCheckMem(const void* block, const char* file, int line) {
  if (!block) return 1;
  const BlockHead* h = head_of(block);
  if (h->magic != kHeadMagic)
    dossFatalErrorAt(file, line, "heap block %p: head guard damaged (0x%08x)", block, h->magic);
  uint32_t tail;
  memcpy(&tail, static_cast<const char*>(block) + h->rounded, sizeof tail);
  if (tail != kTailMagic)
    dossFatalErrorAt(file, line, "heap block %p: tail guard damaged (0x%08x)", block, tail);
  return 1;
}

size_t dossMemSize(const void* block) { return block ? head_of(block)->requested : 0; }

void dossFreeMemAt(void* block, const char* file, int line) {
  if (!block) return;
  dossCheckMem(block, file, line);
  BlockHead* h = head_of(block);
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  g_bytes.fetch_sub(h->requested, std::memory_order_relaxed);
  h->magic = 0;  // a second free is caught by the guard check
  free(h);
}

void dossHeapStats(uint64_t* blocks, uint64_t* bytes) {
  *blocks = g_blocks.load();
  *bytes = g_bytes.load();
}

void* dossAllocSignalAt(size_t length, uint32_t signo, const char* file, int line) {
  if (static_cast<ssize_t>(length) < 4)
    dossFatalErrorAt(file, line, "dossAllocSignal: signal 0x%x length %zd below 4", signo,
                     static_cast<ssize_t>(length));
  char* block = static_cast<char*>(dossMallocAt(sizeof(SignalHidden) + length, file, line));
  auto* hid = reinterpret_cast<SignalHidden*>(block);
  memset(hid, 0, sizeof *hid);
  hid->length = length;
  void* sig = block + sizeof(SignalHidden);
  static_cast<DossSignal_t*>(sig)->signo = signo;
  return sig;
}

void* dossAllocSignalInitAt(size_t length, uint32_t signo, int fill, const char* file,
                            int line) {
  void* sig = dossAllocSignalAt(length, signo, file, line);
  memset(static_cast<char*>(sig) + 4, fill, length - 4);
  return sig;
}

size_t dossSignalLength(const void* s) { return s ? hidden_of(s)->length : 0; }
uint32_t dossSignalNo(const void* s) { return static_cast<const DossSignal_t*>(s)->signo; }
const char* dossSignalSender(const void* s) {
  const char* n = reinterpret_cast<const char*>(hidden_of(s)->sender);
  return n ? n : "???";
}

void dossFreeSignal(void* s) {
  if (!s) return;
  dossFreeMem(hidden_of(s));
}

void* dossCopySignal(const void* s) {
  size_t len = dossSignalLength(s);
  void* c = dossAllocSignal(len, dossSignalNo(s));
  memcpy(c, s, len);
  return c;
}

void dossSendSignal(XqId_t queue, void* s) {
  if (!s) return;
  hidden_of(s)->sender = reinterpret_cast<uintptr_t>(XtGetOwnName());
  int rc = XqPost(queue, reinterpret_cast<uintptr_t>(s));
  if (rc != KXP_OK) {
    spy_log(g_key_ki < 0 ? 0 : g_key_ki, SPY_MAJOR,
            "dossSendSignal: signal 0x%x to queue %s not posted (%s), freed", dossSignalNo(s),
            XqGetName(queue), kxp_result_name(rc));
    dossFreeSignal(s);
  }
}

void* dossReceiveSignalTimeout(int timeout_ms, XqId_t queue) {
  uintptr_t item = 0;
  for (;;) {
    int rc = XqWait(queue, timeout_ms, &item);
    if (rc != KXP_OK) return nullptr;
    if (item) return reinterpret_cast<void*>(item);
  }
}

void* dossReceiveSignal(XqId_t queue) { return dossReceiveSignalTimeout(XT_FOREVER, queue); }

// Used by the timer service.
uintptr_t* doss_signal_timer_word(void* s) { return &hidden_of(s)->timer; }
uintptr_t* doss_signal_timer_check(void* s) { return &hidden_of(s)->timer_check; }
int doss_key_tim() { return g_key_tim; }
