// The container's create operations and the entry points of the site event handlers (see
// rh_container.h): whether a transaction may start, its identity from the central records.
#include <cstdio>
#include <cstring>

#include "ds.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_attach.h"
#include "rh_container.h"
#include "rh_login.h"
#include "rh_request.h"
#include "rh_subscr.h"
#include "rh_trace.h"

namespace {

// A null pointer and four zero bytes both count as absent, so callers need no null test of their
// own.
bool no_pari(const uint8_t* p) { return !p || (p[0] | p[1] | p[2] | p[3]) == 0; }
// Neither pointer may be null. sourceIds gets here only with a resolved source site, which rules
// out a null srcPari.
bool same_pari(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 4) == 0; }

// The identity and roaming data every entry point fills alike.
struct Args {
  // Value-initialised, so the fields that fill leaves alone, such as srcLocPPN, srcLocUID and
  // reAttach, keep their defaults until an entry point sets them.
  rhTransKeyData key{};
  rhRoamingData roaming{};
};
// The user part needs both a non-zero uid in the device record and a user record. With uid 7 and a
// null usr the key still gets globUID 7, but permanent is 0 and the number stays unset. The
// source-local ids are left to the caller.
Args fill(const QcnfPp_t& pp, const QcnfPpUsr_t* usr) {
  Args a;
  const QcnfPpDev_t& d = pp.dev;
  a.key.globPPN = d.ppn;
  a.key.globUID = d.uid;
  a.key.relType = d.rel_type;
  const bool user = d.uid != 0 && usr != nullptr;
  // The whole conjunction is the condition of the ?:, and usr is read only once user has proved it
  // non-null.
  a.key.permanent = user && (usr->flags & PP_USR_HVN_PERMANENT) ? 1 : 0;
  // The whole number: DS looks a held user up by all of it.
  if (user && usr->number[0]) snprintf(a.key.number, sizeof a.key.number, "%s", usr->number);
  // The precision caps the copy at 15 characters and also keeps snprintf from reading past them
  // when the field has no terminator there.
  if (d.ipei[0]) snprintf(a.key.ipei, sizeof a.key.ipei, "%.15s", d.ipei);
  memcpy(a.roaming.cvnId, d.cvn_id, 4);
  memcpy(a.roaming.cvnIdAck, d.cvn_id_ack, 4);
  a.roaming.state = d.roaming_state;
  return a;
}

// Each pair is global id/source-local id: dev=12/3 is global device 12, known as 3 at the source
// site. The casts are there to match %d.
void trace_ids(const char* name, const rhTransKeyData& k, uint32_t cvn) {
  RH_TRACE(SPY_INFO, k.globPPN, cvn, 0, " rhClssTransContainer::%s: dev=%d/%d usr=%d/%d", name,
           static_cast<int>(k.globPPN), static_cast<int>(k.srcLocPPN), static_cast<int>(k.globUID),
           static_cast<int>(k.srcLocUID));
}

// Stands in for a null srcPari in createAttach, so the transaction gets four readable bytes that
// no_pari would also take as absent.
constexpr uint8_t kNoPari[4] = {};

}  // namespace

// roaming is written unconditionally and must not be null. The key comes back without source-local
// ids.
rhTransKeyData rh_entryKey(const QcnfPp_t& pp, const QcnfPpUsr_t* usr, rhRoamingData* roaming) {
  const Args a = fill(pp, usr);
  *roaming = a.roaming;
  return a.key;
}

// Common end of the create operations. Ownership goes to addTrans; the raw pointer returned is
// only a handle, null if the transaction was not entered.
rhClssTrans* rhClssTransContainer::start(std::unique_ptr<rhClssTrans> trans) {
  rhClssTrans* t = addTrans(std::move(trans));
  // Started only once entered: a refused transaction has sent nothing.
  if (t) t->continueTransaction();
  return t;
}

// One class serves ATTACH, ALREADY_MOVED and DEVICE_TOGGLE, told apart by type. Only srcPari may
// be null here; pari is passed on as it is.
rhClssTrans* rhClssTransContainer::createAttach(rhTransType type, const rhTransKeyData& key,
                                                const rhRoamingData& roaming, const uint8_t pari[4],
                                                const uint8_t srcPari[4]) {
  return start(
      std::make_unique<rhClssTransAttach>(type, key, roaming, pari, srcPari ? srcPari : kNoPari));
}

// A type other than these three creates nothing: it leaves a trace and returns null, which the
// entry points report as 0.
rhClssTrans* rhClssTransContainer::createUnSubscrDetachLogout(rhTransType type,
                                                              const rhTransKeyData& key,
                                                              const rhRoamingData& roaming,
                                                              const uint8_t pari[4]) {
  if (type == rhTransType::DETACH)
    return start(std::make_unique<rhClssTransDetach>(key, roaming, pari));
  if (type == rhTransType::UNSUBSCR)
    return start(std::make_unique<rhClssTransUnSubscr>(key, roaming, pari));
  if (type == rhTransType::LOGOUT)
    return start(std::make_unique<rhClssTransLogout>(key, roaming, pari));
  RH_TRACE(SPY_MINOR, key.globPPN, 0, 0,
           " rhClssTransContainer::createUnSubscrDetachLogout: type %s not created",
           rhTransTypeName(type));
  return nullptr;
}

// The type comes from the caller, while the transaction is looked up again by PPN. If that finds
// none, the change is dropped without a trace.
void rhClssTransContainer::chgRoamingState(uint32_t cvnId, rhTransType type, uint32_t globPPN,
                                           const rhRoamingData& roaming, const rhTimeStamps& ts) {
  rhClssTrans* t = nullptr;
  if (findTrans(globPPN, 0, &t) == rhTransType::NONE) return;
  if (hasOwnHandling(type)) {
    // The event is printed only when the transaction says it took the new state.
    if (t->receivedRoamingState(cvnId, roaming, ts)) t->printEventStateType(rhTransEvent::ROAMING);
    return;
  }
  RH_TRACE(SPY_MAJOR, globPPN, cvnId, 0,
           " rhClssTransContainer::chgRoamingState: unknown transaction type");
}

void rhClssTransContainer::receivedLocalData(uint32_t globPPN, uint32_t locPPN, uint32_t locUID,
                                             const rhTimeStamps& ts) {
  rhClssTrans* t = nullptr;
  // The order of the tests matters: t may be read only after findTrans has found something. A
  // LOCKED_DEVICE transaction is not given the local data.
  if (findTrans(globPPN, 0, &t) == rhTransType::NONE || t->type() == rhTransType::LOCKED_DEVICE)
    return;
  t->receivedLocalData(locPPN, locUID, ts);
  t->printEventStateType(rhTransEvent::LOCAL_DAT);
}

// The key must already come from fill, since globPPN, globUID and permanent are read here. If the
// source site can't be resolved, both source-local ids stay as they were.
void rhClssTransContainer::sourceIds(rhTransKeyData& key, const QcnfPp_t& pp,
                                     const QcnfPpUsr_t* usr, const uint8_t srcPari[4],
                                     const char* name) const {
  // 0 covers two cases, no source pari given and one that did not resolve; the traces at the end
  // tell them apart.
  const uint32_t src = no_pari(srcPari) ? 0 : rh_util_getCvnIdByPari(srcPari);
  const bool user = key.globUID != 0 && usr != nullptr;
  if (src != 0) {
    key.srcLocPPN = dsMap_GetCVNlocalPPN(src, key.globPPN);
    if (user) key.srcLocUID = dsMap_GetCVNlocalUID(src, key.globUID);
    // A device that moves on before DS has mapped it at the site it reached: the central
    // record's secondary ids are that site's, so the site still gets its INIT and deletions.
    if (same_pari(srcPari, pp.dev.cvn_id)) {
      // Only gaps are filled, so an id that DS does know wins. If DS gives 0 for the device and 41
      // for the user, and ppn_sec is 9, the key ends with srcLocPPN 9 and srcLocUID 41.
      if (key.srcLocPPN == 0) key.srcLocPPN = pp.dev.ppn_sec;
      if (user && key.srcLocUID == 0) key.srcLocUID = usr->uid_sec;
    }
    if (key.permanent)
      RH_TRACE(SPY_INFO, key.globPPN, 0, 0, " rhClssTransContainer::%s: sourceCvnID = %d", name,
               static_cast<int>(src));
    return;
  }
  // For a permanent user this is traced even when no source pari was given; for others a missing
  // pari passes silently.
  if (key.permanent)
    RH_TRACE(SPY_MINOR, key.globPPN, 0, 0, " rhClssTransContainer::%s: sourceCvnID not resolved",
             name);
  else if (!no_pari(srcPari))
    RH_TRACE(SPY_MINOR, key.globPPN, 0, 0, " rhClssTransContainer::%s%s: sourceCvnID not resolved",
             strcmp(name, "device_toggle") == 0 ? "" : "permanent user ", name);
}

// Returns 1 when a transaction was entered and started, 0 when one is already held for these ids
// or the new one was refused.
int rhClssTransContainer::device_newly_attached(const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                                                const uint8_t pari[4], const uint8_t srcPari[4],
                                                bool alreadyMoved) {
  // Tested first, so a busy device costs no DS look-ups.
  if (getTransType(pp.dev.ppn, pp.dev.uid) != rhTransType::NONE) return 0;
  Args a = fill(pp, usr);
  // The source ids must be in the key before createAttach, which starts the transaction before it
  // returns.
  sourceIds(a.key, pp, usr, srcPari, "device_newly_attached");
  trace_ids("device_newly_attached", a.key, 0);
  return createAttach(alreadyMoved ? rhTransType::ALREADY_MOVED : rhTransType::ATTACH, a.key,
                      a.roaming, pari, srcPari) != nullptr;
}

// Same path and results as device_newly_attached, but the type is fixed.
int rhClssTransContainer::device_toggle(const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                                        const uint8_t pari[4], const uint8_t srcPari[4]) {
  if (getTransType(pp.dev.ppn, pp.dev.uid) != rhTransType::NONE) return 0;
  Args a = fill(pp, usr);
  sourceIds(a.key, pp, usr, srcPari, "device_toggle");
  trace_ids("device_toggle", a.key, 0);
  return createAttach(rhTransType::DEVICE_TOGGLE, a.key, a.roaming, pari, srcPari) != nullptr;
}

// No DS look-up is made: source and target are the same site, hence pari is passed twice to
// createAttach.
int rhClssTransContainer::device_re_attached(const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                                             const uint8_t pari[4]) {
  if (getTransType(pp.dev.ppn, pp.dev.uid) != rhTransType::NONE) return 0;
  Args a = fill(pp, usr);
  // The central secondary ids: the site where it is already.
  a.key.reAttach = 1;
  a.key.srcLocPPN = pp.dev.ppn_sec;
  if (pp.dev.uid != 0 && usr) a.key.srcLocUID = usr->uid_sec;
  trace_ids("device_re_attached", a.key, 0);
  return createAttach(rhTransType::ATTACH, a.key, a.roaming, pari, pari) != nullptr;
}

// cvnId selects the site whose local ids go into the key, while pari is what the transaction
// itself receives.
int rhClssTransContainer::device_detached(const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                                          uint32_t cvnId, const uint8_t pari[4]) {
  if (getTransType(pp.dev.ppn, pp.dev.uid) != rhTransType::NONE) return 0;
  Args a = fill(pp, usr);
  a.key.srcLocPPN = dsMap_GetCVNlocalPPN(cvnId, pp.dev.ppn);
  if (usr) a.key.srcLocUID = dsMap_GetCVNlocalUID(cvnId, pp.dev.uid);
  trace_ids("device_detached", a.key, cvnId);
  return createUnSubscrDetachLogout(rhTransType::DETACH, a.key, a.roaming, pari) != nullptr;
}

// 1 means a transaction was held for these ids, not that it accepted the change. The new state is
// taken from roaming; pp supplies only the ids.
int rhClssTransContainer::roaming_state_changed(uint32_t cvnId, const QcnfPp_t& pp,
                                                const rhRoamingData& roaming,
                                                const rhTimeStamps& ts) {
  const rhTransType type = getTransType(pp.dev.ppn, pp.dev.uid);
  if (type == rhTransType::NONE) return 0;
  chgRoamingState(cvnId, type, pp.dev.ppn, roaming, ts);
  return 1;
}

rhClssTrans* rhClssTransContainer::createSubscr(int32_t kind, const rhTransKeyData& key,
                                                const rhRoamingData& roaming,
                                                const uint8_t pari[4]) {
  return start(std::make_unique<rhClssTransSubscr>(key, roaming, pari, kind));
}

// The key goes out as fill made it, with no source-local ids; kind is handed on unread.
int rhClssTransContainer::device_subscribed(const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                                            const uint8_t pari[4], int32_t kind) {
  if (getTransType(pp.dev.ppn, pp.dev.uid) != rhTransType::NONE) return 0;
  const Args a = fill(pp, usr);
  return createSubscr(kind, a.key, a.roaming, pari) != nullptr;
}

// Unlike device_detached, this looks up no local ids for the key.
int rhClssTransContainer::device_unsubscribed(const QcnfPp_t& pp, const QcnfPpUsr_t* usr,
                                              const uint8_t pari[4]) {
  if (getTransType(pp.dev.ppn, pp.dev.uid) != rhTransType::NONE) return 0;
  const Args a = fill(pp, usr);
  return createUnSubscrDetachLogout(rhTransType::UNSUBSCR, a.key, a.roaming, pari) != nullptr;
}

namespace {
// The transaction of the PPN when it is of the type.
template <class T>
T* held_as(const rhClssTransContainer& c, uint32_t globPPN, rhTransType type) {
  rhClssTrans* t = nullptr;
  // The cast rests on the type alone, so callers must pair T with the matching rhTransType. A
  // globPPN of 0 gives null whatever was found.
  return c.findTrans(globPPN, 0, &t) == type && globPPN ? static_cast<T*>(t) : nullptr;
}
}  // namespace

// Returns 1 even when no SUBSCR transaction is held; such a confirmation is simply ignored.
int rhClssTransContainer::subscriptionConfirmed(uint32_t globPPN) {
  if (auto* t = held_as<rhClssTransSubscr>(*this, globPPN, rhTransType::SUBSCR)) {
    (void)t->subscriptionConfirmed();
    // Printed whatever the handler returned, as its result is discarded above.
    t->printEventStateType(rhTransEvent::SUBSC_CNF);
  }
  return 1;
}

int rhClssTransContainer::unsubscriptionConfirmed(uint32_t globPPN) {
  // This and deviceDeletedConfirmed address the same UNSUBSCR transaction, each through its own
  // handler and event.
  if (auto* t = held_as<rhClssTransUnSubscr>(*this, globPPN, rhTransType::UNSUBSCR)) {
    t->unsubscriptionConfirmed();
    t->printEventStateType(rhTransEvent::UNSUBSCR);
  }
  return 1;
}

// Also returns 1 when nothing matched; ts is used only if the transaction is still held.
int rhClssTransContainer::deviceDeletedConfirmed(uint32_t globPPN, const rhTimeStamps& ts) {
  if (auto* t = held_as<rhClssTransUnSubscr>(*this, globPPN, rhTransType::UNSUBSCR)) {
    t->deviceDeletedConfirmed(ts);
    t->printEventStateType(rhTransEvent::DELETED_DEV);
  }
  return 1;
}
