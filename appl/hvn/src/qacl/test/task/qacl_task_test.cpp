// The QACL task with the real QCM and NH tasks against fake sites over TLS and over plain
// TCP: what leaves for a site byte for byte, what comes back to the requesters and to NH,
// what is refused or dropped, the status dump, the stop, and the end of a session.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "../qacl_samples.h"
#include "doss_task.h"
#include "hvn_settings.h"
#include "hvn_signal.h"
#include "hvn_test_support.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_conversion.h"
#include "qacl_sample.h"
#include "qacl_task_env.h"
#include "qcm_signal.h"
#include "spy_peer.h"

using namespace qacl_task_test;

namespace {

const std::string kNul(1, '\0');

struct Transport {
  const char* name;
  bool tls;
};
const Transport kTransports[] = {{"TLS", true}, {"plain TCP (-raw)", false}};

class QaclTask : public testing::Test {
 protected:
  void SetUp() override {
    drop_all();
    clear_log();
  }
  void TearDown() override {
    sites_.reset();  // the sites stop: their sessions end
    EXPECT_TRUE(wait_no_connections());
    drop_all();
  }
  FakeSites& sites(const std::string& json, bool tls = true) {
    sites_.reset();
    if (!wait_no_connections()) ADD_FAILURE() << "sessions of the sites before";
    drop_all();
    clear_log();
    sites_ = std::make_unique<FakeSites>(json, tls);
    EXPECT_TRUE(sites_->ready());
    return *sites_;
  }
  std::unique_ptr<FakeSites> sites_;
};

std::string info_of(const QaclResponseCommon_t* r) {
  return r && Qacl::is_present(&r->present, QaclResponseCommon_t::BIT_info) ? r->info : "(none)";
}

// The "seq" of a document the site received.
int seq_of(const std::string& doc) {
  std::smatch m;
  return std::regex_search(doc, m, std::regex(" seq=\"([0-9]+)\"")) ? std::stoi(m[1]) : -1;
}

// The QACL lines of a console command's output, each from behind its key.
std::vector<std::string> qacl_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t at = line.find("QACL: ");
    if (at != std::string::npos) out.push_back(line.substr(at + 6));
  }
  return out;
}

TEST_F(QaclTask, OpenAndRequestsLeaveAsTheSiteReadsThemAndTheirAnswersComeBack) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    FakeSites& fs = sites(
        R"([{"cvn_id": 3, "config": {"username": "hvn-admin", "password": "s3cr&t<pw"}}])", t.tls);
    QaclLevel traces(0);
    send(open_request(fs.site(3), t.tls, 41, "hvn-admin", "s3cr&t<pw"));
    Sig open = expect_response(qc_queue, QACL_OPEN_RES, 3, 41);
    ASSERT_TRUE(open);
    const auto* o = static_cast<const QaclOpenResponse_t*>(open.get());
    EXPECT_EQ(o->protocolVersion, 53);
    EXPECT_STREQ(o->sari, "1234567890");
    const std::string open_text =
        "<Open cvnId=\"3\" username=\"hvn-admin\" password=\"s3cr&amp;t&lt;pw\" "
        "protocolVersion=\"53\" seq=\"1\" />\n";
    EXPECT_EQ(fs.received(3, "Open"), std::vector<std::string>{open_text});

    // Another task's request: the site's next sequence number, one line and one NUL.
    send(request<QaclGetSARIRequest_t>(3, 77));
    Sig sari = expect_response(ds_queue, QACL_GETSARI_RES, 3, 77);
    ASSERT_TRUE(sari);
    const auto* s = static_cast<const QaclGetSARIResponse_t*>(sari.get());
    EXPECT_TRUE(Qacl::is_present(s->present, QaclGetSARIResponse_t::BIT_sari));
    EXPECT_STREQ(s->sari, "1234567890");
    EXPECT_EQ(fs.stream(3), open_text + kNul + "<GetSARI cvnId=\"3\" seq=\"2\" />\n" + kNul)
        << "each text with exactly one NUL";

    // The payload traces show the texts, the account's password as stars only.
    EXPECT_EQ(count_log("s3cr"), 0);
    const std::string stars(strlen("s3cr&amp;t&lt;pw"), '*');
    EXPECT_EQ(count_log("password=\"" + stars + "\" protocolVersion=\"53\" seq=\"1\""), 1);
    EXPECT_EQ(count_log("payload(len=30): <GetSARI cvnId=\"3\" seq=\"2\" />"), 1);

    std::vector<std::string> status = qacl_lines(console("qacl status"));
    ASSERT_EQ(status.size(), 4u) << console("qacl status");
    EXPECT_TRUE(std::regex_match(
        status[2], std::regex("   CVN-ID:   3 session id: +[0-9]+ status: CONNECTED     "
                              "next seq#:      3")))
        << status[2];

    // The site goes away: its opener hears of it.
    sites_.reset();
    Sig gone = take(qc_queue, QACL_CLOSE_EVT);
    ASSERT_TRUE(gone);
    EXPECT_EQ(static_cast<const QaclCloseEvent_t*>(gone.get())->common.cvn_id, 3);
  }
}

// Every refusal is the response of the request, at once, with HVN's own code and text.
TEST_F(QaclTask, RefusedRequestsAreAnsweredAtOnceWithTheirCodeAndText) {
  QaclLevel level(2);  // shows the rejections
  FakeSites& fs = sites(R"([{"cvn_id": 5}, {"cvn_id": 6, "rules": [
      {"match": {"element": "Open"}, "action": "drop"}]}])");
  ASSERT_TRUE(open_site(fs.site(5), true));
  send(open_request(fs.site(6), true));  // stays CONNECTING: the site never answers
  fs.wait(6, "Open");

  using Code = QaclErrCodeType_t;
  auto get_sari = [](int cvn) { return request<QaclGetSARIRequest_t>(cvn, 500 + cvn); };
  auto open_of = [&](int cvn, int ip_version, bool with_address) {
    QaclOpenRequest_t* o = open_request(fs.site(5), true, 700);
    o->common.header.cvn_id = cvn;
    o->address.ip_version = ip_version;
    if (!with_address) Qacl::clear_present(o->present, QaclOpenRequest_t::BIT_address);
    return o;
  };
  auto subscribe = [](int cvn) {
    auto* s = request<QaclSubscribeRequest_t>(cvn, 33);
    s->e_count = 21;  // one more than a Subscribe holds
    return s;
  };
  struct Case {
    const char* name;
    std::function<void*()> make;
    XqId_t reply;
    Code code;
    const char* info;
    bool stopped;  // sent while the task is stopped
  };
  const Case cases[] = {
      {"identifier 0", [&] { return get_sari(0); }, ds_queue, Code::CvnIdOutOfRange,
       "CVN[000] should be range [1, 500]", false},
      {"identifier 501", [&] { return get_sari(501); }, ds_queue, Code::CvnIdOutOfRange,
       "CVN[501] should be range [1, 500]", false},
      {"Open without address", [&] { return open_of(7, 4, false); }, qc_queue, Code::NotRecognized,
       "CVN[007] address not specified.", false},
      {"Open with IP version 0", [&] { return open_of(7, 0, true); }, qc_queue, Code::NotRecognized,
       "CVN[007] neither an IPv4 nor an IPv6 address specified.", false},
      {"Subscribe of 21 entries", [&] { return subscribe(5); }, ds_queue, Code::XmlConversionFailed,
       "CVN[005] conversion to xml failed", false},
      {"Subscribe of 21 entries to a site without session", [&] { return subscribe(9); }, ds_queue,
       Code::XmlConversionFailed, "CVN[009] conversion to xml failed", false},
      {"second Open", [&] { return open_of(5, 4, true); }, qc_queue, Code::CvnExists,
       "CVN[005] is CONNECTED", false},
      {"Open while opening", [&] { return open_of(6, 4, true); }, qc_queue, Code::CvnExists,
       "CVN[006] is CONNECTING", false},
      {"request to a site without session", [&] { return get_sari(9); }, ds_queue,
       Code::CvnNotKnown, "CVN[009] is unknown", false},
      {"Close of a site without session",
       [&] { return request<QaclCloseRequest_t>(9, 509, qc_queue, "QC"); }, qc_queue,
       Code::CvnNotKnown, "CVN[009] is unknown", false},
      {"request while opening", [&] { return get_sari(6); }, ds_queue, Code::CvnNotKnown,
       "CVN[006] is CONNECTING", false},
      {"request while the task is stopped", [&] { return get_sari(5); }, ds_queue,
       Code::TaskNotReady, "the QACL task has not started", true},
  };
  bool stopped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopped && !stopped) {
      // No number was taken by the refusals: the site's next request is the second.
      send(get_sari(5));
      EXPECT_EQ(fs.wait(5, "GetSARI"),
                std::vector<std::string>{"<GetSARI cvnId=\"5\" seq=\"2\" />\n"});
      ASSERT_TRUE(take(ds_queue, QACL_GETSARI_RES));
      send(dossAllocSig<DossSignal_t>(QACL_STOP_CMD));
      ASSERT_TRUE(wait_log("task status STOPPING => STOPPED"))
          << "the stop ends once both sessions are closed";
      stopped = true;
      drop_all();
    }
    clear_log();
    auto* req = static_cast<QaclRequestHeader_t*>(c.make());
    const SIGSELECT res = req->signo + QACL_REQ_TO_RES;
    const int32_t cvn = req->cvn_id, app_ref = req->app_ref;
    const char* sender = req->sender_name;
    const char* signal = Qacl::signo_to_string(req->signo);
    send(req);
    Sig answer = take(c.reply, res);
    const QaclResponseCommon_t* r = response_of(answer, res);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cvn_id, cvn);
    EXPECT_EQ(r->app_ref, app_ref);
    EXPECT_TRUE(has_error(r));
    EXPECT_EQ(r->errCode, c.code);
    EXPECT_EQ(info_of(r), c.info);
    EXPECT_FALSE(Qacl::is_present(&r->present, QaclResponseCommon_t::BIT_errText));
    EXPECT_EQ(count_log(std::string("rejecting received ") + signal + " signal from " + sender +
                        " - " + c.info),
              1);
  }
  // The console's stop told the supervisor nothing: its stop still reaches the task, and
  // is acknowledged at once.
  EXPECT_FALSE(take_main_ack(HVN_TERM_ACK, 0));
  clear_log();
  send_supervisor(HVN_TERM);
  EXPECT_TRUE(take_main_ack(HVN_TERM_ACK));
  EXPECT_EQ(count_log("sending HVN_TERM_ACK signal to MAIN"), 1);
  send(dossAllocSig<DossSignal_t>(QACL_START_CMD));
  EXPECT_TRUE(take_main_ack(HVN_INIT_ACK));
}

// A text that XML cannot carry would make a site with a strict parser drop the document and
// never answer: every text field of every request, with each such text, is answered at once
// with the conversion error, one line names the message, field and byte, and nothing of it
// reaches the site or takes a sequence number.
TEST_F(QaclTask, RequestsWithTextsXmlCannotCarryAreAnsweredWithTheConversionError) {
  FakeSites& fs = sites(R"([{"cvn_id": 5}])");
  ASSERT_TRUE(open_site(fs.site(5), true));
  const std::vector<qacl_test::BadText> bad = qacl_test::bad_texts();
  int32_t app_ref = 0;
  for (SIGSELECT signo = QACL_SIGNAL_REQ_FIRST; signo < QACL_SIGNAL_REQ_LAST; ++signo) {
    const Qacl::CatalogueRow& row = *Qacl::catalogue_row(signo);
    for (const Qacl::TextPath& path : Qacl::text_paths(*row.desc)) {
      SCOPED_TRACE(std::string(row.tag) + "::" + path.name);
      for (const qacl_test::BadText& b : bad) {
        if (b.bytes.size() + 2 > path.rows.back()->size - 1) continue;  // no room for it
        SCOPED_TRACE(b.what);
        clear_log();
        ++app_ref;
        // An Open needs its address to reach the conversion; it is answered to its opener.
        const bool open = signo == QACL_OPEN_REQ;
        void* req = open ? static_cast<void*>(open_request(fs.site(5), true, app_ref))
                         : dossAllocSignalInit(row.desc->size, signo, 0);
        auto* h = static_cast<QaclRequestHeader_t*>(req);
        if (!open) *h = {signo, 5, app_ref, ds_queue, "DS"};
        Qacl::put_text(req, path, "Q~" + b.bytes);
        send(req);
        Sig answer = expect_response(open ? qc_queue : ds_queue, signo + QACL_REQ_TO_RES, 5,
                                     app_ref, QaclErrCodeType_t::XmlConversionFailed);
        ASSERT_TRUE(answer);
        EXPECT_EQ(info_of(static_cast<const QaclResponseCommon_t*>(answer.get())),
                  "CVN[005] conversion to xml failed");
        EXPECT_EQ(count_log("WRITE_STRING_ATTRIBUTE " + std::string(row.tag) + "::" + path.name +
                            " failed: " + b.fault + " at byte 2"),
                  1);
      }
    }
  }
  EXPECT_GT(app_ref, 1000);
  send(request<QaclGetSARIRequest_t>(5, 1));
  EXPECT_EQ(fs.wait(5, "GetSARI"), std::vector<std::string>{"<GetSARI cvnId=\"5\" seq=\"2\" />\n"});
  EXPECT_EQ(fs.received(5).size(), 2u) << "the Open and the GetSARI only";
  ASSERT_TRUE(take(ds_queue, QACL_GETSARI_RES));
}

// Answers that do not fit a pending request are logged and dropped; the request stays
// pending and its own answer still reaches the requester.
TEST_F(QaclTask, AnswersThatFitNoPendingRequestAreLoggedAndDropped) {
  QaclLevel level(1);  // shows "ignoring xml"
  FakeSites& fs = sites(R"([{"cvn_id": 3}])", false);
  ASSERT_TRUE(open_site(fs.site(3), false));
  struct Case {
    const char* name;
    const char* rule;  // what the site does to its answer of GetSARI
    std::string log;
  };
  const Case cases[] = {
      {"an unknown seq", R"("action": "wrong_seq", "params": {"seq": "77"})", "unknown seq=77"},
      {"a missing seq", R"("action": "no_seq")", "unknown seq=0"},
      {"a seq that is no number", R"("action": "wrong_seq", "params": {"seq": "4x"})",
       "unknown seq=0"},
      {"the response of another request",
       R"("action": "element", "params": {"name": "GetPARKResp"})",
       " does not answer QACL_GETSARI_REQ - ignoring xml"},
      {"an element outside the catalogue",
       R"("action": "element", "params": {"name": "GetSARIAnswer"})",
       "ignoring xml <GetSARIAnswer"},
      {"malformed XML", R"("action": "malformed")",
       "Pugi couldn't parse XML payload: <GetSARIResp"},
  };
  int app_ref = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.rules(3, std::string(R"([{"match": {"element": "GetSARI", "times": 1}, )") + c.rule + "}]");
    clear_log();
    send(request<QaclGetSARIRequest_t>(3, ++app_ref));
    EXPECT_TRUE(wait_log(c.log)) << c.log;
    sync_qacl();
    EXPECT_EQ(queued(ds_queue), 0) << "nothing reached the requester";
    // The request is still pending: its answer, sent now, reaches the requester.
    const std::vector<std::string> got = fs.received(3, "GetSARI");
    ASSERT_FALSE(got.empty());
    fs.push_raw(3, "<GetSARIResp cvnId=\"3\" sari=\"00ABCDEF01\" seq=\"" +
                       std::to_string(seq_of(got.back())) + "\" />");
    Sig s = expect_response(ds_queue, QACL_GETSARI_RES, 3, app_ref);
    ASSERT_TRUE(s);
    EXPECT_STREQ(static_cast<const QaclGetSARIResponse_t*>(s.get())->sari, "00ABCDEF01");
  }
}

// The opener hears the site's answer to its Open once. Further OpenResp documents of the
// session, whatever they say, are logged and dropped: the opener would take an error in
// one for the end of a session that still runs.
TEST_F(QaclTask, AnOpenIsAnsweredOnceWhateverTheSiteRepeats) {
  QaclLevel level(3);
  FakeSites& fs = sites(R"([{"cvn_id": 3}])", false);
  ASSERT_TRUE(open_site(fs.site(3), false));
  clear_log();
  fs.push_raw(3, "<OpenResp cvnId=\"3\" errCode=\"EAuth\" seq=\"1\" />");
  fs.push_raw(3, "<OpenResp cvnId=\"3\" protocolVersion=\"53\" seq=\"1\" />");
  // The session keeps its order: once this answer is back, both texts were handled.
  send(request<QaclGetSARIRequest_t>(3, 90));
  ASSERT_TRUE(expect_response(ds_queue, QACL_GETSARI_RES, 3, 90));
  EXPECT_EQ(pending(qc_queue, QACL_OPEN_RES), 0) << "no second answer to the Open";
  EXPECT_EQ(count_log("OpenResp seq=1 answers an Open answered before - ignoring xml"), 2);

  // The Open still routes the end of the session to its opener.
  fs.close(3);
  Sig gone = take(qc_queue, QACL_CLOSE_EVT);
  ASSERT_TRUE(gone);
  EXPECT_EQ(static_cast<const QaclCloseEvent_t*>(gone.get())->common.cvn_id, 3);
  EXPECT_EQ(pending(qc_queue, QACL_OPEN_RES), 0);
}

// Signals that do not belong on the queue, or are cut short, leave one log line each and
// change nothing; a request whose head is whole is still answered.
TEST_F(QaclTask, MisplacedAndShortSignalsAreLoggedAndDropped) {
  QaclLevel level(2);
  struct Case {
    const char* name;
    uint32_t signo;
    size_t length;
    const char* log;
  };
  const Case cases[] = {
      {"a response", QACL_OPEN_RES, sizeof(QaclOpenResponse_t),
       "ignoring received QACL_OPEN_RES signal"},
      {"an event", QACL_SARICNF_EVT, sizeof(QaclSARICnfEvent_t),
       "ignoring received QACL_SARICNF_EVT signal"},
      {"another supervisor signal", HVN_INIT_TIMER, sizeof(HvnSignalHeader_t),
       "SIGNO(0805) Unknown signal received"},
      {"a number of no one's", 0x1234, 8, "unknown signal received: 0x00001234"},
      {"a QCM command", 0x901, 12, "received QCM unknown signal : 0x00000901"},
      {"a QCM indication cut short", QCM_RECEIVE_DATA_IND, 12,
       "QCM_RECEIVE_DATA_IND signal of 12 bytes too short, dropped"},
      {"a QCM answer for a site without session", QCM_SEND_DATA_RES, sizeof(QcmSendDataRes_t),
       "APP[00000] <= CVN[000]   cvn is unknown"},
      {"a request without its head", QACL_GETSARI_REQ, 8,
       "signal 0x0610 of 8 bytes too short, dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    send(dossAllocSignalInit(c.length, c.signo, 0));
    sync_qacl();
    EXPECT_EQ(count_log(c.log), 1);
    EXPECT_EQ(queued(ds_queue) + queued(qc_queue) + queued(hvn_main_queue), 0);
  }
  // A request shorter than its structure but with its head whole is refused.
  auto* r = static_cast<QaclRequestHeader_t*>(
      dossAllocSignalInit(sizeof(QaclRequestHeader_t), QACL_SETSARI_REQ, 0));
  r->cvn_id = 4;
  r->app_ref = 8;
  r->reply_queue = ds_queue;
  send(r);
  Sig refused = expect_response(ds_queue, QACL_SETSARI_RES, 4, 8, QaclErrCodeType_t::NotRecognized);
  ASSERT_TRUE(refused);
  EXPECT_EQ(static_cast<const QaclResponseCommon_t*>(refused.get())->info,
            "CVN[004] request QACL_SETSARI_REQ of " + std::to_string(sizeof(QaclRequestHeader_t)) +
                " bytes, " + std::to_string(sizeof(QaclSetSARIRequest_t)) + " expected");
}

const NhEvent_t* nh_event(const Sig& s) {
  if (!s) {
    ADD_FAILURE() << "no NH_AXIEVENT";
    return nullptr;
  }
  const auto* e = static_cast<const NhEvent_t*>(s.get());
  EXPECT_EQ(e->comp, NH_COMP_QACL);
  EXPECT_EQ(e->origin, qacl_queue);
  // At its own structure's size, not the largest event's.
  const Qacl::CatalogueRow* row = Qacl::catalogue_row(static_cast<SIGSELECT>(e->element));
  if (!row) {
    ADD_FAILURE() << "element " << e->element << " is no QACL signal";
    return nullptr;
  }
  EXPECT_EQ(e->length, row->desc->size) << row->signal_name;
  EXPECT_EQ(dossSignalLength(s.get()), sizeof(NhEvent_t) + row->desc->size) << row->signal_name;
  return e;
}
const QaclEventSig_t& event_of(const NhEvent_t* e) {
  return *static_cast<const QaclEventSig_t*>(nhEventData(e));
}

TEST_F(QaclTask, SiteEventsReachNhAsAxiEvents) {
  FakeSites& fs = sites(R"([{"cvn_id": 4}])");
  ASSERT_TRUE(open_site(fs.site(4), true));

  fs.push(4, R"({"element": "EventSARICnf", "attrs": {"sari": "00AB000001"}})");
  Sig s = take(nh_client, NH_AXIEVENT);
  const NhEvent_t* e = nh_event(s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->element, static_cast<int32_t>(QACL_SARICNF_EVT));
  const QaclEventSig_t& ev = event_of(e);
  EXPECT_EQ(ev.common.signo, QACL_SARICNF_EVT);
  EXPECT_EQ(ev.common.cvn_id, 4);
  EXPECT_TRUE(Qacl::is_present(ev.SARICnf.present, QaclSARICnfEvent_t::BIT_sari));
  EXPECT_STREQ(ev.SARICnf.sari, "00AB000001");

  // An event's own bytes start empty in every buffer, whatever the one before held.
  fs.push(4,
          R"({"element": "EventClientInfo", "attrs": {"info": ")" + std::string(254, 'x') + "\"}}");
  fs.push(4, R"({"element": "EventClientInfo"})");
  Sig full = take(nh_client, NH_AXIEVENT);
  Sig empty = take(nh_client, NH_AXIEVENT);
  ASSERT_TRUE(nh_event(full) && nh_event(empty));
  EXPECT_EQ(strlen(event_of(nh_event(full)).ClientInfo.info), 254u);
  EXPECT_EQ(event_of(nh_event(empty)).ClientInfo.present[0], 0);
  EXPECT_STREQ(event_of(nh_event(empty)).ClientInfo.info, "");

  // An event with a bad value is dropped with one line, never half-delivered; an element
  // outside the catalogue delivers nothing either. The good event behind them comes first.
  clear_log();
  fs.push(4, R"({"element": "EventNoSuchThing"})");
  fs.push(4, R"({"element": "EventHVNControlState", "attrs": {"hvnControlState": "Sideways"}})");
  fs.push(4, R"({"element": "EventSARICnf", "attrs": {"sari": "00AB000002"}})");
  Sig next = take(nh_client, NH_AXIEVENT);
  ASSERT_TRUE(nh_event(next));
  EXPECT_EQ(nh_event(next)->element, static_cast<int32_t>(QACL_SARICNF_EVT))
      << "an unknown or broken event was delivered";
  EXPECT_STREQ(event_of(nh_event(next)).SARICnf.sari, "00AB000002");
  EXPECT_EQ(count_log("xml parsing failed, event dropped: <EventHVNControlState"), 1);
}

// A site that floods events while the task that takes them stands still ("NHT" is not
// read): its events wait in NH's queue and in NHT's up to its budget in each, the rest is
// dropped with a few lines a second that count them; meanwhile another site's requests
// are answered and its events still reach NHT.
TEST_F(QaclTask, AFloodingSitesEventsStayWithinItsBudgetWhileAnotherSiteIsServed) {
  constexpr uint64_t kBudget = 64 << 10;
  const std::string limits = "site_event_budget=" + std::to_string(kBudget);
  setenv("HVN_LIMITS", limits.c_str(), 1);
  hvn::settings::reload();
  struct Restore {
    ~Restore() {
      unsetenv("HVN_LIMITS");
      hvn::settings::reload();
    }
  } restore;
  const uint64_t per_event =
      sizeof(NhEvent_t) + sizeof(QaclClientInfoEvent_t) + DOSS_LANE_SIGNAL_OVERHEAD;
  FakeSites& fs = sites(R"([{"cvn_id": 1, "rules": [{"match": {"element": "GetSARI"},
      "action": "flood", "params": {"seconds": 2,
      "text": "<EventClientInfo cvnId=\"1\" info=\"flood {n}\" />"}}]}, {"cvn_id": 2}])");
  ASSERT_TRUE(open_site(fs.site(1), true));
  ASSERT_TRUE(open_site(fs.site(2), true));
  const uint64_t dropped0 = nh_site_dropped(1);
  const auto started = std::chrono::steady_clock::now();
  send(request<QaclGetSARIRequest_t>(1, 10));
  ASSERT_TRUE(expect_response(ds_queue, QACL_GETSARI_RES, 1, 10));

  // While site 1 floods, site 2's requests are answered and its event is delivered.
  for (int32_t ref = 20; ref < 25; ++ref) {
    send(request<QaclGetSARIRequest_t>(2, ref));
    ASSERT_TRUE(expect_response(ds_queue, QACL_GETSARI_RES, 2, ref));
  }
  fs.push(2, R"({"element": "EventSARICnf", "attrs": {"sari": "00AB000002"}})");

  // The flood ends by itself; an answer of site 1 behind it shows QACL has taken it all (a
  // Ping: another GetSARI would start a second flood after its answer).
  for (;;) {
    json_t* sessions = fs.control("sessions", R"({"site": 1})");
    ASSERT_TRUE(sessions);
    const bool flooding = json_is_true(json_object_get(json_array_get(sessions, 0), "flooding"));
    json_decref(sessions);
    if (!flooding) break;
    usleep(50 * 1000);
  }
  send(request<QaclPingRequest_t>(1, 11));
  ASSERT_TRUE(expect_response(ds_queue, QACL_PING_RES, 1, 11));

  // NHT holds at most its budget of site 1's events, and NH at most its own on top.
  int site1 = 0;
  bool site2 = false;
  while (!site2) {
    Sig s = take(nh_client, NH_AXIEVENT);
    const NhEvent_t* e = nh_event(s);
    ASSERT_TRUE(e);
    site2 = event_of(e).common.cvn_id == 2;
    site1 += event_of(e).common.cvn_id == 1;
  }
  while (Sig s = take(nh_client, NH_AXIEVENT, 0)) site1 += 1;
  EXPECT_GT(site1, 0);
  EXPECT_LE(static_cast<uint64_t>(site1), 2 * (kBudget / per_event));
  const uint64_t dropped = nh_site_dropped(1) - dropped0;
  EXPECT_GT(dropped, 0u);

  // The drop lines name the site and count; at most peer_log_lines of them a second.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  const std::vector<std::string> lines = logs_with("CVN[001] QACL_CLIENTINFO_EVT dropped: ");
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), kPeerLogLines.value() * (seconds + 2));
  EXPECT_TRUE(
      std::regex_search(lines.front(), std::regex("wait for (NH|NHT) \\([0-9]+ dropped in all\\)")))
      << lines.front();
  EXPECT_EQ(count_log("CVN[002] QACL_SARICNF_EVT dropped"), 0);
}

// A site's text is taken as the XML library parses it, a reference to a control character
// and bytes that are not UTF-8 included; such a text is logged once per field and message.
TEST_F(QaclTask, SiteTextsXmlCannotCarryAreTakenAndLoggedOnce) {
  FakeSites& fs = sites(R"([{"cvn_id": 4}])");
  ASSERT_TRUE(open_site(fs.site(4), true));
  clear_log();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs.push_raw(4, "<EventClientInfo info=\"caf\xE9 &#1;\" />");
    Sig s = take(nh_client, NH_AXIEVENT);
    ASSERT_TRUE(nh_event(s));
    const QaclClientInfoEvent_t& e = event_of(nh_event(s)).ClientInfo;
    EXPECT_EQ(std::string(e.info), "caf\xE9 \x01");
    EXPECT_TRUE(Qacl::is_present(e.present, QaclClientInfoEvent_t::BIT_info));
  }
  EXPECT_EQ(logs_with("PARSE_ATTRIBUTE_AS_STRING"),
            std::vector<std::string>{"QACL:                          PARSE_ATTRIBUTE_AS_STRING "
                                     "EventClientInfo::info taken as read: not UTF-8 at byte 3 "
                                     "(logged once)"});
}

TEST_F(QaclTask, StatusShowsTheTaskAndEverySession) {
  FakeSites& fs = sites(R"([{"cvn_id": 12}, {"cvn_id": 4, "rules": [
      {"match": {"element": "Open"}, "action": "drop"}]}])");
  ASSERT_TRUE(open_site(fs.site(12), true));
  send(open_request(fs.site(4), true));
  fs.wait(4, "Open");
  sync_qacl();
  const std::vector<std::string> lines = qacl_lines(console("qacl status"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "********************* QACL Status Start *********************");
  EXPECT_EQ(lines[1], "   Task status: STARTED. No of connections: 2");
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(
          "   CVN-ID:   4 session id: +[1-9][0-9]* status: CONNECTING    next seq#:      2")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(
      lines[3],
      std::regex(
          "   CVN-ID:  12 session id: +[1-9][0-9]* status: CONNECTED     next seq#:      2")))
      << lines[3];
  EXPECT_EQ(lines[4], "********************* QACL Status End ***********************");
}

TEST_F(QaclTask, ConsoleUsage) {
  const std::string usage =
      "\r\nQACL-cmd Version 1.0 (21. 11. 11) usage:\r\n"
      "  qacl start           start HVN AXI Client task\r\n"
      "  qacl stop            stop  HVN AXI Client task\r\n"
      "  qacl status          status of connections\r\n\r\n";
  // Other tasks' time-stamped console lines (QCM announces its cipher lists once the store's
  // settings reach it) may fall into the capture: only the command's own text counts.
  const auto own = [](std::string text) {
    static const std::regex kStamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} [^\r\n]*\r\n)");
    return std::regex_replace(text, kStamped, "");
  };
  EXPECT_EQ(own(console("qacl")), usage);
  EXPECT_EQ(own(console("qacl stat")), "usage: qacl [cmd]\r\n" + usage);
  EXPECT_EQ(own(console("qacl status now")), "usage: qacl [cmd]\r\n" + usage);
}

// The supervisor's stop closes every session, tells each opener and every requester, and
// is acknowledged once the last session has ended.
TEST_F(QaclTask, StopClosesEverySessionAndIsAcknowledgedAfterTheLast) {
  QaclLevel level(2);  // shows the closes
  FakeSites& fs =
      sites(R"([{"cvn_id": 8, "rules": [{"match": {"element": "GetSARI"}, "action": "drop"}]},
      {"cvn_id": 2}, {"cvn_id": 5, "rules": [{"match": {"element": "Open"}, "action": "drop"}]}])");
  ASSERT_TRUE(open_site(fs.site(2), true));
  ASSERT_TRUE(open_site(fs.site(8), true));
  send(open_request(fs.site(5), true, 15));    // still opening when the stop comes
  send(request<QaclGetSARIRequest_t>(8, 55));  // never answered by the site
  fs.wait(5, "Open");
  fs.wait(8, "GetSARI");
  sync_qacl();
  clear_log();

  send_supervisor(HVN_TERM);
  ASSERT_TRUE(take_main_ack(HVN_TERM_ACK));
  EXPECT_EQ(pending(qc_queue, QACL_CLOSE_EVT), 2) << "both openers were told before the ack";
  std::set<int32_t> closed;
  for (int i = 0; i < 2; ++i) {
    Sig e = take(qc_queue, QACL_CLOSE_EVT);
    ASSERT_TRUE(e);
    closed.insert(static_cast<const QaclCloseEvent_t*>(e.get())->common.cvn_id);
  }
  EXPECT_EQ(closed, (std::set<int32_t>{2, 8}));
  EXPECT_TRUE(expect_response(qc_queue, QACL_OPEN_RES, 5, 15, QACL_ERRCODETYPE_NETWORK_FAILURE));
  Sig sari = expect_response(ds_queue, QACL_GETSARI_RES, 8, 55, QACL_ERRCODETYPE_NETWORK_FAILURE);
  ASSERT_TRUE(sari);
  EXPECT_EQ(info_of(static_cast<const QaclResponseCommon_t*>(sari.get())),
            "CVN[008] session ended");
  EXPECT_EQ(logs_with("sending QCM_CLOSE_SESSION_REQ signal seq="),
            (std::vector<std::string>{
                "QACL: CVN[002]                 sending QCM_CLOSE_SESSION_REQ signal seq=2",
                "QACL: CVN[005]                 sending QCM_CLOSE_SESSION_REQ signal seq=2",
                "QACL: CVN[008]                 sending QCM_CLOSE_SESSION_REQ signal seq=3"}));
  for (int cvn : {2, 5, 8}) EXPECT_TRUE(fs.wait_closed(cvn)) << cvn;
  EXPECT_NE(console("qacl status").find("Task status: STOPPED. No of connections: 0"),
            std::string::npos);

  // Stopped: requests are refused; the supervisor's signals are answered all the same.
  send(request<QaclGetSARIRequest_t>(2, 1));
  EXPECT_TRUE(expect_response(ds_queue, QACL_GETSARI_RES, 2, 1, QaclErrCodeType_t::TaskNotReady));
  send_supervisor(HVN_TERM);
  EXPECT_TRUE(take_main_ack(HVN_TERM_ACK));
  send_supervisor(HVN_INIT);
  EXPECT_TRUE(take_main_ack(HVN_INIT_ACK));
  send_supervisor(HVN_INIT);
  EXPECT_TRUE(take_main_ack(HVN_INIT_ACK)) << "a second HVN_INIT is answered too";
}

// A session that ends answers every request still pending on it.
TEST_F(QaclTask, EveryPendingRequestIsAnsweredWhenItsSessionEnds) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    FakeSites& fs = sites(R"([{"cvn_id": 3, "rules": [
        {"match": {"element": "GetSARI"}, "action": "drop"},
        {"match": {"element": "GetPPUser"}, "action": "close"}]}])",
                          t.tls);
    ASSERT_TRUE(open_site(fs.site(3), t.tls));
    send(request<QaclGetSARIRequest_t>(3, 61));
    fs.wait(3, "GetSARI");
    send(request<QaclGetPPUserRequest_t>(3, 62));

    Sig user =
        expect_response(ds_queue, QACL_GETPPUSER_RES, 3, 62, QACL_ERRCODETYPE_NETWORK_FAILURE);
    ASSERT_TRUE(user);
    EXPECT_EQ(static_cast<const QaclGetPPUserResponse_t*>(user.get())->user_count, 0u);
    EXPECT_TRUE(
        expect_response(ds_queue, QACL_GETSARI_RES, 3, 61, QACL_ERRCODETYPE_NETWORK_FAILURE));
    Sig gone = take(qc_queue, QACL_CLOSE_EVT);
    ASSERT_TRUE(gone);
    EXPECT_EQ(static_cast<const QaclCloseEvent_t*>(gone.get())->common.cvn_id, 3);
    EXPECT_TRUE(wait_no_connections());

    send(request<QaclGetSARIRequest_t>(3, 63));
    EXPECT_TRUE(expect_response(ds_queue, QACL_GETSARI_RES, 3, 63, QaclErrCodeType_t::CvnNotKnown));
  }
}

TEST_F(QaclTask, CloseEndsTheSessionAndAReopenedSessionStartsAtOne) {
  FakeSites& fs = sites(R"([{"cvn_id": 3}])", false);
  ASSERT_TRUE(open_site(fs.site(3), false));
  send(request<QaclCloseRequest_t>(3, 9, qc_queue, "QC"));
  EXPECT_TRUE(expect_response(qc_queue, QACL_CLOSE_RES, 3, 9));
  EXPECT_EQ(pending(qc_queue, QACL_CLOSE_EVT), 0) << "the closer asked: no close event";
  EXPECT_TRUE(fs.wait_closed(3, 1));
  EXPECT_TRUE(fs.received(3, "Close").empty()) << "a Close is no text for the site";

  ASSERT_TRUE(open_site(fs.site(3), false));
  const std::vector<std::string> opens = fs.wait(3, "Open", 2);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(seq_of(opens[1]), 1);
}

// A site's answer to an idle QACL task is read into its response on QCM's thread, and so
// is the result of the send: each request wakes the task once, for the request itself
// (twice or more when the answer also woke it). The fewest of up to 20 rounds is taken, as
// a lock or a log line shared with another thread, or an answer that comes while the task
// still finishes the request on a busy machine, may cost a switch now and then.
TEST_F(QaclTask, AnIdleTasksAnswersAreHandledWithoutWakingIt) {
  FakeSites& fs = sites(R"([{"cvn_id": 3}])", false);
  ASSERT_TRUE(open_site(fs.site(3), false));
  size_t pings = 0;
  // The fewest switches of the task for one Ping, of up to 20 handed over by `hand`
  // (-1: a switch count could not be read, or the Ping was not answered).
  auto fewest_switches = [&](int32_t first, long goal, const std::function<void(void*)>& hand) {
    long fewest = -1;
    for (int32_t ref = first; ref < first + 20 && fewest != goal; ++ref, ++pings) {
      const long before = hvn_test_settled_switches("QACL");
      hand(request<QaclPingRequest_t>(3, ref));
      if (!expect_response(ds_queue, QACL_PING_RES, 3, ref)) return -1L;
      const long after = hvn_test_settled_switches("QACL");
      if (before < 0 || after < 0) return -1L;
      if (fewest < 0 || after - before < fewest) fewest = after - before;
    }
    return fewest;
  };
  EXPECT_EQ(fewest_switches(50, 1, [](void* ping) { send(ping); }), 1);
  EXPECT_EQ(fs.received(3, "Ping").size(), pings);

  // A request handed over as QC hands its keepalive Pings over: the task is not woken at
  // all (the hand-over is tried until the task is idle).
  EXPECT_EQ(fewest_switches(80, 0,
                            [](void* ping) {
                              for (int i = 0; i < 5000; ++i) {
                                if (dossTaskTryInline(qacl_queue, ping)) return;
                                usleep(1000);
                              }
                              ADD_FAILURE() << "the idle task never took the Ping";
                              dossFreeSignal(ping);
                            }),
            0);
  EXPECT_EQ(fs.received(3, "Ping").size(), pings);
}

// A Close that comes before QCM has named the session still ends it: no session is left
// open in QCM, the closer has its answer and the opener hears that the Open failed.
TEST_F(QaclTask, CloseWhileOpeningLeavesNoSessionBehind) {
  FakeSites& fs = sites(R"([{"cvn_id": 3, "rules": [
      {"match": {"element": "Open"}, "action": "drop"}]}])");
  send(open_request(fs.site(3), true, 1));
  send(request<QaclCloseRequest_t>(3, 2, qc_queue, "QC"));
  EXPECT_TRUE(expect_response(qc_queue, QACL_CLOSE_RES, 3, 2));
  EXPECT_TRUE(expect_response(qc_queue, QACL_OPEN_RES, 3, 1, QACL_ERRCODETYPE_NETWORK_FAILURE));
  EXPECT_TRUE(wait_no_connections());
  EXPECT_NE(console("qcm status").find("No of connections: 0"), std::string::npos)
      << console("qcm status");
}

TEST_F(QaclTask, AnOpenThatCannotConnectIsAnsweredWithNetworkFailure) {
  const uint16_t port = hvn_test_closed_port();  // nothing listens there
  ASSERT_NE(port, 0);
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    send(open_request({11, "127.0.0.1", port}, t.tls, 21));
    EXPECT_TRUE(expect_response(qc_queue, QACL_OPEN_RES, 11, 21, QACL_ERRCODETYPE_NETWORK_FAILURE));
    EXPECT_TRUE(wait_no_connections());
  }
}

// The password attributes travel enciphered with the installation's key (HVN_ATTR_KEY),
// which the site holds too; no trace shows them.
TEST_F(QaclTask, PasswordsTravelWithTheInstallationsKeyAndNoTraceShowsThem) {
  FakeSites& fs = sites(R"([{"cvn_id": 3}])");
  ASSERT_TRUE(open_site(fs.site(3), true));
  QaclLevel traces(0);
  auto* c = request<QaclCreatePPUserRequest_t>(3, 70);
  c->user.uid = 17;
  snprintf(c->user.num, sizeof c->user.num, "%s", "4711");
  snprintf(c->user.pin, sizeof c->user.pin, "%s", "2468");
  for (int bit : {QaclPPUserType_t::BIT_uid, QaclPPUserType_t::BIT_num, QaclPPUserType_t::BIT_pin})
    Qacl::set_present(c->user.present, bit);
  Qacl::set_present(c->present, QaclCreatePPUserRequest_t::BIT_user);
  send(c);
  Sig s = expect_response(ds_queue, QACL_CREATEPPUSER_RES, 3, 70);
  ASSERT_TRUE(s);
  const auto* created = static_cast<const QaclCreatePPUserResponse_t*>(s.get());
  EXPECT_STREQ(created->user.pin, "2468") << "enciphered by the site, deciphered here";

  std::unique_ptr<json_t, void (*)(json_t*)> db(fs.control("handsets", R"({"site": 3})"),
                                                json_decref);
  json_t* user = json_array_get(json_object_get(db.get(), "users"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(user, "pin")), "2468");
  const std::string sent = fs.received(3, "CreatePPUser").at(0);
  const size_t at = sent.find(" pin=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string cipher = sent.substr(at + 6, sent.find('"', at + 6) - at - 6);
  EXPECT_EQ(cipher.size(), 88u) << "one 64-byte block in Base64";
  EXPECT_EQ(count_log(cipher), 0);
  EXPECT_EQ(count_log(" pin=\"" + std::string(88, '*') + "\""), 2) << "the request and the answer";
}

}  // namespace
