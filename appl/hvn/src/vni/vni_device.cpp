// Handset device requests of the QAXI task and the reader of the "pp" element.
#include "vni_device.h"

#include <string.h>

#include <memory>
#include <span>

#include "qcnf_core.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "spy.h"
#include "vni_attr.h"
#include "vni_element.h"
#include "vni_event.h"
#include "vni_records.h"
#include "vni_request.h"
#include "vni_task.h"
#include "vni_user.h"

namespace Vni {

namespace {

int key() { return vni_state.key; }

// Put into the time stamps before a change is read: a stamp still holding it was not given.
constexpr int32_t kTsMarker = 1608;

// ---------------------------------------------------------------- the "pp" element

// Where the reading of the "pp" element ends: after a row, on any error recorded so far
// (any) or only on the row's own refusal.
const struct {
  const char* row;
  bool any;
} kStops[] = {{"timeStamp", true}, {"s", false}, {"uak", true}};

bool stops_after(const Request& r, const ReadRow& row, bool failed_here) {
  if (r.err_code == kNoError) return false;
  for (const auto& s : kStops)
    if (strcmp(s.row, row.name) == 0) return s.any || failed_here;
  return false;
}

// The IPEI in the store's own spelling, so that the UAK is deciphered under the key the
// answers encipher it with; a text the store refuses stays for the store to refuse.
void canonical_ipei(QcnfPpDev_t& d) {
  char canonical[sizeof d.ipei];
  if (d.ipei[0] && qcnf_pp_canonical_ipei(d.ipei, canonical) == RV_OK)
    memcpy(d.ipei, canonical, sizeof d.ipei);
}

// ---------------------------------------------------------------- store calls

void answer_dev(Request& r, const QcnfPpDev_t& d) {
  AddPPDevElement(r.connection, r.answer, kWholeMask, kWholeDevMask2, d);
}

// Reads the device back by PPN and answers it.
void answer_stored_dev(Request& r, uint32_t ppn) {
  auto d = std::make_unique<QcnfPpDev_t>();
  EvalCnfRetValue(r, qcnf_get_pp_dev(d.get(), ppn));
  if (r.err_code == kNoError) answer_dev(r, *d);
}

// A create names a PPN or UID that is in use: the store would change that record instead.
bool id_taken(Request& r, const QcnfPp_t& pp) {
  QcnfPpDev_t d;
  if (qcnf_pp_in_use(pp.dev.flags) && pp.dev.ppn != 0 && qcnf_get_pp_dev(&d, pp.dev.ppn) == RV_OK) {
    EvalCnfRetValue(r, RV_PP_DEV_PPN_EXISTS);
    return true;
  }
  if (qcnf_pp_in_use(pp.usr.flags) && pp.usr.uid != 0 &&
      qcnf_get_pp_usr(nullptr, pp.usr.uid) == RV_OK) {
    r.err_code = EExist;
    r.bad = "uid";
    return true;
  }
  return false;
}

// Stores the record the request asked for over the stored one it names; false when it
// names none (the first refusal stands).
using ReplaceFn = bool (*)(Request& r, QcnfPp_t& pp);

// Adds pp (count: the notifications the addition makes). A replacing create tries
// quietly first; when the store refuses with one of the errors in `retry`, replace takes
// over. On success pp is what was stored.
bool create(Request& r, QcnfPp_t& pp, int32_t count, bool replacing, std::span<const int32_t> retry,
            ReplaceFn replace) {
  if (!replacing) return !id_taken(r, pp) && vniStorePp(r, pp, 0, 0, QCNF_TS_IF_CHANGED, count);
  auto first = std::make_unique<QcnfPp_t>(pp);
  if (!id_taken(r, *first)) {
    VniChangeTag* tag = vniPpTag(r, count);
    CnfRetValue rv;
    {
      QuietStoreLog quiet(true);
      rv = qcnf_set_pp(first.get(), 0, 0, QCNF_TS_IF_CHANGED, vniTagHandle(tag));
    }
    vniFinishChange(r, rv, tag);
    if (r.err_code == kNoError) {
      pp = *first;
      return true;
    }
  }
  const int32_t err = r.err_code;
  const char* bad = r.bad;
  bool retried = false;
  for (int32_t e : retry) retried = retried || e == err;
  if (!retried) return false;
  r.err_code = kNoError;
  r.bad = nullptr;
  if (replace(r, pp)) return r.err_code == kNoError;
  r.err_code = err;
  r.bad = bad;
  return false;
}

// The device with the request's IPEI takes the element's values; its flags are only those
// the element gives, its PPN and its user stay.
bool replace_dev(Request& r, QcnfPp_t& pp) {
  auto found = std::make_unique<QcnfPp_t>();
  if (qcnf_get_pp_by_ipei(found.get(), pp.dev.ipei) != RV_OK) return false;
  QcnfPpDev_t& d = found->dev;
  const uint32_t ppn = d.ppn;
  const int32_t ts = d.ts;
  d.flags = QCNF_PP_IN_USE;
  ParsePpDevElement(r, d, true);
  d.ppn = ppn;
  if (r.err_code != kNoError) return true;
  const uint32_t mode = d.ts != ts ? QCNF_TS_CALLER : QCNF_TS_IF_CHANGED;
  if (vniStorePp(r, *found, 0, 0, mode, 1)) pp = *found;
  return true;
}

// The stored fixed pair of the request's PPN, UID or IPEI whose user has the requested
// number takes both elements' values; its PPN, UID and relation stay.
bool replace_fixed(Request& r, QcnfPp_t& pp) {
  auto found = std::make_unique<QcnfPp_t>();
  const CnfRetValue rv = pp.dev.ppn   ? qcnf_get_pp(found.get(), pp.dev.ppn, 0)
                         : pp.usr.uid ? qcnf_get_pp(found.get(), 0, pp.usr.uid)
                                      : qcnf_get_pp_by_ipei(found.get(), pp.dev.ipei);
  if (rv != RV_OK || strcmp(found->usr.number, pp.usr.number) != 0 ||
      found->dev.rel_type != PP_REL_FIXED || found->usr.rel_type != PP_REL_FIXED)
    return false;
  QcnfPpDev_t& d = found->dev;
  QcnfPpUsr_t& u = found->usr;
  const uint32_t ppn = d.ppn;
  const uint16_t uid = u.uid;
  const int32_t ts_dev = d.ts, ts_usr = u.ts;
  ParsePpDevElement(r, d, true);
  ParsePpUserElement(r, u, true);
  if (r.err_code != kNoError) return true;
  d.ppn = ppn;
  d.uid = uid;
  u.uid = uid;
  u.ppn = static_cast<int32_t>(ppn);
  d.rel_type = u.rel_type = PP_REL_FIXED;
  const uint32_t mode = d.ts != ts_dev || u.ts != ts_usr ? QCNF_TS_CALLER : QCNF_TS_IF_CHANGED;
  if (vniStorePp(r, *found, 0, 0, mode, 1)) pp = *found;
  return true;
}

// "replaceData" of the request, honoured only for a login that may replace data.
bool replacing(Request& r) {
  uint8_t replace = 0;
  (void)GetAttrBool(r, replace, "replaceData", false);
  return replace && r.connection && vniMayReplaceData(*r.connection);
}

// The stamps a change keeps when the element does not give them, with their log labels.
struct Stamp {
  const char* label;
  int32_t QcnfPpDev_t::*field;
};
constexpr Stamp kStamps[] = {
    {"timeStampDev:         ", &QcnfPpDev_t::ts},
    {"timeStampAdminDev:    ", &QcnfPpDev_t::ts_admin},
    {"timeStampRelationDev: ", &QcnfPpDev_t::ts_relation},
    {"timeStampRoaming:     ", &QcnfPpDev_t::ts_roaming},
    {"timeStampSubscription:", &QcnfPpDev_t::ts_subscr},
};

// The time-stamp mode of a change: the caller's stamp when "timeStamp" was given; stamps
// still holding the marker get the stored ones back.
uint32_t restore_stamps(QcnfPpDev_t& d, const QcnfPpDev_t& stored) {
  const uint32_t mode = d.ts != kTsMarker ? QCNF_TS_CALLER : QCNF_TS_IF_CHANGED;
  for (const Stamp& s : kStamps) {
    const bool given = d.*s.field != kTsMarker;
    SPY_LOG(key(), SPY_INFO, "%s old=%ld new=%ld set=%s", s.label,
            static_cast<long>(stored.*s.field), static_cast<long>(d.*s.field),
            given ? "true" : "false");
    if (!given) d.*s.field = stored.*s.field;
  }
  return mode;
}

}  // namespace

// ---------------------------------------------------------------- reader

void ParsePpDevElement(Request& r, QcnfPpDev_t& d, bool create) {
  const pugi::xml_node e = r.root.child("pp");
  if (!e) {
    r.err_code = EMissing;
    r.bad = "pp";
    return;
  }
  for (const ReadRow& row : vniDevReadRows()) {
    const char* bad_before = r.bad;
    const int32_t err_before = r.err_code;
    ReadElement(r, e, std::span(&row, 1), &d, create);
    if (strcmp(row.name, "ipei") == 0 && r.err_code == kNoError) canonical_ipei(d);
    if (stops_after(r, row, r.err_code != err_before || r.bad != bad_before)) return;
  }
}

// ---------------------------------------------------------------- the requests

void RequestCreatePPDev(Request& r) {
  auto pp = std::make_unique<QcnfPp_t>();
  ParsePpDevElement(r, pp->dev, true);
  if (r.err_code != kNoError) return;
  const bool replace = replacing(r);
  if (r.err_code != kNoError) return;
  pp->dev.flags |= QCNF_PP_IN_USE;
  static constexpr int32_t kRetry[] = {EExist, ENoMem};
  // An addition is announced twice: the record and the device's appearance.
  if (create(r, *pp, 2, replace, kRetry, replace_dev)) answer_stored_dev(r, pp->dev.ppn);
}

void RequestSetPPDev(Request& r) {
  auto d = std::make_unique<QcnfPpDev_t>();
  const pugi::xml_node e = r.root.child("pp");
  uint32_t ppn = 0;
  if (e) {
    if (!GetAttrUInt(r, ppn, "ppn", true, e)) return;
    if (ppn == 0 || ppn > QCNF_PP_MAX_PPN) {
      r.err_code = EInval;
      r.bad = "ppn";
      return;
    }
  }
  EvalCnfRetValue(r, qcnf_get_pp_dev(d.get(), ppn));
  if (r.err_code != kNoError) return;
  const auto stored = std::make_unique<QcnfPpDev_t>(*d);
  for (const Stamp& s : kStamps) d.get()->*s.field = kTsMarker;
  ParsePpDevElement(r, *d, false);
  if (r.err_code != kNoError) return;
  const uint32_t mode = restore_stamps(*d, *stored);
  // A subscribed device that a client unsubscribes is to be dropped by the sites too.
  d->subscr_reset = stored->subscr_state != 0 && d->subscr_state == 0;
  // The device with its user, so that the link stays as it is.
  auto pp = std::make_unique<QcnfPp_t>();
  EvalCnfRetValue(r, qcnf_get_pp(pp.get(), ppn, 0));
  if (r.err_code != kNoError) return;
  pp->dev = *d;
  if (vniStorePp(r, *pp, 0, 0, mode, 1)) answer_stored_dev(r, ppn);
}

void RequestDeletePPDev(Request& r) {
  uint32_t ppn = 0;
  if (!GetAttrUInt(r, ppn, "ppn", true)) return;
  auto pp = std::make_unique<QcnfPp_t>();
  const bool found = ppn >= 1 && ppn <= QCNF_PP_MAX_PPN && qcnf_get_pp(pp.get(), ppn, 0) == RV_OK &&
                     qcnf_pp_in_use(pp->dev.flags);
  const int32_t rel = found ? pp->dev.rel_type : PP_REL_UNBOUND;
  if (!found || (rel != PP_REL_UNBOUND && !qcnf_pp_in_use(pp->usr.flags))) {
    r.err_code = ENoEnt;
    return;
  }
  if (rel == PP_REL_DYNAMIC) {
    // The user stays, without its device.
    pp->usr.rel_type = PP_REL_UNBOUND;
    pp->usr.ppn = 0;
  }
  // One notification carries the device and its user.
  (void)vniStorePp(r, *pp, 1, rel == PP_REL_FIXED, QCNF_TS_KEEP, 1);
}

void RequestGetPPDev(Request& r) {
  uint32_t start = 0;
  if (!GetAttrUInt(r, start, "ppn", true)) return;
  const int max = vniMaxRecords(r);
  if (max < 0) return;
  const int n = vniAnswerRange<QcnfPpDev_t>(
      start <= QCNF_PP_MAX_PPN ? static_cast<int>(start) : -1, max,
      [](QcnfPpDev_t* list, int first, int count) {
        return qcnf_get_pp_dev_range(list, static_cast<uint32_t>(first), count);
      },
      [&](const QcnfPpDev_t& d) { answer_dev(r, d); });
  if (n == 0) r.err_code = ENoEnt;
}

void RequestGetPPDevByIPEI(Request& r) {
  char ipei[sizeof QcnfPpDev_t::ipei];
  if (!GetAttrText(r, ipei, sizeof ipei, sizeof ipei - 1, "ipei", true)) return;
  auto pp = std::make_unique<QcnfPp_t>();
  EvalCnfRetValue(r, qcnf_get_pp_by_ipei(pp.get(), ipei));
  if (r.err_code == kNoError) answer_dev(r, pp->dev);
}

void RequestCreateFixedPP(Request& r) {
  auto pp = std::make_unique<QcnfPp_t>();
  // The store gives the key lock its default PIN.
  pp->usr.key_lock_enable = 1;
  ParsePpDevElement(r, pp->dev, true);
  ParsePpUserElement(r, pp->usr, true);
  if (r.err_code != kNoError) return;
  pp->dev.rel_type = pp->usr.rel_type = PP_REL_FIXED;
  const bool replace = replacing(r);
  if (r.err_code != kNoError) return;
  pp->dev.flags |= QCNF_PP_IN_USE;
  pp->usr.flags |= QCNF_PP_IN_USE;
  static constexpr int32_t kRetry[] = {EExist, EInval, ENoMem};
  if (!create(r, *pp, 2, replace, kRetry, replace_fixed)) return;
  HandleUserCoaData(r, pp->usr);
  if (r.err_code != kNoError) return;
  auto stored = std::make_unique<QcnfPp_t>();
  EvalCnfRetValue(r, qcnf_get_pp(stored.get(), pp->dev.ppn, 0));
  if (r.err_code != kNoError) return;
  answer_dev(r, stored->dev);
  AddPPUserElement(r.connection, r.answer, kWholeMask, 0xFFFFFFFF, 0xFFFFFFFF, 0, stored->usr);
}

}  // namespace Vni
