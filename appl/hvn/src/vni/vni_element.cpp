// The record element tables and the one writer that walks them.
#include "vni_element.h"

#include <string.h>

#include <string>

#include "cipher_suites.h"
#include "libvane.h"
#include "qcnf_bf.h"
#include "qcnf_coa.h"
#include "qcnf_health.h"
#include "qcnf_pp_query.h"
#include "record_field.h"
#include "vni_attr.h"
#include "vni_connection.h"
#include "vni_request.h"

namespace Vni {

namespace {

// ---------------------------------------------------------------- names of fields

#define NAMES(var, other, ...)                     \
  constexpr ElemName var##_rows[] = {__VA_ARGS__}; \
  const ElemNames var{var##_rows, other};

// The second argument is what a value outside the list is written as, so a relType of 0 goes out
// as "Unbound"; where it is nullptr, as in kKeyLockTime, write_value leaves the attribute out.
// Reading pays no heed to it: a word that stands only as the fallback, such as "None" of
// kSslMethod, is refused in a request.
NAMES(kRelType, "Unbound", {20, "Dynamic"}, {22, "Fixed"})
NAMES(kTriState, "On", {0, "Global"}, {1, "Off"}, {2, "On"})
NAMES(kHealth, "Warning", {0, "Unknown"}, {1, "Available"}, {2, "Warning"}, {3, "Unavailable"},
      {4, "Escalated"})
NAMES(kLanguage, "English", {0, "English"}, {1, "German"}, {2, "French"}, {3, "Spanish"},
      {4, "Italian"}, {5, "Dutch"}, {6, "Swedish"}, {7, "Portuguese"}, {8, "Danish"},
      {9, "Finnish"}, {10, "Norwegian"}, {11, "Czech"}, {12, "Slovakian"}, {13, "Hungarian"},
      {14, "Russian"}, {15, "Turkish"}, {16, "Polish"}, {17, "Estonian"})
NAMES(kForwardState, "Off", {1, "Off"}, {2, "All"}, {3, "Busy"}, {4, "NoAnswer"},
      {5, "BusyNoAnswer"})
NAMES(kConfServerType, nullptr, {0, "Global"}, {50, "ExternalBlindTransfer"}, {53, "External"},
      {57, "Integrated"}, {62, "None"})
NAMES(kMonitoringMode, nullptr, {0, "Off"}, {49, "Active"}, {64, "Passive"})
NAMES(kKeyLockTime, nullptr, {0, "0"}, {10, "10"}, {20, "20"}, {30, "30"}, {60, "60"}, {90, "90"},
      {120, "120"})
NAMES(kSubscrState, "Yes", {0, "No"}, {1, "Unconfirmed"}, {3, "Yes"})
NAMES(kHwType, "Unknown", {1, "Hqa"}, {2, "Hqb"}, {3, "Hqc"}, {4, "Hqd"}, {5, "Hqe"}, {6, "Hqf"},
      {7, "Hqg"}, {8, "Hqh"}, {9, "Unknown"}, {10, "GAP"}, {11, "Hqj"}, {12, "Hqk"}, {13, "Hql"},
      {14, "Hqm"}, {15, "Hqn"}, {16, "Hqo"}, {17, "Hqp"})
NAMES(kRoaming, "Unknown", {0, "RoamingIdle"}, {1, "RoamingInit"}, {2, "RoamingAck"},
      {3, "RoamingComplete"})
NAMES(kSslMethod, "None", {0, "Auto"}, {1, "TLS1.0"}, {2, "TLS1.1"}, {3, "TLS1.2"}, {4, "TLS1.3"})
NAMES(kSecurityLevel, "Global", {0, "Legacy"}, {1, "Medium"}, {2, "High"}, {3, "Global"})
NAMES(kSubscriptionMode, "Off", {1, "Configured"}, {2, "Wildcard"})
NAMES(kLogLevel, "Always", {0, "GenInfo"}, {1, "FnEnter"}, {2, "Event"}, {3, "MinorErr"},
      {4, "MajorErr"}, {5, "FatalErr"})
NAMES(kCipherMethod, "TLS1.3", {0, "SSLv3"}, {1, "TLS1.0"}, {2, "TLS1.2"})
NAMES(kMsgProgress, "Unknown", {0, "PagingTimeout"}, {1, "TemporaryUnavailable"}, {2, "Overridden"},
      {3, "DeleteOverridden"}, {4, "Delivered"}, {5, "DeleteDelivered"}, {6, "Rejected"})
NAMES(kMsgConfirmation, "CompleteFailed", {1, "ReadYes"}, {2, "ReadNo"}, {4, "OrderOk"},
      {8, "OrderNok"}, {16, "OrderDontKnow"}, {64, "CompleteDone"}, {128, "CompleteNotDone"})
#undef NAMES

const struct {
  // Compared whole and case-sensitively by vniElemNames, which takes the first hit, so an
  // attribute listed twice would only ever give its first table.
  const char* attribute;
  // Points at a table shared with the element rows, so several attributes can lead to the same
  // one, as the on/off/global settings do with kTriState.
  const ElemNames* names;
} kNamesOf[] = {
    {"relType", &kRelType},
    {"autoAnswer", &kTriState},
    {"microphoneMute", &kTriState},
    {"warningTone", &kTriState},
    {"allowBargeIn", &kTriState},
    {"useSIPUserName", &kTriState},
    {"useSIPUserAuthentication", &kTriState},
    {"health", &kHealth},
    {"lang", &kLanguage},
    {"forwardState", &kForwardState},
    {"conferenceServerType", &kConfServerType},
    {"monitoringMode", &kMonitoringMode},
    {"keyLockTime", &kKeyLockTime},
    {"s", &kSubscrState},
    {"hwType", &kHwType},
    {"roaming", &kRoaming},
    {"sslMethod", &kSslMethod},
    {"securityLevel", &kSecurityLevel},
    {"mode", &kSubscriptionMode},
};

// ---------------------------------------------------------------- row helpers

using K = ElemKind;
using F = ElemFor;

// The width comes from the row, the signedness from the caller: numbers that may be negative and
// values looked up in a name table are read signed, flags and booleans unsigned.
int64_t field_value(const void* record, const ElemRow& row, bool is_signed) {
  return vane_field_int(static_cast<const uint8_t*>(record) + row.offset, row.size, is_signed);
}

// Hands out a pointer into the record itself, not a copy. It is good for as long as the record is,
// and the field must hold a terminating NUL, since no length goes with it.
const char* field_text(const void* record, const ElemRow& row) {
  return static_cast<const char*>(record) + row.offset;
}

// ---------------------------------------------------------------- special rows

// The site of the user's last presence, for a bound user that has one.
void user_cvn_id(pugi::xml_node e, const void* rec, const ElemRow& row) {
  // The row's offset and size play no part here; the function needs the whole record, which must
  // therefore be a QcnfPpUsr_t.
  const auto& u = *static_cast<const QcnfPpUsr_t*>(rec);
  if (u.rel_type != PP_REL_DYNAMIC && u.rel_type != PP_REL_FIXED) return;
  // A presence of 0 means no site, and then the attribute is left out instead of being sent as 0.
  if (const int site = qcnf_get_last_usr_presence(u.uid)) e.append_attribute(row.name) = site;
}

// The COA text is never sent with the user; the empty value says that it changed.
void user_pp_data(pugi::xml_node e, const void*, const ElemRow& row) {
  // Because the row is selected by mask like the others, the attribute's mere presence carries the
  // news; a receiver must not take the empty value for the content.
  e.append_attribute(row.name) = "";
}

// Counterpart of read_dev_uak: both take the first 16 bytes of the IPEI field as the key, so a
// value written here can be read back only into a record with the same IPEI.
void dev_uak(pugi::xml_node e, const void* rec, const ElemRow& row) {
  const auto& d = *static_cast<const QcnfPpDev_t*>(rec);
  // State 0 is "No" in kSubscrState: without a subscription there is no key to send, and the
  // attribute stays away.
  if (d.subscr_state == 0) return;
  uint8_t key[16];
  // Copies 16 bytes whatever the text's length. An IPEI of the 15 characters that kDevRead admits
  // fills them exactly together with its NUL.
  memcpy(key, d.ipei, sizeof key);
  char hex[33];
  qcnf_util_encrypt_hex16(key, d.uak, hex);  // 32 digits, whatever the bytes
  e.append_attribute(row.name) = hex;
}

// Adds child elements to e instead of an attribute, which is why the row's name goes unused; the
// names come from AddPermissionElements.
void account_permissions(pugi::xml_node e, const void* rec, const ElemRow&) {
  AddPermissionElements(static_cast<const QcnfHvnAccount_t*>(rec)->permissions, e);
}

// Folds two flag bits into one number. The first bit wins when both are set, and 0 stands for
// neither, so the attribute is present even without a connection.
void cvn_connected(pugi::xml_node e, const void* rec, const ElemRow& row) {
  const uint32_t f = static_cast<const QcnfCvnConnect_t*>(rec)->flags;
  e.append_attribute(row.name) = (f & QCNF_CVN_CONNECTED_1)   ? 1
                                 : (f & QCNF_CVN_CONNECTED_2) ? 2
                                                              : 0;
}

// ---------------------------------------------------------------- the tables

constexpr ElemMask m1(uint32_t b) { return {{b, 0, 0, 0}}; }
// Sets bits in the second of the four mask words. The words have the order in which
// AddPPUserElement lines up its arguments: m1, m2, m3, data_file.
constexpr ElemMask m2(uint32_t b) { return {{0, b, 0, 0}}; }
// Third mask word, of use to user rows only: AddPPDevElement and the account, cvn and room writers
// pass 0 there, so such a bit in their tables would never select a row.
constexpr ElemMask m3(uint32_t b) { return {{0, 0, b, 0}}; }

// Expands to two initializers, offset and size, so that a row names its member once and the two
// cannot drift apart. The offset is cast to 16 bits, so a member must start below 65536 or the row
// would point at the wrong place.
#define USR(f) static_cast<uint16_t>(offsetof(QcnfPpUsr_t, f)), sizeof(QcnfPpUsr_t::f)
#define DEV(f) static_cast<uint16_t>(offsetof(QcnfPpDev_t, f)), sizeof(QcnfPpDev_t::f)
#define ACC(f) static_cast<uint16_t>(offsetof(QcnfHvnAccount_t, f)), sizeof(QcnfHvnAccount_t::f)
#define CVN(f) static_cast<uint16_t>(offsetof(QcnfCvnConnect_t, f)), sizeof(QcnfCvnConnect_t::f)
#define ROOM(f) static_cast<uint16_t>(offsetof(QcnfConfRoom_t, f)), sizeof(QcnfConfRoom_t::f)
// One entry of monitor_state, taken as consecutive 4-byte integers: HEALTH(10) lies 40 bytes after
// its start. The index is also the number of the row's bit in the second mask word, as HEALTH(10)
// goes with 0x400 and HEALTH(0) with 0x1; keep the two in step when adding a row.
#define HEALTH(i) \
  static_cast<uint16_t>(offsetof(QcnfPpUsr_t, monitor_state) + 4 * (i)), sizeof(int32_t)

// Rows without a mask must stand first, here uid, uidSec and cvnId: write_element ends its
// unconditional pass at the first row that has a mask, and these rows are what identifies a
// deleted user. Rows may share a bit to travel together: 0x2000 in the first word brings
// forwardState, forwardDest and forwardTime at once. The bool after the mask admits a row to a
// whole-record send.
const ElemRow kUser[] = {
    {"uid", K::IdHex, USR(uid), 0, {}, false},
    {"uidSec", K::Int, USR(uid_sec), 0, {}, false},
    {"cvnId", K::Special, USR(uid), 0, {}, false, F::all, nullptr, user_cvn_id},
    {"permanent", K::Flag, USR(flags), PP_USR_HVN_PERMANENT, m2(0x1000000), true},
    {"relType", K::Names, USR(rel_type), 0, m1(0x400), true, F::all, &kRelType},
    {"ppn", K::IdHex, USR(ppn), 0, m1(0x40000000), true},
    {"timeStamp", K::Int, USR(ts), 0, m2(0x400000), true},
    {"name", K::Text, USR(name), 0, m1(0x10), true},
    {"num", K::Text, USR(number), 0, m1(0x4), true},
    {"hierarchy1", K::Text, USR(hierarchy1), 0, m1(0x8000), true},
    {"hierarchy2", K::Text, USR(hierarchy2), 0, m1(0x8000), true},
    {"addId", K::Text, USR(add_id), 0, m1(0x8), true},
    {"sipAuthId", K::Text, USR(sip_user), 0, m1(0x100), true},
    {"sipPw", K::Encrypted, USR(sip_password), 0, m1(0x200), true},
    {"sosNum", K::Text, USR(sos_number), 0, m1(0x40), true},
    {"manDownNum", K::Text, USR(man_down_number), 0, m1(0x80), true},
    {"voiceboxNum", K::Text, USR(voice_mail_number), 0, m1(0x1000000), true},
    {"pin", K::Encrypted, USR(pin), 0, m1(0x20), true},
    {"lang", K::Names, USR(language), 0, m1(0x4000), true, F::all, &kLanguage},
    {"forwardState", K::Names, USR(cf_mode), 0, m1(0x2000), true, F::all, &kForwardState},
    {"forwardDest", K::Text, USR(cf_dest), 0, m1(0x2000), true},
    {"forwardTime", K::Int, USR(cf_time), 0, m1(0x2000), true},
    {"holdRingBackTime", K::Int, USR(hold_ring_back), 0, m1(0x800), true},
    {"callWaitingDisabled", K::Bool, USR(call_waiting_off), 0, m1(0x1000), true},
    {"autoAnswer", K::Names, USR(icom_auto_answer), 0, m2(0x40000), true, F::all, &kTriState},
    {"microphoneMute", K::Names, USR(icom_mic_mute), 0, m2(0x80000), true, F::all, &kTriState},
    {"warningTone", K::Names, USR(icom_warning_tone), 0, m2(0x100000), true, F::all, &kTriState},
    {"allowBargeIn", K::Names, USR(icom_barge_in), 0, m2(0x200000), true, F::all, &kTriState},
    {"trackingActive", K::Flag, USR(flags), PP_USR_LIVE_TRACKING, m1(0x40000), true},
    {"autoLogoutOnCharge", K::Flag, USR(flags), PP_USR_AUTO_LOGOUT_ON_CHARGING, m2(0x4000000),
     true},
    {"locRight", K::Flag, USR(flags), PP_USR_ALLOW_LOCALIZATION, m1(0x10000), true},
    {"locatable", K::Flag, USR(flags), PP_USR_LOCATABLE, m1(0x20000), true},
    {"msgRight", K::Flag, USR(flags), PP_USR_ALLOW_MESSAGE_SEND, m1(0x100000), true},
    {"sendVcardRight", K::Flag, USR(flags), PP_USR_ALLOW_DIRECTORY_SEND, m1(0x200000), true},
    {"recvVcardRight", K::Flag, USR(flags), PP_USR_ALLOW_DIRECTORY_RECEIVE, m1(0x400000), true},
    {"keepLocalPB", K::Flag, USR(flags), PP_USR_KEEP_LOCAL_TB, m1(0x800000), true},
    {"vip", K::Flag, USR(flags), PP_USR_VIP, m1(0x4000000), true},
    {"sipRegisterCheck", K::Flag, USR(flags), PP_USR_REGISTER_CHECK, m2(0x800), true},
    {"external", K::Flag, USR(flags), PP_USR_EXTERNAL_USER_DATA, m1(0x80000), true},
    {"conferenceServerType", K::Names, USR(conf_server_mode), 0, m1(0x8000000), true, F::all,
     &kConfServerType},
    {"conferenceServerURI", K::Text, USR(conf_server_uri), 0, m1(0x10000000), true},
    {"monitoringMode", K::Names, USR(monitoring_mode), 0, m1(0x2000000), true, F::all,
     &kMonitoringMode},
    {"HAS", K::Names, HEALTH(1), 0, m2(0x2), true, F::all, &kHealth},
    {"HSS", K::Names, HEALTH(2), 0, m2(0x4), true, F::all, &kHealth},
    {"HRS", K::Names, HEALTH(3), 0, m2(0x8), true, F::all, &kHealth},
    {"HCS", K::Names, HEALTH(4), 0, m2(0x10), true, F::all, &kHealth},
    {"SRS", K::Names, HEALTH(5), 0, m2(0x20), true, F::all, &kHealth},
    {"SCS", K::Names, HEALTH(6), 0, m2(0x40), true, F::all, &kHealth},
    {"CDS", K::Names, HEALTH(7), 0, m2(0x80), true, F::all, &kHealth},
    {"HBS", K::Names, HEALTH(8), 0, m2(0x100), true, F::all, &kHealth},
    {"SWS", K::Names, HEALTH(10), 0, m2(0x400), true, F::all, &kHealth},
    {"CUS", K::Names, HEALTH(0), 0, m2(0x1), true, F::all, &kHealth},
    {"credentialPw", K::Encrypted, USR(credential_password), 0, m2(0x4000), true},
    {"fixedSipPort", K::Int, USR(fixed_sip_port), 0, m2(0x20000), true},
    {"calculatedSipPort", K::Int, USR(conf_port), 0, m2(0x10000), true},
    {"hotDeskingSupport", K::Flag, USR(flags), PP_USR_HOT_DESKING_SUPPORTED, m2(0x80000000), true},
    // Clients know it under the bit of the SIP registration state; the store reports its
    // own change in word 3, which alone would never reach them.
    {"authenticateLogout",
     K::Flag,
     USR(flags),
     PP_USR_AUTHENTICATE_LOGOUT,
     {{0, 0x20, 0x20, 0}},
     true},
    {"useSIPUserName", K::Names, USR(use_sip_user_name), 0, m3(0x1), true, F::all, &kTriState},
    {"useSIPUserAuthentication", K::Names, USR(use_sip_auth), 0, m3(0x2), true, F::all, &kTriState},
    {"serviceUserName", K::Text, USR(service_user_name), 0, m3(0x4), true},
    {"serviceAuthName", K::Text, USR(service_auth_name), 0, m3(0x8), true},
    {"serviceAuthPassword", K::Encrypted, USR(service_password), 0, m3(0x10), true},
    {"configurationDataLoaded", K::Flag, USR(flags), PP_USR_ZCM_DATA_LOADED_CFG, m2(0x2000), true},
    {"ppProfileId", K::Unsigned, USR(zcm_profile_id), 0, m2(0x8000), true},
    {"ppData", K::Special, USR(uid), 0, {{0, 0x1000, 0, 0x1}}, true, F::all, nullptr, user_pp_data},
    {"keyLockEnable", K::Bool, USR(key_lock_enable), 0, m3(0x40), true},
    {"keyLockPin", K::Encrypted, USR(key_lock_pin), 0, m3(0x80), true},
    {"keyLockTime", K::Names, USR(key_lock_time), 0, m3(0x100), true, F::all, &kKeyLockTime},
    {"ppnOld", K::IdHex, USR(ppn_old), 0, m2(0x800000), true, F::cvp},
    {"timeStampAdmin", K::Int, USR(ts_admin), 0, m2(0x8000000), true, F::cvp},
    {"timeStampRelation", K::Int, USR(ts_roaming), 0, m2(0x10000000), true, F::cvp},
};

// The leading ppn and ppnSec identify the device even when it is deleted. The four administrative
// time stamps have false after their mask, so a whole-record send skips them and they go out only
// on their own bit, and then only to a cvp client. For K::Bytes rows the argument is the number of
// bytes to show, so location_data with 6 gives 12 hex digits. The subscription state and the UAK
// share bit 0x8 and thus travel together.
const ElemRow kDev[] = {
    {"ppn", K::IdHex, DEV(ppn), 0, {}, false},
    {"ppnSec", K::Unsigned, DEV(ppn_sec), 0, {}, false},
    {"relType", K::Names, DEV(rel_type), 0, m1(0x20), true, F::all, &kRelType},
    {"uid", K::IdHex, DEV(uid), 0, m1(0x2000), true},
    {"timeStamp", K::Int, DEV(ts), 0, m1(0x10000), true},
    {"ipei", K::Text, DEV(ipei), 0, m1(0x4), true},
    {"ac", K::Text, DEV(ac), 0, m1(0x10), true},
    {"s", K::Names, DEV(subscr_state), 0, m1(0x8), true, F::all, &kSubscrState},
    {"uak", K::Special, DEV(uak), 0, m1(0x8), true, F::all, nullptr, dev_uak},
    {"encrypt", K::Flag, DEV(flags), PP_ENCRYPTION, m1(0x40), true},
    {"capMessaging", K::Flag, DEV(flags), PP_CAP_MESSAGING, m1(0x80), true},
    {"capMessagingForInternalUse", K::Flag, DEV(flags), PP_CAP_MESSAGING_HQA, m1(0x100), true},
    {"capEnhLocating", K::Flag, DEV(flags), PP_CAP_ENHANCED_LOCATING, m1(0x200), true},
    {"hwType", K::Names, DEV(hw_type), 0, m1(0x800), true, F::all, &kHwType},
    {"ppProfileCapability", K::Flag, DEV(flags), PP_CAP_ZCM_PROFILE, m1(0x8000), true},
    {"ppDefaultProfileLoaded", K::Flag, DEV(flags), PP_DEV_ZCM_DATA_LOADED_CFG, m1(0x4000), true},
    {"subscribeToPARIOnly", K::Flag, DEV(flags), PP_DEV_SUBSCRIBE_TO_PARI_ONLY, m1(0x80000), true},
    {"cvnId", K::Bytes, DEV(cvn_id), 4, m1(0x100000), true, F::cvp_or_zmo},
    {"cvnIdAck", K::Bytes, DEV(cvn_id_ack), 4, m1(0x200000), true, F::cvp_or_zmo},
    {"timeStampAdmin", K::Int, DEV(ts_admin), 0, m2(0x1), false, F::cvp},
    {"timeStampRelation", K::Int, DEV(ts_relation), 0, m2(0x8), false, F::cvp},
    {"timeStampRoaming", K::Int, DEV(ts_roaming), 0, m2(0x4), false, F::cvp},
    {"timeStampSubscription", K::Int, DEV(ts_subscr), 0, m2(0x2), false, F::cvp},
    {"autoCreate", K::Flag, DEV(flags), PP_DEV_AUTO_CREATE, m1(0x80000000), true, F::cvp},
    {"roaming", K::Names, DEV(roaming_state), 0, m1(0x400000), true, F::cvp, &kRoaming},
    {"modicType", K::Bytes, DEV(modic_type), 1, m1(0x40000), true, F::cvp},
    {"locationData", K::Bytes, DEV(location_data), 6, m1(0x20000), true, F::cvp},
    {"dectIeFixedId", K::Bytes, DEV(fixed_id), 8, m1(0x800000), true, F::cvp},
    {"subscriptionId", K::Bytes, DEV(subscr_id), 8, m1(0x1000000), true, F::cvp},
};

// The password row is for connections with the write right; others get the rest of the account
// without it. The permission row yields child elements, not an attribute.
const ElemRow kAccount[] = {
    {"id", K::Int, ACC(id), 0, {}, false},
    {"username", K::Text, ACC(name), 0, m1(0x4), true},
    {"password", K::Encrypted, ACC(password), 0, m1(0x8), true, F::writer},
    {"permission", K::Special, ACC(permissions), 0, m1(0x20), true, F::all, nullptr,
     account_permissions},
    {"active", K::Flag, ACC(flags), QCNF_HVN_ACCOUNT_ENABLED, m1(0x10), true},
};

// The five certificate settings are bits of one sslflags word and share mask 0x1000, so a change
// to one sends them all. AddCVNElement passes no connection, so a row limited to certain receivers
// would never be written from this table.
const ElemRow kCvn[] = {
    {"id", K::Int, CVN(id), 0, {}, false},
    {"name", K::Text, CVN(name), 0, m1(0x4), true},
    {"desc", K::Text, CVN(description), 0, m1(0x8), true},
    {"domain1", K::Text, CVN(domain1), 0, m1(0x10), true},
    {"domain2", K::Text, CVN(domain2), 0, m1(0x20), true},
    {"username", K::Text, CVN(user), 0, m1(0x40), true},
    {"password", K::Encrypted, CVN(password), 0, m1(0x80), true},
    {"enable", K::Flag, CVN(flags), QCNF_CVN_ENABLED, m1(0x200), true},
    {"cloudId", K::Text, CVN(cloudid), 0, m1(0x100), true},
    {"connected", K::Special, CVN(flags), 0, m1(0x6000), true, F::all, nullptr, cvn_connected},
    {"cvnProvisioning", K::Flag, CVN(flags), QCNF_CVN_PROVISIONING, m1(0x400), true},
    {"sslMethod", K::Names, CVN(sslmethod), 0, m1(0x800), true, F::all, &kSslMethod},
    {"validateCerts", K::Flag, CVN(sslflags), QCNF_SSL_VALIDATE_CERTS, m1(0x1000), true},
    {"validateExpires", K::Flag, CVN(sslflags), QCNF_SSL_VALIDATE_EXPIRES, m1(0x1000), true},
    {"validateHostName", K::Flag, CVN(sslflags), QCNF_SSL_VALIDATE_HOST_NAME, m1(0x1000), true},
    {"allowNonConfTrustCerts", K::Flag, CVN(sslflags), QCNF_SSL_ALLOW_UNCONFIGURED_TRUSTED,
     m1(0x1000), true},
    {"importCerts", K::Flag, CVN(sslflags), QCNF_SSL_IMPORT_CERTS, m1(0x1000), true},
};

// Both id and idSec lead without a mask, so a deleted room is still named by the two. As with
// kCvn, there is no connection to check against, so rows must be open to all receivers.
const ElemRow kRoom[] = {
    {"id", K::Int, ROOM(id), 0, {}, false},
    {"idSec", K::Int, ROOM(idsec), 0, {}, false},
    {"timeStamp", K::Int, ROOM(timestamp), 0, m1(0x20), true},
    {"cvnId", K::Unsigned, ROOM(cvnid), 0, m1(0x10), true},
    {"name", K::Text, ROOM(name), 0, m1(0x40), true},
    {"conferenceId", K::Text, ROOM(number), 0, m1(0x80), true},
    {"sipAuthId", K::Text, ROOM(sipuser), 0, m1(0x100), true},
    {"sipPw", K::Encrypted, ROOM(sippassword), 0, m1(0x200), true},
    {"fixedSipPort", K::Int, ROOM(portf), 0, m1(0x800), true},
    {"calculatedSipPort", K::Int, ROOM(portc), 0, m1(0x400), true},
};

// Offset and size for the read tables. The short name is defined anew for the record type of each
// table, so the #undef after the table has to stay, or the next definition would clash with this
// one.
#define RD(f) static_cast<uint16_t>(offsetof(QcnfPpUsr_t, f)), sizeof(QcnfPpUsr_t::f)
// The same slot arithmetic as HEALTH, so the index given for a health attribute here must equal
// the one in kUser; otherwise a state that was set would come back under another name.
#define RH(i) static_cast<uint16_t>(offsetof(QcnfPpUsr_t, monitor_state) + 4 * (i)), sizeof(int32_t)
using R = ReadKind;
// The number after RD is the bit for R::Flag and the upper limit for R::Max; the one after it is
// the character limit for R::Text. A closing true makes the error info for a refused name quote
// the text that was sent instead of the attribute. Attributes such as relType, ppn and
// calculatedSipPort appear in kUser but not here, so a request cannot set them through this table.
const ReadRow kUserRead[] = {
    {"uid", R::U16, RD(uid), 0, 0, Needed::change},
    {"timeStamp", R::Int, RD(ts), 0, 0},
    {"num", R::Text, RD(number), 0, 62, Needed::create},
    {"hierarchy1", R::Text, RD(hierarchy1), 0, 16},
    {"hierarchy2", R::Text, RD(hierarchy2), 0, 16},
    {"trackingActive", R::Flag, RD(flags), PP_USR_LIVE_TRACKING, 0},
    {"locatable", R::Flag, RD(flags), PP_USR_LOCATABLE, 0},
    {"locRight", R::Flag, RD(flags), PP_USR_ALLOW_LOCALIZATION, 0},
    {"msgRight", R::Flag, RD(flags), PP_USR_ALLOW_MESSAGE_SEND, 0},
    {"sendVcardRight", R::Flag, RD(flags), PP_USR_ALLOW_DIRECTORY_SEND, 0},
    {"recvVcardRight", R::Flag, RD(flags), PP_USR_ALLOW_DIRECTORY_RECEIVE, 0},
    {"keepLocalPB", R::Flag, RD(flags), PP_USR_KEEP_LOCAL_TB, 0},
    {"vip", R::Flag, RD(flags), PP_USR_VIP, 0},
    {"sipRegisterCheck", R::Flag, RD(flags), PP_USR_REGISTER_CHECK, 0},
    {"autoLogoutOnCharge", R::Flag, RD(flags), PP_USR_AUTO_LOGOUT_ON_CHARGING, 0},
    {"permanent", R::Flag, RD(flags), PP_USR_HVN_PERMANENT, 0},
    {"name", R::Text, RD(name), 0, 20},
    {"addId", R::Text, RD(add_id), 0, 64},
    {"sipAuthId", R::Text, RD(sip_user), 0, 63},
    {"sipPw", R::Secret, RD(sip_password), 0, 32},
    {"sosNum", R::Text, RD(sos_number), 0, 31},
    {"manDownNum", R::Text, RD(man_down_number), 0, 31},
    {"voiceboxNum", R::Text, RD(voice_mail_number), 0, 31},
    {"lang", R::Names, RD(language), 0, 0, Needed::never, &kLanguage},
    {"forwardState", R::Names, RD(cf_mode), 0, 0, Needed::never, &kForwardState},
    {"forwardDest", R::Text, RD(cf_dest), 0, 62},
    {"forwardTime", R::Max, RD(cf_time), 65535, 0},
    {"autoAnswer", R::Names, RD(icom_auto_answer), 0, 0, Needed::never, &kTriState, true},
    {"microphoneMute", R::Names, RD(icom_mic_mute), 0, 0, Needed::never, &kTriState, true},
    {"warningTone", R::Names, RD(icom_warning_tone), 0, 0, Needed::never, &kTriState, true},
    {"allowBargeIn", R::Names, RD(icom_barge_in), 0, 0, Needed::never, &kTriState, true},
    {"holdRingBackTime", R::UInt, RD(hold_ring_back), 0, 0},
    {"fixedSipPort", R::Max, RD(fixed_sip_port), 65535, 0},
    {"callWaitingDisabled", R::Bool8, RD(call_waiting_off), 0, 0},
    {"pin", R::Secret, RD(pin), 0, 64},
    {"conferenceServerType", R::Names, RD(conf_server_mode), 0, 0, Needed::never, &kConfServerType},
    {"conferenceServerURI", R::Text, RD(conf_server_uri), 0, 512},
    {"external", R::Flag, RD(flags), PP_USR_EXTERNAL_USER_DATA, 0},
    {"monitoringMode", R::Names, RD(monitoring_mode), 0, 0, Needed::never, &kMonitoringMode},
    {"HAS", R::Names, RH(1), 0, 0, Needed::never, &kHealth},
    {"HSS", R::Names, RH(2), 0, 0, Needed::never, &kHealth},
    {"HRS", R::Names, RH(3), 0, 0, Needed::never, &kHealth},
    {"HCS", R::Names, RH(4), 0, 0, Needed::never, &kHealth},
    {"SRS", R::Names, RH(5), 0, 0, Needed::never, &kHealth},
    {"SCS", R::Names, RH(6), 0, 0, Needed::never, &kHealth},
    {"CDS", R::Names, RH(7), 0, 0, Needed::never, &kHealth},
    {"HBS", R::Names, RH(8), 0, 0, Needed::never, &kHealth},
    {"SWS", R::Names, RH(10), 0, 0, Needed::never, &kHealth},
    {"CUS", R::Names, RH(0), 0, 0, Needed::never, &kHealth},
    {"credentialPw", R::Secret, RD(credential_password), 0, 64},
    {"ppProfileId", R::Max, RD(zcm_profile_id), CNF_FILE_PROFILE_LAST, 0},
    {"configurationDataLoaded", R::Flag, RD(flags), PP_USR_ZCM_DATA_LOADED_CFG, 0},
    {"hotDeskingSupport", R::Flag, RD(flags), PP_USR_HOT_DESKING_SUPPORTED, 0},
    {"authenticateLogout", R::Flag, RD(flags), PP_USR_AUTHENTICATE_LOGOUT, 0},
    {"useSIPUserName", R::Names, RD(use_sip_user_name), 0, 0, Needed::never, &kTriState, true},
    {"useSIPUserAuthentication", R::Names, RD(use_sip_auth), 0, 0, Needed::never, &kTriState, true},
    {"serviceUserName", R::Text, RD(service_user_name), 0, 63},
    {"serviceAuthName", R::Text, RD(service_auth_name), 0, 63},
    {"serviceAuthPassword", R::Secret, RD(service_password), 0, 32},
    {"keyLockEnable", R::BoolInt, RD(key_lock_enable), 0, 0},
    {"keyLockPin", R::SecretBytes, RD(key_lock_pin), 0, 0},
    {"keyLockTime", R::Choice, RD(key_lock_time), 0, 0, Needed::never, &kKeyLockTime},
};
#undef RD
#undef RH

// The UAK comes enciphered under the device's own IPEI, which its row reads first.
void read_dev_uak(Request& r, pugi::xml_node e, const ReadRow& row, void* rec, bool required) {
  // The row's offset is not used; the function needs both ipei and uak of the record, which must
  // be a QcnfPpDev_t.
  auto& d = *static_cast<QcnfPpDev_t*>(rec);
  char hex[100];
  // An absent, empty or refused attribute leaves the stored UAK as it was; an empty one does not
  // clear it.
  if (!GetAttrText(r, hex, sizeof hex, sizeof hex - 1, row.name, required, e) || !*hex) return;
  uint8_t key[16];
  // Takes the IPEI as it stands in the record by now: the new one if the request carried it, else
  // the one the record came with. Were the uak row moved above the ipei row, a new device would be
  // deciphered under the old content of the field.
  memcpy(key, d.ipei, sizeof key);
  qcnf_util_decrypt_hex16(key, hex, d.uak);
}

// Any "permission" child rebuilds the rights from the children; none keeps them.
void read_account_permissions(Request& r, pugi::xml_node e, const ReadRow& row, void* rec, bool) {
  // Differs from the table in AddPermissionElements by the names with bit 0, which are understood
  // here but not written back. A name added there has to be added here too, or a client could not
  // return what it was sent.
  struct Name {
    const char* name;
    // Rights to add for this name. 0 marks a name that is accepted and grants nothing.
    uint32_t bit;
    bool variant1;  // accepted only on system variant 1
  };
  // Several names share one bit: "Messaging" alone grants the same kPermRead as "AllCnfRead". A
  // request whose only child is "Monitoring" therefore sets the whole word to 0.
  static const Name kNames[] = {
      {"AllCnfRead", kPermRead, false}, {"AllCnfWrite", kPermWrite, false},
      {"Messaging", kPermRead, false},  {"InfoMessaging", kPermRead, false},
      {"Alerting", kPermRead, false},   {"LocatingAlert", kPermRead, true},
      {"Locating", kPermRead, true},    {"Monitoring", 0, false},
      {"Conferencing", 0, false},
  };
  // Without this exit, an account change that does not mention permissions would strip all of
  // them, since the word below starts at 0.
  if (!e.child(row.name)) return;
  const bool variant1 = libvane_check_system_type(1) != 0;
  uint32_t word = 0;
  for (pugi::xml_node p : e.children(row.name)) {
    const Name* n = nullptr;
    // Names off variant 1 are treated as unknown, not skipped, so "Locating" is an error on such a
    // system.
    for (const Name& k : kNames)
      if (strcmp(k.name, p.text().get()) == 0 && (variant1 || !k.variant1)) n = &k;
    // Leaves before the copy below, so one bad name keeps the old rights in full and none of the
    // good names before it take effect.
    if (!n) return r.Fail("invalid", EInval, row.name, e);
    word |= n->bit;
  }
  // Replaces the word instead of adding to it: children "AllCnfRead" and "AllCnfWrite" give
  // kPermRead | kPermWrite, and any right not named is lost.
  memcpy(static_cast<uint8_t*>(rec) + row.offset, &word, sizeof word);
}

#define RD(f) static_cast<uint16_t>(offsetof(QcnfPpDev_t, f)), sizeof(QcnfPpDev_t::f)
// Order matters: ipei stands before uak because read_dev_uak takes its key from the record. A new
// device needs its ipei, a change needs the ppn. The limit of 99 on the "s" row replaces the
// default of 31 and is the most that the text buffer in read_row can hold.
const ReadRow kDevRead[] = {
    {"ppn", R::UInt, RD(ppn), 0, 0, Needed::change},
    {"ipei", R::Text, RD(ipei), 0, 15, Needed::create},
    {"ac", R::Text, RD(ac), 0, 8},
    {"timeStamp", R::Int, RD(ts), 0, 0},
    {"s", R::Names, RD(subscr_state), 0, 99, Needed::never, &kSubscrState},
    {"uak", R::Special, RD(uak), 0, 0, Needed::never, nullptr, false, read_dev_uak},
    {"encrypt", R::Flag, RD(flags), PP_ENCRYPTION, 0},
    {"subscribeToPARIOnly", R::Flag, RD(flags), PP_DEV_SUBSCRIBE_TO_PARI_ONLY, 0},
};
#undef RD

#define RD(f) static_cast<uint16_t>(offsetof(QcnfHvnAccount_t, f)), sizeof(QcnfHvnAccount_t::f)
// A new account must bring username and password, a change must bring the id; what a change leaves
// out stays as the record had it.
const ReadRow kAccountRead[] = {
    {"id", R::Int, RD(id), 0, 0, Needed::change},
    {"username", R::Text, RD(name), 0, QCNF_HVN_ACCOUNT_NAME_CHARS, Needed::create},
    {"active", R::Flag, RD(flags), QCNF_HVN_ACCOUNT_ENABLED, 0},
    {"password", R::Secret, RD(password), 0, 0, Needed::create},
    {"permission", R::Special, RD(permissions), 0, 0, Needed::never, nullptr, false,
     read_account_permissions},
};
#undef RD

#define RD(f) static_cast<uint16_t>(offsetof(QcnfCvnConnect_t, f)), sizeof(QcnfCvnConnect_t::f)
// The connected state and cloudId are in kCvn but have no row here, so they are sent out but
// cannot be set by a request. The certificate settings each alter their own bit of sslflags.
const ReadRow kCvnRead[] = {
    {"id", R::UInt, RD(id), 0, 0, Needed::change},
    {"name", R::Text, RD(name), 0, 10},
    {"desc", R::Text, RD(description), 0, 16},
    {"domain1", R::Text, RD(domain1), 0, 30, Needed::create},
    {"domain2", R::Text, RD(domain2), 0, 30},
    {"username", R::Text, RD(user), 0, 32, Needed::create},
    {"password", R::Secret, RD(password), 0, 0, Needed::create},
    {"sslMethod", R::Names, RD(sslmethod), 0, 0, Needed::never, &kSslMethod},
    {"enable", R::Flag, RD(flags), QCNF_CVN_ENABLED, 0},
    {"cvnProvisioning", R::Flag, RD(flags), QCNF_CVN_PROVISIONING, 0},
    {"validateCerts", R::Flag, RD(sslflags), QCNF_SSL_VALIDATE_CERTS, 0},
    {"validateExpires", R::Flag, RD(sslflags), QCNF_SSL_VALIDATE_EXPIRES, 0},
    {"validateHostName", R::Flag, RD(sslflags), QCNF_SSL_VALIDATE_HOST_NAME, 0},
    {"allowNonConfTrustCerts", R::Flag, RD(sslflags), QCNF_SSL_ALLOW_UNCONFIGURED_TRUSTED, 0},
    {"importCerts", R::Flag, RD(sslflags), QCNF_SSL_IMPORT_CERTS, 0},
};
#undef RD

#define RD(f) static_cast<uint16_t>(offsetof(QcnfConfRoom_t, f)), sizeof(QcnfConfRoom_t::f)
// calculatedSipPort has no row and so cannot be set, unlike fixedSipPort. The latter is read as a
// 16-bit number straight into portf.
const ReadRow kRoomRead[] = {
    {"id", R::Int, RD(id), 0, 0, Needed::change}, {"idSec", R::Int, RD(idsec), 0, 0},
    {"cvnId", R::UInt, RD(cvnid), 0, 0},          {"name", R::Text, RD(name), 0, 20},
    {"conferenceId", R::Text, RD(number), 0, 31}, {"sipAuthId", R::Text, RD(sipuser), 0, 63},
    {"sipPw", R::Secret, RD(sippassword), 0, 0},  {"fixedSipPort", R::U16, RD(portf), 0, 0},
    {"timeStamp", R::Int, RD(timestamp), 0, 0},
};
#undef RD

// Reads one attribute into its field. Failures are recorded in the request, not returned, so the
// caller has to look there afterwards.
void read_row(Request& r, pugi::xml_node e, const ReadRow& row, void* record, bool create) {
  auto* field = static_cast<uint8_t*>(record) + row.offset;
  // The same table serves both kinds of request. For a user, num is required when creating and
  // optional when changing, while uid is the other way round.
  const bool required =
      (row.needed == Needed::create && create) || (row.needed == Needed::change && !create);
  // Writes a checked value in the width of the field. Widths other than 1 and 2 are treated as 4
  // bytes, so a row using it must have a field of 1, 2 or 4 bytes. It cuts off higher bits without
  // notice, which is why the range has to be settled before the call.
  const auto store = [&](int64_t v) {
    if (row.size == 1) {
      *field = static_cast<uint8_t>(v);
    } else if (row.size == 2) {
      const auto u = static_cast<uint16_t>(v);
      memcpy(field, &u, 2);
    } else {
      const auto u = static_cast<uint32_t>(v);
      memcpy(field, &u, 4);
    }
  };
  // The number and flag kinds write through a pointer of a fixed width, so a row's kind must match
  // the type of its member: R::Int on a two-byte field would overwrite its neighbour.
  switch (row.kind) {
    case R::U16:
      (void)GetAttrU16(r, *reinterpret_cast<uint16_t*>(field), row.name, required, e);
      return;
    case R::Int:
      (void)GetAttrInt(r, *reinterpret_cast<int32_t*>(field), row.name, required, e);
      return;
    case R::UInt:
      (void)GetAttrUInt(r, *reinterpret_cast<uint32_t*>(field), row.name, required, e);
      return;
    // Gets two limits, the size of the field in bytes and the characters allowed by the row. The
    // field has to be at least one byte larger than the row's limit to hold the NUL.
    case R::Text:
      (void)GetAttrText(r, reinterpret_cast<char*>(field), row.size, row.chars, row.name, required,
                        e);
      return;
    case R::Secret:
      (void)GetAttrEncrypted(r, reinterpret_cast<char*>(field), row.size, row.name, required, e);
      return;
    // Goes through a string first, so that the length is known before the field is touched.
    case R::SecretBytes: {
      std::string plain;
      if (!GetAttrEncryptedString(r, plain, 2 * row.size + 1, row.name, required, e)) return;
      // Equal size is already too long because the NUL needs a byte too: a field of 8 bytes takes
      // 7 characters, and 7 is also the limit reported in the error. The old value survives a
      // refusal.
      if (plain.size() >= row.size)
        return r.Fail("too long", ETooLong, row.name, e, static_cast<int32_t>(row.size - 1));
      // The extra byte is the NUL. Bytes behind it keep their former content.
      memcpy(field, plain.c_str(), plain.size() + 1);
      return;
    }
    // Many rows share one flags word; row.arg tells which bit belongs to this attribute, so the
    // row must not be given more than its own.
    case R::Flag:
      (void)GetAttrFlag32(r, *reinterpret_cast<uint32_t*>(field), row.arg, row.name, required, e);
      return;
    case R::Bool8:
      (void)GetAttrBool(r, *field, row.name, required, e);
      return;
    case R::BoolInt:
      (void)GetAttrBoolInt(r, *reinterpret_cast<int32_t*>(field), row.name, required, e);
      return;
    case R::Names: {
      char text[100];
      // 0 in the table means 31 characters. A row may ask for 99 at most, since text has to hold
      // the NUL as well.
      const size_t chars = row.chars ? row.chars : 31;
      // An empty value counts as not given and leaves the field alone; it is not looked up and
      // raises no error here.
      if (!GetAttrText(r, text, chars + 1, chars, row.name, required, e) || !*text) return;
      // Stores the number behind the name, so lang="German" puts 1 into the field. The lookup by
      // name has no fallback, so an unlisted word ends in the error below.
      if (const ElemName* n = row.names->Find(text)) return store(n->value);
      // The info carries either the text that was sent or just the attribute's name, as the row
      // chooses; r.bad names the attribute in both cases.
      r.AddErrorInfo("invalid", row.info_value ? text : row.name, e);
      r.err_code = EInval;
      r.bad = row.name;
      return;
    }
    case R::Choice:
    case R::Max: {
      uint32_t v = 0;
      if (!GetAttrUInt(r, v, row.name, required, e)) return;
      // R::Max includes its limit: forwardTime takes 65535 and refuses 65536. R::Choice takes a
      // number only if the table lists it, so keyLockTime accepts 60 and refuses 45. That test
      // needs a table whose fallback is nullptr; with a fallback text, Find would never return
      // null and each number would pass.
      const bool ok =
          row.kind == R::Max ? v <= row.arg : row.names->Find(static_cast<int32_t>(v)) != nullptr;
      if (ok) return store(v);
      r.err_code = EInval;
      r.bad = row.name;
      return;
    }
    case R::Special:
      // The function gets the whole record and not the field, as it may need other members; it
      // reports errors through r like the rows above.
      return row.special(r, e, row, record, required);
  }
}

// Decides by connection, not by change. Without a connection only the rows open to all pass, which
// is how the cvn and room elements are written.
bool for_receiver(const ClientConnection* c, F f) {
  switch (f) {
    case F::all:
      return true;
    case F::cvp:
      return c && c->cvp_client;
    case F::cvp_or_zmo:
      return c && (c->cvp_client || c->zmo_client);
    // Tests the write right alone; a connection with just the read right does not get these rows.
    case F::writer:
      return c && (c->permissions & kPermWrite);
  }
  // Reached only by a value outside the enumeration, which then hides the row instead of showing
  // it.
  return false;
}

// Adds the attribute for one row. Selection and receiver have been settled by write_element, so
// nothing is checked here on who may see the value.
void write_value(pugi::xml_node e, const void* rec, const ElemRow& row) {
  switch (row.kind) {
    case K::Int:
      e.append_attribute(row.name) = static_cast<long long>(field_value(rec, row, true));
      return;
    case K::Unsigned:
      SetAttrUnsigned(e, row.name, static_cast<unsigned long>(field_value(rec, row, false)));
      return;
    case K::Bool:
      e.append_attribute(row.name) = field_value(rec, row, false) != 0;
      return;
    // Tests the row's bit in the shared word, so a cleared flag is sent as false and not left out.
    case K::Flag:
      e.append_attribute(row.name) = (field_value(rec, row, false) & row.arg) != 0;
      return;
    case K::Text:
      e.append_attribute(row.name) = field_text(rec, row);
      return;
    case K::Encrypted:
      (void)SetAttrEncrypted(e, row.name, field_text(rec, row));
      return;
    // Gives two attributes from one field: the row "ppn" writes both ppn and ppnHex.
    case K::IdHex: {
      const std::string hex = std::string(row.name) + "Hex";
      SetAttrIdHex(e, static_cast<int32_t>(field_value(rec, row, true)), row.name, hex.c_str());
      return;
    }
    // An unlisted number becomes the table's fallback, so a tri-state of 7 goes out as "On". With
    // a nullptr fallback the attribute is missing: a keyLockTime of 45 is not sent.
    case K::Names:
      if (const char* n = row.names->Find(static_cast<int32_t>(field_value(rec, row, true))))
        e.append_attribute(row.name) = n;
      return;
    case K::Bytes: {
      // Two digits for each of 16 bytes plus the NUL, so a K::Bytes row may ask for at most 16
      // bytes; a larger argument would run over the buffer.
      char hex[2 * 16 + 1];
      axiUtilBin2Hex(hex, static_cast<const uint8_t*>(rec) + row.offset, row.arg);
      e.append_attribute(row.name) = hex;
      return;
    }
    case K::Special:
      row.special(e, rec, row);
      return;
  }
}

// One common bit in any word is enough, as the words of the mask and of the row are compared
// pairwise. Bit 0x4 in the first word selects the user's num, while the same bit in the second
// selects HSS.
bool selected(const ElemRow& row, const uint32_t (&m)[4]) {
  for (int w = 0; w < 4; ++w)
    if (m[w] & row.mask.w[w]) return true;
  // A whole-record send is asked for in the first word only and takes the rows marked for it,
  // whatever their own bits are.
  return (m[0] & kMaskWhole) && row.whole;
}

// Looks at the mask alone, not at the receiver or the whole mark. It holds for identifying rows,
// which write_element expects at the top of a table.
bool always(const ElemRow& row) {
  return !(row.mask.w[0] | row.mask.w[1] | row.mask.w[2] | row.mask.w[3]);
}

// Appends the element: its identifying rows, then for a deleted record only the marker (on
// the element itself or on the parent), else every row the masks select for the receiver.
void write_element(const ClientConnection* c, pugi::xml_node parent, const char* name,
                   std::span<const ElemRow> rows, const uint32_t (&m)[4], const void* rec,
                   bool marker_on_element) {
  // The element is added even if no row is selected, so a receiver then sees just the identifying
  // attributes.
  pugi::xml_node e = parent.append_child(name);
  size_t i = 0;
  // The receiver is not asked for these rows, so nothing confidential may be given an empty mask.
  // The index is kept, so the second loop goes on where this one stops and no attribute is written
  // twice.
  for (; i < rows.size() && always(rows[i]); ++i) write_value(e, rec, rows[i]);
  // Deletion outranks the other bits: whatever else is set, the record's remaining values are not
  // sent.
  if (m[0] & kMaskDeleted) {
    (marker_on_element ? e : parent).append_attribute("deleted") = "true";
    return;
  }
  // Both conditions have to hold: a user's ppnOld with its bit set still goes to a cvp client
  // only.
  for (; i < rows.size(); ++i)
    if (selected(rows[i], m) && for_receiver(c, rows[i].receiver)) write_value(e, rec, rows[i]);
}

}  // namespace

// Never fails on its own account, but returns the table's fallback, which may be nullptr; a caller
// that hands the result straight to an attribute needs a table with a text there.
const char* ElemNames::Find(int32_t value) const {
  for (const ElemName& n : names)
    if (n.value == value) return n.name;
  return other;
}

// Case-sensitive, and null for an unknown name, without regard to the fallback. The pointer leads
// into a constant table and stays valid.
const ElemName* ElemNames::Find(const char* name) const {
  for (const ElemName& n : names)
    if (strcmp(n.name, name) == 0) return &n;
  return nullptr;
}

// This and the accessors below give views of constant tables with static lifetime, so a caller may
// keep the span. The tables themselves stay private to this unit.
std::span<const ElemRow> vniUserRows() { return kUser; }
std::span<const ReadRow> vniUserReadRows() { return kUserRead; }
std::span<const ReadRow> vniDevReadRows() { return kDevRead; }
std::span<const ReadRow> vniAccountReadRows() { return kAccountRead; }
std::span<const ReadRow> vniCvnReadRows() { return kCvnRead; }
std::span<const ReadRow> vniRoomReadRows() { return kRoomRead; }

// Runs through the table in order and does not stop at a failure. The record may then be partly
// changed, so the caller must look at the request's error before it stores the record. Special
// rows may rely on fields that earlier rows have filled.
void ReadElement(Request& r, pugi::xml_node elem, std::span<const ReadRow> rows, void* record,
                 bool create) {
  for (const ReadRow& row : rows) read_row(r, elem, row, record, create);
}
std::span<const ElemRow> vniDevRows() { return kDev; }
std::span<const ElemRow> vniAccountRows() { return kAccount; }
std::span<const ElemRow> vniCvnRows() { return kCvn; }
std::span<const ElemRow> vniRoomRows() { return kRoom; }

// Null for an attribute without a table. The health attributes of a user, such as HAS, are not
// listed by name; "health" stands for their table.
const ElemNames* vniElemNames(const char* attribute) {
  for (const auto& n : kNamesOf)
    if (strcmp(n.attribute, attribute) == 0) return n.names;
  return nullptr;
}

// Builds the four words in the order that the rows' masks use, so swapping two arguments would
// select the wrong attributes. For a deleted user the marker goes on parent, not on the user
// element, so parent should carry no other records.
void AddPPUserElement(const ClientConnection* c, pugi::xml_node parent, uint32_t m1, uint32_t m2,
                      uint32_t m3, uint32_t data_file, const QcnfPpUsr_t& usr) {
  const uint32_t m[4] = {m1, m2, m3, data_file};
  write_element(c, parent, "user", kUser, m, &usr, false);
}

// Devices use two mask words; the other two are 0 and select nothing.
void AddPPDevElement(const ClientConnection* c, pugi::xml_node parent, uint32_t m1, uint32_t m2,
                     const QcnfPpDev_t& dev) {
  const uint32_t m[4] = {m1, m2, 0, 0};
  write_element(c, parent, "pp", kDev, m, &dev, false);
}

// Assigns the name without a null check, which works because kRelType has a fallback text. The
// same goes for the tables used directly by the functions below; none of them may be given nullptr
// instead.
void AddRelType(pugi::xml_node node, int32_t rel_type) {
  node.append_attribute("relType") = kRelType.Find(rel_type);
}

// Writes the short form without the row table. Here the site comes from the caller, while
// user_cvn_id would look up the last presence.
void AddMovedUserElement(pugi::xml_node parent, uint32_t cvn_id, uint32_t uid) {
  pugi::xml_node e = parent.append_child("user");
  SetAttrIdHex(e, static_cast<int32_t>(uid), "uid", "uidHex");
  SetAttrUnsigned(e, "cvnId", cvn_id);
}

// Turns lines of the form number=value into lines led by the option's name. The content need not
// end in a NUL, but the text stops at one if it comes before length.
std::string vniProfileNamedKeys(const char* content, size_t length) {
  const std::string text(content, strnlen(content, length));
  std::string out;
  // Takes lines closed by a newline; an empty line matches no key and adds nothing.
  for (size_t pos = 0, lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
    std::string line = text.substr(pos, lf - pos);
    // Counts down so that longer numbers are tried first. The text "2=" also occurs in "12=x";
    // going upwards, that line would be taken for option 2.
    for (int n = COA_OPTION_COUNT - 1; n >= 0; --n) {
      const std::string key = std::to_string(n) + "=";
      if (line.find(key) == std::string::npos) continue;
      // Drops everything up to the first equals sign, so "12=x" leaves "x".
      line = line.substr(line.find('=') + 1);
      // Nothing is put between name and value, so an entry of coaOptionNames has to bring its own
      // separator.
      out.append(coaOptionNames[n]).append(line).append(1, '\n');
    }
  }
  // If no line had a numbered key, the text is returned as it was, so content that already uses
  // names passes through. Once one line has matched, lines without a number are missing from the
  // result.
  return out.empty() ? text : out;
}

// A mask without the content bit is never taken as a deletion, even if the file holds no content.
void AddPpProfileElement(pugi::xml_node parent, uint32_t mask, const QcnfFileContent_t& file) {
  pugi::xml_node e = parent.append_child("ppProfile");
  e.append_attribute("id") = static_cast<int>(file.id);
  // A negative length counts as empty too, which keeps it from reaching the cast to size_t below,
  // where it would become huge.
  const bool empty = !file.content || file.length <= 0;
  // Content reported as changed but empty means that the profile is gone. The element then has its
  // id alone, and the marker goes on parent.
  if ((mask & QCNF_MOD_FILE_CONTENT) && empty) {
    parent.append_attribute("deleted") = "true";
    return;
  }
  if (mask & QCNF_MOD_FILE_NAME) e.append_attribute("name") = file.name;
  if (mask & QCNF_MOD_FILE_TIMESTAMP) e.append_attribute("timeStamp") = file.timestamp;
  // Content is present at this point, as the empty case has returned above. The temporary string
  // lives until the assignment has copied it.
  if (mask & QCNF_MOD_FILE_CONTENT)
    e.append_attribute("ppData") = vniProfileNamedKeys(reinterpret_cast<const char*>(file.content),
                                                       static_cast<size_t>(file.length))
                                       .c_str();
}

// Passes the connection on because the password row depends on its rights.
void AddAccountElement(const ClientConnection* c, pugi::xml_node parent, uint32_t mask,
                       const QcnfHvnAccount_t& account) {
  const uint32_t m[4] = {mask, 0, 0, 0};
  write_element(c, parent, "account", kAccount, m, &account, false);
}

// Writes a child for each name whose bit is set, so one bit can give several: kPermRead yields
// four elements, and six on system variant 1. Reading these back through read_account_permissions
// gives the same bits.
void AddPermissionElements(uint32_t permissions, pugi::xml_node node) {
  struct Name {
    const char* name;
    uint32_t bit;
    bool variant1;  // only on system variant 1
  };
  // Names that grant nothing, such as "Monitoring", are absent because a bit of 0 could never
  // match.
  static const Name kNames[] = {
      {"AllCnfRead", kPermRead, false}, {"AllCnfWrite", kPermWrite, false},
      {"Messaging", kPermRead, false},  {"InfoMessaging", kPermRead, false},
      {"Alerting", kPermRead, false},   {"LocatingAlert", kPermRead, true},
      {"Locating", kPermRead, true},
  };
  const bool variant1 = libvane_check_system_type(1) != 0;
  for (const Name& p : kNames)
    if ((permissions & p.bit) && (variant1 || !p.variant1))
      node.append_child("permission").text() = p.name;
}

// The one writer here that puts the deleted marker on the element itself and not on its parent.
void AddCVNElement(pugi::xml_node parent, uint32_t mask, const QcnfCvnConnect_t& cvn) {
  const uint32_t m[4] = {mask, 0, 0, 0};
  write_element(nullptr, parent, "cvn", kCvn, m, &cvn, true);
}

// The marker of a deleted room goes on parent, unlike that of a cvn.
void AddConferenceRoomElement(pugi::xml_node parent, uint32_t mask, const QcnfConfRoom_t& room) {
  const uint32_t m[4] = {mask, 0, 0, 0};
  write_element(nullptr, parent, "room", kRoom, m, &room, false);
}

void AddCipherElement(pugi::xml_node parent, const libvane_cipher_suite_t& suite) {
  pugi::xml_node e = parent.append_child("cipher");
  // Room for "0x", four digits and the NUL, with one byte to spare. Small codes are padded: 0x2f
  // becomes 0x002f.
  char hex[8];
  snprintf(hex, sizeof hex, "0x%04x", suite.id);
  e.append_attribute("hexCode") = hex;
  e.append_attribute("name") = suite.name;
  // Any version above the three listed is reported as "TLS1.3", the table's fallback, and so is
  // any other unlisted number.
  e.append_attribute("sslMethod") = kCipherMethod.Find(static_cast<int32_t>(suite.tls_version));
}

void AddCipherSuiteAttributes(pugi::xml_node node, int level, const QcnfCipherSuites_t& list) {
  AddSecurityLevel(node, level);
  node.append_attribute("useDefault") = list.use_default != 0;
  // A null string is sent as an empty one, so the attribute is present in both cases and no null
  // pointer reaches it.
  node.append_attribute("cipherString") = list.cipher_string ? list.cipher_string : "";
}

void AddSecurityLevel(pugi::xml_node node, int level) {
  node.append_attribute("securityLevel") = kSecurityLevel.Find(level);
}

// Returns -1 for an unknown name because 0 is a real level, "Legacy". The other direction differs:
// AddSecurityLevel writes an unknown number as "Global", so the two are not exact inverses.
int vniSecurityLevelOf(const char* name) {
  const ElemName* n = kSecurityLevel.Find(name);
  return n ? n->value : -1;
}

void AddAdditionalSettings(pugi::xml_node node, const QcnfAddSet_t& as) {
  node.append_attribute("truncatePpUserName") =
      (as.flags & QCNF_ADD_SET_TRUNCATE_PP_USER_NAME) != 0;
}

// Each part is sent only if its bit is set, so a client must not read a missing attribute as off
// or empty. With the text bit set, text must not be null.
void AddGDPRCompliance(pugi::xml_node node, uint32_t mask, uint32_t enabled, const char* text) {
  if (mask & QCNF_MOD_COMPLIANCE_ENABLED) node.append_attribute("enable") = enabled != 0;
  if (mask & QCNF_MOD_COMPLIANCE_TEXT) node.append_attribute("GDPRComplianceText") = text;
}

void AddSubscriptionMode(pugi::xml_node node, int32_t mode) {
  node.append_attribute("mode") = kSubscriptionMode.Find(mode);
}

// Takes the state from the store at the time of the call, not from a caller's copy.
void AddEULAConfirm(pugi::xml_node node) {
  node.append_attribute("confirm") = qcnf_get_eula_confirmed() != 0;
}

void AddEventLogEntry(pugi::xml_node parent, const spy_eventlog_entry_t& entry) {
  pugi::xml_node e = parent.append_child("e");
  SetAttrUnsigned(e, "id", entry.id);
  // One buffer serves time, key and message in turn, which works because each assignment copies
  // the text before the next one overwrites it. It has the size of entry.text, so that field must
  // be larger than both time and key: their copies may use one byte more than their field.
  char text[sizeof entry.text];
  vniCopyString(text, sizeof entry.time + 1, entry.time);
  e.append_attribute("time") = text;
  e.append_attribute("level") = kLogLevel.Find(entry.level);
  vniCopyString(text, sizeof entry.key + 1, entry.key);
  e.append_attribute("name") = text;
  e.append_attribute("count") = static_cast<int>(entry.count);
  vniCopyString(text, sizeof text, entry.text);
  // Only the message goes through the Latin-1 setter; time and key are assigned as they stand.
  SetAttrLatin1(e, "msg", text);
}

// The caller chooses the attribute's name; a state outside the table is shown as "Warning".
void AddHealthState(pugi::xml_node node, const char* name, int32_t state) {
  node.append_attribute(name) = kHealth.Find(state);
}

namespace {
// A text field of a signal, up to its NUL or its end.
template <size_t N>
std::string field_string(const char (&field)[N]) {
  // Taking the array by reference keeps its size N, which a plain pointer would lose. A field of N
  // characters without a NUL yields all N of them, and nothing behind the field is read.
  return std::string(field, strnlen(field, N));
}
}  // namespace

void AddMessageQueueEmpty(pugi::xml_node root, const VniMsgQueueEmptySig_t& sig) {
  SetAttrIdHex(root, sig.ppn, "ppn", "ppnHex");
}

void AddMessageProgress(pugi::xml_node root, const VniMsgProgressSig_t& sig) {
  SetAttrUnsigned(root, "sendTime", sig.send_time);
  SetAttrUnsigned(root, "id", sig.id);
  // The temporary string lives to the end of this statement, by which time the attribute has its
  // own copy.
  root.append_attribute("toAddr") = field_string(sig.to_addr).c_str();
  root.append_attribute("event") = kMsgProgress.Find(static_cast<int32_t>(sig.progress));
}

void AddMessageConfirmation(pugi::xml_node root, const VniMsgConfirmSig_t& sig) {
  SetAttrUnsigned(root, "sendTime", sig.send_time);
  SetAttrUnsigned(root, "id", sig.id);
  root.append_attribute("fromAddr") = field_string(sig.from_addr).c_str();
  root.append_attribute("toAddr") = field_string(sig.to_addr).c_str();
  SetAttrUnsigned(root, "confTime", sig.conf_time);
  // The codes are single bits but are looked up as whole numbers: 64 gives "CompleteDone", while a
  // combination such as 65 is not listed and gives "CompleteFailed".
  root.append_attribute("confirmation") = kMsgConfirmation.Find(sig.confirmation);
}

}  // namespace Vni
