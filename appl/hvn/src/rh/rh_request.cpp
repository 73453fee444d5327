// RH's senders (see rh_request.h).
#include "rh_request.h"

#include <cstdio>
#include <cstring>

#include "ds.h"
#include "qacl.h"
#include "qacl_msg_pp.h"
#include "qacl_msg_settings.h"
#include "qacl_names.h"
#include "qcnf_journal.h"
#include "rh.h"
#include "rh_conv.h"
#include "rh_trace.h"

namespace {

using Qacl::set_present;
using Dev = QaclPPDevType_t;
using Usr = QaclPPUserType_t;
using SetPP = QaclSetPPRequest_t;

// A zero-filled request with the QACL request head: RH's queue answers, "RH" sends.
template <class T>
T* new_request(uint32_t signo, uint32_t cvnId, uint32_t ref) {
  // The head is the same for QACL requests built here; ref comes back to RH only as app_ref, so
  // senders with no transaction behind them pass 0.
  auto* r = dossAllocSig<T>(signo);
  r->common.header.cvn_id = static_cast<int32_t>(cvnId);
  r->common.header.app_ref = static_cast<int32_t>(ref);
  r->common.header.reply_queue = rh_queue;
  r->common.header.sender_name = "RH";
  return r;
}
// A site hears a central id only once the store holds it durably: RH's few requests that
// name one just made wait for one sync of the store's journal (a failure is the store's
// line), not for DS's tick.
void send_qacl(void* r) {
  // The sequence needed is worked out from the request itself, so r must be completely filled
  // before it gets here. With 12 needed and 10 durable the journal is synced first; with 10 needed
  // nothing waits. The sync's result is dropped, so the request goes out even when the sync fails.
  if (dsQacl_durableNeeded(r) > qcnf_journal_durable_seq()) (void)qcnf_journal_sync();
  // The signal is handed over here. The senders below trace from r before this call and do not
  // read it afterwards; keep that order when adding one.
  dossSendSignal(qacl_queue, r);
}
// Orders to DS carry no QACL head and skip the durability check above.
void send_ds(void* r) { dossSendSignal(ds_queue, r); }

// A null source becomes an empty text, and a longer one is cut to size - 1 characters plus the
// terminator. size must therefore be that of the destination array, not of a pointer to it.
void copy_text(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", src ? src : "");
}

// A SETPP with the parts given; the two deletion flags are always absent.
SetPP* new_setpp(uint32_t cvnId, uint32_t ref, bool user, bool dev) {
  // Only the two parts are marked here. Each field inside a part has its own presence bit, which
  // the caller or the record conversion has to set as well.
  auto* r = new_request<SetPP>(QACL_SETPP_REQ, cvnId, ref);
  if (user) set_present(r->present, SetPP::BIT_user);
  if (dev) set_present(r->present, SetPP::BIT_pp);
  return r;
}

// A given id wins and 0 means "look it up". The result can still be 0 when DS has no mapping, and
// callers differ on that: the roaming write gives up, the device data write and the fixed-user
// deletion fall back to the record's secondary PPN, and the plain device deletion passes the 0 on.
uint32_t local_ppn(uint32_t given, uint32_t cvnId, uint32_t globPPN) {
  return given ? given : dsMap_GetCVNlocalPPN(cvnId, globPPN);
}
// Same rule for users. The result is 32 bits wide, but the DS orders store it in 16.
uint32_t local_uid(uint32_t given, uint32_t cvnId, uint32_t globUID) {
  return given ? given : dsMap_GetCVNlocalUID(cvnId, globUID);
}

// T must have an ipei array, a present field and BIT_ipei. The reference is 0, as a refused
// handset has no transaction here to answer to.
template <class T>
void reject(uint32_t signo, uint32_t cvnId, const char* ipei, const char* name) {
  auto* r = new_request<T>(signo, cvnId, 0);
  copy_text(r->ipei, sizeof r->ipei, ipei);
  set_present(r->present, T::BIT_ipei);
  // Traces the copied text rather than the argument, so the line shows what is really sent, even
  // for a null or shortened IPEI.
  RH_TRACE(SPY_NORMAL, 0, cvnId, 0, " << AXI/QACL << %s:  ipei = .%s.", name, r->ipei);
  send_qacl(r);
}

void trace_roaming(const QcnfPpDev_t& dev, uint32_t cvnId, uint32_t locPPN) {
  RH_TRACE(SPY_NORMAL, dev.ppn, cvnId, locPPN,
           " << AXI/QACL <<QACL_SETPP_REQ: dev=%d/%d usr=-/- :: ROAMING STATE: = %d: %x %x %x %x "
           "/  %x %x %x %x ",
           static_cast<int>(dev.ppn), static_cast<int>(locPPN), static_cast<int>(dev.roaming_state),
           dev.cvn_id[0], dev.cvn_id[1], dev.cvn_id[2], dev.cvn_id[3], dev.cvn_id_ack[0],
           dev.cvn_id_ack[1], dev.cvn_id_ack[2], dev.cvn_id_ack[3]);
}

// The four ids of a SIP (de)registration; DS's local ids, else the record's secondary ones.
template <class T>
T* sip_request(uint32_t signo, uint32_t cvnId, uint32_t ref, const QcnfPpDev_t& dev,
               const QcnfPpUsr_t& usr, uint32_t locPPN, uint32_t locUID) {
  auto* r = new_request<T>(signo, cvnId, ref);
  // A false result from the helper selects the fallback, so the record's secondary ids must still
  // hold their old values when this runs.
  if (!rh_util_setU16IfGiven(&r->uid, 1, static_cast<int32_t>(locUID))) r->uid = usr.uid_sec;
  if (!rh_util_setU16IfGiven(&r->ppn, 1, static_cast<int32_t>(locPPN)))
    r->ppn = static_cast<int32_t>(dev.ppn_sec);
  // The roles are swapped against the record: in the message the plain ids are the site's and the
  // Sec ids the central ones, while in the record uid and ppn are central and uid_sec and ppn_sec
  // local.
  r->uidSec = usr.uid;
  r->ppnSec = static_cast<int32_t>(dev.ppn);
  // Relies on the bits from BIT_uid to BIT_ppnSec being consecutive and covering just the four
  // ids; a bit inserted between them would be marked present too.
  for (int bit = T::BIT_uid; bit <= T::BIT_ppnSec; ++bit) set_present(r->present, bit);
  return r;
}

}  // namespace

void rh_util_sendSubscribeReject(uint32_t cvnId, const char* ipei) {
  reject<QaclDECTSubscribeRejectRequest_t>(QACL_DECTSUBSCRIBEREJECT_REQ, cvnId, ipei,
                                           "QACL_DECTSUBSCRIBEREJECT_REQ");
}

void rh_util_sendLocateReject(uint32_t cvnId, const char* ipei) {
  reject<QaclDECTLocateRejectRequest_t>(QACL_DECTLOCATEREJECT_REQ, cvnId, ipei,
                                        "QACL_DECTLOCATEREJECT_REQ");
}

// For a single site. A caller with many sites builds the part once and calls the other overload
// for each.
void rh_util_sendCreatePpDev(uint32_t cvnId, uint32_t ref, const QcnfPpDev_t& dev) {
  QaclPPDevType_t part;
  rh_util_createPpDevPart(&part, dev);
  rh_util_sendCreatePpDev(cvnId, ref, part);
}

void rh_util_createPpDevPart(QaclPPDevType_t* part, const QcnfPpDev_t& dev) {
  *part = QaclPPDevType_t{};
  rh_util_qacl_createDevice(part, dev);
  // Set after the conversion so that the device is created unbound whatever relation its record
  // holds. Only the value is replaced; the presence bit stays as the conversion left it.
  part->relType = QaclRelationType_t::Unbound;
}

void rh_util_sendCreatePpDev(uint32_t cvnId, uint32_t ref, const QaclPPDevType_t& part) {
  auto* r = new_request<QaclCreatePPDevRequest_t>(QACL_CREATEPPDEV_REQ, cvnId, ref);
  // The part is copied, so the caller can reuse it unchanged for the next site.
  r->pp = part;
  set_present(r->present, QaclCreatePPDevRequest_t::BIT_pp);
  RH_TRACE(SPY_NORMAL, part.ppnSec, cvnId, 0,
           " << AXI/QACL << QACL_CREATEPPDEV_REQ: dev=%d/%d usr=-/- :: ipei = .%s.",
           static_cast<int>(part.ppnSec), static_cast<int>(r->pp.ppn), r->pp.ipei);
  send_qacl(r);
}

void rh_util_sendCreatePpUser(uint32_t cvnId, uint32_t ref, const QcnfPpUsr_t& usr) {
  auto* r = new_request<QaclCreatePPUserRequest_t>(QACL_CREATEPPUSER_REQ, cvnId, ref);
  rh_util_qacl_createUser(&r->user, usr);
  r->user.relType = QaclRelationType_t::Unbound;
  // Only a dynamic relation passes on its device: a dynamic user with ppn 57 gives ppnOld 57, one
  // with any other relation gives 0. The bit is set in both cases, so 0 is sent as an explicit
  // value.
  r->user.ppnOld = usr.rel_type == PP_REL_DYNAMIC ? usr.ppn : 0;
  set_present(r->user.present, Usr::BIT_ppnOld);
  set_present(r->present, QaclCreatePPUserRequest_t::BIT_user);
  RH_TRACE(SPY_NORMAL, ref, cvnId, 0,
           " << AXI/QACL << QACL_CREATEPPUSER_REQ: dev=-/- usr=%d/%d :: number = .%s. :: "
           "ppn_old=%d",
           static_cast<int>(usr.uid), static_cast<int>(r->user.uid), r->user.num,
           static_cast<int>(r->user.ppnOld));
  send_qacl(r);
}

void rh_util_sendSetPpExternalUser(uint32_t cvnId, uint32_t ref, const QcnfPpUsr_t& usr) {
  // An external user travels as a SETPP with a user part alone, not as a create, and without
  // ppnOld.
  SetPP* r = new_setpp(cvnId, ref, true, false);
  rh_util_qacl_createUser(&r->user, usr);
  r->user.relType = QaclRelationType_t::Unbound;
  RH_TRACE(SPY_NORMAL, ref, cvnId, 0,
           " << AXI/QACL << QACL_CREATEPPUSER_REQ: is an external user ::dev=-/- usr=%d/%d :: "
           "number = .%s.",
           static_cast<int>(usr.uid), static_cast<int>(r->user.uid), r->user.num);
  send_qacl(r);
}

void rh_util_sendSetPpAllData(uint32_t cvnId, uint32_t ref, const QcnfPp_t& pp) {
  // A record without a user in use sends the device part only; r->user then stays zero-filled,
  // which the trace shows as local id 0 and an empty number.
  const bool withUser = qcnf_pp_in_use(pp.usr.flags);
  SetPP* r = new_setpp(cvnId, ref, withUser, true);
  rh_util_qacl_createDevice(&r->pp, pp.dev);
  r->pp.relType = rh_relToQacl(pp.dev.rel_type);
  // Neither part names its partner by id: uid is cleared here and ppn below, after the conversions
  // that might have filled them. The device still carries the relation type of its record, unlike
  // in the creates.
  r->pp.uid = 0;
  if (withUser) {
    rh_util_qacl_createUser(&r->user, pp.usr);
    r->user.ppn = 0;
  }
  RH_TRACE(SPY_NORMAL, pp.dev.ppn, cvnId, 0,
           " << AXI/QACL << QACL_SETPP_REQ: dev=%d/%d usr=%d/%d :: number = .%s.",
           static_cast<int>(pp.dev.ppn), static_cast<int>(r->pp.ppn), static_cast<int>(pp.usr.uid),
           static_cast<int>(r->user.uid), r->user.num);
  send_qacl(r);
}

void rh_util_sendSetPpLink(uint32_t cvnId, uint32_t ref, const rhLinkData& link) {
  SetPP* r = new_setpp(cvnId, ref, true, true);
  r->pp.ppn = link.locPPN;
  r->pp.ppnSec = link.globPPN;
  r->pp.relType = QaclRelationType_t::Dynamic;
  // The two parts point at each other with the site's local ids. This field has 16 bits while
  // user.uid has 32, so the local UID must not exceed 65535 for both to name the same user.
  r->pp.uid = static_cast<uint16_t>(link.locUID);
  r->pp.timeStampRelation = link.devRelationStamp;
  for (int bit :
       {Dev::BIT_ppn, Dev::BIT_ppnSec, Dev::BIT_relType, Dev::BIT_uid, Dev::BIT_timeStampRelation})
    set_present(r->pp.present, bit);
  r->user.uid = static_cast<int32_t>(link.locUID);
  r->user.uidSec = static_cast<int32_t>(link.globUID);
  r->user.relType = QaclRelationType_t::Dynamic;
  r->user.ppn = static_cast<int32_t>(link.locPPN);
  r->user.timeStampRelation = link.usrRelationStamp;
  for (int bit :
       {Usr::BIT_uid, Usr::BIT_uidSec, Usr::BIT_relType, Usr::BIT_ppn, Usr::BIT_timeStampRelation})
    set_present(r->user.present, bit);
  RH_TRACE(SPY_NORMAL, link.globPPN, cvnId, link.locPPN,
           " << AXI/QACL << QACL_SETPP_REQ: LINK: dev=%d/%d usr=%d/%d",
           static_cast<int>(link.globPPN), static_cast<int>(link.locPPN),
           static_cast<int>(link.globUID), static_cast<int>(link.locUID));
  send_qacl(r);
}

void rh_util_sendSetPpUnlink(uint32_t cvnId, uint32_t ref, uint32_t globPPN, const QcnfPpUsr_t& usr,
                             int32_t devStamp, int32_t usrStamp) {
  // Both local ids come from DS's maps, without falling back to the secondary ids; an id the maps
  // lack stays 0 and the request is sent all the same.
  rhLinkData link{globPPN,  dsMap_GetCVNlocalPPN(cvnId, globPPN),
                  usr.uid,  dsMap_GetCVNlocalUID(cvnId, usr.uid),
                  devStamp, usrStamp};
  SetPP* r = new_setpp(cvnId, ref, true, true);
  r->pp.ppn = link.locPPN;
  r->pp.ppnSec = globPPN;
  r->pp.relType = QaclRelationType_t::Unbound;
  // The zero partner ids, here and in the user part, are marked present, so the request says
  // outright that there is no partner instead of leaving the field out.
  r->pp.uid = 0;
  r->pp.timeStampRelation = devStamp;
  for (int bit :
       {Dev::BIT_ppn, Dev::BIT_ppnSec, Dev::BIT_relType, Dev::BIT_uid, Dev::BIT_timeStampRelation})
    set_present(r->pp.present, bit);
  r->user.uid = static_cast<int32_t>(link.locUID);
  r->user.uidSec = usr.uid;
  r->user.relType = QaclRelationType_t::Unbound;
  r->user.ppn = 0;
  r->user.timeStampRelation = usrStamp;
  for (int bit :
       {Usr::BIT_uid, Usr::BIT_uidSec, Usr::BIT_relType, Usr::BIT_ppn, Usr::BIT_timeStampRelation})
    set_present(r->user.present, bit);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, link.locPPN,
           " << AXI/QACL << QACL_SETPP_REQ: UNLINK: dev=%d/%d usr=%d/%d", static_cast<int>(globPPN),
           static_cast<int>(link.locPPN), static_cast<int>(usr.uid), static_cast<int>(link.locUID));
  send_qacl(r);
}

void rh_util_sendSetPpGlobalUserId(uint32_t cvnId, uint32_t ref, const QcnfPpUsr_t& usr) {
  SetPP* r = new_setpp(cvnId, ref, true, false);
  const uint32_t loc = dsMap_GetCVNlocalUID(cvnId, usr.uid);
  r->user.uid = static_cast<int32_t>(loc ? loc : usr.uid_sec);
  r->user.uidSec = usr.uid;
  r->user.timeStampAdmin = usr.ts_admin;
  // Just the id pair and the admin stamp are marked. The number is not filled into the request,
  // which is why the trace takes it from the record.
  for (int bit : {Usr::BIT_uid, Usr::BIT_uidSec, Usr::BIT_timeStampAdmin})
    set_present(r->user.present, bit);
  RH_TRACE(SPY_NORMAL, ref, cvnId, r->user.uid,
           " << AXI/QACL << QACL_SETPP_REQ: set global user id // usr=%d/%d :: number = .%s.",
           static_cast<int>(usr.uid), static_cast<int>(r->user.uid), usr.number);
  send_qacl(r);
}

bool rh_util_sendSetPpRoamingState(uint32_t cvnId, uint32_t locPPN, const QcnfPpDev_t& dev) {
  // Checked before the request is allocated, so the false return leaves no signal behind.
  const uint32_t loc = local_ppn(locPPN, cvnId, dev.ppn);
  if (loc == 0) return false;  // the site does not hold the device
  SetPP* r = new_setpp(cvnId, 0, false, true);
  r->pp.ppn = loc;
  r->pp.ppnSec = dev.ppn;
  r->pp.timeStampRoaming = dev.ts_roaming;
  r->pp.roaming = rh_roamingToQacl(dev.roaming_state);
  // Copies four bytes each, which assumes four one-byte entries in both the record and the
  // message.
  memcpy(r->pp.cvnId, dev.cvn_id, 4);
  memcpy(r->pp.cvnIdAck, dev.cvn_id_ack, 4);
  for (int bit : {Dev::BIT_ppn, Dev::BIT_ppnSec, Dev::BIT_timeStampRoaming, Dev::BIT_roaming,
                  Dev::BIT_cvnId, Dev::BIT_cvnIdAck})
    set_present(r->pp.present, bit);
  trace_roaming(dev, cvnId, loc);
  send_qacl(r);
  return true;
}

void rh_util_sendSetPpDeviceData(uint32_t cvnId, uint32_t locPPN, const QcnfPpDev_t& dev) {
  SetPP* r = new_setpp(cvnId, 0, false, true);
  rh_util_qacl_createDevice(&r->pp, dev);
  // The conversion fills the whole device, relation included. Clearing these two bits keeps a pure
  // data write from carrying a relation to a user.
  Qacl::clear_present(r->pp.present, Dev::BIT_relType);
  Qacl::clear_present(r->pp.present, Dev::BIT_uid);
  const uint32_t loc = local_ppn(locPPN, cvnId, dev.ppn);
  // Overrides the ids after the conversion. Unlike the roaming write, this one is sent even
  // without a local PPN from DS, using the record's secondary one.
  r->pp.ppn = loc ? loc : dev.ppn_sec;
  r->pp.ppnSec = dev.ppn;
  RH_TRACE(SPY_NORMAL, dev.ppn, cvnId, r->pp.ppn,
           " << AXI/QACL <<QACL_SETPP_REQ: ALL DEVICE DATA ");
  send_qacl(r);
}

void rh_util_sendPpSipDeregister(uint32_t cvnId, uint32_t ref, const QcnfPpDev_t& dev,
                                 const QcnfPpUsr_t& usr) {
  // Leaves both records as they are, whereas the registration below updates their secondary ids.
  auto* r = sip_request<QaclPPSIPDeregisterRequest_t>(QACL_PPSIPDEREGISTER_REQ, cvnId, ref, dev,
                                                      usr, dsMap_GetCVNlocalPPN(cvnId, dev.ppn),
                                                      dsMap_GetCVNlocalUID(cvnId, usr.uid));
  RH_TRACE(SPY_NORMAL, dev.ppn, cvnId, r->ppn,
           " << AXI/QACL << QACL_PPSIP_ --DE-REGISTER-- _REQ: dev=%d/%d usr=%d/%d :: number = "
           ".%s.",
           static_cast<int>(dev.ppn), static_cast<int>(r->ppn), static_cast<int>(usr.uid),
           static_cast<int>(r->uid), usr.number);
  send_qacl(r);
}

bool rh_util_sendPpSipRegister(uint32_t cvnId, uint32_t ref, QcnfPpDev_t& dev, QcnfPpUsr_t& usr) {
  const uint32_t locPPN = dsMap_GetCVNlocalPPN(cvnId, dev.ppn);
  const uint16_t locUID = dsMap_GetCVNlocalUID(cvnId, usr.uid);
  // Must come before the secondary ids are overwritten below, since they are its fallback. If DS
  // has no local PPN and ppn_sec is 12, the request carries 12, then ppn_sec becomes 0 and the
  // result is true.
  auto* r = sip_request<QaclPPSIPRegisterRequest_t>(QACL_PPSIPREGISTER_REQ, cvnId, ref, dev, usr,
                                                    locPPN, locUID);
  RH_TRACE(SPY_NORMAL, dev.ppn, cvnId, r->ppn,
           " << AXI/QACL << QACL_PPSIP_ --REGISTER-- _REQ: dev=%d/%d usr=%d/%d :: number = .%s.",
           static_cast<int>(dev.ppn), static_cast<int>(r->ppn), static_cast<int>(usr.uid),
           static_cast<int>(r->uid), usr.number);
  send_qacl(r);
  // Compared before the assignments, which would otherwise hide the change. Only the caller's
  // copies are altered; storing them is left to the caller.
  const bool changed = usr.uid_sec != locUID || dev.ppn_sec != locPPN;
  usr.uid_sec = locUID;
  dev.ppn_sec = locPPN;
  return changed;
}

// ---- orders to DS

void rh_util_dsDeleteDevRequest(uint32_t cvnId, uint32_t locPPN, uint32_t globPPN,
                                const QcnfPpDev_t& dev) {
  auto* s = dossAllocSig<DsRhDeleteDevRequest_t>(DS_RH_DELETE_DEV_REQUEST);
  s->cvnId = cvnId;
  s->locPPN = local_ppn(locPPN, cvnId, dev.ppn);
  // The order names the device by its record; the globPPN argument serves only as the key of the
  // trace line.
  s->globPPN = dev.ppn;
  copy_text(s->ipei, sizeof s->ipei, dev.ipei);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, s->locPPN,
           " << AXI/via DS << DS_RH_DELETE_DEV_REQUEST to cvn=%d : dev=%d/%d/.%s. usr=-/- :: "
           "number = .-.",
           static_cast<int>(cvnId), static_cast<int>(s->globPPN), static_cast<int>(s->locPPN),
           s->ipei);
  send_ds(s);
}

void rh_util_dsDeleteUsrRequest(uint32_t cvnId, uint32_t locUID, uint32_t globPPN,
                                const QcnfPpUsr_t& usr) {
  auto* s = dossAllocSig<DsRhDeleteUsrRequest_t>(DS_RH_DELETE_USR_REQUEST);
  s->cvnId = cvnId;
  // No fallback to the record's secondary UID here: without a given id or a mapping the order
  // carries 0, next to the global UID and the number.
  s->locUID = static_cast<uint16_t>(local_uid(locUID, cvnId, usr.uid));
  s->globUID = usr.uid;
  copy_text(s->number, sizeof s->number, usr.number);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, s->locUID,
           " << AXI/via DS << DS_RH_DELETE_USR_REQUEST to cvn=%d : dev=-/-/.-. usr=%d/%d :: "
           "number = .%s.",
           static_cast<int>(cvnId), static_cast<int>(s->globUID), static_cast<int>(s->locUID),
           s->number);
  send_ds(s);
}

void rh_util_dsDeleteUsrFixedRequest(uint32_t cvnId, uint32_t locUID, uint32_t locPPN,
                                     uint32_t globPPN, const QcnfPp_t& pp) {
  auto* s = dossAllocSig<DsRhDeleteUsrFixedRequest_t>(DS_RH_DELETE_USR_FIXED_REQUEST);
  s->cvnId = cvnId;
  uint32_t uid = local_uid(locUID, cvnId, pp.usr.uid);
  uint32_t ppn = local_ppn(locPPN, cvnId, pp.dev.ppn);
  // Three steps for each id: the one given, DS's map, then the record's secondary id. With nothing
  // given, no mapping and uid_sec 31, locUID is 31.
  s->locUID = static_cast<uint16_t>(uid ? uid : pp.usr.uid_sec);
  s->locPPN = ppn ? ppn : pp.dev.ppn_sec;
  s->globUID = pp.usr.uid;
  s->globPPN = pp.dev.ppn;
  copy_text(s->number, sizeof s->number, pp.usr.number);
  copy_text(s->ipei, sizeof s->ipei, pp.dev.ipei);
  RH_TRACE(SPY_NORMAL, globPPN, cvnId, s->locPPN,
           " << AXI/via DS << DS_RH_DELETE_USR_FIXED_REQUEST to cvn=%d : dev=%d/%d/.%s. "
           "usr=%d/%d :: number = .%s.",
           static_cast<int>(cvnId), static_cast<int>(s->globPPN), static_cast<int>(s->locPPN),
           s->ipei, static_cast<int>(s->globUID), static_cast<int>(s->locUID), s->number);
  send_ds(s);
}

void rh_util_dsDeleteDynPpRequest(uint32_t cvnId, uint32_t locPPN, uint32_t locUID,
                                  uint32_t globPPN, const QcnfPp_t& pp) {
  // Two separate orders, the user's queued before the device's, where the fixed variant puts both
  // into one. Neither falls back to the secondary ids.
  rh_util_dsDeleteUsrRequest(cvnId, locUID, globPPN, pp.usr);
  rh_util_dsDeleteDevRequest(cvnId, locPPN, globPPN, pp.dev);
}

void rh_util_dsReadDevRequest(uint32_t globPPN) {
  auto* s = dossAllocSig<DsRhReadDevRequest_t>(DS_RH_READ_DEV_REQUEST);
  s->globPPN = globPPN;
  RH_TRACE(SPY_NORMAL, globPPN, 0, 0,
           " << AXI/via DS << DS_RH_READ_DEV_REQUEST : dev=%d at every connected cvn",
           static_cast<int>(globPPN));
  send_ds(s);
}

void rh_util_sendTransEndToDs(uint32_t cvnId, uint32_t fromCvnId, uint32_t globPPN,
                              const char* ipei, uint32_t globUID, const char* number,
                              uint32_t fromPPN, const char* fromIpei) {
  auto* s = dossAllocSig<DsRhTransactionEnd_t>(RH_DS_SIGNO_TRANSACTION_END_TO_DS);
  s->cvnId = cvnId;
  s->fromCvnId = fromCvnId;
  s->globPPN = globPPN;
  s->globUID = globUID;
  s->fromPPN = fromPPN;
  // A null or empty text is skipped, leaving the field as allocated, so callers may pass null for
  // whatever does not apply.
  if (ipei && *ipei) copy_text(s->ipei, sizeof s->ipei, ipei);
  if (number && *number) copy_text(s->number, sizeof s->number, number);
  if (fromIpei && *fromIpei) copy_text(s->fromIpei, sizeof s->fromIpei, fromIpei);
  send_ds(s);
}
