// Module MSGH: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t msgh_queue;
void msghInit();
void msghStart();
