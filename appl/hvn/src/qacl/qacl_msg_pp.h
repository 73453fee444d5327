// QACL messages of handset devices and users: the PP device record "pp", the PP user
// record "user" and their pair "ppUserDev"; the PP requests, their responses and the PP
// and DECT events. Field rows: qacl_desc_pp.cpp.
//
// In the requests and events "uid" and "ppn" are plain signed numbers; inside the
// records "uid" is an unsigned short and "ppn" unsigned. Text sizes are the byte limit
// plus the NUL. Passwords hold the plain text; only the XML attribute is enciphered.
#pragma once
#include <cstdint>

#include "qacl_heads.h"

// ---- records ----

// One DECT handset device as a site holds it, element "pp".
struct QaclPPDevType_t {
  uint32_t ppn;
  uint32_t ppnSec;
  int32_t timeStamp;  // seconds
  QaclRelationType_t relType;
  uint16_t uid;  // the linked user
  char ipei[16];
  char ac[9];  // DECT authentication code; never logged
  QaclPPSubscribedType_t s;
  char uak[33];  // DECT user authentication key, hex digits; never logged
  int32_t encrypt;
  int32_t capMessaging;
  int32_t capMessagingForInternalUse;
  int32_t capEnhLocating;
  QaclHwType_t hwType;
  int32_t ppProfileCapability;
  int32_t ppDefaultProfileLoaded;
  int32_t subscribeToPARIOnly;
  int32_t autoCreate;
  uint8_t cvnId[4];  // the device's site as the site sees it; not the heads' cvnId
  uint8_t cvnIdAck[4];
  uint8_t modicType[1];
  uint8_t locationData[6];
  QaclRoamingStateType_t roaming;
  uint8_t dectIeFixedId[8];
  uint8_t subscriptionId[8];
  int32_t timeStampAdmin;
  int32_t timeStampRelation;
  int32_t timeStampRoaming;
  int32_t timeStampSubscription;
  uint8_t present[4];
  enum Bit : uint8_t {
    BIT_ppn,
    BIT_ppnSec,
    BIT_timeStamp,
    BIT_relType,
    BIT_uid,
    BIT_ipei,
    BIT_ac,
    BIT_s,
    BIT_uak,
    BIT_encrypt,
    BIT_capMessaging,
    BIT_capMessagingForInternalUse,
    BIT_capEnhLocating,
    BIT_hwType,
    BIT_ppProfileCapability,
    BIT_ppDefaultProfileLoaded,
    BIT_subscribeToPARIOnly,
    BIT_autoCreate,
    BIT_cvnId,
    BIT_cvnIdAck,
    BIT_modicType,
    BIT_locationData,
    BIT_roaming,
    BIT_dectIeFixedId,
    BIT_subscriptionId,
    BIT_timeStampAdmin,
    BIT_timeStampRelation,
    BIT_timeStampRoaming,
    BIT_timeStampSubscription
  };
};
QACL_DESCRIBED(QaclPPDevType_t);

// One handset user as a site holds it, element "user". Five passwords: pin, sipPw,
// serviceAuthPassword, credentialPw and keyLockPin.
struct QaclPPUserType_t {
  uint16_t uid;
  uint16_t uidSec;
  int32_t timeStamp;
  QaclRelationType_t relType;
  uint32_t ppn;  // the linked device
  char name[65];
  char num[63];
  char hierarchy1[33];
  char hierarchy2[33];
  char addId[129];
  char pin[129];
  char sipAuthId[255];
  char sipPw[65];
  char sosNum[63];
  char voiceboxNum[63];
  char manDownNum[63];
  QaclForwardStateType_t forwardState;
  int32_t forwardTime;
  char forwardDest[255];
  QaclLanguageType_t lang;
  int32_t holdRingBackTime;
  QaclOffOnGlobalType_t autoAnswer;
  QaclOffOnGlobalType_t microphoneMute;
  QaclOffOnGlobalType_t warningTone;
  QaclOffOnGlobalType_t allowBargeIn;
  int32_t autoLogoutOnCharge;
  int32_t hotDeskingSupport;
  int32_t authenticateLogout;
  int32_t permanent;
  QaclOffOnGlobalType_t useSIPUserName;
  QaclOffOnGlobalType_t useSIPUserAuthentication;
  char serviceUserName[255];
  char serviceAuthName[255];
  char serviceAuthPassword[255];
  int32_t callWaitingDisabled;
  int32_t external;
  int32_t trackingActive;
  int32_t locatable;
  int32_t locRight;
  int32_t msgRight;
  int32_t sendVcardRight;
  int32_t recvVcardRight;
  int32_t keepLocalPB;
  int32_t vip;
  int32_t sipRegisterCheck;
  QaclConferenceServerType_t conferenceServerType;
  char conferenceServerURI[513];
  QaclMonitoringModeType_t monitoringMode;
  QaclServiceStateType_t CUS;
  QaclServiceStateType_t HAS;
  QaclServiceStateType_t HSS;
  QaclServiceStateType_t HRS;
  QaclServiceStateType_t HCS;
  QaclServiceStateType_t SRS;
  QaclServiceStateType_t SCS;
  QaclServiceStateType_t CDS;
  QaclServiceStateType_t HBS;
  QaclServiceStateType_t SWS;
  char credentialPw[129];
  int32_t configurationDataLoaded;
  char ppData[4097];
  int32_t ppProfileId;
  int32_t fixedSipPort;
  // Filled from the central user by the site synchronisation and copied back; it never
  // travels, and the converters touch neither it nor its presence bit.
  uint32_t calculatedSipPort;
  uint32_t ppnOld;
  int32_t timeStampAdmin;
  int32_t timeStampRelation;
  char keyLockPin[5];
  int32_t keyLockEnable;
  QaclKeyLockTimeType_t keyLockTime;
  uint8_t present[9];
  // keyLockEnable travels before keyLockPin, so its bit comes first: the bits follow
  // the wire order, as in every other structure.
  enum Bit : uint8_t {
    BIT_uid,
    BIT_uidSec,
    BIT_timeStamp,
    BIT_relType,
    BIT_ppn,
    BIT_name,
    BIT_num,
    BIT_hierarchy1,
    BIT_hierarchy2,
    BIT_addId,
    BIT_pin,
    BIT_sipAuthId,
    BIT_sipPw,
    BIT_sosNum,
    BIT_voiceboxNum,
    BIT_manDownNum,
    BIT_forwardState,
    BIT_forwardTime,
    BIT_forwardDest,
    BIT_lang,
    BIT_holdRingBackTime,
    BIT_autoAnswer,
    BIT_microphoneMute,
    BIT_warningTone,
    BIT_allowBargeIn,
    BIT_autoLogoutOnCharge,
    BIT_hotDeskingSupport,
    BIT_authenticateLogout,
    BIT_permanent,
    BIT_useSIPUserName,
    BIT_useSIPUserAuthentication,
    BIT_serviceUserName,
    BIT_serviceAuthName,
    BIT_serviceAuthPassword,
    BIT_callWaitingDisabled,
    BIT_external,
    BIT_trackingActive,
    BIT_locatable,
    BIT_locRight,
    BIT_msgRight,
    BIT_sendVcardRight,
    BIT_recvVcardRight,
    BIT_keepLocalPB,
    BIT_vip,
    BIT_sipRegisterCheck,
    BIT_conferenceServerType,
    BIT_conferenceServerURI,
    BIT_monitoringMode,
    BIT_CUS,
    BIT_HAS,
    BIT_HSS,
    BIT_HRS,
    BIT_HCS,
    BIT_SRS,
    BIT_SCS,
    BIT_CDS,
    BIT_HBS,
    BIT_SWS,
    BIT_credentialPw,
    BIT_configurationDataLoaded,
    BIT_ppData,
    BIT_ppProfileId,
    BIT_fixedSipPort,
    BIT_calculatedSipPort,
    BIT_ppnOld,
    BIT_timeStampAdmin,
    BIT_timeStampRelation,
    BIT_keyLockEnable,
    BIT_keyLockPin,
    BIT_keyLockTime
  };
};
QACL_DESCRIBED(QaclPPUserType_t);

// A user with its device, element "ppUserDev".
struct QaclPPUserDevType_t {
  QaclPPUserType_t user;
  QaclPPDevType_t pp;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_user, BIT_pp };
};
QACL_DESCRIBED(QaclPPUserDevType_t);

// A DECT transaction of a handset. No message carries it; its converters exist all the
// same (the event "EventPPTransaction" has its own fields).
struct QaclPPTransactionRecordType_t {
  int32_t ppn;
  QaclPPTransactionType_t trType;
  int32_t rfpId;
  int32_t relTime;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ppn, BIT_trType, BIT_rfpId, BIT_relTime };
};
QACL_DESCRIBED(QaclPPTransactionRecordType_t);

// ---- requests ----

// The four identifiers of a SIP registration request and event.
#define QACL_PP_SIP_IDS \
  int32_t uid;          \
  int32_t uidSec;       \
  int32_t ppn;          \
  int32_t ppnSec;       \
  uint8_t present[1];   \
  enum Bit : uint8_t { BIT_uid, BIT_uidSec, BIT_ppn, BIT_ppnSec };

struct QaclPPSIPRegisterRequest_t {
  QaclRequestCommon_t common;
  QACL_PP_SIP_IDS
};
struct QaclPPSIPDeregisterRequest_t {
  QaclRequestCommon_t common;
  QACL_PP_SIP_IDS
};

struct QaclGetPPDevRequest_t {
  QaclRequestCommon_t common;
  int32_t ppn;  // the first wanted
  int32_t maxRecords;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ppn, BIT_maxRecords };
};
struct QaclGetPPDevByIPEIRequest_t {
  QaclRequestCommon_t common;
  char ipei[16];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ipei };
};

// Requests and responses that carry one device record.
#define QACL_PP_ONE_DEV \
  QaclPPDevType_t pp;   \
  uint8_t present[1];   \
  enum Bit : uint8_t { BIT_pp };
// Requests and responses that carry one user record.
#define QACL_PP_ONE_USER \
  QaclPPUserType_t user; \
  uint8_t present[1];    \
  enum Bit : uint8_t { BIT_user };

struct QaclCreatePPDevRequest_t {
  QaclRequestCommon_t common;
  QACL_PP_ONE_DEV
};
struct QaclDeletePPDevRequest_t {
  QaclRequestCommon_t common;
  int32_t ppn;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ppn };
};
struct QaclSetPPDevRequest_t {
  QaclRequestCommon_t common;
  QACL_PP_ONE_DEV
};
struct QaclGetPPUserRequest_t {
  QaclRequestCommon_t common;
  int32_t uid;  // the first wanted
  int32_t maxRecords;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_uid, BIT_maxRecords };
};
struct QaclGetPPUserByNumberRequest_t {
  QaclRequestCommon_t common;
  char num[63];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_num };
};
struct QaclCreatePPUserRequest_t {
  QaclRequestCommon_t common;
  QACL_PP_ONE_USER
};
struct QaclDeletePPUserRequest_t {
  QaclRequestCommon_t common;
  int32_t uid;
  char num[63];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_uid, BIT_num };
};
struct QaclSetPPUserRequest_t {
  QaclRequestCommon_t common;
  QACL_PP_ONE_USER
};
struct QaclSetPPUserDevRelationRequest_t {
  QaclRequestCommon_t common;
  int32_t uid;
  QaclRelationType_t relType;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_uid, BIT_relType };
};
struct QaclGetPPRequest_t {
  QaclRequestCommon_t common;
  int32_t uid;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_uid };
};
// A user and a device with the two deletion flags (SetPP and EventPPCnf); the records
// are written as children before the two attributes.
#define QACL_PP_USER_DEV_DELETED \
  QaclPPUserType_t user;         \
  QaclPPDevType_t pp;            \
  int32_t deletedDev;            \
  int32_t deletedUser;           \
  uint8_t present[1];            \
  enum Bit : uint8_t { BIT_user, BIT_pp, BIT_deletedDev, BIT_deletedUser };

struct QaclSetPPRequest_t {
  QaclRequestCommon_t common;
  QACL_PP_USER_DEV_DELETED
};

// ---- responses ----

// A list answer holds at most this many records; longer sets take several requests.
constexpr uint32_t QACL_PP_LIST_MAX = 20;

struct QaclPPSIPRegisterResponse_t {
  QaclResponseCommon_t common;
};
struct QaclPPSIPDeregisterResponse_t {
  QaclResponseCommon_t common;
};
struct QaclGetPPDevResponse_t {
  QaclResponseCommon_t common;
  QaclPPDevType_t pp[QACL_PP_LIST_MAX];
  uint32_t pp_count;  // entries in use, from the first; no presence bit
};
struct QaclGetPPDevByIPEIResponse_t {
  QaclResponseCommon_t common;
  QACL_PP_ONE_DEV
};
struct QaclCreatePPDevResponse_t {
  QaclResponseCommon_t common;
  QACL_PP_ONE_DEV
};
struct QaclDeletePPDevResponse_t {
  QaclResponseCommon_t common;
};
struct QaclSetPPDevResponse_t {
  QaclResponseCommon_t common;
  QACL_PP_ONE_DEV
};
struct QaclGetPPUserResponse_t {
  QaclResponseCommon_t common;
  QaclPPUserType_t user[QACL_PP_LIST_MAX];
  uint32_t user_count;  // entries in use, from the first; no presence bit
};
struct QaclGetPPUserByNumberResponse_t {
  QaclResponseCommon_t common;
  QACL_PP_ONE_USER
};
struct QaclCreatePPUserResponse_t {
  QaclResponseCommon_t common;
  QACL_PP_ONE_USER
};
struct QaclDeletePPUserResponse_t {
  QaclResponseCommon_t common;
};
struct QaclSetPPUserResponse_t {
  QaclResponseCommon_t common;
  QACL_PP_ONE_USER
};
// The relation answer carries the user record, not a device.
struct QaclSetPPUserDevRelationResponse_t {
  QaclResponseCommon_t common;
  QACL_PP_ONE_USER
};
// The user and its device inside one child "ppUserDev".
struct QaclGetPPResponse_t {
  QaclResponseCommon_t common;
  QaclPPUserDevType_t ppUserDev;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ppUserDev };
};
// The user and the device as two children of their own.
struct QaclSetPPResponse_t {
  QaclResponseCommon_t common;
  QaclPPUserType_t user;
  QaclPPDevType_t pp;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_user, BIT_pp };
};

#undef QACL_PP_ONE_DEV
#undef QACL_PP_ONE_USER

// ---- events ----

struct QaclDECTLocateEvent_t {
  QaclEventCommon_t common;
  char ipei[16];
  int32_t ppn;
  int32_t ppnSec;
  int32_t detached;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ipei, BIT_ppn, BIT_ppnSec, BIT_detached };
};
struct QaclDECTSubscribeEvent_t {
  QaclEventCommon_t common;
  char ipei[16];
  char addId[129];
  int32_t ppn;
  int32_t ppnSec;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_ipei, BIT_addId, BIT_ppn, BIT_ppnSec };
};
struct QaclPPLinkEvent_t {
  QaclEventCommon_t common;
  int32_t uid;
  int32_t uidSec;
  int32_t ppn;
  int32_t ppnSec;
  QaclRelationType_t relType;
  int32_t timeStampRelation;
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_uid,
    BIT_uidSec,
    BIT_ppn,
    BIT_ppnSec,
    BIT_relType,
    BIT_timeStampRelation
  };
};
struct QaclPPLoginEvent_t {
  QaclEventCommon_t common;
  char loginUser[63];  // what the user logged in with
  int32_t ppn;
  int32_t ppnSec;
  int32_t loginByAddId;
  char ipei[16];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_loginUser, BIT_ppn, BIT_ppnSec, BIT_loginByAddId, BIT_ipei };
};
// The device the user is on now, then the one it was on before.
struct QaclPPUserMovedLocallyEvent_t {
  QaclEventCommon_t common;
  int32_t uid;
  int32_t uidSec;
  int32_t ppn;
  int32_t ppnSec;
  int32_t ppnOld;
  int32_t ppnSecOld;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_uid, BIT_uidSec, BIT_ppn, BIT_ppnSec, BIT_ppnOld, BIT_ppnSecOld };
};
struct QaclPPSIPRegisteredEvent_t {
  QaclEventCommon_t common;
  QACL_PP_SIP_IDS
};
struct QaclPPSIPDeregisteredEvent_t {
  QaclEventCommon_t common;
  QACL_PP_SIP_IDS
};
#undef QACL_PP_SIP_IDS

struct QaclPPDevCnfEvent_t {
  QaclEventCommon_t common;
  QaclPPDevType_t pp;
  int32_t deleted;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_pp, BIT_deleted };
};
struct QaclPPDevSummaryEvent_t {
  QaclEventCommon_t common;
  int32_t nRecords;
  int32_t ppnFirst;
  int32_t subscribed;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_nRecords, BIT_ppnFirst, BIT_subscribed };
};
struct QaclPPTransactionEvent_t {
  QaclEventCommon_t common;
  QaclPPTransactionType_t trType;
  int32_t ppn;
  int32_t rfpId;  // the radio base station involved
  uint8_t present[1];
  enum Bit : uint8_t { BIT_trType, BIT_ppn, BIT_rfpId };
};
struct QaclPPUserCnfEvent_t {
  QaclEventCommon_t common;
  QaclPPUserType_t user;
  int32_t deleted;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_user, BIT_deleted };
};
struct QaclPPUserSummaryEvent_t {
  QaclEventCommon_t common;
  int32_t nRecords;
  int32_t uidFirst;
  int32_t nSipRegistration;
  int32_t nLocatable;
  int32_t nMsgSend;
  int32_t usersActiveMonitored;
  int32_t usersPassiveMonitored;
  int32_t usersWarned;
  int32_t usersUnavailable;
  int32_t usersEscalated;
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_nRecords,
    BIT_uidFirst,
    BIT_nSipRegistration,
    BIT_nLocatable,
    BIT_nMsgSend,
    BIT_usersActiveMonitored,
    BIT_usersPassiveMonitored,
    BIT_usersWarned,
    BIT_usersUnavailable,
    BIT_usersEscalated
  };
};
struct QaclPPCnfEvent_t {
  QaclEventCommon_t common;
  QACL_PP_USER_DEV_DELETED
};
#undef QACL_PP_USER_DEV_DELETED
struct QaclPPStateEvent_t {
  QaclEventCommon_t common;
  int32_t ppn;
  int32_t onHook;
  int32_t silentCharging;
  QaclCallStateType_t callState;
  int32_t batteryLevel;
  char swVersion[255];
  int32_t registered;
  QaclRegServerType_t regServerType;
  char regServerAddr[255];
  int32_t regServerPort;
  QaclSipEventType_t sipEvent;
  int32_t isUsbConnected;
  int32_t isInCharger;
  uint8_t present[2];
  enum Bit : uint8_t {
    BIT_ppn,
    BIT_onHook,
    BIT_silentCharging,
    BIT_callState,
    BIT_batteryLevel,
    BIT_swVersion,
    BIT_registered,
    BIT_regServerType,
    BIT_regServerAddr,
    BIT_regServerPort,
    BIT_sipEvent,
    BIT_isUsbConnected,
    BIT_isInCharger
  };
};
