// The QACL answer path: every answer and indication of QCM about the site sessions, the
// received texts that become response signals for the requesters or NH_AXIEVENT
// notifications, and the end of a session, which answers every request still pending.
// Runs on the QACL task only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qacl_connection.h"
#include "qacl_enums.h"
#include "qcm_signal.h"

class SpyPeerRate;

namespace Qacl {

// One QCM signal 0x900 to 0x911 of `length` bytes, read as a QcmHeader2_t, in any task
// status; the caller frees it.
void dispatch_qcm_signal(const void* signal, size_t length);
// One received text: a response for its pending request, or a site event for NH.
void process_qcm_signal(const QcmReceiveDataInd_t& indication);

// Asks QCM to end the session of the record for the close request pending under seq.
// Before QCM has named the session the close waits for QCM_START_SESSION_RES.
void request_session_close(QaclConnection_t& connection, int32_t seq);

// The rate limit of the lines that received texts cause, per site; the QACL task flushes it.
SpyPeerRate& site_lines();

// The error code of a QCM result: 0 ENone, 1 28, 2 and 4 31, 3 and 5 32, 6 33, any other 35.
QaclErrCodeType_t errcode_of_qcm_result(int32_t result);

}  // namespace Qacl
