// The ADC task with NH and the configuration store running in the test process: the test
// reads the queues "QACL" and "QAXI" in place of those tasks, answers the site requests as
// QACL would, sends the site's channel events through NH and changes the connection bits
// of site records in the store as the site connection supervisor does.
#include "adc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "libvane.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf.h"
#include "qcnf_core_int.h"
#include "qcnf_cvn.h"
#include "qcnf_nh_runtime.h"
#include "spy.h"

namespace {

constexpr int kWait = 30000;  // generous: CI runs the tests in parallel under sanitizers
using Sig = HvnTestInbox::Sig;

std::string g_root;
HvnTestInbox g_inbox;
XqId_t g_client = nullptr;  // "QAXI", read by the test

constexpr uint64_t kA = 101, kB = 202;  // two client connections

bool acknowledged(uint32_t signo) {
  Sig s = g_inbox.take(hvn_main_queue, signo, kWait);
  if (!s) return false;
  EXPECT_EQ(static_cast<const HvnSignalHeader_t*>(s.get())->queue, adc_queue);
  return true;
}

class AdcEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_root = qcnf_test_nh_runtime("hvn_adc_test");
    adcInit();
    (void)spy_set_level(spy_find_key("ADC"), SPY_INFO);
    if (XqCreateNamed("QACL", 0, &qacl_queue, 0) != KXP_OK) abort();
    if (XqCreateNamed("QAXI", 0, &g_client, 0) != KXP_OK) abort();
    qcnf_test_nh_start(g_inbox, kWait);
    adcStart();
  }
  void TearDown() override {
    g_inbox.drop_all();
    hvn_test_runtime_stop(g_root);
  }
};

testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AdcEnv);

void set_connected(int id, uint32_t bits) { qcnf_test_set_connected(id, bits, nullptr); }

// Sites stay for the whole run, so that every test's sites are new: notifications about
// an earlier test's site may still come.
int add_site(uint32_t connected_bits = QCNF_CVN_CONNECTED_1) {
  const int id = qcnf_test_add_site();
  if (connected_bits) set_connected(id, connected_bits);
  return id;
}

// Returns once ADC has handled everything sent to it before: an HVN_INIT is answered in
// order (a started ADC only answers it again).
void adc_settles() {
  hvn_test_supervise(adc_queue, HVN_INIT);
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
}

struct Created {
  int32_t result;
  int32_t channel;
};
Created create(uint64_t connection, int32_t cvn_id, const char* name = "app") {
  Created c{-1, 0};
  uint8_t connected = 9;
  c.result = adcCreateApplicationDataChannel(connection, cvn_id, name, &c.channel, &connected);
  if (c.result == ADC_OK) {
    EXPECT_EQ(connected, 0);
  }
  return c;
}

// The next site request of that number (and site), as QACL would take it.
Sig request(uint32_t signo, int32_t cvn_id) {
  return g_inbox.take_if(
      qacl_queue,
      [=](const void* s) {
        return dossSignalNo(s) == signo &&
               static_cast<const QaclRequestHeader_t*>(s)->cvn_id == cvn_id;
      },
      kWait);
}
const QaclRequestHeader_t& head(const Sig& s) {
  return *static_cast<const QaclRequestHeader_t*>(s.get());
}

// The site's answer to a request, as QACL hands it back.
template <class R = QaclResponseCommon_t>
R* response(const Sig& req, QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
  const auto& h = head(req);
  return reinterpret_cast<R*>(Qacl::alloc_response(h.signo, h.cvn_id, h.app_ref, code));
}
void answer(const Sig& req, QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
  dossSendSignal(head(req).reply_queue, response(req, code));
}
void confirm(const Sig& req, int32_t site_channel, bool subscribed = false,
             QaclErrCodeType_t code = QaclErrCodeType_t::ENone) {
  using R = QaclCreateApplicationDataChannelResponse_t;
  R* r = response<R>(req, code);
  r->channelId = site_channel;
  r->connected = 1;
  r->subscribed = subscribed;
  for (int bit : {R::BIT_channelId, R::BIT_connected, R::BIT_subscribed})
    Qacl::set_present(r->present, bit);
  dossSendSignal(head(req).reply_queue, r);
}

// A site event as QACL hands it to NH.
template <class E>
void site_event(int32_t cvn_id, uint32_t signo, const E& event) {
  NhEvent_t* e = nhAllocEvent(NH_AXIEVENT, qacl_queue, NH_COMP_QACL, -1, sizeof(E));
  e->element = static_cast<int32_t>(signo);
  memcpy(nhEventData(e), &event, sizeof event);
  auto* common = static_cast<QaclEventCommon_t*>(nhEventData(e));
  common->signo = signo;
  common->cvn_id = cvn_id;
  nhSendEvent(e);
}
void site_cnf(int32_t cvn_id, int32_t site_channel, bool deleted) {
  using E = QaclApplicationDataChannelCnfEvent_t;
  E e{};
  e.channelId = site_channel;
  e.deleted = deleted;
  e.connected = 1;
  e.subscribed = 1;
  Qacl::set_present(e.present, E::BIT_channelId);
  Qacl::set_present(e.present, deleted ? E::BIT_deleted : E::BIT_connected);
  if (!deleted) Qacl::set_present(e.present, E::BIT_subscribed);
  site_event(cvn_id, QACL_APPLICATIONDATACHANNELCNF_EVT, e);
}
void site_data(int32_t cvn_id, int32_t site_channel, const char* data) {
  using E = QaclApplicationDataChannelEvent_t;
  E e{};
  e.channelId = site_channel;
  snprintf(e.applData, sizeof e.applData, "%s", data);
  Qacl::set_present(e.present, E::BIT_channelId);
  Qacl::set_present(e.present, E::BIT_applData);
  site_event(cvn_id, QACL_APPLICATIONDATACHANNEL_EVT, e);
}

struct Cnf {
  int32_t cvn_id, channel;
  int connected, subscribed, deleted;
  bool operator==(const Cnf&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Cnf& c) {
  return o << "{" << c.cvn_id << "," << c.channel << "," << c.connected << "," << c.subscribed
           << "," << c.deleted << "}";
}
Cnf next_cnf() {
  Sig s = g_inbox.take(g_client, ADC_CLIENT_APPL_DATA_CH_CNF, kWait);
  if (!s) return {-1, -1, -1, -1, -1};
  const auto* c = static_cast<const AdcClientCnfSig_t*>(s.get());
  return {c->cvn_id, c->channel, c->connected, c->subscribed, c->deleted};
}

// A confirmed channel of the connection at the site: {server channel, site channel}.
std::pair<int32_t, int32_t> confirmed(uint64_t connection, int cvn_id, int32_t site_channel) {
  const Created c = create(connection, cvn_id);
  EXPECT_EQ(c.result, ADC_OK);
  Sig req = request(QACL_CREATEAPPLICATIONDATACHANNEL_REQ, cvn_id);
  EXPECT_TRUE(req);
  if (!req) return {c.channel, 0};
  confirm(req, site_channel);
  EXPECT_EQ(next_cnf(), (Cnf{cvn_id, c.channel, 1, 0, 0}));
  return {c.channel, site_channel};
}

// Whether the connection holds the channel: data for one it does not hold is refused at
// once; data it may send goes to the site.
bool holds(uint64_t connection, int32_t channel, int cvn_id) {
  const int32_t r = adcApplicationDataChannel(connection, channel, "probe");
  if (r == ADC_OK) {
    EXPECT_TRUE(request(QACL_APPLICATIONDATACHANNEL_REQ, cvn_id));
  }
  return r == ADC_OK;
}

std::vector<std::string> adc_console(const char* line = "adc") {
  return hvn_test_key_lines(hvn_test_console(line), "ADC");
}

class AdcTest : public testing::Test {
 protected:
  void SetUp() override {
    hvn_test_log::clear();
    hvn_test_supervise(adc_queue, HVN_INIT);
    ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
  }
  void TearDown() override {
    hvn_test_supervise(adc_queue, HVN_TERM);
    EXPECT_TRUE(acknowledged(HVN_TERM_ACK));
    g_inbox.drop(qacl_queue);
    g_inbox.drop(g_client);
  }
};

}  // namespace

TEST_F(AdcTest, ACreateChecksExactlyTheRequestedSiteAndItsConnection) {
  const int connected = add_site(QCNF_CVN_CONNECTED_2);
  const int idle = add_site(0);
  struct Case {
    const char* name;
    int32_t cvn_id;
    int32_t result;
  };
  const Case cases[] = {
      {"connected through domain2", connected, ADC_OK},
      {"configured, not connected", idle, ADC_EFAILED},
      {"free slot below configured sites", idle + 5, ADC_ENOENT},
      {"id 0", 0, ADC_ENOENT},
      {"id 501", 501, ADC_ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create(kA, c.cvn_id).result, c.result);
  }
  // Only the successful create reached the site.
  adc_settles();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_CREATEAPPLICATIONDATACHANNEL_REQ), 1);
}

TEST_F(AdcTest, IdsAreTakenFromTheNextIdOnWrapAroundAndRunOutAt500) {
  const int site = add_site();
  const Created first = create(kA, site);
  ASSERT_EQ(first.result, ADC_OK);
  ASSERT_EQ(adcDeleteApplicationDataChannel(kA, first.channel), ADC_OK);
  // A freed id is not the next one given.
  const Created second = create(kA, site);
  EXPECT_EQ(second.channel, first.channel % ADC_MAX_CHANNEL + 1);
  int made = 1;  // second
  while (create(kB, site).result == ADC_OK) ++made;
  EXPECT_EQ(made, ADC_MAX_CHANNEL);
  EXPECT_EQ(create(kB, site).result, ADC_ENOMEM);
  // Only 500 free: found whatever the next id; then the search wraps to 1.
  ASSERT_EQ(adcDeleteApplicationDataChannel(second.channel == 500 ? kA : kB, 500), ADC_OK);
  EXPECT_EQ(create(kB, site).channel, 500);
  EXPECT_EQ(create(kB, site).result, ADC_ENOMEM);
  const int32_t low = second.channel >= 7 && second.channel <= 8 ? 20 : 7;
  ASSERT_EQ(adcDeleteApplicationDataChannel(kB, low), ADC_OK);
  ASSERT_EQ(adcDeleteApplicationDataChannel(kB, low + 1), ADC_OK);
  EXPECT_EQ(create(kB, site).channel, low);
  EXPECT_EQ(create(kB, site).channel, low + 1);
}

TEST_F(AdcTest, AChannelIsCreatedSubscribedEarlyAndCarriesDataBothWays) {
  const int site = add_site();
  const Created c = create(kA, site, "telemetry");
  ASSERT_EQ(c.result, ADC_OK);
  Sig req = request(QACL_CREATEAPPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(req);
  const auto& r = *static_cast<const QaclCreateApplicationDataChannelRequest_t*>(req.get());
  EXPECT_STREQ(r.applName, "telemetry");
  EXPECT_TRUE(Qacl::is_present(r.present, QaclCreateApplicationDataChannelRequest_t::BIT_applName));
  EXPECT_EQ(r.common.header.reply_queue, adc_queue);
  EXPECT_STREQ(r.common.header.sender_name, "ADC");
  // Subscribed before the site confirmed: held, then sent with the site's channel.
  ASSERT_EQ(adcSubscribeApplicationDataChannel(kA, c.channel), ADC_OK);
  adc_settles();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_SUBSCRIBEAPPLICATIONDATACHANNEL_REQ), 0);
  confirm(req, 41);
  EXPECT_EQ(next_cnf(), (Cnf{site, c.channel, 1, 0, 0}));
  Sig sub = request(QACL_SUBSCRIBEAPPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(sub);
  EXPECT_EQ(static_cast<const QaclSubscribeApplicationDataChannelRequest_t*>(sub.get())->channelId,
            41);
  // The site's data may overtake its answer (it comes through NH): it is not lost.
  site_data(site, 41, "before the answer");
  Sig early = g_inbox.take(g_client, ADC_CLIENT_APPL_DATA_CH, kWait);
  ASSERT_TRUE(early);
  EXPECT_STREQ(static_cast<const AdcClientDataSig_t*>(early.get())->data, "before the answer");
  EXPECT_EQ(adcIsApplicationDataChannelSubscribed(kA, c.channel), 1);
  answer(sub);
  EXPECT_EQ(next_cnf(), (Cnf{site, c.channel, 1, 1, 0}));
  EXPECT_EQ(adcIsApplicationDataChannelSubscribed(kA, c.channel), 1);
  EXPECT_EQ(adcIsApplicationDataChannelSubscribed(kB, c.channel), 0);

  const std::string text = "a<b>&\"'\t\n c";
  ASSERT_EQ(adcApplicationDataChannel(kA, c.channel, text.c_str()), ADC_OK);
  Sig data = request(QACL_APPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(data);
  const auto& d = *static_cast<const QaclApplicationDataChannelRequest_t*>(data.get());
  EXPECT_EQ(d.channelId, 41);
  EXPECT_EQ(std::string(d.applData), text);

  site_data(site, 41, "from the site");
  Sig up = g_inbox.take(g_client, ADC_CLIENT_APPL_DATA_CH, kWait);
  ASSERT_TRUE(up);
  const auto* u = static_cast<const AdcClientDataSig_t*>(up.get());
  EXPECT_EQ(u->channel, c.channel);
  EXPECT_EQ(u->connection, kA);
  EXPECT_STREQ(u->data, "from the site");
  // Data for a site channel no handle knows (or of another site) is dropped with a line.
  site_data(site, 42, "lost");
  site_data(site + 1, 41, "lost");
  EXPECT_TRUE(hvn_test_log::wait("No connected application to deliver data (channelId=42)", kWait));
  adc_settles();
  EXPECT_EQ(g_inbox.pending(g_client, ADC_CLIENT_APPL_DATA_CH), 0);

  char line[160];
  snprintf(line, sizeof line,
           "           cvnID=%03d| hvnChannelId=%05d | cvnChannelId=00041 | conn=true  | "
           "subscr=true  | applName=telemetry  |client=%llu",
           site, c.channel, static_cast<unsigned long long>(kA));
  char used[64];
  snprintf(used, sizeof used, "           Channel %03d is used", c.channel);
  EXPECT_EQ(adc_console(),
            (std::vector<std::string>{"ADC current state:", "    Created channels: 1", used,
                                      "    Active ADC handles: 1", line}));
}

// Every way a channel ends without its client: its clients hear "deleted", the id is free
// and nothing of the channel is left.
TEST_F(AdcTest, AChannelTheSiteEndsIsReportedDeletedAndItsIdFreed) {
  using R = QaclCreateApplicationDataChannelResponse_t;
  struct Case {
    const char* name;
    bool confirm_first;
    std::function<void(const Sig& req, int site)> end;
  };
  const Case cases[] = {
      {"create refused", false,
       [](const Sig& req, int) { confirm(req, 3, false, QaclErrCodeType_t::EFailed); }},
      {"create ignored", false,
       [](const Sig& req, int) {
         R* r = response<R>(req);
         r->common.ignored = 1;
         Qacl::set_present(&r->common.present, QaclResponseCommon_t::BIT_ignored);
         dossSendSignal(head(req).reply_queue, r);
       }},
      {"create answer without channelId", false, [](const Sig& req, int) { answer(req); }},
      {"site drops it", true, [](const Sig&, int site) { site_cnf(site, 3, true); }},
      {"site connection lost", true, [](const Sig&, int site) { set_connected(site, 0); }},
      {"site connection lost before the confirmation", false,
       [](const Sig&, int site) { set_connected(site, 0); }},
      {"site record deleted", true,
       [](const Sig&, int site) { ASSERT_EQ(qcnf_del_cvn_connect(site, nullptr), RV_OK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int site = add_site();
    const Created made = create(kA, site);
    ASSERT_EQ(made.result, ADC_OK);
    Sig req = request(QACL_CREATEAPPLICATIONDATACHANNEL_REQ, site);
    ASSERT_TRUE(req);
    if (c.confirm_first) {
      confirm(req, 3);
      ASSERT_EQ(next_cnf(), (Cnf{site, made.channel, 1, 0, 0}));
    }
    c.end(req, site);
    EXPECT_EQ(next_cnf(), (Cnf{site, made.channel, 0, 0, 1}));
    EXPECT_FALSE(holds(kA, made.channel, site));
    adc_settles();
    EXPECT_EQ(adc_console()[1], "    Created channels: 0");
    EXPECT_EQ(g_inbox.pending(g_client, ADC_CLIENT_APPL_DATA_CH_CNF), 0);
  }
}

TEST_F(AdcTest, ALostSiteEndsEveryChannelOfThatSiteOnly) {
  const int site = add_site(), other = add_site();
  const auto [one, site_one] = confirmed(kA, site, 5);
  const Created open = create(kB, site);  // not confirmed yet
  ASSERT_EQ(open.result, ADC_OK);
  const auto [kept, site_kept] = confirmed(kA, other, 5);
  set_connected(site, 0);
  std::vector<Cnf> got = {next_cnf(), next_cnf()};
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.channel < b.channel; });
  EXPECT_EQ(got, (std::vector<Cnf>{{site, std::min(one, open.channel), 0, 0, 1},
                                   {site, std::max(one, open.channel), 0, 0, 1}}));
  EXPECT_TRUE(holds(kA, kept, other));
  EXPECT_FALSE(holds(kA, one, site));
  EXPECT_FALSE(holds(kB, open.channel, site));
  (void)site_one;
  (void)site_kept;
}

TEST_F(AdcTest, OnlyTheCreatorUsesAChannelAndItsCloseSparesAnIdNowHeldByAnother) {
  const int site = add_site();
  const auto [mine, site_mine] = confirmed(kA, site, 8);
  EXPECT_EQ(adcDeleteApplicationDataChannel(kB, mine), ADC_EFAILED);
  EXPECT_EQ(adcSubscribeApplicationDataChannel(kB, mine), ADC_EFAILED);
  EXPECT_EQ(adcApplicationDataChannel(kB, mine, "x"), ADC_EFAILED);
  EXPECT_TRUE(hvn_test_log::wait("belongs to another connection", kWait));
  EXPECT_TRUE(holds(kA, mine, site));

  // A deletes its channel; B gets the same id later; A's close leaves B's channel alone.
  ASSERT_EQ(adcDeleteApplicationDataChannel(kA, mine), ADC_OK);
  Sig del = request(QACL_DELETEAPPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(del);
  EXPECT_EQ(static_cast<const QaclDeleteApplicationDataChannelRequest_t*>(del.get())->channelId,
            site_mine);
  Created b{};
  for (int n = 0; n < ADC_MAX_CHANNEL && b.channel != mine; ++n) {
    b = create(kB, site);
    if (b.channel != mine) {
      ASSERT_EQ(adcDeleteApplicationDataChannel(kB, b.channel), ADC_OK);
    }
  }
  ASSERT_EQ(b.channel, mine);
  adc_settles();
  g_inbox.drop(qacl_queue);  // the creates of the search
  const auto [other_of_a, site_other] = confirmed(kA, site, 9);
  adcConnectionClosed(kA);
  Sig closed = request(QACL_DELETEAPPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(closed);
  EXPECT_EQ(static_cast<const QaclDeleteApplicationDataChannelRequest_t*>(closed.get())->channelId,
            site_other);
  EXPECT_FALSE(holds(kA, other_of_a, site));
  EXPECT_TRUE(holds(kB, mine, site));
  adc_settles();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_DELETEAPPLICATIONDATACHANNEL_REQ), 0);
}

// A channel its client deleted before the site confirmed it is closed at the site once the
// confirmation comes; its clients hear nothing more of it.
TEST_F(AdcTest, AConfirmationAfterTheClientsDeleteClosesTheSitesChannel) {
  const int site = add_site();
  const Created c = create(kA, site);
  Sig req = request(QACL_CREATEAPPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(req);
  ASSERT_EQ(adcDeleteApplicationDataChannel(kA, c.channel), ADC_OK);
  adc_settles();
  EXPECT_EQ(g_inbox.pending(qacl_queue, QACL_DELETEAPPLICATIONDATACHANNEL_REQ), 0);
  confirm(req, 12);
  Sig del = request(QACL_DELETEAPPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(del);
  EXPECT_EQ(static_cast<const QaclDeleteApplicationDataChannelRequest_t*>(del.get())->channelId,
            12);
  adc_settles();
  EXPECT_EQ(g_inbox.pending(g_client, ADC_CLIENT_APPL_DATA_CH_CNF), 0);
}

// A site floods its channel while QAXI does not read: QAXI's queue holds no more of the
// site's data than a client's budget, far below the room at which QAXI stops
// reading its clients' requests; the rest is dropped, counted and logged. What waits comes
// in the order sent.
TEST_F(AdcTest, ASitesDataWaitsForQaxiWithinItsBudgetThere) {
  const int site = add_site();
  const auto [channel, site_channel] = confirmed(kA, site, 31);
  ASSERT_EQ(adcSubscribeApplicationDataChannel(kA, channel), ADC_OK);
  Sig sub = request(QACL_SUBSCRIBEAPPLICATIONDATACHANNEL_REQ, site);
  ASSERT_TRUE(sub);
  answer(sub);
  ASSERT_EQ(next_cnf(), (Cnf{site, channel, 1, 1, 0}));

  constexpr int kSent = 400;
  constexpr size_t kLen = 2000;
  const uint64_t cost = offsetof(AdcClientDataSig_t, data) + kLen + 1 + DOSS_LANE_SIGNAL_OVERHEAD;
  ASSERT_GT(kSent * cost, 2 * kClientRxBudget.value()) << "not a flood";
  const uint64_t dropped0 = nh_site_dropped(site);
  char text[kLen + 1];
  for (int n = 0; n < kSent; ++n) {
    snprintf(text, sizeof text, "%05d%s", n, std::string(kLen - 5, 'x').c_str());
    site_data(site, site_channel, text);
  }
  // Each piece ends waiting in QAXI's queue or dropped.
  auto waiting = [] { return dossLaneLoad(g_client, 0).total_bytes; };
  for (int i = 0; i < kWait / 10; ++i) {
    if (waiting() / cost + (nh_site_dropped(site) - dropped0) >= kSent) break;
    usleep(10 * 1000);
  }
  const uint64_t held = waiting();
  const uint64_t dropped = nh_site_dropped(site) - dropped0;
  EXPECT_EQ(held / cost + dropped, static_cast<uint64_t>(kSent));
  EXPECT_LE(held, kClientRxBudget.value());
  EXPECT_LT(held, kClientRxTotal.value() / 2)
      << "the site's data would hold QAXI's clients' requests";
  EXPECT_GT(dropped, 0u);
  char line[96];
  snprintf(line, sizeof line, "CVN[%03d] QACL_APPLICATIONDATACHANNEL_EVT dropped: ", site);
  const std::vector<std::string> lines = hvn_test_log::with(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("wait for QAXI"), std::string::npos) << lines[0];

  int next = 0;
  while (Sig s = g_inbox.take(g_client, ADC_CLIENT_APPL_DATA_CH, 0)) {
    const int n = atoi(static_cast<const AdcClientDataSig_t*>(s.get())->data);
    EXPECT_EQ(n, next++) << "the first pieces wait, in order";
  }
  EXPECT_EQ(static_cast<uint64_t>(next), held / cost);
}

TEST_F(AdcTest, TheConsoleStopIsNotAcknowledgedAndTheSupervisorsStopStillIs) {
  const int site = add_site();
  ASSERT_EQ(create(kA, site).result, ADC_OK);
  EXPECT_EQ(adc_console("adc stop"), std::vector<std::string>{});
  // Stopped: signals are dropped with a line; once it is written the stop is through.
  auto* late = dossAllocSig<AdcCvnSig_t>(ADC_CVN_DISCONNECT);
  late->cvn_id = site;
  dossSendSignal(adc_queue, late);
  EXPECT_TRUE(hvn_test_log::wait("Signal received while task not started or stopped! 207", kWait));
  EXPECT_EQ(g_inbox.pending(hvn_main_queue, HVN_TERM_ACK), 0);
  EXPECT_EQ(adc_console()[1], "    Created channels: 0");
  EXPECT_EQ(create(kA, site).result, ADC_EFAILED);
  EXPECT_EQ(adc_console("adc help")[0], "ADC commands:");
  // The supervisor's stop (TearDown) is acknowledged; so is the console's start.
  (void)adc_console("adc start");
  ASSERT_TRUE(acknowledged(HVN_INIT_ACK));
  EXPECT_EQ(create(kA, site).result, ADC_OK);
}

// What ADC says of a signal it cannot take: too short for its row, or unknown; stopped,
// every signal but the supervisor's is refused, known or not.
TEST_F(AdcTest, ShortAndUnknownSignalsAreLoggedAndDropped) {
  auto line = [](const char* fmt, uint32_t signo, size_t length = 0) {
    char text[128];
    snprintf(text, sizeof text, fmt, signo, length);
    return std::string(text);
  };
  const char* const kShort = "signal 0x%08x of %zu bytes too short, dropped";
  const char* const kUnknown =
      "Unknown signal received: %X bases: ADC=200 CNF=400 AXI=E00 QACL=600";
  const char* const kRefused =
      "Signal received while task not started or stopped! %X bases: ADC=200 CNF=400 AXI=E00";
  constexpr size_t kNoData = offsetof(AdcDataSig_t, data);
  constexpr uint32_t kCreateResp = QACL_CREATEAPPLICATIONDATACHANNEL_RES;
  constexpr size_t kCreateRespShort = sizeof(QaclCreateApplicationDataChannelResponse_t) - 1;
  struct Case {
    const char* name;
    bool started;
    uint32_t signo;
    size_t length;
    std::string line;
  } cases[] = {
      {"data without a byte of data", true, ADC_APPL_DATA_CH, kNoData,
       line(kShort, ADC_APPL_DATA_CH, kNoData)},
      {"create without its name", true, ADC_CREATE_APPL_DATA_CH, 20,
       line(kShort, ADC_CREATE_APPL_DATA_CH, 20)},
      {"site state without its site", true, ADC_CVN_CONNECT, 4, line(kShort, ADC_CVN_CONNECT, 4)},
      {"site answer short of its fields", true, kCreateResp, kCreateRespShort,
       line(kShort, kCreateResp, kCreateRespShort)},
      {"unknown", true, 0x2FF, 4, line(kUnknown, 0x2FF)},
      {"unknown while stopped", false, 0x2FF, 4, line(kRefused, 0x2FF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.started) {
      EXPECT_EQ(adc_console("adc stop"), std::vector<std::string>{});
    }
    hvn_test_log::clear();
    dossSendSignal(adc_queue, dossAllocSignalInit(c.length, c.signo, 0));
    EXPECT_TRUE(hvn_test_log::wait(c.line, kWait));
    EXPECT_EQ(hvn_test_log::with(c.line).size(), 1u);
  }
  EXPECT_EQ(g_inbox.pending_if(qacl_queue, [](const void*) { return true; }), 0);
}

// "adc cvnConn" and "adc cvnDisconn" set and clear the first address's connected bit of a
// site's record in the store and keep its other bits; an unknown site and a bad id get
// their lines. The console's output against its golden file (the site's id as "<site>").
TEST_F(AdcTest, CvnConnAndCvnDisconnChangeTheFirstConnectedBitInTheStore) {
  const int site = add_site(QCNF_CVN_CONNECTED_2);
  const std::string id = std::to_string(site);
  auto flags = [&] {
    QcnfCvnConnect_t c{};
    EXPECT_EQ(qcnf_get_cvn_connect(&c, site, 1), 1);
    return c.flags & QCNF_CVN_CONNECTED;
  };
  struct Step {
    const char* line;    // "<site>" stands for the site's id
    uint32_t connected;  // the site's connected bits after
  };
  const Step steps[] = {
      {"adc cvnConn <site>", QCNF_CVN_CONNECTED_1 | QCNF_CVN_CONNECTED_2},
      {"adc cvnConn <site>", QCNF_CVN_CONNECTED_1 | QCNF_CVN_CONNECTED_2},
      {"adc cvnDisconn <site>", QCNF_CVN_CONNECTED_2},
      {"adc cvnDisconn 499", QCNF_CVN_CONNECTED_2},
      {"adc cvnConn 0", QCNF_CVN_CONNECTED_2},
      {"adc cvnConn x<site>", QCNF_CVN_CONNECTED_2},
      {"adc cvnDisconn", QCNF_CVN_CONNECTED_2},
      {"adc bogus", QCNF_CVN_CONNECTED_2},
  };
  std::string shown;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.line);
    std::string line = st.line;
    if (const size_t at = line.find("<site>"); at != std::string::npos) line.replace(at, 6, id);
    shown += std::string("> ") + st.line + "\n";
    std::istringstream in(hvn_test_console(line.c_str()));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      const size_t at = l.find("ADC : ");
      shown += (at == std::string::npos ? l : l.substr(at + 6)) + "\n";
    }
    EXPECT_EQ(flags(), st.connected);
  }
  const std::string path = std::string(HVN_TEST_DATA) + "/adc_console_cvn_conn.txt";
  EXPECT_EQ(shown, hvn_test_golden(path, shown)) << path;
}
