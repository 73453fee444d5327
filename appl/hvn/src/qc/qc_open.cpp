// Opening a site: resolving its host names, the Open request, the checks of the site's
// open response, the standby address and the connection state written into the store,
// and the SetHVNControlState exchange that follows an open.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cvnstat.h"
#include "qc.h"
#include "qc_internal.h"
#include "qcnf_sys.h"
#include "spy.h"

namespace qc {

namespace {

constexpr const char* kPad = "                 ";
constexpr const char* kStop = ", this will stop the connection from opening in the future!";
constexpr uint16_t kPortTls = 12622;
constexpr uint16_t kPortTcp = 12621;

struct Addresses {
  std::vector<in_addr> v4;
  std::vector<in6_addr> v6;
  bool empty() const { return v4.empty() && v6.empty(); }
};

// Resolves a host (no service, stream sockets); false after the failure's log line, and
// with `why` its reason. With `trace`, every address found is logged.
bool resolve(const char* host, int flags, Addresses* out, bool trace, std::string* why = nullptr) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) {
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG, "DNS lookup failure '%s': %s", host,
            gai_strerror(rc));
    if (why)
      *why += std::string(why->empty() ? "" : "; ") + "host '" + host +
              "' does not resolve: " + gai_strerror(rc);
    return false;
  }
  const char* canon = list->ai_canonname ? list->ai_canonname : "";
  for (const addrinfo* a = list; a; a = a->ai_next) {
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      out->v4.push_back(*static_cast<const in_addr*>(addr));
    } else if (a->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      out->v6.push_back(*static_cast<const in6_addr*>(addr));
    }
    if (!addr || !trace || !spy_enabled(key(), SPY_INFO)) continue;
    char text[INET6_ADDRSTRLEN] = "";
    spy_log(key(), SPY_INFO, "'%s' resolved to %s:%s ai_canonname:%s", host,
            a->ai_family == AF_INET ? "ip4" : "ip6",
            inet_ntop(a->ai_family, addr, text, sizeof text), canon);
  }
  freeaddrinfo(list);
  return true;
}

template <size_t N>
void copy_text(char (&to)[N], const char* from) {
  snprintf(to, N, "%s", from);
}

// Whether the store's record in a site's slot is still that site, and not another one
// added in its place that qc has not heard of yet: their cloud ids when both are known,
// else a host in common.
bool same_site(const QcnfCvnConnect_t& known, const QcnfCvnConnect_t& stored) {
  if (known.cloudid[0] && stored.cloudid[0]) return strcmp(known.cloudid, stored.cloudid) == 0;
  auto same = [](const char* a, const char* b) { return a[0] != '\0' && strcmp(a, b) == 0; };
  return same(known.domain1, stored.domain1) || same(known.domain2, stored.domain2) ||
         same(known.domain1, stored.domain2) || same(known.domain2, stored.domain1);
}

// A change of some fields of a site's record: made on the store's record as it is now
// and written under the store's lock, so that what another task changed meanwhile (and
// qc has not heard of yet) is kept; the copy then holds what was written. Without a
// stored record (a site deleted meanwhile) the change is made on the copy and the store
// refuses it; a record of another site in the slot is not written at all.
class RecordEdit {
 public:
  explicit RecordEdit(QcnfCvnConnect_t& copy) : copy_(copy) {
    if (qcnf_get_cvn_connect(&rec_, copy.id, 1) != 1 || rec_.id != copy.id) {
      rec_ = copy;
    } else if (!same_site(copy, rec_)) {
      SPY_LOG(key(), SPY_MINOR, "CVN[%03d]%sanother site took the slot meanwhile - not written",
              copy.id, kPad);
      rec_ = copy;
      replaced_ = true;
    }
  }
  QcnfCvnConnect_t& rec() { return rec_; }
  CnfRetValue write(XqId_t originator) {
    const CnfRetValue rv = replaced_ ? RV_NOT_FOUND : qcnf_chg_cvn_connect(&rec_, originator);
    copy_ = rec_;
    return rv;
  }

 private:
  QcnfLock lock_;
  QcnfCvnConnect_t& copy_;
  QcnfCvnConnect_t rec_{};
  bool replaced_ = false;  // the slot holds another site
};

void disable_site(int32_t id, RecordEdit& e) {
  e.rec().flags &= ~QCNF_CVN_ENABLED;
  SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
          "Disable CVN[%d] in configuration because of previous error", id);
  // No originator: the change comes back to qc as the newer copy of the record.
  (void)e.write(nullptr);
}

void disable_site(int32_t id, QcnfCvnConnect_t& copy) {
  RecordEdit e(copy);
  disable_site(id, e);
}

// Puts a host into domain1 or domain2 of the record and stores it, unless the domain
// names the same host already. The store's result; a refused host is put back.
CnfRetValue qc_update_domain(int32_t id, QcnfCvnConnect_t& copy, int which, const char* host) {
  auto field = [which](QcnfCvnConnect_t& c) -> char(&)[sizeof c.domain1] {
    return which == 1 ? c.domain1 : c.domain2;
  };
  if (dns_domainnames_are_equivalent(field(copy), host)) return RV_NO_CHANGE;
  char old[sizeof copy.domain1];
  memcpy(old, field(copy), sizeof old);
  RecordEdit e(copy);
  snprintf(field(e.rec()), sizeof old, "%.*s", static_cast<int>(sizeof old - 1), host);
  char now[sizeof old];
  memcpy(now, field(e.rec()), sizeof now);
  const CnfRetValue rv = e.write(qc_queue);
  const bool refused =
      which == 1 ? (rv == RV_CVN_CONNECT_DOMAIN1_EMPTY || rv == RV_CVN_CONNECT_DOMAIN1_INVALID ||
                    rv == RV_CVN_CONNECT_DOMAINS_EQUAL || rv == RV_CVN_CONNECT_DOMAIN1_IN_USE)
                 : (rv == RV_CVN_CONNECT_DOMAIN2_INVALID || rv == RV_CVN_CONNECT_DOMAINS_EQUAL ||
                    rv == RV_CVN_CONNECT_DOMAIN2_IN_USE);
  if (rv == RV_NO_CHANGE) return rv;
  // The texts differ a little between the two domains, as operators know them.
  char tail[64];
  const int n = static_cast<int>(rv);
  if (rv == RV_OK)
    snprintf(tail, sizeof tail, "success (%d)%s", n, which == 2 ? "." : "");
  else if (refused)
    snprintf(tail, sizeof tail, "failed (%d).%s", n, which == 1 ? " reverting" : "");
  else
    snprintf(tail, sizeof tail, "failed with surprising error (%d)%s", n,
             which == 1 ? " reverting" : ".");
  SPY_LOG(key(), rv == RV_OK ? SPY_INFO : SPY_MINOR,
          "CVN[%03d]%supdating database with domain%d '%s' => '%s' %s", id, kPad, which, old, now,
          tail);
  if (rv != RV_OK) memcpy(field(copy), old, sizeof old);
  return rv;
}

// The site's standby address becomes the other domain of the record: only one that is
// given and not empty (a site that reports none keeps its second host), and only over
// TLS, where the standby's certificate vouches for it.
void take_standby_address(int32_t id, const QaclOpenResponse_t& r) {
  if (!state().tls) return;
  if (!Qacl::is_present(r.present, QaclOpenResponse_t::BIT_cvnStbAddr) || r.cvnStbAddr[0] == '\0')
    return;
  qc_site_t& s = site(id);
  // A name longer than a domain holds would be stored cut short, naming another host.
  if (strlen(r.cvnStbAddr) >= sizeof s.newest().domain1) {
    SPY_LOG(key(), SPY_MINOR, "CVN[%03d]%sstandby address '%s' longer than %zu bytes - not taken",
            id, kPad, r.cvnStbAddr, sizeof s.newest().domain1 - 1);
    return;
  }
  (void)qc_update_domain(id, s.newest(), s.on_domain2() ? 1 : 2, r.cvnStbAddr);
}

// An error code in the open response.
void open_refused(int32_t id, const QaclOpenResponse_t& r) {
  const auto code = r.common.errCode;
  const int value = static_cast<int>(code);
  if (code == QaclErrCodeType_t::EAuth) {
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG, "Connection to CVN[%d] failed [EAUTH]", id);
  } else {
    const char* name = Qacl::to_string(code);
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG, "Connection to CVN[%d] failed [errCode=%d => %s]",
            id, value, name ? name : "?");
  }
  count_domain(id, CVNSTAT_FAILURE_1);
  // A close under way ends the session and is answered; nothing more to do here.
  if (site(id).has(CLOSE_SENT)) return;
  if (value >= 1 && value <= 27)
    qc_send_close_req(id);  // the site answered: a session exists
  else
    process_close_res_or_evt(id);  // no session was made
}

// The checks after a session was made; false after a failure's log lines.
bool open_checks_pass(int32_t id, const QaclOpenResponse_t& r) {
  using R = QaclOpenResponse_t;
  qc_site_t& s = site(id);
  QcnfCvnConnect_t& rec = s.newest();
  const bool has_version = Qacl::is_present(r.present, R::BIT_protocolVersion);
  bool version_failed = false;
  if (has_version && r.protocolVersion >= 0 && r.protocolVersion != QACL_PROTOCOL_VERSION) {
    SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG,
            "                        %s mismatch HVN:%d != CVN[%d]:%d%s", "protocolVersion",
            QACL_PROTOCOL_VERSION, id, r.protocolVersion, kStop);
    version_failed = true;
  } else {
    SPY_LOG(key(), SPY_INFO, "%s HVN:%d CVN[%d]:%d", "protocolVersion", QACL_PROTOCOL_VERSION, id,
            has_version ? r.protocolVersion : -1);
  }

  char sari[QCNF_SARI_HEX_SIZE];
  if (!qcnf_get_sari(nullptr, sari)) {
    if (version_failed) return false;
  } else {
    const bool same =
        qc_check_mismatch(id, "sari", sari, Qacl::is_present(r.present, R::BIT_sari) ? r.sari : "");
    if (!same || version_failed) {
      disable_site(id, rec);
      return false;
    }
  }

  if (!Qacl::is_present(r.present, R::BIT_cvnPlatform) || r.cvnPlatform[0] == '\0')
    s.type = SiteType::NONE;
  else if (strstr(r.cvnPlatform, "-pc"))
    s.type = SiteType::PC;
  else if (strstr(r.cvnPlatform, "rfp"))
    s.type = SiteType::RFP;
  SPY_LOG(key(), SPY_INFO, "CVN[%d] detected as of type '%s'", id, to_string(s.type));

  if (!Qacl::is_present(r.present, R::BIT_cloudId) || r.cloudId[0] == '\0') {
    SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG,
            "                        Cloud-ID not got from CVN[%d]%s", id, kStop);
    return false;
  }
  RecordEdit e(rec);
  QcnfCvnConnect_t& now = e.rec();
  now.flags = s.type == SiteType::PC ? (now.flags | QCNF_CVN_PLATFORM_PC)
                                     : (now.flags & ~QCNF_CVN_PLATFORM_PC);
  if (!qc_check_mismatch(id, "cloudid", now.cloudid, r.cloudId)) {
    disable_site(id, e);
    return false;
  }
  copy_text(now.cloudid, r.cloudId);
  const CnfRetValue rv = e.write(nullptr);
  if (rv != RV_OK && rv != RV_NO_CHANGE) {
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
            "Could not update cloudId=%s for CVN[%d] / cnfRet=%d", r.cloudId, id,
            static_cast<int>(rv));
    return false;
  }

  const uint32_t mask = Qacl::is_present(r.present, R::BIT_permission) ? r.permission : 0;
  auto has = [mask](QaclPermissionType_t p) { return (mask & static_cast<uint32_t>(p)) != 0; };
  const char* missing = nullptr;
  if (mask == 0)
    missing = "sends no permissions to check";
  else if (!has(QaclPermissionType_t::AllCnfWrite))
    missing = "has no 'write' permission";
  else if (!has(QaclPermissionType_t::Messaging))
    missing = "has no 'messaging' permission";
  else if (!has(QaclPermissionType_t::InfoMessaging))
    missing = "has no 'messaging info' permission";
  if (missing) {
    SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG, "CVN[%d] %s%s", id, missing, kStop);
    return false;
  }
  return true;
}

// Every check passed: the session stays unless something asks for its end.
void open_passed(int32_t id, const QaclOpenResponse_t& r) {
  qc_site_t& s = site(id);
  count_domain(id, CVNSTAT_CONNECT_1);
  if (s.has(PURGE)) {
    qc_send_set_hvn_control_state_req(id, QaclHVNControlStateType_t::NoHVNControl);
    return;
  }
  // A close already under way (a given-up open) ends this session too.
  if (s.has(CLOSE_AFTER_OPEN) || !started() || s.has(CLOSE_SENT)) {
    qc_send_close_req(id);
    return;
  }
  take_standby_address(id, r);
  set_state(id, SiteState::CONNECTED);
  s.since_ms = dossGetMonotonicMs64();
  s.clear(PING_PENDING);
  qc_send_set_hvn_control_state_req(id, QaclHVNControlStateType_t::Connected);
  (void)qc_update_connection_status(s.newest(), !s.on_domain2(), s.on_domain2(), false);
  qc_start_keepalive_timer();
}

// A check failed after the session was made.
void open_failed(int32_t id, const QaclOpenResponse_t& r) {
  qc_site_t& s = site(id);
  count_domain(id, CVNSTAT_FAILURE_1);
  if (!s.has(PURGE)) {
    qc_send_close_req(id);
    return;
  }
  take_standby_address(id, r);
  qc_send_set_hvn_control_state_req(id, QaclHVNControlStateType_t::NoHVNControl);
}

}  // namespace

void count_domain(int32_t id, int element_domain1) {
  cvnStatIncCounter(id, element_domain1 + (site(id).on_domain2() ? CVNSTAT_CONNECT_2 : 0));
}

bool send_open_req(int32_t id) {
  qc_site_t& s = site(id);
  SPY_LOG(key(), SPY_FUNC, "CVN[%03d]%ssend_open_req  CVN has state %s", id, kPad,
          to_string(s.state));
  const QcnfCvnConnect_t& rec = s.current();
  Addresses found;
  const char* host = nullptr;
  const bool first_domain2 = s.on_domain2();
  std::string why;
  for (int attempt = 0; attempt < 2 && found.empty(); ++attempt) {
    const bool domain2 = attempt == 0 ? first_domain2 : !first_domain2;
    s.set(USE_DOMAIN2, domain2);
    const char* h = domain2 ? rec.domain2 : rec.domain1;
    if (h[0] == '\0') continue;
    if (resolve(h, AI_CANONNAME | AI_ADDRCONFIG, &found, true, &why)) host = h;
  }
  // The management front ends show why a site stays unreachable.
  qcnf_set_cvn_connect_problem(id, found.empty() ? why.c_str() : "");
  if (found.empty()) {
    SPY_LOG(key(), SPY_MINOR,
            "CVN[%03d]%sCannot use either domain1: '%s'' nor domain2 '%s' as both are invalid", id,
            kPad, rec.domain1, rec.domain2);
    return false;
  }
  char ip[INET6_ADDRSTRLEN] = "";
  if (!found.v4.empty())
    inet_ntop(AF_INET, &found.v4.front(), ip, sizeof ip);
  else
    inet_ntop(AF_INET6, &found.v6.front(), ip, sizeof ip);
  auto* open = qacl_alloc_request<QaclOpenRequest_t>(id, ++s.app_ref, qc_queue, "QC");
  const bool tls = state().tls;
  if (!qacl_address_set(open, ip, tls ? kPortTls : kPortTcp, host, tls)) {
    SPY_LOG(key(), SPY_MINOR, "CVN[%03d]%saddress '%s' of '%s' not usable", id, kPad, ip, host);
    dossFreeSignal(open);
    return false;
  }
  copy_text(open->username, rec.user);
  copy_text(open->password, rec.password);
  Qacl::set_present(open->present, QaclOpenRequest_t::BIT_username);
  Qacl::set_present(open->present, QaclOpenRequest_t::BIT_password);
  set_state(id, SiteState::CONNECTING);
  s.clear(REOPEN_AFTER_CLOSE);
  s.since_ms = dossGetMonotonicMs64();
  SPY_LOG(key(), SPY_NORMAL, "APP[%05d] => CVN[%03d]   sending QACL_OPEN_REQ signal", s.app_ref,
          id);
  dossSendSignal(qacl_queue, open);
  return true;
}

bool dns_domainnames_are_equivalent(const char* a, const char* b) {
  // An empty stored domain is looked up like any other host: its lookup failure and the
  // comparison are logged.
  if (!b || b[0] == '\0' || !a) return false;
  bool same = strcmp(a, b) == 0;
  if (!same) {
    Addresses x, y;
    if (resolve(a, 0, &x, false) && resolve(b, 0, &y, false)) {
      for (const in_addr& p : x.v4)
        for (const in_addr& q : y.v4) same = same || p.s_addr == q.s_addr;
      for (const in6_addr& p : x.v6)
        for (const in6_addr& q : y.v6) same = same || memcmp(&p, &q, sizeof p) == 0;
    }
  }
  SPY_LOG(key(), SPY_NORMAL, "dns_domainnames_are_equivalent: %s %s %s", a, same ? "==" : "!=", b);
  return same;
}

bool qc_check_mismatch(int32_t id, const char* label, const char* hvn_value,
                       const char* cvn_value) {
  if (hvn_value[0] != '\0' && cvn_value[0] != '\0' && strcmp(hvn_value, cvn_value) != 0) {
    SPY_LOG(key(), SPY_MAJOR | SPY_FLAG_EVENTLOG, "%s mismatch HVN:%s != CVN[%d]%s%s", label,
            hvn_value, id, cvn_value, kStop);
    return false;
  }
  SPY_LOG(key(), SPY_INFO, "%s HVN:'%s' CVN[%d]:'%s'", label, hvn_value, id, cvn_value);
  return true;
}

CnfRetValue qc_update_connection_status(QcnfCvnConnect_t& rec, bool cvn1, bool cvn2, bool force) {
  RecordEdit e(rec);
  QcnfCvnConnect_t& now = e.rec();
  const uint32_t before = now.flags;
  uint32_t f = before & ~QCNF_CVN_CONNECTED;
  if (cvn1) f |= QCNF_CVN_CONNECTED_1;
  if (cvn2) f |= QCNF_CVN_CONNECTED_2;
  if ((before & QCNF_CVN_SUBSCRIBED) && !cvn1 && !cvn2) f &= ~QCNF_CVN_SUBSCRIBED;
  // Besides the connection bits, only the platform flag is qc's to keep in the copy.
  now.flags = f;
  const uint32_t pc = rec.flags & QCNF_CVN_PLATFORM_PC;
  now.flags = (now.flags & ~QCNF_CVN_PLATFORM_PC) | pc;
  if (f == before && !force) {
    rec.flags = (rec.flags & ~(QCNF_CVN_CONNECTED | QCNF_CVN_SUBSCRIBED)) |
                (f & (QCNF_CVN_CONNECTED | QCNF_CVN_SUBSCRIBED));
    return RV_NO_CHANGE;
  }
  const CnfRetValue rv = e.write(qc_queue);
  SPY_LOG(key(), SPY_INFO,
          "updated database with CVN connection status id: %d, flags = 0x%x return = %d", rec.id,
          rec.flags, static_cast<int>(rv));
  return rv;
}

void process_open_res(int32_t id, const QaclOpenResponse_t& r) {
  SPY_LOG(key(), SPY_NORMAL, "APP[%05d] <= CVN[%03d]   received QACL_OPEN_RES signal",
          r.common.app_ref, id);
  if (Qacl::response_failed(r.common))
    open_refused(id, r);
  else if (open_checks_pass(id, r))
    open_passed(id, r);
  else
    open_failed(id, r);
  stopped_when_idle();
}

void qc_send_set_hvn_control_state_req(int32_t id, QaclHVNControlStateType_t hvn_state) {
  qc_site_t& s = site(id);
  if (hvn_state == QaclHVNControlStateType_t::NoHVNControl) {
    if (s.state == SiteState::DISCONNECTED || s.state == SiteState::DISCONNECTING) return;
    set_state(id, SiteState::DISCONNECTING);
    s.since_ms = dossGetMonotonicMs64();  // the connection check gives up an unanswered release
  }
  auto* req = qacl_alloc_request<QaclSetHVNControlStateRequest_t>(id, ++s.app_ref, qc_queue, "QC");
  req->hvnControlState = hvn_state;
  Qacl::set_present(req->present, QaclSetHVNControlStateRequest_t::BIT_hvnControlState);
  SPY_LOG(key(), SPY_NORMAL, "APP[%05d] => CVN[%03d]   sending QACL_SETHVNCONTROLSTATE_REQ signal",
          s.app_ref, id);
  dossSendSignal(qacl_queue, req);
}

void process_set_hvn_control_state_res(int32_t id, const QaclSetHVNControlStateResponse_t& r) {
  if (Qacl::response_failed(r.common)) {
    const char* name = Qacl::to_string(r.common.errCode);
    SPY_LOG(key(), SPY_MINOR | SPY_FLAG_EVENTLOG,
            "APP[%05d] <= CVN[%03d]   received QACL_SETHVNCONTROLSTATE_RES signal errCode:%s - "
            "closing connection",
            r.common.app_ref, id, name ? name : "?");
    qc_send_close_req(id);
    return;
  }
  const auto confirmed =
      Qacl::is_present(r.present, QaclSetHVNControlStateResponse_t::BIT_hvnControlState)
          ? r.hvnControlState
          : QaclHVNControlStateType_t::NoHVNControl;
  const char* name = Qacl::to_string(confirmed);
  SPY_LOG(key(), SPY_NORMAL,
          "APP[%05d] <= CVN[%03d]   received QACL_SETHVNCONTROLSTATE_RES signal %s",
          r.common.app_ref, id, name ? name : "?");
  if (confirmed != QaclHVNControlStateType_t::Connected) qc_send_close_req(id);
}

}  // namespace qc
