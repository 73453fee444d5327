// Field rows of the messages of site settings, system settings, configuration and SIP
// events, version query, and of their records, in wire order.
#include "qacl_catalogue.h"

namespace {

// ---- records ----

using Cert = QaclCertificateType_t;
// The row has no kUnlogged flag, unlike the private key's. The table serves both
// trustedCertificates and localCertificates of the URL record, so a change here alters both lists.
constexpr Qacl::Field kCertificate[] = {
    QACL_ATTR(Cert, String, key, QACL_BIT(Cert, key)),
};

// A private key is a secret: its log lines show no value.
using PKey = QaclPrivateKeyType_t;
// Qacl::kUnlogged is set on this row alone. The field has the plain String form, so the flag is
// what marks it as secret; the password fields have the Password and PrivateKeyPassword forms
// instead. Keep the flag if the row is rewritten.
constexpr Qacl::Field kPrivateKey[] = {
    QACL_ATTR(PKey, String, key, QACL_BIT(PKey, key), Qacl::kUnlogged),
};

// The certificates and the key are child elements; every other field an attribute.
using Url = QaclURLType_t;
// The two arrays take no QACL_BIT argument, and this table does not tie them to
// nTrustedCertificates and nLocalCertificates, which are ordinary Int attributes with bits of
// their own. Code that fills a list must therefore set its count separately. The record is nested
// in the configuration URL, firmware URL, JMA and XML application messages, so a row added or
// moved here changes the wire form of them all.
constexpr Qacl::Field kUrl[] = {
    QACL_ARRAY(Url, trustedCertificates),
    QACL_ARRAY(Url, localCertificates),
    QACL_CHILD(Url, privateKey, QACL_BIT(Url, privateKey)),
    QACL_ATTR(Url, Bool, enable, QACL_BIT(Url, enable)),
    QACL_ATTR(Url, Enum, protocol, QACL_BIT(Url, protocol)),
    QACL_ATTR(Url, String, host, QACL_BIT(Url, host)),
    QACL_ATTR(Url, Int, port, QACL_BIT(Url, port)),
    QACL_ATTR(Url, String, path, QACL_BIT(Url, path)),
    QACL_ATTR(Url, String, username, QACL_BIT(Url, username)),
    QACL_ATTR(Url, Password, password, QACL_BIT(Url, password)),
    QACL_ATTR(Url, Enum, sslMethod, QACL_BIT(Url, sslMethod)),
    QACL_ATTR(Url, Bool, useCommonCerts, QACL_BIT(Url, useCommonCerts)),
    QACL_ATTR(Url, PrivateKeyPassword, privateKeyPassword, QACL_BIT(Url, privateKeyPassword)),
    QACL_ATTR(Url, Bool, validateCerts, QACL_BIT(Url, validateCerts)),
    QACL_ATTR(Url, Bool, validateExpires, QACL_BIT(Url, validateExpires)),
    QACL_ATTR(Url, Bool, validateHostName, QACL_BIT(Url, validateHostName)),
    QACL_ATTR(Url, Bool, allowNonConfTrustCerts, QACL_BIT(Url, allowNonConfTrustCerts)),
    QACL_ATTR(Url, Bool, importCerts, QACL_BIT(Url, importCerts)),
    QACL_ATTR(Url, Int, nTrustedCertificates, QACL_BIT(Url, nTrustedCertificates)),
    QACL_ATTR(Url, Int, nLocalCertificates, QACL_BIT(Url, nLocalCertificates)),
    QACL_ATTR(Url, Int, nPrivateKeys, QACL_BIT(Url, nPrivateKeys)),
};

using Health = QaclHealthStateType_t;
// Both enumerations are written by name: component 12 with severity 2 reads "sip" and "Warning".
// The component numbers have gaps at 6 and 11, for which to_string finds no row and returns NULL.
// The get response carries this record as an array, the event as a single child.
constexpr Qacl::Field kHealth[] = {
    QACL_ATTR(Health, Enum, component, QACL_BIT(Health, component)),
    QACL_ATTR(Health, Enum, severity, QACL_BIT(Health, severity)),
    QACL_ATTR(Health, String, reason, QACL_BIT(Health, reason)),
    QACL_ATTR(Health, Int, reasonCode, QACL_BIT(Health, reasonCode)),
};

using Files = QaclSystemUpdateFilesType_t;
// QACL_UPDATE_FILES calls the macro once for each file member, so the order of that list is the
// wire order and a new file needs no edit here. Each expansion ends in its own comma, which is why
// none stands between the rows.
constexpr Qacl::Field kFiles[] = {
#define QACL_X_FILE(m) QACL_ATTR(Files, Enum, m, QACL_BIT(Files, m)),
    QACL_UPDATE_FILES(QACL_X_FILE)
#undef QACL_X_FILE
};

using FwSt = QaclPPFirmwareStatusType_t;
// State and cause have separate enumerations that share names but not numbers: "barred" is 4 as a
// state and 3 as a cause. Never copy a number from one field to the other.
constexpr Qacl::Field kFirmwareStatus[] = {
    QACL_ATTR(FwSt, Int, ppn, QACL_BIT(FwSt, ppn)),
    QACL_ATTR(FwSt, Enum, state, QACL_BIT(FwSt, state)),
    QACL_ATTR(FwSt, Enum, cause, QACL_BIT(FwSt, cause)),
    QACL_ATTR(FwSt, Int, bytes, QACL_BIT(FwSt, bytes)),
    QACL_ATTR(FwSt, String, version, QACL_BIT(FwSt, version)),
};

using Net = QaclNetParamsType_t;
// These five values have no message of their own; they travel only as the "net" child of the
// network parameters event.
constexpr Qacl::Field kNet[] = {
    QACL_ATTR(Net, Int, voiceToS, QACL_BIT(Net, voiceToS)),
    QACL_ATTR(Net, Int, sigToS, QACL_BIT(Net, sigToS)),
    QACL_ATTR(Net, Int, ttl, QACL_BIT(Net, ttl)),
    QACL_ATTR(Net, Int, voiceEthPrio, QACL_BIT(Net, voiceEthPrio)),
    QACL_ATTR(Net, Int, sigEthPrio, QACL_BIT(Net, sigEthPrio)),
};

using Fac = QaclFACType_t;
// The code itself is a String, so a leading zero survives: "01" stays different from "1". The
// feature goes by name, for example 7 as "BlindTransfer".
constexpr Qacl::Field kFac[] = {
    QACL_ATTR(Fac, Enum, feature, QACL_BIT(Fac, feature)),
    QACL_ATTR(Fac, Bool, enable, QACL_BIT(Fac, enable)),
    QACL_ATTR(Fac, String, fac, QACL_BIT(Fac, fac)),
};

using Ldap = QaclLDAPType_t;
// searchType and displayType share one enumeration, so 3 is "CN" in both. Names are matched
// exactly, so "cn" would not be read as that value.
constexpr Qacl::Field kLdap[] = {
    QACL_ATTR(Ldap, Int, id, QACL_BIT(Ldap, id)),
    QACL_ATTR(Ldap, String, name, QACL_BIT(Ldap, name)),
    QACL_ATTR(Ldap, Bool, active, QACL_BIT(Ldap, active)),
    QACL_ATTR(Ldap, Int, order, QACL_BIT(Ldap, order)),
    QACL_ATTR(Ldap, String, server, QACL_BIT(Ldap, server)),
    QACL_ATTR(Ldap, Int, port, QACL_BIT(Ldap, port)),
    QACL_ATTR(Ldap, String, searchBase, QACL_BIT(Ldap, searchBase)),
    QACL_ATTR(Ldap, String, username, QACL_BIT(Ldap, username)),
    QACL_ATTR(Ldap, Password, password, QACL_BIT(Ldap, password)),
    QACL_ATTR(Ldap, Enum, searchType, QACL_BIT(Ldap, searchType)),
    QACL_ATTR(Ldap, Enum, displayType, QACL_BIT(Ldap, displayType)),
    QACL_ATTR(Ldap, Int, timeout, QACL_BIT(Ldap, timeout)),
};

// The "url" child comes first, before the attributes of the entry itself.
using XApp = QaclXMLApplicationType_t;
// The entry's enable is a different field from the enable inside its url child, and setting one
// leaves the other as it was. The type goes by name, for example 2 as "BuiltInReadOnly".
constexpr Qacl::Field kXmlAppl[] = {
    QACL_CHILD(XApp, url, QACL_BIT(XApp, url)),
    QACL_ATTR(XApp, Bool, enable, QACL_BIT(XApp, enable)),
    QACL_ATTR(XApp, Int, id, QACL_BIT(XApp, id)),
    QACL_ATTR(XApp, String, name, QACL_BIT(XApp, name)),
    QACL_ATTR(XApp, Enum, type, QACL_BIT(XApp, type)),
    QACL_ATTR(XApp, Int, corpDirOrder, QACL_BIT(XApp, corpDirOrder)),
};

// ---- shapes: one row list per shape, made for each message type S of that shape ----

template <class S>
constexpr Qacl::Field kSystemName[] = {
    QACL_ATTR(S, String, name, QACL_BIT(S, name)),
};

// Four messages share these rows: the set request, both responses and the confirmation event. A
// row added here needs a member of the same name in all four structures, or the instantiation does
// not compile.
template <class S>
constexpr Qacl::Field kCredentials[] = {
    QACL_ATTR(S, String, username, QACL_BIT(S, username)),
    QACL_ATTR(S, Password, password, QACL_BIT(S, password)),
};

// The set request, both configuration URL responses and two events, for the configuration URL and
// the firmware URL, are made from this one row. The fields of the child come from kUrl, so the URL
// layout is kept in one place.
template <class S>
constexpr Qacl::Field kUrlChild[] = {
    QACL_CHILD(S, url, QACL_BIT(S, url)),
};

// park and cloudId have the HexString form while initialPARK is a plain String, so the two PARK
// fields are not interchangeable. The get response and the event use this list; no set request
// does.
template <class S>
constexpr Qacl::Field kPark[] = {
    QACL_ATTR(S, HexString, park, QACL_BIT(S, park)),
    QACL_ATTR(S, String, initialPARK, QACL_BIT(S, initialPARK)),
    QACL_ATTR(S, HexString, cloudId, QACL_BIT(S, cloudId)),
};

// The set request, both responses and the event use this row, so a value read from one has the
// same form as the value sent in another.
template <class S>
constexpr Qacl::Field kSari[] = {
    QACL_ATTR(S, HexString, sari, QACL_BIT(S, sari)),
};

// Used by the two responses and the event only. The set request also has a timeout and so needs
// kSetSubscriptionMode; that timeout is not reported back through this shape.
template <class S>
constexpr Qacl::Field kSubscriptionMode[] = {
    QACL_ATTR(S, Enum, mode, QACL_BIT(S, mode)),
};

// The row does not say what is enabled; that follows from the message. At present only the four
// device auto-create messages use it.
template <class S>
constexpr Qacl::Field kEnable[] = {
    QACL_ATTR(S, Bool, enable, QACL_BIT(S, enable)),
};

// The prefix is a String like the access code in kFac, so leading zeros are kept here too.
template <class S>
constexpr Qacl::Field kFacPrefix[] = {
    QACL_ATTR(S, String, prefix, QACL_BIT(S, prefix)),
};

// Action 0 is "startUpdate", a real action and not a "none" value. A zeroed field thus cannot be
// told from a wish to start an update by its value alone.
template <class S>
constexpr Qacl::Field kUpdateAction[] = {
    QACL_ATTR(S, Enum, action, QACL_BIT(S, action)),
};

// Row maker for the first group of QACL_SYSTEM_UPDATE. The list also passes the member's C++ type,
// which a row does not need, so that argument is dropped. S is the template parameter of the
// arrays below, so the macro works only inside such a template.
#define QACL_X_SU_ROW(form, type, m) QACL_ATTR(S, form, m, QACL_BIT(S, m)),
// Row maker for the second group, whose entries give only a member name; the form is therefore
// fixed as Int.
#define QACL_X_SU_CALC_ROW(m) QACL_ATTR(S, Int, m, QACL_BIT(S, m)),
// Takes both groups, for the get and set responses and the confirmation event. Rows stand in the
// order of QACL_SYSTEM_UPDATE, so reordering that list changes the wire order.
template <class S>
constexpr Qacl::Field kSystemUpdate[] = {QACL_SYSTEM_UPDATE(QACL_X_SU_ROW, QACL_X_SU_CALC_ROW)};
// For the set request only: QACL_X_SU_NONE stands in for the second row maker, so a client is not
// offered the fields of that group. The responses still report them through kSystemUpdate.
template <class S>
constexpr Qacl::Field kSystemUpdateSettings[] = {QACL_SYSTEM_UPDATE(QACL_X_SU_ROW, QACL_X_SU_NONE)};
#undef QACL_X_SU_ROW
#undef QACL_X_SU_CALC_ROW

// "files" is the last field, read and written after the attributes.
template <class S>
constexpr Qacl::Field kUpdateTrigger[] = {
    QACL_ATTR(S, Enum, triggerType, QACL_BIT(S, triggerType)),
    QACL_ATTR(S, Bool, cfgUpdate, QACL_BIT(S, cfgUpdate)),
    QACL_ATTR(S, Bool, swUpdate, QACL_BIT(S, swUpdate)),
    QACL_ATTR(S, Int, errWaitTime, QACL_BIT(S, errWaitTime)),
    QACL_ATTR(S, Int, retryDelay, QACL_BIT(S, retryDelay)),
    QACL_ATTR(S, Int, retryCount, QACL_BIT(S, retryCount)),
    QACL_CHILD(S, files, QACL_BIT(S, files)),
};

// ---- version query: one attribute per message name ----

using VerQ = QaclGetVersionsRequest_t;
// Each name is a Bool here and a String in the response, so the request marks which versions are
// wanted and the response gives their text. The second group of names is handed to
// QACL_X_VERSION_NONE and not to the row maker.
constexpr Qacl::Field kGetVersions[] = {
#define QACL_X_ROW(name) QACL_ATTR(VerQ, Bool, name, QACL_BIT(VerQ, name)),
    QACL_VERSION_NAMES(QACL_X_ROW, QACL_X_VERSION_NONE)
#undef QACL_X_ROW
};

using VerR = QaclGetVersionsResponse_t;
// Both groups go to the same row maker, so the response can carry names that the request has no
// row for. One shared list keeps the common names spelled alike in both directions.
constexpr Qacl::Field kGetVersionsResp[] = {
#define QACL_X_ROW(name) QACL_ATTR(VerR, String, name, QACL_BIT(VerR, name)),
    QACL_VERSION_NAMES(QACL_X_ROW, QACL_X_ROW)
#undef QACL_X_ROW
};

// ---- requests of their own shape ----

using Mode = QaclSetDECTSubscriptionModeRequest_t;
// Kept apart from kSubscriptionMode because of the timeout. Moving the row into the shared shape
// would demand a timeout member in the responses and the event.
constexpr Qacl::Field kSetSubscriptionMode[] = {
    QACL_ATTR(Mode, Enum, mode, QACL_BIT(Mode, mode)),
    QACL_ATTR(Mode, Int, timeout, QACL_BIT(Mode, timeout)),
};

using LocRej = QaclDECTLocateRejectRequest_t;
// The ipei is the only input, and the response is head only, so the outcome is told by the
// response head.
constexpr Qacl::Field kLocateReject[] = {
    QACL_ATTR(LocRej, String, ipei, QACL_BIT(LocRej, ipei)),
};

using SubRej = QaclDECTSubscribeRejectRequest_t;
// Has addId beside ipei, which is why it cannot share the list of the locate reject request.
constexpr Qacl::Field kSubscribeReject[] = {
    QACL_ATTR(SubRej, String, ipei, QACL_BIT(SubRej, ipei)),
    QACL_ATTR(SubRej, String, addId, QACL_BIT(SubRej, addId)),
};

using Cvp = QaclCreateOneTimeCVPAccessRequest_t;
// The same pair as kCredentials plus readOnly. The response is head only, so neither name nor
// password is sent back.
constexpr Qacl::Field kCvpAccess[] = {
    QACL_ATTR(Cvp, String, username, QACL_BIT(Cvp, username)),
    QACL_ATTR(Cvp, Password, password, QACL_BIT(Cvp, password)),
    QACL_ATTR(Cvp, Bool, readOnly, QACL_BIT(Cvp, readOnly)),
};

using GetTrig = QaclGetSystemUpdateTriggerRequest_t;
// The trigger type selects which settings are asked for, and the response repeats it with those
// settings. "Manual" is 0 here but 2 in the swActTrigger enumeration, so the two must not be
// mixed.
constexpr Qacl::Field kGetUpdateTrigger[] = {
    QACL_ATTR(GetTrig, Enum, triggerType, QACL_BIT(GetTrig, triggerType)),
};

// ---- responses of their own shape ----

constexpr Qacl::Field kGetHealthStateResp[] = {
    QACL_ARRAY(QaclGetHealthStateResponse_t, health),
};

// ---- events of their own shape ----

using FwCnf = QaclPPFirmwareUpdateCnfEvent_t;
// A flat event whose fields are attributes of the event element itself, with no child record.
constexpr Qacl::Field kFirmwareUpdateCnf[] = {
    QACL_ATTR(FwCnf, Bool, enable, QACL_BIT(FwCnf, enable)),
    QACL_ATTR(FwCnf, String, name, QACL_BIT(FwCnf, name)),
};

using FwOv = QaclPPFirmwareUpdateOverviewEvent_t;
// The state here is that of the whole update and has its own enumeration: "error" is 3, but 5 in
// the status record. Most Int rows are named after states of that record, with errored standing
// for "error".
constexpr Qacl::Field kFirmwareUpdateOverview[] = {
    QACL_ATTR(FwOv, Enum, state, QACL_BIT(FwOv, state)),
    QACL_ATTR(FwOv, Int, known, QACL_BIT(FwOv, known)),
    QACL_ATTR(FwOv, Int, ready, QACL_BIT(FwOv, ready)),
    QACL_ATTR(FwOv, Int, pending, QACL_BIT(FwOv, pending)),
    QACL_ATTR(FwOv, Int, active, QACL_BIT(FwOv, active)),
    QACL_ATTR(FwOv, Int, barred, QACL_BIT(FwOv, barred)),
    QACL_ATTR(FwOv, Int, errored, QACL_BIT(FwOv, errored)),
    QACL_ATTR(FwOv, Int, notReachable, QACL_BIT(FwOv, notReachable)),
    QACL_ATTR(FwOv, Int, detached, QACL_BIT(FwOv, detached)),
    QACL_ATTR(FwOv, String, version, QACL_BIT(FwOv, version)),
};

// One event carries one status record, so a change in several devices takes several events. The
// layout is that of kFirmwareStatus.
constexpr Qacl::Field kFirmwareUpdateStatus[] = {
    QACL_CHILD(QaclPPFirmwareUpdateStatusEvent_t, ppFwSt,
               QACL_BIT(QaclPPFirmwareUpdateStatusEvent_t, ppFwSt)),
};

using Vbox = QaclSysVoiceboxNumCnfEvent_t;
// A String and not an Int, so a number such as "0123" keeps its leading zero.
constexpr Qacl::Field kVoiceboxNum[] = {
    QACL_ATTR(Vbox, String, voiceboxNum, QACL_BIT(Vbox, voiceboxNum)),
};

using HealthE = QaclHealthStateEvent_t;
// One record for each event, where the get response lists several in an array. Both use kHealth,
// so a reader can handle them alike.
constexpr Qacl::Field kHealthState[] = {
    QACL_CHILD(HealthE, health, QACL_BIT(HealthE, health)),
};

using NetE = QaclNetParamsCnfEvent_t;
// The values sit in a child element and not on the event itself, so rows for new parameters belong
// in kNet.
constexpr Qacl::Field kNetParamsCnf[] = {
    QACL_CHILD(NetE, net, QACL_BIT(NetE, net)),
};

using RegDom = QaclDECTRegDomainCnfEvent_t;
// Written by name, for example 1 as "EMEA". A value with no row in the enumeration has no name to
// write.
constexpr Qacl::Field kRegDomainCnf[] = {
    QACL_ATTR(RegDom, Enum, regDomain, QACL_BIT(RegDom, regDomain)),
};

using FacE = QaclFACCnfEvent_t;
// deleted belongs to the event and not to the record: the same child describes an entry that was
// set and one that was removed, so a receiver must look at this flag before it stores the record.
constexpr Qacl::Field kFacCnf[] = {
    QACL_CHILD(FacE, fac, QACL_BIT(FacE, fac)),
    QACL_ATTR(FacE, Bool, deleted, QACL_BIT(FacE, deleted)),
};

using LdapE = QaclLDAPCnfEvent_t;
// Follows the pattern of kFacCnf, record first and then deleted. The child includes the password
// row of kLdap.
constexpr Qacl::Field kLdapCnf[] = {
    QACL_CHILD(LdapE, ldap, QACL_BIT(LdapE, ldap)),
    QACL_ATTR(LdapE, Bool, deleted, QACL_BIT(LdapE, deleted)),
};

using Jma = QaclJMACnfEvent_t;
// As in kXmlAppl, there are two enable fields: this one on the event and another inside the url
// child.
constexpr Qacl::Field kJmaCnf[] = {
    QACL_CHILD(Jma, url, QACL_BIT(Jma, url)),
    QACL_ATTR(Jma, Bool, enable, QACL_BIT(Jma, enable)),
};

using XAppE = QaclXMLApplicationCnfEvent_t;
// id and name occur twice, on the event and inside xmlAppl, as separate fields with separate bits.
// Code that fills the event must set both places if both are to be sent.
constexpr Qacl::Field kXmlApplicationCnf[] = {
    QACL_CHILD(XAppE, xmlAppl, QACL_BIT(XAppE, xmlAppl)),
    QACL_ATTR(XAppE, Int, id, QACL_BIT(XAppE, id)),
    QACL_ATTR(XAppE, String, name, QACL_BIT(XAppE, name)),
    QACL_ATTR(XAppE, Bool, deleted, QACL_BIT(XAppE, deleted)),
};

using Add = QaclAdditionalSettingsCnfEvent_t;
// The digit count is the only field in these tables with the Unsigned form; the other numbers are
// Int. The form should stay in step with the member's type.
constexpr Qacl::Field kAdditionalSettingsCnf[] = {
    QACL_ATTR(Add, Bool, truncatePpUserName, QACL_BIT(Add, truncatePpUserName)),
    QACL_ATTR(Add, Bool, useSIPUserName, QACL_BIT(Add, useSIPUserName)),
    QACL_ATTR(Add, Bool, useSIPUserAuthentication, QACL_BIT(Add, useSIPUserAuthentication)),
    QACL_ATTR(Add, Bool, revXsiDirLookup, QACL_BIT(Add, revXsiDirLookup)),
    QACL_ATTR(Add, Bool, ppUIAdministration, QACL_BIT(Add, ppUIAdministration)),
    QACL_ATTR(Add, Unsigned, revXsiDirLookupMatchingDigits,
              QACL_BIT(Add, revXsiDirLookupMatchingDigits)),
};

using Gdpr = QaclGDPRComplianceCnfEvent_t;
// The hand-written description at the end of the file points to this array and takes its row count
// by dividing sizes, 2 at present, so an added row is counted without another edit.
constexpr Qacl::Field kGdprComplianceCnf[] = {
    QACL_ATTR(Gdpr, Bool, enable, QACL_BIT(Gdpr, enable)),
    QACL_ATTR(Gdpr, String, GDPRComplianceText, QACL_BIT(Gdpr, GDPRComplianceText)),
};

// ---- SIP and voice configuration events ----

using Basic = QaclBasicSIPCnfEvent_t;
// Each server is a String with its port in a separate Int. The groups run proxy, outbound proxy,
// registrar; kBackupSipCnf has another order.
constexpr Qacl::Field kBasicSipCnf[] = {
    QACL_ATTR(Basic, Enum, transportProt, QACL_BIT(Basic, transportProt)),
    QACL_ATTR(Basic, String, proxyServer, QACL_BIT(Basic, proxyServer)),
    QACL_ATTR(Basic, Int, proxyPort, QACL_BIT(Basic, proxyPort)),
    QACL_ATTR(Basic, String, outboundProxyServer, QACL_BIT(Basic, outboundProxyServer)),
    QACL_ATTR(Basic, Int, outboundProxyPort, QACL_BIT(Basic, outboundProxyPort)),
    QACL_ATTR(Basic, String, regServer, QACL_BIT(Basic, regServer)),
    QACL_ATTR(Basic, Int, regPort, QACL_BIT(Basic, regPort)),
    QACL_ATTR(Basic, Int, regPeriod, QACL_BIT(Basic, regPeriod)),
    QACL_ATTR(Basic, Bool, gruu, QACL_BIT(Basic, gruu)),
    QACL_ATTR(Basic, String, sipRegisterCheckNum, QACL_BIT(Basic, sipRegisterCheckNum)),
};

using Adv = QaclAdvancedSIPCnfEvent_t;
// Three fields are enumerations, and their wire names can differ from the identifiers:
// callerDetermination 0 is written "P-Assert-Identity" and 1 "From/To". Search for the wire name,
// not the enumerator, when reading a trace.
constexpr Qacl::Field kAdvancedSipCnf[] = {
    QACL_ATTR(Adv, Bool, mwiSubscription, QACL_BIT(Adv, mwiSubscription)),
    QACL_ATTR(Adv, Bool, userAgentCompatibility, QACL_BIT(Adv, userAgentCompatibility)),
    QACL_ATTR(Adv, Bool, userAgentInfo, QACL_BIT(Adv, userAgentInfo)),
    QACL_ATTR(Adv, String, dialTerminator, QACL_BIT(Adv, dialTerminator)),
    QACL_ATTR(Adv, Int, regFailedRetryTimer, QACL_BIT(Adv, regFailedRetryTimer)),
    QACL_ATTR(Adv, Int, regTimeoutRetryTimer, QACL_BIT(Adv, regTimeoutRetryTimer)),
    QACL_ATTR(Adv, Int, transactionTimer, QACL_BIT(Adv, transactionTimer)),
    QACL_ATTR(Adv, Int, sessionTimer, QACL_BIT(Adv, sessionTimer)),
    QACL_ATTR(Adv, Int, blacklistTimeout, QACL_BIT(Adv, blacklistTimeout)),
    QACL_ATTR(Adv, Int, incomingCallTimeout, QACL_BIT(Adv, incomingCallTimeout)),
    QACL_ATTR(Adv, Enum, callerDetermination, QACL_BIT(Adv, callerDetermination)),
    QACL_ATTR(Adv, Bool, multipleRing, QACL_BIT(Adv, multipleRing)),
    QACL_ATTR(Adv, Enum, semiAttendedTransferMode, QACL_BIT(Adv, semiAttendedTransferMode)),
    QACL_ATTR(Adv, Bool, referToWithReplaces, QACL_BIT(Adv, referToWithReplaces)),
    QACL_ATTR(Adv, Bool, xBrelkoId, QACL_BIT(Adv, xBrelkoId)),
    QACL_ATTR(Adv, Int, callRejectStateCodeUsr, QACL_BIT(Adv, callRejectStateCodeUsr)),
    QACL_ATTR(Adv, Int, callRejectStateCodeDev, QACL_BIT(Adv, callRejectStateCodeDev)),
    QACL_ATTR(Adv, Enum, contactMatching, QACL_BIT(Adv, contactMatching)),
};

using Backup = QaclBackupSIPCnfEvent_t;
// The secondary and tertiary groups both run proxy, registrar, outbound proxy, with server before
// port. This differs from the basic event, so rows copied from there would end up in the wrong
// wire order.
constexpr Qacl::Field kBackupSipCnf[] = {
    QACL_ATTR(Backup, Bool, failoverActive, QACL_BIT(Backup, failoverActive)),
    QACL_ATTR(Backup, Bool, autoSwitchBackToPrimary, QACL_BIT(Backup, autoSwitchBackToPrimary)),
    QACL_ATTR(Backup, Int, failoverTime, QACL_BIT(Backup, failoverTime)),
    QACL_ATTR(Backup, String, secondaryProxyServer, QACL_BIT(Backup, secondaryProxyServer)),
    QACL_ATTR(Backup, Int, secondaryProxyPort, QACL_BIT(Backup, secondaryProxyPort)),
    QACL_ATTR(Backup, String, secondaryRegServer, QACL_BIT(Backup, secondaryRegServer)),
    QACL_ATTR(Backup, Int, secondaryRegPort, QACL_BIT(Backup, secondaryRegPort)),
    QACL_ATTR(Backup, String, secondaryOutboundProxyServer,
              QACL_BIT(Backup, secondaryOutboundProxyServer)),
    QACL_ATTR(Backup, Int, secondaryOutboundProxyPort,
              QACL_BIT(Backup, secondaryOutboundProxyPort)),
    QACL_ATTR(Backup, String, tertiaryProxyServer, QACL_BIT(Backup, tertiaryProxyServer)),
    QACL_ATTR(Backup, Int, tertiaryProxyPort, QACL_BIT(Backup, tertiaryProxyPort)),
    QACL_ATTR(Backup, String, tertiaryRegServer, QACL_BIT(Backup, tertiaryRegServer)),
    QACL_ATTR(Backup, Int, tertiaryRegPort, QACL_BIT(Backup, tertiaryRegPort)),
    QACL_ATTR(Backup, String, tertiaryOutboundProxyServer,
              QACL_BIT(Backup, tertiaryOutboundProxyServer)),
    QACL_ATTR(Backup, Int, tertiaryOutboundProxyPort, QACL_BIT(Backup, tertiaryOutboundProxyPort)),
};

// The codec list comes first, as child elements "type"; the attributes follow.
using Rtp = QaclRTPCnfEvent_t;
// The member type is a sum of codec bits, not one enumeration value: 10 is 2 + 8, which stands for
// "G.711-A-law" and "G.722". The macro is therefore given the enumeration whose names belong to
// the bits. A new codec needs an unused power of two.
constexpr Qacl::Field kRtpCnf[] = {
    QACL_MASK(Rtp, type, QaclCodecType_t, QACL_BIT(Rtp, type)),
    QACL_ATTR(Rtp, Int, portBase, QACL_BIT(Rtp, portBase)),
    QACL_ATTR(Rtp, Int, packetTime, QACL_BIT(Rtp, packetTime)),
    QACL_ATTR(Rtp, Bool, silenceSupp, QACL_BIT(Rtp, silenceSupp)),
    QACL_ATTR(Rtp, Bool, receiverPrecedence, QACL_BIT(Rtp, receiverPrecedence)),
    QACL_ATTR(Rtp, Bool, comfortNoisePktElim, QACL_BIT(Rtp, comfortNoisePktElim)),
    QACL_ATTR(Rtp, Bool, singleCodecReplyInSDP, QACL_BIT(Rtp, singleCodecReplyInSDP)),
    QACL_ATTR(Rtp, Bool, sourcePortFilter, QACL_BIT(Rtp, sourcePortFilter)),
};

using Dtmf = QaclDTMFCnfEvent_t;
// A plain Enum although its values look like bits: "Both" is 3, which equals 1 + 2, but it has a
// name of its own and is written as that one word.
constexpr Qacl::Field kDtmfCnf[] = {
    QACL_ATTR(Dtmf, Bool, outOfBand, QACL_BIT(Dtmf, outOfBand)),
    QACL_ATTR(Dtmf, Int, payloadType, QACL_BIT(Dtmf, payloadType)),
    QACL_ATTR(Dtmf, Enum, method, QACL_BIT(Dtmf, method)),
};

using Shaping = QaclRegistrationTrafficShapingCnfEvent_t;
// spreadRegRenew and renewalTimer are independent rows; the table does not require one to be
// present with the other.
constexpr Qacl::Field kTrafficShapingCnf[] = {
    QACL_ATTR(Shaping, Int, maxRegistrations, QACL_BIT(Shaping, maxRegistrations)),
    QACL_ATTR(Shaping, Int, timeout, QACL_BIT(Shaping, timeout)),
    QACL_ATTR(Shaping, Bool, spreadRegRenew, QACL_BIT(Shaping, spreadRegRenew)),
    QACL_ATTR(Shaping, Int, renewalTimer, QACL_BIT(Shaping, renewalTimer)),
};

using Supl = QaclSuplServCnfEvent_t;
// The three release timers are separate Int rows for active, held and failed calls, so each can be
// sent without the others.
constexpr Qacl::Field kSuplServCnf[] = {
    QACL_ATTR(Supl, Bool, callForwDiv, QACL_BIT(Supl, callForwDiv)),
    QACL_ATTR(Supl, Bool, locLineHndlg, QACL_BIT(Supl, locLineHndlg)),
    QACL_ATTR(Supl, Bool, callTransferByHook, QACL_BIT(Supl, callTransferByHook)),
    QACL_ATTR(Supl, Bool, uriSeparator, QACL_BIT(Supl, uriSeparator)),
    QACL_ATTR(Supl, Bool, reRegisterAfterFailOver, QACL_BIT(Supl, reRegisterAfterFailOver)),
    QACL_ATTR(Supl, Bool, ringingOnHold, QACL_BIT(Supl, ringingOnHold)),
    QACL_ATTR(Supl, Bool, transferByHook6xxd, QACL_BIT(Supl, transferByHook6xxd)),
    QACL_ATTR(Supl, Int, releaseInfoTimerActiveCall, QACL_BIT(Supl, releaseInfoTimerActiveCall)),
    QACL_ATTR(Supl, Int, releaseInfoTimerHoldCall, QACL_BIT(Supl, releaseInfoTimerHoldCall)),
    QACL_ATTR(Supl, Int, releaseInfoTimerFailedCall, QACL_BIT(Supl, releaseInfoTimerFailedCall)),
};

using Conf = QaclConferenceServerSIPCnfEvent_t;
// The type shares its enumeration with the PP user record, which is why "Global", 4, can be
// written here as well.
constexpr Qacl::Field kConferenceServerSipCnf[] = {
    QACL_ATTR(Conf, Enum, conferenceServerType, QACL_BIT(Conf, conferenceServerType)),
    QACL_ATTR(Conf, String, conferenceServerURI, QACL_BIT(Conf, conferenceServerURI)),
    QACL_ATTR(Conf, Bool, conferenceServerSuppressAudioOnHold,
              QACL_BIT(Conf, conferenceServerSuppressAudioOnHold)),
};

using Login = QaclPPLoginVariantCnfEvent_t;
// The names are in capitals, "NUMBER" for 0 and "ID" for 1, and exact matching means "number" is
// not accepted.
constexpr Qacl::Field kLoginVariantCnf[] = {
    QACL_ATTR(Login, Enum, login, QACL_BIT(Login, login)),
};

using Rsd = QaclRestrictedSubscriptionDurationCnfEvent_t;
// Despite the name the field is a Bool, a switch and not a length of time.
constexpr Qacl::Field kRestrictedDurationCnf[] = {
    QACL_ATTR(Rsd, Bool, restrictedSubscrDur, QACL_BIT(Rsd, restrictedSubscrDur)),
};

}  // namespace

// A message whose rows come from its shape's row list.
#define QACL_SHAPED(T, rows) QACL_MESSAGE(T, rows<T>)

// The records are bound to their rows here because the arrays have internal linkage and cannot be
// named from another source file. Each binding must stand after its array.
QACL_RECORD(QaclCertificateType_t, kCertificate);
QACL_RECORD(QaclPrivateKeyType_t, kPrivateKey);
QACL_RECORD(QaclURLType_t, kUrl);
QACL_RECORD(QaclHealthStateType_t, kHealth);
QACL_RECORD(QaclSystemUpdateFilesType_t, kFiles);
QACL_RECORD(QaclPPFirmwareStatusType_t, kFirmwareStatus);
QACL_RECORD(QaclNetParamsType_t, kNet);
QACL_RECORD(QaclFACType_t, kFac);
QACL_RECORD(QaclLDAPType_t, kLdap);
QACL_RECORD(QaclXMLApplicationType_t, kXmlAppl);

// Requests start here. A type with one list of its own uses QACL_MESSAGE, one with a shared shape
// QACL_SHAPED, and one with no rows QACL_HEAD_ONLY.
QACL_MESSAGE(QaclGetVersionsRequest_t, kGetVersions);
QACL_HEAD_ONLY(QaclGetSystemNameRequest_t);
QACL_HEAD_ONLY(QaclGetHealthStateRequest_t);
QACL_HEAD_ONLY(QaclGetSystemCredentialsRequest_t);
// Expands to QACL_MESSAGE with kCredentials<QaclSetSystemCredentialsRequest_t>, so the offsets and
// bits are those of this structure. Passing the rows of another message would describe the wrong
// layout.
QACL_SHAPED(QaclSetSystemCredentialsRequest_t, kCredentials);
QACL_HEAD_ONLY(QaclGetConfigURLRequest_t);
QACL_SHAPED(QaclSetConfigURLRequest_t, kUrlChild);
QACL_HEAD_ONLY(QaclGetPARKRequest_t);
QACL_HEAD_ONLY(QaclGetSARIRequest_t);
QACL_SHAPED(QaclSetSARIRequest_t, kSari);
QACL_HEAD_ONLY(QaclGetDECTSubscriptionModeRequest_t);
QACL_MESSAGE(QaclSetDECTSubscriptionModeRequest_t, kSetSubscriptionMode);
QACL_MESSAGE(QaclDECTLocateRejectRequest_t, kLocateReject);
QACL_MESSAGE(QaclDECTSubscribeRejectRequest_t, kSubscribeReject);
QACL_HEAD_ONLY(QaclGetDevAutoCreateRequest_t);
QACL_SHAPED(QaclSetDevAutoCreateRequest_t, kEnable);
QACL_HEAD_ONLY(QaclGetFACPrefixRequest_t);
QACL_SHAPED(QaclSetFACPrefixRequest_t, kFacPrefix);
QACL_MESSAGE(QaclCreateOneTimeCVPAccessRequest_t, kCvpAccess);
QACL_SHAPED(QaclTriggerSystemUpdateActionRequest_t, kUpdateAction);
QACL_HEAD_ONLY(QaclGetSystemUpdateRequest_t);
// Must stay on the settings list: kSystemUpdate would also ask for the second group of members in
// the request.
QACL_SHAPED(QaclSetSystemUpdateRequest_t, kSystemUpdateSettings);
QACL_MESSAGE(QaclGetSystemUpdateTriggerRequest_t, kGetUpdateTrigger);
QACL_SHAPED(QaclSetSystemUpdateTriggerRequest_t, kUpdateTrigger);

// Responses start here. A set response mostly has the same shape as its get response, so the
// caller sees the values and not just an error code.
QACL_MESSAGE(QaclGetVersionsResponse_t, kGetVersionsResp);
QACL_SHAPED(QaclGetSystemNameResponse_t, kSystemName);
QACL_MESSAGE(QaclGetHealthStateResponse_t, kGetHealthStateResp);
QACL_SHAPED(QaclGetSystemCredentialsResponse_t, kCredentials);
QACL_SHAPED(QaclSetSystemCredentialsResponse_t, kCredentials);
QACL_SHAPED(QaclGetConfigURLResponse_t, kUrlChild);
QACL_SHAPED(QaclSetConfigURLResponse_t, kUrlChild);
QACL_SHAPED(QaclGetPARKResponse_t, kPark);
QACL_SHAPED(QaclGetSARIResponse_t, kSari);
QACL_SHAPED(QaclSetSARIResponse_t, kSari);
QACL_SHAPED(QaclGetDECTSubscriptionModeResponse_t, kSubscriptionMode);
QACL_SHAPED(QaclSetDECTSubscriptionModeResponse_t, kSubscriptionMode);
// No rows: only the fields of the response head are carried, as for the subscribe reject below.
QACL_HEAD_ONLY(QaclDECTLocateRejectResponse_t);
QACL_HEAD_ONLY(QaclDECTSubscribeRejectResponse_t);
QACL_SHAPED(QaclGetDevAutoCreateResponse_t, kEnable);
QACL_SHAPED(QaclSetDevAutoCreateResponse_t, kEnable);
QACL_SHAPED(QaclGetFACPrefixResponse_t, kFacPrefix);
QACL_SHAPED(QaclSetFACPrefixResponse_t, kFacPrefix);
QACL_HEAD_ONLY(QaclCreateOneTimeCVPAccessResponse_t);
QACL_SHAPED(QaclTriggerSystemUpdateActionResponse_t, kUpdateAction);
QACL_SHAPED(QaclGetSystemUpdateResponse_t, kSystemUpdate);
QACL_SHAPED(QaclSetSystemUpdateResponse_t, kSystemUpdate);
QACL_SHAPED(QaclGetSystemUpdateTriggerResponse_t, kUpdateTrigger);
QACL_SHAPED(QaclSetSystemUpdateTriggerResponse_t, kUpdateTrigger);

// Events start here. Many reuse the shape of the matching get response, so a client can apply both
// with the same logic.
QACL_MESSAGE(QaclPPFirmwareUpdateCnfEvent_t, kFirmwareUpdateCnf);
QACL_MESSAGE(QaclPPFirmwareUpdateOverviewEvent_t, kFirmwareUpdateOverview);
QACL_MESSAGE(QaclPPFirmwareUpdateStatusEvent_t, kFirmwareUpdateStatus);
QACL_SHAPED(QaclPPFirmwareURLCnfEvent_t, kUrlChild);
QACL_SHAPED(QaclSystemNameCnfEvent_t, kSystemName);
QACL_MESSAGE(QaclSysVoiceboxNumCnfEvent_t, kVoiceboxNum);
QACL_MESSAGE(QaclHealthStateEvent_t, kHealthState);
QACL_SHAPED(QaclSystemCredentialsCnfEvent_t, kCredentials);
QACL_SHAPED(QaclConfigURLCnfEvent_t, kUrlChild);
QACL_MESSAGE(QaclNetParamsCnfEvent_t, kNetParamsCnf);
QACL_SHAPED(QaclPARKCnfEvent_t, kPark);
QACL_SHAPED(QaclSARICnfEvent_t, kSari);
QACL_MESSAGE(QaclDECTRegDomainCnfEvent_t, kRegDomainCnf);
QACL_SHAPED(QaclDECTSubscriptionModeEvent_t, kSubscriptionMode);
QACL_SHAPED(QaclDevAutoCreateCnfEvent_t, kEnable);
QACL_MESSAGE(QaclBasicSIPCnfEvent_t, kBasicSipCnf);
QACL_MESSAGE(QaclAdvancedSIPCnfEvent_t, kAdvancedSipCnf);
QACL_MESSAGE(QaclBackupSIPCnfEvent_t, kBackupSipCnf);
QACL_MESSAGE(QaclRTPCnfEvent_t, kRtpCnf);
QACL_MESSAGE(QaclDTMFCnfEvent_t, kDtmfCnf);
QACL_MESSAGE(QaclRegistrationTrafficShapingCnfEvent_t, kTrafficShapingCnf);
QACL_MESSAGE(QaclSuplServCnfEvent_t, kSuplServCnf);
QACL_MESSAGE(QaclConferenceServerSIPCnfEvent_t, kConferenceServerSipCnf);
QACL_MESSAGE(QaclPPLoginVariantCnfEvent_t, kLoginVariantCnf);
QACL_MESSAGE(QaclRestrictedSubscriptionDurationCnfEvent_t, kRestrictedDurationCnf);
QACL_MESSAGE(QaclFACCnfEvent_t, kFacCnf);
QACL_SHAPED(QaclFACPrefixCnfEvent_t, kFacPrefix);
QACL_MESSAGE(QaclLDAPCnfEvent_t, kLdapCnf);
QACL_MESSAGE(QaclJMACnfEvent_t, kJmaCnf);
QACL_MESSAGE(QaclXMLApplicationCnfEvent_t, kXmlApplicationCnf);
QACL_MESSAGE(QaclAdditionalSettingsCnfEvent_t, kAdditionalSettingsCnf);
// Uses the full list, like the responses, so the event also reports the second group that the set
// request leaves out.
QACL_SHAPED(QaclSystemUpdateCnfEvent_t, kSystemUpdate);
QACL_SHAPED(QaclSystemUpdateTriggerCnfEvent_t, kUpdateTrigger);

// Not in the catalogue: described as an event by hand, with its element name.
constinit const Qacl::StructDesc Qacl::Described<QaclGDPRComplianceCnfEvent_t>::desc{
    "EventGDPRComplianceCnf",
    "QaclGDPRComplianceCnfEvent_t",
    sizeof(QaclGDPRComplianceCnfEvent_t),
    &Qacl::Described<QaclEventCommon_t>::desc,
    kGdprComplianceCnf,
    sizeof kGdprComplianceCnf / sizeof kGdprComplianceCnf[0],
    nullptr,
    100,
    true};
