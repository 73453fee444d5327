// Module QCNF: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t qcnf_queue;
void qcnfInit();
void qcnfStart();
