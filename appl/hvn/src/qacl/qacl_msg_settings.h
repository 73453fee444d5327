// QACL messages of site settings, system settings, configuration and SIP events, version
// query, and their records. Field rows: qacl_desc_settings.cpp.
//
// The Get and Set responses of one setting, the event that reports it and often the Set
// request carry the same fields: each such shape is one template over the head, and each
// message a type of its own made from it, so the catalogue tells them apart.
#pragma once
#include <cstdint>

#include "qacl_heads.h"

// ---- records ----

// One certificate as text, child "trustedCertificates" or "localCertificates" of "url".
struct QaclCertificateType_t {
  // The text may use 4096 bytes, the last byte being for the NUL. With its presence byte a
  // certificate is 4098 bytes, all of byte alignment and so without padding; each ten-slot array
  // in QaclURLType_t therefore takes 40980 bytes.
  char key[4097];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_key };
};
QACL_DESCRIBED(QaclCertificateType_t);

// One private key as text, child "privateKey" of "url".
struct QaclPrivateKeyType_t {
  // Room for 8192 bytes of text and the NUL, twice that of a certificate. The key counts as a
  // secret: qacl_trace prints it as asterisks when a message text carries it.
  char key[8193];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_key };
};
QACL_DESCRIBED(QaclPrivateKeyType_t);

// A server that a site fetches files from, child "url". It always holds its twenty
// certificate slots and its key slot at full size, used or not (about 90 KB), so every
// structure that carries one is far larger than the others. nTrustedCertificates,
// nLocalCertificates and nPrivateKeys are the site's numbers, not the array counts.
struct QaclURLType_t {
  // Presence has two levels here. The count, 0 to 10, says how many slots are in use, and each
  // slot has its own BIT_key for its text. No bit of the URL covers either certificate list, so
  // nothing in the structure tells an empty list from one that was not given.
  QaclCertificateType_t trustedCertificates[10];
  uint32_t trustedCertificates_count;  // entries in use; no presence bit
  QaclCertificateType_t localCertificates[10];
  uint32_t localCertificates_count;
  // A single slot instead of a list, so it does have a bit in the URL. Test BIT_privateKey first
  // and then BIT_key inside the slot: the outer bit stands for the child element, the inner one
  // for its text.
  QaclPrivateKeyType_t privateKey;
  int32_t enable;
  QaclTransferProtocolType_t protocol;
  char host[121];
  int32_t port;
  char path[513];
  char username[129];
  char password[129];  // plain text; enciphered on the wire
  QaclSSLMethodType_t sslMethod;
  int32_t useCommonCerts;
  // A second secret beside `password`, with a bit of its own. Since an empty text is left out on
  // the wire, setting the bit together with an empty string gives the receiver no value at all.
  char privateKeyPassword[129];  // plain text; an empty one travels as nothing
  int32_t validateCerts;
  int32_t validateExpires;
  int32_t validateHostName;
  int32_t allowNonConfTrustCerts;
  int32_t importCerts;
  // The site's three numbers are ordinary ints with presence bits and must not bound a loop over
  // the slots. If a site reports 30 trusted certificates, the array still has ten entries; loops
  // go by trustedCertificates_count and localCertificates_count.
  int32_t nTrustedCertificates;
  int32_t nLocalCertificates;
  int32_t nPrivateKeys;
  // Nineteen bits need three bytes, which leaves room for five more. The size is written by hand,
  // so a 25th field with a bit needs a fourth byte.
  uint8_t present[3];
  enum Bit : uint8_t {
    // The numbering starts at the private key, although the certificate lists come before it,
    // because lists have no bit. Values are implicit and follow the wire order: a field inserted
    // in the middle moves each later bit up by one.
    BIT_privateKey,
    BIT_enable,
    BIT_protocol,
    BIT_host,
    BIT_port,
    BIT_path,
    BIT_username,
    BIT_password,
    BIT_sslMethod,
    BIT_useCommonCerts,
    BIT_privateKeyPassword,
    BIT_validateCerts,
    BIT_validateExpires,
    BIT_validateHostName,
    BIT_allowNonConfTrustCerts,
    BIT_importCerts,
    BIT_nTrustedCertificates,
    BIT_nLocalCertificates,
    BIT_nPrivateKeys
  };
};
QACL_DESCRIBED(QaclURLType_t);

// One health indication of a site component, child "health".
struct QaclHealthStateType_t {
  QaclHealthComponentType_t component;
  QaclHealthSeverityType_t severity;
  // At most 254 bytes and the NUL. The text and the numeric code have separate bits, so either may
  // be given without the other.
  char reason[255];
  int32_t reasonCode;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_component, BIT_severity, BIT_reason, BIT_reasonCode };
};
QACL_DESCRIBED(QaclHealthStateType_t);

// The kinds of file that a site's system update can fetch, one mode each, in wire order.
// clang-format off
#define QACL_UPDATE_FILES(X) \
  X(cvnCfg) \
  X(jmaCfg) \
  X(branding) \
  X(userCommonCfg) \
  X(rfpSW) \
  X(sipCerts) \
  X(provCerts) \
  X(webAxiCerts) \
  X(wpaCerts)
// clang-format on

// Child "files": whether the system update uses each kind of file.
struct QaclSystemUpdateFilesType_t {
// QACL_UPDATE_FILES is expanded twice, here for the members and below for the bits, so a kind of
// file added to the list gets both at the same position. Only the size of `present` is not derived
// from the list.
#define QACL_X_MEMBER(m) QaclUpdateFileModeType_t m;
  QACL_UPDATE_FILES(QACL_X_MEMBER)
#undef QACL_X_MEMBER
  uint8_t present[2];
// The pasted names run from BIT_cvnCfg, 0, to BIT_wpaCerts, 8. That ninth bit is the reason for
// the second presence byte; the two bytes suffice for up to sixteen kinds.
#define QACL_X_BIT(m) BIT_##m,
  enum Bit : uint8_t { QACL_UPDATE_FILES(QACL_X_BIT) };
#undef QACL_X_BIT
};
QACL_DESCRIBED(QaclSystemUpdateFilesType_t);

// Child "ppFwSt": the firmware update state of one handset.
struct QaclPPFirmwareStatusType_t {
  // Signed, while the device record QaclPPDevType_t holds its `ppn` unsigned. A direct comparison
  // of the two converts the signed value, so -1 would compare as 4294967295.
  int32_t ppn;
  QaclPPFirmwareStatusStateType_t state;
  QaclPPFirmwareCauseType_t cause;
  int32_t bytes;
  char version[255];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ppn, BIT_state, BIT_cause, BIT_bytes, BIT_version };
};
QACL_DESCRIBED(QaclPPFirmwareStatusType_t);

// Child "net": packet priorities of voice and signalling.
struct QaclNetParamsType_t {
  int32_t voiceToS;
  int32_t sigToS;
  // One value for all packets, whereas the two priorities are each given separately for voice and
  // signalling.
  int32_t ttl;
  int32_t voiceEthPrio;
  int32_t sigEthPrio;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_voiceToS, BIT_sigToS, BIT_ttl, BIT_voiceEthPrio, BIT_sigEthPrio };
};
QACL_DESCRIBED(QaclNetParamsType_t);

// Child "fac": one feature access code.
struct QaclFACType_t {
  QaclFACFeatureType_t feature;
  int32_t enable;
  char fac[255];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_feature, BIT_enable, BIT_fac };
};
QACL_DESCRIBED(QaclFACType_t);

// Child "ldap": one LDAP directory server entry.
struct QaclLDAPType_t {
  int32_t id;
  char name[65];
  int32_t active;
  int32_t order;
  char server[255];
  int32_t port;
  char searchBase[255];
  char username[129];
  char password[129];  // plain text; enciphered on the wire
  QaclLDAPNameType_t searchType;
  QaclLDAPNameType_t displayType;
  int32_t timeout;
  // Twelve bits, so two bytes; four more fields fit before the array must grow.
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_id,
    BIT_name,
    BIT_active,
    BIT_order,
    BIT_server,
    BIT_port,
    BIT_searchBase,
    BIT_username,
    BIT_password,
    BIT_searchType,
    BIT_displayType,
    BIT_timeout
  };
};
QACL_DESCRIBED(QaclLDAPType_t);

// Child "xmlAppl": one XML application entry with the URL it is loaded from.
struct QaclXMLApplicationType_t {
  // Held by value, so each application entry brings the URL's full certificate and key slots
  // along, whether or not it uses them. Think of that size before putting an entry on a task stack
  // or making an array of them.
  QaclURLType_t url;
  // Not the same flag as url.enable: this one belongs to the application entry, the other to the
  // server it is loaded from. Both have a BIT_enable, each counted in the `present` of its own
  // structure.
  int32_t enable;
  int32_t id;
  char name[65];
  QaclXMLApplicationKindType_t type;
  int32_t corpDirOrder;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_url, BIT_enable, BIT_id, BIT_name, BIT_type, BIT_corpDirOrder };
};
QACL_DESCRIBED(QaclXMLApplicationType_t);

// ---- shapes shared by several messages (Head: the request, response or event head) ----

template <class Head>
struct QaclSystemNameShape_t {
  // The head comes first and is called `common` in every shape, just as in the messages written
  // out in full. A message made from a shape adds no members, so it has exactly the shape's
  // layout, yet it remains a separate type.
  Head common;
  char name[65];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_name };
};

// Serves the Set request, both responses and the event of the system credentials. The one-time
// access request further down also has a user name and a password, but needs a third field and so
// is written out by itself.
template <class Head>
struct QaclCredentialsShape_t {
  Head common;
  char username[129];
  char password[129];  // plain text; enciphered on the wire
  uint8_t present[1];
  enum Bit : uint8_t { BIT_username, BIT_password };
};

// BIT_url says only that the child is there; which of its fields were given stands in url.present.
// A message that gives nothing but a port has BIT_url set here and QaclURLType_t::BIT_port set in
// the nested array. Each message of this shape is more than 90000 bytes long.
template <class Head>
struct QaclURLShape_t {
  Head common;
  QaclURLType_t url;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_url };
};

template <class Head>
struct QaclPARKShape_t {
  Head common;
  // Ten hex digits and the NUL. The cloud identifier below has room for twelve, and initialPARK
  // for nineteen characters of any kind, so code that expects hex digits must not be handed
  // initialPARK unchecked.
  char park[11];         // hex string
  char initialPARK[20];  // no character check
  char cloudId[13];      // hex string; a field of its own, not the head's
  uint8_t present[1];
  enum Bit : uint8_t { BIT_park, BIT_initialPARK, BIT_cloudId };
};

template <class Head>
struct QaclSARIShape_t {
  Head common;
  // Same size as `sari` in QaclOpenResponse_t: ten digits and the NUL.
  char sari[11];  // hex string
  uint8_t present[1];
  enum Bit : uint8_t { BIT_sari };
};

// Holds the mode alone, for both responses and the event. The Set request also has a timeout and
// is therefore not made from this shape.
template <class Head>
struct QaclSubscriptionModeShape_t {
  Head common;
  QaclDECTSubscriptionModeType_t mode;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_mode };
};

template <class Head>
struct QaclEnableShape_t {
  Head common;
  // A flag kept as an int. Read it together with its bit: 0 with BIT_enable set means off, while 0
  // with the bit clear means only that no value was given.
  int32_t enable;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_enable };
};

template <class Head>
struct QaclFACPrefixShape_t {
  Head common;
  char prefix[255];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_prefix };
};

// Made for the trigger request and its response, which carry the same single action.
template <class Head>
struct QaclUpdateActionShape_t {
  Head common;
  QaclSystemUpdateActionType_t action;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_action };
};

// The system update settings in wire order: X(form, type, member) for the settings a
// request sets, C(member) for an int that only the site calculates and reports.
// clang-format off
#define QACL_SYSTEM_UPDATE(X, C) \
  X(Bool, int32_t, updateCfgFirst) \
  X(Bool, int32_t, onRestart) \
  X(Bool, int32_t, timedUpdate) \
  X(Int, int32_t, hour) \
  X(Int, int32_t, minute) \
  C(hourCalculated) \
  C(minuteCalculated) \
  X(Int, int32_t, maxDelay) \
  X(Enum, QaclSwActTriggerType_t, swActTrigger) \
  X(Int, int32_t, swActHour) \
  X(Int, int32_t, swActMinute) \
  C(swActHourCalculated) \
  C(swActMinuteCalculated) \
  X(Bool, int32_t, swActAllAtOnce) \
  X(Bool, int32_t, swActTimeout) \
  X(Int, int32_t, swActTimeoutHour) \
  X(Int, int32_t, swActTimeoutMinute) \
  C(swActTimeoutHourCalculated) \
  C(swActTimeoutMinuteCalculated)
// clang-format on
#define QACL_X_SU_MEMBER(form, type, m) type m;
// The calculated times are all ints, so the C entries of the list name just the member and the
// type is fixed here. The `form` argument of the X entries has no influence on the layout; the
// member macro above uses only type and name.
#define QACL_X_SU_CALC(m) int32_t m;
// For one structure the bits must be made with the same choice of X and C entries as its members.
// Otherwise a member would lack a bit, or a bit would stand for nothing.
#define QACL_X_SU_BIT(form, type, m) BIT_##m,
#define QACL_X_SU_CALC_BIT(m) BIT_##m,
// Expands to nothing and so drops the six calculated times. QaclSetSystemUpdateRequest_t passes it
// both for its members and for its bits, which keeps the two lists in step.
#define QACL_X_SU_NONE(m)

template <class Head>
struct QaclSystemUpdateShape_t {
  Head common;
  QACL_SYSTEM_UPDATE(QACL_X_SU_MEMBER, QACL_X_SU_CALC)
  uint8_t present[3];
  // All nineteen entries get a bit here, hence the three bytes. The calculated ones stand between
  // the others: hourCalculated is 5, minuteCalculated 6, and maxDelay comes after them as 7.
  enum Bit : uint8_t { QACL_SYSTEM_UPDATE(QACL_X_SU_BIT, QACL_X_SU_CALC_BIT) };
};

template <class Head>
struct QaclUpdateTriggerShape_t {
  Head common;
  // Serves the Set request, both responses and the event. The Get request has only this field, to
  // say which trigger it asks about.
  QaclSystemUpdateTriggerType_t triggerType;
  int32_t cfgUpdate;
  int32_t swUpdate;
  int32_t errWaitTime;
  int32_t retryDelay;
  int32_t retryCount;
  // A nested record with a presence array of its own, so the modes of the single file kinds are
  // not among the seven bits below. BIT_files covers the child as a whole.
  QaclSystemUpdateFilesType_t files;
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_triggerType,
    BIT_cfgUpdate,
    BIT_swUpdate,
    BIT_errWaitTime,
    BIT_retryDelay,
    BIT_retryCount,
    BIT_files
  };
};

// ---- version query ----

// Every message of a site's interface in wire order: X(name) for the names a request may
// ask for, R(name) for the two that only a response carries.
// clang-format off
#define QACL_VERSION_NAMES(X, R) \
  X(ApplicationDataChannel) \
  X(CancelMessage) \
  X(ClientInfo) \
  X(ConferenceConfirmation) \
  X(CreateApplicationDataChannel) \
  X(CreateConferenceRoom) \
  X(CreateFixedPP) \
  X(CreateLDAP) \
  X(CreatePPDev) \
  X(CreatePPUser) \
  X(CreateXMLApplication) \
  X(DECTLocateReject) \
  X(DeleteApplicationDataChannel) \
  X(DeleteConferenceRoom) \
  X(DeleteLDAP) \
  X(DeleteMessage) \
  X(DeletePPDev) \
  X(DeletePPUser) \
  X(DeleteXMLApplication) \
  X(EventAccountSummary) \
  X(EventAdditionalSettingsCnf) \
  X(EventAdvancedSIPCnf) \
  X(EventApplicationDataChannel) \
  X(EventApplicationDataChannelCnf) \
  X(EventBackupSIPCnf) \
  X(EventBasicSIPCnf) \
  X(EventCipherSuitesCnf) \
  X(EventClientInfo) \
  X(EventConferenceRoomCnf) \
  X(EventConference) \
  X(EventConferenceServerSIPCnf) \
  X(EventConfigURLCnf) \
  X(EventCoreDumpURLCnf) \
  X(EventDbTransferState) \
  X(EventDECTAuthCodeCnf) \
  X(EventDECTEncryptionCnf) \
  X(EventDECTLocate) \
  X(EventDECTPowerLimitCnf) \
  X(EventDECTPagingAreaSizeCnf) \
  X(EventDECTPpSettingsCnf) \
  X(EventDECTRegDomainCnf) \
  X(EventDECTSubscribe) \
  X(EventDECTSubscriptionMode) \
  X(EventDevAutoCreateCnf) \
  X(EventDistinctiveRingingCnf) \
  X(EventDTMFCnf) \
  X(EventEULAConfirmCnf) \
  X(EventEventFromHVN) \
  X(EventFACCnf) \
  X(EventFACPrefixCnf) \
  X(EventHealthState) \
  X(EventGDPRComplianceCnf) \
  X(EventJMACnf) \
  X(EventIntercomCallHandlingSIPCnf) \
  X(EventLDAPCnf) \
  X(EventMessageConfirmation) \
  X(EventMessageProgress) \
  X(EventMessageQueueEmpty) \
  X(EventMessageSend) \
  X(EventHVNControlState) \
  X(EventNetParamsCnf) \
  X(EventNTPServerCnf) \
  X(EventCVNCertificateCnf) \
  X(EventPARKCnf) \
  X(EventPortRangeSIPCnf) \
  X(EventPPCnf) \
  X(EventPPDevCnf) \
  X(EventPPFirmwareURLCnf) \
  X(EventPPLink) \
  X(EventPPLogin) \
  X(EventPPLoginVariantCnf) \
  X(EventPPUserCnf) \
  X(EventPPSIPDeregistered) \
  X(EventPPUserMovedLocally) \
  X(EventPPUserSummary) \
  X(EventPreserveUserDeviceRelationCnf) \
  X(EventProvSecurityCnf) \
  X(EventRegistrationTrafficShapingCnf) \
  X(EventRemoteAccessCnf) \
  X(EventRemoteSystemDumpCnf) \
  X(EventRequestToHVN) \
  X(EventResponseFromHVN) \
  X(EventRestrictedSubscriptionDurationCnf) \
  X(EventRFPCapture) \
  X(EventRFPCaptureCnf) \
  X(EventRTPCnf) \
  X(EventSARICnf) \
  X(EventSecureCVNCertificateServerImportCnf) \
  X(EventSecurePROVCertificateServerImportCnf) \
  X(EventSecureSIPCertificateCnf) \
  X(EventSecureSIPCertificateServerImportCnf) \
  X(EventSNMPCnf) \
  X(EventSoftwareImageURLCnf) \
  X(EventSpecialBrandingCnf) \
  X(EventStbStateChange) \
  X(EventSuplServCnf) \
  X(EventSyslogServerCnf) \
  X(EventSystemCredentialsCnf) \
  X(EventSystemNameCnf) \
  X(EventSystemSecurityCnf) \
  X(EventSystemUpdateCnf) \
  X(EventSystemUpdateTriggerCnf) \
  X(EventSysToneSchemeCnf) \
  X(EventSysVoiceboxNumCnf) \
  X(EventTimeZoneCnf) \
  X(EventTimeZoneDetailsCnf) \
  X(EventTimeZoneList) \
  X(EventUpdateStatus) \
  X(EventUsedConfigURL) \
  X(EventUserDataServerCnf) \
  X(EventUserMonitoringCnf) \
  X(EventWLANRegDomainCnf) \
  X(EventXMLApplicationCnf) \
  X(GetActivePPDev) \
  X(GetAdditionalSettings) \
  X(GetAdvancedSIP) \
  X(GetBackupSIP) \
  X(GetBasicSIP) \
  X(GetConferenceRoom) \
  X(GetConferenceServerSIP) \
  X(GetConfigURL) \
  X(GetDECTRegDomain) \
  X(GetDECTSubscriptionMode) \
  X(GetDevAutoCreate) \
  X(GetDistinctiveRinging) \
  X(GetDTMF) \
  X(GetFACList) \
  X(GetFACPrefix) \
  X(GetHealthState) \
  X(GetJMA) \
  X(GetLastPPDevAction) \
  X(GetLDAP) \
  X(GetHVNControlState) \
  X(GetNetParams) \
  X(GetPARK) \
  X(GetPPDev) \
  X(GetPPDevSummary) \
  X(GetPPFirmwareUpdate) \
  X(GetPPFirmwareUpdateOverview) \
  X(GetPPFirmwareUpdateStatus) \
  X(GetPPFirmwareURL) \
  X(GetPPLoginVariant) \
  X(GetPPState) \
  X(GetPPUser) \
  X(GetPPUserSummary) \
  X(GetRegistrationTrafficShaping) \
  X(GetRestrictedSubscriptionDuration) \
  X(GetRTP) \
  X(GetSARI) \
  X(GetSuplServ) \
  X(GetSystemCredentials) \
  X(GetSystemName) \
  X(GetSystemUpdate) \
  R(GetSystemUpdateTrigger) \
  X(GetSysVoiceboxNum) \
  X(GetVersions) \
  X(GetXMLApplication) \
  X(Limits) \
  X(Open) \
  X(Ping) \
  X(RouteEventFromHVN) \
  X(RouteRequestToHVN) \
  X(RouteResponseFromHVN) \
  X(SendMessage) \
  X(SetAdditionalSettings) \
  X(SetAdvancedSIP) \
  X(SetBackupSIP) \
  X(SetBasicSIP) \
  X(SetConferenceRoom) \
  X(SetConferenceServerSIP) \
  X(SetConfigURL) \
  X(SetDECTRegDomain) \
  X(SetDECTSubscriptionMode) \
  X(SetDevAutoCreate) \
  X(SetDistinctiveRinging) \
  X(SetDTMF) \
  X(SetFAC) \
  X(SetFACList) \
  X(SetFACPrefix) \
  X(SetJMA) \
  X(SetLDAP) \
  X(SetHVNControlState) \
  X(SetNetParams) \
  X(SetPARK) \
  X(SetPPDev) \
  X(SetPPFirmwareUpdate) \
  X(SetPPFirmwareURL) \
  X(SetPPLoginVariant) \
  X(SetPPUser) \
  X(SetPPUserDevRelation) \
  X(SetRegistrationTrafficShaping) \
  X(SetRestrictedSubscriptionDuration) \
  X(SetRTP) \
  X(SetSARI) \
  X(SetSuplServ) \
  X(SetSystemCredentials) \
  X(SetSystemName) \
  X(SetSystemUpdate) \
  R(SetSystemUpdateTrigger) \
  X(SetSysVoiceboxNum) \
  X(SetXMLApplication) \
  X(Subscribe) \
  X(SubscribeApplicationDataChannel) \
  X(TriggerSystemUpdateAction)
// clang-format on
#define QACL_X_VERSION_COUNT(name) +1
// Drops a name from an expansion. It is passed for the R entries wherever the request is
// concerned: in the count, the members and the bits.
#define QACL_X_VERSION_NONE(name)
// Each name expands to "+1" behind the leading 0, so the compiler adds up the list: 202 names for
// a request and 204 with the two of the responses. The presence arrays take their size from these
// counts and grow with the list without being touched.
constexpr int kQaclVersionRequestNames =
    0 QACL_VERSION_NAMES(QACL_X_VERSION_COUNT, QACL_X_VERSION_NONE);
constexpr int kQaclVersionResponseNames =
    0 QACL_VERSION_NAMES(QACL_X_VERSION_COUNT, QACL_X_VERSION_COUNT);
// The bit enums have uint8_t as their type, so the list can hold 256 names at most, for the bit
// values 0 to 255; one more would not compile.
#define QACL_X_VERSION_BIT(name) BIT_##name,

// Asks for the version of each message whose bit is set (bool "1"; "0" is written too).
struct QaclGetVersionsRequest_t {
  QaclRequestCommon_t common;
#define QACL_X_VERSION_ASK(name) int32_t name;
  // One int for each of the 202 names, called like the message it asks about. To leave a message
  // out of the question clear its bit; a member that is merely zero is still written.
  QACL_VERSION_NAMES(QACL_X_VERSION_ASK, QACL_X_VERSION_NONE)
#undef QACL_X_VERSION_ASK
  uint8_t present[(kQaclVersionRequestNames + 7) / 8];
  // The bits number only the names a request may use, so from the first R entry on they differ
  // from those of the response. BIT_GetSysVoiceboxNum is 153 here and 154 there;
  // BIT_SetSysVoiceboxNum, after the second R entry, is 197 here and 199 there. Take each bit from
  // the structure it is used with.
  enum Bit : uint8_t { QACL_VERSION_NAMES(QACL_X_VERSION_BIT, QACL_X_VERSION_NONE) };
};

// The site's version text of each message it reports.
struct QaclGetVersionsResponse_t {
  QaclResponseCommon_t common;
#define QACL_X_VERSION_TEXT(name) char name[15];
  // Every name gets a text of up to 14 bytes and the NUL, the two R names included: 204 times 15,
  // or 3060 bytes, used or not.
  QACL_VERSION_NAMES(QACL_X_VERSION_TEXT, QACL_X_VERSION_TEXT)
#undef QACL_X_VERSION_TEXT
  uint8_t present[(kQaclVersionResponseNames + 7) / 8];
  // Rounding up gives (204 + 7) / 8 = 26 bytes. The request's 202 bits also come to 26, so the two
  // arrays have equal size although their bits do not match.
  enum Bit : uint8_t { QACL_VERSION_NAMES(QACL_X_VERSION_BIT, QACL_X_VERSION_BIT) };
};

// ---- system settings requests ----

struct QaclGetSystemNameRequest_t {
  QaclRequestCommon_t common;
};
struct QaclGetHealthStateRequest_t {
  QaclRequestCommon_t common;
};
struct QaclGetSystemCredentialsRequest_t {
  QaclRequestCommon_t common;
};
// The empty body is intended. Deriving gives the catalogue a type of its own for each message,
// which a mere alias of the template would not do, since aliases of one instance are the same
// type.
struct QaclSetSystemCredentialsRequest_t : QaclCredentialsShape_t<QaclRequestCommon_t> {};
struct QaclGetConfigURLRequest_t {
  QaclRequestCommon_t common;
};
// The request is as large as the answer, since the shape holds every certificate slot even when
// only a host and a path are set.
struct QaclSetConfigURLRequest_t : QaclURLShape_t<QaclRequestCommon_t> {};
struct QaclGetPARKRequest_t {
  QaclRequestCommon_t common;
};
struct QaclGetSARIRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetSARIRequest_t : QaclSARIShape_t<QaclRequestCommon_t> {};
struct QaclGetDECTSubscriptionModeRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetDECTSubscriptionModeRequest_t {
  QaclRequestCommon_t common;
  // The request alone carries the timeout. Both responses and the event use
  // QaclSubscriptionModeShape_t, so a client that needs the duration later has to keep what it
  // sent.
  QaclDECTSubscriptionModeType_t mode;
  int32_t timeout;  // minutes
  uint8_t present[1];
  enum Bit : uint8_t { BIT_mode, BIT_timeout };
};
struct QaclDECTLocateRejectRequest_t {
  QaclRequestCommon_t common;
  // Fifteen characters and the NUL, the size used in QaclDECTLocateEvent_t, so the value of the
  // event being rejected fits unchanged.
  char ipei[16];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ipei };
};
struct QaclDECTSubscribeRejectRequest_t {
  QaclRequestCommon_t common;
  // Both texts have the sizes of the same fields in QaclDECTSubscribeEvent_t and can be taken over
  // from that event without being cut.
  char ipei[16];
  char addId[129];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ipei, BIT_addId };
};
struct QaclGetDevAutoCreateRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetDevAutoCreateRequest_t : QaclEnableShape_t<QaclRequestCommon_t> {};
struct QaclGetFACPrefixRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetFACPrefixRequest_t : QaclFACPrefixShape_t<QaclRequestCommon_t> {};
struct QaclCreateOneTimeCVPAccessRequest_t {
  QaclRequestCommon_t common;
  char username[129];
  char password[129];  // plain text; enciphered on the wire
  // The field that keeps this request from using QaclCredentialsShape_t.
  int32_t readOnly;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_username, BIT_password, BIT_readOnly };
};
struct QaclTriggerSystemUpdateActionRequest_t : QaclUpdateActionShape_t<QaclRequestCommon_t> {};
struct QaclGetSystemUpdateRequest_t {
  QaclRequestCommon_t common;
};
// The settings of the update without the site's calculated times.
struct QaclSetSystemUpdateRequest_t {
  QaclRequestCommon_t common;
  QACL_SYSTEM_UPDATE(QACL_X_SU_MEMBER, QACL_X_SU_NONE)
  uint8_t present[2];
  // Without the six calculated times thirteen bits remain, and two bytes hold them. The numbers
  // differ from those of QaclSystemUpdateShape_t: maxDelay is 5 here and 7 there,
  // swActTimeoutMinute 12 here and 16 there. Copying `present` between the two would mark the
  // wrong fields; copy field by field instead.
  enum Bit : uint8_t { QACL_SYSTEM_UPDATE(QACL_X_SU_BIT, QACL_X_SU_NONE) };
};
struct QaclGetSystemUpdateTriggerRequest_t {
  QaclRequestCommon_t common;
  QaclSystemUpdateTriggerType_t triggerType;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_triggerType };
};
struct QaclSetSystemUpdateTriggerRequest_t : QaclUpdateTriggerShape_t<QaclRequestCommon_t> {};

// ---- system settings responses ----

struct QaclGetSystemNameResponse_t : QaclSystemNameShape_t<QaclResponseCommon_t> {};
struct QaclGetHealthStateResponse_t {
  QaclResponseCommon_t common;
  // Up to 25 indications in one answer, each with its own presence byte. Valid counts are 0 to 25,
  // and entries at or beyond health_count must not be read.
  QaclHealthStateType_t health[25];
  uint32_t health_count;  // entries in use; no presence bit
};
struct QaclGetSystemCredentialsResponse_t : QaclCredentialsShape_t<QaclResponseCommon_t> {};
// The answer to a Set has the same fields as the answer to a Get, so one routine written for the
// shape can read both.
struct QaclSetSystemCredentialsResponse_t : QaclCredentialsShape_t<QaclResponseCommon_t> {};
struct QaclGetConfigURLResponse_t : QaclURLShape_t<QaclResponseCommon_t> {};
struct QaclSetConfigURLResponse_t : QaclURLShape_t<QaclResponseCommon_t> {};
struct QaclGetPARKResponse_t : QaclPARKShape_t<QaclResponseCommon_t> {};
struct QaclGetSARIResponse_t : QaclSARIShape_t<QaclResponseCommon_t> {};
struct QaclSetSARIResponse_t : QaclSARIShape_t<QaclResponseCommon_t> {};
struct QaclGetDECTSubscriptionModeResponse_t : QaclSubscriptionModeShape_t<QaclResponseCommon_t> {};
struct QaclSetDECTSubscriptionModeResponse_t : QaclSubscriptionModeShape_t<QaclResponseCommon_t> {};
struct QaclDECTLocateRejectResponse_t {
  QaclResponseCommon_t common;
};
struct QaclDECTSubscribeRejectResponse_t {
  QaclResponseCommon_t common;
};
struct QaclGetDevAutoCreateResponse_t : QaclEnableShape_t<QaclResponseCommon_t> {};
struct QaclSetDevAutoCreateResponse_t : QaclEnableShape_t<QaclResponseCommon_t> {};
struct QaclGetFACPrefixResponse_t : QaclFACPrefixShape_t<QaclResponseCommon_t> {};
struct QaclSetFACPrefixResponse_t : QaclFACPrefixShape_t<QaclResponseCommon_t> {};
struct QaclCreateOneTimeCVPAccessResponse_t {
  QaclResponseCommon_t common;
};
struct QaclTriggerSystemUpdateActionResponse_t : QaclUpdateActionShape_t<QaclResponseCommon_t> {};
struct QaclGetSystemUpdateResponse_t : QaclSystemUpdateShape_t<QaclResponseCommon_t> {};
// Unlike the request it answers, this response has the six calculated times, so the effect of new
// settings on them can be read here without a further Get.
struct QaclSetSystemUpdateResponse_t : QaclSystemUpdateShape_t<QaclResponseCommon_t> {};
struct QaclGetSystemUpdateTriggerResponse_t : QaclUpdateTriggerShape_t<QaclResponseCommon_t> {};
struct QaclSetSystemUpdateTriggerResponse_t : QaclUpdateTriggerShape_t<QaclResponseCommon_t> {};

// ---- configuration events ----

struct QaclPPFirmwareUpdateCnfEvent_t {
  QaclEventCommon_t common;
  int32_t enable;
  char name[65];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_enable, BIT_name };
};
// The site's counts of handsets per firmware update state.
struct QaclPPFirmwareUpdateOverviewEvent_t {
  QaclEventCommon_t common;
  // The state of the update as a whole; the counts below are about the handsets. For a single
  // handset see QaclPPFirmwareUpdateStatusEvent_t, whose record has a state enum of a different
  // type.
  QaclPPFirmwareUpdateStateType_t state;
  int32_t known;
  int32_t ready;
  int32_t pending;
  int32_t active;
  int32_t barred;
  int32_t errored;
  int32_t notReachable;
  int32_t detached;
  char version[255];
  // Ten bits: the state, eight counts and the version text.
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_state,
    BIT_known,
    BIT_ready,
    BIT_pending,
    BIT_active,
    BIT_barred,
    BIT_errored,
    BIT_notReachable,
    BIT_detached,
    BIT_version
  };
};
struct QaclPPFirmwareUpdateStatusEvent_t {
  QaclEventCommon_t common;
  // One handset in each event. BIT_ppFwSt stands for the record, and the record's own bits for its
  // fields.
  QaclPPFirmwareStatusType_t ppFwSt;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ppFwSt };
};
struct QaclPPFirmwareURLCnfEvent_t : QaclURLShape_t<QaclEventCommon_t> {};
struct QaclSystemNameCnfEvent_t : QaclSystemNameShape_t<QaclEventCommon_t> {};
struct QaclSysVoiceboxNumCnfEvent_t {
  QaclEventCommon_t common;
  char voiceboxNum[63];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_voiceboxNum };
};
struct QaclHealthStateEvent_t {
  QaclEventCommon_t common;
  // A single indication, where the response to the Get request holds a list. As it is no list, it
  // has a presence bit and no count.
  QaclHealthStateType_t health;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_health };
};
struct QaclSystemCredentialsCnfEvent_t : QaclCredentialsShape_t<QaclEventCommon_t> {};
struct QaclConfigURLCnfEvent_t : QaclURLShape_t<QaclEventCommon_t> {};
struct QaclNetParamsCnfEvent_t {
  QaclEventCommon_t common;
  QaclNetParamsType_t net;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_net };
};
struct QaclPARKCnfEvent_t : QaclPARKShape_t<QaclEventCommon_t> {};
struct QaclSARICnfEvent_t : QaclSARIShape_t<QaclEventCommon_t> {};
struct QaclDECTRegDomainCnfEvent_t {
  QaclEventCommon_t common;
  QaclDECTRegDomainType_t regDomain;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_regDomain };
};
struct QaclDECTSubscriptionModeEvent_t : QaclSubscriptionModeShape_t<QaclEventCommon_t> {};
struct QaclDevAutoCreateCnfEvent_t : QaclEnableShape_t<QaclEventCommon_t> {};
// One feature access code that was changed or deleted.
struct QaclFACCnfEvent_t {
  QaclEventCommon_t common;
  // The record has the same name as the text inside it, so the code itself is read as
  // event.fac.fac. The bits share a name too but not a value: BIT_fac is 0 in this event and 2 in
  // QaclFACType_t, so each must be qualified with its structure.
  QaclFACType_t fac;
  int32_t deleted;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_fac, BIT_deleted };
};
struct QaclFACPrefixCnfEvent_t : QaclFACPrefixShape_t<QaclEventCommon_t> {};
// One LDAP entry that was changed or deleted.
struct QaclLDAPCnfEvent_t {
  QaclEventCommon_t common;
  QaclLDAPType_t ldap;
  // Tells a deletion from a change. Look at it before storing `ldap`, or an entry the site has
  // removed would be put back.
  int32_t deleted;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ldap, BIT_deleted };
};
// Where the site's JMA service is loaded from and whether it is on.
struct QaclJMACnfEvent_t {
  QaclEventCommon_t common;
  QaclURLType_t url;
  // The switch of the service itself, apart from url.enable inside the server record.
  int32_t enable;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_url, BIT_enable };
};
// One XML application entry that was changed or deleted: the largest event structure,
// which sizes the event buffer of every incoming event.
struct QaclXMLApplicationCnfEvent_t {
  QaclEventCommon_t common;
  // This record, through its URL, decides the size of the event. As the event buffer is sized by
  // this structure, any growth of QaclURLType_t or its certificate slots is paid for on every
  // incoming event, however small that event is.
  QaclXMLApplicationType_t xmlAppl;
  // The identifier and the name stand here as well as inside xmlAppl, with different bit values:
  // BIT_id is 1 here and 2 in the record, BIT_name 2 here and 3 there. Check the bits of the level
  // that is read.
  int32_t id;
  char name[65];
  int32_t deleted;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_xmlAppl, BIT_id, BIT_name, BIT_deleted };
};
struct QaclAdditionalSettingsCnfEvent_t {
  QaclEventCommon_t common;
  int32_t truncatePpUserName;
  int32_t useSIPUserName;
  int32_t useSIPUserAuthentication;
  int32_t revXsiDirLookup;
  int32_t ppUIAdministration;
  // The only unsigned member among these settings, and a number where the five before it are
  // signed ints; mixing it with a signed value in a comparison converts the signed one.
  uint32_t revXsiDirLookupMatchingDigits;
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_truncatePpUserName,
    BIT_useSIPUserName,
    BIT_useSIPUserAuthentication,
    BIT_revXsiDirLookup,
    BIT_ppUIAdministration,
    BIT_revXsiDirLookupMatchingDigits
  };
};
struct QaclSystemUpdateCnfEvent_t : QaclSystemUpdateShape_t<QaclEventCommon_t> {};
struct QaclSystemUpdateTriggerCnfEvent_t : QaclUpdateTriggerShape_t<QaclEventCommon_t> {};

// The compliance confirmation a site may report. It has converters but no signal number
// and no proxy: the receive path finds nothing for its element and drops it.
struct QaclGDPRComplianceCnfEvent_t {
  QaclEventCommon_t common;
  int32_t enable;
  // As large as the text of the same name in QaclOpenResponse_t. Here an ordinary bit marks it as
  // given, whereas the open response uses a separate presence word.
  char GDPRComplianceText[8000];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_enable, BIT_GDPRComplianceText };
};
// The same mark that follows each record above. The other messages of this header do not have it.
QACL_DESCRIBED(QaclGDPRComplianceCnfEvent_t);

// ---- SIP and voice configuration events ----

struct QaclBasicSIPCnfEvent_t {
  QaclEventCommon_t common;
  QaclSIPTransportType_t transportProt;
  // Each of the three servers is a host text of up to 254 bytes and a port with a bit of its own,
  // so a host may be given without its port.
  char proxyServer[255];
  int32_t proxyPort;
  char outboundProxyServer[255];
  int32_t outboundProxyPort;
  char regServer[255];  // the registrar
  int32_t regPort;
  int32_t regPeriod;
  int32_t gruu;
  char sipRegisterCheckNum[255];
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_transportProt,
    BIT_proxyServer,
    BIT_proxyPort,
    BIT_outboundProxyServer,
    BIT_outboundProxyPort,
    BIT_regServer,
    BIT_regPort,
    BIT_regPeriod,
    BIT_gruu,
    BIT_sipRegisterCheckNum
  };
};
struct QaclAdvancedSIPCnfEvent_t {
  QaclEventCommon_t common;
  int32_t mwiSubscription;
  int32_t userAgentCompatibility;
  int32_t userAgentInfo;
  // Room for two characters and the NUL.
  char dialTerminator[3];
  int32_t regFailedRetryTimer;
  int32_t regTimeoutRetryTimer;
  int32_t transactionTimer;
  int32_t sessionTimer;
  int32_t blacklistTimeout;
  int32_t incomingCallTimeout;
  QaclCallerDeterminationType_t callerDetermination;
  int32_t multipleRing;
  QaclSemiAttendedTransferModeType_t semiAttendedTransferMode;
  int32_t referToWithReplaces;
  int32_t xBrelkoId;
  int32_t callRejectStateCodeUsr;
  int32_t callRejectStateCodeDev;
  QaclContactMatchingType_t contactMatching;
  // Eighteen bits, so three bytes; six more settings fit.
  uint8_t present[3];
  enum Bit : uint8_t {
    BIT_mwiSubscription,
    BIT_userAgentCompatibility,
    BIT_userAgentInfo,
    BIT_dialTerminator,
    BIT_regFailedRetryTimer,
    BIT_regTimeoutRetryTimer,
    BIT_transactionTimer,
    BIT_sessionTimer,
    BIT_blacklistTimeout,
    BIT_incomingCallTimeout,
    BIT_callerDetermination,
    BIT_multipleRing,
    BIT_semiAttendedTransferMode,
    BIT_referToWithReplaces,
    BIT_xBrelkoId,
    BIT_callRejectStateCodeUsr,
    BIT_callRejectStateCodeDev,
    BIT_contactMatching
  };
};
// The backup SIP servers for fail-over.
struct QaclBackupSIPCnfEvent_t {
  QaclEventCommon_t common;
  int32_t failoverActive;
  int32_t autoSwitchBackToPrimary;
  int32_t failoverTime;
  // Two complete sets of proxy, registrar and outbound proxy follow. Their order differs from
  // QaclBasicSIPCnfEvent_t, where the outbound proxy comes before the registrar, so copy by name
  // and not by position.
  char secondaryProxyServer[255];
  int32_t secondaryProxyPort;
  char secondaryRegServer[255];
  int32_t secondaryRegPort;
  char secondaryOutboundProxyServer[255];
  int32_t secondaryOutboundProxyPort;
  char tertiaryProxyServer[255];
  int32_t tertiaryProxyPort;
  char tertiaryRegServer[255];
  int32_t tertiaryRegPort;
  char tertiaryOutboundProxyServer[255];
  int32_t tertiaryOutboundProxyPort;
  // Three failover settings and two sets of six make fifteen bits; the second byte has one left.
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_failoverActive,
    BIT_autoSwitchBackToPrimary,
    BIT_failoverTime,
    BIT_secondaryProxyServer,
    BIT_secondaryProxyPort,
    BIT_secondaryRegServer,
    BIT_secondaryRegPort,
    BIT_secondaryOutboundProxyServer,
    BIT_secondaryOutboundProxyPort,
    BIT_tertiaryProxyServer,
    BIT_tertiaryProxyPort,
    BIT_tertiaryRegServer,
    BIT_tertiaryRegPort,
    BIT_tertiaryOutboundProxyServer,
    BIT_tertiaryOutboundProxyPort
  };
};
// The RTP settings; "type" is the codec list, one child element per codec.
struct QaclRTPCnfEvent_t {
  QaclEventCommon_t common;
  // All codecs share this one word and one bit, although each travels as a child element of its
  // own. With codecs of the values 1 and 4 the word would be 5; test it with a bitwise AND, since
  // equality holds only when a single codec is set.
  uint32_t type;  // OR of QaclCodecType_t values
  int32_t portBase;
  int32_t packetTime;
  int32_t silenceSupp;
  int32_t receiverPrecedence;
  int32_t comfortNoisePktElim;
  int32_t singleCodecReplyInSDP;
  int32_t sourcePortFilter;
  // These eight bits fill the byte completely. A ninth setting needs `present` to grow to two
  // bytes, or its bit would fall outside the array.
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_type,
    BIT_portBase,
    BIT_packetTime,
    BIT_silenceSupp,
    BIT_receiverPrecedence,
    BIT_comfortNoisePktElim,
    BIT_singleCodecReplyInSDP,
    BIT_sourcePortFilter
  };
};
struct QaclDTMFCnfEvent_t {
  QaclEventCommon_t common;
  int32_t outOfBand;
  int32_t payloadType;
  QaclDTMFMethodType_t method;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_outOfBand, BIT_payloadType, BIT_method };
};
struct QaclRegistrationTrafficShapingCnfEvent_t {
  QaclEventCommon_t common;
  int32_t maxRegistrations;
  int32_t timeout;
  int32_t spreadRegRenew;
  int32_t renewalTimer;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_maxRegistrations, BIT_timeout, BIT_spreadRegRenew, BIT_renewalTimer };
};
struct QaclSuplServCnfEvent_t {
  QaclEventCommon_t common;
  int32_t callForwDiv;
  int32_t locLineHndlg;
  int32_t callTransferByHook;
  int32_t uriSeparator;
  int32_t reRegisterAfterFailOver;
  int32_t ringingOnHold;
  int32_t transferByHook6xxd;
  int32_t releaseInfoTimerActiveCall;
  int32_t releaseInfoTimerHoldCall;
  int32_t releaseInfoTimerFailedCall;
  // Ten bits; the last two release timers are the ones in the second byte.
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_callForwDiv,
    BIT_locLineHndlg,
    BIT_callTransferByHook,
    BIT_uriSeparator,
    BIT_reRegisterAfterFailOver,
    BIT_ringingOnHold,
    BIT_transferByHook6xxd,
    BIT_releaseInfoTimerActiveCall,
    BIT_releaseInfoTimerHoldCall,
    BIT_releaseInfoTimerFailedCall
  };
};
struct QaclConferenceServerSIPCnfEvent_t {
  QaclEventCommon_t common;
  QaclConferenceServerType_t conferenceServerType;
  // Same length as the URI in the user record QaclPPUserType_t, 512 bytes and the NUL, so a value
  // can move between the two without being cut.
  char conferenceServerURI[513];
  int32_t conferenceServerSuppressAudioOnHold;
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_conferenceServerType,
    BIT_conferenceServerURI,
    BIT_conferenceServerSuppressAudioOnHold
  };
};
struct QaclPPLoginVariantCnfEvent_t {
  QaclEventCommon_t common;
  QaclPPLoginVariantType_t login;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_login };
};
struct QaclRestrictedSubscriptionDurationCnfEvent_t {
  QaclEventCommon_t common;
  int32_t restrictedSubscrDur;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_restrictedSubscrDur };
};
