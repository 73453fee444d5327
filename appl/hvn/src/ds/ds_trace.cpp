// The trace lines of the signals DS sends and receives, one per signal at level 2, each
// under the trace filter's items of its family. The summaries of records, requests,
// answers and events that some lines end with come with the parts that read them; until
// then those lines end with an empty summary.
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

}  // namespace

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

void dsTrc_event(const void* event) {
  const auto& e = as<QaclEventCommon_t>(event);
  DS_TRACE(SPY_NORMAL, ({.signo = e.signo, .cvn = e.cvn_id}),
           "    receiving            [%d]   %s  %s", e.cvn_id, qacl_name(e.signo), "");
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
