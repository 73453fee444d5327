// Connection records of the QACL task and their map.
#include "qacl_connection.h"

#include <cstdint>

#include "doss.h"
#include "qacl_conversion.h"
#include "spy.h"

namespace Qacl {

// The map owns the records: erasing an entry destroys its record, and a pointer got from
// get_connection dangles from then on. Each entry must be non-null and stand under its record's
// own cvn_id; find_connection asserts both.
ConnectionMap qacl_connections;

void QaclConnection_t::init(int32_t cvn, Status_t st) {
  status = st;
  cvn_id = cvn;
  session_id = 0;
  next_seq = 1;
  pending.clear();
  open_answered = false;
  deferred_close_seq = 0;
}

bool QaclConnection_t::find_pending(int32_t seq, QaclPendingEntry* entry) const {
  // Looked up with find, since operator[] would add an empty entry for an unknown number and so
  // make it count as pending.
  auto it = pending.find(seq);
  if (it == pending.end()) return false;
  *entry = it->second;
  return true;
}

void QaclConnection_t::erase_pending(int32_t seq) { pending.erase(seq); }

namespace {
// After the largest number the count goes on at 1: numbers stay positive, as the answer
// path reads a site's "seq".
int32_t after(int32_t seq) { return seq == INT32_MAX ? 1 : seq + 1; }
}  // namespace

// With next_seq 5 and numbers 5 and 6 pending, the loop stops at 7, which is returned, and
// next_seq becomes 8. A number still awaiting its answer is thus not given out twice, even after
// the count has wrapped.
int32_t QaclConnection_t::next_free_seq(const QaclRequestCommon_t& head) {
  while (pending.count(next_seq)) next_seq = after(next_seq);
  const int32_t seq = next_seq;
  next_seq = after(seq);
  pending[seq] = head;
  return seq;
}

const char* QaclConnection_t::to_string(Status_t s) {
  static constexpr const char* kNames[] = {"DISCONNECTED", "CONNECTING", "CONNECTED",
                                           "DISCONNECTING"};
  // The cast turns a negative status into a large number, so one comparison guards both ends of
  // the table.
  DOSS_ASSERT(static_cast<uint32_t>(s) < sizeof kNames / sizeof kNames[0]);
  return kNames[s];
}

namespace {

QaclConnection_t* find_connection(int32_t cvn_id, int32_t app_ref) {
  auto it = qacl_connections.find(cvn_id);
  if (it == qacl_connections.end()) {
    SPY_LOG(log_key(), SPY_MINOR, "APP[%05d] <= CVN[%03d]   cvn is unknown", app_ref, cvn_id);
    return nullptr;
  }
  DOSS_ASSERT(it->second != nullptr);
  DOSS_ASSERT(cvn_id == it->second->cvn_id);
  return it->second.get();
}

}  // namespace

QaclConnection_t* get_connection(const QcmHeader2_t& header) {
  QaclConnection_t* c = find_connection(header.cvn_id, header.app_ref);
  // A record still at session 0 has nothing to compare with, so any session in the header passes
  // without a log line.
  if (c && c->session_id != 0 && c->session_id != header.session_id)
    SPY_LOG(log_key(), SPY_MINOR,
            "APP[%05d] <= CVN[%03d]   session_id mismatch: SESS[%05d] != SESS[%05d]",
            header.app_ref, header.cvn_id, header.session_id, c->session_id);
  return c;
}

QaclConnection_t* get_connection(const QaclRequestHeader_t& header) {
  return find_connection(header.cvn_id, header.app_ref);
}

}  // namespace Qacl
