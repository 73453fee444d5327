// System settings requests of the QAXI task.
#include "vni_settings.h"

#include <ctype.h>
#include <string.h>

#include <memory>
#include <string>

#include "cipher_suites.h"
#include "libvane.h"
#include "qcnf_cipher.h"
#include "qcnf_health.h"
#include "qcnf_sys.h"
#include "vni_attr.h"
#include "vni_element.h"
#include "vni_request.h"

namespace Vni {

namespace {

// The versions of the request and event elements, in answer order.
constexpr ElementVersion kVersions[] = {
    {"CreateAccount", "1.0.5", true},
    {"CreateFixedPP", "2.0.1", true},
    {"DeleteAccount", "1.0.2", true},
    {"SetPPUserDevRelation", "1.0.1", true},
    {"CancelMessage", "1.0.3", false},
    {"CreateConferenceRoom", "1.0.2", false},
    {"CreatePPDev", "2.0.2", false},
    {"CreatePPUser", "2.0.1", false},
    {"DeleteConferenceRoom", "1.0.2", false},
    {"DeleteEventLogBuffer", "1.0.1", false},
    {"DeleteMessage", "1.0.3", false},
    {"DeletePPDev", "1.0.2", false},
    {"DeletePPUser", "1.0.3", false},
    {"EventAccountCnf", "1.0.6", false},
    {"EventAdditionalSettingsCnf", "1.0.4", false},
    {"EventConferenceRoomCnf", "1.0.3", false},
    {"EventDECTSubscriptionMode", "1.0.1", false},
    {"EventDevAutoCreateCnf", "1.0.2", false},
    {"EventEULAConfirmCnf", "1.0.1", false},
    {"EventEventLogBufferDelete", "1.0.0", false},
    {"EventEventLogEntry", "1.0.3", false},
    {"EventMessageConfirmation", "1.0.1", false},
    {"EventMessageProgress", "1.0.2", false},
    {"EventMessageQueueEmpty", "1.0.1", false},
    {"EventMessageSend", "1.0.8", false},
    {"EventPPDevCnf", "2.0.3", false},
    {"EventPpProfileCnf", "1.0.3", false},
    {"EventPPUserCnf", "2.0.1", false},
    {"EventSARICnf", "1.0.1", false},
    {"EventSIPCiphers", "1.0.0", false},
    {"EventSystemSecurityCnf", "1.0.0", false},
    {"GetAccount", "1.0.5", false},
    {"GetAccountSummary", "1.0.2", false},
    {"GetAdditionalSettings", "1.0.3", false},
    {"GetCipherSuites", "1.0.0", false},
    {"GetConferenceRoom", "1.0.2", false},
    {"GetDECTSubscriptionMode", "1.0.1", false},
    {"GetDevAutoCreate", "1.0.1", false},
    {"GetEULAConfirm", "1.0.1", false},
    {"GetEventLogBuffer", "1.0.3", false},
    {"GetFile", "1.0.6", false},
    {"GetPPDev", "2.0.2", false},
    {"GetPPDevByIPEI", "2.0.1", false},
    {"GetPpProfile", "1.0.2", false},
    {"GetProvSecurity", "1.0.0", false},
    {"GetPPUser", "2.0.1", false},
    {"GetPPUserByNumber", "1.0.0", false},
    {"GetPublicKey", "1.0.1", false},
    {"GetSARI", "1.0.1", false},
    {"GetSupportedCiphers", "1.0.0", false},
    {"GetSIPCiphers", "1.0.0", false},
    {"GetSystemSecurity", "1.0.0", false},
    {"GetVersions", "2.1.2", false},
    {"Limits", "3.0.0", false},
    {"Open", "2.0.0", false},
    {"Ping", "1.0.2", false},
    {"PutFile", "1.1.6", false},
    {"SendMessage", "1.0.8", false},
    {"SetAccount", "1.0.7", false},
    {"SetAdditionalSettings", "1.0.3", false},
    {"SetCipherSuites", "1.0.0", false},
    {"SetConferenceRoom", "1.0.2", false},
    {"SetDECTSubscriptionMode", "1.0.2", false},
    {"SetDevAutoCreate", "1.0.1", false},
    {"SetEULAConfirm", "1.0.1", false},
    {"SetPPDev", "2.0.2", false},
    {"SetPPLink", "1.0.1", false},
    {"SetPpProfile", "1.0.3", false},
    {"SetPPUser", "2.0.1", false},
    {"SetProvSecurity", "1.0.0", false},
    {"SetSARI", "1.0.1", false},
    {"SetSystemSecurity", "1.0.0", false},
    {"Subscribe", "4.0.0", false},
    {"ApplicationDataChannel", "1.0.1", false},
    {"CreateApplicationDataChannel", "1.0.1", false},
    {"DeleteApplicationDataChannel", "1.0.1", false},
    {"EventApplicationDataChannel", "1.0.0", false},
    {"EventApplicationDataChannelCnf", "1.0.0", false},
    {"SubscribeApplicationDataChannel", "1.0.1", false},
    {"CreateCVN", "1.0.0", false},
    {"DeleteCVN", "1.0.1", false},
    {"EventCVNCnf", "1.0.1", false},
    {"GetCVN", "1.0.0", false},
    {"SetCVN", "1.0.0", false},
    {"EventProvSecurityCnf", "1.0.0", false},
    {"ClientInfo", "1.0.0", false},
    {"EventCipherSuitesCnf", "1.0.0", false},
    {"EventClientInfo", "1.0.0", false},
    {"EventGDPRComplianceCnf", "1.0.1", false},
    {"GetGDPRCompliance", "1.0.1", false},
    {"SetGDPRCompliance", "1.0.1", false},
    {"GetDistinctiveRinging", "1.0.0", false},
    {"SetDistinctiveRinging", "1.0.0", false},
    {"EventDistinctiveRingingCnf", "1.0.0", false},
    {"GetChargeStateMonitoring", "1.0.0", false},
    {"SetChargeStateMonitoring", "1.0.0", false},
    {"EventChargeStateMonitoringCnf", "1.0.0", false},
    {"GetELIN", "1.0.0", false},
    {"SetELIN", "1.0.0", false},
    {"EventELINCnf", "1.0.0", false},
    {"GetWebServerAccess", "1.0.0", false},
    {"SetWebServerAccess", "1.0.0", false},
    {"EventWebServerAccessCnf", "1.0.0", false},
    {"GetAXIServerAccess", "1.0.0", false},
    {"SetAXIServerAccess", "1.0.0", false},
    {"EventAXIServerAccessCnf", "1.0.0", false},
};

// err_code is the only failure mark a handler tests, so several optional reads can run in a row
// and be judged by one call afterwards.
bool ok(const Request& r) { return r.err_code == kNoError; }

// Maps a setter's result; true when it succeeded.
bool stored(Request& r, CnfRetValue rv) {
  // The verdict is read back from the request and not from rv, so callers come here with no
  // earlier failure recorded. Getters of the store are checked through it as well as setters.
  EvalCnfRetValue(r, rv);
  return ok(r);
}

// A level named by "securityLevel" (required) that has its own cipher suites; -1 (the
// request failed) for "Global" or another text.
int suite_level(Request& r) {
  char name[32];
  // The two sizes are the buffer with its NUL and the longest text accepted, here 32 and 31. The
  // reader has already recorded the error when this returns.
  if (!GetAttrText(r, name, sizeof name, sizeof name - 1, "securityLevel", true)) return -1;
  const int level = vniSecurityLevelOf(name);
  // Both bounds are needed: an unknown text gives a negative level, while "Global" is a known name
  // whose level lies above those that own suites.
  if (level < 0 || level > CNF_SEC_LEVEL_MAX) {
    r.Fail("invalid", EInval, "securityLevel", r.root);
    return -1;
  }
  return level;
}

// A level's cipher-suite setting in a buffer of its own; false (ENoEnt) when the store
// cannot read it.
struct Suites {
  // cs.cipher_string points into this buffer, so the two belong together: a copied Suites would
  // still point at the buffer of the object it was copied from.
  std::string buffer = std::string(QCNF_CIPHER_STRING_MAX, '\0');
  QcnfCipherSuites_t cs{};
  bool Read(Request& r, int level) {
    // Setting and buffer are both reset, because RequestSetCipherSuites reads twice into the same
    // object and nothing of the first read may show through in the second.
    cs = {};
    buffer.assign(QCNF_CIPHER_STRING_MAX, '\0');
    // Taken only after the assign above, which may move the string's storage.
    cs.cipher_string = buffer.data();
    if (qcnf_get_cipher_suites_list(level, &cs, buffer.size()) == RV_OK) return true;
    // Set without Fail, so the answer gets an errCode but no "bad" and no info entry: the store
    // failed here, not an attribute of the request.
    r.err_code = ENoEnt;
    return false;
  }
};

// A row reserved for variant 1 counts as unknown elsewhere: "CreateAccount" gives 1.0.5 on variant
// 1 and 0.0.0 on another system. The comparison is case-sensitive, so "getsari" gives 0.0.0 too.
const char* version_of(const char* element) {
  const bool variant1 = libvane_check_system_type(1) != 0;
  for (const ElementVersion& v : kVersions)
    if ((variant1 || !v.variant1) && strcmp(v.element, element) == 0) return v.version;
  // An unknown element is an answer, not an error, so one such name does not spoil a request that
  // asks for several.
  return "0.0.0";
}

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const ElementVersion> vniElementVersions() { return kVersions; }

// ---------------------------------------------------------------- SARI and FAC prefix

void RequestGetSARI(Request& r) {
  char hex[QCNF_SARI_HEX_SIZE];
  (void)qcnf_get_sari(nullptr, hex);
  r.answer.append_attribute("sari") = hex;
}

void RequestSetSARI(Request& r) {
  char sari[QCNF_SARI_HEX_SIZE];
  if (!GetAttrText(r, sari, sizeof sari, sizeof sari - 1, "sari", true)) return;
  // The answer is read from the store again after the change, so the client sees the value as the
  // store holds it and not an echo of its own text.
  if (stored(r, qcnf_set_sari(sari, nullptr))) RequestGetSARI(r);
}

void RequestGetFACPrefix(Request& r) {
  char prefix[QCNF_FAC_SIZE];
  // pugixml copies the text it is given, so the answer does not depend on the local buffer once
  // the function returns.
  r.answer.append_attribute("prefix") = qcnf_get_fac_number(prefix);
}

void RequestSetFACPrefix(Request& r) {
  char prefix[QCNF_FAC_SIZE];
  if (!GetAttrText(r, prefix, sizeof prefix, sizeof prefix - 1, "prefix", true)) return;
  if (stored(r, qcnf_set_fac_number(prefix, nullptr))) RequestGetFACPrefix(r);
}

// ---------------------------------------------------------------- devices made by sites

void RequestGetDevAutoCreate(Request& r) {
  // The comparison yields a bool, which pugixml writes as "true" or "false"; the plain integer
  // would appear as a number.
  r.answer.append_attribute("enable") = qcnf_get_hvn_pp_dev_auto_create() != 0;
}

void RequestSetDevAutoCreate(Request& r) {
  uint8_t on = 0;
  if (!GetAttrBool(r, on, "enable", true)) return;
  // Here the value sent is echoed and not read back, unlike in the SARI and prefix setters.
  if (stored(r, qcnf_set_hvn_pp_dev_auto_create(on, nullptr)))
    r.answer.append_attribute("enable") = on != 0;
}

// ---------------------------------------------------------------- security

void RequestGetSystemSecurity(Request& r) { AddSecurityLevel(r.answer, qcnf_get_security_level()); }

void RequestSetSystemSecurity(Request& r) {
  char name[32];
  // Preset with the present level's name, so a request without "securityLevel" runs through the
  // same path and stores the current level again.
  vniCopyString(name, sizeof name, vniElemNames("securityLevel")->Find(qcnf_get_security_level()));
  // A false return alone may just mean that the optional attribute is absent; only together with a
  // recorded error does it end the request.
  if (!GetAttrText(r, name, sizeof name, sizeof name - 1, "securityLevel", false) && !ok(r)) return;
  const int level = vniSecurityLevelOf(name);
  if (level < 0) return r.Fail("invalid", EInval, "securityLevel", r.root);
  // "Global" has no suites of its own: the store refuses it.
  if (stored(r, qcnf_set_security_level(level, nullptr))) RequestGetSystemSecurity(r);
}

void RequestGetCipherSuites(Request& r) {
  const int level = suite_level(r);
  Suites s;
  // The level is tested first, so the store is never asked for the suites of level -1.
  if (level >= 0 && s.Read(r, level)) AddCipherSuiteAttributes(r.answer, level, s.cs);
}

void RequestSetCipherSuites(Request& r) {
  const int level = suite_level(r);
  Suites s;
  // The present setting is loaded before the attributes are read, so whatever the client leaves
  // out keeps its stored value.
  if (level < 0 || !s.Read(r, level)) return;
  (void)GetAttrBool(r, s.cs.use_default, "useDefault", false);
  // A copy up to the NUL, without the buffer's padding, and independent of s, which is read again
  // below. When the default is in force, by request or as stored, a "cipherString" in the request
  // is not looked at.
  std::string list = s.cs.cipher_string;
  // A list cut short could name other suites than the client gave: a longer one is refused.
  if (!s.cs.use_default)
    (void)GetAttrStringBytes(r, list, QCNF_CIPHER_STRING_MAX - 1, "cipherString", false);
  // One check covers both optional reads above, whose return values are dropped; nothing has been
  // stored up to this point.
  if (!ok(r)) return;
  QcnfCipherSuites_t set{};
  set.use_default = s.cs.use_default;
  // Only borrowed from list, which must therefore outlive the store call. With the default in
  // force no list is passed at all.
  set.cipher_string = s.cs.use_default ? nullptr : list.data();
  if (stored(r, qcnf_set_cipher_suites_list(level, &set, nullptr)) && s.Read(r, level))
    AddCipherSuiteAttributes(r.answer, level, s.cs);
}

void RequestGetSupportedCiphers(Request& r) {
  const libvane_cipher_suite_t* table = nullptr;
  // The call sets table and returns its row count; with a count of zero or less the loop does not
  // run and table is not touched.
  const int n = libvane_cnf_get_supported_cipher_suites_list(&table);
  for (int i = 0; i < n; ++i) AddCipherElement(r.answer, table[i]);
}

// ---------------------------------------------------------------- additional settings

void RequestGetAdditionalSettings(Request& r) {
  QcnfAddSet_t as{};
  if (stored(r, qcnf_get_add_set(&as))) AddAdditionalSettings(r.answer, as);
}

void RequestSetAdditionalSettings(Request& r) {
  QcnfAddSet_t as{};
  // The whole record is loaded, one flag is changed in it and the record is written back. Without
  // this read the store would receive zeros for the other settings.
  if (!stored(r, qcnf_get_add_set(&as))) return;
  (void)GetAttrFlag32(r, as.flags, QCNF_ADD_SET_TRUNCATE_PP_USER_NAME, "truncatePpUserName", false);
  if (ok(r) && stored(r, qcnf_set_add_set(&as, nullptr))) RequestGetAdditionalSettings(r);
}

// ---------------------------------------------------------------- compliance and agreement

void RequestSetGDPRCompliance(Request& r) {
  // Held on the heap and not on the task's stack, because the record contains the complete
  // compliance text.
  auto cc = std::make_unique<QcnfComplianceConfirm_t>();
  if (!stored(r, qcnf_get_compliance_confirm(cc.get()))) return;
  // Reduced to 0 or 1 and used as the default, so a request that changes only the text keeps the
  // present state.
  uint8_t enable = cc->enabled != 0;
  (void)GetAttrBool(r, enable, "enable", false);
  // Record and text may already be altered when a read has failed; that stays local, since the
  // store is called only after the ok check.
  cc->enabled = enable;
  (void)GetAttrText(r, cc->text, QCNF_COMPLIANCE_TEXT_BYTES + 1, QCNF_COMPLIANCE_TEXT_BYTES,
                    "GDPRComplianceText", false);
  if (ok(r) && stored(r, qcnf_set_compliance_confirm(cc.get(), nullptr)))
    AddGDPRCompliance(r.answer, QCNF_MOD_COMPLIANCE_ENABLED | QCNF_MOD_COMPLIANCE_TEXT, cc->enabled,
                      cc->text);
}

void RequestGetEULAConfirm(Request& r) { AddEULAConfirm(r.answer); }

void RequestSetEULAConfirm(Request& r) {
  uint8_t confirm = 0;
  if (!GetAttrBool(r, confirm, "confirm", true)) return;
  // Declining records "-" as the version and leaves the agreement unconfirmed; once
  // confirmed, a decline changes nothing.
  if (stored(r, eula_confirm_version(confirm ? libvane_get_version_text() : QCNF_EULA_DECLINED)))
    AddEULAConfirm(r.answer);
}

// ---------------------------------------------------------------- DECT subscription mode

void RequestGetDECTSubscriptionMode(Request& r) {
  AddSubscriptionMode(r.answer, qcnf_get_hvn_subscription_state());
}

void RequestSetDECTSubscriptionMode(Request& r) {
  static const struct {
    const char* name;
    int32_t mode;
  } kModes[] = {{"Off", QCNF_SUBSCRIPTION_OFF},
                {"Configured", QCNF_SUBSCRIPTION_ACTIVE},
                {"Wildcard", QCNF_SUBSCRIPTION_WILDCARD}};
  char name[17];
  if (!GetAttrText(r, name, sizeof name, sizeof name - 1, "mode", true)) return;
  // -1 stands for "no match", which relies on the mode constants not being negative. Names must
  // match exactly: "off" is refused with EInval.
  int32_t mode = -1;
  for (const auto& m : kModes)
    if (strcmp(m.name, name) == 0) mode = m.mode;
  if (mode < 0) return r.Fail("invalid", EInval, "mode", r.root);
  if (mode == QCNF_SUBSCRIPTION_WILDCARD) {
    // Only checked: the sites run the wildcard period.
    int32_t timeout = 3;
    // When absent, the timeout stays 3 and passes the range check. With "Off" or "Configured" the
    // attribute is not read, so a wrong value there goes unnoticed.
    if (!GetAttrInt(r, timeout, "timeout", false) && !ok(r)) {
      // Whatever error the reader recorded is replaced, so an unreadable timeout is answered
      // uniformly as EInval on "timeout".
      r.bad = "timeout";
      r.err_code = EInval;
      return;
    }
    // Both ends are allowed: 0 and 60 pass, -1 and 61 are refused before the mode reaches the
    // store.
    if (timeout < 0 || timeout > 60) return r.Fail("invalid", EInval, "timeout", r.root);
  }
  // Success adds nothing to the answer; a client that wants the resulting mode asks with the
  // matching get request.
  EvalCnfRetValue(r, qcnf_set_hvn_subscription_state(mode, nullptr));
}

// ---------------------------------------------------------------- versions

void RequestGetVersions(Request& r) {
  // Without a "version" child the client gets the full list, less the variant 1 rows on other
  // systems; with children it gets just the elements they name.
  if (!r.root.child("version")) {
    const bool variant1 = libvane_check_system_type(1) != 0;
    for (const ElementVersion& v : kVersions)
      if (variant1 || !v.variant1) r.answer.append_attribute(v.element) = v.version;
    return;
  }
  for (pugi::xml_node v : r.root.children("version")) {
    const pugi::xml_attribute e = v.attribute("element");
    // The failure is tied to this child and not to the root, so info names the element at fault.
    // Attributes added for earlier children remain in the answer.
    if (!e) return r.Fail("missing", EMissing, "element", v);
    // The client's text becomes an attribute name in the answer, so a value such as "a b" would
    // make the document malformed.
    if (!vniIsXmlName(e.value())) return r.Fail("invalid", EInval, "element", v);
    // An element asked for twice is answered once: a repeated attribute breaks the document.
    if (!r.answer.attribute(e.value()))
      r.answer.append_attribute(e.value()) = version_of(e.value());
  }
}

}  // namespace Vni
