// Web-socket requests of the site connections (getCvn, addCvn, chgCvn, delCvn) over the site
// object "cvn", and the request to sites to start a system update (updCvn). Under the web
// mutex.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "appweb.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qcnf_cvn.h"
#include "spy.h"

namespace {

// Translates between JSON and site records through the table wsCvnMembers, except for the problem
// text, which is not part of the record and is fetched from the store by site id. Adding, changing
// and deleting share change_cvn, which decodes, calls the store, signals appweb_queue and then
// answers with the site. Starting an update takes another path: it reads the sites and sends one
// request for each enabled one to qacl_queue, without putting anything in the answer.
constexpr WsEnumName kHealth[] = {{"hSi", QCNF_CVN_HEALTH_IDLE},
                                  {"hSw", QCNF_CVN_HEALTH_WARNING},
                                  {"hSE", QCNF_CVN_HEALTH_ERROR}};

// Each text member is kNeeded and carries the size of its own field, so resizing a field in the
// record needs no change in the table.
#define CVN_TEXT(key, f, secret)                                                       \
  {                                                                                    \
    key, WsType::kText, offsetof(QcnfCvnConnect_t, f), sizeof(QcnfCvnConnect_t::f), 0, \
        WsRule::kNeeded, nullptr, 0, nullptr, secret                                   \
  }
// Several members share one flags word, so the entry names a bit instead of a size. The rule is a
// parameter because the connected bit is shown only, while the others are needed from the browser.
#define CVN_BIT(key, f, bit, rule) \
  { key, WsType::kBit, offsetof(QcnfCvnConnect_t, f), 0, bit, rule, nullptr, 0, nullptr, false }

using Cvns = WsWipedRecords<QcnfCvnConnect_t>;

// "oPb": why HVN cannot reach the site, as the site link last found it ("" for nothing).
void add_problem(json_t* object, int32_t id) {
  char text[QCNF_CVN_PROBLEM_SIZE];
  qcnf_get_cvn_connect_problem(id, text, sizeof text);
  json_object_set_new(object, "oPb", ws_json_text(text));
}

// The problem text is added by position, which relies on element i of the list being the object
// made from recs[i].
json_t* site_list(const QcnfCvnConnect_t* recs, int n) {
  json_t* list = ws_encode_list(recs, sizeof *recs, n, wsCvnMembers, wsCvnMemberCount);
  for (int i = 0; i < n; ++i) add_problem(json_array_get(list, static_cast<size_t>(i)), recs[i].id);
  return list;
}

}  // namespace

// In the order written.
const WsMember wsCvnMembers[] = {
    {"idx", WsType::kId, offsetof(QcnfCvnConnect_t, id), 0, 0, WsRule::kShown, nullptr, 0, nullptr,
     false},
    CVN_TEXT("oNm", name, false),
    CVN_TEXT("oDs", description, false),
    CVN_TEXT("oD1", domain1, false),
    CVN_TEXT("oD2", domain2, false),
    CVN_TEXT("oUs", user, false),
    CVN_TEXT("oPw", password, true),
    CVN_BIT("oEn", flags, QCNF_CVN_ENABLED, WsRule::kNeeded),
    // Connected through either host.
    CVN_BIT("oCo", flags, QCNF_CVN_CONNECTED, WsRule::kShown),
    CVN_TEXT("oCI", cloudid, false),
    CVN_BIT("oPv", flags, QCNF_CVN_PROVISIONING, WsRule::kNeeded),
    CVN_BIT("oCv", sslflags, QCNF_SSL_VALIDATE_CERTS, WsRule::kNeeded),
    CVN_BIT("oCe", sslflags, QCNF_SSL_VALIDATE_EXPIRES, WsRule::kNeeded),
    CVN_BIT("oCh", sslflags, QCNF_SSL_VALIDATE_HOST_NAME, WsRule::kNeeded),
    CVN_BIT("oCa", sslflags, QCNF_SSL_ALLOW_UNCONFIGURED_TRUSTED, WsRule::kNeeded),
    CVN_BIT("oCi", sslflags, QCNF_SSL_IMPORT_CERTS, WsRule::kNeeded),
    // The browser sends the health back; only its type is checked.
    {"oHs", WsType::kEnum, offsetof(QcnfCvnConnect_t, health), 0, 0, WsRule::kTyped, kHealth,
     std::size(kHealth), "hSc", false},
};
const size_t wsCvnMemberCount = std::size(wsCvnMembers);

// The id in the record must already be the right one, since the problem text is looked up by it.
void encode_cvn_data(json_t* object, const QcnfCvnConnect_t& record) {
  SPY_LOG(appweb_key(), SPY_FUNC, "encode_cvn_data");
  ws_encode_members(object, &record, wsCvnMembers, wsCvnMemberCount);
  add_problem(object, record.id);
}

// Works in layers like the room decoder, but here id 0 stands for a new site and stored sites
// start at 1. A "-1" is read by %u as 4294967295, lies above QCNF_MAX_CVN_CONNECT and is refused
// before the cast to int.
bool decode_cvn_data(const json_t* object, QcnfCvnConnect_t* r, const WsMember** too_long) {
  SPY_LOG(appweb_key(), SPY_FUNC, "decode_cvn_data");
  // For id 0 nothing is loaded over these zeros, so a new site starts with id 0 and its connected
  // bit clear.
  OPENSSL_cleanse(r, sizeof *r);
  const json_t* idx = json_object_get(object, "idx");
  unsigned id = 0;
  if (!json_is_string(idx) || sscanf(json_string_value(idx), "%u", &id) != 1) return false;
  // An existing site is loaded by exactly its id (the store reads "at or above").
  if (id != 0 &&
      !(id <= QCNF_MAX_CVN_CONNECT && qcnf_get_cvn_connect(r, static_cast<int>(id), 1) == 1 &&
        r->id == static_cast<int32_t>(id)))
    return false;
  // The kTyped pass covers only the health member and runs only once the needed members were
  // accepted. An overlong text is reported through too_long by the first pass alone.
  return ws_decode_members(object, r, wsCvnMembers, wsCvnMemberCount, WsRule::kNeeded, too_long) &&
         ws_decode_members(object, r, wsCvnMembers, wsCvnMemberCount, WsRule::kTyped);
}

int handleGetCvnReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetCvnReq");
  // The count sizes the buffer below, so it has to be checked before the records are allocated.
  if (!ws_list_count_ok(c)) return RV_NOT_FOUND;
  Cvns all(static_cast<size_t>(c.cnt));
  const int total = qcnf_get_num_cvn_connect();
  // The store may return fewer sites than asked for; only the first n records are encoded.
  const int n = qcnf_get_cvn_connect(all.recs.data(), c.idx, c.cnt);
  json_object_set_new(c.answer, "cvns", site_list(all.recs.data(), n));
  json_object_set_new(c.answer, "total", json_integer(total));
  return RV_OK;
}

namespace {

// Selects the store call in change_cvn and whether the request must name a new site or a stored
// one.
enum class Change { kAdd, kChg, kDel };

// A request that cannot be decoded, or whose id does not suit the kind of change, returns before
// the store, the signal and the "cvns" answer. Past that point both the signal and the answer
// happen for every result.
int change_cvn(WsCall& c, Change kind) {
  Cvns one(1);
  QcnfCvnConnect_t& r = one.recs[0];
  const json_t* o = json_object_get(c.request, "cvn");
  const WsMember* too_long = nullptr;
  // An add needs id 0, a change or delete a stored id: a delete with id 0 compares false with true
  // and is refused. The decode must come first because it sets r.id.
  if (!o || !decode_cvn_data(o, &r, &too_long) || (kind == Change::kAdd) != (r.id == 0))
    return RV_NOT_FOUND;
  int result = RV_NOT_FOUND;
  // Deleting needs only the id, so it goes ahead even when a text is too long.
  if (too_long && kind != Change::kDel) {
    result = ws_refuse_too_long(c, *too_long);  // never stored cut or replaced
  } else if (kind == Change::kAdd) {
    result = qcnf_add_cvn_connect(&r, ws_origin(c.socket));
  } else if (kind == Change::kChg) {
    result = qcnf_chg_cvn_connect(&r, ws_origin(c.socket));
  } else {
    result = qcnf_del_cvn_connect(r.id, ws_origin(c.socket));
  }
  // The store tells no originator of its own change: the routes follow here, refused or not.
  appweb_send_signal({APPWEB_UPDATE_VIRTUAL_CVN_ACCOUNTS_REQ, appweb_queue, 0, 0});
  // The answer is built from the local record, so a deleted site is still sent back with the
  // values decoded above.
  json_object_set_new(c.answer, "cvns", site_list(&r, 1));
  return result;
}

}  // namespace

int handleAddCvnReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleAddCvnReq");
  return change_cvn(c, Change::kAdd);
}
int handleChgCvnReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleChgCvnReq");
  return change_cvn(c, Change::kChg);
}
int handleDelCvnReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleDelCvnReq");
  return change_cvn(c, Change::kDel);
}

// A negative idx means all sites, 1 to QCNF_MAX_CVN_CONNECT means that one site. Zero or a larger
// number leaves n at 0, so nothing is sent. The result is RV_OK in each case and tells nothing of
// whether an update started.
int handleUpdCvnReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleUpdCvnReq");
  Cvns sites(QCNF_MAX_CVN_CONNECT);
  int n = 0;
  if (c.idx < 0) {
    n = qcnf_get_cvn_connect(sites.recs.data(), 1, QCNF_MAX_CVN_CONNECT);
  } else if (c.idx >= 1 && c.idx <= QCNF_MAX_CVN_CONNECT) {
    n = qcnf_get_cvn_connect(sites.recs.data(), c.idx, 1);
    if (n == 1 && sites.recs[0].id != c.idx) n = 0;  // exactly that site, or none
  }
  for (int i = 0; i < n; ++i) {
    const QcnfCvnConnect_t& s = sites.recs[static_cast<size_t>(i)];
    // Disabled sites are passed over without an error, even when the request named just that one.
    if (!(s.flags & QCNF_CVN_ENABLED)) continue;
    auto* req = qacl_alloc_request<QaclTriggerSystemUpdateActionRequest_t>(s.id, s.id, appweb_queue,
                                                                           "APPWEB");
    req->action = QaclSystemUpdateActionType_t::startUpdate;
    // The value and its presence bit are set separately; a field added to this request needs both.
    Qacl::set_present(req->present, QaclTriggerSystemUpdateActionRequest_t::BIT_action);
    SPY_LOG(appweb_key(), SPY_MINOR, "Synchronize CVN[%d]", s.id);
    // The request is handed over here and must not be touched afterwards; each site gets its own
    // allocation.
    dossSendSignal(qacl_queue, req);
  }
  return RV_OK;
}
