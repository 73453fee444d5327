// Comparison, copy and merge of a site's PP record with the central one, field group by
// field group: each group has its own time stamp and the newer side wins it; equal stamps
// with different data go to the central side. Only attributes the sync table switches on
// take part. Both sides are central records (a site record is converted first), each
// with the user's configuration text behind it. DS task.
#pragma once
#include <cstdint>

#include "qacl_msg_pp.h"
#include "qcnf_pp_coa.h"

// Merge result bits, OR-ed over the groups of a record.
enum : int {
  DS_MERGE_SITE = 1,     // central data went into the site-bound record
  DS_MERGE_CENTRAL = 2,  // site data went into the central-bound record
  DS_MERGE_SEC_ID = 4,   // the site's secondary id was wrong; set in the site-bound record
};

using DsPp = QcnfPpCoa_t;

// Comparators (site record, central record[, skip identities]): 1 at the first difference
// of a switched-on field, 0 when equal or a record is missing.
int cmpDev_TS(const DsPp* cvn, const DsPp* hvn);
int cmpDev_ADMIN_Only(const DsPp* cvn, const DsPp* hvn, bool skip);
int cmpDev_SUBSCR_Only(const DsPp* cvn, const DsPp* hvn, bool skipStamp);
int cmpDev_RELATION_Only(const DsPp* cvn, const DsPp* hvn, bool skip);
int cmpDev_ROAMING_Only(const DsPp* cvn, const DsPp* hvn);
int cmpDev_ALL(const DsPp* cvn, const DsPp* hvn, bool skip);
int cmpUsr_TS(const DsPp* cvn, const DsPp* hvn);
int cmpUsr_ADMIN_Only(const DsPp* cvn, const DsPp* hvn, bool skip);
int cmpUsr_RELATION_Only(const DsPp* cvn, const DsPp* hvn, bool skip);
int cmpUsr_ALL(const DsPp* cvn, const DsPp* hvn, bool skip);

// Copies of a group (source, destination[, skip identities], direction '<' towards a
// site, '>' towards the centre). Secondary ids are never copied.
void dsUtl_copyDevTS(const DsPp* src, DsPp* dst, char dir);
void dsUtl_copyDevAdmin(const DsPp* src, DsPp* dst, bool skip, char dir);
void dsUtl_copyDevSubscr(const DsPp* src, DsPp* dst, char dir);
void dsUtl_copyDevRelation(const DsPp* src, DsPp* dst, bool skip, char dir);
void dsUtl_copyDevRoaming(const DsPp* src, DsPp* dst, char dir);
void dsUtl_copyDevAll(const DsPp* src, DsPp* dst, bool skip, char dir);
void dsUtl_copyUsrTS(const DsPp* src, DsPp* dst, char dir);
void dsUtl_copyUsrAdmin(const DsPp* src, DsPp* dst, bool skip, char dir);
void dsUtl_copyUsrRelation(const DsPp* src, DsPp* dst, bool skip, char dir);
void dsUtl_copyUsrAll(const DsPp* src, DsPp* dst, bool skip, char dir);

// Merges of a group (site, central, site-bound, central-bound[, skip]): 0, 1 or 2; the
// user admin merge gives 3 when it kept the central permanent mark.
int dsUtl_mergeDevTS(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn);
int dsUtl_mergeDevAdmin(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip);
int dsUtl_mergeDevSubscr(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn);
int dsUtl_mergeDevRoaming(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn);
int dsUtl_mergeDevRelation(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip);
int dsUtl_mergeUsrTS(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn);
int dsUtl_mergeUsrAdmin(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip);
int dsUtl_mergeUsrRelation(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, bool skip);
// Whole records: the OR of the groups, plus DS_MERGE_SEC_ID from the secondary id check
// against the expected global id (skipped with skip).
int dsUtl_mergeDev(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, int64_t globPPN,
                   bool skip);
int dsUtl_mergeUsr(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn, DsPp* toHvn, int64_t globUID,
                   bool skip);
int dsUtl_fixDevSecId(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn);
int dsUtl_fixUsrSecId(const DsPp* cvn, const DsPp* hvn, DsPp* toCvn);

// Links (or, link false, unlinks) the user and the device of one record.
void dsUtl_relateUsrDev(const char* file, int line, bool link, QcnfPp_t* pp);
// The site's time stamp into the record, when "DEV_timeStamp" is on and the site has one.
void dsUtl_takeDevTimeStamp(QcnfPpDev_t* dev, const QaclPPDevType_t* site);
