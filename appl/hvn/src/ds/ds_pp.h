// The reconciliation of a site's users and devices with the central records: the working
// context of one site record, the lookups that fill it, the user and device key indexes,
// identity conflicts and their clean-up at the site, the classification that picks the
// merge, the guards every merge runs first, and whether a record has to leave its site.
// DS task, under "DSvsRH" and "DS"; one record at a time.
#pragma once
#include <cstdint>

#include "ds_merge.h"
#include "ds_store.h"
#include "qacl_msg_pp.h"

// The work records of a context and their roles.
enum DsPpRole : int {
  DS_PP_SITE = 0,     // the site's user and device in central form
  DS_PP_SITE_COPY,    // collects what is to be sent to the site
  DS_PP_CENTRAL_USR,  // the central record of the site's number
  DS_PP_CENTRAL_DEV,  // the central record of the site's IPEI
  DS_PP_CONVERSION,   // conversion buffer
  DS_PP_BY_NUMBER,    // central record by number
  DS_PP_BY_GLOB_UID,  // central record by the site's global UID (its uidSec)
  DS_PP_BY_IPEI,      // central record by IPEI
  DS_PP_BY_GLOB_PPN,  // central record by the site's global PPN (its ppnSec)
  DS_PP_SPARE1,
  DS_PP_SPARE2,
  DS_PP_ROLES,
};

// `qcnfUsrDev`: which central records match a site record.
constexpr uint32_t DS_UD_USR = 1;         // a central user has the site's number
constexpr uint32_t DS_UD_USR_BOUND = 2;   // ... and is bound to a device
constexpr uint32_t DS_UD_DEV = 16;        // a central device has the site's IPEI
constexpr uint32_t DS_UD_DEV_BOUND = 32;  // ... and is bound to a user
constexpr uint32_t DS_UD_DEV_OTHER = 64;  // ... another user than the site's

// The context of one site record (`dsPpTrans`): a local object that lives while one answer
// record is handled. Its work records are cleared when first used, not when it is made.
class dsPpTrans {
 public:
  dsPpTrans(int64_t cvnId, const char* number, const char* ipei, uint32_t siteGlobUID,
            uint32_t locUID, uint32_t siteGlobPPN, uint32_t locPPN);
  ~dsPpTrans();
  dsPpTrans(const dsPpTrans&) = delete;
  dsPpTrans& operator=(const dsPpTrans&) = delete;

  // The work record of a role, cleared on its first use.
  DsPp& rec(DsPpRole role);
  // Another role's record copied over this one's.
  void copy(DsPpRole from, DsPpRole to) { rec(to) = rec(from); }
  // Every work record and finding dropped, for filling the context anew.
  void clearFindings();

  int64_t cvnId;
  uint32_t globUID = 0;
  char number[64] = {};
  uint32_t globPPN = 0;
  char ipei[17] = {};
  bool numberChangeAssumed = false;
  bool ipeiChangeAssumed = false;

 private:
  uint32_t used_ = 0;  // a bit per role in use
  DsPp work_[DS_PP_ROLES];
};

// Lookups into a work record (cleared first): the id found, 0 when none.
uint32_t dsPp_getHVNPpDataByUID(int64_t globUID, DsPp* out);
uint32_t dsPp_getHVNPpDataByNumber(const char* number, DsPp* out);
uint32_t dsPp_getHVNPpDataByPPN(int64_t globPPN, DsPp* out);
uint32_t dsPp_getHVNPpDataByIpei(const char* ipei, DsPp* out);
// The site's PPN map either way, 0 when unknown or out of range.
uint32_t dsPp_getMappedGlobPPN(int64_t cvnId, int64_t locPPN);
uint32_t dsPp_getMappedLocPPN(int64_t cvnId, int64_t globPPN);
void dsPp_insertTransMaps(uint32_t globUID, uint32_t globPPN, int64_t cvnId, uint32_t locUID,
                          uint32_t locPPN);

// Converts the site's user and device into the context and looks their central records up.
void dsPp_fillTrans(dsPpTrans& t, const QaclPPUserType_t* usr, const QaclPPDevType_t* dev);
// Key indexes: the global id the number or IPEI belongs to, the index made to agree.
uint32_t dsPp_maintainNumberKey(dsPpTrans& t, const char* number);
uint32_t dsPp_getGlobPPN(dsPpTrans& t, const char* ipei, uint32_t siteGlobPPN);
uint32_t dsPp_maintainIpeiKey(const char* ipei, uint32_t globPPN);

// Device-only helpers of a site's device answers: the IPEI key of the central device
// record; the PPN of the central record by the site's global PPN; that record taken as the
// site's device with a changed IPEI (48 bound, 16 unbound, 0 none); a central device read
// by its PPN into the context (48, 16 or 0 likewise).
uint32_t dsPp_maintainTransIpeiKey(dsPpTrans& t);
uint32_t dsPp_transCentralPPN(dsPpTrans& t);
uint32_t dsPp_assumeIpeiChangeByPpn(dsPpTrans& t);
uint32_t dsPp_insertQcnfPPByPpnToTrans(dsPpTrans& t, uint32_t globPPN);

// Identity conflicts: 0 none, 1 user, 2 device, 3 both.
int dsPp_checkIdConflicts(dsPpTrans& t);
bool dsPp_assumeNumberChange(dsPpTrans& t, const char* number);
bool dsPp_assumeIpeiChange(dsPpTrans& t, const char* ipei);
// True when the record was deleted at the site and is not reconciled further.
bool dsPp_solveIdConflict(dsPpTrans& t, int conflict);
uint32_t dsPp_classifyTrans(dsPpTrans& t, const char* number, const char* ipei);

// The guards of every merge (`who` names it): true when the record is left alone now, being
// one DS deleted itself or one a roaming transaction holds (then asked for again later).
bool dsPp_guardMerge(dsPpTrans& t, const char* who);

// Where a record belongs (cvnId 1..500).
bool dsPp_isDevLocatedAtCvn(const DsPp& pp, int64_t cvnId);
bool dsPp_devLeavesCvn(const DsPp& pp, int64_t cvnId);
bool dsPp_usrLeavesCvn(const DsPp& pp, int64_t cvnId);
bool dsPp_ppLeavesCvn(const DsPp& pp, int64_t cvnId);

void dsPp_removeMissedPermanent(int64_t cvnId, uint32_t globUID);
// Clean-up deletions at the site; result 0.
int dsPp_cvnU_deleteAtCVN(dsPpTrans& t, const char* info);
int dsPp_cvnUD_deleteAtCVN(dsPpTrans& t);
int dsPp_cvnD_deleteAtCVN(dsPpTrans& t);

// The site copy sent to the site as a SetPP (the user always present); a ClientInfo text
// (cut to size - 1 bytes); the user key of a central number (permanent mark with it).
void dsPp_sendSiteCopy(dsPpTrans& t, bool devPresent, bool delUsr, bool delDev, uint32_t ref);
void dsPp_sendInfo(const dsPpTrans& t, uint32_t ref, size_t size, const char* text);
void dsPp_setUsrKey(uint32_t globUID, const char* number, bool isPermanent);

// A number the site refused: the user is asked for again and then taken off the site.
void dsPp_requestUsrDelOnly(int64_t cvnId, uint32_t globUID, uint32_t locUID, const char* number);
void dsPp_handleSpecAction(dsPpTrans& t, const DsKeyEntry& entry);

// The merges the classification picks; 1 when the record is settled (or left alone).
int dsPp_addCvnDataToQcnf(dsPpTrans& t, uint32_t siteSent, uint32_t code);
int dsPp_syncCvnDataUsrRelated(dsPpTrans& t, uint32_t siteSent, uint32_t code);
int dsPp_syncCvnDataDevRelated(dsPpTrans& t, uint32_t siteSent, uint32_t code);
// A device the site holds unbound, with the central device of its IPEI (code 0, 16 or
// 48): the device merge result, 0 when nothing was merged.
int dsPp_syncUnboundDev(dsPpTrans& t, uint32_t siteSent, uint32_t code);
// A device of a site's device answer that is unbound there, reconciled: from a page the
// IPEI decides; a single device asked for may be a central device whose IPEI changed.
void dsPp_handleUnboundDev(int64_t cvnId, const QaclPPDevType_t& dev, bool page);

// A site's users and devices changed or deleted there, as its configuration events report
// them (texts may be empty).
void dsPp_handleDeletedDevByCVN(int64_t cvnId, uint32_t ppn, uint32_t ppnSec, const char* ipei);
void dsPp_handleDeletedUsrByCVN(int64_t cvnId, uint32_t uid, uint32_t uidSec, const char* number);
void dsPp_handleDeletedUsrDevByCVN(int64_t cvnId, uint32_t uid, uint32_t uidSec, uint32_t ppn,
                                   uint32_t ppnSec, const char* number, const char* ipei);
// A changed record is read from the site: 1 when it was looked at, 0 when ignored.
int dsPp_syncDevFromCVN(int64_t cvnId, const QaclPPDevType_t* dev);
int dsPp_syncUsrFromCVN(int64_t cvnId, const QaclPPUserType_t* usr);
void dsPp_syncUsrDevFromCVN(int64_t cvnId, const QaclPPUserType_t* usr, const QaclPPDevType_t* dev);
// A site's deletion (delay action 6 for a user, 4 for a device, by global id) that a
// transaction held, carried out once none holds it.
void dsPp_replayDeletion(int64_t cvnId, uint32_t action, uint32_t global);

// Central changes of users and devices (the notification's UID and PPN, the record, the
// user words 0..2 and device words 0..1 of the change).
void dsPp_ntfCreated(uint32_t uid, uint32_t ppn, DsPp* r, const uint32_t usrFlags[3],
                     const uint32_t devFlags[2]);
void dsPp_ntfDeleted(uint32_t uid, uint32_t ppn, DsPp* r, const uint32_t usrFlags[3],
                     const uint32_t devFlags[2]);
void dsPp_ntfModified(uint32_t uid, uint32_t ppn, DsPp* r, const uint32_t usrFlags[3],
                      const uint32_t devFlags[2], uint32_t spare);
// A user's configuration file changed (file word: 1 content, 2 name, 4 time stamp).
void dsPp_ntfZcmModified(uint32_t uid, uint32_t fileId, uint32_t flags);
// The per-kind signals DS_USR_* and DS_DEV_*: with a record, one trace line each.
void dsPp_usrCreated(uint32_t globUID, const QcnfPp_t* r);
void dsPp_usrDeleted(uint32_t globUID, const QcnfPp_t* r);
void dsPp_usrModified(uint32_t globUID, const QcnfPp_t* r);
void dsPp_devCreated(uint32_t globPPN, const QcnfPp_t* r);
void dsPp_devDeleted(uint32_t globPPN, const QcnfPp_t* r);
void dsPp_devModified(uint32_t globPPN, const QcnfPp_t* r);
// Deletes R's user (and its bound device) at every site but keep1 and keep2 whose map knows
// the user: the number of sites sent a deletion.
int dsPp_deleteUsrAtOtherCvns(DsPp& r, uint32_t keep1, uint32_t keep2);
// Sends R to one site under its local ids: 1 when sent.
int dsPp_setPPatCVN_maintainLocIDs(int64_t cvnId, uint32_t globUID, const DsPp& r);
// Permanent users: provided to the sites that lack them, asked for by number (the given one,
// else the central one) at every connected site. A provide is noted per site and sent by
// dsPp_provideNextPermanent as the central record stands then.
void dsPp_providePermanentUser(uint32_t globUID);
// When the site has no request in flight nor one queued before the noted users: the SetPP
// of the next noted user that is still permanent and still lacking there; true when one
// was sent.
bool dsPp_provideNextPermanent(int64_t cvnId);
void dsPp_requestPermanentUser(uint32_t globUID, const char* number);
// The permanent users a site still lacks, up to 5 a call (highest UID first) and never
// beyond the site's maxUID; none to a read-only site. Every fourth sync tick.
void dsPp_pushMissedPermanentUsers(int64_t cvnId);
// A site's answer to a SetPP of reference kind 1 (code 0 on success, else the error), or
// such a request given up (response NULL): ends the user's in-flight mark; a success also
// maps the user's local UID when the answer names it and takes it off the missed list.
void dsPp_permanentAnswered(int64_t cvnId, uint32_t ref, int code, const void* response);
// Ends the in-flight mark of a permanent user at a site (its record was reconciled).
void dsPp_endPermanentInFlight(int64_t cvnId, uint32_t globUID);
// DS forgets a record: its maps at every site, its key and its global entry.
void dsUtl_removeDevice(int64_t globPPN);
void dsUtl_removeUser(int64_t globUID);
// Flag texts of the change words into a buffer of 600 characters (NULL: none).
size_t dsPp_fmtFlagNames(const char* const* names, char* pos, int room, uint32_t word);
char* dsPp_fmtUsrFlags(char* buf, uint32_t w0, uint32_t w1, uint32_t w2);
char* dsPp_fmtDevFlags(char* buf, uint32_t w0, uint32_t w1);
char* dsPp_fmtZcmFlags(char* buf, uint32_t w);

// A site's GetPP answer: each user with its device reconciled.
void handleGetPP_Res(const QaclGetPPResponse_t& r, uint32_t cvnId);
