// Field rows of the session messages, in wire order.
#include "qacl_catalogue.h"

namespace {

// Open: the address block goes to the session layer, never on the wire; the password
// travels in plain text (no log line shows it); the protocol version is a constant,
// written last, never read.
using Open = QaclOpenRequest_t;
// The password is a String row with kUnlogged and not a Password row as in the user record;
// dropping the flag would let it into the log. The constant row takes a name and a value but no
// struct member and no presence bit, so a caller has nothing to set for it.
constexpr Qacl::Field kOpen[] = {
    QACL_ATTR(Open, String, username, QACL_BIT(Open, username)),
    QACL_ATTR(Open, String, password, QACL_BIT(Open, password), Qacl::kUnlogged),
    QACL_CONST_INT("protocolVersion", QACL_PROTOCOL_VERSION),
};

using Sub = QaclSubscriptionType_t;
// Each entry has its own command, event type and optional filters, so one request can mix
// different commands. The presence bits matter for the numeric filters: a "ppn" of 0 that was sent
// differs from no "ppn" at all.
constexpr Qacl::Field kSubscription[] = {
    QACL_ATTR(Sub, Enum, cmd, QACL_BIT(Sub, cmd)),
    QACL_ATTR(Sub, Enum, eventType, QACL_BIT(Sub, eventType)),
    QACL_ATTR(Sub, Int, ppn, QACL_BIT(Sub, ppn)),
    QACL_ATTR(Sub, Int, uid, QACL_BIT(Sub, uid)),
    QACL_ATTR(Sub, Int, rfpId, QACL_BIT(Sub, rfpId)),
    QACL_ATTR(Sub, Int, cvn, QACL_BIT(Sub, cvn)),
    QACL_ATTR(Sub, String, trigger, QACL_BIT(Sub, trigger)),
    QACL_ATTR(Sub, String, scheme, QACL_BIT(Sub, scheme)),
};

// The request has no fields of its own besides the array, so everything that varies between
// subscriptions belongs in kSubscription.
constexpr Qacl::Field kSubscribe[] = {
    QACL_ARRAY(QaclSubscribeRequest_t, e),
};

using Ping = QaclPingRequest_t;
// The time stamp is a Long in both request and response; the two rows have to keep the same name
// and kind if a sender is to match an answer to its ping.
constexpr Qacl::Field kPing[] = {
    QACL_ATTR(Ping, Long, timeStamp, QACL_BIT(Ping, timeStamp)),
};

using Info = QaclClientInfoRequest_t;
constexpr Qacl::Field kClientInfo[] = {
    QACL_ATTR(Info, String, info, QACL_BIT(Info, info)),
};

using Hcs = QaclSetHVNControlStateRequest_t;
// The same single row appears in the response and the event, each bound to its own struct. A
// change of name or kind has to be made in all three tables.
constexpr Qacl::Field kSetHvnControlState[] = {
    QACL_ATTR(Hcs, Enum, hvnControlState, QACL_BIT(Hcs, hvnControlState)),
};

using Acc = QaclAccountStateType_t;
// OpenResp carries these as its first row, the array "accountState", so a row added here lengthens
// every entry of that array.
constexpr Qacl::Field kAccountState[] = {
    QACL_ATTR(Acc, Int, id, QACL_BIT(Acc, id)),
    QACL_ATTR(Acc, String, username, QACL_BIT(Acc, username)),
    QACL_ATTR(Acc, Enum, state, QACL_BIT(Acc, state)),
};

using Key = QaclPublicKeyType_t;
// Both parts of the key travel as text, not as HexString or HexBinary, and neither has kUnlogged,
// so they are treated like ordinary strings.
constexpr Qacl::Field kPublicKey[] = {
    QACL_ATTR(Key, String, modulus, QACL_BIT(Key, modulus)),
    QACL_ATTR(Key, String, exponent, QACL_BIT(Key, exponent)),
};

// OpenResp, in the writer's order. The booleans after EULAConfirm and the compliance
// text have presence words of their own; "haveRFPCVN" is written but never read. Its one
// receiver (QC) takes its texts as C strings, so their room after the NUL is left as it was.
using OR = QaclOpenResponse_t;
// A new row here also needs its name in kOpenRespReadOrder below, because reading follows that
// list and not this one. Both hold 27 entries: "GDPRComplianceText" is written 18th but read 26th,
// and the write-only "haveRFPCVN" is still listed, in last place. Every String row carries
// kTextToNul, so a new text needs it too. The choice between QACL_BIT and QACL_WORD must follow
// the struct: "EULAConfirm" has a bit, while its neighbour "GDPREnabled" has a separate presence
// word.
constexpr Qacl::Field kOpenResp[] = {
    QACL_ARRAY(OR, accountState),
    QACL_MASK(OR, permission, QaclPermissionType_t, QACL_BIT(OR, permission)),
    QACL_CHILD(OR, publicKey, QACL_BIT(OR, publicKey)),
    QACL_ATTR(OR, Int, protocolVersion, QACL_BIT(OR, protocolVersion)),
    QACL_ATTR(OR, String, cvnVersion, QACL_BIT(OR, cvnVersion), Qacl::kTextToNul),
    QACL_ATTR(OR, String, cvnAxiSpecVersion, QACL_BIT(OR, cvnAxiSpecVersion), Qacl::kTextToNul),
    QACL_ATTR(OR, Int, axiClients, QACL_BIT(OR, axiClients)),
    QACL_ATTR(OR, String, minPPSwVersion1, QACL_BIT(OR, minPPSwVersion1), Qacl::kTextToNul),
    QACL_ATTR(OR, String, minPPSwVersion2, QACL_BIT(OR, minPPSwVersion2), Qacl::kTextToNul),
    QACL_ATTR(OR, String, minPPSwVersion3, QACL_BIT(OR, minPPSwVersion3), Qacl::kTextToNul),
    QACL_ATTR(OR, HexString, cloudId, QACL_BIT(OR, cloudId)),
    QACL_ATTR(OR, HexString, sari, QACL_BIT(OR, sari)),
    QACL_ATTR(OR, Enum, cvnStbState, QACL_BIT(OR, cvnStbState)),
    QACL_ATTR(OR, String, cvnStbAddr, QACL_BIT(OR, cvnStbAddr), Qacl::kTextToNul),
    QACL_ATTR(OR, String, cvnStream, QACL_BIT(OR, cvnStream), Qacl::kTextToNul),
    QACL_ATTR(OR, String, cvnPlatform, QACL_BIT(OR, cvnPlatform), Qacl::kTextToNul),
    QACL_ATTR(OR, Int, uptime, QACL_BIT(OR, uptime)),
    QACL_ATTR(OR, String, GDPRComplianceText, QACL_WORD(OR, GDPRComplianceText_present),
              Qacl::kTextToNul),
    QACL_ATTR(OR, Bool, EULAConfirm, QACL_BIT(OR, EULAConfirm)),
    QACL_ATTR(OR, Bool, GDPREnabled, QACL_WORD(OR, GDPREnabled_present)),
    QACL_ATTR(OR, Bool, haveDECTPpSettings, QACL_WORD(OR, haveDECTPpSettings_present)),
    QACL_ATTR(OR, Bool, haveEnrolmentPP, QACL_WORD(OR, haveEnrolmentPP_present)),
    QACL_ATTR(OR, Bool, haveLocating, QACL_WORD(OR, haveLocating_present)),
    QACL_ATTR(OR, Bool, haveCvnLogForward, QACL_WORD(OR, haveCvnLogForward_present)),
    QACL_ATTR(OR, Bool, havePagingAreas, QACL_WORD(OR, havePagingAreas_present)),
    QACL_ATTR(OR, Bool, haveRFPCVN, QACL_WORD(OR, haveRFPCVN_present), Qacl::kWriteOnly),
    QACL_ATTR(OR, Bool, haveZMO, QACL_WORD(OR, haveZMO_present)),
};
// The reader takes EULAConfirm and the features first and the GDPR pair last.
constexpr auto kOpenRespReadOrder = Qacl::read_order(kOpenResp, {"accountState",
                                                                 "permission",
                                                                 "publicKey",
                                                                 "protocolVersion",
                                                                 "cvnVersion",
                                                                 "cvnAxiSpecVersion",
                                                                 "axiClients",
                                                                 "minPPSwVersion1",
                                                                 "minPPSwVersion2",
                                                                 "minPPSwVersion3",
                                                                 "cloudId",
                                                                 "sari",
                                                                 "cvnStbState",
                                                                 "cvnStbAddr",
                                                                 "cvnStream",
                                                                 "cvnPlatform",
                                                                 "uptime",
                                                                 "EULAConfirm",
                                                                 "haveDECTPpSettings",
                                                                 "haveEnrolmentPP",
                                                                 "haveLocating",
                                                                 "haveCvnLogForward",
                                                                 "havePagingAreas",
                                                                 "haveZMO",
                                                                 "GDPREnabled",
                                                                 "GDPRComplianceText",
                                                                 "haveRFPCVN"});

using Lim = QaclLimitsResponse_t;
// QACL_LIMITS applies the macro to each name in its list, so the order of that list is the wire
// order. A limit added there appears here by itself, but QaclLimitsResponse_t must have an Int
// member of that name with a presence bit.
constexpr Qacl::Field kLimitsResp[] = {
#define QACL_X_LIMIT(m) QACL_ATTR(Lim, Int, m, QACL_BIT(Lim, m)),
    QACL_LIMITS(QACL_X_LIMIT)
#undef QACL_X_LIMIT
};

using SubR = QaclSubscribeResponse_t;
// Only one event type comes back, although the request holds an array of entries; the response has
// no row that gives an entry's result.
constexpr Qacl::Field kSubscribeResp[] = {
    QACL_ATTR(SubR, Enum, eventType, QACL_BIT(SubR, eventType)),
};

using PingR = QaclPingResponse_t;
constexpr Qacl::Field kPingResp[] = {
    QACL_ATTR(PingR, Long, timeStamp, QACL_BIT(PingR, timeStamp)),
};

using HcsR = QaclSetHVNControlStateResponse_t;
constexpr Qacl::Field kSetHvnControlStateResp[] = {
    QACL_ATTR(HcsR, Enum, hvnControlState, QACL_BIT(HcsR, hvnControlState)),
};

using InfoE = QaclClientInfoEvent_t;
// The event's struct is separate from that of the client info request, though both have the one
// String row "info".
constexpr Qacl::Field kClientInfoEvt[] = {
    QACL_ATTR(InfoE, String, info, QACL_BIT(InfoE, info)),
};

using HcsE = QaclHVNControlStateEvent_t;
constexpr Qacl::Field kHvnControlStateEvt[] = {
    QACL_ATTR(HcsE, Enum, hvnControlState, QACL_BIT(HcsE, hvnControlState)),
};

}  // namespace

// These three types are parts of other messages: subscriptions go into the subscribe request,
// account states and the public key into OpenResp.
QACL_RECORD(QaclSubscriptionType_t, kSubscription);
QACL_RECORD(QaclAccountStateType_t, kAccountState);
QACL_RECORD(QaclPublicKeyType_t, kPublicKey);

QACL_MESSAGE(QaclOpenRequest_t, kOpen);
// Close has no field rows in any of its three forms, request, response or event.
QACL_HEAD_ONLY(QaclCloseRequest_t);
// The request needs no rows, since the answer always describes the full QACL_LIMITS list and there
// is nothing to select.
QACL_HEAD_ONLY(QaclLimitsRequest_t);
QACL_MESSAGE(QaclSubscribeRequest_t, kSubscribe);
QACL_MESSAGE(QaclPingRequest_t, kPing);
QACL_MESSAGE(QaclClientInfoRequest_t, kClientInfo);
QACL_MESSAGE(QaclSetHVNControlStateRequest_t, kSetHvnControlState);

// The only message here with a read order of its own. The option receives a bare pointer without a
// length, so the list must keep one entry for each row of kOpenResp. It must also outlive its use,
// which its place at namespace scope ensures.
QACL_MESSAGE(QaclOpenResponse_t, kOpenResp, {.read_order = kOpenRespReadOrder.data()});
QACL_HEAD_ONLY(QaclCloseResponse_t);
QACL_MESSAGE(QaclLimitsResponse_t, kLimitsResp);
QACL_MESSAGE(QaclSubscribeResponse_t, kSubscribeResp);
QACL_MESSAGE(QaclPingResponse_t, kPingResp);
// The info text is not returned to the sender; it appears again only as a row of
// QaclClientInfoEvent_t.
QACL_HEAD_ONLY(QaclClientInfoResponse_t);
QACL_MESSAGE(QaclSetHVNControlStateResponse_t, kSetHvnControlStateResp);

QACL_HEAD_ONLY(QaclCloseEvent_t);
QACL_MESSAGE(QaclClientInfoEvent_t, kClientInfoEvt);
// The response to the set request and this event both carry the state, but through different
// tables, so each can gain rows without affecting the other.
QACL_MESSAGE(QaclHVNControlStateEvent_t, kHvnControlStateEvt);
