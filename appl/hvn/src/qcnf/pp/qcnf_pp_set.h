// The one operation through which other modules add, change, link, unlink and delete
// PP devices and users: a request carries a device part, a user part or both (a part is
// present when bit 31 of its flags is set), is validated as a whole before anything is
// stored, and is announced with one QCNF_PP_PARAMS notification (NH_MODIFIED, words
// 0..2 the user's change words, 3 the device's, 4 the device's time stamps, the request
// record as payload) and, for device additions, site changes and new links, one
// QCNF_PP_MOVED_PARAMS notification.
#pragma once
#include <cstdint>

#include "qcnf_core.h"
#include "qcnf_pp.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_query.h"

// Payload of QCNF_PP_MOVED_PARAMS.
struct QcnfPpMoved_t {
  uint32_t ppn;
  uint16_t uid;     // the device's linked user now
  uint32_t cvn_id;  // the device's site now (qcnf_get_last_dev_presence), 0 none
};
// Flag word 0 of QCNF_PP_MOVED_PARAMS.
enum : uint32_t {
  QCNF_PP_MOVED_LINKED_USER = 0x1,  // the device's linked user changed
  QCNF_PP_MOVED_SITE = 0x2,         // the device's site changed
  QCNF_PP_MOVED_ADDED = 0x3,        // the device was added
};

// Adds (id 0 or an id not in use), changes or, with del_dev / del_usr, deletes the parts
// of the request. ts_mode is the time-stamp mode word of the changes (qcnf_pp_change.h;
// additions ignore it). The originator is the queue of the calling module, which does
// not get the notifications. On return the request holds what was stored: assigned ids,
// the canonical IPEI, time stamps, the link made, the stored record of a changed or
// deleted device and of a deleted user.
// RV_OK stored and announced; RV_NO_CHANGE nothing changed (also for NULL); RV_NOT_FOUND
// empty request or a record to delete that does not exist; else the code of the failed
// check, with nothing stored.
[[nodiscard]] CnfRetValue qcnf_set_pp(QcnfPp_t* pp, int del_dev, int del_usr, uint32_t ts_mode,
                                      XqId_t originator);
