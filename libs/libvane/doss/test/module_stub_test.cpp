/*
 * Drives a module stub through its queue: once init has filled in the queue and start has run,
 * each posted request must bring the matching acknowledgement to hvn_main_queue, carrying the
 * stub's own queue and name.
 */
#include "module_stub.h"

#include <gtest/gtest.h>

#include <memory>

#include "doss.h"
#include "hvn_signal.h"
#include "libvane.h"
#include "hvn_test_support.h"

namespace {

using SigPtr = std::unique_ptr<void, DossSignalDeleter>;

class ModuleStub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    libvane_init("hvn", nullptr, 1, 1, 0);
    hvn_test_main_queue();
  }
  static void post(XqId_t q, uint32_t signo) {
    auto* h = dossAllocSig<HvnSignalHeader_t>(signo);
    h->queue = q;
    h->task_name = "X";
    dossSendSignal(q, h);
  }
};

TEST_F(ModuleStub, AnswersInitAndTermWithItsOwnQueue) {
  // Both are static because the stub is given the address of q and the test returns without
  // joining it.
  static XqId_t q = nullptr;
  static HvnModuleStub stub{"STUBA", 0, &q};
  module_stub_init(&stub);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(XqGetName(q), "STUBA");
  module_stub_start(&stub);
  const uint32_t cases[][2] = {{HVN_INIT, HVN_INIT_ACK}, {HVN_TERM, HVN_TERM_ACK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(hvn_signo_to_string(c[0]));
    post(q, c[0]);
    // The owning pointer frees the acknowledgement even when an assertion leaves the test early.
    SigPtr ack(dossReceiveSignalTimeout(5000, hvn_main_queue));
    ASSERT_NE(ack, nullptr);
    auto* h = static_cast<HvnSignalHeader_t*>(ack.get());
    EXPECT_EQ(h->signo, c[1]);
    EXPECT_EQ(h->queue, q);
    EXPECT_STREQ(h->task_name, "STUBA");
  }
  // An unknown signal is logged and dropped, never answered.
  post(q, 0x1234);
  SigPtr none(dossReceiveSignalTimeout(100, hvn_main_queue));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
