// Queues: pointer-sized items in order, depth limits, time limits, the doorbell that
// wakes only a sleeping reader, the backoff thresholds of a deep queue, the fatal end of
// a queue that stays full, and the "queues" console with time supervision and filters.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include "kxp_test_util.h"

using namespace kxptest;

namespace {

class KxpQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_up();
    LogCapture::get().clear();
  }
};

TEST_F(KxpQueue, CarriesPointerSizedItemsInOrderBetweenTasks) {
  XqId_t q = make_queue("order-q");
  constexpr uintptr_t kBase = uintptr_t(0x7f0000000000);  // above 32 bits
  std::vector<uintptr_t> got;
  Task rx("order-rx", [&] {
    for (int i = 0; i < 1000; ++i) {
      uintptr_t v = 0;
      if (XqWait(q, 2000, &v) != KXP_OK) return;
      got.push_back(v);
    }
  });
  for (uintptr_t i = 1; i <= 1000; ++i) ASSERT_EQ(XqPost(q, kBase + i), KXP_OK);
  rx.join();
  ASSERT_EQ(got.size(), 1000u);
  for (uintptr_t i = 0; i < 1000; ++i) EXPECT_EQ(got[i], kBase + i + 1);
  EXPECT_EQ(XqGetCount(q), 0u);
  EXPECT_GE(XqGetHighWater(q), 1u);
}

// A reader that waits on the queue's descriptor (as the socket tasks do) sees it readable
// once items wait, and a burst posted while it has not yet found the queue empty rings
// the doorbell once, not once per item.
TEST_F(KxpQueue, DoorbellRingsOnlyForASleepingReader) {
  XqId_t q = make_queue("bell-q");
  int fd = -1;
  (void)XqGetFd(q, &fd);
  ASSERT_GE(fd, 0);
  auto readable = [&] {
    struct pollfd p {
      fd, POLLIN, 0
    };
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  };
  EXPECT_FALSE(readable());
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(XqPost(q, i), KXP_OK);
  EXPECT_TRUE(readable());
  uintptr_t v = 0;
  ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
  EXPECT_EQ(v, 1u);
  // Still items behind it: the descriptor stays readable, and more posts add no ring.
  EXPECT_TRUE(readable());
  ASSERT_EQ(XqPost(q, 4), KXP_OK);
  for (uintptr_t want = 2; want <= 4; ++want) {
    ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
    EXPECT_EQ(v, want);
  }
  // Found empty: the doorbell is quiet until the next post.
  EXPECT_EQ(XqWait(q, 0, &v), KXP_WAIT_FAILED);
  EXPECT_FALSE(readable());
  for (uintptr_t i = 5; i <= 9; ++i) ASSERT_EQ(XqPost(q, i), KXP_OK);
  eventfd_t rings = 0;
  ASSERT_EQ(eventfd_read(fd, &rings), 0);
  EXPECT_EQ(rings, 1u);
  for (uintptr_t want = 5; want <= 9; ++want) {
    ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
    EXPECT_EQ(v, want);
  }
  EXPECT_EQ(XqGetCount(q), 0u);
}

TEST_F(KxpQueue, DepthLimitRefusesWithQueueFull) {
  XqId_t q = make_queue("depth-q", 2);
  EXPECT_EQ(XqPost(q, 0x10), KXP_OK);
  EXPECT_EQ(XqPost(q, 0x20), KXP_OK);
  EXPECT_EQ(XqPost(q, 0x30), KXP_QUEUE_FULL);
  EXPECT_TRUE(LogCapture::get().has("XqPost: Queue full (depth = 2, item = 48)"));
  EXPECT_EQ(XqGetCount(q), 2u);
  uintptr_t v = 0;
  ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
  EXPECT_EQ(v, 0x10u);
  EXPECT_EQ(XqPost(q, 0x30), KXP_OK);  // room again
  ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
  ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
  EXPECT_EQ(v, 0x30u);
}

TEST_F(KxpQueue, WaitLimits) {
  XqId_t q = make_queue("limit-q");
  uintptr_t v = 0xABCD;
  EXPECT_EQ(XqWait(q, 0, &v), KXP_WAIT_FAILED);
  EXPECT_EQ(v, 0xABCDu);
  uint64_t t0 = kxp_now_ms();
  EXPECT_EQ(XqWait(q, 50, &v), KXP_TIMEOUT);
  EXPECT_GE(kxp_now_ms() - t0, 50u);
  EXPECT_EQ(v, 0xABCDu);
  EXPECT_EQ(XqPost(q, 0), KXP_QUEUE_FULL);  // 0 is no item
  EXPECT_EQ(XqPost(nullptr, 1), KXP_QUEUE_FULL);
}

TEST_F(KxpQueue, FindsQueuesByNameWithoutCase) {
  XqId_t q = make_queue("FindMe");
  XqId_t f = nullptr;
  EXPECT_EQ(XqFindByName("findme", &f), KXP_OK);
  EXPECT_EQ(f, q);
  EXPECT_EQ(dossGetQueuePidByName("FINDME"), q);
  EXPECT_EQ(XqFindByName("nothere", &f), KXP_NOT_FOUND);
  EXPECT_EQ(dossGetQueuePidByName(nullptr), nullptr);
  EXPECT_TRUE(LogCapture::get().has("dossGetQueuePidByName(): name = NULL"));
  EXPECT_STREQ(dossGetQueueName(q), "FindMe");
  EXPECT_EQ(dossGetQueueName(nullptr), nullptr);
  EXPECT_TRUE(LogCapture::get().has("dossGetQueueName(): pid = NULL"));
}

// The deep pipe lets a flooded queue pass both backoff thresholds: above 250 items a
// poster yields, above 7500 another task's post sleeps 10 ms.
TEST_F(KxpQueue, BackoffThresholdsAreReachable) {
  XqId_t q = make_queue("flood-q");
  std::atomic<bool> release{false}, reading{false};
  Task rx("flood-rx", [&] {
    uintptr_t v;
    (void)XqWait(q, 0, &v);  // becomes the reader, then stays away
    reading = true;
    while (!release && !kxp_self_stopping()) usleep(1000);
    while (XqWait(q, 0, &v) == KXP_OK) {
    }
  });
  ASSERT_TRUE(eventually([&] { return reading.load(); }));
  uint32_t y0 = XqGetYieldCount(), s0 = XqGetSleepCount();
  constexpr uint32_t kItems = XQ_SLEEP_THRESHOLD + 5;
  for (uint32_t i = 1; i <= kItems; ++i) ASSERT_EQ(XqPost(q, i), KXP_OK);
  EXPECT_EQ(XqGetCount(q), kItems);
  EXPECT_EQ(XqGetYieldCount() - y0, XQ_SLEEP_THRESHOLD - XQ_YIELD_THRESHOLD);
  EXPECT_EQ(XqGetSleepCount() - s0, 5u);
  release = true;
  rx.join();
  EXPECT_EQ(XqGetCount(q), 0u);
}

TEST_F(KxpQueue, TaskPostingToItsOwnFullQueueEndsTheProcess) {
  EXPECT_EXIT(
      {
        XqId_t q = make_queue("self-q");
        (void)XqSetPipeSize(q, 4096);
        uintptr_t v;
        (void)XqWait(q, 0, &v);  // the test's thread reads this queue
        for (uintptr_t i = 1;; ++i) (void)XqPost(q, i);
      },
      ::testing::ExitedWithCode(256 + KXP_EXIT_QUEUE_STUCK),
      "Queue self-q seems not to be served any longer \\(item = [0-9]+\\), sending task = "
      "\\?\\?\\?(.|\n)*threads:(.|\n)*self-q");
}

TEST_F(KxpQueue, QueueThatStaysFullEndsTheProcess) {
  EXPECT_EXIT(
      {
        static XqId_t q = make_queue("stuck-q");
        (void)XqSetPipeSize(q, 4096);
        XtAttr_t a{};
        snprintf(a.name, sizeof a.name, "stuck-rx");
        (void)XtCreate(
            &a,
            [](void*) {
              uintptr_t v;
              (void)XqWait(q, 0, &v);  // reads once, then hangs
              XtSleep(nullptr, XT_FOREVER);
            },
            nullptr, nullptr);
        usleep(50000);
        XtAttr_t p{};
        snprintf(p.name, sizeof p.name, "stuck-tx");
        (void)XtCreate(
            &p,
            [](void*) {
              for (uintptr_t i = 1;; ++i) (void)XqPost(q, i);
            },
            nullptr, nullptr);
        XtSleep(nullptr, 10000);
        _exit(0);  // not reached
      },
      ::testing::ExitedWithCode(256 + KXP_EXIT_QUEUE_STUCK),
      "Queue stuck-q seems to be served too slowly(.|\n)*Queue stuck-q seems not to be served any "
      "longer \\(item = [0-9]+\\), sending task = stuck-tx(.|\n)*threads:");
}

TEST_F(KxpQueue, ConsoleTableAndTotals) {
  XqId_t q = make_queue("tab-q", 9);
  make_queue("tab-free");
  ASSERT_EQ(XqPost(q, 1), KXP_OK);
  ASSERT_EQ(XqPost(q, 2), KXP_OK);
  uintptr_t v;
  ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
  XqSetTimeSupervision(false);
  LogCapture::get().clear();
  run_cmd(kxp_cmd_queues, {"queues"});
  auto t = LogCapture::get().texts("KXPQ");
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], " ");
  EXPECT_EQ(t[1], " name             | items | max   | depth");
  EXPECT_EQ(t[2], std::string(41, '-'));
  auto has = [&](const std::string& l) { return std::find(t.begin(), t.end(), l) != t.end(); };
  EXPECT_TRUE(has(" tab-q            |     1 |     2 |     9"));
  EXPECT_TRUE(has(" tab-free         |     0 |     0 |     -"));
  EXPECT_TRUE(has("kxp queues yield threshold             = 250"));
  EXPECT_TRUE(has("kxp queues sleep threshold             = 7500"));
  EXPECT_TRUE(has("queue white list:"));
  EXPECT_EQ(t.back(), "use 'queues tsvon' for switching time supervision on");
  bool totals = false;
  for (const auto& l : t) totals |= l.rfind("total items in queues/maximum          = ", 0) == 0;
  EXPECT_TRUE(totals);

  // "clear" resets the high-water marks to the current counts.
  run_cmd(kxp_cmd_queues, {"queues", "clear"});
  LogCapture::get().clear();
  run_cmd(kxp_cmd_queues, {"queues"});
  t = LogCapture::get().texts("KXPQ");
  EXPECT_TRUE(has(" tab-q            |     1 |     1 |     9"));
  ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);

  LogCapture::get().clear();
  run_cmd(kxp_cmd_queues, {"queues", "what"});
  t = LogCapture::get().texts("KXPQ");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], "queue        - shows list off queue states");
  EXPECT_EQ(t[4], "queue filter + queue1 [queue2] ... [queue5]");
}

TEST_F(KxpQueue, TimeSupervisionCountsProcessingTimeClasses) {
  XqId_t q = make_queue("tsv-q");
  run_cmd(kxp_cmd_queues, {"queues", "tsvon"});
  EXPECT_TRUE(LogCapture::get().has("time supervision is ON"));
  Task rx("tsv-rx", [&] {
    uintptr_t v;
    for (int i = 0; i < 3; ++i) {
      if (XqWait(q, 2000, &v) != KXP_OK) return;
      usleep(120000);  // the reader's work on the item
    }
  });
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(XqPost(q, i), KXP_OK);
  rx.join();
  // Two waits followed a 120 ms piece of work: both in the class below 200 ms.
  EXPECT_EQ(XqGetProcessingCount(q, 4), 2u);
  LogCapture::get().clear();
  run_cmd(kxp_cmd_queues, {"queues"});
  auto t = LogCapture::get().texts("KXPQ");
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[1],
            " name             | items | max   | depth |   <10ms   <20ms   <50ms  <100ms  <200ms  "
            "<500ms <1000ms <2000ms >2000ms");
  EXPECT_EQ(t[2], std::string(116, '-'));
  EXPECT_NE(
      std::find(t.begin(), t.end(),
                " tsv-q            |     0 |     3 |     - |       -       -       -       -  "
                "     2       -       -       -       -"),
      t.end());
  EXPECT_EQ(t.back(), "use 'queues tsvoff' for switching time supervision off");
  run_cmd(kxp_cmd_queues, {"queues", "tsvoff"});
  EXPECT_TRUE(LogCapture::get().has("time supervision is OFF"));
}

TEST_F(KxpQueue, FilterPersistsAsMarkerFilesAndTraces) {
  XqId_t q = make_queue("Filt-Q");
  run_cmd(kxp_cmd_queues, {"queues", "filter", "+", "filt-q", "nosuch"});
  EXPECT_TRUE(LogCapture::get().has("unknown parameter nosuch"));
  EXPECT_TRUE(LogCapture::get().has("queue white list: Filt-Q"));
  struct stat st;
  std::string marker = root_path("/var/opt/hvn/queue/white/filt-q");
  EXPECT_EQ(stat(marker.c_str(), &st), 0) << marker;

  // Traced at level 1.
  int key = spy_find_key("KXPQ");
  ASSERT_GE(key, 0);
  spy_set_level(key, SPY_FUNC);
  LogCapture::get().clear();
  ASSERT_EQ(XqPost(q, 7), KXP_OK);
  uintptr_t v;
  ASSERT_EQ(XqWait(q, 0, &v), KXP_OK);
  spy_set_level(key, SPY_MINOR);
  EXPECT_TRUE(LogCapture::get().has("XqPost ??? -> Filt-Q"));
  EXPECT_TRUE(LogCapture::get().has("XqWait Filt-Q (0 msec)"));
  EXPECT_TRUE(LogCapture::get().has("XqWait Filt-Q success"));

  // A queue made later under a marked name joins the filter at creation.
  LogCapture::get().clear();
  spy_set_level(key, SPY_NORMAL);
  make_queue("FILT-Q");
  spy_set_level(key, SPY_MINOR);
  EXPECT_TRUE(LogCapture::get().has("Add to queue filter list: FILT-Q"));

  run_cmd(kxp_cmd_queues, {"queues", "filter", "clear"});
  EXPECT_NE(stat(root_path("/var/opt/hvn/queue").c_str(), &st), 0);
  EXPECT_TRUE(LogCapture::get().texts("KXPQ").back() == "queue white list:");
}

}  // namespace
