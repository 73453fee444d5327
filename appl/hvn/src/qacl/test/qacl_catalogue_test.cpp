// The catalogue of the 178 message types, the consistency of every field description,
// the round trip of every row through its proxy, and the proxy registries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"
#include "spy.h"

namespace {

using qacl_test::reverse_attributes;
using qacl_test::take_logs;

// Walks the message catalogue row by row and holds it to its rules from several sides: names and
// numbers, field descriptions, the trip through XML and back, and the registries that hold the
// proxies. A row's number decides its kind, and the kind decides which head, registry and from_xml
// overload the helpers use. round_trip fills a structure, prints it as text, parses that text and
// has read_back rebuild the bytes twice, the second time with the attributes reversed. Captured
// log lines are shared between the steps, so a test drains them with take_logs() before the step
// whose lines it compares.
std::string q(const std::string& text) { return "QACL:                          " + text; }

// toupper takes an int that must be an unsigned char value or EOF, hence the inner cast; a plain
// negative char would be undefined behaviour.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Goes by the range bounds alone and looks nothing up, so a number below the request range also
// counts as a request; callers pass numbers taken from catalogue rows.
Qacl::HeadKind kind_of(SIGSELECT signo) {
  return signo < QACL_SIGNAL_RES_FIRST   ? Qacl::HeadKind::Request
         : signo < QACL_SIGNAL_EVT_FIRST ? Qacl::HeadKind::Response
                                         : Qacl::HeadKind::Event;
}

// The tag is the source of the other names: from "Ping" the test derives QACL_PING_REQ and
// QaclPingRequest_t and compares them with what the row and its description hold.
TEST(QaclCatalogue, EveryRowFollowsTheNamingRules) {
  std::set<std::string> tags;
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    SCOPED_TRACE(r.tag);
    // Rows are dense and in number order, so the index gives the number. The next check compares
    // addresses: the lookup must return this very row, not an equal one.
    EXPECT_EQ(r.signo, QACL_SIGNAL_REQ_FIRST + i);
    EXPECT_EQ(Qacl::catalogue_row(r.signo), &r);
    EXPECT_STREQ(Qacl::signo_to_string(r.signo), r.signal_name);
    // insert reports false for a tag already in the set. Tags must be unique because the answer
    // registry is keyed by them.
    EXPECT_TRUE(tags.insert(r.tag).second);
    EXPECT_STREQ(r.desc->tag, r.tag);
    std::string tag = r.tag, type = r.desc->type_name, name = r.signal_name;
    switch (kind_of(r.signo)) {
      case Qacl::HeadKind::Request:
        EXPECT_EQ(name, "QACL_" + upper(tag) + "_REQ");
        EXPECT_EQ(type, "Qacl" + tag + "Request_t");
        EXPECT_EQ(r.desc->head, &Qacl::Described<QaclRequestCommon_t>::desc);
        break;
      case Qacl::HeadKind::Response: {
        // A response has no name of its own: it is checked against the request a fixed distance
        // below it. OpenResp leads back to Open, which gives QACL_OPEN_RES and QaclOpenResponse_t.
        const Qacl::CatalogueRow& req = *Qacl::catalogue_row(r.signo - QACL_REQ_TO_RES);
        EXPECT_EQ(tag, std::string(req.tag) + "Resp");
        EXPECT_EQ(name, "QACL_" + upper(req.tag) + "_RES");
        EXPECT_EQ(type, "Qacl" + std::string(req.tag) + "Response_t");
        EXPECT_EQ(r.desc->head, &Qacl::Described<QaclResponseCommon_t>::desc);
        break;
      }
      default:
        // rfind with position 0 can match at the start alone, so this is a prefix test. It is an
        // ASSERT because the lines below cut five characters off: "EventEventFromHVN" becomes
        // "EventFromHVN" and then QACL_EVENTFROMHVN_EVT.
        ASSERT_EQ(tag.rfind("Event", 0), 0u);
        EXPECT_EQ(name, "QACL_" + upper(tag.substr(5)) + "_EVT");
        EXPECT_EQ(type, "Qacl" + tag.substr(5) + "Event_t");
        EXPECT_EQ(r.desc->head, &Qacl::Described<QaclEventCommon_t>::desc);
        break;
    }
  }
  EXPECT_EQ(tags.size(), 178u);
  // One below the first number and the last event bound itself both find nothing, so the upper
  // bound is exclusive.
  EXPECT_EQ(Qacl::catalogue_row(QACL_SIGNAL_REQ_FIRST - 1), nullptr);
  EXPECT_EQ(Qacl::catalogue_row(QACL_SIGNAL_EVT_LAST), nullptr);
  EXPECT_STREQ(Qacl::catalogue_row(QACL_OPEN_RES)->tag, "OpenResp");
  EXPECT_STREQ(Qacl::catalogue_row(QACL_SETSYSTEMUPDATETRIGGER_RES)->tag,
               "SetSystemUpdateTriggerResp");
  EXPECT_STREQ(Qacl::catalogue_row(QACL_EVENTFROMHVN_EVT)->tag, "EventEventFromHVN");
  // A literal number pins the protocol value; comparing constants with each other would still pass
  // if the whole numbering shifted.
  EXPECT_EQ(QACL_SETSYSTEMUPDATETRIGGER_RES, 1656);
  EXPECT_GE(Qacl::kLargestResponseSize, sizeof(QaclOpenResponse_t));
}

// Rules every description must keep, so that a wrong row fails here and not on a site:
// members inside the structure and apart from each other, presence bits inside the
// presence bytes and rising in field order, one presence per field, read orders that
// name every field once, and nested records checked the same way.
void check_desc(const Qacl::StructDesc& d, const std::string& where, std::set<const void*>& seen) {
  // Descriptions are remembered by address, so one shared by many rows, such as a head, is checked
  // once, under the path that reached it first. This also ends the recursion if a record leads
  // back to itself.
  if (!seen.insert(&d).second) return;
  SCOPED_TRACE(where);
  // Byte ranges as start and exclusive end, for members, array counts and four-byte presences.
  // Bytes holding presence bits are left out, because several fields share one.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  std::set<std::pair<int32_t, uint8_t>> presences;
  // Starts below zero so that bit 0 is accepted for the first field.
  int last_bit = -1;
  for (uint16_t i = 0; i < d.count; ++i) {
    const Qacl::Field& f = d.fields[i];
    SCOPED_TRACE(f.name);
    ASSERT_NE(f.name, nullptr);
    EXPECT_NE(f.name[0], '\0');
    // A constant has its name checked and nothing else: it adds neither a byte range nor a
    // presence.
    if (f.form == Qacl::Form::ConstInt) continue;
    EXPECT_LE(f.offset + f.size, d.size);
    spans.push_back({f.offset, f.offset + f.size});
    // An array takes two places: room for its full capacity, whatever the count says, and a
    // four-byte count that may lie elsewhere in the structure. Both enter the overlap check.
    if (f.form == Qacl::Form::Array) {
      EXPECT_EQ(f.size, f.capacity * f.record->size);
      EXPECT_LE(f.count_offset + 4, d.size);
      spans.push_back({f.count_offset, f.count_offset + 4});
    }
    if (f.form == Qacl::Form::Enum || f.form == Qacl::Form::BitMask) {
      EXPECT_NE(f.table, nullptr);
    }
    // A negative offset means the field has no presence. Otherwise a non-zero mask selects one bit
    // of one byte, and a zero mask means the presence takes four bytes of its own.
    if (f.pres.offset >= 0) {
      EXPECT_LE(static_cast<uint32_t>(f.pres.offset) + (f.pres.mask ? 1 : 4), d.size);
      EXPECT_TRUE(presences.insert({f.pres.offset, f.pres.mask}).second) << "shared presence";
      if (f.pres.mask) {
        // The mask must agree with the running bit number: bit 10 is bit 2 of its byte, so its
        // mask is 4.
        EXPECT_EQ(f.pres.mask, 1u << (f.pres.bit % 8));
        EXPECT_GT(f.pres.bit, last_bit) << "presence bits rise in field order";
        last_bit = f.pres.bit;
      } else {
        spans.push_back(
            {static_cast<uint32_t>(f.pres.offset), static_cast<uint32_t>(f.pres.offset) + 4});
      }
    } else {
      EXPECT_TRUE(f.form == Qacl::Form::Array || f.form == Qacl::Form::Custom ||
                  (f.flags & Qacl::kWriteOnly))
          << "only arrays, exceptions and write-only fields are always present";
    }
    if (f.record) check_desc(*f.record, where + "." + f.name, seen);
  }
  // Once sorted by start, comparing neighbours is enough. Ranges 0 to 4 and 4 to 8 pass, since an
  // end may equal the next start; 0 to 8 followed by 4 to 6 fails.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    EXPECT_LE(spans[i - 1].second, spans[i].first) << "members overlap at " << spans[i].first;
  // A set as large as the count has no duplicates, and a largest value below the count then makes
  // it a permutation. For three fields 2, 0, 1 passes, while 0, 1, 1 and 0, 1, 3 fail.
  if (d.read_order) {
    std::set<uint16_t> order(d.read_order, d.read_order + d.count);
    EXPECT_EQ(order.size(), d.count);
    EXPECT_LT(*order.rbegin(), d.count);
  }
  if (d.head) check_desc(*d.head, where + " head", seen);
}

TEST(QaclCatalogue, EveryDescriptionIsConsistent) {
  // Shared by all rows, so that common heads and nested records are visited once in the whole run.
  std::set<const void*> seen;
  size_t complete = 0;
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    check_desc(*r.desc, r.tag, seen);
    if (r.desc->complete) ++complete;
  }
  // Placeholders convert their head alone until their rows are written.
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::StructDesc& d = *Qacl::catalogue()[i].desc;
    if (!d.complete) {
      EXPECT_EQ(d.count, 0u) << d.type_name;
    }
  }
  // A lower limit rather than an exact number, so completing further rows does not break the test.
  EXPECT_GE(complete, 43u);
}

// Writes one structure through its row's proxy, reads the text back through the proxy
// the QACL task would use, and compares.
struct RoundTrip {
  std::string text;
  // Empty when both reads gave the expected bytes; otherwise it describes the first mismatch
  // found, and later checks do not replace it.
  std::string difference;
  // read keeps its false when the printed text does not parse, because no reader runs then.
  bool wrote = false, read = false;
};

// Any non-zero pattern would serve: a byte the reader forgot to clear stays visible, whereas in a
// zeroed buffer it would look as if it had been cleared.
constexpr uint8_t kLeftOver = 0xA5;

// A structure read back as the QACL task reads it, with the head fields that do not travel
// taken from what was written, and the array room a reader leaves as it was cleared.
struct Read {
  // Points into whichever of the two owners below is filled and does not own the bytes itself, so
  // it is valid as long as this Read lives.
  uint8_t* bytes = nullptr;
  bool ok = false;
  std::unique_ptr<QaclEventSig_t> event;
  std::unique_ptr<void, DossSignalDeleter> signal;
};
// Events are read into a buffer the caller provides, requests and responses into a signal that
// from_xml allocates. Both end up behind the same byte pointer, so round_trip can compare them
// alike.
Read read_back(const Qacl::CatalogueRow& r, const Qacl::XMLProxyBase* proxy, const uint8_t* in,
               const pugi::xml_node& elem) {
  Read out;
  const Qacl::HeadKind kind = kind_of(r.signo);
  if (kind == Qacl::HeadKind::Event) {
    // The buffer holds whatever the last event left: the reader clears what it reads.
    out.event = std::make_unique<QaclEventSig_t>();
    // Filled with the pattern before the read, so the later comparison also proves that the reader
    // clears fields it does not find.
    memset(out.event.get(), kLeftOver, sizeof *out.event);
    out.event->common.cvn_id = reinterpret_cast<const QaclEventCommon_t*>(in)->cvn_id;
    out.ok = proxy->from_xml(*out.event, elem);
    out.bytes = reinterpret_cast<uint8_t*>(out.event.get());
  } else {
    // from_xml insists on a null pointer here and hands back a signal even when reading fails, so
    // ownership is taken without looking at the result.
    void* sig = nullptr;
    out.ok = proxy->from_xml(sig, elem);
    out.signal.reset(sig);
    out.bytes = static_cast<uint8_t*>(sig);
    // These fields are not in the text, so they are copied after the read: the whole header for a
    // request, the cvn_id alone for a response.
    if (kind == Qacl::HeadKind::Request)
      memcpy(out.bytes, in, sizeof(QaclRequestHeader_t));
    else
      reinterpret_cast<QaclResponseCommon_t*>(out.bytes)->cvn_id =
          reinterpret_cast<const QaclResponseCommon_t*>(in)->cvn_id;
  }
  // Readers leave array entries beyond the count untouched; without this step the filler bytes
  // there would show up in round_trip's memcmp over the whole structure.
  Qacl::clear_unread(*r.desc, out.bytes);
  return out;
}

// Compares the sample with a first read, then that first read with a second one made from reversed
// attributes. The sample signal belongs to this function and is freed on both ways out.
RoundTrip round_trip(const Qacl::CatalogueRow& r, uint64_t seed, bool full) {
  RoundTrip out;
  const size_t size = r.desc->size;
  auto* in = static_cast<uint8_t*>(dossAllocSignalInit(size, r.signo, 0));
  Qacl::fill_sample(*r.desc, in, seed, full);
  Qacl::HeadKind kind = kind_of(r.signo);
  // The head fields that never travel: the sender's or the session's.
  if (kind == Qacl::HeadKind::Request) {
    // Gives a value from 1 to 500, never 0: a seed of 3007 leaves 7 and yields 8.
    reinterpret_cast<QaclRequestCommon_t*>(in)->header.cvn_id =
        1 + static_cast<int32_t>(seed % 500);
  } else {
    // Responses are set through the event head as well, which relies on cvn_id having the same
    // offset in both heads.
    reinterpret_cast<QaclEventCommon_t*>(in)->cvn_id = 1 + static_cast<int32_t>(seed % 500);
  }
  // Requests are found by number, answers and events by tag. A row without a proxy makes at()
  // throw instead of returning null.
  const Qacl::XMLProxyBase* proxy = kind == Qacl::HeadKind::Request
                                        ? Qacl::get_signo_to_proxy().at(r.signo)
                                        : Qacl::get_tag_to_proxy().at(r.tag);
  pugi::xml_document doc;
  out.wrote = proxy->to_xml(doc, in);
  // The text is printed and parsed again rather than read from the first document, so escaping and
  // character handling are part of the trip.
  Qacl::print_xml(doc.first_child(), out.text);
  pugi::xml_document back;
  if (!back.load_string(out.text.c_str())) {
    out.difference = "printed text does not parse";
    dossFreeSignal(in);
    return out;
  }
  Read got = read_back(r, proxy, in, back.first_child());
  out.read = got.ok;
  // Covers every byte of the structure, including bytes no field describes. first_difference
  // reports by field, so an empty result here means that the mismatch lies outside the described
  // fields.
  if (memcmp(in, got.bytes, size) != 0) {
    out.difference = Qacl::first_difference(*r.desc, in, got.bytes);
    if (out.difference.empty()) out.difference = "bytes outside the described fields";
  }
  // Attributes are found by name in any order, the writer's or another.
  reverse_attributes(back.first_child());
  // Compared with the first read instead of the sample, so a failure here can come from nothing
  // but the attribute order.
  Read again = read_back(r, proxy, in, back.first_child());
  if (out.difference.empty() && memcmp(again.bytes, got.bytes, size) != 0)
    out.difference = "read in another attribute order: " +
                     Qacl::first_difference(*r.desc, got.bytes, again.bytes);
  dossFreeSignal(in);
  return out;
}

TEST(QaclCatalogue, EveryRowRoundTripsAndEveryDocumentIsWellFormed) {
  // Enciphered attributes need the key; without it the writer leaves them out and the trip would
  // lose them.
  qacl_test::install_test_key();
  const std::string dir = qacl_test::temp_dir() + "/written";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::string files, all_texts;
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    for (uint64_t seed = 0; seed < 6; ++seed) {
      bool full = seed == 0;
      SCOPED_TRACE(std::string(r.tag) + (full ? " full" : " seed " + std::to_string(seed)));
      // Row numbers stay below 1000, so each row and seed pair gets its own sample: row 5 with
      // seed 2 uses 2005. Seed 0 is the one that asks for a full sample.
      RoundTrip rt = round_trip(r, seed * 1000 + i, full);
      EXPECT_TRUE(rt.wrote);
      EXPECT_TRUE(rt.read);
      EXPECT_EQ(rt.difference, "") << rt.text;
      std::string path = dir + "/" + r.tag + "_" + std::to_string(seed) + ".xml";
      std::ofstream(path) << rt.text;
      files += " '" + path + "'";
      all_texts += rt.text;
    }
  }
  // Covers all the trips above: converting good samples must not log a single QACL line.
  EXPECT_TRUE(take_logs("QACL").empty());
  // The samples hold the edge characters XML allows, so the check below sees them: TAB, LF
  // and CR (escaped in attributes), DEL, and the ends of the ranges of wider characters.
  for (const char* edge :
       {"&#09;", "&#10;", "&#13;", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF",
        "\xEE\x80\x80", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_NE(all_texts.find(edge), std::string::npos) << "no sample holds " << edge;
  // xmllint accepts every document written.
  std::string cmd = "xmllint --noout" + files + " 2>&1";
  // Error output is merged into the pipe, so complaints holds what xmllint says. It is read to the
  // end before pclose collects the exit status.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string complaints;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) complaints += buf;
  EXPECT_EQ(pclose(p), 0) << complaints;
  // Checked besides the exit status, so that a warning which leaves the status at 0 also fails.
  EXPECT_EQ(complaints, "");
}

// Expects the entries beyond the count of every array of the structure and of its
// children to hold what the buffer held before; returns the arrays seen.
size_t expect_room_left(const Qacl::StructDesc& d, const uint8_t* got) {
  size_t arrays = 0;
  for (uint16_t k = 0; k < d.count; ++k) {
    const Qacl::Field& f = d.fields[k];
    SCOPED_TRACE(f.name);
    // A child's offsets count from its own start, so the base moves by the child's offset. Array
    // entries are not entered, so arrays nested inside them are not looked at.
    if (f.form == Qacl::Form::Child) arrays += expect_room_left(*f.record, got + f.offset);
    if (f.form != Qacl::Form::Array) continue;
    uint32_t count = 0;
    memcpy(&count, got + f.count_offset, sizeof count);
    EXPECT_LE(count, f.capacity);
    // The check above does not stop the function; going on with a count too large would make the
    // subtraction below meaningless and run past the structure.
    if (count > f.capacity) continue;
    // With room for 4 entries of 10 bytes and a count of 1, the room starts 10 bytes into the
    // array and all 30 remaining bytes must still hold the filler.
    const uint8_t* room = got + f.offset + count * f.record->size;
    const size_t bytes = (f.capacity - count) * f.record->size;
    EXPECT_EQ(std::count(room, room + bytes, kLeftOver), static_cast<long>(bytes));
    ++arrays;
  }
  return arrays;
}

// An event is read into the caller's buffer in place: the entries of its arrays beyond the
// count are left as the buffer held them (the largest events are mostly array room), while
// every other byte is cleared or read (the round trip above reads over a filled buffer).
TEST(QaclCatalogue, EventReadersLeaveTheUnusedArrayRoomAsItWas) {
  size_t arrays = 0;
  for (size_t i = 0; i < Qacl::kCatalogueSize; ++i) {
    const Qacl::CatalogueRow& r = Qacl::catalogue()[i];
    if (kind_of(r.signo) != Qacl::HeadKind::Event) continue;
    SCOPED_TRACE(r.tag);
    std::vector<uint8_t> in(r.desc->size, 0);
    // This buffer is plain memory and no allocated signal, so the signal number is put at its
    // front by hand.
    memcpy(in.data(), &r.signo, sizeof r.signo);
    Qacl::fill_sample(*r.desc, in.data(), i, false);
    pugi::xml_document doc;
    (void)Qacl::write_struct(doc, *r.desc, in.data());
    auto ev = std::make_unique<QaclEventSig_t>();
    memset(ev.get(), kLeftOver, sizeof *ev);
    (void)Qacl::get_tag_to_proxy().at(r.tag)->from_xml(*ev, doc.first_child());
    arrays += expect_room_left(*r.desc, reinterpret_cast<const uint8_t*>(ev.get()));
  }
  // Guards against passing without having looked at an array.
  EXPECT_GE(arrays, 4u);  // the certificate lists of the URL records, at least
  take_logs();
}

// ---- proxies and registries ----

TEST(QaclProxies, RegistriesHoldTheirRanges) {
  const Qacl::SignoRegistry& req = Qacl::get_signo_to_proxy();
  const Qacl::TagRegistry& ans = Qacl::get_tag_to_proxy();
  // Together 178, one proxy for each catalogue row.
  ASSERT_EQ(req.size(), 59u);
  ASSERT_EQ(ans.size(), 119u);
  for (const auto& [signo, p] : req) {
    EXPECT_EQ(p->get_signo(), signo);
    EXPECT_STREQ(p->get_tag(), Qacl::catalogue_row(signo)->tag);
    EXPECT_STREQ(p->get_signal_name(), Qacl::signo_to_string(signo));
  }
  for (const auto& [tag, p] : ans) {
    EXPECT_EQ(tag, p->get_tag());
    EXPECT_GE(p->get_signo(), static_cast<SIGSELECT>(QACL_SIGNAL_RES_FIRST));
  }
  EXPECT_EQ(ans.count("GetPPDevByIPEIResp"), 1u);
  // Tags are matched with their exact case.
  EXPECT_EQ(ans.count("getppdevbyipeiresp"), 0u);
  EXPECT_EQ(ans.count("Ping"), 0u);  // a request tag from a site finds nothing
  EXPECT_EQ(ans.count("EventEventFromHVN"), 1u);
}

TEST(QaclProxies, InitLogsItsLinesAndASecondCallKeepsTheSameProxies) {
  qacl_test::QaclLevel level(SPY_FUNC);
  // Held from before the second call; the last check compares addresses, so proxies rebuilt with
  // equal content would not pass.
  const Qacl::XMLProxyBase* ping = Qacl::get_signo_to_proxy().at(QACL_PING_REQ);
  take_logs();
  EXPECT_TRUE(Qacl::init_proxies());
  EXPECT_EQ(take_logs("QACL"), (std::vector<std::string>{
                                   q("Qacl::init_proxies()"),
                                   q("Qacl::check_proxy(QACL_SIGNAL_REQ_FIRST)"),
                                   q("Qacl::check_proxy(QACL_SIGNAL_RES_FIRST)"),
                                   q("Qacl::check_proxy(QACL_SIGNAL_EVT_FIRST)"),
                               }));
  EXPECT_EQ(Qacl::get_signo_to_proxy().size(), 59u);
  EXPECT_EQ(Qacl::get_tag_to_proxy().size(), 119u);
  EXPECT_EQ(Qacl::get_signo_to_proxy().at(QACL_PING_REQ), ping);
}

TEST(QaclProxies, CheckNamesEveryMissingNumber) {
  Qacl::SignoRegistry answers;
  // check_proxy walks signal numbers while answers are keyed by tag, so a map by number is built
  // first. It copies pointers, and erasing from it leaves the real registry as it was.
  for (const auto& [tag, p] : Qacl::get_tag_to_proxy()) answers[p->get_signo()] = p;
  answers.erase(QACL_GETVERSIONS_RES);
  answers.erase(QACL_PING_RES);
  take_logs();
  EXPECT_TRUE(Qacl::check_proxy(Qacl::get_signo_to_proxy(), QACL_SIGNAL_REQ_FIRST,
                                QACL_SIGNAL_REQ_LAST, "QACL_SIGNAL_REQ_FIRST"));
  EXPECT_FALSE(Qacl::check_proxy(answers, QACL_SIGNAL_RES_FIRST, QACL_SIGNAL_RES_LAST,
                                 "QACL_SIGNAL_RES_FIRST"));
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("The proxy for QACL_GETVERSIONS_RES, QACL_SIGNAL_RES_FIRST + 2, is missing"),
                q("The proxy for QACL_PING_RES, QACL_SIGNAL_RES_FIRST + 5, is missing")}));
  // First equal to last is an empty range, in which nothing can be missing.
  EXPECT_TRUE(Qacl::check_proxy(answers, 10, 10, "EMPTY"));
}

// An unknown errCode makes the read return false, yet the signal comes back allocated, numbered
// and with the other fields read: errCode stays ENone and absent while protocolVersion is 53. The
// caller must therefore free the signal after a failure too.
TEST(QaclProxies, ReadingFailsButDeliversTheSignal) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<OpenResp errCode=\"ENope\" protocolVersion=\"53\"/>"));
  void* sig = nullptr;
  take_logs();
  EXPECT_FALSE(Qacl::get_tag_to_proxy().at("OpenResp")->from_xml(sig, doc.first_child()));
  ASSERT_NE(sig, nullptr);
  auto* r = static_cast<QaclOpenResponse_t*>(sig);
  EXPECT_EQ(r->common.signo, static_cast<SIGSELECT>(QACL_OPEN_RES));
  EXPECT_EQ(r->common.errCode, QaclErrCodeType_t::ENone);
  EXPECT_EQ(r->common.present, 0);
  EXPECT_EQ(r->protocolVersion, 53);
  EXPECT_EQ(dossSignalLength(sig), sizeof(QaclOpenResponse_t));
  dossFreeSignal(sig);
  take_logs();
}

TEST(QaclProxies, EventNumberIsSetBeforeAnyField) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<EventHVNControlState hvnControlState=\"bogus\"/>"));
  QaclEventSig_t ev;
  // Zeroed first, so the number found afterwards can come from nowhere but the reader.
  memset(&ev, 0, sizeof ev);
  EXPECT_FALSE(
      Qacl::get_tag_to_proxy().at("EventHVNControlState")->from_xml(ev, doc.first_child()));
  EXPECT_EQ(ev.common.signo, static_cast<SIGSELECT>(QACL_HVNCONTROLSTATE_EVT));
  EXPECT_FALSE(Qacl::is_present(ev.HVNControlState.present, 0));
  take_logs();
}

using QaclProxiesDeathTest = ::testing::Test;

TEST_F(QaclProxiesDeathTest, MisuseEndsTheProcess) {
  // In this style the child runs the test program afresh up to the statement instead of going on
  // from a bare fork, so the setup above is repeated in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Qacl::XMLProxyBase* ping = Qacl::get_signo_to_proxy().at(QACL_PING_REQ);
  const Qacl::XMLProxyBase* open_resp = Qacl::get_tag_to_proxy().at("OpenResp");
  pugi::xml_document doc;
  pugi::xml_node other = doc.append_child("PingResp");
  QaclPingRequest_t wrong{};
  // A ping structure carrying the number of another request: the proxy must go by the number in
  // the signal, since the pointer has no type.
  wrong.common.header.signo = QACL_CLOSE_REQ;
  // The fatal line goes to the console; the child shows it on its error output.
#define QACL_EXPECT_FATAL(stmt, text) \
  EXPECT_DEATH(                       \
      {                               \
        dup2(2, 1);                   \
        (void)(stmt);                 \
      },                              \
      "assertion failed: " text)
  QACL_EXPECT_FATAL(ping->to_xml(doc, nullptr), "sig != nullptr");
  QACL_EXPECT_FATAL(ping->to_xml(doc, &wrong),
                    "\\*static_cast<const SIGSELECT\\*>\\(sig\\) == get_signo\\(\\)");
  void* sig = &wrong;
  QACL_EXPECT_FATAL(open_resp->from_xml(sig, other), "sig == nullptr");
  // Back to null, so that the next two calls get past the pointer check and fail on the element's
  // name and on the empty node.
  sig = nullptr;
  QACL_EXPECT_FATAL(open_resp->from_xml(sig, other),
                    "strcmp\\(node.name\\(\\), get_tag\\(\\)\\) == 0");
  QACL_EXPECT_FATAL(open_resp->from_xml(sig, pugi::xml_node()), "!node.empty\\(\\)");
  pugi::xml_node resp = doc.append_child("OpenResp");
  static QaclEventSig_t ev;
  // The overload that fills an event buffer is refused by a response's proxy, even though the
  // element has the right name.
  QACL_EXPECT_FATAL(open_resp->from_xml(ev, resp), "get_signo\\(\\) >= QACL_SIGNAL_EVT_FIRST");
#undef QACL_EXPECT_FATAL
}

}  // namespace
