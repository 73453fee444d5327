// QACL protocol names: the catalogue of the 178 message types (request, response and
// event names in signal order), the message-code table (the name of every QACL signal
// number) and the site event types. Header-only and apart from QACL, so that modules
// below QACL (NH) read them without linking or including the QACL module.
#pragma once
#include <cstdint>
#include <cstring>

struct QaclEnumEntry_t {
  const char* name;  // wire spelling; NULL ends a table
  int value;
};

// The name table of an enumerated type: QaclEnumTable<E>::rows, ended by a NULL name.
template <class E>
struct QaclEnumTable;

// The tables are laid out by hand: one row per name.
// clang-format off

// The catalogue. Each row is (Name, NAME): the message name as the element spells it and
// its capitals. Request k is QACL_<NAME>_REQ = 0x603 + k, structure Qacl<Name>Request_t,
// element <Name>; its response QACL_<NAME>_RES = request + 59, Qacl<Name>Response_t,
// element <Name>Resp. Rows never move: every number follows from the position.
#define QACL_REQUEST_LIST(X) \
  X(Open, OPEN) \
  X(Close, CLOSE) \
  X(GetVersions, GETVERSIONS) \
  X(Limits, LIMITS) \
  X(Subscribe, SUBSCRIBE) \
  X(Ping, PING) \
  X(GetSystemName, GETSYSTEMNAME) \
  X(GetHealthState, GETHEALTHSTATE) \
  X(GetSystemCredentials, GETSYSTEMCREDENTIALS) \
  X(SetSystemCredentials, SETSYSTEMCREDENTIALS) \
  X(GetConfigURL, GETCONFIGURL) \
  X(SetConfigURL, SETCONFIGURL) \
  X(GetPARK, GETPARK) \
  X(GetSARI, GETSARI) \
  X(SetSARI, SETSARI) \
  X(GetDECTSubscriptionMode, GETDECTSUBSCRIPTIONMODE) \
  X(SetDECTSubscriptionMode, SETDECTSUBSCRIPTIONMODE) \
  X(DECTLocateReject, DECTLOCATEREJECT) \
  X(DECTSubscribeReject, DECTSUBSCRIBEREJECT) \
  X(GetDevAutoCreate, GETDEVAUTOCREATE) \
  X(SetDevAutoCreate, SETDEVAUTOCREATE) \
  X(PPSIPRegister, PPSIPREGISTER) \
  X(PPSIPDeregister, PPSIPDEREGISTER) \
  X(GetPPDev, GETPPDEV) \
  X(GetPPDevByIPEI, GETPPDEVBYIPEI) \
  X(CreatePPDev, CREATEPPDEV) \
  X(DeletePPDev, DELETEPPDEV) \
  X(SetPPDev, SETPPDEV) \
  X(GetPPUser, GETPPUSER) \
  X(GetPPUserByNumber, GETPPUSERBYNUMBER) \
  X(CreatePPUser, CREATEPPUSER) \
  X(DeletePPUser, DELETEPPUSER) \
  X(SetPPUser, SETPPUSER) \
  X(SetPPUserDevRelation, SETPPUSERDEVRELATION) \
  X(GetPP, GETPP) \
  X(SetPP, SETPP) \
  X(GetFACPrefix, GETFACPREFIX) \
  X(SetFACPrefix, SETFACPREFIX) \
  X(SendMessage, SENDMESSAGE) \
  X(DeleteMessage, DELETEMESSAGE) \
  X(CancelMessage, CANCELMESSAGE) \
  X(RouteEventFromHVN, ROUTEEVENTFROMHVN) \
  X(RouteResponseFromHVN, ROUTERESPONSEFROMHVN) \
  X(CreateConferenceRoom, CREATECONFERENCEROOM) \
  X(DeleteConferenceRoom, DELETECONFERENCEROOM) \
  X(GetConferenceRoom, GETCONFERENCEROOM) \
  X(SetConferenceRoom, SETCONFERENCEROOM) \
  X(ClientInfo, CLIENTINFO) \
  X(SetHVNControlState, SETHVNCONTROLSTATE) \
  X(CreateApplicationDataChannel, CREATEAPPLICATIONDATACHANNEL) \
  X(DeleteApplicationDataChannel, DELETEAPPLICATIONDATACHANNEL) \
  X(ApplicationDataChannel, APPLICATIONDATACHANNEL) \
  X(SubscribeApplicationDataChannel, SUBSCRIBEAPPLICATIONDATACHANNEL) \
  X(CreateOneTimeCVPAccess, CREATEONETIMECVPACCESS) \
  X(TriggerSystemUpdateAction, TRIGGERSYSTEMUPDATEACTION) \
  X(GetSystemUpdate, GETSYSTEMUPDATE) \
  X(SetSystemUpdate, SETSYSTEMUPDATE) \
  X(GetSystemUpdateTrigger, GETSYSTEMUPDATETRIGGER) \
  X(SetSystemUpdateTrigger, SETSYSTEMUPDATETRIGGER)

// The 60 events, in signal order: event k is QACL_<NAME>_EVT = 0x679 + k, structure
// Qacl<Name>Event_t, element Event<Name>.
#define QACL_EVENT_LIST(X) \
  X(Close, CLOSE) \
  X(PPFirmwareUpdateCnf, PPFIRMWAREUPDATECNF) \
  X(PPFirmwareUpdateOverview, PPFIRMWAREUPDATEOVERVIEW) \
  X(PPFirmwareUpdateStatus, PPFIRMWAREUPDATESTATUS) \
  X(PPFirmwareURLCnf, PPFIRMWAREURLCNF) \
  X(SystemNameCnf, SYSTEMNAMECNF) \
  X(SysVoiceboxNumCnf, SYSVOICEBOXNUMCNF) \
  X(HealthState, HEALTHSTATE) \
  X(SystemCredentialsCnf, SYSTEMCREDENTIALSCNF) \
  X(ConfigURLCnf, CONFIGURLCNF) \
  X(NetParamsCnf, NETPARAMSCNF) \
  X(PARKCnf, PARKCNF) \
  X(SARICnf, SARICNF) \
  X(DECTRegDomainCnf, DECTREGDOMAINCNF) \
  X(DECTSubscriptionMode, DECTSUBSCRIPTIONMODE) \
  X(DECTLocate, DECTLOCATE) \
  X(DECTSubscribe, DECTSUBSCRIBE) \
  X(DevAutoCreateCnf, DEVAUTOCREATECNF) \
  X(BasicSIPCnf, BASICSIPCNF) \
  X(AdvancedSIPCnf, ADVANCEDSIPCNF) \
  X(BackupSIPCnf, BACKUPSIPCNF) \
  X(RTPCnf, RTPCNF) \
  X(DTMFCnf, DTMFCNF) \
  X(RegistrationTrafficShapingCnf, REGISTRATIONTRAFFICSHAPINGCNF) \
  X(SuplServCnf, SUPLSERVCNF) \
  X(ConferenceServerSIPCnf, CONFERENCESERVERSIPCNF) \
  X(PPLoginVariantCnf, PPLOGINVARIANTCNF) \
  X(PPLink, PPLINK) \
  X(PPLogin, PPLOGIN) \
  X(PPUserMovedLocally, PPUSERMOVEDLOCALLY) \
  X(PPSIPRegistered, PPSIPREGISTERED) \
  X(PPSIPDeregistered, PPSIPDEREGISTERED) \
  X(RestrictedSubscriptionDurationCnf, RESTRICTEDSUBSCRIPTIONDURATIONCNF) \
  X(PPDevCnf, PPDEVCNF) \
  X(PPDevSummary, PPDEVSUMMARY) \
  X(PPTransaction, PPTRANSACTION) \
  X(PPUserCnf, PPUSERCNF) \
  X(PPUserSummary, PPUSERSUMMARY) \
  X(PPCnf, PPCNF) \
  X(PPState, PPSTATE) \
  X(FACCnf, FACCNF) \
  X(FACPrefixCnf, FACPREFIXCNF) \
  X(LDAPCnf, LDAPCNF) \
  X(MessageQueueEmpty, MESSAGEQUEUEEMPTY) \
  X(MessageProgress, MESSAGEPROGRESS) \
  X(MessageConfirmation, MESSAGECONFIRMATION) \
  X(MessageSend, MESSAGESEND) \
  X(EventFromHVN, EVENTFROMHVN) \
  X(RequestToHVN, REQUESTTOHVN) \
  X(ResponseFromHVN, RESPONSEFROMHVN) \
  X(JMACnf, JMACNF) \
  X(XMLApplicationCnf, XMLAPPLICATIONCNF) \
  X(ConferenceRoomCnf, CONFERENCEROOMCNF) \
  X(AdditionalSettingsCnf, ADDITIONALSETTINGSCNF) \
  X(ClientInfo, CLIENTINFO) \
  X(HVNControlState, HVNCONTROLSTATE) \
  X(ApplicationDataChannelCnf, APPLICATIONDATACHANNELCNF) \
  X(ApplicationDataChannel, APPLICATIONDATACHANNEL) \
  X(SystemUpdateCnf, SYSTEMUPDATECNF) \
  X(SystemUpdateTriggerCnf, SYSTEMUPDATETRIGGERCNF)

enum QaclSignal : uint32_t {
  QACL_START_CMD = 0x600,
  QACL_STOP_CMD,
  QACL_STATUS_CMD,
#define QACL_X_REQ(name, stem) QACL_##stem##_REQ,
  QACL_REQUEST_LIST(QACL_X_REQ)
#undef QACL_X_REQ
#define QACL_X_RES(name, stem) QACL_##stem##_RES,
  QACL_REQUEST_LIST(QACL_X_RES)
#undef QACL_X_RES
#define QACL_X_EVT(name, stem) QACL_##stem##_EVT,
  QACL_EVENT_LIST(QACL_X_EVT)
#undef QACL_X_EVT
  // Range markers; a LAST marker is one past its range.
  QACL_SIGNAL_FIRST = 0x600,
  QACL_CMD_FIRST = 0x600,
  QACL_CMD_LAST = QACL_OPEN_REQ,
  QACL_SIGNAL_REQ_FIRST = QACL_OPEN_REQ,
  QACL_SIGNAL_REQ_LAST = QACL_OPEN_RES,
  QACL_SIGNAL_RES_FIRST = QACL_OPEN_RES,
  QACL_SIGNAL_RES_LAST = QACL_CLOSE_EVT,
  QACL_SIGNAL_EVT_FIRST = QACL_CLOSE_EVT,
  QACL_SIGNAL_EVT_LAST = QACL_SYSTEMUPDATETRIGGERCNF_EVT + 1,
  QACL_SIGNAL_LAST = QACL_SIGNAL_EVT_LAST,
};
static_assert(QACL_OPEN_REQ == 1539 && QACL_OPEN_RES == 1598 && QACL_CLOSE_EVT == 1657);
static_assert(QACL_SIGNAL_EVT_LAST == 1717);
constexpr uint32_t QACL_REQ_TO_RES = QACL_SIGNAL_RES_FIRST - QACL_SIGNAL_REQ_FIRST;  // 59
constexpr int QACL_EVENT_COUNT = QACL_SIGNAL_EVT_LAST - QACL_SIGNAL_EVT_FIRST;  // 60

constexpr bool qacl_is_event(int64_t signo) {
  return signo >= QACL_SIGNAL_EVT_FIRST && signo < QACL_SIGNAL_EVT_LAST;
}

// Message-code table: one row per signal number from 0x600 to 0x6B4 in rising order, then
// the range markers, so that a number shared by a message and a marker names the message.
inline constexpr QaclEnumEntry_t kQaclMessageCodes[] = {
    {"QACL_START_CMD", QACL_START_CMD},
    {"QACL_STOP_CMD", QACL_STOP_CMD},
    {"QACL_STATUS_CMD", QACL_STATUS_CMD},
#define QACL_X_REQ(name, stem) {"QACL_" #stem "_REQ", QACL_##stem##_REQ},
    QACL_REQUEST_LIST(QACL_X_REQ)
#undef QACL_X_REQ
#define QACL_X_RES(name, stem) {"QACL_" #stem "_RES", QACL_##stem##_RES},
    QACL_REQUEST_LIST(QACL_X_RES)
#undef QACL_X_RES
#define QACL_X_EVT(name, stem) {"QACL_" #stem "_EVT", QACL_##stem##_EVT},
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

enum QaclEventType_t : int32_t {
#define QACL_X_ET(up, name, value) QACL_EVENTTYPE_##up = value,
  QACL_EVENT_TYPE_LIST(QACL_X_ET)
#undef QACL_X_ET
};

inline constexpr QaclEnumEntry_t kQaclEventTypeNames[] = {
#define QACL_X_ET(up, name, value) {name, value},
    QACL_EVENT_TYPE_LIST(QACL_X_ET)
#undef QACL_X_ET
    {nullptr, 0},
};
template <>
struct QaclEnumTable<QaclEventType_t> {
  static constexpr const QaclEnumEntry_t* rows = kQaclEventTypeNames;
};
// The enumeration's own names ("QACL_EVENTTYPE_SYSTEMCNF"), for logs.
inline constexpr QaclEnumEntry_t kQaclEventTypeEnumNames[] = {
#define QACL_X_ET(up, name, value) {"QACL_EVENTTYPE_" #up, value},
    QACL_EVENT_TYPE_LIST(QACL_X_ET)
#undef QACL_X_ET
    {nullptr, 0},
};

// clang-format on

// Bool: "0" and "false" read as 0, "1" and "true" as 1; a value is written as "0" or "1".
inline constexpr QaclEnumEntry_t kQaclBoolNames[] = {
    {"0", 0}, {"1", 1}, {"false", 0}, {"true", 1}, {nullptr, 0},
};

namespace Qacl {

// First row with the value, NULL when none.
constexpr const char* table_name(const QaclEnumEntry_t* table, int value) {
  for (; table->name; ++table)
    if (table->value == value) return table->name;
  return nullptr;
}
// Exact comparison of two short texts, inline (names are a few characters long).
constexpr bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
// Value of the first row with exactly that name, -1 when none (no table holds a
// negative value).
inline int value_from_string(const char* text, const QaclEnumEntry_t* table) {
  if (!text) return -1;
  for (; table->name; ++table)
    if (same_text(table->name, text)) return table->value;
  return -1;
}

constexpr const char* signo_to_string(uint32_t signo) {
  return signo > 0x7fffffffu ? nullptr : table_name(kQaclMessageCodes, static_cast<int>(signo));
}
// Stores the number of the first row with that name (range markers included).
[[nodiscard]] inline bool string_to_signo(const char* name, uint32_t& signo) {
  int v = value_from_string(name, kQaclMessageCodes);
  if (v < 0) return false;
  signo = static_cast<uint32_t>(v);
  return true;
}

constexpr const char* to_string(QaclEventType_t t) { return table_name(kQaclEventTypeNames, t); }
[[nodiscard]] inline bool from_string(const char* name, QaclEventType_t& t) {
  int v = value_from_string(name, kQaclEventTypeNames);
  if (v < 0) return false;
  t = static_cast<QaclEventType_t>(v);
  return true;
}
// "QACL_EVENTTYPE_..." of a value, NULL when the enumeration has none.
constexpr const char* event_type_enum_name(int t) { return table_name(kQaclEventTypeEnumNames, t); }

constexpr const char* to_string(bool b) { return b ? "1" : "0"; }
[[nodiscard]] inline bool from_string(const char* name, bool& b) {
  int v = value_from_string(name, kQaclBoolNames);
  if (v < 0) return false;
  b = v != 0;
  return true;
}

}  // namespace Qacl
