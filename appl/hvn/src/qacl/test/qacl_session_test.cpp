// The session messages and the common heads: the documents a site receives (golden
// files in test/data) and what the readers make of a site's answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qacl_conversion.h"
#include "qacl_desc_index.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "qacl_samples.h"
#include "qacl_test_env.h"

namespace {

using qacl_test::data_path;
using qacl_test::read_file;
using qacl_test::take_logs;
using qacl_test::wire_text;

std::string q(const std::string& text) { return "QACL:                          " + text; }

const Qacl::XMLProxyBase& request_proxy(SIGSELECT signo) {
  return *Qacl::get_signo_to_proxy().at(signo);
}
const Qacl::XMLProxyBase& answer_proxy(const char* tag) {
  return *Qacl::get_tag_to_proxy().at(tag);
}

template <class T>
T* read_answer(const std::string& text, bool expect_ok) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str()));
  void* sig = nullptr;
  EXPECT_EQ(answer_proxy(doc.first_child().name()).from_xml(sig, doc.first_child()), expect_ok);
  return static_cast<T*>(sig);
}

struct SignalFree {
  void operator()(void* s) const { dossFreeSignal(s); }
};
template <class T>
using Owned = std::unique_ptr<T, SignalFree>;

// ---- the documents of the golden files ----

TEST(QaclSessionGolden, Open) {
  QaclOpenRequest_t req{};
  req.common.header.signo = QACL_OPEN_REQ;
  req.common.header.cvn_id = 7;
  req.address.ip_version = 4;
  req.address.addr.v4.sin_family = AF_INET;
  req.address.addr.v4.sin_port = htons(12622);
  strcpy(req.address.host, "cvn7.example.net");
  req.address.tls = 1;
  strcpy(req.username, "admin");
  strcpy(req.password, "s3cr&t");
  for (int b : {QaclOpenRequest_t::BIT_address, QaclOpenRequest_t::BIT_username,
                QaclOpenRequest_t::BIT_password})
    Qacl::set_present(req.present, b);
  pugi::xml_document doc;
  // The request path calls the Open writer directly.
  ASSERT_TRUE(Qacl::convert_to_xml(doc, req));
  EXPECT_EQ(wire_text(doc.first_child(), 1), read_file(data_path("open.xml")));
}

TEST(QaclSessionGolden, SetHVNControlState) {
  QaclSetHVNControlStateRequest_t req{};
  req.common.header.signo = QACL_SETHVNCONTROLSTATE_REQ;
  req.common.header.cvn_id = 7;
  req.hvnControlState = QaclHVNControlStateType_t::Connected;
  Qacl::set_present(req.present, QaclSetHVNControlStateRequest_t::BIT_hvnControlState);
  pugi::xml_document doc;
  ASSERT_TRUE(request_proxy(QACL_SETHVNCONTROLSTATE_REQ).to_xml(doc, &req));
  EXPECT_EQ(wire_text(doc.first_child(), 2), read_file(data_path("set_hvn_control_state.xml")));
}

TEST(QaclSessionGolden, SubscribeWithTheFourteenSubscriptions) {
  QaclSubscribeRequest_t req;
  qacl_test::fill_subscribe_request(req);
  pugi::xml_document doc;
  ASSERT_TRUE(request_proxy(QACL_SUBSCRIBE_REQ).to_xml(doc, &req));
  EXPECT_EQ(wire_text(doc.first_child(), 3), read_file(data_path("subscribe.xml")));

  // Read back, the document gives the same entries.
  void* sig = nullptr;
  pugi::xml_document back;
  ASSERT_TRUE(back.load_string(read_file(data_path("subscribe.xml")).c_str()));
  ASSERT_TRUE(request_proxy(QACL_SUBSCRIBE_REQ).from_xml(sig, back.first_child()));
  Owned<QaclSubscribeRequest_t> got(static_cast<QaclSubscribeRequest_t*>(sig));
  Qacl::clear_unread(Qacl::Described<QaclSubscribeRequest_t>::desc, got.get());
  EXPECT_EQ(memcmp(got->e, req.e, sizeof req.e), 0);
  EXPECT_EQ(got->e_count, 14u);
}

// Filled in place over zero bytes, so that padding compares equal too.
void golden_open_resp(QaclOpenResponse_t& r) {
  using R = QaclOpenResponse_t;
  memset(&r, 0, sizeof r);
  r.common.signo = QACL_OPEN_RES;
  r.common.cvn_id = 7;
  r.common.errCode = QaclErrCodeType_t::ENone;
  Qacl::set_present(&r.common.present, QaclResponseCommon_t::BIT_errCode);
  r.accountState_count = 2;
  const struct {
    int32_t id;
    const char* user;
    QaclAccountStateValueType_t state;
  } accounts[] = {{1, "admin", QaclAccountStateValueType_t::notChanged},
                  {2, "omm", QaclAccountStateValueType_t::expired}};
  for (int i = 0; i < 2; ++i) {
    r.accountState[i].id = accounts[i].id;
    strcpy(r.accountState[i].username, accounts[i].user);
    r.accountState[i].state = accounts[i].state;
    r.accountState[i].present[0] = 7;
  }
  r.permission = 13;  // AllCnfWrite, InfoMessaging, Messaging
  std::string modulus;
  for (int i = 0; i < 21; ++i) modulus += "C0FFEE";
  modulus += "AB";
  strcpy(r.publicKey.modulus, modulus.c_str());
  strcpy(r.publicKey.exponent, "010001");
  r.publicKey.present[0] = 3;
  r.protocolVersion = 53;
  strcpy(r.cvnVersion, "8.3SP1-FA12");
  strcpy(r.cvnAxiSpecVersion, "3.2");
  r.axiClients = 5;
  strcpy(r.minPPSwVersion1, "7.1.3");
  strcpy(r.minPPSwVersion2, "5.4.0");
  strcpy(r.cloudId, "A1B2C3D4E5F6");
  strcpy(r.sari, "0123456789");
  r.cvnStbState = QaclCVNStbStateType_t::OK;
  strcpy(r.cvnStbAddr, "cvn2.example.net");
  strcpy(r.cvnStream, "stable");
  strcpy(r.cvnPlatform, "test-pc");
  r.uptime = 86400;
  strcpy(r.GDPRComplianceText, "Data & privacy: <see site>");
  r.EULAConfirm = 1;
  for (int b = R::BIT_permission; b <= R::BIT_EULAConfirm; ++b) Qacl::set_present(r.present, b);
  r.GDPREnabled = r.haveDECTPpSettings = r.haveLocating = r.havePagingAreas = 1;
  r.GDPRComplianceText_present = r.GDPREnabled_present = r.haveDECTPpSettings_present =
      r.haveEnrolmentPP_present = r.haveLocating_present = r.haveCvnLogForward_present =
          r.havePagingAreas_present = r.haveZMO_present = 1;
}

TEST(QaclSessionGolden, OpenRespWithPermissionMask) {
  QaclOpenResponse_t r;
  golden_open_resp(r);
  r.haveRFPCVN = r.haveRFPCVN_present = 1;  // written, never read
  pugi::xml_document doc;
  ASSERT_TRUE(Qacl::convert_to_xml(doc, r));
  const std::string golden = read_file(data_path("open_resp.xml"));
  EXPECT_EQ(wire_text(doc.first_child()), golden);

  // The site's document, with its "seq", reads into a new zero-filled signal.
  std::string from_site = golden;
  from_site.insert(from_site.find(" errCode"), " seq=\"1\"");
  take_logs();
  Owned<QaclOpenResponse_t> got(read_answer<QaclOpenResponse_t>(from_site, true));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->common.signo, static_cast<SIGSELECT>(QACL_OPEN_RES));
  QaclOpenResponse_t expect;
  golden_open_resp(expect);
  expect.common.cvn_id = 0;  // the answer path fills it from the session
  Qacl::clear_unread(Qacl::Described<QaclOpenResponse_t>::desc, got.get());
  EXPECT_EQ(memcmp(got.get(), &expect, sizeof expect), 0)
      << Qacl::first_difference(Qacl::Described<QaclOpenResponse_t>::desc, got.get(), &expect);
  EXPECT_TRUE(take_logs("QACL").empty());
}

// The receiver of OpenResp takes its texts as C strings, so a reader leaves the room after
// each text's NUL as memory held it: every text must still end where the site's ends, an
// absent one must read as empty, and nothing else may keep the old bytes.
TEST(QaclSessionGolden, OpenRespTextsOverUnclearedMemory) {
  const Qacl::StructDesc& d = Qacl::Described<QaclOpenResponse_t>::desc;
  std::string from_site = read_file(data_path("open_resp.xml"));
  from_site.insert(from_site.find(" errCode"), " seq=\"1\"");
  QaclOpenResponse_t expect;
  golden_open_resp(expect);
  expect.common.cvn_id = 0;
  std::vector<const Qacl::Field*> texts;
  for (uint16_t i = 0; i < d.count; ++i)
    if (d.fields[i].flags & Qacl::kTextToNul) texts.push_back(&d.fields[i]);
  ASSERT_FALSE(texts.empty());
  for (const bool absent : {false, true}) {
    SCOPED_TRACE(absent ? "texts left out" : "texts as the site sends them");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(from_site.c_str()));
    if (absent)
      for (const Qacl::Field* f : texts) (void)doc.first_child().remove_attribute(f->name);
    // As the answer path allocates it: memory that held something else.
    std::vector<uint8_t> got(sizeof(QaclOpenResponse_t), 0xA5);
    memcpy(got.data(), &expect.common.signo, sizeof(SIGSELECT));
    Qacl::clear_for_read(d, got.data(), sizeof(SIGSELECT));
    EXPECT_TRUE(Qacl::read_struct(got.data(), d, doc.first_child()));
    for (const Qacl::Field* f : texts) {
      SCOPED_TRACE(f->name);
      const auto* text = reinterpret_cast<const char*>(got.data() + f->offset);
      ASSERT_LT(strnlen(text, f->size), f->size);
      EXPECT_STREQ(text, absent ? "" : reinterpret_cast<const char*>(&expect) + f->offset);
      EXPECT_EQ(got[f->offset + f->size - 1], 0xA5);  // the room is not cleared
    }
    if (absent) continue;
    Qacl::clear_unread(d, got.data());
    EXPECT_EQ(memcmp(got.data(), &expect, sizeof expect), 0)
        << Qacl::first_difference(d, got.data(), &expect);
  }
}

// ---- requests ----

TEST(QaclSessionRequests, OpenReaderReadsUserAndPasswordOnly) {
  std::string user(129, 'u');
  std::string text = "<Open cvnId=\"9\" username=\"" + user +
                     "\" password=\"pw\" protocolVersion=\"52\" seq=\"1\"/>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  QaclOpenRequest_t req{};
  req.address.ip_version = 6;
  Qacl::set_present(req.present, QaclOpenRequest_t::BIT_address);
  take_logs();
  EXPECT_FALSE(Qacl::convert_from_xml(req, doc.first_child()));
  EXPECT_EQ(req.common.header.cvn_id, 0);  // the site of a request belongs to its sender
  EXPECT_EQ(req.address.ip_version, 6);
  EXPECT_TRUE(Qacl::is_present(req.present, QaclOpenRequest_t::BIT_address));
  EXPECT_FALSE(Qacl::is_present(req.present, QaclOpenRequest_t::BIT_username));
  EXPECT_TRUE(Qacl::is_present(req.present, QaclOpenRequest_t::BIT_password));
  EXPECT_STREQ(req.password, "pw");
  EXPECT_EQ(std::string(req.username), user.substr(0, 128));
  std::vector<std::string> logs = take_logs("QACL");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            q("PARSE_ATTRIBUTE_AS_STRING username failed: string is too large 129 >= 129 '" + user +
              "'"));
}

TEST(QaclSessionRequests, SubscribeCounts) {
  QaclSubscribeRequest_t req{};
  req.common.header.signo = QACL_SUBSCRIBE_REQ;
  req.common.header.cvn_id = 1;
  pugi::xml_document empty;
  EXPECT_TRUE(request_proxy(QACL_SUBSCRIBE_REQ).to_xml(empty, &req));
  EXPECT_EQ(wire_text(empty.first_child()), "<Subscribe cvnId=\"1\" />\n");

  req.e_count = 21;
  pugi::xml_document over;
  take_logs();
  EXPECT_FALSE(request_proxy(QACL_SUBSCRIBE_REQ).to_xml(over, &req));
  EXPECT_EQ(wire_text(over.first_child()), "<Subscribe cvnId=\"1\" />\n");
  EXPECT_EQ(
      take_logs("QACL"),
      std::vector<std::string>{q("WRITE_ELEMENTS e failed: size is bigger than capacity 21 > 20")});

  std::string text = "<Subscribe>";
  for (int i = 0; i < 25; ++i) text += "<e cmd=\"On\" ppn=\"" + std::to_string(i) + "\"/>";
  text += "</Subscribe>";
  pugi::xml_document many;
  ASSERT_TRUE(many.load_string(text.c_str()));
  QaclSubscribeRequest_t got{};
  EXPECT_TRUE(Qacl::convert_from_xml(got, many.first_child()));
  EXPECT_EQ(got.e_count, 20u);
  EXPECT_EQ(got.e[19].ppn, 19);
  EXPECT_EQ(got.e[19].cmd, QaclSubscriptionCmdType_t::On);
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ELEMENTS Parent node Subscribe has too many children e - 25 > 20")});
}

TEST(QaclSessionRequests, PingAndClientInfo) {
  QaclPingRequest_t ping{};
  ping.common.header.signo = QACL_PING_REQ;
  ping.common.header.cvn_id = 12;
  ping.timeStamp = -1700000000;
  pugi::xml_document d1;
  ASSERT_TRUE(request_proxy(QACL_PING_REQ).to_xml(d1, &ping));
  EXPECT_EQ(wire_text(d1.first_child(), 4), "<Ping cvnId=\"12\" seq=\"4\" />\n");
  Qacl::set_present(ping.present, QaclPingRequest_t::BIT_timeStamp);
  pugi::xml_document d2;
  ASSERT_TRUE(request_proxy(QACL_PING_REQ).to_xml(d2, &ping));
  EXPECT_EQ(wire_text(d2.first_child()), "<Ping cvnId=\"12\" timeStamp=\"-1700000000\" />\n");

  QaclClientInfoRequest_t info{};
  info.common.header.signo = QACL_CLIENTINFO_REQ;
  info.common.header.cvn_id = 2;
  strcpy(info.info, "HVN 8.3");
  Qacl::set_present(info.present, QaclClientInfoRequest_t::BIT_info);
  pugi::xml_document d3;
  ASSERT_TRUE(request_proxy(QACL_CLIENTINFO_REQ).to_xml(d3, &info));
  EXPECT_EQ(wire_text(d3.first_child()), "<ClientInfo cvnId=\"2\" info=\"HVN 8.3\" />\n");
}

// ---- the heads ----

TEST(QaclHeads, RequestHead) {
  QaclCloseRequest_t req{};
  req.common.header.cvn_id = 500;
  pugi::xml_document d1;
  ASSERT_TRUE(Qacl::convert_to_xml(d1, req));
  EXPECT_EQ(wire_text(d1.first_child()), "<Close cvnId=\"500\" />\n");

  strcpy(req.common.cloudId, "0123456789AB");
  Qacl::set_present(&req.common.present, QaclRequestCommon_t::BIT_cloudId);
  pugi::xml_document d2;
  ASSERT_TRUE(Qacl::convert_to_xml(d2, req));
  EXPECT_EQ(wire_text(d2.first_child()), "<Close cvnId=\"500\" cloudId=\"0123456789AB\" />\n");

  strcpy(req.common.cloudId, "01-23");
  pugi::xml_document d3;
  take_logs();
  EXPECT_TRUE(Qacl::convert_to_xml(d3, req));
  EXPECT_EQ(wire_text(d3.first_child()), "<Close cvnId=\"500\" />\n");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q("WRITE_HEXSTRING_ATTRIBUTE cloudId failed '01-23'")});

  struct Case {
    const char* cloud;
    bool ok, present;
    const char* stored;
    const char* log;
  } cases[] = {
      {"ABC123", true, true, "ABC123", nullptr},
      {"AB-1", false, false, "",
       "PARSE_ATTRIBUTE_AS_HEXSTRING cloudId failed: 'AB-1' not a hexstring"},
      {"0123456789ABC", false, false, "0123456789AB",
       "PARSE_ATTRIBUTE_AS_HEXSTRING cloudId failed: data too large 13 >= 13 '0123456789ABC'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud);
    pugi::xml_document doc;
    pugi::xml_node e = doc.append_child("GetSARI");
    e.append_attribute("cloudId").set_value(c.cloud);
    QaclGetSARIRequest_t got{};
    EXPECT_EQ(Qacl::convert_from_xml(got, e), c.ok);
    EXPECT_EQ(Qacl::is_present(&got.common.present, QaclRequestCommon_t::BIT_cloudId), c.present);
    EXPECT_STREQ(got.common.cloudId, c.stored);
    std::vector<std::string> logs = take_logs("QACL");
    EXPECT_EQ(logs, c.log ? std::vector<std::string>{q(c.log)} : std::vector<std::string>{});
  }
}

TEST(QaclHeads, ResponseHeadWrittenInOrder) {
  QaclCloseResponse_t r{};
  r.common.cvn_id = 4;
  r.common.errCode = QaclErrCodeType_t::EInval;
  strcpy(r.common.errText, "bad");
  strcpy(r.common.info, "i");
  strcpy(r.common.bad, "b");
  r.common.maxLen = 20;
  r.common.ignored = 5;  // written as it is, without the bool check
  r.common.present = 0x3F;
  pugi::xml_document doc;
  take_logs();
  ASSERT_TRUE(Qacl::convert_to_xml(doc, r));
  EXPECT_EQ(wire_text(doc.first_child()),
            "<CloseResp cvnId=\"4\" errCode=\"EInval\" errText=\"bad\" info=\"i\" bad=\"b\" "
            "maxLen=\"20\" ignored=\"5\" />\n");
  EXPECT_TRUE(take_logs("QACL").empty());

  // An error code without a name travels as its number, never left out as success.
  r.common.errCode = QaclErrCodeType_t::CvnIdOutOfRange;
  r.common.present = 1;
  pugi::xml_document d2;
  ASSERT_TRUE(Qacl::convert_to_xml(d2, r));
  EXPECT_EQ(wire_text(d2.first_child()), "<CloseResp cvnId=\"4\" errCode=\"34\" />\n");
}

TEST(QaclHeads, ResponseHeadReader) {
  {
    Owned<QaclCloseResponse_t> r(read_answer<QaclCloseResponse_t>("<CloseResp/>", true));
    EXPECT_EQ(r->common.present, 0);
    EXPECT_EQ(r->common.errCode, QaclErrCodeType_t::ENone);
  }
  {
    take_logs();
    Owned<QaclCloseResponse_t> r(
        read_answer<QaclCloseResponse_t>("<CloseResp cvnId=\"99\" errCode=\"EBogus\" errText=\"t\" "
                                         "info=\"i\" bad=\"b\" maxLen=\"3\" "
                                         "ignored=\"true\"/>",
                                         false));
    EXPECT_EQ(r->common.errCode, QaclErrCodeType_t::ENone);
    EXPECT_EQ(r->common.present, 0x3E);  // all but errCode
    EXPECT_EQ(r->common.cvn_id, 0);
    EXPECT_STREQ(r->common.errText, "t");
    EXPECT_EQ(r->common.maxLen, 3);
    EXPECT_EQ(r->common.ignored, 1);
    EXPECT_EQ(
        take_logs("QACL"),
        std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_ENUM errCode failed to convert 'EBogus'")});
  }
  {
    std::string text(128, 'x');
    Owned<QaclCloseResponse_t> r(read_answer<QaclCloseResponse_t>(
        "<CloseResp errCode=\"generic network failure\" errText=\"" + text + "\"/>", false));
    EXPECT_EQ(r->common.errCode, QACL_ERRCODETYPE_NETWORK_FAILURE);
    EXPECT_EQ(std::string(r->common.errText), text.substr(0, 127));
    EXPECT_EQ(r->common.present, 0x01);
    take_logs();
  }
}

// ---- responses and events ----

TEST(QaclSessionAnswers, OpenRespValues) {
  struct Case {
    const char* attrs;
    bool ok;
    int bit;  // the bit looked at, -1 none
    bool present;
    const char* log;
  } cases[] = {
      {"sari=\"12AB\"", true, QaclOpenResponse_t::BIT_sari, true, nullptr},
      {"sari=\"12-AB\"", false, QaclOpenResponse_t::BIT_sari, false,
       "PARSE_ATTRIBUTE_AS_HEXSTRING sari failed: '12-AB' not a hexstring"},
      {"sari=\"0123456789A\"", false, QaclOpenResponse_t::BIT_sari, false,
       "PARSE_ATTRIBUTE_AS_HEXSTRING sari failed: data too large 11 >= 11 '0123456789A'"},
      {"EULAConfirm=\"yes\"", false, QaclOpenResponse_t::BIT_EULAConfirm, false,
       "PARSE_ATTRIBUTE_AS_BOOL EULAConfirm failed to convert 'yes'"},
      {"EULAConfirm=\"true\"", true, QaclOpenResponse_t::BIT_EULAConfirm, true, nullptr},
      {"cvnStbState=\"NotSynchronized\"", true, QaclOpenResponse_t::BIT_cvnStbState, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    take_logs();
    Owned<QaclOpenResponse_t> r(
        read_answer<QaclOpenResponse_t>(std::string("<OpenResp ") + c.attrs + "/>", c.ok));
    EXPECT_EQ(Qacl::is_present(r->present, c.bit), c.present);
    std::vector<std::string> logs = take_logs("QACL");
    EXPECT_EQ(logs, c.log ? std::vector<std::string>{q(c.log)} : std::vector<std::string>{});
  }
}

TEST(QaclSessionAnswers, OpenRespFeatureFlagsAndReadOrder) {
  take_logs();
  Owned<QaclOpenResponse_t> r(read_answer<QaclOpenResponse_t>(
      "<OpenResp GDPREnabled=\"2\" haveRFPCVN=\"1\" haveZMO=\"x\" haveLocating=\"y\" "
      "EULAConfirm=\"z\" haveEnrolmentPP=\"1\" GDPRComplianceText=\"\"/>",
      false));
  EXPECT_EQ(r->haveRFPCVN, 0);  // never read
  EXPECT_EQ(r->haveRFPCVN_present, 0);
  EXPECT_EQ(r->haveEnrolmentPP, 1);
  EXPECT_EQ(r->haveEnrolmentPP_present, 1);
  EXPECT_EQ(r->GDPRComplianceText_present, 1);
  EXPECT_EQ(r->GDPREnabled_present, 0);
  EXPECT_EQ(r->haveZMO_present, 0);
  // The reader's own order: EULAConfirm, the features, then GDPREnabled.
  EXPECT_EQ(take_logs("QACL"), (std::vector<std::string>{
                                   q("PARSE_ATTRIBUTE_AS_BOOL EULAConfirm failed to convert 'z'"),
                                   q("PARSE_ATTRIBUTE_AS_BOOL haveLocating failed to convert 'y'"),
                                   q("PARSE_ATTRIBUTE_AS_BOOL haveZMO failed to convert 'x'"),
                                   q("PARSE_ATTRIBUTE_AS_BOOL GDPREnabled failed to convert '2'"),
                               }));

  std::string text(7999, 't');
  Owned<QaclOpenResponse_t> ok(
      read_answer<QaclOpenResponse_t>("<OpenResp GDPRComplianceText=\"" + text + "\"/>", true));
  EXPECT_EQ(ok->GDPRComplianceText_present, 1);
  EXPECT_EQ(std::string(ok->GDPRComplianceText), text);
  Owned<QaclOpenResponse_t> bad(
      read_answer<QaclOpenResponse_t>("<OpenResp GDPRComplianceText=\"" + text + "t\"/>", false));
  EXPECT_EQ(bad->GDPRComplianceText_present, 0);
  take_logs();
}

TEST(QaclSessionAnswers, OpenRespWriterChecksHexAndBools) {
  QaclOpenResponse_t r{};
  r.common.cvn_id = 1;
  strcpy(r.cloudId, "12 34");
  Qacl::set_present(r.present, QaclOpenResponse_t::BIT_cloudId);
  r.haveZMO = 3;
  r.haveZMO_present = 1;
  pugi::xml_document doc;
  take_logs();
  EXPECT_TRUE(Qacl::convert_to_xml(doc, r));
  EXPECT_EQ(wire_text(doc.first_child()), "<OpenResp cvnId=\"1\" haveZMO=\"1\" />\n");
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("WRITE_HEXSTRING_ATTRIBUTE cloudId failed '12 34'"),
                q("WRITE_BOOL_ATTRIBUTE OpenResp::haveZMO set to 3 using 1 (TRUE) instead")}));
}

TEST(QaclSessionAnswers, LimitsResp) {
  const char* names[] = {"axiClients",
                         "cvn",
                         "codec",
                         "ldapServer",
                         "licLatency",
                         "ppnNum",
                         "records",
                         "rfpNum",
                         "site",
                         "ssidWlan",
                         "ssidWlanKey",
                         "ppProfileNum",
                         "certificateNum",
                         "trigger",
                         "urlLen",
                         "userId",
                         "dnsServer",
                         "ntpServer",
                         "wlanProfiles",
                         "wlanClients",
                         "wlanMacFilter",
                         "xmlBuiltInAppl",
                         "conferenceRooms",
                         "xmlDynAppl",
                         "xmlCorpDirAppl",
                         "limitRTT1",
                         "limitRTT2",
                         "limitRTT3",
                         "limitRTT4"};
  std::string text = "<LimitsResp errCode=\"ENone\"";
  std::string written = "<LimitsResp cvnId=\"0\" errCode=\"ENone\"";
  for (int i = 0; i < 29; ++i) {
    std::string v = std::to_string(100 + i);
    text += std::string(" ") + names[i] + "=\"" + (i == 6 ? "12a" : v) + "\"";
    if (i != 6) written += std::string(" ") + names[i] + "=\"" + v + "\"";
  }
  take_logs();
  Owned<QaclLimitsResponse_t> r(read_answer<QaclLimitsResponse_t>(text + "/>", false));
  EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{
                                   q("PARSE_ATTRIBUTE_AS_NUMBER records failed to convert '12a'")});
  for (int b = 0; b < 29; ++b) EXPECT_EQ(Qacl::is_present(r->present, b), b != 6) << names[b];
  EXPECT_EQ(r->limitRTT4, 128);
  EXPECT_EQ(r->axiClients, 100);
  // The writer keeps the same order.
  pugi::xml_document doc;
  ASSERT_TRUE(Qacl::convert_to_xml(doc, *r));
  EXPECT_EQ(wire_text(doc.first_child()), written + " />\n");
}

TEST(QaclSessionAnswers, SmallResponsesAndEvents) {
  Owned<QaclSubscribeResponse_t> s(
      read_answer<QaclSubscribeResponse_t>("<SubscribeResp eventType=\"SIPCiphers\"/>", true));
  EXPECT_EQ(s->eventType, QACL_EVENTTYPE_SIPCIPHERS);
  Owned<QaclPingResponse_t> p(
      read_answer<QaclPingResponse_t>("<PingResp timeStamp=\"-12\"/>", true));
  EXPECT_EQ(p->timeStamp, -12);
  Owned<QaclSetHVNControlStateResponse_t> h(read_answer<QaclSetHVNControlStateResponse_t>(
      "<SetHVNControlStateResp hvnControlState=\"NoHVNControl\"/>", true));
  EXPECT_TRUE(Qacl::is_present(h->present, 0));
  EXPECT_EQ(h->hvnControlState, QaclHVNControlStateType_t::NoHVNControl);

  struct EventCase {
    const char* text;
    SIGSELECT signo;
    bool ok;
  } events[] = {
      {"<EventClose cvnId=\"3\" anything=\"x\"><child/></EventClose>", QACL_CLOSE_EVT, true},
      {"<EventClientInfo cvnId=\"3\" info=\"site info\"/>", QACL_CLIENTINFO_EVT, true},
      {"<EventHVNControlState hvnControlState=\"Connected\"/>", QACL_HVNCONTROLSTATE_EVT, true},
      {"<EventHVNControlState hvnControlState=\"On\"/>", QACL_HVNCONTROLSTATE_EVT, false},
  };
  for (const EventCase& c : events) {
    SCOPED_TRACE(c.text);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(c.text));
    QaclEventSig_t ev;
    memset(&ev, 0, sizeof ev);
    ev.common.cvn_id = 42;  // the answer path's, kept
    EXPECT_EQ(answer_proxy(doc.first_child().name()).from_xml(ev, doc.first_child()), c.ok);
    EXPECT_EQ(ev.common.signo, c.signo);
    EXPECT_EQ(ev.common.cvn_id, 42);
  }
  take_logs();
}

}  // namespace
