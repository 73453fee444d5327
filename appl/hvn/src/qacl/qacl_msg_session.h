// QACL messages of the site session itself: Open, Close, Limits, Subscribe, Ping,
// ClientInfo and SetHVNControlState with their responses, the events Close, ClientInfo
// and HVNControlState, and their records. Field rows: qacl_desc_session.cpp.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "qacl_heads.h"

// The site's address, handed to the session layer with the Open; never on the wire.
struct QaclCvnAddress_t {
  union {
    sockaddr_in v4;  // port in network byte order
    sockaddr_in6 v6;
  } addr;
  int32_t ip_version;  // 4 or 6
  char host[61];       // the host name that was resolved
  int32_t tls;         // 1: TLS to the site, 0: plain TCP
};

struct QaclOpenRequest_t {
  QaclRequestCommon_t common;
  QaclCvnAddress_t address;
  char username[129];
  char password[129];  // plain text on the wire too
  uint8_t present[1];
  enum Bit : uint8_t { BIT_address, BIT_username, BIT_password };
};
constexpr int32_t QACL_PROTOCOL_VERSION = 53;

struct QaclCloseRequest_t {
  QaclRequestCommon_t common;
};
struct QaclLimitsRequest_t {
  QaclRequestCommon_t common;
};

// One event subscription, child element "e".
struct QaclSubscriptionType_t {
  QaclSubscriptionCmdType_t cmd;
  QaclEventType_t eventType;
  int32_t ppn;  // 0 not given, -1 all
  int32_t uid;
  int32_t rfpId;
  int32_t cvn;
  char trigger[33];
  char scheme[33];
  uint8_t present[1];
  enum Bit : uint8_t {
    BIT_cmd,
    BIT_eventType,
    BIT_ppn,
    BIT_uid,
    BIT_rfpId,
    BIT_cvn,
    BIT_trigger,
    BIT_scheme
  };
};
QACL_DESCRIBED(QaclSubscriptionType_t);

struct QaclSubscribeRequest_t {
  QaclRequestCommon_t common;
  QaclSubscriptionType_t e[20];
  uint32_t e_count;  // entries in use; no presence bit
};

struct QaclPingRequest_t {
  QaclRequestCommon_t common;
  int32_t timeStamp;  // seconds
  uint8_t present[1];
  enum Bit : uint8_t { BIT_timeStamp };
};

struct QaclClientInfoRequest_t {
  QaclRequestCommon_t common;
  char info[255];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_info };
};

struct QaclSetHVNControlStateRequest_t {
  QaclRequestCommon_t common;
  QaclHVNControlStateType_t hvnControlState;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_hvnControlState };
};

// Child "accountState" of the open response.
struct QaclAccountStateType_t {
  int32_t id;
  char username[129];
  QaclAccountStateValueType_t state;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_id, BIT_username, BIT_state };
};
QACL_DESCRIBED(QaclAccountStateType_t);

// Child "publicKey" of the open response: an RSA public key as text.
struct QaclPublicKeyType_t {
  char modulus[129];
  char exponent[9];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_modulus, BIT_exponent };
};
QACL_DESCRIBED(QaclPublicKeyType_t);

// What a site says about itself when a session opens. Besides its presence bits it has
// one presence word (0 or 1) for each of GDPRComplianceText and the booleans after
// EULAConfirm.
struct QaclOpenResponse_t {
  QaclResponseCommon_t common;
  QaclAccountStateType_t accountState[3];
  uint32_t accountState_count;
  uint32_t permission;  // OR of QaclPermissionType_t values
  QaclPublicKeyType_t publicKey;
  int32_t protocolVersion;
  char cvnVersion[255];
  char cvnAxiSpecVersion[255];
  int32_t axiClients;
  char minPPSwVersion1[256];
  char minPPSwVersion2[256];
  char minPPSwVersion3[256];
  char cloudId[13];
  char sari[11];
  QaclCVNStbStateType_t cvnStbState;
  char cvnStbAddr[255];
  char cvnStream[255];
  char cvnPlatform[255];
  int32_t uptime;
  char GDPRComplianceText[8000];
  int32_t GDPREnabled;
  int32_t EULAConfirm;
  int32_t haveDECTPpSettings;
  int32_t haveEnrolmentPP;
  int32_t haveLocating;
  int32_t haveCvnLogForward;
  int32_t havePagingAreas;
  int32_t haveZMO;
  int32_t haveRFPCVN;
  uint8_t present[3];
  int32_t GDPREnabled_present;
  int32_t GDPRComplianceText_present;
  int32_t haveDECTPpSettings_present;
  int32_t haveEnrolmentPP_present;
  int32_t haveLocating_present;
  int32_t haveCvnLogForward_present;
  int32_t havePagingAreas_present;
  int32_t haveZMO_present;
  int32_t haveRFPCVN_present;
  enum Bit : uint8_t {
    BIT_permission,
    BIT_publicKey,
    BIT_protocolVersion,
    BIT_cvnVersion,
    BIT_cvnAxiSpecVersion,
    BIT_axiClients,
    BIT_minPPSwVersion1,
    BIT_minPPSwVersion2,
    BIT_minPPSwVersion3,
    BIT_cloudId,
    BIT_sari,
    BIT_cvnStbState,
    BIT_cvnStbAddr,
    BIT_cvnStream,
    BIT_cvnPlatform,
    BIT_uptime,
    BIT_EULAConfirm
  };
};

struct QaclCloseResponse_t {
  QaclResponseCommon_t common;
};
struct QaclClientInfoResponse_t {
  QaclResponseCommon_t common;
};

// The site's capacity limits, all ints, one presence bit each in this order.
// clang-format off
#define QACL_LIMITS(X) \
  X(axiClients) \
  X(cvn) \
  X(codec) \
  X(ldapServer) \
  X(licLatency) \
  X(ppnNum) \
  X(records) \
  X(rfpNum) \
  X(site) \
  X(ssidWlan) \
  X(ssidWlanKey) \
  X(ppProfileNum) \
  X(certificateNum) \
  X(trigger) \
  X(urlLen) \
  X(userId) \
  X(dnsServer) \
  X(ntpServer) \
  X(wlanProfiles) \
  X(wlanClients) \
  X(wlanMacFilter) \
  X(xmlBuiltInAppl) \
  X(conferenceRooms) \
  X(xmlDynAppl) \
  X(xmlCorpDirAppl) \
  X(limitRTT1) \
  X(limitRTT2) \
  X(limitRTT3) \
  X(limitRTT4)
// clang-format on

struct QaclLimitsResponse_t {
  QaclResponseCommon_t common;
#define QACL_X_MEMBER(m) int32_t m;
  QACL_LIMITS(QACL_X_MEMBER)
#undef QACL_X_MEMBER
  uint8_t present[4];
#define QACL_X_BIT(m) BIT_##m,
  enum Bit : uint8_t { QACL_LIMITS(QACL_X_BIT) };
#undef QACL_X_BIT
};

struct QaclSubscribeResponse_t {
  QaclResponseCommon_t common;
  QaclEventType_t eventType;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_eventType };
};

struct QaclPingResponse_t {
  QaclResponseCommon_t common;
  int32_t timeStamp;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_timeStamp };
};

struct QaclSetHVNControlStateResponse_t {
  QaclResponseCommon_t common;
  QaclHVNControlStateType_t hvnControlState;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_hvnControlState };
};

struct QaclCloseEvent_t {
  QaclEventCommon_t common;
};

struct QaclClientInfoEvent_t {
  QaclEventCommon_t common;
  char info[255];
  uint8_t present[1];
  enum Bit : uint8_t { BIT_info };
};

struct QaclHVNControlStateEvent_t {
  QaclEventCommon_t common;
  QaclHVNControlStateType_t hvnControlState;
  uint8_t present[1];
  enum Bit : uint8_t { BIT_hvnControlState };
};
