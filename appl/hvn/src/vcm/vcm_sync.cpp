// Alignment of a site's own settings: the start and end of VCM's control of a site, the
// chain of Get requests after it, and per setting the comparison with the central value,
// the Set request when they differ and the ClientInfo that tells the site's
// administrators what HVN changed.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qacl.h"
#include "qacl_catalogue.h"
#include "qacl_heads.h"
#include "utf8.h"
#include "vcm_internal.h"

namespace {

// ---- settings

const hvn::settings::DurationSetting kTriggerGap{
    "vcm_trigger_gap", 5000, "VCM: at most one update action per site in this time"};
// 3600000 ms are 60 minutes, the same time that vcmSyncDECTSubscriptionMode gives the site as its
// own wildcard timeout.
const hvn::settings::DurationSetting kWildcardLimit{
    "vcm_wildcard", 3600000, "VCM: the central subscription mode wildcard falls back to off"};
// 86400000 ms are 24 hours; the site gets no timeout of its own in this mode, so this limit is
// what ends it.
const hvn::settings::DurationSetting kOnLimit{
    "vcm_on", 86400000, "VCM: the central subscription mode on falls back to off"};

// Written into every provisioned site's URL: a plain dotted IPv4 address only.
bool dotted_ipv4(const char* value, const char*) {
  // inet_pton accepts just the full form of four decimal numbers, so a host name or a shortened
  // address is refused.
  struct in_addr v4;
  return inet_pton(AF_INET, value, &v4) == 1;
}
// HVN_OWN_ADDRESS: the address by which the sites reach this HVN; empty when not set.
const hvn::settings::TextSetting kOwnAddress{
    "HVN_OWN_ADDRESS", "", {dotted_ipv4, "a dotted IPv4 address"}};

// ---- requests

// A zero-filled request of T with VCM's header: the site's id as application reference,
// the answer to VCM's queue.
template <class T>
T* new_request(uint32_t signo, int32_t cvn) {
  // The request belongs to the caller until it is passed to send() or freed with dossFreeSignal. A
  // field the caller fills also needs its presence bit set.
  auto* r = dossAllocSig<T>(signo);
  QaclRequestHeader_t& h = r->common.header;
  h.cvn_id = cvn;
  h.app_ref = cvn;
  h.reply_queue = vcm_queue;
  h.sender_name = "VCM";
  return r;
}

// Hands the request over to the QACL queue; the caller must not read or write it afterwards.
void send(void* request) { dossSendSignal(qacl_queue, request); }

// A request of the head alone, with its level-2 line ("Send 'GetSARI' to CVN[%d]").
template <class T>
void send_get(uint32_t signo, const char* name, int32_t cvn) {
  // Nothing but the header is filled in, so this suits only requests that need no parameter; the
  // trigger request, which needs a type, has its own function.
  send(new_request<T>(signo, cvn));
  VCM_LOG(SPY_NORMAL, "Send '%s' to CVN[%d]", name, cvn);
}

// Tells the site's administrators what HVN changed, cut to the info field without
// splitting a character; the prefix always stays whole.
void vcmSyncClientInfo(int32_t cvn, const char* text) {
  VCM_LOG(SPY_FUNC, "%s(%d)", __func__, cvn);
  auto* r = new_request<QaclClientInfoRequest_t>(QACL_CLIENTINFO_REQ, cvn);
  // snprintf cuts by bytes and may leave half a UTF-8 character at the end, so the truncation has
  // to follow before the field is marked, logged and sent.
  snprintf(r->info, sizeof r->info, "HVN request sent: %s", text);
  (void)guihlp_utf8_truncate(r->info, sizeof r->info - 1);
  Qacl::set_present(r->present, QaclClientInfoRequest_t::BIT_info);
  // Logged before the send, because the text shown lives in the request.
  VCM_LOG(SPY_NORMAL, "'ClientInfo' request to CVN[%d] --> info=\"%s\"", cvn, r->info);
  send(r);
}

// "Synchronize CVN[%d] <text>", the request, then the ClientInfo with the same text.
void set_and_tell(int32_t cvn, void* request, const char* text) {
  // The ClientInfo goes out right behind the Set without waiting for its answer, so it reports
  // what was requested and not that the site accepted it. The text must not point into the
  // request, which is gone after the send.
  VCM_LOG(SPY_NORMAL, "Synchronize CVN[%d] %s", cvn, text);
  send(request);
  vcmSyncClientInfo(cvn, text);
}

// ---- the central values

// The site's connection entry; an all-zero one (not enabled, not provisioned) when none.
QcnfCvnConnect_t entry_of(int32_t cvn) {
  QcnfCvnConnect_t c{};
  // Exactly one entry must come back and it must be this site's own. Otherwise whatever was read
  // is replaced by zeros, so that callers never act on another site's flags, account or cloud id.
  if (qcnf_get_cvn_connect(&c, cvn, 1) != 1 || c.id != cvn) c = QcnfCvnConnect_t{};
  return c;
}

bool provisioned(const QcnfCvnConnect_t& c) {
  // Both bits are needed: an entry with provisioning set but not enabled gives false here, while
  // entry_provisioning gives true for it.
  constexpr uint32_t kBoth = QCNF_CVN_ENABLED | QCNF_CVN_PROVISIONING;
  return (c.flags & kBoth) == kBoth;
}

// The entry, read again, asks for provisioning (enabled or not).
bool entry_provisioning(int32_t cvn) { return entry_of(cvn).flags & QCNF_CVN_PROVISIONING; }

// ---- the checks every answer and event goes through first

bool active(int32_t cvn) { return vcm_cvn_ok(cvn) && vcmDB.cvnActive[cvn]; }

// Returns false in every case, so that a check can log and refuse in one return statement. The
// error code is shown only when it is present; an answer that was merely ignored shows errCode=0.
bool vcmLogRespError(const char* name, const QaclResponseCommon_t& r) {
  const bool failed = Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_errCode);
  VCM_LOG(SPY_MAJOR, "%s in CVN[%d] %s / errCode=%d info=\"%s\" bad=\"%s\"", name, r.cvn_id,
          failed ? "failed" : "ignored", failed ? static_cast<int>(r.errCode) : 0,
          Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_info) ? r.info : "",
          Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_bad) ? r.bad : "");
  return false;
}

// Returns false as vcmLogRespError does, so that it can end a chain of presence checks.
bool vcmLogMissingParam(int32_t cvn, const char* what) {
  VCM_LOG(SPY_MAJOR, "%s missing in event CVN[%d]", what, cvn);
  return false;
}

// An error code counts as a failure by its presence alone, whatever its value; the ignored field
// must be present and also set.
bool failed_or_ignored(const QaclResponseCommon_t& r) {
  return Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_errCode) ||
         (Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_ignored) && r.ignored);
}

// An answer of an active site that neither failed nor was ignored; else its line. The
// system update's steps are only for a site whose entry asks for provisioning.
bool answer_ok(const QaclResponseCommon_t& r, const char* name, bool provisioned_only = false) {
  VCM_LOG(SPY_FUNC, "%s(%p[%d])", name, static_cast<const void*>(&r), r.cvn_id);
  // The id is checked first, so a number outside 1..500 from an answer never indexes the state.
  // Provisioning is read from the entry as it is now, whereas event_ok uses the flag stored when
  // the site became active.
  if (!active(r.cvn_id) || (provisioned_only && !entry_provisioning(r.cvn_id))) {
    VCM_LOG(SPY_MINOR, "%s response received for inactive CVN[%d]", name, r.cvn_id);
    return false;
  }
  // Gives false after the line that names the error, so the caller sends nothing on the strength
  // of a failed answer.
  if (failed_or_ignored(r)) return vcmLogRespError(name, r);
  return true;
}

// The counterpart of answer_ok for events, without its test for a failed or ignored request.
// active() comes first here too, because it checks the id before cvnProvisioning is indexed with
// it.
bool event_ok(const QaclEventCommon_t& e, const char* name, bool provisioned_only = false) {
  VCM_LOG(SPY_FUNC, "%s(%p[%d])", name, static_cast<const void*>(&e), e.cvn_id);
  if (active(e.cvn_id) && (!provisioned_only || vcmDB.cvnProvisioning[e.cvn_id])) return true;
  VCM_LOG(SPY_MINOR, "%s received for inactive CVN[%d]", name, e.cvn_id);
  return false;
}

// The field's presence, else its missing-field line ("GetSARI: 'sari'").
template <class T>
bool has(const T& m, int bit, int32_t cvn, const char* what) {
  // Works on any structure with a presence field, nested ones included. The line is written only
  // when the bit is missing, and the result is then false, so a chain of calls joined with && logs
  // just the first missing field.
  return Qacl::is_present(m.present, bit) || vcmLogMissingParam(cvn, what);
}

// ---- DevAutoCreate: always off at the site, whatever the central setting says

void vcmSyncDevAutoCreate(int32_t siteEnable, int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(enable='%s',CVN=%d)", __func__, siteEnable ? "TRUE" : "FALSE", cvn);
  // A report of "off" ends here. An event that reports the value after a successful Set therefore
  // causes no further request.
  if (!siteEnable) return;
  auto* r = new_request<QaclSetDevAutoCreateRequest_t>(QACL_SETDEVAUTOCREATE_REQ, cvn);
  // The zero is the wanted value, and the presence bit below is what marks it as given on purpose.
  r->enable = 0;
  Qacl::set_present(r->present, QaclSetDevAutoCreateRequest_t::BIT_enable);
  set_and_tell(cvn, r, "'enable' of 'DevAutoCreate' --> disable");
}

// Serves the Get answer and the configuration event alike; both types need BIT_enable, enable and
// the common head.
template <class T>
void dev_auto_create(const T& m, const char* what) {
  if (has(m, T::BIT_enable, m.common.cvn_id, what)) vcmSyncDevAutoCreate(m.enable, m.common.cvn_id);
}

// ---- FACPrefix: the central FAC number

constexpr const char* kUnknownPrefix = "??? unknown ???";  // never equals a FAC number

// The central number is read on each call, so a changed one is used at once. The central value
// wins over any other prefix at the site, unlike the SARI, which is only filled in where it is
// empty.
void vcmSyncFACPrefix(const char* sitePrefix, int32_t cvn) {
  char fac[QCNF_FAC_SIZE] = "";
  (void)qcnf_get_fac_number(fac);
  VCM_LOG(SPY_FUNC, "%s(prefix='%s', CVN=%d --> configured prefix='%s')", __func__, sitePrefix, cvn,
          fac);
  // Equal texts end the exchange; without this test each event that follows a Set would cause the
  // next Set.
  if (strcmp(sitePrefix, fac) == 0) return;
  char text[100];
  snprintf(text, sizeof text, "'FACPrefix' --> '%s'", fac);
  auto* r = new_request<QaclSetFACPrefixRequest_t>(QACL_SETFACPREFIX_REQ, cvn);
  snprintf(r->prefix, sizeof r->prefix, "%s", fac);
  Qacl::set_present(r->present, QaclSetFACPrefixRequest_t::BIT_prefix);
  set_and_tell(cvn, r, text);
}

// Shared by the Get answer and the event, so a prefix changed at the site itself is set back to
// the central one in the same way.
template <class T>
void fac_prefix(const T& m, const char* what) {
  if (has(m, T::BIT_prefix, m.common.cvn_id, what)) vcmSyncFACPrefix(m.prefix, m.common.cvn_id);
}

// ---- SARI: the central one, only for a site that has none

void vcmSyncSARI(const char* siteSari, int32_t cvn) {
  // Only the hexadecimal text is asked for; the other output is passed as null.
  char sari[QCNF_SARI_HEX_SIZE] = "";
  (void)qcnf_get_sari(nullptr, sari);
  VCM_LOG(SPY_FUNC, "%s(sari='%s', CVN=%d --> configured sari='%s')", __func__, siteSari, cvn,
          sari);
  if (siteSari[0] != '\0') return;  // a site keeps any SARI it has
  char text[100];
  snprintf(text, sizeof text, "'SARI' --> '%s'", sari);
  auto* r = new_request<QaclSetSARIRequest_t>(QACL_SETSARI_REQ, cvn);
  snprintf(r->sari, sizeof r->sari, "%s", sari);
  Qacl::set_present(r->present, QaclSetSARIRequest_t::BIT_sari);
  set_and_tell(cvn, r, text);
}

// Zero stands for "no port given" and becomes 443, the standard HTTPS port. The wanted URL and the
// test for a URL of this HVN both take the port from here, so they always agree.
int32_t https_port() {
  const int32_t p = vcmDB.httpsPort.load();
  return p == 0 ? 443 : p;
}

// HVN_OWN_ADDRESS, else the host's first non-loopback IPv4 address.
void compute_address() {
  // The string must outlive the pointer taken from it on the next line, which is why it is a named
  // variable and not a temporary.
  const std::string given = kOwnAddress.value();
  const char* own = given.empty() ? common_get_own_addr_str() : given.c_str();
  if (own[0] != '\0') {
    // A text address is taken as it stands; the numeric address below is only the last resort.
    snprintf(vcmDB.hvnAddress, sizeof vcmDB.hvnAddress, "%s", own);
    return;
  }
  // Room for the longest dotted address, 15 characters, and its NUL.
  char text[16];
  snprintf(vcmDB.hvnAddress, sizeof vcmDB.hvnAddress, "%s",
           common_inet_ntoa(common_get_own_addr(), text));
}

// ---- ConfigURL: provisioned sites load their configuration from this HVN

const char* protocol_text(QaclTransferProtocolType_t p) {
  static const char* const kNames[] = {"ftp", "ftps", "http", "https", "tftp", "sftp"};
  const int v = static_cast<int>(p);
  return v >= 1 && v <= 6 ? kNames[v - 1] : "???";
}

// The length must fit exactly and the run of hexadecimal digits must cover it all. In
// "00A1b2C3d4G5" the run ends after 10 of 12 characters, so the id is refused and never becomes
// part of the URL's path.
bool cloud_id_ok(const char* id) {
  return strlen(id) == QCNF_CVN_CLOUD_ID_CHARS &&
         strspn(id, "0123456789abcdefABCDEF") == QCNF_CVN_CLOUD_ID_CHARS;
}

void vcmSyncDisableConfigURL(int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(CVN=%d)", __func__, cvn);
  static const char kText[] = "'ConfigURL' --> enable=FALSE";
  // The request starts zero-filled, so marking 'enable' as present is enough to send it as off.
  // The other URL fields are left unmarked.
  auto* r = new_request<QaclSetConfigURLRequest_t>(QACL_SETCONFIGURL_REQ, cvn);
  Qacl::set_present(r->present, QaclSetConfigURLRequest_t::BIT_url);
  Qacl::set_present(r->url.present, QaclURLType_t::BIT_enable);
  // From here on the handlers for credentials, system update and update action do nothing for this
  // site until the flag is set again.
  vcmDB.cvnConfigUrlEnabled[cvn] = 0;
  set_and_tell(cvn, r, kText);
}

// The switch-off rule of a site not provisioned: a ConfigURL that points at this HVN.
void switch_off_if_ours(const QaclURLType_t& site, int32_t cvn) {
  // All four must match before the URL counts as this HVN's: switched on, HTTPS, the same port and
  // the same host text. A URL that leads elsewhere is left alone. The comparison uses
  // vcmDB.hvnAddress, so compute_address must have filled it.
  if (site.enable && site.protocol == QaclTransferProtocolType_t::HTTPS &&
      site.port == https_port() && strcmp(site.host, vcmDB.hvnAddress) == 0)
    vcmSyncDisableConfigURL(cvn);
}

// One field compared: the new value first, the site's second.
struct UrlNumber {
  // The pointer to member lets one loop reach each numeric field of any URL, whether to compare it
  // or to mark it.
  const char* line;
  int bit;
  int32_t QaclURLType_t::*field;
};
// Used twice: provisioning_url marks these fields as present and url_differs compares them. A row
// added here takes part in both, and its value must then be set in provisioning_url. Each text is
// used as a format and must take two integers.
const UrlNumber kUrlNumbers[] = {
    {"enable                = %d/%d", QaclURLType_t::BIT_enable, &QaclURLType_t::enable},
    {"port                  = %d/%d", QaclURLType_t::BIT_port, &QaclURLType_t::port},
    {"validateCerts         = %d/%d", QaclURLType_t::BIT_validateCerts,
     &QaclURLType_t::validateCerts},
    {"validateExpires       = %d/%d", QaclURLType_t::BIT_validateExpires,
     &QaclURLType_t::validateExpires},
    {"validateHostName      = %d/%d", QaclURLType_t::BIT_validateHostName,
     &QaclURLType_t::validateHostName},
    {"allowNonConfTrustCerts= %d/%d", QaclURLType_t::BIT_allowNonConfTrustCerts,
     &QaclURLType_t::allowNonConfTrustCerts},
    {"importCerts           = %d/%d", QaclURLType_t::BIT_importCerts, &QaclURLType_t::importCerts},
};

// The provisioning URL of a site from its entry; false (after a line) without a usable
// cloud id.
bool provisioning_url(const QcnfCvnConnect_t& c, QaclURLType_t& u) {
  // The id becomes part of the path below, so a malformed one stops the URL altogether; the caller
  // then frees the request.
  if (!cloud_id_ok(c.cloudid)) {
    VCM_LOG(SPY_MINOR, "CVN[%d] cloud id '%s' is not 12 hexadecimal digits: no 'ConfigURL' sent",
            c.id, c.cloudid);
    return false;
  }
  u.enable = 1;
  u.protocol = QaclTransferProtocolType_t::HTTPS;
  // The address must have been computed by now; vcmSyncConfigURL does so before it calls this.
  snprintf(u.host, sizeof u.host, "%s", vcmDB.hvnAddress);
  u.port = https_port();
  snprintf(u.path, sizeof u.path, "/cfg/Cloud-ID-%s", c.cloudid);
  u.sslMethod = static_cast<QaclSSLMethodType_t>(c.sslmethod);
  u.privateKeyPassword[0] = '\0';
  // Each masked flag is reduced to exactly 1 or 0. url_differs compares numbers, so a raw mask of,
  // say, 4 would look different from a site's 1 each time and lead to endless Set requests.
  u.validateCerts = (c.sslflags & QCNF_SSL_VALIDATE_CERTS) ? 1 : 0;
  u.validateExpires = (c.sslflags & QCNF_SSL_VALIDATE_EXPIRES) ? 1 : 0;
  u.validateHostName = (c.sslflags & QCNF_SSL_VALIDATE_HOST_NAME) ? 1 : 0;
  u.allowNonConfTrustCerts = (c.sslflags & QCNF_SSL_ALLOW_UNCONFIGURED_TRUSTED) ? 1 : 0;
  u.importCerts = (c.sslflags & QCNF_SSL_IMPORT_CERTS) ? 1 : 0;
  // The numeric fields get their bits from the shared table, the remaining ones from the list
  // below; together they mark each field filled above.
  for (const UrlNumber& n : kUrlNumbers) Qacl::set_present(u.present, n.bit);
  for (int bit : {QaclURLType_t::BIT_protocol, QaclURLType_t::BIT_host, QaclURLType_t::BIT_path,
                  QaclURLType_t::BIT_sslMethod, QaclURLType_t::BIT_privateKeyPassword})
    Qacl::set_present(u.present, bit);
  return true;
}

// Whether the site's URL differs from the wanted one, each difference logged.
bool url_differs(const QaclURLType_t& want, const QaclURLType_t& site) {
  // The search does not stop at the first difference, so that the log shows all of them.
  bool differs = false;
  // Decides only about the log lines; the comparison itself gives the same result at every log
  // level.
  const bool show = spy_enabled(vcmLogKey, SPY_NORMAL);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  for (const UrlNumber& n : kUrlNumbers) {
    // With a wanted port of 443 and 8443 at the site, the line ends in "443/8443".
    if (want.*n.field == site.*n.field) continue;
    differs = true;
    if (show) spy_log(vcmLogKey, SPY_NORMAL, n.line, want.*n.field, site.*n.field);
  }
#pragma GCC diagnostic pop
  // The protocol and the SSL method have enumeration types, which the int32_t member pointers of
  // the table cannot reach, so they are compared as integers here.
  auto number = [&](const char* name, int a, int b) {
    if (a == b) return;
    differs = true;
    if (show) spy_log(vcmLogKey, SPY_NORMAL, "%s= %d/%d", name, a, b);
  };
  number("protocol              ", static_cast<int>(want.protocol),
         static_cast<int>(site.protocol));
  number("sslMethod             ", static_cast<int>(want.sslMethod),
         static_cast<int>(site.sslMethod));
  auto text = [&](const char* name, const char* a, const char* b) {
    if (strcmp(a, b) == 0) return;
    differs = true;
    if (show) spy_log(vcmLogKey, SPY_NORMAL, "%s= '%s'/'%s'", name, a, b);
  };
  text("host                  ", want.host, site.host);
  text("path                  ", want.path, site.path);
  // Kept apart from the other texts so that neither password gets into the log.
  if (strcmp(want.privateKeyPassword, site.privateKeyPassword) != 0) {
    differs = true;
    if (show) spy_log(vcmLogKey, SPY_NORMAL, "privateKeyPassword differs");
  }
  return differs;
}

// Settles the site's URL. A site that is not provisioned only has a URL of this HVN switched off
// and goes no further; a provisioned one gets the wanted URL if its own differs and is then asked
// for its credentials in either case.
void vcmSyncConfigURL(const QaclURLType_t& site, int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(CVN=%d, enable=%s, URL=%s://%s:%d%s)", __func__, cvn,
          site.enable ? "TRUE" : "FALSE", protocol_text(site.protocol), site.host, site.port,
          site.path);
  const QcnfCvnConnect_t c = entry_of(cvn);
  // Comes before the branch, because both the switch-off rule and the wanted URL use the address.
  compute_address();
  VCM_LOG(SPY_FUNC, "in %s(CVN=%d, addr:%s)", __func__, cvn, vcmDB.hvnAddress);
  // Taken from the entry as it is now, replacing the first value from vcmHdlCVNSetting. The
  // credentials, system update and update action steps depend on it.
  vcmDB.cvnConfigUrlEnabled[cvn] = provisioned(c) ? 1 : 0;
  if (!vcmDB.cvnConfigUrlEnabled[cvn]) return switch_off_if_ours(site, cvn);
  // The wanted URL is built directly in the request, so the request exists before it is known
  // whether one is needed.
  auto* r = new_request<QaclSetConfigURLRequest_t>(QACL_SETCONFIGURL_REQ, cvn);
  Qacl::set_present(r->present, QaclSetConfigURLRequest_t::BIT_url);
  // An unusable cloud id ends the test before any comparison. In both cases the request is still
  // owned here and has to be freed.
  if (!provisioning_url(c, r->url) || !url_differs(r->url, site)) {
    dossFreeSignal(r);
  } else {
    if (!r->url.validateCerts)
      VCM_LOG(SPY_MINOR, "CVN[%d] gets its provisioning URL with 'validateCerts' off", cvn);
    char text[700];
    // The text is copied out of the request first, because set_and_tell still needs it for the
    // ClientInfo after the request is gone.
    snprintf(text, sizeof text, "'ConfigURL' --> https://%s:%d%s", r->url.host, r->url.port,
             r->url.path);
    set_and_tell(cvn, r, text);
  }
  // Asked even when no Set went out, since the answer is also what leads to the update action.
  send_get<QaclGetSystemCredentialsRequest_t>(QACL_GETSYSTEMCREDENTIALS_REQ, "GetSystemCredentials",
                                              cvn);
}

// ---- system credentials: those of the site's entry

// 0 when a Set went out, 1 when none was needed or allowed.
int vcmSyncSystemCredentials(bool hasUser, const char* user, bool hasPassword, const char* pw,
                             int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(isUser=%d, user='%s', isPw=%d, pw='******',%d)", __func__, hasUser, user,
          hasPassword, cvn);
  const QcnfCvnConnect_t c = entry_of(cvn);
  // A site whose configuration does not come from this HVN keeps its own credentials.
  if (!vcmDB.cvnConfigUrlEnabled[cvn]) return 1;
  // A field that was not reported never counts as a difference. An event that carries only an
  // unchanged user name therefore returns 1 without a request.
  if (!(hasUser && strcmp(user, c.user) != 0) && !(hasPassword && strcmp(pw, c.password) != 0))
    return 1;
  if (!vcmDB.tls.load()) {
    // The password would cross the network in the clear.
    spy_log(vcmLogKey, SPY_MINOR | SPY_FLAG_EVENTLOG,
            "CVN[%d] 'SystemCredentials' differ but are not sent: the site link is not encrypted",
            cvn);
    // The caller cannot tell this from "nothing to do"; after a Get answer the update action
    // follows here too.
    return 1;
  }
  // User name and password are sent together even when only one of them differs.
  auto* r = new_request<QaclSetSystemCredentialsRequest_t>(QACL_SETSYSTEMCREDENTIALS_REQ, cvn);
  snprintf(r->username, sizeof r->username, "%s", c.user);
  snprintf(r->password, sizeof r->password, "%s", c.password);
  Qacl::set_present(r->present, QaclSetSystemCredentialsRequest_t::BIT_username);
  Qacl::set_present(r->present, QaclSetSystemCredentialsRequest_t::BIT_password);
  // This text reaches both the log and the site's administrators, so the password appears only as
  // asterisks.
  char text[200];
  snprintf(text, sizeof text, "'SystemCredentials' --> username='%s' password='******'", c.user);
  set_and_tell(cvn, r, text);
  return 0;
}

// ---- update action: at most one per site in the vcm_trigger_gap time

void vcmSyncTriggerSystemUpdateAction(int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(%d)", __func__, cvn);
  const QcnfCvnConnect_t c = entry_of(cvn);
  // The steady clock does not jump when the system time is set, so the gap cannot be shortened or
  // stretched by that.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t gap = kTriggerGap.ms();
  const int64_t last = vcmDB.cvnLastTriggerMs[cvn];
  // Zero in the last time means that no action was sent yet, so the first one is not held back.
  // With a gap of 5000 ms and the last action at 100000, a call at 103000 returns and one at
  // 105000 goes on.
  if (!vcmDB.cvnConfigUrlEnabled[cvn] || !provisioned(c) || (last != 0 && now - last < gap)) return;
  static const char kText[] = "'TriggerSystemUpdateAction' --> to sync the provisioning data files";
  auto* r =
      new_request<QaclTriggerSystemUpdateActionRequest_t>(QACL_TRIGGERSYSTEMUPDATEACTION_REQ, cvn);
  r->action = QaclSystemUpdateActionType_t::startUpdate;
  Qacl::set_present(r->present, QaclTriggerSystemUpdateActionRequest_t::BIT_action);
  set_and_tell(cvn, r, kText);
  // Zero is reserved for "none", so a clock reading of 0 is stored as 1. The time counts from the
  // request, whether or not the site later reports a failure.
  vcmDB.cvnLastTriggerMs[cvn] = now == 0 ? 1 : now;
}

// ---- system update and its triggers: provisioned sites fetch their files from this HVN

const char* trigger_name(QaclSystemUpdateTriggerType_t t) {
  static const char* const kNames[] = {"manual", "restart", "SIP notofy", "scheduled update"};
  const int v = static_cast<int>(t);
  return v >= 0 && v <= 3 ? kNames[v] : "????";
}

// The type has to be marked as present, since one request reads one trigger. The handler of the
// answer needs the type back in the message and logs it as missing otherwise.
void vcmSendGetSystemUpdateTrigger(QaclSystemUpdateTriggerType_t type, int32_t cvn) {
  auto* r = new_request<QaclGetSystemUpdateTriggerRequest_t>(QACL_GETSYSTEMUPDATETRIGGER_REQ, cvn);
  r->triggerType = type;
  Qacl::set_present(r->present, QaclGetSystemUpdateTriggerRequest_t::BIT_triggerType);
  send(r);
  VCM_LOG(SPY_NORMAL, "Send 'GetSystemUpdateTrigger (%s)' to CVN[%d]", trigger_name(type), cvn);
}

// known: bit 0 onRestart reported, bit 1 timedUpdate reported.
void vcmSyncSystemUpdate(int32_t onRestart, int32_t timedUpdate, unsigned known, bool pcPlatform,
                         int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(%d)", __func__, cvn);
  // Returning here also leaves out the request at the end, so the chain to the restart trigger and
  // the SARI stops for such a site.
  if (!vcmDB.cvnConfigUrlEnabled[cvn]) return;
  // Update on restart is not for PC platforms.
  const bool restart = !pcPlatform && (known & 1) && !onRestart;
  // A value that was not reported never leads to a Set. With known=2 and timedUpdate=0, timed is
  // true and restart false, so only timedUpdate is sent.
  const bool timed = (known & 2) && !timedUpdate;
  if (restart || timed) {
    VCM_LOG(SPY_NORMAL, "Synchronize CVN[%d] 'SystemUpdate'", cvn);
    auto* r = new_request<QaclSetSystemUpdateRequest_t>(QACL_SETSYSTEMUPDATE_REQ, cvn);
    using T = QaclSetSystemUpdateRequest_t;
    // Only the settings to be switched on are filled and marked; the other one is not mentioned to
    // the site.
    if (restart) {
      r->onRestart = 1;
      Qacl::set_present(r->present, T::BIT_onRestart);
    }
    if (timed) {
      r->timedUpdate = 1;
      Qacl::set_present(r->present, T::BIT_timedUpdate);
    }
    // Built from the same two conditions as the request, so the administrators read about exactly
    // what was sent.
    char text[200];
    snprintf(text, sizeof text, "System Update:%s%s",
             restart ? "  'Update on restart' --> activated" : "",
             timed ? "  'Timed-controlled update' --> activated" : "");
    VCM_LOG(SPY_NORMAL, "Send 'SetSystemUpdate' to CVN[%d]", cvn);
    send(r);
    vcmSyncClientInfo(cvn, text);
  }
  // Asked whether or not a Set went out: the answer to this request is what causes the SARI of a
  // provisioned site to be read.
  vcmSendGetSystemUpdateTrigger(QaclSystemUpdateTriggerType_t::Restart, cvn);
}

// Every trigger fetches the site's configuration, its own file being optional.
void vcmSyncSystemUpdateTrigger(QaclSystemUpdateTriggerType_t type, int32_t cfgUpdate,
                                QaclUpdateFileModeType_t cvnCfg, unsigned known, int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(%s,%d)", __func__, trigger_name(type), cvn);
  // Either deviation is enough, and the Set then carries both values: cfgUpdate=1 with a file mode
  // other than Optional sends a request, cfgUpdate=1 with Optional sends none. No ClientInfo
  // accompanies this Set.
  if (known != 0 && (!cfgUpdate || cvnCfg != QaclUpdateFileModeType_t::Optional)) {
    VCM_LOG(SPY_NORMAL, "Synchronize CVN[%d] 'SystemUpdateTrigger' %s", cvn, trigger_name(type));
    auto* r =
        new_request<QaclSetSystemUpdateTriggerRequest_t>(QACL_SETSYSTEMUPDATETRIGGER_REQ, cvn);
    using T = QaclSetSystemUpdateTriggerRequest_t;
    r->triggerType = type;
    r->cfgUpdate = 1;
    r->files.cvnCfg = QaclUpdateFileModeType_t::Optional;
    for (int bit : {T::BIT_triggerType, T::BIT_cfgUpdate, T::BIT_files})
      Qacl::set_present(r->present, bit);
    // Presence is marked on two levels: the outer bit says that the file list is there, this one
    // says which entry in it counts.
    Qacl::set_present(r->files.present, QaclSystemUpdateFilesType_t::BIT_cvnCfg);
    send(r);
    VCM_LOG(SPY_NORMAL, "Send 'SetSystemUpdateTrigger (%s)' to CVN[%d]", trigger_name(type), cvn);
  }
  // A provisioned site's SARI is read only after its restart trigger.
  if (type == QaclSystemUpdateTriggerType_t::Restart)
    send_get<QaclGetSARIRequest_t>(QACL_GETSARI_REQ, "GetSARI", cvn);
}

// ---- DECT subscription mode: the central one, sent at once to a site that becomes active

const char* central_mode_label(int32_t mode) {
  // Every value other than off and active is named WILDCARD, in step with the request built by
  // vcmSyncDECTSubscriptionMode.
  return mode == QCNF_SUBSCRIPTION_OFF      ? "OFF"
         : mode == QCNF_SUBSCRIPTION_ACTIVE ? "ON"
                                            : "WILDCARD";
}

// Sends without comparing, so the caller decides whether a request is needed. Modes are translated
// by name, because the central and the site's enumeration are separate types.
void vcmSyncDECTSubscriptionMode(int32_t cvn, int32_t centralMode) {
  VCM_LOG(SPY_FUNC, "%s(%d,%s)", __func__, cvn, central_mode_label(centralMode));
  using T = QaclSetDECTSubscriptionModeRequest_t;
  auto* r = new_request<T>(QACL_SETDECTSUBSCRIPTIONMODE_REQ, cvn);
  const char* timeout = "";
  if (centralMode == QCNF_SUBSCRIPTION_OFF) {
    r->mode = QaclDECTSubscriptionModeType_t::Off;
  } else if (centralMode == QCNF_SUBSCRIPTION_ACTIVE) {
    r->mode = QaclDECTSubscriptionModeType_t::Configured;
  } else {
    r->mode = QaclDECTSubscriptionModeType_t::Wildcard;
    r->timeout = 60;  // minutes
    // The timeout is marked for wildcard alone; the other two modes are sent without one.
    Qacl::set_present(r->present, T::BIT_timeout);
    timeout = "(timeout=60 minutes) ";
  }
  Qacl::set_present(r->present, T::BIT_mode);
  char text[100];
  snprintf(text, sizeof text, "'DECTSubscriptionMode' --> %s %s", central_mode_label(centralMode),
           timeout);
  set_and_tell(cvn, r, text);
}

// The central mode is sent when the site's does not match it.
void vcmHdlDECTSubsriptionMode(int32_t cvn, QaclDECTSubscriptionModeType_t siteMode) {
  // The two name tables below differ in order: value 1 is WILDCARD at the site but SUBSCRIPTION in
  // the central setting. This is why the modes are matched in pairs and never by number.
  const int32_t central = qcnf_get_hvn_subscription_state();
  static const char* const kSite[] = {"OFF", "WILDCARD", "SUBSCRIPTION"};
  static const char* const kCentral[] = {"OFF", "SUBSCRIPTION", "WILDCARD"};
  const int site = static_cast<int>(siteMode);
  VCM_LOG(SPY_FUNC, "%s(%d,'%s') / qcnfSubsrMode='%s'", __func__, cvn,
          site >= 0 && site <= 2 ? kSite[site] : "???",
          central >= 0 && central <= 2 ? kCentral[central] : "???");
  using M = QaclDECTSubscriptionModeType_t;
  const bool match = (central == QCNF_SUBSCRIPTION_OFF && siteMode == M::Off) ||
                     (central == QCNF_SUBSCRIPTION_ACTIVE && siteMode == M::Configured) ||
                     (central == QCNF_SUBSCRIPTION_WILDCARD && siteMode == M::Wildcard);
  // A central value outside the three modes sends nothing. Without this test
  // vcmSyncDECTSubscriptionMode would turn it into a wildcard and open the site.
  if (!match && central >= QCNF_SUBSCRIPTION_OFF && central <= QCNF_SUBSCRIPTION_WILDCARD)
    vcmSyncDECTSubscriptionMode(cvn, central);
}

// Used by the Get answer and by the event, so a site that leaves the central mode by itself is
// sent that mode again.
template <class T>
void subscription_mode(const T& m, const char* what) {
  if (has(m, T::BIT_mode, m.common.cvn_id, what))
    vcmHdlDECTSubsriptionMode(m.common.cvn_id, m.mode);
}

// The fields of a GetConfigURL answer in the order they are required.
struct NamedBit {
  // Pairs a presence bit with the name shown when it is missing. The order of a table matters,
  // because the check stops at the first gap.
  int bit;
  const char* name;
};
const NamedBit kUrlFields[] = {
    {QaclURLType_t::BIT_enable, "enable"},
    {QaclURLType_t::BIT_protocol, "protocol"},
    {QaclURLType_t::BIT_host, "host"},
    {QaclURLType_t::BIT_port, "port"},
    {QaclURLType_t::BIT_path, "path"},
    {QaclURLType_t::BIT_sslMethod, "sslMethod"},
    {QaclURLType_t::BIT_validateCerts, "validateCerts"},
    {QaclURLType_t::BIT_validateExpires, "validateExpires"},
    {QaclURLType_t::BIT_validateHostName, "validateHostName"},
    {QaclURLType_t::BIT_privateKeyPassword, "privateKeyPassword"},
    {QaclURLType_t::BIT_allowNonConfTrustCerts, "allowNonConfTrustCerts"},
    {QaclURLType_t::BIT_importCerts, "importCerts"},
    {QaclURLType_t::BIT_nTrustedCertificates, "nTrustedCertificates"},
    {QaclURLType_t::BIT_nLocalCertificates, "nLocalCertificates"},
    {QaclURLType_t::BIT_nPrivateKeys, "nPrivateKeys"},
};
// An event is accepted with fewer fields than a Get answer. The first four are what
// switch_off_if_ours looks at.
const NamedBit kEventUrlFields[] = {
    {QaclURLType_t::BIT_enable, "url.enable"}, {QaclURLType_t::BIT_protocol, "url.protocol"},
    {QaclURLType_t::BIT_port, "url.port"},     {QaclURLType_t::BIT_host, "url.host"},
    {QaclURLType_t::BIT_path, "url.path"},
};

// The array is taken by reference, so its length comes along and tables of different size can be
// passed.
template <class T, size_t N>
bool url_complete(const T& m, const NamedBit (&fields)[N], const char* msg) {
  char what[80];
  snprintf(what, sizeof what, "%s: 'url'", msg);
  // The outer bit comes first: the bits inside the URL mean something only when the URL itself was
  // sent.
  if (!has(m, T::BIT_url, m.common.cvn_id, what)) return false;
  for (const NamedBit& f : fields) {
    if (Qacl::is_present(m.url.present, f.bit)) continue;
    snprintf(what, sizeof what, "%s: '%s'", msg, f.name);
    // Ends with false at the first missing field; the ones after it are not reported.
    return vcmLogMissingParam(m.common.cvn_id, what);
  }
  return true;
}

// ---- handlers

void vcmHdlGetPARKResp(const QaclGetPARKResponse_t& m) {
  const int32_t cvn = m.common.cvn_id;
  VCM_LOG(SPY_FUNC, "%s(%p[%d])", __func__, static_cast<const void*>(&m), cvn);
  // Checked by hand and not with answer_ok, which would also refuse a failed answer and so break
  // the chain.
  if (!active(cvn)) {
    VCM_LOG(SPY_MINOR, "GetPARK response received for inactive CVN[%d]", cvn);
    return;
  }
  // The answer only shows that the site answers: the chain goes on after a failure too.
  if (failed_or_ignored(m.common))
    (void)vcmLogRespError("GetPARKResp", m.common);
  else
    (void)has(m, QaclGetPARKResponse_t::BIT_cloudId, cvn, "GetPARK: 'cloudId'");
  // The requests below go out one after another without waiting; each answer comes back to VCM's
  // queue and is taken by its own handler. This one leads on to the credentials and from there to
  // the update action.
  send_get<QaclGetConfigURLRequest_t>(QACL_GETCONFIGURL_REQ, "GetConfigURL", cvn);
  send_get<QaclGetDevAutoCreateRequest_t>(QACL_GETDEVAUTOCREATE_REQ, "GetDevAutoCreate", cvn);
  send_get<QaclGetFACPrefixRequest_t>(QACL_GETFACPREFIX_REQ, "GetFACPrefix", cvn);
  send_get<QaclGetHealthStateRequest_t>(QACL_GETHEALTHSTATE_REQ, "GetHealthState", cvn);
  send_get<QaclGetDECTSubscriptionModeRequest_t>(QACL_GETDECTSUBSCRIPTIONMODE_REQ,
                                                 "GetDECTSubscriptionMode", cvn);
  // A provisioned site reads its SARI after its restart trigger, the others at once.
  if (!entry_provisioning(cvn))
    return send_get<QaclGetSARIRequest_t>(QACL_GETSARI_REQ, "GetSARI", cvn);
  // Reached only by sites with provisioning in their entry; the others have returned above.
  send_get<QaclGetSystemUpdateRequest_t>(QACL_GETSYSTEMUPDATE_REQ, "GetSystemUpdate", cvn);
  using Type = QaclSystemUpdateTriggerType_t;
  // The restart trigger is left out on purpose: vcmSyncSystemUpdate asks for it after the
  // GetSystemUpdate answer, and its answer in turn asks for the SARI.
  for (Type t : {Type::Manual, Type::SipNotify, Type::ScheduledUpdate})
    vcmSendGetSystemUpdateTrigger(t, cvn);
}

void vcmHdlGetDevAutoCreateResp(const QaclGetDevAutoCreateResponse_t& m) {
  if (answer_ok(m.common, "GetDevAutoCreate")) dev_auto_create(m, "GetDevAutoCreate: 'enable'");
}
// Sent by the site when its setting changes, so a DevAutoCreate switched on there later is
// switched off again without a new Get.
void vcmHdlEvtDevAutoCreateCnf(const QaclDevAutoCreateCnfEvent_t& m) {
  if (event_ok(m.common, "EventDevAutoCreateCnf"))
    dev_auto_create(m, "EventDevAutoCreateCnf: 'enable'");
}
void vcmHdlGetFACPrefixResp(const QaclGetFACPrefixResponse_t& m) {
  if (answer_ok(m.common, "GetFACPrefix")) fac_prefix(m, "GetFACPrefix: 'prefix'");
}
void vcmHdlEvtFACPrefixCnf(const QaclFACPrefixCnfEvent_t& m) {
  if (event_ok(m.common, "EventFACPrefixCnf")) fac_prefix(m, "EventFACPrefixCnf: 'prefix'");
}
// A missing field and an empty one differ: without 'sari' in the answer only a line is written,
// while an empty text means that the site has none and gets the central one.
void vcmHdlGetSARIResp(const QaclGetSARIResponse_t& m) {
  if (!answer_ok(m.common, "GetSARI")) return;
  if (has(m, QaclGetSARIResponse_t::BIT_sari, m.common.cvn_id, "GetSARI: 'sari'"))
    vcmSyncSARI(m.sari, m.common.cvn_id);
}

// The answer to the URL request of a site disabled while connected: a URL that points here
// is switched off, so that the site stops loading its configuration from this HVN.
bool disabled_site_url(const QaclGetConfigURLResponse_t& m) {
  const int32_t cvn = m.common.cvn_id;
  // The id is checked before it is used as an index. False hands the answer to the normal path,
  // which is the case for active sites and for those without the mark.
  if (!vcm_cvn_ok(cvn) || vcmDB.cvnActive[cvn] || !vcmDB.cvnUrlCheck[cvn]) return false;
  // Cleared before anything else, so one mark covers one answer, even a failed one.
  vcmDB.cvnUrlCheck[cvn] = 0;
  VCM_LOG(SPY_FUNC, "%s(%d)", __func__, cvn);
  if (failed_or_ignored(m.common)) {
    (void)vcmLogRespError("GetConfigURL", m.common);
  } else if (url_complete(m, kUrlFields, "GetConfigURL")) {
    // The switch-off rule compares with the stored address, which therefore has to be current.
    compute_address();
    switch_off_if_ours(m.url, cvn);
  }
  // True also after a failure or an incomplete URL: the answer is dealt with, and the normal path
  // would only report it as coming from an inactive site.
  return true;
}

void vcmHdlGetConfigURLResp(const QaclGetConfigURLResponse_t& m) {
  // The disabled site's case has to come first, because answer_ok refuses every answer of an
  // inactive site.
  if (disabled_site_url(m) || !answer_ok(m.common, "GetConfigURL")) return;
  if (url_complete(m, kUrlFields, "GetConfigURL")) vcmSyncConfigURL(m.url, m.common.cvn_id);
}

void vcmHdlEvtConfigURLCnf(const QaclConfigURLCnfEvent_t& m) {
  if (!event_ok(m.common, "EventConfigURLCnf")) return;
  if (!url_complete(m, kEventUrlFields, "EventConfigURLCnf")) return;
  // Here the stored flag decides. Only the provisioned branch compares the whole URL and goes on
  // to ask for the credentials.
  if (vcmDB.cvnProvisioning[m.common.cvn_id])
    vcmSyncConfigURL(m.url, m.common.cvn_id);
  else
    switch_off_if_ours(m.url, m.common.cvn_id);
}

// Passes on which fields were present instead of insisting on both, since an event may carry just
// one of them.
template <class T>
int credentials(const T& m) {
  return vcmSyncSystemCredentials(Qacl::is_present(m.present, T::BIT_username), m.username,
                                  Qacl::is_present(m.present, T::BIT_password), m.password,
                                  m.common.cvn_id);
}

void vcmHdlGetSystemCredentialsResp(const QaclGetSystemCredentialsResponse_t& m) {
  if (!answer_ok(m.common, "GetSystemCredentials")) return;
  using T = QaclGetSystemCredentialsResponse_t;
  const int32_t cvn = m.common.cvn_id;
  // A Get answer has to carry both fields, or neither credentials nor update action follow.
  if (!has(m, T::BIT_username, cvn, "GetSystemCredentials: 'username'") ||
      !has(m, T::BIT_password, cvn, "GetSystemCredentials: 'password'"))
    return;
  // A result of 1 means that no Set went out, so the site can be told to fetch its files now.
  // After a Set (0) this handler triggers nothing.
  if (credentials(m) == 1) vcmSyncTriggerSystemUpdateAction(cvn);
}

// The result is dropped, so an event may lead to a Set of the credentials but never to an update
// action.
void vcmHdlEvtSystemCredentialsCnf(const QaclSystemCredentialsCnfEvent_t& m) {
  if (event_ok(m.common, "EventSystemCredentialsCnf")) (void)credentials(m);
}

void vcmHdlGetSystemUpdateResp(const QaclGetSystemUpdateResponse_t& m) {
  if (!answer_ok(m.common, "GetSystemUpdate")) return;
  using T = QaclGetSystemUpdateResponse_t;
  const int32_t cvn = m.common.cvn_id;
  // Both fields are required, so the known mask passed below is 3, bits 0 and 1.
  if (has(m, T::BIT_onRestart, cvn, "GetSystemUpdate: 'onRestart'") &&
      has(m, T::BIT_timedUpdate, cvn, "GetSystemUpdate: 'timedUpdate'"))
    vcmSyncSystemUpdate(m.onRestart, m.timedUpdate, 3, vcmDB.cvnPcPlatform[cvn], cvn);
}

void vcmHdlEvtSystemUpdate(const QaclSystemUpdateCnfEvent_t& m) {
  if (!event_ok(m.common, "EventSystemUpdateCnf", true)) return;
  using T = QaclSystemUpdateCnfEvent_t;
  const int32_t cvn = m.common.cvn_id;
  // An event may report only one of the two: timedUpdate alone gives 2, and the restart setting is
  // then left untouched.
  const unsigned known = (Qacl::is_present(m.present, T::BIT_onRestart) ? 1u : 0u) |
                         (Qacl::is_present(m.present, T::BIT_timedUpdate) ? 2u : 0u);
  if (known) vcmSyncSystemUpdate(m.onRestart, m.timedUpdate, known, vcmDB.cvnPcPlatform[cvn], cvn);
}

void vcmHdlGetSystemUpdateTriggerResp(const QaclGetSystemUpdateTriggerResponse_t& m) {
  if (!answer_ok(m.common, "GetSystemUpdateTrigger", true)) return;
  using T = QaclGetSystemUpdateTriggerResponse_t;
  const int32_t cvn = m.common.cvn_id;
  // The checks run in order and stop at the first gap, so the nested 'cvnCfg' bit is read only
  // when 'files' is there. The mask 7 below says that all three parts were reported.
  if (has(m, T::BIT_triggerType, cvn, "GetSystemUpdateTrigger: 'triggerType'") &&
      has(m, T::BIT_cfgUpdate, cvn, "GetSystemUpdateTrigger: 'cfgUpdate'") &&
      has(m, T::BIT_files, cvn, "GetSystemUpdateTrigger: 'files'") &&
      has(m.files, QaclSystemUpdateFilesType_t::BIT_cvnCfg, cvn,
          "GetSystemUpdateTrigger: 'cvnCfg'"))
    vcmSyncSystemUpdateTrigger(m.triggerType, m.cfgUpdate, m.files.cvnCfg, 7, cvn);
}

void vcmHdlEvtSystemUpdateTrigger(const QaclSystemUpdateTriggerCnfEvent_t& m) {
  if (!event_ok(m.common, "EventSystemUpdateTrigger", true)) return;
  using T = QaclSystemUpdateTriggerCnfEvent_t;
  // The file list counts as reported only when it is present and its site configuration entry is
  // too.
  const bool files = Qacl::is_present(m.present, T::BIT_files) &&
                     Qacl::is_present(m.files.present, QaclSystemUpdateFilesType_t::BIT_cvnCfg);
  // One bit per part, for example 2 when only cfgUpdate was reported. An event with none of them
  // gives 0 and is dropped.
  const unsigned known = (Qacl::is_present(m.present, T::BIT_triggerType) ? 1u : 0u) |
                         (Qacl::is_present(m.present, T::BIT_cfgUpdate) ? 2u : 0u) |
                         (files ? 4u : 0u);
  if (known)
    vcmSyncSystemUpdateTrigger(m.triggerType, m.cfgUpdate, m.files.cvnCfg, known, m.common.cvn_id);
}

void vcmHdlGetDECTSubscriptionModeResp(const QaclGetDECTSubscriptionModeResponse_t& m) {
  if (answer_ok(m.common, "GetDECTSubsriptionMode"))
    subscription_mode(m, "GetDECTSubsriptionMode: 'mode'");
}
void vcmHdlEvtDECTSubsriptionMode(const QaclDECTSubscriptionModeEvent_t& m) {
  if (event_ok(m.common, "DECTSubsriptionMode"))
    subscription_mode(m, "EventDECTSubscriptionMode: 'mode'");
}

// ---- site health: each report merged into the site's 21 central health entities

// The entity of each component code (index), and its name in the lines; -1: none.
struct HealthEntity {
  // Index into the entity array of the health record; not the same as the component code, as the
  // table below shows.
  int32_t entity;
  const char* name;
};
// Indexed by component code. Codes 1 to 5 map to the same number, 6 goes to entity 0, and from 7
// on the entity is the code minus one: 12 gives 11, "sip". Each entity appears once, so no two
// components overwrite each other.
const HealthEntity kHealthEntities[] = {
    {-1, nullptr},
    {1, "sync"},
    {2, "standby"},
    {3, "dbTransfer"},
    {4, "download"},
    {5, "rfp"},
    {0, "component6"},
    {6, "jma"},
    {7, "zmo"},
    {8, "zds"},
    {9, "usbMem"},
    {10, "component11"},
    {11, "sip"},
    {12, "sipCert"},
    {13, "axiProvisioningCommands"},
    {14, "provisioningServer"},
    {15, "dhcpServer"},
    {16, "cvnCertServer"},
    {17, "provCertServer"},
    {18, "supplicantCertServer"},
    {19, "supplicant"},
    {20, "elinConfig"},
};
// Ties the table to one row for each code from 0 up to QCNF_CVN_HEALTH_ENTITIES. The range test in
// vcmSyncHealthStates relies on it.
static_assert(sizeof(kHealthEntities) / sizeof(kHealthEntities[0]) == QCNF_CVN_HEALTH_ENTITIES + 1);
// The highest severity stored, and also the last index of the kSeverity texts.
constexpr uint32_t kHealthError = 3;

// Merges the reported entries into the site's record; entities not reported keep theirs.
void vcmSyncHealthStates(const QaclHealthStateType_t* entries, size_t count, int32_t cvn) {
  VCM_LOG(SPY_FUNC, "%s(%p,%d)", __func__, static_cast<const void*>(entries), cvn);
  QcnfCvnHealthState_t hs{};
  const CnfRetValue got = qcnf_get_cvn_connect_health_state(cvn, &hs);
  // Nothing is written back after a failed read, as that would overwrite the entities not reported
  // now with zeros.
  if (got != RV_OK) {
    VCM_LOG(SPY_MINOR, "Could not get CVN health state from QCNF for CVN[%d] / cnfRet=%d", cvn,
            static_cast<int>(got));
    return;
  }
  // Indexed by the stored severity. The texts for warning and error end in a slash because the
  // site's reason follows them in the line.
  static const char* const kSeverity[] = {"OK", "Idle", "Warning / ", "Error / "};
  for (size_t i = 0; i < count; ++i) {
    const QaclHealthStateType_t& e = entries[i];
    const int code = static_cast<int>(e.component);
    // Code 0 is refused, and with it the row whose entity is -1, as are codes beyond the table.
    // Only this entry is skipped; the rest of the report is still merged.
    if (!Qacl::is_present(e.present, QaclHealthStateType_t::BIT_component) || code < 1 ||
        code > QCNF_CVN_HEALTH_ENTITIES)
      continue;
    const HealthEntity& h = kHealthEntities[code];
    const uint32_t reported = static_cast<uint32_t>(e.severity);
    // The cast to unsigned makes a negative value very large, so everything unknown counts as an
    // error: 2 stays 2, while 4 and -1 both become 3.
    const uint32_t severity = reported <= 2 ? reported : kHealthError;
    QcnfCvnHealthEntry_t& stored = hs.entity[h.entity];
    int level = SPY_NORMAL;
    // An unchanged entry is logged at the normal level, a changed one at the minor level. It goes
    // to the event log as well when the old or the new severity is error: 3 to 0 does, 1 to 2 does
    // not. The test has to precede the two assignments that overwrite the old values.
    if (stored.severity != severity || stored.reason != e.reasonCode)
      level = stored.severity == kHealthError || severity == kHealthError
                  ? SPY_MINOR | SPY_FLAG_EVENTLOG
                  : SPY_MINOR;
    stored.severity = severity;
    stored.reason = e.reasonCode;
    // The reason is printed with a bounded length, so it may fill its field without a closing NUL.
    spy_log(vcmLogKey, level, "Health state from cvn=%d: %-23s - %s %.*s", cvn, h.name,
            kSeverity[severity], static_cast<int>(strnlen(e.reason, sizeof e.reason)), e.reason);
  }
  // Written once after the loop as a whole record, even when nothing changed.
  const CnfRetValue set = qcnf_set_cvn_connect_health_state(cvn, &hs);
  if (set != RV_OK)
    VCM_LOG(SPY_MINOR, "Could not set CVN health state for CVN[%d] / cnfRet=%d", cvn,
            static_cast<int>(set));
}

void vcmHdlGetHealthStateResp(const QaclGetHealthStateResponse_t& m) {
  if (!answer_ok(m.common, "GetHealthState")) return;
  // A report without entries counts as a missing field; the stored record stays as it is.
  if (m.health_count == 0) {
    (void)vcmLogMissingParam(m.common.cvn_id, "GetHealthState: 'health'");
    return;
  }
  // The count comes from the message and is capped at 25 before the entries are walked.
  vcmSyncHealthStates(m.health, std::min<size_t>(m.health_count, 25), m.common.cvn_id);
}

// An event carries one entry, which must be whole.
void vcmHdlEvtHealthState(const QaclHealthStateEvent_t& m) {
  if (!event_ok(m.common, "EventHealthState")) return;
  const int32_t cvn = m.common.cvn_id;
  if (!has(m, QaclHealthStateEvent_t::BIT_health, cvn, "EventHealthState: 'health'")) return;
  using H = QaclHealthStateType_t;
  // These names already hold the event's prefix, as has() prints them unchanged. For the entries
  // of a Get answer only the component's presence is tested, in vcmSyncHealthStates.
  static const NamedBit kFields[] = {
      {H::BIT_component, "EventHealthState: 'component'"},
      {H::BIT_severity, "EventHealthState: 'severity'"},
      {H::BIT_reason, "EventHealthState: 'reason'"},
      {H::BIT_reasonCode, "EventHealthState: 'reasonCode'"},
  };
  for (const NamedBit& f : kFields)
    if (!has(m.health, f.bit, cvn, f.name)) return;
  vcmSyncHealthStates(&m.health, 1, cvn);
}

// Set answers are only logged; the FAC and SARI answers also name the value now held.
// The answer's name, as a template argument.
template <size_t N>
struct AnswerName {
  // A string literal cannot be a template argument itself, so its characters are copied into this
  // structure at compile time.
  char text[N];
  constexpr AnswerName(const char (&t)[N]) { std::copy_n(t, N, text); }
};
// Each pair of type and name becomes a plain function that a table row can name. The logging
// happens inside answer_ok, so its result is not needed.
template <class T, AnswerName name>
void set_answer(const T& m) {
  (void)answer_ok(m.common, name.text);
}
// Nothing is stored or sent from here: the presence check only leaves a line when the field is
// missing.
void vcmHdlSetFACPrefixResp(const QaclSetFACPrefixResponse_t& m) {
  if (!answer_ok(m.common, "SetFACPrefix")) return;
  (void)has(m, QaclSetFACPrefixResponse_t::BIT_prefix, m.common.cvn_id, "SetFACPrefix: 'prefix'");
}
void vcmHdlSetSARIResp(const QaclSetSARIResponse_t& m) {
  if (!answer_ok(m.common, "SetSARI")) return;
  (void)has(m, QaclSetSARIResponse_t::BIT_sari, m.common.cvn_id, "SetSARI: 'sari'");
}

}  // namespace

void vcmHdlCVNSetting(const VcmCvnSetting_t& s) {
  const QcnfCvnConnect_t& c = s.cvn;
  const bool enabled = c.flags & QCNF_CVN_ENABLED, connected = c.flags & QCNF_CVN_CONNECTED;
  VCM_LOG(SPY_FUNC, "%s(%p[%d] / enable=%s connect=%s provSetting=%s platform=%s)", __func__,
          static_cast<const void*>(&s), c.id, enabled ? "TRUE" : "FALSE",
          connected ? "TRUE" : "FALSE", (c.flags & QCNF_CVN_PROVISIONING) ? "TRUE" : "FALSE",
          (c.flags & QCNF_CVN_PLATFORM_PC) ? "PC" : "RFP");
  // The id comes from a signal and indexes the state arrays below, so it is checked before the
  // first access.
  if (!vcm_cvn_ok(c.id)) {
    VCM_LOG(SPY_MINOR, "CVN_SETTING for CVN[%d] outside 1..%d dropped", c.id, VCM_CVN_MAX);
    return;
  }
  // Both conditions are needed. Any entry that lacks one ends the control, including the all-zero
  // one that vcmConnectionCB sends for a deletion.
  if (enabled && connected) {
    VCM_LOG(SPY_NORMAL, "Synchronize CVN[%d] to be controlled by HVN", c.id);
    // Sent before the site is marked active. That is sound because the answer arrives on VCM's own
    // queue, which this task reads only after the handler has returned.
    send_get<QaclGetPARKRequest_t>(QACL_GETPARK_REQ, "GetPARK", c.id);
    vcmDB.cvnActive[c.id] = 1;
    vcmDB.cvnProvisioning[c.id] = (c.flags & QCNF_CVN_PROVISIONING) ? 1 : 0;
    vcmDB.cvnPcPlatform[c.id] = (c.flags & QCNF_CVN_PLATFORM_PC) ? 1 : 0;
    // A first value from the entry; vcmSyncConfigURL sets it anew once the site has reported its
    // URL.
    vcmDB.cvnConfigUrlEnabled[c.id] = (c.flags & QCNF_CVN_PROVISIONING) ? 1 : 0;
    // Sent without reading the site's mode first.
    vcmSyncDECTSubscriptionMode(c.id, qcnf_get_hvn_subscription_state());
  } else {
    // Answers still under way from this site are refused from now on, because active() gives false
    // for it.
    vcmDB.cvnActive[c.id] = 0;
    vcmDB.cvnProvisioning[c.id] = 0;
    vcmDB.cvnPcPlatform[c.id] = 0;
  }
  // Disabled but still connected, and not provisioned: its URL is read once more.
  const bool check = connected && !enabled && !(c.flags & QCNF_CVN_PROVISIONING);
  // Written on every call, so a mark left from an earlier disabling is gone once the site is
  // active again.
  vcmDB.cvnUrlCheck[c.id] = check ? 1 : 0;
  // disabled_site_url takes the answer to this request; the mark set above is how it recognises
  // it.
  if (check) send_get<QaclGetConfigURLRequest_t>(QACL_GETCONFIGURL_REQ, "GetConfigURL", c.id);
}

void vcmHdlFACSetting(const VcmFacSetting_t& s) {
  VCM_LOG(SPY_FUNC, "%s(%p)", __func__, static_cast<const void*>(&s));
  // Read here for the line below only; vcmSyncFACPrefix reads the number itself for each site.
  char fac[QCNF_FAC_SIZE] = "";
  (void)qcnf_get_fac_number(fac);
  spy_log(vcmLogKey, SPY_INFO | SPY_FLAG_EVENTLOG, "Synchronize all CVNs 'FACPrefix' --> '%s'",
          fac);
  // The placeholder equals no number, so each active site gets a Set without its present prefix
  // being read first.
  for (int32_t cvn = 1; cvn <= VCM_CVN_MAX; ++cvn)
    if (vcmDB.cvnActive[cvn]) vcmSyncFACPrefix(kUnknownPrefix, cvn);
}

namespace {

// The time limit of each central mode that has one: after it the central mode is off.
struct ModeLimit {
  // The handle points into vcmDB, so the table and the functions below share one state per timer;
  // a handle that is not null is taken as a running limit.
  int32_t mode;
  uint32_t signo;
  DossTimerHandle_t* handle;
  const hvn::settings::DurationSetting* duration;
  const char* name;   // in the timer's lines
  const char* reset;  // in the line of a failed reset
  const char* start;  // the line that arms it
};
// There is no row for off, so starting the limit of that mode starts nothing.
const ModeLimit kModeLimits[] = {
    {QCNF_SUBSCRIPTION_WILDCARD, WILDCARD_TIMER, &vcmDB.wildcardTimer, &kWildcardLimit, "wildcard",
     "wildcard ", "Start 'wildcard' timer for 1 hour"},
    {QCNF_SUBSCRIPTION_ACTIVE, SUBSCRIPTION_TIMER, &vcmDB.subscriptionTimer, &kOnLimit,
     "subscription", "", "Start 'subscription' timer for 24 hour"},
};

void stop_mode_limit() {
  for (const ModeLimit& l : kModeLimits) {
    // Skips a limit that is not running, so this may be called at any time and writes no line
    // without cause.
    if (!*l.handle) continue;
    VCM_LOG(SPY_NORMAL, "Stop '%s' timer", l.name);
    dossStopTimer(l.handle);
  }
}

// Starts the limit of the mode (none for off) for its full time.
void start_mode_limit(int32_t mode) {
  // Does not look for a running timer; both callers stop the limits first, which keeps at most one
  // alive.
  for (const ModeLimit& l : kModeLimits) {
    if (l.mode != mode) continue;
    VCM_LOG(SPY_NORMAL, "%s", l.start);
    // The expiry comes back as a signal on VCM's own queue, so the mode is reset on the VCM task
    // and not in the timer's context. The signal holds its number and nothing else.
    dossStartMsgTimer(vcm_queue, static_cast<int>(l.duration->ms()),
                      dossAllocSignalInit(sizeof(uint32_t), l.signo, 0), l.handle);
  }
}

}  // namespace

// A new central subscription mode goes to every active site, with the mode the signal
// carries, and restarts the time limit of the new mode.
void vcmHdlSysSetting(const VcmSysSetting_t& s) {
  VCM_LOG(SPY_FUNC, "%s(%p)", __func__, static_cast<const void*>(&s));
  // Taken from the signal, so all sites get one and the same mode even if the central one changes
  // again meanwhile; that change brings a signal of its own.
  const int32_t mode = s.sys.subscription_mode;
  // Stopped before the new mode goes out, so the old mode's limit cannot switch the new one off
  // early.
  stop_mode_limit();
  for (int32_t cvn = 1; cvn <= VCM_CVN_MAX; ++cvn)
    if (vcmDB.cvnActive[cvn]) vcmSyncDECTSubscriptionMode(cvn, mode);
  const char* limit = mode == QCNF_SUBSCRIPTION_OFF      ? ""
                      : mode == QCNF_SUBSCRIPTION_ACTIVE ? "(timeout=24 hours) "
                                                         : "(timeout=60 minutes) ";
  spy_log(vcmLogKey, SPY_INFO | SPY_FLAG_EVENTLOG,
          "Synchronize all CVNs 'DECTSubscriptionMode' --> %s %s", central_mode_label(mode), limit);
  // For off there is no limit, so after that mode no timer is left running.
  start_mode_limit(mode);
}

// A mode that is on or wildcard when VCM becomes active gets its full time limit, so that
// it cannot stay open for ever after a start; a limit already running goes on (a console
// start must not prolong an open subscription).
void vcmHdlSubscriptionLimit() {
  const int32_t mode = qcnf_get_hvn_subscription_state();
  // Only a limit of the present mode is kept. If the running one belongs to another mode, it is
  // stopped below and the present mode gets its own full time.
  for (const ModeLimit& l : kModeLimits)
    if (l.mode == mode && *l.handle) return;
  stop_mode_limit();
  start_mode_limit(mode);
}

// The result is dropped because the call matters only for the handle: vcmHdlSubscriptionLimit
// would take one left set as a limit still running and arm none at the next start.
void vcmLimitTimerDropped(void* s) {
  for (const ModeLimit& l : kModeLimits)
    if (l.signo == dossSignalNo(s)) (void)dossIsTimerSignal(l.handle, s);
}

// The limit has passed: the central mode goes back to off; its notification then brings
// the SYS_SETTING that switches every active site off.
void vcmHdlsubscriptionTimer(DossSignal_t& s) {
  VCM_LOG(SPY_FUNC, "%s()", "vcmHdlsubscriptionTimer");
  // One handler serves both timers; the signal number picks the row and so the handle to check.
  const uint32_t signo = dossSignalNo(&s);
  for (const ModeLimit& l : kModeLimits) {
    if (l.signo != signo) continue;
    if (!dossIsTimerSignal(l.handle, &s)) return;  // stopped after it fired
    // Only the central value is changed here and no request is sent to a site directly, so an
    // expiry takes the same path as a change made by hand.
    const CnfRetValue r = qcnf_set_hvn_subscription_state(QCNF_SUBSCRIPTION_OFF, nullptr);
    if (r != RV_OK)
      VCM_LOG(SPY_MINOR, "Could not reset %ssubscription / ret=%d", l.reset, static_cast<int>(r));
  }
}

// The site's answers and events that this file handles; each reads its structure.
const DossTaskRow kSyncRows[] = {
    dossRow<vcmHdlGetPARKResp>(QACL_GETPARK_RES).say("rcv GET PARK Resp sig"),
    dossRow<vcmHdlGetDevAutoCreateResp>(QACL_GETDEVAUTOCREATE_RES)
        .say("rcv GET DEV AUTO CREATE Resp sig"),
    dossRow<set_answer<QaclSetDevAutoCreateResponse_t, "SetDevAutoCreate">>(
        QACL_SETDEVAUTOCREATE_RES)
        .say("rcv SET DEV AUTO CREATE Resp sig"),
    dossRow<vcmHdlGetFACPrefixResp>(QACL_GETFACPREFIX_RES).say("rcv GET FAC PREFIX Resp sig"),
    dossRow<vcmHdlSetFACPrefixResp>(QACL_SETFACPREFIX_RES).say("rcv SET FAC PREFIX Resp sig"),
    dossRow<vcmHdlGetSARIResp>(QACL_GETSARI_RES).say("rcv GET SARI Resp sig"),
    dossRow<vcmHdlSetSARIResp>(QACL_SETSARI_RES).say("rcv SET SARI Resp sig"),
    dossRow<set_answer<QaclClientInfoResponse_t, "ClientInfo">>(QACL_CLIENTINFO_RES)
        .say("rcv SET CLIENTINFO Resp sig"),
    dossRow<vcmHdlEvtDevAutoCreateCnf>(QACL_DEVAUTOCREATECNF_EVT)
        .say("rcv DEV AUTO CREATE Evt sig"),
    dossRow<vcmHdlEvtFACPrefixCnf>(QACL_FACPREFIXCNF_EVT).say("rcv SYSTEM FAC PREFIX Evt sig"),
    dossRow<vcmHdlGetConfigURLResp>(QACL_GETCONFIGURL_RES).say("rcv GET CONFIG URL Resp sig"),
    dossRow<set_answer<QaclSetConfigURLResponse_t, "SetConfigURL">>(QACL_SETCONFIGURL_RES)
        .say("rcv SET CONFIG URL Resp sig"),
    dossRow<vcmHdlGetSystemCredentialsResp>(QACL_GETSYSTEMCREDENTIALS_RES)
        .say("rcv GET SYSTEM CREDENTIALS Resp sig"),
    dossRow<set_answer<QaclSetSystemCredentialsResponse_t, "SetSystemCredentials">>(
        QACL_SETSYSTEMCREDENTIALS_RES)
        .say("rcv SET SYSTEM CREDENTIALS Resp sig"),
    dossRow<set_answer<QaclTriggerSystemUpdateActionResponse_t, "TriggerSystemUpdateAction">>(
        QACL_TRIGGERSYSTEMUPDATEACTION_RES)
        .say("rcv SET TriggerSystemUpdateAction Resp sig"),
    dossRow<vcmHdlEvtConfigURLCnf>(QACL_CONFIGURLCNF_EVT).say("rcv CONFIG URL Evt sig"),
    dossRow<vcmHdlEvtSystemCredentialsCnf>(QACL_SYSTEMCREDENTIALSCNF_EVT)
        .say("rcv SYSTEM CREDENTIALS Evt sig"),
    dossRow<vcmHdlGetSystemUpdateResp>(QACL_GETSYSTEMUPDATE_RES)
        .say("rcv GET SYSTEM UPDATE Resp sig"),
    dossRow<set_answer<QaclSetSystemUpdateResponse_t, "SetSystemUpdate">>(QACL_SETSYSTEMUPDATE_RES)
        .say("rcv SET SYSTEM UPDATE Resp sig"),
    dossRow<vcmHdlGetSystemUpdateTriggerResp>(QACL_GETSYSTEMUPDATETRIGGER_RES)
        .say("rcv GET SYSTEM UPDATE TRIGGER Resp sig"),
    dossRow<set_answer<QaclSetSystemUpdateTriggerResponse_t, "SetSystemUpdateTrigger">>(
        QACL_SETSYSTEMUPDATETRIGGER_RES)
        .say("rcv SET SYSTEM UPDATE TRIGGER Resp sig"),
    dossRow<vcmHdlEvtSystemUpdate>(QACL_SYSTEMUPDATECNF_EVT).say("rcv SYSTEM UPDATE Evt sig"),
    dossRow<vcmHdlEvtSystemUpdateTrigger>(QACL_SYSTEMUPDATETRIGGERCNF_EVT)
        .say("rcv SYSTEM UPDATE TRIGGER Evt sig"),
    dossRow<vcmHdlGetDECTSubscriptionModeResp>(QACL_GETDECTSUBSCRIPTIONMODE_RES)
        .say("rcv GET DECT SUBSCRIPTION MODE Resp sig"),
    dossRow<set_answer<QaclSetDECTSubscriptionModeResponse_t, "SetDECTSubscriptionMode">>(
        QACL_SETDECTSUBSCRIPTIONMODE_RES)
        .say("rcv SET DECT SUBSCRIPTION MODE Resp sig"),
    dossRow<vcmHdlEvtDECTSubsriptionMode>(QACL_DECTSUBSCRIPTIONMODE_EVT)
        .say("rcv DECT SUBSCR MODE Evt sig"),
    dossRow<vcmHdlGetHealthStateResp>(QACL_GETHEALTHSTATE_RES).say("rcv GET HEALTH STATE Resp sig"),
    dossRow<vcmHdlEvtHealthState>(QACL_HEALTHSTATE_EVT).say("rcv SYSTEM HEALTH STATE Evt sig"),
};
// The header's extern declaration makes this constant visible to the other files. It is a view and
// no copy, so a row added to the table above is seen by the task without further changes.
const std::span<const DossTaskRow> vcmSyncRows = kSyncRows;
