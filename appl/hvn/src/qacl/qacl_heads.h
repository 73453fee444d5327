// The common heads with which every QACL message structure begins, and the presence
// bits. Every structure is plain, standard-layout and used zero-filled: a signal is
// allocated with all bytes 0, so every presence bit starts clear and every field empty.
#pragma once
#include <cstdint>

#include "doss.h"
#include "kxp.h"
#include "qacl_desc.h"

// The first fields of every request signal; the requester fills all five.
struct QaclRequestHeader_t {
  SIGSELECT signo;          // 0x603 to 0x63D
  int32_t cvn_id;           // target site, 1 to 500
  int32_t app_ref;          // the requester's reference, returned in the response head
  XqId_t reply_queue;       // where the response (or a rejection) goes
  const char* sender_name;  // short module name for trace lines ("ESM")
};

// Head of every request: only "cvnId" and "cloudId" reach the wire.
struct QaclRequestCommon_t {
  QaclRequestHeader_t header;
  char cloudId[13];  // hex string of at most 12
  uint8_t present;
  enum Bit : uint8_t { BIT_cloudId };
};

// Head of every response. signo, cvn_id and app_ref are never read from XML: the QACL
// task fills them from the connection and the pending request.
struct QaclResponseCommon_t {
  SIGSELECT signo;  // 0x63E to 0x678
  int32_t cvn_id;
  int32_t app_ref;
  QaclErrCodeType_t errCode;  // ENone, a site's code or one of HVN's own (28 on)
  char errText[128];
  char info[255];  // a request rejected inside HVN carries its reason here
  char bad[255];
  int32_t maxLen;
  int32_t ignored;  // bool
  uint8_t present;
  enum Bit : uint8_t { BIT_errCode, BIT_errText, BIT_info, BIT_bad, BIT_maxLen, BIT_ignored };
};

// Head of every event; the CVN identifier comes from the session it arrived on.
struct QaclEventCommon_t {
  SIGSELECT signo;  // 0x679 to 0x6B4
  int32_t cvn_id;
};

QACL_DESCRIBED(QaclRequestCommon_t);
QACL_DESCRIBED(QaclResponseCommon_t);
QACL_DESCRIBED(QaclEventCommon_t);

namespace Qacl {

// Presence bits of a structure's `present` bytes, numbered from bit 0 of the first byte.
inline void set_present(uint8_t* present, int bit) {
  present[bit / 8] = static_cast<uint8_t>(present[bit / 8] | (1u << (bit % 8)));
}
inline void clear_present(uint8_t* present, int bit) {
  present[bit / 8] = static_cast<uint8_t>(present[bit / 8] & ~(1u << (bit % 8)));
}
inline bool is_present(const uint8_t* present, int bit) {
  return (present[bit / 8] >> (bit % 8)) & 1u;
}

}  // namespace Qacl
