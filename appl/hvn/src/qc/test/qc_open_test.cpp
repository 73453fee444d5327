// Opening a site: the Open request, the checks of the open response with what each
// failure does to the session and to the stored record, the standby address and the
// connection state written into the store.
#include <arpa/inet.h>

#include "cvnstat.h"
#include "hvn_signal.h"
#include "qc_test_env.h"
#include "qcnf_sys.h"

using namespace qc_test;

namespace {

std::string address_of(const QaclOpenRequest_t& r) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &r.address.addr.v4.sin_addr, text, sizeof text);
  return text;
}

const QaclOpenRequest_t& open_of(const Sig& s) {
  return *static_cast<const QaclOpenRequest_t*>(s.get());
}

}  // namespace

TEST_F(QcTest, StartOpensEveryEnabledSiteWithItsAddressAndAccount) {
  const int a = add_site(true), b = add_site(false), c = add_site(true);
  start_qc();
  for (int id : {a, c}) {
    SCOPED_TRACE(id);
    Sig s = request(QACL_OPEN_REQ, id);
    ASSERT_TRUE(s);
    const QaclOpenRequest_t& r = open_of(s);
    EXPECT_EQ(r.common.header.app_ref, 1);
    EXPECT_EQ(r.common.header.reply_queue, qc_queue);
    EXPECT_STREQ(r.common.header.sender_name, "QC");
    ASSERT_TRUE(Qacl::is_present(r.present, QaclOpenRequest_t::BIT_address));
    EXPECT_EQ(r.address.ip_version, 4);
    EXPECT_EQ(address_of(r), domain1_of(id));
    EXPECT_EQ(ntohs(r.address.addr.v4.sin_port), 12622);
    EXPECT_STREQ(r.address.host, domain1_of(id).c_str());
    EXPECT_EQ(r.address.tls, 1);
    EXPECT_STREQ(r.username, "hvn");
    EXPECT_EQ(std::string(r.password), "pw-" + std::to_string(id));
    EXPECT_TRUE(Qacl::is_present(r.present, QaclOpenRequest_t::BIT_username));
    EXPECT_TRUE(Qacl::is_present(r.present, QaclOpenRequest_t::BIT_password));
  }
  EXPECT_EQ(status().size(), 5u);  // two head lines, two sites CONNECTING, end
  EXPECT_EQ(requests(QACL_OPEN_REQ, b), 0);
  EXPECT_EQ(state_of(a), "CONNECTING");
  EXPECT_EQ(count_log("sending HVN_INIT_ACK signal to MAIN - 0 CVNs connected."), 1);
}

TEST_F(QcTest, PlainTcpUsesTheOtherPortAndNeverTakesTheStandbyAddress) {
  const int id = add_site(true);
  start_qc(nullptr, false);
  Sig s = request(QACL_OPEN_REQ, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(ntohs(open_of(s).address.addr.v4.sin_port), 12621);
  EXPECT_EQ(open_of(s).address.tls, 0);
  OpenAnswer a;
  a.standby = "127.77.9.9";
  answer_open(s, a);
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, id));
  EXPECT_EQ(state_of(id), "CONNECTED");
  EXPECT_EQ(std::string(stored(id).domain2), domain2_of(id));
}

TEST_F(QcTest, APassingOpenConnectsAndWritesTheStateIntoTheStore) {
  const int id = add_site(true);
  start_qc();
  OpenAnswer a;
  a.platform = "ip-pc-x";
  connect(id, a);
  const QcnfCvnConnect_t c = stored(id);
  EXPECT_EQ(c.flags & QCNF_CVN_CONNECTED, QCNF_CVN_CONNECTED_1);
  EXPECT_TRUE(c.flags & QCNF_CVN_PLATFORM_PC);
  EXPECT_TRUE(c.flags & QCNF_CVN_ENABLED);
  EXPECT_STREQ(c.cloudid, "001B0000AB01");  // an empty stored cloud id takes the site's
  EXPECT_EQ(cvnStatGetMaxCounter(id, CVNSTAT_CONNECT_1), 1);
  EXPECT_TRUE(wait_log("CVN[1] detected as of type 'PC'"));
}

// A site that writes errCode="ENone" into a successful answer has answered successfully.
TEST_F(QcTest, AnOpenResponseWithErrCodeENoneIsASuccess) {
  const int id = add_site(true);
  start_qc();
  OpenAnswer a;
  a.error = true;
  a.code = QaclErrCodeType_t::ENone;
  answer_open(request(QACL_OPEN_REQ, id), a);
  // The head says ENone and nothing else: the checks then find no cloud id, which only
  // closes; what matters is that the answer was read as the site's OpenResp.
  EXPECT_TRUE(wait_log("Cloud-ID not got from CVN[1]"));
  EXPECT_EQ(count_log("Connection to CVN[1] failed"), 0);
  expect_close(id);
}

struct OpenCase {
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  void (*edit)(OpenAnswer&);
  const char* stored_cloud_id;
  bool connected;  // else the session is closed (or there is none)
  bool disabled;   // the enabled bit is cleared in the store
  bool session;    // a session was made: it is closed with a Close
  const char* log;
};

class QcOpenChecks : public QcTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(QcOpenChecks, OutcomeAndEnabledBit) {
  const OpenCase& t = GetParam();
  // A store change that qc itself made without originator comes back to it as a change
  // of the record; while the site closes, that asks for a reopen (not looked at here).
  const int id = add_site(true, nullptr, nullptr, t.stored_cloud_id);
  start_qc();
  OpenAnswer a;
  t.edit(a);
  answer_open(request(QACL_OPEN_REQ, id), a);
  if (t.connected) {
    answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, id));
    EXPECT_EQ(state_of(id), "CONNECTED");
  } else if (t.session) {
    expect_close(id);
    EXPECT_EQ(state_of(id), "");
    EXPECT_EQ(requests(QACL_SETHVNCONTROLSTATE_REQ, id), 0);
  } else {
    EXPECT_EQ(state_of(id), "");
    EXPECT_EQ(requests(QACL_CLOSE_REQ, id), 0);
  }
  if (t.log) {
    EXPECT_TRUE(wait_log(t.log)) << t.log;
  }
  const QcnfCvnConnect_t c = stored(id);
  EXPECT_EQ((c.flags & QCNF_CVN_ENABLED) == 0, t.disabled);
  EXPECT_EQ((c.flags & QCNF_CVN_CONNECTED) != 0, t.connected);
  const int failures = cvnStatGetMaxCounter(id, CVNSTAT_FAILURE_1);
  EXPECT_EQ(failures, t.connected ? 0 : 1);
}

constexpr uint32_t kWrite = 1, kRead = 2, kInfo = 4, kMsg = 8;
// The cloud id site 1 reports: stored already, the open writes nothing into the store.
constexpr const char* kOwn = "001B0000AB01";

const OpenCase kOpenCases[] = {
    {"Passes", [](OpenAnswer&) {}, "", true, false, true, nullptr},
    {"VersionLeftOut", [](OpenAnswer& a) { a.version = -2; }, "", true, false, true,
     "protocolVersion HVN:53 CVN[1]:-1"},
    {"NegativeVersion", [](OpenAnswer& a) { a.version = -1; }, "", true, false, true, nullptr},
    {"WrongVersion", [](OpenAnswer& a) { a.version = 52; }, "", false, true, true,
     "protocolVersion mismatch HVN:53 != CVN[1]:52, this will stop the connection"},
    {"WrongSari", [](OpenAnswer& a) { a.sari = "1F10A2B3C5"; }, "", false, true, true,
     "sari mismatch HVN:1F10A2B3C4 != CVN[1]1F10A2B3C5, this will stop the connection"},
    {"NoSari", [](OpenAnswer& a) { a.sari = ""; }, "", true, false, true, nullptr},
    {"SameCloudId", [](OpenAnswer&) {}, "001B0000AB01", true, false, true, nullptr},
    {"OtherCloudId", [](OpenAnswer&) {}, "001C0000AB01", false, true, true,
     "cloudid mismatch HVN:001C0000AB01 != CVN[1]001B0000AB01"},
    {"NoCloudId", [](OpenAnswer& a) { a.cloud_id = ""; }, "", false, false, true,
     "Cloud-ID not got from CVN[1], this will stop"},
    {"CloudIdTheStoreRefuses", [](OpenAnswer& a) { a.cloud_id = "XYZ"; }, "", false, false, true,
     "Could not update cloudId=XYZ for CVN[1] / cnfRet=76"},
    {"NoPermissions", [](OpenAnswer& a) { a.permissions = 0; }, kOwn, false, false, true,
     "CVN[1] sends no permissions to check, this will stop"},
    {"NoWrite", [](OpenAnswer& a) { a.permissions = kRead | kInfo | kMsg; }, kOwn, false, false,
     true, "CVN[1] has no 'write' permission"},
    {"NoMessaging", [](OpenAnswer& a) { a.permissions = kWrite | kInfo; }, kOwn, false, false, true,
     "CVN[1] has no 'messaging' permission"},
    {"NoMessagingInfo", [](OpenAnswer& a) { a.permissions = kWrite | kMsg; }, kOwn, false, false,
     true, "CVN[1] has no 'messaging info' permission"},
    {"ReadNotNeeded", [](OpenAnswer& a) { a.permissions = kWrite | kInfo | kMsg; }, "", true, false,
     true, nullptr},
    {"EAuth",
     [](OpenAnswer& a) {
       a.error = true;
       a.code = QaclErrCodeType_t::EAuth;
     },
     "", false, false, true, "Connection to CVN[1] failed [EAUTH]"},
    {"NetworkFailure",
     [](OpenAnswer& a) {
       a.error = true;
       a.code = QaclErrCodeType_t::NetworkFailure;
     },
     "", false, false, false,
     "Connection to CVN[1] failed [errCode=35 => generic network failure]"},
};

INSTANTIATE_TEST_SUITE_P(Rows, QcOpenChecks, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& i) { return i.param.name; });

TEST_F(QcTest, WithoutASystemSariTheSiteSariIsNotChecked) {
  {
    QcnfLock lock;
    qcnf_sys_set_defaults();
  }
  const int id = add_site(true);
  start_qc();
  EXPECT_EQ(requests(QACL_OPEN_REQ, id), 0);
  EXPECT_EQ(count_log("The SARI of the system is not set."), 1);
  EXPECT_EQ(count_log("sending HVN_INIT_ACK signal to MAIN - 0 CVNs connected."), 1);
  ASSERT_TRUE(wait_log("registering NH SARI updates"));
  // The SARI arrives: the sites open now, and a site's own SARI is compared with it.
  ASSERT_EQ(qcnf_set_sari("1F10A2B3C9", nullptr), RV_OK);
  OpenAnswer a;
  a.sari = "1F10A2B3C9";
  connect(id, a);
  EXPECT_TRUE(wait_log("deregistering NH SARI updates"));
}

TEST_F(QcTest, AWrongVersionWithoutASystemSariClosesButDoesNotDisable) {
  {
    QcnfLock lock;
    qcnf_sys_set_defaults();
  }
  const int id = add_site(true);
  start_qc();
  // Opened at once when the SARI comes, checked while it is still being set: simulate
  // by taking the SARI away again after the sites opened.
  ASSERT_TRUE(wait_log("registering NH SARI updates"));
  ASSERT_EQ(qcnf_set_sari(kSari, nullptr), RV_OK);
  Sig open = request(QACL_OPEN_REQ, id);
  {
    QcnfLock lock;
    qcnf_sys_set_defaults();
  }
  OpenAnswer a;
  a.version = 52;
  answer_open(open, a);
  expect_close(id);
  EXPECT_TRUE(stored(id).flags & QCNF_CVN_ENABLED);
}

TEST_F(QcTest, TheOtherDomainIsTriedWhenTheFirstDoesNotResolve) {
  const int id = add_site(true, "nosuchsite.invalid", "127.77.4.4");
  start_qc();
  Sig s = request(QACL_OPEN_REQ, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(address_of(open_of(s)), "127.77.4.4");
  EXPECT_STREQ(open_of(s).address.host, "127.77.4.4");
  EXPECT_TRUE(wait_log("DNS lookup failure 'nosuchsite.invalid'"));
  char problem[QCNF_CVN_PROBLEM_SIZE];
  qcnf_get_cvn_connect_problem(id, problem, sizeof problem);
  EXPECT_STREQ(problem, "") << "one host resolved: nothing stands in the way";
  // Connected through domain2: the store's bit 30.
  answer_open(s);
  answer_control_state(request(QACL_SETHVNCONTROLSTATE_REQ, id));
  EXPECT_EQ(state_of(id), "CONNECTED");
  EXPECT_EQ(stored(id).flags & QCNF_CVN_CONNECTED, QCNF_CVN_CONNECTED_2);
}

TEST_F(QcTest, NoOpenWhenNeitherDomainResolves) {
  const int id = add_site(true, "nosuchsite.invalid", "");
  start_qc();
  EXPECT_TRUE(
      wait_log("CVN[001]                 Cannot use either domain1: 'nosuchsite.invalid'' "
               "nor domain2 '' as both are invalid"));
  EXPECT_EQ(state_of(id), "");
  EXPECT_EQ(requests(QACL_OPEN_REQ, id), 0);
  EXPECT_EQ(status()[1], "   Task status: STARTED. No of connections: 0");
  // The front ends show why.
  char problem[QCNF_CVN_PROBLEM_SIZE];
  qcnf_get_cvn_connect_problem(id, problem, sizeof problem);
  EXPECT_EQ(std::string(problem).rfind("host 'nosuchsite.invalid' does not resolve: ", 0), 0u)
      << problem;
}

struct StandbyCase {
  friend void PrintTo(const StandbyCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  const char* standby;  // "": left out
  const char* domain2_after;
};

class QcStandby : public QcTest, public testing::WithParamInterface<StandbyCase> {};

TEST_P(QcStandby, TheOtherDomainOfTheRecord) {
  const int id = add_site(true, "127.77.0.1", "127.77.1.1");
  start_qc();
  OpenAnswer a;
  a.standby = GetParam().standby;
  connect(id, a);
  EXPECT_STREQ(stored(id).domain2, GetParam().domain2_after);
  EXPECT_STREQ(stored(id).domain1, "127.77.0.1");
}

const StandbyCase kStandbyCases[] = {
    {"Reported", "127.77.2.1", "127.77.2.1"},
    {"SameAsDomain2", "127.77.1.1", "127.77.1.1"},
    {"LeftOutKeepsDomain2", "", "127.77.1.1"},
    {"RefusedByTheStoreIsReverted", "127.77.0.1", "127.77.1.1"},  // equal to domain1
    // Longer than a domain holds: cut short it would name another host.
    {"TooLongIsNotCutShort", "standby-of-site-one.with-a-rather-long-subdomain-label.invalid",
     "127.77.1.1"},
};
INSTANTIATE_TEST_SUITE_P(Rows, QcStandby, testing::ValuesIn(kStandbyCases),
                         [](const testing::TestParamInfo<StandbyCase>& i) { return i.param.name; });

// An empty stored domain2 is compared with the standby address like any host: its lookup
// fails with a level-3 line and an event-log entry, then the comparison is logged.
TEST_F(QcTest, AnEmptyStoredDomainIsLookedUpAndComparedWithTheStandbyAddress) {
  const int id = add_site(true, "127.77.0.1", "");
  spy_eventlog_clear();
  start_qc();
  OpenAnswer a;
  a.standby = "127.77.2.1";
  connect(id, a);
  EXPECT_STREQ(stored(id).domain2, "127.77.2.1");
  const std::string failure = "QC  : DNS lookup failure '': Name or service not known";
  const std::string comparison = "QC  : dns_domainnames_are_equivalent:  != 127.77.2.1";
  EXPECT_EQ(hvn_test_log::with("DNS lookup failure"), std::vector<std::string>{failure});
  EXPECT_EQ(hvn_test_log::with("dns_domainnames_are_equivalent"),
            std::vector<std::string>{comparison});
  EXPECT_EQ(count_log_after(failure, comparison), 1) << "the comparison follows the lookup";
  spy_eventlog_entry_t entries[SPY_EVENTLOG_SIZE];
  const int n = spy_eventlog_read(0, entries, SPY_EVENTLOG_SIZE, nullptr);
  std::vector<std::pair<int, std::string>> failures;
  for (int i = 0; i < n; ++i)
    if (strstr(entries[i].text, "DNS lookup failure"))
      failures.emplace_back(entries[i].level, entries[i].text);
  EXPECT_EQ(failures, (std::vector<std::pair<int, std::string>>{{SPY_MINOR, failure}}));
}

TEST_F(QcTest, ARefusedSetHvnControlStateClosesTheSession) {
  for (bool with_state : {false, true}) {
    SCOPED_TRACE(with_state);
    // The cloud id is stored already, so that the open writes nothing that comes back.
    const int id = add_site(true, nullptr, nullptr, "001B0000AB01");
    start_qc();
    answer_open(request(QACL_OPEN_REQ, id));
    Sig control = request(QACL_SETHVNCONTROLSTATE_REQ, id);
    if (with_state)
      answer(control, QaclErrCodeType_t::EFailed);
    else
      answer_control_state(control, false);  // no state: NoHVNControl
    expect_close(id);
    EXPECT_EQ(state_of(id), "");
    EXPECT_EQ(stored(id).flags & (QCNF_CVN_CONNECTED | QCNF_CVN_SUBSCRIBED), 0u);
    stop_qc();
    ASSERT_EQ(qcnf_del_cvn_connect(id, nullptr), RV_OK);
  }
}
