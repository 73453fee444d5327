// The trace lines of the signals DS sends and receives, one per signal at level 2, each
// under the trace filter's items of its family. The summaries of records, requests,
// answers and events that some lines end with come with the parts that read them; until
// then those lines end with an empty summary.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ds_internal.h"
#include "ds_ntf.h"
#include "qacl_catalogue.h"

namespace {

const char* qacl_name(uint32_t signo) {
  const char* n = Qacl::signo_to_string(signo);
  return n ? n : "QACL_UNKNOWN";
}

const char* ds_name(uint32_t signo) {
  const char* n = dsSignalName(signo);
  return n ? n : "DS_UNKNOWN";
}

const char* conn_state_name(uint32_t state) {
  static constexpr const char* kNames[] = {"None", "Active", "Readonly", "Inactive"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "undefined";
}

template <class T>
const T& as(const void* sig) {
  return *static_cast<const T*>(sig);
}

// A text field of a signal, printed with "%.*s" so that it ends at the field in any case.
#define DS_FIELD(f) static_cast<int>(sizeof(f)), (f)

// Appends to a summary, never past its end.
[[gnu::format(printf, 3, 4)]] void add(char* buf, size_t size, const char* fmt, ...) {
  const size_t used = strnlen(buf, size);
  if (used + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + used, size - used, fmt, ap);
  va_end(ap);
}

// Local and secondary id: both, or the one present.
void ids(char* buf, size_t size, const char* what, bool local, int l, bool sec, int g) {
  if (local && sec)
    add(buf, size, " l/g%s[%05d/%05d]", what, l, g);
  else if (local)
    add(buf, size, " l%s[%05d]", what, l);
  else if (sec)
    add(buf, size, " g%s[%05d]", what, g);
}

}  // namespace

const char* dsTrc_relationLetter(QaclRelationType_t r) {
  switch (r) {
    case QaclRelationType_t::Unbound:
      return "-";
    case QaclRelationType_t::Dynamic:
      return "D";
    case QaclRelationType_t::Fixed:
      return "F";
    default:
      return "?";
  }
}

void dsTrc_usrSummary(char* buf, size_t size, const QaclPPUserType_t& u) {
  using U = QaclPPUserType_t;
  auto has = [&](int bit) { return Qacl::is_present(u.present, bit); };
  if (size) buf[0] = '\0';
  add(buf, size, " USR: {");
  ids(buf, size, "UID", has(U::BIT_uid), u.uid, has(U::BIT_uidSec), u.uidSec);
  if (has(U::BIT_num)) add(buf, size, " NUM['%.*s']", DS_FIELD(u.num));
  if (has(U::BIT_name)) add(buf, size, " \"%.*s\"", DS_FIELD(u.name));
  if (has(U::BIT_relType))
    add(buf, size, " ->(%s.%05d)", dsTrc_relationLetter(u.relType), static_cast<int>(u.ppn));
  if (has(U::BIT_permanent) && u.permanent) add(buf, size, " -permanent-");
  if (has(U::BIT_timeStamp)) add(buf, size, " T:%ld", static_cast<long>(u.timeStamp));
  if (has(U::BIT_timeStampAdmin)) add(buf, size, " TA:%ld", static_cast<long>(u.timeStampAdmin));
  if (has(U::BIT_timeStampRelation))
    add(buf, size, " TRel:%ld", static_cast<long>(u.timeStampRelation));
  // The configuration text may hold credentials: only its length is shown.
  if (has(U::BIT_ppData) && u.ppData[0])
    add(buf, size, " ppData[%zu]", strnlen(u.ppData, sizeof u.ppData));
  add(buf, size, " }");
}

void dsTrc_devSummary(char* buf, size_t size, const QaclPPDevType_t& d) {
  using D = QaclPPDevType_t;
  auto has = [&](int bit) { return Qacl::is_present(d.present, bit); };
  if (size) buf[0] = '\0';
  add(buf, size, " DEV: {");
  ids(buf, size, "PPN", has(D::BIT_ppn), static_cast<int>(d.ppn), has(D::BIT_ppnSec),
      static_cast<int>(d.ppnSec));
  if (has(D::BIT_ipei)) add(buf, size, " IPEI['%.*s']", DS_FIELD(d.ipei));
  if (has(D::BIT_relType))
    add(buf, size, " ->(%s.%05d)", dsTrc_relationLetter(d.relType), static_cast<int>(d.uid));
  if (has(D::BIT_s)) add(buf, size, " s:%d", static_cast<int>(d.s));
  if (has(D::BIT_timeStamp)) add(buf, size, " T:%ld", static_cast<long>(d.timeStamp));
  if (has(D::BIT_timeStampAdmin)) add(buf, size, " TA:%ld", static_cast<long>(d.timeStampAdmin));
  if (has(D::BIT_timeStampRelation))
    add(buf, size, " TRel:%ld", static_cast<long>(d.timeStampRelation));
  if (has(D::BIT_timeStampRoaming))
    add(buf, size, " TRoam:%ld", static_cast<long>(d.timeStampRoaming));
  if (has(D::BIT_timeStampSubscription))
    add(buf, size, " TSub:%ld", static_cast<long>(d.timeStampSubscription));
  add(buf, size, " }");
}

void dsTrc_request(const void* request) {
  const auto& h = as<QaclRequestHeader_t>(request);
  DS_TRACE(SPY_NORMAL, ({.signo = h.signo, .cvn = h.cvn_id}),
           "    sending              [%d,%08X]   %s   %s", h.cvn_id,
           static_cast<unsigned>(h.app_ref), qacl_name(h.signo), "");
}

void dsTrc_response(const void* response) {
  const auto& r = as<QaclResponseCommon_t>(response);
  const char* code = "na";
  if (Qacl::is_present(&r.present, QaclResponseCommon_t::BIT_errCode)) {
    code = Qacl::to_string(r.errCode);
    if (!code) code = "unknown";
  }
  DS_TRACE(SPY_NORMAL, ({.signo = r.signo, .cvn = r.cvn_id}),
           "    receiving            [%d,%08X]   %s    errCode:%s  %s", r.cvn_id,
           static_cast<unsigned>(r.app_ref), qacl_name(r.signo), code, "");
}

namespace {

// The summary of a PP configuration event: each part with " deleted" before it when so.
void event_summary(char* buf, size_t size, const void* event) {
  char part[600];
  buf[0] = '\0';
  const size_t length = dossSignalLength(event);
  auto deleted = [&](const uint8_t* present, int bit, int32_t flag) {
    if (Qacl::is_present(present, bit) && flag) add(buf, size, " deleted");
  };
  switch (as<QaclEventCommon_t>(event).signo) {
    case QACL_PPDEVCNF_EVT: {
      if (length < sizeof(QaclPPDevCnfEvent_t)) return;
      const auto& e = as<QaclPPDevCnfEvent_t>(event);
      deleted(e.present, QaclPPDevCnfEvent_t::BIT_deleted, e.deleted);
      if (Qacl::is_present(e.present, QaclPPDevCnfEvent_t::BIT_pp)) {
        dsTrc_devSummary(part, sizeof part, e.pp);
        add(buf, size, "%s", part);
      }
      return;
    }
    case QACL_PPUSERCNF_EVT: {
      if (length < sizeof(QaclPPUserCnfEvent_t)) return;
      const auto& e = as<QaclPPUserCnfEvent_t>(event);
      deleted(e.present, QaclPPUserCnfEvent_t::BIT_deleted, e.deleted);
      if (Qacl::is_present(e.present, QaclPPUserCnfEvent_t::BIT_user)) {
        dsTrc_usrSummary(part, sizeof part, e.user);
        add(buf, size, "%s", part);
      }
      return;
    }
    case QACL_PPCNF_EVT: {
      if (length < sizeof(QaclPPCnfEvent_t)) return;
      using E = QaclPPCnfEvent_t;
      const auto& e = as<E>(event);
      deleted(e.present, E::BIT_deletedDev, e.deletedDev);
      if (Qacl::is_present(e.present, E::BIT_pp)) {
        dsTrc_devSummary(part, sizeof part, e.pp);
        add(buf, size, "%s", part);
      }
      add(buf, size, "  | ");
      deleted(e.present, E::BIT_deletedUser, e.deletedUser);
      if (Qacl::is_present(e.present, E::BIT_user)) {
        dsTrc_usrSummary(part, sizeof part, e.user);
        add(buf, size, "%s", part);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

void dsTrc_event(const void* event) {
  const auto& e = as<QaclEventCommon_t>(event);
  if (!spy_enabled(dsLogKey, SPY_NORMAL)) return;
  char summary[1000];
  event_summary(summary, sizeof summary, event);
  DS_TRACE(SPY_NORMAL, ({.signo = e.signo, .cvn = e.cvn_id}),
           "    receiving            [%d]   %s  %s", e.cvn_id, qacl_name(e.signo), summary);
}

void dsTrc_notification(const void* signal, const char* direction) {
  const uint32_t signo = dossSignalNo(signal);
  const auto& h = as<DsNtfHead_t>(signal);
  const auto origin = static_cast<unsigned long>(h.origin);
  const int n = static_cast<int>(h.counter);
  if (signo >= DS_NTF_CVN_CONN_FIRST && signo <= DS_NTF_CVN_CONN_LAST) {
    const auto& s = as<DsNtfCvnConn_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.cvnId}),
             "    %10s           cvn[%d] (%d:%08lX) %s '%s' '%.*s'", direction,
             static_cast<int>(s.cvnId), n, origin, ds_name(signo), conn_state_name(s.connState),
             DS_FIELD(s.name));
  } else if (signo >= DS_NTF_DEV_FIRST && signo <= DS_NTF_DEV_LAST) {
    const auto& s = as<DsNtfRecord_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .gppn = s.id}),
             "    %10s           ppn[%d] (%d:%08lX) %s flags[%08X,%08X,%08X]   %s", direction,
             static_cast<int>(s.id), n, origin, ds_name(signo), s.flags[0], s.flags[1], s.flags[2],
             "");
  } else if (signo >= DS_NTF_USR_FIRST && signo <= DS_NTF_USR_LAST) {
    const auto& s = as<DsNtfRecord_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .guid = s.id}),
             "    %10s           uid[%d] (%d:%08lX) %s flags[%08X,%08X,%08X]   %s", direction,
             static_cast<int>(s.id), n, origin, ds_name(signo), s.flags[0], s.flags[1], s.flags[2],
             "");
  } else if (signo >= DS_NTF_PP_FIRST && signo <= DS_NTF_PP_LAST) {
    const auto& s = as<DsNtfPp_t>(signal);
    DS_TRACE(
        SPY_NORMAL, ({.signo = signo, .gppn = s.ppn, .guid = s.uid}),
        "    %10s           uid[%d] ppn[%d] (%d:%08lX) %s flags[%08X,%08X,%08X,%08X,%08X]   %s",
        direction, static_cast<int>(s.uid), static_cast<int>(s.ppn), n, origin, ds_name(signo),
        s.usrFlags[0], s.usrFlags[1], s.usrFlags[2], s.devFlags[0], s.devFlags[1], "");
  } else if (signo >= DS_USR_ZCM && signo <= DS_NTF_USR_ZCM_LAST) {
    const auto& s = as<DsNtfUsrZcm_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .guid = s.uid}),
             "    %10s           uid[%d] (%d:%08lX) %s flags[%08X]", direction,
             static_cast<int>(s.uid), n, origin, ds_name(signo), s.flags);
  } else if (signo >= DS_NTF_CR_FIRST && signo <= DS_NTF_CR_LAST) {
    const auto& s = as<DsNtfCr_t>(signal);
    DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.room.cvnid, .gcr = s.id}),
             "    %10s           id[%d] (%d:%08lX) %s flags[%08X] cvnid[%d]   %s", direction,
             static_cast<int>(s.id), n, origin, ds_name(signo), s.flags,
             static_cast<int>(s.room.cvnid), "");
  } else {
    SPY_LOG(dsLogKey, SPY_MINOR, "                         %d NOT a recognized DS signal",
            static_cast<int>(signo));
  }
}

void dsTrc_rh(const void* signal) {
  const uint32_t signo = dossSignalNo(signal);
  switch (signo) {
    case RH_DS_SIGNO_TRANSACTION_END_TO_DS: {
      const auto& s = as<DsRhTransactionEnd_t>(signal);
      DS_TRACE(SPY_NORMAL,
               ({.signo = signo,
                 .cvn = s.cvnId,
                 .gppn = s.globPPN,
                 .guid = s.globUID,
                 .ipei = s.ipei,
                 .num = s.number}),
               "    receiving            %s  cvnid[%03d]  from-cvnid[%03d]  gppn[%05d]  "
               "ipei['%.*s']  guid[%05d]  num['%.*s']  from-ppn[%05d]  from-ipei['%.*s']",
               ds_name(signo), static_cast<int>(s.cvnId), static_cast<int>(s.fromCvnId),
               static_cast<int>(s.globPPN), DS_FIELD(s.ipei), static_cast<int>(s.globUID),
               DS_FIELD(s.number), static_cast<int>(s.fromPPN), DS_FIELD(s.fromIpei));
      return;
    }
    case DS_RH_DELETE_DEV_REQUEST: {
      const auto& s = as<DsRhDeleteDevRequest_t>(signal);
      DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.cvnId, .gppn = s.globPPN, .ipei = s.ipei}),
               "    receiving            %s  cvnid[%d] ppn[%d] ipei['%.*s']", ds_name(signo),
               static_cast<int>(s.cvnId), static_cast<int>(s.globPPN), DS_FIELD(s.ipei));
      return;
    }
    case DS_RH_DELETE_USR_REQUEST: {
      const auto& s = as<DsRhDeleteUsrRequest_t>(signal);
      DS_TRACE(SPY_NORMAL, ({.signo = signo, .cvn = s.cvnId, .guid = s.globUID, .num = s.number}),
               "    receiving            %s  cvnid[%d] uid[%d] num['%.*s']", ds_name(signo),
               static_cast<int>(s.cvnId), s.globUID, DS_FIELD(s.number));
      return;
    }
    case DS_RH_DELETE_USR_FIXED_REQUEST: {
      const auto& s = as<DsRhDeleteUsrFixedRequest_t>(signal);
      DS_TRACE(SPY_NORMAL,
               ({.signo = signo,
                 .cvn = s.cvnId,
                 .gppn = s.globPPN,
                 .guid = s.globUID,
                 .ipei = s.ipei,
                 .num = s.number}),
               "    receiving            %s  cvnid[%d] luid[%d] guid[%d] num['%.*s'] lppn[%d] "
               "gppn[%d] ipei['%.*s']",
               ds_name(signo), static_cast<int>(s.cvnId), s.locUID, s.globUID, DS_FIELD(s.number),
               static_cast<int>(s.locPPN), static_cast<int>(s.globPPN), DS_FIELD(s.ipei));
      return;
    }
    default:
      SPY_LOG(dsLogKey, SPY_MINOR, "    receiving            %d unrecognized DS_RH signal",
              static_cast<int>(signo));
  }
}

void dsTrc_terminateTexts(void* signal) {
  auto end = [](auto& field) { field[sizeof field - 1] = '\0'; };
  switch (dossSignalNo(signal)) {
    case DS_RH_DELETE_DEV_REQUEST:
      end(static_cast<DsRhDeleteDevRequest_t*>(signal)->ipei);
      break;
    case DS_RH_DELETE_USR_REQUEST:
      end(static_cast<DsRhDeleteUsrRequest_t*>(signal)->number);
      break;
    case DS_RH_DELETE_USR_FIXED_REQUEST: {
      auto* s = static_cast<DsRhDeleteUsrFixedRequest_t*>(signal);
      end(s->number);
      end(s->ipei);
      break;
    }
    case RH_DS_SIGNO_TRANSACTION_END_TO_DS: {
      auto* s = static_cast<DsRhTransactionEnd_t*>(signal);
      end(s->ipei);
      end(s->number);
      end(s->fromIpei);
      break;
    }
    default:
      break;
  }
}
