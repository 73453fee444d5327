// The enumerated types of the QACL protocol and their name tables. Every type is one
// list of rows (identifier, wire name, value) from which the enumeration, its table
// QaclEnumTable<E>::rows and its pair Qacl::to_string / Qacl::from_string are made.
// Names are matched exactly and tables are searched from the first row, so where two
// rows share a value the first gives the name written, and where two share a name the
// first gives the value read. Header-only and constant: any task may use them.
#pragma once
#include <cstdint>
#include <type_traits>

#include "qacl_names.h"

#define QACL_ENUM_MEMBER(id, name, value) id = value,
#define QACL_ENUM_ROW(id, name, value) {name, value},
// An enumeration held as a 32-bit signed integer, with its name table. Enumerators
// after the rows (extra) have no name.
#define QACL_DEFINE_ENUM(Type, ROWS, ...)                                         \
  enum class Type : int32_t { ROWS(QACL_ENUM_MEMBER) __VA_ARGS__ };               \
  template <>                                                                     \
  struct QaclEnumTable<Type> {                                                    \
    static constexpr QaclEnumEntry_t table[] = {ROWS(QACL_ENUM_ROW){nullptr, 0}}; \
    static constexpr const QaclEnumEntry_t* rows = table;                         \
  };

// clang-format off
// "errCode" of the response head. 0 to 27 come from the site, 28 on are HVN's own.
// 34 (a CVN identifier outside 1 to 500) has no name.
#define QACL_ROWS_ERRCODETYPE(X) \
  X(ENone, "ENone", 0) \
  X(EAreaFull, "EAreaFull", 1) \
  X(EAuth, "EAuth", 2) \
  X(EDectRegDomainInvalid, "EDectRegDomainInvalid", 3) \
  X(EEncryptNotAllowed, "EEncryptNotAllowed", 4) \
  X(EExist, "EExist", 5) \
  X(EFailed, "EFailed", 6) \
  X(EForbidden, "EForbidden", 7) \
  X(EInProgress, "EInProgress", 8) \
  X(EInval, "EInval", 9) \
  X(EInvalidChars, "EInvalidChars", 10) \
  X(EMissing, "EMissing", 14) \
  X(ENoEnt, "ENoEnt", 15) \
  X(ENoMem, "ENoMem", 16) \
  X(EPerm, "EPerm", 17) \
  X(EPwEmpty, "EPwEmpty", 18) \
  X(EPwUnchanged, "EPwUnchanged", 19) \
  X(EPwSimilarToHost, "EPwSimilarToHost", 20) \
  X(EPwSimilarToName, "EPwSimilarToName", 21) \
  X(EPwTooManySimilarChars, "EPwTooManySimilarChars", 22) \
  X(EPwTooShort, "EPwTooShort", 23) \
  X(EPwTooSimilar, "EPwTooSimilar", 24) \
  X(EPwTooWeak, "EPwTooWeak", 25) \
  X(ETooLong, "ETooLong", 26) \
  X(EWlanRegDomainInvalid, "EWlanRegDomainInvalid", 27) \
  X(TaskNotReady, "qacl task not yet ready", 28) \
  X(NotRecognized, "request not recognized", 29) \
  X(XmlConversionFailed, "XML conversion failed", 30) \
  X(CvnExists, "cvn already exists", 31) \
  X(CvnNotKnown, "cvn is not known", 32) \
  X(MaxCvnsExceeded, "maximum cvns exceeded", 33) \
  X(NetworkFailure, "generic network failure", 35)
QACL_DEFINE_ENUM(QaclErrCodeType_t, QACL_ROWS_ERRCODETYPE, CvnIdOutOfRange = 34,)

// "state" of the account state record.
#define QACL_ROWS_ACCOUNTSTATEVALUETYPE(X) \
  X(dontCare, "dontCare", 0) \
  X(changed, "changed", 1) \
  X(notChanged, "notChanged", 2) \
  X(expired, "expired", 3)
QACL_DEFINE_ENUM(QaclAccountStateValueType_t, QACL_ROWS_ACCOUNTSTATEVALUETYPE)

// "callerDetermination" of the advanced SIP settings event.
#define QACL_ROWS_CALLERDETERMINATIONTYPE(X) \
  X(PAssertIdentity, "P-Assert-Identity", 0) \
  X(FromTo, "From/To", 1)
QACL_DEFINE_ENUM(QaclCallerDeterminationType_t, QACL_ROWS_CALLERDETERMINATIONTYPE)

// "forwardState" of the PP user record.
#define QACL_ROWS_FORWARDSTATETYPE(X) \
  X(Off, "Off", 0) \
  X(Busy, "Busy", 1) \
  X(NoAnswer, "NoAnswer", 2) \
  X(BusyNoAnswer, "BusyNoAnswer", 3) \
  X(All, "All", 4)
QACL_DEFINE_ENUM(QaclForwardStateType_t, QACL_ROWS_FORWARDSTATETYPE)

// "cmd" of an event subscription "e".
#define QACL_ROWS_SUBSCRIPTIONCMDTYPE(X) \
  X(Off, "Off", 0) \
  X(On, "On", 1)
QACL_DEFINE_ENUM(QaclSubscriptionCmdType_t, QACL_ROWS_SUBSCRIPTIONCMDTYPE)

// Bit-mask list "type" of the RTP settings event.
#define QACL_ROWS_CODECTYPE(X) \
  X(None, "None", 0) \
  X(G711uLaw, "G.711-u-law", 1) \
  X(G711ALaw, "G.711-A-law", 2) \
  X(G729A, "G.729-A", 4) \
  X(G722, "G.722", 8)
QACL_DEFINE_ENUM(QaclCodecType_t, QACL_ROWS_CODECTYPE)

// "component" of the health state record.
#define QACL_ROWS_HEALTHCOMPONENTTYPE(X) \
  X(none, "none", 0) \
  X(sync, "sync", 1) \
  X(standby, "standby", 2) \
  X(dbTransfer, "dbTransfer", 3) \
  X(download, "download", 4) \
  X(rfp, "rfp", 5) \
  X(jma, "jma", 7) \
  X(zmo, "zmo", 8) \
  X(zds, "zds", 9) \
  X(usbMem, "usbMem", 10) \
  X(sip, "sip", 12) \
  X(sipCert, "sipCert", 13) \
  X(axiProvisioningCommands, "axiProvisioningCommands", 14) \
  X(provisioningServer, "provisioningServer", 15) \
  X(dhcpServer, "dhcpServer", 16) \
  X(cvnCertServer, "cvnCertServer", 17) \
  X(provCertServer, "provCertServer", 18) \
  X(supplicantCertServer, "supplicantCertServer", 19) \
  X(supplicant, "supplicant", 20) \
  X(elinConfig, "elinConfig", 21)
QACL_DEFINE_ENUM(QaclHealthComponentType_t, QACL_ROWS_HEALTHCOMPONENTTYPE)

// "conferenceServerType" of the PP user record and the conference server event.
#define QACL_ROWS_CONFERENCESERVERTYPE(X) \
  X(None, "None", 0) \
  X(Integrated, "Integrated", 1) \
  X(External, "External", 2) \
  X(ExternalBlindTransfer, "ExternalBlindTransfer", 3) \
  X(Global, "Global", 4)
QACL_DEFINE_ENUM(QaclConferenceServerType_t, QACL_ROWS_CONFERENCESERVERTYPE)

// "contactMatching" of the advanced SIP settings event.
#define QACL_ROWS_CONTACTMATCHINGTYPE(X) \
  X(None, "None", 0) \
  X(Uri, "Uri", 1) \
  X(IpOnly, "IpOnly", 2) \
  X(IpAndUsername, "IpAndUsername", 3) \
  X(UsernameOnly, "UsernameOnly", 4)
QACL_DEFINE_ENUM(QaclContactMatchingType_t, QACL_ROWS_CONTACTMATCHINGTYPE)

// "regDomain" of the DECT regulatory domain event.
#define QACL_ROWS_DECTREGDOMAINTYPE(X) \
  X(None, "None", 0) \
  X(EMEA, "EMEA", 1) \
  X(US, "US", 2) \
  X(Brazil, "Brazil", 3) \
  X(Taiwan, "Taiwan", 4) \
  X(Radio1910_1927MHz250mW, "Radio1910_1927MHz250mW", 5)
QACL_DEFINE_ENUM(QaclDECTRegDomainType_t, QACL_ROWS_DECTREGDOMAINTYPE)

// "s" of the PP device record.
#define QACL_ROWS_PPSUBSCRIBEDTYPE(X) \
  X(No, "No", 0) \
  X(Unconfirmed, "Unconfirmed", 1) \
  X(Yes, "Yes", 3)
QACL_DEFINE_ENUM(QaclPPSubscribedType_t, QACL_ROWS_PPSUBSCRIBEDTYPE)

// "method" of the DTMF settings event.
#define QACL_ROWS_DTMFMETHODTYPE(X) \
  X(None, "None", 0) \
  X(RFC2833, "RFC2833", 1) \
  X(INFO, "INFO", 2) \
  X(Both, "Both", 3)
QACL_DEFINE_ENUM(QaclDTMFMethodType_t, QACL_ROWS_DTMFMETHODTYPE)

// "feature" of the feature access code record.
#define QACL_ROWS_FACFEATURETYPE(X) \
  X(None, "None", 0) \
  X(ActivateSubscription, "ActivateSubscription", 1) \
  X(ActivateWildcard, "ActivateWildcard", 2) \
  X(DeactivateSubscription, "DeactivateSubscription", 3) \
  X(UserLogin, "UserLogin", 4) \
  X(UserLogout, "UserLogout", 5) \
  X(SystemCredentialPasswd, "SystemCredentialPasswd", 6) \
  X(BlindTransfer, "BlindTransfer", 7)
QACL_DEFINE_ENUM(QaclFACFeatureType_t, QACL_ROWS_FACFEATURETYPE)

// Tri-state switches of the PP user record ("autoAnswer", "warningTone" ...).
#define QACL_ROWS_OFFONGLOBALTYPE(X) \
  X(Off, "Off", 0) \
  X(On, "On", 1) \
  X(Global, "Global", 2)
QACL_DEFINE_ENUM(QaclOffOnGlobalType_t, QACL_ROWS_OFFONGLOBALTYPE)

// "hwType" of the PP device record.
#define QACL_ROWS_HWTYPE(X) \
  X(Unknown, "Unknown", 0) \
  X(Hqa, "Hqa", 1) \
  X(Hqb, "Hqb", 2) \
  X(Hqc, "Hqc", 3) \
  X(Hqd, "Hqd", 4) \
  X(Hqe, "Hqe", 5) \
  X(Hqf, "Hqf", 6) \
  X(Hqg, "Hqg", 7) \
  X(Hqh, "Hqh", 8) \
  X(Hqi, "Hqi", 9) \
  X(GAP, "GAP", 10) \
  X(Hqj, "Hqj", 11) \
  X(Hqk, "Hqk", 12) \
  X(Hql, "Hql", 13) \
  X(Hqm, "Hqm", 14) \
  X(Hqn, "Hqn", 15) \
  X(Hqo, "Hqo", 16) \
  X(Hqp, "Hqp", 17)
QACL_DEFINE_ENUM(QaclHwType_t, QACL_ROWS_HWTYPE)

// "keyLockTime" of the PP user record (seconds, named by their number).
#define QACL_ROWS_KEYLOCKTIMETYPE(X) \
  X(Sec0, "0", 0) \
  X(Sec10, "10", 10) \
  X(Sec20, "20", 20) \
  X(Sec30, "30", 30) \
  X(Sec60, "60", 60) \
  X(Sec90, "90", 90) \
  X(Sec120, "120", 120)
QACL_DEFINE_ENUM(QaclKeyLockTimeType_t, QACL_ROWS_KEYLOCKTIMETYPE)

// "searchType" and "displayType" of the LDAP record.
#define QACL_ROWS_LDAPNAMETYPE(X) \
  X(None, "None", 0) \
  X(GN, "GN", 1) \
  X(SN, "SN", 2) \
  X(CN, "CN", 3)
QACL_DEFINE_ENUM(QaclLDAPNameType_t, QACL_ROWS_LDAPNAMETYPE)

// Bit-mask list "confirm" of the text message record; "confirmation" of the
// message confirmation event.
#define QACL_ROWS_MESSAGECONFIRMATIONTYPE(X) \
  X(None, "None", 0) \
  X(ReadYes, "ReadYes", 1) \
  X(ReadNo, "ReadNo", 2) \
  X(OrderOk, "OrderOk", 4) \
  X(OrderNok, "OrderNok", 8) \
  X(OrderDontKnow, "OrderDontKnow", 16) \
  X(CompleteDone, "CompleteDone", 32) \
  X(CompleteNotDone, "CompleteNotDone", 64) \
  X(CompleteFailed, "CompleteFailed", 128)
QACL_DEFINE_ENUM(QaclMessageConfirmationType_t, QACL_ROWS_MESSAGECONFIRMATIONTYPE)

// "contentType" of the text message record.
#define QACL_ROWS_MESSAGECONTENTTYPE(X) \
  X(TextPlain, "text/plain", 0) \
  X(TextXVcard, "text/x-vcard", 1)
QACL_DEFINE_ENUM(QaclMessageContentType_t, QACL_ROWS_MESSAGECONTENTTYPE)

// "encoding" of the text message record.
#define QACL_ROWS_MESSAGEENCODINGTYPE(X) \
  X(Utf8, "UTF-8", 0)
QACL_DEFINE_ENUM(QaclMessageEncodingType_t, QACL_ROWS_MESSAGEENCODINGTYPE)

// "folder" of the text message record.
#define QACL_ROWS_MESSAGEFOLDERTYPE(X) \
  X(None, "None", 0) \
  X(Idle, "Idle", 1) \
  X(Inbox, "Inbox", 2) \
  X(AddToInbox, "AddToInbox", 3) \
  X(AddToPreDefined, "AddToPreDefined", 4) \
  X(AddToOutbox, "AddToOutbox", 5)
QACL_DEFINE_ENUM(QaclMessageFolderType_t, QACL_ROWS_MESSAGEFOLDERTYPE)

// "event" of the message progress event.
#define QACL_ROWS_MESSAGEPROGRESSTYPE(X) \
  X(Unknown, "Unknown", 0) \
  X(Overridden, "Overridden", 1) \
  X(DeleteOverridden, "DeleteOverridden", 2) \
  X(Delivered, "Delivered", 3) \
  X(DeleteDelivered, "DeleteDelivered", 4) \
  X(PagingTimeout, "PagingTimeout", 5) \
  X(Rejected, "Rejected", 6) \
  X(Busy, "Busy", 7) \
  X(WrongCharacterSet, "WrongCharacterSet", 8) \
  X(WrongURI, "WrongURI", 9) \
  X(TemporaryUnavailable, "TemporaryUnavailable", 10)
QACL_DEFINE_ENUM(QaclMessageProgressType_t, QACL_ROWS_MESSAGEPROGRESSTYPE)

// "priority" of the text message record.
#define QACL_ROWS_MESSAGEPRIORITYTYPE(X) \
  X(Info, "Info", 0) \
  X(Low, "Low", 1) \
  X(Normal, "Normal", 2) \
  X(High, "High", 3) \
  X(Emergency, "Emergency", 4) \
  X(LocatingAlert, "LocatingAlert", 5)
QACL_DEFINE_ENUM(QaclMessagePriorityType_t, QACL_ROWS_MESSAGEPRIORITYTYPE)

// "melody" of the text message record.
#define QACL_ROWS_MESSAGEMELODYTYPE(X) \
  X(None, "None", 0) \
  X(MsgMelody1, "MsgMelody1", 1) \
  X(MsgMelody2, "MsgMelody2", 2) \
  X(MsgMelody3, "MsgMelody3", 3) \
  X(MsgMelody4, "MsgMelody4", 4) \
  X(MsgMelody5, "MsgMelody5", 5) \
  X(MsgMelody6, "MsgMelody6", 6) \
  X(MsgMelody7, "MsgMelody7", 7) \
  X(MsgMelody8, "MsgMelody8", 8) \
  X(MsgMelody9, "MsgMelody9", 9) \
  X(MsgMelody10, "MsgMelody10", 10)
QACL_DEFINE_ENUM(QaclMessageMelodyType_t, QACL_ROWS_MESSAGEMELODYTYPE)

// "hvnControlState" of SetHVNControlState, its response and its event.
#define QACL_ROWS_HVNCONTROLSTATETYPE(X) \
  X(NoHVNControl, "NoHVNControl", 0) \
  X(Disconnected, "Disconnected", 1) \
  X(Connected, "Connected", 2)
QACL_DEFINE_ENUM(QaclHVNControlStateType_t, QACL_ROWS_HVNCONTROLSTATETYPE)

// "cvnStbState" of the open response.
#define QACL_ROWS_CVNSTBSTATETYPE(X) \
  X(None, "None", 0) \
  X(OK, "OK", 1) \
  X(NotSynchronized, "NotSynchronized", 2) \
  X(DifferentCVNTypes, "DifferentCVNTypes", 3) \
  X(DifferentCVNVersions, "DifferentCVNVersions", 4)
QACL_DEFINE_ENUM(QaclCVNStbStateType_t, QACL_ROWS_CVNSTBSTATETYPE)

// Bit-mask list "permission" of the open response.
#define QACL_ROWS_PERMISSIONTYPE(X) \
  X(None, "None", 0) \
  X(AllCnfWrite, "AllCnfWrite", 1) \
  X(AllCnfRead, "AllCnfRead", 2) \
  X(InfoMessaging, "InfoMessaging", 4) \
  X(Messaging, "Messaging", 8) \
  X(Alerting, "Alerting", 16) \
  X(LocatingAlert, "LocatingAlert", 32) \
  X(Locating, "Locating", 64) \
  X(Monitoring, "Monitoring", 128) \
  X(Conferencing, "Conferencing", 256)
QACL_DEFINE_ENUM(QaclPermissionType_t, QACL_ROWS_PERMISSIONTYPE)

// "cause" of the PP firmware status record.
#define QACL_ROWS_PPFIRMWARECAUSETYPE(X) \
  X(none, "none", 0) \
  X(busy, "busy", 1) \
  X(battery, "battery", 2) \
  X(barred, "barred", 3) \
  X(noMaster, "noMaster", 4) \
  X(crc, "crc", 5) \
  X(noMem, "noMem", 6) \
  X(flash, "flash", 7) \
  X(system, "system", 8) \
  X(version, "version", 9) \
  X(file, "file", 10) \
  X(container, "container", 11)
QACL_DEFINE_ENUM(QaclPPFirmwareCauseType_t, QACL_ROWS_PPFIRMWARECAUSETYPE)

// "state" of the PP firmware update overview event.
#define QACL_ROWS_PPFIRMWAREUPDATESTATETYPE(X) \
  X(startup, "startup", 0) \
  X(idle, "idle", 1) \
  X(running, "running", 2) \
  X(error, "error", 3)
QACL_DEFINE_ENUM(QaclPPFirmwareUpdateStateType_t, QACL_ROWS_PPFIRMWAREUPDATESTATETYPE)

// "state" of the PP firmware status record.
#define QACL_ROWS_PPFIRMWARESTATUSSTATETYPE(X) \
  X(unknown, "unknown", 0) \
  X(ready, "ready", 1) \
  X(pending, "pending", 2) \
  X(active, "active", 3) \
  X(barred, "barred", 4) \
  X(error, "error", 5) \
  X(notReachable, "notReachable", 6) \
  X(detached, "detached", 7)
QACL_DEFINE_ENUM(QaclPPFirmwareStatusStateType_t, QACL_ROWS_PPFIRMWARESTATUSSTATETYPE)

// "lang" of the PP user record.
#define QACL_ROWS_LANGUAGETYPE(X) \
  X(English, "English", 0) \
  X(German, "German", 1) \
  X(French, "French", 2) \
  X(Spanish, "Spanish", 3) \
  X(Italian, "Italian", 4) \
  X(Dutch, "Dutch", 5) \
  X(Swedish, "Swedish", 6) \
  X(Portuguese, "Portuguese", 7) \
  X(Danish, "Danish", 8) \
  X(Finnish, "Finnish", 9) \
  X(Norwegian, "Norwegian", 10) \
  X(Czech, "Czech", 11) \
  X(Slovakian, "Slovakian", 12) \
  X(Hungarian, "Hungarian", 13) \
  X(Russian, "Russian", 14) \
  X(Turkish, "Turkish", 15) \
  X(Polish, "Polish", 16) \
  X(Estonian, "Estonian", 17)
QACL_DEFINE_ENUM(QaclLanguageType_t, QACL_ROWS_LANGUAGETYPE)

// "login" of the PP login variant event.
#define QACL_ROWS_PPLOGINVARIANTTYPE(X) \
  X(NUMBER, "NUMBER", 0) \
  X(ID, "ID", 1)
QACL_DEFINE_ENUM(QaclPPLoginVariantType_t, QACL_ROWS_PPLOGINVARIANTTYPE)

// "regServerType" of the PP state event.
#define QACL_ROWS_REGSERVERTYPE(X) \
  X(None, "None", 0) \
  X(Primary, "Primary", 1) \
  X(Secondary, "Secondary", 2) \
  X(Tertiary, "Tertiary", 3)
QACL_DEFINE_ENUM(QaclRegServerType_t, QACL_ROWS_REGSERVERTYPE)

// "relType" of the PP records, SetPPUserDevRelation and the PP link event.
#define QACL_ROWS_RELATIONTYPE(X) \
  X(Unbound, "Unbound", 0) \
  X(Dynamic, "Dynamic", 1) \
  X(Fixed, "Fixed", 2)
QACL_DEFINE_ENUM(QaclRelationType_t, QACL_ROWS_RELATIONTYPE)

// "trType" of the PP transaction event and record. "SsRelease" and "SsEstablish"
// appear twice (2 and 11, 3 and 12): reading gives 2 or 3, 11 and 12 write as 2 and 3.
#define QACL_ROWS_PPTRANSACTIONTYPE(X) \
  X(None, "None", 0) \
  X(LinkEstablish, "LinkEstablish", 1) \
  X(SsRelease, "SsRelease", 2) \
  X(SsEstablish, "SsEstablish", 3) \
  X(PPNotFound, "PPNotFound", 4) \
  X(PagingStarted, "PagingStarted", 5) \
  X(ReleaseFromPP, "ReleaseFromPP", 6) \
  X(PPSetupRejected, "PPSetupRejected", 7) \
  X(ComsRelease, "ComsRelease", 8) \
  X(ComsEstablish, "ComsEstablish", 9) \
  X(SsFac, "SsFac", 10) \
  X(SsReleaseAgain, "SsRelease", 11) \
  X(SsEstablishAgain, "SsEstablish", 12) \
  X(ConnHandover, "ConnHandover", 13) \
  X(LocReg, "LocReg", 14) \
  X(Detach, "Detach", 15) \
  X(Cc, "Cc", 16) \
  X(Ss, "Ss", 17) \
  X(Coms, "Coms", 18)
QACL_DEFINE_ENUM(QaclPPTransactionType_t, QACL_ROWS_PPTRANSACTIONTYPE)

// "callState" of the PP state event.
#define QACL_ROWS_CALLSTATETYPE(X) \
  X(none, "none", 0) \
  X(ringing, "ringing", 1) \
  X(calling, "calling", 2) \
  X(paging, "paging", 3) \
  X(connected, "connected", 4) \
  X(idle, "idle", 5)
QACL_DEFINE_ENUM(QaclCallStateType_t, QACL_ROWS_CALLSTATETYPE)

// "monitoringMode" of the PP user record.
#define QACL_ROWS_MONITORINGMODETYPE(X) \
  X(Off, "Off", 0) \
  X(Passive, "Passive", 1) \
  X(Active, "Active", 2)
QACL_DEFINE_ENUM(QaclMonitoringModeType_t, QACL_ROWS_MONITORINGMODETYPE)

// The ten service states of the PP user record ("CUS", "HAS" ...).
#define QACL_ROWS_SERVICESTATETYPE(X) \
  X(Unknown, "Unknown", 0) \
  X(Available, "Available", 1) \
  X(Warning, "Warning", 2) \
  X(Unavailable, "Unavailable", 3) \
  X(Escalated, "Escalated", 4)
QACL_DEFINE_ENUM(QaclServiceStateType_t, QACL_ROWS_SERVICESTATETYPE)

// "sipEvent" of the PP state event.
#define QACL_ROWS_SIPEVENTTYPE(X) \
  X(none, "none", 0) \
  X(sipRegistrationEvent, "sipRegistrationEvent", 1) \
  X(sipRegistrationEndEvent, "sipRegistrationEndEvent", 2) \
  X(sipNotifyEvent, "sipNotifyEvent", 3)
QACL_DEFINE_ENUM(QaclSipEventType_t, QACL_ROWS_SIPEVENTTYPE)

// "protocol" of the URL record.
#define QACL_ROWS_TRANSFERPROTOCOLTYPE(X) \
  X(None, "None", 0) \
  X(FTP, "FTP", 1) \
  X(FTPS, "FTPS", 2) \
  X(HTTP, "HTTP", 3) \
  X(HTTPS, "HTTPS", 4) \
  X(TFTP, "TFTP", 5) \
  X(SFTP, "SFTP", 6)
QACL_DEFINE_ENUM(QaclTransferProtocolType_t, QACL_ROWS_TRANSFERPROTOCOLTYPE)

// "roaming" of the PP device record.
#define QACL_ROWS_ROAMINGSTATETYPE(X) \
  X(None, "None", 0) \
  X(RoamingAck, "RoamingAck", 1) \
  X(RoamingComplete, "RoamingComplete", 2) \
  X(RoamingIdle, "RoamingIdle", 3) \
  X(RoamingInit, "RoamingInit", 4)
QACL_DEFINE_ENUM(QaclRoamingStateType_t, QACL_ROWS_ROAMINGSTATETYPE)

// "semiAttendedTransferMode" of the advanced SIP settings event.
#define QACL_ROWS_SEMIATTENDEDTRANSFERMODETYPE(X) \
  X(Blind, "Blind", 0) \
  X(Attended, "Attended", 1)
QACL_DEFINE_ENUM(QaclSemiAttendedTransferModeType_t, QACL_ROWS_SEMIATTENDEDTRANSFERMODETYPE)

// "severity" of the health state record.
#define QACL_ROWS_HEALTHSEVERITYTYPE(X) \
  X(OK, "OK", 0) \
  X(Idle, "Idle", 1) \
  X(Warning, "Warning", 2) \
  X(Error, "Error", 3)
QACL_DEFINE_ENUM(QaclHealthSeverityType_t, QACL_ROWS_HEALTHSEVERITYTYPE)

// "transportProt" of the basic SIP settings event.
#define QACL_ROWS_SIPTRANSPORTTYPE(X) \
  X(UDP, "UDP", 0) \
  X(TCP, "TCP", 1) \
  X(UDPandTCP, "UDPandTCP", 2) \
  X(TLS, "TLS", 3) \
  X(PersistentTLS, "PersistentTLS", 4)
QACL_DEFINE_ENUM(QaclSIPTransportType_t, QACL_ROWS_SIPTRANSPORTTYPE)

// "sslMethod" of the URL record.
#define QACL_ROWS_SSLMETHODTYPE(X) \
  X(Auto, "Auto", 0) \
  X(TLS1_0, "TLS1.0", 1) \
  X(TLS1_1, "TLS1.1", 2) \
  X(TLS1_2, "TLS1.2", 3) \
  X(TLS1_3, "TLS1.3", 4)
QACL_DEFINE_ENUM(QaclSSLMethodType_t, QACL_ROWS_SSLMETHODTYPE)

// "type" of the XML application record.
#define QACL_ROWS_XMLAPPLICATIONKINDTYPE(X) \
  X(None, "None", 0) \
  X(BuiltIn, "BuiltIn", 1) \
  X(BuiltInReadOnly, "BuiltInReadOnly", 2) \
  X(Dynamic, "Dynamic", 3) \
  X(CorpDir, "CorpDir", 4)
QACL_DEFINE_ENUM(QaclXMLApplicationKindType_t, QACL_ROWS_XMLAPPLICATIONKINDTYPE)

// "mode" of the DECT subscription mode requests, responses and event.
#define QACL_ROWS_DECTSUBSCRIPTIONMODETYPE(X) \
  X(Off, "Off", 0) \
  X(Wildcard, "Wildcard", 1) \
  X(Configured, "Configured", 2)
QACL_DEFINE_ENUM(QaclDECTSubscriptionModeType_t, QACL_ROWS_DECTSUBSCRIPTIONMODETYPE)

// "action" of TriggerSystemUpdateAction and its response.
#define QACL_ROWS_SYSTEMUPDATEACTIONTYPE(X) \
  X(startUpdate, "startUpdate", 0) \
  X(startSwAct, "startSwAct", 1) \
  X(abortUpdate, "abortUpdate", 2)
QACL_DEFINE_ENUM(QaclSystemUpdateActionType_t, QACL_ROWS_SYSTEMUPDATEACTIONTYPE)

// "triggerType" of the system update trigger messages.
#define QACL_ROWS_SYSTEMUPDATETRIGGERTYPE(X) \
  X(Manual, "Manual", 0) \
  X(Restart, "Restart", 1) \
  X(SipNotify, "SipNotify", 2) \
  X(ScheduledUpdate, "ScheduledUpdate", 3)
QACL_DEFINE_ENUM(QaclSystemUpdateTriggerType_t, QACL_ROWS_SYSTEMUPDATETRIGGERTYPE)

// The per-file modes of the update files record.
#define QACL_ROWS_UPDATEFILEMODETYPE(X) \
  X(None, "None", 0) \
  X(Optional, "Optional", 1) \
  X(Mandatory, "Mandatory", 2)
QACL_DEFINE_ENUM(QaclUpdateFileModeType_t, QACL_ROWS_UPDATEFILEMODETYPE)

// "swActTrigger" of the system update messages.
#define QACL_ROWS_SWACTTRIGGERTYPE(X) \
  X(TimeControlled, "TimeControlled", 0) \
  X(Automatic, "Automatic", 1) \
  X(Manual, "Manual", 2)
QACL_DEFINE_ENUM(QaclSwActTriggerType_t, QACL_ROWS_SWACTTRIGGERTYPE)

// Kind of the event carried inside a routing event.
#define QACL_ROWS_ENCAPSULATEDEVENTKINDTYPE(X) \
  X(None, "None", 0) \
  X(MessageQueueEmpty, "MessageQueueEmpty", 1) \
  X(MessageProgress, "MessageProgress", 2) \
  X(MessageConfirmation, "MessageConfirmation", 3) \
  X(MessageSend, "MessageSend", 4)
QACL_DEFINE_ENUM(QaclEncapsulatedEventKindType_t, QACL_ROWS_ENCAPSULATEDEVENTKINDTYPE)

// Kind of the request carried inside a routing request.
#define QACL_ROWS_ENCAPSULATEDREQUESTKINDTYPE(X) \
  X(None, "None", 0) \
  X(SendMessage, "SendMessage", 1) \
  X(DeleteMessage, "DeleteMessage", 2) \
  X(CancelMessage, "CancelMessage", 3)
QACL_DEFINE_ENUM(QaclEncapsulatedRequestKindType_t, QACL_ROWS_ENCAPSULATEDREQUESTKINDTYPE)

// Kind of the response carried inside a routing response.
#define QACL_ROWS_ENCAPSULATEDRESPONSEKINDTYPE(X) \
  X(None, "None", 0) \
  X(SendMessage, "SendMessage", 1) \
  X(DeleteMessage, "DeleteMessage", 2) \
  X(CancelMessage, "CancelMessage", 3)
QACL_DEFINE_ENUM(QaclEncapsulatedResponseKindType_t, QACL_ROWS_ENCAPSULATEDRESPONSEKINDTYPE)

// clang-format on

// The site link's code for a session that failed or closed while it was being opened.
constexpr QaclErrCodeType_t QACL_ERRCODETYPE_NETWORK_FAILURE = QaclErrCodeType_t::NetworkFailure;

namespace Qacl {

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  QaclEnumTable<E>::rows;
};

// Name of the first row with the value, NULL when no row has it.
template <NamedEnum E>
constexpr const char* to_string(E v) {
  return table_name(QaclEnumTable<E>::rows, static_cast<int>(v));
}
// Stores the value of the first row with exactly that name; false leaves v unchanged.
template <NamedEnum E>
[[nodiscard]] bool from_string(const char* name, E& v) {
  int found = value_from_string(name, QaclEnumTable<E>::rows);
  if (found < 0) return false;
  v = static_cast<E>(found);
  return true;
}

}  // namespace Qacl
