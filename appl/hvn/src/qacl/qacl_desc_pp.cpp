// Field rows of the handset device and user records and of the PP messages, in wire order.
#include "qacl_catalogue.h"

namespace {

// ---- records ----

// "ac" and "uak" are secrets: their log lines show no value.
using Dev = QaclPPDevType_t;
// The row order is the order on the wire, so a new field goes where the peer expects it and not
// simply beside a similar one. Each row names its member twice, once for the value and once for
// its presence bit; a copied row with only one of the two changed would tie a value to another
// field's bit. The kinds belong to this struct: "ppn" is Unsigned and "uid" UShort here, while the
// request and event tables below use Int for the same names, so rows cannot be moved between
// tables unchecked.
constexpr Qacl::Field kPPDev[] = {
    QACL_ATTR(Dev, Unsigned, ppn, QACL_BIT(Dev, ppn)),
    QACL_ATTR(Dev, Unsigned, ppnSec, QACL_BIT(Dev, ppnSec)),
    QACL_ATTR(Dev, Long, timeStamp, QACL_BIT(Dev, timeStamp)),
    QACL_ATTR(Dev, Enum, relType, QACL_BIT(Dev, relType)),
    QACL_ATTR(Dev, UShort, uid, QACL_BIT(Dev, uid)),
    QACL_ATTR(Dev, String, ipei, QACL_BIT(Dev, ipei)),
    QACL_ATTR(Dev, String, ac, QACL_BIT(Dev, ac), Qacl::kUnlogged),
    QACL_ATTR(Dev, Enum, s, QACL_BIT(Dev, s)),
    QACL_ATTR(Dev, HexString, uak, QACL_BIT(Dev, uak), Qacl::kUnlogged),
    QACL_ATTR(Dev, Bool, encrypt, QACL_BIT(Dev, encrypt)),
    QACL_ATTR(Dev, Bool, capMessaging, QACL_BIT(Dev, capMessaging)),
    QACL_ATTR(Dev, Bool, capMessagingForInternalUse, QACL_BIT(Dev, capMessagingForInternalUse)),
    QACL_ATTR(Dev, Bool, capEnhLocating, QACL_BIT(Dev, capEnhLocating)),
    QACL_ATTR(Dev, Enum, hwType, QACL_BIT(Dev, hwType)),
    QACL_ATTR(Dev, Bool, ppProfileCapability, QACL_BIT(Dev, ppProfileCapability)),
    QACL_ATTR(Dev, Bool, ppDefaultProfileLoaded, QACL_BIT(Dev, ppDefaultProfileLoaded)),
    QACL_ATTR(Dev, Bool, subscribeToPARIOnly, QACL_BIT(Dev, subscribeToPARIOnly)),
    QACL_ATTR(Dev, Bool, autoCreate, QACL_BIT(Dev, autoCreate)),
    QACL_ATTR(Dev, HexBinary, cvnId, QACL_BIT(Dev, cvnId)),
    QACL_ATTR(Dev, HexBinary, cvnIdAck, QACL_BIT(Dev, cvnIdAck)),
    QACL_ATTR(Dev, HexBinary, modicType, QACL_BIT(Dev, modicType)),
    QACL_ATTR(Dev, HexBinary, locationData, QACL_BIT(Dev, locationData)),
    QACL_ATTR(Dev, Enum, roaming, QACL_BIT(Dev, roaming)),
    QACL_ATTR(Dev, HexBinary, dectIeFixedId, QACL_BIT(Dev, dectIeFixedId)),
    QACL_ATTR(Dev, HexBinary, subscriptionId, QACL_BIT(Dev, subscriptionId)),
    QACL_ATTR(Dev, Long, timeStampAdmin, QACL_BIT(Dev, timeStampAdmin)),
    QACL_ATTR(Dev, Long, timeStampRelation, QACL_BIT(Dev, timeStampRelation)),
    QACL_ATTR(Dev, Long, timeStampRoaming, QACL_BIT(Dev, timeStampRoaming)),
    QACL_ATTR(Dev, Long, timeStampSubscription, QACL_BIT(Dev, timeStampSubscription)),
};

// The calculated SIP port has no row: it never travels.
using User = QaclPPUserType_t;
// The expansion ends in a comma, so uses stand side by side with none between them; writing one
// would leave an empty initializer and break the build. For example, QACL_X_SERVICE(CUS) becomes
// the Enum row for User's member CUS with its own presence bit, then the comma. The macro has User
// built in and is undefined right after the table.
#define QACL_X_SERVICE(m) QACL_ATTR(User, Enum, m, QACL_BIT(User, m)),
// Secrets are handled by kind here: "pin", "sipPw", "serviceAuthPassword", "credentialPw" and
// "keyLockPin" are Password rows, unlike the device's "ac" and "uak", which keep an ordinary kind
// and carry kUnlogged. A new secret needs one of these two treatments, since a plain String row
// has neither. The ten service rows sit between "monitoringMode" and "credentialPw"; their
// position counts as much as that of the rows written out in full, and the way they are spread
// over source lines means nothing.
constexpr Qacl::Field kPPUser[] = {
    QACL_ATTR(User, UShort, uid, QACL_BIT(User, uid)),
    QACL_ATTR(User, UShort, uidSec, QACL_BIT(User, uidSec)),
    QACL_ATTR(User, Long, timeStamp, QACL_BIT(User, timeStamp)),
    QACL_ATTR(User, Enum, relType, QACL_BIT(User, relType)),
    QACL_ATTR(User, Unsigned, ppn, QACL_BIT(User, ppn)),
    QACL_ATTR(User, String, name, QACL_BIT(User, name)),
    QACL_ATTR(User, String, num, QACL_BIT(User, num)),
    QACL_ATTR(User, String, hierarchy1, QACL_BIT(User, hierarchy1)),
    QACL_ATTR(User, String, hierarchy2, QACL_BIT(User, hierarchy2)),
    QACL_ATTR(User, String, addId, QACL_BIT(User, addId)),
    QACL_ATTR(User, Password, pin, QACL_BIT(User, pin)),
    QACL_ATTR(User, String, sipAuthId, QACL_BIT(User, sipAuthId)),
    QACL_ATTR(User, Password, sipPw, QACL_BIT(User, sipPw)),
    QACL_ATTR(User, String, sosNum, QACL_BIT(User, sosNum)),
    QACL_ATTR(User, String, voiceboxNum, QACL_BIT(User, voiceboxNum)),
    QACL_ATTR(User, String, manDownNum, QACL_BIT(User, manDownNum)),
    QACL_ATTR(User, Enum, forwardState, QACL_BIT(User, forwardState)),
    QACL_ATTR(User, Int, forwardTime, QACL_BIT(User, forwardTime)),
    QACL_ATTR(User, String, forwardDest, QACL_BIT(User, forwardDest)),
    QACL_ATTR(User, Enum, lang, QACL_BIT(User, lang)),
    QACL_ATTR(User, Int, holdRingBackTime, QACL_BIT(User, holdRingBackTime)),
    QACL_ATTR(User, Enum, autoAnswer, QACL_BIT(User, autoAnswer)),
    QACL_ATTR(User, Enum, microphoneMute, QACL_BIT(User, microphoneMute)),
    QACL_ATTR(User, Enum, warningTone, QACL_BIT(User, warningTone)),
    QACL_ATTR(User, Enum, allowBargeIn, QACL_BIT(User, allowBargeIn)),
    QACL_ATTR(User, Bool, autoLogoutOnCharge, QACL_BIT(User, autoLogoutOnCharge)),
    QACL_ATTR(User, Bool, hotDeskingSupport, QACL_BIT(User, hotDeskingSupport)),
    QACL_ATTR(User, Bool, authenticateLogout, QACL_BIT(User, authenticateLogout)),
    QACL_ATTR(User, Bool, permanent, QACL_BIT(User, permanent)),
    QACL_ATTR(User, Enum, useSIPUserName, QACL_BIT(User, useSIPUserName)),
    QACL_ATTR(User, Enum, useSIPUserAuthentication, QACL_BIT(User, useSIPUserAuthentication)),
    QACL_ATTR(User, String, serviceUserName, QACL_BIT(User, serviceUserName)),
    QACL_ATTR(User, String, serviceAuthName, QACL_BIT(User, serviceAuthName)),
    QACL_ATTR(User, Password, serviceAuthPassword, QACL_BIT(User, serviceAuthPassword)),
    QACL_ATTR(User, Bool, callWaitingDisabled, QACL_BIT(User, callWaitingDisabled)),
    QACL_ATTR(User, Bool, external, QACL_BIT(User, external)),
    QACL_ATTR(User, Bool, trackingActive, QACL_BIT(User, trackingActive)),
    QACL_ATTR(User, Bool, locatable, QACL_BIT(User, locatable)),
    QACL_ATTR(User, Bool, locRight, QACL_BIT(User, locRight)),
    QACL_ATTR(User, Bool, msgRight, QACL_BIT(User, msgRight)),
    QACL_ATTR(User, Bool, sendVcardRight, QACL_BIT(User, sendVcardRight)),
    QACL_ATTR(User, Bool, recvVcardRight, QACL_BIT(User, recvVcardRight)),
    QACL_ATTR(User, Bool, keepLocalPB, QACL_BIT(User, keepLocalPB)),
    QACL_ATTR(User, Bool, vip, QACL_BIT(User, vip)),
    QACL_ATTR(User, Bool, sipRegisterCheck, QACL_BIT(User, sipRegisterCheck)),
    QACL_ATTR(User, Enum, conferenceServerType, QACL_BIT(User, conferenceServerType)),
    QACL_ATTR(User, String, conferenceServerURI, QACL_BIT(User, conferenceServerURI)),
    QACL_ATTR(User, Enum, monitoringMode, QACL_BIT(User, monitoringMode)),
    QACL_X_SERVICE(CUS) QACL_X_SERVICE(HAS) QACL_X_SERVICE(HSS) QACL_X_SERVICE(HRS)
        QACL_X_SERVICE(HCS) QACL_X_SERVICE(SRS) QACL_X_SERVICE(SCS) QACL_X_SERVICE(CDS)
            QACL_X_SERVICE(HBS) QACL_X_SERVICE(SWS)
                QACL_ATTR(User, Password, credentialPw, QACL_BIT(User, credentialPw)),
    QACL_ATTR(User, Bool, configurationDataLoaded, QACL_BIT(User, configurationDataLoaded)),
    QACL_ATTR(User, String, ppData, QACL_BIT(User, ppData)),
    QACL_ATTR(User, Int, ppProfileId, QACL_BIT(User, ppProfileId)),
    QACL_ATTR(User, Int, fixedSipPort, QACL_BIT(User, fixedSipPort)),
    QACL_ATTR(User, Unsigned, ppnOld, QACL_BIT(User, ppnOld)),
    QACL_ATTR(User, Long, timeStampAdmin, QACL_BIT(User, timeStampAdmin)),
    QACL_ATTR(User, Long, timeStampRelation, QACL_BIT(User, timeStampRelation)),
    QACL_ATTR(User, Bool, keyLockEnable, QACL_BIT(User, keyLockEnable)),
    QACL_ATTR(User, Password, keyLockPin, QACL_BIT(User, keyLockPin)),
    QACL_ATTR(User, Enum, keyLockTime, QACL_BIT(User, keyLockTime)),
};
#undef QACL_X_SERVICE

using Pair = QaclPPUserDevType_t;
// The user comes before the device, as in kUserDevDeleted and kSetPPResp. Each half has its own
// presence bit, so the pair can describe a user without a device or a device without a user.
constexpr Qacl::Field kPPUserDev[] = {
    QACL_CHILD(Pair, user, QACL_BIT(Pair, user)),
    QACL_CHILD(Pair, pp, QACL_BIT(Pair, pp)),
};

using Tr = QaclPPTransactionRecordType_t;
// Here "ppn" precedes "trType", while kPPTransaction starts with "trType" and has no "relTime".
// The two tables look alike but put their rows on the wire in different orders, so neither can
// stand in for the other.
constexpr Qacl::Field kPPTransactionRecord[] = {
    QACL_ATTR(Tr, Int, ppn, QACL_BIT(Tr, ppn)),
    QACL_ATTR(Tr, Enum, trType, QACL_BIT(Tr, trType)),
    QACL_ATTR(Tr, Int, rfpId, QACL_BIT(Tr, rfpId)),
    QACL_ATTR(Tr, Int, relTime, QACL_BIT(Tr, relTime)),
};

// ---- rows shared by several messages ----

// "uid", "uidSec", "ppn", "ppnSec" of the SIP registration requests and events.
template <class S>
constexpr Qacl::Field kSipIds[] = {
    QACL_ATTR(S, Int, uid, QACL_BIT(S, uid)),
    QACL_ATTR(S, Int, uidSec, QACL_BIT(S, uidSec)),
    QACL_ATTR(S, Int, ppn, QACL_BIT(S, ppn)),
    QACL_ATTR(S, Int, ppnSec, QACL_BIT(S, ppnSec)),
};
// One device record, child "pp".
template <class S>
constexpr Qacl::Field kOneDev[] = {QACL_CHILD(S, pp, QACL_BIT(S, pp))};
// One user record, child "user".
template <class S>
constexpr Qacl::Field kOneUser[] = {QACL_CHILD(S, user, QACL_BIT(S, user))};
// Up to 20 records, children "pp" or "user".
template <class S>
constexpr Qacl::Field kDevList[] = {QACL_ARRAY(S, pp)};
// Unlike QACL_CHILD in kOneUser, the array row is given no presence bit. The table is a template
// because its row refers to a member of the concrete message struct: each S gets its own copy, and
// S must have an array member called "user".
template <class S>
constexpr Qacl::Field kUserList[] = {QACL_ARRAY(S, user)};
// The user and the device as children, then the two deletion flags (SetPP, EventPPCnf).
template <class S>
constexpr Qacl::Field kUserDevDeleted[] = {
    QACL_CHILD(S, user, QACL_BIT(S, user)),
    QACL_CHILD(S, pp, QACL_BIT(S, pp)),
    QACL_ATTR(S, Bool, deletedDev, QACL_BIT(S, deletedDev)),
    QACL_ATTR(S, Bool, deletedUser, QACL_BIT(S, deletedUser)),
};

// ---- requests ----

using GetDev = QaclGetPPDevRequest_t;
// The answer, QaclGetPPDevResponse_t, uses kDevList and so holds at most 20 devices, whatever
// "maxRecords" asks for. A larger set takes more than one request.
constexpr Qacl::Field kGetPPDev[] = {
    QACL_ATTR(GetDev, Int, ppn, QACL_BIT(GetDev, ppn)),
    QACL_ATTR(GetDev, Int, maxRecords, QACL_BIT(GetDev, maxRecords)),
};
using ByIpei = QaclGetPPDevByIPEIRequest_t;
// This lookup is answered with kOneDev, a single child record, so there is no "maxRecords" row as
// in kGetPPDev.
constexpr Qacl::Field kGetPPDevByIPEI[] = {
    QACL_ATTR(ByIpei, String, ipei, QACL_BIT(ByIpei, ipei)),
};
using DelDev = QaclDeletePPDevRequest_t;
// A device is named for deletion by "ppn" alone, whereas kDeletePPUser has two possible keys.
constexpr Qacl::Field kDeletePPDev[] = {
    QACL_ATTR(DelDev, Int, ppn, QACL_BIT(DelDev, ppn)),
};
using GetUser = QaclGetPPUserRequest_t;
// The counterpart of kGetPPDev, with "uid" as the key instead of "ppn". The answer uses kUserList
// and has the same limit of 20 records.
constexpr Qacl::Field kGetPPUser[] = {
    QACL_ATTR(GetUser, Int, uid, QACL_BIT(GetUser, uid)),
    QACL_ATTR(GetUser, Int, maxRecords, QACL_BIT(GetUser, maxRecords)),
};
using ByNum = QaclGetPPUserByNumberRequest_t;
// The number travels as String, like "num" in the user record, so leading zeros and signs such as
// "*" or "+" are kept. The answer is one user through kOneUser, not a list.
constexpr Qacl::Field kGetPPUserByNumber[] = {
    QACL_ATTR(ByNum, String, num, QACL_BIT(ByNum, num)),
};
using DelUser = QaclDeletePPUserRequest_t;
// Both keys have their own presence bit, so a request can carry "uid", "num" or both. The table
// itself does not demand that either is set.
constexpr Qacl::Field kDeletePPUser[] = {
    QACL_ATTR(DelUser, Int, uid, QACL_BIT(DelUser, uid)),
    QACL_ATTR(DelUser, String, num, QACL_BIT(DelUser, num)),
};
using Rel = QaclSetPPUserDevRelationRequest_t;
// The request names the user and the wanted relation type but has no row for a device. Its answer
// goes through kOneUser, whose record has rows for "relType", "ppn" and "timeStampRelation", so
// the caller can read the resulting relation there.
constexpr Qacl::Field kSetPPUserDevRelation[] = {
    QACL_ATTR(Rel, Int, uid, QACL_BIT(Rel, uid)),
    QACL_ATTR(Rel, Enum, relType, QACL_BIT(Rel, relType)),
};
using GetPP = QaclGetPPRequest_t;
// One "uid" is enough to ask for both halves: the answer brings the user and the device together
// in one "ppUserDev" child.
constexpr Qacl::Field kGetPP[] = {
    QACL_ATTR(GetPP, Int, uid, QACL_BIT(GetPP, uid)),
};

// ---- responses ----

using GetPPR = QaclGetPPResponse_t;
// The pair is nested one level deeper here than in kSetPPResp: "user" and "pp" are children of
// "ppUserDev", not of the message. A change to one response's layout therefore does not carry over
// to the other.
constexpr Qacl::Field kGetPPResp[] = {
    QACL_CHILD(GetPPR, ppUserDev, QACL_BIT(GetPPR, ppUserDev)),
};
using SetPPR = QaclSetPPResponse_t;
// The request uses kUserDevDeleted, which adds two deletion flags after the children. This
// response has only the children, so it needs a table of its own instead of that template.
constexpr Qacl::Field kSetPPResp[] = {
    QACL_CHILD(SetPPR, user, QACL_BIT(SetPPR, user)),
    QACL_CHILD(SetPPR, pp, QACL_BIT(SetPPR, pp)),
};

// ---- events ----

using Locate = QaclDECTLocateEvent_t;
// The IPEI leads and the device numbers follow, the reverse of kPPLogin, where "ipei" is the last
// row. The events do not share one common order for these fields.
constexpr Qacl::Field kDECTLocate[] = {
    QACL_ATTR(Locate, String, ipei, QACL_BIT(Locate, ipei)),
    QACL_ATTR(Locate, Int, ppn, QACL_BIT(Locate, ppn)),
    QACL_ATTR(Locate, Int, ppnSec, QACL_BIT(Locate, ppnSec)),
    QACL_ATTR(Locate, Bool, detached, QACL_BIT(Locate, detached)),
};
using Subscribe = QaclDECTSubscribeEvent_t;
// "addId" stands between the IPEI and the device numbers, which moves "ppn" to third place; in
// kDECTLocate it is second.
constexpr Qacl::Field kDECTSubscribe[] = {
    QACL_ATTR(Subscribe, String, ipei, QACL_BIT(Subscribe, ipei)),
    QACL_ATTR(Subscribe, String, addId, QACL_BIT(Subscribe, addId)),
    QACL_ATTR(Subscribe, Int, ppn, QACL_BIT(Subscribe, ppn)),
    QACL_ATTR(Subscribe, Int, ppnSec, QACL_BIT(Subscribe, ppnSec)),
};
using Link = QaclPPLinkEvent_t;
// The first four rows match kSipIds in name, kind and order, but they are written out because two
// more rows follow. A change to kSipIds does not reach this table.
constexpr Qacl::Field kPPLink[] = {
    QACL_ATTR(Link, Int, uid, QACL_BIT(Link, uid)),
    QACL_ATTR(Link, Int, uidSec, QACL_BIT(Link, uidSec)),
    QACL_ATTR(Link, Int, ppn, QACL_BIT(Link, ppn)),
    QACL_ATTR(Link, Int, ppnSec, QACL_BIT(Link, ppnSec)),
    QACL_ATTR(Link, Enum, relType, QACL_BIT(Link, relType)),
    QACL_ATTR(Link, Long, timeStampRelation, QACL_BIT(Link, timeStampRelation)),
};
using Login = QaclPPLoginEvent_t;
// "loginUser" is text and not a numeric "uid", and "loginByAddId" is sent as a separate row after
// the device numbers. A receiver should look at the flag's presence bit as well, since an absent
// flag is not the same as one sent as false.
constexpr Qacl::Field kPPLogin[] = {
    QACL_ATTR(Login, String, loginUser, QACL_BIT(Login, loginUser)),
    QACL_ATTR(Login, Int, ppn, QACL_BIT(Login, ppn)),
    QACL_ATTR(Login, Int, ppnSec, QACL_BIT(Login, ppnSec)),
    QACL_ATTR(Login, Bool, loginByAddId, QACL_BIT(Login, loginByAddId)),
    QACL_ATTR(Login, String, ipei, QACL_BIT(Login, ipei)),
};
using Moved = QaclPPUserMovedLocallyEvent_t;
// The current numbers come first, in the order of kSipIds, and the former ones last. A user moved
// from device 5 to device 9 is thus reported with "ppn" 9 and "ppnOld" 5. All six rows are Int,
// though the user record holds "ppnOld" as Unsigned.
constexpr Qacl::Field kPPUserMovedLocally[] = {
    QACL_ATTR(Moved, Int, uid, QACL_BIT(Moved, uid)),
    QACL_ATTR(Moved, Int, uidSec, QACL_BIT(Moved, uidSec)),
    QACL_ATTR(Moved, Int, ppn, QACL_BIT(Moved, ppn)),
    QACL_ATTR(Moved, Int, ppnSec, QACL_BIT(Moved, ppnSec)),
    QACL_ATTR(Moved, Int, ppnOld, QACL_BIT(Moved, ppnOld)),
    QACL_ATTR(Moved, Int, ppnSecOld, QACL_BIT(Moved, ppnSecOld)),
};
using DevCnf = QaclPPDevCnfEvent_t;
// The flag follows the record, so kOneDev does not fit. One "deleted" flag is enough because the
// event concerns a single record; kUserDevDeleted needs two to tell the user from the device.
constexpr Qacl::Field kPPDevCnf[] = {
    QACL_CHILD(DevCnf, pp, QACL_BIT(DevCnf, pp)),
    QACL_ATTR(DevCnf, Bool, deleted, QACL_BIT(DevCnf, deleted)),
};
using DevSum = QaclPPDevSummaryEvent_t;
// These are plain Int rows with no child records, so the event stays small however many devices it
// sums up.
constexpr Qacl::Field kPPDevSummary[] = {
    QACL_ATTR(DevSum, Int, nRecords, QACL_BIT(DevSum, nRecords)),
    QACL_ATTR(DevSum, Int, ppnFirst, QACL_BIT(DevSum, ppnFirst)),
    QACL_ATTR(DevSum, Int, subscribed, QACL_BIT(DevSum, subscribed)),
};
using Trans = QaclPPTransactionEvent_t;
// "trType" leads here and no "relTime" row exists; compare kPPTransactionRecord before copying
// rows from one to the other.
constexpr Qacl::Field kPPTransaction[] = {
    QACL_ATTR(Trans, Enum, trType, QACL_BIT(Trans, trType)),
    QACL_ATTR(Trans, Int, ppn, QACL_BIT(Trans, ppn)),
    QACL_ATTR(Trans, Int, rfpId, QACL_BIT(Trans, rfpId)),
};
using UserCnf = QaclPPUserCnfEvent_t;
// The user-side twin of kPPDevCnf: record first, flag second. Keep the two in step when one of
// them gains a row.
constexpr Qacl::Field kPPUserCnf[] = {
    QACL_CHILD(UserCnf, user, QACL_BIT(UserCnf, user)),
    QACL_ATTR(UserCnf, Bool, deleted, QACL_BIT(UserCnf, deleted)),
};
using UserSum = QaclPPUserSummaryEvent_t;
// As with QACL_X_SERVICE, the comma is part of the expansion. The macro has UserSum and the kind
// Int built in, so it cannot serve another table or a member of another kind.
#define QACL_X_COUNT(m) QACL_ATTR(UserSum, Int, m, QACL_BIT(UserSum, m)),
// The ten rows go on the wire from left to right and top to bottom, so re-sorting the names would
// change the message. The comma left before the closing brace is allowed in a braced initializer.
constexpr Qacl::Field kPPUserSummary[] = {
    QACL_X_COUNT(nRecords) QACL_X_COUNT(uidFirst) QACL_X_COUNT(nSipRegistration)
        QACL_X_COUNT(nLocatable) QACL_X_COUNT(nMsgSend) QACL_X_COUNT(usersActiveMonitored)
            QACL_X_COUNT(usersPassiveMonitored) QACL_X_COUNT(usersWarned)
                QACL_X_COUNT(usersUnavailable) QACL_X_COUNT(usersEscalated)};
#undef QACL_X_COUNT
using State = QaclPPStateEvent_t;
// Every row has its own presence bit, so an event may report only part of the state, for instance
// "ppn" with "batteryLevel" alone. Readers have to check the bit before using a value:
// "registered" as false and "registered" not sent are different things.
constexpr Qacl::Field kPPState[] = {
    QACL_ATTR(State, Int, ppn, QACL_BIT(State, ppn)),
    QACL_ATTR(State, Bool, onHook, QACL_BIT(State, onHook)),
    QACL_ATTR(State, Bool, silentCharging, QACL_BIT(State, silentCharging)),
    QACL_ATTR(State, Enum, callState, QACL_BIT(State, callState)),
    QACL_ATTR(State, Int, batteryLevel, QACL_BIT(State, batteryLevel)),
    QACL_ATTR(State, String, swVersion, QACL_BIT(State, swVersion)),
    QACL_ATTR(State, Bool, registered, QACL_BIT(State, registered)),
    QACL_ATTR(State, Enum, regServerType, QACL_BIT(State, regServerType)),
    QACL_ATTR(State, String, regServerAddr, QACL_BIT(State, regServerAddr)),
    QACL_ATTR(State, Int, regServerPort, QACL_BIT(State, regServerPort)),
    QACL_ATTR(State, Enum, sipEvent, QACL_BIT(State, sipEvent)),
    QACL_ATTR(State, Bool, isUsbConnected, QACL_BIT(State, isUsbConnected)),
    QACL_ATTR(State, Bool, isInCharger, QACL_BIT(State, isInCharger)),
};

}  // namespace

// The tables live in the unnamed namespace and are visible only in this source file; the lines
// from here on tie each one to its struct. They must follow the tables they name.
QACL_RECORD(QaclPPDevType_t, kPPDev);
// The user reader's password work buffer starts at 300 bytes (100 elsewhere).
QACL_RECORD(QaclPPUserType_t, kPPUser, {.password_capacity = 300});
// A record is a nested part of a message, hence QACL_RECORD here and QACL_MESSAGE for the types
// that travel by themselves.
QACL_RECORD(QaclPPUserDevType_t, kPPUserDev);
QACL_RECORD(QaclPPTransactionRecordType_t, kPPTransactionRecord);

// The template argument must repeat the message type in front of it. With another type the rows
// would describe the members and presence bits of the wrong struct.
QACL_MESSAGE(QaclPPSIPRegisterRequest_t, kSipIds<QaclPPSIPRegisterRequest_t>);
QACL_MESSAGE(QaclPPSIPDeregisterRequest_t, kSipIds<QaclPPSIPDeregisterRequest_t>);
QACL_MESSAGE(QaclGetPPDevRequest_t, kGetPPDev);
QACL_MESSAGE(QaclGetPPDevByIPEIRequest_t, kGetPPDevByIPEI);
// Create and set requests carry the whole device record as a child, whereas get and delete carry
// only keys.
QACL_MESSAGE(QaclCreatePPDevRequest_t, kOneDev<QaclCreatePPDevRequest_t>);
QACL_MESSAGE(QaclDeletePPDevRequest_t, kDeletePPDev);
QACL_MESSAGE(QaclSetPPDevRequest_t, kOneDev<QaclSetPPDevRequest_t>);
QACL_MESSAGE(QaclGetPPUserRequest_t, kGetPPUser);
QACL_MESSAGE(QaclGetPPUserByNumberRequest_t, kGetPPUserByNumber);
QACL_MESSAGE(QaclCreatePPUserRequest_t, kOneUser<QaclCreatePPUserRequest_t>);
QACL_MESSAGE(QaclDeletePPUserRequest_t, kDeletePPUser);
QACL_MESSAGE(QaclSetPPUserRequest_t, kOneUser<QaclSetPPUserRequest_t>);
QACL_MESSAGE(QaclSetPPUserDevRelationRequest_t, kSetPPUserDevRelation);
QACL_MESSAGE(QaclGetPPRequest_t, kGetPP);
// The same template describes QaclPPCnfEvent_t below, so a row added to kUserDevDeleted changes
// this request and that event together, and both structs need the member.
QACL_MESSAGE(QaclSetPPRequest_t, kUserDevDeleted<QaclSetPPRequest_t>);

// No field rows belong to this response. The numbers of the registration travel in the request and
// in the registered and deregistered events, which use kSipIds.
QACL_HEAD_ONLY(QaclPPSIPRegisterResponse_t);
QACL_HEAD_ONLY(QaclPPSIPDeregisterResponse_t);
QACL_MESSAGE(QaclGetPPDevResponse_t, kDevList<QaclGetPPDevResponse_t>);
QACL_MESSAGE(QaclGetPPDevByIPEIResponse_t, kOneDev<QaclGetPPDevByIPEIResponse_t>);
QACL_MESSAGE(QaclCreatePPDevResponse_t, kOneDev<QaclCreatePPDevResponse_t>);
// A deletion is answered without a record, unlike create and set, which return the device.
QACL_HEAD_ONLY(QaclDeletePPDevResponse_t);
QACL_MESSAGE(QaclSetPPDevResponse_t, kOneDev<QaclSetPPDevResponse_t>);
QACL_MESSAGE(QaclGetPPUserResponse_t, kUserList<QaclGetPPUserResponse_t>);
QACL_MESSAGE(QaclGetPPUserByNumberResponse_t, kOneUser<QaclGetPPUserByNumberResponse_t>);
QACL_MESSAGE(QaclCreatePPUserResponse_t, kOneUser<QaclCreatePPUserResponse_t>);
QACL_HEAD_ONLY(QaclDeletePPUserResponse_t);
QACL_MESSAGE(QaclSetPPUserResponse_t, kOneUser<QaclSetPPUserResponse_t>);
// Only the user comes back, not the device, so this is kOneUser and not one of the tables with
// both children.
QACL_MESSAGE(QaclSetPPUserDevRelationResponse_t, kOneUser<QaclSetPPUserDevRelationResponse_t>);
QACL_MESSAGE(QaclGetPPResponse_t, kGetPPResp);
QACL_MESSAGE(QaclSetPPResponse_t, kSetPPResp);

QACL_MESSAGE(QaclDECTLocateEvent_t, kDECTLocate);
QACL_MESSAGE(QaclDECTSubscribeEvent_t, kDECTSubscribe);
QACL_MESSAGE(QaclPPLinkEvent_t, kPPLink);
QACL_MESSAGE(QaclPPLoginEvent_t, kPPLogin);
QACL_MESSAGE(QaclPPUserMovedLocallyEvent_t, kPPUserMovedLocally);
// The event has the same four rows as the register request, but its own instance of the table,
// bound to its own struct.
QACL_MESSAGE(QaclPPSIPRegisteredEvent_t, kSipIds<QaclPPSIPRegisteredEvent_t>);
QACL_MESSAGE(QaclPPSIPDeregisteredEvent_t, kSipIds<QaclPPSIPDeregisteredEvent_t>);
QACL_MESSAGE(QaclPPDevCnfEvent_t, kPPDevCnf);
QACL_MESSAGE(QaclPPDevSummaryEvent_t, kPPDevSummary);
QACL_MESSAGE(QaclPPTransactionEvent_t, kPPTransaction);
QACL_MESSAGE(QaclPPUserCnfEvent_t, kPPUserCnf);
QACL_MESSAGE(QaclPPUserSummaryEvent_t, kPPUserSummary);
QACL_MESSAGE(QaclPPCnfEvent_t, kUserDevDeleted<QaclPPCnfEvent_t>);
QACL_MESSAGE(QaclPPStateEvent_t, kPPState);
