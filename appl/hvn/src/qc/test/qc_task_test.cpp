// The qc task: start and stop with their acknowledgements, the status listing and the
// console, the keepalive, the connection check and the end of a session.
#include "cvnstat.h"
#include "hvn_signal.h"
#include "qc_test_env.h"

using namespace qc_test;

TEST_F(QcTest, StatusListsTheSitesThatAreNotDisconnectedInOrder) {
  const int a = add_site(true), b = add_site(false), c = add_site(true);
  start_qc();
  connect(a);
  const std::vector<std::string> lines = status();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "********************* QC Status Start *********************");
  EXPECT_EQ(lines[1], "   Task status: STARTED. No of connections: 2");
  EXPECT_EQ(lines[2], "   CVN-ID:   1 status: CONNECTED     app_ref#:      2 conn-since: 0 sec.");
  EXPECT_EQ(lines[3], "   CVN-ID:   3 status: CONNECTING    app_ref#:      1 conn-since: 0 sec.");
  EXPECT_EQ(lines[4], "********************* QC Status End ***********************");
  (void)b;
  (void)c;
}

TEST_F(QcTest, ConsoleWordsAndUsage) {
  const std::string usage =
      "\r\nQC-cmd Version 1.0 (21. 11. 11) usage:\r\n"
      "  qc start           start HVN open/close connections task \r\n"
      "  qc stop            stop  HVN open/close connections task \r\n"
      "  qc status          status of connections\r\n\r\n";
  EXPECT_EQ(console("qc"), usage);
  EXPECT_EQ(console("qc start now"), "usage: qc [cmd]\r\n" + usage);
  EXPECT_EQ(console("qc stat"), "usage: qc [cmd]\r\n" + usage);
  EXPECT_NE(console("qc STATUS").find("   Task status: STOPPED. No of connections: 0"),
            std::string::npos);
  // "qc start" and "qc stop" acknowledge like the supervisor's signals.
  console("qc start");
  EXPECT_TRUE(take_ack(HVN_INIT_ACK));
  console("qc start");
  EXPECT_TRUE(wait_log("received QC_START_CMD signal - ignoring. task status STARTED"));
  console("qc Stop");
  EXPECT_TRUE(take_ack(HVN_TERM_ACK));
  EXPECT_FALSE(ack_pending(HVN_INIT_ACK));
}

TEST_F(QcTest, SupervisorSignalsAreAlwaysAcknowledged) {
  // HVN_INIT to a started task and HVN_TERM to a stopped one are answered at once.
  start_qc();
  send_to_qc(HVN_INIT);
  EXPECT_TRUE(take_ack(HVN_INIT_ACK));
  stop_qc();
  send_to_qc(HVN_TERM);
  EXPECT_TRUE(take_ack(HVN_TERM_ACK));
  // HVN_INIT while a stop waits for a close: the task stops, then starts again.
  const int id = add_site(true);
  start_qc();
  connect(id);
  console("qc stop");
  Sig close = request(QACL_CLOSE_REQ, id);
  send_to_qc(HVN_INIT);
  status();
  EXPECT_FALSE(ack_pending(HVN_INIT_ACK));
  answer(close);
  EXPECT_TRUE(take_ack(HVN_TERM_ACK));
  EXPECT_TRUE(take_ack(HVN_INIT_ACK));
  EXPECT_TRUE(request(QACL_OPEN_REQ, id));
}

TEST_F(QcTest, StopClosesEverySessionAndAcknowledgesAfterTheLastClose) {
  const int a = add_site(true), b = add_site(true), c = add_site(true), d = add_site(true);
  start_qc();
  connect(a);
  connect(b);
  connect(c);
  Sig opening = request(QACL_OPEN_REQ, d);  // never answered by the site
  send_to_qc(HVN_TERM);
  Sig ca = request(QACL_CLOSE_REQ, a), cb = request(QACL_CLOSE_REQ, b),
      cc = request(QACL_CLOSE_REQ, c), cd = request(QACL_CLOSE_REQ, d);
  answer(ca);
  answer(cb);
  // The session still opening: its open ends with the close, then the close is answered.
  OpenAnswer failed;
  failed.error = true;
  failed.code = QaclErrCodeType_t::NetworkFailure;
  answer_open(opening, failed);
  answer(cd);
  status();
  EXPECT_FALSE(ack_pending(HVN_TERM_ACK));
  answer(cc);
  EXPECT_TRUE(take_ack(HVN_TERM_ACK));
  for (int id : {a, b, c, d}) EXPECT_EQ(stored(id).flags & QCNF_CVN_CONNECTED, 0u) << id;
  EXPECT_EQ(status()[1], "   Task status: STOPPED. No of connections: 0");
}

TEST_F(QcTest, StopWithoutSessionsIsAcknowledgedAtOnce) {
  add_site(false);
  start_qc();
  send_to_qc(HVN_TERM);
  EXPECT_TRUE(take_ack(HVN_TERM_ACK));
}

TEST_F(QcTest, StopClosesASiteWaitingForTheAnswerToItsRelease) {
  const int id = add_site(true);
  start_qc();
  connect(id);
  delete_site(id);
  Sig release = request(QACL_SETHVNCONTROLSTATE_REQ, id);  // never answered by the site
  send_to_qc(HVN_TERM);
  expect_close(id);
  EXPECT_TRUE(take_ack(HVN_TERM_ACK));
}

TEST_F(QcTest, AnUnansweredPingClosesTheSiteAtTheNextPass) {
  const int four = add_site(true), nine = add_site(true);
  // A period far longer than the test's steps between two passes, even on a loaded machine.
  start_qc("qc_ping=1500");
  // Both opens answered back to back: both sites are CONNECTED before the first pass.
  Sig o4 = request(QACL_OPEN_REQ, four), o9 = request(QACL_OPEN_REQ, nine);
  answer_open(o4);
  answer_open(o9);
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, four));
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, nine));
  // First pass: both pinged.
  Sig p4 = request(QACL_PING_REQ, four), p9 = request(QACL_PING_REQ, nine);
  ASSERT_TRUE(p4 && p9);
  EXPECT_EQ(static_cast<const QaclPingRequest_t*>(p4.get())->present[0], 0) << "no timeStamp";
  // As QACL hands it over: an idle qc takes a keepalive answer on its sender's thread.
  ASSERT_TRUE(answer_inline(p4));
  // Second pass: site 4 pinged again, site 9 is lost and closed.
  Sig again = request(QACL_PING_REQ, four);
  expect_close(nine);
  EXPECT_TRUE(again);
  EXPECT_TRUE(
      wait_log("CVN[002]                 Ping response not received; connection from HVN "
               "to CVN is lost."));
  EXPECT_EQ(state_of(nine), "");
  EXPECT_EQ(state_of(four), "CONNECTED");
  answer(again);
  EXPECT_TRUE(request(QACL_PING_REQ, four));  // the timer runs on
}

TEST_F(QcTest, AKeepaliveWithoutConnectedSitesSendsNothing) {
  // The site's own cloud id already stored: no change of the record comes back to qc
  // after the close (an enabled site changed while closed is opened again at once).
  const int id = add_site(true, nullptr, nullptr, "001B0000AB01");
  start_qc("qc_ping=100");
  connect(id);
  close_event(id);
  EXPECT_EQ(state_of(id), "");
  // A pass after the close (a Ping may have gone out before it) sends nothing.
  const std::string closed = "received QACL_CLOSE_EVT signal";
  EXPECT_TRUE(wait_log_after(closed, "received QC_KEEPALIVE_TIMER signal"));
  status();
  EXPECT_EQ(count_log_after(closed, "sending QACL_PING_REQ signal"), 0);
}

TEST_F(QcTest, CheckReopensClosedSitesAndGivesUpOldOpens) {
  const int open = add_site(true), slow = add_site(true), off = add_site(false);
  start_qc("qc_check=200,qc_open_timeout=600000");
  connect(open);
  Sig first = request(QACL_OPEN_REQ, slow);
  // The session of one site drops: the check opens it again, the one still opening (far
  // younger than the give-up age) is left alone, the disabled one stays closed.
  close_event(open);
  EXPECT_TRUE(request(QACL_OPEN_REQ, open));
  EXPECT_TRUE(wait_log("received QC_CHECKCONNECTIONS_TIMER signal"));
  EXPECT_EQ(state_of(slow), "CONNECTING");
  EXPECT_EQ(requests(QACL_CLOSE_REQ, slow), 0);
  EXPECT_EQ(requests(QACL_OPEN_REQ, off), 0);
  stop_qc();
  drop_requests();

  // With a short give-up age, the next check closes the open that got no answer.
  clear_log();
  start_qc("qc_check=200,qc_open_timeout=300");
  Sig again = request(QACL_OPEN_REQ, slow);
  Sig close = request(QACL_CLOSE_REQ, slow);
  EXPECT_TRUE(
      wait_log("Detected timeout connecting / wrong state for CVN[2] ==> close connection!"));
  answer(close);
  EXPECT_EQ(requests(QACL_OPEN_REQ, off), 0);
}

TEST_F(QcTest, ADroppedSessionCountsItsDomainAndReopensWithTheOtherFirst) {
  const int id = add_site(true);
  start_qc("qc_check=200");
  connect(id);
  close_event(id);
  Sig reopen = request(QACL_OPEN_REQ, id);
  ASSERT_TRUE(reopen);
  EXPECT_STREQ(static_cast<const QaclOpenRequest_t*>(reopen.get())->address.host,
               domain2_of(id).c_str());
  EXPECT_EQ(cvnStatGetMaxCounter(id, CVNSTAT_DISCONNECT_1), 1);
  EXPECT_EQ(cvnStatGetMaxCounter(id, CVNSTAT_DISCONNECT_2), 0);
  EXPECT_EQ(stored(id).flags & QCNF_CVN_CONNECTED, 0u);
  // Connected through domain2 now.
  answer_open(reopen);
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, id));
  EXPECT_EQ(state_of(id), "CONNECTED");
  EXPECT_EQ(stored(id).flags & QCNF_CVN_CONNECTED, QCNF_CVN_CONNECTED_2);
  EXPECT_EQ(cvnStatGetMaxCounter(id, CVNSTAT_CONNECT_2), 1);
}

TEST_F(QcTest, ACloseUnderWayIsFinishedByItsAnswerOnly) {
  const int id = add_site(true);
  start_qc("qc_check=200");
  connect(id);
  send_to_qc(QC_CVN_UPDATE, id);
  Sig close = request(QACL_CLOSE_REQ, id);
  // The session drops before QACL took the Close: the event does not end the close, the
  // Close's answer does, and only that one opens the site again.
  close_event(id);
  status();
  EXPECT_EQ(state_of(id), "DISCONNECTING");
  send_to_qc(QC_CVN_UPDATE, id);  // a second close is not sent
  status();
  EXPECT_EQ(requests(QACL_CLOSE_REQ, id), 0);
  answer(close, QaclErrCodeType_t::CvnNotKnown);
  EXPECT_TRUE(request(QACL_OPEN_REQ, id));
  status();
  EXPECT_EQ(state_of(id), "CONNECTING");
  // A Close answer that no close asked for does not touch the open under way.
  auto* stray = Qacl::alloc_response(QACL_CLOSE_REQ, id, 99, QaclErrCodeType_t::ENone);
  dossSendSignal(qc_queue, stray);
  EXPECT_EQ(state_of(id), "CONNECTING");
  EXPECT_TRUE(wait_log("no close under way - answer ignored"));
}

TEST_F(QcTest, CvnUpdateClosesOnlyOpeningOrOpenSites) {
  const int a = add_site(true), b = add_site(false);
  start_qc();
  send_to_qc(QC_CVN_UPDATE, b);
  send_to_qc(QC_CVN_UPDATE, 0);
  send_to_qc(QC_CVN_UPDATE, 501);
  connect(a);
  send_to_qc(QC_CVN_UPDATE, a);
  expect_close(a);
  EXPECT_EQ(requests(QACL_CLOSE_REQ, b), 0);
  EXPECT_TRUE(wait_log("process_close_cvn_connection_on_error(cvn_id:1)"));
}

TEST_F(QcTest, SignalsOutsideTheSitesAreDropped) {
  start_qc();
  close_event(0);
  close_event(501);
  auto* open = Qacl::alloc_response(QACL_OPEN_REQ, 700, 1, QaclErrCodeType_t::ENone);
  dossSendSignal(qc_queue, open);
  auto* other = Qacl::alloc_response(QACL_GETSARI_REQ, 3, 7, QaclErrCodeType_t::ENone);
  dossSendSignal(qc_queue, other);
  send_to_qc(QC_CMD_REQ);
  send_to_qc(HVN_STATUS_CMD);
  dossSendSignal(qc_queue, dossAllocSig<DossSignal_t>(0x4711));
  EXPECT_EQ(status()[1], "   Task status: STARTED. No of connections: 0");
  EXPECT_TRUE(wait_log("APP[00007] <= CVN[003]   unknown QACL response signal QACL_GETSARI_RES"));
  EXPECT_TRUE(wait_log("ignoring received QC_CMD_REQ signal"));
  EXPECT_TRUE(wait_log("SIGNO(0802) Unknown signal received"));
  EXPECT_TRUE(wait_log("unknown signal received: 0x00004711"));
}
