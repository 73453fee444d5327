// The steps the merges of a site's user and device records share: the central write, keys,
// maps and the site's corrections (ds_pp_merge.cpp, ds_pp_merge_related.cpp). DS task.
#pragma once

#include <cstdint>

#include "ds_pp.h"
#include "ds_store.h"
#include "qcnf_pp_set.h"

namespace ds_merge {

inline bool valid_id(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(DS_MAX_GLOBAL_ID); }
inline bool in_use(uint32_t flags) { return qcnf_pp_in_use(flags); }
inline bool permanent(const DsPp& p) { return (p.usr.flags & PP_USR_HVN_PERMANENT) != 0; }
inline bool usr_bound(const DsPp& p) { return p.usr.rel_type != PP_REL_UNBOUND; }
inline uint32_t ref_of(const dsPpTrans& t, uint32_t kind, uint32_t id) {
  return dsDB_recordAppRef(kind, static_cast<uint32_t>(t.cvnId), id);
}
inline void set_in_use(uint32_t& flags, bool on) {
  flags = on ? flags | QCNF_PP_IN_USE : flags & ~static_cast<uint32_t>(QCNF_PP_IN_USE);
}

enum class Write { ok, number_in_use, skipped, failed };

// One central write. A refusal that is no duplicate (a text, range or limit check) leaves
// the site's record where it is: a line and the site's ClientInfo, and the case stops.
Write write(dsPpTrans& t, DsPp& x, bool delDev = false, uint32_t* code = nullptr);
void update_keys(const DsPp& x);
void map_pair(dsPpTrans& t, uint32_t globUID, uint32_t globPPN);
// Only the secondary ids the site holds wrong: set uidSec, ppnSec or both.
void fix_sec_ids(dsPpTrans& t, bool uid, bool ppn, uint32_t globUID, uint32_t globPPN);
// The site step: corrections only, or one SetPP of the site copy that also takes the
// record off the site when it leaves.
void site_step(dsPpTrans& t, int u, int d, bool leave, uint32_t globUID, uint32_t globPPN);
// A global id the site proposes is kept only while no central record holds it.
uint32_t free_uid(uint32_t uid);
uint32_t free_ppn(uint32_t ppn);
// The central user's device, when the user is bound, into the central user's record: the
// rows with a central user compare and merge the pair.
void complete_pair(dsPpTrans& t);
void bind(DsPp& pp, int32_t relType);

}  // namespace ds_merge
