// The fixed list of events every site is subscribed to once its session is up, and the
// filling of a Subscribe request from it. Header-only, so that the site protocol's tests
// and benchmarks send the same request as ESM without linking it.
#pragma once
#include <cstdint>

#include "qacl_catalogue.h"

namespace esm {

struct Subscription {
  QaclEventType_t type;
  int32_t ppn;  // 0: not given, -1: all
  int32_t uid;
};

inline constexpr Subscription kSubscriptionEvents[] = {
    {QACL_EVENTTYPE_SYSTEMSTATE, 0, 0},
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
    {QACL_EVENTTYPE_CONFERENCECNF, 0, 0},
};
inline constexpr int kSubscriptions =
    static_cast<int>(sizeof kSubscriptionEvents / sizeof kSubscriptionEvents[0]);

// Fills the entries of a Subscribe: cmd On and the event type on each, ppn or uid where
// the row gives one. The request's head is the caller's.
inline void fill_subscriptions(QaclSubscribeRequest_t& req) {
  for (int i = 0; i < kSubscriptions; ++i) {
    const Subscription& row = kSubscriptionEvents[i];
    QaclSubscriptionType_t& e = req.e[i];
    e.cmd = QaclSubscriptionCmdType_t::On;
    e.eventType = row.type;
    Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_cmd);
    Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_eventType);
    if (row.ppn != 0) {
      e.ppn = row.ppn;
      Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_ppn);
    }
    if (row.uid != 0) {
      e.uid = row.uid;
      Qacl::set_present(e.present, QaclSubscriptionType_t::BIT_uid);
    }
  }
  req.e_count = kSubscriptions;
}

}  // namespace esm
