// The two forms of a user, a device and a conference room that DS holds: the central
// record of the configuration store and the site record of the QACL messages, the
// converters between them, and the attribute sync table that decides, attribute by
// attribute, whether a value is carried across at all. DS task; the console changes the
// table under "DS".
#pragma once
#include <cstddef>
#include <cstdint>

#include "qacl_msg_messaging.h"
#include "qacl_msg_pp.h"
#include "qcnf_cr.h"
#include "qcnf_pp_coa.h"

// Attribute kinds: 1..29 device, 30..99 user, 100..109 conference room.
constexpr int DS_SYNC_ATTR_COUNT = 110;
enum DsSyncAttr : int {
  NO_SYNC_ATTR = 0,
  DEV_ppn = 2,
  DEV_ppnSec = 3,
  DEV_ppDefaultProfileLoaded = 27,
  USR_uidSec = 32,
  USR_permanent = 63,
  USR_ppData = 93,
  CR_idSec = 102,
};

struct DsSyncAttrRow {
  uint32_t value;  // the kind when enabled, else 0
  const char* name;
};
extern DsSyncAttrRow dsSyncAttrTable[DS_SYNC_ATTR_COUNT];

bool dsSyncAttr_isEnabled(int64_t kind);
bool dsSyncAttr_enable(int64_t kind);
bool dsSyncAttr_disable(int64_t kind);
// Prints the table (or a copy of it) at level 7.
void dsSyncAttr_dump(const DsSyncAttrRow* table = dsSyncAttrTable);
// Back to the table of a process start (tests).
void dsSyncAttr_reset();
// The kind of a name of the table, -1 when none has it.
int dsSyncAttr_kindOf(const char* name);

// Converters. A missing output does nothing; a missing input leaves the output cleared
// (initQacl2Qcnf_Dev then leaves it untouched). The user converters carry the per-user
// configuration text behind the central record.
void initQacl2Qcnf_Dev(QcnfPpDev_t* out, const QaclPPDevType_t* dev);
void initQcnf2Qacl_Dev(QaclPPDevType_t* out, const QcnfPpDev_t* dev);
void initQacl2Qcnf_Usr(QcnfPpCoa_t* out, const QaclPPUserType_t* usr);
void initQcnf2Qacl_Usr(QaclPPUserType_t* out, const QcnfPpCoa_t* pp);
// The same rows for the roaming handler, whatever the sync table says: every attribute to
// the site (marked present, as the central record holds it), and the attributes a site
// marks present that `take` admits (NULL: all) into a stored record, flags set or cleared.
using DsAttrFilter = bool (*)(int kind);
void dsAttr_devToSite(QaclPPDevType_t* out, const QcnfPpDev_t& dev);
void dsAttr_usrToSite(QaclPPUserType_t* out, const QcnfPpUsr_t& usr);
void dsAttr_devToCentral(QcnfPpDev_t* inout, const QaclPPDevType_t& dev, DsAttrFilter take);
void dsAttr_usrToCentral(QcnfPpUsr_t* inout, const QaclPPUserType_t& usr, DsAttrFilter take);
void syncQacl2Qcnf_ConfRoom(QcnfConfRoom_t* inout, const QaclConferenceRoomType_t* room,
                            int64_t cvnId);
void initQacl2Qcnf_ConfRoom(QcnfConfRoom_t* out, const QaclConferenceRoomType_t* room,
                            int64_t cvnId);
void initQcnf2Qacl_ConfRoom(QaclConferenceRoomType_t* out, const QcnfConfRoom_t* room);
// 1 at the first enabled attribute that differs (ids not compared), else 0.
int cmp_ConfRoom(const QcnfConfRoom_t* cvn, const QcnfConfRoom_t* hvn);

// Cuts a text into a field of `size` bytes by whole UTF-8 characters, to at most
// `maxChars` characters (0: only the size), always terminated.
void dsUtl_cutText(char* field, size_t size, const char* text, size_t maxChars = 0);
// What a site sent, made fit for the store before any central write: control characters
// become a blank, texts are cut by whole characters to the store's limits, trailing
// blanks go, and a secondary id above 10000 (the store refuses it) becomes 0 with a
// level-3 line. The configuration text is left as it is.
void dsUtl_normalisePp(QcnfPp_t* pp);
// Only the texts of a record as the store keeps them (dsUtl_normalisePp without the ids).
void dsUtl_normalisePpTexts(QcnfPp_t* pp);
void dsUtl_normaliseRoom(QcnfConfRoom_t* room);
