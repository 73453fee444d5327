// The DS signals that DS's NH callbacks build from the configuration store's
// notifications: a common head, then what each kind of record needs.
#pragma once
#include <cstdint>

#include "qcnf_cr.h"
#include "qcnf_pp.h"

struct DsNtfHead_t {
  uint32_t signo;
  uint32_t counter;  // the notification's number
  uintptr_t origin;  // the originator the store named (a queue), 0 for none
};

// Connection states of DS_CVN_CONN_* (0 with DS_CVN_CONN_DELETE).
enum DsNtfConnState : uint32_t {
  DS_NTF_CONN_NONE = 0,
  DS_NTF_CONN_ACTIVE = 1,
  DS_NTF_CONN_READONLY = 2,
  DS_NTF_CONN_INACTIVE = 3,
};
// DS_CVN_CONN_DELETE, DS_CVN_CONN_ACTIVE, DS_CVN_CONN_READONLY, DS_CVN_CONN_INACTIVE.
struct DsNtfCvnConn_t {
  DsNtfHead_t head;
  uint32_t cvnId;
  uint32_t connState;
  char name[24];  // at most 20 characters
};
// DS_DEV_* and DS_USR_* (no sender in this program): the id, three change words and the
// record.
struct DsNtfRecord_t {
  DsNtfHead_t head;
  uint32_t id;
  uint32_t flags[3];
  QcnfPp_t pp;
};
// DS_PP_DELETE, DS_PP_CREATE, DS_PP_MODIFY.
struct DsNtfPp_t {
  DsNtfHead_t head;
  uint32_t uid;  // 0 when the user part did not change
  uint32_t ppn;  // 0 when the device part did not change
  uint32_t usrFlags[3];
  uint32_t devFlags[2];
  uint32_t reserved;
  QcnfPp_t pp;
};
// DS_USR_ZCM: a user's configuration file changed.
struct DsNtfUsrZcm_t {
  DsNtfHead_t head;
  uint32_t uid;
  uint32_t flags;
  uint32_t fileId;
};
// DS_CR_DELETE, DS_CR_CREATE, DS_CR_MODIFY.
struct DsNtfCr_t {
  DsNtfHead_t head;
  uint32_t id;
  uint32_t flags;
  QcnfConfRoom_t room;
};
