// Module ESM: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t esm_queue;
void esmInit();
void esmStart();
