// Change pushes: the store's notifications become event messages on every web session that
// may read, but the session whose request made the change. Runs on the APPWEB task under the
// web mutex; sending only queues on each socket (a socket over its budget is closed by the
// server), so no browser holds the task up.
#include "appweb_push.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_udv.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "nh.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_health.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"
#include "spy.h"

namespace {

using Json = WsJson;

// {"<member>":[<object>],"do":"<event>"}: the data member first, no "id".
std::string event_text(const char* member, json_t* object, const char* event) {
  Json m(json_object());
  json_t* list = json_array();
  json_array_append_new(list, object);
  json_object_set_new(m.get(), member, list);
  json_object_set_new(m.get(), "do", json_string(event));
  return ws_dump(m.get());
}

// The system object as getSys shows it, each session with its own upload path.
void push_sys(web::SocketId origin) {
  SPY_LOG(appweb_key(), SPY_NORMAL, "CHG");
  auto r = std::make_unique<WsSysRecord>();
  ws_load_sys_record(*r);
  for (auto& [id, s] : appweb_ws_open_sessions()) {
    if (id == origin) continue;
    snprintf(r->upload, sizeof r->upload, "upload/%08X", s.connId);
    Json o(json_object());
    encode_sys_data(o.get(), *r);
    Json m(json_object());
    json_object_set(m.get(), "sys", o.get());
    json_object_set_new(m.get(), "do", json_string("chgSysEvt"));
    (void)appweb_ws_push_to(id, s, ws_dump(m.get()));
  }
}

// Added, deleted or changed: the add and delete bits of flag word 0 (or the signal).
const char* pick(uint32_t signo, uint32_t flags, const char* add, const char* del,
                 const char* chg) {
  const int key = appweb_key();
  if (signo == NH_CREATED || (flags & 0x1)) {
    SPY_LOG(key, SPY_NORMAL, "ADD");
    return add;
  }
  if (signo == NH_DELETED || (flags & 0x2)) {
    SPY_LOG(key, SPY_NORMAL, "DEL");
    return del;
  }
  SPY_LOG(key, SPY_NORMAL, "CHG");
  return chg;
}

template <class Record>
bool payload(const NhEvent_t& e, Record* out) {
  if (e.length < sizeof(Record)) return false;
  memcpy(out, nhEventData(&e), sizeof(Record));
  return true;
}

// The health of the site connections (entity 1) as getHSt shows it, to every session: the
// store makes this change, never a request.
void push_health(const NhEvent_t& e, uint32_t flags, web::SocketId origin) {
  QcnfHealthState_t state;
  if (flags != (1u << QCNF_ENTITY_CVN_CONNECT)) {
    SPY_LOG(appweb_key(), SPY_NORMAL, "CHG UNKNOWN HEALTH STATE");
    return;
  }
  if (!payload(e, &state)) return;
  SPY_LOG(appweb_key(), SPY_NORMAL, "CHG QCNF_ENTITY_CVN_CONNECT");
  json_t* o = json_object();
  encode_health_state_data(o, &state, QCNF_ENTITY_CVN_CONNECT);
  appweb_ws_push(event_text("hsts", o, "chgHStEvt"), origin);
}

struct GroupName {
  int32_t group;
  const char* name;
};
const GroupName kGroups[] = {
    {QCNF_HEALTH_STATE_PARAMS, "QCNF_HEALTH_STATE_PARAMS"},
    {QCNF_EULA_PARAMS, "QCNF_EULA_PARAMS"},
    {QCNF_SYS_PARAMS, "QCNF_SYS_PARAMS"},
    {QCNF_SYS_CERT_PARAMS, "QCNF_SYS_CERT_PARAMS"},
    {QCNF_FAC_PARAMS, "QCNF_FAC_PARAMS"},
    {QCNF_HVN_ACCOUNT_PARAMS, "QCNF_HVN_ACCOUNT_PARAMS"},
    {QCNF_CVN_CONNECT_PARAMS, "QCNF_CVN_CONNECT_PARAMS"},
    {QCNF_PP_PARAMS, "QCNF_PP_PARAMS"},
    {QCNF_PP_MOVED_PARAMS, "QCNF_PP_MOVED_PARAMS"},
    {QCNF_CONF_ROOM_PARAMS, "QCNF_CONF_ROOM_PARAMS"},
    {QCNF_FILE_PARAMS, "QCNF_FILE_PARAMS"},
    {QCNF_ADD_SET_PARAMS, "QCNF_ADD_SET_PARAMS"},
    {QCNF_COMPLIANCE_CONFIRM_PARAMS, "QCNF_COMPLIANCE_CONFIRM_PARAMS"},
    {QCNF_CIPHER_SUITES_PARAMS, "QCNF_CIPHER_SUITES_PARAMS"},
};

// The system settings the system page shows: name, SARI, subscription mode, notification
// mask and automatic device creation (not the security level).
constexpr uint32_t kSysShown = QCNF_MOD_SYS_NAME | QCNF_MOD_SYS_SARI | QCNF_MOD_SYS_SUBSCRIPTION |
                               QCNF_MOD_SYS_WEB_NOTIFY | QCNF_MOD_SYS_PP_DEV_AUTO_CREATE;

}  // namespace

void handleQcnfModifiedDataSignal(const NhEvent_t& e, uint32_t signo) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_FUNC, "handleQcnfModifiedDataSignal");
  const char* name = nullptr;
  for (const GroupName& g : kGroups)
    if (g.group == e.group) name = g.name;
  if (!name) {
    SPY_LOG(key, SPY_MINOR, "Unknown QCNF mod ind entity");
    return;
  }
  SPY_LOG(key, SPY_NORMAL, "%s", name);
  const web::SocketId origin = ws_origin_socket(e.origin);
  const uint32_t flags = e.mod_flags[0];
  const bool none = qcnf_get_web_client_no_notify() == QCNF_WEB_NOTIFY_NONE;
  switch (e.group) {
    case QCNF_SYS_PARAMS:
      if (flags & kSysShown) push_sys(origin);
      break;
    case QCNF_FAC_PARAMS:
      if (flags & 0x1) push_sys(origin);
      break;
    case QCNF_COMPLIANCE_CONFIRM_PARAMS:
      if (flags & (QCNF_MOD_COMPLIANCE_ENABLED | QCNF_MOD_COMPLIANCE_TEXT)) push_sys(origin);
      break;
    case QCNF_HVN_ACCOUNT_PARAMS: {
      QcnfHvnAccount_t a;
      if (none || !payload(e, &a)) break;
      const char* ev = pick(signo, flags, "addActEvt", "delActEvt", "chgActEvt");
      appweb_ws_push(event_text("acts", encode_account_data(a), ev), origin);
      OPENSSL_cleanse(&a, sizeof a);
      break;
    }
    case QCNF_CVN_CONNECT_PARAMS: {
      auto c = std::make_unique<QcnfCvnConnect_t>();
      if (none || !payload(e, c.get())) break;
      const char* ev = pick(signo, flags, "addCvnEvt", "delCvnEvt", "chgCvnEvt");
      json_t* o = json_object();
      encode_cvn_data(o, *c);
      OPENSSL_cleanse(c.get(), sizeof *c);
      appweb_ws_push(event_text("cvns", o, ev), origin);
      break;
    }
    case QCNF_CONF_ROOM_PARAMS: {
      QcnfConfRoom_t r;
      if (none || !payload(e, &r)) break;
      const char* ev = pick(signo, flags, "addCRoEvt", "delCRoEvt", "chgCRoEvt");
      json_t* o = json_object();
      encode_conf_room_data(o, r);
      OPENSSL_cleanse(&r, sizeof r);
      appweb_ws_push(event_text("cros", o, ev), origin);
      break;
    }
    case QCNF_PP_PARAMS: {
      // Only the ids are read: the rows are made from the store as it is now.
      if (e.length < sizeof(QcnfPp_t)) break;
      const auto* pp = static_cast<const QcnfPp_t*>(nhEventData(&e));
      udv_rows_changed(pp->dev.ppn, pp->dev.uid, pp->usr.uid, static_cast<uint32_t>(pp->usr.ppn),
                       origin);
      break;
    }
    case QCNF_HEALTH_STATE_PARAMS:
      push_health(e, flags, origin);  // whatever the mask
      break;
    default:
      break;
  }
}

void handleEventLogModifiedDataSignal(const NhEvent_t& e) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_FUNC, "handleEventLogModifiedDataSignal");
  if (qcnf_get_web_client_no_notify() == QCNF_WEB_NOTIFY_NONE) return;
  if (e.group != NH_EVTLG_ENTRY && e.group != NH_EVTLG_CLEARED) {
    SPY_LOG(key, SPY_MINOR, "Unknown event log mod ind entity");
    return;
  }
  SPY_LOG(key, SPY_NORMAL, "SPY_TRACE_BUF");
  if (appweb_ws_open_sessions().empty()) return;
  spy_eventlog_entry_t entry{};
  if (e.group == NH_EVTLG_ENTRY && !payload(e, &entry)) return;
  // The cleared log (an empty slot) gives an empty list. Not keyed on the id: the first entry
  // after a clear has id 0.
  Json m(json_object());
  json_t* list = json_array();
  if (entry.count != 0) {
    json_t* o = json_object();
    encode_event_log_data(o, &entry);
    json_array_append_new(list, o);
  }
  json_object_set_new(m.get(), "evls", list);
  json_object_set_new(m.get(), "do", json_string("chgEvLEvt"));
  // The session that caused the entry (its own failed login, say) gets it too.
  appweb_ws_push(ws_dump(m.get()), 0);
}
