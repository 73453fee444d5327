// Guarded heap, signals, in-process signal queues and the print helpers.
#include <signal.h>

#include "doss_internal.h"
#include "doss_owned.h"
#include "kxp_test_util.h"

using namespace kxptest;

namespace {

// Checks the guarded heap from the outside: the words around a block, the live-block count, and
// the abort when a guard is damaged. Signals are tested on top of it, since a signal is a heap
// block with a hidden admin part before the pointer the user holds. The tests mostly read
// heap_blocks() before and after a step, because the runtime may hold blocks of its own and just
// the difference counts. Fatal cases run in a child process through EXPECT_EXIT, so their damage
// does not reach later tests.
class DossHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    // Texts logged by an earlier test would otherwise satisfy has() or spoil the exact counts of
    // texts().
    LogCapture::get().clear();
  }
};

// The offset is in bytes from the data start and may be negative to reach the head; memcpy avoids
// alignment and aliasing trouble.
uint32_t word_at(const void* base, long offset) {
  uint32_t w;
  memcpy(&w, static_cast<const char*>(base) + offset, sizeof w);
  return w;
}

TEST_F(DossHeap, BlockLayoutGuardsAndAlignment) {
  struct Case {
    size_t size;
    uint32_t rounded;
  } cases[] = {{0, 0}, {1, 4}, {5, 8}, {8, 8}, {13, 16}, {4096, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    uint64_t before = heap_blocks();
    void* p = dossMalloc(c.size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // The 16 bytes before the data hold the head: guard at -16, rounded size at -12, requested
    // size at -8. For size 13 these sizes are 16 and 13.
    EXPECT_EQ(word_at(p, -16), 0xBBBBBBBBu);
    EXPECT_EQ(word_at(p, -12), c.rounded);
    EXPECT_EQ(word_at(p, -8), c.size);
    EXPECT_EQ(word_at(p, c.rounded), 0xEEEEEEEEu);  // tail guard
    // The check returns the requested size, not the rounded one: 5 for a block that occupies 8
    // bytes.
    EXPECT_EQ(dossHeapCheck(p, __FILE__, __LINE__), static_cast<int>(c.size));
    EXPECT_EQ(heap_blocks(), before + 1);
    dossFreeMem(p);
    EXPECT_EQ(heap_blocks(), before);
  }
  // Freeing null must return quietly; an abort here would end the test program.
  dossFreeMem(nullptr);
}

TEST_F(DossHeap, ReallocKeepsContentsAndFillsTheGrowth) {
  auto* p = static_cast<unsigned char*>(dossMallocInit(10, 0xAA));
  // The block may move, so the result replaces p. Bytes 0 to 9 keep 0xAA and the fill value 0 goes
  // to bytes 10 to 19 alone.
  p = static_cast<unsigned char*>(dossReallocMemInit(p, 20, 0));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0xAA) << i;
  for (int i = 10; i < 20; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(dossMemSize(p), 20u);
  p = static_cast<unsigned char*>(dossReallocMem(p, 4));  // shrink keeps the start
  EXPECT_EQ(p[3], 0xAA);
  EXPECT_EQ(word_at(p, 4), 0xEEEEEEEEu);
  dossFreeMem(p);
  // With no old block the whole size is growth, so all 6 bytes get the fill value.
  auto* q = static_cast<unsigned char*>(dossReallocMemInit(nullptr, 6, 7));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(q[i], 7);
  dossFreeMem(q);
}

TEST_F(DossHeap, SignalLayout) {
  void* s = dossAllocSignalInit(4, 0x1234, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 16, 0u);
  EXPECT_EQ(dossSignalNo(s), 0x1234u);
  EXPECT_EQ(dossGetSignalSize(s), 4u);
  const auto* h = doss::hidden_of(s);
  // The stored length counts the hidden part too, while dossGetSignalSize gives just the user's 4
  // bytes.
  EXPECT_EQ(h->length, 4 + sizeof(doss::SignalHidden));
  EXPECT_EQ(h->link, 0u);
  EXPECT_EQ(h->timer, 0u);
  EXPECT_EQ(h->timer_check, 0u);
  dossFreeSignal(s);
}

TEST_F(DossHeap, CopySignalHasEqualBytesAndFreshAdminWords) {
  auto* s = static_cast<unsigned char*>(dossAllocSignal(284, 0x42));
  // Starts at 4 to leave the signal number intact; values wrap after 255, so s[256] is 0.
  for (int i = 4; i < 284; ++i) s[i] = static_cast<unsigned char>(i);
  // A nonzero timer word shows that the copy resets it instead of taking it over; memcmp cannot
  // see it, as it lies before s.
  doss::hidden_of(s)->timer = 99;
  auto* c = static_cast<unsigned char*>(dossCopySignal(s));
  EXPECT_EQ(dossGetSignalSize(c), 284u);
  EXPECT_EQ(memcmp(s, c, 284), 0);
  EXPECT_EQ(doss::hidden_of(c)->timer, 0u);
  dossFreeSignal(s);
  dossFreeSignal(c);
}

TEST_F(DossHeap, SendRecordsTheSenderAndAFailedSendFrees) {
  XqId_t q = make_queue("send-q");
  void* s = dossAllocSignalInit(8, 0x77, 0);
  Task tx("sender", [&] { dossSendSignal(q, s); });
  void* r = dossReceiveSignalTimeout(2000, q);
  // The queue passes the pointer itself, so the receiver owns the very block the sender allocated.
  ASSERT_EQ(r, s);
  EXPECT_STREQ(dossSignalSender(r), "sender");
  EXPECT_TRUE(pthread_equal(dossGetSignalSender(r), tx.id()));
  dossFreeSignal(r);
  EXPECT_EQ(dossReceiveSignalNoWait(q), nullptr);

  uint64_t before = heap_blocks();
  // The count is read before this signal is allocated, so an unchanged count afterwards proves the
  // send freed it.
  dossSendSignal(nullptr, dossAllocSignal(4, 1));
  EXPECT_EQ(heap_blocks(), before);
  EXPECT_TRUE(
      LogCapture::get().has("dossSendSignal: Invalid target queue (nil), Signal will be freed"));
  dossSendSignal(q, nullptr);  // nothing
}

// What an owner of blocks got back, and on which thread.
struct GivenBack {
  // Atomic because the callback runs on whichever thread frees the signal, while the test reads
  // from its own.
  std::atomic<int> count{0};
  std::atomic<void*> block{nullptr};
  std::atomic<pthread_t> thread{};
};
GivenBack g_given_back;
void record_give_back(void* block) {
  g_given_back.block = block;
  g_given_back.thread = pthread_self();
  // Counted last, so a reader that sees the new count also sees the block and thread that belong
  // to it.
  ++g_given_back.count;
}

// A signal in an owner's block is laid out as a heap block, and whichever task frees it
// hands the block back to the owner instead of the heap; its guards are still checked.
TEST_F(DossHeap, SignalInAnOwnersBlockGoesBackToItsOwner) {
  // Static, so repeating the test in one process reuses the registration instead of adding another
  // owner.
  static const int owner = dossBlockOwnerRegister(record_give_back);
  ASSERT_GE(owner, 1);
  constexpr size_t kLength = 101;  // not a multiple of 4: the tail guard sits after rounding
  alignas(16) static unsigned char block[dossSignalBlockBytes(kLength)];
  // A nonzero pattern, so the zeros found after the signal number must come from the allocation.
  memset(block, 0xA5, sizeof block);
  g_given_back.count = 0;
  const uint64_t before = heap_blocks();
  auto* s = static_cast<unsigned char*>(dossAllocSignalInBlock(owner, block, kLength, 0x4711));
  // The 16-byte heap head comes first in the block, then the hidden part, then the signal.
  EXPECT_EQ(static_cast<void*>(doss::hidden_of(s)), block + 16);
  EXPECT_EQ(dossSignalNo(s), 0x4711u);
  EXPECT_EQ(dossGetSignalSize(s), kLength);
  for (size_t i = 4; i < kLength; ++i) ASSERT_EQ(s[i], 0) << i;  // zero after its number
  EXPECT_EQ(doss::hidden_of(s)->timer, 0u);
  EXPECT_EQ(word_at(block, 0), 0xBBBBBBBBu);
  EXPECT_EQ(dossHeapCheck(doss::hidden_of(s), __FILE__, __LINE__),
            static_cast<int>(sizeof(doss::SignalHidden) + kLength));
  // A block in an owner's memory counts as a live heap block until it is freed.
  EXPECT_EQ(heap_blocks(), before + 1);

  XqId_t q = make_queue("owned-q");
  dossSendSignal(q, s);
  std::atomic<pthread_t> freer{};
  Task rx("freer", [&] {
    freer = pthread_self();
    dossFreeSignal(dossReceiveSignalTimeout(2000, q));
  });
  // Joining first guarantees that the free, and the callback inside it, are finished before the
  // results are read.
  rx.join();
  EXPECT_EQ(g_given_back.count.load(), 1);
  EXPECT_EQ(g_given_back.block.load(), static_cast<void*>(block));
  EXPECT_TRUE(pthread_equal(g_given_back.thread.load(), freer.load()));
  EXPECT_EQ(heap_blocks(), before);

  // A damaged tail guard ends the process where the block is freed, as on the heap.
  EXPECT_EXIT(
      {
        void* d = dossAllocSignalInBlock(owner, block, kLength, 1);
        static_cast<char*>(d)[kLength + 3] ^= 0x5A;
        dossFreeSignal(d);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "Memory guard space 2 overwritten");
  // The child process worked on its own copy of the memory, so the count here is still that of the
  // first free.
  EXPECT_EQ(g_given_back.count.load(), 1);
}

TEST_F(DossHeap, ShortSignalIsFatal) {
  // A signal must hold at least its 4-byte number, so 3 is too short. The question marks stand
  // where a task name would be, as the test's thread is no named task.
  EXPECT_EXIT(dossAllocSignal(3, 1), ::testing::KilledBySignal(SIGABRT),
              "\\?\\?\\?/.*doss_heap_test.cpp\\([0-9]+\\): dossAllocSignal: parameter size = "
              "0(.|\n)*ABORT: ");
}

TEST_F(DossHeap, NegativeSizeIsFatal) {
  // Cast to size_t, -5 becomes a value just below the type's maximum, which must be refused before
  // any rounding can wrap it.
  EXPECT_EXIT(dossMalloc(static_cast<size_t>(-5)), ::testing::KilledBySignal(SIGABRT),
              "dossAllocMem : Requested memory size too large");
}

// A damaged guard ends the process where the block is checked or freed, naming the
// task, file and line.
TEST_F(DossHeap, DamagedGuardsAreFatal) {
  struct Case {
    const char* name;
    // For the 10 bytes allocated below, the rounded size is 12, so offset 12 is the first byte of
    // the tail guard and -16 the first of the head guard.
    long offset;  // from the data start
    const char* message;
  } cases[] = {
      {"head", -16, "Memory guard space 1 overwritten"},
      {"tail", 12, "Memory guard space 2 overwritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The task is created inside the statement because it must live in the child process. If no
    // abort comes within the sleep, the exit with 0 fails the test.
    EXPECT_EXIT(
        {
          XtAttr_t a{};
          snprintf(a.name, sizeof a.name, "scribbler");
          static long offset;
          offset = c.offset;
          (void)XtCreate(
              &a,
              [](void*) {
                char* p = static_cast<char*>(dossMalloc(10));
                // XOR with a nonzero value is sure to change the byte, whatever the guard holds.
                p[offset] ^= 0x5A;
                dossFreeMem(p);
              },
              nullptr, nullptr);
          XtSleep(nullptr, 5000);
          _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        std::string("dossHeapError: ") + c.message +
            "(.|\n)*Address Owner  Size(.|\n)*scribbler/.*doss_heap_test.cpp\\([0-9]+\\): " +
            c.message);
  }
}

TEST_F(DossHeap, InProcessQueueOrderSearchAndWalk) {
  // A zeroed structure is a valid empty queue and needs no further set-up.
  DossSignalQueue_t q{};
  void* a = dossAllocSignalInit(4, 'A', 0);
  void* b = dossAllocSignalInit(4, 'B', 0);
  void* c = dossAllocSignalInit(4, 'C', 0);
  dossLastInQueue(&q, a);
  dossLastInQueue(&q, b);
  dossFirstInQueue(&q, c);
  EXPECT_EQ(dossGetQueueElemCount(&q), 3);
  std::string walk;
  // The walk position is kept in the queue itself: looking at the first element restarts it, and
  // each next call moves it on until null.
  for (void* s = dossLookFirstQueueElement(&q); s; s = dossLookNextQueueElement(&q))
    walk += static_cast<char>(dossSignalNo(s));
  EXPECT_EQ(walk, "CAB");
  EXPECT_EQ(dossLookNextQueueElement(&q), nullptr);
  // A and C match; the last signal (B) is tried first, then C: C wins.
  auto in_ac = [](const void*, void* s) {
    return dossSignalNo(s) == 'A' || dossSignalNo(s) == 'C' ? 1 : 0;
  };
  EXPECT_EQ(dossSearchQueue(&q, nullptr, in_ac), c);
  // The search left C in the queue, so it is still there to be taken out.
  EXPECT_EQ(dossFirstOutQueue(&q), c);
  EXPECT_EQ(dossLastOutQueue(&q), b);
  EXPECT_EQ(dossGetQueueElemCount(&q), 1);
  // B was already taken out, so nothing is deleted and the test still owns it. Deleting A below
  // returns 1 and also frees it, which leaves B and C to free at the end.
  EXPECT_EQ(dossDeleteQueueElement(&q, b), 0);
  uint64_t before = heap_blocks();
  EXPECT_EQ(dossDeleteQueueElement(&q, a), 1);
  EXPECT_EQ(heap_blocks(), before - 1);
  EXPECT_TRUE(dossQueueEmpty(&q));
  EXPECT_EQ(dossFirstOutQueue(&q), nullptr);
  EXPECT_EQ(dossLastOutQueue(&q), nullptr);
  EXPECT_EQ(dossLookFirstQueueElement(&q), nullptr);
  dossFreeSignal(b);
  dossFreeSignal(c);
}

TEST_F(DossHeap, PrintHelpers) {
  dossPrintf("line with ends\r\n\r\n");
  auto t = LogCapture::get().texts("KI-");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], "line with ends");
  LogCapture::get().clear();
  // Eight characters and twelve zeros: 20 bytes make one full line of 16 and a second of 4.
  const char bytes[20] = "ABC\x01\x02xyz";
  dossHexDump(bytes, 20);
  t = LogCapture::get().texts("KI-");
  ASSERT_EQ(t.size(), 2u);
  char addr[32];
  snprintf(addr, sizeof addr, "%p: ", static_cast<const void*>(bytes));
  EXPECT_EQ(t[0], std::string(addr) +
                      "41 42 43 01 02 78 79 7A 00 00 00 00 00 00 00 00    ABC..xyz........");
  // The 12 missing bytes are padded with 3 spaces each, plus the gap of 3, so the text column
  // lines up with the full line above.
  EXPECT_EQ(t[1].substr(t[1].find(": ") + 2),
            "00 00 00 00 " + std::string(12 * 3 + 3, ' ') + "....");
  LogCapture::get().clear();
  dossLogMajor("file.cpp", 12, "value %d", 5);
  EXPECT_TRUE(LogCapture::get().has("?\?\?/file.cpp(12): value 5"));
}

}  // namespace
