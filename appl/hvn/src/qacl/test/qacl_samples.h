// Sample messages shared by the tests and the benchmarks.
#pragma once
#include <cstring>

#include "../../esm/esm_subscriptions.h"
#include "qacl_catalogue.h"

namespace qacl_test {

// The Subscribe every site receives when its session comes up (site 7).
inline void fill_subscribe_request(QaclSubscribeRequest_t& req) {
  memset(&req, 0, sizeof req);
  req.common.header.signo = QACL_SUBSCRIBE_REQ;
  req.common.header.cvn_id = 7;
  esm::fill_subscriptions(req);
}

}  // namespace qacl_test
