// Changes of the site records in the store, in each state of the site's session: what is
// opened, closed, released and reopened, and which record the next open uses.
#include <arpa/inet.h>

#include "hvn_settings.h"
#include "qc_test_env.h"

using namespace qc_test;

namespace {

std::string host_of(const Sig& open) {
  return open ? static_cast<const QaclOpenRequest_t*>(open.get())->address.host : "";
}

void new_domain1(QcnfCvnConnect_t& c) { snprintf(c.domain1, sizeof c.domain1, "127.77.5.5"); }
void new_description(QcnfCvnConnect_t& c) { snprintf(c.description, sizeof c.description, "x"); }
void disable(QcnfCvnConnect_t& c) { c.flags &= ~QCNF_CVN_ENABLED; }
void enable(QcnfCvnConnect_t& c) { c.flags |= QCNF_CVN_ENABLED; }

// The site's session is closed, and a connection check after the close opens nothing.
void expect_closed_and_not_reopened(int id) {
  expect_close(id);
  EXPECT_TRUE(wait_log_after("received QACL_CLOSE_RES signal",
                             "received QC_CHECKCONNECTIONS_TIMER signal"));
  status();
  EXPECT_EQ(requests(QACL_OPEN_REQ, id), 0);
}

}  // namespace

// ---- DISCONNECTED

TEST_F(QcTest, AddedSiteIsOpenedWhenEnabled) {
  start_qc();
  const int off = add_running_site(false);
  const int on = add_running_site(true);
  EXPECT_TRUE(request(QACL_OPEN_REQ, on));
  EXPECT_EQ(requests(QACL_OPEN_REQ, off), 0);
  // Enabling the other one opens it; deleting a closed site does nothing.
  change_site(off, enable);
  EXPECT_TRUE(request(QACL_OPEN_REQ, off));
  const int gone = add_running_site(false);
  delete_site(gone);
  status();
  EXPECT_EQ(requests(QACL_OPEN_REQ, gone), 0);
  EXPECT_EQ(requests(QACL_CLOSE_REQ, gone), 0);
}

TEST_F(QcTest, ASiteAddedInTheSlotOfAClosedOneStartsAfresh) {
  const int id = add_site(true);
  start_qc();
  connect(id, {.platform = "ip-pc"});  // through domain1, a PC site
  // The open's cloud id and platform reach qc again through NH; had that come after the
  // close below, it would already reopen the old site before its slot is reused.
  EXPECT_TRUE(wait_log("signal NH_MODIFIED received. cvn_id:" + std::to_string(id) + " "));
  close_event(id);  // the old site would try its domain2 next
  EXPECT_EQ(state_of(id), "");
  delete_site(id);
  EXPECT_EQ(add_running_site(true, "127.77.7.7", "127.77.8.8"), id);
  Sig open = request(QACL_OPEN_REQ, id);
  EXPECT_EQ(host_of(open), "127.77.7.7");  // its domain1 first, as any new site
  // A platform text that names no type keeps the type learned before: none yet.
  answer_open(open, {.platform = "unknown-box"});
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, id));
  EXPECT_EQ(state_of(id), "CONNECTED");
  EXPECT_FALSE(stored(id).flags & QCNF_CVN_PLATFORM_PC);
}

// ---- CONNECTED

TEST_F(QcTest, AChangeOfTheDescriptionKeepsTheSession) {
  const int id = add_site(true);
  start_qc();
  connect(id);
  change_site(id, new_description);
  EXPECT_EQ(state_of(id), "CONNECTED");
  EXPECT_EQ(requests(QACL_CLOSE_REQ, id), 0);
}

TEST_F(QcTest, AChangeOfTheCurrentDomainClosesAndReopensWithTheNewRecord) {
  const int id = add_site(true, nullptr, "");  // one host: the reopen must use the new one
  start_qc();
  connect(id);
  change_site(id, new_domain1);
  expect_close(id);
  EXPECT_EQ(host_of(request(QACL_OPEN_REQ, id)), "127.77.5.5");  // at once
}

TEST_F(QcTest, AChangeOfTheOtherDomainKeepsTheSession) {
  const int id = add_site(true);
  start_qc();
  connect(id);
  change_site(id, [](QcnfCvnConnect_t& c) { snprintf(c.domain2, sizeof c.domain2, "127.77.6.6"); });
  EXPECT_EQ(state_of(id), "CONNECTED");
  EXPECT_EQ(requests(QACL_CLOSE_REQ, id), 0);
}

TEST_F(QcTest, DisablingAConnectedSiteClosesItForGood) {
  const int id = add_site(true);
  start_qc("qc_check=200");
  connect(id);
  change_site(id, disable);
  expect_closed_and_not_reopened(id);
  EXPECT_EQ(state_of(id), "");
}

TEST_F(QcTest, ADeletedConnectedSiteIsReleasedThenClosedAndNotReopened) {
  const int id = add_site(true);
  start_qc("qc_check=200");
  connect(id);
  delete_site(id);
  Sig release = request(QACL_SETHVNCONTROLSTATE_REQ, id);
  ASSERT_TRUE(release);
  EXPECT_EQ(static_cast<const QaclSetHVNControlStateRequest_t*>(release.get())->hvnControlState,
            QaclHVNControlStateType_t::NoHVNControl);
  EXPECT_EQ(state_of(id), "DISCONNECTING");
  answer_control_state(release);
  expect_closed_and_not_reopened(id);
  EXPECT_EQ(state_of(id), "");
}

TEST_F(QcTest, ASiteAddedAgainWhileConnectedIsReopened) {
  const int id = add_site(true);
  start_qc();
  connect(id);
  // Deleted and added again while the release is under way: the addition reopens.
  delete_site(id);
  EXPECT_EQ(add_running_site(true, "127.77.7.7", "127.77.8.8"), id);
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, id));  // the release
  expect_close(id);
  EXPECT_EQ(host_of(request(QACL_OPEN_REQ, id)), "127.77.8.8");
}

TEST_F(QcTest, AReleaseTheSiteNeverAnswersIsGivenUpByTheCheck) {
  const int id = add_site(true);
  start_qc("qc_check=200,qc_open_timeout=600000");
  connect(id);
  delete_site(id);
  ASSERT_TRUE(request(QACL_SETHVNCONTROLSTATE_REQ, id));  // the release, never answered
  // A new site takes the freed slot while the old session waits for its release.
  EXPECT_EQ(add_running_site(true, "127.77.7.7", "127.77.8.8"), id);
  // From now on an answer older than the give-up age is given up.
  setenv("HVN_DURATIONS", "qc_ping=3600000,qc_check=200,qc_open_timeout=300", 1);
  hvn::settings::reload();
  expect_close(id);
  EXPECT_TRUE(request(QACL_OPEN_REQ, id));  // the new site is opened
}

// ---- CONNECTING

// A site is deleted and another added in its slot before qc has heard of either: the
// open answer of the old site's session must not land on the new site's record.
TEST_F(QcTest, TheOpenOfADeletedSiteWritesNothingIntoTheSiteAddedInItsPlace) {
  struct Case {
    const char* name;
    const char* cloud_id;  // of the new site
  };
  const Case cases[] = {{"new site without cloud id", ""},
                        {"new site with its own cloud id", "001B0000ABCD"}};
  start_qc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = add_running_site(true);
    Sig open = request(QACL_OPEN_REQ, id);
    ASSERT_TRUE(open);
    {
      NhHold hold;
      ASSERT_EQ(qcnf_del_cvn_connect(id, nullptr), RV_OK);
      const std::string d1 = "127.77.7." + std::to_string(id);
      const std::string d2 = "127.77.8." + std::to_string(id);
      ASSERT_EQ(add_site(true, d1.c_str(), d2.c_str(), c.cloud_id), id);
      const QcnfCvnConnect_t added = stored(id);
      answer_open(open, {.standby = "127.77.9.9"});
      status();  // qc has read the answer; the store's notifications wait behind NH
      const QcnfCvnConnect_t now = stored(id);
      EXPECT_STREQ(now.cloudid, added.cloudid);
      EXPECT_STREQ(now.domain2, added.domain2);
      EXPECT_EQ(now.flags, added.flags);  // enabled, not connected
    }
    nh_settle();
    status();
  }
}

TEST_F(QcTest, ARelevantChangeWhileOpeningClosesAfterTheOpenAndReopens) {
  const int id = add_site(true, nullptr, "");
  start_qc();
  Sig open = request(QACL_OPEN_REQ, id);
  change_site(id, new_domain1);
  change_site(id, new_description);  // a later small change keeps the close asked for
  answer_open(open);
  expect_close(id);
  EXPECT_EQ(requests(QACL_SETHVNCONTROLSTATE_REQ, id), 0);
  EXPECT_EQ(host_of(request(QACL_OPEN_REQ, id)), "127.77.5.5");
}

TEST_F(QcTest, AnIrrelevantChangeWhileOpeningKeepsTheSession) {
  const int id = add_site(true);
  start_qc();
  Sig open = request(QACL_OPEN_REQ, id);
  change_site(id, new_description);
  answer_open(open);
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, id));
  EXPECT_EQ(state_of(id), "CONNECTED");
}

TEST_F(QcTest, ADeletionWhileOpeningReleasesAndClosesWhenTheOpenCompletes) {
  const int id = add_site(true);
  start_qc("qc_check=200");
  Sig open = request(QACL_OPEN_REQ, id);
  delete_site(id);
  answer_open(open);
  Sig release = request(QACL_SETHVNCONTROLSTATE_REQ, id);
  ASSERT_TRUE(release);
  EXPECT_EQ(static_cast<const QaclSetHVNControlStateRequest_t*>(release.get())->hvnControlState,
            QaclHVNControlStateType_t::NoHVNControl);
  answer_control_state(release);
  expect_closed_and_not_reopened(id);
}

TEST_F(QcTest, AFailedOpenStillSwitchesToTheNewerRecord) {
  const int id = add_site(true, nullptr, "");
  start_qc();
  Sig open = request(QACL_OPEN_REQ, id);
  change_site(id, new_domain1);
  answer_open(open, {.error = true, .code = QaclErrCodeType_t::NetworkFailure});
  // The failed open ends like a close: the changed site is opened again at once, with the
  // record that holds the new domain1.
  EXPECT_EQ(host_of(request(QACL_OPEN_REQ, id)), "127.77.5.5");
}

// ---- DISCONNECTING

TEST_F(QcTest, AChangeWhileClosingReopensWhenEnabledAndNotWhenDeleted) {
  const int id = add_site(true);
  start_qc();
  connect(id);
  send_to_qc(QC_CVN_UPDATE, id);
  Sig close = request(QACL_CLOSE_REQ, id);
  change_site(id, new_description);
  answer(close);
  EXPECT_TRUE(request(QACL_OPEN_REQ, id));  // reopened at once, enabled

  const int other = add_running_site(true);
  connect(other);
  send_to_qc(QC_CVN_UPDATE, other);
  Sig close2 = request(QACL_CLOSE_REQ, other);
  delete_site(other);
  answer(close2);
  status();
  EXPECT_EQ(requests(QACL_OPEN_REQ, other), 0);
  EXPECT_EQ(state_of(other), "");
}

TEST_F(QcTest, ChangesAfterTheStopAreNotFollowed) {
  const int id = add_site(false);
  start_qc();
  stop_qc();
  QcnfCvnConnect_t c = stored(id);
  enable(c);
  ASSERT_EQ(qcnf_chg_cvn_connect(&c, nullptr), RV_OK);
  status();
  EXPECT_EQ(requests(QACL_OPEN_REQ, id), 0);
  // The next start reads the store anew.
  start_qc();
  EXPECT_TRUE(request(QACL_OPEN_REQ, id));
}

// ---- with the event subscription manager

TEST_F(QcTest, ASubscribeFailedByTheEndOfItsSessionDoesNotCloseTheReopenedSite) {
  start_esm();
  const int id = add_site(true, nullptr, "");
  start_qc();
  connect(id);
  Sig subscribe = request(QACL_SUBSCRIBE_REQ, id);  // ESM's, not answered by the site yet
  ASSERT_TRUE(subscribe);
  change_site(id, new_domain1);
  Sig close = request(QACL_CLOSE_REQ, id);
  // QACL ends the session: the unanswered Subscribe fails first, then the Close is answered.
  answer(subscribe, QaclErrCodeType_t::NetworkFailure);
  answer(close);
  EXPECT_EQ(host_of(request(QACL_OPEN_REQ, id)), "127.77.5.5");  // reopened at once
  esm_settle();  // whatever ESM makes of the failed Subscribe has reached qc
  EXPECT_EQ(state_of(id), "CONNECTING");
  EXPECT_EQ(requests(QACL_CLOSE_REQ, id), 0);
  EXPECT_EQ(count_log("event subscription failed"), 0);
}
