// The dispatcher of the RH task: one table row per signal RH takes, the identifier
// conversion of site signals, and the error answers of sites.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "doss_task.h"
#include "ds.h"
#include "hvn_signal.h"
#include "qacl.h"
#include "qacl_names.h"
#include "qacl_signal.h"
#include "rh.h"
#include "rh_container.h"
#include "rh_if_nh.h"
#include "rh_internal.h"
#include "rh_ppcnf.h"
#include "rh_qacl_login.h"
#include "rh_qacl_x.h"
#include "rh_trace.h"
#include "utf8.h"

namespace {

using Qacl::is_present;

// The highest site identifier that rhDoit lets through to the handlers of site answers and events;
// the lowest is 1.
constexpr int32_t kCvnMax = 500;

// ---- RH's own signals

void on_release(const RhReleaseTransaction_t& s) {
  // The release comes as a signal of its own because releaseTrans deletes the transaction and must
  // not run inside that transaction's work.
  RH_TRACE(SPY_NORMAL, s.globPPN, 0, 0, " >> RH_SIGNO_RELEASE_TRANSACTION:");
  rhTransContainer.releaseTrans(static_cast<uint32_t>(s.globPPN));
}

void on_exit_timer(const RhExitTimer_t& s) {
  RH_TRACE(SPY_NORMAL, s.globPPN, s.cvnId, 0, " >>  RH_SIGNO_EXIT_TIMER:");
  // The whole signal is handed over, since the container has to find the transaction and decide by
  // its type whether it handles the timer or only records it.
  rhTransContainer.exitTimerExpired(s);
}

void on_finish_timer(const RhReleaseTransTimer_t& s) {
  RH_TRACE(SPY_NORMAL, s.globPPN, s.cvnId, 0, " >> RH_SIGNO_RELEASE_TRANS_TIMER:");
  rhTransContainer.finishTimerExpired(s);
}

void on_subscription_deleted(const RhSubscriptionDeleted_t& s) {
  RH_TRACE(SPY_NORMAL, s.globPPN, 0, 0, " >> RH_SIGNO_SUBSCRIPTION_DELETED:");
  // This one bypasses the container: the device state is reset directly from the global PPN.
  rh_util_devStateInit(static_cast<uint32_t>(s.globPPN));
}

void on_locked_ipei_timer(const RhLockedIpeiTimer_t& s) {
  RH_TRACE(SPY_NORMAL, 0, s.cvnId, 0, " >> RH_SIGNO_LOCKED_IPEI_TIMER:");
  // The signal itself is passed, not just its site, because the lock compares it with its current
  // timer; a signal of an earlier timer must not end a newer lock.
  rhTransContainer.lockedIpeiTimerReceived(s);
}

void on_nh_notification(const NhEvent_t& e) {
  // The length is that of the received signal, not the size of NhEvent_t.
  rh_if_forwarded_cnf_callback_content(e, dossSignalLength(&e));
}

void on_cvn_connect_state(const RhCvnConnectState_t& s) {
  RH_TRACE(SPY_NORMAL, 0, s.cvnId, 0, " >> RH_SIGNO_CVN_CONNECT_STATE: %s",
           s.connected ? "connected" : "disconnected");
  rhTransContainer.setCvnConnected(s.cvnId, s.connected ? 1 : 0);
}

// ---- site answers

// The device and the user an answer carries, NULL when it carries none.
template <class T>
const QaclPPDevType_t* one_dev(const T& r) {
  // The test is made at compile time, so answer types that declare no BIT_pp compile and give
  // NULL. The pointer leads into the signal and is valid only as long as the signal is.
  if constexpr (requires { T::BIT_pp; })
    return is_present(r.present, T::BIT_pp) ? &r.pp : nullptr;
  else
    return nullptr;
}
template <class T>
const QaclPPUserType_t* one_user(const T& r) {
  // Same scheme as one_dev, for the user part.
  if constexpr (requires { T::BIT_user; })
    return is_present(r.present, T::BIT_user) ? &r.user : nullptr;
  else
    return nullptr;
}

// What the ok handlers get of an answer. The head, device and user are not copied but refer into
// the signal, so an Answer must not be kept after its handler returns.
struct Answer {
  // The start of the whole answer, which the collector takes as an untyped pointer.
  const void* sig;
  const QaclResponseCommon_t& head;
  // NULL when the site marked no device or when the table row of the answer has Dev off; usr
  // follows Usr in the same way.
  const QaclPPDevType_t* dev;
  const QaclPPUserType_t* usr;
  const char* name;
  rhTimeStamps ts;
};

// The answer's device ids converted into the global and the local PPN (traced when not).
bool convert_dev(const Answer& a, int32_t* glob, int32_t* loc) {
  *glob = a.dev && is_present(a.dev->present, QaclPPDevType_t::BIT_ppn)
              ? static_cast<int32_t>(a.dev->ppn)
              : 0;
  *loc = a.dev && is_present(a.dev->present, QaclPPDevType_t::BIT_ppnSec)
             ? static_cast<int32_t>(a.dev->ppnSec)
             : 0;
  // The site's own id arrives in ppn and the global one in ppnSec; the conversion swaps them in
  // place. An answer with ppn 7 and ppnSec 812 ends as glob 812 and loc 7.
  if (rh_util_convert_incoming_dev_id(glob, loc, a.head.cvn_id)) return true;
  RH_TRACE(SPY_MINOR, *glob, a.head.cvn_id, 0, " %s: unresolved dev=%d/%d", a.name, *glob, *loc);
  return false;
}

bool convert_usr(const Answer& a, int32_t* glob, int32_t* loc) {
  *glob = a.usr && is_present(a.usr->present, QaclPPUserType_t::BIT_uid) ? a.usr->uid : 0;
  *loc = a.usr && is_present(a.usr->present, QaclPPUserType_t::BIT_uidSec) ? a.usr->uidSec : 0;
  // The user ids follow the same pattern: uid holds the site's local id before the call and the
  // global one after it.
  if (rh_util_convert_incoming_usr_id(glob, loc, a.head.cvn_id)) return true;
  RH_TRACE(SPY_MINOR, 0, a.head.cvn_id, 0, " %s: unresolved uid=%d/%d", a.name, *glob, *loc);
  return false;
}

// The answer's ids converted, then traced as the answer's.
bool traced_dev(const Answer& a, int32_t* glob, int32_t* loc) {
  // A failure has already been traced by convert_dev, so each answer gets one line, either the
  // unresolved one or the one below.
  if (!convert_dev(a, glob, loc)) return false;
  RH_TRACE(SPY_NORMAL, *glob, a.head.cvn_id, 0, " >> %s: dev=%d/%d", a.name, *glob, *loc);
  return true;
}
bool traced_usr(const Answer& a, int32_t* glob, int32_t* loc) {
  if (!convert_usr(a, glob, loc)) return false;
  RH_TRACE(SPY_NORMAL, 0, a.head.cvn_id, 0, " >> %s: uid=%d/%d", a.name, *glob, *loc);
  return true;
}

// The device's own stamps as the answer gives them: presence and value of each.
void trace_dev_stamps(const Answer& a) {
  using D = QaclPPDevType_t;
  // Returns the presence and stores the value, so the trace tells a stamp sent as 0 (1:0) from one
  // not sent at all (0:0).
  auto stamp = [&](int bit, int32_t value, int32_t* shown) {
    const bool there = a.dev && is_present(a.dev->present, bit);
    *shown = there ? value : 0;
    return there ? 1 : 0;
  };
  int32_t all = 0, roam = 0, subs = 0;
  // The value is an argument and therefore read before the lambda tests a.dev, which is why each
  // call guards the pointer again.
  const int pa = stamp(D::BIT_timeStamp, a.dev ? a.dev->timeStamp : 0, &all);
  const int pr = stamp(D::BIT_timeStampRoaming, a.dev ? a.dev->timeStampRoaming : 0, &roam);
  const int ps =
      stamp(D::BIT_timeStampSubscription, a.dev ? a.dev->timeStampSubscription : 0, &subs);
  RH_TRACE(SPY_FUNC, 0, a.head.cvn_id, 0, " %s: time stamps all=%d:%d / r=%d:%d / s=%d:%d  ",
           a.name, pa, all, pr, roam, ps, subs);
}

void ok_trace_only(const Answer& a) { RH_TRACE(SPY_NORMAL, 0, a.head.cvn_id, 0, " >> %s", a.name); }

void ok_delete_user(const Answer& a) {
  RH_TRACE(SPY_NORMAL, 0, a.head.cvn_id, 0, " >> %s:", a.name);
}

void ok_delete_dev(const Answer& a) {
  RH_TRACE(SPY_NORMAL, 0, a.head.cvn_id, 0, " >> %s:", a.name);
  // The row of this answer reads no device, so the request's own reference, app_ref, is handed on
  // instead.
  rh_qacl_x_responseToDeletePpDev(static_cast<uint32_t>(a.head.cvn_id),
                                  static_cast<uint32_t>(a.head.app_ref));
}

void ok_create_dev(const Answer& a) {
  const bool ppn = a.dev && is_present(a.dev->present, QaclPPDevType_t::BIT_ppn);
  const bool ppnSec = a.dev && is_present(a.dev->present, QaclPPDevType_t::BIT_ppnSec);
  // Both ids are demanded here, each with its own trace. The conversion alone would accept a
  // missing ppnSec and look the device up in DS's map.
  if (!ppn) {
    RH_TRACE(SPY_MAJOR, 0, a.head.cvn_id, 0, " %s: no CVN ppn received", a.name);
    return;
  }
  if (!ppnSec) {
    RH_TRACE(SPY_MAJOR, 0, a.head.cvn_id, 0, " >> %s: no HVN ppn received", a.name);
    return;
  }
  int32_t glob = 0, loc = 0;
  if (!traced_dev(a, &glob, &loc)) return;
  // The 0 is the local user id: this answer carries no user, unlike the combined one in ok_set_pp.
  rh_qacl_x_responseToCreatePpDev(a.head.cvn_id, glob, loc, 0, a.ts,
                                  "rh_qacl_x_responseToCreatePpDev");
}

// The answer confirms what a transaction's collector awaits from the site.
bool collected(const Answer& a) {
  // The global PPN is taken straight from ppnSec, without conversion, and a missing one is passed
  // as 0.
  const bool ppnSec = a.dev && is_present(a.dev->present, QaclPPDevType_t::BIT_ppnSec);
  // With both user flags false and no UID, only the collector of the device's transaction is
  // asked; the container's way through the user stays closed.
  if (!rhTransContainer.collectFinalRespAny(a.sig, a.dev != nullptr, ppnSec ? a.dev->ppnSec : 0,
                                            false, false, 0))
    return false;
  RH_TRACE(SPY_INFO, ppnSec ? a.dev->ppnSec : 0, a.head.cvn_id, 0,
           " %s: collected final response identified", a.name);
  return true;
}

void ok_set_dev(const Answer& a) {
  // The collector comes first because an answer it was waiting for is finished with and must not
  // also drive the transaction through the normal path.
  if (collected(a)) return;
  int32_t glob = 0, loc = 0;
  if (!traced_dev(a, &glob, &loc)) return;
  rh_qacl_x_responseToSetPpDev(static_cast<uint32_t>(a.head.cvn_id), static_cast<uint32_t>(glob));
}

void ok_create_user(const Answer& a) {
  int32_t glob = 0, loc = 0;
  // Nothing is reported to the transaction unless both ids are known, since the call below needs
  // the global and the local UID.
  if (!traced_usr(a, &glob, &loc)) return;
  rh_qacl_x_responseToCreatePpUser(a.head.cvn_id, glob, loc, a.ts,
                                   "rh_qacl_x_responseToCreatePpUser");
}
void ok_set_user(const Answer& a) {
  // The ids are needed for the trace only; no transaction is told of this answer.
  int32_t glob = 0, loc = 0;
  (void)traced_usr(a, &glob, &loc);
}

// One signal serves several requests, so the cases are told apart in order: awaited by a
// collector, part of a permanent-user loop, a user without a device, a bare roaming change
// (reference 0), and last a device created together with its user. Each test relies on the ones
// before it having returned.
void ok_set_pp(const Answer& a) {
  if (collected(a)) return;
  // Another answer of a site in a permanent-user loop is the loop's, never the
  // transaction's own local ids.
  if (a.dev && rhTransContainer.isPermLoopAnswer(a.head.cvn_id, *a.dev)) {
    RH_TRACE(SPY_INFO, 0, a.head.cvn_id, 0, " %s: perm user loop response", a.name);
    return;
  }
  int32_t uid = 0, uidLoc = 0;
  // Without a device the answer concerns a user alone. If it carries no user either, both ids stay
  // 0, the conversion fails and the handler ends without a trace.
  if (!a.dev) {
    uid = a.usr ? a.usr->uid : 0;
    uidLoc = a.usr ? a.usr->uidSec : 0;
    if (!rh_util_convert_incoming_usr_id(&uid, &uidLoc, a.head.cvn_id)) return;
    RH_TRACE(SPY_NORMAL, 0, a.head.cvn_id, 0, " >> %s: external user created: dev=-/- uid=%d/%d",
             a.name, uid, uidLoc);
    return rh_qacl_x_responseToCreatePpUser(a.head.cvn_id, uid, uidLoc, a.ts,
                                            "rh_qacl_x_responseToCreateExternalPpUser");
  }
  // The result of the conversion is ignored on purpose, so that a roaming change is still traced
  // for an unresolved device. A failed conversion leaves glob at 0, which the test before the last
  // call catches.
  int32_t glob = 0, loc = 0;
  (void)convert_dev(a, &glob, &loc);
  // Reference 0 marks the answer to a roaming state change; it is only noted, and no user ids are
  // required of it.
  if (a.head.app_ref == 0) {
    RH_TRACE(SPY_INFO, glob, a.head.cvn_id, 0, " %s: change roaming state committed", a.name);
    return;
  }
  // From here on the user must be resolved as well, because its local id goes to the transaction
  // along with the device's.
  if (!convert_usr(a, &uid, &uidLoc)) return;
  RH_TRACE(SPY_NORMAL, glob, a.head.cvn_id, 0, " >> %s: dev=%d/%d uid=%d/%d", a.name, glob, loc,
           uid, uidLoc);
  if (glob == 0) return;
  rh_qacl_x_responseToCreatePpDev(a.head.cvn_id, glob, loc, uidLoc, a.ts,
                                  "rh_qacl_x_responseToCreatePp");
}

// The permanent-user loop takes its sites' answers to its creations and links first,
// errors included.
template <class T>
bool loop_claims(const T& r, const char* name, int32_t cvn) {
  bool taken = false;
  // The branch is chosen by the answer's type at compile time; for other types nothing is asked
  // and the result is false.
  if constexpr (std::is_same_v<T, QaclCreatePPDevResponse_t>)
    taken = rhTransContainer.permLoopCreateDevResponse(r);
  else if constexpr (std::is_same_v<T, QaclSetPPResponse_t>)
    taken = rhTransContainer.permLoopLinkUserResponse(r);
  if (taken) RH_TRACE(SPY_INFO, 0, cvn, 0, " %s: perm user loop response", name);
  return taken;
}

// A site's answer: Dev and Usr say whether its device and user count, DevStamps whether the
// device's stamps are traced first, ok takes an answer that did not fail.
template <class T, bool Dev, bool Usr, bool DevStamps, void (*ok)(const Answer&)>
void on_response(const T& r) {
  // The number is read through the address of r, so r has to be the received signal itself and not
  // a copy.
  const uint32_t signo = dossSignalNo(&r);
  const QaclResponseCommon_t& head = r.common;
  const QaclPPDevType_t* dev = Dev ? one_dev(r) : nullptr;
  const QaclPPUserType_t* usr = Usr ? one_user(r) : nullptr;
  // The arguments of the stamp call are evaluated whether or not the parts exist, hence the NULL
  // test in front of each read. Missing parts count as not present, with value 0.
  Answer a{&r,
           head,
           dev,
           usr,
           Qacl::signo_to_string(signo),
           rhTimeStamps_admin(usr && is_present(usr->present, QaclPPUserType_t::BIT_timeStampAdmin),
                              usr ? usr->timeStampAdmin : 0,
                              dev && is_present(dev->present, QaclPPDevType_t::BIT_timeStampAdmin),
                              dev ? dev->timeStampAdmin : 0)};
  if (signo == QACL_CREATEPPDEV_RES) {
    const rhTimeStamps& t = a.ts;
    RH_TRACE(SPY_FUNC, 0, head.cvn_id, 0,
             " %s: dev time stamps: admin= %d  roam= %d subs= %d rel =%d", a.name,
             t.w[rhTimeStamps::devAdmin], t.w[rhTimeStamps::devRoaming],
             t.w[rhTimeStamps::devSubscription], t.w[rhTimeStamps::devRelation]);
  }
  if (DevStamps) trace_dev_stamps(a);
  // This must come before the failure test: the loop also has to learn that one of its sites
  // refused.
  if (loop_claims(r, a.name, head.cvn_id)) return;
  // Handlers see successful answers only, and so does the collector, which is reached from inside
  // ok_set_dev and ok_set_pp.
  if (!Qacl::response_failed(head)) return ok(a);
  // The transaction that the answer's device names (else its reference) writes the error.
  const bool byDev = dev && is_present(dev->present, QaclPPDevType_t::BIT_ppnSec) && dev->ppnSec;
  const uint32_t key = byDev ? dev->ppnSec : static_cast<uint32_t>(head.app_ref);
  char text[RH_ERROR_TEXT_MAX + 1];
  // The answer is passed untyped and read there as its common head, so that head has to be the
  // first member of each answer type.
  rh_errorText(text, a.name, &r);
  rhTransContainer.traceTransaction(key, text);
  // These two requests are the ones that give the site the device, so only their refusal is told
  // to the transaction; other errors end with the trace.
  if (signo == QACL_SETPP_RES || signo == QACL_CREATEPPDEV_RES)
    rhTransContainer.createRefused(key, static_cast<uint32_t>(head.cvn_id));
}

// ---- site events

template <class T>
int32_t given(const T& e, int bit, int32_t value) {
  // An absent field reads as 0, so the event handlers below treat "not sent" and "sent as 0" alike
  // unless they test the bit themselves.
  return is_present(e.present, bit) ? value : 0;
}

void on_dect_subscribe(const QaclDECTSubscribeEvent_t& e) {
  using E = QaclDECTSubscribeEvent_t;
  // The buffers are one byte longer than the fields and start zeroed, so the texts are terminated
  // even when the site fills a field completely.
  char ipei[sizeof e.ipei + 1] = {};
  char addId[sizeof e.addId + 1] = {};
  if (is_present(e.present, E::BIT_ipei)) memcpy(ipei, e.ipei, sizeof e.ipei);
  if (is_present(e.present, E::BIT_addId)) memcpy(addId, e.addId, sizeof e.addId);
  const int32_t ppnSec = given(e, E::BIT_ppnSec, e.ppnSec);
  RH_TRACE(SPY_NORMAL, ppnSec, e.common.cvn_id, given(e, E::BIT_ppn, e.ppn),
           " >> QACL_DECTSUBSCRIBE_EVT: ipei = .%s., addId = .%s.", ipei, addId);
  // The IPEI is what identifies the handset here; the ids below are an addition and may be
  // missing.
  if (!ipei[0]) {
    RH_TRACE(SPY_MINOR, ppnSec, e.common.cvn_id, 0, " QACL_DECTSUBSCRIBE_EVT: no ipei received");
    return;
  }
  // The device the event names (a site-local subscription), 0 when it names none.
  int32_t glob = given(e, E::BIT_ppn, e.ppn), loc = ppnSec;
  // A device that can't be resolved does not stop the subscription; it goes on as one that names
  // no device. With no local id the conversion is not tried, which also spares its trace.
  if (glob && !rh_util_convert_incoming_dev_id(&glob, &loc, e.common.cvn_id)) glob = 0;
  rh_qacl_x_eventDECTSubscribeReceived(static_cast<uint32_t>(e.common.cvn_id),
                                       static_cast<uint32_t>(glob), ipei, addId,
                                       rhTimeStamps_none());
}

// The device's ids of an event, converted; the failure is traced with the event's name.
template <class T>
bool event_dev(const T& e, int32_t* glob, int32_t* loc, const char* name) {
  *glob = given(e, T::BIT_ppn, e.ppn);
  *loc = given(e, T::BIT_ppnSec, e.ppnSec);
  // On success *glob is the global PPN and *loc the site's own, the reverse of the order in which
  // the event's fields were read in.
  if (rh_util_convert_incoming_dev_id(glob, loc, e.common.cvn_id)) return true;
  RH_TRACE(SPY_INFO, *glob, e.common.cvn_id, 0, " %s: local / global ppn conversion failed", name);
  return false;
}
template <class T>
bool event_usr(const T& e, int32_t ppn, int32_t* glob, int32_t* loc, const char* name) {
  *glob = given(e, T::BIT_uid, e.uid);
  *loc = given(e, T::BIT_uidSec, e.uidSec);
  // The device's PPN is a parameter only so that the failure line can be traced under the device.
  if (rh_util_convert_incoming_usr_id(glob, loc, e.common.cvn_id)) return true;
  RH_TRACE(SPY_INFO, ppn, e.common.cvn_id, 0, " %s: local / global uid conversion failed", name);
  return false;
}

void on_dect_locate(const QaclDECTLocateEvent_t& e) {
  using E = QaclDECTLocateEvent_t;
  // The global PPN is more than trace data: further down its presence decides between toggle and
  // locate.
  const int32_t ppnSec = given(e, E::BIT_ppnSec, e.ppnSec);
  const int32_t detached = given(e, E::BIT_detached, e.detached);
  char ipei[sizeof e.ipei + 1] = {};
  if (is_present(e.present, E::BIT_ipei)) memcpy(ipei, e.ipei, sizeof e.ipei);
  RH_TRACE(SPY_NORMAL, ppnSec, e.common.cvn_id, given(e, E::BIT_ppn, e.ppn),
           " >> QACL_DECTLOCATE_EVT: ipei = .%s. : globalDev?=%d|%d, id detach?=%d|%d", ipei,
           is_present(e.present, E::BIT_ppnSec) ? 1 : 0, ppnSec,
           is_present(e.present, E::BIT_detached) ? 1 : 0, detached);
  const uint32_t cvn = static_cast<uint32_t>(e.common.cvn_id);
  const rhTimeStamps ts = rhTimeStamps_none();
  // Detach is settled before the IPEI is looked at, because it works by the device's ids and an
  // event without an IPEI is still a valid detach.
  if (detached) {
    int32_t glob = 0, loc = 0;
    if (!event_dev(e, &glob, &loc, "QACL_DECTLOCATE_EVT")) return;
    return rh_qacl_x_eventDECTDetachReceived(cvn, static_cast<uint32_t>(glob), ts);
  }
  if (!ipei[0]) {
    RH_TRACE(SPY_MINOR, ppnSec, cvn, 0, " QACL_DECTLOCATE_EVT: no ipei received");
    return;
  }
  // An event that carries a global PPN is a toggle; without one the device is located as new. Both
  // paths go on by the IPEI alone.
  if (ppnSec)
    rh_qacl_x_eventDECTToggleReceived(cvn, ipei, ts);
  else
    rh_qacl_x_eventDECTLocateReceived(cvn, ipei, ts);
}

void on_pp_link(const QaclPPLinkEvent_t& e) {
  using E = QaclPPLinkEvent_t;
  const auto rel = is_present(e.present, E::BIT_relType) ? static_cast<int>(e.relType) : 0;
  // The same pairs as rh_relFromQacl: 1 becomes 20 and 2 becomes 22. An absent relation gives 0
  // and is therefore treated as an unlink further down.
  const int code = rel == 1 ? 20 : rel == 2 ? 22 : 0;
  RH_TRACE(SPY_NORMAL, given(e, E::BIT_ppnSec, e.ppnSec), e.common.cvn_id, 0,
           " >> QACL_PPLINK_EVT: uid = %d / %d, relType=%d", given(e, E::BIT_uid, e.uid),
           given(e, E::BIT_uidSec, e.uidSec), code);
  int32_t ppn = 0, ppnLoc = 0, uid = 0, uidLoc = 0;
  if (!event_dev(e, &ppn, &ppnLoc, "QACL_PPLINK_EVT")) return;
  const uint32_t cvn = static_cast<uint32_t>(e.common.cvn_id);
  const rhTimeStamps ts = rhTimeStamps_none();
  rhClssTrans* t = nullptr;
  // The UID is passed as 0, so only a transaction of this device counts; one that holds the user
  // on another device is not found here.
  const rhTransType type = rhTransContainer.findTrans(static_cast<uint32_t>(ppn), 0, &t);
  if (type != rhTransType::NONE) {
    // A link while a login waits for its user: kept until the login knows the user.
    if (!event_usr(e, ppn, &uid, &uidLoc, "QACL_PPLINK_EVT")) {
      // Only a login of an unknown user may go on without a resolved user. Its UID then comes from
      // the transaction, and the local one is read again from the event because the failed
      // conversion may have changed both variables.
      if (type != rhTransType::LOGIN_UNKNOWN) return;
      uid = static_cast<int32_t>(rhClssTransContainer::getTransUid(t));
      uidLoc = given(e, E::BIT_uid, e.uid);
    }
    if (uid == 0) return;
    if (type == rhTransType::LOGIN_UNKNOWN)
      return rhTransContainer.preliminaryLinkData(t, code, static_cast<uint32_t>(uid),
                                                  static_cast<uint32_t>(uidLoc));
    // Any other transaction type on the device gets its link data by other ways, so the event must
    // not start a second action for it.
    RH_TRACE(SPY_NORMAL, ppn, e.common.cvn_id, 0, " >> QACL_PPLINK_EVT: is ignored");
    return;
  }
  // With no transaction on the device, both ids have to be known before a link or unlink is
  // reported.
  if (!event_usr(e, ppn, &uid, &uidLoc, "QACL_PPLINK_EVT")) return;
  RH_TRACE(SPY_NORMAL, ppn, e.common.cvn_id, 0, " >> QACL_PPLINK_EVT: proceed");
  // Only 20 (link) and 0 (unlink) lead to a call; a fixed relation, 22, ends here with nothing but
  // the traces.
  if (code == 20) {
    RH_TRACE(SPY_NORMAL, ppn, e.common.cvn_id, 0,
             " >> QACL_PPLINK_EVT: call rh_qacl_x_eventPPLinkReceived");
    rh_qacl_x_eventPPLinkReceived(cvn, static_cast<uint32_t>(uid), static_cast<uint32_t>(ppn), ts);
  } else if (code == 0) {
    RH_TRACE(SPY_NORMAL, ppn, e.common.cvn_id, 0,
             " >> QACL_PPLINK_EVT: call rh_qacl_x_eventPPUnlinkReceived");
    rh_qacl_x_eventPPUnlinkReceived(cvn, static_cast<uint32_t>(uid), static_cast<uint32_t>(ppn),
                                    ts);
  }
}

void on_pp_login(const QaclPPLoginEvent_t& e) {
  using E = QaclPPLoginEvent_t;
  // One spare zero byte again ends a login text that fills the whole field.
  char user[sizeof e.loginUser + 1] = {};
  if (is_present(e.present, E::BIT_loginUser)) memcpy(user, e.loginUser, sizeof e.loginUser);
  RH_TRACE(SPY_NORMAL, given(e, E::BIT_ppnSec, e.ppnSec), e.common.cvn_id, 0,
           " >> QACL_PPLOGIN_EVT: user = .%s.", user);
  int32_t ppn = 0, loc = 0;
  if (!event_dev(e, &ppn, &loc, "QACL_PPLOGIN_EVT")) return;
  // Both the bit and a non-zero value are required; otherwise the text is taken as an ordinary
  // login and not as an additional id.
  const bool byAddId = is_present(e.present, E::BIT_loginByAddId) && e.loginByAddId != 0;
  rh_qacl_x_eventPPLoginReceived(static_cast<uint32_t>(e.common.cvn_id), user, byAddId,
                                 static_cast<uint32_t>(ppn), rhTimeStamps_none());
}

void on_user_moved(const QaclPPUserMovedLocallyEvent_t& e) {
  using E = QaclPPUserMovedLocallyEvent_t;
  const int32_t cvn = e.common.cvn_id;
  const int32_t ppnSec = given(e, E::BIT_ppnSec, e.ppnSec);
  RH_TRACE(SPY_NORMAL, ppnSec, cvn, 0, " >> QACL_PPUSERMOVEDLOCALLY_EVT: user id=%d from ppn=%d",
           given(e, E::BIT_uid, e.uid), given(e, E::BIT_ppnOld, e.ppnOld));
  RH_TRACE(SPY_NORMAL, ppnSec, cvn, 0,
           " >> QACL_PPUSERMOVEDLOCALLY_EVT: id's (uid)%d->%d, (ppn)%d->%d, (ppnOld) %d->%d",
           given(e, E::BIT_uid, e.uid), given(e, E::BIT_uidSec, e.uidSec),
           given(e, E::BIT_ppn, e.ppn), ppnSec, given(e, E::BIT_ppnOld, e.ppnOld),
           given(e, E::BIT_ppnSecOld, e.ppnSecOld));
  int32_t ppn = 0, loc = 0, uid = 0, uidLoc = 0;
  if (!event_dev(e, &ppn, &loc, "QACL_PPUSERMOVEDLOCALLY_EVT")) return;
  int32_t old = given(e, E::BIT_ppnOld, e.ppnOld);
  int32_t oldSec = given(e, E::BIT_ppnSecOld, e.ppnSecOld);
  // The earlier device is converted like the present one, but its failure is not final: the global
  // id may still have come with the event.
  if (!rh_util_convert_incoming_dev_id(&old, &oldSec, cvn)) {
    RH_TRACE(SPY_INFO, ppn, cvn, 0,
             " QACL_PPUSERMOVEDLOCALLY_EVT: local / global old ppn conversion failed");
    // Example: an event with ppnSecOld 812 and no ppnOld fails the conversion, since that needs a
    // local id, yet 812 is usable as it stands. If there is no global id either, the move is
    // dropped.
    old = given(e, E::BIT_ppnSecOld, e.ppnSecOld);
    if (old == 0) return;
  }
  if (!event_usr(e, ppn, &uid, &uidLoc, "QACL_PPUSERMOVEDLOCALLY_EVT")) return;
  rh_qacl_x_eventPPUserMovedLocallyReceived(static_cast<uint32_t>(cvn), static_cast<uint32_t>(uid),
                                            static_cast<uint32_t>(ppn), static_cast<uint32_t>(old),
                                            rhTimeStamps_none());
}

void on_sip_deregistered(const QaclPPSIPDeregisteredEvent_t& e) {
  using E = QaclPPSIPDeregisteredEvent_t;
  RH_TRACE(SPY_NORMAL, given(e, E::BIT_ppnSec, e.ppnSec), e.common.cvn_id, 0,
           " >> QACL_PPSIPDEREGISTERED_EVT: uid = %d / %d", given(e, E::BIT_uid, e.uid),
           given(e, E::BIT_uidSec, e.uidSec));
  int32_t ppn = 0, loc = 0, uid = 0, uidLoc = 0;
  // Spelled so: this one line of the event has the arrows.
  if (!event_dev(e, &ppn, &loc, ">> QACL_PPSIPDEREGISTERED_EVT")) return;
  // Both the device and the user must resolve, or the deregistration goes no further than the
  // trace.
  if (!event_usr(e, ppn, &uid, &uidLoc, "QACL_PPSIPDEREGISTERED_EVT")) return;
  rh_qacl_x_eventPPSipDeregisteredReceived(static_cast<uint32_t>(e.common.cvn_id),
                                           static_cast<uint32_t>(uid), static_cast<uint32_t>(ppn),
                                           rhTimeStamps_none());
}

// The event is RH's own: the analysis marks in it the parts it has taken.
template <class T>
void on_pp_cnf(T& e) {
  rh_analysePpCnf(e);
}

// ---- the supervisor

DossAck on_term() {
  // The transactions are deleted before the handler returns its acknowledgement, so none is left
  // when the supervisor hears of it. Locks of IPEIs are not touched.
  rhTransContainer.releaseAll();
  RH_TRACE(SPY_NORMAL, 0, 0, 0, " >> HVN_TERM: send HVN_TERM_ACK");
  return DossAck::now;
}

// A started RH answers again: the supervisor waits for every HVN_INIT it sends.
DossAck on_init_again() {
  RH_TRACE(SPY_NORMAL, 0, 0, 0, " >> HVN_INIT: already started, send HVN_INIT_ACK");
  return DossAck::now;
}

// Traced as RH's lines are, so that the device selection narrows it.
void on_unexpected(DossSignal_t& s) {
  // Reached through the last row of the table, which covers the whole number range.
  RH_TRACE(SPY_NORMAL, 0, 0, 0, " >rhTask: signal=%d unexpected", static_cast<int>(s.signo));
}

// The three flags are Dev, Usr and DevStamps, in this order. They say which parts of the answer
// are read, so a handler that uses a.dev or a.usr needs its flag on in the row, or it sees NULL.
template <class T, bool Dev, bool Usr, bool DevStamps, void (*ok)(const Answer&)>
constexpr DossTaskRow response(uint32_t signo) {
  return dossRow<on_response<T, Dev, Usr, DevStamps, ok>>(signo);
}

// A new signal needs a row here with its own type; a number that no other row names ends in
// on_unexpected. The rows for site answers go through on_response, so the loop and the error
// handling apply to them without further code.
const DossTaskRow kRows[] = {
    dossRow<on_init_again>(HVN_INIT),
    dossRow<on_term>(HVN_TERM),
    dossRow<on_release>(RH_SIGNO_RELEASE_TRANSACTION),
    dossRow<on_exit_timer>(RH_SIGNO_EXIT_TIMER),
    dossRow<on_subscription_deleted>(RH_SIGNO_SUBSCRIPTION_DELETED),
    dossRow<on_locked_ipei_timer>(RH_SIGNO_LOCKED_IPEI_TIMER),
    dossRow<on_nh_notification>(RH_SIGNO_QCNF_NH_NOITFICATION),
    dossRow<on_finish_timer>(RH_SIGNO_RELEASE_TRANS_TIMER),
    dossRow<on_cvn_connect_state>(RH_SIGNO_CVN_CONNECT_STATE),
    response<QaclPPSIPRegisterResponse_t, false, false, false, ok_trace_only>(
        QACL_PPSIPREGISTER_RES),
    response<QaclPPSIPDeregisterResponse_t, false, false, false, ok_trace_only>(
        QACL_PPSIPDEREGISTER_RES),
    response<QaclCreatePPDevResponse_t, true, false, false, ok_create_dev>(QACL_CREATEPPDEV_RES),
    response<QaclDeletePPDevResponse_t, false, false, false, ok_delete_dev>(QACL_DELETEPPDEV_RES),
    response<QaclSetPPDevResponse_t, true, false, true, ok_set_dev>(QACL_SETPPDEV_RES),
    response<QaclCreatePPUserResponse_t, false, true, false, ok_create_user>(QACL_CREATEPPUSER_RES),
    response<QaclDeletePPUserResponse_t, false, false, false, ok_delete_user>(
        QACL_DELETEPPUSER_RES),
    response<QaclSetPPUserResponse_t, false, true, false, ok_set_user>(QACL_SETPPUSER_RES),
    response<QaclSetPPResponse_t, true, true, true, ok_set_pp>(QACL_SETPP_RES),
    dossRow<on_dect_locate>(QACL_DECTLOCATE_EVT),
    dossRow<on_dect_subscribe>(QACL_DECTSUBSCRIBE_EVT),
    dossRow<on_pp_link>(QACL_PPLINK_EVT),
    dossRow<on_pp_login>(QACL_PPLOGIN_EVT),
    dossRow<on_user_moved>(QACL_PPUSERMOVEDLOCALLY_EVT),
    dossRow<on_sip_deregistered>(QACL_PPSIPDEREGISTERED_EVT),
    dossRow<on_pp_cnf<QaclPPDevCnfEvent_t>>(QACL_PPDEVCNF_EVT),
    dossRow<on_pp_cnf<QaclPPUserCnfEvent_t>>(QACL_PPUSERCNF_EVT),
    dossRow<on_pp_cnf<QaclPPCnfEvent_t>>(QACL_PPCNF_EVT),
    dossRow<on_unexpected>(0).upto(0xFFFFFFFFu),
};

// The too_short text is a format for the signal number and its length in bytes, in that order; its
// arguments must keep these types.
const DossTask kTask = {
    .key = &rhLogKey,
    .queue = &rh_queue,
    .rows = kRows,
    .too_short = {SPY_MINOR, "[0000][00|00] >rhTask: signal=%d of %zu bytes too short, dropped"},
    .name = "RH",
};

bool is_site_signal(uint32_t signo) {
  // The answer range is half open: QACL_SIGNAL_RES_LAST itself is not an answer.
  return (signo >= QACL_SIGNAL_RES_FIRST && signo < QACL_SIGNAL_RES_LAST) || qacl_is_event(signo);
}

}  // namespace

void rhDoit(RhSignalPtr signal) {
  // Read before the signal is moved into dossTaskHandle, and needed first to decide whether the
  // signal may be viewed as a site event at all.
  const uint32_t signo = dossSignalNo(signal.get());
  // Every site signal names its site in the same place; one of no site is not looked at.
  const auto* site =
      is_site_signal(signo) ? dossSignalAs<QaclEventCommon_t>(signal.get()) : nullptr;
  // RH's own signals leave site NULL and pass unchecked, as they have no site head at that place.
  if (site) {
    const int32_t cvn = site->cvn_id;
    // Sites 1 to 500 pass; 0 or 501 is dropped here, before a handler can use the number for a
    // lookup.
    if (cvn < 1 || cvn > kCvnMax) {
      RH_TRACE(SPY_MINOR, 0, 0, 0, " >rhTask: signal=%d from an unknown site %d, dropped",
               static_cast<int>(signo), static_cast<int>(cvn));
      return;
    }
  }
  // Ownership passes on with the move, so signal must not be used after this line.
  dossTaskHandle(kTask, std::move(signal));
}

// Turns a site's pair into RH's, in place: on entry *ppn is the local id and *ppnSec the global
// one or 0; on success they have changed places. 7 and 812 become 812 and 7; with 7 and 0 the
// global id is looked up in DS's map for the site.
bool rh_util_convert_incoming_dev_id(int32_t* ppn, int32_t* ppnSec, int32_t cvnId) {
  // Both values are saved first because each output overwrites the other's input.
  const int32_t local = *ppn;
  const int32_t global = *ppnSec;
  // Without a local id the call fails even if the global one was given, and both arguments stay as
  // they were; on_user_moved relies on that difference.
  if (local == 0) {
    RH_TRACE(SPY_MINOR, global, 1, 0, " rh_util_convert_incoming_dev_id: return 1");
    return false;
  }
  *ppnSec = local;
  *ppn = global ? global : static_cast<int32_t>(dsMap_GetGlobalPPN(cvnId, local));
  // When DS knows no global id the result is false with *ppn at 0 and *ppnSec already holding the
  // local id, so callers can also test *ppn.
  return *ppn != 0;
}

// The user form of the conversion above, with the same swap and the same two kinds of failure, but
// without a trace of its own.
bool rh_util_convert_incoming_usr_id(int32_t* uid, int32_t* uidSec, int32_t cvnId) {
  const int32_t local = *uid;
  const int32_t global = *uidSec;
  if (local == 0) return false;
  *uidSec = local;
  *uid = global ? global : static_cast<int32_t>(dsMap_GetGlobalUID(cvnId, local));
  return *uid != 0;
}

void rh_errorText(char (&out)[RH_ERROR_TEXT_MAX + 1], const char* signalName,
                  const void* response) {
  // The cast holds only if the answer begins with its common head; its presence bits and texts are
  // read through it whatever the answer's type.
  const auto& r = *static_cast<const QaclResponseCommon_t*>(response);
  using R = QaclResponseCommon_t;
  auto bit = [&](int b) { return is_present(&r.present, b) ? 1 : 0; };
  // The site's texts in full first (each ended within its field), then cut as kept.
  char info[sizeof r.info + 1] = {}, bad[sizeof r.bad + 1] = {};
  // The fields are copied whole into zeroed buffers one byte longer, so they can be printed with
  // %s even when the site left no terminator.
  memcpy(info, r.info, sizeof r.info);
  memcpy(bad, r.bad, sizeof r.bad);
  // Room for both texts in full, plus 256 bytes for the signal name, the numbers and the fixed
  // words.
  char full[sizeof info + sizeof bad + 256];
  snprintf(full, sizeof full,
           "%s[cvn=%d|ref=%d]: ERROR=%d|%d :: info=%d|.%s. :: bad=%d|.%s. :: ignored=%d|.%d.",
           signalName, static_cast<int>(r.cvn_id), static_cast<int>(r.app_ref), bit(R::BIT_errCode),
           static_cast<int>(r.errCode), bit(R::BIT_info), info, bit(R::BIT_bad), bad,
           bit(R::BIT_ignored), static_cast<int>(r.ignored));
  (void)guihlp_utf8_truncate(full, RH_ERROR_TEXT_MAX);
  // After the cut the text has at most RH_ERROR_TEXT_MAX bytes, so with its terminator it fits out
  // exactly. Cutting by UTF-8 characters first keeps a site's text from ending in half a
  // character.
  memcpy(out, full, strlen(full) + 1);
}
