// Module QC: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t qc_queue;
void qcInit();
void qcStart();
