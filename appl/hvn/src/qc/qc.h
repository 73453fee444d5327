// Module QC, the site connection supervisor: keeps one session open to every enabled CVN
// site of the configuration, checks what each site reports when it opens, pings it,
// reopens it when it drops and follows every change of the site records. Entries of the
// module table, the queue the supervisor reads, and the signals other tasks send to it.
#pragma once
#include <cstdint>

#include "kxp.h"

extern XqId_t qc_queue;  // queue "QC", read only by the qc task
void qcInit();
void qcStart();

// Signals of the qc queue.
enum QcSignal : uint32_t {
  QC_CMD_REQ = 0xA00,  // no sender in this program; logged and ignored
  QC_START_CMD = 0xA01,
  QC_STOP_CMD = 0xA02,
  QC_STATUS_CMD = 0xA03,
  QC_KEEPALIVE_TIMER = 0xA04,
  QC_CHECKCONNECTIONS_TIMER = 0xA05,
  QC_CVN_UPDATE = 0xA06,  // QcCvnUpdate_t: close this site's session
  QC_SIGNAL_LAST = QC_CVN_UPDATE,
};
// Name of a qc signal number ("QC_CVN_UPDATE"), NULL for another number.
const char* qc_signo_to_string(uint32_t signo);

// QC_CVN_UPDATE: ESM asks for the session of a site whose subscription failed to be
// closed (only a site that is opening or open is closed).
struct QcCvnUpdate_t {
  uint32_t signo;
  int32_t cvn_id;
};

// Console command "qc" (start, stop, status).
void qc_cmd(int argc, char** argv);
