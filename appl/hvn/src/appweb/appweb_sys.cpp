// Web-socket requests of the system settings (getSys, setSys) and of a level's cipher suites
// (getSuites), over the system object "sys". Under the web mutex.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "cipher_suites.h"
#include "qcnf_cipher.h"
#include "qcnf_health.h"
#include "qcnf_sys.h"
#include "spy.h"

namespace {

// Set from the store when the web-socket handler is registered; the store does not exist
// while static objects are made.
std::atomic<int32_t> g_web_security_level{0};

constexpr WsEnumName kSubscription[] = {{"sSO", 0}, {"sSA", 1}, {"sSW", 2}};
constexpr WsEnumName kNotify[] = {{"sNR", 0}, {"sNP", 1}, {"sNA", 0x1000}};
constexpr WsEnumName kLevel[] = {{"secLevel_L", 0}, {"secLevel_M", 1}, {"secLevel_H", 2}};
constexpr WsEnumName kSuitesLevel[] = {
    {"secSuitesLevel_L", 0}, {"secSuitesLevel_M", 1}, {"secSuitesLevel_H", 2}};

#define SYS_TEXT(key, f, rule)                                                                 \
  {                                                                                            \
    key, WsType::kText, offsetof(WsSysRecord, f), sizeof(WsSysRecord::f), 0, rule, nullptr, 0, \
        nullptr, false                                                                         \
  }
#define SYS_FLAG(key, f, rule) \
  { key, WsType::kFlag, offsetof(WsSysRecord, f), 0, 0, rule, nullptr, 0, nullptr, false }
#define SYS_ENUM(key, f, names, fallback)                                                       \
  {                                                                                             \
    key, WsType::kEnum, offsetof(WsSysRecord, f), 0, 0, WsRule::kRead, names, std::size(names), \
        fallback, false                                                                         \
  }

}  // namespace

// In the order written.
const WsMember wsSysMembers[] = {
    SYS_TEXT("sSa", sariHex, WsRule::kShown),
    SYS_TEXT("sSs", sariPark, WsRule::kShown),
    SYS_FLAG("sAc", autoCreate, WsRule::kRead),
    SYS_TEXT("sFa", fac, WsRule::kRead),
    SYS_TEXT("sSn", name, WsRule::kRead),
    SYS_TEXT("sUu", upload, WsRule::kShown),
    SYS_FLAG("sGa", noticeEnabled, WsRule::kRead),
    SYS_TEXT("sGt", noticeText, WsRule::kRead),
    SYS_ENUM("sSu", subscription, kSubscription, nullptr),
    // Any mask without a name shows as "none".
    SYS_ENUM("sNn", notify, kNotify, "sNA"),
    SYS_ENUM("secLevel", securityLevel, kLevel, nullptr),
    SYS_ENUM("secSuitesLevel", suitesLevel, kSuitesLevel, nullptr),
    SYS_FLAG("secUseDefaults", useDefaults, WsRule::kSuites),
    SYS_TEXT("secSuites", suites, WsRule::kSuites),
    SYS_TEXT("secSupported", supported, WsRule::kShown),
};
const size_t wsSysMemberCount = std::size(wsSysMembers);

int32_t ws_web_security_level() { return g_web_security_level.load(); }
void ws_init_security_level() { g_web_security_level = qcnf_get_security_level(); }

namespace {

// The settings the decoder takes from the store before the object's members.
void load_stored(WsSysRecord& r) {
  r.subscription = qcnf_get_hvn_subscription_state();
  r.autoCreate = qcnf_get_hvn_pp_dev_auto_create();
  r.notify = static_cast<int32_t>(qcnf_get_web_client_no_notify());
  if (qcnf_get_sari(r.sariPark, r.sariHex) == 0) {
    snprintf(r.sariHex, sizeof r.sariHex, "%s", "0000000000");
    snprintf(r.sariPark, sizeof r.sariPark, "%s", "00000000000000");
  }
  auto cc = std::make_unique<QcnfComplianceConfirm_t>();
  if (qcnf_get_compliance_confirm(cc.get()) <= RV_NO_CHANGE) {
    r.noticeEnabled = cc->enabled ? 1 : 0;
    snprintf(r.noticeText, sizeof r.noticeText, "%.*s", static_cast<int>(sizeof r.noticeText - 1),
             cc->text);
  }
}

void load_suites(WsSysRecord& r, int32_t level) {
  QcnfCipherSuites_t cs{0, 0, r.suites};
  r.suites[0] = '\0';
  if (qcnf_get_cipher_suites_list(level, &cs, sizeof r.suites) != RV_OK) r.suites[0] = '\0';
  r.useDefaults = cs.use_default ? 1 : 0;
}

void load_supported(WsSysRecord& r) {
  const libvane_cipher_suite_t* table = nullptr;
  const int n = libvane_cnf_get_supported_cipher_suites_list(&table);
  size_t used = 0;
  r.supported[0] = '\0';
  for (int i = 0; i < n && used < sizeof r.supported; ++i)
    used += static_cast<size_t>(snprintf(r.supported + used, sizeof r.supported - used,
                                         "%s0x%04X    \t%s", i ? "\n" : "", table[i].id,
                                         table[i].name));
}

// The stored values into the record, as an answer shows them; the upload path is the
// caller's.
void load_answer(WsSysRecord& r) {
  load_stored(r);
  qcnf_get_fac_number(r.fac);
  qcnf_get_hvn_sys_name(r.name);
  r.securityLevel = qcnf_get_security_level();
  r.suitesLevel = ws_web_security_level();
  load_suites(r, r.suitesLevel);
  load_supported(r);
}

void log_block(const char* handler, const WsSysRecord& r) {
  SPY_LOG(appweb_key(), SPY_INFO,
          "\n****************************\n%s\n----------------------------\n"
          "Security level:            %d\nSecurity suites level:     %d\n"
          "Use defaults:              %d\nSecurity suites:           %s\n"
          "****************************\n",
          handler, r.securityLevel, r.suitesLevel, r.useDefaults, r.suites);
}

// The notice's refusal names the store's limits.
int notice_limit(WsCall& c, int result) {
  if (result == RV_COMPLIANCE_TEXT_TOO_LONG) {
    char text[96];
    snprintf(text, sizeof text, "Invalid or too long notice! (at most %d characters, %zu bytes)",
             QCNF_COMPLIANCE_TEXT_CHARS, QCNF_COMPLIANCE_TEXT_BYTES);
    c.error = text;
  }
  return result;
}

// The FAC number's refusals name its field (the codes' rows name a user's number), and one
// of a number the store cannot keep names the store's limit.
void fac_refused(WsCall& c, int result) {
  c.bad = "sFa";
  if (result == RV_NUMBER_INVALID) {
    char text[96];
    snprintf(text, sizeof text, "Invalid or too long FAC number! (at most %d characters)",
             QCNF_FAC_CHARS);
    c.error = text;
  }
}

void answer(WsCall& c, const WsSysRecord& r) {
  json_t* o = json_object();
  encode_sys_data(o, r);
  json_object_set_new(c.answer, "sys", o);
}

}  // namespace

void ws_load_sys_record(WsSysRecord& r) { load_answer(r); }

void encode_sys_data(json_t* object, const WsSysRecord& r) {
  SPY_LOG(appweb_key(), SPY_FUNC, "encode_sys_data");
  ws_encode_members(object, &r, wsSysMembers, wsSysMemberCount);
}

bool decode_sys_data(const json_t* object, WsSysRecord* r, const WsMember** too_long) {
  SPY_LOG(appweb_key(), SPY_FUNC, "decode_sys_data");
  memset(r, 0, sizeof *r);
  load_stored(*r);
  r->securityLevel = qcnf_get_security_level();
  r->suitesLevel = -1;
  if (!ws_decode_members(object, r, wsSysMembers, wsSysMemberCount, WsRule::kRead, too_long))
    return false;
  // Without a level of its own the suites are those of the security level.
  if (r->suitesLevel < 0) r->suitesLevel = r->securityLevel;
  load_suites(*r, r->suitesLevel);
  return ws_decode_members(object, r, wsSysMembers, wsSysMemberCount, WsRule::kSuites, too_long);
}

int handleGetSysReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetSysReq");
  auto r = std::make_unique<WsSysRecord>();
  load_answer(*r);
  snprintf(r->upload, sizeof r->upload, "upload/%08X", c.session->connId);
  log_block("HandleGetSysReq()", *r);
  answer(c, *r);
  return RV_OK;
}

int handleSetSysReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleSetSysReq");
  auto r = std::make_unique<WsSysRecord>();
  const json_t* sys = json_object_get(c.request, "sys");
  const WsMember* too_long = nullptr;
  if (!sys || !decode_sys_data(sys, r.get(), &too_long)) return RV_NOT_FOUND;
  if (too_long) {
    // Nothing is stored; the answer shows what is.
    const int refused = notice_limit(c, ws_refuse_too_long(c, *too_long));
    load_answer(*r);
    r->upload[0] = '\0';
    answer(c, *r);
    return refused;
  }
  const XqId_t by = ws_origin(c.socket);
  auto cc = std::make_unique<QcnfComplianceConfirm_t>();
  // In this order; a refusal leaves the settings after it as they are. named: what the
  // refusal of a setting names beyond its code's row (none: the row says it all).
  using Apply = CnfRetValue (*)(const WsSysRecord&, XqId_t, QcnfComplianceConfirm_t&);
  struct Setting {
    Apply apply;
    void (*named)(WsCall&, int);
  };
  static const Setting kApply[] = {
      {[](const WsSysRecord& s, XqId_t o, QcnfComplianceConfirm_t&) {
         return qcnf_set_hvn_subscription_state(s.subscription, o);
       },
       nullptr},
      {[](const WsSysRecord& s, XqId_t o, QcnfComplianceConfirm_t&) {
         return qcnf_set_hvn_pp_dev_auto_create(s.autoCreate, o);
       },
       nullptr},
      {[](const WsSysRecord& s, XqId_t o, QcnfComplianceConfirm_t&) {
         return qcnf_set_web_client_no_notify(static_cast<uint32_t>(s.notify), o);
       },
       nullptr},
      {[](const WsSysRecord& s, XqId_t o, QcnfComplianceConfirm_t&) {
         return qcnf_set_fac_number(s.fac, o);
       },
       fac_refused},
      {[](const WsSysRecord& s, XqId_t o, QcnfComplianceConfirm_t&) {
         return qcnf_set_hvn_sys_name(s.name, o);
       },
       nullptr},
      {[](const WsSysRecord& s, XqId_t o, QcnfComplianceConfirm_t& rec) {
         const CnfRetValue got = qcnf_get_compliance_confirm(&rec);
         if (got > RV_NO_CHANGE) return got;
         rec.enabled = s.noticeEnabled ? 1 : 0;
         snprintf(rec.text, sizeof rec.text, "%s", s.noticeText);
         return qcnf_set_compliance_confirm(&rec, o);
       },
       nullptr},
  };
  CnfRetValue result = RV_OK;
  for (const Setting& setting : kApply) {
    result = setting.apply(*r, by, *cc);
    if (result <= RV_NO_CHANGE) continue;
    if (setting.named) setting.named(c, result);
    break;
  }
  // The security level and the suites are applied whatever came before.
  const CnfRetValue level = qcnf_set_security_level(r->securityLevel, by);
  g_web_security_level = r->suitesLevel;
  const QcnfCipherSuites_t cs{static_cast<uint8_t>(r->useDefaults ? 1 : 0), 0, r->suites};
  const CnfRetValue suites = qcnf_set_cipher_suites_list(r->suitesLevel, &cs, by);
  // Their refusal is the answer's when everything before them was taken.
  for (const CnfRetValue later : {level, suites})
    if (result <= RV_NO_CHANGE && later > RV_NO_CHANGE) result = later;
  // The store tells no originator of its own change: the TLS context follows here.
  if (level == RV_OK || suites == RV_OK)
    appweb_send_signal({APPWEB_ADJUST_CIPHERS_REQ, appweb_queue, 0, 0});
  load_answer(*r);
  r->upload[0] = '\0';
  log_block("HandleSetSysReq()", *r);
  answer(c, *r);
  return notice_limit(c, static_cast<int>(result));
}

int handleGetSuitesReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetSuitesReq");
  auto r = std::make_unique<WsSysRecord>();
  const json_t* sys = json_object_get(c.request, "sys");
  if (!sys || !decode_sys_data(sys, r.get())) return RV_OK;
  g_web_security_level = r->suitesLevel;
  load_suites(*r, r->suitesLevel);
  log_block("HandleGetSuitesReq()", *r);
  answer(c, *r);
  return RV_OK;
}
