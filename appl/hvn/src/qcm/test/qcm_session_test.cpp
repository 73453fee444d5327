// The session task against real peers on loopback: the scripted site (Python, TLS or
// plain TCP) and openssl s_server, with certificates made at test time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console.h"
#include "doss.h"
#include "hvn_settings.h"
#include "hvn_test_support.h"
#include "nh.h"
#include "qcm_signal.h"
#include "qcm_task.h"
#include "qcm_test_env.h"
#include "qcnf_core.h"
#include "stat.h"

using namespace qcm_test;

namespace {

// Runs each test against a task started for it and stopped after it, with the default TLS settings
// in force unless the test sets others. The helpers cover what a session can do first: open()
// wants it up, expect_tls_session() wants it up or rejected, next_text() takes what it delivers.
// They work on the owner's queue, so a signal left untaken by one step is seen by the next.
class Qcm : public testing::Test {
 protected:
  // Leftover signals and log lines go first, so that waits and counts in the test see its own
  // only. The settings are put in place before the task starts, so no session runs with those of
  // the test before.
  void SetUp() override {
    drop_all();
    clear_log();
    set_tls(TlsConfig{});
    start_task();
  }
  // The task is stopped before the queue is emptied, because stopping sends QCM_CLOSE_SESSION_IND
  // for sessions still open. The environment is reset here and not in the test that changes it,
  // since a failed ASSERT leaves that test early.
  void TearDown() override {
    stop_task();
    drop_all();
    unsetenv("HVN_DURATIONS");
    hvn::settings::reload();
  }

  // A session to the peer whose first text has arrived there.
  int32_t open(Peer& peer, bool ssl, const char* first, int32_t cvn = 1,
               const char* ip = "127.0.0.1") {
    // The answer comes while the connect is still under way, so result OK with info 2 does not yet
    // mean that the session is up. Only the text seen at the peer proves that.
    Answer a = start_session(address(ip, peer.port(), ssl), cvn, first);
    EXPECT_EQ(a.result, QCM_RESULT_OK);
    EXPECT_EQ(a.info, 2);
    // The leading space and the line end pin the whole text: the peer prints lines such as "RECV 1
    // 5 first", and a longer text that merely ends in or begins with the same letters does not
    // match.
    EXPECT_TRUE(peer.wait(std::string(" ") + first + "\n")) << peer.output();
    return a.session_id;
  }

  // A TLS session to the peer that is either up (its first text arrives; then it is
  // closed) or ends with QCM_CLOSE_SESSION_IND before anything reached the peer.
  void expect_tls_session(Peer& peer, int32_t cvn, bool connects, const char* host = "localhost") {
    // The full stop closes the number. Without it a search for "first-1" would also find
    // "first-11" and take another session's text for this one.
    const std::string first = "first-" + std::to_string(cvn) + ".";
    Answer a = start_session(address("127.0.0.1", peer.port(), true, host), cvn, first.c_str());
    // A failed ASSERT returns from this helper only, so the caller's loop goes on with its next
    // case.
    ASSERT_EQ(a.result, QCM_RESULT_OK);
    if (connects) {
      EXPECT_TRUE(peer.wait(first)) << peer.output();
      EXPECT_EQ(close_session(a.session_id, cvn).result, QCM_RESULT_OK);
      return;
    }
    // A site is rejected after the start was answered OK, so the refusal shows as an indication
    // with the identifier from that answer. Taking it before the peer's output is searched
    // matters: the session is over by then and can send nothing more.
    Sig ind = take(QCM_CLOSE_SESSION_IND);
    ASSERT_TRUE(ind);
    EXPECT_EQ(answer_of(ind.get()).session_id, a.session_id);
    EXPECT_EQ(answer_of(ind.get()).cvn_id, cvn);
    EXPECT_EQ(peer.find(first), std::string::npos) << "nothing is sent to a rejected site";
  }

  // The next received text of the session (any other signal first fails the test).
  std::string next_text(int32_t sid) {
    // take_any() does not skip other signals, which lets callers check the order of texts and of
    // the final close. The method returns a value, so it cannot use ASSERT and hands back a marker
    // text instead, which then fails the caller's comparison.
    Sig s = take_any();
    if (!s) return "(nothing)";
    // The signal number goes into the marker, so the failed comparison shows what arrived in place
    // of the text.
    if (dossSignalNo(s.get()) != QCM_RECEIVE_DATA_IND)
      return "(signal " + std::to_string(dossSignalNo(s.get())) + ")";
    EXPECT_EQ(answer_of(s.get()).session_id, sid);
    return text_of(s.get());
  }
};

// One way to reach a peer. The address serves both sides: the peer listens on it and the session
// connects to it.
struct Transport {
  const char* name;
  bool ssl;
  const char* ip;
};
const Transport kTransports[] = {
    {"plain TCP over IPv4", false, "127.0.0.1"},
    {"TLS over IPv4", true, "127.0.0.1"},
    {"TLS over IPv6", true, "::1"},
};

// Takes the extra arguments by value because it appends to them. Only the TLS rows go through
// tls_site(); the plain row starts the same scripted site with --plain.
std::unique_ptr<Peer> peer_for(const Transport& t, std::vector<std::string> extra = {}) {
  extra.push_back("--host");
  extra.push_back(t.ip);
  if (!t.ssl) {
    extra.push_back("--plain");
    return site_peer(extra);
  }
  return tls_site(extra);
}

// Walks one session through its whole life on each transport and checks that the answers and
// indications carry the right identifier, reference and site number, including requests made after
// the close.
TEST_F(Qcm, StartSendAndCloseAreAnsweredToTheOwner) {
  // Lives outside the loop, so the identifiers must keep growing from one transport to the next
  // although each earlier session is closed by then.
  int32_t last_id = 0;
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    auto peer = peer_for(t);
    Answer a = start_session(address(t.ip, peer->port(), t.ssl), 7, "hello-7", 42);
    EXPECT_EQ(a.result, QCM_RESULT_OK);
    EXPECT_EQ(a.info, 2);
    EXPECT_EQ(a.app_ref, 42);
    EXPECT_EQ(a.cvn_id, 7);
    EXPECT_GT(a.session_id, last_id) << "identifiers are never reused";
    last_id = a.session_id;
    // The numbers are the connection at this peer and the length of the text without its NUL. The
    // 7 is the length of "hello-7" and equals the site number by chance; a text of six characters
    // to site 1 shows as "RECV 1 6 B-text".
    ASSERT_TRUE(peer->wait("RECV 1 7 hello-7\n")) << peer->output();

    // A text that starts with an exclamation mark is a command to the scripted site. This one
    // makes it send "pong" back, so one request exercises both directions.
    Answer s = send_data(a.session_id, "!echo pong", 7);
    EXPECT_EQ(s.result, QCM_RESULT_OK);
    EXPECT_EQ(s.info, 0);
    EXPECT_EQ(s.session_id, a.session_id);
    Sig ind = take(QCM_RECEIVE_DATA_IND);
    ASSERT_TRUE(ind);
    Answer h = answer_of(ind.get());
    EXPECT_EQ(text_of(ind.get()), "pong");
    EXPECT_EQ(h.session_id, a.session_id);
    EXPECT_EQ(h.app_ref, 42) << "indications carry the start request's reference";
    EXPECT_EQ(h.cvn_id, 7);
    EXPECT_EQ(h.result, 1);

    Answer c = close_session(a.session_id, 7);
    EXPECT_EQ(c.result, QCM_RESULT_OK);
    EXPECT_EQ(c.info, 1);
    // Checked after the close was answered. Elsewhere the owner learns of an end through this
    // indication; here the answer is the only notice.
    EXPECT_FALSE(pending(QCM_CLOSE_SESSION_IND)) << "a requested close is not indicated";
    EXPECT_TRUE(peer->wait("CLOSED 1"));

    // The site number is still the same, but the identifier no longer names a session. Both
    // requests must therefore fail as unknown, with info -1, and must not reach the peer.
    Answer gone = send_data(a.session_id, "late", 7);
    EXPECT_EQ(gone.result, QCM_RESULT_UNKNOWN_SESSION);
    EXPECT_EQ(gone.info, -1);
    Answer again = close_session(a.session_id, 7);
    EXPECT_EQ(again.result, QCM_RESULT_UNKNOWN_SESSION);
    EXPECT_EQ(again.info, -1);
  }
}

// The stream has no message limits but the NUL, so the cases vary how bytes and writes line up: a
// NUL alone, several texts in one write, a text over two writes, and texts followed at once by the
// end.
TEST_F(Qcm, ReceivedBytesAreCutAtEveryNul) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    auto peer = peer_for(t);
    int32_t sid = open(*peer, t.ssl, "first", 3, t.ip);
    // NUL, NUL, "abc", NUL one byte a write: one text, the empty ones dropped.
    EXPECT_EQ(send_data(sid, "!split abc").result, QCM_RESULT_OK);
    EXPECT_EQ(next_text(sid), "abc");
    // Several texts in one write arrive in order, one signal each.
    EXPECT_EQ(send_data(sid, "!multi a,bb,ccc").result, QCM_RESULT_OK);
    EXPECT_EQ(next_text(sid), "a");
    EXPECT_EQ(next_text(sid), "bb");
    EXPECT_EQ(next_text(sid), "ccc");
    // A text without its NUL waits for the rest.
    EXPECT_EQ(send_data(sid, "!bigraw 5").result, QCM_RESULT_OK);
    EXPECT_EQ(send_data(sid, "!echo z").result, QCM_RESULT_OK);
    // The first command sends five y without a NUL and the second sends z with one. The bytes join
    // to "yyyyyz"; had the first five been delivered on their own, "yyyyy" would come here.
    EXPECT_EQ(next_text(sid), "yyyyyz");
    EXPECT_FALSE(pending(QCM_RECEIVE_DATA_IND));
    // Texts that the site sends right before it closes still arrive, then the end.
    EXPECT_EQ(send_data(sid, "!last x1,x2,x3").result, QCM_RESULT_OK);
    EXPECT_EQ(next_text(sid), "x1");
    EXPECT_EQ(next_text(sid), "x2");
    EXPECT_EQ(next_text(sid), "x3");
    // Takes whatever is next, so the close has to follow the third text directly, with no empty or
    // repeated text between them.
    Sig closed = take_any();
    ASSERT_TRUE(closed);
    EXPECT_EQ(dossSignalNo(closed.get()), static_cast<uint32_t>(QCM_CLOSE_SESSION_IND));
  }
}

// Pins the receive limit from both sides. 524287 characters and the NUL make 524288 bytes, which
// is 512 KiB and still fits; one character more makes 524289.
TEST_F(Qcm, LargestTextIsDeliveredAndOneByteMoreEndsTheSession) {
  auto peer = tls_site();
  int32_t sid = open(*peer, true, "first");
  ASSERT_EQ(send_data(sid, "!big 524287").result, QCM_RESULT_OK);
  Sig ind = take(QCM_RECEIVE_DATA_IND);
  ASSERT_TRUE(ind);
  std::string text = text_of(ind.get());
  EXPECT_EQ(text.size(), 524287u);
  // The peer fills the text with y only, so any other character would mean bytes lost or mixed up
  // at a buffer edge.
  EXPECT_EQ(text.find_first_not_of('y'), std::string::npos);

  ASSERT_EQ(send_data(sid, "!big 524288").result, QCM_RESULT_OK);
  Sig closed = take(QCM_CLOSE_SESSION_IND);
  ASSERT_TRUE(closed);
  EXPECT_EQ(answer_of(closed.get()).session_id, sid);
  EXPECT_EQ(answer_of(closed.get()).result, 1);
  // The oversized text must not arrive cut short: the owner gets the close indication and no part
  // of the text.
  EXPECT_FALSE(pending(QCM_RECEIVE_DATA_IND));
  EXPECT_EQ(send_data(sid, "x").result, QCM_RESULT_UNKNOWN_SESSION);
}

// A site that sends faster than the owner takes its texts is held back: beyond its budget
// (or, once all sites together are over theirs) QCM stops reading its socket, and reads
// again once the owner has caught up. No text is lost or reordered.
struct BudgetCase {
  const char* name;
  const char* limits;  // HVN_LIMITS
  int sites;           // flooding sessions, cvn 1 up
  uint64_t bound;      // bytes the owner may hold from all of them while nobody takes
};
// In the first row one site may reach 200000 + 10000 + 200 = 210200 bytes. In the second the
// budget of one site is far out of reach, so only the total can pause reading; each of the two
// sites may cross it by one text, which gives 200000 + 2 * 10200 = 220400.
const BudgetCase kBudgetCases[] = {
    // One text of 10 000 bytes may cross the bound: the check comes before each text.
    {"budget of one site", "site_rx_budget=200000", 1, 200000 + 10000 + 200},
    {"total of all sites", "site_rx_budget=100000000,site_rx_total=200000", 2,
     200000 + 2 * (10000 + 200)},
};

TEST_F(Qcm, ReadingPausesAtTheBudgetAndResumesWhenTheOwnerCatchesUp) {
  // 200 texts of 10 000 bytes are 2 000 000 bytes a site, ten times the limit under test, so
  // reading has to pause before the flood is through.
  constexpr int kTexts = 200;
  for (const BudgetCase& c : kBudgetCases) {
    SCOPED_TRACE(c.name);
    setenv("HVN_LIMITS", c.limits, 1);
    // The environment alone changes nothing for the running process; the reload brings the limits
    // into force, and it has to come before the sessions start to flood.
    hvn::settings::reload();
    // The second case waits for the same log line as the first and would otherwise find the old
    // one at once.
    clear_log();
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<int32_t> sids;
    for (int i = 0; i < c.sites; ++i) {
      peers.push_back(tls_site());
      sids.push_back(open(*peers.back(), true, "first", i + 1));
      ASSERT_EQ(send_data(sids.back(), "!flood " + std::to_string(kTexts) + " 10000", i + 1).result,
                QCM_RESULT_OK);
    }
    // Measuring starts only once a pause was logged. Before that, a low figure could just mean
    // that the flood had not got far.
    ASSERT_TRUE(wait_log("qcm_read: reading paused, "));
    // While nobody takes, what the owner holds never grows beyond the bound.
    uint64_t most = 0;
    // Fifty looks 10 ms apart watch the queue for about half a second while nothing is taken. The
    // lanes are the site numbers, from 1, and their sum is compared because the second case limits
    // both sites together.
    for (int i = 0; i < 50; ++i) {
      uint64_t held = 0;
      for (int k = 0; k < c.sites; ++k) held += dossLaneLoad(owner, k + 1).lane_bytes;
      most = std::max(most, held);
      usleep(10000);
    }
    // Guards the upper bound below: if the lanes were read wrongly and gave 0, that check would
    // pass without testing anything.
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, c.bound);
    EXPECT_NE(console("qcm status").find("reading-paused "), std::string::npos);
    // Taking the texts lets reading go on: every text arrives, in order per site.
    std::vector<int> next(c.sites, 0);
    for (int n = 0; n < c.sites * kTexts; ++n) {
      Sig s = take(QCM_RECEIVE_DATA_IND);
      ASSERT_TRUE(s) << n << " texts arrived";
      // Site numbers start at 1 and the vector at 0. The range is asserted before the index is
      // used.
      const int site = answer_of(s.get()).cvn_id - 1;
      ASSERT_TRUE(site >= 0 && site < c.sites);
      const std::string text = text_of(s.get());
      EXPECT_EQ(text.size(), 10000u);
      // Each flood text begins with f, its number and a colon. The first text of a site must give
      // "f0" and the next "f1", so a lost, doubled or swapped text shows here at once.
      EXPECT_EQ(text.substr(0, text.find(':')), "f" + std::to_string(next[site]));
      ++next[site];
    }
    EXPECT_FALSE(pending(QCM_RECEIVE_DATA_IND));
    for (int i = 0; i < c.sites; ++i)
      EXPECT_EQ(close_session(sids[i], i + 1).result, QCM_RESULT_OK);
    unsetenv("HVN_LIMITS");
    hvn::settings::reload();
  }
}

// Each received byte is searched for the NUL once: a text that arrives in 10 000 TLS
// records costs its length, not the square of it, on the one thread of all sites.
TEST_F(Qcm, ATextSplitOverManyRecordsIsScannedOnce) {
  auto peer = tls_site();
  int32_t sid = open(*peer, true, "first");
  // Lets the task finish what the opening left to do, so that the count read next stands still.
  // The counter covers all sessions, which is why the test compares a difference and keeps no
  // other session busy.
  sync_task();
  const uint64_t before = qcm_state.scanned_total.load();
  ASSERT_EQ(send_data(sid, "!records 10000 10").result, QCM_RESULT_OK);
  EXPECT_EQ(next_text(sid), std::string(100000, 'r'));
  // 10 000 records of 10 bytes and one NUL are 100 001 bytes, each searched once. Searching from
  // the start of the text at each arrival would cost 10 + 20 + ... + 100 000, about 500 million.
  EXPECT_EQ(qcm_state.scanned_total.load() - before, 100001u);
  EXPECT_FALSE(pending(QCM_RECEIVE_DATA_IND));
}

// A routine close leaves no warning of a timer that was not running, and a peer that ends
// without a TLS close notification is reported through the log only.
TEST_F(Qcm, ARoutineCloseLogsNoTimerWarningAndTlsErrorsGoToTheLog) {
  // Standard error goes to a file for the test, to see that nothing reaches it.
  const std::string err_path = root() + "/stderr.txt";
  // Text still buffered by the C library belongs to the time before the switch and must not land
  // in the file.
  fflush(stderr);
  // Keeps the real standard error under a second descriptor, so that it can be put back after the
  // sessions have ended.
  const int saved = dup(2);
  const int file = ::open(err_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);

  auto peer = tls_site();
  int32_t sid = open(*peer, true, "first");
  EXPECT_EQ(close_session(sid).result, QCM_RESULT_OK);
  sid = open(*peer, true, "second");
  EXPECT_EQ(send_data(sid, "!abort").result, QCM_RESULT_OK);
  Sig ind = take(QCM_CLOSE_SESSION_IND);
  ASSERT_TRUE(ind);
  // The indication may be sent before the task has finished with the session. Waiting for the task
  // keeps late output inside the captured part.
  sync_task();

  // Flushed while descriptor 2 still leads to the file. After the switch back, buffered text would
  // go to the real standard error and the check would miss it.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(err_path);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(err, "") << "nothing goes to standard error";
  EXPECT_EQ(count_log("dossStopTimer"), 0);
  EXPECT_TRUE(wait_log("CVN[001]qcm_read: SSL_ERROR_SSL..."));
  EXPECT_TRUE(
      wait_log("CVN[001]qcm_read: error:0A000126:SSL routines::unexpected eof while reading"));
}

// Sends two short texts to check their order, then one that just fills the write buffer and one
// that is a byte too long for it.
TEST_F(Qcm, TextsLeaveInOrderAndAFullWriteBufferEndsTheSession) {
  auto peer = tls_site();
  int32_t sid = open(*peer, true, "first");
  EXPECT_EQ(send_data(sid, "A-text").info, 0);
  EXPECT_EQ(send_data(sid, "B-text").info, 0);
  ASSERT_TRUE(peer->wait("RECV 1 6 B-text\n"));
  // Only the second text was waited for. Had the first never arrived, find() would give npos, the
  // largest value, and the comparison would fail, so this checks arrival as well as order.
  EXPECT_LT(peer->find("RECV 1 6 A-text\n"), peer->find("RECV 1 6 B-text\n"));

  // Exactly the free room (text and NUL fill the empty buffer) is accepted.
  std::string fits(524287, 'f');
  Answer ok = send_data(sid, fits);
  EXPECT_EQ(ok.result, QCM_RESULT_OK);
  EXPECT_EQ(ok.info, 0);
  // The peer must have the large text before the next step, so that the buffer is empty again and
  // the failure below comes from the size of the text alone.
  ASSERT_TRUE(peer->wait("RECV 1 524287 fff"));

  // One byte more can never fit: the owner is told first, then answered.
  Answer too_big = send_data(sid, std::string(524288, 'g'));
  EXPECT_EQ(too_big.result, QCM_RESULT_FAILED);
  EXPECT_EQ(too_big.info, -1);
  // With a wait of 0 the signal must already be in the queue when the answer has been taken, which
  // is what proves the order.
  Sig ind = take(QCM_CLOSE_SESSION_IND, 0);
  ASSERT_TRUE(ind) << "the indication comes before the answer";
  EXPECT_EQ(answer_of(ind.get()).session_id, sid);
  EXPECT_TRUE(wait_log("cannot send message - no space left in buffers"));
  EXPECT_TRUE(peer->wait("CLOSED 1"));
}

// Watches the counter of write waits while texts go out one at a time. It must not move, since a
// socket with room takes each text directly.
TEST_F(Qcm, TextsToAnIdleSessionLeaveWithoutWaitingForWriteInterest) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    auto peer = peer_for(t);
    int32_t sid = open(*peer, t.ssl, "first", 1, t.ip);
    // Read after open(), because connecting and the handshake may themselves have waited for the
    // socket to become writable.
    const uint64_t before = qcm_state.write_waits.load();
    for (int i = 0; i < 20; ++i) {
      const std::string text = "text-" + std::to_string(i);
      ASSERT_EQ(send_data(sid, text).result, QCM_RESULT_OK);
      // Waiting for each text at the peer leaves the session idle with an empty buffer before the
      // next one, which is the state under test.
      ASSERT_TRUE(peer->wait(" " + text + "\n")) << peer->output();
    }
    EXPECT_EQ(qcm_state.write_waits.load(), before)
        << "a text the socket takes at once needs no write interest";
    EXPECT_EQ(send_data(sid, "!echo pong").result, QCM_RESULT_OK);
    EXPECT_EQ(next_text(sid), "pong");
    EXPECT_EQ(close_session(sid, 1).result, QCM_RESULT_OK);
  }
}

TEST_F(Qcm, ReadsWhileItsOwnWriteWaitsForThePeer) {
  // The peer stops reading with a small receive buffer: a large text stays partly in
  // the session's write buffer. The peer's text must still be delivered meanwhile.
  auto peer = site_peer({"--plain", "--rcvbuf", "4096"});
  int32_t sid = open(*peer, false, "first");
  ASSERT_EQ(send_data(sid, "!hold").result, QCM_RESULT_OK);
  ASSERT_TRUE(peer->wait("HELD 1"));
  EXPECT_EQ(next_text(sid), "held");
  // The kernel's buffers take a lot on loopback: texts go until some stay in the session.
  std::string status;
  int sent = 0;
  // The console status shows "write-size" for a session that has bytes left in its write buffer,
  // so the test can see from outside that a text is stuck.
  auto pending_write = [] { return console("qcm status").find("write-size") != std::string::npos; };
  bool stuck = false;
  // Nothing more is sent while bytes are pending. A waiting text of 500 000 characters and its NUL
  // leave 524288 - 500001 = 24287 bytes free, so a second one would overflow the buffer and end
  // the session.
  for (int i = 0; i < 100 && !stuck; ++i) {
    if (pending_write()) {
      usleep(100000);  // still there a while later: the kernel takes no more
      stuck = pending_write();
      continue;
    }
    ASSERT_EQ(send_data(sid, std::string(500000, 'w')).result, QCM_RESULT_OK);
    ++sent;
  }
  status = console("qcm status");
  // The loop also ends after 100 rounds without success. This stops the test then, as the read
  // below would prove nothing with an empty write buffer.
  ASSERT_NE(status.find("write-size"), std::string::npos) << status;
  peer->input("say ping");
  EXPECT_EQ(next_text(sid), "ping");
  peer->input("resume");
  // Once the peer reads again, all texts must arrive in full, the stuck one included, so the line
  // is expected as often as a text was sent.
  EXPECT_TRUE(peer->wait("RECV 1 500000 www", sent)) << sent;
}

// One s_server and what the session must make of it. An empty host leaves only the address to
// check the certificate against; log stays null where the session is to come up.
struct CertCase {
  const char* name;
  std::vector<std::string> server;
  uint32_t sslflags;
  const char* host;
  bool connects;
  const char* log;  // the line that names the reason of a failure
};

// Runs one certificate per row. Each expected log line differs from the others, so a line from an
// earlier row cannot satisfy a later wait although the log is not cleared between them.
TEST_F(Qcm, SiteCertificateIsCheckedAfterTheHandshake) {
  auto cert = [](const char* base) {
    return std::vector<std::string>{"-cert", pki(std::string(base) + ".pem"), "-key",
                                    pki(std::string(base) + ".key")};
  };
  const uint32_t check_host = QCM_SSL_VALIDATE_CERTS | QCM_SSL_VALIDATE_HOST_NAME;
  const CertCase cases[] = {
      {"trusted site", cert("site"), QCM_SSL_VALIDATE_CERTS, "localhost", true, nullptr},
      {"wrong subject", cert("wrong_subject"), QCM_SSL_VALIDATE_CERTS, "localhost", false,
       "CVN's SSL certicate commonName => actual:'Somebody Else' expected:'Cellvane Manager'"},
      {"untrusted authority", cert("untrusted"), QCM_SSL_VALIDATE_CERTS, "localhost", false,
       "Verifying CVN's SSL certificate failed with error: unable to get local issuer "
       "certificate(20)."},
      {"expired", cert("expired"), QCM_SSL_VALIDATE_CERTS, "localhost", false,
       "Verifying CVN's SSL certificate failed with error: certificate has expired(10)."},
      {"no certificate",
       {"-nocert", "-tls1_2", "-cipher", "ADH-AES256-GCM-SHA384:@SECLEVEL=0"},
       QCM_SSL_VALIDATE_CERTS,
       "localhost",
       false,
       "qcm_connect_ssl: SSL_ERROR_SSL"},
      {"other host, name checked", cert("other_host"), check_host, "localhost", false,
       "CVN's SSL certificate does not match host localhost"},
      {"other host, name not checked", cert("other_host"), QCM_SSL_VALIDATE_CERTS, "localhost",
       true, nullptr},
      {"host name checked", cert("site"), check_host, "localhost", true, nullptr},
      {"address checked", cert("site"), check_host, "", true, nullptr},
      {"other address checked", cert("other_host"), check_host, "", false,
       "CVN's SSL certificate does not match host (address)"},
  };
  int cvn = 10;
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg;
    cfg.site.sslflags = c.sslflags;
    // The validation flags belong to the site and are taken when its session is requested, so
    // setting them is enough. The shared context stays as it is and apply_tls() is not needed.
    set_tls(cfg);
    auto server = s_server(c.server);
    // A new site number for each row also gives a new first text, so the check that nothing
    // reached the peer cannot be confused by another row.
    expect_tls_session(*server, ++cvn, c.connects, c.host);
    if (c.log) {
      EXPECT_TRUE(wait_log(c.log)) << c.log;
    }
  }
}

// The rows replace the built-in subject, which asks for the commonName only. Attribute names and
// values compare without regard to case, and one row that differs or finds no attribute rejects
// the site.
TEST_F(Qcm, ExpectedSubjectRowsMustAllMatch) {
  auto row = [](const char* a, const char* v) {
    QcmSubjectRow_t r{};
    snprintf(r.attribute, sizeof r.attribute, "%s", a);
    snprintf(r.expected, sizeof r.expected, "%s", v);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<QcmSubjectRow_t> rows;
    const char* log;
  };
  const Case cases[] = {
      {"all match, any case",
       {row("COMMONNAME", "cellvane manager"), row("organizationName", "SITE MAKER")},
       nullptr},
      {"organization differs",
       {row("commonName", "Cellvane Manager"), row("organizationName", "Other Maker")},
       "CVN's SSL certicate organizationName => actual:'Site Maker' expected:'Other Maker'"},
      {"attribute missing",
       {row("commonName", "Cellvane Manager"), row("stateOrProvinceName", "Bavaria")},
       "CVN's SSL certicate stateOrProvinceName actual:NOT FOUND expected:'Bavaria'"},
  };
  // One peer serves all rows, because its certificate stays the same and only the expectation
  // changes.
  auto peer = tls_site();
  int cvn = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg;
    cfg.subject = c.rows;
    set_tls(cfg);
    expect_tls_session(*peer, ++cvn, c.log == nullptr);
    if (c.log) {
      EXPECT_TRUE(wait_log(c.log)) << c.log;
    }
  }
}

// A peer limited to one protocol version and perhaps one suite, and whether a session at the given
// security level may come up with it. Levels run from 0, legacy, to 2, high.
struct VersionCase {
  const char* name;
  int level;
  std::vector<std::string> server;
  bool connects;
};

TEST_F(Qcm, ProtocolVersionsAndSuitesFollowTheSecurityLevel) {
  std::vector<std::string> cert = {"-cert", pki("site.pem"), "-key", pki("site.key")};
  // Puts the certificate arguments in front of the row's own. The vector comes by value, so
  // inserting into it leaves the caller's list alone.
  auto with = [&](std::vector<std::string> v) {
    v.insert(v.begin(), cert.begin(), cert.end());
    return v;
  };
  // Each suite is tried at its own level, where it works, or at one above, where it must not. The
  // last two rows show that lowering the level to legacy still does not bring back TLS 1.1 or 1.0.
  const VersionCase cases[] = {
      {"TLS 1.3 at high", 2, with({"-tls1_3"}), true},
      {"TLS 1.2 high suite at high", 2, with({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}),
       true},
      {"TLS 1.2 medium suite at high", 2, with({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}),
       false},
      {"TLS 1.2 medium suite at medium", 1, with({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}),
       true},
      {"TLS 1.2 legacy suite at medium", 1, with({"-tls1_2", "-cipher", "AES128-SHA"}), false},
      {"TLS 1.2 legacy suite at legacy", 0, with({"-tls1_2", "-cipher", "AES128-SHA"}), true},
      {"TLS 1.1 at legacy", 0, with({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}), false},
      {"TLS 1.0 at legacy", 0, with({"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}), false},
  };
  int cvn = 30;
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg;
    cfg.level = c.level;
    set_tls(cfg);
    // Level and suites sit in the context that all site sessions share. set_tls() only changes
    // what the task would read, so without this step the session would still use the previous
    // row's context.
    apply_tls();
    auto server = s_server(c.server);
    expect_tls_session(*server, ++cvn, c.connects);
  }
}

TEST_F(Qcm, OldProtocolPeersReallySpeakThemToOtherClients) {
  // Guards the test above: its TLS 1.0 and 1.1 peers do accept such clients, so the
  // refusal comes from the session's side.
  for (const char* v : {"-tls1_1", "-tls1"}) {
    SCOPED_TRACE(v);
    auto server = s_server(
        {"-cert", pki("site.pem"), "-key", pki("site.key"), v, "-cipher", "DEFAULT:@SECLEVEL=0"});
    std::string out;
    run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server->port()), v,
         "-cipher", "DEFAULT:@SECLEVEL=0"},
        &out);
    // s_client is started with the same version option as the server. For "-tls1" strcmp() gives 0
    // and the line sought ends in "TLSv1"; for "-tls1_1" it ends in "TLSv1.1".
    EXPECT_NE(out.find(std::string("Protocol  : TLSv1") + (strcmp(v, "-tls1") ? ".1" : "")),
              std::string::npos)
        << out;
    // s_client prints the protocol line even when the handshake failed, so the absence of "(NONE)"
    // is what shows that a suite was agreed.
    EXPECT_EQ(out.find("Cipher is (NONE)"), std::string::npos) << out;
  }
}

// A bad list must cost only its own protocol version. Both kinds of peer are tried for each bad
// list, because a context left without any usable version would also refuse the first one.
TEST_F(Qcm, ACipherListThatCannotBeAppliedSwitchesItsVersionOff) {
  std::vector<std::string> cert = {"-cert", pki("site.pem"), "-key", pki("site.key")};
  auto tls12_only = cert;
  tls12_only.insert(tls12_only.end(), {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
  auto tls13_only = cert;
  tls13_only.push_back("-tls1_3");
  struct Case {
    const char* name;
    bool bad12;
    const char* log;
    bool tls12_connects, tls13_connects;
  };
  const Case cases[] = {
      {"bad TLS 1.2 list", true, "TLS 1.2 disabled for the sessions to the sites", false, true},
      {"bad TLS 1.3 list", false, "TLS 1.3 disabled for the sessions to the sites", true, false},
  };
  int cvn = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg;
    if (c.bad12) {
      cfg.tls12 = "NOT-A-SUITE";
      cfg.tls12_set = true;
    } else {
      cfg.tls13 = "TLS_NOT_A_SUITE";
      cfg.tls13_set = true;
    }
    set_tls(cfg);
    // Cleared just before the rebuild, so that the wait finds the line which this list caused and
    // not one from an earlier context.
    clear_log();
    apply_tls();
    EXPECT_TRUE(wait_log(c.log));
    for (bool tls12 : {true, false}) {
      auto server = s_server(tls12 ? tls12_only : tls13_only);
      expect_tls_session(*server, ++cvn, tls12 ? c.tls12_connects : c.tls13_connects);
    }
  }
}

// The method is a setting of the site, read when the session starts, so the shared context need
// not be rebuilt between rows. A method that is not offered falls back to the automatic choice,
// which is why the TLS1.0 row reaches a TLS 1.3 peer.
TEST_F(Qcm, SiteClientMethodNarrowsTheProtocol) {
  std::vector<std::string> cert = {"-cert", pki("site.pem"), "-key", pki("site.key")};
  struct Case {
    const char* name;
    int32_t method;
    const char* server_version;
    bool connects;
  };
  const Case cases[] = {
      {"TLS1.2 method against a TLS 1.3 peer", QCM_SSL_METHOD_TLS1_2, "-tls1_3", false},
      {"TLS1.3 method against a TLS 1.2 peer", QCM_SSL_METHOD_TLS1_3, "-tls1_2", false},
      {"TLS1.2 method against a TLS 1.2 peer", QCM_SSL_METHOD_TLS1_2, "-tls1_2", true},
      {"TLS1.0 method: not offered, automatic choice", QCM_SSL_METHOD_TLS1_0, "-tls1_3", true},
  };
  int cvn = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg;
    cfg.site.sslmethod = c.method;
    set_tls(cfg);
    auto args = cert;
    args.push_back(c.server_version);
    auto server = s_server(args);
    expect_tls_session(*server, ++cvn, c.connects);
  }
  EXPECT_TRUE(wait_log("client method TLS1.0 is not offered, using AUTO"));
}

// Takes the trust store through three states: empty, a folder with hashed names, and the bundle
// again. The context loads the store when it is built, so each change on disk needs an apply_tls()
// to count.
TEST_F(Qcm, OnlyTheInstallationTrustStoreVouchesForSites) {
  namespace fs = std::filesystem;
  const std::string bundle = root() + "/certs/trusted/ca-bundle.crt";
  const std::string aside = root() + "/ca-bundle.aside";
  auto peer = tls_site();
  // Moved aside and not deleted, since it is the source of the folder form below and has to be
  // back in place for later tests.
  fs::rename(bundle, aside);
  clear_log();
  apply_tls();
  EXPECT_TRUE(wait_log("Failed to load certs/trusted/ca-bundle.crt"));
  EXPECT_TRUE(wait_log("No trusted certificates in certs/trusted"));
  Answer a = start_session(address("127.0.0.1", peer->port(), true), 60, "no-trust");
  ASSERT_EQ(a.result, QCM_RESULT_OK);
  // The start was answered OK because connecting works without any trust. The certificate is
  // judged only after the handshake, and the end comes then.
  EXPECT_TRUE(take(QCM_CLOSE_SESSION_IND));
  EXPECT_TRUE(wait_log("unable to get local issuer certificate(20)"));

  // The folder form: certificates found by their hashed names.
  std::string out;
  fs::copy_file(aside, root() + "/certs/trusted/site-ca.pem");
  // OpenSSL looks up authorities in a folder by a name made from the subject's hash. A certificate
  // under a plain file name is not found until rehash has made that link.
  ASSERT_EQ(run({"openssl", "rehash", root() + "/certs/trusted"}, &out), 0) << out;
  apply_tls();
  a = start_session(address("127.0.0.1", peer->port(), true), 61, "folder-trust");
  ASSERT_EQ(a.result, QCM_RESULT_OK);
  EXPECT_TRUE(peer->wait("folder-trust")) << peer->output();
  EXPECT_EQ(close_session(a.session_id, 61).result, QCM_RESULT_OK);

  // Removes the hashed links along with the copy. If they stayed, later tests would still trust
  // the site through the folder, even without the bundle.
  for (const auto& e : fs::directory_iterator(root() + "/certs/trusted")) fs::remove(e.path());
  fs::rename(aside, bundle);
  apply_tls();
}

// Covers the three ways a start can fail: refused by the peer, no socket possible, and no address
// given. What differs is whether an indication comes, and with which identifier.
TEST_F(Qcm, ConnectsThatFailAreIndicatedOnce) {
  const uint16_t closed_port = hvn_test_closed_port();
  ASSERT_NE(closed_port, 0);

  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "TLS" : "plain");
    // Sent without waiting for the answer, because the first signal may be either the answer or
    // the indication and the test has to see which.
    send_start(address("127.0.0.1", closed_port, ssl), 70, "refused");
    Sig first = take_any();
    ASSERT_TRUE(first);
    // A connect on loopback may be refused within the call or shortly after it. Both orders are
    // right, so the test follows the one that happened and then requires that there was a single
    // indication.
    if (dossSignalNo(first.get()) == QCM_START_SESSION_RES) {
      // Under way at first: the refusal comes later, with the identifier it had taken.
      Answer a = answer_of(first.get());
      EXPECT_EQ(a.result, QCM_RESULT_OK);
      Sig ind = take(QCM_CLOSE_SESSION_IND);
      ASSERT_TRUE(ind);
      EXPECT_EQ(answer_of(ind.get()).session_id, a.session_id);
    } else {
      // Refused at once: indicated first, then answered with no session.
      EXPECT_EQ(dossSignalNo(first.get()), static_cast<uint32_t>(QCM_CLOSE_SESSION_IND));
      Answer a = answer_of(take(QCM_START_SESSION_RES).get());
      EXPECT_EQ(a.result, QCM_RESULT_FAILED);
      EXPECT_EQ(a.session_id, -1);
    }
    EXPECT_FALSE(pending(QCM_CLOSE_SESSION_IND));
  }

  // No socket can be made: indicated with identifier 0, then answered 7.
  qcm_address_t bad = address("127.0.0.1", closed_port, false);
  bad.ip_version = 9;
  send_start(bad, 71, "bad");
  Sig ind = take_any();
  ASSERT_TRUE(ind);
  EXPECT_EQ(dossSignalNo(ind.get()), static_cast<uint32_t>(QCM_CLOSE_SESSION_IND));
  EXPECT_EQ(answer_of(ind.get()).session_id, 0);
  Answer a = answer_of(take(QCM_START_SESSION_RES).get());
  EXPECT_EQ(a.result, QCM_RESULT_FAILED);
  EXPECT_EQ(a.info, 0);

  // No address at all: answered 7 without an indication.
  qcm_address_t none{};
  a = start_session(none, 72, "none");
  EXPECT_EQ(a.result, QCM_RESULT_FAILED);
  EXPECT_EQ(a.session_id, -1);
  EXPECT_FALSE(pending(QCM_CLOSE_SESSION_IND));
  EXPECT_TRUE(wait_log("CVN[072]An IP address (IPv4 or IPv6) must be specified"));
}

// Sets the limit to 300 ms and opens one session that completes in time and one that cannot.
TEST_F(Qcm, AHandshakeThatNeverCompletesEndsAtTheTimeLimit) {
  setenv("HVN_DURATIONS", "qcm_connect_timeout=300", 1);
  hvn::settings::reload();
  // Accepted by the kernel, never answered: the TLS handshake waits for ever.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in the address is 0, so the kernel picks a free one and getsockname() reads it back.
  // No accept() follows: the kernel completes the TCP connect from the backlog by itself, so only
  // the handshake is left hanging.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  auto peer = tls_site();
  // Opened before the silent one, so its own limit started earlier. When the other session's limit
  // has run out, this one's has passed too, which makes the check at the end meaningful.
  int32_t good = open(*peer, true, "in-time", 80);
  Answer a = start_session(address("127.0.0.1", ntohs(sa.sin_port), true), 81, "never");
  ASSERT_EQ(a.result, QCM_RESULT_OK);
  Sig ind = take(QCM_CLOSE_SESSION_IND);
  ASSERT_TRUE(ind);
  EXPECT_EQ(answer_of(ind.get()).session_id, a.session_id);
  EXPECT_EQ(answer_of(ind.get()).cvn_id, 81);
  EXPECT_TRUE(wait_log("CVN[081]connection not established within 300 ms"));
  // A session that was up in time is not touched by its time limit.
  EXPECT_EQ(send_data(good, "!echo still-here", 80).result, QCM_RESULT_OK);
  EXPECT_EQ(next_text(good), "still-here");
  close(silent);
}

// While the task is stopped, the status check comes before anything else: requests for a session
// that existed before get the wrong-status result and not the one for an unknown session. The info
// values still differ by request.
TEST_F(Qcm, RequestsOutsideTheStartedStatusAreRefused) {
  auto peer = tls_site();
  int32_t s1 = open(*peer, true, "one", 90);
  int32_t s2 = open(*peer, true, "two", 91);
  // Empties the queue so that the indications taken next can only come from stopping the task.
  drop_all();
  stop_task();  // both owners told, HVN_TERM acknowledged at once
  Sig i1 = take(QCM_CLOSE_SESSION_IND);
  Sig i2 = take(QCM_CLOSE_SESSION_IND);
  ASSERT_TRUE(i1 && i2);
  // The order in which the two sessions end is not fixed, so the sum of the identifiers is
  // compared and not each one.
  EXPECT_EQ(answer_of(i1.get()).session_id + answer_of(i2.get()).session_id, s1 + s2);
  EXPECT_TRUE(wait_log("QCM Status Start"));

  Answer a = start_session(address("127.0.0.1", peer->port(), true), 92, "refused");
  EXPECT_EQ(a.result, QCM_RESULT_WRONG_STATUS);
  EXPECT_EQ(a.info, 0);
  EXPECT_EQ(a.session_id, -1);
  Answer s = send_data(s1, "x");
  EXPECT_EQ(s.result, QCM_RESULT_WRONG_STATUS);
  EXPECT_EQ(s.info, 1);
  Answer c = close_session(s1);
  EXPECT_EQ(c.result, QCM_RESULT_WRONG_STATUS);
  EXPECT_EQ(c.info, -1);
  // The two are the first texts of the sessions opened at the beginning.
  EXPECT_EQ(peer->count("RECV"), 2) << "nothing reached the site while stopped";

  start_task();  // the fixture stops it again
  EXPECT_EQ(start_session(address("127.0.0.1", peer->port(), true), 93, "again").result,
            QCM_RESULT_OK);
}

TEST_F(Qcm, FiveHundredSessionsAndNoMore) {
  auto peer = tls_site();
  const qcm_address_t a = address("127.0.0.1", peer->port(), true);
  // All starts are queued without waiting for answers, so many handshakes are under way together
  // on the task's one thread.
  for (int cvn = 1; cvn <= QCM_MAX_SESSIONS; ++cvn)
    send_start(a, cvn, ("s" + std::to_string(cvn)).c_str(), cvn);
  for (int i = 0; i < QCM_MAX_SESSIONS; ++i) {
    Sig res = take(QCM_START_SESSION_RES);
    ASSERT_TRUE(res);
    ASSERT_EQ(answer_of(res.get()).result, QCM_RESULT_OK) << i;
  }
  // An OK answer only says that the connect was begun. The first texts at the peer show that all
  // the sessions really came up.
  EXPECT_TRUE(peer->wait("RECV ", QCM_MAX_SESSIONS)) << peer->count("RECV ");
  EXPECT_FALSE(pending(QCM_CLOSE_SESSION_IND));

  Answer over = start_session(a, 501, "over");
  EXPECT_EQ(over.result, QCM_RESULT_LIMIT);
  EXPECT_EQ(over.session_id, -1);
  EXPECT_TRUE(wait_log("Number of CVNs has reached limit(500)."));
  qcm_address_t none{};
  EXPECT_EQ(start_session(none, 501, "none").result, QCM_RESULT_FAILED)
      << "a missing address prevails over the limit";
  std::string status = console("qcm status");
  EXPECT_NE(status.find("Task status: STARTED. No of connections: 500"), std::string::npos)
      << status.substr(0, 400);
}

// Guarded-heap use with transient signals let through: the smallest of a few looks.
struct HeapUse {
  // Start at the largest value so that the first look replaces them. Blocks and bytes are lowered
  // separately and may come from different looks, ten of them over about 200 ms.
  uint64_t blocks = UINT64_MAX, bytes = UINT64_MAX;
  static HeapUse settled() {
    HeapUse h;
    for (int i = 0; i < 10; ++i) {
      uint64_t b = 0, y = 0;
      dossHeapStats(&b, &y);
      h.blocks = std::min(h.blocks, b);
      h.bytes = std::min(h.bytes, y);
      usleep(20000);
    }
    return h;
  }
};

// Compares the guarded heap before and after 1000 sessions. Half of them are closed as soon as
// they are answered, so the cleanup of a half-finished handshake is covered as well.
TEST_F(Qcm, ManyOpenAndCloseCyclesGiveEverythingBack) {
  auto peer = tls_site();
  const qcm_address_t a = address("127.0.0.1", peer->port(), true);
  // One round first, so that one-time allocations (counters, context) are made.
  int32_t sid = open(*peer, true, "warm-up", 1);
  EXPECT_EQ(close_session(sid).result, QCM_RESULT_OK);
  sync_task();
  const HeapUse before = HeapUse::settled();
  for (int i = 0; i < 1000; ++i) {
    // The site number runs from 1 to 500 and then starts again, so each is used twice, the second
    // time after its first session was closed.
    Answer s = start_session(a, 1 + i % 500, "cycle");
    ASSERT_EQ(s.result, QCM_RESULT_OK) << i;
    // Every other session is closed while its handshake may still be under way.
    if (i % 2 == 0) {
      // The warm-up text is the first line, so round 0 waits for 2 lines and round 2 for 3. Texts
      // of the odd rounds may add lines, in which case the wait can end before this round's own
      // text is there.
      ASSERT_TRUE(peer->wait("RECV", 2 + i / 2)) << i;
    }
    ASSERT_EQ(close_session(s.session_id).result, QCM_RESULT_OK) << i;
  }
  // Closed sessions are freed at the end of the pass that closed them; several cycles
  // may share one pass.
  HeapUse after;
  for (int i = 0; i < 100; ++i) {
    sync_task();
    after = HeapUse::settled();
    // Stops as soon as both figures are back. The checks after the loop decide, so a heap that
    // never returns costs 100 rounds and then fails.
    if (after.blocks <= before.blocks && after.bytes <= before.bytes) break;
  }
  EXPECT_LE(after.blocks, before.blocks);
  EXPECT_LE(after.bytes, before.bytes) << console("qcm status");
  EXPECT_FALSE(pending(QCM_CLOSE_SESSION_IND));
}

// Bytes below a whole KiB are carried over to the next count. With 6 left over, 6 + 3072 = 3078
// bytes give 3 KiB and leave 6 again, so a text of exactly 3072 bytes adds 3 whatever the
// remainder was.
TEST_F(Qcm, BytesAreCountedInWholeKibibytes) {
  auto peer = tls_site();
  int32_t sid = open(*peer, true, "first");
  StatHandle_t sent = statVniGetCounterByElement(12, STAT_KIND_OCCURRENCE);
  StatHandle_t received = statVniGetCounterByElement(11, STAT_KIND_OCCURRENCE);
  ASSERT_TRUE(sent && received);
  int32_t sent0 = 0, sent1 = 0, rec0 = 0, rec1 = 0;
  ASSERT_EQ(statisticGetCounter(sent, &sent0, sizeof sent0), STAT_OK);
  // 3071 characters and the NUL: exactly three KiB, whatever remainder was left before.
  ASSERT_EQ(send_data(sid, std::string(3071, 'k')).result, QCM_RESULT_OK);
  ASSERT_TRUE(peer->wait("RECV 1 3071 kkk"));
  ASSERT_EQ(statisticGetCounter(sent, &sent1, sizeof sent1), STAT_OK);
  EXPECT_EQ(sent1 - sent0, 3);

  // Read before the command is sent. The command itself counts as sent, so only the text that
  // comes back can move this counter.
  ASSERT_EQ(statisticGetCounter(received, &rec0, sizeof rec0), STAT_OK);
  ASSERT_EQ(send_data(sid, "!big 3071").result, QCM_RESULT_OK);
  EXPECT_EQ(next_text(sid).size(), 3071u);
  ASSERT_EQ(statisticGetCounter(received, &rec1, sizeof rec1), STAT_OK);
  EXPECT_EQ(rec1 - rec0, 3);
}

TEST_F(Qcm, SecurityLevelAndCipherChangesRebuildTheContext) {
  // The lists set are a level-2 line: below QCM's default level.
  const int qcm_key = spy_find_key("QCM");
  // Without this the lines that the test counts would not be logged, and the first wait would run
  // out.
  ASSERT_TRUE(spy_set_level(qcm_key, SPY_NORMAL));
  // The destructor resets the key on each way out of the test, a failed ASSERT included.
  struct Restore {
    int key;
    ~Restore() { (void)spy_set_level(key, -1); }
  } restore{qcm_key};
  TlsConfig cfg;
  cfg.level = 0;
  set_tls(cfg);  // not yet in force: only a notification makes QCM read it
  sync_task();   // a rebuild still under way from the set-up logs before the count starts
  clear_log();
  uint32_t other[NH_MOD_WORDS] = {0x1};  // the system name changed
  // This bit marks the security level as the changed field. The notification before it goes to the
  // same table with another bit.
  uint32_t level[NH_MOD_WORDS] = {0x20};
  int32_t record = 0;
  // The change that must be ignored goes first. Once the second one has led to a rebuild, the
  // first has been dealt with too, so a count of 1 shows that it caused nothing.
  nhNotifyChange(NH_MODIFIED, nullptr, QCNF_SYS_PARAMS, other, &record, sizeof record);
  nhNotifyChange(NH_MODIFIED, nullptr, QCNF_SYS_PARAMS, level, &record, sizeof record);
  ASSERT_TRUE(wait_log("set new TLS1.2 ciphers [level  0]"));
  sync_task();
  EXPECT_EQ(count_log("set new TLS1.2 ciphers [level  0]"), 1)
      << "a change without the security-level bit rebuilds nothing";
  uint32_t ciphers[NH_MOD_WORDS] = {0x1};
  // A change in the cipher table has to rebuild the context even though the level is the same, so
  // the same line is expected a second time.
  nhNotifyChange(NH_MODIFIED, nullptr, QCNF_CIPHER_SUITES_PARAMS, ciphers, &record, sizeof record);
  // Generous: under a loaded parallel run the notification may take seconds to arrive.
  for (int i = 0; i < kWait / 10 && count_log("set new TLS1.2 ciphers [level  0]") < 2; ++i)
    usleep(10000);
  EXPECT_EQ(count_log("set new TLS1.2 ciphers [level  0]"), 2);

  // The output of these two commands is looked for in the log and not in the console's reply.
  console_exec("qcm tls", "test");
  EXPECT_TRUE(wait_log("security level: 0"));
  console_exec("qcm ciphers", "test");
  EXPECT_TRUE(wait_log("TLS1.2 ciphers [level  0]: ECDHE-ECDSA-AES128-GCM-SHA256:"));
  EXPECT_TRUE(wait_log("TLS1.3 ciphers [level  0]: TLS_AES_256_GCM_SHA384:"));
}

TEST_F(Qcm, ConsoleCommand) {
  auto peer = tls_site();
  int32_t sid = open(*peer, true, "console", 7, "127.0.0.1");
  struct Case {
    const char* line;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  char session[64];
  // The identifier is padded to five digits, so session 12 shows as "SESS[00012]".
  snprintf(session, sizeof session, "SESS[%05d]", sid);
  const std::string addr = "localhost IPv4 127.0.0.1:" + std::to_string(peer->port()) + " SSL";
  // The rows fix how a line is parsed: the word may be in capitals, an extra word turns a valid
  // command into the usage text, and "qcm" alone prints the usage without the short line in front
  // that marks an error.
  const Case cases[] = {
      {"qcm status",
       {"QCM Status Start", "Task status: STARTED. No of connections: 1",
        "Connection(CVN[007] " + addr + " CONNECTED APP[00100] " + session, "rw_state: r",
        "No connections to delete: 0", "QCM Status End"},
       {"usage"}},
      {"qcm STATUS", {"QCM Status End"}, {}},
      {"qcm status extra",
       {"usage: qcm [cmd]", "  qcm reread-ciphers  read new tls level"},
       {"QCM Status Start"}},
      {"qcm", {"QCM-cmd Version 1.0 (21. 11. 11) usage:"}, {"usage: qcm [cmd]"}},
      {"qcm bogus", {"usage: qcm [cmd]"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = console(c.line);
    for (const std::string& s : c.shows)
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    // These texts must be absent. That is what tells an error from plain help, as both contain the
    // full list of commands.
    for (const std::string& s : c.hides)
      EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
  }
  const std::string usage =
      "\r\nQCM-cmd Version 1.0 (21. 11. 11) usage:\r\n"
      "  qcm start           start HVN Connection Manager\r\n"
      "  qcm stop            stop  HVN Connection Manager\r\n"
      "  qcm status          print status of connections\r\n"
      "  qcm tls             print tls settings\r\n"
      "  qcm ciphers         print cipher list\r\n"
      "  qcm reread-ciphers  read new tls level and cipher list from qcnf\r\n"
      "\r\n";
  // The rows above look for parts only. These two comparisons fix the whole text, line ends and
  // spacing included.
  EXPECT_EQ(console("qcm"), usage);
  EXPECT_EQ(console("qcm bogus"), "usage: qcm [cmd]\r\n" + usage);
}

}  // namespace
