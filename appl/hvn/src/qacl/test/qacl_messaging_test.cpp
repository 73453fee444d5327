// Text messages, message routing between sites, conference rooms and application data
// channels: the documents a site receives and sends (golden files in test/data), the
// encapsulation unions with their inner "seq", the list and text limits of the rows, and what
// the readers make of bad values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qacl_messaging_support.h"

namespace {

using namespace qacl_test;

// Puts the log prefix before an expected text. The tests compare whole lines, so the padding has
// to match the logger's output exactly.
std::string q(const std::string& text) { return "QACL:                          " + text; }

// ---- the documents of the golden files ----

// The request as the site receives it is the golden file, and the file read back gives the
// request again; fix puts back what never travels.
template <class T>
void expect_request_golden(const T& req, const char* file, int seq,
                           const std::function<void(T&)>& fix = {}) {
  // One file checks both directions: req is written and compared with it, then the file is read
  // into a new signal and compared with req. The memcmp takes in padding and the unused ends of
  // text arrays, so req has to start from zeroed(). A failing ASSERT leaves just this helper; the
  // calling test goes on.
  const std::string golden = read_file(data_path(file));
  EXPECT_EQ(request_text(req, seq), golden);
  Read back = read_doc(golden);
  ASSERT_TRUE(back.ok);
  T& got = back.as<T>();
  // The header is not taken from the document, so it is copied over before the byte comparison.
  // Differences deeper inside, such as the cvn_id of a nested event, are left to fix.
  got.common.header = req.common.header;
  if (fix) fix(got);
  EXPECT_EQ(memcmp(&got, &req, sizeof req), 0);
}

// A site's event written back by its writer (which mirrors the reader) is the golden file.
template <class T>
void expect_event_golden(const T& ev, const std::string& golden) {
  // Events are written with convert_to_xml directly, and wire_text gets no seq, so none is added
  // to the outer element.
  pugi::xml_document doc;
  ASSERT_TRUE(Qacl::convert_to_xml(doc, ev));
  EXPECT_EQ(wire_text(doc.first_child()), golden);
}

TEST(QaclMessagingGolden, SendMessageWithEveryFieldOfTheMessage) {
  auto req = zeroed<QaclSendMessageRequest_t>();
  request_head(req.common, QACL_SENDMESSAGE_REQ, 12, "A1B2C3D4E5F6");
  req.msg = full_message();
  req.alwaysIndirect = 1;
  // These bits belong to the request itself; the ones inside msg were set by full_message(). A
  // field needs the bit of its own level to be written.
  set_bits(req.present,
           {QaclSendMessageRequest_t::BIT_msg, QaclSendMessageRequest_t::BIT_alwaysIndirect});
  // Empties the log, so that the check at the end sees lines from this write and read alone.
  take_logs();
  expect_request_golden(req, "send_message.xml", 40);
  EXPECT_TRUE(take_logs("QACL").empty());
}

TEST(QaclMessagingGolden, RoutedConfirmationNestsTheEventInsideEvent) {
  auto req = zeroed<QaclRouteEventFromHVNRequest_t>();
  request_head(req.common, QACL_ROUTEEVENTFROMHVN_REQ, 12, "A1B2C3D4E5F6");
  Qacl::set_present(req.present, QaclRouteEventFromHVNRequest_t::BIT_event);
  // The writer goes into the union member that kind names, so kind and the member filled below
  // have to agree.
  req.event.kind = QaclEncapsulatedEventKindType_t::MessageConfirmation;
  QaclMessageConfirmationEvent_t& c = req.event.MessageConfirmation;
  c.common.cvn_id = 3;  // the site the confirmation came from
  c.sendTime = 1700000000;
  c.id = 4711;
  strcpy(c.fromAddr, "200");
  strcpy(c.toAddr, "100");
  c.confTime = 1700000060;
  c.confirmation = QaclMessageConfirmationType_t::ReadYes;
  // One bit for each of the six fields filled above. The cvn_id has no bit of its own: the writer
  // puts out cvnId in any case, even when it is 0.
  set_bits(c.present, {0, 1, 2, 3, 4, 5});
  // The template argument has to be spelled out: the compiler would otherwise try to deduce T from
  // the lambda as well, and a lambda is not a std::function.
  expect_request_golden<QaclRouteEventFromHVNRequest_t>(
      req, "route_event_from_hvn.xml", 41, [](auto& got) {
        EXPECT_EQ(got.event.MessageConfirmation.common.cvn_id, 0);  // "cvnId" is not read
        got.event.MessageConfirmation.common.cvn_id = 3;
      });
}

TEST(QaclMessagingGolden, RoutedAnswerCarriesTheInnerSeqOfTheTunnelledRequest) {
  auto req = zeroed<QaclRouteResponseFromHVNRequest_t>();
  request_head(req.common, QACL_ROUTERESPONSEFROMHVN_REQ, 3);
  Qacl::set_present(req.present, QaclRouteResponseFromHVNRequest_t::BIT_response);
  req.response.kind = QaclEncapsulatedResponseKindType_t::SendMessage;
  // This is the inner number, written on the SendMessageResp element; the 42 passed below is the
  // carrier's own seq. The two are independent, and the inner one has its own bit in the union's
  // present byte.
  req.response.seq = 17;
  Qacl::set_present(&req.response.present, QaclEncapsulatedResponseType_t::BIT_seq);
  QaclResponseCommon_t& h = req.response.SendMessage.common;
  h.cvn_id = 12;  // the destination site that answered
  h.errCode = QaclErrCodeType_t::ETooLong;
  strcpy(h.errText, "content > 4000 bytes & cut");
  set_bits(&h.present, {QaclResponseCommon_t::BIT_errCode, QaclResponseCommon_t::BIT_errText});
  expect_request_golden<QaclRouteResponseFromHVNRequest_t>(
      req, "route_response_from_hvn.xml", 42,
      [](auto& got) { got.response.SendMessage.common.cvn_id = 12; });
}

// A site's routing events: read in full, and the writers (which mirror the readers) give the
// same document back.
TEST(QaclMessagingGolden, RequestToHvnFromASite) {
  const std::string golden = read_file(data_path("event_request_to_hvn.xml"));
  take_logs();
  Read r = read_doc(golden);
  ASSERT_TRUE(r.ok);
  auto& ev = r.as<QaclRequestToHVNEvent_t>();
  // read_doc merely zeroes the event buffer, so the signal number found here was put in by the
  // proxy. view() further down relies on it to choose the right carrier.
  EXPECT_EQ(ev.common.signo, static_cast<SIGSELECT>(QACL_REQUESTTOHVN_EVT));
  EXPECT_TRUE(Qacl::is_present(ev.present, QaclRequestToHVNEvent_t::BIT_request));
  const QaclEncapsulatedRequestType_t& u = ev.request;
  EXPECT_EQ(u.kind, QaclEncapsulatedRequestKindType_t::SendMessage);
  EXPECT_TRUE(Qacl::is_present(&u.present, QaclEncapsulatedRequestType_t::BIT_seq));
  EXPECT_EQ(u.seq, 17u);
  EXPECT_STREQ(u.SendMessage.common.cloudId, "0A1B2C3D4E5F");
  EXPECT_EQ(u.SendMessage.alwaysIndirect, 0);
  const QaclMessageType_t& m = u.SendMessage.msg;
  EXPECT_EQ(m.id, 4711u);
  EXPECT_STREQ(m.toAddr, "200");
  EXPECT_EQ(m.priority, QaclMessagePriorityType_t::Normal);
  EXPECT_STREQ(m.content, "Lunch & <meeting>?\nRoom \"2\"");
  // Two confirm elements end up as one mask: 1 for the first name plus 2 for the second gives 3.
  EXPECT_EQ(m.confirm, 1u | 2u);
  EXPECT_TRUE(take_logs("QACL").empty());

  // The reader leaves cvn_id at 0 on both levels, while the writer puts out cvnId on both. Without
  // these two values the document written back would differ from the golden file.
  ev.common.cvn_id = 3;
  ev.request.SendMessage.common.header.cvn_id = 3;
  expect_event_golden(ev, golden);
}

TEST(QaclMessagingGolden, RoutedMessageSendIsReadInFull) {
  const std::string golden = read_file(data_path("event_event_from_hvn.xml"));
  Read r = read_doc(golden);
  ASSERT_TRUE(r.ok);
  auto& ev = r.as<QaclEventFromHVNEvent_t>();
  EXPECT_EQ(ev.event.kind, QaclEncapsulatedEventKindType_t::MessageSend);
  const QaclMessageType_t expected = full_message();
  // Comparing all bytes at once works because both sides began zero-filled: the event buffer in
  // read_doc and the message in full_message(). It also covers the present bits and anything left
  // behind a text's terminator.
  EXPECT_EQ(memcmp(&ev.event.MessageSend.msg, &expected, sizeof expected), 0);
  EXPECT_EQ(ev.event.MessageSend.alwaysIndirect, 1);

  // Outer and inner site differ on purpose, 3 for the receiving session and 12 for the nested
  // event, so that a mix-up of the two levels shows in the text.
  ev.common.cvn_id = 3;
  ev.event.MessageSend.common.cvn_id = 12;
  expect_event_golden(ev, golden);
}

// ---- the encapsulation unions ----

struct UnionView {
  bool carried;  // the carrier's child was there
  // Held as int because the request, response and event unions each have an enum type of their
  // own; 0 stands for no member found.
  int kind;
  bool has_seq;
  uint32_t seq;
};
// Reduces the three carriers to one comparable form. The document must be an event, since r.ev is
// dereferenced without a check and is null for requests and responses. Bit 0 is the carrier's
// child in each of the three structures, and bit 0 of the union's own present byte is its seq.
UnionView view(Read& r) {
  switch (r.ev->common.signo) {
    case QACL_REQUESTTOHVN_EVT: {
      auto& e = r.as<QaclRequestToHVNEvent_t>();
      return {Qacl::is_present(e.present, 0), static_cast<int>(e.request.kind),
              Qacl::is_present(&e.request.present, 0), e.request.seq};
    }
    case QACL_RESPONSEFROMHVN_EVT: {
      auto& e = r.as<QaclResponseFromHVNEvent_t>();
      return {Qacl::is_present(e.present, 0), static_cast<int>(e.response.kind),
              Qacl::is_present(&e.response.present, 0), e.response.seq};
    }
    // The event union has no seq, so this branch reports it as absent with the value 0.
    default: {
      auto& e = r.as<QaclEventFromHVNEvent_t>();
      return {Qacl::is_present(e.present, 0), static_cast<int>(e.event.kind), false, 0};
    }
  }
}

TEST(QaclRouting, UnionReaderTakesTheFirstKindAndItsSeq) {
  // The same message follows each seq variant, so that its content can prove that the member was
  // read even where the seq was refused.
  const char* msg = R"(<msg id="9" content="still read"/>)";
  auto send = [&](const char* seq_attr) {
    // Takes the whole attribute text, not just the value, so that an empty argument gives an
    // element with no seq at all. That differs from seq="", which is refused.
    return std::string("<EventRequestToHVN><request><SendMessage ") + seq_attr + ">" + msg +
           "</SendMessage></request></EventRequestToHVN>";
  };
  // The refused text is quoted in the log line unchanged, so the expected line is built from the
  // same string as the document.
  auto seq_line = [](const char* text) {
    return q(std::string("PARSE_SEQ_FROM_CHILD SendMessage failed to convert seq '") + text + "'");
  };
  struct Case {
    std::string doc;
    // The result turns false for a value that fails to convert, such as a seq or errCode. Surplus
    // children and elements of unknown name leave it true: PingResp yields kind 0 with ok still
    // set.
    bool ok;
    // Members follow the order of UnionView. In the first case DeleteMessage with seq 8 stands
    // first in the text, yet {true, 1, true, 9} is expected, as SendMessage is kind 1 and is tried
    // first. For seq the range is 32 bits: 4294967295 is taken, "-1" wraps round to the same
    // number and 4294967296 is refused. A leading blank is skipped, but a trailing letter as in
    // "17x" is not.
    UnionView want;
    // An empty list demands silence. With two request elements the first, empty one is used, so
    // the kind stays 0 and the SendMessage with seq 3 in the second shows up merely as a "2 > 1"
    // line.
    std::vector<std::string> logs;
  } cases[] = {
      // Kinds are tried in their order, not in document order.
      {R"(<EventRequestToHVN><request><DeleteMessage id="1" seq="8"/><SendMessage seq="9"/>)"
       R"(</request></EventRequestToHVN>)",
       true,
       {true, 1, true, 9},
       {}},
      {send(R"(seq="17")"), true, {true, 1, true, 17}, {}},
      {send(R"(seq=" 17")"), true, {true, 1, true, 17}, {}},
      {send(R"(seq="4294967295")"), true, {true, 1, true, 4294967295u}, {}},
      {send(R"(seq="-1")"), true, {true, 1, true, 4294967295u}, {}},
      {send(""), true, {true, 1, false, 0}, {}},
      // A bad inner "seq": the member is read and the kind set all the same.
      {send(R"(seq="")"), false, {true, 1, false, 0}, {seq_line("")}},
      {send(R"(seq="x17")"), false, {true, 1, false, 0}, {seq_line("x17")}},
      {send(R"(seq="17x")"), false, {true, 1, false, 0}, {seq_line("17x")}},
      {send(R"(seq="4294967296")"), false, {true, 1, false, 0}, {seq_line("4294967296")}},
      {R"(<EventResponseFromHVN><response><SendMessageResp errCode="ENoEnt" seq="5"/>)"
       R"(<SendMessageResp errCode="EFailed" seq="6"/></response></EventResponseFromHVN>)",
       true,
       {true, 1, true, 5},
       {q("PARSE_ELEMENT Parent node response has too many children SendMessageResp - 2 > 1")}},
      {R"(<EventResponseFromHVN><response><CancelMessageResp errCode="EBogus" seq="5"/>)"
       R"(</response></EventResponseFromHVN>)",
       false,
       {true, 3, true, 5},
       {q("PARSE_ATTRIBUTE_AS_ENUM errCode failed to convert 'EBogus'")}},
      {R"(<EventResponseFromHVN><response><PingResp seq="5"/></response></EventResponseFromHVN>)",
       true,
       {true, 0, false, 0},
       {}},
      {R"(<EventRequestToHVN><other/></EventRequestToHVN>)", true, {false, 0, false, 0}, {}},
      {R"(<EventRequestToHVN><request/><request><SendMessage seq="3"/></request>)"
       R"(</EventRequestToHVN>)",
       true,
       {true, 0, false, 0},
       {q("PARSE_ELEMENT Parent node EventRequestToHVN has too many children request - 2 > 1")}},
      {R"(<EventEventFromHVN><event><EventMessageProgress cvnId="99" event="Busy"/>)"
       R"(</event></EventEventFromHVN>)",
       true,
       {true, 2, false, 0},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Drops lines left by the case before, since the comparison below is for the exact list.
    take_logs();
    Read r = read_doc(c.doc);
    EXPECT_EQ(r.ok, c.ok);
    UnionView got = view(r);
    EXPECT_EQ(got.carried, c.want.carried);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.has_seq, c.want.has_seq);
    EXPECT_EQ(got.seq, c.want.seq);
    EXPECT_EQ(take_logs("QACL"), c.logs);
    // Picks out the cases built by send(), whose message carries this text; the other documents
    // have no content to compare.
    if (c.doc.find("still read") != std::string::npos) {
      EXPECT_STREQ(r.as<QaclRequestToHVNEvent_t>().request.SendMessage.msg.content, "still read");
    }
  }
  // The inner event's own "cvnId" is not read; its attributes are.
  Read r = read_doc(cases[std::size(cases) - 1].doc);
  // This holds while the EventEventFromHVN case stays last in the table: as<T>() just reinterprets
  // the buffer, so another event placed there would be read with the wrong layout.
  const QaclMessageProgressEvent_t& p = r.as<QaclEventFromHVNEvent_t>().event.MessageProgress;
  EXPECT_EQ(p.common.cvn_id, 0);
  EXPECT_EQ(p.event, QaclMessageProgressType_t::Busy);
}

// Kinds come from the message router, which copies them from what sites sent: a kind that no
// member has is refused with a log line, and the process goes on.
TEST(QaclRouting, UnionWriterRefusesAKindWithoutMember) {
  // Kind 0 is left out because it means an empty union, which is written without complaint. Kind 4
  // has a member in the event union alone, so there the other two carriers are tested; -1, 5 and
  // 1000 are refused by all three.
  for (int kind : {-1, 4, 5, 1000}) {
    SCOPED_TRACE(kind);
    auto ev = zeroed<QaclRouteEventFromHVNRequest_t>();
    request_head(ev.common, QACL_ROUTEEVENTFROMHVN_REQ, 5);
    // Without this bit the writer would skip the child and never look at the kind.
    Qacl::set_present(ev.present, 0);
    ev.event.kind = static_cast<QaclEncapsulatedEventKindType_t>(kind);
    auto res = zeroed<QaclRouteResponseFromHVNRequest_t>();
    request_head(res.common, QACL_ROUTERESPONSEFROMHVN_REQ, 5);
    Qacl::set_present(res.present, 0);
    res.response.kind = static_cast<QaclEncapsulatedResponseKindType_t>(kind);
    auto to_hvn = zeroed<QaclRequestToHVNEvent_t>();
    // An event has no request head, so the site number is set directly instead of through
    // request_head().
    to_hvn.common.cvn_id = 5;
    Qacl::set_present(to_hvn.present, 0);
    to_hvn.request.kind = static_cast<QaclEncapsulatedRequestKindType_t>(kind);
    struct Case {
      const char* carrier;
      const char* child;
      const char* type;
      bool refused;  // the event union has a member of kind 4
      // The requests go through the proxy found by signal number, as on the request path, while
      // the event goes through convert_to_xml. The lambdas hold references to the structures of
      // this loop pass and must not outlive it.
      std::function<bool(pugi::xml_document&)> write;
    } cases[] = {
        {"RouteEventFromHVN", "event", "QaclEncapsulatedEventType_t", kind != 4,
         [&](pugi::xml_document& d) {
           return Qacl::get_signo_to_proxy().at(QACL_ROUTEEVENTFROMHVN_REQ)->to_xml(d, &ev);
         }},
        {"RouteResponseFromHVN", "response", "QaclEncapsulatedResponseType_t", true,
         [&](pugi::xml_document& d) {
           return Qacl::get_signo_to_proxy().at(QACL_ROUTERESPONSEFROMHVN_REQ)->to_xml(d, &res);
         }},
        {"EventRequestToHVN", "request", "QaclEncapsulatedRequestType_t", true,
         [&](pugi::xml_document& d) { return Qacl::convert_to_xml(d, to_hvn); }},
    };
    for (const Case& c : cases) {
      if (!c.refused) continue;
      SCOPED_TRACE(c.carrier);
      pugi::xml_document doc;
      take_logs();
      EXPECT_FALSE(c.write(doc));
      // Lines come from the inside out: first the union with the offending number, then the
      // carrier with the name of its child. The blank after "failed" is part of the text.
      EXPECT_EQ(take_logs("QACL"), (std::vector<std::string>{
                                       q(std::string("convert_to_xml(") + c.type +
                                         ") failed: no member of kind " + std::to_string(kind)),
                                       q(std::string("WRITE_ELEMENT ") + c.child + " failed ")}));
      // The carrier, its head and the empty child stay written.
      EXPECT_EQ(wire_text(doc.first_child()), std::string("<") + c.carrier + " cvnId=\"5\">\n\t<" +
                                                  c.child + " />\n</" + c.carrier + ">\n");
    }
  }
}

TEST(QaclRouting, InnerWriterFailureIsNamedByTheUnionAndTheCarrier) {
  auto ev = zeroed<QaclRouteEventFromHVNRequest_t>();
  request_head(ev.common, QACL_ROUTEEVENTFROMHVN_REQ, 5);
  Qacl::set_present(ev.present, 0);
  ev.event.kind = QaclEncapsulatedEventKindType_t::MessageProgress;
  ev.event.MessageProgress.id = 9;
  // No name belongs to 99, so the enum writer has nothing to put out. The id next to it is valid
  // and shows how much is written in spite of the failure.
  ev.event.MessageProgress.event = static_cast<QaclMessageProgressType_t>(99);
  set_bits(ev.event.MessageProgress.present,
           {QaclMessageProgressEvent_t::BIT_id, QaclMessageProgressEvent_t::BIT_event});
  pugi::xml_document doc;
  take_logs();
  EXPECT_FALSE(Qacl::get_signo_to_proxy().at(QACL_ROUTEEVENTFROMHVN_REQ)->to_xml(doc, &ev));
  std::vector<std::string> logs = take_logs("QACL");
  // One line for each level: the attribute, the union member, the carrier's child. The first is
  // merely counted here; the other two are compared in full.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1], q("convert_to_xml(QaclEncapsulatedEventType_t.EventMessageProgress) failed "));
  EXPECT_EQ(logs[2], q("WRITE_ELEMENT event failed "));
  // The failed attribute is left out, but id and the nesting stay in the document. A false result
  // therefore does not mean an empty document, and a caller has to look at the result before
  // sending.
  EXPECT_EQ(wire_text(doc.first_child()),
            "<RouteEventFromHVN cvnId=\"5\">\n\t<event>\n\t\t<EventMessageProgress cvnId=\"0\" "
            "id=\"9\" />\n\t</event>\n</RouteEventFromHVN>\n");

  auto to_hvn = zeroed<QaclRequestToHVNEvent_t>();
  Qacl::set_present(to_hvn.present, 0);
  to_hvn.request.kind = QaclEncapsulatedRequestKindType_t::SendMessage;
  QaclSendMessageRequest_t& send = to_hvn.request.SendMessage;
  Qacl::set_present(send.present, QaclSendMessageRequest_t::BIT_msg);
  // The same kind of failure one level deeper, as msg sits between the union member and the
  // attribute. That adds one line, so four are expected instead of three.
  send.msg.priority = static_cast<QaclMessagePriorityType_t>(42);
  Qacl::set_present(send.msg.present, QaclMessageType_t::BIT_priority);
  pugi::xml_document doc2;
  EXPECT_FALSE(Qacl::convert_to_xml(doc2, to_hvn));
  // No call to empty the log is needed before this write, because the take_logs() of the first
  // half has already done it.
  logs = take_logs("QACL");
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[1], q("WRITE_ELEMENT msg failed "));
  EXPECT_EQ(logs[2], q("convert_to_xml(QaclEncapsulatedRequestType_t.SendMessage) failed "));
  EXPECT_EQ(logs[3], q("WRITE_ELEMENT request failed "));
}

TEST(QaclRouting, EmptyUnionAndAbsentChild) {
  auto ev = zeroed<QaclRouteEventFromHVNRequest_t>();
  request_head(ev.common, QACL_ROUTEEVENTFROMHVN_REQ, 5);
  // The bit is set while kind stays 0, so the child is written as an empty element and the
  // conversion still succeeds.
  Qacl::set_present(ev.present, 0);
  EXPECT_EQ(request_text(ev, 7),
            "<RouteEventFromHVN cvnId=\"5\" seq=\"7\">\n\t<event />\n</RouteEventFromHVN>\n");

  auto res = zeroed<QaclRouteResponseFromHVNRequest_t>();
  request_head(res.common, QACL_ROUTERESPONSEFROMHVN_REQ, 5);
  // Here it is the other way round: a kind is set but the carrier's bit is not. The bit decides,
  // so the response element is missing altogether.
  res.response.kind = QaclEncapsulatedResponseKindType_t::SendMessage;
  EXPECT_EQ(request_text(res, 8), "<RouteResponseFromHVN cvnId=\"5\" seq=\"8\" />\n");
  // A seq without a member has no element to go on.
  Qacl::set_present(res.present, 0);
  // Back to no member, with the bit now set. The inner 3 is dropped silently, as request_text()
  // expects success; the 9 in the output is the carrier's own seq.
  res.response.kind = {};
  res.response.seq = 3;
  Qacl::set_present(&res.response.present, QaclEncapsulatedResponseType_t::BIT_seq);
  EXPECT_EQ(
      request_text(res, 9),
      "<RouteResponseFromHVN cvnId=\"5\" seq=\"9\">\n\t<response />\n</RouteResponseFromHVN>\n");
}

// ---- lists ----

TEST(QaclTextMessage, ConfirmListReadsKnownNamesAndWritesThemInTableOrder) {
  struct Case {
    const char* children;
    // Each name adds its bit, and a repeated name adds it once: CompleteFailed is 128 and ReadNo
    // is 2, so the second case gives 130 whatever the order or number of elements. Names are
    // compared with case, so "readyes" is unknown.
    uint32_t mask;
    // Set as soon as one known name was read, even if another was refused. None counts as known
    // although it adds no bit, which gives a present field with mask 0.
    bool present;
    bool ok;
    // The text after reading and writing again. Elements come out in table order, without repeats
    // or unknown names. A mask of 0 writes nothing, so None does not survive the round trip.
    const char* written;
  } cases[] = {
      {"<confirm>ReadYes</confirm><confirm>OrderOk</confirm>", 5, true, true,
       "\t<confirm>ReadYes</confirm>\n\t<confirm>OrderOk</confirm>\n"},
      {"<confirm>CompleteFailed</confirm><confirm>ReadNo</confirm>"
       "<confirm>CompleteFailed</confirm>",
       130, true, true, "\t<confirm>ReadNo</confirm>\n\t<confirm>CompleteFailed</confirm>\n"},
      {"<confirm>ReadYes</confirm><confirm>Bogus</confirm><confirm>OrderOk</confirm>", 5, true,
       false, "\t<confirm>ReadYes</confirm>\n\t<confirm>OrderOk</confirm>\n"},
      {"<confirm>None</confirm>", 0, true, true, ""},
      {"<confirm>readyes</confirm>", 0, false, false, ""},
      {"<confirm />", 0, false, false, ""},
      {"", 0, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    take_logs();
    Read r =
        read_doc(std::string("<EventMessageSend><msg>") + c.children + "</msg></EventMessageSend>");
    EXPECT_EQ(r.ok, c.ok);
    const QaclMessageType_t& m = r.as<QaclMessageSendEvent_t>().msg;
    EXPECT_EQ(m.confirm, c.mask);
    EXPECT_EQ(Qacl::is_present(m.present, QaclMessageType_t::BIT_confirm), c.present);
    EXPECT_TRUE(take_logs("QACL").empty());  // an unknown name is dropped without a line
    // The message is written back even where reading failed, to show that what was kept is still a
    // valid list.
    pugi::xml_document doc;
    pugi::xml_node e = doc.append_child("msg");
    ASSERT_TRUE(Qacl::convert_to_xml(e, m));
    const std::string text = wire_text(e);
    // An msg with no children is printed as one closed element, so that case needs a text of its
    // own.
    EXPECT_EQ(text, *c.written ? std::string("<msg>\n") + c.written + "</msg>\n" : "<msg />\n");
  }
}

// The codec list of the RTP settings travels in the same form, its names holding dots and
// hyphens; described here on a record of its own.
struct CodecList {
  // The mask holds one bit for each codec name; type and its bit in present are tied together by
  // the row below.
  uint32_t type;
  uint8_t present;
  enum Bit : uint8_t { BIT_type };
};
constexpr Qacl::Field kCodecRows[] = {
    QACL_MASK(CodecList, type, QaclCodecType_t, QACL_BIT(CodecList, type))};
constexpr Qacl::StructDesc kCodecList = Qacl::record_desc<CodecList>("CodecList", kCodecRows);

TEST(QaclTextMessage, CodecListUsesTheSameListForm) {
  // The mask 1 | 8 stands for G.711-u-law and G.722, and the second 1 is present with BIT_type
  // set.
  CodecList c{1 | 8, 1};
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("EventRTPCnf");
  ASSERT_TRUE(Qacl::write_struct(e, kCodecList, &c));
  EXPECT_EQ(wire_text(e),
            "<EventRTPCnf>\n\t<type>G.711-u-law</type>\n\t<type>G.722</type>\n</EventRTPCnf>\n");
  // G.711-A-law is 2 and G.729-A is 4, so the first case gives 6 with the repeat ignored. "G.711"
  // alone is refused, as a name has to match in full and not just at its start. A wrong "g.722"
  // fails the read but keeps the 8 already found.
  struct Case {
    const char* children;
    uint32_t mask;
    bool present, ok;
  } cases[] = {
      {"<type>G.711-A-law</type><type>G.729-A</type><type>G.711-A-law</type>", 6, true, true},
      {"<type>G.711</type>", 0, false, false},
      {"<type>G.722</type><type>g.722</type>", 8, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.children);
    pugi::xml_document d;
    ASSERT_TRUE(
        d.load_string((std::string("<EventRTPCnf>") + k.children + "</EventRTPCnf>").c_str()));
    // Starts with a mask full of set bits, so the exact comparison below proves that the reader
    // replaces old contents, even in the case where no name is known and the result is 0.
    CodecList got{0xFF, 0};
    take_logs();
    EXPECT_EQ(Qacl::read_struct(&got, kCodecList, d.first_child()), k.ok);
    EXPECT_EQ(got.type, k.mask);
    EXPECT_EQ(got.present == 1, k.present);
    EXPECT_TRUE(take_logs("QACL").empty());
  }
}

// ---- text limits of the rows: N bytes are taken, N + 1 are refused ----

const Qacl::Field* field_named(const Qacl::StructDesc& d, const char* name) {
  // Searches the rows in order by exact name. The result points into the description and needs no
  // freeing; null means that the record has no such row, which the limit test uses to find out
  // whether there is an id.
  for (uint16_t i = 0; i < d.count; ++i)
    if (strcmp(d.fields[i].name, name) == 0) return &d.fields[i];
  return nullptr;
}

TEST(QaclMessaging, TextLimitsCountBytes) {
  const Qacl::StructDesc& msg = Qacl::Described<QaclMessageType_t>::desc;
  const Qacl::StructDesc& room = Qacl::Described<QaclConferenceRoomType_t>::desc;
  struct Case {
    const char* element;
    const char* child;  // the record's element, or null for the message's own attribute
    // Distance from the start of the signal or event buffer to the record, 0 where the attribute
    // sits on the element itself. The offsets in the rows count from the record, so both are added
    // to reach a field.
    size_t record_offset;
    const Qacl::StructDesc* record;
    const char* attr;
    // Bytes of text without the terminator. The numbers are repeated here rather than taken from
    // the rows, so a changed field size makes the test fail.
    unsigned limit;
  } cases[] = {
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "content", 4000},
      {"EventMessageSend", "msg", offsetof(QaclMessageSendEvent_t, msg), &msg, "content", 4000},
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "fromAddr", 64},
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "fromName", 64},
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "toAddr", 128},
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "toName", 64},
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "callbackAddr", 128},
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "callbackName", 128},
      {"SendMessage", "msg", offsetof(QaclSendMessageRequest_t, msg), &msg, "explicitToneSelection",
       32},
      {"DeleteMessage", nullptr, 0, &Qacl::Described<QaclDeleteMessageRequest_t>::desc, "toAddr",
       128},
      {"CancelMessage", nullptr, 0, &Qacl::Described<QaclCancelMessageRequest_t>::desc, "toAddr",
       128},
      {"EventMessageProgress", nullptr, 0, &Qacl::Described<QaclMessageProgressEvent_t>::desc,
       "toAddr", 128},
      {"EventMessageConfirmation", nullptr, 0,
       &Qacl::Described<QaclMessageConfirmationEvent_t>::desc, "fromAddr", 64},
      {"EventMessageConfirmation", nullptr, 0,
       &Qacl::Described<QaclMessageConfirmationEvent_t>::desc, "toAddr", 128},
      {"CreateConferenceRoom", "room", offsetof(QaclCreateConferenceRoomRequest_t, room), &room,
       "name", 64},
      {"SetConferenceRoomResp", "room", offsetof(QaclSetConferenceRoomResponse_t, room), &room,
       "conferenceId", 254},
      {"EventConferenceRoomCnf", "room", offsetof(QaclConferenceRoomCnfEvent_t, room), &room,
       "sipAuthId", 254},
      {"CreateApplicationDataChannel", nullptr, 0,
       &Qacl::Described<QaclCreateApplicationDataChannelRequest_t>::desc, "applName", 20},
      {"ApplicationDataChannel", nullptr, 0,
       &Qacl::Described<QaclApplicationDataChannelRequest_t>::desc, "applData", 2048},
      {"EventApplicationDataChannel", nullptr, 0,
       &Qacl::Described<QaclApplicationDataChannelEvent_t>::desc, "applData", 2048},
  };
  // Each row is run twice, with a text that just fits and with one a byte longer. The document is
  // printed and parsed again, so it takes the same way through read_doc as a received one.
  for (const Case& c : cases) {
    const Qacl::Field* f = field_named(*c.record, c.attr);
    ASSERT_NE(f, nullptr) << c.attr;
    for (unsigned len : {c.limit, c.limit + 1}) {
      SCOPED_TRACE(std::string(c.element) + " " + c.attr + " " + std::to_string(len));
      // Two-byte characters first: the limit counts bytes, not characters.
      std::string text;
      while (text.size() + 2 <= len) text += "\xC3\xA9";
      // The limits are all even, so the longer text always needs this filler: for 20 bytes it is
      // ten two-byte characters, for 21 the same ten and an "x".
      if (text.size() < len) text += "x";
      pugi::xml_document doc;
      pugi::xml_node e = doc.append_child(c.element);
      pugi::xml_node holder = c.child ? e.append_child(c.child) : e;
      holder.append_attribute(c.attr).set_value(text.c_str());
      // A second attribute after the long one, to see whether reading goes on past a refusal.
      // Where the record has no id row it is ignored and does not affect the result.
      holder.append_attribute("id").set_value(7);
      std::string printed;
      Qacl::print_xml(e, printed);
      take_logs();
      Read r = read_doc(printed);
      const bool fits = len == c.limit;
      EXPECT_EQ(r.ok, fits);
      const uint8_t* base = r.bytes() + c.record_offset;
      // A text that is too long is not marked as present, although part of it stands in the field.
      EXPECT_EQ((base[f->pres.offset] & f->pres.mask) != 0, fits);
      // The same length is expected both times: of a longer text the first limit bytes are kept
      // and terminated. Code that reads the field without looking at its present bit would
      // therefore see a shortened text.
      EXPECT_EQ(strlen(reinterpret_cast<const char*>(base + f->offset)), c.limit);
      // The other fields are read all the same ("id" is in every record here but the
      // messages' own).
      if (const Qacl::Field* id = field_named(*c.record, "id")) {
        EXPECT_NE(base[id->pres.offset] & id->pres.mask, 0);
      }
      std::vector<std::string> logs = take_logs("QACL");
      if (fits) {
        EXPECT_TRUE(logs.empty());
      } else {
        ASSERT_EQ(logs.size(), 1u);
        // The second number is the size of the array with its terminator, one more than the limit.
        // As len is also limit + 1 here, both are equal: applName gives "21 >= 21". The line goes
        // on with the text itself, so just its beginning is compared.
        const std::string head =
            q(std::string("PARSE_ATTRIBUTE_AS_STRING ") + c.attr + " failed: string is too large " +
              std::to_string(len) + " >= " + std::to_string(len) + " '");
        EXPECT_EQ(logs[0].compare(0, head.size(), head), 0) << logs[0];
      }
    }
  }
}

// ---- what the readers make of the site's values ----

TEST(QaclMessaging, ReadersOfAnswersAndEvents) {
  struct Case {
    const char* doc;
    bool ok;
    // Looks at the structure after reading, also where the read has failed, since the other
    // attributes have to be there all the same.
    std::function<void(Read&)> check;
    // The one expected line without its prefix; null means that nothing may be logged. A line does
    // not imply a failure: a second msg is reported while the result stays true.
    const char* log;
  } cases[] = {
      {R"(<SendMessageResp cvnId="9" errCode="EForbidden" errText="no" other="x"/>)", true,
       [](Read& r) {
         const auto& h = r.as<QaclSendMessageResponse_t>().common;
         EXPECT_EQ(h.errCode, QaclErrCodeType_t::EForbidden);
         EXPECT_STREQ(h.errText, "no");
         EXPECT_EQ(h.cvn_id, 0);
       },
       nullptr},
      {R"(<EventMessageProgress sendTime="-5" id="4294967295" toAddr="200" event="Busy"/>)", true,
       [](Read& r) {
         const auto& p = r.as<QaclMessageProgressEvent_t>();
         EXPECT_EQ(p.event, QaclMessageProgressType_t::Busy);
         // sendTime is signed and takes -5, while id is unsigned and takes the full 32 bits up to
         // 4294967295.
         EXPECT_EQ(p.sendTime, -5);
         EXPECT_EQ(p.id, 4294967295u);
         // Four attributes set the bits 0 to 3, which makes 0x0F. With event="busy" in a later
         // case the last one is missing and 0x07 remains.
         EXPECT_EQ(p.present[0], 0x0F);
       },
       nullptr},
      {R"(<EventMessageProgress event="Unknown"/>)", true,
       [](Read& r) {
         const auto& p = r.as<QaclMessageProgressEvent_t>();
         EXPECT_EQ(p.event, QaclMessageProgressType_t::Unknown);
         // "Unknown" is a name of its own in the table and counts as a value that was sent, unlike
         // a text that cannot be converted, which leaves the bit clear.
         EXPECT_EQ(p.present[0], 1u << QaclMessageProgressEvent_t::BIT_event);
       },
       nullptr},
      {R"(<EventMessageProgress sendTime="1" id="2" toAddr="3" event="busy"/>)", false,
       [](Read& r) { EXPECT_EQ(r.as<QaclMessageProgressEvent_t>().present[0], 0x07); },
       "PARSE_ATTRIBUTE_AS_ENUM event failed to convert 'busy'"},
      {R"(<EventMessageConfirmation confTime="60" confirmation="CompleteDone"/>)", true,
       [](Read& r) {
         const auto& c = r.as<QaclMessageConfirmationEvent_t>();
         // One name gives the same number as its bit in the confirm mask of a message, here 32 for
         // CompleteDone.
         EXPECT_EQ(static_cast<int>(c.confirmation), 32);
         EXPECT_EQ(c.confTime, 60);
       },
       nullptr},
      {R"(<EventMessageConfirmation id="1" confirmation="ReadYes OrderOk"/>)", false,
       [](Read& r) {
         const auto& c = r.as<QaclMessageConfirmationEvent_t>();
         // The attribute takes one name, so two names in one text are refused rather than combined
         // as the confirm elements are. The id is still read.
         EXPECT_FALSE(
             Qacl::is_present(c.present, QaclMessageConfirmationEvent_t::BIT_confirmation));
         EXPECT_EQ(c.id, 1u);
       },
       "PARSE_ATTRIBUTE_AS_ENUM confirmation failed to convert 'ReadYes OrderOk'"},
      {R"(<EventMessageQueueEmpty cvnId="77" ppn="12"/>)", true,
       [](Read& r) {
         const auto& e = r.as<QaclMessageQueueEmptyEvent_t>();
         EXPECT_EQ(e.common.cvn_id, 0);  // the session's, filled by the receive path
         EXPECT_EQ(e.ppn, 12u);
       },
       nullptr},
      {R"(<EventMessageSend alwaysIndirect="1"><msg id="1"/><msg id="2"/></EventMessageSend>)",
       true,
       [](Read& r) {
         const auto& e = r.as<QaclMessageSendEvent_t>();
         // The first msg is the one that counts; the second, with id 2, is reported and ignored.
         EXPECT_EQ(e.msg.id, 1u);
         EXPECT_EQ(e.alwaysIndirect, 1);
       },
       "PARSE_ELEMENT Parent node EventMessageSend has too many children msg - 2 > 1"},
      {R"(<CreateApplicationDataChannelResp channelId="4" connected="yes" subscribed="true"/>)",
       false,
       [](Read& r) {
         const auto& c = r.as<QaclCreateApplicationDataChannelResponse_t>();
         EXPECT_EQ(c.channelId, 4);
         EXPECT_EQ(c.connected, 0);
         EXPECT_EQ(c.subscribed, 1);
         // channelId is bit 0 and subscribed is bit 2, giving 0x05; bit 1 of connected is missing
         // because "yes" is no boolean. "true" is taken for subscribed just as "1" is for deleted
         // further down.
         EXPECT_EQ(c.present[0], 0x05);
       },
       "PARSE_ATTRIBUTE_AS_BOOL connected failed to convert 'yes'"},
      {R"(<EventApplicationDataChannelCnf channelId="4" deleted="1"/>)", true,
       [](Read& r) { EXPECT_EQ(r.as<QaclApplicationDataChannelCnfEvent_t>().present[0], 0x09); },
       nullptr},
      {R"(<EventConferenceRoomCnf deleted="true"/>)", true,
       [](Read& r) {
         const auto& e = r.as<QaclConferenceRoomCnfEvent_t>();
         EXPECT_EQ(e.deleted, 1);
         // The event may come with no room element at all; then deleted is the single bit set.
         EXPECT_EQ(e.present[0], 1u << QaclConferenceRoomCnfEvent_t::BIT_deleted);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    take_logs();
    Read r = read_doc(c.doc);
    EXPECT_EQ(r.ok, c.ok);
    c.check(r);
    std::vector<std::string> want;
    // The list stays empty for a null log, so one comparison covers both the expected line and the
    // expected silence.
    if (c.log) want.push_back(q(c.log));
    EXPECT_EQ(take_logs("QACL"), want);
  }
}

// ---- conference rooms ----

TEST(QaclConferenceRooms, RoomWritingAndTheEncipheredPassword) {
  // The key has to be in place before a room with a password is written or read, as sipPw is
  // enciphered on the way out and deciphered on the way in.
  qacl_test::install_test_key();
  auto req = zeroed<QaclCreateConferenceRoomRequest_t>();
  request_head(req.common, QACL_CREATECONFERENCEROOM_REQ, 5);
  Qacl::set_present(req.present, 0);
  req.room.id = 7;
  Qacl::set_present(req.room.present, QaclConferenceRoomType_t::BIT_id);
  EXPECT_EQ(request_text(req, 2),
            "<CreateConferenceRoom cvnId=\"5\" seq=\"2\">\n\t<room id=\"7\" />\n"
            "</CreateConferenceRoom>\n");

  auto get = zeroed<QaclGetConferenceRoomRequest_t>();
  request_head(get.common, QACL_GETCONFERENCEROOM_REQ, 5);
  // The bits decide what is written, not the values: maxRecords is 10 without its bit and stays
  // out, while id has its bit and is written as 0.
  get.maxRecords = 10;
  Qacl::set_present(get.present, QaclGetConferenceRoomRequest_t::BIT_id);
  EXPECT_EQ(request_text(get, 3), "<GetConferenceRoom cvnId=\"5\" id=\"0\" seq=\"3\" />\n");

  // The password travels enciphered and comes back as it was; a text that cannot be
  // deciphered leaves it out and fails the whole answer, its other fields read.
  strcpy(req.room.sipPw, "s3cr&t<pw>");
  strcpy(req.room.name, "Lobby");
  set_bits(req.room.present,
           {QaclConferenceRoomType_t::BIT_sipPw, QaclConferenceRoomType_t::BIT_name});
  const std::string text = request_text(req, 4);
  // Searches for the part before the "&", so that a password sent as plain text would be found in
  // spite of XML escaping.
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  // The parser undoes any escaping, so this is the enciphered text itself, ready to be put into
  // other documents.
  const std::string wire_pw = doc.first_child().child("room").attribute("sipPw").value();
  ASSERT_FALSE(wire_pw.empty());
  for (const char* tag :
       {"CreateConferenceRoomResp", "SetConferenceRoomResp", "EventConferenceRoomCnf"}) {
    SCOPED_TRACE(tag);
    for (bool good : {true, false}) {
      // The damaged text keeps its length: the first four characters become "!AAA" and the rest
      // stays as it was sent.
      std::string pw = good ? wire_pw : "AAAA" + wire_pw.substr(4);
      if (!good) pw[0] = '!';
      take_logs();
      Read r = read_doc(std::string("<") + tag + "><room id=\"7\" name=\"Lobby\" sipPw=\"" + pw +
                        "\"/></" + tag + ">");
      EXPECT_EQ(r.ok, good);
      // The two answers are signals and share one offset, so this relies on the Set answer having
      // its room at the same place as the Create answer. The event has an offset of its own.
      const auto& room = *reinterpret_cast<const QaclConferenceRoomType_t*>(
          r.bytes() + (r.ev ? offsetof(QaclConferenceRoomCnfEvent_t, room)
                            : offsetof(QaclCreateConferenceRoomResponse_t, room)));
      EXPECT_STREQ(room.name, "Lobby");
      // After a failed decryption the bit is clear and the field empty, so no half-deciphered text
      // is left behind. The name shows that the rest of the room was read.
      EXPECT_EQ(Qacl::is_present(room.present, QaclConferenceRoomType_t::BIT_sipPw), good);
      EXPECT_STREQ(room.sipPw, good ? "s3cr&t<pw>" : "");
      std::vector<std::string> logs = take_logs("QACL");
      if (good) {
        EXPECT_TRUE(logs.empty());
      } else {
        ASSERT_FALSE(logs.empty());  // the cipher's own line, then the reader's
        // The text quoted is the enciphered one as received, never the password.
        EXPECT_EQ(logs.back(),
                  q("PARSE_ATTRIBUTE_AS_PASSWORD sipPw failed to decrypt '" + pw + "'"));
      }
    }
  }
}

TEST(QaclConferenceRooms, RoomListHoldsTwenty) {
  std::string doc = "<GetConferenceRoomResp>";
  // The ids run from 100 to 124, five rooms more than the array holds.
  for (int i = 0; i < 25; ++i) doc += "<room id=\"" + std::to_string(100 + i) + "\"/>";
  doc += "</GetConferenceRoomResp>";
  take_logs();
  Read r = read_doc(doc);
  EXPECT_TRUE(r.ok);
  auto& resp = r.as<QaclGetConferenceRoomResponse_t>();
  // The first twenty are kept in document order, ids 100 to 119. Surplus rooms are logged but do
  // not fail the read, so a caller cannot tell from the result that the list was cut.
  ASSERT_EQ(resp.room_count, 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(resp.room[i].id, 100 + i);
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("PARSE_ELEMENTS Parent node GetConferenceRoomResp has too many children room - "
                  "25 > 20")}));

  // A count beyond the capacity is treated more strictly when writing: the call fails and no room
  // is written, not even the twenty valid ones, since going by the count would read past the
  // array. The carrier element stays in the document.
  resp.room_count = 21;
  pugi::xml_document out;
  EXPECT_FALSE(Qacl::convert_to_xml(out, resp));
  EXPECT_EQ(wire_text(out.first_child()), "<GetConferenceRoomResp cvnId=\"0\" />\n");
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("WRITE_ELEMENTS room failed: size is bigger than capacity 21 > 20")}));
}

}  // namespace
