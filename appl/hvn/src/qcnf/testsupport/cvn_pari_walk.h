// The site lookup by DECT PARI as a walk over all 500 slots under the store's data mutex,
// parsing every cloud id: the reference that the store's PARI index is tested and
// measured against. Not part of the store.
#pragma once
#include <cstdint>
#include <cstring>

#include "qcnf_core.h"
#include "qcnf_cvn.h"
#include "qcnf_util.h"

// The lowest configured site id whose cloud id of 12 characters holds the PARI in its last
// 8 of the 10 hex digits from the third character on, with a copy of its record; 0 if none.
inline int qcnf_cvn_pari_walk(const uint8_t pari[4], QcnfCvnConnect_t* out) {
  QcnfLock lock;
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    const QcnfCvnConnect_t* c = cvn_connect_slot(id);
    if (c == nullptr || strnlen(c->cloudid, sizeof c->cloudid) != QCNF_CVN_CLOUD_ID_CHARS) continue;
    uint8_t bytes[5];
    if (!qcnf_util_hex_to_sari(c->cloudid + 2, bytes) || memcmp(bytes + 1, pari, 4) != 0) continue;
    if (out != nullptr) *out = *c;
    return id;
  }
  return 0;
}
