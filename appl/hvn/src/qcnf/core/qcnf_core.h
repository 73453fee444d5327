// Configuration store core (QCNF): return codes, change groups, the two store mutexes,
// the change mark and the change notification that every setter sends.
// Files of this part: qcnf.h/.cpp, qcnf_core*, qcnf_file* (configuration file),
// qcnf_util*, qcnf_bf*. Record kinds add their own qcnf_<kind>* files.
#pragma once
#include <cstdint>

#include "kxp.h"
#include "nh.h"  // NH_CREATED, NH_DELETED, NH_MODIFIED, NH_COMP_CNF

// Client error codes reported for a store result (0 = no error).
enum class QcnfClientError : int {
  ENone = 0,
  EInval = 1,
  ETooLong = 2,
  ENoEnt = 3,
  EMissing = 4,
  ENoMem = 5,
  EExist = 6,
  EForbidden = 11,
  EInvalidChars = 21,
};

// Every store result: code, name, client error, XML attribute the error concerns.
#define QCNF_RET_VALUES(X)                                                       \
  X(0, RV_OK, ENone, "")                                                         \
  X(1, RV_OK_1, ENone, "")                                                       \
  X(2, RV_OK_2, ENone, "")                                                       \
  X(3, RV_NO_CHANGE, ENone, "")                                                  \
  X(4, RV_NOT_FOUND, ENoEnt, "")                                                 \
  X(5, RV_BUFFER_TOO_SMALL, ENoMem, "")                                          \
  X(6, RV_FILE_ERROR, ENoMem, "")                                                \
  X(7, RV_SYS_CONF_SERVER_MODE_INVALID, EForbidden, "conferenceServerType")      \
  X(8, RV_SYS_CONF_SERVER_URI_NOT_SET, EInval, "conferenceServerURI")            \
  X(9, RV_SYS_CONF_SERVER_URI_TOO_LONG, EInval, "conferenceServerURI")           \
  X(10, RV_URL_PROTOCOL_INVALID, EInval, "protocol")                             \
  X(11, RV_URL_HOST_EMPTY, EMissing, "host")                                     \
  X(12, RV_URL_HOST_TOO_LONG, ETooLong, "host")                                  \
  X(13, RV_URL_HOST_INVALID, EInval, "host")                                     \
  X(14, RV_URL_USERNAME_EMPTY, EMissing, "username")                             \
  X(15, RV_URL_USERNAME_TOO_LONG, ETooLong, "username")                          \
  X(16, RV_URL_USERNAME_NOT_ALLOWED, EForbidden, "username")                     \
  X(17, RV_URL_PASSWORD_TOO_LONG, ETooLong, "password")                          \
  X(18, RV_URL_PATH_TOO_LONG, ETooLong, "path")                                  \
  X(19, RV_URL_PASSWORD_NOT_ALLOWED, EForbidden, "password")                     \
  X(20, RV_URL_PATH_EMPTY, EMissing, "path")                                     \
  X(21, RV_URL_PATH_INVALID, EInval, "path")                                     \
  X(22, RV_CERT_PRIVATE_KEY_PASSWORD_TOO_LONG, ENoMem, "privateKeyPassword")     \
  X(23, RV_CERT_TRUSTED_COUNT_INVALID, EInval, "trustedCertificates")            \
  X(24, RV_CERT_TRUSTED_MISSING, EMissing, "trustedCertificates")                \
  X(25, RV_CERT_TRUSTED_TOO_LONG, ENoMem, "trustedCertificates")                 \
  X(26, RV_CERT_LOCAL_COUNT_INVALID, EInval, "localCertificates")                \
  X(27, RV_CERT_LOCAL_MISSING, EMissing, "localCertificates")                    \
  X(28, RV_CERT_LOCAL_TOO_LONG, ENoMem, "localCertificates")                     \
  X(29, RV_CERT_PRIVATE_KEY_MISSING, EMissing, "privateKey")                     \
  X(30, RV_CERT_PRIVATE_KEY_TOO_LONG, ENoMem, "privateKey")                      \
  X(31, RV_SYS_NAME_TOO_LONG, ETooLong, "name")                                  \
  X(32, RV_SYS_SUBSCRIPTION_MODE_INVALID, EInval, "mode")                        \
  X(33, RV_SYS_SARI_INVALID, EInval, "sari")                                     \
  X(34, RV_SYS_WEB_NOTIFY_INVALID, EInval, "")                                   \
  X(35, RV_SYS_SECURITY_LEVEL_INVALID, EInval, "securityLevel")                  \
  X(39, RV_HVN_ACCOUNT_TABLE_FULL, ENoMem, "id")                                 \
  X(40, RV_HVN_ACCOUNT_ID_INVALID, EInval, "id")                                 \
  X(41, RV_HVN_ACCOUNT_DISABLE_NOT_ALLOWED, EInval, "active")                    \
  X(42, RV_HVN_ACCOUNT_PERMISSION_INVALID, EInval, "permission")                 \
  X(43, RV_HVN_ACCOUNT_NAME_EMPTY, EMissing, "username")                         \
  X(44, RV_HVN_ACCOUNT_NAME_TOO_LONG, ETooLong, "username")                      \
  X(45, RV_HVN_ACCOUNT_NAME_NOT_ASCII, EInval, "username")                       \
  X(46, RV_HVN_ACCOUNT_NAME_EXISTS, EExist, "username")                          \
  X(47, RV_HVN_ACCOUNT_PASSWORD_EMPTY, EMissing, "password")                     \
  X(48, RV_HVN_ACCOUNT_PASSWORD_TOO_LONG, ETooLong, "password")                  \
  X(49, RV_HVN_ACCOUNT_PASSWORD_NOT_ASCII, EInvalidChars, "password")            \
  X(50, RV_HVN_ACCOUNT_PASSWORD_TOO_SHORT, EInval, "password")                   \
  X(51, RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_NAME, EInval, "password")             \
  X(52, RV_HVN_ACCOUNT_PASSWORD_SIMILAR_TO_HOST, EInval, "password")             \
  X(53, RV_HVN_ACCOUNT_PASSWORD_TOO_MANY_SIMILAR_CHARS, EInval, "password")      \
  X(54, RV_HVN_ACCOUNT_PASSWORD_UNCHANGED, EInval, "password")                   \
  X(55, RV_HVN_ACCOUNT_PASSWORD_TOO_SIMILAR, EInval, "password")                 \
  X(56, RV_HVN_ACCOUNT_PASSWORD_TOO_WEAK, EInval, "password")                    \
  X(57, RV_HVN_ACCOUNT_OLD_PASSWORD_EMPTY, EMissing, "oldPassword")              \
  X(58, RV_HVN_ACCOUNT_OLD_PASSWORD_TOO_LONG, ETooLong, "oldPassword")           \
  X(59, RV_HVN_ACCOUNT_OLD_PASSWORD_WRONG, EInval, "oldPassword")                \
  X(60, RV_CVN_CONNECT_TABLE_FULL, ENoMem, "cvn")                                \
  X(61, RV_CVN_CONNECT_ID_INVALID, EInval, "id")                                 \
  X(62, RV_CVN_CONNECT_NAME_TOO_LONG, ETooLong, "name")                          \
  X(63, RV_CVN_CONNECT_DESCRIPTION_TOO_LONG, ETooLong, "desc")                   \
  X(64, RV_CVN_CONNECT_DOMAIN1_EMPTY, EMissing, "domain1")                       \
  X(65, RV_CVN_CONNECT_DOMAIN1_INVALID, EInval, "domain1")                       \
  X(66, RV_CVN_CONNECT_DOMAIN2_INVALID, EInval, "domain2")                       \
  X(67, RV_CVN_CONNECT_DOMAINS_EQUAL, EInval, "domain1")                         \
  X(68, RV_CVN_CONNECT_DOMAIN1_IN_USE, EInval, "domain1")                        \
  X(69, RV_CVN_CONNECT_DOMAIN2_IN_USE, EInval, "domain2")                        \
  X(70, RV_CVN_CONNECT_USER_EMPTY, EMissing, "username")                         \
  X(71, RV_CVN_CONNECT_USER_TOO_LONG, ETooLong, "username")                      \
  X(72, RV_CVN_CONNECT_USER_NOT_ASCII, EInval, "username")                       \
  X(73, RV_CVN_CONNECT_PASSWORD_EMPTY, EMissing, "password")                     \
  X(74, RV_CVN_CONNECT_PASSWORD_TOO_LONG, ETooLong, "password")                  \
  X(75, RV_CVN_CONNECT_PASSWORD_NOT_ASCII, EInval, "password")                   \
  X(76, RV_CVN_CONNECT_CLOUD_ID_INVALID, EInval, "cloudId")                      \
  X(77, RV_CVN_CONNECT_CLOUD_ID_IN_USE, EInval, "cloudId")                       \
  X(78, RV_PP_DEV_TABLE_FULL, ENoMem, "pp")                                      \
  X(79, RV_PP_DEV_PPN_INVALID, EInval, "ppn")                                    \
  X(80, RV_PP_DEV_PPN_SEC_INVALID, EInval, "ppnSec")                             \
  X(81, RV_PP_DEV_PPN_EXISTS, EExist, "ppn")                                     \
  X(82, RV_PP_DEV_IPEI_INVALID, EInval, "ipei")                                  \
  X(83, RV_PP_DEV_IPEI_IN_USE, EExist, "ipei")                                   \
  X(84, RV_PP_DEV_IPEI_TOO_SHORT, EInval, "ipei")                                \
  X(85, RV_PP_DEV_IPEI_WRONG_CHECKSUM, EInval, "ipei")                           \
  X(86, RV_PP_DEV_IPEI_INVALID_FORMAT, EInval, "ipei")                           \
  X(87, RV_PP_DEV_IPEI_NOT_ALLOWED, EForbidden, "ipei")                          \
  X(88, RV_PP_DEV_S_INVALID, EInval, "s")                                        \
  X(89, RV_PP_DEV_AC_INVALID, EInval, "ac")                                      \
  X(90, RV_NUMBER_INVALID, EInval, "num")                                        \
  X(91, RV_NUMBER_IN_USE, EExist, "num")                                         \
  X(92, RV_PP_USR_NUMBER_NOT_ALLOWED, EForbidden, "num")                         \
  X(93, RV_PP_USR_TABLE_FULL, ENoMem, "user")                                    \
  X(94, RV_PP_USR_UID_INVALID, EInval, "uid")                                    \
  X(95, RV_PP_USR_UID_SEC_INVALID, EInval, "uidSec")                             \
  X(96, RV_PP_USR_ADD_ID_TOO_LONG, EInval, "addId")                              \
  X(97, RV_PP_USR_ADD_ID_IN_USE, EExist, "addId")                                \
  X(98, RV_PP_USR_NAME_TOO_LONG, EInval, "name")                                 \
  X(99, RV_PP_USR_PIN_EMPTY, EInval, "pin")                                      \
  X(100, RV_PP_USR_LOCATABLE_NOT_ALLOWED, EForbidden, "locatable")               \
  X(101, RV_PP_USR_SOS_NUMBER_INVALID, EInval, "sosNum")                         \
  X(102, RV_PP_USR_MAN_DOWN_NUMBER_INVALID, EInval, "manDownNum")                \
  X(103, RV_PP_USR_HIERARCHY_TOO_LONG, ETooLong, "hierarchy")                    \
  X(104, RV_PP_USR_HIERARCHY2_TOO_LONG, ETooLong, "hierarchy2")                  \
  X(105, RV_PP_USR_VOICEBOX_NUMBER_INVALID, EInval, "voiceboxNum")               \
  X(106, RV_PP_USR_MONITORING_MODE_INVALID, EForbidden, "monitoringMode")        \
  X(107, RV_PP_USR_VIP_INVALID, EInval, "vip")                                   \
  X(108, RV_PP_USR_CONF_SERVER_MODE_INVALID, EForbidden, "conferenceServerType") \
  X(109, RV_PP_USR_CONF_SERVER_URI_NOT_SET, EInval, "conferenceServerURI")       \
  X(110, RV_PP_USR_CONF_SERVER_URI_TOO_LONG, EInval, "conferenceServerURI")      \
  X(111, RV_PP_USR_SEND_VCARD_NOT_ALLOWED, EForbidden, "sendVcardRight")         \
  X(112, RV_PP_USR_CREDENTIAL_PASSWORD_TOO_LONG, ETooLong, "credentialPw")       \
  X(113, RV_PP_USR_PROFILE_ID_INVALID, EInval, "profileId")                      \
  X(114, RV_PP_USR_AUTO_ANSWER_INVALID, EInval, "autoAnswer")                    \
  X(115, RV_PP_USR_MICROPHONE_MUTE_INVALID, EInval, "microphoneMute")            \
  X(116, RV_PP_USR_WARNING_TONE_INVALID, EInval, "warningTone")                  \
  X(117, RV_PP_USR_ALLOW_BARGE_IN_INVALID, EInval, "allowBargeIn")               \
  X(118, RV_PP_USR_PERMANENT_NOT_ALLOWED, EForbidden, "permanent")               \
  X(119, RV_PP_USR_PERMANENT_LIMIT, ENoMem, "permanent")                         \
  X(120, RV_PP_USR_SIP_NAME_INVALID, EInval, "sipAuthId")                        \
  X(121, RV_PP_USR_SIP_PASSWORD_TOO_LONG, EInval, "sipPw")                       \
  X(122, RV_PP_USR_FIXED_SIP_PORT_INVALID, EInval, "fixedSipPort")               \
  X(123, RV_PP_USR_SERVICE_USER_NAME_TOO_LONG, EInval, "serviceUserName")        \
  X(124, RV_PP_USR_SERVICE_AUTH_NAME_TOO_LONG, EInval, "serviceAuthName")        \
  X(125, RV_PP_USR_SERVICE_PASSWORD_EMPTY, EInval, "serviceAuthPassword")        \
  X(126, RV_PP_USR_KEY_LOCK_PIN_INVALID, EInval, "keyLockPin")                   \
  X(127, RV_PP_USR_KEY_LOCK_TIME_INVALID, EInval, "keyLockTime")                 \
  X(128, RV_PP_RELATION_INVALID, EInval, "relType")                              \
  X(129, RV_CONF_ROOM_ID_INVALID, EInval, "id")                                  \
  X(130, RV_CONF_ROOM_ID_EXISTS, EExist, "id")                                   \
  X(131, RV_CONF_ROOM_NAME_TOO_LONG, ETooLong, "name")                           \
  X(132, RV_CONF_ROOM_CONFERENCE_ID_INVALID, EInval, "conferenceId")             \
  X(133, RV_CONF_ROOM_NUMBER_INVALID, EInval, "conferenceId")                    \
  X(134, RV_CONF_ROOM_NUMBER_IN_USE, EExist, "conferenceId")                     \
  X(135, RV_CONF_ROOM_TABLE_FULL, ENoMem, "room")                                \
  X(136, RV_CONF_ROOM_SIP_NAME_INVALID, EInval, "sipAuthId")                     \
  X(137, RV_CONF_ROOM_SIP_PASSWORD_TOO_LONG, EInval, "sipPw")                    \
  X(138, RV_CONF_ROOM_FIXED_SIP_PORT_INVALID, EInval, "fixedSipPort")            \
  X(139, RV_CONF_ROOM_CVN_ID_INVALID, EInval, "cvnId")                           \
  X(140, RV_CONF_ROOM_CVN_FULL, ENoMem, "cvnId")                                 \
  X(141, RV_FILE_ID_INVALID, EInval, "id")                                       \
  X(142, RV_FILE_CONTENT_EMPTY, EInval, "")                                      \
  X(143, RV_COMPLIANCE_TEXT_EMPTY, EForbidden, "GDPREnabled")                    \
  X(144, RV_COMPLIANCE_TEXT_TOO_LONG, EInval, "GDPRComplianceText")              \
  X(145, RV_CIPHER_STRING_TOO_LONG, ETooLong, "cipherString")                    \
  X(146, RV_CIPHER_STRING_INVALID_CHARS, EInvalidChars, "cipherString")          \
  X(147, RV_CIPHER_STRING_EMPTY, EMissing, "cipherString")                       \
  X(148, RV_CIPHER_STRING_UNKNOWN_SUITE, EInval, "cipherString")                 \
  X(149, RV_CIPHER_STRING_DUPLICATE, EExist, "cipherString")                     \
  X(150, RV_FILE_NAME_INVALID, EInval, "name")

enum CnfRetValue : uint32_t {
#define QCNF_RV_ENUM(code, name, err, attr) name = code,
  QCNF_RET_VALUES(QCNF_RV_ENUM)
#undef QCNF_RV_ENUM
};
constexpr uint32_t RV_LAST = RV_FILE_NAME_INVALID;

// Name of a code ("RV_OK"), or NULL for a code that does not exist.
const char* cnf_ret_value_name(uint32_t rv);
// Client error of a code; -1 for a code that does not exist (the client interface then
// reports "Invalid CNF return code (%d)").
int cnf_ret_value_client_error(uint32_t rv);
// XML attribute the error concerns; "" for none or an unknown code.
const char* cnf_ret_value_attribute(uint32_t rv);

enum QcnfParamsGroup : int32_t {
  QCNF_HEALTH_STATE_PARAMS = 0,
  QCNF_EULA_PARAMS = 1,
  QCNF_SYS_PARAMS = 2,
  QCNF_SYS_CERT_PARAMS = 3,
  QCNF_FAC_PARAMS = 6,
  QCNF_HVN_ACCOUNT_PARAMS = 7,
  QCNF_CVN_CONNECT_PARAMS = 8,
  QCNF_PP_PARAMS = 9,
  QCNF_PP_MOVED_PARAMS = 10,
  QCNF_CONF_ROOM_PARAMS = 11,
  QCNF_FILE_PARAMS = 12,
  QCNF_ADD_SET_PARAMS = 13,
  QCNF_COMPLIANCE_CONFIRM_PARAMS = 14,
  QCNF_CIPHER_SUITES_PARAMS = 15,
};

// Signals of the QCNF queue (besides the supervisor's).
constexpr uint32_t QCNF_ACTIVATE_CONFIG_REQ = 0x401;
constexpr uint32_t QCNF_DAILY_JOBS = 0x402;
// Makes the named file the configuration and asks the supervisor to stop the process.
struct QcnfActivateConfigReq_t {
  uint32_t signo;
  char path[256];
};

// Time-stamp mode of the PP, room and file change operations.
enum QcnfTimeStampMode : int {
  QCNF_TS_IF_CHANGED = 0,  // stamp when something changed
  QCNF_TS_KEEP = 1,        // keep the stored stamp
  QCNF_TS_ALWAYS = 2,      // always stamp
  QCNF_TS_CALLER = 3,      // take the caller's stamp
};

// Data mutex "qcnfs" (recursive): held by every getter and setter. File mutex "qcnffs"
// (recursive): writing the file and building the backup download; always taken before
// "qcnfs", never while holding it.
XmId_t qcnf_get_mutex();
XmId_t qcnf_get_file_mutex();
int qcnf_get_log_module();

// Holds the data mutex for a scope (no timeout).
class QcnfLock {
 public:
  QcnfLock();
  ~QcnfLock();
  QcnfLock(const QcnfLock&) = delete;
  QcnfLock& operator=(const QcnfLock&) = delete;
};

// Change mark: every successful setter calls qcnf_mark_changed; the writer task QCNFS
// writes the file within one writer period.
void qcnf_mark_changed();
int qcnf_is_changed();
[[nodiscard]] int qcnf_mark_changed_and_flush();
// Writes the file now; 1 when the written content differed from the last one, else 0
// (a failed write leaves the value as it was and keeps the change mark set).
[[nodiscard]] int qcnf_flush_config_file();
void qcnf_stop_writer();
const char* qcnf_get_config_path();
const char* qcnf_get_backup_path();
const char* qcnf_get_config_folder();
// Seconds since loading finished; 0 while the store starts up.
uint32_t cnf_get_uptime();
int qcnf_get_notify_trace();
// 1 from process start until QCNF has acknowledged HVN_INIT.
int qcnf_is_starting();

// Sends one change notification (NhEvent_t of component 1) to NH, carrying a copy of
// the record. Nothing is sent during start-up, after shutdown or with all flags zero.
void notify_nt(uint32_t signo, XqId_t origin, QcnfParamsGroup group, uint32_t flags0,
               uint32_t flags1, uint32_t flags2, uint32_t flags3, uint32_t flags4, const void* data,
               uint32_t length, const char* file, int line);
#define QCNF_NOTIFY(signo, origin, group, f0, f1, f2, f3, f4, data, len)                       \
  notify_nt((signo), (origin), (group), (f0), (f1), (f2), (f3), (f4), (data), (len), __FILE__, \
            __LINE__)

// The store's own queue: the originator of changes the store makes itself.
extern XqId_t qcnf_queue;
