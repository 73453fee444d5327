// Reading the PP database: single devices and users, a device with its linked user or a
// user with its linked device, pages of the whole database, lookups by IPEI, number and
// additional id, where a handset was last seen, and prepared devices a handset may take.
// Every query takes the store's data mutex "qcnfs" itself and copies records into the
// caller's buffers; results are the store's codes (RV_OK, RV_NOT_FOUND, ...).
#pragma once
#include <cstdint>

#include "qcnf_core.h"
#include "qcnf_pp.h"

// ---- single records ----
// The device of a PPN 1..50000 in use.
[[nodiscard]] CnfRetValue qcnf_get_pp_dev(QcnfPpDev_t* dev, uint32_t ppn);
// The user of a UID 1..50000 in use; usr NULL only tests whether it exists.
[[nodiscard]] CnfRetValue qcnf_get_pp_usr(QcnfPpUsr_t* usr, uint32_t uid);
// Exactly one of ppn and uid set: that device and its linked user, or that user and its
// linked device. A link to a record that does not exist is reported (log and event log)
// and handed out with that part zero.
[[nodiscard]] CnfRetValue qcnf_get_pp(QcnfPp_t* pp, uint32_t ppn, uint32_t uid);
// The device with this IPEI (any IPEI text form) and its linked user; RV_PP_DEV_IPEI_INVALID
// for an empty or invalid IPEI.
[[nodiscard]] CnfRetValue qcnf_get_pp_by_ipei(QcnfPp_t* pp, const char* ipei);
// The user with this number or additional id and its linked device. A broken link is
// reported and gives RV_NOT_FOUND.
[[nodiscard]] CnfRetValue qcnf_get_pp_by_number(QcnfPp_t* pp, const char* number);
[[nodiscard]] CnfRetValue qcnf_get_pp_by_add_id(QcnfPp_t* pp, const char* add_id);
// UID of the user with this number, 0 when none.
uint32_t qcnf_get_uid_by_number(const char* number);

// ---- pages ----
// count records zeroed, then the devices (users) in use from start upwards in id order;
// returns the number copied.
int qcnf_get_pp_dev_range(QcnfPpDev_t* devs, uint32_t start_ppn, int count);
int qcnf_get_pp_usr_range(QcnfPpUsr_t* usrs, uint32_t start_uid, int count);
// The whole database in pages; (start_ppn, start_uid) is the cursor. With start_ppn 0 the
// users without a device come first (user part only, UID order from start_uid), then
// every device in PPN order with its linked user. The next page starts at the last record
// returned: (0, its UID + 1) for a user without device, else (its PPN, its UID + 1), so
// a device without user is passed with start_uid 1. A device linked to a user that does
// not exist is reported and left out; the walk goes on. Returns the records filled.
int qcnf_get_pp_range(QcnfPp_t* pp, uint32_t start_ppn, uint32_t start_uid, int count);

// ---- presence ----
// The site (1..500) where the device was last present: while a roaming transaction runs
// the site of cvn_id, else the site of cvn_id_ack, found by the site's DECT PARI; 0 when
// none.
int qcnf_get_last_dev_presence(uint32_t ppn);
// The same for the device bound to the user.
int qcnf_get_last_usr_presence(uint32_t uid);

// A device prepared for a user (fixed link, no IPEI yet) that a handset with this IPEI
// may take: the user with this additional id, or with an empty one the first user
// without additional id. Changes nothing.
[[nodiscard]] CnfRetValue qcnf_find_unsubscribed_pp(QcnfPp_t* pp, const char* add_id,
                                                    const char* ipei);

// ---- helpers of the store ----
// The canonical text (15 characters, "EEEEE PPPPPPP C") of an IPEI given in any text
// form (at most 15 characters are read); the IPEI check's code (84, 85, 86) otherwise.
[[nodiscard]] CnfRetValue qcnf_pp_canonical_ipei(const char* text, char out[16]);
// qcnf_get_last_dev_presence with "qcnfs" already held.
int get_last_dev_presence(uint32_t ppn);
// "PP user/device data are inconsistent" at level 4 with an event-log entry.
void qcnf_pp_inconsistent();
