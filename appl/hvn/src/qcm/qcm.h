// Module QCM, the site sessions: entries of the process's module table and the queue the
// supervisor reads. Owners use the signals of qcm_signal.h.
#pragma once
#include "kxp.h"
#include "qcm_signal.h"

extern XqId_t qcm_queue;
void qcmInit();
void qcmStart();
