// Guarded heap, signals, the fatal-error routine and the print helpers of the runtime.
#include <errno.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "console.h"
#include "doss.h"
#include "doss_internal.h"
#include "doss_owned.h"
#include "spy.h"

using doss::hidden_of;
using doss::SignalHidden;

namespace {
// A payload is bracketed by two guard words: kHeadMagic opens the head in front of it and
// kTailMagic follows the rounded payload. dossHeapCheck compares both.
constexpr uint32_t kHeadMagic = 0xBBBBBBBB;
constexpr uint32_t kTailMagic = 0xEEEEEEEE;
// Lies directly in front of the payload, so head_of finds it by stepping back 16 bytes. Its size
// and alignment keep the payload 16-byte aligned, which SignalHidden needs.
struct alignas(16) BlockHead {
  uint32_t magic;
  uint32_t rounded;   // requested size rounded up to a multiple of 4
  int32_t requested;  // never negative
  uint32_t owner;     // kOwnedMark | owner id for a block in an owner's memory, else 0
};
// doss_owned.h computes the block size from the literals 16, 48 and 4, so a change to either
// struct must stop the build here. For length 0 both sides give 16 + 48 + 4 = 68.
static_assert(sizeof(BlockHead) == 16);
static_assert(dossSignalBlockBytes(0) == sizeof(BlockHead) + sizeof(SignalHidden) + 4);
// The low byte is zero to leave room for the id: owner 3 is stored as 0x4F574E03, and owner_of
// splits it again with the mask 0xFF.
constexpr uint32_t kOwnedMark = 0x4F574E00;  // "OWN" and the owner id below it

// Registered owners (ids 1..DOSS_BLOCK_OWNERS); an entry is written once, before its id
// is handed out.
std::atomic<DossGiveBack> g_owners[DOSS_BLOCK_OWNERS + 1] = {};
// Raised only after the table entry is stored, so an id that passes the range check in
// dossAllocSignalInBlockAt already has its give_back.
std::atomic<int> g_owner_count{0};

// Gives nullptr for a heap block, whose owner word is 0, and for a marked word whose id lies
// outside the table. The acquire load pairs with the release store in dossBlockOwnerRegister.
DossGiveBack owner_of(const BlockHead* h) {
  if ((h->owner & ~0xFFu) != kOwnedMark) return nullptr;
  const uint32_t id = h->owner & 0xFFu;
  return id >= 1 && id <= DOSS_BLOCK_OWNERS ? g_owners[id].load(std::memory_order_acquire)
                                            : nullptr;
}
constexpr int kDumpBytes = 500;
constexpr size_t kTextMax = 254;

// Blocks in use and their requested bytes, without head, padding and tail. Blocks in an owner's
// memory count too.
std::atomic<uint64_t> g_blocks{0}, g_bytes{0};
// Until doss_init has registered the real keys, messages go out under SPY_KEY_ALL.
int g_key_ki = SPY_KEY_ALL;
int g_key_tim = SPY_KEY_ALL;

// Plain pointer arithmetic without a check: p must be an address that format_block returned, never
// null or a place inside a block.
BlockHead* head_of(const void* p) {
  return reinterpret_cast<BlockHead*>(const_cast<char*>(static_cast<const char*>(p)) -
                                      sizeof(BlockHead));
}

uint32_t tail_of(const BlockHead* h) {
  uint32_t t;
  memcpy(&t, reinterpret_cast<const char*>(h + 1) + h->rounded, sizeof t);
  return t;
}

// The text is formatted first and then passed through "%s", so a percent sign in it is not
// interpreted again. Text beyond kTextMax characters is cut. The caller still owns ap and must end
// it.
void vlog_at(int key, int level, const char* file, int line, const char* fmt, va_list ap) {
  char text[kTextMax + 1];
  vsnprintf(text, sizeof text, fmt, ap);
  spy_log(key, level, "%s/%s(%d): %s", XtGetOwnName(), file, line, text);
}

}  // namespace

namespace doss {
int key_ki() { return g_key_ki; }
int key_tim() { return g_key_tim; }
}  // namespace doss

void doss_init() {
  // Concurrent callers wait until the first one has finished, so both keys are registered when any
  // call returns.
  static std::once_flag once;
  std::call_once(once, [] {
    g_key_tim = spy_register_key("TIM", 3);
    // A stored level above 3 would hide the timer service's failures.
    if (spy_key_level[g_key_tim].load() > SPY_MINOR) spy_set_level(g_key_tim, SPY_MINOR);
    g_key_ki = spy_register_key("KI-", 0);
  });
}

// ---------------------------------------------------------------- fatal and print

void dossFatalErrorAt(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_at(g_key_ki, SPY_FATAL, file, line, fmt, ap);
  va_end(ap);
  // The position printed here is this routine's own; the caller's file and line are in the message
  // before it.
  spy_log(SPY_KEY_ALL, SPY_CONSOLE, "ABORT: %s@%d (%s)", __FILE__, __LINE__, __func__);
  // abort runs no exit handlers, so the console has to be flushed first.
  console_flush();
  abort();
}

void dossPrintf(const char* fmt, ...) {
  char text[800];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Trailing line ends are stripped because the text becomes one log entry: "x\r\n" is logged as
  // "x".
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
  spy_log(g_key_ki, SPY_CONSOLE, "%s", text);
}

// Defines a pair of functions for each level: the plain one logs under g_key_ki, the Key one under
// the caller's key. Both must start their own va_list, since only the variadic function itself can
// do that.
#define DOSS_LOG_AT(name, level)                                              \
  void name(const char* file, int line, const char* fmt, ...) {               \
    va_list ap;                                                               \
    va_start(ap, fmt);                                                        \
    vlog_at(g_key_ki, level, file, line, fmt, ap);                            \
    va_end(ap);                                                               \
  }                                                                           \
  void name##Key(int key, const char* file, int line, const char* fmt, ...) { \
    va_list ap;                                                               \
    va_start(ap, fmt);                                                        \
    vlog_at(key, level, file, line, fmt, ap);                                 \
    va_end(ap);                                                               \
  }
DOSS_LOG_AT(dossLogMinor, SPY_MINOR)
DOSS_LOG_AT(dossLogMajor, SPY_MAJOR)
DOSS_LOG_AT(dossLogNormal, SPY_NORMAL)
#undef DOSS_LOG_AT

void dossHexDump(const void* address, int count) {
  const auto* p = static_cast<const unsigned char*>(address);
  for (int off = 0; off < count; off += 16) {
    // Sixteen groups of three characters take 48; the other 32 hold the address, the colon, the
    // blank and the terminator.
    char hex[16 * 3 + 32];
    char chars[17];
    int n = snprintf(hex, sizeof hex, "%p: ", static_cast<const void*>(p + off));
    int i = 0;
    for (; i < 16 && off + i < count; ++i) {
      unsigned char c = p[off + i];
      n += snprintf(hex + n, sizeof hex - n, "%2.2X ", c);
      chars[i] = isprint(c) ? static_cast<char>(c) : '.';
    }
    chars[i] = '\0';
    // Pads a short last row with three blanks per missing byte, so the text column lines up. With
    // count 20 the second row has 4 bytes and 12 pads.
    for (; i < 16; ++i) n += snprintf(hex + n, sizeof hex - n, "   ");
    dossPrintf("%s   %s\n", hex, chars);
  }
}

// ---------------------------------------------------------------- heap

namespace {

// Lays out a block of `size` in raw (16-byte aligned, room for head, rounded size and
// tail) and counts it in use.
void* format_block(void* raw, size_t size, uint32_t owner) {
  // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, and 0 stays 0, which puts the tail
  // directly behind the head.
  size_t rounded = (size + 3) & ~size_t(3);
  auto* h = static_cast<BlockHead*>(raw);
  h->magic = kHeadMagic;
  h->rounded = static_cast<uint32_t>(rounded);
  h->requested = static_cast<int32_t>(size);
  h->owner = owner;
  uint32_t tail = kTailMagic;
  memcpy(reinterpret_cast<char*>(h + 1) + rounded, &tail, sizeof tail);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  return h + 1;
}

// Never returns null: an oversized request or a failed allocation ends the process, so callers use
// the result unchecked.
void* alloc_block(size_t size, const char* op, const char* file, int line) {
  if (size > static_cast<size_t>(INT32_MAX))
    dossFatalErrorAt(file, line, "%s : Requested memory size too large : %u B\n", op,
                     static_cast<unsigned>(size));
  size_t rounded = (size + 3) & ~size_t(3);
  // aligned_alloc wants a total that is a multiple of the alignment. For size 5 that is 16 + 8 + 4
  // = 28, rounded up to 32.
  size_t total = (sizeof(BlockHead) + rounded + sizeof(uint32_t) + 15) & ~size_t(15);
  void* raw = aligned_alloc(16, total);
  if (!raw)
    dossFatalErrorAt(file, line,
                     "%s : Memory underrun : The return value of XhMalloc(%d) = NULL.\n", op,
                     static_cast<int>(size));
  return format_block(raw, size, 0);
}

}  // namespace

void* dossMallocAt(size_t size, const char* file, int line) {
  return alloc_block(size, "dossAllocMem", file, line);
}

void* dossMallocInitAt(size_t size, int fill, const char* file, int line) {
  void* p = dossMallocAt(size, file, line);
  memset(p, fill, size);
  return p;
}

void dossHeapError(const void* block, const char* message, const char* file, int line) {
  const char* raw = reinterpret_cast<const char*>(head_of(block));
  dossPrintf("dossHeapError: %s - pMem = %p\n", message, block);
  // Only the allocation itself is dumped: the bytes around it are not ours to read (an
  // owner's block is known by its head alone).
  const BlockHead* h = head_of(block);
  // An owner's block did not come from malloc, so malloc_usable_size must not be asked about it;
  // its extent follows from the head instead.
  const size_t mine = owner_of(h) ? sizeof(BlockHead) + h->rounded + sizeof(uint32_t)
                                  : malloc_usable_size(const_cast<char*>(raw));
  int n = static_cast<int>(std::min<size_t>(kDumpBytes, mine));
  dossPrintf("Dump %d byte at start of actual buffer\n", n);
  dossHexDump(raw, n);
  dossPrintf("%10s %5s %5s |", "Address", "Owner", "Size");
  dossPrintf("0x%08lX %5s %5d |", reinterpret_cast<unsigned long>(block), "??",
             head_of(block)->requested);
  dossFatalErrorAt(file, line, "%s", message);
}

// Returns the requested size, or 0 for null. A damaged guard does not return, because
// dossHeapError ends in abort.
int dossHeapCheck(const void* block, const char* file, int line) {
  if (!block) return 0;
  const BlockHead* h = head_of(block);
  // The head is tested first because tail_of relies on the rounded size stored in it.
  if (h->magic != kHeadMagic) dossHeapError(block, "Memory guard space 1 overwritten", file, line);
  if (tail_of(h) != kTailMagic)
    dossHeapError(block, "Memory guard space 2 overwritten", file, line);
  return h->requested;
}

int dossCheckMem(const void* block, const char* file, int line) {
  dossHeapCheck(block, file, line);
  return 1;
}

size_t dossMemSize(const void* block) {
  return block ? static_cast<size_t>(head_of(block)->requested) : 0;
}

void dossFreeMemAt(void* block, const char* file, int line) {
  if (!block) return;
  // The guards are checked on every free, so a damaged block ends the process where
  // it is given back, with the freeing task, file and line.
  dossHeapCheck(block, file, line);
  BlockHead* h = head_of(block);
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  // Must subtract the same figure that format_block added, the requested size and not the rounded
  // one.
  g_bytes.fetch_sub(static_cast<uint64_t>(h->requested), std::memory_order_relaxed);
  // Marks the block as given back: dossHeapCheck fails on it for as long as this word stays 0.
  h->magic = 0;
  if (DossGiveBack give_back = owner_of(h)) {
    // The owner gets the head's address, the same one it passed in as block. It may reuse the
    // memory at once, so h must not be touched afterwards.
    give_back(h);
    return;
  }
  free(h);
}

void* dossReallocMemInitAt(void* block, size_t size, int fill, const char* file, int line) {
  if (size > static_cast<size_t>(INT32_MAX))
    dossFatalErrorAt(file, line, "%s : Requested memory size too large : %u B\n", "dossReallocMem",
                     static_cast<unsigned>(size));
  // The block is never resized in place: a new heap block is filled and the old one freed, so old
  // pointers go stale and an owner's block moves to the heap. A null block makes this a plain
  // allocation.
  size_t old = block ? static_cast<size_t>(dossHeapCheck(block, file, line)) : 0;
  void* n = alloc_block(size, "dossReallocMem", file, line);
  if (block) memcpy(n, block, std::min(old, size));
  // Only the added bytes are filled: growing from 40 to 100 sets bytes 40 to 99. A negative fill
  // leaves them uninitialised.
  if (fill >= 0 && size > old) memset(static_cast<char*>(n) + old, fill, size - old);
  dossFreeMemAt(block, file, line);
  return n;
}

void* dossReallocMemAt(void* block, size_t size, const char* file, int line) {
  return dossReallocMemInitAt(block, size, -1, file, line);
}

void dossHeapStats(uint64_t* blocks, uint64_t* bytes) {
  *blocks = g_blocks.load();
  *bytes = g_bytes.load();
}

// ---------------------------------------------------------------- signals

namespace {
// Here block is the payload, where the hidden words start; the signal follows them. Clearing them
// leaves a new signal with no sender, link or timer.
void* signal_in(char* block, size_t length, uint32_t signo) {
  auto* hid = reinterpret_cast<SignalHidden*>(block);
  memset(hid, 0, sizeof *hid);
  hid->length = sizeof(SignalHidden) + length;
  void* sig = block + sizeof(SignalHidden);
  static_cast<DossSignal_t*>(sig)->signo = signo;
  return sig;
}
void check_signal_length(size_t length, const char* file, int line) {
  // A signal must at least hold its 4-byte number, and the fills below rely on length - 4 not
  // wrapping. The signed cast also catches a negative length that was converted to size_t.
  if (static_cast<ssize_t>(length) < 4)
    dossFatalErrorAt(file, line, "dossAllocSignal: parameter size = 0");
}
}  // namespace

void* dossAllocSignalAt(size_t length, uint32_t signo, const char* file, int line) {
  check_signal_length(length, file, line);
  return signal_in(static_cast<char*>(dossMallocAt(sizeof(SignalHidden) + length, file, line)),
                   length, signo);
}

int dossBlockOwnerRegister(DossGiveBack give_back) {
  // Serialises registrations, so two threads cannot be given the same id.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  const int id = g_owner_count.load() + 1;
  // A null routine is refused because owner_of uses nullptr to mean a heap block.
  if (give_back == nullptr || id > DOSS_BLOCK_OWNERS) return 0;
  g_owners[id].store(give_back, std::memory_order_release);
  g_owner_count.store(id);
  return id;
}

void* dossAllocSignalInBlockAt(int owner, void* block, size_t length, uint32_t signo,
                               const char* file, int line) {
  // The caller must provide dossSignalBlockBytes(length) bytes; the size of block cannot be
  // checked here.
  check_signal_length(length, file, line);
  if (owner < 1 || owner > g_owner_count.load() ||
      reinterpret_cast<uintptr_t>(block) % 16 != 0 || length > static_cast<size_t>(INT32_MAX))
    dossFatalErrorAt(file, line, "dossAllocSignalInBlock: owner %d, block %p", owner, block);
  void* sig = signal_in(
      static_cast<char*>(format_block(block, sizeof(SignalHidden) + length,
                                      kOwnedMark | static_cast<uint32_t>(owner))),
      length, signo);
  // Starts behind the signal number that signal_in has just written.
  memset(static_cast<char*>(sig) + 4, 0, length - 4);
  return sig;
}

void* dossAllocSignalInitAt(size_t length, uint32_t signo, int fill, const char* file, int line) {
  void* sig = dossAllocSignalAt(length, signo, file, line);
  memset(static_cast<char*>(sig) + 4, fill, length - 4);
  return sig;
}

size_t dossGetSignalSize(const void* s) {
  return s ? hidden_of(s)->length - sizeof(SignalHidden) : 0;
}
size_t dossSignalLength(const void* s) { return dossGetSignalSize(s); }
uint32_t dossSignalNo(const void* s) { return static_cast<const DossSignal_t*>(s)->signo; }
XtId_t dossGetSignalSender(const void* s) { return static_cast<XtId_t>(hidden_of(s)->sender); }
const char* dossSignalSender(const void* s) {
  XtId_t t = dossGetSignalSender(s);
  // The sender is 0 until the signal is sent, which gives the question marks.
  return t ? XtGetNameText(t) : "???";
}

void dossFreeSignalAt(void* s, const char* file, int line) {
  if (!s) return;
  hidden_of(s)->link = 0;
  // The hidden words are the start of the heap payload, so their address is freed, not that of the
  // signal.
  dossFreeMemAt(hidden_of(s), file, line);
}

// The copy is a heap signal with fresh hidden words, so sender and timer are not taken over. s
// must not be null, since its number is read.
void* dossCopySignal(const void* s) {
  size_t len = dossGetSignalSize(s);
  void* c = dossAllocSignal(len, dossSignalNo(s));
  memcpy(c, s, len);
  return c;
}

void dossSendSignal(XqId_t queue, void* s) {
  if (!s) return;
  // Has to be set before the post: afterwards the reader may already have freed the signal.
  hidden_of(s)->sender = static_cast<uintptr_t>(pthread_self());
  if (XqPost(queue, reinterpret_cast<uintptr_t>(s)) != KXP_OK) {
    dossLogMajor(__FILE__, __LINE__,
                 "dossSendSignal: Invalid target queue %p, Signal will be freed",
                 static_cast<void*>(queue));
    // The signal is gone from the caller's hands either way, whether posted or freed here.
    dossFreeSignal(s);
  }
}

namespace {
void* signal_of_item(XqId_t queue, uintptr_t item) {
  return item == doss::kLaneToken ? doss::lane_take(queue) : reinterpret_cast<void*>(item);
}
}  // namespace

void* dossReceiveSignalTimeout(int timeout_ms, XqId_t queue) {
  uintptr_t item = 0;
  // Null covers a timeout and every other failed wait alike.
  return XqWait(queue, timeout_ms, &item) == KXP_OK ? signal_of_item(queue, item) : nullptr;
}

void* dossReceiveSignalNoWait(XqId_t queue) { return dossReceiveSignalTimeout(XT_NOWAIT, queue); }

void* dossReceiveSignal(XqId_t queue) {
  if (!queue) return nullptr;
  for (;;) {
    uintptr_t item = 0;
    if (XqWait(queue, XT_FOREVER, &item) == KXP_OK) return signal_of_item(queue, item);
    // A failed wait ends the loop only when the task is stopping; otherwise it pauses and waits
    // again.
    if (kxp_self_stopping()) return nullptr;
    XtSleep(nullptr, 10);
  }
}

const char* dossGetQueueName(XqId_t queue) {
  if (!queue) {
    dossPrintf("dossGetQueueName(): pid = NULL");
    return nullptr;
  }
  return XqGetName(queue);
}

XqId_t dossGetQueuePidByName(const char* name) {
  if (!name) {
    dossPrintf("dossGetQueuePidByName(): name = NULL");
    return nullptr;
  }
  XqId_t q = nullptr;
  return XqFindByName(name, &q) == KXP_OK ? q : nullptr;
}
