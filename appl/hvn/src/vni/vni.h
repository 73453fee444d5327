// Module QAXI: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t vni_queue;
void vniInit();
void vniStartS();
