// Module VCM: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t vcm_queue;
void vcmInit();
void vcmStart();
