// The builders of DS's requests to the sites: each checks its arguments, fills the head
// (reply queue DS, sender "DS", the site and the reference) and the fields of its request,
// writes its trace line and hands the request to the site's request cycle. An argument
// out of range builds nothing (result false).
#include <cstring>

#include "ds_internal.h"
#include "ds_store.h"
#include "qacl_catalogue.h"
#include "qacl_signal.h"

namespace {

const char kBlank[] = "                         ";  // the 25 blanks that start trace lines

// Ids arrive as 64-bit values so that the range is tested before they are narrowed for the
// request. 0 and negative numbers fail here, which is also how at_sites finds the end of a site
// list.
bool valid_site(int64_t cvnId) { return cvnId >= 1 && cvnId <= static_cast<int64_t>(DS_CVN_MAX); }
// One range serves users and devices, 1 up to and including DS_MAX_GLOBAL_ID. Room ids follow
// another rule, from 0 to DS_MAX_ROOMS - 1, so this test must not be used for them.
bool valid_pp(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }

template <class T>
T* new_request(uint32_t cvnId, uint32_t ref) {
  // The head comes from the arguments and from dsDB's queue and task name. The result is a bare
  // pointer that the builder owns until it passes it to send(), so a builder has to finish its
  // argument checks before it allocates: a return in between would lose the request.
  return qacl_alloc_request<T>(static_cast<int32_t>(cvnId), static_cast<int32_t>(ref), dsDB.dsQueue,
                               dsDB.taskName);
}

template <class T>
void send(T* request) {
  // Ownership passes into the signal pointer here. A builder must not touch its request
  // afterwards, which is why the trace lines, which read the request's own fields, are written
  // before this call.
  dsQacl_sendOrQueueRequest(DsSignalPtr(request));
}

// A request of the site data: only the head.
template <class T>
bool site_data(int64_t cvnId, const char* name) {
  if (!valid_site(cvnId)) return false;
  // The reference is drawn only after the site has passed, so a refused call draws none. These
  // requests take no reference from their caller, unlike the by-id builders below.
  const uint32_t ref = dsDB_plainAppRef(static_cast<uint32_t>(cvnId));
  // The signal number comes from the request type, so the trace filter cannot disagree with what
  // is sent. The printed name is a separate argument and has to be kept in step by the caller.
  DS_TRACE(SPY_NORMAL, ({.signo = Qacl::MessageInfo<T>::signo, .cvn = cvnId}), "%s[%d,%08X] %s",
           kBlank, static_cast<int>(cvnId), ref, name);
  send(new_request<T>(static_cast<uint32_t>(cvnId), ref));
  return true;
}

// A page request (maxRecords present) or, single, one record. The caller sets the start
// id, the structure's first field with presence bit 0.
template <class T>
T* page(uint32_t cvnId, uint32_t ref, bool single, int32_t size) {
  T* r = new_request<T>(cvnId, ref);
  // The bit is set before the id is there: the caller must store the start id in the field that
  // bit 0 stands for before it sends. A request type whose bit 0 means something else cannot use
  // this template.
  Qacl::set_present(r->present, 0);
  // What tells a page from a single record is the presence of maxRecords. With start 40 and single
  // false, a user request carries uid 40 and maxRecords DS_USER_PAGE; with single true it carries
  // uid 40 alone.
  if (!single) {
    r->maxRecords = size;
    Qacl::set_present(r->present, T::BIT_maxRecords);
  }
  return r;
}

}  // namespace

bool dsQacl_sendLimitsReq(int64_t cvnId) {
  return site_data<QaclLimitsRequest_t>(cvnId, "QACL_LIMITS_REQ");
}
bool dsQacl_sendGetPARKReq(int64_t cvnId) {
  return site_data<QaclGetPARKRequest_t>(cvnId, "QACL_GETPARK_REQ");
}
bool dsQacl_sendGetSystemNameReq(int64_t cvnId) {
  return site_data<QaclGetSystemNameRequest_t>(cvnId, "QACL_GETSYSTEMNAME_REQ");
}

bool dsQacl_sendGetPPUserPage(int64_t start, uint32_t ref, int64_t cvnId, bool single) {
  // Both checks come before page() allocates, so a refusal leaves nothing to release.
  if (!valid_pp(start) || !valid_site(cvnId)) return false;
  auto* r = page<QaclGetPPUserRequest_t>(static_cast<uint32_t>(cvnId), ref, single, DS_USER_PAGE);
  r->uid = static_cast<int32_t>(start);
  // Both formats get the same argument list. The single form has no place for the page size, and
  // printf-style formatting ignores surplus arguments.
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPUSER_REQ, .cvn = cvnId, .luid = start}),
           single ? "%s[%d,%08X] QACL_GETPPUSER_REQ  UID[%05d]"
                  : "%s[%d,%08X] QACL_GETPPUSER_REQ  UID[%05d]  (next %d)",
           kBlank, static_cast<int>(cvnId), ref, static_cast<int>(start), DS_USER_PAGE);
  send(r);
  return true;
}

bool dsQacl_sendGetPPDevPage(int64_t start, uint32_t ref, int64_t cvnId, bool single) {
  if (!valid_pp(start) || !valid_site(cvnId)) return false;
  // Same scheme as the user page, with the device number as start id and DS_DEV_PAGE as size. The
  // reference is the caller's, so successive pages can share one.
  auto* r = page<QaclGetPPDevRequest_t>(static_cast<uint32_t>(cvnId), ref, single, DS_DEV_PAGE);
  r->ppn = static_cast<int32_t>(start);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPDEV_REQ, .cvn = cvnId, .lppn = start}),
           single ? "%s[%d,%08X] QACL_GETPPDEV_REQ  PPN[%05d]"
                  : "%s[%d,%08X] QACL_GETPPDEV_REQ  PPN[%05d]  (next %d)",
           kBlank, static_cast<int>(cvnId), ref, static_cast<int>(start), DS_DEV_PAGE);
  send(r);
  return true;
}

bool dsQacl_sendGetConferenceRoomPage(int64_t start, int64_t cvnId, bool single) {
  // Only the site is checked; start goes out as given. valid_pp would be wrong here, as it refuses
  // 0, which is a usable room id.
  if (!valid_site(cvnId)) return false;
  // The room page draws its own reference from dsDB_countedAppRef, where the user and device pages
  // are handed theirs. It does so after the site check, so that a refused call draws none.
  const uint32_t ref = dsDB_countedAppRef(static_cast<uint32_t>(cvnId));
  auto* r =
      page<QaclGetConferenceRoomRequest_t>(static_cast<uint32_t>(cvnId), ref, single, DS_ROOM_PAGE);
  r->id = static_cast<int32_t>(start);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETCONFERENCEROOM_REQ, .cvn = cvnId, .lcr = start}),
           single ? "%s[%d,%08X] QACL_GETCONFERENCEROOM_REQ  CRID[%05d]"
                  : "%s[%d,%08X] QACL_GETCONFERENCEROOM_REQ  CRID[%05d]  (next %d)",
           kBlank, static_cast<int>(cvnId), ref, static_cast<int>(start), DS_ROOM_PAGE);
  send(r);
  return true;
}

bool dsQacl_sendGetPPReq(int64_t cvnId, int64_t uid, uint32_t ref) {
  if (!valid_pp(uid) || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclGetPPRequest_t>(static_cast<uint32_t>(cvnId), ref);
  r->uid = static_cast<int32_t>(uid);
  // Only the user id is marked as present, so the site is asked by UID alone.
  Qacl::set_present(r->present, QaclGetPPRequest_t::BIT_uid);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPP_REQ, .cvn = cvnId, .luid = uid}),
           "%s[%d,%08X] QACL_GETPP_REQ  UID[%05d]", kBlank, static_cast<int>(cvnId), ref,
           static_cast<int>(uid));
  send(r);
  return true;
}

// ---- the other requests of the family

namespace {

const char* relation(QaclRelationType_t r) { return dsTrc_relationLetter(r); }

bool has(const uint8_t* present, int bit) { return Qacl::is_present(present, bit); }

template <class T>
void set_text(T* r, char* field, size_t size, int bit, const char* text) {
  // The size has to be passed in because the array has become a plain pointer here; callers give
  // sizeof the member. The bit is set whatever the text holds, so callers refuse null and empty
  // texts first.
  dsUtl_copyText(field, size, text);
  Qacl::set_present(r->present, bit);
}

}  // namespace

bool dsQacl_sendGetPPDevByIPEIReq(const char* ipei, uint32_t ref, int64_t cvnId) {
  // The pointer is tested before its first character is read, and an empty IPEI is refused, since
  // it would ask the site for no particular device.
  if (!ipei || !*ipei || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclGetPPDevByIPEIRequest_t>(static_cast<uint32_t>(cvnId), ref);
  set_text(r, r->ipei, sizeof r->ipei, QaclGetPPDevByIPEIRequest_t::BIT_ipei, ipei);
  // Filter and line use the copy in the request, not the argument, so the trace shows the text as
  // it was fitted into the field. This needs the request still in hand, hence before send().
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPDEVBYIPEI_REQ, .cvn = cvnId, .ipei = r->ipei}),
           "%s[%d,%08X] QACL_GETPPDEVBYIPEI_REQ  IPEI['%s']", kBlank, static_cast<int>(cvnId), ref,
           r->ipei);
  send(r);
  return true;
}

bool dsQacl_sendGetPPUserByNumberReq(const char* number, uint32_t ref, int64_t cvnId) {
  // Same rules as for the IPEI: null, empty or an invalid site builds nothing, and at_sites then
  // does not count the call.
  if (!number || !*number || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclGetPPUserByNumberRequest_t>(static_cast<uint32_t>(cvnId), ref);
  set_text(r, r->num, sizeof r->num, QaclGetPPUserByNumberRequest_t::BIT_num, number);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_GETPPUSERBYNUMBER_REQ, .cvn = cvnId, .num = r->num}),
           "%s[%d,%08X] QACL_GETPPUSERBYNUMBER_REQ  NUM['%s']", kBlank, static_cast<int>(cvnId),
           ref, r->num);
  send(r);
  return true;
}

namespace {

// The forms for several sites: one request per listed site, in list order, until the 0 or
// an id out of range; the number sent.
int at_sites(const int32_t* sites, bool (*one)(const char*, uint32_t, int64_t), const char* key,
             uint32_t ref) {
  int n = 0;
  // The list has no length, so it must end with 0 or another id out of range; a null list sends
  // nothing. For {3, 7, 0} two requests go out and the result is 2, while {3, 0, 7} stops after
  // site 3. Each refused call adds 0, so an empty key gives 0 however long the list is.
  for (; sites && valid_site(*sites); ++sites) n += one(key, ref, *sites) ? 1 : 0;
  return n;
}

}  // namespace

int dsQacl_sendGetPPDevByIPEIReqAtSites(const char* ipei, uint32_t ref, const int32_t* sites) {
  // Every request made from the list carries the same reference, so the sites' answers cannot be
  // told apart by it alone.
  return at_sites(sites, dsQacl_sendGetPPDevByIPEIReq, ipei, ref);
}

int dsQacl_sendGetPPUserByNumberReqAtSites(const char* number, uint32_t ref, const int32_t* sites) {
  return at_sites(sites, dsQacl_sendGetPPUserByNumberReq, number, ref);
}

bool dsQacl_sendClientInfoReq(int64_t cvnId, const char* info, uint32_t ref) {
  // An empty text is refused because the text is all this request has to say. The deletion
  // builders test their text themselves before they call here.
  if (!info || !*info || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclClientInfoRequest_t>(static_cast<uint32_t>(cvnId), ref);
  set_text(r, r->info, sizeof r->info, QaclClientInfoRequest_t::BIT_info, info);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_CLIENTINFO_REQ, .cvn = cvnId}),
           "%s[%d,%08X] QACL_CLIENTINFO_REQ  %s", kBlank, static_cast<int>(cvnId), ref, r->info);
  send(r);
  return true;
}

bool dsQacl_sendDeletePPDevReq(int64_t locPPN, uint32_t ref, int64_t cvnId, const char* info) {
  if (!valid_site(cvnId)) return false;
  // Noted before it leaves, so that the site's report of the deletion is known as DS's own.
  (void)dsDB_addSelfDeletedPending(DsSelfDeleted::devices, cvnId, static_cast<uint32_t>(locPPN));
  // The note above uses the local number together with the site, because the same local PPN can
  // exist at several sites.
  auto* r = new_request<QaclDeletePPDevRequest_t>(static_cast<uint32_t>(cvnId), ref);
  r->ppn = static_cast<int32_t>(locPPN);
  Qacl::set_present(r->present, QaclDeletePPDevRequest_t::BIT_ppn);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_DELETEPPDEV_REQ, .cvn = cvnId, .lppn = locPPN}),
           "%s[%d,%08X] QACL_DELETEPPDEV_REQ  PPN[%05d]", kBlank, static_cast<int>(cvnId), ref,
           static_cast<int>(locPPN));
  send(r);
  // The explanation travels as a second request under the same reference, after the deletion. Its
  // result is dropped: true from this function speaks for the deletion only.
  if (info && *info) (void)dsQacl_sendClientInfoReq(cvnId, info, ref);
  return true;
}

bool dsQacl_sendDeletePPUserReq(int64_t locUID, uint32_t ref, int64_t cvnId, const char* info) {
  if (!valid_pp(locUID) || !valid_site(cvnId)) return false;
  (void)dsDB_addSelfDeletedPending(DsSelfDeleted::users, cvnId, static_cast<uint32_t>(locUID));
  // As with devices, the deletion has been noted by now, before the request exists. Moving the
  // note behind send() would let the site's report arrive before DS knows the deletion as its own.
  auto* r = new_request<QaclDeletePPUserRequest_t>(static_cast<uint32_t>(cvnId), ref);
  r->uid = static_cast<int32_t>(locUID);
  Qacl::set_present(r->present, QaclDeletePPUserRequest_t::BIT_uid);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_DELETEPPUSER_REQ, .cvn = cvnId, .luid = locUID}),
           "%s[%d,%08X] QACL_DELETEPPUSR_REQ  UID[%05d]", kBlank, static_cast<int>(cvnId), ref,
           static_cast<int>(locUID));
  send(r);
  // Null or empty info simply means that no client info follows; the deletion itself is
  // unaffected.
  if (info && *info) (void)dsQacl_sendClientInfoReq(cvnId, info, ref);
  return true;
}

bool dsQacl_sendDeletePPUserByNumberReq(const char* number, uint32_t ref, int64_t cvnId) {
  if (!number || !*number || !valid_site(cvnId)) return false;
  // The same message type as the deletion by UID, but with the number marked instead of the uid.
  // No self-deleted note is made here: that list is keyed by local id, and only the number is
  // known at this point.
  auto* r = new_request<QaclDeletePPUserRequest_t>(static_cast<uint32_t>(cvnId), ref);
  set_text(r, r->num, sizeof r->num, QaclDeletePPUserRequest_t::BIT_num, number);
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_DELETEPPUSER_REQ, .cvn = cvnId, .num = r->num}),
           "%s[%d,%08X] QACL_DELETEPPUSR_REQ  NUM['%s']", kBlank, static_cast<int>(cvnId), ref,
           r->num);
  send(r);
  return true;
}

namespace {

// A device's key does not travel over plain TCP: it is left out, with one line per site.
void withhold_uak(int64_t cvnId, QaclPPDevType_t& pp) {
  // Nothing is changed when TLS is on or when the record has no key marked as present, so the log
  // line below appears only if a key was really taken out.
  if (dsDB.tls || !Qacl::is_present(pp.present, QaclPPDevType_t::BIT_uak)) return;
  Qacl::clear_present(pp.present, QaclPPDevType_t::BIT_uak);
  // Clearing the bit alone would leave the key's bytes in the request, so they are overwritten as
  // well. This happens before the store is looked up: even without a store the key stays out, only
  // the log line is missing.
  memset(pp.uak, 0, sizeof pp.uak);
  DsStore* store = dsDB_store();
  // The set remembers which sites have had their line, so sending a hundred devices to one site
  // logs once. cvnId is the index, so callers must have checked the site beforehand.
  if (!store || store->uakWithheldLogged.test(static_cast<size_t>(cvnId))) return;
  store->uakWithheldLogged.set(static_cast<size_t>(cvnId));
  DS_MINOR("CVNID[%03d]: device keys are not sent over plain TCP; the site keeps its own\n",
           static_cast<int>(cvnId));
}

}  // namespace

bool dsQacl_sendSetPPDevReq(int64_t locPPN, const QaclPPDevType_t* dev, uint32_t ref,
                            int64_t cvnId) {
  if (!dev || !valid_pp(locPPN) || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclSetPPDevRequest_t>(static_cast<uint32_t>(cvnId), ref);
  // The record is copied first and the key removed from the copy, so the caller's record keeps its
  // key. The local number is written after the copy, because dev may hold a different ppn; the
  // other order would let the copy overwrite it.
  r->pp = *dev;
  withhold_uak(cvnId, r->pp);
  r->pp.ppn = static_cast<uint32_t>(locPPN);
  Qacl::set_present(r->pp.present, QaclPPDevType_t::BIT_ppn);
  // Presence has two levels: r->pp.present marks fields inside the device record, r->present marks
  // the record as a whole. Both are needed for the ppn to count.
  Qacl::set_present(r->present, QaclSetPPDevRequest_t::BIT_pp);
  DS_TRACE(SPY_NORMAL,
           ({.signo = QACL_SETPPDEV_REQ, .cvn = cvnId, .gppn = r->pp.ppnSec, .lppn = locPPN}),
           "%s[%d,%08X] QACL_SETPPDEV_REQ  PPN[%05d]  secPPN[%05d] ->(%s.%05d)", kBlank,
           static_cast<int>(cvnId), ref, static_cast<int>(locPPN), static_cast<int>(r->pp.ppnSec),
           relation(r->pp.relType), r->pp.uid);
  send(r);
  return true;
}

bool dsQacl_sendSetPPNSecReq(int64_t locPPN, int64_t globPPN, uint32_t ref, int64_t cvnId) {
  // Only the local id and the site are checked. The global number goes out as given, 0 included.
  if (!valid_pp(locPPN) || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclSetPPDevRequest_t>(static_cast<uint32_t>(cvnId), ref);
  r->pp.ppn = static_cast<uint32_t>(locPPN);
  r->pp.ppnSec = static_cast<uint32_t>(globPPN);
  // Just two fields are marked, which makes this a change of the link and not of the device: with
  // local 12 and global 1203 the request says ppn 12, ppnSec 1203, and marks nothing else.
  Qacl::set_present(r->pp.present, QaclPPDevType_t::BIT_ppn);
  Qacl::set_present(r->pp.present, QaclPPDevType_t::BIT_ppnSec);
  Qacl::set_present(r->present, QaclSetPPDevRequest_t::BIT_pp);
  DS_TRACE(SPY_NORMAL,
           ({.signo = QACL_SETPPDEV_REQ, .cvn = cvnId, .gppn = globPPN, .lppn = locPPN}),
           "%s[%d,%08X] QACL_SETPPDEV_REQ(set ppnSec)  PPN[%05d]  secPPN[%05d]", kBlank,
           static_cast<int>(cvnId), ref, static_cast<int>(locPPN), static_cast<int>(globPPN));
  send(r);
  return true;
}

bool dsQacl_sendSetUIDSecReq(int64_t locUID, int64_t globUID, uint32_t ref, int64_t cvnId) {
  if (!valid_pp(locUID) || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclSetPPUserRequest_t>(static_cast<uint32_t>(cvnId), ref);
  r->user.uid = static_cast<uint16_t>(locUID);
  r->user.uidSec = static_cast<uint16_t>(globUID);
  // The user counterpart of the ppnSec form: uid names the site's record, uidSec is the global id
  // to be stored with it, and these two are the only fields marked.
  Qacl::set_present(r->user.present, QaclPPUserType_t::BIT_uid);
  Qacl::set_present(r->user.present, QaclPPUserType_t::BIT_uidSec);
  Qacl::set_present(r->present, QaclSetPPUserRequest_t::BIT_user);
  DS_TRACE(SPY_NORMAL,
           ({.signo = QACL_SETPPUSER_REQ, .cvn = cvnId, .guid = globUID, .luid = locUID}),
           "%s[%d,%08X] QACL_SETPPUSER_REQ(set uidSec)  UID[%05d]  secUID[%05d]", kBlank,
           static_cast<int>(cvnId), ref, static_cast<int>(locUID), static_cast<int>(globUID));
  send(r);
  return true;
}

bool dsQacl_sendSetUIDSecPPNSecReq(int64_t locUID, int64_t globUID, int64_t locPPN, int64_t globPPN,
                                   uint32_t ref, int64_t cvnId) {
  // Both local ids must be valid, as the request always carries both records. A user or device on
  // its own has to go through the single forms above.
  if (!valid_pp(locUID) || !valid_pp(locPPN) || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclSetPPRequest_t>(static_cast<uint32_t>(cvnId), ref);
  r->user.uid = static_cast<uint16_t>(locUID);
  r->user.uidSec = static_cast<uint16_t>(globUID);
  Qacl::set_present(r->user.present, QaclPPUserType_t::BIT_uid);
  Qacl::set_present(r->user.present, QaclPPUserType_t::BIT_uidSec);
  r->pp.ppn = static_cast<uint32_t>(locPPN);
  r->pp.ppnSec = static_cast<uint32_t>(globPPN);
  Qacl::set_present(r->pp.present, QaclPPDevType_t::BIT_ppn);
  Qacl::set_present(r->pp.present, QaclPPDevType_t::BIT_ppnSec);
  // Both links go in one request, so the site gets the pair together instead of two changes with a
  // gap between them.
  Qacl::set_present(r->present, QaclSetPPRequest_t::BIT_user);
  Qacl::set_present(r->present, QaclSetPPRequest_t::BIT_pp);
  DS_TRACE(SPY_NORMAL,
           ({.signo = QACL_SETPP_REQ,
             .cvn = cvnId,
             .gppn = globPPN,
             .guid = globUID,
             .lppn = locPPN,
             .luid = locUID}),
           "%s[%d,%08X] QACL_SETPP_REQ(set uidSec ppnSec)  UID[%05d]  secUID[%05d]   PPN[%05d]  "
           "secPPN[%05d]",
           kBlank, static_cast<int>(cvnId), ref, static_cast<int>(locUID),
           static_cast<int>(globUID), static_cast<int>(locPPN), static_cast<int>(globPPN));
  send(r);
  return true;
}

bool dsQacl_sendSetPPReq(int tag, const QaclPPUserType_t* user, const QaclPPDevType_t* dev,
                         bool userPresent, bool devPresent, bool deleteUser, bool deleteDev,
                         int64_t cvnId, uint32_t ref) {
  // Only the site is checked. The user and device may both be null, and the flags decide what the
  // request says about them.
  if (!valid_site(cvnId)) return false;
  auto* r = new_request<QaclSetPPRequest_t>(static_cast<uint32_t>(cvnId), ref);
  using B = QaclSetPPRequest_t;
  // Copying and marking are separate: a record may be copied without being marked, when
  // userPresent is false. Its values then fill the trace filter's ids below but do not count as
  // part of the request.
  if (user) r->user = *user;
  if (user && userPresent) Qacl::set_present(r->present, B::BIT_user);
  if (dev) r->pp = *dev;
  // Has to follow the copy of the device, otherwise the key would be written back in. It also runs
  // when no device was given.
  withhold_uak(cvnId, r->pp);
  if (dev && devPresent) Qacl::set_present(r->present, B::BIT_pp);
  r->deletedUser = deleteUser;
  r->deletedDev = deleteDev;
  // A false flag leaves its field absent, so a plain change says nothing about deletion.
  if (deleteUser) Qacl::set_present(r->present, B::BIT_deletedUser);
  if (deleteDev) Qacl::set_present(r->present, B::BIT_deletedDev);
  // Read back from the request, so that the notes and the trace follow what is actually marked. A
  // device with devPresent false counts as not there.
  const bool withUser = has(r->present, B::BIT_user);
  const bool withDev = has(r->present, B::BIT_pp);
  // DS's own deletions, noted before they leave.
  if (deleteUser && withUser && has(r->user.present, QaclPPUserType_t::BIT_uid))
    (void)dsDB_addSelfDeletedPending(DsSelfDeleted::users, cvnId, r->user.uid);
  // Three conditions must hold: the deletion is asked for, the record is marked, and its ppn is
  // marked. Otherwise the request names no device, and a note would be made for an id it does not
  // carry.
  if (deleteDev && withDev && has(r->pp.present, QaclPPDevType_t::BIT_ppn))
    (void)dsDB_addSelfDeletedPending(DsSelfDeleted::devices, cvnId, r->pp.ppn);
  const DsSpyItems items{.signo = QACL_SETPP_REQ,
                         .cvn = cvnId,
                         .gppn = r->pp.ppnSec,
                         .guid = r->user.uidSec,
                         .lppn = r->pp.ppn,
                         .luid = r->user.uid};
  // The test is made by hand because the line is put together from two parts first. This way the
  // formatting is done only if the line will be written.
  if (spy_enabled(dsLogKey, SPY_NORMAL) && dsSpyFilter_check(items)) {
    char usr[128] = "", dev_text[128] = "";
    // An absent part stays an empty string and drops out of the line. A deletion puts the word
    // delete before the id, and tag appears after the # to show which caller's case it was.
    if (withUser)
      snprintf(usr, sizeof usr, "  %sUID[%05d]  secUID[%05d] ->(%s.%05d)",
               deleteUser ? "delete " : "", r->user.uid, r->user.uidSec, relation(r->user.relType),
               static_cast<int>(r->user.ppn));
    if (withDev)
      snprintf(dev_text, sizeof dev_text, "  %sPPN[%05d]  secPPN[%05d] ->(%s.%05d)",
               deleteDev ? "delete " : "", static_cast<int>(r->pp.ppn),
               static_cast<int>(r->pp.ppnSec), relation(r->pp.relType), r->pp.uid);
    spy_log(dsLogKey, SPY_NORMAL, "%s[%d,%08X] QACL_SETPP_REQ#%d%s%s", kBlank,
            static_cast<int>(cvnId), ref, tag, usr, dev_text);
  }
  send(r);
  return true;
}

bool dsQacl_sendCreateConferenceRoomReq(const QaclConferenceRoomType_t* room, uint32_t ref,
                                        int64_t cvnId) {
  if (!room || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclCreateConferenceRoomRequest_t>(static_cast<uint32_t>(cvnId), ref);
  // The room is copied so that the id can be unmarked without changing the caller's record. The
  // id's value stays in the copy, but without its bit it does not count.
  r->room = *room;
  Qacl::clear_present(r->room.present, QaclConferenceRoomType_t::BIT_id);  // the site's choice
  Qacl::set_present(r->present, QaclCreateConferenceRoomRequest_t::BIT_room);
  // With no local id yet, the global one is traced, and it is printed as CRID. In the set request
  // below CRID is the local id and secCRID the global one.
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_CREATECONFERENCEROOM_REQ, .cvn = cvnId, .gcr = room->idSec}),
           "%s[%d,%08X] QACL_CREATECONFERENCEROOM_REQ  CRID[%05d]", kBlank, static_cast<int>(cvnId),
           ref, room->idSec);
  send(r);
  return true;
}

bool dsQacl_sendSetConferenceRoomReq(const QaclConferenceRoomType_t* room, uint32_t ref,
                                     int64_t cvnId) {
  if (!room || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclSetConferenceRoomRequest_t>(static_cast<uint32_t>(cvnId), ref);
  // The record's own presence bits go out as the caller set them, so the caller must mark the id
  // and each field to be changed.
  r->room = *room;
  Qacl::set_present(r->present, QaclSetConferenceRoomRequest_t::BIT_room);
  DS_TRACE(
      SPY_NORMAL,
      ({.signo = QACL_SETCONFERENCEROOM_REQ, .cvn = cvnId, .gcr = room->idSec, .lcr = room->id}),
      "%s[%d,%08X] QACL_SETCONFERENCEROOM_REQ  CRID[%05d]  secCRID[%05d]", kBlank,
      static_cast<int>(cvnId), ref, room->id, room->idSec);
  send(r);
  return true;
}

bool dsQacl_sendSetConferenceRoomIdSecReq(int64_t locId, int64_t globId, uint32_t ref,
                                          int64_t cvnId) {
  // Room ids start at 0, so the valid range is 0 to DS_MAX_ROOMS - 1.
  if (locId < 0 || locId >= DS_MAX_ROOMS || !valid_site(cvnId)) return false;
  // Starting from an empty record and marking two fields keeps this to a change of the link. The
  // setter copies the record into its request, so a local variable is enough.
  QaclConferenceRoomType_t room{};
  room.id = static_cast<int32_t>(locId);
  room.idSec = static_cast<int32_t>(globId);
  Qacl::set_present(room.present, QaclConferenceRoomType_t::BIT_id);
  Qacl::set_present(room.present, QaclConferenceRoomType_t::BIT_idSec);
  return dsQacl_sendSetConferenceRoomReq(&room, ref, cvnId);
}

bool dsQacl_sendDeleteConferenceRoomReq(int64_t locId, uint32_t ref, int64_t cvnId,
                                        const char* reason) {
  if (locId < 0 || locId >= DS_MAX_ROOMS || !valid_site(cvnId)) return false;
  auto* r = new_request<QaclDeleteConferenceRoomRequest_t>(static_cast<uint32_t>(cvnId), ref);
  r->id = static_cast<int32_t>(locId);
  Qacl::set_present(r->present, QaclDeleteConferenceRoomRequest_t::BIT_id);
  // The reason appears in the trace line even if it is not sent; a null reason is printed as an
  // empty text.
  DS_TRACE(SPY_NORMAL, ({.signo = QACL_DELETECONFERENCEROOM_REQ, .cvn = cvnId, .lcr = locId}),
           "%s[%d,%08X] QACL_DELETECONFERENCEROOM_REQ  CRID[%05d]  %s", kBlank,
           static_cast<int>(cvnId), ref, static_cast<int>(locId), reason ? reason : "");
  send(r);
  // As with users and devices, the reason follows the deletion under the same reference, and its
  // own result does not alter the return value.
  if (reason && *reason) (void)dsQacl_sendClientInfoReq(cvnId, reason, ref);
  return true;
}
