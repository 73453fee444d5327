// Module QCM: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t qcm_queue;
void qcmInit();
void qcmStart();
