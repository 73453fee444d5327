// Field rows of the messages of text messages, routing, conference rooms and application data
// channels, in wire order, and the three encapsulation unions: the one true exception of this
// area, each a record of a single custom row that writes, reads and fills its member.
#include <cstring>
#include <iterator>
#include <type_traits>

#include "qacl_conversion.h"
#include "qacl_sample.h"
#include "spy.h"

// Converter texts begin with the same 25 blanks as the engine's.
#define QACL_MSG_LOG(fmt, ...) \
  SPY_LOG(::Qacl::log_key(), SPY_MINOR, "                         " fmt, ##__VA_ARGS__)

namespace {

// ---- records ----

using Msg = QaclMessageType_t;
// Each row has its own presence bit, so a field set to 0, false or an empty text is still told
// from one that was not given. confirm is the one list here: it is written as child elements,
// while the other rows become attributes of the start tag wherever they stand around it.
constexpr Qacl::Field kMessage[] = {
    QACL_ATTR(Msg, Long, sendTime, QACL_BIT(Msg, sendTime)),
    QACL_ATTR(Msg, Unsigned, id, QACL_BIT(Msg, id)),
    QACL_ATTR(Msg, Unsigned, ppn, QACL_BIT(Msg, ppn)),
    QACL_ATTR(Msg, String, fromAddr, QACL_BIT(Msg, fromAddr)),
    QACL_ATTR(Msg, String, fromName, QACL_BIT(Msg, fromName)),
    QACL_ATTR(Msg, String, toAddr, QACL_BIT(Msg, toAddr)),
    QACL_ATTR(Msg, String, toName, QACL_BIT(Msg, toName)),
    QACL_ATTR(Msg, String, callbackAddr, QACL_BIT(Msg, callbackAddr)),
    QACL_ATTR(Msg, String, callbackName, QACL_BIT(Msg, callbackName)),
    QACL_ATTR(Msg, Bool, autoCallback, QACL_BIT(Msg, autoCallback)),
    QACL_ATTR(Msg, Enum, priority, QACL_BIT(Msg, priority)),
    QACL_ATTR(Msg, Enum, folder, QACL_BIT(Msg, folder)),
    QACL_ATTR(Msg, Bool, noReply, QACL_BIT(Msg, noReply)),
    QACL_ATTR(Msg, Bool, autoDelete, QACL_BIT(Msg, autoDelete)),
    QACL_ATTR(Msg, Bool, popUp, QACL_BIT(Msg, popUp)),
    QACL_ATTR(Msg, Enum, encoding, QACL_BIT(Msg, encoding)),
    QACL_ATTR(Msg, Enum, contentType, QACL_BIT(Msg, contentType)),
    QACL_MASK(Msg, confirm, QaclMessageConfirmationType_t, QACL_BIT(Msg, confirm)),
    QACL_ATTR(Msg, String, content, QACL_BIT(Msg, content)),
    QACL_ATTR(Msg, Enum, melody, QACL_BIT(Msg, melody)),
    QACL_ATTR(Msg, String, explicitToneSelection, QACL_BIT(Msg, explicitToneSelection)),
    QACL_ATTR(Msg, Int, signallingVolume, QACL_BIT(Msg, signallingVolume)),
    QACL_ATTR(Msg, Bool, increasingVolume, QACL_BIT(Msg, increasingVolume)),
    QACL_ATTR(Msg, Bool, vibraCall, QACL_BIT(Msg, vibraCall)),
    QACL_ATTR(Msg, Bool, discCallOnRecv, QACL_BIT(Msg, discCallOnRecv)),
    QACL_ATTR(Msg, Bool, noInbandSignalling, QACL_BIT(Msg, noInbandSignalling)),
    QACL_ATTR(Msg, Bool, ringerTone, QACL_BIT(Msg, ringerTone)),
    QACL_ATTR(Msg, Short, textColourR, QACL_BIT(Msg, textColourR)),
    QACL_ATTR(Msg, Short, textColourG, QACL_BIT(Msg, textColourG)),
    QACL_ATTR(Msg, Short, textColourB, QACL_BIT(Msg, textColourB)),
    QACL_ATTR(Msg, Short, bgColourR, QACL_BIT(Msg, bgColourR)),
    QACL_ATTR(Msg, Short, bgColourG, QACL_BIT(Msg, bgColourG)),
    QACL_ATTR(Msg, Short, bgColourB, QACL_BIT(Msg, bgColourB)),
};

using Room = QaclConferenceRoomType_t;
// The one room record behind the requests, responses and the event below, so a row added here
// shows up in all of them. sipPw has the password form instead of the string form, which is why
// the record's registration also sets a password buffer size.
constexpr Qacl::Field kRoom[] = {
    QACL_ATTR(Room, Int, id, QACL_BIT(Room, id)),
    QACL_ATTR(Room, Int, idSec, QACL_BIT(Room, idSec)),
    QACL_ATTR(Room, String, name, QACL_BIT(Room, name)),
    QACL_ATTR(Room, String, conferenceId, QACL_BIT(Room, conferenceId)),
    QACL_ATTR(Room, String, sipAuthId, QACL_BIT(Room, sipAuthId)),
    QACL_ATTR(Room, Password, sipPw, QACL_BIT(Room, sipPw)),
    QACL_ATTR(Room, Int, fixedSipPort, QACL_BIT(Room, fixedSipPort)),
    QACL_ATTR(Room, Long, timeStamp, QACL_BIT(Room, timeStamp)),
};

// ---- text messages ----

using Send = QaclSendMessageRequest_t;
// alwaysIndirect stands after msg but is still written in the start tag, because the writer takes
// attributes and child elements from separate lists.
constexpr Qacl::Field kSendMessage[] = {
    QACL_CHILD(Send, msg, QACL_BIT(Send, msg)),
    QACL_ATTR(Send, Bool, alwaysIndirect, QACL_BIT(Send, alwaysIndirect)),
};
using SendE = QaclMessageSendEvent_t;
// The same two rows as the request's, in a table of their own: offsets and presence bits are taken
// from the structure named in each row, and nothing ties the layouts of the two types together.
constexpr Qacl::Field kMessageSendEvt[] = {
    QACL_CHILD(SendE, msg, QACL_BIT(SendE, msg)),
    QACL_ATTR(SendE, Bool, alwaysIndirect, QACL_BIT(SendE, alwaysIndirect)),
};

using Del = QaclDeleteMessageRequest_t;
// A message is named by its send time, id and destination. The rows are built from the delete
// request's offsets and serve the cancel request as well.
constexpr Qacl::Field kWithdrawMessage[] = {
    QACL_ATTR(Del, Long, sendTime, QACL_BIT(Del, sendTime)),
    QACL_ATTR(Del, Unsigned, id, QACL_BIT(Del, id)),
    QACL_ATTR(Del, String, toAddr, QACL_BIT(Del, toAddr)),
};
using Cancel = QaclCancelMessageRequest_t;
// Applying these rows to a cancel request reads and writes it at the delete request's offsets, so
// a field added to one type has to be added to the other at the same place. The bits within
// `present` must be numbered alike as well.
static_assert(sizeof(Cancel) == sizeof(Del) &&
                  offsetof(Cancel, sendTime) == offsetof(Del, sendTime) &&
                  offsetof(Cancel, id) == offsetof(Del, id) &&
                  offsetof(Cancel, toAddr) == offsetof(Del, toAddr) &&
                  offsetof(Cancel, present) == offsetof(Del, present),
              "DeleteMessage and CancelMessage share one field list");

using Empty = QaclMessageQueueEmptyEvent_t;
constexpr Qacl::Field kMessageQueueEmptyEvt[] = {
    QACL_ATTR(Empty, Unsigned, ppn, QACL_BIT(Empty, ppn)),
};

using Prog = QaclMessageProgressEvent_t;
// sendTime, id and toAddr are the same three fields by which a delete or cancel request names its
// message; event then tells what happened to it.
constexpr Qacl::Field kMessageProgressEvt[] = {
    QACL_ATTR(Prog, Long, sendTime, QACL_BIT(Prog, sendTime)),
    QACL_ATTR(Prog, Unsigned, id, QACL_BIT(Prog, id)),
    QACL_ATTR(Prog, String, toAddr, QACL_BIT(Prog, toAddr)),
    QACL_ATTR(Prog, Enum, event, QACL_BIT(Prog, event)),
};

using Conf = QaclMessageConfirmationEvent_t;
// confTime is separate from sendTime, which belongs to the message being confirmed. confirmation
// is a single value here, whereas the message's confirm is a list that can hold several.
constexpr Qacl::Field kMessageConfirmationEvt[] = {
    QACL_ATTR(Conf, Long, sendTime, QACL_BIT(Conf, sendTime)),
    QACL_ATTR(Conf, Unsigned, id, QACL_BIT(Conf, id)),
    QACL_ATTR(Conf, String, fromAddr, QACL_BIT(Conf, fromAddr)),
    QACL_ATTR(Conf, String, toAddr, QACL_BIT(Conf, toAddr)),
    QACL_ATTR(Conf, Long, confTime, QACL_BIT(Conf, confTime)),
    QACL_ATTR(Conf, Enum, confirmation, QACL_BIT(Conf, confirmation)),
};

// ---- encapsulation unions ----

// What one union holds: its type name for the log texts and its members in kind order (kind k
// is members[k - 1]; kind 0 is none).
template <class U>
struct Union;
// The order fixes the meaning of the kind: 1 is send, 2 delete, 3 cancel. Changing it without the
// type's kind values would make the converters treat one member's bytes as another's.
template <>
struct Union<QaclEncapsulatedRequestType_t> {
  static constexpr const char* name = "QaclEncapsulatedRequestType_t";
  static constexpr const Qacl::StructDesc* members[] = {
      &Qacl::Described<QaclSendMessageRequest_t>::desc,
      &Qacl::Described<QaclDeleteMessageRequest_t>::desc,
      &Qacl::Described<QaclCancelMessageRequest_t>::desc};
};
// Same order as the requests, so a response has the same kind number as the request it answers.
// These three members have no rows of their own, only the common response head.
template <>
struct Union<QaclEncapsulatedResponseType_t> {
  static constexpr const char* name = "QaclEncapsulatedResponseType_t";
  static constexpr const Qacl::StructDesc* members[] = {
      &Qacl::Described<QaclSendMessageResponse_t>::desc,
      &Qacl::Described<QaclDeleteMessageResponse_t>::desc,
      &Qacl::Described<QaclCancelMessageResponse_t>::desc};
};
// Four members, so kind 4 is valid here but refused for the other two unions.
template <>
struct Union<QaclEncapsulatedEventType_t> {
  static constexpr const char* name = "QaclEncapsulatedEventType_t";
  static constexpr const Qacl::StructDesc* members[] = {
      &Qacl::Described<QaclMessageQueueEmptyEvent_t>::desc,
      &Qacl::Described<QaclMessageProgressEvent_t>::desc,
      &Qacl::Described<QaclMessageConfirmationEvent_t>::desc,
      &Qacl::Described<QaclMessageSendEvent_t>::desc};
};

// The request and response unions carry the tunnelled request's "seq" on the inner element.
template <class U>
constexpr bool kHasSeq = !std::is_same_v<U, QaclEncapsulatedEventType_t>;
// Taken from the member list, so the range checks and loops below follow when a member is added.
template <class U>
constexpr int kKinds = static_cast<int>(std::size(Union<U>::members));

// Counts only children of this name and steps over others between them. read_union uses it both to
// see whether a kind is there and to notice repeated elements.
size_t count_children(const pugi::xml_node& p, const char* name) {
  size_t n = 0;
  for (pugi::xml_node c = p.child(name); c; c = c.next_sibling(name)) ++n;
  return n;
}

// Writes the member of the union's kind as its own element under the carrier's child P, then
// the inner "seq". A kind that no member has is refused with a log line: kinds come from the
// message router, which copies them from what sites sent.
template <class U>
bool write_union(pugi::xml_node& p, const Qacl::Field&, const void* base) {
  const U& u = *static_cast<const U*>(base);
  const int kind = static_cast<int>(u.kind);
  // Nothing to write is a success: the carrier's child element simply stays without an inner
  // element.
  if (kind == 0) return true;
  // Keeps the index below within the member list, for which kinds 1 to kKinds are valid.
  if (kind < 0 || kind > kKinds<U>) {
    QACL_MSG_LOG("convert_to_xml(%s) failed: no member of kind %d", Union<U>::name, kind);
    return false;
  }
  // Kinds count from 1 and the list from 0: kind 2 of a request takes members[1], the delete
  // request.
  const Qacl::StructDesc& m = *Union<U>::members[kind - 1];
  // The member is written straight from the union structure's own address, so every member has to
  // begin at its first byte. read_union and fill_union rely on the same layout.
  if (!Qacl::write_struct(p, m, base)) {
    if constexpr (std::is_same_v<U, QaclEncapsulatedResponseType_t>)
      QACL_MSG_LOG("WRITE_ELEMENT %s failed ", m.tag);
    else
      QACL_MSG_LOG("convert_to_xml(%s.%s) failed ", Union<U>::name, m.tag);
    return false;
  }
  if constexpr (kHasSeq<U>) {
    // "seq" belongs to the union and not to the member's description, so write_struct does not
    // know it. It is added once the inner element exists, and so follows the member's own
    // attributes.
    if (u.present & (1u << U::BIT_seq))
      if (pugi::xml_node inner = p.child(m.tag)) inner.append_attribute("seq").set_value(u.seq);
  }
  return true;
}

// Reads the first inner element whose name is one of the kinds, tried in kind order, and
// then its "seq". No known child leaves kind 0 and succeeds.
template <class U>
bool read_union(void* base, const Qacl::Field&, const pugi::xml_node& p, Qacl::ReadScratch&) {
  U& u = *static_cast<U*>(base);
  // Cleared first, so that an element without a known child does not leave the kind of an earlier
  // read behind.
  u.kind = {};
  // Takes away the seq bit alone and leaves the other bits of `present` as they are.
  if constexpr (kHasSeq<U>) u.present = static_cast<uint8_t>(u.present & ~(1u << U::BIT_seq));
  bool ok = true;
  const char* tag = nullptr;
  // The loop ends at the first kind found, since tag is then set. If an event element holds inner
  // elements of kinds 4 and 2, in whatever order, kind 2 is read and the other is passed over
  // without a log line.
  for (int k = 1; k <= kKinds<U> && !tag; ++k) {
    const Qacl::StructDesc& m = *Union<U>::members[k - 1];
    size_t n = count_children(p, m.tag);
    if (n == 0) continue;
    // Only the first element of that name is read. Further ones are logged below but do not make
    // the read fail.
    ok = Qacl::read_struct(base, m, p.child(m.tag));
    if (n > 1)
      QACL_MSG_LOG("PARSE_ELEMENT Parent node %s has too many children %s - %u > 1", p.name(),
                   m.tag, static_cast<unsigned>(n));
    // Set even when reading the member failed; the failure reaches the caller through ok, so a
    // caller must look at the result before it uses the kind.
    u.kind = static_cast<decltype(u.kind)>(k);
    tag = m.tag;
  }
  if constexpr (kHasSeq<U>) {
    // Without a known child there is no tag to look under, and the empty attribute skips the whole
    // step.
    pugi::xml_attribute seq = tag ? p.child(tag).attribute("seq") : pugi::xml_attribute();
    if (seq) {
      unsigned v = 0;
      if (Qacl::parse_number(seq.value(), v)) {
        // The value and its bit are stored only after the text was converted, so a bad seq leaves
        // the bit clear.
        u.seq = v;
        u.present = static_cast<uint8_t>(u.present | (1u << U::BIT_seq));
      } else {
        QACL_MSG_LOG("PARSE_SEQ_FROM_CHILD %s failed to convert seq '%s'", tag, seq.value());
        // A missing seq is accepted, but one that is no number fails the read even though the
        // member itself was read well.
        ok = false;
      }
    }
  }
  return ok;
}

// A sample: any kind (full: the largest member) with its member filled from the seed, and
// a "seq" where the inner element carries one.
template <class U>
void fill_union(void* base, const Qacl::Field&, uint64_t& rng, bool full) {
  U& u = *static_cast<U*>(base);
  // The remainder runs from 0 to the number of kinds, so an event union draws 0 to 4 and can also
  // come out empty. A full sample draws nothing here and starts from 0, which the loop below
  // replaces.
  int kind = full ? 0 : static_cast<int>(Qacl::sample_next(rng) % (kKinds<U> + 1));
  if (full)
    for (int k = 1; k <= kKinds<U>; ++k)
      if (kind == 0 || Union<U>::members[k - 1]->size > Union<U>::members[kind - 1]->size) kind = k;
  u.kind = static_cast<decltype(u.kind)>(kind);
  // An empty union gets no seq either, as there would be no inner element to carry it.
  if (kind == 0) return;
  // The member gets a seed drawn from the running sequence, so the same starting seed gives the
  // same sample again.
  Qacl::fill_sample(*Union<U>::members[kind - 1], base, Qacl::sample_next(rng), full);
  if constexpr (kHasSeq<U>) {
    // A full sample has a seq without drawing for it, the others about every second time.
    if (full || Qacl::sample_next(rng) % 2) {
      // The full sample takes 4294967295, the longest text that a 32-bit seq can become.
      u.seq = full ? UINT32_MAX : static_cast<uint32_t>(Qacl::sample_next(rng));
      u.present = static_cast<uint8_t>(u.present | (1u << U::BIT_seq));
    }
  }
}

// One set of functions per union type, in the order write, read, fill. It is a constant with
// static storage, so the rows below can hold its address.
template <class U>
constexpr Qacl::CustomOps kUnionOps{write_union<U>, read_union<U>, fill_union<U>};

using ReqU = QaclEncapsulatedRequestType_t;
using ResU = QaclEncapsulatedResponseType_t;
using EvtU = QaclEncapsulatedEventType_t;
// A custom row counts as always present, so write_union is called for kind 0 too and has to deal
// with it. It also keeps this record, and with it the carriers that hold it, from being read in
// document order.
constexpr Qacl::Field kRequestUnion[] = {QACL_CUSTOM(ReqU, kind, &kUnionOps<ReqU>)};
constexpr Qacl::Field kResponseUnion[] = {QACL_CUSTOM(ResU, kind, &kUnionOps<ResU>)};
constexpr Qacl::Field kEventUnion[] = {QACL_CUSTOM(EvtU, kind, &kUnionOps<EvtU>)};

// ---- routing between sites: each carrier holds its union as one child element ----

using RouteE = QaclRouteEventFromHVNRequest_t;
// On the wire this nests three deep: the request's element, its event child, and in that the
// element of the member chosen by the kind. The presence bit covers the event child as a whole.
constexpr Qacl::Field kRouteEventFromHvn[] = {QACL_CHILD(RouteE, event, QACL_BIT(RouteE, event))};
using RouteR = QaclRouteResponseFromHVNRequest_t;
// Here the inner element also carries seq, the number of the tunnelled request being answered.
constexpr Qacl::Field kRouteResponseFromHvn[] = {
    QACL_CHILD(RouteR, response, QACL_BIT(RouteR, response))};
using FromE = QaclEventFromHVNEvent_t;
// The same union record as in the routing request above, so an event has one wire form in both
// carriers.
constexpr Qacl::Field kEventFromHvnEvt[] = {QACL_CHILD(FromE, event, QACL_BIT(FromE, event))};
using ToR = QaclRequestToHVNEvent_t;
// The seq on the inner request is what the site's answer has to bring back in its routed response.
constexpr Qacl::Field kRequestToHvnEvt[] = {QACL_CHILD(ToR, request, QACL_BIT(ToR, request))};
using FromR = QaclResponseFromHVNEvent_t;
constexpr Qacl::Field kResponseFromHvnEvt[] = {
    QACL_CHILD(FromR, response, QACL_BIT(FromR, response))};

// ---- conference rooms ----

using CrR = QaclCreateConferenceRoomRequest_t;
// Serves both creating and setting a room; the offsets are those of the create request.
constexpr Qacl::Field kRoomRequest[] = {QACL_CHILD(CrR, room, QACL_BIT(CrR, room))};
// The shared rows find the room and its presence bit in a set request by the create request's
// offsets, so the two types have to keep one layout.
static_assert(sizeof(QaclSetConferenceRoomRequest_t) == sizeof(CrR) &&
                  offsetof(QaclSetConferenceRoomRequest_t, room) == offsetof(CrR, room) &&
                  offsetof(QaclSetConferenceRoomRequest_t, present) == offsetof(CrR, present),
              "CreateConferenceRoom and SetConferenceRoom share one field list");

using DelR = QaclDeleteConferenceRoomRequest_t;
// A room is deleted by its id alone; idSec is not part of this request.
constexpr Qacl::Field kDeleteConferenceRoom[] = {QACL_ATTR(DelR, Int, id, QACL_BIT(DelR, id))};

using GetR = QaclGetConferenceRoomRequest_t;
// Both fields are optional on the wire, and a field left out shows as a clear presence bit and not
// as a special value.
constexpr Qacl::Field kGetConferenceRoom[] = {
    QACL_ATTR(GetR, Int, id, QACL_BIT(GetR, id)),
    QACL_ATTR(GetR, Int, maxRecords, QACL_BIT(GetR, maxRecords)),
};

using CrRes = QaclCreateConferenceRoomResponse_t;
// Shared by the answers to create and set, like the request rows above, and bound to one layout in
// the same way.
constexpr Qacl::Field kRoomResponse[] = {QACL_CHILD(CrRes, room, QACL_BIT(CrRes, room))};
static_assert(sizeof(QaclSetConferenceRoomResponse_t) == sizeof(CrRes) &&
                  offsetof(QaclSetConferenceRoomResponse_t, room) == offsetof(CrRes, room) &&
                  offsetof(QaclSetConferenceRoomResponse_t, present) == offsetof(CrRes, present),
              "CreateConferenceRoomResp and SetConferenceRoomResp share one field list");

// An array row takes no presence bit: how many rooms there are says it all, and an answer without
// room elements is read as an empty list.
constexpr Qacl::Field kGetConferenceRoomResp[] = {
    QACL_ARRAY(QaclGetConferenceRoomResponse_t, room)};

using RoomE = QaclConferenceRoomCnfEvent_t;
// Tells of a changed room and of a removed one alike; deleted separates the two and travels as an
// attribute beside the room child.
constexpr Qacl::Field kConferenceRoomCnfEvt[] = {
    QACL_CHILD(RoomE, room, QACL_BIT(RoomE, room)),
    QACL_ATTR(RoomE, Bool, deleted, QACL_BIT(RoomE, deleted)),
};

// ---- application data channels ----

using CrC = QaclCreateApplicationDataChannelRequest_t;
// The request gives only the application's name; the channel number comes back in the response,
// and the later channel requests use that.
constexpr Qacl::Field kCreateChannel[] = {
    QACL_ATTR(CrC, String, applName, QACL_BIT(CrC, applName))};

using DelC = QaclDeleteApplicationDataChannelRequest_t;
// Deleting and subscribing both need just the channel number, so they share these rows, built from
// the delete request's offsets.
constexpr Qacl::Field kChannelRequest[] = {
    QACL_ATTR(DelC, Int, channelId, QACL_BIT(DelC, channelId))};
using SubC = QaclSubscribeApplicationDataChannelRequest_t;
// Guards the sharing: should one of the two types get another field, it needs a table of its own.
static_assert(
    sizeof(SubC) == sizeof(DelC) && offsetof(SubC, channelId) == offsetof(DelC, channelId) &&
        offsetof(SubC, present) == offsetof(DelC, present),
    "DeleteApplicationDataChannel and SubscribeApplicationDataChannel share one field list");

using DataC = QaclApplicationDataChannelRequest_t;
// The data travels as a text attribute next to the channel number, not as a child element.
constexpr Qacl::Field kChannelData[] = {
    QACL_ATTR(DataC, Int, channelId, QACL_BIT(DataC, channelId)),
    QACL_ATTR(DataC, String, applData, QACL_BIT(DataC, applData)),
};
using DataE = QaclApplicationDataChannelEvent_t;
// The same attribute names as in the request, but with the offsets and presence bits of the event
// type.
constexpr Qacl::Field kChannelDataEvt[] = {
    QACL_ATTR(DataE, Int, channelId, QACL_BIT(DataE, channelId)),
    QACL_ATTR(DataE, String, applData, QACL_BIT(DataE, applData)),
};

using CrCRes = QaclCreateApplicationDataChannelResponse_t;
constexpr Qacl::Field kCreateChannelResp[] = {
    QACL_ATTR(CrCRes, Int, channelId, QACL_BIT(CrCRes, channelId)),
    QACL_ATTR(CrCRes, Bool, connected, QACL_BIT(CrCRes, connected)),
    QACL_ATTR(CrCRes, Bool, subscribed, QACL_BIT(CrCRes, subscribed)),
};

using CnfC = QaclApplicationDataChannelCnfEvent_t;
// The create response's three fields plus deleted, which lets the one event report the end of a
// channel as well as its state.
constexpr Qacl::Field kChannelCnfEvt[] = {
    QACL_ATTR(CnfC, Int, channelId, QACL_BIT(CnfC, channelId)),
    QACL_ATTR(CnfC, Bool, connected, QACL_BIT(CnfC, connected)),
    QACL_ATTR(CnfC, Bool, subscribed, QACL_BIT(CnfC, subscribed)),
    QACL_ATTR(CnfC, Bool, deleted, QACL_BIT(CnfC, deleted)),
};

}  // namespace

// Records have no message head of their own; they appear only inside the messages registered
// below.
QACL_RECORD(QaclMessageType_t, kMessage);
// The room reader's password work buffer starts at 300 bytes.
QACL_RECORD(QaclConferenceRoomType_t, kRoom, {.password_capacity = 300});
// The three unions are plain records to their carriers, which hold them through ordinary child
// rows. What is special about them stays within the custom row.
QACL_RECORD(QaclEncapsulatedRequestType_t, kRequestUnion);
QACL_RECORD(QaclEncapsulatedResponseType_t, kResponseUnion);
QACL_RECORD(QaclEncapsulatedEventType_t, kEventUnion);

QACL_MESSAGE(QaclSendMessageRequest_t, kSendMessage);
// Delete and cancel share their rows but are registered apart, and each description has its own
// element name. read_union tells the two kinds apart by that name alone.
QACL_MESSAGE(QaclDeleteMessageRequest_t, kWithdrawMessage);
QACL_MESSAGE(QaclCancelMessageRequest_t, kWithdrawMessage);
QACL_MESSAGE(QaclRouteEventFromHVNRequest_t, kRouteEventFromHvn);
QACL_MESSAGE(QaclRouteResponseFromHVNRequest_t, kRouteResponseFromHvn);
QACL_MESSAGE(QaclCreateConferenceRoomRequest_t, kRoomRequest);
QACL_MESSAGE(QaclDeleteConferenceRoomRequest_t, kDeleteConferenceRoom);
QACL_MESSAGE(QaclGetConferenceRoomRequest_t, kGetConferenceRoom);
// The same rows as for creating a room, as the assertion beside them allows.
QACL_MESSAGE(QaclSetConferenceRoomRequest_t, kRoomRequest);
QACL_MESSAGE(QaclCreateApplicationDataChannelRequest_t, kCreateChannel);
QACL_MESSAGE(QaclDeleteApplicationDataChannelRequest_t, kChannelRequest);
QACL_MESSAGE(QaclApplicationDataChannelRequest_t, kChannelData);
// Shares its rows with the delete request for channels.
QACL_MESSAGE(QaclSubscribeApplicationDataChannelRequest_t, kChannelRequest);

// These answers carry just the common response head, such as the error code and text. The first
// three are also members of the response union, where the inner element holds that head's
// attributes and the seq.
QACL_HEAD_ONLY(QaclSendMessageResponse_t);
QACL_HEAD_ONLY(QaclDeleteMessageResponse_t);
QACL_HEAD_ONLY(QaclCancelMessageResponse_t);
QACL_HEAD_ONLY(QaclRouteEventFromHVNResponse_t);
QACL_HEAD_ONLY(QaclRouteResponseFromHVNResponse_t);
QACL_MESSAGE(QaclCreateConferenceRoomResponse_t, kRoomResponse);
QACL_HEAD_ONLY(QaclDeleteConferenceRoomResponse_t);
QACL_MESSAGE(QaclGetConferenceRoomResponse_t, kGetConferenceRoomResp);
QACL_MESSAGE(QaclSetConferenceRoomResponse_t, kRoomResponse);
QACL_MESSAGE(QaclCreateApplicationDataChannelResponse_t, kCreateChannelResp);
QACL_HEAD_ONLY(QaclDeleteApplicationDataChannelResponse_t);
QACL_HEAD_ONLY(QaclApplicationDataChannelResponse_t);
QACL_HEAD_ONLY(QaclSubscribeApplicationDataChannelResponse_t);

QACL_MESSAGE(QaclMessageQueueEmptyEvent_t, kMessageQueueEmptyEvt);
QACL_MESSAGE(QaclMessageProgressEvent_t, kMessageProgressEvt);
QACL_MESSAGE(QaclMessageConfirmationEvent_t, kMessageConfirmationEvt);
// The fourth member of the event union, and also registered as a message of its own like the three
// before it.
QACL_MESSAGE(QaclMessageSendEvent_t, kMessageSendEvt);
QACL_MESSAGE(QaclEventFromHVNEvent_t, kEventFromHvnEvt);
QACL_MESSAGE(QaclRequestToHVNEvent_t, kRequestToHvnEvt);
QACL_MESSAGE(QaclResponseFromHVNEvent_t, kResponseFromHvnEvt);
QACL_MESSAGE(QaclConferenceRoomCnfEvent_t, kConferenceRoomCnfEvt);
QACL_MESSAGE(QaclApplicationDataChannelCnfEvent_t, kChannelCnfEvt);
QACL_MESSAGE(QaclApplicationDataChannelEvent_t, kChannelDataEvt);
