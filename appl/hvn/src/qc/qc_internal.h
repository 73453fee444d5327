// The qc task's own state: the site table, the task status, the counts of sites per
// state and the timers. Everything here is read and written on the qc task only (the
// console handler only sends signals), so nothing is locked.
#pragma once
#include <cstdint>

#include "doss.h"
#include "qacl.h"
#include "qacl_signal.h"
#include "qacl_task.h"
#include "qcnf_cvn.h"

namespace qc {

// A site's session as qc sees it; the names are those of the QACL connection states.
enum class SiteState : int32_t {
  DISCONNECTED = 0,
  CONNECTING = 1,
  CONNECTED = 2,
  DISCONNECTING = 3
};
const char* to_string(SiteState s);
// What the site's platform text said at its last open.
enum class SiteType : int32_t { NONE = 0, RFP = 1, PC = 2 };
const char* to_string(SiteType t);

// Bits of qc_site_t::flags.
enum SiteFlag : uint8_t {
  COPY_INDEX = 0x01,          // which record copy is current
  UPDATE_PENDING = 0x02,      // the other copy is newer; it becomes current once closed
  USE_DOMAIN2 = 0x04,         // the current domain is domain2 (else domain1)
  PING_PENDING = 0x08,        // a Ping went out and is not answered yet
  CLOSE_AFTER_OPEN = 0x10,    // close the session as soon as its open completes
  REOPEN_AFTER_CLOSE = 0x20,  // open the site again when its close completes
  PURGE = 0x40,               // deleted: release it (NoHVNControl), then close
  CLOSE_SENT = 0x80,          // a Close is under way; its answer finishes the close
};

struct qc_site_t {
  QcnfCvnConnect_t copy[2];  // the current one was used to open; the other may be newer
  int32_t app_ref;           // the last application reference sent for the site
  SiteState state;
  SiteType type;
  uint8_t flags;
  uint64_t since_ms;  // monotonic ms of the last open request or connection; 0: none

  bool has(uint8_t f) const { return (flags & f) != 0; }
  void set(uint8_t f, bool on = true) {
    flags = static_cast<uint8_t>(on ? (flags | f) : (flags & ~f));
  }
  void clear(uint8_t f) { set(f, false); }
  QcnfCvnConnect_t& current() { return copy[has(COPY_INDEX) ? 1 : 0]; }
  QcnfCvnConnect_t& other() { return copy[has(COPY_INDEX) ? 0 : 1]; }
  QcnfCvnConnect_t& newest() { return has(UPDATE_PENDING) ? other() : current(); }
  // Makes the other copy current.
  void switch_copy() { flags ^= COPY_INDEX; }
  bool on_domain2() const { return has(USE_DOMAIN2); }
};

using TaskStatus = Qacl::QaclTaskStatus_t;

struct State {
  TaskStatus status = TaskStatus::STOPPED;
  int32_t count[4] = {};  // sites per state; the DISCONNECTED slot stays 0
  bool cvn_registered = false;
  bool sari_registered = false;
  bool start_after_stop = false;  // HVN_INIT came while stopping: start once stopped
  bool tls = true;                // TLS to the sites (HVN_INIT; "-raw" turns it off)
  DossTimerHandle_t keepalive = nullptr;
  DossTimerHandle_t check = nullptr;
  qc_site_t site[QACL_CVN_ID_MAX + 1];  // by CVN identifier; entry 0 unused
};
State& state();
int key();  // log key "QC"
extern XsId_t qc_cmd_sem;

inline qc_site_t& site(int32_t id) { return state().site[id]; }
inline bool started() {
  return state().status == TaskStatus::STARTING || state().status == TaskStatus::STARTED;
}
// Moves a site to a state, the counts with it (one count per change).
void set_state(int32_t id, SiteState to);
// The task status: logged, and HVN_INIT_ACK on STARTED, HVN_TERM_ACK on STOPPED.
void qc_change_task_status(TaskStatus to);
// A stopping task whose sites have all closed becomes STOPPED.
void stopped_when_idle();

// ---- opening a site (qc_open.cpp)
[[nodiscard]] bool send_open_req(int32_t id);
void process_open_res(int32_t id, const QaclOpenResponse_t& r);
void qc_send_set_hvn_control_state_req(int32_t id, QaclHVNControlStateType_t hvn_state);
void process_set_hvn_control_state_res(int32_t id, const QaclSetHVNControlStateResponse_t& r);
[[nodiscard]] bool dns_domainnames_are_equivalent(const char* a, const char* b);
[[nodiscard]] bool qc_check_mismatch(int32_t id, const char* label, const char* hvn_value,
                                     const char* cvn_value);
// Writes the record's connection bits (bit 31 domain1, bit 30 domain2) into the store;
// the store's result, RV_NO_CHANGE when nothing was written.
CnfRetValue qc_update_connection_status(QcnfCvnConnect_t& rec, bool cvn1, bool cvn2, bool force);
// The per-site counter of the current domain: success, failure or disconnect.
void count_domain(int32_t id, int element_domain1);

// ---- keepalive, connection checks and closing (qc_keepalive.cpp)
void qc_start_keepalive_timer();
void qc_start_check_connections_timer();
void process_keepalive_timer();
void process_check_connections_timer();
void qc_send_close_req(int32_t id);
void process_ping_res(int32_t id, const QaclPingResponse_t& r);
void process_close_res(int32_t id, const QaclCloseResponse_t& r);
void process_close_evt(int32_t id);
// Finishes a session's end: DISCONNECTED, the newer copy current, the connection state
// written, and a reopen at once when one was asked for.
void process_close_res_or_evt(int32_t id);

}  // namespace qc
