// Texts that an XML 1.0 document cannot carry: every writer refuses them with one line that
// names the message, the field and the byte (never the text); the readers take what the XML
// library parses and log such a text once per field and message kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qacl_messaging_support.h"
#include "qacl_samples.h"

namespace {

using namespace qacl_test;

std::string q(const std::string& text) { return "QACL:                          " + text; }

std::string refusal(const char* message, const std::string& field, const char* fault,
                    size_t offset) {
  return q("WRITE_STRING_ATTRIBUTE " + std::string(message) + "::" + field + " failed: " + fault +
           " at byte " + std::to_string(offset));
}

// Every text field of every message, each bad text behind a short prefix: the write fails
// with exactly one such line (the lines of the enclosing children follow it), and an
// allowed text of the same field is written without a line.
TEST(QaclTexts, EveryTextFieldOfEveryMessageRefusesWhatXmlCannotCarry) {
  const std::vector<BadText> bad = bad_texts();
  std::set<std::string> seen;
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    const Qacl::StructDesc& d = *r.desc;
    for (const Qacl::TextPath& path : Qacl::text_paths(d)) {
      SCOPED_TRACE(std::string(r.tag) + "::" + path.name);
      seen.insert(std::string(r.tag) + "::" + path.name);
      const size_t room = path.rows.back()->size - 1;
      std::vector<uint8_t> s(d.size, 0);
      Qacl::put_text(s.data(), path, std::string("a\tb\nc\rd<&>\x7F").substr(0, room));
      pugi::xml_document good;
      take_logs();
      EXPECT_TRUE(Qacl::write_struct(good, d, s.data()));
      EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{});
      for (const BadText& b : bad) {
        SCOPED_TRACE(b.what);
        if (b.bytes.size() > room) continue;  // a field of one or two bytes ("dialTerminator")
        const std::string prefix = std::string("Q~").substr(0, room - b.bytes.size());
        std::fill(s.begin(), s.end(), 0);
        Qacl::put_text(s.data(), path, prefix + b.bytes);
        pugi::xml_document doc;
        EXPECT_FALSE(Qacl::write_struct(doc, d, s.data()));
        const std::vector<std::string> lines = take_logs("QACL");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], refusal(r.tag, path.name, b.fault, prefix.size()));
        for (size_t k = 1; k < lines.size(); ++k)
          EXPECT_EQ(lines[k].find("WRITE_STRING_ATTRIBUTE"), std::string::npos) << lines[k];
        for (const std::string& line : lines)
          EXPECT_EQ(line.find(prefix + b.bytes[0]), std::string::npos) << "the text is shown";
      }
    }
  }
  // The free texts of the messages the issue names are among them.
  for (const char* field :
       {"SendMessage::msg.content", "SendMessage::msg.fromName",
        "EventMessageSend::msg.callbackName", "DeleteMessage::toAddr",
        "ApplicationDataChannel::applData", "CreateApplicationDataChannel::applName",
        "CreateConferenceRoom::room.name", "OpenResp::accountState.username", "PingResp::errText",
        "Open::username"})
    EXPECT_EQ(seen.count(field), 1u) << field;
}

// A text inside a routed message: the line names the carrier and the path through the
// union, and every enclosing element adds its own line.
TEST(QaclTexts, RoutedMessagesAreRefusedThroughTheirCarrier) {
  auto event = zeroed<QaclRouteEventFromHVNRequest_t>();
  request_head(event.common, QACL_ROUTEEVENTFROMHVN_REQ, 5);
  Qacl::set_present(event.present, 0);
  event.event.kind = QaclEncapsulatedEventKindType_t::MessageSend;
  event.event.MessageSend.msg = full_message();
  strcpy(event.event.MessageSend.msg.content, "Bed 4\xC3");  // a character cut at the end
  Qacl::set_present(event.event.MessageSend.present, QaclMessageSendEvent_t::BIT_msg);

  auto answer = zeroed<QaclRouteResponseFromHVNRequest_t>();
  request_head(answer.common, QACL_ROUTERESPONSEFROMHVN_REQ, 5);
  Qacl::set_present(answer.present, 0);
  answer.response.kind = QaclEncapsulatedResponseKindType_t::SendMessage;
  strcpy(answer.response.SendMessage.common.errText, "busy\x1B[0m");
  Qacl::set_present(&answer.response.SendMessage.common.present, QaclResponseCommon_t::BIT_errText);

  take_logs();
  pugi::xml_document doc;
  EXPECT_FALSE(Qacl::convert_to_xml(doc, event));
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                refusal("RouteEventFromHVN", "event.EventMessageSend.msg.content", "not UTF-8", 5),
                q("WRITE_ELEMENT msg failed "),
                q("convert_to_xml(QaclEncapsulatedEventType_t.EventMessageSend) failed "),
                q("WRITE_ELEMENT event failed "),
            }));
  pugi::xml_document doc2;
  EXPECT_FALSE(Qacl::convert_to_xml(doc2, answer));
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                refusal("RouteResponseFromHVN", "response.SendMessageResp.errText",
                        "a character XML forbids", 4),
                q("WRITE_ELEMENT SendMessageResp failed "),
                q("WRITE_ELEMENT response failed "),
            }));
}

// What a site sends is taken as the XML library reads it (a reference to a control
// character, bytes that are not UTF-8); each field of each message kind is logged once.
TEST(QaclTexts, ReadersKeepSuchTextsAndLogEachFieldOnce) {
  const std::string send =
      "<EventMessageSend cvnId=\"4\"><msg id=\"1\" content=\"Bed&#1;4\" "
      "fromName=\"caf\xE9\" toName=\"ok\"/></EventMessageSend>";
  const std::string routed =
      "<EventRequestToHVN><request><SendMessage cvnId=\"4\" seq=\"3\"><msg content=\"Bed&#1;4\"/>"
      "</SendMessage></request></EventRequestToHVN>";
  take_logs();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Read got = read_doc(send);
    EXPECT_TRUE(got.ok);
    const QaclMessageType_t& m = got.as<QaclMessageSendEvent_t>().msg;
    EXPECT_EQ(std::string(m.content),
              "Bed\x01"
              "4");
    EXPECT_EQ(std::string(m.fromName), "caf\xE9");
    EXPECT_TRUE(Qacl::is_present(m.present, QaclMessageType_t::BIT_content));
    EXPECT_TRUE(Qacl::is_present(m.present, QaclMessageType_t::BIT_fromName));
    Read r = read_doc(routed);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(std::string(r.as<QaclRequestToHVNEvent_t>().request.SendMessage.msg.content),
              "Bed\x01"
              "4");
    const std::vector<std::string> once = {
        q("PARSE_ATTRIBUTE_AS_STRING EventMessageSend::msg.fromName taken as read: not UTF-8 at "
          "byte 3 (logged once)"),
        q("PARSE_ATTRIBUTE_AS_STRING EventMessageSend::msg.content taken as read: a character "
          "XML forbids at byte 3 (logged once)"),
        q("PARSE_ATTRIBUTE_AS_STRING EventRequestToHVN::request.SendMessage.msg.content taken as "
          "read: a character XML forbids at byte 3 (logged once)"),
    };
    EXPECT_EQ(take_logs("QACL"), round == 0 ? once : std::vector<std::string>{});
  }
}

}  // namespace
