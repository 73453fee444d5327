// QACL protocol names: the site event types and the message-code table (the name of
// every QACL signal number). Header-only tables so that modules below QACL (NH) can read
// them without linking the QACL module.
#pragma once
#include <cstdint>
#include <cstring>

// Row type shared by the message-code and event-type tables. The lookups get no length, so a table
// has to end with a row whose name is NULL. The value in that last row is never compared, which is
// why its 0 cannot be mistaken for START or None entries.
struct QaclEnumEntry_t {
  const char* name;  // wire spelling; NULL ends a table
  int value;
};

// The 59 requests, by the upper-case stem of their element name, in signal order.
// Each request is QACL_<stem>_REQ and its response QACL_<stem>_RES = request + 59.
#define QACL_REQUEST_LIST(X) \
X(OPEN) \
  X(CLOSE) \
  X(GETVERSIONS) \
  X(LIMITS) \
  X(SUBSCRIBE) \
  X(PING) \
  X(GETSYSTEMNAME) \
  X(GETHEALTHSTATE) \
  X(GETSYSTEMCREDENTIALS) \
  X(SETSYSTEMCREDENTIALS) \
  X(GETCONFIGURL) \
  X(SETCONFIGURL) \
  X(GETPARK) \
  X(GETSARI) \
  X(SETSARI) \
  X(GETDECTSUBSCRIPTIONMODE) \
  X(SETDECTSUBSCRIPTIONMODE) \
  X(DECTLOCATEREJECT) \
  X(DECTSUBSCRIBEREJECT) \
  X(GETDEVAUTOCREATE) \
  X(SETDEVAUTOCREATE) \
  X(PPSIPREGISTER) \
  X(PPSIPDEREGISTER) \
  X(GETPPDEV) \
  X(GETPPDEVBYIPEI) \
  X(CREATEPPDEV) \
  X(DELETEPPDEV) \
  X(SETPPDEV) \
  X(GETPPUSER) \
  X(GETPPUSERBYNUMBER) \
  X(CREATEPPUSER) \
  X(DELETEPPUSER) \
  X(SETPPUSER) \
  X(SETPPUSERDEVRELATION) \
  X(GETPP) \
  X(SETPP) \
  X(GETFACPREFIX) \
  X(SETFACPREFIX) \
  X(SENDMESSAGE) \
  X(DELETEMESSAGE) \
  X(CANCELMESSAGE) \
  X(ROUTEEVENTFROMHVN) \
  X(ROUTERESPONSEFROMHVN) \
  X(CREATECONFERENCEROOM) \
  X(DELETECONFERENCEROOM) \
  X(GETCONFERENCEROOM) \
  X(SETCONFERENCEROOM) \
  X(CLIENTINFO) \
  X(SETHVNCONTROLSTATE) \
  X(CREATEAPPLICATIONDATACHANNEL) \
  X(DELETEAPPLICATIONDATACHANNEL) \
  X(APPLICATIONDATACHANNEL) \
  X(SUBSCRIBEAPPLICATIONDATACHANNEL) \
  X(CREATEONETIMECVPACCESS) \
  X(TRIGGERSYSTEMUPDATEACTION) \
  X(GETSYSTEMUPDATE) \
  X(SETSYSTEMUPDATE) \
  X(GETSYSTEMUPDATETRIGGER) \
  X(SETSYSTEMUPDATETRIGGER)

// The 60 events (element name without its leading "Event"), in signal order.
#define QACL_EVENT_LIST(X) \
  X(CLOSE) \
  X(PPFIRMWAREUPDATECNF) \
  X(PPFIRMWAREUPDATEOVERVIEW) \
  X(PPFIRMWAREUPDATESTATUS) \
  X(PPFIRMWAREURLCNF) \
  X(SYSTEMNAMECNF) \
  X(SYSVOICEBOXNUMCNF) \
  X(HEALTHSTATE) \
  X(SYSTEMCREDENTIALSCNF) \
  X(CONFIGURLCNF) \
  X(NETPARAMSCNF) \
  X(PARKCNF) \
  X(SARICNF) \
  X(DECTREGDOMAINCNF) \
  X(DECTSUBSCRIPTIONMODE) \
  X(DECTLOCATE) \
  X(DECTSUBSCRIBE) \
  X(DEVAUTOCREATECNF) \
  X(BASICSIPCNF) \
  X(ADVANCEDSIPCNF) \
  X(BACKUPSIPCNF) \
  X(RTPCNF) \
  X(DTMFCNF) \
  X(REGISTRATIONTRAFFICSHAPINGCNF) \
  X(SUPLSERVCNF) \
  X(CONFERENCESERVERSIPCNF) \
  X(PPLOGINVARIANTCNF) \
  X(PPLINK) \
  X(PPLOGIN) \
  X(PPUSERMOVEDLOCALLY) \
  X(PPSIPREGISTERED) \
  X(PPSIPDEREGISTERED) \
  X(RESTRICTEDSUBSCRIPTIONDURATIONCNF) \
  X(PPDEVCNF) \
  X(PPDEVSUMMARY) \
  X(PPTRANSACTION) \
  X(PPUSERCNF) \
  X(PPUSERSUMMARY) \
  X(PPCNF) \
  X(PPSTATE) \
  X(FACCNF) \
  X(FACPREFIXCNF) \
  X(LDAPCNF) \
  X(MESSAGEQUEUEEMPTY) \
  X(MESSAGEPROGRESS) \
  X(MESSAGECONFIRMATION) \
  X(MESSAGESEND) \
  X(EVENTFROMHVN) \
  X(REQUESTTOHVN) \
  X(RESPONSEFROMHVN) \
  X(JMACNF) \
  X(XMLAPPLICATIONCNF) \
  X(CONFERENCEROOMCNF) \
  X(ADDITIONALSETTINGSCNF) \
  X(CLIENTINFO) \
  X(HVNCONTROLSTATE) \
  X(APPLICATIONDATACHANNELCNF) \
  X(APPLICATIONDATACHANNEL) \
  X(SYSTEMUPDATECNF) \
  X(SYSTEMUPDATETRIGGERCNF)

// Numbers run on implicitly from 0x600 (1536): three commands at 1536 to 1538, requests from 1539,
// responses from 1598, events from 1657. A stem's position in its list therefore fixes its number,
// and inserting, removing or swapping stems renumbers signals. The suffix keeps stems that occur
// in both lists apart, as with QACL_CLOSE_REQ and QACL_CLOSE_EVT.
enum QaclSignal : uint32_t {
  QACL_START_CMD = 0x600,
  QACL_STOP_CMD,
  QACL_STATUS_CMD,
#define QACL_X_REQ(stem) QACL_##stem##_REQ,
  // The same list is expanded again for the responses, which gives both blocks equal length and
  // order. That is what makes the distance from a request to its response constant.
  QACL_REQUEST_LIST(QACL_X_REQ)
#undef QACL_X_REQ
#define QACL_X_RES(stem) QACL_##stem##_RES,
  QACL_REQUEST_LIST(QACL_X_RES)
#undef QACL_X_RES
#define QACL_X_EVT(stem) QACL_##stem##_EVT,
  QACL_EVENT_LIST(QACL_X_EVT)
#undef QACL_X_EVT
  // Range markers; a LAST marker is one past its range.
  QACL_SIGNAL_FIRST = 0x600,
  QACL_CMD_FIRST = 0x600,
  // Shares its number with the first request, 1539, because the end of one range is the start of
  // the next. Loops and tests over these ranges need "<" against a LAST marker, not "<=".
  QACL_CMD_LAST = QACL_OPEN_REQ,
  QACL_SIGNAL_REQ_FIRST = QACL_OPEN_REQ,
  QACL_SIGNAL_REQ_LAST = QACL_OPEN_RES,
  QACL_SIGNAL_RES_FIRST = QACL_OPEN_RES,
  QACL_SIGNAL_RES_LAST = QACL_CLOSE_EVT,
  QACL_SIGNAL_EVT_FIRST = QACL_CLOSE_EVT,
  // No further block follows the events, so the end is taken from the last event by name. An event
  // appended to the list needs this line changed too: otherwise the new event gets 1717 while the
  // marker also stays at 1717, leaving it outside the event range with the assertions below still
  // holding.
  QACL_SIGNAL_EVT_LAST = QACL_SYSTEMUPDATETRIGGERCNF_EVT + 1,
  QACL_SIGNAL_LAST = QACL_SIGNAL_EVT_LAST,
};
// Pins the absolute numbers, so a changed count of commands or requests stops the build. With 59
// requests, 1539 + 59 = 1598 and 1598 + 59 = 1657. Swapping two stems keeps these sums and is not
// caught here.
static_assert(QACL_OPEN_REQ == 1539 && QACL_OPEN_RES == 1598 && QACL_CLOSE_EVT == 1657);
static_assert(QACL_SIGNAL_EVT_LAST == 1717);
// Meaningful only when added to a request number. PING is the sixth request, so QACL_PING_REQ is
// 1539 + 5 = 1544 and QACL_PING_RES is 1544 + 59 = 1603. Added to a response, it would land in the
// event range instead.
constexpr uint32_t QACL_REQ_TO_RES = QACL_SIGNAL_RES_FIRST - QACL_SIGNAL_REQ_FIRST;  // 59
// Subtracting QACL_SIGNAL_EVT_FIRST from an event number gives an index from 0 to 59, which fits
// an array of this size.
constexpr int QACL_EVENT_COUNT = QACL_SIGNAL_EVT_LAST - QACL_SIGNAL_EVT_FIRST;  // 60

// The 64-bit signed parameter lets a caller pass a negative or very large number without it
// wrapping into the range. 1657 and 1716 are events; 1656, the last response, and 1717, the end
// marker, are not.
constexpr bool qacl_is_event(int64_t signo) {
  return signo >= QACL_SIGNAL_EVT_FIRST && signo < QACL_SIGNAL_EVT_LAST;
}

// Message-code table: one row per signal number from 0x600 to 0x6B4 in rising order, then
// the range markers, so that a number shared by a message and a marker names the message.
inline constexpr QaclEnumEntry_t kQaclMessageCodes[] = {
    {"QACL_START_CMD", QACL_START_CMD},
    {"QACL_STOP_CMD", QACL_STOP_CMD},
    {"QACL_STATUS_CMD", QACL_STATUS_CMD},
#define QACL_X_REQ(stem) {"QACL_" #stem "_REQ", QACL_##stem##_REQ},
    QACL_REQUEST_LIST(QACL_X_REQ)
#undef QACL_X_REQ
#define QACL_X_RES(stem) {"QACL_" #stem "_RES", QACL_##stem##_RES},
    QACL_REQUEST_LIST(QACL_X_RES)
#undef QACL_X_RES
#define QACL_X_EVT(stem) {"QACL_" #stem "_EVT", QACL_##stem##_EVT},
    QACL_EVENT_LIST(QACL_X_EVT)
#undef QACL_X_EVT
    {"QACL_SIGNAL_FIRST", QACL_SIGNAL_FIRST},
    {"QACL_CMD_FIRST", QACL_CMD_FIRST},
    {"QACL_CMD_LAST", QACL_CMD_LAST},
    {"QACL_SIGNAL_REQ_FIRST", QACL_SIGNAL_REQ_FIRST},
    {"QACL_SIGNAL_REQ_LAST", QACL_SIGNAL_REQ_LAST},
    {"QACL_SIGNAL_RES_FIRST", QACL_SIGNAL_RES_FIRST},
    {"QACL_SIGNAL_RES_LAST", QACL_SIGNAL_RES_LAST},
    {"QACL_SIGNAL_EVT_FIRST", QACL_SIGNAL_EVT_FIRST},
    {"QACL_SIGNAL_EVT_LAST", QACL_SIGNAL_EVT_LAST},
    {"QACL_SIGNAL_LAST", QACL_SIGNAL_LAST},
    {nullptr, 0},
};

// Site event types (name, value); 54 has no row.
#define QACL_EVENT_TYPE_LIST(X) \
  X(NONE, "None", 0) \
  X(ACCOUNTCNF, "AccountCnf", 1) \
  X(ACCOUNTSUMMARY, "AccountSummary", 2) \
  X(ACLCNF, "ACLCnf", 3) \
  X(ALARMCALLPROGRESS, "AlarmCallProgress", 4) \
  X(ALARMTRIGGER, "AlarmTrigger", 5) \
  X(ALARMTRIGGERCNF, "AlarmTriggerCnf", 6) \
  X(APPLICATIONDATACHANNEL, "ApplicationDataChannel", 7) \
  X(AUTODBCNF, "AutoDBCnf", 8) \
  X(CONFERENCE, "Conference", 9) \
  X(CONFERENCECNF, "ConferenceCnf", 10) \
  X(DECTSUBSCRIPTIONMODE, "DECTSubscriptionMode", 11) \
  X(DIGITTREATMENTCNF, "DigitTreatmentCnf", 12) \
  X(EVENTLOG, "EventLog", 13) \
  X(FACCNF, "FACCnf", 14) \
  X(LOCATING, "Locating", 17) \
  X(MESSAGECONFIRMATION, "MessageConfirmation", 18) \
  X(MESSAGEPROGRESS, "MessageProgress", 19) \
  X(MESSAGEQUEUEEMPTY, "MessageQueueEmpty", 20) \
  X(MESSAGESEND, "MessageSend", 21) \
  X(HVNMSGROUTING, "HVNMsgRouting", 22) \
  X(HVNCVNCNF, "HVNCVNCnf", 23) \
  X(PARKSERVERRESULT, "ParkServerResult", 24) \
  X(POSITIONTRACK, "PositionTrack", 25) \
  X(PPDEVCNF, "PPDevCnf", 26) \
  X(PPFIRMWAREUPDATECNF, "PPFirmwareUpdateCnf", 27) \
  X(PPFIRMWAREUPDATEOVERVIEW, "PPFirmwareUpdateOverview", 28) \
  X(PPFIRMWAREUPDATESTATE, "PPFirmwareUpdateState", 29) \
  X(PPFIRMWARESTATE, "PPFirmwareState", 30) \
  X(PPZCM, "PPZCM", 31) \
  X(PPSTATE, "PPState", 32) \
  X(PPCALLSTATE, "PPCallState", 33) \
  X(PPDEVSUMMARY, "PPDevSummary", 34) \
  X(PPDEVSTATE, "PPDevState", 35) \
  X(PPCALLSTATECALLING, "PPCallStateCalling", 36) \
  X(PPCALLSTATEPAGING, "PPCallStatePaging", 37) \
  X(PPCALLSTATECONNECTED, "PPCallStateConnected", 38) \
  X(PPCALLSTATEIDLE, "PPCallStateIdle", 39) \
  X(PPCALLSTATENONE, "PPCallStateNone", 40) \
  X(PPCALLSTATERINGING, "PPCallStateRinging", 41) \
  X(PPDEVSTATEONHOOK, "PPDevStateOnHook", 42) \
  X(PPDEVSTATESILENTCHARGING, "PPDevStateSilentCharging", 43) \
  X(PPDEVSTATEBATTERYLEVEL, "PPDevStateBatteryLevel", 44) \
  X(PPDEVSTATESWVERSION, "PPDevStateSwVersion", 45) \
  X(PPSIPSTATE, "PPSipState", 46) \
  X(PPSIPSTATEREGEVENT, "PPSipStateRegEvent", 47) \
  X(PPSIPSTATEENDEVENT, "PPSipStateEndEvent", 48) \
  X(PPSIPSTATENOTIFYEVENT, "PPSipStateNotifyEvent", 49) \
  X(PPSIPSTATEREGISTERED, "PPSipStateRegistered", 50) \
  X(PPSIPSTATESERVERTYPE, "PPSipStateServerType", 51) \
  X(PPSIPSTATESERVERADDR, "PPSipStateServerAddr", 52) \
  X(PPSIPSTATESERVERPORT, "PPSipStateServerPort", 53) \
  X(PPTRANSACTION, "PPTransaction", 55) \
  X(PPTRANSACTIONLINKESTABLISH, "PPTransactionLinkEstablish", 56) \
  X(PPTRANSACTIONRELEASE, "PPTransactionRelease", 57) \
  X(PPTRANSACTIONESTABLISH, "PPTransactionEstablish", 58) \
  X(PPTRANSACTIONPPNOTFOUND, "PPTransactionPPNotFound", 59) \
  X(PPTRANSACTIONPAGINGSTARTED, "PPTransactionPagingStarted", 60) \
  X(PPTRANSACTIONRELEASEFROMPP, "PPTransactionReleaseFromPP", 61) \
  X(PPTRANSACTIONPPSETUPREJECTED, "PPTransactionPPSetupRejected", 62) \
  X(PPTRANSACTIONCOMSRELEASE, "PPTransactionComsRelease", 63) \
  X(PPTRANSACTIONCOMSESTABLISH, "PPTransactionComsEstablish", 64) \
  X(PPTRANSACTIONSSFAC, "PPTransactionSsFac", 65) \
  X(PPTRANSACTIONSSRELEASE, "PPTransactionSsRelease", 66) \
  X(PPTRANSACTIONSSESTABLISH, "PPTransactionSsEstablish", 67) \
  X(PPTRANSACTIONCONNHANDOVER, "PPTransactionConnHandover", 68) \
  X(PPTRANSACTIONLOCREG, "PPTransactionLocReg", 69) \
  X(PPTRANSACTIONDETACH, "PPTransactionDetach", 70) \
  X(PPUSERCNF, "PPUserCnf", 71) \
  X(PPUSERSUMMARY, "PPUserSummary", 72) \
  X(RFPCNF, "RFPCnf", 73) \
  X(RFPCONNECTATTEMPT, "RFPConnectAttempt", 74) \
  X(RFPDETAILS, "RFPDetails", 75) \
  X(RFPIPQUALITY, "RFPIpQuality", 76) \
  X(RFPMSQUALITY, "RFPMsQuality", 77) \
  X(RFPSTATE, "RFPState", 78) \
  X(RFPSUMMARY, "RFPSummary", 79) \
  X(RFPSYNC, "RFPSync", 80) \
  X(RFPSYNCQUALITY, "RFPSyncQuality", 81) \
  X(ROAMING, "Roaming", 82) \
  X(SITECNF, "SiteCnf", 83) \
  X(SITESUMMARY, "SiteSummary", 84) \
  X(SYSTEMCNF, "SystemCnf", 85) \
  X(SYSTEMSTATE, "SystemState", 86) \
  X(USERDATAIMPORT, "UserDataImport", 87) \
  X(WLANCLIENT, "WLANClient", 88) \
  X(WLANPROFILECNF, "WLANProfileCnf", 89) \
  X(SIPCIPHERS, "SIPCiphers", 90)

// Values are written out in the list rather than counted, so a row can be moved without changing
// its number. The numbers 15, 16 and 54 have no enumerator, so code that walks from 0 to 90 has to
// expect gaps.
enum QaclEventType_t : int32_t {
#define QACL_X_ET(up, name, value) QACL_EVENTTYPE_##up = value,
  QACL_EVENT_TYPE_LIST(QACL_X_ET)
#undef QACL_X_ET
};

// Built from the same list as the enumeration, so a new row there reaches the enumerators and both
// name tables together.
inline constexpr QaclEnumEntry_t kQaclEventTypeNames[] = {
#define QACL_X_ET(up, name, value) {name, value},
    QACL_EVENT_TYPE_LIST(QACL_X_ET)
#undef QACL_X_ET
    {nullptr, 0},
};
// The enumeration's own names ("QACL_EVENTTYPE_SYSTEMCNF"), for logs.
inline constexpr QaclEnumEntry_t kQaclEventTypeEnumNames[] = {
#define QACL_X_ET(up, name, value) {"QACL_EVENTTYPE_" #up, value},
    QACL_EVENT_TYPE_LIST(QACL_X_ET)
#undef QACL_X_ET
    {nullptr, 0},
};

namespace Qacl {

// First row with the value, NULL when none.
constexpr const char* table_name(const QaclEnumEntry_t* table, int value) {
  // A linear scan in which the first match wins. In the message-code table 1539 gives
  // "QACL_OPEN_REQ", not "QACL_CMD_LAST", since the marker rows come later; 1717 belongs to
  // markers alone and gives "QACL_SIGNAL_EVT_LAST".
  for (; table->name; ++table)
    if (table->value == value) return table->name;
  return nullptr;
}
// Value of the first row with exactly that name, -1 when none.
inline int value_from_string(const char* text, const QaclEnumEntry_t* table) {
  // Tested first because strcmp must not be given a NULL pointer.
  if (!text) return -1;
  // The comparison is case-sensitive and covers the whole name: "SystemCnf" gives 85, "systemcnf"
  // gives -1.
  for (; table->name; ++table)
    if (strcmp(table->name, text) == 0) return table->value;
  // Works as the "not found" result only while no table holds a negative value. Zero would not do,
  // as "None" is a real entry with value 0.
  return -1;
}

constexpr const char* signo_to_string(uint32_t signo) {
  // Table values are int, so numbers above the int maximum are turned away before the cast, which
  // could otherwise make them negative. Numbers that fit but have no row also give NULL, so check
  // the result before using it as a string.
  return signo > 0x7fffffffu ? nullptr : table_name(kQaclMessageCodes, static_cast<int>(signo));
}
// Marker names are rows as well, so "QACL_CMD_LAST" is accepted and yields 1539, which
// signo_to_string turns back into "QACL_OPEN_REQ".
[[nodiscard]] bool string_to_signo(const char* name, uint32_t& signo);

// Gives the wire spelling, "SystemCnf" for 85, and NULL for a value cast from a number without a
// row, such as 54.
constexpr const char* to_string(QaclEventType_t t) { return table_name(kQaclEventTypeNames, t); }
// Expects the wire spelling; an enumerator name such as "QACL_EVENTTYPE_SYSTEMCNF" is not in the
// table it searches and returns false.
[[nodiscard]] bool from_string(const char* name, QaclEventType_t& t);
// "QACL_EVENTTYPE_..." of a value, NULL when the enumeration has none.
constexpr const char* event_type_enum_name(int t) {
  // Takes a plain int, so a raw number can be looked up without first casting it to the
  // enumeration.
  return table_name(kQaclEventTypeEnumNames, t);
}

}  // namespace Qacl
