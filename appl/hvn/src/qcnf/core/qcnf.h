// Module QCNF: entries of the process's module table and the queue the supervisor reads.
// The store's interface for other modules is qcnf_core.h (and qcnf_util.h, qcnf_file.h).
#pragma once
#include "kxp.h"
#include "qcnf_core.h"

extern XqId_t qcnf_queue;
void qcnfInit();
void qcnfStart();
