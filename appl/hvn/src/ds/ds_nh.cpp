// DS's side of the notification handler: its registrations, and the callbacks that NH
// calls on its own task. Each callback checks what it got, builds a DS signal and posts it
// to the DS queue; it touches no DS data but the notification counter and takes no DS
// mutex.
#include <cstring>

#include "ds_internal.h"
#include "ds_ntf.h"
#include "nh.h"
#include "qacl_catalogue.h"
#include "qcnf_core.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_change.h"

namespace {

// Allocates a DS signal of type T and fills the common head, so T must have a DsNtfHead_t member
// named head; the caller fills the rest. The notification counter goes up with each call, so
// callbacks come here only after the event has passed all their checks: a dropped event then uses
// up no number.
template <class T>
T* new_signal(uint32_t signo, const NhEvent_t* e) {
  auto* s = dossAllocSig<T>(signo);
  s->head.counter = ++dsDB.notificationCounter;
  s->head.origin = reinterpret_cast<uintptr_t>(e->origin);
  return s;
}

// The trace reads the signal, so it comes before the send: from then on the DS task may already be
// working on it.
template <class T>
void post(T* s) {
  dsTrc_notification(s, "NH sending");
  dossSendSignal(dsDB.dsQueue, s);
}

// The record behind the event, NULL (after a line) when the event holds less.
template <class T>
const T* record_of(const NhEvent_t* e, const char* what) {
  // Only a lower bound, so a longer event passes. No copy is made here: the callers take what they
  // need out of the event data into their signal before they return.
  if (e->length >= sizeof(T)) return static_cast<const T*>(nhEventData(e));
  DS_MINOR("event data size (%d) too small for %s comp/group %d/0x%08X\n",
           static_cast<int>(e->length), what, e->comp, static_cast<unsigned>(e->group));
  return nullptr;
}

// Looks at component and group only; the element plays no part here.
bool registered_for(const NhEvent_t* e, int32_t group) {
  return e->comp == NH_COMP_CNF && e->group == group;
}

// Turns a change of a connection record into an active, inactive or delete signal. Creation and
// modification are handled alike, because only the state after the change counts. Every path
// returns 0, also when the event is dropped.
int NTF_CVNconn(const NhEvent_t* e) {
  if (!registered_for(e, QCNF_CVN_CONNECT_PARAMS)) {
    DS_MINOR(
        "callback 'NTF_CVNconn' called with unregistered comp/group: should: "
        "NH_COMP_CNF/QCNF_CVN_CONNECT_PARAMS, is: %d/0x%08X\n",
        e->comp, static_cast<unsigned>(e->group));
    return 0;
  }
  // These defaults are what a deletion keeps: it sets no connection state, and its name stays
  // empty if the event holds just the id.
  uint32_t signo = 0, state = DS_NTF_CONN_NONE;
  const char* name = "";
  int32_t id = 0;
  switch (e->signo) {
    case NH_CREATED:
    case NH_MODIFIED: {
      const auto* c = record_of<QcnfCvnConnect_t>(e, nh_signo_to_string(e->signo));
      if (!c) return 0;
      // Both bits are needed, hence the comparison with the whole mask: a connection that is
      // enabled but not subscribed is reported as inactive.
      constexpr uint32_t kActive = QCNF_CVN_ENABLED | QCNF_CVN_SUBSCRIBED;
      const bool active = (c->flags & kActive) == kActive;
      signo = active ? DS_CVN_CONN_ACTIVE : DS_CVN_CONN_INACTIVE;
      state = active ? DS_NTF_CONN_ACTIVE : DS_NTF_CONN_INACTIVE;
      id = c->id;
      name = c->name;
      break;
    }
    case NH_DELETED:
      // Other bits next to the deletion bit are accepted here, unlike in NTF_PP, where they make
      // the event invalid.
      if (!(e->mod_flags[0] & QCNF_MOD_CVN_CONNECT_DELETED)) {
        DS_MINOR(
            "NH_DELETED contains no QCNF_MOD_CVN_CONNECT_DELETED from QCNF for comp/group "
            "%d/0x%08X\n",
            e->comp, static_cast<unsigned>(e->group));
        return 0;
      }
      // A deletion may carry no more than the id, so only four bytes are required. They are read
      // from the front of the data even when the whole record came, which relies on the record
      // starting with its id.
      if (!record_of<int32_t>(e, "NH_DELETE")) return 0;
      memcpy(&id, nhEventData(e), sizeof id);
      // The name only when the whole record came.
      if (e->length >= sizeof(QcnfCvnConnect_t))
        name = static_cast<const QcnfCvnConnect_t*>(nhEventData(e))->name;
      signo = DS_CVN_CONN_DELETE;
      break;
    default:
      DS_MINOR("unexpected notification SIGNO[%04X] for comp/group %d/0x%08X\n", e->signo, e->comp,
               static_cast<unsigned>(e->group));
      return 0;
  }
  auto* s = new_signal<DsNtfCvnConn_t>(signo, e);
  s->cvnId = static_cast<uint32_t>(id);
  s->connState = state;
  // 21 is the limit of 20 characters plus the terminating zero, which fits the 24 bytes of the
  // field.
  dsUtl_copyText(s->name, 21, name);
  post(s);
  return 0;
}

// Uses the change words as well as NH's signal number to choose between create, delete and modify.
// A reported creation or deletion must have matching words or it is dropped, while a reported
// modification may still be sent on as a creation or deletion.
int NTF_PP(const NhEvent_t* e) {
  if (!registered_for(e, QCNF_PP_PARAMS)) {
    DS_MINOR(
        "callback 'NTF_PP' called with unregistered comp/group: should: "
        "NH_COMP_CNF/QCNF_PP_PARAMS, is: %d/0x%08X\n",
        e->comp, static_cast<unsigned>(e->group));
    return 0;
  }
  if (e->signo != NH_CREATED && e->signo != NH_DELETED && e->signo != NH_MODIFIED) {
    DS_MINOR("unexpected notification SIGNO[%04X] for NH_COMP_CNF/QCNF_PP_PARAMS\n", e->signo);
    return 0;
  }
  const auto* pp = record_of<QcnfPp_t>(e, nh_signo_to_string(e->signo));
  if (!pp) return 0;
  // Words 0 to 2 describe the user part and words 3 and 4 the device part, so the event must
  // provide at least five words.
  const uint32_t* m = e->mod_flags;
  const uint32_t u0 = m[0], u1 = m[1], u2 = m[2], d0 = m[3], d1 = m[4];
  // Only the words of the added or deleted bits: a pure creation or deletion.
  const bool pure = u1 == 0 && u2 == 0 && d1 == 0;
  // True when the word has no bit besides the given one. Zero passes too, which lets an event
  // through that concerns just the user or just the device.
  auto only = [](uint32_t word, uint32_t bit) { return (word & ~bit) == 0; };
  uint32_t signo = DS_PP_MODIFY;
  if (e->signo == NH_DELETED) {
    if (!pure || !only(u0, QCNF_MOD_PP_USR_DELETED) || !only(d0, QCNF_MOD_PP_DEV_DELETED)) {
      DS_MINOR(
          "NH_DELETED contains no QCNF_MOD_PP_USR_DELETED or QCNF_MOD_PP_DEV_DELETED from QCNF "
          "for NH_COMP_CNF/QCNF_PP_PARAMS: modFlags Usr=[%08X,%08X,%08X] Dev=[%08X,%08X]\n",
          u0, u1, u2, d0, d1);
      return 0;
    }
    signo = DS_PP_DELETE;
  } else if (e->signo == NH_CREATED) {
    if (!pure || !only(u0, QCNF_MOD_PP_USR_ADDED) || !only(d0, QCNF_MOD_PP_DEV_ADDED)) {
      DS_MINOR(
          "NH_CREATED contains no QCNF_MOD_PP_USR_ADDED or QCNF_MOD_PP_DEV_ADDED from QCNF "
          "for NH_COMP_CNF/QCNF_PP_PARAMS: modFlags Usr=[%08X,%08X,%08X] Dev=[%08X,%08X]\n",
          u0, u1, u2, d0, d1);
      return 0;
    }
    signo = DS_PP_CREATE;
  } else if (pure && only(u0 | d0, QCNF_MOD_PP_USR_ADDED)) {
    signo = DS_PP_CREATE;  // a change that only adds is a creation
  } else if (pure && only(u0 | d0, QCNF_MOD_PP_USR_DELETED)) {
    signo = DS_PP_DELETE;
  }
  auto* s = new_signal<DsNtfPp_t>(signo, e);
  // The whole record is copied below in any case, so uid and ppn tell the receiver which part
  // changed. With d0 set and the three user words zero, uid becomes 0 and ppn comes from the
  // record.
  s->uid = (u0 | u1 | u2) ? pp->usr.uid : 0;
  s->ppn = (d0 | d1) ? pp->dev.ppn : 0;
  memcpy(s->usrFlags, m, sizeof s->usrFlags);
  memcpy(s->devFlags, m + 3, sizeof s->devFlags);
  s->pp = *pp;
  post(s);
  return 0;
}

// The configuration file of user UID has the id 0x10002 + UID.
constexpr uint32_t kZcmFileBase = 0x10002;
// UIDs 1 to 50000 are valid, which gives file ids 65539 to 115538. The base itself, 65538, would
// be UID 0 and is outside; id 65545 belongs to UID 7.
constexpr uint32_t kZcmFileFirst = kZcmFileBase + 1;
constexpr uint32_t kZcmFileLast = kZcmFileBase + 50000;

// Reads nothing but the file id at the start of the event data. Creation, deletion and
// modification all become the same DS_USR_ZCM signal, and the receiver tells them apart by the
// flags alone.
int NTF_PPzcm(const NhEvent_t* e) {
  if (!registered_for(e, QCNF_FILE_PARAMS)) {
    DS_MINOR(
        "callback 'NTF_PPzcm' called with unregistered comp/group: should "
        "(NH_COMP_CNF/QCNF_FILE_PARAMS): %d/0x%08X, is: %d/0x%08X\n",
        NH_COMP_CNF, static_cast<unsigned>(QCNF_FILE_PARAMS), e->comp,
        static_cast<unsigned>(e->group));
    return 0;
  }
  if (e->signo != NH_CREATED && e->signo != NH_DELETED && e->signo != NH_MODIFIED) {
    DS_MINOR("unexpected notification SIGNO[%04X] for NH_COMP_CNF/QCNF_FILE_PARAMS\n", e->signo);
    return 0;
  }
  const auto* file_id = record_of<uint32_t>(e, nh_signo_to_string(e->signo));
  if (!file_id) return 0;
  const uint32_t id = *file_id, w0 = e->mod_flags[0];
  if (id < kZcmFileFirst || id > kZcmFileLast || w0 == 0) {
    // This UID is for the log line only, and its range is wider than the accepted one, so that a
    // UID just too high still shows: id 120000 is logged as UID 54462 and then dropped. Without
    // change flags it is logged as 0.
    const uint32_t uid =
        id >= kZcmFileBase && id <= 2 * kZcmFileBase && w0 != 0 ? id - kZcmFileBase : 0;
    SPY_LOG(dsLogKey, SPY_NORMAL,
            "callback 'NTF_PPzcm' called with invalid file id %05d/UID[%05d]; no notification "
            "sent\n",
            static_cast<int>(id), static_cast<int>(uid));
    return 0;
  }
  // Only the three lowest bits are known here, so 1 to 7 pass and any higher bit drops the event;
  // 0 was already sorted out above.
  if (w0 > 7) {
    DS_MINOR(
        "NH_CREATED contains no QCNF_MOD_FILE flags from QCNF for NH_COMP_CNF/QCNF_FILE_PARAMS: "
        "modFlags Usr=[%08X,%08X,%08X]\n",
        w0, e->mod_flags[1], e->mod_flags[2]);
    return 0;
  }
  auto* s = new_signal<DsNtfUsrZcm_t>(DS_USR_ZCM, e);
  s->uid = id - kZcmFileBase;
  s->flags = w0;
  s->fileId = id;
  post(s);
  return 0;
}

// Checks the flags against NH's signal number first and the size of the record afterwards; the
// signal is allocated only when both fit.
int NTF_ConfRoom(const NhEvent_t* e) {
  if (!registered_for(e, QCNF_CONF_ROOM_PARAMS)) {
    DS_MINOR(
        "callback 'NTF_ConfRoom' called with unregistered comp/group: should: "
        "NH_COMP_CNF/QCNF_CONF_ROOM_PARAMS, is: %d/0x%08X\n",
        e->comp, static_cast<unsigned>(e->group));
    return 0;
  }
  const uint32_t w0 = e->mod_flags[0];
  uint32_t signo = 0;
  if (e->signo == NH_CREATED) {
    if (!(w0 & QCNF_MOD_CONF_ROOM_ADDED)) {
      DS_MINOR(
          "NH_CREATED contains no QCNF_MOD_CONF_ROOM_ADDED from QCNF for "
          "NH_COMP_CNF/QCNF_CONF_ROOM_PARAMS: modFlags CR=[%08X]\n",
          w0);
      return 0;
    }
    signo = DS_CR_CREATE;
  } else if (e->signo == NH_DELETED) {
    if (!(w0 & QCNF_MOD_CONF_ROOM_DELETED)) {
      DS_MINOR(
          "NH_DELETED contains no QCNF_MOD_CONF_ROOM_DELETED from QCNF for "
          "NH_COMP_CNF/QCNF_CONF_ROOM_PARAMS: modFlags CR=[%08X]\n",
          w0);
      return 0;
    }
    signo = DS_CR_DELETE;
  } else if (e->signo == NH_MODIFIED) {
    // A modification needs a bit above the two lowest: 3 is dropped, 5 goes on.
    if (w0 >= 1 && w0 <= 3) {
      DS_MINOR(
          "NH_MODIFIED received from QCNF but no QCNF_MOD_CONF_ROOM_ modify flags set "
          "NH_COMP_CNF/QCNF_CONF_ROOM_PARAMS: modFlags CR=[%08X]\n",
          w0);
      return 0;
    }
    signo = DS_CR_MODIFY;
  } else {
    // Any other signal number is ignored without a log line.
    return 0;
  }
  const auto* room = record_of<QcnfConfRoom_t>(e, nh_signo_to_string(e->signo));
  if (!room) return 0;
  auto* s = new_signal<DsNtfCr_t>(signo, e);
  s->id = static_cast<uint32_t>(room->id);
  s->flags = w0;
  s->room = *room;
  post(s);
  return 0;
}

}  // namespace

// The site event itself goes on, unchanged, at the size of its own structure: the event
// buffer of NH is as large as the largest event (about 90 KB).
int dsNh_forwardQaclEvent(const NhEvent_t* e) {
  // This check must stay first: the signal number and the site id lie in the common part, and even
  // the error line below reads from it.
  if (e->length < sizeof(QaclEventCommon_t)) return 0;  // no event in it
  // The copy makes the signal independent of NH's event buffer. It is handed to nhPostSiteSignal
  // and not freed here.
  void* copy = Qacl::event_copy(nhEventData(e), e->length);
  if (!copy) {
    DS_MINOR("event data size (%d) too small for QACL event SIGNO[%04X]: dropped\n",
             static_cast<int>(e->length),
             static_cast<unsigned>(static_cast<const QaclEventCommon_t*>(nhEventData(e))->signo));
    return 0;
  }
  (void)nhPostSiteSignal(dsDB.dsQueue, static_cast<const QaclEventCommon_t*>(copy)->cvn_id,
                         static_cast<const QaclEventCommon_t*>(copy)->signo, copy);
  return 0;
}

namespace {

// The users a site changes or deletes alone. A PPCnf event of both parts also belongs to
// this event type, but the device registration brings it already: it would come twice.
int forwardQaclUserEvent(const NhEvent_t* e) {
  // Other elements of this event type are dropped without a log line.
  if (e->element != QACL_PPUSERCNF_EVT) return 0;
  return dsNh_forwardQaclEvent(e);
}

// One class of events that DS wants from NH, with the callback that takes it.
struct Registration {
  int32_t comp, group, element;
  NhCallback_t callback;
  const char* callback_name;
  const char* text;  // the class as the log names it
};
// Both registering and deregistering walk this table, so a new row is enough for both. The
// configuration rows lead to callbacks that build DS's own signals; the QACL rows pass the site's
// event on.
const Registration kRegistrations[] = {
    {NH_COMP_CNF, QCNF_CVN_CONNECT_PARAMS, NH_ANY, NTF_CVNconn, "DS_qcnfNTF-CVNconn",
     "NH_COMP_CNF:QCNF_CVN_CONNECT_PARAMS"},
    {NH_COMP_CNF, QCNF_PP_PARAMS, NH_ANY, NTF_PP, "DS_qcnfNTF-PP", "NH_COMP_CNF:QCNF_PP_PARAMS"},
    {NH_COMP_CNF, QCNF_FILE_PARAMS, NH_ANY, NTF_PPzcm, "DS_qcnfNTF-UsrZcm",
     "NH_COMP_CNF:QCNF_FILE_PARAMS"},
    {NH_COMP_CNF, QCNF_CONF_ROOM_PARAMS, NH_ANY, NTF_ConfRoom, "DS_qcnfNTF-ConfRoom",
     "NH_COMP_CNF:QCNF_CONF_ROOM_PARAMS"},
    {NH_COMP_QACL, QACL_EVENTTYPE_PPDEVCNF, QACL_PPDEVCNF_EVT, dsNh_forwardQaclEvent,
     "DS_qacl-EvtPPcnf", "NH_COMP_QACL:QACL_EVENTTYPE_PPDEVCNF:QACL_PPDEVCNF_EVT"},
    {NH_COMP_QACL, QACL_EVENTTYPE_CONFERENCECNF, QACL_CONFERENCEROOMCNF_EVT, dsNh_forwardQaclEvent,
     "DS_qacl-EvtConfRoomCnf",
     "NH_COMP_QACL:QACL_EVENTTYPE_CONFERENCECNF:QACL_CONFERENCEROOMCNF_EVT"},
    {NH_COMP_QACL, QACL_EVENTTYPE_PPUSERCNF, QACL_PPUSERCNF_EVT, forwardQaclUserEvent,
     "DS_qacl-EvtPPUserCnf", "NH_COMP_QACL:QACL_EVENTTYPE_PPUSERCNF:QACL_PPUSERCNF_EVT"},
};

// Queue and task name are read from dsDB at the time of the call, so both must be set before
// dsNh_register runs. Fields not named here stay zero.
NhRegistration_t record(const Registration& r) {
  NhRegistration_t reg{};
  reg.process = dsDB.dsQueue;
  reg.comp = r.comp;
  reg.group = r.group;
  reg.element = r.element;
  reg.callback = r.callback;
  reg.process_name = dsDB.taskName;
  reg.callback_name = r.callback_name;
  return reg;
}

}  // namespace

// Each line is logged before its call and the result is not looked at, so the log shows the
// attempt and not its success.
void dsNh_register() {
  for (const Registration& r : kRegistrations) {
    SPY_LOG(dsLogKey, SPY_NORMAL, "                         sending NH_REGISTER:%s", r.text);
    NhRegistration_t reg = record(r);
    (void)nhRegister(&reg);
  }
}

// At HVN_TERM, so that the next HVN_INIT registers afresh instead of twice.
void dsNh_deregister() {
  for (const Registration& r : kRegistrations) {
    SPY_LOG(dsLogKey, SPY_NORMAL, "                         sending NH_DE_REGISTER:%s", r.text);
    // The record is built anew instead of being kept, so it equals the registered one only while
    // dsDB still holds the same queue and task name.
    NhRegistration_t reg = record(r);
    (void)nhDeRegister(&reg);
  }
}
