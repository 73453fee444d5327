// RH's side of the notification handler: its five registrations, the callbacks that run on
// NH's task and copy what RH needs onto the RH queue, and the handling of a forwarded PP
// change on the RH task (see rh_if_nh.h).
#include "rh_if_nh.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ds.h"
#include "nh.h"
#include "qacl.h"
#include "qacl_catalogue.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_request.h"
#include "rh_trace.h"

namespace {

using Qacl::is_present;

// The dataclass a callback was registered for; anything else gets one level-3 line.
bool expected(const NhEvent_t* e, int32_t comp, int32_t group, const char* name) {
  // Compares the component before the group, so a wrong event yields one trace line and the
  // callback drops it.
  if (e->comp != comp) {
    SPY_LOG(rhLogKey, SPY_MINOR, "%s: unexpected dataclass.comp = %d", name, e->comp);
    return false;
  }
  if (e->group != group) {
    SPY_LOG(rhLogKey, SPY_MINOR, "%s: unexpected dataclass.group = %d", name, e->group);
    return false;
  }
  return true;
}

// The site event itself, at the size of its own structure.
void forward_event(const NhEvent_t* e, const char* name) {
  // A null copy means the notified length holds no whole event; the event is then traced and
  // dropped.
  void* copy = Qacl::event_copy(nhEventData(e), e->length);
  if (!copy) {
    SPY_LOG(rhLogKey, SPY_MINOR, "%s: element = %d: %u bytes hold no whole event, dropped", name,
            e->element, static_cast<unsigned>(e->length));
    return;
  }
  // The trace reads the copy before it is posted; after the post below, nothing here touches it
  // again.
  SPY_LOG(rhLogKey, SPY_INFO, "%s: group = %d, element = %d: send signal=%d, size=%d ", name,
          e->group, e->element, static_cast<int>(dossSignalNo(copy)),
          static_cast<int>(dossSignalLength(copy)));
  // On the site's lane, within its budget: a flooding site cannot fill RH's queue.
  const auto* ev = static_cast<const QaclEventCommon_t*>(copy);
  (void)nhPostSiteSignal(rh_queue, ev->cvn_id, ev->signo, copy);
}

// Whether the PP configuration event carries its device part; false when it is too short.
bool has_device(const NhEvent_t* e) {
  // The length is checked before the presence bits are read. A PPCnf that is too short therefore
  // counts as one without a device: the device registration drops it, and the user registration
  // passes it to forward_event, where the copy decides.
  if (e->length < sizeof(QaclPPCnfEvent_t)) return false;
  const auto* ev = static_cast<const QaclPPCnfEvent_t*>(nhEventData(e));
  return is_present(ev->present, QaclPPCnfEvent_t::BIT_pp);
}

// Takes every element of the roaming type; component and group are the only filter.
int rh_if_nh_rmg_callback(const NhEvent_t* e) {
  constexpr const char* kName = "rh_if_nh_rmg_callback";
  if (expected(e, NH_COMP_QACL, QACL_EVENTTYPE_ROAMING, kName)) forward_event(e, kName);
  return 0;
}

// The PP configuration registrations: each takes its own event and the PPCnf events that
// carry (device registration) or lack (user registration) the device part, so that a PPCnf
// reaches RH once.
int pp_cnf_callback(const NhEvent_t* e, int32_t group, int32_t own, bool device,
                    const char* name) {
  if (!expected(e, NH_COMP_QACL, group, name)) return 0;
  // Any element besides the registration's own event and the PPCnf is traced and dropped.
  if (e->element != own && e->element != QACL_PPCNF_EVT) {
    SPY_LOG(rhLogKey, SPY_MINOR, "%s: unexpected dataclass.element = %d", name, e->element);
    return 0;
  }
  // Splits the PPCnf between the two registrations. One that carries a device part gives
  // has_device true: the device side (device = true) forwards it, and the user side (device =
  // false) drops it with a trace. Without a device part the roles swap, and the device side drops
  // it silently.
  if (e->element == QACL_PPCNF_EVT && has_device(e) != device) {
    if (!device)
      SPY_LOG(rhLogKey, SPY_INFO, "%s: pp dat ignored for dataclass.element = %d", name,
              e->element);
    return 0;
  }
  forward_event(e, name);
  return 0;
}

// The device side of the split: PPDevCnf events, and PPCnf events with a device part.
int rh_if_nh_pp_callback(const NhEvent_t* e) {
  return pp_cnf_callback(e, QACL_EVENTTYPE_PPDEVCNF, QACL_PPDEVCNF_EVT, true,
                         "rh_if_nh_pp_callback");
}

// The user side of the split: PPUserCnf events, and PPCnf events without a device part.
int rh_if_nh_usr_callback(const NhEvent_t* e) {
  return pp_cnf_callback(e, QACL_EVENTTYPE_PPUSERCNF, QACL_PPUSERCNF_EVT, false,
                         "rh_if_nh_usr_callback");
}

// The change words that concern RH: deletions, subscriptions, links, additions, sites.
bool concerns_rh(const uint32_t* m) {
  // The user bits are looked for in change word 0 and the device bits in word 3; changes flagged
  // in other words alone are not forwarded. A flag newly handled in
  // rh_if_forwarded_cnf_callback_content must also be added here, or its change may not reach the
  // RH task.
  constexpr uint32_t kUsr = QCNF_MOD_PP_USR_DELETED | QCNF_MOD_PP_USR_PPN | QCNF_MOD_PP_USR_ADDED;
  constexpr uint32_t kDev = QCNF_MOD_PP_DEV_DELETED | QCNF_MOD_PP_DEV_IPEI |
                            QCNF_MOD_PP_DEV_SUBSCRIPTION | QCNF_MOD_PP_DEV_UID |
                            QCNF_MOD_PP_DEV_ADDED | QCNF_MOD_PP_DEV_CVN_ID |
                            QCNF_MOD_PP_DEV_CVN_ID_ACK;
  return (m[0] & kUsr) || (m[3] & kDev);
}

// Runs on NH's task, so it filters and copies but touches no transaction;
// rh_if_forwarded_cnf_callback_content does that work on the RH task.
int rh_if_nh_cnf_callback(const NhEvent_t* e) {
  constexpr const char* kName = "rh_if_nh_cnf_callback";
  if (!expected(e, NH_COMP_CNF, QCNF_PP_PARAMS, kName)) return 0;
  // A size mismatch is traced but does not stop the change, because the receiver copies no more
  // than its own record holds and leaves the rest zero.
  if (e->length != sizeof(QcnfPp_t))
    SPY_LOG(rhLogKey, SPY_MINOR, "%s: QCNF_PP_PARAMS size mismatch %d/%d", kName,
            static_cast<int>(e->length), static_cast<int>(sizeof(QcnfPp_t)));
  const uint32_t* m = e->mod_flags;
  // Tested before the allocation, so a change that does not concern RH costs no signal.
  if (!concerns_rh(m)) return 0;
  // The head and the record as they came: no larger than the notification.
  const size_t size = nhEventSize(e);
  auto* copy = static_cast<NhEvent_t*>(dossAllocSignal(size, RH_SIGNO_QCNF_NH_NOITFICATION));
  memcpy(copy, e, size);
  // The memcpy has overwritten the head of the signal, signo included, so RH's number has to be
  // set after the copy.
  copy->signo = RH_SIGNO_QCNF_NH_NOITFICATION;
  SPY_LOG(rhLogKey, SPY_INFO,
          "%s: group/element = %d/%d, elements = %d / %d / %d / %d / %d :: send "
          "RH_SIGNO_QCNF_NH_NOITFICATION",
          kName, e->group, e->element, m[0], m[1], m[2], m[3], m[4]);
  dossSendSignal(rh_queue, copy);
  return 0;
}

// Turns a change of a site's connection into a small signal of RH's own. Events that do not fit
// are dropped without a trace, unlike in the other callbacks.
int rh_if_nh_cvn_callback(const NhEvent_t* e) {
  if (e->comp != NH_COMP_CNF || e->group != QCNF_CVN_CONNECT_PARAMS) return 0;
  // Either connected bit is enough. The length is checked here because the record is read as a
  // whole structure below.
  if (!(e->mod_flags[0] &
        (QCNF_MOD_CVN_CONNECT_CONNECTED_1 | QCNF_MOD_CVN_CONNECT_CONNECTED_2)) ||
      e->length < sizeof(QcnfCvnConnect_t))
    return 0;
  const auto* c = static_cast<const QcnfCvnConnect_t*>(nhEventData(e));
  auto* s = dossAllocSig<RhCvnConnectState_t>(RH_SIGNO_CVN_CONNECT_STATE);
  s->cvnId = c->id;
  // The change bits say that the connection state changed, not in which direction; the record's
  // flags tell whether the site is connected now.
  s->connected = (c->flags & QCNF_CVN_CONNECTED) ? 1 : 0;
  dossSendSignal(rh_queue, s);
  return 0;
}

// One row of the table from which rhNhRegister makes its registrations.
struct Registration {
  int32_t comp, group, element;
  NhCallback_t callback;
  const char* name;
};
// The row order is the index that rh_if_nh_callback takes and must stay in step with the enum
// RhNhRegistration: row 0 is RH_NH_CNF, row 4 RH_NH_CVN.
const Registration kRegistrations[] = {
    {NH_COMP_CNF, QCNF_PP_PARAMS, NH_ANY, rh_if_nh_cnf_callback, "rh_if_nh_cnf_callback"},
    {NH_COMP_QACL, QACL_EVENTTYPE_ROAMING, NH_ANY, rh_if_nh_rmg_callback, "rh_if_nh_rmg_callback"},
    {NH_COMP_QACL, QACL_EVENTTYPE_PPDEVCNF, QACL_PPDEVCNF_EVT, rh_if_nh_pp_callback,
     "rh_if_nh_pp_callback"},
    {NH_COMP_QACL, QACL_EVENTTYPE_PPUSERCNF, QACL_PPUSERCNF_EVT, rh_if_nh_usr_callback,
     "rh_if_nh_usr_callback"},
    {NH_COMP_CNF, QCNF_CVN_CONNECT_PARAMS, NH_ANY, rh_if_nh_cvn_callback, "rh_if_nh_cvn_callback"},
};

// The OR of the four bytes is 0 only when each of them is 0.
bool no_pari(const uint8_t* p) { return (p[0] | p[1] | p[2] | p[3]) == 0; }

// The site where the device is; 0 when it names none or no configured site.
uint32_t site_of(const QcnfPpDev_t& d) { return no_pari(d.cvn_id) ? 0 : rh_util_getCvnIdByPari(d.cvn_id); }

// The ids are RH's own bookkeeping: every stamp kept, RH as originator.
void store_ids(QcnfPp_t& pp) {
  // RV_NO_CHANGE counts as success, since the id is then stored already. A refusal is traced and
  // not reported to the caller.
  const CnfRetValue rv = qcnf_set_pp(&pp, 0, 0, RH_TS_KEEP_ALL, rh_queue);
  if (rv != RV_OK && rv != RV_NO_CHANGE)
    RH_TRACE(SPY_MINOR, pp.dev.ppn, 0, 0, " local id: central write refused");
}

// Callers pass one key and 0 for the other, and look the user up separately when the device gives
// NONE.
rhTransType live(uint32_t ppn, uint32_t uid) { return rhTransContainer.getTransType(ppn, uid); }

// The device's transaction is ended unless it is a login's lock.
bool kill_device(uint32_t ppn) { return rhTransContainer.releaseTransByGppn(ppn) != rhTransType::NONE; }

}  // namespace

void rhNhRegister() {
  // The result of a registration is discarded, so a refused one does not keep the later rows from
  // being registered.
  for (const Registration& r : kRegistrations) {
    NhRegistration_t reg{};
    reg.process = rh_queue;
    reg.comp = r.comp;
    reg.group = r.group;
    reg.element = r.element;
    reg.callback = r.callback;
    reg.process_name = "RH";
    reg.callback_name = r.name;
    (void)nhRegister(&reg);
  }
}

// The index is signed, so both ends are checked; 5 or -1 gives a null pointer.
NhCallback_t rh_if_nh_callback(int index) {
  return index >= 0 && index < static_cast<int>(std::size(kRegistrations))
             ? kRegistrations[index].callback
             : nullptr;
}

// Handles the change in a fixed order, and the first group that matches ends it: user relation or
// user deletion, then device deletion, then subscription, and additions last. A change flagged
// both as a new device uid and as a device deletion is thus treated as a relation change.
void rh_if_forwarded_cnf_callback_content(const NhEvent_t& event, size_t length) {
  const NhEvent_t* e = &event;
  if (e->group != QCNF_PP_PARAMS)
    SPY_LOG(rhLogKey, SPY_MAJOR, "rh_if_forwarded_cnf_callback_content: unexpected dataclass.group = %d",
            e->group);
  // A short record is read as far as it goes; the rest reads as "none".
  QcnfPp_t pp{};
  // length counts the head as well and must be at least sizeof(NhEvent_t), because the subtraction
  // is unsigned. The upper bound keeps a longer record from running past pp.
  memcpy(&pp, nhEventData(e), std::min(length - sizeof(NhEvent_t), sizeof pp));
  const uint32_t w0 = e->mod_flags[0], w3 = e->mod_flags[3];
  const uint32_t ppn = pp.dev.ppn, uid = pp.usr.uid;
  if ((w0 & (QCNF_MOD_PP_USR_PPN | QCNF_MOD_PP_USR_DELETED)) || (w3 & QCNF_MOD_PP_DEV_UID)) {
    // The device's transaction takes precedence; the user is tried when the device has none.
    rhTransType type = live(ppn, 0);
    if (type == rhTransType::NONE) type = live(0, uid);
    RH_TRACE(SPY_INFO, ppn, 0, 0, "[%d]rh_if_nh_cnf_callback: QCNF_PP_PARAMS: related user [%d] issue ",
             static_cast<int>(ppn), static_cast<int>(uid));
    // No transaction is involved, so the change came from elsewhere. If the user's device changed,
    // the user's local id is filled in; a plain user deletion or a changed device uid needs
    // nothing here.
    if (type == rhTransType::NONE) {
      RH_TRACE(SPY_INFO, ppn, 0, 0,
               "rh_if_nh_cnf_callback[reference.ppn=%d]for[uid=%d]: no transaction: elem1 = %d, "
               "elem4 = %d",
               static_cast<int>(pp.usr.ppn), static_cast<int>(uid), w0, w3);
      if (w0 & QCNF_MOD_PP_USR_PPN) rh_util_linkedUserAddChg(uid);
      return;
    }
    // A record that still names a user leaves the transaction alone; what follows deals with
    // records whose uid is 0.
    if (uid != 0) return;
    // uid is 0 from here on, so the uid in the device part serves as the second key.
    rhTransType byDev = live(ppn, 0);
    if (byDev == rhTransType::NONE) byDev = live(0, pp.dev.uid);
    if (type == rhTransType::LOGIN_UNKNOWN || byDev == rhTransType::LOGIN_KNOWN) {
      if (rhTransContainer.releaseTransByUid(0) != rhTransType::NONE)
        RH_TRACE(SPY_NORMAL, ppn, 0, 0,
                 "rh_if_nh_cnf_callback: QCNF_PP_PARAMS / link state changed: kill transaction "
                 "of dev = %d / usr = %d",
                 static_cast<int>(ppn), static_cast<int>(uid));
      return;
    }
    // A LOGOUT found through the device, for example, gets here and runs on undisturbed.
    RH_TRACE(SPY_MINOR, ppn, 0, 0,
             "rh_if_nh_cnf_callback: QCNF_PP_PARAMS / link state changed: but impacted "
             "transaction [%d|%d]can ignore it",
             static_cast<int>(ppn), static_cast<int>(uid));
    return;
  }
  // The device is gone, so its transaction has nothing left to work on; a login's lock stays until
  // the login removes it.
  if (w3 & QCNF_MOD_PP_DEV_DELETED) {
    if (kill_device(ppn))
      RH_TRACE(SPY_NORMAL, ppn, 0, 0,
               "rh_if_nh_cnf_callback: QCNF_PP_PARAMS / QCNF_MOD_PP_DEV_DELETED: kill transaction "
               "of dev = %d",
               static_cast<int>(ppn));
    else
      RH_TRACE(SPY_INFO, ppn, 0, 0,
               "rh_if_nh_cnf_callback: QCNF_PP_PARAMS / QCNF_MOD_PP_DEV_DELETED: no trans for dev "
               "= %d",
               static_cast<int>(ppn));
    return;
  }
  if (w3 & QCNF_MOD_PP_DEV_SUBSCRIPTION) {
    RH_TRACE(SPY_INFO, ppn, 0, 0,
             "rh_if_nh_cnf_callback: QCNF_PP_PARAMS / QCNF_MOD_PP_DEV_SUBSCRIPTION: dev = %d, "
             "subscr=%d",
             static_cast<int>(ppn), static_cast<int>(pp.dev.subscr_state));
    // State 0 is the one that counts as a lost subscription; any other value needs no action.
    if (pp.dev.subscr_state != 0) return;
    if (kill_device(ppn))
      RH_TRACE(SPY_NORMAL, ppn, 0, 0,
               "rh_if_nh_cnf_callback: QCNF_PP_PARAMS / QCNF_MOD_PP_DEV_SUBSCRIPTION: kill "
               "transaction of dev = %d",
               static_cast<int>(ppn));
    // Sent whether or not a transaction was ended. It goes through RH's own queue, so it is
    // handled as a separate signal after this change.
    auto* s = dossAllocSig<RhSubscriptionDeleted_t>(RH_SIGNO_SUBSCRIPTION_DELETED);
    s->globPPN = static_cast<int32_t>(ppn);
    dossSendSignal(rh_queue, s);
    return;
  }
  // While a transaction holds the device or the user, the additions are left to it: a running
  // login records the site's user id itself through newCvnUid.
  if (live(ppn, 0) != rhTransType::NONE || live(0, uid) != rhTransType::NONE) return;
  RH_TRACE(SPY_INFO, ppn, 0, 0,
           "rh_if_nh_cnf_callback[ppn=%d][uid=%d]: no transaction: elem1 = %d, elem4 = %d",
           static_cast<int>(ppn), static_cast<int>(uid), w0, w3);
  // The two additions are independent: a change that adds both a user and a device runs both.
  if (w0 & QCNF_MOD_PP_USR_ADDED) rh_util_linkedUserAddChg(uid);
  if (w3 & QCNF_MOD_PP_DEV_ADDED) rh_util_devAddChg(ppn);
}

void rh_util_devAddChg(uint32_t globPPN) {
  RH_TRACE(SPY_INFO, globPPN, 0, 0, " rh_util_devAddChg");
  QcnfPp_t pp{};
  // An id of 0, an unreadable record or a device without a site ends this silently; there is
  // nothing to look up.
  if (globPPN == 0 || qcnf_get_pp(&pp, globPPN, 0) != RV_OK || no_pari(pp.dev.cvn_id)) return;
  const uint32_t site = site_of(pp.dev);
  if (site == 0) {
    RH_TRACE(SPY_FUNC, globPPN, 0, 0, " rh_util_devAddChg: cvn id can't be resolved");
    return;
  }
  // DS's map translates the global PPN into the number the site uses for it; 0 means the map has
  // no entry for this site.
  const uint32_t local = dsMap_GetCVNlocalPPN(site, globPPN);
  if (local == 0) {
    RH_TRACE(SPY_NORMAL, globPPN, site, 0, " rh_util_devAddChg: actual local id not in DS table");
    return;
  }
  // An id that is already set is left as it is, even if the map now gives another one. The test
  // follows the lookup so that the trace can show the map's value.
  if (pp.dev.ppn_sec != 0) {
    RH_TRACE(SPY_INFO, globPPN, site, local, " rh_util_devAddChg: local id is already added");
    return;
  }
  pp.dev.ppn_sec = local;
  RH_TRACE(SPY_NORMAL, globPPN, site, local, " DEVICE[%5d][0x%5X]: local id is set to [%5d][0x%5X]",
           static_cast<int>(globPPN), globPPN, static_cast<int>(local), local);
  // The whole record is written back as it was read, with ppn_sec as its one difference.
  store_ids(pp);
}

// The counterpart of rh_util_devAddChg for a user. The site comes from the user's device, so the
// user has to be linked to one first.
void rh_util_linkedUserAddChg(uint32_t globUID) {
  RH_TRACE(SPY_INFO, 0, 0, 0, " rh_util_linkedUserAddChg[%d]", static_cast<int>(globUID));
  QcnfPp_t pp{};
  if (globUID == 0 || qcnf_get_pp(&pp, 0, globUID) != RV_OK) return;
  RH_TRACE(SPY_INFO, pp.usr.ppn, 0, 0, " rh_util_linkedUserAddChg[%d]: rel type = %d",
           static_cast<int>(globUID), static_cast<int>(pp.usr.rel_type));
  // A user without a device, or with a relation other than dynamic or fixed, counts as unlinked.
  const bool linked = pp.usr.ppn != 0 && (pp.usr.rel_type == PP_REL_DYNAMIC ||
                                          pp.usr.rel_type == PP_REL_FIXED);
  // The device part must be in use and name a site; otherwise there is no site whose local id
  // could be looked up.
  if (!linked || !qcnf_pp_in_use(pp.dev.flags) || no_pari(pp.dev.cvn_id)) return;
  const uint32_t site = site_of(pp.dev);
  if (site == 0) {
    RH_TRACE(SPY_FUNC, pp.usr.ppn, 0, 0, " rh_util_linkedUserAddChg[%d]: cvn id can't be resolved",
             static_cast<int>(globUID));
    return;
  }
  // Local user ids are 16 bits wide, whereas the local PPN above is held in 32.
  const uint16_t local = dsMap_GetCVNlocalUID(site, globUID);
  if (local == 0) {
    RH_TRACE(SPY_NORMAL, pp.usr.ppn, site, 0,
             " rh_util_linkedUserAddChg[%d]: actual local id not in DS table",
             static_cast<int>(globUID));
    return;
  }
  // As with the device, an id that is already set is kept.
  if (pp.usr.uid_sec != 0) {
    RH_TRACE(SPY_INFO, pp.usr.ppn, site, local, " rh_util_linkedUserAddChg[%d]: local id is already added",
             static_cast<int>(globUID));
    return;
  }
  pp.usr.uid_sec = local;
  RH_TRACE(SPY_NORMAL, pp.usr.ppn, site, local, "  USER  [%5d][0x%5X]: local id is set to [%5d][0x%5X]",
           static_cast<int>(globUID), globUID, static_cast<int>(local), static_cast<unsigned>(local));
  // Stored with the time stamps kept, so that filling in the id does not look like a newer change
  // of the user.
  store_ids(pp);
}
