// Checks, additions, changes and deletions of single PP records, with the change-flag
// words they report and the time stamps they keep. The combined set (qcnf_pp_set.h)
// runs them in a fixed order; the file reader uses the two additions. Every call here
// expects the store's data mutex "qcnfs" to be held.
#pragma once
#include <cstdint>
#include <vector>

#include "qcnf_core.h"
#include "qcnf_pp.h"

// ---- change-flag words of the QCNF_PP_PARAMS notification ----
// Device word (word 3).
enum : uint32_t {
  QCNF_MOD_PP_DEV_ADDED = 0x1,
  QCNF_MOD_PP_DEV_DELETED = 0x2,
  QCNF_MOD_PP_DEV_IPEI = 0x4,
  QCNF_MOD_PP_DEV_SUBSCRIPTION = 0x8,  // subscr_state or uak
  QCNF_MOD_PP_DEV_AC = 0x10,
  QCNF_MOD_PP_DEV_REL_TYPE = 0x20,
  QCNF_MOD_PP_DEV_ENCRYPTION = 0x40,
  QCNF_MOD_PP_DEV_CAP_MESSAGING = 0x80,
  QCNF_MOD_PP_DEV_CAP_MESSAGING_HQA = 0x100,
  QCNF_MOD_PP_DEV_CAP_ENH_LOCATING = 0x200,
  QCNF_MOD_PP_DEV_HW_TYPE = 0x800,
  QCNF_MOD_PP_DEV_UID = 0x2000,
  QCNF_MOD_PP_DEV_ZCM_DATA_LOADED = 0x4000,
  QCNF_MOD_PP_DEV_CAP_ZCM = 0x8000,
  QCNF_MOD_PP_DEV_TIME_STAMP = 0x10000,
  QCNF_MOD_PP_DEV_LOCATION = 0x20000,
  QCNF_MOD_PP_DEV_MODIC_TYPE = 0x40000,
  QCNF_MOD_PP_DEV_PARI_ONLY = 0x80000,
  QCNF_MOD_PP_DEV_CVN_ID = 0x100000,
  QCNF_MOD_PP_DEV_CVN_ID_ACK = 0x200000,
  QCNF_MOD_PP_DEV_ROAMING_STATE = 0x400000,
  QCNF_MOD_PP_DEV_FIXED_ID = 0x800000,
  QCNF_MOD_PP_DEV_SUBSCR_ID = 0x1000000,
  QCNF_MOD_PP_DEV_PPN_SEC = 0x2000000,
  // The site flags: a change of any of them may move the handset to another site.
  QCNF_MOD_PP_DEV_SITE =
      QCNF_MOD_PP_DEV_CVN_ID | QCNF_MOD_PP_DEV_CVN_ID_ACK | QCNF_MOD_PP_DEV_ROAMING_STATE,
};
// Device time-stamp word (word 4).
enum : uint32_t {
  QCNF_MOD_PP_DEV_TS_ADMIN = 0x1,
  QCNF_MOD_PP_DEV_TS_SUBSCR = 0x2,
  QCNF_MOD_PP_DEV_TS_ROAMING = 0x4,
  QCNF_MOD_PP_DEV_TS_RELATION = 0x8,
};
// User word A (word 0).
enum : uint32_t {
  QCNF_MOD_PP_USR_ADDED = 0x1,
  QCNF_MOD_PP_USR_DELETED = 0x2,
  QCNF_MOD_PP_USR_NUMBER = 0x4,
  QCNF_MOD_PP_USR_ADD_ID = 0x8,
  QCNF_MOD_PP_USR_NAME = 0x10,
  QCNF_MOD_PP_USR_PIN = 0x20,
  QCNF_MOD_PP_USR_SOS_NUMBER = 0x40,
  QCNF_MOD_PP_USR_MAN_DOWN_NUMBER = 0x80,
  QCNF_MOD_PP_USR_SIP_USER = 0x100,
  QCNF_MOD_PP_USR_SIP_PASSWORD = 0x200,
  QCNF_MOD_PP_USR_REL_TYPE = 0x400,
  QCNF_MOD_PP_USR_HOLD_RING_BACK = 0x800,
  QCNF_MOD_PP_USR_CALL_WAITING_OFF = 0x1000,
  QCNF_MOD_PP_USR_CALL_FORWARD = 0x2000,
  QCNF_MOD_PP_USR_LANGUAGE = 0x4000,
  QCNF_MOD_PP_USR_HIERARCHY = 0x8000,
  QCNF_MOD_PP_USR_ALLOW_LOCALIZATION = 0x10000,
  QCNF_MOD_PP_USR_LOCATABLE = 0x20000,
  QCNF_MOD_PP_USR_LIVE_TRACKING = 0x40000,
  QCNF_MOD_PP_USR_EXTERNAL_USER_DATA = 0x80000,
  QCNF_MOD_PP_USR_ALLOW_MESSAGE_SEND = 0x100000,
  QCNF_MOD_PP_USR_ALLOW_DIRECTORY_SEND = 0x200000,
  QCNF_MOD_PP_USR_ALLOW_DIRECTORY_RECEIVE = 0x400000,
  QCNF_MOD_PP_USR_KEEP_LOCAL_TB = 0x800000,
  QCNF_MOD_PP_USR_VOICE_MAIL_NUMBER = 0x1000000,
  QCNF_MOD_PP_USR_MONITORING_MODE = 0x2000000,
  QCNF_MOD_PP_USR_VIP = 0x4000000,
  QCNF_MOD_PP_USR_CONF_SERVER_MODE = 0x8000000,
  QCNF_MOD_PP_USR_CONF_SERVER_URI = 0x10000000,
  QCNF_MOD_PP_USR_PPN = 0x40000000,
};
// User word B (word 1); bits 0..10 are the monitor states in their order.
enum : uint32_t {
  QCNF_MOD_PP_USR_REGISTER_CHECK = 0x800,
  QCNF_MOD_PP_USR_ZCM_DATA_FILE_EXISTS = 0x1000,
  QCNF_MOD_PP_USR_ZCM_DATA_LOADED = 0x2000,
  QCNF_MOD_PP_USR_CREDENTIAL_PASSWORD = 0x4000,
  QCNF_MOD_PP_USR_ZCM_PROFILE_ID = 0x8000,
  QCNF_MOD_PP_USR_FIXED_SIP_PORT = 0x20000,
  QCNF_MOD_PP_USR_ICOM_AUTO_ANSWER = 0x40000,
  QCNF_MOD_PP_USR_ICOM_MIC_MUTE = 0x80000,
  QCNF_MOD_PP_USR_ICOM_WARNING_TONE = 0x100000,
  QCNF_MOD_PP_USR_ICOM_BARGE_IN = 0x200000,
  QCNF_MOD_PP_USR_TIME_STAMP = 0x400000,
  QCNF_MOD_PP_USR_PPN_OLD = 0x800000,
  QCNF_MOD_PP_USR_HVN_PERMANENT = 0x1000000,
  QCNF_MOD_PP_USR_UID_SEC = 0x2000000,
  QCNF_MOD_PP_USR_AUTO_LOGOUT_ON_CHARGING = 0x4000000,
  QCNF_MOD_PP_USR_TS_ADMIN = 0x8000000,
  QCNF_MOD_PP_USR_TS_ROAMING = 0x10000000,
  QCNF_MOD_PP_USR_HOT_DESKING_SUPPORTED = 0x80000000,
};
constexpr uint32_t qcnf_mod_pp_usr_monitor_state(int i) { return 1u << i; }
// User word C (word 2).
enum : uint32_t {
  QCNF_MOD_PP_USR_USE_SIP_USER_NAME = 0x1,
  QCNF_MOD_PP_USR_USE_SIP_AUTH = 0x2,
  QCNF_MOD_PP_USR_SERVICE_USER_NAME = 0x4,
  QCNF_MOD_PP_USR_SERVICE_AUTH_NAME = 0x8,
  QCNF_MOD_PP_USR_SERVICE_PASSWORD = 0x10,
  QCNF_MOD_PP_USR_AUTHENTICATE_LOGOUT = 0x20,
  QCNF_MOD_PP_USR_KEY_LOCK_ENABLE = 0x40,
  QCNF_MOD_PP_USR_KEY_LOCK_PIN = 0x80,
  QCNF_MOD_PP_USR_KEY_LOCK_TIME = 0x100,
};

// ---- time-stamp mode word: one QcnfTimeStampMode per time stamp, 4 bits each ----
enum QcnfPpTsShift : int {
  QCNF_PP_TS_RECORD = 0,         // ts of the device and of the user
  QCNF_PP_TS_USR_ADMIN = 4,      // user ts_admin
  QCNF_PP_TS_USR_ROAMING = 8,    // user ts_roaming (the user's device link)
  QCNF_PP_TS_DEV_ADMIN = 12,     // device ts_admin
  QCNF_PP_TS_DEV_RELATION = 16,  // device ts_relation
  QCNF_PP_TS_DEV_SUBSCR = 20,    // device ts_subscr
  QCNF_PP_TS_DEV_ROAMING = 24,   // device ts_roaming
};
constexpr uint32_t QCNF_PP_TS_ALL_IF_CHANGED = 0x0000000;
constexpr uint32_t QCNF_PP_TS_ALL_KEEP = 0x1111111;
constexpr uint32_t QCNF_PP_TS_ALL_ALWAYS = 0x2222222;
constexpr uint32_t QCNF_PP_TS_ALL_CALLER = 0x3333333;
// The mode of one time stamp; values other than 0..3 keep the stamp.
constexpr QcnfTimeStampMode qcnf_pp_ts_mode(uint32_t word, QcnfPpTsShift shift) {
  return static_cast<QcnfTimeStampMode>((word >> shift) & 0xF);
}

// ---- refusals ----
// The code a check refuses a request with. Only pp_refusal<code> makes one, and each code so
// named enters qcnf_pp_refusal_codes() when the program starts: the codes the checks can
// give are taken from the checks themselves, and their test holds a case for each.
class PpRefusal {
 public:
  CnfRetValue code() const { return code_; }

 private:
  template <CnfRetValue>
  friend struct PpRefusalOf;
  constexpr PpRefusal(CnfRetValue code, const bool* entered) : code_(code), entered_(entered) {}
  CnfRetValue code_;
  const bool* entered_;  // the code's entry, which every use thus brings into the program
};
bool qcnf_pp_enter_refusal(CnfRetValue code);
template <CnfRetValue C>
struct PpRefusalOf {
  static const bool entered;
  static constexpr PpRefusal value{C, &entered};
};
template <CnfRetValue C>
const bool PpRefusalOf<C>::entered = qcnf_pp_enter_refusal(C);
template <CnfRetValue C>
inline constexpr PpRefusal pp_refusal = PpRefusalOf<C>::value;
// Every code a check can refuse with, ascending.
std::vector<CnfRetValue> qcnf_pp_refusal_codes();
// Logs why a request is refused (level 3) and returns the code.
CnfRetValue qcnf_pp_refuse(PpRefusal refusal, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ---- checks ----
// Device part of a request that is not being deleted; puts its IPEI into canonical form.
[[nodiscard]] CnfRetValue check_pp_dev(QcnfPp_t* req);
// User part of a request that is not being deleted.
[[nodiscard]] CnfRetValue check_pp_usr(QcnfPp_t* req);
// RV_PP_DEV_AC_INVALID unless empty or 1 to 8 decimal digits.
[[nodiscard]] CnfRetValue qcnf_check_ac(const char* ac);

// ---- identifiers for additions ----
// The PPN / UID an addition with id 0 would get now, 0 when the table is full.
uint32_t pp_next_free_ppn();
uint32_t pp_next_free_uid();

// ---- changes ----
// Adds the device (PPN 0: the next free one, written back); RV_PP_DEV_TABLE_FULL.
[[nodiscard]] CnfRetValue add_pp_dev(QcnfPpDev_t* dev);
// Adds the user (UID 0: the next free one, written back); RV_PP_USR_TABLE_FULL.
// `loading` is set while the configuration file is read.
[[nodiscard]] CnfRetValue add_pp_usr(QcnfPpUsr_t* usr, bool loading = false);
// Takes over the changed fields of the request's device; RV_OK with the words set and
// the stored record copied into the request, RV_NO_CHANGE otherwise.
CnfRetValue chg_pp_dev(QcnfPp_t* req, uint32_t ts_mode, uint32_t* dev_word, uint32_t* ts_word);
// The same for a user; the request is not overwritten with the stored record.
CnfRetValue chg_pp_usr(QcnfPpUsr_t* req, uint32_t ts_mode, uint32_t* word_a, uint32_t* word_b,
                       uint32_t* word_c);
// Remove the record the request names and copy it into the request.
void del_pp_dev(QcnfPp_t* req, uint32_t* dev_word);
void del_pp_usr(QcnfPp_t* req, uint32_t* word_a);
