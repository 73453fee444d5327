// The QACL task's record of each site session it asked QCM to open: status, QCM session,
// the sequence numbers that pair a request with its response ("seq") and the requests
// sent and not yet answered. All records live in one map by CVN identifier; only the QACL
// task touches them, so there is no lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>

#include "qacl_heads.h"
#include "qcm_signal.h"

namespace Qacl {

// A request sent and not yet answered: a copy of its common head. The answer path uses
// its signal number, application reference, reply queue and sender name.
using QaclPendingEntry = QaclRequestCommon_t;

class QaclConnection_t {
 public:
  enum Status_t : int32_t { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTING = 3 };

  QaclConnection_t(int32_t cvn, Status_t st) { init(cvn, st); }
  QaclConnection_t(const QaclConnection_t&) = delete;
  QaclConnection_t& operator=(const QaclConnection_t&) = delete;

  // Status and identifier set, session 0, next sequence number 1, nothing pending.
  void init(int32_t cvn, Status_t st);
  // Copies the entry of seq out; false (entry untouched) when there is none.
  [[nodiscard]] bool find_pending(int32_t seq, QaclPendingEntry* entry) const;
  void erase_pending(int32_t seq);
  // Stores a copy of the head under the first number from next_seq on that is not
  // pending (1 follows the largest signed 32-bit number), moves next_seq past it and
  // returns it. The first request of a record (its Open) gets 1.
  int32_t next_free_seq(const QaclRequestCommon_t& head);

  static const char* to_string(Status_t status);

  Status_t status;
  int32_t cvn_id;
  int32_t session_id;  // QCM's session; 0 until QCM has answered the start request
  int32_t next_seq;
  std::map<int32_t, QaclPendingEntry> pending;
  // The opener has had its QACL_OPEN_RES (the site's answer or an error).
  bool open_answered;
  // A close asked for before QCM named the session: its sequence number, sent on as
  // QCM_CLOSE_SESSION_REQ once QCM_START_SESSION_RES brings the session; 0 when none.
  int32_t deferred_close_seq;
};

// CVN identifier -> record, in ascending order. Records are inserted by the request path
// (Open) and removed by the answer path when their session ends.
using ConnectionMap = std::map<int32_t, std::unique_ptr<QaclConnection_t>>;
extern ConnectionMap qacl_connections;

// The record of a QCM answer's or indication's site; NULL after a level-3 line when there
// is none. A session identifier other than the record's is logged and the record still
// returned.
QaclConnection_t* get_connection(const QcmHeader2_t& header);
// The record of a request's site; NULL after a level-3 line when there is none.
QaclConnection_t* get_connection(const QaclRequestHeader_t& header);

}  // namespace Qacl
