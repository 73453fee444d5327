// Sample messages shared by the tests and the benchmarks.
#pragma once
#include <cstring>

#include "qacl_catalogue.h"

namespace qacl_test {

// The 14 subscriptions every site receives when its session comes up (site 7): cmd On
// and the event type on each, ppn or uid -1 ("all") where the row asks for it.
inline void fill_subscribe_request(QaclSubscribeRequest_t& req) {
  const struct {
    QaclEventType_t type;
    int32_t ppn, uid;
  } rows[] = {{QACL_EVENTTYPE_SYSTEMSTATE, 0, 0},
              {QACL_EVENTTYPE_ROAMING, 0, 0},
              {QACL_EVENTTYPE_PPDEVCNF, -1, 0},
              {QACL_EVENTTYPE_APPLICATIONDATACHANNEL, 0, 0},
              {QACL_EVENTTYPE_SYSTEMCNF, 0, 0},
              {QACL_EVENTTYPE_DECTSUBSCRIPTIONMODE, 0, 0},
              {QACL_EVENTTYPE_MESSAGECONFIRMATION, -1, 0},
              {QACL_EVENTTYPE_MESSAGEPROGRESS, -1, 0},
              {QACL_EVENTTYPE_MESSAGEQUEUEEMPTY, -1, 0},
              {QACL_EVENTTYPE_MESSAGESEND, -1, 0},
              {QACL_EVENTTYPE_HVNMSGROUTING, 0, 0},
              {QACL_EVENTTYPE_FACCNF, 0, 0},
              {QACL_EVENTTYPE_PPUSERCNF, 0, -1},
              {QACL_EVENTTYPE_CONFERENCECNF, 0, 0}};
  memset(&req, 0, sizeof req);
  req.common.header.signo = QACL_SUBSCRIBE_REQ;
  req.common.header.cvn_id = 7;
  for (const auto& r : rows) {
    QaclSubscriptionType_t& e = req.e[req.e_count++];
    e.cmd = QaclSubscriptionCmdType_t::On;
    e.eventType = r.type;
    e.ppn = r.ppn;
    e.uid = r.uid;
    Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_cmd);
    Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_eventType);
    if (r.ppn) Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_ppn);
    if (r.uid) Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_uid);
  }
}

}  // namespace qacl_test
