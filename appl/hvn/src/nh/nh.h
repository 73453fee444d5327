// Module NH: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t nh_queue;
void nhInit();
void nhStart();
