// Module STAT: entries of the process's module table and the queue the supervisor reads.
#pragma once
#include "kxp.h"

extern XqId_t stat_queue;
void statInit();
void statStart();
